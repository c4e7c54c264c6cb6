/*
 * Splits URLs and URIs into their parts with three regular expressions. parse_url tries the
 * bracketed host form first and the plain form second; both hand the match to fill_url, which
 * converts the port and passes the remainder on to parse_uri for path, query and fragment. Text is
 * stored as it stands, with no percent-decoding.
 */
#include "net/net_parse_helpers.h"

#include <boost/regex.hpp>

#include "misc_log_ex.h"
#include "string_tools.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "net"

namespace larch
{
  namespace net_utils
  {
    namespace
    {
      // Compiled once, on first use; read-only afterwards, so the parsers may
      // run on several threads at once.
      const boost::regex &uri_pattern()
      {
        // Groups 1, 3 and 5 are path, query and fragment: "/a?x=1#f" gives "/a", "x=1" and "f".
        static const boost::regex pattern{"^([^?#]*)(\\?([^#]*))?(#(.*))?", boost::regex::icase | boost::regex::perl};
        return pattern;
      }

      const boost::regex &bracketed_url_pattern()
      {
        static const boost::regex pattern{"^(([^:]*?)://)?(\\[(.*)\\](:(\\d+))?)(.*)?", boost::regex::icase | boost::regex::perl};
        return pattern;
      }

      const boost::regex &plain_url_pattern()
      {
        static const boost::regex pattern{"^(([^:]*?)://)?(([^/:]*)(:(\\d+))?)(.*)?", boost::regex::icase | boost::regex::perl};
        return pattern;
      }

      bool convert_port(const std::string &digits, std::uint64_t &port)
      {
        std::uint64_t value = 0;
        // Parsed at 64 bits and then checked, so 65536 is refused rather than wrapped; port is
        // untouched on failure.
        if (!string_tools::get_xtype_from_string(value, digits) || value > 65535)
          return false;
        port = value;
        return true;
      }

      void split_query(const std::string &query, std::vector<std::pair<std::string, std::string>> &params)
      {
        enum class state
        {
          name,
          value
        };
        state at = state::name;
        std::string name;
        std::string value;
        std::size_t token = 0;
        for (std::size_t i = 0; i < query.size(); ++i)
        {
          // In a value a further "=" is plain text: "a=b=c&d=" gives ("a", "b=c") and ("d", "").
          if (at == state::name && query[i] == '=')
          {
            name = query.substr(token, i - token);
            at = state::value;
            token = i + 1;
          }
          else if (at == state::value && query[i] == '&')
          {
            value = query.substr(token, i - token);
            params.emplace_back(std::move(name), std::move(value));
            name.clear();
            value.clear();
            at = state::name;
            token = i + 1;
          }
        }
        // After a final "=", token equals the size, for which substr gives an empty string instead
        // of throwing.
        const std::string last = query.substr(token);
        if (at == state::value)
        {
          if (!last.empty())
            value = last;
          if (!name.empty())
            params.emplace_back(std::move(name), std::move(value));
        }
        else if (!last.empty())
        {
          params.emplace_back(last, std::string{});
        }
      }

      bool fill_url(const boost::smatch &result, http::url_content &content)
      {
        if (result[2].matched)
          content.schema = result[2];
        if (result[4].matched)
          content.host = result[4];
        // A group without a match leaves its field as the caller had it, so both callers set the
        // port to 0 first to mean none given.
        if (result[6].matched && !convert_port(result[6], content.port))
          return false;
        if (result[7].matched)
        {
          content.uri = result[7];
          return parse_uri(content.uri, content.uri_parts);
        }
        return true;
      }
    }

    bool parse_uri(const std::string uri, http::uri_content &content)
    {
      // split_query appends, so old parameters would otherwise stay in front.
      content.query_params.clear();
      boost::smatch result;
      if (!boost::regex_search(uri, result, uri_pattern(), boost::match_default))
        return true; // cannot happen: every group may be empty
      if (result[1].matched)
        content.path = result[1];
      if (result[3].matched)
        content.query = result[3];
      if (result[5].matched)
        content.fragment = result[5];
      if (!content.query.empty())
        split_query(content.query, content.query_params);
      return true;
    }

    // The authority runs from after "scheme://" to the first "/"; its last "@"
    // ends the login.
    std::string url_without_login(const std::string &url)
    {
      const std::size_t scheme = url.find("://");
      const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
      const std::size_t end = std::min(url.find('/', start), url.size());
      const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
      if (at == std::string::npos || at < start || at >= end)
        return url;
      return url.substr(0, start) + "***@" + url.substr(at + 1);
    }

    bool parse_url_ipv6(const std::string url, http::url_content &content)
    {
      content.port = 0;
      boost::smatch result;
      if (!boost::regex_search(url, result, bracketed_url_pattern(), boost::match_default))
      {
        // Also reached for ordinary URLs, since parse_url tries this form first; the login is
        // masked because the URL goes to the log.
        MINFO("[PARSE URI] regex not matched for uri: " << url_without_login(url));
        return false;
      }
      return fill_url(result, content);
    }

    bool parse_url(const std::string url, http::url_content &content)
    {
      if (parse_url_ipv6(url, content))
        return true;
      content.port = 0;
      boost::smatch result;
      if (!boost::regex_search(url, result, plain_url_pattern(), boost::match_default))
        return false; // cannot happen: every group may be empty
      return fill_url(result, content);
    }
  }
}
