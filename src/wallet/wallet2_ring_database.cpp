// The wallet's side of the shared ring database: the rings of spent key
// images and the list of outputs known to be spent, which decoy selection
// avoids. Every operation but the one that asks the daemon for a transaction
// reports a missing database or a database failure as false: a wallet without
// rings and spent lists still works, only with less privacy.
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "hex.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "span.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/ringdb.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Runs `op` on the open database; false without one or when it fails.
    // The key copy that `op` takes lives in locked memory and is wiped when
    // `op` returns or throws.
    template <class Op>
    bool with_ringdb(const std::unique_ptr<ringdb> &db, Op op)
    {
      if (!db)
        return false;
      try
      {
        return op(*db);
      }
      catch (const std::exception &)
      {
        return false;
      }
    }
  }

  // Recording a spend takes the key first, with or without a database: the
  // key is cached from the first spend the wallet sees on. The other forms
  // without a key look for the database before they derive the key: that is
  // a slow hash, wasted on a wallet without rings.
  bool wallet2::add_rings(const cryptonote::transaction_prefix &tx)
  {
    crypto::chacha_key key;
    try
    {
      key = get_ringdb_key();
    }
    catch (const std::exception &)
    {
      return false;
    }
    return add_rings(key, tx);
  }

  bool wallet2::add_rings(const crypto::chacha_key &key, const cryptonote::transaction_prefix &tx)
  {
    return with_ringdb(m_ringdb, [&](ringdb &db) { return db.add_rings(key, tx); });
  }

  bool wallet2::get_rings(const std::vector<crypto::key_image> &key_images, std::vector<std::vector<uint64_t>> &outs)
  {
    return with_ringdb(m_ringdb, [&](ringdb &) { return get_rings(get_ringdb_key(), key_images, outs); });
  }

  bool wallet2::get_rings(const crypto::chacha_key &key, const std::vector<crypto::key_image> &key_images,
                          std::vector<std::vector<uint64_t>> &outs)
  {
    return with_ringdb(m_ringdb, [&](ringdb &db) { return db.get_rings(key, key_images, outs); });
  }

  bool wallet2::set_rings(const std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> &rings, bool relative)
  {
    return with_ringdb(m_ringdb, [&](ringdb &db) { return db.set_rings(get_ringdb_key(), rings, relative); });
  }

  bool wallet2::unset_ring(const std::vector<crypto::key_image> &key_images)
  {
    return with_ringdb(m_ringdb, [&](ringdb &db) { return db.remove_rings(get_ringdb_key(), key_images); });
  }

  bool wallet2::unset_ring(const crypto::hash &txid)
  {
    if (!m_ringdb)
      return false;

    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req;
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res;
    req.txs_hashes.push_back(larch::to_hex::string(larch::as_byte_span(txid)));
    req.decode_as_json = false;
    req.prune = true;
    req.split = false;
    bool ok = false;
    {
      const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      // Offline the daemon is not asked; that is a failed call like any other.
      if (!m_offline)
        ok = larch::net_utils::invoke_http_json("/gettransactions", req, res, *m_http_client,
                                                std::chrono::milliseconds(210000), "POST",
                                                wallet_conversion_log_category);
    }
    WALLET_THROW_IF(!ok, error::wallet_internal_error, "Failed to get transaction from daemon");
    WALLET_THROW_IF(res.txs.size() != 1, error::wallet_internal_error, "Failed to get transaction from daemon");

    // A reply that does not rebuild into a transaction leaves every ring in
    // place: without the transaction there is no telling which are its.
    cryptonote::transaction tx;
    crypto::hash tx_hash;
    if (!get_pruned_tx(res.txs.front(), tx, tx_hash))
      return false;
    WALLET_THROW_IF(tx_hash != txid, error::wallet_internal_error, "Failed to get the right transaction from daemon");
    return with_ringdb(m_ringdb, [&](ringdb &db) { return db.remove_rings_of_tx(get_ringdb_key(), tx); });
  }

  bool wallet2::find_and_save_rings(bool force)
  {
    // Rings are recorded as transactions are built and as the wallet's own
    // spends are found on the chain; nothing is left for a search to save.
    if (!force)
      return true;
    MWARNING("wallet2::find_and_save_rings() is deprecated");
    return false;
  }

  bool wallet2::blackball_output(const std::pair<uint64_t, uint64_t> &output)
  {
    return with_ringdb(m_ringdb, [&](ringdb &db) { return db.blackball_output(output); });
  }

  bool wallet2::set_blackballed_outputs(const std::vector<std::pair<uint64_t, uint64_t>> &outputs, bool add)
  {
    return with_ringdb(m_ringdb, [&](ringdb &db) {
      // The new list goes in even when emptying the old one failed.
      const bool cleared = add || db.clear_blackballs();
      return db.blackball_outputs(outputs) && cleared;
    });
  }

  bool wallet2::unblackball_output(const std::pair<uint64_t, uint64_t> &output)
  {
    return with_ringdb(m_ringdb, [&](ringdb &db) { return db.unblackball_output(output); });
  }

  bool wallet2::is_output_blackballed(const std::pair<uint64_t, uint64_t> &output) const
  {
    // A mark that cannot be read counts as none: the output stays a decoy.
    bool blackballed = false;
    return is_output_blackballed(output, blackballed) && blackballed;
  }

  bool wallet2::is_output_blackballed(const std::pair<uint64_t, uint64_t> &output, bool &blackballed) const
  {
    return with_ringdb(m_ringdb, [&](ringdb &db) {
      blackballed = db.is_output_blackballed(output);
      return true;
    });
  }
}
