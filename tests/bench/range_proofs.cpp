// Range proofs and the multi-exponentiation under them. Verification is
// measured per proof, alone and in batches, because the batch shares one
// multi-exponentiation; Straus and Pippenger are measured beside the plain
// way (libsodium: one multiplication per term, then the additions), and the
// unit costs the batch estimate rests on are measured on their own.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "misc_log_ex.h"
#include "ringct/bulletproofs_plus.h"
#include "ringct/multiexp.h"
#include "ringct/rctOps.h"
#include "serialization/binary_archive.h"

namespace
{
  // Initialised before main, and so before a benchmark can call libsodium, which requires
  // sodium_init to run first. The value itself is not read.
  const int sodium_ready = sodium_init();

  rct::keyV masks(size_t n)
  {
    return rct::skvGen(n);
  }

  // The bound is the largest uint64_t, so the amounts are drawn from practically the whole 64-bit
  // range rather than from small, special values.
  std::vector<uint64_t> amounts(size_t n)
  {
    std::vector<uint64_t> v;
    for (size_t i = 0; i < n; ++i)
      v.push_back(rct::randomAmountBelow(~uint64_t(0)));
    return v;
  }

  // The static's initialiser runs once per process; later calls only pass its guard. Callers run
  // it before their timed loops, so logging set-up is not measured.
  void quiet_logs()
  {
    static const bool done = [] {
      el::ext::Loggers::setCategories("*:FATAL", true);
      return true;
    }();
    (void)done;
  }

  // The argument is the number of amounts covered by one proof, not a number of proofs. Inputs are
  // fixed before the loop, so only proving is timed.
  void bpp_prove(benchmark::State &state)
  {
    quiet_logs();
    const size_t n = state.range(0);
    const std::vector<uint64_t> v = amounts(n);
    const rct::keyV g = masks(n);
    rct::bulletproof_plus_PROVE(v, g); // tables built outside the timing
    for (auto _ : state)
      benchmark::DoNotOptimize(rct::bulletproof_plus_PROVE(v, g));
  }
  BENCHMARK(bpp_prove)->Arg(1)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond);

  void bpp_verify_single(benchmark::State &state)
  {
    quiet_logs();
    const rct::BulletproofPlus p = rct::bulletproof_plus_PROVE(amounts(1), masks(1));
    for (auto _ : state)
      if (!rct::bulletproof_plus_VERIFY(p))
        state.SkipWithError("a valid proof failed");
    // The library multiplies the value by the iterations, divides by the seconds, then inverts.
    // 1000 iterations in 2 s give 1e-6 * 1000 / 2 = 0.0005, inverted 2000 microseconds per proof.
    state.counters["us_per_proof"] = benchmark::Counter(1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }
  BENCHMARK(bpp_verify_single)->Unit(benchmark::kMicrosecond);

  void bpp_verify_batch(benchmark::State &state)
  {
    quiet_logs();
    const size_t n = state.range(0);
    std::vector<rct::BulletproofPlus> proofs;
    for (size_t i = 0; i < n; ++i)
      proofs.push_back(rct::bulletproof_plus_PROVE(amounts(1), masks(1)));
    // Pointers are taken only once proofs is complete, since a push_back that reallocates would
    // leave earlier ones dangling.
    std::vector<const rct::BulletproofPlus *> batch;
    for (const rct::BulletproofPlus &p : proofs)
      batch.push_back(&p);
    for (auto _ : state)
      if (!rct::bulletproof_plus_VERIFY(batch))
        state.SkipWithError("a valid batch failed");
    // The factor n turns time per batch into time per proof: 100 passes over 64 proofs in 1 s give
    // 64e-6 * 100 = 0.0064, inverted 156.25 microseconds.
    state.counters["us_per_proof"] =
        benchmark::Counter(double(n) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }
  BENCHMARK(bpp_verify_batch)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

  // Reports a size, not a time, so a single iteration is enough. The stream is new in each pass,
  // so its length is that of one serialized proof.
  void bpp_proof_size(benchmark::State &state)
  {
    rct::BulletproofPlus p = rct::bulletproof_plus_PROVE(amounts(1), masks(1));
    size_t bytes = 0;
    for (auto _ : state)
    {
      std::ostringstream ss;
      binary_archive<true> ar(ss);
      p.serialize(ar);
      bytes = ss.str().size();
    }
    state.counters["bytes"] = double(bytes);
  }
  BENCHMARK(bpp_proof_size)->Iterations(1);

  // Each term pairs a random scalar with an unrelated random point, made by multiplying the base
  // point by a second random scalar.
  std::vector<rct::MultiexpData> random_terms(size_t n)
  {
    std::vector<rct::MultiexpData> terms;
    terms.reserve(n);
    for (size_t i = 0; i < n; ++i)
      terms.emplace_back(rct::skGen(), rct::scalarmultBaseKey(rct::skGen()));
    return terms;
  }

  void multiexp_straus(benchmark::State &state)
  {
    const std::vector<rct::MultiexpData> terms = random_terms(state.range(0));
    for (auto _ : state)
      benchmark::DoNotOptimize(rct::straus(terms));
  }
  // Sizes double from 16 to 4096, with 96 and 192 added between the powers of two. The other two
  // methods use the same list, so results can be compared size by size.
  BENCHMARK(multiexp_straus)->RangeMultiplier(2)->Range(16, 4096)->Arg(96)->Arg(192)->Unit(benchmark::kMicrosecond);

  void multiexp_pippenger(benchmark::State &state)
  {
    const std::vector<rct::MultiexpData> terms = random_terms(state.range(0));
    for (auto _ : state)
      benchmark::DoNotOptimize(rct::pippenger(terms));
  }
  BENCHMARK(multiexp_pippenger)->RangeMultiplier(2)->Range(16, 4096)->Arg(96)->Arg(192)->Unit(benchmark::kMicrosecond);

  // n multiplications and n − 1 additions, from the same bytes.
  void multiexp_libsodium(benchmark::State &state)
  {
    const std::vector<rct::MultiexpData> terms = random_terms(state.range(0));
    std::vector<rct::key> points;
    for (const rct::MultiexpData &t : terms)
    {
      rct::key k;
      // libsodium takes points as 32-byte encodings. Encoding is done here, outside the timing,
      // while the decoding inside each libsodium call is part of the measured cost.
      ge_p3_tobytes(k.bytes, &t.point);
      points.push_back(k);
    }
    for (auto _ : state)
    {
      unsigned char sum[32], term[32];
      // The noclamp form uses the scalar as it is; clamping would change its bits and so compute
      // another sum. The first product goes straight into sum, which leaves n − 1 additions for
      // the loop.
      int failed = crypto_scalarmult_ed25519_noclamp(sum, terms[0].scalar.bytes, points[0].bytes);
      for (size_t i = 1; i < terms.size(); ++i)
      {
        // The calls return 0 or -1, so OR-ing the results keeps a failure from any term until the
        // single test after the loop.
        failed |= crypto_scalarmult_ed25519_noclamp(term, terms[i].scalar.bytes, points[i].bytes);
        failed |= crypto_core_ed25519_add(sum, sum, term);
      }
      if (failed)
        state.SkipWithError("libsodium refused a term");
      benchmark::DoNotOptimize(sum);
    }
  }
  BENCHMARK(multiexp_libsodium)->RangeMultiplier(2)->Range(16, 4096)->Arg(96)->Arg(192)->Unit(benchmark::kMicrosecond);

  // Unit costs of the batch estimate.
  void unit_point_addition(benchmark::State &state)
  {
    ge_p3 p;
    ge_frombytes_vartime(&p, rct::scalarmultBaseKey(rct::skGen()).bytes);
    ge_cached c;
    ge_p3_to_cached(&c, &p);
    ge_p1p1 t;
    for (auto _ : state)
    {
      ge_add(&t, &p, &c);
      // ge_add needs its first operand in the p3 form, so the conversion back is part of the cost.
      // The sum runs P, 2P, 3P and so on, and each addition has to wait for the previous one.
      ge_p1p1_to_p3(&p, &t);
      benchmark::DoNotOptimize(p);
    }
  }
  BENCHMARK(unit_point_addition);

  void unit_decode_times_8(benchmark::State &state)
  {
    const rct::key k = rct::scalarmultBaseKey(rct::skGen());
    ge_p3 p;
    for (auto _ : state)
    {
      // Starts from the 32-byte encoding in each pass, so decoding the point is measured together
      // with the multiplication by 8.
      rct::scalarmult8(p, k);
      benchmark::DoNotOptimize(p);
    }
  }
  BENCHMARK(unit_decode_times_8);

  void unit_scalar_multiplication(benchmark::State &state)
  {
    rct::key a = rct::skGen();
    const rct::key b = rct::skGen();
    for (auto _ : state)
    {
      // The product becomes the next operand, so successive multiplications form a chain and
      // cannot overlap in the processor.
      sc_mul(a.bytes, a.bytes, b.bytes);
      benchmark::DoNotOptimize(a);
    }
  }
  BENCHMARK(unit_scalar_multiplication);
}
