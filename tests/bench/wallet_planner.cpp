// Planning one payment from a wallet of 200 outputs at ring 16, against a
// test_node serving the small fixture, beside one construction of a
// transaction of the shape the planner ends with (one input, two outputs).
// The planner's run, test builds, ring fetch and final check included,
// should stay within 4 times that construction.
//
// Alice pays the 200 outputs to a wallet of the benchmark's own in 14
// transactions, each with rings of 16.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet2_proof_test_support.h"
#include "wallet_node_rig.h"

namespace
{
  constexpr size_t outputs = 200;

  struct planner_setup
  {
    planner_setup()
    {
      el::ext::Loggers::setCategories("*:FATAL", true);
      alice = wallet_node_test::synced_fixture_wallet(r.node, "alice");
      // Fourteen paying transactions need fourteen mature outputs of Alice's.
      r.client.mine(80, proof_test::address_text(alice->get_address()));
      alice->refresh(true);
      dave = proof_test::fresh_synced_wallet(r);
      proof_test::pay_outputs(r, *alice, dave->get_address(), outputs);
      // Dave's outputs unlock ten blocks after they were mined.
      r.client.mine(10, proof_test::address_text(alice->get_address()));
      dave->refresh(true);
      payee = dave->get_subaddress({0, 1});

      // Any of Dave's outputs gives the construction its shape.
      const size_t input = 0;
      std::mt19937_64 rng(7);
      source = proof_test::source_of(r, dave->m_transfers[input], rng);
    }

    proof_test::node_rig r;
    std::unique_ptr<tools::wallet2> alice, dave;
    cryptonote::account_public_address payee;
    cryptonote::tx_source_entry source;
  };

  planner_setup &setup()
  {
    static planner_setup s;
    return s;
  }

  std::vector<cryptonote::tx_destination_entry> one_payment(const planner_setup &s, uint64_t amount)
  {
    cryptonote::tx_destination_entry d;
    d.amount = amount;
    d.addr = s.payee;
    d.is_subaddress = true;
    return {d};
  }

  void BM_plan_one_destination_200_outputs(benchmark::State &state)
  {
    planner_setup &s = setup();
    for (auto _ : state)
    {
      const auto ptxs = s.dave->create_transactions_2(one_payment(s, proof_test::coin / 200), 15, 0, {}, 0, {});
      if (ptxs.size() != 1)
        state.SkipWithError("not one transaction");
      benchmark::DoNotOptimize(ptxs);
    }
  }
  BENCHMARK(BM_plan_one_destination_200_outputs)->Unit(benchmark::kMillisecond)->MinTime(3.0);

  void BM_construct_one_input_two_outputs(benchmark::State &state)
  {
    planner_setup &s = setup();
    const uint64_t fee = 100000000;
    for (auto _ : state)
    {
      std::vector<cryptonote::tx_source_entry> sources{s.source};
      std::vector<cryptonote::tx_destination_entry> dsts = one_payment(s, proof_test::coin / 200);
      cryptonote::tx_destination_entry change;
      change.amount = s.source.amount - proof_test::coin / 200 - fee;
      change.addr = s.dave->get_address();
      dsts.push_back(change);
      cryptonote::transaction tx;
      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional;
      if (!cryptonote::construct_tx_with_new_tx_key(s.dave->m_account.get_keys(), s.dave->m_subaddresses, sources,
                                                    dsts, change.addr, {}, tx, tx_key, additional, true,
                                                    rct::RCTConfig{3, 4}, true))
        state.SkipWithError("construction failed");
      benchmark::DoNotOptimize(tx);
    }
  }
  BENCHMARK(BM_construct_one_input_two_outputs)->Unit(benchmark::kMillisecond)->MinTime(3.0);
}
