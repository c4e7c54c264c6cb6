// The chain store's pool, alternative-block, NFT, statistics and pruning
// readers over records another program wrote. The input fills the tables
// with LMDB puts in the store's write transaction; the readers run in it,
// it commits, the readers run again from a read transaction (the pruning
// pass in write transactions of its own), and every table is emptied for
// the next input. A reader answers or throws a store exception, never
// anything else, and reads nothing past a value.
//
// Input: entries of one table byte, one key-length byte, the key, one
// value-length byte and the value. Hash keys are cut or padded to 32
// bytes, integer keys to 8; the NFT and pruning-seed tables write the
// "properties" keys the store reads, from the key bytes given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <lmdb.h>

#include "chain_store_fixture.h"
#include "misc_log_ex.h"

namespace
{
  using namespace cryptonote;
  using fuzz::answer;

  enum class target
  {
    pool_meta, pool_blob, alt_block, property, nft_record, nft_owner, pruning_seed,
    output_amounts, tx_indices, txs_pruned, txs_prunable, txs_prunable_tip, blocks,
  };
  constexpr int target_count = 13;

  const char *const table_names[] = {"txpool_meta", "txpool_blob", "alt_blocks",  "properties", "output_amounts",
                                     "tx_indices",  "txs_pruned",  "txs_prunable", "txs_prunable_tip", "blocks"};

  db_test::lmdb_test_store &store()
  {
    static db_test::lmdb_test_store *db = fuzz::open_chain_store("fuzz_chain_pool_alt_nft");
    return *db;
  }

  struct inputs
  {
    std::vector<crypto::hash> hashes;
    std::vector<std::string> nft_ids;
    std::vector<uint64_t> numbers;
  };

  void run_readers(db_test::lmdb_test_store &db, const inputs &in)
  {
    std::vector<crypto::hash> hashes = in.hashes;
    hashes.push_back(crypto::hash{});
    for (const crypto::hash &h : hashes)
    {
      txpool_tx_meta_t meta;
      blobdata blob;
      alt_block_data_t alt;
      answer([&] { db.get_txpool_tx_meta(h, meta); });
      for (int c = 0; c < 5; ++c)
      {
        const relay_category category = static_cast<relay_category>(c);
        answer([&] { db.txpool_has_tx(h, category); });
        answer([&] { db.get_txpool_tx_blob(h, blob, category); });
        answer([&] { db.get_txpool_tx_blob(h, category); });
      }
      answer([&] { db.get_alt_block(h, &alt, &blob); });
      answer([&] { db.get_alt_block(h, nullptr, nullptr); });
    }
    for (int c = 0; c < 5; ++c)
    {
      const relay_category category = static_cast<relay_category>(c);
      answer([&] { db.get_txpool_tx_count(category); });
      for (const bool include_blob : {false, true})
        answer([&] {
          db.for_all_txpool_txes(
              [](const crypto::hash &, const txpool_tx_meta_t &meta, const blobdata_ref *blob) {
                return meta.fee != 1 || blob->size() != 1;
              },
              include_blob, category);
        });
    }
    answer([&] { db.get_alt_block_count(); });
    for (const bool include_blob : {false, true})
      answer([&] {
        db.for_all_alt_blocks(
            [](const crypto::hash &, const alt_block_data_t &d, const blobdata_ref *blob) {
              return d.height != 1 || blob->size() != 1;
            },
            include_blob);
      });
    std::vector<std::string> ids = in.nft_ids;
    ids.push_back("");
    for (const std::string &id : ids)
    {
      std::string text;
      answer([&] { db.get_tvk_nft_record(id, text); });
      answer([&] { db.get_tvk_nft_owner(id, text); });
    }
    answer([&] { db.get_blockchain_pruning_seed(); });
    std::vector<uint64_t> amounts = in.numbers;
    amounts.push_back(0);
    answer([&] { db.get_output_histogram({}, true, 1, 0); });
    answer([&] { db.get_output_histogram(amounts, true, amounts.front(), 1); });
    for (const uint64_t amount : amounts)
    {
      std::vector<uint64_t> distribution;
      uint64_t base = 0;
      answer([&] { db.get_output_distribution(amount, 0, 0, distribution, base); });
      answer([&] { db.get_output_distribution(amount, amount % 4, amount % 7, distribution, base); });
    }
  }

  void empty_every_table(db_test::lmdb_test_store &db)
  {
    MDB_txn *txn;
    if (mdb_txn_begin(db.environment(), nullptr, 0, &txn))
      abort();
    for (const char *name : table_names)
    {
      MDB_dbi dbi;
      if (mdb_dbi_open(txn, name, 0, &dbi) || mdb_drop(txn, dbi, 0))
        abort();
    }
    if (mdb_txn_commit(txn))
      abort();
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
  inputs in;
  std::map<std::pair<int, std::string>, size_t> dup_sizes;
  size_t at = 0;
  while (at + 2 <= size)
  {
    const target t = static_cast<target>(data[at++] % target_count);
    const size_t klen = data[at++];
    if (at + klen > size)
      break;
    std::string key(reinterpret_cast<const char *>(data + at), klen);
    at += klen;
    const size_t vlen = at < size ? data[at++] : 0;
    if (at + vlen > size)
      break;
    std::string value(reinterpret_cast<const char *>(data + at), vlen);
    at += vlen;
    uint64_t number = 0;
    memcpy(&number, value.data(), std::min<size_t>(8, value.size()));
    in.numbers.push_back(number);

    cursor_slot slot = slot_properties;
    switch (t)
    {
    case target::pool_meta:
    case target::pool_blob:
    case target::alt_block:
      // The hash order reads 32 bytes of every key.
      key.resize(32, '\0');
      slot = t == target::pool_meta ? slot_txpool_meta : t == target::pool_blob ? slot_txpool_blob : slot_alt_blocks;
      in.hashes.push_back(crypto::hash{});
      memcpy(in.hashes.back().data, key.data(), 32);
      break;
    case target::property:
      break;
    case target::nft_record:
    case target::nft_owner:
      in.nft_ids.push_back(key);
      key = (t == target::nft_record ? "tvk_nft:" : "tvk_nft_owner:") + key + std::string(1, '\0');
      break;
    case target::pruning_seed:
      key = std::string("pruning_seed", 13);
      break;
    default:
      slot = t == target::output_amounts ? slot_output_amounts
             : t == target::tx_indices   ? slot_tx_indices
             : t == target::txs_pruned   ? slot_txs_pruned
             : t == target::txs_prunable ? slot_txs_prunable
             : t == target::txs_prunable_tip ? slot_txs_prunable_tip
                                             : slot_blocks;
      key.resize(8, '\0');
      // The duplicate orders read the first 32 (tx_indices) or 8 bytes of
      // a value, and LMDB takes every duplicate of a key at the size of
      // the first: no store file can break either.
      if (slot == slot_tx_indices)
        value.resize(std::max<size_t>(value.size(), 32), '\0');
      else if (slot == slot_output_amounts || slot == slot_txs_prunable_tip)
        value.resize(std::max<size_t>(value.size(), 8), '\0');
      if (slot == slot_tx_indices || slot == slot_output_amounts || slot == slot_txs_prunable_tip)
      {
        const auto first = dup_sizes.emplace(std::make_pair(static_cast<int>(slot), key), value.size()).first;
        value.resize(first->second, '\0');
      }
      break;
    }
    try
    {
      db.put_raw(slot, key, value, 0);
    }
    catch (const DB_EXCEPTION &)
    {
    }
  }
  run_readers(db, in);
  // The writers' answers on what is there: never overwrite, absent is false.
  for (const std::string &id : in.nft_ids)
  {
    answer([&] { db.store_tvk_nft_record(id, "x"); });
    answer([&] { db.remove_tvk_nft_owner(id); });
  }
  db.block_wtxn_stop();

  run_readers(db, in);
  answer([&] { db.get_tvk_nft_records(); });
  // The pruning pass reads each transaction's version from its pruned
  // record; the varint reader refuses a malformed one with its own error.
  for (int mode = 0; mode < 3; ++mode)
    try
    {
      answer([&] { mode == 0 ? db.check_pruning() : mode == 1 ? db.update_pruning() : db.prune_blockchain(0); });
    }
    catch (const std::runtime_error &e)
    {
      if (std::string(e.what()) != "Internal error getting transaction version")
        throw;
    }
  empty_every_table(db);
  return 0;
}
