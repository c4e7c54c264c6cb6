// Reading "corvan:" payment URIs and short payment ids typed as hex.

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device.hpp"
#include "wallet/wallet2.h"

namespace
{
  const cryptonote::network_type nettype = cryptonote::TESTNET;

  struct addresses
  {
    cryptonote::account_base account;
    std::string standard, subaddress, integrated, other_network;
    const crypto::hash8 id = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};

    addresses()
    {
      account.generate();
      const cryptonote::account_keys &keys = account.get_keys();
      standard = cryptonote::get_account_address_as_str(nettype, false, keys.m_account_address);
      subaddress = cryptonote::get_account_address_as_str(
          nettype, true, hw::get_device("default").get_subaddress(keys, {2, 5}));
      integrated = cryptonote::get_account_integrated_address_as_str(nettype, keys.m_account_address, id);
      other_network = cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, keys.m_account_address);
    }
  };

  // What a parse left behind; the outputs start from marks that show which
  // ones it wrote.
  struct parsed
  {
    bool ok = false;
    std::string address = "untouched", payment_id = "untouched", description = "untouched", recipient = "untouched";
    uint64_t amount = 77;
    std::vector<std::string> unknown = {"earlier"};
    std::string error;
  };

  parsed parse(const std::string &uri)
  {
    // The address parser's own complaints stay off the console.
    common_test::log_records quiet("*:WARNING,cn:FATAL", {"cn", "wallet.wallet2"});
    parsed p;
    p.ok = tools::wallet2::parse_uri(uri, nettype, p.address, p.payment_id, p.amount, p.description, p.recipient,
                                     p.unknown, p.error);
    return p;
  }
}

TEST(wallet2_uri, an_address_alone_writes_only_the_address)
{
  const addresses a;
  for (const std::string &address : {a.standard, a.subaddress, a.integrated})
  {
    for (const std::string &uri : {"corvan:" + address, "corvan:" + address + "?"})
    {
      SCOPED_TRACE(uri);
      const parsed p = parse(uri);
      EXPECT_TRUE(p.ok);
      EXPECT_EQ(address, p.address);
      EXPECT_EQ("untouched", p.payment_id);
      EXPECT_EQ("untouched", p.description);
      EXPECT_EQ("untouched", p.recipient);
      EXPECT_EQ(77u, p.amount);
      EXPECT_EQ(std::vector<std::string>{"earlier"}, p.unknown);
      EXPECT_EQ("", p.error);
    }
  }
}

TEST(wallet2_uri, known_parameters_fill_their_outputs_and_others_are_handed_back_whole)
{
  const addresses a;
  const std::string long_id(64, 'c');
  const parsed p = parse("corvan:" + a.standard + "?tx_amount=1.5&tx_payment_id=" + long_id +
                         "&recipient_name=John%20Doe&tx_description=50%25+off%zz%2&label=a%20b&x=");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(a.standard, p.address);
  EXPECT_EQ(1500000000000u, p.amount);
  EXPECT_EQ(long_id, p.payment_id);
  EXPECT_EQ("John Doe", p.recipient);
  // "+" is no space; escapes that are not two hex digits, and one cut short
  // by the end, stay as written.
  EXPECT_EQ("50%+off%zz%2", p.description);
  EXPECT_EQ((std::vector<std::string>{"earlier", "label=a%20b", "x="}), p.unknown);

  const parsed empty = parse("corvan:" + a.standard + "?tx_description=");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ("", empty.description);
}

TEST(wallet2_uri, refusals_name_what_was_wrong)
{
  const addresses a;
  const std::string std_uri = "corvan:" + a.standard;
  struct case_t
  {
    std::string uri;
    std::string error;
  } cases[] = {
    {"CORVAN:" + a.standard, "URI has wrong scheme (expected \"corvan:\"): CORVAN:" + a.standard},
    {"corva", "URI has wrong scheme (expected \"corvan:\"): corva"},
    {"", "URI has wrong scheme (expected \"corvan:\"): "},
    {"pay:" + a.standard, "URI has wrong scheme (expected \"corvan:\"): pay:" + a.standard},
    {"corvan:", "URI has wrong address: "},
    {"corvan:" + a.other_network, "URI has wrong address: " + a.other_network},
    {"corvan:" + a.standard + "x?tx_amount=1", "URI has wrong address: " + a.standard + "x"},
    {std_uri + "?tx_amount=1&tx_amount=2", "URI has more than one instance of tx_amount"},
    {std_uri + "?foo=1&foo=2", "URI has more than one instance of foo"},
    {std_uri + "?a=b=c", "URI has wrong parameter: a=b=c"},
    {std_uri + "?tx_amount", "URI has wrong parameter: tx_amount"},
    {std_uri + "?tx_amount=1&&tx_description=d", "URI has wrong parameter: "},
    {std_uri + "?tx_amount=1&", "URI has wrong parameter: "},
    {std_uri + "?tx_amount=abc", "URI has invalid amount: abc"},
    {std_uri + "?tx_payment_id=0123456789abcdef", "Invalid payment id: 0123456789abcdef"},
    {std_uri + "?tx_payment_id=" + std::string(63, 'a'), "Invalid payment id: " + std::string(63, 'a')},
    {std_uri + "?tx_payment_id=" + std::string(62, 'a') + "zz", "Invalid payment id: " + std::string(62, 'a') + "zz"},
    {"corvan:" + a.integrated + "?tx_payment_id=" + std::string(64, 'a'),
     "Separate payment id given with an integrated address"},
    // Refused before its value is looked at.
    {"corvan:" + a.integrated + "?tx_payment_id=nonsense", "Separate payment id given with an integrated address"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.uri);
    const parsed p = parse(c.uri);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(c.error, p.error);
  }
}

TEST(wallet2_uri, outputs_written_before_a_refusal_keep_their_values)
{
  const addresses a;
  const parsed twice = parse("corvan:" + a.standard + "?tx_amount=2&recipient_name=Bob&tx_amount=3");
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(2000000000000u, twice.amount);
  EXPECT_EQ("Bob", twice.recipient);
  EXPECT_EQ(a.standard, twice.address);

  // The amount is cleared before it is read.
  const parsed bad_amount = parse("corvan:" + a.standard + "?tx_amount=x");
  EXPECT_FALSE(bad_amount.ok);
  EXPECT_EQ(0u, bad_amount.amount);

  const parsed bad_address = parse("corvan:nope?tx_amount=1");
  EXPECT_EQ("nope", bad_address.address);
  EXPECT_EQ(77u, bad_address.amount);
}

TEST(wallet2_uri, short_payment_ids_are_exactly_sixteen_hex_digits)
{
  struct case_t
  {
    std::string text;
    bool ok;
  } cases[] = {
    {"0123456789abcdef", true},
    {"0123456789ABCDEF", true},
    {"0123456789abcde", false},
    {"0123456789abcdef0", false},
    {"0123456789abcdef01", false},
    {std::string(64, '0'), false},
    {"0123456789abcdeg", false},
    {"", false},
    {" 123456789abcdef", false},
  };
  const crypto::hash8 expected = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  const crypto::hash8 mark = {{0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.text);
    crypto::hash8 id = mark;
    EXPECT_EQ(c.ok, tools::wallet2::parse_short_payment_id(c.text, id));
    EXPECT_EQ(c.ok ? expected : mark, id);
  }
}
