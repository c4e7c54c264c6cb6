// Opening a chain store whose files another program wrote: the input gives
// a number of "blocks" entries and any "properties" entries (the version
// among them), written with LMDB alone, and then the store opens and closes
// them. It may refuse, never crash.
//
// Input: byte 0 the open flags (fast and read-only bits), byte 1 the number
// of block entries (0..63); then entries of one key-length byte, the key,
// one value-length byte and the value.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem.hpp>
#include <lmdb.h>

#include "../unit/blockchain_db/lmdb_test_store.h"
#include "fuzz_temp_folder.h"
#include "misc_log_ex.h"
#include "quiet_logs.h"

namespace
{
  namespace fs = boost::filesystem;

  std::string store_folder()
  {
    static const std::string folder = fuzz::temp_folder("fuzz_chain_store") + "/lmdb";
    return folder;
  }

  void write_raw(const std::string &folder, const uint8_t *data, size_t size)
  {
    MDB_env *env;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 32);
    if (mdb_env_open(env, folder.c_str(), MDB_NOSYNC, 0644) == 0)
    {
      MDB_txn *txn;
      if (mdb_txn_begin(env, nullptr, 0, &txn) == 0)
      {
        MDB_dbi blocks, properties;
        mdb_dbi_open(txn, "blocks", MDB_CREATE | MDB_INTEGERKEY, &blocks);
        mdb_dbi_open(txn, "properties", MDB_CREATE, &properties);
        // The store's own key order, so that the tree is one the store can walk.
        mdb_set_compare(txn, properties, cryptonote::order_by_text);
        const uint64_t count = size > 1 ? data[1] % 64 : 0;
        for (uint64_t h = 0; h < count; ++h)
        {
          MDB_val k{sizeof(h), &h}, v{1, const_cast<char *>("b")};
          mdb_put(txn, blocks, &k, &v, MDB_APPEND);
        }
        size_t at = 2;
        while (at < size)
        {
          const size_t klen = data[at++];
          if (at + klen > size)
            break;
          MDB_val k{klen, const_cast<uint8_t *>(data + at)};
          at += klen;
          const size_t vlen = at < size ? data[at++] : 0;
          if (at + vlen > size)
            break;
          MDB_val v{vlen, const_cast<uint8_t *>(data + at)};
          at += vlen;
          mdb_put(txn, properties, &k, &v, 0);
        }
        mdb_txn_commit(txn);
      }
    }
    mdb_env_close(env);
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::build_logs_but_write_none({"default", "blockchain.db.lmdb", "global"});
  el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string folder = store_folder();
  fs::remove_all(folder);
  fs::create_directories(folder);
  write_raw(folder, data, size);
  const int flags = size > 0 ? data[0] & (cryptonote::db_fast | cryptonote::db_read_only) : 0;
  try
  {
    db_test::lmdb_test_store db;
    db.open(folder, flags);
    if (db.is_open())
    {
      std::string version;
      db.get_property("version", version);
      db.close();
    }
  }
  catch (const cryptonote::DB_EXCEPTION &)
  {
  }
  return 0;
}
