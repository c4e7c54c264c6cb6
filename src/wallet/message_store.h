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
    std::string content;
    uint64_t created = 0;
    uint64_t modified = 0;
    uint64_t sent = 0;
    uint32_t signer_index = 0;
    crypto::hash hash = {};
    message_state state = message_state::ready_to_send;
    uint32_t wallet_transfer_count = 0;
    uint32_t round = 0;
    uint32_t signature_count = 0;
    std::string transport_id;
  };

  struct authorized_signer
  {
    std::string label;
    std::string transport_address;
    bool has_account_address = false;
    cryptonote::account_public_address account_address = {};
    bool own_signer = false;
    uint32_t index = 0;
    std::string auto_config_token;
    crypto::public_key auto_config_public_key = {};
    crypto::secret_key auto_config_secret_key;
    std::string auto_config_transport_address;
    bool in_auto_config = false;
  };

  struct multisig_wallet_state
  {
    cryptonote::account_public_address address = {};
    cryptonote::network_type nettype = cryptonote::MAINNET;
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

    void read_from_file(const multisig_wallet_state &state, const std::string &filename, bool load_deprecated_formats);
    void write_to_file(const multisig_wallet_state &state, const std::string &filename);
    void save(const multisig_wallet_state &state);

    // Abandons a running receive: clears the store's and the transporter's
    // running flags.
    void stop()
    {
      m_run.store(false, std::memory_order_relaxed);
      m_transporter.stop();
    }

    bool get_active() const { return m_active; }
    bool get_auto_send() const { return m_send_automatically; }
    void set_auto_send(bool auto_send) { m_send_automatically = auto_send; }
    uint32_t get_num_authorized_signers() const { return m_num_authorized_signers; }
    uint32_t get_num_required_signers() const { return m_num_required_signers; }
    const std::vector<message> &get_all_messages() const { return m_messages; }
    const std::vector<authorized_signer> &get_all_signers() const { return m_signers; }
    bool running() const { return m_run.load(std::memory_order_relaxed); }
    const message_transporter &transporter() const { return m_transporter; }

  private:
    bool m_active;
    uint32_t m_num_authorized_signers;
    uint32_t m_num_required_signers;
    bool m_send_automatically;
    cryptonote::network_type m_nettype;
    std::vector<authorized_signer> m_signers;
    std::vector<message> m_messages;
    uint32_t m_next_id;
    std::string m_filename;
    message_transporter m_transporter;
    std::atomic<bool> m_run;
  };
}
