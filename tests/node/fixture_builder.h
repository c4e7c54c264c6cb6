// Builds a chain with known wallets on it: coinbase to chosen wallets,
// RingCT transfers made with the project's own construction, and the record
// of every output the construction created. That record, not a scan, is what
// tests later hold a wallet's view against.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/account_types.h"

namespace test_node
{
  struct fixture_wallet
  {
    std::string name;
    cryptonote::account_base account;
    std::unordered_map<crypto::public_key, cryptonote::subaddress_index> subaddresses;

    cryptonote::account_public_address address(const cryptonote::subaddress_index &index) const;
    // Registers the subaddress, as a wallet does for those it has shown.
    cryptonote::account_public_address subaddress(std::uint32_t major, std::uint32_t minor);
  };

  // The wallets every fixture uses, restored from spend keys fixed in the
  // source ("alice", "bob", "carol"), each with subaddresses (0,0..3) and
  // (1,0..3) registered.
  std::vector<fixture_wallet> fixture_wallets();
  // The hex spend key a test restores the named wallet from.
  std::string fixture_spend_key_hex(const std::string &name);

  // One output the construction paid.
  struct fixture_coin
  {
    std::size_t wallet = 0;
    cryptonote::subaddress_index to;
    std::uint64_t amount = 0;
    crypto::hash txid{};
    std::size_t out_index = 0;
    std::uint64_t height = 0;
    bool coinbase = false;
    bool in_pool = false;
    bool spent = false;          // by a transaction of the chain or the pool
    bool spent_in_pool = false;  // the spend is still in the pool
    crypto::hash spent_by{};
    // Filled once the output is on the chain and known to the builder.
    std::uint64_t global_index = 0;
    crypto::key_image key_image{};
    rct::key mask{};
    crypto::public_key key{};
    crypto::public_key tx_pub{};
    std::vector<crypto::public_key> additional_pubs;
  };

  struct fixture_payment
  {
    std::size_t wallet = 0;
    cryptonote::subaddress_index to;
    std::string payment_id; // hex: 16 digits encrypted, 64 plain
    bool encrypted = false;
    std::uint64_t amount = 0;
    crypto::hash txid{};
    std::uint64_t height = 0; // 0 while in the pool
  };

  struct fixture_destination
  {
    std::size_t wallet = 0;
    cryptonote::subaddress_index to;
    std::uint64_t amount = 0;
  };

  // A payment id for a transfer: empty, 8 bytes (encrypted on the chain) or
  // 32 bytes (plain).
  struct fixture_payment_id
  {
    std::string hex;
  };

  class fixture_builder
  {
  public:
    // The builder draws decoys and transaction keys from `seed`; the chain
    // must hold only its genesis block.
    fixture_builder(chain &target, std::uint64_t seed, cryptonote::network_type nettype);

    // Goes on over `target`, which must hold the same blocks and pool as the
    // chain so far (a copy of its store, say); a copy of the builder then
    // builds on the copy of the chain.
    void retarget(chain &target) { m_chain = &target; }

    std::vector<fixture_wallet> &wallets() { return m_wallets; }
    const std::vector<fixture_coin> &coins() const { return m_coins; }
    const std::vector<fixture_payment> &payments() const { return m_payments; }
    const std::vector<crypto::hash> &pool_txids() const { return m_pool; }

    // Blocks whose coinbase pays the wallet's main address.
    bool mine_to(std::size_t wallet, std::uint64_t blocks, std::string &error);
    // Learns the blocks past the genesis block that the chain holds already,
    // as mine_to(wallet, ...) would have left the builder after mining them:
    // for a new builder over a copy of a store mined that way.
    bool learn_mined(std::size_t wallet, std::string &error);
    // Mines one block that takes every pool transaction, paying `wallet`.
    bool mine_pool(std::size_t wallet, std::string &error);

    // Spends unlocked coins of the sender's account `major` (rings of 16,
    // CLSAG, BP+, view tags), change to its (major, 0). The fee follows the
    // chain's per-byte rate. The transaction goes to the pool or the next
    // block.
    bool transfer(std::size_t from_wallet, std::uint32_t major, const std::vector<fixture_destination> &to,
                  const fixture_payment_id &payment_id, tx_placement where, crypto::hash &txid,
                  cryptonote::blobdata &blob, std::string &error);

  private:
    bool learn_block(std::uint64_t height, std::size_t miner, std::string &error);
    bool complete_coin(fixture_coin &coin, const cryptonote::transaction &tx,
                       const std::vector<std::uint64_t> &global_indices, std::string &error);
    crypto::secret_key next_tx_key();
    bool build(std::size_t from_wallet, std::uint32_t major, const std::vector<fixture_destination> &to,
               const fixture_payment_id &payment_id, std::uint64_t fee, std::vector<std::size_t> &spent,
               cryptonote::transaction &tx, const crypto::secret_key &tx_key,
               const std::vector<crypto::secret_key> &additional, std::string &error);

    chain *m_chain;
    cryptonote::network_type m_nettype;
    std::uint64_t m_seed;
    std::uint64_t m_key_counter = 0;
    std::mt19937_64 m_rng;
    std::vector<fixture_wallet> m_wallets;
    std::vector<fixture_coin> m_coins;
    std::vector<fixture_payment> m_payments;
    std::vector<crypto::hash> m_pool;
  };
}
