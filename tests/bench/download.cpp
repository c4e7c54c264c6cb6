// A 256 MiB file downloaded over loopback HTTP into a file by tools::download,
// beside `curl -o` fetching the same URL from the same server in the same run.
// The server writes one prepared reply straight from memory, so that both
// clients meet the same sender and the difference is the client's.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <benchmark/benchmark.h>

#include "common/download.h"
#include "el_registry.h"
#include "platform/process.h"

namespace
{
  constexpr std::size_t file_size = 256u << 20;

  const std::string &reply_bytes()
  {
    static const std::string bytes = [] {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(file_size) + "\r\n\r\n";
      const std::size_t header = out.size();
      out.resize(header + file_size);
      std::mt19937_64 rng(256);
      for (std::size_t i = header; i + 8 <= out.size(); i += 8)
      {
        const std::uint64_t word = rng();
        for (int b = 0; b < 8; ++b)
          out[i + std::size_t(b)] = static_cast<char>(word >> (8 * b));
      }
      return out;
    }();
    return bytes;
  }

  // Serves every GET on 127.0.0.1 with the prepared reply, one connection at
  // a time, closing after each reply.
  class file_server
  {
  public:
    file_server() : m_acceptor(m_io, boost::asio::ip::tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0})
    {
      m_acceptor.non_blocking(true);
      m_thread = std::thread([this] { serve(); });
    }
    ~file_server()
    {
      m_stop = true;
      m_thread.join();
    }
    std::string url() const
    {
      return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()) + "/release.bin";
    }

  private:
    void serve()
    {
      while (!m_stop)
      {
        boost::asio::ip::tcp::socket s{m_io};
        boost::system::error_code error;
        m_acceptor.accept(s, error);
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again)
        {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        if (error)
          return;
        s.non_blocking(false);
        boost::asio::streambuf request;
        boost::asio::read_until(s, request, "\r\n\r\n", error);
        if (!error)
          boost::asio::write(s, boost::asio::buffer(reply_bytes()), error);
        s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
      }
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
  };

  std::string target_path(const char *name)
  {
    return (std::filesystem::temp_directory_path() / (std::string("corvan-bench-") + name)).string();
  }

  void download_256_mib(benchmark::State &state)
  {
    el::ext::Loggers::setCategories("*:FATAL", true);
    reply_bytes();
    file_server server;
    const std::string path = target_path("download.bin");
    for (auto _ : state)
    {
      // A file left from the last round would be resumed, not fetched.
      state.PauseTiming();
      std::filesystem::remove(path);
      state.ResumeTiming();
      if (!tools::download(path, server.url()))
      {
        state.SkipWithError("download failed");
        break;
      }
    }
    if (std::filesystem::file_size(path) != file_size)
      state.SkipWithError("file of the wrong size");
    std::filesystem::remove(path);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file_size));
  }
  BENCHMARK(download_256_mib)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

  // The yardstick: curl writing the same reply to a file the same way.
  // Skipped where curl is not installed.
  void curl_256_mib(benchmark::State &state)
  {
    reply_bytes();
    file_server server;
    const std::string path = target_path("curl.bin");
    for (auto _ : state)
    {
      state.PauseTiming();
      std::filesystem::remove(path);
      state.ResumeTiming();
      std::string output;
      int exit_code = -1;
      if (!platform::run_with_pipes("/usr/bin/curl", {"curl", "-s", "-o", path, server.url()}, {}, "", output, exit_code) ||
          exit_code != 0)
      {
        state.SkipWithError("curl failed or is missing");
        break;
      }
    }
    std::error_code size_error;
    if (std::filesystem::file_size(path, size_error) != file_size)
      state.SkipWithError("file of the wrong size");
    std::filesystem::remove(path);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file_size));
  }
  BENCHMARK(curl_256_mib)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}
