/*
 * Looks up DNS records through libunbound and reports with each answer whether DNSSEC covered it
 * and whether it validated. A resolver owns one libunbound context, set up from DNS_PUBLIC or the
 * system settings and replaced by well-known servers over TCP when a probe lookup does not
 * validate. The lookups by type go through get_record, which hands raw record data to a reader
 * function and collects the texts. The shared instance() serves the OpenAlias lookup and a vote
 * over TXT records fetched in parallel from several hosts.
 */
#include "common/dns_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <unbound.h>

#include "common/dns_config.h"
#include "common/threadpool.h"
#include "crypto/random.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "net.dns"

namespace
{
  constexpr int dns_class_in = 1;
  constexpr int dns_type_a = 1;
  constexpr int dns_type_txt = 16;
  constexpr int dns_type_aaaa = 28;
  constexpr int dns_type_tlsa = 52;

  // Set up before main, so that concurrent first callers of instance() all
  // find it.
  std::mutex instance_lock;

  const char *type_name(int record_type)
  {
    switch (record_type)
    {
    case dns_type_a:
      return "A";
    case dns_type_txt:
      return "TXT";
    case dns_type_aaaa:
      return "AAAA";
    case dns_type_tlsa:
      return "TLSA";
    default:
      return "unknown";
    }
  }

  std::string join(const std::vector<std::string> &items, const char *separator)
  {
    std::string out;
    for (const std::string &item : items)
    {
      if (!out.empty())
        out += separator;
      out += item;
    }
    return out;
  }

  std::vector<std::string> builtin_resolvers()
  {
    return std::vector<std::string>(std::begin(tools::dns_config::public_resolvers),
                                    std::end(tools::dns_config::public_resolvers));
  }

  // Forwarding over TCP only: resolvers on the path that drop or mangle UDP
  // answers with signatures are the usual reason DNSSEC fails.
  void use_forwarders_over_tcp(ub_ctx *ctx, const std::vector<std::string> &addresses)
  {
    for (const std::string &address : addresses)
      ub_ctx_set_fwd(ctx, address.c_str());
    ub_ctx_set_option(ctx, "do-udp:", "no");
    ub_ctx_set_option(ctx, "do-tcp:", "yes");
  }

  // A number of the dotted quad as an address parser reads it: digits only,
  // no leading zero. Anything else would make the forwarder setting fail, and
  // the library would then quietly resolve from the root servers instead of
  // the resolver the user named.
  bool is_plain_decimal(const std::string &text)
  {
    // Only the form is checked here: "0" and "999" pass, "01" does not. The upper limit of 255 is
    // left to parse_dns_public.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
      return false;
    for (const char c : text)
      if (c < '0' || c > '9')
        return false;
    return true;
  }

  bool is_plain_dotted_quad(const std::string &text)
  {
    std::size_t start = 0;
    for (int field = 0; field < 4; ++field)
    {
      const std::size_t dot = text.find('.', start);
      const bool last = field == 3;
      // The first three fields need a dot after them and the fourth must have none: "1.2.3" stops
      // at the third field, "1.2.3.4.5" at the fourth.
      if (last != (dot == std::string::npos))
        return false;
      if (!is_plain_decimal(text.substr(start, last ? std::string::npos : dot - start)))
        return false;
      start = dot + 1;
    }
    return true;
  }
}

namespace tools
{
  // Freeing this object does not free the context, so the destructor and the move assignment of
  // DNSResolver call ub_ctx_delete first. The pointer is null when ub_ctx_create failed.
  struct DNSResolverData
  {
    ub_ctx *m_ub_context = nullptr;
  };

  boost::optional<std::string> ipv4_to_string(const char *src, std::size_t len)
  {
    if (len < 4)
    {
      MERROR("Invalid IPv4 address: " << std::string(src, len));
      return boost::none;
    }
    const unsigned char *b = reinterpret_cast<const unsigned char *>(src);
    std::string out;
    for (int i = 0; i < 4; ++i)
    {
      if (i)
        out += '.';
      out += std::to_string(b[i]);
    }
    return out;
  }

  // Each pair of bytes, high byte first, becomes one hexadecimal group without leading zeros: 20
  // 01 0D B8 starts the text "2001:db8", and a zero pair prints as "0".
  boost::optional<std::string> ipv6_to_string(const char *src, std::size_t len)
  {
    if (len < 16)
    {
      MERROR("Invalid IPv6 address: " << std::string(src, len));
      return boost::none;
    }
    const unsigned char *b = reinterpret_cast<const unsigned char *>(src);
    std::string out;
    char group[8];
    for (int i = 0; i < 8; ++i)
    {
      std::snprintf(group, sizeof(group), "%x", (b[2 * i] << 8) | b[2 * i + 1]);
      if (i)
        out += ':';
      out += group;
    }
    return out;
  }

  // Walks pairs of a length byte and its text: 03 'a' 'b' 'c' 02 'd' 'e' gives "abcde". A lone
  // zero length byte gives an empty text, not none, so get_record keeps it.
  boost::optional<std::string> txt_to_string(const char *src, std::size_t len)
  {
    if (len == 0)
      return boost::none;
    // Long TXT values (keys, several tagged fields) are split by publishers
    // into character-strings of at most 255 bytes; the value is their join.
    // A length byte that overruns the data takes what is there.
    std::string out;
    std::size_t pos = 0;
    while (pos < len)
    {
      const std::size_t declared = static_cast<unsigned char>(src[pos++]);
      // Capped at the bytes left, so that append stays inside the data: a declared 5 with 2 bytes
      // left takes 2.
      const std::size_t take = declared < len - pos ? declared : len - pos;
      out.append(src + pos, take);
      pos += take;
    }
    return out;
  }

  // A TLSA record begins with three one-byte fields, so four bytes is the least that carries
  // association data. The result is binary and may contain zero bytes.
  boost::optional<std::string> tlsa_to_string(const char *src, std::size_t len)
  {
    if (len < 4)
      return boost::none;
    return std::string(src, len);
  }

  // The table must end in a null pointer, which stops the loop. libunbound accepts trust anchors
  // only before a context's first lookup, so this has to run ahead of any get_record on it.
  void add_anchors(ub_ctx *ctx)
  {
    // Only the built-in root keys: an answer counts as DNSSEC-valid when it
    // chains up to one of them, never to a key some file on the machine names.
    for (const char *const *anchor = dns_config::root_trust_anchors; *anchor; ++anchor)
    {
      MINFO("adding trust anchor: " << *anchor);
      ub_ctx_add_ta(ctx, *anchor);
    }
  }

  // A usable DNS_PUBLIC gives forwarders over TCP, an unusable one the system settings, both
  // without a probe; only when it is unset are the system settings tested. If no context can be
  // created, the object still exists and its lookups return nothing.
  DNSResolver::DNSResolver() : m_data(new DNSResolverData())
  {
    std::vector<std::string> public_addresses;
    const char *dns_public = std::getenv("DNS_PUBLIC");
    if (dns_public)
    {
      public_addresses = dns_utils::parse_dns_public(dns_public);
      if (!public_addresses.empty())
        MCINFO("global", "Using public DNS server(s): " << join(public_addresses, ", ") << " (TCP)");
      else
        MERROR("Failed to parse DNS_PUBLIC");
    }

    m_data->m_ub_context = ub_ctx_create();
    if (!m_data->m_ub_context)
    {
      MERROR("Failed to create the DNS resolver context");
      return;
    }

    if (!public_addresses.empty())
    {
      use_forwarders_over_tcp(m_data->m_ub_context, public_addresses);
      add_anchors(m_data->m_ub_context);
      return;
    }

    ub_ctx_resolvconf(m_data->m_ub_context, nullptr);
    ub_ctx_hosts(m_data->m_ub_context, nullptr);
    add_anchors(m_data->m_ub_context);

    // A user who named resolvers chose them; only the system's own path is
    // second-guessed.
    if (dns_public)
      return;
    // The probe runs on this half-built object, which works because m_data and its context are
    // already in place. A failed lookup, an unsigned answer and a bogus one all leave valid false
    // and lead to the fallback.
    bool available = false, valid = false;
    get_record(dns_config::probe_name, dns_type_txt, txt_to_string, available, valid);
    if (valid)
      return;
    MINFO("Failed to verify DNSSEC record from " << dns_config::probe_name
                                                 << ", falling back to TCP with well known DNSSEC resolvers");
    // The probe has fixed the configuration of the old context, so setting forwarders needs a
    // fresh one. The fallback is not probed again.
    ub_ctx_delete(m_data->m_ub_context);
    m_data->m_ub_context = ub_ctx_create();
    if (!m_data->m_ub_context)
    {
      MERROR("Failed to create the DNS resolver context");
      return;
    }
    add_anchors(m_data->m_ub_context);
    use_forwarders_over_tcp(m_data->m_ub_context, builtin_resolvers());
  }

  DNSResolver::~DNSResolver()
  {
    if (m_data && m_data->m_ub_context)
      ub_ctx_delete(m_data->m_ub_context);
  }

  DNSResolver::DNSResolver(DNSResolver &&other) noexcept = default;
  DNSResolver &DNSResolver::operator=(DNSResolver &&other) noexcept
  {
    // Without this check a move onto itself would delete the context and then keep the pointer to
    // it.
    if (this != &other)
    {
      if (m_data && m_data->m_ub_context)
        ub_ctx_delete(m_data->m_ub_context);
      m_data = std::move(other.m_data);
    }
    return *this;
  }

  DNSResolver &DNSResolver::instance()
  {
    // Other callers wait here while the first one builds the resolver, probe included. Lookups on
    // the returned reference run outside this lock.
    std::lock_guard<std::mutex> lock(instance_lock);
    static DNSResolver resolver;
    return resolver;
  }

  DNSResolver DNSResolver::create()
  {
    return DNSResolver();
  }

  // The flags are reset first, so every early return leaves them false with an empty list. A
  // failed lookup therefore looks the same as an unsigned name without records.
  std::vector<std::string> DNSResolver::get_record(const std::string &url, int record_type, record_reader reader,
                                                   bool &dnssec_available, bool &dnssec_valid)
  {
    std::vector<std::string> addresses;
    dnssec_available = false;
    dnssec_valid = false;
    MDEBUG("Performing DNSSEC " << type_name(record_type) << " record query for " << url);
    if (!m_data || !m_data->m_ub_context)
      return addresses;

    ub_result *result = nullptr;
    if (ub_resolve(m_data->m_ub_context, url.c_str(), record_type, dns_class_in, &result) != 0)
    {
      if (result)
        ub_resolve_free(result);
      return addresses;
    }

    // An unsigned answer sets neither secure nor bogus, so both flags stay false. A validated one
    // gives true and true, a bogus one is available but not valid.
    dnssec_available = result->secure || result->bogus;
    dnssec_valid = result->secure && !result->bogus;
    if (dnssec_available && !dnssec_valid)
      MWARNING("Invalid DNSSEC " << type_name(record_type) << " record signature for " << url << ": "
                                 << (result->why_bogus ? result->why_bogus : ""));

    if (result->havedata)
    {
      for (std::size_t i = 0; result->data[i] != nullptr; ++i)
      {
        boost::optional<std::string> text = reader(result->data[i], static_cast<std::size_t>(result->len[i]));
        if (text)
        {
          MINFO("Found " << type_name(record_type) << " record for " << url);
          addresses.push_back(std::move(*text));
        }
      }
    }
    ub_resolve_free(result);
    return addresses;
  }

  std::vector<std::string> DNSResolver::get_ipv4_addresses(const std::string &url, bool &dnssec_available,
                                                           bool &dnssec_valid)
  {
    return get_record(url, dns_type_a, ipv4_to_string, dnssec_available, dnssec_valid);
  }

  std::vector<std::string> DNSResolver::get_ipv6_addresses(const std::string &url, bool &dnssec_available,
                                                           bool &dnssec_valid)
  {
    return get_record(url, dns_type_aaaa, ipv6_to_string, dnssec_available, dnssec_valid);
  }

  std::vector<std::string> DNSResolver::get_txt_record(const std::string &url, bool &dnssec_available,
                                                       bool &dnssec_valid)
  {
    return get_record(url, dns_type_txt, txt_to_string, dnssec_available, dnssec_valid);
  }

  std::vector<std::string> DNSResolver::get_tlsa_tcp_record(const std::string &url, const std::string &port,
                                                            bool &dnssec_available, bool &dnssec_valid)
  {
    return get_record("_" + port + "._tcp." + url, dns_type_tlsa, tlsa_to_string, dnssec_available, dnssec_valid);
  }

  std::string DNSResolver::oa_address_to_dns_name(const std::string &oa_addr) const
  {
    std::string name = oa_addr;
    const std::size_t at = name.find('@');
    if (at != std::string::npos)
      name[at] = '.';
    return name;
  }

  namespace dns_utils
  {
    std::vector<std::string> parse_dns_public(const char *s)
    {
      unsigned ip0, ip1, ip2, ip3;
      char trailing;
      if (!std::strcmp(s, "tcp"))
      {
        std::vector<std::string> dns_public_addr = builtin_resolvers();
        MWARNING("Using default public DNS server(s): " << join(dns_public_addr, ", ") << " (TCP)");
        return dns_public_addr;
      }
      if (std::sscanf(s, "tcp://%u.%u.%u.%u%c", &ip0, &ip1, &ip2, &ip3, &trailing) == 4)
      {
        const std::string address(s + 6);
        if (ip0 > 255 || ip1 > 255 || ip2 > 255 || ip3 > 255 || !is_plain_dotted_quad(address))
        {
          MERROR("Invalid IP: " << s << ", using default");
          return {};
        }
        return {address};
      }
      MERROR("Invalid DNS_PUBLIC contents, ignored");
      return {};
    }

    std::string address_from_txt_record(const std::string &s)
    {
      const std::string::size_type tag = s.find("oa1:cvn");
      if (tag == std::string::npos)
        return std::string();
      static const std::string key = "recipient_address=";
      // Searched from the tag onwards, so a key that stands before the tag is ignored. The value
      // must be closed by a semicolon.
      const std::string::size_type key_pos = s.find(key, tag);
      if (key_pos == std::string::npos)
        return std::string();
      const std::string::size_type start = key_pos + key.size();
      const std::string::size_type end = s.find(';', start);
      if (end == std::string::npos)
        return std::string();
      // Standard and integrated addresses: 95 and 106 characters on the test
      // and staging networks, 97 and 108 on the main network, whose prefix
      // takes one more varint byte. Which network it is, the address parser
      // checks.
      const std::string::size_type length = end - start;
      if (length != 95 && length != 97 && length != 106 && length != 108)
        return std::string();
      return s.substr(start, length);
    }

    // Candidates keep the order of the records, duplicates included. dnssec_valid speaks for the
    // whole answer, not for a single address.
    std::vector<std::string> addresses_from_url(const std::string &url, bool &dnssec_valid)
    {
      std::vector<std::string> addresses;
      DNSResolver &resolver = DNSResolver::instance();
      bool dnssec_available = false;
      bool valid = false;
      const std::vector<std::string> records =
        resolver.get_record(resolver.oa_address_to_dns_name(url), dns_type_txt, txt_to_string, dnssec_available, valid);
      dnssec_valid = dnssec_available && valid;
      for (const std::string &record : records)
      {
        std::string address = address_from_txt_record(record);
        if (!address.empty())
          addresses.push_back(std::move(address));
      }
      return addresses;
    }

    // dns_confirm must hold a callable, since an empty std::function throws once there are
    // candidates.
    std::string get_account_address_as_str_from_url(const std::string &url, bool &dnssec_valid,
                                                    const confirm_callback &dns_confirm)
    {
      const std::vector<std::string> addresses = addresses_from_url(url, dnssec_valid);
      if (addresses.empty())
      {
        MERROR("wrong address: " << url);
        return std::string();
      }
      return dns_confirm(url, addresses, dnssec_valid);
    }

    bool load_txt_records_from_dns(std::vector<std::string> &good_records, const std::vector<std::string> &dns_urls)
    {
      const std::size_t n = dns_urls.size();
      if (n == 0)
        return false;

      // One element per host, each written by its own job only; the flags are
      // plain bools, not bits packed together, because jobs write them at the
      // same time.
      struct host_answer
      {
        // A set, so that hosts agree whatever order their records arrive in and however often one
        // repeats.
        std::set<std::string> records;
        bool available = false;
        bool valid = false;
      };
      std::vector<host_answer> answers(n);

      // Where the walk below starts, so that no host always comes first.
      const std::size_t first = static_cast<std::size_t>(crypto::random_index(n));

      tools::threadpool &pool = tools::threadpool::io_instance();
      tools::threadpool::waiter waiter(pool);
      for (std::size_t i = 0; i < n; ++i)
      {
        // Each job has its own copy of dns_urls but writes to answers by reference, so this
        // function must not return before the jobs are done.
        pool.submit(&waiter, [i, dns_urls, &answers] {
          host_answer &answer = answers[i];
          const std::vector<std::string> records = DNSResolver::instance().get_record(
            dns_urls[i], dns_type_txt, txt_to_string, answer.available, answer.valid);
          answer.records.insert(records.begin(), records.end());
        });
      }
      waiter.wait();

      for (std::size_t k = 0; k < n; ++k)
      {
        // With n = 3 and first = 2 the walk goes 2, 0, 1. It compares no hosts, so the start
        // affects only the order of the log lines.
        const std::size_t i = (first + k) % n;
        if (!answers[i].available)
        {
          answers[i].records.clear();
          MDEBUG("DNSSEC not available for hostname: " << dns_urls[i] << ", skipping.");
        }
        if (!answers[i].valid)
        {
          answers[i].records.clear();
          MDEBUG("DNSSEC validation failed for hostname: " << dns_urls[i] << ", skipping.");
        }
      }

      std::size_t num_valid = 0;
      std::map<std::set<std::string>, std::size_t> counts;
      for (const host_answer &answer : answers)
      {
        // Covers the hosts cleared above and those whose valid answer held no TXT records; neither
        // joins the vote.
        if (answer.records.empty())
          continue;
        ++num_valid;
        // The key is a host's whole record set, so sets that differ in one record count apart: {a,
        // b}, {a, b} and {a} give 2 and 1.
        ++counts[answer.records];
      }
      if (num_valid < 2)
      {
        MWARNING("WARNING: no two valid DNS TXT records were received");
        return false;
      }

      const std::set<std::string> *best = nullptr;
      std::size_t best_count = 0;
      for (const auto &entry : counts)
      {
        // best points at a key inside counts, so the map must not change from here on. A tie keeps
        // the first set, but cannot pass the majority test below.
        if (entry.second > best_count)
        {
          best = &entry.first;
          best_count = entry.second;
        }
      }
      MDEBUG("Found " << best_count << "/" << n << " matching records from " << num_valid << " valid records");
      // The majority is of all hosts asked, not of those that answered: 5 hosts need 3 matches,
      // and so do 4. Two matches out of 5 fail even if the other hosts gave nothing.
      if (best_count < n / 2 + 1)
      {
        MWARNING("WARNING: no majority of DNS TXT records matched (only " << best_count << "/" << n << ")");
        return false;
      }
      good_records.assign(best->begin(), best->end());
      return true;
    }
  }
}
