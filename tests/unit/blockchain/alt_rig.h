// The chain rig with a hand on the chain's alternative-block and switching
// members, the intake path blocks take from a peer, and the store's tables as
// digests, so that a test can compare a chain with one that received the same
// blocks afresh.
#pragma once

#include <lmdb.h>

#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "blockchain_db/lmdb/db_lmdb.h"
#include "chain_rig.h"
#include "common/notify.h"

namespace cryptonote
{
  struct alt_rig_tag;

  template <>
  struct blockchain_test_access<alt_rig_tag>
  {
    using bei = Blockchain::block_extended_info;
    static bool handle_alternative_block(Blockchain &bc, const block &b, block_verification_context &bvc,
                                         pool_supplement &s)
    {
      return bc.handle_alternative_block(b, get_block_hash_value(b), bvc, s);
    }
    static bool build_alt_chain(Blockchain &bc, const crypto::hash &prev, std::list<bei> &chain,
                                std::vector<uint64_t> &timestamps)
    {
      block_verification_context bvc{};
      return bc.build_alt_chain(prev, chain, timestamps, bvc);
    }
    static bool switch_to(Blockchain &bc, std::list<bei> &chain, bool discard)
    {
      return bc.switch_to_alternative_blockchain(chain, discard);
    }
    static bool rollback(Blockchain &bc, std::list<block> &blocks, uint64_t height)
    {
      return bc.rollback_blockchain_switching(blocks, height);
    }
    static checkpoints &points(Blockchain &bc) { return bc.m_checkpoints; }
    static void set_reorg_notify(Blockchain &bc, const std::string &command)
    {
      bc.m_reorg_notify = std::make_shared<tools::Notify>(command.c_str());
    }
    static void set_fixed_difficulty(Blockchain &bc, difficulty_type d) { bc.m_fixed_difficulty = d; }
    // The proof-of-work hashes acceptance remembered, oldest first.
    static std::deque<Blockchain::main_chain_pow> &remembered_pows(Blockchain &bc) { return bc.m_main_chain_pows; }
  };
}

namespace alt_test
{
  using access = cryptonote::blockchain_test_access<cryptonote::alt_rig_tag>;
  using chain_rig_test::made_block;

  // The store's environment, which the engine keeps to itself.
  struct environment_of : cryptonote::BlockchainLMDB
  {
    static MDB_env *of(cryptonote::BlockchainDB &db)
    {
      MDB_env *cryptonote::BlockchainLMDB::*env = &environment_of::m_environment;
      return dynamic_cast<cryptonote::BlockchainLMDB &>(db).*env;
    }
  };

  struct verdict
  {
    bool ok = false;
    cryptonote::block_verification_context bvc{};
  };

  // A block's stored alternative record.
  struct alt_record
  {
    cryptonote::alt_block_data_t data{};
    cryptonote::block b;
  };

  class alt_rig : public chain_rig_test::chain_rig
  {
  public:
    // As a block from a peer arrives: one batch around add_new_block.
    verdict offer(const cryptonote::block &b, cryptonote::pool_supplement *supplement = nullptr)
    {
      return offer_to(*this, b, supplement);
    }
    static verdict offer_to(chain_rig_test::block_maker &m, const cryptonote::block &b,
                            cryptonote::pool_supplement *supplement = nullptr)
    {
      return in_batch(m, b, supplement, false);
    }

    // Straight to the alternative-block handling, inside a store batch.
    verdict handle_alt(const cryptonote::block &b, cryptonote::pool_supplement *supplement = nullptr)
    {
      return handle_alt_in(*this, b, supplement);
    }
    static verdict handle_alt_in(chain_rig_test::block_maker &m, const cryptonote::block &b,
                                 cryptonote::pool_supplement *supplement = nullptr)
    {
      return in_batch(m, b, supplement, true);
    }
    static verdict in_batch(chain_rig_test::block_maker &m, const cryptonote::block &b,
                            cryptonote::pool_supplement *supplement, bool alternative_only)
    {
      verdict v;
      cryptonote::pool_supplement none;
      cryptonote::pool_supplement &s = supplement ? *supplement : none;
      m.chain().prepare_handle_single_incoming_block(cryptonote::block_to_blob(b).size());
      try
      {
        v.ok = alternative_only ? access::handle_alternative_block(m.chain(), b, v.bvc, s)
                                : m.chain().add_new_block(b, v.bvc, s);
      }
      catch (...)
      {
        m.chain().cleanup_handle_incoming_blocks();
        throw;
      }
      m.chain().cleanup_handle_incoming_blocks();
      return v;
    }

    // Made on `parent` and offered; must join the main chain.
    made_block grow(const crypto::hash &parent)
    {
      const made_block m = make_block(parent);
      const verdict v = offer(m.b);
      if (!v.ok || !v.bvc.m_added_to_main_chain)
        throw std::runtime_error("the chain refused a main-chain block at height " + std::to_string(m.height));
      return m;
    }

    // A made block changed after making: its blob and id again, and the rig
    // knows it under the new id.
    made_block rebuilt(made_block m)
    {
      m.b.invalidate_hashes();
      m.blob = cryptonote::block_to_blob(m.b);
      m.id = cryptonote::get_block_hash_value(m.b);
      known[m.id] = m;
      return m;
    }

    // The readable records, lowest first.
    std::vector<alt_record> alt_records() { return alt_records_of(db()); }
    static std::vector<alt_record> alt_records_of(cryptonote::BlockchainDB &store)
    {
      std::vector<alt_record> out;
      store.for_all_alt_blocks(
          [&out](const crypto::hash &, const cryptonote::alt_block_data_t &data, const cryptonote::blobdata_ref *blob) {
            alt_record r;
            r.data = data;
            // A record a test wrote as junk is no block to list.
            if (blob && cryptonote::parse_and_validate_block_from_blob(*blob, r.b))
              out.push_back(r);
            return true;
          },
          true);
      std::sort(out.begin(), out.end(), [](const alt_record &a, const alt_record &b) {
        return a.data.height < b.data.height;
      });
      return out;
    }
    bool in_alt_store(const crypto::hash &id) { return db().get_alt_block(id, nullptr, nullptr); }

    std::vector<crypto::hash> main_ids()
    {
      std::vector<crypto::hash> ids;
      for (uint64_t h = 0; h < db().height(); ++h)
        ids.push_back(db().get_block_hash_from_height(h));
      return ids;
    }

    // A pop leaves the fork version record of the popped height behind until
    // a block at that height writes it again: the records above the top say
    // nothing about the chain, and are left out.
    static db_test::table_digests digests_of(cryptonote::BlockchainDB &store)
    {
      MDB_env *env = environment_of::of(store);
      db_test::table_digests d = db_test::digest_tables(env);
      const uint64_t height = store.height();
      size_t digest = 0;
      db_test::walk_table(env, "hf_versions", [&](const MDB_val &k, const MDB_val &v) {
        uint64_t key = 0;
        memcpy(&key, k.mv_data, std::min(sizeof(key), k.mv_size));
        if (key >= height)
          return;
        const std::string value(static_cast<const char *>(v.mv_data), v.mv_size);
        digest = (digest ^ std::hash<uint64_t>()(key)) * 0x100000001b3ull + std::hash<std::string>()(value);
      });
      d["hf_versions"] = digest;
      return d;
    }

    // The tables of a fresh store that received this chain's main-chain
    // blocks in order through the intake path, then its alternative blocks
    // lowest first.
    db_test::table_digests replayed_digests()
    {
      std::vector<cryptonote::block> main;
      for (uint64_t h = 1; h < db().height(); ++h)
        main.push_back(db().get_block_from_height(h));
      const std::vector<alt_record> alts = alt_records();
      chain_rig_test::block_maker fresh;
      fresh.attach_chain(fork_rows, (root / ("fresh" + std::to_string(++fresh_count))).string());
      for (const cryptonote::block &b : main)
      {
        const verdict v = offer_to(fresh, b);
        if (!v.ok || !v.bvc.m_added_to_main_chain)
          throw std::runtime_error("the fresh chain refused a main-chain block");
      }
      for (const alt_record &r : alts)
      {
        const verdict v = offer_to(fresh, r.b);
        if (!v.ok || v.bvc.m_added_to_main_chain)
          throw std::runtime_error("the fresh chain did not keep an alternative block as one");
      }
      return digests_of(fresh.db());
    }

    int fresh_count = 0;
  };
}
