// The working parts of the Bulletproofs+ unit. Everything here has internal
// linkage: the Bulletproof unit has helpers of the same names with other
// contracts and its own tables, and both must link into one program. Only
// bulletproofs_plus.cpp and its tests include this file; each includer gets
// its own tables.
//
// The generator derivation, the domain strings and the transcript are
// consensus rules: every wallet and node must compute the same bits.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/varint.h"
#include "crypto/crypto-ops.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "ringct/multiexp.h"
#include "ringct/rctOps.h"
#include "ringct/rctTypes.h"
#include "span.h"

namespace rct
{
  namespace
  {
    namespace bpp
    {
      constexpr const char *category = "bulletproof_plus";

      // Domain strings of the generators and of the initial transcript.
      constexpr const char generator_domain[] = "bulletproof_plus";
      // Init hashes this without its terminating zero byte, hence the sizeof − 1 there, and maps
      // the hash to a point whose encoding starts every transcript.
      constexpr const char transcript_domain[] = "bulletproof_plus_transcript";

      // Sizes, constants and the helpers this unit shares with Bulletproof,
      // defined here in bpp and failing under this unit's category.
#include "ringct/bulletproofs_common_impl.h"

      // Filled once by bulletproof_plus_init and read without the lock afterwards. A reader must
      // have gone through init first, as prove and verify do; taking the lock there also makes the
      // finished tables visible to the calling thread.
      struct tables_t
      {
        std::mutex lock;
        bool initialized = false; // read under lock only
        ge_p3 Hi_p3[generator_pairs];
        ge_p3 Gi_p3[generator_pairs];
        std::shared_ptr<straus_cached_data> straus_cache;
        std::shared_ptr<pippenger_cached_data> pippenger_cache;
        // Equals 2^0 + 2^1 + … + 2^63, which lets verify sum the bit weights of an amount with one
        // multiplication.
        key two_64_minus_one;
        key initial_transcript;
      };

      inline tables_t &tables()
      {
        static tables_t t;
        return t;
      }

      // --- transcript ----------------------------------------------------------

      inline const key &transcript_update(key &transcript, const key &x)
      {
        // The old state is copied into data first, because the hash writes its result over
        // transcript. The returned reference is to that running state, so callers copy it when
        // they need the challenge after a later update.
        key data[2] = {transcript, x};
        hash_to_scalar_bytes(transcript, data, sizeof(data));
        return transcript;
      }

      // Absorbs a pair in one hash. This is not the same as two single updates, so prover and
      // verifier must use the same form at the same step.
      inline const key &transcript_update(key &transcript, const key &x, const key &x2)
      {
        key data[3] = {transcript, x, x2};
        hash_to_scalar_bytes(transcript, data, sizeof(data));
        return transcript;
      }

      // --- generators ----------------------------------------------------------

      inline ge_p3 get_exponent(const key &base, size_t idx)
      {
        const std::string preimage = generator_preimage(base, idx);
        key hash;
        cn_fast_hash_bytes(hash, preimage.data(), preimage.size());
        ge_p3 p;
        hash_to_p3(p, hash);
        key encoded;
        ge_p3_tobytes(encoded.bytes, &p);
        // The identity would contribute nothing to a commitment whatever its scalar, so it cannot
        // serve as a generator.
        if (encoded == identity())
          fail("Exponent is point at infinity");
        return p;
      }

      inline void bulletproof_plus_init()
      {
        tables_t &t = tables();
        std::lock_guard<std::mutex> guard(t.lock);
        if (t.initialized)
          return;

        std::vector<MultiexpData> data;
        data.reserve(2 * generator_pairs);
        for (size_t i = 0; i < generator_pairs; ++i)
        {
          // Even indices give H and odd ones G, so no two generators share a preimage index. The
          // terms go in as G first, then H, which is the order every user of the caches must
          // follow.
          t.Hi_p3[i] = get_exponent(H, 2 * i);
          t.Gi_p3[i] = get_exponent(H, 2 * i + 1);
          data.emplace_back(zero, t.Gi_p3[i]);
          data.emplace_back(zero, t.Hi_p3[i]);
        }
        t.straus_cache = straus_init_cache(data, straus_cache_terms);
        t.pippenger_cache = pippenger_init_cache(data, 0, 0);

        // Six squarings take 2 to 2^(2^6): 2, 4, 16, 256, 2^16, 2^32, 2^64.
        key p = two;
        for (int i = 0; i < 6; ++i)
          p = sc_mul_k(p, p);
        t.two_64_minus_one = sc_sub_k(p, one);

        key hash;
        cn_fast_hash_bytes(hash, transcript_domain, sizeof(transcript_domain) - 1);
        ge_p3 point;
        hash_to_p3(point, hash);
        ge_p3_tobytes(t.initial_transcript.bytes, &point);

        // Set last, so that if a step above throws, the flag stays false and the next call builds
        // the tables again.
        t.initialized = true;
      }

      // The first generator_terms terms are the first entries of the generator
      // term list (G_0, H_0, G_1, H_1, …) with their own scalars.
      inline key bulletproof_plus_multiexp(const std::vector<MultiexpData> &data, size_t generator_terms)
      {
        const tables_t &t = tables();
        return generator_multiexp(data, generator_terms, t.straus_cache, t.pippenger_cache);
      }

      // --- vector arithmetic ---------------------------------------------------

      // Σ a_i·b_i·y^(i+1)
      inline key weighted_inner_product(const larch::span<const key> &a, const larch::span<const key> &b,
                                        const key &y)
      {
        if (a.size() != b.size())
          fail("Incompatible sizes of a and b");
        key res = zero;
        key y_power = one;
        for (size_t i = 0; i < a.size(); ++i)
        {
          const key t = sc_mul_k(a[i], b[i]);
          // The power is advanced before it is used, so the first weight is y and not 1: two
          // entries give a_0·b_0·y + a_1·b_1·y². The proof equations depend on this offset.
          y_power = sc_mul_k(y_power, y);
          res = sc_muladd_k(t, y_power, res);
        }
        return res;
      }

      inline key weighted_inner_product(const keyV &a, const larch::span<const key> &b, const key &y)
      {
        if (a.size() != b.size())
          fail("Incompatible sizes of a and b");
        return weighted_inner_product(larch::span<const key>(a.data(), a.size()), b, y);
      }

      // x^(l − 2); zero has no inverse here.
      inline key invert(const key &x)
      {
        if (is_zero(x))
          fail("Cannot invert zero!");
        // By Fermat's little theorem x^(l − 1) = 1 modulo the prime l, so x^(l − 2) is the
        // inverse.
        return pow_l_minus_2(x);
      }

      // Batch inversion: one inversion and three multiplications per entry.
      inline keyV invert(keyV x)
      {
        keyV scratch;
        scratch.reserve(x.size());
        key acc = one;
        for (size_t n = 0; n < x.size(); ++n)
        {
          if (is_zero(x[n]))
            fail("Cannot invert zero!");
          // scratch[n] holds the product of all entries before n, while acc grows to the product
          // of all. A single zero would make the whole product zero, so each entry is checked.
          scratch.push_back(acc);
          acc = n == 0 ? x[0] : sc_mul_k(acc, x[n]);
        }
        acc = invert(acc);
        for (size_t i = x.size(); i-- > 0;)
        {
          // On entry acc is the inverse of x[0]·…·x[i]. Multiplying by the product of the earlier
          // entries leaves 1/x[i]; multiplying by x[i] drops it from acc. tmp must be taken before
          // x[i] is overwritten. For {2, 3}: acc = 1/6, scratch = {1, 2}, so x[1] = 2/6 = 1/3, acc
          // becomes 3/6 = 1/2, and x[0] = 1/2.
          const key tmp = sc_mul_k(acc, x[i]);
          x[i] = sc_mul_k(acc, scratch[i]);
          acc = tmp;
        }
        return x;
      }

      // x² + x⁴ + … + x^n for n a non-zero power of two.
      inline key sum_of_even_powers(const key &x, size_t n)
      {
        if ((n & (n - 1)) != 0)
          fail("Need n to be a power of 2");
        // Zero passes the bit test above, so it needs its own check.
        if (n == 0)
          fail("Need n > 0");
        key x1 = sc_mul_k(x, x);
        key res = x1;
        while (n > 2)
        {
          // Each round doubles the number of terms: multiplying the sum by x1 shifts it past its
          // own last power. For n = 8 it goes from x² to x² + x⁴, then with x1 = x⁴ to x² + x⁴ +
          // x⁶ + x⁸.
          res = sc_muladd_k(x1, res, res);
          x1 = sc_mul_k(x1, x1);
          n /= 2;
        }
        return res;
      }

      // Σ a_i·G_i + b_i·H_i
      inline key vector_exponent(const keyV &a, const keyV &b)
      {
        if (a.size() != b.size())
          fail("Incompatible sizes of a and b");
        if (a.size() > generator_pairs)
          fail("Incompatible sizes of a and maxN");
        const tables_t &t = tables();
        std::vector<MultiexpData> terms;
        terms.reserve(2 * a.size());
        for (size_t i = 0; i < a.size(); ++i)
        {
          // The interleaved order matches the term list behind the caches, so all 2·n terms can be
          // declared as generator terms below.
          terms.emplace_back(a[i], t.Gi_p3[i]);
          terms.emplace_back(b[i], t.Hi_p3[i]);
        }
        return bulletproof_plus_multiexp(terms, 2 * a.size());
      }

      // One eighth of Σ y·a_i·G_i + b_i·H_i + c·H + d·G over the given ranges.
      inline key compute_LR(size_t size, const key &y, const std::vector<ge_p3> &Gv, size_t gOff,
                            const std::vector<ge_p3> &Hv, size_t hOff, const keyV &a, size_t aOff, const keyV &b,
                            size_t bOff, const key &c, const key &d)
      {
        if (Gv.size() < size + gOff)
          fail("Incompatible size for G");
        if (Hv.size() < size + hOff)
          fail("Incompatible size for H");
        if (a.size() < size + aOff)
          fail("Incompatible size for a");
        if (b.size() < size + bOff)
          fail("Incompatible size for b");
        if (size > generator_pairs)
          fail("size is too large");
        // Folding the eighth into y saves a multiplication per entry. The verifier multiplies the
        // received points by 8, which restores their value and removes any small-order part.
        const key y_inv8 = sc_mul_k(y, inv_eight);
        std::vector<MultiexpData> terms;
        terms.reserve(2 * size + 2);
        for (size_t i = 0; i < size; ++i)
        {
          terms.emplace_back(sc_mul_k(a[aOff + i], y_inv8), Gv[gOff + i]);
          terms.emplace_back(sc_mul_k(b[bOff + i], inv_eight), Hv[hOff + i]);
        }
        terms.emplace_back(sc_mul_k(c, inv_eight), decode_constant(H));
        terms.emplace_back(sc_mul_k(d, inv_eight), decode_constant(G));
        // No term is declared as a generator term: the bases are folded or offset points and do
        // not line up with the cached list.
        return bulletproof_plus_multiexp(terms, 0);
      }

      // v_i = a·v_i + b·v_(n+i), then v keeps its first half.
      inline void hadamard_fold(std::vector<ge_p3> &v, const key &a, const key &b)
      {
        if (v.size() & 1)
          fail("Vector size should be even");
        const size_t n = v.size() / 2;
        for (size_t i = 0; i < n; ++i)
        {
          // Both tables are built before v[i] is written, and the upper half is only read, so
          // folding in place is sound. The routine runs in variable time; the factors passed here
          // come from the public challenges.
          ge_dsmp c[2];
          ge_dsm_precomp(c[0], &v[i]);
          ge_dsm_precomp(c[1], &v[n + i]);
          ge_double_scalarmult_precomp_vartime2_p3(&v[i], a.bytes, c[0], b.bytes, c[1]);
        }
        v.resize(n);
      }

      // --- proving -------------------------------------------------------------

      inline BulletproofPlus prove(const keyV &sv, const keyV &gamma)
      {
        check_prove_inputs(sv, gamma);

        bulletproof_plus_init();
        const tables_t &tb = tables();

        const size_t m = sv.size();
        if (m > maxM)
          fail("sv/gamma are too large");
        size_t logM = 0;
        // Unused amount positions are padded up to M. With 3 amounts M is 4, giving 4 · 64 = 256
        // bit positions and 2 + 6 = 8 halving rounds, the figures verify derives again from the
        // size of V.
        const size_t M = padded_amounts(m, logM);
        const size_t logMN = logM + logN;
        const size_t MN = M * maxN;

        // Declared before the guard, which must clear them before they go.
        keyV aL(MN), aR(MN), aL8(MN), aR8(MN), a1, b1;
        key alpha, alpha1, r, s, delta, eta, dL, dR;
        wipe_guard secrets;
        for (keyV *v : {&aL, &aR, &aL8, &aR8, &a1, &b1})
          secrets.add(*v);
        for (key *k : {&alpha, &alpha1, &r, &s, &delta, &eta, &dL, &dR})
          secrets.add(*k);

        keyV V(m);
        for (size_t i = 0; i < m; ++i)
        {
          // Commitments are stored as (gamma/8)·G + (v/8)·H, since verify multiplies every point
          // of the proof by 8.
          key g8 = sc_mul_k(gamma[i], inv_eight);
          const key v8 = sc_mul_k(sv[i], inv_eight);
          addKeys2(V[i], g8, v8, H);
          memwipe(&g8, sizeof(g8));
        }

        for (size_t j = 0; j < M; ++j)
          for (size_t i = maxN; i-- > 0;)
          {
            const size_t k = j * maxN + i;
            // Each position gets aL = bit and aR = bit − 1, so that aL·aR = 0 and aL − aR = 1. For
            // the amount 5, positions 0 and 2 hold (1, 0) and all others (0, −1). Padding amounts
            // take the else branch and count as zero. The *8 vectors are the same values divided
            // by 8, ready for A.
            if (j < m && (sv[j][i / 8] & (1 << (i % 8))))
            {
              aL[k] = one;
              aL8[k] = inv_eight;
              aR[k] = zero;
              aR8[k] = zero;
            }
            else
            {
              aL[k] = zero;
              aL8[k] = zero;
              aR[k] = minus_one;
              aR8[k] = minus_inv_eight;
            }
          }

        const key hV = hash_to_scalar_keyV(V);
        const ge_p3 G_p3 = decode_constant(G);
        const ge_p3 H_p3 = decode_constant(H);


        // A zero challenge has no inverse or would cancel terms, so the attempt is dropped and
        // everything from the transcript on is redone with a fresh alpha, which changes A and with
        // it all later challenges. V and its hash stay the same.
        for (;;)
        {
          key transcript = tb.initial_transcript;
          transcript_update(transcript, hV);

          alpha = skGen();
          const key A = addKeys(vector_exponent(aL8, aR8), scalarmultBaseKey(sc_mul_k(alpha, inv_eight)));

          const key y = transcript_update(transcript, A);
          if (is_zero(y))
          {
            MCINFO(category, "y is 0, trying again");
            continue;
          }
          // z is the hash of y alone and then replaces the transcript state; verify has to repeat
          // exactly this step.
          const key z = hash_to_scalar(y);
          transcript = z;
          if (is_zero(z))
          {
            MCINFO(category, "z is 0, trying again");
            continue;
          }
          const key z_squared = sc_mul_k(z, z);

          // d[64j + i] = z^(2(j+1))·2^i
          keyV d(MN);
          d[0] = z_squared;
          for (size_t i = 1; i < maxN; ++i)
            d[i] = sc_mul_k(d[i - 1], two);
          for (size_t j = 1; j < M; ++j)
            for (size_t i = 0; i < maxN; ++i)
              d[j * maxN + i] = sc_mul_k(d[(j - 1) * maxN + i], z_squared);

          // Entry k is y^k. The table runs to MN + 1 because the masks of the amounts are weighted
          // with y^(MN+1).
          keyV y_powers(MN + 2);
          y_powers[0] = one;
          y_powers[1] = y;
          for (size_t i = 2; i < MN + 2; ++i)
            y_powers[i] = sc_mul_k(y_powers[i - 1], y);

          // After an abandoned attempt these still hold folded secrets, and assign may move to a
          // new buffer, so the old contents are cleared first.
          wipe(a1);
          wipe(b1);
          a1.assign(MN, zero);
          b1.assign(MN, zero);
          keyV d_y(MN);
          for (size_t k = 0; k < MN; ++k)
          {
            a1[k] = sc_sub_k(aL[k], z);
            b1[k] = sc_add_k(aR[k], z);
            // The weighted inner product adds y^(k+1) at position k, so y^(MN−k) makes the total
            // y^(MN+1) everywhere. The bits of amount j then sum to its value times
            // z^(2(j+1))·y^(MN+1), the same factor its commitment gets in verify.
            d_y[k] = sc_mul_k(d[k], y_powers[MN - k]);
          }
          {
            keyV sum = vector_add(b1, d_y);
            // After the swap the old buffer belongs to sum, which no guard covers, so it is wiped
            // beforehand.
            wipe(b1);
            b1.swap(sum);
          }

          // alpha1 is the blinding of the statement being folded: alpha from A plus each gamma[j]
          // with the factor its commitment carries, z² for the first, z⁴ for the second, times
          // y^(MN+1). Padding amounts have no commitment and add nothing.
          alpha1 = alpha;
          key t = one;
          for (size_t j = 0; j < m; ++j)
          {
            t = sc_mul_k(t, z_squared);
            alpha1 = sc_muladd_k(sc_mul_k(y_powers[MN + 1], t), gamma[j], alpha1);
          }

          // Working copies, because each round folds them in place while the shared tables must
          // stay unchanged.
          std::vector<ge_p3> Gprime(tb.Gi_p3, tb.Gi_p3 + MN);
          std::vector<ge_p3> Hprime(tb.Hi_p3, tb.Hi_p3 + MN);
          const key y_inv = invert(y);
          keyV y_inv_powers(MN);
          y_inv_powers[0] = one;
          for (size_t k = 1; k < MN; ++k)
            y_inv_powers[k] = sc_mul_k(y_inv_powers[k - 1], y_inv);

          keyV L(logMN), R(logMN);
          size_t nprime = MN;
          size_t round = 0;
          bool restart = false;
          while (nprime > 1)
          {
            // Each round halves a1, b1 and both generator vectors. L and R commit to the cross
            // terms between the halves and must be made before anything is folded, as the
            // challenge depends on them.
            nprime /= 2;
            const key cL = weighted_inner_product(slice(a1, 0, nprime), slice(b1, nprime, b1.size()), y);
            // The upper half of a lies nprime positions further on, so its weights are y^nprime
            // larger than the ones weighted_inner_product applies from its own start.
            const keyV a_hi_y = vector_times_scalar(slice(a1, nprime, a1.size()), y_powers[nprime]);
            const key cR = weighted_inner_product(a_hi_y, slice(b1, 0, nprime), y);

            dL = skGen();
            dR = skGen();
            L[round] = compute_LR(nprime, y_inv_powers[nprime], Gprime, nprime, Hprime, 0, a1, 0, b1, nprime, cL, dL);
            R[round] = compute_LR(nprime, y_powers[nprime], Gprime, 0, Hprime, nprime, a1, nprime, b1, 0, cR, dR);

            const key challenge = transcript_update(transcript, L[round], R[round]);
            if (is_zero(challenge))
            {
              MCINFO(category, "challenge is 0, trying again");
              // A plain continue here would act on the inner loop, so the flag carries the restart
              // outward.
              restart = true;
              break;
            }
            const key challenge_inv = invert(challenge);

            // With c as challenge, G folds by c⁻¹ and c·y^(−nprime), and a by c and c⁻¹·y^nprime.
            // The products on matching halves cancel to 1, and the mixed ones leave c² times L's
            // part and c⁻² times R's. H and b follow the same pattern with c and c⁻¹ and no y
            // factor.
            hadamard_fold(Gprime, challenge_inv, sc_mul_k(y_inv_powers[nprime], challenge));
            hadamard_fold(Hprime, challenge, challenge_inv);

            keyV a_lo = vector_times_scalar(slice(a1, 0, nprime), challenge);
            keyV a_hi = vector_times_scalar(slice(a1, nprime, a1.size()),
                                            sc_mul_k(challenge_inv, y_powers[nprime]));
            keyV b_lo = vector_times_scalar(slice(b1, 0, nprime), challenge_inv);
            keyV b_hi = vector_times_scalar(slice(b1, nprime, b1.size()), challenge);
            keyV a_next = vector_add(a_lo, a_hi);
            keyV b_next = vector_add(b_lo, b_hi);
            wipe(a_lo);
            wipe(a_hi);
            wipe(b_lo);
            wipe(b_hi);
            // The swaps hand the old buffers to a_next and b_next, which are freed at the end of
            // the round outside the guard's reach.
            wipe(a1);
            wipe(b1);
            a1.swap(a_next);
            b1.swap(b_next);

            // The blindings of L and R enter with the same c² and c⁻² as the points themselves,
            // keeping alpha1 equal to the coefficient of G.
            alpha1 = sc_muladd_k(dL, sc_mul_k(challenge, challenge), alpha1);
            alpha1 = sc_muladd_k(dR, sc_mul_k(challenge_inv, challenge_inv), alpha1);
            ++round;
          }
          if (restart)
            continue;

          r = skGen();
          s = skGen();
          delta = skGen();
          eta = skGen();

          std::vector<MultiexpData> A1_terms;
          A1_terms.reserve(4);
          A1_terms.emplace_back(sc_mul_k(r, inv_eight), Gprime[0]);
          A1_terms.emplace_back(sc_mul_k(s, inv_eight), Hprime[0]);
          A1_terms.emplace_back(sc_mul_k(delta, inv_eight), G_p3);
          const key ry = sc_mul_k(r, y);
          // This is the part linear in e of (a·e + r)·y·(b·e + s), namely r·y·b + s·y·a. The
          // constant part r·y·s goes into B, and the e² part is already in the folded statement.
          const key cross = sc_muladd_k(sc_mul_k(s, y), a1[0], sc_mul_k(ry, b1[0]));
          A1_terms.emplace_back(sc_mul_k(cross, inv_eight), H_p3);
          const key A1 = bulletproof_plus_multiexp(A1_terms, 0);
          // These scalars are derived from the one-time masks, and the vector would otherwise be
          // freed with them still in memory.
          for (MultiexpData &term : A1_terms)
            memwipe(&term.scalar, sizeof(term.scalar));

          key B;
          addKeys2(B, sc_mul_k(eta, inv_eight), sc_mul_k(sc_mul_k(ry, s), inv_eight), H);

          const key e = transcript_update(transcript, A1, B);
          if (is_zero(e))
          {
            MCINFO(category, "e is 0, trying again");
            continue;
          }
          const key e_squared = sc_mul_k(e, e);

          BulletproofPlus proof;
          proof.V = V;
          proof.A = A;
          proof.A1 = A1;
          proof.B = B;
          // Each response hides a secret behind a fresh mask: r and s cover the last a and b, and
          // delta and eta cover alpha1. The powers of e match those verify gives to A, A1 and B,
          // which are e², e and 1.
          proof.r1 = sc_muladd_k(a1[0], e, r);
          proof.s1 = sc_muladd_k(b1[0], e, s);
          proof.d1 = sc_muladd_k(alpha1, e_squared, sc_muladd_k(delta, e, eta));
          proof.L = std::move(L);
          proof.R = std::move(R);
          return proof;
        }
      }

      // --- verification --------------------------------------------------------

      struct proof_data_t
      {
        key y, z, e;
        keyV challenges;
        size_t logM;
        // Where this proof starts in the batch of inverses: one entry per challenge in round
        // order, then the inverse of y.
        size_t inv_offset;
      };

      // Works in two passes. The first checks the shape of each proof and replays its transcript;
      // the second adds each proof's equation, times a random weight, to one large sum. That way
      // the batch needs one inversion and one multiexponentiation, and shared generators appear
      // once.
      inline bool verify(const std::vector<const BulletproofPlus *> &proofs)
      {
        bulletproof_plus_init();
        const tables_t &tb = tables();

        std::vector<proof_data_t> proof_data;
        proof_data.reserve(proofs.size());
        keyV to_invert;
        // Sixteen amounts give 4 + 6 = 10 challenges, and with y that makes 11 values per proof.
        to_invert.reserve(11 * proofs.size());
        size_t max_length = 0;
        size_t nV = 0;
        size_t max_logM = 0;

        for (const BulletproofPlus *p : proofs)
        {
          const BulletproofPlus &proof = *p;
          // A scalar not reduced modulo l would act like its reduced form, giving one proof
          // several encodings.
          if (sc_check(proof.r1.bytes) != 0 || sc_check(proof.s1.bytes) != 0 || sc_check(proof.d1.bytes) != 0)
            return reject("Input scalar not in range");
          if (proof.V.empty())
            return reject("V does not have at least one element");
          if (proof.L.size() != proof.R.size())
            return reject("Mismatched L and R sizes");
          if (proof.L.empty())
            return reject("Empty proof");

          proof_data.emplace_back();
          proof_data_t &pd = proof_data.back();
          key transcript = tb.initial_transcript;
          // The order must mirror prove: V, A, then y and z, then the L and R pairs, then A1 with
          // B. Any difference yields other challenges.
          transcript_update(transcript, hash_to_scalar_keyV(proof.V));
          pd.y = transcript_update(transcript, proof.A);
          if (is_zero(pd.y))
            return reject("y == 0");
          pd.z = hash_to_scalar(pd.y);
          transcript = pd.z;
          if (is_zero(pd.z))
            return reject("z == 0");

          size_t M = 1;
          pd.logM = 0;
          // Finds the smallest power of two that holds all commitments, within the cap: 1 gives
          // logM = 0, 3 gives logM = 2 and M = 4, so 8 pairs of L and R are expected.
          while (M < proof.V.size() && pd.logM < 5)
          {
            ++pd.logM;
            M = size_t(1) << pd.logM;
          }
          if (proof.L.size() != pd.logM + logN)
            return reject("Proof is not the expected size");
          // The size rule caps logM at 5, so 17 to 32 commitments (and more)
          // with 11 round pairs pass it, yet would need generator positions
          // beyond the tables' 16 amounts.
          if (proof.V.size() > maxM)
            return reject("V has more than 16 elements");
          const size_t rounds = pd.logM + logN;
          max_length = std::max(max_length, proof.L.size());
          max_logM = std::max(max_logM, pd.logM);
          nV += proof.V.size();

          pd.challenges.resize(rounds);
          for (size_t j = 0; j < rounds; ++j)
          {
            pd.challenges[j] = transcript_update(transcript, proof.L[j], proof.R[j]);
            if (is_zero(pd.challenges[j]))
              return reject("challenges[j] == 0");
          }
          pd.e = transcript_update(transcript, proof.A1, proof.B);
          if (is_zero(pd.e))
            return reject("e == 0");

          pd.inv_offset = to_invert.size();
          // The order of these pushes is what the second pass relies on when it reads the inverses
          // by offset.
          for (const key &c : pd.challenges)
            to_invert.push_back(c);
          to_invert.push_back(pd.y);
        }

        // The longest proof sets the number of generators; shorter ones use only a prefix of them.
        const size_t maxMN = size_t(1) << max_length;
        std::vector<MultiexpData> terms;
        terms.reserve(proofs.size() * (2 * max_logM + 15) + nV + 2 * maxMN);
        // The front is held for generator terms, filled at the end once their scalars are
        // complete. They must come first because the multiexponentiation treats the leading terms
        // as cached. Per proof, up to 2·(logM + 6) L and R points plus B, A1 and A follow, hence
        // 2·max_logM + 15.
        terms.resize(2 * maxMN);

        // Relies on the zero checks of the first pass, since invert fails on a zero entry.
        const keyV inverses = invert(to_invert);

        key G_scalar = zero, H_scalar = zero;
        keyV Gi_scalars(maxMN, zero), Hi_scalars(maxMN, zero);

        for (size_t idx = 0; idx < proofs.size(); ++idx)
        {
          const BulletproofPlus &proof = *proofs[idx];
          const proof_data_t &pd = proof_data[idx];
          const size_t M = size_t(1) << pd.logM;
          const size_t MN = M * maxN;
          const size_t rounds = pd.logM + logN;

          // An independent weight per proof keeps errors in different proofs from cancelling out.
          // A zero weight would drop the proof from the sum, so it is drawn again.
          key w;
          do
            w = skGen();
          while (is_zero(w));

          std::vector<ge_p3> V8(proof.V.size()), L8(rounds), R8(rounds);
          for (size_t i = 0; i < proof.V.size(); ++i)
            scalarmult8(V8[i], proof.V[i]);
          for (size_t j = 0; j < rounds; ++j)
          {
            scalarmult8(L8[j], proof.L[j]);
            scalarmult8(R8[j], proof.R[j]);
          }
          ge_p3 A1_8, B_8, A_8;
          scalarmult8(A1_8, proof.A1);
          scalarmult8(B_8, proof.B);
          scalarmult8(A_8, proof.A);

          key y_MN = pd.y;
          // MN is 2^(logM + logN), so that many squarings of y reach y^MN.
          for (size_t i = 0; i < pd.logM + logN; ++i)
            y_MN = sc_mul_k(y_MN, y_MN);
          const key y_MN_1 = sc_mul_k(y_MN, pd.y);
          const key e_squared = sc_mul_k(pd.e, pd.e);
          const key z_squared = sc_mul_k(pd.z, pd.z);

          // Commitment j gets −w·e²·y^(MN+1)·z^(2(j+1)); the loop multiplies by z² before each
          // use, so the first one already carries z².
          key t = sc_mul_k(sc_mul_k(sc_sub_k(zero, e_squared), y_MN_1), w);
          for (size_t i = 0; i < proof.V.size(); ++i)
          {
            t = sc_mul_k(t, z_squared);
            terms.emplace_back(t, V8[i]);
          }

          // t steps through −w, −w·e and −w·e² for B, A1 and A, matching the powers of e in the
          // responses.
          t = sc_mul_k(minus_one, w);
          terms.emplace_back(t, B_8);
          t = sc_mul_k(t, pd.e);
          terms.emplace_back(t, A1_8);
          const key t2 = sc_mul_k(t, pd.e);
          terms.emplace_back(t2, A_8);

          G_scalar = sc_muladd_k(w, proof.d1, G_scalar);

          keyV d(MN);
          d[0] = z_squared;
          for (size_t i = 1; i < maxN; ++i)
            d[i] = sc_add_k(d[i - 1], d[i - 1]);
          for (size_t j = 1; j < M; ++j)
            for (size_t i = 0; i < maxN; ++i)
              d[j * maxN + i] = sc_mul_k(d[(j - 1) * maxN + i], z_squared);

          // Each amount's weights are z^(2(j+1)) times 2^0 to 2^63, so the sum of d splits into
          // two factors. For M = 2 the second is z² + z⁴.
          const key sum_d = sc_mul_k(tb.two_64_minus_one, sum_of_even_powers(pd.z, 2 * M));

          key sum_y = sc_add_k(one, pd.y);
          key y_power = pd.y;
          for (size_t i = 2; i <= MN; ++i)
          {
            y_power = sc_mul_k(y_power, pd.y);
            sum_y = sc_add_k(sum_y, y_power);
          }
          // The sum started from 1 + y; taking off the one leaves y + y² + … + y^MN.
          sum_y = sc_sub_k(sum_y, one);

          // e²·((z² − z)·Sy + z·y^(MN+1)·Sz) + r1·y·s1
          key h_term = sc_mul_k(sc_sub_k(z_squared, pd.z), sum_y);
          h_term = sc_muladd_k(sc_mul_k(pd.z, y_MN_1), sum_d, h_term);
          h_term = sc_mul_k(h_term, e_squared);
          h_term = sc_muladd_k(sc_mul_k(proof.r1, pd.y), proof.s1, h_term);
          H_scalar = sc_muladd_k(w, h_term, H_scalar);

          const key *challenge_inv = &inverses[pd.inv_offset];
          const key &y_inv = inverses[pd.inv_offset + rounds];

          // s_k = Π_j (c_j if bit rounds−1−j of k is set, else c_j⁻¹)
          keyV s(MN);
          s[0] = challenge_inv[0];
          s[1] = pd.challenges[0];
          // Each step doubles the filled part of s. Going downward lets an entry be read before it
          // is overwritten, and at k = 2 the odd slot must be written before slot 0, its own
          // source. Two rounds give c_0⁻¹c_1⁻¹, c_0⁻¹c_1, c_0c_1⁻¹, c_0c_1.
          for (size_t j = 1; j < rounds; ++j)
          {
            const size_t slots = size_t(1) << (j + 1);
            for (size_t k = slots; k > 0; k -= 2)
            {
              s[k - 1] = sc_mul_k(s[(k - 1) / 2], pd.challenges[j]);
              s[k - 2] = sc_mul_k(s[(k - 1) / 2], challenge_inv[j]);
            }
          }

          key a = sc_mul_k(sc_mul_k(pd.e, proof.r1), w);
          const key b = sc_mul_k(sc_mul_k(pd.e, proof.s1), w);
          const key ez = sc_mul_k(sc_mul_k(e_squared, pd.z), w);
          const key mez = sc_sub_k(zero, ez);
          key mey = sc_mul_k(sc_mul_k(sc_sub_k(zero, e_squared), w), y_MN);
          for (size_t k = 0; k < MN; ++k)
          {
            const key g = sc_muladd_k(a, s[k], ez);
            Gi_scalars[k] = sc_add_k(Gi_scalars[k], g);
            // H was folded with the inverse factors of G. Flipping all bits of k swaps every c_j
            // with its inverse, so s[MN − 1 − k] is 1/s[k] and no further inversion is needed.
            key h = sc_muladd_k(b, s[(MN - 1) - k], mez);
            h = sc_muladd_k(mey, d[k], h);
            Hi_scalars[k] = sc_add_k(Hi_scalars[k], h);
            // Supplies the y^(−k) that folding gave to G_k. Likewise mey runs from y^MN downward,
            // matching the y^(MN−k) on d[k] in prove.
            a = sc_mul_k(a, y_inv);
            mey = sc_mul_k(mey, y_inv);
          }

          const key minus_w_e2 = sc_mul_k(sc_sub_k(zero, w), e_squared);
          for (size_t j = 0; j < rounds; ++j)
          {
            // L and R return with c² and c⁻², the factors by which folding left them over, and
            // with the e² of the statement they belong to.
            const key c2 = sc_mul_k(pd.challenges[j], pd.challenges[j]);
            terms.emplace_back(sc_mul_k(c2, minus_w_e2), L8[j]);
            const key c2_inv = sc_mul_k(challenge_inv[j], challenge_inv[j]);
            terms.emplace_back(sc_mul_k(c2_inv, minus_w_e2), R8[j]);
          }
        }

        terms.emplace_back(G_scalar, G);
        terms.emplace_back(H_scalar, H);
        for (size_t k = 0; k < maxMN; ++k)
        {
          // Same G, H, G, H order as the cached list; any other order would pair scalars with the
          // wrong precomputed points.
          terms[2 * k] = MultiexpData(Gi_scalars[k], tb.Gi_p3[k]);
          terms[2 * k + 1] = MultiexpData(Hi_scalars[k], tb.Hi_p3[k]);
        }

        // For valid proofs every equation sums to the identity. A different result means at least
        // one proof is bad but does not tell which.
        if (!(bulletproof_plus_multiexp(terms, 2 * maxMN) == identity()))
          return reject("Verification failure");
        return true;
      }
    }
  }
}
