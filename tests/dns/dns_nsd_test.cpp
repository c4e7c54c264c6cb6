// The DNS resolver, OpenAlias, the agreed TXT fetch and the update check
// against the zones that run.sh signs and serves on 127.0.0.1 inside a network
// namespace of their own. run.sh starts this program once per setup
// (CORVAN_DNS_TEST_SETUP); each test runs in the setup it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dns_config.h"
#include "common/dns_utils.h"
#include "common/updates.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "log_records.h"

namespace
{
  // The zones' contents, as run.sh writes them.
  const std::string addr_a =
    "9tMzK3JFsDCE33SXhqvAm7WRya8UXjG2fc7sDX76Dcc7KbkumZap1pcayYGoJKyDQRNKN4d93MYvnFyNFXofQMwkCsBHtwy";
  // Published in the tampered zone, so that its appearance in a result shows that the bogus record
  // itself was handed back.
  const std::string addr_b =
    "9xFyZNA51rzEj5bK5NDjL1XMg5UGnVPYpXDqs2XBzU85A9mr75qdZavW58VcGenv1Q4A8YRfbCyyiGC9in8iMxJrC2xE5ic";
  const std::string hash_new = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hash_old = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  // The hash that must win when two records name the same version.
  const std::string hash_dup2 = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  // One digit short of the 64 that a SHA-256 hash takes in hex.
  const std::string hash_63 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde";
  // 64 characters long, so a check of the length alone would accept it; the dash has to be caught
  // as no hex digit.
  const std::string hash_dash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd-f";

  // Record type numbers as the DNS protocol assigns them.
  constexpr int type_a = 1;
  constexpr int type_txt = 16;
  constexpr int type_aaaa = 28;

  // DEBUG is needed for net.dns because many of the expected lines, such as the match counts, are
  // logged at that level.
  const char *const dns_categories = "net.dns:DEBUG,global:INFO,updates:DEBUG";

  // Gives an empty string when the variable is unset, which main takes as a reason not to run at
  // all.
  std::string setup()
  {
    const char *s = std::getenv("CORVAN_DNS_TEST_SETUP");
    return s ? s : "";
  }

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body and
// ahead of any DNS work. The name has to be a string literal, since it is joined with the literals
// around it.
#define RUN_IN_SETUP(name)                                                                                   \
  do                                                                                                         \
  {                                                                                                          \
    if (setup() != name)                                                                                     \
      GTEST_SKIP() << "runs in the \"" name "\" setup of run.sh";                                            \
  } while (0)

  // Sets DNS_PUBLIC (or unsets it for null) while it lives.
  class dns_public_value
  {
  public:
    // Has to be constructed before the resolver whose mode it should decide, because the variable
    // is read while a resolver is created.
    explicit dns_public_value(const char *value)
    {
      if (const char *old = std::getenv("DNS_PUBLIC"))
        m_saved = old;
      if (value)
        setenv("DNS_PUBLIC", value, 1);
      else
        unsetenv("DNS_PUBLIC");
    }
    // An empty saved value stands for a variable that was not set. That is the usual case, as main
    // clears DNS_PUBLIC before the tests start.
    ~dns_public_value()
    {
      if (m_saved.empty())
        unsetenv("DNS_PUBLIC");
      else
        setenv("DNS_PUBLIC", m_saved.c_str(), 1);
    }

  private:
    std::string m_saved;
  };

  // Returns a number rather than a yes or no, so that a line logged twice fails an expectation of
  // one.
  std::size_t count(const std::vector<common_test::record> &records, const std::string &category,
                    const std::string &message)
  {
    std::size_t n = 0;
    for (const common_test::record &r : records)
      if (r.category == category && r.message == message)
        ++n;
    return n;
  }

  // For messages whose tail varies, such as a validation reason. A message shorter than the prefix
  // compares unequal and is not counted.
  std::size_t count_prefixed(const std::vector<common_test::record> &records, const std::string &category,
                             const std::string &prefix)
  {
    std::size_t n = 0;
    for (const common_test::record &r : records)
      if (r.category == category && r.message.compare(0, prefix.size(), prefix) == 0)
        ++n;
    return n;
  }

  // Records of one name may arrive in any order, so answers are sorted before they are compared;
  // expected lists must then be written in sorted order.
  std::vector<std::string> sorted(std::vector<std::string> v)
  {
    std::sort(v.begin(), v.end());
    return v;
  }

  // These two lines tell the tests whether a resolver sent its probe and whether it then gave up
  // on the system's servers.
  const std::string probe_query = std::string("Performing DNSSEC TXT record query for ") + tools::dns_config::probe_name;
  const std::string fallback_line = std::string("Failed to verify DNSSEC record from ") +
                                    tools::dns_config::probe_name +
                                    ", falling back to TCP with well known DNSSEC resolvers";
}

// ---- the resolver ---------------------------------------------------------

TEST(dns_nsd, answers_carry_the_dnssec_verdict_in_system_and_public_mode)
{
  RUN_IN_SETUP("zones");
  struct case_t
  {
    const char *name;
    int type;
    std::vector<std::string> records;
    // Together with valid this gives three verdicts: signed and proved (true, true), signed but
    // bogus (true, false), and unsigned (false, false).
    bool available;
    bool valid;
    // Null demands that no "Invalid DNSSEC" line appears at all, which also holds for unsigned
    // names.
    const char *warning; // the why_bogus text follows it
  };
  const case_t cases[] = {
    {"donate.signed.example", type_txt, {"oa1:cvn recipient_address=" + addr_a + "; recipient_name=Signed;"}, true,
     true, nullptr},
    {"split.signed.example", type_txt, {"first part second part"}, true, true, nullptr},
    {"abc.signed.example", type_txt, {"abc"}, true, true, nullptr},
    {"host.signed.example", type_a, {"192.0.2.1"}, true, true, nullptr},
    {"host.signed.example", type_aaaa, {"2001:db8:0:0:1:0:0:1"}, true, true, nullptr},
    // The absence is proved by signed denial.
    {"nothere.signed.example", type_txt, {}, true, true, nullptr},
    // Bogus answers still hand back their records: trusting them is the
    // caller's decision.
    {"donate.tampered.example", type_txt, {"oa1:cvn recipient_address=" + addr_b + "; recipient_name=Tampered;"}, true,
     false, "Invalid DNSSEC TXT record signature for donate.tampered.example: "},
    {"a1.wrongds.example", type_txt, {"alpha", "beta"}, true, false,
     "Invalid DNSSEC TXT record signature for a1.wrongds.example: "},
    {"donate.unsigned.example", type_txt, {"oa1:cvn recipient_address=" + addr_a + "; recipient_name=Unsigned;"},
     false, false, nullptr},
    {"nothere.unsigned.example", type_txt, {}, false, false, nullptr},
  };

  struct mode_t
  {
    const char *label;
    // The shared resolver stands for system mode; the public one must be created separately, since
    // a singleton cannot change its mode later.
    bool singleton;
    const char *dns_public;
  };
  const mode_t modes[] = {{"system", true, nullptr}, {"public", false, "tcp://127.0.0.1"}};
  for (const mode_t &mode : modes)
  {
    dns_public_value env(mode.dns_public);
    common_test::log_records logs(dns_categories, {"net.dns", "global"});
    tools::DNSResolver own = tools::DNSResolver::create();
    tools::DNSResolver &resolver = mode.singleton ? tools::DNSResolver::instance() : own;
    // Drops what the creation logged, so that the counts below concern the queries alone.
    logs.take();
    for (const case_t &c : cases)
    {
      // Both flags start as the opposite of what is expected, so a call that leaves one unwritten
      // fails the test.
      bool available = !c.available, valid = !c.valid;
      // The converter has to fit the record type, because it turns the raw record data into text:
      // four address bytes for A, sixteen for AAAA, and length-prefixed pieces for TXT. That is
      // how "split" arrives as one joined string.
      const std::vector<std::string> got = resolver.get_record(
        c.name, c.type, c.type == type_a ? tools::ipv4_to_string
                      : c.type == type_aaaa ? tools::ipv6_to_string : tools::txt_to_string,
        available, valid);
      const std::vector<common_test::record> records = logs.take();
      SCOPED_TRACE(std::string(mode.label) + " " + c.name);
      EXPECT_EQ(c.records, sorted(got));
      EXPECT_EQ(c.available, available);
      EXPECT_EQ(c.valid, valid);
      if (c.warning)
      {
        // ASSERT rather than EXPECT: without exactly one such line the loop below would have
        // nothing meaningful to inspect.
        ASSERT_EQ(1u, count_prefixed(records, "net.dns", c.warning));
        for (const common_test::record &r : records)
          if (r.message.compare(0, std::strlen(c.warning), c.warning) == 0)
          {
            EXPECT_EQ(el::Level::Warning, r.level);
            // libunbound's reason follows.
            EXPECT_NE(std::string::npos, r.message.find("validation failure <", std::strlen(c.warning))) << r.message;
          }
      }
      else
      {
        EXPECT_EQ(0u, count_prefixed(records, "net.dns", "Invalid DNSSEC"));
      }
      // One line is logged for each record returned: two for a1.wrongds.example, although its
      // signature fails, and none for the names that do not exist.
      EXPECT_EQ(got.size(), count(records, "net.dns",
                                  std::string("Found ") + (c.type == type_a ? "A" : c.type == type_aaaa ? "AAAA" : "TXT") +
                                    " record for " + c.name));
    }

    bool available = false, valid = false;
    const std::vector<std::string> tlsa = resolver.get_tlsa_tcp_record("host.signed.example", "443", available, valid);
    // TLSA data is compared as raw bytes: three leading bytes and then 4 * 8 = 32 bytes of data,
    // 35 in all.
    std::string expected_tlsa("\x03\x01\x01", 3);
    for (int i = 0; i < 4; ++i)
      expected_tlsa += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    EXPECT_EQ(std::vector<std::string>{expected_tlsa}, tlsa) << mode.label;
    EXPECT_TRUE(available && valid) << mode.label;
  }
}

TEST(dns_nsd, hosts_file_answers_in_system_mode_without_dnssec)
{
  RUN_IN_SETUP("zones");
  // Both flags start true, so the lookup has to clear them: an entry of the hosts file has no
  // signature to vouch for it.
  bool available = true, valid = true;
  EXPECT_EQ(std::vector<std::string>{"192.0.2.7"},
            tools::DNSResolver::instance().get_ipv4_addresses("hostsfile.example", available, valid));
  EXPECT_FALSE(available);
  EXPECT_FALSE(valid);
}

TEST(dns_nsd, dns_public_chooses_the_mode_and_only_system_mode_probes)
{
  RUN_IN_SETUP("zones");
  // The order matters, since the list is compared as part of whole log messages.
  const std::string defaults = "9.9.9.9, 149.112.112.112, 1.1.1.1, 1.0.0.1, 8.8.8.8";
  struct case_t
  {
    const char *value; // null: unset
    // Each listed line must appear exactly once; further lines are not forbidden by this list.
    std::vector<std::pair<std::string, std::string>> lines; // category, message
    bool probes;
    bool answers_locally; // false: it forwards to the public resolvers, not queried here
  };
  // Only the unset variable leads to a probe. A value that is set but rejected, even an empty one,
  // suppresses it, yet such a resolver still answers from the local zones. Plain "tcp" is accepted
  // and selects the default servers. An octet of 256, a leading zero as in "01", a port, a
  // trailing space and capital letters are all rejected.
  const case_t cases[] = {
    {nullptr, {}, true, true},
    {"tcp://127.0.0.1", {{"global", "Using public DNS server(s): 127.0.0.1 (TCP)"}}, false, true},
    {"tcp",
     {{"net.dns", "Using default public DNS server(s): " + defaults + " (TCP)"},
      {"global", "Using public DNS server(s): " + defaults + " (TCP)"}},
     false, false},
    {"tcp://256.0.0.1",
     {{"net.dns", "Invalid IP: tcp://256.0.0.1, using default"}, {"net.dns", "Failed to parse DNS_PUBLIC"}}, false,
     true},
    {"tcp://127.0.0.01",
     {{"net.dns", "Invalid IP: tcp://127.0.0.01, using default"}, {"net.dns", "Failed to parse DNS_PUBLIC"}}, false,
     true},
    {"tcp://127.0.0.1:53",
     {{"net.dns", "Invalid DNS_PUBLIC contents, ignored"}, {"net.dns", "Failed to parse DNS_PUBLIC"}}, false, true},
    {"tcp://127.0.0.1 ",
     {{"net.dns", "Invalid DNS_PUBLIC contents, ignored"}, {"net.dns", "Failed to parse DNS_PUBLIC"}}, false, true},
    {"TCP", {{"net.dns", "Invalid DNS_PUBLIC contents, ignored"}, {"net.dns", "Failed to parse DNS_PUBLIC"}}, false,
     true},
    {"", {{"net.dns", "Invalid DNS_PUBLIC contents, ignored"}, {"net.dns", "Failed to parse DNS_PUBLIC"}}, false,
     true},
  };

  // The built-in root keys and nothing else: the system's root file, where
  // dns-root-data installs one, adds none (the test root's anchor comes in
  // through the test program's own context set-up).
  std::vector<std::string> anchor_lines;
  // The anchor list ends with a null pointer, not with a count.
  for (const char *const *a = tools::dns_config::root_trust_anchors; *a; ++a)
    anchor_lines.push_back(std::string("adding trust anchor: ") + *a);
  ASSERT_EQ(anchor_lines.size(), 2u);

  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    dns_public_value env(c.value);
    common_test::log_records logs(dns_categories, {"net.dns", "global"});
    // The creation alone logs the mode, the anchors and the probe, so the records are taken before
    // any query is made.
    tools::DNSResolver resolver = tools::DNSResolver::create();
    const std::vector<common_test::record> records = logs.take();
    for (const auto &line : c.lines)
      EXPECT_EQ(1u, count(records, line.first, line.second)) << line.second;
    EXPECT_EQ(c.probes ? 1u : 0u, count(records, "net.dns", probe_query));
    EXPECT_EQ(0u, count(records, "net.dns", fallback_line));
    std::vector<std::string> anchors_added;
    for (const common_test::record &r : records)
      if (r.category == "net.dns" && r.message.rfind("adding trust anchor: ", 0) == 0)
        anchors_added.push_back(r.message);
    // Compares number, order and text at once: a third anchor, or one added twice, fails here.
    EXPECT_EQ(anchors_added, anchor_lines);
    // The default public servers lie outside the namespace, so a query through them could not be
    // answered.
    if (!c.answers_locally)
      continue;
    bool available = false, valid = false;
    EXPECT_EQ(std::vector<std::string>{"abc"}, resolver.get_txt_record("abc.signed.example", available, valid));
    EXPECT_TRUE(available && valid);
  }
}

TEST(dns_nsd, eight_threads_share_one_context)
{
  RUN_IN_SETUP("zones");
  tools::DNSResolver &resolver = tools::DNSResolver::instance();
  // Each thread writes only to its own slot, and the vector is not resized while they run, so no
  // lock is needed.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&resolver, &failures, t] {
      for (int i = 0; i < 25; ++i)
      {
        bool available = false, valid = false;
        // Neighbouring threads start with different record types: at i = 0 thread 0 asks for an
        // address and thread 1 for text. Queries of both kinds can thus overlap in the shared
        // context, where a mixed-up answer would show as a wrong record.
        if ((i + t) % 2)
        {
          const std::vector<std::string> r = resolver.get_txt_record("a1.signed.example", available, valid);
          if (sorted(r) != std::vector<std::string>{"alpha", "beta"} || !valid)
            ++failures[t];
        }
        else
        {
          const std::vector<std::string> r = resolver.get_ipv4_addresses("host.signed.example", available, valid);
          if (r != std::vector<std::string>{"192.0.2.1"} || !valid)
            ++failures[t];
        }
      }
    });
  // All threads must have ended before the counters are read and before the locals they refer to
  // go away.
  for (std::thread &t : threads)
    t.join();
  // Covers 8 * 25 = 200 queries, and a failing slot names its thread.
  EXPECT_EQ(std::vector<int>(8, 0), failures);
}

// ---- OpenAlias ------------------------------------------------------------

TEST(dns_nsd, openalias_name_replaces_only_the_first_at_sign)
{
  RUN_IN_SETUP("zones");
  // Pure text replacement with no look at the result: a leading sign leaves an empty first label,
  // a second sign stays, and a name without one passes unchanged.
  const std::pair<const char *, const char *> cases[] = {
    {"donate@signed.example", "donate.signed.example"},
    {"donate.signed.example", "donate.signed.example"},
    {"a@b@c.example", "a.b@c.example"},
    {"@example", ".example"},
    {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.second, tools::DNSResolver::instance().oa_address_to_dns_name(c.first)) << c.first;
}

TEST(dns_nsd, openalias_names_resolve_through_the_address_parser)
{
  RUN_IN_SETUP("zones");
  // The address parser reaches DNS through this hook, which is cleared again at the end of the
  // test so that it does not stay set for later ones.
  cryptonote::set_openalias_resolver(tools::dns_utils::get_account_address_as_str_from_url);
  struct case_t
  {
    const char *typed;
    // What the confirm callback must be offered, duplicates included.
    std::vector<std::string> candidates;
    bool dnssec_valid;
    const std::string *address; // what the records carry
  };
  const case_t cases[] = {
    {"donate@signed.example", {addr_a}, true, &addr_a},
    {"donate.signed.example", {addr_a}, true, &addr_a},
    // Two records with the same address: listed twice.
    {"twice@signed.example", {addr_a, addr_a}, true, &addr_a},
    {"donate@tampered.example", {addr_b}, false, &addr_b},
    {"donate@unsigned.example", {addr_a}, false, &addr_a},
  };
  cryptonote::address_parse_info expected_a, expected_b;
  // Parsed straight from the address text, which gives the keys that the lookup by name has to
  // arrive at.
  ASSERT_TRUE(cryptonote::get_account_address_from_str(expected_a, cryptonote::TESTNET, addr_a));
  ASSERT_TRUE(cryptonote::get_account_address_from_str(expected_b, cryptonote::TESTNET, addr_b));

  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.typed);
    std::string seen_name;
    std::vector<std::string> seen_candidates;
    bool seen_valid = !c.dnssec_valid;
    int calls = 0;
    // The callback holds this by reference, so setting it further down turns the same callback
    // into one that refuses.
    bool refuse = false;
    const cryptonote::openalias_confirm_callback confirm =
      [&](const std::string &name, const std::vector<std::string> &candidates, bool valid) {
        ++calls;
        seen_name = name;
        seen_candidates = candidates;
        seen_valid = valid;
        // An empty string means refusal; otherwise the first candidate is chosen.
        return refuse ? std::string() : candidates.front();
      };

    cryptonote::address_parse_info info;
    bool dnssec_valid = !c.dnssec_valid;
    // An invalid verdict does not fail the parse by itself. It is passed to the callback and to
    // the caller, and the tampered and unsigned names still resolve once the callback accepts
    // them.
    ASSERT_TRUE(
      cryptonote::get_account_address_from_str_or_url(info, cryptonote::TESTNET, c.typed, dnssec_valid, confirm));
    // Asked once for the name, not once for each candidate, even where two records are listed.
    EXPECT_EQ(1, calls);
    EXPECT_EQ(c.typed, seen_name);
    EXPECT_EQ(c.candidates, seen_candidates);
    EXPECT_EQ(c.dnssec_valid, seen_valid);
    EXPECT_EQ(c.dnssec_valid, dnssec_valid);
    // Compares pointers, not text, so the table has to point at the constants themselves.
    const cryptonote::address_parse_info &expected = c.address == &addr_a ? expected_a : expected_b;
    EXPECT_EQ(expected.address.m_spend_public_key, info.address.m_spend_public_key);
    EXPECT_EQ(expected.address.m_view_public_key, info.address.m_view_public_key);

    // The address parser still checks the network of what the callback chose.
    EXPECT_FALSE(cryptonote::get_account_address_from_str_or_url(info, cryptonote::MAINNET, c.typed, confirm));
    // The count rose although the parse failed: the callback had made its choice before the
    // network was checked.
    EXPECT_EQ(2, calls);

    refuse = true;
    // The network is right this time, so only the refusal can be the cause of the failure.
    EXPECT_FALSE(cryptonote::get_account_address_from_str_or_url(info, cryptonote::TESTNET, c.typed, confirm));
    EXPECT_EQ(3, calls);
  }

  // No record: the callback is never asked.
  common_test::log_records logs(dns_categories, {"net.dns"});
  int calls = 0;
  const cryptonote::openalias_confirm_callback confirm = [&](const std::string &, const std::vector<std::string> &,
                                                             bool) {
    ++calls;
    return std::string();
  };
  cryptonote::address_parse_info info;
  EXPECT_FALSE(
    cryptonote::get_account_address_from_str_or_url(info, cryptonote::TESTNET, "nobody@signed.example", confirm));
  EXPECT_EQ(0, calls);
  // The name is logged as the user typed it, with its at sign.
  EXPECT_EQ(1u, count(logs.take(), "net.dns", "wrong address: nobody@signed.example"));
  cryptonote::set_openalias_resolver({});
}

TEST(dns_nsd, openalias_lookup_reports_the_verdict_of_the_answer)
{
  RUN_IN_SETUP("zones");
  struct case_t
  {
    const char *typed;
    std::vector<std::string> addresses;
    bool dnssec_valid;
  };
  // The verdict belongs to the DNS answer and not to the addresses found in it: the last two names
  // give no address and are still valid.
  const case_t cases[] = {
    {"donate@signed.example", {addr_a}, true},
    {"donate@wrongds.example", {addr_a}, false},
    {"donate@unsigned.example", {addr_a}, false},
    // Records without an OpenAlias address.
    {"abc@signed.example", {}, true},
    {"nothere@signed.example", {}, true},
  };
  for (const case_t &c : cases)
  {
    bool dnssec_valid = !c.dnssec_valid;
    const std::vector<std::string> got = tools::dns_utils::addresses_from_url(c.typed, dnssec_valid);
    EXPECT_EQ(c.addresses, got) << c.typed;
    EXPECT_EQ(c.dnssec_valid, dnssec_valid) << c.typed;
  }
}

// ---- the agreed fetch -----------------------------------------------------

TEST(dns_nsd, agreed_records_need_two_valid_hosts_and_a_majority_of_all)
{
  RUN_IN_SETUP("zones");
  const std::vector<std::string> alpha_beta = {"alpha", "beta"};
  const std::string no_two = "WARNING: no two valid DNS TXT records were received";
  struct case_t
  {
    std::vector<std::string> hosts;
    bool ok;
    // The level is part of the expectation here, unlike in count(). The list may leave out lines
    // that a case also logs.
    std::vector<std::pair<el::Level, std::string>> lines;
  };
  // Agreement takes more than half of all hosts asked, skipped ones included: 2 of 3, 3 of 5 and 4
  // of 7 pass, while 2 of 4 is exactly half and fails, as does 3 of 7. With fewer than two valid
  // hosts the fetch stops earlier and logs no match count.
  const case_t cases[] = {
    {{"a1.signed.example"}, false, {{el::Level::Warning, no_two}}},
    {{"a1.signed.example", "a2.signed.example"},
     true,
     {{el::Level::Debug, "Found 2/2 matching records from 2 valid records"}}},
    {{"a1.signed.example", "a1.tampered.example"},
     false,
     {{el::Level::Debug, "DNSSEC validation failed for hostname: a1.tampered.example, skipping."}, {el::Level::Warning, no_two}}},
    // A valid answer without TXT records is no valid host.
    {{"a1.signed.example", "none.signed.example"},
     false,
     {{el::Level::Warning, no_two}}},
    // The unsigned host gets both lines.
    {{"a1.signed.example", "a2.signed.example", "a1.unsigned.example"},
     true,
     {{el::Level::Debug, "DNSSEC not available for hostname: a1.unsigned.example, skipping."},
      {el::Level::Debug, "DNSSEC validation failed for hostname: a1.unsigned.example, skipping."},
      {el::Level::Debug, "Found 2/3 matching records from 2 valid records"}}},
    // a3 holds "alpha" twice ("alpha" and "al" "pha"): still the same set.
    {{"a1.signed.example", "a2.signed.example", "a3.signed.example", "a1.wrongds.example"},
     true,
     {{el::Level::Debug, "Found 3/4 matching records from 3 valid records"}}},
    {{"a1.signed.example", "a2.signed.example", "b1.signed.example", "b2.signed.example"},
     false,
     {{el::Level::Debug, "Found 2/4 matching records from 4 valid records"},
      {el::Level::Warning, "WARNING: no majority of DNS TXT records matched (only 2/4)"}}},
    {{"a1.signed.example", "a2.signed.example", "a3.signed.example", "b1.signed.example", "a1.unsigned.example"},
     true,
     {{el::Level::Debug, "Found 3/5 matching records from 4 valid records"}}},
    {{"a1.signed.example", "a2.signed.example", "a3.signed.example", "a4.signed.example", "a1.tampered.example",
      "a1.unsigned.example", "nothere.signed.example"},
     true,
     {{el::Level::Debug, "Found 4/7 matching records from 4 valid records"}}},
    {{"a1.signed.example", "a2.signed.example", "a3.signed.example", "b1.signed.example", "b2.signed.example",
      "a1.tampered.example", "none.signed.example"},
     false,
     {{el::Level::Debug, "Found 3/7 matching records from 5 valid records"},
      {el::Level::Warning, "WARNING: no majority of DNS TXT records matched (only 3/7)"}}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.hosts.size());
    common_test::log_records logs(dns_categories, {"net.dns"});
    // Filled beforehand to show both outcomes: a failed fetch leaves it alone, and a successful
    // one replaces it rather than appending.
    std::vector<std::string> out = {"untouched"};
    EXPECT_EQ(c.ok, tools::dns_utils::load_txt_records_from_dns(out, c.hosts));
    EXPECT_EQ(c.ok ? alpha_beta : std::vector<std::string>{"untouched"}, out);
    const std::vector<common_test::record> records = logs.take();
    for (const auto &line : c.lines)
    {
      std::size_t n = 0;
      for (const common_test::record &r : records)
        if (r.category == "net.dns" && r.level == line.first && r.message == line.second)
          ++n;
      EXPECT_EQ(1u, n) << line.second;
    }
    // A failed fetch must give exactly one warning, so the two reasons for failing exclude each
    // other; a successful fetch gives none.
    std::size_t warnings = 0;
    for (const common_test::record &r : records)
      if (r.category == "net.dns" && r.level == el::Level::Warning && r.message.compare(0, 8, "WARNING:") == 0)
        ++warnings;
    EXPECT_EQ(c.ok ? 0u : 1u, warnings);
  }
}

// ---- the update check -----------------------------------------------------

TEST(dns_nsd, update_check_takes_the_newest_agreed_record)
{
  RUN_IN_SETUP("zones");
  struct case_t
  {
    const char *software;
    const char *buildtag;
    bool found;
    // Version and hash are left empty for cases that find nothing, as they are not read there.
    std::string version;
    std::string hash;
    std::vector<std::pair<el::Level, std::string>> lines;
  };
  // Software and build tag both select the record, and the tag is matched by case: "Linux-x64"
  // finds nothing. A record with a malformed hash is reported and passed over, which leaves
  // "short" and "dash" without a result.
  const case_t cases[] = {
    // 1.10 comes first in byte order and ranks above 1.2; the minority's
    // 9.9 never counts.
    {"tvk", "linux-x64", true, "1.10", hash_new, {{el::Level::Info, "Found new version 1.10 with hash " + hash_new}}},
    {"tvk", "win-x64", true, "0.9", hash_old, {{el::Level::Info, "Found new version 0.9 with hash " + hash_old}}},
    {"short", "linux-x64", false, "", "", {{el::Level::Warning, "Invalid hash: " + hash_63}}},
    {"dash", "linux-x64", false, "", "", {{el::Level::Warning, "Invalid hash: " + hash_dash}}},
    {"dup", "linux-x64", true, "2.0", hash_dup2,
     {{el::Level::Warning, "Two matches found for dup version 2.0 on linux-x64"},
      {el::Level::Info, "Found new version 2.0 with hash " + hash_dup2}}},
    {"tvk", "Linux-x64", false, "", "", {}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::string(c.software) + " " + c.buildtag);
    common_test::log_records logs(dns_categories, {"net.dns", "updates"});
    // Placeholders that must survive a check that finds nothing.
    std::string version = "kept", hash = "kept";
    EXPECT_EQ(c.found, tools::check_updates(c.software, c.buildtag, version, hash));
    EXPECT_EQ(c.found ? c.version : "kept", version);
    EXPECT_EQ(c.found ? c.hash : "kept", hash);
    const std::vector<common_test::record> records = logs.take();
    // The message names the build tag before the software, the reverse of the argument order.
    EXPECT_EQ(1u, count(records, "updates", std::string("Checking updates for ") + c.buildtag + " " + c.software));
    for (const auto &line : c.lines)
    {
      std::size_t n = 0;
      for (const common_test::record &r : records)
        if (r.category == "updates" && r.level == line.first && r.message == line.second)
          ++n;
      EXPECT_EQ(1u, n) << line.second;
    }
    // Each record taken says so; of two with the same version, both are.
    EXPECT_EQ(c.found ? (std::string(c.software) == "dup" ? 2u : 1u) : 0u,
              count_prefixed(records, "updates", "Found new version "));
    // The malformed records are reported on every walk.
    EXPECT_EQ(1u, count(records, "updates", "Updates record does not have 4 fields: three:fields:only"));
    // The closing colon opens a fifth, empty field, so this record is refused although its first
    // four fields are well formed.
    EXPECT_EQ(1u, count(records, "updates", "Updates record does not have 4 fields: five:linux-x64:1.0:" + hash_new + ":"));
    // Six valid hosts with four in agreement means that two valid ones dissent and one of the
    // seven is skipped; 4 of 7 still is a majority.
    EXPECT_EQ(1u, count(records, "net.dns", "Found 4/7 matching records from 6 valid records"));
  }
}

// ---- the probe's fallback -------------------------------------------------

TEST(dns_probe_fallback, a_probe_that_does_not_validate_switches_to_the_public_resolvers_once)
{
  if (setup() != "probe-unsigned" && setup() != "probe-refused")
    GTEST_SKIP() << "runs in the probe setups of run.sh";
  // The variable must be unset, because a resolver probes only in system mode.
  dns_public_value env(nullptr);
  // Round 0 tests a resolver of its own and round 1 the shared one. The tests above that use the
  // shared resolver skip in these setups, so round 1 is what creates it and its probe falls inside
  // the capture.
  for (int round = 0; round < 2; ++round)
  {
    common_test::log_records logs(dns_categories, {"net.dns", "global"});
    std::unique_ptr<tools::DNSResolver> own;
    // Created in round 0 only; a second one in round 1 would log a probe of its own and upset the
    // count of one.
    if (!round)
      own.reset(new tools::DNSResolver(tools::DNSResolver::create()));
    tools::DNSResolver &resolver = round ? tools::DNSResolver::instance() : *own;
    std::vector<common_test::record> records = logs.take();
    EXPECT_EQ(1u, count(records, "net.dns", probe_query)) << round;
    EXPECT_EQ(1u, count(records, "net.dns", fallback_line)) << round;

    // The public resolvers cannot be reached from this namespace: the answer
    // fails rather than coming back through the system's servers.
    bool available = true, valid = true;
    EXPECT_TRUE(resolver.get_txt_record("abc.signed.example", available, valid).empty());
    EXPECT_FALSE(available);
    EXPECT_FALSE(valid);
    records = logs.take();
    // The query that fails does not set off the fallback a second time.
    EXPECT_EQ(0u, count(records, "net.dns", fallback_line));
  }
  // Later uses of the process-wide resolver never probe again.
  common_test::log_records logs(dns_categories, {"net.dns", "global"});
  // The shared resolver exists since round 1, so this call creates nothing that could probe.
  tools::DNSResolver::instance();
  const std::vector<common_test::record> records = logs.take();
  EXPECT_EQ(0u, count(records, "net.dns", probe_query));
  EXPECT_EQ(0u, count(records, "net.dns", fallback_line));
}

int main(int argc, char **argv)
{
  // Every query here must stay on this machine: refuse to start anywhere
  // but the namespace run.sh makes, where only the loopback interface exists.
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int lineno = 0;
  while (std::getline(dev, line))
  {
    // The first two lines of this file are column headings.
    if (++lineno <= 2)
      continue;
    // An interface line looks like "    lo: 1234 ...": the part before the colon is cut out and
    // its padding removed, which leaves "lo".
    std::string name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo")
    {
      std::fprintf(stderr, "interface %s exists: the DNS tests run only inside run.sh's network namespace\n",
                   name.c_str());
      return 1;
    }
  }
  // Fewer than three lines means that no interface was listed, or that the file could not be read.
  // The loop has then proved nothing about the network, so this counts as a refusal too.
  if (lineno < 3 || setup().empty())
  {
    std::fprintf(stderr, "the DNS tests run only from run.sh\n");
    return 1;
  }
  // An inherited value would put the shared resolver into public mode and suppress the probe that
  // several tests count.
  unsetenv("DNS_PUBLIC");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
