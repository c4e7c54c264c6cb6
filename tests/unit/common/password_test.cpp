/*
 * Drives the password prompt in a separate program, either through a pseudo-terminal, where keys
 * are typed and the screen is read back, or through plain pipes. The program reports what it read
 * as RESULT and the following line as NEXT, both in hex, so that odd bytes compare exactly. On a
 * terminal, keys may be sent only after the prompt has appeared and the terminal mode has changed.
 * The password container and the login parser are tested in this process, without that program.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/password.h"
#include "hex.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "test_paths.h"

namespace
{
namespace password_test
{
namespace
{
  const std::string prompt_program = corvan_test::bin_dir() + "/test_program_password_prompt";

  std::string hex(const std::string &s)
  {
    return larch::to_hex::string(larch::strspan<std::uint8_t>(s));
  }

  // The prompt program driven through a pseudo-terminal, as a user would.
  class typist
  {
  public:
    explicit typist(std::vector<std::string> args)
    {
      args.insert(args.begin(), prompt_program);
      m_started = platform::start_on_pseudo_terminal(prompt_program, args, {}, m_pty);
    }
    ~typist()
    {
      if (m_pty.master >= 0)
      {
        // If a test stops early, the program may still be waiting at a prompt. These returns end
        // up to four lines, so that it can run to its end and be collected.
        platform::write_terminal(m_pty, "\r\r\r\r");
        std::string rest;
        int code;
        platform::finish_pseudo_terminal(m_pty, rest, code);
      }
    }
    bool started() const { return m_started; }

    // Waits for the prompt text, then for the program to switch the terminal
    // to character input, so that nothing typed is echoed by the line
    // discipline before the prompt turned echo off.
    void type_after(const std::string &marker, const std::string &keys, bool hidden = true)
    {
      // ASSERT_TRUE leaves only this function, so after a failure here the calling test still goes
      // on.
      ASSERT_TRUE(platform::read_terminal_until(m_pty, marker, m_seen)) << m_seen;
      m_seen.erase(0, m_seen.find(marker) + marker.size());
      // Waits for character input with echo off when hidden, or with echo on when not. The 10000
      // rounds of at least 1 ms give it ten seconds or more; after that the keys are sent anyway
      // and the caller's checks decide.
      for (int i = 0; i < 10000; ++i)
      {
        bool canonical = true, echo = true;
        ASSERT_TRUE(platform::pseudo_terminal_mode(m_pty, canonical, echo));
        if (!canonical && echo != hidden)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      m_typed_screen += m_seen;
      m_seen.clear();
      ASSERT_TRUE(platform::write_terminal(m_pty, keys));
    }

    // Everything shown from the last prompt on, and the program's report.
    std::string finish()
    {
      int code = -1;
      std::string out = m_seen;
      // The program reports the next line it would read; end one for it.
      EXPECT_TRUE(platform::write_terminal(m_pty, "\r"));
      EXPECT_TRUE(platform::finish_pseudo_terminal(m_pty, out, code));
      EXPECT_EQ(code, 0);
      return m_typed_screen + out;
    }

  private:
    platform::pty_process m_pty;
    bool m_started = false;
    std::string m_seen;
    std::string m_typed_screen;
  };

  // Returns the text between the first "name:" and the next line end, so "RESULT:7077\r\n" gives
  // "7077". Without a line end the length is huge and substr stops at the end of the text. A
  // missing name gives a text that cannot equal any hex value.
  std::string field(const std::string &screen, const std::string &name)
  {
    const std::string::size_type at = screen.find(name + ":");
    if (at == std::string::npos)
      return "<missing " + name + ">";
    const std::string::size_type start = at + name.size() + 1;
    return screen.substr(start, screen.find_first_of("\r\n", start) - start);
  }
}

TEST(password_prompt, on_a_terminal_reads_hidden_and_erases_whole_characters)
{
  struct case_t
  {
    const char *what;
    std::string keys;
    std::string password;
  };
  // Both 0x7f and 0x08 erase one whole character: "ab", C3 A9, 0x7f, "c" leaves "abc", and erasing
  // on an empty line does nothing. Some literals are split after \x7f because a hex escape would
  // otherwise swallow the following a or c as further digits.
  const case_t cases[] = {
    {"plain", "hunter2\r", "hunter2"},
    {"enter at once", "\r", ""},
    {"erase on an empty line", "\x7f\x7f" "ab\r", "ab"},
    {"erase a two-byte character", "ab\xc3\xa9\x7f" "c\r", "abc"},
    {"erase a four-byte character with backspace", "x\xf0\x9f\x98\x80\x08y\r", "xy"},
    {"line feed ends the line", "pw\n", "pw"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    typist t({"once"});
    ASSERT_TRUE(t.started());
    t.type_after("Wallet password: ", c.keys);
    const std::string screen = t.finish();
    EXPECT_EQ(field(screen, "RESULT"), hex(c.password));
    // Nothing typed reached the screen.
    if (!c.password.empty())
    {
      // Guarded against the empty password because searching for an empty string matches at
      // position 0, which would fail this check.
      EXPECT_EQ(screen.find(c.password), std::string::npos) << screen;
    }
  }
}

TEST(password_prompt, shows_the_input_when_asked_to)
{
  typist t({"once", "show"});
  ASSERT_TRUE(t.started());
  t.type_after("Wallet password: ", "visible\r", false);
  const std::string screen = t.finish();
  EXPECT_EQ(field(screen, "RESULT"), hex("visible"));
  EXPECT_NE(screen.find("visible"), std::string::npos);
}

TEST(password_prompt, asks_again_until_both_entries_match)
{
  typist t({"verify"});
  ASSERT_TRUE(t.started());
  t.type_after("Wallet password: ", "first\r");
  t.type_after("Confirm password: ", "second\r");
  // The marker spans the message and the new prompt, so a mismatch has to restart from the first
  // entry and not from the confirmation.
  t.type_after("Passwords do not match! Please try again.\r\nWallet password: ", "same\r");
  t.type_after("Confirm password: ", "same\r");
  const std::string screen = t.finish();
  EXPECT_EQ(field(screen, "RESULT"), hex("same"));
}

TEST(password_prompt, two_empty_entries_match)
{
  typist t({"verify"});
  ASSERT_TRUE(t.started());
  t.type_after("Wallet password: ", "\r");
  t.type_after("Confirm password: ", "\r");
  EXPECT_EQ(field(t.finish(), "RESULT"), "");
}

TEST(password_prompt, stops_at_the_limit_and_drops_the_rest_of_the_line)
{
  struct case_t
  {
    const char *what;
    std::string typed;
    std::string kept;
  };
  // A terminal line keeps at most 1023 bytes, so 1100 typed bytes leave 1023. After 1022 bytes the
  // two of C3 A9 would make 1024, so that character is dropped, and so is the "zz" after it,
  // although one z would still fit.
  const case_t cases[] = {
    {"ascii", std::string(1100, 'x'), std::string(1023, 'x')},
    // A two-byte character that would end at byte 1024 is dropped whole.
    {"multi-byte at the edge", std::string(1022, 'y') + "\xc3\xa9zz", std::string(1022, 'y')},
    {"exactly the limit", std::string(1023, 'w'), std::string(1023, 'w')},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    typist t({"once"});
    ASSERT_TRUE(t.started());
    // The next command is sent together with the long line, so any leftover of that line would
    // show up in front of it in NEXT.
    t.type_after("Wallet password: ", c.typed + "\rnext command\r");
    const std::string screen = t.finish();
    EXPECT_EQ(field(screen, "RESULT"), hex(c.kept));
    // What was typed past the limit does not arrive as the next command.
    EXPECT_EQ(field(screen, "NEXT"), hex("next command"));
  }
}

TEST(password_prompt, from_a_pipe_reads_one_line_and_leaves_the_rest)
{
  struct case_t
  {
    const char *what;
    std::vector<std::string> args;
    std::string input;
    std::string password;
    std::string next;
  };
  // Through a pipe the limit is 1024 bytes, one more than on a terminal: of 1030 bytes the last
  // six are dropped. With exactly 1024 the line feed comes next, and the line after it must
  // survive. A carriage return or the end of input ends a line too. In verify mode a pipe is still
  // read once, so "second" is left for NEXT.
  const case_t cases[] = {
    {"line feed", {"once"}, "pw one\nrest\n", "pw one", "rest"},
    {"carriage return", {"once"}, "pw\rrest\n", "pw", "rest"},
    {"no line end", {"once"}, "tail", "tail", ""},
    {"empty input", {"once"}, "", "", ""},
    {"verify is not used", {"verify"}, "only\nsecond\n", "only", "second"},
    // Past the limit the rest of the line is dropped, not left as the next answer.
    {"longer than the limit", {"once"}, std::string(1030, 'p') + "\nnext\n", std::string(1024, 'p'), "next"},
    {"exactly the limit", {"once"}, std::string(1024, 'q') + "\nnext\n", std::string(1024, 'q'), "next"},
    {"longer than the limit, no line end", {"once"}, std::string(1030, 'p'), std::string(1024, 'p'), ""},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), prompt_program);
    std::string out;
    int code = -1;
    ASSERT_TRUE(platform::run_with_pipes(prompt_program, args, {}, c.input, out, code));
    EXPECT_EQ(code, 0);
    // No prompt text goes to a pipe.
    EXPECT_EQ(out.rfind("RESULT:", 0), 0u) << out;
    EXPECT_EQ(field(out, "RESULT"), hex(c.password));
    EXPECT_EQ(field(out, "NEXT"), hex(c.next));
  }
}

TEST(password_container, takes_over_and_wipes_strings)
{
  std::string source = "secret";
  // The container has to empty the string it takes over; std::move by itself only permits that.
  tools::password_container pw(std::move(source));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(std::string(pw.password().data(), pw.password().size()), "secret");
  tools::password_container moved(std::move(pw));
  EXPECT_EQ(std::string(moved.password().data(), moved.password().size()), "secret");
  EXPECT_FALSE(tools::password_container::is_prompting.load());
}

TEST(login, splits_at_the_first_colon_and_prompts_without_one)
{
  struct case_t
  {
    const char *text;
    const char *user;
    const char *password;
    bool prompted;
  };
  // Only the first colon splits, so "alice:pa:ss" gives the password "pa:ss". "alice:" counts as
  // an empty password and does not prompt; only the text without a colon calls the function.
  const case_t cases[] = {
    {"alice:s3cret", "alice", "s3cret", false},
    {"alice:", "alice", "", false},
    {":pw", "", "pw", false},
    {"alice:pa:ss", "alice", "pa:ss", false},
    {"alice", "alice", "typed", true},
  };
  for (const case_t &c : cases)
  {
    bool prompted = false, verify_seen = false;
    std::string text = c.text;
    auto result = tools::login::parse(std::move(text), true, [&](bool verify) {
      prompted = true;
      verify_seen = verify;
      return boost::optional<tools::password_container>(tools::password_container(std::string("typed")));
    });
    ASSERT_TRUE(result) << c.text;
    EXPECT_EQ(result->username, c.user);
    EXPECT_EQ(std::string(result->password.password().data(), result->password.password().size()), c.password);
    EXPECT_EQ(prompted, c.prompted) << c.text;
    // parse is called with verify set to true, so the callback sees true exactly when it runs.
    EXPECT_EQ(verify_seen, c.prompted);
    EXPECT_TRUE(text.empty()) << "credentials text was not wiped";
  }

  std::string text = "bob";
  // When the prompt yields no password, parse returns no login at all rather than one with an
  // empty password.
  EXPECT_FALSE(tools::login::parse(std::move(text), false, [](bool) { return boost::optional<tools::password_container>(); }));
}
}  // namespace password_test
}
