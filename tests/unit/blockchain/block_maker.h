// A chain and the real pool over a real LMDB store, and blocks that pass the
// chain's rules on a fake chain of fixed difficulty 1: a miner transaction
// that pays the full reward and whatever proof-of-work hash the block has.
// Free of GoogleTest, so that benchmarks and fuzz targets share it.
#pragma once

#include <boost/filesystem.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "../cryptonote_core/chain_attach.h"
#include "../cryptonote_core/one_block_frame.h"
#include "../blockchain_db/synthetic_chain.h"
#include "blockchain_db/blockchain_db.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/genesis.h"
#include "cryptonote_core/miner_tx.h"
#include "cryptonote_core/tx_pool.h"

namespace cryptonote
{
  struct chain_rig_tag;

  template <>
  struct blockchain_test_access<chain_rig_tag>
  {
    static void make_fake_chain(Blockchain &bc, difficulty_type fixed_difficulty)
    {
      bc.m_nettype = FAKECHAIN;
      bc.m_offline = true;
      bc.m_fixed_difficulty = fixed_difficulty;
      // Start-up starts the thread that intake batches post their syncs to.
      bc.start_async_syncs();
      sync_on_caller(bc);
    }
    // Intake batches sync the store on the thread that closes them: a
    // posted sync logs from the chain's I/O thread, and a test's log capture
    // reconfigures the loggers under it.
    static void sync_on_caller(Blockchain &bc) { bc.m_db_sync_mode = db_sync; }
  };
}

namespace chain_rig_test
{
  // A block the maker made, with what the chain will record beside it.
  struct made_block
  {
    cryptonote::block b;
    cryptonote::blobdata blob;
    crypto::hash id{};
    uint64_t height = 0;
    uint64_t coins = 0; // generated up to and including this block
    cryptonote::difficulty_type cumulative_difficulty = 0;
    uint64_t fee = 0;
    std::vector<cryptonote::transaction> txs;
  };

  class block_maker
  {
  public:
    block_maker() { miner.generate(); }

    // A new store in `folder` as start-up would leave it on a fake chain of fixed difficulty 1, without running start-up:
    // the fork rows (threshold 0, so the blocks' versions rule at once) and
    // the network's genesis block written straight into the store.
    void attach_chain(const std::vector<chain_test::fork_row> &forks, const std::string &folder)
    {
      attach_store_chain(std::unique_ptr<cryptonote::BlockchainDB>(cryptonote::new_db()), forks, folder, true, true);
    }

    // The same over `db`, a store of the test's own kind: emptied first when
    // `fresh`, else the store already in `folder`, as a restart finds it.
    void attach_store_chain(std::unique_ptr<cryptonote::BlockchainDB> db,
                            const std::vector<chain_test::fork_row> &forks, const std::string &folder, bool fresh,
                            bool with_genesis)
    {
      node.reset();
      if (fresh)
        boost::filesystem::remove_all(folder);
      fork_rows = forks;
      node.reset(new chain_test::chain_and_pool());
      chain_test::attach_store(node->chain, std::move(db), folder, forks, cryptonote::FAKECHAIN);
      cryptonote::blockchain_test_access<cryptonote::chain_rig_tag>::make_fake_chain(node->chain, 1);
      if (with_genesis)
        store_block(genesis());
      if (!chain().update_next_cumulative_weight_limit())
        throw std::runtime_error("the weight limit of the attached chain");
    }

    // The same store handed to the chain's own start-up as a fake chain.
    bool init_chain(const std::vector<chain_test::fork_row> &forks, const std::string &folder)
    {
      node.reset();
      boost::filesystem::remove_all(folder);
      fork_rows = forks;
      node.reset(new chain_test::chain_and_pool());
      std::unique_ptr<cryptonote::BlockchainDB> store(cryptonote::new_db());
      store->open(folder, cryptonote::db_fast);
      options.hard_forks.clear();
      for (const chain_test::fork_row &r : forks)
        options.hard_forks.emplace_back(r.version, r.height);
      options.hard_forks.emplace_back(0, 0);
      const bool ok = chain().init(store.release(), cryptonote::FAKECHAIN, true, &options, 1);
      if (ok)
      {
        cryptonote::blockchain_test_access<cryptonote::chain_rig_tag>::sync_on_caller(chain());
        made_block g = genesis();
        known[g.id] = g;
      }
      return ok;
    }

    // The network's genesis block as start-up builds it.
    static made_block genesis()
    {
      made_block g;
      const cryptonote::network_config &config = cryptonote::get_config(cryptonote::MAINNET);
      if (!cryptonote::generate_genesis_block(g.b, config.genesis_tx, config.genesis_nonce))
        throw std::runtime_error("the genesis block");
      g.blob = cryptonote::block_to_blob(g.b);
      g.id = cryptonote::get_block_hash_value(g.b);
      g.cumulative_difficulty = 1;
      for (const cryptonote::tx_out &o : g.b.miner_tx.vout)
        g.coins += o.amount;
      return g;
    }

    // The version the fork rows give `height`.
    uint8_t version_at(uint64_t height) const
    {
      uint8_t v = 1;
      for (const chain_test::fork_row &r : fork_rows)
        if (r.height <= height)
          v = r.version;
      return v;
    }

    // What the rig knows of a block: one it made, else one the main chain
    // stores.
    made_block parent_of(const crypto::hash &id)
    {
      auto it = known.find(id);
      if (it != known.end())
        return it->second;
      made_block p;
      p.height = db().get_block_height(id);
      p.b = db().get_block_from_height(p.height);
      p.id = id;
      p.coins = db().get_block_already_generated_coins(p.height);
      p.cumulative_difficulty = db().get_block_cumulative_difficulty(p.height);
      return p;
    }

    // A block on `parent` holding `txs`, whose miner transaction pays the full
    // reward plus their fees; its timestamp is the parent's plus 120 s unless
    // given. The block is made, not added.
    made_block make_block(const crypto::hash &parent, const std::vector<cryptonote::transaction> &txs = {},
                          uint64_t timestamp = 0)
    {
      const made_block p = parent_of(parent);
      made_block m;
      m.height = p.height + 1;
      m.txs = txs;
      cryptonote::block &b = m.b;
      b.major_version = version_at(m.height);
      b.minor_version = b.major_version;
      b.timestamp = timestamp ? timestamp : p.b.timestamp + 120;
      b.prev_id = parent;
      b.nonce = 0;
      uint64_t txs_weight = 0;
      for (const cryptonote::transaction &tx : txs)
      {
        const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
        txs_weight += cryptonote::get_transaction_weight(tx, blob.size());
        uint64_t fee = 0;
        cryptonote::get_tx_fee(tx, fee);
        m.fee += fee;
        b.tx_hashes.push_back(cryptonote::get_transaction_hash(tx));
      }
      uint64_t median = chain().get_current_cumulative_block_weight_median();
      if (median == 0)
        median = 300000;
      if (!cryptonote::construct_miner_tx(m.height, median, p.coins, txs_weight + 1000, m.fee,
                                          miner.get_keys().m_account_address, b.miner_tx, cryptonote::blobdata(),
                                          b.major_version >= 4 ? 1 : 64,
                                          b.major_version))
        throw std::runtime_error("the miner transaction");
      uint64_t reward = 0;
      for (const cryptonote::tx_out &o : b.miner_tx.vout)
        reward += o.amount;
      m.coins = p.coins + reward - m.fee;
      m.cumulative_difficulty = p.cumulative_difficulty + 1;
      b.invalidate_hashes();
      m.blob = cryptonote::block_to_blob(b);
      m.id = cryptonote::get_block_hash_value(b);
      known[m.id] = m;
      return m;
    }

    made_block make_block_on_top(const std::vector<cryptonote::transaction> &txs = {}, uint64_t timestamp = 0)
    {
      return make_block(chain().get_tail_id(), txs, timestamp);
    }

    // Written straight into the store, past the chain's checks, with the
    // blob's size as both weights: for a main chain below what a test sends
    // through the chain.
    void store_block(const made_block &m)
    {
      std::vector<std::pair<cryptonote::transaction, cryptonote::blobdata>> txs;
      for (const cryptonote::transaction &tx : m.txs)
        txs.push_back(db_test::parsed(tx));
      db().batch_start(1, 0);
      db().add_block({m.b, m.blob}, m.blob.size(), m.blob.size(), m.cumulative_difficulty, m.coins, txs);
      db().batch_stop();
      known[m.id] = m;
    }

    // Made on the top and added through the chain's acceptance, which must
    // take it onto the main chain.
    made_block add_block(const std::vector<cryptonote::transaction> &txs = {})
    {
      made_block m = make_block_on_top(txs);
      cryptonote::block_verification_context bvc{};
      cryptonote::pool_supplement supplement;
      for (const cryptonote::transaction &tx : txs)
        supplement.txs_by_txid.emplace(cryptonote::get_transaction_hash(tx),
                                       std::make_pair(tx, cryptonote::tx_to_blob(tx)));
      if (!offer_block(m, bvc, supplement) || !bvc.m_added_to_main_chain)
        throw std::runtime_error("the chain refused a made block at height " + std::to_string(m.height));
      return m;
    }

    // Through the chain's acceptance as the core sends one block: inside a
    // one-block intake batch, which the store's writes need.
    bool offer_block(const made_block &m, cryptonote::block_verification_context &bvc,
                     cryptonote::pool_supplement &supplement)
    {
      return chain_frame_test::offer_in_one_block_frame(chain(), m.b, m.blob.size(), bvc, supplement);
    }

    cryptonote::tx_memory_pool &pool() { return node->pool; }
    cryptonote::Blockchain &chain() { return node->chain; }
    cryptonote::BlockchainDB &db() { return node->chain.get_db(); }

    std::unique_ptr<chain_test::chain_and_pool> node;
    std::vector<chain_test::fork_row> fork_rows;
    cryptonote::test_options options;
    cryptonote::account_base miner;
    std::unordered_map<crypto::hash, made_block> known;
  };
}
