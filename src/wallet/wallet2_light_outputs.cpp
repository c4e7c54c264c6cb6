// The owned outputs and the decoys of a light wallet, which scans nothing
// itself: the server's list of the wallet's outputs rebuilds the owned
// outputs before inputs are picked, and the server's random outputs make the
// rings of the picked ones.
#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/random.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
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
    std::string key_hex(const rct::key &k)
    {
      return larch::to_hex::string(larch::as_byte_span(k));
    }

    // 0 .. n-1 in an order drawn uniformly from the cryptographic generator
    // (Fisher-Yates): which of the server's candidates fill a ring must not
    // follow from the order the server lists them in.
    std::vector<size_t> shuffled_positions(size_t n)
    {
      std::vector<size_t> order(n);
      std::iota(order.begin(), order.end(), size_t(0));
      for (size_t i = n; i > 1; --i)
        std::swap(order[i - 1], order[static_cast<size_t>(crypto::random_index(i))]);
      return order;
    }
  }

  void wallet2::light_wallet_get_unspent_outs()
  {
    MDEBUG("Getting unspent outs");
    const COMMAND_RPC_GET_UNSPENT_OUTS::request req = light_wallet_rpc::make_unspent_outs_request(m_account, m_nettype);
    COMMAND_RPC_GET_UNSPENT_OUTS::response res;
    const bool r = light_wallet_rpc::invoke_with_view_key(*m_http_client, m_daemon_rpc_mutex, m_offline,
                                                          m_light_wallet_route, "/get_unspent_outs", req, res);
    WALLET_THROW_IF(!r, error::no_connection_to_daemon, "get_unspent_outs");
    light_wallet_rpc::throw_on_unspent_outs_reply(res);

    m_light_wallet_per_kb_fee = res.per_kb_fee;
    MDEBUG("FOUND " << res.outputs.size() << " outputs");
    if (res.outputs.empty())
      return;

    // The outputs and both indexes are built aside and replace the wallet's
    // only when every output was taken: a failure leaves the last good view,
    // and no index entry survives that points at another output.
    transfer_container transfers;
    std::unordered_map<crypto::key_image, size_t> key_images;
    std::unordered_map<crypto::public_key, size_t> pub_keys;
    transfers.reserve(res.outputs.size());

    for (const COMMAND_RPC_GET_UNSPENT_OUTS::output &o : res.outputs)
    {
      crypto::public_key tx_pub_key;
      WALLET_THROW_IF(!light_wallet_rpc::parse_hex32(o.tx_pub_key, tx_pub_key), error::wallet_internal_error,
                      "Invalid tx_pub_key field");

      // The server lists every key image that might spend the output; only
      // the spend key tells which one does. A key image of another output is
      // never taken for this one's.
      bool spent = false;
      crypto::key_image own_key_image{};
      for (const std::string &text : o.spend_key_images)
      {
        crypto::key_image ki;
        WALLET_THROW_IF(!light_wallet_rpc::parse_hex32(text, ki), error::wallet_internal_error, "Invalid key image");
        if (light_wallet_key_image_is_ours(ki, tx_pub_key, o.index))
        {
          MTRACE("Output " << o.public_key << " is spent. Key image: " << text);
          spent = true;
          own_key_image = ki;
          break;
        }
        MTRACE("Unspent output found. " << o.public_key);
      }

      crypto::hash txid;
      crypto::public_key public_key;
      WALLET_THROW_IF(!light_wallet_rpc::parse_hex32(o.tx_hash, txid), error::wallet_internal_error,
                      "Invalid tx_hash field");
      WALLET_THROW_IF(!light_wallet_rpc::parse_hex32(o.public_key, public_key), error::wallet_internal_error,
                      "Invalid public_key field");

      const auto seen = pub_keys.find(public_key);
      if (seen != pub_keys.end())
      {
        transfers[seen->second].m_spent = spent;
        continue;
      }

      const auto address_tx = m_light_wallet_address_txs.find(txid);
      WALLET_THROW_IF(address_tx == m_light_wallet_address_txs.end(), error::wallet_internal_error,
                      "Lightwallet: tx not found in m_light_wallet_address_txs");
      const bool coinbase = address_tx->second.m_coinbase;
      // The output is kept at its own place in its transaction's outputs: an
      // index past what any transaction can hold would wrap that size or
      // exhaust memory.
      const size_t max_outputs = coinbase ? cryptonote::max_coinbase_outputs : cryptonote::max_tx_outputs;
      WALLET_THROW_IF(o.index >= max_outputs, error::wallet_internal_error, "Invalid index field");

      transfer_details td;
      td.m_block_height = o.height;
      td.m_global_output_index = o.global_index;
      td.m_txid = txid;
      cryptonote::add_tx_pub_key_to_prefix_extra(td.m_tx, tx_pub_key);
      td.m_tx.unlock_time = address_tx->second.m_unlock_time;
      td.m_tx.vout.resize(o.index + 1);
      cryptonote::set_tx_out(o.amount, public_key, false, crypto::view_tag{}, td.m_tx.vout[o.index]);
      // The key image last tested may be another output's: the output's own
      // is computed from the spend key instead. A view-only or multisig
      // wallet cannot compute it, and a wallet whose derivation fails has
      // none to record: either way the output's key image stays unknown.
      bool own_key_image_computable = !m_watch_only && !m_multisig;
      if (own_key_image_computable && !spent)
        own_key_image_computable = light_wallet_own_key_image(tx_pub_key, o.index, own_key_image);
      td.m_key_image = own_key_image_computable ? own_key_image : crypto::key_image{};
      td.m_key_image_known = own_key_image_computable;
      td.m_key_image_request = false;
      td.m_key_image_partial = m_multisig;
      td.m_amount = o.amount;
      td.m_pk_index = 0;
      td.m_internal_output_index = o.index;
      td.m_spent = spent;
      td.m_frozen = false;

      if (o.rct.empty())
      {
        td.m_mask = rct::identity();
        td.m_rct = false;
      }
      else
      {
        td.m_rct = true;
        if (coinbase)
        {
          td.m_mask = rct::identity();
        }
        else
        {
          rct::key expected_commit;
          light_wallet_parse_rct_str(o.rct, tx_pub_key, o.index, td.m_mask, expected_commit, true);
          const rct::key computed_commit = rct::commit(td.amount(), td.m_mask);
          if (!(computed_commit == expected_commit))
          {
            MDEBUG("output index: " << o.global_index);
            MDEBUG("mask: " << key_hex(td.m_mask));
            MDEBUG("calculated commit: " << key_hex(computed_commit));
            MDEBUG("expected commit: " << key_hex(expected_commit));
            MDEBUG("amount: " << td.amount());
            WALLET_THROW(error::wallet_internal_error, "Lightwallet: rct commit hash mismatch!");
          }
        }
      }

      const size_t idx = transfers.size();
      if (own_key_image_computable)
        key_images[own_key_image] = idx;
      pub_keys[public_key] = idx;
      transfers.push_back(std::move(td));
    }

    m_transfers.swap(transfers);
    m_key_images.swap(key_images);
    m_pub_keys.swap(pub_keys);
    for (size_t idx = 0; idx < m_transfers.size(); ++idx)
      if (!m_transfers[idx].m_spent)
        set_unspent(idx);
  }

  void wallet2::light_wallet_get_outs(std::vector<std::vector<get_outs_entry>> &outs,
                                      const std::vector<size_t> &selected_transfers, size_t fake_outputs_count)
  {
    MDEBUG("LIGHTWALLET - Getting random outs");
    const size_t ring_size = fake_outputs_count + 1;

    std::vector<uint64_t> amounts;
    amounts.reserve(selected_transfers.size());
    for (size_t idx : selected_transfers)
      amounts.push_back(m_transfers[idx].is_rct() ? 0 : m_transfers[idx].amount());
    const COMMAND_RPC_GET_RANDOM_OUTS::request req =
        light_wallet_rpc::make_random_outs_request(amounts, fake_outputs_count);
    const size_t requested = req.count;

    COMMAND_RPC_GET_RANDOM_OUTS::response res;
    const bool r =
        light_wallet_rpc::invoke(*m_http_client, m_daemon_rpc_mutex, m_offline, "/get_random_outs", req, res);
    WALLET_THROW_IF(!r, error::no_connection_to_daemon, "get_random_outs");
    light_wallet_rpc::throw_on_random_outs_reply(res);

    // Every position a ring may draw must exist for every amount.
    for (const COMMAND_RPC_GET_RANDOM_OUTS::amount_out &entry : res.amount_outs)
    {
      WALLET_THROW_IF(entry.outputs.size() < requested, error::wallet_internal_error,
                      "Not enough outputs for amount: " + std::to_string(entry.amount));
      MDEBUG(entry.outputs.size() << " outputs for amount " + std::to_string(entry.amount) +
                                         " received from light wallet node");
    }
    MDEBUG("selected transfers size: " << selected_transfers.size());

    // Each distinct point is tested for the main subgroup once in this call.
    std::unordered_set<crypto::public_key> valid_public_keys_cache;
    for (size_t idx : selected_transfers)
    {
      const transfer_details &td = m_transfers[idx];
      outs.emplace_back();
      std::vector<get_outs_entry> &ring = outs.back();
      ring.reserve(ring_size);

      const crypto::public_key real_key = td.get_public_key();
      ring.emplace_back(td.m_global_output_index, real_key, rct::commit(td.amount(), td.m_mask));

      const std::vector<size_t> order = shuffled_positions(requested);
      const uint64_t sought = td.is_rct() ? 0 : td.amount();
      MDEBUG("Looking for " << ring_size << " outputs with amounts " << cryptonote::print_money(sought));
      MDEBUG("OUTS SIZE: " << ring.size());

      for (const size_t i : order)
      {
        if (ring.size() >= ring_size)
          break;
        const auto entry = std::find_if(
            res.amount_outs.begin(), res.amount_outs.end(),
            [sought](const COMMAND_RPC_GET_RANDOM_OUTS::amount_out &a) { return a.amount == sought; });
        WALLET_THROW_IF(entry == res.amount_outs.end(), error::wallet_internal_error,
                        "Outputs for amount " + std::to_string(sought) + " not found");

        const COMMAND_RPC_GET_RANDOM_OUTS::output &candidate = entry->outputs[i];
        crypto::public_key candidate_key;
        WALLET_THROW_IF(!light_wallet_rpc::parse_hex32(candidate.public_key, candidate_key),
                        error::wallet_internal_error, "Invalid public_key");
        rct::key unused_mask, commit;
        if (!light_wallet_parse_rct_str(candidate.rct, candidate_key, i, unused_mask, commit, false))
          commit = rct::zeroCommit(td.amount());

        tx_add_fake_output(outs, candidate.global_index, candidate_key, commit, td.m_global_output_index, true,
                           valid_public_keys_cache);
      }

      WALLET_THROW_IF(ring.size() < ring_size, error::wallet_internal_error, "Not enough fake outputs found");

      MTRACE(ring.size() << " outputs added. Sorting outputs by index:");
      std::sort(ring.begin(), ring.end(), [](const get_outs_entry &a, const get_outs_entry &b) {
        return std::get<0>(a) < std::get<0>(b);
      });
      for (const get_outs_entry &member : ring)
        MTRACE(std::get<0>(member));
      // The ring ends up in the log with the transaction, so every member has
      // one line by one rule, the real output as a decoy, in the order of the
      // sorted ring. The real output is not one of the server's candidates: a
      // line for each candidate, or for each decoy added, would leave the
      // spent output as the one member without one.
      for (size_t p = 0; p < ring.size(); ++p)
        MDEBUG("Index " << p << "/" << ring.size() << ": idx " << std::get<0>(ring[p])
                        << ", unlocked (always in light), key "
                        << larch::to_hex::string(larch::as_byte_span(std::get<1>(ring[p]))));
    }
  }
}
