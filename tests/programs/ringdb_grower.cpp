// A second wallet program on a shared ring database folder: writes many
// rings under its own key, in one call per round, so that its map has to
// grow while another program works in the same folder.
// Usage: ringdb_grower <folder> <chain id> <key hex> <rounds> <rings per round>
// Ring i (from 0) belongs to the key image hashed from 1000000 + i and holds
// the 16 members i, i + 3, ..., i + 45.
#include <string.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/chacha.h"
#include "crypto/hash.h"
#include "hex.h"
#include "wallet/ringdb.h"

namespace
{
  crypto::key_image key_image_of(uint32_t n)
  {
    const crypto::hash h = crypto::cn_fast_hash(&n, sizeof(n));
    crypto::key_image ki;
    memcpy(ki.data, h.data, sizeof(ki.data));
    return ki;
  }
}

int main(int argc, char **argv)
{
  if (argc != 6)
    return 64;
  crypto::chacha_key key;
  const std::string key_hex = argv[3];
  if (!larch::from_hex::to_buffer({key.data(), key.size()}, {key_hex.data(), key_hex.size()}))
    return 64;
  const uint32_t rounds = static_cast<uint32_t>(std::stoul(argv[4]));
  const uint32_t per_round = static_cast<uint32_t>(std::stoul(argv[5]));
  try
  {
    tools::ringdb db(argv[1], argv[2]);
    for (uint32_t r = 0; r < rounds; ++r)
    {
      std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> rings;
      rings.reserve(per_round);
      for (uint32_t j = 0; j < per_round; ++j)
      {
        const uint32_t i = r * per_round + j;
        std::vector<uint64_t> ring;
        for (uint64_t m = 0; m < 16; ++m)
          ring.push_back(i + 3 * m);
        rings.emplace_back(key_image_of(1000000 + i), std::move(ring));
      }
      if (!db.set_rings(key, rings, false))
      {
        std::cout << "result: set_rings false in round " << r << std::endl;
        return 1;
      }
    }
  }
  catch (const std::exception &e)
  {
    std::cout << "result: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "result: ok" << std::endl;
  return 0;
}
