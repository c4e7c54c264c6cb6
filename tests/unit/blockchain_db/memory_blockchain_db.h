// A chain database held in memory with the NFT record rules of the LMDB
// store: no overwrite, false when absent, one write transaction at a time
// (inside the owner's batch it adds nothing), and an abort that takes back
// every change since the transaction began. Its knobs make a store refuse or
// throw, to reach the writers' failure paths.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blockchain_db/blockchain_db.h"
#include "unbuilt_operations.h"

namespace db_test
{
  // The operations the NFT rules do not use: a store that holds no blocks.
  class blockless_db : public unbuilt_store
  {
  public:
    bool batch_start(uint64_t, uint64_t) override { return false; }
    void batch_stop() override {}
    void batch_abort() override {}
    void block_wtxn_start() override {}
    void block_wtxn_stop() override {}
    void block_wtxn_abort() override {}
    bool block_rtxn_start() const override { return false; }
    void block_rtxn_stop() const override {}
    void block_rtxn_abort() const override {}
    cryptonote::block get_block_from_height(const uint64_t &) const override
    {
      throw std::runtime_error("no blocks in this store");
    }
    uint64_t height() const override { return 0; }
    void set_hard_fork_version(uint64_t, uint8_t) override {}
    uint8_t get_hard_fork_version(uint64_t) const override { return 1; }
  };

  class memory_blockchain_db : public blockless_db
  {
  public:
    using records = std::map<std::string, std::string>;

    // Keys as the LMDB store spells them, so that one map holds both kinds.
    static std::string record_key(const std::string &id) { return "tvk_nft:" + id; }
    static std::string owner_key(const std::string &id) { return "tvk_nft_owner:" + id; }

    bool batch_start(uint64_t, uint64_t) override
    {
      if (m_batch)
        return false;
      if (m_write_txn)
        throw std::runtime_error("batch transaction attempted, but txn already in progress");
      m_batch = true;
      m_write_txn = true;
      m_writer = std::this_thread::get_id();
      m_snapshot = properties;
      return true;
    }
    void batch_stop() override { end_batch(false); }
    void batch_abort() override { end_batch(true); }

    void block_wtxn_start() override
    {
      ++wtxn_starts;
      if (m_batch)
      {
        if (std::this_thread::get_id() != m_writer)
          throw std::runtime_error("Attempted to start new write txn when batch txn already exists in block_wtxn_start");
        return;
      }
      if (m_write_txn)
        throw std::runtime_error("Attempted to start new write txn when write txn already exists in block_wtxn_start");
      m_write_txn = true;
      m_writer = std::this_thread::get_id();
      m_snapshot = properties;
    }
    void block_wtxn_stop() override
    {
      check_writer("stop", "block_wtxn_stop");
      ++wtxn_stops;
      if (fail_next_commit)
      {
        fail_next_commit = false;
        throw std::runtime_error("Failed to commit a transaction to the db: injected");
      }
      if (!m_batch)
        m_write_txn = false;
    }
    void block_wtxn_abort() override
    {
      check_writer("abort", "block_wtxn_abort");
      ++wtxn_aborts;
      if (fail_next_abort)
      {
        fail_next_abort = false;
        throw std::runtime_error("Failed to abort a transaction of the db: injected");
      }
      if (m_batch)
        return;
      properties = m_snapshot;
      m_write_txn = false;
    }

    bool remove_tvk_nft_record(const std::string &id) override { return remove(record_key(id)); }
    bool store_tvk_nft_record(const std::string &id, const std::string &record) override
    {
      return store(record_key(id), record);
    }
    bool get_tvk_nft_record(const std::string &id, std::string &record) override { return get(record_key(id), record); }
    std::vector<std::string> get_tvk_nft_records() override
    {
      std::vector<std::string> out;
      for (const auto &kv : properties)
        if (kv.first.compare(0, 8, "tvk_nft:") == 0)
          out.push_back(kv.second);
      return out;
    }
    bool store_tvk_nft_owner(const std::string &id, const std::string &owner) override
    {
      return store(owner_key(id), owner);
    }
    bool get_tvk_nft_owner(const std::string &id, std::string &owner) override { return get(owner_key(id), owner); }
    bool remove_tvk_nft_owner(const std::string &id) override { return remove(owner_key(id)); }

    bool in_write_txn() const { return m_write_txn; }

    records properties;
    // The store calls with these numbers (counting from 0) refuse, as a
    // full or failing store would.
    std::set<size_t> refused_stores;
    // Remove calls from this one on refuse.
    size_t refuse_removes_from = SIZE_MAX;
    // The store call with this number throws, as a store error does.
    size_t throw_on_store = SIZE_MAX;
    // The next stop of a write transaction throws and leaves it open.
    bool fail_next_commit = false;
    // The next abort of a write transaction throws and leaves it open.
    bool fail_next_abort = false;
    size_t stores = 0, removes = 0;
    size_t wtxn_starts = 0, wtxn_stops = 0, wtxn_aborts = 0;

  private:
    bool store(const std::string &key, const std::string &value)
    {
      const size_t n = stores++;
      if (n == throw_on_store)
        throw std::runtime_error("Failed to store TVK NFT owner record: injected");
      if (refused_stores.count(n))
        return false;
      return properties.emplace(key, value).second;
    }
    bool remove(const std::string &key)
    {
      if (removes++ >= refuse_removes_from)
        return false;
      return properties.erase(key) == 1;
    }
    bool get(const std::string &key, std::string &value) const
    {
      const auto it = properties.find(key);
      if (it == properties.end())
        return false;
      value = it->second;
      return true;
    }
    void check_writer(const char *what, const char *where) const
    {
      if (!m_write_txn)
        throw std::runtime_error(std::string("Attempted to ") + what + " write txn when no such txn exists in " + where);
      if (std::this_thread::get_id() != m_writer)
        throw std::runtime_error(std::string("Attempted to ") + what + " write txn from the wrong thread in " + where);
    }
    void end_batch(bool abort)
    {
      if (!m_batch)
        throw std::runtime_error("batch transaction not in progress");
      if (abort)
        properties = m_snapshot;
      m_batch = false;
      m_write_txn = false;
    }

    bool m_batch = false;
    bool m_write_txn = false;
    std::thread::id m_writer;
    records m_snapshot;
  };
}
