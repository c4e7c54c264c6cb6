// The paid-access text of the "client" field: the client's public key, the
// time in microseconds and a signature over that time, all in hex.
//
//   characters   0..63   public key
//               64..79   timestamp, "%16.16llx"
//               80..207  signature of the fast hash of those 16 characters
//
// The layout is what nodes check: never change it.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/crypto.h"

namespace cryptonote
{
  // Empty on failure; the caller then sends an empty "client".
  std::string make_rpc_payment_signature(const crypto::secret_key& skey);

  // True when the text is well formed, signed by the key it names and dated
  // within 60 s of this clock, either side. The key and the timestamp are
  // filled once they are read, also when a later check fails.
  bool verify_rpc_payment_signature(const std::string& message, crypto::public_key& pkey, std::uint64_t& ts);
}
