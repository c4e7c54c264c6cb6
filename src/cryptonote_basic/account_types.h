// The address and subaddress values that transaction entries and the key
// device carry. The account code adds its operations elsewhere.
#pragma once

#include <stdint.h>

#include "crypto/crypto.h"
#include "serialization/crypto.h"
#include "serialization/serialization.h"

namespace cryptonote
{
  struct account_public_address
  {
    crypto::public_key m_spend_public_key{};
    crypto::public_key m_view_public_key{};

    // Plain byte equality: the keys are public, so no constant-time compare.
    bool operator==(const account_public_address &other) const
    {
      return m_spend_public_key == other.m_spend_public_key && m_view_public_key == other.m_view_public_key;
    }
  };

  // `major` is the account, `minor` the subaddress within it. Stored as two
  // fixed 4-byte fields, not varints, so the form has a constant size.
  struct subaddress_index
  {
    uint32_t major = 0;
    uint32_t minor = 0;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field_int(ar, "major", major) || !field_int(ar, "minor", minor))
        return false;
      ar.end_object();
      return ar.good();
    }
    bool serialize_binary(binary_archive<true> &ar) { return serialize(ar); }
    bool deserialize_binary(binary_archive<false> &ar) { return serialize(ar); }
  };

  inline bool operator==(const subaddress_index &a, const subaddress_index &b)
  {
    return a.major == b.major && a.minor == b.minor;
  }
  inline bool operator!=(const subaddress_index &a, const subaddress_index &b) { return !(a == b); }
}
