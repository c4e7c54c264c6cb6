#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <lmdb.h>

#include "../common/log_records.h"
#include "../common/temp_folder.h"
#include "wallet/ringdb.h"
#include "wallet/wallet_errors.h"

namespace
{
  namespace fs = std::filesystem;

  const std::string chain_a(64, 'a');
  const std::string chain_b(64, 'b');

  fs::perms mode(const std::string &path) { return fs::status(path).permissions() & fs::perms::all; }

  // The table names in the environment, read without the class.
  std::vector<std::string> table_names(const std::string &folder)
  {
    std::vector<std::string> names;
    MDB_env *env = nullptr;
    EXPECT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 4);
    EXPECT_EQ(mdb_env_open(env, folder.c_str(), MDB_RDONLY, 0600), 0);
    MDB_txn *txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
    MDB_dbi root;
    EXPECT_EQ(mdb_dbi_open(txn, nullptr, 0, &root), 0);
    MDB_cursor *cursor = nullptr;
    EXPECT_EQ(mdb_cursor_open(txn, root, &cursor), 0);
    MDB_val key, value;
    while (mdb_cursor_get(cursor, &key, &value, MDB_NEXT) == 0)
      names.emplace_back(static_cast<const char *>(key.mv_data), key.mv_size);
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return names;
  }
}

TEST(ringdb, opening_a_missing_folder_makes_it_owner_only_with_both_tables)
{
  common_test::temp_folder dir;
  const std::string folder = dir.path("shared/ringdb");
  {
    tools::ringdb db(folder, chain_a);
  }
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(mode(folder), fs::perms::owner_all);
  int files = 0;
  for (const auto &entry : fs::directory_iterator(folder))
  {
    ++files;
    EXPECT_EQ(mode(entry.path().string()), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
  }
  EXPECT_GT(files, 0);
  EXPECT_EQ(table_names(folder), (std::vector<std::string>{"blackballs2-" + chain_a, "rings-" + chain_a}));
}

TEST(ringdb, an_existing_folder_keeps_its_mode_and_gains_a_pair_of_tables_per_chain)
{
  common_test::temp_folder dir;
  const std::string folder = dir.path("existing");
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  {
    tools::ringdb first(folder, chain_a);
  }
  {
    // Reopening finds the tables made the first time.
    tools::ringdb again(folder, chain_a);
  }
  {
    tools::ringdb other(folder, chain_b);
  }
  EXPECT_EQ(mode(folder), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(table_names(folder), (std::vector<std::string>{"blackballs2-" + chain_a, "blackballs2-" + chain_b,
                                                           "rings-" + chain_a, "rings-" + chain_b}));
}

TEST(ringdb, a_folder_that_is_a_file_or_cannot_be_made_fails_the_constructor)
{
  common_test::temp_folder dir;
  const std::string file = dir.write("plain-file", "not a folder");
  const std::string below_file = file + "/ringdb";
  for (const std::string &folder : {file, below_file})
  {
    EXPECT_THROW(tools::ringdb(folder, chain_a), tools::error::wallet_internal_error) << folder;
    // Nothing was put beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.root()), fs::directory_iterator()), 1);
  }
}

TEST(ringdb, an_environment_that_cannot_be_opened_reports_its_folder)
{
  common_test::temp_folder dir;
  const std::string folder = dir.path("broken");
  // LMDB's data file is taken by a folder: the environment cannot open.
  fs::create_directories(folder + "/data.mdb");
  common_test::log_records log("wallet.ringdb:ERROR", {"wallet.ringdb"});
  try
  {
    tools::ringdb db(folder, chain_a);
    FAIL() << "opened an environment without a data file";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open rings database file '" + folder + "': ", 0), 0u)
        << e.what();
  }
  const auto records = log.take();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message, "dbr. THROW EXCEPTION: tools::error::wallet_internal_error");
}
