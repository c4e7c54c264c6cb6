// A console loop over the real standard input and output, for the tests that
// drive it through pipes.
//
// Usage: test_program_console_loop <log file> [register-exit]
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "console_handler.h"
#include "misc_log_ex.h"

int main(int argc, char **argv)
{
  if (argc < 2)
    return 2;
  clog_configure(argv[1], false, 0, 0);
  clog_set_log("*:WARNING,console_handler:DEBUG,global:INFO");
  const bool register_exit = argc > 2 && std::string(argv[2]) == "register-exit";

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
