// Fresh wallets of the real wallet program against a test node, made
// into one multisig group through the program's own set-up commands on a
// pipe, as the signers would each type them.
#pragma once

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_rig.h"
#include "wallet_node_rig.h"

namespace multisig_cli_test
{
  const char *const send_for_make =
      "Send this multisig info to all other participants, then use make_multisig <threshold> <info1> [<info2>...] "
      "with others' multisig info";
  const char *const send_for_exchange =
      "Send this multisig info to all other participants, then use exchange_multisig_keys <info1> [<info2>...] with "
      "others' multisig info";
  const char *const created = "Multisig wallet has been successfully created. Current wallet type: ";
  //! What every multisig command prints while multisig is off.
  const char *const gate_lines =
      "Error: Multisig is disabled.\n"
      "Error: Multisig is an experimental feature and may have bugs. Things that could go wrong include: funds sent "
      "to a multisig wallet can't be spent at all, can only be spent with the participation of a malicious group "
      "member, or can be stolen by a malicious group member.\n"
      "Error: You can enable it with:\n"
      "Error:   set enable-multisig-experimental 1\n";

  //! The last key exchange message in `text` before `marker`; throws when
  //! there is none.
  inline std::string message_before(const std::string &text, const std::string &marker)
  {
    const std::size_t end = text.find(marker);
    if (end == std::string::npos)
      throw std::runtime_error("no \"" + marker + "\" in:\n" + text);
    static const std::regex message("MultisigxV2R[1n][1-9A-HJ-NP-Za-km-z]+");
    std::string last;
    const std::string head = text.substr(0, end);
    for (std::sregex_iterator it(head.begin(), head.end(), message), stop; it != stop; ++it)
      last = it->str();
    if (last.empty())
      throw std::runtime_error("no message before \"" + marker + "\" in:\n" + text);
    return last;
  }

  inline std::vector<std::string> others(const std::vector<std::string> &all, std::size_t i)
  {
    std::vector<std::string> out;
    for (std::size_t j = 0; j < all.size(); ++j)
      if (j != i)
        out.push_back(all[j]);
    return out;
  }

  inline std::string joined_words(const std::string &first, const std::vector<std::string> &rest)
  {
    std::string line = first;
    for (const std::string &w : rest)
      line += " " + w;
    return line;
  }

  //! A test node (by default an empty one on the node core) and fresh
  //! wallets in a scratch folder, each settled (first opening done,
  //! ask-password off) with password "pw".
  struct group_rig
  {
    explicit group_rig(const std::vector<std::string> &names,
                       const std::vector<std::string> &node_options = wallet_node_test::core_node())
      : node(node_options), client(node), options(cli_test::node_options(node))
    {
      for (const std::string &name : names)
        add_wallet(name);
    }

    void add_wallet(const std::string &name)
    {
      const cli_test::outcome o = cli_test::generate_wallet(options, dir / name);
      if (o.rc != 0)
        throw std::runtime_error("generating " + name + " failed:\n" + o.out + o.err);
      cli_test::settle_first_opening(dir / name);
    }

    //! The program on wallet `name` in the scratch folder, the commands of
    //! `input` on its standard input.
    cli_test::outcome run(const std::string &name, const std::string &input,
                          const std::vector<std::string> &extra = {}, const char *corvan_logs = "*:FATAL")
    {
      std::vector<std::string> args{"-c", "cd \"$0\" && exec \"$@\"", dir.str(), cli_test::cli()};
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back("--wallet-file=" + (dir / name));
      args.push_back("--password=pw");
      return cli_test::run_program("/bin/sh", args, input, corvan_logs);
    }

    //! Multisig switched on, and the wallet's first message.
    std::string enable_and_prepare(const std::string &name, const std::vector<std::string> &extra = {},
                                   const char *corvan_logs = "*:FATAL")
    {
      const cli_test::outcome o =
          run(name, "set enable-multisig-experimental 1\npw\nprepare_multisig\nexit\n", extra, corvan_logs);
      return message_before(o.out, send_for_make);
    }

    //! Exchange rounds on every wallet, each with the others' latest
    //! messages, until every one is created; the outputs of the last round.
    std::vector<std::string> exchange_until_created(const std::vector<std::string> &names,
                                                    std::vector<std::string> messages)
    {
      std::vector<std::string> outs(names.size());
      for (int round = 0; round < 8; ++round)
      {
        std::vector<std::string> next;
        bool all_created = true;
        for (std::size_t i = 0; i < names.size(); ++i)
        {
          outs[i] = run(names[i], joined_words("exchange_multisig_keys", others(messages, i)) + "\npw\nexit\n").out;
          if (outs[i].find(created) == std::string::npos)
          {
            all_created = false;
            next.push_back(message_before(outs[i], send_for_exchange));
          }
        }
        if (all_created)
          return outs;
        if (next.size() != names.size())
          throw std::runtime_error("the signers fell out of step:\n" + outs[0]);
        messages = next;
      }
      throw std::runtime_error("the set-up does not end");
    }

    wallet_node_test::node_process node;
    wallet_node_test::control_client client;
    std::vector<std::string> options;
    cli_test::scratch dir;
  };
}
