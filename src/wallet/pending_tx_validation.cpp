// A built transaction is checked against what it was built from before this
// wallet lets it go anywhere. The party that handed it over (a cold signer, a
// multisig peer, a set file, a hardware device) could have changed any part
// of it: paid a different address, kept the change, spent an output twice,
// slipped in a second payment id, or made the amounts not add up. Nothing is
// trusted that can be derived again; the first disagreement throws.
//
// Amounts are summed in 128 bits throughout: a set of values that wraps a
// 64-bit sum would otherwise look balanced.
#include "wallet/pending_tx_validation.h"

#include <string.h>

#include <algorithm>
#include <list>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <unordered_set>

#include "common/apply_permutation.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "device/device_default.hpp"
#include "hex.h"
#include "memwipe.h"
#include "ringct/rctCommitments.h"
#include "ringct/rctOps.h"
#include "span.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Defined after the includes, so that a category some header above has set does not stay in force
// for the log calls below.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.tx_builder"

namespace tools
{
  namespace wallet
  {
    namespace
    {
      using u128 = unsigned __int128;
      // The bound that finished sums are held to. Two amounts of 2^63 add up to 2^64: in 64 bits
      // that would wrap to 0 and look harmless, while here it stays 2^64, lies above this bound
      // and is refused.
      constexpr u128 max_u64 = static_cast<u128>(UINT64_MAX);

      // Compares encoded bytes, not curve points or reduced scalars. That fits its uses below:
      // encoded amounts, commitments and masks are all rebuilt in the same encoding they are
      // compared with.
      bool same_key(const rct::key &a, const rct::key &b) { return memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0; }

      struct address_hash
      {
        size_t operator()(const cryptonote::account_public_address &a) const
        {
          // The spend key alone spreads well; equal spend keys with different
          // view keys are rare and only cost a probe.
          return std::hash<crypto::public_key>()(a.m_spend_public_key);
        }
      };
      // Has to look at both keys, because the hash covers only the spend key. If it looked at
      // less, sums for two different addresses could run together in one map entry.
      struct address_equal
      {
        bool operator()(const cryptonote::account_public_address &a, const cryptonote::account_public_address &b) const
        {
          return a == b;
        }
      };
      // Keyed by the address alone: a destination's amount and subaddress flag play no part, so
      // several payments to one address meet in one entry.
      template <class V>
      using address_map = std::unordered_map<cryptonote::account_public_address, V, address_hash, address_equal>;

      // Prints the object's bytes as they lie in memory, two digits each, so T has to be a plain
      // type without pointers or padding.
      template <class T>
      std::string hex_of(const T &pod)
      {
        return larch::to_hex::string(larch::as_byte_span(pod));
      }

      // The exceptions thrown after this call say only that a kind was wrong; the log line adds
      // which kind was found.
      void log_wrong_kind(const std::type_info &found, const std::type_info &expected)
      {
        MERROR("wrong variant type: " << cryptonote::type_name_of(found) << ", expected "
                                      << cryptonote::type_name_of(expected));
      }

      // With the overload below, this lets check_consistent_ins_outs_impl read both element types
      // through one name. Both return a reference into the argument, which has to outlive its use.
      const wallet2::tx_construction_data &construction_data_of(const wallet2::pending_tx &ptx)
      {
        return ptx.construction_data;
      }
      const wallet2::tx_construction_data &construction_data_of(const wallet2::tx_construction_data &cd) { return cd; }

      // One-time key and view tag of each output, in output order; the kind
      // of target must follow the view-tag choice of the construction data.
      std::vector<cryptonote::txout_to_tagged_key> outputs_of(const cryptonote::transaction &tx, bool use_view_tags)
      {
        std::vector<cryptonote::txout_to_tagged_key> ext_outputs;
        ext_outputs.reserve(tx.vout.size());
        for (const cryptonote::tx_out &out : tx.vout)
        {
          cryptonote::txout_to_tagged_key entry;
          if (use_view_tags)
          {
            // The pointer form of boost::get gives null on another kind instead of throwing, so
            // the kind that was found can be logged first. One output of the wrong kind is enough
            // to refuse the whole transaction.
            const cryptonote::txout_to_tagged_key *tagged = boost::get<cryptonote::txout_to_tagged_key>(&out.target);
            if (!tagged)
            {
              log_wrong_kind(out.target.type(), typeid(cryptonote::txout_to_tagged_key));
              ASSERT_MES_AND_THROW("sanity_check_pending_tx: outputs do not match the selected view-tag format");
            }
            entry = *tagged;
          }
          else
          {
            const cryptonote::txout_to_key *plain = boost::get<cryptonote::txout_to_key>(&out.target);
            if (!plain)
            {
              log_wrong_kind(out.target.type(), typeid(cryptonote::txout_to_key));
              ASSERT_MES_AND_THROW("sanity_check_pending_tx: outputs do not match the selected view-tag format");
            }
            entry.key = plain->key;
            // A placeholder, so that both kinds fit one vector. validate_tx_outs compares tags
            // only when the construction data asks for them, so this value is never held against a
            // derived tag.
            entry.view_tag = crypto::view_tag{};
          }
          ext_outputs.push_back(entry);
        }
        return ext_outputs;
      }

      // The amount keys open every output's amount: gone on every exit.
      struct wiped_key_vector
      {
        std::vector<rct::key> keys;
        ~wiped_key_vector()
        {
          if (!keys.empty())
            memwipe(keys.data(), keys.size() * sizeof(rct::key));
        }
      };

      // Does no range check of its own: callers have to establish real_output < outputs.size()
      // first. Both do, one in its matching loop, the other just before the call.
      const rct::ctkey &real_member_of(const cryptonote::tx_source_entry &src)
      {
        return src.outputs[static_cast<size_t>(src.real_output)].second;
      }

      // The extra's keys must be exactly the ones the secret keys give.
      void check_extra_keys(const std::vector<cryptonote::tx_extra_field> &fields, const crypto::public_key &tx_pub_key,
                            const std::vector<crypto::public_key> &additional_tx_pub_keys)
      {
        cryptonote::tx_extra_pub_key pub_key_field;
        // The receiver starts from the key in the extra when looking for outputs. If it differed
        // from the key the outputs were derived with, they could be well formed and still not be
        // found.
        CHECK_AND_ASSERT_THROW_MES(cryptonote::find_tx_extra_field_by_type(fields, pub_key_field),
                                   "sanity_check_pending_tx: tx_extra missing tx pub key");
        CHECK_AND_ASSERT_THROW_MES(pub_key_field.pub_key == tx_pub_key,
                                   "sanity_check_pending_tx: tx_extra unable to reproduce tx pubkey");
        if (additional_tx_pub_keys.empty())
          return;
        cryptonote::tx_extra_additional_pub_keys additional_field;
        CHECK_AND_ASSERT_THROW_MES(cryptonote::find_tx_extra_field_by_type(fields, additional_field),
                                   "sanity_check_pending_tx: tx_extra missing extra tx pub keys");
        // Has to come before the loop, which indexes both lists with the same i. The order counts
        // as well: key i belongs to output i.
        CHECK_AND_ASSERT_THROW_MES(additional_field.data.size() == additional_tx_pub_keys.size(),
                                   "sanity_check_pending_tx: tx_extra extra tx pub keys size mismatch");
        for (size_t i = 0; i < additional_tx_pub_keys.size(); ++i)
          CHECK_AND_ASSERT_THROW_MES(additional_field.data[i] == additional_tx_pub_keys[i],
                                     "sanity_check_pending_tx: tx_extra unable to reproduce extra tx pubkey");
      }

      // What the key-image text of a pending transaction must be: "<hex> "
      // per input, the last one followed by its space too.
      std::string key_images_text(const std::vector<crypto::key_image> &key_images)
      {
        std::string text;
        // One key image takes 67 characters: "<", 64 hex digits for 32 bytes, and "> ". Two inputs
        // therefore give 134, trailing space included.
        text.reserve(key_images.size() * 67);
        for (const crypto::key_image &ki : key_images)
          text += "<" + hex_of(ki) + "> ";
        return text;
      }

      // Version 1 carries plain amounts: the outputs must pay each address
      // what the user's destinations and the change add up to.
      void check_v1_destinations(const wallet2::pending_tx &ptx)
      {
        const wallet2::tx_construction_data &cd = ptx.construction_data;
        // Totals per address are compared, not single entries, because a payment may be cut into
        // several outputs. Asked for 5 to A and 4 to B with 3 of change to A, the totals are A 8
        // and B 4; outputs of 1 and 7 to A and 4 to B pass, while 9 to A does not.
        address_map<u128> split_sums, asked_sums;
        for (const cryptonote::tx_destination_entry &d : cd.splitted_dsts)
          split_sums[d.addr] += d.amount;
        // Zero change has no output of its own here. An entry for it would add an address that the
        // split side may lack and make the size comparison fail.
        if (ptx.change_dts.amount != 0)
          asked_sums[ptx.change_dts.addr] += ptx.change_dts.amount;
        for (const cryptonote::tx_destination_entry &d : ptx.dests)
          asked_sums[d.addr] += d.amount;

        // Together with the lookup of each split address below, equal sizes mean that the two
        // address sets are the same. Without it, an address that was asked for but never paid
        // would go unnoticed.
        CHECK_AND_ASSERT_THROW_MES(split_sums.size() == asked_sums.size(),
                                   "sanity_check_pending_tx: v1 dest inconsistency (size)");
        for (const auto &entry : split_sums)
        {
          const auto asked = asked_sums.find(entry.first);
          CHECK_AND_ASSERT_THROW_MES(asked != asked_sums.end(),
                                     "sanity_check_pending_tx: v1 dest inconsistency (addr matching)");
          CHECK_AND_ASSERT_THROW_MES(asked->second == entry.second,
                                     "sanity_check_pending_tx: v1 dest inconsistency (amount matching)");
          // Checked after the two totals have been found equal, so the bound holds for both sides
          // at once.
          CHECK_AND_ASSERT_THROW_MES(entry.second <= max_u64,
                                     "sanity_check_pending_tx: v1 dest error (amount out of bounds)");
        }
      }

      // The address text of a destination, when it parses, must say what the
      // entry says; an integrated one must carry the payment id in the extra.
      void check_destination_text(const wallet2::pending_tx &ptx, const cryptonote::tx_destination_entry &d,
                                  cryptonote::network_type nettype, bool tx_keys_unknown,
                                  const std::vector<cryptonote::tx_extra_field> &extra_fields,
                                  bool &seen_integrated)
      {
        // An integrated destination needs its text, because the entry's own address holds only the
        // two keys and the payment id is read from the text.
        CHECK_AND_ASSERT_THROW_MES(!(d.is_integrated && d.original.empty()),
                                   "sanity_check_pending_tx: integrated destination missing original address string");
        if (d.original.empty())
          return;

        std::string address_text, payment_id_text, description, recipient;
        uint64_t amount = 0;
        std::vector<std::string> unknown_parameters;
        std::string error;
        // The text may be a payment URI or a bare address. When it does not parse as a URI, the
        // whole text is taken as the address, and the id text is cleared so that nothing a failed
        // parse left behind is used.
        if (!wallet2::parse_uri(d.original, nettype, address_text, payment_id_text, amount, description, recipient,
                                unknown_parameters, error))
        {
          address_text = d.original;
          payment_id_text.clear();
        }

        // Stays empty unless the address itself carries an id; reconstruct_payment_id compares it
        // only when it is set.
        boost::optional<crypto::hash8> parsed_payment_id;
        cryptonote::address_parse_info info;
        // An alias or other name is not an address: it gets no string checks.
        if (cryptonote::get_account_address_from_str(info, nettype, address_text))
        {
          CHECK_AND_ASSERT_THROW_MES(info.is_subaddress == d.is_subaddress,
                                     "sanity_check_pending_tx: destination addr string mismatch - is_subaddress");
          // Works in both directions: an entry marked integrated needs an id in its address, and
          // an address with an id needs the mark. Otherwise an entry that had lost its mark would
          // return early below, and its id would never be looked for in the extra.
          CHECK_AND_ASSERT_THROW_MES(info.has_payment_id == d.is_integrated,
                                     "sanity_check_pending_tx: destination addr string mismatch - is_integrated");
          CHECK_AND_ASSERT_THROW_MES(info.address == d.addr,
                                     "sanity_check_pending_tx: destination addr string mismatch - address");
          if (info.has_payment_id)
          {
            // An id can come from the URI and from the integrated address. When only the address
            // has one, its hex becomes the text; when both do, they have to agree, as it would
            // otherwise be unclear which id the payment is meant to carry.
            const std::string id_hex = hex_of(info.payment_id);
            if (payment_id_text.empty())
              payment_id_text = id_hex;
            else
              CHECK_AND_ASSERT_THROW_MES(
                  payment_id_text == id_hex,
                  "sanity_check_pending_tx: destination addr string mismatch - internal payment id inconsistency");
            parsed_payment_id = info.payment_id;
          }
        }

        if (!d.is_integrated)
          return;
        // The flag is shared by all destinations of one transaction, whose extra is read for a
        // single encrypted id. Two outputs to the same integrated address count as two and are
        // refused as well.
        CHECK_AND_ASSERT_THROW_MES(!seen_integrated, "sanity_check_pending_tx: more than one integrated address detected");
        if (!payment_id_text.empty())
        {
          // Left empty when the keys are unknown, which makes reconstruct_payment_id stop before
          // the step that has to encrypt.
          boost::optional<crypto::secret_key> tx_key;
          if (!tx_keys_unknown)
            tx_key = ptx.tx_key;
          reconstruct_payment_id(payment_id_text, parsed_payment_id, ptx.change_dts.addr,
                                 ptx.construction_data.splitted_dsts, tx_key, extra_fields);
        }
        seen_integrated = true;
      }
    }

    // ------------------------------------------------------------ outputs

    void validate_tx_outs(const wallet2::pending_tx &ptx, const std::vector<cryptonote::txout_to_tagged_key> &ext_outputs,
                          const crypto::secret_key &view_secret_key, const cryptonote::tx_destination_entry &change_dts,
                          const std::vector<cryptonote::tx_destination_entry> &dests, const crypto::secret_key &tx_key,
                          const std::vector<crypto::secret_key> &additional_tx_keys, crypto::public_key &tx_pub_key,
                          std::vector<crypto::public_key> &additional_tx_pub_keys)
    {
      // Derives each output again from its destination and the secret transaction keys, then
      // compares the result with what the transaction holds. dests has to be in output order,
      // since the index i enters the derivation: the right destinations in another order fail too.
      const cryptonote::transaction &tx = ptx.tx;
      const size_t n = tx.vout.size();
      // Both are results for the caller, who holds them against the extra. They are reset first
      // because the list is filled in the course of the loop, and old entries would shift the new
      // ones.
      tx_pub_key = crypto::null_pkey;
      additional_tx_pub_keys.clear();

      CHECK_AND_ASSERT_THROW_MES(dests.size() == n, "validate_tx_outs: dests size mismatch");
      CHECK_AND_ASSERT_THROW_MES(ext_outputs.size() == n, "validate_tx_outs: ext_outputs size mismatch");
      // Transactions other than version 1 hide their amounts, and the loop reads ecdhInfo[i] and
      // outPk[i] for every output. The sizes therefore have to be settled before it starts.
      if (tx.version != 1)
      {
        CHECK_AND_ASSERT_THROW_MES(tx.rct_signatures.ecdhInfo.size() == n, "validate_tx_outs: ecdhInfo size mismatch");
        CHECK_AND_ASSERT_THROW_MES(tx.rct_signatures.outPk.size() == n, "validate_tx_outs: outPk size mismatch");
      }

      const boost::optional<cryptonote::account_public_address> change_addr = change_dts.addr;
      size_t num_stdaddresses = 0, num_subaddresses = 0;
      cryptonote::account_public_address single_dest_subaddress{};
      cryptonote::classify_addresses(dests, change_addr, num_stdaddresses, num_subaddresses, single_dest_subaddress);

      // One shared transaction key cannot serve a subaddress next to other recipients. One
      // subaddress alone needs no extra keys, nor do three standard addresses; one subaddress with
      // one standard address does, and so do two subaddresses.
      const bool need_additional_tx_keys = num_subaddresses > 0 && (num_stdaddresses > 0 || num_subaddresses > 1);
      // Either one extra key for each destination or none at all. Surplus keys are refused too,
      // since the derivation would not use them and nothing else would show that they are there.
      CHECK_AND_ASSERT_THROW_MES(need_additional_tx_keys ? additional_tx_keys.size() == dests.size()
                                                         : additional_tx_keys.empty(),
                                 "validate_tx_outs: additional tx keys invalid size");

      // For a lone subaddress the public key is the secret times that address's spend key D,
      // otherwise times the base point G. A subaddress's view key is itself a multiple of D, so
      // only the first form lets its owner arrive at the same shared secret.
      if (num_stdaddresses == 0 && num_subaddresses == 1)
        tx_pub_key = rct::rct2pk(
            rct::scalarmultKey(rct::pk2rct(single_dest_subaddress.m_spend_public_key), rct::sk2rct(tx_key)));
      else
        tx_pub_key = rct::rct2pk(rct::scalarmultBaseKey(rct::sk2rct(tx_key)));

      // Only the view key is needed, for the change; account_keys keeps its
      // secrets in locked memory and wipes them when it goes.
      cryptonote::account_keys sender;
      sender.m_view_secret_key = view_secret_key;
      sender.set_device(hw::get_device("default"));

      wiped_key_vector amount_keys_holder;
      std::vector<rct::key> &amount_keys = amount_keys_holder.keys;
      for (size_t i = 0; i < n; ++i)
      {
        hw::core::device_default hwdev;
        crypto::public_key one_time_key;
        crypto::view_tag view_tag{};
        // A single call yields the one-time key, the view tag and the amount key for output i.
        // tx_pub_key has to be final by now, as it is an input here.
        CHECK_AND_ASSERT_THROW_MES(hwdev.generate_output_ephemeral_keys(
                                       tx.version, sender, tx_pub_key, tx_key, dests[i], change_addr, i,
                                       need_additional_tx_keys, additional_tx_keys, additional_tx_pub_keys,
                                       amount_keys, one_time_key, ptx.construction_data.use_view_tags, view_tag),
                                   "validate_tx_outs: failed to generate output ephemeral key");
        // The one-time key depends on the address, the index and the transaction key together.
        // Equality therefore shows that this output pays dests[i]; had two different destinations
        // been swapped, both of their outputs would fail.
        CHECK_AND_ASSERT_THROW_MES(one_time_key == ext_outputs[i].key,
                                   "validate_tx_outs: failed reproducing onetime address");
        if (ptx.construction_data.use_view_tags)
          CHECK_AND_ASSERT_THROW_MES(view_tag == ext_outputs[i].view_tag, "validate_tx_outs: failed reproducing view tag");

        if (tx.version == 1)
        {
          // The amount of a version 1 output is plain, so this comparison settles it. The loop
          // then moves on, as there is no encoded amount or commitment to rebuild.
          CHECK_AND_ASSERT_THROW_MES(dests[i].amount == tx.vout[i].amount,
                                     "validate_tx_outs: v1 tx output amount doesn't match destination amount");
          continue;
        }
        CHECK_AND_ASSERT_THROW_MES(i < amount_keys.size(), "validate_tx_outs: failed to generate output ephemeral key");
        // The mask opens the output's commitment: wiped with the tuple.
        tools::scrubbed<rct::ecdhTuple> expected;
        expected.mask = rct::key{};
        expected.amount = rct::d2h(dests[i].amount);
        // Decoding serves as encoding here. In the short format the amount is masked by XOR, which
        // is its own inverse, so feeding in the plain amount gives the masked one. The same call
        // also derives the commitment mask from the amount key, which the commitment check needs.
        rct::ecdhDecode(expected, amount_keys[i], true);
        CHECK_AND_ASSERT_THROW_MES(same_key(expected.amount, tx.rct_signatures.ecdhInfo[i].amount),
                                   "validate_tx_outs: failed reproducing encoded amount");
        // The encoded amount is only what the recipient will read; the commitment is what the
        // network balances. Both have to be rebuilt from the same dests[i].amount, or an output
        // could announce 5 and commit to 3.
        CHECK_AND_ASSERT_THROW_MES(same_key(rct::commit(dests[i].amount, expected.mask), tx.rct_signatures.outPk[i].mask),
                                   "validate_tx_outs: failed reproducing amount commitment");
      }
    }

    // Follows the id from its text to the chain: the text is parsed, held against the id taken
    // from the address, encrypted for the recipient and compared with the bytes in the extra. Each
    // disagreement throws; a normal return is the only sign of success.
    void reconstruct_payment_id(const std::string &payment_id, const boost::optional<crypto::hash8> &parsed_payment_id,
                                const cryptonote::account_public_address &change_addr,
                                const std::vector<cryptonote::tx_destination_entry> &dests,
                                boost::optional<crypto::secret_key> tx_key,
                                const std::vector<cryptonote::tx_extra_field> &extra_fields)
    {
      // The id is encrypted under a secret shared with one recipient, so there has to be exactly
      // one view key to use. The change address is passed along so that the change output does not
      // count as a second recipient.
      const crypto::public_key view_key = cryptonote::get_single_destination_view_public_key(dests, change_addr);
      CHECK_AND_ASSERT_THROW_MES(view_key != crypto::null_pkey,
                                 "reconstruct_payment_id: encrypted payment IDs must only be in txs with one destination");

      // Only the first nonce: an id hidden in a later one is not what a
      // receiver's wallet would read.
      cryptonote::tx_extra_nonce nonce;
      crypto::hash8 encrypted_id{};
      CHECK_AND_ASSERT_THROW_MES(cryptonote::find_tx_extra_field_by_type(extra_fields, nonce) &&
                                     cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(nonce.nonce, encrypted_id),
                                 "reconstruct_payment_id: expected payment id is missing");

      // The text has to parse even when an address already supplied the id, because it may have
      // come from a URI and is what gets encrypted below.
      crypto::hash8 id{};
      CHECK_AND_ASSERT_THROW_MES(wallet2::parse_short_payment_id(payment_id, id),
                                 "reconstruct_payment_id: failed parsing short payment id from integrated address");
      if (parsed_payment_id)
        CHECK_AND_ASSERT_THROW_MES(*parsed_payment_id == id,
                                   "reconstruct_payment_id: did not extract the same parsed payment id");
      // Encryption needs the secret transaction key. Without it, what has been established is that
      // the extra holds an encrypted id and that the expected id is well formed, not that the two
      // belong together.
      if (!tx_key)
        return;

      hw::core::device_default hwdev;
      // Encryption overwrites its argument, so it works on a copy.
      crypto::hash8 reencrypted = id;
      CHECK_AND_ASSERT_THROW_MES(hwdev.encrypt_payment_id(reencrypted, view_key, *tx_key) && reencrypted == encrypted_id,
                                 "reconstruct_payment_id: failed encrypting payment id");
    }

    // ------------------------------------------------ the pending transaction

    void sanity_check_pending_tx(const wallet2::pending_tx &ptx, cryptonote::network_type nettype,
                                 const cryptonote::account_keys &keys, const subaddress_map &subaddresses,
                                 const std::vector<wallet2::transfer_details> &transfers, bool tx_keys_unknown,
                                 const boost::optional<key_image_resolver> &ki_resolver, bool read_only)
    {
      // Later steps rest on earlier ones: sizes are settled before lists are indexed in parallel,
      // and sources are put in the order of the selected transfers before the two are compared
      // pairwise. Moving a block can turn a clean refusal into a read out of range.
      const cryptonote::transaction &tx = ptx.tx;
      const wallet2::tx_construction_data &cd = ptx.construction_data;

      const std::vector<cryptonote::txout_to_tagged_key> ext_outputs = outputs_of(tx, cd.use_view_tags);
      // splitted_dsts[n] stands for tx.vout[n] from here on, both in validate_tx_outs and in the
      // version 1 amount check further down.
      CHECK_AND_ASSERT_THROW_MES(cd.splitted_dsts.size() == tx.vout.size(),
                                 "sanity_check_pending_tx: destination vecs are inconsistent");
      // A changed unlock time would leave addresses and amounts intact and still keep the
      // recipient or the change from spending.
      CHECK_AND_ASSERT_THROW_MES(cd.unlock_time == tx.unlock_time,
                                 "sanity_check_pending_tx: unlock_time differs from construction data");

      std::vector<cryptonote::tx_extra_field> extra_fields;
      CHECK_AND_ASSERT_THROW_MES(cryptonote::parse_tx_extra(tx.extra, extra_fields),
                                 "sanity_check_pending_tx: ptx.tx.extra extraction failure");

      // Outputs can be derived again only with the transaction's secret keys. A caller without
      // them skips this block, while the checks on inputs, destinations and balance below still
      // run.
      if (!tx_keys_unknown)
      {
        crypto::public_key tx_pub_key;
        std::vector<crypto::public_key> additional_tx_pub_keys;
        validate_tx_outs(ptx, ext_outputs, keys.m_view_secret_key, cd.change_dts, cd.splitted_dsts, ptx.tx_key,
                         ptx.additional_tx_keys, tx_pub_key, additional_tx_pub_keys);
        check_extra_keys(extra_fields, tx_pub_key, additional_tx_pub_keys);
      }

      // ---- inputs
      std::vector<crypto::key_image> key_images;
      // Runs parallel to key_images and input_offsets, all three indexed by position in tx.vin.
      // The offsets are pointers into the transaction, which stays unchanged for the whole call.
      std::vector<uint64_t> input_amounts;
      std::vector<const std::vector<uint64_t> *> input_offsets;
      key_images.reserve(tx.vin.size());
      for (const cryptonote::txin_v &in : tx.vin)
      {
        const cryptonote::txin_to_key *key_in = boost::get<cryptonote::txin_to_key>(&in);
        if (!key_in)
        {
          log_wrong_kind(in.type(), typeid(cryptonote::txin_to_key));
          ASSERT_MES_AND_THROW("sanity_check_pending_tx: all inputs are not txin_to_key");
        }
        key_images.push_back(key_in->k_image);
        input_amounts.push_back(key_in->amount);
        input_offsets.push_back(&key_in->key_offsets);
      }
      // Compared as text, so the order of the inputs and the trailing space count too.
      CHECK_AND_ASSERT_THROW_MES(key_images_text(key_images) == ptx.key_images,
                                 "sanity_check_pending_tx: failed reconstructing key_images field");
      {
        // A key image is fixed by the output it spends, so a repeated one means that the same
        // output is spent twice within this transaction.
        std::unordered_set<crypto::key_image> distinct(key_images.begin(), key_images.end());
        CHECK_AND_ASSERT_THROW_MES(distinct.size() == key_images.size(), "sanity_check_pending_tx: duplicate key images");
      }

      CHECK_AND_ASSERT_THROW_MES(!cd.sources.empty(), "sanity_check_pending_tx: tx has no inputs");
      CHECK_AND_ASSERT_THROW_MES(cd.sources.size() == tx.vin.size(), "sanity_check_pending_tx: source/vin size mismatch");
      CHECK_AND_ASSERT_THROW_MES(ptx.selected_transfers.size() == cd.sources.size(),
                                 "sanity_check_pending_tx: selected_transfers invalid size");
      // The list is kept twice, and order matters in the comparison. Once they are equal, either
      // copy can stand for the other below.
      CHECK_AND_ASSERT_THROW_MES(ptx.selected_transfers == cd.selected_transfers,
                                 "sanity_check_pending_tx: selected_transfers inconsistent");

      // ---- each selected transfer is the real member of one source
      std::vector<uint64_t> source_of_transfer;
      // Entry j will be the index of the source that spends selected transfer j. If transfers 7
      // and 3 are selected and the sources stand in the order 3, 7, it becomes 1, 0.
      source_of_transfer.reserve(ptx.selected_transfers.size());
      std::unordered_set<crypto::public_key> spent_keys;
      for (const size_t k : ptx.selected_transfers)
      {
        CHECK_AND_ASSERT_THROW_MES(k < transfers.size(), "sanity_check_pending_tx: invalid transfers index");
        const wallet2::transfer_details &td = transfers[k];
        const crypto::public_key output_key = td.get_public_key();
        for (size_t s = 0; s < cd.sources.size(); ++s)
        {
          const cryptonote::tx_source_entry &src = cd.sources[s];
          // Comes before the real member is indexed. Each source that ends up matched has passed
          // it, which real_member_of relies on later.
          CHECK_AND_ASSERT_THROW_MES(src.real_output < src.outputs.size(),
                                     "sanity_check_pending_tx: ring sig index " << src.real_output
                                                                               << " out of input set size "
                                                                               << src.outputs.size());
          const cryptonote::tx_source_entry::output_entry &real = src.outputs[static_cast<size_t>(src.real_output)];
          // Global index, amount and one-time key all have to agree, so a source cannot claim one
          // of the wallet's outputs under another amount or position. The break takes at most one
          // source for each transfer, which lets the size check after the loop count the matched
          // transfers.
          if (real.first == td.m_global_output_index && src.amount == td.m_amount &&
              rct::rct2pk(real.second.dest) == output_key)
          {
            source_of_transfer.push_back(s);
            break;
          }
        }
        // Distinct keys also mean that no two transfers can match the same source, since a source
        // has one real key. With equal counts, source_of_transfer is then a true permutation, as
        // apply_permutation needs.
        CHECK_AND_ASSERT_THROW_MES(spent_keys.insert(output_key).second, "sanity_check_pending_tx: duplicate input pubkey");
      }
      CHECK_AND_ASSERT_THROW_MES(source_of_transfer.size() == cd.sources.size(),
                                 "sanity_check_pending_tx: global index mismatch between sources and tx");
      std::vector<cryptonote::tx_source_entry> sources = cd.sources;
      // Afterwards sources[j] belongs to selected_transfers[j]. With 1, 0 from the example above,
      // the two sources change places. The work is done on a copy, as cd is const and keeps its
      // own order.
      tools::apply_permutation(source_of_transfer, sources);

      CHECK_AND_ASSERT_THROW_MES(ptx.selected_transfers.size() == key_images.size(),
                                 "sanity_check_pending_tx: extracted key images size mismatch to selected transfers");

      // ---- each key image is the image of one selected transfer
      std::unordered_map<size_t, size_t> input_of_transfer;
      // The inputs may stand in another order than the selected transfers. The resolver gives the
      // key image of a transfer, and by it each input finds its transfer; input_of_transfer maps
      // position j in the selection to position i in tx.vin.
      if (ki_resolver)
      {
        size_t matched = 0;
        for (size_t i = 0; i < key_images.size(); ++i)
        {
          for (size_t j = 0; j < ptx.selected_transfers.size(); ++j)
          {
            // The resolver takes the index into the wallet's transfers, not the position j in the
            // selection, whereas the map below is keyed by j.
            if ((*ki_resolver)(ptx.selected_transfers[j]) == key_images[i])
            {
              input_of_transfer[j] = i;
              ++matched;
              break;
            }
          }
        }
        // A resolver that answers one transfer for two inputs leaves another
        // transfer without its input: that is the same mismatch.
        CHECK_AND_ASSERT_THROW_MES(matched == ptx.selected_transfers.size() &&
                                       input_of_transfer.size() == ptx.selected_transfers.size(),
                                   "sanity_check_pending_tx: ki mismatch between selected transfers and tx");
      }

      u128 input_sum = 0;
      for (size_t j = 0; j < ptx.selected_transfers.size(); ++j)
      {
        const cryptonote::tx_source_entry &src = sources[j];
        const wallet2::transfer_details &td = transfers[ptx.selected_transfers[j]];

        CHECK_AND_ASSERT_THROW_MES(!(tx.version == 1 && src.rct),
                                   "sanity_check_pending_tx: rct sources not allowed for v1 txs");
        // An amount that was never hidden is committed with mask one, giving G + amount * H, so a
        // plain ring member can be checked by the same formula as a hidden one.
        const rct::key expected_commitment = rct::commit(src.amount, tx.version > 1 ? src.mask : rct::identity());
        CHECK_AND_ASSERT_THROW_MES(!(tx.version > 1 && !src.rct && !same_key(src.mask, rct::identity())),
                                   "sanity_check_pending_tx: pre-rct input in > v1 tx has non-identity mask recorded");
        // Ties the amount the source claims to the real ring member: a wrong amount or mask does
        // not open the recorded commitment. Only after this does src.amount count towards the
        // input sum.
        CHECK_AND_ASSERT_THROW_MES(same_key(real_member_of(src).mask, expected_commitment),
                                   "sanity_check_pending_tx: failed reproducing real input's amount commitment");
        // A read-only check may look at a transaction whose inputs are already marked spent or
        // frozen, so these two marks matter only when it is still to be used.
        if (!read_only)
        {
          CHECK_AND_ASSERT_THROW_MES(!td.m_spent, "sanity_check_pending_tx: non-read-only transfer - is marked as spent");
          CHECK_AND_ASSERT_THROW_MES(!td.m_frozen,
                                     "sanity_check_pending_tx: non-read-only transfer - is marked as frozen");
        }
        CHECK_AND_ASSERT_THROW_MES(td.m_rct == src.rct, "sanity_check_pending_tx: transfer - 'is rct' mismatch");
        CHECK_AND_ASSERT_THROW_MES(td.m_internal_output_index == src.real_output_in_tx_index,
                                   "sanity_check_pending_tx: transfer - input's output-set index mismatch");
        // An identity mask in the transfer passes with every source mask. The source's mask has
        // already been held against the ring member's commitment just above.
        CHECK_AND_ASSERT_THROW_MES(same_key(td.m_mask, rct::identity()) || same_key(td.m_mask, src.mask),
                                   "sanity_check_pending_tx: transfer - mask mismatch");
        input_sum += src.amount;

        if (ki_resolver)
        {
          const size_t i = input_of_transfer.at(j);
          // A ringct input shows 0 on the chain, a plain one its real amount: a source of 5 has to
          // appear as 0 with rct set and as 5 without it. This sits under the resolver because
          // only the resolver tells which input belongs to source j.
          CHECK_AND_ASSERT_THROW_MES(input_amounts[i] == (src.rct ? 0 : src.amount),
                                     "sanity_check_pending_tx: amount extracted from inputs is wrong");
          // Offsets are stored as the first index followed by differences: 100, 5, 20 stands for
          // the outputs 100, 105 and 125. The ring is compared in that absolute form, and the size
          // is compared first so that the loop stays within both lists.
          const std::vector<uint64_t> absolute = cryptonote::relative_output_offsets_to_absolute(*input_offsets[i]);
          bool same_ring = absolute.size() == src.outputs.size();
          for (size_t m = 0; same_ring && m < absolute.size(); ++m)
            same_ring = absolute[m] == src.outputs[m].first;
          CHECK_AND_ASSERT_THROW_MES(same_ring, "sanity_check_pending_tx: key offsets mismatch");
        }
      }
      CHECK_AND_ASSERT_THROW_MES(input_sum <= max_u64, "sanity_check_pending_tx: input amount > 2^64 - 1");

      // ---- the change stays with the sender
      const bool change_is_ours =
          static_cast<bool>(cryptonote::find_subaddress_index_of_address(ptx.change_dts.addr, subaddresses, keys));
      for (const cryptonote::tx_destination_entry &d : cd.splitted_dsts)
      {
        if (d.amount == 0)
        {
          // A zero output is allowed only from version 2 on, where it can serve as filler. It
          // skips the ownership test below, so the address of an empty change output need not be
          // the sender's.
          CHECK_AND_ASSERT_THROW_MES(tx.version >= 2,
                                     "sanity_check_pending_tx: Destination with wrong amount: " << d.amount);
          continue;
        }
        // Goes by address, not by position, so each non-zero output to the change address is
        // covered, whether it is the change itself or a payment to the same place.
        CHECK_AND_ASSERT_THROW_MES(!((d.addr == ptx.change_dts.addr) && !change_is_ours),
                                   "sanity_check_pending_tx: Non-zero amount change address is not recognized as "
                                   "belonging to the sender account");
      }
      // The output derivation above used the construction data's copy of the change, the ownership
      // test the pending transaction's. Equality here makes both results speak of the same change.
      CHECK_AND_ASSERT_THROW_MES(cd.change_dts == ptx.change_dts, "sanity_check_pending_tx: change_dts inconsistent");
      CHECK_AND_ASSERT_THROW_MES(cd.dests == ptx.dests, "sanity_check_pending_tx: destination vecs are inconsistent");

      // ---- the outputs are the destinations asked for, and nothing else
      std::list<cryptonote::tx_destination_entry> expected;
      if (tx.version == 1)
      {
        // For version 1 this list is the split list itself, so the matching loop below cannot fail
        // on it. The comparison with what was asked for is made per address by
        // check_v1_destinations.
        expected.assign(cd.splitted_dsts.begin(), cd.splitted_dsts.end());
        check_v1_destinations(ptx);
      }
      else
      {
        // One output for each destination, with no splitting. Three destinations without change
        // expect 3 outputs, two with change also 3, and one without change 2, the second being the
        // empty change.
        expected.assign(ptx.dests.begin(), ptx.dests.end());
        // A single-destination transaction always carries a change output,
        // possibly of zero, so that the recipient's output is not the only one.
        if (ptx.change_dts.amount != 0 || ptx.dests.size() == 1)
          expected.push_back(ptx.change_dts);
        CHECK_AND_ASSERT_THROW_MES(expected.size() == cd.splitted_dsts.size(),
                                   "sanity_check_pending_tx: failed checking splitted_dsts size");
        CHECK_AND_ASSERT_THROW_MES(tx.rct_signatures.ecdhInfo.size() == expected.size(),
                                   "sanity_check_pending_tx: ecdhInfo size mismatch");
        CHECK_AND_ASSERT_THROW_MES(tx.rct_signatures.outPk.size() == expected.size(),
                                   "sanity_check_pending_tx: outPk size mismatch");
      }

      bool seen_integrated = false;
      std::unordered_map<crypto::public_key, const cryptonote::tx_destination_entry *> by_spend_key;
      u128 output_sum = 0;
      for (size_t n = 0; n < cd.splitted_dsts.size(); ++n)
      {
        const cryptonote::tx_destination_entry &d = cd.splitted_dsts[n];
        check_destination_text(ptx, d, nettype, tx_keys_unknown, extra_fields, seen_integrated);

        // Each match is removed from the list further down, so duplicates are counted: two equal
        // outputs need two equal expected entries. A list is used because the iterator has to stay
        // valid until the erase.
        const auto match = std::find(expected.begin(), expected.end(), d);
        CHECK_AND_ASSERT_THROW_MES(match != expected.end(),
                                   "sanity_check_pending_tx: failed checking splitted_dsts consistency");
        CHECK_AND_ASSERT_THROW_MES(cryptonote::check_account_address_keys(d.addr),
                                   "sanity_check_pending_tx: invalid destination address keys");

        // Keyed by the spend key alone, unlike address_map, so that two addresses differing only
        // in their view key meet here and are refused. The stored pointers lead into
        // cd.splitted_dsts and not into expected, whose entries disappear during the loop.
        const auto earlier = by_spend_key.emplace(d.addr.m_spend_public_key, &d);
        if (!earlier.second)
        {
          const cryptonote::tx_destination_entry &first = *earlier.first->second;
          CHECK_AND_ASSERT_THROW_MES(first.addr == d.addr,
                                     "sanity_check_pending_tx: destinations have duplicate spend keys but not "
                                     "duplicate view keys");
          CHECK_AND_ASSERT_THROW_MES(first.is_subaddress == d.is_subaddress,
                                     "sanity_check_pending_tx: duplicate destinations do not have matching subaddress "
                                     "designations");
        }
        expected.erase(match);

        if (tx.version == 1)
          CHECK_AND_ASSERT_THROW_MES(d.amount == tx.vout[n].amount,
                                     "sanity_check_pending_tx: v1 tx output amount doesn't match destination amount");
        output_sum += d.amount;
      }
      // Whatever is left was asked for but has no output.
      CHECK_AND_ASSERT_THROW_MES(expected.empty(), "sanity_check_pending_tx: failed checking splitted_dsts consistency");

      // ---- balance
      if (tx.version > 1)
        CHECK_AND_ASSERT_THROW_MES(ptx.fee == tx.rct_signatures.txnFee,
                                   "sanity_check_pending_tx: inconsistent fee for tx.v > 1 transaction");
      // With the dust folded into the fee, the fee is at least as large as the dust; a smaller one
      // means that the two records do not belong together.
      if (ptx.dust_added_to_fee)
        CHECK_AND_ASSERT_THROW_MES(ptx.fee >= ptx.dust,
                                   "sanity_check_pending_tx: invalid dust amount when dust added to fee");
      // The fee is added in 128 bits as well, so it cannot wrap the total back into range. Inputs
      // of 10 balance with outputs of 7 and 2 and a fee of 1; a fee of 2 gives 11 and is refused.
      const u128 spent = output_sum + ptx.fee;
      CHECK_AND_ASSERT_THROW_MES(spent <= max_u64, "sanity_check_pending_tx: output amount > 2^64 - 1");
      CHECK_AND_ASSERT_THROW_MES(spent == input_sum, "sanity_check_pending_tx: output amount != input amount");
    }

    void sanity_check_pending_txes(const std::vector<wallet2::pending_tx> &ptxs, cryptonote::network_type nettype,
                                   const cryptonote::account_keys &keys, const subaddress_map &subaddresses,
                                   const std::vector<wallet2::transfer_details> &transfers, bool tx_keys_unknown,
                                   const boost::optional<key_image_resolver> &ki_resolver, bool read_only)
    {
      // Looks across the set first: two transactions spending the same output can each be in order
      // on their own, and only the shared view shows the clash.
      check_consistent_ins_outs_impl(ptxs);
      for (const wallet2::pending_tx &ptx : ptxs)
        sanity_check_pending_tx(ptx, nettype, keys, subaddresses, transfers, tx_keys_unknown, ki_resolver, read_only);
    }

    // ------------------------------------------------------- construction data

    template <class T>
    bool check_consistent_ins_outs_impl(const std::vector<T> &elements)
    {
      // Both containers live across all elements, so a repeat is caught within one transaction as
      // well as between two. The function either throws or returns true.
      std::unordered_set<crypto::public_key> real_input_keys;
      address_map<bool> designations;
      u128 input_sum = 0;
      for (const T &element : elements)
      {
        const wallet2::tx_construction_data &cd = construction_data_of(element);
        for (const cryptonote::tx_source_entry &src : cd.sources)
        {
          CHECK_AND_ASSERT_THROW_MES(src.real_output < src.outputs.size(),
                                     "check_consistent_ins_outs: ring sig index " << src.real_output
                                                                                 << " out of input set size "
                                                                                 << src.outputs.size());
          CHECK_AND_ASSERT_THROW_MES(real_input_keys.insert(rct::rct2pk(real_member_of(src).dest)).second,
                                     "check_consistent_ins_outs: duplicate input pubkey");
          input_sum += src.amount;
        }
        for (const cryptonote::tx_destination_entry &d : cd.splitted_dsts)
        {
          // emplace keeps the flag of the first occurrence, and later ones are compared with it.
          // The flag steers how keys are derived, so one address cannot be a subaddress in one
          // place and a standard address in another.
          const auto seen = designations.emplace(d.addr, d.is_subaddress);
          CHECK_AND_ASSERT_THROW_MES(seen.second || seen.first->second == d.is_subaddress,
                                     "check_consistent_ins_outs: duplicate destinations do not have matching "
                                     "subaddress designations");
        }
      }
      // The bound applies to the inputs of the whole set, not to each transaction: two
      // transactions of 2^63 each are refused together.
      CHECK_AND_ASSERT_THROW_MES(input_sum <= max_u64, "check_consistent_ins_outs: tx set input amount > 2^64 - 1");
      return true;
    }

    // The template's body is in this source file only, so other files can link against just the
    // two element types instantiated here. A further type needs its own line and an overload of
    // construction_data_of.
    template bool check_consistent_ins_outs_impl<wallet2::pending_tx>(const std::vector<wallet2::pending_tx> &);
    template bool check_consistent_ins_outs_impl<wallet2::tx_construction_data>(
        const std::vector<wallet2::tx_construction_data> &);

    bool check_consistent_ins_outs(const std::vector<wallet2::pending_tx> &ptxs)
    {
      return check_consistent_ins_outs_impl(ptxs);
    }

    bool check_consistent_ins_outs(const std::vector<wallet2::tx_construction_data> &cds)
    {
      return check_consistent_ins_outs_impl(cds);
    }

    void sanity_check_tx_construction_data(const wallet2::tx_construction_data &cd)
    {
      // Construction data alone states no fee, so the balance can only be an inequality: sources
      // of 10 against destinations of 9 pass and leave 1 over, while destinations of 11 are
      // refused.
      u128 source_sum = 0, destination_sum = 0, to_change = 0;
      for (const cryptonote::tx_source_entry &src : cd.sources)
        source_sum += src.amount;
      for (const cryptonote::tx_destination_entry &d : cd.splitted_dsts)
      {
        destination_sum += d.amount;
        if (d.addr == cd.change_dts.addr)
          to_change += d.amount;
      }
      CHECK_AND_ASSERT_THROW_MES(destination_sum <= source_sum,
                                 "sanity_check_tx_construction_data: output amount exceeds input amount");
      // More than the stated change is fine, because a user may also pay that address: change of 3
      // and a payment of 2 to it give 5. Less would mean that part of the stated change has no
      // output.
      CHECK_AND_ASSERT_THROW_MES(to_change >= cd.change_dts.amount,
                                 "sanity_check_tx_construction_data: change exceeds payment to change address");
    }

    void sanity_check_unsigned_tx(const wallet2::tx_construction_data &cd, const cryptonote::account_keys &keys,
                                  const subaddress_map &subaddresses)
    {
      sanity_check_tx_construction_data(cd);

      // Covers the case where the stated change is zero and a split destination still sends money
      // to the change address; ownership then has to be shown as well.
      const bool pays_change = std::any_of(cd.splitted_dsts.begin(), cd.splitted_dsts.end(),
                                           [&](const cryptonote::tx_destination_entry &d) {
                                             return d.amount != 0 && d.addr == cd.change_dts.addr;
                                           });
      // Nothing goes to the change address, so it does not matter whose it is.
      if (cd.change_dts.amount == 0 && !pays_change)
        return;
      if (cryptonote::find_subaddress_index_of_address(cd.change_dts.addr, subaddresses, keys))
        return;
      // The address may be missing from the lookup table, so the account's primary address, index
      // 0, is derived from the keys as a second way to recognise it. For account 2 that is the
      // pair {2, 0}; other indices of the account count only through the table.
      const cryptonote::account_public_address account_address =
          keys.get_device().get_subaddress(keys, {cd.subaddr_account, 0});
      CHECK_AND_ASSERT_THROW_MES(account_address == cd.change_dts.addr,
                                 "sanity_check_unsigned_tx: change address does not belong to the sender account");
    }

    void sanity_check_unsigned_txes(const std::vector<wallet2::tx_construction_data> &cds,
                                    const cryptonote::account_keys &keys, const subaddress_map &subaddresses)
    {
      // Spending one output in two transactions shows up only across the whole set, so this runs
      // before the checks on each one.
      check_consistent_ins_outs_impl(cds);
      for (const wallet2::tx_construction_data &cd : cds)
        sanity_check_unsigned_tx(cd, keys, subaddresses);
    }
  }
}
