// The chain rig over an LMDB store with seams, for the acceptance tests: a
// hook may make a store operation throw, and the chain's fields that decide a
// block's fate (difficulty, checkpoints, the compiled-in list, the
// batch-success flag) are set directly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_core/tx_checks_chain.h"
#include "../tx_pool/pool_invariants.h"
#include "blockchain_db/lmdb/db_lmdb.h"
#include "chain_rig.h"
#include "hooked_store.h"
#include "cryptonote_basic/cryptonote_format_utils.h"

namespace cryptonote
{
  struct accept_tag;

  template <>
  struct blockchain_test_access<accept_tag>
  {
    static void set_fixed_difficulty(Blockchain &bc, difficulty_type d) { bc.m_fixed_difficulty = d; }
    // The difficulty computation "failed" for the current top.
    static void fail_next_difficulty(Blockchain &bc)
    {
      bc.m_fixed_difficulty = 0;
      bc.m_difficulty_for_next_block_top_hash = bc.get_tail_id();
      bc.m_difficulty_for_next_block = 0;
    }
    static checkpoints &points(Blockchain &bc) { return bc.m_checkpoints; }
    static bool batch_success(const Blockchain &bc) { return bc.m_batch_success; }
    static void forget_hash_list(Blockchain &bc)
    {
      bc.m_blocks_hash_check.clear();
      bc.m_blocks_hash_of_hashes.clear();
    }
    static std::unordered_map<crypto::hash, crypto::hash> &longhash_table(Blockchain &bc)
    {
      return bc.m_block_longhash_table;
    }
    static bool to_main_chain(Blockchain &bc, const block &b, const crypto::hash &id, block_verification_context &bvc,
                              pool_supplement &supplement)
    {
      return bc.handle_block_to_main_chain(b, id, bvc, supplement);
    }
    static bool to_main_chain(Blockchain &bc, const block &b, block_verification_context &bvc)
    {
      return bc.handle_block_to_main_chain(b, bvc);
    }
    static bool add_invalid(Blockchain &bc, const block &b, const crypto::hash &id)
    {
      return bc.add_block_as_invalid(b, id);
    }
    static bool add_invalid(Blockchain &bc, const Blockchain::block_extended_info &bei, const crypto::hash &id)
    {
      return bc.add_block_as_invalid(bei, id);
    }
    static const std::unordered_map<crypto::hash, Blockchain::block_extended_info> &invalid(const Blockchain &bc)
    {
      return bc.m_invalid_blocks;
    }
  };
}

namespace chain_accept_test
{
  using access = cryptonote::blockchain_test_access<cryptonote::accept_tag>;
  using chain_rig_test::made_block;
  using cryptonote::transaction;

  // The hooked LMDB store with more seams: the chosen operations run a hook
  // first, and a hook that throws is a store failure at that point.
  class seamed_lmdb : public chain_rig_test::hooked_store
  {
  public:
    using BlockchainDB::pop_block;
    std::function<void(const crypto::hash &)> on_tx_exists;
    std::function<void()> on_add_max_block_size;
    std::function<void()> on_pop_block;

    bool tx_exists(const crypto::hash &h) const override
    {
      if (on_tx_exists)
        on_tx_exists(h);
      return BlockchainLMDB::tx_exists(h);
    }
    void add_max_block_size(uint64_t sz) override
    {
      if (on_add_max_block_size)
        on_add_max_block_size();
      BlockchainLMDB::add_max_block_size(sz);
    }
    void pop_block(cryptonote::block &blk, std::vector<transaction> &txs) override
    {
      if (on_pop_block)
        on_pop_block();
      BlockchainLMDB::pop_block(blk, txs);
    }
    void clear_hooks()
    {
      on_tx_exists = nullptr;
      on_add_max_block_size = nullptr;
      on_pop_block = nullptr;
      after_add_block = nullptr;
      before_owner_write = nullptr;
    }
  };

  // A transaction as the block and the pool see it.
  struct rig_tx
  {
    transaction tx;
    cryptonote::blobdata blob;
    crypto::hash id{};
  };

  inline rig_tx as_rig_tx(const transaction &tx)
  {
    rig_tx r;
    r.tx = tx;
    r.blob = cryptonote::tx_to_blob(tx);
    r.id = cryptonote::get_transaction_hash(tx);
    return r;
  }

  class accept_rig : public chain_rig_test::chain_rig
  {
  protected:
    // What a node shows of the chain's and the pool's state.
    struct node_view
    {
      uint64_t height = 0;
      crypto::hash top{};
      std::set<crypto::hash> pool_ids;
      std::map<crypto::key_image, std::set<crypto::hash>> spenders;
      std::set<crypto::hash> template_ids;
      uint8_t version = 0;
      std::map<uint8_t, std::vector<uint64_t>> voting; // window, votes, threshold, earliest height, voting
      uint64_t weight_limit = 0;
      uint64_t weight_median = 0;
    };

    node_view view()
    {
      node_view v;
      v.height = db().height();
      v.top = chain().get_tail_id();
      std::vector<crypto::hash> ids;
      pool().get_transaction_hashes(ids, true);
      v.pool_ids.insert(ids.begin(), ids.end());
      for (const auto &spent : pool_test::invariants::spenders(pool()))
        v.spenders[spent.first].insert(spent.second.begin(), spent.second.end());
      std::vector<cryptonote::tx_block_template_backlog_entry> backlog;
      pool().get_block_template_backlog(backlog, true);
      for (const auto &e : backlog)
        v.template_ids.insert(e.id);
      v.version = chain().get_current_hard_fork_version();
      for (const uint8_t version : {1, 2})
      {
        uint32_t window = 0, votes = 0, threshold = 0;
        uint64_t earliest = 0;
        uint8_t voting = 0;
        chain().get_hard_fork_voting_info(version, window, votes, threshold, earliest, voting);
        v.voting[version] = {window, votes, threshold, earliest, voting};
      }
      v.weight_limit = chain().get_current_cumulative_block_weight_limit();
      v.weight_median = chain().get_current_cumulative_block_weight_median();
      return v;
    }

    // As block_maker::attach_chain, over a seamed store.
    void attach_seamed(const std::vector<chain_test::fork_row> &forks, const std::string &name = "lmdb",
                       bool with_genesis = true)
    {
      node.reset();
      store = nullptr;
      known.clear();
      std::unique_ptr<seamed_lmdb> db(new seamed_lmdb());
      store = db.get();
      attach_store_chain(std::move(db), forks, (root / name).string(), true, with_genesis);
    }

    // A ring-16 CLSAG/Bulletproofs+ transfer over members written into the
    // store below the top; `b` keeps what built it.
    rig_tx modern_tx(tx_checks_chain::built_tx &b, bool bad_ring = false)
    {
      tx_checks_chain::build_over_store(db(), 16, rng, b, {4000000000000, 2000000000000}, 16, {2, 4}, true, 10,
                                        bad_ring);
      if (!chain().update_next_cumulative_weight_limit())
        throw std::runtime_error("the weight limit");
      return as_rig_tx(b.tx);
    }
    rig_tx modern_tx()
    {
      tx_checks_chain::built_tx b;
      return modern_tx(b);
    }

    // A version-1 transfer of ring 4 whose fee clears the pool's minimum.
    rig_tx legacy_transfer()
    {
      tx_checks_chain::built_tx b;
      tx_checks_chain::build_over_store(db(), 1, rng, b, {3000000000000, 3000000000000}, 4, {0, 0}, false);
      if (!chain().update_next_cumulative_weight_limit())
        throw std::runtime_error("the weight limit");
      return as_rig_tx(b.tx);
    }

    // Another transaction over the same inputs: the same key images.
    static rig_tx respend(tx_checks_chain::built_tx &b)
    {
      std::vector<cryptonote::tx_destination_entry> dsts = {
          tx_test::destination(1000000000000, b.receiver.address()),
          tx_test::destination(2000000000000, b.sender.address())};
      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional;
      transaction tx;
      if (!cryptonote::construct_tx_with_new_tx_key(b.sender.keys(), b.sender.subaddresses, b.sources, dsts,
                                                    b.sender.address(), {}, tx, tx_key, additional, true, {2, 4},
                                                    true))
        throw std::runtime_error("the second spend");
      return as_rig_tx(db_test::parsed(tx).first);
    }

    bool admit(const rig_tx &r, uint8_t version = 16)
    {
      transaction tx = r.tx;
      cryptonote::tx_verification_context tvc{};
      return pool().add_tx(tx, r.id, r.blob, cryptonote::get_transaction_weight(tx, r.blob.size()), tvc,
                           cryptonote::relay_method::fluff, true, version) &&
             tvc.m_added_to_pool;
    }

    bool in_pool(const crypto::hash &id) { return pool().have_tx(id, cryptonote::relay_category::all); }

    static void supply(cryptonote::pool_supplement &s, const rig_tx &r)
    {
      s.txs_by_txid.emplace(r.id, std::make_pair(r.tx, r.blob));
    }

    // The blob of a compiled-in list whose first group holds these ids and
    // weights (512 each). A second group of zeros follows: a list must
    // reach past the chain's own group to be loaded at all.
    static std::string hash_list_blob(const std::vector<crypto::hash> &group_ids,
                                      const std::vector<uint64_t> &group_weights)
    {
      std::string blob(4, '\0');
      blob[0] = 2;
      const crypto::hash ids_hash =
          crypto::cn_fast_hash(group_ids.data(), group_ids.size() * sizeof(crypto::hash));
      std::string weight_bytes;
      for (uint64_t w : group_weights)
        for (int b = 0; b < 8; ++b)
          weight_bytes.push_back(static_cast<char>(w >> (8 * b)));
      const crypto::hash weights_hash = crypto::cn_fast_hash(weight_bytes.data(), weight_bytes.size());
      blob.append(reinterpret_cast<const char *>(ids_hash.data), 32);
      blob.append(reinterpret_cast<const char *>(weights_hash.data), 32);
      blob.append(64, '\0');
      return blob;
    }

    // Loads a list through the chain's own reader and has the chain check
    // the ids of `m` and of empty blocks made on it up to the group's end
    // against it. With `weight` 0 the list carries ids only.
    void vouch_for(const made_block &m, uint64_t weight)
    {
      const uint64_t group = cryptonote::Blockchain::HASH_OF_HASHES_STEP;
      std::vector<crypto::hash> ids;
      std::vector<uint64_t> weights;
      for (uint64_t h = 0; h < m.height; ++h)
      {
        ids.push_back(db().get_block_hash_from_height(h));
        weights.push_back(db().get_block_weight(h));
      }
      std::vector<crypto::hash> offered{m.id};
      std::vector<uint64_t> offered_weights{weight};
      made_block last = m;
      while (ids.size() + offered.size() < group)
      {
        last = make_block(last.id);
        offered.push_back(last.id);
        offered_weights.push_back(weight);
      }
      ids.insert(ids.end(), offered.begin(), offered.end());
      weights.insert(weights.end(), offered_weights.begin(), offered_weights.end());
      list_blob = hash_list_blob(ids, weights);
      chain().load_compiled_in_block_hashes([this](cryptonote::network_type) {
        return larch::span<const unsigned char>(reinterpret_cast<const unsigned char *>(list_blob.data()),
                                                list_blob.size());
      });
      const std::vector<uint64_t> no_weights;
      if (chain().prevalidate_block_hashes(m.height, offered, weight ? offered_weights : no_weights) !=
          offered.size())
        throw std::runtime_error("the list does not vouch for the blocks");
    }

    seamed_lmdb *store = nullptr;
    std::string list_blob;
  };
}
