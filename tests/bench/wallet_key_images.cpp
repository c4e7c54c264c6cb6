// The key image export, the key image import (daemon not asked) and the
// output import over 10000 outputs of the account, each beside the
// cryptography it cannot do without, one run each:
//   export: per output one key image derivation and one single-member ring
//     signature, within 1.1 times;
//   import: per output one single-member ring check and one l · I check,
//     within 1.15 times;
//   output import: per output one key image derivation, within 1.2 times.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"

namespace
{
  // Doubles as the loop bound in import_baseline, which indexes both the signed images and the
  // view wallet's transfers with it, so the setup must yield one of each per output.
  constexpr size_t outputs = 10000;

  // The import asks nothing of a view-only wallet that a full one lacks, so
  // the importing side here holds the spend key too.
  std::unique_ptr<tools::wallet2> account_wallet(const crypto::secret_key &spend_key)
  {
    // Generating from a given spend key in recovery mode gives the same account each time, so
    // wallets made here recognise each other's outputs and key images.
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(cryptonote::TESTNET, 1, true));
    w->m_account.generate(spend_key, true, false);
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->setup_new_blockchain();
    return w;
  }

  // Builds two wallets of one account holding the same outputs in the same order: `full` knows
  // their key images, `view` does not. What each exports becomes the input of the import
  // benchmarks and their baselines.
  struct setup
  {
    setup()
    {
      // Keeps log output below fatal from being timed with the cryptography.
      el::ext::Loggers::setCategories("*:FATAL", true);
      crypto::public_key ignored;
      crypto::generate_keys(ignored, spend_key);
      full = account_wallet(spend_key);
      view = account_wallet(spend_key);
      const cryptonote::account_keys &keys = full->m_account.get_keys();
      // The outputs all pay the main address, so the map the helper searches for the spend key
      // needs this one entry.
      subaddresses[keys.m_account_address.m_spend_public_key] = {0, 0};
      for (size_t i = 0; i < outputs; ++i)
      {
        crypto::public_key tx_pub;
        crypto::secret_key tx_sec;
        crypto::generate_keys(tx_pub, tx_sec);
        crypto::key_derivation d;
        // The sender's side of the exchange: transaction secret key with the account's view public
        // key. The account reaches the same derivation from tx_pub and its view secret key, which
        // is why tx_pub goes into extra below.
        crypto::generate_key_derivation(keys.m_account_address.m_view_public_key, tx_sec, d);
        tools::wallet2::transfer_details td;
        td.m_tx.version = 1;
        cryptonote::tx_out out;
        out.amount = 1000 + i;
        cryptonote::txout_to_key target;
        // Index 0, because each made-up transaction has a single output; the key image call below
        // has to pass the same index.
        crypto::derive_public_key(d, 0, keys.m_account_address.m_spend_public_key, target.key);
        out.target = target;
        td.m_tx.vout.push_back(out);
        cryptonote::add_tx_pub_key_to_extra_bytes(td.m_tx.extra, tx_pub);
        td.m_amount = out.amount;
        td.m_key_image_request = true;
        // The copy is taken before the key image is derived, so the order matters: pushed after
        // the next lines, the view wallet would start out with its images known.
        view->m_transfers.push_back(td);
        cryptonote::keypair eph;
        cryptonote::generate_key_image_helper(keys, subaddresses, target.key, tx_pub, {}, 0, eph, td.m_key_image,
                                              full->m_account.get_device());
        td.m_key_image_known = true;
        full->m_transfers.push_back(td);
      }
      // Both exports need the finished transfer lists, so they come after the loop.
      signed_images = full->export_key_images(true).second;
      exported = view->export_outputs(true);
    }

    crypto::secret_key spend_key;
    std::unique_ptr<tools::wallet2> full, view;
    std::unordered_map<crypto::public_key, cryptonote::subaddress_index> subaddresses;
    std::vector<std::pair<crypto::key_image, crypto::signature>> signed_images;
    std::tuple<size_t, size_t, std::vector<tools::wallet2::exported_transfer_details>> exported;
  };

  setup &the_setup()
  {
    // Built on the first call, which each benchmark makes before its loop, so the cost of making
    // the outputs stays off the clock.
    static setup s;
    return s;
  }

  void export_key_images(benchmark::State &state)
  {
    setup &s = the_setup();
    for (auto _ : state)
      benchmark::DoNotOptimize(s.full->export_key_images(true));
  }

  void export_baseline(benchmark::State &state)
  {
    setup &s = the_setup();
    const cryptonote::account_keys &keys = s.full->m_account.get_keys();
    hw::device &hwdev = s.full->m_account.get_device();
    for (auto _ : state)
      for (const auto &td : s.full->m_transfers)
      {
        const crypto::public_key pkey = td.get_public_key();
        const crypto::public_key tx_pub = cryptonote::get_tx_pub_key_from_extra(td.m_tx);
        cryptonote::keypair eph;
        crypto::key_image ki;
        cryptonote::generate_key_image_helper(keys, s.subaddresses, pkey, tx_pub, {}, 0, eph, ki, hwdev);
        const crypto::public_key *ring = &pkey;
        crypto::signature sig;
        // A ring of one: `&ring` is an array of one key pointer and the real index is 0. The
        // signed message is the key image's own 32 bytes, and import_baseline has to check against
        // the same message.
        crypto::generate_ring_signature(reinterpret_cast<const crypto::hash &>(ki), ki, &ring, 1, eph.sec, 0, &sig);
        benchmark::DoNotOptimize(sig);
      }
  }

  void import_key_images(benchmark::State &state)
  {
    setup &s = the_setup();
    for (auto _ : state)
    {
      // Forgets the images a previous pass recorded, off the clock, so that a pass does not start
      // with them already known.
      state.PauseTiming();
      for (auto &td : s.view->m_transfers)
        td.m_key_image_known = false;
      s.view->m_key_images.clear();
      state.ResumeTiming();
      uint64_t spent = 0, unspent = 0;
      benchmark::DoNotOptimize(s.view->import_key_images(s.signed_images, 0, spent, unspent, false));
    }
  }

  void import_baseline(benchmark::State &state)
  {
    setup &s = the_setup();
    for (auto _ : state)
      for (size_t i = 0; i < outputs; ++i)
      {
        // Image i belongs to transfer i, since both wallets were filled in one order and the
        // export covered the whole list.
        const auto &ski = s.signed_images[i];
        const crypto::public_key pkey = s.view->m_transfers[i].get_public_key();
        const crypto::public_key *ring = &pkey;
        // l times a point is the identity exactly when the point lies in the prime-order subgroup.
        // Only the cost of the multiplication is wanted here, so the product is kept from being
        // optimised away and not compared.
        benchmark::DoNotOptimize(rct::scalarmultKey(rct::ki2rct(ski.first), rct::curveOrder()));
        benchmark::DoNotOptimize(crypto::check_ring_signature(reinterpret_cast<const crypto::hash &>(ski.first),
                                                              ski.first, &ring, 1, &ski.second));
      }
  }

  void import_outputs(benchmark::State &state)
  {
    setup &s = the_setup();
    for (auto _ : state)
    {
      state.PauseTiming();
      // A new wallet per pass, since an import fills the one it is given; making and destroying it
      // are both kept off the clock.
      std::unique_ptr<tools::wallet2> cold = account_wallet(s.spend_key);
      // The export counts in size_t and this tuple in uint64_t, which are distinct types on some
      // platforms, so it is rebuilt element by element before timing resumes.
      const std::tuple<uint64_t, uint64_t, std::vector<tools::wallet2::exported_transfer_details>> outs(
          std::get<0>(s.exported), std::get<1>(s.exported), std::get<2>(s.exported));
      state.ResumeTiming();
      benchmark::DoNotOptimize(cold->import_outputs(outs));
      state.PauseTiming();
      cold.reset();
      state.ResumeTiming();
    }
  }

  void import_outputs_baseline(benchmark::State &state)
  {
    setup &s = the_setup();
    const cryptonote::account_keys &keys = s.full->m_account.get_keys();
    hw::device &hwdev = s.full->m_account.get_device();
    for (auto _ : state)
      for (const auto &etd : std::get<2>(s.exported))
      {
        cryptonote::keypair eph;
        crypto::key_image ki;
        // Works from the exported records instead of the wallet's transfers, so it starts from the
        // same data as the import it is compared with.
        cryptonote::generate_key_image_helper(keys, s.subaddresses, etd.m_pubkey, etd.m_tx_pubkey,
                                              etd.m_additional_tx_keys, etd.m_internal_output_index, eph, ki, hwdev);
        benchmark::DoNotOptimize(ki);
      }
  }
}

// One iteration already covers the 10000 outputs, so a time of 1000 ms means 0.1 ms per output.
// Each benchmark is followed by its baseline: with a baseline of 1000 ms, the 1.1 limit allows
// this export 1100 ms.
BENCHMARK(export_key_images)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(export_baseline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(import_key_images)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(import_baseline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(import_outputs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(import_outputs_baseline)->Iterations(1)->Unit(benchmark::kMillisecond);
