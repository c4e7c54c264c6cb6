// Sweeping 30 RingCT outputs at ring 16 into one transaction, against a
// test_node serving the small fixture, beside one build of a transaction of
// that shape (30 inputs, the target and the treasury) from rings already
// fetched. The sweep builds it several times (trial, fee rebuilds, final);
// its run, the ring fetch and the final check included, should stay within
// 1.1 times that many single builds. The counters report the builds.
//
// Alice pays 30 outputs to a wallet of the benchmark's own in two
// transactions.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "device/device_default.hpp"
#include "misc_log_ex.h"
#include "nft/nft_config.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_sweep.h"
#include "wallet2_proof_test_support.h"
#include "wallet_node_rig.h"

namespace
{
  constexpr size_t inputs = 30;
  constexpr size_t fake_outs = 15;

  // The software device, counting the transactions it is asked to open.
  struct counting_device : hw::core::device_default
  {
    bool open_tx(crypto::secret_key &tx_key) override
    {
      ++opened;
      return device_default::open_tx(tx_key);
    }
    uint64_t opened = 0;
  };

  struct sweep_setup
  {
    sweep_setup()
    {
      el::ext::Loggers::setCategories("*:FATAL", true);
      alice = wallet_node_test::synced_fixture_wallet(r.node, "alice");
      r.client.mine(70, proof_test::address_text(alice->get_address()));
      alice->refresh(true);
      dave = proof_test::fresh_synced_wallet(r);
      proof_test::pay_outputs(r, *alice, dave->get_address(), inputs);
      r.client.mine(10, proof_test::address_text(alice->get_address()));
      dave->refresh(true);
      for (size_t i = 0; i < dave->m_transfers.size(); ++i)
        selected.push_back(i);
      if (selected.size() != inputs)
        throw std::runtime_error("the wallet does not hold the outputs");
      target = alice->get_address();

      cryptonote::address_parse_info info;
      if (!cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, cryptonote::tvk_nft::fee_treasury_address))
        throw std::runtime_error("no treasury address");
      treasury = info.address;
      std::unordered_set<crypto::public_key> cache;
      dave->get_outs(rings, selected, fake_outs, true, cache);
    }

    proof_test::node_rig r;
    std::unique_ptr<tools::wallet2> alice, dave;
    std::vector<size_t> selected;
    cryptonote::account_public_address target, treasury;
    std::vector<std::vector<tools::wallet2::get_outs_entry>> rings;
  };

  sweep_setup &setup()
  {
    static sweep_setup s;
    return s;
  }

  void BM_sweep_30_inputs_one_transaction(benchmark::State &state)
  {
    sweep_setup &s = setup();
    counting_device dev;
    s.dave->m_account.set_device(dev);
    uint64_t runs = 0;
    for (auto _ : state)
    {
      const auto ptxs = s.dave->create_transactions_from(s.target, false, 1, s.selected, {}, fake_outs, 0, {});
      if (ptxs.size() != 1 || ptxs[0].selected_transfers.size() != inputs)
        state.SkipWithError("not one transaction of every input");
      benchmark::DoNotOptimize(ptxs);
      ++runs;
    }
    s.dave->m_account.set_device(hw::get_device("default"));
    state.counters["builds"] = runs ? static_cast<double>(dev.opened) / static_cast<double>(runs) : 0.0;
  }
  BENCHMARK(BM_sweep_30_inputs_one_transaction)->Unit(benchmark::kMillisecond)->MinTime(5.0);

  void BM_transfer_selected_rct_30_inputs(benchmark::State &state)
  {
    sweep_setup &s = setup();
    uint64_t total = 0;
    for (size_t i : s.selected)
      total += s.dave->m_transfers[i].amount();
    const uint64_t fee = 1000000000;
    const uint64_t sent = total - fee;
    const tools::detail::sweep_split split = tools::detail::split_sweep(sent, 1, {});
    std::vector<cryptonote::tx_destination_entry> dsts(2);
    dsts[0].amount = split.targets[0];
    dsts[0].addr = s.target;
    dsts[1].amount = split.treasury;
    dsts[1].addr = s.treasury;
    std::unordered_set<crypto::public_key> cache;
    for (auto _ : state)
    {
      std::vector<std::vector<tools::wallet2::get_outs_entry>> rings = s.rings;
      cryptonote::transaction tx;
      tools::wallet2::pending_tx ptx;
      s.dave->transfer_selected_rct(dsts, s.selected, fake_outs, rings, cache, fee, split.extra, tx, ptx,
                                    rct::RCTConfig{3, 4}, true);
      benchmark::DoNotOptimize(tx);
    }
  }
  BENCHMARK(BM_transfer_selected_rct_30_inputs)->Unit(benchmark::kMillisecond)->MinTime(5.0);
}
