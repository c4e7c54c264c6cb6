/*
 * Destinations are compared field by field, with the address taken by its two public keys, so one
 * address spelled in two ways compares unequal.
 */
#include "cryptonote_basic/tx_entries.h"

namespace cryptonote
{
  bool operator==(const tx_destination_entry &a, const tx_destination_entry &b)
  {
    return a.original == b.original && a.amount == b.amount &&
           a.addr.m_spend_public_key == b.addr.m_spend_public_key &&
           a.addr.m_view_public_key == b.addr.m_view_public_key && a.is_subaddress == b.is_subaddress &&
           a.is_integrated == b.is_integrated;
  }
}
