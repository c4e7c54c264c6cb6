// Transaction intake of the node core: one serialized transaction from a peer,
// the wallet or the RPC server into the pool, and the relay layer's report
// that a batch went out, which is when transactions kept private so far
// become public and reach the chain's pool-event listeners.
#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/cryptonote_core.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  bool core::handle_incoming_tx(const blobdata &tx_blob, tx_verification_context &tvc, relay_method tx_relay,
                                bool relayed)
  {
    tvc = tx_verification_context{};
    // The lock guard lives inside the try, so that a handler never runs with
    // the intake lock still held.
    try
    {
      std::lock_guard<std::recursive_mutex> intake(incoming_tx_lock);

      // Before parsing: an oversize blob must cost nothing to refuse.
      if (tx_blob.size() > get_max_tx_size())
      {
        MINFO("WRONG TRANSACTION BLOB, too big size " << tx_blob.size() << ", rejected");
        tvc.m_verification_failed = true;
        tvc.m_too_big = true;
        return false;
      }

      transaction tx;
      crypto::hash tx_hash{};
      if (!parse_and_validate_tx_from_blob(tx_blob, tx, tx_hash, true))
      {
        MINFO("Incoming transactions failed to parse, rejected");
        tvc.m_verification_failed = true;
        return false;
      }

      const size_t tx_weight = get_transaction_weight(tx, tx_blob.size());
      if (!add_new_tx(tx, tx_hash, tx_blob, tx_weight, tvc, tx_relay, relayed))
        return false;

      // The admission may refuse and still report success: the flags decide.
      if (tvc.m_verification_failed)
      {
        MCERROR("verify", "Transaction verification failed: " << tx_hash);
        return false;
      }
      if (tvc.m_verification_impossible)
      {
        MCERROR("verify", "Transaction verification impossible: " << tx_hash);
        return false;
      }
      if (tvc.m_added_to_pool)
      {
        MDEBUG("tx added to pool: " << tx_hash);
        return true;
      }
      MDEBUG("Transaction " << tx_hash << " not added to pool");
      return true;
    }
    catch (const std::exception &e)
    {
      MERROR("Exception at [" << "core::handle_incoming_tx()" << "], what=" << e.what());
    }
    catch (...)
    {
      MERROR("Exception at [" << "core::handle_incoming_tx()" << "], generic exception \"...\"");
    }
    return false;
  }

  bool core::add_new_tx(transaction &tx, const crypto::hash &tx_hash, const blobdata &blob, size_t tx_weight,
                        tx_verification_context &tvc, relay_method tx_relay, bool relayed)
  {
    // Only a public copy short-cuts: one the pool keeps private (local,
    // forward, stem) goes on to the admission, which may raise its method.
    if (pool.have_tx(tx_hash, relay_category::broadcasted_or_none))
    {
      MDEBUG("tx " << tx_hash << " " << "already have transaction in tx_pool");
      return true;
    }
    if (chain.have_tx(tx_hash))
    {
      MDEBUG("tx " << tx_hash << " already have transaction in blockchain");
      return true;
    }

    const uint8_t version = chain.get_current_hard_fork_version();
    // No non-input rule has been checked yet, whatever the version.
    const bool r = pool.add_tx(tx, tx_hash, blob, tx_weight, tvc, tx_relay, relayed, version, 0);
    // The method the admission recorded, not the one asked for: a
    // transaction that stays private is published only once its broadcast
    // is reported. The admission leaves that method at none also for a
    // forward arrival, which the pool keeps private under its embargo (or
    // in its stem phase, when it held it as stem already), so the pool's
    // record decides too: an event now would reveal a private transaction
    // early, and its broadcast would publish it a second time.
    if (r && !tvc.m_verification_failed && matches_category(tvc.m_relay, relay_category::broadcasted_or_none) &&
        pool.have_tx(tx_hash, relay_category::broadcasted_or_none))
    {
      std::vector<txpool_event> event;
      event.push_back(txpool_event{tx, tx_hash, blob.size(), tx_weight, true});
      chain.notify_txpool_event(std::move(event));
      return true;
    }
    return r;
  }

  bool core::add_new_tx(transaction &tx, tx_verification_context &tvc, relay_method tx_relay, bool relayed)
  {
    const crypto::hash tx_hash = get_transaction_hash(tx);
    const blobdata blob = tx_to_blob(tx);
    const size_t tx_weight = get_transaction_weight(tx, blob.size());
    return add_new_tx(tx, tx_hash, blob, tx_weight, tvc, tx_relay, relayed);
  }

  void core::on_transactions_relayed(larch::span<const blobdata> tx_blobs, relay_method tx_relay)
  {
    std::lock_guard<std::recursive_mutex> intake(incoming_tx_lock);

    const size_t n = tx_blobs.size();
    std::vector<crypto::hash> tx_hashes(n, crypto::null_hash);
    std::vector<transaction> txs(n);
    // All or nothing: the pool's relay state is touched only once every
    // blob of the batch is known to be a transaction.
    for (size_t i = 0; i < n; ++i)
    {
      if (!parse_and_validate_tx_from_blob(tx_blobs[i], txs[i], tx_hashes[i], true))
      {
        MERROR("Failed to parse relayed transaction");
        return;
      }
    }

    std::vector<bool> just_broadcasted;
    just_broadcasted.reserve(n);
    pool.set_relayed(larch::span<const crypto::hash>(tx_hashes.data(), tx_hashes.size()), tx_relay,
                     just_broadcasted);

    if (matches_category(tx_relay, relay_category::broadcasted_or_none))
      publish_broadcast_txs(tx_blobs, larch::span<const crypto::hash>(tx_hashes.data(), tx_hashes.size()),
                            larch::span<const transaction>(txs.data(), txs.size()), just_broadcasted);
  }

  bool core::publish_broadcast_txs(larch::span<const blobdata> tx_blobs, larch::span<const crypto::hash> tx_hashes,
                                   larch::span<const transaction> txs, const std::vector<bool> &just_broadcasted)
  {
    const size_t n = tx_blobs.size();
    if (tx_hashes.size() != n || txs.size() != n || just_broadcasted.size() != n)
      return false;
    // Most relayed batches hold nothing new to publish; they copy no
    // transaction.
    if (std::none_of(just_broadcasted.begin(), just_broadcasted.end(), [](bool b) { return b; }))
      return true;

    std::vector<txpool_event> events;
    events.reserve(n);
    for (size_t i = 0; i < n; ++i)
    {
      txpool_event event{txs[i], tx_hashes[i], tx_blobs[i].size(), 0, just_broadcasted[i]};
      event.weight = event.tx.pruned ? get_pruned_transaction_weight(event.tx)
                                     : get_transaction_weight(event.tx, event.blob_size);
      events.push_back(std::move(event));
    }
    chain.notify_txpool_event(std::move(events));
    return true;
  }
}
