// Finding an account's own outputs (with view tags and subaddresses) and
// deriving the one-time keys and key images needed to spend them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <boost/optional.hpp>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "wipeable_string.h"

namespace hw
{
  class device;
}

namespace cryptonote
{
  struct account_keys;

  struct keypair
  {
    crypto::public_key pub;
    crypto::secret_key sec;
  };

  struct subaddress_receive_info
  {
    subaddress_index index;
    crypto::key_derivation derivation;
  };

  // ---- output keys and view tags -------------------------------------------

  bool get_output_public_key(const tx_out &out, crypto::public_key &output_public_key);
  // Absent for outputs without a view tag.
  boost::optional<crypto::view_tag> get_output_view_tag(const tx_out &out);
  void set_tx_out(uint64_t amount, const crypto::public_key &output_public_key, bool use_view_tags,
                  const crypto::view_tag &view_tag, tx_out &out);

  // ---- ownership -----------------------------------------------------------

  // One hash that rejects most foreign outputs before any point arithmetic.
  // Without a device the tag is derived directly.
  bool out_can_be_to_acc(const boost::optional<crypto::view_tag> &view_tag_opt,
                         const crypto::key_derivation &derivation, size_t output_index, hw::device *hwdev = nullptr);

  bool is_out_to_acc(const account_keys &acc, const crypto::public_key &output_public_key,
                     const crypto::public_key &tx_pub_key, const std::vector<crypto::public_key> &additional_tx_pub_keys,
                     size_t output_index, const boost::optional<crypto::view_tag> &view_tag_opt = boost::none);

  // The derivations are computed by the caller once per transaction.
  boost::optional<subaddress_receive_info> is_out_to_acc_precomp(
    const std::unordered_map<crypto::public_key, subaddress_index> &subaddresses,
    const crypto::public_key &out_key, const crypto::key_derivation &derivation,
    const std::vector<crypto::key_derivation> &additional_derivations, size_t output_index, hw::device &hwdev,
    const boost::optional<crypto::view_tag> &view_tag_opt = boost::none);

  // Appends to `outs`; the additional keys must be empty or one per output.
  bool lookup_acc_outs(const account_keys &acc, const transaction &tx, const crypto::public_key &tx_pub_key,
                       const std::vector<crypto::public_key> &additional_tx_pub_keys, std::vector<size_t> &outs,
                       uint64_t &money_transfered);
  // Takes the transaction public keys from the extra field.
  bool lookup_acc_outs(const account_keys &acc, const transaction &tx, std::vector<size_t> &outs,
                       uint64_t &money_transfered);

  // ---- spending keys -------------------------------------------------------

  bool generate_key_image_helper(const account_keys &ack,
                                 const std::unordered_map<crypto::public_key, subaddress_index> &subaddresses,
                                 const crypto::public_key &out_key, const crypto::public_key &tx_public_key,
                                 const std::vector<crypto::public_key> &additional_tx_public_keys,
                                 size_t real_output_index, keypair &in_ephemeral, crypto::key_image &ki,
                                 hw::device &hwdev);
  bool generate_key_image_helper_precomp(const account_keys &ack, const crypto::public_key &out_key,
                                         const crypto::key_derivation &recv_derivation, size_t real_output_index,
                                         const subaddress_index &received_index, keypair &in_ephemeral,
                                         crypto::key_image &ki, hw::device &hwdev);

  // Throws std::runtime_error when a point does not decode.
  void add_public_key(crypto::public_key &AB, const crypto::public_key &A, const crypto::public_key &B);

  // The optional passphrase of a mnemonic seed: key + H(passphrase) and back.
  crypto::secret_key encrypt_key_with_passphrase(const crypto::secret_key &key, const larch::wipeable_string &passphrase);
  crypto::secret_key decrypt_key_with_passphrase(const crypto::secret_key &key, const larch::wipeable_string &passphrase);

  // First and last 8 hex digits: "12345678....9abcdef0".
  std::string short_hash_str(const crypto::hash &h);
}
