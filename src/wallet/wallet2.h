// The wallet object: one per open wallet. It owns the account keys, what the
// wallet has learnt from the chain, the settings its keys file keeps, the
// daemon connection, the multisig state and the message store; the records it
// keeps about money are nested here so that every layer above names them as
// tools::wallet2::<record>.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/optional/optional.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "checkpoints/checkpoints.h"
#include "common/i_wallet2_callback.h"
#include "common/notify.h"
#include "common/password.h"
#include "common/util.h"
#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_block.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_basic/tx_entries.h"
#include "cryptonote_basic/tx_extra.h"
#include "device/device.hpp"
#include "mlocker.h"
#include "net/abstract_http_client.h"
#include "net/http_auth.h"
#include "net/net_ssl.h"
#include "storages/http_abstract_invoke.h"
#include "ringct/rctTypes.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "wallet/wallet2_options.h"
#include "wallet/wallet_log_categories.h"
#include "wallet/message_store.h"
#include "wallet/node_rpc_proxy.h"
#include "wallet/ringdb.h"
#include "wallet/wallet_light_rpc.h"
#include "wallet/wallet_rpc_helpers.h"
#include "wipeable_string.h"

// Transaction scanning keeps amounts per receiving subaddress in hash maps.
namespace std
{
  template <>
  struct hash<cryptonote::subaddress_index>
  {
    size_t operator()(const cryptonote::subaddress_index &index) const noexcept
    {
      return static_cast<size_t>((static_cast<uint64_t>(index.major) << 32) | index.minor);
    }
  };
}

namespace tools
{
  class wallet2;
  class wallet_keys_unlocker;

  // Texts that are part of file formats or of what other programs read; set
  // before main runs and never changed.
  extern const std::string OLD_LANGUAGE_NAME;        // the old English seed word list
  extern const std::string MULTISIG_SIGNATURE_MAGIC; // opens a multisig participant's signature
  extern const std::string ASCII_OUTPUT_MAGIC;       // label of the armour's PEM block
  extern const std::string BACKGROUND_WALLET_SUFFIX; // names the background-sync wallet's files

  // The three file names of the wallet at `file_path`: keys, cache, message store.
  void prepare_file_names(const std::string &file_path, std::string &keys_file, std::string &wallet_file,
                          std::string &mms_file);
  std::string make_background_wallet_file_name(const std::string &wallet_file);
  std::string make_background_keys_file_name(const std::string &wallet_file);

  // Keccak-256 of the 32 key bytes followed by one domain byte.
  crypto::chacha_key derive_cache_key(const crypto::chacha_key &keys_data_key, unsigned char domain);
  void derive_background_keys_file_key(const larch::wipeable_string &password, crypto::chacha_key &key,
                                       uint64_t kdf_rounds);

  // The private multisig keys each signer of a finished threshold-of-total
  // set-up holds: C(total - 1, threshold - 1). The multisig data blob's size
  // depends on it. Throws wallet_internal_error for a threshold of 0 or above
  // 16 or above the total.
  uint64_t num_priv_multisig_keys_post_setup(uint64_t threshold, uint64_t total);

  // Dust handling of the pre-RingCT transaction builder.
  struct tx_dust_policy
  {
    uint64_t dust_threshold;
    bool dust_to_fee;
    cryptonote::account_public_address dust_addr;

    tx_dust_policy(uint64_t a_dust_threshold = 0, bool a_dust_to_fee = true,
                   cryptonote::account_public_address a_dust_addr = cryptonote::account_public_address())
      : dust_threshold(a_dust_threshold), dust_to_fee(a_dust_to_fee), dust_addr(a_dust_addr)
    {
    }
  };

  namespace detail
  {
    // The pre-RingCT output split: every amount in decimal-digit chunks, and
    // change chunks at or below `dust_threshold` set apart as dust.
    void split_destinations_by_digits(const std::vector<cryptonote::tx_destination_entry> &dsts,
                                      const cryptonote::tx_destination_entry &change_dst, uint64_t dust_threshold,
                                      std::vector<cryptonote::tx_destination_entry> &splitted_dsts,
                                      std::vector<cryptonote::tx_destination_entry> &dust_dsts);
    // Logs one prepared input of either builder.
    void print_source_entry(const cryptonote::tx_source_entry &src);
  }

  // Carries a key device's prompts to the wallet's callback.
  class wallet_device_callback : public hw::i_device_callback
  {
  public:
    explicit wallet_device_callback(wallet2 *wallet) : wallet(wallet) {}
    void on_button_request(uint64_t code) override;
    void on_button_pressed() override;
    boost::optional<larch::wipeable_string> on_pin_request() override;
    boost::optional<larch::wipeable_string> on_passphrase_request(bool &on_device) override;
    void on_progress(const hw::device_progress &event) override;

  private:
    wallet2 *wallet;
  };

  // The chain of scanned block hashes; old hashes may be trimmed away, so the
  // height of the first kept hash is kept beside them.
  class hashchain
  {
  public:
    hashchain() : m_offset(0), m_genesis(crypto::null_hash) {}

    size_t size() const { return m_blockchain.size() + m_offset; }
    size_t offset() const { return m_offset; }
    const crypto::hash &genesis() const { return m_genesis; }
    void push_back(const crypto::hash &hash);
    bool is_in_bounds(size_t idx) const { return idx >= m_offset && idx < size(); }
    const crypto::hash &operator[](size_t idx) const { return m_blockchain[idx - m_offset]; }
    crypto::hash &operator[](size_t idx) { return m_blockchain[idx - m_offset]; }
    void crop(size_t height) { m_blockchain.resize(height - m_offset); }
    // Forgets the hashes and the offset; the genesis hash stays.
    void clear()
    {
      m_offset = 0;
      m_blockchain.clear();
    }
    bool empty() const { return m_blockchain.empty() && m_offset == 0; }
    void trim(size_t height);
    void refill(const crypto::hash &hash)
    {
      m_blockchain.push_back(hash);
      --m_offset;
    }

    template <class Archive>
    bool serialize(Archive &ar);

    uint64_t m_offset;
    crypto::hash m_genesis;
    std::deque<crypto::hash> m_blockchain;
  };

  // Decrypts the spend and multisig keys for the life of an action; the last
  // living unlocker encrypts them again.
  class wallet_keys_unlocker
  {
  public:
    wallet_keys_unlocker(wallet2 &w, const boost::optional<tools::password_container> &password);
    wallet_keys_unlocker(wallet2 &w, bool locked, const larch::wipeable_string &password);
    ~wallet_keys_unlocker();
    wallet_keys_unlocker(const wallet_keys_unlocker &) = delete;
    wallet_keys_unlocker &operator=(const wallet_keys_unlocker &) = delete;

  private:
    wallet2 &w;
    bool locked;
    crypto::chacha_key key;
    static std::mutex lockers_lock;
    static unsigned int lockers;
  };

  class wallet2
  {
    friend class wallet_keys_unlocker;
    friend class wallet_device_callback;
    // Builds wallets from the command line and sets what has no setter of its own.
    friend std::unique_ptr<wallet2> wallet2_detail::make_basic(const boost::program_options::variables_map &, bool,
                                                               const wallet2_detail::options &,
                                                               const wallet2_detail::password_prompter_t &);

  public:
    // A background sync record keeps whatever 32-bit value it was written
    // with, and the merge compares it as a signed number.
    enum RefreshType : std::int32_t
    {
      RefreshFull,
      RefreshOptimizeCoinbase,
      RefreshNoCoinbase,
      RefreshDefault = RefreshOptimizeCoinbase,
    };

    // The keys file stores these as plain integers and takes any value
    // back, so each has a fixed underlying type that every int fits.
    enum AskPasswordType : int
    {
      AskPasswordNever = 0,
      AskPasswordOnAction = 1,
      AskPasswordToDecrypt = 2,
    };

    enum BackgroundMiningSetupType : int
    {
      BackgroundMiningMaybe = 0,
      BackgroundMiningYes = 1,
      BackgroundMiningNo = 2,
    };

    enum BackgroundSyncType : int
    {
      BackgroundSyncOff = 0,
      BackgroundSyncReusePassword = 1,
      BackgroundSyncCustomPassword = 2,
    };

    enum ExportFormat : int
    {
      Binary = 0,
      Ascii,
    };

    static const char *tr(const char *str);

    static bool has_testnet_option(const boost::program_options::variables_map &vm);
    static bool has_stagenet_option(const boost::program_options::variables_map &vm);
    static std::string device_name_option(const boost::program_options::variables_map &vm);
    static std::string device_derivation_path_option(const boost::program_options::variables_map &vm);
    static void init_options(boost::program_options::options_description &desc_params);

    //! Uses stdin and stdout. Returns a wallet2 if no errors.
    static std::pair<std::unique_ptr<wallet2>, password_container>
    make_from_json(const boost::program_options::variables_map &vm, bool unattended, const std::string &json_file,
                   const std::function<boost::optional<password_container>(const char *, bool)> &password_prompter);

    //! Uses stdin and stdout. Returns a wallet2 and password for `wallet_file` if no errors.
    static std::pair<std::unique_ptr<wallet2>, password_container>
    make_from_file(const boost::program_options::variables_map &vm, bool unattended, const std::string &wallet_file,
                   const std::function<boost::optional<password_container>(const char *, bool)> &password_prompter);

    //! Uses stdin and stdout. Returns a wallet2 and password for wallet with no file if no errors.
    static std::pair<std::unique_ptr<wallet2>, password_container>
    make_new(const boost::program_options::variables_map &vm, bool unattended,
             const std::function<boost::optional<password_container>(const char *, bool)> &password_prompter);

    //! Just parses variables.
    static std::unique_ptr<wallet2>
    make_from_options(const boost::program_options::variables_map &vm, bool unattended,
                      const std::function<boost::optional<password_container>(const char *, bool)> &password_prompter);

    static bool verify_password(const std::string &keys_file_name, const larch::wipeable_string &password,
                                bool no_spend_key, hw::device &hwdev, uint64_t kdf_rounds,
                                crypto::secret_key &spend_key_out);
    static bool query_device(hw::device::device_type &device_type, const std::string &keys_file_name,
                             const larch::wipeable_string &password, uint64_t kdf_rounds = 1);

    wallet2(cryptonote::network_type nettype = cryptonote::MAINNET, uint64_t kdf_rounds = 1, bool unattended = false,
            // None: the program's own clients (net::http::client_factory).
            std::unique_ptr<larch::net_utils::http::http_client_factory> http_client_factory = nullptr);
    ~wallet2();
    wallet2(const wallet2 &) = delete;
    wallet2 &operator=(const wallet2 &) = delete;

    // ---------------------------------------------------------------- records

    struct multisig_info
    {
      struct LR
      {
        rct::key m_L{};
        rct::key m_R{};

        template <class Archive>
        bool serialize(Archive &ar);
      };

      crypto::public_key m_signer_public_key{};
      std::vector<LR> m_lr_pairs;
      std::vector<crypto::key_image> m_partial_key_images; // one per key the multisig wallet has

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct transfer_details
    {
      uint64_t m_block_height = 0;
      cryptonote::transaction_prefix m_tx;
      crypto::hash m_txid = crypto::null_hash;
      uint64_t m_internal_output_index = 0;
      uint64_t m_global_output_index = 0;
      bool m_spent = false;
      bool m_frozen = false;
      uint64_t m_spent_height = 0;
      crypto::key_image m_key_image = {};
      rct::key m_mask = {};
      uint64_t m_amount = 0;
      bool m_rct = false;
      bool m_key_image_known = false;
      bool m_key_image_request = false; // view wallets: we want to request it; cold wallets: it was requested
      uint64_t m_pk_index = 0;
      cryptonote::subaddress_index m_subaddr_index = {};
      bool m_key_image_partial = false;
      std::vector<rct::key> m_multisig_k;
      std::vector<multisig_info> m_multisig_info; // one per other participant
      std::vector<std::pair<uint64_t, crypto::hash>> m_uses;

      bool is_rct() const { return m_rct; }
      uint64_t amount() const { return m_amount; }
      crypto::public_key get_public_key() const;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct exported_transfer_details
    {
      crypto::public_key m_pubkey{};
      uint64_t m_internal_output_index = 0;
      uint64_t m_global_output_index = 0;
      crypto::public_key m_tx_pubkey{};
      // Bit 0 spent, 1 frozen, 2 RingCT, 3 key image known, 4 key image
      // requested, 5 key image partial; bits 6 and 7 stay 0.
      uint8_t m_flags = 0;
      uint64_t m_amount = 0;
      std::vector<crypto::public_key> m_additional_tx_keys;
      uint32_t m_subaddr_index_major = 0;
      uint32_t m_subaddr_index_minor = 0;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    typedef std::vector<uint64_t> amounts_container;

    struct payment_details
    {
      crypto::hash m_tx_hash = crypto::null_hash;
      uint64_t m_amount = 0;
      amounts_container m_amounts;
      uint64_t m_fee = 0;
      uint64_t m_block_height = 0;
      uint64_t m_unlock_time = 0;
      uint64_t m_timestamp = 0;
      bool m_coinbase = false;
      cryptonote::subaddress_index m_subaddr_index = {};

      template <class Archive>
      bool serialize(Archive &ar);
    };

    // A light-wallet server's record of one transaction of the address.
    struct light_wallet_tx_details : payment_details
    {
      bool m_mempool = false;
      bool m_incoming = false;
    };

    struct pool_payment_details
    {
      payment_details m_pd;
      bool m_double_spend_seen = false;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct unconfirmed_transfer_details
    {
      cryptonote::transaction_prefix m_tx;
      uint64_t m_amount_in = 0;
      uint64_t m_amount_out = 0;
      uint64_t m_change = 0;
      uint64_t m_sent_time = 0;
      std::vector<cryptonote::tx_destination_entry> m_dests;
      crypto::hash m_payment_id = crypto::null_hash;
      // Stored as a 32-bit varint that is taken back whatever its value, so
      // every 32-bit value must be a value of the type.
      enum : uint32_t
      {
        pending,
        pending_in_pool,
        failed
      } m_state = pending;
      uint64_t m_timestamp = 0;
      uint32_t m_subaddr_account = 0; // subaddress account of your wallet to be used in this transfer
      std::set<uint32_t> m_subaddr_indices; // set of address indices used as inputs in this transfer
      std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> m_rings; // relative

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct confirmed_transfer_details
    {
      cryptonote::transaction_prefix m_tx;
      uint64_t m_amount_in = 0;
      uint64_t m_amount_out = 0;
      uint64_t m_change = (uint64_t)-1;
      uint64_t m_block_height = 0;
      std::vector<cryptonote::tx_destination_entry> m_dests;
      crypto::hash m_payment_id = crypto::null_hash;
      uint64_t m_timestamp = 0;
      uint64_t m_unlock_time = 0;
      uint32_t m_subaddr_account = (uint32_t)-1;
      std::set<uint32_t> m_subaddr_indices;
      std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> m_rings; // relative

      // Version-1 empty prefix, no change known, no account.
      confirmed_transfer_details() = default;
      confirmed_transfer_details(const unconfirmed_transfer_details &utd, uint64_t height);

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct tx_construction_data
    {
      std::vector<cryptonote::tx_source_entry> sources;
      cryptonote::tx_destination_entry change_dts;
      std::vector<cryptonote::tx_destination_entry> splitted_dsts; // split, includes change
      std::vector<size_t> selected_transfers;
      std::vector<uint8_t> extra;
      uint64_t unlock_time = 0;
      bool use_rct = false;
      rct::RCTConfig rct_config = {};
      bool use_view_tags = false;
      std::vector<cryptonote::tx_destination_entry> dests; // original setup, does not include change
      uint32_t subaddr_account = 0; // subaddress account of your wallet to be used in this transfer
      std::set<uint32_t> subaddr_indices; // set of address indices used as inputs in this transfer
      uint8_t construction_flags = 0;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    typedef std::vector<transfer_details> transfer_container;
    typedef std::unordered_multimap<crypto::hash, payment_details> payment_container;

    struct multisig_sig
    {
      rct::rctSig sigs;
      std::unordered_set<crypto::public_key> ignore;
      std::unordered_set<rct::key> used_L;
      std::unordered_set<crypto::public_key> signing_keys;
      rct::multisig_out msout;

      rct::keyM total_alpha_G;
      rct::keyM total_alpha_H;
      rct::keyV c_0;
      rct::keyV s;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    // The convention for destinations is: dests does not include change;
    // splitted_dsts (in construction_data) does.
    struct pending_tx
    {
      cryptonote::transaction tx;
      uint64_t dust = 0, fee = 0;
      bool dust_added_to_fee = false;
      cryptonote::tx_destination_entry change_dts;
      std::vector<size_t> selected_transfers;
      std::string key_images;
      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional_tx_keys;
      std::vector<cryptonote::tx_destination_entry> dests;
      std::vector<multisig_sig> multisig_sigs;
      crypto::secret_key multisig_tx_key_entropy;

      tx_construction_data construction_data;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    // The term "Unsigned tx" is not really a tx since it's not signed yet.
    // It doesn't have tx hash, key and the integrated address is not separated into addr + payment id.
    struct unsigned_tx_set
    {
      std::vector<tx_construction_data> txes;
      std::tuple<uint64_t, uint64_t, std::vector<transfer_details>> transfers;
      std::tuple<uint64_t, uint64_t, std::vector<exported_transfer_details>> new_transfers;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct signed_tx_set
    {
      std::vector<pending_tx> ptx;
      std::vector<crypto::key_image> key_images;
      std::unordered_map<crypto::public_key, crypto::key_image> tx_key_images;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct multisig_tx_set
    {
      std::vector<pending_tx> m_ptx;
      std::unordered_set<crypto::public_key> m_signers;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct keys_file_data
    {
      crypto::chacha_iv iv;
      std::string account_data;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct cache_file_data
    {
      crypto::chacha_iv iv;
      std::string cache_data;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    // GUI Address book
    struct address_book_row
    {
      cryptonote::account_public_address m_address;
      crypto::hash8 m_payment_id = crypto::null_hash8;
      std::string m_description;
      bool m_is_subaddress = false;
      bool m_has_payment_id = false;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct reserve_proof_entry
    {
      crypto::hash txid;
      uint64_t index_in_tx = 0;
      crypto::public_key shared_secret;
      crypto::key_image key_image;
      crypto::signature shared_secret_signature;
      crypto::signature key_image_signature;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct parsed_block
    {
      crypto::hash hash;
      cryptonote::block block;
      std::vector<cryptonote::transaction> txes;
      cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::block_output_indices o_indices;
      bool error = false;
    };

    struct is_out_data
    {
      crypto::public_key pkey;
      crypto::key_derivation derivation;
      std::vector<boost::optional<cryptonote::subaddress_receive_info>> received;
    };

    struct tx_cache_data
    {
      std::vector<cryptonote::tx_extra_field> tx_extra_fields;
      std::vector<is_out_data> primary;
      std::vector<is_out_data> additional;

      bool empty() const { return tx_extra_fields.empty() && primary.empty() && additional.empty(); }
    };

    struct tx_scan_info_t
    {
      cryptonote::keypair in_ephemeral;
      crypto::key_image ki;
      rct::key mask;
      uint64_t amount = 0;
      uint64_t money_transfered = 0;
      bool error = true;
      boost::optional<cryptonote::subaddress_receive_info> received;
    };

    struct detached_blockchain_data
    {
      hashchain detached_blockchain;
      size_t original_chain_size = 0;
      std::unordered_set<crypto::hash> detached_tx_hashes;
      std::unordered_map<crypto::hash, std::vector<cryptonote::tx_destination_entry>> detached_confirmed_txs_dests;
    };

    struct process_tx_entry_t
    {
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry tx_entry;
      cryptonote::transaction tx;
      crypto::hash tx_hash;
    };

    struct tx_entry_data
    {
      std::vector<process_tx_entry_t> tx_entries;
      uint64_t lowest_height = (uint64_t)-1;
      uint64_t highest_height = 0;
    };

    struct background_synced_tx_t
    {
      uint64_t index_in_background_sync_data = 0;
      cryptonote::transaction tx;
      std::vector<uint64_t> output_indices;
      uint64_t height = 0;
      uint64_t block_timestamp = 0;
      bool double_spend_seen = false;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    struct background_sync_data_t
    {
      bool first_refresh_done = false;
      uint64_t start_height = 0;
      std::unordered_map<crypto::hash, background_synced_tx_t> txs;

      // Relevant wallet settings, copied when background sync starts
      uint64_t wallet_refresh_from_block_height = 0;
      size_t subaddress_lookahead_major = 0;
      size_t subaddress_lookahead_minor = 0;
      RefreshType wallet_refresh_type = RefreshFull;

      template <class Archive>
      bool serialize(Archive &ar);
    };

    // A fixed underlying type: a result that names no key holds the value 2,
    // which an enum of two enumerators could not hold otherwise.
    enum message_signature_type_t : int
    {
      sign_with_spend_key,
      sign_with_view_key
    };

    struct message_signature_result_t
    {
      bool valid = false;
      unsigned version = 0;
      bool old = false;
      message_signature_type_t type = static_cast<message_signature_type_t>(2);
    };

    // (global output index, output public key, commitment)
    typedef std::tuple<uint64_t, crypto::public_key, rct::key> get_outs_entry;

    // ---------------------------------------------------- creation and opening

    // Creates a wallet from a recovery key (or a random one); returns the spend secret key.
    crypto::secret_key generate(const std::string &wallet, const larch::wipeable_string &password,
                                const crypto::secret_key &recovery_param = crypto::secret_key(), bool recover = false,
                                bool two_random = false, bool create_address_file = false);
    // Creates a wallet from address, spend key and view key.
    void generate(const std::string &wallet, const larch::wipeable_string &password,
                  const cryptonote::account_public_address &account_public_address,
                  const crypto::secret_key &spendkey, const crypto::secret_key &viewkey,
                  bool create_address_file = false);
    // Creates a view-only wallet.
    void generate(const std::string &wallet, const larch::wipeable_string &password,
                  const cryptonote::account_public_address &account_public_address,
                  const crypto::secret_key &viewkey = crypto::secret_key(), bool create_address_file = false);
    // Creates a multisig wallet from its multisig data blob.
    void generate(const std::string &wallet, const larch::wipeable_string &password,
                  const larch::wipeable_string &multisig_data, bool create_address_file = false);
    // Creates a wallet whose keys live on a key device.
    void restore(const std::string &wallet_, const larch::wipeable_string &password, const std::string &device_name,
                 bool create_address_file = false);

    std::string make_multisig(const larch::wipeable_string &password, const std::vector<std::string> &kex_messages,
                              const std::uint32_t threshold);
    std::string exchange_multisig_keys(const larch::wipeable_string &password,
                                       const std::vector<std::string> &kex_messages,
                                       const bool force_update_use_with_caution = false);
    std::string get_multisig_first_kex_msg() const;
    bool get_multisig_seed(larch::wipeable_string &seed, const larch::wipeable_string &passphrase = std::string()) const;
    bool multisig(bool *ready = NULL, uint32_t *threshold = NULL, uint32_t *total = NULL) const;
    bool has_multisig_partial_key_images() const;
    bool has_unknown_key_images() const;
    crypto::public_key get_multisig_signer_public_key() const;
    crypto::public_key get_multisig_signing_public_key(size_t idx) const;
    crypto::public_key get_multisig_signing_public_key(const crypto::secret_key &skey) const;

    void write_watch_only_wallet(const std::string &wallet_name, const larch::wipeable_string &password,
                                 std::string &new_keys_filename);
    void load(const std::string &wallet, const larch::wipeable_string &password,
              const std::string &keys_buf = "", const std::string &cache_buf = "");
    void store();
    void store_to(const std::string &path, const larch::wipeable_string &password, bool force_rewrite_keys = false);
    boost::optional<wallet2::keys_file_data> get_keys_file_data(const larch::wipeable_string &password,
                                                                bool watch_only);
    boost::optional<wallet2::keys_file_data> get_keys_file_data(const crypto::chacha_key &key, bool watch_only = false,
                                                                bool background_keys_file = false);
    boost::optional<wallet2::cache_file_data> get_cache_file_data();

    std::string path() const;

    bool verify_password(const larch::wipeable_string &password, crypto::secret_key &spend_key_out);
    bool verify_password(const larch::wipeable_string &password)
    {
      crypto::secret_key spend_key = crypto::secret_key();
      return verify_password(password, spend_key);
    }

    void set_refresh_from_block_height(uint64_t height) { m_refresh_from_block_height = height; }
    uint64_t get_refresh_from_block_height() const { return m_refresh_from_block_height; }
    void explicit_refresh_from_block_height(bool expl) { m_explicit_refresh_from_block_height = expl; }
    bool explicit_refresh_from_block_height() const { return m_explicit_refresh_from_block_height; }
    void max_reorg_depth(uint64_t depth) { m_max_reorg_depth = depth; }
    uint64_t max_reorg_depth() const { return m_max_reorg_depth; }

    bool deinit();
    bool init(std::string daemon_address,
              boost::optional<larch::net_utils::http::login> daemon_login = boost::none,
              const std::string &proxy = "", uint64_t upper_transaction_weight_limit = 0,
              bool trusted_daemon = false,
              larch::net_utils::ssl_options_t ssl_options = larch::net_utils::ssl_support_t::autodetect);
    bool set_daemon(std::string daemon_address,
                    boost::optional<larch::net_utils::http::login> daemon_login = boost::none,
                    bool trusted_daemon = false,
                    larch::net_utils::ssl_options_t ssl_options = larch::net_utils::ssl_support_t::autodetect,
                    const std::string &proxy = "");
    bool set_proxy(const std::string &address);
    bool has_proxy_option() const;
    //! Null when `address` holds no login ("user:password@host"); otherwise
    //! why it is refused, in words that quote nothing of it.
    static const char *daemon_address_login_refusal(const std::string &address);

    void stop()
    {
      m_run.store(false, std::memory_order_relaxed);
      m_message_store.stop();
    }

    i_wallet2_callback *callback() const { return m_callback; }
    void callback(i_wallet2_callback *callback) { m_callback = callback; }

    bool is_trusted_daemon() const { return m_trusted_daemon; }
    void set_trusted_daemon(bool trusted) { m_trusted_daemon = trusted; }

    // ----------------------------------------------------------- key device

    bool reconnect_device();
    hw::device &lookup_device(const std::string &device_descriptor);
    void device_show_address(uint32_t account_index, uint32_t address_index,
                             const boost::optional<crypto::hash8> &payment_id);
    void set_device_last_key_image_sync(uint64_t height) { m_device_last_key_image_sync = height; }
    uint64_t get_device_last_key_image_sync() const { return m_device_last_key_image_sync; }
    const std::string &device_name() const { return m_device_name; }
    void device_name(const std::string &device_name) { m_device_name = device_name; }
    const std::string &device_derivation_path() const { return m_device_derivation_path; }
    void device_derivation_path(const std::string &device_derivation_path)
    {
      m_device_derivation_path = device_derivation_path;
    }

    // ------------------------------------------------------- keys and files

    cryptonote::account_base &get_account() { return m_account; }
    const cryptonote::account_base &get_account() const { return m_account; }

    void encrypt_keys(const crypto::chacha_key &key);
    void encrypt_keys(const larch::wipeable_string &password);
    void decrypt_keys(const crypto::chacha_key &key);
    void decrypt_keys(const larch::wipeable_string &password);

    void set_refresh_type(RefreshType refresh_type) { m_refresh_type = refresh_type; }
    RefreshType get_refresh_type() const { return m_refresh_type; }

    cryptonote::network_type nettype() const { return m_nettype; }
    bool watch_only() const { return m_watch_only; }
    bool is_background_wallet() const { return m_is_background_wallet; }
    bool is_deterministic() const;
    bool get_seed(larch::wipeable_string &electrum_words, const larch::wipeable_string &passphrase = std::string()) const;

    bool light_wallet() const { return m_light_wallet; }
    uint64_t get_light_wallet_scanned_block_height() const { return m_light_wallet_scanned_block_height; }
    uint64_t get_light_wallet_blockchain_height() const { return m_light_wallet_blockchain_height; }

    const std::string &get_seed_language() const;
    void set_seed_language(const std::string &language);

    // ---------------------------------------------- subaddresses and accounts

    cryptonote::account_public_address get_subaddress(const cryptonote::subaddress_index &index) const;
    cryptonote::account_public_address get_address() const { return get_subaddress({0, 0}); }
    crypto::public_key get_subaddress_spend_public_key(const cryptonote::subaddress_index &index) const;
    std::vector<crypto::public_key> get_subaddress_spend_public_keys(uint32_t account, uint32_t begin,
                                                                     uint32_t end) const;
    std::string get_subaddress_as_str(const cryptonote::subaddress_index &index) const;
    std::string get_address_as_str() const { return get_subaddress_as_str({0, 0}); }
    std::string get_integrated_address_as_str(const crypto::hash8 &payment_id) const;
    void add_subaddress_account(const std::string &label);
    size_t get_num_subaddress_accounts() const { return m_subaddress_labels.size(); }
    size_t get_num_subaddresses(uint32_t index_major) const;
    void add_subaddress(uint32_t index_major, const std::string &label);
    bool should_expand(const cryptonote::subaddress_index &index) const;
    void expand_subaddresses(const cryptonote::subaddress_index &index);
    void create_one_off_subaddress(const cryptonote::subaddress_index &index);
    std::string get_subaddress_label(const cryptonote::subaddress_index &index) const;
    void set_subaddress_label(const cryptonote::subaddress_index &index, const std::string &label);
    void set_subaddress_lookahead(size_t major, size_t minor);
    std::pair<size_t, size_t> get_subaddress_lookahead() const
    {
      return {m_subaddress_lookahead_major, m_subaddress_lookahead_minor};
    }
    // The index of the wallet's subaddress with the address's spend key;
    // none when no subaddress of the table has it.
    boost::optional<cryptonote::subaddress_index>
    lookup_subaddress_index(const cryptonote::account_public_address &address) const;

    // ------------------------------------------------------ synchronisation

    bool is_deprecated() const;
    void refresh(bool trusted_daemon);
    void refresh(bool trusted_daemon, uint64_t start_height, uint64_t &blocks_fetched);
    void refresh(bool trusted_daemon, uint64_t start_height, uint64_t &blocks_fetched, bool &received_money,
                 bool check_pool = true, bool try_incremental = true,
                 uint64_t max_blocks = std::numeric_limits<uint64_t>::max());
    bool refresh(bool trusted_daemon, uint64_t &blocks_fetched, bool &received_money, bool &ok);


    uint64_t balance(uint32_t subaddr_index_major, bool strict) const;
    uint64_t unlocked_balance(uint32_t subaddr_index_major, bool strict, uint64_t *blocks_to_unlock = NULL,
                              uint64_t *time_to_unlock = NULL);
    std::map<uint32_t, uint64_t> balance_per_subaddress(uint32_t subaddr_index_major, bool strict) const;
    std::map<uint32_t, std::pair<uint64_t, std::pair<uint64_t, uint64_t>>>
    unlocked_balance_per_subaddress(uint32_t subaddr_index_major, bool strict);
    uint64_t sum_unlocked_balance(uint32_t subaddr_index_major, bool strict, uint64_t *blocks_to_unlock,
                                  uint64_t *time_to_unlock);
    uint64_t balance_all(bool strict) const;
    uint64_t unlocked_balance_all(bool strict, uint64_t *blocks_to_unlock = NULL, uint64_t *time_to_unlock = NULL);

    template <typename T>
    void transfer_selected(const std::vector<cryptonote::tx_destination_entry> &dsts,
                           const std::vector<size_t> &selected_transfers, size_t fake_outputs_count,
                           std::vector<std::vector<tools::wallet2::get_outs_entry>> &outs,
                           std::unordered_set<crypto::public_key> &valid_public_keys_cache, uint64_t fee,
                           const std::vector<uint8_t> &extra, T destination_split_strategy,
                           const tx_dust_policy &dust_policy, cryptonote::transaction &tx, pending_tx &ptx,
                           const bool use_view_tags);
    void transfer_selected_rct(std::vector<cryptonote::tx_destination_entry> dsts,
                               const std::vector<size_t> &selected_transfers, size_t fake_outputs_count,
                               std::vector<std::vector<tools::wallet2::get_outs_entry>> &outs,
                               std::unordered_set<crypto::public_key> &valid_public_keys_cache, uint64_t fee,
                               const std::vector<uint8_t> &extra, cryptonote::transaction &tx, pending_tx &ptx,
                               const rct::RCTConfig &rct_config, const bool use_view_tags);

    void commit_tx(pending_tx &ptx_vector);
    void commit_tx(std::vector<pending_tx> &ptx_vector);
    bool save_tx(const std::vector<pending_tx> &ptx_vector, const std::string &filename) const;
    std::string dump_tx_to_str(const std::vector<pending_tx> &ptx_vector) const;
    std::string save_multisig_tx(multisig_tx_set txs);
    bool save_multisig_tx(const multisig_tx_set &txs, const std::string &filename);
    std::string save_multisig_tx(const std::vector<pending_tx> &ptx_vector);
    bool save_multisig_tx(const std::vector<pending_tx> &ptx_vector, const std::string &filename);
    // load unsigned tx from file and sign it. Takes confirmation callback as argument. Used by the cli wallet
    bool sign_tx(const std::string &unsigned_filename, const std::string &signed_filename,
                 std::vector<wallet2::pending_tx> &ptx, std::function<bool(const unsigned_tx_set &)> accept_func = NULL,
                 bool export_raw = false);
    // sign unsigned tx. Takes unsigned_tx_set as argument. Used by GUI
    bool sign_tx(unsigned_tx_set &exported_txs, const std::string &signed_filename,
                 std::vector<wallet2::pending_tx> &ptx, bool export_raw = false);
    bool sign_tx(unsigned_tx_set &exported_txs, std::vector<wallet2::pending_tx> &ptx, signed_tx_set &signed_txs);
    std::string sign_tx_dump_to_str(unsigned_tx_set &exported_txs, std::vector<wallet2::pending_tx> &ptx,
                                    signed_tx_set &signed_txes);
    // load unsigned_tx_set from file.
    bool load_unsigned_tx(const std::string &unsigned_filename, unsigned_tx_set &exported_txs) const;
    bool parse_unsigned_tx_from_str(const std::string &unsigned_tx_st, unsigned_tx_set &exported_txs) const;
    bool load_tx(const std::string &signed_filename, std::vector<tools::wallet2::pending_tx> &ptx,
                 std::function<bool(const signed_tx_set &)> accept_func = NULL);
    bool parse_tx_from_str(const std::string &signed_tx_st, std::vector<tools::wallet2::pending_tx> &ptx,
                           std::function<bool(const signed_tx_set &)> accept_func);
    std::vector<wallet2::pending_tx> create_transactions_2(std::vector<cryptonote::tx_destination_entry> dsts,
                                                           const size_t fake_outs_count, uint32_t priority,
                                                           const std::vector<uint8_t> &extra,
                                                           uint32_t subaddr_account,
                                                           std::set<uint32_t> subaddr_indices,
                                                           const std::set<uint32_t> &subtract_fee_from_outputs = {});
    std::vector<wallet2::pending_tx> create_transactions_all(uint64_t below,
                                                             const cryptonote::account_public_address &address,
                                                             bool is_subaddress, const size_t outputs,
                                                             const size_t fake_outs_count, uint32_t priority,
                                                             const std::vector<uint8_t> &extra,
                                                             uint32_t subaddr_account,
                                                             std::set<uint32_t> subaddr_indices);
    std::vector<wallet2::pending_tx> create_transactions_single(const crypto::key_image &ki,
                                                                const cryptonote::account_public_address &address,
                                                                bool is_subaddress, const size_t outputs,
                                                                const size_t fake_outs_count, uint32_t priority,
                                                                const std::vector<uint8_t> &extra);
    std::vector<wallet2::pending_tx> create_transactions_from(const cryptonote::account_public_address &address,
                                                              bool is_subaddress, const size_t outputs,
                                                              std::vector<size_t> unused_transfers_indices,
                                                              std::vector<size_t> unused_dust_indices,
                                                              const size_t fake_outs_count, uint32_t priority,
                                                              const std::vector<uint8_t> &extra);
    bool sanity_check(const std::vector<wallet2::pending_tx> &ptx_vector,
                      const std::vector<cryptonote::tx_destination_entry> &dsts,
                      const std::set<uint32_t> &subtract_fee_from_outputs = {}) const;
    // Hands one built transaction to the pending-transaction validator with
    // the wallet's keys, subaddresses and transfers.
    void sanity_check_pending_tx(
        const pending_tx &ptx, bool use_view_keys, bool expect_imported_key_images,
        const boost::optional<std::function<const crypto::key_image(uint64_t)>> &ki_resolver, bool read_only) const;
    // `resolver` holds, on return, the resolver the check used.
    void sanity_check_pending_txs(const std::vector<pending_tx> &ptx_vector, bool skip_tx_key_checks,
                                  bool expect_imported_key_images,
                                  boost::optional<std::function<const crypto::key_image(uint64_t)>> &resolver,
                                  bool read_only) const;
    void cold_tx_aux_import(const std::vector<pending_tx> &ptx, const std::vector<std::string> &tx_device_aux);
    void cold_sign_tx(const std::vector<pending_tx> &ptx_vector, signed_tx_set &exported_txs,
                      std::vector<cryptonote::address_parse_info> &dsts_info, std::vector<std::string> &tx_device_aux);
    uint64_t cold_key_image_sync(uint64_t &spent, uint64_t &unspent);
    bool parse_multisig_tx_from_str(std::string multisig_tx_st, multisig_tx_set &exported_txs) const;
    bool load_multisig_tx(cryptonote::blobdata blob, multisig_tx_set &exported_txs,
                          std::function<bool(const multisig_tx_set &)> accept_func = NULL);
    bool load_multisig_tx_from_file(const std::string &filename, multisig_tx_set &exported_txs,
                                    std::function<bool(const multisig_tx_set &)> accept_func = NULL);
    bool sign_multisig_tx_from_file(const std::string &filename, std::vector<crypto::hash> &txids,
                                    std::function<bool(const multisig_tx_set &)> accept_func);
    bool sign_multisig_tx(multisig_tx_set &exported_txs, std::vector<crypto::hash> &txids);
    bool sign_multisig_tx(multisig_tx_set &exported_txs, const std::string &filename, std::vector<crypto::hash> &txids);
    multisig_tx_set start_multisig_tx_set(const std::vector<pending_tx> &ptx_vector) const;
    // Wipes the own nonces of every transfer the set spends.
    void forget_multisig_nonces(const multisig_tx_set &txs);
    std::vector<pending_tx> create_unmixable_sweep_transactions();
    void discard_unmixable_outputs();
    bool check_connection(uint32_t *version = NULL, bool *ssl = NULL, uint32_t timeout = 200000,
                          bool *wallet_is_outdated = NULL, bool *daemon_is_outdated = NULL);
    bool check_version(uint32_t *version, bool *wallet_is_outdated, bool *daemon_is_outdated);
    bool check_hard_fork_version(cryptonote::network_type nettype,
                                 const std::vector<std::pair<uint8_t, uint64_t>> &daemon_hard_forks,
                                 const uint64_t height, const uint64_t target_height, bool *wallet_is_outdated,
                                 bool *daemon_is_outdated);
    void get_transfers(wallet2::transfer_container &incoming_transfers) const;
    void get_payments(const crypto::hash &payment_id, std::list<wallet2::payment_details> &payments,
                      uint64_t min_height = 0, const boost::optional<uint32_t> &subaddr_account = boost::none,
                      const std::set<uint32_t> &subaddr_indices = {}) const;
    void get_payments(std::list<std::pair<crypto::hash, wallet2::payment_details>> &payments, uint64_t min_height,
                      uint64_t max_height = (uint64_t)-1,
                      const boost::optional<uint32_t> &subaddr_account = boost::none,
                      const std::set<uint32_t> &subaddr_indices = {}) const;
    void get_payments_out(std::list<std::pair<crypto::hash, wallet2::confirmed_transfer_details>> &confirmed_payments,
                          uint64_t min_height, uint64_t max_height = (uint64_t)-1,
                          const boost::optional<uint32_t> &subaddr_account = boost::none,
                          const std::set<uint32_t> &subaddr_indices = {}) const;
    void get_unconfirmed_payments_out(
        std::list<std::pair<crypto::hash, wallet2::unconfirmed_transfer_details>> &unconfirmed_payments,
        const boost::optional<uint32_t> &subaddr_account = boost::none,
        const std::set<uint32_t> &subaddr_indices = {}) const;
    void get_unconfirmed_payments(std::list<std::pair<crypto::hash, wallet2::pool_payment_details>> &unconfirmed_payments,
                                  const boost::optional<uint32_t> &subaddr_account = boost::none,
                                  const std::set<uint32_t> &subaddr_indices = {}) const;

    uint64_t get_blockchain_current_height() const
    {
      return m_light_wallet_blockchain_height ? m_light_wallet_blockchain_height : m_blockchain.size();
    }
    void rescan_spent();
    void rescan_blockchain(bool hard, bool refresh = true, bool keep_key_images = false);
    bool is_transfer_unlocked(const transfer_details &td);
    bool is_transfer_unlocked(uint64_t unlock_time, uint64_t block_height);


    std::vector<cryptonote::public_node> get_public_nodes(bool white_only = true);

    // -------------------------------------------------- the cache file body

    template <class Archive>
    bool serialize(Archive &ar);

    // ---------------------------------------------------------- settings

    bool always_confirm_transfers() const { return m_always_confirm_transfers; }
    void always_confirm_transfers(bool always) { m_always_confirm_transfers = always; }
    bool print_ring_members() const { return m_print_ring_members; }
    void print_ring_members(bool value) { m_print_ring_members = value; }
    bool store_tx_info() const { return m_store_tx_info; }
    void store_tx_info(bool store) { m_store_tx_info = store; }
    uint32_t default_mixin() const { return m_default_mixin; }
    void default_mixin(uint32_t m) { m_default_mixin = m; }
    uint32_t get_default_priority() const { return m_default_priority; }
    void set_default_priority(uint32_t p) { m_default_priority = p; }
    bool auto_refresh() const { return m_auto_refresh; }
    void auto_refresh(bool r) { m_auto_refresh = r; }
    AskPasswordType ask_password() const { return m_ask_password; }
    void ask_password(AskPasswordType ask) { m_ask_password = ask; }
    void set_min_output_count(uint32_t count) { m_min_output_count = count; }
    uint32_t get_min_output_count() const { return m_min_output_count; }
    void set_min_output_value(uint64_t value) { m_min_output_value = value; }
    uint64_t get_min_output_value() const { return m_min_output_value; }
    void merge_destinations(bool merge) { m_merge_destinations = merge; }
    bool merge_destinations() const { return m_merge_destinations; }
    bool confirm_backlog() const { return m_confirm_backlog; }
    void confirm_backlog(bool always) { m_confirm_backlog = always; }
    void set_confirm_backlog_threshold(uint32_t threshold) { m_confirm_backlog_threshold = threshold; }
    uint32_t get_confirm_backlog_threshold() const { return m_confirm_backlog_threshold; }
    bool confirm_export_overwrite() const { return m_confirm_export_overwrite; }
    void confirm_export_overwrite(bool always) { m_confirm_export_overwrite = always; }
    bool auto_low_priority() const { return m_auto_low_priority; }
    void auto_low_priority(bool value) { m_auto_low_priority = value; }
    bool segregate_pre_fork_outputs() const { return m_segregate_pre_fork_outputs; }
    void segregate_pre_fork_outputs(bool value) { m_segregate_pre_fork_outputs = value; }
    bool key_reuse_mitigation2() const { return m_key_reuse_mitigation2; }
    void key_reuse_mitigation2(bool value) { m_key_reuse_mitigation2 = value; }
    uint64_t segregation_height() const { return m_segregation_height; }
    void segregation_height(uint64_t height) { m_segregation_height = height; }
    bool ignore_fractional_outputs() const { return m_ignore_fractional_outputs; }
    void ignore_fractional_outputs(bool value) { m_ignore_fractional_outputs = value; }
    uint64_t ignore_outputs_above() const { return m_ignore_outputs_above; }
    void ignore_outputs_above(uint64_t value) { m_ignore_outputs_above = value; }
    uint64_t ignore_outputs_below() const { return m_ignore_outputs_below; }
    void ignore_outputs_below(uint64_t value) { m_ignore_outputs_below = value; }
    bool track_uses() const { return m_track_uses; }
    void track_uses(bool value) { m_track_uses = value; }
    BackgroundSyncType background_sync_type() const { return m_background_sync_type; }
    void setup_background_sync(BackgroundSyncType background_sync_type, const larch::wipeable_string &wallet_password,
                               const boost::optional<larch::wipeable_string> &background_cache_password);
    bool is_background_syncing() const { return m_background_syncing; }
    bool show_wallet_name_when_locked() const { return m_show_wallet_name_when_locked; }
    void show_wallet_name_when_locked(bool value) { m_show_wallet_name_when_locked = value; }
    BackgroundMiningSetupType setup_background_mining() const { return m_setup_background_mining; }
    void setup_background_mining(BackgroundMiningSetupType value) { m_setup_background_mining = value; }
    uint32_t inactivity_lock_timeout() const { return m_inactivity_lock_timeout; }
    void inactivity_lock_timeout(uint32_t seconds) { m_inactivity_lock_timeout = seconds; }
    bool persistent_rpc_client_id() const { return m_persistent_rpc_client_id; }
    void persistent_rpc_client_id(bool persistent) { m_persistent_rpc_client_id = persistent; }
    void auto_mine_for_rpc_payment_threshold(float threshold) { m_auto_mine_for_rpc_payment_threshold = threshold; }
    float auto_mine_for_rpc_payment_threshold() const { return m_auto_mine_for_rpc_payment_threshold; }
    crypto::secret_key get_rpc_client_secret_key() const { return m_rpc_client_secret_key; }
    void set_rpc_client_secret_key(const crypto::secret_key &key)
    {
      m_rpc_client_secret_key = key;
      m_node_rpc_proxy.set_client_secret_key(key);
    }
    uint64_t credits_target() const { return m_credits_target; }
    void credits_target(uint64_t threshold) { m_credits_target = threshold; }
    bool is_multisig_enabled() const { return m_enable_multisig; }
    void enable_multisig(bool enable) { m_enable_multisig = enable; }
    bool is_mismatched_daemon_version_allowed() const { return m_allow_mismatched_daemon_version; }
    void allow_mismatched_daemon_version(bool allow_mismatch) { m_allow_mismatched_daemon_version = allow_mismatch; }
    ExportFormat export_format() const { return m_export_format; }
    void set_export_format(const ExportFormat &export_format) { m_export_format = export_format; }
    bool load_deprecated_formats() const { return m_load_deprecated_formats; }
    void load_deprecated_formats(bool load) { m_load_deprecated_formats = load; }

    // ---------------------------------------------------- transaction keys

    void set_tx_key(const crypto::hash &txid, const crypto::secret_key &tx_key,
                    const std::vector<crypto::secret_key> &additional_tx_keys,
                    const boost::optional<cryptonote::account_public_address> &single_destination_subaddress =
                        boost::none);
    bool get_tx_key(const crypto::hash &txid, crypto::secret_key &tx_key,
                    std::vector<crypto::secret_key> &additional_tx_keys);
    void check_tx_key(const crypto::hash &txid, const crypto::secret_key &tx_key,
                      const std::vector<crypto::secret_key> &additional_tx_keys,
                      const cryptonote::account_public_address &address, uint64_t &received, bool &in_pool,
                      uint64_t &confirmations);
    void check_tx_key_helper(const crypto::hash &txid, const crypto::key_derivation &derivation,
                             const std::vector<crypto::key_derivation> &additional_derivations,
                             const cryptonote::account_public_address &address, uint64_t &received, bool &in_pool,
                             uint64_t &confirmations);
    void check_tx_key_helper(const cryptonote::transaction &tx, const crypto::key_derivation &derivation,
                             const std::vector<crypto::key_derivation> &additional_derivations,
                             const cryptonote::account_public_address &address, uint64_t &received) const;
    std::string get_tx_proof(const crypto::hash &txid, const cryptonote::account_public_address &address,
                             bool is_subaddress, const std::string &message);
    std::string get_tx_proof(const cryptonote::transaction &tx, const crypto::secret_key &tx_key,
                             const std::vector<crypto::secret_key> &additional_tx_keys,
                             const cryptonote::account_public_address &address, bool is_subaddress,
                             const std::string &message) const;
    bool check_tx_proof(const crypto::hash &txid, const cryptonote::account_public_address &address,
                        bool is_subaddress, const std::string &message, const std::string &sig_str,
                        uint64_t &received, bool &in_pool, uint64_t &confirmations);
    bool check_tx_proof(const cryptonote::transaction &tx, const cryptonote::account_public_address &address,
                        bool is_subaddress, const std::string &message, const std::string &sig_str,
                        uint64_t &received) const;

    std::string get_spend_proof(const crypto::hash &txid, const std::string &message);
    bool check_spend_proof(const crypto::hash &txid, const std::string &message, const std::string &sig_str);

    void scan_tx(const std::unordered_set<crypto::hash> &txids);

    std::string get_reserve_proof(const boost::optional<std::pair<uint32_t, uint64_t>> &account_minreserve,
                                  const std::string &message);
    bool check_reserve_proof(const cryptonote::account_public_address &address, const std::string &message,
                             const std::string &sig_str, uint64_t &total, uint64_t &spent);

    // --------------------------------------------------------- address book

    std::vector<address_book_row> get_address_book() const { return m_address_book; }
    bool add_address_book_row(const cryptonote::account_public_address &address, const crypto::hash8 *payment_id,
                              const std::string &description, bool is_subaddress);
    bool set_address_book_row(size_t row_id, const cryptonote::account_public_address &address,
                              const crypto::hash8 *payment_id, const std::string &description, bool is_subaddress);
    bool delete_address_book_row(std::size_t row_id);

    uint64_t get_num_rct_outputs();
    size_t get_num_transfer_details() const { return m_transfers.size(); }
    const transfer_details &get_transfer_details(size_t idx) const;
    size_t get_transfer_details(const crypto::key_image &ki) const;

    uint8_t get_current_hard_fork();
    void get_hard_fork_info(uint8_t version, uint64_t &earliest_height);
    bool use_fork_rules(uint8_t version, int64_t early_blocks = 0);
    int get_fee_algorithm();

    std::string get_wallet_file() const;
    std::string get_keys_file() const;
    std::string get_daemon_address() const;
    const boost::optional<larch::net_utils::http::login> &get_daemon_login() const { return m_daemon_login; }
    uint64_t get_daemon_blockchain_height(std::string &err);
    uint64_t get_daemon_blockchain_target_height(std::string &err);
    uint64_t get_daemon_adjusted_time();

    uint64_t get_approximate_blockchain_height() const;
    uint64_t estimate_blockchain_height();
    std::vector<size_t> select_available_outputs_from_histogram(uint64_t count, bool atleast, bool unlocked,
                                                                bool allow_rct);
    std::vector<size_t> select_available_outputs(const std::function<bool(const transfer_details &td)> &f);
    std::vector<size_t> select_available_unmixable_outputs();
    std::vector<size_t> select_available_mixable_outputs();
    // Distinct amounts of the outputs neither spent nor frozen, ascending;
    // every RingCT output counts as amount 0.
    std::vector<uint64_t> get_unspent_amounts(bool strict) const;

    // Removes and returns one candidate among those least related to the
    // selected transfers: at random, or the first of the smallest amount.
    // The candidate list must not be empty.
    size_t pop_least_related_from(const transfer_container &transfers, std::vector<size_t> &candidates,
                                  const std::vector<size_t> &selected_transfers, bool smallest = false) const;
    size_t pop_least_related(std::vector<size_t> &candidates, const std::vector<size_t> &selected_transfers,
                             bool smallest = false) const;
    // Appends candidates, each least related to those selected so far, until
    // they hold `needed_money` or none is left; returns what they hold.
    uint64_t select_until_amount(uint64_t needed_money, std::vector<size_t> candidates,
                                 std::vector<size_t> &selected_transfers) const;

    void set_tx_note(const crypto::hash &txid, const std::string &note);
    std::string get_tx_note(const crypto::hash &txid) const;


    void set_description(const std::string &description);
    std::string get_description() const;

    // Returns a map of tag to description, and a vector of the tag of each account.
    const std::pair<std::map<std::string, std::string>, std::vector<std::string>> &get_account_tags();
    void set_account_tag(const std::set<uint32_t> &account_indices, const std::string &tag);
    void set_account_tag_description(const std::string &tag, const std::string &description);

    std::string sign(const std::string &data, message_signature_type_t signature_type,
                     cryptonote::subaddress_index index = {0, 0}) const;
    message_signature_result_t verify(const std::string &data, const cryptonote::account_public_address &address,
                                      const std::string &signature) const;
    std::string sign_multisig_participant(const std::string &data) const;
    bool verify_with_public_key(const std::string &data, const crypto::public_key &public_key,
                                const std::string &signature) const;

    // Encrypts with the given secret key: 8-byte IV, ChaCha20 body, optional
    // 64-byte signature over both.
    std::string encrypt(const char *plaintext, size_t len, const crypto::secret_key &skey, bool authenticated = true) const;
    std::string encrypt(const larch::span<char> &span, const crypto::secret_key &skey, bool authenticated = true) const;
    std::string encrypt(const std::string &plaintext, const crypto::secret_key &skey, bool authenticated = true) const;
    std::string encrypt(const larch::wipeable_string &plaintext, const crypto::secret_key &skey,
                        bool authenticated = true) const;
    std::string encrypt_with_view_secret_key(const std::string &plaintext, bool authenticated = true) const;
    template <typename T = std::string>
    T decrypt(const std::string &ciphertext, const crypto::secret_key &skey, bool authenticated = true) const;
    std::string decrypt_with_view_secret_key(const std::string &ciphertext, bool authenticated = true) const;

    std::string make_uri(const std::string &address, const std::string &payment_id, uint64_t amount,
                         const std::string &tx_description, const std::string &recipient_name,
                         std::string &error) const;
    bool parse_uri(const std::string &uri, std::string &address, std::string &payment_id, uint64_t &amount,
                   std::string &tx_description, std::string &recipient_name,
                   std::vector<std::string> &unknown_parameters, std::string &error);
    static bool parse_uri(const std::string &uri, cryptonote::network_type nettype, std::string &address,
                          std::string &payment_id, uint64_t &amount, std::string &tx_description,
                          std::string &recipient_name, std::vector<std::string> &unknown_parameters,
                          std::string &error);

    uint64_t get_blockchain_height_by_date(uint16_t year, uint8_t month, uint8_t day); // 1<=month<=12, 1<=day<=31

    bool is_synced();

    std::vector<std::pair<uint64_t, uint64_t>> estimate_backlog(const std::vector<std::pair<double, double>> &fee_levels);
    std::vector<std::pair<uint64_t, uint64_t>> estimate_backlog(uint64_t min_tx_weight, uint64_t max_tx_weight,
                                                                const std::vector<uint64_t> &fees);

    uint64_t estimate_fee(bool use_per_byte_fee, bool use_rct, int n_inputs, int mixin, int n_outputs,
                          size_t extra_size, bool bulletproof, bool clsag, bool bulletproof_plus, bool use_view_tags,
                          uint64_t base_fee, uint64_t fee_quantization_mask) const;
    uint64_t get_fee_multiplier(uint32_t priority, int fee_algorithm = -1);
    uint64_t get_base_fee(uint32_t priority);
    uint64_t get_base_fee();
    uint64_t get_fee_quantization_mask();
    uint64_t get_min_ring_size();
    uint64_t get_max_ring_size();
    uint64_t adjust_mixin(uint64_t mixin);

    uint32_t adjust_priority(uint32_t priority);

    bool is_unattended() const { return m_unattended; }

    std::pair<size_t, uint64_t> estimate_tx_size_and_weight(bool use_rct, int n_inputs, int ring_size, int n_outputs,
                                                            size_t extra_size);

    bool get_rct_distribution(uint64_t &start_height, std::vector<uint64_t> &distribution);

    uint64_t hash_m_transfers(boost::optional<uint64_t> transfer_height, crypto::hash &hash) const;
    void hash_one_transfer(const transfer_details &td, crypto::hash &hash) const;
    void finish_rescan_bc_keep_key_images(uint64_t transfer_height, const crypto::hash &hash);
    void set_offline(bool offline = true);
    bool is_offline() const { return m_offline; }

    uint64_t credits() const { return m_rpc_payment_state.credits; }

    static std::string get_default_daemon_address();

    // ------------------------------------------------------------ multisig

    cryptonote::blobdata export_multisig();
    // The number of leading transfers every accepted export covered.
    size_t import_multisig(std::vector<cryptonote::blobdata> info, bool refresh);
    void update_multisig_rescan_info(const std::vector<std::vector<rct::key>> &multisig_k,
                                     const std::vector<std::vector<tools::wallet2::multisig_info>> &info, size_t n);
    // Hands out the own nonce behind one of `used_L` once: the stored copy is
    // wiped, since a nonce signing two challenges gives the key share away.
    void get_multisig_k(size_t idx, const std::unordered_set<rct::key> &used_L, rct::key &nonce);
    rct::multisig_kLRki get_multisig_kLRki(size_t n, const rct::key &k) const;
    rct::multisig_kLRki get_multisig_composite_kLRki(size_t n, const std::unordered_set<crypto::public_key> &ignore_set,
                                                     std::unordered_set<rct::key> &used_L,
                                                     std::unordered_set<rct::key> &new_used_L) const;
    crypto::key_image get_multisig_composite_key_image(size_t n) const;
    mms::multisig_wallet_state get_multisig_wallet_state() const;
    // Whether get_multisig_wallet_state gives a state, told without reading
    // the transfers, which the idle thread's refresh may be appending to.
    // A refusal is logged as get_multisig_wallet_state logs it.
    bool multisig_wallet_state_available() const;

    // ------------------------------------------------- key images, outputs

    std::pair<uint64_t, std::vector<std::pair<crypto::key_image, crypto::signature>>> export_key_images(bool all = false) const;
    bool export_key_images(const std::string &filename, bool all = false) const;
    uint64_t import_key_images(const std::vector<std::pair<crypto::key_image, crypto::signature>> &signed_key_images,
                               size_t offset, uint64_t &spent, uint64_t &unspent, bool check_spent = true);
    uint64_t import_key_images(const std::string &filename, uint64_t &spent, uint64_t &unspent);
    bool import_key_images(std::vector<crypto::key_image> key_images, size_t offset = 0,
                           boost::optional<std::unordered_set<size_t>> selected_transfers = boost::none);
    bool import_key_images(signed_tx_set &signed_tx, size_t offset = 0, bool only_selected_transfers = false);
    crypto::hash get_payment_id(const pending_tx &ptx) const;
    crypto::public_key get_tx_pub_key_from_received_outs(const tools::wallet2::transfer_details &td) const;

    std::tuple<size_t, size_t, std::vector<tools::wallet2::exported_transfer_details>>
    export_outputs(bool all = false, uint32_t start = 0, uint32_t count = 0xffffffff) const;
    std::string export_outputs_to_str(bool all = false, uint32_t start = 0, uint32_t count = 0xffffffff) const;
    size_t import_outputs(const std::tuple<uint64_t, uint64_t, std::vector<tools::wallet2::transfer_details>> &outputs);
    size_t import_outputs(
        const std::tuple<uint64_t, uint64_t, std::vector<tools::wallet2::exported_transfer_details>> &outputs);
    size_t import_outputs_from_str(const std::string &outputs_st);

    std::tuple<size_t, crypto::hash, std::vector<crypto::hash>> export_blockchain() const;
    void import_blockchain(const std::tuple<size_t, crypto::hash, std::vector<crypto::hash>> &bc);


    // ----------------------------------------------------------- ring database

    bool set_ring_database(const std::string &filename);
    const std::string get_ring_database() const { return m_ring_database; }
    // The forms without a key derive it themselves; the forms with one take
    // the key get_ringdb_key gives.
    bool get_ring(const crypto::key_image &key_image, std::vector<uint64_t> &outs);
    bool get_ring(const crypto::chacha_key &key, const crypto::key_image &key_image, std::vector<uint64_t> &outs);
    bool get_rings(const crypto::hash &txid, std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> &outs);
    bool get_rings(const std::vector<crypto::key_image> &key_images, std::vector<std::vector<uint64_t>> &outs);
    bool get_rings(const crypto::chacha_key &key, const std::vector<crypto::key_image> &key_images,
                   std::vector<std::vector<uint64_t>> &outs);
    bool set_ring(const crypto::key_image &key_image, const std::vector<uint64_t> &outs, bool relative);
    bool set_rings(const std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> &rings, bool relative);
    bool unset_ring(const std::vector<crypto::key_image> &key_images);
    bool unset_ring(const crypto::hash &txid);
    bool find_and_save_rings(bool force = true);

    bool blackball_output(const std::pair<uint64_t, uint64_t> &output);
    bool set_blackballed_outputs(const std::vector<std::pair<uint64_t, uint64_t>> &outputs, bool add = false);
    bool unblackball_output(const std::pair<uint64_t, uint64_t> &output);
    bool is_output_blackballed(const std::pair<uint64_t, uint64_t> &output) const;
    // False when the ring database could not be asked (none open, or an
    // error); `blackballed` then keeps its value.
    bool is_output_blackballed(const std::pair<uint64_t, uint64_t> &output, bool &blackballed) const;

    void freeze(size_t idx);
    void thaw(size_t idx);
    bool frozen(size_t idx) const;
    void freeze(const crypto::key_image &ki);
    void thaw(const crypto::key_image &ki);
    bool frozen(const crypto::key_image &ki) const;
    bool frozen(const transfer_details &td) const;
    bool frozen(const multisig_tx_set &txs) const;

    bool save_to_file(const std::string &path_to_file, const std::string &binary, bool is_printable = false) const;
    static bool load_from_file(const std::string &path_to_file, std::string &target_str,
                               size_t max_size = 1000000000);

    uint64_t get_bytes_sent() const;
    uint64_t get_bytes_received() const;

    void start_background_sync();
    void stop_background_sync(const larch::wipeable_string &wallet_password,
                              const crypto::secret_key &spend_secret_key = crypto::secret_key());

    // ------------------------------------------------------------ light wallet

    bool light_wallet_key_image_is_ours(const crypto::key_image &key_image, const crypto::public_key &tx_public_key,
                                        uint64_t out_index);
    // The key image of the wallet's own output, computed once and cached;
    // false when the output's keys cannot be derived.
    bool light_wallet_own_key_image(const crypto::public_key &tx_public_key, uint64_t out_index,
                                    crypto::key_image &key_image);
    bool light_wallet_parse_rct_str(const std::string &rct_string, const crypto::public_key &tx_pub_key,
                                    uint64_t internal_output_index, rct::key &decrypted_mask, rct::key &rct_commit,
                                    bool decrypt);
    void light_wallet_get_outs(std::vector<std::vector<get_outs_entry>> &outs,
                               const std::vector<size_t> &selected_transfers, size_t fake_outputs_count);
    void light_wallet_get_unspent_outs();
    void light_wallet_get_address_txs();
    bool light_wallet_login(bool &new_address);
    bool light_wallet_get_address_info(tools::COMMAND_RPC_GET_ADDRESS_INFO::response &response);
    bool light_wallet_import_wallet_request(tools::COMMAND_RPC_IMPORT_WALLET_REQUEST::response &response);

    // ------------------------------------------------------------ RPC payment

    bool get_rpc_payment_info(bool mining, bool &payment_required, uint64_t &credits, uint64_t &diff,
                              uint64_t &credits_per_hash_found, cryptonote::blobdata &hashing_blob, uint64_t &height,
                              uint64_t &seed_height, crypto::hash &seed_hash, crypto::hash &next_seed_hash,
                              uint32_t &cookie);
    bool make_rpc_payment(uint32_t nonce, uint32_t cookie, uint64_t &credits, uint64_t &balance);
    bool search_for_rpc_payment(uint64_t credits_target, uint32_t n_threads,
                                const std::function<bool(uint64_t, uint64_t)> &startfunc,
                                const std::function<bool(unsigned)> &contfunc,
                                const std::function<bool(uint64_t)> &foundfunc = NULL,
                                const std::function<void(const std::string &)> &errorfunc = NULL);
    bool is_rpc_payment_required();
    std::string get_client_signature() const;
    void check_rpc_cost(const char *call, uint64_t post_call_credits, uint64_t pre_credits, double expected_cost);

    static constexpr std::chrono::seconds default_daemon_call_timeout{15};

    //! `log_category`: where a reply value that the load refuses to convert
    //! is logged; a caller outside the wallet passes its own.
    template <class t_request, class t_response>
    inline bool invoke_http_json(const std::string &uri, const t_request &req, t_response &res,
                                 std::chrono::milliseconds timeout = default_daemon_call_timeout,
                                 const std::string &http_method = "POST",
                                 const char *log_category = wallet_conversion_log_category);

    void throw_on_rpc_response_error(bool r, const larch::json_rpc::error &error, const std::string &status,
                                     const char *method) const;
    std::string get_rpc_status(const std::string &s) const;

    larch::net_utils::http::abstract_http_client &http_client() { return *m_http_client; }
    NodeRPCProxy &node_rpc_proxy() { return m_node_rpc_proxy; }
    rpc_payment_state_t &rpc_payment_state() { return m_rpc_payment_state; }
    std::recursive_mutex &daemon_rpc_mutex() { return m_daemon_rpc_mutex; }

    // ------------------------------------------------------ file names, locks

    static bool wallet_exists(const std::string &file_path, bool &keys_file_exists, bool &wallet_file_exists);
    static bool wallet_valid_path_format(const std::string &file_path);
    static bool parse_long_payment_id(const std::string &payment_id_str, crypto::hash &payment_id);
    static bool parse_short_payment_id(const std::string &payment_id_str, crypto::hash8 &payment_id);
    static bool parse_payment_id(const std::string &payment_id_str, crypto::hash &payment_id);
    static bool has_password_option(const boost::program_options::variables_map &vm);

    bool is_keys_file_locked() const;
    bool is_background_keys_file_locked() const;

    void change_password(const std::string &filename, const larch::wipeable_string &original_password,
                         const larch::wipeable_string &new_password);

    void set_attribute(const std::string &key, const std::string &value);
    bool get_attribute(const std::string &key, std::string &value) const;

    std::string get_keys_file_name() const { return m_keys_file; }
    std::string get_mms_file() const { return m_mms_file; }
    mms::message_store &get_message_store() { return m_message_store; }
    const mms::message_store &get_message_store() const { return m_message_store; }

    bool key_on_device() const { return get_device_type() != hw::device::device_type::SOFTWARE; }
    hw::device::device_type get_device_type() const { return m_key_device_type; }

    void rewrite(const std::string &wallet_name, const larch::wipeable_string &password);
    void create_keys_file(const std::string &wallet_, bool watch_only, const larch::wipeable_string &password,
                          bool create_address_file);

    uint64_t last_block_reward() const { return m_last_block_reward; }

    void generate_genesis(cryptonote::block &b) const;

    crypto::chacha_key get_ringdb_key();
    crypto::chacha_key get_cache_key();
    void setup_keys(const larch::wipeable_string &password);
    void verify_password_with_cached_key(const larch::wipeable_string &password);
    void verify_password_with_cached_key(const crypto::chacha_key &key);

    // The static members other layers use.
    static const char *const ATTRIBUTE_DESCRIPTION;

    // ---------------------------------------------------- internal machinery
    // Public so that the subsystems that implement them in their own files can
    // reach each other's steps; not meant for the shell.

    bool clear();
    void clear_soft(bool keep_key_images = false);
    void clear_private_data();
    bool prepare_file_names(const std::string &file_path);
    void setup_new_blockchain();
    void check_genesis(const crypto::hash &genesis_hash) const;
    void trim_hashchain();
    void init_type(hw::device::device_type device_type);

    bool load_keys(const std::string &keys_file_name, const larch::wipeable_string &password);
    bool load_keys_buf(const std::string &keys_buf, const larch::wipeable_string &password);
    bool load_keys_buf(const std::string &keys_buf, const larch::wipeable_string &password,
                       boost::optional<crypto::chacha_key> &keys_to_encrypt);
    // What load_keys_buf does once a payload is decrypted: `key` is the key
    // that decrypted it, `plaintext` the JSON object or the old bare account.
    bool load_keys_plaintext(const larch::wipeable_string &plaintext, const crypto::chacha_key &key,
                             const larch::wipeable_string &password,
                             boost::optional<crypto::chacha_key> &keys_to_encrypt);
    bool store_keys(const std::string &keys_file_name, const larch::wipeable_string &password, bool watch_only = false);
    bool store_keys(const std::string &keys_file_name, const crypto::chacha_key &key, bool watch_only = false,
                    bool background_keys_file = false);
    bool store_keys_file_data(const std::string &keys_file_name, wallet2::keys_file_data &keys_file_data,
                              bool background_keys_file = false);
    void load_wallet_cache(const bool use_fs, const std::string &cache_buf = "");
    void process_background_cache_on_open();
    void process_background_cache(const background_sync_data_t &background_sync_data,
                                  const hashchain &background_chain, uint64_t last_block_reward);
    // process_background_cache, true when it merged and false when it skipped.
    bool merge_background_cache(const background_sync_data_t &background_sync_data,
                                const hashchain &background_chain, uint64_t last_block_reward);
    // Merges this wallet's own capture; one that is skipped or fails is dropped.
    void merge_or_drop_background_capture(const background_sync_data_t &background_sync_data,
                                          const hashchain &background_chain, uint64_t last_block_reward);
    void reset_background_sync_data(background_sync_data_t &background_sync_data);
    void drop_unmerged_background_capture(uint64_t start_height);
    void store_background_cache(const crypto::chacha_key &custom_background_key, const bool do_reset_background_sync_data = true);
    void store_background_keys(const crypto::chacha_key &custom_background_key);
    void write_background_sync_wallet(const larch::wipeable_string &wallet_password,
                                      const larch::wipeable_string &background_cache_password);

    bool lock_keys_file();
    bool unlock_keys_file();
    bool lock_background_keys_file(const std::string &background_keys_file);
    bool unlock_background_keys_file();

    void generate_chacha_key_from_secret_keys(crypto::chacha_key &key) const;
    void derive_password_key(const larch::wipeable_string &password, crypto::chacha_key &key) const;

    void process_new_transaction(const crypto::hash &txid, const cryptonote::transaction &tx,
                                 const std::vector<uint64_t> &o_indices, uint64_t height, uint8_t block_version,
                                 uint64_t ts, bool miner_tx, bool pool, bool double_spend_seen,
                                 const tx_cache_data &tx_cache_data,
                                 std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache = NULL,
                                 bool ignore_callbacks = false);

    // The arguments of one process_new_transaction call, as its phases read them.
    struct process_tx_args
    {
      const crypto::hash &txid;
      const cryptonote::transaction &tx;
      const std::vector<uint64_t> &o_indices;
      uint64_t height;
      uint8_t block_version;
      uint64_t block_timestamp;
      bool miner_tx;
      bool pool;
      bool double_spend_seen;
      std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache;
      bool ignore_callbacks;
    };

    // The wallet state one process_new_transaction call changes, as it was
    // before the call. The amount check runs after the outputs, spends and
    // records of the transaction are in place; when it fails, the
    // transaction must leave nothing behind, or a store before the retry
    // would write outputs without their payment into the cache.
    class tx_rollback
    {
    public:
      // The sizes and the records under `txid`, before anything changes.
      void begin(const wallet2 &w, const crypto::hash &txid);
      // Called before the first change of each entry that may already exist.
      void keep_transfer(const wallet2 &w, size_t idx);
      void keep_key_image(const wallet2 &w, const crypto::key_image &ki);
      void keep_pub_key(const wallet2 &w, const crypto::public_key &pk);
      void keep_tracker_entry(const std::map<std::pair<uint64_t, uint64_t>, size_t> &tracker,
                              const std::pair<uint64_t, uint64_t> &key);
      void keep_subaddresses(const wallet2 &w);
      void undo(wallet2 &w, std::map<std::pair<uint64_t, uint64_t>, size_t> *tracker) const;

    private:
      bool m_begun = false;
      crypto::hash m_txid = crypto::null_hash;
      size_t m_transfer_count = 0;
      std::vector<std::pair<size_t, transfer_details>> m_transfers;
      std::vector<std::pair<crypto::key_image, boost::optional<size_t>>> m_key_images;
      std::vector<std::pair<crypto::public_key, boost::optional<size_t>>> m_pub_keys;
      std::vector<std::pair<std::pair<uint64_t, uint64_t>, boost::optional<size_t>>> m_tracker;
      boost::optional<unconfirmed_transfer_details> m_unconfirmed;
      boost::optional<confirmed_transfer_details> m_confirmed;
      bool m_background_tx_held = false;
      struct subaddress_tables
      {
        std::unordered_map<crypto::public_key, cryptonote::subaddress_index> subaddresses;
        std::vector<std::vector<std::string>> labels;
        std::pair<std::map<std::string, std::string>, std::vector<std::string>> account_tags;
      };
      boost::optional<subaddress_tables> m_subaddress_tables;
    };

    // What one process_new_transaction call has learnt so far; each phase
    // reads what the earlier ones left and adds its own part.
    struct process_tx_state
    {
      std::vector<cryptonote::tx_extra_field> tx_extra_fields;
      crypto::public_key tx_pub_key = crypto::null_pkey; // the key of the current (at the end: the last) iteration
      size_t pk_index = 0;                               // keys looked up so far; the one in use is pk_index - 1
      std::vector<tx_scan_info_t> tx_scan_info;          // one per output
      std::deque<bool> output_found;                     // one per output: attributed under an earlier key
      std::vector<size_t> outs;                          // owned outputs found under the current key
      int num_vouts_received = 0;
      std::unordered_map<cryptonote::subaddress_index, uint64_t> tx_money_got_in_outs;
      std::unordered_map<cryptonote::subaddress_index, amounts_container> tx_amounts_individual_outs;
      uint64_t received_total = 0; // credited by the received-output phase
      bool notify_due = false;     // some output was credited
      uint64_t spent_total = 0;    // owned outputs spent by the inputs
      boost::optional<uint32_t> subaddr_account; // account of the spent owned outputs
      std::set<uint32_t> subaddr_indices;        // their minor indices
      uint64_t fee = 0;
      tx_rollback rollback;
    };

    // The phases of process_new_transaction, run in this order over `state`;
    // the public form starts them from an empty one. A scan that counts
    // right never leaves the amount check anything to find: a state that
    // starts with money already credited is how that check's failure, and
    // what it undoes, can be seen at all.
    void process_new_transaction(const process_tx_args &args, const tx_cache_data &tx_cache_data,
                                 process_tx_state &state);
    // Received outputs under the current public key (wallet2_received.cpp).
    void process_received_outputs(const process_tx_args &args, process_tx_state &state);
    // Inputs that spend owned outputs, and rings that use them (wallet2_spent.cpp).
    void process_spent_inputs(const process_tx_args &args, process_tx_state &state);
    void track_output_uses(const process_tx_args &args, process_tx_state &state, const cryptonote::txin_to_key &in);
    // Fee, outgoing and unconfirmed records (wallet2_process_tx.cpp).
    void process_outgoing_phase(const process_tx_args &args, process_tx_state &state);
    // Change removal, payments, the amount check and tx-notify (wallet2_payments_in.cpp).
    void process_incoming_payments(const process_tx_args &args, process_tx_state &state);
    // Takes the change out of what came back to the spending account and returns it.
    uint64_t take_out_change(const process_tx_args &args, process_tx_state &state);
    // Keeps the transaction for a later scan with the spend key while the
    // wallet syncs in the background; an entry once made is never replaced
    // (wallet2_spent.cpp).
    void capture_background_sync_tx(const process_tx_args &args, const char *reason);

    bool is_block_before_wallet_start(const cryptonote::block &b, uint64_t height) const;
    void process_new_blockchain_entry(const cryptonote::block &b, const cryptonote::block_complete_entry &bche,
                                      const parsed_block &parsed_block, const crypto::hash &bl_id, uint64_t height,
                                      const std::vector<tx_cache_data> &tx_cache_data, size_t tx_cache_data_offset,
                                      std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache = NULL);
    detached_blockchain_data detach_blockchain(uint64_t height,
                                               std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache = NULL);
    // What the chain cannot give back of the outputs and sent transfers that
    // a rescan or a detach forgets, kept until the chain shows them again
    // (wallet2_rescan.cpp).
    void set_aside_freezes(size_t first);
    void keep_sent_as_pending(const crypto::hash &txid, const confirmed_transfer_details &ctd);
    // A confirmed transfer as a pending one again, with all the sender knew
    // of it and `change` as its change.
    void pend_confirmed_transfer(const crypto::hash &txid, const cryptonote::transaction &tx,
                                 const confirmed_transfer_details &ctd, uint64_t change);
    std::unordered_set<crypto::key_image> key_images_spent_by_pending() const;
    void hold_pending_spends(size_t first);
    void restore_set_aside_marks(size_t idx);
    void handle_reorg(uint64_t height, std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache = NULL);
    void get_short_chain_history(std::list<crypto::hash> &ids, uint64_t granularity = 1) const;
    void pull_blocks(bool first, bool try_incremental, uint64_t start_height, uint64_t &blocks_start_height,
                     const std::list<crypto::hash> &short_chain_history,
                     std::vector<cryptonote::block_complete_entry> &blocks,
                     std::vector<cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::block_output_indices> &o_indices,
                     uint64_t &current_height);
    void pull_hashes(uint64_t start_height, uint64_t &blocks_start_height,
                     const std::list<crypto::hash> &short_chain_history, std::vector<crypto::hash> &hashes);
    bool fast_refresh(uint64_t stop_height, uint64_t &blocks_start_height, std::list<crypto::hash> &short_chain_history,
                      bool force = false, uint64_t max_iterations = std::numeric_limits<uint64_t>::max());
    void pull_and_parse_next_blocks(bool first, bool try_incremental, uint64_t start_height,
                                    uint64_t &blocks_start_height, std::list<crypto::hash> &short_chain_history,
                                    const std::vector<cryptonote::block_complete_entry> &prev_blocks,
                                    const std::vector<parsed_block> &prev_parsed_blocks,
                                    std::vector<cryptonote::block_complete_entry> &blocks,
                                    std::vector<parsed_block> &parsed_blocks, bool &last, bool &error,
                                    std::exception_ptr &exception, uint64_t &node_height);
    void process_parsed_blocks(uint64_t start_height, const std::vector<cryptonote::block_complete_entry> &blocks,
                               const std::vector<parsed_block> &parsed_blocks, uint64_t &blocks_added,
                               std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache = NULL);
    bool accept_pool_tx_for_processing(const crypto::hash &txid,
                                       const std::unordered_set<crypto::hash> &known_pool_payment_txids);
    void process_unconfirmed_transfer(bool incremental, const crypto::hash &txid,
                                      wallet2::unconfirmed_transfer_details &tx_details, bool seen_in_pool,
                                      std::chrono::system_clock::time_point now, bool refreshed);
    void process_pool_info_extent(const cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response &res,
                                  std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> &process_txs,
                                  bool refreshed);
    void update_pool_state_by_pool_query(std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> &process_txs,
                                         bool refreshed = false);
    void update_pool_state_from_pool_data(bool incremental, const std::vector<crypto::hash> &removed_pool_txids,
                                          const std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> &added_pool_txs,
                                          std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> &process_txs,
                                          bool refreshed);
    void update_pool_state(std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> &process_txs,
                           bool refreshed = false, bool try_incremental = false);
    void process_pool_state(const std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> &txs);
    void remove_obsolete_pool_txs(const std::vector<crypto::hash> &tx_hashes, bool remove_if_found);
    void remove_obsolete_pool_txs(const std::unordered_set<crypto::hash> &tx_hashes, bool remove_if_found);
    void process_unconfirmed(const crypto::hash &txid, const cryptonote::transaction &tx, uint64_t height);
    void process_outgoing(const crypto::hash &txid, const cryptonote::transaction &tx, uint64_t height, uint64_t ts,
                          uint64_t spent, uint64_t received, uint32_t subaddr_account,
                          const std::set<uint32_t> &subaddr_indices);
    void add_unconfirmed_tx(const crypto::hash &txid, const cryptonote::transaction &tx, uint64_t amount_in,
                            const std::vector<cryptonote::tx_destination_entry> &dests, const crypto::hash &payment_id,
                            uint64_t change_amount, uint32_t subaddr_account, const std::set<uint32_t> &subaddr_indices);
    bool is_spent(const transfer_details &td, bool strict = true) const;
    bool is_spent(size_t idx, bool strict = true) const;
    void set_spent(size_t idx, uint64_t height);
    void set_unspent(size_t idx);
    bool is_tx_spendtime_unlocked(uint64_t unlock_time, uint64_t block_height);
    void get_outs(std::vector<std::vector<get_outs_entry>> &outs, const std::vector<size_t> &selected_transfers,
                  size_t fake_outputs_count, bool rct, std::unordered_set<crypto::public_key> &valid_public_keys_cache);
    void get_outs(std::vector<std::vector<get_outs_entry>> &outs, const std::vector<size_t> &selected_transfers,
                  size_t fake_outputs_count, std::vector<uint64_t> &rct_offsets,
                  std::unordered_set<crypto::public_key> &valid_public_keys_cache);
    bool tx_add_fake_output(std::vector<std::vector<tools::wallet2::get_outs_entry>> &outs, uint64_t global_index,
                            const crypto::public_key &tx_public_key, const rct::key &mask, uint64_t real_index,
                            bool unlocked, std::unordered_set<crypto::public_key> &valid_public_keys_cache) const;
    bool is_out_to_acc(const cryptonote::account_public_address &address, const crypto::public_key &out_key,
                       const crypto::key_derivation &derivation,
                       const std::vector<crypto::key_derivation> &additional_derivations, size_t output_index,
                       const boost::optional<crypto::view_tag> &view_tag_opt,
                       crypto::key_derivation &found_derivation) const;
    std::vector<size_t> pick_preferred_rct_inputs(uint64_t needed_money, uint32_t subaddr_account,
                                                  const std::set<uint32_t> &subaddr_indices);
    void set_payments_out(const std::list<std::pair<crypto::hash, confirmed_transfer_details>> &confirmed_payments);
    void check_acc_out_precomp(const cryptonote::tx_out &o, const crypto::key_derivation &derivation,
                               const std::vector<crypto::key_derivation> &additional_derivations, size_t i,
                               tx_scan_info_t &tx_scan_info) const;
    void check_acc_out_precomp(const cryptonote::tx_out &o, const crypto::key_derivation &derivation,
                               const std::vector<crypto::key_derivation> &additional_derivations, size_t i,
                               const is_out_data *is_out_data, tx_scan_info_t &tx_scan_info,
                               bool &already_seen) const;
    void scan_output(const cryptonote::transaction &tx, bool miner_tx, const crypto::public_key &tx_pub_key, size_t i,
                     tx_scan_info_t &tx_scan_info, int &num_vouts_received,
                     std::unordered_map<cryptonote::subaddress_index, uint64_t> &tx_money_got_in_outs,
                     std::vector<size_t> &outs, bool pool);
    void cache_tx_data(const cryptonote::transaction &tx, const crypto::hash &txid, tx_cache_data &tx_cache_data) const;
    std::shared_ptr<std::map<std::pair<uint64_t, uint64_t>, size_t>> create_output_tracker_cache() const;
    void trim_transfer_index_maps(size_t n);
    // The outgoing payments of the spends that a key image import found:
    // transactions that paid change back, and transfers swept elsewhere.
    void import_key_images_outgoing(const std::unordered_set<crypto::hash> &spent_txids,
                                    const std::vector<size_t> &swept_transfers);
    bool tx_spends_own_output(const cryptonote::transaction &tx) const;
    tx_entry_data get_tx_entries(const std::unordered_set<crypto::hash> &txids);
    // How a one-id "/gettransactions" call is judged and worded. With
    // `reply_check` null, a failed call and a count other than one both throw
    // `call_failed`; otherwise the reply passes the shared daemon-reply check
    // under that name and a wrong count is named in the text.
    struct one_tx_fetch
    {
      std::chrono::milliseconds timeout;
      const char *reply_check;
      const char *call_failed;
      const char *parse_failed;
      const char *wrong_tx;
    };
    // Asks the daemon for one transaction and rebuilds it, whole or pruned;
    // returns the reply's entry. The cost is booked at 0.5 credits.
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry fetch_one_tx(const crypto::hash &txid, const one_tx_fetch &how,
                                                                cryptonote::transaction &tx);
    void sort_scan_tx_entries(std::vector<process_tx_entry_t> &unsorted_tx_entries);
    void process_scan_txs(const tx_entry_data &txs_to_scan, const tx_entry_data &txs_to_reprocess,
                          const std::unordered_set<crypto::hash> &tx_hashes_to_reprocess,
                          detached_blockchain_data &dbd);
    bool add_rings(const crypto::chacha_key &key, const cryptonote::transaction_prefix &tx);
    bool add_rings(const cryptonote::transaction_prefix &tx);
    bool remove_rings(const cryptonote::transaction_prefix &tx);
    uint64_t get_segregation_fork_height() const;
    uint64_t get_upper_transaction_weight_limit();
    uint64_t get_dynamic_base_fee_estimate();
    float get_output_relatedness(const transfer_details &td0, const transfer_details &td1) const;
    wallet_device_callback *get_device_callback();
    void on_device_button_request(uint64_t code);
    void on_device_button_pressed();
    boost::optional<larch::wipeable_string> on_device_pin_request();
    boost::optional<larch::wipeable_string> on_device_passphrase_request(bool &on_device);
    void on_device_progress(const hw::device_progress &event);

    bool insert_or_update_pool_payment(std::unordered_multimap<crypto::hash, pool_payment_details> &container,
                                       const crypto::hash &payment_id, const pool_payment_details &pd);

    // -------------------------------------------------------------- members
    // Public so that the files of the wallet's subsystems and the tests reach
    // them directly; the object itself has no lock around its members.

    // Defaults are those of a new, empty wallet; declaration order is the
    // order of construction.
    cryptonote::account_base m_account;
    boost::optional<larch::net_utils::http::login> m_daemon_login;
    std::string m_daemon_address;
    std::string m_proxy;
    std::string m_wallet_file;
    std::string m_keys_file;
    std::string m_mms_file;
    const std::unique_ptr<larch::net_utils::http::abstract_http_client> m_http_client;
    hashchain m_blockchain;
    std::unordered_map<crypto::hash, unconfirmed_transfer_details> m_unconfirmed_txs;
    std::unordered_map<crypto::hash, confirmed_transfer_details> m_confirmed_txs;
    std::unordered_multimap<crypto::hash, pool_payment_details> m_unconfirmed_payments;
    std::unordered_map<crypto::hash, crypto::secret_key> m_tx_keys;
    cryptonote::checkpoints m_checkpoints;
    std::unordered_map<crypto::hash, std::vector<crypto::secret_key>> m_additional_tx_keys;

    transfer_container m_transfers;
    payment_container m_payments;
    std::unordered_map<crypto::key_image, size_t> m_key_images;
    std::unordered_map<crypto::public_key, size_t> m_pub_keys;
    cryptonote::account_public_address m_account_public_address = {};
    std::unordered_map<crypto::public_key, cryptonote::subaddress_index> m_subaddresses;
    std::vector<std::vector<std::string>> m_subaddress_labels;
    std::unordered_map<crypto::hash, std::string> m_tx_notes;
    std::unordered_map<std::string, std::string> m_attributes;
    std::vector<tools::wallet2::address_book_row> m_address_book;
    std::pair<std::map<std::string, std::string>, std::vector<std::string>> m_account_tags;
    uint64_t m_upper_transaction_weight_limit = 0;
    std::vector<std::vector<tools::wallet2::multisig_info>> m_multisig_rescan_info;
    std::vector<std::vector<rct::key>> m_multisig_rescan_k;
    std::unordered_map<crypto::public_key, crypto::key_image> m_cold_key_images;

    std::atomic<bool> m_run{true};

    std::recursive_mutex m_daemon_rpc_mutex;

    bool m_trusted_daemon = false;
    i_wallet2_callback *m_callback = nullptr;
    hw::device::device_type m_key_device_type = hw::device::device_type::SOFTWARE;
    cryptonote::network_type m_nettype;
    uint64_t m_kdf_rounds;
    std::string m_seed_language; // language of the seed words
    bool m_is_old_file_format = false; // an old keys-file layout was read
    bool m_watch_only = false; // no spend key
    bool m_multisig = false; // the spend secret key does not match the spend public key
    uint32_t m_multisig_threshold = 0;
    std::vector<crypto::public_key> m_multisig_signers;
    uint32_t m_multisig_rounds_passed = 0; // key-exchange rounds completed
    std::vector<crypto::public_key> m_multisig_derivations;
    bool m_always_confirm_transfers = true;
    bool m_print_ring_members = false;
    bool m_store_tx_info = true;
    uint32_t m_default_mixin = 0;
    uint32_t m_default_priority = 0;
    RefreshType m_refresh_type = RefreshOptimizeCoinbase;
    bool m_auto_refresh = true;
    bool m_first_refresh_done = false;
    uint64_t m_refresh_from_block_height = 0;
    // Tells a refresh height explicitly set to zero from one never set.
    bool m_explicit_refresh_from_block_height = true;
    uint64_t m_pool_info_query_time = 0;
    std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> m_process_pool_txs;
    uint64_t m_skip_to_height = 0;
    bool m_confirm_non_default_ring_size = true;
    AskPasswordType m_ask_password = AskPasswordToDecrypt;
    uint64_t m_max_reorg_depth = 100;
    uint32_t m_min_output_count = 0;
    uint64_t m_min_output_value = 0;
    bool m_merge_destinations = false;
    bool m_confirm_backlog = true;
    uint32_t m_confirm_backlog_threshold = 0;
    bool m_confirm_export_overwrite = true;
    bool m_auto_low_priority = true;
    bool m_segregate_pre_fork_outputs = true;
    bool m_key_reuse_mitigation2 = true;
    uint64_t m_segregation_height = 0;
    bool m_ignore_fractional_outputs = true;
    uint64_t m_ignore_outputs_above = std::numeric_limits<uint64_t>::max();
    uint64_t m_ignore_outputs_below = 0;
    bool m_track_uses = false;
    bool m_show_wallet_name_when_locked = false;
    uint32_t m_inactivity_lock_timeout = 90; // seconds
    BackgroundMiningSetupType m_setup_background_mining = BackgroundMiningMaybe;
    bool m_persistent_rpc_client_id = false;
    float m_auto_mine_for_rpc_payment_threshold = -1.0f;
    bool m_is_initialized = false;
    rpc_payment_state_t m_rpc_payment_state;
    NodeRPCProxy m_node_rpc_proxy;
    std::unordered_set<crypto::hash> m_scanned_pool_txs[2];
    size_t m_subaddress_lookahead_major = 50;
    size_t m_subaddress_lookahead_minor = 200;
    std::string m_device_name;
    std::string m_device_derivation_path;
    uint64_t m_device_last_key_image_sync = 0;
    bool m_use_dns = true;
    bool m_offline = false;
    uint32_t m_rpc_version = 0;
    crypto::secret_key m_rpc_client_secret_key;
    uint64_t m_credits_target = 0;
    bool m_enable_multisig = false;
    bool m_allow_mismatched_daemon_version = false;

    // Auxiliary transaction data of the key device, by transaction hash.
    std::unordered_map<crypto::hash, std::string> m_tx_device;

    // Light-wallet mode: the view key goes to a server that scans for us.
    bool m_light_wallet = false;
    uint64_t m_light_wallet_scanned_block_height = 0;
    uint64_t m_light_wallet_blockchain_height = 0;
    uint64_t m_light_wallet_per_kb_fee = 2000000000;
    bool m_light_wallet_connected = false;
    // Where the view key may go without TLS; set with the daemon.
    light_wallet_rpc::server_route m_light_wallet_route;
    uint64_t m_light_wallet_balance = 0;
    uint64_t m_light_wallet_unlocked_balance = 0;
    std::unordered_map<crypto::hash, light_wallet_tx_details> m_light_wallet_address_txs;
    // Key images computed in light-wallet mode, by output public key.
    std::unordered_map<crypto::public_key, std::map<uint64_t, crypto::key_image>> m_key_image_cache;
    // The outputs that were frozen when a rescan or a detach forgot them, by
    // output public key (known on discovery to every kind of wallet, a key
    // image is not): frozen again when found again. Memory only.
    std::unordered_set<crypto::public_key> m_set_aside_frozen;
    // The inputs of the pending transfers a soft rescan kept, which the
    // refresh finds again unspent. Memory only; the pending records decide.
    std::unordered_set<crypto::key_image> m_pending_inputs_set_aside;

    std::string m_ring_database;
    bool m_ring_history_saved = true;
    std::unique_ptr<ringdb> m_ringdb;
    boost::optional<crypto::chacha_key> m_ringdb_key;

    uint64_t m_last_block_reward = 0;
    std::unique_ptr<tools::file_locker> m_keys_file_locker;
    std::unique_ptr<tools::file_locker> m_background_keys_file_locker;
    // The file that m_background_keys_file_locker holds: a lock on another
    // file does not keep this one from another program.
    std::string m_background_keys_file_locked_name;

    mms::message_store m_message_store;
    bool m_original_keys_available = false;
    cryptonote::account_public_address m_original_address = {};
    crypto::secret_key m_original_view_secret_key;

    crypto::chacha_key m_cache_key;
    // Set while change_password stores under a cache key that differs from
    // the one of the files it replaces: only then does opening read a cache
    // left under its temporary name in place of the main one.
    bool m_store_changes_cache_key = false;
    boost::optional<crypto::chacha_key> m_custom_background_key;
    std::shared_ptr<wallet_keys_unlocker> m_encrypt_keys_after_refresh;
    std::shared_ptr<wallet_keys_unlocker> m_scan_keys_unlocker;

    bool m_unattended;
    bool m_devices_registered = false;

    std::shared_ptr<tools::Notify> m_tx_notify;
    std::unique_ptr<wallet_device_callback> m_device_callback;

    ExportFormat m_export_format = Binary;
    bool m_load_deprecated_formats = false;

    bool m_has_ever_refreshed_from_node = false;

    bool m_is_background_wallet = false;
    BackgroundSyncType m_background_sync_type = BackgroundSyncOff;
    bool m_background_syncing = false;
    bool m_processing_background_cache = false;
    background_sync_data_t m_background_sync_data;

    static std::mutex default_daemon_address_lock;
    static std::string default_daemon_address;
  };

  // The key images the check of a built transaction reads: with
  // `expect_imported_key_images`, a resolver over `transfers` (kept by
  // reference: it must not outlive them, nor see them change), else
  // `ki_resolver` unchanged. Failures log and throw std::runtime_error.
  boost::optional<std::function<const crypto::key_image(uint64_t)>>
  make_transfer_ki_resolver(const wallet2::transfer_container &transfers, bool expect_imported_key_images,
                            const boost::optional<std::function<const crypto::key_image(uint64_t)>> &ki_resolver);

  // Rebuilds the transaction and its id from one "/gettransactions" entry,
  // sent whole or pruned. False, with the reason logged, when the entry is
  // unusable; the outputs mean something only on true.
  bool get_pruned_tx(const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry &entry, cryptonote::transaction &tx,
                     crypto::hash &tx_hash);

  // Appends to `txs` the pool transactions of one "/gettransactions" reply
  // (`r`: the call worked) that are still in the pool and were asked for.
  void read_pool_txs(const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request &req,
                     const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response &res, bool r,
                     const std::vector<crypto::hash> &txids,
                     std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> &txs);

  // Whether a pulled block's major version fits its height on the network's
  // fork table: newer than any version the wallet knows, or not the version
  // of that height.
  void check_block_hard_fork_version(cryptonote::network_type nettype, uint8_t version, uint64_t height,
                                     bool &wallet_is_outdated, bool &daemon_is_outdated);
  // Erases the `num` locator entries before the last (the genesis hash).
  void drop_from_short_history(std::list<crypto::hash> &short_chain_history, size_t num);
  // Puts detached hashes back on `blockchain`; throws unless that restores
  // the size the chain had before the detach.
  void reattach_blockchain(hashchain &blockchain, wallet2::detached_blockchain_data &dbd);

  namespace wallet2_detail
  {
    // The cache body is written in two passes: measured, then written into a
    // range of exactly that size, so the plain body never lands in a buffer
    // that grows and leaves copies behind. False when it does not serialise
    // or the second pass writes other than what the first counted.
    bool measure_cache_body(wallet2 &w, size_t &size);
    bool write_cache_body(wallet2 &w, char *begin, size_t size);
  }

  // Throws wallet_internal_error when `background_sync_type` cannot be chosen
  // for a wallet with these properties and this background password.
  void validate_background_cache_password_usage(wallet2::BackgroundSyncType background_sync_type,
                                                const boost::optional<larch::wipeable_string> &background_cache_password,
                                                bool multisig, bool watch_only, bool key_on_device);

  // The amount of output `i` of a RingCT transaction, its commitment mask in
  // `mask`, decoded with the receiver's derivation; 0 (logged) for a type
  // that carries no hidden amounts or an output that does not decode. Never
  // throws.
  uint64_t decodeRct(const rct::rctSig &rv, const crypto::key_derivation &derivation, unsigned int i, rct::key &mask,
                     hw::device &hwdev);

  // An offline wallet sends nothing. The daemon lock keeps the call from
  // interleaving with the refresh's requests on the one connection.
  template <class t_request, class t_response>
  inline bool wallet2::invoke_http_json(const std::string &uri, const t_request &req, t_response &res,
                                        std::chrono::milliseconds timeout, const std::string &http_method,
                                        const char *log_category)
  {
    if (m_offline)
      return false;
    std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
    return larch::net_utils::invoke_http_json(uri, req, res, *m_http_client, timeout, http_method, log_category);
  }
}
