// Transaction intake of the core: the blob limits and the reset of the
// verdict, what a first and a repeated arrival publish as pool events by the
// relay method the admission records, transactions the chain already holds,
// refusals and exceptions, the relayed-batch report, and that publication
// happens under the intake lock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_records.h"
#include "../tx_pool/pool_rig.h"
#include "core_rig.h"
#include "core_tx_intake_node.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/cryptonote_core.h"

namespace
{
namespace core_tx_intake_test
{
namespace
{
  using cryptonote::relay_method;
  using cryptonote::transaction;
  using cryptonote::tx_verification_context;
  using cryptonote::txpool_event;
  using pool_test::offered_tx;
  using core_txin_test::access;

  // The pool rig's form of an offered transaction, without its fixture.
  struct offers : pool_test::pool_rig
  {
    using pool_rig::offer;
  };

  // The text comes from the hash's own stream operator. saw() compares whole messages, so this
  // must give exactly the form in which the core writes a hash into its log.
  std::string hex_of(const crypto::hash &h)
  {
    std::ostringstream s;
    s << h;
    return s.str();
  }

  using pool_test::flags_of;

  // A dirty context to hand in: the listed flags are true and the relay method is fluff. Whatever
  // the core does not reset shows up afterwards, which a zeroed context could not reveal. A test
  // that expects no flags, or the method none, relies on this.
  tx_verification_context all_flags_set()
  {
    tx_verification_context tvc;
    tvc.m_relay = relay_method::fluff;
    // The flags are listed by hand, so a flag added to the context is covered by the reset checks
    // once it is added here as well.
    bool *flags[] = {&tvc.m_verification_failed, &tvc.m_soft_reject, &tvc.m_verification_impossible,
                     &tvc.m_added_to_pool,       &tvc.m_low_mixin,   &tvc.m_double_spend,
                     &tvc.m_invalid_input,       &tvc.m_invalid_output, &tvc.m_too_big,
                     &tvc.m_overspend,           &tvc.m_fee_too_low, &tvc.m_too_few_outputs,
                     &tvc.m_tx_extra_too_big,    &tvc.m_nonzero_unlock_time};
    for (bool *f : flags)
      *f = true;
    return tvc;
  }

  // The index is the numeric value of the enum: none 0, local 1, forward 2, stem 3, fluff 4, block
  // 5. The names must stay in that order, and the tables below use the same numbers for stored
  // methods.
  const char *name_of(relay_method m)
  {
    static const char *const names[] = {"none", "local", "forward", "stem", "fluff", "block"};
    return names[static_cast<int>(m)];
  }

  // The relay method of a stored record, -1 when the store has none.
  int stored_method_of(cryptonote::BlockchainDB &db, const crypto::hash &id)
  {
    cryptonote::txpool_tx_meta_t meta;
    // The methods count from 0, so -1 cannot be mistaken for one of them, and comparing it with an
    // expected method fails as it should.
    if (!db.get_txpool_tx_meta(id, meta))
      return -1;
    return static_cast<int>(meta.get_relay_method());
  }

  // One CLSAG response changed: the non-input rules still pass, the input
  // checks do not, and the key images stay.
  void break_signature(transaction &tx)
  {
    // Flipping the lowest bit changes the response whatever its value was. The transaction must
    // carry at least one CLSAG with at least one response, as those from build_tx do.
    tx.rct_signatures.p.CLSAGs[0].s[0].bytes[0] ^= 1;
    // A transaction caches its hash. Without this call the changed transaction could still report
    // the id it had before the change.
    tx.invalidate_hashes();
  }

  // Whether another thread could take the lock now: the owner of a
  // recursive lock always can, so the probe must come from elsewhere.
  bool free_for_another_thread(std::recursive_mutex &lock)
  {
    bool free = false;
    std::thread probe([&] {
      // The probe does not wait: a held lock gives false at once, so it can run while the
      // publishing thread is inside the listener. What it takes it must give back itself, since a
      // mutex is unlocked by the thread that owns it.
      free = lock.try_lock();
      if (free)
        lock.unlock();
    });
    // The join also makes the probe's write to the captured local visible here before it is
    // returned.
    probe.join();
    return free;
  }

  // Each test gets a started core whose pool events go to `events` and whose log goes to `logs`.
  // The usual course is to build and admit transactions, drain both recorders, make the call under
  // test, then compare the verdict, the stored record, the log and the events. Without the
  // draining, traces of the preparation would count as results.
  class core_tx_intake : public core_test::core_rig
  {
  protected:
    void SetUp() override
    {
      core_rig::SetUp();
      ASSERT_TRUE(start());
      events.listen_to(chain());
    }

    void TearDown() override
    {
      // A test may have destroyed its core by now, and then there is no pool or chain left to
      // examine. Otherwise the invariants are checked while both still exist, before the rig tears
      // them down.
      if (has_core())
      {
        EXPECT_TRUE(pool_test::pool_invariants_hold(pool(), chain())) << "at the end of the test";
      }
      core_rig::TearDown();
    }

    // The transaction is built and measured but not offered to the pool. Building it adds blocks
    // to the core's own store, so each call also moves the chain forward under whatever the pool
    // already holds.
    offered_tx make_tx() { return offers::offer(core_txin_test::build_tx(core(), rng)); }

    // Through the core's public entry, with a fresh context.
    bool incoming(const offered_tx &o, relay_method method, tx_verification_context &tvc)
    {
      // The context goes in just as the caller prepared it, so a test can pass one full of stale
      // flags and see whether the entry point clears them.
      return core().handle_incoming_tx(o.blob, tvc, method, false);
    }
    // An arrival that must enter.
    void admit(const offered_tx &o, relay_method method)
    {
      // A fatal assertion leaves the function it stands in, here this helper. The test is marked
      // as failed but goes on after the call.
      tx_verification_context tvc{};
      ASSERT_TRUE(incoming(o, method, tvc)) << name_of(method);
      ASSERT_TRUE(tvc.m_added_to_pool) << name_of(method);
    }

    cryptonote::txpool_tx_meta_t meta_of(const crypto::hash &id)
    {
      // The function returns a value, so a fatal assertion cannot be used in it. If the store has
      // no such record, the test is marked as failed and the caller gets the zeroed record.
      cryptonote::txpool_tx_meta_t meta{};
      EXPECT_TRUE(chain().get_db().get_txpool_tx_meta(id, meta)) << id;
      return meta;
    }

    void relayed(const std::vector<cryptonote::blobdata> &blobs, relay_method method)
    {
      // The span only views the vector, which the caller keeps alive during the call. An empty
      // vector gives a span of length zero, which is a valid report too.
      core().on_transactions_relayed(larch::span<const cryptonote::blobdata>(blobs.data(), blobs.size()), method);
      EXPECT_TRUE(pool_test::pool_invariants_hold(pool(), chain()));
    }

    // Searches the snapshot in `lines`, not the live log, so read_lines() must come after the call
    // under test and before this. Level, category and the complete message must all match.
    bool saw(el::Level level, const std::string &category, const std::string &message)
    {
      for (const common_test::record &r : lines)
        if (r.level == level && r.category == category && r.message == message)
          return true;
      return false;
    }
    // A message shorter than the prefix compares unequal, so it needs no length check of its own.
    // An empty prefix would match every record of that level and category.
    bool saw_prefix(el::Level level, const std::string &category, const std::string &prefix)
    {
      for (const common_test::record &r : lines)
        if (r.level == level && r.category == category && r.message.compare(0, prefix.size(), prefix) == 0)
          return true;
      return false;
    }
    // The core's own lines since the last call.
    void read_lines() { lines = logs.take(); }

    // The chain's listener captures the address of this recorder, so it has to stay in place for
    // as long as the chain can still publish.
    core_txin_test::event_recorder events;
    // The fixed seed gives each test the same sequence of random values on every run, so a failure
    // can be repeated.
    std::mt19937_64 rng{110};
    // The tests look for info and debug lines in "cn", so that category has to be open down to
    // debug level. At a higher threshold the checks for expected lines would fail.
    common_test::log_records logs{"*:WARNING,cn:DEBUG,verify:DEBUG,txpool:INFO",
                                  {"cn", "verify", "txpool", "blockchain", "ringct"}};
    // Replaced by each read_lines(). A bare logs.take() empties the recorder but leaves this
    // snapshot as it was.
    std::vector<common_test::record> lines;
  };

  // ---- the blob before the pool sees it -----------------------------------

  TEST_F(core_tx_intake, blob_limits_and_the_reset_of_the_verdict)
  {
    struct row
    {
      const char *what;
      cryptonote::blobdata blob;
      std::string flags;
      std::string line; // at info level in "cn"
    };
    const std::string unparsable = "Incoming transactions failed to parse, rejected";
    // The first two rows stand on either side of the limit: 1000000 bytes reach the parser,
    // 1000001 do not. The third gives its length explicitly because its second byte is zero, where
    // a plain C string would end.
    const row rows[] = {
        {"exactly the limit reaches the parser", cryptonote::blobdata(1000000, '\xff'), "failed", unparsable},
        {"one byte over the limit", cryptonote::blobdata(1000001, '\xff'), "failed too_big",
         "WRONG TRANSACTION BLOB, too big size 1000001, rejected"},
        {"a few bytes of no transaction", cryptonote::blobdata("\x02\x00\x01\x02", 4), "failed", unparsable},
        {"empty", cryptonote::blobdata(), "failed", unparsable},
    };
    // The rows spell the limit out in numbers. If the limit moves, the test stops here instead of
    // failing row by row for a less obvious reason.
    ASSERT_EQ(1000000u, cryptonote::get_max_tx_size());
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      logs.take();
      tx_verification_context tvc = all_flags_set();
      EXPECT_FALSE(core().handle_incoming_tx(r.blob, tvc, relay_method::fluff, false));
      EXPECT_EQ(r.flags, flags_of(tvc));
      EXPECT_EQ(relay_method::none, tvc.m_relay);
      read_lines();
      EXPECT_TRUE(saw(el::Level::Info, "cn", r.line));
      // Derived from the expected line. For the oversized blob it is false, so the parser's
      // complaint must be absent from the log, which shows that the size is checked before any
      // parsing.
      const bool parsed = r.line == unparsable;
      EXPECT_EQ(parsed, saw(el::Level::Info, "cn", unparsable)) << "the parser ran, or ran not";
      EXPECT_TRUE(events.take().empty());
      EXPECT_EQ(0u, pool().get_pool_tx_count(true));
      // Each of these refusals leaves the call early, and the intake lock must be free again after
      // every one of them.
      EXPECT_TRUE(free_for_another_thread(access::intake_lock(core())));
    }
  }

  // ---- first arrivals -------------------------------------------------------

  TEST_F(core_tx_intake, a_first_arrival_is_published_by_the_method_the_admission_recorded)
  {
    struct row
    {
      relay_method method;
      relay_method recorded; // tvc.m_relay afterwards
      bool published;
    };
    // Forward: the admission records no method, so none stands, but the
    // pool keeps the transaction private under its embargo: no event until
    // its broadcast is reported.
    const row rows[] = {
        {relay_method::none, relay_method::none, true},     {relay_method::local, relay_method::local, false},
        {relay_method::forward, relay_method::none, false}, {relay_method::stem, relay_method::stem, false},
        {relay_method::fluff, relay_method::fluff, true},   {relay_method::block, relay_method::block, true},
    };
    // The rows share one core and one pool. Each builds a transaction of its own, so it is a first
    // arrival even though those of earlier rows are still held.
    for (const row &r : rows)
    {
      SCOPED_TRACE(name_of(r.method));
      const offered_tx o = make_tx();
      logs.take();
      tx_verification_context tvc = all_flags_set();
      ASSERT_TRUE(incoming(o, r.method, tvc));
      EXPECT_EQ("added", flags_of(tvc));
      EXPECT_EQ(r.recorded, tvc.m_relay);
      read_lines();
      EXPECT_TRUE(saw(el::Level::Debug, "cn", "tx added to pool: " + hex_of(o.id)));
      EXPECT_TRUE(pool().have_tx(o.id, cryptonote::relay_category::all));
      // The stored method is the one the transaction arrived with, in every row. Forward shows
      // that it is separate from the verdict: the record holds 2 while the context says none.
      EXPECT_EQ(static_cast<int>(r.method), stored_method_of(chain().get_db(), o.id));

      const auto batches = events.take();
      if (!r.published)
      {
        EXPECT_TRUE(batches.empty());
        continue;
      }
      ASSERT_EQ(1u, batches.size());
      ASSERT_EQ(1u, batches[0].size());
      const txpool_event &e = batches[0][0];
      EXPECT_TRUE(e.res);
      EXPECT_EQ(o.id, e.hash);
      EXPECT_EQ(o.id, cryptonote::get_transaction_hash(e.tx));
      EXPECT_EQ(o.blob.size(), e.blob_size);
      EXPECT_EQ(o.weight, e.weight);
    }
  }

  TEST_F(core_tx_intake, add_new_tx_publishes_the_weight_it_was_given)
  {
    // The full form takes the caller's weight on trust; the short form
    // computes hash, blob and weight from the transaction.
    const offered_tx given = make_tx();
    // The core is handed a copy, so `given` keeps the id, blob and weight that the event is
    // compared with.
    transaction tx = given.tx;
    tx_verification_context tvc{};
    // The extra 100 makes the weight differ from what the core would compute for itself, so the
    // event tells which of the two was used.
    ASSERT_TRUE(core().add_new_tx(tx, given.id, given.blob, given.weight + 100, tvc, relay_method::fluff, false));
    EXPECT_EQ("added", flags_of(tvc));

    const offered_tx computed = make_tx();
    transaction tx2 = computed.tx;
    tx_verification_context tvc2{};
    ASSERT_TRUE(core().add_new_tx(tx2, tvc2, relay_method::block, false));
    EXPECT_EQ("added", flags_of(tvc2));

    const auto batches = events.take();
    // The events are taken once, after both calls. Two batches of one event show that each
    // admission publishes separately and in the order of the calls.
    ASSERT_EQ(2u, batches.size());
    ASSERT_EQ(1u, batches[0].size());
    EXPECT_EQ(given.id, batches[0][0].hash);
    EXPECT_EQ(given.weight + 100, batches[0][0].weight);
    EXPECT_EQ(given.blob.size(), batches[0][0].blob_size);
    EXPECT_TRUE(batches[0][0].res);
    ASSERT_EQ(1u, batches[1].size());
    EXPECT_EQ(computed.id, batches[1][0].hash);
    EXPECT_EQ(computed.weight, batches[1][0].weight);
    EXPECT_EQ(computed.blob.size(), batches[1][0].blob_size);
    EXPECT_TRUE(batches[1][0].res);
  }

  TEST_F(core_tx_intake, a_forward_arrival_is_published_once_at_its_broadcast)
  {
    const offered_tx o = make_tx();
    admit(o, relay_method::forward);
    EXPECT_TRUE(events.take().empty());
    // The arrival has already been drained without an event, so the batch that follows can come
    // from this report alone, which turns the private record public.
    relayed({o.blob}, relay_method::fluff);
    const auto batches = events.take();
    ASSERT_EQ(1u, batches.size());
    ASSERT_EQ(1u, batches[0].size());
    EXPECT_EQ(o.id, batches[0][0].hash);
    EXPECT_TRUE(batches[0][0].res);
  }

  // ---- arrivals of a transaction the node holds ---------------------------

  TEST_F(core_tx_intake, a_second_arrival)
  {
    struct row
    {
      relay_method first, again;
      bool short_cut;        // found public in the pool, the admission not asked
      relay_method recorded; // tvc.m_relay after the second arrival
      bool published;
      int stored; // the method stored afterwards
    };
    using R = relay_method;
    // A record that is already public stays as it is: none, then fluff, keeps 0. A private one can
    // rise: local, then fluff, goes from 1 to 4 and is published. A second stem arrival goes from
    // 3 to 4, while stem, then local, reports local but keeps 3, because the stored method does
    // not move down.
    const row rows[] = {
        {R::fluff, R::fluff, true, R::none, false, 4},
        {R::none, R::fluff, true, R::none, false, 0},
        {R::block, R::local, true, R::none, false, 5},
        // Held privately: the admission sees it again and may raise it.
        {R::local, R::local, false, R::local, false, 1},
        {R::local, R::fluff, false, R::fluff, true, 4},
        {R::stem, R::stem, false, R::fluff, true, 4},
        {R::stem, R::local, false, R::local, false, 3},
        // No method recorded, but still in its stem phase: not public yet.
        {R::stem, R::forward, false, R::none, false, 3},
        {R::local, R::forward, false, R::none, false, 2},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(std::string(name_of(r.first)) + ", then " + name_of(r.again));
      const offered_tx o = make_tx();
      admit(o, r.first);
      events.take();
      logs.take();

      tx_verification_context tvc = all_flags_set();
      // A repeated arrival counts as success although nothing is added, so the call returns true
      // with every flag cleared.
      ASSERT_TRUE(incoming(o, r.again, tvc));
      EXPECT_EQ("", flags_of(tvc));
      EXPECT_EQ(r.recorded, tvc.m_relay);
      read_lines();
      // This line appears only when the transaction was found public in the pool. The equality
      // also demands its absence in the rows where the admission has to look again.
      EXPECT_EQ(r.short_cut, saw(el::Level::Debug, "cn", "tx " + hex_of(o.id) + " already have transaction in tx_pool"));
      EXPECT_TRUE(saw(el::Level::Debug, "cn", "Transaction " + hex_of(o.id) + " not added to pool"));
      EXPECT_FALSE(saw(el::Level::Debug, "cn", "tx added to pool: " + hex_of(o.id)));
      EXPECT_EQ(r.stored, stored_method_of(chain().get_db(), o.id));
      const auto batches = events.take();
      if (r.published)
      {
        ASSERT_EQ(1u, batches.size());
        ASSERT_EQ(1u, batches[0].size());
        EXPECT_EQ(o.id, batches[0][0].hash);
        EXPECT_TRUE(batches[0][0].res);
        EXPECT_EQ(o.weight, batches[0][0].weight);
      }
      else
      {
        EXPECT_TRUE(batches.empty());
      }
    }
  }

  TEST_F(core_tx_intake, a_transaction_the_chain_holds_is_known_without_a_verdict)
  {
    // The new transaction itself is not used. Building it writes blocks with ring members into the
    // store, and one of their transactions serves as the one the chain already holds.
    tx_checks_chain::built_tx b;
    tx_checks_chain::build_over_store(chain().get_db(), 16, rng, b, {4000000000000, 2000000000000}, 16, {2, 4}, true);
    const cryptonote::block members = chain().get_db().get_block_from_height(b.members_height);
    ASSERT_FALSE(members.tx_hashes.empty());
    const crypto::hash id = members.tx_hashes[0];
    cryptonote::blobdata blob;
    ASSERT_TRUE(chain().get_db().get_tx_blob(id, blob));
    logs.take();

    for (relay_method method : {relay_method::fluff, relay_method::local, relay_method::block})
    {
      SCOPED_TRACE(name_of(method));
      tx_verification_context tvc = all_flags_set();
      // Being known is not a failure: the result is true and no flag stands, even for a
      // transaction that arrives by block.
      EXPECT_TRUE(core().handle_incoming_tx(blob, tvc, method, false));
      EXPECT_EQ("", flags_of(tvc));
      read_lines();
      EXPECT_TRUE(saw(el::Level::Debug, "cn", "tx " + hex_of(id) + " already have transaction in blockchain"));
      EXPECT_TRUE(saw(el::Level::Debug, "cn", "Transaction " + hex_of(id) + " not added to pool"));
      EXPECT_TRUE(events.take().empty());
      EXPECT_EQ(0u, pool().get_pool_tx_count(true));
    }
  }

  // ---- refusals and exceptions -------------------------------------------

  TEST_F(core_tx_intake, refusals_impossible_verdicts_and_exceptions)
  {
    // A key image that is no curve point makes the domain check throw
    // inside the admission.
    const auto off_curve_key_image = [](transaction &tx) {
      cryptonote::txin_to_key &in = boost::get<cryptonote::txin_to_key>(tx.vin[0]);
      // Tries encodings whose first byte is 2, 3 and so on, with the rest zero, until one is
      // refused as a point. About half of all encodings are no curve point, so the loop needs no
      // upper bound. The key image is read as a public key because check_key takes that type.
      for (unsigned v = 2;; ++v)
      {
        memset(&in.k_image, 0, sizeof(in.k_image));
        in.k_image.data[0] = static_cast<char>(v);
        if (!crypto::check_key(reinterpret_cast<const crypto::public_key &>(in.k_image)))
          break;
      }
      tx.invalidate_hashes();
    };
    const auto bad_signature = [](transaction &tx) { break_signature(tx); };
    struct row
    {
      const char *what;
      std::function<void(transaction &)> change;
      relay_method method;
      std::string flags;
      bool in_pool;
      bool published;
      el::Level level;
      std::string category;
      std::string line; // a prefix; "" for none of the core's
    };
    const row rows[] = {
        {"inputs that fail", bad_signature, relay_method::fluff, "failed invalid_input", false, false, el::Level::Error,
         "verify", ""},
        // Kept by block although its inputs fail: in the pool, public, and
        // still no success.
        {"inputs that fail, kept by block", bad_signature, relay_method::block, "impossible added", true, true,
         el::Level::Error, "verify", "Transaction verification impossible: "},
        {"a key image off the curve", off_curve_key_image, relay_method::fluff, "", false, false, el::Level::Error,
         "cn", "Exception at [core::handle_incoming_tx()], what="},
        // The prune that ends its admission takes it again at once: the
        // pool is full of better payers.
        {"paying least in a full pool",
         [this](transaction &) {
           const offered_tx best = offers::offer(core_txin_test::build_tx(core(), rng, 16000000000000, 8000000000000));
           admit(best, relay_method::fluff);
           // The limit is the weight of the better payer alone, so one more transaction takes the
           // pool over it and the prune removes the one that pays least. The limit stays set
           // afterwards, so a row added behind this one would meet a full pool.
           pool().set_max_total_weight(best.weight);
         },
         relay_method::fluff, "failed soft fee_too_low", false, false, el::Level::Error, "verify", ""},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      offered_tx o = make_tx();
      r.change(o.tx);
      // The change touched the transaction only. Offering it again derives the blob, id and weight
      // from the changed form; otherwise the intact blob would be sent.
      o = offers::offer(o.tx);
      logs.take();
      // Drained after the change, because the last row admits another transaction while changing,
      // and its event must not count here.
      events.take();
      tx_verification_context tvc = all_flags_set();
      EXPECT_FALSE(incoming(o, r.method, tvc));
      // The exception row returns false with no flag set, so a caller cannot rely on the flags
      // alone to recognise a refusal.
      EXPECT_EQ(r.flags, flags_of(tvc));
      read_lines();
      if (!r.line.empty())
      {
        // Lines in "verify" end with the transaction id, which is appended here. The exception
        // line goes on with the text of the exception, so only its beginning is compared.
        EXPECT_TRUE(saw_prefix(r.level, r.category, r.line + (r.category == "verify" ? hex_of(o.id) : "")));
      }
      EXPECT_FALSE(saw_prefix(el::Level::Error, "verify", "Transaction verification failed: "));
      EXPECT_FALSE(saw_prefix(el::Level::Debug, "cn", "tx added to pool: "));
      EXPECT_EQ(r.in_pool, pool().have_tx(o.id, cryptonote::relay_category::all));
      const auto batches = events.take();
      // Not fatal, so the checks of the lock and of the pool below still run after a mismatch. The
      // condition that follows keeps batches[0] from being read when there is none.
      EXPECT_EQ(r.published ? 1u : 0u, batches.size());
      if (r.published && batches.size() == 1)
      {
        ASSERT_EQ(1u, batches[0].size());
        EXPECT_EQ(o.id, batches[0][0].hash);
        EXPECT_TRUE(batches[0][0].res);
      }
      EXPECT_TRUE(free_for_another_thread(access::intake_lock(core()))) << "the intake lock outlived the call";
      EXPECT_TRUE(pool_test::pool_invariants_hold(pool(), chain()));
    }
  }

  TEST_F(core_tx_intake, a_listener_that_throws_changes_no_outcome)
  {
    // The recorder stores the batch before it runs this, so the batch is still there to be counted
    // after the throw.
    events.during = [] { throw std::runtime_error("listener down"); };
    const offered_tx o = make_tx();
    tx_verification_context tvc{};
    EXPECT_TRUE(incoming(o, relay_method::fluff, tvc));
    EXPECT_EQ("added", flags_of(tvc));
    EXPECT_EQ(1u, events.take().size());
    EXPECT_TRUE(pool().have_tx(o.id, cryptonote::relay_category::broadcasted));
  }

  // ---- the relayed-batch report ---------------------------------------------

  TEST_F(core_tx_intake, a_relayed_batch_publishes_what_just_became_public)
  {
    // Both transactions start as local, stored as 1. Forward and stem raise the record to 2 and 3
    // but keep it private, so there is no event. Fluff and block make it public, 4 and 5, and
    // publish both transactions in one batch.
    struct row
    {
      relay_method method;
      int stored;     // the method stored afterwards
      bool published; // one batch, one event per blob
    };
    using R = relay_method;
    // The method moves up only: none leaves a local record local.
    const row rows[] = {{R::none, 1, false},  {R::local, 1, false}, {R::forward, 2, false},
                        {R::stem, 3, false},  {R::fluff, 4, true},  {R::block, 5, true}};
    for (const row &r : rows)
    {
      SCOPED_TRACE(name_of(r.method));
      const offered_tx a = make_tx();
      const offered_tx b = make_tx();
      admit(a, R::local);
      admit(b, R::local);
      events.take();

      relayed({a.blob, b.blob}, r.method);
      for (const offered_tx *o : {&a, &b})
      {
        // Holds for none and local as well, where the stored method stays 1: the report marks the
        // record as relayed whether or not the method moves.
        EXPECT_TRUE(meta_of(o->id).relayed) << "set_relayed ran";
        EXPECT_EQ(r.stored, stored_method_of(chain().get_db(), o->id));
      }
      const auto batches = events.take();
      if (!r.published)
      {
        EXPECT_TRUE(batches.empty());
        continue;
      }
      ASSERT_EQ(1u, batches.size());
      ASSERT_EQ(2u, batches[0].size());
      EXPECT_EQ(a.id, batches[0][0].hash);
      EXPECT_EQ(b.id, batches[0][1].hash);
      for (size_t i = 0; i < 2; ++i)
      {
        const offered_tx &o = i == 0 ? a : b;
        EXPECT_TRUE(batches[0][i].res);
        EXPECT_EQ(o.blob.size(), batches[0][i].blob_size);
        EXPECT_EQ(o.weight, batches[0][i].weight);
        EXPECT_EQ(o.id, cryptonote::get_transaction_hash(batches[0][i].tx));
      }
    }
  }

  TEST_F(core_tx_intake, a_relayed_batch_keeps_entries_that_were_public_already_without_result)
  {
    const offered_tx fresh = make_tx();
    const offered_tx public_already = make_tx();
    const offered_tx unknown = make_tx();
    admit(fresh, relay_method::local);
    admit(public_already, relay_method::fluff);
    events.take();

    // The one transaction that becomes public stands between the two that do not, so a result
    // attached to the wrong position would show.
    relayed({public_already.blob, fresh.blob, unknown.blob}, relay_method::fluff);
    const auto batches = events.take();
    ASSERT_EQ(1u, batches.size());
    ASSERT_EQ(3u, batches[0].size());
    const bool res[] = {false, true, false};
    const offered_tx *order[] = {&public_already, &fresh, &unknown};
    for (size_t i = 0; i < 3; ++i)
    {
      SCOPED_TRACE(i);
      EXPECT_EQ(res[i], batches[0][i].res);
      EXPECT_EQ(order[i]->id, batches[0][i].hash);
      EXPECT_EQ(order[i]->weight, batches[0][i].weight);
    }
    // The unknown transaction gets an entry in the batch, but reporting it does not admit it to
    // the pool.
    EXPECT_FALSE(pool().have_tx(unknown.id, cryptonote::relay_category::all));

    // Nothing new: no event at all.
    relayed({public_already.blob, unknown.blob}, relay_method::fluff);
    EXPECT_TRUE(events.take().empty());
  }

  TEST_F(core_tx_intake, a_relayed_batch_with_a_bad_blob_changes_nothing)
  {
    const offered_tx a = make_tx();
    const offered_tx c = make_tx();
    admit(a, relay_method::local);
    admit(c, relay_method::local);
    events.take();
    // The copies are taken before the report. The unreadable blob stands between two good ones, so
    // an unchanged first record shows that nothing is applied until the whole batch has parsed.
    const cryptonote::txpool_tx_meta_t before_a = meta_of(a.id), before_c = meta_of(c.id);
    logs.take();

    relayed({a.blob, cryptonote::blobdata("\x02\x00\x01", 3), c.blob}, relay_method::fluff);
    read_lines();
    EXPECT_TRUE(saw(el::Level::Error, "cn", "Failed to parse relayed transaction"));
    EXPECT_TRUE(events.take().empty());
    // set_relayed never ran: the records are byte for byte as they were.
    cryptonote::txpool_tx_meta_t after_a = meta_of(a.id), after_c = meta_of(c.id);
    EXPECT_EQ(0, memcmp(&before_a, &after_a, sizeof(after_a)));
    EXPECT_EQ(0, memcmp(&before_c, &after_c, sizeof(after_c)));

    relayed({}, relay_method::fluff);
    EXPECT_TRUE(events.take().empty());
    // The assignment yields after_a itself, so its address points at the freshly read record. An
    // empty report must leave that as untouched as the failed one did.
    EXPECT_EQ(0, memcmp(&before_a, &(after_a = meta_of(a.id)), sizeof(after_a)));
    EXPECT_EQ(2u, pool().get_pool_tx_count(true));
  }

  TEST_F(core_tx_intake, publish_broadcast_txs_checks_its_lists_and_its_flags)
  {
    const offered_tx o[3] = {make_tx(), make_tx(), make_tx()};
    // The third as a pruned copy: its weight is estimated, not measured.
    transaction pruned;
    // Reads only the base part of the blob, which leaves a transaction marked as pruned, without
    // its prunable signature data.
    ASSERT_TRUE(cryptonote::parse_and_validate_tx_base_from_blob(o[2].blob, pruned));
    ASSERT_TRUE(pruned.pruned);
    const std::vector<cryptonote::blobdata> blobs = {o[0].blob, o[1].blob, o[2].blob};
    const std::vector<crypto::hash> hashes = {o[0].id, o[1].id, o[2].id};
    const std::vector<transaction> txs = {o[0].tx, o[1].tx, pruned};
    using cryptonote::blobdata;
    // Views the first n elements, so a row can present a list that is too short while the vectors
    // stay complete. The decay strips const and reference from the type of v so that its
    // value_type can be named.
    const auto span_of = [](const auto &v, size_t n) { return larch::span<const typename std::decay_t<decltype(v)>::value_type>(v.data(), n); };

    struct row
    {
      const char *what;
      size_t blobs, hashes, txs;
      std::vector<bool> flags;
      bool result;
      bool published;
    };
    // Lists of unequal length give false and no event, even with a flag set. Equal lengths without
    // a set flag give true, also without an event, and four empty lists count as equal.
    const row rows[] = {
        {"three blobs, two hashes", 3, 2, 3, {false, true, false}, false, false},
        {"three blobs, two transactions", 3, 3, 2, {false, true, false}, false, false},
        {"three blobs, two flags", 3, 3, 3, {true, true}, false, false},
        {"no flag set", 3, 3, 3, {false, false, false}, true, false},
        {"one flag of three", 3, 3, 3, {false, true, false}, true, true},
        {"nothing at all", 0, 0, 0, {}, true, false},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      EXPECT_EQ(r.result, access::publish_broadcast_txs(core(), span_of(blobs, r.blobs), span_of(hashes, r.hashes),
                                                        span_of(txs, r.txs), r.flags));
      const auto batches = events.take();
      if (!r.published)
      {
        EXPECT_TRUE(batches.empty());
        continue;
      }
      ASSERT_EQ(1u, batches.size());
      // One set flag publishes the whole batch: the other two transactions are in it as well, with
      // a false result.
      ASSERT_EQ(3u, batches[0].size());
      for (size_t i = 0; i < 3; ++i)
      {
        EXPECT_EQ(r.flags[i], batches[0][i].res) << i;
        EXPECT_EQ(hashes[i], batches[0][i].hash) << i;
        EXPECT_EQ(blobs[i].size(), batches[0][i].blob_size) << i;
      }
      EXPECT_EQ(o[0].weight, batches[0][0].weight);
      EXPECT_EQ(o[1].weight, batches[0][1].weight);
      EXPECT_EQ(cryptonote::get_pruned_transaction_weight(pruned), batches[0][2].weight);
      EXPECT_TRUE(batches[0][2].tx.pruned);
    }
  }

  // ---- the intake lock --------------------------------------------------------

  TEST_F(core_tx_intake, events_are_published_under_the_intake_lock)
  {
    std::vector<bool> free_inside;
    // Runs on the publishing thread, inside the listener, after the recorder has released its own
    // mutex. The probe comes from a different thread, so it fails exactly when the core still
    // holds the intake lock.
    events.during = [&] { free_inside.push_back(free_for_another_thread(access::intake_lock(core()))); };
    const offered_tx a = make_tx();
    const offered_tx b = make_tx();
    admit(a, relay_method::fluff);
    admit(b, relay_method::local);
    relayed({b.blob}, relay_method::fluff);
    // Two entries, not three: the local arrival of b publishes nothing, so the listener runs for
    // the admission of a and for the relay report of b. The outer parentheses keep the macro from
    // splitting its arguments at the comma.
    EXPECT_EQ((std::vector<bool>{false, false}), free_inside);
    EXPECT_EQ(2u, events.take().size());
    EXPECT_TRUE(free_for_another_thread(access::intake_lock(core())));
  }
}
}  // namespace core_tx_intake_test
}
