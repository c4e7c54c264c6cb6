/*
 * Runs real child processes through the platform layer and checks what comes back: exit codes,
 * captured output, the environment and inherited descriptors. start_process yields a pid that
 * wait_process must then collect, while run_with_pipes does the whole round in one call.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/process.h"
#include "test_paths.h"

#include <cstdio>

namespace
{
namespace process_test
{
namespace
{
  const std::string events_program = corvan_test::bin_dir() + "/test_program_console_events";
}

TEST(console_events, interrupt_is_handled_and_hang_up_ends_the_process_unsaved)
{
  struct case_t
  {
    const char *signal_name;
    int exit_code;
    // Must be the whole output when exit_code is 0; otherwise it only has to occur somewhere in
    // it.
    const char *output;
  };
  const case_t cases[] = {
    {"int", 0, "HANDLED 0\n"},
    {"hup", 128 + SIGHUP, "Got control signal 2. Exiting without saving..."},
    {"term", 128 + SIGTERM, "Got control signal 6. Exiting without saving..."},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.signal_name);
    std::string out;
    int code = -1;
    ASSERT_TRUE(platform::run_with_pipes(events_program, {events_program, c.signal_name}, {"CORVAN_LOGS=global:INFO"}, "", out, code));
    EXPECT_EQ(code, c.exit_code);
    if (c.exit_code == 0)
      EXPECT_EQ(out, c.output);
    else
    {
      EXPECT_EQ(out.find("HANDLED"), std::string::npos) << out;
      EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
  }
}

TEST(process, start_and_wait_report_exit_codes_and_failures)
{
  int pid = -1, error = 0, code = -1;
  ASSERT_TRUE(platform::start_process("/bin/sh", {"sh", "-c", "exit 3"}, pid, error));
  ASSERT_TRUE(platform::wait_process(pid, code, error));
  EXPECT_EQ(code, 3);
  // The shell kills itself with signal 9 and so has no exit status of its own; wait_process
  // reports 128 + 9 = 137.
  ASSERT_TRUE(platform::start_process("/bin/sh", {"sh", "-c", "kill -9 $$"}, pid, error));
  ASSERT_TRUE(platform::wait_process(pid, code, error));
  EXPECT_EQ(code, 128 + 9);
  EXPECT_FALSE(platform::start_process("/nonexistent/program", {"x"}, pid, error));
  EXPECT_NE(error, 0);
  // No child has this pid, so the wait must fail and not block.
  EXPECT_FALSE(platform::wait_process(-12345, code, error));
}

TEST(process, started_programs_inherit_only_the_standard_streams)
{
  // A descriptor without close-on-exec, as a library might leave one.
  std::FILE *open_file = std::tmpfile();
  ASSERT_NE(open_file, nullptr);
  // The child exits with 1 if this descriptor number is open in it, otherwise with 0.
  const std::string probe = "[ -e /proc/self/fd/" + std::to_string(fileno(open_file)) + " ] && exit 1; exit 0";
  int pid = -1, error = 0, code = -1;
  ASSERT_TRUE(platform::start_process("/bin/sh", {"sh", "-c", probe}, pid, error));
  ASSERT_TRUE(platform::wait_process(pid, code, error));
  EXPECT_EQ(code, 0);
  std::fclose(open_file);
}

TEST(process, pipes_carry_input_output_and_environment_changes)
{
  std::string out;
  int code = -1;
  // read takes only the first input line. ${HOME-unset} prints "unset" for an absent variable but
  // not for an empty one, so "HOME=" has to remove HOME.
  ASSERT_TRUE(platform::run_with_pipes("/bin/sh", {"sh", "-c", "read x; echo \"$x|${CORVAN_A-unset}|${HOME-unset}\""},
                                       {"CORVAN_A=set", "HOME="}, "line\nmore\n", out, code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "line|set|unset\n");
}
}  // namespace process_test
}
