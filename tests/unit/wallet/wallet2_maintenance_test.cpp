// The keys file written outside the normal store: for a new wallet with its
// address file, as a view-only copy, under a new password, after a setting
// changed; and the start height of a new wallet without a daemon.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "cryptonote_basic/hardforks.h"
#include "wallet/wallet_errors.h"
#include "wallet2_cache_test_support.h"

namespace wallet2_maintenance_test
{
namespace
{
  // The three passwords differ, so a file or key that opens under one of them cannot pass a check
  // made with another.
  const larch::wipeable_string password("maintenance password");
  const larch::wipeable_string new_password("the new password");
  const larch::wipeable_string wrong_password("not the password");

  bool same(const crypto::secret_key &a, const crypto::secret_key &b)
  {
    return memcmp(a.data, b.data, sizeof(a.data)) == 0;
  }

  // Any exception counts as a refusal, so false does not prove that the password was the reason.
  // The tests therefore pair it with a check that another password does open the same files. The
  // wallet opened here is a temporary and is gone before the function returns.
  bool opens_with(const std::string &path, const larch::wipeable_string &pw)
  {
    try
    {
      cache_test::open_wallet(path, pw);
      return true;
    }
    catch (const std::exception &)
    {
      return false;
    }
  }

  // Checks the keys file by itself, without opening a wallet or its cache. A view-only copy has to
  // be checked with `no_spend_key` set. The spend key that comes back is dropped, and an exception
  // counts as a failed check.
  bool keys_verify(const std::string &keys_file, const larch::wipeable_string &pw, bool no_spend_key)
  {
    crypto::secret_key spend;
    try
    {
      return tools::wallet2::verify_password(keys_file, pw, no_spend_key, hw::get_device("default"), 1, spend);
    }
    catch (const std::exception &)
    {
      return false;
    }
  }

  // The keys in plain form, whatever protection the wallet keeps them under.
  cryptonote::account_keys plain_keys(tools::wallet2 &w, const larch::wipeable_string &pw)
  {
    // Only these keys need the password to be read. In the other modes, and in a view-only wallet,
    // the unlocker is told that there is nothing to unlock.
    const bool protected_keys = w.ask_password() == tools::wallet2::AskPasswordToDecrypt && !w.watch_only();
    tools::wallet_keys_unlocker unlocker(w, protected_keys, pw);
    // The keys are returned by value: the copy is made while the unlocker is still alive, and its
    // destructor runs only afterwards.
    return w.get_account().get_keys();
  }

  // Whether the wallet in memory is under `pw` and holds this spend key.
  bool keys_under(tools::wallet2 &w, const larch::wipeable_string &pw, const crypto::secret_key &spend_key)
  {
    try
    {
      // Only an exception from this call counts as a refusal. It matters most where the keys lie
      // plain in memory, because `plain_keys` then reads them without needing the right password.
      w.verify_password_with_cached_key(pw);
      return same(plain_keys(w, pw).m_spend_secret_key, spend_key);
    }
    catch (const std::exception &)
    {
      return false;
    }
  }
}

// ---- creating the keys file ----------------------------------------------------------------

TEST(wallet2_create_keys_file, writes_the_keys_and_an_exact_plain_address_file)
{
  common_test::temp_folder dir;
  struct case_t
  {
    const char *name; // empty: a wallet in memory
    bool address_file;
    tools::wallet2::ExportFormat format;
  };
  // The row without a name must stay first, because it expects the shared folder to be empty and
  // the later rows write into it. The Ascii row shows that the export format changes neither the
  // password check nor the text of the address file.
  const case_t cases[] = {
      {"", true, tools::wallet2::Binary},
      {"plain", true, tools::wallet2::Binary},
      {"armoured", true, tools::wallet2::Ascii},
      {"bare", false, tools::wallet2::Binary},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = *c.name ? dir.path(c.name) : std::string();
    std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(path, password);
    // The format is a setting of the wallet and not an argument, so it has to be in place before
    // the keys file is written.
    w->m_export_format = c.format;
    w->create_keys_file(path, false, password, c.address_file);
    if (path.empty())
    {
      // With no path nothing may reach the disk, even though this row asks for an address file.
      // The checks below would look for files that have no name, so the row ends here.
      EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
      continue;
    }
    EXPECT_TRUE(keys_verify(path + ".keys", password, false));
    EXPECT_EQ(wallet_test::file_mode(path + ".keys"), 0600u);
    if (c.address_file)
    {
      // The whole content is compared, so even a line break at the end of the address would fail.
      EXPECT_EQ(common_test::temp_folder::read(path + ".address.txt"),
                w->m_account.get_public_address_str(cryptonote::MAINNET));
    }
    else
    {
      EXPECT_FALSE(std::filesystem::exists(path + ".address.txt"));
    }
  }
}

TEST(wallet2_create_keys_file, refuses_a_password_that_is_not_the_wallets)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("w"), password);
  EXPECT_THROW(w->create_keys_file(dir.path("w"), false, wrong_password, true), tools::error::invalid_password);
  // The refusal has to come before the first write: neither a keys file nor an address file may be
  // left behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
}

TEST(wallet2_create_keys_file, a_failed_address_file_is_only_logged)
{
  common_test::temp_folder dir;
  common_test::log_records records("wallet.wallet2:ERROR", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("w"), password);
  // A folder under the address file's name makes that one write fail, while the name of the keys
  // file stays free.
  std::filesystem::create_directories(dir.path("w.address.txt"));
  EXPECT_NO_THROW(w->create_keys_file(dir.path("w"), false, password, true));
  EXPECT_TRUE(keys_verify(dir.path("w.keys"), password, false));
  // The whole list is compared, so a second error in this category would fail the test as well as
  // a missing one.
  EXPECT_EQ(records.messages("wallet.wallet2"), std::vector<std::string>{"String with address text not saved"});
}

// ---- the view-only copy ----------------------------------------------------------------------

TEST(wallet2_write_watch_only_wallet, opens_with_its_own_password_without_the_spend_key)
{
  common_test::temp_folder dir;
  // The copy is made once from a wallet whose keys are protected in memory and once from one that
  // keeps them plain. The spend key must be absent from the copy either way.
  for (const tools::wallet2::AskPasswordType ask :
       {tools::wallet2::AskPasswordToDecrypt, tools::wallet2::AskPasswordNever})
  {
    SCOPED_TRACE(ask);
    const std::string path = dir.path("w" + std::to_string(ask));
    std::unique_ptr<tools::wallet2> w = cache_test::created_wallet(path, password, ask);
    // The lock checks after the copy show that the lock was kept, which means something only if it
    // was held to begin with.
    ASSERT_TRUE(w->is_keys_file_locked());
    const cryptonote::account_keys keys = plain_keys(*w, password);

    std::string copy;
    w->write_watch_only_wallet(path, new_password, copy);
    EXPECT_EQ(copy, path + "-watchonly.keys");
    EXPECT_EQ(wallet_test::file_mode(copy), 0600u);
    // The copy is checked as one without a spend key. The wallet's own password must fail on it,
    // since the copy is protected by the password given for it alone.
    EXPECT_TRUE(keys_verify(copy, new_password, true));
    EXPECT_FALSE(keys_verify(copy, password, true));

    std::unique_ptr<tools::wallet2> v = wallet_test::make_wallet();
    v->prepare_file_names(copy);
    // The keys are loaded directly and not through a full open, so the copy needs no cache beside
    // it.
    ASSERT_TRUE(v->load_keys(copy, new_password));
    EXPECT_TRUE(v->watch_only());
    const cryptonote::account_keys &vk = v->get_account().get_keys();
    EXPECT_TRUE(same(vk.m_view_secret_key, keys.m_view_secret_key));
    // The secret spend key must equal a default-constructed one, while the public spend key below
    // still matches. The copy thus stands for the same address without being able to spend from
    // it.
    EXPECT_TRUE(same(vk.m_spend_secret_key, crypto::secret_key()));
    EXPECT_TRUE(vk.m_account_address.m_spend_public_key == keys.m_account_address.m_spend_public_key);

    // The wallet still holds its own keys file, and not the copy.
    EXPECT_TRUE(w->is_keys_file_locked());
    EXPECT_EQ(w->get_keys_file_name(), path + ".keys");
    // The wallet's own flag is not enough, so a second locker tries each file: it must fail on the
    // keys file the wallet holds and succeed on the copy. Both lockers are temporaries and let go
    // at the end of their statements.
    EXPECT_FALSE(tools::file_locker(path + ".keys").locked());
    EXPECT_TRUE(tools::file_locker(copy).locked());
    // And its own keys still open with its own password.
    EXPECT_TRUE(opens_with(path, password));
  }
}

TEST(wallet2_write_watch_only_wallet, an_existing_copy_is_not_overwritten)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("w"), password);
  dir.write("w-watchonly.keys", "already here");
  std::string copy;
  EXPECT_THROW(w->write_watch_only_wallet(dir.path("w"), new_password, copy), tools::error::file_save_error);
  // The name is handed back even though the call throws, so a caller can tell which file stood in
  // the way.
  EXPECT_EQ(copy, dir.path("w-watchonly.keys"));
  EXPECT_EQ(common_test::temp_folder::read(copy), "already here");
}

// ---- changing the password -----------------------------------------------------------------

TEST(wallet2_change_password, only_the_new_password_opens_the_files)
{
  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  std::unique_ptr<tools::wallet2> w = cache_test::created_wallet(path, password);
  // The cache gets content and is stored first, so the change has both a cache and a keys file to
  // carry over to the new password.
  cache_test::fill(*w);
  w->store();
  // Read before the change, while the old password still unlocks the keys, to serve as the
  // reference for both comparisons below.
  const cryptonote::account_keys keys = plain_keys(*w, password);

  w->change_password(path, password, new_password);
  // The new files are written under these names first and then take the final ones, so after a
  // complete change neither may remain.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  EXPECT_FALSE(std::filesystem::exists(path + ".keys.new"));
  EXPECT_FALSE(opens_with(path, password));
  std::unique_ptr<tools::wallet2> opened = cache_test::open_wallet(path, new_password);
  // Comparing with the wallet in memory shows that the cache was carried over under the new
  // password and not dropped or started afresh.
  cache_test::expect_same_cache_state(*w, *opened);
  EXPECT_TRUE(same(plain_keys(*opened, new_password).m_spend_secret_key, keys.m_spend_secret_key));
  // In memory too, the keys are under the new password now.
  EXPECT_TRUE(same(plain_keys(*w, new_password).m_spend_secret_key, keys.m_spend_secret_key));
  EXPECT_THROW(w->decrypt_keys(password), tools::error::invalid_password);
  EXPECT_TRUE(w->is_keys_file_locked());
}

TEST(wallet2_change_password, a_wrong_old_password_changes_nothing_where_the_keys_are_protected)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  struct case_t
  {
    tools::wallet2::AskPasswordType ask;
    bool accepted;
  };
  // Only the first mode needs the old password to unlock the keys in memory, so only there is a
  // wrong one noticed. In the other two the change goes through, and a caller has to check the old
  // password beforehand.
  const case_t cases[] = {
      {tools::wallet2::AskPasswordToDecrypt, false},
      // The shell checks the old password itself before it asks for this.
      {tools::wallet2::AskPasswordNever, true},
      {tools::wallet2::AskPasswordOnAction, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.ask);
    const std::string path = dir.path("w" + std::to_string(c.ask));
    std::unique_ptr<tools::wallet2> w = cache_test::created_wallet(path, password, c.ask);
    const std::string keys_before = common_test::temp_folder::read(path + ".keys");
    if (c.accepted)
    {
      w->change_password(path, wrong_password, new_password);
      EXPECT_TRUE(opens_with(path, new_password));
    }
    else
    {
      EXPECT_THROW(w->change_password(path, wrong_password, new_password), tools::error::invalid_password);
      // The file must be the same byte for byte, which is stricter than still opening with the old
      // password.
      EXPECT_EQ(common_test::temp_folder::read(path + ".keys"), keys_before);
      EXPECT_TRUE(opens_with(path, password));
      // The keys in memory must still answer to the old password too, or the wallet would no
      // longer match its own file.
      EXPECT_NO_THROW(w->decrypt_keys(password));
    }
  }
}

TEST(wallet2_change_password, a_change_the_folder_refuses_leaves_the_wallet_under_the_old_password)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  enum cause_t
  {
    folder_in_the_way, // a folder stands where the change writes a file
    disk_full,         // no file may grow past a few hundred bytes
  };
  struct case_t
  {
    const char *name;
    cause_t cause;
    const char *in_the_way;
    tools::wallet2::AskPasswordType ask;
  };
  // The first two rows block one of the two new files each, so a failure on either side must leave
  // no half of the change behind. The last row repeats the first with keys that are plain in
  // memory, where putting back the old state takes another path than for protected keys.
  const case_t cases[] = {
      {"cache not written", folder_in_the_way, "w.new", tools::wallet2::AskPasswordToDecrypt},
      {"keys file not written", folder_in_the_way, "w.keys.new", tools::wallet2::AskPasswordToDecrypt},
      {"disk full", disk_full, "", tools::wallet2::AskPasswordToDecrypt},
      {"cache not written, keys plain in memory", folder_in_the_way, "w.new", tools::wallet2::AskPasswordNever},
  };
  int round = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Each row gets a folder of its own, because the wallet is called "w" in every one and
    // `in_the_way` is written to fit that name.
    const std::string path = dir.path("round" + std::to_string(round++)) + "/w";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::unique_ptr<tools::wallet2> w = cache_test::created_wallet(path, password, c.ask);
    cache_test::fill(*w, 20);
    w->store();
    const std::string keys_before = common_test::temp_folder::read(path + ".keys");
    // Kept from before the attempt, so that the last check can tell whether the keys in memory
    // survived the refusal.
    const crypto::secret_key spend_key = plain_keys(*w, password).m_spend_secret_key;
    // Drops the final "w" of the path and puts the row's name there: ".../round0/w" with "w.new"
    // gives ".../round0/w.new".
    const std::string in_the_way = path.substr(0, path.size() - 1) + c.in_the_way;
    if (c.cause == folder_in_the_way)
    {
      std::filesystem::create_directories(in_the_way);
      // Not empty, so that no rename can replace it.
      std::ofstream(in_the_way + "/x") << "x";
      EXPECT_THROW(w->change_password(path, password, new_password), tools::error::file_save_error);
      // The obstacle has to go before the checks below, which expect no ".new" file and then store
      // again.
      std::filesystem::remove_all(in_the_way);
    }
    else
    {
      // A write past the limit fails with EFBIG instead of raising SIGXFSZ:
      // to the wallet it looks like a full disk.
      const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit old_limit;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
      // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise
      // the soft one again without special rights.
      rlimit limit = old_limit;
      // The limit lies between the sizes of the two files. With a keys file of 1500 bytes it is
      // 2012, enough for a new keys file but not for the cache. The assertion below stops the test
      // if the cache is 2012 bytes or less, since the change could then succeed.
      limit.rlim_cur = keys_before.size() + 512;
      ASSERT_LT(limit.rlim_cur, std::filesystem::file_size(path));
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      EXPECT_THROW(w->change_password(path, password, new_password), tools::error::file_save_error);
      // The limit and the signal handler belong to the whole process, so both are put back before
      // anything else writes a file.
      setrlimit(RLIMIT_FSIZE, &old_limit);
      std::signal(SIGXFSZ, old_handler);
    }
    // Compared inside EXPECT_TRUE, so a failure prints the message and not two binary files.
    EXPECT_TRUE(common_test::temp_folder::read(path + ".keys") == keys_before) << "the keys file was replaced";
    // A cache under the new password left beside the old files is one that
    // a later open would take over the main cache.
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));

    // The folder takes writes again: the next store is under the old
    // password, beside the keys file that still is.
    w->m_tx_notes[crypto::null_hash] = "saved after the refusal";
    w->store();
    std::unique_ptr<tools::wallet2> opened;
    // If the open throws, `opened` stays null and the comparisons are skipped, but the check of
    // the keys in memory still runs.
    EXPECT_NO_THROW(opened = cache_test::open_wallet(path, password));
    if (opened)
    {
      EXPECT_EQ(opened->m_tx_notes[crypto::null_hash], "saved after the refusal");
      cache_test::expect_same_cache_state(*w, *opened);
    }
    // The file and the memory must agree on the old password. This holds for protected and for
    // plain keys, as `keys_under` checks the password apart from reading the key.
    EXPECT_TRUE(keys_under(*w, password, spend_key));
  }
}

// The keys file took its name, the cache could not: a new password opens
// the wallet with the cache left under ".new", an unchanged one would open
// the old cache and never see it, so that change is refused.
TEST(wallet2_change_password, a_cache_that_keeps_its_old_name_is_read_only_under_a_new_key)
{
  common_test::temp_folder dir;
  common_test::log_records records("wallet.wallet2:ERROR", {"wallet.wallet2"});
  struct case_t
  {
    const char *name;
    // A reference to one of the constants at the top of the file, which outlive the table.
    const larch::wipeable_string &to;
    bool changed;
  };
  const case_t cases[] = {
      {"new password", new_password, true},
      {"same password", password, false},
  };
  int round = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path("w" + std::to_string(round++));
    std::unique_ptr<tools::wallet2> w = cache_test::created_wallet(path, password);
    cache_test::fill(*w, 5);
    w->store();
    // Taken before the note is added, so this cache lacks it. Whether the note is there after the
    // open below tells which of the two caches was read.
    const std::string cache_before = common_test::temp_folder::read(path);
    w->m_tx_notes[crypto::null_hash] = "written by the change";

    // A folder with something in it takes the cache's name: no rename can
    // replace it.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path);
    std::ofstream(path + "/x") << "x";
    // Drops what the setup logged, so the search below sees only messages of the change itself.
    records.take();
    if (c.changed)
      EXPECT_NO_THROW(w->change_password(path, password, c.to));
    else
      EXPECT_THROW(w->change_password(path, password, c.to), tools::error::file_save_error);
    const std::vector<std::string> errors = records.messages("wallet.wallet2");
    const bool logged = std::any_of(errors.begin(), errors.end(), [&](const std::string &m) {
      return m.find("the cache kept its old name, " + path + ".new is read instead") != std::string::npos;
    });
    // The message promises that the ".new" file will be read, so it may appear only where that is
    // true and not for the refused change.
    EXPECT_EQ(logged, c.changed);

    // The old cache comes back where the folder stood.
    std::filesystem::remove_all(path);
    // Both caches can now be present: the old one under the main name and, after the accepted
    // change, the one under ".new". Opening with the new password must pick the second, though the
    // main file exists again.
    std::ofstream(path, std::ios::binary) << cache_before;
    std::unique_ptr<tools::wallet2> opened;
    EXPECT_NO_THROW(opened = cache_test::open_wallet(path, c.to));
    if (!opened)
      continue;
    if (c.changed)
    {
      EXPECT_EQ(opened->m_tx_notes[crypto::null_hash], "written by the change");
      cache_test::expect_same_cache_state(*w, *opened);
    }
    else
    {
      // `count` is used because the index operator would insert an empty note. None may be found:
      // the refused change must not have put its cache in place of the old one.
      EXPECT_EQ(opened->m_tx_notes.count(crypto::null_hash), 0u);
    }
  }
}

TEST(wallet2_change_password, without_a_file_name_only_memory_changes)
{
  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  std::unique_ptr<tools::wallet2> w = cache_test::created_wallet(path, password);
  // A copy and not a reference, so it keeps the old key for the comparison after the change.
  const crypto::chacha_key cache_key = w->get_cache_key();
  w->change_password("", password, new_password);
  EXPECT_NE(memcmp(cache_key.data(), w->get_cache_key().data(), cache_key.size()), 0);
  // The files on disk stay under the old password, as the change was given no name to write to.
  EXPECT_TRUE(opens_with(path, password));
  EXPECT_FALSE(opens_with(path, new_password));
}

TEST(wallet2_maintenance, a_background_wallet_keeps_its_password_and_settings)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  struct case_t
  {
    bool background_wallet;
    bool syncing;
  };
  // Either flag alone must be enough for the refusal, so each is set without the other. Both
  // rounds can use the same name, because no file is written.
  for (const case_t c : {case_t{true, false}, case_t{false, true}})
  {
    std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("w"), password);
    w->m_is_background_wallet = c.background_wallet;
    w->m_background_syncing = c.syncing;
    try
    {
      // A plain try block is used because the text of the error is checked too. If the call
      // returns, the next line reports it, since no handler would run.
      w->change_password(dir.path("w"), password, new_password);
      ADD_FAILURE() << "password changed";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()), "cannot change password from background wallet");
    }
    try
    {
      w->rewrite(dir.path("w"), password);
      ADD_FAILURE() << "settings rewritten";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()), "cannot change wallet settings from background wallet");
    }
    // Both refusals must come before any file is touched.
    EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
  }
}

// ---- rewriting the keys file -----------------------------------------------------------------

TEST(wallet2_rewrite, writes_a_changed_setting_into_the_existing_keys_file)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  const std::string path = dir.path("w");
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(path, password);

  // Without a name the call does nothing and raises no error. With a name it needs an existing
  // keys file, so the next call must fail and must not create one. Both are tried before
  // `create_keys_file` runs.
  EXPECT_NO_THROW(w->rewrite("", password));
  EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
  EXPECT_THROW(w->rewrite(path, password), tools::error::file_not_found);

  w->create_keys_file(path, false, password, false);
  w->store();
  // This changes the setting in memory only. The second wallet opened below can see the 7 only if
  // the rewrite put it into the file.
  w->default_mixin(7);
  w->rewrite(path, password);
  EXPECT_FALSE(std::filesystem::exists(path + ".keys.new"));
  EXPECT_EQ(cache_test::open_wallet(path, password)->default_mixin(), 7u);
  EXPECT_TRUE(w->is_keys_file_locked());
  // Tried after a rewrite that succeeded, which shows that the password is checked on each call
  // and not just the first time.
  EXPECT_THROW(w->rewrite(path, wrong_password), tools::error::invalid_password);
}

// New settings start the capture of reuse mode again, whatever it held: a
// capture made under the old settings is never merged.
TEST(wallet2_rewrite, in_reuse_mode_starts_the_captured_state_again)
{
  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  std::unique_ptr<tools::wallet2> w = cache_test::created_wallet(path, password);
  w->m_background_sync_type = tools::wallet2::BackgroundSyncReusePassword;
  // A reference into the wallet, so the checks after the rewrite see the new state. The values set
  // here stand for a capture in progress, and each has to give way.
  tools::wallet2::background_sync_data_t &captured = w->m_background_sync_data;
  captured.first_refresh_done = true;
  captured.start_height = 7;
  captured.txs[crypto::rand<crypto::hash>()].height = 9;
  captured.subaddress_lookahead_major = 1;
  w->set_refresh_from_block_height(3);

  w->rewrite(path, password);
  EXPECT_FALSE(captured.first_refresh_done);
  EXPECT_TRUE(captured.txs.empty());
  // The 7 from the old capture is replaced by the wallet's own current height, and the lookahead
  // of 1 by the wallet's setting. The refresh height of 3 is carried into the new capture.
  EXPECT_EQ(captured.start_height, w->get_blockchain_current_height());
  EXPECT_EQ(captured.wallet_refresh_from_block_height, 3u);
  EXPECT_EQ(captured.subaddress_lookahead_major, w->m_subaddress_lookahead_major);
}

TEST(wallet2_rewrite, a_background_keys_file_held_by_another_program_is_only_logged)
{
  common_test::temp_folder dir;
  common_test::log_records records("wallet.wallet2:ERROR", {"wallet.wallet2"});
  const std::string path = dir.path("w");
  std::unique_ptr<tools::wallet2> w = cache_test::created_wallet(path, password);
  w->m_background_sync_type = tools::wallet2::BackgroundSyncCustomPassword;
  w->m_custom_background_key = wallet_test::password_key("background");
  const std::string background_keys = tools::make_background_keys_file_name(path);
  // `write` takes a name inside the folder, so the directory part is cut off. The locker below
  // needs the full path.
  dir.write(std::filesystem::path(background_keys).filename().string(), "held");
  // Plays the part of the other program. It has to stay alive until the rewrite is done, as its
  // destructor would release the file.
  tools::file_locker other(background_keys);
  ASSERT_TRUE(other.locked());
  records.take();
  // Only the background file is out of reach, so the rewrite of the main keys file must not fail
  // because of it.
  EXPECT_NO_THROW(w->rewrite(path, password));
  EXPECT_EQ(records.messages("wallet.wallet2"),
            std::vector<std::string>{"Background keys file " + background_keys +
                                     " is opened by another wallet program and cannot be rewritten"});
}

// ---- the start height ---------------------------------------------------------------------------

TEST(wallet2_estimate_blockchain_height, without_a_daemon_is_a_month_below_the_fork_table_projection)
{
  struct case_t
  {
    cryptonote::network_type nettype;
    const cryptonote::hard_fork_row *forks;
    uint64_t count;
    uint64_t margin;
  };
  const case_t cases[] = {
      {cryptonote::MAINNET, cryptonote::mainnet_hard_forks, cryptonote::num_mainnet_hard_forks, 33600},
      {cryptonote::TESTNET, cryptonote::testnet_hard_forks, cryptonote::num_testnet_hard_forks, 26600},
      {cryptonote::STAGENET, cryptonote::stagenet_hard_forks, cryptonote::num_stagenet_hard_forks, 48600},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.nettype);
    // Suppose the last fork is at height 100000 and 1200000 seconds ago. At 120 seconds a block
    // that adds 10000, giving 110000. The mainnet margin of 33600 leaves 76400, and a month of
    // 21600 blocks leaves 54800.
    const auto expected = [&](int64_t now) {
      const cryptonote::hard_fork_row &last = c.forks[c.count - 1];
      uint64_t h = last.height;
      // A last fork still in the future adds nothing. Without this test the negative difference
      // would turn into a huge unsigned number.
      if (last.time < now)
        h += static_cast<uint64_t>(now - last.time) / 120;
      // The heights are unsigned, so each subtraction is made only where it cannot wrap below
      // zero. A height within the margin keeps its value here, and one within the month ends at 0.
      if (h > c.margin)
        h -= c.margin;
      return h > 21600 ? h - 21600 : 0;
    };
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet(c.nettype);
    // The clock is read on both sides of the call, so a second that passes in between widens the
    // accepted range and does not fail the test.
    const int64_t before = std::time(nullptr);
    const uint64_t estimate = w->estimate_blockchain_height();
    const int64_t after = std::time(nullptr);
    EXPECT_GE(estimate, expected(before));
    EXPECT_LE(estimate, expected(after));
  }
}

}  // namespace wallet2_maintenance_test
