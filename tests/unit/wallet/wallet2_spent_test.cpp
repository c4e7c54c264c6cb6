// Spent marks and the input phase of transaction processing: which inputs
// spend owned outputs, what they add up to and which account they come from,
// what a pool spend leaves out, and the uses recorded for rings that merely
// name an owned output.

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "ringct/rctCommitments.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace wallet2_spent_test
{
namespace
{
  using index_t = cryptonote::subaddress_index;

  // The arguments of one spend report, copied so they can be compared after processing has
  // returned.
  struct spend_call
  {
    uint64_t height;
    crypto::hash txid;
    uint64_t amount;
    index_t index;
  };

  class spend_recorder : public tools::i_wallet2_callback
  {
  public:
    void on_money_spent(uint64_t height, const crypto::hash &txid, const cryptonote::transaction &in_tx,
                        uint64_t amount, const cryptonote::transaction &spend_tx, const index_t &index) override
    {
      // Compares addresses, not contents: the wallet has to pass the very same transaction object
      // for both parameters.
      EXPECT_EQ(&in_tx, &spend_tx);
      calls.push_back({height, txid, amount, index});
    }
    std::vector<spend_call> calls;
  };

  // One output owned by `keys`, as a source of a new transaction: the real
  // member sits among random decoys at global indices of its own choosing.
  cryptonote::tx_source_entry owned_source(const cryptonote::account_keys &keys, uint64_t amount, bool rct,
                                           const std::vector<uint64_t> &ring_indices, size_t real_output)
  {
    cryptonote::tx_source_entry src;
    crypto::public_key tx_pub;
    crypto::secret_key tx_sec;
    crypto::generate_keys(tx_pub, tx_sec);
    crypto::key_derivation derivation;
    // This is the sender's half of the key exchange, made from the owner's public view key and the
    // transaction secret. The owner reaches the same derivation from `real_out_tx_key` and the
    // secret view key, which lets construction find the spending key.
    EXPECT_TRUE(crypto::generate_key_derivation(keys.m_account_address.m_view_public_key, tx_sec, derivation));
    crypto::public_key out_key;
    // The 0 is the output's position in its transaction and has to agree with
    // `real_output_in_tx_index` below, or the owner would derive another key.
    EXPECT_TRUE(crypto::derive_public_key(derivation, 0, keys.m_account_address.m_spend_public_key, out_key));
    src.mask = rct ? rct::skGen() : rct::identity();
    rct::ctkey real;
    real.dest = rct::pk2rct(out_key);
    // The mask must open the commitment in the ring: a hidden amount gets a random mask and a
    // commitment over mask and amount, while a clear amount pairs the identity mask with
    // zeroCommit.
    if (rct)
      rct::addKeys2(real.mask, src.mask, rct::d2h(amount), rct::H);
    else
      real.mask = rct::zeroCommit(amount);
    for (size_t k = 0; k < ring_indices.size(); ++k)
    {
      rct::ctkey member;
      if (k == real_output)
        member = real;
      else
        rct::genRandomRingMember(member);
      src.outputs.emplace_back(ring_indices[k], member);
    }
    src.real_output = real_output;
    src.real_out_tx_key = tx_pub;
    src.real_output_in_tx_index = 0;
    src.amount = amount;
    src.rct = rct;
    return src;
  }

  struct wallet_fixture
  {
    // Declared first so that it exists before the wallet does. The wallet category is at DEBUG
    // because some tests compare the spent marks and background sync lines logged there.
    common_test::log_records logs{"*:WARNING,wallet.wallet2:DEBUG", {"wallet.wallet2", "default", "construct_tx", "cn"}};
    tools::wallet2 w{cryptonote::TESTNET, 1, true};
    spend_recorder callback;
    cryptonote::account_base stranger;

    wallet_fixture()
    {
      w.m_account.generate();
      stranger.generate();
      w.callback(&callback);
    }

    // A transaction of this wallet spending outputs of the given amounts
    // to a stranger; every ring has 11 members.
    cryptonote::transaction spend(const std::vector<uint64_t> &amounts, bool rct = true)
    {
      std::vector<cryptonote::tx_source_entry> sources;
      uint64_t total = 0;
      for (size_t i = 0; i < amounts.size(); ++i)
      {
        std::vector<uint64_t> ring;
        // Input 0 gets the global indices 100, 103 up to 130, input 1 gets 200 to 230, and so on,
        // so the rings within one transaction never share an index.
        for (uint64_t k = 0; k < 11; ++k)
          ring.push_back(100 * (i + 1) + 3 * k);
        // The real member moves with the input: position 3 of the first ring, which is index 109,
        // then position 4 of the second, which is 212.
        sources.push_back(owned_source(w.m_account.get_keys(), amounts[i], rct, ring, (3 + i) % 11));
        total += amounts[i];
      }
      const uint64_t fee = 1000;
      std::vector<cryptonote::tx_destination_entry> dsts(1);
      // Everything but the fee goes to the stranger, so the amounts passed in must add up to more
      // than 1000.
      dsts[0].amount = total - fee;
      dsts[0].addr = stranger.get_keys().m_account_address;
      cryptonote::transaction tx;
      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional;
      // All sources are built for the main address, so its spend key is the only entry
      // construction needs. The accounts a test wants are given to the records in `own` instead.
      std::unordered_map<crypto::public_key, index_t> subaddresses{
          {w.m_account.get_keys().m_account_address.m_spend_public_key, {0, 0}}};
      // The `rct` flag decides between hidden amounts and a version 1 transaction whose inputs
      // state their amounts.
      EXPECT_TRUE(cryptonote::construct_tx_with_new_tx_key(w.m_account.get_keys(), subaddresses, sources, dsts,
                                                           boost::none, {}, tx, tx_key, additional, rct,
                                                           rct::RCTConfig{2, 4}));
      return tx;
    }

    // Records an owned output under `ki` at `index`, the way a received
    // output is kept.
    size_t own(const crypto::key_image &ki, uint64_t amount, index_t index, uint64_t global_index = 0, bool rct = true)
    {
      // The output list and the key image map have to agree: the map holds the position of the
      // record just appended. Using one `ki` twice would redirect the map to the newer record.
      tools::wallet2::transfer_details td;
      td.m_key_image = ki;
      td.m_key_image_known = true;
      td.m_amount = amount;
      td.m_subaddr_index = index;
      td.m_global_output_index = global_index;
      td.m_rct = rct;
      td.m_block_height = 1;
      w.m_transfers.push_back(td);
      w.m_key_images[ki] = w.m_transfers.size() - 1;
      return w.m_transfers.size() - 1;
    }

    static crypto::key_image key_image_of(const cryptonote::transaction &tx, size_t i)
    {
      // Throws on an input of any other type, so a generated coinbase could not slip through here.
      return boost::get<cryptonote::txin_to_key>(tx.vin[i]).k_image;
    }

    void run(const cryptonote::transaction &tx, tools::wallet2::process_tx_state &state, uint64_t height, bool pool,
             std::map<std::pair<uint64_t, uint64_t>, size_t> *cache = nullptr, bool ignore_callbacks = false)
    {
      const crypto::hash txid = cryptonote::get_transaction_hash(tx);
      const std::vector<uint64_t> o_indices;
      // The 1000 comes back as the block timestamp in the background sync test. The arguments are
      // positional, so a change to the order of the struct's fields has to be followed here.
      const tools::wallet2::process_tx_args args{txid, tx,   o_indices, height, 16,
                                                 1000, false, pool,     false,  cache, ignore_callbacks};
      w.process_spent_inputs(args, state);
    }

    std::vector<std::string> errors()
    {
      // Keeps only the wallet's own error lines, in the order they were logged. Tests that count
      // lines call `logs.take()` before the run to drop what the setup wrote.
      std::vector<std::string> out;
      for (const common_test::record &r : logs.take())
        if (r.category == "wallet.wallet2" && r.level == el::Level::Error)
          out.push_back(r.message);
      return out;
    }
  };

  const char *const mixed_accounts =
      "spent funds are from different subaddress accounts; count of incoming/outgoing payments will be incorrect";
}

TEST(wallet2_spent_marks, strict_reading_counts_only_spends_in_a_block)
{
  wallet_fixture f;
  const size_t idx = f.own(crypto::key_image{}, 5000, {0, 0});
  // The rows run in order on one output, each starting from the state the row before left, so they
  // can't be reordered freely. Height 0 stands for a spend still in the pool, which the strict
  // reading does not count.
  struct case_t
  {
    const char *name;
    bool spend;
    uint64_t height;
    bool loose, strict;
    uint64_t stored_height;
  } cases[] = {
    {"fresh output", false, 0, false, false, 0},
    {"spent in the pool", true, 0, true, false, 0},
    {"spent in a block", true, 42, true, true, 42},
    {"spent again: the later height replaces the first", true, 7, true, true, 7},
    {"unspent", false, 0, false, false, 0},
    {"unspent again still rewrites", false, 0, false, false, 0},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // The fresh row calls neither function and so checks the state of a new record.
    if (c.spend)
      f.w.set_spent(idx, c.height);
    else if (std::string(c.name) != "fresh output")
      f.w.set_unspent(idx);
    EXPECT_EQ(c.loose, f.w.is_spent(idx, false));
    EXPECT_EQ(c.strict, f.w.is_spent(idx, true));
    // The overload that takes a record reads strictly when no mode is given.
    EXPECT_EQ(c.strict, f.w.is_spent(f.w.m_transfers[idx]));
    EXPECT_EQ(c.loose, f.w.m_transfers[idx].m_spent);
    EXPECT_EQ(c.stored_height, f.w.m_transfers[idx].m_spent_height);
  }
  const std::string ki = "<" + std::string(64, '0') + ">";
  // Five lines for six rows, as the fresh one changes nothing. The second "unspent" logs again
  // although the output already was. Amounts print with 12 decimals, so 5000 reads 0.000000005000.
  EXPECT_EQ(f.logs.messages("wallet.wallet2"),
            (std::vector<std::string>{"Setting SPENT at 0: ki " + ki + ", amount 0.000000005000",
                                      "Setting SPENT at 42: ki " + ki + ", amount 0.000000005000",
                                      "Setting SPENT at 7: ki " + ki + ", amount 0.000000005000",
                                      "Setting UNSPENT: ki " + ki + ", amount 0.000000005000",
                                      "Setting UNSPENT: ki " + ki + ", amount 0.000000005000"}));
}

TEST(wallet2_spent_marks, a_position_past_the_outputs_is_refused_unchanged)
{
  wallet_fixture f;
  f.own(crypto::key_image{}, 5000, {0, 0});
  // The first position that is not valid: with one output this is 1, which a check written with >
  // in place of >= would let through.
  const size_t past = f.w.m_transfers.size();
  const auto expect_invalid = [](const std::function<void()> &op) {
    try
    {
      op();
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ("Invalid index", e.what());
      // The wallet's internal error is also caught as a runtime_error, so the cast is needed to
      // tell that a plain one was thrown.
      EXPECT_EQ(nullptr, dynamic_cast<const tools::error::wallet_internal_error *>(&e));
    }
  };
  expect_invalid([&] { f.w.set_spent(past, 3); });
  expect_invalid([&] { f.w.set_unspent(past); });
  expect_invalid([&] { f.w.is_spent(past, false); });
  // The one real output must not have been touched by the calls that were refused.
  EXPECT_FALSE(f.w.m_transfers[0].m_spent);
  EXPECT_EQ(f.errors(), (std::vector<std::string>{"Invalid index", "Invalid index", "Invalid index"}));
}

// Inputs of one transaction in the given order come from owned outputs of
// the given accounts: the account noted is the last one's, with one error
// line each time it changes.
TEST(wallet2_spent_inputs, owned_inputs_of_several_accounts_add_up_and_the_last_account_wins)
{
  struct case_t
  {
    std::vector<uint32_t> accounts;
    uint32_t account_at_end;
    // Counts changes from one input to the next, not different accounts: 0, 1, 0 changes twice and
    // logs two lines, though only two accounts take part.
    size_t error_lines;
  } cases[] = {
    {{0, 0, 1}, 1, 1},
    {{0, 1, 0}, 0, 2},
    {{1, 1, 1}, 1, 0},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(testing::PrintToString(c.accounts));
    wallet_fixture f;
    const std::vector<uint64_t> amounts = {3000000, 5000000, 7000000};
    const cryptonote::transaction tx = f.spend(amounts);
    ASSERT_EQ(3u, tx.vin.size());
    // Inputs may be reordered by the construction: the i-th input is the
    // one whose record gets the i-th account.
    uint64_t expected_total = 0;
    for (size_t i = 0; i < tx.vin.size(); ++i)
    {
      // The records deliberately disagree with the amounts spent above. These inputs hide their
      // amounts, so the records decide: 1000000 + 2000000 + 3000000 = 6000000, not 15000000.
      const uint64_t amount = 1000000 * (i + 1);
      f.own(wallet_fixture::key_image_of(tx, i), amount, {c.accounts[i], static_cast<uint32_t>(i + 4)});
      expected_total += amount;
    }
    // Drops the lines that construction logged, so only those of the run are counted.
    f.logs.take();
    tools::wallet2::process_tx_state state;
    f.run(tx, state, 77, false);

    EXPECT_EQ(expected_total, state.spent_total);
    // Must stop the test here, because the next line reads the value.
    ASSERT_TRUE(state.subaddr_account);
    EXPECT_EQ(c.account_at_end, *state.subaddr_account);
    // The minor indices are i + 4, so all three are collected although only one account survives.
    EXPECT_EQ((std::set<uint32_t>{4, 5, 6}), state.subaddr_indices);
    const std::vector<std::string> errors = f.errors();
    EXPECT_EQ(c.error_lines, std::count(errors.begin(), errors.end(), mixed_accounts));
    ASSERT_EQ(3u, f.callback.calls.size());
    // Records were added in input order, so position i is both the i-th record and the i-th
    // report.
    for (size_t i = 0; i < 3; ++i)
    {
      EXPECT_TRUE(f.w.is_spent(i, true));
      EXPECT_EQ(77u, f.w.m_transfers[i].m_spent_height);
      EXPECT_EQ(77u, f.callback.calls[i].height);
      EXPECT_EQ(cryptonote::get_transaction_hash(tx), f.callback.calls[i].txid);
      EXPECT_EQ(f.w.m_transfers[i].m_amount, f.callback.calls[i].amount);
      EXPECT_EQ(f.w.m_transfers[i].m_subaddr_index, f.callback.calls[i].index);
    }
  }
}

TEST(wallet2_spent_inputs, a_pool_spend_marks_at_height_zero_and_reports_nothing)
{
  wallet_fixture f;
  // Switched on so that the empty list of uses below is due to the pool and not to the setting.
  f.w.m_track_uses = true;
  const cryptonote::transaction tx = f.spend({4000000});
  // 103 + 3 * 3 = 112 is the fifth member of the only ring, so outside the pool this output would
  // get a use recorded.
  f.own(wallet_fixture::key_image_of(tx, 0), 4000000, {2, 9}, 103 + 3 * 3);
  f.logs.take();
  tools::wallet2::process_tx_state state;
  f.run(tx, state, 0, true);

  EXPECT_TRUE(f.w.is_spent(0, false));
  // A pool spend is stored with height 0, so the output is spent in the loose reading only.
  EXPECT_FALSE(f.w.is_spent(0, true));
  EXPECT_EQ(4000000u, state.spent_total);
  // Were no account noted, 99 would fail the comparison without reading an empty optional.
  EXPECT_EQ(2u, state.subaddr_account.value_or(99));
  EXPECT_TRUE(f.callback.calls.empty());
  EXPECT_TRUE(f.w.m_transfers[0].m_uses.empty());
  std::vector<std::string> warnings;
  for (const common_test::record &r : f.logs.take())
    if (r.level == el::Level::Warning)
      warnings.push_back(r.message);
  std::ostringstream txid;
  txid << cryptonote::get_transaction_hash(tx);
  // The warning is still logged for a pool spend, although the callback stays silent. The whole
  // line has to match, with 4000000 printed as 0.000004000000.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Spent money: 0.000004000000, with tx: " + txid.str()),
            warnings.end());
}

TEST(wallet2_spent_inputs, suppressed_callbacks_still_mark_the_spend)
{
  wallet_fixture f;
  const cryptonote::transaction tx = f.spend({4000000});
  f.own(wallet_fixture::key_image_of(tx, 0), 4000000, {0, 0});
  tools::wallet2::process_tx_state state;
  f.run(tx, state, 12, false, nullptr, true);
  // The last argument of the run silences only the report; mark, height and total are kept as for
  // any block.
  EXPECT_TRUE(f.w.is_spent(0, true));
  EXPECT_EQ(4000000u, state.spent_total);
  EXPECT_TRUE(f.callback.calls.empty());
}

TEST(wallet2_spent_inputs, a_clear_input_amount_overrides_a_record_that_disagrees)
{
  wallet_fixture f;
  const cryptonote::transaction tx = f.spend({6000000}, false);
  // Version 1 inputs carry their amount in the clear, which gives the wallet something to hold its
  // record against. The two checks make sure construction really took that path.
  ASSERT_EQ(1u, tx.version);
  ASSERT_EQ(6000000u, boost::get<cryptonote::txin_to_key>(tx.vin[0]).amount);
  // The record says 5000000 while the input says 6000000. The input wins, and the corrected amount
  // reaches the record, the total and the callback alike.
  f.own(wallet_fixture::key_image_of(tx, 0), 5000000, {0, 1}, 0, false);
  f.logs.take();
  tools::wallet2::process_tx_state state;
  f.run(tx, state, 30, false);

  EXPECT_EQ(6000000u, f.w.m_transfers[0].m_amount);
  EXPECT_EQ(6000000u, state.spent_total);
  ASSERT_EQ(1u, f.callback.calls.size());
  EXPECT_EQ(6000000u, f.callback.calls[0].amount);
  EXPECT_EQ(f.errors(), (std::vector<std::string>{"Inconsistent amount in tx input: got 0.000006000000, expected 0.000005000000"}));
}

TEST(wallet2_spent_inputs, a_key_image_pointing_past_the_outputs_is_an_internal_error)
{
  wallet_fixture f;
  const cryptonote::transaction tx = f.spend({4000000});
  // Position 5 with no outputs at all: the map is set directly, since `own` would keep it in step
  // with the list.
  f.w.m_key_images[wallet_fixture::key_image_of(tx, 0)] = 5;
  tools::wallet2::process_tx_state state;
  try
  {
    f.run(tx, state, 12, false);
    ADD_FAILURE() << "accepted";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_STREQ("Key images cache contains illegal transfer offset: 5 m_transfers.size() = 0", e.what());
  }
  const std::vector<std::string> errors = f.errors();
  ASSERT_FALSE(errors.empty());
  // The first line logged quotes the failed condition as it is written in the wallet, so rewording
  // that condition changes this text too.
  EXPECT_EQ("it->second >= m_transfers.size(). THROW EXCEPTION: error::wallet_internal_error", errors[0]);
}

// A ring that names an owned output records a use of it, with the output
// tracker cache and without it alike; a ring member of another amount space
// at the same global index is not the owned output.
TEST(wallet2_spent_inputs, rings_naming_owned_outputs_record_the_same_uses_with_and_without_the_cache)
{
  for (const bool with_cache : {false, true})
  {
    SCOPED_TRACE(with_cache ? "with the output tracker cache" : "without it");
    wallet_fixture f;
    f.w.m_track_uses = true;
    const cryptonote::transaction tx = f.spend({4000000, 2000000});
    ASSERT_EQ(2u, tx.vin.size());
    // A transaction stores each ring as differences, 100, 3, 3 and so on, while records hold
    // absolute indices. The rings are read back from the transaction because construction may
    // reorder the inputs.
    const std::vector<uint64_t> ring0 =
        cryptonote::relative_output_offsets_to_absolute(boost::get<cryptonote::txin_to_key>(tx.vin[0]).key_offsets);
    const std::vector<uint64_t> ring1 =
        cryptonote::relative_output_offsets_to_absolute(boost::get<cryptonote::txin_to_key>(tx.vin[1]).key_offsets);
    // Outputs of the wallet that are decoys in these rings, one that the
    // first input really spends, one of a clear amount at an index the ring
    // names, and one nobody names.
    crypto::key_image other_ki{};
    // Every record needs its own key image, as the map would otherwise keep only the last one.
    // None of these made-up images belongs to an input, so these outputs are named but not spent.
    other_ki.data[0] = 1;
    const size_t decoy0 = f.own(other_ki, 10, {0, 0}, ring0[1]);
    other_ki.data[0] = 2;
    const size_t decoy1 = f.own(other_ki, 11, {0, 0}, ring1[5]);
    other_ki.data[0] = 3;
    // Recorded as not rct with amount 12, so it lives among the outputs of amount 12. The ring
    // names the same number among the rct outputs, which count as amount 0, and that is another
    // output.
    const size_t clear_amount = f.own(other_ki, 12, {0, 0}, ring0[2], false);
    other_ki.data[0] = 4;
    const size_t unnamed = f.own(other_ki, 13, {0, 0}, 999999);
    const size_t spent = f.own(wallet_fixture::key_image_of(tx, 0), 4000000, {0, 0}, 0);
    // Not the position of the real member in the ring. The spend is found by key image and the use
    // by global index, so the two need not agree here.
    f.w.m_transfers[spent].m_global_output_index = ring0[0];

    std::map<std::pair<uint64_t, uint64_t>, size_t> cache;
    for (size_t i = 0; i < f.w.m_transfers.size(); ++i)
    {
      const tools::wallet2::transfer_details &td = f.w.m_transfers[i];
      // The key is the amount space and the global index, with 0 for every rct output. A cache
      // keyed otherwise would not find the same outputs as the search through the records.
      cache.emplace(std::make_pair(td.m_rct ? 0 : td.m_amount, td.m_global_output_index), i);
    }
    tools::wallet2::process_tx_state state;
    f.run(tx, state, 50, false, with_cache ? &cache : nullptr);

    const crypto::hash txid = cryptonote::get_transaction_hash(tx);
    // Exactly one use each, at height 50. The output that is really spent gets one too, since its
    // ring names it, and not a second one for the spend.
    const std::vector<std::pair<uint64_t, crypto::hash>> one_use = {{50, txid}};
    EXPECT_EQ(one_use, f.w.m_transfers[decoy0].m_uses);
    EXPECT_EQ(one_use, f.w.m_transfers[decoy1].m_uses);
    EXPECT_EQ(one_use, f.w.m_transfers[spent].m_uses);
    EXPECT_TRUE(f.w.m_transfers[clear_amount].m_uses.empty());
    EXPECT_TRUE(f.w.m_transfers[unnamed].m_uses.empty());
    EXPECT_TRUE(f.w.is_spent(spent, true));
  }
}

TEST(wallet2_spent_inputs, without_use_tracking_foreign_rings_are_not_looked_at)
{
  wallet_fixture f;
  const cryptonote::transaction tx = f.spend({4000000});
  const std::vector<uint64_t> ring =
      cryptonote::relative_output_offsets_to_absolute(boost::get<cryptonote::txin_to_key>(tx.vin[0]).key_offsets);
  crypto::key_image other_ki{};
  other_ki.data[0] = 1;
  const size_t decoy = f.own(other_ki, 10, {0, 0}, ring[4]);
  // An index the cache maps past the outputs would be an error, were the
  // cache consulted.
  std::map<std::pair<uint64_t, uint64_t>, size_t> cache{{{0, ring[4]}, 40}};
  tools::wallet2::process_tx_state state;
  // Coming back without an exception is the proof that the cache was left alone.
  f.run(tx, state, 50, false, &cache);
  EXPECT_TRUE(f.w.m_transfers[decoy].m_uses.empty());
  EXPECT_EQ(0u, state.spent_total);
  EXPECT_FALSE(state.subaddr_account);

  // The same run with tracking on does throw, which shows that the entry above was a working trap
  // and the first run did not pass by chance.
  f.w.m_track_uses = true;
  try
  {
    f.run(tx, state, 50, false, &cache);
    ADD_FAILURE() << "accepted";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_STREQ("Output tracker cache index out of range", e.what());
  }
}

// While syncing in the background the wallet knows no key images of its
// own: a ring naming one of its outputs is kept as a plausible spend, a key
// image it does know as a spend, and a transaction is kept once only.
TEST(wallet2_spent_inputs, background_sync_keeps_each_transaction_that_may_spend_once)
{
  wallet_fixture f;
  f.w.m_background_syncing = true;
  // Rings depend only on the input's place, so `known` runs over 100 to 130 like one ring of
  // `plausible` and names one of the same owned outputs. It must still be logged as a spend,
  // because its key image is known.
  const cryptonote::transaction plausible = f.spend({4000000, 3000000});
  const cryptonote::transaction known = f.spend({2000000});
  const std::vector<uint64_t> ring0 =
      cryptonote::relative_output_offsets_to_absolute(boost::get<cryptonote::txin_to_key>(plausible.vin[0]).key_offsets);
  const std::vector<uint64_t> ring1 =
      cryptonote::relative_output_offsets_to_absolute(boost::get<cryptonote::txin_to_key>(plausible.vin[1]).key_offsets);
  tools::wallet2::transfer_details td;
  td.m_rct = true;
  // Without a known key image the wallet can't tell a spend from a decoy, so being named in a ring
  // is enough to keep the transaction.
  td.m_key_image_known = false;
  td.m_global_output_index = ring0[3];
  f.w.m_transfers.push_back(td);
  // The second ring names an owned output as well, so both inputs look plausible, and the
  // transaction must still be stored once.
  td.m_global_output_index = ring1[3];
  f.w.m_transfers.push_back(td);
  f.own(wallet_fixture::key_image_of(known, 0), 2000000, {0, 0});

  tools::wallet2::process_tx_state state;
  f.run(plausible, state, 60, false);
  tools::wallet2::process_tx_state state2;
  f.run(known, state2, 61, false);
  tools::wallet2::process_tx_state state3;
  // The same transaction at a later height: the entry is neither doubled nor updated, so its
  // height stays 61.
  f.run(known, state3, 62, false);

  const auto &txs = f.w.m_background_sync_data.txs;
  ASSERT_EQ(2u, txs.size());
  const auto p = txs.find(cryptonote::get_transaction_hash(plausible));
  const auto k = txs.find(cryptonote::get_transaction_hash(known));
  ASSERT_TRUE(p != txs.end() && k != txs.end());
  // The index counts the transactions in order of arrival, 0 for the plausible one and 1 for the
  // known one, whatever order the container has.
  EXPECT_EQ(0u, p->second.index_in_background_sync_data);
  EXPECT_EQ(60u, p->second.height);
  EXPECT_EQ(1000u, p->second.block_timestamp);
  EXPECT_EQ(1u, k->second.index_in_background_sync_data);
  EXPECT_EQ(61u, k->second.height);
  EXPECT_EQ(cryptonote::get_transaction_hash(known), cryptonote::get_transaction_hash(k->second.tx));
  // Uses are only kept when the setting asks for them.
  EXPECT_TRUE(f.w.m_transfers[0].m_uses.empty());

  std::vector<std::string> debug;
  for (const common_test::record &r : f.logs.take())
    if (r.level == el::Level::Debug && r.message.find("to background sync data") != std::string::npos)
      debug.push_back(r.message);
  ASSERT_EQ(2u, debug.size());
  // A find result of 0 means the line starts with these words; they are what tells a plausible
  // spend from a certain one.
  EXPECT_EQ(0u, debug[0].find("Adding plausible spent tx <"));
  EXPECT_NE(std::string::npos, debug[0].find("> to background sync data (idx=0)"));
  EXPECT_EQ(0u, debug[1].find("Adding spent tx <"));
  EXPECT_NE(std::string::npos, debug[1].find("> to background sync data (idx=1)"));
}

}  // namespace wallet2_spent_test
