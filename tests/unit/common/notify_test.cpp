/*
 * Checks that a program is started with exactly the arguments it was given, and that a configured
 * notification command gets its tags replaced without a shell reading the result. A helper program
 * records the argument vector it receives in the test's temporary folder, and the tests read it
 * back and compare it item by item. Failures are also checked through caught log records or
 * exception texts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/notify.h"
#include "common/spawn.h"
#include "log_records.h"
#include "recorder_run.h"
#include "temp_folder.h"
#include "test_paths.h"

namespace
{
namespace notify_test
{
namespace
{
  const std::string recorder = recorder_run::program();

  // Points the recorder at a file of the test's folder for the test's length.
  struct recording : recorder_run::recording
  {
    explicit recording(const common_test::temp_folder &dir) : recorder_run::recording(dir.path("argv")) {}
  };
}

TEST(spawn, passes_the_argument_vector_unchanged_and_returns_the_exit_code)
{
  ASSERT_TRUE(std::filesystem::exists(recorder)) << "helper program not built: " << recorder;
  common_test::temp_folder dir;
  recording rec(dir);
  // A shell would split, expand or strip many of these items and lose the empty one, so equality
  // shows that none came in between.
  const std::vector<std::string> args = {"recorder", "two words", "'quoted'", "\"double\"", "a;b", "$(id)", "`id`",
                                         "line\nbreak", "back\\slash", "", "*", "%s"};
  EXPECT_EQ(tools::spawn(recorder.c_str(), args, true), 0);
  EXPECT_EQ(rec.take(), args);

  setenv("CORVAN_RECORDER_EXIT", "7", 1);
  EXPECT_EQ(tools::spawn(recorder.c_str(), {"recorder"}, true), 7);
  unsetenv("CORVAN_RECORDER_EXIT");
  rec.take();

  common_test::log_records records("spawn:ERROR", {"spawn"});
  // A missing path gives ENOENT and a folder, which cannot be executed, gives EACCES. The second
  // call passes false and still has to report the failed start.
  EXPECT_EQ(tools::spawn(dir.path("no-such-program").c_str(), {"x"}, true), -1);
  EXPECT_EQ(tools::spawn(dir.root().c_str(), {"x"}, false), -1);
  EXPECT_EQ(records.messages("spawn"), (std::vector<std::string>{"CreateProcess failed. Error code " + std::to_string(ENOENT),
                                                                 "CreateProcess failed. Error code " + std::to_string(EACCES)}));
}

TEST(notify, substituted_values_stay_inside_their_argument)
{
  common_test::temp_folder dir;
  recording rec(dir);
  // The command is split at blanks and tabs before values go in, and a run of blanks makes no
  // empty argument. With the value "with space" the second argument is "--txid=with space", still
  // one item.
  const tools::Notify n((recorder + "  --txid=%s\t%s  prefix-%s-%s-suffix plain").c_str());
  struct case_t
  {
    const char *value;
  };
  const case_t cases[] = {
    {"0123abcd"}, {"with space"}, {"it's"}, {"\"dq\""}, {"a; rm -rf /"}, {"$(touch /tmp/x)"}, {"`x`"},
    {"line\nbreak"}, {"tab\there"}, {"%s"}, {""}, {"&&"}, {"|"}, {">out"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(n.notify("%s", c.value, nullptr), 0);
    const std::string v = c.value;
    EXPECT_EQ(rec.take(), (std::vector<std::string>{recorder, "--txid=" + v, v, "prefix-" + v + "-" + v + "-suffix", "plain"}));
  }
}

TEST(notify, tags_in_order_and_later_tags_see_earlier_values)
{
  common_test::temp_folder dir;
  recording rec(dir);
  const tools::Notify n((recorder + " %s/%h %n %d none").c_str());
  // Each tag works on the result of the tags before it: %h brings in "hash-%n", then %n turns that
  // into "hash-3". The empty value for %d leaves an empty argument instead of removing it.
  EXPECT_EQ(n.notify("%s", "100", "%h", "hash-%n", "%n", "3", "%d", "", nullptr), 0);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{recorder, "100/hash-3", "3", "", "none"}));
  // No tag in any item: the configured arguments as they are.
  EXPECT_EQ(n.notify("%zz", "v", nullptr), 0);
  // The tags are still there after the first call, so replacement works on a copy and the object
  // can be used again.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{recorder, "%s/%h", "%n", "%d", "none"}));
}

TEST(notify, bad_commands_are_refused_with_their_message)
{
  common_test::temp_folder dir;
  common_test::log_records records("notify:WARNING", {"notify"});
  struct case_t
  {
    const char *command;
    std::string error;
  };
  const std::string missing = dir.path("missing");
  // A leading blank makes the program name empty, so nothing follows "File not found: ". Quotes do
  // not group, so the quoted path ends at its first blank.
  const case_t cases[] = {
    {nullptr, "Null spec"},
    {" leading-blank", "File not found: "},
    {"", "File not found: "},
    {"\"/usr/bin/with space\" %s", "File not found: \"/usr/bin/with"},
  };
  for (const case_t &c : cases)
  {
    try
    {
      tools::Notify n(c.command);
      ADD_FAILURE() << "accepted " << (c.command ? c.command : "(null)");
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  const std::vector<std::string> lines = records.messages("notify");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "A notification spec contains a quote or backslash: note that these are handled verbatim, which may not be the intent"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Null spec"), lines.end());
  // A folder is accepted because the constructor tests only that the path exists, not that it can
  // be run.
  EXPECT_NO_THROW(tools::Notify(dir.root().c_str()));
}
}  // namespace notify_test
}
