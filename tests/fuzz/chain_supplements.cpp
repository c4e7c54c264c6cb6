// The chain's answers to a syncing peer, from a history the peer made up:
// the split point, the id supplement, the chain-entry reply and the block
// supplement over a small synthetic chain. Every answer either refuses or
// is this chain's own: ids in height order from the split block on, no more
// than the limits allow, blocks as stored. A store exception is a fault
// here, since every height read lies below the top.
//
// Input: a parameter byte (clip-pruned, pruned and miner-hash flags), a
// requested start byte (read modulo the chain height plus 8, so that starts
// past the top occur), the maximum block and transaction counts (one byte
// each), then the history: a byte with the top bit set names this chain's
// block of height (byte & 0x7f) modulo the height; any other byte is
// followed by 32 bytes of a foreign id (cut short at the end of the input).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

#include "../unit/cryptonote_core/standalone_chain.h"
#include "fuzz_temp_folder.h"
#include "misc_log_ex.h"
#include "quiet_logs.h"

namespace
{
  constexpr size_t chain_length = 40;

  struct fixture
  {
    fixture() : blocks((quiet(), chain_blocks())), node("fuzz_chain_supplements", blocks) {}

    static bool quiet()
    {
      fuzz::build_logs_but_write_none({"default", "blockchain", "net.p2p", "blockchain.db.lmdb", "blockchain.db"});
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      return true;
    }

    static std::vector<db_test::chain_block> chain_blocks()
    {
      db_test::chain_shape shape;
      shape.v2_from = 10;
      shape.v1_every = 3;
      shape.v2_every = 4;
      return db_test::make_chain(chain_length, shape);
    }

    std::vector<db_test::chain_block> blocks;
    standalone::chain_node node;
  };

  fixture &state()
  {
    // Never destroyed: its chain's folder goes at the exit.
    static fixture *f = [] {
      fixture *made = new fixture();
      fuzz::remove_at_exit(made->node.folder);
      return made;
    }();
    return *f;
  }

  void check(bool ok)
  {
    if (!ok)
      __builtin_trap();
  }

  // The ids of heights start, start + 1, ... as this chain has them.
  void check_ids_from(const fixture &f, uint64_t start, const std::vector<crypto::hash> &ids)
  {
    check(start + ids.size() <= chain_length);
    for (size_t i = 0; i < ids.size(); ++i)
      check(ids[i] == f.blocks[start + i].id);
  }

  // The newest of the peer's ids this chain holds, as the split point must
  // find it; false when the history is empty or ends in a foreign genesis.
  bool expected_split(const fixture &f, const std::list<crypto::hash> &ids, uint64_t &split)
  {
    if (ids.empty() || ids.back() != f.blocks[0].id)
      return false;
    for (const crypto::hash &id : ids)
      for (uint64_t h = 0; h < chain_length; ++h)
        if (f.blocks[h].id == id)
        {
          split = h;
          return true;
        }
    return false;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fixture &f = state();
  if (size < 4)
    return 0;
  const bool clip_pruned = data[0] & 1, pruned = data[0] & 2, miner_hash = data[0] & 4;
  const uint64_t requested = data[1] % (chain_length + 8);
  const size_t max_blocks = data[2], max_txs = data[3];

  std::list<crypto::hash> ids;
  for (size_t at = 4; at < size;)
  {
    const uint8_t b = data[at++];
    if (b & 0x80)
    {
      ids.push_back(f.blocks[(b & 0x7f) % chain_length].id);
      continue;
    }
    crypto::hash foreign{};
    const size_t n = std::min<size_t>(sizeof(foreign.data), size - at);
    memcpy(foreign.data, data + at, n);
    at += n;
    ids.push_back(foreign);
  }

  const cryptonote::Blockchain &chain = f.node.chain;
  uint64_t expected = 0;
  const bool splits = expected_split(f, ids, expected);

  uint64_t split = 0;
  check(chain.find_blockchain_supplement(ids, split) == splits);
  check(!splits || split == expected);

  std::vector<crypto::hash> hashes;
  std::vector<uint64_t> weights;
  uint64_t start = 0, current = 0;
  const bool listed = chain.find_blockchain_supplement(ids, hashes, &weights, start, current, clip_pruned);
  check(listed == splits);
  if (listed)
  {
    // Nothing is pruned, so clipping cuts nothing.
    check(start == expected && current == chain_length);
    check(hashes.size() == chain_length - start && weights.size() == hashes.size());
    check_ids_from(f, start, hashes);
    for (size_t i = 0; i < weights.size(); ++i)
      check(weights[i] == f.blocks[start + i].weight);
  }

  cryptonote::NOTIFY_RESPONSE_CHAIN_ENTRY::request reply;
  check(chain.find_blockchain_supplement(ids, clip_pruned, reply) == splits);
  if (splits)
  {
    check(reply.m_block_ids == hashes && reply.m_block_weights == weights);
    check(reply.cumulative_difficulty == f.blocks.back().cumulative_difficulty && reply.cumulative_difficulty_top64 == 0);
  }

  cryptonote::Blockchain::block_supplement blocks;
  uint64_t total = 0;
  start = 0;
  const bool supplied =
      chain.find_blockchain_supplement(requested, ids, blocks, total, start, pruned, miner_hash, max_blocks, max_txs);
  const bool expected_supplied = requested > 0 ? requested < chain_length : splits;
  check(supplied == expected_supplied);
  if (supplied)
  {
    check(start == (requested > 0 ? requested : expected) && total == chain_length);
    check(blocks.size() <= max_blocks && start + blocks.size() <= chain_length);
    for (size_t i = 0; i < blocks.size(); ++i)
    {
      const db_test::chain_block &cb = f.blocks[start + i];
      check(blocks[i].first.first == cb.blk.second);
      check(blocks[i].first.second ==
            (miner_hash ? cryptonote::get_transaction_hash(cb.blk.first.miner_tx) : crypto::null_hash));
      check(blocks[i].second.size() == cb.txs.size());
      for (size_t t = 0; t < cb.txs.size(); ++t)
        check(blocks[i].second[t].first == cb.blk.first.tx_hashes[t]);
    }
  }
  return 0;
}
