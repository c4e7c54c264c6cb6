// The multisig message store: for one M/N wallet group, the table of
// co-signers and the messages exchanged with them. The store never reaches
// into the wallet: every operation that needs the wallet's keys, heights or
// file name takes a multisig_wallet_state snapshot made by the wallet.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "net/abstract_http_client.h"
#include "wallet/message_transporter.h"
#include "wipeable_string.h"

namespace mms
{
  // The numbers travel between wallets: send_message casts the type to its 32-bit value and
  // check_for_messages casts it back. Renumbering an entry would make two signers read the same
  // message differently, so a new type needs a new number. The fixed underlying type can also hold
  // a received number that is not listed here.
  enum class message_type : uint32_t
  {
    key_set = 0,
    additional_key_set = 1,
    multisig_sync_data = 2,
    partially_signed_tx = 3,
    fully_signed_tx = 4,
    note = 5,
    signer_config = 6,
    auto_config_data = 7,
  };

  enum class message_direction : uint32_t
  {
    in = 0,
    out = 1,
  };

  // send_message sets sent only after the transporter's call has returned, so a send that throws
  // leaves the message in its earlier state.
  enum class message_state : uint32_t
  {
    ready_to_send = 0,
    sent = 1,
    waiting = 2,
    processed = 3,
    cancelled = 4,
  };

  struct message
  {
    uint32_t id = 0;
    message_type type = message_type::key_set;
    message_direction direction = message_direction::in;
    // Held as plaintext in both directions: send_message encrypts it into a separate transport
    // message, and check_for_messages stores the text it has already decrypted.
    std::string content;
    uint64_t created = 0;
    uint64_t modified = 0;
    // For a received message this is the timestamp the sender put in, so it follows the sender's
    // clock. For one sent from here it is the local time once the transporter has returned.
    uint64_t sent = 0;
    // The slot of the receiver for an outgoing message and of the sender for an incoming one, with
    // two exceptions: outgoing auto-config data is filed under slot 0 because its receiver has no
    // slot yet, and an incoming signer config lands in slot 0 whoever sent it.
    uint32_t signer_index = 0;
    // On a received message this is the hash of the encrypted content, not of the content field
    // above. check_for_messages looks it up to skip what the store already holds, so recomputing
    // it from the plaintext would let duplicates in.
    crypto::hash hash = {};
    message_state state = message_state::ready_to_send;
    uint32_t wallet_transfer_count = 0;
    uint32_t round = 0;
    uint32_t signature_count = 0;
    std::string transport_id;
  };

  // One slot of the signer table. Slot 0 is this wallet itself: sending takes the source address
  // from it and receiving compares destinations with it. The index has to equal the position in
  // the table, since start_auto_config passes it on to be used as a subscript.
  struct authorized_signer
  {
    std::string label;
    std::string transport_address;
    // Says whether account_address has been filled in. An unfilled slot holds an address value
    // too, so an address match alone is not enough, and check_for_messages tests this flag after
    // the lookup.
    bool has_account_address = false;
    cryptonote::account_public_address account_address = {};
    bool own_signer = false;
    uint32_t index = 0;
    // The keys and the transport address below are derived from this token's text by
    // setup_signer_for_auto_config. They must change together, and stop_auto_config clears them
    // together.
    std::string auto_config_token;
    crypto::public_key auto_config_public_key = {};
    crypto::secret_key auto_config_secret_key;
    std::string auto_config_transport_address;
    // While set on a slot from 1 up, check_for_messages also polls that slot's auto-config
    // transport address. process_auto_config_data_message clears it when the signer's data has
    // been taken in.
    bool in_auto_config = false;
  };

  enum class next_action_kind : uint32_t
  {
    prepare_multisig = 0,
    make_multisig = 1,
    exchange_multisig_keys = 2,
    create_sync_data = 3,
    process_sync_data = 4,
    sign_tx = 5,
    send_tx = 6,
    submit_tx = 7,
    process_signer_config = 8,
    process_auto_config_data = 9,
  };

  struct next_action
  {
    next_action_kind kind = next_action_kind::prepare_multisig;
    std::vector<uint32_t> consumed_ids;
    uint32_t target_signer = 0;
    // Messages the action makes useless without handing them to the worker:
    // marked processed together with the consumed ones.
    std::vector<uint32_t> superseded_ids;
  };

  // What a signer holding a token sends back to the wallet that issued it. The receiving side
  // fills its slot from the two addresses and keeps its own label for that slot.
  struct auto_config_data
  {
    std::string label;
    std::string transport_address;
    cryptonote::account_public_address account_address = {};
  };

  // Outside text made safe to store and show: cut to max_length bytes,
  // control and markup characters replaced, canonical UTF-8.
  std::string clean_foreign_text(const std::string &text, std::size_t max_length);

  // The binary forms that signers exchange. Readers refuse anything left over.
  std::string serialize_auto_config_data(const auto_config_data &data);
  bool parse_auto_config_data(const std::string &bytes, auto_config_data &data);
  std::string serialize_signers(const std::vector<authorized_signer> &signers);
  bool parse_signers(const std::string &bytes, std::vector<authorized_signer> &signers);

  // The persistent members of a store, as its state file holds them.
  struct store_body
  {
    bool active = false;
    uint32_t num_authorized_signers = 0;
    cryptonote::network_type nettype = static_cast<cryptonote::network_type>(255);
    uint32_t num_required_signers = 0;
    std::vector<authorized_signer> signers;
    std::vector<message> messages;
    uint32_t next_id = 1;
    bool send_automatically = false;
  };

  // The outer layer of the state file. It can be parsed without a key, so the magic string and the
  // version are readable before anything is decrypted.
  struct file_data
  {
    std::string magic_string;
    uint32_t file_version = 0;
    crypto::chacha_iv iv = {};
    std::string encrypted_data;
  };

  // The state file's two layers in the current form, and the legacy readers.
  // A body also counts as read only when its tables agree with its counts.
  std::string serialize_file_data(const file_data &data);
  bool parse_file_data(const std::string &bytes, file_data &data);
  bool parse_legacy_file_data(const std::string &bytes, file_data &data, std::string &error);
  std::string serialize_store_body(const store_body &body);
  bool parse_store_body(const std::string &bytes, store_body &body);
  bool parse_legacy_store_body(const std::string &bytes, store_body &body, std::string &error);

  // Reads a state file under its key, as message_store::read_from_file does
  // once the key is made, through a buffer of piece_size bytes (a multiple of
  // the cipher's 64-byte block). Throws file_read_error; `body` is then
  // unspecified.
  void read_state_file(const std::string &filename, const crypto::chacha_key &key, bool load_deprecated_formats,
                       store_body &body, size_t piece_size = 65536);

  // A copy of wallet values at one moment, which does not follow later changes in the wallet.
  // Callers need a current one for each operation.
  struct multisig_wallet_state
  {
    cryptonote::account_public_address address = {};
    cryptonote::network_type nettype = cryptonote::MAINNET;
    // Signs outgoing messages and decrypts incoming ones other than auto-config data. It has to
    // belong to the account address in slot 0, because receivers check the signature against that
    // address's public view key.
    crypto::secret_key view_secret_key;
    bool multisig = false;
    bool multisig_ready = false;
    bool has_partial_key_images = false;
    uint32_t multisig_rounds_passed = 0;
    uint64_t owned_output_count = 0;
    std::string store_file_path;
  };

  const char *message_type_text(message_type type);
  const char *message_direction_text(message_direction direction);
  const char *message_state_text(message_state state);

  // Signers are addressed by slot and messages by id. Received messages enter through
  // check_for_messages, find_next_actions turns the stored ones into proposed steps, and the
  // caller reports finished steps back by marking their messages.
  class message_store
  {
  public:
    explicit message_store(std::unique_ptr<larch::net_utils::http::abstract_http_client> http_client);

    void init(const multisig_wallet_state &state, const std::string &own_label,
              const std::string &own_transport_address, uint32_t num_authorized_signers,
              uint32_t num_required_signers);
    static void init_options(boost::program_options::options_description &desc_params);
    void set_options(const boost::program_options::variables_map &vm);
    void set_options(const std::string &bitmessage_address, const larch::wipeable_string &bitmessage_login);

    void set_signer(const multisig_wallet_state &state, uint32_t index, const boost::optional<std::string> &label,
                    const boost::optional<std::string> &transport_address,
                    const boost::optional<cryptonote::account_public_address> account_address);
    const authorized_signer &get_signer(uint32_t index) const;
    bool get_signer_index_by_corvan_address(const cryptonote::account_public_address &corvan_address,
                                            uint32_t &index) const;
    bool get_signer_index_by_label(const std::string &label, uint32_t &index) const;
    bool all_signers_configured() const;
    bool all_signers_labelled() const;
    std::string format_signer(const authorized_signer &signer, uint32_t max_width) const;
    std::string format_account_address(const cryptonote::account_public_address &address) const;

    // Returns the position of the new message in the message table, not its id. Methods such as
    // send_message expect the id, so the two must not be mixed up.
    size_t add_message(const multisig_wallet_state &state, uint32_t signer_index, message_type type,
                       message_direction direction, const std::string &content);
    bool get_message_index_by_id(uint32_t id, size_t &index) const;
    size_t get_message_index_by_id(uint32_t id) const;
    bool get_message_by_id(uint32_t id, message &m) const;
    message get_message_by_id(uint32_t id) const;
    bool has_message_of_type(message_type type, message_direction direction) const;
    bool has_message_with_hash(const crypto::hash &hash) const;
    void delete_message_at_transport(uint32_t id);
    void delete_message(uint32_t id);
    void remove_all_messages();
    void mark_message_done(uint32_t id);
    void mark_action_messages_done(const next_action &action);
    void process_wallet_created_data(const multisig_wallet_state &state, message_type type, const std::string &content);

    // Makes a new key pair on every call and derives the cipher key from its secret half and the
    // receiver's public key. The receiver needs the returned public key and iv to repeat the
    // derivation, so both must travel with the ciphertext.
    void encrypt(const crypto::public_key &public_key, const std::string &plaintext, std::string &ciphertext,
                 crypto::public_key &encryption_public_key, crypto::chacha_iv &iv);
    // The stream cipher adds no tag, so a wrong key gives garbage of the same length instead of an
    // error. check_for_messages therefore checks hash and signature first, and parsers still have
    // to reject bad content.
    void decrypt(const std::string &ciphertext, const crypto::public_key &encryption_public_key,
                 const crypto::chacha_iv &iv, const crypto::secret_key &secret_key, std::string &plaintext);
    void send_message(const multisig_wallet_state &state, uint32_t id);
    // Appends to the caller's vector without clearing it. False means nothing new, a failed
    // receive or a stop. When it throws for a tampered message, the valid ones of the batch are
    // already in the store and in the vector.
    bool check_for_messages(const multisig_wallet_state &state, std::vector<message> &messages);

    static std::string new_auto_config_token();
    static bool normalise_auto_config_token(const std::string &raw_token, std::string &adjusted_token);
    void setup_signer_for_auto_config(uint32_t index, const std::string &token, bool receiving);
    void start_auto_config(const multisig_wallet_state &state);
    void stop_auto_config();
    size_t add_auto_config_data_message(const multisig_wallet_state &state, const std::string &token);
    void process_auto_config_data_message(uint32_t id);
    void get_signer_config(std::string &config) const;
    void unpack_signer_config(const multisig_wallet_state &state, const std::string &config,
                              std::vector<authorized_signer> &signers) const;
    // The last step of the exchange: one wallet packs its table with get_signer_config, the others
    // receive it as a signer_config message, and nothing enters their table until this call.
    void merge_received_signer_config(const multisig_wallet_state &state, const std::string &config);
    std::string signer_config_checksum() const;

    // Only proposes steps, as the method is const. The messages behind an action stay open until
    // the caller has carried it out and passed it to mark_action_messages_done.
    bool find_next_actions(const multisig_wallet_state &state, bool force_sync, std::vector<next_action> &data_list,
                           std::string &wait_reason) const;

    void read_from_file(const multisig_wallet_state &state, const std::string &filename, bool load_deprecated_formats);
    void write_to_file(const multisig_wallet_state &state, const std::string &filename);
    void save(const multisig_wallet_state &state);

    // Abandons a running receive: clears the store's and the transporter's
    // running flags.
    void stop()
    {
      // Relaxed order is enough because the flag guards no other data. check_for_messages reads it
      // once, right after the transporter returns, so a stop that comes later lets the current
      // batch finish.
      m_run.store(false, std::memory_order_relaxed);
      m_transporter.stop();
    }

    bool get_active() const { return m_active; }
    bool get_auto_send() const { return m_send_automatically; }
    void set_auto_send(bool auto_send) { m_send_automatically = auto_send; }
    uint32_t get_num_authorized_signers() const { return m_num_authorized_signers; }
    uint32_t get_num_required_signers() const { return m_num_required_signers; }
    // Refers to the live table: adding or removing a message can invalidate references and
    // iterators taken from it.
    const std::vector<message> &get_all_messages() const { return m_messages; }
    const std::vector<authorized_signer> &get_all_signers() const { return m_signers; }
    bool running() const { return m_run.load(std::memory_order_relaxed); }
    const message_transporter &transporter() const { return m_transporter; }
    cryptonote::network_type get_nettype() const { return m_nettype; }
    uint32_t get_next_id() const { return m_next_id; }
    const std::string &get_filename() const { return m_filename; }

  private:
    // The reference points into m_messages, so it must not be kept across a call that adds or
    // deletes messages.
    message &message_by_id_or_throw(uint32_t id);

    bool m_active;
    uint32_t m_num_authorized_signers;
    uint32_t m_num_required_signers;
    bool m_send_automatically;
    cryptonote::network_type m_nettype;
    // Must hold m_num_authorized_signers entries, since the index checks compare with that count
    // before they subscript this table.
    std::vector<authorized_signer> m_signers;
    std::vector<message> m_messages;
    uint32_t m_next_id;
    std::string m_filename;
    message_transporter m_transporter;
    // Set by check_for_messages on entry and cleared by stop. It is atomic so that a stop can come
    // from another thread while a receive is running; the plain members have no such protection.
    std::atomic<bool> m_run;
  };
}
