/*
 * Works out what a transaction weighs and what fee it pays, and tests the form of its inputs and
 * outputs, using no chain state. Weight is the serialized size plus a clawback that takes back
 * most of the space saved by one range proof covering many outputs. Full transactions get there
 * through compute_transaction_weight; pruned ones get an estimate that adds back the sizes of the
 * parts cut off. Sums of public amounts wrap, so the overflow checks must pass before a version 1
 * fee means anything. expand_transaction_1 belongs right after a parse, because it fills fields
 * the blob does not store.
 */
#include "cryptonote_basic/tx_weight.h"

#include <string.h>

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "crypto/crypto-ops.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "ringct/rctTypes.h"
#include "serialization/binary_archive.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    // Doubles as the result for a transaction the weight functions cannot handle, so that it
    // compares as heavier than a real one, not lighter.
    constexpr uint64_t max_weight = std::numeric_limits<uint64_t>::max();

    // The smallest k with 2^k >= n.
    size_t ceil_log2(size_t n)
    {
      size_t k = 0;
      // Both 0 and 1 give 0; 5 gives 3, since 4 < 5 <= 8.
      while ((size_t(1) << k) < n)
        ++k;
      return k;
    }

    // Bytes of one aggregated range proof: a fixed number of 32-byte elements plus an L and an R
    // for each of the nlr rounds. With nlr = 7, the two-output case, the Plus form takes 32 * 20 =
    // 640 bytes and the older one 32 * 23 = 736.
    uint64_t proof_size(uint8_t rct_type, size_t nlr)
    {
      return rct_type == rct::rct_type_bulletproof_plus ? 32 * (6 + 2 * nlr) : 32 * (9 + 2 * nlr);
    }

    uint64_t add_weight(uint64_t a, uint64_t b)
    {
      // Comparing against max_weight - b keeps the test itself from wrapping; a sum of exactly
      // max_weight still passes.
      if (a > max_weight - b)
      {
        MWARNING("Weight overflow");
        throw std::runtime_error("Weight overflow");
      }
      return a + b;
    }

    // The id for messages; a transaction that cannot be hashed shows zeros.
    crypto::hash tx_id(const transaction &tx)
    {
      crypto::hash h = crypto::null_hash;
      get_transaction_hash(tx, h);
      return h;
    }

    // The scalar 1/8 in RingCT form, by which expand_transaction_1 multiplies commitments.
    const rct::key &inv_eight()
    {
      // A function-local static is built once, on first use, even when several threads arrive
      // together.
      static const rct::key k = [] {
        rct::key v;
        memcpy(v.bytes, INV_EIGHT, sizeof(v.bytes));
        return v;
      }();
      return k;
    }
  }

  // Charges four fifths of the gap between the notional size of the outputs at the base rate and
  // the size of their one aggregated proof. For a Plus proof padded to 4 outputs, nlr is 2 + 6 = 8
  // and bp_size is 32 * (6 + 16) = 704, so the result is (4 * base - 704) * 4 / 5.
  uint64_t get_transaction_weight_clawback(const transaction &tx, size_t n_padded_outputs)
  {
    const uint8_t type = tx.rct_signatures.type;
    const uint64_t base =
      type == rct::rct_type_bulletproof_plus ? config::bulletproof_plus_base_size : config::bulletproof_base_size;
    // One or two outputs carry no charge, and they return ahead of the limit and size checks
    // below.
    if (n_padded_outputs <= 2)
      return 0;
    if (tx.vout.size() > config::bulletproof_max_outputs)
    {
      std::ostringstream ss;
      ss << "maximum number of outputs is " << config::bulletproof_max_outputs << " per transaction";
      MWARNING(ss.str());
      throw std::runtime_error(ss.str());
    }
    // Six rounds cover the 64 bits of a single amount; each doubling of the padded outputs adds
    // one more.
    const size_t nlr = ceil_log2(n_padded_outputs) + 6;
    const uint64_t bp_size = proof_size(type, nlr);
    // The subtraction in the result is unsigned: without this test a proof larger than its
    // notional size would wrap to a huge weight.
    if (base * n_padded_outputs < bp_size)
    {
      std::ostringstream ss;
      ss << "Invalid bulletproof clawback: bp_base " << base << ", n_padded_outputs " << n_padded_outputs
         << ", bp_size " << bp_size;
      MWARNING(ss.str());
      throw std::runtime_error(ss.str());
    }
    return (base * n_padded_outputs - bp_size) * 4 / 5;
  }

  uint64_t get_transaction_weight(const transaction &tx, size_t blob_size)
  {
    // A pruned blob lacks its proofs and signatures, so its size would give too low a weight.
    if (tx.pruned)
    {
      MERROR("get_transaction_weight does not support pruned txes");
      return max_weight;
    }
    if (tx.version < 2)
      return blob_size;
    const uint8_t type = tx.rct_signatures.type;
    // The padded count comes from the capacity of the proofs, not from vout, so room beyond the
    // real outputs is charged for as well.
    size_t n = 0;
    if (rct::is_rct_bulletproof(type))
      n = rct::n_bulletproof_max_amounts(tx.rct_signatures.p.bulletproofs);
    else if (rct::is_rct_bulletproof_plus(type))
      n = rct::n_bulletproof_plus_max_amounts(tx.rct_signatures.p.bulletproofs_plus);
    else
      return blob_size;
    return add_weight(blob_size, get_transaction_weight_clawback(tx, n));
  }

  uint64_t compute_transaction_weight(const transaction &tx)
  {
    size_t blob_size = 0;
    // Serializing is the slow path, taken only when no valid blob size is stored with the
    // transaction.
    if (tx.blob_size_valid)
      blob_size = tx.blob_size;
    else
    {
      std::ostringstream ss;
      binary_archive<true> ar(ss);
      const_cast<transaction &>(tx).serialize_binary(ar);
      blob_size = ss.str().size();
    }
    return get_transaction_weight(tx, blob_size);
  }

  // Estimates the full weight from the pruned blob: the sizes of the missing proof, ring
  // signatures and pseudo-output commitments follow from the type and from the input, output and
  // ring counts alone.
  uint64_t get_pruned_transaction_weight(const transaction &tx)
  {
    if (!tx.pruned)
    {
      MERROR("get_pruned_transaction_weight does not support non pruned txes");
      return max_weight;
    }
    if (tx.version < 2)
    {
      MERROR("get_pruned_transaction_weight does not support v1 txes");
      return max_weight;
    }
    const uint8_t type = tx.rct_signatures.type;
    if (type != rct::rct_type_bulletproof2 && type != rct::rct_type_clsag && type != rct::rct_type_bulletproof_plus)
    {
      MERROR("Unsupported rct_signatures type in get_pruned_transaction_weight");
      return max_weight;
    }
    if (tx.vin.empty())
    {
      MERROR("empty vin");
      return max_weight;
    }
    // The pointer form of boost::get gives null for another input type instead of throwing. The
    // ring length of this first input stands for that of every input in the estimate.
    const txin_to_key *first = boost::get<txin_to_key>(&tx.vin[0]);
    if (!first)
      return max_weight;

    std::ostringstream ss;
    binary_archive<true> ar(ss);
    const_cast<transaction &>(tx).serialize_binary(ar);
    const uint64_t pruned_size = ss.str().size();

    const size_t outputs = tx.vout.size();
    const uint64_t inputs = tx.vin.size();
    const uint64_t ring = first->key_offsets.size();
    // These defaults serve zero or one output. Five outputs give k = 3, so 9 rounds and 8 padded
    // outputs.
    size_t nlr = 6, n_padded = 1;
    if (outputs > 1)
    {
      const size_t k = ceil_log2(outputs);
      nlr = k + 6;
      n_padded = size_t(1) << k;
    }
    const uint64_t proof_part = proof_size(type, nlr);
    // Per input, CLSAG takes ring + 2 elements of 32 bytes, the older scheme two per ring member
    // plus one. Two inputs with rings of 16 need 2 * 18 * 32 = 1152 bytes against 2 * (16 * 64 +
    // 32) = 2112.
    const uint64_t ring_part = rct::is_rct_clsag(type) ? inputs * (ring + 2) * 32 : inputs * (ring * 64 + 32);
    // For a CLSAG transaction with two inputs, rings of 16 and two outputs, this adds 3 + 64 + 736
    // + 1152 = 1955 bytes to the pruned size, and the clawback is 0.
    const uint64_t weight = pruned_size + 3 + 32 * inputs + proof_part + ring_part;
    return add_weight(weight, get_transaction_weight_clawback(tx, n_padded));
  }

  // Version 2 states its fee in the signature data; version 1 pays whatever its inputs hold beyond
  // its outputs. The fee argument is written only on success.
  bool get_tx_fee(const transaction &tx, uint64_t &fee)
  {
    if (tx.version > 1)
    {
      fee = tx.rct_signatures.txnFee;
      return true;
    }
    uint64_t amount_in = 0;
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *key_in = boost::get<txin_to_key>(&in);
      if (!key_in)
      {
        MERROR("unexpected type id in transaction");
        return false;
      }
      // This sum and the output sum both wrap modulo 2^64, so the difference holds only for a
      // transaction that passes check_money_overflow.
      amount_in += key_in->amount;
    }
    const uint64_t amount_out = get_outs_money_amount(tx);
    if (amount_in < amount_out)
    {
      MERROR("transaction spend (" << amount_in << ") more than it has (" << amount_out << ")");
      return false;
    }
    fee = amount_in - amount_out;
    return true;
  }

  // Zero can mean a free transaction or one whose fee could not be worked out; use get_tx_fee
  // where the two must be told apart.
  uint64_t get_tx_fee_or_zero(const transaction &tx)
  {
    uint64_t fee = 0;
    return get_tx_fee(tx, fee) ? fee : 0;
  }

  // On failure money holds the sum of the inputs before the unsuitable one, so it counts only when
  // the result is true.
  bool get_inputs_money_amount(const transaction &tx, uint64_t &money)
  {
    money = 0;
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *key_in = boost::get<txin_to_key>(&in);
      if (!key_in)
      {
        MERROR("wrong variant type: " << type_name_of(in.type()) << ", expected " << type_name_of(typeid(txin_to_key)));
        return false;
      }
      money += key_in->amount;
    }
    return true;
  }

  uint64_t get_outs_money_amount(const transaction &tx)
  {
    uint64_t sum = 0;
    for (const tx_out &out : tx.vout)
      sum += out.amount;
    return sum;
  }

  // False means a wrapping sum or an input other than txin_to_key, so the txin_gen input of a
  // miner transaction fails here too.
  bool check_inputs_overflow(const transaction &tx)
  {
    uint64_t sum = 0;
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *key_in = boost::get<txin_to_key>(&in);
      if (!key_in)
      {
        MERROR("wrong variant type: " << type_name_of(in.type()) << ", expected " << type_name_of(typeid(txin_to_key)));
        return false;
      }
      // Tests for the wrap before adding; a total of exactly 2^64 - 1 is accepted.
      if (sum > std::numeric_limits<uint64_t>::max() - key_in->amount)
        return false;
      sum += key_in->amount;
    }
    return true;
  }

  bool check_outs_overflow(const transaction &tx)
  {
    uint64_t sum = 0;
    for (const tx_out &out : tx.vout)
    {
      if (sum > std::numeric_limits<uint64_t>::max() - out.amount)
        return false;
      sum += out.amount;
    }
    return true;
  }

  bool check_money_overflow(const transaction &tx)
  {
    return check_inputs_overflow(tx) && check_outs_overflow(tx);
  }

  // An empty vin passes, so a caller that needs at least one input has to test for that itself.
  bool check_inputs_types_supported(const transaction &tx)
  {
    for (const txin_v &in : tx.vin)
    {
      if (!boost::get<txin_to_key>(&in))
      {
        MERROR("wrong variant type: " << type_name_of(in.type()) << ", expected " << type_name_of(typeid(txin_to_key))
                                      << ", in transaction id=" << tx_id(tx));
        return false;
      }
    }
    return true;
  }

  bool check_outs_valid(const transaction &tx)
  {
    for (const tx_out &out : tx.vout)
    {
      crypto::public_key key;
      if (!get_output_public_key(out, key))
      {
        MERROR("Failed to get output public key (output type: " << type_name_of(out.target.type())
                                                                 << "), in transaction id=" << tx_id(tx));
        return false;
      }
      // Version 1 amounts are public, so a zero there is a worthless output; later versions hide
      // the amount and may leave this field zero.
      if (tx.version == 1 && out.amount == 0)
      {
        MWARNING("zero amount output in transaction id=" << tx_id(tx));
        return false;
      }
      // Any 32 bytes can stand in an output, but only some decode to a curve point.
      if (!crypto::check_key(key))
        return false;
    }
    return true;
  }

  // The view-tag fork splits the rule in three: before it only untagged keys, after it only tagged
  // ones, and at that very version either kind, as long as all outputs of the transaction share
  // it.
  bool check_output_types(const transaction &tx, uint8_t hf_version)
  {
    for (const tx_out &out : tx.vout)
    {
      const bool tagged = boost::get<txout_to_tagged_key>(&out.target) != nullptr;
      const bool untagged = boost::get<txout_to_key>(&out.target) != nullptr;
      if (hf_version > config::hf_version_view_tags)
      {
        if (!tagged)
        {
          MERROR("wrong variant type: " << type_name_of(out.target.type())
                                        << ", expected txout_to_tagged_key in transaction id=" << tx_id(tx));
          return false;
        }
      }
      else if (hf_version < config::hf_version_view_tags)
      {
        if (!untagged)
        {
          MERROR("wrong variant type: " << type_name_of(out.target.type())
                                        << ", expected txout_to_key in transaction id=" << tx_id(tx));
          return false;
        }
      }
      else
      {
        if (!tagged && !untagged)
        {
          MERROR("wrong variant type: " << type_name_of(out.target.type())
                                        << ", expected txout_to_key or txout_to_tagged_key in transaction id="
                                        << tx_id(tx));
          return false;
        }
        // A mix would tell which outputs came from older wallet software.
        if (out.target.which() != tx.vout[0].target.which())
        {
          MERROR("non-matching variant types: " << type_name_of(out.target.type()) << " and "
                                                << type_name_of(tx.vout[0].target.type()) << ", "
                                                << "expected matching variant types in transaction id=" << tx_id(tx));
          return false;
        }
      }
    }
    return true;
  }

  // Copies each output key into outPk, then derives V from the commitments. The keys are written
  // before the proofs are examined, so after a false result the transaction may be partly filled.
  bool expand_transaction_1(transaction &tx, bool base_only)
  {
    if (tx.version < 2)
      return true;
    if (tx.vin.size() == 1 && boost::get<txin_gen>(&tx.vin[0]))
      return true;
    rct::rctSig &rv = tx.rct_signatures;
    if (rv.type == rct::rct_type_null)
      return true;
    // The loop below indexes outPk by output position, so the sizes must agree first.
    if (rv.outPk.size() != tx.vout.size())
    {
      MINFO("Failed to parse transaction from blob, bad outPk size in tx " << tx_id(tx));
      return false;
    }
    for (size_t i = 0; i < tx.vout.size(); ++i)
    {
      crypto::public_key key;
      if (!get_output_public_key(tx.vout[i], key))
      {
        MINFO("Failed to get output public key for output " << i << " in tx " << tx_id(tx));
        return false;
      }
      memcpy(rv.outPk[i].dest.bytes, key.data, sizeof(key.data));
    }
    if (base_only)
      return true;

    // Will point at the V of whichever proof form is present, so that both forms share the filling
    // code at the end.
    rct::keyV *V = nullptr;
    if (rv.type == rct::rct_type_bulletproof_plus)
    {
      if (rv.p.bulletproofs_plus.size() != 1)
      {
        MINFO("Failed to parse transaction from blob, bad bulletproofs_plus size in tx " << tx_id(tx));
        return false;
      }
      // Fewer than six rounds cannot cover even one 64-bit amount.
      if (rv.p.bulletproofs_plus[0].L.size() < 6)
      {
        MINFO("Failed to parse transaction from blob, bad bulletproofs_plus L size in tx " << tx_id(tx));
        return false;
      }
      if (rct::n_bulletproof_plus_max_amounts(rv.p.bulletproofs_plus[0]) < tx.vout.size())
      {
        MINFO("Failed to parse transaction from blob, bad bulletproofs_plus max outputs in tx " << tx_id(tx));
        return false;
      }
      V = &rv.p.bulletproofs_plus[0].V;
    }
    else if (rct::is_rct_bulletproof(rv.type))
    {
      if (rv.p.bulletproofs.size() != 1)
      {
        MINFO("Failed to parse transaction from blob, bad bulletproofs size in tx " << tx_id(tx));
        return false;
      }
      const size_t nl = rv.p.bulletproofs[0].L.size();
      if (nl < 6)
      {
        MINFO("Failed to parse transaction from blob, bad bulletproofs L size in tx " << tx_id(tx));
        return false;
      }
      // L carries 6 + log2(padded outputs) entries; bound the shift so a
      // forged L cannot shift past the width.
      const size_t shift = nl - 6;
      // With 8 entries the shift is 2 and the proof covers 4 outputs, so a transaction with 5 is
      // refused.
      if (shift < 8 * sizeof(size_t) - 1 && (size_t(1) << shift) < tx.vout.size())
      {
        MINFO("Failed to parse transaction from blob, bad bulletproofs max outputs in tx " << tx_id(tx));
        return false;
      }
      V = &rv.p.bulletproofs[0].V;
    }
    else
      return true;

    if (rv.outPk.size() != tx.vout.size())
    {
      MERROR("Internal error filling out V");
      return false;
    }
    // A commitment that is no curve point makes the scalar multiplication
    // throw; a parser of outside blobs must refuse such a blob, not throw.
    rct::keyV filled(tx.vout.size());
    // V holds each commitment times 1/8. The results are gathered in filled first, so a throw
    // partway leaves V as it was.
    try
    {
      for (size_t i = 0; i < tx.vout.size(); ++i)
        filled[i] = rct::scalarmultKey(rv.outPk[i].mask, inv_eight());
    }
    catch (const std::exception &)
    {
      MINFO("Failed to parse transaction from blob, bad output commitment in tx " << tx_id(tx));
      return false;
    }
    *V = std::move(filled);
    return true;
  }
}
