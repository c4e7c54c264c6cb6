// The constant record of each network: address prefixes, default ports, the
// network id and the genesis data from which the first block is built.
#pragma once

#include <stdint.h>

#include <array>
#include <string>

#include "cryptonote_basic/cryptonote_config.h"

namespace cryptonote
{
  struct network_config
  {
    uint64_t address_prefix;
    uint64_t integrated_address_prefix;
    uint64_t subaddress_prefix;
    uint16_t p2p_default_port;
    uint16_t rpc_default_port;
    uint16_t zmq_rpc_default_port;
    std::array<uint8_t, 16> network_id;
    std::string genesis_tx; // hex text of the genesis (coinbase) transaction
    uint32_t genesis_nonce;
  };

  // The record lives for the whole process and never changes, so callers may
  // keep the reference. Throws std::runtime_error "Invalid network type" for a
  // value outside the enumeration.
  const network_config &get_config(network_type nettype);
}
