// What needs no DNS server: the DNS_PUBLIC parser, the record readers, the
// OpenAlias record reader and the built-in anchors. Everything that queries
// runs in tests/dns, inside a namespace with no way out.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <unbound.h>

#include "common/dns_config.h"
#include "common/dns_utils.h"
#include "log_records.h"

namespace
{
namespace dns_utils_test
{
namespace
{
  const std::vector<std::string> defaults = {"9.9.9.9", "149.112.112.112", "1.1.1.1", "1.0.0.1", "8.8.8.8"};

  std::size_t count(const std::vector<common_test::record> &records, el::Level level, const std::string &message)
  {
    std::size_t n = 0;
    for (const common_test::record &r : records)
      if (r.category == "net.dns" && r.level == level && r.message == message)
        ++n;
    return n;
  }
}

TEST(dns_utils, parse_dns_public_takes_tcp_or_one_plain_tcp_address)
{
  const std::string invalid = "Invalid DNS_PUBLIC contents, ignored";
  struct case_t
  {
    const char *value;
    std::vector<std::string> expected;
    el::Level level;
    std::string message; // empty: nothing logged
  };
  const case_t cases[] = {
    {"tcp", defaults, el::Level::Warning,
     "Using default public DNS server(s): 9.9.9.9, 149.112.112.112, 1.1.1.1, 1.0.0.1, 8.8.8.8 (TCP)"},
    {"tcp://127.0.0.1", {"127.0.0.1"}, el::Level::Error, ""},
    {"tcp://255.255.255.255", {"255.255.255.255"}, el::Level::Error, ""},
    {"tcp://0.0.0.0", {"0.0.0.0"}, el::Level::Error, ""},
    {"tcp://256.0.0.1", {}, el::Level::Error, "Invalid IP: tcp://256.0.0.1, using default"},
    {"tcp://1.2.3.4294967296", {}, el::Level::Error, "Invalid IP: tcp://1.2.3.4294967296, using default"},
    // Forms the scan reads but an address parser would not: the library
    // would drop the forwarder and resolve from the root servers.
    {"tcp://01.2.3.4", {}, el::Level::Error, "Invalid IP: tcp://01.2.3.4, using default"},
    {"tcp://+1.2.3.4", {}, el::Level::Error, "Invalid IP: tcp://+1.2.3.4, using default"},
    {"tcp:// 1.2.3.4", {}, el::Level::Error, "Invalid IP: tcp:// 1.2.3.4, using default"},
    {"tcp://-1.2.3.4", {}, el::Level::Error, "Invalid IP: tcp://-1.2.3.4, using default"},
    {"tcp://1.2.3.4:53", {}, el::Level::Error, invalid},
    {"tcp://1.2.3.4 ", {}, el::Level::Error, invalid},
    {"tcp://1.2.3", {}, el::Level::Error, invalid},
    {"tcp://", {}, el::Level::Error, invalid},
    {"TCP", {}, el::Level::Error, invalid},
    {"tcp ", {}, el::Level::Error, invalid},
    {"udp://1.2.3.4", {}, el::Level::Error, invalid},
    {"", {}, el::Level::Error, invalid},
  };
  for (const case_t &c : cases)
  {
    common_test::log_records logs("net.dns:DEBUG", {"net.dns"});
    EXPECT_EQ(c.expected, tools::dns_utils::parse_dns_public(c.value)) << '"' << c.value << '"';
    const std::vector<common_test::record> records = logs.take();
    if (c.message.empty())
    {
      EXPECT_TRUE(records.empty()) << c.value;
    }
    else
    {
      EXPECT_EQ(1u, records.size()) << c.value;
      EXPECT_EQ(1u, count(records, c.level, c.message)) << c.value;
    }
  }
}

TEST(dns_utils, readers_turn_record_data_into_text)
{
  using reader = boost::optional<std::string> (*)(const char *, std::size_t);
  struct case_t
  {
    const char *label;
    reader read;
    std::string data;
    boost::optional<std::string> expected;
    std::string error; // logged at Error, empty for none
  };
  const std::string v6("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01", 16);
  const case_t cases[] = {
    {"A of 4", tools::ipv4_to_string, std::string("\xc0\x00\x02\x01", 4), std::string("192.0.2.1"), ""},
    {"A of 5", tools::ipv4_to_string, std::string("\xff\x00\x0a\x63\x01", 5), std::string("255.0.10.99"), ""},
    {"A of 3", tools::ipv4_to_string, "abc", boost::none, "Invalid IPv4 address: abc"},
    {"AAAA", tools::ipv6_to_string, v6, std::string("2001:db8:0:0:1:0:0:1"), ""},
    {"AAAA of zeros", tools::ipv6_to_string, std::string(16, '\0'), std::string("0:0:0:0:0:0:0:0"), ""},
    {"AAAA of 15", tools::ipv6_to_string, "fifteen bytes!!", boost::none, "Invalid IPv6 address: fifteen bytes!!"},
    {"TXT empty", tools::txt_to_string, "", boost::none, ""},
    {"TXT abc", tools::txt_to_string, "\x03" "abc", std::string("abc"), ""},
    {"TXT of one empty string", tools::txt_to_string, std::string(1, '\0'), std::string(""), ""},
    // Several character-strings join without their length bytes.
    {"TXT of two strings", tools::txt_to_string, "\x0b" "first part \x0b" "second part",
     std::string("first part second part"), ""},
    {"TXT of an empty middle string", tools::txt_to_string, std::string("\x01" "a\x00\x01" "b", 5), std::string("ab"),
     ""},
    {"TXT whose length overruns", tools::txt_to_string, "\x05" "ab", std::string("ab"), ""},
    {"TLSA of 3", tools::tlsa_to_string, "\x03\x01\x01", boost::none, ""},
    {"TLSA of 4", tools::tlsa_to_string, std::string("\x03\x01\x01\x00", 4), std::string("\x03\x01\x01\x00", 4), ""},
  };
  for (const case_t &c : cases)
  {
    common_test::log_records logs("net.dns:DEBUG", {"net.dns"});
    EXPECT_EQ(c.expected, c.read(c.data.data(), c.data.size())) << c.label;
    const std::vector<common_test::record> records = logs.take();
    if (c.error.empty())
    {
      EXPECT_TRUE(records.empty()) << c.label;
    }
    else
    {
      EXPECT_EQ(1u, records.size()) << c.label;
      EXPECT_EQ(1u, count(records, el::Level::Error, c.error)) << c.label;
    }
  }
}

TEST(dns_utils, address_readers_agree_with_the_system_conversions)
{
  const unsigned seed = std::random_device()();
  std::mt19937 rng(seed);
  for (int i = 0; i < 2000; ++i)
  {
    unsigned char v4[4], v6[16], back[16];
    for (unsigned char &b : v4)
      b = static_cast<unsigned char>(rng());
    for (unsigned char &b : v6)
      b = static_cast<unsigned char>(rng() % 3 ? rng() : 0); // runs of zero groups, where "::" would go
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(nullptr, inet_ntop(AF_INET, v4, text, sizeof(text)));
    EXPECT_EQ(std::string(text), *tools::ipv4_to_string(reinterpret_cast<const char *>(v4), 4)) << "seed " << seed;

    const std::string six = *tools::ipv6_to_string(reinterpret_cast<const char *>(v6), 16);
    EXPECT_EQ(std::string::npos, six.find("::")) << six << " seed " << seed;
    EXPECT_EQ(7, std::count(six.begin(), six.end(), ':')) << six;
    ASSERT_EQ(1, inet_pton(AF_INET6, six.c_str(), back)) << six << " seed " << seed;
    EXPECT_EQ(0, memcmp(v6, back, 16)) << six << " seed " << seed;
  }
}

TEST(dns_utils, openalias_record_yields_an_address_of_the_four_lengths)
{
  auto address = [](std::size_t n) { return std::string(n, 'A'); };
  struct case_t
  {
    std::string record;
    std::string expected;
  };
  const case_t cases[] = {
    {"oa1:cvn recipient_address=" + address(95) + ";", address(95)},
    {"oa1:cvn recipient_address=" + address(106) + ";", address(106)},
    // The main network's standard and integrated addresses.
    {"oa1:cvn recipient_address=" + address(97) + ";", address(97)},
    {"oa1:cvn recipient_address=" + address(108) + ";", address(108)},
    {"oa1:cvn recipient_address=" + address(94) + ";", ""},
    {"oa1:cvn recipient_address=" + address(96) + ";", ""},
    {"oa1:cvn recipient_address=" + address(107) + ";", ""},
    {"oa1:cvn recipient_address=" + address(109) + ";", ""},
    {"oa1:cvn recipient_address=;", ""},
    // Other keys and text around it.
    {"v=1 oa1:cvn recipient_name=Shop; recipient_address=" + address(95) + "; tx_description=x;", address(95)},
    {"oa1:cvnrecipient_address=" + address(95) + ";", address(95)},
    // No closing ";".
    {"oa1:cvn recipient_address=" + address(95), ""},
    // The first ";" after the address ends it.
    {"oa1:cvn recipient_address=" + address(95) + "B;", ""},
    // The key is looked for only after the tag.
    {"recipient_address=" + address(95) + "; oa1:cvn", ""},
    {"recipient_address=" + address(95) + ";", ""},
    // Another tag, and the coin's own in capitals.
    {"oa1:qzv recipient_address=" + address(95) + ";", ""},
    {"oa1:CVN recipient_address=" + address(95) + ";", ""},
    // The first key after the tag is the one read.
    {"oa1:cvn recipient_address=short; recipient_address=" + address(95) + ";", ""},
    {"", ""},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.expected, tools::dns_utils::address_from_txt_record(c.record)) << c.record;
}

TEST(dns_utils, built_in_root_anchors_are_the_two_root_key_signing_keys)
{
  struct case_t
  {
    const char *anchor;
  };
  // The root zone's DS records for its key-signing keys 20326 and 38696
  // (RSA/SHA-256, SHA-256 digests), as IANA publishes them, in that order.
  const case_t cases[] = {
    {". IN DS 20326 8 2 E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D\n"},
    {". IN DS 38696 8 2 683D2D0ACB8C9B712A1948B27F741219298D0A450D612C483AF444A4C0FB2B16\n"},
  };
  std::vector<std::string> built_in;
  for (const char *const *a = tools::dns_config::root_trust_anchors; *a; ++a)
    built_in.push_back(*a);
  ASSERT_EQ(built_in.size(), std::size(cases));
  for (std::size_t i = 0; i < built_in.size(); ++i)
    EXPECT_EQ(built_in[i], cases[i].anchor);
}

TEST(dns_utils, only_the_built_in_root_anchors_are_installed)
{
  // Where the system has a root anchor file (dns-root-data's root.ds, which
  // the installer brings), its keys must not come in beside the table: a key
  // planted there would make forged answers validate.
  std::vector<std::string> expected;
  for (const char *const *a = tools::dns_config::root_trust_anchors; *a; ++a)
    expected.push_back(std::string("adding trust anchor: ") + *a);
  ub_ctx *const ctx = ub_ctx_create();
  ASSERT_NE(ctx, nullptr);
  common_test::log_records logs("net.dns:INFO", {"net.dns"});
  tools::add_anchors(ctx);
  ub_ctx_delete(ctx);
  EXPECT_EQ(logs.messages("net.dns"), expected);
}

TEST(dns_utils, agreed_fetch_over_no_hosts_fails_at_once)
{
  common_test::log_records logs("net.dns:DEBUG", {"net.dns"});
  std::vector<std::string> out = {"kept"};
  EXPECT_FALSE(tools::dns_utils::load_txt_records_from_dns(out, {}));
  EXPECT_EQ(std::vector<std::string>{"kept"}, out);
  EXPECT_TRUE(logs.take().empty());
}
}  // namespace dns_utils_test
}
