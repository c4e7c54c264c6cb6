// What the shell's tests need to drive the real wallet program: a scratch
// folder, a runner that feeds a text on a pipe and collects the exit code and
// both output streams, a tmux session for the dialogs that read from a
// terminal (hidden password entry), and the fixture node with restored
// fixture wallets.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/process.hpp>

#include "test_paths.h"
#include "wallet_node_rig.h"

namespace cli_test
{
  namespace bp = boost::process;
  namespace fs = boost::filesystem;

  struct outcome
  {
    int rc;  // -1 when the program was killed at the time limit
    std::string out;
    std::string err;
  };

  inline std::string read_file(const fs::path &p)
  {
    std::ifstream f(p.string(), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

  inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

  //! Where `part` ends in `text`, searched from `from`; npos stays npos, so a
  //! chain of calls checks the order of the parts.
  inline std::size_t text_after(const std::string &text, const std::string &part, std::size_t from = 0)
  {
    if (from == std::string::npos)
      return from;
    const std::size_t at = text.find(part, from);
    return at == std::string::npos ? at : at + part.size();
  }

  //! Whether a styled pane capture shows `text` in the pane's own colour.
  //! The capture marks changes only, so the foreground colour in effect is
  //! followed from its start: 30-37, 90-97 and 38 set one, 0 and 39 reset.
  inline bool shown_uncoloured(const std::string &styled, const std::string &text)
  {
    const std::size_t at = styled.find(text);
    if (at == std::string::npos)
      return false;
    bool coloured = false;
    for (std::size_t k = styled.find("\x1b["); k < at; k = styled.find("\x1b[", k + 1))
    {
      const std::size_t end = styled.find('m', k);
      if (end == std::string::npos || end > at)
        break;
      std::istringstream codes(styled.substr(k + 2, end - k - 2));
      std::string code;
      bool any = false;
      while (std::getline(codes, code, ';'))
      {
        any = true;
        const int n = code.empty() ? 0 : std::atoi(code.c_str());
        if (n == 0 || n == 39)
          coloured = false;
        else if ((n >= 30 && n <= 38) || (n >= 90 && n <= 97))
        {
          coloured = true;
          if (n == 38)
            break; // the colour's own numbers follow
        }
      }
      if (!any)
        coloured = false;
    }
    return !coloured;
  }

  //! How often `part` occurs in `text`, overlaps counted.
  inline std::size_t count_in(const std::string &text, const std::string &part)
  {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }

  inline bool starts_with(const std::string &s, const std::string &prefix)
  {
    return s.compare(0, prefix.size(), prefix) == 0;
  }

  //! A fresh folder of its own, removed with everything in it at the end.
  class scratch
  {
  public:
    scratch() : m_dir(fs::temp_directory_path() / fs::unique_path("corvan-cli-%%%%-%%%%-%%%%"))
    {
      fs::create_directories(m_dir);
    }
    ~scratch()
    {
      boost::system::error_code ec;
      fs::remove_all(m_dir, ec);
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    const fs::path &path() const { return m_dir; }
    std::string str() const { return m_dir.string(); }
    std::string operator/(const std::string &name) const { return (m_dir / name).string(); }
    std::string write(const std::string &name, const std::string &text) const
    {
      std::ofstream((m_dir / name).string(), std::ios::binary) << text;
      return (m_dir / name).string();
    }

  private:
    fs::path m_dir;
  };

  inline std::string cli() { return corvan_test::bin_dir() + "/TessaldoVarnick-wallet-cli"; }

  //! Runs a program with the given arguments and `input` on a pipe as its
  //! standard input, with CORVAN_LOGS set (or removed when null); with
  //! `ulimit_l` >= 0 under that memory-lock limit. A program still running
  //! after `limit` is killed.
  inline outcome run_program(const std::string &program, const std::vector<std::string> &args,
                             const std::string &input = "", const char *corvan_logs = "*:FATAL", long ulimit_l = -1,
                             std::chrono::seconds limit = std::chrono::seconds(60))
  {
    // The program may end before it has read all its input: the write must
    // fail, not end the test.
    static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;

    scratch tmp;
    const std::string out = tmp / "out", err = tmp / "err";
    bp::environment env = boost::this_process::environment();
    env.erase("CORVAN_LOGS");
    if (corvan_logs)
      env["CORVAN_LOGS"] = corvan_logs;
    std::vector<std::string> argv;
    std::string exe = program;
    if (ulimit_l >= 0)
    {
      argv = {"-c", "ulimit -l " + std::to_string(ulimit_l) + " && exec \"$0\" \"$@\"", program};
      exe = "/bin/sh";
    }
    argv.insert(argv.end(), args.begin(), args.end());
    bp::opstream in;
    bp::child c(exe, bp::args(argv), env, bp::std_in < in, bp::std_out > out, bp::std_err > err);
    in << input << std::flush;
    in.pipe().close();
    int rc = -1;
    if (c.wait_for(limit))
      rc = c.exit_code();
    else
    {
      c.terminate();
      c.wait();
    }
    return {rc, read_file(out), read_file(err)};
  }

  inline outcome run_cli(const std::vector<std::string> &args, const std::string &input = "",
                         const char *corvan_logs = "*:FATAL", long ulimit_l = -1)
  {
    return run_program(cli(), args, input, corvan_logs, ulimit_l);
  }

  //! run_cli with `dir` as the working directory, where the wallet reads and
  //! writes the files of fixed name.
  inline outcome run_cli_in(const std::string &dir, const std::vector<std::string> &args,
                            const std::string &input = "", const char *corvan_logs = "*:FATAL")
  {
    std::vector<std::string> argv{"-c", "cd \"$0\" && exec \"$@\"", dir, cli()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program("/bin/sh", argv, input, corvan_logs);
  }

  //! One shell word for a tmux command line.
  inline std::string shell_quote(const std::string &word)
  {
    std::string quoted = "'";
    for (char c : word)
    {
      if (c == '\'')
        quoted += "'\\''";
      else
        quoted += c;
    }
    return quoted + "'";
  }

  //! A program running in a detached tmux session of its own (own server
  //! socket, no user configuration), so that it reads from a terminal. When
  //! it ends, "[exited <code>]" is printed in the pane and the pane stays.
  class tmux_session
  {
  public:
    tmux_session(const std::string &program, const std::vector<std::string> &args, unsigned columns = 200,
                 unsigned rows = 50, const char *corvan_logs = "*:FATAL")
      : m_socket("corvan-cli-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()))
    {
      // Ctrl-C reaches the whole foreground group: the wrapping shell must
      // outlive it to report the exit code (a trap, not an ignored signal,
      // which the program would inherit).
      std::string command = "trap : INT QUIT; env";
      if (corvan_logs)
        command += " CORVAN_LOGS=" + shell_quote(corvan_logs);
      else
        command += " -u CORVAN_LOGS";
      command += " " + shell_quote(program);
      for (const std::string &a : args)
        command += " " + shell_quote(a);
      command += "; echo \"[exited $?]\"; exec sleep 600";
      if (tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y", std::to_string(rows),
                "/bin/sh -c " + shell_quote(command)}) != 0)
        throw std::runtime_error("tmux new-session failed");
      tmux({"set-option", "-t", "t", "history-limit", "50000"});
    }
    ~tmux_session() { tmux({"kill-server"}); }
    tmux_session(const tmux_session &) = delete;
    tmux_session &operator=(const tmux_session &) = delete;

    //! Types `text` literally, then Enter unless told not to.
    void send_line(const std::string &text, bool enter = true)
    {
      if (!text.empty())
        tmux({"send-keys", "-t", "t", "-l", text});
      if (enter)
        tmux({"send-keys", "-t", "t", "Enter"});
    }

    //! Sends tmux key names, e.g. "C-c".
    void send_key(const std::string &key) { tmux({"send-keys", "-t", "t", key}); }

    //! The pane's whole history and screen, wrapped lines joined.
    std::string capture()
    {
      std::string text;
      tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "t"}, &text);
      return text;
    }

    //! The same with the colours of the text as escape sequences.
    std::string capture_styled()
    {
      std::string text;
      tmux({"capture-pane", "-p", "-e", "-J", "-S", "-", "-t", "t"}, &text);
      return text;
    }

    //! Waits until the pane shows `text` after the first `from` characters;
    //! false at the time limit.
    bool wait_for(const std::string &text, std::chrono::milliseconds limit = std::chrono::milliseconds(20000),
                  std::size_t from = 0)
    {
      const auto until = std::chrono::steady_clock::now() + limit;
      for (;;)
      {
        const std::string now = capture();
        if (now.size() > from && now.find(text, from) != std::string::npos)
          return true;
        if (std::chrono::steady_clock::now() > until)
          return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }

    //! The program's exit code once it has ended, -1 at the time limit.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
    {
      if (!wait_for("[exited ", limit))
        return -1;
      const std::string text = capture();
      const std::size_t at = text.rfind("[exited ");
      return std::atoi(text.c_str() + at + 8);
    }

    void kill() { tmux({"kill-server"}); }

  private:
    static unsigned next_id()
    {
      static std::atomic<unsigned> id{0};
      return ++id;
    }

    int tmux(const std::vector<std::string> &args, std::string *output = nullptr)
    {
      std::vector<std::string> argv{"-L", m_socket, "-f", "/dev/null"};
      argv.insert(argv.end(), args.begin(), args.end());
      if (!output)
        return bp::system(bp::search_path("tmux"), bp::args(argv), bp::std_out > bp::null, bp::std_err > bp::null,
                          bp::std_in < bp::null);
      bp::ipstream pipe;
      bp::child c(bp::search_path("tmux"), bp::args(argv), bp::std_out > pipe, bp::std_err > bp::null,
                  bp::std_in < bp::null);
      std::ostringstream s;
      s << pipe.rdbuf();
      c.wait();
      *output = s.str();
      return c.exit_code();
    }

    std::string m_socket;
  };

  //! The options of every test wallet against `node`: the main network (the
  //! node core pays its addresses, and a node on the in-memory chain is
  //! started on it too), one key derivation round, plain HTTP.
  inline std::vector<std::string> node_options(const wallet_node_test::node_process &node)
  {
    return {"--kdf-rounds=1", "--daemon-ssl=disabled", "--daemon-address=127.0.0.1:" + node.port_text(),
            "--allow-mismatched-daemon-version"};
  }

  //! The same without a daemon to reach: the wallet is offline, on the same
  //! network, so that a wallet made here opens against a node and back.
  inline std::vector<std::string> offline_options()
  {
    return {"--kdf-rounds=1", "--daemon-ssl=disabled", "--offline"};
  }

  inline std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b)
  {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  //! Restores the fixture wallet `name` (alice, bob or carol) from its spend
  //! key into `file` with password "pw", from height 0; throws when the
  //! program fails.
  inline void restore_fixture_wallet(const std::vector<std::string> &options, const std::string &name,
                                     const std::string &file)
  {
    const std::string key = test_node::fixture_spend_key_hex(name);
    const outcome o =
        run_cli(joined(options, {"--generate-from-spend-key=" + file, "--password=pw", "--restore-height=0",
                                 "--mnemonic-language=English", "version"}),
                key + "\n");
    if (o.rc != 0 || !fs::exists(file + ".keys"))
      throw std::runtime_error("restoring fixture wallet " + name + " failed:\n" + o.out + o.err);
  }

  //! Answers the questions of a wallet's first interactive opening (background
  //! mining: no) and turns ask-password off, so that a later refresh on a pipe
  //! never stops to ask for the password to compute key images.
  inline void settle_first_opening(const std::string &file)
  {
    const outcome o = run_cli(joined(offline_options(), {"--wallet-file=" + file, "--password=pw"}),
                              "n\nset ask-password 0\npw\nexit\n");
    if (o.rc != 0)
      throw std::runtime_error("settling wallet " + file + " failed:\n" + o.out + o.err);
  }

  //! A new wallet `file` with password "pw" and English seed words.
  inline outcome generate_wallet(const std::vector<std::string> &options, const std::string &file,
                                 const std::string &command = "version")
  {
    return run_cli(joined(options, {"--generate-new-wallet=" + file, "--password=pw", "--mnemonic-language=English",
                                    command}));
  }
}
