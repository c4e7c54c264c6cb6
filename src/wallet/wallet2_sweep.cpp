// Sweeps: every chosen output spent to one address, split over as many
// transactions as the weight limit needs. A sweep has no amount to aim at, so
// each transaction is built once to learn its fee, and its outputs then take
// everything the inputs hold but that fee. Like every transfer of the coin,
// each one pays a four-hundredth of what it sends to the fee treasury and
// proves that split in its extra, or nodes refuse it.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/random.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "device/device.hpp"
#include "hex.h"
#include "misc_log_ex.h"
#include "nft/fee_proof.h"
#include "nft/nft_config.h"
#include "span.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_estimates.h"
#include "wallet/wallet2_planned_tx.h"
#include "wallet/wallet2_sweep.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Turns a set of owned outputs into finished transactions that leave no amount behind on purpose.
// The public entry points differ only in how they choose outputs; each sorts them into non-dust
// and dust lists and passes these to create_transactions_from. That method gathers inputs up to a
// weight target, builds a trial to measure the fee, splits the rest between targets and treasury,
// and rebuilds until the fee covers the built weight. A last pass builds each plan again with the
// device in real mode. Order matters throughout: the treasury's output follows the targets, and
// the proof in the extra names that position.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Pre-RingCT outputs below this go to the fee instead of the receiver.
    constexpr uint64_t pre_rct_dust_threshold = 2000000000;

    // The fee-proof nonce as a field of the extra: its tag, its length byte
    // and the record. A trial build carries a placeholder of the same size,
    // so that every estimate and every build weighs what the final one does.
    constexpr size_t fee_proof_field_size = cryptonote::tvk_fee_proof_header_size + 2;

    std::string weight_text(uint64_t weight) { return std::to_string(weight) + " weight"; }

    // The treasury's keys: its address exists only as a main-network text,
    // which no other network's parser takes.
    cryptonote::address_parse_info fee_treasury()
    {
      cryptonote::address_parse_info info;
      WALLET_THROW_IF(!cryptonote::get_account_address_from_str(info, cryptonote::MAINNET,
                                                                cryptonote::tvk_nft::fee_treasury_address),
                      error::wallet_internal_error, "Invalid TVK reserve address");
      return info;
    }

    // One swept transaction: the plan, the extra it was last built with and
    // the split that extra proves.
    struct sweep_tx
    {
      // Destinations, chosen inputs, rings and fee, along with the latest build; the real pass
      // repeats the build from these.
      detail::planned_tx plan;
      std::vector<uint8_t> extra;
      // Sums for this transaction alone; added over the sweep they become the two totals handed to
      // sanity_check.
      uint64_t receivers = 0;
      uint64_t treasury = 0;
    };

    cryptonote::tx_destination_entry sweep_destination(const cryptonote::account_public_address &address,
                                                       bool is_subaddress)
    {
      cryptonote::tx_destination_entry d;
      d.original.clear();
      // A placeholder. The trial pays this one unit to each target, and the real amounts are
      // written over it later.
      d.amount = 1;
      d.addr = address;
      d.is_subaddress = is_subaddress;
      d.is_integrated = false;
      return d;
    }

    uint64_t sum_of_amounts(const wallet2::transfer_container &transfers, const std::vector<size_t> &selected)
    {
      uint64_t total = 0;
      for (size_t i : selected)
        total += transfers[i].amount();
      return total;
    }

    // Destinations, one more when they leave change, and never fewer than two.
    uint64_t estimated_output_count(const std::vector<cryptonote::tx_destination_entry> &dsts, uint64_t inputs_total)
    {
      uint64_t paid = 0;
      for (const cryptonote::tx_destination_entry &d : dsts)
        paid += d.amount;
      // Two destinations of 3 against inputs of 10 leave change and count as 3; against inputs of
      // 6 they leave none and count as 2. An empty list also counts as 2.
      return std::max<uint64_t>(dsts.size() + (paid != inputs_total ? 1 : 0), 2);
    }
  }

  namespace detail
  {
    // Returns the caller's extra with a proof of the given split added. treasury_index is the
    // position of the treasury's output among the destinations.
    std::vector<uint8_t> extra_with_fee_proof(const std::vector<uint8_t> &extra, uint64_t receivers,
                                              uint64_t treasury, size_t treasury_index)
    {
      cryptonote::tvk_fee_proof proof;
      WALLET_THROW_IF(!cryptonote::make_tvk_fee_proof(receivers, treasury, 0, treasury_index, proof),
                      error::wallet_internal_error, "Failed to generate TVK fee proof");
      std::string bytes;
      WALLET_THROW_IF(!cryptonote::serialize_tvk_fee_proof(proof, bytes), error::wallet_internal_error,
                      "Failed to serialize TVK fee proof");
      // Works on a copy, so each rebuild starts from the plain extra and proofs of earlier
      // attempts do not pile up.
      std::vector<uint8_t> out = extra;
      WALLET_THROW_IF(!cryptonote::add_extra_nonce_to_tx_extra(out, bytes), error::wallet_internal_error,
                      "Failed to add TVK fee proof to transaction extra");
      return out;
    }

    // Divides what is left after the fee. With a divisor of 400 and two targets, 4001 gives the
    // treasury 4001 / 400 = 10 and the receivers 3991, split into 1996 and 1995. The targets and
    // the treasury always add up to sent. outputs must not be zero, since it divides here.
    sweep_split split_sweep(uint64_t sent, size_t outputs, const std::vector<uint8_t> &extra)
    {
      sweep_split split;
      split.treasury = sent / cryptonote::tvk_fee_proof_divisor;
      // An amount smaller than the divisor rounds the treasury's share down to zero, and such a
      // sweep is refused.
      WALLET_THROW_IF(split.treasury == 0, error::wallet_internal_error,
                      "TVK fee proof requires receiver output and fee output");
      const uint64_t receivers = sent - split.treasury;
      // The remainder goes out one unit at a time to the first targets, so none of it is lost to
      // rounding.
      for (size_t i = 0; i < outputs; ++i)
        split.targets.push_back(receivers / outputs + (i < receivers % outputs ? 1 : 0));
      // The targets take positions 0 to outputs - 1, which puts the treasury at position outputs.
      split.extra = extra_with_fee_proof(extra, receivers, split.treasury, outputs);
      return split;
    }
  }

  // Spends all outputs in the two lists, which are taken by value because the loop empties them.
  // Planning and the real builds are separate passes: the number of transactions and their fees
  // are settled before the first real one is built. With both lists empty the result is an empty
  // vector, not an error.
  std::vector<wallet2::pending_tx> wallet2::create_transactions_from(
      const cryptonote::account_public_address &address, bool is_subaddress, const size_t outputs,
      std::vector<size_t> unused_transfers_indices, std::vector<size_t> unused_dust_indices,
      const size_t fake_outs_count, uint32_t priority, const std::vector<uint8_t> &extra)
  {
    WALLET_THROW_IF(outputs == 0, error::wallet_internal_error, "Sweep needs at least one output");
    // The treasury's output comes on top of the targets'; the range prover
    // would refuse more outputs than a proof covers with a text of its own.
    WALLET_THROW_IF(outputs + 1 > cryptonote::config::bulletproof_max_outputs, error::wallet_internal_error,
                    "maximum number of outputs is " + std::to_string(cryptonote::config::bulletproof_max_outputs) +
                        " per transaction");

    hw::device &hwdev = m_account.get_device();
    // Lives until the method returns, so it spans the trial builds and the real ones.
    const detail::device_session device_lock(hwdev);

    const bool use_per_byte_fee = use_fork_rules(8, 0);
    // Zero fake outputs select the pre-RingCT path whatever the fork, which is how the unmixable
    // sweep gets there.
    const bool use_rct = fake_outs_count > 0 && use_fork_rules(4, 0);
    const bool bulletproof = use_fork_rules(8, 0);
    const bool clsag = use_fork_rules(13, 0);
    const bool bulletproof_plus = use_fork_rules(15, 0);
    const bool use_view_tags = use_fork_rules(15, 0);
    const rct::RCTConfig rct_config{3, bulletproof_plus ? 4 : 3};

    const uint64_t base_fee = get_base_fee(priority);
    const uint64_t fee_quantization_mask = get_fee_quantization_mask();
    const uint64_t upper_transaction_weight_limit = get_upper_transaction_weight_limit();
    // Estimates may fall short of the built weight; two thirds leaves room.
    const uint64_t weight_target = upper_transaction_weight_limit * 2 / 3;
    // Used only under the older fee rules, where base_fee is a price per 1024 units of size:
    // roughly the fee of a transaction at the full limit.
    const uint64_t old_dust_threshold = base_fee * (upper_transaction_weight_limit + 1023) / 1024;

    const cryptonote::address_parse_info treasury = fee_treasury();
    const size_t extra_size = extra.size() + fee_proof_field_size;
    const int mixin = static_cast<int>(fake_outs_count);

    std::unordered_set<crypto::public_key> valid_public_keys_cache;
    std::vector<std::vector<get_outs_entry>> outs;
    // Totals over the whole sweep, not reset when a new transaction starts. The fee and change
    // totals only feed the closing log line.
    uint64_t accumulated_outputs = 0, accumulated_fee = 0, accumulated_change = 0;

    MDEBUG("Starting with " << unused_transfers_indices.size() << " non-dust outputs and "
                            << unused_dust_indices.size() << " dust outputs");
    // Must come before the first plan is created: with no inputs the loop below would not run, and
    // the real pass would be left with an empty plan.
    if (unused_transfers_indices.empty() && unused_dust_indices.empty())
      return std::vector<pending_tx>();

    // Rounds the fee up to a multiple of the mask. With a base fee of 20 and a mask of 10000,
    // weight 1500 costs 30000 and weight 1501 costs 40000.
    const auto per_byte_fee_of = [&](uint64_t weight) {
      return (weight * base_fee + fee_quantization_mask - 1) / fee_quantization_mask * fee_quantization_mask;
    };
    detail::transfer_rings transfer_rings(*this, fake_outs_count, use_rct, valid_public_keys_cache);
    // Builds one plan at the given fee. Empty rings are fetched and left in the caller's vector,
    // so a later call with that vector reuses the same decoys; whoever changes the inputs has to
    // clear it.
    const auto build = [&](const sweep_tx &t, uint64_t fee, cryptonote::transaction &out_tx, pending_tx &out_ptx,
                           std::vector<std::vector<get_outs_entry>> &rings) {
      if (rings.empty())
        rings = transfer_rings.of(t.plan.selected_transfers);
      if (use_rct)
        transfer_selected_rct(t.plan.dsts, t.plan.selected_transfers, fake_outs_count, rings,
                              valid_public_keys_cache, fee, t.extra, out_tx, out_ptx, rct_config, use_view_tags);
      else
        transfer_selected(t.plan.dsts, t.plan.selected_transfers, fake_outs_count, rings, valid_public_keys_cache,
                          fee, t.extra, &detail::split_destinations_by_digits,
                          tx_dust_policy(pre_rct_dust_threshold, true), out_tx, out_ptx, use_view_tags);
    };

    // The last element is the one being filled. Another is added only while outputs remain, so no
    // plan is left without inputs.
    std::vector<sweep_tx> txes(1);
    // Trials run in the device's fake mode; the switch to real mode comes only after all plans are
    // fixed.
    hwdev.set_mode(hw::device::TRANSACTION_CREATE_FAKE);
    while (!unused_transfers_indices.empty() || !unused_dust_indices.empty())
    {
      // These references end with the push_back at the bottom of the loop, which may move the
      // vector's elements. That push must stay the last step of a round.
      sweep_tx &current = txes.back();
      detail::planned_tx &tx = current.plan;

      // Dust is worth taking only while it pays for the room it takes.
      uint64_t dust_threshold = old_dust_threshold;
      // Under per-byte fees the bar is the fee of the whole transaction with one more input, not
      // only that input's share.
      if (use_per_byte_fee)
        dust_threshold = per_byte_fee_of(estimate_tx_weight(use_rct, static_cast<int>(tx.selected_transfers.size() + 1),
                                                            mixin, static_cast<int>(tx.dsts.size() + 1), extra_size,
                                                            bulletproof, clsag, bulletproof_plus, use_view_tags));

      // With both lists filled, the first pick of the sweep is non-dust, and after an odd number
      // of inputs dust takes its turn. Once the gathered sum exceeds the threshold, dust goes
      // first. If the non-dust list is empty, the loop condition guarantees that there is dust.
      const bool take_dust = unused_transfers_indices.empty() ||
                             (!unused_dust_indices.empty() &&
                              (tx.selected_transfers.size() % 2 == 1 || accumulated_outputs > dust_threshold));
      // The chosen index leaves its list here, which is what brings the loop to its end.
      const size_t idx = pop_least_related_from(
          m_transfers, take_dust ? unused_dust_indices : unused_transfers_indices, tx.selected_transfers, false);
      MDEBUG("Picking output " << idx << ", amount " << cryptonote::print_money(m_transfers[idx].amount()));

      tx.selected_transfers.push_back(idx);
      accumulated_outputs += m_transfers[idx].amount();
      // A larger input set: the next build adds this input's ring to the others'.
      outs.clear();

      MDEBUG("Considering whether to create a tx now, " << tx.selected_transfers.size() << " inputs, tx limit "
                                                         << upper_transaction_weight_limit);
      const uint64_t estimated_weight =
          estimate_tx_weight(use_rct, static_cast<int>(tx.selected_transfers.size()), mixin,
                             static_cast<int>(tx.dsts.size() + 2), extra_size, bulletproof, clsag, bulletproof_plus,
                             use_view_tags);
      // Keeps gathering while outputs remain and the estimate is under the target: a limit of
      // 300000 gives a target of 200000. The last output always falls through to a build, however
      // light the transaction is.
      if ((!unused_transfers_indices.empty() || !unused_dust_indices.empty()) && estimated_weight < weight_target)
        continue;

      // Trial: one unit to each target and the change standing in for the
      // treasury's output, so the build has the final output count.
      cryptonote::transaction test_tx;
      pending_tx test_ptx;
      // Only a starting figure for the trial; the fee measured on the built transaction replaces
      // it.
      uint64_t needed_fee =
          estimate_fee(use_per_byte_fee, use_rct, static_cast<int>(tx.selected_transfers.size()), mixin,
                       static_cast<int>(estimated_output_count(tx.dsts, sum_of_amounts(m_transfers, tx.selected_transfers))),
                       extra_size, bulletproof, clsag, bulletproof_plus, use_view_tags, base_fee,
                       fee_quantization_mask);
      for (size_t i = 0; i < outputs; ++i)
        tx.dsts.push_back(sweep_destination(address, is_subaddress));
      current.extra = detail::extra_with_fee_proof(extra, 1, 0, outputs);

      MDEBUG("Trying to create a tx now, with " << tx.dsts.size() << " destinations and "
                                                << tx.selected_transfers.size() << " outputs");
      build(current, needed_fee, test_tx, test_ptx, outs);
      cryptonote::blobdata blob = cryptonote::t_serializable_object_to_blob(test_tx);
      needed_fee = detail::fee_for_built_tx(use_per_byte_fee, test_tx, blob.size(), base_fee, fee_quantization_mask);
      // Adds back together everything the inputs hold. Inputs of 1000 with a trial fee of 50, one
      // unit to a single target and 949 change give 50 + 949 + 1 = 1000.
      uint64_t available_for_fee = test_ptx.fee + test_ptx.change_dts.amount;
      for (const cryptonote::tx_destination_entry &d : test_ptx.dests)
        available_for_fee += d.amount;
      MDEBUG("Made a " << weight_text(cryptonote::get_transaction_weight(test_tx, blob.size())) << " tx, with "
                       << cryptonote::print_money(available_for_fee) << " available for fee ("
                       << cryptonote::print_money(needed_fee) << " needed)");

      // The treasury's output goes last, where the proof says it is.
      tx.dsts.push_back(sweep_destination(treasury.address, treasury.is_subaddress));

      // Tested ahead of the split, which subtracts the fee from this sum in unsigned arithmetic.
      WALLET_THROW_IF(needed_fee > available_for_fee, error::wallet_internal_error,
                      "Transaction cannot pay for itself");

      // Each pass gives the outputs all that the current fee leaves over, then measures the
      // result. If a build paid 50 but its weight asks for 52, the next pass hands out 2 less and
      // pays 52. It ends when the fee paid covers the fee needed.
      do
      {
        MDEBUG("We made a tx, adjusting fee and saving it, we need " << cryptonote::print_money(needed_fee)
                                                                     << " and we have "
                                                                     << cryptonote::print_money(test_ptx.fee));
        const detail::sweep_split split = detail::split_sweep(available_for_fee - needed_fee, outputs, extra);
        // Only amounts change from pass to pass; the destinations and their order stay as the
        // trial set them.
        for (size_t i = 0; i < outputs; ++i)
          tx.dsts[i].amount = split.targets[i];
        tx.dsts[outputs].amount = split.treasury;
        current.extra = split.extra;
        // The sum of the targets, the same figure that split_sweep put into the proof.
        current.receivers = available_for_fee - needed_fee - split.treasury;
        current.treasury = split.treasury;

        // The same rings: the returned transaction must use what the trial used.
        build(current, needed_fee, test_tx, test_ptx, outs);
        blob = cryptonote::t_serializable_object_to_blob(test_tx);
        needed_fee =
            detail::fee_for_built_tx(use_per_byte_fee, test_tx, blob.size(), base_fee, fee_quantization_mask);
        MDEBUG("Made an attempt at a final " << weight_text(cryptonote::get_transaction_weight(test_tx, blob.size()))
                                             << " tx, with " << cryptonote::print_money(test_ptx.fee) << " fee  and "
                                             << cryptonote::print_money(test_ptx.change_dts.amount) << " change");
      } while (needed_fee > test_ptx.fee);

      MDEBUG("Made a final " << weight_text(cryptonote::get_transaction_weight(test_tx, blob.size())) << " tx, with "
                             << cryptonote::print_money(test_ptx.fee) << " fee  and "
                             << cryptonote::print_money(test_ptx.change_dts.amount) << " change");
      detail::keep_build(tx, test_tx, test_ptx);
      // Keeps the decoys of the measured build, so the real pass finds the rings filled and
      // requests no others.
      tx.outs = outs;
      // The fee the last build actually paid, which the real pass must pay again to match the
      // amounts already fixed.
      tx.needed_fee = test_ptx.fee;
      accumulated_fee += test_ptx.fee;
      accumulated_change += test_ptx.change_dts.amount;
      if (!unused_transfers_indices.empty() || !unused_dust_indices.empty())
      {
        MDEBUG("We have more to pay, starting another tx");
        txes.push_back(sweep_tx());
      }
    }

    MINFO("Done creating " << txes.size() << " transactions, " << cryptonote::print_money(accumulated_fee)
                           << " total fee, " << cryptonote::print_money(accumulated_change) << " total change");

    hwdev.set_mode(hw::device::TRANSACTION_CREATE_REAL);
    // Same inputs, amounts, extra, fee and rings as the last trial; keep_build then puts the real
    // result in place of the fake one.
    for (sweep_tx &t : txes)
    {
      detail::planned_tx &tx = t.plan;
      cryptonote::transaction test_tx;
      pending_tx test_ptx;
      build(t, tx.needed_fee, test_tx, test_ptx, tx.outs);
      detail::keep_build(tx, test_tx, test_ptx);
    }

    std::vector<pending_tx> ptx_vector;
    uint64_t receivers_total = 0, treasury_total = 0;
    for (size_t i = 0; i < txes.size(); ++i)
    {
      const detail::planned_tx &tx = txes[i].plan;
      detail::log_final_tx(i, txes.size(), tx, sum_of_amounts(m_transfers, tx.selected_transfers));
      ptx_vector.push_back(tx.ptx);
      receivers_total += txes[i].receivers;
      treasury_total += txes[i].treasury;
    }

    // The whole sweep, as the target and the treasury would be shown it.
    cryptonote::tx_destination_entry to_target = sweep_destination(address, is_subaddress);
    // One entry is enough for all targets of all transactions, because they share one address.
    to_target.amount = receivers_total;
    cryptonote::tx_destination_entry to_treasury = sweep_destination(treasury.address, treasury.is_subaddress);
    to_treasury.amount = treasury_total;
    // Runs on the very transactions being returned, after the real builds have replaced the
    // trials.
    sanity_check(ptx_vector, {to_target, to_treasury});
    return ptx_vector;
  }

  // Collects the spendable outputs of one account and sweeps them. A below of 0 means no upper
  // bound. Named subaddresses are swept together, while an empty set means one subaddress picked
  // at random, not the whole account.
  std::vector<wallet2::pending_tx> wallet2::create_transactions_all(
      uint64_t below, const cryptonote::account_public_address &address, bool is_subaddress, const size_t outputs,
      const size_t fake_outs_count, uint32_t priority, const std::vector<uint8_t> &extra, uint32_t subaddr_account,
      std::set<uint32_t> subaddr_indices)
  {
    // Depends on the fork alone here, whereas create_transactions_from also asks for a nonzero
    // fake_outs_count.
    const bool use_rct = use_fork_rules(4, 0);
    const bool use_per_byte_fee = use_fork_rules(8, 0);
    const bool bulletproof = use_fork_rules(8, 0);
    const bool bulletproof_plus = use_fork_rules(15, 0);
    const bool clsag = use_fork_rules(13, 0);
    const bool use_view_tags = use_fork_rules(15, 0);
    const uint64_t base_fee = get_base_fee(priority);
    const int mixin = static_cast<int>(fake_outs_count);

    // An output worth less than the room it takes costs more than it brings.
    const uint64_t tx_weight_one_ring =
        estimate_tx_weight(use_rct, 1, mixin, 2, 0, bulletproof, clsag, bulletproof_plus, use_view_tags);
    const uint64_t tx_weight_two_rings =
        estimate_tx_weight(use_rct, 2, mixin, 2, 0, bulletproof, clsag, bulletproof_plus, use_view_tags);
    // The difference of the two estimates is the weight one more input adds. It is unsigned, so a
    // smaller second estimate would wrap to a huge threshold.
    WALLET_THROW_IF(tx_weight_one_ring > tx_weight_two_rings, error::wallet_internal_error,
                    "Estimated tx weight with 1 input is larger than with 2 inputs!");
    // With estimates of 1500 and 2100 and a base fee of 20, an input costs 600 * 20 = 12000, and
    // outputs under that can be ignored. The older base fee is per 1024, hence the division that
    // follows.
    uint64_t fractional_threshold = base_fee * (tx_weight_two_rings - tx_weight_one_ring);
    if (!use_per_byte_fee)
      fractional_threshold /= 1024;

    // A light wallet's unlocked balance is the one its server last reported.
    WALLET_THROW_IF(unlocked_balance(subaddr_account, false) == 0, error::wallet_internal_error,
                    "No unlocked balance in the specified account");

    // Per minor index: the non-dust and the dust outputs.
    std::map<uint32_t, std::pair<std::vector<size_t>, std::vector<size_t>>> unused_transfer_dust_indices_per_subaddr;
    bool fund_found = false;
    for (size_t i = 0; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      // Comes before fund_found is set, so an account holding nothing but such outputs is reported
      // as having no unlocked balance.
      if (m_ignore_fractional_outputs && td.amount() < fractional_threshold)
      {
        MDEBUG("Ignoring output " << i << " of amount " << cryptonote::print_money(td.amount())
                                  << " which is below threshold " << cryptonote::print_money(fractional_threshold));
        continue;
      }
      // The loose reading of spent also leaves out outputs whose spend is still unconfirmed. Once
      // RingCT is in force, older outputs are passed over here.
      if (is_spent(td, false) || td.m_frozen || td.m_key_image_partial || (!td.is_rct() && use_rct) ||
          !is_transfer_unlocked(td) || td.m_subaddr_index.major != subaddr_account ||
          (!subaddr_indices.empty() && subaddr_indices.count(td.m_subaddr_index.minor) == 0))
        continue;
      // Set before the amount bound is applied, which lets the two errors below tell having no
      // funds from having none under the bound.
      fund_found = true;
      // The bound is exclusive: an output of exactly this amount is not swept.
      if (below != 0 && td.amount() >= below)
        continue;
      // The entry is created only for an output that passed all tests, so an empty map means
      // nothing qualified and no entry has both lists empty.
      auto &lists = unused_transfer_dust_indices_per_subaddr[td.m_subaddr_index.minor];
      // Decomposed amounts are one digit followed by zeros: 5000 counts as non-dust, 5300 as dust.
      // RingCT outputs are never dust here.
      if (td.is_rct() || cryptonote::is_valid_decomposed_amount(td.amount()))
        lists.first.push_back(i);
      else
        lists.second.push_back(i);
    }
    WALLET_THROW_IF(!fund_found, error::wallet_internal_error, "No unlocked balance in the specified subaddress(es)");
    WALLET_THROW_IF(unused_transfer_dust_indices_per_subaddr.empty(), error::wallet_internal_error,
                    "The smallest amount found is not below the specified threshold");

    std::vector<size_t> unused_transfers_indices, unused_dust_indices;
    const auto take = [&](uint32_t minor) {
      MDEBUG("Spending from subaddress index " << minor);
      const auto &lists = unused_transfer_dust_indices_per_subaddr[minor];
      unused_transfers_indices.insert(unused_transfers_indices.end(), lists.first.begin(), lists.first.end());
      unused_dust_indices.insert(unused_dust_indices.end(), lists.second.begin(), lists.second.end());
    };
    if (!subaddr_indices.empty())
    {
      for (const auto &entry : unused_transfer_dust_indices_per_subaddr)
        take(entry.first);
    }
    else
    {
      // The main address is swept only when nothing else holds funds, so
      // that a sweep does not tie it to a subaddress.
      if (unused_transfer_dust_indices_per_subaddr.size() > 1)
        unused_transfer_dust_indices_per_subaddr.erase(0);
      // The map still has an entry at this point, as the erase above needs at least two, so the
      // random step stays short of the end.
      auto chosen = unused_transfer_dust_indices_per_subaddr.begin();
      std::advance(chosen, static_cast<std::ptrdiff_t>(
                               crypto::random_index(unused_transfer_dust_indices_per_subaddr.size())));
      take(chosen->first);
    }

    return create_transactions_from(address, is_subaddress, outputs, unused_transfers_indices, unused_dust_indices,
                                    fake_outs_count, priority, extra);
  }

  // Sweeps the one owned output with this key image. If none matches, or the match is spent,
  // frozen or locked, both lists stay empty and the result is an empty vector.
  std::vector<wallet2::pending_tx> wallet2::create_transactions_single(
      const crypto::key_image &ki, const cryptonote::account_public_address &address, bool is_subaddress,
      const size_t outputs, const size_t fake_outs_count, uint32_t priority, const std::vector<uint8_t> &extra)
  {
    const bool use_rct = use_fork_rules(4, 0);
    std::vector<size_t> unused_transfers_indices, unused_dust_indices;
    for (size_t i = 0; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      // Whether the key image is known is asked first, since the stored one means nothing until
      // then.
      if (!td.m_key_image_known || td.m_key_image != ki || is_spent(td, false) || td.m_frozen ||
          (!td.is_rct() && use_rct) || !is_transfer_unlocked(td))
        continue;
      if (td.is_rct() || cryptonote::is_valid_decomposed_amount(td.amount()))
        unused_transfers_indices.push_back(i);
      else
        unused_dust_indices.push_back(i);
      // One output is all that is wanted, so the search stops at the first that qualifies.
      break;
    }
    return create_transactions_from(address, is_subaddress, outputs, unused_transfers_indices, unused_dust_indices,
                                    fake_outs_count, priority, extra);
  }

  // Sends outputs that cannot be given a full ring back to the wallet's own main address, as a
  // single target.
  std::vector<wallet2::pending_tx> wallet2::create_unmixable_sweep_transactions()
  {
    const uint64_t base_fee = get_base_fee(1);
    const std::vector<size_t> unmixable = select_available_outputs_from_histogram(get_min_ring_size(), false, true,
                                                                                  false);
    if (unmixable.empty())
      return std::vector<pending_tx>();

    // Outputs below the fee cost more to spend than they hold.
    std::vector<size_t> unmixable_transfer_outputs, unmixable_dust_outputs;
    // An amount equal to the base fee still counts as non-dust. Both lists are passed on, so dust
    // is spent as well when the builder picks it.
    for (size_t n : unmixable)
      (m_transfers[n].amount() < base_fee ? unmixable_dust_outputs : unmixable_transfer_outputs).push_back(n);

    // The zero for fake outputs leads to the pre-RingCT build, with the real output alone in its
    // ring.
    return create_transactions_from(m_account_public_address, false, 1, unmixable_transfer_outputs,
                                    unmixable_dust_outputs, 0, 1, std::vector<uint8_t>());
  }
}
