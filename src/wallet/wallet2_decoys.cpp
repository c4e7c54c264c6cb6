// The rings of a transaction being built: which outputs to ask the daemon
// for, the RingCT distribution they are drawn from, the fetch of the
// candidates, the assembly of each ring around its real output and the
// storing of the rings in the ring database.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/tx_sanity_check.h"
#include "crypto/random.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "span.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/gamma_picker.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // 210000 milliseconds is 210 seconds, or three and a half minutes. The binary calls below pass
    // this value, and paid_json_rpc falls back to it when its caller names no timeout.
    constexpr std::chrono::milliseconds daemon_timeout{210000};
    // The distribution of every amount asked for can take the daemon far
    // longer to gather than any other answer: this one call waits a thousand
    // times the usual time.
    constexpr std::chrono::milliseconds segregation_distribution_timeout{210000000};
    // 1.8 days of 720 blocks; held as a double like every expression using it.
    constexpr double RECENT_OUTPUT_BLOCKS = 1296;
    // The same 1.8 days as above, in seconds: 1.8 * 86400 = 155520, which over 1296 blocks comes
    // to 120 seconds a block. The histogram request needs a clock time while the fork arithmetic
    // needs block counts, so the two constants must change together.
    constexpr std::uint64_t RECENT_OUTPUT_SECONDS = 155520;
    // A request for many inputs is cut into pieces of this size. Fifteen RingCT inputs with 75
    // candidates each make 1125 outputs, sent as one call of 1000 and one of 125.
    constexpr std::size_t get_outs_chunk_size = 1000;
    constexpr std::size_t sanity_attempts = 3;
    // Picks in a row that may miss their range before the ring gives up.
    constexpr std::uint64_t max_rejected_window_picks = 100000;
    constexpr const char window_exhausted[] = "Could not pick outputs in the segregation window";
    constexpr const char chain_exhausted[] = "Could not pick outputs from the rct output distribution";
    // For this many blocks from the fork on, no share of the picks is reserved for post-fork
    // outputs, because few of them exist yet to choose from.
    constexpr std::uint64_t shortly_after_fork_blocks = 1500;

    // Taking the array by reference keeps its length in the type, so sizeof gives 32 here. With a
    // plain pointer parameter it would give the size of the pointer and the text would be cut
    // short.
    std::string point_text(const unsigned char (&bytes)[32])
    {
      std::ostringstream out;
      larch::to_hex::formatted(out, larch::span<const std::uint8_t>(bytes, sizeof(bytes)));
      return out.str();
    }

    // The commitment the wallet expects for its own output. The assembly compares it with the mask
    // the daemon returns and puts it in the ring, so both uses must come from this one function.
    // An output from before RingCT has no mask of its own, so its commitment is built from the
    // amount alone.
    rct::key output_commitment(const wallet2::transfer_details &td)
    {
      return td.is_rct() ? rct::commit(td.amount(), td.m_mask) : rct::zeroCommit(td.amount());
    }

    // In [0, 1), leaning toward 1: the top of the range holds the younger
    // outputs, which real spends favour.
    double triangular_fraction()
    {
      // Keeps 53 random bits, as many as a double holds exactly, so the division by 2^53 loses
      // nothing and stays below 1. The square root then skews the result: a uniform 0.25 becomes
      // 0.5, so only a quarter of the draws land in the lower half.
      const std::uint64_t r = crypto::rand<std::uint64_t>() & ((std::uint64_t(1) << 53) - 1);
      return std::sqrt(static_cast<double>(r) / static_cast<double>(std::uint64_t(1) << 53));
    }

    // Maps a fraction to an index by rounding down: 0.5 of 201 gives 100. For a huge n the
    // conversion to double can round up, so callers check for a result equal to the count and step
    // back by one.
    std::uint64_t scaled(double fraction, std::uint64_t n)
    {
      return static_cast<std::uint64_t>(fraction * static_cast<double>(n));
    }

    // What the selection settled for one input and the assembly reads back.
    struct input_plan
    {
      // Zero stands for RingCT outputs, which share one index space whatever their real amount. An
      // output from before RingCT carries its own amount here, and its index counts only outputs
      // of that amount.
      std::uint64_t amount = 0;
      // The exact number of entries this input owns in the request. The assembly steps from one
      // input's group to the next by this count, so the picking has to fill each group to it, with
      // repeats if need be.
      std::size_t requested_outputs_count = 0;
      // The upper bound for indices at picking time. Stored ring members at or above it were not
      // requested, and the assembly uses the same bound to pass over them.
      std::uint64_t num_outs = 0;
      // Points into the existing_rings map of get_outs and owns nothing. That map must outlive the
      // plans and must not lose entries before the assembly is done. Null means that no ring is
      // stored for the input.
      const std::vector<std::uint64_t> *existing_ring = nullptr;
    };

    using segregation_limits = std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>;

    // An amount without an entry yields two zeros. That is the normal case when the fork
    // distribution was not requested, and the picking then counts no output as created before the
    // fork.
    std::pair<std::uint64_t, std::uint64_t> limit_of(const segregation_limits &limits, std::uint64_t amount)
    {
      const auto it = limits.find(amount);
      return it == limits.end() ? std::pair<std::uint64_t, std::uint64_t>(0, 0) : it->second;
    }

    // What a JSON-RPC error reply becomes: the daemon's code and message, or
    // a call that got no answer, as when the error record is not asked for.
    enum class daemon_error_record
    {
      passed_on,
      dropped
    };

    // One JSON-RPC call under the daemon mutex with the client signature, its
    // reply checked and its credits accounted. `check_status` throws the
    // caller's own error for a status other than "OK": written at the call,
    // its log names the class thrown there.
    template <class REQUEST, class RESPONSE, class CHECK>
    void paid_json_rpc(wallet2 &w, const char *method, REQUEST &req, RESPONSE &res, double expected_cost,
                       daemon_error_record error_record, CHECK check_status,
                       std::chrono::milliseconds timeout = daemon_timeout)
    {
      // The lock is held from reading the credits until the cost check, so another call that takes
      // this mutex cannot change the balance in between. The mutex is recursive, so a thread that
      // already holds it can enter again.
      const std::lock_guard<std::recursive_mutex> lock(w.daemon_rpc_mutex());
      const uint64_t pre_call_credits = w.rpc_payment_state().credits;
      req.client = w.get_client_signature();
      larch::json_rpc::error rpc_error{};
      const bool r = larch::net_utils::invoke_http_json_rpc("/json_rpc", method, req, res, rpc_error, w.http_client(),
                                                            timeout, "POST", "0", wallet_conversion_log_category);
      // Clearing the record before the check makes an error reply look like one without code or
      // message. The call still fails through the other arguments, r and the status.
      if (error_record == daemon_error_record::dropped)
        rpc_error = larch::json_rpc::error{0, std::string()};
      // This check comes before the caller's own, so a failed call is reported as such and
      // check_status sees only replies that got through. The cost is accounted last, for accepted
      // replies only.
      w.throw_on_rpc_response_error(r, rpc_error, res.status, method);
      check_status(res);
      w.check_rpc_cost(method, res.credits, pre_call_credits, expected_cost);
    }

    // Walks a set, so the text is in ascending order and shows nothing of the order in which the
    // indices were picked.
    std::string indices_text(const std::set<std::uint64_t> &indices)
    {
      std::string text;
      for (const std::uint64_t i : indices)
      {
        if (!text.empty())
          text += ' ';
        text += std::to_string(i);
      }
      return text;
    }
  }

  // ---------------------------------------------------------------- distribution

  bool wallet2::get_rct_distribution(uint64_t &start_height, std::vector<uint64_t> &distribution)
  {
    MDEBUG("Requesting rct distribution");
    cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request req{};
    cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response res{};
    // Asks for amount 0 only, the RingCT outputs, from height 0 on. The counts come back per block
    // rather than as running totals, and the loop further down adds them up.
    req.amounts.push_back(0);
    req.from_height = 0;
    req.to_height = 0;
    req.cumulative = false;
    req.binary = true;
    req.compress = true;
    try
    {
      const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      const uint64_t pre_call_credits = m_rpc_payment_state.credits;
      req.client = get_client_signature();
      const bool r = larch::net_utils::invoke_http_bin("/get_output_distribution.bin", req, res, *m_http_client,
                                                       daemon_timeout, "POST", wallet_conversion_log_category);
      throw_on_rpc_response_error(r, {0, std::string()}, res.status, "/get_output_distribution.bin");
      WALLET_THROW_IF(res.status != cryptonote::CORE_RPC_STATUS_OK, error::wallet_generic_rpc_error,
                      "/get_output_distribution.bin", get_rpc_status(res.status));
      check_rpc_cost("/get_output_distribution.bin", res.credits, pre_call_credits, 20);
    }
    catch (...)
    {
      // Each failure inside the block, including the wallet's own exceptions for a bad status or
      // cost, turns into a plain false. The caller raises one error for all of them, and neither
      // output parameter has been touched at this point.
      return false;
    }
    if (res.distributions.size() != 1)
    {
      MWARNING("Failed to request output distribution: not the expected single result");
      return false;
    }
    if (res.distributions.front().amount != 0)
    {
      MWARNING("Failed to request output distribution: results are not for amount 0");
      return false;
    }
    // Turns per-block counts into running totals in place: 3, 0, 2 becomes 3, 3, 5. The last entry
    // is then the number of RingCT outputs, and a block without any repeats the value before it.
    // An empty table passes through unchanged, and get_outs refuses it by its length.
    std::vector<uint64_t> &table = res.distributions.front().distribution;
    for (std::size_t i = 1; i < table.size(); ++i)
      table[i] += table[i - 1];
    start_height = res.distributions.front().start_height;
    distribution = std::move(table);
    return true;
  }

  // ---------------------------------------------------------------- get_outs

  void wallet2::get_outs(std::vector<std::vector<get_outs_entry>> &outs, const std::vector<size_t> &selected_transfers,
                         size_t fake_outputs_count, bool rct,
                         std::unordered_set<crypto::public_key> &valid_public_keys_cache)
  {
    // Declared outside the loop so that the distribution is fetched once and reused by later
    // attempts. It stays empty when no RingCT input is selected, when no decoys are wanted or when
    // the light wallet path is taken.
    std::vector<uint64_t> rct_offsets;
    for (std::size_t attempt = 0; attempt < sanity_attempts; ++attempt)
    {
      get_outs(outs, selected_transfers, fake_outputs_count, rct_offsets, valid_public_keys_cache);
      if (!rct)
        return;

      // The set drops repeats while n_indices counts them. Two rings of 16 that share one member
      // give 31 distinct indices out of 32, and the sanity check weighs one number against the
      // other.
      std::set<uint64_t> rct_indices;
      std::size_t n_indices = 0;
      for (const std::vector<get_outs_entry> &ring : outs)
      {
        n_indices += ring.size();
        for (const get_outs_entry &member : ring)
          rct_indices.insert(std::get<0>(member));
      }
      if (cryptonote::tx_sanity_check(rct_indices, n_indices, rct_offsets.empty() ? 0 : rct_offsets.back()))
        return;

      // The stored rings of a failed draw would be reused as they stand by
      // the next attempt; they go, so it draws afresh.
      std::vector<crypto::key_image> key_images;
      key_images.reserve(selected_transfers.size());
      for (const size_t idx : selected_transfers)
        key_images.push_back(m_transfers[idx].m_key_image);
      unset_ring(key_images);
    }
    // Reached only when each attempt has failed the check. The rings of the last draw have been
    // unset as well by then, so a later call does not start from them.
    WALLET_THROW_IF(true, error::wallet_internal_error, tr("Transaction sanity check failed"));
  }

  // Builds one ring per selected transfer, in the same order. Limits and tables are gathered
  // first, then a group of candidates is picked for each input, the groups are fetched in one
  // sequence, and each ring is filled from its own group. The groups lie back to back in the
  // request and the reply, so the steps share positions and no entry may be added or dropped
  // between them. With no decoys wanted, each ring is the real output alone.
  void wallet2::get_outs(std::vector<std::vector<get_outs_entry>> &outs, const std::vector<size_t> &selected_transfers,
                         size_t fake_outputs_count, std::vector<uint64_t> &rct_offsets,
                         std::unordered_set<crypto::public_key> &valid_public_keys_cache)
  {
    MDEBUG("fake_outputs_count: " << fake_outputs_count);
    outs.clear();
    // Checked before the first lookup, not only when the rings are stored.
    for (const size_t idx : selected_transfers)
      WALLET_THROW_IF(idx >= m_transfers.size(), error::wallet_internal_error, "selected_transfers entry out of range");

    // The light wallet builds its rings elsewhere and returns here, ahead of the storing step at
    // the end, so this method does not write those rings to the ring database.
    if (m_light_wallet && fake_outputs_count > 0)
    {
      light_wallet_get_outs(outs, selected_transfers, fake_outputs_count);
      return;
    }

    if (fake_outputs_count > 0)
    {
      // ---- preparation
      const uint64_t segregation_fork_height = get_segregation_fork_height();
      uint64_t height = 0;
      const boost::optional<std::string> height_error = m_node_rpc_proxy.get_height(height);
      WALLET_THROW_IF(height_error, error::wallet_internal_error, "Failed to get height");
      // The fork block itself counts as after the fork. The early period then covers heights from
      // the fork up to, but not including, 1500 blocks later.
      const bool is_after_segregation_fork = height >= segregation_fork_height;
      const bool is_shortly_after_segregation_fork =
          is_after_segregation_fork && height < segregation_fork_height + shortly_after_fork_blocks;

      bool has_rct = false;
      // The highest index among the wallet's own RingCT inputs. The distribution is checked
      // against it below, as a table that ends before an output known to exist cannot be right.
      uint64_t max_rct_index = 0;
      for (const size_t idx : selected_transfers)
      {
        if (m_transfers[idx].is_rct())
        {
          has_rct = true;
          max_rct_index = std::max(max_rct_index, m_transfers[idx].m_global_output_index);
        }
      }
      if (has_rct)
      {
        // Filled on the first attempt only. A retry after a failed sanity check finds the table in
        // place and draws from the same one.
        if (rct_offsets.empty())
        {
          uint64_t rct_start_height = 0;
          WALLET_THROW_IF(!get_rct_distribution(rct_start_height, rct_offsets), error::get_output_distribution,
                          "Could not obtain output distribution.");
        }
        WALLET_THROW_IF(rct_offsets.size() <= decoy_spendable_age, error::get_output_distribution,
                        "Not enough rct outputs");
        // Searches for a step down between neighbours. Running totals may stay level over a block
        // without RingCT outputs but cannot fall: 3, 3, 5 passes and 3, 5, 4 is refused.
        WALLET_THROW_IF(std::adjacent_find(rct_offsets.begin(), rct_offsets.end(), std::greater<uint64_t>()) !=
                            rct_offsets.end(),
                        error::get_output_distribution, "Daemon reports non-monotonic rct output distribution");
        // Indices start at 0, so an own output with index 99 needs a total of at least 100.
        WALLET_THROW_IF(rct_offsets.back() <= max_rct_index, error::get_output_distribution,
                        "Daemon reports suspicious number of rct outputs");
      }

      std::vector<cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::histogram_entry> histogram;
      {
        std::vector<uint64_t> amounts;
        for (const size_t idx : selected_transfers)
          if (!m_transfers[idx].is_rct())
            amounts.push_back(m_transfers[idx].amount());
        // Sorting brings equal amounts together, which std::unique needs to drop the repeats.
        // Several inputs of one amount then cost a single histogram entry.
        std::sort(amounts.begin(), amounts.end());
        amounts.erase(std::unique(amounts.begin(), amounts.end()), amounts.end());
        if (!amounts.empty())
        {
          cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request req{};
          cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response res{};
          // Taken before the move on the next line, since the vector must not be relied on for its
          // size afterwards and the expected cost depends on it.
          const std::size_t amount_count = amounts.size();
          req.amounts = std::move(amounts);
          req.min_count = 0;
          req.max_count = 0;
          req.unlocked = true;
          req.recent_cutoff = static_cast<uint64_t>(std::time(nullptr)) - RECENT_OUTPUT_SECONDS;
          // Asked as every histogram of the wallet is, without the daemon's
          // error record: an error reply reads as no connection.
          paid_json_rpc(*this, "get_output_histogram", req, res, 25000.0 * amount_count, daemon_error_record::dropped,
                        [this](const cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response &reply) {
                          WALLET_THROW_IF(reply.status != cryptonote::CORE_RPC_STATUS_OK, error::get_histogram_error,
                                          get_rpc_status(reply.status));
                        });
          histogram = std::move(res.histogram);
        }
      }

      // Per amount, the number of outputs created up to the fork block and how many of those fall
      // in the last 1296 blocks before it. It stays empty unless the fork has passed and one of
      // the two fork settings is on.
      segregation_limits limits;
      if (is_after_segregation_fork && (m_segregate_pre_fork_outputs || m_key_reuse_mitigation2))
      {
        std::vector<uint64_t> amounts;
        // RingCT inputs are included here as amount 0, unlike in the histogram request, because
        // the fork split applies to them too.
        for (const size_t idx : selected_transfers)
          amounts.push_back(m_transfers[idx].is_rct() ? 0 : m_transfers[idx].amount());
        std::sort(amounts.begin(), amounts.end());
        amounts.erase(std::unique(amounts.begin(), amounts.end()), amounts.end());

        cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request req{};
        cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response res{};
        req.amounts = amounts;
        // Taking the larger value first keeps the result from going below zero: a fork at height
        // 1000 gives 1296 - 1296 = 0. A fork at 10000 gives 8704, the block whose total is
        // subtracted below.
        req.from_height = std::max<uint64_t>(segregation_fork_height, RECENT_OUTPUT_BLOCKS) - RECENT_OUTPUT_BLOCKS;
        req.to_height = segregation_fork_height + 1;
        req.cumulative = true;
        req.binary = true;
        req.compress = false;
        double expected_cost = 0;
        for (const uint64_t amount : amounts)
          expected_cost += amount ? 50000 : 20;
        paid_json_rpc(*this, "get_output_distribution", req, res, expected_cost, daemon_error_record::passed_on,
                      [this](const cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response &reply) {
                        WALLET_THROW_IF(reply.status != cryptonote::CORE_RPC_STATUS_OK, error::get_output_distribution,
                                        get_rpc_status(reply.status));
                      },
                      segregation_distribution_timeout);

        const uint64_t f = segregation_fork_height;
        for (const size_t idx : selected_transfers)
        {
          const uint64_t amount = m_transfers[idx].is_rct() ? 0 : m_transfers[idx].amount();
          const auto record = std::find_if(res.distributions.begin(), res.distributions.end(),
                                           [amount](const auto &d) { return d.amount == amount; });
          WALLET_THROW_IF(record == res.distributions.end(), error::get_output_distribution,
                          "Requested amount not found in response");
          const uint64_t s = record->start_height;
          const std::vector<uint64_t> &d = record->distribution;
          // All these checks must pass before the table is read. RECENT_OUTPUT_BLOCKS is a double,
          // so differences that involve it can go negative instead of wrapping round. A start
          // height past the recent window thus gets through the size test and is caught by the
          // last check.
          WALLET_THROW_IF(s > f, error::get_output_distribution, "Distribution start_height too high");
          WALLET_THROW_IF(f - s >= d.size(), error::get_output_distribution, "Distribution size too small");
          WALLET_THROW_IF(f - RECENT_OUTPUT_BLOCKS - s >= d.size(), error::get_output_distribution,
                          "Distribution size too small");
          WALLET_THROW_IF(RECENT_OUTPUT_BLOCKS >= f, error::wallet_internal_error, "Fork height too low");
          WALLET_THROW_IF(s > f - RECENT_OUTPUT_BLOCKS, error::get_output_distribution, "Bad start height");
          // With a fork at 10000 and a table starting at 8704, these read entries 1296 and 0.
          // Totals of 500 and 420 give the limits 500 and 80.
          const uint64_t at_fork = d[f - s];
          const uint64_t before_recent = d[static_cast<uint64_t>(f - RECENT_OUTPUT_BLOCKS - s)];
          limits[amount] = {at_fork, at_fork - before_recent};
        }
      }

      // Rings already used for these key images, perhaps on another chain. Two different rings for
      // one key image have the real output in common, so comparing them would narrow it down.
      // Using the stored members again avoids that.
      std::unordered_map<crypto::key_image, std::vector<uint64_t>> existing_rings;
      {
        std::vector<crypto::key_image> key_images;
        for (const size_t idx : selected_transfers)
        {
          const transfer_details &td = m_transfers[idx];
          // Only a complete key image can serve as the lookup key. An input without one gets a
          // fresh ring.
          if (td.m_key_image_known && !td.m_key_image_partial)
            key_images.push_back(td.m_key_image);
        }
        std::vector<std::vector<uint64_t>> rings;
        // The rings come back in the order of the key images, so position i pairs them. When the
        // lookup fails the map stays empty and the inputs are treated as never spent before.
        if (!key_images.empty() && get_rings(get_ringdb_key(), key_images, rings))
          for (std::size_t i = 0; i < key_images.size() && i < rings.size(); ++i)
            existing_rings[key_images[i]] = std::move(rings[i]);
      }

      // Asks for about half as many again as the ring needs, since the assembly may refuse
      // candidates. For 15 decoys this is 16 * 1.5 + 1 = 25, and for 10 it is 17.5, cut to 17.
      const std::size_t base_requested_outputs_count =
          static_cast<std::size_t>((fake_outputs_count + 1) * 1.5 + 1);
      MDEBUG("base_requested_outputs_count: " << base_requested_outputs_count);

      // Exists only when a RingCT input is selected, because it draws from the RingCT table.
      // Inputs from before RingCT use the triangular draw instead.
      std::unique_ptr<gamma_picker> picker;
      if (has_rct)
        picker.reset(new gamma_picker(rct_offsets, DECOY_GAMMA_SHAPE, DECOY_GAMMA_SCALE));

      // ---- picking
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request req{};
      req.get_txid = false;
      // Holds the same entries as req.outputs but keeps the order of picking, while each group of
      // the request gets sorted. The assembly fills the rings in this order, and it is not sent to
      // the daemon.
      std::vector<cryptonote::get_outputs_out> secret_picking_order;
      req.outputs.reserve((base_requested_outputs_count + 60) * selected_transfers.size());
      secret_picking_order.reserve(req.outputs.capacity());
      std::vector<input_plan> plans;
      plans.reserve(selected_transfers.size());

      for (const size_t idx : selected_transfers)
      {
        const transfer_details &td = m_transfers[idx];
        input_plan plan;
        plan.amount = td.is_rct() ? 0 : td.amount();
        // A RingCT input gets 50 more candidates, so 15 decoys lead to 75 requested outputs
        // instead of 25.
        plan.requested_outputs_count = base_requested_outputs_count + (td.is_rct() ? 50 : 0);
        const uint64_t amount = plan.amount;
        const std::size_t requested_outputs_count = plan.requested_outputs_count;
        const std::size_t group_start = req.outputs.size();
        // The set holds distinct indices and guards against picking one twice, while found counts
        // the picks towards the requested number.
        std::unordered_set<uint64_t> seen_indices;
        std::size_t found = 0;
        // The one place where entries are added, so the two lists grow together. The size check
        // after the loop relies on this.
        const auto add = [&](uint64_t index) {
          req.outputs.push_back({amount, index});
          secret_picking_order.push_back({amount, index});
        };

        const std::pair<uint64_t, uint64_t> limit = limit_of(limits, amount);
        uint64_t num_outs = 0, num_recent_outs = 0, num_post_fork_outs = 0;
        float pre_fork_num_out_fraction = 0.0f, post_fork_num_out_fraction = 0.0f;
        // With segregation on, an input from before the fork draws only on outputs that existed at
        // the fork, so its ring can be valid on both chains. The counts then come from the limits
        // and not from the histogram.
        if (is_after_segregation_fork && m_segregate_pre_fork_outputs && td.m_block_height < segregation_fork_height)
        {
          num_outs = limit.first;
          num_recent_outs = limit.second;
        }
        else
        {
          const auto entry = std::find_if(histogram.begin(), histogram.end(),
                                          [amount](const auto &h) { return h.amount == amount; });
          if (entry != histogram.end())
          {
            num_outs = entry->unlocked_instances;
            num_recent_outs = entry->recent_instances;
            MDEBUG("Found " << cryptonote::print_money(amount) << ": " << entry->total_instances << " total, "
                            << entry->unlocked_instances << " unlocked, " << entry->recent_instances << " recent");
          }
          num_post_fork_outs = num_outs - limit.first;
          if (is_after_segregation_fork && m_key_reuse_mitigation2)
          {
            if (td.m_block_height < segregation_fork_height)
            {
              // Sets aside about a sixth of the picks for each side of the fork. For 75 requested
              // outputs, 0.167 gives 12.5, cut to 12. An input from after the fork reserves only a
              // post-fork share, where 0.339 gives 25.
              pre_fork_num_out_fraction = 0.167f;
              post_fork_num_out_fraction = is_shortly_after_segregation_fork ? 0.0f : 0.167f;
            }
            else
            {
              post_fork_num_out_fraction = is_shortly_after_segregation_fork ? 0.0f : 0.339f;
            }
          }
        }
        const std::size_t pre_fork_outputs_count =
            static_cast<std::size_t>(static_cast<float>(requested_outputs_count) * pre_fork_num_out_fraction);
        const std::size_t post_fork_outputs_count =
            static_cast<std::size_t>(static_cast<float>(requested_outputs_count) * post_fork_num_out_fraction);

        std::size_t recent_outputs_count = 0;
        if (amount != 0)
        {
          MINFO(num_outs << " unlocked outputs of size " << cryptonote::print_money(amount));
          WALLET_THROW_IF(num_outs == 0, error::wallet_internal_error,
                          "histogram reports no unlocked outputs for " + std::to_string(amount) + ", not even ours");
          WALLET_THROW_IF(num_recent_outs > num_outs, error::wallet_internal_error,
                          "histogram reports more recent outs than outs for " + std::to_string(amount));
          // Half of what the fork shares leave over goes to recent outputs. With 25 requested and
          // no fork shares this is 12; with 4 on each side it is half of 17, cut to 8. The result
          // is then raised to at least one and capped at the number of recent outputs there are.
          recent_outputs_count = static_cast<std::size_t>(
              (requested_outputs_count - pre_fork_outputs_count - post_fork_outputs_count) * 0.5);
          if (recent_outputs_count == 0)
            recent_outputs_count = 1;
          if (recent_outputs_count > num_recent_outs)
            recent_outputs_count = static_cast<std::size_t>(num_recent_outs);
          // When the real output is itself among the recent ones it already fills one of those
          // places, so one recent decoy fewer is drawn.
          if (td.m_global_output_index >= num_outs - num_recent_outs && recent_outputs_count > 0)
            --recent_outputs_count;
        }
        else
        {
          // For RingCT the picker's own count replaces whatever the histogram or the limits gave,
          // so the bound matches the range the picker draws from.
          num_outs = picker->get_num_rct_outs();
          MINFO(num_outs << " unlocked rct outputs");
          WALLET_THROW_IF(num_outs == 0, error::wallet_internal_error,
                          "histogram reports no unlocked rct outputs, not even ours");
        }
        plan.num_outs = num_outs;
        MINFO("Fake output makeup: " << requested_outputs_count << " requested: " << recent_outputs_count
                                     << " recent, " << pre_fork_outputs_count << " pre-fork, "
                                     << post_fork_outputs_count << " post-fork, "
                                     << (requested_outputs_count - pre_fork_outputs_count - recent_outputs_count -
                                         post_fork_outputs_count)
                                     << " full-chain");

        if (td.m_key_image_known && !td.m_key_image_partial)
        {
          const auto it = existing_rings.find(td.m_key_image);
          if (it != existing_rings.end())
          {
            const std::vector<uint64_t> &ring = it->second;
            // The address stays valid because existing_rings is not changed after this point.
            plan.existing_ring = &ring;
            MINFO("This output has a known ring, reusing (size " << ring.size() << ")");
            // All stored members have to fit in the new ring. A stored ring of 16 cannot go into a
            // ring of 11 without dropping some, and the two rings would then differ.
            WALLET_THROW_IF(ring.size() > fake_outputs_count + 1, error::wallet_internal_error,
                            "An output in this transaction was previously spent on another chain with ring size " +
                                std::to_string(ring.size()) + ", it cannot be spent now with ring size " +
                                std::to_string(fake_outputs_count + 1) + " as it is smaller: use a higher ring size");
            bool own_found = false;
            for (const uint64_t out : ring)
            {
              MINFO("Ring has output " << out);
              // An index at or past the count is not available to this draw, for instance after a
              // reorganisation, so it is left out of the request. The assembly applies the same
              // test.
              if (out < num_outs)
              {
                MINFO("Using it");
                add(out);
                ++found;
                seen_indices.emplace(out);
                if (out == td.m_global_output_index)
                  own_found = true;
              }
              else
              {
                MINFO("Ignoring output " << out << ", too recent");
              }
            }
            // Logged after the members, never beside one: which member is
            // real stays out of the log.
            if (own_found)
              MINFO("This is the real output");
            else
              // Without the spent output's index: the ring's members are
              // in the log, and the index would tell which one is spent.
              MWARNING("Known ring does not include the spent output, there may have been a reorg that moved the "
                       "spent output's position in the chain");
          }
        }

        // There is nothing to choose here, so each available output is requested, with stored ring
        // members first. With 20 outputs and 25 requested, index 19 is added five more times.
        if (num_outs <= requested_outputs_count)
        {
          for (uint64_t i = 0; i < num_outs && req.outputs.size() - group_start < requested_outputs_count; ++i)
            if (seen_indices.insert(i).second)
              add(i);
          // The repeats keep every group at its count; the assembly refuses
          // them and reports the amount as lacking outputs.
          while (req.outputs.size() - group_start < requested_outputs_count)
            add(num_outs - 1);
        }
        else
        {
          // A stored ring normally contains the real output already, and adding it again would use
          // up a place. Otherwise it goes in here, ahead of the drawn decoys.
          if (seen_indices.count(td.m_global_output_index) == 0)
          {
            seen_indices.emplace(td.m_global_output_index);
            add(td.m_global_output_index);
            ++found;
            // The index stays out: the ring's members are logged below, and
            // this line would say which of them is the spent one.
            MINFO("Selecting real output for " << cryptonote::print_money(amount));
          }

          uint64_t num_usable_outs = num_outs;
          bool allow_blackballed = false;
          MDEBUG("Starting gamma picking with " << num_outs << ", num_usable_outs " << num_usable_outs
                                                << ", requested_outputs_count " << requested_outputs_count);
          const std::size_t recent_end = recent_outputs_count;
          const std::size_t pre_fork_end = recent_end + pre_fork_outputs_count;
          const std::size_t post_fork_end = pre_fork_end + post_fork_outputs_count;
          uint64_t rejected_window_picks = 0;
          // Repeats picks until one falls in [low, high). A table the daemon
          // shaped so that picks land almost never there would otherwise hold
          // the wallet drawing for ever.
          const auto pick_in = [&](uint64_t low, uint64_t high, const char *exhausted) {
            WALLET_THROW_IF(!picker, error::wallet_internal_error, "No gamma picker");
            WALLET_THROW_IF(low >= high, error::wallet_internal_error, exhausted);
            for (;;)
            {
              const uint64_t i = picker->pick();
              if (i >= low && i < high)
                return i;
              WALLET_THROW_IF(++rejected_window_picks >= max_rejected_window_picks, error::wallet_internal_error,
                              exhausted);
            }
          };

          while (found < requested_outputs_count)
          {
            // A count that stepped past the set's size would never meet it.
            if (seen_indices.size() >= num_usable_outs)
            {
              if (allow_blackballed)
                break;
              MINFO("Not enough output not marked as spent, we'll allow outputs marked as spent");
              allow_blackballed = true;
              num_usable_outs = num_outs;
            }

            // At least one output has been added by now, so this does not go below zero. Leaving
            // one out makes k count the decoys from 0: with 12 recent places, k from 0 to 11 draws
            // recent outputs and 12 moves on to the next share.
            const std::size_t k = found - 1;
            uint64_t i;
            if (amount != 0)
            {
              const double frac = triangular_fraction();
              if (k < recent_end)
              {
                // Shifts the draw to the top of the index range. With 1000 outputs, 200 of them
                // recent, a fraction of 0.5 gives 100 + 800 = 900, and the results lie between 800
                // and 999.
                i = scaled(frac, num_recent_outs) + num_outs - num_recent_outs;
                if (i == num_outs)
                  --i;
              }
              else if (k < pre_fork_end)
              {
                i = scaled(frac, limit.first);
                if (i == num_outs)
                  --i;
              }
              else if (k < post_fork_end)
              {
                // The post-fork outputs begin where the pre-fork count ends. With 600 before the
                // fork and 400 after it, a fraction of 0.5 gives 200 + 600 = 800.
                i = scaled(frac, num_post_fork_outs) + limit.first;
                if (i == num_post_fork_outs + limit.first)
                  --i;
              }
              else
              {
                i = scaled(frac, num_outs);
                if (i == num_outs)
                  --i;
              }
            }
            else if (k < pre_fork_end)
            {
              // The picker covers the whole chain, so a share limited to one side of the fork is
              // reached by drawing again until a pick falls inside. The shape of the distribution
              // within that side is kept.
              i = pick_in(0, limit.first, window_exhausted);
            }
            else if (k < post_fork_end)
            {
              i = pick_in(limit.first, num_outs, window_exhausted);
            }
            else
            {
              i = pick_in(0, num_outs, chain_exhausted);
            }

            if (seen_indices.count(i))
              continue;
            // A marked output is not put in seen_indices, so it can still be drawn later if marked
            // outputs have to be let in.
            if (!allow_blackballed && is_output_blackballed(std::make_pair(amount, i)))
            {
              --num_usable_outs;
              continue;
            }
            seen_indices.emplace(i);
            add(i);
            ++found;
            // Reset only once a decoy is accepted. Misses add up over repeated calls for the same
            // place, even when a pick in range turned out to be a repeat or marked as spent.
            rejected_window_picks = 0;
          }
          // The drawn decoys are not logged one by one: the ring's members
          // are, and the one member missing from the draws would be the
          // spent output.

          while (found < requested_outputs_count)
          {
            add(0);
            ++found;
          }
        }

        // Sorts this input's group only and leaves the earlier ones alone. Without it the daemon
        // would see the real output in first place whenever no ring was stored.
        std::sort(req.outputs.begin() + group_start, req.outputs.end(),
                  [](const cryptonote::get_outputs_out &a, const cryptonote::get_outputs_out &b) {
                    return a.index < b.index;
                  });
        plans.push_back(plan);
      }

      WALLET_THROW_IF(req.outputs.size() != secret_picking_order.size(), error::wallet_internal_error,
                      "bug: we did not update req.outputs/secret_picking_order in tandem");

      // Building the sets is work for the log alone, so it is skipped unless debug output is on.
      if (::el::ext::Loggers::allowed(::el::Level::Debug, CORVAN_DEFAULT_LOG_CATEGORY))
      {
        std::map<uint64_t, std::set<uint64_t>> asked;
        for (const cryptonote::get_outputs_out &out : req.outputs)
          asked[out.amount].insert(out.index);
        for (const auto &amount : asked)
          MDEBUG("asking for outputs with amount " << cryptonote::print_money(amount.first) << ": "
                                                   << indices_text(amount.second));
      }

      // ---- fetch
      std::vector<cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::out_entry> daemon_resp;
      daemon_resp.reserve(req.outputs.size());
      // The replies are appended in order, so daemon_resp[i] answers req.outputs[i] across all
      // pieces. The size check on each piece protects this: one missing entry would shift all
      // those after it onto the wrong index.
      for (std::size_t offset = 0; offset < req.outputs.size(); offset += get_outs_chunk_size)
      {
        cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request chunk_req{};
        cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response chunk_res{};
        const std::size_t chunk_end = std::min(req.outputs.size(), offset + get_outs_chunk_size);
        chunk_req.outputs.assign(req.outputs.begin() + offset, req.outputs.begin() + chunk_end);
        chunk_req.get_txid = false;
        const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
        const uint64_t pre_call_credits = m_rpc_payment_state.credits;
        chunk_req.client = get_client_signature();
        const bool r =
            larch::net_utils::invoke_http_bin("/get_outs.bin", chunk_req, chunk_res, *m_http_client, daemon_timeout,
                                              "POST", wallet_conversion_log_category);
        throw_on_rpc_response_error(r, {0, std::string()}, chunk_res.status, "get_outs.bin");
        WALLET_THROW_IF(chunk_res.status != cryptonote::CORE_RPC_STATUS_OK, error::get_outs_error,
                        get_rpc_status(chunk_res.status));
        WALLET_THROW_IF(chunk_res.outs.size() != chunk_req.outputs.size(), error::wallet_internal_error,
                        "daemon returned wrong response for get_outs.bin, wrong amounts count = " +
                            std::to_string(chunk_res.outs.size()) + ", expected " +
                            std::to_string(chunk_req.outputs.size()));
        check_rpc_cost("/get_outs.bin", chunk_res.credits, pre_call_credits, chunk_req.outputs.size());
        daemon_resp.insert(daemon_resp.end(), chunk_res.outs.begin(), chunk_res.outs.end());
      }

      // ---- assembly
      std::unordered_map<uint64_t, uint64_t> scanty_outs;
      // The start of the current input's group in both the request and the reply. It moves on by
      // each plan's requested count.
      std::size_t base = 0;
      for (std::size_t n = 0; n < selected_transfers.size(); ++n)
      {
        const transfer_details &td = m_transfers[selected_transfers[n]];
        const input_plan &plan = plans[n];
        const std::size_t requested_outputs_count = plan.requested_outputs_count;
        const uint64_t real_index = td.m_global_output_index;
        const crypto::public_key real_key = td.get_public_key();
        outs.emplace_back();
        outs.back().reserve(fake_outputs_count + 1);
        const rct::key mask = output_commitment(td);

        // Every position is looked at, so the time taken does not depend on
        // where the real output sits in the group.
        bool real_out_found = false;
        for (std::size_t p = 0; p < requested_outputs_count; ++p)
        {
          const auto &out = daemon_resp[base + p];
          // The index alone is not enough: the daemon must also give the key and commitment the
          // wallet holds for this output, and report it unlocked. A daemon that answers with other
          // data stops the transaction here.
          const bool match = req.outputs[base + p].index == real_index && out.key == real_key && out.mask == mask &&
                             out.unlocked;
          real_out_found = real_out_found || match;
        }
        WALLET_THROW_IF(!real_out_found, error::wallet_internal_error,
                        "Daemon response did not include the requested real output");
        // The real output enters the ring first, with the wallet's own values, so refused
        // candidates can never push it out. Sorting hides its place later.
        outs.back().push_back(std::make_tuple(real_index, real_key, mask));

        // Returns a position in the whole request, not within the group. For a repeated index it
        // gives the first one, so repeats lead to the same entry. The largest size_t value means
        // not found.
        const auto position_of = [&](uint64_t index) {
          for (std::size_t p = 0; p < requested_outputs_count; ++p)
            if (req.outputs[base + p].index == index)
              return base + p;
          return std::numeric_limits<std::size_t>::max();
        };
        // The ring is in the log, and a line that differs, or is missing, for
        // one member would tell which one is spent. So every member has one
        // line by one rule, the real output as a decoy: with the suffix when
        // the stored ring holds it, plain otherwise; candidates the walk
        // below refused have a plain line too.
        const auto log_index = [&](std::size_t p, const char *suffix) {
          MDEBUG("Index " << p << "/" << requested_outputs_count << ": idx " << req.outputs[p].index
                          << ", unlocked " << (daemon_resp[p].unlocked ? 1 : 0) << ", key "
                          << point_text(daemon_resp[p].key.data) << suffix);
        };

        std::set<std::size_t> stored_lines;
        if (plan.existing_ring)
        {
          // Stored members go in before any new decoy, so they get their places while the ring
          // still has room.
          for (const uint64_t out : *plan.existing_ring)
          {
            if (out >= plan.num_outs)
              continue;
            const std::size_t p = position_of(out);
            WALLET_THROW_IF(p == std::numeric_limits<std::size_t>::max(), error::wallet_internal_error,
                            "Falied to find existing ring output in daemon out data");
            log_index(p, " (from existing ring)");
            stored_lines.insert(p);
            // The real output, in already, is refused here as a decoy.
            tx_add_fake_output(outs, out, daemon_resp[p].key, daemon_resp[p].mask, real_index,
                               daemon_resp[p].unlocked, valid_public_keys_cache);
          }
        }

        MDEBUG("Looking for " << (fake_outputs_count + 1) << " outputs of size " << cryptonote::print_money(plan.amount));
        // The picking order is secret: the real output comes first in it, after
        // a stored ring's members. The plain lines go out after the walk, in
        // the order of the request, sorted by index.
        std::set<std::size_t> plain_lines;
        // Stops as soon as the ring is full, and the spare candidates are not used. Going by the
        // picking order matters: walking the sorted request instead would fill the ring with the
        // lowest indices and lose the intended spread.
        for (std::size_t o = 0; o < requested_outputs_count && outs.back().size() < fake_outputs_count + 1; ++o)
        {
          const uint64_t index = secret_picking_order[base + o].index;
          const std::size_t p = position_of(index);
          WALLET_THROW_IF(p == std::numeric_limits<std::size_t>::max(), error::wallet_internal_error,
                          "Could not find index of picked output in requested outputs");
          plain_lines.insert(p);
          // The real output, in already, is refused here as a decoy.
          tx_add_fake_output(outs, index, daemon_resp[p].key, daemon_resp[p].mask, real_index,
                             daemon_resp[p].unlocked, valid_public_keys_cache);
        }
        // The ring may have filled before the walk came to the real output.
        for (const get_outs_entry &member : outs.back())
          plain_lines.insert(position_of(std::get<0>(member)));
        for (const std::size_t p : plain_lines)
          if (stored_lines.count(p) == 0)
            log_index(p, "");

        // A short ring is noted and the loop goes on, so the error after it can name each amount
        // that lacked outputs. A full ring is sorted by index, which takes the real output away
        // from the front.
        if (outs.back().size() < fake_outputs_count + 1)
          scanty_outs[plan.amount] = outs.back().size();
        else
          std::sort(outs.back().begin(), outs.back().end(),
                    [](const get_outs_entry &a, const get_outs_entry &b) { return std::get<0>(a) < std::get<0>(b); });
        base += requested_outputs_count;
      }
      WALLET_THROW_IF(!scanty_outs.empty(), error::not_enough_outs_to_mix, scanty_outs, fake_outputs_count);
    }
    else
    {
      for (const size_t idx : selected_transfers)
      {
        const transfer_details &td = m_transfers[idx];
        // A ring of one: index, key and commitment come from the wallet's own record, and the
        // daemon is not asked.
        outs.push_back({std::make_tuple(td.m_global_output_index, td.get_public_key(), output_commitment(td))});
      }
    }

    // ---- storing
    std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> rings;
    rings.reserve(selected_transfers.size());
    // Position i pairs a ring with its transfer, which holds because both branches above add
    // exactly one ring per selected transfer, in order.
    for (std::size_t i = 0; i < selected_transfers.size(); ++i)
    {
      const size_t idx = selected_transfers[i];
      std::vector<uint64_t> ring;
      ring.reserve(outs[i].size());
      for (const get_outs_entry &member : outs[i])
        ring.push_back(std::get<0>(member));
      rings.emplace_back(m_transfers[idx].m_key_image, std::move(ring));
    }
    // A failure to store is only logged, and the rings are still returned for use. When storing
    // succeeds, a later spend of the same outputs finds these rings and uses their members again.
    if (!set_rings(rings, false))
      MERROR("Failed to set rings");
  }
}
