#include <gtest/gtest.h>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/uuid/string_generator.hpp>

#include "net/net_utils_base.h"
#include "string_tools.h"

namespace
{
namespace net_utils_base_test
{
using larch::net_utils::address_type;
using larch::net_utils::ipv4_network_address;
using larch::net_utils::ipv4_network_range;
using larch::net_utils::ipv6_network_address;
using larch::net_utils::network_address;
using larch::net_utils::zone;

namespace
{
  std::uint32_t ip4(const char *text)
  {
    std::uint32_t ip = 0;
    EXPECT_TRUE(larch::string_tools::get_ip_int32_from_string(ip, text)) << text;
    return ip;
  }

  ipv4_network_address v4(const char *text, std::uint16_t port = 0)
  {
    return {ip4(text), port};
  }

  boost::asio::ip::address_v6 a6(const char *text, unsigned long scope = 0)
  {
    boost::asio::ip::address_v6 a = boost::asio::ip::make_address_v6(text);
    a.scope_id(scope);
    return a;
  }

  ipv6_network_address v6(const char *text, std::uint16_t port = 0, unsigned long scope = 0)
  {
    return {a6(text, scope), port};
  }
}

TEST(ip_kinds, print_host_and_port)
{
  struct case_t
  {
    network_address address;
    const char *str;
    const char *host;
  };
  const case_t cases[] = {
    {v4("10.0.0.1", 0), "10.0.0.1:0", "10.0.0.1"},
    {v4("192.0.2.1", 18080), "192.0.2.1:18080", "192.0.2.1"},
    {v6("::1", 0), "[::1]:0", "::1"},
    {v6("2001:db8::1", 443), "[2001:db8::1]:443", "2001:db8::1"},
    {v6("fe80::1", 80, 3), "[fe80::1%3]:80", "fe80::1%3"},
    {v6("::ffff:192.0.2.1", 1), "[::ffff:192.0.2.1]:1", "::ffff:192.0.2.1"},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.address.str(), c.str);
    EXPECT_EQ(c.address.host_str(), c.host);
  }
}

TEST(ip_kinds, loopback_and_local_ranges)
{
  struct case_t
  {
    network_address address;
    bool loopback;
    bool local;
  };
  const case_t cases[] = {
    {v4("127.0.0.1"), true, false},
    {v4("127.255.255.255"), true, false},
    {v4("128.0.0.1"), false, false},
    {v4("10.0.0.1"), false, true},
    {v4("10.255.255.255"), false, true},
    {v4("11.0.0.1"), false, false},
    {v4("172.15.0.1"), false, false},
    {v4("172.16.0.1"), false, true},
    {v4("172.31.255.255"), false, true},
    {v4("172.32.0.1"), false, false},
    {v4("192.168.0.1"), false, true},
    {v4("192.169.0.1"), false, false},
    {v6("::1"), true, false},
    {v6("::1", 0, 2), true, false},
    {v6("::2"), false, false},
    {v6("::ffff:127.0.0.1"), false, false},
    {v6("fe80::1"), false, true},
    {v6("febf::1"), false, true},
    {v6("fec0::1"), false, false},
    {v6("fd00::1"), false, false},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.address.is_loopback(), c.loopback) << c.address.str();
    EXPECT_EQ(c.address.is_local(), c.local) << c.address.str();
    EXPECT_TRUE(c.address.is_blockable());
    EXPECT_EQ(c.address.get_zone(), zone::public_);
  }
}

TEST(network_address, compares_within_and_across_kinds)
{
  struct case_t
  {
    network_address a;
    network_address b;
    bool equal;
    bool less;
    bool same_host;
  };
  const case_t cases[] = {
    {v4("192.0.2.1", 80), v4("192.0.2.1", 80), true, false, true},
    {v4("192.0.2.1", 80), v4("192.0.2.1", 81), false, true, true},
    {v4("192.0.2.1", 81), v4("192.0.2.1", 80), false, false, true},
    // The raw network-order value decides: on a little-endian host the
    // fourth octet weighs most, so 2.0.0.1 sorts after 1.0.0.2.
    {v4("1.0.0.2"), v4("2.0.0.1"), false, false, false},
    {v4("2.0.0.1"), v4("1.0.0.2"), false, true, false},
    {v4("192.0.2.1", 80), v6("::ffff:192.0.2.1", 9), false, true, true},
    {v6("::ffff:192.0.2.1", 9), v4("192.0.2.1", 80), false, false, true},
    {v4("192.0.2.1"), v6("::192.0.2.1"), false, true, false},
    {v4("192.0.2.2"), v6("::ffff:192.0.2.1"), false, true, false},
    {v6("fe80::1", 0, 1), v6("fe80::1", 0, 2), false, true, false},
    {v6("fe80::1", 0, 2), v6("fe80::1", 0, 1), false, false, false},
    {v6("::1", 1), v6("::1", 2), false, true, true},
    {v6("::1", 9), v6("::2", 1), false, true, false},
    {network_address{}, network_address{}, true, false, true},
    {network_address{}, v4("0.0.0.0"), false, true, false},
    {v4("0.0.0.0"), network_address{}, false, false, false},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.a.equal(c.b), c.equal) << c.a.str() << " " << c.b.str();
    EXPECT_EQ(c.a.less(c.b), c.less) << c.a.str() << " " << c.b.str();
    EXPECT_EQ(c.a.is_same_host(c.b), c.same_host) << c.a.str() << " " << c.b.str();
  }

  const network_address shared = v6("::1", 1);
  const network_address copy = shared;
  EXPECT_TRUE(copy.equal(shared));
  EXPECT_FALSE(copy.less(shared));
}

TEST(network_address, as_gives_the_held_kind_or_bad_cast)
{
  const network_address address = v4("10.1.2.3", 7);
  EXPECT_EQ(address.as<ipv4_network_address>().port(), 7);
  EXPECT_EQ(address.get_type_id(), address_type::ipv4);
  EXPECT_THROW(address.as<ipv6_network_address>(), std::bad_cast);
  EXPECT_THROW(network_address{}.as<ipv4_network_address>(), std::bad_cast);
  EXPECT_EQ(network_address{v6("::1")}.get_type_id(), address_type::ipv6);
}

TEST(zone_names, exact_and_case_sensitive)
{
  struct case_t
  {
    zone value;
    const char *name;
  };
  const case_t cases[] = {{zone::invalid, "invalid"}, {zone::public_, "public"}, {zone::i2p, "i2p"}, {zone::tor, "tor"}};
  for (const case_t &c : cases)
  {
    EXPECT_STREQ(larch::net_utils::zone_name(c.value), c.name);
    if (c.value != zone::invalid)
    {
      EXPECT_EQ(larch::net_utils::zone_from_name(c.name), c.value);
    }
  }
  EXPECT_STREQ(larch::net_utils::zone_name(zone(4)), "invalid");
  EXPECT_STREQ(larch::net_utils::zone_name(zone(255)), "invalid");
  for (const char *name : {"Public", "TOR", "tor ", "", "invalid", "i2"})
    EXPECT_EQ(larch::net_utils::zone_from_name(name), zone::invalid) << name;
}

TEST(ipv4_network_range, network_value_prints_and_contains)
{
  const ipv4_network_range ten{ip4("10.1.2.3"), 8};
  EXPECT_EQ(ten.str(), "10.0.0.0/8");
  EXPECT_EQ(ten.host_str(), "10.0.0.0/8");
  EXPECT_TRUE(ten.contains(v4("10.200.0.1")));
  EXPECT_FALSE(ten.contains(v4("11.0.0.1")));
  EXPECT_TRUE(ten.is_local());
  EXPECT_FALSE(ten.is_loopback());

  const ipv4_network_range private_b{ip4("172.16.0.0"), 12};
  EXPECT_TRUE(private_b.contains(v4("172.31.0.1")));
  EXPECT_FALSE(private_b.contains(v4("172.32.0.1")));

  struct case_t
  {
    const char *ip;
    std::uint8_t mask;
    const char *str;
  };
  const case_t cases[] = {
    {"192.168.1.77", 16, "192.168.0.0/16"}, {"192.168.1.77", 32, "192.168.1.77/32"},
    {"192.168.1.77", 0, "0.0.0.0/0"},       {"192.168.1.77", 23, "192.168.0.0/23"},
    {"127.9.9.9", 1, "0.0.0.0/1"},          {"255.1.1.1", 1, "128.0.0.0/1"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ((ipv4_network_range{ip4(c.ip), c.mask}.str()), c.str);

  EXPECT_TRUE((ipv4_network_range{ip4("0.0.0.0"), 0}.contains(v4("203.0.113.9"))));
  EXPECT_TRUE((ipv4_network_range{ip4("127.0.0.5"), 8}.is_loopback()));
  EXPECT_TRUE((ipv4_network_range{ip4("10.1.2.3"), 8}.equal(ipv4_network_range{ip4("10.9.9.9"), 8})));
  EXPECT_FALSE((ipv4_network_range{ip4("10.1.2.3"), 8}.equal(ipv4_network_range{ip4("10.1.2.3"), 9})));
  EXPECT_TRUE((ipv4_network_range{ip4("10.1.2.3"), 8}.less(ipv4_network_range{ip4("10.1.2.3"), 9})));
}

TEST(ipv6_functions, public_addresses_and_prefixes)
{
  struct case_t
  {
    const char *address;
    bool is_public;
  };
  const case_t cases[] = {
    {"::", false},          {"::1", false},           {"ff02::1", false},     {"ff00::", false},
    {"fe80::1", false},     {"fec0::1", false},       {"feff::1", false},     {"fc00::1", false},
    {"fdff::1", false},     {"::ffff:1.2.3.4", false}, {"::1.2.3.4", true},   {"2001:db8::1", true},
    {"fe7f::1", true},      {"fb00::1", true},        {"::2", true},          {"fe00::1", true},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(larch::net_utils::is_public_ipv6(a6(c.address)), c.is_public) << c.address;

  struct prefix_t
  {
    const char *address;
    unsigned bits;
    const char *prefix;
  };
  const prefix_t prefixes[] = {
    {"2001:db8::1", 33, "2001:db8::"}, {"2001:db8::1", 0, "::"},
    {"2001:db8::1", 128, "2001:db8::1"}, {"2001:db8::1", 500, "2001:db8::1"},
    {"ffff:ffff::", 17, "ffff:8000::"}, {"2001:db8:ffff::", 47, "2001:db8:fffe::"},
  };
  for (const prefix_t &p : prefixes)
  {
    const auto prefix = larch::net_utils::ipv6_network_prefix(a6(p.address, 5), p.bits);
    EXPECT_EQ(prefix.to_string(), p.prefix) << p.address << "/" << p.bits;
    EXPECT_EQ(prefix.scope_id(), 0u);
  }
}

TEST(describe_connection, address_uuid_and_direction)
{
  larch::net_utils::connection_context context;
  context.connection_id = boost::uuids::string_generator{}("0123ABCD-4567-89ab-cdef-0123456789AB");
  context.remote_address = v4("10.0.0.1", 18080);
  context.is_incoming = true;
  EXPECT_EQ(larch::net_utils::describe_connection(context), "10.0.0.1:18080 0123abcd-4567-89ab-cdef-0123456789ab INC");
  EXPECT_EQ(larch::net_utils::describe_connection_short(context), "10.0.0.1:18080 INC");

  context.is_incoming = false;
  context.remote_address = network_address{};
  EXPECT_EQ(larch::net_utils::describe_connection(context), "<none> 0123abcd-4567-89ab-cdef-0123456789ab OUT");
  EXPECT_EQ(larch::net_utils::describe_connection_short(context), "<none> OUT");
}
}  // namespace net_utils_base_test
}
