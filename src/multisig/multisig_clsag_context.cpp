// The nonce merge follows the two-nonce multisignatures of the MuSig2 kind: a
// signer commits to two nonces per input before anyone knows the challenge,
// and the merge factor b, hashed from the whole ring context and the summed
// commitments, fixes how they combine. A signer who sees the others'
// commitments first therefore cannot steer the combined nonce. The round hash
// is CLSAG's own, so a finished signature verifies as an ordinary CLSAG.
#include "multisig/multisig_clsag_context.h"

#include <string.h>

#include "memwipe.h"
#include "multisig/multisig_domains.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"

namespace multisig
{
  namespace signing
  {
    namespace
    {
      // A count below 2^32, little-endian in the first bytes of the item.
      rct::key integer_item(uint64_t value)
      {
        rct::key k{};
        for (size_t i = 0; i < 8; ++i)
          k.bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        return k;
      }

      rct::key inv_eight()
      {
        rct::key k;
        memcpy(k.bytes, INV_EIGHT, sizeof(k.bytes));
        return k;
      }
    }

    bool CLSAG_context_t::setup(const rct::keyV &P, const rct::keyV &C_nonzero, const rct::key &C_offset,
                                const rct::key &message, const rct::key &I, const rct::key &D, const uint32_t l,
                                const rct::keyV &s, const size_t nonce_count_in)
    {
      initialized = false;
      const size_t n = P.size();
      ring_size = n;
      if (n == 0 || C_nonzero.size() != n || s.size() != n || l >= n)
        return false;

      // The aggregation coefficients take D as the transaction stores it, the
      // round hash leaves its L and R to each round.
      rct::CLSAG_transcripts(P, C_nonzero, I, rct::scalarmultKey(D, inv_eight()), C_offset, message, mu_P, mu_C,
                             challenge_terms);
      challenge_L_index = 2 * n + 3;
      challenge_R_index = 2 * n + 4;

      const size_t k = nonce_count_in;
      merge_terms.clear();
      merge_terms.reserve(3 * n + 2 * k + 7);
      merge_terms.push_back(get_multisig_clsag_merge_domain());
      merge_terms.insert(merge_terms.end(), P.begin(), P.end());
      merge_terms.insert(merge_terms.end(), C_nonzero.begin(), C_nonzero.end());
      merge_terms.push_back(C_offset);
      merge_terms.push_back(message);
      merge_L_index = merge_terms.size();
      merge_terms.insert(merge_terms.end(), k, rct::key{});
      merge_R_index = merge_terms.size();
      merge_terms.insert(merge_terms.end(), k, rct::key{});
      merge_terms.push_back(I);
      merge_terms.push_back(D);
      for (size_t j = 0; j < n; ++j)
        if (j != l)
          merge_terms.push_back(s[j]);
      merge_terms.push_back(integer_item(l));
      merge_terms.push_back(integer_item(k));
      merge_terms.push_back(integer_item(n));

      // Every ring step is then two double multiplications by tables: nothing
      // in the walk decodes a point again.
      rct::key T;
      {
        point_table I_table, D_table;
        rct::precomp(I_table.table, I);
        rct::precomp(D_table.table, D);
        rct::addKeys3(T, mu_P, I_table.table, mu_C, D_table.table);
      }
      rct::precomp(key_image_table.table, T);

      ring_key_tables.resize(n);
      ring_hash_tables.resize(n);
      for (size_t j = 0; j < n; ++j)
      {
        rct::key C_diff, W;
        rct::subKeys(C_diff, C_nonzero[j], C_offset);
        point_table P_table, C_table;
        rct::precomp(P_table.table, P[j]);
        rct::precomp(C_table.table, C_diff);
        rct::addKeys3(W, mu_P, P_table.table, mu_C, C_table.table);
        rct::precomp(ring_key_tables[j].table, W);

        ge_p3 hash_point;
        rct::hash_to_p3(hash_point, P[j]);
        ge_dsm_precomp(ring_hash_tables[j].table, &hash_point);
      }
      rct::precomp(base_table.table, rct::G);

      real_index = l;
      fake_responses = s;
      nonce_count = k;
      initialized = true;
      return true;
    }

    bool CLSAG_context_t::merge_nonces_and_challenge(const rct::keyV &total_alpha_G, const rct::keyV &total_alpha_H,
                                                     const rct::keyV &alpha, rct::key &alpha_combined,
                                                     rct::key &c_0, rct::key &c)
    {
      if (!initialized || total_alpha_G.size() != nonce_count || total_alpha_H.size() != nonce_count ||
          alpha.size() != nonce_count)
        return false;

      for (size_t t = 0; t < nonce_count; ++t)
      {
        merge_terms[merge_L_index + t] = total_alpha_G[t];
        merge_terms[merge_R_index + t] = total_alpha_H[t];
      }
      const rct::key b = rct::hash_to_scalar_keyV(merge_terms);

      rct::key &L = challenge_terms[challenge_L_index];
      rct::key &R = challenge_terms[challenge_R_index];
      L = rct::identity();
      R = rct::identity();
      sc_0(alpha_combined.bytes);
      rct::key f = rct::I; // the scalar 1
      for (size_t t = 0; t < nonce_count; ++t)
      {
        rct::addKeys(L, L, rct::scalarmultKey(total_alpha_G[t], f));
        rct::addKeys(R, R, rct::scalarmultKey(total_alpha_H[t], f));
        sc_muladd(alpha_combined.bytes, alpha[t].bytes, f.bytes, alpha_combined.bytes);
        sc_mul(f.bytes, f.bytes, b.bytes);
      }

      c = rct::hash_to_scalar_keyV(challenge_terms);
      const size_t n = ring_size;
      size_t i = (real_index + 1) % n;
      while (i != real_index)
      {
        if (i == 0)
          c_0 = c;
        rct::addKeys3(L, fake_responses[i], base_table.table, c, ring_key_tables[i].table);
        rct::addKeys3(R, fake_responses[i], ring_hash_tables[i].table, c, key_image_table.table);
        c = rct::hash_to_scalar_keyV(challenge_terms);
        i = (i + 1) % n;
      }
      if (real_index == 0)
        c_0 = c;
      return true;
    }

    bool CLSAG_context_t::get_aggregation_coefficients(rct::key &mu_P_out, rct::key &mu_C_out) const
    {
      if (!initialized)
        return false;
      mu_P_out = mu_P;
      mu_C_out = mu_C;
      return true;
    }
  }
}
