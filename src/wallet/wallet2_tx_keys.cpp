// Transaction secret keys: the ones the wallet kept or a cold-signing device
// derives again, keys handed in from elsewhere checked against the chain, and
// what an address received in a transaction, given those keys.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device.hpp"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_tx_fetch.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // A stored key of zero bytes stands for a key that was never known.
    bool is_null_key(const crypto::secret_key &key) { return key == crypto::secret_key(); }
  }

  // Tries two sources in order: the wallet's own maps, then a cold-signing device that can derive
  // the keys again from the entry in m_tx_device. False means neither could supply them;
  // additional_tx_keys is then empty, while tx_key may hold a stored null key, so callers must
  // test the result before using either.
  bool wallet2::get_tx_key(const crypto::hash &txid, crypto::secret_key &tx_key,
                           std::vector<crypto::secret_key> &additional_tx_keys)
  {
    // Clearing a vector does not erase the bytes it held, so the caller's earlier secrets are
    // wiped first.
    for (crypto::secret_key &k : additional_tx_keys)
      memwipe(&k, sizeof(k));
    additional_tx_keys.clear();

    const auto i = m_tx_keys.find(txid);
    if (i != m_tx_keys.end())
    {
      tx_key = i->second;
      // A null entry counts as a miss and falls through to the device, which may still be able to
      // derive the real key.
      if (!is_null_key(tx_key))
      {
        // Having no entry here is normal: the transaction then has just its main key and the list
        // stays empty.
        const auto j = m_additional_tx_keys.find(txid);
        if (j != m_additional_tx_keys.end())
          additional_tx_keys = j->second;
        MDEBUG("tx key cached for txid: " << txid);
        return true;
      }
    }

    hw::device &hwdev = m_account.get_device();
    if (hwdev.device_protocol() != hw::device::PROTOCOL_COLD)
      return false;

    const auto aux = m_tx_device.find(txid);
    if (aux == m_tx_device.end())
    {
      MDEBUG("Aux data not found for txid: " << txid);
      return false;
    }

    // The device reported the cold protocol above, so lacking the matching interface is an error
    // and throws, unlike the ordinary "not available" cases, which return false.
    hw::device_cold *dev_cold = dynamic_cast<hw::device_cold *>(&hwdev);
    if (dev_cold == nullptr)
    {
      MERROR("Device does not implement cold signing interface");
      throw std::runtime_error("Device does not implement cold signing interface");
    }
    if (!dev_cold->can_recover_tx_keys())
    {
      MDEBUG("get_tx_key not supported by the device");
      return false;
    }

    hw::device_cold::tx_key_record record;
    dev_cold->read_tx_key_aux(record, aux->second);
    // The record needs the hash of the transaction prefix. If the auxiliary data lacks it, the
    // transaction is fetched and the hash computed here, so this is the one path through the
    // function that needs the daemon. The hash is stored as its raw bytes, not as hex text.
    if (record.tx_prefix_hash.empty())
    {
      cryptonote::transaction tx;
      fetch_one_tx(txid, interactive_tx_fetch, tx);
      const crypto::hash prefix_hash = cryptonote::get_transaction_prefix_hash(tx);
      record.tx_prefix_hash.assign(reinterpret_cast<const char *>(prefix_hash.data), sizeof(prefix_hash.data));
    }

    std::vector<crypto::secret_key> keys;
    dev_cold->recover_tx_keys(keys, record, m_account.get_keys().m_view_secret_key);
    if (keys.empty())
    {
      MDEBUG("Empty tx keys for txid: " << txid);
      return false;
    }
    // A null main key makes the whole answer unusable, so the additional keys are dropped with it
    // and both sources end in the same false result.
    if (is_null_key(keys.front()))
    {
      for (crypto::secret_key &k : keys)
        memwipe(&k, sizeof(k));
      return false;
    }
    // The device returns the main key first and the additional ones after it: {r, r1, r2} becomes
    // tx_key = r and additional_tx_keys = {r1, r2}. The order must be kept, as later code pairs
    // additional keys by position. The local copies are wiped once handed over.
    tx_key = keys.front();
    additional_tx_keys.assign(keys.begin() + 1, keys.end());
    for (crypto::secret_key &k : keys)
      memwipe(&k, sizeof(k));
    return true;
  }

  // Accepts keys from outside the wallet after comparing them with the transaction on the chain.
  // Each check throws on failure and the maps are written last, so a rejected call leaves the
  // stored keys as they were.
  void wallet2::set_tx_key(const crypto::hash &txid, const crypto::secret_key &tx_key,
                           const std::vector<crypto::secret_key> &additional_tx_keys,
                           const boost::optional<cryptonote::account_public_address> &single_destination_subaddress)
  {
    // Waits up to 210 seconds, against 15 for interactive_tx_fetch.
    static const one_tx_fetch checked_fetch{std::chrono::milliseconds(210000), "/gettransactions",
                                            "Failed to get transaction from daemon",
                                            "Failed to get transaction from daemon", "txid mismatch"};
    cryptonote::transaction tx;
    fetch_one_tx(txid, checked_fetch, tx);

    std::vector<cryptonote::tx_extra_field> tx_extra_fields;
    WALLET_THROW_IF(!cryptonote::parse_tx_extra(tx.extra, tx_extra_fields), error::wallet_internal_error,
                    "Transaction extra has unsupported format");

    bool found = false;
    cryptonote::tx_extra_pub_key pub_key_field;
    // The extra field can hold several public keys, so they are tried in turn until one agrees
    // with tx_key. With none at all, the loop body never runs and the call ends in the same error
    // as a mismatch.
    for (size_t index = 0; !found && cryptonote::find_tx_extra_field_by_type(tx_extra_fields, pub_key_field, index);
         ++index)
    {
      crypto::public_key tx_pub_key;
      // The conversion fails for a scalar out of range; testing it first keeps tx_pub_key from
      // being read unset.
      if (crypto::secret_key_to_public_key(tx_key, tx_pub_key) && tx_pub_key == pub_key_field.pub_key)
      {
        found = true;
      }
      else if (single_destination_subaddress)
      {
        // A transaction to one subaddress carries R = r·D rather than r·G.
        const rct::key rD = rct::scalarmultKey(rct::pk2rct(single_destination_subaddress->m_spend_public_key),
                                               rct::sk2rct(tx_key));
        found = rct::rct2pk(rD) == pub_key_field.pub_key;
      }
    }
    WALLET_THROW_IF(!found, error::wallet_internal_error,
                    "Given tx secret key doesn't agree with the tx public key in the blockchain");

    cryptonote::tx_extra_additional_pub_keys additional_tx_pub_keys;
    // The result can be ignored: without such a field the list stays empty, and the caller must
    // then supply no additional keys.
    cryptonote::find_tx_extra_field_by_type(tx_extra_fields, additional_tx_pub_keys);
    WALLET_THROW_IF(additional_tx_keys.size() != additional_tx_pub_keys.data.size(), error::wallet_internal_error,
                    "The number of additional tx secret keys doesn't agree with the number of additional tx public "
                    "keys in the blockchain");

    // Both maps are assigned together, even when the additional list is empty, so that get_tx_key
    // cannot pair this main key with additional keys from an earlier call. Assignment also
    // replaces a stored null key.
    m_tx_keys[txid] = tx_key;
    m_additional_tx_keys[txid] = additional_tx_keys;
  }

  // Turns each secret key r into the derivation 8·r·V, with V the address's public view key. The
  // recipient reaches the same value from the private view key, so the outputs can be recognised
  // here without any secret of the recipient.
  void wallet2::check_tx_key(const crypto::hash &txid, const crypto::secret_key &tx_key,
                             const std::vector<crypto::secret_key> &additional_tx_keys,
                             const cryptonote::account_public_address &address, uint64_t &received, bool &in_pool,
                             uint64_t &confirmations)
  {
    crypto::key_derivation derivation;
    WALLET_THROW_IF(!crypto::generate_key_derivation(address.m_view_public_key, tx_key, derivation),
                    error::wallet_internal_error, "Failed to generate key derivation from supplied parameters");

    std::vector<crypto::key_derivation> additional_derivations;
    additional_derivations.resize(additional_tx_keys.size());
    // Derivation i must come from key i, since outputs are later matched to additional derivations
    // by position.
    for (size_t i = 0; i < additional_tx_keys.size(); ++i)
      WALLET_THROW_IF(!crypto::generate_key_derivation(address.m_view_public_key, additional_tx_keys[i],
                                                       additional_derivations[i]),
                      error::wallet_internal_error, "Failed to generate key derivation from supplied parameters");

    check_tx_key_helper(txid, derivation, additional_derivations, address, received, in_pool, confirmations);
  }

  // Adds the daemon's side to the output scan: it fetches the transaction, lets the other overload
  // sum the outputs, then reports pool state and depth. The connection check comes first because
  // it also fills rpc_version, which decides how the depth is found.
  void wallet2::check_tx_key_helper(const crypto::hash &txid, const crypto::key_derivation &derivation,
                                    const std::vector<crypto::key_derivation> &additional_derivations,
                                    const cryptonote::account_public_address &address, uint64_t &received,
                                    bool &in_pool, uint64_t &confirmations)
  {
    uint32_t rpc_version = 0;
    WALLET_THROW_IF(!check_connection(&rpc_version), error::wallet_internal_error,
                    "Failed to connect to daemon: " + get_daemon_address());

    cryptonote::transaction tx;
    const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry entry = fetch_one_tx(txid, interactive_tx_fetch, tx);

    WALLET_THROW_IF(additional_derivations.size() > tx.vout.size(), error::wallet_internal_error,
                    "The size of additional derivations is wrong");

    check_tx_key_helper(tx, derivation, additional_derivations, address, received);

    in_pool = entry.in_pool;
    confirmations = 0;
    // A transaction in the pool is in no block yet, so it keeps zero confirmations.
    if (in_pool)
      return;
    // Daemons before RPC 3.7 do not fill "confirmations".
    if (rpc_version < ((3u << 16) | 7u))
    {
      // Block 100 under a chain height of 103 gives 3 confirmations. If the height query fails, or
      // the height is not above the block, the count stays 0 instead of wrapping around as an
      // unsigned subtraction would.
      std::string err;
      const uint64_t bc_height = get_daemon_blockchain_height(err);
      if (err.empty() && entry.block_height < bc_height)
        confirmations = bc_height - entry.block_height;
    }
    else
    {
      confirmations = entry.confirmations;
    }
  }

  // Sums the outputs that the given derivations show to belong to the address. It needs no daemon,
  // and both the key checks and the payment proofs end here.
  void wallet2::check_tx_key_helper(const cryptonote::transaction &tx, const crypto::key_derivation &derivation,
                                    const std::vector<crypto::key_derivation> &additional_derivations,
                                    const cryptonote::account_public_address &address, uint64_t &received) const
  {
    received = 0;
    for (size_t n = 0; n < tx.vout.size(); ++n)
    {
      crypto::public_key output_public_key;
      // An output whose target yields no public key cannot be matched, so it is passed over and
      // not treated as an error.
      if (!cryptonote::get_output_public_key(tx.vout[n], output_public_key))
        continue;

      crypto::key_derivation found_derivation;
      // Besides the match itself, this reports which derivation, main or additional, unlocked the
      // output; the same one is needed below to open its amount.
      if (!is_out_to_acc(address, output_public_key, derivation, additional_derivations, n,
                         cryptonote::get_output_view_tag(tx.vout[n]), found_derivation))
        continue;

      uint64_t amount;
      // Version 1 transactions, and later ones without ring signatures such as miner rewards,
      // carry the amount in the clear.
      if (tx.version == 1 || tx.rct_signatures.type == rct::rct_type_null)
      {
        amount = tx.vout[n].amount;
      }
      else
      {
        // The amount opens with the derivation alone; the wallet's own device
        // (possibly one that holds the keys) has no part in it.
        rct::key mask;
        amount = tools::decodeRct(tx.rct_signatures, found_derivation, static_cast<unsigned int>(n), mask,
                                  hw::get_device("default"));
      }
      received += amount;
    }
  }
}
