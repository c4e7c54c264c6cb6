// One block from a peer through the core's intake: the batch pair around
// handle_incoming_block, over a fixture core brought up by its own start-up
// on the regression-test network. Anything may be refused; nothing may
// crash, a refusal must carry its verdict, the batch must leave neither the
// intake lock nor the pool held nor the chain's batch tables filled, and the
// chain is put back afterwards.
//
// Input: a selector byte, then its operands:
//   bits 0-1: 0 a block blob of the input's bytes (a length byte, then the
//     bytes); 1 to 3 a made block (on the top, beside the top, or on the top
//     with a miner that takes too much) with up to four bytes of its blob
//     flipped (each: two position bytes and a mask);
//   bit 2: hand the parsed block over with the blob;
//   then transaction blobs that came with the block (each: a length byte,
//   then the bytes), up to three.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../unit/cryptonote_node/core_intake_support.h"
#include "fuzz_input_reader.h"
#include "fuzz_temp_folder.h"
#include "quiet_logs.h"

namespace cryptonote
{
  struct core_incoming_block_fuzz_tag;

  template <>
  struct blockchain_test_access<core_incoming_block_fuzz_tag>
  {
    static bool tables_empty(const Blockchain &bc)
    {
      return bc.m_block_longhash_table.empty() && bc.m_output_scan_table.empty() && bc.m_prepare_height == 0;
    }
  };
}

namespace
{
  using namespace cryptonote;
  using core_intake_test::intake_access;
  using pool_lock = tx_pool_test_access<block_intake_tag>;

  constexpr size_t max_flips = 4;
  constexpr size_t max_txs = 3;

  struct fixture
  {
    std::unique_ptr<core_test::core_maker> maker;
    uint64_t base_height = 0;
    std::vector<blobdata> candidates;
  };

  fixture &rig()
  {
    static std::unique_ptr<fixture> f = [] {
      std::unique_ptr<fixture> made(new fixture());
      core_test::pinned_clock::pin();
      made->maker.reset(new core_test::core_maker(fuzz::temp_folder("fuzz_core_incoming_block")));
      core_test::core_maker &m = *made->maker;
      if (!m.start())
        std::abort();
      for (int i = 0; i < 3; ++i)
        m.add_block_through_chain();
      made->base_height = m.chain().get_current_blockchain_height();
      const account_public_address &address = m.account().get_keys().m_account_address;
      made->candidates.push_back(block_to_blob(core_intake_test::mine_block(m.core(), m.chain(), address)));
      const crypto::hash below_top = m.chain().get_block_id_by_height(made->base_height - 2);
      made->candidates.push_back(
          block_to_blob(core_intake_test::mine_block(m.core(), m.chain(), address, &below_top)));
      block greedy = core_intake_test::mine_block(m.core(), m.chain(), address);
      greedy.miner_tx.vout[0].amount += 1;
      greedy.invalidate_hashes();
      made->candidates.push_back(block_to_blob(greedy));
      return made;
    }();
    return *f;
  }

  using fuzz_input::reader;

  block_complete_entry entry_of(reader &in, uint8_t selector, const fixture &f)
  {
    block_complete_entry e;
    const unsigned source = selector & 3;
    if (source == 0)
    {
      e.block = in.bytes(in.byte());
    }
    else
    {
      e.block = f.candidates[source - 1];
      const size_t flips = in.byte() % (max_flips + 1);
      for (size_t i = 0; i < flips; ++i)
      {
        const size_t at = in.byte() | (static_cast<size_t>(in.byte()) << 8);
        const uint8_t mask = in.byte();
        if (at < e.block.size())
          e.block[at] = static_cast<char>(e.block[at] ^ mask);
      }
    }
    for (size_t i = 0; i < max_txs && !in.empty(); ++i)
    {
      tx_blob_entry t;
      t.blob = in.bytes(in.byte());
      e.txs.push_back(std::move(t));
    }
    return e;
  }

  bool batch_released(core_test::core_maker &m)
  {
    return chain_rig_test::free_for_other_threads(intake_access::incoming_tx_lock(m.core())) &&
           chain_rig_test::free_for_other_threads(pool_lock::lock(m.pool())) &&
           blockchain_test_access<core_incoming_block_fuzz_tag>::tables_empty(m.chain());
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // The system's RandomX library loses its cache record when a cache in
  // large pages cannot be had, which the leak check would report at the
  // first hash: this process asks for ordinary pages only.
  setenv("CORVAN_RANDOMX_UMASK", "1", 1);
  fuzz::build_logs_but_write_none({"blockchain", "verify", "txpool", "cn", "global", "miner", "hardfork"});
  rig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fixture &f = rig();
  core_test::core_maker &m = *f.maker;
  core &c = m.core();
  reader in(data, size);
  const uint8_t selector = in.byte();
  const std::vector<block_complete_entry> entries{entry_of(in, selector, f)};

  std::vector<block> parsed;
  if (c.prepare_handle_incoming_blocks(entries, parsed))
  {
    if (parsed.size() > 1)
      std::abort();
    pool_supplement supplement;
    for (const tx_blob_entry &t : entries[0].txs)
    {
      transaction tx;
      crypto::hash id, prefix;
      if (parse_and_validate_tx_from_blob(t.blob, tx, id, prefix))
        supplement.txs_by_txid.emplace(id, std::make_pair(tx, t.blob));
    }
    const block *given = (selector & 4) && parsed.size() == 1 ? &parsed[0] : nullptr;
    block_verification_context bvc{};
    const bool handled = c.handle_incoming_block(entries[0].block, given, bvc, supplement, false);
    // A block that was not handled carries why: the chain's acceptance
    // throws nothing, so no exception may reach the intake's own handler.
    if (bvc.m_added_to_main_chain && (bvc.m_verification_failed || !handled))
      std::abort();
    if (!handled && !bvc.m_verification_failed)
      std::abort();
    c.cleanup_handle_incoming_blocks(false);
  }
  if (!batch_released(m))
    std::abort();

  // Back to the fixture chain, with an empty pool and no side branches or
  // invalid blocks kept, for the next input.
  Blockchain &chain = m.chain();
  const uint64_t height = chain.get_current_blockchain_height();
  if (height < f.base_height)
    std::abort();
  if (height > f.base_height)
    chain.pop_blocks(height - f.base_height);
  chain.get_db().drop_alt_blocks();
  chain.flush_invalid_blocks();
  std::vector<crypto::hash> pool_ids;
  m.pool().get_transaction_hashes(pool_ids, true);
  if (!pool_ids.empty())
    chain.flush_txes_from_pool(pool_ids);
  return 0;
}
