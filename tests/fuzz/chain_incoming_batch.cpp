// A batch of blocks from a peer, as the core hands it to the chain: the
// preparation, each block's acceptance and the clean-up, over a fixture chain
// of stored blocks whose miner outputs can be ring members. Anything may be
// refused; nothing may crash, the clean-up must leave neither table filled
// nor the pool locked, and the chain is put back afterwards.
//
// Input: a list of steps, each a selector byte and its operands:
//   0 a made block (operand: which; one of three on the top, a stored block,
//     a block beside the top) with one byte of its blob flipped (operands:
//     position, mask);
//   1 a block blob of the input's bytes (operand: its length);
//   2 a transaction blob of the input's bytes for the last block (operands:
//     its length, two bytes);
//   3 a transaction for the last block with key inputs over stored outputs
//     (operands: inputs, then per input an amount choice, a ring size and the
//     ring's offsets).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "../unit/blockchain/block_maker.h"
#include "../unit/blockchain/lock_probe.h"
#include "crypto/crypto.h"
#include "fuzz_input_reader.h"
#include "fuzz_temp_folder.h"
#include "quiet_logs.h"

namespace cryptonote
{
  struct incoming_batch_fuzz_tag;

  template <>
  struct blockchain_test_access<incoming_batch_fuzz_tag>
  {
    static bool tables_empty(const Blockchain &bc)
    {
      return bc.m_block_longhash_table.empty() && bc.m_output_scan_table.empty() && bc.m_prepare_height == 0;
    }
  };

  template <>
  struct tx_pool_test_access<incoming_batch_fuzz_tag>
  {
    static bool is_free(tx_memory_pool &pool) { return chain_rig_test::free_for_other_threads(pool.m_pool_lock); }
  };
}

namespace
{
  using namespace cryptonote;

  constexpr size_t max_entries = 3;
  constexpr size_t max_txs = 6;

  struct fixture
  {
    chain_rig_test::block_maker maker;
    uint64_t base_height = 0;
    std::vector<chain_rig_test::made_block> candidates;
    std::vector<uint64_t> amounts;
  };

  fixture &rig()
  {
    static std::unique_ptr<fixture> f = [] {
      std::unique_ptr<fixture> made(new fixture());
      made->maker.attach_chain({{16, 0, 0}}, fuzz::temp_folder("fuzz_chain_incoming_batch") + "/lmdb");
      // Nothing here outlives the process: the store is never synced.
      made->maker.chain().set_sync_options(4, true, 0, db_nosync, true);
      for (int i = 0; i < 6; ++i)
        made->maker.store_block(made->maker.make_block_on_top());
      made->base_height = made->maker.db().height();
      chain_rig_test::made_block parent = made->maker.parent_of(made->maker.chain().get_tail_id());
      for (int i = 0; i < 3; ++i)
      {
        parent = made->maker.make_block(parent.id);
        made->candidates.push_back(parent);
      }
      const crypto::hash stored = made->maker.db().get_block_hash_from_height(made->base_height - 2);
      made->candidates.push_back(made->maker.parent_of(stored));
      made->candidates.push_back(made->maker.make_block(stored));
      const block genesis = made->maker.db().get_block_from_height(0);
      for (const tx_out &o : genesis.miner_tx.vout)
        made->amounts.push_back(o.amount);
      const block top = made->maker.db().get_top_block();
      for (const tx_out &o : top.miner_tx.vout)
        made->amounts.push_back(o.amount);
      return made;
    }();
    return *f;
  }

  using fuzz_input::reader;

  transaction key_input_tx(reader &in, const std::vector<uint64_t> &amounts)
  {
    transaction tx;
    tx.version = 2;
    const size_t inputs = 1 + in.byte() % 3;
    for (size_t i = 0; i < inputs; ++i)
    {
      txin_to_key k;
      k.amount = amounts.empty() ? 0 : amounts[in.byte() % amounts.size()];
      const size_t ring = in.byte() % 9;
      for (size_t j = 0; j < ring; ++j)
        k.key_offsets.push_back(in.byte() % 8);
      const uint8_t seed = in.byte();
      memset(k.k_image.data, seed, sizeof(k.k_image.data));
      tx.vin.push_back(k);
    }
    tx_out o;
    o.target = txout_to_key{};
    tx.vout.push_back(o);
    tx.rct_signatures.type = rct::rct_type_null;
    return tx;
  }

  std::vector<block_complete_entry> batch_of(reader &in, fixture &f)
  {
    std::vector<block_complete_entry> entries;
    size_t txs = 0;
    while (!in.empty())
    {
      const uint8_t step = in.byte() % 4;
      if (step <= 1)
      {
        if (entries.size() == max_entries)
          break;
        block_complete_entry e;
        if (step == 0)
        {
          e.block = f.candidates[in.byte() % f.candidates.size()].blob;
          const size_t at = in.byte();
          const uint8_t mask = in.byte();
          if (at < e.block.size())
            e.block[at] = static_cast<char>(e.block[at] ^ mask);
        }
        else
        {
          e.block = in.bytes(in.byte());
        }
        entries.push_back(std::move(e));
        continue;
      }
      if (entries.empty() || txs == max_txs)
        break;
      tx_blob_entry t;
      if (step == 2)
      {
        const size_t length = in.byte() | (static_cast<size_t>(in.byte()) << 8);
        t.blob = in.bytes(length);
      }
      else
      {
        t.blob = tx_to_blob(key_input_tx(in, f.amounts));
      }
      entries.back().txs.push_back(std::move(t));
      ++txs;
    }
    return entries;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // The system's RandomX library loses its cache record when a cache in
  // large pages cannot be had, which the leak check would report at the
  // first hash: this process asks for ordinary pages only.
  setenv("CORVAN_RANDOMX_UMASK", "1", 1);
  fuzz::build_logs_but_write_none({"blockchain", "verify", "txpool", "cn", "global"});
  rig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fixture &f = rig();
  Blockchain &chain = f.maker.chain();
  reader in(data, size);
  const std::vector<block_complete_entry> entries = batch_of(in, f);

  std::vector<block> blocks;
  try
  {
    const bool prepared = chain.prepare_handle_incoming_blocks(entries, blocks);
    if (prepared && blocks.size() > entries.size())
      std::abort();
    for (size_t i = 0; prepared && i < blocks.size(); ++i)
    {
      pool_supplement supplement;
      for (const tx_blob_entry &t : entries[i].txs)
      {
        transaction tx;
        crypto::hash id, prefix;
        if (parse_and_validate_tx_from_blob(t.blob, tx, id, prefix))
          supplement.txs_by_txid.emplace(id, std::make_pair(tx, t.blob));
      }
      block_verification_context bvc{};
      chain.add_new_block(blocks[i], bvc, supplement);
      if (bvc.m_verification_failed)
        break;
    }
  }
  catch (const std::exception &)
  {
    // As the core's handler: the exception ends the batch, the clean-up
    // follows.
  }
  chain.cleanup_handle_incoming_blocks(false);
  if (!blockchain_test_access<incoming_batch_fuzz_tag>::tables_empty(chain) ||
      !tx_pool_test_access<incoming_batch_fuzz_tag>::is_free(f.maker.pool()))
    std::abort();

  // Back to the fixture chain, with an empty pool, for the next input.
  const uint64_t height = f.maker.db().height();
  if (height < f.base_height)
    std::abort();
  if (height > f.base_height)
    chain.pop_blocks(height - f.base_height);
  std::vector<crypto::hash> pool_ids;
  f.maker.pool().get_transaction_hashes(pool_ids, true);
  if (!pool_ids.empty())
    chain.flush_txes_from_pool(pool_ids);
  return 0;
}
