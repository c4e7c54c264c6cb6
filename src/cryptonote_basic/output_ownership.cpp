/*
 * Decides which transaction outputs belong to an account and derives the one-time secret key and
 * key image needed to spend them. A scan takes the output's key and optional view tag, turns the
 * transaction public key and the view secret key into a shared derivation, rejects cheaply on the
 * tag and then confirms on the full key. If the main transaction key gives no match, the same test
 * is repeated with the additional key at the output's own index. The key image path first finds
 * the derivation and subaddress index that match, then rebuilds the one-time key from them and
 * compares it with the output key before making the image. The functions keep no state between
 * calls; curve work goes to the account's or caller's device, with a software path for view tags
 * when no device is given.
 */
#include "cryptonote_basic/output_ownership.h"

#include <string.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "crypto/crypto-ops.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device.hpp"
#include "hex.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Set after the includes because the log macros use the category in force where they expand, and a
// header may have defined another one.
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    // The identity point's encoding: what a derivation that failed becomes, so
    // that later derivations keep their positions.
    crypto::key_derivation identity_derivation()
    {
      // A point is encoded as its little-endian y coordinate, and the identity has y = 1, hence a
      // first byte of 1 followed by zeros.
      crypto::key_derivation d{};
      d.data[0] = 1;
      return d;
    }

    // A default-constructed key stands for an absent one; the key image code takes an absent spend
    // key as the sign of a view-only account.
    bool is_null_secret(const crypto::secret_key &key)
    {
      return key == crypto::secret_key();
    }

    // The slow hash makes each passphrase guess expensive. Encryption and decryption must both go
    // through this function, since they cancel only if they use the same scalar.
    crypto::hash passphrase_hash(const larch::wipeable_string &passphrase)
    {
      crypto::hash h;
      crypto::cn_slow_hash(passphrase.data(), passphrase.size(), h);
      return h;
    }
  }

  // The pointer form of boost::get yields null for another type instead of throwing, so the
  // alternatives can be tried in turn. On an unexpected target the result is false and
  // output_public_key is left as it was.
  bool get_output_public_key(const tx_out &out, crypto::public_key &output_public_key)
  {
    if (const txout_to_key *k = boost::get<txout_to_key>(&out.target))
    {
      output_public_key = k->key;
      return true;
    }
    if (const txout_to_tagged_key *k = boost::get<txout_to_tagged_key>(&out.target))
    {
      output_public_key = k->key;
      return true;
    }
    MERROR("Unexpected output target type found: " << type_name_of(out.target.type()));
    return false;
  }

  // None means the output carries no tag, which out_can_be_to_acc treats as "cannot rule it out",
  // not as a mismatch.
  boost::optional<crypto::view_tag> get_output_view_tag(const tx_out &out)
  {
    if (const txout_to_tagged_key *k = boost::get<txout_to_tagged_key>(&out.target))
      return k->view_tag;
    return boost::none;
  }

  void set_tx_out(uint64_t amount, const crypto::public_key &output_public_key, bool use_view_tags,
                  const crypto::view_tag &view_tag, tx_out &out)
  {
    out.amount = amount;
    if (use_view_tags)
      out.target = txout_to_tagged_key{output_public_key, view_tag};
    else
      out.target = txout_to_key{output_public_key};
  }

  // A cheap filter ahead of the full key derivation. True means only that the output is not ruled
  // out, so callers must still compare keys. A device failure also gives false and is told apart
  // from a plain mismatch only by the log.
  bool out_can_be_to_acc(const boost::optional<crypto::view_tag> &view_tag_opt,
                         const crypto::key_derivation &derivation, size_t output_index, hw::device *hwdev)
  {
    if (!view_tag_opt)
      return true;
    crypto::view_tag derived;
    if (hwdev)
    {
      if (!hwdev->derive_view_tag(derivation, output_index, derived))
      {
        MERROR("Failed to derive view tag");
        return false;
      }
    }
    else
      crypto::derive_view_tag(derivation, output_index, derived);
    return derived == *view_tag_opt;
  }

  // Rebuilds the one-time key the sender would have made for this account, from the derivation,
  // the output index and the account's public spend key, and compares it with the real one. Only
  // that one spend key is tried; matching against a table of subaddresses is the work of
  // is_out_to_acc_precomp. A failed derivation ends the test with false, while a mere mismatch
  // goes on to the additional keys.
  bool is_out_to_acc(const account_keys &acc, const crypto::public_key &output_public_key,
                     const crypto::public_key &tx_pub_key, const std::vector<crypto::public_key> &additional_tx_pub_keys,
                     size_t output_index, const boost::optional<crypto::view_tag> &view_tag_opt)
  {
    hw::device &hwdev = acc.get_device();
    crypto::key_derivation derivation;
    if (!hwdev.generate_key_derivation(tx_pub_key, acc.m_view_secret_key, derivation))
    {
      MERROR("Failed to generate key derivation");
      return false;
    }
    crypto::public_key pk;
    if (out_can_be_to_acc(view_tag_opt, derivation, output_index, &hwdev))
    {
      if (!hwdev.derive_public_key(derivation, output_index, acc.m_account_address.m_spend_public_key, pk))
      {
        MERROR("Failed to derive public key");
        return false;
      }
      if (pk == output_public_key)
        return true;
    }

    // A mismatch on the main key is not final: the output may be to a
    // subaddress, paid through the additional key of its index.
    if (additional_tx_pub_keys.empty())
      return false;
    // Additional keys are matched to outputs by position, so with two keys an output index of 2
    // has no key and must stop here, before the subscript below.
    if (output_index >= additional_tx_pub_keys.size())
    {
      MERROR("wrong number of additional tx pubkeys");
      return false;
    }
    if (!hwdev.generate_key_derivation(additional_tx_pub_keys[output_index], acc.m_view_secret_key, derivation))
    {
      MERROR("Failed to generate key derivation");
      return false;
    }
    if (!out_can_be_to_acc(view_tag_opt, derivation, output_index, &hwdev))
      return false;
    if (!hwdev.derive_public_key(derivation, output_index, acc.m_account_address.m_spend_public_key, pk))
    {
      MERROR("Failed to derive public key");
      return false;
    }
    return pk == output_public_key;
  }

  // Works backwards compared with is_out_to_acc: it removes the derivation's part from the output
  // key, which leaves the spend key the sender aimed at, and looks that up. One derivation thus
  // tests every address in the map at once, instead of one derivation of a key for each address.
  boost::optional<subaddress_receive_info> is_out_to_acc_precomp(
    const std::unordered_map<crypto::public_key, subaddress_index> &subaddresses,
    const crypto::public_key &out_key, const crypto::key_derivation &derivation,
    const std::vector<crypto::key_derivation> &additional_derivations, size_t output_index, hw::device &hwdev,
    const boost::optional<crypto::view_tag> &view_tag_opt)
  {
    crypto::public_key subaddress_spendkey;
    if (out_can_be_to_acc(view_tag_opt, derivation, output_index, &hwdev))
    {
      if (!hwdev.derive_subaddress_public_key(out_key, derivation, output_index, subaddress_spendkey))
      {
        MERROR("Failed to derive subaddress public key");
        return boost::none;
      }
      const auto found = subaddresses.find(subaddress_spendkey);
      // The derivation that matched is returned with the index, because the one-time secret key
      // must later be derived from that same one, main or additional.
      if (found != subaddresses.end())
        return subaddress_receive_info{found->second, derivation};
    }

    if (additional_derivations.empty())
      return boost::none;
    if (output_index >= additional_derivations.size())
    {
      MERROR("wrong number of additional derivations");
      return boost::none;
    }
    const crypto::key_derivation &additional = additional_derivations[output_index];
    if (!out_can_be_to_acc(view_tag_opt, additional, output_index, &hwdev))
      return boost::none;
    if (!hwdev.derive_subaddress_public_key(out_key, additional, output_index, subaddress_spendkey))
    {
      MERROR("Failed to derive subaddress public key");
      return boost::none;
    }
    const auto found = subaddresses.find(subaddress_spendkey);
    if (found != subaddresses.end())
      return subaddress_receive_info{found->second, additional};
    return boost::none;
  }

  bool lookup_acc_outs(const account_keys &acc, const transaction &tx, const crypto::public_key &tx_pub_key,
                       const std::vector<crypto::public_key> &additional_tx_pub_keys, std::vector<size_t> &outs,
                       uint64_t &money_transfered)
  {
    // Additional keys come either not at all or one for each output: a transaction with 3 outputs
    // may carry 0 or 3. Checking this first keeps every index in the loop within range.
    if (!additional_tx_pub_keys.empty() && additional_tx_pub_keys.size() != tx.vout.size())
    {
      MERROR("wrong number of additional pubkeys");
      return false;
    }
    // The total starts afresh, but outs is only appended to, so a caller that reuses the vector
    // keeps its old entries.
    money_transfered = 0;
    for (size_t i = 0; i < tx.vout.size(); ++i)
    {
      crypto::public_key output_public_key;
      // One unreadable output fails the whole scan; indices and amounts gathered from earlier
      // outputs stay in the results, so they count only when the return value is true.
      if (!get_output_public_key(tx.vout[i], output_public_key))
      {
        MERROR("unable to get output public key from transaction out");
        return false;
      }
      const boost::optional<crypto::view_tag> view_tag = get_output_view_tag(tx.vout[i]);
      if (is_out_to_acc(acc, output_public_key, tx_pub_key, additional_tx_pub_keys, i, view_tag))
      {
        outs.push_back(i);
        money_transfered += tx.vout[i].amount;
      }
    }
    return true;
  }

  bool lookup_acc_outs(const account_keys &acc, const transaction &tx, std::vector<size_t> &outs,
                       uint64_t &money_transfered)
  {
    // A null key means there is nothing to derive from; the call then returns false with outs and
    // the total untouched.
    const crypto::public_key tx_pub_key = get_tx_pub_key_from_extra(tx);
    if (tx_pub_key == crypto::null_pkey)
      return false;
    const std::vector<crypto::public_key> additional = get_additional_tx_pub_keys_from_extra(tx);
    return lookup_acc_outs(acc, tx, tx_pub_key, additional, outs, money_transfered);
  }

  bool generate_key_image_helper(const account_keys &ack,
                                 const std::unordered_map<crypto::public_key, subaddress_index> &subaddresses,
                                 const crypto::public_key &out_key, const crypto::public_key &tx_public_key,
                                 const std::vector<crypto::public_key> &additional_tx_public_keys,
                                 size_t real_output_index, keypair &in_ephemeral, crypto::key_image &ki,
                                 hw::device &hwdev)
  {
    crypto::key_derivation recv_derivation;
    // A failure here is not final, since the output may still be found through an additional key.
    // The identity placeholder lets the search go on.
    if (!hwdev.generate_key_derivation(tx_public_key, ack.m_view_secret_key, recv_derivation))
    {
      MWARNING("key image helper: failed to generate_key_derivation(" << tx_public_key << ", <viewkey>)");
      recv_derivation = identity_derivation();
    }

    std::vector<crypto::key_derivation> additional_recv_derivations;
    for (const crypto::public_key &additional : additional_tx_public_keys)
    {
      crypto::key_derivation d;
      if (!hwdev.generate_key_derivation(additional, ack.m_view_secret_key, d))
      {
        MWARNING("key image helper: failed to generate_key_derivation(" << additional << ", <viewkey>)");
        continue;
      }
      additional_recv_derivations.push_back(d);
    }

    // The lookup supplies both the derivation that fits and the subaddress index, and the precomp
    // variant needs the two as a matching pair.
    const boost::optional<subaddress_receive_info> info = is_out_to_acc_precomp(
      subaddresses, out_key, recv_derivation, additional_recv_derivations, real_output_index, hwdev);
    if (!info)
    {
      MERROR("key image helper: given output pubkey doesn't seem to belong to this address");
      return false;
    }
    return generate_key_image_helper_precomp(ack, out_key, info->derivation, real_output_index, info->index,
                                             in_ephemeral, ki, hwdev);
  }

  bool generate_key_image_helper_precomp(const account_keys &ack, const crypto::public_key &out_key,
                                         const crypto::key_derivation &recv_derivation, size_t real_output_index,
                                         const subaddress_index &received_index, keypair &in_ephemeral,
                                         crypto::key_image &ki, hw::device &hwdev)
  {
    // A device that returns true has done the whole job, and both results are taken as they are;
    // otherwise the steps below build them one by one.
    if (hwdev.compute_key_image(ack, out_key, recv_derivation, real_output_index, received_index, in_ephemeral, ki))
      return true;

    if (is_null_secret(ack.m_spend_secret_key))
    {
      // A view-only account cannot spend; its key image is made from the
      // zero key, so that the wallet still has a value to show.
      in_ephemeral.pub = out_key;
      in_ephemeral.sec = crypto::secret_key();
    }
    else
    {
      crypto::secret_key spend_skey;
      if (ack.m_multisig_keys.empty())
        spend_skey = ack.m_spend_secret_key;
      else
        for (const crypto::secret_key &k : ack.m_multisig_keys)
          sc_add(spend_skey.data, spend_skey.data, k.data);

      crypto::secret_key scalar_step1;
      // Gives the secret counterpart of derive_public_key: the scalar made from the derivation and
      // output index, plus the spend secret.
      hwdev.derive_secret_key(recv_derivation, real_output_index, spend_skey, scalar_step1);

      // Index (0, 0) is the main address, which needs no further term. Any other pair, such as (0,
      // 1), has its own secret offset that must be added to reach the output's key.
      const bool is_subaddress = received_index.major != 0 || received_index.minor != 0;
      crypto::secret_key subaddr_sk;
      crypto::secret_key scalar_step2;
      if (is_subaddress)
      {
        subaddr_sk = hwdev.get_subaddress_secret_key(ack.m_view_secret_key, received_index);
        hwdev.sc_secret_add(scalar_step2, scalar_step1, subaddr_sk);
      }
      else
        scalar_step2 = scalar_step1;
      in_ephemeral.sec = scalar_step2;

      if (ack.m_multisig_keys.empty())
      {
        // With a single full spend key the public key is computed from the secret just built, so
        // the comparison with out_key below also proves that secret.
        if (!hwdev.secret_key_to_public_key(in_ephemeral.sec, in_ephemeral.pub))
        {
          MERROR("Failed to derive public key");
          return false;
        }
      }
      else
      {
        // The one-time public key of a multisig account comes from its
        // public spend key; the secret sum is only its own share.
        if (!hwdev.derive_public_key(recv_derivation, real_output_index, ack.m_account_address.m_spend_public_key,
                                     in_ephemeral.pub))
        {
          MERROR("Failed to derive public key");
          return false;
        }
        // Adds on the public side the same subaddress offset that was added to the secret above;
        // without it the key would belong to the main address and fail the comparison.
        if (is_subaddress)
        {
          crypto::public_key subaddr_pk;
          if (!hwdev.secret_key_to_public_key(subaddr_sk, subaddr_pk))
          {
            MERROR("Failed to derive public key");
            return false;
          }
          add_public_key(in_ephemeral.pub, in_ephemeral.pub, subaddr_pk);
        }
      }

      // Stops a wrong derivation, index or account from yielding a key image for an output it does
      // not fit. The view-only branch skips this check because it copies out_key directly.
      if (in_ephemeral.pub != out_key)
      {
        MERROR("key image helper precomp: given output pubkey doesn't match the derived one");
        return false;
      }
    }

    // The image is the one-time secret times a point hashed from the one-time public key. For a
    // multisig account the secret is a share, so the image is partial too.
    hwdev.generate_key_image(in_ephemeral.pub, in_ephemeral.sec, ki);
    return true;
  }

  // Adds two encoded curve points. Both are decoded before anything is written, so AB may be the
  // same object as A, as the multisig code above relies on. Bytes that do not decode to a point
  // throw instead of returning an error.
  void add_public_key(crypto::public_key &AB, const crypto::public_key &A, const crypto::public_key &B)
  {
    ge_p3 B3, A3;
    if (ge_frombytes_vartime(&B3, B.data) != 0)
    {
      MWARNING("ge_frombytes_vartime failed at 96");
      throw std::runtime_error("ge_frombytes_vartime failed at 96");
    }
    if (ge_frombytes_vartime(&A3, A.data) != 0)
    {
      MWARNING("ge_frombytes_vartime failed at 97");
      throw std::runtime_error("ge_frombytes_vartime failed at 97");
    }
    ge_cached B2;
    // ge_add takes its second operand in cached form and returns an intermediate form, so
    // conversions are needed on both sides of the addition.
    ge_p3_to_cached(&B2, &B3);
    ge_p1p1 sum1;
    ge_add(&sum1, &A3, &B2);
    ge_p3 sum;
    ge_p1p1_to_p3(&sum, &sum1);
    ge_p3_tobytes(AB.data, &sum);
  }

  // Masks the key by adding the passphrase hash modulo the curve's group order. With a toy order
  // of 13, key 5 and hash 11 give 3, and decryption computes 3 - 11 = -8, which is 5 again.
  crypto::secret_key encrypt_key_with_passphrase(const crypto::secret_key &key, const larch::wipeable_string &passphrase)
  {
    const crypto::hash h = passphrase_hash(passphrase);
    crypto::secret_key out;
    sc_add(out.data, key.data, reinterpret_cast<const unsigned char *>(h.data));
    return out;
  }

  // Subtracts what encryption added. There is no checksum, so a wrong passphrase gives a different
  // scalar and no error; the caller has to check the result, for instance against a known public
  // key.
  crypto::secret_key decrypt_key_with_passphrase(const crypto::secret_key &key, const larch::wipeable_string &passphrase)
  {
    const crypto::hash h = passphrase_hash(passphrase);
    crypto::secret_key out;
    sc_sub(out.data, key.data, reinterpret_cast<const unsigned char *>(h.data));
    return out;
  }

  std::string short_hash_str(const crypto::hash &h)
  {
    std::string s = larch::to_hex::string(larch::span<const std::uint8_t>(h.data, sizeof(h.data)));
    if (s.size() != 64)
    {
      MERROR("wrong hash256 with string_tools::pod_to_hex conversion");
      return s;
    }
    // Keeps the first and last four bytes as hex, 8 + 4 + 8 = 20 characters. That is enough for a
    // log line but does not identify a hash uniquely.
    return s.substr(0, 8) + "...." + s.substr(56, 8);
  }
}
