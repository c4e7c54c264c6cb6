/*
 * Drives the SOCKS client through its request builder and its handshake, and checks both against a
 * proxy on 127.0.0.1. A test prepares a request on the client inside a handshake object, calls run
 * with the proxy's endpoint, then compares what the completion callback stored with what the proxy
 * recorded. The client works on the test's thread while the proxy has its own, so a test reads the
 * proxy's records after a reply that follows them, or waits for them explicitly. Preparing comes
 * before starting, because a client with no request to send refuses to start. The larger tests are
 * tables, with a fresh client for each row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/i2p_address.h"
#include "net/net_utils_base.h"
#include "net/socks.h"
#include "net/tor_address.h"
#include "socks_test_server.h"
#include "string_tools.h"

namespace
{
namespace socks_test
{
using boost::asio::ip::tcp;
using net::socks::version;
using net_test::bytes;
using net_test::script_step;

namespace
{
  // A text that does not parse marks the test as failed, but the helper still returns an address,
  // so the caller runs on.
  larch::net_utils::ipv4_network_address v4(const char *text, std::uint16_t port)
  {
    std::uint32_t ip = 0;
    EXPECT_TRUE(larch::string_tools::get_ip_int32_from_string(ip, text));
    return {ip, port};
  }

  // Bad text makes make_address_v6 throw, which ends the test, unlike the soft failure in v4.
  larch::net_utils::ipv6_network_address v6(const char *text, std::uint16_t port)
  {
    return {boost::asio::ip::make_address_v6(text), port};
  }

  bytes text_bytes(const std::string &text)
  {
    return bytes(text.begin(), text.end());
  }

  // Lets a table row put a name of some length between fixed bytes, for example a SOCKS4a header,
  // the name and its closing NUL.
  bytes join(std::initializer_list<bytes> parts)
  {
    bytes out;
    for (const bytes &p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // One handshake on its own I/O context, run on the test's thread.
  struct handshake
  {
    // Declared first so that it is built before the client's socket, which needs it, and destroyed
    // after client and socket, which both refer to it.
    boost::asio::io_context io;
    std::shared_ptr<net::socks::client> client;
    bool finished = false;
    // Counted apart from finished, so that a callback that ran twice shows up as 2.
    int calls = 0;
    boost::system::error_code error;
    // Optional because a socket can't exist without an I/O context. The callback fills it on
    // failure as well, so a filled value alone does not mean success; look at error first.
    boost::optional<tcp::socket> socket;

    // The callback stores through this, so the object has to stay where it is until the handshake
    // is over. It runs inside run, on the calling thread, and needs no lock.
    explicit handshake(version ver)
      : client(net::socks::make_connect_client(tcp::socket{io}, ver,
          [this](const boost::system::error_code &e, tcp::socket &&s) {
            finished = true;
            ++calls;
            error = e;
            socket.emplace(std::move(s));
          }))
    {
    }

    // Returns false when the client refuses to start or when the callback has not run within ten
    // seconds. True only says that the callback ran; the handshake itself may have failed, and
    // error tells which.
    bool run(const tcp::endpoint &proxy)
    {
      if (!net::socks::client::connect_and_start(client, proxy))
        return false;
      // Returns early once no work is left, so a finished handshake does not cost the ten seconds.
      // A pending timer on io counts as work and would hold it here.
      io.run_for(std::chrono::seconds{10});
      return finished;
    }

    // Copies the client's current bytes, given as a start and a length: the first message before
    // the start, the proxy's reply after a success.
    bytes buffer() const
    {
      const auto b = client->buffer();
      return bytes(b.first, b.first + b.second);
    }
  };

  // The lengths matter: the login message is 1 + 1 + 5 + 1 + 6 = 14 bytes, and the scripts in
  // replies_map_to_errors read exactly 14 for it.
  const std::string alice = "alice";
  const larch::wipeable_string secret = "s3cret";
  const std::string nobody;
  const larch::wipeable_string no_password;
}

// Pins the text and the portable condition of each value. Values 1 to 8 are the SOCKS5 reply
// codes, 92 to 94 are the SOCKS4 codes 0x5B to 0x5D plus one, and 257 to 260 lie above what one
// reply byte can hold.
TEST(socks_error, messages_and_conditions)
{
  struct case_t
  {
    int value;
    const char *message;
    // The condition that callers can compare with. Unlisted codes up to 256, such as 9, count as
    // protocol errors, while 0, 257 and 261 stay in the SOCKS category with their own value.
    boost::system::error_condition condition;
  };
  const auto &cat = net::socks::error_category();
  const boost::system::error_condition protocol = boost::system::errc::protocol_error;
  const case_t cases[] = {
    {1, "Socks general server failure", protocol},
    {2, "Socks connection not allowed by ruleset", protocol},
    {3, "Socks network unreachable", boost::system::errc::host_unreachable},
    {4, "Socks host unreachable", protocol},
    {5, "Socks connection refused", boost::system::errc::connection_refused},
    {6, "Socks TTL expired", protocol},
    {7, "Socks command not supported", protocol},
    {8, "Socks address type not supported", protocol},
    {9, "Unknown net::socks::error", protocol},
    {92, "Socks request rejected or failed", protocol},
    {93, "Socks request rejected because server cannot connect to identd on the client", protocol},
    {94, "Socks request rejected because the client program and identd report different user-ids", protocol},
    {256, "Unknown net::socks::error", protocol},
    {257, "Socks authentication failure", {257, cat}},
    {258, "Socks boost::async_read read fewer bytes than expected", boost::system::errc::io_error},
    {259, "Socks boost::async_write wrote fewer bytes than expected", boost::system::errc::io_error},
    {260, "Socks server returned unexpected version in reply", protocol},
    {261, "Unknown net::socks::error", {261, cat}},
    {0, "Unknown net::socks::error", {0, cat}},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(cat.message(c.value), c.message) << c.value;
    EXPECT_EQ(cat.default_error_condition(c.value), c.condition) << c.value;
  }
  // name returns a C string, so the content has to be compared; EXPECT_EQ would compare the
  // pointers.
  EXPECT_STREQ(cat.name(), "net::socks::error_category");
  // The two sides belong to different categories. They compare equal only because
  // default_error_condition maps value 5 to the generic connection_refused.
  EXPECT_EQ(boost::system::error_code(net::socks::error::connection_refused), boost::system::errc::connection_refused);
}

// Checks the limits of the request builder without a proxy: io is not run here, and the result and
// the buffer size tell the outcome.
TEST(socks_client, request_refusals_leave_nothing_or_the_previous_request)
{
  boost::asio::io_context io;
  struct case_t
  {
    version ver;
    // A function per row, since the rows call different overloads and some of them pass a login.
    std::function<bool(net::socks::client &)> prepare;
    bool result;
    // SOCKS4 sends its whole request first, 9 bytes for an IPv4 address. SOCKS5 first sends its
    // greeting: 3 bytes (5, 1, 0) without a login and 4 bytes (5, 2, 0, 2) with one.
    std::size_t first_message; // bytes left to send first
  };
  const net::socks::credentials login{alice, secret};
  const net::socks::credentials empty_login{nobody, no_password};
  // SOCKS5 stores the length of a user name in one byte, so 256 is the first length that does not
  // fit.
  const std::string long_user(256, 'u');
  const net::socks::credentials too_long{long_user, secret};
  // The long names sit on each side of a limit. For SOCKS4a, 8 fixed bytes, an empty user id with
  // its NUL, 1014 characters and a last NUL make 1024, and one character more is refused. For
  // SOCKS5 the length byte allows 255 but not 256. Only socks4a_tor has a resolve command, and
  // there the same 1015 characters are refused too.
  const case_t cases[] = {
    {version::socks4, [](net::socks::client &c) { return c.prepare_connect("example.org", 80); }, false, 0},
    {version::socks4, [](net::socks::client &c) { return c.prepare_connect(v6("::1", 80)); }, false, 0},
    {version::socks4a, [](net::socks::client &c) { return c.prepare_connect(v6("::1", 80)); }, false, 0},
    {version::socks4a_tor, [](net::socks::client &c) { return c.prepare_connect(v6("::1", 80)); }, false, 0},
    {version::socks4, [&](net::socks::client &c) { return c.prepare_connect(v4("10.0.0.1", 80), login); }, false, 0},
    {version::socks4a, [&](net::socks::client &c) { return c.prepare_connect("example.org", 80, login); }, false, 0},
    {version::socks4, [&](net::socks::client &c) { return c.prepare_connect(v4("10.0.0.1", 80), empty_login); }, true, 9},
    {version::socks4a, [](net::socks::client &c) { return c.prepare_connect(std::string(1014, 'a'), 80); }, true, 1024},
    {version::socks4a, [](net::socks::client &c) { return c.prepare_connect(std::string(1015, 'a'), 80); }, false, 0},
    {version::socks4a_tor, [](net::socks::client &c) { return c.prepare_resolve(std::string(1015, 'a')); }, false, 0},
    {version::socks4a, [](net::socks::client &c) { return c.prepare_resolve("example.org"); }, false, 0},
    {version::socks5, [](net::socks::client &c) { return c.prepare_resolve("example.org"); }, false, 0},
    {version::socks5, [](net::socks::client &c) { return c.prepare_connect(std::string(255, 'a'), 80); }, true, 3},
    {version::socks5, [](net::socks::client &c) { return c.prepare_connect(std::string(256, 'a'), 80); }, false, 0},
    {version::socks5, [&](net::socks::client &c) { return c.prepare_connect(v4("10.0.0.1", 80), too_long); }, false, 0},
    {version::socks5, [&](net::socks::client &c) { return c.prepare_connect(v4("10.0.0.1", 80), login); }, true, 4},
    {version::socks5, [](net::socks::client &c) { return c.prepare_connect(net::tor_address::placeholder()); }, false, 0},
    {version::socks5, [](net::socks::client &c) { return c.prepare_connect(net::i2p_address::placeholder()); }, false, 0},
    {version::socks4a, [](net::socks::client &c) { return c.prepare_connect(net::tor_address::placeholder()); }, false, 0},
  };
  // Counts by index because the rows have no names; the number in a failure message is the row's
  // place in the table, from 0.
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
  {
    const case_t &c = cases[i];
    auto client = net::socks::make_connect_client(tcp::socket{io}, c.ver, [](const boost::system::error_code &, tcp::socket &&) {});
    EXPECT_EQ(c.prepare(*client), c.result) << "case " << i;
    EXPECT_EQ(client->buffer().second, c.first_message) << "case " << i;
    // With nothing prepared, both ways of starting have to report false instead of connecting or
    // sending an empty message.
    if (c.first_message == 0)
    {
      EXPECT_FALSE(net::socks::client::connect_and_start(client, tcp::endpoint{boost::asio::ip::address_v4::loopback(), 9})) << i;
      EXPECT_FALSE(net::socks::client::start(client)) << i;
    }
  }

  // A refusal for the version or the destination keeps the request built before.
  auto client = net::socks::make_connect_client(tcp::socket{io}, version::socks4, [](const boost::system::error_code &, tcp::socket &&) {});
  ASSERT_TRUE(client->prepare_connect(v4("10.20.30.40", 8080)));
  // These three fail for separate reasons: IPv6, a host name and a login, none of which plain
  // SOCKS4 takes. They use port 1, so a partial overwrite of the first request would show in the
  // bytes below.
  EXPECT_FALSE(client->prepare_connect(v6("::1", 1)));
  EXPECT_FALSE(client->prepare_connect("example.org", 1));
  EXPECT_FALSE(client->prepare_connect(v4("10.0.0.1", 1), login));
  const auto kept = client->buffer();
  EXPECT_EQ(bytes(kept.first, kept.first + kept.second), (bytes{0x04, 0x01, 0x1F, 0x90, 0x0A, 0x14, 0x1E, 0x28, 0x00}));

  // A SOCKS5 request that does not fit drops the one before it.
  auto five = net::socks::make_connect_client(tcp::socket{io}, version::socks5, [](const boost::system::error_code &, tcp::socket &&) {});
  ASSERT_TRUE(five->prepare_connect(v4("10.20.30.40", 8080)));
  // The destination is the same as before, so the overlong user name is the only cause of the
  // refusal and of the emptied buffer.
  EXPECT_FALSE(five->prepare_connect(v4("10.20.30.40", 8080), too_long));
  EXPECT_EQ(five->buffer().second, 0u);

  // A null client has to give false and not be dereferenced.
  EXPECT_FALSE(net::socks::client::connect_and_start(nullptr, tcp::endpoint{}));
  EXPECT_FALSE(net::socks::client::start(nullptr));
}

// Sends each kind of request to a proxy in proxy mode and compares the whole byte stream of the
// handshake. The proxy records the bytes and the refusal before it answers, so once run has
// returned the records are complete and no wait is needed.
TEST(socks_client, request_bytes_reach_the_proxy_and_other_destinations_are_never_dialled)
{
  const std::string onion = "xmrto2bturnore26.onion";
  const std::string b32 = "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopn.b32.i2p";
  struct case_t
  {
    const char *name;
    version ver;
    // Goes to both sides: the proxy demands this login and the client offers it.
    boost::optional<net_test::socks_login> login;
    std::function<bool(net::socks::client &, const net::socks::optional_credentials &)> prepare;
    // Everything up to the refusal in one sequence. For SOCKS5 that is the greeting, the login
    // message if there is one, and the request.
    bytes sent;
    boost::system::error_code error;
    const char *refused;
  };
  const bytes name = text_bytes("example.org");
  // Longer than any one read of the proxy's: the name must be recorded as sent.
  const std::string long_name(1014, 'a');
  // The table keeps only the c_str pointer of this text, so the string has to outlive the table.
  const std::string long_refused = long_name + ":80";
  const case_t cases[] = {
    {"socks4 ipv4", version::socks4, boost::none,
     [](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect(v4("10.20.30.40", 8080), l); },
     {0x04, 0x01, 0x1F, 0x90, 0x0A, 0x14, 0x1E, 0x28, 0x00}, net::socks::error::request_rejected, "10.20.30.40:8080"},
    {"socks4a name", version::socks4a, boost::none,
     [](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect("example.org", 80, l); },
     join({{0x04, 0x01, 0x00, 0x50, 0, 0, 0, 1, 0}, name, {0}}), net::socks::error::request_rejected, "example.org:80"},
    {"socks4a longest name", version::socks4a, boost::none,
     [long_name](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect(long_name, 80, l); },
     join({{0x04, 0x01, 0x00, 0x50, 0, 0, 0, 1, 0}, text_bytes(long_name), {0}}), net::socks::error::request_rejected,
     long_refused.c_str()},
    {"socks4a tor", version::socks4a, boost::none,
     [onion](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect(net::tor_address{onion, 443}, l); },
     join({{0x04, 0x01, 0x01, 0xBB, 0, 0, 0, 1, 0}, text_bytes(onion), {0}}), net::socks::error::request_rejected,
     "xmrto2bturnore26.onion:443"},
    {"socks4a_tor resolve", version::socks4a_tor, boost::none,
     [](net::socks::client &c, const net::socks::optional_credentials &) { return c.prepare_resolve("example.org"); },
     join({{0x04, 0xF0, 0, 0, 0, 0, 0, 1, 0}, name, {0}}), net::socks::error::request_rejected, "example.org:0"},
    {"socks5 ipv4", version::socks5, boost::none,
     [](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect(v4("10.20.30.40", 8080), l); },
     {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 0x0A, 0x14, 0x1E, 0x28, 0x1F, 0x90}, net::socks::error::ruleset_refused,
     "10.20.30.40:8080"},
    {"socks5 ipv6", version::socks5, boost::none,
     [](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect(v6("2001:db8::1", 80), l); },
     {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50},
     net::socks::error::ruleset_refused, "2001:db8::1:80"},
    {"socks5 login name", version::socks5, net_test::socks_login{"alice", "s3cret"},
     [](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect("example.org", 80, l); },
     join({{0x05, 0x02, 0x00, 0x02}, {0x01, 5}, text_bytes("alice"), {6}, text_bytes("s3cret"), {0x05, 0x01, 0x00, 0x03, 11}, name,
           {0x00, 0x50}}),
     net::socks::error::ruleset_refused, "example.org:80"},
    {"socks5 short login", version::socks5, net_test::socks_login{"u", "pw"},
     [](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect(v4("10.20.30.40", 8080), l); },
     {0x05, 0x02, 0x00, 0x02, 0x01, 0x01, 'u', 0x02, 'p', 'w', 0x05, 0x01, 0x00, 0x01, 0x0A, 0x14, 0x1E, 0x28, 0x1F, 0x90},
     net::socks::error::ruleset_refused, "10.20.30.40:8080"},
    {"socks5 i2p", version::socks5, boost::none,
     [b32](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect(net::i2p_address{b32}, l); },
     join({{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, std::uint8_t(b32.size())}, text_bytes(b32), {0x00, 0x01}}),
     net::socks::error::ruleset_refused, "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopn.b32.i2p:1"},
  };
  for (const case_t &c : cases)
  {
    // A new proxy for each row keeps the handshake at connection 0, the default index of received,
    // and the refusals free of earlier rows.
    net_test::socks_test_server proxy{c.login};
    handshake h{c.ver};
    const std::string user = c.login ? c.login->username : std::string{};
    const larch::wipeable_string pass = c.login ? c.login->password : std::string{};
    const net::socks::optional_credentials login =
      c.login ? net::socks::optional_credentials{net::socks::credentials{user, pass}} : boost::none;
    ASSERT_TRUE(c.prepare(*h.client, login)) << c.name;
    // Must be true although each request is refused, because a refusal still has to reach the
    // callback.
    ASSERT_TRUE(h.run(proxy.endpoint())) << c.name;
    EXPECT_EQ(h.error, c.error) << c.name << ": " << h.error.message();
    EXPECT_EQ(proxy.received(), c.sent) << c.name;
    // Compares the whole list, so a refusal recorded twice would fail as well.
    EXPECT_EQ(proxy.refused(), std::vector<std::string>{c.refused}) << c.name;
    EXPECT_TRUE(proxy.dialled().empty()) << c.name;
    EXPECT_EQ(h.calls, 1) << c.name;
  }
}

// Plays fixed answers to the client and checks the error each one turns into. SOCKS4 codes arrive
// plus one: 0x5B is 91 and gives 92, and the unknown code 0x00 gives value 1. SOCKS5 codes keep
// their value.
TEST(socks_client, replies_map_to_errors)
{
  const boost::system::error_code ok;
  const bytes v4_request_size(9);
  const bytes bound_v4 = {0x7f, 0, 0, 1, 0x1f, 0x90};
  struct case_t
  {
    const char *name;
    version ver;
    bool login;
    // The read counts have to equal what the client sends: 9 for SOCKS4; 3 and 10 for SOCKS5; 4,
    // 14 and 10 when the login is used. A count too high leaves both sides waiting until run gives
    // up.
    std::vector<script_step> script;
    boost::system::error_code error;
    // 8 for SOCKS4. SOCKS5 has 4 header bytes, the address and 2 port bytes: 10 for IPv4 and 22
    // for IPv6.
    std::size_t buffer_size; // of a successful reply
  };
  // Some rows check more than a code. "v5 unknown code" sends 4 bytes and leaves the connection
  // open, so the client must decide from the header without waiting for an address. "v5 granted
  // v6" has a nonzero reserved byte that must not matter. In "v5 login without asking" the proxy
  // picks no login although one was offered, so the 14-byte step is absent. Rows ending in true
  // close after a partial reply and expect eof.
  const case_t cases[] = {
    {"v4 granted", version::socks4a, false, {{9, {0, 0x5A, 1, 2, 3, 4, 5, 6}}}, ok, 8},
    {"v4 rejected", version::socks4a, false, {{9, {0, 0x5B, 0, 0, 0, 0, 0, 0}}}, net::socks::error::request_rejected, 0},
    {"v4 identd", version::socks4, false, {{9, {0, 0x5C, 0, 0, 0, 0, 0, 0}}}, net::socks::error::identd_unreachable, 0},
    {"v4 identd mismatch", version::socks4, false, {{9, {0, 0x5D, 0, 0, 0, 0, 0, 0}}}, net::socks::error::identd_mismatch, 0},
    {"v4 unknown code", version::socks4, false, {{9, {0, 0x00, 0, 0, 0, 0, 0, 0}}}, {1, net::socks::error_category()}, 0},
    {"v4 wrong version", version::socks4, false, {{9, {4, 0x5A, 0, 0, 0, 0, 0, 0}}}, net::socks::error::reply_version_mismatch, 0},
    {"v4 short reply", version::socks4, false, {{9, {0, 0x5A, 0}, true}}, boost::asio::error::eof, 0},
    {"v5 granted v4", version::socks5, false, {{3, {5, 0}}, {10, join({{5, 0, 0, 1}, bound_v4})}}, ok, 10},
    {"v5 granted v6", version::socks5, false, {{3, {5, 0}}, {10, join({{5, 0, 0xEE, 4}, bytes(18, 0xab)})}}, ok, 22},
    {"v5 refused", version::socks5, false, {{3, {5, 0}}, {10, join({{5, 5, 0, 1}, bound_v4})}}, net::socks::error::connection_refused, 0},
    {"v5 unknown code", version::socks5, false, {{3, {5, 0}}, {10, {5, 9, 0, 1}}}, {9, net::socks::error_category()}, 0},
    {"v5 domain reply", version::socks5, false, {{3, {5, 0}}, {10, {5, 0, 0, 3, 4, 'a', 'b', 'c', 'd', 0, 80}}},
     net::socks::error::reply_version_mismatch, 0},
    {"v5 reply version", version::socks5, false, {{3, {5, 0}}, {10, join({{4, 0, 0, 1}, bound_v4})}},
     net::socks::error::reply_version_mismatch, 0},
    {"v5 no method", version::socks5, false, {{3, {5, 0xFF}}}, net::socks::error::authentication_failed, 0},
    {"v5 login unasked", version::socks5, false, {{3, {5, 2}}}, net::socks::error::authentication_failed, 0},
    {"v5 method version", version::socks5, false, {{3, {4, 0}}}, net::socks::error::reply_version_mismatch, 0},
    {"v5 login", version::socks5, true, {{4, {5, 2}}, {14, {1, 0}}, {10, join({{5, 0, 0, 1}, bound_v4})}}, ok, 10},
    {"v5 login without asking", version::socks5, true, {{4, {5, 0}}, {10, join({{5, 0, 0, 1}, bound_v4})}}, ok, 10},
    {"v5 login refused", version::socks5, true, {{4, {5, 2}}, {14, {1, 1}}}, net::socks::error::authentication_failed, 0},
    {"v5 login version", version::socks5, true, {{4, {5, 2}}, {14, {5, 0}}}, net::socks::error::reply_version_mismatch, 0},
    {"v5 closed early", version::socks5, false, {{3, {5}, true}}, boost::asio::error::eof, 0},
    {"v5 short bound address", version::socks5, false, {{3, {5, 0}}, {10, {5, 0, 0, 1, 1, 2}, true}}, boost::asio::error::eof, 0},
  };
  for (const case_t &c : cases)
  {
    net_test::socks_test_server proxy{c.script};
    handshake h{c.ver};
    const net::socks::optional_credentials login =
      c.login ? net::socks::optional_credentials{net::socks::credentials{alice, secret}} : boost::none;
    ASSERT_TRUE(h.client->prepare_connect(v4("10.20.30.40", 8080), login)) << c.name;
    ASSERT_TRUE(h.run(proxy.endpoint())) << c.name;
    EXPECT_EQ(h.error, c.error) << c.name << ": " << h.error.message();
    EXPECT_EQ(h.calls, 1) << c.name;
    // Only a granted request hands over a usable connection and a complete reply, so the buffer
    // and the socket are checked just for those rows.
    if (!c.error)
    {
      EXPECT_EQ(h.buffer().size(), c.buffer_size) << c.name;
      ASSERT_TRUE(h.socket) << c.name;
      EXPECT_TRUE(h.socket->is_open()) << c.name;
    }
  }
}

TEST(socks_client, connected_reply_holds_the_bound_address)
{
  net_test::socks_test_server proxy{std::vector<script_step>{{3, {5, 0}}, {10, {5, 0, 0, 1, 192, 0, 2, 1, 0x1f, 0x90}}}};
  handshake h{version::socks5};
  ASSERT_TRUE(h.client->prepare_connect(v4("10.20.30.40", 8080)));
  ASSERT_TRUE(h.run(proxy.endpoint()));
  EXPECT_FALSE(h.error);
  EXPECT_EQ(h.buffer(), (bytes{5, 0, 0, 1, 192, 0, 2, 1, 0x1f, 0x90}));
  // Nothing beyond the greeting and the request was sent.
  h.socket->close();
  // The proxy records whatever arrives until it sees the close. Waiting for that makes the list
  // below final, so stray bytes after the request could not slip in later.
  ASSERT_TRUE(proxy.wait_for_close(0));
  EXPECT_EQ(proxy.received(), (bytes{5, 1, 0, 5, 1, 0, 1, 10, 20, 30, 40, 0x1f, 0x90}));
}

TEST(socks_client, connect_failure_reaches_on_finished)
{
  // A port that was just free: nothing listens there.
  std::uint16_t port = 0;
  {
    // The inner scope closes the acceptor before the handshake starts. While open it listens, and
    // the connection would succeed.
    boost::asio::io_context io;
    tcp::acceptor a{io, tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0}};
    port = a.local_endpoint().port();
  }
  handshake h{version::socks5};
  ASSERT_TRUE(h.client->prepare_connect(v4("10.20.30.40", 8080)));
  // True here means that the callback ran with the connect error; no proxy is involved.
  ASSERT_TRUE(h.run(tcp::endpoint{boost::asio::ip::address_v4::loopback(), port}));
  EXPECT_EQ(h.error, boost::asio::error::connection_refused);
  EXPECT_EQ(h.calls, 1);
}

TEST(socks_client, expiry_closes_a_silent_proxy_and_cancel_does_nothing)
{
  {
    // An empty script still selects script mode: the connection is accepted and read, but nothing
    // is sent back. Without the argument this would be a working proxy.
    net_test::socks_test_server silent{std::vector<script_step>{}};
    handshake h{version::socks5};
    ASSERT_TRUE(h.client->prepare_connect(v4("10.20.30.40", 8080)));
    boost::asio::steady_timer timer{h.io};
    timer.expires_after(std::chrono::milliseconds{200});
    // The timer shares the handshake's I/O context, so its handler runs on the same thread as the
    // client's. On expiry it closes the client, which ends the pending read with
    // operation_aborted.
    timer.async_wait(net::socks::client::close_on_expiry{h.client});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.run(silent.endpoint()));
    EXPECT_EQ(h.error, boost::asio::error::operation_aborted);
    // The clock is read after the timer was set, so the measured time can be a little under 200
    // ms; 150 leaves room for that and still shows that the timer ended the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{150});
    // No reply tells the client that its greeting has arrived, so the proxy's thread may not have
    // recorded it yet. Wait for the 3 bytes before comparing.
    EXPECT_TRUE(silent.wait_for_bytes(0, 3));
    EXPECT_EQ(silent.received(), (bytes{5, 1, 0}));
  }
  {
    net_test::socks_test_server proxy{std::vector<script_step>{{3, {5, 0}}, {10, {5, 0, 0, 1, 1, 2, 3, 4, 0, 1}}}};
    handshake h{version::socks5};
    ASSERT_TRUE(h.client->prepare_connect(v4("10.20.30.40", 8080)));
    boost::asio::steady_timer timer{h.io};
    // Far longer than the handshake, so the timer is still pending when the callback runs.
    timer.expires_after(std::chrono::seconds{30});
    timer.async_wait(net::socks::client::close_on_expiry{h.client});
    // Started by hand rather than with run, whose run_for would sit out its ten seconds because of
    // the pending timer.
    ASSERT_TRUE(net::socks::client::connect_and_start(h.client, proxy.endpoint()));
    // Runs one handler at a time and stops as soon as the callback has run. If nothing happens for
    // ten seconds, run_one_for returns 0 and the next check fails.
    while (!h.finished && h.io.run_one_for(std::chrono::seconds{10}))
      ;
    ASSERT_TRUE(h.finished);
    EXPECT_FALSE(h.error);
    timer.cancel();
    // Delivers the cancelled wait to close_on_expiry, which must then leave the socket open. The
    // pending timer has kept io from running out of work, so it can go on without a restart.
    h.io.run_for(std::chrono::seconds{1});
    ASSERT_TRUE(h.socket);
    EXPECT_TRUE(h.socket->is_open());
  }
}

// Carries data through the client's socket, the proxy and an echo server, which shows that the
// handshake leaves the stream at the right byte.
TEST(socks_client, end_to_end_through_the_test_proxy)
{
  net_test::echo_test_server echo;
  struct case_t
  {
    const char *name;
    version ver;
    bool login;
    std::function<bool(net::socks::client &, const net::socks::optional_credentials &)> prepare;
  };
  // Copied into the lambdas below, as the system chooses the port when the echo server starts.
  const std::uint16_t port = echo.port();
  const case_t cases[] = {
    {"socks4", version::socks4, false,
     [port](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect(v4("127.0.0.1", port), l); }},
    {"socks4a name", version::socks4a, false,
     [port](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect("localhost", port, l); }},
    {"socks5", version::socks5, false,
     [port](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect(v4("127.0.0.1", port), l); }},
    {"socks5 login name", version::socks5, true,
     [port](net::socks::client &c, const net::socks::optional_credentials &l) { return c.prepare_connect("localhost", port, l); }},
  };
  for (const case_t &c : cases)
  {
    net_test::socks_test_server proxy{c.login ? boost::make_optional(net_test::socks_login{"alice", "s3cret"}) : boost::none};
    handshake h{c.ver};
    const net::socks::optional_credentials login =
      c.login ? net::socks::optional_credentials{net::socks::credentials{alice, secret}} : boost::none;
    ASSERT_TRUE(c.prepare(*h.client, login)) << c.name;
    ASSERT_TRUE(h.run(proxy.endpoint())) << c.name;
    ASSERT_FALSE(h.error) << c.name << ": " << h.error.message();
    // The rows that ask for "localhost" expect the numeric address too, since the proxy maps both
    // spellings to 127.0.0.1.
    EXPECT_EQ(proxy.dialled(), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)}) << c.name;

    const std::string ping = "ping through the proxy";
    // Blocking calls are enough here: they don't need the client's I/O context to run, and the
    // proxy and the echo server work on their own threads.
    boost::asio::write(*h.socket, boost::asio::buffer(ping));
    // Sized in advance because read returns only when the buffer is full, here after all 22 bytes
    // have come back.
    std::string pong(ping.size(), '\0');
    boost::asio::read(*h.socket, boost::asio::buffer(&pong[0], pong.size()));
    EXPECT_EQ(pong, ping) << c.name;
  }

  // A wrong login is refused by the proxy before any dial.
  net_test::socks_test_server strict{net_test::socks_login{"alice", "other"}};
  handshake h{version::socks5};
  ASSERT_TRUE(h.client->prepare_connect(v4("127.0.0.1", port), net::socks::credentials{alice, secret}));
  ASSERT_TRUE(h.run(strict.endpoint()));
  // The proxy answers the login with status 1 and then closes. The client has to report the status
  // and not the closed connection.
  EXPECT_EQ(h.error, net::socks::error::authentication_failed);
  EXPECT_TRUE(strict.dialled().empty());
}

// Covers the second way in, where the caller has already connected the socket and the client
// begins with the request.
TEST(socks_client, start_on_a_connected_socket)
{
  net_test::socks_test_server proxy{std::vector<script_step>{{9, {0, 0x5A, 0, 0, 0, 0, 0, 0}}}};
  boost::asio::io_context io;
  tcp::socket socket{io};
  socket.connect(proxy.endpoint());
  // A starting value that counts as an error, so a callback that never ran fails the check below.
  boost::system::error_code result = boost::asio::error::would_block;
  // The socket moves into the client but stays tied to io, so running io drives the handshake.
  auto client = net::socks::make_connect_client(std::move(socket), version::socks4,
    [&result](const boost::system::error_code &e, tcp::socket &&) { result = e; });
  ASSERT_TRUE(client->prepare_connect(v4("10.20.30.40", 8080)));
  ASSERT_TRUE(net::socks::client::start(client));
  client.reset(); // the pending operations keep it alive
  io.run_for(std::chrono::seconds{10});
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(proxy.received(), (bytes{0x04, 0x01, 0x1F, 0x90, 0x0A, 0x14, 0x1E, 0x28, 0x00}));
}
}  // namespace socks_test
}
