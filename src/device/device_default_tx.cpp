// The transaction steps of the software device: the transaction key, the
// one-time keys of outputs, and the nonce, hash and response steps of the
// MLSAG and CLSAG ring signatures.
#include "device/device_default.hpp"

#include <stdexcept>

#include "crypto/crypto-ops.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"

// The signing steps report their failures where transaction construction
// logs its own.
#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "serialization"

namespace hw
{
  namespace core
  {
    bool device_default::open_tx(crypto::secret_key &tx_key)
    {
      crypto::public_key tx_pub;
      generate_keys(tx_pub, tx_key, crypto::secret_key(), false);
      return true;
    }

    bool device_default::mlsag_prehash(const std::string &, size_t, size_t, const rct::keyV &hashes,
                                       const rct::ctkeyV &, rct::key &prehash)
    {
      // The blob, the counts and the commitments matter only to a device that
      // shows the transaction to its user.
      prehash = rct::cn_fast_hash_keyV(hashes);
      return true;
    }

    bool device_default::mlsag_prepare(const rct::key &H, const rct::key &xx, rct::key &a, rct::key &aG,
                                       rct::key &aHP, rct::key &II)
    {
      rct::skpkGen(a, aG);
      rct::scalarmultKey(aHP, H, a);
      rct::scalarmultKey(II, H, xx);
      return true;
    }

    bool device_default::mlsag_prepare(rct::key &a, rct::key &aG)
    {
      rct::skpkGen(a, aG);
      return true;
    }

    bool device_default::mlsag_hash(const rct::keyV &long_message, rct::key &c)
    {
      c = rct::hash_to_scalar_keyV(long_message);
      return true;
    }

    bool device_default::mlsag_sign(const rct::key &c, const rct::keyV &xx, const rct::keyV &alpha,
                                    const size_t rows, const size_t dsRows, rct::keyV &ss)
    {
      CHECK_AND_ASSERT_THROW_MES(dsRows <= rows, "dsRows greater than rows");
      CHECK_AND_ASSERT_THROW_MES(xx.size() == rows, "xx size does not match rows");
      CHECK_AND_ASSERT_THROW_MES(alpha.size() == rows, "alpha size does not match rows");
      CHECK_AND_ASSERT_THROW_MES(ss.size() == rows, "ss size does not match rows");
      for (size_t j = 0; j < rows; ++j)
        sc_mulsub(ss[j].bytes, c.bytes, xx[j].bytes, alpha[j].bytes);
      return true;
    }

    bool device_default::clsag_prepare(const rct::key &p, const rct::key &z, rct::key &I, rct::key &D,
                                       const rct::key &H, rct::key &a, rct::key &aG, rct::key &aH)
    {
      rct::skpkGen(a, aG);
      rct::scalarmultKey(aH, H, a);
      rct::scalarmultKey(I, H, p);
      rct::scalarmultKey(D, H, z);
      return true;
    }

    bool device_default::clsag_hash(const rct::keyV &data, rct::key &hash)
    {
      hash = rct::hash_to_scalar_keyV(data);
      return true;
    }

    bool device_default::clsag_sign(const rct::key &c, const rct::key &a, const rct::key &p, const rct::key &z,
                                    const rct::key &mu_P, const rct::key &mu_C, rct::key &s)
    {
      // s = a - c·(mu_P·p + mu_C·z); t combines both secrets.
      tools::scrubbed<rct::key> t;
      sc_mul(t.bytes, mu_P.bytes, p.bytes);
      sc_muladd(t.bytes, mu_C.bytes, z.bytes, t.bytes);
      sc_mulsub(s.bytes, c.bytes, t.bytes, a.bytes);
      return true;
    }
  }
}
