// The pool's read-only answers over a real store and a real pool: what a
// caller with and without sensitive rights is shown of local, stem, fluff
// and block transactions, which parser a record's pruned flag picks, the
// incremental pool view across additions, removals and relays, and the
// operator's dump, text for text.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/tx_pool.h"
#include "hex.h"
#include "pool_rig.h"
#include "rpc/pool_records.h"
#include "serialization/binary_archive.h"

namespace pool_test
{
  // A declaration is enough here: the type is used only as a template argument that selects the
  // specialization of tx_pool_test_access below, so no object of it is needed.
  struct queries_tag;
}

namespace cryptonote
{
  // Reads the start times of the pool's added and removed lists straight from its members. They
  // come back by value, so a time kept in a local still names the old start after later additions
  // or removals.
  template <>
  struct tx_pool_test_access<pool_test::queries_tag>
  {
    static std::time_t added_since(const tx_memory_pool &p) { return p.m_added_txs_since; }
    static std::time_t removed_since(const tx_memory_pool &p) { return p.m_removed_txs_since; }
  };
}

namespace
{
namespace tx_pool_queries_test
{
namespace
{
  using cryptonote::relay_method;
  using cryptonote::tx_memory_pool;
  using pool_test::offered_tx;
  using access = cryptonote::tx_pool_test_access<pool_test::queries_tag>;

  // All 64 bits set, converted to time_t. This is the last relay time that a caller with sensitive
  // rights sees for the block transaction of admit_four(), which was never passed to relay(); the
  // RPC and text listings show the same value as ~uint64_t(0).
  constexpr std::time_t never_relayed = static_cast<std::time_t>(~uint64_t(0));

  // Makes a recognisable id that belongs to no transaction in the pool. Filling with 0xab, for
  // example, prints as "ab" repeated 32 times, which is the text the dump test expects.
  crypto::hash filled_hash(unsigned char byte)
  {
    crypto::hash h;
    memset(h.data, byte, sizeof(h.data));
    return h;
  }

  std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }
  std::string hex(const crypto::key_image &k) { return larch::to_hex::string(larch::as_byte_span(k)); }

  // Key images in input order. boost::get on a reference throws if an input is not a txin_to_key,
  // so this suits ordinary spends and not a coinbase transaction.
  std::vector<crypto::key_image> key_images_of(const cryptonote::transaction &tx)
  {
    std::vector<crypto::key_image> out;
    for (const cryptonote::txin_v &in : tx.vin)
      out.push_back(boost::get<cryptonote::txin_to_key>(in).k_image);
    return out;
  }

  // The prefix and RingCT base alone, as a pruned store keeps a transaction.
  std::string pruned_blob_of(const cryptonote::transaction &tx)
  {
    // Serializes a copy, so the caller's transaction stays as it was. A failure is only reported
    // by EXPECT_TRUE, and whatever was written up to then is still returned.
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    cryptonote::transaction copy = tx;
    EXPECT_TRUE(copy.serialize_base_binary(ar));
    return ss.str();
  }

  // A log record cut down to the two parts the tests compare.
  struct logged
  {
    el::Level level;
    std::string message;
  };

  // Keeps only records whose category is exactly "txpool", in the order they were logged. Some
  // tests call invariants_hold() before this, so a pool line logged by that check would be counted
  // as well.
  std::vector<logged> pool_lines(common_test::log_records &logs)
  {
    std::vector<logged> out;
    for (const common_test::record &r : logs.take())
      if (r.category == "txpool")
        out.push_back({r.level, r.message});
    return out;
  }

  // Tests call make_pool() first and then change the pool through admit(), relay() and take(),
  // each of which ends by checking the invariants. seed() and replace_blob() instead write to the
  // store without telling the pool, so after them a test has to call init() or check the
  // invariants itself.
  class tx_pool_queries : public pool_test::pool_rig
  {
  protected:
    // The four relay states a caller can be shown, each admitted at a time
    // of its own so that every time in an answer names its source.
    struct four_txs
    {
      offered_tx local, stem, fluff, block;
    };
    // Base of the clock values. Times are written as offsets from it, so an answer of t0 + 350 can
    // only be the relay of the fluff transaction in admit_four().
    static constexpr std::time_t t0 = 1700000000;

    // Timeline in seconds after t0: local admitted at 100 and relayed at 150, stem admitted at
    // 200, fluff admitted at 300 and relayed at 350, block admitted at 400. Expected times in the
    // tests are taken from this sequence, so changing a step here means changing their tables too.
    // The clock is left at t0 + 400.
    four_txs admit_four()
    {
      four_txs f;
      f.local = make_tx();
      f.stem = make_tx();
      f.fluff = make_tx();
      f.block = make_tx();
      set_now(t0 + 100);
      admit(f.local, relay_method::local);
      set_now(t0 + 150);
      // Relaying with the local method sets the relayed flag and the relay time but does not make
      // the transaction public: a caller without rights still gets no answer for it.
      relay({f.local.id}, relay_method::local);
      set_now(t0 + 200);
      admit(f.stem, relay_method::stem);
      set_now(t0 + 300);
      admit(f.fluff, relay_method::fluff, true);
      set_now(t0 + 350);
      relay({f.fluff.id}, relay_method::fluff);
      set_now(t0 + 400);
      admit(f.block, relay_method::block);
      return f;
    }

    // The verification context is value-initialized, so m_added_to_pool can be true only if add_tx
    // set it. The checks are EXPECTs, so a failed admission is reported and the test goes on.
    void admit(offered_tx &o, relay_method method, bool relayed = false)
    {
      cryptonote::tx_verification_context tvc{};
      EXPECT_TRUE(pool().add_tx(o.tx, o.id, o.blob, o.weight, tvc, method, relayed, version));
      EXPECT_TRUE(tvc.m_added_to_pool);
      EXPECT_TRUE(invariants_hold());
    }

    // Returns what set_relayed wrote to made_public. Moving a stem transaction to fluff gives
    // {true}, for instance. The span only points into ids, which therefore has to outlive the
    // call.
    std::vector<bool> relay(const std::vector<crypto::hash> &ids, relay_method method)
    {
      std::vector<bool> made_public;
      pool().set_relayed(larch::span<const crypto::hash>(ids.data(), ids.size()), method, made_public);
      EXPECT_TRUE(invariants_hold());
      return made_public;
    }

    // Removes through the pool and not through the store, so the removal also reaches the pool's
    // list of removed transactions that get_pool_info answers from.
    void take(const crypto::hash &id)
    {
      EXPECT_TRUE(pool_test::take_out(pool(), id));
      EXPECT_TRUE(invariants_hold());
    }

    // Writes a record straight into the store's pool tables, as a node that
    // stopped left it; init indexes it.
    void seed(const crypto::hash &id, const std::string &blob, const cryptonote::txpool_tx_meta_t &meta)
    {
      // The record is written inside one store transaction that ends with commit(). A pool that is
      // already running does not learn of it, so tests seed all their records first and call
      // init() afterwards.
      cryptonote::LockedTXN txn(db());
      chain().add_txpool_tx(id, blob, meta);
      txn.commit();
    }

    void replace_blob(const crypto::hash &id, const std::string &blob)
    {
      // The metadata has to be read before the record is removed, since the same metadata goes
      // back in with the new blob. Removal and insertion share one transaction, so the store is
      // never left committed without the record. The ASSERT leaves only this helper, not the
      // calling test.
      cryptonote::txpool_tx_meta_t meta;
      ASSERT_TRUE(chain().get_txpool_tx_meta(id, meta));
      cryptonote::LockedTXN txn(db());
      chain().remove_txpool_tx(id);
      chain().add_txpool_tx(id, blob, meta);
      txn.commit();
    }

    static cryptonote::txpool_tx_meta_t meta_of(const offered_tx &o, relay_method method)
    {
      cryptonote::txpool_tx_meta_t meta;
      // Zeroing comes first so that fields not set below have a known value: not pruned, no failed
      // check, block heights of 0. It has to precede set_relay_method, whose result it would
      // otherwise wipe out.
      memset(&meta, 0, sizeof(meta));
      meta.weight = o.weight;
      meta.fee = o.fee;
      meta.receive_time = t0;
      meta.last_relayed_time = t0;
      meta.set_relay_method(method);
      return meta;
    }

    // The ids in the order the store visits its pool records.
    std::vector<crypto::hash> store_order()
    {
      std::vector<crypto::hash> ids;
      // The callback returns true to go on to the next record. The false argument asks for no
      // blobs, and relay_category::all includes local and stem records, so a test that expects a
      // public answer has to filter the hidden ids out itself.
      db().for_all_txpool_txes(
          [&ids](const crypto::hash &id, const cryptonote::txpool_tx_meta_t &, const cryptonote::blobdata_ref *) {
            ids.push_back(id);
            return true;
          },
          false, cryptonote::relay_category::all);
      return ids;
    }
  };

  // Before C++17 a static constexpr member needs this definition outside the class once it is
  // bound to a reference. From C++17 on it is redundant but still allowed.
  constexpr std::time_t tx_pool_queries::t0;

  // Asks for each row twice, without and with the blob. A hidden transaction and an absent one
  // both answer false, but they differ in the log: the absent id leaves one debug line, the hidden
  // one leaves none.
  TEST_F(tx_pool_queries, one_transaction_as_each_caller_may_see_it)
  {
    make_pool();
    four_txs f = admit_four();
    const crypto::hash absent = filled_hash(0x5a);

    // A null tx stands for an id the pool does not hold. Times and the relayed flag are compared
    // only when shown is true, so their zeros in the other rows carry no meaning.
    struct row
    {
      const char *what;
      const offered_tx *tx;
      bool sensitive;
      bool shown;
      std::time_t receive_time, last_relayed_time;
      bool relayed;
    };
    const row rows[] = {
        {"local, sensitive", &f.local, true, true, t0 + 100, t0 + 150, true},
        {"local, hidden", &f.local, false, false, 0, 0, false},
        {"stem, sensitive: the embargo is no relay time", &f.stem, true, true, t0 + 200, 0, false},
        {"stem, hidden", &f.stem, false, false, 0, 0, false},
        {"fluff, sensitive", &f.fluff, true, true, t0 + 300, t0 + 350, true},
        {"fluff, public: no times", &f.fluff, false, true, 0, 0, true},
        {"block, sensitive", &f.block, true, true, t0 + 400, never_relayed, false},
        {"block, public: no times", &f.block, false, true, 0, 0, false},
        {"absent, sensitive", nullptr, true, false, 0, 0, false},
        {"absent, public", nullptr, false, false, 0, 0, false},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      const crypto::hash id = r.tx ? r.tx->id : absent;
      for (const bool include_blob : {false, true})
      {
        // A new capture for each query, so that lines from an earlier one cannot be counted. The
        // txpool category is opened down to debug because the "Failed to find tx" line has that
        // level.
        common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
        tx_memory_pool::tx_details td{};
        // A marker text and not an empty string, so that a blob left alone can be told from one
        // overwritten with nothing. Without include_blob the marker has to survive the call.
        td.tx_blob = "left as it was";
        EXPECT_EQ(r.shown, pool().get_transaction_info(id, td, r.sensitive, include_blob));
        EXPECT_TRUE(invariants_hold());
        const std::vector<logged> lines = pool_lines(logs);
        if (!r.tx)
        {
          ASSERT_EQ(1u, lines.size());
          EXPECT_EQ(el::Level::Debug, lines[0].level);
          EXPECT_EQ("Failed to find tx in txpool: <" + hex(absent) + ">", lines[0].message);
          continue;
        }
        // The streamed message is evaluated only when the check fails, that is when there is at
        // least one line, so front() is not called on an empty vector.
        EXPECT_TRUE(lines.empty()) << lines.front().message;
        if (!r.shown)
          continue;
        EXPECT_TRUE(td.tx.hash_valid);
        EXPECT_EQ(id, td.tx.hash);
        EXPECT_EQ(r.tx->blob, cryptonote::tx_to_blob(td.tx));
        EXPECT_EQ(include_blob ? r.tx->blob : "left as it was", td.tx_blob);
        EXPECT_EQ(r.tx->blob.size(), td.blob_size);
        EXPECT_EQ(r.tx->weight, td.weight);
        EXPECT_EQ(r.tx->fee, td.fee);
        // The details start zeroed, so a height other than 0 shows that the pool filled it in. The
        // next check ties the block id to that height on the chain.
        EXPECT_NE(0u, td.max_used_block_height);
        EXPECT_EQ(chain().get_block_id_by_height(td.max_used_block_height), td.max_used_block_id);
        EXPECT_EQ(r.tx == &f.block, td.kept_by_block);
        EXPECT_EQ(0u, td.last_failed_height);
        EXPECT_EQ(crypto::null_hash, td.last_failed_id);
        EXPECT_EQ(r.receive_time, td.receive_time);
        EXPECT_EQ(r.last_relayed_time, td.last_relayed_time);
        EXPECT_EQ(r.relayed, td.relayed);
        EXPECT_FALSE(td.do_not_relay);
        EXPECT_FALSE(td.double_spend_seen);
      }
    }
  }

  // Puts one pool through four listing calls, first without and then with sensitive rights.
  // Results are compared as sets where the call promises no order, and as a vector for
  // get_transactions_details, which follows the order of the ids asked for.
  TEST_F(tx_pool_queries, listings_show_a_caller_without_rights_only_broadcast_transactions)
  {
    make_pool();
    four_txs f = admit_four();
    const std::set<crypto::hash> everything{f.local.id, f.stem.id, f.fluff.id, f.block.id};
    const std::set<crypto::hash> broadcast{f.fluff.id, f.block.id};
    const offered_tx *const all_four[] = {&f.local, &f.stem, &f.fluff, &f.block};

    // Key images the listings should report, gathered from the transactions themselves and not
    // from the pool, so that the comparison is independent of the pool's own index.
    std::set<crypto::key_image> images_of_everything, images_of_broadcast;
    for (const offered_tx *o : all_four)
      for (const crypto::key_image &k : key_images_of(o->tx))
      {
        images_of_everything.insert(k);
        if (broadcast.count(o->id))
          images_of_broadcast.insert(k);
      }

    for (const bool sensitive : {false, true})
    {
      SCOPED_TRACE(sensitive ? "with sensitive rights" : "without");
      const std::set<crypto::hash> &expected = sensitive ? everything : broadcast;

      // Starts with one placeholder to show that the call appends: 1 + 2 entries without rights, 1
      // + 4 with them. The loop below starts at index 1 to step over the placeholder.
      std::vector<cryptonote::transaction> txs(1);
      pool().get_transactions(txs, sensitive);
      EXPECT_TRUE(invariants_hold());
      ASSERT_EQ(expected.size() + 1, txs.size()) << "appended after what was there";
      std::set<crypto::hash> listed;
      for (size_t i = 1; i < txs.size(); ++i)
      {
        EXPECT_TRUE(txs[i].hash_valid);
        listed.insert(txs[i].hash);
        // The listed transaction carries a cached hash. Dropping it in a copy forces a new
        // calculation from the contents, so the check compares the cached hash with a real one and
        // not with itself.
        cryptonote::transaction rehashed = txs[i];
        rehashed.invalidate_hashes();
        EXPECT_EQ(txs[i].hash, cryptonote::get_transaction_hash(rehashed));
      }
      EXPECT_EQ(expected, listed);

      // Asked in a given order, with an absent id among them.
      const std::vector<crypto::hash> asked{f.block.id, filled_hash(1), f.stem.id, f.local.id, f.fluff.id};
      // Starts with three stale entries, which must be gone afterwards. Without rights the answer
      // is block, fluff; with rights it is block, stem, local, fluff. The absent id is passed over
      // without making the call fail.
      std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> details(3);
      EXPECT_TRUE(pool().get_transactions_details(asked, details, sensitive));
      EXPECT_TRUE(invariants_hold());
      std::vector<crypto::hash> in_order;
      for (const crypto::hash &id : asked)
        if (expected.count(id))
          in_order.push_back(id);
      ASSERT_EQ(in_order.size(), details.size()) << "cleared first";
      for (size_t i = 0; i < details.size(); ++i)
      {
        EXPECT_EQ(in_order[i], details[i].first);
        EXPECT_EQ(in_order[i], details[i].second.tx.hash);
        EXPECT_EQ(details[i].second.blob_size, details[i].second.tx_blob.size()) << "blobs come along";
      }

      // The RPC pool reply mirrors what peers know, whatever the rights.
      std::vector<cryptonote::rpc::tx_in_pool> in_pool;
      cryptonote::rpc::key_images_with_tx_hashes spent;
      const crypto::key_image fluff_image = key_images_of(f.fluff.tx)[0];
      crypto::key_image unrelated;
      memset(unrelated.data, 0x77, sizeof(unrelated.data));
      // Two entries are there before the call: one under a key image the pool does report, with
      // two stale hashes that must give way to the fluff id, and one under an image no pool
      // transaction spends, which must be left as it is.
      spent[fluff_image] = {filled_hash(2), filled_hash(3)};
      spent[unrelated] = {filled_hash(4)};
      EXPECT_TRUE(pool().get_pool_for_rpc(in_pool, spent, sensitive));
      EXPECT_TRUE(invariants_hold());
      listed.clear();
      for (const cryptonote::rpc::tx_in_pool &t : in_pool)
      {
        listed.insert(t.tx_hash);
        EXPECT_EQ(t.tx_hash, t.tx.hash);
        // A transaction that is not the fluff one is checked against the block one's values. That
        // is enough because the comparison of listed with broadcast after the loop fails for any
        // other id.
        const bool is_fluff = t.tx_hash == f.fluff.id;
        EXPECT_EQ(sensitive ? uint64_t(is_fluff ? t0 + 300 : t0 + 400) : 0u, t.receive_time);
        EXPECT_EQ(sensitive ? (is_fluff ? uint64_t(t0 + 350) : ~uint64_t(0)) : 0u, t.last_relayed_time);
        EXPECT_EQ(!is_fluff, t.kept_by_block);
        EXPECT_EQ(is_fluff ? f.fluff.fee : f.block.fee, t.fee);
        EXPECT_EQ(chain().get_block_id_by_height(t.max_used_block_height), t.max_used_block_hash);
      }
      EXPECT_EQ(broadcast, listed);
      std::set<crypto::key_image> images;
      for (const auto &entry : spent)
        if (entry.first != unrelated)
        {
          images.insert(entry.first);
          // An ASSERT, because the next line reads element 0.
          ASSERT_EQ(1u, entry.second.size());
          EXPECT_TRUE(broadcast.count(entry.second[0]));
        }
      EXPECT_EQ(images_of_broadcast, images);
      EXPECT_EQ(std::vector<crypto::hash>{f.fluff.id}, spent[fluff_image]) << "an earlier list is replaced";
      EXPECT_EQ(std::vector<crypto::hash>{filled_hash(4)}, spent[unrelated]) << "other entries stay";

      // The text listing follows the rights for transactions and key images.
      std::vector<cryptonote::tx_info> infos;
      std::vector<cryptonote::spent_key_image_info> spent_infos;
      EXPECT_TRUE(pool().get_transactions_and_spent_keys_info(infos, spent_infos, sensitive));
      EXPECT_TRUE(invariants_hold());
      std::set<std::string> listed_hex, expected_hex;
      for (const crypto::hash &id : expected)
        expected_hex.insert(hex(id));
      for (const cryptonote::tx_info &t : infos)
      {
        listed_hex.insert(t.id_hash);
        // The text listing names transactions by hex id, so the source is found by comparing text.
        // The ASSERT after the search stops the test before a null pointer is used for an id that
        // was not admitted.
        const offered_tx *o = nullptr;
        for (const offered_tx *c : all_four)
          if (hex(c->id) == t.id_hash)
            o = c;
        ASSERT_TRUE(o);
        EXPECT_EQ(cryptonote::obj_to_json_str(o->tx), t.tx_json);
        EXPECT_EQ(o->blob, t.tx_blob);
        EXPECT_EQ(o->blob.size(), t.blob_size);
        EXPECT_EQ(o->weight, t.weight);
        EXPECT_EQ(o->fee, t.fee);
        EXPECT_EQ(hex(chain().get_block_id_by_height(t.max_used_block_height)), t.max_used_block_id_hash);
        EXPECT_EQ(std::string(64, '0'), t.last_failed_id_hash);
        EXPECT_EQ(o == &f.block, t.kept_by_block);
        // The admission and relay times of admit_four() again. Stem has no relay time and gives 0,
        // while block gives all bits set. Without rights both times must be 0 whichever
        // transaction it is.
        const uint64_t receive = o == &f.local ? t0 + 100 : o == &f.stem ? t0 + 200 : o == &f.fluff ? t0 + 300 : t0 + 400;
        const uint64_t relayed = o == &f.local ? t0 + 150 : o == &f.stem ? 0 : o == &f.fluff ? t0 + 350 : ~uint64_t(0);
        EXPECT_EQ(sensitive ? receive : 0u, t.receive_time);
        EXPECT_EQ(sensitive ? relayed : 0u, t.last_relayed_time);
      }
      EXPECT_EQ(expected_hex, listed_hex);
      std::set<std::string> images_hex, expected_images_hex;
      for (const crypto::key_image &k : sensitive ? images_of_everything : images_of_broadcast)
        expected_images_hex.insert(hex(k));
      // Each key image is spent by one pool transaction here, and that transaction must itself be
      // visible to the caller, so an image cannot give away a hidden id.
      for (const cryptonote::spent_key_image_info &s : spent_infos)
      {
        images_hex.insert(s.id_hash);
        ASSERT_EQ(1u, s.txs_hashes.size());
        EXPECT_TRUE(expected_hex.count(s.txs_hashes[0]));
      }
      EXPECT_EQ(expected_images_hex, images_hex);
    }
  }

  // The pruned flag of a record picks the parser: a pruned record is read as
  // prefix and RingCT base, any other as a whole transaction, so a record
  // that claims to be whole but holds a pruned blob is left out and logged.
  TEST_F(tx_pool_queries, the_pruned_flag_of_a_record_picks_the_parser)
  {
    make_pool();
    struct row
    {
      const char *what;
      bool pruned_flag, pruned_blob;
      bool parses;
    };
    const row rows[] = {
        {"whole record, whole blob", false, false, true},
        {"pruned record, pruned blob", true, true, true},
        {"pruned record, whole blob: read as its pruned part", true, false, true},
        {"whole record, pruned blob", false, true, false},
    };
    std::vector<offered_tx> txs;
    for (const row &r : rows)
    {
      // Records are seeded in the order of the rows, which the later loop relies on when it pairs
      // txs[i] with rows[i]. They are fluff, so a caller without rights can see them and a missing
      // one can only be due to parsing.
      txs.push_back(make_tx());
      cryptonote::txpool_tx_meta_t meta = meta_of(txs.back(), relay_method::fluff);
      meta.pruned = r.pruned_flag;
      seed(txs.back().id, r.pruned_blob ? pruned_blob_of(txs.back().tx) : txs.back().blob, meta);
    }
    // Takes in the seeded records, so it has to follow the last seed(). The record that does not
    // parse stays in the store, since the lookup below fails with a parse error and not with
    // "Failed to find tx".
    EXPECT_TRUE(pool().init());
    EXPECT_TRUE(invariants_hold());

    std::vector<cryptonote::transaction> listed;
    {
      // Exactly one of the four rows cannot be parsed, hence one error line for the whole listing.
      // The enclosing block ends this capture before the loop opens its own.
      common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
      pool().get_transactions(listed, false);
      EXPECT_TRUE(invariants_hold());
      const std::vector<logged> lines = pool_lines(logs);
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(el::Level::Error, lines[0].level);
      EXPECT_EQ("Failed to parse tx from txpool", lines[0].message);
    }
    for (size_t i = 0; i < txs.size(); ++i)
    {
      const row &r = rows[i];
      SCOPED_TRACE(r.what);
      common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
      tx_memory_pool::tx_details td{};
      EXPECT_EQ(r.parses, pool().get_transaction_info(txs[i].id, td, false));
      EXPECT_TRUE(invariants_hold());
      const std::vector<logged> lines = pool_lines(logs);
      if (!r.parses)
      {
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(el::Level::Error, lines[0].level);
        EXPECT_EQ("Failed to parse tx from txpool", lines[0].message);
        EXPECT_FALSE(std::any_of(listed.begin(), listed.end(),
                                 [&](const cryptonote::transaction &t) { return t.hash == txs[i].id; }));
        continue;
      }
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(r.pruned_flag, td.tx.pruned);
      // A pruned blob lacks the part that the full hash also covers, so the hash of a pruned
      // transaction has to come from the id its record is stored under.
      EXPECT_EQ(txs[i].id, td.tx.hash);
      EXPECT_EQ(key_images_of(txs[i].tx), key_images_of(td.tx));
      EXPECT_EQ(1, std::count_if(listed.begin(), listed.end(),
                                 [&](const cryptonote::transaction &t) { return t.hash == txs[i].id; }));
    }
  }

  TEST_F(tx_pool_queries, a_store_failure_in_a_single_lookup_is_a_false_answer_with_its_text)
  {
    make_pool();
    offered_tx o = make_tx();
    admit(o, relay_method::fluff, true);
    // With batches switched off, the lookup makes the store fail with "batch transactions not
    // enabled". The pool must turn that into a false answer and put the text into its own error
    // line instead of letting the exception out.
    db().set_batch_transactions(false);
    common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
    tx_memory_pool::tx_details td{};
    // The answer and the log lines are saved and batches switched on again before anything is
    // checked, because invariants_hold() needs a working store and its own lines must not be
    // counted.
    const bool answered = pool().get_transaction_info(o.id, td, true);
    const std::vector<logged> lines = pool_lines(logs);
    db().set_batch_transactions(true);
    EXPECT_FALSE(answered);
    EXPECT_TRUE(invariants_hold());
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(el::Level::Error, lines[0].level);
    EXPECT_EQ("Failed to get tx from txpool: batch transactions not enabled", lines[0].message);
  }

  // A transaction that came in a block is answered from its parsed copy
  // until the chain's top changes, even when its stored blob would not parse.
  TEST_F(tx_pool_queries, a_block_transaction_is_answered_from_its_parsed_copy)
  {
    make_pool();
    offered_tx o = make_tx();
    admit(o, relay_method::block);
    // The record still claims to be whole but now holds a pruned blob, which the previous parser
    // test shows cannot be read. A correct answer after this can therefore not have come from the
    // stored blob.
    replace_blob(o.id, pruned_blob_of(o.tx));
    EXPECT_TRUE(invariants_hold());

    tx_memory_pool::tx_details td{};
    // The two results have different sources: td.tx comes from the pool's parsed copy and is
    // whole, while td.tx_blob is read from the store and is the pruned one.
    EXPECT_TRUE(pool().get_transaction_info(o.id, td, true, true));
    EXPECT_TRUE(invariants_hold());
    EXPECT_FALSE(td.tx.pruned);
    EXPECT_EQ(o.blob, cryptonote::tx_to_blob(td.tx));
    EXPECT_EQ(pruned_blob_of(o.tx), td.tx_blob) << "the blob is still the stored one";

    std::vector<cryptonote::transaction> txs;
    pool().get_transactions(txs, true);
    EXPECT_TRUE(txs.empty()) << "the listings parse what the store holds";

    // Only tells the pool that the top changed; no block is added to the chain. The parsed copy is
    // no longer used after it, so the same lookup has to parse the stored blob and fails.
    EXPECT_TRUE(pool().on_chain_block_added(chain().get_current_blockchain_height(), crypto::null_hash));
    EXPECT_FALSE(pool().get_transaction_info(o.id, td, true));
    EXPECT_TRUE(invariants_hold());
  }

  // Five public transactions and one local one, asked for without rights. The local one must
  // appear neither among the added nor among the remaining, or the counts of each row would come
  // to six and not five.
  TEST_F(tx_pool_queries, the_whole_pool_is_given_without_a_usable_start_and_cut_at_the_count)
  {
    make_pool();
    std::vector<offered_tx> txs;
    for (int i = 0; i < 5; ++i)
    {
      txs.push_back(make_tx());
      step(10);
      admit(txs.back(), relay_method::fluff, true);
    }
    offered_tx hidden = make_tx();
    admit(hidden, relay_method::local);

    // The expected order is read from the store, not taken from the order of admission, because
    // the two need not agree.
    std::vector<crypto::hash> store_ids;
    for (const crypto::hash &id : store_order())
      if (id != hidden.id)
        store_ids.push_back(id);

    struct row
    {
      const char *what;
      std::time_t start;
      size_t max_count;
      size_t added, remaining;
    };
    // In each row added and remaining come to five; a limit of 2 gives 2 and 3. The last start
    // lies one second past the newest addition, yet the whole pool is given because no removal has
    // happened and the removed list has no usable start.
    const row rows[] = {
        {"start 0, no limit", 0, 100, 5, 0},
        {"start 0, two of five", 0, 2, 2, 3},
        {"start 0, none", 0, 0, 0, 5},
        {"no removal yet: the removed list is not complete", std::time_t(now()) + 1, 2, 2, 3},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
      // The lists start with one stale entry each and the flag with the wrong value, so results
      // the call failed to clear or set would show.
      std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> added(1);
      std::vector<crypto::hash> remaining(1), removed(1);
      bool incremental = true;
      EXPECT_TRUE(pool().get_pool_info(r.start, false, r.max_count, added, remaining, removed, incremental));
      EXPECT_TRUE(invariants_hold());
      EXPECT_FALSE(incremental);
      ASSERT_EQ(r.added, added.size());
      for (size_t i = 0; i < added.size(); ++i)
      {
        EXPECT_EQ(store_ids[i], added[i].first) << "the store's order";
        EXPECT_EQ(0, added[i].second.receive_time);
      }
      // What the limit cut off must follow in the same order: with two added, remaining holds the
      // third to fifth ids of the store.
      EXPECT_EQ(std::vector<crypto::hash>(store_ids.begin() + r.added, store_ids.end()), remaining);
      EXPECT_TRUE(removed.empty());
      // Looks for one particular line and ignores others, so further debug output from the pool
      // does not break the test.
      bool said = false;
      for (const logged &l : pool_lines(logs))
        said |= l.level == el::Level::Debug && l.message == "Giving back the whole pool";
      EXPECT_TRUE(said);
    }
  }

  // Changes happen at 10, 20 and 30 seconds after t0. The first addition starts the added list at
  // 10 and the first removal starts the removed list at 20, so 21 is the first start with an
  // incremental answer.
  TEST_F(tx_pool_queries, the_incremental_view_follows_additions_removals_and_relays)
  {
    make_pool();
    offered_tx early_public = make_tx(), early_private = make_tx(), gone_early = make_tx();
    offered_tx stem = make_tx(), late_public = make_tx(), late_private = make_tx();
    offered_tx leaves_public = make_tx(), leaves_private = make_tx();

    set_now(t0 + 10);
    admit(early_public, relay_method::fluff, true);
    admit(early_private, relay_method::local);
    admit(gone_early, relay_method::fluff, true);
    admit(stem, relay_method::stem);
    admit(leaves_public, relay_method::fluff, true);
    admit(leaves_private, relay_method::local);
    set_now(t0 + 20);
    take(gone_early.id);
    // Read before the changes at t0 + 30, and the starts in the table are derived from these two
    // values.
    const std::time_t added_since = access::added_since(pool());
    const std::time_t removed_since = access::removed_since(pool());
    EXPECT_EQ(t0 + 10, added_since);
    EXPECT_EQ(t0 + 20, removed_since);

    set_now(t0 + 30);
    admit(late_public, relay_method::fluff, true);
    admit(late_private, relay_method::local);
    // The stem transaction was admitted at t0 + 10 but becomes public at t0 + 30. It must then
    // show up as an addition for a start of t0 + 21, or a caller without rights would never hear
    // of it.
    EXPECT_EQ(std::vector<bool>{true}, relay({stem.id}, relay_method::fluff)) << "public from now on";
    take(leaves_public.id);
    take(leaves_private.id);

    struct row
    {
      const char *what;
      std::time_t start;
      bool sensitive;
      size_t max_count;
      bool incremental;
      std::set<crypto::hash> added, remaining;
      std::vector<crypto::hash> removed;
    };
    const std::set<crypto::hash> whole_public{early_public.id, stem.id, late_public.id};
    // Starts of 10, 11 and 20 after t0 give the whole pool, 21 only the changes. A caller without
    // rights is not told that leaves_private was removed. With a limit of 2, late_private is
    // skipped before counting, so the two public additions both fit and nothing remains. A start
    // of 31 finds no change.
    const row rows[] = {
        {"at the added list's start", added_since, false, 100, false, whole_public, {}, {}},
        {"past it, but the removed list starts later", added_since + 1, false, 100, false, whole_public, {}, {}},
        {"at the removed list's start", removed_since, false, 100, false, whole_public, {}, {}},
        {"past both, public", removed_since + 1, false, 100, true, {late_public.id, stem.id}, {}, {leaves_public.id}},
        {"past both, sensitive",
         removed_since + 1,
         true,
         100,
         true,
         {late_public.id, late_private.id, stem.id},
         {},
         {leaves_public.id, leaves_private.id}},
        {"hidden additions use no room", removed_since + 1, false, 2, true, {late_public.id, stem.id}, {},
         {leaves_public.id}},
        {"after the last change", t0 + 31, true, 100, true, {}, {}, {}},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> added;
      std::vector<crypto::hash> remaining, removed;
      // Set to the opposite of what is expected, so a call that does not write the flag fails the
      // check.
      bool incremental = !r.incremental;
      EXPECT_TRUE(pool().get_pool_info(r.start, r.sensitive, r.max_count, added, remaining, removed, incremental));
      EXPECT_TRUE(invariants_hold());
      EXPECT_EQ(r.incremental, incremental);
      std::set<crypto::hash> added_ids;
      for (const auto &a : added)
      {
        added_ids.insert(a.first);
        EXPECT_EQ(a.first, a.second.tx.hash);
        EXPECT_EQ(a.second.blob_size, a.second.tx_blob.size());
      }
      EXPECT_EQ(r.added, added_ids);
      EXPECT_EQ(r.remaining, std::set<crypto::hash>(remaining.begin(), remaining.end()));
      EXPECT_EQ(r.removed, removed) << "in the order of removal";
    }

    // The count limit cuts what was found: the rest are named in remaining.
    std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> added;
    std::vector<crypto::hash> remaining, removed;
    bool incremental = false;
    EXPECT_TRUE(pool().get_pool_info(removed_since + 1, true, 1, added, remaining, removed, incremental));
    EXPECT_TRUE(invariants_hold());
    EXPECT_TRUE(incremental);
    ASSERT_EQ(1u, added.size());
    ASSERT_EQ(2u, remaining.size());
    // The limit of 1 leaves open which of the three additions is given in full. A set of three ids
    // shows that none is lost and none is named twice.
    const std::set<crypto::hash> together{added[0].first, remaining[0], remaining[1]};
    EXPECT_EQ((std::set<crypto::hash>{late_public.id, late_private.id, stem.id}), together);
  }

  // The clock stepped back between an addition and a removal leaves the
  // added list starting later than the removed one: then a start equal to
  // the added list's start is still not enough, and one second more is.
  TEST_F(tx_pool_queries, a_start_must_lie_past_the_later_list_start)
  {
    // The first addition at t0 + 100 starts the added list, then the clock goes back and the
    // removal at t0 + 50 starts the removed list. The two later admissions at t0 + 200 must leave
    // both starts alone.
    make_pool();
    offered_tx a = make_tx(), b = make_tx(), c = make_tx();
    set_now(t0 + 100);
    admit(a, relay_method::fluff, true);
    set_now(t0 + 50);
    take(a.id);
    set_now(t0 + 200);
    admit(b, relay_method::fluff, true);
    admit(c, relay_method::fluff, true);
    ASSERT_EQ(t0 + 100, access::added_since(pool()));
    ASSERT_EQ(t0 + 50, access::removed_since(pool()));

    struct row
    {
      std::time_t start;
      bool incremental;
      size_t added;
    };
    // The later start is 100, so 51 is past the removed list only and 100 is merely equal; both
    // give the whole pool. 101 is the first incremental one. The count is 2 in either case,
    // because a is gone and b and c came later, so only the flag tells the two answers apart. At
    // 201 nothing is new.
    const row rows[] = {{t0 + 50, false, 2}, {t0 + 51, false, 2}, {t0 + 100, false, 2}, {t0 + 101, true, 2},
                        {t0 + 201, true, 0}};
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.start - t0);
      std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> added;
      std::vector<crypto::hash> remaining, removed;
      bool incremental = !r.incremental;
      EXPECT_TRUE(pool().get_pool_info(r.start, true, 100, added, remaining, removed, incremental));
      EXPECT_TRUE(invariants_hold());
      EXPECT_EQ(r.incremental, incremental);
      EXPECT_EQ(r.added, added.size());
      EXPECT_TRUE(removed.empty()) << "the removal lies before every start";
    }
  }

  // Seeds two records with chosen metadata and compares the dump character by character in both
  // formats. A change in a label, the order of the lines or the number format will fail here.
  TEST_F(tx_pool_queries, the_dump_of_short_and_long_entries_and_of_a_blob_that_does_not_parse)
  {
    make_pool();
    EXPECT_EQ("", pool().print_pool(true)) << "an empty pool";
    EXPECT_EQ("", pool().print_pool(false));
    EXPECT_TRUE(invariants_hold());
    offered_tx good = make_tx(), bad = make_tx();
    cryptonote::txpool_tx_meta_t meta = meta_of(good, relay_method::local);
    meta.weight = 1234;
    // Printed with twelve decimals: 56789012345 becomes 0.056789012345, and the other record's
    // 1000000000000 becomes 1.000000000000. The first value also checks the padding with a leading
    // zero after the point.
    meta.fee = 56789012345;
    meta.double_spend_seen = 1;
    meta.max_used_block_height = 77;
    meta.max_used_block_id = filled_hash(0xab);
    meta.last_failed_height = 5;
    meta.last_failed_id = filled_hash(0x01);
    seed(good.id, good.blob, meta);
    cryptonote::txpool_tx_meta_t bad_meta = meta_of(bad, relay_method::block);
    bad_meta.weight = 9;
    bad_meta.fee = 1000000000000;
    // Not marked as pruned but holding a pruned blob, so it parses in neither listing nor long
    // dump. The short format still prints it in full, since that needs only the metadata.
    seed(bad.id, pruned_blob_of(bad.tx), bad_meta);
    EXPECT_TRUE(pool().init());
    EXPECT_TRUE(invariants_hold());

    const std::string good_tail = "weight: 1234\n"
                                  "fee: 0.056789012345\n"
                                  "kept_by_block: F\n"
                                  "is_local: T\n"
                                  "double_spend_seen: T\n"
                                  "max_used_block_height: 77\n"
                                  "max_used_block_id: <abababababababababababababababababababababababababababababababab>\n"
                                  "last_failed_height: 5\n"
                                  "last_failed_id: <0101010101010101010101010101010101010101010101010101010101010101>\n";
    const std::string bad_short = "id: <" + hex(bad.id) + ">\n" +
                                  "blob_size: -\n"
                                  "weight: 9\n"
                                  "fee: 1.000000000000\n"
                                  "kept_by_block: T\n"
                                  "is_local: F\n"
                                  "double_spend_seen: F\n"
                                  "max_used_block_height: 0\n"
                                  "max_used_block_id: <" + std::string(64, '0') + ">\n"
                                  "last_failed_height: 0\n"
                                  "last_failed_id: <" + std::string(64, '0') + ">\n";
    const std::string good_short = "id: <" + hex(good.id) + ">\n" + "blob_size: -\n" + good_tail;
    const std::string good_long = "id: <" + hex(good.id) + ">\n" + cryptonote::obj_to_json_str(good.tx) + "\n" +
                                  "blob_size: " + std::to_string(good.blob.size()) + "\n" + good_tail;
    // The long format writes the id before it parses the blob and leaves out the rest of the entry
    // when parsing fails. The other record must still be printed, whichever of the two comes
    // first.
    const std::string bad_long = "id: <" + hex(bad.id) + ">\n";

    const std::vector<crypto::hash> order = store_order();
    ASSERT_EQ(2u, order.size());
    // The dump follows the store's order, which depends on the ids and not on the order of
    // seeding, so the expected text is put together to match.
    const bool good_first = order[0] == good.id;
    for (const bool short_format : {true, false})
    {
      SCOPED_TRACE(short_format ? "short" : "long");
      common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
      const std::string g = short_format ? good_short : good_long, b = short_format ? bad_short : bad_long;
      EXPECT_EQ(good_first ? g + b : b + g, pool().print_pool(short_format));
      EXPECT_TRUE(invariants_hold());
      const std::vector<logged> lines = pool_lines(logs);
      if (short_format)
        EXPECT_TRUE(lines.empty()) << "no blob is read, so none fails";
      else
      {
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(el::Level::Error, lines[0].level);
        EXPECT_EQ("Failed to parse tx from txpool", lines[0].message);
      }
    }

  }
}
}  // namespace tx_pool_queries_test
}
