// A node's reply is outside input: the reader must take any bytes, cut into
// reads anywhere, stay within its limits and never leave a failed
// connection open for the next request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "misc_log_ex.h"
#include "net/http_client.h"
#include "../unit/larch/net/scripted_connection.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  using client_t = larch::net_utils::http::http_simple_client_template<net_test::scripted_connection>;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static const bool quiet = [] {
    el::ext::Loggers::setCategories("*:FATAL", true);
    return true;
  }();
  (void)quiet;
  if (size < 4)
    return 0;

  // The first four bytes give the lengths of the reads, in turn.
  const std::uint8_t cuts[4] = {data[0], data[1], data[2], data[3]};
  net_test::connection_script script;
  std::size_t at = 4;
  for (unsigned i = 0; at < size; ++i)
  {
    const std::size_t length = std::min<std::size_t>(std::size_t(cuts[i % 4]) + 1, size - at);
    script.reads.emplace_back(reinterpret_cast<const char *>(data + at), length);
    at += length;
  }
  net_test::current_script() = &script;
  {
    client_t client;
    client.set_server("node.test", "18081", boost::none, larch::net_utils::ssl_support_t::disabled);
    // Two requests: what the first reply leaves behind must not break the second.
    for (int request = 0; request < 2; ++request)
    {
      const larch::net_utils::http::http_response_info *info = nullptr;
      const bool ok = client.invoke_post("/json_rpc", "{}", std::chrono::milliseconds(1000), &info);
      // Every write goes through: a failed call went out whole, and only a
      // whole reply (a refusal of the login, 401) says it was answered.
      require(client.request_unanswered() != ok ||
              (!ok && std::string(reinterpret_cast<const char *>(data), size).find("401") != std::string::npos));
      if (ok)
      {
        require(info != nullptr);
        // A status line that fails to parse leaves 0 when the lines after it parse.
        require(info->status_code == 0 || (info->status_code >= 200 && info->status_code <= 999));
        require(info->body.size() <= size);
      }
      else
        require(!script.connected);
    }
  }
  net_test::current_script() = nullptr;
  return 0;
}
