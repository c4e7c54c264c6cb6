// What the wallet's transfer tests against the node share: the two links a
// call runs over, plain HTTP and TLS with the node's self-signed certificate
// pinned by its fingerprint; the transactions the node was handed, as its
// call log shows them; destinations to pay.
#pragma once

#include <string>
#include <vector>

#include "cryptonote_basic/account.h"
#include "cryptonote_basic/tx_entries.h"
#include "hex.h"
#include "larch/net/tls_fixture.h"
#include "net/net_ssl.h"
#include "span.h"
#include "wallet_node_rig.h"

namespace wallet_node_test
{
  //! An address nobody keeps the keys of.
  inline cryptonote::account_public_address random_address()
  {
    cryptonote::account_base a;
    a.generate();
    return a.get_keys().m_account_address;
  }

  inline cryptonote::tx_destination_entry dest(uint64_t amount, const cryptonote::account_public_address &to,
                                               bool is_subaddress = false)
  {
    cryptonote::tx_destination_entry d;
    d.amount = amount;
    d.addr = to;
    d.is_subaddress = is_subaddress;
    return d;
  }

  struct daemon_link
  {
    const char *name;
    std::vector<std::string> node_options; // what the node needs to serve the link
    larch::net_utils::ssl_options_t ssl;    // what the wallet needs to use it
  };

  inline std::vector<daemon_link> http_and_tls(const net_test::certificates &certs)
  {
    std::vector<daemon_link> links;
    links.push_back({"http", {}, larch::net_utils::ssl_support_t::disabled});
    links.push_back({"tls",
                     {"--tls-cert", certs.path("selfsigned.crt"), "--tls-key", certs.path("selfsigned.key")},
                     larch::net_utils::ssl_options_t({certs.fingerprint("selfsigned")}, "")});
    return links;
  }

  //! One "/sendrawtransaction" call: its request body and the node's status.
  struct sent_tx
  {
    std::string body;
    std::string rpc_status;
  };

  inline std::vector<sent_tx> sent_txs(control_client &client)
  {
    std::vector<sent_tx> sent;
    for (const auto &call : client.call<control_rpc::call_log_result>("get_call_log").calls)
      if (call.path == "/sendrawtransaction")
      {
        sent_tx s;
        if (!larch::from_hex::to_string(s.body, larch::strspan<char>(call.request_hex)))
          throw std::runtime_error("a request body that is no hex");
        s.rpc_status = call.rpc_status;
        sent.push_back(s);
      }
    return sent;
  }
}
