#include <gtest/gtest.h>

#include <string.h>

#include <boost/program_options.hpp>

#include <string>
#include <vector>

#include "blockchain_db/blockchain_db.h"
#include "unbuilt_operations.h"

namespace
{
namespace blockchain_db_test
{
namespace
{
  using cryptonote::relay_category;
  using cryptonote::relay_method;
  using cryptonote::txpool_tx_meta_t;

  // The five relay flags from bits 0..4 of n: kept_by_block, do_not_relay,
  // is_local, is_forwarding, is_stem (the weights of the method's code).
  txpool_tx_meta_t meta_with_flags(unsigned n)
  {
    // Zeroed first, so fields outside the five flags cannot vary between runs. For example, n = 5
    // sets kept_by_block and is_local.
    txpool_tx_meta_t m{};
    m.kept_by_block = n & 1;
    m.do_not_relay = (n >> 1) & 1;
    m.is_local = (n >> 2) & 1;
    m.is_forwarding = (n >> 3) & 1;
    m.is_stem = (n >> 4) & 1;
    return m;
  }

  // Goes through all 32 combinations, so an ambiguous record is covered as well as the five proper
  // ones.
  TEST(txpool_meta, relay_method_of_every_flag_set)
  {
    // Exactly one flag names a method; no flag or several read as fluff.
    for (unsigned n = 0; n < 32; ++n)
    {
      // Stays in force for values the switch does not list, such as n = 3, where kept_by_block and
      // do_not_relay are both set.
      relay_method expected = relay_method::fluff;
      switch (n)
      {
      case 1: expected = relay_method::block; break;
      case 2: expected = relay_method::none; break;
      case 4: expected = relay_method::local; break;
      case 8: expected = relay_method::forward; break;
      case 16: expected = relay_method::stem; break;
      }
      EXPECT_EQ(expected, meta_with_flags(n).get_relay_method()) << "flags " << n;
    }
  }

  // Pins the position of the fields in memory by copying the object out as bytes. Reordering or
  // resizing a field would change how the same bytes are read.
  TEST(txpool_meta, layout_puts_the_flag_bits_in_byte_115)
  {
    txpool_tx_meta_t m{};
    m.double_spend_seen = 1;
    m.is_local = 1;
    m.is_forwarding = 1;
    unsigned char bytes[sizeof(m)];
    memcpy(bytes, &m, sizeof(m));
    // 0x15 is binary 10101: bits 0, 2 and 4 for the three flags set, with the bits between them
    // clear.
    EXPECT_EQ(0x15, bytes[115]);
    m = txpool_tx_meta_t{};
    // Three different values, so two swapped bytes would show up.
    m.kept_by_block = 1;
    m.relayed = 2;
    m.do_not_relay = 3;
    memcpy(bytes, &m, sizeof(m));
    EXPECT_EQ(1, bytes[112]);
    EXPECT_EQ(2, bytes[113]);
    EXPECT_EQ(3, bytes[114]);
  }

  TEST(txpool_meta, set_and_upgrade_keep_the_other_bits)
  {
    txpool_tx_meta_t m{};
    // Sets neighbours of the relay flags beforehand, so a method change that overwrites more than
    // its own bits is noticed.
    m.double_spend_seen = 1;
    m.pruned = 1;
    m.relayed = 1;
    // The record is not reset between rounds. A flag left over from the previous method would make
    // two flags set, which reads as fluff and fails the comparison.
    for (relay_method r : {relay_method::none, relay_method::local, relay_method::forward, relay_method::stem,
                           relay_method::fluff, relay_method::block})
    {
      m.set_relay_method(r);
      EXPECT_EQ(r, m.get_relay_method());
      EXPECT_EQ(1, m.double_spend_seen);
      EXPECT_EQ(1, m.pruned);
      EXPECT_EQ(1, m.relayed);
    }
    // An upgrade moves in one direction: from block to fluff it is refused and the record keeps
    // its flag, while from local to stem it succeeds and clears the old flag.
    m.set_relay_method(relay_method::block);
    EXPECT_FALSE(m.upgrade_relay_method(relay_method::fluff));
    EXPECT_EQ(1, m.kept_by_block);
    m.set_relay_method(relay_method::local);
    EXPECT_TRUE(m.upgrade_relay_method(relay_method::stem));
    EXPECT_EQ(0, m.is_local);
    EXPECT_EQ(1, m.is_stem);
    EXPECT_EQ(relay_method::stem, m.get_relay_method());
  }

  TEST(txpool_meta, categories_match_their_methods)
  {
    // Rows: category; columns: none, local, forward, stem, fluff, block.
    struct case_t
    {
      unsigned category;
      // Indexed by the numeric value of the relay method, so the columns depend on the order of
      // that enumeration.
      bool matches[6];
    };
    // The first four categories all accept fluff and block and differ in the other methods; the
    // value 4 accepts nothing.
    const case_t cases[] = {
        {0, {false, false, false, false, true, true}},
        {1, {false, true, true, true, true, true}},
        {2, {true, false, false, false, true, true}},
        {3, {true, true, true, true, true, true}},
        {4, {false, false, false, false, false, false}},
    };
    for (const case_t &c : cases)
      for (unsigned m = 0; m < 6; ++m)
        EXPECT_EQ(c.matches[m], cryptonote::matches_category(static_cast<relay_method>(m),
                                                              static_cast<relay_category>(c.category)))
            << "category " << c.category << " method " << m;
  }

  // A store that only records the transaction calls the guards make.
  class guarded_store : public db_test::unbuilt_store
  {
  public:
    // The result is settable so a test can play the case where a batch is already running and this
    // caller did not begin one.
    bool batch_start(uint64_t, uint64_t) override { calls += "batch_start "; return start_result; }
    void batch_stop() override
    {
      // Recorded before the throw, so a refused stop still appears in the trace.
      calls += "batch_stop ";
      if (throw_on_stop)
        throw cryptonote::DB_ERROR("refused");
    }
    void batch_abort() override { calls += "batch_abort "; }
    void block_wtxn_start() override { calls += "wstart "; }
    void block_wtxn_stop() override { calls += "wstop "; }
    void block_wtxn_abort() override { calls += "wabort "; }
    // Returns true only when no read was open, which tells a nested guard that the transaction
    // belongs to someone else. Returning true each time would make the inner guard close the outer
    // one's read.
    bool block_rtxn_start() const override
    {
      calls += "rstart ";
      const bool began = !reading;
      reading = true;
      return began;
    }
    void block_rtxn_stop() const override { calls += "rstop "; reading = false; }
    void block_rtxn_abort() const override { calls += "rabort "; reading = false; }

    // Mutable because the read transaction calls are const and still have to be recorded.
    mutable std::string calls;
    mutable bool reading = false;
    bool start_result = true;
    bool throw_on_stop = false;
  };

  // Each block lets a guard go out of scope before the trace is compared, so what the destructor
  // does is part of the expected string.
  TEST(transaction_guards, end_only_what_they_began)
  {
    guarded_store db;
    {
      cryptonote::db_rtxn_guard outer(db);
      {
        cryptonote::db_rtxn_guard inner(&db);
      }
      // The inner guard has been destroyed by now, and the read must still be open for the outer
      // one.
      EXPECT_TRUE(db.reading);
    }
    EXPECT_EQ("rstart rstart rstop ", db.calls);

    db.calls.clear();
    {
      cryptonote::db_wtxn_guard w(db);
      // After an explicit abort the destructor adds nothing: no stop and no second abort.
      w.abort();
    }
    EXPECT_EQ("wstart wabort ", db.calls);

    db.calls.clear();
    {
      cryptonote::LockedTXN outer_batch(db);
      outer_batch.commit();
    }
    EXPECT_EQ("batch_start batch_stop ", db.calls);

    db.calls.clear();
    db.start_result = false;
    {
      // The batch was not begun here, so neither the commit nor the destructor may touch it; the
      // trace ends after the start.
      cryptonote::LockedTXN inside_another(db);
      inside_another.commit();
    }
    EXPECT_EQ("batch_start ", db.calls);

    // A refused stop is filtered; the destructor then aborts.
    db.calls.clear();
    db.start_result = true;
    db.throw_on_stop = true;
    {
      cryptonote::LockedTXN refused(db);
      // The exception from the stop must not leave the commit. The batch then counts as
      // unfinished, which is why an abort follows.
      refused.commit();
    }
    EXPECT_EQ("batch_start batch_stop batch_abort ", db.calls);
  }

  // A store whose list lookup and height only record that they were asked,
  // and whether a read transaction was open then.
  class listing_store : public guarded_store
  {
  public:
    void get_output_key(const larch::span<const uint64_t> &amounts, const std::vector<uint64_t> &offsets,
                        std::vector<cryptonote::output_data_t> &outputs, bool allow_partial) const override
    {
      // The word in front reveals a lookup made outside a read transaction, so the expected traces
      // below also prove that the guard was open.
      calls += std::string(reading ? "" : "unguarded ") + (allow_partial ? "partial-lookup " : "lookup ");
      if (fail)
        throw cryptonote::OUTPUT_DNE("absent");
      // Gives each output a height of amount plus offset, with a single amount shared by all
      // offsets. Amounts {100, 200} with offsets {1, 2} give 101 and 202, which shows that pairs
      // were not mixed up.
      outputs.assign(offsets.size(), cryptonote::output_data_t{});
      for (size_t i = 0; i < offsets.size(); ++i)
        outputs[i].height = amounts[amounts.size() == 1 ? 0 : i] + offsets[i];
    }
    uint64_t height() const override
    {
      calls += reading ? "height " : "unguarded height ";
      return 7;
    }
    bool fail = false;
  };

  // The keys and the height must come from one read transaction, so that the height describes the
  // same state of the store as the outputs.
  TEST(store_lookups, output_keys_and_height_share_one_read_transaction)
  {
    listing_store db;
    const uint64_t amounts[] = {100, 200};
    std::vector<cryptonote::output_data_t> outs;
    EXPECT_EQ(7u, db.get_output_key_and_height(larch::span<const uint64_t>(amounts, 2), {1, 2}, outs));
    EXPECT_EQ("rstart lookup height rstop ", db.calls);
    ASSERT_EQ(2u, outs.size());
    EXPECT_EQ(101u, outs[0].height);
    EXPECT_EQ(202u, outs[1].height);

    // A failed lookup ends the transaction it began.
    db.calls.clear();
    db.fail = true;
    // The exception reaches the caller, the height is not asked for, and the read is still closed
    // on the way out.
    EXPECT_THROW(db.get_output_key_and_height(larch::span<const uint64_t>(amounts, 1), {1}, outs),
                 cryptonote::OUTPUT_DNE);
    EXPECT_EQ("rstart lookup rstop ", db.calls);
    EXPECT_FALSE(db.reading);
  }

  // A pool of one record, or one whose read fails.
  class one_record_pool : public db_test::unbuilt_store
  {
  public:
    // Ignores the id. A failure takes precedence over absence, and in both cases `meta` is left
    // untouched.
    bool get_txpool_tx_meta(const crypto::hash &, txpool_tx_meta_t &meta) const override
    {
      if (fail)
        throw cryptonote::DB_ERROR("read failed");
      if (!present)
        return false;
      meta = record;
      return true;
    }
    bool batch_start(uint64_t, uint64_t) override { return false; }
    void batch_stop() override {}
    void batch_abort() override {}
    void block_wtxn_start() override {}
    void block_wtxn_stop() override {}
    void block_wtxn_abort() override {}
    bool block_rtxn_start() const override { return false; }
    void block_rtxn_stop() const override {}
    void block_rtxn_abort() const override {}

    txpool_tx_meta_t record{};
    bool present = true;
    bool fail = false;
  };

  TEST(txpool_meta, a_missing_or_unreadable_record_matches_no_category)
  {
    one_record_pool pool;
    pool.record.set_relay_method(relay_method::none);
    EXPECT_FALSE(pool.txpool_tx_matches_category(crypto::hash{}, relay_category::broadcasted));
    // The same record matches here, so the refusals that follow come from the missing or failing
    // read and not from the record.
    EXPECT_TRUE(pool.txpool_tx_matches_category(crypto::hash{}, relay_category::broadcasted_or_none));
    pool.present = false;
    EXPECT_FALSE(pool.txpool_tx_matches_category(crypto::hash{}, relay_category::all));
    pool.present = true;
    pool.fail = true;
    // The store's exception is turned into a plain false and does not reach the caller.
    EXPECT_FALSE(pool.txpool_tx_matches_category(crypto::hash{}, relay_category::all));
  }

  TEST(store_options, sync_mode_and_salvage_with_their_defaults)
  {
    boost::program_options::options_description desc;
    cryptonote::BlockchainDB::init_options(desc);
    boost::program_options::variables_map vm;
    // Just the program name, so the values read below can come only from the registered defaults.
    const char *argv[] = {"node"};
    boost::program_options::store(boost::program_options::parse_command_line(1, argv, desc), vm);
    EXPECT_EQ("fast:async:250000000bytes", vm["db-sync-mode"].as<std::string>());
    EXPECT_FALSE(vm["db-salvage"].as<bool>());
  }

  TEST(db_exceptions, carry_their_message_and_share_the_root)
  {
    try
    {
      throw cryptonote::KEY_IMAGE_EXISTS(std::string("spent"));
    }
    catch (const cryptonote::DB_EXCEPTION &e)
    {
      EXPECT_STREQ("spent", e.what());
    }
    EXPECT_STREQ("", cryptonote::DB_ERROR("").what());
  }
}
}  // namespace blockchain_db_test
}
