// The loopback node's chain over the node core. Every daemon call goes to the
// core's own queries with private transactions included (the node is the
// tests' own, unrestricted); blocks are mined as the node's miner mines them
// (the core's template, a nonce over the core's hash function, the block
// handed back), so the wallet meets real pool admission, block acceptance
// and reorganisation.
//
// The controls the tests need and a node has no command for work on the
// pool's records: a held transaction's record names the top block as the
// one it last failed on just before each block is mined, and the template
// filler passes over such a record without checking it again, while every
// query still lists the transaction as it is.
#include "core_chain.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <boost/filesystem.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include "blockchain_db/blockchain_db.h"
#include "chain_common.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/miner.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/pow.h"
#include "cryptonote_core/tx_pool.h"
#include "cryptonote_core/tx_sanity_check.h"
#include "relay.h"

namespace test_node
{
  namespace
  {
    using namespace cryptonote;
    namespace fs = boost::filesystem;

    // The limits of one block supplement, as a node applies them.
    constexpr std::uint64_t default_max_blocks = 1000;
    // A request's own max_block_count replaces the block limit above, but nothing in a request
    // changes this one; get_blocks passes it as it stands.
    constexpr std::uint64_t max_supplement_txs = 20000;
    // Whole pool transactions in one "/getblocks.bin" reply when the options
    // set no limit.
    constexpr std::size_t default_max_pool_txs = 100000;

    // The node's clock: 0 follows the wall clock. The chain's clock hook is
    // one per process, and so is this.
    std::atomic<std::uint64_t> fixed_daemon_time{0};
    // Core chains alive: the hook points at the node's clock while any is.
    std::atomic<int> clock_users{0};

    // Stands in for the chain's wall clock once set_chain_clock has been given its address, and
    // also supplies daemon_time and the clock that the block schedule is asked with, so replies
    // and mined blocks agree on what time it is.
    std::uint64_t daemon_clock()
    {
      // Read once into a local: another thread may store a new value between the test and the
      // return, and a second load could then hand out the 0 that means "wall clock".
      const std::uint64_t fixed = fixed_daemon_time.load();
      if (fixed)
        return fixed;
      const std::time_t now = std::time(nullptr);
      // std::time reports failure as -1, which as an unsigned number would be a moment in the far
      // future; it becomes 0 instead.
      return now < 0 ? 0 : static_cast<std::uint64_t>(now);
    }

    // The verdict's flags named as the node names a refusal; a refusal no
    // flag explains still says that the core refused it.
    relay_verdict verdict_of(const tx_verification_context &tvc, bool sanity_check_failed = false)
    {
      // The full context is kept beside the text, so a caller can still read the single flags
      // after the reason has been put together.
      relay_verdict v;
      v.tvc = tvc;
      v.sanity_check_failed = sanity_check_failed;
      // Pairs of member pointer and phrase, walked in this order, so the order here is the order
      // of the phrases in a reason that names several flags.
      static const std::pair<bool tx_verification_context::*, const char *> phrases[] = {
        {&tx_verification_context::m_low_mixin, "bad ring size"},
        {&tx_verification_context::m_double_spend, "double spend"},
        {&tx_verification_context::m_invalid_input, "invalid input"},
        {&tx_verification_context::m_invalid_output, "invalid output"},
        {&tx_verification_context::m_too_few_outputs, "too few outputs"},
        {&tx_verification_context::m_too_big, "too big"},
        {&tx_verification_context::m_overspend, "overspend"},
        {&tx_verification_context::m_fee_too_low, "fee too low"},
        {&tx_verification_context::m_tx_extra_too_big, "tx extra too big"},
        {&tx_verification_context::m_nonzero_unlock_time, "nonzero unlock time"},
      };
      // Phrases are joined with a comma: with m_double_spend and m_fee_too_low set, the reason
      // becomes "double spend, fee too low". The separator is left out while the reason is still
      // empty.
      for (const auto &p : phrases)
        if (tvc.*p.first)
          v.reason += (v.reason.empty() ? "" : ", ") + std::string(p.second);
      if (sanity_check_failed)
        v.reason += (v.reason.empty() ? "" : ", ") + std::string("tx sanity check failed");
      // Reached when neither a listed flag nor the sanity check put a word in, so the reason is
      // not empty in any verdict this function returns.
      if (v.reason.empty())
        v.reason = tvc.m_verification_impossible ? "transaction verification impossible"
                                                 : "transaction verification failed";
      return v;
    }

    // Builds the command line that the constructor parses with the core's own option table, so the
    // core starts as a node started by hand would. With a fixed difficulty of 1 practically the
    // first nonce tried meets the target, which keeps mining in tests quick.
    std::vector<std::string> core_arguments(const chain_options &o, const std::string &data_dir)
    {
      // The store in the folder is kept: a fresh folder has none to keep,
      // and a given one holds the chain to come back to.
      return {"--regtest",
              "--regtest-hard-fork-version",
              std::to_string(static_cast<unsigned>(o.major_version)),
              "--fixed-difficulty",
              "1",
              "--offline",
              "--check-updates",
              "disabled",
              "--keep-fakechain",
              "--data-dir",
              data_dir};
    }

    // Answers daemon calls and test controls from one core instance. The public methods that touch
    // the core or the members take m_lock once at their start, and the private helpers rely on it
    // being held. The mutex is not recursive, so a helper must not call back into a public method
    // such as height() or block_id(), or it would block itself. Mining goes through mine_one,
    // which first marks pool records with mark_left_out; ready-made blocks come in through
    // append_batch. Both end in the core's own block acceptance.
    class core_chain final : public chain
    {
    public:
      // The order matters: the folder is chosen, a store is copied in, the clock hook is set, and
      // the core opens the folder last. It throws std::runtime_error when the copy fails or the
      // core does not start.
      core_chain(const chain_options &o, const std::string &data_dir, const std::string &store_to_copy)
        : m_opt(o), m_schedule(o.first_timestamp, o.block_spacing)
      {
        if (data_dir.empty())
        {
          // An empty data_dir asks for a throwaway folder with a random name, so chains running
          // side by side do not share a store. Just this case sets m_remove_data_dir; a folder
          // named by the caller is left in place by close().
          m_data_dir = fs::temp_directory_path() / fs::unique_path("test-node-core-%%%%-%%%%-%%%%");
          m_remove_data_dir = true;
        }
        else
          m_data_dir = data_dir;
        // Must come before the core's init, which would otherwise create a store of its own in the
        // folder.
        if (!store_to_copy.empty())
          copy_store(store_to_copy);
        // The increment yields the old count, so the hook is set by the chain that takes the count
        // from 0 to 1. A second chain alive at the same time finds 1 and leaves the hook as it is.
        if (clock_users++ == 0)
          set_chain_clock(&daemon_clock);
        // Remembers that this object holds one count, so close() gives back exactly one however
        // often it runs.
        m_uses_clock = true;

        boost::program_options::options_description desc;
        core::init_options(desc);
        boost::program_options::variables_map vm;
        std::vector<std::string> args = core_arguments(o, m_data_dir.string());
        boost::program_options::store(boost::program_options::command_line_parser(args).options(desc).run(), vm);
        boost::program_options::notify(vm);
        m_core.reset(new core(nullptr));
        bool started = false;
        try
        {
          // The core can fail in two ways, by throwing or by returning false. Both are turned into
          // a std::runtime_error below, after the same clean-up.
          started = m_core->init(vm, nullptr, nullptr, false);
        }
        catch (const std::exception &e)
        {
          // No destructor runs for an object whose constructor throws, so the core, the clock
          // count and a throwaway folder have to be given back here by hand.
          close();
          throw std::runtime_error(std::string("the node core does not start: ") + e.what());
        }
        if (!started)
        {
          close();
          throw std::runtime_error("the node core does not start over " + m_data_dir.string());
        }
      }

      ~core_chain() override { close(); }

      // ---- daemon calls --------------------------------------------------

      bool get_blocks(const COMMAND_RPC_GET_BLOCKS_FAST::request &req,
                      COMMAND_RPC_GET_BLOCKS_FAST::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        res.daemon_time = daemon_clock();
        res.current_height = m_core->get_current_blockchain_height();
        // requested_info chooses the parts of the reply: 0 gives blocks alone, 1 gives blocks and
        // pool, 2 gives the pool alone and leaves before the block search.
        if (req.requested_info >= 1 && !fill_pool_info(req.pool_info_since, res))
          return failed(res, "Failed");
        if (req.requested_info == 2)
        {
          res.status = CORE_RPC_STATUS_OK;
          return true;
        }

        Blockchain::block_supplement blocks;
        std::uint64_t total_height = 0, start = 0;
        const std::uint64_t max_blocks = req.max_block_count ? req.max_block_count : default_max_blocks;
        // The search sets `start` to the height of the first block it returns, and the loop below
        // counts heights from there. It also reports the chain height, which replaces the value
        // filled in above.
        if (!m_core->find_blockchain_supplement(req.start_height, req.block_ids, blocks, total_height, start,
                                                req.prune, true, max_blocks, max_supplement_txs))
          return failed(res, "Failed");
        const BlockchainDB &db = storage().get_db();
        for (auto &b : blocks)
        {
          block_complete_entry e;
          e.pruned = req.prune;
          e.block = std::move(b.first.first);
          // The entry is pushed at the end of the round, so the number of blocks already in the
          // reply is this block's offset. With start 100 and two entries pushed, the weight is
          // read for height 102.
          e.block_weight = db.get_block_weight(start + res.blocks.size());
          for (auto &t : b.second)
          {
            // Stays all zero in an unpruned reply, where the blob carries the prunable part itself
            // and no separate hash is looked up.
            crypto::hash prunable_hash{};
            if (req.prune)
              db.get_prunable_tx_hash(t.first, prunable_hash);
            e.txs.push_back(tx_blob_entry{std::move(t.second), prunable_hash});
          }
          std::vector<std::vector<std::uint64_t>> indices;
          // Asks for the miner transaction and the block's other transactions in one go, hence the
          // + 1: a block with 3 transactions must yield 4 index lists, the miner's first. Moving
          // the blobs out above did not change b.second.size(). On a mismatch both reply arrays
          // are emptied, since a client pairs them by position.
          if (!m_core->get_tx_outputs_gindexs(b.first.second, b.second.size() + 1, indices) ||
              indices.size() != b.second.size() + 1)
          {
            res.blocks.clear();
            res.output_indices.clear();
            return failed(res, "Failed");
          }
          // The miner's list is emptied but keeps its place, so list i + 1 still belongs to
          // transaction i of the block.
          if (req.no_miner_tx)
            indices.front().clear();
          COMMAND_RPC_GET_BLOCKS_FAST::block_output_indices idx;
          for (auto &i : indices)
            idx.indices.push_back({std::move(i)});
          res.output_indices.push_back(std::move(idx));
          res.blocks.push_back(std::move(e));
        }
        res.start_height = start;
        res.current_height = total_height;
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_hashes(const COMMAND_RPC_GET_HASHES_FAST::request &req,
                      COMMAND_RPC_GET_HASHES_FAST::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        std::uint64_t start = 0, current = 0;
        // The caller's block ids are its own view of the chain; the core finds where that view
        // meets this chain and lists the ids from there, with `start` as the height of the first.
        if (!storage().find_blockchain_supplement(req.block_ids, res.m_block_ids, nullptr, start, current, false))
          return failed(res, "Failed");
        res.start_height = start;
        res.current_height = current;
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_blocks_by_height(const COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request &req,
                                COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::uint64_t h = m_core->get_current_blockchain_height();
        for (std::uint64_t height : req.heights)
        {
          block_complete_entry e;
          // The height is compared with the chain first, so whole_entry is not asked for a block
          // past the top. One bad height refuses the whole request, and the entries gathered so
          // far are dropped.
          if (height >= h || !whole_entry(height, e))
          {
            res.blocks.clear();
            return failed(res, "Invalid height");
          }
          res.blocks.push_back(std::move(e));
        }
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_outs(const COMMAND_RPC_GET_OUTPUTS_BIN::request &req,
                    COMMAND_RPC_GET_OUTPUTS_BIN::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        bool found = false;
        try
        {
          // A lookup that throws, for instance over an output that does not exist, is treated like
          // one that returns false: a half-filled list is cleared and the call is refused as a
          // whole.
          found = m_core->get_outs(req, res);
        }
        catch (const std::exception &)
        {
          found = false;
        }
        if (!found)
        {
          res.outs.clear();
          return failed(res, "Failed");
        }
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_output_distribution(const COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request &req,
                                   COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // The reply's shape comes from the shared helper; this class adds just the height and a
        // lookup in the core. The lookup runs while m_lock is held, so it goes to m_core directly
        // and not through a public method.
        return answer_output_distribution(
          req, res, m_core->get_current_blockchain_height(),
          [this](std::uint64_t amount, std::uint64_t from, std::uint64_t to, std::uint64_t &start,
                 std::vector<std::uint64_t> &distribution, std::uint64_t &base) {
            return m_core->get_output_distribution(amount, from, to, start, distribution, base);
          });
      }

      bool get_transactions(const COMMAND_RPC_GET_TRANSACTIONS::request &req,
                            COMMAND_RPC_GET_TRANSACTIONS::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        const tx_reply_form form = reply_form(m_form, req);
        const std::uint64_t h = m_core->get_current_blockchain_height();
        const BlockchainDB &db = storage().get_db();
        for (const std::string &text : req.txs_hashes)
        {
          crypto::hash id;
          if (!hex_pod(text, id))
            return refuse_transactions(res, "Failed to parse hex representation of transaction hash");
          COMMAND_RPC_GET_TRANSACTIONS::entry e;
          blobdata blob;
          std::vector<blobdata> found;
          std::vector<crypto::hash> missed;
          std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> pooled;
          // The chain is asked before the pool, one hash at a time, so that each entry can be
          // filled from the place where its transaction was found. A hash known to neither goes to
          // missed_tx in the caller's own spelling, and the loop carries on.
          if (m_core->get_transactions_blobs({id}, found, missed) && found.size() == 1)
          {
            blob = std::move(found.front());
            e.block_height = db.get_tx_block_height(id);
            // The top block sits at height h - 1, so a transaction in it has 1 confirmation: with
            // h = 10 and block height 9, 10 - 9 = 1.
            e.confirmations = h - e.block_height;
            e.block_timestamp = db.get_block_timestamp(e.block_height);
            m_core->get_tx_outputs_gindexs(id, e.output_indices);
          }
          else if (m_core->get_pool_transactions_details({id}, pooled, true) && pooled.size() == 1)
          {
            // A reference into `pooled`, which lives until the end of this round, so the details
            // need no copy of their own; just the blob is copied out for the common code below.
            const tx_memory_pool::tx_details &d = pooled.front().second;
            blob = d.tx_blob;
            e.in_pool = true;
            e.double_spend_seen = d.double_spend_seen;
            e.received_timestamp = static_cast<std::uint64_t>(d.receive_time);
            e.relayed = d.relayed;
          }
          else
          {
            res.missed_tx.push_back(text);
            continue;
          }
          tx_parts parts;
          crypto::hash parsed_id;
          // Unlike an unknown hash, a blob that does not split ends the whole call, and
          // refuse_transactions takes back the entries already added.
          if (!split_tx_blob(blob, parts, parsed_id))
            return refuse_transactions(res, "Failed to parse transaction " + text);
          add_tx_entry(res, std::move(e), id, blob, parts, form, req.decode_as_json);
        }
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool is_key_image_spent(const COMMAND_RPC_IS_KEY_IMAGE_SPENT::request &req,
                              COMMAND_RPC_IS_KEY_IMAGE_SPENT::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // Every image is parsed before the core is asked, so one malformed string refuses the
        // request without a partial status list.
        std::vector<crypto::key_image> images(req.key_images.size());
        for (std::size_t i = 0; i < images.size(); ++i)
          if (!hex_pod(req.key_images[i], images[i]))
            return failed(res, "Failed to parse key image");
        std::vector<bool> in_chain, in_pool;
        // Both answers must be as long as the request, because the loop below reads them by the
        // same index and the client matches statuses to images by position. An image found in both
        // places is reported as 1, the block's spend.
        if (!m_core->key_images_spent(images, in_chain) || !m_core->key_images_spent_in_pool(images, in_pool) ||
            in_chain.size() != images.size() || in_pool.size() != images.size())
          return failed(res, "Failed");
        // 1: spent by a block, 2: by a pool transaction.
        for (std::size_t i = 0; i < images.size(); ++i)
          res.spent_status.push_back(in_chain[i] ? 1 : in_pool[i] ? 2 : 0);
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_transaction_pool_hashes(const COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request &,
                                       COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_core->get_pool_transaction_hashes(res.tx_hashes, true))
          return failed(res, "Failed");
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool send_raw_transaction(const COMMAND_RPC_SEND_RAW_TX::request &req,
                                COMMAND_RPC_SEND_RAW_TX::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        blobdata blob;
        // A refused transaction is still an answered call: this method returns true on every path,
        // and the reason travels in the reply's fields. On a failed decode the helper has been
        // given `res` to fill.
        if (!tx_blob_from_hex(req, blob, res))
          return true;
        // Runs before the pool sees the blob, and just when the client asks for it. The check
        // weighs the transaction against the number of RingCT outputs on the chain, so a refusal
        // here leaves the pool as it was.
        if (req.do_sanity_checks && !tx_sanity_check(blob, rct_outputs()))
        {
          // There is no verdict from the core yet, so one is made up with the general failure
          // flag; verdict_of then adds the sanity-check phrase to an otherwise empty reason.
          tx_verification_context tvc{};
          tvc.m_verification_failed = true;
          fill_refusal(verdict_of(tvc, true), res);
          return true;
        }
        tx_verification_context tvc{};
        const relay_method method = req.do_not_relay ? relay_method::none : relay_method::fluff;
        // Either sign counts as a refusal: a false return, or a true one with
        // m_verification_failed set in the context.
        if (!m_core->handle_incoming_tx(blob, tvc, method, false) || tvc.m_verification_failed)
        {
          fill_refusal(verdict_of(tvc), res);
          return true;
        }
        res.not_relayed = req.do_not_relay;
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_info(const COMMAND_RPC_GET_INFO::request &, COMMAND_RPC_GET_INFO::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        Blockchain &bc = storage();
        std::uint64_t top = 0;
        // Gives the top block's id and its height in one call, so the height and hash in the reply
        // describe the same block. The height reported is the number of blocks, one more than the
        // top's own height.
        const crypto::hash top_id = bc.get_tail_id(top);
        const std::uint64_t h = top + 1;
        const difficulty_type next = bc.get_difficulty_for_next_block();
        const difficulty_type cumulative = bc.get_db().get_block_cumulative_difficulty(top);
        res.height = h;
        res.target_height = h;
        set_difficulty(next, res.difficulty, res.wide_difficulty, res.difficulty_top64);
        res.target = bc.get_difficulty_target();
        res.tx_count = bc.get_total_transactions() - h; // miner transactions do not count
        res.tx_pool_size = m_core->get_pool_tx_count(true);
        res.mainnet = res.testnet = res.stagenet = false;
        res.nettype = "fakechain";
        res.top_block_hash = pod_hex(top_id);
        set_difficulty(cumulative, res.cumulative_difficulty, res.wide_cumulative_difficulty,
                       res.cumulative_difficulty_top64);
        res.block_size_limit = res.block_weight_limit = bc.get_current_cumulative_block_weight_limit();
        res.block_size_median = res.block_weight_median = bc.get_current_cumulative_block_weight_median();
        res.adjusted_time = bc.get_adjusted_time(h);
        res.start_time = static_cast<std::uint64_t>(m_core->get_start_time());
        res.version = "0.1.0-loopback-core";
        res.synchronized = true;
        res.offline = true;
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_version(const COMMAND_RPC_GET_VERSION::request &, COMMAND_RPC_GET_VERSION::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // The regression-test fork list is the test node's own.
        fill_version(res, m_core->get_current_blockchain_height(), m_opt.major_version);
        return true;
      }

      bool hard_fork_info(const COMMAND_RPC_HARD_FORK_INFO::request &req,
                          COMMAND_RPC_HARD_FORK_INFO::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        Blockchain &bc = storage();
        const std::uint8_t current = bc.get_current_hard_fork_version();
        // A version of 0 asks about the fork in force. Otherwise the fork counts as enabled when
        // it is not above the current one: with current 16, asking for 15 gives true and for 17
        // gives false.
        const std::uint8_t asked = req.version ? req.version : current;
        res.version = current;
        res.enabled = asked <= current;
        bc.get_hard_fork_voting_info(asked, res.window, res.votes, res.threshold, res.earliest_height, res.voting);
        res.state = static_cast<std::uint32_t>(bc.get_hard_fork_state());
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_fee_estimate(const COMMAND_RPC_GET_BASE_FEE_ESTIMATE::request &req,
                            COMMAND_RPC_GET_BASE_FEE_ESTIMATE::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        storage().get_dynamic_base_fee_estimate_2021_scaling(req.grace_blocks, res.fees);
        // Tested before front() is read, which on an empty vector is undefined behaviour. The
        // first of the fees also serves as the single `fee` that clients without tiers read.
        if (res.fees.empty())
          return failed(res, "Failed");
        res.fee = res.fees.front();
        res.quantization_mask = m_opt.fee_quantization_mask;
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_output_histogram(const COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request &req,
                                COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        std::map<std::uint64_t, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> counts;
        try
        {
          // Maps an amount to three counts in a fixed order, total, unlocked and recent, which the
          // std::get calls below depend on.
          counts = storage().get_output_histogram(req.amounts, req.unlocked, req.recent_cutoff, req.min_count);
        }
        catch (const std::exception &)
        {
          return failed(res, "Failed to get output histogram");
        }
        for (const auto &c : counts)
        {
          COMMAND_RPC_GET_OUTPUT_HISTOGRAM::histogram_entry e;
          e.amount = c.first;
          e.total_instances = std::get<0>(c.second);
          e.unlocked_instances = std::get<1>(c.second);
          e.recent_instances = std::get<2>(c.second);
          // The request's limits are applied once more to each finished entry, by the helper that
          // decides what the reply keeps.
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
        if (!m_core->get_pool_backlog(res.backlog, true))
          return failed(res, "Failed");
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool get_block_header_by_height(const COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request &req,
                                      COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::uint64_t h = m_core->get_current_blockchain_height();
        // The lambda carries the height read under this lock, so the range check and the header's
        // distance from the top use the same figure.
        return answer_header_by_height(req, res, h, [this, h](std::uint64_t height) { return header(height, h); });
      }

      bool get_block_headers_range(const COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::request &req,
                                   COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::uint64_t h = m_core->get_current_blockchain_height();
        return answer_headers_range(req, res, h, [this, h](std::uint64_t height) { return header(height, h); });
      }

      bool start_mining(const COMMAND_RPC_START_MINING::request &req,
                        COMMAND_RPC_START_MINING::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // The core's addresses are the main network's, whatever the options say.
        return m_mining.start(req, MAINNET, res);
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
        Blockchain &bc = storage();
        m_mining.fill_status(res);
        const difficulty_type next = bc.get_difficulty_for_next_block();
        res.pow_algorithm = "RandomX";
        res.block_target = static_cast<std::uint32_t>(bc.get_difficulty_target());
        // Block heights start at 0, so the top block is at the chain height less one. The reward
        // shown is what that block's miner transaction paid out, not a forecast for the next
        // block.
        res.block_reward =
          outputs_total(bc.get_db().get_block_from_height(bc.get_current_blockchain_height() - 1).miner_tx);
        set_difficulty(next, res.difficulty, res.wide_difficulty, res.difficulty_top64);
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      bool save_bc(const COMMAND_RPC_SAVE_BC::request &, COMMAND_RPC_SAVE_BC::response &res) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!storage().store_blockchain())
          return failed(res, "Error while storing blockchain");
        res.status = CORE_RPC_STATUS_OK;
        return true;
      }

      // ---- control -------------------------------------------------------

      bool mine(std::uint64_t count, const account_public_address &miner, bool include_pool,
                std::vector<crypto::hash> &block_ids, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        return mine_blocks(miner, count, block_ids, error,
                           [&](std::uint64_t i, crypto::hash &id, std::string &why) {
                             // The pool is offered to the first block alone. For mine(3) with
                             // include_pool, block 0 may take pool transactions; blocks 1 and 2
                             // run with take_pool false, and since block 0 has cleared
                             // m_next_block they leave out whatever is still in the pool.
                             return mine_one(miner, include_pool && i == 0, id, why);
                           });
      }

      bool mint(const account_public_address &, const std::vector<std::uint64_t> &, crypto::hash &,
                std::string &error) override
      {
        error = "the node core mines only the reward consensus fixes: mint needs the in-memory chain";
        return false;
      }

      bool pop(std::uint64_t count, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::uint64_t h = m_core->get_current_blockchain_height();
        // The count is checked against the height before anything is removed, so a refused pop
        // leaves the chain as it was.
        if (!pop_keeps_genesis(count, h, error))
          return false;
        try
        {
          storage().pop_blocks(count);
        }
        catch (const std::exception &e)
        {
          error = std::string("the chain did not pop its blocks: ") + e.what();
          return false;
        }
        return true;
      }

      void set_block_timestamps(std::uint64_t next_timestamp, std::uint64_t spacing) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_schedule.set(next_timestamp, spacing);
      }

      // Takes no lock because the value is atomic. It is shared by the whole process, so it moves
      // the clock of every core chain alive, not just this one's.
      void set_daemon_time(std::uint64_t now) override { fixed_daemon_time.store(now); }

      bool add_transaction(const blobdata &blob, tx_placement where, crypto::hash &txid, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        transaction tx;
        if (!parse_and_validate_tx_from_blob(blobdata_ref(blob.data(), blob.size()), tx, txid))
        {
          error = "Failed to parse transaction";
          return false;
        }
        // A transaction already in the pool is not submitted again, which lets a test place one
        // that the wallet sent earlier in the next block. A refusal by the core returns before
        // m_next_block is touched.
        if (!m_core->pool_has_tx(txid))
        {
          tx_verification_context tvc{};
          if (!m_core->handle_incoming_tx(blob, tvc, relay_method::fluff, false) || tvc.m_verification_failed)
          {
            error = verdict_of(tvc).reason;
            return false;
          }
        }
        // Records a demand, not a wish: mine_one fails if its template leaves out an id in this
        // set. The set is emptied once a block has been accepted.
        if (where == tx_placement::next_block)
          m_next_block.insert(txid);
        return true;
      }

      bool hold_pool_tx(const crypto::hash &txid, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!in_pool(txid, error))
          return false;
        // Nothing is written to the pool record yet. mark_left_out turns this entry into a mark
        // before each block, because a mark names one top block and goes stale as soon as the
        // chain grows.
        m_held.insert(txid);
        return true;
      }

      bool release_pool_tx(const crypto::hash &txid, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!in_pool(txid, error))
          return false;
        m_held.erase(txid);
        // A hold written for the current top would still keep it from the
        // next block.
        txpool_tx_meta_t meta;
        // A mark counts just while it names the current top. If the hold was written on block A
        // and B has since been mined, the record still says A and needs no edit; if mining failed
        // on A, A is still the top and the mark must be cleared.
        if (storage().get_txpool_tx_meta(txid, meta) && meta.last_failed_id == storage().get_tail_id())
          return edit_meta(txid, error, [](txpool_tx_meta_t &m) { m.last_failed_id = crypto::null_hash; });
        return true;
      }

      bool drop_pool_tx(const crypto::hash &txid, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!in_pool(txid, error))
          return false;
        // The pool is asked again after the flush, so success is reported when the transaction is
        // really gone and not just when the flush returned true.
        if (!storage().flush_txes_from_pool({txid}) || m_core->pool_has_tx(txid))
        {
          error = "the pool did not give up " + pod_hex(txid);
          return false;
        }
        // Both sets must forget the id. One left in m_next_block would make each later mine_one
        // fail, since no template could contain it.
        m_held.erase(txid);
        m_next_block.erase(txid);
        return true;
      }

      bool mark_double_spend_seen(const crypto::hash &txid, bool seen, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!in_pool(txid, error))
          return false;
        return edit_meta(txid, error, [seen](txpool_tx_meta_t &m) { m.double_spend_seen = seen; });
      }

      void set_tx_reply_form(tx_reply_form form) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_form = form;
      }

      bool append_block(const block_complete_entry &entry, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // append_batch rethrows after closing the core's intake, so it is called through the
        // wrapper that is handed `error` as well.
        return append_refusing_throws(error, [&] { return append_batch({entry}, error); });
      }

      bool append_blocks(const std::vector<block_complete_entry> &entries, std::string &error) override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // Blocks go in by batches whose size the core sets for the current height, asked anew each
        // round. With 50 entries and a size of 20 the ranges are 0 to 20, 20 to 40 and 40 to 50.
        // Batches accepted before a refusal stay on the chain.
        for (std::size_t from = 0; from < entries.size();)
        {
          // The lower bound of 1 keeps the loop moving: with a size of 0, `to` would equal `from`
          // and the loop would not end.
          const std::size_t size =
            std::max<std::size_t>(1, m_core->get_block_sync_size(m_core->get_current_blockchain_height()));
          const std::size_t to = std::min(entries.size(), from + size);
          const std::vector<block_complete_entry> batch(entries.begin() + from, entries.begin() + to);
          if (!append_refusing_throws(error, [&] { return append_batch(batch, error); }))
            return false;
          from = to;
        }
        return true;
      }

      std::uint64_t height() const override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_core->get_current_blockchain_height();
      }

      crypto::hash block_id(std::uint64_t h) const override
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // A height at or above the chain's gives the null hash instead of a question to the core.
        return h < m_core->get_current_blockchain_height() ? m_core->get_block_id_by_height(h) : crypto::null_hash;
      }

    private:
      Blockchain &storage() { return m_core->get_blockchain_storage(); }

      // Into a folder that holds nothing yet: a store of its own would be
      // mixed with the copy.
      void copy_store(const std::string &from)
      {
        std::error_code ec;
        const std::filesystem::path to(m_data_dir.string());
        // The check comes before anything is written, so an existing store is refused untouched.
        // It is also what permits the clean-up below to delete everything in the folder.
        if (std::filesystem::exists(to, ec) && !std::filesystem::is_empty(to, ec))
          throw std::runtime_error("a store is copied only into an empty folder, not into " + to.string());
        std::filesystem::create_directories(to, ec);
        // Skipped when the folder could not be made, so `ec` still holds that first error for the
        // message at the end.
        if (!ec)
          std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
        if (ec)
        {
          // The folder held nothing before: a part copy is taken out again.
          std::error_code ignored;
          // Empties the folder but keeps the folder itself, which may be the caller's; it is
          // removed just when this object made up its name. Errors go to a separate code so that
          // they do not overwrite the cause being reported.
          for (const auto &e : std::filesystem::directory_iterator(to, ignored))
            std::filesystem::remove_all(e.path(), ignored);
          if (m_remove_data_dir)
            std::filesystem::remove(to, ignored);
          throw std::runtime_error("the store " + from + " does not copy into " + to.string() + ": " + ec.message());
        }
      }

      // Called by the destructor and by the failing constructor, and harmless when repeated, since
      // each step clears the state it acts on. The core is shut down first: it holds the store's
      // files open in the folder that may be deleted last, and it should not outlive the clock it
      // reads.
      void close()
      {
        if (m_core)
        {
          m_core->deinit();
          m_core.reset();
        }
        // The decrement is skipped when this object holds no count. The chain that brings the
        // count to 0 takes the hook away, so chains still alive keep the node's clock.
        if (m_uses_clock && --clock_users == 0)
          set_chain_clock(nullptr);
        m_uses_clock = false;
        if (m_remove_data_dir)
        {
          boost::system::error_code ec;
          fs::remove_all(m_data_dir, ec);
          m_remove_data_dir = false;
        }
      }

      // A refused "/gettransactions" sends no entry.
      static bool refuse_transactions(COMMAND_RPC_GET_TRANSACTIONS::response &res, const std::string &status)
      {
        res.txs.clear();
        res.txs_as_hex.clear();
        res.txs_as_json.clear();
        res.missed_tx.clear();
        return failed(res, status);
      }

      // RingCT outputs are filed under amount 0 in the store, whatever they are worth, so counting
      // that amount counts them all. If the store throws, the count is taken as 0.
      std::uint64_t rct_outputs()
      {
        try
        {
          return storage().get_db().get_num_outputs(0);
        }
        catch (const std::exception &)
        {
          return 0;
        }
      }

      // Shared precondition of the pool controls: the id must be in the pool now, or the control
      // is refused with the same message each time.
      bool in_pool(const crypto::hash &txid, std::string &error) const
      {
        if (m_core->pool_has_tx(txid))
          return true;
        error = no_pool_tx(txid);
        return false;
      }

      // Pool records live in the store and change only inside its write
      // transaction.
      template <class edit>
      bool edit_meta(const crypto::hash &txid, std::string &error, edit &&f)
      {
        try
        {
          // Read, change and write happen under one transaction, so no other writer gets between
          // them. `meta` is a copy: the edit reaches the store through update_txpool_tx and
          // commit, and the early return for a missing record comes before any write.
          LockedTXN txn(storage().get_db());
          txpool_tx_meta_t meta;
          if (!storage().get_txpool_tx_meta(txid, meta))
          {
            error = "no pool record for " + pod_hex(txid);
            return false;
          }
          f(meta);
          storage().update_txpool_tx(txid, meta);
          txn.commit();
        }
        catch (const std::exception &e)
        {
          error = std::string("the pool record did not change: ") + e.what();
          return false;
        }
        return true;
      }

      bool whole_entry(std::uint64_t height, block_complete_entry &e)
      {
        std::vector<std::pair<blobdata, block>> blocks;
        std::vector<blobdata> txs;
        // The core returns the transactions apart from the block, so their number is compared with
        // the block's own hash list. One that the store could not supply makes the entry fail
        // instead of going out short.
        if (!m_core->get_blocks(height, 1, blocks, txs) || blocks.size() != 1 ||
            txs.size() != blocks.front().second.tx_hashes.size())
          return false;
        e.pruned = false;
        e.block = std::move(blocks.front().first);
        e.block_weight = storage().get_db().get_block_weight(height);
        // The blobs are whole, so the prunable hash of each entry is left at zero, as in an
        // unpruned get_blocks reply.
        for (blobdata &t : txs)
          e.txs.push_back(tx_blob_entry{std::move(t), crypto::hash{}});
        return true;
      }

      // Reads the block and its figures from the store with no range check of its own; the height
      // must be below chain_height.
      block_header_response header(std::uint64_t height, std::uint64_t chain_height)
      {
        const BlockchainDB &db = storage().get_db();
        const block b = db.get_block_from_height(height);
        const difficulty_type difficulty = db.get_block_difficulty(height);
        const difficulty_type cumulative = db.get_block_cumulative_difficulty(height);
        block_header_response r;
        fill_header_of_block(b, get_block_hash_value(b), height, chain_height, r);
        set_difficulty(difficulty, r.difficulty, r.wide_difficulty, r.difficulty_top64);
        set_difficulty(cumulative, r.cumulative_difficulty, r.wide_cumulative_difficulty,
                       r.cumulative_difficulty_top64);
        // Sums what the miner transaction pays, so the fees the miner collected are part of the
        // figure along with the newly made coins.
        r.reward = outputs_total(b.miner_tx);
        r.block_size = r.block_weight = db.get_block_weight(height);
        r.long_term_weight = db.get_block_long_term_weight(height);
        r.miner_tx_hash = pod_hex(get_transaction_hash(b.miner_tx));
        return r;
      }

      // Fills the pool part of a get_blocks reply. The core answers either with the changes since
      // `since` or, when it cannot or the caller is new, with the pool in full, and says which
      // through `incremental`.
      bool fill_pool_info(std::uint64_t since, COMMAND_RPC_GET_BLOCKS_FAST::response &res)
      {
        std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> added;
        std::vector<crypto::hash> remaining, removed;
        bool incremental = false;
        // An option of 0 means that no limit was set, and the default of 100000 applies.
        const std::size_t limit = m_opt.max_pool_txs_in_full ? m_opt.max_pool_txs_in_full : default_max_pool_txs;
        if (!m_core->get_pool_info(static_cast<std::time_t>(since), true, limit, added, remaining, removed,
                                   incremental))
          return false;
        // Tells the client how to read the lists: 1 means changes to add to what it already knows,
        // 2 means the whole pool, which replaces it. Removed ids make sense just against an
        // earlier state, so they are sent with 1 alone.
        res.pool_info_extent = incremental ? 1 : 2;
        for (auto &a : added)
          res.added_pool_txs.push_back({a.first, std::move(a.second.tx_blob), a.second.double_spend_seen});
        res.remaining_added_pool_txids = std::move(remaining);
        if (incremental)
          res.removed_pool_txids = std::move(removed);
        return true;
      }

      // Before each mined block: every transaction the block must not take
      // is marked as failed on the current top. With `take_pool` that is the
      // held ones; without, every one not placed in the next block.
      bool mark_left_out(bool take_pool, std::string &error)
      {
        std::vector<crypto::hash> pool;
        if (!m_core->get_pool_transaction_hashes(pool, true))
        {
          error = "the pool does not list its transactions";
          return false;
        }
        const crypto::hash top = storage().get_tail_id();
        for (const crypto::hash &id : pool)
        {
          // A hold wins over everything, even over a place in the next block; such a transaction
          // is left out, and mine_one then reports that it does not fit. Without `take_pool`, an
          // id in m_next_block is the one kind that stays in.
          const bool left_out = m_held.count(id) || (!take_pool && !m_next_block.count(id));
          txpool_tx_meta_t meta;
          // Compares "is marked" with "should be marked" and goes on when they agree, so the store
          // is written just for records that change. Marked and to be left out, or unmarked and to
          // be taken: skip. Marked but to be taken, or unmarked but to be left out: edit.
          if (!storage().get_txpool_tx_meta(id, meta) || (meta.last_failed_id == top) == left_out)
            continue;
          // A mark left by a mine that failed on this top is cleared too; a
          // transaction that really failed here is only checked once more.
          const crypto::hash mark = left_out ? top : crypto::null_hash;
          if (!edit_meta(id, error, [&mark](txpool_tx_meta_t &m) { m.last_failed_id = mark; }))
            return false;
        }
        return true;
      }

      // Mines one block on the current top in a fixed order: marks, template, check of the
      // demanded transactions, timestamp, nonce, hand-over. A failure at any step adds no block
      // and leaves m_next_block and the schedule as they were, so the same call can be tried
      // again.
      bool mine_one(const account_public_address &miner, bool take_pool, crypto::hash &id, std::string &error)
      {
        if (!mark_left_out(take_pool, error))
          return false;
        // The core may hold a template it built for this same top before the marks were written.
        // It has to be built anew, or a transaction just held could still be in it.
        storage().invalidate_block_template_cache();
        block b;
        difficulty_type difficulty = 0;
        std::uint64_t height = 0, expected_reward = 0, seed_height = 0;
        crypto::hash seed_hash{};
        if (!m_core->get_block_template(b, miner, difficulty, height, expected_reward, blobdata(), seed_height,
                                        seed_hash))
        {
          error = "the core gives no block template";
          return false;
        }
        // The template filler may pass over a transaction for reasons of its own, such as space.
        // This check turns that into an error before any block is made, so a test does not go on
        // with its transaction still in the pool.
        const std::unordered_set<crypto::hash> taken(b.tx_hashes.begin(), b.tx_hashes.end());
        for (const crypto::hash &want : m_next_block)
          if (!taken.count(want))
          {
            error = "transaction " + pod_hex(want) + " placed in the next block does not fit it";
            return false;
          }
        // Must come before the nonce search: the timestamp is part of the hashed block, and
        // changing it afterwards would undo the proof of work.
        b.timestamp = m_schedule.timestamp(daemon_clock());
        Blockchain &bc = storage();
        // Adapts the chain's hash function to the miner's callback, whose arguments come in
        // another order. `bc` is held by reference, which is enough because the search ends before
        // this method returns.
        const miner::block_hash_function hash = [&bc](const block &bl, std::uint64_t h, const crypto::hash *seed,
                                                      unsigned int threads, crypto::hash &out) {
          return get_block_longhash(&bc, bl, out, h, seed, threads);
        };
        if (!miner::find_nonce(hash, b, difficulty, height, nullptr))
        {
          error = "no nonce meets the block's difficulty";
          return false;
        }
        block_verification_context bvc{};
        // Acceptance alone is not enough. A block the core took as an alternative one would leave
        // the height unchanged, so that counts as a failure too.
        if (!m_core->handle_block_found(b, bvc) || !bvc.m_added_to_main_chain)
        {
          error = "the chain refused the block at height " + std::to_string(height) + " with timestamp " +
                  std::to_string(b.timestamp);
          return false;
        }
        // Done after acceptance, so the placed transactions and the planned timestamp are used up
        // by a block that is really on the chain.
        m_next_block.clear();
        m_schedule.advance();
        // Hashed last because the id covers the nonce; an id taken before the search would belong
        // to another block.
        id = get_block_hash_value(b);
        return true;
      }

      // One batch through the core's intake, as blocks a peer sent arrive:
      // the prepare step hashes the whole batch's proof of work in parallel
      // and opens one store batch, each block then goes in with its own
      // transactions, and the cleanup commits the store batch (or aborts it
      // after a refusal that left it unsound).
      bool append_batch(const std::vector<block_complete_entry> &batch, std::string &error)
      {
        // Fixed before intake starts, since the chain's height grows with each block accepted.
        // With a first height of 500, the entry at k = 2 is named as height 502 however far the
        // loop has come.
        const std::uint64_t first_height = m_core->get_current_blockchain_height();
        const auto at = [first_height](std::size_t k) {
          return "block at height " + std::to_string(first_height + k) + ": ";
        };
        // One supplement per block, at the same index as its entry, so that each block finds its
        // transactions without having them in the pool first.
        std::vector<pool_supplement> supplements(batch.size());
        crypto::hash parent = storage().get_tail_id();
        for (std::size_t k = 0; k < batch.size(); ++k)
        {
          const block_complete_entry &entry = batch[k];
          block bl;
          if (!parse_block_entry(entry, bl, error))
          {
            error = at(k) + error;
            return false;
          }
          // The whole batch is checked as one unbroken chain from the current top before the core
          // is touched. These early returns need no clean-up, as the prepare step has not run yet.
          if (bl.prev_id != parent)
          {
            error = at(k) + (k == 0 ? "the block's parent is not the top block (a chain made on another network?)"
                                    : "the block's parent is not the block before it");
            return false;
          }
          parent = get_block_hash_value(bl);
          for (std::size_t i = 0; i < entry.txs.size(); ++i)
          {
            transaction tx;
            crypto::hash txid;
            // The hash computed from the blob must equal the one the block lists at the same
            // position, so swapped or foreign transactions are named here by their index and not
            // met later as a general refusal.
            if (!parse_and_validate_tx_from_blob(blobdata_ref(entry.txs[i].blob.data(), entry.txs[i].blob.size()), tx,
                                                 txid) ||
                txid != bl.tx_hashes[i])
            {
              error = at(k) + "transaction " + std::to_string(i) + " of the block does not match its hash";
              return false;
            }
            supplements[k].txs_by_txid.emplace(txid, std::make_pair(std::move(tx), entry.txs[i].blob));
          }
        }

        std::vector<block> parsed;
        // A false prepare has cleaned up after itself.
        if (!m_core->prepare_handle_incoming_blocks(batch, parsed))
        {
          error = at(0) + "the core does not take the batch for intake";
          return false;
        }
        // A refusal is kept aside instead of returned at once, because after a successful prepare
        // the cleanup has to run on every way out.
        std::string refusal;
        try
        {
          for (std::size_t k = 0; k < batch.size(); ++k)
          {
            // Without parsed blocks (a batch the core vouches for by its
            // compiled-in hashes) the core parses each blob itself.
            const block *b = parsed.size() == batch.size() ? &parsed[k] : nullptr;
            // A fresh context for each block, so that flags set by an earlier one cannot be taken
            // for this one's.
            block_verification_context bvc{};
            if (!m_core->handle_incoming_block(batch[k].block, b, bvc, supplements[k], false) ||
                !bvc.m_added_to_main_chain)
            {
              refusal = at(k) + (bvc.m_bad_pow ? "the chain refused the block: its proof of work is short"
                                               : "the chain refused the block");
              // Later blocks of the batch build on the refused one and could not join the main
              // chain, so the loop stops here and goes on to the cleanup.
              break;
            }
          }
        }
        catch (...)
        {
          // The intake is closed before the exception travels on; otherwise the store batch would
          // stay open and block the next one.
          m_core->cleanup_handle_incoming_blocks();
          throw;
        }
        // The cleanup stands first in the condition so that it runs after a refusal as well. Its
        // own failure is reported just when no block was refused, which keeps the more precise
        // message.
        if (!m_core->cleanup_handle_incoming_blocks() && refusal.empty())
          refusal = at(0) + "the core's intake batch did not close";
        if (!refusal.empty())
        {
          error = refusal;
          return false;
        }
        return true;
      }

      const chain_options m_opt;
      // Mutable so that the const queries height() and block_id() can lock it too.
      mutable std::mutex m_lock;
      fs::path m_data_dir;
      bool m_remove_data_dir = false;
      bool m_uses_clock = false;
      std::unique_ptr<core> m_core;
      // Ids that mark_left_out keeps out of each mined block until they are released or dropped.
      // An id may stay here after its transaction has left the pool some other way; the marking
      // loop walks the pool's list, so it has no effect then.
      std::unordered_set<crypto::hash> m_held;
      // Ids that the next mined block must contain, even when that block is mined without the
      // pool.
      std::unordered_set<crypto::hash> m_next_block;
      tx_reply_form m_form = tx_reply_form::as_requested;
      block_schedule m_schedule;
      mining_record m_mining;
    };
  }

  // Throws std::runtime_error when the store cannot be copied or the core does not start, so a
  // pointer that is returned has a running core behind it.
  std::unique_ptr<chain> make_core_chain(const chain_options &options, const std::string &data_dir,
                                         const std::string &store_to_copy)
  {
    return std::make_unique<core_chain>(options, data_dir, store_to_copy);
  }
}
