// Ring signatures and whole RingCT signatures as a wallet makes them and a
// node checks them: CLSAG over a ring of 16 against the double multiplication
// it is built from, a 2-input 2-output type-6 signature against its parts, and
// a block's worth of signatures verified on 1 and on 8 workers.

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/threadpool.h"
#include "common/util.h"
#include "crypto/crypto-ops.h"
#include "device/device.hpp"
#include "ringct/bulletproofs_plus.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"

namespace
{
  // On a shared machine the fastest repetition is the best estimate of the
  // code's own cost; run with --benchmark_repetitions to get it.
  double fastest(const std::vector<double> &v)
  {
    // The library applies this to user counters as well as times, so for the ratio benchmarks
    // "min" is also the smallest ratio among the repetitions. v must not be empty.
    return *std::min_element(v.begin(), v.end());
  }

  hw::device &software_device() { return hw::get_device("default"); }

  // Inputs for one CLSAG: sk opens ring[l], and a is the blinding factor of C_offset. Signing
  // needs all of it; verification uses only message, ring and C_offset beside the signature.
  struct clsag_case
  {
    rct::key message;
    rct::ctkeyV ring;
    rct::ctkey sk;
    rct::key a, C_offset;
    unsigned int l;
  };

  clsag_case make_clsag_case(size_t n)
  {
    clsag_case c;
    c.message = rct::skGen();
    // Puts the real member in the middle: slot 8 for a ring of 16.
    c.l = static_cast<unsigned int>(n / 2);
    c.ring.resize(n);
    // Fills all slots with decoys first. The real key and commitment then overwrite slot l; in the
    // reverse order the decoy fill would destroy them and sk would no longer match the ring.
    for (size_t i = 0; i < n; ++i)
      rct::genRandomRingMember(c.ring[i]);
    rct::skpkGen(c.sk.dest, c.ring[c.l].dest);
    rct::skGen(c.sk.mask);
    rct::genC(c.ring[c.l].mask, c.sk.mask, 1000);
    c.a = rct::skGen();
    // Commits to the same 1000 as the real ring member, under another blinding factor. The amounts
    // cancel in the difference, leaving a commitment to zero whose secret is sk.mask - a, which
    // the signature proves knowledge of. With different amounts it would not verify.
    rct::genC(c.C_offset, c.a, 1000);
    return c;
  }

  // T: the unit the CLSAG verification goal is counted in.
  void double_scalarmult_precomp_vartime2(benchmark::State &state)
  {
    ge_dsmp A, B;
    // The tables for both points are built before the loop, so T covers only the double
    // multiplication. It is variable-time, so its cost depends somewhat on the scalars drawn for
    // the run.
    rct::precomp(A, rct::pointGen());
    rct::precomp(B, rct::pointGen());
    const rct::key a = rct::skGen(), b = rct::skGen();
    ge_p2 r;
    for (auto _ : state)
    {
      ge_double_scalarmult_precomp_vartime2(&r, a.bytes, A, b.bytes, B);
      benchmark::DoNotOptimize(r);
    }
  }
  BENCHMARK(double_scalarmult_precomp_vartime2)->ComputeStatistics("min", fastest);

  void clsag_sign(benchmark::State &state)
  {
    const clsag_case c = make_clsag_case(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
      benchmark::DoNotOptimize(
          rct::proveRctCLSAGSimple(c.message, c.ring, c.sk, c.a, c.C_offset, c.l, software_device()));
  }
  BENCHMARK(clsag_sign)->Arg(16)->ArgName("ring")->ComputeStatistics("min", fastest);

  void clsag_verify(benchmark::State &state)
  {
    const clsag_case c = make_clsag_case(static_cast<size_t>(state.range(0)));
    // Signed once outside the loop; each pass verifies the same signature.
    rct::clsag sig = rct::proveRctCLSAGSimple(c.message, c.ring, c.sk, c.a, c.C_offset, c.l, software_device());
    for (auto _ : state)
    {
      const bool ok = rct::verRctCLSAGSimple(c.message, sig, c.ring, c.C_offset);
      if (!ok)
        state.SkipWithError("signature did not verify");
      benchmark::DoNotOptimize(ok);
    }
  }
  BENCHMARK(clsag_verify)->Arg(16)->ArgName("ring")->ComputeStatistics("min", fastest);

  // The goal of CLSAG verification is counted in T: interleaving the
  // verification with its 48 reference multiplications in one loop keeps the
  // ratio free of the machine's drift between two separate runs.
  void clsag_verify_over_48T(benchmark::State &state)
  {
    const clsag_case c = make_clsag_case(16);
    const rct::clsag sig = rct::proveRctCLSAGSimple(c.message, c.ring, c.sk, c.a, c.C_offset, c.l, software_device());
    ge_dsmp A, B;
    rct::precomp(A, rct::pointGen());
    rct::precomp(B, rct::pointGen());
    const rct::key a = rct::skGen(), b = rct::skGen();
    ge_p2 r;
    // Totals over all passes, so the counter is a ratio of sums and a single disturbed pass weighs
    // only by its own duration.
    double verify_seconds = 0, reference_seconds = 0;
    for (auto _ : state)
    {
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = rct::verRctCLSAGSimple(c.message, sig, c.ring, c.C_offset);
      // Ends the verification and starts the reference, so the two intervals touch without a gap.
      // The result is tested only after the last clock reading.
      const auto t1 = std::chrono::steady_clock::now();
      for (int i = 0; i < 48; ++i)
      {
        ge_double_scalarmult_precomp_vartime2(&r, a.bytes, A, b.bytes, B);
        benchmark::DoNotOptimize(r);
      }
      const auto t2 = std::chrono::steady_clock::now();
      if (!ok)
        state.SkipWithError("signature did not verify");
      verify_seconds += std::chrono::duration<double>(t1 - t0).count();
      reference_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // Below 1 means a verification costs less than 48 T: 2.4 ms against 3.0 ms gives 0.8, or 38.4
    // T. The benchmark's own time covers both halves together, so this counter is the figure to
    // read.
    state.counters["verify_over_48T"] = verify_seconds / reference_seconds;
  }
  BENCHMARK(clsag_verify_over_48T)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

  struct signed_tx
  {
    rct::rctSig rv;
  };

  // 2 inputs, 2 outputs, rings of 16, Bulletproof+ over both outputs.
  signed_tx make_type6()
  {
    const size_t n = 16;
    // Inputs and outputs must balance with the fee of 100 passed below: 6000 + 4000 = 7000 + 2900
    // + 100. Changing one number alone makes the signature fail.
    std::vector<rct::cvn_amount> inamounts = {6000, 4000}, outamounts = {7000, 2900};
    rct::ctkeyV inSk(2);
    // Indexed by input first, then by ring member.
    rct::ctkeyM mixRing(2, rct::ctkeyV(n));
    // Position of the real member in each input's ring; each must be below n.
    std::vector<unsigned int> index = {3, 11};
    rct::keyV key_images(2);
    for (size_t i = 0; i < 2; ++i)
    {
      // Decoys go in first, then the real key and commitment replace the one at index[i]. The
      // commitment must hold inamounts[i] under inSk[i].mask, or the secrets would not open it.
      for (rct::ctkey &m : mixRing[i])
        rct::genRandomRingMember(m);
      rct::skpkGen(inSk[i].dest, mixRing[i][index[i]].dest);
      rct::skGen(inSk[i].mask);
      rct::genC(mixRing[i][index[i]].mask, inSk[i].mask, inamounts[i]);
    }
    rct::keyV destinations = {rct::pointGen(), rct::pointGen()};
    rct::keyV amount_keys = {rct::skGen(), rct::skGen()};
    // Receives the output secrets from genRctSimple; they are dropped on return because
    // verification does not need them.
    rct::ctkeyV outSk;
    signed_tx t;
    t.rv = rct::genRctSimple(rct::skGen(), inSk, destinations, inamounts, outamounts, 100, mixRing, amount_keys, index,
                             outSk, {3, 4}, software_device());
    return t;
  }

  // Each pass builds a whole new case, so the time includes making 32 ring members, the keys and
  // the commitments as well as signing.
  void type6_sign(benchmark::State &state)
  {
    for (auto _ : state)
      benchmark::DoNotOptimize(make_type6());
  }
  BENCHMARK(type6_sign)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

  // The limit is set before the restart so that the restarted pool can take it up. It is
  // process-wide and is not restored, so a benchmark whose figure depends on the worker count has
  // to call this itself.
  void pin_workers(unsigned n)
  {
    tools::set_max_concurrency(n);
    tools::threadpool::compute_instance().restart_workers();
  }

  // Both halves on one runner, so the figure compares with its parts.
  void type6_verify(benchmark::State &state)
  {
    pin_workers(1);
    const signed_tx t = make_type6();
    for (auto _ : state)
    {
      // The second half runs only if the first succeeds, so the time covers both halves only for a
      // valid signature.
      const bool ok = rct::verRctSemanticsSimple(t.rv) && rct::verRctNonSemanticsSimple(t.rv);
      if (!ok)
        state.SkipWithError("signature did not verify");
      benchmark::DoNotOptimize(ok);
    }
  }
  BENCHMARK(type6_verify)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

  // Both halves against their parts (two CLSAG verifications and the
  // two-amount Bulletproof+ verification of the same signature), interleaved.
  void type6_verify_over_parts(benchmark::State &state)
  {
    pin_workers(1);
    const signed_tx t = make_type6();
    // The message the CLSAGs sign, computed once before the loop, so hashing it is not counted
    // among the parts.
    const rct::key message = rct::get_pre_mlsag_hash(t.rv, software_device());
    double whole_seconds = 0, parts_seconds = 0;
    for (auto _ : state)
    {
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = rct::verRctSemanticsSimple(t.rv) && rct::verRctNonSemanticsSimple(t.rv);
      const auto t1 = std::chrono::steady_clock::now();
      // Input i has its own CLSAG, ring and pseudo output. The call stands left of && so that it
      // runs even when ok is already false, which keeps the work in the parts the same.
      for (size_t i = 0; i < 2; ++i)
        ok = rct::verRctCLSAGSimple(message, t.rv.p.CLSAGs[i], t.rv.mixRing[i], t.rv.p.pseudoOuts[i]) && ok;
      // One aggregated proof covers both outputs, so element 0 is the whole range-proof part.
      ok = rct::bulletproof_plus_VERIFY(t.rv.p.bulletproofs_plus[0]) && ok;
      const auto t2 = std::chrono::steady_clock::now();
      if (!ok)
        state.SkipWithError("signature did not verify");
      whole_seconds += std::chrono::duration<double>(t1 - t0).count();
      parts_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // The excess over 1 is what the whole spends beyond its parts: 5.25 s against 5.0 s gives
    // 1.05, or 5 percent more.
    state.counters["whole_over_parts"] = whole_seconds / parts_seconds;
  }
  BENCHMARK(type6_verify_over_parts)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

  void bulletproof_plus_verify_two_amounts(benchmark::State &state)
  {
    // The same two amounts as the outputs in make_type6, so the result stands beside the
    // range-proof part of that signature.
    const rct::BulletproofPlus proof = rct::bulletproof_plus_PROVE(std::vector<uint64_t>{7000, 2900},
                                                                   rct::keyV{rct::skGen(), rct::skGen()});
    for (auto _ : state)
    {
      const bool ok = rct::bulletproof_plus_VERIFY(proof);
      if (!ok)
        state.SkipWithError("proof did not verify");
      benchmark::DoNotOptimize(ok);
    }
  }
  BENCHMARK(bulletproof_plus_verify_two_amounts)->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

  // Made on the first call and then shared by both benchmarks below at each worker count, so they
  // verify identical signatures. The static vector is never changed afterwards, so pointers into
  // it stay valid.
  const std::vector<signed_tx> &hundred()
  {
    static const std::vector<signed_tx> v = [] {
      std::vector<signed_tx> out;
      for (int i = 0; i < 100; ++i)
        out.push_back(make_type6());
      return out;
    }();
    return v;
  }

  // The semantic half of the whole list in one call (one Bulletproof+ batch).
  void hundred_semantics(benchmark::State &state)
  {
    pin_workers(static_cast<unsigned>(state.range(0)));
    std::vector<const rct::rctSig *> list;
    for (const signed_tx &t : hundred())
      list.push_back(&t.rv);
    for (auto _ : state)
    {
      const bool ok = rct::verRctSemanticsSimple(list);
      if (!ok)
        state.SkipWithError("batch did not verify");
      benchmark::DoNotOptimize(ok);
    }
  }
  // Wall-clock time is needed here: by default the library goes by the CPU time of the benchmark
  // thread, which leaves out work done on other threads.
  BENCHMARK(hundred_semantics)->Arg(1)->Arg(8)->ArgName("workers")->UseRealTime()->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", fastest);

  // The 100 non-semantic checks, each a job of the compute pool.
  void hundred_non_semantics(benchmark::State &state)
  {
    pin_workers(static_cast<unsigned>(state.range(0)));
    const std::vector<signed_tx> &list = hundred();
    // Jobs write neighbouring elements at the same time. Separate uint8_t objects allow that,
    // whereas vector<bool> packs its bits and would race. The size is fixed up front, so no write
    // can reallocate.
    std::vector<uint8_t> results(list.size());
    tools::threadpool &pool = tools::threadpool::compute_instance();
    for (auto _ : state)
    {
      tools::threadpool::waiter waiter(pool);
      // i is captured by value because it moves on before a job runs; the captured references stay
      // valid, as the wait below comes before the end of their scope.
      for (size_t i = 0; i < list.size(); ++i)
        pool.submit(&waiter, [&, i] { results[i] = rct::verRctNonSemanticsSimple(list[i].rv); }, false);
      // wait() is the left operand, so results are counted only after the jobs have finished. A
      // verified signature stores 1, and the count must reach 100.
      if (!waiter.wait() || std::count(results.begin(), results.end(), 1) != static_cast<long>(list.size()))
        state.SkipWithError("a signature did not verify");
    }
    // Reports the pool's own figure, so the output shows whether the requested worker count took
    // effect.
    state.counters["runners"] = pool.get_max_concurrency();
  }
  BENCHMARK(hundred_non_semantics)->Arg(1)->Arg(8)->ArgName("workers")->UseRealTime()
      ->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
}
