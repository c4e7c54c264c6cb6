// The chain store's readers over records another program wrote: the input
// fills the block, transaction, output and key-image tables with LMDB puts
// in the store's write transaction, every reader runs on that thread (so
// through that transaction), and the transaction is aborted. A reader
// answers or throws a store exception, never anything else.
//
// Input: entries of one table byte, one key-length byte, the key, one
// value-length byte and the value. Integer keys are cut or padded to 8
// bytes (so an empty key is the zero key).
// The hashes and numbers the readers are asked about come from the values.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <lmdb.h>

#include "chain_store_fixture.h"
#include "cryptonote_basic/hardfork.h"
#include "misc_log_ex.h"

namespace
{
  using namespace cryptonote;
  using fuzz::answer;

  const cursor_slot tables[] = {slot_blocks,        slot_block_info,   slot_block_heights, slot_txs_pruned,
                                slot_txs_prunable,  slot_txs_prunable_hash, slot_tx_indices, slot_tx_outputs,
                                slot_output_txs,    slot_output_amounts, slot_spent_keys,  slot_hf_versions,
                                slot_properties};

  db_test::lmdb_test_store &store()
  {
    static db_test::lmdb_test_store *db = fuzz::open_chain_store("fuzz_chain_records");
    return *db;
  }

  template <typename T>
  T pick(const std::vector<std::string> &values, size_t n)
  {
    T t{};
    if (!values.empty())
    {
      const std::string &v = values[n % values.size()];
      memcpy(&t, v.data(), std::min(sizeof(T), v.size()));
    }
    return t;
  }

  void run_readers(db_test::lmdb_test_store &db, const std::vector<std::string> &values)
  {
    for (size_t n = 0; n < 3; ++n)
    {
      const crypto::hash h = pick<crypto::hash>(values, n);
      const uint64_t u = pick<uint64_t>(values, n) % 8;
      const uint64_t amount = n == 0 ? 0 : pick<uint64_t>(values, n + 1);
      blobdata blob;
      crypto::hash out;
      uint64_t id;
      transaction tx;
      std::vector<blobdata> blobs;
      std::vector<output_data_t> outs;
      std::vector<tx_out_index> where;
      std::vector<std::pair<std::pair<blobdata, crypto::hash>, std::vector<std::pair<crypto::hash, blobdata>>>> got;
      answer([&] { db.height(); });
      answer([&] { db.block_exists(h, &id); });
      answer([&] { db.get_block_height(h); });
      answer([&] { db.get_block_blob(h); });
      answer([&] { db.get_block_header(h); });
      answer([&] { db.get_block_blob_from_height(u); });
      answer([&] { db.get_block_from_height(u); });
      answer([&] { db.get_block_timestamp(u); });
      answer([&] { db.get_block_cumulative_rct_outputs({u, u + 1, u + 2, 0}); });
      answer([&] { db.get_top_block_timestamp(); });
      answer([&] { db.get_block_weight(u); });
      answer([&] { db.get_block_weights(u, 8); });
      answer([&] { db.get_long_term_block_weights(0, 8); });
      answer([&] { db.get_block_cumulative_difficulty(u); });
      answer([&] { db.get_block_difficulty(u); });
      answer([&] { db.get_block_already_generated_coins(u); });
      answer([&] { db.get_block_long_term_weight(u); });
      answer([&] { db.get_block_hash_from_height(u); });
      answer([&] { db.get_blocks_range(0, u); });
      answer([&] { db.get_hashes_range(0, u); });
      answer([&] { db.top_block_hash(&id); });
      answer([&] { db.get_top_block(); });
      answer([&] { db.for_blocks_range(0, u, [](uint64_t, const crypto::hash &, const block &) { return true; }); });
      answer([&] { db.get_blocks_from(u, 1, 8, 8, 1 << 20, got, n == 1, n != 2, true); });
      answer([&] { db.tx_exists(h); });
      answer([&] { db.tx_exists(h, id); });
      answer([&] { db.get_tx_unlock_time(h); });
      answer([&] { db.get_tx(h, tx); });
      answer([&] { db.get_pruned_tx(h, tx); });
      answer([&] { db.get_tx_blob(h, blob); });
      answer([&] { db.get_pruned_tx_blob(h, blob); });
      answer([&] { db.get_pruned_tx_blobs_from(h, 3, blobs); });
      answer([&] { db.get_prunable_tx_blob(h, blob); });
      answer([&] { db.get_prunable_tx_hash(h, out); });
      answer([&] { db.get_tx_count(); });
      answer([&] { db.get_tx_list({h}); });
      answer([&] { db.get_tx_block_height(h); });
      answer([&] { db.get_blockchain_pruning_seed(); });
      answer([&] { db.for_all_transactions([](const crypto::hash &, const transaction &) { return true; }, n == 1); });
      answer([&] { db.get_num_outputs(amount); });
      answer([&] { db.num_outputs(); });
      answer([&] { db.get_output_key(amount, u, n != 1); });
      answer([&] { db.get_output_key(larch::span<const uint64_t>(&amount, 1), {0, u, 1}, outs, n == 2); });
      answer([&] { db.get_output_tx_and_index_from_global(u); });
      answer([&] { db.get_output_tx_and_index(amount, u); });
      answer([&] { db.get_output_tx_and_index(amount, {0, u}, where); });
      answer([&] { db.get_tx_amount_output_indices(u, 3); });
      answer([&] { db.for_all_outputs([](uint64_t, const crypto::hash &, uint64_t, size_t) { return true; }); });
      answer([&] { db.for_all_outputs(amount, [](uint64_t) { return true; }); });
      answer([&] { db.has_key_image(pick<crypto::key_image>(values, n)); });
      answer([&] { db.for_all_key_images([](const crypto::key_image &) { return true; }); });
      answer([&] { db.get_hard_fork_version(u); });
      answer([&] { db.get_max_block_size(); });
    }
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet_chain_store_logs();
  store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  db_test::lmdb_test_store &db = store();
  db.block_wtxn_start();
  std::vector<std::string> values;
  std::map<std::pair<int, std::string>, size_t> dup_sizes;
  size_t at = 0;
  while (at + 2 <= size)
  {
    const cursor_slot slot = tables[data[at++] % (sizeof(tables) / sizeof(tables[0]))];
    const size_t klen = data[at++];
    if (at + klen > size)
      break;
    std::string key(reinterpret_cast<const char *>(data + at), klen);
    at += klen;
    // Integer keys are 8 bytes in every table but "properties", and the
    // orders read the first 8 or 32 bytes of a duplicate: LMDB's and the
    // orders' own requirements, which no store file can break.
    if (slot != slot_properties)
      key.resize(8, '\0');
    const size_t vlen = at < size ? data[at++] : 0;
    if (at + vlen > size)
      break;
    std::string value(reinterpret_cast<const char *>(data + at), vlen);
    at += vlen;
    if (slot == slot_block_heights || slot == slot_tx_indices || slot == slot_spent_keys)
      value.resize(std::max<size_t>(value.size(), 32), '\0');
    else if (slot == slot_block_info || slot == slot_output_txs || slot == slot_output_amounts ||
             slot == slot_txs_prunable_hash)
      value.resize(std::max<size_t>(value.size(), 8), '\0');
    // LMDB takes every duplicate of a fixed-size key at the size of the
    // first one (it reads that many bytes of each later value): a store
    // file holds one size per key, whatever that size is.
    if (slot != slot_blocks && slot != slot_txs_pruned && slot != slot_txs_prunable && slot != slot_tx_outputs &&
        slot != slot_hf_versions && slot != slot_properties)
    {
      const auto first = dup_sizes.emplace(std::make_pair(static_cast<int>(slot), key), value.size()).first;
      value.resize(first->second, '\0');
    }
    values.push_back(value);
    try
    {
      // Keys of the wrong size for an integer-keyed table and values of a
      // second size in a fixed-size table are LMDB's to refuse.
      db.put_raw(slot, key, value, 0);
    }
    catch (const DB_EXCEPTION &)
    {
    }
  }
  run_readers(db, values);
  db.block_wtxn_abort();
  return 0;
}
