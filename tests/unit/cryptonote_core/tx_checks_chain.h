// Ring members for the input checks' tests and benchmark: blocks over a real
// store that hold the members of transactions the construction code builds.
#pragma once

#include <random>
#include <stdexcept>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "blockchain_db/blockchain_db.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "tx_test_util.h"

namespace tx_checks_chain
{
  using cryptonote::transaction;

  // Blocks of one fork version holding only a version-1 miner transaction
  // besides what the test puts in; miner outputs are of amount 1000, so the
  // amount-0 outputs are exactly the ring members the tests store.
  class block_writer
  {
  public:
    // Goes on from the store's top block, so that writers can take turns.
    block_writer(cryptonote::BlockchainDB &db, uint8_t major)
      : m_db(db), m_major(major), m_prev(db.height() ? db.top_block_hash() : crypto::hash{})
    {
      crypto::secret_key sec;
      crypto::generate_keys(m_miner_key, sec);
    }

    void add(const std::vector<transaction> &txs = {}, size_t count = 1)
    {
      m_db.batch_start(count, 0);
      for (size_t i = 0; i < count; ++i)
        add_one(i == 0 ? txs : std::vector<transaction>{});
      m_db.batch_stop();
    }

  private:
    void add_one(const std::vector<transaction> &txs)
    {
      const uint64_t h = m_db.height();
      db_test::chain_block cb;
      cryptonote::block &b = cb.blk.first;
      b.major_version = m_major;
      b.minor_version = m_major;
      b.timestamp = 1600000000 + h * 120;
      b.prev_id = m_prev;
      b.nonce = static_cast<uint32_t>(h);
      transaction miner;
      miner.version = 1;
      miner.unlock_time = h + 60;
      miner.vin.push_back(cryptonote::txin_gen{h});
      cryptonote::tx_out o;
      o.amount = 1000;
      o.target = cryptonote::txout_to_key{m_miner_key};
      miner.vout.push_back(o);
      b.miner_tx = db_test::parsed(miner).first;
      db_test::seal_block(cb, txs);
      cb.coins = 1000 * (h + 1);
      cb.cumulative_difficulty = h + 1;
      db_test::add_chain_block(m_db, cb);
      m_prev = cb.id;
    }

    cryptonote::BlockchainDB &m_db;
    uint8_t m_major;
    crypto::hash m_prev;
    crypto::public_key m_miner_key;
  };

  // A transaction whose outputs are the given ring members: amount 0 with
  // the member's commitment (RingCT), or `amount` with a plain key.
  inline transaction members_tx(std::mt19937_64 &rng, const std::vector<rct::ctkey> &members, uint64_t amount = 0)
  {
    transaction tx;
    if (amount == 0)
    {
      tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 1, members.size(), 2);
      for (size_t j = 0; j < members.size(); ++j)
      {
        tx.vout[j].amount = 0;
        tx.vout[j].target = cryptonote::txout_to_tagged_key{rct::rct2pk(members[j].dest), crypto::view_tag{}};
        tx.rct_signatures.outPk[j].mask = members[j].mask;
      }
    }
    else
    {
      tx = tx_samples::random_v1(rng, 1, members.size(), 2);
      for (size_t j = 0; j < members.size(); ++j)
      {
        tx.vout[j].amount = amount;
        tx.vout[j].target = cryptonote::txout_to_key{rct::rct2pk(members[j].dest)};
      }
    }
    tx.unlock_time = 0;
    return tx;
  }

  inline std::vector<rct::ctkey> ring_of(const cryptonote::tx_source_entry &src)
  {
    std::vector<rct::ctkey> ring;
    for (const auto &o : src.outputs)
      ring.push_back(o.second);
    return ring;
  }

  // Two inputs of ring `ring` over members stored in one block, 10 blocks
  // below the top unless `depth` says otherwise.
  struct built_tx
  {
    tx_test::wallet sender, receiver;
    std::vector<cryptonote::tx_source_entry> sources;
    transaction tx;
    uint64_t members_height = 0;
  };

  inline void build_over_store(cryptonote::BlockchainDB &db, uint8_t hf, std::mt19937_64 &rng, built_tx &b,
                               const std::vector<uint64_t> &amounts, size_t ring, const rct::RCTConfig &config,
                               bool rct, uint64_t depth = 10, bool flip_stored_commitment = false,
                               const std::vector<uint8_t> &extra = {})
  {
    block_writer blocks(db, hf);
    blocks.add();
    std::vector<transaction> members;
    uint64_t next_global = db.get_num_outputs(rct ? 0 : amounts[0]);
    for (size_t i = 0; i < amounts.size(); ++i)
    {
      b.sources.push_back(tx_test::make_source(b.sender, amounts[i], ring, (5 * i + 3) % ring, 0));
      cryptonote::tx_source_entry &src = b.sources.back();
      src.rct = rct;
      for (size_t k = 0; k < ring; ++k)
        src.outputs[k].first = next_global + k;
      next_global += ring;
      std::vector<rct::ctkey> stored = ring_of(src);
      if (flip_stored_commitment && i == 0)
      {
        // The store keeps only points: the first flip of a low byte that
        // still decodes as one.
        const rct::key original = stored[1].mask;
        for (unsigned bit = 0; bit < 64; ++bit)
        {
          stored[1].mask = original;
          stored[1].mask.bytes[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
          if (crypto::check_key(rct::rct2pk(stored[1].mask)))
            break;
        }
        if (stored[1].mask == original)
          throw std::runtime_error("no flip of the commitment is a point");
      }
      members.push_back(members_tx(rng, stored, rct ? 0 : amounts[i]));
    }
    b.members_height = db.height();
    blocks.add(members);
    blocks.add({}, depth);

    uint64_t total = 0;
    for (uint64_t a : amounts)
      total += a;
    std::vector<cryptonote::tx_destination_entry> dsts = {tx_test::destination(total / 2, b.receiver.address()),
                                                          tx_test::destination(total / 4, b.sender.address())};
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional;
    const bool built =
        rct ? cryptonote::construct_tx_with_new_tx_key(b.sender.keys(), b.sender.subaddresses, b.sources, dsts,
                                                       b.sender.address(), extra, b.tx, tx_key, additional, true, config,
                                                       hf >= 15)
            : cryptonote::construct_tx(b.sender.keys(), b.sources, dsts, b.sender.address(), extra, b.tx);
    if (!built)
      throw std::runtime_error("the construction code refused the transaction");
    // As it travels: the chain fills the ring in from its own store.
    b.tx = db_test::parsed(b.tx).first;
  }

}
