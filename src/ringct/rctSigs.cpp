/*
 * Builds and checks RingCT transaction signatures. Construction proves the output ranges, encrypts
 * masks and amounts, balances the masks, hashes the result with get_pre_mlsag_hash and signs that
 * hash, with one ring signature per input or a single one in the full type. Verification comes in
 * two halves that must both pass: the semantic half checks sizes, range proofs and, for simple
 * types, the balance; the other half checks the ring signatures. Decoding reverses the amount
 * encryption and compares the result with the output's commitment. Provers throw on bad input,
 * while the outer verifiers turn exceptions into false.
 */
#include "ringct/rctSigs.h"

#include <string.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "common/perf_timer.h"
#include "common/threadpool.h"
#include "crypto/crypto.h"
#include "device/device.hpp"
#include "memwipe.h"
#include "misc_language.h"
#include "misc_log_ex.h"
#include "ringct/bulletproofs.h"
#include "ringct/bulletproofs_plus.h"
#include "ringct/rctOps.h"
#include "serialization/binary_archive.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "ringct"

namespace rct
{
  namespace
  {
    // 2^i·H for every bit of an amount. Each entry is the double of the one
    // before, so the table follows from H alone.
    const key64 &powers_of_H()
    {
      // The array sits in a struct so that a constructor can fill it once, on first use, under the
      // guard the language gives function statics. Verification jobs on several threads can
      // therefore call this at the same time. As an example, k[3] = k[2] + k[2] = 8·H.
      static const struct table
      {
        key64 k;
        table()
        {
          k[0] = H;
          for (size_t i = 1; i < 64; ++i)
            addKeys(k[i], k[i - 1], k[i - 1]);
        }
      } value;
      return value.k;
    }

    // The nonces of a signer, wiped on every way out of it.
    class wiped_keys
    {
    public:
      // Keeps a reference, so the guard must be declared after the vector it watches: locals are
      // destroyed in reverse order, and the wipe then runs before the storage is freed. The vector
      // should have its final size by then, as growing it would leave the old storage behind
      // unwiped.
      explicit wiped_keys(keyV &keys) : m_keys(keys) {}
      ~wiped_keys()
      {
        if (!m_keys.empty())
          memwipe(m_keys.data(), m_keys.size() * sizeof(key));
      }
      // A copy would wipe the same vector when it went out of scope, possibly while the signer
      // still needs the values.
      wiped_keys(const wiped_keys &) = delete;
      wiped_keys &operator=(const wiped_keys &) = delete;

    private:
      keyV &m_keys;
    };

    // A domain entry of a transcript: the ASCII name, zero padded to 32 bytes.
    key domain_key(const char *name)
    {
      // The name may be at most 32 bytes long, as its length is not checked. "CLSAG_agg_0" fills
      // 11 bytes and the value initialisation leaves the other 21 at zero.
      key k{};
      memcpy(k.bytes, name, strlen(name));
      return k;
    }

    key encode(const ge_p3 &p)
    {
      key k;
      ge_p3_tobytes(k.bytes, &p);
      return k;
    }

    // The encoded form of hash_to_p3, for users that take a key: the device calls and addKeys3.
    key hash_to_point_key(const key &k)
    {
      ge_p3 p;
      hash_to_p3(p, k);
      return encode(p);
    }

    // The pseudo outputs a simple signature balances: in the base part for
    // type 2, in the prunable part after it.
    const keyV &pseudo_outs_of(const rctSig &rv)
    {
      // The type decides, not which vector is filled. genRctSimple writes to the same place, so a
      // change here must be made there too.
      return rv.type == rct_type_simple ? rv.pseudoOuts : rv.p.pseudoOuts;
    }

    // The fee is public, so its commitment is plain fee·H with no mask. That lets anyone add it to
    // the output commitments when checking the balance.
    key fee_key(cvn_amount fee)
    {
      return scalarmultByH(d2h(fee));
    }

    // --- placeholder range proofs for device mode 2 --------------------------------

    // 6 + ceil(log2 n) rounds of L and R, as a real proof of n amounts has.
    size_t placeholder_rounds(size_t n)
    {
      // Six rounds halve the 64 bits of one amount down to 1, and each doubling of the number of
      // amounts adds a round. n = 1 stays at 6, n = 3 gives 8 because 2^2 is the first power of
      // two that holds it, and n = 16 gives 10.
      size_t rounds = 6;
      while (n > 1 && (size_t(1) << (rounds - 6)) < n)
        ++rounds;
      return rounds;
    }

    // The commitments of the placeholders open with mask 1, so the signature
    // keeps balancing and has the size of a real one.
    void placeholder_commitments(const std::vector<uint64_t> &amounts, keyV &C, keyV &masks)
    {
      C.resize(amounts.size());
      // identity() read as a scalar is 1, so this sets each mask to 1.
      masks.assign(amounts.size(), identity());
      key inv_eight;
      memcpy(inv_eight.bytes, INV_EIGHT, 32);
      // The mask part is the same for each output, (1/8)·G, so it is computed once outside the
      // loop.
      const key eG = scalarmultBaseKey(inv_eight);
      for (size_t i = 0; i < amounts.size(); ++i)
      {
        key ve;
        // C[i] becomes (1/8)·G + (amount/8)·H, divided by 8 like the commitments in a real proof.
        // prove_output_batch multiplies by 8 and gets G + amount·H, which opens with the mask 1.
        sc_mul(ve.bytes, d2h(amounts[i]).bytes, inv_eight.bytes);
        C[i] = addKeys(eG, scalarmultByH(ve));
      }
    }

    Bulletproof placeholder_bulletproof(const std::vector<uint64_t> &amounts, keyV &C, keyV &masks)
    {
      placeholder_commitments(amounts, C, masks);
      const size_t rounds = placeholder_rounds(amounts.size());
      // The one value serves for both kinds of field: as a point it is the neutral element and as
      // a scalar it is 1, so each field holds a valid encoding. V gets it too; the real
      // commitments leave through C.
      const key I1 = identity();
      Bulletproof proof;
      proof.V.assign(amounts.size(), I1);
      proof.A = proof.S = proof.T1 = proof.T2 = proof.taux = proof.mu = I1;
      proof.L.assign(rounds, I1);
      proof.R.assign(rounds, I1);
      proof.a = proof.b = proof.t = I1;
      return proof;
    }

    BulletproofPlus placeholder_bulletproof_plus(const std::vector<uint64_t> &amounts, keyV &C, keyV &masks)
    {
      placeholder_commitments(amounts, C, masks);
      const size_t rounds = placeholder_rounds(amounts.size());
      const key I1 = identity();
      BulletproofPlus proof;
      proof.V.assign(amounts.size(), I1);
      proof.A = proof.A1 = proof.B = proof.r1 = proof.s1 = proof.d1 = I1;
      proof.L.assign(rounds, I1);
      proof.R.assign(rounds, I1);
      return proof;
    }

    // Proves outputs [begin, begin + size) and takes their commitments and
    // masks from the proof.
    void prove_output_batch(rctSig &rv, ctkeyV &outSk, const std::vector<cvn_amount> &outamounts,
                            const keyV &amount_keys, size_t begin, size_t size, hw::device &hwdev)
    {
      // The provers take a whole vector of amounts, so the slice is copied; the keys are passed as
      // a view into amount_keys and are not copied.
      const std::vector<uint64_t> batch(outamounts.begin() + begin, outamounts.begin() + begin + size);
      const larch::span<const key> keys(amount_keys.data() + begin, size);
      // In this mode no range proof is computed, but the branches below fill C and masks either
      // way, so the rest of the function does not need to know which was taken.
      const bool placeholder = hwdev.get_mode() == hw::device::TRANSACTION_CREATE_FAKE;
      keyV C, masks;
      if (rv.type == rct_type_bulletproof_plus)
        rv.p.bulletproofs_plus.push_back(placeholder ? placeholder_bulletproof_plus(batch, C, masks)
                                                     : proveRangeBulletproofPlus(C, masks, batch, keys, hwdev));
      else
        rv.p.bulletproofs.push_back(placeholder ? placeholder_bulletproof(batch, C, masks)
                                                : proveRangeBulletproof(C, masks, batch, keys, hwdev));
      for (size_t j = 0; j < size; ++j)
      {
        // The proof carries its commitments divided by 8, and outPk holds the full ones. A later
        // check that compares or sums outPk masks relies on this multiplication.
        rv.outPk[begin + j].mask = scalarmult8(C[j]);
        outSk[begin + j].mask = masks[j];
      }
      // The masks now live in outSk, which belongs to the caller; this clears the working copy.
      memwipe(masks.data(), masks.size() * sizeof(key));
    }

    // Range-proof stage of the Bulletproof types.
    void prove_outputs(rctSig &rv, ctkeyV &outSk, const std::vector<cvn_amount> &outamounts,
                       const keyV &amount_keys, const RCTConfig &rct_config, hw::device &hwdev)
    {
      // A range_proof_type of 3 puts all outputs into one proof, 2 splits them into proofs of a
      // power of two up to 16 amounts, and other values give one proof per output. The batches are
      // made in output order, which matches the proofs to the outputs on verification.
      const size_t n = outamounts.size();
      if (rct_config.range_proof_type == 3)
      {
        prove_output_batch(rv, outSk, outamounts, amount_keys, 0, n, hwdev);
        return;
      }
      size_t done = 0;
      while (done < n)
      {
        // Doubles the batch while it still fits in what is left. With type 2 and n = 7 the batches
        // are 4, 2 and 1; with n = 20 they are 16 and 4.
        size_t size = 1;
        if (rct_config.range_proof_type == 2)
          while (done + 2 * size <= n && 2 * size <= 16)
            size *= 2;
        prove_output_batch(rv, outSk, outamounts, amount_keys, done, size, hwdev);
        done += size;
      }
    }

    // The real position of a random ring: never the last of mixin + 1.
    unsigned int random_position(cvn_amount mixin)
    {
      key k;
      crypto::random_scalar(reinterpret_cast<crypto::ec_scalar &>(k));
      // The modulo needs mixin to be at least 1, which both callers check before they come here.
      return static_cast<unsigned int>(key_to_amount(k) % mixin);
    }

    // Masks from the device, then the proof, whose V are the commitments.
    template <typename Prove>
    auto prove_range(keyV &C, keyV &masks, const std::vector<uint64_t> &amounts, larch::span<const key> sk,
                     hw::device &hwdev, Prove prove) -> decltype(prove(amounts, masks))
    {
      // The loop below reads sk at the index of each mask, so the sizes must agree before it
      // starts.
      CHECK_AND_ASSERT_THROW_MES(amounts.size() == sk.size(), "Invalid amounts/sk sizes");
      masks.resize(amounts.size());
      for (size_t i = 0; i < masks.size(); ++i)
        masks[i] = hwdev.genCommitmentMask(sk[i]);
      // The masks go into the prover as blinding factors. Since they are derived from the amount
      // keys, a receiver with the same key can derive them again and they need not be sent in the
      // compact form.
      auto proof = prove(amounts, masks);
      CHECK_AND_ASSERT_THROW_MES(proof.V.size() == amounts.size(), "V does not have the expected size");
      // These commitments are still divided by 8, as the proof stores them; prove_output_batch
      // restores the factor.
      C = proof.V;
      return proof;
    }

    // A batch whose verifier throws is a batch that failed.
    template <typename Proof>
    bool verify_batch(bool (*verify)(const std::vector<const Proof *> &), const std::vector<const Proof *> &proofs)
    {
      // Turning an exception into false lets verRctSemanticsSimple treat both failures alike: it
      // logs, waits for its running jobs and returns.
      try
      {
        return verify(proofs);
      }
      catch (...)
      {
        return false;
      }
    }

    // Waits for every job; false when the pool failed or, after a line with
    // `failure` and the index, when a job's flag is not set.
    bool all_jobs_passed(tools::threadpool::waiter &waiter, const std::vector<uint8_t> &results, const char *failure)
    {
      // The flags may be read only after the wait, because the jobs write them. They start at 0,
      // so a job that did not get as far as setting its flag counts as failed.
      if (!waiter.wait())
        return false;
      for (size_t i = 0; i < results.size(); ++i)
      {
        if (!results[i])
        {
          MINFO(failure << i);
          return false;
        }
      }
      return true;
    }

    // The CLSAG transcripts, which signer and verifier must build alike: the
    // aggregation coefficients, which bind every key of the ring together so
    // that the signer cannot move the commitment part to another member, and
    // the round hash input with its two last entries (each round's L and R)
    // left to the caller. dest(i) and mask(i) are the ring's i-th keys.
    template <typename Dest, typename Mask>
    void clsag_transcripts(size_t n, Dest dest, Mask mask, const key &I, const key &D, const key &C_offset,
                           const key &message, key &mu_P, key &mu_C, keyV &c_to_hash)
    {
      // The layout for a ring of n = 2 is: the domain name at 0, the destinations at 1 and 2, the
      // masks at 3 and 4, then I, D and C_offset at 5, 6 and 7, which makes 2n + 4 = 8 entries.
      keyV mu_P_to_hash(2 * n + 4);
      keyV mu_C_to_hash(2 * n + 4);
      // The two inputs differ in this entry alone. The different names are what make mu_P and mu_C
      // two independent coefficients instead of the same number twice.
      mu_P_to_hash[0] = domain_key("CLSAG_agg_0");
      mu_C_to_hash[0] = domain_key("CLSAG_agg_1");
      for (size_t i = 1; i < n + 1; ++i)
      {
        mu_P_to_hash[i] = dest(i - 1);
        mu_C_to_hash[i] = dest(i - 1);
      }
      for (size_t i = n + 1; i < 2 * n + 1; ++i)
      {
        mu_P_to_hash[i] = mask(i - n - 1);
        mu_C_to_hash[i] = mask(i - n - 1);
      }
      mu_P_to_hash[2 * n + 1] = I;
      // Both callers inside this file pass the D that the signature stores, which is divided by 8.
      // Hashing the full D on one side would give other coefficients and the signature would fail.
      mu_P_to_hash[2 * n + 2] = D;
      mu_P_to_hash[2 * n + 3] = C_offset;
      mu_C_to_hash[2 * n + 1] = I;
      mu_C_to_hash[2 * n + 2] = D;
      mu_C_to_hash[2 * n + 3] = C_offset;
      mu_P = hash_to_scalar_keyV(mu_P_to_hash);
      mu_C = hash_to_scalar_keyV(mu_C_to_hash);

      // For n = 2 the round input has 9 entries: the domain name, two destinations, two masks,
      // C_offset at 5, the message at 6, and room for L at 7 and R at 8. The first 2n + 3 entries
      // stay fixed while the ring is walked. The message enters here and not in the coefficients.
      c_to_hash.assign(2 * n + 5, key{});
      c_to_hash[0] = domain_key("CLSAG_round");
      for (size_t i = 1; i < n + 1; ++i)
      {
        c_to_hash[i] = dest(i - 1);
        c_to_hash[i + n] = mask(i - 1);
      }
      c_to_hash[2 * n + 1] = C_offset;
      c_to_hash[2 * n + 2] = message;
    }
  }

  // --- Borromean ---------------------------------------------------------------------

  boroSig genBorromean(const key64 x, const key64 P1, const key64 P2, const unsigned int indices[64])
  {
    // Signs 64 rings of two keys at once, one per bit. x[i] must be the secret key of P1[i] when
    // indices[i] is 0 and of P2[i] when it is 1; other index values would address outside L. The
    // rings share one challenge, ee, taken over the last point of each.
    key64 L[2], alpha;
    // The nonces reveal the secret keys once the responses are public, so they are wiped on a
    // throw as well as on the normal return.
    auto wipe_alpha = larch::misc_utils::make_call_befor_die([&alpha] { memwipe(alpha, sizeof(alpha)); });
    boroSig bb;
    key c;
    for (size_t i = 0; i < 64; ++i)
    {
      const unsigned int n = indices[i];
      skGen(alpha[i]);
      scalarmultBase(L[n][i], alpha[i]);
      // When the known key is the first of the pair, the ring still has to run on through the
      // second: s1 is random and L[1][i] follows from it. When the known key is the second,
      // L[1][i] is already alpha·G and there is nothing to simulate yet.
      if (n == 0)
      {
        skGen(bb.s1[i]);
        c = hash_to_scalar(L[0][i]);
        addKeys2(L[1][i], bb.s1[i], c, P2[i]);
      }
    }
    // This needs L[1] complete for all 64 bits, so the responses that depend on ee have to wait
    // for a second loop.
    bb.ee = hash_to_scalar_64keys(L[1]);
    key LL, cc;
    for (size_t j = 0; j < 64; ++j)
    {
      // s0 = alpha − x·ee, so a verifier's s0·G + ee·P1 comes out as alpha·G, the L[0] that was
      // hashed in the first loop.
      if (indices[j] == 0)
        sc_mulsub(bb.s0[j].bytes, x[j].bytes, bb.ee.bytes, alpha[j].bytes);
      else
      {
        // Here the first key is the unknown one: s0 is random, the challenge cc follows from it,
        // and s1 = alpha − x·cc then leads back to the alpha·G already hashed into ee.
        skGen(bb.s0[j]);
        addKeys2(LL, bb.s0[j], bb.ee, P1[j]);
        cc = hash_to_scalar(LL);
        sc_mulsub(bb.s1[j].bytes, x[j].bytes, cc.bytes, alpha[j].bytes);
      }
    }
    return bb;
  }

  bool verifyBorromean(const boroSig &bb, const ge_p3 P1[64], const ge_p3 P2[64])
  {
    key64 Lv1;
    key chash, LL;
    ge_p2 p2;
    for (size_t i = 0; i < 64; ++i)
    {
      // Walks each ring once: L = s0·G + ee·P1 gives a challenge, and s1·G + challenge·P2 gives
      // the last point. The library call takes the scalar of the point first and the scalar of G
      // last.
      ge_double_scalarmult_base_vartime(&p2, bb.ee.bytes, &P1[i], bb.s0[i].bytes);
      ge_tobytes(LL.bytes, &p2);
      chash = hash_to_scalar(LL);
      ge_double_scalarmult_base_vartime(&p2, chash.bytes, &P2[i], bb.s1[i].bytes);
      ge_tobytes(Lv1[i].bytes, &p2);
    }
    // The rings close together: a single wrong response changes one of the 64 points and with it
    // the recomputed ee.
    const key eeComputed = hash_to_scalar_64keys(Lv1);
    return equalKeys(eeComputed, bb.ee);
  }

  // Decodes the keys and passes them on. A point that does not decode gives false here and no
  // exception.
  bool verifyBorromean(const boroSig &bb, const key64 P1, const key64 P2)
  {
    ge_p3 P1_p3[64], P2_p3[64];
    for (size_t i = 0; i < 64; ++i)
    {
      if (ge_frombytes_vartime(&P1_p3[i], P1[i].bytes) != 0 || ge_frombytes_vartime(&P2_p3[i], P2[i].bytes) != 0)
      {
        MCERROR("verify", "point conv failed");
        return false;
      }
    }
    return verifyBorromean(bb, P1_p3, P2_p3);
  }

  // Commits to each bit of the amount separately and returns in C and mask the sums over the 64
  // bits. As the bit commitments add up to mask·G + amount·H, C is an ordinary commitment to the
  // amount.
  rangeSig proveRange(key &C, key &mask, const cvn_amount &amount)
  {
    sc_0(mask.bytes);
    C = identity();
    amount_bits b;
    amount_to_bits(b, amount);
    const key64 &H2 = powers_of_H();
    rangeSig sig;
    key64 ai, CiH;
    auto wipe_ai = larch::misc_utils::make_call_befor_die([&ai] { memwipe(ai, sizeof(ai)); });
    unsigned int indices[64];
    for (size_t i = 0; i < 64; ++i)
    {
      skGen(ai[i]);
      // The commitment is ai·G for a 0 bit and ai·G + 2^i·H for a 1 bit. For the amount 5, bits 0
      // and 2 contribute H and 4·H, so the sum carries 5·H.
      if (b[i] == 0)
        scalarmultBase(sig.Ci[i], ai[i]);
      else
        addKeysBase(sig.Ci[i], ai[i], H2[i]);
      // Of Ci and Ci − 2^i·H exactly one is ai·G, the first for a 0 bit and the second for a 1
      // bit. Knowing the secret key of one of the two is what the ring signature proves, without
      // telling which.
      subKeys(CiH[i], sig.Ci[i], H2[i]);
      sc_add(mask.bytes, mask.bytes, ai[i].bytes);
      addKeys(C, C, sig.Ci[i]);
      indices[i] = static_cast<unsigned int>(b[i]);
    }
    // The bits double as ring positions and the ai as secret keys, in the order that genBorromean
    // expects: Ci first, CiH second.
    sig.asig = genBorromean(ai, sig.Ci, CiH, indices);
    return sig;
  }

  bool verRange(const key &C, const rangeSig &as)
  {
    try
    {
      PERF_TIMER(verRange);
      const key64 &H2 = powers_of_H();
      ge_p3 CiH[64], asCi[64];
      ge_p3 Ctmp_p3;
      ge_p3 h2;
      ge_cached cached;
      ge_p1p1 p1;
      // The running sum has to start at the neutral point, which is obtained by decoding I.
      if (ge_frombytes_vartime(&Ctmp_p3, I.bytes) != 0)
        return false;
      for (size_t i = 0; i < 64; ++i)
      {
        // H2 entries are decoded afresh on each call; the check on them costs nothing extra and
        // shares the exit with a bad commitment from the signature.
        if (ge_frombytes_vartime(&h2, H2[i].bytes) != 0 || ge_frombytes_vartime(&asCi[i], as.Ci[i].bytes) != 0)
        {
          MCERROR("verify", "point conv failed");
          return false;
        }
        ge_p3_to_cached(&cached, &h2);
        // CiH is recomputed and not taken from the signature. This ties the second key of each
        // ring to the first by exactly 2^i·H.
        ge_sub(&p1, &asCi[i], &cached);
        ge_p1p1_to_p3(&CiH[i], &p1);
        ge_p3_to_cached(&cached, &asCi[i]);
        ge_add(&p1, &Ctmp_p3, &cached);
        ge_p1p1_to_p3(&Ctmp_p3, &p1);
      }
      // The bit commitments must add up to the output's commitment; otherwise the ring signature
      // would prove the range of some other value than C holds. It is also the cheaper check, so
      // it comes first.
      if (!equalKeys(C, encode(Ctmp_p3)))
        return false;
      return verifyBorromean(as.asig, asCi, CiH);
    }
    catch (...)
    {
      return false;
    }
  }

  // --- Bulletproof wrappers ------------------------------------------------------------

  Bulletproof proveRangeBulletproof(keyV &C, keyV &masks, const std::vector<uint64_t> &amounts,
                                    larch::span<const key> sk, hw::device &hwdev)
  {
    return prove_range(C, masks, amounts, sk, hwdev,
                       [](const std::vector<uint64_t> &v, const keyV &gamma) { return bulletproof_PROVE(v, gamma); });
  }

  BulletproofPlus proveRangeBulletproofPlus(keyV &C, keyV &masks, const std::vector<uint64_t> &amounts,
                                            larch::span<const key> sk, hw::device &hwdev)
  {
    return prove_range(C, masks, amounts, sk, hwdev, [](const std::vector<uint64_t> &v, const keyV &gamma) {
      return bulletproof_plus_PROVE(v, gamma);
    });
  }

  // --- MLSAG -----------------------------------------------------------------------------

  mgSig MLSAG_Gen(const key &message, const keyM &pk, const keyV &xx, const unsigned int index, size_t dsRows,
                  hw::device &hwdev)
  {
    // pk is indexed [column][row]: a column is one ring member, and xx holds the secret keys of
    // column index, row by row. The first dsRows rows get a key image, the others only prove
    // knowledge of the key.
    mgSig rv;
    const size_t cols = pk.size();
    CHECK_AND_ASSERT_THROW_MES(cols >= 2, "Error! What is c if cols = 1!");
    CHECK_AND_ASSERT_THROW_MES(index < cols, "Index out of range");
    const size_t rows = pk[0].size();
    CHECK_AND_ASSERT_THROW_MES(rows >= 1, "Empty pk");
    for (size_t i = 1; i < cols; ++i)
      CHECK_AND_ASSERT_THROW_MES(pk[i].size() == rows, "pk is not rectangular");
    CHECK_AND_ASSERT_THROW_MES(xx.size() == rows, "Bad xx size");
    // This also protects the size of toHash below, where rows − dsRows is unsigned.
    CHECK_AND_ASSERT_THROW_MES(dsRows <= rows, "Bad dsRows size");

    rv.II.resize(dsRows);
    std::vector<ge_dsmp> Ip(dsRows);
    keyV alpha(rows);
    wiped_keys wipe_alpha(alpha);
    keyV aG(rows);
    rv.ss = keyM(cols, keyV(rows, key{}));
    keyV aHP(dsRows);
    // The message, then key, L and R for a row with a key image, and key and L for a row without.
    // With two rows and dsRows = 1 that is 1 + 3 + 2 = 6 entries.
    keyV toHash(1 + 3 * dsRows + 2 * (rows - dsRows));
    toHash[0] = message;
    key c, c_old, L, R, Hi;

    for (size_t j = 0; j < dsRows; ++j)
    {
      toHash[3 * j + 1] = pk[index][j];
      Hi = hash_to_point_key(pk[index][j]);
      // The device fills in the nonce, the two points that take the places of L and R in the
      // signer's own column, and the key image. The secret key goes to the device and is not used
      // here directly.
      hwdev.mlsag_prepare(Hi, xx[j], alpha[j], aG[j], aHP[j], rv.II[j]);
      toHash[3 * j + 2] = aG[j];
      toHash[3 * j + 3] = aHP[j];
      precomp(Ip[j], rv.II[j]);
    }
    // Offset of the rows without key image in toHash; ii counts those rows from 0, while j keeps
    // counting rows of pk.
    size_t ndsRows = 3 * dsRows;
    for (size_t j = dsRows, ii = 0; j < rows; ++j, ++ii)
    {
      skpkGen(alpha[j], aG[j]);
      toHash[ndsRows + 2 * ii + 1] = pk[index][j];
      toHash[ndsRows + 2 * ii + 2] = aG[j];
    }

    hwdev.mlsag_hash(toHash, c_old);
    // The hash over the signer's column is the challenge for the column after it, and from there
    // the walk goes round the ring back to index.
    uint32_t i = (static_cast<uint32_t>(index) + 1) % cols;
    // cc is the challenge that enters column 0, since the verifier starts there. With 3 columns
    // and index 1 it is set in the loop after column 2; with index 2 it is set right here.
    if (i == 0)
      rv.cc = c_old;
    while (i != index)
    {
      // The other columns get random responses, and L and R are computed to fit them. This works
      // in one direction only, as the challenge must be known before L and R are.
      rv.ss[i] = skvGen(rows);
      for (size_t j = 0; j < dsRows; ++j)
      {
        // L = s·G + c·pk and R = s·Hi + c·II, the same equations that MLSAG_Ver evaluates. The
        // order of the entries in toHash must match there as well.
        addKeys2(L, rv.ss[i][j], c_old, pk[i][j]);
        Hi = hash_to_point_key(pk[i][j]);
        addKeys3(R, rv.ss[i][j], Hi, c_old, Ip[j]);
        toHash[3 * j + 1] = pk[i][j];
        toHash[3 * j + 2] = L;
        toHash[3 * j + 3] = R;
      }
      for (size_t j = dsRows, ii = 0; j < rows; ++j, ++ii)
      {
        addKeys2(L, rv.ss[i][j], c_old, pk[i][j]);
        toHash[ndsRows + 2 * ii + 1] = pk[i][j];
        toHash[ndsRows + 2 * ii + 2] = L;
      }
      hwdev.mlsag_hash(toHash, c);
      c_old = c;
      i = (i + 1) % cols;
      if (i == 0)
        rv.cc = c_old;
    }
    // c_old is now the challenge for the signer's own column. The responses written here must turn
    // that challenge back into the points made from alpha, which closes the ring.
    hwdev.mlsag_sign(c_old, xx, alpha, rows, dsRows, rv.ss[index]);
    return rv;
  }

  // Runs the ring from column 0 with the stored challenge and accepts when it arrives back at the
  // same value. The shape checks come first, since the loops below index without checking. A ring
  // key that does not decode makes addKeys2 throw, so callers must be ready to catch.
  bool MLSAG_Ver(const key &message, const keyM &pk, const mgSig &rv, size_t dsRows)
  {
    const size_t cols = pk.size();
    CHECK_AND_ASSERT_MES(cols >= 2, false, "Signature must contain more than one public key");
    const size_t rows = pk[0].size();
    CHECK_AND_ASSERT_MES(rows >= 1, false, "Bad total row number");
    for (size_t i = 1; i < cols; ++i)
      CHECK_AND_ASSERT_MES(pk[i].size() == rows, false, "Bad public key matrix dimensions");
    CHECK_AND_ASSERT_MES(rv.II.size() == dsRows, false, "Wrong number of key images present");
    CHECK_AND_ASSERT_MES(rv.ss.size() == cols, false, "Bad scalar matrix dimensions");
    for (size_t i = 0; i < cols; ++i)
      CHECK_AND_ASSERT_MES(rv.ss[i].size() == rows, false, "Bad scalar matrix dimensions");
    CHECK_AND_ASSERT_MES(dsRows <= rows, false, "Non-double-spend rows cannot exceed total rows");
    // Responses must be below l. s and s + l give the same points, so without this one signature
    // could be written in several ways.
    for (size_t i = 0; i < rv.ss.size(); ++i)
      for (size_t j = 0; j < rv.ss[i].size(); ++j)
        CHECK_AND_ASSERT_MES(sc_check(rv.ss[i][j].bytes) == 0, false, "Bad signature scalar");
    CHECK_AND_ASSERT_MES(sc_check(rv.cc.bytes) == 0, false, "Bad initial signature hash");

    std::vector<ge_dsmp> Ip(dsRows);
    for (size_t j = 0; j < dsRows; ++j)
    {
      // With the neutral point as key image the term c·II would drop out of R, and the image would
      // say nothing about the key that signed.
      CHECK_AND_ASSERT_MES(!(rv.II[j] == identity()), false, "Bad key image");
      precomp(Ip[j], rv.II[j]);
    }
    const size_t ndsRows = 3 * dsRows;
    keyV toHash(1 + 3 * dsRows + 2 * (rows - dsRows));
    toHash[0] = message;
    key c = rv.cc, L, R;
    ge_p3 hash8_p3;
    ge_p2 R_p2;
    for (size_t i = 0; i < cols; ++i)
    {
      for (size_t j = 0; j < dsRows; ++j)
      {
        addKeys2(L, rv.ss[i][j], c, pk[i][j]);
        hash_to_p3(hash8_p3, pk[i][j]);
        ge_double_scalarmult_precomp_vartime(&R_p2, rv.ss[i][j].bytes, &hash8_p3, c.bytes, Ip[j]);
        ge_tobytes(R.bytes, &R_p2);
        toHash[3 * j + 1] = pk[i][j];
        toHash[3 * j + 2] = L;
        toHash[3 * j + 3] = R;
      }
      for (size_t j = dsRows, ii = 0; j < rows; ++j, ++ii)
      {
        addKeys2(L, rv.ss[i][j], c, pk[i][j]);
        toHash[ndsRows + 2 * ii + 1] = pk[i][j];
        toHash[ndsRows + 2 * ii + 2] = L;
      }
      // Must give the same value as the device's mlsag_hash did for the signer over the same
      // entries.
      c = hash_to_scalar_keyV(toHash);
      // A zero challenge would remove the keys from the next column's equations.
      CHECK_AND_ASSERT_MES(sc_isnonzero(c.bytes), false, "Bad signature hash");
    }
    // Both values are below l, one by the hash reduction and the other by the check above, so the
    // difference is zero exactly when they are equal.
    sc_sub(c.bytes, c.bytes, rv.cc.bytes);
    return !sc_isnonzero(c.bytes);
  }

  // --- CLSAG -----------------------------------------------------------------------------

  clsag CLSAG_Gen(const key &message, const keyV &P, const key &p, const keyV &C, const key &z, const keyV &C_nonzero,
                  const key &C_offset, const unsigned int l, hw::device &hwdev)
  {
    // P are the ring's destination keys, C_nonzero its commitments, and C those commitments minus
    // C_offset. p and z are the secret keys of P[l] and C[l]. That C matches C_nonzero and
    // C_offset is not checked here, but the verifier derives it that way, so a mismatch gives a
    // signature that fails.
    clsag sig;
    const size_t n = P.size();
    CHECK_AND_ASSERT_THROW_MES(n == C.size(), "Signing and commitment key vector sizes must match!");
    CHECK_AND_ASSERT_THROW_MES(n == C_nonzero.size(), "Signing and commitment key vector sizes must match!");
    CHECK_AND_ASSERT_THROW_MES(l < n, "Signing index out of range!");

    // This local H hides the amount generator of the same name: here it is the hash-to-point of
    // the signer's own key.
    const key H = hash_to_point_key(P[l]);
    key D;
    // The nonce. Together with a published response it would give away the secret keys, hence the
    // scrubbed holder.
    tools::scrubbed<key> a;
    key aG, aH;
    hwdev.clsag_prepare(p, z, sig.I, D, H, a, aG, aH);

    ge_dsmp I_precomp, D_precomp;
    precomp(I_precomp, sig.I);
    // The calculation uses the full D, while the signature stores D multiplied by the inverse of
    // 8. The verifier multiplies by 8 and gets this same point back.
    precomp(D_precomp, D);
    key inv_eight;
    memcpy(inv_eight.bytes, INV_EIGHT, 32);
    sig.D = scalarmultKey(D, inv_eight);

    key mu_P, mu_C;
    keyV c_to_hash;
    clsag_transcripts(
        n, [&](size_t i) -> const key & { return P[i]; }, [&](size_t i) -> const key & { return C_nonzero[i]; },
        sig.I, sig.D, C_offset, message, mu_P, mu_C, c_to_hash);
    // At the signer's own position the nonce points stand in for L and R; clsag_sign later finds
    // the response that reproduces them.
    c_to_hash[2 * n + 3] = aG;
    c_to_hash[2 * n + 4] = aH;
    key c;
    hwdev.clsag_hash(c_to_hash, c);

    // The challenge after the signer belongs to member l + 1, wrapping to 0. c1 is the challenge
    // for member 0, where the verifier starts. In a ring of one, i equals l at once: c1 is set
    // here and the loop does not run.
    uint32_t i = (static_cast<uint32_t>(l) + 1) % n;
    if (i == 0)
      sig.c1 = c;

    sig.s = keyV(n, key{});
    key c_new, L, R, c_p, c_c;
    ge_p3 Hi_p3;
    ge_dsmp P_precomp, C_precomp, H_precomp;
    while (i != l)
    {
      sig.s[i] = skGen();
      // The two coefficients fold the destination key and the commitment into one equation, so one
      // response per member is enough where an MLSAG needs one per row.
      sc_mul(c_p.bytes, mu_P.bytes, c.bytes);
      sc_mul(c_c.bytes, mu_C.bytes, c.bytes);

      precomp(P_precomp, P[i]);
      precomp(C_precomp, C[i]);
      // L = s·G + c_p·P + c_c·C, and below R = s·Hp(P) + c_p·I + c_c·D, where Hp is hash_to_p3.
      addKeysTripleBase(L, sig.s[i], c_p, P_precomp, c_c, C_precomp);

      hash_to_p3(Hi_p3, P[i]);
      ge_dsm_precomp(H_precomp, &Hi_p3);
      addKeysTriple(R, sig.s[i], H_precomp, c_p, I_precomp, c_c, D_precomp);

      // Only the last two entries change from one member to the next, so the vector is reused.
      c_to_hash[2 * n + 3] = L;
      c_to_hash[2 * n + 4] = R;
      hwdev.clsag_hash(c_to_hash, c_new);
      c = c_new;

      i = (i + 1) % n;
      if (i == 0)
        sig.c1 = c;
    }
    // Closes the ring: c is the challenge that reached the signer, and the response must satisfy
    // both equations for the nonce points hashed at the start.
    hwdev.clsag_sign(c, a, p, z, mu_P, mu_C, sig.s[l]);
    return sig;
  }

  clsag CLSAG_Gen(const key &message, const keyV &P, const key &p, const keyV &C, const key &z, const keyV &C_nonzero,
                  const key &C_offset, const unsigned int l)
  {
    return CLSAG_Gen(message, P, p, C, z, C_nonzero, C_offset, l, hw::get_device("default"));
  }

  void CLSAG_transcripts(const keyV &P, const keyV &C_nonzero, const key &I, const key &D, const key &C_offset,
                         const key &message, key &mu_P, key &mu_C, keyV &c_to_hash)
  {
    // The shared builder reads P and C_nonzero through one index, so their sizes must agree.
    CHECK_AND_ASSERT_THROW_MES(P.size() == C_nonzero.size(), "Signing and commitment key vector sizes must match!");
    clsag_transcripts(
        P.size(), [&](size_t i) -> const key & { return P[i]; }, [&](size_t i) -> const key & { return C_nonzero[i]; },
        I, D, C_offset, message, mu_P, mu_C, c_to_hash);
  }

  // --- ring signatures over RingCT members ------------------------------------------------

  mgSig proveRctMG(const key &message, const ctkeyM &pubs, const ctkeyV &inSk, const ctkeyV &outSk,
                   const ctkeyV &outPk, unsigned int index, const key &txnFeeKey, hw::device &hwdev)
  {
    // pubs is indexed [member][input]. The matrix gets one more row than there are inputs, holding
    // the sum of the input commitments minus the output commitments and the fee. In the real
    // column the amounts cancel when the transaction balances, and what is left is a multiple of G
    // whose secret key the signer knows.
    CHECK_AND_ASSERT_THROW_MES(!pubs.empty(), "Empty pubs");
    CHECK_AND_ASSERT_THROW_MES(!pubs[0].empty(), "Empty pubs");
    const size_t cols = pubs.size();
    const size_t rows = pubs[0].size();
    for (size_t i = 1; i < cols; ++i)
      CHECK_AND_ASSERT_THROW_MES(pubs[i].size() == rows, "pubs is not rectangular");
    CHECK_AND_ASSERT_THROW_MES(inSk.size() == rows, "Bad inSk size");
    CHECK_AND_ASSERT_THROW_MES(outSk.size() == outPk.size(), "Bad outSk/outPk size");

    keyV sk(rows + 1);
    wiped_keys wipe_sk(sk);
    keyM M(cols, keyV(rows + 1));
    // sk[rows] collects the input masks minus the output masks, the secret key of the extra row.
    sc_0(sk[rows].bytes);
    for (size_t i = 0; i < cols; ++i)
    {
      M[i][rows] = identity();
      for (size_t j = 0; j < rows; ++j)
      {
        M[i][j] = pubs[i][j].dest;
        addKeys(M[i][rows], M[i][rows], pubs[i][j].mask);
      }
    }
    for (size_t j = 0; j < rows; ++j)
    {
      sk[j] = inSk[j].dest;
      sc_add(sk[rows].bytes, sk[rows].bytes, inSk[j].mask.bytes);
    }
    for (size_t i = 0; i < cols; ++i)
    {
      for (size_t j = 0; j < outPk.size(); ++j)
        subKeys(M[i][rows], M[i][rows], outPk[j].mask);
      // The fee has no mask, so it is subtracted from the points but has no counterpart in
      // sk[rows].
      subKeys(M[i][rows], M[i][rows], txnFeeKey);
    }
    for (size_t j = 0; j < outPk.size(); ++j)
      sc_sub(sk[rows].bytes, sk[rows].bytes, outSk[j].mask.bytes);
    // dsRows = rows: the inputs get key images, while the extra row, number rows, is the one
    // without.
    return MLSAG_Gen(message, M, sk, index, rows, hwdev);
  }

  mgSig proveRctMGSimple(const key &message, const ctkeyV &pubs, const ctkey &inSk, const key &a, const key &Cout,
                         unsigned int index, hw::device &hwdev)
  {
    // One input against its pseudo output Cout, whose mask is a. Row 0 is the destination key and
    // row 1 the commitment minus Cout. If both commit to the same amount, the H parts cancel in
    // the real column and row 1 is (mask − a)·G.
    CHECK_AND_ASSERT_THROW_MES(!pubs.empty(), "Empty pubs");
    const size_t cols = pubs.size();
    keyV sk(2);
    wiped_keys wipe_sk(sk);
    keyM M(cols, keyV(2));
    for (size_t i = 0; i < cols; ++i)
    {
      M[i][0] = pubs[i].dest;
      subKeys(M[i][1], pubs[i].mask, Cout);
    }
    sk[0] = inSk.dest;
    sc_sub(sk[1].bytes, inSk.mask.bytes, a.bytes);
    // A single row with a key image: the commitment row is signed without one.
    return MLSAG_Gen(message, M, sk, index, 1, hwdev);
  }

  clsag proveRctCLSAGSimple(const key &message, const ctkeyV &pubs, const ctkey &inSk, const key &a,
                            const key &Cout, unsigned int index, hw::device &hwdev)
  {
    // Same statement as proveRctMGSimple. The original commitments are passed along with the
    // differences, because the transcript hashes the commitments and the offset while the
    // equations use the differences.
    CHECK_AND_ASSERT_THROW_MES(!pubs.empty(), "Empty pubs");
    const size_t n = pubs.size();
    keyV P(n), C(n), C_nonzero(n);
    for (size_t i = 0; i < n; ++i)
    {
      P[i] = pubs[i].dest;
      C_nonzero[i] = pubs[i].mask;
      subKeys(C[i], pubs[i].mask, Cout);
    }
    keyV sk(2);
    wiped_keys wipe_sk(sk);
    sk[0] = inSk.dest;
    sc_sub(sk[1].bytes, inSk.mask.bytes, a.bytes);
    return CLSAG_Gen(message, P, sk[0], C, sk[1], C_nonzero, Cout, index, hwdev);
  }

  bool verRctMG(const mgSig &mg, const ctkeyM &pubs, const ctkeyV &outPk, const key &txnFeeKey, const key &message)
  {
    PERF_TIMER(verRctMG);
    CHECK_AND_ASSERT_MES(!pubs.empty() && !pubs[0].empty(), false, "Empty pubs");
    const size_t cols = pubs.size();
    const size_t rows = pubs[0].size();
    for (size_t i = 1; i < cols; ++i)
      CHECK_AND_ASSERT_MES(pubs[i].size() == rows, false, "pubs is not rectangular");

    // The matrix must come out exactly as in proveRctMG, row for row, since its keys are hashed in
    // each column. Commitments that do not decode throw out of this function; verRct catches that.
    keyM M(cols, keyV(rows + 1));
    for (size_t i = 0; i < cols; ++i)
    {
      M[i][rows] = identity();
      for (size_t j = 0; j < rows; ++j)
      {
        M[i][j] = pubs[i][j].dest;
        addKeys(M[i][rows], M[i][rows], pubs[i][j].mask);
      }
    }
    for (size_t i = 0; i < cols; ++i)
    {
      for (size_t j = 0; j < outPk.size(); ++j)
        subKeys(M[i][rows], M[i][rows], outPk[j].mask);
      subKeys(M[i][rows], M[i][rows], txnFeeKey);
    }
    return MLSAG_Ver(message, M, mg, rows);
  }

  bool verRctMGSimple(const key &message, const mgSig &mg, const ctkeyV &pubs, const key &C)
  {
    try
    {
      PERF_TIMER(verRctMGSimple);
      CHECK_AND_ASSERT_MES(!pubs.empty(), false, "Empty pubs");
      const size_t cols = pubs.size();
      keyM M(cols, keyV(2));
      ge_p3 Cp3;
      // C is the same for the whole ring, so it is decoded and brought into cached form once,
      // before the loop.
      if (ge_frombytes_vartime(&Cp3, C.bytes) != 0)
      {
        MCERROR("verify", "point conv failed");
        return false;
      }
      ge_cached Ccached;
      ge_p3_to_cached(&Ccached, &Cp3);
      ge_p1p1 p1;
      ge_p3 p3;
      for (size_t i = 0; i < cols; ++i)
      {
        M[i][0] = pubs[i].dest;
        if (ge_frombytes_vartime(&p3, pubs[i].mask.bytes) != 0)
        {
          MCERROR("verify", "point conv failed");
          return false;
        }
        // Row 1 is the member's commitment minus the pseudo output, as in proveRctMGSimple. It is
        // encoded again because MLSAG_Ver takes and hashes keys.
        ge_sub(&p1, &p3, &Ccached);
        ge_p1p1_to_p3(&p3, &p1);
        ge_p3_tobytes(M[i][1].bytes, &p3);
      }
      return MLSAG_Ver(message, M, mg, 1);
    }
    catch (...)
    {
      return false;
    }
  }

  bool verRctCLSAGSimple(const key &message, const clsag &sig, const ctkeyV &pubs, const key &C_offset)
  {
    try
    {
      PERF_TIMER(verRctCLSAGSimple);
      const size_t n = pubs.size();

      // The size checks protect the indexing below, and the range checks on s and c1 allow one
      // encoding per scalar. The neutral point is refused as key image because its term would
      // vanish from R.
      CHECK_AND_ASSERT_MES(n >= 1, false, "Empty pubs");
      CHECK_AND_ASSERT_MES(n == sig.s.size(), false, "Signature scalar vector is the wrong size!");
      for (size_t i = 0; i < n; ++i)
        CHECK_AND_ASSERT_MES(sc_check(sig.s[i].bytes) == 0, false, "Bad signature scalar!");
      CHECK_AND_ASSERT_MES(sc_check(sig.c1.bytes) == 0, false, "Bad signature commitment!");
      CHECK_AND_ASSERT_MES(!(sig.I == identity()), false, "Bad key image!");

      ge_p3 C_offset_p3;
      CHECK_AND_ASSERT_MES(ge_frombytes_vartime(&C_offset_p3, C_offset.bytes) == 0, false, "point conv failed");
      ge_cached C_offset_cached;
      ge_p3_to_cached(&C_offset_cached, &C_offset_p3);

      // D is stored divided by 8; multiplying back also clears any small
      // order part a forger could hide in it.
      const key D_8 = scalarmult8(sig.D);
      // An identity here would drop the commitment's term from R. The test is made on the
      // multiplied value, so a small-order sig.D is caught too.
      CHECK_AND_ASSERT_MES(!(D_8 == identity()), false, "Bad auxiliary key image!");
      ge_dsmp I_precomp, D_precomp;
      precomp(I_precomp, sig.I);
      precomp(D_precomp, D_8);

      key mu_P, mu_C;
      keyV c_to_hash;
      // Takes the stored sig.D and the unchanged ring masks, as the signer did, not D_8 or the
      // differences.
      clsag_transcripts(
          n, [&](size_t i) -> const key & { return pubs[i].dest; },
          [&](size_t i) -> const key & { return pubs[i].mask; }, sig.I, sig.D, C_offset, message, mu_P, mu_C,
          c_to_hash);

      // The walk begins at member 0 with c1 and needs no knowledge of where the signer sits.
      key c = sig.c1, c_p, c_c;
      ge_dsmp P_precomp, C_precomp, H_precomp;
      ge_p3 hash8_p3, temp_p3;
      ge_p1p1 temp_p1;
      ge_p2 out;
      for (size_t i = 0; i < n; ++i)
      {
        sc_mul(c_p.bytes, mu_P.bytes, c.bytes);
        sc_mul(c_c.bytes, mu_C.bytes, c.bytes);

        precomp(P_precomp, pubs[i].dest);
        CHECK_AND_ASSERT_MES(ge_frombytes_vartime(&temp_p3, pubs[i].mask.bytes) == 0, false, "point conv failed");
        // The difference is formed here from the ring's own commitment, so a signer cannot supply
        // another one.
        ge_sub(&temp_p1, &temp_p3, &C_offset_cached);
        ge_p1p1_to_p3(&temp_p3, &temp_p1);
        ge_dsm_precomp(C_precomp, &temp_p3);

        ge_triple_scalarmult_base_vartime(&out, sig.s[i].bytes, c_p.bytes, P_precomp, c_c.bytes, C_precomp);
        // L, and below R, are encoded straight into the last two places of the round input, ready
        // for hashing.
        ge_tobytes(c_to_hash[2 * n + 3].bytes, &out);

        hash_to_p3(hash8_p3, pubs[i].dest);
        ge_dsm_precomp(H_precomp, &hash8_p3);
        ge_triple_scalarmult_precomp_vartime(&out, sig.s[i].bytes, H_precomp, c_p.bytes, I_precomp, c_c.bytes,
                                             D_precomp);
        ge_tobytes(c_to_hash[2 * n + 4].bytes, &out);

        c = hash_to_scalar_keyV(c_to_hash);
        // With c = 0 both c_p and c_c would be 0 and the next member's keys would not count.
        CHECK_AND_ASSERT_MES(sc_isnonzero(c.bytes), false, "Bad signature hash");
      }
      // The ring closes when the challenge after the last member is c1 again; both are reduced, so
      // a zero difference means equality.
      sc_sub(c.bytes, c.bytes, sig.c1.bytes);
      return !sc_isnonzero(c.bytes);
    }
    catch (...)
    {
      return false;
    }
  }

  // --- message ------------------------------------------------------------------------------

  key get_pre_mlsag_hash(const rctSig &rv, hw::device &hwdev)
  {
    // The signed message is built from three hashes: the caller's message, the serialized base
    // part and the range proofs. Signer and verifier both come through here, so the order of the
    // fields below is part of the format and must not change.
    keyV hashes;
    hashes.reserve(3);
    hashes.push_back(rv.message);
    CHECK_AND_ASSERT_THROW_MES(!rv.mixRing.empty(), "Empty mixRing");
    const bool simple = rv.type >= rct_type_simple && rv.type <= rct_type_bulletproof_plus;
    // The ring matrix is laid out in two ways. Simple types have one ring per input, so its outer
    // size counts the inputs; the full type has one column per ring member, and the size of a
    // column counts them. This is why an empty mixRing is refused first.
    const size_t inputs = simple ? rv.mixRing.size() : rv.mixRing[0].size();
    const size_t outputs = rv.ecdhInfo.size();

    std::stringstream ss;
    binary_archive<true> ba(ss);
    // The writer only reads the signature; it takes it by reference because
    // the same code also reads signatures in.
    const bool written = const_cast<rctSig &>(rv).serialize_rctsig_base(ba, inputs, outputs);
    CHECK_AND_ASSERT_THROW_MES(written && ss.good(), "Failed to serialize rctSigBase");
    const std::string blob = ss.str();
    key h;
    cn_fast_hash_bytes(h, blob.data(), blob.size());
    hashes.push_back(h);

    keyV kv;
    if (rv.type == rct_type_bulletproof || rv.type == rct_type_bulletproof2 || rv.type == rct_type_clsag)
    {
      // The 9 single fields plus L and R with 6 entries each, as in a proof of one amount. It is
      // only a reservation; an aggregated proof has more rounds and the vector grows.
      kv.reserve((6 * 2 + 9) * rv.p.bulletproofs.size());
      for (const Bulletproof &p : rv.p.bulletproofs)
      {
        // V is left out: it repeats the output commitments already hashed.
        kv.push_back(p.A);
        kv.push_back(p.S);
        kv.push_back(p.T1);
        kv.push_back(p.T2);
        kv.push_back(p.taux);
        kv.push_back(p.mu);
        kv.insert(kv.end(), p.L.begin(), p.L.end());
        kv.insert(kv.end(), p.R.begin(), p.R.end());
        kv.push_back(p.a);
        kv.push_back(p.b);
        kv.push_back(p.t);
      }
    }
    else if (rv.type == rct_type_bulletproof_plus)
    {
      // As above with the 6 single fields of this proof type. Its V is left out here as well.
      kv.reserve((6 * 2 + 6) * rv.p.bulletproofs_plus.size());
      for (const BulletproofPlus &p : rv.p.bulletproofs_plus)
      {
        kv.push_back(p.A);
        kv.push_back(p.A1);
        kv.push_back(p.B);
        kv.push_back(p.r1);
        kv.push_back(p.s1);
        kv.push_back(p.d1);
        kv.insert(kv.end(), p.L.begin(), p.L.end());
        kv.insert(kv.end(), p.R.begin(), p.R.end());
      }
    }
    else
    {
      // s0, s1 and Ci have 64 keys each and ee is one more, 193 keys per proof.
      kv.reserve((64 * 3 + 1) * rv.p.rangeSigs.size());
      for (const rangeSig &r : rv.p.rangeSigs)
      {
        kv.insert(kv.end(), r.asig.s0, r.asig.s0 + 64);
        kv.insert(kv.end(), r.asig.s1, r.asig.s1 + 64);
        kv.push_back(r.asig.ee);
        kv.insert(kv.end(), r.Ci, r.Ci + 64);
      }
    }
    hashes.push_back(cn_fast_hash_keyV(kv));
    key prehash;
    // The device makes the final hash. It gets the serialized base and the output keys beside the
    // three hashes.
    hwdev.mlsag_prehash(blob, inputs, outputs, hashes, rv.outPk, prehash);
    return prehash;
  }

  // --- construction -------------------------------------------------------------------------

  void genRandomRingMember(ctkey &member)
  {
    // Two unrelated random points: the member is well formed, but nobody holds its secret keys.
    member.mask = pointGen();
    member.dest = pointGen();
  }

  rctSig genRct(const key &message, const ctkeyV &inSk, const keyV &destinations, const std::vector<cvn_amount> &amounts,
                const ctkeyM &mixRing, const keyV &amount_keys, unsigned int index, ctkeyV &outSk,
                const RCTConfig &rct_config, hw::device &hwdev)
  {
    (void)rct_config;
    // One amount more than destinations is allowed: the last one is then the fee. Three amounts
    // for two destinations make amounts[2] the fee; with equal counts txnFee keeps its initial
    // value.
    CHECK_AND_ASSERT_THROW_MES(amounts.size() == destinations.size() || amounts.size() == destinations.size() + 1,
                               "Different number of amounts/destinations");
    CHECK_AND_ASSERT_THROW_MES(amount_keys.size() == destinations.size(), "Different number of amount_keys/destinations");
    CHECK_AND_ASSERT_THROW_MES(index < mixRing.size(), "Bad index into mixRing");
    for (size_t n = 0; n < mixRing.size(); ++n)
      CHECK_AND_ASSERT_THROW_MES(mixRing[n].size() == inSk.size(), "Bad mixRing size");
    CHECK_AND_ASSERT_THROW_MES(inSk.size() < 2, "genRct is not suitable for 2+ rings");

    rctSig rv;
    rv.type = rct_type_full;
    rv.message = message;
    rv.outPk.resize(destinations.size());
    rv.p.rangeSigs.resize(destinations.size());
    rv.ecdhInfo.resize(destinations.size());
    outSk.resize(destinations.size());
    for (size_t i = 0; i < destinations.size(); ++i)
    {
      rv.outPk[i].dest = destinations[i];
      // proveRange also produces the commitment and the mask, so it has to run before the mask is
      // copied into ecdhInfo and encrypted there in place.
      rv.p.rangeSigs[i] = proveRange(rv.outPk[i].mask, outSk[i].mask, amounts[i]);
      rv.ecdhInfo[i].mask = outSk[i].mask;
      rv.ecdhInfo[i].amount = d2h(amounts[i]);
      hwdev.ecdhEncode(rv.ecdhInfo[i], amount_keys[i], false);
    }
    if (amounts.size() > destinations.size())
      rv.txnFee = amounts[destinations.size()];
    const key txnFeeKey = fee_key(rv.txnFee);
    rv.mixRing = mixRing;
    // The hash covers outputs, encrypted amounts, fee and range proofs, and reads the ring's
    // dimensions, so these must be in place first. The ring signature comes last, as it signs this
    // hash.
    const key full_message = get_pre_mlsag_hash(rv, hwdev);
    rv.p.MGs.push_back(proveRctMG(full_message, rv.mixRing, inSk, outSk, rv.outPk, index, txnFeeKey, hwdev));
    return rv;
  }

  rctSig genRct(const key &message, const ctkeyV &inSk, const ctkeyV &inPk, const keyV &destinations,
                const std::vector<cvn_amount> &amounts, const keyV &amount_keys, const int mixin,
                const RCTConfig &rct_config, hw::device &hwdev)
  {
    CHECK_AND_ASSERT_THROW_MES(mixin >= 1, "mixin must be at least 1");
    const unsigned int index = random_position(static_cast<cvn_amount>(mixin));
    // mixin decoys plus the real column. A column holds one key pair per input, so the real one is
    // inPk as a whole.
    ctkeyM mixRing(static_cast<size_t>(mixin) + 1);
    for (size_t i = 0; i < mixRing.size(); ++i)
    {
      if (i == index)
        mixRing[i] = inPk;
      else
      {
        mixRing[i].resize(inPk.size());
        for (size_t j = 0; j < inPk.size(); ++j)
          genRandomRingMember(mixRing[i][j]);
      }
    }
    ctkeyV outSk;
    return genRct(message, inSk, destinations, amounts, mixRing, amount_keys, index, outSk, rct_config, hwdev);
  }

  rctSig genRctSimple(const key &message, const ctkeyV &inSk, const keyV &destinations,
                      const std::vector<cvn_amount> &inamounts, const std::vector<cvn_amount> &outamounts,
                      cvn_amount txnFee, const ctkeyM &mixRing, const keyV &amount_keys,
                      const std::vector<unsigned int> &index, ctkeyV &outSk, const RCTConfig &rct_config,
                      hw::device &hwdev)
  {
    const bool bulletproof_or_plus = rct_config.range_proof_type > 0;
    // The last pseudo output is addressed as m − 1 further down, which needs at least one input.
    CHECK_AND_ASSERT_THROW_MES(!inamounts.empty(), "Empty inamounts");
    CHECK_AND_ASSERT_THROW_MES(inamounts.size() == inSk.size(), "Different number of inamounts/inSk");
    CHECK_AND_ASSERT_THROW_MES(outamounts.size() == destinations.size(), "Different number of amounts/destinations");
    CHECK_AND_ASSERT_THROW_MES(amount_keys.size() == destinations.size(), "Different number of amount_keys/destinations");
    CHECK_AND_ASSERT_THROW_MES(index.size() == inSk.size(), "Different number of index/inSk");
    CHECK_AND_ASSERT_THROW_MES(mixRing.size() == inSk.size(), "Different number of mixRing/inSk");
    for (size_t n = 0; n < mixRing.size(); ++n)
      CHECK_AND_ASSERT_THROW_MES(index[n] < mixRing[n].size(), "Bad index into mixRing");

    rctSig rv;
    if (!bulletproof_or_plus)
      rv.type = rct_type_simple;
    else
    {
      // Version 0 selects the same type as 4, so a config left at 0 gets Bulletproof+. The other
      // versions map to the older types, and an unknown one throws before anything is proved.
      switch (rct_config.bp_version)
      {
      case 0:
      case 4:
        rv.type = rct_type_bulletproof_plus;
        break;
      case 1:
        rv.type = rct_type_bulletproof;
        break;
      case 2:
        rv.type = rct_type_bulletproof2;
        break;
      case 3:
        rv.type = rct_type_clsag;
        break;
      default:
        ASSERT_MES_AND_THROW("Unsupported BP version: " << rct_config.bp_version);
      }
    }
    rv.message = message;
    rv.outPk.resize(destinations.size());
    if (!bulletproof_or_plus)
      rv.p.rangeSigs.resize(destinations.size());
    rv.ecdhInfo.resize(destinations.size());
    outSk.resize(destinations.size());

    // The Borromean proofs are made per output here; the Bulletproof types wait until all
    // destinations are set and are then proved in batches by prove_outputs. Both ways fill the
    // masks of outPk and outSk that the code below relies on.
    for (size_t i = 0; i < destinations.size(); ++i)
    {
      rv.outPk[i].dest = destinations[i];
      if (!bulletproof_or_plus)
        rv.p.rangeSigs[i] = proveRange(rv.outPk[i].mask, outSk[i].mask, outamounts[i]);
    }
    if (bulletproof_or_plus)
      prove_outputs(rv, outSk, outamounts, amount_keys, rct_config, hwdev);

    // The two mask sums are as secret as the masks: their difference is the
    // last pseudo-output's mask. Wiped on every way out, a throwing device
    // call included.
    key sumout{}, sumpouts{};
    auto wipe_sums = larch::misc_utils::make_call_befor_die([&sumout, &sumpouts] {
      memwipe(sumout.bytes, sizeof(sumout.bytes));
      memwipe(sumpouts.bytes, sizeof(sumpouts.bytes));
    });
    // decodeRctSimple derives this flag from the type in the same way; if the two differed, the
    // receiver could not read the amount.
    const bool compact = rv.type >= rct_type_bulletproof2;
    for (size_t i = 0; i < outSk.size(); ++i)
    {
      sc_add(sumout.bytes, outSk[i].mask.bytes, sumout.bytes);
      // ecdhEncode works in place, so the plain mask and amount are written first and overwritten
      // by their encrypted form.
      rv.ecdhInfo[i].mask = outSk[i].mask;
      rv.ecdhInfo[i].amount = d2h(outamounts[i]);
      hwdev.ecdhEncode(rv.ecdhInfo[i], amount_keys[i], compact);
    }

    rv.txnFee = txnFee;
    rv.mixRing = mixRing;
    // The place depends on the type and must agree with pseudo_outs_of, which the verifiers read
    // through.
    keyV &pseudoOuts = bulletproof_or_plus ? rv.p.pseudoOuts : rv.pseudoOuts;
    const size_t m = inamounts.size();
    pseudoOuts.resize(m);
    if (is_rct_clsag(rv.type))
      rv.p.CLSAGs.resize(m);
    else
      rv.p.MGs.resize(m);

    // The pseudo-output masks sum to the output masks, so the commitments
    // balance exactly when the amounts do.
    keyV a(m);
    wiped_keys wipe_a(a);
    // Writing the condition as i + 1 < m leaves out the last input, whose mask is not free. With m
    // = 3, a[0] and a[1] are random and a[2] = sumout − a[0] − a[1]; with m = 1 the single mask
    // equals sumout.
    for (size_t i = 0; i + 1 < m; ++i)
    {
      skGen(a[i]);
      sc_add(sumpouts.bytes, a[i].bytes, sumpouts.bytes);
      genC(pseudoOuts[i], a[i], inamounts[i]);
    }
    sc_sub(a[m - 1].bytes, sumout.bytes, sumpouts.bytes);
    genC(pseudoOuts[m - 1], a[m - 1], inamounts[m - 1]);

    // Taken after the outputs, proofs, fee and pseudo outputs are in place; changing one of the
    // hashed fields afterwards would make the signatures fail.
    const key full_message = get_pre_mlsag_hash(rv, hwdev);

    for (size_t i = 0; i < m; ++i)
    {
      if (is_rct_clsag(rv.type))
      {
        if (hwdev.get_mode() == hw::device::TRANSACTION_CREATE_FAKE)
        {
          clsag &placeholder = rv.p.CLSAGs[i];
          // One response per ring member, as in a real CLSAG, so the size comes out right without
          // a signature being made.
          placeholder.s.assign(rv.mixRing[i].size(), identity());
          placeholder.c1 = placeholder.I = placeholder.D = identity();
        }
        else
          rv.p.CLSAGs[i] =
              proveRctCLSAGSimple(full_message, rv.mixRing[i], inSk[i], a[i], pseudoOuts[i], index[i], hwdev);
      }
      else
        rv.p.MGs[i] = proveRctMGSimple(full_message, rv.mixRing[i], inSk[i], a[i], pseudoOuts[i], index[i], hwdev);
    }
    return rv;
  }

  rctSig genRctSimple(const key &message, const ctkeyV &inSk, const ctkeyV &inPk, const keyV &destinations,
                      const std::vector<cvn_amount> &inamounts, const std::vector<cvn_amount> &outamounts,
                      const keyV &amount_keys, cvn_amount txnFee, unsigned int mixin, const RCTConfig &rct_config,
                      hw::device &hwdev)
  {
    CHECK_AND_ASSERT_THROW_MES(mixin >= 1, "mixin must be at least 1");
    // Each input has its own ring and its own random position, unlike genRct, where one position
    // serves for all rows.
    std::vector<unsigned int> index(inPk.size(), 0);
    ctkeyM mixRing(inPk.size());
    for (size_t i = 0; i < inPk.size(); ++i)
    {
      mixRing[i].resize(static_cast<size_t>(mixin) + 1);
      index[i] = random_position(mixin);
      for (size_t j = 0; j < mixRing[i].size(); ++j)
      {
        if (j == index[i])
          mixRing[i][j] = inPk[i];
        else
          genRandomRingMember(mixRing[i][j]);
      }
    }
    ctkeyV outSk;
    return genRctSimple(message, inSk, destinations, inamounts, outamounts, txnFee, mixRing, amount_keys, index, outSk,
                        rct_config, hwdev);
  }

  // --- verification -------------------------------------------------------------------------

  bool verRct(const rctSig &rv, bool semantics)
  {
    // The flag selects one half: true checks sizes and range proofs, false checks the ring
    // signature. Neither implies the other, so a caller needs both results. The balance of a full
    // signature is covered by the extra row of its MG.
    PERF_TIMER(verRct);
    CHECK_AND_ASSERT_MES(rv.type == rct_type_full, false, "verRct called on non-full rctSig");
    try
    {
      if (semantics)
      {
        CHECK_AND_ASSERT_MES(rv.outPk.size() == rv.p.rangeSigs.size(), false,
                             "Mismatched sizes of outPk and rv.p.rangeSigs");
        CHECK_AND_ASSERT_MES(rv.outPk.size() == rv.ecdhInfo.size(), false, "Mismatched sizes of outPk and rv.ecdhInfo");
        CHECK_AND_ASSERT_MES(rv.p.MGs.size() == 1, false, "full rctSig has not one MG");

        // One byte per job: neighbouring flags must not share a word that
        // two workers write.
        std::vector<uint8_t> results(rv.outPk.size(), 0);
        // The results vector is declared before the waiter and so outlives it, and the jobs refer
        // to it and to rv. Returning through all_jobs_passed waits for them before the flags are
        // read.
        tools::threadpool &tpool = tools::threadpool::compute_instance();
        tools::threadpool::waiter waiter(tpool);
        for (size_t i = 0; i < rv.outPk.size(); i++)
          tpool.submit(
              &waiter, [&, i] { results[i] = verRange(rv.outPk[i].mask, rv.p.rangeSigs[i]); }, false);
        return all_jobs_passed(waiter, results, "Range proof verified failed for proof ");
      }

      // Without its signature the check has nothing to read; the semantic
      // half would have refused such a signature.
      CHECK_AND_ASSERT_MES(!rv.p.MGs.empty(), false, "full rctSig has not one MG");
      const key txnFeeKey = fee_key(rv.txnFee);
      // The message is recomputed from the signature itself, so a change to a hashed field shows
      // up as a ring signature that fails.
      const key message = get_pre_mlsag_hash(rv, hw::get_device("default"));
      const bool mgVerd = verRctMG(rv.p.MGs[0], rv.mixRing, rv.outPk, txnFeeKey, message);
      if (!mgVerd)
        MINFO("MG signature verification failed");
      return mgVerd;
    }
    catch (const std::exception &e)
    {
      MINFO("Error in verRct: " << e.what());
      return false;
    }
    catch (...)
    {
      MINFO("Error in verRct, but not an actual exception");
      return false;
    }
  }

  bool verRctSemanticsSimple(const std::vector<const rctSig *> &rvv)
  {
    try
    {
      PERF_TIMER(verRctSemanticsSimple);

      // The first pass checks the shapes and counts the Borromean proofs over the whole batch. The
      // flags need their final size before a job starts, as growing the vector would move it under
      // running jobs.
      size_t max_non_bp_proofs = 0;
      for (const rctSig *rvp : rvv)
      {
        CHECK_AND_ASSERT_MES(rvp, false, "rctSig pointer is NULL");
        const rctSig &rv = *rvp;
        CHECK_AND_ASSERT_MES(is_rct_simple(rv.type), false, "verRctSemanticsSimple called on non simple rctSig");
        const bool bulletproof = is_rct_bulletproof(rv.type);
        const bool bulletproof_plus = is_rct_bulletproof_plus(rv.type);
        if (bulletproof || bulletproof_plus)
        {
          if (bulletproof_plus)
            CHECK_AND_ASSERT_MES(rv.outPk.size() == n_bulletproof_plus_amounts(rv.p.bulletproofs_plus), false,
                                 "Mismatched sizes of outPk and bulletproofs_plus");
          else
            CHECK_AND_ASSERT_MES(rv.outPk.size() == n_bulletproof_amounts(rv.p.bulletproofs), false,
                                 "Mismatched sizes of outPk and bulletproofs");
          // Signatures of the other kind must be absent, and pseudo outputs may sit in one place
          // only. Otherwise a signature could carry data that no later check reads.
          if (is_rct_clsag(rv.type))
          {
            CHECK_AND_ASSERT_MES(rv.p.MGs.empty(), false, "MGs are not empty for CLSAG");
            CHECK_AND_ASSERT_MES(rv.p.pseudoOuts.size() == rv.p.CLSAGs.size(), false,
                                 "Mismatched sizes of rv.p.pseudoOuts and rv.p.CLSAGs");
          }
          else
          {
            CHECK_AND_ASSERT_MES(rv.p.CLSAGs.empty(), false, "CLSAGs are not empty for MLSAG");
            CHECK_AND_ASSERT_MES(rv.p.pseudoOuts.size() == rv.p.MGs.size(), false,
                                 "Mismatched sizes of rv.p.pseudoOuts and rv.p.MGs");
          }
          CHECK_AND_ASSERT_MES(rv.pseudoOuts.empty(), false, "rv.pseudoOuts is not empty");
        }
        else
        {
          CHECK_AND_ASSERT_MES(rv.outPk.size() == rv.p.rangeSigs.size(), false,
                               "Mismatched sizes of outPk and rv.p.rangeSigs");
          CHECK_AND_ASSERT_MES(rv.pseudoOuts.size() == rv.p.MGs.size(), false,
                               "Mismatched sizes of rv.pseudoOuts and rv.p.MGs");
          CHECK_AND_ASSERT_MES(rv.p.pseudoOuts.empty(), false, "rv.p.pseudoOuts is not empty");
        }
        CHECK_AND_ASSERT_MES(rv.outPk.size() == rv.ecdhInfo.size(), false, "Mismatched sizes of outPk and rv.ecdhInfo");
        if (!bulletproof && !bulletproof_plus)
          max_non_bp_proofs += rv.p.rangeSigs.size();
      }

      // Declared before the waiter: the waiter's destruction waits for any
      // job still running, and the jobs write these flags.
      std::vector<uint8_t> results(max_non_bp_proofs, 0);
      std::vector<const Bulletproof *> proofs;
      std::vector<const BulletproofPlus *> proofs_plus;
      tools::threadpool &tpool = tools::threadpool::compute_instance();
      tools::threadpool::waiter waiter(tpool);
      // Position of a signature's first flag. With two Borromean signatures of 2 and 3 outputs,
      // the second one uses flags 2 to 4. The jobs capture it by value because it moves on while
      // they run.
      size_t offset = 0;
      for (const rctSig *rvp : rvv)
      {
        const rctSig &rv = *rvp;
        const keyV &pseudoOuts = pseudo_outs_of(rv);

        keyV masks(rv.outPk.size());
        for (size_t i = 0; i < rv.outPk.size(); i++)
          masks[i] = rv.outPk[i].mask;
        // The balance: pseudo outputs must equal outputs plus fee·H. The masks were chosen to
        // cancel, so equality of these sums means that the amounts agree. A commitment that does
        // not decode throws and ends in the handler below.
        const key sumOutpks = addKeys(addKeys(masks), fee_key(rv.txnFee));
        const key sumPseudoOuts = addKeys(pseudoOuts);
        if (!equalKeys(sumPseudoOuts, sumOutpks))
        {
          MINFO("Sum check failed");
          // Jobs from earlier signatures in the batch may still be running and writing to results,
          // so an early return waits for them first.
          waiter.wait();
          return false;
        }

        // Bulletproofs are collected as pointers into the caller's signatures and verified
        // together after the loop, which is cheaper than one by one. A failure therefore does not
        // tell which signature was bad.
        if (is_rct_bulletproof_plus(rv.type))
          for (const BulletproofPlus &proof : rv.p.bulletproofs_plus)
            proofs_plus.push_back(&proof);
        else if (is_rct_bulletproof(rv.type))
          for (const Bulletproof &proof : rv.p.bulletproofs)
            proofs.push_back(&proof);
        else
        {
          for (size_t i = 0; i < rv.p.rangeSigs.size(); i++)
            tpool.submit(
                &waiter, [&results, rvp, i, offset] { results[i + offset] = verRange(rvp->outPk[i].mask, rvp->p.rangeSigs[i]); },
                false);
          offset += rv.p.rangeSigs.size();
        }
      }

      // The batched Bulletproof checks run here while the workers take the
      // Borromean ones.
      if (!proofs_plus.empty() && !verify_batch(bulletproof_plus_VERIFY, proofs_plus))
      {
        MINFO("Aggregate range proof verified failed");
        waiter.wait();
        return false;
      }
      if (!proofs.empty() && !verify_batch(bulletproof_VERIFY, proofs))
      {
        MINFO("Aggregate range proof verified failed");
        waiter.wait();
        return false;
      }

      return all_jobs_passed(waiter, results, "Range proof verified failed for proof ");
    }
    catch (const std::exception &e)
    {
      MINFO("Error in verRctSemanticsSimple: " << e.what());
      return false;
    }
    catch (...)
    {
      MINFO("Error in verRctSemanticsSimple, but not an actual exception");
      return false;
    }
  }

  bool verRctSemanticsSimple(const rctSig &rv)
  {
    // A batch of one; here a failure does point to the signature.
    return verRctSemanticsSimple(std::vector<const rctSig *>(1, &rv));
  }

  bool verRctNonSemanticsSimple(const rctSig &rv)
  {
    try
    {
      PERF_TIMER(verRctNonSemanticsSimple);

      CHECK_AND_ASSERT_MES(is_rct_simple(rv.type), false, "verRctNonSemanticsSimple called on non simple rctSig");
      const bool bulletproof = is_rct_bulletproof(rv.type) || is_rct_bulletproof_plus(rv.type);
      if (bulletproof)
        CHECK_AND_ASSERT_MES(rv.p.pseudoOuts.size() == rv.mixRing.size(), false,
                             "Mismatched sizes of rv.p.pseudoOuts and mixRing");
      else
        CHECK_AND_ASSERT_MES(rv.pseudoOuts.size() == rv.mixRing.size(), false,
                             "Mismatched sizes of rv.pseudoOuts and mixRing");
      // Every ring needs its own signature: a caller that skipped the semantic
      // half must not make the jobs read past the list.
      if (is_rct_clsag(rv.type))
        CHECK_AND_ASSERT_MES(rv.p.CLSAGs.size() == rv.mixRing.size(), false,
                             "Mismatched sizes of rv.p.CLSAGs and mixRing");
      else
        CHECK_AND_ASSERT_MES(rv.p.MGs.size() == rv.mixRing.size(), false, "Mismatched sizes of rv.p.MGs and mixRing");

      // Hashed once and shared by the jobs: the inputs of one transaction sign the same message.
      const key message = get_pre_mlsag_hash(rv, hw::get_device("default"));
      const keyV &pseudoOuts = pseudo_outs_of(rv);

      std::vector<uint8_t> results(rv.mixRing.size(), 0);
      tools::threadpool &tpool = tools::threadpool::compute_instance();
      tools::threadpool::waiter waiter(tpool);
      // One job per input, each with its own ring, signature and pseudo output. The variables
      // captured by reference are declared before the waiter and stay alive until it has finished.
      for (size_t i = 0; i < rv.mixRing.size(); i++)
      {
        tpool.submit(
            &waiter,
            [&rv, &results, &message, &pseudoOuts, i] {
              if (is_rct_clsag(rv.type))
                results[i] = verRctCLSAGSimple(message, rv.p.CLSAGs[i], rv.mixRing[i], pseudoOuts[i]);
              else
                results[i] = verRctMGSimple(message, rv.p.MGs[i], rv.mixRing[i], pseudoOuts[i]);
            },
            false);
      }
      return all_jobs_passed(waiter, results, "verRctMGSimple/verRctCLSAGSimple failed for input ");
    }
    catch (const std::exception &e)
    {
      MINFO("Error in verRctNonSemanticsSimple: " << e.what());
      return false;
    }
    catch (...)
    {
      MINFO("Error in verRctNonSemanticsSimple, but not an actual exception");
      return false;
    }
  }

  // --- decoding ---------------------------------------------------------------------------------

  namespace
  {
    cvn_amount decode_output(const rctSig &rv, const key &sk, unsigned int i, key &mask, bool compact,
                             hw::device &hwdev)
    {
      CHECK_AND_ASSERT_THROW_MES(i < rv.ecdhInfo.size(), "Bad index");
      CHECK_AND_ASSERT_THROW_MES(rv.outPk.size() == rv.ecdhInfo.size(), "Mismatched sizes of rv.outPk and rv.ecdhInfo");
      // The device decodes in place, so it works on a copy and the signature keeps its encrypted
      // tuple.
      tools::scrubbed<ecdhTuple> ecdh_info(rv.ecdhInfo[i]);
      hwdev.ecdhDecode(ecdh_info, sk, compact);
      mask = ecdh_info.mask;
      const key &amount = ecdh_info.amount;
      const key &C = rv.outPk[i].mask;
      // commit_amount_key takes scalars below l, so both values are checked before it is called. A
      // wrong key usually shows up in one of these checks or in the comparison below.
      CHECK_AND_ASSERT_THROW_MES(sc_check(mask.bytes) == 0, "warning, bad ECDH mask");
      CHECK_AND_ASSERT_THROW_MES(sc_check(amount.bytes) == 0, "warning, bad ECDH amount");
      const key Ctmp = commit_amount_key(mask, amount);
      // Encrypted amounts are not covered by the range proof, so a sender could write another
      // number there. Recomputing the commitment ensures that the amount and mask returned do open
      // the output.
      CHECK_AND_ASSERT_THROW_MES(equalKeys(C, Ctmp), "warning, amount decoded incorrectly, will be unable to spend");
      return key_to_amount(amount);
    }
  }

  cvn_amount decodeRct(const rctSig &rv, const key &sk, unsigned int i, key &mask, hw::device &hwdev)
  {
    // A signature of another type returns 0, while a bad index or a failed decoding throws. A
    // caller that must tell a zero amount from a wrong type has to look at rv.type.
    CHECK_AND_ASSERT_MES(rv.type == rct_type_full, 0, "decodeRct called on non-full rctSig");
    return decode_output(rv, sk, i, mask, false, hwdev);
  }

  cvn_amount decodeRct(const rctSig &rv, const key &sk, unsigned int i, hw::device &hwdev)
  {
    key mask;
    return decodeRct(rv, sk, i, mask, hwdev);
  }

  cvn_amount decodeRctSimple(const rctSig &rv, const key &sk, unsigned int i, key &mask, hw::device &hwdev)
  {
    CHECK_AND_ASSERT_MES(is_rct_simple(rv.type), 0, "decodeRct called on non simple rctSig");
    // The counterpart of the flag in genRctSimple: from rct_type_bulletproof2 on the amount is 8
    // bytes and the mask is derived from sk, before that both are full scalars.
    const bool compact = rv.type >= rct_type_bulletproof2;
    return decode_output(rv, sk, i, mask, compact, hwdev);
  }

  cvn_amount decodeRctSimple(const rctSig &rv, const key &sk, unsigned int i, hw::device &hwdev)
  {
    key mask;
    return decodeRctSimple(rv, sk, i, mask, hwdev);
  }
}
