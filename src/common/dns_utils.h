// DNSSEC-validating DNS lookups over libunbound, OpenAlias address lookup and
// the fetch of TXT records that several independent hosts must agree on.
//
// Every answer carries two flags: whether DNSSEC covered it and whether it
// validated. Records come back whatever the flags say; trusting them is the
// caller's decision.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>

struct ub_ctx;

namespace tools
{
  // Readers turn one record's data into text; none skips the record.
  boost::optional<std::string> ipv4_to_string(const char *src, std::size_t len);
  // All eight groups, never "::".
  boost::optional<std::string> ipv6_to_string(const char *src, std::size_t len);
  // The character-strings of the record joined into one text.
  boost::optional<std::string> txt_to_string(const char *src, std::size_t len);
  // The raw record data.
  boost::optional<std::string> tlsa_to_string(const char *src, std::size_t len);

  // Installs the root zone's trust anchors of the built-in table.
  void add_anchors(ub_ctx *ctx);

  struct DNSResolverData;

  class DNSResolver
  {
  public:
    using record_reader = boost::optional<std::string> (*)(const char *, std::size_t);

    // The process-wide resolver; the first call builds it, probe included.
    static DNSResolver &instance();
    // A resolver of its own, built the same way.
    static DNSResolver create();

    ~DNSResolver();
    DNSResolver(DNSResolver &&other) noexcept;
    DNSResolver &operator=(DNSResolver &&other) noexcept;
    DNSResolver(const DNSResolver &) = delete;
    DNSResolver &operator=(const DNSResolver &) = delete;

    // The reader's texts in the order the library delivered the records.
    std::vector<std::string> get_record(const std::string &url, int record_type, record_reader reader,
                                        bool &dnssec_available, bool &dnssec_valid);
    std::vector<std::string> get_ipv4_addresses(const std::string &url, bool &dnssec_available, bool &dnssec_valid);
    std::vector<std::string> get_ipv6_addresses(const std::string &url, bool &dnssec_available, bool &dnssec_valid);
    std::vector<std::string> get_txt_record(const std::string &url, bool &dnssec_available, bool &dnssec_valid);
    // The TLSA records of the TCP service on `port` ("_port._tcp.url").
    std::vector<std::string> get_tlsa_tcp_record(const std::string &url, const std::string &port,
                                                 bool &dnssec_available, bool &dnssec_valid);

    // "name@domain" -> "name.domain"; only the first "@" is replaced.
    std::string oa_address_to_dns_name(const std::string &oa_addr) const;

  private:
    DNSResolver();

    std::unique_ptr<DNSResolverData> m_data;
  };

  namespace dns_utils
  {
    // (the name as typed, candidate addresses, DNSSEC valid) -> the chosen
    // address, empty for none.
    using confirm_callback =
      std::function<std::string(const std::string &, const std::vector<std::string> &, bool)>;

    // The value of DNS_PUBLIC -> resolver addresses; empty when unusable.
    std::vector<std::string> parse_dns_public(const char *s);

    // The address of one OpenAlias record, or empty.
    std::string address_from_txt_record(const std::string &s);
    // dnssec_valid is true only for an answer that DNSSEC covered and validated.
    std::vector<std::string> addresses_from_url(const std::string &url, bool &dnssec_valid);
    // The callback's choice among the candidates; it is not called when there
    // are none. Candidates from records that failed validation still reach it,
    // with dnssec_valid false: the callback must ask before using them.
    std::string get_account_address_as_str_from_url(const std::string &url, bool &dnssec_valid,
                                                    const confirm_callback &dns_confirm);

    // True with the sorted records that a majority of all hosts returned, at
    // least two of them with valid DNSSEC; false leaves `good_records` as it was.
    bool load_txt_records_from_dns(std::vector<std::string> &good_records, const std::vector<std::string> &dns_urls);
  }
}
