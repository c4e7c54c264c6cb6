// What the chain object's fuzz targets share: a chain over a store of its
// own with synthetic blocks, beside a pool that holds one transaction and
// records the calls the chain makes of it. Include it from one file of a
// target only: it defines the pool's members.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../unit/blockchain_db/synthetic_chain.h"
#include "../unit/cryptonote_core/chain_attach.h"
#include "cryptonote_basic/hardfork.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "fuzz_temp_folder.h"
#include "misc_log_ex.h"
#include "quiet_logs.h"

namespace cryptonote
{
  struct fuzz_chain_tag;

  template <>
  struct blockchain_test_access<fuzz_chain_tag>
  {
    static std::vector<std::pair<crypto::hash, crypto::hash>> &hash_of_hashes(Blockchain &bc)
    {
      return bc.m_blocks_hash_of_hashes;
    }
    static std::vector<std::pair<crypto::hash, uint64_t>> &hash_check(Blockchain &bc) { return bc.m_blocks_hash_check; }
  };
}

namespace fuzz
{
  struct pool_calls
  {
    std::vector<std::string> calls;
    std::vector<cryptonote::transaction> transactions;
  };

  inline pool_calls &recorded_pool()
  {
    static pool_calls record;
    return record;
  }

  // The pool and the chain as the core holds them, over a store of `blocks`
  // synthetic blocks in a fresh folder.
  using chain_node = chain_test::chain_and_pool;

  inline std::unique_ptr<chain_node> open_chain(const std::string &name, cryptonote::network_type nettype,
                                                uint64_t blocks)
  {
    namespace fs = boost::filesystem;
    const fs::path folder = fs::path(temp_folder(name)) / "lmdb";
    fs::create_directories(folder);
    std::unique_ptr<chain_node> node(new chain_node());
    chain_test::attach_new_store(node->chain, folder.string(), {}, nettype, [&](cryptonote::BlockchainDB &db) {
      if (!blocks)
        return;
      db.batch_start(blocks, 0);
      for (const db_test::chain_block &cb : db_test::make_chain(blocks, {0, 99999, 99999, 1, 2, 0}))
        db_test::add_chain_block(db, cb);
      db.batch_stop();
    });
    return node;
  }

  inline void quiet_chain_logs()
  {
    build_logs_but_write_none({"default", "blockchain", "blockchain.db.lmdb", "blockchain.db", "global", "verify"});
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
  }
}

namespace cryptonote
{
  using fuzz::recorded_pool;

  tx_memory_pool::tx_memory_pool(Blockchain &bchs) : m_chain(bchs) {}
  tx_memory_pool::~tx_memory_pool() = default;
  void tx_memory_pool::lock() const { recorded_pool().calls.push_back("lock"); }
  void tx_memory_pool::unlock() const { recorded_pool().calls.push_back("unlock"); }
  bool tx_memory_pool::add_tx(transaction &, const crypto::hash &, const blobdata &, size_t, tx_verification_context &,
                              relay_method, bool, uint8_t, uint8_t)
  {
    return false;
  }
  bool tx_memory_pool::add_tx(transaction &, tx_verification_context &, relay_method, bool, uint8_t, uint8_t) { return false; }
  bool tx_memory_pool::take_tx(const crypto::hash &, transaction &, blobdata &, size_t &, uint64_t &, bool &, bool &,
                               bool &, bool &, bool)
  {
    recorded_pool().calls.push_back("take_tx");
    return true;
  }
  bool tx_memory_pool::have_tx(const crypto::hash &, relay_category) const { return false; }
  size_t tx_memory_pool::validate(uint8_t) { return 0; }
  bool tx_memory_pool::on_chain_block_added(uint64_t, const crypto::hash &) { return true; }
  bool tx_memory_pool::on_chain_block_removed(uint64_t, const crypto::hash &) { return true; }
  bool tx_memory_pool::reload_from_store()
  {
    recorded_pool().calls.push_back("reload_from_store");
    return true;
  }
  void tx_memory_pool::get_transactions(std::vector<transaction> &txs, bool) const
  {
    recorded_pool().calls.push_back("get_transactions");
    txs = recorded_pool().transactions;
  }
  void tx_memory_pool::get_block_template_backlog(std::vector<tx_block_template_backlog_entry> &, bool) const {}
  // Called only from the chain's files beside the ones the targets drive, which
  // come in the same batch: they find no transaction and fill no template.
  bool tx_memory_pool::get_transaction_info(const crypto::hash &, tx_details &, bool, bool) const { return false; }
  bool tx_memory_pool::fill_block_template(block &, size_t, uint64_t, size_t &, uint64_t &, uint64_t &, uint8_t, bool)
  {
    return false;
  }
}
