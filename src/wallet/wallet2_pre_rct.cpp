// The builder of transactions without RingCT: ring signatures over inputs
// whose amounts are in the clear. Such outputs are only spendable in rings of
// the same amount, so every output is cut into decimal-digit chunks, the
// amounts of which plenty of other outputs on the chain share; change chunks
// too small to be worth an output (dust) go to the fee or to a dust address.
#include "wallet/wallet2.h"
#include "wallet/wallet2_sources.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "hex.h"
#include "ringct/rctCommitments.h"
#include "ringct/rctOps.h"
#include "span.h"
#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Digits lowest place first; each chunk is digit × place. Chunks are
    // gathered as dust while the dust stays at or below the threshold; the
    // dust is handed over once, just before the first chunk that does not
    // fit, or at the end. With threshold 0 every nonzero chunk is its own.
    template <typename ChunkHandler, typename DustHandler>
    void split_amount_into_digit_chunks(uint64_t amount, uint64_t dust_threshold, ChunkHandler &&chunk_handler,
                                        DustHandler &&dust_handler)
    {
      if (amount == 0)
        return;
      bool dust_handled = false;
      uint64_t dust = 0;
      uint64_t order = 1;
      while (amount != 0)
      {
        const uint64_t chunk = (amount % 10) * order;
        amount /= 10;
        // The last digit of a 20-digit amount has place 10^19; no further
        // place exists, so the wrap of `order` past it is never used.
        order *= 10;
        if (dust + chunk <= dust_threshold)
        {
          dust += chunk;
        }
        else
        {
          if (!dust_handled && dust != 0)
          {
            dust_handler(dust);
            dust_handled = true;
          }
          if (chunk != 0)
            chunk_handler(chunk);
        }
      }
      if (!dust_handled && dust != 0)
        dust_handler(dust);
    }

    cryptonote::tx_destination_entry chunk_destination(uint64_t amount, const cryptonote::account_public_address &addr,
                                                       bool is_subaddress)
    {
      cryptonote::tx_destination_entry d;
      d.amount = amount;
      d.addr = addr;
      d.is_subaddress = is_subaddress;
      return d;
    }

    std::string ring_indexes_text(const cryptonote::tx_source_entry &src)
    {
      std::string text;
      for (const auto &o : src.outputs)
        text += std::to_string(o.first) + " ";
      return text;
    }
  }

  namespace detail
  {
    void split_destinations_by_digits(const std::vector<cryptonote::tx_destination_entry> &dsts,
                                      const cryptonote::tx_destination_entry &change_dst, uint64_t dust_threshold,
                                      std::vector<cryptonote::tx_destination_entry> &splitted_dsts,
                                      std::vector<cryptonote::tx_destination_entry> &dust_dsts)
    {
      splitted_dsts.clear();
      dust_dsts.clear();

      for (const cryptonote::tx_destination_entry &de : dsts)
      {
        const auto to_split = [&](uint64_t chunk) {
          splitted_dsts.push_back(chunk_destination(chunk, de.addr, de.is_subaddress));
        };
        split_amount_into_digit_chunks(de.amount, 0, to_split, to_split);
      }

      // Each change chunk is judged on its own: the dust threshold decides
      // which chunks are worth an output, not how the change is cut.
      const auto change_chunk = [&](uint64_t chunk) {
        if (chunk <= dust_threshold)
          dust_dsts.push_back(chunk_destination(chunk, change_dst.addr, false));
        else
          splitted_dsts.push_back(chunk_destination(chunk, change_dst.addr, false));
      };
      const auto change_dust = [&](uint64_t dust) {
        dust_dsts.push_back(chunk_destination(dust, change_dst.addr, false));
      };
      split_amount_into_digit_chunks(change_dst.amount, 0, change_chunk, change_dust);
    }

    // Which ring member is real stays out of the log: a log shared for support
    // would otherwise undo the ring. The line goes at debug level, not warning,
    // because it names the input's amount, which the default log file would
    // then keep for every spend.
    void print_source_entry(const cryptonote::tx_source_entry &src)
    {
      MDEBUG("amount=" << cryptonote::print_money(src.amount) << ", indexes: " << ring_indexes_text(src));
    }

    std::string key_images_text(const cryptonote::transaction &tx)
    {
      std::string key_images;
      const auto add_key_image = [&key_images](const cryptonote::txin_v &in) {
        const cryptonote::txin_to_key *key_in = boost::get<cryptonote::txin_to_key>(&in);
        if (key_in == nullptr)
        {
          MERROR("wrong variant type: " << cryptonote::type_name_of(in.type()) << ", expected "
                                        << cryptonote::type_name_of(typeid(cryptonote::txin_to_key)));
          return false;
        }
        key_images += "<" + larch::to_hex::string(larch::as_byte_span(key_in->k_image)) + "> ";
        return true;
      };
      // Stops at the first input that is no key input: nothing after it is listed.
      const bool all_are_txin_to_key = std::all_of(tx.vin.begin(), tx.vin.end(), add_key_image);
      WALLET_THROW_IF(!all_are_txin_to_key, error::unexpected_txin_type, tx);
      return key_images;
    }

    void fill_source_entry(cryptonote::tx_source_entry &src, const wallet2::transfer_details &td,
                           const std::vector<wallet2::get_outs_entry> &ring, size_t members)
    {
      src.amount = td.amount();
      src.rct = td.is_rct();
      for (size_t n = 0; n < members; ++n)
      {
        rct::ctkey member;
        member.dest = rct::pk2rct(std::get<1>(ring[n]));
        member.mask = std::get<2>(ring[n]);
        src.outputs.emplace_back(std::get<0>(ring[n]), member);
      }

      size_t real_index = src.outputs.size();
      for (size_t n = 0; n < src.outputs.size(); ++n)
        if (src.outputs[n].first == td.m_global_output_index)
        {
          real_index = n;
          break;
        }
      WALLET_THROW_IF(real_index == src.outputs.size(), error::wallet_internal_error, "real output not found");

      rct::ctkey real;
      real.dest = rct::pk2rct(td.get_public_key());
      real.mask = rct::commit(td.amount(), td.m_mask);
      src.outputs[real_index] = std::make_pair(td.m_global_output_index, real);
      src.real_out_tx_key = cryptonote::get_tx_pub_key_from_extra(td.m_tx, static_cast<size_t>(td.m_pk_index));
      src.real_out_additional_tx_keys = cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx);
      src.real_output = real_index;
      src.real_output_in_tx_index = td.m_internal_output_index;
      src.multisig_kLRki = rct::multisig_kLRki{};
    }
  }

  template <typename T>
  void wallet2::transfer_selected(const std::vector<cryptonote::tx_destination_entry> &dsts,
                                  const std::vector<size_t> &selected_transfers, size_t fake_outputs_count,
                                  std::vector<std::vector<tools::wallet2::get_outs_entry>> &outs,
                                  std::unordered_set<crypto::public_key> &valid_public_keys_cache, uint64_t fee,
                                  const std::vector<uint8_t> &extra, T destination_split_strategy,
                                  const tx_dust_policy &dust_policy, cryptonote::transaction &tx, pending_tx &ptx,
                                  const bool use_view_tags)
  {
    WALLET_THROW_IF(dsts.empty(), error::zero_destination);
    WALLET_THROW_IF(m_multisig, error::wallet_internal_error, "Multisig wallets cannot spend non rct outputs");

    const uint64_t upper_transaction_weight_limit = get_upper_transaction_weight_limit();

    uint64_t needed_money = fee;
    MDEBUG("transfer: starting with fee " << cryptonote::print_money(needed_money));
    for (const cryptonote::tx_destination_entry &dt : dsts)
    {
      WALLET_THROW_IF(dt.amount == 0, error::zero_amount);
      needed_money += dt.amount;
      MDEBUG("transfer: adding " << cryptonote::print_money(dt.amount) << ", for a total of "
                                 << cryptonote::print_money(needed_money));
      WALLET_THROW_IF(needed_money < dt.amount, error::tx_sum_overflow, dsts, fee, m_nettype);
    }

    uint64_t found_money = 0;
    for (size_t idx : selected_transfers)
    {
      // The indices are the caller's: one past the owned outputs would read
      // memory that is no output at all, and sign with it.
      WALLET_THROW_IF(idx >= m_transfers.size(), error::wallet_internal_error,
                      "selected transfer index out of range");
      found_money += m_transfers[idx].m_amount;
    }
    MDEBUG("wanted " << cryptonote::print_money(needed_money) << ", found " << cryptonote::print_money(found_money)
                     << ", fee " << cryptonote::print_money(fee));
    WALLET_THROW_IF(found_money < needed_money, error::not_enough_unlocked_money, found_money, needed_money - fee,
                    fee);

    const uint32_t subaddr_account = m_transfers[selected_transfers.front()].m_subaddr_index.major;
    for (size_t idx : selected_transfers)
      WALLET_THROW_IF(m_transfers[idx].m_subaddr_index.major != subaddr_account, error::wallet_internal_error,
                      "the tx uses funds from multiple accounts");

    // Fetched once; the caller hands the same rings to every fee pass.
    if (outs.empty())
      get_outs(outs, selected_transfers, fake_outputs_count, false, valid_public_keys_cache);
    // Rings handed back by a caller are read by position: a short list would
    // be read past its end.
    WALLET_THROW_IF(outs.size() < selected_transfers.size(), error::wallet_internal_error,
                    "fewer rings than selected transfers");
    for (size_t k = 0; k < selected_transfers.size(); ++k)
      WALLET_THROW_IF(outs[k].size() <= fake_outputs_count, error::wallet_internal_error,
                      "too few ring candidates for a selected transfer");

    MDEBUG("preparing outputs");
    std::vector<cryptonote::tx_source_entry> sources;
    for (size_t k = 0; k < selected_transfers.size(); ++k)
    {
      const transfer_details &td = m_transfers[selected_transfers[k]];
      sources.resize(sources.size() + 1);
      cryptonote::tx_source_entry &src = sources.back();
      detail::fill_source_entry(src, td, outs[k], fake_outputs_count + 1);
      detail::print_source_entry(src);
    }
    MDEBUG("outputs prepared");

    cryptonote::tx_destination_entry change_dts;
    if (needed_money < found_money)
    {
      change_dts.addr = get_subaddress({subaddr_account, 0});
      change_dts.is_subaddress = subaddr_account != 0;
      change_dts.amount = found_money - needed_money;
    }

    std::vector<cryptonote::tx_destination_entry> splitted_dsts, dust_dsts;
    destination_split_strategy(dsts, change_dts, dust_policy.dust_threshold, splitted_dsts, dust_dsts);
    for (const cryptonote::tx_destination_entry &d : dust_dsts)
      WALLET_THROW_IF(dust_policy.dust_threshold < d.amount, error::wallet_internal_error,
                      "invalid dust value: dust = " + std::to_string(d.amount) +
                          ", dust_threshold = " + std::to_string(dust_policy.dust_threshold));
    uint64_t dust = 0;
    for (const cryptonote::tx_destination_entry &d : dust_dsts)
    {
      if (!dust_policy.dust_to_fee)
        splitted_dsts.push_back(chunk_destination(d.amount, dust_policy.dust_addr, d.is_subaddress));
      dust += d.amount;
    }

    MDEBUG("constructing tx");
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional_tx_keys;
    const bool r = cryptonote::construct_tx_with_new_tx_key(
        m_account.get_keys(), m_subaddresses, sources, splitted_dsts,
        boost::optional<cryptonote::account_public_address>(change_dts.addr), extra, tx, tx_key, additional_tx_keys,
        false, rct::RCTConfig{0, 0}, use_view_tags);
    MDEBUG("constructed tx, r=" << (r ? 1 : 0));
    WALLET_THROW_IF(!r, error::tx_not_constructed, sources, splitted_dsts, m_nettype);
    WALLET_THROW_IF(upper_transaction_weight_limit <= cryptonote::compute_transaction_weight(tx),
                    error::tx_too_big, tx, upper_transaction_weight_limit);

    const std::string key_images = detail::key_images_text(tx);

    const bool dust_sent_elsewhere = !(dust_policy.dust_addr == change_dts.addr);
    if (dust_policy.dust_to_fee || dust_sent_elsewhere)
      change_dts.amount -= dust;

    ptx.key_images = key_images;
    ptx.fee = dust_policy.dust_to_fee ? fee + dust : fee;
    ptx.dust = dust_policy.dust_to_fee || dust_sent_elsewhere ? dust : 0;
    ptx.dust_added_to_fee = dust_policy.dust_to_fee;
    ptx.tx = tx;
    ptx.change_dts = change_dts;
    ptx.selected_transfers = selected_transfers;
    ptx.tx_key = tx_key;
    ptx.additional_tx_keys = additional_tx_keys;
    ptx.dests = dsts;
    ptx.construction_data.sources = sources;
    ptx.construction_data.change_dts = change_dts;
    ptx.construction_data.splitted_dsts = splitted_dsts;
    ptx.construction_data.selected_transfers = selected_transfers;
    ptx.construction_data.extra = tx.extra;
    ptx.construction_data.unlock_time = 0;
    ptx.construction_data.use_rct = false;
    ptx.construction_data.rct_config = {0, 0};
    ptx.construction_data.use_view_tags = use_view_tags;
    ptx.construction_data.dests = dsts;
    ptx.construction_data.subaddr_account = subaddr_account;
    ptx.construction_data.subaddr_indices.clear();
    for (size_t idx : selected_transfers)
      ptx.construction_data.subaddr_indices.insert(m_transfers[idx].m_subaddr_index.minor);
    MDEBUG("transfer_selected done");
  }

  // The one split strategy the builders pass.
  template void wallet2::transfer_selected<decltype(&detail::split_destinations_by_digits)>(
      const std::vector<cryptonote::tx_destination_entry> &dsts, const std::vector<size_t> &selected_transfers,
      size_t fake_outputs_count, std::vector<std::vector<tools::wallet2::get_outs_entry>> &outs,
      std::unordered_set<crypto::public_key> &valid_public_keys_cache, uint64_t fee, const std::vector<uint8_t> &extra,
      decltype(&detail::split_destinations_by_digits) destination_split_strategy, const tx_dust_policy &dust_policy,
      cryptonote::transaction &tx, pending_tx &ptx, const bool use_view_tags);
}
