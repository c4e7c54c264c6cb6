// The crypto layer's fixed-size values travel as their bytes, from the first
// byte on. Secret keys are raw items too; they are read into locked memory
// that wipes itself when released: a single key in place, a key inside a
// container through a locked temporary that is wiped once the key is stored.
#pragma once

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "serialization/serialization.h"

SERIALIZATION_BLOB_TYPE(crypto::public_key)
SERIALIZATION_BLOB_TYPE(crypto::secret_key)
SERIALIZATION_BLOB_TYPE(crypto::key_derivation)
SERIALIZATION_BLOB_TYPE(crypto::key_image)
SERIALIZATION_BLOB_TYPE(crypto::signature)
SERIALIZATION_BLOB_TYPE(crypto::view_tag)
SERIALIZATION_BLOB_TYPE(crypto::hash)
SERIALIZATION_BLOB_TYPE(crypto::hash8)
SERIALIZATION_BLOB_TYPE(crypto::ec_point)
SERIALIZATION_BLOB_TYPE(crypto::ec_scalar)
SERIALIZATION_BLOB_TYPE(crypto::chacha_iv)

namespace serialization
{
  template <>
  struct is_secret_blob_type<crypto::secret_key> : std::true_type
  {
  };
}

static_assert(sizeof(crypto::secret_key) == 32, "a secret key is read as its 32 bytes");
