// Reading and writing "corvan:" payment URIs, and payment ids typed as hex.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device.hpp"
#include "wallet/wallet2.h"

namespace wallet2_uri_test
{
namespace
{
  // The network that parse() and most wallets here use. MAINNET serves as the foreign one.
  const cryptonote::network_type nettype = cryptonote::TESTNET;

  // The texts of one freshly generated account. The keys differ from run to run, so the tests
  // build their expected strings from these members and not from literals.
  struct addresses
  {
    cryptonote::account_base account;
    std::string standard, subaddress, integrated, other_network;
    // Set by its member initializer, so it already holds its value when the constructor body
    // builds the integrated address from it.
    const crypto::hash8 id = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};

    addresses()
    {
      // The keys must exist before any of the texts below is derived from them.
      account.generate();
      const cryptonote::account_keys &keys = account.get_keys();
      standard = cryptonote::get_account_address_as_str(nettype, false, keys.m_account_address);
      // The flag `true` selects the subaddress prefix. It has to agree with the key, which is that
      // of account 2, address 5.
      subaddress = cryptonote::get_account_address_as_str(
          nettype, true, hw::get_device("default").get_subaddress(keys, {2, 5}));
      integrated = cryptonote::get_account_integrated_address_as_str(nettype, keys.m_account_address, id);
      // The same keys under the other network's prefix, so a refusal can come from the network
      // alone.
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
    // One entry is already there, which tells appending from replacing: unknown parameters must
    // follow "earlier", not displace it.
    std::vector<std::string> unknown = {"earlier"};
    std::string error;
  };

  parsed parse(const std::string &uri)
  {
    // The address parser's own complaints stay off the console.
    common_test::log_records quiet("*:WARNING,cn:FATAL", {"cn", "wallet.wallet2"});
    parsed p;
    // The static overload, which takes the network as an argument and needs no wallet.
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
    // An address followed by a bare "?" counts as having no parameters, whereas an empty piece
    // next to an "&" is refused, as the refusal table shows.
    for (const std::string &uri : {"corvan:" + address, "corvan:" + address + "?"})
    {
      SCOPED_TRACE(uri);
      const parsed p = parse(uri);
      EXPECT_TRUE(p.ok);
      EXPECT_EQ(address, p.address);
      // This holds for the integrated address as well: the id inside it is not copied out, and the
      // caller gets it by parsing the address.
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
  // 64 hex digits, the length that tx_payment_id accepts; the refusal table shows 16 and 63 being
  // turned down.
  const std::string long_id(64, 'c');
  const parsed p = parse("corvan:" + a.standard + "?tx_amount=1.5&tx_payment_id=" + long_id +
                         "&recipient_name=John%20Doe&tx_description=50%25+off%zz%2&label=a%20b&x=");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(a.standard, p.address);
  // 1.5 with twelve decimal places is 1.5 * 10^12 atomic units.
  EXPECT_EQ(1500000000000u, p.amount);
  EXPECT_EQ(long_id, p.payment_id);
  EXPECT_EQ("John Doe", p.recipient);
  // "+" is no space; escapes that are not two hex digits, and one cut short
  // by the end, stay as written.
  EXPECT_EQ("50%+off%zz%2", p.description);
  // Unknown parameters come back in their order of appearance and still escaped, so "label=a%20b"
  // keeps its %20, while a known value such as John%20Doe is decoded. A name with an empty value
  // is a valid parameter.
  EXPECT_EQ((std::vector<std::string>{"earlier", "label=a%20b", "x="}), p.unknown);

  // A known parameter with an empty value still writes its output, here an empty string over the
  // mark.
  const parsed empty = parse("corvan:" + a.standard + "?tx_description=");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ("", empty.description);
}

// Each row pairs a URI with the full message. The scheme is matched by case, a repeated name is
// refused even when it is unknown, and a parameter needs exactly one "=". The address error quotes
// everything between the scheme and the "?", hence the trailing "x" in one row.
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

// A refused parse does not roll back: the address is written first, then the parameters from left
// to right, until one fails. Callers must not read the outputs of a failed parse as untouched.
TEST(wallet2_uri, outputs_written_before_a_refusal_keep_their_values)
{
  const addresses a;
  // The second tx_amount is refused by its name, so its 3 never replaces the 2 already written.
  const parsed twice = parse("corvan:" + a.standard + "?tx_amount=2&recipient_name=Bob&tx_amount=3");
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(2000000000000u, twice.amount);
  EXPECT_EQ("Bob", twice.recipient);
  EXPECT_EQ(a.standard, twice.address);

  // The amount is cleared before it is read.
  const parsed bad_amount = parse("corvan:" + a.standard + "?tx_amount=x");
  EXPECT_FALSE(bad_amount.ok);
  EXPECT_EQ(0u, bad_amount.amount);

  // The address text is handed out even though it is refused, and the parameters behind it are not
  // reached, so the amount keeps its mark.
  const parsed bad_address = parse("corvan:nope?tx_amount=1");
  EXPECT_EQ("nope", bad_address.address);
  EXPECT_EQ(77u, bad_address.amount);
}

// Both cases of hex digits are accepted. The refused rows cover one digit less, one more, a whole
// byte more, the long form's length, a letter past "f" and a leading space.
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
  // No byte of the expected id is 0xee, so a refusal that wrote even part of the output would
  // show.
  const crypto::hash8 mark = {{0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.text);
    crypto::hash8 id = mark;
    EXPECT_EQ(c.ok, tools::wallet2::parse_short_payment_id(c.text, id));
    EXPECT_EQ(c.ok ? expected : mark, id);
  }
}

TEST(wallet2_uri, long_payment_ids_are_exactly_sixty_four_hex_digits)
{
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  crypto::hash expected;
  // Byte i repeats the digit i % 16: byte 1 is 0x11, byte 10 is 0xaa, and byte 16 starts again at
  // 0x00. The second half of the text is partly in capitals, which must give the same bytes.
  for (size_t i = 0; i < sizeof(expected.data); ++i)
    expected.data[i] = static_cast<char>((i % 16) * 0x11);
  struct case_t
  {
    std::string text;
    bool ok;
  } cases[] = {
    {digits, true},
    {digits.substr(0, 63), false},
    {digits + "0", false},
    {digits + "00", false},
    {digits.substr(0, 62) + "fg", false},
    {digits.substr(0, 16), false},
    {"", false},
  };
  crypto::hash mark;
  memset(mark.data, 0xee, sizeof(mark.data));
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.text);
    crypto::hash id = mark;
    EXPECT_EQ(c.ok, tools::wallet2::parse_long_payment_id(c.text, id));
    EXPECT_EQ(c.ok ? expected : mark, id);
  }
}

TEST(wallet2_uri, a_payment_id_of_either_length_fills_the_long_form)
{
  crypto::hash mark;
  memset(mark.data, 0xee, sizeof(mark.data));
  // Starting from the null hash leaves bytes 8 to 31 at zero once the eight bytes of the id are
  // copied in.
  crypto::hash short_form = crypto::null_hash;
  const unsigned char first8[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  memcpy(short_form.data, first8, sizeof(first8));
  crypto::hash long_form;
  memset(long_form.data, 0xab, sizeof(long_form.data));
  std::string ab_times_32;
  for (int i = 0; i < 32; ++i)
    ab_times_32 += "ab";

  // Lengths between the two forms are refused, 32 digits among them. For refused texts the
  // expected value is the mark, so the loop can compare without a branch.
  struct case_t
  {
    std::string text;
    bool ok;
    crypto::hash expected;
  } cases[] = {
    // 8 bytes, then 24 zeros over what the output held.
    {"0123456789abcdef", true, short_form},
    {ab_times_32, true, long_form},
    {"0123456789ABCDEF", true, short_form},
    {std::string(63, 'a'), false, mark},
    {std::string(62, 'a') + "x", false, mark},
    {"0123456789abcdeg", false, mark},
    {"0123456789abcde", false, mark},
    {std::string(32, 'a'), false, mark},
    {"", false, mark},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.text);
    crypto::hash id = mark;
    EXPECT_EQ(c.ok, tools::wallet2::parse_payment_id(c.text, id));
    EXPECT_EQ(c.expected, id);
  }
}

namespace
{
  // The decimal point of the process, put back after the test.
  struct decimal_point_guard
  {
    // Member initializers run before the constructor body, so this reads the old value before the
    // body sets the new one.
    const unsigned int saved = cryptonote::get_default_decimal_point();
    explicit decimal_point_guard(unsigned int decimal_point) { cryptonote::set_default_decimal_point(decimal_point); }
    ~decimal_point_guard() { cryptonote::set_default_decimal_point(saved); }
  };

  struct made
  {
    std::string uri;
    // Shows that a successful make_uri leaves the error alone.
    std::string error = "untouched";
  };

  made make(const tools::wallet2 &w, const std::string &address, const std::string &payment_id, uint64_t amount,
            const std::string &description, const std::string &recipient)
  {
    common_test::log_records quiet("*:WARNING,cn:FATAL", {"cn", "wallet.wallet2"});
    made m;
    m.uri = w.make_uri(address, payment_id, amount, description, recipient, m.error);
    return m;
  }
}

TEST(wallet2_uri, make_uri_writes_the_set_parameters_in_a_fixed_order)
{
  // The amounts in the table are written with twelve decimals, so 1 becomes 0.000000000001. The
  // guard puts the old setting back even if the test ends early.
  const decimal_point_guard twelve(12);
  const addresses a;
  const tools::wallet2 w(nettype);
  // The URI has the amount first, then the recipient, then the description, although the table
  // lists the description before the recipient. A zero amount and empty texts leave no parameter
  // behind.
  struct case_t
  {
    std::string address;
    uint64_t amount;
    std::string description, recipient;
    std::string uri;
  } cases[] = {
    {a.standard, 0, "", "", "corvan:" + a.standard},
    {a.standard, 1, "", "a b", "corvan:" + a.standard + "?tx_amount=0.000000000001&recipient_name=a%20b"},
    {a.subaddress, 1500000000000, "", "", "corvan:" + a.subaddress + "?tx_amount=1.500000000000"},
    {a.integrated, 0, "pay & go", "", "corvan:" + a.integrated + "?tx_description=pay%20%26%20go"},
    {a.standard, 2, "d", "n", "corvan:" + a.standard + "?tx_amount=0.000000000002&recipient_name=n&tx_description=d"},
    // The reserved characters, a control byte, one above 0x7a and a
    // two-byte UTF-8 letter are escaped; the rest passes.
    {a.standard, 0, "", "\"<>%\\^[]`+$,@:;!#&\x01{\xc3\xa9-_.~()*'=/?AZaz09",
     "corvan:" + a.standard +
         "?recipient_name=%22%3C%3E%25%5C%5E%5B%5D%60%2B%24%2C%40%3A%3B%21%23%26%01%7B%C3%A9-_.%7E()*'=/?AZaz09"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.uri);
    const made m = make(w, c.address, "", c.amount, c.description, c.recipient);
    EXPECT_EQ(c.uri, m.uri);
    EXPECT_EQ("untouched", m.error);
  }
}

TEST(wallet2_uri, make_uri_refusals_leave_an_empty_uri)
{
  const addresses a;
  const tools::wallet2 w(nettype);
  const std::string long_id(64, 'a');
  // The order of the checks shows in the rows: a bad address is reported even when an id is given,
  // and an integrated address refuses a second id without looking at it, here "x".
  struct case_t
  {
    std::string address, payment_id;
    std::string error;
  } cases[] = {
    {a.other_network, "", "wrong address: " + a.other_network},
    {"nonsense", long_id, "wrong address: nonsense"},
    {"", "", "wrong address: "},
    {a.integrated, long_id, "A single payment id is allowed"},
    {a.integrated, "x", "A single payment id is allowed"},
    {a.standard, long_id, "Standalone payment id deprecated, use integrated address instead"},
    {a.subaddress, "0123456789abcdef", "Standalone payment id deprecated, use integrated address instead"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.error);
    // Amount, description and name are all set, so an empty result proves that no partly built URI
    // is returned.
    const made m = make(w, c.address, c.payment_id, 5, "d", "n");
    EXPECT_EQ("", m.uri);
    EXPECT_EQ(c.error, m.error);
  }
}

TEST(wallet2_uri, a_made_uri_reads_back_through_the_wallets_network)
{
  const addresses a;
  const tools::wallet2 w(nettype);
  // Text with a space, "&", "%", "?", a line break and a two-byte letter: unescaped, some of these
  // would split or garble the parameters when read back.
  const std::string name = "Zoë & Co, 100%", description = "rent\nmarch?x&y";
  const made m = make(w, a.subaddress, "", 123456789, description, name);
  ASSERT_FALSE(m.uri.empty()) << m.error;

  tools::wallet2 reader(nettype);
  parsed p;
  p.ok = reader.parse_uri(m.uri, p.address, p.payment_id, p.amount, p.description, p.recipient, p.unknown, p.error);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(a.subaddress, p.address);
  EXPECT_EQ(123456789u, p.amount);
  EXPECT_EQ(name, p.recipient);
  EXPECT_EQ(description, p.description);
  EXPECT_EQ("untouched", p.payment_id);
  EXPECT_EQ(std::vector<std::string>{"earlier"}, p.unknown);

  // The member overload reads for the wallet's own network only.
  tools::wallet2 mainnet(cryptonote::MAINNET);
  parsed q;
  common_test::log_records quiet("*:WARNING,cn:FATAL", {"cn", "wallet.wallet2"});
  EXPECT_FALSE(mainnet.parse_uri(m.uri, q.address, q.payment_id, q.amount, q.description, q.recipient, q.unknown,
                                 q.error));
  EXPECT_EQ("URI has wrong address: " + a.subaddress, q.error);
}

}  // namespace wallet2_uri_test
