// The wallet's entry into the multisig key exchange: its first message.
#include "wallet/wallet2.h"

#include "multisig/multisig.h"
#include "multisig/multisig_account.h"

namespace tools
{
  std::string wallet2::get_multisig_first_kex_msg() const
  {
    // Blinded keys, never the wallet's own, go into the exchange: the message
    // reveals the blinded view key to every other signer. A wallet without a
    // spend key fails here, in the blinding.
    const cryptonote::account_keys &keys = get_account().get_keys();
    const crypto::secret_key base_privkey = multisig::get_multisig_blinded_secret_key(keys.m_spend_secret_key);
    const crypto::secret_key base_common_privkey = multisig::get_multisig_blinded_secret_key(keys.m_view_secret_key);
    const multisig::multisig_account account(base_privkey, base_common_privkey);
    return account.get_next_round_kex_message();
  }
}
