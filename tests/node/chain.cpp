// The in-memory chain of the loopback node. Blocks, transactions, outputs
// and key images live in plain containers under one lock; the answers follow
// the chain queries of a real node (split point, supplements, output lookup,
// the amount-0 distribution) so a wallet cannot tell the difference, except
// that no block carries proof of work.
#include "chain.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "chain_common.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/genesis.h"
#include "cryptonote_core/miner_tx.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "relay.h"
#include "ringct/rctCommitments.h"

namespace test_node
{
  namespace
  {
    using namespace cryptonote;

    // The limits of one block supplement, as a node applies them.
    constexpr std::uint64_t default_max_blocks = 1000;
    // Counts only the block's non-miner transactions. The test runs before a block is added, so
    // the block that crosses the limit still goes out and the next one does not.
    constexpr std::uint64_t max_supplement_txs = 20000;
    // Measured on block_record::size, so on full blobs even when the reply is pruned. 100 * 1024 *
    // 1024.
    constexpr std::uint64_t max_supplement_bytes = 104857600;
    // The transaction and byte limits apply only once this many blocks are in the reply, so a few
    // huge blocks cannot stall a syncing wallet. With blocks of 60 MB the byte limit is passed
    // after two, yet the third is still sent.
    constexpr std::uint64_t min_supplement_blocks = 3;
    constexpr std::uint64_t max_supplement_ids = 10000;
    // Unlock times below this are heights, above it Unix times.
    constexpr std::uint64_t max_block_number = 500000000;
    // The first version with RingCT outputs: the amount-0 distribution
    // starts at its first height.
    constexpr std::uint8_t first_rct_version = 4;
    constexpr std::uint64_t hard_fork_window = 10080;
    // Mined coins stay locked this many blocks after their own, as a miner
    // transaction built by the node core locks them.
    constexpr std::uint64_t mined_money_unlock_window = 60;

    // One transaction with its full blob and the split parts. `height` and `amount_indices` are
    // set by index_outputs when a block takes it, so they mean nothing while the record sits in
    // the pool; after a pop they hold old values until the next block indexes it again.
    struct tx_record : tx_parts
    {
      blobdata blob;
      std::uint64_t height = 0;
      // One entry per output, in output order: its position in the m_outputs list of its amount.
      std::vector<std::uint64_t> amount_indices;
    };

    // One block with everything the answers need precomputed. The running totals are stored per
    // block, so popping the top needs no recount: the block below already holds the totals that
    // become current.
    struct block_record
    {
      block bl;
      blobdata blob;
      crypto::hash id{};
      // Kept apart from `txids`, which lists only the other transactions; code that walks a whole
      // block has to handle both.
      crypto::hash miner_txid{};
      std::vector<crypto::hash> txids; // block order
      std::uint64_t weight = 0;
      // Bytes of the block blob, which already contains the miner transaction, plus the full blobs
      // of the other transactions.
      std::uint64_t size = 0;
      std::uint64_t rct_outputs_total = 0; // amount-0 outputs up to and with this block
      std::uint64_t coins_total = 0;       // generated coins up to and with this block
      std::uint64_t reward = 0;            // what the miner transaction pays out
    };

    // What a ring needs to know about one output. Its global index is not stored: it is the
    // record's position in its list in m_outputs.
    struct output_record
    {
      crypto::public_key key{};
      rct::key commitment{};
      std::uint64_t unlock_time = 0;
      std::uint64_t height = 0;
      crypto::hash txid{};
    };

    // A pooled transaction with the values worked out on entry and the switches a test can flip.
    // It does not hold its own id; that is the key in m_pool, and txid_of finds it.
    struct pool_record
    {
      tx_record rec;
      std::uint64_t received = 0;
      std::uint64_t weight = 0;
      std::uint64_t fee = 0;
      // Taken from a counter that only grows. The pool is a hash map with no useful order of its
      // own, so sorting by this field restores the order of arrival.
      std::uint64_t order = 0;
      // Keeps the transaction out of a mined block that would otherwise take the whole pool. It
      // stays visible in the pool, and `next_block` overrides it.
      bool held = false;
      bool double_spend_seen = false;
      bool next_block = false;
    };

    // Parses a full blob and splits it into its pruned and prunable parts.
    bool make_tx_record(const blobdata &blob, tx_record &rec, crypto::hash &txid)
    {
      rec = tx_record{};
      rec.blob = blob;
      return split_tx_blob(blob, rec, txid);
    }

    // A miner transaction of version `hf`'s form paying each of `amounts` to
    // `to` under one new transaction key.
    bool build_minted_tx(std::uint64_t height, const std::vector<std::uint64_t> &amounts,
                         const account_public_address &to, std::uint8_t hf, transaction &tx, std::string &error)
    {
      tx = transaction{};
      keypair txkey{};
      crypto::generate_keys(txkey.pub, txkey.sec);
      add_tx_pub_key_to_extra(tx, txkey.pub);
      crypto::key_derivation derivation;
      if (!crypto::generate_key_derivation(to.m_view_public_key, txkey.sec, derivation))
      {
        error = "no key derivation with the address's view key";
        return false;
      }
      // View tags go with hard fork 15 and later. Below that the tag stays zero and set_tx_out is
      // told not to use it.
      const bool use_view_tags = hf >= 15;
      // The output's position goes into the key derivation, so two equal amounts to the same
      // address still get different one-time keys under the shared transaction key.
      for (std::size_t i = 0; i < amounts.size(); ++i)
      {
        crypto::public_key key;
        if (!crypto::derive_public_key(derivation, i, to.m_spend_public_key, key))
        {
          error = "no output key with the address's spend key";
          return false;
        }
        crypto::view_tag tag{};
        if (use_view_tags)
          crypto::derive_view_tag(derivation, i, tag);
        tx_out out;
        set_tx_out(amounts[i], key, use_view_tags, tag, out);
        tx.vout.push_back(out);
      }
      tx.version = hf >= first_rct_version ? 2 : 1;
      // A height, not a time. Minted at height 100 this gives 160, and spendtime_unlocked says yes
      // once the chain has 160 blocks, that is, once block 159 is on top.
      tx.unlock_time = height + mined_money_unlock_window;
      txin_gen in;
      in.height = height;
      tx.vin.push_back(in);
      // The transaction caches its hash, and the fields above were set directly; dropping the
      // cache makes the next hash cover the finished contents.
      tx.invalidate_hashes();
      return true;
    }

    // The chain itself, which also serves as the relay_view that check_relayed_tx queries. The
    // mutex is not recursive: the private helpers and the relay callbacks run with it already
    // held, so they must not call a public method that takes it. Blocks enter through
    // append_parsed and leave through pop_top, which keep the block, transaction, output, key
    // image and pool containers in step.
    class memory_chain final : public chain, private relay_view
    {
    public:
      explicit memory_chain(const chain_options &o) : m_opt(o), m_schedule(o.first_timestamp, o.block_spacing)
      {
        m_start_time = wall_clock();
        const network_config &cfg = get_config(o.nettype);
        // The genesis block goes through the same append path as later blocks. Once the
        // constructor ends m_blocks has an element, and the unguarded front() and back() calls
        // elsewhere depend on that.
        block genesis;
        if (!generate_genesis_block(genesis, cfg.genesis_tx, cfg.genesis_nonce))
          throw std::runtime_error("the network's genesis block does not build");
        std::string error;
        if (!append_parsed(genesis, {}, error))
          throw std::runtime_error("the genesis block does not enter the chain: " + error);
      }

      // ---- daemon calls --------------------------------------------------

      bool get_blocks(const COMMAND_RPC_GET_BLOCKS_FAST::request &req,
                      COMMAND_RPC_GET_BLOCKS_FAST::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        res.daemon_time = now();
        res.current_height = m_blocks.size();
        // Level 1 or more adds the pool to the answer and level 2 asks for the pool alone, so the
        // block part below is skipped for it.
        if (req.requested_info >= 1)
          fill_pool_info(req.pool_info_since, res);
        if (req.requested_info == 2)
        {
          res.status = CORE_RPC_STATUS_OK;
          return true;
        }

        std::uint64_t start = 0;
        // A non-zero start height wins over the id history. Zero means "not given", so a caller
        // who wants blocks from the genesis on sends a history instead. A height equal to the
        // chain's size is refused, since no such block exists yet.
        if (req.start_height != 0)
        {
          if (req.start_height >= m_blocks.size())
            return failed(res, "Failed");
          start = req.start_height;
        }
        else if (!split_point(req.block_ids, start))
          return failed(res, "Failed");

        const std::uint64_t max_blocks = req.max_block_count ? req.max_block_count : default_max_blocks;
        std::uint64_t txs = 0, bytes = 0;
        // Begins at the split block itself, so the first block returned after a history is one the
        // caller already has. Start 10 on a chain of 5000 small blocks gives 10 to 1009 under the
        // default limit.
        for (std::uint64_t h = start; h < m_blocks.size(); ++h)
        {
          const std::uint64_t got = h - start;
          if (got >= max_blocks)
            break;
          if (got >= min_supplement_blocks && (txs >= max_supplement_txs || bytes >= max_supplement_bytes))
            break;
          const block_record &b = m_blocks[h];
          res.blocks.push_back(complete_entry(b, req.prune));
          COMMAND_RPC_GET_BLOCKS_FAST::block_output_indices idx;
          // Entry 0 belongs to the miner transaction. When the caller does not want it the entry
          // is left empty rather than dropped, so that entry i + 1 still matches transaction i of
          // the block.
          idx.indices.push_back({req.no_miner_tx ? std::vector<std::uint64_t>{} : m_txs.at(b.miner_txid).amount_indices});
          for (const crypto::hash &id : b.txids)
            idx.indices.push_back({m_txs.at(id).amount_indices});
          res.output_indices.push_back(std::move(idx));
          txs += b.txids.size();
          bytes += b.size;
        }
        res.start_height = start;
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_hashes(const COMMAND_RPC_GET_HASHES_FAST::request &req,
                      COMMAND_RPC_GET_HASHES_FAST::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        std::uint64_t start = 0;
        if (!split_point(req.block_ids, start))
          return failed(res, "Failed");
        // Starts with the common block like get_blocks. With 25000 blocks and a split at 0 the
        // reply holds heights 0 to 9999, and `current_height` tells the caller that more remain.
        for (std::uint64_t h = start; h < m_blocks.size() && res.m_block_ids.size() < max_supplement_ids; ++h)
          res.m_block_ids.push_back(m_blocks[h].id);
        res.start_height = start;
        res.current_height = m_blocks.size();
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_blocks_by_height(const COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request &req,
                                COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        for (std::uint64_t h : req.heights)
        {
          // All or nothing: one height past the top clears the blocks gathered so far, so a failed
          // reply carries no partial list.
          if (h >= m_blocks.size())
          {
            res.blocks.clear();
            return failed(res, "Invalid height");
          }
          res.blocks.push_back(complete_entry(m_blocks[h], false));
        }
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_outs(const COMMAND_RPC_GET_OUTPUTS_BIN::request &req,
                    COMMAND_RPC_GET_OUTPUTS_BIN::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        res.outs.reserve(req.outputs.size());
        for (const get_outputs_out &want : req.outputs)
        {
          // The reply has no index of its own and is matched to the request by position. An
          // unknown output therefore fails the whole call instead of being skipped, which would
          // shift the entries after it.
          const output_record *o = find_output(want.amount, want.index);
          if (!o)
          {
            res.outs.clear();
            return failed(res, "Failed");
          }
          COMMAND_RPC_GET_OUTPUTS_BIN::out_entry e;
          e.key = o->key;
          e.mask = o->commitment;
          // The unlock time alone, as a real node answers: an output younger
          // than the spendable age shows unlocked, and a wallet that takes
          // it into a ring is refused at relay, here as there.
          e.unlocked = spendtime_unlocked(o->unlock_time);
          e.height = o->height;
          if (req.get_txid)
            e.txid = o->txid;
          res.outs.push_back(e);
        }
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_output_distribution(const COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request &req,
                                   COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        return answer_output_distribution(
          req, res, m_blocks.size(),
          [this](std::uint64_t amount, std::uint64_t from, std::uint64_t to, std::uint64_t &start,
                 std::vector<std::uint64_t> &cumulative, std::uint64_t &base) {
            return distribution(amount, from, to, start, cumulative, base);
          });
      }

      bool get_transactions(const COMMAND_RPC_GET_TRANSACTIONS::request &req,
                            COMMAND_RPC_GET_TRANSACTIONS::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        const tx_reply_form form = reply_form(m_form, req);
        for (const std::string &text : req.txs_hashes)
        {
          // Answers from the chain first, then from the pool. An id found in neither is returned
          // in `missed_tx` as the caller wrote it, while text that is not a hash fails the call
          // and clears what was collected.
          crypto::hash id;
          if (!hex_pod(text, id))
          {
            res.txs.clear();
            res.txs_as_hex.clear();
            res.missed_tx.clear();
            return failed(res, "Failed to parse hex representation of transaction hash");
          }
          const tx_record *rec = nullptr;
          const pool_record *pooled = nullptr;
          auto chain_it = m_txs.find(id);
          if (chain_it != m_txs.end())
            rec = &chain_it->second;
          else
          {
            auto pool_it = m_pool.find(id);
            if (pool_it != m_pool.end())
            {
              pooled = &pool_it->second;
              rec = &pooled->rec;
            }
          }
          if (!rec)
          {
            res.missed_tx.push_back(text);
            continue;
          }
          COMMAND_RPC_GET_TRANSACTIONS::entry e;
          if (pooled)
          {
            e.in_pool = true;
            e.double_spend_seen = pooled->double_spend_seen;
            e.received_timestamp = pooled->received;
            e.relayed = true;
          }
          else
          {
            e.block_height = rec->height;
            // The block holding the transaction counts too: height 9 on a chain of 10 blocks is
            // one confirmation.
            e.confirmations = m_blocks.size() - rec->height;
            e.block_timestamp = m_blocks[rec->height].bl.timestamp;
            e.output_indices = rec->amount_indices;
          }
          add_tx_entry(res, std::move(e), id, rec->blob, *rec, form, req.decode_as_json);
        }
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool is_key_image_spent(const COMMAND_RPC_IS_KEY_IMAGE_SPENT::request &req,
                              COMMAND_RPC_IS_KEY_IMAGE_SPENT::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // One status per requested image in request order, so a malformed image fails the call
        // instead of leaving a gap. The chain is asked before the pool, and 0 means neither spends
        // it.
        for (const std::string &text : req.key_images)
        {
          crypto::key_image ki;
          if (!hex_pod(text, ki))
          {
            res.spent_status.clear();
            return failed(res, "Failed to parse key image");
          }
          // 1: spent by a block, 2: by a pool transaction.
          res.spent_status.push_back(m_spent.count(ki) ? 1 : pool_spends(ki) ? 2 : 0);
        }
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_transaction_pool_hashes(const COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request &,
                                       COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const pool_record *p : pool_in_order())
          res.tx_hashes.push_back(txid_of(*p));
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool send_raw_transaction(const COMMAND_RPC_SEND_RAW_TX::request &req,
                                COMMAND_RPC_SEND_RAW_TX::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        blobdata blob;
        // A refusal is reported inside `res`, so the call itself returns true here and below.
        if (!tx_blob_from_hex(req, blob, res))
          return true;
        crypto::hash txid;
        relay_verdict v;
        bool accepted = false;
        try
        {
          // Submitted as a relayed transaction, so the fee-proof start height of the options
          // applies, and without the mark that forces it into the next block.
          accepted = admit(blob, req.do_sanity_checks, false, true, txid, v);
        }
        catch (const std::exception &e)
        {
          // Starts from a fresh verdict, so flags set before the throw do not mix with the decode
          // failure.
          v = relay_verdict{};
          v.tvc.m_verification_failed = true;
          v.reason = std::string("transaction does not decode: ") + e.what();
        }
        if (!accepted)
        {
          fill_refusal(v, res);
          return true;
        }
        // Only echoed back: by now the transaction is in the pool whatever the flag says.
        res.not_relayed = req.do_not_relay;
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_info(const COMMAND_RPC_GET_INFO::request &, COMMAND_RPC_GET_INFO::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::uint64_t h = m_blocks.size();
        const std::size_t median = get_min_block_weight(m_opt.major_version);
        res.height = h;
        res.target_height = h;
        // Every block of this chain has difficulty 1: the cumulative one is
        // the height.
        set_difficulty(1, res.difficulty, res.wide_difficulty, res.difficulty_top64);
        res.target = target_seconds();
        // m_txs holds one miner transaction for each block, the genesis one included, so taking
        // off the block count leaves the others. With 10 blocks and 13 records the answer is 3.
        res.tx_count = m_txs.size() - h; // miner transactions do not count
        res.tx_pool_size = m_pool.size();
        res.mainnet = m_opt.nettype == MAINNET;
        res.testnet = m_opt.nettype == TESTNET;
        res.stagenet = m_opt.nettype == STAGENET;
        res.nettype = res.mainnet ? "mainnet" : res.testnet ? "testnet" : res.stagenet ? "stagenet" : "fakechain";
        res.top_block_hash = pod_hex(m_blocks.back().id);
        // With h blocks the sum is h, the same value header(h - 1) gives for the top block.
        set_difficulty(h, res.cumulative_difficulty, res.wide_cumulative_difficulty, res.cumulative_difficulty_top64);
        res.block_size_limit = res.block_weight_limit = 2 * median;
        res.block_size_median = res.block_weight_median = median;
        res.adjusted_time = now();
        res.start_time = m_start_time;
        res.version = "0.1.0-loopback";
        res.synchronized = true;
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_version(const COMMAND_RPC_GET_VERSION::request &, COMMAND_RPC_GET_VERSION::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        fill_version(res, m_blocks.size(), m_opt.major_version);
        return true;
      }

      bool hard_fork_info(const COMMAND_RPC_HARD_FORK_INFO::request &req,
                          COMMAND_RPC_HARD_FORK_INFO::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // Version 0 asks about the version the chain runs.
        const std::uint8_t asked = req.version ? req.version : m_opt.major_version;
        res.version = m_opt.major_version;
        res.enabled = asked <= m_opt.major_version;
        res.window = hard_fork_window;
        // The subtraction cannot wrap, as the genesis block is there from the start. A fresh chain
        // shows 0 votes and one of 20000 blocks shows the full window of 10080.
        res.votes = static_cast<std::uint32_t>(std::min<std::uint64_t>(m_blocks.size() - 1, hard_fork_window));
        res.threshold = 0;
        res.voting = m_opt.major_version;
        res.state = 0;
        res.earliest_height = earliest_height_for(asked);
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_fee_estimate(const COMMAND_RPC_GET_BASE_FEE_ESTIMATE::request &,
                            COMMAND_RPC_GET_BASE_FEE_ESTIMATE::response &res) override
      {
        // No lock here: the options are const and set before the object can be shared. A base fee
        // of 10 gives 10, 40, 200 and 1660.
        const std::uint64_t f = m_opt.fee_per_byte;
        res.fee = f;
        res.quantization_mask = m_opt.fee_quantization_mask;
        // One fee per priority, the lowest first.
        res.fees = {f, 4 * f, 20 * f, 166 * f};
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_output_histogram(const COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request &req,
                                COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::uint64_t> amounts = req.amounts;
        // An empty request means all amounts present. unindex_outputs erases a list once it is
        // empty, so no amount without outputs turns up here. An amount the caller names does get
        // an entry with zero counts, if histogram_keeps lets it through.
        if (amounts.empty())
          for (const auto &kv : m_outputs)
            amounts.push_back(kv.first);
        const std::uint64_t h = m_blocks.size();
        for (std::uint64_t amount : amounts)
        {
          COMMAND_RPC_GET_OUTPUT_HISTOGRAM::histogram_entry e;
          e.amount = amount;
          auto it = m_outputs.find(amount);
          if (it != m_outputs.end())
            for (const output_record &o : it->second)
            {
              ++e.total_instances;
              // Younger outputs do not count: no wallet spends them yet.
              if (o.height + spendable_age <= h)
                ++e.unlocked_instances;
              // A cutoff of 0 turns the recent count off; without that test each output would
              // count as recent.
              if (req.recent_cutoff && m_blocks[o.height].bl.timestamp >= req.recent_cutoff)
                ++e.recent_instances;
            }
          if (histogram_keeps(req, e))
            res.histogram.push_back(e);
        }
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_txpool_backlog(const COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG::request &,
                              COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::uint64_t t = now();
        // The age is clamped at 0. set_daemon_time can put the clock before a receive time, and
        // the unsigned subtraction would then wrap to a huge age.
        for (const pool_record *p : pool_in_order())
          res.backlog.push_back({p->weight, p->fee, p->received < t ? t - p->received : 0});
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_block_header_by_height(const COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request &req,
                                      COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        return answer_header_by_height(req, res, m_blocks.size(), [this](std::uint64_t h) { return header(h); });
      }

      bool get_block_headers_range(const COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::request &req,
                                   COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        return answer_headers_range(req, res, m_blocks.size(), [this](std::uint64_t h) { return header(h); });
      }

      bool start_mining(const COMMAND_RPC_START_MINING::request &req,
                        COMMAND_RPC_START_MINING::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_mining.start(req, m_opt.nettype, res);
      }

      bool stop_mining(const COMMAND_RPC_STOP_MINING::request &, COMMAND_RPC_STOP_MINING::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_mining.stop(res);
      }

      bool mining_status(const COMMAND_RPC_MINING_STATUS::request &,
                         COMMAND_RPC_MINING_STATUS::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_mining.fill_status(res);
        res.pow_algorithm = "RandomX";
        res.block_target = static_cast<std::uint32_t>(target_seconds());
        res.block_reward = m_blocks.back().reward;
        set_difficulty(1, res.difficulty, res.wide_difficulty, res.difficulty_top64);
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool save_bc(const COMMAND_RPC_SAVE_BC::request &, COMMAND_RPC_SAVE_BC::response &res) override
      {
        // There is nothing to write out, as the chain lives in memory only.
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      // ---- control -------------------------------------------------------

      bool mine(std::uint64_t count, const account_public_address &miner, bool include_pool,
                std::vector<crypto::hash> &block_ids, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // Only the first block of the batch may take pool transactions, those marked for the next
        // block included; the later ones carry just their miner transaction. Mining 3 with the
        // pool puts the eligible ones in block 1 and leaves blocks 2 and 3 empty.
        return mine_blocks(miner, count, block_ids, error,
                           [&](std::uint64_t i, crypto::hash &id, std::string &why) {
                             return mine_one(miner, i == 0, include_pool && i == 0, nullptr, id, why);
                           });
      }

      bool mint(const account_public_address &to, const std::vector<std::uint64_t> &amounts, crypto::hash &block_id,
                std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!check_miner_keys(to, error))
          return false;
        if (amounts.empty())
        {
          error = "a mint needs at least one amount";
          return false;
        }
        std::uint64_t total = 0;
        for (std::uint64_t a : amounts)
        {
          // A zero output pays nothing, and a total past 64 bits would wrap
          // the chain's count of generated coins.
          if (a == 0 || a > std::numeric_limits<std::uint64_t>::max() - total)
          {
            error = "mint amounts must be non-zero and add up within 64 bits";
            return false;
          }
          total += a;
        }
        // A minted block takes no fees, so append_parsed adds the full total to the generated
        // coins. Checking here, before a block is built, keeps that sum from wrapping.
        if (total > std::numeric_limits<std::uint64_t>::max() - m_blocks.back().coins_total)
        {
          error = "the mint would take the generated coins past 64 bits";
          return false;
        }
        // Passing `first` as false keeps the pool out of the block: a transaction marked for the
        // next block waits for the next mine call, not for a mint.
        return mine_one(to, false, false, &amounts, block_id, error);
      }

      bool pop(std::uint64_t count, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!pop_keeps_genesis(count, m_blocks.size(), error))
          return false;
        // Each popped block's transactions go back to the pool, except the miner transaction. The
        // block schedule is not wound back, so a replacement block takes the next planned
        // timestamp and not that of the popped one.
        for (std::uint64_t i = 0; i < count; ++i)
          pop_top();
        return true;
      }

      void set_block_timestamps(std::uint64_t next_timestamp, std::uint64_t spacing) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_schedule.set(next_timestamp, spacing);
      }

      void set_daemon_time(std::uint64_t t) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // Zero hands the clock back to the system time; see now().
        m_fixed_time = t;
      }

      bool add_transaction(const blobdata &blob, tx_placement where, crypto::hash &txid, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        relay_verdict v;
        // Goes through the same checks as a submitted transaction, but without the sanity checks
        // and the fee-proof rule. One that is already pooled counts as a success and can still
        // gain the next-block mark.
        if (!admit(blob, false, where == tx_placement::next_block, false, txid, v))
        {
          error = v.reason.empty() ? "transaction refused" : v.reason;
          return false;
        }
        return true;
      }

      bool hold_pool_tx(const crypto::hash &txid, std::string &error) override
      {
        return with_pool_tx(txid, error, [](pool_record &p) { p.held = true; });
      }

      bool release_pool_tx(const crypto::hash &txid, std::string &error) override
      {
        return with_pool_tx(txid, error, [](pool_record &p) { p.held = false; });
      }

      bool drop_pool_tx(const crypto::hash &txid, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_pool.count(txid))
        {
          error = no_pool_tx(txid);
          return false;
        }
        // Goes through the helper that logs the departure, so that incremental pool queries report
        // the transaction as removed.
        remove_from_pool(txid);
        return true;
      }

      bool mark_double_spend_seen(const crypto::hash &txid, bool seen, std::string &error) override
      {
        return with_pool_tx(txid, error, [seen](pool_record &p) { p.double_spend_seen = seen; });
      }

      void set_tx_reply_form(tx_reply_form form) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_form = form;
      }

      bool append_block(const block_complete_entry &entry, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        return append_refusing_throws(error, [&] { return append_entry(entry, error); });
      }

      bool append_blocks(const std::vector<block_complete_entry> &entries, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const block_complete_entry &entry : entries)
        {
          // Taken before the attempt, so the message names the height the refused block would have
          // had. The blocks before it stay: with 5 blocks on the chain and a bad third entry,
          // heights 5 and 6 are appended and the error names height 7.
          const std::uint64_t h = m_blocks.size();
          if (!append_refusing_throws(error, [&] { return append_entry(entry, error); }))
          {
            error = "block at height " + std::to_string(h) + ": " + error;
            return false;
          }
        }
        return true;
      }

      bool append_entry(const block_complete_entry &entry, std::string &error)
      {
        // Expects the lock to be held although it stands among the public methods; append_block
        // and append_blocks take it first. It verifies the blobs against the block and leaves
        // changes of state to append_parsed.
        block bl;
        if (!parse_block_entry(entry, bl, error))
          return false;
        std::vector<std::pair<crypto::hash, tx_record>> txs;
        for (std::size_t i = 0; i < entry.txs.size(); ++i)
        {
          tx_record rec;
          crypto::hash id;
          // The id is computed from the blob and compared with the block's own list, so the
          // transactions must come complete and in block order.
          if (!make_tx_record(entry.txs[i].blob, rec, id) || id != bl.tx_hashes[i])
          {
            error = "transaction " + std::to_string(i) + " of the block does not match its hash";
            return false;
          }
          // Outputs are indexed by their commitments: each must have one.
          if (rec.tx.version >= 2 && rec.tx.rct_signatures.outPk.size() != rec.tx.vout.size())
          {
            error = "transaction " + std::to_string(i) + " of the block has no commitment per output";
            return false;
          }
          txs.emplace_back(id, std::move(rec));
        }
        // index_outputs recognises a miner transaction by its single coinbase input and computes
        // its commitments from the clear amounts. Anything else in this place would make it look
        // for commitments in the signature data, which the check above does not cover for the
        // miner transaction.
        if (bl.miner_tx.vin.size() != 1 || bl.miner_tx.vin[0].type() != typeid(txin_gen))
        {
          error = "the miner transaction has inputs other than one coinbase input";
          return false;
        }
        return append_parsed(bl, std::move(txs), error);
      }

      std::uint64_t height() const override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_blocks.size();
      }

      crypto::hash block_id(std::uint64_t h) const override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // A height at or past the chain's size gives the null hash and no error, so callers can
        // probe beyond the top.
        return h < m_blocks.size() ? m_blocks[h].id : crypto::null_hash;
      }

    private:
      // ---- relay view (the lock is held) -----------------------------------

      std::uint8_t hf_version() const override { return m_opt.major_version; }

      bool key_image_seen(const crypto::key_image &ki) const override { return m_spent.count(ki) || pool_spends(ki); }

      bool ring_member(std::uint64_t amount, std::uint64_t index, rct::ctkey &member, bool &unlocked,
                       std::uint64_t &height) const override
      {
        const output_record *o = find_output(amount, index);
        if (!o)
          return false;
        member.dest = rct::pk2rct(o->key);
        member.mask = o->commitment;
        // Lock state and height are handed over separately. The unlock time says nothing about the
        // output's age, so the caller needs the height to judge that.
        unlocked = spendtime_unlocked(o->unlock_time);
        height = o->height;
        return true;
      }

      std::uint64_t chain_height() const override { return m_blocks.size(); }

      std::uint64_t rct_outputs() const override
      {
        auto it = m_outputs.find(0);
        return it == m_outputs.end() ? 0 : it->second.size();
      }

      // ---- helpers (the lock is held) --------------------------------------

      static std::uint64_t wall_clock()
      {
        return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      }

      // All times given to the outside go through here, except the start time, so one fixed value
      // makes pool ages, lock times and daemon time repeatable.
      std::uint64_t now() const { return m_fixed_time ? m_fixed_time : wall_clock(); }

      std::uint64_t target_seconds() const { return m_opt.major_version < 2 ? 60 : 120; }

      std::uint64_t earliest_height_for(std::uint8_t version) const
      {
        // Takes the first row at or above the version asked, in table order. With rows (1, 0) and
        // (4, 100), version 3 gives 100. A version above all rows gives the 64-bit maximum,
        // meaning it is not scheduled.
        for (const auto &row : fork_table(m_opt.major_version))
          if (row.first >= version)
            return row.second;
        return std::numeric_limits<std::uint64_t>::max();
      }

      bool spendtime_unlocked(std::uint64_t unlock_time) const
      {
        // A height lock opens when the chain has that many blocks, which is when the next block
        // would stand at that height. A time lock opens one block target early: with a target of
        // 120 s, a lock at 1000000120 is open from 1000000000 on.
        if (unlock_time < max_block_number)
          return m_blocks.size() >= unlock_time;
        return now() + target_seconds() >= unlock_time;
      }

      const output_record *find_output(std::uint64_t amount, std::uint64_t index) const
      {
        auto it = m_outputs.find(amount);
        if (it == m_outputs.end() || index >= it->second.size())
          return nullptr;
        // Points into the vector, so it must not be kept across an append or a pop, which may move
        // or remove the record.
        return &it->second[index];
      }

      bool pool_spends(const crypto::key_image &ki) const
      {
        // Walks the whole pool on each call. There is no index of pooled key images to keep in
        // step, which is simple and enough for a test pool.
        for (const auto &kv : m_pool)
          for (const txin_v &in : kv.second.rec.tx.vin)
            if (const txin_to_key *k = boost::get<txin_to_key>(&in))
              if (k->k_image == ki)
                return true;
        return false;
      }

      crypto::hash txid_of(const pool_record &p) const
      {
        // Compares addresses, not contents: the argument has to be the element inside m_pool, as
        // pool_in_order hands out. A copy of the record would match nothing and give the null
        // hash.
        for (const auto &kv : m_pool)
          if (&kv.second == &p)
            return kv.first;
        return crypto::null_hash;
      }

      std::vector<const pool_record *> pool_in_order() const
      {
        std::vector<const pool_record *> list;
        for (const auto &kv : m_pool)
          list.push_back(&kv.second);
        // The pointers stay valid while their entries are in the map, since an unordered_map does
        // not move its elements when it grows. Erasing an entry invalidates its pointer.
        std::sort(list.begin(), list.end(), [](const pool_record *a, const pool_record *b) { return a->order < b->order; });
        return list;
      }

      template <class edit>
      bool with_pool_tx(const crypto::hash &txid, std::string &error, edit &&f)
      {
        // Takes the lock itself, unlike the helpers around it, so it is for public methods that do
        // not hold it yet.
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_pool.find(txid);
        if (it == m_pool.end())
        {
          error = no_pool_tx(txid);
          return false;
        }
        f(it->second);
        return true;
      }

      // Split point of a peer's short history: the height of its first id
      // this chain has, once the peer's last id names this genesis block.
      bool split_point(const std::list<crypto::hash> &ids, std::uint64_t &height) const
      {
        if (ids.empty() || ids.back() != m_blocks.front().id)
          return false;
        // The ids are expected newest first, so the first hit is the highest common block. A
        // history of two forked ids, then the ids of heights 5 and 0, splits at 5. The genesis id
        // tested above ends the search at the latest.
        for (const crypto::hash &id : ids)
        {
          auto it = m_heights.find(id);
          if (it != m_heights.end())
          {
            height = it->second;
            return true;
          }
        }
        return false;
      }

      bool distribution(std::uint64_t amount, std::uint64_t from, std::uint64_t to, std::uint64_t &start,
                        std::vector<std::uint64_t> &out, std::uint64_t &base) const
      {
        // Outside the fake chain the amount-0 answer begins no earlier than the first RingCT
        // height. If the fork table has no such height the start becomes the 64-bit maximum, and
        // the range test below refuses the request.
        start = amount == 0 && m_opt.nettype != FAKECHAIN ? earliest_height_for(first_rct_version) : 0;
        base = 0;
        if (to < from)
          return false;
        start = std::max(start, from);
        out.clear();
        const std::uint64_t h = m_blocks.size();
        // Refuses a range that reaches past the top or ends before the raised start. This also
        // keeps `to - start + 1` further down at 1 or more.
        if (std::max(start, to) >= h || to < start)
          return false;
        if (amount == 0)
        {
          // Reads one block before the range to learn the base. With start 5, end 7 and totals 40,
          // 42, 45, 45 at heights 4 to 7, the list becomes 42, 45, 45 and the base 40. From height
          // 0 there is no block before, and the base stays 0.
          for (std::uint64_t i = start == 0 ? 0 : start - 1; i <= to; ++i)
            out.push_back(m_blocks[i].rct_outputs_total);
          if (start > 0)
          {
            base = out.front();
            out.erase(out.begin());
          }
          return true;
        }
        // Cumulative from the chain's start, so entry 0 includes every
        // output below the start height.
        out.assign(to - start + 1, 0);
        auto it = m_outputs.find(amount);
        if (it != m_outputs.end())
          for (const output_record &o : it->second)
          {
            // Stopping early is right because outputs are appended block by block, so each list is
            // in height order.
            if (o.height > to)
              break;
            // With start 5, end 7 and outputs at heights 2, 5, 6 and 6, the counts are 2, 2, 0,
            // and the pass below turns them into 2, 4, 4.
            ++out[o.height < start ? 0 : o.height - start];
          }
        for (std::size_t i = 1; i < out.size(); ++i)
          out[i] += out[i - 1];
        return true;
      }

      block_complete_entry complete_entry(const block_record &b, bool prune) const
      {
        block_complete_entry e;
        e.pruned = prune;
        e.block = b.blob;
        e.block_weight = b.weight;
        // The miner transaction is not listed, since it travels inside the block blob. A pruned
        // entry carries the hash of its missing part, without which the receiver could not
        // recompute the transaction id.
        for (const crypto::hash &id : b.txids)
        {
          const tx_record &t = m_txs.at(id);
          if (prune)
            e.txs.push_back(tx_blob_entry{t.pruned, t.prunable_hash});
          else
            e.txs.push_back(tx_blob_entry{t.blob, crypto::hash{}});
        }
        return e;
      }

      block_header_response header(std::uint64_t h) const
      {
        // The height is not checked here; callers pass one below the chain's size.
        const block_record &b = m_blocks[h];
        block_header_response r;
        fill_header_of_block(b.bl, b.id, h, m_blocks.size(), r);
        set_difficulty(1, r.difficulty, r.wide_difficulty, r.difficulty_top64);
        // Each block adds 1, so the genesis block has 1 and height h has h + 1.
        set_difficulty(h + 1, r.cumulative_difficulty, r.wide_cumulative_difficulty, r.cumulative_difficulty_top64);
        r.reward = b.reward;
        r.block_size = b.size;
        r.block_weight = b.weight;
        r.long_term_weight = b.weight;
        r.miner_tx_hash = pod_hex(b.miner_txid);
        return r;
      }

      void fill_pool_info(std::uint64_t since, COMMAND_RPC_GET_BLOCKS_FAST::response &res) const
      {
        // Receive times are compared inclusively: a transaction that arrived
        // in the second of the previous reply is sent again, never missed.
        res.pool_info_extent = since == 0 ? 2 : 1;
        for (const pool_record *p : pool_in_order())
        {
          if (since != 0 && p->received < since)
            continue;
          const crypto::hash id = txid_of(*p);
          // A limit of 0 means none. Past the limit only the id is sent, and the wallet can fetch
          // the rest with get_transactions: with a limit of 2 and five new ones, two go in full
          // and three as ids.
          if (m_opt.max_pool_txs_in_full && res.added_pool_txs.size() >= m_opt.max_pool_txs_in_full)
            res.remaining_added_pool_txids.push_back(id);
          else
            res.added_pool_txs.push_back({id, p->rec.blob, p->double_spend_seen});
        }
        // The first query gets the whole pool and has nothing to take back, so departures are sent
        // only to callers who give a time.
        if (since != 0)
          for (const auto &gone : m_removed)
            if (gone.second >= since)
              res.removed_pool_txids.push_back(gone.first);
      }

      // Checks a transaction and pools it; with `next_block` the next mined
      // block takes it whatever the mine call asks. The fee-proof rule is for
      // `relayed` ones: a test's own transactions may predate it.
      bool admit(const blobdata &blob, bool sanity_checks, bool next_block, bool relayed, crypto::hash &txid,
                 relay_verdict &v)
      {
        pool_record p;
        if (!make_tx_record(blob, p.rec, txid))
        {
          v.tvc.m_verification_failed = true;
          v.reason = "Failed to parse transaction";
          return false;
        }
        if (m_txs.count(txid))
        {
          v.tvc.m_verification_failed = true;
          v.tvc.m_double_spend = true;
          v.reason = "transaction is already in the chain";
          return false;
        }
        auto existing = m_pool.find(txid);
        if (existing != m_pool.end())
        {
          // A repeated submission can set the mark but not clear it, so relaying a transaction
          // again does not undo a test's request for the next block.
          existing->second.next_block = existing->second.next_block || next_block;
          return true;
        }
        relay_rules rules;
        rules.fee_per_byte = m_opt.fee_per_byte;
        rules.fee_quantization_mask = m_opt.fee_quantization_mask;
        rules.sanity_checks = sanity_checks;
        // The maximum puts the start height out of reach of any chain here, which turns the rule
        // off for a test's own transactions.
        rules.fee_proof_start_height =
            relayed ? m_opt.fee_proof_start_height : std::numeric_limits<std::uint64_t>::max();
        // The check gets a copy, so whatever it does to its argument, the record keeps the
        // transaction as parsed.
        transaction checked = p.rec.tx;
        // Passes this object as the relay view. The check calls back into key_image_seen,
        // ring_member and the others while the lock is held, which is why those do not take it.
        v = check_relayed_tx(checked, blob, *this, rules, m_ver_cache);
        if (v.tvc.m_verification_failed)
          return false;
        // Filled in only after acceptance, so a refused transaction uses up no order number and
        // leaves the pool unchanged.
        p.received = now();
        p.weight = get_transaction_weight(p.rec.tx, blob.size());
        p.fee = get_tx_fee_or_zero(p.rec.tx);
        p.order = m_pool_order++;
        p.next_block = next_block;
        m_pool.emplace(txid, std::move(p));
        return true;
      }

      void remove_from_pool(const crypto::hash &txid)
      {
        // Logs only a real removal; an unknown id leaves no trace for the incremental queries.
        if (m_pool.erase(txid))
          m_removed.emplace_back(txid, now());
      }

      bool conflicts(const transaction &tx, std::unordered_set<crypto::key_image> &taken) const
      {
        // True if an input spends a key image spent on the chain or listed in `taken`. It only
        // reads `taken`: the caller adds a transaction's images after accepting it, so that of two
        // pooled rivals the earlier one wins.
        for (const txin_v &in : tx.vin)
          if (const txin_to_key *k = boost::get<txin_to_key>(&in))
            if (m_spent.count(k->k_image) || taken.count(k->k_image))
              return true;
        return false;
      }

      // With `minted` the miner transaction pays those amounts to `miner`
      // instead of the reward.
      bool mine_one(const account_public_address &miner, bool first, bool include_pool,
                    const std::vector<std::uint64_t> *minted, crypto::hash &id, std::string &error)
      {
        std::vector<std::pair<crypto::hash, tx_record>> txs;
        std::unordered_set<crypto::key_image> taken;
        std::uint64_t fees = 0, weight = 0;
        if (first)
          for (const pool_record *p : pool_in_order())
          {
            // The next-block mark beats both `held` and a mine call without the pool. A rival of a
            // transaction already picked is passed over here and leaves the pool in append_parsed,
            // when the new block makes it a double spend.
            if (!(p->next_block || (include_pool && !p->held)) || conflicts(p->rec.tx, taken))
              continue;
            for (const txin_v &in : p->rec.tx.vin)
              taken.insert(boost::get<txin_to_key>(in).k_image);
            fees += p->fee;
            weight += p->weight;
            // Copied, not moved: the pool keeps its record until append_parsed has accepted the
            // block, so a failure loses nothing.
            txs.emplace_back(txid_of(*p), p->rec);
          }

        // A reference into m_blocks, which append_parsed may reallocate. It must not be used after
        // that call, and the new id is therefore read from back() again.
        const block_record &top = m_blocks.back();
        const std::size_t median = get_min_block_weight(m_opt.major_version);
        block bl;
        bl.major_version = m_opt.major_version;
        bl.minor_version = m_opt.major_version;
        bl.timestamp = m_schedule.timestamp(now());
        bl.prev_id = top.id;
        bl.nonce = 0;
        // Before RingCT a reward goes out as one output per decimal digit,
        // never merged into one.
        const std::size_t max_outs = m_opt.major_version >= 4 ? 1 : 999;
        if (minted)
        {
          if (!build_minted_tx(m_blocks.size(), *minted, miner, m_opt.major_version, bl.miner_tx, error))
            return false;
        }
        else if (!construct_miner_tx(m_blocks.size(), median, top.coins_total, weight, fees, miner, bl.miner_tx,
                                blobdata(), max_outs, m_opt.major_version))
        {
          error = "the miner transaction does not build";
          return false;
        }
        for (const auto &t : txs)
          bl.tx_hashes.push_back(t.first);
        // The id has to cover the transaction list just filled in, so any cached hash is dropped
        // first.
        bl.invalidate_hashes();
        if (!append_parsed(bl, std::move(txs), error))
          return false;
        // Moves on only after the block is in, so a refused block does not use up a planned
        // timestamp.
        m_schedule.advance();
        id = m_blocks.back().id;
        return true;
      }

      void index_outputs(const crypto::hash &txid, tx_record &rec, std::uint64_t h, std::uint64_t &rct_outs)
      {
        const transaction &tx = rec.tx;
        rec.height = h;
        rec.amount_indices.clear();
        for (std::size_t i = 0; i < tx.vout.size(); ++i)
        {
          output_record o;
          get_output_public_key(tx.vout[i], o.key);
          const bool rct = tx.version >= 2;
          // Outputs of version 2 transactions share the list of amount 0, even a miner's, whose
          // amount is in the clear. A version 2 miner output of 600 is filed under 0 with a
          // commitment to 600.
          const std::uint64_t amount = rct ? 0 : tx.vout[i].amount;
          // Clear amounts, whether from version 1 or from a miner transaction, get the commitment
          // anyone can compute from the amount. Hidden ones take theirs from the signature data,
          // one per output.
          if (!rct)
            o.commitment = rct::zeroCommit(tx.vout[i].amount);
          else if (tx.vin.size() == 1 && tx.vin[0].type() == typeid(txin_gen))
            o.commitment = rct::zeroCommit(tx.vout[i].amount);
          else
            o.commitment = tx.rct_signatures.outPk[i].mask;
          o.unlock_time = tx.unlock_time;
          o.height = h;
          o.txid = txid;
          std::vector<output_record> &list = m_outputs[amount];
          // Read before the push, so it is the new record's own position: in a list of 7 the
          // output gets index 7.
          rec.amount_indices.push_back(list.size());
          list.push_back(o);
          // Counts what goes into the amount-0 list, so a block's running total equals that list's
          // length when the block was the top.
          if (amount == 0)
            ++rct_outs;
        }
        for (const txin_v &in : tx.vin)
          if (const txin_to_key *k = boost::get<txin_to_key>(&in))
            m_spent.insert(k->k_image);
      }

      void unindex_outputs(const tx_record &rec)
      {
        const transaction &tx = rec.tx;
        // Pops from the back of each list without looking at what it removes. That is right only
        // for the transaction indexed last, so callers undo transactions in the reverse of the
        // order in which index_outputs saw them.
        for (std::size_t i = tx.vout.size(); i-- > 0;)
        {
          const std::uint64_t amount = tx.version >= 2 ? 0 : tx.vout[i].amount;
          std::vector<output_record> &list = m_outputs[amount];
          list.pop_back();
          // An empty list is erased so that the amount no longer shows in a histogram of all
          // amounts.
          if (list.empty())
            m_outputs.erase(amount);
        }
        for (const txin_v &in : tx.vin)
          if (const txin_to_key *k = boost::get<txin_to_key>(&in))
            m_spent.erase(k->k_image);
      }

      // Appends a block whose transactions are given in its own order. The
      // block is not checked beyond its parent and its transactions' ids.
      bool append_parsed(const block &bl, std::vector<std::pair<crypto::hash, tx_record>> txs, std::string &error)
      {
        // All refusals come before the first change of state, at the index_outputs call for the
        // miner transaction. A block turned down here leaves the chain, the outputs and the pool
        // as they were.
        const std::uint64_t h = m_blocks.size();
        if (h > 0 && bl.prev_id != m_blocks.back().id)
        {
          error = "the block's parent is not the top block";
          return false;
        }
        // Collects the key images of the block's earlier transactions, so that two of them cannot
        // spend the same one even though neither is in m_spent yet.
        std::unordered_set<crypto::key_image> taken;
        for (const auto &t : txs)
          if (m_txs.count(t.first) || conflicts(t.second.tx, taken))
          {
            error = "transaction " + pod_hex(t.first) + " is already in the chain or spends a spent key image";
            return false;
          }
          else
            for (const txin_v &in : t.second.tx.vin)
              if (const txin_to_key *k = boost::get<txin_to_key>(&in))
                taken.insert(k->k_image);

        block_record b;
        b.bl = bl;
        if (!block_to_blob(bl, b.blob))
        {
          error = "the block does not serialise";
          return false;
        }
        b.id = get_block_hash_value(bl);
        if (m_heights.count(b.id))
        {
          error = "the block is already in the chain";
          return false;
        }
        // Made from the block's own miner transaction by serialising and parsing it again, which
        // gives it the same kind of record, with blob and id, as the others.
        tx_record miner;
        if (!make_tx_record(tx_to_blob(bl.miner_tx), miner, b.miner_txid))
        {
          error = "the miner transaction does not parse";
          return false;
        }
        b.reward = outputs_total(miner.tx);
        std::uint64_t fees = 0;
        b.size = b.blob.size();
        b.weight = get_transaction_weight(miner.tx, miner.blob.size());
        for (const auto &t : txs)
        {
          fees += get_tx_fee_or_zero(t.second.tx);
          b.size += t.second.blob.size();
          b.weight += get_transaction_weight(t.second.tx, t.second.blob.size());
        }
        const std::uint64_t before = h ? m_blocks.back().coins_total : 0;
        // Fees are coins that existed before, so they do not count as generated. With 1000 before,
        // a reward of 605 and fees of 5, the total becomes 1600. A miner paying out less than the
        // fees adds 0 and does not wrap.
        b.coins_total = before + (b.reward > fees ? b.reward - fees : 0);
        std::uint64_t rct_outs = h ? m_blocks.back().rct_outputs_total : 0;

        // The miner transaction is indexed first and the others follow in block order. This fixes
        // the global output indices, and pop_top relies on exactly this order when it undoes them.
        index_outputs(b.miner_txid, miner, h, rct_outs);
        m_txs.emplace(b.miner_txid, std::move(miner));
        for (auto &t : txs)
        {
          index_outputs(t.first, t.second, h, rct_outs);
          b.txids.push_back(t.first);
          // Mined out of the pool: an incremental pool query reports it gone.
          if (m_pool.erase(t.first))
            m_removed.emplace_back(t.first, now());
          m_txs.emplace(t.first, std::move(t.second));
        }
        // Pool transactions the block made double spends leave the pool too.
        for (auto it = m_pool.begin(); it != m_pool.end();)
        {
          // Empty on purpose: the block's key images are in m_spent by now, so the chain alone
          // decides which pooled transactions have become double spends.
          std::unordered_set<crypto::key_image> none;
          if (conflicts(it->second.rec.tx, none))
          {
            m_removed.emplace_back(it->first, now());
            it = m_pool.erase(it);
          }
          else
            ++it;
        }
        b.rct_outputs_total = rct_outs;
        // The height was fixed at the top as the old size, so it is the position the block takes
        // in the push below.
        m_heights.emplace(b.id, h);
        m_blocks.push_back(std::move(b));
        return true;
      }

      void pop_top()
      {
        // Undoes append_parsed back to front: the transactions from last to first, then the miner
        // transaction, because unindex_outputs can only remove what was indexed last.
        block_record b = std::move(m_blocks.back());
        m_blocks.pop_back();
        m_heights.erase(b.id);
        const std::uint64_t t = now();
        for (std::size_t i = b.txids.size(); i-- > 0;)
        {
          auto it = m_txs.find(b.txids[i]);
          unindex_outputs(it->second);
          // A fresh record: the transaction returns with no hold, double-spend or next-block mark,
          // a new receive time, and no new relay check, as it has already been in a block.
          pool_record p;
          // Moved only after the outputs and key images are undone, since unindex_outputs still
          // reads the transaction from the record.
          p.rec = std::move(it->second);
          p.received = t;
          p.weight = get_transaction_weight(p.rec.tx, p.rec.blob.size());
          p.fee = get_tx_fee_or_zero(p.rec.tx);
          // The walk runs backwards, so the block's last transaction gets the lowest number and
          // comes first in the pool order.
          p.order = m_pool_order++;
          m_pool.emplace(b.txids[i], std::move(p));
          m_txs.erase(it);
        }
        auto miner = m_txs.find(b.miner_txid);
        unindex_outputs(miner->second);
        // A miner transaction is valid only in its own block, so it is dropped and not pooled.
        m_txs.erase(miner);
      }

      const chain_options m_opt;
      mutable std::mutex m_lock;
      // The position is the height, so the size is one more than the top height.
      std::vector<block_record> m_blocks;
      // The reverse of m_blocks, from id to height. It serves the split point and catches a block
      // appended twice.
      std::unordered_map<crypto::hash, std::uint64_t> m_heights;
      // Transactions in blocks, miner ones included. A transaction is here or in m_pool, not in
      // both.
      std::unordered_map<crypto::hash, tx_record> m_txs;
      // Keyed by amount, with 0 for RingCT. An output's position in its list is the global index
      // wallets refer to, so records are only added and removed at the end.
      std::map<std::uint64_t, std::vector<output_record>> m_outputs;
      // Spent by blocks only. Images spent in the pool are looked up by pool_spends, so that the
      // two cases can be told apart.
      std::unordered_set<crypto::key_image> m_spent;
      std::unordered_map<crypto::hash, pool_record> m_pool;
      std::vector<std::pair<crypto::hash, std::uint64_t>> m_removed; // (id, time it left the pool)
      std::uint64_t m_pool_order = 0;
      rct_ver_cache_t m_ver_cache;
      tx_reply_form m_form = tx_reply_form::as_requested;
      block_schedule m_schedule;
      std::uint64_t m_fixed_time = 0;
      std::uint64_t m_start_time = 0;
      mining_record m_mining;
    };
  }

  std::unique_ptr<chain> make_memory_chain(const chain_options &options)
  {
    return std::make_unique<memory_chain>(options);
  }
}
