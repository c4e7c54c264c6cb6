// Commitments, amount encryption and the software device's per-output and
// subaddress work: the steps a wallet repeats for every output it builds or
// scans.

#include <string.h>

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/crypto.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/tx_entries.h"
#include "device/device_default.hpp"
#include "ringct/rctOps.h"

namespace
{
  // On a shared machine the fastest repetition is the best estimate of the
  // code's own cost; run with --benchmark_repetitions to get it.
  double fastest(const std::vector<double> &v)
  {
    // Dereferences the result of min_element, so v must not be empty; the library passes one value
    // per repetition.
    return *std::min_element(v.begin(), v.end());
  }

  void commit(benchmark::State &state)
  {
    const rct::key mask = rct::skGen();
    rct::cvn_amount amount = 123456789;
    for (auto _ : state)
    {
      // The amount changes in each pass, so the compiler cannot reuse an earlier result; the mask
      // stays the same.
      benchmark::DoNotOptimize(rct::commit(amount++, mask));
    }
  }
  BENCHMARK(commit)->ComputeStatistics("min", fastest);

  // Consecutive amounts from 123456789 upwards, so no amount is repeated from one pass to the
  // next.
  void zero_commit_off_table(benchmark::State &state)
  {
    rct::cvn_amount amount = 123456789;
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(rct::zeroCommit(amount++));
    }
  }
  BENCHMARK(zero_commit_off_table)->ComputeStatistics("min", fastest);

  void ecdh_encode(benchmark::State &state)
  {
    const bool compact = state.range(0) != 0;
    const rct::key secret = rct::skGen();
    rct::ecdhTuple t{rct::skGen(), rct::d2h(1000)};
    for (auto _ : state)
    {
      // Works in place: each pass encodes what the previous one left in t, with no reset inside
      // the loop.
      rct::ecdhEncode(t, secret, compact);
      benchmark::DoNotOptimize(t);
    }
  }
  BENCHMARK(ecdh_encode)->Arg(1)->Arg(0)->ArgName("compact")->ComputeStatistics("min", fastest);

  void ecdh_decode(benchmark::State &state)
  {
    const bool compact = state.range(0) != 0;
    const rct::key secret = rct::skGen();
    rct::ecdhTuple t{rct::skGen(), rct::d2h(1000)};
    // Gives the first pass a real encoding to decode. Later passes decode the tuple left by the
    // one before, and the result is not compared with the original.
    rct::ecdhEncode(t, secret, compact);
    for (auto _ : state)
    {
      rct::ecdhDecode(t, secret, compact);
      benchmark::DoNotOptimize(t);
    }
  }
  BENCHMARK(ecdh_decode)->Arg(1)->Arg(0)->ArgName("compact")->ComputeStatistics("min", fastest);

  // Makes two independent key pairs, spend and view. The public halves go into the address, which
  // a sender copies into a destination; the secret halves stay beside it.
  void make_account(cryptonote::account_keys &keys)
  {
    crypto::generate_keys(keys.m_account_address.m_spend_public_key, keys.m_spend_secret_key);
    crypto::generate_keys(keys.m_account_address.m_view_public_key, keys.m_view_secret_key);
  }

  void output_ephemeral_keys(benchmark::State &state)
  {
    hw::core::device_default dev;
    cryptonote::account_keys sender, receiver;
    make_account(sender);
    make_account(receiver);
    crypto::public_key R;
    crypto::secret_key r;
    crypto::generate_keys(R, r);
    cryptonote::tx_destination_entry dst;
    dst.addr = receiver.m_account_address;
    // Stays empty, in step with the false flag passed just before it in the call.
    const std::vector<crypto::secret_key> no_additional;
    std::vector<crypto::public_key> additional_pubs;
    std::vector<rct::key> amount_keys;
    crypto::public_key one_time_key;
    crypto::view_tag tag;
    size_t index = 0;
    for (auto _ : state)
    {
      // Keeps entries from piling up across passes. clear() retains the capacity, so the vector
      // need not allocate again.
      amount_keys.clear();
      // The mask cycles the output index through 0 to 15: after 15 comes 16 & 15 = 0. The
      // derivation therefore varies while the index stays small.
      dev.generate_output_ephemeral_keys(2, sender, R, r, dst, boost::none, index++ & 15, false, no_additional,
                                         additional_pubs, amount_keys, one_time_key, true, tag);
      benchmark::DoNotOptimize(one_time_key);
    }
  }
  BENCHMARK(output_ephemeral_keys)->ComputeStatistics("min", fastest);

  // 1000 subaddress spend keys of one account: the ranged form against one
  // call per index.
  void subaddress_spend_keys_1000(benchmark::State &state)
  {
    hw::core::device_default dev;
    cryptonote::account_keys keys;
    make_account(keys);
    const bool ranged = state.range(0) != 0;
    // Both branches cover indices 0 to 999 under major index 1. One pass is 1000 keys, so a time
    // in milliseconds reads directly as microseconds per key: 12 ms means 12 microseconds each.
    for (auto _ : state)
    {
      if (ranged)
      {
        benchmark::DoNotOptimize(dev.get_subaddress_spend_public_keys(keys, 1, 0, 1000));
      }
      else
      {
        for (uint32_t i = 0; i < 1000; ++i)
          benchmark::DoNotOptimize(dev.get_subaddress_spend_public_key(keys, {1, i}));
      }
    }
  }
  BENCHMARK(subaddress_spend_keys_1000)
      ->Arg(1)
      ->Arg(0)
      ->ArgName("ranged")
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", fastest);
}
