// A compiled-in block-hash blob is whatever bytes the callback hands over:
// the chain loads all of it or nothing, and touches the pool only when it
// loads. The chain holds 100 blocks, so a list must reach past height 512.
//
// Input: one byte choosing the network, then the blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chain_object_fixture.h"

namespace
{
  using namespace cryptonote;
  using access = blockchain_test_access<fuzz_chain_tag>;

  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  const network_type networks[] = {TESTNET, STAGENET, MAINNET};

  // Opens each network's chain on first use and keeps it in a static slot, so later inputs reuse
  // the same chain and whatever state the last load left in it.
  fuzz::chain_node &node(network_type nettype)
  {
    static std::unique_ptr<fuzz::chain_node> nodes[3];
    std::unique_ptr<fuzz::chain_node> &n = nodes[nettype == TESTNET ? 0 : nettype == STAGENET ? 1 : 2];
    if (!n)
      n = fuzz::open_chain("fuzz_chain_block_hashes_blob_" + std::to_string(int(nettype)), nettype, 100);
    return *n;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet_chain_logs();
  std::mt19937_64 rng(5);
  // The one pooled transaction accounts for the single take_tx in the call list that a successful
  // load must produce.
  fuzz::recorded_pool().transactions.push_back(db_test::parsed(db_test::v1_transfer(rng, 2)).first);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const network_type nettype = networks[data[0] % 3];
  Blockchain &chain = node(nettype).chain;
  // Clearing both tables and the call record keeps an earlier input's load from passing for this
  // one's result.
  access::hash_of_hashes(chain).clear();
  access::hash_check(chain).clear();
  fuzz::recorded_pool().calls.clear();

  const uint8_t *blob = data + 1;
  const size_t blob_size = size - 1;
  chain.load_compiled_in_block_hashes(
      [&](network_type) { return larch::span<const unsigned char>(blob, blob_size); });

  const auto &list = access::hash_of_hashes(chain);
  const auto &check = access::hash_check(chain);
  // An empty list means the blob was refused, so a partly filled check table or any pool call is a
  // failure.
  if (list.empty())
  {
    require(check.empty());
    require(fuzz::recorded_pool().calls.empty());
    return 0;
  }
  // Copied bytewise because the blob starts at data + 1 and may be unaligned.
  uint32_t groups;
  memcpy(&groups, blob, 4);
  require(nettype != MAINNET);
  // The size must match exactly: 2 groups need 4 + 128 = 132 bytes. Widening to size_t comes
  // before the multiplication.
  require(groups == list.size() && groups > 1 && blob_size == 4 + 64 * size_t(groups));
  require(check.size() == groups * Blockchain::HASH_OF_HASHES_STEP);
  // Each 64-byte record holds two 32-byte hashes; for group 1 they start at bytes 68 and 100.
  for (size_t g = 0; g < groups; ++g)
    require(memcmp(list[g].first.data, blob + 4 + 64 * g, 32) == 0 &&
            memcmp(list[g].second.data, blob + 36 + 64 * g, 32) == 0);
  for (const auto &entry : check)
    require(entry.first == crypto::null_hash && entry.second == 0);
  require(fuzz::recorded_pool().calls ==
          (std::vector<std::string>{"lock", "get_transactions", "take_tx", "unlock"}));
  // The area's end is exclusive: the last table index is inside, the table's size is outside.
  require(chain.is_within_compiled_block_hash_area(check.size() - 1) &&
          !chain.is_within_compiled_block_hash_area(check.size()));
  return 0;
}
