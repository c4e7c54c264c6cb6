/*
 * Drives direct_connect against local listeners and checks what reaches the caller in each
 * outcome. A call takes a host, a port and a timer and returns a future; the connect and the
 * deadline make progress only while the test runs the timer's io_context. Errors come by three
 * ways: a failed lookup or a refused overlay name throws from the call itself, a failed or late
 * connect arrives through the future, and a failing shutdown at the deadline is thrown out of the
 * context's loop. Destroying the context before the connect ends breaks the promise.
 */
#include <netdb.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "name_lookup_seam.h"
#include "net/direct_connect.h"
#include "tls_fixture.h"

namespace
{
namespace direct_connect_test
{
using boost::asio::ip::tcp;

namespace
{
  // Binds a throwaway acceptor to ::1, with port 0 so that no fixed port is needed. The overloads
  // with an error code keep a host without IPv6 from throwing; a failed open skips the bind and
  // gives false.
  bool have_ipv6_loopback()
  {
    boost::asio::io_context io;
    boost::system::error_code error;
    tcp::acceptor acceptor{io};
    acceptor.open(tcp::v6(), error);
    if (!error)
      acceptor.bind(tcp::endpoint{boost::asio::ip::address_v6::loopback(), 0}, error);
    return !error;
  }

  // Runs the timer's context until the future is ready or `limit` passes.
  bool run_until_ready(boost::asio::io_context &io, boost::unique_future<tcp::socket> &future,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
  {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!future.is_ready() && std::chrono::steady_clock::now() < end)
    {
      // A context that ran out of work stays stopped, and without the restart the next run_one_for
      // would return at once.
      io.restart();
      // One handler or 50 ms at most per turn, so the limit is looked at again even when nothing
      // happens.
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return future.is_ready();
  }

  // The same, but a handler's error that comes out of the loop is caught
  // and kept (the first one); with `until_thrown` the loop also runs on
  // until one came, within the limit.
  bool run_catching(boost::asio::io_context &io, boost::unique_future<tcp::socket> &future, bool until_thrown,
                    boost::optional<boost::system::system_error> &thrown)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    // With until_thrown a ready future is not enough: the loop ends when both the result and an
    // error are there, or after five seconds.
    while ((!future.is_ready() || (until_thrown && !thrown)) && std::chrono::steady_clock::now() < end)
    {
      try
      {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
      }
      catch (const boost::system::system_error &e)
      {
        if (!thrown)
          thrown = e;
      }
    }
    // Speaks for the future only. An awaited error that never came shows up later, when the caller
    // compares the codes.
    return future.is_ready();
  }

  // get() blocks on an unready future and uses up its result, so call this once, after the wait
  // has succeeded. A connect that worked gives the default code, which equals none of the expected
  // errors.
  boost::system::error_code error_of(boost::unique_future<tcp::socket> &future)
  {
    try
    {
      future.get();
    }
    catch (const boost::system::system_error &e)
    {
      return e.code();
    }
    return {};
  }
}

TEST(direct_connect, reaches_a_listener_by_numeric_address)
{
  struct case_t
  {
    const char *host;
    bool ipv6;
  };
  const case_t cases[] = {{"127.0.0.1", false}, {"::1", true}};
  for (const case_t &c : cases)
  {
    if (c.ipv6 && !have_ipv6_loopback())
    {
      std::cout << "no ::1 here, IPv6 case skipped\n";
      continue;
    }
    boost::asio::io_context io;
    const auto address = boost::asio::ip::make_address(c.host);
    // Port 0 lets the system pick a free port, which local_endpoint() then reports. Nothing
    // accepts here: the listen queue is enough for the connect to complete.
    tcp::acceptor acceptor{io, tcp::endpoint{address, 0}};
    boost::asio::steady_timer timer{io, std::chrono::seconds(5)};
    auto future = larch::net_utils::direct_connect{}(c.host, std::to_string(acceptor.local_endpoint().port()), timer);
    ASSERT_TRUE(run_until_ready(io, future)) << c.host;
    tcp::socket socket = future.get();
    ASSERT_TRUE(socket.is_open());
    EXPECT_EQ(socket.remote_endpoint().address(), address);
    EXPECT_EQ(socket.remote_endpoint().address().is_v6(), c.ipv6);

    // The caller cancels the wait: the connector's wait does nothing.
    timer.cancel();
    // The cancelled wait still has its handler queued; this poll runs it, so the check below comes
    // after it.
    io.restart();
    io.poll();
    EXPECT_TRUE(socket.is_open());
  }
}

TEST(direct_connect, a_socket_kept_after_the_deadline_stays_open)
{
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0}};
  boost::asio::steady_timer timer{io, std::chrono::milliseconds(200)};
  auto future = larch::net_utils::direct_connect{}("127.0.0.1", std::to_string(acceptor.local_endpoint().port()), timer);
  ASSERT_TRUE(run_until_ready(io, future));
  tcp::socket socket = future.get();
  // Never cancelled: the expiry finds the state's socket already moved out.
  io.restart();
  // Longer than the 200 ms deadline, so that the expiry is handled while the test already owns the
  // socket.
  io.run_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(socket.is_open());
  tcp::socket accepted{io};
  acceptor.accept(accepted);
  // is_open() would stay true after a shutdown as well, so a byte is sent across to show that the
  // connection still works.
  boost::asio::write(socket, boost::asio::buffer("x", 1));
  char byte = 0;
  boost::asio::read(accepted, boost::asio::buffer(&byte, 1));
  EXPECT_EQ(byte, 'x');
}

TEST(direct_connect, failures_arrive_through_the_future)
{
  struct case_t
  {
    const char *name;
    const char *host;
    bool listening;
    bool full_queue;
    std::chrono::milliseconds deadline;
    boost::system::error_code expected;
    //! What then comes out of the caller's loop at the deadline, if anything.
    boost::system::error_code shutdown_error;
  };
  const case_t cases[] = {
    {"refused", "127.0.0.1", false, false, std::chrono::milliseconds(5000), boost::asio::error::connection_refused, {}},
    {"deadline while the accept queue is full", "127.0.0.1", true, true, std::chrono::milliseconds(200),
     boost::asio::error::operation_aborted, {}},
    {"deadline already passed", "127.0.0.1", true, true, std::chrono::milliseconds(-1),
     boost::asio::error::operation_aborted, {}},
    // The system refuses a TCP connect to the broadcast address before any
    // packet leaves, so the socket is open and unconnected when the passed
    // deadline comes: its shutdown fails.
    {"no route, deadline already passed", "255.255.255.255", false, false, std::chrono::milliseconds(-1),
     boost::asio::error::network_unreachable, boost::asio::error::not_connected},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Held until the case ends, because the queue must stay full while the connect waits for its
    // deadline.
    std::unique_ptr<net_test::full_listener> listener;
    std::string port;
    if (c.full_queue)
    {
      listener = std::make_unique<net_test::full_listener>();
      port = listener->port_text();
    }
    else
    {
      port = std::to_string(net_test::free_port());
    }
    boost::asio::io_context io;
    boost::asio::steady_timer timer{io, c.deadline};
    const auto start = std::chrono::steady_clock::now();
    auto future = larch::net_utils::direct_connect{}(c.host, port, timer);
    boost::optional<boost::system::system_error> thrown;
    // The last case alone names a shutdown error. Its future may be ready before that error is
    // thrown, so the loop has to go on until it comes.
    ASSERT_TRUE(run_catching(io, future, bool(c.shutdown_error), thrown));
    EXPECT_EQ(error_of(future), c.expected);
    // The lower bound fits the 200 ms case alone: a deadline of -1 ms has passed at the start, and
    // a refused connect need not wait for its 5000 ms.
    if (c.deadline.count() > 0 && c.expected == boost::asio::error::operation_aborted)
    {
      EXPECT_GE(std::chrono::steady_clock::now() - start, c.deadline);
    }
    // Runs what is still queued once the future is ready, so that an unexpected throw is also
    // caught in the cases that expect none.
    try
    {
      io.restart();
      io.poll();
    }
    catch (const boost::system::system_error &e)
    {
      if (!thrown)
        thrown = e;
    }
    // No throw counts as the default code, so one comparison covers both the cases with a shutdown
    // error and those without.
    EXPECT_EQ(thrown ? thrown->code() : boost::system::error_code{}, c.shutdown_error);
    if (thrown)
    {
      EXPECT_EQ(std::string(thrown->what()).find("shutdown"), 0u) << thrown->what();
    }
  }
}

TEST(direct_connect, a_name_that_does_not_resolve_throws_from_the_call)
{
  // An empty host and service resolve to nothing without asking any server.
  boost::asio::io_context io;
  boost::asio::steady_timer timer{io, std::chrono::seconds(1)};
  try
  {
    // The lookup is done inside the call, so its failure is thrown here and no future is returned.
    larch::net_utils::direct_connect{}("", "", timer);
    ADD_FAILURE() << "resolved nothing";
  }
  catch (const boost::system::system_error &e)
  {
    EXPECT_NE(std::string(e.what()).find("resolve"), std::string::npos) << e.what();
  }
  // Nothing was started.
  EXPECT_EQ(io.poll(), 0u);
}

TEST(direct_connect, a_tor_or_i2p_name_is_refused_without_a_lookup)
{
  // The seam is in place: a lookup of such a name is seen and goes no further.
  addrinfo *result = nullptr;
  EXPECT_EQ(EAI_NONAME, ::getaddrinfo("seam.onion", "80", nullptr, &result));
  // Taking the record also empties it, and the checks for an empty list further down count on
  // that.
  EXPECT_EQ(std::vector<std::string>{"seam.onion"}, net_test::take_overlay_lookups());

  struct case_t
  {
    const char *host;
    bool overlay;
  };
  // The last label decides, in either case of letters and with one trailing dot allowed. A dot
  // must stand before it: ".onion" matches, "onion" and "nodeonion" don't.
  const case_t cases[] = {
    {"zbjkbsxc5munw3qusl7j2hpcmikhqocdf4pqhnhtpzw5nt5jrmofptid.onion", true},
    {"node.b32.i2p", true},
    {"sub.node.onion", true},
    {"NODE.ONION", true},
    {"node.I2p", true},
    {"node.onion.", true},
    {".onion", true},
    {"node.onion.example.org", false},
    {"node.i2p.example", false},
    {"onion", false},
    {"nodeonion", false},
    {"node.onio", false},
    {"", false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.overlay, larch::net_utils::is_overlay_network_host(c.host));
    // The other names stop here, since connecting to them would start an ordinary lookup.
    if (!c.overlay)
      continue;
    boost::asio::io_context io;
    boost::asio::steady_timer timer{io, std::chrono::seconds(5)};
    try
    {
      larch::net_utils::direct_connect{}(c.host, "38081", timer);
      ADD_FAILURE() << "a connect was started";
    }
    catch (const boost::system::system_error &e)
    {
      EXPECT_EQ(boost::system::errc::make_error_code(boost::system::errc::host_unreachable), e.code());
      EXPECT_NE(std::string::npos, std::string(e.what()).find("reached only through a proxy")) << e.what();
    }
    EXPECT_EQ(std::vector<std::string>{}, net_test::take_overlay_lookups());
    // Nothing was started: no wait, no connect.
    EXPECT_EQ(0u, io.poll());
  }
}

TEST(direct_connect, an_attempt_dropped_with_its_context_breaks_the_promise)
{
  // Declared outside the block, so that it outlives the listener, the timer and the context.
  boost::unique_future<tcp::socket> future;
  tcp::acceptor::endpoint_type target;
  {
    // The full queue keeps the connect pending, so neither a success nor a refusal settles the
    // promise first.
    net_test::full_listener listener;
    auto io = std::make_unique<boost::asio::io_context>();
    auto timer = std::make_unique<boost::asio::steady_timer>(*io, std::chrono::seconds(30));
    future = larch::net_utils::direct_connect{}("127.0.0.1", listener.port_text(), *timer);
    // The timer goes first because it uses the context. Destroying the context then drops the
    // pending handlers without running them, and the unfulfilled promise goes with them.
    timer.reset();
    io.reset();
  }
  ASSERT_TRUE(future.is_ready());
  EXPECT_THROW(future.get(), boost::broken_promise);
}
}  // namespace direct_connect_test
}
