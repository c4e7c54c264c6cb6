// RingCT signatures: the ring signatures of the inputs (MLSAG, CLSAG), the
// Borromean range signatures of the oldest types, the message they all sign,
// the construction of a transaction's whole RingCT signature, its two-half
// verification and the receiver's decoding of an output amount.
//
// Builders log a failed check at error level under "ringct" and throw
// std::runtime_error with the same text; verifiers log and return false and
// never throw. Every operation on a signer's secret goes through the device.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "crypto/crypto-ops.h"
#include "ringct/rctTypes.h"
#include "span.h"

namespace hw
{
  class device;
}

namespace rct
{
  // --- Borromean range signatures (types 1 and 2) ---------------------------------

  // indices[i] says which of P1[i] (0) or P2[i] (1) the secret x[i] opens.
  boroSig genBorromean(const key64 x, const key64 P1, const key64 P2, const unsigned int indices[64]);
  bool verifyBorromean(const boroSig &bb, const key64 P1, const key64 P2);
  bool verifyBorromean(const boroSig &bb, const ge_p3 P1[64], const ge_p3 P2[64]);

  // Sets C to a commitment of amount and mask to its blinding factor.
  rangeSig proveRange(key &C, key &mask, const cvn_amount &amount);
  bool verRange(const key &C, const rangeSig &as);

  // --- Bulletproof range proofs of the outputs ------------------------------------

  // masks[i] is derived from sk[i] (the amount keys); C receives the proof's
  // commitments, which are the output commitments times 1/8.
  Bulletproof proveRangeBulletproof(keyV &C, keyV &masks, const std::vector<uint64_t> &amounts,
                                    larch::span<const key> sk, hw::device &hwdev);
  BulletproofPlus proveRangeBulletproofPlus(keyV &C, keyV &masks, const std::vector<uint64_t> &amounts,
                                            larch::span<const key> sk, hw::device &hwdev);

  // --- MLSAG ------------------------------------------------------------------------

  // pk[column][row]; the first dsRows rows carry key images.
  mgSig MLSAG_Gen(const key &message, const keyM &pk, const keyV &xx, const unsigned int index, size_t dsRows,
                  hw::device &hwdev);
  bool MLSAG_Ver(const key &message, const keyM &pk, const mgSig &sig, size_t dsRows);

  // --- CLSAG ------------------------------------------------------------------------

  clsag CLSAG_Gen(const key &message, const keyV &P, const key &p, const keyV &C, const key &z, const keyV &C_nonzero,
                  const key &C_offset, const unsigned int l, hw::device &hwdev);
  // The same on the software device "default".
  clsag CLSAG_Gen(const key &message, const keyV &P, const key &p, const keyV &C, const key &z, const keyV &C_nonzero,
                  const key &C_offset, const unsigned int l);

  // What every CLSAG signer and verifier hashes alike: the aggregation
  // coefficients of the ring and the round-hash input, whose two last items
  // (each round's L and R) the caller fills. D is stored D, one eighth of z·Hp(P_l).
  void CLSAG_transcripts(const keyV &P, const keyV &C_nonzero, const key &I, const key &D, const key &C_offset,
                         const key &message, key &mu_P, key &mu_C, keyV &c_to_hash);

  // --- the message every ring signature of a transaction signs --------------------

  key get_pre_mlsag_hash(const rctSig &rv, hw::device &hwdev);

  // --- per-input ring signatures over RingCT members ---------------------------------

  // Full type: pubs[ring position][input], one MLSAG over all inputs.
  mgSig proveRctMG(const key &message, const ctkeyM &pubs, const ctkeyV &inSk, const ctkeyV &outSk,
                   const ctkeyV &outPk, unsigned int index, const key &txnFeeKey, hw::device &hwdev);
  // Simple types: one ring, Cout the input's pseudo-output with mask a.
  mgSig proveRctMGSimple(const key &message, const ctkeyV &pubs, const ctkey &inSk, const key &a, const key &Cout,
                         unsigned int index, hw::device &hwdev);
  clsag proveRctCLSAGSimple(const key &message, const ctkeyV &pubs, const ctkey &inSk, const key &a,
                            const key &Cout, unsigned int index, hw::device &hwdev);
  bool verRctMG(const mgSig &mg, const ctkeyM &pubs, const ctkeyV &outPk, const key &txnFeeKey, const key &message);
  bool verRctMGSimple(const key &message, const mgSig &mg, const ctkeyV &pubs, const key &C);
  bool verRctCLSAGSimple(const key &message, const clsag &sig, const ctkeyV &pubs, const key &C_offset);

  // --- whole signatures ----------------------------------------------------------------

  // Fills a decoy: a random commitment, then a random one-time key.
  void genRandomRingMember(ctkey &member);

  // mixRing[ring position][input]; at most one input. amounts may hold one
  // entry more than destinations: the fee.
  rctSig genRct(const key &message, const ctkeyV &inSk, const keyV &destinations, const std::vector<cvn_amount> &amounts,
                const ctkeyM &mixRing, const keyV &amount_keys, unsigned int index, ctkeyV &outSk,
                const RCTConfig &rct_config, hw::device &hwdev);
  // Random decoys around inPk; mixin must be at least 1.
  rctSig genRct(const key &message, const ctkeyV &inSk, const ctkeyV &inPk, const keyV &destinations,
                const std::vector<cvn_amount> &amounts, const keyV &amount_keys, const int mixin,
                const RCTConfig &rct_config, hw::device &hwdev);

  // mixRing[input][ring position], index[input] the real member.
  rctSig genRctSimple(const key &message, const ctkeyV &inSk, const keyV &destinations,
                      const std::vector<cvn_amount> &inamounts, const std::vector<cvn_amount> &outamounts,
                      cvn_amount txnFee, const ctkeyM &mixRing, const keyV &amount_keys,
                      const std::vector<unsigned int> &index, ctkeyV &outSk, const RCTConfig &rct_config,
                      hw::device &hwdev);
  // Random decoys around inPk; mixin must be at least 1.
  rctSig genRctSimple(const key &message, const ctkeyV &inSk, const ctkeyV &inPk, const keyV &destinations,
                      const std::vector<cvn_amount> &inamounts, const std::vector<cvn_amount> &outamounts,
                      const keyV &amount_keys, cvn_amount txnFee, unsigned int mixin, const RCTConfig &rct_config,
                      hw::device &hwdev);

  // semantics: structure and range proofs; otherwise the MLSAG over mixRing.
  bool verRct(const rctSig &rv, bool semantics);
  // Structure, balance and range proofs of a batch; Bulletproofs of the whole
  // batch are checked together.
  bool verRctSemanticsSimple(const std::vector<const rctSig *> &rv);
  bool verRctSemanticsSimple(const rctSig &rv);
  // The per-input ring signatures; mixRing must be filled in.
  bool verRctNonSemanticsSimple(const rctSig &rv);

  // --- amounts for the receiver -------------------------------------------------------------

  // sk is the output's shared secret. A wrong type logs and gives 0; any
  // other failure throws, including an amount that does not open the commitment.
  cvn_amount decodeRct(const rctSig &rv, const key &sk, unsigned int i, key &mask, hw::device &hwdev);
  cvn_amount decodeRct(const rctSig &rv, const key &sk, unsigned int i, hw::device &hwdev);
  cvn_amount decodeRctSimple(const rctSig &rv, const key &sk, unsigned int i, key &mask, hw::device &hwdev);
  cvn_amount decodeRctSimple(const rctSig &rv, const key &sk, unsigned int i, hw::device &hwdev);
}
