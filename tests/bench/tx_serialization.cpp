// Parsing and writing a typical transaction: two key inputs with rings of 16,
// two tagged outputs, a Bulletproof+ over both outputs and two CLSAGs. Wallets
// parse every transaction of every block they scan, so this sits on the
// synchronisation path.

#include <benchmark/benchmark.h>

#include <random>

#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "../unit/cryptonote_basic/tx_samples.h"

namespace
{
  // Real inputs spend amount-less outputs, and the first ring offset is an
  // absolute output index deep in the chain, a 4-byte varint.
  cryptonote::blobdata typical_blob()
  {
    std::mt19937_64 rng(1);
    cryptonote::transaction tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 2, 2, 16);
    for (cryptonote::txin_v &in : tx.vin)
    {
      cryptonote::txin_to_key &key = boost::get<cryptonote::txin_to_key>(in);
      key.amount = 0;
      key.key_offsets[0] = 80000000 + rng() % 1000000;
    }
    for (cryptonote::tx_out &out : tx.vout)
      out.amount = 0;
    tx.rct_signatures.txnFee = 30720000;
    return cryptonote::tx_to_blob(tx);
  }

  const cryptonote::blobdata &blob()
  {
    static const cryptonote::blobdata b = typical_blob();
    return b;
  }

  void parse_transaction(benchmark::State &state)
  {
    const cryptonote::blobdata &b = blob();
    for (auto _ : state)
    {
      cryptonote::transaction tx;
      binary_archive<false> ar(b.data(), b.size());
      if (!serialization::serialize(ar, tx))
        state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(tx);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
    state.counters["blob_bytes"] = static_cast<double>(b.size());
  }

  void write_transaction(benchmark::State &state)
  {
    cryptonote::transaction tx;
    binary_archive<false> ar(blob().data(), blob().size());
    serialization::serialize(ar, tx);
    for (auto _ : state)
    {
      cryptonote::blobdata out = cryptonote::tx_to_blob(tx);
      benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
  }

  void parse_and_write_transaction(benchmark::State &state)
  {
    const cryptonote::blobdata &b = blob();
    for (auto _ : state)
    {
      cryptonote::transaction tx;
      binary_archive<false> ar(b.data(), b.size());
      serialization::serialize(ar, tx);
      cryptonote::blobdata out = cryptonote::tx_to_blob(tx);
      if (out.size() != b.size())
        state.SkipWithError("round trip changed the blob");
      benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
  }
}

BENCHMARK(parse_transaction);
BENCHMARK(write_transaction);
BENCHMARK(parse_and_write_transaction);
