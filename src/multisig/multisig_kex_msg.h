// One signed message of the multisig key exchange: built from a round's
// payload and the signer's key, or parsed and checked from its text.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/hash.h"

namespace multisig
{
  // Immutable once built; every constructor either yields a complete, valid
  // message or throws std::runtime_error.
  class multisig_kex_msg
  {
  public:
    // Round 1 carries msg_privkey and ignores msg_pubkeys; later rounds carry
    // msg_pubkeys and ignore msg_privkey (callers pass the null key).
    multisig_kex_msg(const uint32_t round, const crypto::secret_key &signing_privkey,
                     std::vector<crypto::public_key> msg_pubkeys, const crypto::secret_key &msg_privkey);
    explicit multisig_kex_msg(std::string msg);

    const std::string &get_msg() const { return m_msg; }
    uint32_t get_round() const { return m_kex_round; }
    const std::vector<crypto::public_key> &get_msg_pubkeys() const { return m_msg_pubkeys; }
    const crypto::secret_key &get_msg_privkey() const { return m_msg_privkey; }
    const crypto::public_key &get_signing_pubkey() const { return m_signing_pubkey; }

  private:
    crypto::hash get_msg_to_sign() const;
    void construct_msg(const crypto::secret_key &signing_privkey);
    void parse_and_validate_msg();

    std::string m_msg;
    uint32_t m_kex_round = 0;
    std::vector<crypto::public_key> m_msg_pubkeys;
    crypto::secret_key m_msg_privkey;
    crypto::public_key m_signing_pubkey{};
  };
}
