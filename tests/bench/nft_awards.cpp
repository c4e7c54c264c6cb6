// The award check of a transaction holding one valid version-2 award beside
// the work no award check can leave out: one signature check and the two
// consensus address parses (the winner and the signer). The check should
// stay within 1.5 times that; the catalogue lookups must not show.

#include <chrono>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "nft/awards.h"
#include "nft/markers.h"

namespace
{
  // One block past the window_end of 225000 that the setup writes into its award, so the check is
  // given a height at which the award's window has already closed.
  constexpr uint64_t height = 225001;

  // Built once and then only read: the check and its floor work from the same award, key and
  // signature, so their times can be compared.
  struct award_setup
  {
    award_setup()
    {
      cryptonote::account_base rewards, winner;
      rewards.generate();
      winner.generate();
      rewards_address = rewards.get_public_address_str(cryptonote::MAINNET);
      award.nft_id = "SERIES02_FOUNDER_007";
      award.winner = winner.get_public_address_str(cryptonote::MAINNET);
      award.window_start = 200000;
      award.window_end = 225000;
      award.version = 2;
      // Taken after the award's fields are set, because the signature covers the hash of this
      // payload. Changing a field that feeds it further down would leave the signature covering
      // other bytes.
      const std::string payload = cryptonote::tvk_nft::get_award_signing_payload(award, cryptonote::MAINNET);
      message = crypto::cn_fast_hash(payload.data(), payload.size());
      signer = rewards.get_keys().m_account_address.m_spend_public_key;
      crypto::generate_signature(message, signer, rewards.get_keys().m_spend_secret_key, signature);
      // The length is passed explicitly, so zero bytes inside the raw signature do not cut it
      // short.
      award.signature.assign(reinterpret_cast<const char *>(&signature), sizeof(signature));
      std::string encoded;
      // Encoding has to follow the signing, or the marker in tx.extra would carry an empty
      // signature.
      if (!cryptonote::tvk_nft::serialize_award_marker(award, encoded) ||
          !cryptonote::add_tvk_genesis_award_to_tx_extra(tx.extra, encoded))
        throw std::runtime_error("the award does not encode");
      crypto::public_key tx_pub;
      crypto::secret_key tx_sec;
      crypto::generate_keys(tx_pub, tx_sec);
      cryptonote::add_tx_pub_key_to_extra(tx, tx_pub);
      tx.version = 2;
      // Both paths must succeed once here, so a broken setup throws before anything is timed.
      if (!check_once() || !floor_once())
        throw std::runtime_error("the award does not check");
    }

    bool check_once() const
    {
      return cryptonote::check_tvk_genesis_awards_in_tx(tx, cryptonote::MAINNET, height, rewards_address);
    }

    // The && chain stops at the first failure, so a true result means that both parses and the
    // signature check ran in full. The parsed addresses are dropped, as only the work counts.
    bool floor_once() const
    {
      cryptonote::address_parse_info w, r;
      return cryptonote::get_account_address_from_str_legacy_tvk_consensus(w, cryptonote::MAINNET, award.winner) &&
             cryptonote::get_account_address_from_str_legacy_tvk_consensus(r, cryptonote::MAINNET, rewards_address) &&
             crypto::check_signature(message, signer, signature);
    }

    std::string rewards_address;
    cryptonote::tvk_nft::award_marker award;
    crypto::hash message;
    crypto::public_key signer;
    crypto::signature signature;
    cryptonote::transaction tx;
  };

  const award_setup &setup()
  {
    // Built on the first call, which each benchmark makes before its loop, so key generation and
    // signing stay out of the timings.
    static const award_setup s;
    return s;
  }

  void BM_check_tvk_genesis_awards_in_tx(benchmark::State &state)
  {
    const award_setup &s = setup();
    for (auto _ : state)
      if (!s.check_once())
        state.SkipWithError("the award does not check");
  }
  BENCHMARK(BM_check_tvk_genesis_awards_in_tx)->Unit(benchmark::kMicrosecond);

  void BM_award_signature_and_two_address_parses(benchmark::State &state)
  {
    const award_setup &s = setup();
    for (auto _ : state)
      if (!s.floor_once())
        state.SkipWithError("a step failed");
  }
  BENCHMARK(BM_award_signature_and_two_address_parses)->Unit(benchmark::kMicrosecond);

  // Both in every iteration, so that load drifting between benchmarks still
  // gives a fair ratio: "ratio" is the check over its floor, summed over all
  // rounds.
  void BM_award_check_over_its_floor(benchmark::State &state)
  {
    const award_setup &s = setup();
    using clock = std::chrono::steady_clock;
    double check = 0, floor = 0;
    for (auto _ : state)
    {
      const auto t0 = clock::now();
      const bool a = s.check_once();
      const auto t1 = clock::now();
      const bool b = s.floor_once();
      const auto t2 = clock::now();
      // Tested after t2 is read, so neither interval includes this branch.
      if (!a || !b)
        state.SkipWithError("a step failed");
      check += std::chrono::duration<double>(t1 - t0).count();
      floor += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    // Sums of 0.45 s and 0.30 s over 1000 rounds give 450 and 300 microseconds and a ratio of 1.5.
    // The round count cancels out of the ratio.
    state.counters["check_us"] = 1e6 * check / n;
    state.counters["floor_us"] = 1e6 * floor / n;
    state.counters["ratio"] = check / floor;
  }
  // The time reported per iteration covers both halves together; the counters tell them apart.
  BENCHMARK(BM_award_check_over_its_floor)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
}
