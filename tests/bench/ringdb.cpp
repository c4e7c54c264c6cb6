// Storing and reading 100000 rings of 16 members in one call each, beside
// plain LMDB puts and gets of the same keys and values (40-byte keys, the
// encrypted ring values) in one transaction, in the same run. What the ring
// database adds on top of LMDB is the derivation of two IVs, two ChaCha20
// passes and the varint form of each ring; it should stay small beside the
// tree work and the commit. The entries' crypto is measured alone twice: one
// entry at a time through the module's functions, and eight side by side as
// the reads and writes do it.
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
#include "crypto/chacha_streams.h"
#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "cryptonote_basic/cryptonote_config.h"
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

  // The same work as above as the ring database now does it: the IVs' Keccak
  // permutations and the first key-stream blocks eight side by side, and no
  // string per entry. A floor closer to what the reads and writes pay.
  void bm_entry_crypto_side_by_side(benchmark::State &state)
  {
    const crypto::chacha_key key = bench_key();
    const rings_t &rings = bench_rings();
    const auto &entries = raw_entries();
    size_t total = 0;
    uint64_t states[16][25];
    uint8_t ivs[16][CHACHA_IV_SIZE];
    uint8_t blocks[16][64];
    char out[64 + 64];
    for (auto _ : state)
    {
      for (size_t first = 0; first < ring_count; first += 8)
      {
        const size_t n = std::min<size_t>(8, ring_count - first);
        for (size_t j = 0; j < 2 * n; ++j)
        {
          // The single block of the IV's hash: key image, key, domain and,
          // for values, the purpose byte, then the padding.
          uint8_t *bytes = reinterpret_cast<uint8_t *>(states[j]);
          memset(bytes, 0, sizeof(states[j]));
          memcpy(bytes, rings[first + j / 2].first.data, 32);
          memcpy(bytes + 32, key.data(), 32);
          memcpy(bytes + 64, cryptonote::config::ringdb_iv_domain, 8);
          size_t length = 72;
          if (j % 2)
            bytes[length++] = 1;
          bytes[length] = 0x01;
          bytes[KECCAK_RATE - 1] |= 0x80;
        }
        keccak_permutations(states, 2 * n);
        for (size_t j = 0; j < 2 * n; ++j)
          memcpy(ivs[j], states[j], CHACHA_IV_SIZE);
        chacha20_first_blocks(key.data(), ivs, 2 * n, blocks);
        for (size_t j = 0; j < n; ++j)
        {
          const unsigned char *image = rings[first + j].first.data;
          for (size_t b = 0; b < 32; ++b)
            out[b] = static_cast<char>(image[b] ^ blocks[2 * j][b]);
          const std::string &value = entries[first + j].second;
          const size_t text = value.size() - CHACHA_IV_SIZE;
          const size_t head = std::min<size_t>(text, 64);
          for (size_t b = 0; b < head; ++b)
            out[64 + b] = static_cast<char>(value[CHACHA_IV_SIZE + b] ^ blocks[2 * j + 1][b]);
          if (text > head)
          {
            crypto::chacha_iv iv;
            memcpy(iv.data, ivs[2 * j + 1], CHACHA_IV_SIZE);
            std::string rest(text - head, '\0');
            crypto::chacha20(value.data() + CHACHA_IV_SIZE + head, rest.size(), key, iv, 1, &rest[0]);
            total += rest.size();
          }
          benchmark::DoNotOptimize(out);
          total += 32 + head;
        }
      }
    }
    // The last entry's bytes are still in `out`: they must be what the ring
    // database's own functions give, or the figure above measured nothing.
    const size_t last = ring_count - 1;
    const std::string table_key = rd::encrypt_key_image(rings[last].first, key);
    const std::string plain = rd::decrypt(entries[last].second, rings[last].first, key, 1);
    if (table_key.compare(CHACHA_IV_SIZE, 32, out, 32) != 0 ||
        plain.compare(0, std::min<size_t>(plain.size(), 64), out + 64, std::min<size_t>(plain.size(), 64)) != 0)
      state.SkipWithError("side-by-side entries differ from the ring database's");
    memset(states, 0, sizeof(states));
    memset(blocks, 0, sizeof(blocks));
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
BENCHMARK(bm_entry_crypto_side_by_side)->Unit(benchmark::kMillisecond)->MinTime(3.0);
