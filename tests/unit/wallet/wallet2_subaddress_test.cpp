// The subaddress table of the wallet: what an expansion adds, the labels it
// makes, the lookahead window with its limits, and the label operations.

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../common/log_records.h"
#include "device/device_default.hpp"
#include "net/http.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace wallet2_subaddress_test
{
namespace
{
  using index_t = cryptonote::subaddress_index;
  // Held as size_t, so with a 64-bit size_t max32 + 1 is 2^32, a value just past the 32-bit range,
  // instead of wrapping to 0.
  constexpr size_t max32 = std::numeric_limits<uint32_t>::max();

  // The software device, with every batch request it gets on record. It can
  // be told to come back short, as a failing device would: it then answers
  // with the first `answer_at_most` keys of the batch.
  class recording_device : public hw::core::device_default
  {
  public:
    // Overrides the batch derivation alone and hands the work to the base class, so the keys it
    // returns are real ones.
    std::vector<crypto::public_key> get_subaddress_spend_public_keys(const cryptonote::account_keys &keys,
                                                                     uint32_t account, uint32_t begin,
                                                                     uint32_t end) override
    {
      // Recorded before any answer is decided, so a request that is cut short or answered with
      // nothing still counts as a call.
      calls.emplace_back(account, begin, end);
      // Returning here spares the base class an empty range, and lets a test ask for billions of
      // keys at no cost.
      if (answer_at_most == 0)
        return {};
      // The width is compared in 64 bits because answer_at_most may exceed 32 bits. The narrowing
      // cast loses nothing: that branch is taken when begin + answer_at_most is below end. For a
      // batch of 0 to 3 and a limit of 2, short_end is 2.
      const uint32_t short_end = static_cast<uint64_t>(end) - begin > answer_at_most
                                     ? static_cast<uint32_t>(begin + answer_at_most)
                                     : end;
      return device_default::get_subaddress_spend_public_keys(keys, account, begin, short_end);
    }

    // One tuple of account, begin and end per batch, in call order; end is exclusive.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> calls;
    // The default is larger than any 32-bit range, so no batch is cut until a test lowers it.
    size_t answer_at_most = std::numeric_limits<size_t>::max();
  };

  struct wallet_fixture
  {
    // Declared before the wallet, so it is destroyed after it; the wallet's account works with
    // this object by reference.
    recording_device device;
    std::unique_ptr<tools::wallet2> w;
    common_test::log_records logs{"*:WARNING,wallet.wallet2:ERROR,net.http:ERROR",
                                  {"wallet.wallet2", "net.http", "default"}};

    // A new wallet: one account with its label, keys from the recording device.
    explicit wallet_fixture(size_t major = 50, size_t minor = 200)
      : w(new tools::wallet2(cryptonote::TESTNET, 1, true,
                             std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())))
    {
      w->m_account.generate();
      w->m_account.set_device(device);
      // Writing the fields directly leaves the key table empty. set_subaddress_lookahead would
      // expand it at once, before a test could prepare labels or the device.
      w->m_subaddress_lookahead_major = major;
      w->m_subaddress_lookahead_minor = minor;
      w->m_subaddress_labels = {{"Primary account"}};
    }
    // Runs before any member is destroyed, so the account is back on the default device by the
    // time the recording one goes away.
    ~wallet_fixture() { w->m_account.set_device(hw::get_device("default")); }

    // Derives through the default device and not the recording one, so checks made with it add
    // nothing to the recorded calls and are untouched by answer_at_most.
    crypto::public_key key_of(const index_t &index)
    {
      return hw::get_device("default").get_subaddress_spend_public_key(w->m_account.get_keys(), index);
    }

    // Whether the table holds exactly the indices (0..majors-1, 0..minors-1)
    // plus `more`, each under its own key.
    ::testing::AssertionResult holds_window(uint32_t majors, uint32_t minors, const std::vector<index_t> &more = {})
    {
      // The entries of `more` must lie outside the window and be distinct, or this sum counts an
      // index twice. The cast widens the product before it is computed.
      size_t expected = size_t(majors) * minors + more.size();
      if (w->m_subaddresses.size() != expected)
        return ::testing::AssertionFailure() << w->m_subaddresses.size() << " entries, expected " << expected;
      for (const auto &entry : w->m_subaddresses)
      {
        const index_t &i = entry.second;
        // Together with the size check above, this rejects both missing entries and strays.
        const bool in_window = i.major < majors && i.minor < minors;
        const bool listed = std::find(more.begin(), more.end(), i) != more.end();
        if (!in_window && !listed)
          return ::testing::AssertionFailure() << "unexpected index " << i.major << "/" << i.minor;
      }
      // Spot checks against the one-key derivation, a separate code path.
      for (const index_t &i : more)
        if (w->m_subaddresses.count(key_of(i)) == 0 || !(w->m_subaddresses.at(key_of(i)) == i))
          return ::testing::AssertionFailure() << "no key for " << i.major << "/" << i.minor;
      // First, last and an inner index: for 50 by 200 these are 0/0, 49/199 and 25/66. Both sizes
      // must be at least 1, since majors - 1 would wrap on zero.
      for (const index_t &i : {index_t{0, 0}, index_t{majors - 1, minors - 1}, index_t{majors / 2, minors / 3}})
        if (w->m_subaddresses.count(key_of(i)) == 0 || !(w->m_subaddresses.at(key_of(i)) == i))
          return ::testing::AssertionFailure() << "no key for " << i.major << "/" << i.minor;
      return ::testing::AssertionSuccess();
    }
  };

  // The range is half open: row(5, 200, 203) gives 5/200, 5/201 and 5/202.
  std::vector<index_t> row(uint32_t major, uint32_t from, uint32_t to)
  {
    std::vector<index_t> r;
    for (uint32_t m = from; m < to; ++m)
      r.push_back({major, m});
    return r;
  }

  // Takes the first list by value, so it can be extended and returned without touching the
  // caller's copy.
  std::vector<index_t> joined(std::vector<index_t> a, const std::vector<index_t> &b)
  {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
}

TEST(wallet2_subaddress, a_new_wallet_with_the_default_window_holds_ten_thousand_keys)
{
  wallet_fixture f;
  f.w->expand_subaddresses({0, 0});
  EXPECT_TRUE(f.holds_window(50, 200));
  EXPECT_EQ(1u, f.w->get_num_subaddress_accounts());
  EXPECT_EQ(1u, f.w->get_num_subaddresses(0));
  EXPECT_EQ("Primary account", f.w->get_subaddress_label({0, 0}));
  // One device call per account, for its whole range.
  ASSERT_EQ(50u, f.device.calls.size());
  EXPECT_EQ(std::make_tuple(0u, 0u, 200u), f.device.calls[0]);
  EXPECT_EQ(std::make_tuple(49u, 0u, 200u), f.device.calls[49]);

  // A second expansion at the same place finds nothing to add.
  f.device.calls.clear();
  f.w->expand_subaddresses({0, 0});
  EXPECT_TRUE(f.device.calls.empty());
  EXPECT_TRUE(f.holds_window(50, 200));
}

TEST(wallet2_subaddress, adding_a_subaddress_adds_one_label_and_one_key)
{
  wallet_fixture f;
  f.w->expand_subaddresses({0, 0});
  f.w->add_subaddress(0, "rent");
  EXPECT_EQ(2u, f.w->get_num_subaddresses(0));
  EXPECT_EQ("rent", f.w->get_subaddress_label({0, 1}));
  // An account's keys run up to its last label's minor plus the lookahead. With the last label now
  // at minor 1 the end is 1 + 200 = 201, so minor 200 is the one new key.
  EXPECT_TRUE(f.holds_window(50, 200, {{0, 200}}));
}

TEST(wallet2_subaddress, adding_an_account_moves_the_window_of_accounts_by_one)
{
  wallet_fixture f;
  f.w->expand_subaddresses({0, 0});
  f.w->add_subaddress_account("savings");
  EXPECT_EQ(2u, f.w->get_num_subaddress_accounts());
  EXPECT_EQ("savings", f.w->get_subaddress_label({1, 0}));
  EXPECT_EQ(1u, f.w->get_num_subaddresses(1));
  // Account 1's keys were in the table already; account 50's are new.
  EXPECT_TRUE(f.holds_window(51, 200));
  // The tag list follows the accounts.
  EXPECT_EQ(2u, f.w->get_account_tags().second.size());
}

TEST(wallet2_subaddress, expanding_past_the_labels_creates_untitled_accounts_and_empty_labels)
{
  wallet_fixture f;
  f.w->expand_subaddresses({0, 0});
  f.w->expand_subaddresses({5, 3});
  ASSERT_EQ(6u, f.w->get_num_subaddress_accounts());
  for (uint32_t a = 1; a <= 4; ++a)
  {
    EXPECT_EQ(1u, f.w->get_num_subaddresses(a));
    EXPECT_EQ("Untitled account", f.w->get_subaddress_label({a, 0}));
  }
  // Minors 0 to 3 get a label so that 5/3 exists; the title goes to minor 0 alone and the rest
  // stay empty.
  EXPECT_EQ((std::vector<std::string>{"Untitled account", "", "", ""}), f.w->m_subaddress_labels[5]);
  EXPECT_EQ(6u, f.w->get_account_tags().second.size());
  // Accounts 50 to 54 enter the window; account 5 reaches minor 202.
  std::vector<index_t> more = row(5, 200, 203);
  for (uint32_t a = 50; a < 55; ++a)
    more = joined(more, row(a, 0, 200));
  // 50 * 200 entries in the window, 3 more in account 5 and 5 * 200 in the new accounts make
  // 11003.
  EXPECT_TRUE(f.holds_window(50, 200, more));
}

TEST(wallet2_subaddress, a_gap_is_derived_again_from_its_first_missing_minor)
{
  wallet_fixture f(3, 10);
  f.w->expand_subaddresses({0, 0});
  ASSERT_TRUE(f.holds_window(3, 10));
  // Minors 8 and 9 stay in the table, which makes this a hole and not a shortened tail.
  f.w->m_subaddresses.erase(f.key_of({0, 7}));
  // A foreign entry outside any window is never removed.
  const crypto::public_key planted = f.key_of({9, 9});
  f.w->m_subaddresses[planted] = {9, 9};

  f.device.calls.clear();
  f.w->expand_subaddresses({0, 0});
  // Accounts 1 and 2 are complete, so no batch is requested for them. The batch for account 0 runs
  // to the end of its range and covers 8 and 9 again, yet the table ends with 30 + 1 entries.
  ASSERT_EQ(1u, f.device.calls.size());
  EXPECT_EQ(std::make_tuple(0u, 7u, 10u), f.device.calls[0]);
  EXPECT_TRUE(f.holds_window(3, 10, {{9, 9}}));
}

TEST(wallet2_subaddress, lookahead_limits_refuse_and_change_nothing)
{
  wallet_fixture f(2, 3);
  f.w->expand_subaddresses({0, 0});
  struct case_t
  {
    // Wider than the 32-bit indices, so that values beyond their range can reach the checks.
    size_t major, minor;
    const char *message;
  } cases[] = {
    {0, 3, "Subaddress major lookahead may not be zero"},
    {max32 + 1, 3, "Subaddress major lookahead is too large"},
    {2, 0, "Subaddress minor lookahead may not be zero"},
    {2, max32 + 1, "Subaddress minor lookahead is too large"},
    // The major value is checked first.
    {0, 0, "Subaddress major lookahead may not be zero"},
  };
  // The cases share one wallet, so the old lookahead and the old table must survive every refusal
  // in turn.
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.message);
    try
    {
      f.w->set_subaddress_lookahead(c.major, c.minor);
      ADD_FAILURE() << "no exception";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_STREQ(c.message, e.what());
    }
    EXPECT_EQ(std::make_pair(size_t(2), size_t(3)), f.w->get_subaddress_lookahead());
    EXPECT_TRUE(f.holds_window(2, 3));
  }
}

TEST(wallet2_subaddress, a_smaller_window_removes_nothing_and_a_larger_one_fills_at_once)
{
  wallet_fixture f(3, 4);
  f.w->expand_subaddresses({0, 0});
  f.device.calls.clear();
  // The new window of 1 by 2 lies inside the 3 by 4 already held, hence no device call.
  f.w->set_subaddress_lookahead(1, 2);
  EXPECT_EQ(std::make_pair(size_t(1), size_t(2)), f.w->get_subaddress_lookahead());
  EXPECT_TRUE(f.device.calls.empty());
  EXPECT_TRUE(f.holds_window(3, 4));

  // With a major lookahead of 1 the window covers account 0 alone, so accounts 1 and 2 stay at
  // four keys.
  f.w->set_subaddress_lookahead(1, 6);
  EXPECT_TRUE(f.holds_window(3, 4, joined(row(0, 4, 6), {})));
  // Accounts 1 and 2 catch up with minors 4 and 5, and account 3 is filled from 0, giving 4 * 6 =
  // 24 entries.
  f.w->set_subaddress_lookahead(4, 6);
  EXPECT_TRUE(f.holds_window(3, 4, joined(joined(row(0, 4, 6), row(1, 4, 6)), joined(row(2, 4, 6), row(3, 0, 6)))));
}

TEST(wallet2_subaddress, window_ends_saturate_at_the_largest_index)
{
  {
    // One label past the first: 1 + (2^32 - 1) would wrap to 0.
    wallet_fixture f(1, 5);
    f.w->m_subaddress_labels[0].push_back("second");
    // Must be set before the lookahead changes: the empty answer stops the expansion after its
    // first request, so the range can be inspected without deriving 2^32 - 1 keys.
    f.device.answer_at_most = 0;
    // max32 itself passes the lookahead limits; the exception comes from the short answer, not
    // from a refusal.
    EXPECT_THROW(f.w->set_subaddress_lookahead(1, max32), std::out_of_range);
    ASSERT_FALSE(f.device.calls.empty());
    EXPECT_EQ(std::make_tuple(0u, 0u, uint32_t(max32)), f.device.calls[0]);
  }
  {
    // Two accounts: 1 + (2^32 - 1) accounts would wrap to none at all.
    wallet_fixture f(1, 5);
    f.w->m_subaddress_labels.push_back({"second"});
    f.device.answer_at_most = 0;
    // The exception also shows that an account was visited. An account count wrapped to 0 would
    // leave no batch to request.
    EXPECT_THROW(f.w->set_subaddress_lookahead(max32, 5), std::out_of_range);
    ASSERT_EQ(1u, f.device.calls.size());
    EXPECT_EQ(std::make_tuple(0u, 0u, 5u), f.device.calls[0]);
  }
}

TEST(wallet2_subaddress, a_short_device_answer_ends_the_expansion_keeping_the_labels_and_the_keys_it_gave)
{
  // The first batch asks for (0, 0..2); the answer's keys are stored, in
  // order, before the shortfall ends the expansion.
  struct case_t
  {
    size_t answered;
    std::vector<index_t> stored;
  } cases[] = {
      {0, {}},
      {2, {{0, 0}, {0, 1}}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.answered);
    wallet_fixture f(2, 3);
    f.device.answer_at_most = c.answered;
    EXPECT_THROW(f.w->expand_subaddresses({3, 1}), std::out_of_range);
    EXPECT_EQ(1u, f.device.calls.size());
    // The labels up to 3/1 are made before the first key is requested, so they remain although the
    // expansion throws.
    EXPECT_EQ(4u, f.w->get_num_subaddress_accounts());
    EXPECT_EQ(2u, f.w->get_num_subaddresses(3));
    ASSERT_EQ(c.stored.size(), f.w->m_subaddresses.size());
    for (const index_t &i : c.stored)
    {
      // Checked with count first, so a missing key is reported with its index instead of surfacing
      // as an exception from at().
      ASSERT_EQ(1u, f.w->m_subaddresses.count(f.key_of(i))) << i.major << "/" << i.minor;
      EXPECT_EQ(i, f.w->m_subaddresses.at(f.key_of(i)));
    }
  }
}

TEST(wallet2_subaddress, label_operations_stay_inside_the_label_table)
{
  wallet_fixture f(1, 2);
  f.w->expand_subaddresses({0, 0});
  f.w->add_subaddress(0, "one");

  f.w->set_subaddress_label({0, 1}, "renamed");
  EXPECT_EQ("renamed", f.w->get_subaddress_label({0, 1}));
  // One account with two labels exists here, so 1/0 and 0/2 are the first indices past each end.
  // Writing there throws, while the count below answers 0 for an unknown account.
  EXPECT_THROW(f.w->set_subaddress_label({1, 0}, "x"), tools::error::account_index_outofbound);
  EXPECT_THROW(f.w->set_subaddress_label({0, 2}, "x"), tools::error::address_index_outofbound);
  EXPECT_THROW(f.w->add_subaddress(1, "x"), tools::error::account_index_outofbound);
  EXPECT_EQ(1u, f.w->get_num_subaddress_accounts());
  EXPECT_EQ(2u, f.w->get_num_subaddresses(0));
  EXPECT_EQ(0u, f.w->get_num_subaddresses(1));
  EXPECT_EQ(0u, f.w->get_num_subaddresses(std::numeric_limits<uint32_t>::max()));

  // The result is dropped on purpose: messages logged by the calls above must not satisfy the
  // check in the loop.
  f.logs.take();
  // One past the last label, one past the last account, and far beyond both. Reading a label there
  // gives an empty string and an error in the log, where setting one throws.
  for (const index_t &outside : {index_t{0, 2}, index_t{1, 0}, index_t{7, 7}})
  {
    EXPECT_EQ("", f.w->get_subaddress_label(outside));
    bool logged = false;
    for (const auto &r : f.logs.take())
      logged = logged || (r.level == el::Level::Error && r.message == "Subaddress label doesn't exist");
    EXPECT_TRUE(logged);
  }
}

TEST(wallet2_subaddress, a_wallet_without_accounts_gets_one_on_first_expansion)
{
  wallet_fixture f(1, 2);
  // With no labels at all, even account 0 has to be created, and it gets the same title as any
  // other account made by expansion.
  f.w->m_subaddress_labels.clear();
  f.w->expand_subaddresses({0, 0});
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Untitled account"}}), f.w->m_subaddress_labels);
  EXPECT_TRUE(f.holds_window(1, 2));

  wallet_fixture g(1, 2);
  g.w->m_subaddress_labels.clear();
  // The new account takes index 0 under its own label; no untitled account is put in front of it.
  g.w->add_subaddress_account("first");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"first"}}), g.w->m_subaddress_labels);
}

TEST(wallet2_subaddress, lookup_finds_an_address_of_the_table_by_its_spend_key)
{
  wallet_fixture f(2, 3);
  f.w->expand_subaddresses({0, 0});
  // Has its own generated keys, so equal indices in the two wallets stand for different addresses.
  wallet_fixture other(2, 3);
  other.w->expand_subaddresses({0, 0});
  cryptonote::account_public_address foreign_view = f.w->get_subaddress({0, 1});
  // Joins a spend key from this wallet's table to the other wallet's view key. It is still
  // expected to be found as 0/1, because the lookup goes by the spend key alone.
  foreign_view.m_view_public_key = other.w->get_subaddress({0, 1}).m_view_public_key;

  struct case_t
  {
    const char *what;
    cryptonote::account_public_address address;
    // Empty where the lookup must find nothing, as for 0/3, whose address can be computed but
    // whose minor is one past the window of three.
    boost::optional<index_t> found;
  } cases[] = {
      {"the main address", f.w->get_address(), index_t{0, 0}},
      {"a subaddress of the first account", f.w->get_subaddress({0, 2}), index_t{0, 2}},
      {"a subaddress of an account in the lookahead", f.w->get_subaddress({1, 2}), index_t{1, 2}},
      {"a subaddress past the lookahead", f.w->get_subaddress({0, 3}), boost::none},
      {"another wallet's main address", other.w->get_address(), boost::none},
      {"another wallet's subaddress", other.w->get_subaddress({1, 1}), boost::none},
      {"the spend key of a subaddress with another view key", foreign_view, index_t{0, 1}},
  };
  for (const case_t &c : cases)
  {
    const boost::optional<index_t> got = f.w->lookup_subaddress_index(c.address);
    // Stops the test on a mismatch, so c.found is known to hold a value wherever it is read below.
    ASSERT_EQ(bool(got), bool(c.found)) << c.what;
    if (got)
    {
      EXPECT_EQ(got->major, c.found->major) << c.what;
      EXPECT_EQ(got->minor, c.found->minor) << c.what;
    }
  }
}

}  // namespace wallet2_subaddress_test
