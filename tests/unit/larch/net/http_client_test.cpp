// The failing-random test swaps OpenSSL's random method, an interface that
// OpenSSL 3 keeps but deprecates.
#include <openssl/rand.h>

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/process.hpp>
#include <future>
#include <regex>
#include <sstream>

#include "common/log_records.h"
#include "larch/net/tls_fixture.h"
#include "loopback_http_server.h"
#include "net/scripted_connection.h"
#include "test_paths.h"

// The calls into OpenSSL's deprecated interfaces are on purpose; the warnings are
// silenced here rather than by a macro before the first OpenSSL header, which
// another file of a batch may have included already.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace
{
namespace http_client_test
{
namespace
{
  using namespace std::chrono_literals;
  using larch::net_utils::ssl_support_t;
  using larch::net_utils::http::fields_list;
  using larch::net_utils::http::http_response_info;
  using larch::net_utils::http::login;
  using net_test::http_reply;
  using net_test::http_request;
  using net_test::loopback_http_server;

  using scripted_client = larch::net_utils::http::http_simple_client_template<net_test::scripted_connection>;
  using real_client = larch::net_utils::http::http_simple_client;

  // Matches a fragment anywhere in a line, so a test can name the fixed part of a message and
  // leave out what varies. An empty text matches whatever line there is, which is why callers with
  // an optional message test for "" first.
  bool any_contains(const std::vector<std::string> &lines, const std::string &text)
  {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
  }

  // Puts each line on its own indented row, for the text gtest prints when a check fails.
  std::string joined(const std::vector<std::string> &lines)
  {
    std::string out;
    for (const auto &l : lines)
      out += "  " + l + "\n";
    return out;
  }

  // The defaults are what a failed call reports: status 0 and an empty body. Table rows that
  // expect a failure therefore list 0 and "".
  struct read_outcome
  {
    bool ok = false;
    int status = 0;
    std::string body;
    bool connected_after = false;
    std::vector<std::string> log;
  };

  // Sends one POST over a scripted connection, where each element of pieces is what one read
  // returns. The client finds the script through the global current_script(), so that is set
  // before the client exists and set back to null before the script goes out of scope.
  read_outcome read_reply(const std::vector<std::string> &pieces, bool fail_reads = false)
  {
    net_test::connection_script script;
    script.reads.assign(pieces.begin(), pieces.end());
    script.fail_reads = fail_reads;
    net_test::current_script() = &script;
    scripted_client client;
    client.set_server("node.test", "18081", boost::none, ssl_support_t::disabled);
    // Recording starts after the set-up and before the request, so the log holds what the request
    // itself caused.
    common_test::log_records records{"net.http:TRACE", {"net.http"}};
    read_outcome out;
    const http_response_info *info = nullptr;
    out.ok = client.invoke_post("/json_rpc", "{}", 1000ms, &info);
    // info is still null unless the call stored a reply, so it is followed only after success.
    // Status and body are copied out because the outcome outlives the client.
    if (out.ok)
    {
      out.status = info->status_code;
      out.body = info->body;
    }
    // Taken while the client is still alive, so a false here means the request dropped the
    // connection and not the client's destruction.
    out.connected_after = script.connected;
    out.log = records.messages("net.http");
    net_test::current_script() = nullptr;
    return out;
  }

  // Lists ways to split a reply into reads: whole, in two parts at each inner position, and byte
  // by byte. For "abc" that gives {abc}, {a,bc}, {ab,c} and {a,b,c}, so n bytes make n + 1
  // entries.
  std::vector<std::vector<std::string>> cuts_of(const std::string &bytes)
  {
    std::vector<std::vector<std::string>> out{{bytes}};
    for (std::size_t i = 1; i < bytes.size(); ++i)
      out.push_back({bytes.substr(0, i), bytes.substr(i)});
    std::vector<std::string> single;
    for (const char c : bytes)
      single.emplace_back(1, c);
    out.push_back(single);
    return out;
  }

  // Holds the status line alone, without the blank line that ends a header. Users append their
  // fields and must close the header with "\r\n\r\n" themselves.
  const std::string ok_head = "HTTP/1.1 200 OK\r\n";

  // One scripted reply with the outcome it must have however its bytes are split. For a refused
  // reply the status is 0 and the body empty, as in a default read_outcome.
  struct reader_case
  {
    const char *name;
    std::string reply;
    bool ok;
    int status;
    std::string body;
    std::string log; //!< a line that must be logged, "" for none
    bool connected_after;
  };

  const std::vector<reader_case> &reader_cases()
  {
    // Byte counts in the expected messages are the lengths of the refused values: "+5" has 2, "1
    // 2" has 3, "gzip, chunked" has 13. The body limit is met from both sides: 268435457 and chunk
    // size 10000001, the same number in hexadecimal, are refused for size, while 268435456 passes
    // that check and fails only because the connection closes after 3 bytes, which the state
    // message shows.
    static const std::vector<reader_case> cases{
      {"length", ok_head + "Content-Length: 5\r\n\r\nhello", true, 200, "hello", "", true},
      {"no body for 204 even if chunked", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", true, 204, "", "", true},
      {"zero length", ok_head + "Content-Length: 0\r\n\r\n", true, 200, "", "", true},
      {"plus sign in length", ok_head + "Content-Length: +5\r\n\r\nhello", false, 0, "",
       "http_stream_filter::analize_cached_reply_header_and_invoke_state(): Failed to get_len_from_content_lenght() (2 bytes)", false},
      {"blank inside length", ok_head + "Content-Length: 1 2\r\n\r\nhello", false, 0, "",
       "Failed to get_len_from_content_lenght() (3 bytes)", false},
      {"folded line", ok_head + "Content-Length: 2\r\n X: y\r\n\r\nok", false, 0, "",
       "http_stream_filter::parse_cached_header() invalid header (", false},
      {"gzip then chunked", ok_head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false, 0, "",
       "Wrong Transfer-Encoding (13 bytes)", false},
      {"chunked in capitals with blanks", ok_head + "Transfer-Encoding:  CHUNKED \r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, 200,
       "hello", "", true},
      {"several chunks", ok_head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, 200, "abcde", "", true},
      {"chunk extension", ok_head + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n", false, 0, "",
       "http_stream_filter::handle_chunked(*) Failed to get length from chunked head (", false},
      {"trailer field", ok_head + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: y\r\n\r\n", false, 0, "",
       "http_stream_filter: Wrong last chunk terminator", false},
      {"close inside length body", ok_head + "Content-Length: 10\r\n\r\nhello", false, 0, "",
       "Returning false because of wrong state machine. state: 5", false},
      {"close inside chunked body", ok_head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", false, 0, "",
       "Returning false because of wrong state machine. state: 5", false},
      {"close-delimited body", ok_head + "Connection: close\r\n\r\nuntil the end", true, 200, "until the end", "", false},
      {"close in capitals with length", ok_head + "Connection: CLOSE\r\nContent-Length: 2\r\n\r\nok", true, 200, "ok", "", false},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\n" + ok_head + "Content-Length: 2\r\n\r\nok", true, 200, "ok", "", true},
      {"two interim replies", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + ok_head + "Content-Length: 1\r\n\r\nx",
       true, 200, "x", "", true},
      {"code runs into reason", "HTTP/1.1 200OK\r\nContent-Length: 2\r\n\r\nok", false, 0, "", "Invalid first response line (", false},
      {"no reason text", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", true, 200, "ok", "", true},
      {"gzip content coding passed through", ok_head + "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08", true, 200,
       "\x1f\x8b\x08", "GZIP encoding not supported", true},
      {"multipart", ok_head + "Content-Type: multipart/mixed; boundary=xyz\r\n\r\n--xyz", false, 0, "", "Unsupported MULTIPART BODY.", false},
      {"no framing", ok_head + "X: y\r\n\r\n", false, 0, "",
       "Undefined transfer type, consider http_body_transfer_connection_close method (", false},
      {"length above the body limit", ok_head + "Content-Length: 268435457\r\n\r\n", false, 0, "",
       "http_stream_filter: reply body over 268435456 bytes", false},
      {"chunk above the body limit", ok_head + "Transfer-Encoding: chunked\r\n\r\n10000001\r\nabc", false, 0, "",
       "http_stream_filter: reply body over 268435456 bytes", false},
      {"length at the body limit is framed", ok_head + "Content-Length: 268435456\r\n\r\nabc", false, 0, "",
       "Returning false because of wrong state machine. state: 5", false},
    };
    return cases;
  }

  // Runs each table row once for each split from cuts_of(), so a parser state that depends on
  // where a read ends shows up as a differing outcome. A 60-byte reply, for instance, is requested
  // 61 times, each time by a new client.
  TEST(http_reply_reader, gives_the_same_result_wherever_the_reply_is_cut)
  {
    for (const reader_case &c : reader_cases())
    {
      for (const auto &pieces : cuts_of(c.reply))
      {
        const read_outcome out = read_reply(pieces);
        // Names the row and the split: the number of reads and the size of the first one are
        // enough to rebuild the failing input.
        const std::string where = std::string(c.name) + " in " + std::to_string(pieces.size()) + " reads, first " +
          std::to_string(pieces.front().size()) + "\n" + joined(out.log);
        ASSERT_EQ(c.ok, out.ok) << where;
        EXPECT_EQ(c.status, out.status) << where;
        EXPECT_EQ(c.body, out.body) << where;
        EXPECT_EQ(c.connected_after, out.connected_after) << where;
        // An empty text means that the row expects no particular message, and it must not go to
        // any_contains(), which would accept it for any logged line.
        if (!c.log.empty())
        {
          EXPECT_TRUE(any_contains(out.log, c.log)) << where << "missing: " << c.log;
        }
      }
    }
  }

  // The header arrives alone, so the surplus comes in a read of its own: 5 bytes where 2 remain.
  // The logged text is the condition that did not hold, here 2 >= 5.
  TEST(http_reply_reader, a_read_beyond_the_announced_length_fails)
  {
    const read_outcome out = read_reply({ok_head + "Content-Length: 2\r\n\r\n", "hello"});
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(any_contains(out.log, "m_len_in_remain >= recv_buff.size()")) << joined(out.log);
    EXPECT_FALSE(out.connected_after);
  }

  // Sets fail_reads, so the connection reports a read error and not an orderly close. The message
  // differs from the state-machine one that the rows closing inside a body expect.
  TEST(http_reply_reader, a_failed_read_fails_the_reply)
  {
    const read_outcome out = read_reply({ok_head + "Content-Length: 5\r\n\r\nhe"}, true);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(any_contains(out.log, "Unexpected recv fail")) << joined(out.log);
  }

  // Checks that the header limit is inclusive, at 65536 and at 65537 bytes, and then that it is
  // applied while the header is still arriving.
  TEST(http_reply_reader, bounds_the_header_block)
  {
    struct case_t
    {
      // Size of the whole header block: status line, fields and the blank line that ends it.
      std::size_t header_size;
      bool ok;
    };
    const case_t cases[] = {{65536, true}, {65537, false}};
    for (const case_t &c : cases)
    {
      std::string head = ok_head + "Content-Length: 2\r\nX-Pad: ";
      // The 4 bytes are the "\r\n\r\n" added after the padding. The text so far is 43 bytes (17
      // for the status line, 19 for the length field, 7 for "X-Pad: "), so a header of 65536 needs
      // 65536 - 43 - 4 = 65489 bytes of padding.
      const std::size_t pad = c.header_size - head.size() - 4;
      head += std::string(pad, 'p') + "\r\n\r\n";
      // Guards the arithmetic above: if the header were a byte off, the two cases would no longer
      // lie on either side of the limit.
      ASSERT_EQ(c.header_size, head.size());
      // The body comes in the same read as the header, so the accepted case receives 65538 bytes
      // at once. Body bytes must not be counted towards the header limit.
      const read_outcome out = read_reply({head + "ok"});
      EXPECT_EQ(c.ok, out.ok) << c.header_size << "\n" << joined(out.log);
      if (!c.ok)
      {
        EXPECT_TRUE(any_contains(out.log, "http_stream_filter: reply header over 65536 bytes")) << joined(out.log);
        EXPECT_FALSE(out.connected_after);
      }
    }
    // A header that never ends is refused once it passes the bound, not at the close.
    std::vector<std::string> endless(20, std::string(4096, 'h'));
    // After the 17-byte status line come 19 pieces of 4096 bytes without a line break. The
    // sixteenth brings the total to 65553, over the limit, while three pieces are still unread, so
    // a refusal for size can be told from one for the close.
    endless.front() = ok_head;
    const read_outcome out = read_reply(endless);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(any_contains(out.log, "reply header over 65536 bytes")) << joined(out.log);
  }

  // The header mixes fields the reader knows with ones it does not. Host goes to its own member
  // and Content-Length steers the framing, so neither may turn up in other_fields, while both X-B
  // entries stay there on either side of X-A.
  TEST(http_reply_reader, keeps_unknown_fields_in_order_with_duplicates)
  {
    net_test::connection_script script;
    script.reads = {ok_head + "X-B: 1\r\nHost: h\r\nX-A: 2\r\nX-B: 3\r\nContent-Length: 0\r\n\r\n"};
    net_test::current_script() = &script;
    scripted_client client;
    client.set_server("node.test", "1", boost::none, ssl_support_t::disabled);
    const http_response_info *info = nullptr;
    ASSERT_TRUE(client.invoke_get("/", 1000ms, {}, &info));
    const fields_list expected{{"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}};
    EXPECT_EQ(expected, info->header.other_fields);
    EXPECT_EQ("h", info->header.host);
    net_test::current_script() = nullptr;
  }

  // The first read carries "XYZ" after the last chunk. If those bytes were kept, the second reply
  // would begin "XYZHTTP/1.1" and not parse, so the second call shows that they were dropped. Both
  // calls go through one client, since a new one would have nothing to carry over.
  TEST(http_reply_reader, bytes_after_a_chunked_reply_do_not_reach_the_next_one)
  {
    net_test::connection_script script;
    script.reads = {ok_head + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nXYZ",
                    ok_head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"};
    net_test::current_script() = &script;
    scripted_client client;
    client.set_server("node.test", "1", boost::none, ssl_support_t::disabled);
    const http_response_info *info = nullptr;
    ASSERT_TRUE(client.invoke_get("/", 1000ms, {}, &info));
    EXPECT_EQ("ok", info->body);
    ASSERT_TRUE(client.invoke_get("/", 1000ms, {}, &info));
    EXPECT_EQ("abc", info->body);
    net_test::current_script() = nullptr;
  }

  //! A client that refuses the body, as the downloader does when it cancels.
  struct refusing_client : scripted_client
  {
    // When true, the request is stopped at the header, before the body is handled. When false, the
    // header passes and handle_target_data() refuses the first piece of the body.
    bool refuse_header = false;
    bool on_header(const http_response_info &) override { return !refuse_header; }
    bool handle_target_data(std::string &) override { return false; }
  };

  // Covers the refusal at the header and at each of the three body framings, since each framing
  // hands body pieces on by its own route. In each row the call must fail and the connection must
  // be closed.
  TEST(http_reply_reader, a_cancelled_or_refused_body_fails_the_request_and_disconnects)
  {
    struct case_t
    {
      const char *name;
      bool refuse_header;
      std::string reply;
      // Text that must be logged, or "" when the row expects none.
      const char *log;
    };
    const case_t cases[] = {
      {"on_header", true, ok_head + "Content-Length: 2\r\n\r\nok", "Connection cancelled by on_header"},
      {"length body", false, ok_head + "Content-Length: 2\r\n\r\nok", ""},
      {"chunked body", false, ok_head + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", ""},
      {"close-delimited body", false, ok_head + "Connection: close\r\n\r\nok", ""},
    };
    for (const case_t &c : cases)
    {
      net_test::connection_script script;
      script.reads = {c.reply};
      net_test::current_script() = &script;
      refusing_client client;
      client.refuse_header = c.refuse_header;
      client.set_server("node.test", "1", boost::none, ssl_support_t::disabled);
      common_test::log_records records{"net.http:TRACE", {"net.http"}};
      EXPECT_FALSE(client.invoke_get("/", 1000ms)) << c.name;
      EXPECT_FALSE(script.connected) << c.name;
      // Looks at the first character, which is the terminator for the rows without an expected
      // message.
      if (*c.log)
      {
        EXPECT_TRUE(any_contains(records.messages("net.http"), c.log)) << c.name;
      }
      net_test::current_script() = nullptr;
    }
  }

  // ---- the client against the loopback server ----

  class http_client_loopback : public ::testing::Test
  {
  protected:
    // Replies for the requests in order of arrival, each used once. Used only while handler is
    // empty.
    std::vector<http_reply> script;
    // When set, answers each request itself and leaves script untouched.
    std::function<http_reply(const http_request &)> handler;
    // Declared after script and handler, so it is destroyed before them: its callback uses both
    // through the fixture pointer.
    std::unique_ptr<loopback_http_server> server;

    // Starts a server whose callback looks at handler and script when a request arrives, not now.
    // Tests may therefore fill script after start(), as long as they do so before sending. A null
    // tls means plain text. Calling it again replaces the server, so clients have to be pointed at
    // the new port.
    void start(std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
    {
      server = std::make_unique<loopback_http_server>(
        [this](const http_request &r) {
          if (handler)
            return handler(r);
          // A used-up script answers 200 "default", so tests that do not care about the reply can
          // leave the script empty. It also means that an unexpected extra request succeeds, and
          // tests that forbid one have to count requests.
          if (script.empty())
            return http_reply::with_body(200, "default");
          http_reply next = script.front();
          script.erase(script.begin());
          return next;
        },
        std::move(tls));
    }

    // Aims the client at the running server in plain text. It reads the port from the server, so
    // start() has to come first. Leaving out user gives a client without a login, also when it had
    // one before.
    void point(real_client &client, boost::optional<login> user = boost::none)
    {
      client.set_server("127.0.0.1", server->port_text(), std::move(user), ssl_support_t::disabled);
    }
  };

  // Pins the order of the header: request line, Host without the port, Content-Length, then the
  // caller's fields as given. Content-Length is sent even for a GET without a body. All three
  // requests must share one connection.
  TEST_F(http_client_loopback, writes_the_exact_request_header)
  {
    start();
    real_client client;
    point(client);
    ASSERT_TRUE(client.invoke_post("/json_rpc", "{\"a\":1}", 2000ms, nullptr, {{"X-One", "1"}, {"X-Two", "two"}}));
    ASSERT_TRUE(client.invoke_get("/get_info", 2000ms));
    ASSERT_TRUE(client.invoke_get("/echo", 2000ms, "body"));
    const auto requests = server->requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("POST /json_rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\nX-One: 1\r\nX-Two: two\r\n\r\n",
              requests[0].raw_header);
    EXPECT_EQ("{\"a\":1}", requests[0].body);
    EXPECT_EQ("GET /get_info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", requests[1].raw_header);
    EXPECT_EQ("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n", requests[2].raw_header);
    EXPECT_EQ("body", requests[2].body);
    EXPECT_EQ(1, server->connection_count());
  }

  // Pins the exact bytes of a request without a body, and that the sent counter adds up over
  // calls. The first request is 51 bytes and the second 55 with its 3-byte body, so the counter
  // reads 51 and then 106. The brackets of the IPv6 host stay in the Host field.
  TEST(http_client_writes, an_empty_body_makes_one_write_and_counts_sent_bytes)
  {
    net_test::connection_script script;
    script.reads = {ok_head + "Content-Length: 0\r\n\r\n", ok_head + "Content-Length: 0\r\n\r\n"};
    net_test::current_script() = &script;
    scripted_client client;
    client.set_server("[::1]", "1", boost::none, ssl_support_t::disabled);
    ASSERT_TRUE(client.invoke_get("/a", 1000ms));
    const std::string first = "GET /a HTTP/1.1\r\nHost: [::1]\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(first, script.sent);
    EXPECT_EQ(first.size(), client.get_bytes_sent());
    ASSERT_TRUE(client.invoke_post("/b", "xyz", 1000ms));
    EXPECT_EQ(first.size() + std::string("POST /b HTTP/1.1\r\nHost: [::1]\r\nContent-Length: 3\r\n\r\nxyz").size(),
              client.get_bytes_sent());
    net_test::current_script() = nullptr;
  }

  // A failed write ends the call, on a kept-alive connection too: the client
  // cannot tell how much of the request the server took in.
  TEST(http_client_writes, a_failed_write_fails_the_call_without_a_new_connection)
  {
    struct case_t
    {
      const char *name;
      // Whether a successful request goes first, so that the failing write happens on a connection
      // that is already in use.
      bool kept_alive;
    };
    const case_t cases[] = {
      {"kept alive, the write fails", true},
      {"a connection made for the request, the write fails", false},
    };
    const std::string first = "GET /a HTTP/1.1\r\nHost: node.test\r\nContent-Length: 0\r\n\r\n";
    for (const case_t &c : cases)
    {
      net_test::connection_script script;
      script.reads = {ok_head + "Content-Length: 5\r\n\r\nfirst", ok_head + "Content-Length: 6\r\n\r\nsecond"};
      net_test::current_script() = &script;
      scripted_client client;
      client.set_server("node.test", "1", boost::none, ssl_support_t::disabled);
      // The kept-alive row uses up the "first" reply with a good request. The other row drops that
      // reply, so in both the "second" reply is next when the POST is made.
      if (c.kept_alive)
        ASSERT_TRUE(client.invoke_get("/a", 1000ms)) << c.name;
      else
        script.reads.pop_front();
      // Set after the GET, so the POST meets the failure. Only one write fails and a good reply is
      // waiting, so a client that tried again would succeed and be caught by the check on the next
      // call.
      script.failing_sends = 1;
      common_test::log_records records{"net.http:TRACE", {"net.http"}};
      EXPECT_FALSE(client.invoke_post("/b", "xyz", 1000ms)) << c.name;
      EXPECT_EQ(1, script.connects) << c.name;
      // Holds the GET or nothing at all: no byte of the POST counts as sent.
      EXPECT_EQ(c.kept_alive ? first : std::string(), script.sent) << c.name;
      EXPECT_TRUE(any_contains(records.messages("net.http"), "HTTP_CLIENT: Failed to SEND")) << c.name;
      net_test::current_script() = nullptr;
    }
  }

  // A failed call tells a request that never went out whole, which the
  // server cannot have acted on, from one that went out and got no whole
  // reply, which it may have. A reply of any status is an answer. The flag
  // describes the last call only: the next one that is answered clears it.
  TEST(http_client_writes, a_failed_call_says_whether_its_whole_request_went_out)
  {
    // One first call, described by what the server sends and what goes wrong, with the result and
    // the flag it must leave behind.
    struct case_t
    {
      const char *name;
      std::deque<std::string> reads; //!< the server's bytes; none left: it closed
      bool fail_reads;               //!< a read fails, as at a deadline
      int failing_sends;
      // When false, the client may not open a connection, so the call ends before there is
      // anything to write to.
      bool auto_connect;
      const char *path;
      bool ok;
      bool unanswered;
    };
    // The flag is true in the last four rows only: the request was written whole, and the
    // connection closed, the read failed, the body stopped at 3 of 9 bytes, or the status line did
    // not parse. The 401 row fails too, but a 401 is a complete answer, so the flag stays false.
    const case_t cases[] = {
      {"answered", {ok_head + "Content-Length: 2\r\n\r\nok"}, false, 0, true, "/a", true, false},
      {"answered with 500", {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}, false, 0, true, "/a", true, false},
      {"answered with 401, no login", {"HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n"}, false, 0, true, "/a", false,
       false},
      {"no connection to make", {}, false, 0, false, "/a", false, false},
      {"a path that would break the header", {}, false, 0, true, "/a\r\nX: y", false, false},
      {"the write fails", {ok_head + "Content-Length: 2\r\n\r\nok"}, false, 1, true, "/a", false, false},
      {"closed before any byte of a reply", {}, false, 0, true, "/a", false, true},
      {"no reply by the deadline", {}, true, 0, true, "/a", false, true},
      {"closed inside the reply's body", {ok_head + "Content-Length: 9\r\n\r\ncut"}, false, 0, true, "/a", false, true},
      {"a reply that does not read", {"HTTP/1.1 200OK\r\nContent-Length: 2\r\n\r\nok"}, false, 0, true, "/a", false,
       true},
    };
    for (const case_t &c : cases)
    {
      net_test::connection_script script;
      script.reads = c.reads;
      script.fail_reads = c.fail_reads;
      net_test::current_script() = &script;
      scripted_client client;
      client.set_server("node.test", "1", boost::none, ssl_support_t::disabled);
      client.set_auto_connect(c.auto_connect);
      script.failing_sends = c.failing_sends;
      EXPECT_EQ(c.ok, client.invoke_post(c.path, "{}", 1000ms)) << c.name;
      EXPECT_EQ(c.unanswered, client.request_unanswered()) << c.name;

      // Gives the same client a good reply for its second call. The write failure needs no reset,
      // since the one row that sets it used it up in the first call.
      script.reads = {ok_head + "Content-Length: 2\r\n\r\nok"};
      script.fail_reads = false;
      client.set_auto_connect(true);
      EXPECT_TRUE(client.invoke_post("/b", "{}", 1000ms)) << c.name;
      EXPECT_FALSE(client.request_unanswered()) << c.name;
      net_test::current_script() = nullptr;
    }
  }

  //! Notes the largest body piece that reaches the target.
  struct piece_recording_client : real_client
  {
    std::size_t largest_piece = 0;
    // Measures the piece before passing it to the base class, which still has to receive it
    // because the test also compares the collected body.
    bool handle_target_data(std::string &piece) override
    {
      largest_piece = std::max(largest_piece, piece.size());
      return real_client::handle_target_data(piece);
    }
  };

  // Every read of the connection takes at most 16384 bytes, and body pieces go
  // on as they were read, however much the server has already sent.
  TEST_F(http_client_loopback, body_pieces_are_at_most_one_read_of_16384_bytes)
  {
    struct case_t
    {
      const char *name;
      http_reply reply;
    };
    const std::string body(300000, 'b');
    std::string chunked = ok_head + "Transfer-Encoding: chunked\r\n\r\n";
    // Builds three chunks of 100000 bytes, which is 186a0 in hexadecimal. Each is larger than six
    // reads of 16384 bytes (98304), so passing on a whole chunk at once would break the limit
    // checked below.
    for (std::size_t i = 0; i < body.size(); i += 100000)
      chunked += "186a0\r\n" + body.substr(i, 100000) + "\r\n";
    chunked += "0\r\n\r\n";
    const case_t cases[] = {
      {"length body", http_reply::with_body(200, body)},
      {"chunked body", http_reply::raw(chunked)},
      {"close-delimited body", http_reply::raw(ok_head + "Connection: close\r\n\r\n" + body).closing()},
    };
    for (const case_t &c : cases)
    {
      // Each row gets its own server and client, so the replies and the recorded piece size do not
      // mix between framings.
      script = {c.reply};
      start();
      piece_recording_client client;
      point(client);
      const http_response_info *info = nullptr;
      ASSERT_TRUE(client.invoke_get("/", 5000ms, {}, &info)) << c.name;
      EXPECT_EQ(body, info->body) << c.name;
      // Makes sure the override was called at all; with a largest piece of 0 the upper limit would
      // hold without proving anything.
      EXPECT_GT(client.largest_piece, 0u) << c.name;
      EXPECT_LE(client.largest_piece, 16384u) << c.name;
    }
  }

  // Reads the chosen host and port from the log line of a refused connection attempt, so no server
  // is needed. Only lowercase "http" and "https" supply a default port; other schemes, capitals or
  // no scheme leave it at 0. An explicit port wins over the scheme, and an IPv6 host loses its
  // brackets.
  TEST_F(http_client_loopback, the_url_form_defaults_the_port_from_the_scheme)
  {
    struct case_t
    {
      const char *url;
      const char *expected; //!< host:port in the refusal line
    };
    const case_t cases[] = {
      {"http://node.test", "node.test:80"},
      {"https://node.test/path", "node.test:443"},
      {"node.test", "node.test:0"},
      {"HTTP://node.test", "node.test:0"},
      {"ftp://node.test", "node.test:0"},
      {"http://node.test:8443", "node.test:8443"},
      {"https://node.test:1", "node.test:1"},
      {"http://[::1]:18081", "::1:18081"},
    };
    for (const case_t &c : cases)
    {
      real_client client;
      ASSERT_TRUE(client.set_server(std::string(c.url), boost::none, ssl_support_t::disabled)) << c.url;
      // Turned off so that invoke_get() stops at the refusal line, which names host and port, and
      // does not try to resolve or reach the name.
      client.set_auto_connect(false);
      common_test::log_records records{"net.http:TRACE", {"net.http"}};
      EXPECT_FALSE(client.invoke_get("/", 100ms));
      const auto log = records.messages("net.http");
      EXPECT_TRUE(any_contains(log, std::string("Auto connect attempt to ") + c.expected + " disabled")) << c.url << "\n" << joined(log);
    }
  }

  // Two URLs must be refused, one for a port above 65535 and one for a line break in the host. The
  // log may show the first only with its login masked, and a refused URL must leave the earlier
  // server settings in force.
  TEST_F(http_client_loopback, a_url_that_does_not_parse_is_logged_without_its_login)
  {
    start();
    real_client client;
    point(client);
    common_test::log_records records{"net.http:TRACE", {"net.http"}};
    EXPECT_FALSE(client.set_server(std::string("http://secret@node.test:99999"), boost::none, ssl_support_t::disabled));
    EXPECT_FALSE(client.set_server(std::string("http://node.test\r\nX-Evil: 1:80"), boost::none, ssl_support_t::disabled));
    const auto log = records.messages("net.http");
    EXPECT_TRUE(any_contains(log, "failed to parse url: http://***@node.test:99999")) << joined(log);
    EXPECT_FALSE(any_contains(log, "secret")) << joined(log);
    // The settings stayed as they were.
    EXPECT_TRUE(client.invoke_get("/", 2000ms));
    // The request reached the server set before the two refused URLs, which shows that neither of
    // them replaced it.
    EXPECT_EQ(1u, server->request_count());
  }

  // A line break in the path, the host, or a field's name or value would let one argument add
  // header lines of its own, so the call has to fail first. A lone "\n" and a NUL byte are refused
  // as well.
  TEST_F(http_client_loopback, a_line_break_in_path_host_or_field_is_refused_before_anything_is_sent)
  {
    start();
    struct case_t
    {
      std::string host;
      std::string path;
      fields_list fields;
    };
    // The path with the NUL byte is built with an explicit length of 4, because a plain literal
    // would end at the NUL and arrive as "/a".
    const case_t cases[] = {
      {"127.0.0.1", "/a\r\nX-Evil: 1", {}},
      {"127.0.0.1", "/a\nb", {}},
      {"127.0.0.1", std::string("/a\0b", 4), {}},
      {"127.0.0.1", "/", {{"X-Ok", "1\r\nX-Evil: 2"}}},
      {"127.0.0.1", "/", {{"X-Evil\r\n", "1"}}},
      {"127.0.0.1\r\nX-Evil: 1", "/", {}},
    };
    for (const case_t &c : cases)
    {
      real_client client;
      client.set_server(c.host, server->port_text(), boost::none, ssl_support_t::disabled);
      EXPECT_FALSE(client.invoke(c.path, "GET", "", 2000ms, nullptr, c.fields));
    }
    // Not even a connection was opened, so the arguments are checked before the client connects.
    EXPECT_EQ(0, server->connection_count());
    EXPECT_EQ(0u, server->request_count());
  }

  // The length "+1" makes the first reply unreadable, and where the next reply would start on that
  // connection is then unknown. Three requests on two connections show that the client left the
  // first connection and kept the second for both later calls.
  TEST_F(http_client_loopback, a_failed_reply_makes_the_next_request_use_a_new_connection)
  {
    start();
    script = {http_reply::raw(ok_head + "Content-Length: +1\r\n\r\nx"), http_reply::with_body(200, "fine"),
              http_reply::with_body(200, "again")};
    real_client client;
    point(client);
    EXPECT_FALSE(client.invoke_get("/", 2000ms));
    const http_response_info *info = nullptr;
    ASSERT_TRUE(client.invoke_get("/", 2000ms, {}, &info));
    EXPECT_EQ("fine", info->body);
    ASSERT_TRUE(client.invoke_get("/", 2000ms, {}, &info));
    EXPECT_EQ(2, server->connection_count());
  }

  // Repeats the idea of cuts_of() over a real socket, with pauses so that the pieces tend to
  // arrive separately. The cuts fall in the status line, the header and the body, and the second
  // reply is cut inside its chunk sizes too. Both replies must come over one connection.
  TEST_F(http_client_loopback, a_reply_cut_into_paused_pieces_is_read_whole)
  {
    start();
    const std::string body(40000, 'b');
    script = {http_reply::with_body(200, body).cut_at({3, 17, 30, 41, 5000, 20000}).paused(5ms),
              http_reply::raw(ok_head + "Transfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n").cut_every(3).paused(1ms)};
    real_client client;
    point(client);
    const http_response_info *info = nullptr;
    ASSERT_TRUE(client.invoke_get("/", 2000ms, {}, &info));
    EXPECT_EQ(body, info->body);
    ASSERT_TRUE(client.invoke_get("/", 2000ms, {}, &info));
    EXPECT_EQ("wikipedia", info->body);
    EXPECT_EQ(1, server->connection_count());
  }

  // The challenge itself is usable, but the client has no login to answer it with. The call fails
  // after one request, with the same message as for wrong credentials.
  TEST_F(http_client_loopback, a_401_without_login_is_not_retried)
  {
    start();
    script = {http_reply::with_body(401, "", {{"WWW-Authenticate", "Digest realm=\"r\", qop=\"auth\", nonce=\"n\""}}, "Unauthorized")};
    real_client client;
    point(client);
    common_test::log_records records{"net.http:TRACE", {"net.http"}};
    EXPECT_FALSE(client.invoke_get("/", 2000ms));
    EXPECT_EQ(1u, server->request_count());
    EXPECT_TRUE(any_contains(records.messages("net.http"),
                             "Client has incorrect username/password for server requiring authentication"));
  }

  // Adds a Digest checker that knows the same user and password as alice(). Tests change the
  // checker's nonce, opaque value or behaviour to decide how the server reacts.
  class http_client_digest : public http_client_loopback
  {
  protected:
    net_test::rfc2617::checker checker{"alice", "open sesame"};

    // Each request goes through the checker, which gets the "granted" reply to hand out when it
    // accepts the credentials. The checker is asked at request time, so changes made to it after
    // the start take effect with the next request.
    void start_digest()
    {
      handler = [this](const http_request &r) { return checker.answer(r, http_reply::with_body(200, "granted")); };
      start();
    }
    login alice() const { return login{"alice", larch::wipeable_string{"open sesame"}}; }
  };

  // Two calls make three requests: one without credentials that draws the challenge, its repeat
  // with count 1, and the second call, which sends its Authorization at once with count 2. All
  // three use one connection.
  TEST_F(http_client_digest, answers_one_challenge_and_counts_nonces)
  {
    start_digest();
    real_client client;
    point(client, alice());
    const http_response_info *info = nullptr;
    ASSERT_TRUE(client.invoke_post("/json_rpc", "{}", 2000ms, &info));
    EXPECT_EQ("granted", info->body);
    EXPECT_EQ(1u, checker.last_nc());
    ASSERT_TRUE(client.invoke_post("/json_rpc", "{}", 2000ms, &info));
    EXPECT_EQ(2u, checker.last_nc());

    const auto requests = server->requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_FALSE(requests[0].has_field("Authorization"));
    // Sixteen bytes in base64 make 24 characters: 22 that carry data and two "=" for padding.
    const std::regex cnonce{"^[A-Za-z0-9+/]{22}==$"};
    const char *ncs[] = {"00000001", "00000002"};
    // Starts at 1 because request 0 is the one without credentials; hence ncs is read at i - 1.
    for (int i = 1; i < 3; ++i)
    {
      auto p = net_test::rfc2617::parameters(requests[i].field("Authorization"));
      EXPECT_EQ(ncs[i - 1], p["nc"]);
      EXPECT_TRUE(std::regex_match(p["cnonce"], cnonce)) << p["cnonce"];
      EXPECT_EQ(0u, p.count("opaque"));
      // Authorization is the last field.
      const std::string &raw = requests[i].raw_header;
      // The header ends in "\r\n\r\n". If the first line end after "Authorization: " lies 4 bytes
      // before the end, no other field follows it.
      EXPECT_EQ(raw.size() - 4, raw.find("\r\n", raw.find("Authorization: ")));
    }
    EXPECT_EQ(1, server->connection_count());
  }

  // The opaque value is set before the first request so that the challenge carries it. The last
  // recorded request is the answer to that challenge and must return the value unchanged.
  TEST_F(http_client_digest, sends_opaque_only_when_given)
  {
    checker.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
    start_digest();
    real_client client;
    point(client, alice());
    ASSERT_TRUE(client.invoke_get("/", 2000ms));
    auto p = net_test::rfc2617::parameters(server->requests().back().field("Authorization"));
    EXPECT_EQ(checker.opaque, p["opaque"]);
  }

  // Looks at the repeated request, so it also shows that the caller's fields are sent again with
  // the answer to the challenge. A find() result of 0 means the header starts with exactly this
  // text.
  TEST_F(http_client_digest, extra_fields_come_before_the_authorization)
  {
    start_digest();
    real_client client;
    point(client, alice());
    ASSERT_TRUE(client.invoke_get("/", 2000ms, {}, nullptr, {{"X-Extra", "1"}}));
    const std::string raw = server->requests().back().raw_header;
    EXPECT_EQ(0u, raw.find("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nX-Extra: 1\r\nAuthorization: Digest ")) << raw;
  }

  // With a wrong password the answer to the challenge is refused as well. Two requests are the
  // limit: the first one and a single answer, after which the call fails instead of going round
  // again.
  TEST_F(http_client_digest, a_second_401_fails_the_call)
  {
    start_digest();
    real_client client;
    point(client, login{"alice", larch::wipeable_string{"wrong"}});
    common_test::log_records records{"net.http:TRACE", {"net.http"}};
    EXPECT_FALSE(client.invoke_get("/", 2000ms));
    EXPECT_EQ(2u, server->request_count());
    EXPECT_TRUE(any_contains(records.messages("net.http"),
                             "Client has incorrect username/password for server requiring authentication"));
  }

  // The client has a login, but the server offers only Basic, which gives it no Digest challenge
  // to answer. One request is sent, and the message differs from the one for wrong credentials.
  TEST_F(http_client_digest, an_unusable_challenge_is_reported)
  {
    start();
    script = {http_reply::with_body(401, "", {{"WWW-Authenticate", "Basic realm=\"r\""}}, "Unauthorized")};
    real_client client;
    point(client, alice());
    common_test::log_records records{"net.http:TRACE", {"net.http"}};
    EXPECT_FALSE(client.invoke_get("/", 2000ms));
    EXPECT_EQ(1u, server->request_count());
    EXPECT_TRUE(any_contains(records.messages("net.http"), "Bad server response for authentication"));
  }

  // The server closes after its 401, so the answer has to travel on a second connection. The nonce
  // from the first one must still be used there.
  TEST_F(http_client_digest, the_retry_reconnects_when_the_401_closed_the_connection)
  {
    checker.close_on_401 = true;
    start_digest();
    real_client client;
    point(client, alice());
    const http_response_info *info = nullptr;
    ASSERT_TRUE(client.invoke_get("/", 2000ms, {}, &info));
    EXPECT_EQ("granted", info->body);
    EXPECT_EQ(2, server->connection_count());
  }

  // A server that read a request and dropped the connection without a reply
  // may have acted on it: the call fails and the request is not sent again,
  // however early the drop came. A connection that said it closes is not used
  // again; the next request goes on a new one. Only the answer to a challenge,
  // lost with the connection of its 401, goes once more.
  TEST_F(http_client_digest, a_request_the_server_read_and_dropped_is_not_sent_again)
  {
    const http_reply granted = http_reply::with_body(200, "granted");
    const http_reply fine = http_reply::with_body(200, "fine");
    const http_reply fine_saying_close = http_reply::with_body(200, "fine", {{"Connection", "close"}});
    // Built with the nonce the checker holds now, so the checker can verify an answer to this
    // prepared reply later, as long as that nonce is not changed.
    const http_reply challenge = http_reply::with_body(401, "", {{"WWW-Authenticate", checker.challenge()}}, "Unauthorized");
    const http_reply challenge_saying_close = http_reply::with_body(
      401, "", {{"WWW-Authenticate", checker.challenge()}, {"Connection", "close"}}, "Unauthorized");
    http_reply challenge_then_reset = challenge;
    challenge_then_reset.closing_after(10ms).reset = true;
    struct case_t
    {
      const char *name;
      bool login;
      std::vector<http_reply> replies; //!< the server's, request by request
      int calls;                       //!< invoke_get calls; the last one is judged
      bool ok;
      // Numbers from 1. {1, 2} means the second request was read on a new connection, {1, 1} that
      // both came over the first. A request sent again would appear as an extra entry.
      std::vector<int> connections;    //!< the connection of each request the server read
    };
    // Most rows end in a "granted" reply. Where the call must fail, that reply is there to expose
    // a repeat: a client that sent its request again would receive it and succeed. Rows that close
    // the connection first copy the shared reply, which is const.
    const case_t cases[] = {
      {"401 with Connection: close, then closed", true, {http_reply(challenge_saying_close).closing(), granted}, 1, true, {1, 2}},
      // The answer goes out before the close arrives, and the server never
      // reads it; a client slower than the close reconnects before it.
      {"401, then closed 10 ms later without a word", true, {http_reply(challenge).closing_after(10ms), granted}, 1, true,
       {1, 2}},
      // A reset ends the connection as surely as a close: the answer it lost
      // goes once more.
      {"401, then reset 10 ms later without a word", true, {challenge_then_reset, granted}, 1, true, {1, 2}},
      {"200 with Connection: close, then closed", false, {http_reply(fine_saying_close).closing(), granted}, 2, true, {1, 2}},
      {"request read on a kept-alive connection, closed unanswered", false, {fine, http_reply::hang_up(), granted}, 2, false,
       {1, 1}},
      {"request read on a kept-alive connection, reset unanswered", false, {fine, http_reply::reset_by_peer(), granted}, 2,
       false, {1, 1}},
      {"unanswered on a connection made for the request", false, {http_reply::hang_up(), granted}, 1, false, {1}},
      {"closed inside the body", false, {fine, http_reply::raw(ok_head + "Content-Length: 9\r\n\r\ncut").closing(), granted},
       2, false, {1, 1}},
      {"closed inside the status line", false, {fine, http_reply::raw("HTTP/1.").closing(), granted}, 2, false, {1, 1}},
      {"reset after a 401 that closed", true, {http_reply(challenge_saying_close).closing(), http_reply::reset_by_peer(), granted},
       1, false, {1, 2}},
    };
    for (const case_t &c : cases)
    {
      // Sets the same nonce again instead of a fresh one, because the challenges above were
      // prepared with it. Each row uses a new client, whose nonce count starts over at 1.
      checker.new_nonce(checker.nonce);
      script = c.replies;
      start();
      real_client client;
      if (c.login)
        point(client, alice());
      else
        point(client);
      bool ok = false;
      const http_response_info *info = nullptr;
      // Only the result of the last call is kept. In the rows with two calls, the first merely
      // sets up the connection whose end is under test.
      for (int call = 0; call < c.calls; ++call)
        ok = client.invoke_get("/", 5000ms, {}, &info);
      ASSERT_EQ(c.ok, ok) << c.name;
      const auto requests = server->requests();
      std::vector<int> connections;
      for (const http_request &r : requests)
        connections.push_back(r.connection);
      EXPECT_EQ(c.connections, connections) << c.name;
      // Compares the number of connections with the last one that carried a request, so a
      // connection opened without sending anything on it is noticed too.
      EXPECT_EQ(c.connections.back(), server->connection_count()) << c.name;
      if (!c.ok)
        continue;
      EXPECT_EQ("granted", info->body) << c.name;
      if (c.login)
      {
        std::string why;
        // The reply was scripted and would have been "granted" for whatever was sent, so the
        // credentials of the last request are verified here separately.
        EXPECT_TRUE(checker.accepts(requests.back(), why)) << c.name << ": " << why;
      }
    }
  }

  // An answer that the server holds past the deadline may be at work there:
  // unlike one lost with a closing connection, it is not sent again.
  TEST_F(http_client_digest, an_answer_to_a_challenge_that_timed_out_is_not_sent_again)
  {
    // Holds the server's answer back until the test sets the promise. The shared future is copied
    // into the handler, which may wait on it more than once.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> answers{0};
    handler = [this, released, &answers](const http_request &r) {
      // The first request gets the checker's challenge right away, so the 200 ms deadline runs out
      // during the answer and not before it.
      if (!r.has_field("Authorization"))
        return checker.answer(r, http_reply::with_body(200, "granted"));
      // Counted before the wait, so an answer that is still being held is included.
      ++answers;
      released.wait();
      return http_reply::with_body(200, "late");
    };
    start();
    real_client client;
    point(client, alice());
    EXPECT_FALSE(client.invoke_get("/", 200ms));
    // The handler is let go first so that it can return. The server is then destroyed while
    // answers, which the handler refers to, still exists, and the count is read once no server is
    // left to change it.
    release.set_value();
    server.reset();
    EXPECT_EQ(1, answers.load());
  }

  // A first request sets up the connection, and the second is held past its deadline on it. The
  // client must report the failure and not take the used connection as a reason to send the
  // request again.
  TEST_F(http_client_loopback, a_request_that_timed_out_on_a_kept_alive_connection_is_not_sent_again)
  {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> slow_requests{0};
    handler = [&entered, released, &slow_requests](const http_request &r) {
      // Only the first "/slow" request is held. A repeat would be answered at once and make the
      // call succeed, and it must not reach set_value() again, which throws on the second use of a
      // promise.
      if (r.target == "/slow" && slow_requests++ == 0)
      {
        entered.set_value();
        released.wait();
      }
      return http_reply::with_body(200, "late");
    };
    start();
    real_client client;
    point(client);
    ASSERT_TRUE(client.invoke_get("/", 5000ms));
    EXPECT_FALSE(client.invoke_get("/slow", 200ms));
    // The client may give up before the server's handler has started. Waiting here makes sure the
    // slow request was received before the requests are counted.
    entered.get_future().wait();
    release.set_value();
    EXPECT_EQ(2u, server->request_count());
    EXPECT_EQ(1, slow_requests.load());
    // The handler refers to local variables of this test, so the server is destroyed explicitly
    // before they are.
    server.reset();
  }

  // On real sockets: a refused connect sends nothing, a request the server
  // holds past the deadline went out whole.
  TEST_F(http_client_loopback, a_refused_connect_sent_nothing_and_a_held_request_went_out)
  {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    handler = [released](const http_request &) {
      released.wait();
      return http_reply::with_body(200, "late");
    };
    start();
    real_client refused;
    // Uses a port from free_port(), where no server is started, so the connection is refused and
    // the request never leaves the client. The flag must therefore stay false although the call
    // failed.
    refused.set_server("127.0.0.1", std::to_string(net_test::free_port()), boost::none, ssl_support_t::disabled);
    EXPECT_FALSE(refused.invoke_post("/sendrawtransaction", "{}", 2000ms));
    EXPECT_FALSE(refused.request_unanswered());

    real_client held;
    point(held);
    EXPECT_FALSE(held.invoke_post("/sendrawtransaction", "{}", 200ms));
    EXPECT_TRUE(held.request_unanswered());
    // Frees the waiting handler before the server is destroyed, so that destruction does not meet
    // a handler that is still blocked.
    release.set_value();
    server.reset();
  }

  // Takes one client through three nonces. A 401 marked stale leads to one more answer with the
  // new nonce; a 401 without that mark means the credentials are refused, and the client gives up
  // its login.
  TEST_F(http_client_digest, a_stale_nonce_is_renewed_and_a_plain_refusal_ends_the_login)
  {
    start_digest();
    real_client client;
    point(client, alice());
    ASSERT_TRUE(client.invoke_get("/", 2000ms));
    // The server rolls its nonce and says the old one is stale.
    checker.new_nonce("renewed-nonce");
    // The next request still carries the old nonce. The checker marks its 401 as stale, so the
    // client answers again with "renewed-nonce".
    checker.stale_next = true;
    ASSERT_TRUE(client.invoke_get("/", 2000ms));
    auto p = net_test::rfc2617::parameters(server->requests().back().field("Authorization"));
    EXPECT_EQ("renewed-nonce", p["nonce"]);
    // The count belongs to the nonce, so it starts again at 1, although the old nonce had already
    // been used.
    EXPECT_EQ("00000001", p["nc"]);

    // Without stale the server refuses the credentials: no retry, and no
    // Authorization on later requests.
    checker.new_nonce("third");
    const std::size_t before = server->request_count();
    EXPECT_FALSE(client.invoke_get("/", 2000ms));
    // Exactly one more request: the one with the outdated nonce, and no answer to the new
    // challenge.
    EXPECT_EQ(before + 1, server->request_count());
    EXPECT_FALSE(client.invoke_get("/", 2000ms));
    EXPECT_FALSE(server->requests().back().has_field("Authorization"));
  }

  // Setting the server again without a login must drop the earlier one together with its
  // challenge, even when the address is the same. The request then goes out bare and the 401 ends
  // the call.
  TEST_F(http_client_digest, a_new_server_without_login_sends_no_authorization)
  {
    start_digest();
    real_client client;
    point(client, alice());
    ASSERT_TRUE(client.invoke_get("/", 2000ms));
    point(client);
    EXPECT_FALSE(client.invoke_get("/", 2000ms));
    EXPECT_FALSE(server->requests().back().has_field("Authorization"));
  }

  namespace failing_random
  {
    // OpenSSL takes 1 for a successful draw, so returning 0 reports a failure without touching the
    // buffer.
    int bytes(unsigned char *, int) { return 0; }
    int status() { return 0; }
    // The members are, in order, seed, bytes, cleanup, add, pseudorand and status. Both functions
    // that draw bytes fail, and status reports an unseeded generator.
    RAND_METHOD method{nullptr, &bytes, nullptr, nullptr, &bytes, &status};
  }

  // The first request needs no credentials and goes out. The answer to its challenge needs a
  // random cnonce, and when the draw fails the call has to end there, without a request that has
  // an empty or partial Authorization.
  TEST_F(http_client_digest, a_failed_random_draw_sends_no_empty_authorization)
  {
    start_digest();
    real_client client;
    point(client, alice());
    common_test::log_records records{"net.http:TRACE", {"net.http"}};
    // The random method applies to the whole process, so the old one is remembered here and put
    // back as soon as the request is over.
    const RAND_METHOD *saved = RAND_get_rand_method();
    ASSERT_EQ(1, RAND_set_rand_method(&failing_random::method));
    // The result is only stored here and checked after the old method is back, so a failing check
    // cannot leave the process without random numbers.
    const bool ok = client.invoke_get("/", 2000ms);
    RAND_set_rand_method(saved);
    EXPECT_FALSE(ok);
    EXPECT_EQ(1u, server->request_count());
    EXPECT_TRUE(any_contains(records.messages("net.http"), "HTTP_CLIENT: Failed to generate the Digest authorization"));
    // Drawing works again; the failed draw had used up nonce count 1.
    client.invoke_get("/", 2000ms);
    const auto requests = server->requests();
    // The second call adds just one request: the client still holds the challenge and sends its
    // answer at once.
    ASSERT_EQ(2u, requests.size());
    auto p = net_test::rfc2617::parameters(requests[1].field("Authorization"));
    EXPECT_EQ("00000002", p["nc"]);
    EXPECT_EQ(24u, p["cnonce"].size());
  }

  // Sets the very same server a second time. The connection is dropped all the same, and the next
  // request opens a second one.
  TEST_F(http_client_loopback, set_server_always_disconnects)
  {
    start();
    real_client client;
    point(client);
    ASSERT_TRUE(client.invoke_get("/", 2000ms));
    point(client);
    EXPECT_FALSE(client.is_connected());
    ASSERT_TRUE(client.invoke_get("/", 2000ms));
    EXPECT_EQ(2, server->connection_count());
  }

  // After abort() both ways to a connection are closed: connect() called directly and the
  // automatic connect inside invoke_get(). The request count of 1 shows that nothing more reached
  // the server.
  TEST_F(http_client_loopback, an_aborted_client_never_connects_again)
  {
    start();
    real_client client;
    point(client);
    ASSERT_TRUE(client.invoke_get("/", 2000ms));
    EXPECT_TRUE(client.abort());
    EXPECT_FALSE(client.is_connected());
    EXPECT_FALSE(client.connect(2000ms));
    EXPECT_FALSE(client.invoke_get("/", 2000ms));
    EXPECT_EQ(1u, server->request_count());
  }

  // Both counters include the header as well as the body: the sent one is compared with the full
  // request text, the received one with the full text of the server's default reply.
  TEST_F(http_client_loopback, the_byte_counters_grow_by_what_was_written)
  {
    start();
    real_client client;
    point(client);
    ASSERT_TRUE(client.invoke_post("/p", "12345", 2000ms));
    const std::string expected = "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n12345";
    EXPECT_EQ(expected.size(), client.get_bytes_sent());
    EXPECT_EQ(http_reply::with_body(200, "default").joined().size(), client.get_bytes_received());
  }

  TEST_F(http_client_loopback, https_with_a_ca_file)
  {
    const net_test::certificates certs;
    start(net_test::script_server::tls_context(certs, "server"));
    // Trusts just the given CA file: user_ca makes the client check the server's certificate
    // against it.
    larch::net_utils::ssl_options_t options{{}, certs.path("ca.crt")};
    options.verification = larch::net_utils::ssl_verification_t::user_ca;
    real_client client;
    ASSERT_TRUE(client.set_server("https://127.0.0.1:" + server->port_text(), boost::none, options));
    const http_response_info *info = nullptr;
    ASSERT_TRUE(client.invoke_get("/", 5000ms, {}, &info));
    EXPECT_EQ("default", info->body);
    // Starts as false so that the true checked below must have been written by is_connected().
    bool tls = false;
    EXPECT_TRUE(client.is_connected(&tls));
    EXPECT_TRUE(tls);

    // A CA that did not issue the server's certificate is refused.
    const net_test::certificates other;
    larch::net_utils::ssl_options_t wrong{{}, other.path("ca.crt")};
    wrong.verification = larch::net_utils::ssl_verification_t::user_ca;
    ASSERT_TRUE(client.set_server("https://127.0.0.1:" + server->port_text(), boost::none, wrong));
    EXPECT_FALSE(client.invoke_get("/", 5000ms));
    // Still the one request from the first part: the handshake failed before the second could be
    // sent.
    EXPECT_EQ(1u, server->request_count());
  }

  // Whoever writes "https://" asks for TLS: a server, or anyone in between,
  // that refuses the handshake must not get the request in plain text, and
  // the peer is checked as the options say. "http://" keeps autodetection.
  TEST_F(http_client_loopback, an_https_url_requires_tls)
  {
    using larch::net_utils::ssl_verification_t;
    const net_test::certificates certs;
    struct case_t
    {
      const char *name;
      const char *scheme;
      ssl_support_t support;
      ssl_verification_t verification;
      bool tls_server;
      bool answered;
    };
    // The rows with "disabled" show that the https scheme overrides that setting: a plain server
    // gets no request, a TLS server gets one over TLS. Only the http row may fall back to plain
    // text. In the last row the server does speak TLS, but its certificate fails the check against
    // the system roots.
    const case_t cases[] = {
      {"http, autodetect, plain server: falls back", "http", ssl_support_t::autodetect, ssl_verification_t::system_ca,
       false, true},
      {"https, autodetect, plain server", "https", ssl_support_t::autodetect, ssl_verification_t::none, false, false},
      {"https, disabled, plain server", "https", ssl_support_t::disabled, ssl_verification_t::none, false, false},
      {"https, autodetect, any certificate", "https", ssl_support_t::autodetect, ssl_verification_t::none, true, true},
      {"https, disabled, any certificate", "https", ssl_support_t::disabled, ssl_verification_t::none, true, true},
      {"https, autodetect, a certificate the system roots do not vouch for", "https", ssl_support_t::autodetect,
       ssl_verification_t::system_ca, true, false},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      // A null context starts the server in plain text.
      start(c.tls_server ? net_test::script_server::tls_context(certs, "server") : nullptr);
      larch::net_utils::ssl_options_t options{c.support};
      options.verification = c.verification;
      real_client client;
      ASSERT_TRUE(client.set_server(std::string(c.scheme) + "://127.0.0.1:" + server->port_text(), boost::none, options));
      // A plain server never answers a ClientHello: the deadline ends the
      // handshake. One that answers has all the time a loaded machine needs.
      EXPECT_EQ(c.answered, client.invoke_get("/", c.answered ? 10000ms : 500ms));
      // On a refused connection the server must have seen no request, in plain text or otherwise.
      EXPECT_EQ(c.answered ? 1u : 0u, server->request_count());
      // Starts as the opposite of the expected value, so the comparison below fails unless
      // is_connected() really writes it.
      bool tls = !c.tls_server;
      EXPECT_EQ(c.answered, client.is_connected(&tls));
      if (c.answered)
      {
        EXPECT_EQ(c.tls_server, tls);
      }
    }
  }

  // Doubles from 1 until n is reached: 16340 gives 16384, 65536 gives itself, and 0 gives 1. n
  // must not be above the largest power of two that fits, or the shift would reach 0 and the loop
  // would not end.
  std::size_t power_of_two_at_least(const std::size_t n)
  {
    std::size_t power = 1;
    while (power < n)
      power <<= 1;
    return power;
  }

  // The storage a body ends in bounds what a long reply costs: it must never
  // run ahead of the cap, which a plain doubling from an odd first size does.
  TEST(http_reply_body, storage_grows_to_powers_of_two_or_to_the_announced_length)
  {
    using larch::net_utils::http::detail::append_body_piece;
    using larch::net_utils::http::max_kept_body_storage;
    struct case_t
    {
      const char *name;
      std::size_t first_piece;
      // Length given by the reply, or 0 when it gave none.
      std::uint64_t announced;
      std::size_t total;
    };
    // The rows differ in what is known beforehand: no length, a length that may be reserved at
    // once, and a length just over max_kept_body_storage, which serves only as an upper limit. A
    // first piece of 16340 bytes is not a power of two, so plain doubling from it would miss the
    // expected sizes.
    const case_t cases[] = {
      {"no length, odd first piece", 16340, 0, 4 * 1024 * 1024 + 77},
      {"no length, aligned pieces", 65536, 0, 2 * 1024 * 1024},
      {"announced length taken whole", 1000, 1048576 + 3, 1048576 + 3},
      {"announced length at the kept limit", 16340, max_kept_body_storage, max_kept_body_storage},
      {"announced length past the kept limit is a ceiling", 16340, max_kept_body_storage + 5, max_kept_body_storage + 5},
    };
    for (const case_t &c : cases)
    {
      std::string body;
      std::string expected_end;
      std::size_t appended = 0;
      std::size_t piece_size = c.first_piece;
      while (appended < c.total)
      {
        // Fills the piece with a letter that depends on its offset, so bytes lost or moved during
        // a later growth can be found. The last piece is cut to end exactly at the total.
        std::string piece(std::min(piece_size, c.total - appended), char('a' + appended % 26));
        append_body_piece(body, piece, c.announced);
        appended += piece.size();
        piece_size = 65536;
        ASSERT_EQ(appended, body.size()) << c.name;
        // A known length within the kept limit is reserved in full with the first piece: for
        // 1048579 announced, the capacity is 1048579 after only 1000 bytes.
        const bool eager = c.announced != 0 && c.announced <= max_kept_body_storage;
        // Without that, storage follows the bytes received: 16340 bytes need 16384, and after the
        // next piece 81876 bytes need 131072. An announced length caps the result, so the last
        // step does not round up past it.
        std::size_t expected = eager ? std::size_t(c.announced) : power_of_two_at_least(appended);
        if (c.announced != 0)
          expected = std::min<std::size_t>(expected, std::size_t(c.announced));
        ASSERT_EQ(expected, body.capacity()) << c.name << " at " << appended;
      }
      // Contents survive every move to new storage.
      std::size_t at = 0;
      // Walks through the same piece sizes as the loop above, because the letters were chosen from
      // the offsets at which those pieces began.
      piece_size = c.first_piece;
      while (at < c.total)
      {
        const std::size_t n = std::min(piece_size, c.total - at);
        ASSERT_EQ(std::string(n, char('a' + at % 26)), body.substr(at, n)) << c.name << " at " << at;
        at += n;
        piece_size = 65536;
      }
    }
  }

  // Another process streams 1 GiB as fast as it can; this one's client must
  // stop at the body cap and hold no more than about the cap meanwhile. The
  // peak is the client process's own, so nothing of the server counts.
  TEST(http_client_reply_cap, a_body_of_1_gib_is_refused_at_the_cap_within_300_mib)
  {
    namespace bp = boost::process;
    constexpr std::uint64_t cap = larch::net_utils::http::max_reply_body_size;
    // What the kernel's buffers may have taken on top of what the client read.
    constexpr std::uint64_t in_flight = 64ull * 1024 * 1024;
    struct case_t
    {
      const char *framing;
      // Bounds for the bytes the server process managed to send: the minimum is inclusive, the
      // maximum exclusive.
      std::uint64_t min_sent;
      std::uint64_t max_sent;
    };
    // With "chunked" and "close" the size shows only as the body arrives, so the server must get
    // at least the cap out before the client can refuse. What exceeds the cap has to fit into the
    // allowance for kernel buffers.
    const case_t cases[] = {
      {"chunked", cap, cap + in_flight},
      {"close", cap, cap + in_flight},
      // Refused at the header: nothing of the body is read.
      {"length", 0, in_flight},
    };
    for (const case_t &c : cases)
    {
      bp::ipstream output;
      // Runs the client in a program of its own, so the memory peak it reports does not include
      // what this test process has used.
      bp::child child(corvan_test::bin_dir() + "/test_program_http_reply_cap", bp::args({c.framing}),
                      bp::std_out > output);
      std::string line;
      // Reads the one result line before waiting for the child, so the child cannot block on a
      // pipe that nobody empties.
      std::getline(output, line);
      child.wait();
      ASSERT_EQ(0, child.exit_code()) << c.framing;

      // The -1 values are neither yes nor no, so a result that was not parsed cannot be mistaken
      // for one.
      int refused = -1, sanitized = -1;
      unsigned long long sent = 0;
      long peak_kib = 0;
      // sscanf() returns the number of values stored; anything but 4 means the line is not in the
      // expected form, and it is printed to show why.
      ASSERT_EQ(4, std::sscanf(line.c_str(), "refused=%d sent=%llu peak_rss_kib=%ld sanitized=%d", &refused, &sent,
                               &peak_kib, &sanitized))
        << c.framing << ": " << line;
      EXPECT_EQ(1, refused) << c.framing;
      EXPECT_GE(sent, c.min_sent) << c.framing;
      EXPECT_LT(sent, c.max_sent) << c.framing;
      // Sanitizers keep freed storage in quarantine and shadow all of it.
      if (!sanitized)
      {
        // The peak is given in KiB, so 300 * 1024 = 307200 stands for 300 MiB.
        EXPECT_LT(peak_kib, 300 * 1024) << c.framing;
      }
    }
  }
}
}  // namespace http_client_test
}
#pragma GCC diagnostic pop
