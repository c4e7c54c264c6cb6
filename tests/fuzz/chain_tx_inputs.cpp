// A transaction blob from a peer through the pool's gate: the coin's rules,
// then the ring rules and ring-member lookups against a chain of synthetic
// blocks whose outputs of amounts 0, 10 and 20 can be ring members. The check
// may refuse anything; it must never crash, and a pass must name a block
// below the top.
//
// Input: one byte whose low bit is the kept-by-block flag, then the blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "chain_object_fixture.h"
#include "cryptonote_basic/cryptonote_format_utils.h"

namespace
{
  using namespace cryptonote;

  fuzz::chain_node &node()
  {
    static std::unique_ptr<fuzz::chain_node> n = fuzz::open_chain("fuzz_chain_tx_inputs", TESTNET, 120);
    return *n;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet_chain_logs();
  node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const bool kept_by_block = data[0] & 1;
  transaction tx;
  if (!parse_and_validate_tx_from_blob(blobdata_ref(reinterpret_cast<const char *>(data + 1), size - 1), tx))
    return 0;
  Blockchain &chain = node().chain;
  uint64_t max_used_block_height = 0;
  crypto::hash max_used_block_id{};
  tx_verification_context tvc{};
  try
  {
    if (chain.check_tx_inputs(tx, max_used_block_height, max_used_block_id, tvc, kept_by_block))
    {
      if (max_used_block_height >= chain.get_db().height() ||
          max_used_block_id != chain.get_db().get_block_hash_from_height(max_used_block_height))
        std::abort();
    }
  }
  catch (const DB_EXCEPTION &)
  {
    // The store's own refusals outside the ring lookups reach the caller.
  }
  return 0;
}
