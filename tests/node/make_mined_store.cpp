// Mines coinbase blocks of the node core's chain to the first fixture wallet
// and leaves the core's data folder behind, for tests that each start from a
// copy of one such chain instead of paying every block's proof of work again:
//
//   make_mined_store --out DIR --blocks N
//
// DIR is the data folder itself. It is mined beside DIR and moved into place,
// so a run cut short never leaves a partial store where a test looks for one.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <boost/program_options.hpp>

#include "chain.h"
#include "command_line.h"
#include "core_chain.h"
#include "fixture_builder.h"

int main(int argc, char **argv)
{
  namespace po = boost::program_options;
  namespace fs = std::filesystem;
  std::string out;
  std::uint64_t blocks = 0;
  po::options_description opts("make_mined_store");
  opts.add_options()("help", "this text")("out", po::value<std::string>(&out), "the data folder to leave")(
    "blocks", po::value<std::uint64_t>(&blocks), "coinbase blocks to mine after the genesis block");
  po::variables_map vm;
  if (!test_node::read_command_line(argc, argv, opts, vm))
    return 2;
  if (vm.count("help") || out.empty() || !vm.count("blocks"))
  {
    std::cerr << opts << "(--out and --blocks are required)\n";
    return vm.count("help") ? 0 : 2;
  }

  const fs::path store(out);
  const fs::path making = store.parent_path() / ("." + store.filename().string() + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(making, ec);
  std::string error;
  try
  {
    // The chain the tests would make themselves: default options, each
    // block stamped with the clock as it is mined.
    std::unique_ptr<test_node::chain> c = test_node::make_core_chain({}, making.string());
    test_node::fixture_builder builder(*c, 0, cryptonote::MAINNET);
    if (!builder.mine_to(0, blocks, error))
    {
      c.reset();
      fs::remove_all(making, ec);
      std::cerr << "make_mined_store: " << error << "\n";
      return 1;
    }
  }
  catch (const std::exception &e)
  {
    fs::remove_all(making, ec);
    std::cerr << "make_mined_store: " << e.what() << "\n";
    return 1;
  }
  fs::remove_all(store, ec);
  if (!ec)
    fs::rename(making, store, ec);
  if (ec)
  {
    fs::remove_all(making, ec);
    std::cerr << "make_mined_store: the store does not move into " << store.string() << ": " << ec.message() << "\n";
    return 1;
  }
  std::cout << blocks << " blocks mined into " << store.string() << "\n";
  return 0;
}
