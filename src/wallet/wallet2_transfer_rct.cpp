// The builder of one RingCT transaction from a fixed choice of inputs,
// destinations and fee. It picks nothing itself: the planner measures its
// candidates with it and builds the final transactions with it, and the
// record it leaves is what signing, rebuilding and relaying read later.
#include "wallet/wallet2.h"
#include "wallet/wallet2_sources.h"

#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <typeinfo>
#include <vector>

#include "common/apply_permutation.h"
#include "common/combinator.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "hex.h"
#include "memwipe.h"
#include "multisig/multisig_tx_builder_ringct.h"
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
    std::string indices_text(const std::vector<size_t> &indices)
    {
      std::string text;
      for (size_t i : indices)
        text += (text.empty() ? "" : " ") + std::to_string(i);
      return text;
    }

    // A signer's two nonces for one input: they are its key share's only
    // cover in the partial response, so they never outlive the step.
    struct wiped_nonces
    {
      rct::keyV keys = rct::keyV(2);
      ~wiped_nonces() { memwipe(keys.data(), keys.size() * sizeof(rct::key)); }
    };

    // Every group of co-signers that may complete the transaction, as the
    // set of the other signers it leaves out; none when all must sign.
    std::vector<std::unordered_set<crypto::public_key>> multisig_ignore_sets(const wallet2 &w)
    {
      std::vector<std::unordered_set<crypto::public_key>> ignore_sets;
      const crypto::public_key local_signer = w.get_multisig_signer_public_key();
      // Only signers whose nonces were imported can take part; the first
      // transfer shows whose info has arrived.
      size_t n_available_signers = 1;
      std::vector<crypto::public_key> other_signers;
      for (const crypto::public_key &signer : w.m_multisig_signers)
      {
        if (signer == local_signer)
          continue;
        for (const wallet2::multisig_info &info : w.m_transfers[0].m_multisig_info)
          if (info.m_signer_public_key == signer)
          {
            other_signers.push_back(signer);
            ++n_available_signers;
            break;
          }
      }
      MDEBUG("We can use " << n_available_signers << "/" << w.m_multisig_signers.size() << " other signers");
      WALLET_THROW_IF(n_available_signers < w.m_multisig_threshold, error::multisig_import_needed);
      // Which co-signers will answer is not known yet: one attempt per group
      // of threshold - 1 of them, each leaving the others' nonces out.
      if (n_available_signers > w.m_multisig_threshold)
      {
        tools::Combinator<crypto::public_key> combinator(other_signers);
        for (const std::vector<crypto::public_key> &left_out :
             combinator.combine(other_signers.size() + 1 - w.m_multisig_threshold))
          ignore_sets.emplace_back(left_out.begin(), left_out.end());
      }
      MDEBUG("We will create " << (ignore_sets.empty() ? size_t(1) : ignore_sets.size()) << " txes");
      return ignore_sets;
    }
  }

  void wallet2::transfer_selected_rct(std::vector<cryptonote::tx_destination_entry> dsts,
                                      const std::vector<size_t> &selected_transfers, size_t fake_outputs_count,
                                      std::vector<std::vector<tools::wallet2::get_outs_entry>> &outs,
                                      std::unordered_set<crypto::public_key> &valid_public_keys_cache, uint64_t fee,
                                      const std::vector<uint8_t> &extra, cryptonote::transaction &tx, pending_tx &ptx,
                                      const rct::RCTConfig &rct_config, const bool use_view_tags)
  {
    WALLET_THROW_IF(dsts.empty(), error::zero_destination);

    const uint64_t upper_transaction_weight_limit = get_upper_transaction_weight_limit();

    uint64_t needed_money = fee;
    MDEBUG("transfer_selected_rct: starting with fee " << cryptonote::print_money(needed_money));
    MDEBUG("selected transfers: " << indices_text(selected_transfers));
    for (const cryptonote::tx_destination_entry &dt : dsts)
    {
      WALLET_THROW_IF(dt.amount == 0, error::zero_amount);
      needed_money += dt.amount;
      MDEBUG("transfer: adding " << cryptonote::print_money(dt.amount) << ", for a total of "
                                 << cryptonote::print_money(needed_money));
      WALLET_THROW_IF(needed_money < dt.amount, error::tx_sum_overflow, dsts, fee, m_nettype);
    }

    std::vector<std::unordered_set<crypto::public_key>> ignore_sets;
    if (m_multisig && !m_transfers.empty())
      ignore_sets = multisig_ignore_sets(*this);

    uint64_t found_money = 0;
    bool all_rct = true;
    for (size_t idx : selected_transfers)
    {
      // Indices come from callers that may hold an older transfer list.
      WALLET_THROW_IF(idx >= m_transfers.size(), error::wallet_internal_error,
                      "selected transfer index out of range");
      found_money += m_transfers[idx].amount();
      all_rct = all_rct && m_transfers[idx].is_rct();
    }
    MDEBUG("wanted " << cryptonote::print_money(needed_money) << ", found " << cryptonote::print_money(found_money)
                     << ", fee " << cryptonote::print_money(fee));
    WALLET_THROW_IF(found_money < needed_money, error::not_enough_unlocked_money, found_money, needed_money - fee,
                    fee);
    WALLET_THROW_IF(selected_transfers.empty(), error::wallet_internal_error, "no inputs selected");

    const uint32_t subaddr_account = m_transfers[selected_transfers.front()].m_subaddr_index.major;
    for (size_t idx : selected_transfers)
      WALLET_THROW_IF(m_transfers[idx].m_subaddr_index.major != subaddr_account, error::wallet_internal_error,
                      "the tx uses funds from multiple accounts");

    if (outs.empty())
      get_outs(outs, selected_transfers, fake_outputs_count, all_rct, valid_public_keys_cache);

    MDEBUG("preparing outputs");
    std::vector<cryptonote::tx_source_entry> sources;
    for (size_t out_index = 0; out_index < selected_transfers.size(); ++out_index)
    {
      const transfer_details &td = m_transfers[selected_transfers[out_index]];
      WALLET_THROW_IF(outs.size() < out_index + 1, error::wallet_internal_error, "outs.size() < out_index + 1");
      const std::vector<get_outs_entry> &ring = outs[out_index];
      WALLET_THROW_IF(ring.size() < fake_outputs_count + 1, error::wallet_internal_error,
                      "fake_outputs_count > random outputs found");

      sources.resize(sources.size() + 1);
      cryptonote::tx_source_entry &src = sources.back();
      detail::fill_source_entry(src, td, ring, fake_outputs_count + 1);
      src.mask = td.m_mask;
      if (m_multisig)
        src.multisig_kLRki.ki = rct::ki2rct(td.m_key_image);
      detail::print_source_entry(src);
    }
    MDEBUG("outputs prepared");

    std::vector<cryptonote::tx_destination_entry> splitted_dsts = dsts;
    cryptonote::tx_destination_entry change_dts;
    change_dts.amount = found_money - needed_money;
    if (change_dts.amount == 0)
    {
      // A lone output would tell the chain there is no change; a zero output
      // to an address nobody holds keeps every transaction at two or more.
      if (splitted_dsts.size() == 1)
      {
        MDEBUG("generating dummy address for 0 change");
        cryptonote::account_base dummy;
        dummy.generate(crypto::secret_key(), false, false);
        change_dts.addr = dummy.get_keys().m_account_address;
        MDEBUG("generated dummy address for 0 change");
        splitted_dsts.push_back(change_dts);
      }
    }
    else
    {
      change_dts.addr = get_subaddress({subaddr_account, 0});
      change_dts.is_subaddress = subaddr_account != 0;
      splitted_dsts.push_back(change_dts);
    }

    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional_tx_keys;
    crypto::secret_key multisig_tx_key_entropy;
    MDEBUG("constructing tx");
    const std::vector<cryptonote::tx_source_entry> sources_copy = sources;
    multisig::signing::tx_builder_ringct_t multisig_tx_builder;
    if (m_multisig)
    {
      std::set<uint32_t> subaddr_minor_indices;
      for (size_t idx : selected_transfers)
        subaddr_minor_indices.insert(m_transfers[idx].m_subaddr_index.minor);
      WALLET_THROW_IF(!multisig_tx_builder.init(m_account.get_keys(), extra, subaddr_account, subaddr_minor_indices,
                                                sources, splitted_dsts, change_dts, rct_config, true, false, tx_key,
                                                additional_tx_keys, multisig_tx_key_entropy, tx),
                      error::wallet_internal_error, "error: multisig::signing::tx_builder_ringct_t::init");
    }
    else
    {
      const bool r = cryptonote::construct_tx_with_new_tx_key(
          m_account.get_keys(), m_subaddresses, sources, splitted_dsts,
          boost::optional<cryptonote::account_public_address>(change_dts.addr), extra, tx, tx_key,
          additional_tx_keys, true, rct_config, use_view_tags);
      MDEBUG("constructed tx, r=" << (r ? 1 : 0));
      WALLET_THROW_IF(!r, error::tx_not_constructed, sources, dsts, m_nettype);
    }
    WALLET_THROW_IF(upper_transaction_weight_limit <= cryptonote::compute_transaction_weight(tx), error::tx_too_big, tx,
                    upper_transaction_weight_limit);

    // Construction sorts the inputs by key image; the record keeps which
    // transfer each input spends, matched through the real ring member.
    std::vector<uint64_t> ins_order;
    for (size_t n = 0; n < sources.size(); ++n)
    {
      for (size_t idx = 0; idx < sources_copy.size(); ++idx)
      {
        WALLET_THROW_IF(sources_copy[idx].real_output >= sources_copy[idx].outputs.size(),
                        error::wallet_internal_error, "Invalid real_output");
        if (sources_copy[idx].outputs[sources_copy[idx].real_output].second.dest ==
            sources[n].outputs[sources[n].real_output].second.dest)
          ins_order.push_back(idx);
      }
    }
    WALLET_THROW_IF(ins_order.size() != sources.size(), error::wallet_internal_error,
                    "Failed to work out sources permutation");

    std::vector<multisig_sig> multisig_sigs;
    if (m_multisig)
    {
      if (ignore_sets.empty())
        ignore_sets.emplace_back();
      multisig_sigs.resize(ignore_sets.size());
      // Shared by every attempt, so that no co-signer's commitment pair is
      // spent on two of them: each pair hides one nonce, usable once.
      std::unordered_set<rct::key> used_L;
      std::unordered_set<crypto::public_key> signing_keys;
      for (const crypto::secret_key &msk : get_account().get_keys().m_multisig_keys)
        signing_keys.insert(get_multisig_signing_public_key(msk));
      for (size_t i = 0; i < ignore_sets.size(); ++i)
      {
        multisig_sig &sig = multisig_sigs[i];
        sig.total_alpha_G.assign(sources.size(), rct::keyV(2));
        sig.total_alpha_H.assign(sources.size(), rct::keyV(2));
        sig.c_0.assign(sources.size(), rct::key{});
        sig.s.assign(sources.size(), rct::key{});
        for (size_t j = 0; j < sources.size(); ++j)
        {
          wiped_nonces alpha;
          for (size_t m = 0; m < 2; ++m)
          {
            rct::multisig_kLRki kLRki =
                get_multisig_composite_kLRki(selected_transfers[ins_order[j]], ignore_sets[i], used_L, sig.used_L);
            alpha.keys[m] = kLRki.k;
            sig.total_alpha_G[j][m] = kLRki.L;
            sig.total_alpha_H[j][m] = kLRki.R;
            memwipe(&kLRki, sizeof(kLRki));
          }
          WALLET_THROW_IF(!multisig_tx_builder.first_partial_sign(j, sig.total_alpha_G[j], sig.total_alpha_H[j],
                                                                  alpha.keys, sig.c_0[j], sig.s[j]),
                          error::wallet_internal_error,
                          "error: multisig::signing::tx_builder_ringct_t::first_partial_sign");
        }
        sig.signing_keys = signing_keys;
        sig.ignore = ignore_sets[i];
      }
      // A lone signer's responses are the whole signature; any more
      // signers complete the transaction from the attempts.
      if (m_multisig_threshold < 2)
        WALLET_THROW_IF(!multisig::signing::tx_builder_ringct_t::finalize_tx(sources, multisig_sigs.front().c_0,
                                                                             multisig_sigs.front().s, tx),
                        error::wallet_internal_error, "error: multisig::signing::tx_builder_ringct_t::finalize_tx");
    }

    MDEBUG("gathering key images");
    const std::string key_images = detail::key_images_text(tx);
    MDEBUG("gathered key images");

    std::vector<size_t> permuted = selected_transfers;
    tools::apply_permutation(ins_order, permuted);

    ptx.key_images = key_images;
    ptx.dust_added_to_fee = false;
    ptx.dust = 0;
    ptx.fee = fee;
    ptx.tx = tx;
    ptx.change_dts = change_dts;
    ptx.selected_transfers = permuted;
    ptx.tx_key = tx_key;
    ptx.additional_tx_keys = additional_tx_keys;
    ptx.dests = dsts;
    ptx.multisig_sigs = multisig_sigs;
    ptx.multisig_tx_key_entropy = multisig_tx_key_entropy;
    ptx.construction_data.sources = sources_copy;
    ptx.construction_data.change_dts = change_dts;
    ptx.construction_data.splitted_dsts = splitted_dsts;
    ptx.construction_data.selected_transfers = permuted;
    // A co-signer rebuilds from this with the builder, which encrypts the
    // payment id it finds: given the built extra, whose id is encrypted
    // already, it would undo the encryption, sign another prefix and leave
    // a transaction no node takes. It gets what the initiator's build got.
    ptx.construction_data.extra = m_multisig ? extra : tx.extra;
    ptx.construction_data.use_rct = true;
    ptx.construction_data.unlock_time = 0;
    // What a cold signer rebuilds with: Bulletproofs+ only once the fork is
    // ten blocks old, as that fork still takes the older proofs at first.
    ptx.construction_data.rct_config = rct::RCTConfig{3, use_fork_rules(15, -10) ? 4 : 3};
    ptx.construction_data.use_view_tags = use_fork_rules(15, 0);
    ptx.construction_data.dests = dsts;
    ptx.construction_data.subaddr_account = subaddr_account;
    ptx.construction_data.subaddr_indices.clear();
    for (size_t idx : selected_transfers)
      ptx.construction_data.subaddr_indices.insert(m_transfers[idx].m_subaddr_index.minor);
    MDEBUG("transfer_selected_rct done");
  }
}
