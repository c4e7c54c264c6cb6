// Admission: the relay-method moves of a transaction seen again, the policy
// and input refusals with their flags and log lines, transactions kept by
// block, and an admission that fails after its key-image insertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "seamed_pool_rig.h"

namespace
{
namespace tx_pool_add_test
{
namespace
{
  using cryptonote::relay_method;
  using cryptonote::txpool_tx_meta_t;
  using pool_test::offered_tx;
  using pool_test::seamed;

  constexpr uint64_t all_bits = ~uint64_t(0);

  using pool_test::flags_of;

  void break_signature(cryptonote::transaction &tx) { pool_test::break_signature(tx); }
  // A range proof changed: the non-input rules fail.
  void break_range_proof(cryptonote::transaction &tx) { tx.rct_signatures.p.bulletproofs_plus[0].A1.bytes[0] ^= 1; }

  // Replaces the random words of the embargo draws with a sequence that
  // starts again on each rewind.
  uint64_t word_counter = 0;
  uint64_t counted_word() { return 0x9e3779b97f4a7c15ull * ++word_counter; }
  void rewind_words() { word_counter = 0; }

  class tx_pool_add : public pool_test::seamed_rig
  {
  protected:
    void SetUp() override
    {
      seamed_rig::SetUp();
      cryptonote::set_pool_random_words(&counted_word);
      make_seamed_pool();
      ASSERT_TRUE(pool().init());
    }

    // A transaction whose extra field is `size` bytes long, built so that
    // every check passes.
    offered_tx tx_with_extra_of(size_t size)
    {
      const offered_tx probe = make_tx();
      std::vector<uint8_t> extra;
      size_t left = size - probe.tx.extra.size();
      while (left > 0)
      {
        // Nonces short enough for a one-byte length; none may start as a
        // payment id.
        const size_t body = std::min<size_t>(127, left - 2);
        extra.push_back(cryptonote::tx_extra_tag_nonce);
        extra.push_back(static_cast<uint8_t>(body));
        extra.insert(extra.end(), body, 'n');
        left -= body + 2;
      }
      tx_checks_chain::built_tx b;
      tx_checks_chain::build_over_store(db(), version, rng, b, {4000000000000, 2000000000000}, 16, {2, 4}, true, 10,
                                        false, extra);
      EXPECT_TRUE(chain().update_next_cumulative_weight_limit());
      return offer(b.tx);
    }

    // Changes the transaction and takes it as it would then travel.
    static void rework(offered_tx &o, const std::function<void(cryptonote::transaction &)> &change)
    {
      change(o.tx);
      o.tx.invalidate_hashes();
      o = offer(o.tx);
    }

    common_test::log_records logs{"*:WARNING,txpool:DEBUG,perf.txpool:INFO", {"txpool", "perf.txpool"}};
  };

  // ---- the moves of the relay method, and the edge cases of admission -----

  // How the record's relay time must look after the second admission.
  enum class relay_time
  {
    never,           // all bits set
    forward_embargo, // the time of storing plus a draw of mean 22
    stem_embargo,    // the time of storing plus a draw of mean 39
    arrival,         // the time of storing itself (the clock stands still)
    first,           // as the first admission left it
  };

  TEST_F(tx_pool_add, relay_method_moves_and_edge_cases)
  {
    const int absent = -1;
    const int untouched = -1;
    const auto m = [](relay_method r) { return static_cast<int>(r); };
    using R = relay_method;
    struct row
    {
      const char *what;
      int first;          // the relay method of a first admission; absent for none
      relay_method again; // the arrival under test
      // Turns the transaction of the first admission into the one that
      // arrives (empty: the same one arrives again).
      std::function<void(offered_tx &)> prepare;
      bool checked;       // the caller has checked the non-input rules
      bool result;
      std::string flags;
      int relay;          // tvc.m_relay afterwards; untouched stays none
      int method;         // the stored method afterwards; absent for none
      bool rewritten;     // the record carries the arrival's receive time
      relay_time relayed_at;
      bool double_spend_seen;
      std::string line;   // a txpool line that must be logged ("" none)
    };
    const auto expire = [this](offered_tx &o) { seamed::expired(pool()).insert(o.id); };
    const auto unlock_later = [](offered_tx &o) {
      rework(o, [](cryptonote::transaction &tx) { tx.unlock_time = 5; });
    };
    const auto bad_signature = [](offered_tx &o) { rework(o, break_signature); };
    const auto bad_range_proof = [](offered_tx &o) { rework(o, break_range_proof); };
    const auto fee_of_zero = [](offered_tx &o) {
      rework(o, [](cryptonote::transaction &tx) { tx.rct_signatures.txnFee = 0; });
    };
    const auto throwing_fee_check = [this](offered_tx &) {
      store->before = pool_test::refuse("get_block_already_generated_coins");
    };
    const auto weightless = [](offered_tx &o) { o.weight = 0; };
    const auto extra_of_1060 = [this](offered_tx &o) {
      o = tx_with_extra_of(1060);
      ASSERT_EQ(1060u, o.tx.extra.size());
    };
    const auto extra_of_1061 = [this](offered_tx &o) {
      o = tx_with_extra_of(1060);
      rework(o, [](cryptonote::transaction &tx) { tx.extra.push_back(0); });
      ASSERT_EQ(1061u, o.tx.extra.size());
    };
    const std::string double_spent = "used already spent key images";
    const std::string duplicate = "internal error: try to insert duplicate iterator in key_image set";

    const row rows[] = {
        // Stored local, forward or stem, arriving equal or lower but not stem.
        {"local, then local", m(R::local), R::local, {}, false, true, "", m(R::local), m(R::local), false, relay_time::first, false, ""},
        {"local, then none", m(R::local), R::none, {}, false, true, "", m(R::none), m(R::local), false, relay_time::first, false, ""},
        {"forward, then forward", m(R::forward), R::forward, {}, false, true, "", untouched, m(R::forward), false, relay_time::first, false, ""},
        {"forward, then local", m(R::forward), R::local, {}, false, true, "", m(R::local), m(R::forward), false, relay_time::first, false, ""},
        {"stem, then forward", m(R::stem), R::forward, {}, false, true, "", untouched, m(R::stem), false, relay_time::first, false, ""},
        {"stem, then local: unchanged", m(R::stem), R::local, {}, false, true, "", m(R::local), m(R::stem), false, relay_time::first, false, ""},
        // Stem seen again in its stem phase goes public.
        {"stem, then stem", m(R::stem), R::stem, {}, false, true, "", m(R::fluff), m(R::fluff), true, relay_time::never, false, ""},
        {"local, then stem", m(R::local), R::stem, {}, false, true, "", m(R::stem), m(R::stem), true, relay_time::stem_embargo, false, ""},
        {"forward, then stem", m(R::forward), R::stem, {}, false, true, "", m(R::stem), m(R::stem), true, relay_time::stem_embargo, false, ""},
        {"local, then forward", m(R::local), R::forward, {}, false, true, "", untouched, m(R::forward), true, relay_time::forward_embargo, false, ""},
        {"local, then fluff", m(R::local), R::fluff, {}, false, true, "", m(R::fluff), m(R::fluff), true, relay_time::never, false, ""},
        {"forward, then fluff", m(R::forward), R::fluff, {}, false, true, "", m(R::fluff), m(R::fluff), true, relay_time::never, false, ""},
        {"stem, then fluff", m(R::stem), R::fluff, {}, false, true, "", m(R::fluff), m(R::fluff), true, relay_time::never, false, ""},
        {"local, then block", m(R::local), R::block, {}, false, true, "", m(R::block), m(R::block), true, relay_time::never, false, ""},
        {"forward, then block", m(R::forward), R::block, {}, false, true, "", m(R::block), m(R::block), true, relay_time::never, false, ""},
        {"stem, then block", m(R::stem), R::block, {}, false, true, "", m(R::block), m(R::block), true, relay_time::never, false, ""},
        // A public record is listed under its key images already, and the
        // key-image index refuses to list it twice.
        {"none, then block", m(R::none), R::block, {}, false, false, "failed", untouched, m(R::none), false, relay_time::first, false, duplicate},
        {"fluff, then block", m(R::fluff), R::block, {}, false, false, "failed", untouched, m(R::fluff), false, relay_time::first, false, duplicate},
        {"block, then block", m(R::block), R::block, {}, false, true, "", m(R::block), m(R::block), false, relay_time::first, false, ""},
        {"none, then local", m(R::none), R::local, {}, false, false, "failed soft double_spend", untouched, m(R::none), false, relay_time::first, true, double_spent},
        {"fluff, then stem", m(R::fluff), R::stem, {}, false, false, "failed soft double_spend", untouched, m(R::fluff), false, relay_time::first, true, double_spent},
        {"fluff, then fluff", m(R::fluff), R::fluff, {}, false, false, "failed soft double_spend", untouched, m(R::fluff), false, relay_time::first, true, double_spent},
        {"block, then fluff", m(R::block), R::fluff, {}, false, false, "failed soft double_spend", untouched, m(R::block), false, relay_time::first, true, double_spent},
        {"block, then none", m(R::block), R::none, {}, false, false, "failed soft double_spend", untouched, m(R::block), false, relay_time::first, true, double_spent},
        // Edge cases of a first arrival.
        {"extra of 1060 bytes", absent, R::fluff, extra_of_1060, false, true, "added", m(R::fluff), m(R::fluff), true, relay_time::never, false, ""},
        {"extra of 1061 bytes", absent, R::fluff, extra_of_1061, false, false, "failed soft extra_too_big", untouched, absent, false, relay_time::first, false,
         "transaction tx-extra is too big: 1061 bytes, the limit is: 1060"},
        {"unlock time on its own", absent, R::fluff, unlock_later, false, false, "failed soft nonzero_unlock", untouched, absent, false, relay_time::first, false,
         "transaction unlock time is not zero: 5"},
        {"unlock time inside a block", absent, R::block, unlock_later, false, true, "impossible added", m(R::block), m(R::block), true, relay_time::arrival, false, ""},
        {"expired on its own", absent, R::fluff, expire, false, false, "failed", untouched, absent, false, relay_time::first, false, ""},
        {"expired inside a block", absent, R::block, expire, false, true, "added", m(R::block), m(R::block), true, relay_time::never, false, ""},
        {"a fee check that throws", absent, R::fluff, throwing_fee_check, false, false, "failed soft fee_too_low", untouched, absent, false, relay_time::first, false, ""},
        {"non-input rules run without a checked version", absent, R::block, bad_range_proof, false, false, "failed invalid_input", untouched, absent, false, relay_time::first, false,
         "failed non-input consensus rule checks"},
        {"non-input rules skipped at the checked version", absent, R::block, bad_range_proof, true, true, "impossible added", m(R::block), m(R::block), true, relay_time::arrival, false, ""},
        {"kept by block, inputs failing", absent, R::block, bad_signature, false, true, "impossible added", m(R::block), m(R::block), true, relay_time::arrival, false, ""},
        // The original stays in the pool as fluff; the changed copy spends
        // the same key images.
        {"kept by block, inputs failing, key images spent in the pool", m(R::fluff), R::block, bad_signature, false, true, "impossible added", m(R::block), m(R::block), true,
         relay_time::arrival, true, ""},
        {"weight 0", absent, R::fluff, weightless, false, true, "added", m(R::fluff), m(R::fluff), true, relay_time::never, false, ""},
        {"forward on first arrival", absent, R::forward, {}, false, true, "added", untouched, m(R::forward), true, relay_time::forward_embargo, false, ""},
        {"stored fee 0", absent, R::block, fee_of_zero, true, true, "impossible added", untouched, m(R::block), true, relay_time::arrival, false, ""},
    };

    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      const uint64_t t0 = now();
      offered_tx first = make_tx();
      if (r.first != absent)
      {
        bool ok = false;
        const cryptonote::tx_verification_context tvc = admit(first, static_cast<relay_method>(r.first), &ok);
        ASSERT_TRUE(ok) << flags_of(tvc);
        ASSERT_TRUE(tvc.m_added_to_pool);
        EXPECT_TRUE(invariants_hold());
      }
      offered_tx arriving = first;
      if (r.prepare)
        r.prepare(arriving);
      ASSERT_FALSE(HasFatalFailure());
      txpool_tx_meta_t prior{};
      const bool arriving_was_stored = stored_meta(arriving.id, prior);

      step(100);
      const uint64_t t1 = now();
      seamed::next_relay_check(pool()) = static_cast<std::time_t>(t1 + 100000);
      rewind_words();
      const uint64_t forward_embargo = t1 + seamed::draw(22);
      rewind_words();
      const uint64_t stem_embargo = t1 + seamed::draw(39);
      rewind_words();
      const size_t weight_before = pool().get_total_weight();
      const uint64_t cookie_before = pool().cookie();
      logs.take();

      bool result = !r.result;
      const cryptonote::tx_verification_context tvc = admit(arriving, r.again, &result, r.checked ? version : 0);
      store->before = nullptr;
      const std::vector<common_test::record> lines = logs.take();
      EXPECT_TRUE(invariants_hold());

      EXPECT_EQ(r.result, result);
      EXPECT_EQ(r.flags, flags_of(tvc));
      EXPECT_EQ(r.relay == untouched ? m(R::none) : r.relay, m(tvc.m_relay));
      EXPECT_EQ(r.method, pool_test::stored_method(db(), arriving.id));
      EXPECT_EQ(weight_before + (tvc.m_added_to_pool ? arriving.weight : 0), pool().get_total_weight())
          << "the weight counts only what was added";
      EXPECT_EQ(cookie_before != pool().cookie(), result || r.double_spend_seen)
          << "a success moves the change counter";

      txpool_tx_meta_t after{};
      if (r.method != absent)
      {
        ASSERT_TRUE(stored_meta(arriving.id, after));
        EXPECT_EQ(r.rewritten ? t1 : t0, after.receive_time);
        EXPECT_EQ(static_cast<bool>(r.double_spend_seen), static_cast<bool>(after.double_spend_seen));
        uint64_t expected_relay_time = 0;
        switch (r.relayed_at)
        {
        case relay_time::never: expected_relay_time = all_bits; break;
        case relay_time::forward_embargo: expected_relay_time = forward_embargo; break;
        case relay_time::stem_embargo: expected_relay_time = stem_embargo; break;
        case relay_time::arrival: expected_relay_time = t1; break;
        case relay_time::first: expected_relay_time = prior.last_relayed_time; break;
        }
        EXPECT_EQ(expected_relay_time, after.last_relayed_time);
        const bool embargo = r.relayed_at == relay_time::forward_embargo || r.relayed_at == relay_time::stem_embargo;
        EXPECT_EQ(static_cast<std::time_t>(embargo ? expected_relay_time : t1 + 100000),
                  seamed::next_relay_check(pool()).load())
            << "an embargo ending before the next relay scan brings the scan forward";
        if (tvc.m_verification_impossible)
        {
          EXPECT_EQ(0u, after.max_used_block_height);
          EXPECT_EQ(crypto::hash{}, after.max_used_block_id);
          EXPECT_EQ(1u, seamed::parsed(pool()).count(arriving.id)) << "kept parsed for taking it out";
        }
        else if (r.rewritten)
        {
          EXPECT_NE(0u, after.max_used_block_height);
        }
        if (!r.rewritten && arriving_was_stored)
        {
          txpool_tx_meta_t unchanged = prior;
          unchanged.double_spend_seen = after.double_spend_seen;
          EXPECT_EQ(0, memcmp(&unchanged, &after, sizeof(after))) << "nothing written";
        }
        // The fee index holds the id once, keyed by what the record holds.
        size_t entries = 0;
        for (const auto &e : pool_test::invariants::sorted(pool()))
          if (e.second == arriving.id)
          {
            ++entries;
            const double per_byte = after.weight ? double(after.fee) / double(after.weight) : double(after.fee);
            EXPECT_EQ(per_byte, e.first.first);
          }
        EXPECT_EQ(1u, entries);
      }

      // The pool's lines: the expected one, and the added line on success.
      std::vector<std::string> txpool_lines;
      for (const common_test::record &l : lines)
        if (l.category == "txpool" && l.level != el::Level::Debug && l.level != el::Level::Trace)
          txpool_lines.push_back(l.message);
      if (!r.line.empty())
      {
        bool seen = false;
        for (const std::string &l : txpool_lines)
          seen = seen || l.find(r.line) != std::string::npos;
        EXPECT_TRUE(seen) << r.line;
      }
      if (result)
      {
        std::ostringstream added;
        const double per_byte = arriving.weight ? double(arriving.fee) / double(arriving.weight) : double(arriving.fee);
        added << "Transaction added to pool: txid " << pool_test::logged(arriving.id) << " weight: " << arriving.weight
              << " fee/byte: " << per_byte << ", count: " << seamed::added(pool()).size();
        EXPECT_EQ(1, std::count(txpool_lines.begin(), txpool_lines.end(), added.str())) << added.str();
      }
      else if (r.line.empty())
      {
        EXPECT_TRUE(txpool_lines.empty()) << "refused without a line: " << txpool_lines.front();
      }
    }
  }
}

namespace
{
  // ---- refusals: flags, lines and what is left ------------------------------

  // A clock that moves on by a second every time it is read.
  std::atomic<uint64_t> ticking_seconds{0};
  uint64_t read_ticking_clock() { return ticking_seconds++; }

  // The relay time of a record is counted from the time it is stored, read
  // after the input checks; its receive time was read before them. A clock
  // that moves on at every reading tells the two apart.
  TEST_F(tx_pool_add, the_relay_time_is_counted_from_the_storing_not_the_arrival)
  {
    struct row
    {
      const char *what;
      relay_method how;
      bool failing_inputs;
      double embargo_mean; // 0: no embargo, the relay time is the storing time
    };
    const row rows[] = {
        {"kept by block, inputs failing", relay_method::block, true, 0},
        {"forward", relay_method::forward, false, 22},
        {"stem", relay_method::stem, false, 39},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      offered_tx o = make_tx();
      if (r.failing_inputs)
        rework(o, break_signature);
      seamed::next_relay_check(pool()) = std::numeric_limits<std::time_t>::max();
      rewind_words();
      const uint64_t embargo = r.embargo_mean ? seamed::draw(r.embargo_mean) : 0;
      rewind_words();
      ticking_seconds = now();
      cryptonote::set_chain_clock(&read_ticking_clock);
      bool result = false;
      const cryptonote::tx_verification_context tvc = admit(o, r.how, &result);
      cryptonote::set_chain_clock(nullptr);
      ASSERT_TRUE(result);
      EXPECT_EQ(r.failing_inputs, static_cast<bool>(tvc.m_verification_impossible));
      txpool_tx_meta_t meta{};
      ASSERT_TRUE(stored_meta(o.id, meta));
      EXPECT_LT(meta.receive_time, meta.last_relayed_time - embargo);
      EXPECT_LT(meta.last_relayed_time - embargo, ticking_seconds.load()) << "read during the admission";
      if (r.embargo_mean)
      {
        EXPECT_EQ(static_cast<std::time_t>(meta.last_relayed_time), seamed::next_relay_check(pool()).load());
      }
      EXPECT_TRUE(invariants_hold());
    }
  }

  TEST_F(tx_pool_add, refusals_set_their_flags_and_log_their_lines)
  {
    const auto info = el::Level::Info;
    const auto error = el::Level::Error;
    struct row
    {
      const char *what;
      relay_method stored;                     // fluff or local: a copy already in the pool; none: nothing
      relay_method again;                      // how the refused one arrives
      std::function<void(offered_tx &)> prepare; // from the stored transaction to the refused one
      bool checked;
      std::string flags;
      el::Level level;
      std::string line;                        // the one txpool line ("" none); "%id" is the refused id
    };
    const auto nothing = [](offered_tx &) {};
    const row rows[] = {
        {"expired", relay_method::none, relay_method::fluff,
         [this](offered_tx &o) { seamed::expired(pool()).insert(o.id); }, false, "failed", info, ""},
        {"fee too low", relay_method::none, relay_method::fluff, [](offered_tx &o) { o.weight *= 1000; }, false,
         "failed soft fee_too_low", info, ""},
        {"fee check throws", relay_method::none, relay_method::fluff,
         [this](offered_tx &) { store->before = pool_test::refuse("get_block_already_generated_coins"); }, false,
         "failed soft fee_too_low", info, ""},
        {"extra over 1060 bytes", relay_method::none, relay_method::fluff,
         [](offered_tx &o) { rework(o, [](cryptonote::transaction &tx) { tx.extra.resize(1061, 0); }); }, false,
         "failed soft extra_too_big", info, "transaction tx-extra is too big: 1061 bytes, the limit is: 1060"},
        {"unlock time not 0", relay_method::none, relay_method::fluff,
         [](offered_tx &o) { rework(o, [](cryptonote::transaction &tx) { tx.unlock_time = 5; }); }, false,
         "failed soft nonzero_unlock", info, "transaction unlock time is not zero: 5"},
        {"key image already spent", relay_method::fluff, relay_method::fluff,
         [](offered_tx &o) { rework(o, break_signature); }, false, "failed soft double_spend", info,
         "Transaction with id= %id used already spent key images"},
        {"non-input rules fail", relay_method::none, relay_method::fluff,
         [](offered_tx &o) { rework(o, break_range_proof); }, false, "failed invalid_input", info,
         "transaction %id failed non-input consensus rule checks"},
        {"inputs fail", relay_method::none, relay_method::fluff, [](offered_tx &o) { rework(o, break_signature); },
         false, "failed invalid_input", info, "tx used wrong inputs, rejected"},
        {"key-image insertion fails", relay_method::fluff, relay_method::block, nothing, false, "failed", error,
         "internal error: try to insert duplicate iterator in key_image set"},
        // Inputs failing inside a block, under the id of a stored copy: the
        // store refuses the second record.
        {"exception while storing a kept transaction", relay_method::local, relay_method::block,
         [](offered_tx &o) {
           const crypto::hash id = o.id;
           rework(o, break_signature);
           o.id = id;
         },
         false, "failed", error,
         "Error adding transaction to txpool: Attempting to add txpool tx metadata that's already in the db"},
        {"exception while storing a kept transaction, refusing store", relay_method::none, relay_method::block,
         [this](offered_tx &o) {
           rework(o, break_signature);
           store->before = pool_test::refuse("add_txpool_tx");
         },
         false, "failed", error, "Error adding transaction to txpool: injected failure of add_txpool_tx"},
        {"exception while storing", relay_method::none, relay_method::fluff,
         [this](offered_tx &) { store->before = pool_test::refuse("add_txpool_tx"); }, false, "failed", error,
         "internal error: error adding transaction to txpool: injected failure of add_txpool_tx"},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      offered_tx first = make_tx();
      if (r.stored != relay_method::none)
      {
        bool ok = false;
        admit(first, r.stored, &ok);
        ASSERT_TRUE(ok);
      }
      offered_tx refused = first;
      r.prepare(refused);
      const size_t weight = pool().get_total_weight();
      const uint64_t count = pool().get_pool_tx_count(true);
      logs.take();

      bool result = true;
      const cryptonote::tx_verification_context tvc = admit(refused, r.again, &result, r.checked ? version : 0);
      store->before = nullptr;
      EXPECT_TRUE(invariants_hold());
      EXPECT_FALSE(result);
      EXPECT_EQ(r.flags, flags_of(tvc));
      EXPECT_EQ(cryptonote::relay_method::none, tvc.m_relay);
      EXPECT_EQ(weight, pool().get_total_weight());
      EXPECT_EQ(count, pool().get_pool_tx_count(true));

      std::vector<common_test::record> lines;
      for (const common_test::record &l : logs.take())
        if (l.category == "txpool" && l.level != el::Level::Debug && l.level != el::Level::Trace)
          lines.push_back(l);
      if (r.line.empty())
      {
        EXPECT_TRUE(lines.empty()) << lines.front().message;
      }
      else
      {
        std::string expected = r.line;
        const size_t at = expected.find("%id");
        if (at != std::string::npos)
          expected.replace(at, 3, pool_test::logged(refused.id));
        ASSERT_EQ(1u, lines.size()) << lines.back().message;
        EXPECT_EQ(expected, lines[0].message);
        EXPECT_EQ(r.level, lines[0].level);
      }
      if (r.stored == relay_method::fluff && r.again == relay_method::fluff)
      {
        txpool_tx_meta_t spender;
        ASSERT_TRUE(stored_meta(first.id, spender));
        EXPECT_TRUE(spender.double_spend_seen) << "the pool transaction it conflicts with is marked";
      }
    }
  }

  // ---- a failure after the key images went in -------------------------------

  // The key images an admission inserted go again when the store refuses the
  // transaction: otherwise the pool lists a spender the store does not hold
  // and refuses every later spend of those outputs as a double spend.
  TEST_F(tx_pool_add, a_refused_store_write_takes_the_key_images_back)
  {
    struct row
    {
      const char *what;
      relay_method how;
      bool break_inputs; // inside a block with failing inputs
      const char *op;    // the store write that throws
    };
    const row rows[] = {
        {"on its own, the record write", relay_method::fluff, false, "add_txpool_tx"},
        {"a stem arrival", relay_method::stem, false, "add_txpool_tx"},
        {"inside a block", relay_method::block, false, "add_txpool_tx"},
        {"inside a block with failing inputs", relay_method::block, true, "add_txpool_tx"},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      offered_tx o = make_tx();
      if (r.break_inputs)
        rework(o, break_signature);
      const uint64_t count = pool().get_pool_tx_count(true);
      store->before = pool_test::refuse(r.op);
      bool result = true;
      admit(o, r.how, &result, r.break_inputs ? version : 0);
      store->before = nullptr;
      EXPECT_FALSE(result);
      EXPECT_TRUE(invariants_hold());
      EXPECT_EQ(count, pool().get_pool_tx_count(true));
      for (const cryptonote::txin_v &in : o.tx.vin)
        EXPECT_EQ(0u, pool_test::invariants::spenders(pool()).count(boost::get<cryptonote::txin_to_key>(in).k_image));
      for (const auto &e : pool_test::invariants::sorted(pool()))
        EXPECT_NE(o.id, e.second);
      EXPECT_EQ(0u, seamed::added(pool()).count(o.id));

      // The same spend is welcome once the store takes it.
      const cryptonote::tx_verification_context tvc = admit(o, r.how, &result, r.break_inputs ? version : 0);
      EXPECT_TRUE(result) << flags_of(tvc);
      EXPECT_TRUE(tvc.m_added_to_pool);
      EXPECT_FALSE(tvc.m_double_spend);
      EXPECT_TRUE(invariants_hold());
    }
  }
}

namespace
{
  // The chain's form: id, blob and weight come from the transaction itself.
  TEST_F(tx_pool_add, the_short_form_serialises_hashes_and_weighs)
  {
    offered_tx o = make_tx();
    cryptonote::transaction tx = o.tx;
    tx.invalidate_hashes();
    cryptonote::tx_verification_context tvc{};
    EXPECT_TRUE(pool().add_tx(tx, tvc, relay_method::block, true, version, version)) << flags_of(tvc);
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ("added", flags_of(tvc));
    cryptonote::blobdata stored;
    ASSERT_TRUE(pool().get_pool_tx_blob(o.id, stored, cryptonote::relay_category::all));
    EXPECT_EQ(o.blob, stored);
    txpool_tx_meta_t meta;
    ASSERT_TRUE(stored_meta(o.id, meta));
    EXPECT_EQ(o.weight, meta.weight);
    EXPECT_EQ(o.fee, meta.fee);
    EXPECT_TRUE(meta.relayed);
    EXPECT_EQ(relay_method::block, meta.get_relay_method());
    EXPECT_EQ(o.weight, pool().get_total_weight());
  }
}
}  // namespace tx_pool_add_test
}
