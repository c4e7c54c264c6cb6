// The pool's listings, statistics and block-template filling over pool
// records that another program wrote: the input fills the store's pool
// tables with records and blobs, init indexes them, and then every query of
// the pool runs, for both kinds of caller. Each answers or throws a store
// exception, never anything else; a crash, a sanitizer report or another
// exception is a fault.
//
// Input: four control bytes, then entries.
//   byte 0: bit 0 block templates take unrelayed transactions, bit 1 one
//           transaction is taken out before the queries (so that the
//           incremental view can start), bit 2 templates take stem ones;
//   byte 1: the count limit of the pool view;
//   byte 2: how many seconds before now the incremental view starts;
//   byte 3: the fork version of the template (1 to 16) and, times 4096,
//           the median block weight.
// An entry: a kind byte (0: a raw blob, 1: a version-1 sample, 2: a
// RingCT sample), a record length byte (at most 192) and that many bytes
// over a zero record, then for a raw blob a 2-byte length and the bytes,
// for a sample a count of byte patches (offset: 2 bytes, value) and a cut
// byte (not 0: the blob is cut to that many 256ths). An entry is stored
// under its transaction's id when the blob parses, else under the blob's
// hash; a repeated id is skipped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../unit/blockchain_db/synthetic_chain.h"
#include "../unit/cryptonote_basic/tx_samples.h"
#include "../unit/cryptonote_core/chain_attach.h"
#include "chain_store_fixture.h"
#include "fuzz_temp_folder.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "quiet_logs.h"
#include "rpc/pool_records.h"

namespace
{
  using namespace cryptonote;
  using fuzz::answer;

  constexpr uint64_t t0 = 1700000000;
  constexpr size_t max_entries = 16;
  std::atomic<uint64_t> pinned_us{t0 * 1000000};
  uint64_t read_pinned_us() { return pinned_us.load(); }

  // A chain of synthetic blocks, so that the readiness checks of block
  // templates have ring members to look up and a top to compare with.
  struct fixture
  {
    fixture()
    {
      namespace fs = boost::filesystem;
      const fs::path folder = fs::path(fuzz::temp_folder("fuzz_pool_listings")) / "lmdb";
      fs::create_directories(folder);
      node.reset(new chain_test::chain_and_pool());
      chain_test::attach_new_store(node->chain, folder.string(), {}, TESTNET, [](BlockchainDB &db) {
        db.batch_start(120, 0);
        for (const db_test::chain_block &cb : db_test::make_chain(120, {0, 99999, 99999, 1, 2, 0}))
          db_test::add_chain_block(db, cb);
        db.batch_stop();
      });
      std::mt19937_64 rng(71);
      samples.push_back(tx_to_blob(tx_samples::random_v1(rng, 2, 2, 3)));
      samples.push_back(tx_to_blob(tx_samples::random_v2(rng, rct::rct_type_clsag, 2, 2, 4)));
    }
    std::unique_ptr<chain_test::chain_and_pool> node;
    std::vector<blobdata> samples;
  };

  fixture &world()
  {
    static fixture f;
    return f;
  }

  struct reader
  {
    const uint8_t *at, *end;
    size_t left() const { return static_cast<size_t>(end - at); }
    uint8_t byte() { return at < end ? *at++ : 0; }
    std::string bytes(size_t n)
    {
      n = std::min(n, left());
      std::string out(reinterpret_cast<const char *>(at), n);
      at += n;
      return out;
    }
  };

  struct entry
  {
    crypto::hash id;
    blobdata blob;
    txpool_tx_meta_t meta;
  };

  entry read_entry(reader &in, const std::vector<blobdata> &samples)
  {
    entry e;
    const uint8_t kind = in.byte() % 3;
    memset(&e.meta, 0, sizeof(e.meta));
    const std::string meta_bytes = in.bytes(std::min<size_t>(in.byte(), sizeof(e.meta)));
    memcpy(&e.meta, meta_bytes.data(), meta_bytes.size());
    if (kind == 0)
    {
      const size_t n = in.byte() | size_t(in.byte()) << 8;
      e.blob = in.bytes(n);
    }
    else
    {
      e.blob = samples[kind - 1];
      for (uint8_t patches = in.byte() % 8; patches; --patches)
      {
        const size_t offset = in.byte() | size_t(in.byte()) << 8;
        e.blob[offset % e.blob.size()] = static_cast<char>(in.byte());
      }
      if (const uint8_t cut = in.byte())
        e.blob.resize(e.blob.size() * cut / 256);
    }
    transaction tx;
    if (parse_and_validate_tx_from_blob(e.blob, tx))
      e.id = get_transaction_hash(tx);
    else
      e.id = get_blob_hash(e.blob);
    return e;
  }

  void empty_pool_tables(Blockchain &chain)
  {
    std::vector<crypto::hash> ids;
    chain.for_all_txpool_txes(
        [&ids](const crypto::hash &id, const txpool_tx_meta_t &, const blobdata_ref *) {
          ids.push_back(id);
          return true;
        },
        false, relay_category::all);
    LockedTXN txn(chain.get_db());
    for (const crypto::hash &id : ids)
      chain.remove_txpool_tx(id);
    txn.commit();
  }

  void run_queries(tx_memory_pool &pool, const std::vector<crypto::hash> &ids, size_t max_count, std::time_t start,
                   uint8_t version, size_t median_weight, bool include_unrelayed)
  {
    std::vector<crypto::hash> asked = ids;
    asked.push_back(crypto::hash{});
    for (const bool sensitive : {false, true})
    {
      for (const crypto::hash &id : asked)
        for (const bool include_blob : {false, true})
        {
          tx_memory_pool::tx_details td{};
          answer([&] { pool.get_transaction_info(id, td, sensitive, include_blob); });
        }
      answer([&] {
        std::vector<transaction> txs;
        pool.get_transactions(txs, sensitive);
      });
      answer([&] {
        std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> details;
        pool.get_transactions_details(asked, details, sensitive);
      });
      for (const std::time_t from : {std::time_t(0), start})
        answer([&] {
          std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> added;
          std::vector<crypto::hash> remaining, removed;
          bool incremental = false;
          pool.get_pool_info(from, sensitive, max_count, added, remaining, removed, incremental);
        });
      answer([&] {
        std::vector<rpc::tx_in_pool> infos;
        rpc::key_images_with_tx_hashes key_images;
        pool.get_pool_for_rpc(infos, key_images, sensitive);
      });
      answer([&] {
        std::vector<tx_info> infos;
        std::vector<spent_key_image_info> spent;
        pool.get_transactions_and_spent_keys_info(infos, spent, sensitive);
      });
      answer([&] {
        std::vector<crypto::hash> hashes;
        pool.get_transaction_hashes(hashes, sensitive);
      });
      answer([&] {
        std::vector<tx_backlog_entry> backlog;
        pool.get_transaction_backlog(backlog, sensitive);
      });
      answer([&] {
        std::vector<tx_block_template_backlog_entry> backlog;
        pool.get_block_template_backlog(backlog, sensitive);
      });
      answer([&] {
        txpool_stats stats{};
        pool.get_transaction_stats(stats, sensitive);
      });
      answer([&] { pool.get_pool_tx_count(sensitive); });
    }
    for (const bool short_format : {true, false})
      answer([&] { pool.print_pool(short_format); });
    answer([&] {
      block bl;
      size_t total_weight = 0;
      uint64_t fee = 0, expected_reward = 0;
      pool.fill_block_template(bl, median_weight, 1000000, total_weight, fee, expected_reward, version,
                               include_unrelayed);
    });
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::build_logs_but_write_none({"default", "blockchain", "blockchain.db.lmdb", "blockchain.db", "global", "verify",
                                   "txpool", "perf.txpool", "cn", "serialization"});
  el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
  set_chain_clock_us(&read_pinned_us);
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 4)
    return 0;
  fixture &f = world();
  Blockchain &chain = f.node->chain;
  tx_memory_pool &pool = f.node->pool;
  reader in{data, data + size};
  const uint8_t flags = in.byte();
  const size_t max_count = in.byte();
  const uint8_t start_back = in.byte();
  const uint8_t shape = in.byte();
  const uint8_t version = static_cast<uint8_t>(shape % 16 + 1);
  const size_t median_weight = size_t(shape) * 4096;

  empty_pool_tables(chain);
  // Verdicts and parsed copies of an earlier input would answer for ids
  // that this input stores differently.
  pool.on_chain_block_added(chain.get_current_blockchain_height(), crypto::hash{});

  std::vector<crypto::hash> ids;
  std::set<crypto::hash> seen;
  while (in.left() && ids.size() < max_entries)
  {
    const entry e = read_entry(in, f.samples);
    if (!seen.insert(e.id).second)
      continue;
    answer([&] {
      LockedTXN txn(chain.get_db());
      chain.add_txpool_tx(e.id, e.blob, e.meta);
      txn.commit();
      ids.push_back(e.id);
    });
  }

  pinned_us += 1000000;
  answer([&] { pool.init(0, flags & 4); });
  if ((flags & 2) && !ids.empty())
    answer([&] {
      transaction tx;
      blobdata blob;
      size_t weight;
      uint64_t fee;
      bool relayed, do_not_relay, double_spend_seen, pruned;
      pool.take_tx(ids.front(), tx, blob, weight, fee, relayed, do_not_relay, double_spend_seen, pruned);
    });
  pinned_us += 1000000;
  const std::time_t now = static_cast<std::time_t>(pinned_us.load() / 1000000);
  run_queries(pool, ids, max_count, now - start_back, version, median_weight, flags & 1);
  return 0;
}
