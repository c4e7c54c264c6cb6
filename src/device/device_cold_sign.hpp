// Devices that sign whole transaction sets offline, beside the key images
// every cold device signs. The sets are the wallet's: it owns and defines
// them (wallet/wallet2_cold_sign.h), and a device that signs them is written
// against those definitions; this layer only names them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/optional/optional.hpp>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "device/device.hpp"

namespace hw
{
  struct cold_unsigned_tx_set;
  struct cold_signed_tx_set;

  // What a cold signer is told beside the set, and what it hands back.
  struct cold_sign_aux_data
  {
    // The destinations as the user entered them, to show on the device.
    std::vector<cryptonote::address_parse_info> recipients;
    boost::optional<int> bulletproof_version;
    boost::optional<uint8_t> hard_fork;
    // One opaque string per signed transaction, in order; the wallet keeps
    // it by transaction id for the device's later use.
    std::vector<std::string> device_aux;
  };

  // Offered beside device_cold by a cold device that signs sets.
  class device_cold_signer
  {
  public:
    using cold_sign_wallet_hooks = device_cold::cold_sign_wallet_hooks;

    virtual ~device_cold_signer() = default;

    // Signs every transaction of the set, filling the signed set and one
    // string per transaction in `aux_data`.
    virtual void sign_transactions(const cold_sign_wallet_hooks &hooks, const cold_unsigned_tx_set &unsigned_txs,
                                   cold_signed_tx_set &signed_txs, cold_sign_aux_data &aux_data) = 0;
  };
}
