// Account keys for the device tests, reproducible from a seed.
#pragma once

#include <stdint.h>

#include "crypto/crypto.h"
#include "cryptonote_basic/account.h"
#include "ringct/rctOps.h"
#include "ringct/rct_test_util.h"

namespace device_test
{
  // Takes the next scalar from the source, so the order of the calls decides which key each caller
  // gets.
  inline crypto::secret_key secret_from(rct_test::scalar_source &src)
  {
    crypto::secret_key sec;
    const rct::key k = src.scalar();
    memcpy(sec.data, k.bytes, 32);
    return sec;
  }

  inline crypto::public_key public_of(const crypto::secret_key &sec)
  {
    crypto::public_key pub;
    EXPECT_TRUE(crypto::secret_key_to_public_key(sec, pub));
    return pub;
  }

  // Uses two scalars, the spend secret first. Swapping the two draws would change the account made
  // from a given seed, and an extra draw would shift the keys drawn later from the same source.
  inline void make_account(cryptonote::account_keys &keys, rct_test::scalar_source &src)
  {
    keys.m_spend_secret_key = secret_from(src);
    keys.m_view_secret_key = secret_from(src);
    keys.m_account_address.m_spend_public_key = public_of(keys.m_spend_secret_key);
    keys.m_account_address.m_view_public_key = public_of(keys.m_view_secret_key);
  }

  inline crypto::public_key undecodable_pub()
  {
    return rct::rct2pk(rct_test::undecodable());
  }
}
