// Converting a chain store of an older format that another program wrote:
// the input lays out old-format tables with LMDB alone, values of any
// width, and the store then opens them for writing. The conversion ends at
// the current version or refuses with a store exception, never crashes.
//
// Input: byte 0 the stored version (low bits, 0 to 4) and the write-map
// mode (bit 7); then entries of a table byte, a key byte, a length byte and
// that many value bytes. Length 255 stands for a well-formed value: the
// blob of a block or transaction of a small synthetic chain (keyed by its
// hash where the table is), or a record of the version's block_info form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <lmdb.h>

#include "../unit/blockchain_db/lmdb_test_store.h"
#include "../unit/blockchain_db/synthetic_chain.h"
#include "fuzz_temp_folder.h"
#include "misc_log_ex.h"
#include "quiet_logs.h"

namespace
{
  namespace fs = boost::filesystem;
  using namespace cryptonote;

  // The folder is named once per process, so each input reuses the same path. The entry point must
  // empty it before every run.
  std::string store_folder()
  {
    static const std::string folder = fuzz::temp_folder("fuzz_chain_migrations") + "/lmdb";
    return folder;
  }

  // Heights 0 to 2 get major version 1, heights 3 to 5 get 4, and later ones 10, so the
  // eight-block chain crosses two version changes. The first change, at height 3, has to agree
  // with v2_from in known().
  uint8_t major_at(uint64_t h) { return h < 3 ? 1 : h < 6 ? 4 : 10; }

  struct known_objects
  {
    // blocks and block_ids run in parallel: one index gives the blob and the id of the same block,
    // and write_raw also uses that index as the height.
    std::vector<std::string> blocks;
    // write_raw takes a key byte modulo this list's size, so the chain shape must yield at least
    // one transaction.
    std::vector<std::pair<crypto::hash, std::string>> txs;
    std::vector<crypto::hash> block_ids;
  };
  const known_objects &known()
  {
    static const known_objects k = [] {
      db_test::chain_shape shape;
      shape.v2_from = 3;
      shape.v1_every = 2;
      shape.v2_every = 2;
      shape.major_version = major_at;
      known_objects o;
      for (const db_test::chain_block &cb : db_test::make_chain(8, shape, 61))
      {
        o.blocks.push_back(cb.blk.second);
        o.block_ids.push_back(cb.id);
        for (const auto &tx : cb.txs)
          o.txs.emplace_back(get_transaction_hash(tx.first), tx.second);
      }
      return o;
    }();
    return k;
  }

  // The eight bytes are in the machine's own order, which is what LMDB's MDB_INTEGERKEY tables
  // compare.
  std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

  // How one old table is created and how its entries are shaped. A null order keeps LMDB's default
  // comparison; key picks how the key byte becomes a key, and known picks what length 255 writes.
  struct table_t
  {
    const char *name;
    unsigned flags;
    MDB_cmp_func *key_order;
    MDB_cmp_func *dup_order;
    enum key_kind { int_key, hash_key, zero_key, any_key, text_key } key;
    size_t min_value; // the dup order reads this many bytes
    enum known_kind { none, block, tx, info } known;
  };

  // Lists the tables for a stored version: four common ones, then eleven more for version 0 or
  // seven for later ones. "properties" must stay at index 1, because write_raw stores the version
  // through dbis[1]. The table byte is taken modulo the total, so byte 12 means "tx_unlocks" at
  // version 0 but "properties" (12 % 11 = 1) at version 1.
  std::vector<table_t> tables_of(unsigned version)
  {
    const unsigned dup = MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED;
    std::vector<table_t> t = {
        {"blocks", MDB_INTEGERKEY, nullptr, nullptr, table_t::int_key, 0, table_t::block},
        {"properties", 0, order_by_text, nullptr, table_t::text_key, 0, table_t::none},
        {"output_amounts", dup, nullptr, order_by_u64, table_t::int_key, 8, table_t::none},
        {"block_infn", dup, nullptr, order_by_u64, table_t::zero_key, 8, table_t::info},
    };
    if (version == 0)
    {
      const table_t old[] = {
          {"block_heights", 0, order_by_hash, nullptr, table_t::hash_key, 0, table_t::block},
          {"block_coins", MDB_INTEGERKEY, nullptr, nullptr, table_t::int_key, 0, table_t::none},
          {"block_diffs", MDB_INTEGERKEY, nullptr, nullptr, table_t::int_key, 0, table_t::none},
          {"block_hashes", MDB_INTEGERKEY, nullptr, nullptr, table_t::int_key, 0, table_t::none},
          {"block_sizes", MDB_INTEGERKEY, nullptr, nullptr, table_t::int_key, 0, table_t::none},
          {"block_timestamps", MDB_INTEGERKEY, nullptr, nullptr, table_t::int_key, 0, table_t::none},
          {"hf_versions", 0, nullptr, nullptr, table_t::any_key, 0, table_t::none},
          {"txs", 0, order_by_hash, nullptr, table_t::hash_key, 0, table_t::tx},
          {"tx_unlocks", 0, nullptr, nullptr, table_t::any_key, 0, table_t::none},
          {"output_keys", 0, nullptr, nullptr, table_t::any_key, 0, table_t::none},
          {"block_heightr", dup, nullptr, order_by_hash, table_t::zero_key, 32, table_t::none},
      };
      t.insert(t.end(), std::begin(old), std::end(old));
    }
    else
    {
      const table_t later[] = {
          {"block_info", dup, nullptr, order_by_u64, table_t::zero_key, 8, table_t::info},
          {"block_heights", dup, nullptr, order_by_hash, table_t::zero_key, 32, table_t::none},
          {"hf_versions", MDB_INTEGERKEY, nullptr, nullptr, table_t::int_key, 0, table_t::none},
          {"txs", MDB_INTEGERKEY, nullptr, nullptr, table_t::int_key, 0, table_t::tx},
          {"txs_pruned", MDB_INTEGERKEY, nullptr, nullptr, table_t::int_key, 0, table_t::none},
          {"txs_prunable", MDB_INTEGERKEY, order_by_u64, nullptr, table_t::int_key, 0, table_t::none},
          {"txs_prunable_hash", dup, nullptr, order_by_u64, table_t::int_key, 8, table_t::none},
      };
      t.insert(t.end(), std::begin(later), std::end(later));
    }
    return t;
  }

  // A record of the block_info form of `version` for height `h`.
  std::string info_record(unsigned version, uint64_t h)
  {
    // The full record is 40 + 32 + 16 = 88 bytes, so the resize below only ever cuts: version 3
    // loses the last number, and versions up to 2 lose the last two.
    const size_t width = version >= 4 ? 88 : version == 3 ? 80 : 72;
    std::string r = u64(h) + u64(1600000000 + h) + u64(1000 * (h + 1)) + u64(300000 + 100000 * h) + u64(100 + h);
    r += std::string(32, char(h));
    r += u64(h) + u64(300000);
    r.resize(width);
    return r;
  }

  // Builds the whole old store in a single transaction. Results of the puts are not checked, so an
  // entry LMDB refuses is simply absent and the rest still commit.
  void write_raw(const std::string &folder, const uint8_t *data, size_t size)
  {
    // The remainder is taken over the whole byte, bit 7 included: 0x82 is 130 and gives version 0,
    // while 0x02 gives version 2. Empty input gives version 0 with no entries.
    const unsigned version = size > 0 ? data[0] % 5 : 0;
    const std::vector<table_t> tables = tables_of(version);
    MDB_env *env;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 32);
    if (mdb_env_open(env, folder.c_str(), MDB_NOSYNC, 0644) == 0)
    {
      MDB_txn *txn;
      if (mdb_txn_begin(env, nullptr, 0, &txn) == 0)
      {
        std::vector<MDB_dbi> dbis(tables.size());
        for (size_t n = 0; n < tables.size(); ++n)
        {
          // LMDB requires custom orders to be set before any data access on a table; entries put
          // under another order would leave a tree that lookups cannot follow.
          mdb_dbi_open(txn, tables[n].name, MDB_CREATE | tables[n].flags, &dbis[n]);
          if (tables[n].key_order)
            mdb_set_compare(txn, dbis[n], tables[n].key_order);
          if (tables[n].dup_order)
            mdb_set_dupsort(txn, dbis[n], tables[n].dup_order);
        }
        const known_objects &k = known();
        // Zero means that no value has fixed the table's width yet.
        std::vector<size_t> widths(tables.size(), 0);
        size_t at = 1;
        // An entry needs its three header bytes; one or two left at the end are ignored.
        while (at + 3 <= size)
        {
          const table_t &t = tables[data[at] % tables.size()];
          const MDB_dbi dbi = dbis[data[at] % tables.size()];
          const size_t table_index = data[at] % tables.size();
          const uint8_t key_byte = data[at + 1];
          const size_t length = data[at + 2];
          at += 3;
          std::string key, value;
          const bool well_formed = length == 255;
          if (!well_formed)
          {
            // A length running past the input is cut to the bytes that remain. Length 255 takes no
            // value bytes, so the next entry begins right after the header.
            value.assign(reinterpret_cast<const char *>(data + at), std::min(length, size - at));
            at += value.size();
          }
          switch (t.key)
          {
          case table_t::int_key:
            key = u64(key_byte);
            break;
          case table_t::zero_key:
            key = u64(0);
            break;
          case table_t::hash_key:
            key = std::string(32, char(key_byte));
            break;
          case table_t::any_key:
            // Key byte 29 gives five bytes of 29. A multiple of 12 gives an empty key, which LMDB
            // refuses.
            key = std::string(key_byte % 12, char(key_byte));
            break;
          case table_t::text_key:
            // The length of six counts the terminating zero as part of the key, as the eight bytes
            // of "version" do below.
            key = key_byte % 2 ? std::string("txblk", 6) : std::string("other", 6);
            break;
          }
          if (well_formed)
          {
            switch (t.known)
            {
            case table_t::block:
            {
              // Key byte 13 picks block 5 of eight. A hash-keyed table then maps that block's id
              // to the number 5, while "blocks" maps 5 to the blob.
              const size_t n = key_byte % k.blocks.size();
              value = t.key == table_t::hash_key ? u64(n) : k.blocks[n];
              if (t.key == table_t::hash_key)
                key.assign(reinterpret_cast<const char *>(&k.block_ids[n]), 32);
              else
                key = u64(n);
              break;
            }
            case table_t::tx:
            {
              const auto &tx = k.txs[key_byte % k.txs.size()];
              value = tx.second;
              // Only the hash-keyed table takes the transaction's own key; integer-keyed ones keep
              // the key byte, whichever transaction the modulo picked.
              if (t.key == table_t::hash_key)
                key.assign(reinterpret_cast<const char *>(&tx.first), 32);
              break;
            }
            case table_t::info:
              // The tenth letter tells "block_infn" from "block_info", the only tables of this
              // kind. The former gets the next version's form: at version 2 its records are 80
              // bytes against 72.
              value = info_record(t.name[9] == 'n' ? version + 1 : version, key_byte);
              break;
            case table_t::none:
              value = u64(key_byte);
              break;
            }
          }
          // Padding must come before the width is fixed, so that a short first value cannot set a
          // width below what the duplicate order reads.
          if (value.size() < t.min_value)
            value.resize(t.min_value);
          // LMDB takes every duplicate of a fixed-size table to be as long
          // as the first: any width, but one per table.
          if (t.flags & MDB_DUPFIXED)
          {
            // The first value decides: after one of 10 bytes, a 32-byte value is cut to 10 and an
            // 8-byte one is padded with zeros.
            size_t &width = widths[table_index];
            if (width == 0)
              width = value.size();
            value.resize(width);
          }
          MDB_val kv{key.size(), const_cast<char *>(key.data())}, vv{value.size(), const_cast<char *>(value.data())};
          // With no flags, a repeated key replaces the value in a plain table and adds a duplicate
          // in an MDB_DUPSORT one.
          mdb_put(txn, dbi, &kv, &vv, 0);
        }
        uint32_t v = version;
        MDB_val kv{8, const_cast<char *>("version")}, vv{4, &v};
        mdb_put(txn, dbis[1], &kv, &vv, 0);
        mdb_txn_commit(txn);
      }
    }
    // The environment has to be closed before the store opens the folder, since LMDB does not
    // allow one process to hold the same environment open twice.
    mdb_env_close(env);
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::build_logs_but_write_none({"default", "blockchain.db.lmdb", "global"});
  el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
  // Building the synthetic chain here keeps its cost out of the first input.
  known();
  return 0;
}

// Each input gets a fresh folder, an old store written into it, and one opening by the store. Any
// exception other than DB_EXCEPTION escapes and counts as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string folder = store_folder();
  fs::remove_all(folder);
  fs::create_directories(folder);
  write_raw(folder, data, size);
  const int flags = size > 0 && (data[0] & 0x80) ? db_fastest : db_fast;
  db_test::lmdb_test_store db;
  try
  {
    db.open(folder, flags);
  }
  catch (const DB_EXCEPTION &)
  {
    if (db.is_open())
      __builtin_trap(); // a refused conversion must not leave the store open
    return 0;
  }
  if (db.is_open())
  {
    std::string version;
    // The expected version is 5 as four little-endian bytes; the explicit length keeps the zero
    // bytes, at which a plain literal would stop.
    if (!db.get_property("version", version) || version != std::string("\x05\0\0\0", 4))
      __builtin_trap();
    db.close();
  }
  return 0;
}
