// The wallet's scanning path (one derivation per transaction, then a view-tag
// check per output, with the point arithmetic only for the few outputs whose
// tag matches) and address parsing and printing.

#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device.hpp"

namespace
{
  // A block's worth of two-output transactions to other wallets.
  struct block_outputs_t
  {
    // One transaction reduced to what a scan reads. An output's position in outs is the index its
    // key and view tag were derived with, so the order must be kept.
    struct tx_t
    {
      crypto::public_key tx_pub;
      std::vector<cryptonote::tx_out> outs;
    };
    std::vector<tx_t> txs;
    // Total over all txs, raised with each output added; the scan's rates are computed from it.
    size_t outputs = 0;
  };

  // Plays the sender: each transaction gets a fresh key pair, and its secret half r is combined
  // with the recipient's public view key. The recipient would reach the same derivation from
  // tx_pub and its own secret view key, while any other wallet gets an unrelated one. With
  // tx_count 100 the block holds 200 outputs.
  block_outputs_t make_block(size_t tx_count)
  {
    block_outputs_t b;
    cryptonote::account_base stranger;
    stranger.generate();
    const cryptonote::account_public_address &to = stranger.get_keys().m_account_address;
    for (size_t t = 0; t < tx_count; ++t)
    {
      block_outputs_t::tx_t tx;
      crypto::secret_key r;
      crypto::generate_keys(tx.tx_pub, r);
      crypto::key_derivation d;
      crypto::generate_key_derivation(to.m_view_public_key, r, d);
      for (size_t i = 0; i < 2; ++i)
      {
        crypto::public_key key;
        crypto::derive_public_key(d, i, to.m_spend_public_key, key);
        crypto::view_tag tag;
        crypto::derive_view_tag(d, i, tag);
        cryptonote::tx_out out;
        cryptonote::set_tx_out(0, key, true, tag, out);
        tx.outs.push_back(out);
        ++b.outputs;
      }
      b.txs.push_back(tx);
    }
    return b;
  }

  // The block is built before the loop, so only scanning is timed. No output belongs to this
  // wallet, so nearly all of them should end at the view-tag check.
  void scan_block_outputs(benchmark::State &state)
  {
    cryptonote::account_base me;
    me.generate();
    const cryptonote::account_keys &keys = me.get_keys();
    std::unordered_map<crypto::public_key, cryptonote::subaddress_index> subaddresses;
    // Only the main address is registered; an output key that passes the tag check is matched
    // against this table.
    subaddresses[keys.m_account_address.m_spend_public_key] = {0, 0};
    hw::device &dev = keys.get_device();
    const block_outputs_t block = make_block(100);
    const std::vector<crypto::key_derivation> no_additional;
    size_t found = 0;
    for (auto _ : state)
    {
      for (const block_outputs_t::tx_t &tx : block.txs)
      {
        // Both outputs of a transaction share this derivation, so a pass makes 100 of them for 200
        // outputs.
        crypto::key_derivation d;
        dev.generate_key_derivation(tx.tx_pub, keys.m_view_secret_key, d);
        for (size_t i = 0; i < tx.outs.size(); ++i)
        {
          crypto::public_key key;
          cryptonote::get_output_public_key(tx.outs[i], key);
          if (cryptonote::is_out_to_acc_precomp(subaddresses, key, d, no_additional, i, dev,
                                                cryptonote::get_output_view_tag(tx.outs[i])))
            ++found;
        }
      }
    }
    // Using the count keeps the compiler from dropping the checks that feed it.
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * block.outputs);
    // kIsRate divides the total by elapsed time: 10 iterations count 2000 outputs.
    state.counters["outputs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * block.outputs), benchmark::Counter::kIsRate);
  }
  BENCHMARK(scan_block_outputs)->Unit(benchmark::kMillisecond);

  cryptonote::account_public_address some_address()
  {
    cryptonote::account_base a;
    a.generate();
    return a.get_keys().m_account_address;
  }

  void address_print(benchmark::State &state)
  {
    const cryptonote::account_public_address a = some_address();
    for (auto _ : state)
      benchmark::DoNotOptimize(cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, a));
  }
  BENCHMARK(address_print);

  void address_parse(benchmark::State &state)
  {
    // Printed once outside the timing, for the same network the loop parses with, since the prefix
    // must match.
    const std::string text = cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, some_address());
    cryptonote::address_parse_info info;
    for (auto _ : state)
    {
      if (!cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, text))
        state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(info);
    }
  }
  BENCHMARK(address_parse);
}
