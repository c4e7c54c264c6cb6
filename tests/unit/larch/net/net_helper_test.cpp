/*
 * Drives blocked_mode_client against local servers whose scripts decide what the peer sends, when
 * it sends it and when it closes. Many tests run the same steps once in plain and once over TLS
 * through the fixture's helpers. is_connected() may start a one-byte probe read whose outcome the
 * next recv has to pick up, so the order of calls and the sleeps between them matter. Captured log
 * lines show which path the client took. The last tests call the probe's handler and continuation
 * directly.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "net/net_helper.h"
#include "tls_fixture.h"

namespace
{
namespace net_helper_test
{
using larch::net_utils::blocked_mode_client;
using larch::net_utils::ssl_options_t;
using larch::net_utils::ssl_support_t;
using larch::net_utils::ssl_verification_t;
using net_test::script_server;
using std::chrono::milliseconds;

namespace
{
  // The certificates are made once and shared by the whole suite. options() and server_tls()
  // dereference certs_, so they may be used only between the suite's setup and teardown.
  class blocking_connection : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { certs_ = new net_test::certificates; }
    static void TearDownTestSuite()
    {
      delete certs_;
      certs_ = nullptr;
    }

    static ssl_options_t options(ssl_support_t support)
    {
      ssl_options_t o{support};
      o.verification = ssl_verification_t::none;
      // The key path comes first, then the certificate path.
      o.auth = {certs_->path("client.key"), certs_->path("client.crt")};
      return o;
    }

    static std::shared_ptr<boost::asio::ssl::context> server_tls()
    {
      return script_server::tls_context(*certs_, "server");
    }

    // A server of the given kind; with TLS the script sees the stream after
    // the handshake.
    static std::unique_ptr<script_server> server(bool tls, script_server::script run)
    {
      // A null context is what selects a plain server.
      return std::make_unique<script_server>(std::move(run), tls ? server_tls() : nullptr);
    }

    static void connect(blocked_mode_client &client, bool tls, const script_server &s)
    {
      // Has to precede connect, which acts on these options. TLS rows use enabled rather than
      // autodetect, so a failed handshake fails the test instead of going on in plain.
      client.set_ssl(options(tls ? ssl_support_t::enabled : ssl_support_t::disabled));
      ASSERT_TRUE(client.connect("127.0.0.1", s.port_text(), milliseconds(5000)));
    }

    // Waits until the peer's bytes or close have certainly reached us.
    static void settle() { std::this_thread::sleep_for(milliseconds(150)); }

    static net_test::certificates *certs_;
  };
  net_test::certificates *blocking_connection::certs_ = nullptr;

  // Sends back whatever each read delivers until the peer closes or an error occurs. The stream
  // type is the same in both modes; plain traffic bypasses TLS through next_layer(). A request may
  // be echoed in pieces, so callers have to collect the reply in a loop.
  void echo(script_server::ssl_stream &s, bool tls, int)
  {
    char buffer[4096];
    for (;;)
    {
      boost::system::error_code error;
      const std::size_t n = tls ? s.read_some(boost::asio::buffer(buffer), error)
                                : s.next_layer().read_some(boost::asio::buffer(buffer), error);
      if (error)
        return;
      script_server::write(s, tls, std::string(buffer, n));
    }
  }

  // An orderly close: close_notify first on TLS.
  void close_now(script_server::ssl_stream &s, bool tls, int)
  {
    boost::system::error_code ignored;
    if (tls)
      s.shutdown(ignored);
    // Over TLS, the shutdown above also waits for the peer's close_notify, so the socket is closed
    // only once the client has answered or dropped the connection. Errors are ignored because the
    // client may have gone first.
    s.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    s.next_layer().close(ignored);
  }

  std::vector<std::string> lines_of(common_test::log_records &records, const std::string &category)
  {
    return records.messages(category);
  }

  bool has_line(const std::vector<std::string> &lines, const std::string &prefix)
  {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test and
    // not a search.
    for (const auto &l : lines)
      if (l.rfind(prefix, 0) == 0)
        return true;
    return false;
  }
}

TEST_F(blocking_connection, round_trip_counts_bytes_in_plain_and_tls)
{
  for (const bool tls : {false, true})
  {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto s = server(tls, echo);
    blocked_mode_client client;
    connect(client, tls, *s);
    // Starts as the opposite of the expected value, so the check below fails unless is_connected()
    // really writes it.
    bool is_tls = !tls;
    EXPECT_TRUE(client.is_connected(&is_tls));
    EXPECT_EQ(is_tls, tls);

    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(client.send(request, milliseconds(5000)));
    ASSERT_TRUE(client.send("", milliseconds(5000))); // nothing to write still succeeds
    // The request is 27 bytes long and must count as 27 in both modes: TLS overhead is not
    // included and the empty send adds nothing.
    EXPECT_EQ(client.get_bytes_sent(), request.size());

    std::string got, part;
    // One recv may return only part of the echo. An empty part means the server closed, and
    // without that test the loop would never end on a closed connection.
    while (got.size() < request.size() && client.recv(part, milliseconds(5000)) && !part.empty())
      got += part;
    EXPECT_EQ(got, request);
    EXPECT_EQ(client.get_bytes_received(), request.size());
    EXPECT_TRUE(client.disconnect());
    EXPECT_FALSE(client.is_connected());
  }
}

TEST_F(blocking_connection, recv_after_the_server_closed_is_an_empty_success)
{
  for (const bool tls : {false, true})
  {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto s = server(tls, close_now);
    blocked_mode_client client;
    connect(client, tls, *s);
    settle();
    common_test::log_records records("net:TRACE", {"net"});
    // Old content shows that recv clears the buffer when it reports a close, so a caller cannot
    // mistake earlier data for new.
    std::string buffer = "stale";
    EXPECT_TRUE(client.recv(buffer, milliseconds(5000)));
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(client.is_connected());
    const auto lines = lines_of(records, "net");
    EXPECT_TRUE(has_line(lines, "Connection err_code eof."));
  }
}

TEST_F(blocking_connection, probe_sees_an_idle_connection_closed_by_the_peer)
{
  for (const bool tls : {false, true})
  {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto s = server(tls, close_now);
    blocked_mode_client client;
    connect(client, tls, *s);
    // The probe sees only what has already arrived; without this wait it could run before the
    // close and report a live connection.
    settle();
    common_test::log_records records("net:DEBUG", {"net"});
    // Nothing was sent or received beforehand, so is_connected() has to discover the close by
    // itself.
    EXPECT_FALSE(client.is_connected());
    EXPECT_TRUE(has_line(lines_of(records, "net"), "Peer closed idle connection, marking disconnected: "));
  }
}

TEST_F(blocking_connection, probe_keeps_an_unsolicited_byte_for_the_next_recv)
{
  for (const bool tls : {false, true})
  {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // Timeline: "x" goes out at once and "yz" about 100 ms later. The client probes at about 50
    // ms, when only "x" is there, and receives after settle(), when all three bytes have arrived.
    auto s = server(tls, [](script_server::ssl_stream &st, bool t, int) {
      script_server::write(st, t, "x");
      std::this_thread::sleep_for(milliseconds(100));
      script_server::write(st, t, "yz");
      script_server::drain(st, t);
    });
    blocked_mode_client client;
    connect(client, tls, *s);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(client.is_connected());
    EXPECT_TRUE(client.is_connected()); // a second probe adds no read
    settle();
    std::string buffer;
    ASSERT_TRUE(client.recv(buffer, milliseconds(5000)));
    // TLS hands over the probe's one byte; a plain peek left the whole queue.
    EXPECT_EQ(buffer, tls ? "x" : "xyz");
    // The TLS probe really consumed "x", so "yz" needs a recv of its own.
    if (tls)
    {
      ASSERT_TRUE(client.recv(buffer, milliseconds(5000)));
      EXPECT_EQ(buffer, "yz");
    }
    // The probed byte is counted once, not once by the probe and again by recv.
    EXPECT_EQ(client.get_bytes_received(), 3u);
  }
}

TEST_F(blocking_connection, a_recv_started_during_the_probe_waits_for_its_byte)
{
  auto s = server(true, [](script_server::ssl_stream &st, bool t, int) {
    // Long enough for the probe to start and find nothing, which leaves its read outstanding when
    // recv is called.
    std::this_thread::sleep_for(milliseconds(300));
    script_server::write(st, t, "q");
    script_server::drain(st, t);
  });
  blocked_mode_client client;
  connect(client, true, *s);
  EXPECT_TRUE(client.is_connected()); // probe now outstanding, nothing arrived
  std::string buffer;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.recv(buffer, milliseconds(5000)));
  EXPECT_EQ(buffer, "q");
  // Shows that recv waited for the byte. The server's 300 ms start at its own end of the
  // handshake, before this clock does, so the bound is only half of that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
}

TEST_F(blocking_connection, a_deadline_during_recv_closes_the_socket)
{
  for (const bool tls : {false, true})
  {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto s = server(tls, [](script_server::ssl_stream &st, bool t, int) { script_server::drain(st, t); });
    blocked_mode_client client;
    connect(client, tls, *s);
    common_test::log_records records("net:TRACE", {"net"});
    std::string buffer;
    // The server stays silent, so only the deadline can end this call. The next check shows that a
    // timeout costs the whole connection and not just the one recv.
    EXPECT_FALSE(client.recv(buffer, milliseconds(200)));
    EXPECT_FALSE(client.is_connected());
    EXPECT_TRUE(has_line(lines_of(records, "net"), "Timed out socket"));
  }
}

// Each call has its own deadline, whatever the one before it was: a shorter
// one still ends its call in time, and a longer one is not cut short by the
// one that came before.
TEST_F(blocking_connection, each_call_keeps_its_own_deadline)
{
  for (const bool tls : {false, true})
  {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // Answers the first byte at once and the second one after 600 ms, then
    // stays silent.
    auto s = server(tls, [](script_server::ssl_stream &st, bool t, int) {
      // 600 ms is past both 200 ms deadlines of the first exchange and far below the 10 s of the
      // second, so a deadline left over from the first would break the second.
      for (const int pause : {0, 600})
      {
        char byte = 0;
        boost::system::error_code error;
        if (t)
          boost::asio::read(st, boost::asio::buffer(&byte, 1), error);
        else
          boost::asio::read(st.next_layer(), boost::asio::buffer(&byte, 1), error);
        if (error)
          return;
        std::this_thread::sleep_for(milliseconds(pause));
        script_server::write(st, t, std::string(1, byte));
      }
      script_server::drain(st, t);
    });
    blocked_mode_client client;
    connect(client, tls, *s);
    std::string buffer;

    ASSERT_TRUE(client.send("a", milliseconds(200)));
    ASSERT_TRUE(client.recv(buffer, milliseconds(200)));
    EXPECT_EQ("a", buffer);

    // The first exchange's deadlines pass while this one waits.
    ASSERT_TRUE(client.send("b", milliseconds(10000)));
    ASSERT_TRUE(client.recv(buffer, milliseconds(10000)));
    EXPECT_EQ("b", buffer);
    EXPECT_TRUE(client.is_connected());

    // Far sooner than the 10 s just set.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.recv(buffer, milliseconds(200)));
    // The limit lies between the 200 ms asked for here and the 10 s of the previous call, so it
    // tells which deadline was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
    EXPECT_FALSE(client.is_connected());
  }
}

TEST_F(blocking_connection, autodetect_falls_back_to_plain_for_good)
{
  // Written by the server's thread, read here.
  std::atomic<int> first_bytes[3] = {{0}, {0}, {0}};
  // The script writes to first_bytes from the server's thread. The array is declared before the
  // server so that it outlives it.
  auto s = server(false, [&first_bytes](script_server::ssl_stream &st, bool, int index) {
    char byte = 0;
    boost::system::error_code error;
    boost::asio::read(st.next_layer(), boost::asio::buffer(&byte, 1), error);
    if (error)
      return;
    // Keeps an unexpected fourth connection from writing past the array; the check on accepted()
    // reports it instead.
    if (index < 3)
      first_bytes[index] = static_cast<unsigned char>(byte);
    if (byte == 0x16)
      return; // a plain server hangs up on a ClientHello
    std::string rest = script_server::drain(st, false);
    (void)rest;
  });
  blocked_mode_client client;
  client.set_ssl(options(ssl_support_t::autodetect));
  common_test::log_records records("net:TRACE,net.ssl:TRACE", {"net", "net.ssl"});
  // One call makes two connections: index 0 carries the ClientHello and is hung up on, index 1 is
  // the plain retry.
  ASSERT_TRUE(client.connect("127.0.0.1", s->port_text(), milliseconds(5000)));
  bool tls = true;
  EXPECT_TRUE(client.is_connected(&tls));
  EXPECT_FALSE(tls);
  EXPECT_TRUE(has_line(lines_of(records, "net"), "SSL handshake failed on an autodetect connection, reconnecting without SSL"));
  ASSERT_TRUE(client.send("p", milliseconds(5000)));
  EXPECT_TRUE(client.disconnect());

  // The same client now goes straight to plain. Were TLS tried again, index 2 would start with
  // 0x16 and the server would have accepted four connections instead of three.
  ASSERT_TRUE(client.connect("127.0.0.1", s->port_text(), milliseconds(5000)));
  ASSERT_TRUE(client.send("p", milliseconds(5000)));
  client.disconnect();
  // Gives the server's thread time to store the last first byte before it is read below.
  settle();
  EXPECT_EQ(s->accepted(), 3);
  EXPECT_EQ(first_bytes[0].load(), 0x16);
  EXPECT_EQ(first_bytes[1].load(), 'p');
  EXPECT_EQ(first_bytes[2].load(), 'p');
}

TEST_F(blocking_connection, enabled_never_falls_back)
{
  auto s = server(false, [](script_server::ssl_stream &st, bool, int) { (void)script_server::drain(st, false); });
  blocked_mode_client client;
  client.set_ssl(options(ssl_support_t::enabled));
  common_test::log_records records("net:TRACE", {"net"});
  // The plain server never answers the ClientHello: the handshake's deadline ends it.
  EXPECT_FALSE(client.connect("127.0.0.1", s->port_text(), milliseconds(500)));
  const auto lines = lines_of(records, "net");
  EXPECT_TRUE(has_line(lines, "Failed to establish SSL connection"));
  // The absence of this line shows that the failed handshake did not lead to a plain reconnect.
  EXPECT_FALSE(has_line(lines, "SSL handshake failed on an autodetect connection"));
  EXPECT_FALSE(client.is_connected());
}

TEST_F(blocking_connection, abort_refuses_connect_and_wakes_a_blocked_recv)
{
  for (const bool tls : {false, true})
  {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto s = server(tls, [](script_server::ssl_stream &st, bool t, int) { script_server::drain(st, t); });
    blocked_mode_client client;
    connect(client, tls, *s);
    // Aborts from a second thread after 200 ms, when recv should already be blocked. recv's own
    // deadline is 20 s, so returning within 5 s can only be the abort's doing.
    std::thread aborter([&client] {
      std::this_thread::sleep_for(milliseconds(200));
      client.abort();
    });
    const auto start = std::chrono::steady_clock::now();
    std::string buffer;
    EXPECT_FALSE(client.recv(buffer, milliseconds(20000)));
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks, since destroying a joinable std::thread terminates the program.
    aborter.join();
    EXPECT_LT(took, milliseconds(5000));
    EXPECT_FALSE(client.is_connected());

    // An abort outlasts the connection: later calls fail too, and the unchanged count after
    // settle() shows that connect did not even reach the server.
    const int accepted = s->accepted();
    EXPECT_FALSE(client.connect("127.0.0.1", s->port_text(), milliseconds(5000)));
    EXPECT_FALSE(client.send("x", milliseconds(1000)));
    settle();
    EXPECT_EQ(s->accepted(), accepted);
  }
}

TEST_F(blocking_connection, connect_gives_up_at_its_deadline)
{
  {
    // Connecting here is expected to hang, neither completed nor refused, so the 300 ms deadline
    // is the only thing that ends the call. The lower bound rules out an early refusal.
    net_test::full_listener listener;
    blocked_mode_client client;
    client.set_ssl(ssl_options_t{ssl_support_t::disabled});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect("127.0.0.1", listener.port_text(), milliseconds(300)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(5000));
  }
  {
    auto s = server(false, [](script_server::ssl_stream &st, bool, int) { script_server::drain(st, false); });
    blocked_mode_client client;
    client.set_ssl(ssl_options_t{ssl_support_t::disabled});
    // A deadline of zero fails even though the server is ready, and it must not leave the client
    // unable to connect later.
    EXPECT_EQ(client.try_connect("127.0.0.1", s->port_text(), milliseconds(0)), blocked_mode_client::CONNECT_FAILURE);
    // Still usable afterwards.
    EXPECT_TRUE(client.connect("127.0.0.1", s->port_text(), milliseconds(5000)));
  }
  {
    blocked_mode_client client;
    client.set_ssl(ssl_options_t{ssl_support_t::disabled});
    common_test::log_records records("net:DEBUG", {"net"});
    // Nothing listens on this port, so the system refuses the connection; the logged line belongs
    // to that error and not to a timeout.
    EXPECT_FALSE(client.connect("127.0.0.1", std::to_string(net_test::free_port()), milliseconds(2000)));
    EXPECT_TRUE(has_line(lines_of(records, "net"), "Some problems at connect, message: "));
  }
}

TEST_F(blocking_connection, shutdown_ssl_gives_a_silent_peer_two_seconds)
{
  // Sleeps without reading, so the client's close_notify stays unanswered until the script ends
  // after 3 s.
  auto s = server(true, [](script_server::ssl_stream &, bool, int) { std::this_thread::sleep_for(milliseconds(3000)); });
  blocked_mode_client client;
  connect(client, true, *s);
  const auto start = std::chrono::steady_clock::now();
  client.disconnect();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(1900));
  // Stays below the 3 s at which the server's script ends, so the client must have given up by
  // itself and was not released by the peer.
  EXPECT_LT(took, milliseconds(2900));
}

TEST_F(blocking_connection, reaches_ipv6_loopback)
{
  boost::asio::io_context io;
  boost::system::error_code error;
  net_test::tcp::acceptor acceptor{io};
  acceptor.open(net_test::tcp::v6(), error);
  // Port 0 lets the system choose a free port, which is read back below. A failure in open or bind
  // means the host has no IPv6 loopback, and the test is skipped.
  if (!error)
    acceptor.bind({boost::asio::ip::address_v6::loopback(), 0}, error);
  if (error)
    GTEST_SKIP() << "no ::1 here";
  acceptor.listen();
  blocked_mode_client client;
  client.set_ssl(ssl_options_t{ssl_support_t::disabled});
  // The system completes the connection from the listen queue, so connect can return before accept
  // is called and one thread is enough for both ends.
  ASSERT_TRUE(client.connect("::1", std::to_string(acceptor.local_endpoint().port()), milliseconds(5000)));
  net_test::tcp::socket peer{io};
  acceptor.accept(peer);
  ASSERT_TRUE(client.send("6", milliseconds(1000)));
  char byte = 0;
  boost::asio::read(peer, boost::asio::buffer(&byte, 1));
  EXPECT_EQ(byte, '6');
}

// The continuation that completes a receive from a probe's byte.
namespace
{
  // One direct call of the continuation: the probe's result, the buffer size, the minimum asked
  // for, and the byte count expected at the end.
  struct continuation_case
  {
    const char *name;
    boost::system::error_code probe_error;
    std::size_t size;
    std::size_t minimum;
    std::size_t count;
  };
}

TEST_F(blocking_connection, continuation_completes_from_the_probe_byte_alone)
{
  // The probe's byte counts as the first one received. It meets a minimum of 0 or 1, and it fills
  // a one-byte buffer, so a minimum of 5 still ends with 1. A failed probe ends the receive with
  // its error and a count of 0.
  const continuation_case cases[] = {
    {"probe failed", boost::asio::error::eof, 16384, 1, 0},
    {"receive of at least one", {}, 16384, 1, 1},
    {"minimum zero", {}, 16384, 0, 1},
    {"one-byte buffer", {}, 1, 5, 1},
  };
  for (const continuation_case &c : cases)
  {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls};
    auto stream = std::make_shared<larch::net_utils::ssl_stream>(io, ctx); // never connected: any read would fail
    std::vector<char> buffer(c.size, '#');
    // would_block stands for "not finished yet", and 99 is a count no row expects, so both checks
    // prove that the handler wrote its results.
    boost::system::error_code error = boost::asio::error::would_block;
    std::size_t count = 99;
    blocked_mode_client::handler_obj handler{error, count};
    blocked_mode_client::pending_read_continuation continuation{stream, buffer.data(), c.size, c.minimum, handler};
    const long before = stream.use_count();
    {
      auto copy = continuation;
      // Every copy owns a share of the stream, so a copy held by a pending read keeps the stream
      // alive.
      EXPECT_EQ(stream.use_count(), before + 1);
    }
    EXPECT_EQ(stream.use_count(), before);
    continuation(c.probe_error, 'b');
    EXPECT_EQ(error, c.probe_error);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(buffer[0], c.probe_error ? '#' : 'b');
    // poll() returns the number of handlers it ran, so zero means nothing had been queued.
    EXPECT_EQ(io.poll(), 0u); // no read was started on the stream
  }
}

TEST_F(blocking_connection, continuation_reads_on_until_the_minimum)
{
  // With 'a' from the probe, "bc" makes three bytes, one short of the minimum of 4, so another
  // read is needed; "defg" then brings the total to 7.
  auto s = server(true, [](script_server::ssl_stream &st, bool t, int) {
    script_server::write(st, t, "bc");
    std::this_thread::sleep_for(milliseconds(100));
    script_server::write(st, t, "defg");
    script_server::drain(st, t);
  });
  boost::asio::io_context io;
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
  auto stream = std::make_shared<larch::net_utils::ssl_stream>(io, ctx);
  stream->next_layer().connect({boost::asio::ip::address_v4::loopback(), s->port()});
  stream->handshake(boost::asio::ssl::stream_base::client);

  std::vector<char> buffer(100, '#');
  boost::system::error_code error = boost::asio::error::would_block;
  std::size_t count = 0;
  blocked_mode_client::handler_obj handler{error, count};
  // The continuation is a temporary that is gone after this statement, so the pending read must
  // hold its own copies. buffer, error and count are only referred to and have to outlive the
  // read.
  blocked_mode_client::pending_read_continuation{stream, buffer.data(), buffer.size(), 4, handler}({}, 'a');
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The handler runs only while io is being run. Each turn is limited to 50 ms so that the 5 s
  // limit is checked even when nothing arrives.
  while (error == boost::asio::error::would_block && std::chrono::steady_clock::now() < end)
    io.run_one_for(milliseconds(50));
  // Also catches running out of time, because error then still holds would_block.
  EXPECT_FALSE(error);
  // The minimum is a lower limit only: the last read may take more, up to the buffer's size.
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(std::string(buffer.data(), count), "abcdefg");
  boost::system::error_code ignored;
  stream->next_layer().close(ignored);
}

TEST(probe_handler, hands_the_outcome_to_a_waiting_receive_and_tolerates_empty_pointers)
{
  {
    blocked_mode_client::probe_handler empty{}; // destroying it touches nothing
  }
  auto read = std::make_shared<blocked_mode_client::pending_read>();
  read->byte = 'k';
  // Sets up a probe still in flight, with a receive already waiting on it through the
  // continuation.
  read->error = boost::asio::error::would_block;
  boost::system::error_code seen = boost::asio::error::would_block;
  char seen_byte = 0;
  read->continuation = [&](const boost::system::error_code &e, char b) {
    seen = e;
    seen_byte = b;
  };
  // The first pointer is null, so the outcome must still be delivered through read alone.
  blocked_mode_client::probe_handler handler{nullptr, read};
  handler({}, 1);
  EXPECT_FALSE(seen);
  EXPECT_EQ(seen_byte, 'k');
  EXPECT_FALSE(read->error);
  // The continuation is cleared once it has run, so it cannot complete the same receive twice.
  EXPECT_FALSE(read->continuation);
}
}  // namespace net_helper_test
}
