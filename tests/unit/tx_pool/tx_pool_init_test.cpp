// Start-up, revalidation and removal: the indices rebuilt from the store
// (also by a new pool over the reopened folder), every transaction admitted
// again under a fork version, and one transaction taken out.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/block_utils.h"
#include "seamed_pool_rig.h"

namespace
{
namespace tx_pool_init_test
{
namespace
{
  using cryptonote::relay_method;
  using cryptonote::txpool_tx_meta_t;
  using pool_test::offered_tx;
  using pool_test::seamed;

  using pool_test::break_signature;

  // Everything the pool keeps in memory that must match the store.
  struct indices
  {
    // Ordered, so two snapshots must agree on position as well as content. An entry holds its time
    // in first.second and its transaction id in second, as the revalidation test reads them.
    cryptonote::sorted_tx_container sorted;
    std::unordered_map<crypto::key_image, std::unordered_set<crypto::hash>> spenders;
    size_t weight = 0;
    // The size test must come first. This form of std::equal walks the second range as far as the
    // first one reaches, so a shorter o.sorted would be read past its end. The spenders are
    // unordered containers and compare equal whatever the order of insertion, so indices built by
    // admission can match indices built from the store.
    bool operator==(const indices &o) const
    {
      return sorted.size() == o.sorted.size() && std::equal(sorted.begin(), sorted.end(), o.sorted.begin()) &&
             spenders == o.spenders && weight == o.weight;
    }
  };

  // The helpers fall into two groups. admitted and taken_out go through the pool, so indices and
  // store move together and invariants_hold must pass afterwards. write_record and drop_record
  // reach the store behind the pool's back, so the two disagree until an init or a matching drop.
  class tx_pool_init : public pool_test::seamed_rig
  {
  protected:
    void SetUp() override
    {
      seamed_rig::SetUp();
      make_seamed_pool();
      ASSERT_TRUE(pool().init());
    }

    indices snapshot()
    {
      // The members are copies, not references, so a snapshot still holds the old state after the
      // pool has been revalidated or replaced by reopen.
      indices i;
      i.sorted = pool_test::invariants::sorted(pool());
      i.spenders = pool_test::invariants::spenders(pool());
      i.weight = pool().get_total_weight();
      return i;
    }

    // Admits and insists that it was added.
    offered_tx admitted(relay_method how, offered_tx o, uint8_t checked_version = 0)
    {
      bool ok = false;
      const cryptonote::tx_verification_context tvc = admit(o, how, &ok, checked_version);
      // Both answers are required, since a transaction can pass without being added. The check is
      // not fatal: the test goes on, and the relay method's number in the message tells which call
      // failed.
      EXPECT_TRUE(ok && tvc.m_added_to_pool) << static_cast<int>(how);
      EXPECT_TRUE(invariants_hold());
      return o;
    }

    // A record and blob written straight into the store's pool tables.
    void write_record(const crypto::hash &id, const cryptonote::blobdata &blob, relay_method how,
                      uint64_t weight = 1000, uint64_t fee = 100000)
    {
      txpool_tx_meta_t meta;
      // Records are compared as raw bytes by stored_records, so padding and the fields not set
      // below must be zero rather than whatever the stack held.
      memset(&meta, 0, sizeof(meta));
      meta.weight = weight;
      meta.fee = fee;
      meta.receive_time = now();
      meta.last_relayed_time = ~uint64_t(0);
      meta.set_relay_method(how);
      // Nothing here tells the pool about the record: total weight, fee index and key images stay
      // as they were. Only an init, or a revalidation that walks the store, comes across it.
      cryptonote::LockedTXN txn(db());
      chain().add_txpool_tx(id, blob, meta);
      txn.commit();
    }

    // Meant for a record that no index lists, or just before an init that rebuilds them. Used on
    // an indexed transaction it would leave the indices naming something the store no longer has;
    // taken_out is the way to remove those.
    void drop_record(const crypto::hash &id)
    {
      cryptonote::LockedTXN txn(db());
      chain().remove_txpool_tx(id);
      txn.commit();
    }

    // The ids come in the order in which the store visits them, and callers rely on that: front()
    // is the record that a walk over the store meets first. Private relay methods are included.
    std::vector<crypto::hash> stored_ids()
    {
      std::vector<crypto::hash> ids;
      db().for_all_txpool_txes(
          [&ids](const crypto::hash &id, const txpool_tx_meta_t &, const cryptonote::blobdata_ref *) {
            ids.push_back(id);
            return true;
          },
          false, cryptonote::relay_category::all);
      return ids;
    }

    // The whole metadata is kept as bytes, so a change in any field shows up in a comparison,
    // receive time and relay flags included. Blobs are not part of it.
    std::map<crypto::hash, std::string> stored_records()
    {
      std::map<crypto::hash, std::string> records;
      db().for_all_txpool_txes(
          [&records](const crypto::hash &id, const txpool_tx_meta_t &meta, const cryptonote::blobdata_ref *) {
            records[id] = std::string(reinterpret_cast<const char *>(&meta), sizeof(meta));
            return true;
          },
          false, cryptonote::relay_category::all);
      return records;
    }

    // A copy of `o` whose inputs fail, spending the same key images.
    static offered_tx failing_copy(const offered_tx &o, size_t byte = 0)
    {
      // Only the signature changes, so the inputs and their key images stay those of `o`, while
      // the new blob gets a new id from offer. Each value of `byte` spoils another place and so
      // yields another id.
      cryptonote::transaction tx = o.tx;
      break_signature(tx, byte);
      return offer(tx);
    }

    // Such a copy admitted inside a block, one that the store visits before
    // `o`. An `o` whose id sorts low has no such copy among a few dozen
    // about one time in thirty; the caller then tries another `o`.
    bool kept_copy_visited_first(const offered_tx &o)
    {
      // With evenly spread ids, `o` is the lowest of itself and 32 copies one time in 33, which is
      // when the search fails. A copy that does not come first is taken out before the next try,
      // so failure leaves `o` without copies, and success leaves exactly one beside it.
      for (size_t byte = 0; byte < 32; ++byte)
      {
        const offered_tx copy = admitted(relay_method::block, failing_copy(o, byte));
        if (stored_ids().front() == copy.id)
          return true;
        taken_out(copy.id);
      }
      return false;
    }

    void taken_out(const crypto::hash &id)
    {
      // The values handed back are dropped here; only success and the state of the indices count.
      // What they contain is checked by the test of take_tx itself.
      cryptonote::transaction tx;
      cryptonote::blobdata blob;
      size_t weight;
      uint64_t fee;
      bool relayed, do_not_relay, double_spend_seen, pruned;
      EXPECT_TRUE(pool().take_tx(id, tx, blob, weight, fee, relayed, do_not_relay, double_spend_seen, pruned));
      EXPECT_TRUE(invariants_hold());
    }

    // The whole transaction and its pruned form, as a pruned store holds it.
    offered_tx pruned_form(const offered_tx &o)
    {
      // The base parse leaves out the prunable part, so writing the result back gives a shorter
      // blob. Id, weight and fee are carried over from the whole transaction, because the shorter
      // blob no longer has all they were worked out from.
      offered_tx p;
      EXPECT_TRUE(cryptonote::parse_and_validate_tx_base_from_blob(o.blob, p.tx));
      EXPECT_TRUE(p.tx.pruned);
      p.blob = cryptonote::tx_to_blob(p.tx);
      EXPECT_LT(p.blob.size(), o.blob.size());
      p.id = o.id;
      p.weight = o.weight;
      p.fee = o.fee;
      return p;
    }

    // Taking the lines also empties the recorder. Tests therefore call logs.take() just before the
    // step under test, and this returns only what that step logged at Info or above.
    std::vector<common_test::record> pool_lines()
    {
      std::vector<common_test::record> lines;
      for (const common_test::record &l : logs.take())
        if (l.category == "txpool" && l.level != el::Level::Debug && l.level != el::Level::Trace)
          lines.push_back(l);
      return lines;
    }

    // The txpool category is opened down to Debug because several tests look for Info lines, which
    // the general Warning threshold would hold back.
    common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool", "perf.txpool"}};
  };

  // ---- start-up ---------------------------------------------------------

  TEST_F(tx_pool_init, a_new_pool_over_the_reopened_store_has_the_same_indices)
  {
    admitted(relay_method::local, make_tx());
    step(10);
    admitted(relay_method::fluff, make_tx());
    step(10);
    cryptonote::set_pool_random_words(nullptr);
    admitted(relay_method::stem, make_tx());
    admitted(relay_method::forward, make_tx());
    admitted(relay_method::none, make_tx());
    admitted(relay_method::block, make_tx());
    // A pool transaction and a changed copy from a block that spends the
    // same key images.
    const offered_tx spent = admitted(relay_method::fluff, make_tx());
    // Relayed as block because its inputs fail. From here on one key image has two spenders, which
    // the rebuilt index must reproduce as well.
    admitted(relay_method::block, failing_copy(spent));
    const indices before = snapshot();
    // Six relay methods with one transaction each, then the spent one and its changed copy: 6 + 2
    // = 8.
    ASSERT_EQ(8u, before.sorted.size());
    const std::map<crypto::hash, std::string> records = stored_records();

    reopen();
    EXPECT_EQ(0u, pool().get_total_weight()) << "nothing before init";
    EXPECT_TRUE(pool_test::invariants::sorted(pool()).empty());
    // Moves the clock away from the admission times. The fee index must still equal the old
    // snapshot, so its times have to come from the records, while the added list must show the new
    // time.
    step(100);
    ASSERT_TRUE(pool().init(0, true));
    EXPECT_TRUE(invariants_hold());
    EXPECT_TRUE(before == snapshot());
    EXPECT_EQ(records, stored_records()) << "start-up writes nothing";
    EXPECT_EQ(648000000u, seamed::max_total_weight(pool()));
    EXPECT_TRUE(seamed::includes_stem(pool()));
    EXPECT_EQ(0u, pool().cookie());
    EXPECT_EQ(8u, seamed::added(pool()).size());
    for (const auto &a : seamed::added(pool()))
      EXPECT_EQ(static_cast<std::time_t>(now()), a.second) << "added at start-up";
    EXPECT_TRUE(seamed::removed(pool()).empty());

    // A second init on a pool that is already filled. Were it to add to the existing indices
    // instead of starting from empty ones, the total weight would double and the snapshots would
    // differ.
    ASSERT_TRUE(pool().init(5000));
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(5000u, seamed::max_total_weight(pool()));
    EXPECT_FALSE(seamed::includes_stem(pool()));
    EXPECT_TRUE(before == snapshot()) << "init again rebuilds the same";
  }

  TEST_F(tx_pool_init, records_that_cannot_be_indexed)
  {
    const crypto::hash garbage_id = crypto::cn_fast_hash("garbage", 7);
    enum class then
    {
      both_spend,      // both transactions are listed under the key image
      partly_built,    // init failed; without the second record it succeeds
      removed,         // the record left the store and never entered an index
      removal_refused, // the record stays, unindexed, until the next start-up
    };
    struct row
    {
      const char *what;
      std::function<void()> prepare;
      bool result;
      el::Level level;
      std::string line;
      then after;
    };
    offered_tx spent;
    const row rows[] = {
        {"a block copy that spends a pool transaction's key images",
         [&] {
           // A new `spent` is drawn whenever no copy sorts before it. At about one failure in 33,
           // eight failures in a row are practically impossible, so reaching the end points to a
           // real fault.
           for (int attempt = 0; attempt < 8; ++attempt)
           {
             spent = admitted(relay_method::fluff, make_tx());
             if (kept_copy_visited_first(spent))
               return;
             taken_out(spent.id);
           }
           ADD_FAILURE() << "no copy comes first";
         },
         true, el::Level::Info, "", then::both_spend},
        {"two transactions on their own with the same key images",
         [&] {
           // One of the pair is admitted and the other written directly. Both are marked fluff, so
           // neither has the allowance that a copy kept by block gets, and whichever the store
           // visits second fails to enter its key images.
           spent = admitted(relay_method::fluff, make_tx());
           const offered_tx copy = failing_copy(spent);
           write_record(copy.id, copy.blob, relay_method::fluff);
         },
         false, el::Level::Fatal, "Failed to insert key images from txpool tx", then::partly_built},
        {"a blob that is no transaction", [&] { write_record(garbage_id, "garbage", relay_method::fluff); }, true,
         el::Level::Warning, "Failed to parse tx from txpool, removing", then::removed},
        {"a blob that is no transaction, and the store refuses its removal",
         [&] {
           write_record(garbage_id, "garbage", relay_method::fluff);
           store->before = pool_test::refuse("remove_txpool_tx");
         },
         true, el::Level::Warning, "Failed to remove corrupt transaction: " + pool_test::logged(garbage_id), then::removal_refused},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      // Each row starts over with its own pool, and prepare fills the store before the init under
      // test runs. The counts and the front and back lookups below depend on seeing this row's
      // records alone.
      make_seamed_pool();
      r.prepare();
      ASSERT_FALSE(HasFatalFailure());
      const size_t stored = stored_ids().size();
      logs.take();
      EXPECT_EQ(r.result, pool().init());
      // Lifted at once, so that the later init of the refused removal row can succeed and no
      // refusal reaches the next row.
      store->before = nullptr;
      const std::vector<common_test::record> lines = pool_lines();
      if (r.line.empty())
      {
        // The message is evaluated only when the expectation fails, that is when there is at least
        // one line, so front() is not called on an empty vector.
        EXPECT_TRUE(lines.empty()) << lines.front().message;
      }
      else
      {
        bool seen = false;
        // Other lines may accompany the expected one; it is enough that one line matches in both
        // text and level.
        for (const common_test::record &l : lines)
          seen = seen || (l.message == r.line && l.level == r.level);
        EXPECT_TRUE(seen) << r.line;
      }
      switch (r.after)
      {
      case then::both_spend:
        EXPECT_TRUE(invariants_hold());
        EXPECT_EQ(2u, pool_test::invariants::spenders(pool())
                          .at(boost::get<cryptonote::txin_to_key>(spent.tx.vin[0]).k_image)
                          .size());
        break;
      case then::partly_built:
        // Deliberately broken: a failed start-up leaves the indices partly
        // built.
        EXPECT_EQ(stored, stored_ids().size()) << "nothing removed";
        // The store holds two records, `spent` and its copy, in an order that depends on their
        // ids. If `spent` is at the front the copy is at the back, and the other way round, so
        // this drops the copy and leaves the key images with a single spender.
        drop_record(stored_ids().front() == spent.id ? stored_ids().back() : stored_ids().front());
        EXPECT_TRUE(pool().init());
        EXPECT_TRUE(invariants_hold());
        break;
      case then::removed:
        EXPECT_EQ(stored - 1, stored_ids().size());
        EXPECT_TRUE(invariants_hold());
        break;
      case then::removal_refused:
        // A record that no index lists, deliberately left by the refusal.
        EXPECT_EQ(stored, stored_ids().size());
        EXPECT_FALSE(invariants_hold());
        // The hook is gone by now, so this start-up meets the same record again and its removal
        // goes through, bringing the count from stored to stored - 1.
        EXPECT_TRUE(pool().init());
        EXPECT_EQ(stored - 1, stored_ids().size());
        EXPECT_TRUE(invariants_hold());
        break;
      }
    }
  }

  // ---- revalidation -----------------------------------------------------

  TEST_F(tx_pool_init, validate_admits_everything_again_and_restores_the_first_records)
  {
    // The steps between admissions give the records different receive times, so a revalidation
    // that stamped them all alike would be noticed.
    for (const relay_method how : {relay_method::local, relay_method::fluff, relay_method::none, relay_method::block})
    {
      admitted(how, make_tx());
      step(7);
    }
    offered_tx failing = make_tx();
    break_signature(failing.tx);
    // Breaking the signature changes the transaction but not the id and blob stored beside it, so
    // it has to be offered anew.
    failing = offer(failing.tx);
    admitted(relay_method::block, failing);
    // A pruned transaction from a block: its inputs cannot be checked.
    const offered_tx pruned = admitted(relay_method::block, pruned_form(make_tx()), version);
    const std::map<crypto::hash, std::string> records = stored_records();
    const indices before = snapshot();
    // Without this step a record written afresh would carry the same time as the old one, and the
    // comparison of records below could not tell restored from rewritten.
    step(500);
    logs.take();

    EXPECT_EQ(0u, pool().validate(version));
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(records, stored_records()) << "every record as the first admission wrote it";
    // The indices are compared piece by piece, leaving out the fee index: its times move to the
    // moment of revalidation while the stored records keep theirs.
    EXPECT_EQ(before.spenders, snapshot().spenders);
    EXPECT_EQ(before.weight, snapshot().weight);
    // Six are stored: four from the loop, the failing one and the pruned one. The pruned one is
    // left in place, so five are taken out and five admitted again.
    EXPECT_EQ(5u, seamed::added(pool()).size()) << "the transactions admitted again, not the pruned one";
    EXPECT_EQ(0u, seamed::added(pool()).count(pruned.id));
    EXPECT_EQ(5u, seamed::removed(pool()).size());
    for (const auto &e : pool_test::invariants::sorted(pool()))
    {
      // The pruned transaction was not admitted again and keeps its earlier time in the index, so
      // it is left out of this check.
      if (e.second != pruned.id)
      {
        EXPECT_EQ(static_cast<std::time_t>(now()), e.first.second) << "the fee index keeps the admission time";
      }
    }
    bool announced = false;
    for (const common_test::record &l : pool_lines())
      announced = announced || (l.message == "Validating txpool contents for v16" && l.level == el::Level::Info);
    EXPECT_TRUE(announced);
  }

  TEST_F(tx_pool_init, validate_drops_what_no_longer_passes)
  {
    const offered_tx own = admitted(relay_method::fluff, make_tx());
    const offered_tx kept = admitted(relay_method::block, make_tx());
    // The fee check can no longer read what it needs, which admission
    // counts as a fee that does not pass (the rig's fees pass every minimum
    // the chain can ask).
    store->before = pool_test::refuse("get_block_already_generated_coins");
    logs.take();
    EXPECT_EQ(1u, pool().validate(version));
    // The refusal has to end before the store is examined, so that the checks below see what
    // validate left and not the effect of the hook.
    store->before = nullptr;
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(-1, pool_test::stored_method(db(), own.id));
    EXPECT_EQ(static_cast<int>(relay_method::block), pool_test::stored_method(db(), kept.id))
        << "a transaction kept by block is not fee-checked";
    bool dropped = false;
    for (const common_test::record &l : pool_lines())
      dropped = dropped || (l.message == "Failed to re-validate tx " + pool_test::logged(own.id) + " for v16, dropped" &&
                            l.level == el::Level::Info);
    EXPECT_TRUE(dropped);
  }

  TEST_F(tx_pool_init, validate_goes_on_after_a_transaction_it_cannot_handle)
  {
    // Shared by both rows. In the first it is the bystander that must come through; in the second
    // it is the only transaction left, and the one failure counted is its own.
    const offered_tx good = admitted(relay_method::fluff, make_tx());
    struct row
    {
      const char *what;
      std::function<void()> prepare;
      std::vector<std::string> lines; // its ERROR lines, in order
    };
    const crypto::hash garbage_id = crypto::cn_fast_hash("garbage", 7);
    const row rows[] = {
        {"a blob that does not parse",
         [&] { write_record(garbage_id, "garbage", relay_method::fluff); },
         {"Failed to parse tx from txpool", "Failed to get tx " + pool_test::logged(garbage_id) + " from txpool for re-validation"}},
        {"a record the store will not restore",
         [&] { store->before = pool_test::refuse("update_txpool_tx"); },
         {"Failed to re-validate tx from pool"}},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      r.prepare();
      logs.take();
      // The result counts transactions that could not be revalidated, not only those that left the
      // pool: in both rows it is 1 although the good transaction stays stored.
      EXPECT_EQ(1u, pool().validate(version));
      store->before = nullptr;
      std::vector<std::string> errors;
      for (const common_test::record &l : pool_lines())
        if (l.level == el::Level::Error)
          errors.push_back(l.message);
      EXPECT_EQ(r.lines, errors);
      EXPECT_EQ(static_cast<int>(relay_method::fluff), pool_test::stored_method(db(), good.id))
          << "the others are handled";
      // Two records remain only in the first row, the good one and the garbage. The init removes
      // the garbage, so the second row starts with the good one alone.
      if (stored_ids().size() == 2)
      {
        // The record that does not parse is not indexed (deliberately
        // outside the indices); it goes at the next start-up.
        EXPECT_FALSE(invariants_hold());
        EXPECT_TRUE(pool().init());
      }
      EXPECT_TRUE(invariants_hold());
    }
  }

  // ---- taking one out ---------------------------------------------------

  struct taken
  {
    bool result = false;
    cryptonote::transaction tx;
    cryptonote::blobdata blob;
    size_t weight = 0;
    uint64_t fee = 0;
    // These start as true because relayed and double_spend_seen are expected false in every row: a
    // take_tx that left them unset would be caught.
    bool relayed = true, do_not_relay = true, double_spend_seen = true, pruned = true;
  };

  TEST_F(tx_pool_init, take_tx_hands_the_transaction_back_and_forgets_it)
  {
    const offered_tx local = admitted(relay_method::local, make_tx());
    const offered_tx none = admitted(relay_method::none, make_tx());
    const offered_tx fluff = admitted(relay_method::fluff, make_tx());
    const offered_tx pruned = admitted(relay_method::block, pruned_form(make_tx()), version);
    offered_tx kept = admitted(relay_method::block, make_tx());
    // Parsed from its pruned blob, not from the copy its admission kept.
    seamed::parsed(pool()).erase(pruned.id);
    // Marked, so that the copy handed back shows where it came from. The
    // whole marked extra is compared: any one tail byte also ends the
    // random key of some other transaction now and then.
    std::vector<uint8_t> &kept_extra = seamed::parsed(pool()).at(kept.id).extra;
    kept_extra.insert(kept_extra.end(), {0x77, 0x70, 0x61, 0x72, 0x73, 0x65, 0x64, 0x21});
    // A copy is needed, as kept_extra refers into the pool's own map of parsed transactions.
    const std::vector<uint8_t> marked_extra = kept_extra;
    struct row
    {
      const char *what;
      const offered_tx *o;
      bool do_not_relay, pruned, sensitive, from_parsed_copy;
    };
    // Each row takes its transaction out for good, so a transaction can appear only once. The
    // marked one comes last, after four removals that must not have disturbed its parsed copy.
    const row rows[] = {
        {"local", &local, false, false, true, false},
        {"none", &none, true, false, true, false},
        {"fluff", &fluff, false, false, false, false},
        {"pruned", &pruned, false, true, false, false},
        {"kept by block", &kept, false, false, false, true},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      const size_t weight = pool().get_total_weight();
      const uint64_t cookie = pool().cookie();
      // The removed list is ordered by time. Moving the clock gives this row's removal the
      // greatest key, so std::prev(end()) below finds it and not one from an earlier row.
      step(3);
      taken t;
      t.result = pool().take_tx(r.o->id, t.tx, t.blob, t.weight, t.fee, t.relayed, t.do_not_relay,
                                t.double_spend_seen, t.pruned);
      EXPECT_TRUE(invariants_hold());
      ASSERT_TRUE(t.result);
      EXPECT_EQ(r.o->blob, t.blob);
      EXPECT_EQ(r.o->weight, t.weight);
      EXPECT_EQ(r.o->fee, t.fee);
      EXPECT_FALSE(t.relayed);
      EXPECT_EQ(r.do_not_relay, t.do_not_relay);
      EXPECT_FALSE(t.double_spend_seen);
      EXPECT_EQ(r.pruned, t.pruned);
      EXPECT_EQ(r.pruned, t.tx.pruned);
      // Only the transaction served from the parsed copy carries the marker; the others were
      // parsed from their blobs and must not show it.
      EXPECT_EQ(r.from_parsed_copy, t.tx.extra == marked_extra);
      EXPECT_TRUE(t.tx.hash_valid);
      EXPECT_EQ(r.o->id, t.tx.hash);
      if (!r.pruned)
      {
        // The marker is in the parsed copy but not in the stored blob, so writing out t.tx would
        // not match for that row; the transaction as it was offered stands in.
        EXPECT_EQ(r.o->blob, cryptonote::tx_to_blob(r.from_parsed_copy ? r.o->tx : t.tx));
      }
      EXPECT_EQ(-1, pool_test::stored_method(db(), r.o->id));
      EXPECT_EQ(weight - r.o->weight, pool().get_total_weight());
      EXPECT_NE(cookie, pool().cookie());
      const auto &removed = seamed::removed(pool());
      ASSERT_FALSE(removed.empty());
      const auto last = std::prev(removed.end());
      EXPECT_EQ(static_cast<std::time_t>(now()), last->first);
      EXPECT_EQ(r.o->id, last->second.txid);
      EXPECT_EQ(r.sensitive, last->second.sensitive) << "private when not broadcast";
      EXPECT_EQ(1u, seamed::parsed(pool()).count(kept.id)) << "the parsed copy waits for the next chain change";
    }
  }

  TEST_F(tx_pool_init, take_tx_that_fails_changes_nothing)
  {
    const offered_tx o = admitted(relay_method::fluff, make_tx());
    const crypto::hash garbage_id = crypto::cn_fast_hash("garbage", 7);
    struct row
    {
      const char *what;
      crypto::hash id;
      bool suppress;
      std::function<void()> prepare;
      std::string line; // its ERROR line ("" none)
    };
    const row rows[] = {
        {"not in the pool, silenced", crypto::cn_fast_hash("absent", 6), true, {}, ""},
        {"not in the pool", crypto::cn_fast_hash("absent", 6), false, {}, "Failed to find tx_meta in txpool"},
        {"a blob that does not parse", garbage_id, false,
         [&] { write_record(garbage_id, "garbage", relay_method::fluff); }, "Failed to parse tx from txpool"},
        {"the store refuses the removal", o.id, false, [&] { store->before = pool_test::refuse("remove_txpool_tx"); },
         "Failed to remove tx from txpool: injected failure of remove_txpool_tx"},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      // The first two rows have an empty function, and calling an empty std::function throws.
      if (r.prepare)
        r.prepare();
      // The baseline is taken after prepare, so a record it wrote counts as already there and only
      // the effect of take_tx can make a difference.
      const std::map<crypto::hash, std::string> records = stored_records();
      const indices before = snapshot();
      const uint64_t cookie = pool().cookie();
      const size_t removed = seamed::removed(pool()).size();
      logs.take();
      taken t;
      t.result = pool().take_tx(r.id, t.tx, t.blob, t.weight, t.fee, t.relayed, t.do_not_relay, t.double_spend_seen,
                                t.pruned, r.suppress);
      store->before = nullptr;
      EXPECT_FALSE(t.result);
      std::vector<std::string> errors;
      // Unlike the revalidation test, no level is filtered out here, so an additional Info or
      // Warning line would also fail the comparison.
      for (const common_test::record &l : pool_lines())
        errors.push_back(l.message);
      EXPECT_EQ(r.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.line}, errors);
      EXPECT_EQ(records, stored_records());
      EXPECT_TRUE(before == snapshot());
      EXPECT_EQ(cookie, pool().cookie());
      EXPECT_EQ(removed, seamed::removed(pool()).size());
      // The next row uses the same pool and checks the invariants too, so store and indices must
      // agree again before it starts.
      if (r.id == garbage_id)
      {
        // The unparsable record was written past the indices on purpose.
        drop_record(garbage_id);
      }
      EXPECT_TRUE(invariants_hold());
    }
  }
}
}  // namespace tx_pool_init_test
}
