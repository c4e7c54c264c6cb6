// The keys a multisig signer is known by, and the nonce commitments the
// signer who builds a transaction gathers for each of its inputs.
#include "wallet/wallet2.h"

#include "crypto/crypto.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "multisig/multisig.h"
#include "ringct/rctOps.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  // The base private key stands for the signer in every signer set; the
  // group's spend public key would name all of them alike.
  crypto::public_key wallet2::get_multisig_signer_public_key() const
  {
    CHECK_AND_ASSERT_THROW_MES(m_multisig, "Wallet is not multisig");
    crypto::public_key signer;
    CHECK_AND_ASSERT_THROW_MES(crypto::secret_key_to_public_key(get_account().get_keys().m_spend_secret_key, signer),
                               "Failed to generate signer public key");
    return signer;
  }

  crypto::public_key wallet2::get_multisig_signing_public_key(const crypto::secret_key &msk) const
  {
    CHECK_AND_ASSERT_THROW_MES(m_multisig, "Wallet is not multisig");
    crypto::public_key pkey;
    CHECK_AND_ASSERT_THROW_MES(crypto::secret_key_to_public_key(msk, pkey), "Failed to derive public key");
    return pkey;
  }

  crypto::public_key wallet2::get_multisig_signing_public_key(size_t idx) const
  {
    CHECK_AND_ASSERT_THROW_MES(m_multisig, "Wallet is not multisig");
    const std::vector<crypto::secret_key> &keys = get_account().get_keys().m_multisig_keys;
    CHECK_AND_ASSERT_THROW_MES(idx < keys.size(), "Multisig signing key index out of range");
    return get_multisig_signing_public_key(keys[idx]);
  }

  rct::multisig_kLRki wallet2::get_multisig_kLRki(size_t n, const rct::key &k) const
  {
    CHECK_AND_ASSERT_THROW_MES(n < m_transfers.size(), "Bad m_transfers index");
    rct::multisig_kLRki kLRki;
    kLRki.k = k;
    try
    {
      crypto::public_key L, R;
      multisig::generate_multisig_LR(m_transfers[n].get_public_key(), rct::rct2sk(k), L, R);
      kLRki.L = rct::pk2rct(L);
      kLRki.R = rct::pk2rct(R);
    }
    catch (...)
    {
      memwipe(&kLRki.k, sizeof(kLRki.k));
      throw;
    }
    kLRki.ki = rct::ki2rct(m_transfers[n].m_key_image);
    return kLRki;
  }

  rct::multisig_kLRki wallet2::get_multisig_composite_kLRki(size_t n,
                                                            const std::unordered_set<crypto::public_key> &ignore_set,
                                                            std::unordered_set<rct::key> &used_L,
                                                            std::unordered_set<rct::key> &new_used_L) const
  {
    CHECK_AND_ASSERT_THROW_MES(n < m_transfers.size(), "Bad transfer index");
    const transfer_details &td = m_transfers[n];

    // The builder's own nonce is fresh each time and lives only in the
    // signing attempt; the others' commitments were published in advance.
    rct::key own_k = rct::skGen();
    rct::multisig_kLRki kLRki;
    try
    {
      kLRki = get_multisig_kLRki(n, own_k);
    }
    catch (...)
    {
      memwipe(&own_k, sizeof(own_k));
      throw;
    }
    memwipe(&own_k, sizeof(own_k));

    // A commitment pair serves one signature only: reusing its nonce with a
    // second challenge would give the signer's key share away.
    size_t n_signers_used = 1;
    for (const multisig_info &info : td.m_multisig_info)
    {
      if (ignore_set.find(info.m_signer_public_key) != ignore_set.end())
        continue;
      for (const multisig_info::LR &lr : info.m_lr_pairs)
      {
        if (used_L.find(lr.m_L) != used_L.end())
          continue;
        used_L.insert(lr.m_L);
        new_used_L.insert(lr.m_L);
        rct::addKeys(kLRki.L, kLRki.L, lr.m_L);
        rct::addKeys(kLRki.R, kLRki.R, lr.m_R);
        ++n_signers_used;
        break;
      }
    }
    if (n_signers_used < m_multisig_threshold)
    {
      memwipe(&kLRki.k, sizeof(kLRki.k));
      ASSERT_MES_AND_THROW("LR not found for enough participants");
    }
    return kLRki;
  }
}
