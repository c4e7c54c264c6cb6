// The state of one signer of an M/N multisig wallet across the key exchange.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/crypto.h"

namespace multisig
{
  class multisig_kex_msg;

  // A key of the current round (possibly a DH secret, hence locked) mapped to
  // the signers it came from.
  using multisig_keyset_map_memsafe_t =
    std::unordered_map<crypto::public_key_memsafe, std::unordered_set<crypto::public_key>>;

  // Every failure logs its text under "multisig" and throws std::runtime_error
  // with it. initialize_kex and kex_update work on a copy: a failed round
  // leaves the account exactly as it was.
  class multisig_account
  {
  public:
    // A fresh account; its next message is the round-1 message.
    multisig_account(const crypto::secret_key &base_privkey, const crypto::secret_key &base_common_privkey);
    // An account rebuilt from what the wallet keeps between rounds.
    multisig_account(const uint32_t threshold, std::vector<crypto::public_key> signers,
                     const crypto::secret_key &base_privkey, const crypto::secret_key &base_common_privkey,
                     std::vector<crypto::secret_key> multisig_privkeys, const crypto::secret_key &common_privkey,
                     const crypto::public_key &multisig_pubkey, const crypto::public_key &common_pubkey,
                     const uint32_t kex_rounds_complete, multisig_keyset_map_memsafe_t kex_origins_map,
                     std::string next_round_kex_message);
    multisig_account(const multisig_account &) = default;
    multisig_account &operator=(const multisig_account &) = default;
    ~multisig_account() = default;

    bool account_is_active() const;
    bool main_kex_rounds_done() const;
    bool multisig_is_ready() const;

    uint32_t get_threshold() const { return m_threshold; }
    const std::vector<crypto::public_key> &get_signers() const { return m_signers; }
    const crypto::secret_key &get_base_privkey() const { return m_base_privkey; }
    const crypto::public_key &get_base_pubkey() const { return m_base_pubkey; }
    const crypto::secret_key &get_base_common_privkey() const { return m_base_common_privkey; }
    const std::vector<crypto::secret_key> &get_multisig_privkeys() const { return m_multisig_privkeys; }
    const crypto::secret_key &get_common_privkey() const { return m_common_privkey; }
    const crypto::public_key &get_multisig_pubkey() const { return m_multisig_pubkey; }
    const crypto::public_key &get_common_pubkey() const { return m_common_pubkey; }
    uint32_t get_kex_rounds_complete() const { return m_kex_rounds_complete; }
    const multisig_keyset_map_memsafe_t &get_kex_origins_map() const { return m_kex_origins_map; }
    const std::string &get_next_round_kex_message() const { return m_next_round_kex_message; }

    // Round 1: sets the threshold and signer list (this signer included) and
    // processes the other signers' round-1 messages.
    void initialize_kex(const uint32_t threshold, std::vector<crypto::public_key> signers,
                        const std::vector<multisig_kex_msg> &msgs);
    // Any later round; force_update lowers the number of other signers a
    // round needs to hear from.
    void kex_update(const std::vector<multisig_kex_msg> &msgs, const bool force_update);

  private:
    friend struct multisig_account_test_access;

    void set_multisig_config(const std::size_t threshold, std::vector<crypto::public_key> signers);
    void kex_update_impl(const std::vector<multisig_kex_msg> &msgs, const bool force_update);
    void initialize_kex_update(const std::vector<multisig_kex_msg> &msgs, const uint32_t kex_rounds_required,
                               std::vector<crypto::public_key> &exclude_pubkeys_out);
    void finalize_kex_update(const uint32_t kex_rounds_required,
                             multisig_keyset_map_memsafe_t result_keys_to_origins_map);

    uint32_t m_threshold = 0;
    std::vector<crypto::public_key> m_signers;
    crypto::secret_key m_base_privkey;
    crypto::public_key m_base_pubkey{};
    crypto::secret_key m_base_common_privkey;
    std::vector<crypto::secret_key> m_multisig_privkeys;
    crypto::secret_key m_common_privkey;
    crypto::public_key m_multisig_pubkey{};
    crypto::public_key m_common_pubkey{};
    uint32_t m_kex_rounds_complete = 0;
    multisig_keyset_map_memsafe_t m_kex_origins_map;
    std::string m_next_round_kex_message;
  };

  // Main key-exchange rounds of an M/N set-up: N - M + 1. Throws
  // std::runtime_error for a threshold of 0 or above the signer count.
  uint32_t multisig_kex_rounds_required(const uint32_t num_signers, const uint32_t threshold);
  // The main rounds and the post-exchange verification round.
  uint32_t multisig_setup_rounds_required(const uint32_t num_signers, const uint32_t threshold);
}
