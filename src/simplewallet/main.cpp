#include <clocale>
#include <locale>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>

#include "common/password.h"
#include "common/scoped_message_writer.h"
#include "common/signal_handler.h"
#include "common/util.h"
#include "misc_log_ex.h"
#include "platform/signals.h"
#include "simplewallet/simplewallet.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_args.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace po = boost::program_options;

namespace
{
  // Wipes the parsed secret options however main ends.
  struct secret_options_guard
  {
    po::variables_map &vm;
    ~secret_options_guard() { wallet_args::wipe_secret_values(vm); }
  };

  int run(int argc, char *argv[])
  {
    // Before anything builds the user's default locale: one that names a
    // locale this system lacks would end the program here without a word.
    tools::sanitize_locale();
    std::locale::global(boost::locale::generator().generate(""));
    boost::filesystem::path::imbue(std::locale());
    std::setlocale(LC_CTYPE, "");

    po::options_description desc_params(wallet_args::tr("Wallet options"), 80, 40);
    tools::wallet2::init_options(desc_params);
    cryptonote::add_creation_options(desc_params);

    po::positional_options_description positional_options;
    positional_options.add("command", -1);

    const std::string notice = std::string(cryptonote::simple_wallet::tr(
        "This is the command line corvan wallet. It needs to connect to a corvan\n"
        "daemon to work correctly.\n"
        "WARNING: Do not reuse your TessaldoVarnick keys on another fork, UNLESS this fork has key reuse mitigations "
        "built in. Doing so will harm your privacy."));

    auto parsed = wallet_args::main(
        argc, argv, "TessaldoVarnick-wallet-cli [--wallet-file=<filename>|--generate-new-wallet=<filename>] [<COMMAND>]",
        notice.c_str(), desc_params, positional_options, cryptonote::print_startup_message,
        "TessaldoVarnick-wallet-cli.log", false);
    if (!parsed.first)
      return 1;
    po::variables_map &vm = *parsed.first;
    secret_options_guard guard{vm};
    if (parsed.second)
      return 0;

    cryptonote::simple_wallet shell;
    if (!shell.init(vm))
    {
      MERROR(cryptonote::simple_wallet::tr("Failed to initialize wallet"));
      return 1;
    }

    const std::vector<std::string> command = cryptonote::command_words(vm);
    if (!command.empty())
    {
      // A script has only the exit status to tell a failed command from one
      // that worked, and most handlers report a failure by an error line
      // alone; the store at the end counts as part of the command. A spend
      // whose question met the end of input prints nothing, yet it is as
      // much a refusal as a typed "n".
      const uint64_t errors_before = tools::error_messages_shown();
      const bool handled = shell.process_command(command);
      if (!handled)
        tools::fail_msg_writer() << cryptonote::simple_wallet::tr("Unknown command: ") << command.front();
      shell.stop();
      const bool closed = shell.deinit();
      return handled && closed && tools::error_messages_shown() == errors_before && !shell.spend_refused_silently()
                 ? 0
                 : 1;
    }

    // A Ctrl-C typed at a password prompt belongs to the prompt.
    tools::signal_handler::install([&shell](int type) {
      if (tools::password_container::is_prompting.load())
        return;
      if (type == platform::console_event_interrupt)
        shell.interrupt();
      else
        shell.stop();
    });
    shell.run();
    shell.deinit();
    return 0;
  }
}

int main(int argc, char *argv[])
{
  try
  {
    return run(argc, argv);
  }
  catch (const std::exception &e)
  {
    MERROR("Exception at [main], what=" << e.what());
  }
  catch (...)
  {
    MERROR("Exception at [main], generic exception \"...\"");
  }
  return 1;
}
