// What the engine's source files share and nothing outside the engine
// uses: the error raisers, the record layouts of the zero-key tables and of
// "output_amounts", and the small conversions between values and LMDB's
// views of them. The layouts are the file format and must never change.
#pragma once

#include <lmdb.h>
#include <string.h>

#include <string>

#include "blockchain_db/lmdb/db_lmdb.h"
#include "hex.h"
#include "misc_log_ex.h"

namespace cryptonote
{
  namespace lmdb_internal
  {
    // A store failure, logged in the engine's category at warning level
    // (throw0) or, for answers a caller expects such as not-found, at info
    // level (throw1), then thrown.
    template <typename T>
    [[noreturn]] void throw0(const T &e)
    {
      MCWARNING("blockchain.db.lmdb", e.what());
      throw e;
    }

    template <typename T>
    [[noreturn]] void throw1(const T &e)
    {
      MCINFO("blockchain.db.lmdb", e.what());
      throw e;
    }

    // A "properties" key: the text with its NUL.
    inline MDB_val text_key(const char *text) { return MDB_val{strlen(text) + 1, const_cast<char *>(text)}; }

    // Begins once more after another process has grown the map.
    inline int begin_with_retry(MDB_env *env, unsigned flags, MDB_txn **txn)
    {
      int rc = mdb_txn_begin(env, nullptr, flags, txn);
      if (rc == MDB_MAP_RESIZED)
      {
        lmdb_resized(env, 1);
        rc = mdb_txn_begin(env, nullptr, flags, txn);
      }
      return rc;
    }

    struct tx_index_t
    {
      crypto::hash key;
      tx_data_t data;
    };
    static_assert(sizeof(tx_index_t) == 56, "a tx_indices record is 56 bytes");

    struct output_tx_t
    {
      uint64_t output_id;
      crypto::hash tx_hash;
      uint64_t local_index;
    };
    static_assert(sizeof(output_tx_t) == 48, "an output_txs record is 48 bytes");

    struct amount_output_t
    {
      uint64_t amount_index;
      uint64_t output_id;
      output_data_t data;
    };
    static_assert(sizeof(amount_output_t) == 96, "a RingCT amount-output record is 96 bytes");
    constexpr size_t pre_rct_output_size = 64; // the same record without its commitment

    // The one key of the zero-key tables. LMDB takes a non-const pointer
    // but never writes through a key it is given.
    inline uint64_t zero_key_value = 0;
    inline MDB_val zero_key() { return MDB_val{sizeof(zero_key_value), &zero_key_value}; }

    template <typename T>
    MDB_val val_of(const T &v)
    {
      return MDB_val{sizeof(T), const_cast<T *>(&v)};
    }

    // A stored value read into its record type; a damaged store whose value
    // has another size is refused before any field is read.
    template <typename T>
    T record_of(const MDB_val &v, const char *table)
    {
      if (v.mv_size != sizeof(T))
        throw0(DB_ERROR(std::string("Unexpected record size in ") + table));
      T r;
      memcpy(&r, v.mv_data, sizeof(T));
      return r;
    }

    inline uint64_t u64_at(const void *p, size_t offset)
    {
      uint64_t v;
      memcpy(&v, static_cast<const char *>(p) + offset, sizeof(v));
      return v;
    }

    inline std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

    inline blobdata blob_of(const MDB_val &v) { return blobdata(static_cast<const char *>(v.mv_data), v.mv_size); }

    // Deletes the record under `key` from a table that need not hold one
    // (a pruned store keeps no prunable part, a pool blob may lack its
    // record): absent is no error, any other failure is.
    template <typename K>
    void delete_if_present(MDB_cursor *cursor, const K &key, const char *locate_error, const char *delete_error)
    {
      MDB_val k = val_of(key);
      MDB_val unused;
      int rc = mdb_cursor_get(cursor, &k, &unused, MDB_SET);
      if (rc == MDB_NOTFOUND)
        return;
      if (rc)
        throw1(DB_ERROR(lmdb_error_text(locate_error, rc)));
      if ((rc = mdb_cursor_del(cursor, 0)))
        throw1(DB_ERROR(lmdb_error_text(delete_error, rc)));
    }

    // The value under a hash key: false when there is none. Any other
    // failure throws `error` followed by LMDB's text, logged at info level
    // when `quiet`, else at warning level.
    inline bool find_by_hash(MDB_cursor *c, const crypto::hash &h, MDB_val &v, const std::string &error, bool quiet)
    {
      MDB_val k = val_of(h);
      const int rc = mdb_cursor_get(c, &k, &v, MDB_SET);
      if (rc == MDB_NOTFOUND)
        return false;
      if (rc && quiet)
        throw1(DB_ERROR(lmdb_error_text(error, rc)));
      if (rc)
        throw0(DB_ERROR(lmdb_error_text(error, rc)));
      return true;
    }

    // Stores a record under a key that must be new: an existing record
    // stays as it was and `exists` is thrown; any other failure throws
    // `error` followed by LMDB's text. Both are logged at info level.
    inline void put_new(MDB_cursor *c, MDB_val k, MDB_val v, const char *exists, const char *error)
    {
      const int rc = mdb_cursor_put(c, &k, &v, MDB_NOOVERWRITE);
      if (rc == MDB_KEYEXIST)
        throw1(DB_ERROR(exists));
      if (rc)
        throw1(DB_ERROR(lmdb_error_text(error, rc)));
    }

    // Hands `f` every record of the cursor's table in key order until it
    // answers false: false then, true at the end. A failed step throws
    // `error` followed by LMDB's text.
    template <typename F>
    bool walk_records(MDB_cursor *c, const char *error, F f)
    {
      MDB_val k, v;
      for (MDB_cursor_op op = MDB_FIRST;; op = MDB_NEXT)
      {
        const int rc = mdb_cursor_get(c, &k, &v, op);
        if (rc == MDB_NOTFOUND)
          return true;
        if (rc)
          throw0(DB_ERROR(lmdb_error_text(error, rc)));
        if (!f(k, v))
          return false;
      }
    }
  }
}
