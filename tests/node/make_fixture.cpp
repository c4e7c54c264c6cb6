// Makes a fixture for the loopback node: a chain on which the fixed wallets
// own known outputs, and the manifest of what each must see. Everything the
// construction chooses (amounts, recipients, payment ids, transaction keys,
// ring members) follows from the seed.
//
//   make_fixture --out DIR [--seed N] [--blocks N] [--major-version V]
//
// --blocks pads the chain with coinbase blocks up to that height before the
// pool transaction, for the benchmarks' large fixture.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include <boost/program_options.hpp>

#include "chain.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "fixture_builder.h"
#include "fixture_file.h"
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

  bool build_scenario(test_node::fixture_builder &b, std::mt19937_64 &rng, std::uint64_t pad_to,
                      test_node::chain &c, std::string &error)
  {
    crypto::hash txid;
    cryptonote::blobdata blob;
    const auto next_block = test_node::tx_placement::next_block;

    // Coinbase to three wallets, then enough blocks that the first of them
    // unlock and the chain holds rings' worth of outputs.
    if (!b.mine_to(alice, 20, error) || !b.mine_to(bob, 3, error) || !b.mine_to(carol, 3, error) ||
        !b.mine_to(alice, 54, error))
      return false;

    // Two subaddresses of two accounts in one transaction: each output has
    // its own transaction key.
    if (!b.transfer(alice, 0, {{bob, {0, 1}, amount_between(rng, 1, 3)}, {bob, {1, 0}, amount_between(rng, 4, 6)}},
                    {}, next_block, txid, blob, error) ||
        !b.mine_to(alice, 1, error))
      return false;

    // One encrypted and one plain payment id, mined together.
    if (!b.transfer(alice, 0, {{bob, {0, 0}, amount_between(rng, 1, 2)}}, {random_hex(rng, 8)}, next_block, txid,
                    blob, error) ||
        !b.transfer(alice, 0, {{carol, {0, 0}, amount_between(rng, 1, 2)}}, {random_hex(rng, 32)}, next_block, txid,
                    blob, error) ||
        !b.mine_to(alice, 10, error))
      return false;

    // Bob spends what account 1 received.
    if (!b.transfer(bob, 1, {{carol, {0, 2}, amount_between(rng, 1, 2)}}, {}, next_block, txid, blob, error) ||
        !b.mine_to(carol, 1, error))
      return false;

    while (c.height() < pad_to)
      if (!b.mine_to(c.height() % 2 ? carol : alice, 1, error))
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
  try
  {
    po::store(po::parse_command_line(argc, argv, opts), vm);
    po::notify(vm);
  }
  catch (const std::exception &e)
  {
    std::cerr << e.what() << "\n" << opts;
    return 2;
  }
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
  test_node::chain_options options;
  options.major_version = static_cast<std::uint8_t>(major_version);
  // Fixed block times and a fixed clock: the chain's own bytes then depend
  // on the seed alone, the signatures' nonces and coinbase keys aside. The
  // times lie years back: a wallet made today skips such blocks, one
  // restored from its keys (dated as restored wallets are) sees them.
  options.first_timestamp = 1700000000;
  const std::unique_ptr<test_node::chain> c = test_node::make_memory_chain(options);
  c->set_daemon_time(options.first_timestamp);

  std::mt19937_64 rng(seed);
  test_node::fixture_builder builder(*c, seed, options.nettype);
  std::string error;
  if (!build_scenario(builder, rng, pad_to, *c, error))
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
  std::cout << "fixture of height " << c->height() << " in " << out << "\n";
  return 0;
}
