// The pool's invariants against the store, and taking a transaction out,
// without GoogleTest, so that the fuzz targets and benchmarks do both as the
// unit tests do.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"

namespace pool_test
{
  struct invariants_tag;
}

namespace cryptonote
{
  template <>
  struct tx_pool_test_access<pool_test::invariants_tag>
  {
    static const sorted_tx_container &sorted(const tx_memory_pool &p) { return p.m_sorted_txs; }
    static const std::unordered_map<crypto::key_image, std::unordered_set<crypto::hash>> &spenders(
        const tx_memory_pool &p)
    {
      return p.m_key_image_spenders;
    }
    static size_t total_weight(const tx_memory_pool &p) { return p.m_total_weight; }
    static size_t contested_key_images(const tx_memory_pool &p) { return p.m_contested_key_images; }
  };
}

namespace pool_test
{
  using invariants = cryptonote::tx_pool_test_access<invariants_tag>;

  // What keeps the pool's indices from agreeing with the store, empty when
  // they agree: the fee index holds exactly the stored ids, every stored
  // transaction is listed under each of its key images and nothing else is,
  // and the weight total is the sum of the stored weights.
  inline std::string pool_invariant_faults(const cryptonote::tx_memory_pool &pool, cryptonote::Blockchain &chain)
  {
    std::set<crypto::hash> stored;
    size_t weights = 0;
    std::unordered_map<crypto::key_image, std::unordered_set<crypto::hash>> expected;
    std::string fault;
    chain.get_db().for_all_txpool_txes(
        [&](const crypto::hash &id, const cryptonote::txpool_tx_meta_t &meta, const cryptonote::blobdata_ref *blob) {
          stored.insert(id);
          weights += meta.weight;
          cryptonote::transaction_prefix prefix;
          if (!blob || !cryptonote::parse_and_validate_tx_prefix_from_blob(*blob, prefix))
          {
            fault += "a stored blob does not parse; ";
            return true;
          }
          for (const cryptonote::txin_v &in : prefix.vin)
            if (const cryptonote::txin_to_key *k = boost::get<cryptonote::txin_to_key>(&in))
              expected[k->k_image].insert(id);
          return true;
        },
        true, cryptonote::relay_category::all);

    std::set<crypto::hash> sorted;
    for (const auto &entry : invariants::sorted(pool))
      if (!sorted.insert(entry.second).second)
        fault += "an id is twice in the fee index; ";
    if (sorted != stored)
      fault += "the fee index holds " + std::to_string(sorted.size()) + " ids, the store " +
               std::to_string(stored.size()) + " (or other ones); ";
    if (invariants::spenders(pool) != expected)
      fault += "the key-image index differs from the stored transactions' key images; ";
    size_t contested = 0;
    for (const auto &spent : invariants::spenders(pool))
      contested += spent.second.size() > 1;
    if (invariants::contested_key_images(pool) != contested)
      fault += "the pool counts " + std::to_string(invariants::contested_key_images(pool)) +
               " key images with several spenders, the index holds " + std::to_string(contested) + "; ";
    if (invariants::total_weight(pool) != weights)
      fault += "the weight total is " + std::to_string(invariants::total_weight(pool)) + ", the stored weights sum to " +
               std::to_string(weights) + "; ";
    return fault;
  }

  // take_tx for a caller that wants only the verdict.
  inline bool take_out(cryptonote::tx_memory_pool &pool, const crypto::hash &id, bool suppress_missing_msg = false)
  {
    cryptonote::transaction tx;
    cryptonote::blobdata blob;
    size_t weight = 0;
    uint64_t fee = 0;
    bool relayed = false, do_not_relay = false, double_spend_seen = false, pruned = false;
    return pool.take_tx(id, tx, blob, weight, fee, relayed, do_not_relay, double_spend_seen, pruned,
                        suppress_missing_msg);
  }
}
