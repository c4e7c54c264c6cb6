// Bulletproof range proofs: an aggregated proof that each of 1 to 16 amounts
// hidden in Pedersen commitments lies in [0, 2^64), and batched verification.
// Every point of a proof, V included, is stored as one eighth of its value.
#pragma once

#include <stdint.h>

#include <vector>

#include "ringct/rctTypes.h"

namespace rct
{
  // Throw std::runtime_error on bad input ("Incompatible sizes of sv and gamma",
  // "sv is empty", "Invalid sv input", "Invalid gamma input", "sv/gamma are too
  // large"; "Incompatible sizes of v and gamma" for the amount form).
  Bulletproof bulletproof_PROVE(const rct::key &v, const rct::key &gamma);
  Bulletproof bulletproof_PROVE(uint64_t v, const rct::key &gamma);
  Bulletproof bulletproof_PROVE(const rct::keyV &v, const rct::keyV &gamma);
  Bulletproof bulletproof_PROVE(const std::vector<uint64_t> &v, const rct::keyV &gamma);

  // True when every proof is valid. False, after an error line under
  // "bulletproofs", for a malformed or invalid proof; a point that does not
  // decode throws instead.
  bool bulletproof_VERIFY(const Bulletproof &proof);
  bool bulletproof_VERIFY(const std::vector<const Bulletproof *> &proofs);
  bool bulletproof_VERIFY(const std::vector<Bulletproof> &proofs);
}
