// Storing and reading 100000 rings of 16 members in one call each, beside
// plain LMDB puts and gets of the same keys and values (40-byte keys, the
// encrypted ring values) in one transaction, in the same run. What the ring
// database adds on top of LMDB is the derivation of two IVs, two ChaCha20
// passes and the varint form of each ring; it should stay small beside the
// tree work and the commit.
//
// Each store starts from an empty database in a fresh folder, so that every
// iteration inserts rather than replaces; folder set-up is not timed. Both
// sides commit once per iteration with LMDB's default durability, and both
// read inside a write transaction, as the ring database does.

#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <lmdb.h>

#include "crypto/chacha.h"
#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "wallet/ringdb.h"

namespace
{
  namespace rd = tools::ringdb_detail;
  namespace fs = std::filesystem;

  constexpr size_t ring_count = 100000;
  constexpr size_t ring_size = 16;
  const std::string chain(64, 'c');

  using rings_t = std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>>;

  crypto::chacha_key bench_key()
  {
    crypto::chacha_key key;
    for (size_t i = 0; i < key.size(); ++i)
      key[i] = static_cast<unsigned char>(i * 13 + 5);
    return key;
  }

  // Rings as decoy selection makes them: distinct outputs spread over a chain
  // of ten million, unsorted.
  const rings_t &bench_rings()
  {
    static const rings_t rings = [] {
      std::mt19937_64 rng(20261215);
      rings_t r;
      r.reserve(ring_count);
      for (uint32_t n = 0; n < ring_count; ++n)
      {
        const crypto::hash h = crypto::cn_fast_hash(&n, sizeof(n));
        crypto::key_image ki;
        memcpy(ki.data, h.data, sizeof(ki.data));
        std::vector<uint64_t> ring;
        while (ring.size() < ring_size)
        {
          const uint64_t index = rng() % 10000000;
          if (std::find(ring.begin(), ring.end(), index) == ring.end())
            ring.push_back(index);
        }
        r.emplace_back(ki, std::move(ring));
      }
      return r;
    }();
    return rings;
  }

  // The very bytes the ring database writes for the rings above.
  const std::vector<std::pair<std::string, std::string>> &raw_entries()
  {
    static const std::vector<std::pair<std::string, std::string>> entries = [] {
      const crypto::chacha_key key = bench_key();
      std::vector<std::pair<std::string, std::string>> e;
      e.reserve(ring_count);
      for (const auto &ring : bench_rings())
      {
        std::string plain;
        std::vector<uint64_t> values{rd::RING_DATA_TAG};
        const std::vector<uint64_t> relative = cryptonote::absolute_output_offsets_to_relative(ring.second);
        values.insert(values.end(), relative.begin(), relative.end());
        for (uint64_t v : values)
        {
          while (v >= 0x80)
          {
            plain.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
          }
          plain.push_back(static_cast<char>(v));
        }
        e.emplace_back(rd::encrypt_key_image(ring.first, key), rd::encrypt(plain, ring.first, key, 1));
      }
      return e;
    }();
    return entries;
  }

  struct folder
  {
    fs::path path;
    folder()
    {
      path = fs::temp_directory_path() / ("corvan-bench-ringdb-" + std::to_string(std::random_device()()) +
                                          std::to_string(std::random_device()()));
      fs::create_directories(path);
    }
    ~folder()
    {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };

  struct raw_db
  {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    explicit raw_db(const std::string &dir)
    {
      mdb_env_create(&env);
      mdb_env_set_maxdbs(env, 2);
      mdb_env_set_mapsize(env, size_t(1) << 30);
      if (mdb_env_open(env, dir.c_str(), 0, 0600))
        throw std::runtime_error("cannot open the raw environment");
      MDB_txn *txn = nullptr;
      mdb_txn_begin(env, nullptr, 0, &txn);
      mdb_dbi_open(txn, ("rings-" + chain).c_str(), MDB_CREATE, &dbi);
      mdb_txn_commit(txn);
    }
    ~raw_db() { mdb_env_close(env); }
  };

  void set_counters(benchmark::State &state)
  {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ring_count));
  }

  void bm_ringdb_set_rings(benchmark::State &state)
  {
    const crypto::chacha_key key = bench_key();
    const rings_t &rings = bench_rings();
    for (auto _ : state)
    {
      state.PauseTiming();
      std::unique_ptr<folder> f(new folder);
      std::unique_ptr<tools::ringdb> db(new tools::ringdb(f->path.string(), chain));
      state.ResumeTiming();
      if (!db->set_rings(key, rings, false))
        state.SkipWithError("set_rings failed");
      state.PauseTiming();
      db.reset();
      f.reset();
      state.ResumeTiming();
    }
    set_counters(state);
  }

  void bm_raw_put(benchmark::State &state)
  {
    const auto &entries = raw_entries();
    for (auto _ : state)
    {
      state.PauseTiming();
      std::unique_ptr<folder> f(new folder);
      std::unique_ptr<raw_db> db(new raw_db(f->path.string()));
      state.ResumeTiming();
      MDB_txn *txn = nullptr;
      mdb_txn_begin(db->env, nullptr, 0, &txn);
      for (const auto &e : entries)
      {
        MDB_val k{e.first.size(), const_cast<char *>(e.first.data())};
        MDB_val v{e.second.size(), const_cast<char *>(e.second.data())};
        if (mdb_put(txn, db->dbi, &k, &v, 0))
          state.SkipWithError("mdb_put failed");
      }
      if (mdb_txn_commit(txn))
        state.SkipWithError("commit failed");
      state.PauseTiming();
      db.reset();
      f.reset();
      state.ResumeTiming();
    }
    set_counters(state);
  }

  void bm_ringdb_get_rings(benchmark::State &state)
  {
    const crypto::chacha_key key = bench_key();
    const rings_t &rings = bench_rings();
    std::vector<crypto::key_image> key_images;
    for (const auto &r : rings)
      key_images.push_back(r.first);
    folder f;
    tools::ringdb db(f.path.string(), chain);
    if (!db.set_rings(key, rings, false))
      state.SkipWithError("set_rings failed");
    std::vector<std::vector<uint64_t>> out;
    for (auto _ : state)
    {
      if (!db.get_rings(key, key_images, out))
        state.SkipWithError("get_rings failed");
      benchmark::DoNotOptimize(out.data());
    }
    set_counters(state);
  }

  // The part of both calls that no LMDB work can save: per ring, the table
  // key and the value, each an IV derivation (one Keccak permutation) and a
  // ChaCha20 pass.
  void bm_entry_crypto_only(benchmark::State &state)
  {
    const crypto::chacha_key key = bench_key();
    const rings_t &rings = bench_rings();
    const auto &entries = raw_entries();
    size_t total = 0;
    for (auto _ : state)
    {
      for (size_t i = 0; i < ring_count; ++i)
      {
        total += rd::encrypt_key_image(rings[i].first, key).size();
        total += rd::decrypt(entries[i].second, rings[i].first, key, 1).size();
      }
    }
    benchmark::DoNotOptimize(total);
    set_counters(state);
  }

  void bm_raw_get(benchmark::State &state)
  {
    const auto &entries = raw_entries();
    folder f;
    raw_db db(f.path.string());
    {
      MDB_txn *txn = nullptr;
      mdb_txn_begin(db.env, nullptr, 0, &txn);
      for (const auto &e : entries)
      {
        MDB_val k{e.first.size(), const_cast<char *>(e.first.data())};
        MDB_val v{e.second.size(), const_cast<char *>(e.second.data())};
        mdb_put(txn, db.dbi, &k, &v, 0);
      }
      mdb_txn_commit(txn);
    }
    size_t total = 0;
    for (auto _ : state)
    {
      MDB_txn *txn = nullptr;
      mdb_txn_begin(db.env, nullptr, 0, &txn);
      for (const auto &e : entries)
      {
        MDB_val k{e.first.size(), const_cast<char *>(e.first.data())};
        MDB_val v;
        if (mdb_get(txn, db.dbi, &k, &v))
          state.SkipWithError("mdb_get failed");
        total += v.mv_size;
      }
      if (mdb_txn_commit(txn))
        state.SkipWithError("commit failed");
    }
    benchmark::DoNotOptimize(total);
    set_counters(state);
  }
}

BENCHMARK(bm_ringdb_set_rings)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(bm_raw_put)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(bm_ringdb_get_rings)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(bm_raw_get)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(bm_entry_crypto_only)->Unit(benchmark::kMillisecond)->MinTime(3.0);
