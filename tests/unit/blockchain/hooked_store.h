// The LMDB store with hooks, under the block maker's chain: a callback after
// every stored block (to plant records between two steps of the chain), and
// reads of chosen transactions and NFT records that answer other than the
// store would (an absent part, a blob that does not parse, a throwing store).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "block_maker.h"
#include "blockchain_db/lmdb/db_lmdb.h"

namespace chain_rig_test
{
  class hooked_store : public cryptonote::BlockchainLMDB
  {
  public:
    std::function<void(hooked_store &, const cryptonote::block &)> after_add_block;
    std::map<crypto::hash, cryptonote::blobdata> replaced_blobs; // whole and pruned
    std::set<crypto::hash> no_pruned_blob, no_prunable_hash, throwing;
    mutable size_t prunable_hash_reads = 0;
    std::function<void(const std::string &id)> before_owner_write;
    std::set<std::string> throwing_records; // NFT ids whose record read throws
    uint64_t added_height = 0;              // reported on top of the blocks stored

    MDB_env *environment() const { return m_environment; }

    uint64_t add_block(const std::pair<cryptonote::block, cryptonote::blobdata> &blk, size_t block_weight,
                       uint64_t long_term_block_weight, const cryptonote::difficulty_type &cumulative_difficulty,
                       const uint64_t &coins_generated,
                       const std::vector<std::pair<cryptonote::transaction, cryptonote::blobdata>> &txs) override
    {
      const uint64_t height = BlockchainLMDB::add_block(blk, block_weight, long_term_block_weight,
                                                        cumulative_difficulty, coins_generated, txs);
      if (after_add_block)
        after_add_block(*this, blk.first);
      return height;
    }

    bool store_tvk_nft_owner(const std::string &id, const std::string &owner) override
    {
      if (before_owner_write)
        before_owner_write(id);
      return BlockchainLMDB::store_tvk_nft_owner(id, owner);
    }

    uint64_t height() const override { return BlockchainLMDB::height() + added_height; }

    bool get_tvk_nft_record(const std::string &id, std::string &record) override
    {
      if (throwing_records.count(id))
        throw cryptonote::DB_ERROR("hooked store: NFT record read refused");
      return BlockchainLMDB::get_tvk_nft_record(id, record);
    }

    bool get_tx_blob(const crypto::hash &h, cryptonote::blobdata &tx) const override
    {
      if (answer(h, tx))
        return true;
      return BlockchainLMDB::get_tx_blob(h, tx);
    }

    bool get_pruned_tx_blob(const crypto::hash &h, cryptonote::blobdata &tx) const override
    {
      if (no_pruned_blob.count(h))
        return false;
      if (answer(h, tx))
        return true;
      return BlockchainLMDB::get_pruned_tx_blob(h, tx);
    }

    bool get_prunable_tx_hash(const crypto::hash &tx_hash, crypto::hash &prunable_hash) const override
    {
      ++prunable_hash_reads;
      if (no_prunable_hash.count(tx_hash))
        return false;
      return BlockchainLMDB::get_prunable_tx_hash(tx_hash, prunable_hash);
    }

  private:
    bool answer(const crypto::hash &h, cryptonote::blobdata &tx) const
    {
      if (throwing.count(h))
        throw cryptonote::DB_ERROR("hooked store: read refused");
      const auto it = replaced_blobs.find(h);
      if (it == replaced_blobs.end())
        return false;
      tx = it->second;
      return true;
    }
  };

  // As block_maker::attach_chain, over a hooked store that the chain owns;
  // unless `fresh`, over the store already in `folder`, as a restart finds it.
  inline hooked_store &attach_hooked_chain(block_maker &maker, const std::vector<chain_test::fork_row> &forks,
                                           const std::string &folder, bool fresh = true)
  {
    std::unique_ptr<hooked_store> db(new hooked_store());
    hooked_store &store = *db;
    maker.attach_store_chain(std::move(db), forks, folder, fresh, fresh);
    return store;
  }
}
