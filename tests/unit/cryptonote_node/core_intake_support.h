// What the block intake's tests, fuzz target and benchmark share beside the
// core maker: the core's intake fields, a network layer that records what the
// core relays, blocks mined as the node's miner mines them (a template from
// the core, a nonce searched over the core's own hash function), and a
// transaction that spends one of the rig's mined outputs. Free of GoogleTest.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "../blockchain/lock_probe.h"
#include "core_maker.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/miner.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_basic/tx_entries.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "cryptonote_core/i_cryptonote_protocol.h"
#include "cryptonote_core/pow.h"
#include "ringct/rctOps.h"

namespace cryptonote
{
  struct block_intake_tag;

  template <>
  struct core_test_access<block_intake_tag>
  {
    static std::recursive_mutex &incoming_tx_lock(core &c) { return c.incoming_tx_lock; }
    static size_t &block_sync_size(core &c) { return c.block_sync_size; }
    static network_type &nettype(core &c) { return c.nettype; }
    static i_cryptonote_protocol *protocol(core &c) { return c.protocol; }
    static tools::download_async_handle &update_download(core &c) { return c.update_download; }
  };

  template <>
  struct tx_pool_test_access<block_intake_tag>
  {
    static larch::critical_section &lock(tx_memory_pool &pool) { return pool.m_pool_lock; }
  };

  template <>
  struct blockchain_test_access<block_intake_tag>
  {
    static bool cancelled(const Blockchain &bc) { return bc.m_cancel; }
  };
}

namespace core_intake_test
{
  using intake_access = cryptonote::core_test_access<cryptonote::block_intake_tag>;

  // A network layer that keeps every block the core relays.
  class recording_protocol : public cryptonote::i_cryptonote_protocol
  {
  public:
    struct relayed
    {
      cryptonote::NOTIFY_NEW_FLUFFY_BLOCK::request notice;
      larch::net_utils::connection_context exclude;
    };

    bool synchronized_with_network() const override { return true; }
    bool relay_new_block(cryptonote::NOTIFY_NEW_FLUFFY_BLOCK::request &arg,
                         const larch::net_utils::connection_context &exclude) override
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_blocks.push_back({arg, exclude});
      m_changed.notify_all();
      return true;
    }
    bool relay_new_transactions(cryptonote::NOTIFY_NEW_TRANSACTIONS::request &, const boost::uuids::uuid &,
                                larch::net_utils::zone, cryptonote::relay_method) override
    {
      return true;
    }

    std::vector<relayed> blocks() const
    {
      std::lock_guard<std::mutex> guard(m_lock);
      return m_blocks;
    }
    // Waits until `count` blocks were relayed; the bound only ends a hung
    // test.
    bool wait_for(size_t count)
    {
      std::unique_lock<std::mutex> guard(m_lock);
      return m_changed.wait_for(guard, std::chrono::minutes(2), [&] { return m_blocks.size() >= count; });
    }

  private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<relayed> m_blocks;
  };

  // The proof-of-work function the core hands its miner: the long hash over
  // the core's chain.
  inline cryptonote::miner::block_hash_function core_hash_function(cryptonote::Blockchain &chain)
  {
    return [&chain](const cryptonote::block &b, uint64_t height, const crypto::hash *seed_hash, unsigned int threads,
                    crypto::hash &hash) {
      return cryptonote::get_block_longhash(&chain, b, hash, height, seed_hash, threads);
    };
  }

  // A block as the miner finds it: the core's template for `address` (on
  // `prev` when given, else on the top) with a nonce that meets its
  // difficulty.
  inline cryptonote::block mine_block(cryptonote::core &core, cryptonote::Blockchain &chain,
                                      const cryptonote::account_public_address &address,
                                      const crypto::hash *prev = nullptr)
  {
    cryptonote::block b;
    cryptonote::difficulty_type difficulty = 0;
    uint64_t height = 0, expected_reward = 0, seed_height = 0;
    crypto::hash seed_hash{};
    const bool templated =
        prev ? core.get_block_template(b, prev, address, difficulty, height, expected_reward, cryptonote::blobdata(),
                                       seed_height, seed_hash, true)
             : core.get_block_template(b, address, difficulty, height, expected_reward, cryptonote::blobdata(),
                                       seed_height, seed_hash);
    if (!templated)
      throw std::runtime_error("no block template");
    if (!cryptonote::miner::find_nonce(core_hash_function(chain), b, difficulty, height, nullptr))
      throw std::runtime_error("no nonce meets the template's difficulty");
    return b;
  }

  // A transaction that spends the output of `from_height`'s miner
  // transaction that pays `owner`, among ring members of other miner
  // outputs, paying a quarter of it to another account and a quarter back;
  // the rest is its fee. The chain must be deep enough for the members to
  // be spendable.
  struct spend
  {
    cryptonote::transaction tx;
    cryptonote::blobdata blob;
    crypto::hash id{};
    uint64_t fee = 0;
    size_t weight = 0;
  };

  inline spend spend_mined_output(cryptonote::Blockchain &chain, const cryptonote::account_base &owner,
                                  uint64_t from_height, size_t ring_size = 16)
  {
    cryptonote::BlockchainDB &db = chain.get_db();
    const cryptonote::block mined = db.get_block_from_height(from_height);
    const cryptonote::transaction &coinbase = mined.miner_tx;
    const crypto::public_key tx_pub = cryptonote::get_tx_pub_key_from_extra(coinbase);
    crypto::key_derivation derivation;
    if (!crypto::generate_key_derivation(tx_pub, owner.get_keys().m_view_secret_key, derivation))
      throw std::runtime_error("the miner transaction's key is no point");
    size_t out_index = coinbase.vout.size();
    for (size_t i = 0; i < coinbase.vout.size(); ++i)
    {
      crypto::public_key expected;
      crypto::public_key key;
      if (!cryptonote::get_output_public_key(coinbase.vout[i], key))
        continue;
      if (crypto::derive_public_key(derivation, i, owner.get_keys().m_account_address.m_spend_public_key, expected) &&
          expected == key)
      {
        out_index = i;
        break;
      }
    }
    if (out_index == coinbase.vout.size())
      throw std::runtime_error("the block does not pay the owner");

    std::vector<uint64_t> global;
    if (!chain.get_tx_outputs_gindexs(cryptonote::get_transaction_hash(coinbase), global) ||
        global.size() <= out_index)
      throw std::runtime_error("the miner output's global index");
    const uint64_t real_global = global[out_index];
    const uint64_t outputs = db.get_num_outputs(0);
    if (outputs < ring_size)
      throw std::runtime_error("too few outputs for the ring");

    std::vector<uint64_t> members{real_global};
    for (uint64_t g = 0; members.size() < ring_size && g < outputs; ++g)
      if (g != real_global)
        members.push_back(g);
    std::sort(members.begin(), members.end());

    cryptonote::tx_source_entry src;
    for (size_t k = 0; k < members.size(); ++k)
    {
      const cryptonote::output_data_t od = db.get_output_key(0, members[k]);
      src.outputs.emplace_back(members[k], rct::ctkey{rct::pk2rct(od.pubkey), od.commitment});
      if (members[k] == real_global)
        src.real_output = k;
    }
    src.real_out_tx_key = tx_pub;
    src.real_output_in_tx_index = out_index;
    src.amount = coinbase.vout[out_index].amount;
    src.rct = true;
    // A miner output's commitment is to its clear amount with mask 1.
    src.mask = rct::identity();

    cryptonote::account_base receiver;
    receiver.generate();
    std::vector<cryptonote::tx_source_entry> sources{src};
    std::vector<cryptonote::tx_destination_entry> dsts(2);
    dsts[0].amount = src.amount / 4;
    dsts[0].addr = receiver.get_keys().m_account_address;
    dsts[1].amount = src.amount / 4;
    dsts[1].addr = owner.get_keys().m_account_address;
    std::unordered_map<crypto::public_key, cryptonote::subaddress_index> subaddresses{
        {owner.get_keys().m_account_address.m_spend_public_key, {0, 0}}};
    spend s;
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional;
    if (!cryptonote::construct_tx_with_new_tx_key(owner.get_keys(), subaddresses, sources, dsts,
                                                  owner.get_keys().m_account_address, {}, s.tx, tx_key, additional,
                                                  true, rct::RCTConfig{2, 4}, true))
      throw std::runtime_error("the construction code refused the spend");
    s.blob = cryptonote::tx_to_blob(s.tx);
    s.id = cryptonote::get_transaction_hash(s.tx);
    s.weight = cryptonote::get_transaction_weight(s.tx, s.blob.size());
    cryptonote::get_tx_fee(s.tx, s.fee);
    // As it travels: parsed again from its blob.
    if (!cryptonote::parse_and_validate_tx_from_blob(s.blob, s.tx))
      throw std::runtime_error("the spend does not parse");
    return s;
  }
}
