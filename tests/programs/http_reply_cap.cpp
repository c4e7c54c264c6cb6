// Sends this process's HTTP client a reply of 1 GiB from a child process and
// reports what became of it:
//   refused=<0|1> sent=<body bytes the server got out> peak_rss_kib=<n> sanitized=<0|1>
// The child makes the body as it writes it, and the figure is this process's
// own peak resident size, so it shows what the client held and nothing else.
// Usage: test_program_http_reply_cap chunked|close|length
//   chunked  Transfer-Encoding: chunked, 64 KiB chunks
//   close    no length, the body ends when the server closes
//   length   Content-Length: 1073741824
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "el_registry.h"
#include "net/http_client.h"

namespace
{
  constexpr std::uint64_t body_size = std::uint64_t(1) << 30;
  constexpr std::size_t piece_size = 64 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  constexpr bool sanitized = true;
#else
  constexpr bool sanitized = false;
#endif
#else
  constexpr bool sanitized = false;
#endif

  bool send_all(const int fd, const char *data, std::size_t size)
  {
    while (size > 0)
    {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      data += n;
      size -= std::size_t(n);
    }
    return true;
  }

  bool send_all(const int fd, const std::string &text) { return send_all(fd, text.data(), text.size()); }

  // The server's side, in the child: one request, then the body until it is
  // all out or the client has gone. Returns the body bytes sent.
  std::uint64_t serve(const int listener, const std::string &mode)
  {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0)
      return 0;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos)
    {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0)
        return 0;
      request.append(buffer, std::size_t(n));
    }

    std::string head = "HTTP/1.1 200 OK\r\n";
    if (mode == "chunked")
      head += "Transfer-Encoding: chunked\r\n\r\n";
    else if (mode == "close")
      head += "Connection: close\r\n\r\n";
    else
      head += "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
    if (!send_all(fd, head))
      return 0;

    char size_line[32];
    std::snprintf(size_line, sizeof(size_line), "%zx\r\n", piece_size);
    const std::string chunk_head = size_line;
    const std::string piece(piece_size, 'b');
    std::uint64_t sent = 0;
    while (sent < body_size)
    {
      if (mode == "chunked" && !send_all(fd, chunk_head))
        break;
      if (!send_all(fd, piece))
        break;
      sent += piece.size();
      if (mode == "chunked" && !send_all(fd, "\r\n"))
        break;
    }
    if (sent == body_size && mode == "chunked")
      send_all(fd, "0\r\n\r\n");
    ::close(fd);
    return sent;
  }
}

int main(int argc, char **argv)
{
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "chunked" && mode != "close" && mode != "length")
  {
    std::fprintf(stderr, "usage: %s chunked|close|length\n", argv[0]);
    return 2;
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
  {
    std::perror("listen");
    return 3;
  }
  int report[2];
  if (::pipe(report) != 0)
    return 3;

  // Forked before this process starts any thread or touches the client.
  const pid_t child = ::fork();
  if (child < 0)
    return 3;
  if (child == 0)
  {
    ::close(report[0]);
    const std::uint64_t sent = serve(listener, mode);
    const bool written = ::write(report[1], &sent, sizeof(sent)) == ssize_t(sizeof(sent));
    ::_exit(written ? 0 : 1);
  }
  ::close(listener);
  ::close(report[1]);

  el::ext::Loggers::setCategories("*:FATAL", true);
  bool refused = false;
  {
    larch::net_utils::http::http_simple_client client;
    client.set_server("127.0.0.1", std::to_string(ntohs(address.sin_port)), boost::none,
      larch::net_utils::ssl_support_t::disabled);
    refused = !client.invoke_get("/getblocks.bin", std::chrono::seconds(120));
    client.disconnect();
  }

  std::uint64_t sent = 0;
  const bool reported = ::read(report[0], &sent, sizeof(sent)) == ssize_t(sizeof(sent));
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
  {
    std::fprintf(stderr, "the server child failed\n");
    return 4;
  }

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("refused=%d sent=%llu peak_rss_kib=%ld sanitized=%d\n", refused ? 1 : 0,
    static_cast<unsigned long long>(sent), usage.ru_maxrss, sanitized ? 1 : 0);
  return 0;
}
