/*
 * Adapts the different caller shapes to two workers: single values and single proofs become
 * one-element vectors, and plain 64-bit amounts become scalars, before bpp::prove or bpp::verify
 * runs. Proving several amounts gives one joint proof. Verifying a list runs it as one batch with
 * one result, so a bad proof fails the whole list.
 */
#include "ringct/bulletproofs_plus.h"

#include "ringct/bulletproofs_plus_impl.h"

namespace rct
{
  BulletproofPlus bulletproof_plus_PROVE(const rct::keyV &sv, const rct::keyV &gamma)
  {
    return bpp::prove(sv, gamma);
  }

  BulletproofPlus bulletproof_plus_PROVE(const std::vector<uint64_t> &v, const rct::keyV &gamma)
  {
    return bpp::prove(bpp::amounts_to_scalars(v, gamma), gamma);
  }

  BulletproofPlus bulletproof_plus_PROVE(const rct::key &v, const rct::key &gamma)
  {
    return bulletproof_plus_PROVE(keyV(1, v), keyV(1, gamma));
  }

  BulletproofPlus bulletproof_plus_PROVE(uint64_t v, const rct::key &gamma)
  {
    return bulletproof_plus_PROVE(std::vector<uint64_t>(1, v), keyV(1, gamma));
  }

  bool bulletproof_plus_VERIFY(const std::vector<const BulletproofPlus *> &proofs)
  {
    return bpp::verify(proofs);
  }

  bool bulletproof_plus_VERIFY(const BulletproofPlus &proof)
  {
    return bpp::verify(std::vector<const BulletproofPlus *>(1, &proof));
  }

  bool bulletproof_plus_VERIFY(const std::vector<BulletproofPlus> &proofs)
  {
    return bpp::verify(bpp::proof_pointers(proofs));
  }
}
