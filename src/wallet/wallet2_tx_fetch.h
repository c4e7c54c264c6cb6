// How the interactive checks of a transaction (its keys, its payment proofs)
// read it from the daemon: quick to give up, as the user waits on them.
#pragma once

#include <chrono>

#include "wallet/wallet2.h"

namespace tools
{
  inline const wallet2::one_tx_fetch interactive_tx_fetch{std::chrono::milliseconds(15000), nullptr,
                                                          "Failed to get transaction from daemon",
                                                          "Failed to parse transaction from daemon",
                                                          "Failed to get the right transaction from daemon"};
}
