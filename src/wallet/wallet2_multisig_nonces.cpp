// A co-signer's side of the signing nonces: the secret nonce behind a
// commitment the builder of a transaction used. Each is handed out once and
// wiped, since one nonce answering two challenges reveals the key share it
// signed with.
#include "wallet/wallet2.h"

#include "memwipe.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  void wallet2::get_multisig_k(size_t idx, const std::unordered_set<rct::key> &used_L, rct::key &nonce)
  {
    CHECK_AND_ASSERT_THROW_MES(m_multisig, "Wallet is not multisig");
    CHECK_AND_ASSERT_THROW_MES(idx < m_transfers.size(), "idx out of range");
    std::vector<rct::key> &nonces = m_transfers[idx].m_multisig_k;
    for (size_t i = 0; i < nonces.size(); ++i)
    {
      // A wiped nonce commits to the identity point, which a set may well
      // list: it must never match.
      if (nonces[i] == rct::key{})
        continue;
      const rct::key L = rct::scalarmultBaseKey(nonces[i]);
      if (used_L.find(L) == used_L.end())
        continue;
      nonce = nonces[i];
      memwipe(&nonces[i], sizeof(rct::key));
      // The copy an import keeps for the rescan would bring the nonce back.
      if (idx < m_multisig_rescan_k.size() && i < m_multisig_rescan_k[idx].size())
        memwipe(&m_multisig_rescan_k[idx][i], sizeof(rct::key));
      return;
    }
    WALLET_THROW(error::multisig_export_needed);
  }
}
