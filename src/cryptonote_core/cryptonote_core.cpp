/*
 * Judges a transaction by its own contents, reading neither chain nor pool. The main check walks a
 * fixed list of rules and stops at the first one broken, logging the reason and recording it in
 * the caller's verification context. The three input checks at the end are static helpers that
 * return only a bool, so the main check picks the flag for them. They keep no state between calls,
 * and the hard-fork version is passed in by the caller.
 */
#include "cryptonote_core/cryptonote_core.h"

#include <unordered_set>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"

namespace cryptonote
{
  namespace
  {
    const txin_to_key *key_input(const txin_v &in)
    {
      // The pointer form of boost::get gives null on another variant type instead of throwing. The
      // result points into the caller's input and lives no longer than it does.
      const txin_to_key *k = boost::get<txin_to_key>(&in);
      if (!k)
        MCERROR("cn", "wrong variant type: " << type_name_of(in.type()) << ", expected "
                                             << type_name_of(typeid(txin_to_key)));
      return k;
    }

    // For log lines only: a transaction refused here may be too malformed to
    // hash (no inputs, say), and naming it must not turn a refusal into a throw.
    crypto::hash id_of(const transaction &tx)
    {
      crypto::hash h = crypto::null_hash;
      if (!get_transaction_hash(tx, h, nullptr))
        h = crypto::null_hash;
      return h;
    }

    // Sets the general failure together with the one flag that names the reason. It returns false
    // so that a check can record and leave in one statement.
    bool refuse(tx_verification_context &tvc, bool tx_verification_context::*flag)
    {
      tvc.m_verification_failed = true;
      tvc.*flag = true;
      return false;
    }

    // The prime order l of the base-point subgroup, little endian.
    const rct::key curve_order = {{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}};
  }

  // On success `tvc` is left untouched, so flags set before the call stay set.
  bool core::check_tx_semantic(const transaction &tx, tx_verification_context &tvc, uint8_t hf_version)
  {
    // Must be tested explicitly: the loops over inputs further down accept an empty list.
    if (tx.vin.empty())
    {
      MCERROR("verify", "tx with empty inputs, rejected for tx id= " << id_of(tx));
      return refuse(tvc, &tx_verification_context::m_invalid_input);
    }
    if (!check_inputs_types_supported(tx))
    {
      MCERROR("verify", "unsupported input types for tx id= " << id_of(tx));
      return refuse(tvc, &tx_verification_context::m_invalid_input);
    }
    if (!check_outs_valid(tx))
    {
      MCERROR("verify", "tx with invalid outputs, rejected for tx id= " << id_of(tx));
      return refuse(tvc, &tx_verification_context::m_invalid_output);
    }
    if (tx.version > 1 && tx.rct_signatures.outPk.size() != tx.vout.size())
    {
      MCERROR("verify", "tx with mismatched vout/outPk count, rejected for tx id= " << id_of(tx));
      return refuse(tvc, &tx_verification_context::m_invalid_output);
    }
    if (!check_money_overflow(tx))
    {
      MCERROR("verify", "tx has money overflow, rejected for tx id= " << id_of(tx));
      return refuse(tvc, &tx_verification_context::m_overspend);
    }
    // Only version 1 has its amounts compared here. Equality is refused too, so a fee of at least
    // 1 is required: 10 in and 9 out passes, 10 in and 10 out does not.
    if (tx.version == 1)
    {
      uint64_t amount_in = 0;
      get_inputs_money_amount(tx, amount_in);
      const uint64_t amount_out = get_outs_money_amount(tx);
      if (amount_in <= amount_out)
      {
        MCERROR("verify", "tx with wrong amounts: ins " << amount_in << ", outs " << amount_out
                                                        << ", rejected for tx id= " << id_of(tx));
        return refuse(tvc, &tx_verification_context::m_overspend);
      }
    }
    if (!check_tx_inputs_keyimages_diff(tx))
    {
      MCERROR("verify", "tx uses a single key image more than once");
      return refuse(tvc, &tx_verification_context::m_invalid_input);
    }
    if (!check_tx_inputs_ring_members_diff(tx, hf_version))
    {
      MCERROR("verify", "tx uses duplicate ring members");
      return refuse(tvc, &tx_verification_context::m_invalid_input);
    }
    // Costs a scalar multiplication per input, so it runs after the cheaper input checks.
    if (!check_tx_inputs_keyimages_domain(tx))
    {
      MCERROR("verify", "tx uses key image not in the valid domain");
      return refuse(tvc, &tx_verification_context::m_invalid_input);
    }
    if (!check_output_types(tx, hf_version))
    {
      MCERROR("verify", "tx does not use valid output type(s)");
      return refuse(tvc, &tx_verification_context::m_invalid_output);
    }
    return true;
  }

  bool core::check_tx_inputs_keyimages_diff(const transaction &tx)
  {
    std::unordered_set<crypto::key_image> seen;
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *k = key_input(in);
      if (!k)
        return false;
      // insert reports false in `second` when the image is already in the set, which means two
      // inputs share it.
      if (!seen.insert(k->k_image).second)
        return false;
    }
    return true;
  }

  bool core::check_tx_inputs_ring_members_diff(const transaction &tx, uint8_t hf_version)
  {
    if (hf_version < 6)
      return true;
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *k = key_input(in);
      if (!k)
        return false;
      // Offsets after the first are relative to the member before, so a 0 repeats that member: 7,
      // 0, 3 means outputs 7, 7, 10. The loop starts at 1 because the first offset is absolute,
      // and 0 is a valid index there.
      for (size_t n = 1; n < k->key_offsets.size(); ++n)
        if (k->key_offsets[n] == 0)
          return false;
    }
    return true;
  }

  bool core::check_tx_inputs_keyimages_domain(const transaction &tx)
  {
    // A key image outside the prime-order subgroup would let one output be
    // spent several times under images that differ by a torsion point.
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *k = key_input(in);
      if (!k)
        return false;
      const rct::key image = rct::ki2rct(k->k_image);
      // The identity needs its own test, since multiplying it by the order gives the identity
      // again and would pass the next one.
      if (image == rct::identity())
        return false;
      // Multiplying by l yields the identity exactly for points of the prime-order subgroup; a
      // torsion component would survive, as l is odd and the cofactor is 8.
      if (!(rct::scalarmultKey(image, curve_order) == rct::identity()))
        return false;
    }
    return true;
  }
}
