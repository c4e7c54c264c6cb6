// A further signer's partial signing of a multisig transfer of two inputs at
// ring size 16, beside the node's check of the two CLSAGs of the same rings.
// Both walk every ring once per input; the signer's walk runs on the point
// tables its rebuild made, so it should cost no more than the check.

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "../unit/multisig/multisig_tx_rig.h"
#include "device/device.hpp"
#include "ringct/rctSigs.h"

namespace
{
  struct signing_set
  {
    multisig_test::account acct{2};
    tx_test::wallet receiver;
    multisig_test::construction data;
    multisig::signing::tx_builder_ringct_t signer;
    std::unique_ptr<multisig_test::nonce_round> round;
    rct::keyV c_0, s;
    rct::key message;
    rct::rctSig signed_rv;

    signing_set()
    {
      data = multisig_test::paying(acct, receiver.address(), 2, 16, 4);
      multisig::signing::tx_builder_ringct_t initiator;
      if (!data.init(initiator, acct.keys_of({0}), false))
        throw std::runtime_error("initiator build failed");
      round.reset(new multisig_test::nonce_round(data.sources, 2));
      if (!multisig_test::initiator_signs(initiator, 2, *round, 0, c_0, s))
        throw std::runtime_error("initiator signing failed");
      multisig_test::construction given = data;
      if (!given.init(signer, acct.keys_of({1}), true))
        throw std::runtime_error("rebuild failed");

      // One finished transaction gives the node's check something to accept.
      rct::keyV c_0_done = c_0, s_done = s;
      sign(c_0_done, s_done);
      cryptonote::transaction tx = given.tx;
      if (!multisig::signing::tx_builder_ringct_t::finalize_tx(data.sources, c_0_done, s_done, tx) ||
          !multisig_test::clsags_verify(tx, data.sources))
        throw std::runtime_error("the signed transaction does not verify");
      signed_rv = tx.rct_signatures;
      signed_rv.message = rct::hash2rct(cryptonote::get_transaction_prefix_hash(tx));
      message = rct::get_pre_mlsag_hash(signed_rv, hw::get_device("default"));
    }

    void sign(rct::keyV &c_0_io, rct::keyV &s_io)
    {
      if (!signer.next_partial_sign(round->total_G, round->total_H, round->alpha[1], rct::sk2rct(acct.shares[1]),
                                    c_0_io, s_io))
        throw std::runtime_error("partial signing failed");
    }

    bool verify() const
    {
      bool ok = true;
      for (size_t i = 0; i < 2; ++i)
        ok = rct::verRctCLSAGSimple(message, signed_rv.p.CLSAGs[i], signed_rv.mixRing[i], signed_rv.p.pseudoOuts[i]) && ok;
      return ok;
    }
  };

  void BM_next_partial_sign_2in_ring16(benchmark::State &state)
  {
    signing_set set;
    for (auto _ : state)
    {
      rct::keyV c_0 = set.c_0, s = set.s;
      set.sign(c_0, s);
      benchmark::DoNotOptimize(s);
    }
  }
  BENCHMARK(BM_next_partial_sign_2in_ring16)->Unit(benchmark::kMillisecond);

  void BM_two_verRctCLSAGSimple_ring16(benchmark::State &state)
  {
    signing_set set;
    for (auto _ : state)
      if (!set.verify())
        state.SkipWithError("verification failed");
  }
  BENCHMARK(BM_two_verRctCLSAGSimple_ring16)->Unit(benchmark::kMillisecond);

  // Both, alternating in one loop, so that a busy machine slows them alike;
  // the fastest round of each is its own cost.
  void BM_next_partial_sign_over_two_verifications(benchmark::State &state)
  {
    using clock = std::chrono::steady_clock;
    signing_set set;
    double best_sign = 1e30, best_verify = 1e30;
    for (auto _ : state)
    {
      rct::keyV c_0 = set.c_0, s = set.s;
      const auto t0 = clock::now();
      set.sign(c_0, s);
      const auto t1 = clock::now();
      if (!set.verify())
        state.SkipWithError("verification failed");
      const auto t2 = clock::now();
      best_sign = std::min(best_sign, std::chrono::duration<double, std::milli>(t1 - t0).count());
      best_verify = std::min(best_verify, std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["sign_ms"] = best_sign;
    state.counters["verify_ms"] = best_verify;
    state.counters["ratio"] = best_sign / best_verify;
  }
  BENCHMARK(BM_next_partial_sign_over_two_verifications)->Unit(benchmark::kMillisecond)->MinTime(3.0);
}
