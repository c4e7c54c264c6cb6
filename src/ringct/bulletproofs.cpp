#include "ringct/bulletproofs.h"

#include "ringct/bulletproofs_impl.h"

namespace rct
{
  Bulletproof bulletproof_PROVE(const rct::keyV &sv, const rct::keyV &gamma)
  {
    return bp::prove(sv, gamma);
  }

  Bulletproof bulletproof_PROVE(const std::vector<uint64_t> &v, const rct::keyV &gamma)
  {
    if (v.size() != gamma.size())
      bp::fail("Incompatible sizes of v and gamma");
    keyV sv(v.size());
    for (size_t i = 0; i < v.size(); ++i)
      sv[i] = d2h(v[i]);
    return bp::prove(sv, gamma);
  }

  Bulletproof bulletproof_PROVE(const rct::key &v, const rct::key &gamma)
  {
    return bulletproof_PROVE(keyV(1, v), keyV(1, gamma));
  }

  Bulletproof bulletproof_PROVE(uint64_t v, const rct::key &gamma)
  {
    return bulletproof_PROVE(std::vector<uint64_t>(1, v), keyV(1, gamma));
  }

  bool bulletproof_VERIFY(const std::vector<const Bulletproof *> &proofs)
  {
    return bp::verify(proofs);
  }

  bool bulletproof_VERIFY(const Bulletproof &proof)
  {
    return bp::verify(std::vector<const Bulletproof *>(1, &proof));
  }

  bool bulletproof_VERIFY(const std::vector<Bulletproof> &proofs)
  {
    std::vector<const Bulletproof *> pointers;
    pointers.reserve(proofs.size());
    for (const Bulletproof &proof : proofs)
      pointers.push_back(&proof);
    return bp::verify(pointers);
  }
}
