// What both transaction builders do alike: prepare an input from a chosen
// transfer and its ring, and list the key images of what they built.
#pragma once

#include <stddef.h>

#include <string>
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

    // The key images of a built transaction's inputs as "<hex> <hex> ", the
    // form a pending transaction keeps. Throws on an input of another kind.
    std::string key_images_text(const cryptonote::transaction &tx);
  }
}
