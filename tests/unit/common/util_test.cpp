#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "common/util.h"
#include "log_records.h"

namespace
{
namespace util_test
{
TEST(max_concurrency, zero_and_excess_mean_the_hardware_count)
{
  const unsigned saved = tools::get_max_concurrency();
  const unsigned hw = std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 1;
  struct case_t
  {
    unsigned requested, stored;
  };
  const case_t cases[] = {{0, hw}, {hw + 1, hw}, {1000000, hw}, {1, 1}, {hw, hw}};
  for (const case_t &c : cases)
  {
    tools::set_max_concurrency(c.requested);
    EXPECT_EQ(tools::get_max_concurrency(), c.stored) << c.requested;
  }
  tools::set_max_concurrency(saved);
}

TEST(is_local_address, only_loopback_and_localhost_count)
{
  common_test::log_records records("util:DEBUG", {"util"});
  struct case_t
  {
    const char *address;
    bool local;
  };
  const case_t cases[] = {
    {"localhost", true},
    {"localhost:18081", true},
    {"http://localhost:18081/json_rpc", true},
    {"127.0.0.1", true},
    {"127.0.0.1:18081", true},
    {"https://127.3.4.5:443", true},
    {"[::1]:18081", true},
    {"http://[::1]:18081/json_rpc", true},
    {"node.localhost:18081", true},
    {"LOCALHOST:18081", false},
    {"Node.LocalHost", false},
    {"10.0.0.1:18081", false},
    {"192.168.1.10", false},
    {"172.16.0.1", false},
    {"node.example.org:18081", false},
    {"[::ffff:127.0.0.1]:18081", false},
    {"[fe80::1]", false},
    {"128.0.0.1", false},
    {"localhost.example.org", false},
    // The host as the URL parser splits it: digits after ':' end at the first
    // non-digit, a login is no scheme, and a bracketed URL whose port does
    // not convert is read in the plain form (host "[").
    {"localhost:80abc", true},
    {"user:pass@127.0.0.1", false},
    {"http://[::1]:99999/", false},
    {"http://[::1]/json_rpc", true},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(tools::is_local_address(c.address), c.local) << c.address;
}

TEST(is_local_address, unparsable_addresses_warn_and_are_not_local)
{
  common_test::log_records records("util:WARNING", {"util"});
  for (const char *address : {"localhost:99999", "", "http://:18081"})
  {
    EXPECT_FALSE(tools::is_local_address(address)) << address;
    EXPECT_EQ(records.messages("util"),
              std::vector<std::string>{"Failed to determine whether address '" + std::string(address) + "' is local, assuming not"});
  }
}

TEST(is_local_address, a_login_in_the_url_never_reaches_the_log)
{
  common_test::log_records records("util:TRACE", {"util"});
  EXPECT_FALSE(tools::is_local_address("http://alice:s3cret@node.example.org:99999/"));
  EXPECT_FALSE(tools::is_local_address("http://alice:s3cret@node.example.org:18081/"));
  const std::vector<std::string> lines = records.messages("util");
  ASSERT_FALSE(lines.empty());
  for (const std::string &line : lines)
  {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_NE(line.find("http://***@node.example.org"), std::string::npos) << line;
  }
}

TEST(is_onion_or_i2p_host, by_exact_suffix)
{
  struct case_t
  {
    const char *host;
    bool anonymous;
  };
  const case_t cases[] = {
    {"abcdefghij.onion", true}, {"xyz.b32.i2p", true}, {".onion", true}, {".i2p", true},
    {"abc.onion.example.org", false}, {"ABC.ONION", false}, {"node.I2P", false}, {"onion", false},
    {"example.org", false},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(tools::is_onion_or_i2p_host(c.host), c.anonymous) << c.host;
}

TEST(clear_screen, writes_the_reset_sequences_in_order)
{
  std::ostringstream captured;
  std::streambuf *saved = std::cout.rdbuf(captured.rdbuf());
  tools::clear_screen();
  std::cout.rdbuf(saved);
  EXPECT_EQ(captured.str(), "\033[2K\033c\033[2J\033[3J\033[1;1H\r" + std::string(48, ' ') + "\r");
}

TEST(platform_facts, have_their_linux_answers)
{
  const std::string os = tools::get_os_version_string();
  EXPECT_EQ(os.rfind("Linux ", 0), 0u) << os;
  EXPECT_GT(tools::get_lockable_memory(), 0u);
  EXPECT_FALSE(tools::is_rotating_drive("/"));
  EXPECT_TRUE(tools::platform_startup_check());
  EXPECT_TRUE(tools::unbound_built_with_threads());
}
// The locale variables as a case sets them, put back as they were after it.
class locale_environment
{
public:
  static constexpr const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

  locale_environment()
  {
    for (std::size_t i = 0; i < 3; ++i)
    {
      const char *v = std::getenv(names[i]);
      m_saved[i] = {v != nullptr, v ? v : ""};
    }
  }
  ~locale_environment()
  {
    for (std::size_t i = 0; i < 3; ++i)
      apply(names[i], m_saved[i].first ? m_saved[i].second.c_str() : nullptr);
  }
  static void apply(const char *name, const char *value)
  {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  static std::string value(const char *name)
  {
    const char *v = std::getenv(name);
    return v ? v : "(unset)";
  }

private:
  std::pair<bool, std::string> m_saved[3];
};

TEST(sanitize_locale, falls_back_to_the_c_locale_only_when_the_named_one_is_missing)
{
  // No system has a "zz_ZZ" locale; the C locales are on every one.
  struct case_t
  {
    const char *lc_all, *lc_messages, *lang;
    bool sanitized;
  };
  const case_t cases[] = {
    {nullptr, nullptr, "zz_ZZ.UTF-8", true},
    {"zz_ZZ.UTF-8", nullptr, "C", true},
    {nullptr, "zz_ZZ.UTF-8", "C.UTF-8", true},
    {nullptr, nullptr, "C.UTF-8", false},
    {"C", nullptr, "zz_ZZ.UTF-8", false},
    {nullptr, nullptr, "POSIX", false},
    {nullptr, nullptr, nullptr, false},
  };
  for (const case_t &c : cases)
  {
    locale_environment saved;
    locale_environment::apply("LC_ALL", c.lc_all);
    locale_environment::apply("LC_MESSAGES", c.lc_messages);
    locale_environment::apply("LANG", c.lang);
    const std::string lc_all_before = locale_environment::value("LC_ALL");
    const std::string lang_before = locale_environment::value("LANG");
    const std::string which = lc_all_before + " / " + locale_environment::value("LC_MESSAGES") + " / " + lang_before;
    EXPECT_EQ(tools::sanitize_locale(), c.sanitized) << which;
    EXPECT_EQ(locale_environment::value("LC_ALL"), c.sanitized ? "C" : lc_all_before) << which;
    EXPECT_EQ(locale_environment::value("LANG"), c.sanitized ? "C" : lang_before) << which;
    if (c.sanitized)
    {
      EXPECT_NO_THROW(std::locale("")) << which;
    }
  }
}
}  // namespace util_test
}
