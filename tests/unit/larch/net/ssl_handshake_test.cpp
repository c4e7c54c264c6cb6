#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "net/net_ssl.h"
#include "tls_fixture.h"

namespace
{
namespace ssl_handshake_test
{
using larch::net_utils::ssl_options_t;
using larch::net_utils::ssl_support_t;
using larch::net_utils::ssl_verification_t;

namespace
{
  class handshake : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      certs_ = new net_test::certificates;
      server_ = new net_test::s_server(*certs_, "server");
    }
    static void TearDownTestSuite()
    {
      delete server_;
      delete certs_;
    }

    void SetUp() override
    {
      options_.verification = ssl_verification_t::user_ca;
      options_.ca_file = certs_->path("ca.crt");
      options_.auth = {certs_->path("client.key"), certs_->path("client.crt")};
      ctx_ = std::make_unique<boost::asio::ssl::context>(options_.create_context());
      stream_ = std::make_unique<larch::net_utils::ssl_stream>(io_, *ctx_);
      stream_->next_layer().connect({boost::asio::ip::address_v4::loopback(), server_->port()});
    }

    static net_test::certificates *certs_;
    static net_test::s_server *server_;
    ssl_options_t options_{ssl_support_t::enabled};
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ssl::context> ctx_;
    std::unique_ptr<larch::net_utils::ssl_stream> stream_;
    const std::string host_ = "127.0.0.1";
  };
  net_test::certificates *handshake::certs_ = nullptr;
  net_test::s_server *handshake::server_ = nullptr;
}

TEST_F(handshake, completes_against_s_server_and_sets_no_delay)
{
  common_test::log_records records("net.ssl:DEBUG", {"net.ssl"});
  ASSERT_TRUE(options_.handshake(io_, *stream_, boost::asio::ssl::stream_base::client, {}, host_,
                                 std::chrono::milliseconds(5000)));
  EXPECT_EQ(records.messages("net.ssl"), std::vector<std::string>{"SSL handshake success"});
  boost::asio::ip::tcp::no_delay no_delay;
  stream_->next_layer().get_option(no_delay);
  EXPECT_TRUE(no_delay.value());
  EXPECT_TRUE(stream_->next_layer().is_open());
  X509 *peer = SSL_get_peer_certificate(stream_->native_handle());
  EXPECT_NE(peer, nullptr);
  X509_free(peer);
}

TEST_F(handshake, ends_with_the_socket_closed_on_deadline_or_cancel)
{
  struct case_t
  {
    const char *name;
    std::chrono::milliseconds timeout;
    bool cancel;
  };
  const case_t cases[] = {
    {"zero timeout", std::chrono::milliseconds(0), false},
    {"cancelled at once", std::chrono::milliseconds(5000), true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    SetUp();
    common_test::log_records records("net.ssl:DEBUG", {"net.ssl"});
    int calls = 0;
    const std::function<bool()> cancel = [&calls] {
      ++calls;
      return true;
    };
    EXPECT_FALSE(options_.handshake(io_, *stream_, boost::asio::ssl::stream_base::client, {}, host_, c.timeout,
                                    c.cancel ? cancel : std::function<bool()>{}));
    EXPECT_FALSE(stream_->next_layer().is_open());
    const auto lines = records.messages("net.ssl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("SSL handshake failed, connection dropped: ", 0), 0u) << lines[0];
    if (c.cancel)
    {
      EXPECT_EQ(calls, 1); // consulted until it first says yes, then never again
    }
  }
}

TEST_F(handshake, a_closed_socket_throws_set_option)
{
  stream_->next_layer().close();
  try
  {
    options_.handshake(io_, *stream_, boost::asio::ssl::stream_base::client, {}, host_, std::chrono::milliseconds(100));
    ADD_FAILURE();
  }
  catch (const boost::system::system_error &e)
  {
    EXPECT_NE(std::string(e.what()).find("set_option"), std::string::npos) << e.what();
  }
}

TEST_F(handshake, rejected_peer_fails_like_any_tls_error)
{
  stream_.reset(); // s_server serves one connection at a time
  ssl_options_t strict{ssl_support_t::enabled}; // system roots: the test CA is not among them
  setenv("SSL_CERT_FILE", certs_->path("none.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", certs_->path("emptydir").c_str(), 1);
  strict.auth = options_.auth;
  auto ctx = strict.create_context();
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  larch::net_utils::ssl_stream stream{io_, ctx};
  stream.next_layer().connect({boost::asio::ip::address_v4::loopback(), server_->port()});
  common_test::log_records records("net.ssl:DEBUG", {"net.ssl"});
  EXPECT_FALSE(strict.handshake(io_, stream, boost::asio::ssl::stream_base::client, {}, host_, std::chrono::milliseconds(5000)));
  const auto lines = records.messages("net.ssl");
  ASSERT_GE(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(lines.front(), "SSL certificate is not in the allowed list, connection dropped");
  EXPECT_EQ(lines.back().rfind("SSL handshake failed, connection dropped: ", 0), 0u);
  EXPECT_FALSE(stream.next_layer().is_open());
}

TEST(client_context, makes_a_certificate_only_for_a_server_that_asks)
{
  net_test::certificates certs;
  ssl_options_t options{ssl_support_t::enabled};
  options.verification = ssl_verification_t::user_ca;
  options.ca_file = certs.path("ca.crt");
  boost::asio::ssl::context ctx = options.create_client_context();
  EXPECT_EQ(nullptr, SSL_CTX_get0_certificate(ctx.native_handle()));

  struct case_t
  {
    const char *name;
    std::vector<std::string> server_args;
    bool certificate_sent;
  } cases[] = {
      {"no request", {}, false},
      {"client certificate required", {"-Verify", "1"}, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    net_test::s_server server(certs, "server", c.server_args);
    boost::asio::io_context io;
    larch::net_utils::ssl_stream stream{io, ctx};
    stream.next_layer().connect({boost::asio::ip::address_v4::loopback(), server.port()});
    ASSERT_TRUE(options.handshake(io, stream, boost::asio::ssl::stream_base::client, {}, "127.0.0.1",
                                  std::chrono::milliseconds(20000)));
    // What the client showed is its own certificate on this connection.
    EXPECT_EQ(c.certificate_sent, SSL_get_certificate(stream.native_handle()) != nullptr);
  }
}
}  // namespace ssl_handshake_test
}
