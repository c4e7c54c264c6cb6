// The messages of a light-wallet server, which scans the chain on the
// wallet's behalf with the view key it is given: six of them here, the
// seventh (cryptonote::COMMAND_RPC_SUBMIT_RAW_TX) with the daemon's messages.
//
// Field names, kinds and the values the wallet puts in are what servers speak:
// never rename one. Every structure is used value-initialised (the `request`
// and `response` names), so a field the server leaves out reads as zero,
// false or empty.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_language.h"
#include "net/abstract_http_client.h"
#include "serialization/keyvalue_serialization.h"
#include "span.h"
#include "storages/http_abstract_invoke.h"
#include "storages/portable_storage.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet_log_categories.h"

// A refused reply is logged under "wallet.mms", wherever this header is included.
#pragma push_macro("CORVAN_DEFAULT_LOG_CATEGORY")
#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.mms"

namespace tools
{
  // What identifies the account to the server: the standard address and the
  // secret view key as 64 lower-case hex digits. The key text is wiped when
  // the request goes.
  struct light_wallet_account_request
  {
    std::string address;
    std::string view_key;

    ~light_wallet_account_request()
    {
      if (!view_key.empty())
        memwipe(&view_key[0], view_key.size());
    }

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(address)
      KV_SERIALIZE(view_key)
    END_KV_SERIALIZE_MAP()
  };

  struct COMMAND_RPC_LOGIN
  {
    struct request_t : light_wallet_account_request
    {
      bool create_account = false; // the wallet always asks for one

      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(light_wallet_account_request)
        KV_SERIALIZE(create_account)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t
    {
      std::string status; // "success", or nothing at all, when logged in
      std::string reason;
      bool new_address = false;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(status)
        KV_SERIALIZE(reason)
        KV_SERIALIZE(new_address)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_GET_ADDRESS_INFO
  {
    struct request_t : light_wallet_account_request
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(light_wallet_account_request)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    // An output the server believes spent, by the key image it saw.
    struct spent_output
    {
      uint64_t amount = 0;
      std::string key_image;
      std::string tx_pub_key;
      uint64_t out_index = 0;
      uint32_t mixin = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(amount)
        KV_SERIALIZE(key_image)
        KV_SERIALIZE(tx_pub_key)
        KV_SERIALIZE(out_index)
        KV_SERIALIZE(mixin)
      END_KV_SERIALIZE_MAP()
    };

    struct response_t
    {
      uint64_t locked_funds = 0;
      uint64_t total_received = 0;
      uint64_t total_sent = 0;
      uint64_t scanned_height = 0;
      uint64_t scanned_block_height = 0;
      uint64_t start_height = 0;
      uint64_t transaction_height = 0;
      uint64_t blockchain_height = 0;
      std::vector<spent_output> spent_outputs;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(locked_funds)
        KV_SERIALIZE(total_received)
        KV_SERIALIZE(total_sent)
        KV_SERIALIZE(scanned_height)
        KV_SERIALIZE(scanned_block_height)
        KV_SERIALIZE(start_height)
        KV_SERIALIZE(transaction_height)
        KV_SERIALIZE(blockchain_height)
        KV_SERIALIZE(spent_outputs)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_GET_ADDRESS_TXS
  {
    struct request_t : light_wallet_account_request
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(light_wallet_account_request)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct transaction
    {
      uint64_t id = 0; // the server's own
      std::string hash;
      uint64_t timestamp = 0;
      uint64_t total_received = 0;
      uint64_t total_sent = 0;
      uint64_t unlock_time = 0;
      uint64_t height = 0;
      std::vector<COMMAND_RPC_GET_ADDRESS_INFO::spent_output> spent_outputs;
      std::string payment_id;
      bool coinbase = false;
      bool mempool = false;
      uint32_t mixin = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(id)
        KV_SERIALIZE(hash)
        KV_SERIALIZE(timestamp)
        KV_SERIALIZE(total_received)
        KV_SERIALIZE(total_sent)
        KV_SERIALIZE(unlock_time)
        KV_SERIALIZE(height)
        KV_SERIALIZE(spent_outputs)
        KV_SERIALIZE(payment_id)
        KV_SERIALIZE(coinbase)
        KV_SERIALIZE(mempool)
        KV_SERIALIZE(mixin)
      END_KV_SERIALIZE_MAP()
    };

    struct response_t
    {
      uint64_t total_received = 0;
      uint64_t total_received_unlocked = 0;
      uint64_t scanned_height = 0;
      std::vector<transaction> transactions;
      uint64_t blockchain_height = 0;
      uint64_t scanned_block_height = 0;
      std::string status; // empty or "success" when all is well

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(total_received)
        KV_SERIALIZE(total_received_unlocked)
        KV_SERIALIZE(scanned_height)
        KV_SERIALIZE(transactions)
        KV_SERIALIZE(blockchain_height)
        KV_SERIALIZE(scanned_block_height)
        KV_SERIALIZE(status)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_GET_UNSPENT_OUTS
  {
    struct request_t : light_wallet_account_request
    {
      std::string amount;
      uint64_t mixin = 0;
      bool use_dust = false;
      std::string dust_threshold; // atomic units as decimal text

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(amount)
        KV_CHAIN_BASE(light_wallet_account_request)
        KV_SERIALIZE(mixin)
        KV_SERIALIZE(use_dust)
        KV_SERIALIZE(dust_threshold)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct output
    {
      uint64_t amount = 0;
      std::string public_key;
      uint64_t index = 0;
      uint64_t global_index = 0;
      std::string rct; // commitment, then the encrypted mask of an own output, as hex
      std::string tx_hash;
      std::string tx_pub_key;
      std::string tx_prefix_hash;
      std::vector<std::string> spend_key_images;
      uint64_t timestamp = 0;
      uint64_t height = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(amount)
        KV_SERIALIZE(public_key)
        KV_SERIALIZE(index)
        KV_SERIALIZE(global_index)
        KV_SERIALIZE(rct)
        KV_SERIALIZE(tx_hash)
        KV_SERIALIZE(tx_pub_key)
        KV_SERIALIZE(tx_prefix_hash)
        KV_SERIALIZE(spend_key_images)
        KV_SERIALIZE(timestamp)
        KV_SERIALIZE(height)
      END_KV_SERIALIZE_MAP()
    };

    struct response_t
    {
      uint64_t amount = 0;
      std::vector<output> outputs;
      uint64_t per_kb_fee = 0;
      std::string status; // "error" marks a failure
      std::string reason;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(amount)
        KV_SERIALIZE(outputs)
        KV_SERIALIZE(per_kb_fee)
        KV_SERIALIZE(status)
        KV_SERIALIZE(reason)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_GET_RANDOM_OUTS
  {
    struct request_t
    {
      std::vector<std::string> amounts; // decimal, "0" for a RingCT output
      uint32_t count = 0;               // outputs wanted per amount

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(amounts)
        KV_SERIALIZE(count)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct output
    {
      std::string public_key;
      uint64_t global_index = 0;
      std::string rct;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(public_key)
        KV_SERIALIZE(global_index)
        KV_SERIALIZE(rct)
      END_KV_SERIALIZE_MAP()
    };

    struct amount_out
    {
      uint64_t amount = 0;
      std::vector<output> outputs;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(amount)
        KV_SERIALIZE(outputs)
      END_KV_SERIALIZE_MAP()
    };

    struct response_t
    {
      std::vector<amount_out> amount_outs;
      std::string Error; // servers spell it with a capital E

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(amount_outs)
        KV_SERIALIZE(Error)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  struct COMMAND_RPC_IMPORT_WALLET_REQUEST
  {
    struct request_t : light_wallet_account_request
    {
      BEGIN_KV_SERIALIZE_MAP()
        KV_CHAIN_BASE(light_wallet_account_request)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<request_t> request;

    struct response_t
    {
      std::string payment_id; // goes with the fee payment
      uint64_t import_fee = 0;
      bool new_request = false;
      bool request_fulfilled = false;
      std::string payment_address;
      std::string status;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(payment_id)
        KV_SERIALIZE(import_fee)
        KV_SERIALIZE(new_request)
        KV_SERIALIZE(request_fulfilled)
        KV_SERIALIZE(payment_address)
        KV_SERIALIZE(status)
      END_KV_SERIALIZE_MAP()
    };
    typedef larch::misc_utils::struct_init<response_t> response;
  };

  namespace light_wallet_rpc
  {
    constexpr std::chrono::milliseconds timeout{210000};

    // The values the wallet always puts in.
    constexpr const char unspent_outs_amount[] = "0";
    constexpr uint64_t unspent_outs_mixin = 0;
    constexpr const char unspent_outs_dust_threshold[] = "2000000000"; // the default dust threshold

    // The standard address of `account` on `nettype` and its secret view key
    // in hex, as every request but the random outputs carries them.
    void set_account(light_wallet_account_request &req, const cryptonote::account_base &account,
                     cryptonote::network_type nettype);

    template<class t_command>
    typename t_command::request make_account_request(const cryptonote::account_base &account,
                                                     cryptonote::network_type nettype)
    {
      typename t_command::request req;
      set_account(req, account, nettype);
      return req;
    }

    COMMAND_RPC_LOGIN::request make_login_request(const cryptonote::account_base &account,
                                                  cryptonote::network_type nettype);
    COMMAND_RPC_GET_UNSPENT_OUTS::request make_unspent_outs_request(const cryptonote::account_base &account,
                                                                    cryptonote::network_type nettype);
    // `amounts`: one per input to be spent, 0 for a RingCT output.
    COMMAND_RPC_GET_RANDOM_OUTS::request make_random_outs_request(const std::vector<uint64_t> &amounts,
                                                                  size_t fake_outputs_count);
    // Candidates asked for per ring of `fake_outputs_count` decoys: half as
    // many again as the ring needs, and one more.
    uint32_t random_outs_count(size_t fake_outputs_count);

    //! A key, hash or key image as the server writes it: exactly 64 hex
    //! digits. False for any other text.
    template<class T>
    bool parse_hex32(const std::string &text, T &out)
    {
      static_assert(sizeof(T) == 32, "a 32-byte value");
      return larch::from_hex::to_buffer(larch::span<uint8_t>(reinterpret_cast<uint8_t *>(&out), sizeof(out)),
                                        larch::to_span(text));
    }

    // A login or a transaction list is good with no status or "success".
    bool status_is_success(const std::string &status);

    // The failures that the unspent-output and random-output replies carry
    // in themselves, as wallet errors.
    void throw_on_unspent_outs_reply(const COMMAND_RPC_GET_UNSPENT_OUTS::response &res);
    void throw_on_random_outs_reply(const COMMAND_RPC_GET_RANDOM_OUTS::response &res);

    //! One exchange with the server: the request as JSON by POST to `uri` on
    //! the wallet's client, under the wallet's daemon RPC mutex, so that it
    //! never overlaps a daemon call on the shared client. Offline, nothing is
    //! sent and the exchange fails. True only for a reply with status 200
    //! whose body parses as JSON and loads.
    template<class t_request, class t_response>
    bool invoke(larch::net_utils::http::abstract_http_client &client, std::recursive_mutex &daemon_rpc_mutex,
                bool offline, const std::string &uri, const t_request &req, t_response &res)
    {
      std::lock_guard<std::recursive_mutex> lock(daemon_rpc_mutex);
      if (offline)
        return false;

      std::string body;
      // The body carries the view key: wipe it however this ends.
      const auto wipe = [&body] {
        if (!body.empty())
          memwipe(&body[0], body.size());
      };
      const larch::misc_utils::call_befor_die<decltype(wipe)> wipe_body(wipe);
      larch::serialization::store_t_to_json(req, body, 0, true);

      const larch::net_utils::http::fields_list fields{{"Content-Type", "application/json; charset=utf-8"}};
      const larch::net_utils::http::http_response_info *reply = nullptr;
      const bool invoked = client.invoke(uri, "POST", body, timeout, &reply, fields);
      if (!larch::net_utils::detail::check_http_reply(invoked, uri, reply))
        return false;

      larch::serialization::portable_storage storage(wallet_conversion_log_category);
      if (!storage.load_from_json(reply->body))
        return false;
      return res.load(storage, nullptr);
    }

    //! Whether the host of `daemon_address` (a URL or host[:port], read as the
    //! HTTP client reads it) is this machine's loopback interface: exactly
    //! "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
    //! No name is resolved; every other host, an IPv4-mapped 127 address among
    //! them, and an address that does not parse, is not.
    bool is_loopback_server(const std::string &daemon_address);

    //! How the wallet's client reaches the light-wallet server, as the daemon
    //! connection was last set up.
    struct server_route
    {
      bool loopback = false;   //!< directly, with no proxy, to a loopback host
      bool plain_only = false; //!< TLS switched off: plain HTTP whatever the server offers
    };
    server_route route_to(const std::string &daemon_address, bool proxied,
                          larch::net_utils::ssl_support_t ssl_support);

    //! Whether the view key may go to the server: always to a loopback host
    //! reached directly, where it never leaves the machine; to any other only
    //! over TLS. TLS switched off refuses without connecting; otherwise the
    //! client connects first if need be: connecting before any byte is written
    //! is what tells an autodetecting connection that fell back to plain HTTP
    //! from one that did not. Logs the refusal to send `uri`.
    bool may_send_view_key(larch::net_utils::http::abstract_http_client &client, const server_route &route,
                           const std::string &uri);

    //! `invoke` for a request that carries the secret view key: it goes only
    //! where `may_send_view_key` lets it, and otherwise nothing is sent.
    //! `route` is read under the mutex, which also guards its changes.
    template<class t_request, class t_response>
    bool invoke_with_view_key(larch::net_utils::http::abstract_http_client &client,
                              std::recursive_mutex &daemon_rpc_mutex, bool offline, const server_route &route,
                              const std::string &uri, const t_request &req, t_response &res)
    {
      std::lock_guard<std::recursive_mutex> lock(daemon_rpc_mutex);
      if (offline || !may_send_view_key(client, route, uri))
        return false;
      return invoke(client, daemon_rpc_mutex, offline, uri, req, res);
    }
  }
}

#pragma pop_macro("CORVAN_DEFAULT_LOG_CATEGORY")
