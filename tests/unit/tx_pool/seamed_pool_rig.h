// The pool rig over an LMDB store with seams around its pool-table writes and
// the fee check's store read, so that tests can make the store refuse (or the
// process die) at a chosen write; the store folder can be closed and opened
// again by a new chain object and pool, as a restarted node opens it.
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "blockchain_db/lmdb/db_lmdb.h"
#include "cryptonote_basic/hardfork.h"
#include "pool_rig.h"

namespace pool_test
{
  struct seamed_tag;
}

namespace cryptonote
{
  // The pool's fields the admission, start-up and removal tests look at.
  template <>
  struct tx_pool_test_access<pool_test::seamed_tag>
  {
    static const std::unordered_map<crypto::hash, std::time_t> &added(const tx_memory_pool &p) { return p.m_added_txs; }
    static std::time_t added_since(const tx_memory_pool &p) { return p.m_added_txs_since; }
    static const std::multimap<std::time_t, tx_memory_pool::removed_tx_info> &removed(const tx_memory_pool &p)
    {
      return p.m_removed_txs;
    }
    static std::unordered_set<crypto::hash> &expired(tx_memory_pool &p) { return p.m_expired_txs; }
    static std::unordered_map<crypto::hash, transaction> &parsed(tx_memory_pool &p) { return p.m_parsed_txs; }
    static std::atomic<std::time_t> &next_relay_check(tx_memory_pool &p) { return p.m_next_relay_check; }
    static size_t max_total_weight(const tx_memory_pool &p) { return p.m_max_total_weight; }
    static bool includes_stem(const tx_memory_pool &p) { return p.m_template_includes_stem; }
    static uint64_t draw(double mean) { return tx_memory_pool::draw_embargo_seconds(mean); }
  };
}

namespace pool_test
{
  using seamed = cryptonote::tx_pool_test_access<seamed_tag>;

  // LMDB with a hook before and after each pool-table write, and before the
  // generated-coins read of the fee check. A hook may throw (the store
  // refuses) or end the process.
  class seamed_store : public cryptonote::BlockchainLMDB
  {
  public:
    using hook = std::function<void(const std::string &op)>;

    void add_txpool_tx(const crypto::hash &txid, const cryptonote::blobdata_ref &blob,
                       const cryptonote::txpool_tx_meta_t &meta) override
    {
      run(before, "add_txpool_tx");
      BlockchainLMDB::add_txpool_tx(txid, blob, meta);
      run(after, "add_txpool_tx");
    }
    void update_txpool_tx(const crypto::hash &txid, const cryptonote::txpool_tx_meta_t &meta) override
    {
      run(before, "update_txpool_tx");
      BlockchainLMDB::update_txpool_tx(txid, meta);
      run(after, "update_txpool_tx");
    }
    void remove_txpool_tx(const crypto::hash &txid) override
    {
      run(before, "remove_txpool_tx");
      BlockchainLMDB::remove_txpool_tx(txid);
      run(after, "remove_txpool_tx");
    }
    uint64_t get_block_already_generated_coins(const uint64_t &height) const override
    {
      run(before, "get_block_already_generated_coins");
      return BlockchainLMDB::get_block_already_generated_coins(height);
    }

    hook before, after;

  private:
    static void run(const hook &h, const char *op)
    {
      if (h)
        h(op);
    }
  };

  // Throws the store's error for one operation, as a refusing store does.
  inline seamed_store::hook refuse(const std::string &op)
  {
    return [op](const std::string &at) {
      if (at == op)
        throw cryptonote::DB_ERROR(("injected failure of " + op).c_str());
    };
  }

  // Opens (or creates) the store in `folder` with one fork version from
  // height 0 and attaches it to the chain, as start-up does.
  inline seamed_store *attach_seamed_store(cryptonote::Blockchain &chain, const std::string &folder, uint8_t version)
  {
    std::unique_ptr<seamed_store> db(new seamed_store());
    db->open(folder, cryptonote::db_fast);
    std::unique_ptr<cryptonote::HardFork> hf(new cryptonote::HardFork(*db, 1, 0, 0, 0, 1000, 80));
    hf->add_fork(version, 0, 0);
    hf->init();
    db->set_hard_fork(hf.get());
    seamed_store *raw = db.get();
    cryptonote::blockchain_test_access<cryptonote::attach_tag>::attach(chain, db.release(), hf.release(),
                                                                      cryptonote::TESTNET);
    return raw;
  }

  class seamed_rig : public pool_rig
  {
  protected:
    std::string folder() const { return (root / "lmdb").string(); }

    // A new store and pool, as make_pool, with the seams.
    void make_seamed_pool(uint8_t hf_version = 16)
    {
      node.reset();
      boost::filesystem::remove_all(root / "lmdb");
      version = hf_version;
      open_node();
    }

    // Closes the chain and its store, and opens the folder again with a new
    // chain object and pool; the pool is not initialised.
    void reopen()
    {
      store = nullptr;
      node.reset();
      open_node();
    }

    // Admits with a cleared context; the context is returned.
    cryptonote::tx_verification_context admit(offered_tx &o, cryptonote::relay_method how, bool *result = nullptr,
                                              uint8_t checked_version = 0)
    {
      cryptonote::tx_verification_context tvc{};
      const bool r = pool().add_tx(o.tx, o.id, o.blob, o.weight, tvc, how, false, version, checked_version);
      if (result)
        *result = r;
      return tvc;
    }

    bool stored_meta(const crypto::hash &id, cryptonote::txpool_tx_meta_t &meta)
    {
      return db().get_txpool_tx_meta(id, meta);
    }

    seamed_store *store = nullptr;

  private:
    void open_node()
    {
      node.reset(new chain_test::chain_and_pool());
      store = attach_seamed_store(node->chain, folder(), version);
    }
  };

  // A hash as pool messages print it.
  inline std::string logged(const crypto::hash &h)
  {
    std::ostringstream s;
    s << h;
    return s.str();
  }

  // One CLSAG response changed at `byte`: the non-input rules still pass,
  // the input checks do not, and the key images stay.
  inline void break_signature(cryptonote::transaction &tx, size_t byte = 0)
  {
    tx.rct_signatures.p.CLSAGs[0].s[0].bytes[byte] ^= 1;
    tx.invalidate_hashes();
  }

  // The relay method of a stored record, -1 when the store has none.
  inline int stored_method(cryptonote::BlockchainDB &db, const crypto::hash &id)
  {
    cryptonote::txpool_tx_meta_t meta;
    if (!db.get_txpool_tx_meta(id, meta))
      return -1;
    return static_cast<int>(meta.get_relay_method());
  }
}
