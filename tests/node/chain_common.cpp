/*
 * Fills replies for the test node's chains from data the caller has already looked up: hex forms,
 * header fields, transaction entries, version, mining status and refusal texts. A transaction blob
 * goes through split_tx_blob first; reply_form then settles which form to send, and add_tx_entry
 * picks the matching parts. Except for mining_record, which remembers the last accepted start, the
 * functions keep no state and write only to their output arguments. The functions that return bool
 * put the reason for a refusal in a status or error string where they take one.
 */
#include "chain_common.h"

#include <limits>
#include <sstream>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "serialization/binary_archive.h"

namespace test_node
{
  using namespace cryptonote;

  std::string blob_hex(const blobdata &blob)
  {
    return larch::to_hex::string(
      larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(blob.data()), blob.size()));
  }

  bool split_tx_blob(const blobdata &blob, tx_parts &out, crypto::hash &txid)
  {
    // The parser also computes the txid. A transaction that arrives pruned is refused, as it has
    // no second part to split off.
    if (!parse_and_validate_tx_from_blob(blobdata_ref(blob.data(), blob.size()), out.tx, txid) || out.tx.pruned)
      return false;
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    transaction copy = out.tx;
    if (!copy.serialize_base_binary(ar) || !ss.good())
      return false;
    out.pruned = ss.str();
    // The pruned form must be the blob's own first bytes, or the two parts
    // would not join back into the transaction that was relayed.
    if (out.pruned.size() > blob.size() || blob.compare(0, out.pruned.size(), out.pruned) != 0)
      return false;
    // The size check above keeps this offset within the blob. A 1500-byte blob with a 300-byte
    // pruned form leaves 1200 bytes here; equal sizes leave an empty string.
    out.prunable = blob.substr(out.pruned.size());
    // Below version 2 the hash is left as the caller passed it, which is all zeros in a fresh
    // tx_parts.
    if (out.tx.version >= 2)
      out.prunable_hash = get_transaction_prunable_hash(out.tx);
    return true;
  }

  std::uint64_t outputs_total(const transaction &tx)
  {
    // Adds up only amounts written in the clear; an output whose amount is hidden carries 0 and
    // adds nothing.
    std::uint64_t sum = 0;
    for (const tx_out &o : tx.vout)
      sum += o.amount;
    return sum;
  }

  void set_difficulty(const difficulty_type &v, std::uint64_t &low, std::string &wide, std::uint64_t &top64)
  {
    // The mask has the wide type, so both uses of it work at full width before the cast narrows
    // the result. For v = 2^64 + 5, low becomes 5 and top64 becomes 1, while wide holds the hex of
    // the whole value.
    const difficulty_type mask = std::numeric_limits<std::uint64_t>::max();
    std::ostringstream s;
    s << std::hex << v;
    low = static_cast<std::uint64_t>(v & mask);
    wide = "0x" + s.str();
    top64 = static_cast<std::uint64_t>((v >> 64) & mask);
  }

  void fill_header_of_block(const block &b, const crypto::hash &id, std::uint64_t height, std::uint64_t chain_height,
                            block_header_response &r)
  {
    r.major_version = b.major_version;
    r.minor_version = b.minor_version;
    r.timestamp = b.timestamp;
    r.prev_hash = pod_hex(b.prev_id);
    r.nonce = b.nonce;
    r.height = height;
    // Counts the blocks above this one: in a chain of height 10, block 9 has depth 0 and block 0
    // has depth 9. The height must be below chain_height, or the unsigned subtraction wraps.
    r.depth = chain_height - 1 - height;
    r.hash = pod_hex(id);
    r.num_txes = b.tx_hashes.size();
  }

  bool histogram_keeps(const COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request &req,
                       const COMMAND_RPC_GET_OUTPUT_HISTOGRAM::histogram_entry &e)
  {
    const std::uint64_t count = req.unlocked ? e.unlocked_instances : e.total_instances;
    // Both bounds are inclusive, and a max_count of 0 means no upper bound. With min 2 and max 5,
    // counts 2 and 5 pass and 6 does not; with max 0, 6 passes too.
    return count >= req.min_count && !(req.max_count && count > req.max_count);
  }

  tx_reply_form reply_form(tx_reply_form set, const COMMAND_RPC_GET_TRANSACTIONS::request &req)
  {
    // A form fixed by the test overrides whatever the request asks for.
    if (set != tx_reply_form::as_requested)
      return set;
    // When a request sets both flags, prune wins over split.
    return req.prune ? tx_reply_form::pruned : req.split ? tx_reply_form::split : tx_reply_form::whole;
  }

  void add_tx_entry(COMMAND_RPC_GET_TRANSACTIONS::response &res, COMMAND_RPC_GET_TRANSACTIONS::entry e,
                    const crypto::hash &id, const blobdata &blob, const tx_parts &parts, tx_reply_form form,
                    bool decode_as_json)
  {
    e.tx_hash = pod_hex(id);
    switch (form)
    {
    case tx_reply_form::pruned:
      e.pruned_as_hex = blob_hex(parts.pruned);
      e.prunable_hash = pod_hex(parts.prunable_hash);
      break;
    case tx_reply_form::split:
      e.pruned_as_hex = blob_hex(parts.pruned);
      e.prunable_as_hex = blob_hex(parts.prunable);
      e.prunable_hash = pod_hex(parts.prunable_hash);
      break;
    // Takes the whole form, and as_requested as well if a caller passes it without going through
    // reply_form.
    default:
      e.as_hex = blob_hex(blob);
      break;
    }
    if (decode_as_json)
    {
      // The JSON is made from the whole transaction, even when the hex goes out pruned.
      e.as_json = obj_to_json_str(parts.tx);
      res.txs_as_json.push_back(e.as_json);
    }
    // The pruned and split forms leave as_hex alone, so the pruned hex stands in for it in this
    // flat list. This has to run before the move below empties the entry.
    res.txs_as_hex.push_back(e.as_hex.empty() ? e.pruned_as_hex : e.as_hex);
    res.txs.push_back(std::move(e));
  }

  bool tx_blob_from_hex(const COMMAND_RPC_SEND_RAW_TX::request &req, blobdata &blob,
                        COMMAND_RPC_SEND_RAW_TX::response &res)
  {
    if (larch::from_hex::to_string(blob, larch::span<const char>(req.tx_as_hex.data(), req.tx_as_hex.size())))
      return true;
    res.status = "Failed";
    res.reason = "Failed to parse hex";
    return false;
  }

  std::vector<std::pair<std::uint8_t, std::uint64_t>> fork_table(std::uint8_t major_version)
  {
    // At version 1 or lower the genesis row already covers the chain. Version 16, for example,
    // gives the rows {1, 0} and {16, 1}.
    if (major_version <= 1)
      return {{1, 0}};
    return {{1, 0}, {major_version, 1}};
  }

  void fill_version(COMMAND_RPC_GET_VERSION::response &res, std::uint64_t chain_height, std::uint8_t major_version)
  {
    res.version = rpc_version;
    res.release = true;
    res.current_height = chain_height;
    // A target equal to the current height makes the node report itself as caught up.
    res.target_height = chain_height;
    for (const auto &row : fork_table(major_version))
      res.hard_forks.push_back({row.first, row.second});
    res.status = CORE_RPC_STATUS_OK;
  }

  bool mining_record::start(const COMMAND_RPC_START_MINING::request &req, network_type nettype,
                            COMMAND_RPC_START_MINING::response &res)
  {
    address_parse_info info;
    // Both address checks come before any member is written, so a refused start leaves the earlier
    // record as it was. An accepted start while mining simply replaces it.
    if (!get_account_address_from_str(info, nettype, req.miner_address))
      return failed(res, "Failed, wrong address");
    if (info.is_subaddress)
      return failed(res, "Mining to subaddress isn't supported yet");
    m_active = true;
    m_address = req.miner_address;
    m_threads = static_cast<std::uint32_t>(req.threads_count);
    m_background = req.do_background_mining;
    m_ignore_battery = req.ignore_battery;
    res.status = CORE_RPC_STATUS_OK;
    return true;
  }

  bool mining_record::stop(COMMAND_RPC_STOP_MINING::response &res)
  {
    if (!m_active)
      return failed(res, "Mining never started");
    // Only the flag is cleared; the address and options stay behind, and fill_status hides them by
    // returning early.
    m_active = false;
    res.status = CORE_RPC_STATUS_OK;
    return true;
  }

  void mining_record::fill_status(COMMAND_RPC_MINING_STATUS::response &res) const
  {
    res.active = m_active;
    if (!m_active)
      return;
    res.address = m_address;
    res.threads_count = m_threads;
    res.is_background_mining_enabled = m_background;
    res.bg_ignore_battery = m_ignore_battery;
  }

  bool check_miner_keys(const account_public_address &miner, std::string &error)
  {
    if (check_account_address_keys(miner))
      return true;
    error = "the miner address keys are not curve points";
    return false;
  }

  bool pop_keeps_genesis(std::uint64_t count, std::uint64_t chain_height, std::string &error)
  {
    // At height 5 a count of 4 passes and leaves only the genesis block, while 5 is refused.
    if (count < chain_height)
      return true;
    error = "cannot pop " + std::to_string(count) + " blocks from a chain of height " + std::to_string(chain_height) +
            ": the genesis block stays";
    return false;
  }

  std::string no_pool_tx(const crypto::hash &txid) { return "no pool transaction " + pod_hex(txid); }

  bool parse_block_entry(const block_complete_entry &entry, block &bl, std::string &error)
  {
    if (!parse_and_validate_block_from_blob(blobdata_ref(entry.block.data(), entry.block.size()), bl))
    {
      error = "block blob does not parse";
      return false;
    }
    // The number of blobs must match exactly: a block listing 3 hashes needs 3 transactions. On
    // this refusal bl already holds the parsed block.
    if (entry.pruned || entry.txs.size() != bl.tx_hashes.size())
    {
      error = "block entry must carry its transactions whole";
      return false;
    }
    return true;
  }
}
