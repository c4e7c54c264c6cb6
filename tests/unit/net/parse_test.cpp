#include <gtest/gtest.h>

#include <sstream>

#include <boost/optional/optional.hpp>

#include "net/i2p_address.h"
#include "net/parse.h"
#include "net/socks.h"
#include "net/tor_address.h"

namespace
{
namespace parse_test
{
using larch::net_utils::address_type;

namespace
{
  const std::string onion = "xmrto2bturnore26.onion";
  const std::string b32 = "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopn.b32.i2p";

  std::error_code code(net::error e)
  {
    return net::make_error_code(e);
  }
}

TEST(split_host_and_port, bracketed_bare_and_plain_forms)
{
  struct case_t
  {
    const char *address;
    const char *host;
    boost::optional<std::string> port;
  };
  const case_t cases[] = {
    {"[::1]:8080", "::1", std::string("8080")},
    {"[::1]", "::1", boost::none},
    {"::1", "::1", boost::none},
    {"fe80::1%2", "fe80::1%2", boost::none},
    {"10.0.0.1:", "10.0.0.1", std::string("")},
    {"10.0.0.1", "10.0.0.1", boost::none},
    {"10.0.0.1:80", "10.0.0.1", std::string("80")},
    {"[::1]x", "::1", std::string("1]x")},
    {"[::1]:", "::1", std::string("")},
    {"host:port:more", "host:port:more", boost::none},
    {"", "", boost::none},
  };
  for (const case_t &c : cases)
  {
    std::string host;
    std::string port = "untouched";
    net::split_host_and_port(c.address, host, port);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port ? *c.port : std::string("untouched")) << c.address;
  }
}

TEST(parse_network_address, every_kind_and_every_refusal)
{
  struct case_t
  {
    std::string text;
    std::error_code result;
    address_type kind;
    const char *str;
  };
  const case_t cases[] = {
    {"192.0.2.1", {}, address_type::ipv4, "192.0.2.1:18081"},
    {"192.0.2.1:80", {}, address_type::ipv4, "192.0.2.1:80"},
    {"192.0.2.1:", {}, address_type::ipv4, "192.0.2.1:18081"},
    {"1", {}, address_type::ipv4, "0.0.0.1:18081"},
    {"10.1", {}, address_type::ipv4, "10.0.0.1:18081"},
    {"0x7f.1:9", {}, address_type::ipv4, "127.0.0.1:9"},
    {"[::1]:80", {}, address_type::ipv6, "[::1]:80"},
    {"::1", {}, address_type::ipv6, "[::1]:18081"},
    {"[fe80::1%3]:80", {}, address_type::ipv6, "[fe80::1%3]:80"},
    {"[::ffff:192.0.2.1]:1", {}, address_type::ipv6, "[::ffff:192.0.2.1]:1"},
    {onion, {}, address_type::tor, "xmrto2bturnore26.onion:18081"},
    {onion + ":80", {}, address_type::tor, "xmrto2bturnore26.onion:80"},
    {b32 + ":5", {}, address_type::i2p, b32.c_str()},
    {"255.255.255.255", code(net::error::address_unsupported), address_type::invalid, ""},
    {"node.example.org:18081", code(net::error::address_unsupported), address_type::invalid, ""},
    {"node.example.org:1x", code(net::error::port_out_of_range), address_type::invalid, ""},
    {"192.0.2.1:65536", code(net::error::port_out_of_range), address_type::invalid, ""},
    {"192.0.2.1:-1", code(net::error::port_out_of_range), address_type::invalid, ""},
    {"[::1]x", code(net::error::port_out_of_range), address_type::invalid, ""},
    {"[fe80::1%eth0]:80", code(net::error::address_unsupported), address_type::invalid, ""},
    {"XMRTO2BTURNORE26.ONION", code(net::error::address_unsupported), address_type::invalid, ""},
    {"forum.i2p", code(net::error::top_level_domain_expected), address_type::invalid, ""},
    {"bad0bturnore26ab.onion", code(net::error::tor_address_invalid), address_type::invalid, ""},
    {"", code(net::error::host_invalid), address_type::invalid, ""},
    {":80", code(net::error::host_invalid), address_type::invalid, ""},
    {"[]:80", code(net::error::host_invalid), address_type::invalid, ""},
  };
  for (const case_t &c : cases)
  {
    const auto parsed = net::parse_network_address(c.text, 18081);
    EXPECT_EQ(parsed.error(), c.result) << c.text;
    if (!parsed)
      continue;
    EXPECT_EQ(parsed->get_type_id(), c.kind) << c.text;
    EXPECT_EQ(parsed->str(), c.str) << c.text;
  }
}

TEST(parse_tcp_endpoint, ip_literals_with_a_port_only)
{
  struct case_t
  {
    std::string text;
    std::error_code result;
    const char *address;
    std::uint16_t port;
  };
  const case_t cases[] = {
    {"127.0.0.1:1080", {}, "127.0.0.1", 1080},
    {"10.20.30.40:9050", {}, "10.20.30.40", 9050},
    {"[::1]:9050", {}, "::1", 9050},
    {"127.0.0.1", code(net::error::port_out_of_range), "", 0},
    {"127.0.0.1:0", code(net::error::port_out_of_range), "", 0},
    {onion + ":80", code(net::error::address_unsupported), "", 0},
    {b32 + ":80", code(net::error::address_unsupported), "", 0},
    {"localhost:9050", code(net::error::address_unsupported), "", 0},
  };
  for (const case_t &c : cases)
  {
    const auto parsed = net::parse_tcp_endpoint(c.text);
    EXPECT_EQ(parsed.error(), c.result) << c.text;
    if (!parsed)
      continue;
    EXPECT_EQ(parsed->address().to_string(), c.address) << c.text;
    EXPECT_EQ(parsed->port(), c.port) << c.text;
  }
  const auto scoped = net::parse_tcp_endpoint("[fe80::1%7]:1");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->address().to_v6().scope_id(), 7u);
}

TEST(socks_endpoint, proxy_settings)
{
  using net::socks::version;
  struct case_t
  {
    std::string text;
    std::error_code result;
    version ver;
    const char *user;
    std::string pass;
    const char *address;
  };
  const case_t cases[] = {
    {"127.0.0.1:9050", {}, version::socks4a, "", "", "127.0.0.1:9050"},
    {"socks://127.0.0.1:9050", {}, version::socks4a, "", "", "127.0.0.1:9050"},
    {"socks4a://127.0.0.1:9050", {}, version::socks4a, "", "", "127.0.0.1:9050"},
    {"socks4://127.0.0.1:9050", {}, version::socks4, "", "", "127.0.0.1:9050"},
    {"socks5://127.0.0.1:9050", {}, version::socks5, "", "", "127.0.0.1:9050"},
    {"socks5://user:pass@127.0.0.1:9050", {}, version::socks5, "user", "pass", "127.0.0.1:9050"},
    {"socks5://us%65r:p%3Ass%40%25%32@127.0.0.1:9050", {}, version::socks5, "user", "p:ss@%2", "127.0.0.1:9050"},
    {"socks5://user@[::1]:9050", {}, version::socks5, "user", "", "[::1]:9050"},
    {"socks5://:pw@127.0.0.1:9050", {}, version::socks5, "", "pw", "127.0.0.1:9050"},
    {"socks5://a:b:c@127.0.0.1:9050", {}, version::socks5, "a", "b:c", "127.0.0.1:9050"},
    {"socks5://u:%00@127.0.0.1:9050", {}, version::socks5, "u", std::string(1, '\0'), "127.0.0.1:9050"},
    {"127.0.0.1:9050/ignored/path", {}, version::socks4a, "", "", "127.0.0.1:9050"},
    {"socks5://127.0.0.1:9050/x@y", {}, version::socks5, "", "", "127.0.0.1:9050"},
    {"socks4://user@127.0.0.1:9050", code(net::error::credentials_unexpected), version::socks4a, "", "", ""},
    {"socks4://:pass@127.0.0.1:9050", code(net::error::credentials_unexpected), version::socks4a, "", "", ""},
    {"user:pass@127.0.0.1:9050", code(net::error::credentials_unexpected), version::socks4a, "", "", ""},
    {"http://127.0.0.1:9050", code(net::error::scheme_unsupported), version::socks4a, "", "", ""},
    {"SOCKS5://127.0.0.1:9050", code(net::error::scheme_unsupported), version::socks4a, "", "", ""},
    {"://127.0.0.1:9050", code(net::error::scheme_unsupported), version::socks4a, "", "", ""},
    {"socks5://u:%4@127.0.0.1:9050", code(net::error::encoding_invalid), version::socks4a, "", "", ""},
    {"socks5://u:%@127.0.0.1:9050", code(net::error::encoding_invalid), version::socks4a, "", "", ""},
    {"socks5://u%zz:p@127.0.0.1:9050", code(net::error::encoding_invalid), version::socks4a, "", "", ""},
    {"socks5://127.0.0.1", code(net::error::port_out_of_range), version::socks4a, "", "", ""},
    {"socks5://localhost:9050", code(net::error::address_unsupported), version::socks4a, "", "", ""},
    {"socks5://" + onion + ":9050", code(net::error::address_unsupported), version::socks4a, "", "", ""},
    {"", code(net::error::host_invalid), version::socks4a, "", "", ""},
  };
  for (const case_t &c : cases)
  {
    const auto parsed = net::socks::endpoint::get(c.text);
    EXPECT_EQ(parsed.error(), c.result) << c.text;
    if (!parsed)
      continue;
    EXPECT_EQ(parsed->version, c.ver) << c.text;
    EXPECT_EQ(parsed->username, c.user) << c.text;
    EXPECT_EQ(std::string(parsed->password.data(), parsed->password.size()), c.pass) << c.text;
    std::ostringstream printed;
    printed << parsed->address;
    EXPECT_EQ(printed.str(), c.address) << c.text;
  }

  const net::socks::endpoint fresh;
  EXPECT_EQ(fresh.address.port(), 0);
  EXPECT_TRUE(fresh.address.address().is_unspecified());
  EXPECT_EQ(fresh.version, version::socks4a);
  EXPECT_TRUE(fresh.username.empty() && fresh.password.empty());
}

TEST(parse_ipv4_subnet, mask_before_address)
{
  struct case_t
  {
    const char *text;
    bool implicit;
    std::error_code result;
    const char *address;
    unsigned mask;
  };
  const case_t cases[] = {
    {"192.168.0.0/16", false, {}, "192.168.0.0", 16},
    {"10.1.2.3/0", false, {}, "10.1.2.3", 0},
    {"10.1.2.3/32", false, {}, "10.1.2.3", 32},
    {"10.1.2.3/032", false, {}, "10.1.2.3", 32},
    {"10.1.2.3", true, {}, "10.1.2.3", 32},
    {"10.1.2.3", false, code(net::error::netmask_out_of_range), "", 0},
    {"10.1.2.3/33", true, code(net::error::netmask_out_of_range), "", 0},
    {"10.1.2.3/", true, code(net::error::netmask_out_of_range), "", 0},
    {"10.1.2.3/+8", true, code(net::error::netmask_out_of_range), "", 0},
    {"10.1.2.3/8x", true, code(net::error::netmask_out_of_range), "", 0},
    {"10.1.2.3/99999999999", true, code(net::error::netmask_out_of_range), "", 0},
    {"nonsense/33", true, code(net::error::netmask_out_of_range), "", 0},
    {"nonsense/8", true, code(net::error::host_invalid), "", 0},
    {"255.255.255.255/8", true, code(net::error::host_invalid), "", 0},
    {"", true, code(net::error::host_invalid), "", 0},
  };
  for (const case_t &c : cases)
  {
    const auto parsed = net::parse_ipv4_subnet(c.text, c.implicit);
    EXPECT_EQ(parsed.error(), c.result) << c.text;
    if (!parsed)
      continue;
    EXPECT_EQ(larch::net_utils::ipv4_network_address(parsed->ip, 0).host_str(), c.address) << c.text;
    EXPECT_EQ(parsed->mask, c.mask) << c.text;
  }
}
}  // namespace parse_test
}
