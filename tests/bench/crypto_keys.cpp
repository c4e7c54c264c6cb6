// Key operations, signatures and the fast hash, each beside its nearest libsodium
// or OpenSSL counterpart in the same run.

#include <string.h>

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/crypto.h"
#include "crypto/hash.h"

namespace
{
  // On a shared machine the fastest repetition is the best estimate of the
  // code's own cost; run with --benchmark_repetitions to get it.
  double fastest(const std::vector<double> &v)
  {
    // Expects at least one value, since the minimum of an empty vector cannot be dereferenced.
    // Repetitions of 52, 50 and 57 give 50.
    return *std::min_element(v.begin(), v.end());
  }

  struct keypair
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    // Generates on construction, so even a `const keypair` is ready to use and each object holds
    // its own random pair.
    keypair() { crypto::generate_keys(pub, sec); }
  };

  void key_derivation(benchmark::State &state)
  {
    const keypair view, tx;
    crypto::key_derivation d;
    for (auto _ : state)
    {
      // Multiplies the point by the secret and then by the cofactor 8. The inputs stay the same
      // for the whole run.
      crypto::generate_key_derivation(tx.pub, view.sec, d);
      benchmark::DoNotOptimize(d);
    }
  }
  BENCHMARK(key_derivation)->ComputeStatistics("min", fastest);

  void sodium_scalarmult_noclamp(benchmark::State &state)
  {
    const keypair view, tx;
    unsigned char out[32];
    for (auto _ : state)
    {
      // The variant without clamping is needed because the secret is an ordinary scalar reduced
      // modulo the group order, and clamping would change its bits. The product lacks the factor 8
      // of the derivation above, so the two outputs differ by design.
      benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(out, view.sec.data, tx.pub.data));
      benchmark::DoNotOptimize(out);
    }
  }
  BENCHMARK(sodium_scalarmult_noclamp)->ComputeStatistics("min", fastest);

  void derive_public_key(benchmark::State &state)
  {
    const keypair view, tx, spend;
    crypto::key_derivation d;
    // The derivation is made once before the loop, so the loop times only hashing it with the
    // index to a scalar, the base point multiplication and the addition of the spend key.
    crypto::generate_key_derivation(tx.pub, view.sec, d);
    crypto::public_key out;
    size_t index = 0;
    for (auto _ : state)
    {
      // The mask keeps the index within 0 to 15: calls 15, 16 and 17, counted from zero, use 15, 0
      // and 1. The hash input thus varies while the encoded index stays one byte long.
      crypto::derive_public_key(d, index++ & 15, spend.pub, out);
      benchmark::DoNotOptimize(out);
    }
  }
  BENCHMARK(derive_public_key)->ComputeStatistics("min", fastest);

  // The same work through libsodium: s·G, then B + s·G.
  void sodium_base_mult_and_add(benchmark::State &state)
  {
    const keypair spend;
    crypto::ec_scalar s;
    crypto::random_scalar(s);
    unsigned char sg[32], out[32];
    for (auto _ : state)
    {
      // The scalar is drawn once before the loop, so the hash to a scalar that `derive_public_key`
      // performs has no counterpart here. `sg` passes between the two calls in encoded form, so
      // the addition has to decode it again.
      crypto_scalarmult_ed25519_base_noclamp(sg, s.data);
      crypto_core_ed25519_add(out, spend.pub.data, sg);
      benchmark::DoNotOptimize(out);
    }
  }
  BENCHMARK(sodium_base_mult_and_add)->ComputeStatistics("min", fastest);

  void derive_view_tag(benchmark::State &state)
  {
    const keypair view, tx;
    crypto::key_derivation d;
    crypto::generate_key_derivation(tx.pub, view.sec, d);
    crypto::view_tag vt;
    size_t index = 0;
    for (auto _ : state)
    {
      // Takes one byte of a hash over the derivation and the index, with no curve operation in the
      // loop; the costly derivation is done beforehand.
      crypto::derive_view_tag(d, index++ & 15, vt);
      benchmark::DoNotOptimize(vt);
    }
  }
  BENCHMARK(derive_view_tag)->ComputeStatistics("min", fastest);

  void signature_generate(benchmark::State &state)
  {
    const keypair k;
    const crypto::hash m = crypto::rand<crypto::hash>();
    crypto::signature sig;
    for (auto _ : state)
    {
      // Each call draws a new random nonce, so `sig` differs from round to round although the
      // message and the key stay the same.
      crypto::generate_signature(m, k.pub, k.sec, sig);
      benchmark::DoNotOptimize(sig);
    }
  }
  BENCHMARK(signature_generate)->ComputeStatistics("min", fastest);

  void signature_check(benchmark::State &state)
  {
    const keypair k;
    const crypto::hash m = crypto::rand<crypto::hash>();
    crypto::signature sig;
    // Signing once before the loop gives the check a matching signature, so it runs through the
    // full computation and not an early refusal.
    crypto::generate_signature(m, k.pub, k.sec, sig);
    for (auto _ : state)
      benchmark::DoNotOptimize(crypto::check_signature(m, k.pub, sig));
  }
  BENCHMARK(signature_check)->ComputeStatistics("min", fastest);

  void sodium_ed25519_sign(benchmark::State &state)
  {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
    crypto_sign_keypair(pk, sk);
    const crypto::hash m = crypto::rand<crypto::hash>();
    for (auto _ : state)
    {
      // The length output may be null because a detached Ed25519 signature has a fixed size. The
      // message is 32 bytes, as in `signature_generate`.
      crypto_sign_detached(sig, nullptr, m.data, sizeof(m.data), sk);
      benchmark::DoNotOptimize(sig);
    }
  }
  BENCHMARK(sodium_ed25519_sign)->ComputeStatistics("min", fastest);

  void sodium_ed25519_verify(benchmark::State &state)
  {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
    crypto_sign_keypair(pk, sk);
    const crypto::hash m = crypto::rand<crypto::hash>();
    crypto_sign_detached(sig, nullptr, m.data, sizeof(m.data), sk);
    for (auto _ : state)
      benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, m.data, sizeof(m.data), pk));
  }
  BENCHMARK(sodium_ed25519_verify)->ComputeStatistics("min", fastest);

  // `keys` points into `members`, so that vector must not grow or be replaced after construction,
  // and a copy of the struct would still point into the original's members.
  struct ring16
  {
    // The braces give a count here, as 16 does not convert to a `keypair`: sixteen elements are
    // built, each generating its own pair. `sig` below is sized the same way, one element for each
    // ring member.
    std::vector<keypair> members{16};
    std::vector<const crypto::public_key *> keys;
    crypto::key_image image;
    crypto::hash m = crypto::rand<crypto::hash>();
    std::vector<crypto::signature> sig{16};
    static constexpr size_t real = 5;
    ring16()
    {
      for (const keypair &k : members)
        keys.push_back(&k.pub);
      // The key image must come from the same member that signs, at index `real`; an image of
      // another member would leave the signature failing its check.
      crypto::generate_key_image(members[real].pub, members[real].sec, image);
      crypto::generate_ring_signature(m, image, keys, members[real].sec, real, sig.data());
    }
  };

  void ring_signature_16_generate(benchmark::State &state)
  {
    ring16 r;
    for (auto _ : state)
    {
      crypto::generate_ring_signature(r.m, r.image, r.keys, r.members[ring16::real].sec, ring16::real, r.sig.data());
      benchmark::DoNotOptimize(r.sig.data());
    }
  }
  BENCHMARK(ring_signature_16_generate)->ComputeStatistics("min", fastest);

  void ring_signature_16_check(benchmark::State &state)
  {
    // Uses the signature made by the constructor. A check has to go through all 16 members before
    // it can compare the sum, so its cost does not depend on where the real one sits.
    const ring16 r;
    for (auto _ : state)
      benchmark::DoNotOptimize(crypto::check_ring_signature(r.m, r.image, r.keys, r.sig.data()));
  }
  BENCHMARK(ring_signature_16_check)->ComputeStatistics("min", fastest);

  void keccak256(benchmark::State &state)
  {
    // The buffer is filled once, outside the loop. At a rate of 136 bytes, the three sizes
    // registered below take 1, 8 and 7711 permutations: 1024 bytes, for example, are 7 full blocks
    // (952 bytes) and a padded last one with 72.
    const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    crypto::hash h;
    for (auto _ : state)
    {
      crypto::cn_fast_hash(data.data(), data.size(), h);
      benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  }
  BENCHMARK(keccak256)->Arg(32)->Arg(1024)->Arg(1 << 20)->ComputeStatistics("min", fastest);

  // SHA3-256 runs the same permutation at the same rate; only the padding byte
  // differs.
  void openssl_sha3_256(benchmark::State &state)
  {
    const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    unsigned char h[32];
    unsigned int len = 0;
    // The library owns this method object, so it is not freed here.
    const EVP_MD *md = EVP_sha3_256();
    for (auto _ : state)
    {
      EVP_Digest(data.data(), data.size(), h, &len, md, nullptr);
      benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  }
  BENCHMARK(openssl_sha3_256)->Arg(32)->Arg(1024)->Arg(1 << 20)->ComputeStatistics("min", fastest);

  // EVP_Digest fetches and frees a context per call; a reused context shows the
  // hash alone, which is the fairer peer for short inputs.
  void openssl_sha3_256_reused_context(benchmark::State &state)
  {
    const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    unsigned char h[32];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const EVP_MD *md = EVP_sha3_256();
    for (auto _ : state)
    {
      // Initialising again in each round is required: once finalised, a context takes no more data
      // until it is reset.
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, data.data(), data.size());
      EVP_DigestFinal_ex(ctx, h, &len);
      benchmark::DoNotOptimize(h);
    }
    // The context belongs to this function and is released once, after the last round, so neither
    // its allocation nor its release is timed.
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  }
  // The sizes match those of `keccak256` and `openssl_sha3_256`, so the rows can be compared one
  // to one.
  BENCHMARK(openssl_sha3_256_reused_context)->Arg(32)->Arg(1024)->Arg(1 << 20)->ComputeStatistics("min", fastest);
}
