// Whether a transaction's inputs may be spent on the current chain: the
// coin's fee-proof and NFT marker rules, then the ring rules of the protocol
// and the ring signatures.
#include "cryptonote_core/blockchain.h"

#include <string.h>

#include <chrono>
#include <limits>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "common/perf_timer.h"
#include "common/threadpool.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/blockchain_markers.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "nft/awards.h"
#include "nft/fee_proof.h"
#include "nft/founder_claims.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"
#include "span.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    // From this chain height on every transaction but a miner transaction
    // carries a fee-treasury proof.
    constexpr uint64_t fee_proof_required_above = 29999;
    constexpr uint8_t fee_proof_tag = 0xD6;
    // The RingCT types up to this one have their verifications cached.
    constexpr uint8_t rct_cache_type = 6;

    // A lone txin_gen input is the whole test, so a transaction that puts a txin_gen next to other
    // inputs does not count as a miner transaction and still owes a fee proof.
    bool is_miner_transaction(const transaction &tx)
    {
      return tx.vin.size() == 1 && tx.vin[0].type() == typeid(txin_gen);
    }

    // A plain byte scan: a 0xD6 inside another field is tried as well, and a
    // candidate that does not decode lets the scan go on.
    bool has_fee_proof(const transaction &tx)
    {
      for (size_t i = 0; i < tx.extra.size(); ++i)
      {
        if (tx.extra[i] != fee_proof_tag)
          continue;
        // The tail starts at the tag byte itself and runs to the end of extra, so the parser sees
        // the tag and decides where the proof ends. Each candidate costs one copy of what is left.
        const std::string tail(tx.extra.begin() + i, tx.extra.end());
        tvk_fee_proof proof;
        if (parse_tvk_fee_proof(tail, proof))
          return true;
      }
      return false;
    }

    // Key images compare as 32 unsigned bytes, the first most significant.
    bool key_image_below(const crypto::key_image &a, const crypto::key_image &b)
    {
      return memcmp(&a, &b, sizeof(crypto::key_image)) < 0;
    }

    std::string plain_hex(const crypto::key_image &ki)
    {
      return larch::to_hex::string(larch::as_byte_span(ki));
    }

    // The start point of the steady clock has no meaning, so only the difference of two readings
    // is useful. Setting the wall clock in between does not disturb it.
    uint64_t steady_ns()
    {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    }
  }

  // Collects the ring of one input. scan_outputkeys_for_indexes calls handle_output once per ring
  // member in offset order, so a position in m_output_keys is the member's position in the ring;
  // the signature checks depend on that. It holds references only, so the vector and the chain
  // object must outlive it.
  struct Blockchain::outputs_visitor
  {
    std::vector<rct::ctkey> &m_output_keys;
    const Blockchain &m_bch;
    uint8_t m_hf_version;

    bool handle_output(uint64_t unlock_time, const crypto::public_key &pubkey, const rct::key &commitment)
    {
      // One locked member refuses the whole ring. Skipping it would shift the later members and
      // leave fewer keys than offsets.
      if (!m_bch.is_tx_spendtime_unlocked(unlock_time, m_hf_version))
      {
        MCERROR("verify", "One of outputs for one of inputs has wrong tx.unlock_time = " << unlock_time);
        return false;
      }
      // A ctkey lists the one-time key first (dest) and the commitment second (mask). The
      // comparison with the mix ring in check_full_rct_signature reads them by those names.
      m_output_keys.push_back(rct::ctkey({rct::pk2rct(pubkey), commitment}));
      return true;
    }
  };

  // The coin's own marker rules run first, ahead of the shortcut for precompiled block hashes, so
  // they bind transactions that come with such blocks too. A marker refusal returns false without
  // touching tvc or the two max_used outputs. After that the other overload checks rings and
  // signatures, and its highest ring block is turned into a block hash.
  bool Blockchain::check_tx_inputs(transaction &tx, uint64_t &max_used_block_height, crypto::hash &max_used_block_id,
                                   tx_verification_context &tvc, bool kept_by_block) const
  {
    // The comparison is strict: with 29999 blocks in the chain no proof is asked for, with 30000
    // it is. The byte scan comes last in the condition, so it is skipped for low heights and miner
    // transactions.
    if (m_db->height() > fee_proof_required_above && !is_miner_transaction(tx) && !has_fee_proof(tx))
    {
      MERROR("TVK consensus: transaction rejected because it is missing a valid TVK fee proof");
      return false;
    }
    if (!tvk_nft::check_founder_purchase_markers(tx, m_nettype, m_db->height()))
      return false;
    // The validity test is reached only when a purchase marker could be read from extra; a
    // transaction without one passes on.
    tvk_nft::purchase_marker purchase;
    if (get_tvk_nft_purchase_from_tx_extra(tx, purchase) && !is_valid_tvk_founder_purchase(purchase, m_nettype))
    {
      MERROR("TVK consensus: invalid Founder NFT purchase marker");
      return false;
    }
    if (!check_tvk_genesis_awards_in_tx(tx, m_nettype, m_db->height()))
      return false;

    MTRACE("Blockchain::check_tx_inputs");
    // Held until return, so the ring lookups, the height comparison and the hash lookup below see
    // one chain state. The overload called below takes no lock itself and relies on this one.
    larch::critical_region_t<larch::critical_section> lock(m_blockchain_lock);

    // Blocks below the compiled-in hashes are vouched for as a whole.
    if (kept_by_block && m_db->height() < m_blocks_hash_check.size())
    {
      max_used_block_id = crypto::null_hash;
      max_used_block_height = 0;
      return true;
    }

    const uint64_t start = steady_ns();
    const bool res = check_tx_inputs(tx, tvc, &max_used_block_height);
    const uint64_t end = steady_ns();
    if (m_show_time_stats)
    {
      size_t ring_size = 0;
      if (!tx.vin.empty() && tx.vin[0].type() == typeid(txin_to_key))
        ring_size = boost::get<txin_to_key>(tx.vin[0]).key_offsets.size();
      // Each reading is cut to whole milliseconds before the subtraction, so a span from 1999999
      // ns to 2000000 ns prints as 1 ms. The ring size shown is that of the first input, or 0 if
      // that is not a key input.
      MINFO("HASH: " << get_transaction_hash(tx) << " I/M/O: " << tx.vin.size() << "/" << ring_size << "/"
                     << tx.vout.size() << " H: " << max_used_block_height
                     << " ms: " << (end / 1000000 - start / 1000000 + m_fake_scan_time)
                     << " B: " << get_transaction_blob_size(tx) << " W: " << compute_transaction_weight(tx));
    }
    if (!res)
      return false;

    const uint64_t chain_height = m_db->height();
    // Blocks are numbered from 0, so a chain of 100 blocks has indexes 0 to 99 and an index of 100
    // is refused. This must come before the hash lookup, which needs an existing block.
    if (max_used_block_height >= chain_height)
    {
      MERROR("internal error: max used block index=" << max_used_block_height
                                                     << " is not less then blockchain size = " << chain_height);
      return false;
    }
    max_used_block_id = m_db->get_block_hash_from_height(max_used_block_height);
    return true;
  }

  // The chain height doubles as the height of the block to come, because numbering starts at 0.
  // The caller owns taken and passes it by reference, so one set can be carried from transaction
  // to transaction. No lock is taken here.
  bool Blockchain::check_tvk_nft_markers_for_next_block(const transaction &tx, tvk_nft_block_ids &taken,
                                                        std::string &why) const
  {
    return check_tvk_nft_markers_of_next_tx(*m_db, tx, m_nettype, m_db->height(), taken, why);
  }

  // Checks on counts, versions and order come first, since they refuse a bad transaction before
  // rings are read. Then each input's ring is fetched into pubkeys, and version 1 ring signatures
  // are checked per input, while other versions go to the RingCT switch at the end. The caller may
  // pass null for the height; some refusals set a flag in tvc, others only return false.
  bool Blockchain::check_tx_inputs(transaction &tx, tx_verification_context &tvc,
                                   uint64_t *pmax_used_block_height) const
  {
    PERF_TIMER_UNIT(check_tx_inputs, 1000000);
    MTRACE("Blockchain::check_tx_inputs");
    // Stands in when the caller passes no pointer, so the code below can dereference
    // pmax_used_block_height without testing it.
    uint64_t max_used_block_height = 0;
    if (!pmax_used_block_height)
      pmax_used_block_height = &max_used_block_height;
    *pmax_used_block_height = 0;

    // Used twice: as the message the version 1 ring signatures sign, and as the first key into
    // m_output_scan_table.
    const crypto::hash tx_prefix_hash = get_transaction_prefix_hash(tx);
    const uint8_t hf_version = m_hardfork->get_current_version();

    if (hf_version >= 12 && tx.version >= 2 && tx.vout.size() < 2)
    {
      MCERROR("verify", "Tx " << get_transaction_hash(tx) << " has fewer than two outputs");
      tvc.m_too_few_outputs = true;
      return false;
    }

    size_t n_unmixable = 0;
    size_t n_mixable = 0;
    if (hf_version >= 2)
    {
      const size_t min_mixin = config::min_ring_mixin(hf_version);
      // Starts at the largest value so that the first key input replaces it. Without any key input
      // the two keep their unequal start values, and from version 12 on the transaction is refused
      // as having a varying ring size.
      size_t mixin = std::numeric_limits<size_t>::max();
      size_t max_mixin = 0;
      for (const txin_v &txin : tx.vin)
      {
        if (txin.type() != typeid(txin_to_key))
          continue;
        const txin_to_key &in_to_key = boost::get<txin_to_key>(txin);
        // Amount 0 is counted as mixable without asking the store how many outputs it has.
        if (in_to_key.amount == 0)
        {
          ++n_mixable;
        }
        else
        {
          const uint64_t n_outputs = m_db->get_num_outputs(in_to_key.amount);
          MDEBUG("output size " << print_money(in_to_key.amount) << ": " << n_outputs << " available");
          // A ring needs min_mixin decoys plus the output being spent. With a minimum of 10 that
          // is 11 outputs, so an amount with only 10 cannot fill a ring and is unmixable.
          if (n_outputs <= min_mixin)
            ++n_unmixable;
          else
            ++n_mixable;
        }
        // A ring without members is refused in the per-input pass; its
        // mixin wraps here as it does there.
        const size_t this_mixin = in_to_key.key_offsets.size() - 1;
        if (this_mixin < mixin)
          mixin = this_mixin;
        if (this_mixin > max_mixin)
          max_mixin = this_mixin;
      }
      MDEBUG("Mixin: " << mixin << "-" << max_mixin);

      if (hf_version >= 12 && mixin != max_mixin)
      {
        MCERROR("verify", "Tx " << get_transaction_hash(tx) << " has varying ring size (" << (mixin + 1) << "-"
                                << (max_mixin + 1) << "), it should be constant");
        tvc.m_low_mixin = true;
        return false;
      }

      // A low ring passes only if some input is unmixable and at most one is mixable: two
      // unmixable inputs with one mixable are accepted, with two mixable they are not. Version 15
      // lets mixin 10, a ring of 11, past this test whatever the minimum is, and the upper test
      // lets it through as well.
      if (mixin < min_mixin && !(hf_version == 15 && mixin == 10))
      {
        if (n_unmixable == 0)
        {
          MCERROR("verify", "Tx " << get_transaction_hash(tx) << " has too low ring size (" << (mixin + 1)
                                  << "), and no unmixable inputs");
          tvc.m_low_mixin = true;
          return false;
        }
        if (n_mixable > 1)
        {
          MCERROR("verify", "Tx " << get_transaction_hash(tx) << " has too low ring size (" << (mixin + 1)
                                  << "), and more than one mixable input with unmixable inputs");
          tvc.m_low_mixin = true;
          return false;
        }
      }
      else if ((hf_version > 15 && mixin > 15) || (hf_version == 15 && mixin != 15 && mixin != 10) ||
               (hf_version >= 10 && hf_version <= 14 && mixin > 10) ||
               ((hf_version == 8 || hf_version == 9) && mixin != 10))
      {
        // Only rings that were not too low get here, so a short ring excused by unmixable inputs
        // is not tested against these limits. Version 13 refuses a ring of 12 (mixin 11), version
        // 9 takes a ring of exactly 11, and version 16 refuses a ring of 17. Rings that are too
        // large are reported through m_low_mixin too.
        MCERROR("verify", "Tx " << get_transaction_hash(tx) << " has invalid ring size (" << (mixin + 1)
                                << "), it should be " << (min_mixin + 1));
        tvc.m_low_mixin = true;
        return false;
      }

      // Protocol versions 2 and 3 accept transaction version 1 alone, versions 4 and 5 accept 1
      // and 2.
      const size_t max_tx_version = hf_version <= 3 ? 1 : 2;
      if (tx.version > max_tx_version)
      {
        MCERROR("verify", "transaction version " << tx.version << " is higher than max accepted version "
                                                 << max_tx_version);
        tvc.m_verification_failed = true;
        return false;
      }
      // From version 6 on transaction version 2 is required, except that a single unmixable input
      // keeps version 1 allowed.
      const size_t min_tx_version = n_unmixable > 0 ? 1 : (hf_version >= 6 ? 2 : 1);
      if (tx.version < min_tx_version)
      {
        MCERROR("verify", "transaction version " << tx.version << " is lower than min accepted version "
                                                 << min_tx_version);
        tvc.m_verification_failed = true;
        return false;
      }
    }

    // Descending key images make a repeat inside one transaction visible
    // without a lookup.
    if (hf_version >= 7)
    {
      const crypto::key_image *last_key_image = nullptr;
      for (const txin_v &txin : tx.vin)
      {
        if (txin.type() != typeid(txin_to_key))
          continue;
        const crypto::key_image &ki = boost::get<txin_to_key>(txin).k_image;
        // The comparison is strict, so equal neighbours fail just like rising ones. Images
        // starting with 0x90, 0x40, 0x10 pass; 0x10 followed by 0x40 does not.
        if (last_key_image && !key_image_below(ki, *last_key_image))
        {
          MCERROR("verify", "transaction has unsorted inputs");
          tvc.m_verification_failed = true;
          return false;
        }
        last_key_image = &ki;
      }
    }

    // Both vectors get their final size here and are not resized later, because pool jobs keep
    // references into them and each job works on its own index. Full integers in results keep the
    // slots separate in memory, which the packed bits of a vector of bool would not.
    std::vector<std::vector<rct::ctkey>> pubkeys(tx.vin.size());
    std::vector<uint64_t> results(tx.vin.size(), 0);
    tools::threadpool &tpool = tools::threadpool::compute_instance();
    tools::threadpool::waiter waiter(tpool);
    const unsigned int threads = tpool.get_max_concurrency();

    for (size_t sig_index = 0; sig_index < tx.vin.size(); ++sig_index)
    {
      const txin_v &txin = tx.vin[sig_index];
      // The loops above skip other input types; here they end the check. Code after this loop can
      // therefore fetch txin_to_key from every input without testing its type.
      if (txin.type() != typeid(txin_to_key))
      {
        MERROR("wrong type id in tx input at Blockchain::check_tx_inputs");
        return false;
      }
      const txin_to_key &in_to_key = boost::get<txin_to_key>(txin);
      if (in_to_key.key_offsets.empty())
      {
        MERROR("empty in_to_key.key_offsets in transaction with id " << get_transaction_hash(tx));
        return false;
      }
      // Asked before the ring is fetched, so a spent image costs no output lookups. The flag lets
      // the caller tell a double spend from other failures.
      if (have_tx_keyimg_as_spent(in_to_key.k_image))
      {
        MCERROR("verify", "Key image already spent in blockchain: " << plain_hex(in_to_key.k_image));
        tvc.m_double_spend = true;
        return false;
      }
      // Version 1 keeps one signature list per input, and the indexing just below needs that list
      // to exist.
      if (tx.version == 1 && sig_index >= tx.signatures.size())
      {
        MERROR("wrong transaction: not signature entry for input with index= " << sig_index);
        return false;
      }

      // An empty list with static lifetime lets sigs bind as a reference in both cases, without
      // copying the version 1 signatures.
      static const std::vector<crypto::signature> no_signatures;
      const std::vector<crypto::signature> &sigs = tx.version == 1 ? tx.signatures[sig_index] : no_signatures;
      // Fills pubkeys[sig_index] and may raise the highest block height. It verifies no signature,
      // so a true result only means that the ring is complete and its members are unlocked.
      if (!check_tx_input(tx.version, in_to_key, tx_prefix_hash, sigs, tx.rct_signatures, pubkeys[sig_index],
                          pmax_used_block_height, hf_version))
      {
        MCERROR("verify", "Failed to check ring signature for tx " << get_transaction_hash(tx)
                                                                   << "  vin key with k_image: " << in_to_key.k_image
                                                                   << "  sig_index: " << sig_index);
        MCERROR("verify", "  *pmax_used_block_height: " << *pmax_used_block_height);
        return false;
      }

      if (tx.version == 1)
      {
        if (threads > 1)
        {
          // sig_index is captured by value because the loop changes it while the job may still be
          // waiting. in_to_key refers to an element of tx.vin, which outlives this pass of the
          // loop.
          tpool.submit(&waiter, [this, &tx_prefix_hash, &in_to_key, &pubkeys, &tx, &results, sig_index] {
            check_input_ring_signature(tx_prefix_hash, in_to_key.k_image, pubkeys[sig_index],
                                       tx.signatures[sig_index], results[sig_index]);
          });
        }
        else
        {
          check_input_ring_signature(tx_prefix_hash, in_to_key.k_image, pubkeys[sig_index],
                                     tx.signatures[sig_index], results[sig_index]);
          // With one thread the verdict is known at once and the first bad input ends the check;
          // with a pool the verdicts are read after the wait.
          if (!results[sig_index])
          {
            MCERROR("verify", "Failed to check ring signature for tx " << get_transaction_hash(tx)
                                                                       << "  vin key with k_image: "
                                                                       << in_to_key.k_image
                                                                       << "  sig_index: " << sig_index);
            MCERROR("verify", "*pmax_used_block_height: " << *pmax_used_block_height);
            return false;
          }
        }
      }
    }

    if (tx.version == 1 && threads > 1)
    {
      // The jobs write to results, so nothing may read that vector until the wait is over.
      if (!waiter.wait())
        return false;
    }

    // Must follow the loop, since the highest block is known only once every input has been
    // scanned. If the newest ring block were 100 and the spendable age 10, the chain would need a
    // height of at least 110.
    if (hf_version >= 12 && m_db->height() < *pmax_used_block_height + cryptonote::config::tx_spendable_age)
    {
      MERROR("Transaction spends at least one output which is too young");
      return false;
    }

    // Only a warning; whether the type is accepted is settled by the switch below.
    if (tx.rct_signatures.type > rct_cache_type)
      MWARNING("RCT cache is not caching new verification results. Please update RCT_CACHE_TYPE!");

    if (tx.version == 1)
    {
      if (threads > 1)
      {
        for (size_t i = 0; i < results.size(); ++i)
        {
          // A slot starts at 0 and becomes 1 only when its signature verified, so a slot that no
          // job filled counts as a failure.
          if (!results[i])
          {
            MCERROR("verify", "Failed to check ring signatures!");
            return false;
          }
        }
      }
      return true;
    }

    // The RingCT type chooses the path. The simple types go through the verification cache
    // together with the rings fetched above, the full type is matched against those rings field by
    // field, and null or unlisted types are refused.
    switch (tx.rct_signatures.type)
    {
    case rct::rct_type_null:
      MCERROR("verify", "Null rct signature on non-coinbase tx");
      return false;
    case rct::rct_type_simple:
    case rct::rct_type_bulletproof:
    case rct::rct_type_bulletproof2:
    case rct::rct_type_clsag:
    case rct::rct_type_bulletproof_plus:
      if (!ver_rct_non_semantics_simple_cached(tx, pubkeys, m_rct_ver_cache, rct_cache_type))
      {
        MCERROR("verify", "Failed to check ringct signatures!");
        return false;
      }
      break;
    case rct::rct_type_full:
      if (!check_full_rct_signature(tx, tx_prefix_hash, pubkeys))
        return false;
      break;
    default:
      MCERROR("verify", "Unsupported rct type: " << static_cast<unsigned>(tx.rct_signatures.type));
      return false;
    }

    if (hf_version <= 7 && rct::is_rct_bulletproof(tx.rct_signatures.type))
    {
      for (const rct::Bulletproof &proof : tx.rct_signatures.p.bulletproofs)
      {
        // V holds one commitment for each output a proof covers. Up to version 7, two proofs with
        // one commitment each pass, while one proof over two outputs is refused.
        if (proof.V.size() > 1)
        {
          MCERROR("verify", "Multi output bulletproofs are invalid before v8");
          return false;
        }
      }
    }
    return true;
  }

  // Expands the signature data inside tx, proves that the expanded rings and key images equal
  // those of the chain and the inputs, and only then verifies the signature. Without these
  // comparisons a valid signature could speak for other keys than the ones being spent. Needs
  // pubkeys filled for every input, and changes tx.
  bool Blockchain::check_full_rct_signature(transaction &tx, const crypto::hash &tx_prefix_hash,
                                            const std::vector<std::vector<rct::ctkey>> &pubkeys) const
  {
    // Has to run first: the mix ring and the MGs entry compared below are read from the expanded
    // tx.rct_signatures.
    if (!expand_transaction_2(tx, tx_prefix_hash, pubkeys))
    {
      MCERROR("verify", "Failed to expand rct signatures!");
      return false;
    }
    const rct::rctSig &rv = tx.rct_signatures;

    // The key vectors are [input][member]; the mix ring is [member][input].
    bool size_matches = true;
    // With 2 inputs and rings of 11, pubkeys has 2 rows of 11 and the mix ring 11 rows of 2.
    // Inputs with different ring sizes cannot satisfy both loops. The swapped indexing further
    // down stays in range only because of this test.
    for (size_t i = 0; i < pubkeys.size(); ++i)
      size_matches &= pubkeys[i].size() == rv.mixRing.size();
    for (size_t i = 0; i < rv.mixRing.size(); ++i)
      size_matches &= rv.mixRing[i].size() == pubkeys.size();
    if (!size_matches)
    {
      MCERROR("verify", "Failed to check ringct signatures: mismatched pubkeys/mixRing size");
      return false;
    }
    for (size_t n = 0; n < pubkeys.size(); ++n)
    {
      for (size_t m = 0; m < pubkeys[n].size(); ++m)
      {
        if (!rct::equalKeys(pubkeys[n][m].dest, rv.mixRing[m][n].dest))
        {
          MCERROR("verify", "Failed to check ringct signatures: mismatched pubkey at vin " << n << ", index " << m);
          return false;
        }
        // The key alone is not enough: the commitment binds the amount, so a different one would
        // have the signature checked against another amount.
        if (!rct::equalKeys(pubkeys[n][m].mask, rv.mixRing[m][n].mask))
        {
          MCERROR("verify",
                  "Failed to check ringct signatures: mismatched commitment at vin " << n << ", index " << m);
          return false;
        }
      }
    }

    // The full type carries a single MG signature for all inputs together, with one key image per
    // input in II.
    if (rv.p.MGs.size() != 1)
    {
      MCERROR("verify", "Failed to check ringct signatures: Bad MGs size");
      return false;
    }
    if (rv.p.MGs[0].II.size() != tx.vin.size())
    {
      MCERROR("verify", "Failed to check ringct signatures: mismatched II/vin sizes");
      return false;
    }
    for (size_t n = 0; n < tx.vin.size(); ++n)
    {
      // Ties the images in the signature to those in the inputs, which are the ones looked up as
      // spent. A mismatch would let a signature prove a different image from the one recorded.
      if (!rct::equalKeys(rv.p.MGs[0].II[n], rct::ki2rct(boost::get<txin_to_key>(tx.vin[n]).k_image)))
      {
        MCERROR("verify", "Failed to check ringct signatures: mismatched key image");
        return false;
      }
    }
    if (!rct::verRct(rv, false))
    {
      MCERROR("verify", "Failed to check ringct signatures!");
      return false;
    }
    return true;
  }

  // Gathers the ring of one input and checks the counts; the signature itself is left to the
  // caller. For transaction versions other than 1 the caller passes an empty sig, which is not
  // looked at.
  bool Blockchain::check_tx_input(size_t tx_version, const txin_to_key &txin, const crypto::hash &tx_prefix_hash,
                                  const std::vector<crypto::signature> &sig, const rct::rctSig &rct_signatures,
                                  std::vector<rct::ctkey> &output_keys, uint64_t *pmax_related_block_height,
                                  uint8_t hf_version) const
  {
    (void)rct_signatures;
    MTRACE("Blockchain::check_tx_input");
    // The visitor appends, so keys left from an earlier use would shift every ring position.
    output_keys.clear();
    outputs_visitor vis{output_keys, *this, hf_version};
    if (!scan_outputkeys_for_indexes(tx_version, txin, vis, tx_prefix_hash, pmax_related_block_height))
    {
      MCERROR("verify", "Failed to get output keys for tx with amount = " << print_money(txin.amount)
                                                                        << " and count indexes "
                                                                        << txin.key_offsets.size());
      return false;
    }
    if (txin.key_offsets.size() != output_keys.size())
    {
      MCERROR("verify", "Output keys for tx with amount = " << txin.amount << " and count indexes "
                                                            << txin.key_offsets.size() << " returned wrong keys count "
                                                            << output_keys.size());
      return false;
    }
    // A version 1 ring signature has one element per ring member, so a ring of 5 needs 5.
    if (tx_version == 1 && sig.size() != output_keys.size())
    {
      MERROR("internal error: tx signatures count=" << sig.size()
                                                    << " mismatch with outputs keys count for inputs="
                                                    << output_keys.size());
      return false;
    }
    return true;
  }

  // Turns the offsets of one input into outputs and hands them to the visitor in ring order. The
  // outputs come from m_output_scan_table if it holds the full ring, from the store if it holds
  // none, and from both if it holds the first part. Returns false if an output cannot be had or
  // the visitor refuses one; by then the visitor may already have taken earlier members.
  bool Blockchain::scan_outputkeys_for_indexes(size_t tx_version, const txin_to_key &tx_in_to_key,
                                               outputs_visitor &vis, const crypto::hash &tx_prefix_hash,
                                               uint64_t *pmax_related_block_height) const
  {
    (void)tx_version;
    MTRACE("Blockchain::scan_outputkeys_for_indexes");
    if (tx_in_to_key.key_offsets.empty())
      return false;
    // The first offset is absolute and each later one is the distance from its predecessor: 5, 3,
    // 2 become 5, 8, 10.
    const std::vector<uint64_t> absolute_offsets = relative_output_offsets_to_absolute(tx_in_to_key.key_offsets);
    const uint64_t amount = tx_in_to_key.amount;

    std::vector<output_data_t> fetched;
    // A pointer, so that a complete cached ring can be used in place instead of being copied into
    // fetched.
    const std::vector<output_data_t> *outputs = &fetched;
    const auto by_tx = m_output_scan_table.find(tx_prefix_hash);
    const std::vector<output_data_t> *cached = nullptr;
    if (by_tx != m_output_scan_table.end())
    {
      const auto by_ki = by_tx->second.find(tx_in_to_key.k_image);
      if (by_ki != by_tx->second.end())
        cached = &by_ki->second;
    }

    // One bulk lookup of `offsets`, appended to `fetched`; false when the
    // store has fewer of them than asked for.
    const auto fetch = [&](const std::vector<uint64_t> &offsets) {
      std::vector<output_data_t> got;
      try
      {
        // The bulk lookup takes one amount per offset, and all members of a ring share the input's
        // amount.
        const std::vector<uint64_t> amounts(offsets.size(), amount);
        m_db->get_output_key(larch::span<const uint64_t>(amounts.data(), amounts.size()), offsets, got, true);
      }
      catch (...)
      {
        // An exception is turned into an empty result, so the size test below handles it like a
        // shortage. Neither call passes an empty list of offsets, so this cannot be mistaken for
        // success.
        got.clear();
      }
      if (got.size() < offsets.size())
      {
        MCERROR("verify", "Output does not exist! amount = " << amount);
        return false;
      }
      fetched.insert(fetched.end(), got.begin(), got.end());
      return true;
    };

    if (!cached || cached->empty())
    {
      if (!fetch(absolute_offsets))
        return false;
    }
    else if (cached->size() < absolute_offsets.size())
    {
      MDEBUG("Additional outputs needed: " << (absolute_offsets.size() - cached->size()));
      // The cached outputs must be the start of the ring, in ring order. With 4 cached out of 11,
      // offsets 4 to 10 are looked up and appended, which keeps position and offset in step.
      fetched = *cached;
      const std::vector<uint64_t> missing(absolute_offsets.begin() + cached->size(), absolute_offsets.end());
      if (!fetch(missing))
        return false;
    }
    else
    {
      outputs = cached;
    }

    for (size_t count = 0; count < absolute_offsets.size(); ++count)
    {
      const uint64_t index = absolute_offsets[count];
      // Exceptions from the store or the visitor end here as false, so callers need to handle only
      // the return value.
      try
      {
        output_data_t single;
        const output_data_t *od;
        if (count < outputs->size())
        {
          od = &(*outputs)[count];
        }
        else
        {
          single = m_db->get_output_key(amount, index, true);
          od = &single;
        }
        if (!vis.handle_output(od->unlock_time, od->pubkey, od->commitment))
        {
          MCERROR("verify", "Failed to handle_output for output no = " << count << ", with absolute offset "
                                                                       << index);
          return false;
        }
        // Only the last member is looked at. This relies on offsets rising along the ring and on
        // outputs of one amount being numbered in chain order, which makes the last member the
        // newest. Comparing before writing keeps the maximum over all inputs.
        if (count == absolute_offsets.size() - 1 && pmax_related_block_height &&
            od->height > *pmax_related_block_height)
          *pmax_related_block_height = od->height;
      }
      catch (const OUTPUT_DNE &e)
      {
        MCERROR("verify", "Output does not exist: " << e.what());
        return false;
      }
      catch (const TX_DNE &e)
      {
        MCERROR("verify", "Transaction does not exist: " << e.what());
        return false;
      }
      catch (...)
      {
        MCERROR("verify", "Output does not exist! amount = " << amount << ", absolute_offset = " << index);
        return false;
      }
    }
    return true;
  }

  // Reports through result instead of a return value, so that a pool job can write straight into
  // its input's slot. It writes 1 for a valid signature and 0 otherwise, and changes no other
  // shared state.
  void Blockchain::check_input_ring_signature(const crypto::hash &tx_prefix_hash, const crypto::key_image &key_image,
                                              const std::vector<rct::ctkey> &pubkeys,
                                              const std::vector<crypto::signature> &sig, uint64_t &result) const
  {
    // The signature check wants an array of pointers to keys. These point into pubkeys, which must
    // stay unchanged during the call.
    std::vector<const crypto::public_key *> p_output_keys;
    p_output_keys.reserve(pubkeys.size());
    for (const rct::ctkey &key : pubkeys)
      p_output_keys.push_back(reinterpret_cast<const crypto::public_key *>(&key.dest));
    // A ring and signature list of different lengths is refused before the
    // job runs; the check never reads past either.
    result = sig.size() == p_output_keys.size() &&
                     crypto::check_ring_signature(tx_prefix_hash, key_image, p_output_keys.data(),
                                                  p_output_keys.size(), sig.data())
                 ? 1
                 : 0;
  }

  // True as soon as one key image is spent. An input of another type also gives true, so a miner
  // transaction is reported as spent here, while check_for_double_spend skips its input. A
  // transaction without inputs gives false.
  bool Blockchain::have_tx_keyimges_as_spent(const transaction &tx) const
  {
    MTRACE("Blockchain::have_tx_keyimges_as_spent");
    for (const txin_v &in : tx.vin)
    {
      if (in.type() != typeid(txin_to_key))
      {
        MERROR("wrong variant type: " << boost::core::demangle(in.type().name()) << ", expected "
                                      << boost::core::demangle(typeid(txin_to_key).name()));
        return true;
      }
      if (have_tx_keyimg_as_spent(boost::get<txin_to_key>(in).k_image))
        return true;
    }
    return false;
  }

  // True means that no double spend was found, the opposite sense of have_tx_keyimges_as_spent.
  // The caller keeps keys_this_block across the transactions of a block; images added before a
  // failure stay in it.
  bool Blockchain::check_for_double_spend(const transaction &tx, key_images_container &keys_this_block) const
  {
    MTRACE("Blockchain::check_for_double_spend");
    larch::critical_region_t<larch::critical_section> lock(m_blockchain_lock);
    for (const txin_v &in : tx.vin)
    {
      bool spent = false;
      if (in.type() == typeid(txin_gen))
        continue;
      if (in.type() == typeid(txin_to_key))
      {
        const crypto::key_image &ki = boost::get<txin_to_key>(in).k_image;
        // The insert fails if the image is already in the set, which catches a repeat within one
        // transaction as well as one between two transactions of the block. Only a new image is
        // looked up in the store.
        if (!keys_this_block.insert(ki).second)
          spent = true;
        else
          spent = m_db->has_key_image(ki);
      }
      else
      {
        // An input that is neither of the two known types has no image to test, so it is refused
        // as if it were spent.
        spent = true;
      }
      if (spent)
      {
        MERROR("Double spend detected!");
        return false;
      }
    }
    return true;
  }

  // Looks up one output by amount and index and fills key, mask and unlocked. Exceptions from the
  // store are not caught here, so the caller has to expect them for an output that does not exist.
  void Blockchain::get_output_key_commitment_unlocked(uint64_t amount, uint64_t i, crypto::public_key &key,
                                                      rct::key &mask, bool &unlocked) const
  {
    const output_data_t o = m_db->get_output_key(amount, i, true);
    key = o.pubkey;
    mask = o.commitment;
    // The unlock time is read from the transaction that created the output, and is judged by the
    // rules of the current protocol version.
    const tx_out_index toi = m_db->get_output_tx_and_index(amount, i);
    unlocked = is_tx_spendtime_unlocked(m_db->get_tx_unlock_time(toi.first), m_hardfork->get_current_version());
  }
}
