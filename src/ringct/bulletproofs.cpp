/*
 * Forwards the public prove and verify calls to the bp helpers. Single amounts and masks become
 * one-element vectors, and integer amounts become scalars before proving. Verification works on
 * pointers, so a single proof or a list held by value is passed as pointers that need to last only
 * for the call.
 */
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
    return bp::prove(bp::amounts_to_scalars(v, gamma), gamma);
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
    return bp::verify(bp::proof_pointers(proofs));
  }
}
