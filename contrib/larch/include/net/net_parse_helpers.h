// Server addresses given as URLs: scheme, host, port and the rest, and the
// rest split into path, query, fragment and query parameters. Nothing is
// decoded; every part keeps the input's characters, escapes included.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace larch
{
  namespace net_utils
  {
    namespace http
    {
      struct uri_content
      {
        std::string path;
        std::string query;
        std::string fragment;
        //! In input order, duplicates kept.
        std::vector<std::pair<std::string, std::string>> query_params;
      };

      struct url_content
      {
        std::string schema;
        std::string host;
        std::string uri;
        //! 0 when the URL gives none.
        std::uint64_t port = 0;
        uri_content uri_parts;
      };
    }

    //! Always true.
    bool parse_uri(std::string uri, http::uri_content &content);
    //! Only "[scheme://][v6-host][:port][rest]".
    bool parse_url_ipv6(std::string url, http::url_content &content);
    //! The bracketed form first, then "[scheme://]host[:port][rest]"; false
    //! only for a port above 65535.
    bool parse_url(std::string url, http::url_content &content);
    //! The URL for a log line: a login in it ("user:pass@host") becomes "***@".
    std::string url_without_login(const std::string &url);
  }
}
