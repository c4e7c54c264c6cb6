// Deterministic map from 32 bytes to a curve point, through the Montgomery form
// (coefficient A = 486662). Every node must find the same point for the same
// bytes: the branch order, the four root constants (the even roots) and the sign
// rule below are consensus, not style.
#include "crypto/crypto-ops.h"

#include "crypto/crypto-ops-impl.h"

namespace ops = crypto::ops;

void ge_fromfe_frombytes_vartime(ge_p2 *r, const unsigned char *s)
{
  fe u, v, w, x, y, z;
  int sign;

  // All 256 bits count, unlike point decoding: bit 255 adds 2^255 = 19.
  ops::frombytes(u, s, true);
  ops::sq2(v, u);            // 2u^2
  ops::one(w);
  ops::add(w, v, w);         // 2u^2 + 1, never 0: -1/2 is not a square
  ops::sq(x, w);
  ops::mul(y, fe_ma2, v);
  ops::add(x, x, y);         // w^2 - 2A^2u^2
  fe_divpowm1(r->X, w, x);
  ops::sq(y, r->X);
  ops::mul(x, y, x);         // the ratio is one of 1, -1, sqrt(-1), -sqrt(-1) times w
  ops::copy(z, fe_ma);

  ops::sub(y, w, x);
  if (!ops::isnonzero(y)) {
    ops::mul(r->X, r->X, fe_sqrt_2aa2);
    ops::mul(r->X, r->X, u);
    ops::mul(z, z, v);       // -2Au^2
    sign = 0;
  } else {
    ops::add(y, w, x);
    if (!ops::isnonzero(y)) {
      ops::mul(r->X, r->X, fe_sqrt_m2aa2);
      ops::mul(r->X, r->X, u);
      ops::mul(z, z, v);
      sign = 0;
    } else {
      ops::mul(x, x, fe_sqrtm1);
      ops::sub(y, w, x);
      if (!ops::isnonzero(y))
        ops::mul(r->X, r->X, fe_sqrt_iaa2);
      else  // then w + x = 0 always holds
        ops::mul(r->X, r->X, fe_sqrt_miaa2);
      sign = 1;
    }
  }

  if (int(ops::isnegative(r->X)) != sign)
    ops::neg(r->X, r->X);

  ops::add(r->Z, z, w);
  ops::sub(r->Y, z, w);
  ops::mul(r->X, r->X, r->Z);
}
