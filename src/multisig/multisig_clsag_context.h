// The public state of one input's CLSAG while several signers sign it: the
// ring's transcripts and point tables, from which each signer merges the
// summed nonce commitments and walks the ring to its own challenge.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "crypto/crypto-ops.h"
#include "ringct/rctTypes.h"

namespace multisig
{
  namespace signing
  {
    class CLSAG_context_t
    {
    public:
      // D is the full auxiliary key image z·Hp(P_l), eight times the stored one.
      // False for an empty ring, sizes that differ or l outside the ring; a
      // key that is no point throws from the arithmetic.
      bool setup(const rct::keyV &P, const rct::keyV &C_nonzero, const rct::key &C_offset, const rct::key &message,
                 const rct::key &I, const rct::key &D, uint32_t l, const rct::keyV &s, size_t nonce_count);

      // Each list holds nonce_count entries. c_0 is the challenge of ring index
      // 0 and c that of the real index, for the merged nonce alpha_combined.
      bool merge_nonces_and_challenge(const rct::keyV &total_alpha_G, const rct::keyV &total_alpha_H,
                                      const rct::keyV &alpha, rct::key &alpha_combined, rct::key &c_0,
                                      rct::key &c);

      bool get_aggregation_coefficients(rct::key &mu_P, rct::key &mu_C) const;

    private:
      struct point_table
      {
        ge_dsmp table;
      };

      bool initialized = false;
      rct::keyV challenge_terms;
      size_t challenge_L_index = 0;
      size_t challenge_R_index = 0;
      rct::keyV merge_terms;
      size_t merge_L_index = 0;
      size_t merge_R_index = 0;
      rct::key mu_P{};
      rct::key mu_C{};
      size_t ring_size = 0;
      point_table key_image_table{};
      std::vector<point_table> ring_key_tables;
      std::vector<point_table> ring_hash_tables;
      point_table base_table{};
      size_t real_index = 0;
      rct::keyV fake_responses;
      size_t nonce_count = 0;
    };
  }
}
