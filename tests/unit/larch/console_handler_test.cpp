#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/process.hpp>
#include <gtest/gtest.h>

#include "console_handler.h"
#include "platform/terminal.h"
#include "test_paths.h"

namespace fs = boost::filesystem;
namespace bp = boost::process;

namespace
{
namespace console_handler_test
{
TEST(command_handler, splits_at_spaces_only)
{
  struct case_t
  {
    const char *line;
    std::vector<std::string> words;
  } cases[] = {
    {"refresh", {"refresh"}},
    {"transfer  a   b", {"transfer", "a", "b"}},
    {"a\tb c", {"a\tb", "c"}},
    {"", {""}},
    {" x", {"", "x"}},
    {"x ", {"x", ""}},
    {"x   ", {"x", ""}},
    {"   ", {"", ""}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.words, larch::split_command_line(c.line)) << "'" << c.line << "'";
}

TEST(command_handler, dispatches_first_word_with_the_rest)
{
  larch::command_handler table;
  std::vector<std::string> seen;
  std::string unknown;
  table.set_handler("transfer", [&](const std::vector<std::string> &args) {
    seen = args;
    return true;
  });
  table.set_handler("fail", [](const std::vector<std::string> &) { return false; });

  struct case_t
  {
    const char *line;
    bool result;
    std::vector<std::string> args;
  } cases[] = {
    {"transfer  a   b", true, {"a", "b"}},
    {"transfer", true, {}},
    {"fail x", false, {}},
    {"unknown x", false, {}},
    {"", true, {}}, // the default empty-command handler accepts
  };
  for (const auto &c : cases)
  {
    seen.clear();
    EXPECT_EQ(c.result, table.process_command_line(c.line)) << c.line;
    EXPECT_EQ(c.args, seen) << c.line;
  }

  table.set_unknown_command_handler([&](const std::vector<std::string> &words) {
    unknown = words.at(0) + "/" + std::to_string(words.size());
    return true;
  });
  int empties = 0;
  table.set_empty_command_handler([&] {
    ++empties;
    return false;
  });
  EXPECT_TRUE(table.process_command_line("nope a b"));
  EXPECT_EQ("nope/3", unknown);
  EXPECT_FALSE(table.process_command_vec({}));
  EXPECT_FALSE(table.process_command_vec({""}));
  EXPECT_EQ(2, empties);

  // An entry whose handler was never set is a programming error, not a refusal.
  table.set_handler("empty", larch::command_handler::callback());
  EXPECT_THROW(table.process_command_line("empty"), std::bad_function_call);
}

TEST(command_handler, documentation_of_commands)
{
  larch::command_handler table;
  auto ok = [](const std::vector<std::string> &) { return true; };
  table.set_handler("help", ok, "help [<command>]");
  table.set_handler("address", ok, "address [new <label>]", "Show the address.");
  table.set_handler("bc", ok);

  using doc = std::pair<std::string, std::string>;
  EXPECT_EQ(doc("help", "help [<command>]"), table.get_documentation("help"));
  EXPECT_EQ(doc("address [new <label>]", "Show the address."), table.get_documentation("address"));
  EXPECT_EQ(doc("bc", ""), table.get_documentation("bc"));
  EXPECT_EQ(doc("", ""), table.get_documentation("missing"));

  // Replacing keeps one entry; the table is in name order.
  table.set_handler("help", ok, "help", "Show help.");
  EXPECT_EQ(doc("help", "Show help."), table.get_documentation("help"));
  std::vector<std::string> names;
  for (const auto &entry : table.get_command_table())
    names.push_back(entry.first);
  EXPECT_EQ((std::vector<std::string>{"address", "bc", "help"}), names);
}

namespace
{
  struct run_result
  {
    std::string out;
    std::string log;
    int exit_code;
  };

  // Runs the loop program with `input` written to its standard input (a pipe),
  // then closed unless keep_open is set.
  run_result run_loop(const std::string &input, const std::vector<std::string> &extra = {}, bool keep_open = false)
  {
    const fs::path log = fs::temp_directory_path() / fs::unique_path("corvan-console-%%%%-%%%%.log");
    std::vector<std::string> args{log.string()};
    args.insert(args.end(), extra.begin(), extra.end());

    bp::opstream to_child;
    bp::ipstream from_child;
    bp::child child(corvan_test::bin_dir() + "/test_program_console_loop", bp::args(args),
                    bp::std_in < to_child, bp::std_out > from_child);
    to_child << input << std::flush;
    if (!keep_open)
    {
      to_child.pipe().close();
    }
    std::ostringstream out;
    out << from_child.rdbuf();
    child.wait();

    run_result r{out.str(), "", child.exit_code()};
    std::ifstream in(log.string());
    std::ostringstream l;
    l << in.rdbuf();
    r.log = l.str();
    boost::system::error_code ec;
    fs::remove(log, ec);
    return r;
  }

  const std::string P = "[wallet]: ";

  // 200 commands written at once: each must be dispatched once, in order.
  std::string many_lines_input()
  {
    std::string in;
    for (int i = 0; i < 200; ++i)
      in += "echo " + std::to_string(i) + "\n";
    return in;
  }
  std::string many_lines_output()
  {
    std::string out;
    for (int i = 0; i < 200; ++i)
      out += P + "echo:" + std::to_string(i) + "\n";
    return out + P + "\nEXIT\n";
  }
}

TEST(console_loop, driven_through_a_pipe)
{
  struct case_t
  {
    const char *name;
    std::string input;
    std::string output;
  } cases[] = {
    {"end of input at once", "", P + "\nEXIT\n"},
    {"unknown command", "foo\n", P + "unknown command: foo\nUSAGE\n" + P + "\nEXIT\n"},
    {"handler refusal", "fail now\n", P + "unknown command: fail now\nUSAGE\n" + P + "\nEXIT\n"},
    {"empty line", "\n", P + P + "\nEXIT\n"},
    {"trimmed and split", "  echo  a   b  \n", P + "echo:a|b\n" + P + "\nEXIT\n"},
    {"tab inside a word", "echo a\tb\n", P + "echo:a\tb\n" + P + "\nEXIT\n"},
    {"crlf line", "echo x\r\n", P + "echo:x\n" + P + "\nEXIT\n"},
    {"exit ends the loop", "exit\necho after\n", P + "EXIT\n"},
    {"q ends the loop", "q\necho after\n", P + "EXIT\n"},
    {"exception does not end the loop", "throw\necho on\n", P + P + "echo:on\n" + P + "\nEXIT\n"},
    {"last line without newline", "echo one\necho last", P + "echo:one\n" + P + "echo:last\n" + P + "\nEXIT\n"},
    {"cancelled read", "cancel\necho next\n", P + P + "\nCANCELLED\n" + P + "echo:next\n" + P + "\nEXIT\n"},
    // The reader reads nothing ahead: a handler that reads standard input
    // itself gets the next line, and the loop goes on with the one after.
    {"handler reads the next line", "readnext\nsecret line\necho after\n",
     P + "next:secret line\n" + P + "echo:after\n" + P + "\nEXIT\n"},
    {"handler reads past the last line", "readnext\n", P + "next:\n" + P + "\nEXIT\n"},
    {"many lines in one write", many_lines_input(), many_lines_output()},
  };
  for (const auto &c : cases)
  {
    const run_result r = run_loop(c.input);
    EXPECT_EQ(0, r.exit_code) << c.name;
    EXPECT_EQ(c.output, r.out) << c.name;
  }
}

TEST(console_loop, registered_exit_that_accepts_keeps_going)
{
  const run_result r = run_loop("exit\necho still\n", {"register-exit"});
  EXPECT_EQ(P + P + "echo:still\n" + P + "\nEXIT\n", r.out);
}

TEST(console_loop, logs_command_names_without_arguments)
{
  const run_result r = run_loop("seed abandon ability able\nthrow\n");
  EXPECT_NE(std::string::npos, r.log.find("Read command: seed\n")) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("abandon")) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("Exception at [console_handler], what=boom")) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("EOF on stdin, exiting")) << r.log;
}

// A line whose first word names no command may be a secret typed one prompt
// late: the console says it is unknown, the log keeps nothing of it.
TEST(console_loop, a_line_that_names_no_command_stays_out_of_the_log)
{
  struct case_t
  {
    const char *name;
    std::string line;
  } cases[] = {
    {"a password", "Tr0ub4dor&3"},
    {"a key with words after it", "9f1c0a7e44d2b6c8e3a5f7091b2d4c6e8a0b2c4d6e8f0a1b3c5d7e9f1a3b5c7d9 now"},
  };
  for (const case_t &c : cases)
  {
    const run_result r = run_loop(c.line + "\n");
    EXPECT_EQ(P + "unknown command: " + c.line + "\nUSAGE\n" + P + "\nEXIT\n", r.out) << c.name;
    EXPECT_EQ(std::string::npos, r.log.find(c.line.substr(0, c.line.find(' ')))) << c.name << "\n" << r.log;
    EXPECT_EQ(std::string::npos, r.log.find("Read command:")) << c.name << "\n" << r.log;
  }
}

TEST(console_loop, stop_from_another_thread_ends_a_pending_read)
{
  // Standard input stays open: only the stop can end the read.
  const run_result r = run_loop("stop\n", {}, true);
  EXPECT_EQ(0, r.exit_code);
  EXPECT_EQ(std::string::npos, r.out.find("unknown command")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("EXIT\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.log.find("EOF on stdin")) << r.log;
}

// A cancel sets its flag and then wakes the reader; when the reader takes the
// flag between the two, the wake comes for a read that has ended already.
TEST(console_reader, a_cancel_woken_after_its_flag_was_taken_leaves_the_next_line_readable)
{
  const fs::path log = fs::temp_directory_path() / fs::unique_path("corvan-console-%%%%-%%%%.log");
  bp::opstream to_child;
  bp::ipstream from_child;
  bp::child child(corvan_test::bin_dir() + "/test_program_console_loop", bp::args({log.string(), "late-cancel-wake"}),
                  bp::std_in < to_child, bp::std_out > from_child);
  to_child << "echo next\n" << std::flush;
  to_child.pipe().close();
  // A reader that the stale wake keeps from the line never ends by itself.
  const bool ended = child.wait_for(std::chrono::seconds(30));
  if (!ended)
    child.terminate();
  std::ostringstream out;
  out << from_child.rdbuf();
  boost::system::error_code ec;
  fs::remove(log, ec);
  ASSERT_TRUE(ended) << out.str();
  EXPECT_EQ(0, child.exit_code());
  EXPECT_EQ("first:cancelled\nsecond:echo next\n", out.str());
}

TEST(console_loop, output_to_a_pipe_has_no_colour_sequences)
{
  const run_result r = run_loop("foo\necho x\n");
  EXPECT_EQ(std::string::npos, r.out.find('\033'));
}

namespace
{
  // Runs the loop program on a terminal of its own (util-linux "script"
  // gives it a pseudo-terminal for standard input and output).
  // no_color: the value of NO_COLOR, or null to leave it unset.
  bool run_on_terminal(const std::string &input, const char *no_color, std::string &out, const std::string &mode = "")
  {
    const fs::path script = bp::search_path("script");
    if (script.empty())
      return false;
    const fs::path log = fs::temp_directory_path() / fs::unique_path("corvan-console-%%%%-%%%%.log");
    const std::string command =
      corvan_test::bin_dir() + "/test_program_console_loop " + log.string() + (mode.empty() ? "" : " " + mode);
    bp::opstream to_child;
    bp::ipstream from_child;
    bp::environment env = boost::this_process::environment();
    if (no_color)
      env["NO_COLOR"] = no_color;
    else
      env.erase("NO_COLOR");
    bp::child child(script, bp::args({"-qec", command, "/dev/null"}), env, bp::std_in < to_child,
                    bp::std_out > from_child, bp::std_err > bp::null);
    to_child << input << std::flush;
    std::ostringstream s;
    s << from_child.rdbuf();
    child.wait();
    out = s.str();
    boost::system::error_code ec;
    fs::remove(log, ec);
    return true;
  }
}

namespace
{
  // Runs the loop program with a pseudo-terminal as its standard input and
  // output, types `input` at it and collects what it shows until it ends.
  std::string run_loop_on_a_terminal(const std::string &input)
  {
    const fs::path log = fs::temp_directory_path() / fs::unique_path("corvan-console-%%%%-%%%%.log");
    const std::string program = corvan_test::bin_dir() + "/test_program_console_loop";
    platform::pty_process p;
    std::string out;
    int code = -1;
    EXPECT_TRUE(platform::start_on_pseudo_terminal(program, {program, log.string()}, {"TERM=xterm", "NO_COLOR=1"}, p));
    EXPECT_TRUE(platform::write_terminal(p, input));
    EXPECT_TRUE(platform::finish_pseudo_terminal(p, out, code));
    EXPECT_EQ(0, code);
    boost::system::error_code ec;
    fs::remove(log, ec);
    return out;
  }

  std::vector<std::string> echoed(const std::string &out)
  {
    std::vector<std::string> lines;
    for (std::size_t at = out.find("echo:"); at != std::string::npos; at = out.find("echo:", at + 1))
      lines.push_back(out.substr(at, out.find_first_of("\r\n", at) - at));
    return lines;
  }
}

// At a terminal the loop edits the line and keeps a history; a pipe takes the
// same bytes as they are, escape sequences and all.
TEST(console_loop, a_terminal_edits_lines_and_a_pipe_takes_the_bytes_as_they_are)
{
  const std::string up = "\033[A", down = "\033[B", left = "\033[D";
  struct case_t
  {
    const char *what;
    std::string typed;
    std::vector<std::string> on_a_terminal;
    std::vector<std::string> on_a_pipe;
  } cases[] = {
      {"Up brings back the line before", "echo one\n" + up + "\n", {"echo:one", "echo:one"}, {"echo:one"}},
      {"Up twice goes back two lines", "echo one\necho two\n" + up + up + "\n",
       {"echo:one", "echo:two", "echo:one"}, {"echo:one", "echo:two"}},
      {"Down comes forward again", "echo one\necho two\n" + up + up + down + "\n",
       {"echo:one", "echo:two", "echo:two"}, {"echo:one", "echo:two"}},
      {"Left moves within the line", "echo ac" + left + "b\n", {"echo:abc"}, {"echo:ac" + left + "b"}},
      // An empty line is no line to come back to.
      {"empty lines stay out of the history", "echo one\n\n   \n" + up + "\n", {"echo:one", "echo:one"},
       {"echo:one"}},
  };
  for (const case_t &c : cases)
  {
    const std::string terminal = run_loop_on_a_terminal(c.typed + "exit\n");
    EXPECT_EQ(c.on_a_terminal, echoed(terminal)) << c.what << "\n" << terminal;
    const run_result pipe = run_loop(c.typed);
    EXPECT_EQ(c.on_a_pipe, echoed(pipe.out)) << c.what << "\n" << pipe.out;
  }
  // On the pipe the Up key's bytes are an unknown command of their own.
  EXPECT_NE(std::string::npos, run_loop(up + "\n").out.find("unknown command: " + up + "\n"));
}

TEST(console_loop, prompt_is_bright_yellow_on_a_terminal_unless_no_color)
{
  // NO_COLOR counts only when it holds something: set but empty leaves colours on.
  const struct
  {
    const char *no_color;
    bool coloured;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto &c : cases)
  {
    std::string out;
    if (!run_on_terminal("echo hi\nexit\n", c.no_color, out))
      GTEST_SKIP() << "no script(1) to make a terminal";
    const char *name = c.no_color ? c.no_color : "(unset)";
    EXPECT_NE(std::string::npos, out.find("echo:hi")) << name << ": " << out;
    if (c.coloured)
    {
      // The line editor shows the reset with the prompt's last character,
      // the blank, so the colour ends just before it.
      EXPECT_NE(std::string::npos, out.find("\033[0;93m[wallet]:\033[0m ")) << name << ": " << out;
    }
    else
    {
      EXPECT_EQ(std::string::npos, out.find('\033')) << name << ": " << out;
      EXPECT_NE(std::string::npos, out.find("[wallet]: ")) << name << ": " << out;
    }
  }
}

TEST(console_loop, log_records_on_a_terminal_are_coloured_by_level)
{
  // Header and text of an Info record in cyan; a record's own colour (green)
  // shown bright for the text; the default colours back after each line.
  const std::regex plain_info("\033\\[0;36m[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\tI "
                              "\033\\[0;36mplain info\r?\n\033\\[0m");
  const std::regex green_info("\033\\[0;36m[0-9-]{10} [0-9:.]{12}\tI \033\\[0;92mgreen info\r?\n\033\\[0m");
  std::string coloured, plain;
  if (!run_on_terminal("", nullptr, coloured, "log-console") || !run_on_terminal("", "1", plain, "log-console"))
    GTEST_SKIP() << "no script(1) to make a terminal";
  EXPECT_TRUE(std::regex_search(coloured, plain_info)) << coloured;
  EXPECT_TRUE(std::regex_search(coloured, green_info)) << coloured;
  EXPECT_EQ(std::string::npos, plain.find('\033')) << plain;
  EXPECT_TRUE(std::regex_search(plain, std::regex("\tI plain info\r?\n"))) << plain;
  EXPECT_TRUE(std::regex_search(plain, std::regex("\tI green info\r?\n"))) << plain;
}

TEST(console_loop, log_records_to_a_pipe_have_no_colour_sequences)
{
  const run_result r = run_loop("", {"log-console"});
  EXPECT_EQ(0, r.exit_code);
  EXPECT_EQ(std::string::npos, r.out.find('\033')) << r.out;
  // (The configuration's own "New log categories" line comes first.)
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n[0-9-]{10} [0-9:.]{12}\tI plain info\n"
                                                  "[0-9-]{10} [0-9:.]{12}\tI green info\n$")))
    << r.out;
  // The file has its own line format and gets both records too.
  EXPECT_NE(std::string::npos, r.log.find("plain info\n")) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("green info\n")) << r.log;
}

TEST(console_loop, closed_standard_input_is_end_of_input)
{
  // "<&-" starts the program with descriptor 0 closed.
  const fs::path log = fs::temp_directory_path() / fs::unique_path("corvan-console-%%%%-%%%%.log");
  bp::ipstream from_child;
  bp::child child(bp::search_path("sh"),
                  bp::args({"-c", std::string("exec \"$0\" \"$1\" <&-"),
                            corvan_test::bin_dir() + "/test_program_console_loop", log.string()}),
                  bp::std_out > from_child);
  std::ostringstream out;
  out << from_child.rdbuf();
  child.wait();
  EXPECT_EQ(0, child.exit_code());
  EXPECT_EQ(P + "\nEXIT\n", out.str());
  boost::system::error_code ec;
  fs::remove(log, ec);
}
}  // namespace console_handler_test
}
