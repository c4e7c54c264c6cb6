// What the proof, transaction-key and output-import operations refuse, and
// how the bulk transaction fetch splits its ids, against a daemon whose
// replies each test writes: a wrong transaction, a ring without the
// wallet's own output, a daemon too old for reserve proofs, a wallet that
// cannot prove reserves, an output file of another account.

#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "../common/log_records.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "error_text.h"
#include "hex.h"
#include "multisig_wallet_rig.h"
#include "node_rpc_proxy_test_rig.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_exports.h"
#include "wallet/wallet_errors.h"
#include "wallet2_daemon_test_support.h"
#include "wallet2_proofs_test_support.h"

namespace wallet2_proof_refusals_test
{
namespace
{
  using wallet_test::error_text;
  using get_txs = cryptonote::COMMAND_RPC_GET_TRANSACTIONS;
  using get_outs = cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN;

  // The scripted daemon, reached without a proxy.
  class daemon_client : public proxy_test::scripted_http_client
  {
  public:
    // Accepts any proxy setting and does nothing with it, so wallet setup can go on without a
    // proxy.
    bool set_proxy(const std::string &) override { return true; }
  };
  using daemon_wallet = wallet_test::scripted_daemon_wallet<daemon_client>;
  using internal_error = tools::error::wallet_internal_error;

  // The tests compare this with what error_text returns when a call must go through without
  // throwing.
  constexpr const char *no_error = "(no error)";

  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  std::string blob_hex(const cryptonote::transaction &tx)
  {
    return larch::to_hex::string(larch::strspan<uint8_t>(cryptonote::tx_to_blob(tx)));
  }

  // A mined entry holding the whole transaction, under the id the daemon
  // claims for it ("" claims none).
  get_txs::entry whole(const cryptonote::transaction &tx, const std::string &claimed_id)
  {
    get_txs::entry e;
    e.tx_hash = claimed_id;
    e.as_hex = blob_hex(tx);
    // No expectation in these tests reads the height.
    e.block_height = 10;
    return e;
  }

  proxy_test::scripted_reply transactions_reply(const std::vector<get_txs::entry> &entries)
  {
    // Filled through the RPC's own response struct and its serialization, so the field names in
    // the JSON are the ones the wallet parses.
    get_txs::response res;
    res.status = cryptonote::CORE_RPC_STATUS_OK;
    res.txs = entries;
    std::string body;
    larch::serialization::store_t_to_json(res, body);
    return proxy_test::json_body(body);
  }

  cryptonote::transaction some_transaction()
  {
    // The wallets are made anew on each call, so the result is unrelated to a transaction the
    // calling test has built for itself.
    tx_test::wallet sender, recipient;
    return proofs_test::build_tx(sender, {tx_test::destination(1000, recipient.address())}, false).tx;
  }

  // The refusals' error lines stay off the console.
  struct quiet_logs : common_test::log_records
  {
    // Works for as long as the object lives, so a test holds one as a local from its first line.
    quiet_logs() : log_records("*:FATAL", {"wallet.wallet2", "net.http", "default", "construct_tx"}) {}
  };
}

// ---- the bulk fetch -----------------------------------------------------------------------------

TEST(wallet2_proof_refusals, bulk_fetch_asks_for_at_most_a_hundred_ids_a_request)
{
  const quiet_logs logs;
  const cryptonote::transaction tx = some_transaction();
  const crypto::hash served_id = cryptonote::get_transaction_hash(tx);

  struct case_t
  {
    // How many ids the wallet is given, then the size expected of each request in the order sent.
    // 250 ids go out as 100, 100 and 50, while no ids at all means no request rather than an empty
    // one.
    size_t ids;
    std::vector<size_t> requests;
  } cases[] = {
      {0, {}}, {1, {1}}, {99, {99}}, {100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}, {300, {100, 100, 100}},
  };
  for (const case_t &c : cases)
  {
    // A new daemon and wallet for each case, so that the recorded calls below belong to this case
    // alone.
    daemon_wallet d;
    // Every id gets the one transaction, claimed under no id: the bulk
    // fetch trusts the daemon's order and checks no id of its own.
    d.client.handlers["/gettransactions"] = [&](const proxy_test::call_t &call) {
      // The reply holds as many entries as the request has ids, because the wallet refuses a reply
      // whose count differs, as the next test shows.
      return transactions_reply(std::vector<get_txs::entry>(call.texts("txs_hashes").size(), whole(tx, "")));
    };
    std::unordered_set<crypto::hash> ids;
    // Counts the set rather than the insertions, so a repeated random id could not leave the case
    // one short.
    while (ids.size() < c.ids)
      ids.insert(crypto::rand<crypto::hash>());

    const tools::wallet2::tx_entry_data got = d.w->get_tx_entries(ids);

    std::vector<size_t> sizes;
    // A multiset, because an id asked for twice has to show up as a surplus element; a plain set
    // would hide it.
    std::multiset<std::string> asked;
    for (const proxy_test::call_t &call : d.client.calls)
    {
      EXPECT_EQ(call.uri, "/gettransactions") << c.ids;
      EXPECT_TRUE(call.flag_is("prune", true)) << c.ids;
      const std::vector<std::string> texts = call.texts("txs_hashes");
      sizes.push_back(texts.size());
      asked.insert(texts.begin(), texts.end());
    }
    // Compares the order as well as the sizes: a short request is expected only at the end.
    EXPECT_EQ(sizes, c.requests) << c.ids;
    std::multiset<std::string> wanted;
    for (const crypto::hash &id : ids)
      wanted.insert(hex_of(id));
    EXPECT_EQ(asked, wanted) << "each id once, " << c.ids;
    // Has to hold before the loop below means anything, since a loop over no entries would pass.
    ASSERT_EQ(got.tx_entries.size(), c.ids);
    // The ids asked for are random, so this hash can only come from the served transaction, not
    // from the request.
    for (const tools::wallet2::process_tx_entry_t &e : got.tx_entries)
      EXPECT_EQ(e.tx_hash, served_id);
  }
}

TEST(wallet2_proof_refusals, bulk_fetch_failures_log_the_condition_that_failed)
{
  const cryptonote::transaction tx = some_transaction();
  get_txs::entry unusable = whole(tx, "");
  // Not hexadecimal, so the entry counts as one transaction but cannot be decoded. That gets it
  // past the count check and makes it fail in the rebuild.
  unusable.as_hex = "zz";

  struct case_t
  {
    // The condition is the source text of the failed check as the log prints it. The exception
    // text is the same in all four cases, so the log line is what tells them apart.
    const char *what;
    proxy_test::scripted_reply reply;
    const char *condition;
  } cases[] = {
      {"no reply", {false, 200, ""}, "!r"},
      {"no transaction", transactions_reply({}), "res.txs.size() != req.txs_hashes.size()"},
      {"two transactions", transactions_reply({whole(tx, ""), whole(tx, "")}),
       "res.txs.size() != req.txs_hashes.size()"},
      {"an unusable entry", transactions_reply({unusable}), "!get_pruned_tx(tx_info, tx, tx_hash)"},
  };
  for (const case_t &c : cases)
  {
    // Errors of the wallet category are let through here, unlike in quiet_logs, because the log
    // lines are what this test reads.
    common_test::log_records logs("*:FATAL,wallet.wallet2:ERROR", {"wallet.wallet2", "net.http", "default"});
    daemon_wallet d;
    const proxy_test::scripted_reply reply = c.reply;
    d.client.handlers["/gettransactions"] = [reply](const proxy_test::call_t &) { return reply; };
    // One id is asked for, so both the empty reply and the reply with two transactions miss the
    // expected count of one.
    EXPECT_EQ(error_text<internal_error>([&] { d.w->get_tx_entries({crypto::rand<crypto::hash>()}); }),
              "Failed to get transaction from daemon")
        << c.what;
    const std::string wanted = std::string(c.condition) + ". THROW EXCEPTION: error::wallet_internal_error";
    bool logged = false;
    // Looks through all the wallet's lines for an exact match, so other lines logged around it do
    // no harm.
    for (const std::string &line : logs.messages("wallet.wallet2"))
      logged = logged || line == wanted;
    EXPECT_TRUE(logged) << c.what;
  }
}

// ---- a transaction other than the one asked for -------------------------------------------------

TEST(wallet2_proof_refusals, a_transaction_other_than_the_one_asked_for_is_refused)
{
  const quiet_logs logs;
  tx_test::wallet sender, recipient;
  const proofs_test::built_tx asked = proofs_test::build_tx(sender, {tx_test::destination(1000, recipient.address())}, false);
  const cryptonote::transaction other = some_transaction();
  // The id is computed from the transaction itself and is the same in all cases; only the served
  // entry and the operation vary.
  const crypto::hash id = asked.txid();

  enum operation_t
  {
    set_key,
    make_spend_proof,
    check_spend_proof,
  };
  struct case_t
  {
    const char *what;
    operation_t op;
    get_txs::entry served;
    std::string error;
  } cases[] = {
      {"set_tx_key, the transaction asked for", set_key, whole(asked.tx, hex_of(id)), no_error},
      {"set_tx_key, the transaction asked for under no id", set_key, whole(asked.tx, ""), no_error},
      {"set_tx_key, another under no id", set_key, whole(other, ""), "txid mismatch"},
      // A claim that the data does not bear out fails the rebuild before
      // the ids are compared.
      {"set_tx_key, another under the id asked for", set_key, whole(other, hex_of(id)),
       "Failed to get transaction from daemon"},
      {"get_spend_proof, another under no id", make_spend_proof, whole(other, ""),
       "Failed to get the right transaction from daemon"},
      {"check_spend_proof, another under no id", check_spend_proof, whole(other, ""),
       "Failed to get the right transaction from daemon"},
  };
  for (const case_t &c : cases)
  {
    // A new wallet for each case, so a key stored by a case that succeeds cannot spoil the checks
    // for an empty store in a later one.
    daemon_wallet d(true, cryptonote::TESTNET);
    const get_txs::entry served = c.served;
    d.client.handlers["/gettransactions"] = [served](const proxy_test::call_t &) {
      return transactions_reply({served});
    };
    const std::string error = error_text<internal_error>([&] {
      switch (c.op)
      {
      case set_key:
        // This is the true key of the transaction asked for, so a refusal can only be due to what
        // the daemon served.
        d.w->set_tx_key(id, asked.tx_key, {}, boost::none);
        break;
      case make_spend_proof:
        d.w->get_spend_proof(id, "m");
        break;
      case check_spend_proof:
        // The proof is the bare header without a signature. The expected error is about the
        // transaction, so the mismatch has to be found before the missing signatures matter.
        d.w->check_spend_proof(id, "m", "SpendProofV1");
        break;
      }
    });
    EXPECT_EQ(error, c.error) << c.what;
    // Exactly one request even after a refusal: the wallet does not ask again in the hope of a
    // better answer.
    ASSERT_EQ(d.client.calls.size(), 1u) << c.what;
    EXPECT_EQ(d.client.calls[0].texts("txs_hashes"), std::vector<std::string>{hex_of(id)}) << c.what;
    // The two proof operations have no stored keys to compare, so they end here.
    if (c.op != set_key)
      continue;
    // The store changes only once every check has passed.
    if (c.error == no_error)
    {
      EXPECT_EQ(d.w->m_tx_keys.at(id), asked.tx_key) << c.what;
    }
    else
    {
      EXPECT_TRUE(d.w->m_tx_keys.empty()) << c.what;
      EXPECT_TRUE(d.w->m_additional_tx_keys.empty()) << c.what;
    }
  }
}

// ---- a spend proof whose ring lacks the wallet's own output -------------------------------------

namespace
{
  // An output to the wallet's main address that only the test has seen,
  // its key image known as a hot wallet knows it.
  struct owned_output
  {
    // The one-time key that appears in rings, and the key image by which a spending input refers
    // to this output.
    crypto::public_key key;
    crypto::key_image image;
  };

  // Plays the sender to derive the output key, then writes the output straight into the wallet's
  // tables instead of having it scanned. The returned pair lets the caller build inputs that spend
  // it and rings that do or do not contain it.
  owned_output add_owned_output(tools::wallet2 &w, uint64_t amount)
  {
    const cryptonote::account_keys &keys = w.get_account().get_keys();
    crypto::public_key tx_pub;
    crypto::secret_key tx_sec;
    crypto::generate_keys(tx_pub, tx_sec);
    crypto::key_derivation derivation;
    owned_output o;
    // The sender's half of the key exchange: the transaction secret with the recipient's view
    // public key. The wallet reaches the same derivation from its view secret and tx_pub.
    EXPECT_TRUE(crypto::generate_key_derivation(keys.m_account_address.m_view_public_key, tx_sec, derivation));
    // Index 0 has to agree with the output's place in vout, with m_internal_output_index and with
    // the index given to generate_key_image_helper; another value in one of them would lead to a
    // different key.
    EXPECT_TRUE(crypto::derive_public_key(derivation, 0, keys.m_account_address.m_spend_public_key, o.key));

    tools::wallet2::transfer_details td;
    td.m_tx.version = 1;
    cryptonote::tx_out out;
    out.amount = amount;
    cryptonote::txout_to_key target;
    target.key = o.key;
    out.target = target;
    td.m_tx.vout.push_back(out);
    // The transaction public key goes into extra because that is where a wallet finds it when it
    // has to derive the output's keys again.
    cryptonote::add_tx_pub_key_to_extra_bytes(td.m_tx.extra, tx_pub);
    // A random id, not the hash of the prefix built above, so nothing may look this transaction up
    // by recomputing its hash.
    td.m_txid = crypto::rand<crypto::hash>();
    td.m_amount = amount;
    td.m_internal_output_index = 0;
    td.m_block_height = 5;
    cryptonote::keypair ephemeral;
    // Works from the wallet's own secrets this time. That the public key it yields equals o.key,
    // checked next, shows that both sides derived the same output and that the image belongs to
    // it.
    EXPECT_TRUE(cryptonote::generate_key_image_helper(keys, w.m_subaddresses, o.key, tx_pub, {}, 0, ephemeral, o.image,
                                                      w.get_account().get_device()));
    EXPECT_EQ(ephemeral.pub, o.key);
    td.m_key_image = o.image;
    td.m_key_image_known = true;
    w.m_transfers.push_back(td);
    // Both maps hold positions in m_transfers, so the entry must be pushed first; size() - 1 is
    // then its index. Leaving either map out would make the tables disagree.
    w.m_key_images[o.image] = w.m_transfers.size() - 1;
    w.m_pub_keys[o.key] = w.m_transfers.size() - 1;
    return o;
  }

  // A version-1 transaction spending each image with a ring of three at the
  // given first absolute index; its signatures are not looked at here.
  cryptonote::transaction spending(const std::vector<std::pair<crypto::key_image, uint64_t>> &inputs)
  {
    cryptonote::transaction tx;
    tx.version = 1;
    for (const auto &in : inputs)
    {
      cryptonote::txin_to_key k;
      // The ring handler in the test below finds members by index alone, so the amount plays no
      // part in its answers.
      k.amount = 0;
      // The first offset is absolute and the rest are steps from the one before: {100, 1, 1}
      // stands for outputs 100, 101 and 102.
      k.key_offsets = {in.second, 1, 1};
      k.k_image = in.first;
      tx.vin.push_back(k);
      // One vector per input with one signature per ring member, the shape a version-1 transaction
      // must have to be serialized.
      tx.signatures.push_back(std::vector<crypto::signature>(3));
    }
    cryptonote::add_tx_pub_key_to_extra(tx, proofs_test::random_point());
    return tx;
  }
}

TEST(wallet2_proof_refusals, spend_proof_needs_the_wallets_own_output_in_every_ring)
{
  const quiet_logs logs;
  tx_test::wallet owner;
  daemon_wallet d(true, cryptonote::TESTNET);
  // Hands the wallet over and takes back one that holds the owner's account. The reference w is
  // taken only afterwards, so that it refers to the wallet the test goes on using.
  d.w = proofs_test::wallet_of(owner, std::move(d.w));
  tools::wallet2 &w = *d.w;
  const owned_output first = add_owned_output(w, 7);
  const owned_output second = add_owned_output(w, 9);
  // The input order fixes the ring order: the first image is looked for among outputs 100 to 102,
  // the second among 200 to 202.
  const cryptonote::transaction tx = spending({{first.image, 100}, {second.image, 200}});
  const crypto::hash id = cryptonote::get_transaction_hash(tx);
  d.client.handlers["/gettransactions"] = [&](const proxy_test::call_t &) {
    return transactions_reply({whole(tx, hex_of(id))});
  };
  const crypto::public_key a = proofs_test::random_point(), b = proofs_test::random_point(),
                           c3 = proofs_test::random_point();

  struct case_t
  {
    const char *what;
    std::vector<crypto::public_key> first_ring, second_ring; // indices 100..102 and 200..202
    std::string error;
    // Rings are fetched one input at a time, and the first that lacks the own output ends the
    // work. A bad first ring therefore costs one fetch, a bad second ring two.
    size_t ring_fetches;
  } cases[] = {
      {"own outputs first and last", {first.key, a, b}, {a, b, second.key}, no_error, 2},
      {"own outputs in the middle", {a, first.key, b}, {b, second.key, a}, no_error, 2},
      {"first ring without it", {a, b, c3}, {a, b, second.key}, "secret index not found", 1},
      {"second ring without it", {a, first.key, b}, {a, b, c3}, "secret index not found", 2},
      // The other input's output is no stand-in for this one's.
      {"second ring with the first's output", {first.key, a, b}, {a, first.key, b}, "secret index not found", 2},
  };
  for (const case_t &c : cases)
  {
    // Both rings share one table from global index to key, so the handler need not know which
    // input a request is for.
    std::map<uint64_t, crypto::public_key> members;
    for (size_t k = 0; k < 3; ++k)
    {
      members[100 + k] = c.first_ring[k];
      members[200 + k] = c.second_ring[k];
    }
    // Replaces the handler of the case before. The table is captured by copy, so the handler does
    // not depend on the loop's local.
    d.client.handlers["/get_outs.bin"] = [members](const proxy_test::call_t &call) {
      get_outs::request req;
      get_outs::response res;
      EXPECT_TRUE(larch::serialization::load_t_from_binary(req, larch::strspan<uint8_t>(call.body)));
      for (const auto &o : req.outputs)
      {
        get_outs::out_entry e;
        // An index outside the two rings makes at() throw, so a request for a wrong output cannot
        // go unnoticed.
        e.key = members.at(o.index);
        e.unlocked = true;
        res.outs.push_back(e);
      }
      res.status = cryptonote::CORE_RPC_STATUS_OK;
      larch::byte_slice body;
      EXPECT_TRUE(larch::serialization::store_t_to_binary(res, body, 1024));
      // The size is passed explicitly because the binary body may contain zero bytes, at which a
      // plain C string would end.
      return proxy_test::scripted_reply{true, 200, std::string(reinterpret_cast<const char *>(body.data()), body.size())};
    };
    // The wallet and its client serve all the cases, so the calls made for earlier ones must go
    // before this one's fetches are counted.
    d.client.calls.clear();
    const size_t transfers = w.m_transfers.size(), images = w.m_key_images.size();

    std::string proof;
    EXPECT_EQ(error_text<internal_error>([&] { proof = w.get_spend_proof(id, "spent"); }), c.error) << c.what;
    // Counted before check_spend_proof runs below, so that any rings it asks for do not enter the
    // number.
    EXPECT_EQ(d.client.count("/get_outs.bin"), c.ring_fetches) << c.what;
    // Making a proof only reads the wallet: neither table may grow, whether the proof succeeds or
    // is refused.
    EXPECT_EQ(w.m_transfers.size(), transfers) << c.what;
    EXPECT_EQ(w.m_key_images.size(), images) << c.what;
    if (c.error == no_error)
    {
      // The header SpendProofV1 has 12 characters. Each 64-byte signature takes 88 in base58, as 8
      // blocks of 8 bytes become 11 characters each. Two inputs with three ring members give 6
      // signatures, so 12 + 528 = 540 in all.
      EXPECT_EQ(proof.size(), 12u + 88u * 6) << c.what;
      EXPECT_TRUE(w.check_spend_proof(id, "spent", proof)) << c.what;
      // The message is bound into the signatures, so the same proof under another message must
      // come out false, and without an exception.
      EXPECT_FALSE(w.check_spend_proof(id, "unspent", proof)) << c.what;
    }
  }
}

// ---- reserve proofs -----------------------------------------------------------------------------

TEST(wallet2_proof_refusals, only_a_full_wallet_makes_a_reserve_proof)
{
  const quiet_logs logs;
  std::unique_ptr<tools::wallet2> full = multisig_wallet_test::fresh_wallet();
  // Built from the full wallet's address and view secret alone, so it has no spend key to sign
  // with.
  std::unique_ptr<tools::wallet2> view(new tools::wallet2(cryptonote::TESTNET, 1, true));
  view->generate("", multisig_wallet_test::password(), full->get_address(),
                 full->get_account().get_keys().m_view_secret_key);
  ASSERT_TRUE(view->watch_only());
  std::vector<std::unique_ptr<tools::wallet2>> group = multisig_wallet_test::group(2, 2);
  // Without this and the watch_only check above, a wallet of the wrong kind would turn its cases
  // into a repeat of the full wallet's.
  ASSERT_TRUE(group[0]->multisig());

  const std::string refused = "Reserve proof can only be generated by a full wallet";
  // The first optional stays empty and so names no account; the second names account 0 with a
  // minimum of 5.
  const boost::optional<std::pair<uint32_t, uint64_t>> all, some = std::make_pair(0u, uint64_t(5));
  struct case_t
  {
    const char *what;
    tools::wallet2 *w;
    boost::optional<std::pair<uint32_t, uint64_t>> account_minreserve;
    std::string error;
  } cases[] = {
      // Without funds a full wallet gets as far as its balance.
      {"full", full.get(), all, "Zero balance"},
      {"full, an account", full.get(), some, "Zero balance"},
      {"view-only", view.get(), all, refused},
      {"view-only, an account", view.get(), some, refused},
      {"multisig", group[0].get(), all, refused},
      {"multisig, an account", group[0].get(), some, refused},
  };
  // The balance error shows that a wallet has passed the check of its kind. The restricted wallets
  // are just as empty but get the other message, so their kind is checked before their balance.
  for (const case_t &c : cases)
    EXPECT_EQ(error_text<internal_error>([&] { c.w->get_reserve_proof(c.account_minreserve, "m"); }), c.error)
        << c.what;
}

TEST(wallet2_proof_refusals, reserve_check_needs_a_daemon_of_rpc_version_one_zero_at_least)
{
  const quiet_logs logs;
  const cryptonote::account_public_address address = proofs_test::random_address();
  struct case_t
  {
    // 0x0ffff is major 0 with minor 65535, the highest version below 1.0, and 0x10000 is 1.0
    // itself, so the two sit on either side of the limit. 0x30007 is 3.7.
    uint32_t version; // major·65536 + minor
    std::string error;
  } cases[] = {
      {0x00001, "Daemon RPC version is too old"},
      {0x0ffff, "Daemon RPC version is too old"},
      // The proof text is looked at only past the version.
      {0x10000, "Signature header check error"},
      {0x30007, "Signature header check error"},
  };
  for (const case_t &c : cases)
  {
    daemon_wallet d(true, cryptonote::TESTNET);
    d.w->m_allow_mismatched_daemon_version = true;
    // The version goes into the JSON in decimal, so 0x10000 is sent as 65536.
    const std::string reply = "{\"status\":\"OK\",\"version\":" + std::to_string(c.version) +
                              ",\"current_height\":100,\"target_height\":100}";
    d.client.handlers["get_version"] = [reply](const proxy_test::call_t &) { return proxy_test::rpc_result(reply); };
    // Start values other than zero, so that a refusal which cleared the results would be seen as
    // well as one which filled them.
    uint64_t total = 7, spent = 7;
    // The proof text is no valid proof, so even with a recent daemon the call ends in an error,
    // but a different one. Which error appears tells how far the check got.
    EXPECT_EQ(error_text<internal_error>([&] { d.w->check_reserve_proof(address, "m", "ReserveProof", total, spent); }),
              c.error)
        << c.version;
    EXPECT_EQ(d.client.count("get_version"), 1u) << c.version;
    // Neither refusal may come after the daemon has been asked about transactions or key images;
    // the version is the only thing fetched.
    EXPECT_EQ(d.client.count("/gettransactions"), 0u) << c.version;
    EXPECT_EQ(d.client.count("/is_key_image_spent"), 0u) << c.version;
    EXPECT_EQ(total, 7u) << c.version;
    EXPECT_EQ(spent, 7u) << c.version;
  }
}

// ---- an output file of another account ----------------------------------------------------------

TEST(wallet2_proof_refusals, output_file_of_another_account_is_refused_before_any_import)
{
  const quiet_logs logs;
  std::unique_ptr<tools::wallet2> w = multisig_wallet_test::fresh_wallet();
  const cryptonote::account_public_address &address = w->get_account().get_keys().m_account_address;

  // One output of this wallet's main address, as a hot wallet exports it.
  crypto::public_key tx_pub;
  crypto::secret_key tx_sec;
  crypto::generate_keys(tx_pub, tx_sec);
  crypto::key_derivation derivation;
  // Derived from the sender's side, as in add_owned_output, so the record really belongs to this
  // wallet and the successful import at the end is possible.
  ASSERT_TRUE(crypto::generate_key_derivation(address.m_view_public_key, tx_sec, derivation));
  tools::wallet2::exported_transfer_details record;
  ASSERT_TRUE(crypto::derive_public_key(derivation, 0, address.m_spend_public_key, record.m_pubkey));
  record.m_tx_pubkey = tx_pub;
  record.m_internal_output_index = 0;
  record.m_amount = 7;
  std::string body;
  // The body is serialized without any account keys; each case puts its own pair in front of it.
  ASSERT_TRUE(tools::exports::write_exported_outputs(tools::exports::exported_outputs(0, 1, {record}), body));

  // The raw 32 bytes of a key, the form in which the plaintext carries the two keys.
  const auto key_bytes = [](const crypto::public_key &k) { return std::string(reinterpret_cast<const char *>(&k), 32); };
  const std::string own_spend = key_bytes(address.m_spend_public_key), own_view = key_bytes(address.m_view_public_key);
  const std::string other_spend = key_bytes(proofs_test::random_point()),
                    other_view = key_bytes(proofs_test::random_point());
  // Sealed with this wallet's view key whatever keys the plaintext names:
  // only such a file gets past the decryption to the account check.
  const auto sealed = [&](const std::string &plaintext) {
    // The magic stays in the clear ahead of the encrypted part, which holds the keys and the body.
    return tools::exports::output_export_magic + w->encrypt_with_view_secret_key(plaintext, true);
  };

  const std::string another = "Outputs from are for a different account";
  // The plaintext is the spend key, the view key, then the body, so its first 64 bytes name the
  // account. Cut to 63 bytes it fails on size. With exactly 64 bytes and a foreign spend key it
  // fails on the account, before the absent body is parsed.
  struct case_t
  {
    const char *what;
    std::string file;
    std::string error;
  } cases[] = {
      {"another spend key", sealed(other_spend + own_view + body), another},
      {"another view key", sealed(own_spend + other_view + body), another},
      {"both keys another's", sealed(other_spend + other_view + body), another},
      {"the keys swapped", sealed(own_view + own_spend + body), another},
      {"a byte short of the keys", sealed((own_spend + own_view).substr(0, 63)), "Bad data size for outputs"},
      {"the keys alone of another", sealed(other_spend + own_view), another},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(error_text<internal_error>([&] { w->import_outputs_from_str(c.file); }), c.error) << c.what;
    // One wallet goes through all the cases, so this also shows that no earlier refusal left
    // anything behind for the final import.
    EXPECT_TRUE(w->m_transfers.empty()) << c.what;
    EXPECT_TRUE(w->m_key_images.empty()) << c.what;
  }

  // The same record under the wallet's own keys is taken.
  EXPECT_EQ(w->import_outputs_from_str(sealed(own_spend + own_view + body)), 1u);
  // The body is the one used in the refused files, so its acceptance shows that those were turned
  // away for their keys and not for a bad record.
  ASSERT_EQ(w->m_transfers.size(), 1u);
  EXPECT_EQ(w->m_transfers[0].get_public_key(), record.m_pubkey);
}

}  // namespace wallet2_proof_refusals_test
