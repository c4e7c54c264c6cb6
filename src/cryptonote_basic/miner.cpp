#include "cryptonote_basic/miner.h"

#include "common/util.h"

namespace cryptonote
{
  namespace
  {
    constexpr uint32_t exhausted_nonce = 0xFFFFFFFF;
    // Up to this difficulty a hash on one thread is quicker than waking more.
    constexpr uint64_t single_thread_difficulty = 100;
  }

  bool miner::find_nonce(const block_hash_function &fn, block &b, const difficulty_type &difficulty, uint64_t height,
                         const crypto::hash *seed_hash)
  {
    if (b.nonce == exhausted_nonce)
    {
      b.hash_valid = false;
      return false;
    }
    for (;;)
    {
      const unsigned int threads = difficulty <= single_thread_difficulty ? 0 : tools::get_max_concurrency();
      crypto::hash h;
      fn(b, height, seed_hash, threads, h);
      if (check_hash(h, difficulty))
      {
        b.hash_valid = false;
        return true;
      }
      ++b.nonce;
      if (b.nonce == exhausted_nonce)
      {
        b.hash_valid = false;
        return false;
      }
    }
  }
}
