// The keys and key images one signer of a multisig wallet contributes: its
// blinded keys, partial key images, nonce commitments and the full key image
// of an owned output rebuilt from every signer's share.
#pragma once

#include <stddef.h>

#include <unordered_map>
#include <vector>

#include "crypto/crypto.h"

namespace cryptonote
{
  struct account_keys;
  struct subaddress_index;
}

namespace multisig
{
  // H_s(key || "Multisig" domain). Throws std::runtime_error "Unexpected null
  // secret key (danger!)." for the null key.
  crypto::secret_key get_multisig_blinded_secret_key(const crypto::secret_key &key);
  // The same into a key the caller holds. A locked temporary costs a page
  // pin and release, which a loop over thousands of keys cannot afford.
  void get_multisig_blinded_secret_key(const crypto::secret_key &key, crypto::secret_key &blinded_out);
  // x·Hp(out_key) with x the multisig key at the index; false, ki untouched,
  // when the index is out of range.
  bool generate_multisig_key_image(const cryptonote::account_keys &keys, std::size_t multisig_key_index,
                                   const crypto::public_key &out_key, crypto::key_image &ki);
  // L = k·G, R = k·Hp(pkey).
  void generate_multisig_LR(const crypto::public_key pkey, const crypto::secret_key &k, crypto::public_key &L,
                            crypto::public_key &R);
  // This signer's share of the key image plus each foreign partial image once;
  // false when the key-image helper fails.
  bool generate_multisig_composite_key_image(
    const cryptonote::account_keys &keys,
    const std::unordered_map<crypto::public_key, cryptonote::subaddress_index> &subaddresses,
    const crypto::public_key &out_key, const crypto::public_key &tx_public_key,
    const std::vector<crypto::public_key> &additional_tx_public_keys, std::size_t real_output_index,
    const std::vector<crypto::key_image> &pkis, crypto::key_image &ki);
}
