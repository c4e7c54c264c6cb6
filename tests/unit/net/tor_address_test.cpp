/*
 * Pins down how Tor and I2P host names are checked, parsed, compared, printed, stored and loaded.
 * Table rows run text through check_host or parse and compare the error code, then the host and
 * port of whatever was accepted. Other tests pass addresses through a portable_storage, where a
 * host with bad text makes load return false and leaves a placeholder, while a field of the wrong
 * kind or range makes it throw and log. The host strings at the top are shared by the tests, and
 * storages and addresses are built afresh for each table row, so no row depends on an earlier one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/log_records.h"
#include "net/i2p_address.h"
#include "net/tor_address.h"
#include "storages/portable_storage.h"

namespace
{
namespace tor_address_test
{
namespace
{
  // b32 is v3 without its last four characters. v2 starts with x and v3 with v, which the ordering
  // test relies on, so replacements must keep that order as well as the lengths.
  const std::string v2 = "xmrto2bturnore26";                                            // 16
  const std::string v3 = "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd"; // 56
  const std::string b32 = "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopn";     // 52

  // Wraps the enumerator so that it compares directly with what check_host and parse report. An
  // empty {} in the tables is the default error_code and means success.
  std::error_code code(net::error e)
  {
    return net::make_error_code(e);
  }
}

TEST(tor_address, check_host_lengths_alphabet_and_suffix)
{
  struct case_t
  {
    std::string host;
    std::error_code result;
  };
  // The ending is judged before the name: "onion" lacks the dot and fails for its domain, while
  // ".onion" has the ending and fails for its empty name. Names of 15, 55 or 57 characters are
  // refused, as are the digits 0, 1, 8 and 9, which base32 does not use. Capitals pass in the name
  // but not in the ending.
  const case_t cases[] = {
    {v2 + ".onion", {}},
    {v3 + ".onion", {}},
    {"ABCDEFGHIJKLMNOP.onion", {}},
    {v3.substr(1) + ".onion", code(net::error::tor_address_invalid)},
    {v3 + "a.onion", code(net::error::tor_address_invalid)},
    {v2.substr(1) + ".onion", code(net::error::tor_address_invalid)},
    {"abcdefghijklmno0.onion", code(net::error::tor_address_invalid)},
    {"abcdefghijklmno1.onion", code(net::error::tor_address_invalid)},
    {"abcdefghijklmno8.onion", code(net::error::tor_address_invalid)},
    {"abcdefghijklmno9.onion", code(net::error::tor_address_invalid)},
    {"abcdefghijklmno-.onion", code(net::error::tor_address_invalid)},
    {".onion", code(net::error::tor_address_invalid)},
    {"onion", code(net::error::top_level_domain_expected)},
    {"x.onion", code(net::error::tor_address_invalid)},
    {v2 + ".ONION", code(net::error::top_level_domain_expected)},
    {v2 + ".onion.", code(net::error::top_level_domain_expected)},
    {v2, code(net::error::top_level_domain_expected)},
    {"", code(net::error::top_level_domain_expected)},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(net::tor_address::check_host(c.host), c.result) << c.host;
}

TEST(tor_address, parse_folds_case_and_reads_the_port)
{
  struct case_t
  {
    std::string text;
    std::error_code result;
    std::string host;
    std::uint16_t port;
  };
  // Both the name and the ending are in capitals here, so a row passes only if parse folds the
  // whole host before checking it.
  const std::string upper = "XMRTO2BTURNORE26.ONION";
  // The default port 18089 applies when there is no colon or nothing after it, but an explicit 0
  // stays 0. Leading zeros are harmless, so 00080 reads as 80, and 65535 is the last value that
  // fits. A sign, a space or a trailing letter counts as out of range. The host and port of the
  // failing rows are fillers that are not compared.
  const case_t cases[] = {
    {v2 + ".onion", {}, v2 + ".onion", 18089},
    {v2 + ".onion:", {}, v2 + ".onion", 18089},
    {v2 + ".onion:80", {}, v2 + ".onion", 80},
    {v2 + ".onion:0", {}, v2 + ".onion", 0},
    {v2 + ".onion:00080", {}, v2 + ".onion", 80},
    {v2 + ".onion:65535", {}, v2 + ".onion", 65535},
    {upper, {}, v2 + ".onion", 18089},
    {upper + ":1", {}, v2 + ".onion", 1},
    {v3 + ".onion:443", {}, v3 + ".onion", 443},
    {v2 + ".onion:65536", code(net::error::port_out_of_range), "", 0},
    {v2 + ".onion:+80", code(net::error::port_out_of_range), "", 0},
    {v2 + ".onion:-1", code(net::error::port_out_of_range), "", 0},
    {v2 + ".onion: 80", code(net::error::port_out_of_range), "", 0},
    {v2 + ".onion:8x", code(net::error::port_out_of_range), "", 0},
    {v2 + "0.onion:80", code(net::error::tor_address_invalid), "", 0},
    {"example.com:80", code(net::error::top_level_domain_expected), "", 0},
  };
  for (const case_t &c : cases)
  {
    const net::expect<net::tor_address> parsed = net::tor_address::parse(c.text, 18089);
    EXPECT_EQ(parsed.error(), c.result) << c.text;
    // A failed result holds an error and no address, so it must not be dereferenced below.
    if (!parsed)
      continue;
    EXPECT_EQ(parsed->host_str(), c.host) << c.text;
    EXPECT_EQ(parsed->port(), c.port) << c.text;
  }
  // The same text that parse accepted is refused here: folding belongs to parse, and callers of
  // check_host must pass a lower-case ending.
  EXPECT_EQ(net::tor_address::check_host(upper), code(net::error::top_level_domain_expected));
}

TEST(tor_address, compares_prints_and_reports_its_kind)
{
  // Two ports on one host, plus a second host on the first port, separate full equality from
  // is_same_host, which ignores the port. With equal hosts the port decides the order, so 80 comes
  // before 81.
  const net::tor_address a80{v2 + ".onion", 80};
  const net::tor_address a81{v2 + ".onion", 81};
  const net::tor_address b80{v3 + ".onion", 80};
  EXPECT_FALSE(a80.equal(a81));
  EXPECT_TRUE(a80.is_same_host(a81));
  EXPECT_TRUE(a80.less(a81));
  EXPECT_FALSE(a81.less(a80));
  EXPECT_TRUE(a80.equal(net::tor_address{v2 + ".onion", 80}));
  EXPECT_TRUE(b80.less(a81)); // "v" before "x"
  EXPECT_FALSE(a80.is_same_host(b80));

  EXPECT_EQ(a80.str(), v2 + ".onion:80");
  // Port 0 is left out of the printed text, unlike port 80 above, so the output is the bare host.
  EXPECT_EQ((net::tor_address{v2 + ".onion", 0}.str()), v2 + ".onion");

  // The type-erased network_address must give the same answers as the address it holds, including
  // text and order.
  const larch::net_utils::network_address held{a80};
  EXPECT_EQ(held.get_type_id(), larch::net_utils::address_type::tor);
  EXPECT_EQ(held.get_zone(), larch::net_utils::zone::tor);
  EXPECT_EQ(held.port(), 80);
  EXPECT_FALSE(held.is_loopback());
  EXPECT_FALSE(held.is_local());
  EXPECT_TRUE(held.is_blockable());
  EXPECT_EQ(held.str(), v2 + ".onion:80");
  EXPECT_TRUE(held.less(larch::net_utils::network_address{a81}));

  // A placeholder stands for a peer whose host is not known. It has port 0 and cannot be blocked,
  // since such a block would name no particular host.
  const net::tor_address unknown = net::tor_address::placeholder();
  EXPECT_TRUE(unknown.is_placeholder());
  EXPECT_EQ(unknown.host_str(), "<unknown tor host>");
  EXPECT_STREQ(net::tor_address::placeholder_text(), "<unknown tor host>");
  EXPECT_EQ(unknown.port(), 0);
  EXPECT_FALSE(unknown.is_blockable());
  EXPECT_FALSE(a80.is_placeholder());
}

TEST(tor_address, store_and_load)
{
  {
    larch::serialization::portable_storage storage;
    const net::tor_address original{v3 + ".onion", 18083};
    EXPECT_TRUE(original.store(storage, nullptr));
    net::tor_address loaded;
    EXPECT_TRUE(loaded.load(storage, nullptr));
    EXPECT_TRUE(loaded.equal(original));
  }

  struct case_t
  {
    std::string host;
    std::uint16_t port;
    bool result;
    std::string loaded_host;
    std::uint16_t loaded_port;
  };
  // Loading folds capitals as parse does and accepts the placeholder text, keeping its stored port
  // 7. The 63 letters are one more than a v3 host with its ending, 56 + 6 = 62. Refused hosts give
  // port 0 even though 5 was stored, so nothing of a bad entry survives.
  const case_t cases[] = {
    {"XMRTO2BTURNORE26.onion", 9, true, v2 + ".onion", 9},
    {"<unknown tor host>", 7, true, "<unknown tor host>", 7},
    {std::string(63, 'a'), 5, false, "<unknown tor host>", 0},
    {"example.com", 5, false, "<unknown tor host>", 0},
    {"", 5, false, "<unknown tor host>", 0},
  };
  for (const case_t &c : cases)
  {
    larch::serialization::portable_storage storage;
    storage.set_value("host", std::string(c.host), nullptr);
    storage.set_value("port", static_cast<unsigned short>(c.port), nullptr);
    // Starts from a valid host and port 1 so that a failed load which left the old address in
    // place would show up in the next two checks.
    net::tor_address loaded{v2 + ".onion", 1};
    EXPECT_EQ(loaded.load(storage, nullptr), c.result) << c.host;
    EXPECT_EQ(loaded.host_str(), c.loaded_host) << c.host;
    EXPECT_EQ(loaded.port(), c.loaded_port) << c.host;
  }
}

// Unlike a host with bad text, which makes load return false, these entries cannot be converted to
// the expected field type, and load throws.
TEST(tor_address, load_refuses_malformed_entries)
{
  {
    larch::serialization::portable_storage storage;
    storage.set_value("host", static_cast<unsigned int>(5), nullptr);
    net::tor_address loaded;
    EXPECT_THROW(loaded.load(storage, nullptr), std::runtime_error);
  }
  {
    larch::serialization::portable_storage storage;
    storage.set_value("host", v2 + ".onion", nullptr);
    // 65536 is one past the largest 16-bit value; it has to be refused, because truncation would
    // turn it into port 0.
    storage.set_value("port", static_cast<unsigned int>(65536), nullptr);
    net::tor_address loaded;
    EXPECT_THROW(loaded.load(storage, nullptr), std::runtime_error);
  }
  {
    larch::serialization::portable_storage storage;
    storage.set_value("host", v2 + ".onion", nullptr);
    // Digits held as a string are not converted to a number, even though 80 would be a valid port.
    storage.set_value("port", std::string("80"), nullptr);
    net::tor_address loaded;
    EXPECT_THROW(loaded.load(storage, nullptr), std::runtime_error);
  }
  {
    // Any integer kind in range is a port.
    larch::serialization::portable_storage storage;
    storage.set_value("host", v2 + ".onion", nullptr);
    storage.set_value("port", static_cast<unsigned long long>(65535), nullptr);
    net::tor_address loaded;
    EXPECT_TRUE(loaded.load(storage, nullptr));
    EXPECT_EQ(loaded.port(), 65535);
  }
}

TEST(i2p_address, check_parse_and_kind)
{
  struct case_t
  {
    std::string text;
    std::error_code result;
  };
  // Whatever follows the colon is ignored for I2P, so even "anything at all" parses. The name must
  // have exactly 52 base32 characters, and "forum.i2p" fails because the required ending is
  // ".b32.i2p", not just ".i2p".
  const case_t cases[] = {
    {b32 + ".b32.i2p", {}},
    {b32 + ".b32.i2p:4567", {}},
    {b32 + ".b32.i2p:anything at all", {}},
    {b32 + ".B32.I2P", {}},
    {b32.substr(1) + ".b32.i2p", code(net::error::i2p_address_invalid)},
    {b32 + "a.b32.i2p", code(net::error::i2p_address_invalid)},
    {b32.substr(1) + "0.b32.i2p", code(net::error::i2p_address_invalid)},
    {"forum.i2p", code(net::error::top_level_domain_expected)},
    {".b32.i2p", code(net::error::i2p_address_invalid)},
    {"b32.i2p", code(net::error::top_level_domain_expected)},
    {"", code(net::error::top_level_domain_expected)},
  };
  for (const case_t &c : cases)
  {
    const net::expect<net::i2p_address> parsed = net::i2p_address::parse(c.text);
    EXPECT_EQ(parsed.error(), c.result) << c.text;
    if (parsed)
    {
      EXPECT_EQ(parsed->host_str(), b32 + ".b32.i2p");
      // The port is 1 even for the row that asked for 4567, and the printed text carries no port.
      EXPECT_EQ(parsed->port(), 1);
      EXPECT_EQ(parsed->str(), b32 + ".b32.i2p");
    }
  }
  EXPECT_EQ(net::i2p_address::check_host(b32 + ".B32.I2P"), code(net::error::top_level_domain_expected));

  const larch::net_utils::network_address held{net::i2p_address{b32 + ".b32.i2p"}};
  EXPECT_EQ(held.get_type_id(), larch::net_utils::address_type::i2p);
  EXPECT_EQ(held.get_zone(), larch::net_utils::zone::i2p);
  EXPECT_EQ(held.port(), 1);
  EXPECT_TRUE(held.is_blockable());
  // I2P sorts before Tor by kind number.
  EXPECT_TRUE(held.less(larch::net_utils::network_address{net::tor_address{v2 + ".onion", 1}}));

  // A default-constructed address is the placeholder, which is also what a failed load leaves
  // behind.
  const net::i2p_address unknown;
  EXPECT_TRUE(unknown.is_placeholder());
  EXPECT_EQ(unknown.host_str(), "<unknown i2p host>");
  EXPECT_FALSE(unknown.is_blockable());
}

TEST(i2p_address, store_and_load)
{
  larch::serialization::portable_storage storage;
  EXPECT_TRUE((net::i2p_address{b32 + ".b32.i2p"}.store(storage, nullptr)));
  // The fixed port 1 is written to storage too; starting from 0 shows that get_value really filled
  // the variable.
  std::uint16_t stored_port = 0;
  EXPECT_TRUE(storage.get_value("port", stored_port, nullptr));
  EXPECT_EQ(stored_port, 1);
  net::i2p_address loaded;
  EXPECT_TRUE(loaded.load(storage, nullptr));
  EXPECT_EQ(loaded.host_str(), b32 + ".b32.i2p");

  struct case_t
  {
    std::string host;
    bool result;
    std::string loaded;
  };
  const case_t cases[] = {
    {"<unknown i2p host>", true, "<unknown i2p host>"},
    {std::string(61, 'a'), false, "<unknown i2p host>"},
    {"forum.i2p", false, "<unknown i2p host>"},
  };
  for (const case_t &c : cases)
  {
    larch::serialization::portable_storage s;
    // No port is stored in these rows, yet the placeholder row loads successfully, so a missing
    // port is not an error.
    s.set_value("host", std::string(c.host), nullptr);
    net::i2p_address a{b32 + ".b32.i2p"};
    EXPECT_EQ(a.load(s, nullptr), c.result) << c.host;
    EXPECT_EQ(a.host_str(), c.loaded) << c.host;
  }

  larch::serialization::portable_storage bad_port;
  bad_port.set_value("host", b32 + ".b32.i2p", nullptr);
  // The host is valid, so only the flag can cause the throw: a boolean is not taken as port 1.
  bad_port.set_value("port", true, nullptr);
  net::i2p_address a;
  EXPECT_THROW(a.load(bad_port, nullptr), std::runtime_error);
}

// The address units log a stored field they cannot convert under their own
// category, whoever made the storage and under whatever category.
TEST(tor_address, a_refused_field_is_logged_under_serialization_whoever_loads)
{
  using larch::serialization::portable_storage;
  struct case_t
  {
    const char *name;
    std::function<void(portable_storage &)> fill;
    std::function<bool(portable_storage &)> load;
  };
  // Each loader fills a temporary address and lets the exception pass through to the check in the
  // loop.
  const auto tor = [](portable_storage &s) { return net::tor_address{}.load(s, nullptr); };
  const auto i2p = [](portable_storage &s) { return net::i2p_address{}.load(s, nullptr); };
  const case_t cases[] = {
    {"Tor host as a number", [](portable_storage &s) { s.set_value("host", std::uint64_t(5), nullptr); }, tor},
    {"Tor port past 16 bits",
     [](portable_storage &s) {
       s.set_value("host", v2 + ".onion", nullptr);
       s.set_value("port", std::uint32_t(65536), nullptr);
     },
     tor},
    {"Tor port negative",
     [](portable_storage &s) {
       s.set_value("host", v2 + ".onion", nullptr);
       s.set_value("port", std::int64_t(-1), nullptr);
     },
     tor},
    {"I2P host as a number", [](portable_storage &s) { s.set_value("host", std::uint64_t(5), nullptr); }, i2p},
    {"I2P port as a flag",
     [](portable_storage &s) {
       s.set_value("host", b32 + ".b32.i2p", nullptr);
       s.set_value("port", true, nullptr);
     },
     i2p},
  };
  for (const case_t &c : cases)
  {
    // Repeating each case under two storage categories shows that the category given to the
    // storage does not decide where the refusal is logged.
    for (const char *made_under : {"default", "net.http"})
    {
      // The recorder is created before the storage and the load, and it listens to both storage
      // categories as well, so a record landing in the wrong one would be seen.
      common_test::log_records logs("*:ERROR", {"default", "net.http", "serialization"});
      portable_storage storage(made_under);
      c.fill(storage);
      EXPECT_THROW(c.load(storage), std::runtime_error) << c.name;
      std::vector<std::string> categories;
      for (const common_test::record &r : logs.take())
        categories.push_back(r.category);
      // Comparing the whole list demands exactly one record per refusal: a duplicate, a missing
      // line or another category all fail.
      EXPECT_EQ(categories, std::vector<std::string>{"serialization"}) << c.name << ", storage under " << made_under;
    }
  }
}
}  // namespace tor_address_test
}
