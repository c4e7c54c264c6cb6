/*
 * Exercises the log filter and the clog_* functions layered over it, mostly by running a table of
 * cases through one loop. The first tests call el directly: setCategories loads comma-separated
 * pattern:LEVEL rules and allowed answers for one level and category. The log_config tests change
 * the same process-wide rules through clog_set_log, clog_set_categories, clog_set_level and
 * clog_configure, then read the resulting text back or ask allowed. Because the rules outlive a
 * test, each test that depends on them sets its own first.
 */
#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "misc_log_ex.h"

namespace
{
namespace log_rules_test
{
using el::Level;

namespace
{
  // Compared character by character, so order and commas count. "*:WARNING" has to come first: the
  // last matching rule decides, and net.http must end at FATAL, not WARNING.
  const std::string preset0 =
    "*:WARNING,net:FATAL,net.http:FATAL,net.ssl:FATAL,net.p2p:FATAL,net.cn:FATAL,daemon.rpc:FATAL,global:INFO,"
    "verify:FATAL,serialization:FATAL,daemon.rpc.payment:ERROR,stacktrace:INFO,logging:INFO,msgwriter:INFO";
  // "perf.*:DEBUG" stands after "*:INFO" so that it overrides it for categories starting with
  // "perf.".
  const std::string preset1 = "*:INFO,global:INFO,stacktrace:INFO,logging:INFO,msgwriter:INFO,perf.*:DEBUG";
}

TEST(log_filter, level_priorities_and_names)
{
  // A lower number is more severe, and a rule admits the levels whose priority is not above its
  // own: WARNING (2) admits 0, 1 and 2. Global and Unknown share 7, and a value that is no named
  // level, such as 3, is treated as Unknown.
  struct case_t
  {
    Level level;
    int priority;
    const char *name;
  } cases[] = {
    {Level::Fatal, 0, "FATAL"},     {Level::Error, 1, "ERROR"}, {Level::Warning, 2, "WARNING"},
    {Level::Info, 3, "INFO"},       {Level::Debug, 4, "DEBUG"}, {Level::Verbose, 5, "VERBOSE"},
    {Level::Trace, 6, "TRACE"},     {Level::Global, 7, "GLOBAL"}, {Level::Unknown, 7, "UNKNOWN"},
    {static_cast<Level>(3), 7, "UNKNOWN"},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(c.priority, el::level_priority(c.level)) << c.name;
    EXPECT_STREQ(c.name, el::level_long_name(c.level));
  }
}

TEST(log_filter, level_name_prefix_needs_one_exact_case)
{
  // The name only has to start the text, so "DEBUGX" and "info,x" match, while mixed case, a
  // shortened name or a leading space gives Unknown. GLOBAL is not recognised here, although a
  // rule such as "a:GLOBAL" is accepted in rule_tables.
  struct case_t
  {
    const char *text;
    Level level;
  } cases[] = {
    {"DEBUG", Level::Debug},     {"debug", Level::Debug},   {"DEBUGX", Level::Debug}, {"INFO", Level::Info},
    {"info,x", Level::Info},     {"WARNING", Level::Warning}, {"warning", Level::Warning}, {"ERROR", Level::Error},
    {"error", Level::Error},     {"FATAL", Level::Fatal},   {"fatal", Level::Fatal},  {"VERBOSE", Level::Verbose},
    {"verbose", Level::Verbose}, {"TRACE", Level::Trace},   {"trace", Level::Trace},  {"Info", Level::Unknown},
    {"WARN", Level::Unknown},    {"GLOBAL", Level::Unknown}, {"", Level::Unknown},     {" INFO", Level::Unknown},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.level, el::levelFromNamePrefix(c.text)) << c.text;
}

TEST(log_filter, nothing_is_allowed_before_rules_are_set)
{
  // A local registry starts without rules whatever other tests have loaded. With no rule to match,
  // even Fatal is refused.
  el::ext::VRegistry fresh;
  for (Level l : {Level::Fatal, Level::Error, Level::Info, Level::Trace, Level::Global})
    EXPECT_FALSE(fresh.allowed(l, "wallet.wallet2"));
  EXPECT_FALSE(fresh.allowed(Level::Fatal, ""));
}

TEST(log_filter, rule_tables)
{
  // An entry whose level cannot be read admits nothing, which is why "net:Info" refuses even
  // Fatal. Extra text before the level name is tolerated ("net:xINFO"), extra text after it is not
  // ("net:INFOx"). For "*:TRACE,*.dump:DEBUG", db.dump matches both rules and the later one
  // decides: Trace (6) is above Debug (4) and is refused, while db matches only "*" and passes.
  struct case_t
  {
    const char *rules;
    Level level;
    const char *category;
    bool allowed;
  } cases[] = {
    {"*:WARNING", Level::Fatal, "anything", true},
    {"*:WARNING", Level::Error, "net.http", true},
    {"*:WARNING", Level::Warning, "", true},
    {"*:WARNING", Level::Info, "anything", false},
    {"*:WARNING", Level::Trace, "anything", false},
    // The rule written last wins.
    {"*:INFO,net.*:DEBUG", Level::Debug, "net.http", true},
    {"net.*:DEBUG,*:INFO", Level::Debug, "net.http", false},
    {"net.*:DEBUG,*:INFO", Level::Info, "net.http", true},
    // Whole-category wildcard match.
    {"net.*:DEBUG", Level::Debug, "net", false},
    {"net.*:DEBUG", Level::Debug, "net.", true},
    {"*:INFO", Level::Info, "", true},
    {"ne?:INFO", Level::Info, "net", true},
    {"ne?:INFO", Level::Info, "ne", false},
    {"Net:INFO", Level::Info, "net", false},
    {"*:TRACE,*.dump:DEBUG", Level::Debug, "db.dump", true},
    {"*:TRACE,*.dump:DEBUG", Level::Trace, "db.dump", false},
    {"*:TRACE,*.dump:DEBUG", Level::Trace, "db", true},
    // Level names: one exact case, nothing after the name.
    {"net:info", Level::Info, "net", true},
    {"net:Info", Level::Fatal, "net", false},
    {"net:WARN", Level::Fatal, "net", false},
    {"net:WARNINGS", Level::Fatal, "net", false},
    {"net:INFOx", Level::Fatal, "net", false},
    {"net:xINFO", Level::Info, "net", true},
    {"net:INFO,foo", Level::Info, "net", true},
    {"net:INFO,foo", Level::Fatal, "foo", false},
    {":INFO,foo", Level::Fatal, "", false},
    {":INFO,foo", Level::Fatal, "foo", false},
    {"a:GLOBAL", Level::Global, "a", true},
    {"a:global", Level::Trace, "a", true},
    {"a:GLOBAL", Level::Fatal, "b", false},
    // Verbose (priority 5) passes Verbose, Trace and Global rules only.
    {"a:VERBOSE", Level::Verbose, "a", true},
    {"a:TRACE", Level::Verbose, "a", true},
    {"a:DEBUG", Level::Verbose, "a", false},
    {"a:DEBUG", Level::Debug, "a", true},
    // An empty rule text leaves nothing, Fatal included.
    {"", Level::Fatal, "a", false},
    {",,,", Level::Fatal, "a", false},
  };
  for (const auto &c : cases)
  {
    // The true argument drops the previous row's rules, so no row can pass on what an earlier one
    // left.
    el::ext::Loggers::setCategories(c.rules, true);
    EXPECT_EQ(c.allowed, el::ext::Loggers::allowed(c.level, c.category))
      << "rules '" << c.rules << "' level " << el::level_long_name(c.level) << " category '" << c.category << "'";
    // The registry form without the fast step gives the same answer.
    EXPECT_EQ(c.allowed, el::ext::vregistry().allowed(c.level, c.category)) << c.rules;
  }
}

TEST(log_filter, fast_step_follows_most_verbose_rule)
{
  // The limit is the highest priority number among all rules, not that of the last one:
  // "x:TRACE,y:INFO" gives 6, and adding net:FATAL to "*:WARNING" leaves 2. An empty rule text
  // gives 0, the same as "a:FATAL", so Fatal still gets past this limit and has to be refused by
  // the rule lookup.
  struct case_t
  {
    const char *rules;
    int max_priority;
  } cases[] = {
    {"*:WARNING", 2}, {"*:WARNING,net:FATAL", 2}, {"a:FATAL", 0}, {"a:GLOBAL", 7}, {"", 0}, {"x:TRACE,y:INFO", 6},
  };
  for (const auto &c : cases)
  {
    el::ext::Loggers::setCategories(c.rules, true);
    EXPECT_EQ(c.max_priority, el::ext::max_rule_priority.load()) << c.rules;
  }
}

TEST(log_filter, unmatched_category_stays_refused_until_rules_change)
{
  el::ext::Loggers::setCategories("net.*:INFO", true);
  EXPECT_FALSE(el::ext::Loggers::allowed(Level::Error, "wallet"));
  // Asked again on purpose: a remembered refusal must give the same answer as the first lookup.
  EXPECT_FALSE(el::ext::Loggers::allowed(Level::Error, "wallet"));
  EXPECT_TRUE(el::ext::Loggers::allowed(Level::Info, "net.http"));
  // Appending without clearing still empties the cache.
  el::ext::Loggers::setCategories("wallet:ERROR", false);
  // A refusal remembered from before the append would make this fail.
  EXPECT_TRUE(el::ext::Loggers::allowed(Level::Error, "wallet"));
  // With false, the new text is joined to the old with a comma, so the appended rules come last
  // and win.
  EXPECT_EQ("net.*:INFO,wallet:ERROR", el::ext::Loggers::getCategories());
}

TEST(log_filter, null_category_is_a_logic_error)
{
  el::ext::Loggers::setCategories("*:INFO", true);
  // Info (3) equals the limit set by "*:INFO", so it passes the fast step and the null category is
  // reached. A null category therefore throws or returns false depending on the level.
  EXPECT_THROW(el::ext::Loggers::allowed(Level::Info, nullptr), std::logic_error);
  // Refused by the fast step before the category is read.
  EXPECT_FALSE(el::ext::Loggers::allowed(Level::Trace, nullptr));
}

TEST(log_config, set_log_numbers_and_rule_texts)
{
  // A number at the start, alone or followed by a comma, is replaced by its preset. "+2" and " 2"
  // still count as numbers, so this "+" does not append. No digits before the comma count as 0,
  // and an out-of-range number before a comma becomes empty text: "5,x:INFO" leaves ",x:INFO".
  // "3abc" is neither form and is kept as rule text.
  struct case_t
  {
    const char *log;
    std::string expected;
  } cases[] = {
    {"2", "*:DEBUG"},
    {"0", preset0},
    {"1", preset1},
    {"3", "*:TRACE,*.dump:DEBUG"},
    {"4", "*:TRACE"},
    {"2,net:TRACE", "*:DEBUG,net:TRACE"},
    {"+2", "*:DEBUG"},
    {" 2", "*:DEBUG"},
    {"5,x:INFO", ",x:INFO"},
    {",x:INFO", preset0 + ",x:INFO"},
    {"3abc", "3abc"},
    {"net:DEBUG", "net:DEBUG"},
    {"", ""},
  };
  for (const auto &c : cases)
  {
    // A known starting text shows that each call replaces the rules; the empty string has to clear
    // this one too.
    clog_set_categories("before:INFO");
    clog_set_log(c.log);
    EXPECT_EQ(c.expected, clog_current_categories()) << "'" << c.log << "'";
  }
}

TEST(log_config, invalid_numeric_level_changes_nothing)
{
  for (const char *log : {"5", "-1", "99"})
  {
    // Reloaded before each bad value so that "unchanged" has a definite meaning. A bad number on
    // its own is ignored, unlike one followed by rules, and unlike clog_set_level, which then
    // empties the rules.
    clog_set_log("2");
    clog_set_log(log);
    EXPECT_EQ("*:DEBUG", clog_current_categories()) << log;
  }
}

TEST(log_config, plus_and_minus_edit_the_current_rules)
{
  // "+" appends and adds a comma only when there is something on both sides of it. "-" cuts text,
  // not whole rules: "-p2p" turns net.p2p:FATAL into net.:FATAL. The commas around a removed piece
  // stay.
  struct case_t
  {
    std::string start;
    const char *edit;
    std::string expected;
  } cases[] = {
    {preset0, "+net:DEBUG", preset0 + ",net:DEBUG"},
    {preset0, "+", preset0},
    {"", "+net:DEBUG", "net:DEBUG"},
    {"*:INFO", "+net:DEBUG,a:TRACE", "*:INFO,net:DEBUG,a:TRACE"},
    {preset0, "-net.p2p:FATAL",
     "*:WARNING,net:FATAL,net.http:FATAL,net.ssl:FATAL,,net.cn:FATAL,daemon.rpc:FATAL,global:INFO,"
     "verify:FATAL,serialization:FATAL,daemon.rpc.payment:ERROR,stacktrace:INFO,logging:INFO,msgwriter:INFO"},
    {preset0, "-p2p",
     "*:WARNING,net:FATAL,net.http:FATAL,net.ssl:FATAL,net.:FATAL,net.cn:FATAL,daemon.rpc:FATAL,global:INFO,"
     "verify:FATAL,serialization:FATAL,daemon.rpc.payment:ERROR,stacktrace:INFO,logging:INFO,msgwriter:INFO"},
    // Only the first occurrence of each piece goes; a run of commas is one separator.
    {"a:INFO,b:INFO,a:INFO", "-a:INFO", ",b:INFO,a:INFO"},
    {"a:INFO,b:DEBUG,c:TRACE", "-a:INFO,,c:TRACE", ",b:DEBUG,"},
    {"a:INFO", "-zzz", "a:INFO"},
  };
  for (const auto &c : cases)
  {
    // The start texts begin with neither "+" nor "-", so this call replaces the rules instead of
    // editing them.
    clog_set_categories(c.start.c_str());
    clog_set_categories(c.edit);
    EXPECT_EQ(c.expected, clog_current_categories()) << c.start << " edited by " << c.edit;
  }
}

TEST(log_config, appended_rule_wins_over_earlier_ones)
{
  clog_set_log("0");
  // The preset's net.http:FATAL refuses Debug until the appended rule, being later, overrides it.
  EXPECT_FALSE(el::ext::Loggers::allowed(Level::Debug, "net.http"));
  clog_set_categories("+net.http:DEBUG");
  EXPECT_TRUE(el::ext::Loggers::allowed(Level::Debug, "net.http"));
  // The empty entry that a removal leaves is ignored by the parser.
  clog_set_categories("-net.http:DEBUG");
  // The removal matched only the appended text, so the preset's net.http:FATAL decides again.
  EXPECT_FALSE(el::ext::Loggers::allowed(Level::Debug, "net.http"));
  EXPECT_TRUE(el::ext::Loggers::allowed(Level::Warning, "wallet.wallet2"));
}

TEST(log_config, preset_zero_keeps_network_quiet_and_wallet_warnings)
{
  clog_set_level(0);
  // Each answer comes from the last matching rule of the preset. daemon.rpc.payment ends at ERROR,
  // so Error (1) passes and Warning (2) does not; wallet.mms has no rule of its own and falls back
  // to "*:WARNING".
  struct case_t
  {
    Level level;
    const char *category;
    bool allowed;
  } cases[] = {
    {Level::Fatal, "net.http", true},         {Level::Error, "net.http", false},
    {Level::Warning, "wallet.wallet2", true}, {Level::Info, "wallet.wallet2", false},
    {Level::Warning, "wallet.mms", true},     {Level::Info, "global", true},
    {Level::Error, "daemon.rpc.payment", true}, {Level::Warning, "daemon.rpc.payment", false},
    {Level::Error, "serialization", false},   {Level::Info, "msgwriter", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.allowed, el::ext::Loggers::allowed(c.level, c.category)) << c.category;
}

TEST(log_config, set_level_outside_presets_removes_every_rule)
{
  // 7 comes right after 4, so the empty text shows that the old rules were really removed and not
  // just left alone.
  struct case_t
  {
    int level;
    std::string expected;
  } cases[] = {{0, preset0}, {1, preset1}, {2, "*:DEBUG"}, {4, "*:TRACE"}, {7, ""}, {-1, ""}};
  for (const auto &c : cases)
  {
    clog_set_level(c.level);
    EXPECT_EQ(c.expected, clog_current_categories()) << c.level;
  }
  clog_set_level(7);
  // With no rules left, even Fatal is refused.
  EXPECT_FALSE(el::ext::Loggers::allowed(Level::Fatal, "global"));
}

TEST(log_config, configuration_applies_corvan_logs)
{
  namespace fs = boost::filesystem;
  // A random name keeps concurrent runs from sharing a log file.
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("corvan-log-%%%%-%%%%");
  fs::create_directories(dir);
  const std::string file = (dir / "rules.log").string();

  // Unset and empty differ: unset selects preset 0, while an empty value leaves no rules at all. A
  // leading number is expanded as in clog_set_log.
  struct case_t
  {
    const char *env; // null: unset
    std::string expected;
  } cases[] = {
    {nullptr, preset0},
    {"1,foo:TRACE", preset1 + ",foo:TRACE"},
    {"net.*:DEBUG", "net.*:DEBUG"},
    {"", ""},
  };
  for (const auto &c : cases)
  {
    if (c.env)
      setenv("CORVAN_LOGS", c.env, 1);
    else
      unsetenv("CORVAN_LOGS");
    clog_configure(file, false, 0, 0);
    EXPECT_EQ(c.expected, clog_current_categories()) << (c.env ? c.env : "(unset)");
  }
  // The environment belongs to the whole process, so the variable must not reach later tests.
  unsetenv("CORVAN_LOGS");
  // With an error code, remove_all reports a failed cleanup here instead of throwing and failing
  // the test.
  boost::system::error_code ec;
  fs::remove_all(dir, ec);
}
}  // namespace log_rules_test
}
