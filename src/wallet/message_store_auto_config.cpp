// Auto-config tokens and the signer configuration exchange.
#include <cstring>
#include <exception>
#include <string>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "wallet/message_store.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.mms"

namespace mms
{
  namespace
  {
    // Knows lowercase digits only, so callers lower the case first. For example 'b' gives 1 + 10 =
    // 11, and -1 marks anything that is not a hex digit.
    int hex_value(char c)
    {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      return -1;
    }

    // Adds the hash to the sum byte by byte, each byte modulo 256 with no carry: 200 plus 100
    // leaves 44. Addition does not depend on order, so wallets that list the same signers in
    // different slots reach the same sum.
    void add_hash(unsigned char (&sum)[32], const void *data, size_t size)
    {
      const crypto::hash h = crypto::cn_fast_hash(data, size);
      for (size_t i = 0; i < 32; ++i)
        sum[i] = static_cast<unsigned char>(sum[i] + static_cast<unsigned char>(h.data[i]));
    }

    void add_u32_hash(unsigned char (&sum)[32], uint32_t v)
    {
      // The bytes are laid out by shifts, so hosts of either byte order hash the same input: 258
      // becomes 2, 1, 0, 0.
      const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                   static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
      add_hash(sum, le, sizeof(le));
    }

    // The writers only append to a string: running out of memory is the one
    // way they fail, and the caller is told so as of any record that cannot
    // be written, not with the allocator's own error.
    template <typename Serialize>
    bool serialize_into(std::string &out, Serialize &&serialize)
    {
      try
      {
        out = serialize();
        return true;
      }
      catch (const std::exception &)
      {
        return false;
      }
    }
  }

  std::string message_store::new_auto_config_token()
  {
    unsigned char bytes[5];
    crypto::generate_random_bytes_thread_safe(4, bytes);
    // The fifth byte is a check on the four random ones. With the prefix and ten hex digits the
    // token has 13 characters, the full length that normalise_auto_config_token accepts.
    bytes[4] = static_cast<unsigned char>(crypto::cn_fast_hash(bytes, 4).data[0]);
    return "mms" + larch::to_hex::string({bytes, sizeof(bytes)});
  }

  // Tokens are typed by people: letter case, the prefix, and the letters
  // that look like 0 and 1 are forgiven; the check byte catches the rest.
  bool message_store::normalise_auto_config_token(const std::string &raw_token, std::string &adjusted_token)
  {
    std::string digits;
    // A full token is the 3-character prefix plus 10 digits; the digits alone are accepted as
    // well. Other lengths fail here, so the loops below can rely on exactly ten digits.
    if (raw_token.size() == 13)
    {
      std::string prefix = raw_token.substr(0, 3);
      for (char &c : prefix)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (prefix != "mms")
        return false;
      digits = raw_token.substr(3);
    }
    else if (raw_token.size() == 10)
      digits = raw_token;
    else
      return false;
    unsigned char bytes[5];
    for (size_t i = 0; i < digits.size(); ++i)
    {
      // Lowering comes first so that 'O', 'I' and 'L' are caught too. None of these letters is a
      // hex digit, so no valid token is altered: "4FOl" becomes "4f01".
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
      if (c == 'o')
        c = '0';
      else if (c == 'i' || c == 'l')
        c = '1';
      digits[i] = c;
    }
    for (size_t i = 0; i < 5; ++i)
    {
      // Two digits make one byte, high half first: "4f" gives 4 * 16 + 15 = 79.
      const int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
      if (hi < 0 || lo < 0)
        return false;
      bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    // The hash bytes are plain char, which may be signed. Without the cast a check byte of 240
    // would be compared as -16 and never match.
    if (static_cast<unsigned char>(crypto::cn_fast_hash(bytes, 4).data[0]) != bytes[4])
      return false;
    // Rebuilds the one canonical spelling. Keys are derived from the token's text, so both sides
    // must hash identical characters. The output is written only on success.
    adjusted_token = "mms" + digits;
    return true;
  }

  // Both ends of an auto-config run this with the same token, the issuer for the signer's slot and
  // the joining wallet for its own slot 0. They thus reach the same key pair and transport address
  // without exchanging anything but the token.
  void message_store::setup_signer_for_auto_config(const uint32_t index, const std::string &token, bool)
  {
    WALLET_THROW_IF(index >= m_num_authorized_signers, tools::error::wallet_internal_error,
                    "Invalid signer index " + std::to_string(index));
    authorized_signer &m = m_signers[index];
    m.auto_config_token = token;
    // Hashing to a scalar yields a usable secret key from any text, and the public key is then
    // computed from it, so this order is fixed.
    crypto::hash_to_scalar(token.data(), token.size(), m.auto_config_secret_key);
    crypto::secret_key_to_public_key(m.auto_config_secret_key, m.auto_config_public_key);
    m.auto_config_transport_address = m_transporter.derive_transport_address(token);
  }

  void message_store::start_auto_config(const multisig_wallet_state &state)
  {
    for (authorized_signer &m : m_signers)
      if (!m.own_signer)
        setup_signer_for_auto_config(m.index, new_auto_config_token(), false);
    // The flags are raised in a second loop, after every slot has its token, keys and address. If
    // a setup throws, this call has marked no slot for polling.
    for (authorized_signer &m : m_signers)
      m.in_auto_config = true;
    save(state);
  }

  void message_store::stop_auto_config()
  {
    for (authorized_signer &m : m_signers)
    {
      // Slots that never got an auto-config address, such as the issuer's own, have nothing to
      // delete. The address must be handed over before it is cleared below. These changes stay in
      // memory until the store is saved.
      if (!m.auto_config_transport_address.empty())
        m_transporter.delete_transport_address(m.auto_config_transport_address);
      m.auto_config_token.clear();
      m.auto_config_public_key = crypto::null_pkey;
      m.auto_config_secret_key = crypto::secret_key();
      m.auto_config_transport_address.clear();
      m.in_auto_config = false;
    }
  }

  size_t message_store::add_auto_config_data_message(const multisig_wallet_state &state, const std::string &token)
  {
    // An empty table has no slot 0, and the lines below subscript it directly.
    WALLET_THROW_IF(m_num_authorized_signers == 0, tools::error::wallet_internal_error, "Invalid signer index 0");
    m_signers[0].auto_config_token = token;
    // The derived keys and address must be in slot 0 before the message is sent, because
    // send_message takes the encryption key and the destination of auto-config data from there.
    setup_signer_for_auto_config(0, token, false);
    m_signers[0].in_auto_config = true;
    auto_config_data data;
    data.label = m_signers[0].label;
    data.transport_address = m_signers[0].transport_address;
    data.account_address = m_signers[0].account_address;
    std::string content;
    const bool serialized = serialize_into(content, [&data] { return serialize_auto_config_data(data); });
    WALLET_THROW_IF(!serialized, tools::error::wallet_internal_error, "Failed to serialize auto config data");
    return add_message(state, 0, message_type::auto_config_data, message_direction::out, content);
  }

  // The id must name a received auto-config message: check_for_messages filed it under the slot
  // whose auto-config address it came through, and that slot is the one filled here.
  void message_store::process_auto_config_data_message(const uint32_t id)
  {
    const message &m = m_messages[get_message_index_by_id(id)];
    auto_config_data data;
    // Parsing comes before the slot is touched, so malformed content leaves the signer as it was.
    const bool parsed = parse_auto_config_data(m.content, data);
    WALLET_THROW_IF(!parsed, tools::error::wallet_internal_error, "Invalid structure of auto config data");
    authorized_signer &signer = m_signers[m.signer_index];
    // Cleaned as any transport address from outside: it is shown and sent to.
    signer.transport_address = clean_foreign_text(data.transport_address, 200);
    signer.has_account_address = true;
    signer.account_address = data.account_address;
    // Ends the polling of this slot's auto-config address. The token and its keys stay in place
    // until stop_auto_config.
    signer.in_auto_config = false;
  }

  void message_store::get_signer_config(std::string &config) const
  {
    const bool serialized = serialize_into(config, [this] { return serialize_signers(m_signers); });
    WALLET_THROW_IF(!serialized, tools::error::wallet_internal_error, "Failed to serialize signer config");
  }

  void message_store::unpack_signer_config(const multisig_wallet_state &, const std::string &config,
                                           std::vector<authorized_signer> &signers) const
  {
    const bool parsed = parse_signers(config, signers);
    WALLET_THROW_IF(!parsed, tools::error::wallet_internal_error, "Invalid structure of signer config");
    // The config must describe a group of exactly this size. On a mismatch the caller's vector
    // already holds the parsed entries, uncleaned, so it must not be used after a throw.
    WALLET_THROW_IF(signers.size() != m_num_authorized_signers, tools::error::wallet_internal_error,
                    "Wrong number of signers in config: " + std::to_string(signers.size()));
    for (authorized_signer &s : signers)
    {
      s.label = clean_foreign_text(s.label, 50);
      s.transport_address = clean_foreign_text(s.transport_address, 200);
      s.auto_config_token = clean_foreign_text(s.auto_config_token, 20);
    }
  }

  void message_store::merge_received_signer_config(const multisig_wallet_state &state, const std::string &config)
  {
    std::vector<authorized_signer> signers;
    unpack_signer_config(state, config, signers);
    // Signers not found by address are placed from slot 1 up, as slot 0 is this wallet. In a group
    // of three where only this wallet's address is known, a config listing A, this wallet and C
    // puts A in slot 1 and C in slot 2.
    uint32_t new_index = 1;
    for (const authorized_signer &s : signers)
    {
      uint32_t target;
      if (!get_signer_index_by_corvan_address(s.account_address, target))
      {
        target = new_index;
        // Stops at the last slot, so the index stays inside the table: with three signers it goes
        // from 1 to 2 and no further.
        if (new_index + 1 < m_num_authorized_signers)
          ++new_index;
      }
      // A group of one, which a state file may hold, has no slot for a
      // signer it does not know. Its config has that one signer only, so
      // the refusal comes before any slot was written.
      WALLET_THROW_IF(target >= m_num_authorized_signers, tools::error::wallet_internal_error,
                      "Invalid signer index " + std::to_string(target));
      authorized_signer &m = m_signers[target];
      m.label = clean_foreign_text(s.label, 50);
      // The own slot takes over only the label. Its addresses are this wallet's identity for
      // sending and receiving and must not come from someone else's config.
      if (!m.own_signer)
      {
        m.transport_address = clean_foreign_text(s.transport_address, 200);
        m.has_account_address = s.has_account_address;
        if (s.has_account_address)
          m.account_address = s.account_address;
      }
    }
    save(state);
  }

  std::string message_store::signer_config_checksum() const
  {
    unsigned char sum[32] = {};
    add_u32_hash(sum, m_num_authorized_signers);
    add_u32_hash(sum, m_num_required_signers);
    // Labels are left out, so wallets that name the signers differently still agree.
    for (const authorized_signer &m : m_signers)
    {
      add_hash(sum, m.transport_address.data(), m.transport_address.size());
      // An unknown address adds nothing, so the checksum changes once it is filled in, and wallets
      // agree only when they know the same addresses.
      if (m.has_account_address)
      {
        add_hash(sum, &m.account_address.m_spend_public_key, 32);
        add_hash(sum, &m.account_address.m_view_public_key, 32);
      }
    }
    // Four bytes give eight hex characters, short enough for people to compare.
    return larch::to_hex::string({sum, 4});
  }
}
