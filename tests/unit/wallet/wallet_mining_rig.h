// A fresh wallet whose outputs are the blocks it mined on a test node: what
// the tests of chains without a fixture (blocks of an old version, say) start
// from.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "wallet/wallet2.h"
#include "wallet_node_rig.h"

namespace wallet_node_test
{
  //! A fresh wallet on `node` that has mined `blocks` blocks there and
  //! refreshed.
  inline std::unique_ptr<tools::wallet2> mining_wallet(const node_process &node, control_client &client,
                                                       std::uint64_t blocks)
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(node_nettype, 1, true));
    w->generate("", "pw");
    w->set_refresh_from_block_height(0);
    w->m_allow_mismatched_daemon_version = true;
    if (!w->set_daemon("127.0.0.1:" + node.port_text(), boost::none, true, larch::net_utils::ssl_support_t::disabled))
      throw std::runtime_error("set_daemon failed");
    client.mine(blocks, address_of(*w));
    w->refresh(true);
    return w;
  }
}
