// The ring database's environment and tables: opening, comparators, closing.
#include "wallet/ringdb.h"

#include <stdint.h>

#include <filesystem>
#include <system_error>

#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.ringdb"

namespace
{
  // Table keys are encrypted key images: the first 32 bytes decide, read as
  // eight little-endian words from the most significant one down.
  uint64_t read_le(const uint8_t *bytes, size_t width)
  {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;)
      value = (value << 8) | bytes[i];
    return value;
  }

  int compare_ring_keys(const MDB_val *a, const MDB_val *b)
  {
    const uint8_t *va = static_cast<const uint8_t *>(a->mv_data);
    const uint8_t *vb = static_cast<const uint8_t *>(b->mv_data);
    for (int n = 7; n >= 0; --n)
    {
      const uint64_t wa = read_le(va + 4 * n, 4);
      const uint64_t wb = read_le(vb + 4 * n, 4);
      if (wa != wb)
        return wa < wb ? -1 : 1;
    }
    return 0;
  }

  int compare_u64(const MDB_val *a, const MDB_val *b)
  {
    const uint64_t va = read_le(static_cast<const uint8_t *>(a->mv_data), 8);
    const uint64_t vb = read_le(static_cast<const uint8_t *>(b->mv_data), 8);
    return va < vb ? -1 : va > vb;
  }

  std::string ringdb_env_path(const std::string &folder)
  {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
      return folder;
    return std::filesystem::path(folder).parent_path().string();
  }

  // The folder holds every ring this user's wallets spent with: only its
  // owner may list or enter one that we create. An existing folder keeps the
  // mode its owner gave it; the files inside are owner-only either way.
  bool make_private_folder(const std::string &folder)
  {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
      return true;
    ec.clear();
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
      return false;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    return !ec;
  }
}

namespace tools
{
  ringdb::ringdb(std::string filename, const std::string &genesis)
    : folder(std::move(filename)), env(nullptr), rings_table(0), blackballs_table(0)
  {
    // A path that is a file, or that cannot be made, would otherwise send the
    // environment into the parent folder, shared with whatever lives there.
    const bool folder_ok = make_private_folder(folder);
    WALLET_THROW_IF(!folder_ok, tools::error::wallet_internal_error,
                    "Ring database folder '" + folder + "' is not a folder and cannot be made one");

    int dbr = mdb_env_create(&env);
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to create LDMB environment: ") + mdb_strerror(dbr));

    // From here on a failure closes the environment before the error leaves.
    MDB_txn *txn = nullptr;
    bool tx_active = false;
    try
    {
      dbr = mdb_env_set_maxdbs(env, 2);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to set max env dbs: ") + mdb_strerror(dbr));

      const std::string actual_filename = ringdb_env_path(folder);
      dbr = mdb_env_open(env, actual_filename.c_str(), 0, 0600);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to open rings database file '") + actual_filename + "': " +
                          mdb_strerror(dbr));

      dbr = mdb_txn_begin(env, nullptr, 0, &txn);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to create LMDB transaction: ") + mdb_strerror(dbr));
      tx_active = true;

      dbr = mdb_dbi_open(txn, ("rings-" + genesis).c_str(), MDB_CREATE, &rings_table);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to open LMDB dbi: ") + mdb_strerror(dbr));
      mdb_set_compare(txn, rings_table, compare_ring_keys);

      dbr = mdb_dbi_open(txn, ("blackballs2-" + genesis).c_str(),
                         MDB_CREATE | MDB_DUPSORT | MDB_INTEGERKEY | MDB_DUPFIXED, &blackballs_table);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to open LMDB dbi: ") + mdb_strerror(dbr));
      mdb_set_dupsort(txn, blackballs_table, compare_u64);

      dbr = mdb_txn_commit(txn);
      // A failed commit has already ended the transaction.
      tx_active = false;
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to commit txn creating/opening database: ") + mdb_strerror(dbr));
    }
    catch (...)
    {
      if (tx_active)
        mdb_txn_abort(txn);
      mdb_env_close(env);
      env = nullptr;
      throw;
    }
  }

  ringdb::~ringdb()
  {
    if (env)
    {
      mdb_dbi_close(env, rings_table);
      mdb_dbi_close(env, blackballs_table);
      mdb_env_close(env);
      env = nullptr;
    }
  }
}
