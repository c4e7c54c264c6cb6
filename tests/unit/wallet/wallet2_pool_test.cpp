// The wallet's view of the node's pool, against a scripted daemon: which
// requests each update sends, which pool transactions it fetches and hands
// on for scanning, what it drops from the pool payments, and how the
// scanned-id generations turn over.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "net/http_client.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "scripted_http_client.h"
#include "storages/http_abstract_invoke.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet_node_rig.h"

namespace wallet2_pool_test
{
namespace
{
  using pool_entry = std::tuple<cryptonote::transaction, crypto::hash, bool>;
  using larch::serialization::store_t_to_binary;
  using larch::serialization::store_t_to_json;

  // A transaction that parses whole and pruned: one generation input and one
  // output, no RingCT data. `n` makes each one (and its id) distinct.
  cryptonote::transaction make_tx(uint64_t n)
  {
    cryptonote::transaction tx;
    tx.version = 2;
    tx.unlock_time = 0;
    // The number goes into the input, the output amount and the key below, so two values of n give
    // different prefixes and thus different ids. With n = 7 the input height is 7, the amount 1007
    // and the key starts with the bytes 7 and 0.
    tx.vin.push_back(cryptonote::txin_gen{n});
    cryptonote::tx_out out;
    out.amount = 1000 + n;
    cryptonote::txout_to_key to;
    to.key = crypto::public_key{};
    to.key.data[0] = static_cast<char>(n);
    to.key.data[1] = static_cast<char>(n >> 8);
    out.target = to;
    tx.vout.push_back(out);
    // With the null type there is no signature data to prune, which is why the same blob can stand
    // for both the whole and the pruned form.
    tx.rct_signatures.type = rct::rct_type_null;
    return tx;
  }

  // Takes raw bytes, not text: transaction blobs go through here before they are put into the hex
  // fields of an entry.
  std::string hex(const std::string &bytes) { return larch::to_hex::string(larch::strspan<std::uint8_t>(bytes)); }
  std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // Gives a repeatable id from a label. No transaction hashes to it, so such an id stands for
  // something the scripted pool does not hold. The terminating zero is not hashed.
  crypto::hash hash_of(const char *text) { return crypto::cn_fast_hash(text, std::strlen(text)); }

  // A daemon whose pool the test fills; it answers the three pool requests
  // and counts what it was asked.
  struct fake_daemon
  {
    // Keeps the ids in the order they were added, which the map below loses because it sorts by
    // hash. The hash reply lists this vector, so adding one transaction twice would list its id
    // twice.
    std::vector<crypto::hash> pool_order;
    std::map<crypto::hash, cryptonote::transaction> pool;
    std::string pool_hashes_status = "OK";
    // Makes the call itself fail, as opposed to a reply with a refusing status. The wallet must
    // tell the two apart: this one ends in no_connection_to_daemon, a status in a more specific
    // error.
    bool pool_hashes_fail = false;
    std::string gettransactions_status = "OK";
    // The "/getblocks.bin" reply of a pool-only request.
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response blocks_reply;
    // One inner list per "/gettransactions" request, so the outer size counts the fetches and an
    // inner list shows exactly which ids the wallet still wanted.
    std::vector<std::vector<std::string>> asked_txids;
    std::vector<cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request> blocks_requests;

    void add(const cryptonote::transaction &tx)
    {
      const crypto::hash id = cryptonote::get_transaction_hash(tx);
      pool_order.push_back(id);
      pool[id] = tx;
    }

    // Dispatches on the path. Requests are recorded before their reply is built, so a test sees
    // them even when the configured status is a refusal.
    wallet_test::scripted_reply answer(const wallet_test::scripted_request &q)
    {
      if (q.uri == "/get_transaction_pool_hashes.bin")
      {
        if (pool_hashes_fail)
          return {false, 0, {}};
        cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res;
        res.status = pool_hashes_status;
        res.tx_hashes = pool_order;
        std::string body;
        // This reply is JSON although its path ends in ".bin"; of the three, only "/getblocks.bin"
        // is read and answered in the binary storage format.
        store_t_to_json(res, body);
        return {true, 200, body};
      }
      if (q.uri == "/gettransactions")
      {
        cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req;
        larch::serialization::load_t_from_json(req, q.body);
        asked_txids.push_back(req.txs_hashes);
        cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res;
        res.status = gettransactions_status;
        for (const std::string &h : req.txs_hashes)
        {
          cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry e;
          for (const auto &p : pool)
            if (hex(p.first) == h)
            {
              e.tx_hash = h;
              e.as_hex = hex(cryptonote::tx_to_blob(p.second));
              e.in_pool = true;
            }
          // An id that is not in the pool still gets an entry, left unfilled. The reply thus has
          // as many entries as the request had ids, and read_pool_txs takes nothing from a reply
          // whose count differs.
          res.txs.push_back(e);
        }
        std::string body;
        store_t_to_json(res, body);
        return {true, 200, body};
      }
      if (q.uri == "/getblocks.bin")
      {
        cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request req;
        larch::serialization::load_t_from_binary(req, larch::strspan<unsigned char>(q.body));
        blocks_requests.push_back(req);
        larch::byte_slice body;
        store_t_to_binary(blocks_reply, body, 1024);
        return {true, 200, std::string(reinterpret_cast<const char *>(body.data()), body.size())};
      }
      // A path the daemon does not know gets a 404 over a working connection, not a failed call.
      return {true, 404, {}};
    }
  };

  // Joins a wallet that has fresh keys and no file to the scripted daemon, so every request the
  // wallet sends ends up in fake_daemon::answer and nothing goes over a network.
  struct pool_rig
  {
    pool_rig()
    {
      // The function captures this rig's address, so a rig has to stay where it was built: in a
      // moved one the function would still point at the old daemon.
      state->answer = [this](const wallet_test::scripted_request &q) { return daemon.answer(q); };
      w.reset(new tools::wallet2(cryptonote::TESTNET, 1, true,
                                 std::unique_ptr<larch::net_utils::http::http_client_factory>(
                                     new wallet_test::scripted_http_client_factory(state))));
      w->m_account.generate();
      // Generating keys directly on the account does not touch the wallet's own copy of the
      // address, so it is set by hand. The wallet needs it to agree with the keys when it derives
      // its subaddresses.
      w->m_account_public_address = w->m_account.get_keys().m_account_address;
      // A small table: these tests scan nothing that pays far-off subaddresses.
      w->set_subaddress_lookahead(2, 4);
      // Makes accounts 0 and 1. The accept test sends from account 0 to {0, 1} and {1, 0}, and
      // both have to be the wallet's own addresses for the difference between them to show.
      w->add_subaddress_account("Primary account");
      w->add_subaddress_account("second");
    }

    std::vector<std::string> uris() const
    {
      std::vector<std::string> out;
      for (const auto &q : state->taken())
        out.push_back(q.uri);
      return out;
    }

    // The records are keyed by payment id, not by transaction, and equal keys live side by side:
    // two calls with the default id leave two records. Finding the payments of one transaction
    // therefore means looking at m_tx_hash in the values.
    void add_pool_payment(const crypto::hash &txid, const crypto::hash &payment_id = crypto::null_hash)
    {
      tools::wallet2::pool_payment_details pd;
      pd.m_pd.m_tx_hash = txid;
      w->m_unconfirmed_payments.emplace(payment_id, pd);
    }

    // Members are destroyed in reverse order, so the wallet goes first, while the state and the
    // daemon its client may still reach exist. They are also ready before the constructor body
    // uses them.
    fake_daemon daemon;
    std::shared_ptr<wallet_test::scripted_http_state> state = std::make_shared<wallet_test::scripted_http_state>();
    std::unique_ptr<tools::wallet2> w;
  };

  // Keeps repeats, since the tests count one callback per removed payment and not one per
  // transaction.
  struct removal_recorder : tools::i_wallet2_callback
  {
    void on_pool_tx_removed(const crypto::hash &txid) override { removed.push_back(txid); }
    std::vector<crypto::hash> removed;
  };

  // Keeps the order of the entries, so comparing the result checks the order of the scan list as
  // well as its content.
  std::vector<crypto::hash> ids_of(const std::vector<pool_entry> &entries)
  {
    std::vector<crypto::hash> out;
    for (const auto &e : entries)
      out.push_back(std::get<1>(e));
    return out;
  }

  cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry whole_entry(const cryptonote::transaction &tx)
  {
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry e;
    e.tx_hash = hex(cryptonote::get_transaction_hash(tx));
    e.as_hex = hex(cryptonote::tx_to_blob(tx));
    e.in_pool = true;
    return e;
  }
}

TEST(wallet2_pool, read_pool_txs_keeps_only_asked_parsable_entries_still_in_the_pool)
{
  const cryptonote::transaction a = make_tx(1), b = make_tx(2), c = make_tx(3);
  const crypto::hash ida = cryptonote::get_transaction_hash(a), idb = cryptonote::get_transaction_hash(b),
                     idc = cryptonote::get_transaction_hash(c);

  // The pruned form: prefix and base, plus the prunable part's hash.
  cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry pruned;
  {
    // The id cannot be computed from pruned data alone. The reader needs the prunable part's hash
    // next to the blob, and the result has to equal the id the entry names.
    std::string blob = cryptonote::tx_to_blob(b);
    pruned.tx_hash = hex(idb);
    pruned.pruned_as_hex = hex(blob);
    pruned.prunable_hash = hex(cryptonote::get_transaction_prunable_hash(b));
    pruned.in_pool = true;
    pruned.double_spend_seen = true;
  }
  cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry left_pool = whole_entry(c);
  left_pool.in_pool = false;
  cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry garbage = whole_entry(a);
  garbage.as_hex = "zz";
  // The blob is that of a, the name that of c. Its case asks for both ids, so being unasked cannot
  // be the reason it is turned down; only the mismatch between blob and name can.
  cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry claims_other = whole_entry(a);
  claims_other.tx_hash = hex(idc);

  struct case_t
  {
    const char *what;
    bool r;
    std::string status;
    size_t requested; // entries of the request's txs_hashes
    std::vector<cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry> txs;
    std::vector<crypto::hash> asked;
    std::vector<crypto::hash> expected;
  } cases[] = {
    {"whole and pruned entries", true, "OK", 2, {whole_entry(a), pruned}, {ida, idb}, {ida, idb}},
    {"call failed", false, "OK", 1, {whole_entry(a)}, {ida}, {}},
    {"status not OK", true, "BUSY", 1, {whole_entry(a)}, {ida}, {}},
    {"count differs from the request", true, "OK", 2, {whole_entry(a)}, {ida, idb}, {}},
    {"no longer in the pool", true, "OK", 2, {left_pool, whole_entry(a)}, {idc, ida}, {ida}},
    {"not parsable", true, "OK", 2, {garbage, whole_entry(b)}, {ida, idb}, {idb}},
    {"claims another id", true, "OK", 1, {claims_other}, {ida, idc}, {}},
    {"not asked for", true, "OK", 2, {whole_entry(a), whole_entry(b)}, {idb}, {idb}},
  };
  for (const auto &c : cases)
  {
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req;
    // Just the number of ids matters here, so the strings stay empty. It is set apart from the
    // asked list: in "not asked for" the request counts 2 and the reply has 2 entries, yet one id
    // was asked, and just that one comes through.
    req.txs_hashes.resize(c.requested);
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res;
    res.status = c.status;
    res.txs = c.txs;
    std::vector<pool_entry> target;
    // An entry that is there beforehand shows that results are appended and that a refused reply
    // leaves the target as it was. It is checked and then taken off before the ids are compared.
    target.emplace_back(make_tx(99), hash_of("already there"), false);
    tools::read_pool_txs(req, res, c.r, c.asked, target);
    // Has to stop the test, because front() and erase() below are undefined on an empty vector.
    ASSERT_FALSE(target.empty()) << c.what;
    EXPECT_EQ(std::get<1>(target.front()), hash_of("already there")) << c.what;
    target.erase(target.begin());
    EXPECT_EQ(ids_of(target), c.expected) << c.what;
  }

  // The double-spend flag travels with each entry.
  cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req;
  req.txs_hashes.resize(2);
  cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res;
  res.status = "OK";
  res.txs = {whole_entry(a), pruned};
  std::vector<pool_entry> target;
  tools::read_pool_txs(req, res, true, {ida, idb}, target);
  ASSERT_EQ(target.size(), 2u);
  EXPECT_FALSE(std::get<2>(target[0]));
  // The third field comes from the entry's double_spend_seen, which was set on the pruned entry
  // alone.
  EXPECT_TRUE(std::get<2>(target[1]));
}

TEST(wallet2_pool, accept_pool_tx_for_processing_order_of_rules)
{
  pool_rig r;
  tools::wallet2 &w = *r.w;
  const crypto::hash known = hash_of("known"), gen0 = hash_of("gen0"), gen1 = hash_of("gen1"),
                     fresh = hash_of("fresh"), sent_out = hash_of("sent out"),
                     sent_same = hash_of("sent to same account"), sent_other = hash_of("sent to other account");
  // One id in each generation: both sets have to be consulted, or an id would be scanned again as
  // soon as the generations swap.
  w.m_scanned_pool_txs[0].insert(gen0);
  w.m_scanned_pool_txs[1].insert(gen1);
  // A pool payment beats the scanned sets: it is refused without a look at them.
  w.m_scanned_pool_txs[0].insert(known);

  cryptonote::account_base stranger;
  stranger.generate();
  // Records a transaction sent from account 0 with one destination. The destination's account
  // decides: {0, 1} lies in the sending account and is refused, {1, 0} lies in account 1 and is
  // accepted, and a stranger's address is refused.
  auto sent = [&](const crypto::hash &id, const cryptonote::account_public_address &to) {
    tools::wallet2::unconfirmed_transfer_details utd;
    utd.m_subaddr_account = 0;
    cryptonote::tx_destination_entry d;
    d.addr = to;
    d.amount = 1;
    utd.m_dests.push_back(d);
    w.m_unconfirmed_txs[id] = utd;
  };
  sent(sent_out, stranger.get_keys().m_account_address);
  sent(sent_same, w.get_subaddress({0, 1}));
  sent(sent_other, w.get_subaddress({1, 0}));

  const std::unordered_set<crypto::hash> payments{known};
  auto text = [](const char *prefix, const crypto::hash &id, const char *suffix = "") {
    return std::string(prefix) + "<" + hex(id) + ">" + suffix;
  };
  struct case_t
  {
    crypto::hash txid;
    bool accepted;
    std::vector<std::string> lines;
  } cases[] = {
    // An id with a pool payment is turned down without a word.
    {known, false, {}},
    {gen0, false, {text("Already seen ", gen0, ", and not for us, skipped")}},
    {gen1, false, {text("Already seen ", gen1, ", and not for us, skipped")}},
    {fresh, true, {text("Found new pool tx: ", fresh)}},
    {sent_out, false, {text("Found new pool tx: ", sent_out), "We sent that one"}},
    {sent_same, false, {text("Found new pool tx: ", sent_same), "We sent that one"}},
    // Money to another of the wallet's own accounts is incoming there.
    {sent_other, true, {text("Found new pool tx: ", sent_other)}},
  };
  for (const auto &c : cases)
  {
    // A new recorder for each case, so the lines compared below come from this one call. Their
    // order shows how far the rules got: "Found new pool tx" precedes the look at sent
    // transactions.
    common_test::log_records logs("wallet.wallet2:DEBUG", {"wallet.wallet2"});
    EXPECT_EQ(w.accept_pool_tx_for_processing(c.txid, payments), c.accepted) << c.txid;
    EXPECT_EQ(logs.messages("wallet.wallet2"), c.lines) << c.txid;
  }
}

TEST(wallet2_pool, remove_obsolete_pool_txs_removes_each_payment_with_one_callback)
{
  const crypto::hash t1 = hash_of("t1"), t2 = hash_of("t2"), t3 = hash_of("t3");
  struct case_t
  {
    const char *what;
    std::vector<crypto::hash> set;
    bool remove_if_found;
    // Multisets, because t1 has two payments and the order of a hash container is not fixed. With
    // the set {t1} and remove_if_found false, t2 and t3 go with one callback each and t1 stays
    // twice.
    std::multiset<crypto::hash> left;
    std::multiset<crypto::hash> removed;
  } cases[] = {
    // Incremental data: the listed transactions left the pool.
    {"listed as removed", {t1}, true, {t2, t3}, {t1, t1}},
    // A full listing: what it lacks has left.
    {"missing from the full pool", {t1}, false, {t1, t1}, {t2, t3}},
    {"nothing listed, incremental", {}, true, {t1, t1, t2, t3}, {}},
    {"empty pool", {}, false, {}, {t1, t1, t2, t3}},
  };
  for (const auto &c : cases)
  {
    // The function takes the ids as a vector or as a hash set, and both forms must give the same
    // result.
    for (bool vector_form : {false, true})
    {
      pool_rig r;
      removal_recorder cb;
      r.w->callback(&cb);
      // Two payment ids for one transaction make two records, so removing t1 has to visit both and
      // report it twice.
      r.add_pool_payment(t1, hash_of("id a"));
      r.add_pool_payment(t1, hash_of("id b"));
      r.add_pool_payment(t2);
      r.add_pool_payment(t3);
      if (vector_form)
        r.w->remove_obsolete_pool_txs(c.set, c.remove_if_found);
      else
        r.w->remove_obsolete_pool_txs(std::unordered_set<crypto::hash>(c.set.begin(), c.set.end()),
                                      c.remove_if_found);
      std::multiset<crypto::hash> left;
      for (const auto &e : r.w->m_unconfirmed_payments)
        left.insert(e.second.m_pd.m_tx_hash);
      EXPECT_EQ(left, c.left) << c.what;
      EXPECT_EQ(std::multiset<crypto::hash>(cb.removed.begin(), cb.removed.end()), c.removed) << c.what;
    }
  }
}

TEST(wallet2_pool, update_pool_state_chooses_the_request_by_query_time_and_wish)
{
  struct case_t
  {
    const char *what;
    bool background_syncing;
    uint64_t query_time;
    bool try_incremental;
    std::vector<std::string> uris;
  } cases[] = {
    {"background sync sends nothing", true, 77, true, {}},
    {"no query time: hash query", false, 0, true, {"/get_transaction_pool_hashes.bin"}},
    {"incremental not wanted: hash query", false, 77, false, {"/get_transaction_pool_hashes.bin"}},
    // The daemon sent no pool information: the hash query follows.
    {"pool-only blocks request, extent 0", false, 77, true, {"/getblocks.bin", "/get_transaction_pool_hashes.bin"}},
  };
  for (const auto &c : cases)
  {
    pool_rig r;
    r.w->m_background_syncing = c.background_syncing;
    r.w->m_pool_info_query_time = c.query_time;
    r.daemon.blocks_reply.status = "OK";
    r.daemon.blocks_reply.daemon_time = 1234;
    r.daemon.blocks_reply.pool_info_extent = 0;
    // A leftover of an earlier update. It must be gone afterwards even under background sync,
    // where no request is sent, or the caller would scan it again.
    std::vector<pool_entry> scan{pool_entry(make_tx(1), hash_of("stale"), false)};
    r.w->update_pool_state(scan, true, c.try_incremental);
    EXPECT_TRUE(scan.empty()) << c.what;
    EXPECT_EQ(r.uris(), c.uris) << c.what;
    // Holds for the last case alone. The other cases never reach "/getblocks.bin", and their query
    // time has to stay what it was.
    if (!r.daemon.blocks_requests.empty())
    {
      const auto &q = r.daemon.blocks_requests[0];
      EXPECT_EQ(q.requested_info, 2u) << c.what;
      // The time of the last pool answer goes out as the starting point, here 77, and the reply's
      // daemon_time of 1234 replaces it for the next incremental request.
      EXPECT_EQ(q.pool_info_since, 77u) << c.what;
      EXPECT_TRUE(q.prune) << c.what;
      // No block ids and a start height of 0: the request carries no chain position, since it
      // wants the pool and no blocks.
      EXPECT_TRUE(q.block_ids.empty()) << c.what;
      EXPECT_EQ(q.start_height, 0u) << c.what;
      EXPECT_FALSE(q.client.empty()) << c.what;
      // The reply's time is taken whatever its extent.
      EXPECT_EQ(r.w->m_pool_info_query_time, 1234u) << c.what;
    }
    else
      EXPECT_EQ(r.w->m_pool_info_query_time, c.query_time) << c.what;
  }
}

TEST(wallet2_pool, update_pool_state_maps_daemon_refusals_to_errors)
{
  struct case_t
  {
    const char *what;
    bool incremental;
    std::string status;
    std::function<void(tools::wallet2 &, std::vector<pool_entry> &)> call;
    const char *expected_type;
  };
  auto hash_query = [](tools::wallet2 &w, std::vector<pool_entry> &scan) { w.update_pool_state(scan, true, false); };
  auto pool_blocks = [](tools::wallet2 &w, std::vector<pool_entry> &scan) { w.update_pool_state(scan, true, true); };
  const case_t cases[] = {
    {"busy hash query", false, "BUSY", hash_query, "busy"},
    {"paid hash query", false, "PAYMENT REQUIRED", hash_query, "payment"},
    {"failed hash query", false, "Failed", hash_query, "pool"},
    {"busy pool blocks", true, "BUSY", pool_blocks, "busy"},
    {"paid pool blocks", true, "PAYMENT REQUIRED", pool_blocks, "payment"},
    {"failed pool blocks", true, "Failed", pool_blocks, "blocks"},
  };
  for (const auto &c : cases)
  {
    pool_rig r;
    // Must not be zero, or the wallet would choose the hash query even when asked for an
    // incremental update. That it is still 5 after a refusal means the next request covers the
    // same span again.
    r.w->m_pool_info_query_time = 5;
    r.daemon.pool_hashes_status = c.status;
    r.daemon.blocks_reply.status = c.status;
    // Gives the pool something to fetch, so a refusal that was overlooked would not pass for an
    // empty pool.
    r.daemon.add(make_tx(1));
    // Stands for keys unlocked for scanning. An update that throws hands nothing on to scan, so
    // nobody later would release them.
    r.w->m_scan_keys_unlocker.reset(new tools::wallet_keys_unlocker(*r.w, false, larch::wipeable_string()));
    std::vector<pool_entry> scan{pool_entry(make_tx(1), hash_of("stale"), false)};
    // Stays empty when nothing is thrown, and then the comparison below fails, so a refusal that
    // passes silently is noticed too.
    std::string type;
    try
    {
      c.call(*r.w, scan);
    }
    catch (const tools::error::daemon_busy &)
    {
      type = "busy";
    }
    catch (const tools::error::payment_required &)
    {
      type = "payment";
    }
    catch (const tools::error::get_tx_pool_error &)
    {
      type = "pool";
    }
    catch (const tools::error::get_blocks_error &e)
    {
      type = "blocks";
      EXPECT_EQ(e.status(), "<error>") << c.what << ": an untrusted daemon's status is not repeated";
    }
    EXPECT_EQ(type, c.expected_type) << c.what;
    EXPECT_TRUE(scan.empty()) << c.what;
    EXPECT_EQ(r.w->m_pool_info_query_time, 5u) << c.what;
    if (!c.incremental)
    {
      EXPECT_FALSE(r.w->m_scan_keys_unlocker) << c.what << ": the scan-time keys are given back on a throw";
    }
  }

  pool_rig r;
  r.daemon.pool_hashes_fail = true;
  std::vector<pool_entry> scan;
  EXPECT_THROW(r.w->update_pool_state(scan, true, false), tools::error::no_connection_to_daemon);
}

TEST(wallet2_pool, hash_query_fetches_only_unscanned_transactions_and_reconciles_records)
{
  pool_rig r;
  tools::wallet2 &w = *r.w;
  const cryptonote::transaction fresh = make_tx(1), scanned = make_tx(2), paying = make_tx(3), mine = make_tx(4);
  for (const auto &tx : {fresh, scanned, paying, mine})
    r.daemon.add(tx);
  const crypto::hash id_fresh = cryptonote::get_transaction_hash(fresh);
  const crypto::hash id_mine = cryptonote::get_transaction_hash(mine);
  // Put into the second generation, so the hash query has to honour that one as well and not just
  // the set being filled.
  w.m_scanned_pool_txs[1].insert(cryptonote::get_transaction_hash(scanned));
  r.add_pool_payment(cryptonote::get_transaction_hash(paying));
  r.add_pool_payment(hash_of("left the pool"));

  // One sent transaction in the pool, one long gone from it.
  w.m_unconfirmed_txs[id_mine].m_subaddr_account = 0;
  // One second after the epoch is far beyond the 500 seconds a sent transaction may be missing
  // from the pool. Whether "lost" fails therefore depends on the refreshed flag alone.
  w.m_unconfirmed_txs[id_mine].m_sent_time = 1;
  w.m_unconfirmed_txs[hash_of("lost")].m_sent_time = 1;

  // The order matters: the pass that is not refreshed must leave both payments and the pending
  // state alone, and the refreshed one then changes them for good. The other way round, the first
  // expectation could no longer hold.
  for (bool refreshed : {false, true})
  {
    r.daemon.asked_txids.clear();
    std::vector<pool_entry> scan;
    w.update_pool_state_by_pool_query(scan, refreshed);
    // The same transaction is returned in both passes. This update just collects it; an id enters
    // the scanned sets when process_pool_state handles it.
    EXPECT_EQ(ids_of(scan), std::vector<crypto::hash>{id_fresh}) << refreshed;
    ASSERT_EQ(r.daemon.asked_txids.size(), 1u) << refreshed;
    EXPECT_EQ(r.daemon.asked_txids[0], std::vector<std::string>{hex(id_fresh)}) << refreshed;
    EXPECT_EQ(w.m_unconfirmed_txs[id_mine].m_state, tools::wallet2::unconfirmed_transfer_details::pending_in_pool);
    // Only a wallet at the top of the chain drops payments and fails sends.
    EXPECT_EQ(w.m_unconfirmed_payments.size(), refreshed ? 1u : 2u);
    EXPECT_EQ(w.m_unconfirmed_txs[hash_of("lost")].m_state,
              refreshed ? tools::wallet2::unconfirmed_transfer_details::failed
                        : tools::wallet2::unconfirmed_transfer_details::pending);
  }

  // A failed transaction fetch costs only the scan of its transactions.
  r.daemon.gettransactions_status = "BUSY";
  std::vector<pool_entry> scan;
  w.update_pool_state_by_pool_query(scan, true);
  EXPECT_TRUE(scan.empty());
}

TEST(wallet2_pool, pool_data_incremental_versus_full)
{
  const cryptonote::transaction a = make_tx(1), b = make_tx(2);
  const crypto::hash ida = cryptonote::get_transaction_hash(a), idb = cryptonote::get_transaction_hash(b);
  const crypto::hash in_pool = hash_of("sent, in pool"), gone = hash_of("paid, gone");
  using utd = tools::wallet2::unconfirmed_transfer_details;

  struct case_t
  {
    const char *what;
    bool incremental;
    bool refreshed;
    std::vector<crypto::hash> removed;
    size_t payments_left;
    int state_after; // of the sent transaction that the data does not mention
  } cases[] = {
    {"incremental, removal listed", true, true, {gone}, 1, utd::pending_in_pool},
    {"incremental, nothing removed", true, true, {}, 2, utd::pending_in_pool},
    {"full listing", false, true, {}, 1, utd::pending},
    {"full listing, not refreshed", false, false, {}, 2, utd::pending},
    {"incremental, not refreshed", true, false, {gone}, 2, utd::pending_in_pool},
  };
  for (const auto &c : cases)
  {
    pool_rig r;
    tools::wallet2 &w = *r.w;
    // This payment makes a known already. Although the data delivers both a and b, a is neither
    // handed on for scanning nor dropped, as it is still in the pool.
    r.add_pool_payment(ida);
    r.add_pool_payment(gone);
    w.m_unconfirmed_txs[in_pool].m_state = utd::pending_in_pool;
    // Sent just now, so the 500-second rule cannot apply. A full listing without this transaction
    // takes it back to pending and not to failed.
    w.m_unconfirmed_txs[in_pool].m_sent_time =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    w.m_scan_keys_unlocker.reset(new tools::wallet_keys_unlocker(w, false, larch::wipeable_string()));
    const std::vector<pool_entry> added{pool_entry(a, ida, false), pool_entry(b, idb, true)};
    std::vector<pool_entry> scan{pool_entry(a, hash_of("stale"), false)};
    // Two rules act apart. The kind of data decides the sent transaction's state: absence from a
    // full listing means it left, absence from incremental data means nothing. The refreshed flag
    // decides whether payments are dropped: without it "gone" stays even when listed as removed.
    w.update_pool_state_from_pool_data(c.incremental, c.removed, added, scan, c.refreshed);
    // a already paid the wallet, so only b is scanned; its flag travels.
    ASSERT_EQ(ids_of(scan), std::vector<crypto::hash>{idb}) << c.what;
    EXPECT_TRUE(std::get<2>(scan[0])) << c.what;
    EXPECT_EQ(w.m_unconfirmed_payments.size(), c.payments_left) << c.what;
    EXPECT_EQ(static_cast<int>(w.m_unconfirmed_txs[in_pool].m_state), c.state_after) << c.what;
    EXPECT_FALSE(w.m_scan_keys_unlocker) << c.what;
    EXPECT_TRUE(r.uris().empty()) << c.what;
  }
}

TEST(wallet2_pool, scanned_pool_ids_swap_generations_after_5000)
{
  pool_rig r;
  tools::wallet2 &w = *r.w;
  // A transaction with nothing for the wallet; each entry gets its own id.
  const cryptonote::transaction tx = make_tx(7);
  std::vector<pool_entry> entries;
  for (uint32_t i = 0; i < 5001; ++i)
  {
    crypto::hash id = crypto::null_hash;
    // The counter fills the first four bytes, and the last byte is set to 1 so that the entry for
    // 0 does not get the null hash. The entries can share one transaction because the id is taken
    // from the entry.
    std::memcpy(id.data, &i, sizeof(i));
    id.data[31] = 1;
    entries.emplace_back(tx, id, false);
  }
  // Exactly 5000 ids do not turn the generations over yet; the swap needs more than that.
  std::vector<pool_entry> first(entries.begin(), entries.begin() + 5000);
  w.process_pool_state(first);
  EXPECT_EQ(w.m_scanned_pool_txs[0].size(), 5000u);
  EXPECT_TRUE(w.m_scanned_pool_txs[1].empty());

  // The 5001st id goes over the limit: the whole first set becomes the second, and an empty one
  // takes its place. The ids that were in the second set before are forgotten at that point.
  w.process_pool_state({entries.back()});
  EXPECT_TRUE(w.m_scanned_pool_txs[0].empty());
  EXPECT_EQ(w.m_scanned_pool_txs[1].size(), 5001u);

  // Both generations still turn the ids down.
  const std::unordered_set<crypto::hash> none;
  EXPECT_FALSE(w.accept_pool_tx_for_processing(std::get<1>(entries.front()), none));
  EXPECT_FALSE(w.accept_pool_tx_for_processing(std::get<1>(entries.back()), none));
  EXPECT_TRUE(w.m_unconfirmed_payments.empty());
}

// ------------------------------------------------------ against the test node

namespace
{
  using test_node::control_rpc::add_tx_params;
  using test_node::control_rpc::pool_tx_params;
  using wallet_node_test::count_of;
  using wallet_node_test::fixture_wallet_names;
  using wallet_node_test::synced_fixture_wallet;
  using node_rig = wallet_node_test::fixture_node;

  // The first fixture wallet, synced from the rig's node, for which `wanted`
  // holds; empty when none is.
  template <class F>
  std::unique_ptr<tools::wallet2> first_synced_wallet(node_rig &r, F wanted)
  {
    for (const char *name : fixture_wallet_names)
    {
      auto candidate = synced_fixture_wallet(r.node, name);
      if (wanted(*candidate))
        return candidate;
    }
    return nullptr;
  }
}

TEST(wallet2_pool, pool_payment_is_scanned_once_and_dropped_when_it_leaves_the_pool)
{
  for (bool incremental : {false, true})
  {
    // A new node for each pass, because the test takes the paying transaction out of the pool.
    node_rig r;
    // The fixture's pool pays at least one of its wallets.
    std::unique_ptr<tools::wallet2> w =
        first_synced_wallet(r, [](const tools::wallet2 &c) { return !c.m_unconfirmed_payments.empty(); });
    ASSERT_TRUE(w) << "no fixture wallet has a pool payment";
    const crypto::hash txid = w->m_unconfirmed_payments.begin()->second.m_pd.m_tx_hash;
    const size_t payments = w->m_unconfirmed_payments.size();
    uint64_t amount = 0;
    for (const auto &e : w->m_unconfirmed_payments)
    {
      EXPECT_EQ(e.second.m_pd.m_tx_hash, txid);
      // Height 0 marks a payment that is in no block yet.
      EXPECT_EQ(e.second.m_pd.m_block_height, 0u);
      amount += e.second.m_pd.m_amount;
    }
    EXPECT_GT(amount, 0u);
    if (incremental)
    {
      // With a zero query time the second pass would fall back to the hash query and never test
      // the incremental path.
      EXPECT_NE(w->m_pool_info_query_time, 0u) << "the first pull asked for the pool";
    }

    // Looked at again, the paying transaction is neither fetched nor scanned.
    const size_t fetched_before = count_of(r.client.paths(), "/gettransactions");
    std::vector<pool_entry> scan;
    w->update_pool_state(scan, true, incremental);
    EXPECT_TRUE(scan.empty());
    EXPECT_EQ(count_of(r.client.paths(), "/gettransactions"), fetched_before);
    EXPECT_EQ(w->m_unconfirmed_payments.size(), payments);

    // Gone from the pool: every payment of it goes, one callback each.
    removal_recorder cb;
    w->callback(&cb);
    r.client.call("drop_tx", pool_tx_params{hex(txid)});
    w->update_pool_state(scan, true, incremental);
    EXPECT_TRUE(w->m_unconfirmed_payments.empty()) << incremental;
    // One transaction may pay several of the wallet's outputs or accounts, so its id is expected
    // once for each record and not just once.
    EXPECT_EQ(cb.removed, std::vector<crypto::hash>(payments, txid)) << incremental;
    const std::vector<std::string> calls = r.client.paths();
    // The last request shows which way the removal was learned. In the incremental pass the blocks
    // reply had to suffice, as a fallback would end with the hash query.
    EXPECT_EQ(calls.back(), incremental ? "/getblocks.bin" : "/get_transaction_pool_hashes.bin") << incremental;
    // The recorder is declared after the wallet and so is destroyed first; the wallet must not
    // keep a pointer to it.
    w->callback(nullptr);
  }
}

namespace
{
  // The spent marks of the owned outputs that a record's inputs consume.
  std::vector<bool> spent_marks(const tools::wallet2 &w, const tools::wallet2::unconfirmed_transfer_details &utd)
  {
    std::vector<bool> marks;
    for (const auto &in : utd.m_tx.vin)
    {
      // Inputs of another kind have no key image, and boost::get would throw on them.
      if (in.type() != typeid(cryptonote::txin_to_key))
        continue;
      const auto it = w.m_key_images.find(boost::get<cryptonote::txin_to_key>(in).k_image);
      if (it != w.m_key_images.end())
        marks.push_back(w.m_transfers[it->second].m_spent);
    }
    return marks;
  }
}

TEST(wallet2_pool, sent_transaction_fails_after_500_seconds_away_and_returns_with_the_pool)
{
  for (bool incremental : {false, true})
  {
    // On the in-memory chain: the core's pool answers incrementally only
    // from a query time later than the first removal it tracked, so the
    // drop below would turn the incremental case into a whole listing.
    node_rig r(wallet_node_test::memory_node());
    // The fixture's pool transaction spends outputs of one of its wallets.
    std::unique_ptr<tools::wallet2> w =
        first_synced_wallet(r, [](const tools::wallet2 &c) { return !c.m_unconfirmed_txs.empty(); });
    ASSERT_TRUE(w) << "no fixture wallet spends in the pool";
    const crypto::hash txid = w->m_unconfirmed_txs.begin()->first;
    // Uses at(), so a record that has vanished throws here. The index operator would quietly
    // create a new one in the default state.
    auto state = [&] { return static_cast<int>(w->m_unconfirmed_txs.at(txid).m_state); };
    auto marks = [&] { return spent_marks(*w, w->m_unconfirmed_txs.at(txid)); };
    using utd = tools::wallet2::unconfirmed_transfer_details;
    std::vector<pool_entry> scan;

    // A full listing that holds it.
    w->update_pool_state(scan, true, false);
    EXPECT_EQ(state(), utd::pending_in_pool);
    const std::vector<bool> all_spent(marks().size(), true);
    // Without an owned input both sides of the later comparisons would be empty and equal, and the
    // test would prove nothing about the spent marks.
    ASSERT_FALSE(all_spent.empty());
    EXPECT_EQ(marks(), all_spent);
    // Spends in the pool count only in the loose balance.
    const uint64_t balance = w->balance_all(false);

    // Keep the transaction to hand it back later.
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req;
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res;
    req.txs_hashes.push_back(hex(txid));
    req.decode_as_json = false;
    ASSERT_TRUE(larch::net_utils::invoke_http_json("/gettransactions", req, res, r.client.http,
                                                   std::chrono::seconds(30)));
    ASSERT_EQ(res.txs.size(), 1u);
    // Has to be read before the drop, since the node can no longer give the transaction out of its
    // pool afterwards.
    const std::string blob_hex = res.txs[0].as_hex;
    ASSERT_FALSE(blob_hex.empty());

    // Gone from the pool: incremental data leaves it in the pool; a full
    // listing takes it back to pending, which within 500 s stays pending.
    r.client.call("drop_tx", pool_tx_params{hex(txid)});
    w->update_pool_state(scan, true, incremental);
    EXPECT_EQ(state(), incremental ? utd::pending_in_pool : utd::pending) << incremental;
    // A full listing in both passes brings them to the same state, pending, so the steps below
    // start alike.
    w->update_pool_state(scan, true, false);
    EXPECT_EQ(state(), utd::pending) << incremental;
    EXPECT_EQ(marks(), all_spent) << incremental;

    // Not refreshed, it never fails; refreshed and 501 s after sending, it does.
    w->m_unconfirmed_txs.at(txid).m_sent_time -= 501;
    w->update_pool_state(scan, false, false);
    EXPECT_EQ(state(), utd::pending) << incremental;
    w->update_pool_state(scan, true, incremental);
    EXPECT_EQ(state(), utd::failed) << incremental;
    // Failing the record releases its inputs, so the loose balance rises above the value taken
    // while they counted as spent.
    EXPECT_EQ(marks(), std::vector<bool>(all_spent.size(), false)) << incremental;
    EXPECT_GT(w->balance_all(false), balance) << incremental;

    // Back in the pool: pending in pool again, its inputs spent again.
    r.client.call("add_tx", add_tx_params{blob_hex, false});
    w->update_pool_state(scan, true, incremental);
    EXPECT_EQ(state(), utd::pending_in_pool) << incremental;
    EXPECT_EQ(marks(), all_spent) << incremental;
    EXPECT_EQ(w->balance_all(false), balance) << incremental;
  }
}

// Two copies of one wallet spend the same output. The first copy's
// transaction leaves the pool and the second's is mined: when the first
// copy's record fails, the block's spend of that output stands, and both
// copies count the same balance.
TEST(wallet2_pool, a_failed_sent_transaction_leaves_the_spend_a_block_holds)
{
  node_rig r;
  // Both copies have the same keys but separate records, so the second does not know what the
  // first has sent until it sees it on the node.
  std::unique_ptr<tools::wallet2> first = synced_fixture_wallet(r.node, "alice");
  std::unique_ptr<tools::wallet2> second = synced_fixture_wallet(r.node, "alice");
  cryptonote::tx_destination_entry d;
  d.amount = 100000000000ull;
  d.addr = first->get_subaddress({0, 1});
  d.is_subaddress = true;
  std::vector<tools::wallet2::pending_tx> dropped = first->create_transactions_2({d}, 15, 0, {}, 0, {});
  ASSERT_EQ(dropped.size(), 1u);
  const crypto::hash dropped_id = cryptonote::get_transaction_hash(dropped[0].tx);
  // The index belongs to the first copy's list. The second copy is given the output's key image
  // below, so the two lists need not have the same order.
  const size_t idx = dropped[0].selected_transfers.at(0);
  first->commit_tx(dropped);
  // Has to happen before the second copy sends. While the first transaction sits in the pool, the
  // node would refuse another one that spends the same key image.
  r.client.call("drop_tx", pool_tx_params{hex(dropped_id)});

  std::vector<tools::wallet2::pending_tx> mined = second->create_transactions_single(
      first->m_transfers[idx].m_key_image, second->get_subaddress({0, 2}), true, 1, 15, 0, {});
  ASSERT_EQ(mined.size(), 1u);
  second->commit_tx(mined);
  cryptonote::account_base stranger;
  stranger.generate();
  // Mined to a stranger's address, so the block reward does not change either copy's balance.
  r.client.mine(1, wallet_node_test::address_text(stranger.get_keys().m_account_address));
  first->refresh(true);
  second->refresh(true);
  ASSERT_TRUE(first->m_transfers[idx].m_spent);
  const uint64_t spent_height = first->m_transfers[idx].m_spent_height;
  // A nonzero height shows that the spend now comes from the block. That is what has to keep the
  // output spent when the pool record fails.
  ASSERT_GT(spent_height, 0u);

  first->m_unconfirmed_txs.at(dropped_id).m_sent_time -= 501;
  std::vector<pool_entry> scan;
  // A full listing, refreshed and more than 500 seconds after sending: all that is needed to fail
  // the record and release its inputs.
  first->update_pool_state(scan, true, false);
  EXPECT_EQ(first->m_unconfirmed_txs.at(dropped_id).m_state, tools::wallet2::unconfirmed_transfer_details::failed);
  EXPECT_TRUE(first->m_transfers[idx].m_spent);
  // The height is compared as well, because a release followed by a new mark could leave the flag
  // right and the height wrong.
  EXPECT_EQ(first->m_transfers[idx].m_spent_height, spent_height);
  EXPECT_EQ(first->balance_all(false), second->balance_all(false));
  // Equal unlocked balances show that the first copy does not offer the spent output for spending
  // again.
  EXPECT_EQ(first->unlocked_balance_all(false), second->unlocked_balance_all(false));
}

}  // namespace wallet2_pool_test
