// The compiled-in block hashes: per group of 512 blocks one hash over the
// group's ids and one over its weights. A peer's run of block ids that
// completes a group can be accepted on the strength of one hash, without
// verifying each block of it.
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/util.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"
#include "hex.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    // SHA-256 of the main network's blob. No blob ships, so this is the
    // digest of the smallest blob, a group count of 0 (four zero bytes),
    // which vouches for nothing. A blob that ships with the program must
    // come with its own digest here.
    constexpr char expected_block_hashes_hash[] = "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119";

    // The group count is a u32, and 4 + 64 * N must stay a plausible size.
    constexpr uint64_t max_hash_groups = 134217727;

    constexpr size_t group_bytes = 64;

    uint32_t read_u32_le(const unsigned char *p)
    {
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }

    crypto::hash read_hash(const unsigned char *p)
    {
      crypto::hash h;
      memcpy(h.data, p, sizeof(h.data));
      return h;
    }

    // The weights as the blob's producer hashed them: each u64 little-endian,
    // whatever this machine's byte order.
    crypto::hash hash_of_weights(const uint64_t *weights, size_t count)
    {
      std::vector<unsigned char> bytes(count * 8);
      for (size_t i = 0; i < count; ++i)
        for (size_t b = 0; b < 8; ++b)
          bytes[i * 8 + b] = static_cast<unsigned char>(weights[i] >> (8 * b));
      return crypto::cn_fast_hash(bytes.data(), bytes.size());
    }

    bool blob_digest_is_expected(larch::span<const unsigned char> blob)
    {
      unsigned char digest[32];
      if (!tools::sha256sum(blob.data(), blob.size(), digest))
      {
        MERROR("Failed to hash precomputed blocks data");
        return false;
      }
      {
        std::ostringstream line;
        line << "precomputed blocks hash: ";
        larch::to_hex::formatted(line, larch::span<const std::uint8_t>(digest, sizeof(digest)));
        line << ", expected " << expected_block_hashes_hash;
        MINFO(line.str());
      }
      std::string expected;
      if (!larch::from_hex::to_string(expected, larch::span<const char>(expected_block_hashes_hash,
                                                                         sizeof(expected_block_hashes_hash) - 1)) ||
          expected.size() != sizeof(digest))
      {
        MERROR("Failed to parse expected block hashes hash");
        return false;
      }
      if (memcmp(digest, expected.data(), sizeof(digest)) != 0)
      {
        MERROR("Block hash data does not match expected hash");
        return false;
      }
      return true;
    }
  }

  void Blockchain::load_compiled_in_block_hashes(const GetCheckpointsCallback &get_checkpoints)
  {
    if (!get_checkpoints || !m_fast_sync)
      return;
    const larch::span<const unsigned char> blob = get_checkpoints(m_nettype);
    if (blob.empty())
      return;
    MINFO("Loading precomputed blocks (" << blob.size() << " bytes)");

    if (m_nettype == MAINNET && !blob_digest_is_expected(blob))
      return;

    if (blob.size() <= 4)
      return;
    const uint64_t groups = read_u32_le(blob.data());
    if (groups > max_hash_groups)
    {
      MERROR("Block hash data is too large");
      return;
    }
    if (blob.size() != 4 + group_bytes * groups)
    {
      MERROR("Failed to load hashes - unexpected data size");
      return;
    }
    // A list that reaches no further than the chain vouches for nothing new.
    if (groups == 0 || groups <= (m_db->height() + HASH_OF_HASHES_STEP - 1) / HASH_OF_HASHES_STEP)
      return;

    m_blocks_hash_of_hashes.reserve(m_blocks_hash_of_hashes.size() + groups);
    for (uint64_t i = 0; i < groups; ++i)
    {
      const unsigned char *group = blob.data() + 4 + group_bytes * i;
      m_blocks_hash_of_hashes.emplace_back(read_hash(group), read_hash(group + 32));
    }
    m_blocks_hash_check.resize(m_blocks_hash_of_hashes.size() * HASH_OF_HASHES_STEP,
                               std::make_pair(crypto::null_hash, uint64_t(0)));
    MINFO(groups << " block hashes loaded");

    // Fast sync takes the listed blocks without checking them against the
    // pool: the pool is emptied rather than left to disagree with the chain
    // that is about to arrive.
    larch::critical_region_t<tx_memory_pool> pool_region(m_tx_pool);
    std::vector<transaction> txs;
    m_tx_pool.get_transactions(txs, true);
    for (const transaction &tx : txs)
    {
      transaction taken;
      blobdata blob_taken;
      size_t weight;
      uint64_t fee;
      bool relayed, do_not_relay, double_spend_seen, pruned;
      m_tx_pool.take_tx(get_transaction_hash(tx), taken, blob_taken, weight, fee, relayed, do_not_relay,
                        double_spend_seen, pruned);
    }
  }

  uint64_t Blockchain::prevalidate_block_hashes(uint64_t height, const std::vector<crypto::hash> &hashes,
                                                const std::vector<uint64_t> &weights)
  {
    const uint64_t n = hashes.size();
    if (!weights.empty() && weights.size() != n)
    {
      MERROR("Unexpected weights size");
      return 0;
    }
    const bool with_weights = !weights.empty();
    const uint64_t G = HASH_OF_HASHES_STEP;

    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);

    const uint64_t listed_groups = m_blocks_hash_of_hashes.size();
    if (height >= G * listed_groups)
      return n;
    // Freed once the chain is well past the list.
    if (m_blocks_hash_check.empty())
      return n;

    uint64_t first = height / G;
    const uint64_t last = (height + n - 1) / G;
    MDEBUG("Blocks " << height << " - " << (height + n - 1) << " start at " << first << " and end at " << last);

    if (first == last && n < G && (height + n) % G != 0)
      return n;

    // D and W: the ids and weights of whole groups, from the first group's
    // start. A run that connects to the chain is completed from the chain;
    // one that does not cannot complete its first group, which is skipped.
    std::vector<crypto::hash> ids;
    std::vector<uint64_t> group_weights;
    uint64_t pop = 0;
    if (height > m_db->height() && height % G != 0)
    {
      ++first;
      pop = G - height % G;
    }
    else
    {
      for (uint64_t h = first * G; h < height; ++h)
      {
        ids.push_back(m_db->get_block_hash_from_height(h));
        if (with_weights)
          group_weights.push_back(m_db->get_block_weight(h));
      }
    }
    if (pop < n)
    {
      ids.insert(ids.end(), hashes.begin() + pop, hashes.end());
      if (with_weights)
        group_weights.insert(group_weights.end(), weights.begin() + pop, weights.end());
    }

    // Counted from the first offered block: it starts below zero when the
    // chain's own ids fill the front of the first group.
    uint64_t usable = first * G - height;
    for (uint64_t g = first; g <= last; ++g)
    {
      if (g >= listed_groups)
      {
        usable = std::min(usable + G, n);
        continue;
      }
      const uint64_t at = (g - first) * G;
      if (ids.size() < at + G)
        break;
      const std::pair<crypto::hash, crypto::hash> &expected = m_blocks_hash_of_hashes[g];
      if (crypto::cn_fast_hash(ids.data() + at, G * sizeof(crypto::hash)) != expected.first ||
          (with_weights && hash_of_weights(group_weights.data() + at, G) != expected.second))
      {
        MDEBUG("invalid hash for blocks " << g * G << " - " << (g * G + G - 1));
        break;
      }
      for (uint64_t i = 0; i < G; ++i)
      {
        std::pair<crypto::hash, uint64_t> &check = m_blocks_hash_check[g * G + i];
        if (check.first != crypto::null_hash && check.first != ids[at + i])
        {
          MERROR("Consistency failure in m_blocks_hash_check construction");
          return 0;
        }
        check.first = ids[at + i];
        if (with_weights)
        {
          if (check.second != 0 && check.second != group_weights[at + i])
          {
            MERROR("Consistency failure in m_blocks_hash_check construction");
            return 0;
          }
          check.second = group_weights[at + i];
        }
      }
      usable += G;
    }
    MDEBUG("usable: " << usable << " / " << n);

    if (usable > (uint64_t(1) << 63) - 2)
    {
      MERROR("usable is negative");
      return 0;
    }
    return usable;
  }
}
