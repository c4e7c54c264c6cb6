// The wallet's side of the sets a cold-signing device works on. The device
// layer sits below the wallet and only names these; a device that signs
// transaction sets includes this header to read and fill them.
#pragma once

#include "device/device_cold_sign.hpp"
#include "wallet/wallet2.h"

namespace hw
{
  struct cold_unsigned_tx_set
  {
    const tools::wallet2::unsigned_tx_set &txs;
  };

  struct cold_signed_tx_set
  {
    tools::wallet2::signed_tx_set &txs;
  };
}
