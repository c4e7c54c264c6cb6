// Synchronising through a light-wallet server, which scans the chain for the
// wallet with its view key: logging in, the import request, the address
// summary and the transaction list turned into the wallet's history, and the
// wallet's own check of the key images the server says spent its outputs.
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "span.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_light_rpc.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    std::string hash_hex(const crypto::hash &h)
    {
      return larch::to_hex::string(larch::as_byte_span(h));
    }

    // Every request here carries the secret view key.
    template <class t_request, class t_response>
    bool light_wallet_exchange(wallet2 &w, const std::string &uri, const t_request &req, t_response &res)
    {
      return light_wallet_rpc::invoke_with_view_key(*w.m_http_client, w.m_daemon_rpc_mutex, w.m_offline,
                                                    w.m_light_wallet_route, uri, req, res);
    }
  }

  bool wallet2::light_wallet_key_image_is_ours(const crypto::key_image &key_image,
                                               const crypto::public_key &tx_public_key, uint64_t out_index)
  {
    crypto::key_image own;
    return light_wallet_own_key_image(tx_public_key, out_index, own) && key_image == own;
  }

  bool wallet2::light_wallet_own_key_image(const crypto::public_key &tx_public_key, uint64_t out_index,
                                           crypto::key_image &key_image)
  {
    // The server reports the same outputs on every fetch; the key image of
    // each is computed once.
    const auto cached = m_key_image_cache.find(tx_public_key);
    if (cached != m_key_image_cache.end())
    {
      const auto found = cached->second.find(out_index);
      if (found != cached->second.end())
      {
        key_image = found->second;
        return true;
      }
    }

    const cryptonote::account_keys &keys = m_account.get_keys();
    crypto::key_derivation derivation;
    if (!crypto::generate_key_derivation(tx_public_key, keys.m_view_secret_key, derivation))
    {
      MERROR("failed to generate_key_derivation(" << tx_public_key << ")");
      return false;
    }
    crypto::public_key output_public_key;
    if (!crypto::derive_public_key(derivation, out_index, keys.m_account_address.m_spend_public_key,
                                   output_public_key))
    {
      MERROR("failed to derive_public_key (" << out_index << ", " << keys.m_account_address.m_spend_public_key
                                              << ")");
      return false;
    }
    crypto::secret_key output_secret_key;
    crypto::derive_secret_key(derivation, out_index, keys.m_spend_secret_key, output_secret_key);

    crypto::public_key check_public_key;
    if (!crypto::secret_key_to_public_key(output_secret_key, check_public_key))
    {
      MERROR("failed to secret_key_to_public_key(" << ")");
      return false;
    }
    if (check_public_key != output_public_key)
    {
      MERROR("derived secret key doesn't match derived public key");
      return false;
    }

    crypto::generate_key_image(output_public_key, output_secret_key, key_image);
    m_key_image_cache[tx_public_key][out_index] = key_image;
    return true;
  }

  bool wallet2::light_wallet_login(bool &new_address)
  {
    MDEBUG("Light wallet login request");
    m_light_wallet_connected = false;
    const COMMAND_RPC_LOGIN::request request = light_wallet_rpc::make_login_request(m_account, m_nettype);
    COMMAND_RPC_LOGIN::response response;
    const bool connected = light_wallet_exchange(*this, "/login", request, response);
    m_light_wallet_connected = connected && light_wallet_rpc::status_is_success(response.status);
    new_address = connected && response.new_address;
    MDEBUG("Status: " << response.status);
    MDEBUG("Reason: " << response.reason);
    MDEBUG("New wallet: " << (new_address ? 1 : 0));
    return m_light_wallet_connected;
  }

  bool wallet2::light_wallet_import_wallet_request(COMMAND_RPC_IMPORT_WALLET_REQUEST::response &response)
  {
    MDEBUG("Light wallet import wallet request");
    const COMMAND_RPC_IMPORT_WALLET_REQUEST::request request =
        light_wallet_rpc::make_account_request<COMMAND_RPC_IMPORT_WALLET_REQUEST>(m_account, m_nettype);
    const bool r = light_wallet_exchange(*this, "/import_wallet_request", request, response);
    WALLET_THROW_IF(!r, error::no_connection_to_daemon, "import_wallet_request");
    return true;
  }

  bool wallet2::light_wallet_get_address_info(COMMAND_RPC_GET_ADDRESS_INFO::response &response)
  {
    MTRACE("light_wallet_get_address_info");
    const COMMAND_RPC_GET_ADDRESS_INFO::request request =
        light_wallet_rpc::make_account_request<COMMAND_RPC_GET_ADDRESS_INFO>(m_account, m_nettype);
    const bool r = light_wallet_exchange(*this, "/get_address_info", request, response);
    WALLET_THROW_IF(!r, error::no_connection_to_daemon, "get_address_info");
    return true;
  }

  void wallet2::light_wallet_get_address_txs()
  {
    MDEBUG("Refreshing light wallet");
    const COMMAND_RPC_GET_ADDRESS_TXS::request request =
        light_wallet_rpc::make_account_request<COMMAND_RPC_GET_ADDRESS_TXS>(m_account, m_nettype);
    COMMAND_RPC_GET_ADDRESS_TXS::response response;
    const bool r = light_wallet_exchange(*this, "/get_address_txs", request, response);
    WALLET_THROW_IF(!r || !light_wallet_rpc::status_is_success(response.status), error::no_connection_to_daemon,
                    "get_address_txs");

    if (response.transactions.empty())
      return;

    // What the wallet held before this reply: a transaction is recorded once.
    std::unordered_set<crypto::hash> known_payments;
    for (const auto &p : m_payments)
      known_payments.insert(p.second.m_tx_hash);
    std::unordered_set<crypto::hash> known_unconfirmed_payments;
    for (const auto &up : m_unconfirmed_payments)
      known_unconfirmed_payments.insert(up.second.m_pd.m_tx_hash);

    // Every transaction the server has in the pool: the pool payments of
    // any other one have left the pool.
    std::vector<crypto::hash> pool_txs;
    uint64_t wallet_total_sent = 0;
    // A server that lists a transaction twice in one reply would have its
    // payment recorded twice or its send taken off twice: the first listing
    // stands.
    std::unordered_set<crypto::hash> handled;
    // A view-only or multisig wallet holds no spend key that makes its key
    // images: every test would say "not ours", take the wallet's own spends
    // off what it sent and show the server's total received as its balance.
    // The server's total sent stands for such a wallet.
    const bool can_make_key_images = !m_watch_only && !m_multisig;

    for (const COMMAND_RPC_GET_ADDRESS_TXS::transaction &t : response.transactions)
    {
      uint64_t total_sent = t.total_sent;

      // The server sees every key image that might be ours, but only the
      // spend key tells which really are.
      for (const COMMAND_RPC_GET_ADDRESS_INFO::spent_output &so : t.spent_outputs)
      {
        crypto::public_key tx_public_key;
        crypto::key_image key_image;
        WALLET_THROW_IF(!light_wallet_rpc::parse_hex32(so.tx_pub_key, tx_public_key), error::wallet_internal_error,
                        "Invalid tx_pub_key field");
        WALLET_THROW_IF(!light_wallet_rpc::parse_hex32(so.key_image, key_image), error::wallet_internal_error,
                        "Invalid key_image field");
        if (can_make_key_images && !light_wallet_key_image_is_ours(key_image, tx_public_key, so.out_index))
        {
          WALLET_THROW_IF(so.amount > total_sent, error::wallet_internal_error,
                          "Lightwallet: total sent is negative!");
          total_sent -= so.amount;
        }
      }

      if (t.total_received == 0 && total_sent == 0)
        continue;

      crypto::hash payment_id = crypto::null_hash;
      crypto::hash tx_hash;
      WALLET_THROW_IF(!light_wallet_rpc::parse_hex32(t.payment_id, payment_id), error::wallet_internal_error,
                      "Invalid payment_id field");
      WALLET_THROW_IF(!light_wallet_rpc::parse_hex32(t.hash, tx_hash), error::wallet_internal_error,
                      "Invalid hash field");
      if (!handled.insert(tx_hash).second)
        continue;

      if (t.mempool)
        pool_txs.push_back(tx_hash);

      const bool incoming = total_sent < t.total_received;
      const uint64_t amount = incoming ? t.total_received - total_sent : total_sent - t.total_received;

      if (m_light_wallet_address_txs.find(tx_hash) == m_light_wallet_address_txs.end())
      {
        light_wallet_tx_details address_tx;
        address_tx.m_tx_hash = tx_hash;
        address_tx.m_amount = amount;
        address_tx.m_fee = 0;
        address_tx.m_block_height = t.height;
        address_tx.m_unlock_time = t.unlock_time;
        address_tx.m_timestamp = t.timestamp;
        address_tx.m_coinbase = t.coinbase;
        address_tx.m_subaddr_index = {0, 0}; // the server knows only the main address
        address_tx.m_mempool = t.mempool;
        address_tx.m_incoming = incoming;
        m_light_wallet_address_txs.emplace(tx_hash, address_tx);
      }

      if (incoming)
      {
        payment_details payment;
        payment.m_tx_hash = tx_hash;
        payment.m_amount = amount;
        payment.m_fee = 0;
        payment.m_block_height = t.height;
        payment.m_unlock_time = t.unlock_time;
        payment.m_timestamp = t.timestamp;
        payment.m_coinbase = t.coinbase;
        payment.m_subaddr_index = {0, 0};

        if (t.mempool)
        {
          if (known_unconfirmed_payments.find(tx_hash) == known_unconfirmed_payments.end())
          {
            // A pool payment is filed under the payment id the server gave.
            crypto::hash pool_payment_id;
            WALLET_THROW_IF(!light_wallet_rpc::parse_hex32(t.payment_id, pool_payment_id),
                            error::wallet_internal_error, "Failed to parse payment id");
            pool_payment_details pool_payment;
            pool_payment.m_pd = payment;
            pool_payment.m_double_spend_seen = false;
            insert_or_update_pool_payment(m_unconfirmed_payments, pool_payment_id, pool_payment);
            if (m_callback)
              m_callback->on_lw_unconfirmed_money_received(t.height, tx_hash, amount);
          }
        }
        else if (known_payments.find(tx_hash) == known_payments.end())
        {
          // Keyed by the transaction, not the payment id: the server's
          // payment id may be the same for many transactions.
          m_payments.emplace(tx_hash, payment);
          if (m_callback)
            m_callback->on_lw_money_received(t.height, tx_hash, amount);
        }
        continue;
      }

      wallet_total_sent += total_sent;
      if (t.mempool)
      {
        if (m_unconfirmed_txs.find(tx_hash) == m_unconfirmed_txs.end())
        {
          unconfirmed_transfer_details utd;
          utd.m_tx = cryptonote::transaction_prefix();
          utd.m_tx.version = 1;
          utd.m_tx.unlock_time = 0;
          utd.m_amount_in = amount;
          utd.m_amount_out = amount;
          utd.m_change = 0;
          utd.m_sent_time = t.timestamp;
          utd.m_payment_id = payment_id;
          utd.m_state = unconfirmed_transfer_details::pending;
          utd.m_timestamp = t.timestamp;
          utd.m_subaddr_account = 0;
          m_unconfirmed_txs.emplace(tx_hash, utd);
        }
        continue;
      }

      const auto confirmed = m_confirmed_txs.find(tx_hash);
      if (confirmed != m_confirmed_txs.end())
      {
        confirmed_transfer_details &ctd = confirmed->second;
        if (ctd.m_amount_in != amount || ctd.m_amount_out != amount)
        {
          MDEBUG("Adjusting amount sent/received for tx: <" << hash_hex(tx_hash)
                                                             << ">. Is tx sent to own wallet? "
                                                             << cryptonote::print_money(amount) << " != "
                                                             << cryptonote::print_money(ctd.m_amount_in));
          ctd.m_amount_in = amount;
          ctd.m_amount_out = amount;
          ctd.m_change = 0;
        }
        continue;
      }

      if (m_unconfirmed_txs.find(tx_hash) != m_unconfirmed_txs.end())
      {
        process_unconfirmed(tx_hash, cryptonote::transaction(), t.height);
      }
      else
      {
        confirmed_transfer_details ctd;
        ctd.m_amount_in = amount;
        ctd.m_amount_out = amount;
        ctd.m_change = 0;
        ctd.m_block_height = t.height;
        ctd.m_payment_id = payment_id;
        ctd.m_timestamp = t.timestamp;
        m_confirmed_txs.emplace(tx_hash, ctd);
      }
      if (m_callback)
        m_callback->on_lw_money_spent(t.height, tx_hash, amount);
    }

    remove_obsolete_pool_txs(pool_txs, false);

    // A server whose totals do not cover what it says was sent would wrap an
    // unsigned difference into a huge balance: such a balance shows as none.
    const auto less_sent = [wallet_total_sent](uint64_t received) {
      return received > wallet_total_sent ? received - wallet_total_sent : 0;
    };
    m_light_wallet_balance = less_sent(response.total_received);
    m_light_wallet_unlocked_balance = less_sent(
        response.total_received_unlocked != 0 ? response.total_received_unlocked : response.total_received);
  }
}
