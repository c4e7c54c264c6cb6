// Makes a fixture for the loopback node: a chain on which the fixed wallets
// own known outputs, and the manifest of what each must see. Everything the
// construction chooses (amounts, recipients, payment ids, transaction keys,
// ring members) follows from the seed.
//
//   make_fixture --out DIR [--seed N] [--blocks N] [--major-version V]
//
// The chain is the node core's (core_chain.h), so the fixture is one of the
// main network. Beside chain.bin and manifest.json it leaves the prepared
// store a core node on the fixture starts from (fixture_store.h).
//
// --blocks pads the chain with coinbase blocks up to that height before the
// pool transaction, for the benchmarks' large fixture; each mined block
// costs its proof of work, about a tenth of a second.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include <boost/program_options.hpp>

#include "chain.h"
#include "command_line.h"
#include "core_chain.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "fixture_builder.h"
#include "fixture_file.h"
#include "fixture_store.h"
#include "hex.h"
#include "misc_log_ex.h"

namespace
{
  using test_node::fixture_destination;
  using test_node::fixture_payment_id;

  constexpr std::size_t alice = 0, bob = 1, carol = 2;
  constexpr std::uint64_t coin = 1000000000000ull;

  template <class T>
  std::string pod_hex(const T &pod)
  {
    return larch::to_hex::string(
      larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(&pod), sizeof(pod)));
  }

  std::string random_hex(std::mt19937_64 &rng, std::size_t bytes)
  {
    std::string raw;
    for (std::size_t i = 0; i < bytes; ++i)
      raw.push_back(static_cast<char>(rng() & 0xff));
    return larch::to_hex::string(
      larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(raw.data()), raw.size()));
  }

  // An amount between `lo` and `hi` coins, to the atomic unit.
  std::uint64_t amount_between(std::mt19937_64 &rng, std::uint64_t lo, std::uint64_t hi)
  {
    return std::uniform_int_distribution<std::uint64_t>(lo * coin, hi * coin)(rng);
  }

  // Mines through the builder with the maker's clock at each block's own
  // time, as a miner's clock reads when it stamps a block: the core refuses
  // a block stamped more than its future limit ahead of its clock, which a
  // clock left at the first block's time falls behind after sixty blocks.
  struct clocked_miner
  {
    test_node::fixture_builder &b;
    test_node::chain &c;
    const test_node::chain_options &schedule;

    bool operator()(std::size_t wallet, std::uint64_t blocks, std::string &error)
    {
      for (std::uint64_t i = 0; i < blocks; ++i)
      {
        c.set_daemon_time(schedule.first_timestamp + schedule.block_spacing * (c.height() - 1));
        if (!b.mine_to(wallet, 1, error))
          return false;
      }
      return true;
    }
  };

  bool build_scenario(test_node::fixture_builder &b, clocked_miner &mine_to, std::mt19937_64 &rng,
                      std::uint64_t pad_to, test_node::chain &c, std::string &error)
  {
    crypto::hash txid;
    cryptonote::blobdata blob;
    const auto next_block = test_node::tx_placement::next_block;

    // Coinbase to three wallets, then enough blocks that the first of them
    // unlock and the chain holds rings' worth of outputs.
    if (!mine_to(alice, 20, error) || !mine_to(bob, 3, error) || !mine_to(carol, 3, error) ||
        !mine_to(alice, 54, error))
      return false;

    // Two subaddresses of two accounts in one transaction: each output has
    // its own transaction key.
    if (!b.transfer(alice, 0, {{bob, {0, 1}, amount_between(rng, 1, 3)}, {bob, {1, 0}, amount_between(rng, 4, 6)}},
                    {}, next_block, txid, blob, error) ||
        !mine_to(alice, 1, error))
      return false;

    // One encrypted and one plain payment id, mined together.
    if (!b.transfer(alice, 0, {{bob, {0, 0}, amount_between(rng, 1, 2)}}, {random_hex(rng, 8)}, next_block, txid,
                    blob, error) ||
        !b.transfer(alice, 0, {{carol, {0, 0}, amount_between(rng, 1, 2)}}, {random_hex(rng, 32)}, next_block, txid,
                    blob, error) ||
        !mine_to(alice, 10, error))
      return false;

    // Bob spends what account 1 received.
    if (!b.transfer(bob, 1, {{carol, {0, 2}, amount_between(rng, 1, 2)}}, {}, next_block, txid, blob, error) ||
        !mine_to(carol, 1, error))
      return false;

    while (c.height() < pad_to)
      if (!mine_to(c.height() % 2 ? carol : alice, 1, error))
        return false;

    // Left in the pool.
    return b.transfer(alice, 0, {{bob, {0, 2}, amount_between(rng, 1, 2)}}, {}, test_node::tx_placement::pool, txid,
                      blob, error);
  }

  test_node::fixture_manifest make_manifest(test_node::fixture_builder &b, test_node::chain &c, std::uint64_t seed,
                                            cryptonote::network_type nettype)
  {
    test_node::fixture_manifest m;
    m.seed = seed;
    m.nettype = nettype == cryptonote::TESTNET ? "testnet" : nettype == cryptonote::STAGENET ? "stagenet" : "mainnet";
    m.height = c.height();
    m.top_block_id = pod_hex(c.block_id(c.height() - 1));
    for (const crypto::hash &id : b.pool_txids())
      m.pool_txids.push_back(pod_hex(id));

    for (std::size_t w = 0; w < b.wallets().size(); ++w)
    {
      const test_node::fixture_wallet &fw = b.wallets()[w];
      test_node::manifest_wallet mw;
      mw.name = fw.name;
      mw.address = cryptonote::get_account_address_as_str(nettype, false, fw.address({0, 0}));
      std::map<std::pair<std::uint32_t, std::uint32_t>, test_node::manifest_subaddress> subs;
      for (const test_node::fixture_coin &k : b.coins())
      {
        if (k.wallet != w)
          continue;
        test_node::manifest_subaddress &s = subs[{k.to.major, k.to.minor}];
        s.major = k.to.major;
        s.minor = k.to.minor;
        s.address = cryptonote::get_account_address_as_str(nettype, k.to.major || k.to.minor, fw.address(k.to));
        if (k.in_pool)
        {
          s.pool_incoming += k.amount;
          continue;
        }
        s.received += k.amount;
        if (!k.spent || k.spent_in_pool)
        {
          s.balance += k.amount;
          mw.balance += k.amount;
        }
        if (k.spent)
          mw.spent_key_images.push_back({pod_hex(k.key_image), k.amount, pod_hex(k.spent_by), k.spent_in_pool});
      }
      for (auto &kv : subs)
        mw.subaddresses.push_back(kv.second);
      for (const test_node::fixture_payment &p : b.payments())
        if (p.wallet == w)
          mw.payments.push_back({p.payment_id, p.encrypted, p.amount, pod_hex(p.txid), p.height, p.to.major, p.to.minor});
      m.wallets.push_back(std::move(mw));
    }
    return m;
  }
}

int main(int argc, char **argv)
{
  namespace po = boost::program_options;
  std::string out;
  std::uint64_t seed = 1, pad_to = 0;
  unsigned major_version = 16;
  po::options_description opts("make_fixture");
  opts.add_options()("help", "this text")("out", po::value<std::string>(&out), "folder for chain.bin and manifest.json")(
    "seed", po::value<std::uint64_t>(&seed)->default_value(1), "seed of every choice the construction makes")(
    "blocks", po::value<std::uint64_t>(&pad_to)->default_value(0), "pad the chain to this height")(
    "major-version", po::value<unsigned>(&major_version)->default_value(16), "block major version from height 1");
  po::variables_map vm;
  if (!test_node::read_command_line(argc, argv, opts, vm))
    return 2;
  if (vm.count("help") || out.empty() || major_version < 15 || major_version > 255)
  {
    std::cerr << opts << "(--out is required; the transactions need major version 15 or above)\n";
    return vm.count("help") ? 0 : 2;
  }

  if (const char *log = std::getenv("MAKE_FIXTURE_LOG"))
  {
    clog_configure(std::string(), true);
    clog_set_log(log);
  }
  // The node core's chain, on the regression-test network: the main
  // network's genesis block and addresses, real proof of work.
  test_node::chain_options options;
  options.nettype = cryptonote::MAINNET;
  options.major_version = static_cast<std::uint8_t>(major_version);
  // Fixed block times and a clock that follows them: the chain's own bytes
  // then depend on the seed alone, the signatures' nonces, coinbase keys
  // and mined nonces aside. The times lie years back: a wallet made today
  // skips such blocks, one restored from its keys (dated as restored
  // wallets are) sees them.
  options.first_timestamp = 1700000000;
  std::unique_ptr<test_node::chain> c;
  try
  {
    c = test_node::make_core_chain(options);
  }
  catch (const std::exception &e)
  {
    std::cerr << "make_fixture: " << e.what() << "\n";
    return 1;
  }

  std::mt19937_64 rng(seed);
  test_node::fixture_builder builder(*c, seed, options.nettype);
  clocked_miner mine_to{builder, *c, options};
  std::string error;
  if (!build_scenario(builder, mine_to, rng, pad_to, *c, error))
  {
    std::cerr << "make_fixture: " << error << "\n";
    return 1;
  }

  test_node::fixture_chain_file file;
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  const std::string chain_path = (std::filesystem::path(out) / test_node::fixture_chain_name).string();
  const std::string manifest_path = (std::filesystem::path(out) / test_node::fixture_manifest_name).string();
  if (!test_node::export_chain(*c, builder.pool_txids(), file, error) ||
      !test_node::save_chain_file(file, chain_path, error) ||
      !test_node::save_manifest(make_manifest(builder, *c, seed, options.nettype), manifest_path, error))
  {
    std::cerr << "make_fixture: " << error << "\n";
    return 1;
  }
  const std::uint64_t height = c->height();
  c.reset();

  // The store a node on the fixture starts from, made from the file just
  // written through the intake the node would use: it also shows the
  // file's blocks load.
  if (!test_node::write_fixture_store(options, file, out, error))
  {
    std::cerr << "make_fixture: " << error << "\n";
    return 1;
  }
  std::cout << "fixture of height " << height << " in " << out << "\n";
  return 0;
}
