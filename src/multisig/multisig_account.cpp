// The account's state, its checks, the round arithmetic and the rule that a
// round either completes or leaves the account untouched. The round engine
// itself is in multisig_account_kex_impl.cpp.
#include "multisig/multisig_account.h"

#include <algorithm>
#include <stdexcept>

#include "multisig/multisig_kex_msg.h"
#include "ringct/rctOps.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "multisig"

namespace multisig
{
  namespace
  {
    [[noreturn]] void fail(const char *text)
    {
      MERROR(text);
      throw std::runtime_error(text);
    }

    // The identity point marks a public key that is not known yet; set_multisig_config refuses it
    // as a signer.
    const crypto::public_key &identity_pubkey()
    {
      return rct::rct2pk(rct::I);
    }
  }

  // Starts an account that has only its base keys and the message for round 1. Threshold and
  // signers are set later by initialize_kex.
  multisig_account::multisig_account(const crypto::secret_key &base_privkey,
                                     const crypto::secret_key &base_common_privkey)
    : m_base_privkey(base_privkey),
      m_base_common_privkey(base_common_privkey),
      m_multisig_pubkey(identity_pubkey()),
      m_common_pubkey(identity_pubkey())
  {
    // The message is built first, so a bad base key is reported in the
    // message's own words.
    m_next_round_kex_message = multisig_kex_msg(1, base_privkey, {}, base_common_privkey).get_msg();
    if (!crypto::secret_key_to_public_key(m_base_privkey, m_base_pubkey))
      fail("Failed to derive public key");
  }

  // Restores an account whose key exchange has begun. The base public key is derived again, the
  // signer list goes through the same checks as in initialize_kex, and the round counter must fit
  // the resulting number of rounds.
  multisig_account::multisig_account(const uint32_t threshold, std::vector<crypto::public_key> signers,
                                     const crypto::secret_key &base_privkey,
                                     const crypto::secret_key &base_common_privkey,
                                     std::vector<crypto::secret_key> multisig_privkeys,
                                     const crypto::secret_key &common_privkey,
                                     const crypto::public_key &multisig_pubkey,
                                     const crypto::public_key &common_pubkey, const uint32_t kex_rounds_complete,
                                     multisig_keyset_map_memsafe_t kex_origins_map,
                                     std::string next_round_kex_message)
    : m_base_privkey(base_privkey),
      m_base_common_privkey(base_common_privkey),
      m_multisig_privkeys(std::move(multisig_privkeys)),
      m_common_privkey(common_privkey),
      m_multisig_pubkey(multisig_pubkey),
      m_common_pubkey(common_pubkey),
      m_kex_rounds_complete(kex_rounds_complete),
      m_kex_origins_map(std::move(kex_origins_map)),
      m_next_round_kex_message(std::move(next_round_kex_message))
  {
    if (m_kex_rounds_complete == 0)
      fail("multisig account: can't reconstruct account if its kex wasn't initialized");
    // Must precede set_multisig_config, which looks for m_base_pubkey in the signer list.
    if (!crypto::secret_key_to_public_key(m_base_privkey, m_base_pubkey))
      fail("Failed to derive public key");
    set_multisig_config(threshold, std::move(signers));

    const uint32_t rounds = multisig_kex_rounds_required(m_signers.size(), m_threshold);
    // One round beyond the main ones is allowed for the verification round. A 2-of-3 account has
    // rounds = 2, so counters 1 to 3 are accepted and 4 fails.
    if (m_kex_rounds_complete > rounds + 1)
      fail("multisig account: tried to reconstruct account, but kex rounds complete counter is invalid.");

    // The wallet does not keep the verification message: it is rebuilt from
    // the keys, so every signer can publish it again.
    if (main_kex_rounds_done())
      m_next_round_kex_message =
        multisig_kex_msg(rounds + 1, m_base_privkey, {m_multisig_pubkey, m_common_pubkey}, crypto::secret_key())
          .get_msg();
  }

  bool multisig_account::account_is_active() const
  {
    return m_kex_rounds_complete > 0;
  }

  bool multisig_account::main_kex_rounds_done() const
  {
    // The round count throws on an invalid threshold, so an account without a configuration is
    // answered before it is computed.
    if (!account_is_active())
      return false;
    return m_kex_rounds_complete >= multisig_kex_rounds_required(m_signers.size(), m_threshold);
  }

  bool multisig_account::multisig_is_ready() const
  {
    if (!main_kex_rounds_done())
      return false;
    // Ready means the verification round is counted too: a 2-of-3 account has its main rounds done
    // at 2 and is ready at 3.
    return m_kex_rounds_complete >= multisig_kex_rounds_required(m_signers.size(), m_threshold) + 1;
  }

  // The members are written only after every check has passed, so a failed check leaves the old
  // configuration in place. The list is stored sorted, which makes it the same whatever order the
  // caller gave.
  void multisig_account::set_multisig_config(const std::size_t threshold, std::vector<crypto::public_key> signers)
  {
    if (threshold == 0 || threshold > signers.size())
      fail("multisig account: tried to set invalid threshold.");
    if (signers.size() < 2 || signers.size() > 16)
      fail("multisig account: tried to set invalid number of signers.");
    // The identity belongs to the main subgroup, so the subgroup test alone would let it through.
    for (const crypto::public_key &signer : signers)
      if (!rct::isInMainSubgroup(rct::pk2rct(signer)) || signer == identity_pubkey())
        fail("multisig account: tried to set signers, but a signer pubkey is invalid.");
    if (std::find(signers.begin(), signers.end(), m_base_pubkey) == signers.end())
      fail("multisig account: tried to set signers, but did not find the account's base pubkey in signer list.");
    // Sorting puts equal keys side by side, where adjacent_find can see them.
    std::sort(signers.begin(), signers.end());
    if (std::adjacent_find(signers.begin(), signers.end()) != signers.end())
      fail("multisig account: tried to set signers, but there are duplicate signers unexpectedly.");

    m_threshold = static_cast<uint32_t>(threshold);
    m_signers = std::move(signers);
  }

  void multisig_account::initialize_kex(const uint32_t threshold, std::vector<crypto::public_key> signers,
                                        const std::vector<multisig_kex_msg> &msgs)
  {
    if (account_is_active())
      fail("multisig account: tried to initialize kex, but already initialized");
    // The configuration goes into the copy as well, so when the first round fails the account
    // stays inactive and initialize_kex can be called again.
    multisig_account temp = *this;
    temp.set_multisig_config(threshold, std::move(signers));
    temp.kex_update_impl(msgs, false);
    *this = temp;
  }

  void multisig_account::kex_update(const std::vector<multisig_kex_msg> &msgs, const bool force_update)
  {
    if (!account_is_active())
      fail("multisig account: tried to update kex, but kex isn't initialized yet.");
    // Tests for ready and not for main_kex_rounds_done, because the verification round also comes
    // in through this method.
    if (multisig_is_ready())
      fail("multisig account: tried to update kex, but kex is already complete.");
    multisig_account temp = *this;
    temp.kex_update_impl(msgs, force_update);
    *this = temp;
  }

  uint32_t multisig_kex_rounds_required(const uint32_t num_signers, const uint32_t threshold)
  {
    // Keeps the unsigned subtraction below from wrapping round to a huge count.
    if (num_signers < threshold)
      fail("num_signers must be >= threshold");
    if (threshold < 1)
      fail("threshold must be >= 1");
    // 3-of-3 needs one round, 2-of-3 two and 1-of-3 three.
    return num_signers - threshold + 1;
  }

  // The main rounds plus the verification round, which is the count at which multisig_is_ready
  // turns true: 3 for 2-of-3.
  uint32_t multisig_setup_rounds_required(const uint32_t num_signers, const uint32_t threshold)
  {
    return multisig_kex_rounds_required(num_signers, threshold) + 1;
  }
}
