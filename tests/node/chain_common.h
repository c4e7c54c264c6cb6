// What the in-memory chain and the chain over the node core answer alike:
// the hex forms of the replies, the wording of their refusals, the reply
// filling that depends only on what either chain looks up, and the mining
// bookkeeping a test node keeps in place of a miner. Internal to the two
// chains; every function runs with the calling chain's lock held.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "chain.h"
#include "cryptonote_basic/difficulty.h"
#include "hex.h"

namespace test_node
{
  template <class T>
  std::string pod_hex(const T &pod)
  {
    return larch::to_hex::string(
      larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(&pod), sizeof(pod)));
  }

  template <class T>
  bool hex_pod(const std::string &text, T &pod)
  {
    return larch::from_hex::to_buffer(larch::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(&pod), sizeof(pod)),
                                      larch::span<const char>(text.data(), text.size()));
  }

  std::string blob_hex(const cryptonote::blobdata &blob);

  template <class response>
  bool failed(response &res, const std::string &status)
  {
    res.status = status;
    return false;
  }

  // A whole transaction and the two parts a pruned reply sends apart: the
  // prefix with the RingCT base, and the rest of the blob.
  struct tx_parts
  {
    cryptonote::transaction tx;
    cryptonote::blobdata pruned;
    cryptonote::blobdata prunable;
    crypto::hash prunable_hash{};
  };

  // False for a blob that does not parse or is already pruned.
  bool split_tx_blob(const cryptonote::blobdata &blob, tx_parts &out, crypto::hash &txid);

  std::uint64_t outputs_total(const cryptonote::transaction &tx);

  // A difficulty in the three fields a reply carries it in: the low 64 bits,
  // the whole value as "0x" hex, and the bits above the low 64.
  void set_difficulty(const cryptonote::difficulty_type &v, std::uint64_t &low, std::string &wide,
                      std::uint64_t &top64);

  // The fields of a header that come from the block itself and its place.
  void fill_header_of_block(const cryptonote::block &b, const crypto::hash &id, std::uint64_t height,
                            std::uint64_t chain_height, cryptonote::block_header_response &r);

  template <class header_of>
  bool answer_header_by_height(const cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request &req,
                               cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response &res,
                               std::uint64_t chain_height, header_of &&header)
  {
    if (req.height >= chain_height)
      return failed(res, "Requested block height: " + std::to_string(req.height) +
                           " greater than current top block height: " + std::to_string(chain_height - 1));
    res.block_header = header(req.height);
    res.status = cryptonote::CORE_RPC_STATUS_OK;
    return true;
  }

  template <class header_of>
  bool answer_headers_range(const cryptonote::COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::request &req,
                            cryptonote::COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::response &res,
                            std::uint64_t chain_height, header_of &&header)
  {
    if (req.start_height > req.end_height || req.end_height >= chain_height)
      return failed(res, "Invalid start/end heights.");
    for (std::uint64_t h = req.start_height; h <= req.end_height; ++h)
      res.headers.push_back(header(h));
    res.status = cryptonote::CORE_RPC_STATUS_OK;
    return true;
  }

  // `cumulative_of(amount, from, to, start, distribution, base)` gives the
  // cumulative counts; a reply that asks for them per block gets the
  // differences.
  template <class source>
  bool answer_output_distribution(const cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request &req,
                                  cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response &res,
                                  std::uint64_t chain_height, source &&cumulative_of)
  {
    for (std::uint64_t amount : req.amounts)
    {
      cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::distribution d;
      d.amount = amount;
      d.binary = req.binary;
      d.compress = req.compress;
      // A request up to height 0 means up to the top.
      const std::uint64_t to = req.to_height ? req.to_height : chain_height - 1;
      if (!cumulative_of(amount, req.from_height, to, d.start_height, d.distribution, d.base))
      {
        res.distributions.clear();
        return failed(res, "Failed to get output distribution");
      }
      if (!req.cumulative && !d.distribution.empty())
      {
        for (std::size_t i = d.distribution.size() - 1; i > 0; --i)
          d.distribution[i] -= d.distribution[i - 1];
        d.distribution[0] -= d.base;
      }
      res.distributions.push_back(std::move(d));
    }
    res.status = cryptonote::CORE_RPC_STATUS_OK;
    return true;
  }

  // Whether a histogram row passes the request's count bounds.
  bool histogram_keeps(const cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request &req,
                       const cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::histogram_entry &e);

  // The form a "/gettransactions" reply takes under the test's setting.
  tx_reply_form reply_form(tx_reply_form set, const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request &req);

  // Appends `e`, its chain or pool fields already set, with the blob in
  // `form` and, when asked, the transaction as JSON.
  void add_tx_entry(cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response &res,
                    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry e, const crypto::hash &id,
                    const cryptonote::blobdata &blob, const tx_parts &parts, tx_reply_form form,
                    bool decode_as_json);

  // False with "status" and "reason" filled when the hex does not decode;
  // that refusal is an answer, not a failed call.
  bool tx_blob_from_hex(const cryptonote::COMMAND_RPC_SEND_RAW_TX::request &req, cryptonote::blobdata &blob,
                        cryptonote::COMMAND_RPC_SEND_RAW_TX::response &res);

  // The test node's fork list: the genesis block's version, then
  // `major_version` from height 1.
  std::vector<std::pair<std::uint8_t, std::uint64_t>> fork_table(std::uint8_t major_version);

  void fill_version(cryptonote::COMMAND_RPC_GET_VERSION::response &res, std::uint64_t chain_height,
                    std::uint8_t major_version);

  // Mining only records who asked: blocks appear through the control calls.
  class mining_record
  {
  public:
    // The address must be a main address of `nettype`.
    bool start(const cryptonote::COMMAND_RPC_START_MINING::request &req, cryptonote::network_type nettype,
               cryptonote::COMMAND_RPC_START_MINING::response &res);
    bool stop(cryptonote::COMMAND_RPC_STOP_MINING::response &res);
    // "active" and, while mining, who asked; the chain fills the rest.
    void fill_status(cryptonote::COMMAND_RPC_MINING_STATUS::response &res) const;

  private:
    bool m_active = false;
    std::string m_address;
    std::uint32_t m_threads = 0;
    bool m_background = false;
    bool m_ignore_battery = false;
  };

  // When the next mined block is stamped: on a schedule set by the test, or
  // on the node's clock when no schedule is set.
  class block_schedule
  {
  public:
    block_schedule(std::uint64_t next_timestamp, std::uint64_t spacing) : m_next(next_timestamp), m_spacing(spacing)
    {
    }
    void set(std::uint64_t next_timestamp, std::uint64_t spacing)
    {
      m_next = next_timestamp;
      m_spacing = spacing;
    }
    std::uint64_t timestamp(std::uint64_t now) const { return m_next ? m_next : now; }
    // After a block is mined.
    void advance()
    {
      if (m_next)
        m_next += m_spacing;
    }

  private:
    std::uint64_t m_next; // 0: blocks take the node's clock
    std::uint64_t m_spacing;
  };

  bool check_miner_keys(const cryptonote::account_public_address &miner, std::string &error);

  // Mines `count` blocks with `mine_one(i, id, error)` once the miner's keys
  // pass, stopping at the first refusal.
  template <class one_block>
  bool mine_blocks(const cryptonote::account_public_address &miner, std::uint64_t count,
                   std::vector<crypto::hash> &block_ids, std::string &error, one_block &&mine_one)
  {
    if (!check_miner_keys(miner, error))
      return false;
    block_ids.clear();
    for (std::uint64_t i = 0; i < count; ++i)
    {
      crypto::hash id;
      if (!mine_one(i, id, error))
        return false;
      block_ids.push_back(id);
    }
    return true;
  }

  // The genesis block never leaves.
  bool pop_keeps_genesis(std::uint64_t count, std::uint64_t chain_height, std::string &error);

  std::string no_pool_tx(const crypto::hash &txid);

  // The block of an entry from outside and the entry's shape: transactions
  // whole, one per hash of the block.
  bool parse_block_entry(const cryptonote::block_complete_entry &entry, cryptonote::block &bl, std::string &error);

  // The bytes come from a file: whatever they hold must end in a refusal.
  template <class appender>
  bool append_refusing_throws(std::string &error, appender &&append)
  {
    try
    {
      return append();
    }
    catch (const std::exception &e)
    {
      error = std::string("block entry does not decode: ") + e.what();
      return false;
    }
  }
}
