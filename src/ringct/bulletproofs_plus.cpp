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
    if (v.size() != gamma.size())
      bpp::fail("Incompatible sizes of v and gamma");
    keyV sv(v.size());
    for (size_t i = 0; i < v.size(); ++i)
      sv[i] = d2h(v[i]);
    return bpp::prove(sv, gamma);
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
    std::vector<const BulletproofPlus *> pointers;
    pointers.reserve(proofs.size());
    for (const BulletproofPlus &proof : proofs)
      pointers.push_back(&proof);
    return bpp::verify(pointers);
  }
}
