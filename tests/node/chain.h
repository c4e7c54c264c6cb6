// The chain behind the loopback test node: every daemon call the wallet makes
// and every control operation of the tests, as one interface. The server only
// decodes a request into its structure, calls here and encodes the reply, so
// a chain kept by the node core over a real store replaces the in-memory one
// by changing make_memory_chain alone.
//
// Every member is safe to call from any thread: an implementation serialises
// the calls itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/cryptonote_block.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "rpc/core_rpc_server_commands_defs.h"

namespace test_node
{
  // The RPC version the node reports: 3.12, major in the high half.
  constexpr std::uint32_t rpc_version = (3u << 16) | 12u;

  // Blocks on top of the one holding an output before a ring may use it, as
  // the chain counts them: the relay check refuses younger
  // members, the histogram does not count them unlocked, and the fixture's
  // spends and decoys wait as long.
  constexpr std::uint64_t spendable_age = cryptonote::config::tx_spendable_age;

  struct chain_options
  {
    cryptonote::network_type nettype = cryptonote::TESTNET;
    // Every block from height 1 carries this major version; block 0 is the
    // network's genesis block (version 1).
    std::uint8_t major_version = 16;
    // Timestamp of the first block mined and the spacing of later ones.
    // 0: each block takes the node's clock when it is mined, as a miner
    // stamps its blocks, so a wallet made today sees the blocks mined for
    // it. A fixture sets a schedule, so its bytes follow its seed alone.
    std::uint64_t first_timestamp = 0;
    std::uint64_t block_spacing = 120;
    // Per-byte fee of get_fee_estimate and the floor of the relay checks.
    std::uint64_t fee_per_byte = 20000;
    std::uint64_t fee_quantization_mask = 10000;
    // From this chain height a relayed transaction must carry a valid fee
    // proof in its extra, as consensus demands of the coin's transfers.
    std::uint64_t fee_proof_start_height = 30000;
    // How many pool transactions a "/getblocks.bin" reply carries whole; the
    // rest it only names. 0: no limit.
    std::size_t max_pool_txs_in_full = 0;
  };

  // The form "/gettransactions" answers in. `as_requested` follows the
  // request's "prune" and "split"; the others force one form so a test can
  // show the caller copes with each.
  enum class tx_reply_form
  {
    as_requested,
    whole,
    split,
    pruned,
  };

  // Where a transaction handed in by a test goes.
  enum class tx_placement
  {
    pool,
    next_block,
  };

  class chain
  {
  public:
    virtual ~chain() = default;

    // ---- daemon calls ----------------------------------------------------
    // Each fills the whole reply, "status" included. False means the request
    // was refused: "status" then holds the node's reason and the server sends
    // it as an error (JSON-RPC) or as that status (plain paths).

    virtual bool get_blocks(const cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request &req,
                            cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response &res) = 0;
    virtual bool get_hashes(const cryptonote::COMMAND_RPC_GET_HASHES_FAST::request &req,
                            cryptonote::COMMAND_RPC_GET_HASHES_FAST::response &res) = 0;
    virtual bool get_blocks_by_height(const cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request &req,
                                      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response &res) = 0;
    virtual bool get_outs(const cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request &req,
                          cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response &res) = 0;
    virtual bool get_output_distribution(const cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request &req,
                                         cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response &res) = 0;
    virtual bool get_transactions(const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request &req,
                                  cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response &res) = 0;
    virtual bool is_key_image_spent(const cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::request &req,
                                    cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::response &res) = 0;
    virtual bool get_transaction_pool_hashes(
      const cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request &req,
      cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response &res) = 0;
    // A refusal answers "Failed" with the reason's flags and "reason" set; it
    // is not a failed call.
    virtual bool send_raw_transaction(const cryptonote::COMMAND_RPC_SEND_RAW_TX::request &req,
                                      cryptonote::COMMAND_RPC_SEND_RAW_TX::response &res) = 0;
    virtual bool get_info(const cryptonote::COMMAND_RPC_GET_INFO::request &req,
                          cryptonote::COMMAND_RPC_GET_INFO::response &res) = 0;
    virtual bool get_version(const cryptonote::COMMAND_RPC_GET_VERSION::request &req,
                             cryptonote::COMMAND_RPC_GET_VERSION::response &res) = 0;
    virtual bool hard_fork_info(const cryptonote::COMMAND_RPC_HARD_FORK_INFO::request &req,
                                cryptonote::COMMAND_RPC_HARD_FORK_INFO::response &res) = 0;
    virtual bool get_fee_estimate(const cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::request &req,
                                  cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::response &res) = 0;
    virtual bool get_output_histogram(const cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request &req,
                                      cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response &res) = 0;
    virtual bool get_txpool_backlog(const cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG::request &req,
                                    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG::response &res) = 0;
    virtual bool get_block_header_by_height(const cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request &req,
                                            cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response &res) = 0;
    virtual bool get_block_headers_range(const cryptonote::COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::request &req,
                                         cryptonote::COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::response &res) = 0;
    // Mining only records who asked: blocks appear through `mine`.
    virtual bool start_mining(const cryptonote::COMMAND_RPC_START_MINING::request &req,
                              cryptonote::COMMAND_RPC_START_MINING::response &res) = 0;
    virtual bool stop_mining(const cryptonote::COMMAND_RPC_STOP_MINING::request &req,
                             cryptonote::COMMAND_RPC_STOP_MINING::response &res) = 0;
    virtual bool mining_status(const cryptonote::COMMAND_RPC_MINING_STATUS::request &req,
                               cryptonote::COMMAND_RPC_MINING_STATUS::response &res) = 0;
    virtual bool save_bc(const cryptonote::COMMAND_RPC_SAVE_BC::request &req,
                         cryptonote::COMMAND_RPC_SAVE_BC::response &res) = 0;

    // ---- control ---------------------------------------------------------
    // Each returns false with `error` set and the chain unchanged on refusal.

    // Mines `count` blocks paying `miner`; with `include_pool` the first takes
    // every pool transaction not held back. Transactions placed in the next
    // block go into the first one either way.
    virtual bool mine(std::uint64_t count, const cryptonote::account_public_address &miner, bool include_pool,
                      std::vector<crypto::hash> &block_ids, std::string &error) = 0;
    // Mines one block whose miner transaction pays `amounts` to `to`, one
    // output each in that order, in place of the block reward: outputs of
    // amounts no reward splits into, such as dust below any fee or one large
    // output. The transaction has the version the chain's blocks give a
    // miner transaction, so below version 4 the outputs are pre-RingCT; they
    // unlock as mined coins do. The block takes no pool transaction.
    virtual bool mint(const cryptonote::account_public_address &to, const std::vector<std::uint64_t> &amounts,
                      crypto::hash &block_id, std::string &error) = 0;
    // Removes the top `count` blocks (never the genesis block); their
    // transactions return to the pool, as a node does on a reorganisation.
    virtual bool pop(std::uint64_t count, std::string &error) = 0;
    // Timestamp and spacing of the blocks mined from now on; a timestamp of
    // 0 gives them the node's clock again.
    virtual void set_block_timestamps(std::uint64_t next_timestamp, std::uint64_t spacing) = 0;
    // The node's clock ("daemon_time", pool receive times, and the
    // timestamps of blocks mined without a schedule); 0 follows the wall
    // clock again.
    virtual void set_daemon_time(std::uint64_t now) = 0;
    // A transaction the test built, checked as a relayed one is.
    virtual bool add_transaction(const cryptonote::blobdata &blob, tx_placement where, crypto::hash &txid,
                                 std::string &error) = 0;
    // A held pool transaction stays in the pool but no mined block takes it.
    virtual bool hold_pool_tx(const crypto::hash &txid, std::string &error) = 0;
    virtual bool release_pool_tx(const crypto::hash &txid, std::string &error) = 0;
    virtual bool drop_pool_tx(const crypto::hash &txid, std::string &error) = 0;
    virtual bool mark_double_spend_seen(const crypto::hash &txid, bool seen, std::string &error) = 0;
    virtual void set_tx_reply_form(tx_reply_form form) = 0;

    // ---- whole blocks ----------------------------------------------------

    // Appends a block made elsewhere (a fixture), with its transactions in
    // its own order; its parent must be the top block.
    virtual bool append_block(const cryptonote::block_complete_entry &entry, std::string &error) = 0;
    // Appends blocks made elsewhere in their order, the first on the top
    // block, as a node takes the blocks a peer sends: the core in batches
    // of its own sync size, each batch's proof of work checked ahead in
    // parallel. On refusal `error` names the refused block's height; blocks
    // before it may stay.
    virtual bool append_blocks(const std::vector<cryptonote::block_complete_entry> &entries, std::string &error) = 0;
    virtual std::uint64_t height() const = 0;
    virtual crypto::hash block_id(std::uint64_t height) const = 0;
  };

  std::unique_ptr<chain> make_memory_chain(const chain_options &options = {});
}
