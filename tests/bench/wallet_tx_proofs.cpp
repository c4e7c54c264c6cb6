// Checking an outbound payment proof of three pairs, beside the bare work it
// cannot avoid in the same run: the three signature checks, the three
// derivations their shared secrets stand for, and the scan of the outputs
// for the amount received.

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../fuzz/wallet_tx_proof_fixture.h"
#include "common/base58.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "ringct/rctOps.h"

namespace
{
  // Times the wallet's whole proof check and then its unavoidable parts, on one shared fixture, so
  // that both figures concern the same transaction and proof. The second benchmark takes the proof
  // apart before its loop and leaves only curve work and the output scan inside. Each compares the
  // amount received with the amount paid once its loop is over, which keeps that test out of the
  // timing. The registrations add the minimum over repetitions as a statistic.
  double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

  const tx_proof_fixture::fixture &three_pairs()
  {
    // Built by the first caller and kept for the process; both benchmarks call this ahead of their
    // loops, so the construction is not timed.
    static const std::unique_ptr<tx_proof_fixture::fixture> f = tx_proof_fixture::make(2);
    return *f;
  }

  void check_tx_proof_of_three_pairs(benchmark::State &state)
  {
    const tx_proof_fixture::fixture &f = three_pairs();
    uint64_t received = 0;
    for (auto _ : state)
    {
      const bool good = f.sender->check_tx_proof(f.tx, f.recipient, false, f.message, f.proof, received);
      benchmark::DoNotOptimize(good);
      benchmark::DoNotOptimize(received);
    }
    if (received != f.paid)
      state.SkipWithError("the proof did not count what the transaction paid");
  }

  void three_signature_checks_and_the_scan(benchmark::State &state)
  {
    const tx_proof_fixture::fixture &f = three_pairs();
    // The proof's pieces, decoded once outside the loop.
    const size_t header = 10, key_len = 44, sig_len = 88;
    // Pair i starts at 10 + 132 * i: the key of pair 1 is at 142 and its signature at 186.
    std::vector<crypto::public_key> D(3);
    std::vector<crypto::signature> sig(3);
    for (size_t i = 0; i < 3; ++i)
    {
      std::string bytes;
      tools::base58::decode(f.proof.substr(header + i * (key_len + sig_len), key_len), bytes);
      memcpy(&D[i], bytes.data(), sizeof(D[i]));
      tools::base58::decode(f.proof.substr(header + i * (key_len + sig_len) + key_len, sig_len), bytes);
      memcpy(&sig[i], bytes.data(), sizeof(sig[i]));
    }
    // The main key goes first and the additional ones follow, so that R[i] belongs to D[i].
    std::vector<crypto::public_key> R = {cryptonote::get_tx_pub_key_from_extra(f.tx)};
    for (const crypto::public_key &k : cryptonote::get_additional_tx_pub_keys_from_extra(f.tx))
      R.push_back(k);
    std::string buf(reinterpret_cast<const char *>(cryptonote::get_transaction_hash(f.tx).data), 32);
    buf += f.message;
    const crypto::hash prefix_hash = crypto::cn_fast_hash(buf.data(), buf.size());

    uint64_t received = 0;
    for (auto _ : state)
    {
      bool good = true;
      // The check stands left of "&& good", so a failed pair does not short-circuit the remaining
      // ones out of the measurement.
      for (size_t i = 0; i < 3; ++i)
        good = crypto::check_tx_proof(prefix_hash, R[i], f.recipient.m_view_public_key, nullptr, D[i], sig[i], 2) &&
               good;
      crypto::key_derivation derivation;
      std::vector<crypto::key_derivation> additional(2);
      // The secret here is the scalar one: D[0] already is the shared point, and only the cofactor
      // multiplication changes it.
      crypto::generate_key_derivation(D[0], rct::rct2sk(rct::I), derivation);
      for (size_t i = 1; i < 3; ++i)
        crypto::generate_key_derivation(D[i], rct::rct2sk(rct::I), additional[i - 1]);
      f.sender->check_tx_key_helper(f.tx, derivation, additional, f.recipient, received);
      benchmark::DoNotOptimize(good);
      benchmark::DoNotOptimize(received);
    }
    if (received != f.paid)
      state.SkipWithError("the scan did not count what the transaction paid");
  }
}

BENCHMARK(check_tx_proof_of_three_pairs)->ComputeStatistics("fastest", fastest);
BENCHMARK(three_signature_checks_and_the_scan)->ComputeStatistics("fastest", fastest);
