// DNS answers and DNS_PUBLIC are outside text: the record readers, the
// OpenAlias reader, the DNS_PUBLIC parser and the update-record walk must take
// any bytes, and what they hand back must be what their callers rely on.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/dns_utils.h"
#include "common/updates.h"
#include "misc_log_ex.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  const bool quiet = [] {
    el::ext::Loggers::setCategories("*:FATAL", true);
    return true;
  }();

  bool is_release_hash(const std::string &h)
  {
    if (h.size() != 64)
      return false;
    for (const char c : h)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
        return false;
    return true;
  }

  std::vector<std::string> split_lines(const std::string &text)
  {
    std::vector<std::string> lines;
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos)
    {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  (void)quiet;
  const char *bytes = reinterpret_cast<const char *>(data);
  const std::string text(bytes, size);

  // Readers get the record data exactly as the library hands it over.
  if (const boost::optional<std::string> v4 = tools::ipv4_to_string(bytes, size))
  {
    unsigned char back[4];
    require(size >= 4 && inet_pton(AF_INET, v4->c_str(), back) == 1 && !std::memcmp(back, data, 4));
  }
  else
    require(size < 4);
  if (const boost::optional<std::string> v6 = tools::ipv6_to_string(bytes, size))
  {
    unsigned char back[16];
    require(size >= 16 && inet_pton(AF_INET6, v6->c_str(), back) == 1 && !std::memcmp(back, data, 16));
    require(v6->find("::") == std::string::npos);
  }
  else
    require(size < 16);
  if (const boost::optional<std::string> txt = tools::txt_to_string(bytes, size))
    require(size > 0 && txt->size() < size);
  else
    require(size == 0);
  if (const boost::optional<std::string> tlsa = tools::tlsa_to_string(bytes, size))
    require(*tlsa == text);
  else
    require(size < 4);

  const std::string address = tools::dns_utils::address_from_txt_record(text);
  if (!address.empty())
  {
    const std::size_t n = address.size();
    require(n == 95 || n == 97 || n == 106 || n == 108);
    const std::size_t tag = text.find("oa1:cvn");
    require(tag != std::string::npos);
    const std::size_t at = text.find(address + ";", tag);
    require(at != std::string::npos && address.find(';') == std::string::npos);
  }

  // DNS_PUBLIC ends at its first NUL, as the environment hands it over.
  const std::string value(text.c_str());
  const std::vector<std::string> servers = tools::dns_utils::parse_dns_public(value.c_str());
  if (value == "tcp")
    require(servers.size() == 5);
  else if (!servers.empty())
  {
    unsigned char back[4];
    require(servers.size() == 1 && "tcp://" + servers[0] == value);
    require(inet_pton(AF_INET, servers[0].c_str(), back) == 1);
  }

  // The first two lines name the software and the build tag; the rest are
  // the records.
  std::vector<std::string> records = split_lines(text);
  const std::string software = records[0];
  const std::string buildtag = records.size() > 1 ? records[1] : std::string();
  records.erase(records.begin(), records.begin() + (records.size() > 1 ? 2 : 1));
  std::string version = "unset", hash = "unset";
  if (tools::find_update_in_records(records, software, buildtag, version, hash))
  {
    require(is_release_hash(hash));
    bool listed = false;
    for (const std::string &r : records)
      listed = listed || r == software + ":" + buildtag + ":" + version + ":" + hash;
    require(listed);
  }
  else
    require(version == "unset" && hash == "unset");
  return 0;
}
