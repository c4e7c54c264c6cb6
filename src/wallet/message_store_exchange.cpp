// Message encryption, sending and receiving: content is encrypted for one
// receiver through an ephemeral key exchange, hashed and signed with the
// sender's view key, and carried by the transporter.
#include <ctime>

#include "common/util.h"
#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "wallet/message_store.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.mms"

namespace mms
{
  namespace
  {
    void chacha_key_of(const crypto::key_derivation &derivation, crypto::chacha_key &key)
    {
      crypto::generate_chacha_key(&derivation, sizeof(derivation), key, 1);
    }

    bool every_address_known(const std::vector<authorized_signer> &signers)
    {
      for (const authorized_signer &s : signers)
        if (!s.has_account_address)
          return false;
      return true;
    }
  }

  void message_store::encrypt(const crypto::public_key &public_key, const std::string &plaintext,
                              std::string &ciphertext, crypto::public_key &encryption_public_key,
                              crypto::chacha_iv &iv)
  {
    crypto::secret_key encryption_secret_key;
    crypto::generate_keys(encryption_public_key, encryption_secret_key);
    crypto::key_derivation derivation;
    const bool derived = crypto::generate_key_derivation(public_key, encryption_secret_key, derivation);
    WALLET_THROW_IF(!derived, tools::error::wallet_internal_error,
                    "Failed to generate key derivation for message encryption");
    crypto::chacha_key chacha_key;
    chacha_key_of(derivation, chacha_key);
    memwipe(&derivation, sizeof(derivation));
    crypto::generate_random_bytes_thread_safe(sizeof(iv.data), iv.data);
    ciphertext.resize(plaintext.size());
    crypto::chacha20(plaintext.data(), plaintext.size(), chacha_key, iv, &ciphertext[0]);
  }

  void message_store::decrypt(const std::string &ciphertext, const crypto::public_key &encryption_public_key,
                              const crypto::chacha_iv &iv, const crypto::secret_key &secret_key,
                              std::string &plaintext)
  {
    crypto::key_derivation derivation;
    const bool derived = crypto::generate_key_derivation(encryption_public_key, secret_key, derivation);
    WALLET_THROW_IF(!derived, tools::error::wallet_internal_error,
                    "Failed to generate key derivation for message decryption");
    crypto::chacha_key chacha_key;
    chacha_key_of(derivation, chacha_key);
    memwipe(&derivation, sizeof(derivation));
    plaintext.resize(ciphertext.size());
    crypto::chacha20(ciphertext.data(), ciphertext.size(), chacha_key, iv, &plaintext[0]);
  }

  void message_store::send_message(const multisig_wallet_state &state, const uint32_t id)
  {
    message &m = message_by_id_or_throw(id);
    const authorized_signer &me = get_signer(0);
    const authorized_signer &receiver = get_signer(m.signer_index);
    transport_message_t dm;
    dm.timestamp = static_cast<uint64_t>(std::time(nullptr));
    dm.subject = "MMS V0 " + tools::get_human_readable_timestamp(dm.timestamp);
    dm.source_transport_address = me.transport_address;
    dm.source_corvan_address = me.account_address;
    crypto::public_key public_key;
    if (m.type == message_type::auto_config_data)
    {
      // The receiver is not in the table yet: the token's key pair and chan
      // stand in for its address.
      public_key = me.auto_config_public_key;
      dm.destination_transport_address = me.auto_config_transport_address;
      dm.destination_corvan_address = {};
    }
    else
    {
      public_key = receiver.account_address.m_view_public_key;
      dm.destination_transport_address = receiver.transport_address;
      dm.destination_corvan_address = receiver.account_address;
    }
    encrypt(public_key, m.content, dm.content, dm.encryption_public_key, dm.iv);
    dm.type = static_cast<uint32_t>(m.type);
    dm.hash = crypto::cn_fast_hash(dm.content.data(), dm.content.size());
    dm.round = m.round;
    crypto::generate_signature(dm.hash, me.account_address.m_view_public_key, state.view_secret_key, dm.signature);
    m_transporter.send_message(dm);
    m.state = message_state::sent;
    m.sent = static_cast<uint64_t>(std::time(nullptr));
  }

  bool message_store::check_for_messages(const multisig_wallet_state &state, std::vector<message> &messages)
  {
    m_run.store(true, std::memory_order_relaxed);
    const uint32_t n = m_num_authorized_signers;
    std::vector<std::string> destinations;
    destinations.push_back(get_signer(0).transport_address);
    for (uint32_t i = 1; i < n; ++i)
      if (m_signers[i].in_auto_config)
        destinations.push_back(m_signers[i].auto_config_transport_address);
    std::vector<transport_message_t> transport_messages;
    if (!m_transporter.receive_messages(destinations, transport_messages))
      return false;
    if (!m_run.load(std::memory_order_relaxed))
      return false;

    bool new_messages = false;
    // A tampered message must not hide the honest ones behind it: it is
    // skipped and stays at the transport, and the first such failure is
    // raised once the batch is through.
    const char *first_failure = nullptr;
    for (const transport_message_t &rm : transport_messages)
    {
      if (has_message_with_hash(rm.hash))
        continue;
      // The signature is checked against the source's view key: on a key
      // that is no valid point, such as all zero, it can be forged.
      if (!cryptonote::check_account_address_keys(rm.source_corvan_address))
      {
        MWARNING("Skipping a message from an invalid TessaldoVarnick address");
        continue;
      }
      const message_type type = static_cast<message_type>(rm.type);
      const crypto::secret_key *decryption_key = &state.view_secret_key;
      // Auto-config data is known by the chan it came through alone, and a
      // signer config is filed under slot 0 whoever sent it: neither is
      // taken into the signer table here. `mms next` shows an unasked
      // config and replaces the table only on the user's two yes answers.
      uint32_t sender_index = 0, member = 0;
      // While a slot is still unknown, its signer may be the one sending the
      // config, so any sender is heard. Once every slot is known, a config
      // from outside the group could only stall it: `mms next` offers a
      // waiting config before any other step, and a declined one keeps
      // waiting, so whoever knows this wallet's addresses could stop its
      // signing and sync until the message is deleted by hand.
      if (type == message_type::signer_config && every_address_known(m_signers) &&
          !get_signer_index_by_corvan_address(rm.source_corvan_address, member))
      {
        MWARNING("Skipping a signer config from a sender who is not one of this group's signers");
        continue;
      }
      if (type == message_type::auto_config_data)
      {
        bool found = false;
        for (uint32_t i = 1; i < n && !found; ++i)
        {
          if (m_signers[i].auto_config_transport_address == rm.destination_transport_address)
          {
            found = true;
            sender_index = i;
            decryption_key = &m_signers[i].auto_config_secret_key;
          }
        }
        if (!found)
          continue;
      }
      else if (type != message_type::signer_config)
      {
        if (!get_signer_index_by_corvan_address(rm.source_corvan_address, sender_index))
          continue;
        if (!m_signers[sender_index].has_account_address)
        {
          MWARNING("Skipping a message from signer " << sender_index << " whose address is not known yet");
          continue;
        }
      }
      if (type != message_type::auto_config_data &&
          !(rm.destination_corvan_address == get_signer(0).account_address))
        continue;

      const crypto::hash actual_hash = crypto::cn_fast_hash(rm.content.data(), rm.content.size());
      if (actual_hash != rm.hash)
      {
        MERROR("Message hash mismatch");
        if (!first_failure)
          first_failure = "Message hash mismatch";
        continue;
      }
      if (!crypto::check_signature(actual_hash, rm.source_corvan_address.m_view_public_key, rm.signature))
      {
        MERROR("Message signature not valid");
        if (!first_failure)
          first_failure = "Message signature not valid";
        continue;
      }
      std::string plaintext;
      decrypt(rm.content, rm.encryption_public_key, rm.iv, *decryption_key, plaintext);

      const size_t index = add_message(state, sender_index, type, message_direction::in, plaintext);
      message &m = m_messages[index];
      m.hash = rm.hash;
      m.transport_id = rm.transport_id;
      m.sent = rm.timestamp;
      m.round = rm.round;
      m.signature_count = rm.signature_count;
      messages.push_back(m);
      new_messages = true;
    }
    WALLET_THROW_IF(first_failure, tools::error::wallet_internal_error, first_failure);
    return new_messages;
  }
}
