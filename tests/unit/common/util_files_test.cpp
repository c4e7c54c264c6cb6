#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <openssl/sha.h>

#include "common/util.h"
#include "hex.h"
#include "log_records.h"
#include "platform/process.h"
#include "temp_folder.h"

namespace
{
namespace util_files_test
{
namespace
{
  int lock_in_child(void *path)
  {
    tools::file_locker second(*static_cast<const std::string *>(path));
    return second.locked() ? 1 : 0;
  }

  std::string hex(const unsigned char *p, std::size_t n)
  {
    return larch::to_hex::string({p, n});
  }
}

TEST(file_locker, second_lock_fails_in_this_process_and_after_fork)
{
  common_test::temp_folder dir;
  const std::string keys = dir.path("wallet.keys");
  common_test::log_records records("util:ERROR", {"util"});
  {
    tools::file_locker first(keys);
    ASSERT_TRUE(first.locked());
    // A missing file is created, empty.
    EXPECT_TRUE(std::filesystem::exists(keys));
    EXPECT_EQ(std::filesystem::file_size(keys), 0u);

    tools::file_locker second(keys);
    EXPECT_FALSE(second.locked());
    const std::vector<std::string> lines = records.messages("util");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Failed to lock " + keys + ": ", 0), 0u) << lines[0];

    // Another process opening the file fails too, even one that inherited
    // this process's open descriptors.
    std::string path = keys;
    EXPECT_EQ(platform::run_in_forked_child(&lock_in_child, &path), 0);
  }
  tools::file_locker again(keys);
  EXPECT_TRUE(again.locked());
}

TEST(file_locker, a_file_replaced_under_its_name_by_a_locked_one_is_never_locked_again)
{
  // The holder swaps in new files the way a wallet stores its keys file: the
  // new file is locked first, renamed over the name, and only then is the
  // old lock let go. A contender that opened the old file just before a
  // rename would get that old file's lock, which guards nothing any more;
  // every try must end refused instead.
  common_test::temp_folder dir;
  common_test::log_records records("util:FATAL", {"util"});
  const std::string name = dir.path("wallet.keys");
  const std::string next = name + ".new";
  std::unique_ptr<tools::file_locker> held(new tools::file_locker(name));
  ASSERT_TRUE(held->locked());
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread holder([&] {
    while (!stop.load() || swaps.load() < 2000)
    {
      dir.write("wallet.keys.new", "contents");
      std::unique_ptr<tools::file_locker> fresh(new tools::file_locker(next));
      if (!fresh->locked())
        continue;
      std::filesystem::rename(next, name);
      held = std::move(fresh);
      ++swaps;
    }
  });
  int taken = 0;
  for (int i = 0; i < 4000; ++i)
    taken += tools::file_locker(name).locked();
  stop = true;
  holder.join();
  EXPECT_EQ(taken, 0);
  EXPECT_GE(swaps.load(), 2000);
}

TEST(file_locker, an_unopenable_path_stays_unlocked)
{
  common_test::temp_folder dir;
  common_test::log_records records("util:ERROR", {"util"});
  const std::string path = dir.path("missing-folder/wallet.keys");
  tools::file_locker locker(path);
  EXPECT_FALSE(locker.locked());
  const std::vector<std::string> lines = records.messages("util");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Failed to open " + path + ": system:2");
}

TEST(replace_file, moves_over_targets_and_reports_errors)
{
  common_test::temp_folder dir;
  struct case_t
  {
    const char *what;
    bool target_exists;
    bool target_read_only;
  };
  const case_t cases[] = {
    {"missing target", false, false},
    {"existing target", true, false},
    {"read-only target", true, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string from = dir.write("keys.new", "new contents");
    const std::string to = dir.path("keys");
    std::filesystem::remove(to);
    if (c.target_exists)
      dir.write("keys", "old contents");
    if (c.target_read_only)
      std::filesystem::permissions(to, std::filesystem::perms::owner_read);
    EXPECT_FALSE(tools::replace_file(from, to));
    EXPECT_EQ(common_test::temp_folder::read(to), "new contents");
    EXPECT_FALSE(std::filesystem::exists(from));
  }
  const std::error_code ec = tools::replace_file(dir.path("nothing-here"), dir.path("keys"));
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_EQ(ec.category(), std::system_category());
  EXPECT_EQ(common_test::temp_folder::read(dir.path("keys")), "new contents");
}

TEST(copy_file, overwrites_and_throws_on_failure)
{
  common_test::temp_folder dir;
  const std::string from = dir.write("cache", "cache bytes");
  const std::string to = dir.write("cache.copy", "older and longer contents");
  tools::copy_file(from, to);
  EXPECT_EQ(common_test::temp_folder::read(to), "cache bytes");
  EXPECT_THROW(tools::copy_file(dir.path("absent"), to), std::filesystem::filesystem_error);
}

TEST(create_directories_if_necessary, creates_paths_and_refuses_under_a_file)
{
  common_test::temp_folder dir;
  common_test::log_records records("util:DEBUG", {"util"});
  const std::string deep = dir.path("a/b/c");
  EXPECT_TRUE(tools::create_directories_if_necessary(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(records.messages("util"), std::vector<std::string>{"Created directory: " + deep});

  EXPECT_TRUE(tools::create_directories_if_necessary(deep));
  EXPECT_TRUE(records.messages("util").empty());

  const std::string file = dir.write("plain", "x");
  EXPECT_FALSE(tools::create_directories_if_necessary(file + "/sub"));
  const std::vector<std::string> lines = records.messages("util");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Can't create directory: " + file + "/sub, err: ", 0), 0u) << lines[0];
}

TEST(default_data_dir, is_the_dot_folder_in_home)
{
  const char *home = std::getenv("HOME");
  ASSERT_TRUE(home && *home);
  EXPECT_EQ(tools::get_default_data_dir(), std::string(home) + "/.bitcorvan");
}

TEST(private_file, is_owner_read_only_exclusive_and_removed_when_released)
{
  common_test::temp_folder dir;
  const std::string name = dir.path("secret.tmp");
  {
    tools::private_file f = tools::private_file::create(name);
    ASSERT_NE(f.handle(), nullptr);
    EXPECT_EQ(f.filename(), name);
    EXPECT_GE(std::fputs("payload", f.handle()), 0);
    std::fflush(f.handle());
    const std::filesystem::perms p = std::filesystem::status(name).permissions();
    EXPECT_EQ(p, std::filesystem::perms::owner_read);

    // The name is taken while the file lives.
    tools::private_file clash = tools::private_file::create(name);
    EXPECT_EQ(clash.handle(), nullptr);
    EXPECT_TRUE(clash.filename().empty());
    EXPECT_TRUE(std::filesystem::exists(name));

    tools::private_file moved(std::move(f));
    EXPECT_EQ(f.handle(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(name));
  }
  EXPECT_FALSE(std::filesystem::exists(name));

  dir.write("stale.tmp", "left from a crash");
  tools::private_file fresh = tools::private_file::drop_and_recreate(dir.path("stale.tmp"));
  ASSERT_NE(fresh.handle(), nullptr);
  EXPECT_EQ(std::filesystem::file_size(dir.path("stale.tmp")), 0u);
}

TEST(sha256, of_buffers_and_files_matches_openssl)
{
  common_test::temp_folder dir;
  std::mt19937 rng(20261215);
  // Empty, one chunk, a chunk and one byte, several chunks.
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 3 * 4096u + 17})
  {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (char &c : data)
      c = static_cast<char>(rng());
    unsigned char expected[32];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), expected);

    unsigned char got[32] = {};
    ASSERT_TRUE(tools::sha256sum(reinterpret_cast<const std::uint8_t *>(data.data()), data.size(), got));
    EXPECT_EQ(hex(got, 32), hex(expected, 32));

    unsigned char from_file[32] = {};
    ASSERT_TRUE(tools::sha256sum_file(dir.write("blob", data), from_file));
    EXPECT_EQ(hex(from_file, 32), hex(expected, 32));
  }
  unsigned char empty[32];
  ASSERT_TRUE(tools::sha256sum(nullptr, 0, empty));
  EXPECT_EQ(hex(empty, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  unsigned char none[32];
  EXPECT_FALSE(tools::sha256sum_file(dir.path("no-such-file"), none));
}
}  // namespace util_files_test
}
