// Outgoing payments that a view-only wallet learns from imported key images:
// before the import, a spend of its own looked like nothing but the change
// it received.
#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/perf_timer.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "span.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Rebuilds, for spends known only by their key images, records of what was sent. Transactions that
// paid something back are fetched from the daemon in one call; their outputs are scanned with the
// view key for what was received and their inputs looked up in m_key_images for what was spent,
// and both sums go to process_outgoing. Spends without such a transaction share a bare placeholder
// record. The images must already be stored in m_key_images when this runs.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    constexpr std::chrono::milliseconds transactions_timeout{210000};
  }

  void wallet2::import_key_images_outgoing(const std::unordered_set<crypto::hash> &spent_txids,
                                           const std::vector<size_t> &swept_transfers)
  {
    // The replies are paired with the ids by walking the same set again, so
    // the set must not change between the request and the walk.
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request gettxs_req{};
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response gettxs_res{};
    {
      PERF_TIMER(import_key_images_E);
      gettxs_req.txs_hashes.reserve(spent_txids.size());
      for (const crypto::hash &id : spent_txids)
        gettxs_req.txs_hashes.push_back(larch::to_hex::string(larch::as_byte_span(id)));
      gettxs_req.decode_as_json = false;
      // Ring signature data is not needed here; the pruned form still holds the inputs, outputs
      // and encrypted amounts that the scan reads.
      gettxs_req.prune = true;
      gettxs_req.split = false;

      const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      gettxs_req.client = get_client_signature();
      const uint64_t pre_call_credits = m_rpc_payment_state.credits;
      const bool r = invoke_http_json("/gettransactions", gettxs_req, gettxs_res, transactions_timeout);
      throw_on_rpc_response_error(r, {0, std::string()}, gettxs_res.status, "gettransactions");
      WALLET_THROW_IF(gettxs_res.status != cryptonote::CORE_RPC_STATUS_OK, error::wallet_generic_rpc_error,
                      "gettransactions", gettxs_res.status);
      // The count must match before the walk below, which advances one id per entry; the txid
      // comparison there catches a reply in another order.
      WALLET_THROW_IF(gettxs_res.txs.size() != spent_txids.size(), error::wallet_internal_error,
                      "daemon returned wrong response for gettransactions, wrong count = " +
                          std::to_string(gettxs_res.txs.size()) + ", expected " + std::to_string(spent_txids.size()));
      check_rpc_cost("/gettransactions", gettxs_res.credits, pre_call_credits, 0.5 * spent_txids.size());
    }

    {
      PERF_TIMER(import_key_images_F);
      hw::device &hwdev = m_account.get_device();
      const crypto::secret_key &view_secret_key = m_account.get_keys().m_view_secret_key;
      auto spent_txid = spent_txids.begin();
      for (const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry &e : gettxs_res.txs)
      {
        const crypto::hash &txid = *spent_txid++;
        WALLET_THROW_IF(e.in_pool, error::wallet_internal_error, "spent tx isn't supposed to be in txpool");

        cryptonote::transaction spent_tx;
        crypto::hash spent_tx_hash;
        WALLET_THROW_IF(!get_pruned_tx(e, spent_tx, spent_tx_hash), error::wallet_internal_error,
                        "Failed to get tx from daemon");
        WALLET_THROW_IF(spent_tx_hash != txid, error::wallet_internal_error, "parsed txid mismatch");

        const crypto::public_key tx_pub_key = cryptonote::get_tx_pub_key_from_extra(spent_tx, 0);
        crypto::key_derivation derivation;
        WALLET_THROW_IF(!hwdev.generate_key_derivation(tx_pub_key, view_secret_key, derivation),
                        error::wallet_internal_error, "Failed to generate key derivation");
        // An output may be addressed through the transaction's main key or through the additional
        // key of its own position, so the scan is given derivations for both.
        const std::vector<crypto::public_key> additional_tx_pub_keys =
            cryptonote::get_additional_tx_pub_keys_from_extra(spent_tx);
        std::vector<crypto::key_derivation> additional_derivations(additional_tx_pub_keys.size());
        for (size_t i = 0; i < additional_tx_pub_keys.size(); ++i)
          WALLET_THROW_IF(!hwdev.generate_key_derivation(additional_tx_pub_keys[i], view_secret_key,
                                                         additional_derivations[i]),
                          error::wallet_internal_error, "Failed to generate key derivation");
        // A miner transaction states its amounts in the clear, so a zero there is a real zero and
        // must not be sent to decodeRct.
        const bool miner_tx =
            spent_tx.vin.size() == 1 && spent_tx.vin.front().type() == typeid(cryptonote::txin_gen);

        uint64_t tx_money_got_in_outs = 0;
        for (size_t k = 0; k < spent_tx.vout.size(); ++k)
        {
          tx_scan_info_t scan;
          check_acc_out_precomp(spent_tx.vout[k], derivation, additional_derivations, k, scan);
          WALLET_THROW_IF(scan.error, error::wallet_internal_error, "check_acc_out_precomp failed");
          if (!scan.received)
            continue;
          uint64_t amount = scan.money_transfered;
          if (amount == 0 && !miner_tx)
          {
            rct::key mask;
            amount = decodeRct(spent_tx.rct_signatures, scan.received->derivation, static_cast<unsigned int>(k),
                               mask, hwdev);
          }
          // Refuses a sum equal to the maximum as well as one that would wrap: with 10 so far, an
          // amount of maximum minus 10 already throws. The sum therefore cannot reach the maximum,
          // the value that the swept records below carry as their change.
          WALLET_THROW_IF(tx_money_got_in_outs >= std::numeric_limits<uint64_t>::max() - amount,
                          error::wallet_internal_error, "Overflow in received amounts");
          tx_money_got_in_outs += amount;
        }

        uint64_t tx_money_spent_in_ins = 0;
        // The maximum stands for no account yet, and the comparison with the previous input's
        // account is skipped while it holds.
        uint32_t subaddr_account = std::numeric_limits<uint32_t>::max();
        std::set<uint32_t> subaddr_indices;
        for (const cryptonote::txin_v &in : spent_tx.vin)
        {
          const cryptonote::txin_to_key *key_in = boost::get<cryptonote::txin_to_key>(&in);
          if (key_in == nullptr)
            continue;
          // A ring does not show which member was spent; only the key image ties an input to a
          // transfer. Inputs not found are skipped, so the total covers just the wallet's own.
          const auto found = m_key_images.find(key_in->k_image);
          if (found == m_key_images.end())
            continue;
          const size_t i = found->second;
          WALLET_THROW_IF(i >= m_transfers.size(), error::wallet_internal_error,
                          "Key images cache contains illegal transfer offset: " + std::to_string(i) +
                              " m_transfers.size() = " + std::to_string(m_transfers.size()));
          const transfer_details &td = m_transfers[i];
          // Inputs with hidden amounts carry 0, so only a stated amount can be held against the
          // transfer's.
          WALLET_THROW_IF(key_in->amount != 0 && key_in->amount != td.m_amount, error::wallet_internal_error,
                          "Inconsistent amount in tx input: got " + cryptonote::print_money(key_in->amount) +
                              ", expected " + cryptonote::print_money(td.m_amount));
          tx_money_spent_in_ins += td.m_amount;
          MWARNING("Spent money: " << cryptonote::print_money(td.m_amount) << ", with tx: <"
                                   << larch::to_hex::string(larch::as_byte_span(txid)) << ">");
          // The import has set the bare flag already; the block height becomes known only with the
          // fetched transaction.
          set_spent(i, e.block_height);
          if (m_callback)
            m_callback->on_money_spent(e.block_height, txid, spent_tx, td.m_amount, spent_tx, td.m_subaddr_index);
          // For inputs from accounts 0, 0 and 1 the warning comes at the third, and the account
          // passed on is the last one, 1.
          if (subaddr_account != std::numeric_limits<uint32_t>::max() && subaddr_account != td.m_subaddr_index.major)
            MWARNING("WARNING: This tx spends outputs received by different subaddress accounts, which isn't "
                     "supposed to happen");
          subaddr_account = td.m_subaddr_index.major;
          subaddr_indices.insert(td.m_subaddr_index.minor);
        }

        // Called once per transaction, after all inputs and outputs are summed: 5 spent and 2
        // received leaves 3 for the payment and the fee together.
        process_outgoing(txid, spent_tx, e.block_height, e.block_timestamp, tx_money_spent_in_ins,
                         tx_money_got_in_outs, subaddr_account, subaddr_indices);

        // The change came in as a payment before anyone knew it was change.
        for (auto p = m_payments.begin(); p != m_payments.end(); ++p)
          if (p->second.m_tx_hash == txid)
          {
            // erase invalidates p, so the loop has to end here; at most one entry is removed per
            // transaction.
            m_payments.erase(p);
            break;
          }
      }
    }

    {
      PERF_TIMER(import_key_images_G);
      // Neither the spending transaction nor its fee can be learnt, and the
      // sent-payment table is keyed by transaction id: every such spend
      // shares the zero id, and the first one there stays.
      for (const size_t i : swept_transfers)
      {
        const transfer_details &td = m_transfers[i];
        confirmed_transfer_details pd;
        // The change is not known, and the maximum marks that. With equal amounts in and out, the
        // difference between them, which would be the fee, comes out as zero.
        pd.m_change = std::numeric_limits<uint64_t>::max();
        pd.m_amount_in = pd.m_amount_out = td.m_amount;
        pd.m_block_height = 0;
        m_confirmed_txs.emplace(crypto::null_hash, pd);
      }
    }
  }
}
