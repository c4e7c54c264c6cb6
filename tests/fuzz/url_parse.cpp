// Server addresses and payment URIs are user text: the URL and URI splitters
// must take any bytes, and what they report must be parts of the input. The
// test for a Tor or I2P host, which decides whether a name may be looked up,
// must agree with a plain lower-case suffix check of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../unit/larch/net/name_lookup_seam.h"
#include "net/direct_connect.h"
#include "net/net_parse_helpers.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  bool inside(const std::string &part, const std::string &whole)
  {
    return part.empty() || whole.find(part) != std::string::npos;
  }

  void check_overlay(const std::string &host)
  {
    require(larch::net_utils::is_overlay_network_host(host) == net_test::overlay_name_by_suffix(host));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);
  check_overlay(text);

  larch::net_utils::http::url_content url;
  if (larch::net_utils::parse_url(text, url))
  {
    require(url.port <= 65535);
    check_overlay(url.host);
    require(inside(url.schema, text) && inside(url.host, text) && inside(url.uri, text));
    require(inside(url.uri_parts.path, url.uri) && inside(url.uri_parts.query, url.uri) && inside(url.uri_parts.fragment, url.uri));
  }

  larch::net_utils::http::url_content bracketed;
  if (larch::net_utils::parse_url_ipv6(text, bracketed))
    require(bracketed.port <= 65535 && inside(bracketed.host, text));

  larch::net_utils::http::uri_content uri;
  require(larch::net_utils::parse_uri(text, uri));
  require(inside(uri.path, text) && inside(uri.query, text) && inside(uri.fragment, text));
  for (const auto &param : uri.query_params)
    require(inside(param.first, uri.query) && inside(param.second, uri.query));
  return 0;
}
