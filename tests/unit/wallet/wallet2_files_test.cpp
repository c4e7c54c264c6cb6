// Saved files with and without the ASCII armour, and the keys-file lock.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "platform/process.h"
#include "test_paths.h"
#include "wallet/wallet_errors.h"
#include "wallet2_keys_test_support.h"

namespace wallet2_files_test
{
namespace
{
  // Builds both framing lines in decode_armour and the refused contents in the load test below. It
  // has to match the label that save_to_file writes, or every armoured case fails at its first
  // line.
  const std::string label = "TessaldoVarnickAsciiDataV1";

  // The PEM body decoded line by line with OpenSSL's plain base64 decoder,
  // after checking the framing that the armour promises.
  bool decode_armour(const std::string &file, std::string &data)
  {
    // Both markers include their line end, so a file with a missing final newline, or with bytes
    // after the END line, does not pass the check below.
    const std::string begin = "-----BEGIN " + label + "-----\n";
    const std::string end = "-----END " + label + "-----\n";
    // The size check stands before the second compare on purpose. Without it, file.size() -
    // end.size() could wrap below zero on a short file, and a header and footer that overlap could
    // both match.
    if (file.compare(0, begin.size(), begin) != 0 || file.size() < begin.size() + end.size() ||
        file.compare(file.size() - end.size(), end.size(), end) != 0)
      return false;
    const std::string body = file.substr(begin.size(), file.size() - begin.size() - end.size());
    data.clear();
    size_t pos = 0;
    // An empty body skips the loop and decodes to empty data, which counts as success.
    while (pos < body.size())
    {
      // Each line of the body must end in a newline, the last one too; a tail without one is
      // refused.
      const size_t nl = body.find('\n', pos);
      if (nl == std::string::npos)
        return false;
      const std::string line = body.substr(pos, nl - pos);
      // Base64 carries 3 bytes in 4 characters, so a full line of 64 holds 48 bytes. 300 bytes
      // make six full lines (288 bytes) and a last line of 16 characters for the other 12.
      if (line.empty() || line.size() > 64 || line.size() % 4 != 0)
        return false;
      // Every line but the last is full.
      if (nl + 1 < body.size() && line.size() != 64)
        return false;
      std::string out(line.size() / 4 * 3, '\0');
      // EVP_DecodeBlock writes 3 bytes for each 4 characters and counts the bytes that stand for
      // '=' padding in its result, so n may exceed the real length by one or two.
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                    reinterpret_cast<const unsigned char *>(line.data()), static_cast<int>(line.size()));
      if (n < 0)
        return false;
      // At most two '=' can end a line. "QQ==" decodes to n = 3 with padding 2, which leaves the
      // single real byte. The line holds at least 4 characters here, so the index cannot run below
      // zero.
      size_t padding = 0;
      while (padding < 2 && line[line.size() - 1 - padding] == '=')
        ++padding;
      out.resize(static_cast<size_t>(n) - padding);
      data += out;
      pos = nl + 1;
    }
    return true;
  }

  // The step 37 is odd, so the first 256 bytes run through every byte value once, zero and newline
  // included, starting 11, 48, 85. A writer or reader that treats the data as text or as a C
  // string would damage it.
  std::string binary_sample(size_t n)
  {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
      s[i] = static_cast<char>((i * 37 + 11) & 0xff);
    return s;
  }
}

// One wallet writes each case over an existing file, then the raw bytes, the file mode and the
// loaded data are checked in turn. Raw bytes are compared first, so that a matching pair of
// mistakes in writing and reading cannot cancel out.
TEST(wallet2_save_to_file, writes_plain_or_armoured_and_reads_back_whatever_the_setting)
{
  common_test::temp_folder dir;
  struct case_t
  {
    const char *what;
    tools::wallet2::ExportFormat format;
    bool printable;
    std::string data;
    // True only where the format is Ascii and the data is not printable; printable text is
    // expected unchanged in either format.
    bool armoured;
  };
  // The 48-byte sample encodes to exactly 64 characters, the edge where the only line is full and
  // no short one follows. The 300-byte sample covers several lines with a short last one.
  const case_t cases[] = {
    {"binary data, binary format", tools::wallet2::Binary, false, binary_sample(300), false},
    {"binary data, ascii format", tools::wallet2::Ascii, false, binary_sample(300), true},
    {"exactly one armour line", tools::wallet2::Ascii, false, binary_sample(48), true},
    {"printable text, ascii format", tools::wallet2::Ascii, true, "an address, no line end", false},
    {"printable text, binary format", tools::wallet2::Binary, true, "text", false},
  };
  std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
  std::unique_ptr<tools::wallet2> reader = wallet_test::make_wallet();
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("file");
    // A file left behind with wider rights is narrowed, not kept as it was.
    dir.write("file", "older and longer contents than any case writes here, well over fifty bytes");
    // Set outright, because the mode of a newly written file depends on the umask of the process
    // running the tests.
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    w->m_export_format = c.format;
    ASSERT_TRUE(w->save_to_file(path, c.data, c.printable));

    const std::string raw = common_test::temp_folder::read(path);
    if (c.armoured)
    {
      std::string decoded;
      ASSERT_TRUE(decode_armour(raw, decoded)) << raw;
      EXPECT_EQ(decoded, c.data);
    }
    else
    {
      EXPECT_EQ(raw, c.data);
    }
    // The owner-only mode is expected just for data that is not printable. For printable text the
    // test pins no mode.
    if (!c.printable)
    {
      EXPECT_EQ(wallet_test::file_mode(path), 0600u);
    }

    // The reader tells the forms apart by content, not by its own setting.
    reader->m_export_format = c.armoured ? tools::wallet2::Binary : tools::wallet2::Ascii;
    // A value that is already there shows that loading replaces the string instead of appending to
    // it.
    std::string back = "stale";
    ASSERT_TRUE(tools::wallet2::load_from_file(path, back));
    EXPECT_EQ(back, c.data);
  }
}

TEST(wallet2_save_to_file, reports_a_file_that_cannot_be_opened)
{
  common_test::temp_folder dir;
  common_test::log_records records("wallet.wallet2:ERROR", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
  // The folder is never created, so the open fails with the "No such file or directory" that ends
  // the expected log line.
  const std::string path = dir.path("no-such-folder/file");
  // Both fail; only the armoured write logs its failed open, the plain one
  // leaves the report to its caller.
  struct case_t
  {
    tools::wallet2::ExportFormat format;
    std::vector<std::string> lines;
  };
  const case_t cases[] = {
      {tools::wallet2::Binary, {}},
      {tools::wallet2::Ascii, {"Failed to open wallet file for writing: " + path + ": No such file or directory"}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.format);
    w->m_export_format = c.format;
    EXPECT_FALSE(w->save_to_file(path, "data"));
    // An exact match of the whole list: the plain case fails if anything is logged in this
    // category, the armoured one if a second line appears.
    EXPECT_EQ(records.messages("wallet.wallet2"), c.lines);
  }
}

// Pins what a failed load leaves in the out string. A file refused for its contents leaves it
// empty, while one refused for its size, or never opened, leaves the old value.
TEST(wallet2_load_from_file, refuses_labelled_plain_files_large_files_and_missing_files)
{
  common_test::temp_folder dir;
  struct case_t
  {
    const char *what;
    std::string contents;
    // The limit is inclusive: with 10, a file of 10 bytes loads and one of 11 does not.
    size_t limit;
    bool loads;
    std::string out; // what the out data holds afterwards
  };
  const case_t cases[] = {
    {"plain bytes that contain the label", "xx" + label + "yy", 1000, false, ""},
    {"a broken armour", "-----BEGIN " + label + "-----\n!!!!\n-----END " + label + "-----\n", 1000, false, ""},
    {"one byte over the limit", std::string(11, 'a'), 10, false, "untouched"},
    {"exactly at the limit", std::string(10, 'a'), 10, true, std::string(10, 'a')},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string path = dir.write("f", c.contents);
    std::string out = "untouched";
    EXPECT_EQ(tools::wallet2::load_from_file(path, out, c.limit), c.loads);
    EXPECT_EQ(out, c.out);
  }
  std::string out = "untouched";
  // Called without a limit, so the missing file alone is the reason for the failure.
  EXPECT_FALSE(tools::wallet2::load_from_file(dir.path("missing"), out));
  EXPECT_EQ(out, "untouched");
}

TEST(wallet2_file_names, keys_wallet_and_message_store_names_follow_the_path)
{
  struct case_t
  {
    std::string path, keys, wallet, mms;
  };
  // Keys and cache names drop or add the ".keys" suffix, but the message store name is the given
  // path plus ".mms", so "w.keys" yields "w.keys.mms". The dot in "dir.x/w" belongs to the folder
  // and must not be taken for a suffix.
  const case_t cases[] = {
    {"w", "w.keys", "w", "w.mms"},
    {"w.keys", "w.keys", "w", "w.keys.mms"},
    {"dir.x/w", "dir.x/w.keys", "dir.x/w", "dir.x/w.mms"},
    // A name that is only the suffix keeps a file of its own for the cache.
    {"dir/.keys", "dir/.keys.keys", "dir/.keys", "dir/.keys.mms"},
    {".keys", ".keys.keys", ".keys", ".keys.mms"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.path);
    std::string keys, wallet, mms;
    tools::prepare_file_names(c.path, keys, wallet, mms);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(wallet, c.wallet);
    EXPECT_EQ(mms, c.mms);
  }
}

// The return value tells whether the call was allowed in the present state, and
// is_keys_file_locked whether the lock is held. The steps build on each other: lock, lock again,
// unlock, unlock again.
TEST(wallet2_keys_file_lock, locks_once_unlocks_once_and_creates_a_missing_file)
{
  common_test::temp_folder dir;
  common_test::log_records records("wallet.wallet2:DEBUG", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
  // Sets the file names without opening anything. Until this is done the object counts as a wallet
  // in memory, and locking does nothing.
  w->prepare_file_names(dir.path("w"));
  const std::string keys = w->get_keys_file_name();

  EXPECT_FALSE(w->is_keys_file_locked());
  EXPECT_TRUE(w->lock_keys_file());
  EXPECT_TRUE(w->is_keys_file_locked());
  EXPECT_TRUE(std::filesystem::exists(keys));
  // Locking a path with no file creates an empty one, so a keys file that exists need not hold
  // keys yet.
  EXPECT_EQ(std::filesystem::file_size(keys), 0u);
  // Drops whatever the first lock logged at DEBUG, so that the exact comparison below sees the
  // second attempt alone.
  records.take();

  // The second attempt returns false, yet it must not release or replace the lock that is already
  // held.
  EXPECT_FALSE(w->lock_keys_file());
  EXPECT_TRUE(w->is_keys_file_locked());
  EXPECT_EQ(records.messages("wallet.wallet2"), std::vector<std::string>{keys + " is already locked."});

  EXPECT_TRUE(w->unlock_keys_file());
  EXPECT_FALSE(w->is_keys_file_locked());
  EXPECT_FALSE(w->unlock_keys_file());
  // Only the newest message is expected, so the "already locked" line must be gone from the
  // records by now.
  EXPECT_EQ(records.messages("wallet.wallet2"), std::vector<std::string>{keys + " is already unlocked."});

  // A wallet in memory has no files: nothing to lock, nothing refused.
  std::unique_ptr<tools::wallet2> in_memory = wallet_test::make_wallet();
  EXPECT_TRUE(in_memory->lock_keys_file());
  EXPECT_FALSE(in_memory->is_keys_file_locked());
  EXPECT_TRUE(in_memory->unlock_keys_file());
}

// Three objects compete for one keys file. A refused lock can be retried after unlock_keys_file,
// and load turns the same refusal into an exception.
TEST(wallet2_keys_file_lock, a_second_wallet_object_is_refused_with_the_opening_error)
{
  common_test::temp_folder dir;
  common_test::log_records records("wallet.wallet2:ERROR,util:ERROR", {"wallet.wallet2", "util"});
  std::unique_ptr<tools::wallet2> first = wallet_test::make_wallet();
  first->prepare_file_names(dir.path("w"));
  ASSERT_TRUE(first->lock_keys_file());

  // A refused lock is no failure of the call: only the query tells it.
  std::unique_ptr<tools::wallet2> second = wallet_test::make_wallet();
  // Given with the suffix here and without it above; both spellings lead to the same keys file
  // "w.keys", so the two objects really compete.
  second->prepare_file_names(dir.path("w.keys"));
  EXPECT_TRUE(second->lock_keys_file());
  EXPECT_FALSE(second->is_keys_file_locked());
  // The refused locker is still there: a second try is "already locked".
  EXPECT_FALSE(second->lock_keys_file());
  // Removes the refused locker. Without this the lock attempt at the end would again return false
  // as "already locked", even with the file free.
  EXPECT_TRUE(second->unlock_keys_file());
  // Opening is where a refused lock is an error.
  std::unique_ptr<tools::wallet2> opener = wallet_test::make_wallet();
  try
  {
    // The keys file is still the empty one made by the first lock. The expected error names the
    // other program, so the lock has to be tested before the contents are judged.
    opener->load(dir.path("w"), larch::wipeable_string("pw"));
    FAIL() << "a wallet another object holds was opened";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), "internal error: \"" + dir.path("w.keys") + "\" is opened by another wallet program");
  }
  EXPECT_FALSE(opener->is_keys_file_locked());
  first->unlock_keys_file();
  // With the first holder gone, the same object that was refused before now gets the lock.
  EXPECT_TRUE(second->lock_keys_file());
  EXPECT_TRUE(second->is_keys_file_locked());
}

namespace
{
  // State shared between the storing thread and the test thread. The wallet is held by reference,
  // so it has to outlive the thread that executes run().
  struct store_loop
  {
    tools::wallet2 &w;
    tools::wallet2::keys_file_data record;
    // Atomic because the test thread sets it while run() reads it in the other thread.
    std::atomic<bool> stop{false};
    std::atomic<int> stores{0};
    std::atomic<int> failures{0};

    void run()
    {
      // Ends only when stop is set and 1000 stores have succeeded. If the lock attempts finish
      // early, the stores go on to the thousand; if they take longer, storing continues until they
      // are done.
      while (!stop.load() || stores.load() < 1000)
      {
        if (w.store_keys_file_data(w.get_keys_file_name(), record))
          ++stores;
        else
          ++failures;
      }
    }
  };
}

// Each store replaces the keys file, and the lock has to pass from the old file to the new one. A
// gap between the two would let one of the 400 attempts from either side succeed.
TEST(wallet2_keys_file_lock, stays_held_while_a_thousand_stores_replace_the_file)
{
  common_test::temp_folder dir;
  common_test::log_records records("wallet.wallet2:ERROR,util:ERROR", {"wallet.wallet2", "util"});
  const larch::wipeable_string password("pw");
  std::unique_ptr<tools::wallet2> holder = wallet_test::make_full_wallet(dir.path("w"), password);
  // Puts a real keys file in place and leaves it locked before the thread starts, so no attempt
  // can meet an unlocked file at the beginning.
  ASSERT_TRUE(holder->store_keys(holder->get_keys_file_name(), password));
  ASSERT_TRUE(holder->is_keys_file_locked());

  // The record is made once from the password key, and every pass hands over the same one.
  store_loop loop{*holder, *holder->get_keys_file_data(wallet_test::password_key(password))};
  std::thread storer([&] { loop.run(); });

  // Another program tries all along; so does a second object here.
  std::string output;
  // Starts at a value that cannot pass for success if the program is never started.
  int exit_code = -1;
  const bool ran = platform::run_with_pipes(corvan_test::bin_dir() + "/test_program_wallet_keys_lock_probe",
                                            {"wallet_keys_lock_probe", dir.path("w"), "400"}, {}, "", output,
                                            exit_code);
  std::unique_ptr<tools::wallet2> second = wallet_test::make_wallet();
  second->prepare_file_names(dir.path("w"));
  int refused = 0;
  for (int i = 0; i < 400; ++i)
  {
    // A refusal shows as true from the lock call and false from the query. Any other pair ends the
    // loop, which leaves refused below 400.
    if (!second->lock_keys_file() || second->is_keys_file_locked())
      break;
    // Clears the refused locker; otherwise the next lock_keys_file would return false and end the
    // loop after one round.
    second->unlock_keys_file();
    ++refused;
  }
  // The thread is stopped and joined before the first ASSERT below. A failing ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the whole process.
  loop.stop = true;
  storer.join();

  ASSERT_TRUE(ran);
  EXPECT_EQ(exit_code, 0) << output;
  EXPECT_NE(output.find("result: refused=400 other=0"), std::string::npos) << output;
  EXPECT_EQ(refused, 400);
  EXPECT_GE(loop.stores.load(), 1000);
  EXPECT_EQ(loop.failures.load(), 0);
  EXPECT_TRUE(holder->is_keys_file_locked());
  // The temporary name must not outlive the last store.
  EXPECT_FALSE(std::filesystem::exists(dir.path("w.keys.new")));
}

TEST(wallet2_keys_file_lock, a_copy_under_another_name_leaves_the_lock_alone)
{
  common_test::temp_folder dir;
  const larch::wipeable_string password("pw");
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("w"), password);
  ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
  // Only the address is kept, to compare later: if the store under another name swapped the
  // locker, the pointer would differ even though the file still looked locked.
  const tools::file_locker *held = w->m_keys_file_locker.get();
  ASSERT_TRUE(held && held->locked());

  ASSERT_TRUE(w->store_keys(dir.path("copy.keys"), password, true));
  EXPECT_EQ(w->m_keys_file_locker.get(), held);
  std::unique_ptr<tools::wallet2> other = wallet_test::make_wallet();
  other->prepare_file_names(dir.path("copy"));
  EXPECT_TRUE(other->lock_keys_file());

  // The own file moves the lock onto the new file, which then holds the name.
  ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
  EXPECT_TRUE(w->is_keys_file_locked());
  EXPECT_EQ(wallet_test::file_mode(w->get_keys_file_name()), 0600u);
  common_test::log_records quiet("wallet.wallet2:FATAL,util:FATAL", {"wallet.wallet2", "util"});
  std::unique_ptr<tools::wallet2> third = wallet_test::make_wallet();
  third->prepare_file_names(dir.path("w"));
  // True means just that the call was allowed; the refusal shows in the query on the next line.
  // That proves the lock follows the newly written file and not the one it replaced.
  EXPECT_TRUE(third->lock_keys_file());
  EXPECT_FALSE(third->is_keys_file_locked());
}

}  // namespace wallet2_files_test
