// A made-up chain for the store's record tests: linked blocks with miner
// transactions of version 1 (below `v2_from`) and 2, plain version 1
// transfers and RingCT version 2 transfers, and raw access to what the
// store wrote. Nothing here is valid by consensus; the store checks only
// links, hashes and uniqueness.
#pragma once

#include <lmdb.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain_db/lmdb/db_lmdb.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "ringct/rctCommitments.h"
#include "../cryptonote_basic/tx_samples.h"

namespace db_test
{
  struct chain_block
  {
    std::pair<cryptonote::block, cryptonote::blobdata> blk;
    std::vector<std::pair<cryptonote::transaction, cryptonote::blobdata>> txs;
    size_t weight = 0;
    uint64_t long_term_weight = 0;
    cryptonote::difficulty_type cumulative_difficulty = 0;
    uint64_t coins = 0;
    crypto::hash id{};
  };

  struct chain_shape
  {
    uint64_t v2_from = 1000;       // first height with version 2 miner transactions
    uint64_t three_outputs_at = 1500; // a version 2 miner transaction of three outputs
    uint64_t no_outputs_at = 1600;    // a miner transaction without outputs
    uint64_t v1_every = 5;         // a version 1 transfer in blocks h % v1_every == 1
    uint64_t v2_every = 7;         // a RingCT transfer in blocks h % v2_every == 3, from v2_from
    size_t extra_txs = 0;          // further version 1 transfers in every block
    uint8_t (*major_version)(uint64_t height) = nullptr; // 1 at every height when null
  };

  // Through its blob, so that the object carries the sizes and hashes the
  // store takes from a parsed transaction.
  inline std::pair<cryptonote::transaction, cryptonote::blobdata> parsed(const cryptonote::transaction &tx)
  {
    std::pair<cryptonote::transaction, cryptonote::blobdata> p;
    p.second = cryptonote::tx_to_blob(tx);
    if (!cryptonote::parse_and_validate_tx_from_blob(cryptonote::blobdata_ref(p.second.data(), p.second.size()), p.first))
      throw std::runtime_error("synthetic transaction does not parse");
    cryptonote::get_transaction_hash(p.first);
    if (p.first.version > 1)
      cryptonote::get_transaction_prunable_hash(p.first);
    return p;
  }

  inline cryptonote::transaction v1_transfer(std::mt19937_64 &rng, size_t outputs)
  {
    cryptonote::transaction tx = tx_samples::random_v1(rng, 1, outputs, 2);
    static const uint64_t amounts[] = {10, 20};
    for (cryptonote::tx_out &o : tx.vout)
      o.amount = amounts[rng() % 2];
    tx.vin[0] = tx_samples::key_input(rng, 2);
    boost::get<cryptonote::txin_to_key>(tx.vin[0]).amount = 30;
    return tx;
  }

  inline std::vector<chain_block> make_chain(size_t n, const chain_shape &shape = {}, uint64_t seed = 58)
  {
    std::mt19937_64 rng(seed);
    std::vector<chain_block> chain;
    chain.reserve(n);
    crypto::hash prev{};
    uint64_t coins = 0;
    cryptonote::difficulty_type cum = 0;
    for (uint64_t h = 0; h < n; ++h)
    {
      chain_block cb;
      cryptonote::block &b = cb.blk.first;
      // Version 1 by default, so that the fork state records every height.
      b.major_version = shape.major_version ? shape.major_version(h) : 1;
      b.minor_version = b.major_version;
      b.timestamp = 1600000000 + h * 120;
      b.prev_id = prev;
      b.nonce = static_cast<uint32_t>(h);

      cryptonote::transaction miner;
      miner.version = h < shape.v2_from ? 1 : 2;
      miner.unlock_time = h + 60;
      miner.vin.push_back(cryptonote::txin_gen{h});
      const size_t outs = h == shape.three_outputs_at ? 3 : h == shape.no_outputs_at ? 0 : 1;
      for (size_t i = 0; i < outs; ++i)
      {
        cryptonote::tx_out o = tx_samples::random_output(rng, miner.version == 2);
        o.amount = (h + 1) * 1000 + i;
        miner.vout.push_back(o);
      }
      cryptonote::add_tx_pub_key_to_extra(miner, tx_samples::random_pod<crypto::public_key>(rng));
      b.miner_tx = parsed(miner).first;

      if (h > 0 && h % shape.v1_every == 1)
        cb.txs.push_back(parsed(v1_transfer(rng, 2)));
      if (h >= shape.v2_from && h % shape.v2_every == 3)
      {
        cryptonote::transaction tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 1, 2, 2);
        for (cryptonote::tx_out &o : tx.vout)
          o.amount = 0;
        // Commitments must be curve points for the parser.
        for (rct::ctkey &pk : tx.rct_signatures.outPk)
          pk.mask = rct::zeroCommit(1 + rng() % 1000000);
        boost::get<cryptonote::txin_to_key>(tx.vin[0]).amount = 0;
        cb.txs.push_back(parsed(tx));
      }
      for (size_t i = 0; i < shape.extra_txs; ++i)
        cb.txs.push_back(parsed(v1_transfer(rng, 2)));
      for (const auto &t : cb.txs)
        b.tx_hashes.push_back(cryptonote::get_transaction_hash(t.first));

      cb.blk.second = cryptonote::block_to_blob(b);
      cb.id = cryptonote::get_block_hash_value(b);
      prev = cb.id;
      cb.weight = cb.blk.second.size() + 1000 * (h % 3);
      cb.long_term_weight = cb.weight + 7;
      coins += (h + 1) * 1000;
      cb.coins = coins;
      cum += 100 + h;
      cb.cumulative_difficulty = cum;
      chain.push_back(std::move(cb));
    }
    return chain;
  }

  // What every made block shares once its header and miner transaction are
  // set: its transactions parsed and listed, its blob, id and weights (the
  // blob's size for both).
  inline void seal_block(chain_block &cb, const std::vector<cryptonote::transaction> &txs = {})
  {
    cryptonote::block &b = cb.blk.first;
    for (const cryptonote::transaction &tx : txs)
    {
      cb.txs.push_back(parsed(tx));
      b.tx_hashes.push_back(cryptonote::get_transaction_hash(cb.txs.back().first));
    }
    cb.blk.second = cryptonote::block_to_blob(b);
    cb.id = cryptonote::get_block_hash_value(b);
    cb.weight = cb.blk.second.size();
    cb.long_term_weight = cb.weight;
  }

  inline uint64_t add_chain_block(cryptonote::BlockchainDB &db, const chain_block &cb)
  {
    return db.add_block(cb.blk, cb.weight, cb.long_term_weight, cb.cumulative_difficulty, cb.coins, cb.txs);
  }

  // Every named table's records, key then value, as LMDB walks them,
  // hashed per table. Tables the store has not created are absent.
  using table_digests = std::map<std::string, size_t>;

  inline const std::vector<const char *> &chain_table_names()
  {
    static const std::vector<const char *> names = {
        "blocks",      "block_info",   "block_heights",  "txs",        "txs_pruned",  "txs_prunable",
        "txs_prunable_hash", "txs_prunable_tip", "tx_indices", "tx_outputs", "output_txs", "output_amounts",
        "spent_keys",  "txpool_meta",  "txpool_blob",    "alt_blocks", "hf_versions", "properties"};
    return names;
  }

  // `f` gets every record of the table, in LMDB's order.
  inline void walk_table(MDB_env *env, const char *name,
                         const std::function<void(const MDB_val &, const MDB_val &)> &f)
  {
    MDB_txn *txn;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn))
      throw std::runtime_error("no raw read transaction");
    MDB_dbi dbi;
    if (mdb_dbi_open(txn, name, 0, &dbi) == 0)
    {
      MDB_cursor *c;
      mdb_cursor_open(txn, dbi, &c);
      MDB_val k, v;
      for (MDB_cursor_op op = MDB_FIRST; mdb_cursor_get(c, &k, &v, op) == 0; op = MDB_NEXT)
        f(k, v);
      mdb_cursor_close(c);
    }
    mdb_txn_abort(txn);
  }

  inline table_digests digest_tables(MDB_env *env)
  {
    table_digests d;
    for (const char *name : chain_table_names())
    {
      // Order matters: each record's digest is folded into the running one.
      size_t digest = 0;
      bool present = false;
      walk_table(env, name, [&](const MDB_val &k, const MDB_val &v) {
        present = true;
        const size_t hk = std::hash<std::string_view>()(std::string_view(static_cast<const char *>(k.mv_data), k.mv_size));
        const size_t hv = std::hash<std::string_view>()(std::string_view(static_cast<const char *>(v.mv_data), v.mv_size));
        digest = (digest ^ hk) * 0x100000001b3ull + hv + (k.mv_size << 32) + v.mv_size;
      });
      d[name] = present ? digest : 0;
    }
    return d;
  }

  // The raw values of one table, in LMDB's order.
  inline std::vector<std::pair<std::string, std::string>> raw_records(MDB_env *env, const char *name)
  {
    std::vector<std::pair<std::string, std::string>> out;
    walk_table(env, name, [&](const MDB_val &k, const MDB_val &v) {
      out.emplace_back(std::string(static_cast<const char *>(k.mv_data), k.mv_size),
                       std::string(static_cast<const char *>(v.mv_data), v.mv_size));
    });
    return out;
  }
}
