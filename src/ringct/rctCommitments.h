// Pedersen commitments mask·G + amount·H, output masks and the encryption of
// (mask, amount) for the receiver. Commitments and encrypted amounts are part
// of the transaction format: every wallet and node must compute them alike.
#pragma once

#include <stddef.h>

#include <utility>

#include "ringct/rctTypes.h"

namespace rct
{
  // mask·G + amount·H; the mask is used as given, not reduced. For a mask
  // below l (every mask the wallet makes) the products are taken in constant
  // time; other 32-byte masks give the point of the double multiplication.
  key commit(cvn_amount amount, const key &mask);
  void genC(key &C, const key &mask, cvn_amount amount);
  // mask·G + amount·H for a mask and an amount key that are scalars below l
  // (sc_check passes them), as a receiver decrypts them from an output; both
  // products are taken in constant time.
  key commit_amount_key(const key &mask, const key &amount);
  // G + amount·H, from the table for its amounts; for any other amount the
  // multiplication runs in constant time.
  key zeroCommit(cvn_amount amount);

  struct zero_commit_row
  {
    cvn_amount amount;
    key commitment;
  };
  // 0, d·10^k for d in 1..9 and k in 0..18, and 10^19, ascending, each with
  // G + amount·H.
  constexpr size_t zero_commit_table_size = 173;
  extern const zero_commit_row zeroCommitTable[zero_commit_table_size];
  // The table's row for an amount, or null when the table has none. The
  // search is a binary one: its time follows the amount.
  const zero_commit_row *find_zero_commit_row(cvn_amount amount);

  // (secret (x, a), public (x·G, a·G + amount·H)) for fresh random x and a.
  std::pair<ctkey, ctkey> ctkeyPairGen(cvn_amount amount);
  // The same with the amount part given as the point bH: public mask a·G + bH.
  std::pair<ctkey, ctkey> ctkeyPairGen(const key &bH);

  // The mask of an output from its amount key.
  key genCommitmentMask(const key &sk);
  // short_amount: the compact form of types 4 to 6 (8-byte amount, mask
  // derived by the receiver); otherwise both keys are masked as scalars.
  void ecdhEncode(ecdhTuple &unmasked, const key &sharedSec, bool short_amount);
  void ecdhDecode(ecdhTuple &masked, const key &sharedSec, bool short_amount);
}
