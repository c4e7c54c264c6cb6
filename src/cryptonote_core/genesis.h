// Block 0 of a network, built from the genesis transaction and nonce of the
// network's configuration. Its id identifies the network.
#pragma once

#include <stdint.h>

#include <string>

#include "cryptonote_basic/cryptonote_block.h"

namespace cryptonote
{
  // Logs in "serialization" and returns false when the hex text is not a
  // transaction; the block must not be used then.
  bool generate_genesis_block(block &bl, const std::string &genesis_tx, uint32_t nonce);
}
