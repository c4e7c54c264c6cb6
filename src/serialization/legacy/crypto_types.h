// Legacy archive forms of the fixed-size cryptographic values: each is a
// byte array of its own width (a count of at most the width, then the bytes).
#pragma once

#include <boost/serialization/version.hpp>

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "serialization/legacy/collections.h"

namespace boost
{
namespace serialization
{
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, crypto::public_key &k, const version_type)
  {
    ::serialization::legacy::load_fixed_bytes(ar, k.data, sizeof(k.data));
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, crypto::hash &h, const version_type)
  {
    ::serialization::legacy::load_fixed_bytes(ar, h.data, sizeof(h.data));
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, crypto::key_image &k, const version_type)
  {
    ::serialization::legacy::load_fixed_bytes(ar, k.data, sizeof(k.data));
  }

  // The bytes land directly in the key's locked, self-wiping storage.
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, crypto::secret_key &k, const version_type)
  {
    ::serialization::legacy::load_fixed_bytes(ar, k.data, sizeof(k.data));
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, crypto::signature &s, const version_type)
  {
    static_assert(sizeof(s) == 64, "a signature is one 64-byte block");
    ::serialization::legacy::load_fixed_bytes(ar, reinterpret_cast<unsigned char *>(&s), sizeof(s));
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, crypto::hash8 &h, const version_type)
  {
    ::serialization::legacy::load_fixed_bytes(ar, h.data, sizeof(h.data));
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, crypto::view_tag &t, const version_type)
  {
    ::serialization::legacy::load_fixed_bytes(ar, &t.data, sizeof(t.data));
  }

  // Only the portable archive holds it.
  inline void serialize(boost::archive::portable_binary_iarchive &ar, crypto::chacha_iv &iv, const version_type)
  {
    ::serialization::legacy::load_fixed_bytes(ar, iv.data, sizeof(iv.data));
  }
}
}
