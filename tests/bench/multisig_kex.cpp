// Round 8 of an 8/16 multisig key exchange, the largest round there is: 15
// messages of choose(15, 7) = 6435 keys, of which the signer keeps 6435 and
// turns each into a key share. Beside it the cryptography the round cannot do
// without: per kept key two variable-base multiplications (the derivation)
// and one base multiplication (the share's public key). The round should stay
// within 1.3 times that.
//
// The signer is rebuilt at round 7 from the entries a wallet keeps; the other
// signers' messages carry one random point per group of 8, so that every
// count of the round is what a real exchange gives.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/combinator.h"
#include "crypto/crypto.h"
#include "misc_log_ex.h"
#include "multisig/multisig_account.h"
#include "multisig/multisig_kex_msg.h"
#include "ringct/rctOps.h"

namespace
{
  constexpr uint32_t num_signers = 16;
  constexpr uint32_t threshold = 8;
  constexpr uint32_t round = 8;
  constexpr size_t kept_keys = 6435;

  crypto::secret_key random_secret()
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    crypto::generate_keys(pub, sec);
    return sec;
  }

  crypto::public_key public_of(const crypto::secret_key &sec)
  {
    crypto::public_key pub;
    if (!crypto::secret_key_to_public_key(sec, pub))
      throw std::runtime_error("bad key");
    return pub;
  }

  struct round8_setup
  {
    std::vector<crypto::secret_key> base_privkeys;
    std::vector<crypto::public_key> signers;
    std::vector<multisig::multisig_kex_msg> msgs;
    multisig::multisig_keyset_map_memsafe_t own_keys;

    round8_setup()
    {
      el::ext::Loggers::setCategories("*:WARNING", true);
      for (uint32_t i = 0; i < num_signers; ++i)
      {
        base_privkeys.push_back(random_secret());
        signers.push_back(public_of(base_privkeys.back()));
      }
      std::vector<uint32_t> indices;
      for (uint32_t i = 0; i < num_signers; ++i)
        indices.push_back(i);
      // One key per group of 8; signer 0 is the one timed.
      std::vector<std::vector<crypto::public_key>> keys_of(num_signers);
      for (const std::vector<uint32_t> &group : tools::Combinator<uint32_t>(indices).combine(round))
      {
        const crypto::public_key key = public_of(random_secret());
        for (uint32_t member : group)
          keys_of[member].push_back(key);
        if (group.front() == 0)
        {
          auto &origins = own_keys[crypto::public_key_memsafe(tools::scrubbed<crypto::public_key>(key))];
          for (uint32_t member : group)
            if (member != 0)
              origins.insert(signers[member]);
        }
      }
      for (uint32_t i = 1; i < num_signers; ++i)
        msgs.emplace_back(round, base_privkeys[i], keys_of[i], crypto::secret_key());
    }

    multisig::multisig_account signer_at_round_7() const
    {
      const crypto::secret_key common = random_secret();
      return multisig::multisig_account(threshold, signers, base_privkeys[0], crypto::secret_key(), {}, common,
                                        rct::rct2pk(rct::I), public_of(common), round - 1, own_keys, "");
    }
  };

  const round8_setup &setup()
  {
    static const round8_setup s;
    return s;
  }

  void BM_multisig_kex_round_8_of_8_of_16(benchmark::State &state)
  {
    const round8_setup &s = setup();
    for (auto _ : state)
    {
      state.PauseTiming();
      multisig::multisig_account signer = s.signer_at_round_7();
      state.ResumeTiming();
      signer.kex_update(s.msgs, false);
      if (signer.get_multisig_privkeys().size() != kept_keys)
        state.SkipWithError("the round did not give 6435 shares");
      benchmark::DoNotOptimize(signer.get_next_round_kex_message().size());
    }
  }
  BENCHMARK(BM_multisig_kex_round_8_of_8_of_16)->Unit(benchmark::kMillisecond)->MinTime(5.0);

  void BM_multisig_kex_round_8_cryptography(benchmark::State &state)
  {
    std::vector<rct::key> points, scalars;
    for (size_t i = 0; i < kept_keys; ++i)
    {
      points.push_back(rct::pk2rct(public_of(random_secret())));
      scalars.push_back(rct::sk2rct(random_secret()));
    }
    const std::vector<crypto::secret_key> secrets(kept_keys, random_secret());
    for (auto _ : state)
    {
      for (size_t i = 0; i < kept_keys; ++i)
      {
        const rct::key once = rct::scalarmultKey(points[i], scalars[i]);
        benchmark::DoNotOptimize(rct::scalarmultKey(once, scalars[i]));
        crypto::public_key pub;
        benchmark::DoNotOptimize(crypto::secret_key_to_public_key(secrets[i], pub));
        benchmark::DoNotOptimize(pub);
      }
    }
  }
  BENCHMARK(BM_multisig_kex_round_8_cryptography)->Unit(benchmark::kMillisecond)->MinTime(5.0);
}
