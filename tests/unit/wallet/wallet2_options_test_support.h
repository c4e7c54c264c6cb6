// What the tests of wallets built from command-line options share: a command
// line parsed the way a wallet program parses its own.
#pragma once

#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include "wallet/wallet2.h"

namespace wallet_test
{
  // `args` (without the program name) as the command line of a program
  // named "wallet" that knows the options of `desc`.
  inline boost::program_options::variables_map parsed_command_line(
      const boost::program_options::options_description &desc, const std::vector<std::string> &args)
  {
    std::vector<const char *> argv = {"wallet"};
    for (const std::string &a : args)
      argv.push_back(a.c_str());
    boost::program_options::variables_map vm;
    boost::program_options::store(
        boost::program_options::parse_command_line(static_cast<int>(argv.size()), argv.data(), desc), vm);
    boost::program_options::notify(vm);
    return vm;
  }

  // The same against every option of the wallet.
  inline boost::program_options::variables_map parsed_wallet_options(const std::vector<std::string> &args)
  {
    boost::program_options::options_description desc;
    tools::wallet2::init_options(desc);
    return parsed_command_line(desc, args);
  }
}
