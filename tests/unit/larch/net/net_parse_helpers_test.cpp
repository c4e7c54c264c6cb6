#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/log_records.h"
#include "net/net_parse_helpers.h"

namespace
{
namespace net_parse_helpers_test
{
using larch::net_utils::http::uri_content;
using larch::net_utils::http::url_content;

namespace
{
  using params_t = std::vector<std::pair<std::string, std::string>>;
}

TEST(parse_url, splits_scheme_host_port_and_rest)
{
  struct case_t
  {
    const char *url;
    bool ok;
    const char *schema;
    const char *host;
    std::uint64_t port;
    const char *uri;
    const char *path;
  };
  const case_t cases[] = {
    {"http://[::1]:38081/json_rpc", true, "http", "::1", 38081, "/json_rpc", "/json_rpc"},
    {"http://127.0.0.1:38081/json_rpc", true, "http", "127.0.0.1", 38081, "/json_rpc", "/json_rpc"},
    {"127.0.0.1:38081", true, "", "127.0.0.1", 38081, "", ""},
    {"https://192.0.2.7", true, "https", "192.0.2.7", 0, "", ""},
    {"host:65536", false, "", "host", 0, "", ""},
    {"host:99999999999999999999", false, "", "host", 0, "", ""},
    {"host:65535", true, "", "host", 65535, "", ""},
    {"host:0", true, "", "host", 0, "", ""},
    {"host:080", true, "", "host", 80, "", ""},
    {"http://host:abc/x", true, "http", "host", 0, ":abc/x", ":abc/x"},
    {"http://host:80abc", true, "http", "host", 80, "abc", "abc"},
    {"user:pass@host", true, "", "user", 0, ":pass@host", ":pass@host"},
    {"host?x=1", true, "", "host?x=1", 0, "", ""},
    {"::1", true, "", "", 0, "::1", "::1"},
    {"http://[::1]:99999/", true, "http", "[", 0, "::1]:99999/", "::1]:99999/"},
    {"http://[a]b]:80", true, "http", "a]b", 80, "", ""},
    {"[::1]", true, "", "::1", 0, "", ""},
    {"HTTPS://Node.Example:443/a?b#c", true, "HTTPS", "Node.Example", 443, "/a?b#c", "/a"},
    {"", true, "", "", 0, "", ""},
  };
  for (const case_t &c : cases)
  {
    url_content url;
    EXPECT_EQ(larch::net_utils::parse_url(c.url, url), c.ok) << c.url;
    if (!c.ok)
      continue;
    EXPECT_EQ(url.schema, c.schema) << c.url;
    EXPECT_EQ(url.host, c.host) << c.url;
    EXPECT_EQ(url.port, c.port) << c.url;
    EXPECT_EQ(url.uri, c.uri) << c.url;
    EXPECT_EQ(url.uri_parts.path, c.path) << c.url;
  }
}

TEST(parse_url_ipv6, only_the_bracketed_form)
{
  url_content url;
  EXPECT_TRUE(larch::net_utils::parse_url_ipv6("https://[fe80::1%2]:443/x?y=1", url));
  EXPECT_EQ(url.host, "fe80::1%2");
  EXPECT_EQ(url.port, 443u);
  EXPECT_EQ(url.uri_parts.query, "y=1");

  for (const char *text : {"127.0.0.1:80", "http://[::1]:99999/", "host"})
  {
    url_content other;
    EXPECT_FALSE(larch::net_utils::parse_url_ipv6(text, other)) << text;
  }
}

TEST(parse_url, logs_the_unbracketed_url_without_its_login)
{
  common_test::log_records records("net:INFO", {"net"});
  struct case_t
  {
    const char *url;
    const char *logged;
  };
  const case_t cases[] = {
    {"127.0.0.1:38081", "127.0.0.1:38081"},
    {"http://user:secret@node.example:80/x@y", "http://***@node.example:80/x@y"},
    {"user:secret@host", "***@host"},
    {"a:b@c@host/", "***@host/"},
    {"host/path@x", "host/path@x"},
    // The bracketed form needs "[" right after the scheme, so a login in
    // front of it is logged too.
    {"http://u:p@[::1]:1/", "http://***@[::1]:1/"},
  };
  for (const case_t &c : cases)
  {
    url_content url;
    larch::net_utils::parse_url(c.url, url);
    EXPECT_EQ(records.messages("net"), std::vector<std::string>{std::string("[PARSE URI] regex not matched for uri: ") + c.logged})
      << c.url;
  }
  url_content bracketed;
  larch::net_utils::parse_url("http://[::1]:1/", bracketed);
  EXPECT_TRUE(records.messages("net").empty());
}

TEST(parse_uri, path_query_fragment_and_parameters)
{
  struct case_t
  {
    const char *uri;
    const char *path;
    const char *query;
    const char *fragment;
    params_t params;
  };
  const case_t cases[] = {
    {"/p?a=1&&b=2", "/p", "a=1&&b=2", "", {{"a", "1"}, {"&b", "2"}}},
    {"?a&b=2", "", "a&b=2", "", {{"a&b", "2"}}},
    {"?flag", "", "flag", "", {{"flag", ""}}},
    {"?a=", "", "a=", "", {{"a", ""}}},
    {"?a=1=2", "", "a=1=2", "", {{"a", "1=2"}}},
    {"?=x", "", "=x", "", {}},
    {"?=x&b=2", "", "=x&b=2", "", {{"", "x"}, {"b", "2"}}},
    {"?a=1&", "", "a=1&", "", {{"a", "1"}}},
    {"?a%20b=c+d", "", "a%20b=c+d", "", {{"a%20b", "c+d"}}},
    {"?a=1&a=2", "", "a=1&a=2", "", {{"a", "1"}, {"a", "2"}}},
    {"x#y?z", "x", "", "y?z", {}},
    {"?#f", "", "", "f", {}},
    {"/json_rpc", "/json_rpc", "", "", {}},
  };
  for (const case_t &c : cases)
  {
    uri_content uri;
    uri.query_params.emplace_back("stale", "pair");
    EXPECT_TRUE(larch::net_utils::parse_uri(c.uri, uri));
    EXPECT_EQ(uri.path, c.path) << c.uri;
    EXPECT_EQ(uri.query, c.query) << c.uri;
    EXPECT_EQ(uri.fragment, c.fragment) << c.uri;
    EXPECT_EQ(uri.query_params, c.params) << c.uri;
  }
}

TEST(parse_url, line_breaks_restart_the_anchor)
{
  // "^" also matches after a line break, and "." takes line breaks: the
  // parser's search semantics, kept because callers depend on the split.
  url_content url;
  EXPECT_TRUE(larch::net_utils::parse_url("http://h:1/a\nb", url));
  EXPECT_EQ(url.host, "h");
  EXPECT_EQ(url.uri, "/a\nb");
}

TEST(parse_url, concurrent_first_use)
{
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&ok, i] {
      for (int n = 0; n < 200; ++n)
      {
        url_content url;
        ok[i] += larch::net_utils::parse_url("https://[::1]:8443/x?a=b", url) && url.port == 8443 && url.host == "::1";
      }
    });
  for (std::thread &t : threads)
    t.join();
  for (int v : ok)
    EXPECT_EQ(v, 200);
}
}  // namespace net_parse_helpers_test
}
