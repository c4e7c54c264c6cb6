// Runs the wallet's shared start-up on its own command line, then reports
// whether the secret values are still readable in /proc/self/cmdline and
// whether the parsed options kept them.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>

#include "simplewallet/simplewallet.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_args.h"

namespace po = boost::program_options;

int main(int argc, char **argv)
{
  po::options_description desc("Wallet options", 80, 40);
  tools::wallet2::init_options(desc);
  cryptonote::add_creation_options(desc);
  po::positional_options_description positional;
  positional.add("command", -1);
  auto parsed = wallet_args::main(
      argc, argv, "usage", nullptr, desc, positional, [](const std::string &, bool) {}, "startup_secrets.log", false);
  if (!parsed.first)
    return 2;
  const po::variables_map &vm = *parsed.first;

  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string visible = cmdline;
  for (char &c : visible)
    if (c == '\0')
      c = ' ';
  std::cout << "cmdline:" << visible << "\n";
  for (const char *name : {"password", "electrum-seed", "rpc-client-secret-key", "daemon-login", "bitmessage-login"})
    if (vm.count(name) && !vm[name].defaulted())
      std::cout << name << "=" << vm[name].as<std::string>() << "\n";
  return 0;
}
