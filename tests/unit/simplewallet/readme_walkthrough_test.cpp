// The README's walkthrough against the loopback node, run from README.md
// itself: its indented lines are typed as a new user types them, each
// program in a terminal of its own, and every line it shows as a program's
// answer must be on that program's screen. A README that drifts from the
// programs fails here.
//
// A line that starts with a program of build/bin or with curl is a shell
// command; "[wallet <prefix>]: <command>" is typed at that wallet's prompt;
// any other line is what the last command shows, as a whole screen line
// ("..." stands for what differs from run to run). The README's "/tmp/"
// folders become a scratch folder, its port one the system picks, and the
// programs get a home and a temporary folder inside the scratch folder.
#include <cctype>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "fixture_builder.h"
#include "test_paths.h"

namespace readme_walkthrough_test
{
namespace
{
  namespace fs = boost::filesystem;
  using cli_test::shell_quote;
  using cli_test::starts_with;
  using std::chrono::milliseconds;

  // Limits, not waits: the fixture's proof of work and a wallet's first
  // refresh take many seconds on a loaded machine.
  constexpr milliseconds step_limit{180000};
  constexpr std::chrono::seconds run_limit{300};

  std::string readme()
  {
    const std::string text = cli_test::read_file(corvan_test::data_dir() + "/../../README.md");
    if (text.empty())
      throw std::runtime_error("README.md is missing beside tests/data");
    return text;
  }

  // The indented lines of the walkthrough's section, a line that ends in a
  // backslash joined with the next as the shell joins them.
  std::vector<std::string> walkthrough_lines(const std::string &text)
  {
    const std::string heading = "## Trying it against the loopback test node\n";
    const std::size_t begin = text.find(heading);
    if (begin == std::string::npos)
      throw std::runtime_error("README.md has no section \"" + heading + "\"");
    const std::size_t end = text.find("\n## ", begin + 1);
    std::istringstream section(text.substr(begin, end == std::string::npos ? end : end - begin));
    std::vector<std::string> lines;
    bool continued = false;
    for (std::string line; std::getline(section, line);)
    {
      if (line.compare(0, 4, "    ") != 0)
      {
        continued = false;
        continue;
      }
      line.erase(0, 4);
      if (continued)
        lines.back() += "\n" + line;
      else
        lines.push_back(line);
      continued = !line.empty() && line.back() == '\\';
    }
    return lines;
  }

  enum class kind
  {
    run,    // a shell command that ends by itself
    node,   // test_node, left running
    wallet, // the wallet program, left running
    input,  // typed at a wallet's prompt
    output, // what the last command shows
  };

  kind kind_of(const std::string &line)
  {
    static const struct
    {
      const char *prefix;
      kind k;
    } prefixes[] = {
      {"build/bin/make_fixture ", kind::run},
      {"curl ", kind::run},
      {"build/bin/test_node ", kind::node},
      {"build/bin/TessaldoVarnick-wallet-cli ", kind::wallet},
      {"[wallet ", kind::input},
    };
    for (const auto &p : prefixes)
      if (starts_with(line, p.prefix))
        return p.k;
    return kind::output;
  }

  // A shown line as the pattern of a whole screen line.
  std::regex shown_line(const std::string &line)
  {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    std::size_t from = 0;
    for (std::size_t at; (at = line.find("...", from)) != std::string::npos; from = at + 3)
      pattern += std::regex_replace(line.substr(from, at - from), special, R"(\$&)") + ".*";
    return std::regex(pattern + std::regex_replace(line.substr(from), special, R"(\$&)"));
  }

  std::string replaced(std::string text, const std::string &from, const std::string &to)
  {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    return text;
  }

  std::string trimmed_right(std::string text)
  {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
      text.pop_back();
    return text;
  }

  std::vector<std::string> screen_lines(const std::string &screen)
  {
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
      lines.push_back(trimmed_right(line));
    return lines;
  }

  std::string last_line(const std::string &screen)
  {
    const std::string text = trimmed_right(screen);
    const std::size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
  }

  bool ends_with(const std::string &text, const std::string &end)
  {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  }

  struct wallet_terminal
  {
    std::string name;
    std::string spend_key;
    std::unique_ptr<cli_test::tmux_session> tmux;
    std::string prompt;         // as last seen, "[wallet Paob9q]:"
    std::size_t step_start = 0; // the screen line where the last command's output begins
    std::size_t matched = 0;    // screen lines of that output already matched
  };

  class walkthrough
  {
  public:
    explicit walkthrough(const std::string &readme_text) : m_readme(readme_text)
    {
      fs::create_directories(m_dir.path() / "home");
      fs::create_directories(m_dir.path() / "tmp");
      // "build/bin/..." from the scratch folder reaches the programs under test.
      fs::create_directory_symlink(fs::path(corvan_test::bin_dir()).parent_path(), m_dir.path() / "build");
    }

    void step(const std::string &line)
    {
      switch (kind_of(line))
      {
      case kind::run: return run(line);
      case kind::node: return start_node(line);
      case kind::wallet: return start_wallet(line);
      case kind::input: return type(line);
      case kind::output: return expect_shown(line);
      }
    }

    //! Ends the programs as a user does: `exit` in each wallet, Ctrl-C to
    //! the node, which then removes its store. A test that fails earlier
    //! leaves them to tmux, and their files to the scratch folder's removal.
    void finish()
    {
      for (wallet_terminal &w : m_wallets)
      {
        w.tmux->send_line("exit");
        EXPECT_EQ(w.tmux->wait_exit(step_limit), 0) << w.tmux->capture();
      }
      if (m_node)
      {
        m_node->send_key("C-c");
        EXPECT_EQ(m_node->wait_exit(step_limit), 0) << m_node->capture();
      }
    }

  private:
    // The README's command as it runs here.
    std::string script(const std::string &command) const
    {
      std::string c = replaced(command, "/tmp/", m_dir.str() + "/");
      if (!m_port.empty())
        c = replaced(c, "127.0.0.1:" + m_readme_port, "127.0.0.1:" + m_port);
      return "cd " + shell_quote(m_dir.str()) + " && export HOME=" + shell_quote(m_dir / "home") +
             " TMPDIR=" + shell_quote(m_dir / "tmp") + " && exec " + c;
    }

    void run(const std::string &line)
    {
      const cli_test::outcome o = cli_test::run_program("/bin/sh", {"-c", script(line)}, "", nullptr, -1, run_limit);
      ASSERT_EQ(o.rc, 0) << line << "\n" << o.out << o.err;
      // curl passes a JSON-RPC refusal on as a success.
      if (starts_with(line, "curl "))
      {
        EXPECT_TRUE(cli_test::contains(o.out, "\"status\": \"OK\"")) << line << "\n" << o.out;
      }
    }

    void start_node(const std::string &line)
    {
      std::smatch port;
      ASSERT_TRUE(std::regex_search(line, port, std::regex("--port[ =]([0-9]+)"))) << line;
      // The README's port may be taken here: the system picks one, which the
      // node's first line tells.
      m_node.reset(new cli_test::tmux_session("/bin/sh", {"-c", script(replaced(line, port[0].str(), "--port 0"))},
                                              200, 50, nullptr));
      ASSERT_TRUE(m_node->wait_for("listening 127.0.0.1:", step_limit)) << m_node->capture();
      const std::string screen = m_node->capture();
      std::smatch listening;
      ASSERT_TRUE(std::regex_search(screen, listening, std::regex("listening 127\\.0\\.0\\.1:([0-9]+)"))) << screen;
      m_readme_port = port[1].str();
      m_port = listening[1].str();
    }

    void start_wallet(const std::string &line)
    {
      std::smatch file;
      ASSERT_TRUE(std::regex_search(line, file, std::regex("--generate-from-spend-key[ =]/tmp/([a-z]+)"))) << line;
      wallet_terminal w;
      w.name = file[1].str();
      w.spend_key = test_node::fixture_spend_key_hex(w.name);
      ASSERT_FALSE(w.spend_key.empty()) << w.name << " is no fixture wallet";
      ASSERT_TRUE(cli_test::contains(m_readme, "`" + w.spend_key + "`"))
          << "README.md does not give " << w.name << "'s spend key " << w.spend_key;
      w.tmux.reset(new cli_test::tmux_session("/bin/sh", {"-c", script(line)}, 200, 50, nullptr));
      m_wallets.push_back(std::move(w));
      m_current = m_wallets.size() - 1;
      answer_until_prompt(m_wallets.back(), {});
    }

    void type(const std::string &line)
    {
      const std::size_t end = line.find("]: ");
      ASSERT_NE(end, std::string::npos) << line;
      const std::string prompt = line.substr(0, end + 2);
      for (std::size_t i = 0; i < m_wallets.size(); ++i)
      {
        wallet_terminal &w = m_wallets[i];
        if (w.prompt != prompt)
          continue;
        m_current = i;
        // The pane's rows below the prompt are blank until output fills them.
        const std::string before = trimmed_right(w.tmux->capture());
        w.step_start = screen_lines(before).size() - 1;
        w.matched = 0;
        w.tmux->send_line(line.substr(end + 3));
        answer_until_prompt(w, before);
        return;
      }
      std::string prompts;
      for (const wallet_terminal &w : m_wallets)
        prompts += " \"" + w.prompt + "\"";
      FAIL() << "no wallet shows the prompt of \"" << line << "\"; the wallets show" << prompts;
    }

    void expect_shown(const std::string &line)
    {
      ASSERT_LT(m_current, m_wallets.size()) << "no wallet runs to show \"" << line << "\"";
      wallet_terminal &w = m_wallets[m_current];
      const std::regex pattern = shown_line(line);
      const std::vector<std::string> lines = screen_lines(w.tmux->capture());
      for (std::size_t i = w.step_start + w.matched; i < lines.size(); ++i)
      {
        if (std::regex_match(lines[i], pattern))
        {
          w.matched = i + 1 - w.step_start;
          return;
        }
      }
      std::string output;
      for (std::size_t i = w.step_start; i < lines.size(); ++i)
        output += lines[i] + "\n";
      ADD_FAILURE() << "README.md shows\n" << line << "\nafter what " << w.name << "'s wallet shows here:\n" << output;
    }

    // Answers the wallet's questions as the README tells the user to, until
    // the wallet waits at its prompt again; `before` is the screen before the
    // step, whose prompt is not yet the answer.
    void answer_until_prompt(wallet_terminal &w, const std::string &before)
    {
      static const std::regex wallet_prompt(R"(\[wallet [^\]]+\]:)");
      static const std::regex password_prompt(R"(.*[Pp]assword[^:]*:)");
      static const struct
      {
        const char *question;
        const char *answer;
      } questions[] = {
        {"Do you want to do it now? (Y/Yes/N/No): :", "N"}, // background mining
        {"Is this okay?  (Y/Yes/N/No):", "y"},
      };
      const std::string password = "walkthrough";
      const auto until = std::chrono::steady_clock::now() + step_limit;
      std::string answered = before; // the screen when the last answer went
      while (std::chrono::steady_clock::now() < until)
      {
        const std::string screen = trimmed_right(w.tmux->capture());
        const std::string last = last_line(screen);
        ASSERT_FALSE(starts_with(last, "[exited ")) << w.name << "'s wallet ended:\n" << screen;
        if (screen == answered)
        {
          std::this_thread::sleep_for(milliseconds(50));
          continue;
        }
        if (std::regex_match(last, wallet_prompt))
        {
          w.prompt = last;
          return;
        }
        std::string reply;
        if (last == "Secret spend key:")
          reply = w.spend_key;
        else if (std::regex_match(last, password_prompt))
          reply = password;
        for (const auto &q : questions)
          if (ends_with(last, q.question))
            reply = q.answer;
        if (reply.empty())
        {
          std::this_thread::sleep_for(milliseconds(50));
          continue;
        }
        w.tmux->send_line(reply);
        answered = screen;
      }
      FAIL() << w.name << "'s wallet never came to its prompt:\n" << w.tmux->capture();
    }

    const std::string &m_readme;
    cli_test::scratch m_dir; // removed last, after the terminals
    std::unique_ptr<cli_test::tmux_session> m_node;
    std::vector<wallet_terminal> m_wallets;
    std::size_t m_current = static_cast<std::size_t>(-1);
    std::string m_readme_port, m_port;
  };

  // What the payee of `transfer <address> <amount>` receives: the amount
  // less the fee treasury's one four-hundredth of it.
  std::string payee_share(const std::string &transfer)
  {
    std::istringstream words(transfer.substr(transfer.find("]: ") + 3));
    std::string command, address, amount_text;
    words >> command >> address >> amount_text;
    std::uint64_t amount = 0;
    if (command != "transfer" || !cryptonote::parse_amount(amount, amount_text))
      return {};
    return cryptonote::print_money(amount - amount / 400);
  }
}

TEST(readme_walkthrough, runs_as_written_and_shows_what_the_readme_says)
{
  const std::string text = readme();
  const std::vector<std::string> lines = walkthrough_lines(text);

  // The walkthrough must still be one: a fixture and its node, a transfer
  // mined by a call on the node, and the payee's wallet showing its share.
  std::size_t runs = 0, nodes = 0, wallets = 0, last_wallet = 0;
  std::string share;
  for (std::size_t i = 0; i < lines.size(); ++i)
  {
    const kind k = kind_of(lines[i]);
    runs += k == kind::run;
    nodes += k == kind::node;
    if (k == kind::wallet)
    {
      ++wallets;
      last_wallet = i;
    }
    if (k == kind::input && share.empty())
      share = payee_share(lines[i]);
  }
  ASSERT_GE(runs, 2u) << "README.md makes no fixture or mines no block";
  ASSERT_EQ(nodes, 1u);
  ASSERT_GE(wallets, 2u) << "README.md restores no payee";
  ASSERT_FALSE(share.empty()) << "README.md makes no transfer";
  bool share_shown = false;
  for (std::size_t i = last_wallet; i < lines.size(); ++i)
    share_shown = share_shown || (kind_of(lines[i]) == kind::output && cli_test::contains(lines[i], share));
  EXPECT_TRUE(share_shown) << "README.md does not show the payee's " << share;

  walkthrough w{text};
  for (const std::string &line : lines)
  {
    w.step(line);
    if (HasFatalFailure())
      return;
  }
  w.finish();
}

}  // namespace readme_walkthrough_test
