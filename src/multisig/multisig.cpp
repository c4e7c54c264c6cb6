/*
 * Derives what one signer adds to a multisig wallet's keys and signatures. Fixed domain values
 * keep hashes made for different purposes apart, and the blinding domain is used here to turn a
 * private key into a blinded one. The other functions multiply secrets by the base point or by a
 * point hashed from an output key, and the composite function sums such partial images into the
 * output's key image.
 */
#include "multisig/multisig.h"

#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "cryptonote_basic/account.h"
#include "cryptonote_basic/output_ownership.h"
#include "memwipe.h"
#include "multisig/multisig_domains.h"
#include "ringct/rctOps.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "multisig"

namespace multisig
{
  namespace
  {
    // The text goes at the front and the rest stays zero: 27 characters leave five zero bytes.
    // length must not exceed the 32 bytes of a key, since memcpy does not check it.
    rct::key domain_of(const char *text, size_t length)
    {
      rct::key k{};
      memcpy(k.bytes, text, length);
      return k;
    }

    // Keccak of the text alone, not padded.
    rct::key hash_of(const char *text, size_t length)
    {
      rct::key k;
      rct::cn_fast_hash_bytes(k, text, length);
      return k;
    }
  }

  const rct::key &get_multisig_blinding_domain()
  {
    static const rct::key domain = domain_of("Multisig", 8);
    return domain;
  }

  const rct::key &get_multisig_key_aggregation_domain()
  {
    static const rct::key domain = domain_of("Multisig_key_agg", 16);
    return domain;
  }

  const rct::key &get_multisig_tx_key_seed_domain()
  {
    static const rct::key domain = hash_of("TessaldoVarnick_msig_seed", 25);
    return domain;
  }

  const rct::key &get_multisig_tx_key_domain()
  {
    static const rct::key domain = hash_of("TessaldoVarnick_txsk", 20);
    return domain;
  }

  const rct::key &get_multisig_clsag_merge_domain()
  {
    static const rct::key domain = domain_of("TessaldoVarnick_CLSAG_merge", 27);
    return domain;
  }

  void get_multisig_blinded_secret_key(const crypto::secret_key &key, crypto::secret_key &blinded_out)
  {
    // The blinded form of the null key would be a constant that anyone can compute.
    if (key == crypto::secret_key())
    {
      MERROR("Unexpected null secret key (danger!).");
      throw std::runtime_error("Unexpected null secret key (danger!).");
    }
    rct::keyV data;
    // Reserving both places up front keeps push_back from moving the key to a new buffer and
    // leaving a copy behind in the freed one.
    data.reserve(2);
    data.push_back(rct::sk2rct(key));
    data.push_back(get_multisig_blinding_domain());
    rct::key hashed = rct::hash_to_scalar_keyV(data);
    memcpy(blinded_out.data, hashed.bytes, sizeof(blinded_out.data));
    memwipe(&hashed, sizeof(hashed));
    // Only the first element is secret; the second is the public domain.
    memwipe(&data[0], sizeof(rct::key));
  }

  crypto::secret_key get_multisig_blinded_secret_key(const crypto::secret_key &key)
  {
    crypto::secret_key result;
    get_multisig_blinded_secret_key(key, result);
    return result;
  }

  bool generate_multisig_key_image(const cryptonote::account_keys &keys, std::size_t multisig_key_index,
                                   const crypto::public_key &out_key, crypto::key_image &ki)
  {
    if (multisig_key_index >= keys.m_multisig_keys.size())
      return false;
    crypto::generate_key_image(out_key, keys.m_multisig_keys[multisig_key_index], ki);
    return true;
  }

  void generate_multisig_LR(const crypto::public_key pkey, const crypto::secret_key &k, crypto::public_key &L,
                            crypto::public_key &R)
  {
    rct::scalarmultBase(reinterpret_cast<rct::key &>(L), rct::sk2rct(k));
    // A key image is the secret times the point hashed from the public key, which with k as the
    // secret is exactly the R wanted here.
    crypto::generate_key_image(pkey, k, reinterpret_cast<crypto::key_image &>(R));
  }

  bool generate_multisig_composite_key_image(
    const cryptonote::account_keys &keys,
    const std::unordered_map<crypto::public_key, cryptonote::subaddress_index> &subaddresses,
    const crypto::public_key &out_key, const crypto::public_key &tx_public_key,
    const std::vector<crypto::public_key> &additional_tx_public_keys, std::size_t real_output_index,
    const std::vector<crypto::key_image> &pkis, crypto::key_image &ki)
  {
    // keypair holds its secret half in a locked, self-wiping key.
    cryptonote::keypair in_ephemeral{};
    // ki starts as this signer's own share. in_ephemeral is only there to satisfy the call and is
    // not read afterwards.
    if (!cryptonote::generate_key_image_helper(keys, subaddresses, out_key, tx_public_key, additional_tx_public_keys,
                                               real_output_index, in_ephemeral, ki, keys.get_device()))
      return false;

    // Our own partial images are already in ki: a signer that echoes one back
    // must not get it counted twice.
    std::unordered_set<crypto::key_image> seen;
    for (const crypto::secret_key &x : keys.m_multisig_keys)
    {
      crypto::key_image own;
      crypto::generate_key_image(out_key, x, own);
      seen.insert(own);
    }
    for (const crypto::key_image &pki : pkis)
    {
      // insert reports false both for our own images and for repeats among pkis. With own image A
      // and pkis A, B, B, only one B is added.
      if (!seen.insert(pki).second)
        continue;
      rct::addKeys(reinterpret_cast<rct::key &>(ki), rct::ki2rct(ki), rct::ki2rct(pki));
    }
    return true;
  }
}
