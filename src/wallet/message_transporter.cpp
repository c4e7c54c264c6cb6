// The PyBitmessage transport: XML-RPC requests over HTTP to a local
// PyBitmessage instance. It carries transport messages as they are; hashes,
// signatures and encryption are the message store's.
#include "wallet/message_transporter.h"

#include <string>
#include <utility>

#include "crypto/hash.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "net/net_parse_helpers.h"
#include "serialization/keyvalue_serialization.h"
#include "storages/portable_storage_template_helper.h"
#include "string_coding.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_log_categories.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Plain MERROR calls below log under this category; conversion errors of message bodies name
// another one explicitly.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.mms"

namespace mms
{
  namespace
  {
    // Every request waits this long at most; PyBitmessage answers locally.
    constexpr std::chrono::milliseconds bitmessage_timeout{15000};

    // Mirrors an account address with its two keys stored as optional blobs. It nests inside
    // wire_message as an object of its own.
    struct wire_address
    {
      crypto::public_key m_spend_public_key = {};
      crypto::public_key m_view_public_key = {};

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE_VAL_POD_AS_BLOB_OPT(m_spend_public_key, crypto::public_key{})
        KV_SERIALIZE_VAL_POD_AS_BLOB_OPT(m_view_public_key, crypto::public_key{})
      END_KV_SERIALIZE_MAP()
    };

    // The wire form of transport_message_t. Absent keys leave their fields
    // zero; blobs of another size are logged and leave them zero too.
    struct wire_message
    {
      // From here on the member names double as the JSON keys, because KV_SERIALIZE takes the key
      // from the name. Renaming a member changes the wire format, and messages from other signers'
      // wallets would lose that field.
      wire_address source_corvan_address;
      std::string source_transport_address;
      wire_address destination_corvan_address;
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
      // Travels with the message, but receive_messages overwrites the value with the id under
      // which the local inbox holds it.
      std::string transport_id;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(source_corvan_address)
        KV_SERIALIZE(source_transport_address)
        KV_SERIALIZE(destination_corvan_address)
        KV_SERIALIZE(destination_transport_address)
        KV_SERIALIZE_VAL_POD_AS_BLOB_OPT(iv, crypto::chacha_iv{})
        KV_SERIALIZE_VAL_POD_AS_BLOB_OPT(encryption_public_key, crypto::public_key{})
        KV_SERIALIZE(timestamp)
        KV_SERIALIZE(type)
        KV_SERIALIZE(subject)
        KV_SERIALIZE(content)
        KV_SERIALIZE_VAL_POD_AS_BLOB_OPT(hash, crypto::hash{})
        KV_SERIALIZE_VAL_POD_AS_BLOB_OPT(signature, crypto::signature{})
        KV_SERIALIZE(round)
        KV_SERIALIZE(signature_count)
        KV_SERIALIZE(transport_id)
      END_KV_SERIALIZE_MAP()
    };

    // Wraps the public inbox struct so that its header needs no serialization code. The keys are
    // spelled out because the members are reached through `m`, and they must match the names in
    // PyBitmessage's JSON.
    struct wire_inbox_message
    {
      bitmessage_rpc::inbox_message_t m;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE_N(m.encodingType, "encodingType")
        KV_SERIALIZE_N(m.toAddress, "toAddress")
        KV_SERIALIZE_N(m.read, "read")
        KV_SERIALIZE_N(m.msgid, "msgid")
        KV_SERIALIZE_N(m.message, "message")
        KV_SERIALIZE_N(m.fromAddress, "fromAddress")
        KV_SERIALIZE_N(m.receivedTime, "receivedTime")
        KV_SERIALIZE_N(m.subject, "subject")
      END_KV_SERIALIZE_MAP()
    };

    // The reply to getAllInboxMessages is one object with this single list.
    struct wire_inbox
    {
      std::vector<wire_inbox_message> inboxMessages;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(inboxMessages)
      END_KV_SERIALIZE_MAP()
    };

    // The braces fill the fields by position, spend key first. Both keys have the same type, so
    // swapping them would still compile.
    wire_address to_wire(const cryptonote::account_public_address &a)
    {
      return {a.m_spend_public_key, a.m_view_public_key};
    }

    cryptonote::account_public_address from_wire(const wire_address &a)
    {
      return {a.m_spend_public_key, a.m_view_public_key};
    }

    // The input may hold any bytes, zeros included, as the length comes from size() and not from a
    // terminator.
    std::string base64(const std::string &bytes)
    {
      return larch::string_encoding::base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()),
                                                   bytes.size());
    }

    // A text shorter than the prefix compares unequal, so an empty reply text matches none of the
    // prefixes tested below.
    bool starts_with(const std::string &text, const char *prefix)
    {
      return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
    }
  }

  // The 32 hash bytes give 64 hex digits, so the name has 68 characters. Signers who use the same
  // seed arrive at the same name and with it the same chan.
  std::string bitmessage_chan_name(const std::string &seed)
  {
    const crypto::hash h = crypto::cn_fast_hash(seed.data(), seed.size());
    return larch::to_hex::string({reinterpret_cast<const uint8_t *>(h.data), sizeof(h.data)}) + "chan";
  }

  // Both arguments are inserted unescaped. `params` must come from the param helpers below, joined
  // in the order the API method expects, or be empty.
  std::string xml_rpc_method_call(const std::string &method, const std::string &params)
  {
    return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" + params +
           "</params></methodCall>";
  }

  // Values are escaped, although the server's parser would mostly take them
  // raw: a transport id or address from outside that holds markup must not
  // change the request. The server decodes the entities back, so it sees the
  // same value.
  std::string xml_rpc_string_param(const std::string &value)
  {
    // The text is built in a single pass over the input, so the ampersand of an entity just added
    // is not escaped a second time.
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value)
    {
      switch (c)
      {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
      }
    }
    return "<param><value><string>" + escaped + "</string></value></param>";
  }

  // PyBitmessage takes binary values as strings holding base64, never as the
  // XML-RPC base64 type.
  std::string xml_rpc_base64_param(const std::string &value) { return xml_rpc_string_param(base64(value)); }

  // Digits and a minus sign need no escaping, so the number goes in directly.
  std::string xml_rpc_int_param(const int value)
  {
    return "<param><value><int>" + std::to_string(value) + "</int></value></param>";
  }

  // Returns the text as it stands in the body, with entities left undecoded. The result is empty
  // both for an empty string element and for a body without one, so callers that need a value have
  // to test for that.
  std::string xml_rpc_reply_text(const std::string &body)
  {
    static const std::string open = "<string>", close = "</string>";
    const std::size_t begin = body.find(open);
    const std::size_t end = body.find(close);
    // The last test also keeps the length below from wrapping around. With the opening tag at 40
    // its 8 characters end at 48, and a closing tag at 60 gives 12 characters of text.
    if (begin == std::string::npos || end == std::string::npos || end < begin + open.size())
      return std::string();
    return body.substr(begin + open.size(), end - begin - open.size());
  }

  // Copies field by field into the wire form. A new field of transport_message_t has to be added
  // to wire_message, to its map, here and in transport_message_from_json, or it is silently lost
  // on the way.
  std::string transport_message_to_json(const transport_message_t &m)
  {
    wire_message w;
    w.source_corvan_address = to_wire(m.source_corvan_address);
    w.source_transport_address = m.source_transport_address;
    w.destination_corvan_address = to_wire(m.destination_corvan_address);
    w.destination_transport_address = m.destination_transport_address;
    w.iv = m.iv;
    w.encryption_public_key = m.encryption_public_key;
    w.timestamp = m.timestamp;
    w.type = m.type;
    w.subject = m.subject;
    w.content = m.content;
    w.hash = m.hash;
    w.signature = m.signature;
    w.round = m.round;
    w.signature_count = m.signature_count;
    w.transport_id = m.transport_id;
    std::string json;
    larch::serialization::store_t_to_json(w, json, 0, true);
    return json;
  }

  // `m` is written only after the whole text was loaded, so on false it keeps what the caller had
  // in it.
  bool transport_message_from_json(const std::string &json, transport_message_t &m)
  {
    larch::serialization::portable_storage ps(tools::wallet_conversion_log_category);
    if (!ps.load_from_json(json))
      return false;
    wire_message w;
    // A refused value is logged with the value conversions, under the HTTP
    // category, not the store's.
    try
    {
      // Loading can fail in two ways, by returning false or by throwing. Both end as false here,
      // so that one malformed message cannot abort the receiving of the others.
      if (!w.load_fields(ps, nullptr))
        return false;
    }
    catch (const std::exception &e)
    {
      MCERROR(tools::wallet_conversion_log_category, "Exception on unserializing: " << e.what());
      return false;
    }
    m.source_corvan_address = from_wire(w.source_corvan_address);
    m.source_transport_address = std::move(w.source_transport_address);
    m.destination_corvan_address = from_wire(w.destination_corvan_address);
    m.destination_transport_address = std::move(w.destination_transport_address);
    m.iv = w.iv;
    m.encryption_public_key = w.encryption_public_key;
    m.timestamp = w.timestamp;
    m.type = w.type;
    m.subject = std::move(w.subject);
    m.content = std::move(w.content);
    m.hash = w.hash;
    m.signature = w.signature;
    m.round = w.round;
    m.signature_count = w.signature_count;
    m.transport_id = std::move(w.transport_id);
    return true;
  }

  // Works like transport_message_from_json: the text is parsed into a wire struct first, and
  // `inbox` stays unchanged on false.
  bool inbox_from_json(const std::string &json, bitmessage_rpc::inbox_messages_response_t &inbox)
  {
    larch::serialization::portable_storage ps(tools::wallet_conversion_log_category);
    if (!ps.load_from_json(json))
      return false;
    wire_inbox w;
    bool loaded = false;
    try
    {
      loaded = w.load_fields(ps, nullptr);
    }
    catch (const std::exception &e)
    {
      MERROR("Exception on unserializing: " << e.what());
      return false;
    }
    if (!loaded)
      return false;
    // The old content is dropped only now that loading has succeeded. Each wire item is then
    // unwrapped into the public struct.
    inbox.inboxMessages.clear();
    for (auto &item : w.inboxMessages)
      inbox.inboxMessages.push_back(std::move(item.m));
    return true;
  }

  // The client is owned from here on. No server is set yet, so set_options has to come before the
  // first request.
  message_transporter::message_transporter(std::unique_ptr<larch::net_utils::http::abstract_http_client> http_client)
    : m_http_client(std::move(http_client)), m_bitmessage_url(), m_bitmessage_login(), m_run(true)
  {
  }

  void message_transporter::set_options(const std::string &bitmessage_address,
                                        const larch::wipeable_string &bitmessage_login)
  {
    // Kept as given, since it is also the text shown in the error when no connection can be made.
    m_bitmessage_url = bitmessage_address;
    m_bitmessage_login = bitmessage_login;
    larch::net_utils::http::url_content address_parts;
    // A text that is no URL still leaves its parts as far as they were read.
    larch::net_utils::parse_url(m_bitmessage_url, address_parts);
    if (address_parts.port == 0)
      address_parts.port = 8442;
    // No login is handed to the client here; post_request puts it into a header of its own for
    // each request.
    m_http_client->set_server(address_parts.host, std::to_string(address_parts.port), boost::none,
                              larch::net_utils::ssl_options_t(larch::net_utils::ssl_support_t::autodetect));
  }

  // Failures are thrown, so a return means success, with the raw XML body in `answer`. Callers
  // that need the value take it out with xml_rpc_reply_text.
  bool message_transporter::post_request(const std::string &request, std::string &answer)
  {
    larch::net_utils::http::fields_list fields;
    // The login is a secret: it goes into the header only, never into a log.
    const std::string login(m_bitmessage_login.data(), m_bitmessage_login.size());
    std::string authorization = "Basic " + base64(login);
    fields.emplace_back("Authorization", std::move(authorization));
    fields.emplace_back("Content-Type", "application/xml; charset=utf-8");
    const larch::net_utils::http::http_response_info *info = nullptr;
    const bool invoked = m_http_client->invoke("/", "POST", request, bitmessage_timeout, &info, fields);
    // The first field is the Authorization header because it was added first; a header placed
    // ahead of it would be wiped in its stead. The wiping comes before the checks below, as those
    // may throw.
    if (!fields.empty())
      memwipe(&fields.front().second[0], fields.front().second.size());
    memwipe(const_cast<char *>(login.data()), login.size());
    if (!invoked || !info)
    {
      // Only the start of the request is logged, since a sendMessage request contains a complete
      // encoded message.
      MERROR("POST request to Bitmessage failed: " << request.substr(0, 300));
      WALLET_THROW(tools::error::no_connection_to_bitmessage, m_bitmessage_url);
    }
    // `info` points to data held by the client, so body and status are both copied out before the
    // disconnect.
    answer = info->body;
    const int status = info->status_code;
    m_http_client->disconnect();
    // A refusal must not read as success: its body holds no "<string>", and
    // an empty reply text would pass the error test below.
    WALLET_THROW_IF(status != 200, tools::error::bitmessage_api_error, "HTTP status " + std::to_string(status));
    const std::string text = xml_rpc_reply_text(answer);
    // An XML-RPC fault carries its text in a "<string>" too, which need not
    // begin like the server's own error replies.
    WALLET_THROW_IF(answer.find("<fault>") != std::string::npos, tools::error::bitmessage_api_error, text);
    if (!starts_with(text, "API Error") && !starts_with(text, "RPC "))
      return true;
    // Joining a chan twice, or leaving one not joined, leaves the state that
    // the caller wants.
    if (starts_with(text, "API Error 0021") && request.find("joinChan") != std::string::npos)
      return true;
    // The exemption needs both the error code and the matching call. The same code in reply to
    // another method falls through to the throw.
    if (starts_with(text, "API Error 0013") && request.find("leaveChan") != std::string::npos)
      return true;
    WALLET_THROW(tools::error::bitmessage_api_error, text);
  }

  // Returns true or throws from post_request. The text the server replies with is not evaluated.
  bool message_transporter::send_message(const transport_message_t &message)
  {
    // The JSON is encoded here and once more by xml_rpc_base64_param below. The server undoes
    // neither for the reader, so receive_messages has to decode twice; changing one side alone
    // breaks the exchange with other wallets.
    const std::string body = base64(transport_message_to_json(message));
    const std::string request = xml_rpc_method_call(
        "sendMessage", xml_rpc_string_param(message.destination_transport_address) +
                           xml_rpc_string_param(message.source_transport_address) +
                           xml_rpc_base64_param(message.subject) + xml_rpc_base64_param(body) + xml_rpc_int_param(2));
    std::string answer;
    post_request(request, answer);
    return true;
  }

  // Fetches the complete inbox in one request and filters it here. False means that stop() ended
  // the loop early; connection and API errors are thrown.
  bool message_transporter::receive_messages(const std::vector<std::string> &destination_transport_addresses,
                                             std::vector<transport_message_t> &messages)
  {
    // Clears an earlier stop, so a stop() called before this point has no effect on this run.
    m_run.store(true, std::memory_order_relaxed);
    std::string answer;
    post_request(xml_rpc_method_call("getAllInboxMessages", ""), answer);
    bitmessage_rpc::inbox_messages_response_t inbox;
    if (!inbox_from_json(xml_rpc_reply_text(answer), inbox))
    {
      MERROR("Failed to deserialize messages");
      return true;
    }
    // Done only after the inbox was read, so a request that throws leaves the caller's list alone.
    messages.clear();
    for (const auto &item : inbox.inboxMessages)
    {
      // Tested between messages, so a stop takes effect after the current one and does not
      // interrupt the HTTP request above. Messages gathered so far stay in the list. Relaxed order
      // suffices because the flag guards no other data.
      if (!m_run.load(std::memory_order_relaxed))
        return false;
      bool addressed_here = false;
      // The Bitmessage instance may serve other identities too, so mail to an address outside the
      // given list is passed over. The comparison is exact.
      for (const auto &a : destination_transport_addresses)
        addressed_here = addressed_here || a == item.toAddress;
      if (!addressed_here)
        continue;
      // Undoes the two encodings of send_message. A foreign text that was never encoded this way
      // is expected to fail in the JSON step that follows.
      const std::string json =
          larch::string_encoding::base64_decode(larch::string_encoding::base64_decode(item.message));
      transport_message_t message;
      if (!transport_message_from_json(json, message))
      {
        MERROR("Failed to deserialize message");
        // An unreadable message is skipped, not deleted, and the rest of the inbox is still
        // processed.
        continue;
      }
      // Has to follow the decoding, which fills this field from the sender's JSON. The local inbox
      // id replaces it, because that is what delete_message must pass to the server.
      message.transport_id = item.msgid;
      messages.push_back(std::move(message));
    }
    return true;
  }

  // Expects the id that receive_messages put into `transport_id`. A refusal by the server is
  // thrown.
  bool message_transporter::delete_message(const std::string &transport_id)
  {
    std::string answer;
    post_request(xml_rpc_method_call("trashMessage", xml_rpc_string_param(transport_id)), answer);
    return true;
  }

  // Turns the seed into a chan name, asks the server for the address belonging to that name, then
  // joins the chan. The call can be repeated for the same seed, since post_request accepts the
  // reply for a chan already joined.
  std::string message_transporter::derive_transport_address(const std::string &seed)
  {
    const std::string chan = bitmessage_chan_name(seed);
    std::string answer;
    post_request(xml_rpc_method_call("getDeterministicAddress",
                                     xml_rpc_base64_param(chan) + xml_rpc_int_param(4) + xml_rpc_int_param(1)),
                 answer);
    // Taken out before the next request, which reuses `answer` and overwrites it.
    const std::string address = xml_rpc_reply_text(answer);
    // An empty address would become a signer's transport address that every
    // later send and receive silently misses.
    WALLET_THROW_IF(address.empty(), tools::error::bitmessage_api_error, address);
    // The name must be the one the address was derived from, encoded the same way. Without
    // joining, the server would not receive messages sent to that address.
    post_request(xml_rpc_method_call("joinChan", xml_rpc_base64_param(chan) + xml_rpc_string_param(address)),
                 answer);
    return address;
  }

  // Can be called again for an address already left, because post_request accepts that error for
  // leaveChan.
  bool message_transporter::delete_transport_address(const std::string &transport_address)
  {
    std::string answer;
    post_request(xml_rpc_method_call("leaveChan", xml_rpc_string_param(transport_address)), answer);
    return true;
  }
}
