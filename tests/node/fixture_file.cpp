/*
 * Moves a fixture's chain between a live chain object, one struct in memory and a binary file.
 * Exporting reads the blocks above genesis and then the named pool transactions into the struct,
 * which is serialised whole; importing replays the struct into a fresh chain, blocks first and
 * pool last. The exported functions keep no state between calls: they return false on failure and
 * leave the reason in `error`. The manifest travels separately as JSON, and importing a chain does
 * not read it.
 */
#include "fixture_file.h"

#include <utility>

#include "byte_slice.h"
#include "chain_common.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"
#include "file_io_utils.h"
#include "hex.h"
#include "storages/portable_storage_template_helper.h"

namespace test_node
{
  namespace
  {
    // A fixture of ten thousand blocks holds a few tens of thousands of
    // sections and strings; the reader's defaults are sized for one reply.
    const larch::serialization::portable_storage::limits_t chain_file_limits{1u << 22, 1u << 24, 1u << 24};
    // The limit is 2 GiB, 2147483648 bytes. The cast comes before the shift because 1 << 31 does
    // not fit a 32-bit signed int.
    constexpr std::size_t max_chain_file_size = std::size_t(1) << 31;

    // Rebuilds the network's genesis block from its configuration to get the id. If the block
    // cannot be built the result is the null hash, so that network simply matches no real block
    // id.
    crypto::hash genesis_id(cryptonote::network_type nettype)
    {
      const cryptonote::network_config &cfg = cryptonote::get_config(nettype);
      cryptonote::block genesis;
      if (!cryptonote::generate_genesis_block(genesis, cfg.genesis_tx, cfg.genesis_nonce))
        return crypto::null_hash;
      return cryptonote::get_block_hash_value(genesis);
    }

    // A fixture made on one network and served on another fails at its
    // first block in any case; this says why instead of only that.
    bool same_genesis(chain &c, const cryptonote::block_complete_entry &first, std::string &error)
    {
      cryptonote::block bl;
      if (!parse_block_entry(first, bl, error))
      {
        error = "block at height 1: " + error;
        return false;
      }
      // Entries start at height 1, so the first one's prev_id names the genesis block its chain
      // grows from. Comparing it with block 0 settles the question before any block is appended.
      const crypto::hash ours = c.block_id(0);
      if (bl.prev_id == ours)
        return true;
      static const std::pair<cryptonote::network_type, const char *> networks[] = {
        {cryptonote::MAINNET, "the main network's"},
        {cryptonote::TESTNET, "the test network's"},
        {cryptonote::STAGENET, "the stage network's"},
      };
      // Called only once the ids differ, so the networks' genesis blocks are not rebuilt on the
      // normal path.
      const auto name = [](const crypto::hash &id) -> std::string {
        for (const auto &n : networks)
          if (genesis_id(n.first) == id)
            return n.second;
        return "an unknown";
      };
      error = "the fixture's chain grows " + name(bl.prev_id) + " genesis block, this node's chain " + name(ours) +
              ": serve it on a node of its own network, or make it again on this one";
      return false;
    }
  }

  bool export_chain(chain &c, const std::vector<crypto::hash> &pool, fixture_chain_file &out, std::string &error)
  {
    // Clears what a reused struct held, since the loops below only append. After a failure it may
    // hold part of the chain.
    out = fixture_chain_file{};
    // The height counts the genesis block, so the top block is at h - 1 and a bare chain of height
    // 1 skips the loop. With h = 2500 the slices are 1 to 1000, 1001 to 2000 and 2001 to 2499.
    const std::uint64_t h = c.height();
    // In slices, so one reply never holds the whole chain twice.
    for (std::uint64_t from = 1; from < h; from += 1000)
    {
      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
      for (std::uint64_t i = from; i < h && i < from + 1000; ++i)
        req.heights.push_back(i);
      if (!c.get_blocks_by_height(req, res))
      {
        error = "blocks from " + std::to_string(from) + " are not readable: " + res.status;
        return false;
      }
      // Slices go up in height, so with replies in request order blocks[i] is the block at height
      // i + 1. import_chain and fixture_top both count on that order.
      for (auto &b : res.blocks)
        out.blocks.push_back(std::move(b));
    }
    for (const crypto::hash &id : pool)
    {
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req{};
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res{};
      req.txs_hashes.push_back(larch::to_hex::string(
        larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(&id), sizeof(id))));
      std::string blob;
      // The order of these tests matters: txs[0] is read only once the size is known to be one. A
      // transaction that has left the pool since the list was made fails the export.
      if (!c.get_transactions(req, res) || res.txs.size() != 1 || !res.txs[0].in_pool ||
          !larch::from_hex::to_string(blob, larch::span<const char>(res.txs[0].as_hex.data(), res.txs[0].as_hex.size())))
      {
        error = "pool transaction " + req.txs_hashes[0] + " is not readable";
        return false;
      }
      out.pool_txs.push_back(std::move(blob));
    }
    return true;
  }

  bool save_chain_file(const fixture_chain_file &file, const std::string &path, std::string &error)
  {
    larch::byte_slice bytes;
    if (!larch::serialization::store_t_to_binary(file, bytes, 1 << 20))
    {
      error = "the chain does not serialise";
      return false;
    }
    // The length is passed explicitly because the binary form can contain zero bytes, which would
    // otherwise end the string early.
    if (!larch::file_io_utils::save_string_to_file(
          path, std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size())))
    {
      error = "cannot write " + path;
      return false;
    }
    return true;
  }

  bool load_chain_file(const std::string &path, fixture_chain_file &file, std::string &error)
  {
    std::string bytes;
    if (!larch::file_io_utils::load_file_to_string(path, bytes, max_chain_file_size))
    {
      error = "cannot read " + path;
      return false;
    }
    if (!parse_chain_file(bytes, file, error))
    {
      error = path + ": " + error;
      return false;
    }
    return true;
  }

  bool parse_chain_file(const std::string &bytes, fixture_chain_file &file, std::string &error)
  {
    if (!larch::serialization::load_t_from_binary(
          file, larch::span<const unsigned char>(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
          &chain_file_limits))
    {
      error = "not a fixture chain";
      return false;
    }
    return true;
  }

  bool fixture_top(const fixture_chain_file &file, const crypto::hash &genesis, crypto::hash &top, std::string &error)
  {
    if (file.blocks.empty())
    {
      top = genesis;
      return true;
    }
    // Only the last entry is parsed, which keeps this cheap on a long chain; the links between
    // earlier blocks are not looked at here.
    cryptonote::block bl;
    if (!parse_block_entry(file.blocks.back(), bl, error))
      return false;
    top = cryptonote::get_block_hash_value(bl);
    return true;
  }

  bool import_chain(chain &c, const fixture_chain_file &file, std::string &error)
  {
    if (c.height() != 1)
    {
      error = "a fixture loads only into a chain that holds just its genesis block";
      return false;
    }
    // A file without blocks has no first entry to compare, so the check is skipped rather than
    // calling front() on an empty vector.
    if (!file.blocks.empty() && !same_genesis(c, file.blocks.front(), error))
      return false;
    // Blocks go first because pool transactions can spend outputs those blocks create. Nothing is
    // rolled back here: if pooling fails, the appended blocks stay on `c`, and a second import
    // then stops at the height check.
    return c.append_blocks(file.blocks, error) && pool_fixture_txs(c, file, error);
  }

  bool pool_fixture_txs(chain &c, const fixture_chain_file &file, std::string &error)
  {
    // Stops at the first refusal; transactions pooled before it stay pooled.
    for (const std::string &blob : file.pool_txs)
    {
      crypto::hash id;
      if (!c.add_transaction(blob, tx_placement::pool, id, error))
      {
        error = "pool transaction: " + error;
        return false;
      }
    }
    return true;
  }

  bool save_manifest(const fixture_manifest &m, const std::string &path, std::string &error)
  {
    if (!larch::serialization::store_t_to_json_file(m, path))
    {
      error = "cannot write " + path;
      return false;
    }
    return true;
  }

  bool load_manifest(const std::string &path, fixture_manifest &m, std::string &error)
  {
    // One message covers a missing file and malformed JSON alike, as the loader reports only true
    // or false.
    if (!larch::serialization::load_t_from_json_file(m, path))
    {
      error = path + " is not a fixture manifest";
      return false;
    }
    return true;
  }
}
