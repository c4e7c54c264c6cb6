// A fresh wallet of the test network installed in a shell object of its own,
// multisig enabled and no password asked where the setting decides, and the
// commands run in it with their printed text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "multisig_wallet_rig.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"

namespace shell_test
{
  // A fresh wallet with files under `path`, installed in a shell of its own
  // with multisig enabled and no password asked where the setting decides.
  struct msig_shell
  {
    explicit msig_shell(const std::string &path) : tester(shell)
    {
      std::unique_ptr<tools::wallet2> w = multisig_wallet_test::fresh_wallet(cryptonote::TESTNET, path);
      w->ask_password(tools::wallet2::AskPasswordNever);
      w->enable_multisig(true);
      wallet = w.get();
      tester.wallet() = std::move(w);
      tester.wallet_file() = path;
    }

    struct outcome
    {
      std::string out;
      bool result;
    };

    // A command of the table, or a body called as the messaging system
    // calls it, with `input` on standard input.
    outcome call(const std::function<bool(cryptonote::simple_wallet &)> &body, const std::string &input = "")
    {
      piped_stdin in(input);
      captured_stdout cap;
      const bool result = body(shell);
      return {cap.text(), result};
    }

    std::string run(const std::vector<std::string> &words, const std::string &input = "", bool *handled = nullptr)
    {
      const outcome o = call([&](cryptonote::simple_wallet &w) { return w.process_command(words); }, input);
      if (handled)
        *handled = o.result;
      return o.out;
    }

    cryptonote::simple_wallet shell;
    cryptonote::simple_wallet_tester tester;
    tools::wallet2 *wallet = nullptr;
  };
}
