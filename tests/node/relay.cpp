#include "relay.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "chain.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "cryptonote_core/tx_sanity_check.h"
#include "misc_log_ex.h"
#include "nft/fee_proof.h"

namespace test_node
{
  namespace
  {
    using cryptonote::transaction;
    using cryptonote::tx_verification_context;
    using cryptonote::txin_to_key;

    relay_verdict refuse(relay_verdict v, bool tx_verification_context::*flag, const std::string &why)
    {
      v.tvc.m_verification_failed = true;
      if (flag)
        v.tvc.*flag = true;
      v.reason = why;
      return v;
    }

    // The ring sizes a version allows: all rings one size, and exactly the
    // demanded size from version 15 (the grace size 11 of version 15 aside).
    bool ring_sizes_allowed(const transaction &tx, std::uint8_t hf)
    {
      std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
      for (const cryptonote::txin_v &in : tx.vin)
      {
        const txin_to_key &k = boost::get<txin_to_key>(in);
        const std::uint64_t mixin = k.key_offsets.empty() ? 0 : k.key_offsets.size() - 1;
        lo = std::min(lo, mixin);
        hi = std::max(hi, mixin);
      }
      if (hf >= 12 && lo != hi)
        return false;
      const std::uint64_t want = cryptonote::config::min_ring_mixin(hf);
      if (hf == 15)
        return lo == 15 || lo == 10;
      if (lo < want)
        return false;
      return hf < 15 || lo == want;
    }

    bool key_images_descending(const transaction &tx)
    {
      for (std::size_t i = 1; i < tx.vin.size(); ++i)
      {
        const auto &prev = boost::get<txin_to_key>(tx.vin[i - 1]).k_image;
        const auto &cur = boost::get<txin_to_key>(tx.vin[i]).k_image;
        if (std::memcmp(&cur, &prev, sizeof(cur)) >= 0)
          return false;
      }
      return true;
    }

    // The chain's fee floor: weight times the per-byte fee, rounded up to the
    // quantization, with 2% tolerance for the wallet's own rounding.
    bool fee_enough(std::uint64_t weight, std::uint64_t fee, const relay_rules &rules)
    {
      const std::uint64_t q = rules.fee_quantization_mask ? rules.fee_quantization_mask : 1;
      std::uint64_t needed = weight * rules.fee_per_byte;
      needed = (needed + q - 1) / q * q;
      return fee >= needed - needed / 50;
    }

    constexpr const char fee_proof_missing[] =
        "TVK consensus: transaction rejected because it is missing a valid TVK fee proof";

    // The proof is the payload of a nonce, and the fields after it follow
    // it; every position holding the proof's tag is tried, the first that
    // parses accepts.
    bool has_valid_fee_proof(const transaction &tx)
    {
      const std::string extra(tx.extra.begin(), tx.extra.end());
      for (std::size_t pos = extra.find(char(0xD6)); pos != std::string::npos; pos = extra.find(char(0xD6), pos + 1))
      {
        cryptonote::tvk_fee_proof proof;
        if (cryptonote::parse_tvk_fee_proof(extra.substr(pos), proof))
          return true;
      }
      return false;
    }

    relay_verdict check_relayed_tx_unguarded(transaction &tx, const cryptonote::blobdata &blob, const relay_view &view,
                                             const relay_rules &rules, cryptonote::rct_ver_cache_t &cache)
    {
      relay_verdict v;
      const std::uint8_t hf = view.hf_version();

      if (tx.version < 2 || tx.vin.empty())
        return refuse(v, &tx_verification_context::m_invalid_input, "transaction version or inputs not accepted");
      for (const cryptonote::txin_v &in : tx.vin)
        if (in.type() != typeid(txin_to_key))
          return refuse(v, &tx_verification_context::m_invalid_input, "input of a kind a relayed transaction cannot carry");

      if (view.chain_height() >= rules.fee_proof_start_height && !has_valid_fee_proof(tx))
      {
        MERROR(fee_proof_missing);
        return refuse(v, nullptr, fee_proof_missing);
      }

      // Pool policy first, as a node's pool rejects before it looks at rings.
      const std::uint64_t weight = cryptonote::get_transaction_weight(tx, blob.size());
      std::uint64_t fee = 0;
      if (!cryptonote::get_tx_fee(tx, fee) || !fee_enough(weight, fee, rules))
        return refuse(v, &tx_verification_context::m_fee_too_low, "fee too low");
      if (tx.extra.size() > cryptonote::max_tx_extra_size)
        return refuse(v, &tx_verification_context::m_tx_extra_too_big, "tx-extra too big");
      if (tx.unlock_time != 0)
        return refuse(v, &tx_verification_context::m_nonzero_unlock_time, "unlock time is not zero");
      for (const cryptonote::txin_v &in : tx.vin)
        if (view.key_image_seen(boost::get<txin_to_key>(in).k_image))
          return refuse(v, &tx_verification_context::m_double_spend, "double spend");

      if (!cryptonote::verify_non_input_consensus(tx, v.tvc, hf))
      {
        v.tvc.m_verification_failed = true;
        v.reason = "failed non-input consensus rule checks";
        return v;
      }

      if (hf >= 12 && tx.vout.size() < 2)
        return refuse(v, &tx_verification_context::m_too_few_outputs, "too few outputs");
      if (!ring_sizes_allowed(tx, hf))
        return refuse(v, &tx_verification_context::m_low_mixin, "bad ring size");
      if (hf >= 7 && !key_images_descending(tx))
        return refuse(v, &tx_verification_context::m_invalid_input, "transaction has unsorted inputs");

      // The rings as the node's outputs give them: a member that does not
      // exist or is still locked makes the input invalid.
      std::vector<std::vector<rct::ctkey>> rings(tx.vin.size());
      std::set<std::uint64_t> rct_indices;
      std::size_t n_indices = 0;
      std::uint64_t newest = 0;
      for (std::size_t i = 0; i < tx.vin.size(); ++i)
      {
        const txin_to_key &k = boost::get<txin_to_key>(tx.vin[i]);
        if (k.key_offsets.empty())
          return refuse(v, &tx_verification_context::m_invalid_input, "empty ring");
        const std::vector<std::uint64_t> absolute = cryptonote::relative_output_offsets_to_absolute(k.key_offsets);
        for (std::uint64_t index : absolute)
        {
          rct::ctkey member;
          bool unlocked = false;
          std::uint64_t height = 0;
          if (!view.ring_member(k.amount, index, member, unlocked, height))
            return refuse(v, &tx_verification_context::m_invalid_input, "ring member does not exist");
          if (!unlocked)
            return refuse(v, &tx_verification_context::m_invalid_input, "ring member is locked");
          newest = std::max(newest, height);
          rings[i].push_back(member);
          if (k.amount == 0)
            rct_indices.insert(index);
          ++n_indices;
        }
      }

      // No wallet spends an output younger than the spendable age, so such a
      // member is a known decoy that shrinks its ring, and a short
      // reorganisation could take it away. The newest member of all decides.
      if (hf >= 12 && view.chain_height() < newest + spendable_age)
        return refuse(v, &tx_verification_context::m_invalid_input,
                      "Transaction spends at least one output which is too young");

      if (rules.sanity_checks && !cryptonote::tx_sanity_check(rct_indices, n_indices, view.rct_outputs()))
      {
        v.sanity_check_failed = true;
        v.tvc.m_verification_failed = true;
        v.reason = "Sanity check failed";
        return v;
      }

      if (!cryptonote::ver_rct_non_semantics_simple_cached(tx, rings, cache, tx.rct_signatures.type))
        return refuse(v, &tx_verification_context::m_invalid_input, "ring signature does not verify");
      return v;
    }
  }

  relay_verdict check_relayed_tx(transaction &tx, const cryptonote::blobdata &blob, const relay_view &view,
                                 const relay_rules &rules, cryptonote::rct_ver_cache_t &cache)
  {
    // Some checks throw on input they cannot decode (a key image that is no
    // curve point, say); a relayed transaction must never take the node down.
    try
    {
      return check_relayed_tx_unguarded(tx, blob, view, rules, cache);
    }
    catch (const std::exception &e)
    {
      return refuse(relay_verdict{}, &tx_verification_context::m_invalid_input,
                    std::string("transaction does not decode: ") + e.what());
    }
  }

  void fill_refusal(const relay_verdict &verdict, cryptonote::COMMAND_RPC_SEND_RAW_TX::response &res)
  {
    const tx_verification_context &t = verdict.tvc;
    res.status = "Failed";
    res.low_mixin = t.m_low_mixin;
    res.double_spend = t.m_double_spend;
    res.invalid_input = t.m_invalid_input;
    res.invalid_output = t.m_invalid_output;
    res.too_big = t.m_too_big;
    res.overspend = t.m_overspend;
    res.fee_too_low = t.m_fee_too_low;
    res.too_few_outputs = t.m_too_few_outputs;
    res.tx_extra_too_big = t.m_tx_extra_too_big;
    res.nonzero_unlock_time = t.m_nonzero_unlock_time;
    res.sanity_check_failed = verdict.sanity_check_failed;
    res.reason = verdict.reason;
  }
}
