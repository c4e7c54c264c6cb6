// The files a fixture is made of: the chain (every block after the genesis
// block with its transactions, then the pool) in portable-storage binary,
// and the manifest of what each wallet must see, in JSON. A node loads the
// chain file into a fresh chain; tests read the manifest. Beside them lies a
// node core's store that already holds the chain (fixture_store.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain.h"
#include "rpc/core_rpc_server_commands_defs.h"

namespace test_node
{
  struct fixture_chain_file
  {
    std::vector<cryptonote::block_complete_entry> blocks; // from height 1
    std::vector<std::string> pool_txs;                    // blobs

    BEGIN_KV_SERIALIZE_MAP()
      cryptonote::rpc_kv::records<is_store, cryptonote::rpc_kv::block_complete_entry_map>(this_ref.blocks, stg,
                                                                                         hparent_section, "blocks");
      KV_SERIALIZE(pool_txs)
    END_KV_SERIALIZE_MAP()
  };

  struct manifest_subaddress
  {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string address;
    std::uint64_t received = 0;      // on the chain, spent or not
    std::uint64_t balance = 0;       // unspent on the chain, spends in the pool not counted
    std::uint64_t pool_incoming = 0; // paid by pool transactions

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(major)
      KV_SERIALIZE(minor)
      KV_SERIALIZE(address)
      KV_SERIALIZE(received)
      KV_SERIALIZE(balance)
      KV_SERIALIZE(pool_incoming)
    END_KV_SERIALIZE_MAP()
  };

  struct manifest_payment
  {
    std::string payment_id;
    bool encrypted = false;
    std::uint64_t amount = 0;
    std::string txid;
    std::uint64_t height = 0; // 0 while in the pool
    std::uint32_t major = 0;
    std::uint32_t minor = 0;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(payment_id)
      KV_SERIALIZE(encrypted)
      KV_SERIALIZE(amount)
      KV_SERIALIZE(txid)
      KV_SERIALIZE(height)
      KV_SERIALIZE(major)
      KV_SERIALIZE(minor)
    END_KV_SERIALIZE_MAP()
  };

  struct manifest_key_image
  {
    std::string key_image;
    std::uint64_t amount = 0;
    std::string spent_by; // txid
    bool in_pool = false; // the spend is still in the pool

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(key_image)
      KV_SERIALIZE(amount)
      KV_SERIALIZE(spent_by)
      KV_SERIALIZE(in_pool)
    END_KV_SERIALIZE_MAP()
  };

  struct manifest_wallet
  {
    std::string name;
    std::string address;
    std::uint64_t balance = 0;
    std::vector<manifest_subaddress> subaddresses; // those that received anything
    std::vector<manifest_payment> payments;
    std::vector<manifest_key_image> spent_key_images;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(name)
      KV_SERIALIZE(address)
      KV_SERIALIZE(balance)
      KV_SERIALIZE(subaddresses)
      KV_SERIALIZE(payments)
      KV_SERIALIZE(spent_key_images)
    END_KV_SERIALIZE_MAP()
  };

  struct fixture_manifest
  {
    std::uint64_t seed = 0;
    std::string nettype;
    std::uint64_t height = 0;
    std::string top_block_id;
    std::vector<std::string> pool_txids;
    std::vector<manifest_wallet> wallets;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(seed)
      KV_SERIALIZE(nettype)
      KV_SERIALIZE(height)
      KV_SERIALIZE(top_block_id)
      KV_SERIALIZE(pool_txids)
      KV_SERIALIZE(wallets)
    END_KV_SERIALIZE_MAP()
  };

  // Names of the two files inside a fixture folder.
  constexpr const char fixture_chain_name[] = "chain.bin";
  constexpr const char fixture_manifest_name[] = "manifest.json";
  // And of the prepared store beside them (fixture_store.h).
  constexpr const char fixture_store_name[] = "store";

  // The blocks above the genesis block and the pool, read from `c`.
  bool export_chain(chain &c, const std::vector<crypto::hash> &pool, fixture_chain_file &out, std::string &error);
  bool save_chain_file(const fixture_chain_file &file, const std::string &path, std::string &error);
  bool load_chain_file(const std::string &path, fixture_chain_file &file, std::string &error);
  // The reader behind load_chain_file, over bytes already in memory.
  bool parse_chain_file(const std::string &bytes, fixture_chain_file &file, std::string &error);
  // Appends the blocks to `c`, which holds only its genesis block (the one
  // the file's chain grows), in the chain's batches, then pools the pool
  // transactions.
  bool import_chain(chain &c, const fixture_chain_file &file, std::string &error);
  // Pools the file's pool transactions on `c`, in the file's order.
  bool pool_fixture_txs(chain &c, const fixture_chain_file &file, std::string &error);
  // The id of the file's top block; `genesis` when it holds no block.
  bool fixture_top(const fixture_chain_file &file, const crypto::hash &genesis, crypto::hash &top, std::string &error);

  bool save_manifest(const fixture_manifest &m, const std::string &path, std::string &error);
  bool load_manifest(const std::string &path, fixture_manifest &m, std::string &error);
}
