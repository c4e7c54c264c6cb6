/*
 * Verifies transactions in two separate stages. The first needs no ring members: size, version,
 * weight, semantics and outputs are checked per transaction, while the RingCT signatures are
 * collected and their semantics verified together at the end. The second checks the ring
 * signatures against a mix ring the caller supplies, and remembers successes in a bounded cache
 * shared under its lock. Failures of the first stage are reported through the verification
 * context, those of the second by the return value and the log.
 */
#include "cryptonote_core/tx_verification_utils.h"

#include <string>

#include "common/varint.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/cryptonote_core.h"
#include "misc_log_ex.h"
#include "ringct/rctSigs.h"

#define CORVAN_VER_LOG "blockchain"

namespace cryptonote
{
  namespace
  {
    constexpr size_t max_canonical_proof_outputs = 16;

    uint64_t highest_tx_version(uint8_t hf_version) { return hf_version <= 3 ? 1 : 2; }

    // Rules 1 to 6 of one transaction; appends its signature for the batch.
    bool is_canonical_proof_count(size_t proofs, size_t commitments)
    {
      // One aggregated proof has to cover all the outputs, so two proofs of one commitment each
      // are refused although each could be valid alone.
      return proofs == 1 && commitments >= 1 && commitments <= max_canonical_proof_outputs;
    }

    // Runs the cheap size and version tests before the semantic ones. The signature is not
    // verified here: on success the caller still has to pass `rvv` to ver_mixed_rct_semantics.
    bool check_one_non_input(const transaction &tx, tx_verification_context &tvc, uint8_t hf_version,
                             std::vector<const rct::rctSig *> &rvv)
    {
      const size_t blob_size = get_transaction_blob_size(tx);
      if (blob_size > get_max_tx_size())
      {
        tvc.m_verification_failed = true;
        tvc.m_too_big = true;
        return false;
      }
      if (tx.version == 0 || tx.version > highest_tx_version(hf_version))
      {
        tvc.m_verification_failed = true;
        return false;
      }
      if (hf_version >= 8)
      {
        // Half the minimum block weight, less 600: a minimum of 300000 would give a limit of
        // 149400. A weight equal to the limit still passes.
        const uint64_t weight_limit = get_min_block_weight(hf_version) / 2 - 600;
        if (get_transaction_weight(tx, blob_size) > weight_limit)
        {
          tvc.m_verification_failed = true;
          tvc.m_too_big = true;
          return false;
        }
      }
      if (!core::check_tx_semantic(tx, tvc, hf_version))
        return false;
      // The flag is read as well as the result, so a context that was already marked as failed on
      // entry is refused here too. Callers should start with a fresh one.
      if (!Blockchain::check_tx_outputs(tx, tvc, hf_version) || tvc.m_verification_failed)
        return false;
      // What is stored is a pointer into `tx`, which must therefore stay alive and in place until
      // the batch has been verified. A version 1 transaction adds nothing.
      if (tx.version >= 2)
        rvv.push_back(&tx.rct_signatures);
      return true;
    }

    // The key binds the transaction id to the exact ring members, since a signature that holds for
    // one ring says nothing about another.
    crypto::hash cache_key(const crypto::hash &tx_id, const rct::ctkeyM &mix_ring)
    {
      std::string buf("txhash_and_mixring");
      buf.append(reinterpret_cast<const char *>(&tx_id), sizeof(tx_id));
      buf += tools::get_varint_data(static_cast<uint64_t>(mix_ring.size()));
      for (const rct::ctkeyV &row : mix_ring)
      {
        // The row lengths are part of the hashed bytes, so rows of 1 and 2 members do not give the
        // same key as rows of 2 and 1 holding the same three members in the same order.
        buf += tools::get_varint_data(static_cast<uint64_t>(row.size()));
        for (const rct::ctkey &member : row)
        {
          buf.append(reinterpret_cast<const char *>(&member.dest), sizeof(member.dest));
          buf.append(reinterpret_cast<const char *>(&member.mask), sizeof(member.mask));
        }
      }
      return crypto::cn_fast_hash(buf.data(), buf.size());
    }

    bool same_mix_ring(const rct::ctkeyM &a, const rct::ctkeyM &b)
    {
      // The shapes are compared before the members, which keeps the indexing into `b` within its
      // bounds.
      if (a.size() != b.size())
        return false;
      for (size_t i = 0; i < a.size(); ++i)
      {
        if (a[i].size() != b[i].size())
          return false;
        for (size_t j = 0; j < a[i].size(); ++j)
          if (!(a[i][j].dest == b[i][j].dest) || !(a[i][j].mask == b[i][j].mask)) // constant-time key equality
            return false;
      }
      return true;
    }
  }

  namespace
  {
  // The chain reaches it only through the cached form.
  bool expand_tx_and_ver_rct_non_sem(transaction &tx, const rct::ctkeyM &mix_ring)
  {
    if (tx.pruned)
    {
      MCERROR(CORVAN_VER_LOG, "Pruned transaction will not pass verRctNonSemanticsSimple");
      return false;
    }
    const crypto::hash prefix_hash = get_transaction_prefix_hash(tx);
    // The expansion works on `tx` itself, so the signature data below must be read after it.
    if (!Blockchain::expand_transaction_2(tx, prefix_hash, mix_ring))
    {
      MCERROR(CORVAN_VER_LOG, "Failed to expand rct signatures!");
      return false;
    }
    const rct::rctSig &rv = tx.rct_signatures;
    // The final verification receives only `rv` and so sees the ring stored there. This comparison
    // ties that ring to the caller's, which is also the one the cache key is made from.
    if (!same_mix_ring(rv.mixRing, mix_ring))
    {
      MCERROR(CORVAN_VER_LOG, "Failed to check ringct signatures: mismatched pubkeys/mixRing");
      return false;
    }
    const bool clsag = rct::is_rct_clsag(rv.type);
    const size_t n_sigs = clsag ? rv.p.CLSAGs.size() : rv.p.MGs.size();
    // One signature per input is required; this equality also makes the index `n` valid for the
    // signature vectors in the loop below.
    if (n_sigs != tx.vin.size())
    {
      MCERROR(CORVAN_VER_LOG, "Failed to check ringct signatures: mismatched input sigs/vin sizes");
      return false;
    }
    for (size_t n = 0; n < tx.vin.size(); ++n)
    {
      // The input and its signature each hold a key image. Were they allowed to differ, a valid
      // signature could vouch for an image other than the one the input declares as spent.
      const rct::key image = rct::ki2rct(boost::get<txin_to_key>(tx.vin[n]).k_image);
      if (clsag)
      {
        if (!(rv.p.CLSAGs[n].I == image))
        {
          MCERROR(CORVAN_VER_LOG, "Failed to check ringct signatures: mismatched CLSAG key image");
          return false;
        }
      }
      else if (rv.p.MGs[n].II.empty())
      {
        MCERROR(CORVAN_VER_LOG, "Failed to check ringct signatures: missing MLSAG key image");
        return false;
      }
      else if (!(rv.p.MGs[n].II[0] == image))
      {
        MCERROR(CORVAN_VER_LOG, "Failed to check ringct signatures: mismatched MLSAG key image");
        return false;
      }
    }
    return rct::verRctNonSemanticsSimple(rv);
  }
  }

  // Takes the vector by value because it is reused as the batch. Full and simple signatures are
  // verified one at a time in the loop, while the bulletproof kinds are only checked for form and
  // left for a single call at the end. An empty vector passes.
  bool ver_mixed_rct_semantics(std::vector<const rct::rctSig *> rvv)
  {
    size_t batchable = 0;
    for (size_t i = 0; i < rvv.size(); ++i)
    {
      const rct::rctSig &rv = *rvv[i];
      switch (rv.type)
      {
      case rct::rct_type_null:
        MCERROR(CORVAN_VER_LOG, "Unexpected Null rctSig type");
        return false;
      case rct::rct_type_full:
        if (!rct::verRct(rv, true))
        {
          MCERROR(CORVAN_VER_LOG, "rct signature semantics check failed: type full");
          return false;
        }
        break;
      case rct::rct_type_simple:
        if (!rct::verRctSemanticsSimple(rv))
        {
          MCERROR(CORVAN_VER_LOG, "rct signature semantics check failed: type simple");
          return false;
        }
        break;
      case rct::rct_type_bulletproof:
      case rct::rct_type_bulletproof2:
      case rct::rct_type_clsag:
        // The count of commitments is read from the first proof only if there is one; with no
        // proof the count test fails anyway.
        if (!is_canonical_proof_count(rv.p.bulletproofs.size(),
                                      rv.p.bulletproofs.empty() ? 0 : rv.p.bulletproofs[0].V.size()))
        {
          MCERROR(CORVAN_VER_LOG, "Bulletproof does not have canonical form");
          return false;
        }
        // Compacts in place: `batchable` never exceeds `i`, so no unread entry is overwritten. For
        // simple, clsag, bulletproof_plus the last two move to slots 0 and 1, and the resize then
        // drops the rest.
        rvv[batchable++] = rvv[i];
        break;
      case rct::rct_type_bulletproof_plus:
        if (!is_canonical_proof_count(rv.p.bulletproofs_plus.size(),
                                      rv.p.bulletproofs_plus.empty() ? 0 : rv.p.bulletproofs_plus[0].V.size()))
        {
          MCERROR(CORVAN_VER_LOG, "Bulletproof_plus does not have canonical form");
          return false;
        }
        rvv[batchable++] = rvv[i];
        break;
      default:
        MCERROR(CORVAN_VER_LOG, "Unknown rct type: " << static_cast<char>(rv.type));
        return false;
      }
    }
    if (batchable == 0)
      return true;
    rvv.resize(batchable);
    // The batch gives one verdict, so a single bad signature fails the whole call without telling
    // which one it was.
    if (!rct::verRctSemanticsSimple(rvv))
    {
      MCERROR(CORVAN_VER_LOG, "rct signature semantics check failed: simple-style batch verification failed");
      return false;
    }
    return true;
  }

  bool verify_non_input_consensus(const transaction &tx, tx_verification_context &tvc, uint8_t hf_version)
  {
    std::vector<const rct::rctSig *> rvv;
    rvv.reserve(1);
    if (!check_one_non_input(tx, tvc, hf_version, rvv))
      return false;
    if (!ver_mixed_rct_semantics(rvv))
    {
      tvc.m_verification_failed = true;
      tvc.m_invalid_input = true;
      return false;
    }
    return true;
  }

  bool verify_pool_supplement_non_input_consensus(const pool_supplement &ps, tx_verification_context &tvc,
                                                   uint8_t hf_version)
  {
    // A success is remembered per hard fork version, so a different version repeats the checks.
    // Entries added to `txs_by_txid` after a success would not be looked at under the same
    // version.
    if (ps.nic_verified_hf_version.load() == hf_version)
      return true;
    std::vector<const rct::rctSig *> rvv;
    rvv.reserve(ps.txs_by_txid.size());
    for (const auto &entry : ps.txs_by_txid)
      if (!check_one_non_input(entry.second.first, tvc, hf_version, rvv))
        return false;
    // The signatures of all the transactions go into one batch, and the pointers refer to the
    // entries of the map, which must not change until this returns.
    if (!ver_mixed_rct_semantics(rvv))
    {
      tvc.m_verification_failed = true;
      tvc.m_invalid_input = true;
      return false;
    }
    // Stored only after both the single checks and the batch have passed; a failed set is checked
    // again on the next call.
    ps.nic_verified_hf_version.store(hf_version);
    return true;
  }

  bool ver_rct_non_semantics_simple_cached(transaction &tx, const rct::ctkeyM &mix_ring, rct_ver_cache_t &cache,
                                           uint8_t rct_type_to_cache)
  {
    const uint8_t type = tx.rct_signatures.type;
    if (tx.version > 2 || type > rct::rct_type_bulletproof_plus)
    {
      MCERROR(CORVAN_VER_LOG, "Unknown TX type. Make sure RCT cache works correctly with this type and then enable it "
                              "in the code here.");
      return false;
    }
    // A pruned transaction carries its id in the hash cache; without it the id
    // cannot be computed, and the expansion below refuses it anyway.
    crypto::hash tx_id{};
    get_transaction_hash(tx, tx_id);
    // Only the type the caller names uses the cache; any other accepted type is verified in full
    // on each call.
    if (type != rct_type_to_cache)
    {
      MCDEBUG(CORVAN_VER_LOG, "RCT cache: tx " << tx_id << " skipped");
      return expand_tx_and_ver_rct_non_sem(tx, mix_ring);
    }

    const crypto::hash key = cache_key(tx_id, mix_ring);
    {
      std::lock_guard<std::mutex> guard(cache.lock);
      // A hit returns before the expansion, so `tx` is left as it came in. A caller must not count
      // on its signature data having been expanded after a true result.
      if (cache.keys.count(key))
      {
        MCDEBUG(CORVAN_VER_LOG, "RCT cache: tx " << tx_id << " hit");
        return true;
      }
    }
    MCDEBUG(CORVAN_VER_LOG, "RCT cache: tx " << tx_id << " missed");
    // The costly verification runs unlocked; two threads may both verify one
    // pair, and the later insertion then changes nothing.
    if (!expand_tx_and_ver_rct_non_sem(tx, mix_ring))
      return false;

    std::lock_guard<std::mutex> guard(cache.lock);
    // Only a verified pair gets this far, so failures are never cached. A key that is already
    // present must not take a second slot: when the first slot came to be reused, the key would
    // leave the set while the second still named it.
    if (cache.keys.insert(key).second)
    {
      // The slots form a ring that evicts the oldest key: with a capacity of 4, counter 5 reuses
      // slot 1, filled at counter 1. The old key has to be erased before the slot is overwritten,
      // or it would stay in the set for good and the set would outgrow the capacity.
      crypto::hash &slot = cache.slots[cache.counter % rct_ver_cache_t::capacity];
      ++cache.counter;
      cache.keys.erase(slot);
      slot = key;
    }
    return true;
  }
}
