// Curve arithmetic beside libsodium. Each pair does the same work from bytes to
// bytes: decode the input points, multiply, encode the result. libsodium's
// variable-base multiplication also checks that the point lies in the
// prime-order subgroup; ours makes no such check.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/crypto-ops.h"

namespace {

using bytes32 = std::array<unsigned char, 32>;

// libsodium picks its implementations here; done before any benchmark runs.
const int sodium_ready = sodium_init();

std::mt19937_64 &gen()
{
  static std::mt19937_64 g(42);
  return g;
}

bytes32 random_scalar()
{
  bytes32 s;
  for (auto &b : s)
    b = (unsigned char)gen()();
  s[31] &= 0x0f;
  return s;
}

bytes32 random_point()
{
  bytes32 a = random_scalar(), p;
  crypto_scalarmult_ed25519_base_noclamp(p.data(), a.data());
  return p;
}

void scalarmult_base(benchmark::State &state)
{
  benchmark::DoNotOptimize(sodium_ready);
  const bytes32 a = random_scalar();
  bytes32 out;
  for (auto _ : state) {
    ge_p3 r;
    ge_scalarmult_base(&r, a.data());
    ge_p3_tobytes(out.data(), &r);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(scalarmult_base);

void sodium_scalarmult_base(benchmark::State &state)
{
  const bytes32 a = random_scalar();
  bytes32 out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_base_noclamp(out.data(), a.data()));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(sodium_scalarmult_base);

void scalarmult(benchmark::State &state)
{
  const bytes32 a = random_scalar(), P = random_point();
  bytes32 out;
  for (auto _ : state) {
    ge_p3 A;
    ge_p2 r;
    ge_frombytes_vartime(&A, P.data());
    ge_scalarmult(&r, a.data(), &A);
    ge_tobytes(out.data(), &r);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(scalarmult);

void sodium_scalarmult(benchmark::State &state)
{
  const bytes32 a = random_scalar(), P = random_point();
  bytes32 out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(out.data(), a.data(), P.data()));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(sodium_scalarmult);

void double_scalarmult_base_vartime(benchmark::State &state)
{
  const bytes32 a = random_scalar(), b = random_scalar(), P = random_point();
  bytes32 out;
  for (auto _ : state) {
    ge_p3 A;
    ge_p2 r;
    ge_frombytes_vartime(&A, P.data());
    ge_double_scalarmult_base_vartime(&r, a.data(), &A, b.data());
    ge_tobytes(out.data(), &r);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(double_scalarmult_base_vartime);

// libsodium has no double multiplication: two multiplications and an addition.
void sodium_double_scalarmult_base(benchmark::State &state)
{
  const bytes32 a = random_scalar(), b = random_scalar(), P = random_point();
  bytes32 aP, bB, out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(aP.data(), a.data(), P.data()));
    crypto_scalarmult_ed25519_base_noclamp(bB.data(), b.data());
    crypto_core_ed25519_add(out.data(), aP.data(), bB.data());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(sodium_double_scalarmult_base);

// A sum of n multiples of n distinct points. Ours pairs the terms through the
// two-table form (building each point's table as part of the work) and adds
// the pair sums; libsodium needs n multiplications and n - 1 additions.
void multiexp(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  std::vector<bytes32> scalars(n), points(n);
  for (size_t i = 0; i < n; ++i) {
    scalars[i] = random_scalar();
    points[i] = random_point();
  }
  bytes32 out;
  for (auto _ : state) {
    ge_p3 acc;
    ge_frombytes_vartime(&acc, bytes32{1}.data());
    for (size_t i = 0; i < n; i += 2) {
      ge_p3 P, Q, pair;
      ge_dsmp Pi, Qi;
      ge_frombytes_vartime(&P, points[i].data());
      ge_dsm_precomp(Pi, &P);
      if (i + 1 < n) {
        ge_frombytes_vartime(&Q, points[i + 1].data());
        ge_dsm_precomp(Qi, &Q);
        ge_double_scalarmult_precomp_vartime2_p3(&pair, scalars[i].data(), Pi,
                                                 scalars[i + 1].data(), Qi);
      } else {
        static const unsigned char zero[32] = {0};
        ge_double_scalarmult_precomp_vartime2_p3(&pair, scalars[i].data(), Pi, zero, Pi);
      }
      ge_cached c;
      ge_p1p1 t;
      ge_p3_to_cached(&c, &pair);
      ge_add(&t, &acc, &c);
      ge_p1p1_to_p3(&acc, &t);
    }
    ge_p3_tobytes(out.data(), &acc);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(multiexp)->RangeMultiplier(2)->Range(2, 1024);

void sodium_multiexp(benchmark::State &state)
{
  const size_t n = size_t(state.range(0));
  std::vector<bytes32> scalars(n), points(n);
  for (size_t i = 0; i < n; ++i) {
    scalars[i] = random_scalar();
    points[i] = random_point();
  }
  bytes32 out, term;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(out.data(), scalars[0].data(), points[0].data()));
    for (size_t i = 1; i < n; ++i) {
      benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(term.data(), scalars[i].data(), points[i].data()));
      crypto_core_ed25519_add(out.data(), out.data(), term.data());
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(sodium_multiexp)->RangeMultiplier(2)->Range(2, 1024);

}  // namespace
