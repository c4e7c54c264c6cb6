// A peer's run of block ids against the compiled-in list: whatever the run,
// the count never exceeds what was offered, and the only expectations ever
// recorded are the chain's true ids and weights.
//
// The chain's store holds 300 blocks; the true chain runs to 4 groups (2048
// heights) and the list holds those 4 groups.
// Input: a flag byte (bits 0-1: no weights, true weights, one weight too
// few; bits 2-5: the list's groups to spoil; bit 6: the expectations are
// freed; bit 7: one expectation is recorded wrong beforehand), two bytes of
// height, two bytes of count, then per two bytes the index of an offered id
// (or weight, on odd values) to spoil.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "chain_object_fixture.h"

namespace
{
  using namespace cryptonote;
  using access = blockchain_test_access<fuzz_chain_tag>;

  constexpr uint64_t G = Blockchain::HASH_OF_HASHES_STEP;
  constexpr uint64_t groups = 4;
  constexpr uint64_t stored = 300;

  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  struct true_chain
  {
    std::unique_ptr<fuzz::chain_node> node;
    std::vector<crypto::hash> ids;
    std::vector<uint64_t> weights;
    std::vector<std::pair<crypto::hash, crypto::hash>> list;
  };

  true_chain &world()
  {
    static true_chain w = [] {
      true_chain t;
      t.node = fuzz::open_chain("fuzz_chain_prevalidate", TESTNET, stored);
      std::mt19937_64 rng(11);
      for (uint64_t h = 0; h < groups * G; ++h)
      {
        crypto::hash id;
        for (unsigned char &c : id.data)
          c = static_cast<unsigned char>(rng());
        t.ids.push_back(h < stored ? t.node->chain.get_db().get_block_hash_from_height(h) : id);
        t.weights.push_back(h < stored ? t.node->chain.get_db().get_block_weight(h) : 1 + rng() % 300000);
      }
      for (uint64_t g = 0; g < groups; ++g)
      {
        std::vector<unsigned char> w;
        for (uint64_t h = g * G; h < (g + 1) * G; ++h)
          for (int k = 0; k < 8; ++k)
            w.push_back(static_cast<unsigned char>(t.weights[h] >> (8 * k)));
        t.list.emplace_back(crypto::cn_fast_hash(t.ids.data() + g * G, G * sizeof(crypto::hash)),
                            crypto::cn_fast_hash(w.data(), w.size()));
      }
      return t;
    }();
    return w;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet_chain_logs();
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 5)
    return 0;
  true_chain &w = world();
  Blockchain &chain = w.node->chain;
  const uint8_t flags = data[0];
  const uint64_t height = (uint64_t(data[1]) | uint64_t(data[2]) << 8) % (groups * G + 200);
  const uint64_t n = std::min<uint64_t>((uint64_t(data[3]) | uint64_t(data[4]) << 8) % 2400, groups * G + 200);

  auto &list = access::hash_of_hashes(chain);
  auto &check = access::hash_check(chain);
  list = w.list;
  for (uint64_t g = 0; g < groups; ++g)
    if (flags & (4 << g))
      list[g].first.data[0] ^= 1;
  check.assign((flags & 0x40) ? 0 : groups * G, {crypto::null_hash, 0});
  uint64_t planted = UINT64_MAX;
  if ((flags & 0x80) && !check.empty())
  {
    planted = (height + n / 2) % check.size();
    check[planted] = {w.ids[(planted + 1) % w.ids.size()], 0};
  }

  // Heights past the true chain get ids of their own.
  std::vector<crypto::hash> hashes;
  std::vector<uint64_t> weights;
  for (uint64_t i = 0; i < n; ++i)
  {
    const uint64_t h = height + i;
    crypto::hash id{};
    if (h < w.ids.size())
      id = w.ids[h];
    else
      memcpy(id.data, &h, sizeof(h));
    hashes.push_back(id);
    weights.push_back(h < w.weights.size() ? w.weights[h] : h);
  }
  std::set<uint64_t> spoiled;
  for (size_t at = 5; at + 1 < size && n; at += 2)
  {
    const uint64_t v = uint64_t(data[at]) | uint64_t(data[at + 1]) << 8;
    const uint64_t i = (v >> 1) % n;
    if (v & 1)
      weights[i] += 1;
    else
      hashes[i].data[31] ^= 0x80;
    spoiled.insert(height + i);
  }
  const int weight_mode = flags & 3;
  if (weight_mode == 0 || weight_mode == 3)
    weights.clear();
  else if (weight_mode == 2 && !weights.empty())
    weights.pop_back();
  // One weight short of a single id is no weights at all.
  const bool weights_wrong = weight_mode == 2 && n > 1;

  const uint64_t usable = chain.prevalidate_block_hashes(height, hashes, weights);

  require(usable <= n);
  if (weights_wrong)
    require(usable == 0);
  for (uint64_t h = 0; h < check.size(); ++h)
  {
    if (h == planted)
      continue;
    require(check[h].first == crypto::null_hash || check[h].first == w.ids[h]);
    require(check[h].second == 0 || check[h].second == w.weights[h]);
    // A spoiled list group records nothing.
    if (flags & (4 << (h / G)))
      require(check[h].first == crypto::null_hash);
  }
  return 0;
}
