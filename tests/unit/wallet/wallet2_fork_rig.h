// A wallet whose daemon is a test node with blocks of one major version from
// height 1, so that every fork up to that version has its earliest height at
// 1 and every later one has none. The height and the fork heights the wallet
// sees can be moved with "/control" overrides, and any field of a reply can
// be replaced by a value of any kind. The node is the in-memory chain on the
// main network: the fees these tests pin are the ones it answers, while the
// core's follow its own reward and block weights.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "wallet2_keys_test_support.h"
#include "wallet_node_rig.h"

namespace wallet_fork_test
{
  struct fork_rig
  {
    explicit fork_rig(unsigned major_version, bool trusted = true)
      : node(wallet_node_test::memory_node({"--major-version", std::to_string(major_version)})), client(node),
        w(wallet_test::make_wallet(wallet_node_test::node_nettype))
    {
      w->m_account.generate();
      w->allow_mismatched_daemon_version(true);
      if (!w->init("127.0.0.1:" + node.port_text(), boost::none, "", 0, trusted,
                   larch::net_utils::ssl_support_t::disabled))
        throw std::runtime_error("wallet init failed");
    }

    //! Every later reply of `method` carries `value` in `field`. The proxy
    //! forgets what it cached, so that the next question reaches the node.
    template <class V>
    void set(const std::string &method, const std::string &field, const V &value)
    {
      wallet_node_test::override_with<V> p;
      p.path = "/json_rpc";
      p.method = method;
      // Until "reset".
      p.count = 0;
      p.field = field;
      p.value = value;
      client.call("override", p);
      w->node_rpc_proxy().invalidate();
    }

    void set_height(std::uint64_t height) { set<std::uint64_t>("get_info", "height", height); }
    //! The earliest height of every version, those the node lacks included.
    void set_fork_height(std::uint64_t height) { set<std::uint64_t>("hard_fork_info", "earliest_height", height); }

    //! The next `count` calls of `method` (0: all until reset) fail as `kind` says.
    void fail(const std::string &method, const std::string &kind, std::uint64_t count = 0)
    {
      test_node::control_rpc::rule_params p;
      p.path = "/json_rpc";
      p.method = method;
      p.kind = kind;
      p.count = count;
      client.call("fail", p);
      w->node_rpc_proxy().invalidate();
    }

    void reset()
    {
      client.call("reset");
      w->node_rpc_proxy().invalidate();
    }

    wallet_node_test::node_process node;
    wallet_node_test::control_client client;
    std::unique_ptr<tools::wallet2> w;
  };
}
