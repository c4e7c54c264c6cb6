// Bringing a wallet into being: new or restored from a spend key, view-only,
// from both keys, from a key device and from a multisig data blob. Each way
// starts from a cleared object, refuses to overwrite existing files, writes
// the keys file, starts the hash chain at the network's genesis block with a
// first account and, when a path was given, writes the cache file.
#include "wallet/wallet2.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/i18n.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/genesis.h"
#include "memwipe.h"
#include "multisig/multisig_account.h"
#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Multisig wallets are made of at most this many required signers; the
    // blob layout and the key count both depend on it.
    constexpr uint64_t max_multisig_threshold = 16;

    // Offsets of the multisig data blob; the layout is what the multisig seed
    // export writes and must never change.
    constexpr size_t blob_threshold_offset = 0;
    constexpr size_t blob_total_offset = 4;
    constexpr size_t blob_spend_secret_offset = 8;
    constexpr size_t blob_spend_public_offset = 40;
    constexpr size_t blob_view_secret_offset = 72;
    constexpr size_t blob_view_public_offset = 104;
    constexpr size_t blob_keys_offset = 136;
    constexpr size_t key_size = 32;
    static_assert(sizeof(crypto::secret_key) == key_size && sizeof(crypto::public_key) == key_size,
                  "blob keys are raw 32-byte values");

    uint32_t read_u32_le(const char *p)
    {
      const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
      return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
             (static_cast<uint32_t>(b[3]) << 24);
    }

    template <typename T>
    void read_key(const char *p, T &key)
    {
      memcpy(static_cast<void *>(&key), p, key_size);
    }

    // C(total - 1, threshold - 1) without rounding; false when the count does
    // not fit in 64 bits, which no real signer's key list can reach.
    bool count_post_setup_keys(uint64_t threshold, uint64_t total, uint64_t &count)
    {
      const uint64_t n = total - 1;
      const uint64_t k = threshold - 1;
      unsigned __int128 c = 1;
      // c = C(n, i) after step i; C(n, i + 1) = C(n, i) * (n - i) / (i + 1)
      // divides exactly, and with k <= 15 and c below 2^64 at every step the
      // product stays below 2^128.
      for (uint64_t i = 0; i < k; ++i)
      {
        c = c * (n - i) / (i + 1);
        if (c > std::numeric_limits<uint64_t>::max())
          return false;
      }
      count = static_cast<uint64_t>(c);
      return true;
    }

    bool valid_post_setup_arguments(uint64_t threshold, uint64_t total)
    {
      return threshold >= 1 && total >= threshold && threshold <= max_multisig_threshold;
    }
  }

  uint64_t num_priv_multisig_keys_post_setup(uint64_t threshold, uint64_t total)
  {
    uint64_t count = 0;
    WALLET_THROW_IF(!valid_post_setup_arguments(threshold, total) || !count_post_setup_keys(threshold, total, count),
                    error::wallet_internal_error, "Invalid arguments to num_priv_multisig_keys_post_setup");
    return count;
  }

  // ------------------------------------------------------- shared steps

  void wallet2::init_type(hw::device::device_type device_type)
  {
    m_account_public_address = m_account.get_keys().m_account_address;
    m_watch_only = false;
    m_multisig = false;
    m_multisig_threshold = 0;
    m_multisig_signers.clear();
    m_original_keys_available = false;
    m_key_device_type = device_type;
  }

  void wallet2::generate_genesis(cryptonote::block &b) const
  {
    const cryptonote::network_config &config = cryptonote::get_config(m_nettype);
    if (!cryptonote::generate_genesis_block(b, config.genesis_tx, config.genesis_nonce))
    {
      MERROR("Failed to generate genesis block");
      throw std::runtime_error("Failed to generate genesis block");
    }
  }

  void wallet2::setup_new_blockchain()
  {
    cryptonote::block b;
    generate_genesis(b);
    m_blockchain.push_back(cryptonote::get_block_hash_value(b));
    m_last_block_reward = cryptonote::get_outs_money_amount(b.miner_tx);
    add_subaddress_account(tr("Primary account"));
  }

  namespace
  {
    // The first three steps of every creation: a cleared object, its file
    // names, and no file of the new wallet already on disk.
    void begin_creation(wallet2 &w, const std::string &path)
    {
      w.clear();
      w.prepare_file_names(path);
      if (path.empty())
        return;
      WALLET_THROW_IF(file_present(w.m_wallet_file), error::file_exists, w.m_wallet_file);
      WALLET_THROW_IF(file_present(w.m_keys_file), error::file_exists, w.m_keys_file);
    }
  }

  // ------------------------------------------------------- creation paths

  crypto::secret_key wallet2::generate(const std::string &wallet_, const larch::wipeable_string &password,
                                       const crypto::secret_key &recovery_param, bool recover, bool two_random,
                                       bool create_address_file)
  {
    begin_creation(*this, wallet_);

    crypto::secret_key retval = m_account.generate(recovery_param, recover, two_random);
    init_type(hw::device::device_type::SOFTWARE);
    setup_keys(password);

    // A restored wallet scans from the start unless its caller set a height:
    // its outputs may be anywhere in the chain.
    if (m_refresh_from_block_height == 0 && !recover)
      m_refresh_from_block_height = estimate_blockchain_height();

    create_keys_file(wallet_, false, password, m_nettype != cryptonote::MAINNET || create_address_file);
    setup_new_blockchain();
    if (!wallet_.empty())
      store();
    return retval;
  }

  void wallet2::generate(const std::string &wallet_, const larch::wipeable_string &password,
                         const cryptonote::account_public_address &account_public_address,
                         const crypto::secret_key &viewkey, bool create_address_file)
  {
    begin_creation(*this, wallet_);

    m_account.create_from_viewkey(account_public_address, viewkey);
    init_type(hw::device::device_type::SOFTWARE);
    m_watch_only = true;
    m_account_public_address = account_public_address;
    setup_keys(password);

    create_keys_file(wallet_, true, password, m_nettype != cryptonote::MAINNET || create_address_file);
    setup_new_blockchain();
    if (!wallet_.empty())
      store();
  }

  void wallet2::generate(const std::string &wallet_, const larch::wipeable_string &password,
                         const cryptonote::account_public_address &account_public_address,
                         const crypto::secret_key &spendkey, const crypto::secret_key &viewkey,
                         bool create_address_file)
  {
    begin_creation(*this, wallet_);

    m_account.create_from_keys(account_public_address, spendkey, viewkey);
    init_type(hw::device::device_type::SOFTWARE);
    m_account_public_address = account_public_address;
    setup_keys(password);

    // From both keys the address file follows the caller alone, on every network.
    create_keys_file(wallet_, false, password, create_address_file);
    setup_new_blockchain();
    if (!wallet_.empty())
      store();
  }

  void wallet2::restore(const std::string &wallet_, const larch::wipeable_string &password,
                        const std::string &device_name, bool create_address_file)
  {
    begin_creation(*this, wallet_);

    hw::device &hwdev = lookup_device(device_name);
    hwdev.set_name(device_name);
    hwdev.set_network_type(m_nettype);
    hwdev.set_derivation_path(m_device_derivation_path);
    hwdev.set_callback(get_device_callback());
    m_account.create_from_device(hwdev);
    init_type(m_account.get_device().get_type());
    setup_keys(password);
    m_device_name = device_name;

    create_keys_file(wallet_, false, password, m_nettype != cryptonote::MAINNET || create_address_file);
    // Every subaddress key of a device costs a round trip to it, so a device
    // wallet starts with a small window. The keys file just written keeps the
    // default until it is written again.
    if (m_subaddress_lookahead_major == 50 && m_subaddress_lookahead_minor == 200)
    {
      m_subaddress_lookahead_major = 5;
      m_subaddress_lookahead_minor = 20;
    }
    setup_new_blockchain();
    if (!wallet_.empty())
      store();
  }

  void wallet2::generate(const std::string &wallet_, const larch::wipeable_string &password,
                         const larch::wipeable_string &multisig_data, bool create_address_file)
  {
    begin_creation(*this, wallet_);

    // A placeholder account, so that a refused blob leaves no keys of its own.
    {
      crypto::secret_key placeholder = m_account.generate(crypto::secret_key(), true, false);
      memwipe(&placeholder, sizeof(placeholder));
    }

    const char *const blob = multisig_data.data();
    const size_t size = multisig_data.size();
    WALLET_THROW_IF(size < 32, error::invalid_multisig_seed);
    const uint32_t threshold = read_u32_le(blob + blob_threshold_offset);
    const uint32_t total = read_u32_le(blob + blob_total_offset);
    WALLET_THROW_IF(threshold < 1, error::invalid_multisig_seed);
    WALLET_THROW_IF(total < threshold, error::invalid_multisig_seed);
    WALLET_THROW_IF(threshold > max_multisig_threshold, error::invalid_multisig_seed);
    uint64_t key_count = 0;
    const bool count_fits = count_post_setup_keys(threshold, total, key_count);
    // In 128 bits so that no count, however large, wraps to a size that matches.
    const unsigned __int128 expected_size =
        8 + static_cast<unsigned __int128>(key_size) * (4 + static_cast<unsigned __int128>(key_count) + total);
    WALLET_THROW_IF(!count_fits || expected_size != size, error::invalid_multisig_seed);

    crypto::secret_key spend_secret_key;
    crypto::public_key spend_public_key;
    crypto::secret_key view_secret_key;
    crypto::public_key view_public_key;
    read_key(blob + blob_spend_secret_offset, spend_secret_key);
    read_key(blob + blob_spend_public_offset, spend_public_key);
    read_key(blob + blob_view_secret_offset, view_secret_key);
    read_key(blob + blob_view_public_offset, view_public_key);

    std::vector<crypto::secret_key> multisig_keys(static_cast<size_t>(key_count));
    const char *p = blob + blob_keys_offset;
    for (crypto::secret_key &key : multisig_keys)
    {
      read_key(p, key);
      p += key_size;
    }
    std::vector<crypto::public_key> signers(total);
    for (crypto::public_key &signer : signers)
    {
      read_key(p, signer);
      p += key_size;
    }

    crypto::public_key derived;
    WALLET_THROW_IF(!crypto::secret_key_to_public_key(view_secret_key, derived), error::invalid_multisig_seed);
    WALLET_THROW_IF(derived != view_public_key, error::invalid_multisig_seed);
    WALLET_THROW_IF(!crypto::secret_key_to_public_key(spend_secret_key, derived), error::invalid_multisig_seed);
    WALLET_THROW_IF(std::find(signers.begin(), signers.end(), derived) == signers.end(),
                    error::invalid_multisig_seed);
    // Every subaddress key is derived from the spend public key: one that is
    // not a point would fail only after the keys file was written, leaving a
    // wallet that cannot open.
    WALLET_THROW_IF(!crypto::check_key(spend_public_key), error::invalid_multisig_seed);

    WALLET_THROW_IF(!m_account.make_multisig(view_secret_key, spend_secret_key, spend_public_key, multisig_keys),
                    error::invalid_multisig_seed);
    init_type(hw::device::device_type::SOFTWARE);
    m_multisig = true;
    m_multisig_threshold = threshold;
    m_multisig_signers = signers;
    m_multisig_rounds_passed = multisig::multisig_setup_rounds_required(total, threshold);
    // The pre-multisig keys are not in the blob, so m_original_keys_available
    // stays false and the message store cannot serve this wallet.

    setup_keys(password);
    create_keys_file(wallet_, false, password, m_nettype != cryptonote::MAINNET || create_address_file);
    setup_new_blockchain();
    if (!wallet_.empty())
      store();
  }
}
