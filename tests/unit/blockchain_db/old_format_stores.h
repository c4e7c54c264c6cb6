// Chain stores of the older formats (versions 0 to 4), laid out with LMDB
// alone from what the current writers store for a synthetic chain, and raw
// dumps of whole stores to compare them by.
//
// A current store is written first, block by block, through the store's
// own writers; each older layout is then derived from its records:
// - 4: block_info records of 88 bytes, a 64-bit cumulative difficulty;
// - 3: 80 bytes, no long-term weight;
// - 2: 72 bytes, no cumulative RingCT output count;
// - 1: the whole transaction blobs in "txs" by transaction id, no pruned,
//   prunable or prunable-hash records;
// - 0: block_heights by hash without duplicates, the block fields in five
//   tables of their own (block sizes alternately 4 and 8 bytes wide),
//   hf_versions without integer keys, "txs" by transaction hash (the miner
//   transactions live in their blocks), and the old index tables.
#pragma once

#include <lmdb.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "blockchain_db/lmdb/db_lmdb.h"
#include "cryptonote_basic/hardfork.h"
#include "lmdb_test_store.h"
#include "misc_language.h"
#include "synthetic_chain.h"

namespace db_test
{
  using record_list = std::vector<std::pair<std::string, std::string>>;

  struct raw_table
  {
    unsigned flags = 0;
    record_list records;
    bool operator==(const raw_table &o) const { return flags == o.flags && records == o.records; }
  };

  // Every named table of a store, found through LMDB's main table.
  using store_dump = std::map<std::string, raw_table>;

  inline std::string bytes(const MDB_val &v) { return std::string(static_cast<const char *>(v.mv_data), v.mv_size); }

  template <typename T>
  std::string bytes_of(const T &v)
  {
    return std::string(reinterpret_cast<const char *>(&v), sizeof(v));
  }

  inline uint64_t u64_of(const std::string &s, size_t offset = 0)
  {
    uint64_t v;
    memcpy(&v, s.data() + offset, sizeof(v));
    return v;
  }

  // The store must be closed: LMDB allows one environment per file and process.
  inline store_dump dump_store(const std::string &folder)
  {
    MDB_env *env;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 64);
    if (mdb_env_open(env, folder.c_str(), MDB_RDONLY, 0644))
    {
      mdb_env_close(env);
      throw std::runtime_error("cannot open " + folder + " raw");
    }
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_dbi main;
    mdb_dbi_open(txn, nullptr, 0, &main);
    MDB_cursor *names;
    mdb_cursor_open(txn, main, &names);
    store_dump dump;
    MDB_val k, v;
    for (MDB_cursor_op op = MDB_FIRST; mdb_cursor_get(names, &k, &v, op) == 0; op = MDB_NEXT)
    {
      const std::string name = bytes(k);
      MDB_dbi dbi;
      if (mdb_dbi_open(txn, name.c_str(), 0, &dbi))
        continue;
      raw_table &t = dump[name];
      mdb_dbi_flags(txn, dbi, &t.flags);
      MDB_cursor *c;
      mdb_cursor_open(txn, dbi, &c);
      MDB_val rk, rv;
      for (MDB_cursor_op rop = MDB_FIRST; mdb_cursor_get(c, &rk, &rv, rop) == 0; rop = MDB_NEXT)
        t.records.emplace_back(bytes(rk), bytes(rv));
      mdb_cursor_close(c);
    }
    mdb_cursor_close(names);
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return dump;
  }

  // Flags and orders of a table as a writer laid it out.
  struct table_layout
  {
    unsigned flags;
    MDB_cmp_func *key_order;
    MDB_cmp_func *dup_order;
  };

  inline table_layout current_layout(const std::string &name)
  {
    using namespace cryptonote;
    const unsigned dup = MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED;
    static const std::map<std::string, table_layout> layouts = {
        {"blocks", {MDB_INTEGERKEY, nullptr, nullptr}},
        {"block_info", {dup, nullptr, order_by_u64}},
        {"block_heights", {dup, nullptr, order_by_hash}},
        {"txs", {MDB_INTEGERKEY, nullptr, nullptr}},
        {"txs_pruned", {MDB_INTEGERKEY, nullptr, nullptr}},
        {"txs_prunable", {MDB_INTEGERKEY, order_by_u64, nullptr}},
        {"txs_prunable_hash", {dup, nullptr, order_by_u64}},
        {"txs_prunable_tip", {dup, nullptr, order_by_u64}},
        {"tx_indices", {dup, nullptr, order_by_hash}},
        {"tx_outputs", {MDB_INTEGERKEY, nullptr, nullptr}},
        {"output_txs", {dup, nullptr, order_by_u64}},
        {"output_amounts", {dup, nullptr, order_by_u64}},
        {"spent_keys", {dup, nullptr, order_by_hash}},
        {"txpool_meta", {0, order_by_hash, nullptr}},
        {"txpool_blob", {0, order_by_hash, nullptr}},
        {"alt_blocks", {0, order_by_hash, nullptr}},
        {"hf_versions", {MDB_INTEGERKEY, nullptr, nullptr}},
        {"properties", {0, order_by_text, nullptr}},
    };
    return layouts.at(name);
  }

  // Writes tables with LMDB alone, in one transaction.
  class raw_writer
  {
  public:
    explicit raw_writer(const std::string &folder)
    {
      boost::filesystem::create_directories(folder);
      mdb_env_create(&m_env);
      mdb_env_set_maxdbs(m_env, 64);
      mdb_env_set_mapsize(m_env, uint64_t(1) << 31);
      if (mdb_env_open(m_env, folder.c_str(), MDB_NOSYNC, 0644) || mdb_txn_begin(m_env, nullptr, 0, &m_txn))
        throw std::runtime_error("cannot write " + folder + " raw");
    }
    ~raw_writer()
    {
      if (m_txn)
        mdb_txn_abort(m_txn);
      mdb_env_close(m_env);
    }
    MDB_dbi table(const std::string &name, const table_layout &layout)
    {
      MDB_dbi dbi;
      if (mdb_dbi_open(m_txn, name.c_str(), MDB_CREATE | layout.flags, &dbi))
        throw std::runtime_error("cannot create " + name);
      if (layout.key_order)
        mdb_set_compare(m_txn, dbi, layout.key_order);
      if (layout.dup_order)
        mdb_set_dupsort(m_txn, dbi, layout.dup_order);
      return dbi;
    }
    // 0 or LMDB's failure.
    int put(MDB_dbi dbi, const std::string &key, const std::string &value, unsigned flags = 0)
    {
      MDB_val k{key.size(), const_cast<char *>(key.data())};
      MDB_val v{value.size(), const_cast<char *>(value.data())};
      return mdb_put(m_txn, dbi, &k, &v, flags);
    }
    void put_all(const std::string &name, const table_layout &layout, const record_list &records)
    {
      const MDB_dbi dbi = table(name, layout);
      for (const auto &r : records)
        if (const int rc = put(dbi, r.first, r.second))
          throw std::runtime_error("cannot put into " + name + ": " + mdb_strerror(rc));
    }
    void commit()
    {
      if (mdb_txn_commit(m_txn))
        throw std::runtime_error("raw commit failed");
      m_txn = nullptr;
    }

  private:
    MDB_env *m_env = nullptr;
    MDB_txn *m_txn = nullptr;
  };

  inline std::string version_value(uint32_t v) { return bytes_of(v); }
  inline std::string text_key_of(const char *text) { return std::string(text, strlen(text) + 1); }

  // The block_info record of an older format from a current one.
  inline std::string old_block_info(const std::string &current, unsigned version)
  {
    std::string v4 = current.substr(0, 40) + current.substr(48, 48);
    return v4.substr(0, version >= 4 ? 88 : version == 3 ? 80 : 72);
  }

  struct old_store_options
  {
    unsigned layout;                 // 0 to 4
    int stored_version = -1;         // the "version" property; -1: the layout's
    bool hf_lexical = false;         // version 0: hf_versions in LMDB's byte order, not by height
    size_t block_info_converted = 0; // versions 2 to 4: records already in "block_infn"
    size_t txs_converted = 0;        // version 1: transactions already split, the lowest ids first
  };

  // Lays out the store of `options.layout` in `folder` from the dump of the
  // current store written for `chain`.
  inline void write_old_store(const std::string &folder, const store_dump &current,
                              const std::vector<chain_block> &chain, const old_store_options &options)
  {
    const unsigned layout = options.layout;
    boost::filesystem::remove_all(folder);
    raw_writer w(folder);
    const std::vector<std::string> by_layout = {"block_info", "block_heights", "txs", "txs_pruned", "txs_prunable",
                                                "txs_prunable_hash", "tx_indices", "tx_outputs", "output_txs",
                                                "output_amounts", "spent_keys", "hf_versions", "properties"};
    for (const auto &t : current)
      if (std::find(by_layout.begin(), by_layout.end(), t.first) == by_layout.end())
        w.put_all(t.first, current_layout(t.first), t.second.records);
    if (layout >= 1)
      for (const char *name : {"block_heights", "tx_indices", "tx_outputs", "output_txs", "output_amounts",
                               "spent_keys", "hf_versions"})
        w.put_all(name, current_layout(name), current.at(name).records);

    const record_list &info = current.at("block_info").records;
    if (layout >= 1)
    {
      const size_t done = options.block_info_converted;
      record_list old, converted;
      for (size_t n = 0; n < info.size(); ++n)
      {
        if (n < done)
          converted.push_back(info[n]);
        else
          old.emplace_back(info[n].first, old_block_info(info[n].second, layout));
      }
      w.put_all("block_info", current_layout("block_info"), old);
      if (done)
      {
        // What a step interrupted after `done` records left: the next form.
        for (auto &r : converted)
          r.second = layout == 4 ? r.second : old_block_info(r.second, layout + 1);
        w.put_all("block_infn", current_layout("block_info"), converted);
      }
    }
    if (layout >= 2)
      for (const char *name : {"txs", "txs_pruned", "txs_prunable", "txs_prunable_hash"})
        w.put_all(name, current_layout(name), current.at(name).records);
    if (layout == 1)
    {
      const record_list &pruned = current.at("txs_pruned").records, &prunable = current.at("txs_prunable").records;
      record_list txs, split_pruned, split_prunable, split_hashes;
      // What a step killed after its first commits left: each split
      // transaction is gone from txs.
      for (size_t n = 0; n < pruned.size(); ++n)
        if (u64_of(pruned[n].first) < options.txs_converted)
        {
          split_pruned.push_back(pruned[n]);
          split_prunable.push_back(prunable.at(n));
        }
        else
          txs.emplace_back(pruned[n].first, pruned[n].second + prunable.at(n).second);
      for (const auto &r : current.at("txs_prunable_hash").records)
        if (u64_of(r.first) < options.txs_converted)
          split_hashes.push_back(r);
      w.put_all("txs", current_layout("txs"), txs);
      if (options.txs_converted)
      {
        w.put_all("txs_pruned", current_layout("txs_pruned"), split_pruned);
        w.put_all("txs_prunable", current_layout("txs_prunable"), split_prunable);
        w.put_all("txs_prunable_hash", current_layout("txs_prunable_hash"), split_hashes);
      }
    }
    if (layout == 0)
    {
      const table_layout plain{0, nullptr, nullptr}, by_height{MDB_INTEGERKEY, nullptr, nullptr};
      record_list heights;
      for (const auto &r : current.at("block_heights").records)
        heights.emplace_back(r.second.substr(0, 32), r.second.substr(32, 8));
      w.put_all("block_heights", {0, cryptonote::order_by_hash, nullptr}, heights);
      record_list coins, diffs, hashes, sizes, timestamps;
      for (const auto &r : info)
      {
        const std::string key = r.second.substr(0, 8);
        timestamps.emplace_back(key, r.second.substr(8, 8));
        coins.emplace_back(key, r.second.substr(16, 8));
        const uint64_t height = u64_of(r.second), size = u64_of(r.second, 24);
        sizes.emplace_back(key, height % 2 ? bytes_of(size) : bytes_of(static_cast<uint32_t>(size)));
        diffs.emplace_back(key, r.second.substr(32, 8));
        hashes.emplace_back(key, r.second.substr(48, 32));
      }
      w.put_all("block_coins", by_height, coins);
      w.put_all("block_diffs", by_height, diffs);
      w.put_all("block_hashes", by_height, hashes);
      w.put_all("block_sizes", by_height, sizes);
      w.put_all("block_timestamps", by_height, timestamps);
      // Keyed by height, read in height order: the conversion appends them.
      w.put_all("hf_versions", {0, options.hf_lexical ? nullptr : cryptonote::order_by_u64, nullptr},
                current.at("hf_versions").records);
      record_list txs;
      for (const chain_block &cb : chain)
        for (const auto &tx : cb.txs)
          txs.emplace_back(bytes_of(cryptonote::get_transaction_hash(tx.first)), tx.second);
      w.put_all("txs", {0, cryptonote::order_by_hash, nullptr}, txs);
      for (const char *name : {"tx_heights", "output_txs", "output_indices", "output_keys", "spent_keys",
                               "output_amounts", "tx_outputs", "tx_unlocks"})
        w.put_all(name, plain, {{"old", name}});
    }

    record_list props;
    for (const auto &r : current.at("properties").records)
      if (r.first != text_key_of("version"))
        props.push_back(r);
    props.emplace_back(text_key_of("version"),
                       version_value(options.stored_version < 0 ? layout : unsigned(options.stored_version)));
    w.put_all("properties", current_layout("properties"), props);
    w.commit();
  }

  // The long-term weights a chain's blocks get: the block weight until the
  // first block of major version 10, then the weight capped at 1.4 times
  // the median of the last 100000 long-term weights, that median being at
  // least 300000.
  inline void set_long_term_weights(std::vector<chain_block> &chain)
  {
    std::vector<uint64_t> given;
    bool capped = false;
    for (chain_block &cb : chain)
    {
      capped = capped || cb.blk.first.major_version >= 10;
      uint64_t w = cb.weight;
      if (capped)
      {
        std::vector<uint64_t> window(given.size() > 100000 ? given.end() - 100000 : given.begin(), given.end());
        const uint64_t m = std::max<uint64_t>(300000, larch::misc_utils::median(window));
        w = std::min<uint64_t>(w, m + 2 * m / 5);
      }
      cb.long_term_weight = w;
      given.push_back(w);
    }
  }

  // A current store of `chain` in `folder`, written block by block.
  inline void write_current_store(const std::string &folder, const std::vector<chain_block> &chain,
                                  int flags = cryptonote::db_fast)
  {
    lmdb_test_store db;
    db.open(folder, flags);
    cryptonote::HardFork hf(db);
    hf.init();
    db.set_hard_fork(&hf);
    if (!chain.empty())
    {
      db.batch_start(chain.size(), 0);
      for (const chain_block &cb : chain)
        add_chain_block(db, cb);
      db.batch_stop();
    }
    db.close();
  }
}
