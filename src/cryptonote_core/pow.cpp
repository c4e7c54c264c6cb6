/*
 * Turns a block into its hashing blob and runs the proof-of-work function its major version calls
 * for. The block overloads end in the blob overload, which picks the algorithm and, for RandomX,
 * the seed; the function with a mandatory seed skips both choices and calls RandomX directly.
 */
#include "cryptonote_core/pow.h"

#include <stdexcept>

#include "cryptonote_basic/block_utils.h"
#include "crypto/rx-slow-hash.h"
#include "crypto/slow-hash.h"

namespace cryptonote
{
  namespace
  {
    // Variant 1 mixes in bytes 35..42 of its input.
    constexpr size_t variant1_min_input = 43;
  }

  bool get_block_longhash(const i_pending_block_ids *chain, const blobdata &hashing_blob, crypto::hash &res,
                          uint64_t height, int major_version, const crypto::hash *seed_hash)
  {
    if (major_version < first_randomx_version)
    {
      // Versions below 6 count as 6, so versions up to 6 use variant 0, 7 uses variant 1 and 11
      // uses variant 5.
      const int variant = (major_version < 6 ? 6 : major_version) - 6;
      if (variant == 1 && hashing_blob.size() < variant1_min_input)
        throw std::logic_error("Cryptonight variant 1 is undefined for inputs of less than 43 bytes");
      crypto::cn_slow_hash(hashing_blob.data(), hashing_blob.size(), res, variant, height);
      return true;
    }

    crypto::hash seed{};
    // An explicit seed wins, so a caller that has one may pass a null chain; the chain is asked
    // only when there is none.
    if (seed_hash)
      seed = *seed_hash;
    else if (chain)
      seed = chain->get_pending_block_id_by_height(rx_seedheight(height));
    rx_slow_hash(reinterpret_cast<const char *>(seed.data), hashing_blob.data(), hashing_blob.size(),
                 reinterpret_cast<char *>(res.data));
    return true;
  }

  bool get_block_longhash(const i_pending_block_ids *chain, const block &b, crypto::hash &res, uint64_t height,
                          const crypto::hash *seed_hash, unsigned int /*miner_threads*/)
  {
    const blobdata blob = get_block_hashing_blob(b);
    return get_block_longhash(chain, blob, res, height, b.major_version, seed_hash);
  }

  crypto::hash compute_block_longhash(const i_pending_block_ids *chain, const block &b, uint64_t height,
                                      const crypto::hash *seed_hash, unsigned int miner_threads)
  {
    crypto::hash h{};
    // The result needs no check, as the call either returns true or throws.
    get_block_longhash(chain, b, h, height, seed_hash, miner_threads);
    return h;
  }

  void get_block_longhash_with_seed(const block &b, crypto::hash &res, const crypto::hash &seed_hash)
  {
    const blobdata blob = get_block_hashing_blob(b);
    rx_slow_hash(reinterpret_cast<const char *>(seed_hash.data), blob.data(), blob.size(),
                 reinterpret_cast<char *>(res.data));
  }
}
