// Turning a software wallet into one signer of an M-of-N group: the key
// exchange rounds, and the signatures a signer makes as itself.
//
// The exchange runs on the multisig account; the wallet only keeps what the
// account needs to be rebuilt for the next round (threshold, signers, the kex
// keys still in exchange, the rounds passed) and writes it to the keys file
// after every round, so that a signer can stop between rounds.
#include "wallet/wallet2.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/base58.h"
#include "common/i18n.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "multisig/multisig.h"
#include "multisig/multisig_account.h"
#include "multisig/multisig_kex_msg.h"
#include "ringct/rctOps.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // The keys that went into the exchange and are still in it, as the
    // keys file keeps them.
    std::vector<crypto::public_key> kex_keys(const multisig::multisig_account &account)
    {
      std::vector<crypto::public_key> keys;
      keys.reserve(account.get_kex_origins_map().size());
      for (const auto &entry : account.get_kex_origins_map())
        keys.push_back(entry.first);
      return keys;
    }

    std::vector<multisig::multisig_kex_msg> parse_kex_messages(const std::vector<std::string> &texts)
    {
      std::vector<multisig::multisig_kex_msg> msgs;
      msgs.reserve(texts.size());
      for (const std::string &text : texts)
        msgs.emplace_back(text);
      return msgs;
    }
  }

  // The secret keys stay decrypted only while an exchange round uses them;
  // the unlocker encrypts them again on every way out.
  static bool kex_needs_unlock(const wallet2 &w)
  {
    return w.ask_password() == wallet2::AskPasswordToDecrypt && !w.is_unattended() && !w.watch_only();
  }

  // The account of a finished round goes into the keys file at once, and the
  // address file follows the group's address where the user keeps one.
  static void rewrite_keys_file(wallet2 &w, const larch::wipeable_string &password)
  {
    if (w.m_wallet_file.empty())
      return;
    WALLET_THROW_IF(!w.store_keys(w.m_keys_file, password, false), error::file_save_error, w.m_keys_file);
    const std::string address_file = w.m_wallet_file + ".address.txt";
    if (file_present(address_file) &&
        !w.save_to_file(address_file, w.get_account().get_public_address_str(w.nettype()), true))
      MERROR("String with address text not saved");
  }

  std::string wallet2::make_multisig(const larch::wipeable_string &password,
                                     const std::vector<std::string> &kex_messages, const std::uint32_t threshold)
  {
    std::optional<wallet_keys_unlocker> unlocker;
    unlocker.emplace(*this, kex_needs_unlock(*this), password);

    const cryptonote::account_keys &keys = get_account().get_keys();
    multisig::multisig_account account(multisig::get_multisig_blinded_secret_key(keys.m_spend_secret_key),
                                       multisig::get_multisig_blinded_secret_key(keys.m_view_secret_key));

    std::vector<multisig::multisig_kex_msg> msgs = parse_kex_messages(kex_messages);
    std::vector<crypto::public_key> signers;
    signers.reserve(msgs.size() + 1);
    for (const multisig::multisig_kex_msg &msg : msgs)
    {
      CHECK_AND_ASSERT_THROW_MES(msg.get_round() == 1, "Trying to make multisig with message that has invalid "
                                                       "multisig kex round (should be '1').");
      CHECK_AND_ASSERT_THROW_MES(std::find(signers.begin(), signers.end(), msg.get_signing_pubkey()) == signers.end(),
                                 "Duplicate signers not allowed when converting a wallet to multisig.");
      // The own message may be among them: the wallet lists itself once, last.
      if (msg.get_signing_pubkey() != account.get_base_pubkey())
        signers.push_back(msg.get_signing_pubkey());
    }
    signers.push_back(account.get_base_pubkey());

    account.initialize_kex(threshold, signers, msgs);
    CHECK_AND_ASSERT_THROW_MES(account.account_is_active(), "Failed to activate multisig account.");

    // The message store keeps encrypting with the keys the wallet had before.
    if (!m_original_keys_available)
    {
      m_original_address = m_account.get_keys().m_account_address;
      m_original_view_secret_key = m_account.get_keys().m_view_secret_key;
      m_original_keys_available = true;
    }

    clear();
    MINFO("Creating multisig address...");
    CHECK_AND_ASSERT_THROW_MES(m_account.make_multisig(account.get_common_privkey(), account.get_base_privkey(),
                                                       account.get_multisig_pubkey(),
                                                       account.get_multisig_privkeys()),
                               "Failed to create multisig wallet account due to bad keys");
    init_type(hw::device::device_type::SOFTWARE);
    m_original_keys_available = true;
    m_multisig = true;
    m_multisig_threshold = threshold;
    m_multisig_signers = signers;
    m_multisig_rounds_passed = 1;
    m_multisig_derivations = kex_keys(account);
    m_account_public_address.m_spend_public_key = account.get_multisig_pubkey();

    // The keys file is written from the keys as they rest in memory.
    unlocker.reset();

    rewrite_keys_file(*this, password);
    setup_new_blockchain();
    if (!m_wallet_file.empty())
      store();

    return account.get_next_round_kex_message();
  }

  std::string wallet2::exchange_multisig_keys(const larch::wipeable_string &password,
                                              const std::vector<std::string> &kex_messages,
                                              const bool force_update_use_with_caution)
  {
    bool ready = false;
    CHECK_AND_ASSERT_THROW_MES(m_multisig && multisig(&ready), "The wallet is not multisig");

    std::optional<wallet_keys_unlocker> unlocker;
    unlocker.emplace(*this, kex_needs_unlock(*this), password);

    const cryptonote::account_keys &keys = get_account().get_keys();
    multisig::multisig_keyset_map_memsafe_t origins;
    for (const crypto::public_key &key : m_multisig_derivations)
      origins[crypto::public_key_memsafe(tools::scrubbed<crypto::public_key>(key))];
    // The base common key served the first round only.
    crypto::secret_key no_base_common_key;
    memwipe(&no_base_common_key, sizeof(no_base_common_key));
    multisig::multisig_account account(m_multisig_threshold, m_multisig_signers, keys.m_spend_secret_key,
                                       no_base_common_key, keys.m_multisig_keys, keys.m_view_secret_key,
                                       keys.m_account_address.m_spend_public_key,
                                       keys.m_account_address.m_view_public_key, m_multisig_rounds_passed,
                                       std::move(origins), "");

    if (kex_messages.empty())
    {
      // Past the main rounds the last message is the verification one,
      // which a signer may need to send again.
      CHECK_AND_ASSERT_THROW_MES(account.main_kex_rounds_done(), "Exchange multisig keys: there are no kex messages "
                                                                 "but the main kex rounds are not done.");
      return account.get_next_round_kex_message();
    }

    account.kex_update(parse_kex_messages(kex_messages), force_update_use_with_caution);

    CHECK_AND_ASSERT_THROW_MES(m_account.make_multisig(account.get_common_privkey(), account.get_base_privkey(),
                                                       account.get_multisig_pubkey(),
                                                       account.get_multisig_privkeys()),
                               "Failed to update multisig wallet account due to bad keys");
    m_account_public_address = m_account.get_keys().m_account_address;
    m_multisig_derivations = kex_keys(account);
    m_multisig_rounds_passed = account.get_kex_rounds_complete();

    // Locked again before either keys file below is written, finished round
    // or not: the writer takes an attended wallet's keys as encrypted in
    // memory and undoes that encryption itself, so keys still in the clear
    // would go to the file scrambled, and a signer that stops between rounds
    // could not open its wallet again.
    unlocker.reset();

    if (account.multisig_is_ready())
    {
      rewrite_keys_file(*this, password);
      // Subaddresses derived from the unfinished key are of no address the
      // group will ever use.
      m_subaddresses.clear();
      m_subaddress_labels.clear();
      add_subaddress_account(tr("Primary account"));
      if (!m_wallet_file.empty())
        store();
    }
    rewrite_keys_file(*this, password);
    // The round may have given the wallet its group address. Opening checks
    // the cache's address against the keys file's, so a cache left from an
    // earlier round would keep a signer that stops here out of its wallet.
    if (!account.multisig_is_ready() && !m_wallet_file.empty())
      store();

    return account.get_next_round_kex_message();
  }

  // ------------------------------------------------- participant signatures

  std::string wallet2::sign_multisig_participant(const std::string &data) const
  {
    CHECK_AND_ASSERT_THROW_MES(m_multisig, "Wallet is not multisig");
    crypto::hash hash;
    crypto::cn_fast_hash(data.data(), data.size(), hash);
    const cryptonote::account_keys &keys = m_account.get_keys();
    crypto::signature signature;
    crypto::generate_signature(hash, get_multisig_signer_public_key(), keys.m_spend_secret_key, signature);
    return MULTISIG_SIGNATURE_MAGIC +
           tools::base58::encode(std::string(reinterpret_cast<const char *>(&signature), sizeof(signature)));
  }

  bool wallet2::verify_with_public_key(const std::string &data, const crypto::public_key &public_key,
                                       const std::string &signature) const
  {
    if (signature.size() < MULTISIG_SIGNATURE_MAGIC.size() ||
        signature.compare(0, MULTISIG_SIGNATURE_MAGIC.size(), MULTISIG_SIGNATURE_MAGIC) != 0)
    {
      MERROR("Signature header check error");
      return false;
    }
    std::string decoded;
    if (!tools::base58::decode(signature.substr(MULTISIG_SIGNATURE_MAGIC.size()), decoded) ||
        decoded.size() != sizeof(crypto::signature))
    {
      MERROR("Signature decoding error");
      return false;
    }
    crypto::signature s;
    memcpy(&s, decoded.data(), sizeof(s));
    crypto::hash hash;
    crypto::cn_fast_hash(data.data(), data.size(), hash);
    return crypto::check_signature(hash, public_key, s);
  }
}
