// The gate every decoy passes on its way into a ring.
#include <algorithm>
#include <sstream>

#include "hex.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "span.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Taking the array by reference keeps its length in the type, so sizeof(bytes) is 32; a plain
    // pointer parameter would make it the size of a pointer and cut the text short.
    std::string point_text(const unsigned char (&bytes)[32])
    {
      std::ostringstream out;
      larch::to_hex::formatted(out, larch::span<const std::uint8_t>(bytes, sizeof(bytes)));
      return out.str();
    }
  }

  // Appends the candidate to the last ring in outs and returns true only then; a refusal or a
  // caught exception returns false with the rings unchanged.
  bool wallet2::tx_add_fake_output(std::vector<std::vector<tools::wallet2::get_outs_entry>> &outs,
                                   uint64_t global_index, const crypto::public_key &tx_public_key,
                                   const rct::key &mask, uint64_t real_index, bool unlocked,
                                   std::unordered_set<crypto::public_key> &valid_public_keys_cache) const
  {
    try
    {
      if (!unlocked || global_index == real_index)
        return false;
      if (outs.empty())
      {
        MERROR("internal error: outs is empty");
        return false;
      }
      std::vector<get_outs_entry> &ring = outs.back();
      const get_outs_entry item{global_index, tx_public_key, mask};
      // Only the last ring is searched, so an output already used in an earlier ring can still be
      // taken here.
      if (std::find(ring.begin(), ring.end(), item) != ring.end())
        return false;
      // A point outside the prime-order subgroup would let its owner link
      // the ring; each distinct point is tested once per planning call.
      if (valid_public_keys_cache.find(tx_public_key) == valid_public_keys_cache.end())
      {
        if (!rct::isInMainSubgroup(rct::pk2rct(tx_public_key)))
        {
          MWARNING("Key " << point_text(tx_public_key.data) << " at index " << global_index
                          << " is not in the main subgroup");
          return false;
        }
        // Only points that pass are remembered: a bad one is tested and logged again each time it
        // is offered.
        valid_public_keys_cache.insert(tx_public_key);
      }
      // The commitment is recast as a public key so that both kinds of point share one set, since
      // the subgroup test depends on the 32 bytes alone.
      const crypto::public_key commitment = rct::rct2pk(mask);
      if (valid_public_keys_cache.find(commitment) == valid_public_keys_cache.end())
      {
        if (!rct::isInMainSubgroup(mask))
        {
          MWARNING("Commitment " << point_text(mask.bytes) << " at index " << global_index
                                 << " is not in the main subgroup");
          return false;
        }
        valid_public_keys_cache.insert(commitment);
      }
      ring.push_back(item);
      return true;
    }
    catch (const std::exception &e)
    {
      MERROR("tx_add_fake_output: " << e.what());
      return false;
    }
  }
}
