// The genesis block of each network, as the wallet's chain checks expect it.
#pragma once

#include <stdexcept>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"

namespace wallet_test
{
  // Rebuilds a network's genesis block from the transaction and nonce in its configuration, so
  // tests get the expected block and hash without asking a wallet.
  inline cryptonote::block genesis_block_of(cryptonote::network_type nettype)
  {
    const cryptonote::network_config &config = cryptonote::get_config(nettype);
    cryptonote::block b;
    // Throwing ends the calling test instead of letting it compare against a half-built block.
    if (!cryptonote::generate_genesis_block(b, config.genesis_tx, config.genesis_nonce))
      throw std::runtime_error("genesis block not built");
    return b;
  }

  inline crypto::hash genesis_of(cryptonote::network_type nettype)
  {
    return cryptonote::get_block_hash_value(genesis_block_of(nettype));
  }
}
