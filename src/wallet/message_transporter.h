// Carries the message store's messages through a PyBitmessage instance,
// driven over its XML-RPC API.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account_types.h"
#include "net/abstract_http_client.h"
#include "wipeable_string.h"

namespace mms
{
  struct transport_message_t
  {
    cryptonote::account_public_address source_corvan_address = {};
    std::string source_transport_address;
    cryptonote::account_public_address destination_corvan_address = {};
    std::string destination_transport_address;
    crypto::chacha_iv iv = {};
    crypto::public_key encryption_public_key = {};
    uint64_t timestamp = 0;
    uint32_t type = 0;
    std::string subject;
    std::string content;
    crypto::hash hash = {};
    crypto::signature signature = {};
    uint32_t round = 0;
    uint32_t signature_count = 0;
    std::string transport_id;
  };

  class message_transporter
  {
  public:
    explicit message_transporter(std::unique_ptr<larch::net_utils::http::abstract_http_client> http_client);

    void set_options(const std::string &bitmessage_address, const larch::wipeable_string &bitmessage_login);
    bool send_message(const transport_message_t &message);
    bool receive_messages(const std::vector<std::string> &destination_transport_addresses,
                          std::vector<transport_message_t> &messages);
    bool delete_message(const std::string &transport_id);
    void stop() { m_run.store(false, std::memory_order_relaxed); }
    bool running() const { return m_run.load(std::memory_order_relaxed); }
    std::string derive_transport_address(const std::string &seed);
    bool delete_transport_address(const std::string &transport_address);

  private:
    bool post_request(const std::string &request, std::string &answer);

    const std::unique_ptr<larch::net_utils::http::abstract_http_client> m_http_client;
    std::string m_bitmessage_url;
    larch::wipeable_string m_bitmessage_login;
    std::atomic<bool> m_run;
  };
}
