// Account tags and wallet attributes on a wallet in memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "common/log_records.h"
#include "fake_http_client.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace wallet2_attributes_test
{
namespace
{
  using tags_t = std::pair<std::map<std::string, std::string>, std::vector<std::string>>;

  // A wallet with `accounts` accounts and no files.
  struct wallet_with_accounts
  {
    // No wallet is generated. The tag code takes the number of accounts from the label table, so
    // sizing that table is enough.
    explicit wallet_with_accounts(size_t accounts)
      : w(cryptonote::MAINNET, 1, true,
          std::unique_ptr<larch::net_utils::http::http_client_factory>(new wallet_test::fake_http_client_factory(
              std::make_shared<std::vector<std::shared_ptr<wallet_test::fake_http_client_state>>>())))
    {
      set_accounts(accounts);
    }
    // Each added account gets one empty label, and shrinking drops the highest accounts. The tag
    // list is not touched here; it catches up in the next get_account_tags call.
    void set_accounts(size_t n) { w.m_subaddress_labels.resize(n, std::vector<std::string>(1)); }

    tools::wallet2 w;
  };

  // Catches this one error type, so any other exception escapes and fails the test. The fixed text
  // for success cannot be confused with an error that has an empty message.
  std::string internal_error_of(const std::function<void()> &f)
  {
    try
    {
      f();
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      return e.what();
    }
    return "no error";
  }
}

TEST(wallet2_attributes, tags_are_registered_and_dropped_with_their_accounts)
{
  wallet_with_accounts f(3);
  f.w.set_account_tag({0, 2}, "savings");
  // The first part maps each tag to its description, the second holds one tag per account, empty
  // for an untagged one.
  EXPECT_EQ(f.w.get_account_tags(), (tags_t{{{"savings", ""}}, {"savings", "", "savings"}}));

  f.w.set_account_tag_description("savings", "for later");
  // Account 0 moves to the new tag while account 2 still carries "savings", so that tag keeps its
  // description.
  f.w.set_account_tag({0}, "daily");
  EXPECT_EQ(f.w.get_account_tags(), (tags_t{{{"daily", ""}, {"savings", "for later"}}, {"daily", "", "savings"}}));

  // Untagging the last account of a tag forgets its description too.
  f.w.set_account_tag({0, 2}, "");
  EXPECT_EQ(f.w.get_account_tags(), (tags_t{{}, {"", "", ""}}));
  // The tag comes back as a new one, without the description it had before.
  f.w.set_account_tag({1}, "savings");
  EXPECT_EQ(f.w.get_account_tags().first.at("savings"), "");
}

TEST(wallet2_attributes, the_same_tag_twice_changes_nothing)
{
  wallet_with_accounts f(2);
  f.w.set_account_tag({1}, "t");
  f.w.set_account_tag_description("t", "d");
  // Capturing starts after the first tagging, so the message can come only from the repeated call.
  common_test::log_records records("wallet.wallet2:DEBUG", {"wallet.wallet2"});
  f.w.set_account_tag({1}, "t");
  const auto messages = records.messages("wallet.wallet2");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "This tag is already assigned to this account"),
            messages.end());
  EXPECT_EQ(f.w.get_account_tags(), (tags_t{{{"t", "d"}}, {"", "t"}}));
}

TEST(wallet2_attributes, a_bad_account_stops_tagging_after_the_good_ones)
{
  wallet_with_accounts f(3);
  // Account 1 is tagged before index 9 is rejected, and the throw does not undo it: a failed call
  // can leave part of its work done.
  EXPECT_EQ(internal_error_of([&] { f.w.set_account_tag({1, 9}, "new"); }),
            "Account index out of bound");
  // Account 1 has the tag, but no consistency pass has run yet.
  EXPECT_EQ(f.w.m_account_tags.second, (std::vector<std::string>{"", "new", ""}));
  EXPECT_TRUE(f.w.m_account_tags.first.empty());
  // Reading the tags runs the consistency pass, which registers "new" because an account carries
  // it.
  EXPECT_EQ(f.w.get_account_tags().first, (std::map<std::string, std::string>{{"new", ""}}));

  // The boundary case: with three accounts the last valid index is 2.
  EXPECT_EQ(internal_error_of([&] { f.w.set_account_tag({3}, "x"); }), "Account index out of bound");
}

TEST(wallet2_attributes, describing_a_tag_needs_a_registered_tag)
{
  wallet_with_accounts f(2);
  f.w.set_account_tag({0}, "t");
  // Gives the tag a known description, so a failed call that still wrote "after" would be noticed.
  f.w.set_account_tag_description("t", "before");
  struct case_t
  {
    const char *tag;
    const char *error;
  } cases[] = {{"", "Tag must not be empty"}, {"other", "Tag is unregistered"}};
  for (const case_t &c : cases)
  {
    EXPECT_EQ(internal_error_of([&] { f.w.set_account_tag_description(c.tag, "after"); }), c.error) << c.tag;
    EXPECT_EQ(f.w.get_account_tags(), (tags_t{{{"t", "before"}}, {"t", ""}})) << "a failed call changes nothing";
  }
}

TEST(wallet2_attributes, tag_list_follows_the_number_of_accounts)
{
  wallet_with_accounts f(1);
  f.w.set_account_tag({0}, "a");
  // The two new accounts have no entry in the tag list yet; reading it extends the list with empty
  // tags.
  f.set_accounts(3);
  EXPECT_EQ(f.w.get_account_tags().second, (std::vector<std::string>{"a", "", ""}));
  f.w.set_account_tag({2}, "c");
  // Account 2 goes, and as it was the only one carrying "c", that tag is unregistered too.
  f.set_accounts(2);
  EXPECT_EQ(f.w.get_account_tags(), (tags_t{{{"a", ""}}, {"a", ""}})) << "a dropped account's tag goes";

  // Tags that arrive from a cache without any account carrying them vanish;
  // tags carried but not described are registered.
  f.w.m_account_tags.first = {{"stale", "x"}};
  f.w.m_account_tags.second = {"a", "b"};
  EXPECT_EQ(f.w.get_account_tags(), (tags_t{{{"a", ""}, {"b", ""}}, {"a", "b"}}));
}

TEST(wallet2_attributes, description_is_the_description_attribute)
{
  wallet_with_accounts f(1);
  EXPECT_EQ(f.w.get_description(), "");
  // A lookup that finds nothing returns false and leaves the caller's string as it was, which this
  // starting value makes visible.
  std::string value = "untouched";
  EXPECT_FALSE(f.w.get_attribute("wallet2.description", value));
  EXPECT_EQ(value, "untouched");

  f.w.set_description("my wallet");
  EXPECT_EQ(f.w.get_description(), "my wallet");
  ASSERT_TRUE(f.w.get_attribute("wallet2.description", value));
  EXPECT_EQ(value, "my wallet");

  f.w.set_attribute("k", "v1");
  // Setting a key again replaces its value.
  f.w.set_attribute("k", "v2");
  ASSERT_TRUE(f.w.get_attribute("k", value));
  EXPECT_EQ(value, "v2");
  // get_description gives an empty string both for an unset description and for one set to empty;
  // only the result of get_attribute separates them.
  f.w.set_description("");
  EXPECT_EQ(f.w.get_description(), "");
  EXPECT_TRUE(f.w.get_attribute("wallet2.description", value)) << "an empty description is still set";
}

}  // namespace wallet2_attributes_test
