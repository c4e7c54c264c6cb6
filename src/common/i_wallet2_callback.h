// What the wallet reports to its owner (new blocks, money in and out, pool
// changes) and asks of it (the password, the device's PIN and passphrase).
// Every operation has a default, so an owner overrides only what it uses.
#pragma once

#include <cstdint>

#include <boost/optional/optional.hpp>

#include "crypto/hash.h"
#include "wipeable_string.h"

namespace cryptonote
{
  class transaction;
  struct block;
  struct subaddress_index;
}

namespace hw
{
  class device_progress;
}

namespace tools
{
  class i_wallet2_callback
  {
  public:
    virtual void on_new_block(std::uint64_t /*height*/, const cryptonote::block &/*block*/) {}
    virtual void on_reorg(std::uint64_t /*height*/, std::uint64_t /*blocks_detached*/, std::uint64_t /*transfers_detached*/) {}
    virtual void on_money_received(std::uint64_t /*height*/, const crypto::hash &/*txid*/, const cryptonote::transaction &/*tx*/,
                                   std::uint64_t /*amount*/, std::uint64_t /*burnt*/, const cryptonote::subaddress_index &/*subaddr_index*/,
                                   bool /*is_change*/, std::uint64_t /*unlock_time*/) {}
    virtual void on_unconfirmed_money_received(std::uint64_t /*height*/, const crypto::hash &/*txid*/, const cryptonote::transaction &/*tx*/,
                                               std::uint64_t /*amount*/, const cryptonote::subaddress_index &/*subaddr_index*/) {}
    virtual void on_money_spent(std::uint64_t /*height*/, const crypto::hash &/*txid*/, const cryptonote::transaction &/*in_tx*/,
                                std::uint64_t /*amount*/, const cryptonote::transaction &/*spend_tx*/,
                                const cryptonote::subaddress_index &/*subaddr_index*/) {}
    virtual void on_skip_transaction(std::uint64_t /*height*/, const crypto::hash &/*txid*/, const cryptonote::transaction &/*tx*/) {}
    virtual boost::optional<larch::wipeable_string> on_get_password(const char * /*reason*/) { return boost::none; }
    // Light-wallet mode; the height is the server's chain height minus one.
    virtual void on_lw_new_block(std::uint64_t /*height*/) {}
    virtual void on_lw_money_received(std::uint64_t /*height*/, const crypto::hash &/*txid*/, std::uint64_t /*amount*/) {}
    virtual void on_lw_unconfirmed_money_received(std::uint64_t /*height*/, const crypto::hash &/*txid*/, std::uint64_t /*amount*/) {}
    virtual void on_lw_money_spent(std::uint64_t /*height*/, const crypto::hash &/*txid*/, std::uint64_t /*amount*/) {}
    virtual void on_device_button_request(std::uint64_t /*code*/) {}
    virtual void on_device_button_pressed() {}
    virtual boost::optional<larch::wipeable_string> on_device_pin_request() { return boost::none; }
    // By default the user types the passphrase on the device itself.
    virtual boost::optional<larch::wipeable_string> on_device_passphrase_request(bool &on_device)
    {
      on_device = true;
      return boost::none;
    }
    virtual void on_device_progress(const hw::device_progress &/*event*/) {}
    virtual void on_pool_tx_removed(const crypto::hash &/*txid*/) {}
    virtual ~i_wallet2_callback() {}
  };

  // The wallet's adapter from the device's prompts to this interface; it
  // derives from the device layer's callback and is defined with the wallet.
  class wallet2;
  class wallet_device_callback;
}
