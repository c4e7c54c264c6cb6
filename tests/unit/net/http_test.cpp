// The wallet's HTTP client against a loopback HTTP server and, for proxied
// routes, the test SOCKS proxy: which route each request takes is read from
// the servers' own connection counts, not from the client.
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/log_records.h"
#include "loopback_http_server.h"
#include "net/http.h"
#include "net/socks_connect.h"
#include "socks_test_server.h"

namespace
{
namespace http_test
{
namespace
{
  namespace lhttp = larch::net_utils::http;
  using std::chrono::milliseconds;

  const milliseconds timeout{5000};

  struct http_fixture
  {
    net_test::loopback_http_server server{
      [](const net_test::http_request &) { return net_test::http_reply::with_body(200, "{}"); }};

    // Plain HTTP: an autodetect probe would add a connection of its own.
    void aim(lhttp::abstract_http_client &client)
    {
      client.set_server("127.0.0.1", server.port_text(), boost::none, larch::net_utils::ssl_support_t::disabled);
    }

    static bool get(lhttp::abstract_http_client &client)
    {
      const lhttp::http_response_info *reply = nullptr;
      return client.invoke("/get_info", "POST", "{}", timeout, &reply) && reply && reply->status_code == 200;
    }
  };

  TEST(http_client, empty_proxy_setting_keeps_direct_connections)
  {
    http_fixture f;
    net::http::client client;
    f.aim(client);
    EXPECT_TRUE(client.set_proxy(""));
    EXPECT_TRUE(http_fixture::get(client));
    EXPECT_EQ(f.server.connection_count(), 1);
  }

  // A setting that reached the client without being checked must never turn
  // into a direct connection: every request fails and the server sees nothing.
  TEST(http_client, unparsable_proxy_setting_fails_closed)
  {
    const char *const settings[] = {"not a proxy", "socks5://", "127.0.0.1", "socks9://127.0.0.1:1080",
      "user:pw@localhost:1080"};
    for (const char *setting : settings)
    {
      SCOPED_TRACE(setting);
      http_fixture f;
      net::http::client client;
      f.aim(client);
      ASSERT_TRUE(http_fixture::get(client));
      ASSERT_EQ(f.server.connection_count(), 1);

      common_test::log_records log("*:DEBUG", {"net", "net.http"});
      EXPECT_TRUE(client.set_proxy(setting));
      EXPECT_FALSE(client.is_connected());
      EXPECT_FALSE(http_fixture::get(client));
      EXPECT_FALSE(http_fixture::get(client));
      EXPECT_EQ(f.server.connection_count(), 1);
      // The connector's refusal is no system error, so the connection reports
      // it under its generic line.
      const auto net_lines = log.messages("net");
      EXPECT_NE(std::find(net_lines.begin(), net_lines.end(), "Some fatal problems."), net_lines.end());
    }
  }

  // What a bad setting installs: a proxy connector without an endpoint, whose
  // every call throws before any socket exists.
  TEST(http_client, proxy_connector_without_endpoint_throws_its_text)
  {
    boost::asio::io_context io;
    boost::asio::steady_timer deadline{io};
    deadline.expires_after(timeout);
    const net::socks::connector connector{};
    try
    {
      connector("127.0.0.1", "80", deadline);
      FAIL() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), "Unexpected nullptr of net::socks::endpoint");
    }
  }

  TEST(http_client, proxy_setting_closes_the_connection_and_routes_through_socks)
  {
    for (const char *scheme : {"", "socks4a://", "socks5://"})
    {
      SCOPED_TRACE(scheme);
      http_fixture f;
      net_test::socks_test_server proxy;
      net::http::client client;
      f.aim(client);
      ASSERT_TRUE(http_fixture::get(client));
      ASSERT_TRUE(client.is_connected());

      EXPECT_TRUE(client.set_proxy(std::string(scheme) + "127.0.0.1:" + std::to_string(proxy.port())));
      EXPECT_FALSE(client.is_connected());
      EXPECT_TRUE(http_fixture::get(client));
      EXPECT_TRUE(http_fixture::get(client)); // kept open through the proxy
      EXPECT_EQ(proxy.connections(), 1u);
      EXPECT_EQ(proxy.dialled(), std::vector<std::string>{"127.0.0.1:" + f.server.port_text()});
      EXPECT_EQ(f.server.connection_count(), 2);

      // Back to direct: the proxy sees no more connections.
      EXPECT_TRUE(client.set_proxy(""));
      EXPECT_FALSE(client.is_connected());
      EXPECT_TRUE(http_fixture::get(client));
      EXPECT_EQ(proxy.connections(), 1u);
      EXPECT_EQ(f.server.connection_count(), 3);
    }
  }

  TEST(http_client, factory_clients_answer_set_proxy_where_plain_ones_refuse)
  {
    http_fixture f;
    net::http::client_factory factory;
    std::unique_ptr<lhttp::abstract_http_client> made = factory.create();
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<net::http::client *>(made.get()), nullptr);
    EXPECT_FALSE(made->is_connected());
    EXPECT_TRUE(made->set_proxy(""));
    f.aim(*made);
    EXPECT_TRUE(http_fixture::get(*made));
    EXPECT_EQ(f.server.connection_count(), 1);

    lhttp::http_simple_client plain;
    lhttp::abstract_http_client &as_abstract = plain;
    EXPECT_FALSE(as_abstract.set_proxy(""));
    EXPECT_FALSE(as_abstract.set_proxy("127.0.0.1:1080"));

    // Two clients of one factory share nothing.
    std::unique_ptr<lhttp::abstract_http_client> other = factory.create();
    EXPECT_NE(other.get(), made.get());
    EXPECT_FALSE(other->is_connected());
  }
}
}  // namespace http_test
}
