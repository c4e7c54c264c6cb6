/*
 * Decides which outputs and RingCT types a transaction may carry at a given fork version, and
 * rebuilds the signature fields that a version 2 transaction does not store. Both methods work on
 * their arguments alone and need no chain lock. check_tx_outputs goes through the fork rules in
 * turn, and the first one broken ends it through refuse. expand_transaction_2 takes the ring
 * members already looked up by the caller and writes the message, the mix ring and the key images
 * into the transaction, in that order.
 */
#include "cryptonote_core/blockchain.h"

#include "common/perf_timer.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "hex.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    // Two type-4 transactions mined after type 4 ended; the chain holds them,
    // so they must keep passing.
    const char *const grandfathered_type4_txs[] = {
      "c5151944f0583097ba0c88cd0f43e7fabb3881278aa2f73b3b0a007c5d34e910",
      "6f2f117cde6fbcf8d4a6ef8974fcac744726574ac38cf25d3322c996b21edd4c",
    };

    // A transaction that cannot be hashed (a relayed one without inputs, say)
    // is none of the two, and is refused by the rule rather than by a throw.
    bool is_grandfathered(const transaction &tx)
    {
      crypto::hash id;
      if (!get_transaction_hash(tx, id))
        return false;
      for (const char *hex : grandfathered_type4_txs)
      {
        crypto::hash h;
        // The 64 hex digits fill the 32 bytes of h. The comparison runs only after a successful
        // decode, because h starts uninitialised.
        if (larch::from_hex::to_buffer(larch::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(&h), sizeof(h)),
                                       larch::span<const char>(hex, 64)) &&
            h == id)
          return true;
      }
      return false;
    }

    // Returns false so that a rule can flag the output and leave in one statement.
    bool refuse(tx_verification_context &tvc)
    {
      tvc.m_invalid_output = true;
      return false;
    }
  }

  // New proof and signature types are let in one fork before the old ones are shut out, so both
  // kinds pass for one version: 8 for Borromean and Bulletproofs, 10, 13 and 15 for the later
  // changes.
  bool Blockchain::check_tx_outputs(const transaction &tx, tx_verification_context &tvc, uint8_t hf_version)
  {
    MCTRACE("blockchain", "Blockchain::check_tx_outputs");
    const uint8_t hf = hf_version;
    const uint8_t type = tx.rct_signatures.type;
    const bool v2 = tx.version >= 2;

    if (hf >= 2 && tx.version == 1)
      for (const tx_out &o : tx.vout)
        if (!is_valid_decomposed_amount(o.amount))
          return refuse(tvc);
    // Version 2 amounts live in commitments, so the public field has to be zero.
    if (hf >= 3 && v2)
      for (const tx_out &o : tx.vout)
        if (o.amount != 0)
          return refuse(tvc);
    // Testing the proof list as well as the type catches proofs attached to a transaction of some
    // other type.
    if (hf <= 7 && v2 && (rct::is_rct_bulletproof(type) || !tx.rct_signatures.p.bulletproofs.empty()))
    {
      MCERROR("verify", "Bulletproofs are not allowed before v8");
      return refuse(tvc);
    }
    if (hf >= 9 && v2 && rct::is_rct_borromean(type))
    {
      MCERROR("verify", "Borromean range proofs are not allowed after v8");
      return refuse(tvc);
    }
    if (hf <= 9 && v2 && type == rct::rct_type_bulletproof2)
    {
      MCERROR("verify", "Ringct type " << unsigned(rct::rct_type_bulletproof2) << " is not allowed before v10");
      return refuse(tvc);
    }
    if (hf >= 11 && v2 && type == rct::rct_type_bulletproof)
    {
      MCERROR("verify", "Ringct type " << unsigned(rct::rct_type_bulletproof) << " is not allowed from v11");
      return refuse(tvc);
    }
    if (hf <= 12 && v2 && type == rct::rct_type_clsag)
    {
      MCERROR("verify", "Ringct type " << unsigned(rct::rct_type_clsag) << " is not allowed before v13");
      return refuse(tvc);
    }
    // Relies on the numeric order of the types: everything up to bulletproof2 ends here. The hash
    // for the exception list is computed only for such a transaction.
    if (hf >= 14 && v2 && type <= rct::rct_type_bulletproof2)
    {
      if (is_grandfathered(tx))
      {
        MCDEBUG("blockchain", "Grandfathering cryptonote::get_transaction_hash(tx) in");
      }
      else
      {
        MCERROR("verify", "Ringct type " << unsigned(type) << " is not allowed from v14");
        return refuse(tvc);
      }
    }
    if (hf <= 14 && v2 && (type == rct::rct_type_bulletproof_plus || !tx.rct_signatures.p.bulletproofs_plus.empty()))
    {
      MCERROR("verify", "Bulletproofs plus are not allowed before v15");
      return refuse(tvc);
    }
    if (hf >= 16 && v2 && rct::is_rct_bulletproof(type))
    {
      MCERROR("verify", "Bulletproof range proofs are not allowed after v15");
      return refuse(tvc);
    }
    if (!check_output_types(tx, hf))
      return refuse(tvc);
    return true;
  }

  // Needs one row of pubkeys per input, in input order. A false result can leave the message or
  // the mix ring already written.
  bool Blockchain::expand_transaction_2(transaction &tx, const crypto::hash &tx_prefix_hash,
                                        const std::vector<std::vector<rct::ctkey>> &pubkeys)
  {
    PERF_TIMER_UNIT(expand_transaction_2, 1000000);
    if (tx.version != 2)
    {
      MCERROR("blockchain", "Transaction version is not 2");
      return false;
    }
    rct::rctSig &rv = tx.rct_signatures;
    rv.message = rct::hash2rct(tx_prefix_hash);
    if (pubkeys.empty() || pubkeys[0].empty())
    {
      MCERROR("blockchain", "empty pubkeys");
      return false;
    }
    if (rv.type == rct::rct_type_full)
    {
      // The full type stores the ring the other way round, one row per ring position and one
      // column per input: two inputs with rings of 3 give 3 rows of 2 keys.
      rv.mixRing.assign(pubkeys[0].size(), {});
      for (size_t n = 0; n < pubkeys.size(); ++n)
      {
        // mixRing has as many rows as the first ring has members, so a longer ring would index
        // past its end.
        if (pubkeys[n].size() > pubkeys[0].size())
        {
          MCERROR("blockchain", "More inputs that first ring");
          return false;
        }
        for (size_t m = 0; m < pubkeys[n].size(); ++m)
          rv.mixRing[m].push_back(pubkeys[n][m]);
      }
    }
    else if (rv.type >= rct::rct_type_simple && rv.type <= rct::rct_type_bulletproof_plus)
    {
      rv.mixRing.assign(pubkeys.begin(), pubkeys.end());
    }
    else
    {
      MCERROR("blockchain", "Unsupported rct tx type: " << unsigned(rv.type));
      return false;
    }

    // A pruned transaction has no ring signatures to put key images into.
    if (tx.pruned)
      return true;
    // The full type has one signature over all inputs, which therefore holds every key image; the
    // other types have one signature per input.
    if (rv.type == rct::rct_type_full)
    {
      rv.p.MGs.resize(1);
      rv.p.MGs[0].II.resize(tx.vin.size());
      // The reference form of boost::get throws on any other input type, so the inputs must be
      // known to be txin_to_key by now.
      for (size_t n = 0; n < tx.vin.size(); ++n)
        rv.p.MGs[0].II[n] = rct::ki2rct(boost::get<txin_to_key>(tx.vin[n]).k_image);
    }
    else if (rv.type <= rct::rct_type_bulletproof2)
    {
      // The signatures come from the parsed transaction, so their count is compared with the
      // inputs before the loop indexes them.
      if (rv.p.MGs.size() != tx.vin.size())
      {
        MCERROR("blockchain", "Bad MGs size");
        return false;
      }
      for (size_t n = 0; n < tx.vin.size(); ++n)
        rv.p.MGs[n].II = {rct::ki2rct(boost::get<txin_to_key>(tx.vin[n]).k_image)};
    }
    else
    {
      if (rv.p.CLSAGs.size() != tx.vin.size())
      {
        MCERROR("blockchain", "Bad CLSAGs size");
        return false;
      }
      for (size_t n = 0; n < tx.vin.size(); ++n)
        rv.p.CLSAGs[n].I = rct::ki2rct(boost::get<txin_to_key>(tx.vin[n]).k_image);
    }
    return true;
  }
}
