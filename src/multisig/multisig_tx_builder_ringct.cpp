// All transaction secret keys follow from one entropy scalar and the inputs'
// key images, so a further signer needs only the entropy to rebuild them and
// to check the keys the initiator claims. Everything else that is random (the
// destination order, the pseudo-output masks, the fake responses, the range
// proof, D) it takes from the initiator's transaction, and it accepts them
// only where it can check them: the keys, the range proof over the
// commitments it computed itself, and the balance of the commitments.
//
// The key share of input i that the CLSAG proves is mu_P·p + mu_C·z, p the
// one-time secret key and z the commitment offset; the initiator holds z and
// its part of p, every further signer adds mu_P times its own part of p.
#include "multisig/multisig_tx_builder_ringct.h"

#include <string.h>

#include <algorithm>
#include <unordered_map>

#include <boost/optional.hpp>

#include "crypto/crypto-ops.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "device/device.hpp"
#include "memwipe.h"
#include "misc_language.h"
#include "misc_log_ex.h"
#include "mlocker.h"
#include "multisig/multisig_domains.h"
#include "ringct/bulletproofs.h"
#include "ringct/bulletproofs_plus.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Besides the log macros, set_tx_extra uses this name, as an argument to handle_payment_id.
#define CORVAN_DEFAULT_LOG_CATEGORY "multisig"

namespace multisig
{
  namespace signing
  {
    namespace
    {
      // Two nonces per signer and input, as the wallet exchanges them.
      constexpr size_t nonces_per_input = 2;
      // The one range_proof_type that set_tx_rct_signatures accepts; with another value init
      // fails.
      constexpr int32_t padded_bulletproof = 3;

      using secret_scalar = larch::mlocked<tools::scrubbed<rct::key>>;

      // Returns a guard that wipes the vector when its last holder goes. It keeps a reference and
      // looks at data and size only then, so it may be taken before the vector is filled, but the
      // vector must outlive it, and a discarded result would wipe at once. Buffers left behind by
      // growth are not reached, which is why the vectors are sized or reserved before secrets go
      // in.
      boost::shared_ptr<larch::misc_utils::call_befor_die_base> wipe_on_exit(rct::keyV &keys)
      {
        return larch::misc_utils::make_call_befor_die([&keys] {
          if (!keys.empty())
            memwipe(keys.data(), keys.size() * sizeof(rct::key));
        });
      }

      // The fee is what the inputs exceed the outputs by: inputs of 7 and 5 against outputs of 9
      // and 2 leave 1. Fails when the outputs are larger or the difference does not fit 64 bits;
      // equal sums give a fee of 0.
      bool compute_tx_fee(const std::vector<cryptonote::tx_source_entry> &sources,
                          const std::vector<cryptonote::tx_destination_entry> &destinations, uint64_t &fee)
      {
        // 128 bits wide, since a 64-bit sum could wrap and make outputs look covered that are not.
        unsigned __int128 in = 0, out = 0;
        for (const cryptonote::tx_source_entry &src : sources)
          in += src.amount;
        for (const cryptonote::tx_destination_entry &dst : destinations)
          out += dst.amount;
        if (out > in || in - out > UINT64_MAX)
          return false;
        fee = static_cast<uint64_t>(in - out);
        return true;
      }

      // The scalar is drawn in locked, self-wiping memory before it is copied to the crypto type.
      // init compares the result with the null key, just as it does with entropy handed to a
      // further signer.
      crypto::secret_key random_nonzero_scalar()
      {
        secret_scalar k;
        rct::skGen(k);
        crypto::secret_key out;
        memcpy(out.data, k.bytes, sizeof(k.bytes));
        return out;
      }

      // Keccak over the domain, the entropy and the key images in source order. The order counts,
      // so init sorts the sources before calling this; signers holding the same inputs in
      // different orders then reach the same seed. With the key images in the hash, another set of
      // inputs gets other keys even from equal entropy.
      void make_tx_secret_key_seed(const crypto::secret_key &entropy,
                                   const std::vector<cryptonote::tx_source_entry> &sources, rct::key &seed)
      {
        rct::keyV items(2 + sources.size());
        auto wipe_items = wipe_on_exit(items);
        items[0] = get_multisig_tx_key_seed_domain();
        items[1] = rct::sk2rct(entropy);
        for (size_t i = 0; i < sources.size(); ++i)
          items[2 + i] = sources[i].multisig_kLRki.ki;
        seed = rct::cn_fast_hash_keyV(items);
      }

      // key 0 = H_s(seed || Keccak(key domain)), key i = H_s(seed || key i-1).
      void make_tx_secret_keys(const rct::key &seed, size_t count, std::vector<crypto::secret_key> &keys)
      {
        for (crypto::secret_key &k : keys)
          memwipe(&k, sizeof(k));
        keys.clear();
        keys.reserve(count);
        rct::keyV items(2);
        auto wipe_items = wipe_on_exit(items);
        items[0] = seed;
        items[1] = get_multisig_tx_key_domain();
        for (size_t i = 0; i < count; ++i)
        {
          // Each result takes the place of the domain and feeds the next hash, so asking for more
          // keys extends the chain without changing its start: the first key is the same for a
          // count of one or five.
          items[1] = rct::hash_to_scalar_keyV(items);
          keys.emplace_back();
          memcpy(keys.back().data, items[1].bytes, sizeof(items[1].bytes));
        }
      }

      // Derives this account's one-time secret key for each source, in the order of sources, which
      // must be sorted by now because the key shares are later taken by the same index. Only the
      // initiator uses the keys, but init runs this for a further signer too and fails if an input
      // cannot be derived.
      bool compute_input_secret_keys(const cryptonote::account_keys &account_keys, uint32_t subaddr_account,
                                     const std::set<uint32_t> &subaddr_minor_indices,
                                     const std::vector<cryptonote::tx_source_entry> &sources,
                                     std::vector<crypto::secret_key> &input_secret_keys)
      {
        hw::device &hwdev = account_keys.get_device();
        std::unordered_map<crypto::public_key, cryptonote::subaddress_index> subaddresses;
        for (const uint32_t minor : subaddr_minor_indices)
        {
          const cryptonote::subaddress_index index{subaddr_account, minor};
          // Only the listed minor indices enter the map, so the helper below is offered no other
          // subaddress of the account.
          subaddresses[hwdev.get_subaddress_spend_public_key(account_keys, index)] = index;
        }
        input_secret_keys.clear();
        input_secret_keys.reserve(sources.size());
        for (const cryptonote::tx_source_entry &src : sources)
        {
          // real_output arrives with the source, so it is bounded before it indexes the ring.
          if (src.real_output >= src.outputs.size())
            return false;
          cryptonote::keypair in_ephemeral;
          // Dropped: the seed, the inputs and the signatures take the shared image in
          // multisig_kLRki.ki instead.
          crypto::key_image unused_key_image;
          if (!cryptonote::generate_key_image_helper(account_keys, subaddresses,
                                                     rct::rct2pk(src.outputs[src.real_output].second.dest),
                                                     src.real_out_tx_key, src.real_out_additional_tx_keys,
                                                     src.real_output_in_tx_index, in_ephemeral, unused_key_image,
                                                     hwdev))
            return false;
          input_secret_keys.push_back(in_ephemeral.sec);
        }
        return true;
      }

      // Compares each pair, which is cheap for the few outputs of a transaction. init refuses
      // equal keys because two outputs with the same one-time key have the same key image, so only
      // one of them could be spent. An empty list passes.
      bool keys_are_distinct(const std::vector<crypto::public_key> &keys)
      {
        for (size_t i = 0; i < keys.size(); ++i)
          for (size_t j = i + 1; j < keys.size(); ++j)
            if (memcmp(&keys[i], &keys[j], sizeof(keys[i])) == 0)
              return false;
        return true;
      }

      // Derives the transaction keys from the seed, then an output key, an amount key and, if
      // wanted, a view tag per destination, and ends by writing extra. The initiator receives the
      // transaction keys through tx_secret_key and tx_aux_secret_keys; a further signer passes the
      // claimed ones there and fails if they differ from the chain. The results are indexed like
      // destinations, so that list must already have its final order.
      bool compute_keys_for_destinations(const cryptonote::account_keys &account_keys, uint32_t subaddr_account,
                                         const std::vector<cryptonote::tx_destination_entry> &destinations,
                                         const cryptonote::tx_destination_entry &change,
                                         const std::vector<uint8_t> &extra, bool use_view_tags, bool reconstruction,
                                         const rct::key &seed, crypto::secret_key &tx_secret_key,
                                         std::vector<crypto::secret_key> &tx_aux_secret_keys,
                                         std::vector<crypto::public_key> &output_public_keys,
                                         rct::keyV &output_amount_secret_keys,
                                         std::vector<crypto::view_tag> &view_tags,
                                         cryptonote::transaction &unsigned_tx)
      {
        hw::device &hwdev = account_keys.get_device();

        // Change goes to the spent account's main subaddress and nowhere else.
        if (change.amount != 0)
        {
          if (!(change.addr == hwdev.get_subaddress(account_keys, {subaddr_account, 0})))
            return false;
          // change only announces the amount; the outputs are made from destinations, so the
          // change address has to appear there as well.
          if (std::none_of(destinations.begin(), destinations.end(),
                           [&](const cryptonote::tx_destination_entry &d) { return d.addr == change.addr; }))
            return false;
        }

        const boost::optional<cryptonote::account_public_address> change_addr = change.addr;
        size_t num_stdaddresses = 0;
        size_t num_subaddresses = 0;
        cryptonote::account_public_address single_dest_subaddress{};
        cryptonote::classify_addresses(destinations, change_addr, num_stdaddresses, num_subaddresses,
                                       single_dest_subaddress);
        // A subaddress needs R built on its own spend key, so one R cannot serve it beside another
        // recipient. With one standard address and one subaddress counted among three destinations
        // the chain gives 1 + 3 = 4 keys; a lone subaddress, or standard addresses alone, need
        // just the first.
        const bool need_additional_txkeys = num_subaddresses > 0 && (num_stdaddresses > 0 || num_subaddresses > 1);

        std::vector<crypto::secret_key> keys;
        make_tx_secret_keys(seed, need_additional_txkeys ? 1 + destinations.size() : 1, keys);
        if (reconstruction)
        {
          // The sizes are compared first, so keys[j + 1] stays in range in the loop. A missing or
          // surplus additional key is refused like a wrong one.
          if (!(tx_secret_key == keys[0]) || tx_aux_secret_keys.size() != keys.size() - 1)
            return false;
          for (size_t j = 0; j < tx_aux_secret_keys.size(); ++j)
            if (!(tx_aux_secret_keys[j] == keys[j + 1]))
              return false;
        }
        else
        {
          // keys[0] is the main key r; the others belong to the destinations by index, keys[1] to
          // destination 0.
          tx_secret_key = keys[0];
          for (crypto::secret_key &k : tx_aux_secret_keys)
            memwipe(&k, sizeof(k));
          tx_aux_secret_keys.assign(keys.begin() + 1, keys.end());
        }

        // A lone subaddress recipient gets R = r·D so that it can find the
        // output with its subaddress view key.
        rct::key R;
        if (num_stdaddresses == 0 && num_subaddresses == 1)
          hwdev.scalarmultKey(R, rct::pk2rct(single_dest_subaddress.m_spend_public_key), rct::sk2rct(tx_secret_key));
        else
          hwdev.scalarmultBase(R, rct::sk2rct(tx_secret_key));
        const crypto::public_key tx_public_key = rct::rct2pk(R);

        std::vector<crypto::public_key> tx_aux_public_keys;
        output_public_keys.assign(destinations.size(), crypto::public_key{});
        view_tags.assign(destinations.size(), crypto::view_tag{});
        // The calls below must add one amount key per destination, as the size check after the
        // loop demands. Room is reserved so that no growth leaves copies of these keys outside the
        // caller's wipe.
        output_amount_secret_keys.clear();
        output_amount_secret_keys.reserve(destinations.size());
        for (size_t j = 0; j < destinations.size(); ++j)
        {
          if (!hwdev.generate_output_ephemeral_keys(unsigned_tx.version, account_keys, tx_public_key, tx_secret_key,
                                                    destinations[j], change_addr, j, need_additional_txkeys,
                                                    tx_aux_secret_keys, tx_aux_public_keys, output_amount_secret_keys,
                                                    output_public_keys[j], use_view_tags, view_tags[j]))
            return false;
        }
        if (output_amount_secret_keys.size() != destinations.size())
          return false;
        // Each additional secret key needs its public key in extra, or its recipient could not
        // find the output. Without additional keys both lists are empty and the check passes.
        if (tx_aux_secret_keys.size() != tx_aux_public_keys.size())
        {
          MERROR("Internal error creating additional public keys");
          return false;
        }
        return set_tx_extra(account_keys, destinations, change, tx_secret_key, tx_public_key, tx_aux_public_keys,
                            extra, unsigned_tx);
      }

      // Writes one input per source, in the sorted order that mixRing and the CLSAGs follow too.
      // Ring members are named by global index, stored as the first index and then the
      // differences: 100, 105, 112 becomes 100, 5, 7. The amount is 0 because the commitments
      // carry it.
      void set_tx_inputs(const std::vector<cryptonote::tx_source_entry> &sources, cryptonote::transaction &unsigned_tx)
      {
        unsigned_tx.vin.clear();
        for (const cryptonote::tx_source_entry &src : sources)
        {
          cryptonote::txin_to_key input;
          input.amount = 0;
          std::vector<uint64_t> offsets;
          for (const cryptonote::tx_source_entry::output_entry &member : src.outputs)
            offsets.push_back(member.first);
          input.key_offsets = cryptonote::absolute_output_offsets_to_relative(offsets);
          input.k_image = rct::rct2ki(src.multisig_kLRki.ki);
          unsigned_tx.vin.push_back(input);
        }
      }

      // Outputs show an amount of 0; the real one goes into the commitment and ecdhInfo. This has
      // to run before the prefix hash is taken, since that hash covers vout.
      bool set_tx_outputs(const std::vector<crypto::public_key> &output_public_keys,
                          const std::vector<crypto::view_tag> &view_tags, bool use_view_tags,
                          cryptonote::transaction &unsigned_tx)
      {
        if (use_view_tags && view_tags.size() != output_public_keys.size())
        {
          MERROR("multisig signing protocol: internal error, view tag size mismatch.");
          return false;
        }
        unsigned_tx.vout.clear();
        for (size_t j = 0; j < output_public_keys.size(); ++j)
        {
          cryptonote::tx_out out;
          cryptonote::set_tx_out(0, output_public_keys[j], use_view_tags,
                                 use_view_tags ? view_tags[j] : crypto::view_tag{}, out);
          unsigned_tx.vout.push_back(out);
        }
        return true;
      }

      // The inverse of 8 modulo the group order. Points stored divided by 8 are multiplied by 8
      // when used, which removes any small-order part; here that concerns D and the commitments V
      // of the range proof.
      rct::key inv_eight()
      {
        rct::key k;
        memcpy(k.bytes, INV_EIGHT, sizeof(k.bytes));
        return k;
      }

      // Hp(k) as an encoded point, from which the initiator makes D.
      rct::key hash_to_point(const rct::key &k)
      {
        ge_p3 p;
        rct::hash_to_p3(p, k);
        rct::key out;
        ge_p3_tobytes(out.bytes, &p);
        return out;
      }

      // The initiator proves the ranges; a further signer takes its proof only
      // over the commitments it computed itself.
      bool set_range_proof(const rct::RCTConfig &rct_config, bool reconstruction, const std::vector<uint64_t> &amounts,
                           const rct::keyV &masks, const cryptonote::transaction &given_tx, rct::rctSig &rv)
      {
        // Version 4 takes Bulletproofs+ and 3 the earlier Bulletproofs; the caller has already
        // refused other versions.
        const bool plus = rct_config.bp_version == 4;
        rv.p.bulletproofs.clear();
        rv.p.bulletproofs_plus.clear();
        if (!reconstruction)
        {
          if (plus)
            rv.p.bulletproofs_plus.push_back(rct::bulletproof_plus_PROVE(amounts, masks));
          else
            rv.p.bulletproofs.push_back(rct::bulletproof_PROVE(amounts, masks));
          return true;
        }

        const rct::rctSigPrunable &given = given_tx.rct_signatures.p;
        // The verifier expects the commitments divided by 8. Putting this list in place of the one
        // that came with the proof makes the result depend on this signer's own outputs, so
        // rv.outPk must be filled before the call.
        rct::keyV V;
        for (const rct::ctkey &out : rv.outPk)
          V.push_back(rct::scalarmultKey(out.mask, inv_eight()));
        if (plus)
        {
          // One aggregated proof covers all outputs, so none or several are refused, and index 0
          // exists below.
          if (given.bulletproofs_plus.size() != 1)
            return false;
          rv.p.bulletproofs_plus.push_back(given.bulletproofs_plus[0]);
          rv.p.bulletproofs_plus[0].V = V;
          return rct::bulletproof_plus_VERIFY(rv.p.bulletproofs_plus[0]);
        }
        if (given.bulletproofs.size() != 1)
          return false;
        rv.p.bulletproofs.push_back(given.bulletproofs[0]);
        rv.p.bulletproofs[0].V = V;
        return rct::bulletproof_VERIFY(rv.p.bulletproofs[0]);
      }

      // Adds fee·H and the output commitments, takes off the pseudo-outputs and expects the
      // identity. As a commitment is y·G + a·H, masks and amounts both have to cancel:
      // pseudo-outputs of 10 and 5 pay for outputs of 12 and 2 and a fee of 1.
      bool commitments_balance(const rct::rctSig &rv)
      {
        rct::key sum = rct::scalarmultByH(rct::d2h(rv.txnFee));
        for (const rct::ctkey &out : rv.outPk)
          rct::addKeys(sum, sum, out.mask);
        for (const rct::key &pseudo : rv.p.pseudoOuts)
          rct::subKeys(sum, sum, pseudo);
        return sum == rct::identity();
      }

      // Fills the ringCT part in the order its hashes force: commitments and encoded amounts,
      // range proof, pseudo-outputs, the message the CLSAGs sign, then one context per input. The
      // prefix must be final, since its hash becomes rv.message. In reconstruction the random
      // parts are read from unsigned_tx, whose own ringCT part is replaced only at the end, after
      // the last input has passed. The contexts and the initiator's shares are indexed by sorted
      // source.
      bool set_tx_rct_signatures(uint64_t fee, const std::vector<cryptonote::tx_source_entry> &sources,
                                 const std::vector<cryptonote::tx_destination_entry> &destinations,
                                 const std::vector<crypto::secret_key> &input_secret_keys,
                                 const std::vector<crypto::public_key> &output_public_keys,
                                 const rct::keyV &output_amount_secret_keys, const rct::RCTConfig &rct_config,
                                 bool reconstruction, cryptonote::transaction &unsigned_tx,
                                 std::vector<CLSAG_context_t> &clsag_contexts, rct::keyV &initiator_key_shares)
      {
        if ((rct_config.bp_version != 3 && rct_config.bp_version != 4) ||
            rct_config.range_proof_type != padded_bulletproof)
          return false;

        rct::rctSig rv;
        rv.type = rct_config.bp_version == 3 ? rct::rct_type_clsag : rct::rct_type_bulletproof_plus;
        rv.txnFee = fee;
        rv.message = rct::hash2rct(cryptonote::get_transaction_prefix_hash(unsigned_tx));

        const size_t num_outputs = destinations.size();
        rct::keyV output_masks(num_outputs);
        auto wipe_output_masks = wipe_on_exit(output_masks);
        std::vector<uint64_t> amounts(num_outputs);
        rv.outPk.resize(num_outputs);
        rv.ecdhInfo.resize(num_outputs);
        for (size_t j = 0; j < num_outputs; ++j)
        {
          amounts[j] = destinations[j].amount;
          // The mask is derived from the amount key and not drawn, so the recipient and a further
          // signer reach the same mask and can rebuild the commitment.
          output_masks[j] = rct::genCommitmentMask(output_amount_secret_keys[j]);
          rv.outPk[j].dest = rct::pk2rct(output_public_keys[j]);
          rv.outPk[j].mask = rct::commit(amounts[j], output_masks[j]);
          // The plain amount goes in first; ecdhEncode then masks it in place with the amount key.
          rv.ecdhInfo[j].amount = rct::d2h(amounts[j]);
          rct::ecdhEncode(rv.ecdhInfo[j], output_amount_secret_keys[j], true);
        }

        // Has to follow the loop, because reconstruction checks the given proof against rv.outPk.
        if (!set_range_proof(rct_config, reconstruction, amounts, output_masks, unsigned_tx, rv))
          return false;

        const size_t num_inputs = sources.size();
        rv.mixRing.resize(num_inputs);
        for (size_t i = 0; i < num_inputs; ++i)
          for (const cryptonote::tx_source_entry::output_entry &member : sources[i].outputs)
            rv.mixRing[i].push_back(member.second);

        // The pseudo-output masks sum to the output masks, so the commitments
        // balance exactly when the amounts do.
        rct::keyV pseudo_masks(num_inputs);
        auto wipe_pseudo_masks = wipe_on_exit(pseudo_masks);
        if (!reconstruction)
        {
          // Starts as the sum of the output masks and loses each random pseudo mask; the rest goes
          // to the last input. Output masks 5 and 7 with a first pseudo mask of 4 leave 8, and 4 +
          // 8 = 12 again. A single input takes the whole sum.
          secret_scalar last;
          sc_0(last.bytes);
          for (const rct::key &y : output_masks)
            sc_add(last.bytes, last.bytes, y.bytes);
          rv.p.pseudoOuts.resize(num_inputs);
          for (size_t i = 0; i + 1 < num_inputs; ++i)
          {
            rct::skGen(pseudo_masks[i]);
            sc_sub(last.bytes, last.bytes, pseudo_masks[i].bytes);
            rv.p.pseudoOuts[i] = rct::commit(sources[i].amount, pseudo_masks[i]);
          }
          // init refuses an empty source list, so num_inputs - 1 does not wrap.
          pseudo_masks[num_inputs - 1] = last;
          rv.p.pseudoOuts[num_inputs - 1] = rct::commit(sources[num_inputs - 1].amount, last);
        }
        else
        {
          // The masks behind these commitments stay with the initiator, so a further signer can
          // only take the points as given and tie them to its own outputs and fee through the
          // balance check below.
          rv.p.pseudoOuts = unsigned_tx.rct_signatures.p.pseudoOuts;
          if (rv.p.pseudoOuts.size() != num_inputs)
            return false;
        }
        // The initiator's values cancel by construction, so on that path this tests its own
        // arithmetic.
        if (!commitments_balance(rv))
          return false;

        // The CLSAGs of all inputs sign this one message, so outputs, fee and range proof must be
        // settled here; a later change to them would void the signatures.
        const rct::key message = rct::get_pre_mlsag_hash(rv, hw::get_device("default"));

        if (reconstruction && unsigned_tx.rct_signatures.p.CLSAGs.size() != num_inputs)
          return false;
        rv.p.CLSAGs.resize(num_inputs);
        clsag_contexts.resize(num_inputs);
        if (!reconstruction)
          initiator_key_shares.assign(num_inputs, rct::key{});

        for (size_t i = 0; i < num_inputs; ++i)
        {
          const cryptonote::tx_source_entry &src = sources[i];
          const size_t n = src.outputs.size();
          const size_t l = src.real_output;
          if (l >= n)
            return false;
          rct::keyV P(n), C(n);
          for (size_t j = 0; j < n; ++j)
          {
            P[j] = src.outputs[j].second.dest;
            C[j] = src.outputs[j].second.mask;
          }

          rct::clsag &sig = rv.p.CLSAGs[i];
          secret_scalar z;
          rct::key D_full;
          if (!reconstruction)
          {
            // The members other than the real one get random responses. The real slot stays zero
            // until finalize_tx fills it, and the context leaves it out of its merge hash and its
            // walk. A further signer copies the list, since all signers must walk the same ring to
            // reach the same challenge.
            sig.s.assign(n, rct::key{});
            for (size_t j = 0; j < n; ++j)
              if (j != l)
                rct::skGen(sig.s[j]);
            // With C_l = x·G + a·H and the pseudo-output x'·G + a·H the amounts cancel and the
            // difference is (x - x')·G, so z = x - x' is its secret key. Masks of 9 and 8 give z =
            // 1.
            sc_sub(z.bytes, src.mask.bytes, pseudo_masks[i].bytes);
            // The context works with the full point while the transaction stores an eighth of it;
            // reconstruction gets the full one back with scalarmult8.
            D_full = rct::scalarmultKey(hash_to_point(P[l]), z);
            sig.D = rct::scalarmultKey(D_full, inv_eight());
          }
          else
          {
            const rct::clsag &given = unsigned_tx.rct_signatures.p.CLSAGs[i];
            if (given.s.size() != n)
              return false;
            sig.s = given.s;
            sig.D = given.D;
            D_full = rct::scalarmult8(sig.D);
          }
          // Taken from the exchanged multisig data, because no single signer holds the whole key
          // that the image belongs to.
          sig.I = src.multisig_kLRki.ki;

          // nonces_per_input also fixes the length of the nonce lists in the signing calls; a list
          // of another length makes the merge return false.
          if (!clsag_contexts[i].setup(P, C, rv.p.pseudoOuts[i], message, sig.I, D_full, static_cast<uint32_t>(l),
                                       sig.s, nonces_per_input))
            return false;

          if (!reconstruction)
          {
            rct::key mu_P, mu_C;
            if (!clsag_contexts[i].get_aggregation_coefficients(mu_P, mu_C))
              return false;
            // Computed now because z and the input keys do not outlive init. The z term belongs in
            // this share alone: added again by a further signer, it would count twice and the
            // signature would fail. With mu_P = 2, p = 3, mu_C = 5 and z = 1 the share is 11.
            rct::key &share = initiator_key_shares[i];
            sc_mul(share.bytes, mu_P.bytes, rct::sk2rct(input_secret_keys[i]).bytes);
            sc_muladd(share.bytes, mu_C.bytes, z.bytes, share.bytes);
          }
        }

        unsigned_tx.rct_signatures = rv;
        return true;
      }
    }

    bool set_tx_extra(const cryptonote::account_keys &account_keys,
                      const std::vector<cryptonote::tx_destination_entry> &destinations,
                      const cryptonote::tx_destination_entry &change, const crypto::secret_key &tx_secret_key,
                      const crypto::public_key &tx_public_key,
                      const std::vector<crypto::public_key> &tx_aux_public_keys, const std::vector<uint8_t> &extra,
                      cryptonote::transaction &unsigned_tx)
    {
      // Starts from the caller's bytes and drops what the transaction held, so in reconstruction
      // the field is built anew rather than carried over.
      unsigned_tx.extra = extra;
      // The payment id is the first nonce that is not a fee proof, and the
      // proof stays beside it: read from the first nonce alone, an id behind
      // the proof would go out unencrypted, and the nonces dropped for the
      // encrypted id would take the proof the node requires with them. The
      // encrypted id goes first among the nonces. Without an id, a transfer
      // of at most two outputs gets its dummy id, fee proof or not.
      if (!cryptonote::handle_payment_id(unsigned_tx.extra, destinations, change.addr, tx_secret_key,
                                         account_keys.get_device(), CORVAN_DEFAULT_LOG_CATEGORY, true))
        return false;

      // A public key already present in extra would stand beside the right one and could mislead a
      // recipient's scan, so old key fields go before new ones are added.
      cryptonote::remove_field_from_tx_extra(unsigned_tx.extra, typeid(cryptonote::tx_extra_pub_key));
      cryptonote::add_tx_pub_key_to_extra(unsigned_tx, tx_public_key);
      MDEBUG("tx pubkey: " << tx_public_key);
      cryptonote::remove_field_from_tx_extra(unsigned_tx.extra, typeid(cryptonote::tx_extra_additional_pub_keys));
      if (!tx_aux_public_keys.empty())
      {
        MDEBUG("additional tx pubkeys: ");
        for (const crypto::public_key &k : tx_aux_public_keys)
          MDEBUG(k);
        cryptonote::add_additional_tx_pub_keys_to_extra(unsigned_tx.extra, tx_aux_public_keys);
      }
      // Puts the fields into a fixed order. extra is part of the prefix hash, so signers who end
      // with different bytes would sign different messages.
      return cryptonote::sort_tx_extra(unsigned_tx.extra, unsigned_tx.extra);
    }

    tx_builder_ringct_t::tx_builder_ringct_t() : initialized(false), reconstruction(false) {}

    tx_builder_ringct_t::~tx_builder_ringct_t()
    {
      // The shares contain key material, and a vector frees its memory without clearing it.
      // Without shares there is nothing to wipe.
      if (!initiator_key_shares.empty())
        memwipe(initiator_key_shares.data(), initiator_key_shares.size() * sizeof(rct::key));
    }

    // Prepares a transaction up to its signatures. The initiator gets fresh entropy, shuffled
    // destinations and the secret keys back; a further signer passes these in with the initiator's
    // transaction and has the keys checked. sources is sorted in place, and the later calls count
    // inputs in that order. On failure the arguments may already be changed, but initialized stays
    // false, so the signing calls refuse.
    bool tx_builder_ringct_t::init(const cryptonote::account_keys &account_keys, const std::vector<uint8_t> &extra,
                                   const uint32_t subaddr_account, const std::set<uint32_t> &subaddr_minor_indices,
                                   std::vector<cryptonote::tx_source_entry> &sources,
                                   std::vector<cryptonote::tx_destination_entry> &destinations,
                                   const cryptonote::tx_destination_entry &change, const rct::RCTConfig &rct_config,
                                   const bool use_rct, const bool reconstruction_in, crypto::secret_key &tx_secret_key,
                                   std::vector<crypto::secret_key> &tx_aux_secret_keys,
                                   crypto::secret_key &tx_secret_key_entropy, cryptonote::transaction &unsigned_tx)
    {
      initialized = false;
      reconstruction = reconstruction_in;
      if (!use_rct || sources.empty())
        return false;
      if (!reconstruction)
      {
        // The initiator starts from an empty transaction. In reconstruction the given one is kept,
        // because set_tx_rct_signatures still reads the initiator's random parts from it.
        unsigned_tx = cryptonote::transaction();
        unsigned_tx.invalidate_hashes();
      }

      uint64_t fee = 0;
      if (!compute_tx_fee(sources, destinations, fee))
        return false;
      // Set on both paths, so a further signer does not take over another version or a lock time
      // from the given transaction.
      unsigned_tx.version = 2;
      unsigned_tx.unlock_time = 0;

      // Stable, so that the initiator's sorted list comes back unchanged.
      std::stable_sort(sources.begin(), sources.end(),
                       [](const cryptonote::tx_source_entry &a, const cryptonote::tx_source_entry &b) {
                         // A positive memcmp puts the larger key image first. The seed, the inputs
                         // and the contexts all follow this order, so it must be settled before
                         // any of them is made.
                         return memcmp(&a.multisig_kLRki.ki, &b.multisig_kLRki.ki, sizeof(rct::key)) > 0;
                       });

      // Reconstruction keeps the entropy it was given. The null key is refused on both paths: with
      // a known entropy the transaction keys would follow from the public key images.
      if (!reconstruction)
        tx_secret_key_entropy = random_nonzero_scalar();
      if (tx_secret_key_entropy == crypto::secret_key{})
        return false;

      secret_scalar seed;
      make_tx_secret_key_seed(tx_secret_key_entropy, sources, seed);

      std::vector<crypto::secret_key> input_secret_keys;
      if (!compute_input_secret_keys(account_keys, subaddr_account, subaddr_minor_indices, sources, input_secret_keys))
        return false;

      // Keeps the position of an output from showing which one is the change. It comes before the
      // key derivation because output keys depend on the index; a further signer must keep the
      // order it received.
      if (!reconstruction)
        cryptonote::shuffle_destinations(destinations);

      // Version 4 outputs carry view tags, version 3 outputs do not.
      const bool use_view_tags = rct_config.bp_version > 3;
      std::vector<crypto::public_key> output_public_keys;
      rct::keyV output_amount_secret_keys;
      auto wipe_amount_keys = wipe_on_exit(output_amount_secret_keys);
      std::vector<crypto::view_tag> view_tags;
      if (!compute_keys_for_destinations(account_keys, subaddr_account, destinations, change, extra, use_view_tags,
                                         reconstruction, seed, tx_secret_key, tx_aux_secret_keys, output_public_keys,
                                         output_amount_secret_keys, view_tags, unsigned_tx))
        return false;

      // Inputs and outputs must both be in place before set_tx_rct_signatures hashes the prefix.
      set_tx_inputs(sources, unsigned_tx);
      if (!keys_are_distinct(output_public_keys))
        return false;
      if (!set_tx_outputs(output_public_keys, view_tags, use_view_tags, unsigned_tx))
        return false;

      if (!set_tx_rct_signatures(fee, sources, destinations, input_secret_keys, output_public_keys,
                                 output_amount_secret_keys, rct_config, reconstruction, unsigned_tx, clsag_contexts,
                                 initiator_key_shares))
        return false;
      // A transaction that came from a blob may carry the hashes of the
      // initiator's bytes.
      unsigned_tx.invalidate_hashes();
      // Set last, so that the signing calls work only after a complete init.
      initialized = true;
      return true;
    }

    // Starts the response of one input as s = alpha_combined - c·share: with 20, 3 and 4 it is 8.
    // s is overwritten, and further signers add to it. A builder made for reconstruction is
    // refused, as it computes no shares. The nonces in alpha must serve one signing only, since
    // responses to several challenges from the same nonces give the share away.
    bool tx_builder_ringct_t::first_partial_sign(const size_t source, const rct::keyV &total_alpha_G,
                                                 const rct::keyV &total_alpha_H, const rct::keyV &alpha,
                                                 rct::key &c_0, rct::key &s)
    {
      if (!initialized || reconstruction || source >= clsag_contexts.size())
        return false;
      secret_scalar alpha_combined;
      rct::key c;
      if (!clsag_contexts[source].merge_nonces_and_challenge(total_alpha_G, total_alpha_H, alpha, alpha_combined, c_0,
                                                              c))
        return false;
      sc_mulsub(s.bytes, c.bytes, initiator_key_shares[source].bytes, alpha_combined.bytes);
      return true;
    }

    // Adds this signer's part to the running response of each input: s + alpha_combined -
    // c·mu_P·x. An s of 8 with alpha_combined 10, c 3, mu_P 2 and x 1 becomes 12. The summed
    // commitments must be the ones the other signers use, or the challenges differ. c_0 and s come
    // in sized to the inputs. After a failure midway the earlier entries of s are already changed,
    // so the caller must drop them.
    bool tx_builder_ringct_t::next_partial_sign(const rct::keyM &total_alpha_G, const rct::keyM &total_alpha_H,
                                                const rct::keyM &alpha, const rct::key &x, rct::keyV &c_0,
                                                rct::keyV &s)
    {
      const size_t num_inputs = clsag_contexts.size();
      if (!initialized || !reconstruction || total_alpha_G.size() != num_inputs ||
          total_alpha_H.size() != num_inputs || alpha.size() != num_inputs || c_0.size() != num_inputs ||
          s.size() != num_inputs)
        return false;
      secret_scalar alpha_combined;
      secret_scalar w;
      for (size_t i = 0; i < num_inputs; ++i)
      {
        rct::key c, mu_P, mu_C;
        if (!clsag_contexts[i].merge_nonces_and_challenge(total_alpha_G[i], total_alpha_H[i], alpha[i],
                                                          alpha_combined, c_0[i], c))
          return false;
        if (!clsag_contexts[i].get_aggregation_coefficients(mu_P, mu_C))
          return false;
        sc_mul(w.bytes, mu_P.bytes, x.bytes);
        // The nonce goes in first; sc_mulsub then takes c·w off the same s[i], which is both its
        // minuend and its result.
        sc_add(s[i].bytes, s[i].bytes, alpha_combined.bytes);
        sc_mulsub(s[i].bytes, c.bytes, w.bytes, s[i].bytes);
      }
      return true;
    }

    // Puts each finished response into the real slot and the challenge of ring index 0 into c1,
    // where a verifier begins its walk. sources must be in the order init left, so that sources[i]
    // belongs to CLSAGs[i]. The signatures are not verified here, so call this once the signers
    // needed have all added their parts.
    bool tx_builder_ringct_t::finalize_tx(const std::vector<cryptonote::tx_source_entry> &sources,
                                          const rct::keyV &c_0, const rct::keyV &s,
                                          cryptonote::transaction &unsigned_tx)
    {
      std::vector<rct::clsag> &sigs = unsigned_tx.rct_signatures.p.CLSAGs;
      if (sources.size() != sigs.size() || sources.size() != c_0.size() || sources.size() != s.size())
        return false;
      for (size_t i = 0; i < sources.size(); ++i)
      {
        const uint64_t l = sources[i].real_output;
        // Bounds the slot before the write; inputs handled earlier in the loop stay filled in when
        // this returns false.
        if (l >= sigs[i].s.size())
          return false;
        sigs[i].s[l] = s[i];
        sigs[i].c1 = c_0[i];
        // The transaction hash covers the signatures, so one cached before this write would be
        // stale.
        unsigned_tx.invalidate_hashes();
      }
      return true;
    }
  }
}
