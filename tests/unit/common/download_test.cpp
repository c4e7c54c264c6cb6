#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/download.h"
#include "larch/net/tls_fixture.h"
#include "log_records.h"
#include "loopback_http_server.h"
#include "platform/process.h"
#include "temp_folder.h"
#include "test_paths.h"

namespace
{
namespace download_test
{
namespace
{
  using net_test::http_reply;
  using net_test::http_request;
  using net_test::loopback_http_server;

  // Bytes that show a misplaced piece: no two 4 KiB windows are alike.
  std::string source_bytes(std::size_t size)
  {
    std::mt19937_64 rng(0x6477);
    std::string out(size, '\0');
    for (auto &c : out)
      c = static_cast<char>(rng());
    return out;
  }

  // The offset a request's "Range: bytes=N-" asks for; 0 without one.
  std::uint64_t range_offset(const http_request &request)
  {
    const std::string value = request.field("Range");
    if (value.compare(0, 6, "bytes=") != 0)
      return 0;
    return std::stoull(value.substr(6));
  }

  // A server's partial-content answer to "bytes=<from>-".
  http_reply partial_reply(const std::string &source, std::uint64_t from, const std::string &name = "Content-Range")
  {
    const std::string range =
      "bytes " + std::to_string(from) + "-" + std::to_string(source.size() - 1) + "/" + std::to_string(source.size());
    return http_reply::with_body(206, source.substr(from), {{name, range}}, "Partial Content");
  }

  // A server that honours Range the standard way.
  http_reply ranged_file(const std::string &source, const http_request &request)
  {
    const std::uint64_t from = range_offset(request);
    return from ? partial_reply(source, from) : http_reply::with_body(200, source);
  }

  bool has_line(const std::vector<std::string> &lines, const std::string &line)
  {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  bool has_line_starting(const std::vector<std::string> &lines, const std::string &prefix)
  {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.compare(0, prefix.size(), prefix) == 0; });
  }

  std::string all_lines(const std::vector<std::string> &lines)
  {
    std::string out;
    for (const auto &l : lines)
      out += "  " + l + "\n";
    return out;
  }

  // What the result callback saw, and a way to wait for it.
  struct result_seen
  {
    std::mutex lock;
    std::condition_variable cv;
    int calls = 0;
    std::string path, url;
    bool success = false;

    tools::download_result_callback callback()
    {
      return [this](const std::string &p, const std::string &u, bool s) {
        const std::lock_guard<std::mutex> guard{lock};
        ++calls;
        path = p;
        url = u;
        success = s;
        cv.notify_all();
      };
    }
    bool wait_for_call()
    {
      std::unique_lock<std::mutex> guard{lock};
      return cv.wait_for(guard, std::chrono::seconds(60), [this] { return calls > 0; });
    }
  };

  // Sets an environment variable for its lifetime and then puts back the old value.
  class scoped_environment
  {
  public:
    scoped_environment(const char *name, const std::string &value) : m_name(name)
    {
      const char *old = std::getenv(name);
      m_had = old != nullptr;
      if (old)
        m_old = old;
      setenv(name, value.c_str(), 1);
    }
    ~scoped_environment()
    {
      if (m_had)
        setenv(m_name, m_old.c_str(), 1);
      else
        unsetenv(m_name);
    }

  private:
    const char *m_name;
    bool m_had = false;
    std::string m_old;
  };

  class download_test : public ::testing::Test
  {
  protected:
    download_test() : logs("net.dl:DEBUG", {"net.dl", "net.http"}), source(source_bytes(200 * 1024)) {}

    std::string url(const loopback_http_server &server, const std::string &scheme = "http") const
    {
      return scheme + "://127.0.0.1:" + server.port_text() + "/files/release.zip";
    }

    common_test::log_records logs;
    common_test::temp_folder dir;
    const std::string source;
  };
}

TEST_F(download_test, fresh_download_writes_the_whole_body_and_reports_success_once)
{
  loopback_http_server server([&](const http_request &) { return http_reply::with_body(200, source).cut_every(7000); });
  const std::string path = dir.path("fresh.zip");
  std::vector<std::pair<std::uint64_t, std::int64_t>> progress;
  result_seen seen;
  const auto handle = tools::download_async(path, url(server), seen.callback(),
    [&](const std::string &p, const std::string &u, std::uint64_t received, std::int64_t length) {
      EXPECT_EQ(p, path);
      EXPECT_EQ(u, url(server));
      progress.emplace_back(received, length);
      return true;
    });
  ASSERT_TRUE(tools::download_wait(handle));

  EXPECT_TRUE(tools::download_finished(handle));
  EXPECT_FALSE(tools::download_error(handle));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.path, path);
  EXPECT_EQ(seen.url, url(server));
  EXPECT_TRUE(seen.success);
  EXPECT_EQ(common_test::temp_folder::read(path), source);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/files/release.zip");
  EXPECT_FALSE(requests[0].has_field("Range"));

  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 1; i < progress.size(); ++i)
    EXPECT_LT(progress[i - 1].first, progress[i].first);
  EXPECT_EQ(progress.back().first, source.size());
  EXPECT_EQ(progress.back().second, std::int64_t(source.size()));

  const auto lines = logs.messages("net.dl");
  EXPECT_TRUE(has_line(lines, "Downloading " + url(server) + " to " + path)) << all_lines(lines);
  EXPECT_TRUE(has_line(lines, "Connecting to 127.0.0.1:" + server.port_text())) << all_lines(lines);
  EXPECT_TRUE(has_line(lines, "GETting /files/release.zip")) << all_lines(lines);
  EXPECT_TRUE(has_line(lines, "Content-Length: " + std::to_string(source.size()))) << all_lines(lines);
  EXPECT_TRUE(has_line(lines, "Download complete")) << all_lines(lines);
}

TEST_F(download_test, fresh_download_truncates_an_empty_file_and_reports_failures)
{
  // A file of size 0 is no partial download: nothing is asked by range.
  struct case_t
  {
    const char *name;
    int code;
    bool success;
    const char *line;
  } cases[] = {
    {"200", 200, true, "Download complete"},
    {"404", 404, false, "Status code 404"},
    {"500", 500, false, "Status code 500"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    loopback_http_server server([&](const http_request &) {
      return http_reply::with_body(c.code, c.code == 200 ? source : std::string("<html>no</html>"));
    });
    const std::string path = dir.write(std::string("empty-") + c.name, "");
    logs.take();
    EXPECT_EQ(tools::download(path, url(server)), c.success);
    EXPECT_EQ(common_test::temp_folder::read(path), c.success ? source : std::string());
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(server.requests()[0].has_field("Range"));
    const auto lines = logs.messages("net.dl");
    EXPECT_TRUE(has_line(lines, c.line)) << all_lines(lines);
  }
}

TEST_F(download_test, resume_appends_only_the_continuation_that_was_asked_for)
{
  const std::uint64_t have = 1000;
  const std::string partial = source.substr(0, have);
  struct case_t
  {
    const char *name;
    std::function<http_reply(const std::string &)> reply;
    bool success;
    bool whole_file; //!< else the partial file is unchanged
    const char *line;
  } cases[] = {
    {"standard 206", [](const std::string &s) { return partial_reply(s, 1000); }, true, true, "Download complete"},
    {"lower-case content-range", [](const std::string &s) { return partial_reply(s, 1000, "content-range"); }, true,
     true, "Download complete"},
    {"upper-case CONTENT-RANGE", [](const std::string &s) { return partial_reply(s, 1000, "CONTENT-RANGE"); }, true,
     true, "Download complete"},
    {"206 without Content-Range",
     [](const std::string &s) { return http_reply::with_body(206, s.substr(1000), {}, "Partial Content"); }, false,
     false, "Partial content does not start at byte 1000 of "},
    {"206 at another offset", [](const std::string &s) { return partial_reply(s, 500); }, false, false,
     "Partial content does not start at byte 1000 of "},
    {"206 at an offset that only begins with ours", [](const std::string &s) { return partial_reply(s, 10000); }, false,
     false, "Partial content does not start at byte 1000 of "},
    {"200 to a Range", [](const std::string &s) { return http_reply::with_body(200, s); }, true, true,
     "We did not get the requested range, downloading from start"},
    {"404", [](const std::string &) { return http_reply::with_body(404, "not here"); }, false, false,
     "Status code 404"},
    {"416", [](const std::string &) { return http_reply::with_body(416, "", {{"Content-Range", "bytes */1000"}}); },
     false, false, "Status code 416"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    loopback_http_server server([&](const http_request &) { return c.reply(source); });
    const std::string path = dir.write("partial.zip", partial);
    logs.take();
    result_seen seen;
    tools::download_wait(tools::download_async(path, url(server), seen.callback()));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.success, c.success);
    const std::string got = common_test::temp_folder::read(path);
    EXPECT_EQ(got.size(), c.whole_file ? source.size() : partial.size());
    EXPECT_TRUE(got == (c.whole_file ? source : partial));

    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].field("Range"), "bytes=1000-");
    const auto lines = logs.messages("net.dl");
    EXPECT_TRUE(has_line(lines, "Resuming downloading " + url(server) + " to " + path + " from 1000")) << all_lines(lines);
    EXPECT_TRUE(has_line(lines, "Asking for range: bytes=1000-")) << all_lines(lines);
    EXPECT_TRUE(has_line_starting(lines, c.line)) << all_lines(lines);
    if (!c.success)
    {
      EXPECT_FALSE(has_line(lines, "Download complete")) << all_lines(lines);
    }
  }
}

TEST_F(download_test, reply_without_content_length_fails_through_the_exception_path)
{
  // Chunked: a complete body, but of a size nobody could check beforehand.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  chunked += "400\r\n" + source.substr(0, 0x400) + "\r\n0\r\n\r\n";
  loopback_http_server server([&](const http_request &) { return http_reply::raw(chunked); });
  const std::string path = dir.path("nolength.zip");
  result_seen seen;
  tools::download_wait(tools::download_async(path, url(server), seen.callback()));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.success);
  EXPECT_EQ(common_test::temp_folder::read(path), "");
  const auto lines = logs.messages("net.dl");
  EXPECT_TRUE(has_line_starting(lines, "Exception in download thread: ")) << all_lines(lines);
}

TEST_F(download_test, length_beyond_the_free_space_is_refused_before_the_body)
{
  const std::string length = std::to_string(std::uint64_t(1) << 62);
  loopback_http_server server([&](const http_request &) {
    return http_reply::raw("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + source.substr(0, 4096));
  });
  const std::string path = dir.path("huge \"name\" & more.zip");
  EXPECT_FALSE(tools::download(path, url(server)));
  EXPECT_EQ(common_test::temp_folder::read(path), "");
  const std::string quoted = "\"" + dir.path("huge &\"name&\" && more.zip") + "\"";
  const std::string expected = "Not enough space to download 4503599627370496 kB to " + quoted + " (";
  const auto lines = logs.messages("net.dl");
  const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.compare(0, expected.size(), expected) == 0; });
  ASSERT_NE(line, lines.end()) << all_lines(lines);
  const std::string rest = line->substr(expected.size());
  ASSERT_GT(rest.size(), std::string(" kB available)").size());
  EXPECT_EQ(rest.substr(rest.size() - 14), " kB available)");
  const std::uint64_t kb = std::stoull(rest);
  const std::uint64_t available = std::filesystem::space(dir.root()).available;
  EXPECT_NEAR(double(kb), double((available + 1023) / 1024), 1024.0 * 64);
}

TEST_F(download_test, progress_refusal_stops_the_download_as_a_failure)
{
  // Small pieces, which the file stream keeps in its buffer rather than write.
  loopback_http_server server([&](const http_request &) {
    return http_reply::with_body(200, source.substr(0, 8000)).cut_every(500).paused(std::chrono::milliseconds(3));
  });
  const std::string path = dir.path("refused.zip");
  int calls = 0;
  result_seen seen;
  std::string at_result;
  const auto record = seen.callback();
  tools::download_wait(tools::download_async(path, url(server),
    [&](const std::string &p, const std::string &u, bool success) {
      // What a download started from here would resume from.
      at_result = common_test::temp_folder::read(p);
      record(p, u, success);
    },
    [&](const std::string &, const std::string &, std::uint64_t, std::int64_t) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.success);
  const std::string got = common_test::temp_folder::read(path);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 8000u);
  EXPECT_TRUE(got == source.substr(0, got.size()));
  EXPECT_TRUE(at_result == got) << at_result.size() << " bytes on disk at the result, " << got.size() << " at the end";
  EXPECT_FALSE(has_line(logs.messages("net.dl"), "Download complete"));
}

TEST_F(download_test, a_piece_that_fails_to_be_written_is_still_reported_as_progress)
{
  // A resume that the server answers from the start makes the file be opened
  // again; the path has become a folder meanwhile, so that open fails and the
  // first piece of the body meets a failed stream.
  const std::string path = dir.write("became-a-folder.zip", source.substr(0, 1000));
  loopback_http_server server([&](const http_request &) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    return http_reply::with_body(200, source);
  });
  std::vector<std::uint64_t> progress;
  result_seen seen;
  tools::download_wait(tools::download_async(path, url(server), seen.callback(),
    [&](const std::string &, const std::string &, std::uint64_t received, std::int64_t) {
      progress.push_back(received);
      return true;
    }));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.success);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_GT(progress[0], 0u);
  EXPECT_LE(progress[0], source.size());
  const auto lines = logs.messages("net.dl");
  EXPECT_TRUE(has_line(lines, "Failed to write to \"" + path + "\"")) << all_lines(lines);
}

TEST_F(download_test, cancel_mid_body_keeps_a_prefix_that_a_resume_completes)
{
  // Slow pieces, so that the cancel lands while the body is arriving.
  std::atomic<bool> slow{true};
  loopback_http_server server([&](const http_request &request) {
    http_reply r = ranged_file(source, request);
    if (slow)
      r.cut_every(4096).paused(std::chrono::milliseconds(20));
    return r;
  });
  const std::string path = dir.path("cancelled.zip");

  std::mutex lock;
  std::condition_variable cv;
  std::uint64_t seen_bytes = 0;
  result_seen seen;
  const auto handle = tools::download_async(path, url(server), seen.callback(),
    [&](const std::string &, const std::string &, std::uint64_t received, std::int64_t) {
      const std::lock_guard<std::mutex> guard{lock};
      seen_bytes = received;
      cv.notify_all();
      return true;
    });
  {
    std::unique_lock<std::mutex> guard{lock};
    ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(30), [&] { return seen_bytes >= 16384; }));
  }
  EXPECT_FALSE(tools::download_finished(handle));
  EXPECT_TRUE(tools::download_error(handle)) << "a running download is not yet a success";
  EXPECT_TRUE(tools::download_cancel(handle));
  EXPECT_TRUE(tools::download_finished(handle));
  EXPECT_TRUE(tools::download_error(handle));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.success);
  // The cancel makes the request fail, and a failed request is reported as
  // such, at error level, before the cancel is looked at.
  std::vector<std::string> lines;
  bool failure_at_error = false;
  for (const auto &r : logs.take())
    if (r.category == "net.dl")
    {
      lines.push_back(r.message);
      if (r.message == "Failed to connect to " + url(server))
        failure_at_error = r.level == el::Level::Error;
    }
  EXPECT_TRUE(failure_at_error) << all_lines(lines);
  EXPECT_FALSE(has_line(lines, "Download cancelled")) << all_lines(lines);

  const std::string partial = common_test::temp_folder::read(path);
  ASSERT_GE(partial.size(), 16384u);
  ASSERT_LT(partial.size(), source.size());
  EXPECT_TRUE(partial == source.substr(0, partial.size()));

  slow = false;
  EXPECT_TRUE(tools::download(path, url(server)));
  EXPECT_TRUE(common_test::temp_folder::read(path) == source);
  EXPECT_EQ(server.requests().back().field("Range"), "bytes=" + std::to_string(partial.size()) + "-");
  // A second cancel or wait of the ended download answers at once.
  EXPECT_TRUE(tools::download_cancel(handle));
  EXPECT_TRUE(tools::download_wait(handle));
}

TEST_F(download_test, full_disk_fails_with_the_bytes_that_fit_then_resumes)
{
  const std::string program = corvan_test::bin_dir() + "/test_program_download_fsize";
  ASSERT_TRUE(std::filesystem::exists(program)) << "helper program not built: " << program;
  // The first body is larger than the file stream's buffer, so that one of
  // its writes passes the limit. The second fills the limit exactly and then
  // sends a piece that the stream holds: that one only meets the full disk
  // when the file is closed.
  const std::string large = source_bytes(3 << 20);
  const std::string just_over = source.substr(0, 65536 + 100);
  struct case_t
  {
    const char *name;
    const std::string &body;
    std::vector<std::size_t> body_cuts;
  } cases[] = {
    {"write cut at the limit", large, {}},
    {"last piece held in the buffer", just_over, {16384, 32768, 49152, 65536}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    loopback_http_server server([&](const http_request &request) {
      http_reply r = ranged_file(c.body, request);
      if (range_offset(request) == 0 && !c.body_cuts.empty())
      {
        const std::size_t header = r.joined().size() - c.body.size();
        std::vector<std::size_t> cuts;
        for (const std::size_t at : c.body_cuts)
          cuts.push_back(header + at);
        r.cut_at(cuts).paused(std::chrono::milliseconds(30));
      }
      return r;
    });
    const std::string path = dir.path(std::string("full-") + c.name);
    std::string output;
    int exit_code = -1;
    ASSERT_TRUE(platform::run_with_pipes(program, {"download_fsize", url(server), path}, {}, "", output, exit_code));
    EXPECT_EQ(exit_code, 1) << output;
    EXPECT_NE(output.find("download failed"), std::string::npos) << output;
    const std::string kept = common_test::temp_folder::read(path);
    EXPECT_EQ(kept.size(), 65536u);
    EXPECT_TRUE(kept == c.body.substr(0, kept.size()));

    EXPECT_TRUE(tools::download(path, url(server)));
    EXPECT_TRUE(common_test::temp_folder::read(path) == c.body);
    EXPECT_EQ(server.requests().back().field("Range"), "bytes=65536-");
  }
}

TEST_F(download_test, https_trusts_the_system_roots_only)
{
  const net_test::certificates certs;
  const net_test::certificates other;
  loopback_http_server server([&](const http_request &) { return http_reply::with_body(200, source); },
    net_test::script_server::tls_context(certs, "server"));
  struct case_t
  {
    const char *name;
    std::string ca_file;
    bool success;
  } cases[] = {
    {"the issuing CA", certs.path("ca.crt"), true},
    {"another CA", other.path("ca.crt"), false},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const scoped_environment roots("SSL_CERT_FILE", c.ca_file);
    const scoped_environment no_dir("SSL_CERT_DIR", dir.path("no-such-folder"));
    const std::string path = dir.path(std::string("tls-") + c.name);
    logs.take();
    EXPECT_EQ(tools::download(path, url(server, "https")), c.success);
    EXPECT_TRUE(common_test::temp_folder::read(path) == (c.success ? source : std::string()));
    const auto lines = logs.messages("net.dl");
    if (!c.success)
    {
      EXPECT_TRUE(has_line(lines, "Failed to connect to " + url(server, "https"))) << all_lines(lines);
    }
  }
}

namespace
{
  // One connection on a fixed port of 127.0.0.1, answered with `body`; TLS
  // when a context is given. Binding ports below 1024 needs root, so
  // `listening()` tells whether the test can use it.
  class fixed_port_server
  {
  public:
    fixed_port_server(std::uint16_t port, const std::string &body, std::shared_ptr<boost::asio::ssl::context> tls)
      : m_acceptor(m_io), m_tls(std::move(tls))
    {
      boost::system::error_code error;
      const boost::asio::ip::tcp::endpoint at{boost::asio::ip::address_v4::loopback(), port};
      m_acceptor.open(at.protocol(), error);
      if (!error)
        m_acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
      if (!error)
        m_acceptor.bind(at, error);
      if (!error)
        m_acceptor.listen(1, error);
      if (error)
        return;
      m_listening = true;
      m_thread = std::thread([this, body] { serve(body); });
    }
    ~fixed_port_server()
    {
      if (m_thread.joinable())
        m_thread.join();
    }
    bool listening() const { return m_listening; }
    // Waits for the serving thread: the client can have the whole reply
    // before the server has noted that it sent it.
    bool served()
    {
      if (m_thread.joinable())
        m_thread.join();
      return m_served;
    }

  private:
    void serve(const std::string &body)
    {
      boost::asio::ssl::context plain{boost::asio::ssl::context::tls_server};
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s{m_io, m_tls ? *m_tls : plain};
      boost::system::error_code error;
      m_acceptor.accept(s.next_layer(), error);
      if (error)
        return;
      if (m_tls)
        s.handshake(boost::asio::ssl::stream_base::server, error);
      if (error)
        return;
      boost::asio::streambuf request;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (m_tls)
      {
        boost::asio::read_until(s, request, "\r\n\r\n", error);
        boost::asio::write(s, boost::asio::buffer(reply), error);
      }
      else
      {
        boost::asio::read_until(s.next_layer(), request, "\r\n\r\n", error);
        boost::asio::write(s.next_layer(), boost::asio::buffer(reply), error);
      }
      m_served = !error;
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::shared_ptr<boost::asio::ssl::context> m_tls;
    bool m_listening = false;
    std::atomic<bool> m_served{false};
    std::thread m_thread;
  };
}

TEST_F(download_test, url_without_port_uses_443_with_tls_and_80_without)
{
  const net_test::certificates certs;
  const scoped_environment roots("SSL_CERT_FILE", certs.path("ca.crt"));
  struct case_t
  {
    const char *url;
    std::uint16_t port;
    bool tls;
  } cases[] = {
    {"https://127.0.0.1/release.zip", 443, true},
    {"http://127.0.0.1/release.zip", 80, false},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.url);
    const std::string path = dir.path("port-" + std::to_string(c.port));
    logs.take();
    bool success = false;
    bool served = false;
    {
      fixed_port_server server(c.port, source, c.tls ? net_test::script_server::tls_context(certs, "server") : nullptr);
      if (!server.listening())
      {
        // Without the right to bind the port, the line still shows the choice.
        std::printf("port %u cannot be bound here: only the connect line is checked\n", unsigned(c.port));
        EXPECT_FALSE(tools::download(path, c.url));
        const auto lines = logs.messages("net.dl");
        EXPECT_TRUE(has_line(lines, "Connecting to 127.0.0.1:" + std::to_string(c.port))) << all_lines(lines);
        continue;
      }
      success = tools::download(path, c.url);
      served = server.served();
    }
    EXPECT_TRUE(success);
    EXPECT_TRUE(served);
    EXPECT_TRUE(common_test::temp_folder::read(path) == source);
    const auto lines = logs.messages("net.dl");
    EXPECT_TRUE(has_line(lines, "Connecting to 127.0.0.1:" + std::to_string(c.port))) << all_lines(lines);
  }
}

TEST_F(download_test, failures_before_the_request_are_reported_once)
{
  const std::uint16_t closed_port = net_test::free_port();
  struct case_t
  {
    const char *name;
    std::string path;
    std::string url;
    std::string line;
  } cases[] = {
    {"folder missing", dir.path("no/such/folder/file.zip"), "http://127.0.0.1:1/x",
     "Failed to open file " + dir.path("no/such/folder/file.zip")},
    {"port out of range", dir.path("a.zip"), "http://127.0.0.1:70000/x", "Failed to parse URL http://127.0.0.1:70000/x"},
    {"no host", dir.path("b.zip"), "http:///x", "Failed to determine address from URL http:///x"},
    {"nobody listening", dir.path("c.zip"), "http://127.0.0.1:" + std::to_string(closed_port) + "/x",
     "Failed to connect to http://127.0.0.1:" + std::to_string(closed_port) + "/x"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    logs.take();
    result_seen seen;
    const auto handle = tools::download_async(c.path, c.url, seen.callback());
    EXPECT_TRUE(tools::download_wait(handle));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_FALSE(seen.success);
    EXPECT_TRUE(tools::download_error(handle));
    const auto lines = logs.messages("net.dl");
    EXPECT_TRUE(has_line(lines, c.line)) << all_lines(lines);
  }
}

TEST_F(download_test, login_in_the_url_stays_out_of_the_log)
{
  loopback_http_server server([&](const http_request &) { return http_reply::with_body(200, source); });
  const std::string secret_url = "http://user:hunter2@127.0.0.1:" + server.port_text() + "/f.zip";
  result_seen seen;
  tools::download_wait(tools::download_async(dir.path("login.zip"), secret_url, seen.callback()));
  EXPECT_EQ(seen.url, secret_url) << "the callback gets the URL as given";
  for (const auto &line : logs.messages("net.dl"))
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(download_test, handle_dropped_while_running_leaves_the_download_to_finish)
{
  loopback_http_server server([&](const http_request &) {
    return http_reply::with_body(200, source).cut_every(50000).paused(std::chrono::milliseconds(20));
  });
  const std::string path = dir.path("dropped.zip");
  result_seen seen;
  tools::download_async(path, url(server), seen.callback()).reset();
  ASSERT_TRUE(seen.wait_for_call());
  EXPECT_TRUE(seen.success);
  // The thread ends just after the callback; the file is closed by then.
  for (int i = 0; i < 2000 && common_test::temp_folder::read(path).size() != source.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(common_test::temp_folder::read(path) == source);
}

TEST_F(download_test, empty_handle_is_refused_by_every_operation)
{
  const tools::download_async_handle none;
  const std::function<bool(const tools::download_async_handle &)> operations[] = {
    tools::download_finished, tools::download_error, tools::download_cancel, tools::download_wait};
  for (const auto &operation : operations)
  {
    logs.take();
    EXPECT_FALSE(operation(none));
    const auto lines = logs.messages("net.dl");
    EXPECT_TRUE(has_line(lines, "NULL async download handle")) << all_lines(lines);
  }
}
}  // namespace download_test
}
