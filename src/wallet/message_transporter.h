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

  namespace bitmessage_rpc
  {
    struct inbox_message_t
    {
      uint32_t encodingType = 0;
      std::string toAddress;
      uint32_t read = 0;
      std::string msgid;
      std::string message;
      std::string fromAddress;
      std::string receivedTime;
      std::string subject;
    };

    struct inbox_messages_response_t
    {
      std::vector<inbox_message_t> inboxMessages;
    };
  }

  // The chan name of a seed: the hex Keccak-256 of the seed, then "chan".
  std::string bitmessage_chan_name(const std::string &seed);
  // XML-RPC request pieces. String values are escaped, so that a text with
  // markup characters cannot add elements to the request.
  std::string xml_rpc_method_call(const std::string &method, const std::string &params);
  std::string xml_rpc_string_param(const std::string &value);
  std::string xml_rpc_base64_param(const std::string &value);
  std::string xml_rpc_int_param(int value);
  // The text between the first "<string>" and the first "</string>" after it.
  std::string xml_rpc_reply_text(const std::string &body);
  // The JSON body of a transport message inside a Bitmessage message, and
  // back; false when the text is no JSON object of that form.
  std::string transport_message_to_json(const transport_message_t &message);
  bool transport_message_from_json(const std::string &json, transport_message_t &message);
  bool inbox_from_json(const std::string &json, bitmessage_rpc::inbox_messages_response_t &inbox);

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
