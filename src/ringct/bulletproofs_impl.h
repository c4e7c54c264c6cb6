// The working parts of the Bulletproof unit. Everything here has internal
// linkage: the Bulletproofs+ unit has helpers of the same names with other
// contracts and its own tables, and both must link into one program. Only
// bulletproofs.cpp and its tests include this file; each includer gets its
// own tables.
//
// The generator derivation with its domain string and the transcript are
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

#include "common/perf_timer.h"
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
    namespace bp
    {
      constexpr const char *category = "bulletproofs";
      // Appended without its terminator, so 11 bytes sit between the base key and the index in
      // each generator's preimage. Another text would give other generators, and existing proofs
      // would no longer verify.
      constexpr const char generator_domain[] = "bulletproof";

      // Sizes, constants and the helpers this unit shares with Bulletproofs+,
      // defined here in bp and failing under this unit's category.
#include "ringct/bulletproofs_common_impl.h"

      // c − a·b
      inline key sc_mulsub_k(const key &a, const key &b, const key &c)
      {
        key r;
        sc_mulsub(r.bytes, a.bytes, b.bytes, c.bytes);
        return r;
      }

      // --- vector arithmetic ---------------------------------------------------

      inline key inner_product(const larch::span<const key> &a, const larch::span<const key> &b)
      {
        if (a.size() != b.size())
          fail("Incompatible sizes of a and b");
        // Two empty vectors give zero.
        key res = zero;
        for (size_t i = 0; i < a.size(); ++i)
          res = sc_muladd_k(a[i], b[i], res);
        return res;
      }

      inline key inner_product(const keyV &a, const keyV &b)
      {
        return inner_product(larch::span<const key>(a.data(), a.size()), larch::span<const key>(b.data(), b.size()));
      }

      // The powers x^0 to x^(n−1): x = 2 and n = 4 give 1, 2, 4, 8. The exponent equals the index,
      // which the users of zpow and twoN rely on.
      inline keyV vector_powers(const key &x, size_t n)
      {
        keyV res(n);
        if (n == 0)
          return res;
        res[0] = one;
        if (n == 1)
          return res;
        res[1] = x;
        for (size_t i = 2; i < n; ++i)
          res[i] = sc_mul_k(res[i - 1], x);
        return res;
      }

      inline keyV hadamard(const keyV &a, const keyV &b)
      {
        if (a.size() != b.size())
          fail("Incompatible sizes of a and b");
        keyV res(a.size());
        for (size_t i = 0; i < a.size(); ++i)
          res[i] = sc_mul_k(a[i], b[i]);
        return res;
      }

      // x^(l − 2): zero maps to zero.
      inline key invert(const key &x)
      {
        return pow_l_minus_2(x);
      }

      // --- constants built once ----------------------------------------------

      struct constants_t
      {
        // Members are initialised in the order they are declared, so oneN and twoN must stay above
        // two_64_minus_one, whose value is their inner product: 1 + 2 + 4 + … + 2^63.
        keyV oneN;
        keyV twoN;
        key two_64_minus_one;
        constants_t() : oneN(maxN, one), twoN(vector_powers(two, maxN)), two_64_minus_one(inner_product(oneN, twoN)) {}
      };

      inline const constants_t &constants()
      {
        static const constants_t c;
        return c;
      }

      struct tables_t
      {
        // Held while init_exponents builds the tables. The multiexp helpers read the points and
        // caches without it, so they may run only after init_exponents has returned; nothing
        // writes the tables after that.
        std::mutex lock;
        bool initialized = false; // read under lock only
        ge_p3 Hi_p3[generator_pairs];
        ge_p3 Gi_p3[generator_pairs];
        std::shared_ptr<straus_cached_data> straus_cache;
        std::shared_ptr<pippenger_cached_data> pippenger_cache;
      };

      inline tables_t &tables()
      {
        static tables_t t;
        return t;
      }

      // --- transcript ----------------------------------------------------------

      inline const key &hash_cache_mash(key &c, const key &x, const key &x2)
      {
        // The old c is copied in before the hash overwrites it, so each challenge depends on
        // everything hashed earlier. Prover and verifier must make the same calls with the same
        // arguments in the same order.
        key data[3] = {c, x, x2};
        hash_to_scalar_bytes(c, data, sizeof(data));
        return c;
      }

      inline const key &hash_cache_mash(key &c, const key &x, const key &x2, const key &x3)
      {
        key data[4] = {c, x, x2, x3};
        hash_to_scalar_bytes(c, data, sizeof(data));
        return c;
      }

      inline const key &hash_cache_mash(key &c, const key &x, const key &x2, const key &x3, const key &x4)
      {
        key data[5] = {c, x, x2, x3, x4};
        hash_to_scalar_bytes(c, data, sizeof(data));
        return c;
      }

      // --- generators ----------------------------------------------------------

      inline key get_exponent(const key &base, size_t idx)
      {
        const std::string preimage = generator_preimage(base, idx);
        key hash;
        cn_fast_hash_bytes(hash, preimage.data(), preimage.size());
        ge_p3 p;
        hash_to_p3(p, hash);
        key encoded;
        ge_p3_tobytes(encoded.bytes, &p);
        // The identity would add nothing to a sum whatever its scalar, so a commitment would not
        // bind the value at that position.
        if (encoded == identity())
          fail("Exponent is point at infinity");
        return encoded;
      }

      inline void init_exponents()
      {
        tables_t &t = tables();
        std::lock_guard<std::mutex> guard(t.lock);
        // Later callers leave here; callers that arrive during the first build wait on the lock
        // until it is done.
        if (t.initialized)
          return;

        std::vector<MultiexpData> data;
        data.reserve(2 * generator_pairs);
        for (size_t i = 0; i < generator_pairs; ++i)
        {
          // Even indices give Hi and odd ones Gi: pair 3 comes from indices 6 and 7. Swapping them
          // would change the generators and so the proofs.
          if (ge_frombytes_vartime(&t.Hi_p3[i], get_exponent(H, 2 * i).bytes) != 0)
            fail("ge_frombytes_vartime failed");
          if (ge_frombytes_vartime(&t.Gi_p3[i], get_exponent(H, 2 * i + 1).bytes) != 0)
            fail("ge_frombytes_vartime failed");
          // Gi goes before Hi, the reverse of the derivation order. The caches are tied to these
          // positions, so vector_exponent and verify must list their generator terms the same way.
          // The zero scalars are placeholders, as the real ones come with each multiexp.
          data.emplace_back(zero, t.Gi_p3[i]);
          data.emplace_back(zero, t.Hi_p3[i]);
        }
        t.straus_cache = straus_init_cache(data, straus_cache_terms);
        t.pippenger_cache = pippenger_init_cache(data, 0, 0);

        const size_t straus_bytes = straus_cache_bytes(t.straus_cache);
        const size_t pippenger_bytes = pippenger_cache_bytes(t.pippenger_cache);
        MCINFO(category, "Hi_p3/Gi_p3 cache size: " << (sizeof(t.Hi_p3) + sizeof(t.Gi_p3)) / 1024 << " kB");
        MCINFO(category, "Straus cache size: " << straus_bytes / 1024 << " kB");
        MCINFO(category, "Pippenger cache size: " << pippenger_bytes / 1024 << " kB");
        MCINFO(category, "Total cache size: " << (straus_bytes + pippenger_bytes) / 1024 << "kB");
        // Set last: if a step above throws, the flag stays false and the next caller builds the
        // tables again.
        t.initialized = true;
      }

      // The first generator_terms terms are the first entries of the generator
      // term list (Gi_0, Hi_0, Gi_1, Hi_1, …) with their own scalars.
      inline key bulletproof_multiexp(const std::vector<MultiexpData> &data, size_t generator_terms)
      {
        const tables_t &t = tables();
        return generator_multiexp(data, generator_terms, t.straus_cache, t.pippenger_cache);
      }

      // Σ a_i·Gi_i + b_i·Hi_i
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
          terms.emplace_back(a[i], t.Gi_p3[i]);
          terms.emplace_back(b[i], t.Hi_p3[i]);
        }
        // One amount gives 2·64 = 128 terms, within the 232 that the Straus cache covers; two
        // amounts give 256 and go to Pippenger with its own cache.
        return bulletproof_multiexp(terms, 2 * a.size());
      }

      // inv8·(Σ a[ao+i]·A[Ao+i] + s_i·b[bo+i]·B[Bo+i] + e·P), s_i = scale[Bo+i] or 1.
      inline key cross_vector_exponent8(size_t size, const std::vector<ge_p3> &A, size_t Ao,
                                        const std::vector<ge_p3> &B, size_t Bo, const keyV &a, size_t ao,
                                        const keyV &b, size_t bo, const keyV *scale, const ge_p3 *extra_point,
                                        const key *extra_scalar)
      {
        if (size + Ao > A.size())
          fail("Incompatible size for A");
        if (size + Bo > B.size())
          fail("Incompatible size for B");
        if (size + ao > a.size())
          fail("Incompatible size for a");
        if (size + bo > b.size())
          fail("Incompatible size for b");
        if (size > generator_pairs)
          fail("size is too large");
        // The scale spans both halves of the vector being folded, twice the size of one side, so
        // that Bo can point at either half.
        if (scale && size != scale->size() / 2)
          fail("Incompatible size for scale");
        std::vector<MultiexpData> terms;
        terms.reserve(2 * size + 1);
        for (size_t i = 0; i < size; ++i)
        {
          // The factor 1/8 goes into each scalar, so the sum comes out in its stored form without
          // another point multiplication.
          terms.emplace_back(sc_mul_k(a[ao + i], inv_eight), A[Ao + i]);
          key scalar = sc_mul_k(b[bo + i], inv_eight);
          if (scale)
            scalar = sc_mul_k(scalar, (*scale)[Bo + i]);
          terms.emplace_back(scalar, B[Bo + i]);
        }
        if (extra_point && extra_scalar)
          terms.emplace_back(sc_mul_k(*extra_scalar, inv_eight), *extra_point);
        // Passes 0 generator terms because A and B may already be folded and then no longer match
        // the caches. With size 32 and the extra point there are 65 terms, which uncached Straus
        // takes; with size 64 there are 129, which go to Pippenger.
        return bulletproof_multiexp(terms, 0);
      }

      // v_n = sa·v_n + sb·v_(sz+n), then v keeps its first half.
      inline void hadamard_fold(std::vector<ge_p3> &v, const keyV *scale, const key &a, const key &b)
      {
        if (v.size() & 1)
          fail("Vector size should be even");
        const size_t sz = v.size() / 2;
        for (size_t n = 0; n < sz; ++n)
        {
          // Both inputs are expanded into tables first, so writing the result over v[n] is
          // harmless. For four points, v[0] combines 0 and 2, and v[1] combines 1 and 3.
          ge_dsmp c[2];
          ge_dsm_precomp(c[0], &v[n]);
          ge_dsm_precomp(c[1], &v[sz + n]);
          const key sa = scale ? sc_mul_k(a, (*scale)[n]) : a;
          const key sb = scale ? sc_mul_k(b, (*scale)[sz + n]) : b;
          ge_double_scalarmult_precomp_vartime2_p3(&v[n], sa.bytes, c[0], sb.bytes, c[1]);
        }
        v.resize(sz);
      }

      // --- proving -------------------------------------------------------------

      inline Bulletproof prove(const keyV &sv, const keyV &gamma)
      {
        check_prove_inputs(sv, gamma);

        init_exponents();
        const tables_t &tb = tables();
        const constants_t &k = constants();

        // Timed as a whole, restarts included.
        tools::LoggingPerformanceTimer prove_timer("PROVE", "perf.bulletproofs", 1000000,
                                                   tools::performance_timer_log_level);

        const size_t n = sv.size();
        if (n > maxM)
          fail("sv/gamma are too large");
        size_t logM = 0;
        // Three amounts are padded to M = 4, with logM = 2 and MN = 256.
        const size_t M = padded_amounts(n, logM);
        const size_t MN = M * maxN;
        const ge_p3 H_p3 = decode_constant(H);

        keyV aL(MN), aR(MN), aL8(MN), aR8(MN), sL, sR, l, r, aprime, bprime, l0;
        key alpha, rho, tau1, tau2, g8;
        // Declared after the secrets so that it is destroyed before them, while its pointers are
        // still valid. It wipes only the buffers the vectors hold at that moment.
        wipe_guard secrets;
        for (keyV *v : {&aL, &aR, &aL8, &aR8, &sL, &sR, &l, &r, &aprime, &bprime, &l0})
          secrets.add(*v);
        for (key *s : {&alpha, &rho, &tau1, &tau2, &g8})
          secrets.add(*s);

        keyV V(n);
        for (size_t j = 0; j < n; ++j)
        {
          // V[j] is (gamma·G + v·H) / 8, the stored form that verify multiplies by 8 again.
          g8 = sc_mul_k(gamma[j], inv_eight);
          addKeys2(V[j], g8, sc_mul_k(sv[j], inv_eight), H);
        }

        for (size_t j = 0; j < M; ++j)
          for (size_t i = 0; i < maxN; ++i)
          {
            // aL holds the bits and aR each bit minus one, so aL·aR is zero at each position. An
            // amount of 5 gives aL = 1, 0, 1, 0, … and aR = 0, −1, 0, −1, …. Padding amounts count
            // as zero. Only the low 64 bits are read, while V holds the whole scalar, so a larger
            // amount yields a proof that does not verify.
            const size_t p = j * maxN + i;
            if (j < n && (sv[j][i / 8] & (1 << (i % 8))))
            {
              aL[p] = one;
              aL8[p] = inv_eight;
              aR[p] = zero;
              aR8[p] = zero;
            }
            else
            {
              aL[p] = zero;
              aL8[p] = zero;
              aR[p] = minus_one;
              aR8[p] = minus_inv_eight;
            }
          }

        // A zero challenge starts the attempt again with fresh random scalars, because verify
        // rejects such a proof. V does not change between attempts.
        for (;;)
        {
          key c = hash_to_scalar_keyV(V);

          alpha = skGen();
          const key A = addKeys(vector_exponent(aL8, aR8), scalarmultBaseKey(sc_mul_k(alpha, inv_eight)));

          // Assigning a new vector can free the old buffer with its secrets still in it, out of
          // the guard's reach, so a vector left from an earlier attempt is wiped before it is
          // replaced. The same holds for l0, l, r, aprime and bprime below.
          wipe(sL);
          wipe(sR);
          sL = skvGen(MN);
          sR = skvGen(MN);
          rho = skGen();
          const key S = scalarmultKey(addKeys(vector_exponent(sL, sR), scalarmultBaseKey(rho)), inv_eight);

          const key y = hash_cache_mash(c, A, S);
          if (is_zero(y))
          {
            MCINFO(category, "y is 0, trying again");
            continue;
          }
          // z is the hash of y alone and then replaces the running state; verify repeats both
          // steps.
          const key z = hash_to_scalar(y);
          c = z;
          if (is_zero(z))
          {
            MCINFO(category, "z is 0, trying again");
            continue;
          }

          wipe(l0);
          l0 = aL;
          for (key &e : l0)
            e = sc_sub_k(e, z);

          // The highest power used is z^(M+1), both in d and in taux, hence M + 2 entries.
          const keyV zpow = vector_powers(z, M + 2);
          keyV d(MN);
          // Amount j has weight z^(j+2), so the amounts cannot make up for one another. For j = 1
          // and i = 3, d[67] is z^3·8.
          for (size_t j = 0; j < M; ++j)
            for (size_t i = 0; i < maxN; ++i)
              d[j * maxN + i] = sc_mul_k(zpow[j + 2], k.twoN[i]);

          const keyV y_MN = vector_powers(y, MN);
          keyV aRz = aR;
          for (key &e : aRz)
            e = sc_add_k(e, z);
          // r0 is y^i·(aR + z) + d, and r1 is the part of r that is multiplied by x. Together with
          // l0 and sL they make l(x) = l0 + sL·x and r(x) = r0 + r1·x.
          const keyV r0 = vector_add(hadamard(aRz, y_MN), d);
          wipe(aRz);
          const keyV r1 = hadamard(y_MN, sR);

          // The coefficients of x and x² in the product l(x)·r(x). The constant term is not needed
          // here, since t is computed below from the finished vectors.
          const key t1 = sc_add_k(inner_product(l0, r1), inner_product(sL, r0));
          const key t2 = inner_product(sL, r1);

          tau1 = skGen();
          tau2 = skGen();

          key T1, T2;
          {
            ge_p3 p3;
            const key t1_8 = sc_mul_k(t1, inv_eight), tau1_8 = sc_mul_k(tau1, inv_eight);
            // T1 is (t1·H + tau1·G) / 8, with the value on H and the mask on G as in V; T2 is
            // formed the same way.
            ge_double_scalarmult_base_vartime_p3(&p3, t1_8.bytes, &H_p3, tau1_8.bytes);
            ge_p3_tobytes(T1.bytes, &p3);
            const key t2_8 = sc_mul_k(t2, inv_eight), tau2_8 = sc_mul_k(tau2, inv_eight);
            ge_double_scalarmult_base_vartime_p3(&p3, t2_8.bytes, &H_p3, tau2_8.bytes);
            ge_p3_tobytes(T2.bytes, &p3);
          }

          const key x = hash_cache_mash(c, z, T1, T2);
          if (is_zero(x))
          {
            MCINFO(category, "x is 0, trying again");
            continue;
          }

          key taux = sc_mul_k(tau1, x);
          taux = sc_muladd_k(tau2, sc_mul_k(x, x), taux);
          // The masks get the weights their amounts have in d: gamma[0] is multiplied by z²,
          // gamma[1] by z³. Padding amounts have no mask, so the loop stops at n.
          for (size_t j = 1; j <= n; ++j)
            taux = sc_muladd_k(zpow[j + 1], gamma[j - 1], taux);
          const key mu = sc_muladd_k(x, rho, alpha);

          wipe(l);
          wipe(r);
          l = vector_add(l0, vector_times_scalar(larch::span<const key>(sL.data(), sL.size()), x));
          r = vector_add(r0, vector_times_scalar(larch::span<const key>(r1.data(), r1.size()), x));
          const key t = inner_product(l, r);

          // Hashes taux, mu and t before the folding starts, so they are fixed before x_ip is
          // known. x_ip then ties the claimed t to the inner product through the H term of each L
          // and R.
          const key x_ip = hash_cache_mash(c, x, taux, mu, t);
          if (is_zero(x_ip))
          {
            MCINFO(category, "x_ip is 0, trying again");
            continue;
          }

          // Copies, because the folding overwrites the points and the tables are shared.
          std::vector<ge_p3> Gprime(tb.Gi_p3, tb.Gi_p3 + MN);
          std::vector<ge_p3> Hprime(tb.Hi_p3, tb.Hi_p3 + MN);
          wipe(aprime);
          wipe(bprime);
          aprime = l;
          bprime = r;
          const key yinv = invert(y);
          // scale[i] is y^−i. It cancels the y^i inside r, so that r can be opened against the
          // plain Hi generators used for A and S.
          keyV scale(MN);
          scale[0] = one;
          for (size_t i = 1; i < MN; ++i)
            scale[i] = i == 1 ? yinv : sc_mul_k(scale[i - 1], yinv);
          const keyV *round_scale = &scale;

          // For three amounts that is 2 + 6 = 8 rounds, halving 256 entries down to 1.
          const size_t rounds = logM + logN;
          keyV L(rounds), R(rounds);
          size_t nprime = MN;
          size_t round = 0;
          bool restart = false;
          while (nprime > 1)
          {
            nprime /= 2;
            // The cross terms: cL pairs the low half of a with the high half of b, cR the other
            // way round. L and R commit to them with the matching halves of G and H.
            const key cL = inner_product(slice(aprime, 0, nprime), slice(bprime, nprime, bprime.size()));
            const key cR = inner_product(slice(aprime, nprime, aprime.size()), slice(bprime, 0, nprime));

            const key eL = sc_mul_k(cL, x_ip), eR = sc_mul_k(cR, x_ip);
            L[round] = cross_vector_exponent8(nprime, Gprime, nprime, Hprime, 0, aprime, 0, bprime, nprime,
                                              round_scale, &H_p3, &eL);
            R[round] = cross_vector_exponent8(nprime, Gprime, 0, Hprime, nprime, aprime, nprime, bprime, 0,
                                              round_scale, &H_p3, &eR);

            const key w = hash_cache_mash(c, L[round], R[round]);
            if (is_zero(w))
            {
              MCINFO(category, "w[round] is 0, trying again");
              // The break leaves only the folding loop, so the flag is what carries the restart to
              // the outer one.
              restart = true;
              break;
            }
            const key winv = invert(w);
            // After the last round the generators are not used again, so that fold is skipped.
            if (nprime > 1)
            {
              hadamard_fold(Gprime, nullptr, winv, w);
              hadamard_fold(Hprime, round_scale, w, winv);
            }

            // a is folded with w and 1/w and its generators with 1/w and w, so the terms of equal
            // halves keep their value. What is left over is w²·L and w^−2·R, which verify adds
            // back; b and Hprime mirror this.
            keyV a_next = vector_add(vector_times_scalar(slice(aprime, 0, nprime), w),
                                     vector_times_scalar(slice(aprime, nprime, aprime.size()), winv));
            keyV b_next = vector_add(vector_times_scalar(slice(bprime, 0, nprime), winv),
                                     vector_times_scalar(slice(bprime, nprime, bprime.size()), w));
            wipe(aprime);
            wipe(bprime);
            aprime.swap(a_next);
            bprime.swap(b_next);
            // The first fold has worked the y^−i factors into Hprime. Using the scale again would
            // apply them twice.
            round_scale = nullptr;
            ++round;
          }
          if (restart)
            continue;

          Bulletproof proof;
          proof.V = V;
          proof.A = A;
          proof.S = S;
          proof.T1 = T1;
          proof.T2 = T2;
          proof.taux = taux;
          proof.mu = mu;
          proof.L = std::move(L);
          proof.R = std::move(R);
          proof.a = aprime[0];
          proof.b = bprime[0];
          proof.t = t;
          return proof;
        }
      }

      // --- verification --------------------------------------------------------

      struct proof_data_t
      {
        key x, y, z, x_ip;
        keyV w;
        size_t logM;
        // Where this proof's values start in to_invert: first its round challenges w, then y, so
        // the inverse of y is at inv_offset + rounds.
        size_t inv_offset;
      };

      // Works in two passes. The first checks each proof's form, recomputes its challenges and
      // collects what must be inverted; the second adds each proof's equations, randomly weighted,
      // into one multiexp that must give the identity. A failure there does not tell which proof
      // was bad.
      inline bool verify(const std::vector<const Bulletproof *> &proofs)
      {
        init_exponents();
        const tables_t &tb = tables();
        const constants_t &k = constants();

        std::vector<proof_data_t> proof_data;
        proof_data.reserve(proofs.size());
        keyV to_invert;
        // At most 4 + 6 = 10 round challenges and one y for each proof.
        to_invert.reserve(11 * proofs.size());
        size_t max_length = 0;
        size_t nV = 0;

        for (const Bulletproof *p : proofs)
        {
          const Bulletproof &proof = *p;
          // Only reduced scalars are accepted; otherwise adding the group order would give the
          // same proof a second encoding.
          if (sc_check(proof.taux.bytes) != 0 || sc_check(proof.mu.bytes) != 0 || sc_check(proof.a.bytes) != 0 ||
              sc_check(proof.b.bytes) != 0 || sc_check(proof.t.bytes) != 0)
            return reject("Input scalar not in range");
          if (proof.V.empty())
            return reject("V does not have at least one element");
          // More than 16 commitments would need generator positions beyond
          // the tables.
          if (proof.V.size() > maxM)
            return reject("V has more than 16 elements");
          if (proof.L.size() != proof.R.size())
            return reject("Mismatched L and R sizes");
          if (proof.L.empty())
            return reject("Empty proof");

          proof_data.emplace_back();
          proof_data_t &pd = proof_data.back();
          // Must follow the prover's transcript step by step: V, then A and S, z, T1 and T2, then
          // taux, mu and t, and last each L and R pair.
          key c = hash_to_scalar_keyV(proof.V);
          pd.y = hash_cache_mash(c, proof.A, proof.S);
          if (is_zero(pd.y))
            return reject("y == 0");
          pd.z = hash_to_scalar(pd.y);
          c = pd.z;
          if (is_zero(pd.z))
            return reject("z == 0");
          pd.x = hash_cache_mash(c, pd.z, proof.T1, proof.T2);
          if (is_zero(pd.x))
            return reject("x == 0");
          pd.x_ip = hash_cache_mash(c, pd.x, proof.taux, proof.mu, proof.t);
          if (is_zero(pd.x_ip))
            return reject("x_ip == 0");

          pd.logM = 0;
          while ((size_t(1) << pd.logM) < proof.V.size())
            ++pd.logM;
          const size_t rounds = pd.logM + logN;
          // The number of rounds follows from the number of commitments: three need 2 + 6 = 8. The
          // loops below index L and R up to this count, so it must match first.
          if (proof.L.size() != rounds)
            return reject("Proof is not the expected size");

          pd.w.resize(rounds);
          for (size_t j = 0; j < rounds; ++j)
          {
            pd.w[j] = hash_cache_mash(c, proof.L[j], proof.R[j]);
            if (is_zero(pd.w[j]))
              return reject("w[i] == 0");
          }

          pd.inv_offset = to_invert.size();
          for (const key &w : pd.w)
            to_invert.push_back(w);
          to_invert.push_back(pd.y);
          max_length = std::max(max_length, proof.L.size());
          nV += proof.V.size();
        }

        // Sized for the largest proof in the batch. Ten rounds give 1024, exactly the number of
        // generator pairs in the tables.
        const size_t maxMN = size_t(1) << max_length;

        // One inversion for the whole batch, by running products.
        keyV inverses(to_invert.size());
        if (!to_invert.empty())
        {
          // For a, b, c the prefixes are 1, a, ab and acc starts as 1/(abc). Times ab it gives
          // 1/c; multiplied by c it becomes 1/(ab) for the next step down. A single zero would
          // turn the whole set of inverses to zero, which is why zero challenges are rejected
          // above.
          keyV pre(to_invert.size());
          pre[0] = one;
          for (size_t i = 1; i < to_invert.size(); ++i)
            pre[i] = sc_mul_k(pre[i - 1], to_invert[i - 1]);
          key acc = invert(sc_mul_k(pre.back(), to_invert.back()));
          for (size_t i = to_invert.size(); i-- > 0;)
          {
            inverses[i] = sc_mul_k(acc, pre[i]);
            acc = sc_mul_k(acc, to_invert[i]);
          }
        }

        std::vector<MultiexpData> terms;
        terms.reserve(2 * maxMN + proofs.size() * (4 + 2 * 10) + nV + 2);
        // The generator terms must come first for the caches, but their scalars are known only
        // after the last proof, so their places are held here and filled at the end.
        terms.resize(2 * maxMN);
        keyV sG(maxMN, zero), sH(maxMN, zero);
        // Sums for the two fixed points G and H: the P pair belongs to the check of t, the Q pair
        // to the inner-product check.
        key P_G = zero, Q_G = zero, P_H = zero, Q_H = zero;

        for (size_t idx = 0; idx < proofs.size(); ++idx)
        {
          const Bulletproof &proof = *proofs[idx];
          const proof_data_t &pd = proof_data[idx];
          const size_t M = size_t(1) << pd.logM;
          const size_t MN = M * maxN;
          const size_t rounds = pd.logM + logN;

          // Fresh random weights for each proof keep its two equations, and those of different
          // proofs, from cancelling each other's errors in the common sum.
          const key wy = skGen();
          const key wz = skGen();

          // Undoes the stored factor of one eighth; multiplying by 8 also removes any small-order
          // part of a point.
          std::vector<ge_p3> V8(proof.V.size()), L8(rounds), R8(rounds);
          for (size_t i = 0; i < proof.V.size(); ++i)
            scalarmult8(V8[i], proof.V[i]);
          for (size_t j = 0; j < rounds; ++j)
            scalarmult8(L8[j], proof.L[j]);
          for (size_t j = 0; j < rounds; ++j)
            scalarmult8(R8[j], proof.R[j]);
          ge_p3 T1_8, T2_8, S_8, A_8;
          scalarmult8(T1_8, proof.T1);
          scalarmult8(T2_8, proof.T2);
          scalarmult8(S_8, proof.S);
          scalarmult8(A_8, proof.A);

          // With P_H and the V, T1 and T2 terms this checks taux·G + (t − delta)·H = Σ z^(j+2)·V_j
          // + x·T1 + x²·T2, weighted by wy.
          P_G = sc_mulsub_k(proof.taux, wy, P_G);

          const keyV zpow = vector_powers(pd.z, M + 3);

          // Σ y^i for i < MN as (1 + y)(1 + y²)(1 + y⁴)…
          key ip1y = sc_add_k(one, pd.y);
          // For MN = 64 the loop runs five times, with m = 64, 32, 16, 8 and 4; together with the
          // starting factor 1 + y that makes the 2^6 = 64 powers.
          key y_sq = pd.y;
          for (size_t m = MN; m > 2; m /= 2)
          {
            y_sq = sc_mul_k(y_sq, y_sq);
            ip1y = sc_muladd_k(y_sq, ip1y, ip1y);
          }

          // Builds delta = (z − z²)·Σ y^i − Σ z^(j+2)·(2^64 − 1) for j from 1 to M. The sum runs
          // over the padded amounts too, since the prover's z terms cover them, and its top power
          // z^(M+2) is why zpow has M + 3 entries.
          key kk = sc_sub_k(zero, sc_mul_k(zpow[2], ip1y));
          for (size_t j = 1; j <= M; ++j)
            kk = sc_mulsub_k(zpow[j + 2], k.two_64_minus_one, kk);
          const key delta = sc_muladd_k(pd.z, ip1y, kk);
          P_H = sc_muladd_k(sc_sub_k(proof.t, delta), wy, P_H);

          // Padding amounts have no commitment and add no term.
          for (size_t j = 0; j < proof.V.size(); ++j)
            terms.emplace_back(sc_mul_k(zpow[j + 2], wy), V8[j]);
          terms.emplace_back(sc_mul_k(pd.x, wy), T1_8);
          terms.emplace_back(sc_mul_k(sc_mul_k(pd.x, pd.x), wy), T2_8);
          terms.emplace_back(wz, A_8);
          terms.emplace_back(sc_mul_k(pd.x, wz), S_8);

          const key *winv = &inverses[pd.inv_offset];
          const key &yinv = inverses[pd.inv_offset + rounds];

          // omega[i] is the product over the rounds of w where the matching bit of i is 1 and 1/w
          // where it is 0, round 0 being the top bit. For MN = 64, index 5 is 000101, so rounds 3
          // and 5 give w and the others 1/w.
          keyV omega(MN);
          omega[0] = winv[0];
          omega[1] = pd.w[0];
          for (size_t j = 1; j < rounds; ++j)
          {
            const size_t slots = size_t(1) << (j + 1);
            for (size_t s = slots; s > 0; s -= 2)
            {
              // Downwards, so that parent (s − 1) / 2 is read before its
              // slot is overwritten.
              omega[s - 1] = sc_mul_k(omega[(s - 1) / 2], pd.w[j]);
              omega[s - 2] = sc_mul_k(omega[(s - 1) / 2], winv[j]);
            }
          }

          key ypow = one, yinvpow = one;
          for (size_t i = 0; i < MN; ++i)
          {
            // g and h are the scalars that Gi and Hi must have for the final a and b, with the z
            // terms of l and r moved over. H was folded with the opposite weights, so h uses
            // omega[MN − 1 − i], the index with its bits flipped.
            const key g = sc_muladd_k(proof.a, omega[i], pd.z);
            key h;
            if (i == 0)
              h = sc_sub_k(sc_mul_k(proof.b, omega[MN - 1]), sc_muladd_k(zpow[2], k.twoN[0], pd.z));
            else
            {
              // i / maxN picks the amount and i % maxN the bit: i = 67 gives z^3·2^3, the same
              // value as the prover's d[67].
              const key inner = sc_muladd_k(zpow[2 + i / maxN], k.twoN[i % maxN], sc_mul_k(pd.z, ypow));
              h = sc_sub_k(sc_mul_k(sc_mul_k(proof.b, yinvpow), omega[MN - 1 - i]), sc_mul_k(inner, yinvpow));
            }
            // Subtracted, and added up over the batch: proofs of different sizes share the first
            // generators, so a larger proof only reaches further into sG and sH.
            sG[i] = sc_mulsub_k(g, wz, sG[i]);
            sH[i] = sc_mulsub_k(h, wz, sH[i]);
            if (i == 0)
            {
              yinvpow = yinv;
              ypow = pd.y;
            }
            else if (i + 1 < MN)
            {
              // Skipped after the last position, where the next powers would not be used.
              yinvpow = sc_mul_k(yinvpow, yinv);
              ypow = sc_mul_k(ypow, pd.y);
            }
          }

          Q_G = sc_muladd_k(proof.mu, wz, Q_G);
          for (size_t j = 0; j < rounds; ++j)
          {
            // Adds back the cross terms of each round, with the squared challenges that the
            // prover's folding leaves on L and R.
            terms.emplace_back(sc_mul_k(sc_mul_k(pd.w[j], pd.w[j]), wz), L8[j]);
            terms.emplace_back(sc_mul_k(sc_mul_k(winv[j], winv[j]), wz), R8[j]);
          }
          // The H part of the inner-product check: (t − a·b)·x_ip, where the L and R terms make up
          // the difference between t and the folded product.
          Q_H = sc_muladd_k(sc_mul_k(sc_mulsub_k(proof.a, proof.b, proof.t), pd.x_ip), wz, Q_H);
        }

        terms.emplace_back(sc_sub_k(P_G, Q_G), G);
        terms.emplace_back(sc_sub_k(Q_H, P_H), H);
        for (size_t i = 0; i < maxMN; ++i)
        {
          // Gi then Hi, the order in which the caches were built. The places beyond a smaller
          // proof's MN hold only what larger proofs added there.
          terms[2 * i] = MultiexpData(sG[i], tb.Gi_p3[i]);
          terms[2 * i + 1] = MultiexpData(sH[i], tb.Hi_p3[i]);
        }

        if (!(bulletproof_multiexp(terms, 2 * maxMN) == identity()))
          return reject("Verification failure");
        return true;
      }
    }
  }
}
