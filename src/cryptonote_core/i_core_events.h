// The core as the relay layer sees it: the chain height, whether the node
// has caught up, and the report that transactions went out.
#pragma once

#include <stdint.h>

#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/verification_context.h"
#include "span.h"

namespace cryptonote
{
  class i_core_events
  {
  public:
    virtual ~i_core_events() = default;
    virtual uint64_t get_current_blockchain_height() const = 0;
    virtual bool synchronized_with_network() const = 0;
    virtual void on_transactions_relayed(larch::span<const blobdata> tx_blobs, relay_method tx_relay) = 0;
  };
}
