// Full TLS handshakes per second against one `openssl s_server` on 127.0.0.1:
// `openssl s_time -new` first, as the reference, then ours through
// ssl_options_t::handshake on the same server with the same suite. Our loop
// waits up to 30 ms after each handler that does not finish the handshake;
// the cancel predicate is consulted once per pass, which counts the waits.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/net_ssl.h"
#include "platform/process.h"

namespace
{
  const char *const suite = "TLS_AES_128_GCM_SHA256";

  // Runs the openssl tool to its end and throws if it cannot be run or exits non-zero, so callers
  // need no check of their own. `args` must not be empty, since the error text takes its first
  // element.
  void openssl(const std::vector<std::string> &args, std::string *output = nullptr)
  {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int exit_code = -1;
    if (!platform::run_with_pipes("/usr/bin/openssl", argv, {}, "", out, exit_code) || exit_code != 0)
      throw std::runtime_error("openssl " + args.front() + " failed");
    if (output)
      *output = out;
  }

  // A completed TCP connect is the whole test; no TLS is spoken. The error_code overload turns a
  // refused connection into false instead of an exception.
  bool listening(std::uint16_t port)
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s{io};
    boost::system::error_code error;
    s.connect({boost::asio::ip::address_v4::loopback(), port}, error);
    return !error;
  }

  // One s_server for the whole run, with a P-256 certificate, and a client key
  // pair so that building our context generates nothing.
  struct loopback_server
  {
    std::filesystem::path dir;
    std::uint16_t port = 0;
    int pid = -1;

    loopback_server()
    {
      std::random_device rd;
      dir = std::filesystem::temp_directory_path() / ("corvan-bench-tls-" + std::to_string(rd()));
      std::filesystem::create_directories(dir);
      // -nodes leaves the keys unencrypted, so nothing stops to ask for a passphrase.
      for (const char *name : {"server", "client"})
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 path(name, ".key"), "-out", path(name, ".crt"), "-subj", "/CN=bench", "-days", "2"});
      {
        // Binding port 0 makes the kernel pick a free port. The block ends the acceptor's life,
        // which frees the port for s_server to bind.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a{io, {boost::asio::ip::address_v4::loopback(), 0}};
        port = a.local_endpoint().port();
      }
      int error = 0;
      if (!platform::start_process("/usr/bin/openssl",
                                   {"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                                    "-cert", path("server", ".crt"), "-key", path("server", ".key"), "-ciphersuites", suite},
                                   pid, error))
        throw std::runtime_error("s_server did not start");
      // Polls until the first successful connect, with at most 200 sleeps of 20 ms, about 4 s.
      for (int i = 0; i < 200 && !listening(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~loopback_server()
    {
      ::kill(pid, SIGTERM);
      // Waiting comes before the folder is removed, so the server has ended by the time its key
      // and certificate go.
      int code = 0, error = 0;
      platform::wait_process(pid, code, error);
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const std::string &name, const char *ext) const { return (dir / (name + ext)).string(); }
  };

  // Built on the first call and shared by both benchmarks, so start-up and key generation are paid
  // once, outside their timed loops.
  loopback_server &server()
  {
    static loopback_server s;
    return s;
  }

  // Written by the s_time benchmark and read by the one after it, so their registration order
  // matters. Zero means there is no reference figure.
  double s_time_seconds_per_handshake = 0;

  void BM_openssl_s_time_new(benchmark::State &state)
  {
    loopback_server &s = server();
    for (auto _ : state)
    {
      const auto start = std::chrono::steady_clock::now();
      std::string out;
      openssl({"s_time", "-connect", "127.0.0.1:" + std::to_string(s.port), "-new", "-time", "3", "-ciphersuites", suite}, &out);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Takes the first line holding the phrase and reads the number that opens it: "\n1500
      // connections in 0.90s" gives 1500. If no newline precedes the match, npos + 1 wraps to 0,
      // the start of the output.
      const auto at = out.find(" connections in ");
      const double connections = at == std::string::npos ? 0 : std::atof(out.substr(out.rfind('\n', at) + 1).c_str());
      s_time_seconds_per_handshake = connections > 0 ? seconds / connections : 0;
      state.SetIterationTime(seconds);
      state.counters["handshakes"] = connections;
      state.counters["handshakes/s"] = connections > 0 ? connections / seconds : 0;
    }
  }
  BENCHMARK(BM_openssl_s_time_new)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

  void BM_ssl_options_handshake(benchmark::State &state)
  {
    loopback_server &s = server();
    larch::net_utils::ssl_options_t options{larch::net_utils::ssl_support_t::enabled};
    options.verification = larch::net_utils::ssl_verification_t::none;
    options.auth = {s.path("client", ".key"), s.path("client", ".crt")};
    boost::asio::ssl::context ctx = options.create_context();
    boost::asio::io_context io;
    std::uint64_t passes = 0, handshakes = 0, failures = 0;
    // Returning false never cancels the handshake; the predicate serves only as a counter.
    const std::function<bool()> count_pass = [&passes] {
      ++passes;
      return false;
    };
    for (auto _ : state)
    {
      // Each pass needs a new stream and TCP connection, while the context is built once outside
      // the loop.
      larch::net_utils::ssl_stream stream{io, ctx};
      stream.next_layer().connect({boost::asio::ip::address_v4::loopback(), s.port});
      if (!options.handshake(io, stream, boost::asio::ssl::stream_base::client, {}, "127.0.0.1",
                             std::chrono::milliseconds(5000), count_pass))
        ++failures;
      ++handshakes;
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    }
    // Every pass but the last waited its 30 ms.
    const double waits = handshakes ? double(passes - handshakes) / double(handshakes) : 0;
    state.counters["handshakes/s"] = benchmark::Counter(double(handshakes), benchmark::Counter::kIsRate);
    // With 300 passes over 100 handshakes this is (300 - 100) / 100 = 2 waits each.
    state.counters["waits/handshake"] = waits;
    state.counters["failures"] = double(failures);
    // Nine tenths of the reference rate once our waits are added to its time: at 0.001 s per
    // handshake and 2 waits, 0.9 / (0.001 + 0.060) is about 14.8 per second.
    if (s_time_seconds_per_handshake > 0)
      state.counters["goal/s"] = 0.9 / (s_time_seconds_per_handshake + waits * 0.030);
  }
  // Real time is needed because the waits use hardly any CPU time, and CPU-based rates would hide
  // them.
  BENCHMARK(BM_ssl_options_handshake)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}
