#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "larch/net/tls_fixture.h"
#include "net/error.h"
#include "net/net_helper.h"
#include "net/socks.h"
#include "net/socks_connect.h"
#include "socks_test_server.h"

namespace
{
namespace socks_connect_test
{
using boost::asio::ip::tcp;
using net::socks::version;
using net_test::bytes;
using net_test::script_step;
using std::chrono::milliseconds;

namespace
{
  std::shared_ptr<const net::socks::endpoint> proxy_at(std::uint16_t port, version ver, std::string user = {},
                                                         std::string pass = {})
  {
    auto e = std::make_shared<net::socks::endpoint>(tcp::endpoint{boost::asio::ip::address_v4::loopback(), port});
    e->version = ver;
    e->username = std::move(user);
    e->password = larch::wipeable_string{pass};
    return e;
  }

  bytes text_bytes(const std::string &text) { return bytes(text.begin(), text.end()); }

  bytes join(std::initializer_list<bytes> parts)
  {
    bytes out;
    for (const bytes &p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // One connector call on its own context, run until the future is ready or
  // the limit passes.
  struct attempt
  {
    boost::asio::io_context io;
    boost::asio::steady_timer timer{io};
    boost::unique_future<tcp::socket> future;

    void start(const net::socks::connector &c, const std::string &host, const std::string &port, milliseconds deadline)
    {
      timer.expires_after(deadline);
      future = c(host, port, timer);
    }

    bool run(milliseconds limit = milliseconds(5000))
    {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!future.is_ready() && std::chrono::steady_clock::now() < end)
      {
        io.restart();
        io.run_one_for(milliseconds(20));
      }
      return future.is_ready();
    }

    boost::system::error_code error()
    {
      try
      {
        tcp::socket s = future.get();
        timer.cancel();
        return {};
      }
      catch (const boost::system::system_error &e)
      {
        return e.code();
      }
    }
  };

  const bytes socks4_granted{0x00, 0x5A, 0, 0, 0, 0, 0, 0};
  const bytes socks5_granted{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90};
}

TEST(socks_connector, refuses_bad_settings_before_any_network_activity)
{
  net_test::socks_test_server server{std::vector<script_step>{}};
  struct case_t
  {
    const char *name;
    bool null_proxy;
    version ver;
    std::string user;
    std::string host;
    const char *port;
    std::error_code code; // empty: the runtime error
    const char *what;
  };
  const std::string long_user(300, 'u');
  const case_t cases[] = {
    {"no endpoint", true, version::socks5, "", "127.0.0.1", "80", {}, "Unexpected nullptr of net::socks::endpoint"},
    {"empty port", false, version::socks5, "", "127.0.0.1", "", net::error::port_out_of_range, "Remote port for socks proxy"},
    {"port 65536", false, version::socks5, "", "127.0.0.1", "65536", net::error::port_out_of_range, "Remote port for socks proxy"},
    {"port 65536 after zeros", false, version::socks5, "", "127.0.0.1", "0065536", net::error::port_out_of_range, "Remote port for socks proxy"},
    {"signed port", false, version::socks5, "", "127.0.0.1", "+80", net::error::port_out_of_range, "Remote port for socks proxy"},
    {"negative port", false, version::socks5, "", "127.0.0.1", "-1", net::error::port_out_of_range, "Remote port for socks proxy"},
    {"port with blank", false, version::socks5, "", "127.0.0.1", " 80", net::error::port_out_of_range, "Remote port for socks proxy"},
    {"socks4 and a name", false, version::socks4, "", "node.example", "80", net::error::host_invalid, "Address for socks proxy"},
    {"socks4 and IPv6", false, version::socks4, "", "::1", "80", net::error::host_invalid, "Address for socks proxy"},
    {"socks4a and IPv6", false, version::socks4a, "", "fe80::1%1", "80", net::error::host_invalid, "Address for socks proxy"},
    {"socks4a and a name too long", false, version::socks4a, "", std::string(1015, 'n'), "80", net::error::host_invalid, "Address for socks proxy"},
    {"socks4a and a user", false, version::socks4a, "me", "10.0.0.1", "80", net::error::host_invalid, "Address for socks proxy"},
    {"socks5 user of 256 bytes", false, version::socks5, std::string(256, 'u'), "10.0.0.1", "80", net::error::host_invalid, "Address for socks proxy"},
    {"socks5 user of 300 bytes", false, version::socks5, long_user, "10.0.0.1", "80", net::error::host_invalid, "Address for socks proxy"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    net::socks::connector connector{c.null_proxy ? nullptr : proxy_at(server.port(), c.ver, c.user, c.user.empty() ? "" : "pw")};
    attempt a;
    try
    {
      a.start(connector, c.host, c.port, milliseconds(1000));
      ADD_FAILURE() << "no throw";
    }
    catch (const std::system_error &e)
    {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_FALSE(c.code);
      EXPECT_EQ(std::string(e.what()), c.what);
    }
    EXPECT_EQ(a.io.poll(), 0u);
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_TRUE(make_error_condition(std::errc::result_out_of_range) == net::make_error_code(net::error::port_out_of_range));
}

TEST(socks_connector, sends_the_request_of_the_destination_kind)
{
  struct case_t
  {
    const char *name;
    version ver;
    std::string user, pass;
    std::string host;
    std::vector<script_step> script;
    bytes sent;
  };
  const std::string name = "node.example";
  const std::string long_name(500, 'n');
  const bytes port_8080{0x1F, 0x90};
  const case_t cases[] = {
    {"socks4, IPv4", version::socks4, "", "", "10.20.30.40", {{9, socks4_granted}},
     {0x04, 0x01, 0x1F, 0x90, 0x0A, 0x14, 0x1E, 0x28, 0x00}},
    {"socks4a, IPv4", version::socks4a, "", "", "10.20.30.40", {{9, socks4_granted}},
     {0x04, 0x01, 0x1F, 0x90, 0x0A, 0x14, 0x1E, 0x28, 0x00}},
    {"socks4a, name", version::socks4a, "", "", name, {{name.size() + 10, socks4_granted}},
     join({{0x04, 0x01, 0x1F, 0x90, 0, 0, 0, 1, 0}, text_bytes(name), {0}})},
    {"socks4a, long name", version::socks4a, "", "", long_name, {{long_name.size() + 10, socks4_granted}},
     join({{0x04, 0x01, 0x1F, 0x90, 0, 0, 0, 1, 0}, text_bytes(long_name), {0}})},
    {"socks5, IPv4 literal stays IPv4", version::socks5, "", "", "10.20.30.40", {{3, {0x05, 0x00}}, {10, socks5_granted}},
     {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 0x0A, 0x14, 0x1E, 0x28, 0x1F, 0x90}},
    {"socks5, IPv6", version::socks5, "", "", "2001:db8::7", {{3, {0x05, 0x00}}, {22, socks5_granted}},
     join({{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}, port_8080})},
    {"socks5, name sent as a name", version::socks5, "", "", name, {{3, {0x05, 0x00}}, {name.size() + 7, socks5_granted}},
     join({{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, std::uint8_t(name.size())}, text_bytes(name), port_8080})},
    {"socks5 with a login", version::socks5, "u", "pw", "10.20.30.40",
     {{4, {0x05, 0x02}}, {6, {0x01, 0x00}}, {10, socks5_granted}},
     {0x05, 0x02, 0x00, 0x02, 0x01, 0x01, 'u', 0x02, 'p', 'w', 0x05, 0x01, 0x00, 0x01, 0x0A, 0x14, 0x1E, 0x28, 0x1F, 0x90}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    net_test::socks_test_server server{c.script};
    net::socks::connector connector{proxy_at(server.port(), c.ver, c.user, c.pass)};
    attempt a;
    a.start(connector, c.host, "8080", milliseconds(5000));
    ASSERT_TRUE(a.run());
    EXPECT_FALSE(a.error());
    EXPECT_EQ(server.received(0), c.sent) << server.received(0).size() << " " << c.sent.size();
    EXPECT_TRUE(server.dialled().empty()); // the script answered; nothing was dialled
  }
}

TEST(socks_connector, a_port_is_read_by_its_value_whatever_its_leading_zeros)
{
  struct case_t
  {
    const char *port;
    bytes sent_port;
  };
  const case_t cases[] = {
    {"8080", {0x1F, 0x90}},
    {"000080", {0x00, 0x50}},
    {"0000000000065535", {0xFF, 0xFF}},
    {"0", {0x00, 0x00}},
    {"000000", {0x00, 0x00}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.port);
    net_test::socks_test_server server{std::vector<script_step>{{9, socks4_granted}}};
    net::socks::connector connector{proxy_at(server.port(), version::socks4)};
    attempt a;
    a.start(connector, "10.20.30.40", c.port, milliseconds(5000));
    ASSERT_TRUE(a.run());
    EXPECT_FALSE(a.error());
    EXPECT_EQ(server.received(0), join({{0x04, 0x01}, c.sent_port, {0x0A, 0x14, 0x1E, 0x28, 0x00}}));
  }
}

TEST(socks_connector, proxy_refusals_and_bad_replies_arrive_through_the_future)
{
  struct case_t
  {
    const char *name;
    version ver;
    std::string user, pass;
    std::vector<script_step> script;
    boost::system::error_code expected;
  };
  const case_t cases[] = {
    {"socks4 rejected", version::socks4, "", "", {{9, {0x00, 0x5B, 0, 0, 0, 0, 0, 0}}}, net::socks::error::request_rejected},
    {"socks4 wrong version", version::socks4, "", "", {{9, {0x04, 0x5A, 0, 0, 0, 0, 0, 0}}}, net::socks::error::reply_version_mismatch},
    {"socks5 no acceptable method", version::socks5, "", "", {{3, {0x05, 0xFF}}}, net::socks::error::authentication_failed},
    {"socks5 login asked without one", version::socks5, "", "", {{3, {0x05, 0x02}}}, net::socks::error::authentication_failed},
    {"socks5 login refused", version::socks5, "u", "pw", {{4, {0x05, 0x02}}, {6, {0x01, 0x01}}}, net::socks::error::authentication_failed},
    {"socks5 connection refused", version::socks5, "", "", {{3, {0x05, 0x00}}, {10, {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}},
     net::socks::error::connection_refused},
    {"socks5 domain in reply", version::socks5, "", "", {{3, {0x05, 0x00}}, {10, {0x05, 0x00, 0x00, 0x03, 4, 'a', 'b', 'c', 'd', 0, 0}}},
     net::socks::error::reply_version_mismatch},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    net_test::socks_test_server server{c.script};
    net::socks::connector connector{proxy_at(server.port(), c.ver, c.user, c.pass)};
    attempt a;
    a.start(connector, "10.20.30.40", "8080", milliseconds(5000));
    ASSERT_TRUE(a.run());
    EXPECT_EQ(a.error(), c.expected);
  }
  EXPECT_EQ(make_error_code(net::socks::error::connection_refused), boost::system::errc::connection_refused);
}

TEST(socks_connector, a_silent_proxy_is_cut_off_at_the_deadline)
{
  net_test::socks_test_server server{std::vector<script_step>{}}; // accepts, never answers
  net::socks::connector connector{proxy_at(server.port(), version::socks5)};
  attempt a;
  const auto start = std::chrono::steady_clock::now();
  a.start(connector, "10.20.30.40", "8080", milliseconds(300));
  ASSERT_TRUE(a.run());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  EXPECT_EQ(a.error(), boost::asio::error::operation_aborted);
}

TEST(socks_connector, a_dead_proxy_fails_the_future)
{
  net::socks::connector connector{proxy_at(net_test::free_port(), version::socks5)};
  attempt a;
  a.start(connector, "127.0.0.1", "8080", milliseconds(5000));
  ASSERT_TRUE(a.run());
  EXPECT_EQ(a.error(), boost::asio::error::connection_refused);
}

namespace
{
  void echo(net_test::script_server::ssl_stream &s, bool tls, int)
  {
    char buffer[4096];
    for (;;)
    {
      boost::system::error_code error;
      const std::size_t n = tls ? s.read_some(boost::asio::buffer(buffer), error)
                                : s.next_layer().read_some(boost::asio::buffer(buffer), error);
      if (error)
        return;
      net_test::script_server::write(s, tls, std::string(buffer, n));
    }
  }
}

TEST(socks_connector, carries_the_blocking_connection_end_to_end)
{
  struct case_t
  {
    version ver;
    const char *user;
    const char *host;
  };
  const case_t cases[] = {
    {version::socks4, "", "127.0.0.1"},
    {version::socks4a, "", "localhost"},
    {version::socks5, "", "localhost"},
    {version::socks5, "user", "127.0.0.1"},
  };
  net_test::script_server echo_server{echo};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::to_string(int(c.ver)) + " " + c.host);
    const std::string user = c.user;
    net_test::socks_test_server proxy{user.empty() ? boost::none : boost::optional<net_test::socks_login>{{user, "secret"}}};
    larch::net_utils::blocked_mode_client client;
    client.set_ssl(larch::net_utils::ssl_options_t{larch::net_utils::ssl_support_t::disabled});
    client.set_connector(net::socks::connector{proxy_at(proxy.port(), c.ver, user, user.empty() ? "" : "secret")});
    ASSERT_TRUE(client.connect(c.host, echo_server.port_text(), milliseconds(5000)));
    ASSERT_TRUE(client.send("through the proxy", milliseconds(5000)));
    std::string got, part;
    while (got.size() < 17 && client.recv(part, milliseconds(5000)) && !part.empty())
      got += part;
    EXPECT_EQ(got, "through the proxy");
    EXPECT_EQ(proxy.dialled(), std::vector<std::string>{"127.0.0.1:" + echo_server.port_text()});
    client.disconnect();
  }

  // A destination other than loopback is refused by the proxy, never dialled.
  net_test::socks_test_server proxy;
  larch::net_utils::blocked_mode_client client;
  client.set_ssl(larch::net_utils::ssl_options_t{larch::net_utils::ssl_support_t::disabled});
  client.set_connector(net::socks::connector{proxy_at(proxy.port(), version::socks5)});
  EXPECT_FALSE(client.connect("10.20.30.40", "8080", milliseconds(5000)));
  EXPECT_TRUE(proxy.dialled().empty());
  EXPECT_EQ(proxy.refused(), std::vector<std::string>{"10.20.30.40:8080"});
}

TEST(socks_connector, carries_tls_to_s_server)
{
  net_test::certificates certs;
  net_test::s_server server{certs, "server"};
  net_test::socks_test_server proxy;
  larch::net_utils::ssl_options_t options{larch::net_utils::ssl_support_t::enabled};
  options.verification = larch::net_utils::ssl_verification_t::user_ca;
  options.ca_file = certs.path("ca.crt");
  options.auth = {certs.path("client.key"), certs.path("client.crt")};
  larch::net_utils::blocked_mode_client client;
  client.set_ssl(options);
  client.set_connector(net::socks::connector{proxy_at(proxy.port(), version::socks5)});
  ASSERT_TRUE(client.connect("localhost", server.port_text(), milliseconds(5000)));
  ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n", milliseconds(5000)));
  std::string got, part;
  while (got.size() < 15 && client.recv(part, milliseconds(5000)) && !part.empty())
    got += part;
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.0 200 ok");
  // The proxy saw the name, not an address resolved here.
  const bytes sent = proxy.received(0);
  const std::string text(sent.begin(), sent.end());
  EXPECT_NE(text.find("localhost"), std::string::npos);
}
}  // namespace socks_connect_test
}
