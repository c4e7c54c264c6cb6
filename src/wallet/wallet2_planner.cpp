// The transfer planner: which owned outputs pay which destinations, split
// over as many transactions as the weight limit and the output count need,
// each fee settled by test builds before everything is built once more for
// real and checked as a whole.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/random.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "device/device.hpp"
#include "hex.h"
#include "misc_log_ex.h"
#include "span.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_estimates.h"
#include "wallet/wallet2_planned_tx.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Turns a list of payments into built transactions. create_transactions_2 checks the balance,
// sorts the spendable outputs by subaddress, then loops: it takes one input, spends it on pending
// payments or on the fee, and test-builds once the transaction is full or everything is paid. The
// planned_tx at the back of the list is the one being filled, and its rings come from one
// transfer_rings object shared by all builds. After the loop each plan is rebuilt in the device's
// real mode with the rings and fee of its last test build, and the results pass through
// sanity_check together.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Without a setting, a second input is taken only while enough outputs
    // of this size remain for later transfers.
    constexpr uint64_t default_min_output_value = 2000000000000ull;
    constexpr uint32_t default_min_output_count = 5;
    // Compared with a strict greater-than, so any measurable tie to the first input is enough to
    // refuse an optional second one.
    constexpr float second_input_relatedness_threshold = 0.0f;
    // Bounds the loop that raises a fee until it covers the transaction built with it, which might
    // otherwise go on without settling.
    constexpr size_t max_fee_rebuilds = 10;
    constexpr uint64_t pre_rct_dust_threshold = 2000000000;

    // A transaction is closed at two thirds of the limit: the estimate may
    // fall short of the built weight, and the fee rebuilds add to it.
    uint64_t weight_target(uint64_t upper_limit) { return upper_limit * 2 / 3; }

    // Does nothing when the value is absent, so a caller can run it on both the dust and the
    // non-dust list without knowing which holds the index. The order of the list changes, as
    // pop_index moves the last element into the gap.
    void remove_index_if_present(std::vector<size_t> &vec, size_t value)
    {
      const auto it = std::find(vec.begin(), vec.end(), value);
      if (it != vec.end())
        detail::pop_index(vec, static_cast<size_t>(it - vec.begin()));
    }

    std::string weight_text(uint64_t weight) { return std::to_string(weight) + " weight"; }
    std::string weight_text(const cryptonote::transaction &tx, size_t blob_size)
    {
      return weight_text(cryptonote::get_transaction_weight(tx, blob_size));
    }

    std::vector<size_t> rct_indices_of(const wallet2::transfer_container &transfers,
                                       const std::vector<size_t> &dust, const std::vector<size_t> &other)
    {
      std::vector<size_t> out;
      for (size_t i : dust)
        if (transfers[i].is_rct())
          out.push_back(i);
      for (size_t i : other)
        if (transfers[i].is_rct())
          out.push_back(i);
      return out;
    }

    // Keeps the planner's main loop going after everything is paid, until the transaction has two
    // inputs. It answers no once two are selected, before RingCT, or when neither list holds a
    // RingCT output.
    bool wants_second_rct_input(const wallet2::transfer_container &transfers, bool use_rct, size_t n_selected,
                                const std::vector<size_t> &non_dust, const std::vector<size_t> &dust)
    {
      if (!use_rct || n_selected > 1)
        return false;
      for (size_t i : dust)
        if (transfers[i].is_rct())
          return true;
      for (size_t i : non_dust)
        if (transfers[i].is_rct())
          return true;
      return false;
    }

    // Counts the outputs the fee estimate should assume. Inputs that differ from the payments
    // leave change, which takes one more output, and the count is at least two. One payment of 7
    // from an input of 10 gives 2; two payments of 5 from an input of 10 also give 2.
    uint64_t planned_output_count(const std::vector<cryptonote::tx_destination_entry> &dsts,
                                  const wallet2::transfer_container &transfers, const std::vector<size_t> &selected)
    {
      uint64_t in = 0, out = 0;
      for (size_t i : selected)
        in += transfers[i].amount();
      for (const cryptonote::tx_destination_entry &d : dsts)
        out += d.amount;
      const uint64_t outputs = dsts.size() + (in != out ? 1 : 0);
      return std::max<uint64_t>(outputs, 2);
    }

    // A pending payment and its position in the caller's list, which stays
    // with it as the list is reordered.
    struct pending_destination
    {
      cryptonote::tx_destination_entry d;
      size_t position = 0;
    };

    using candidate_list = std::vector<std::pair<uint32_t, std::vector<size_t>>>;
  }

  namespace detail
  {
    // A refusal leaves the plan untouched, because the limit is tested before anything is
    // appended. dsts and dsts_are_fee_subtractable grow together and must keep the same length,
    // since get_adjusted_dsts reads them by one index.
    bool planned_tx::add(const cryptonote::tx_destination_entry &destination, uint64_t amount,
                         size_t original_output_index, bool merge_destinations, size_t max_dsts, bool subtractable)
    {
      if (merge_destinations)
      {
        auto it = std::find_if(dsts.begin(), dsts.end(), [&](const cryptonote::tx_destination_entry &d) {
          return d.addr == destination.addr;
        });
        if (it == dsts.end())
        {
          if (dsts.size() >= max_dsts)
            return false;
          // The new entry starts at zero and the payment is added afterwards, so new and existing
          // entries go through the same addition. The copied amount would otherwise be counted on
          // top.
          dsts.push_back(destination);
          dsts.back().amount = 0;
          dsts_are_fee_subtractable.push_back(subtractable);
          it = dsts.end() - 1;
        }
        it->amount += amount;
        return true;
      }

      // An index beyond the end would leave a gap between entries, which means the caller has lost
      // count of its payments.
      WALLET_THROW_IF(original_output_index > dsts.size(), error::wallet_internal_error,
                      "original_output_index too large: " + std::to_string(original_output_index) + " > " +
                          std::to_string(dsts.size()));
      if (original_output_index == dsts.size())
      {
        if (dsts.size() >= max_dsts)
          return false;
        dsts.push_back(destination);
        dsts.back().amount = 0;
        dsts_are_fee_subtractable.push_back(subtractable);
      }
      // Catches a payment about to be added to someone else's entry, which would send the money to
      // the wrong address.
      WALLET_THROW_IF(!(dsts[original_output_index].addr == destination.addr),
                      error::wallet_internal_error, "Mismatched destination address");
      dsts[original_output_index].amount += amount;
      return true;
    }

    // Works on a copy, so dsts keeps the full amounts and each rebuild can take a different fee
    // from the same starting point. Without subtractable destinations the list comes back as it is
    // and the fee has to come out of the inputs.
    std::vector<cryptonote::tx_destination_entry> planned_tx::get_adjusted_dsts(uint64_t needed_fee) const
    {
      uint64_t dest_total = 0;
      uint64_t subtractable_dest_total = 0;
      std::vector<size_t> subtractable_indices;
      for (size_t i = 0; i < dsts.size(); ++i)
      {
        dest_total += dsts[i].amount;
        if (dsts_are_fee_subtractable[i])
        {
          subtractable_dest_total += dsts[i].amount;
          subtractable_indices.push_back(i);
        }
      }
      if (subtractable_indices.empty())
        return dsts;

      // Needed for the loop below to end with the fee fully taken, as it only stops when nothing
      // of the fee remains.
      WALLET_THROW_IF(subtractable_dest_total < needed_fee, error::tx_not_possible, subtractable_dest_total,
                      dest_total, needed_fee);

      std::vector<cryptonote::tx_destination_entry> out = dsts;
      uint64_t fee_remaining = needed_fee;
      uint64_t amount_to_subtract = 0;
      size_t k = 0;
      while (fee_remaining > 0)
      {
        // The share is set once per pass. A fee of 10 over three destinations takes 3 from each on
        // the first pass; the 1 left over gives a share of 1 / 3, raised to 1, which the first
        // destination pays. The result is 4, 3 and 3.
        if (k == 0)
          amount_to_subtract = std::max<uint64_t>(fee_remaining / subtractable_indices.size(), 1);
        // A share can exceed what is left of the fee only on the unit passes,
        // where it is 1 and the fee left is at least 1.
        cryptonote::tx_destination_entry &d = out[subtractable_indices[k]];
        // No destination may end at zero or wrap below it. One that is not larger than its share
        // stops the whole transfer, even where the others could have paid more.
        WALLET_THROW_IF(amount_to_subtract >= d.amount, error::zero_amount);
        d.amount -= amount_to_subtract;
        fee_remaining -= amount_to_subtract;
        k = (k + 1) % subtractable_indices.size();
      }
      return out;
    }

    // The weight is computed from the serialised size of this very build, so the transaction, its
    // pending form and its weight have to be replaced together.
    void keep_build(planned_tx &tx, const cryptonote::transaction &built, const wallet2::pending_tx &built_ptx)
    {
      const cryptonote::blobdata blob = cryptonote::t_serializable_object_to_blob(built);
      tx.tx = built;
      tx.ptx = built_ptx;
      tx.weight = cryptonote::get_transaction_weight(built, blob.size());
    }

    void log_final_tx(size_t position, size_t count, const planned_tx &tx, uint64_t inputs_money)
    {
      MINFO("  Transaction " << (position + 1) << "/" << count << " <"
                             << larch::to_hex::string(larch::as_byte_span(cryptonote::get_transaction_hash(tx.ptx.tx)))
                             << ">: " << weight_text(tx.weight) << ", sending " << cryptonote::print_money(inputs_money)
                             << " in " << tx.selected_transfers.size() << " outputs to " << tx.dsts.size()
                             << " destination(s), including " << cryptonote::print_money(tx.ptx.fee) << " fee, "
                             << cryptonote::print_money(tx.ptx.change_dts.amount) << " change");
    }

    // The caller compares this with the fee the transaction was built with and builds again if it
    // falls short.
    uint64_t fee_for_built_tx(bool use_per_byte_fee, const cryptonote::transaction &tx, size_t blob_size,
                              uint64_t base_fee, uint64_t fee_quantization_mask)
    {
      if (use_per_byte_fee)
      {
        const uint64_t weight = cryptonote::get_transaction_weight(tx, blob_size);
        const uint64_t fee = weight * base_fee;
        // Adding the mask less one before dividing rounds up: a fee of 12345 with a step of 10000
        // becomes 20000, while exactly 20000 stays as it is. The step must not be zero.
        return (fee + fee_quantization_mask - 1) / fee_quantization_mask * fee_quantization_mask;
      }
      // A blob of 1024 bytes pays for one kilobyte, one of 1025 bytes for two.
      return base_fee * ((blob_size + 1023) / 1024);
    }

    // Asked for inputs 7 and 9 after an earlier call for 7 alone, it draws a ring for 9 and
    // returns the stored one for 7 beside it. The result is a copy, so what the caller does to it
    // leaves the stored rings as they were.
    transfer_rings::rings_t transfer_rings::of(const std::vector<size_t> &selected_transfers)
    {
      std::vector<size_t> fresh;
      bool all_rct = m_rct;
      // An input named twice is queued once. A single input that is not RingCT turns the flag off
      // for the whole draw.
      for (size_t idx : selected_transfers)
        if (m_rings.count(idx) == 0 && std::find(fresh.begin(), fresh.end(), idx) == fresh.end())
        {
          fresh.push_back(idx);
          all_rct = all_rct && m_wallet.get_transfer_details(idx).is_rct();
        }
      if (!fresh.empty())
      {
        rings_t drawn;
        m_wallet.get_outs(drawn, fresh, m_fake_outputs_count, all_rct, m_valid_public_keys_cache);
        // Rings are matched to inputs by position alone, so a different count would attach rings
        // to the wrong inputs. The check runs before anything is stored.
        WALLET_THROW_IF(drawn.size() != fresh.size(), error::wallet_internal_error,
                        "the ring draw returned " + std::to_string(drawn.size()) + " rings for " +
                            std::to_string(fresh.size()) + " inputs");
        for (size_t n = 0; n < fresh.size(); ++n)
          m_rings.emplace(fresh[n], std::move(drawn[n]));
      }

      rings_t rings;
      rings.reserve(selected_transfers.size());
      // Follows the order of the selection rather than of the draw, because the builder pairs
      // inputs and rings by index.
      for (size_t idx : selected_transfers)
        rings.push_back(m_rings.at(idx));
      return rings;
    }
  }

  // Each candidate is rated by its strongest tie to any chosen input, and the candidates with the
  // lowest rating compete for the pick. The chosen one is removed from the list handed in, so a
  // caller that may still change its mind has to pass a copy.
  size_t wallet2::pop_least_related_from(const transfer_container &transfers, std::vector<size_t> &candidates,
                                        const std::vector<size_t> &selected_transfers, bool smallest) const
  {
    // One output of the list least tied to those already chosen, so that the
    // inputs of one transaction do not show one owner's history.
    std::vector<size_t> least;
    // Starts at the top of the scale, so candidates fully tied to the selection still qualify when
    // there is nothing better.
    float best_relatedness = 1.0f;
    for (size_t n = 0; n < candidates.size(); ++n)
    {
      const transfer_details &candidate = transfers[candidates[n]];
      float relatedness = 0.0f;
      for (size_t s : selected_transfers)
      {
        const float r = get_output_relatedness(candidate, transfers[s]);
        if (r > relatedness)
        {
          relatedness = r;
          // No tie can be stronger, so the remaining inputs cannot change this candidate's rating.
          if (relatedness == 1.0f)
            break;
        }
      }
      // A lower rating discards the ties gathered so far. For ratings 0.5, 0.2 and 0.2 the list
      // holds the first, is cleared at the second, and ends with the second and third.
      if (relatedness < best_relatedness)
      {
        best_relatedness = relatedness;
        least.clear();
      }
      if (relatedness == best_relatedness)
        least.push_back(n);
    }

    size_t pick = 0;
    // Among equal amounts the first one found wins, because the comparison is strict.
    if (smallest)
    {
      for (size_t k = 1; k < least.size(); ++k)
        if (transfers[candidates[least[k]]].amount() < transfers[candidates[least[pick]]].amount())
          pick = k;
    }
    else if (!least.empty())
    {
      // A random pick keeps the position in the wallet's list from deciding which of several equal
      // candidates is spent.
      pick = static_cast<size_t>(crypto::random_index(least.size()));
    }
    // The entries of least are positions in candidates, not transfer indices. An empty candidate
    // list makes pop_index log an error and return 0, which looks like a valid transfer index, so
    // callers check for emptiness first.
    return detail::pop_index(candidates, least.empty() ? 0 : least[pick]);
  }

  size_t wallet2::pop_least_related(std::vector<size_t> &candidates, const std::vector<size_t> &selected_transfers,
                                   bool smallest) const
  {
    return pop_least_related_from(m_transfers, candidates, selected_transfers, smallest);
  }

  // Takes the candidates by value, so the caller's list keeps its entries. Inputs already in
  // selected_transfers influence the picks but are not counted in the money returned. The return
  // value can be less than asked when the candidates run out, and the caller has to compare.
  uint64_t wallet2::select_until_amount(uint64_t needed_money, std::vector<size_t> candidates,
                                        std::vector<size_t> &selected_transfers) const
  {
    uint64_t found_money = 0;
    selected_transfers.reserve(candidates.size());
    while (found_money < needed_money && !candidates.empty())
    {
      const size_t idx = pop_least_related(candidates, selected_transfers);
      selected_transfers.push_back(idx);
      found_money += m_transfers[idx].amount();
    }
    return found_money;
  }

  // Returns one pending transaction per planned one, or an empty list when no output qualifies for
  // spending; other failures throw. The indices in subtract_fee_from_outputs refer to positions in
  // dsts_in, which is why each payment carries its position through the reordering below.
  std::vector<wallet2::pending_tx> wallet2::create_transactions_2(
      std::vector<cryptonote::tx_destination_entry> dsts_in, const size_t fake_outs_count, uint32_t priority,
      const std::vector<uint8_t> &extra, uint32_t subaddr_account, std::set<uint32_t> subaddr_indices,
      const std::set<uint32_t> &subtract_fee_from_outputs)
  {
    using detail::planned_tx;

    hw::device &hwdev = m_account.get_device();
    // Taken before any other work, so every later throw or return leaves the device idle and
    // unlocked.
    const detail::device_session device_lock(hwdev);

    const std::vector<cryptonote::tx_destination_entry> original_dsts = dsts_in;
    if (m_light_wallet)
      light_wallet_get_unspent_outs();

    const uint64_t upper_transaction_weight_limit = get_upper_transaction_weight_limit();
    const bool use_per_byte_fee = use_fork_rules(8, 0);
    const bool use_rct = use_fork_rules(4, 0);
    const bool bulletproof = use_fork_rules(8, 0);
    const bool bulletproof_plus = use_fork_rules(15, 0);
    const bool clsag = use_fork_rules(13, 0);
    const bool use_view_tags = use_fork_rules(15, 0);
    const rct::RCTConfig rct_config{3, bulletproof_plus ? 4 : 3};
    const uint64_t base_fee = get_base_fee(priority);
    const uint64_t fee_quantization_mask = get_fee_quantization_mask();
    std::unordered_set<crypto::public_key> valid_public_keys_cache;
    const int mixin = static_cast<int>(fake_outs_count);

    WALLET_THROW_IF(dsts_in.empty(), error::zero_destination);
    if (!subtract_fee_from_outputs.empty())
    {
      // The set is ordered, so checking its largest index covers them all.
      const uint32_t last = *subtract_fee_from_outputs.rbegin();
      WALLET_THROW_IF(last >= dsts_in.size(), error::subtract_fee_from_bad_index, static_cast<int>(last));
      // More destinations than one transaction can hold would force a split, and sanity_check
      // refuses a subtracted fee over several transactions.
      WALLET_THROW_IF(dsts_in.size() > detail::max_planned_destinations, error::wallet_internal_error,
                      "subtractfeefrom transfers cannot be split over multiple transactions yet");
    }

    uint64_t needed_money = 0;
    for (const cryptonote::tx_destination_entry &d : dsts_in)
    {
      WALLET_THROW_IF(d.amount == 0, error::zero_amount);
      needed_money += d.amount;
      MDEBUG("transfer: adding " << cryptonote::print_money(d.amount) << ", for a total of "
                                 << cryptonote::print_money(needed_money));
      // An unsigned sum that wrapped is smaller than the amount just added, which is how the
      // overflow shows.
      WALLET_THROW_IF(needed_money < d.amount, error::tx_sum_overflow, dsts_in, 0, m_nettype);
    }

    const auto unlocked_per_subaddr = unlocked_balance_per_subaddress(subaddr_account, false);
    const auto balance_per_subaddr = balance_per_subaddress(subaddr_account, false);
    // An empty set means any subaddress of the account. It is filled in here because the filter
    // below accepts only outputs whose minor index is in the set.
    if (subaddr_indices.empty())
      for (const auto &entry : balance_per_subaddr)
        subaddr_indices.insert(entry.first);

    // The cost of a small transaction with one input and two outputs, used to refuse early what
    // the balance cannot cover. The real fee is settled later by test builds.
    const uint64_t min_fee =
        base_fee * estimate_tx_size(use_rct, 1, mixin, 2, extra.size(), bulletproof, clsag, bulletproof_plus,
                                    use_view_tags);
    const uint64_t total_needed_money = subtract_fee_from_outputs.empty() ? needed_money + min_fee : needed_money;
    uint64_t balance_subtotal = 0, unlocked_balance_subtotal = 0;
    for (uint32_t index_minor : subaddr_indices)
    {
      const auto b = balance_per_subaddr.find(index_minor);
      if (b != balance_per_subaddr.end())
        balance_subtotal += b->second;
      const auto u = unlocked_per_subaddr.find(index_minor);
      if (u != unlocked_per_subaddr.end())
        unlocked_balance_subtotal += u->second.first;
    }
    // With the fee taken from the payments, the amount needed may be below the fee itself. For 5
    // to send and a least fee of 8, the balance must still reach 8.
    const uint64_t least = std::max(total_needed_money, min_fee);
    WALLET_THROW_IF(balance_subtotal < least, error::not_enough_money, balance_subtotal, needed_money, 0);
    WALLET_THROW_IF(unlocked_balance_subtotal < least, error::not_enough_unlocked_money, unlocked_balance_subtotal,
                    needed_money, 0);
    for (uint32_t index_minor : subaddr_indices)
      MDEBUG("Candidate subaddress index for spending: " << index_minor);

    // The two estimates differ by one input, so their difference is the weight an extra input
    // adds.
    const uint64_t tx_weight_one_ring = estimate_tx_weight(use_rct, 1, mixin, 2, 0, bulletproof, clsag,
                                                           bulletproof_plus, use_view_tags);
    const uint64_t tx_weight_two_rings = estimate_tx_weight(use_rct, 2, mixin, 2, 0, bulletproof, clsag,
                                                            bulletproof_plus, use_view_tags);
    WALLET_THROW_IF(tx_weight_one_ring > tx_weight_two_rings, error::wallet_internal_error,
                    "Estimated tx weight with 1 input is larger than with 2 inputs!");
    // What it costs to spend one more input; a smaller output would not pay for itself. At a base
    // fee of 20 and a difference of 700 the threshold is 14000. When the fee is per kilobyte, the
    // shift by 10 divides by 1024.
    uint64_t fractional_threshold = base_fee * (tx_weight_two_rings - tx_weight_one_ring);
    if (!use_per_byte_fee)
      fractional_threshold >>= 10;

    candidate_list unused_transfers_indices_per_subaddr, unused_dust_indices_per_subaddr;
    const auto append_to = [](candidate_list &list, uint32_t minor, size_t i) {
      auto it = std::find_if(list.begin(), list.end(),
                             [minor](const std::pair<uint32_t, std::vector<size_t>> &e) { return e.first == minor; });
      if (it == list.end())
        list.emplace_back(minor, std::vector<size_t>{i});
      else
        it->second.push_back(i);
    };
    size_t num_nondust_outputs = 0, num_dust_outputs = 0;
    for (size_t i = 0; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      if (m_ignore_fractional_outputs && td.amount() < fractional_threshold)
      {
        MDEBUG("Ignoring output " << i << " of amount " << cryptonote::print_money(td.amount())
                                  << " which is below fractional threshold "
                                  << cryptonote::print_money(fractional_threshold));
        continue;
      }
      // An output must pass all of these to be a candidate: unspent, not frozen, key image
      // complete, usable under the current rules, unlocked, and held by the chosen account and
      // subaddresses.
      if (is_spent(td, false) || td.m_frozen || td.m_key_image_partial || (!use_rct && td.is_rct()) ||
          !is_transfer_unlocked(td.m_tx.unlock_time, td.m_block_height) ||
          td.m_subaddr_index.major != subaddr_account || subaddr_indices.count(td.m_subaddr_index.minor) != 1)
        continue;
      // Both bounds are inclusive: an output exactly at either limit stays a candidate.
      if (td.amount() > m_ignore_outputs_above || td.amount() < m_ignore_outputs_below)
      {
        MDEBUG("Ignoring output " << i << " of amount " << cryptonote::print_money(td.amount())
                                  << " which is outside prescribed range ["
                                  << cryptonote::print_money(m_ignore_outputs_below) << ", "
                                  << cryptonote::print_money(m_ignore_outputs_above) << "]");
        continue;
      }
      // RingCT outputs go to the main list whatever their amount, since the amount is hidden.
      // Older ones go there only if their amount is a valid denomination, and the rest are kept as
      // dust and used last.
      if (td.is_rct() || cryptonote::is_valid_decomposed_amount(td.amount()))
      {
        append_to(unused_transfers_indices_per_subaddr, td.m_subaddr_index.minor, i);
        ++num_nondust_outputs;
      }
      else
      {
        append_to(unused_dust_indices_per_subaddr, td.m_subaddr_index.minor, i);
        ++num_dust_outputs;
      }
    }

    // Largest unlocked balance first; among equals the lower minor index,
    // so the order never depends on the order outputs arrived in.
    const auto unlocked_of = [&](uint32_t minor) -> uint64_t {
      const auto it = unlocked_per_subaddr.find(minor);
      return it == unlocked_per_subaddr.end() ? 0 : it->second.first;
    };
    const auto by_balance = [&](const std::pair<uint32_t, std::vector<size_t>> &a,
                                const std::pair<uint32_t, std::vector<size_t>> &b) {
      const uint64_t ua = unlocked_of(a.first), ub = unlocked_of(b.first);
      return ua != ub ? ua > ub : a.first < b.first;
    };
    std::stable_sort(unused_transfers_indices_per_subaddr.begin(), unused_transfers_indices_per_subaddr.end(),
                     by_balance);
    std::stable_sort(unused_dust_indices_per_subaddr.begin(), unused_dust_indices_per_subaddr.end(), by_balance);

    MDEBUG("Starting with " << num_nondust_outputs << " non-dust outputs and " << num_dust_outputs
                            << " dust outputs");
    // The balance check can pass and still leave nothing here, for instance when the amount limits
    // rule out every output. The caller gets an empty list rather than an exception.
    if (unused_transfers_indices_per_subaddr.empty() && unused_dust_indices_per_subaddr.empty())
      return std::vector<pending_tx>();
    // The cursors set further down point at entry 0 of each list, so neither list may stay empty.
    if (unused_transfers_indices_per_subaddr.empty())
      unused_transfers_indices_per_subaddr.emplace_back(0, std::vector<size_t>());
    if (unused_dust_indices_per_subaddr.empty())
      unused_dust_indices_per_subaddr.emplace_back(0, std::vector<size_t>());

    std::vector<planned_tx> txes(1);
    std::vector<pending_destination> dsts;
    for (size_t i = 0; i < dsts_in.size(); ++i)
      dsts.push_back({dsts_in[i], i});

    bool adding_fee = false;
    uint64_t needed_fee = 0, available_for_fee = 0;
    uint64_t accumulated_fee = 0, accumulated_change = 0;
    // The entry of the current transaction that the next payment goes to. It advances when a
    // payment is complete and returns to zero with each new transaction.
    size_t original_output_index = 0;
    std::vector<std::vector<get_outs_entry>> outs;

    MDEBUG("checking preferred");
    std::vector<size_t> preferred_inputs;
    if (use_rct)
    {
      // Preferred inputs are meant to cover the whole transfer, so the fee is estimated for two
      // inputs and two outputs and added to the target, unless the payments bear it.
      const uint64_t estimated_fee = estimate_fee(use_per_byte_fee, use_rct, 2, mixin, 2, extra.size(), bulletproof,
                                                  clsag, bulletproof_plus, use_view_tags, base_fee,
                                                  fee_quantization_mask);
      preferred_inputs = pick_preferred_rct_inputs(
          needed_money + (subtract_fee_from_outputs.empty() ? estimated_fee : 0), subaddr_account, subaddr_indices);
      if (!preferred_inputs.empty())
      {
        std::string s;
        for (size_t i : preferred_inputs)
          s += std::to_string(i) + " (" + cryptonote::print_money(m_transfers[i].amount()) + ") ";
        MINFO("Found preferred rct inputs for rct tx: " << s);
        // Brings the subaddress of the preferred inputs to the front, so further inputs come from
        // it before another subaddress is touched. The search starts at 1 because entry 0 is
        // already in place.
        const uint32_t index_minor = m_transfers[preferred_inputs[0]].m_subaddr_index.minor;
        for (candidate_list *list : {&unused_transfers_indices_per_subaddr, &unused_dust_indices_per_subaddr})
          for (size_t i = 1; i < list->size(); ++i)
            if ((*list)[i].first == index_minor)
            {
              std::swap((*list)[0], (*list)[i]);
              break;
            }
      }
    }
    MDEBUG("done checking preferred");

    // Test builds run in the fake mode. The switch to the real mode comes after the loop, once the
    // inputs and fees are settled.
    hwdev.set_mode(hw::device::TRANSACTION_CREATE_FAKE);
    std::vector<size_t> *unused_transfers_indices = &unused_transfers_indices_per_subaddr[0].second;
    std::vector<size_t> *unused_dust_indices = &unused_dust_indices_per_subaddr[0].second;

    detail::transfer_rings transfer_rings(*this, fake_outs_count, use_rct, valid_public_keys_cache);
    const auto build = [&](const planned_tx &tx, uint64_t fee, cryptonote::transaction &out_tx, pending_tx &out_ptx,
                           std::vector<std::vector<get_outs_entry>> &rings) {
      // Rings already present are used as they are, so rebuilding with a new fee keeps the rings.
      // The loop clears them when it adds an input.
      if (rings.empty())
        rings = transfer_rings.of(tx.selected_transfers);
      if (use_rct)
        transfer_selected_rct(tx.get_adjusted_dsts(fee), tx.selected_transfers, fake_outs_count, rings,
                              valid_public_keys_cache, fee, extra, out_tx, out_ptx, rct_config, use_view_tags);
      else
        transfer_selected(tx.get_adjusted_dsts(fee), tx.selected_transfers, fake_outs_count, rings,
                          valid_public_keys_cache, fee, extra, &detail::split_destinations_by_digits,
                          tx_dust_policy(pre_rct_dust_threshold, true), out_tx, out_ptx, use_view_tags);
    };

    // Finds the fee in a payment that is split between transactions: this one pays less and the
    // next one pays the difference. Returns the money now available for the fee, which is the old
    // figure when nothing could be taken.
    const auto carve_fee_from_partial_payment = [&](uint64_t fee, uint64_t available, pending_tx &test_ptx) {
      planned_tx &tx = txes.back();
      // Without merging, the index is below the entry count only while the last entry is partly
      // paid, as a full payment moves it past the end. A transaction with no open payment has
      // nothing to carve from.
      if (available >= fee || dsts.empty() || dsts[0].d.amount == 0 || original_output_index >= tx.dsts.size())
        return available;
      MDEBUG("Attempting to carve tx fee " << cryptonote::print_money(fee) << " from partial payment (first pass)");
      auto it = std::find_if(tx.dsts.begin(), tx.dsts.end(), [&](const cryptonote::tx_destination_entry &d) {
        return d.addr == dsts[0].d.addr;
      });
      WALLET_THROW_IF(it == tx.dsts.end(), error::wallet_internal_error, "paid address not found in outputs");
      // Strictly more than the fee, so the entry keeps a positive amount. With 100 paid here, 40
      // still owed and a fee of 15, this transaction pays 85 and 55 stays owed, so the recipient's
      // total is unchanged.
      if (it->amount > fee)
      {
        MDEBUG("Adjusting amount paid to "
               << cryptonote::get_account_address_as_str(m_nettype, it->is_subaddress, it->addr) << " from "
               << cryptonote::print_money(it->amount) << " to " << cryptonote::print_money(it->amount - fee)
               << " to accommodate " << cryptonote::print_money(fee) << " fee");
        it->amount -= fee;
        dsts[0].d.amount += fee;
        test_ptx.fee = fee;
        return fee;
      }
      return available;
    };

    // Tests whether the current transaction can pay its own fee. On success it stores the build
    // and, if payments remain, opens the next transaction. Otherwise it sets adding_fee, and the
    // main loop brings in more inputs before trying again.
    const auto try_tx = [&]() {
      planned_tx &tx = txes.back();
      cryptonote::transaction test_tx;
      pending_tx test_ptx;

      // A build needs a fee before its weight is known, so the first one uses an estimate and the
      // measured weight corrects it afterwards.
      needed_fee = estimate_fee(use_per_byte_fee, use_rct, static_cast<int>(tx.selected_transfers.size()), mixin,
                                static_cast<int>(planned_output_count(tx.dsts, m_transfers, tx.selected_transfers)),
                                extra.size(), bulletproof, clsag, bulletproof_plus, use_view_tags, base_fee,
                                fee_quantization_mask);
      available_for_fee = carve_fee_from_partial_payment(needed_fee, available_for_fee, test_ptx);

      // A subtracted fee is already inside the payments, so counting it again would demand too
      // much. Otherwise inputs of 100 with payments of 98 and a fee of 5 come to 103, and the
      // builder is not called.
      uint64_t inputs = 0, outputs = subtract_fee_from_outputs.empty() ? needed_fee : 0;
      for (size_t idx : tx.selected_transfers)
        inputs += m_transfers[idx].amount();
      for (const cryptonote::tx_destination_entry &d : tx.dsts)
        outputs += d.amount;
      if (inputs < outputs)
      {
        MDEBUG("We don't have enough for the basic fee, switching to adding_fee");
        adding_fee = true;
        return;
      }

      MDEBUG("Trying to create a tx now, with " << tx.dsts.size() << " outputs and " << tx.selected_transfers.size()
                                                << " inputs");
      build(tx, needed_fee, test_tx, test_ptx, outs);
      cryptonote::blobdata blob = cryptonote::t_serializable_object_to_blob(test_tx);
      needed_fee = detail::fee_for_built_tx(use_per_byte_fee, test_tx, blob.size(), base_fee, fee_quantization_mask);

      // What this build could spend on fees: the fee it already pays, dust not yet folded into it,
      // and either the amounts of the fee-bearing payments or the change.
      available_for_fee = test_ptx.fee + (test_ptx.dust_added_to_fee ? 0 : test_ptx.dust);
      const bool any_subtractable =
          std::find(tx.dsts_are_fee_subtractable.begin(), tx.dsts_are_fee_subtractable.end(), true) !=
          tx.dsts_are_fee_subtractable.end();
      if (any_subtractable)
      {
        for (size_t i = 0; i < tx.dsts.size(); ++i)
          if (tx.dsts_are_fee_subtractable[i])
            available_for_fee += tx.dsts[i].amount;
      }
      else
      {
        available_for_fee += test_ptx.change_dts.amount;
      }
      MDEBUG("Made a " << weight_text(test_tx, blob.size()) << " tx, with "
                       << cryptonote::print_money(available_for_fee) << " available for fee ("
                       << cryptonote::print_money(needed_fee) << " needed)");

      // The fee measured on the build may exceed the estimate, so a second attempt is made with
      // the measured figure before asking for another input.
      available_for_fee = carve_fee_from_partial_payment(needed_fee, available_for_fee, test_ptx);
      if (available_for_fee < needed_fee)
      {
        MDEBUG("We could not make a tx, switching to fee accumulation");
        adding_fee = true;
        return;
      }

      MDEBUG("We made a tx, adjusting fee and saving it, we need " << cryptonote::print_money(needed_fee)
                                                                   << " and we have "
                                                                   << cryptonote::print_money(test_ptx.fee));
      size_t rebuilds = 0;
      do
      {
        // Tested before each build, so at most ten are made.
        WALLET_THROW_IF(rebuilds == max_fee_rebuilds, error::wallet_internal_error,
                        "Too many attempts to raise pending tx fee to level of needed fee");
        // Changing the fee can change the weight and so the fee needed. If a build paying 100
        // turns out to need 104, the next pass builds with 104, and the loop ends when the fee
        // paid covers the one required.
        build(tx, needed_fee, test_tx, test_ptx, outs);
        blob = cryptonote::t_serializable_object_to_blob(test_tx);
        needed_fee = detail::fee_for_built_tx(use_per_byte_fee, test_tx, blob.size(), base_fee,
                                              fee_quantization_mask);
        ++rebuilds;
        MDEBUG("Made an attempt at a  final " << weight_text(test_tx, blob.size()) << " tx, with "
                                              << cryptonote::print_money(test_ptx.fee) << " fee  and "
                                              << cryptonote::print_money(test_ptx.change_dts.amount) << " change");
      } while (test_ptx.fee < needed_fee);

      MDEBUG("Made a final " << weight_text(test_tx, blob.size()) << " tx, with "
                             << cryptonote::print_money(test_ptx.fee) << " fee  and "
                             << cryptonote::print_money(test_ptx.change_dts.amount) << " change");
      tx.tx = test_tx;
      tx.ptx = test_ptx;
      tx.weight = cryptonote::get_transaction_weight(test_tx, blob.size());
      tx.outs = outs;
      // Stores the fee actually paid, which may be above the one last computed. The real build
      // asks for this amount and so matches the accepted test build.
      tx.needed_fee = test_ptx.fee;
      accumulated_fee += test_ptx.fee;
      accumulated_change += test_ptx.change_dts.amount;
      adding_fee = false;
      if (!dsts.empty())
      {
        MDEBUG("We have more to pay, starting another tx");
        // May move the elements of txes, so references to a planned transaction taken earlier are
        // no longer usable. Neither this lambda nor the rest of the loop pass uses theirs after
        // this point.
        txes.push_back(planned_tx());
        original_output_index = 0;
      }
    };

    const auto pending = [&]() { return !dsts.empty() && dsts[0].d.amount > 0; };
    // Goes on while there is something to pay, a fee to collect, a preferred input to use, or a
    // second RingCT input to consider. That last case runs after the transaction was already built
    // with one input.
    while (pending() || adding_fee || !preferred_inputs.empty() ||
           wants_second_rct_input(m_transfers, use_rct, txes.back().selected_transfers.size(),
                                  *unused_transfers_indices, *unused_dust_indices))
    {
      planned_tx &tx = txes.back();
      MDEBUG("Start of loop with " << unused_transfers_indices->size() << " " << unused_dust_indices->size()
                                   << ", tx.dsts.size() " << tx.dsts.size());
      MDEBUG("unused_transfers_indices: " << space_separated(*unused_transfers_indices));
      MDEBUG("unused_dust_indices: " << space_separated(*unused_dust_indices));
      MDEBUG("dsts size " << dsts.size() << ", first "
                          << (dsts.empty() ? std::string("-") : cryptonote::print_money(dsts[0].d.amount)));
      MDEBUG("adding_fee " << (adding_fee ? 1 : 0) << ", use_rct " << (use_rct ? 1 : 0));

      if (unused_transfers_indices->empty() && unused_dust_indices->empty())
        MDEBUG("No more outputs to choose from");
      // Checked before picking, because popping from empty lists would yield index 0 as if it were
      // a real choice. The cursors have already moved on to the next subaddress where there was
      // one.
      WALLET_THROW_IF(unused_transfers_indices->empty() && unused_dust_indices->empty(), error::tx_not_possible,
                      m_light_wallet ? m_light_wallet_unlocked_balance : unlocked_balance(subaddr_account, false),
                      needed_money, accumulated_fee + needed_fee);

      size_t idx;
      if (!preferred_inputs.empty())
      {
        idx = preferred_inputs.back();
        preferred_inputs.pop_back();
        // Preferred inputs also sit in the candidate lists and must leave them, or the same output
        // could be picked a second time.
        remove_index_if_present(*unused_transfers_indices, idx);
        remove_index_if_present(*unused_dust_indices, idx);
      }
      else if (pending() || adding_fee)
      {
        // Dust is used only when the main list of the current subaddress is empty. The pop works
        // on the list itself, so the output is gone from it at once.
        idx = pop_least_related(unused_transfers_indices->empty() ? *unused_dust_indices : *unused_transfers_indices,
                                tx.selected_transfers, false);
      }
      else
      {
        std::vector<size_t> indices = rct_indices_of(m_transfers, *unused_dust_indices, *unused_transfers_indices);
        // Picks from a temporary copy, so either break below leaves the real lists and the
        // finished one-input build as they are.
        idx = pop_least_related(indices, tx.selected_transfers, true);

        uint64_t min_output_value = m_min_output_value;
        uint32_t min_output_count = m_min_output_count;
        // The defaults apply only when both settings are zero; setting one of them puts both in
        // force.
        if (min_output_value == 0 && min_output_count == 0)
        {
          min_output_value = default_min_output_value;
          min_output_count = default_min_output_count;
        }
        if (m_transfers[idx].amount() >= min_output_value)
        {
          // The candidate is still in the list and counts itself. With the default count of 5, a
          // large candidate is refused when it is one of 4 large outputs and passes this test when
          // it is one of 5. Candidates below the minimum value skip the test.
          const size_t large = static_cast<size_t>(
              std::count_if(unused_transfers_indices->begin(), unused_transfers_indices->end(),
                            [&](size_t i) { return m_transfers[i].amount() >= min_output_value; }));
          if (large < min_output_count)
          {
            MDEBUG("Second output was not strictly needed, and we're running out of outputs above "
                   << cryptonote::print_money(min_output_value) << ", not adding");
            break;
          }
        }
        const float relatedness = tx.selected_transfers.empty()
                                      ? 0.0f
                                      : get_output_relatedness(m_transfers[idx], m_transfers[tx.selected_transfers.front()]);
        if (relatedness > second_input_relatedness_threshold)
        {
          MDEBUG("Second output was not strictly needed, and relatedness " << relatedness << ", not adding");
          break;
        }
        // Only now is the second input certain, so it is taken out of the real lists.
        remove_index_if_present(*unused_transfers_indices, idx);
        remove_index_if_present(*unused_dust_indices, idx);
      }

      const transfer_details &td = m_transfers[idx];
      MDEBUG("Picking output " << idx << ", amount " << cryptonote::print_money(td.amount()) << ", ki <"
                               << larch::to_hex::string(larch::as_byte_span(td.m_key_image)) << ">");
      tx.selected_transfers.push_back(idx);
      // The next build takes the rings of the new input set: the kept ones of
      // the inputs before, and a draw for this one alone.
      outs.clear();
      uint64_t available_amount = td.amount();

      bool out_slots_exhausted = false;
      if (adding_fee)
      {
        MDEBUG("We need more fee, adding it to fee");
        // While collecting for the fee the whole input goes to it and no payment is touched. With
        // 10 at hand and 30 needed, an input of 25 brings 35 and the next build attempt follows.
        available_for_fee += available_amount;
      }
      else
      {
        // Evaluated again for every payment, as the number of destinations grows. The extra output
        // stands for the one about to be added.
        const auto room_for_one_more = [&]() {
          return estimate_tx_weight(use_rct, static_cast<int>(tx.selected_transfers.size()), mixin,
                                    static_cast<int>(tx.dsts.size() + 1), extra.size(), bulletproof, clsag,
                                    bulletproof_plus, use_view_tags) < weight_target(upper_transaction_weight_limit);
        };
        // Payments are taken from the front, and removing one moves the last into its place. With
        // 10 available and payments of 4, 5 and 3, it pays 4, then 3, and stops at 5 with 3 left
        // for the partial payment below.
        while (!dsts.empty() && dsts[0].d.amount <= available_amount && room_for_one_more())
        {
          const pending_destination &p = dsts[0];
          MDEBUG("We can fully pay " << cryptonote::get_account_address_as_str(m_nettype, p.d.is_subaddress, p.d.addr)
                                     << " for " << cryptonote::print_money(p.d.amount));
          if (!tx.add(p.d, p.d.amount, original_output_index, m_merge_destinations,
                      detail::max_planned_destinations,
                      subtract_fee_from_outputs.count(static_cast<uint32_t>(p.position)) == 1))
          {
            MDEBUG("Didn't pay: ran out of output slots");
            out_slots_exhausted = true;
            break;
          }
          // The reference points into dsts, so the amount must be read before the pop overwrites
          // that slot.
          available_amount -= p.d.amount;
          detail::pop_index(dsts, 0);
          ++original_output_index;
        }

        // Spends the rest of this input on the next payment. The output index stays where it is,
        // so the following input adds to the same entry, and the fee can be carved from it if the
        // transaction closes here.
        if (!out_slots_exhausted && available_amount > 0 && !dsts.empty() && room_for_one_more())
        {
          pending_destination &p = dsts[0];
          MDEBUG("We can partially pay "
                 << cryptonote::get_account_address_as_str(m_nettype, p.d.is_subaddress, p.d.addr) << " for "
                 << cryptonote::print_money(available_amount) << "/" << cryptonote::print_money(p.d.amount));
          if (tx.add(p.d, available_amount, original_output_index, m_merge_destinations,
                     detail::max_planned_destinations,
                     subtract_fee_from_outputs.count(static_cast<uint32_t>(p.position)) == 1))
          {
            p.d.amount -= available_amount;
            available_amount = 0;
          }
          else
          {
            MDEBUG("Didn't pay: ran out of output slots");
            out_slots_exhausted = true;
          }
        }
      }

      MDEBUG("Considering whether to create a tx now, " << tx.selected_transfers.size() << " inputs, tx limit "
                                                         << upper_transaction_weight_limit);
      bool try_now = false;
      // Comes before the other cases: a transaction without a free output slot is built even if
      // preferred inputs are still waiting.
      if (out_slots_exhausted)
      {
        MDEBUG("Transaction is full, will create it and start a new tx");
        try_now = true;
      }
      else if (!preferred_inputs.empty())
      {
        // The preferred inputs were chosen to cover the amount together, so building waits until
        // the last of them is in.
        try_now = false;
      }
      else if (adding_fee)
      {
        try_now = available_for_fee >= needed_fee;
      }
      else
      {
        const uint64_t estimated_weight =
            estimate_tx_weight(use_rct, static_cast<int>(tx.selected_transfers.size()), mixin,
                               static_cast<int>(tx.dsts.size() + 1), extra.size(), bulletproof, clsag,
                               bulletproof_plus, use_view_tags);
        // Builds when everything is paid or the weight reaches its target. With a limit of 150000
        // the target is 100000, so an estimate of 100200 closes the transaction although payments
        // remain.
        try_now = dsts.empty() || estimated_weight >= weight_target(upper_transaction_weight_limit);
        // Reaching the target without paying anyone means the inputs alone fill the transaction,
        // and starting another would not help.
        WALLET_THROW_IF(try_now && tx.dsts.empty(), error::tx_too_big, estimated_weight,
                        upper_transaction_weight_limit);
      }
      if (try_now)
        try_tx();

      // Moves to the next subaddress only when the current one is used up and more money is
      // needed. An optional second input therefore comes from the subaddress already in use.
      if (adding_fee || pending())
      {
        const auto next_subaddress = [](candidate_list &list, std::vector<size_t> *&cursor) {
          if (cursor->empty() && list.size() > 1)
          {
            // Erasing shifts the entries down, so the cursor has to be set again. The last entry
            // is kept even when empty, which gives the cursor something valid to point at and lets
            // the emptiness check throw.
            list.erase(list.begin());
            cursor = &list[0].second;
          }
        };
        next_subaddress(unused_transfers_indices_per_subaddr, unused_transfers_indices);
        next_subaddress(unused_dust_indices_per_subaddr, unused_dust_indices);
      }
    }

    MINFO("Done creating " << txes.size() << " transactions, " << cryptonote::print_money(accumulated_fee)
                           << " total fee, " << cryptonote::print_money(accumulated_change) << " total change");

    hwdev.set_mode(hw::device::TRANSACTION_CREATE_REAL);
    for (planned_tx &tx : txes)
    {
      cryptonote::transaction test_tx;
      pending_tx test_ptx;
      // Passes the rings stored with the accepted test build, so the final transaction shows the
      // same rings and no new ones are drawn.
      build(tx, tx.needed_fee, test_tx, test_ptx, tx.outs);
      detail::keep_build(tx, test_tx, test_ptx);
    }

    std::vector<pending_tx> ptx_vector;
    for (size_t i = 0; i < txes.size(); ++i)
    {
      const planned_tx &tx = txes[i];
      uint64_t tx_money = 0;
      for (size_t idx : tx.selected_transfers)
        tx_money += m_transfers[idx].amount();
      detail::log_final_tx(i, txes.size(), tx, tx_money);
      ptx_vector.push_back(tx.ptx);
    }

    // Compares against the payments in the caller's order, which the indices of the fee-bearing
    // destinations refer to. All transactions are checked together, as one payment may be spread
    // over several.
    WALLET_THROW_IF(!sanity_check(ptx_vector, original_dsts, subtract_fee_from_outputs),
                    error::wallet_internal_error, "Created transaction(s) failed sanity check");
    return ptx_vector;
  }
}
