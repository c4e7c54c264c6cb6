// A download server's reply is outside input: whatever it sends, the download
// must end with one result, and a partial file may only be thrown away for a
// complete answer (200), never for an error or a partial answer that does not
// continue it. The reply reaches the real client over a loopback socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/download.h"
#include "el_registry.h"
#include "fuzz_temp_folder.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  // Answers each connection with the current reply bytes, then closes it.
  class reply_server
  {
  public:
    reply_server() : m_acceptor(m_io, boost::asio::ip::tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0})
    {
      std::thread([this] { serve(); }).detach();
    }
    std::uint16_t port() const { return m_port; }
    void set_reply(std::string bytes)
    {
      const std::lock_guard<std::mutex> guard{m_lock};
      m_reply = std::move(bytes);
    }

  private:
    void serve()
    {
      for (;;)
      {
        boost::asio::ip::tcp::socket s{m_io};
        boost::system::error_code error;
        m_acceptor.accept(s, error);
        if (error)
          continue;
        boost::asio::streambuf request;
        boost::asio::read_until(s, request, "\r\n\r\n", error);
        std::string reply;
        {
          const std::lock_guard<std::mutex> guard{m_lock};
          reply = m_reply;
        }
        if (!error)
          boost::asio::write(s, boost::asio::buffer(reply), error);
        s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
      }
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    const std::uint16_t m_port = m_acceptor.local_endpoint().port();
    std::mutex m_lock;
    std::string m_reply;
  };

  std::string read_file(const std::string &path)
  {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static reply_server *const server = [] {
    el::ext::Loggers::setCategories("*:FATAL", true);
    return new reply_server();
  }();
  static const std::string path = fuzz::temp_folder("fuzz_download") + "/download";
  if (size < 1)
    return 0;

  // The first byte chooses between a fresh download and a resumed one.
  const bool resume = data[0] & 1;
  const std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string partial = "0123456789";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (resume)
      f << partial;
  }
  server->set_reply(reply);

  int calls = 0;
  bool success = false;
  const auto handle = tools::download_async(path, "http://127.0.0.1:" + std::to_string(server->port()) + "/f",
    [&](const std::string &, const std::string &, bool result) {
      ++calls;
      success = result;
    });
  require(tools::download_wait(handle));
  require(tools::download_finished(handle));
  require(calls == 1);
  require(tools::download_error(handle) == !success);

  const std::string file = read_file(path);
  require(file.size() <= partial.size() + reply.size());
  // Without a 200 the partial file can only grow by a continuation.
  if (resume && reply.find("200") == std::string::npos)
    require(file.compare(0, partial.size(), partial) == 0);
  return 0;
}
