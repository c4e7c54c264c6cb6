/*
 * Checks the larch helpers that save, load, open and probe files, using real files on disk. The
 * fixture gives each test an empty folder of its own, and path() turns a bare name into a full
 * path inside it. Failures are expected as a false return, and a load refused for a missing or
 * oversized file must leave the output string as it was. The FIFO test runs its readers on a
 * second thread, since a reader that waits would otherwise hang the whole run.
 */
#include "file_io_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace fs = boost::filesystem;
namespace fio = larch::file_io_utils;

namespace
{
namespace file_io_utils_test
{
namespace
{
  // A fresh folder per test, removed afterwards.
  class file_io : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // Each % becomes a random hexadecimal digit, which keeps test runs side by side out of each
      // other's folder.
      dir_ = fs::temp_directory_path() / fs::unique_path("larch-file-io-%%%%-%%%%-%%%%");
      fs::create_directories(dir_);
    }
    void TearDown() override
    {
      boost::system::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    fs::path dir_;
  };
}

TEST_F(file_io, save_then_load_gives_the_same_bytes)
{
  // The explicit length keeps the embedded zero byte: without it the string would end after the 6
  // characters of "binary".
  const std::string bytes("binary\0data\xff\n", 13);
  ASSERT_TRUE(fio::save_string_to_file(path("blob"), bytes));
  std::string loaded;
  ASSERT_TRUE(fio::load_file_to_string(path("blob"), loaded));
  EXPECT_EQ(bytes, loaded);

  // Saving truncates what was there.
  ASSERT_TRUE(fio::save_string_to_file(path("blob"), "ab"));
  // The string still holds the 13 bytes of the first load, so this also proves that loading
  // replaces and does not append.
  ASSERT_TRUE(fio::load_file_to_string(path("blob"), loaded));
  EXPECT_EQ("ab", loaded);

  ASSERT_TRUE(fio::save_string_to_file(path("empty"), ""));
  EXPECT_TRUE(fs::exists(path("empty")));
  EXPECT_EQ(0u, fs::file_size(path("empty")));
  loaded = "x";
  ASSERT_TRUE(fio::load_file_to_string(path("empty"), loaded));
  EXPECT_EQ("", loaded);

  const std::string utf8_name = "w\xc3\xa4llet \xe2\x82\xac.keys";
  ASSERT_TRUE(fio::save_string_to_file(path(utf8_name), "k"));
  EXPECT_TRUE(fs::exists(dir_ / utf8_name));
}

TEST_F(file_io, load_refuses_a_file_larger_than_the_maximum)
{
  // Eleven bytes against a limit of 10 fail and ten pass, so the maximum itself is still allowed.
  ASSERT_TRUE(fio::save_string_to_file(path("eleven"), "0123456789a"));
  ASSERT_TRUE(fio::save_string_to_file(path("ten"), "0123456789"));
  std::string out = "untouched";
  EXPECT_FALSE(fio::load_file_to_string(path("eleven"), out, 10));
  EXPECT_EQ("untouched", out);
  EXPECT_TRUE(fio::load_file_to_string(path("ten"), out, 10));
  EXPECT_EQ("0123456789", out);
}

TEST_F(file_io, failures_are_reported_as_false)
{
  std::string out = "untouched";
  EXPECT_FALSE(fio::load_file_to_string(path("missing"), out));
  EXPECT_EQ("untouched", out);
  EXPECT_FALSE(fio::load_file_to_string(dir_.string(), out));
  EXPECT_FALSE(fio::save_string_to_file(path("no/such/folder/file"), "x"));
  EXPECT_FALSE(fio::save_string_to_file(dir_.string(), "x"));
}

// Opening a FIFO for reading waits until something opens it for writing,
// which may be never: both readers must refuse it at once instead.
TEST_F(file_io, readers_refuse_a_fifo_without_waiting_for_a_writer)
{
  const std::string fifo = path("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct case_t
  {
    const char *what;
    std::function<bool()> read;
  } cases[] = {
      {"load_file_to_string",
       [&fifo] {
         std::string out;
         return fio::load_file_to_string(fifo, out);
       }},
      {"open_file_to_read",
       [&fifo] {
         platform::file_reader file;
         return fio::open_file_to_read(fifo, file);
       }},
  };
  for (const case_t &c : cases)
  {
    // The async policy forces a real thread; a deferred call would never become ready in wait_for.
    std::future<bool> read = std::async(std::launch::async, c.read);
    const bool returned = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!returned)
    {
      // A writer's open lets a waiting open go on, so that the test ends.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open for writing fails when no reader is there, so a negative descriptor is
      // possible here and must not be closed.
      if (writer >= 0)
        ::close(writer);
    }
    EXPECT_TRUE(returned) << c.what << " waited for a writer";
    EXPECT_FALSE(read.get()) << c.what;
  }
}

TEST_F(file_io, file_exists_sees_files_and_folders)
{
  ASSERT_TRUE(fio::save_string_to_file(path("file"), "x"));
  EXPECT_TRUE(fio::file_exists(path("file")));
  EXPECT_TRUE(fio::file_exists(dir_.string()));
  EXPECT_FALSE(fio::file_exists(path("missing")));
  EXPECT_FALSE(fio::file_exists(path("missing/deeper")));
  // A path that runs through a regular file is an error from the system, not a plain "not found",
  // and must still give false.
  EXPECT_FALSE(fio::file_exists(path("file/under-a-file")));
  EXPECT_FALSE(fio::file_exists(""));
  EXPECT_FALSE(fio::file_exists(path(std::string(5000, 'n'))));

  // Links are followed: the answer is about the target, so a link to nothing counts as missing.
  fs::create_symlink(path("missing"), path("dangling"));
  EXPECT_FALSE(fio::file_exists(path("dangling")));
  fs::create_symlink(path("file"), path("link"));
  EXPECT_TRUE(fio::file_exists(path("link")));
}
}  // namespace file_io_utils_test
}
