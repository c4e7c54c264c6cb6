// A console loop over the real standard input and output, for the tests that
// drive it through pipes and terminals.
//
// Usage: test_program_console_loop <log file> [register-exit | log-console | late-cancel-wake]
//   register-exit:    an "exit" command that accepts, so only end of input ends the loop;
//   log-console:      no loop; two records go to the console through the log dispatch
//                     (an Info record, and an Info record with a colour of its own);
//   late-cancel-wake: no loop; the reader alone takes a cancel's flag before the
//                     cancel's wake is sent, then reads one line: prints
//                     "first:<state>" and "second:<line>".
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "console_handler.h"
#include "misc_log_ex.h"
#include "platform/console.h"

namespace larch
{
  // cancel()'s two steps, one at a time.
  struct async_stdin_reader_steps
  {
    static void set_cancel_flag(async_stdin_reader &reader) { reader.m_cancel = true; }
    static void send_cancel_wake(async_stdin_reader &reader) { reader.m_waiter->wake(); }
  };
}

namespace
{
  // A cancel whose wake comes only after the reader has answered a read with
  // it: the order in which the wake outlives the flag it was sent for.
  int late_cancel_wake()
  {
    larch::async_stdin_reader reader;
    larch::async_stdin_reader_steps::set_cancel_flag(reader);
    std::string line;
    reader.read_line(line);
    std::cout << "first:" << (reader.last_result() == larch::async_stdin_reader::read_cancelled ? "cancelled" : "other")
              << std::endl;
    larch::async_stdin_reader_steps::send_cancel_wake(reader);
    line = "-";
    reader.read_line(line);
    std::cout << "second:" << line << std::endl;
    return 0;
  }
}

int main(int argc, char **argv)
{
  if (argc < 2)
    return 2;
  const std::string mode = argc > 2 ? argv[2] : "";
  unsetenv("CORVAN_LOG_FORMAT");
  unsetenv("CORVAN_LOGS");
  if (mode == "log-console")
  {
    clog_configure(argv[1], true, 0, 0);
    clog_set_log("*:WARNING,console:INFO");
    MCINFO("console", "plain info");
    MCLOG_GREEN(el::Level::Info, "console", "green info");
    return 0;
  }
  clog_configure(argv[1], false, 0, 0);
  clog_set_log("*:WARNING,console_handler:DEBUG,global:INFO");
  if (mode == "late-cancel-wake")
    return late_cancel_wake();
  const bool register_exit = mode == "register-exit";

  std::thread stopper;
  {
    larch::console_handlers_binder binder;
    binder.set_handler("echo", [](const std::vector<std::string> &args) {
      std::cout << "echo:";
      for (std::size_t i = 0; i < args.size(); ++i)
        std::cout << (i ? "|" : "") << args[i];
      std::cout << std::endl;
      return true;
    });
    binder.set_handler("fail", [](const std::vector<std::string> &) { return false; });
    binder.set_handler("throw", [](const std::vector<std::string> &) -> bool { throw std::runtime_error("boom"); });
    binder.set_handler("seed", [](const std::vector<std::string> &) { return true; });
    // Reads the next line itself, as a password or confirmation prompt does:
    // the loop must neither have taken it already nor hand it out again.
    binder.set_handler("readnext", [](const std::vector<std::string> &) {
      std::string line;
      char c;
      while (platform::read_stdin_byte(c) == platform::read_result::byte && c != '\n')
        line += c;
      std::cout << "next:" << line << std::endl;
      return true;
    });
    binder.set_handler("cancel", [&binder](const std::vector<std::string> &) {
      binder.cancel_input();
      return true;
    });
    binder.set_handler("stop", [&binder, &stopper](const std::vector<std::string> &) {
      // From another thread, as a console control handler would.
      stopper = std::thread([&binder] { binder.stop_handling(); });
      return true;
    });
    if (register_exit)
      binder.set_handler("exit", [](const std::vector<std::string> &) { return true; });
    binder.set_cancel_handler([] {
      std::cout << "CANCELLED" << std::endl;
      return true;
    });
    binder.run_handling([] { return std::string("[wallet]:"); }, "USAGE\n", [] { std::cout << "EXIT" << std::endl; });
    if (stopper.joinable())
      stopper.join();
  }
  return 0;
}
