// Building a transaction as the wallet builds every transfer: two inputs with
// rings of 16, two outputs, CLSAG and one Bulletproof+ over both amounts. The
// build should cost little beyond its signatures: two CLSAG signs and one
// two-amount Bulletproof+ prove, measured beside it in the same run.

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/crypto.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_entries.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "device/device.hpp"
#include "ringct/bulletproofs_plus.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"

namespace
{
  // Both the transfer's inputs and the bare signing work take their ring length from here, so the
  // two sides stay comparable. The real positions used below (3, 12 and 5) must stay under it.
  constexpr size_t ring_size = 16;

  hw::device &software_device() { return hw::get_device("default"); }

  // An output of `amount` to `owner`'s main address among random decoys.
  cryptonote::tx_source_entry make_source(const cryptonote::account_base &owner, uint64_t amount, size_t real,
                                          uint64_t first_index)
  {
    const cryptonote::account_public_address &addr = owner.get_keys().m_account_address;
    cryptonote::tx_source_entry src;
    crypto::public_key tx_pub;
    crypto::secret_key tx_sec;
    crypto::generate_keys(tx_pub, tx_sec);
    crypto::key_derivation derivation;
    // The output is made from the payer's side, with the one-time secret and the owner's view
    // public key. The owner reaches the same derivation from `tx_pub` and the view secret, which
    // is how the build can later recover the key that spends this output.
    crypto::generate_key_derivation(addr.m_view_public_key, tx_sec, derivation);
    crypto::public_key out_key;
    crypto::derive_public_key(derivation, 0, addr.m_spend_public_key, out_key);
    // The blinding factor is kept in the entry because spending needs the opening of the
    // commitment: the real member's `mask` below is src.mask·G + amount·H. The decoys' openings
    // are not kept.
    src.mask = rct::skGen();
    for (size_t k = 0; k < ring_size; ++k)
    {
      rct::ctkey member;
      if (k == real)
      {
        member.dest = rct::pk2rct(out_key);
        rct::addKeys2(member.mask, src.mask, rct::d2h(amount), rct::H);
      }
      else
      {
        rct::genRandomRingMember(member);
      }
      // Indexes rise by 11, so they are distinct and ascending: the source starting at 1000 runs
      // 1000, 1011 and so on up to 1165, the one starting at 9000 up to 9165, and the two rings
      // share no index.
      src.outputs.emplace_back(first_index + 11 * k, member);
    }
    src.real_output = real;
    src.real_out_tx_key = tx_pub;
    // Must equal the index given to `derive_public_key` above; with another value the derived
    // one-time key would not match the ring member at `real`.
    src.real_output_in_tx_index = 0;
    src.amount = amount;
    src.rct = true;
    return src;
  }

  struct transfer
  {
    cryptonote::account_base sender, receiver;
    std::unordered_map<crypto::public_key, cryptonote::subaddress_index> subaddresses;
    std::vector<cryptonote::tx_source_entry> sources;
    std::vector<cryptonote::tx_destination_entry> destinations;

    transfer()
    {
      sender.generate();
      receiver.generate();
      // Maps the sender's main spend key to index {0, 0}. Both sources pay that address, so this
      // single entry is enough to recognise their outputs as the sender's.
      subaddresses[sender.get_keys().m_account_address.m_spend_public_key] = {0, 0};
      sources = {make_source(sender, 7000000, 3, 1000), make_source(sender, 5000000, 12, 9000)};
      cryptonote::tx_destination_entry to_receiver, change;
      to_receiver.amount = 9000000;
      to_receiver.addr = receiver.get_keys().m_account_address;
      // The inputs hold 7000000 + 5000000 = 12000000 and the outputs take 9000000 + 2900000 =
      // 11900000, which leaves a fee of 100000. Any change to these amounts must keep the outputs
      // at or below the inputs.
      change.amount = 2900000;
      change.addr = sender.get_keys().m_account_address;
      destinations = {to_receiver, change};
    }

    bool build(cryptonote::transaction &tx)
    {
      // Each round hands over copies, so whatever the construction does to its vectors cannot
      // carry into the next round. The copying is part of the measured time.
      std::vector<cryptonote::tx_source_entry> s = sources;
      std::vector<cryptonote::tx_destination_entry> d = destinations;
      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional;
      return cryptonote::construct_tx_with_new_tx_key(sender.get_keys(), subaddresses, s, d,
                                                      sender.get_keys().m_account_address, {}, tx, tx_key, additional,
                                                      true, {2, 4}, true);
    }
  };

  // The signing work alone, on inputs of the same shape.
  struct signing_parts
  {
    rct::key message = rct::skGen();
    rct::ctkeyV rings[2];
    rct::ctkey secrets[2];
    rct::key pseudo_masks[2], pseudo_outs[2];
    // The same two output amounts as in `transfer`, so the range proof covers equal work; `gammas`
    // must hold one blinding factor for each amount.
    std::vector<uint64_t> amounts = {9000000, 2900000};
    rct::keyV gammas = {rct::skGen(), rct::skGen()};

    signing_parts()
    {
      for (int i = 0; i < 2; ++i)
      {
        rings[i].resize(ring_size);
        for (rct::ctkey &m : rings[i])
          rct::genRandomRingMember(m);
        // Puts a key pair whose secret is known into slot 5 over the random member. `run` passes
        // the same 5 as the signing index, so the two must change together.
        rct::skpkGen(secrets[i].dest, rings[i][5].dest);
        rct::skGen(secrets[i].mask);
        rct::genC(rings[i][5].mask, secrets[i].mask, 6000000);
        pseudo_masks[i] = rct::skGen();
        // The pseudo output commits to the same 6000000 as the ring member but under another mask,
        // so the difference of the two commitments is a multiple of G alone, which is what CLSAG
        // signs for. The masks need not balance against `gammas`, as no whole transaction is
        // assembled here.
        rct::genC(pseudo_outs[i], pseudo_masks[i], 6000000);
      }
    }

    void run()
    {
      for (int i = 0; i < 2; ++i)
        benchmark::DoNotOptimize(rct::proveRctCLSAGSimple(message, rings[i], secrets[i], pseudo_masks[i],
                                                          pseudo_outs[i], 5, software_device()));
      benchmark::DoNotOptimize(rct::bulletproof_plus_PROVE(amounts, gammas));
    }
  };

  void BM_construct_tx_2in_2out_clsag_bp_plus(benchmark::State &state)
  {
    transfer t;
    for (auto _ : state)
    {
      cryptonote::transaction tx;
      if (!t.build(tx))
        state.SkipWithError("construction failed");
      benchmark::DoNotOptimize(tx);
    }
  }
  BENCHMARK(BM_construct_tx_2in_2out_clsag_bp_plus)->Unit(benchmark::kMillisecond);

  void BM_two_clsag_signs_and_one_bp_plus_prove(benchmark::State &state)
  {
    signing_parts parts;
    for (auto _ : state)
      parts.run();
  }
  BENCHMARK(BM_two_clsag_signs_and_one_bp_plus_prove)->Unit(benchmark::kMillisecond);

  // Both, alternating in one loop, so that a busy machine slows them alike;
  // the fastest round of each is its own cost.
  void BM_construct_tx_over_signing_parts(benchmark::State &state)
  {
    using clock = std::chrono::steady_clock;
    transfer t;
    signing_parts parts;
    // Start values far above any real duration, so the first round replaces them.
    double best_build = 1e30, best_parts = 1e30;
    for (auto _ : state)
    {
      const auto t0 = clock::now();
      cryptonote::transaction tx;
      if (!t.build(tx))
        state.SkipWithError("construction failed");
      // One reading both ends the build and starts the signing part, so no time falls between
      // them. `tx` is destroyed after `t2`, outside both intervals.
      const auto t1 = clock::now();
      parts.run();
      const auto t2 = clock::now();
      best_build = std::min(best_build, std::chrono::duration<double, std::milli>(t1 - t0).count());
      best_parts = std::min(best_parts, std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["build_ms"] = best_build;
    state.counters["parts_ms"] = best_parts;
    // The two minima may come from different rounds. A best build of 11 ms over best parts of 10
    // ms gives 1.1, meaning a tenth on top of the signatures.
    state.counters["ratio"] = best_build / best_parts;
  }
  BENCHMARK(BM_construct_tx_over_signing_parts)->Unit(benchmark::kMillisecond)->MinTime(3.0);
}
