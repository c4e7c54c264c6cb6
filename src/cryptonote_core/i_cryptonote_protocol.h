// What the node core asks of the network layer: the core only calls it, and
// runs on the do-nothing stub when no network layer is attached.
#pragma once

#include <boost/uuid/uuid.hpp>

#include "cryptonote_basic/verification_context.h"
#include "cryptonote_core/cryptonote_protocol_defs.h"
#include "net/net_utils_base.h"

namespace cryptonote
{
  class i_cryptonote_protocol
  {
  public:
    virtual ~i_cryptonote_protocol() = default;
    virtual bool synchronized_with_network() const = 0;
    // `exclude` names the peer not to send to; an empty context excludes none.
    virtual bool relay_new_block(NOTIFY_NEW_FLUFFY_BLOCK::request &arg,
                                 const larch::net_utils::connection_context &exclude) = 0;
    virtual bool relay_new_transactions(NOTIFY_NEW_TRANSACTIONS::request &arg, const boost::uuids::uuid &source,
                                        larch::net_utils::zone zone, relay_method tx_relay) = 0;
  };

  class cryptonote_protocol_stub : public i_cryptonote_protocol
  {
  public:
    bool synchronized_with_network() const override { return false; }
    bool relay_new_block(NOTIFY_NEW_FLUFFY_BLOCK::request &, const larch::net_utils::connection_context &) override
    {
      return false;
    }
    bool relay_new_transactions(NOTIFY_NEW_TRANSACTIONS::request &, const boost::uuids::uuid &,
                                larch::net_utils::zone, relay_method) override
    {
      return false;
    }
  };
}
