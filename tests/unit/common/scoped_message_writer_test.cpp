/*
 * Checks what the message writers print and what they log. The first test runs a helper program on
 * a pipe and on a pseudo-terminal and compares its whole output with expected(), coloured or not.
 * The second uses the writers in this process with std::cout redirected to a string, then compares
 * that text and the captured log records. A writer delivers its message as it ends, hence the
 * temporaries and the inner scope.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "common/scoped_message_writer.h"
#include "log_records.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "test_paths.h"

namespace
{
namespace scoped_message_writer_test
{
namespace
{
  const std::string writer_program = corvan_test::bin_dir() + "/test_program_message_writer";

  // The messages of the program, as text lines; `nl` is the line end the
  // output device shows.
  std::string expected(bool colour, const std::string &nl)
  {
    // The reset code comes before the line end, so a colour does not run on into the next line.
    auto paint = [&](const char *sequence, const std::string &text) {
      return colour ? std::string(sequence) + text + "\033[0m" : text;
    };
    // A success line is green only when asked; the default leaves the
    // console's colour alone.
    return "plain 42" + nl + "done" + nl + paint("\033[0;32m", "in green") + nl + "uncoloured" + nl +
           paint("\033[0;91m", "Error: no funds") + nl + paint("\033[0;33m", "bell? esc? tab\t") + nl +
           "<Invalid UTF-8 in message>" + nl + nl;
  }
}

TEST(scoped_message_writer, exact_bytes_on_a_pipe_and_a_terminal)
{
  struct case_t
  {
    const char *what;
    bool terminal;
    std::vector<std::string> environment;
    bool colour;
  };
  // Colour is expected only on a terminal where NO_COLOR is not set to 1.
  const case_t cases[] = {
    {"pipe", false, {"NO_COLOR="}, false},
    {"pipe with NO_COLOR", false, {"NO_COLOR=1"}, false},
    {"terminal", true, {"NO_COLOR="}, true},
    {"terminal with NO_COLOR", true, {"NO_COLOR=1"}, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string out;
    // Starts at a value that fails the check below, so a 0 has to come from the finished run.
    int code = -1;
    if (c.terminal)
    {
      platform::pty_process p;
      ASSERT_TRUE(platform::start_on_pseudo_terminal(writer_program, {writer_program}, c.environment, p));
      ASSERT_TRUE(platform::finish_pseudo_terminal(p, out, code));
    }
    else
      ASSERT_TRUE(platform::run_with_pipes(writer_program, {writer_program}, c.environment, "", out, code));
    EXPECT_EQ(code, 0);
    // The terminal shows each line feed as carriage return and line feed.
    EXPECT_EQ(out, expected(c.colour, c.terminal ? "\r\n" : "\n"));
  }
}

TEST(scoped_message_writer, logs_the_text_as_streamed_at_its_level)
{
  common_test::log_records records("msgwriter:INFO", {"msgwriter"});
  std::ostringstream shown;
  // The new buffer belongs to a local, so cout must get its own back before the function ends.
  // That is done ahead of the ASSERT, which may return early.
  std::streambuf *saved = std::cout.rdbuf(shown.rdbuf());
  tools::msg_writer() << "to the log " << 7;
  tools::fail_msg_writer() << "broken \xc3";
  // Nothing is streamed, yet this still yields a log record, with an empty message.
  tools::msg_writer();
  {
    // Moving a writer hands the message over; it is printed once.
    tools::scoped_message_writer w = tools::success_msg_writer(false);
    w << "once";
  }
  std::cout.rdbuf(saved);

  const std::vector<common_test::record> logged = records.take();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].message, "to the log 7");
  EXPECT_EQ(logged[0].level, el::Level::Info);
  // The log keeps the stray byte, while the console shows the invalid UTF-8 notice.
  EXPECT_EQ(logged[1].message, "Error: broken \xc3");
  EXPECT_EQ(logged[1].level, el::Level::Error);
  EXPECT_EQ(logged[2].message, "");
  EXPECT_EQ(logged[3].message, "once");
  EXPECT_EQ(shown.str().find("to the log 7\n"), 0u) << shown.str();
  EXPECT_NE(shown.str().find("<Invalid UTF-8 in message>"), std::string::npos);
  EXPECT_EQ(shown.str().find("once"), shown.str().rfind("once"));
}
}  // namespace scoped_message_writer_test
}
