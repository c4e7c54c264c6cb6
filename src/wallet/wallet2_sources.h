// The input that both transaction builders prepare from a chosen transfer and
// its ring.
#pragma once

#include <stddef.h>

#include <vector>

#include "wallet/wallet2.h"

namespace tools
{
  namespace detail
  {
    // The first `members` entries of `ring` become the input's ring. The
    // ring's entry for the real output came from the daemon or a caller and
    // may be stale: the key and commitment the wallet holds itself are the
    // ones that get signed. Throws when the ring lacks the real output.
    void fill_source_entry(cryptonote::tx_source_entry &src, const wallet2::transfer_details &td,
                           const std::vector<wallet2::get_outs_entry> &ring, size_t members);
  }
}
