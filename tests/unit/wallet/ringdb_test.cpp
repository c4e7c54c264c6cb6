/*
 * Checks the wallet's ring database twice over: through its own calls, and through LMDB itself on
 * the closed folder. The helpers rebuild the stored bytes independently, with libsodium for the
 * key stream, so a change in the on-disk form shows up even when writing and reading still agree
 * with each other. Tests built on the fixture work on a database whose free-space answer they
 * control, and close it before raw_env or an lmdb-utils program opens the same folder. Other
 * groups cover opening, the pure functions for encoding and key order, growth of the memory map,
 * marked outputs, and two processes sharing one folder.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <lmdb.h>
#include <sodium.h>

#include "../common/log_records.h"
#include "../common/temp_folder.h"
#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "platform/process.h"
#include "test_paths.h"
#include "wallet/ringdb.h"
#include "wallet/wallet_errors.h"

namespace tools
{
  // Reaches the blackball worker, so that every operation code can be tried.
  struct ringdb_inspector
  {
    static bool worker(ringdb &db, const std::vector<std::pair<uint64_t, uint64_t>> &outputs, int op)
    {
      return db.blackball_worker(outputs, op);
    }
  };
}

namespace ringdb_test
{
namespace
{
  namespace fs = std::filesystem;
  namespace rd = tools::ringdb_detail;

  // Each string becomes the suffix of a pair of table names. Because 'a' sorts before 'b', the
  // order of the expected table listings is fixed.
  const std::string chain_a(64, 'a');
  const std::string chain_b(64, 'b');

  // The mask keeps the nine owner, group and other bits, so a set-group-ID or sticky bit on the
  // folder cannot upset a comparison.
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
    // LMDB's unnamed main database holds one record for each named table, with the table's name as
    // key. Walking it therefore lists the tables in byte order, "blackballs2-..." before
    // "rings-...".
    EXPECT_EQ(mdb_dbi_open(txn, nullptr, 0, &root), 0);
    MDB_cursor *cursor = nullptr;
    EXPECT_EQ(mdb_cursor_open(txn, root, &cursor), 0);
    MDB_val key, value;
    // On a fresh cursor MDB_NEXT starts at the first record. The names carry no terminator, so
    // their length has to come from mv_size, and they are copied because the memory belongs to the
    // transaction.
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
    // The inner scope closes the environment before table_names opens the folder: LMDB must not
    // have one environment open twice in the same process.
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

// A mode with group bits is given to the folder first. If the constructor applied its owner-only
// mode to folders it did not make, those bits would be lost and the comparison would fail.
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
  // Three openings leave four tables, not six: the second opening with chain_a adds none, and
  // chain_b adds its own two beside them.
  EXPECT_EQ(table_names(folder), (std::vector<std::string>{"blackballs2-" + chain_a, "blackballs2-" + chain_b,
                                                           "rings-" + chain_a, "rings-" + chain_b}));
}

TEST(ringdb, a_folder_that_is_a_file_or_cannot_be_made_fails_the_constructor)
{
  common_test::temp_folder dir;
  const std::string file = dir.write("plain-file", "not a folder");
  const std::string below_file = file + "/ringdb";
  // Two ways to fail: the path is itself a regular file, or its parent is one, so that no folder
  // can be made below it.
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
    // A result of 0 from rfind with start position 0 means that the message begins with this text.
    // The reason after the colon is left out of the comparison.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open rings database file '" + folder + "': ", 0), 0u)
        << e.what();
  }
  const auto records = log.take();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message, "dbr. THROW EXCEPTION: tools::error::wallet_internal_error");
}

namespace
{
  using ring_t = std::vector<uint64_t>;
  using output_t = std::pair<uint64_t, uint64_t>;

  constexpr uint64_t mib = 1048576;
  // The free room the map must have before an operation, 104857600 bytes, written here as a number
  // of its own so that the growth tests do not take it from the code they check.
  constexpr uint64_t headroom = 100 * mib;

  // Byte i is seed + 7 * i, cut to eight bits, so different seeds give keys that differ in every
  // byte. With seed 200, byte 8 is 256 and wraps to 0.
  crypto::chacha_key make_key(uint8_t seed)
  {
    crypto::chacha_key key;
    for (size_t i = 0; i < key.size(); ++i)
      key[i] = static_cast<unsigned char>(seed + 7 * i);
    return key;
  }

  // Hashing the number gives a repeatable 32-byte value, so a test can name an entry again by n
  // alone. The order of these values has nothing to do with the order of n.
  crypto::key_image make_key_image(uint32_t n)
  {
    const crypto::hash h = crypto::cn_fast_hash(&n, sizeof(n));
    crypto::key_image ki;
    memcpy(ki.data, h.data, sizeof(ki.data));
    return ki;
  }

  // Takes int so that values above 0x7f, such as 0xd2, can stand in braces without a narrowing
  // error for char.
  std::string bytes(std::initializer_list<int> list)
  {
    std::string out;
    for (int b : list)
      out.push_back(static_cast<char>(b));
    return out;
  }

  // Encrypted strings are compared in this form so that a failure prints readable text.
  std::string hex(const std::string &s)
  {
    return larch::to_hex::string({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
  }

  // Seven bits to a byte, lowest first, with the high bit set on all but the last byte. 300
  // becomes 0xac 0x02: 300 & 0x7f is 0x2c, marked 0xac, and 300 >> 7 is 2. Zero takes one byte,
  // 0x00.
  std::string varints(const ring_t &values)
  {
    std::string out;
    for (uint64_t v : values)
    {
      while (v >= 0x80)
      {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
      }
      out.push_back(static_cast<char>(v));
    }
    return out;
  }

  // Spelled out as bytes, not computed from RING_DATA_TAG, so that a changed constant fails the
  // tests instead of moving the expectation along with it.
  const std::string tag_varint = bytes({0xd2, 0xe6, 0xfc, 0xb0, 0xe3, 0xbf, 0xb5, 0x01});

  // The stored form computed here from its definition, with libsodium's
  // ChaCha20 (64-bit nonce, 64-bit counter from 0) for the key stream.
  std::string expected_iv(const crypto::key_image &ki, const crypto::chacha_key &key, int purpose)
  {
    // The hashed input is the key image, the key, then eight bytes of text with its terminator: 72
    // bytes, or 73 with a purpose byte. The first 8 bytes of the hash are the IV.
    std::string input(reinterpret_cast<const char *>(ki.data), 32);
    input.append(reinterpret_cast<const char *>(key.data()), 32);
    input.append("CVRNGDB", 7);
    // The append above takes seven characters and leaves the terminator out, yet it is part of the
    // hashed input, so it is added by hand.
    input.push_back('\0');
    if (purpose >= 0)
      input.push_back(static_cast<char>(purpose));
    const crypto::hash h = crypto::cn_fast_hash(input.data(), input.size());
    return std::string(reinterpret_cast<const char *>(h.data), 8);
  }

  // The cipher XORs a key stream onto the data, so the output is as long as the input and the same
  // call would also decrypt.
  std::string sodium_chacha20(const std::string &data, const std::string &iv, const crypto::chacha_key &key)
  {
    std::string out(data.size(), '\0');
    crypto_stream_chacha20_xor(reinterpret_cast<unsigned char *>(&out[0]),
                               reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                               reinterpret_cast<const unsigned char *>(iv.data()), key.data());
    return out;
  }

  // A table key is 40 bytes: the 8-byte IV, then the 32 bytes of the key image encrypted under it.
  // The IV is the one without a purpose byte.
  std::string expected_table_key(const crypto::key_image &ki, const crypto::chacha_key &key)
  {
    const std::string iv = expected_iv(ki, key, -1);
    return iv + sodium_chacha20(std::string(reinterpret_cast<const char *>(ki.data), 32), iv, key);
  }

  // purpose -1: the older form, whose IV hashes no purpose byte.
  std::string expected_value(const crypto::key_image &ki, const crypto::chacha_key &key, const std::string &plain,
                             int purpose)
  {
    const std::string iv = expected_iv(ki, key, purpose);
    return iv + sodium_chacha20(plain, iv, key);
  }

  // Raw access to one table of a closed database, without the class: entries
  // are read by walking the table, so no comparator is needed for that.
  struct raw_env
  {
    MDB_env *env = nullptr;
    // The ringdb on this folder must be closed first. Flags 0 allow writing through put;
    // MDB_RDONLY is enough for the reading calls. The checks here are EXPECT because gtest's
    // ASSERT returns from the function, which a constructor does not permit.
    explicit raw_env(const std::string &folder, unsigned flags = 0)
    {
      EXPECT_EQ(mdb_env_create(&env), 0);
      mdb_env_set_maxdbs(env, 4);
      EXPECT_EQ(mdb_env_open(env, folder.c_str(), flags, 0600), 0);
    }
    ~raw_env() { mdb_env_close(env); }
    // The destructor closes env, so a copy would close the same environment a second time.
    raw_env(const raw_env &) = delete;
    raw_env &operator=(const raw_env &) = delete;

    // Returns copies, since the memory LMDB hands out is valid only until the transaction ends.
    std::vector<std::pair<std::string, std::string>> entries(const std::string &table)
    {
      std::vector<std::pair<std::string, std::string>> out;
      MDB_txn *txn = nullptr;
      EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
      MDB_dbi dbi;
      EXPECT_EQ(mdb_dbi_open(txn, table.c_str(), 0, &dbi), 0);
      MDB_cursor *cursor = nullptr;
      EXPECT_EQ(mdb_cursor_open(txn, dbi, &cursor), 0);
      MDB_val k, v;
      while (mdb_cursor_get(cursor, &k, &v, MDB_NEXT) == 0)
        out.emplace_back(std::string(static_cast<const char *>(k.mv_data), k.mv_size),
                         std::string(static_cast<const char *>(v.mv_data), v.mv_size));
      mdb_cursor_close(cursor);
      mdb_txn_abort(txn);
      return out;
    }

    // The value under one key, looked up with mdb_get and the table's own
    // key order.
    bool get(const std::string &table, const std::string &key, std::string &value)
    {
      MDB_txn *txn = nullptr;
      EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
      MDB_dbi dbi;
      EXPECT_EQ(mdb_dbi_open(txn, table.c_str(), 0, &dbi), 0);
      // Set before the first lookup. The table is sorted by this order, so a search with LMDB's
      // default byte order could go down the wrong branch and miss a key that is there.
      mdb_set_compare(txn, dbi, rd::compare_ring_keys);
      MDB_val k{key.size(), const_cast<char *>(key.data())};
      MDB_val v;
      const int r = mdb_get(txn, dbi, &k, &v);
      if (r == 0)
        value.assign(static_cast<const char *>(v.mv_data), v.mv_size);
      mdb_txn_abort(txn);
      // Every failure of mdb_get, not just a missing key, comes back as false, and value then
      // keeps what it held.
      return r == 0;
    }

    // Writes bytes exactly as given, so a test can plant values the class itself would not write.
    // An entry already under the key is replaced. ASSERT is usable here because the function
    // returns void.
    void put(const std::string &table, const std::string &key, const std::string &value)
    {
      MDB_txn *txn = nullptr;
      ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
      MDB_dbi dbi;
      ASSERT_EQ(mdb_dbi_open(txn, table.c_str(), 0, &dbi), 0);
      mdb_set_compare(txn, dbi, rd::compare_ring_keys);
      MDB_val k{key.size(), const_cast<char *>(key.data())};
      MDB_val v{value.size(), const_cast<char *>(value.data())};
      ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
      ASSERT_EQ(mdb_txn_commit(txn), 0);
    }
  };

  // A full path for a program of lmdb-utils.
  std::string tool(const std::string &name)
  {
    // The first folder in PATH that holds the program wins. Without a match the /usr/bin path is
    // returned unchecked, and it is then the run in run_tool that fails.
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
      if (!dir.empty() && fs::exists(dir + "/" + name))
        return dir + "/" + name;
    return "/usr/bin/" + name;
  }

  std::string run_tool(const std::string &name, const std::vector<std::string> &args)
  {
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    // Starts at -1 so that a run which never sets it also fails the check for 0.
    int exit_code = -1;
    EXPECT_TRUE(platform::run_with_pipes(tool(name), argv, {}, "", output, exit_code)) << name;
    EXPECT_EQ(exit_code, 0) << name << ": " << output;
    return output;
  }

  // Turns the expected exception into its message, for comparing with EXPECT_EQ. A call that does
  // not throw gives "<no error>", which matches no expected text; an exception of another type
  // passes through and fails the test.
  template <typename F>
  std::string error_of(F &&f)
  {
    try
    {
      f();
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      return e.what();
    }
    return "<no error>";
  }

  // The free-space query a test controls: unknown, or a number of bytes.
  struct disk
  {
    // By default the disk looks unlimited, so only tests that lower available or clear known meet
    // a refusal or a warning.
    bool known = true;
    uint64_t available = std::numeric_limits<uint64_t>::max();
    int queries = 0;
    std::string folder;

    // The returned function holds a pointer to this object, so the disk must outlive the database
    // it is given to. It also notes how often it was asked and for which folder.
    tools::ringdb_free_space_query query()
    {
      return [this](const std::string &f, uint64_t &a) {
        ++queries;
        folder = f;
        a = available;
        return known;
      };
    }
  };

  class ringdb_test : public ::testing::Test
  {
  protected:
    // The order of these members matters. They are built from top to bottom, and db needs folder
    // and space; they are destroyed in reverse, so the database closes before space and dir go
    // away.
    common_test::temp_folder dir;
    const std::string folder = dir.path("ringdb");
    const crypto::chacha_key key = make_key(1);
    disk space;
    std::unique_ptr<tools::ringdb> db{new tools::ringdb(folder, chain_a, space.query())};

    // Needed before anything else opens the folder, be it raw_env or a program of lmdb-utils.
    void close() { db.reset(); }
    // Call close first: the new ringdb is constructed before reset destroys the old one, and the
    // two would otherwise have the same environment open at once.
    void reopen() { db.reset(new tools::ringdb(folder, chain_a, space.query())); }
    const std::string rings = "rings-" + chain_a;
    const std::string blackballs = "blackballs2-" + chain_a;
  };
}

TEST(ringdb_form, iv_hashes_key_image_key_domain_and_purpose_byte_only_when_not_zero)
{
  const crypto::chacha_key key = make_key(9);
  for (uint32_t n = 0; n < 4; ++n)
  {
    const crypto::key_image ki = make_key_image(n);
    // Purpose 0 must equal the hash without any purpose byte, not the hash with a zero byte added;
    // this keeps entries of the older form readable.
    const crypto::chacha_iv iv0 = rd::derive_iv(ki, key, 0);
    const crypto::chacha_iv iv1 = rd::derive_iv(ki, key, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(iv0.data), 8), expected_iv(ki, key, -1));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(iv1.data), 8), expected_iv(ki, key, 1));
    // The IV has to come out the same each time, because decrypt computes it again and does not
    // take it from the stored value.
    const crypto::chacha_iv again = rd::derive_iv(ki, key, 1);
    EXPECT_EQ(memcmp(iv1.data, again.data, 8), 0);

    const std::string table_key = rd::encrypt_key_image(ki, key);
    EXPECT_EQ(hex(table_key), hex(expected_table_key(ki, key)));
    // Lookups encrypt the key image afresh and search for the result, so equal input must give
    // equal bytes.
    EXPECT_EQ(table_key, rd::encrypt_key_image(ki, key));
    // Another wallet's key gives another table key for the same key image.
    EXPECT_NE(table_key, rd::encrypt_key_image(ki, make_key(10)));
  }
}

TEST(ringdb_form, decrypt_derives_the_iv_again_and_refuses_values_shorter_than_it)
{
  const crypto::chacha_key key = make_key(3);
  const crypto::key_image ki = make_key_image(7);
  const std::string plain = "some ring bytes";
  std::string cipher = rd::encrypt(plain, ki, key, 1);
  // 15 bytes of text and 8 of IV make 23.
  ASSERT_EQ(cipher.size(), plain.size() + 8);
  EXPECT_EQ(cipher, expected_value(ki, key, plain, 1));
  EXPECT_EQ(rd::decrypt(cipher, ki, key, 1), plain);
  // The stored IV is never read.
  for (int i = 0; i < 8; ++i)
    cipher[i] = static_cast<char>(~cipher[i]);
  EXPECT_EQ(rd::decrypt(cipher, ki, key, 1), plain);

  // Eight bytes are the shortest value accepted: an IV with nothing behind it, which decrypts to
  // an empty string. Seven bytes, tried below, are refused.
  EXPECT_EQ(rd::decrypt(std::string(8, 'x'), ki, key, 1), "");
  common_test::log_records log("wallet.ringdb:ERROR", {"wallet.ringdb"});
  EXPECT_EQ(error_of([&] { rd::decrypt(std::string(7, 'x'), ki, key, 1); }), "Bad ciphertext text");
  const auto messages = log.messages("wallet.ringdb");
  ASSERT_EQ(messages.size(), 1u);
  // The logged line carries the failed condition as text, while the exception carries only the
  // message, so both are checked.
  EXPECT_EQ(messages[0], "ciphertext.size() < sizeof(iv). THROW EXCEPTION: tools::error::wallet_internal_error");
}

TEST(ringdb_form, decompress_ring_reads_tagged_and_bare_varint_lists)
{
  const uint64_t tag = rd::RING_DATA_TAG;
  // A nonzero tag asks for a list that starts with it. If the first value differs, the result is
  // an empty ring with found false, and the rest is not parsed: 5 followed by malformed bytes does
  // not throw. Tag 0 reads a bare list. Nine bytes carry 63 bits, so a tenth may only add bit 63:
  // 01 passes, 02 overflows. A padded zero, 80 00, is refused, but a varint cut off by the end of
  // the data counts as it stands: 85 81 gives 5 + (1 << 7) = 133.
  struct case_t
  {
    const char *what;
    std::string plain;
    uint64_t tag;
    bool fails;
    ring_t ring;
    bool tag_found;
  } cases[] = {
      {"empty with a tag expected", "", tag, false, {}, false},
      {"first value not the tag", varints({5, 6}), tag, false, {}, false},
      {"not the tag, then malformed", varints({5}) + bytes({0x80, 0x00}), tag, false, {}, false},
      {"the tag alone", tag_varint, tag, false, {}, true},
      {"the tag and a ring", tag_varint + varints({3, 2, 4}), tag, false, {3, 2, 4}, true},
      {"the tag, then malformed", tag_varint + bytes({0x80, 0x00}), tag, true, {}, false},
      {"padded zero", bytes({0x80, 0x00}), 0, true, {}, false},
      {"single zero", bytes({0x00}), 0, false, {0}, false},
      {"zeros, each a varint", bytes({0x00, 0x00}), 0, false, {0, 0}, false},
      {"ten bytes ending 01", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), 0, false,
       {uint64_t(1) << 63}, false},
      {"largest value", bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), 0, false,
       {std::numeric_limits<uint64_t>::max()}, false},
      {"ten bytes ending 02", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), 0, true, {},
       false},
      {"unfinished last varint", bytes({0x05, 0x85}), 0, false, {5, 5}, false},
      {"unfinished only varint", bytes({0x85, 0x81}), 0, false, {5 + (1 << 7)}, false},
      {"bare ring, no tag", varints({300, 1, 0, 16384}), 0, false, {300, 1, 0, 16384}, false},
  };
  for (const case_t &c : cases)
  {
    common_test::log_records log("wallet.ringdb:ERROR", {"wallet.ringdb"});
    // Starts as the opposite of the expected answer, so a call that never writes the flag fails
    // the comparison.
    bool found = !c.tag_found;
    try
    {
      const ring_t ring = rd::decompress_ring(c.plain, c.tag, &found);
      EXPECT_FALSE(c.fails) << c.what;
      EXPECT_EQ(ring, c.ring) << c.what;
      EXPECT_EQ(found, c.tag_found) << c.what;
      // The flag is optional; leaving it out must not change the ring.
      EXPECT_EQ(ring, rd::decompress_ring(c.plain, c.tag)) << c.what;
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_TRUE(c.fails) << c.what;
      EXPECT_STREQ(e.what(), "Internal error decompressing ring") << c.what;
      const auto messages = log.messages("wallet.ringdb");
      // The recorder is new for each case, so exactly one line means that this call logged once.
      ASSERT_EQ(messages.size(), 1u) << c.what;
      EXPECT_EQ(messages[0], "read <= 0 || read > 256. THROW EXCEPTION: tools::error::wallet_internal_error");
    }
  }
}

TEST(ringdb_form, ring_keys_order_by_their_last_word_first_and_short_keys_stay_in_bounds)
{
  // Builds a key of the given size, all zero except for the listed byte positions.
  auto key = [](std::initializer_list<std::pair<int, int>> set, size_t size = 40) {
    std::vector<uint8_t> k(size, 0);
    for (const auto &p : set)
      k[p.first] = static_cast<uint8_t>(p.second);
    return k;
  };
  // The order reads the first 32 bytes as eight little-endian 32-bit words and compares the last
  // word first. Byte 4 at 0xff makes its word 255, byte 5 at 1 makes it 256, hence -1. A table key
  // has 40 bytes, so its last eight do not count. A short key is compared as if padded with zeros,
  // and on a tie the shorter one comes first.
  struct case_t
  {
    const char *what;
    std::vector<uint8_t> a, b;
    int expected;
  } cases[] = {
      {"equal", key({{3, 9}}), key({{3, 9}}), 0},
      {"byte 28 beats byte 0", key({{28, 1}}), key({{0, 0xff}}), 1},
      {"byte 31 beats byte 28", key({{31, 1}}), key({{28, 0xff}}), 1},
      {"little-endian within a word", key({{4, 0xff}}), key({{5, 1}}), -1},
      {"bytes 32 to 39 ignored", key({{32, 1}, {39, 7}}), key({}), 0},
      {"first word decides last", key({{0, 1}}), key({{0, 2}}), -1},
      {"short before its zero-padded equal", key({{0, 5}}, 5), key({{0, 5}}), -1},
      {"short keys of one length", key({{1, 2}}, 3), key({{1, 2}}, 3), 0},
      {"short key's words still count", key({{30, 1}}, 31), key({{0, 0xff}}), 1},
      {"empty keys", key({}, 0), key({}, 0), 0},
      {"empty before a zero key", key({}, 0), key({}, 32), -1},
  };
  for (const case_t &c : cases)
  {
    // Exactly sized heap blocks: a read past one is a fault under the
    // address sanitizer.
    std::unique_ptr<uint8_t[]> a(new uint8_t[c.a.size() + 1]), b(new uint8_t[c.b.size() + 1]);
    memcpy(a.get(), c.a.data(), c.a.size());
    memcpy(b.get(), c.b.data(), c.b.size());
    MDB_val va{c.a.size(), a.get()}, vb{c.b.size(), b.get()};
    EXPECT_EQ(rd::compare_ring_keys(&va, &vb), c.expected) << c.what;
    // Swapping the arguments must flip the sign exactly; a comparator that disagrees with itself
    // would leave the table unsorted and entries unfindable.
    EXPECT_EQ(rd::compare_ring_keys(&vb, &va), -c.expected) << c.what;
  }

  // The low 32 bits of y are zero. A comparison, or a subtraction, cut to 32 bits would therefore
  // put y on the wrong side of 5.
  uint64_t x = 5, y = uint64_t(1) << 40, z = 5;
  MDB_val vx{8, &x}, vy{8, &y}, vz{8, &z};
  EXPECT_EQ(rd::compare_u64(&vx, &vy), -1);
  EXPECT_EQ(rd::compare_u64(&vy, &vx), 1);
  EXPECT_EQ(rd::compare_u64(&vx, &vz), 0);
}

TEST_F(ringdb_test, rings_are_stored_relative_under_encrypted_keys_and_read_back_absolute)
{
  // Absolute rings are sorted and stored as differences: {5, 3, 9} becomes 3, 5, 9, then 3, 2, 4.
  // Rings given as relative are stored untouched, and reading adds them up: {5, 3} gives 5 and 5 +
  // 3 = 8. Equal members survive as a difference of 0.
  struct case_t
  {
    ring_t given;
    bool relative;
    ring_t stored;
    ring_t read;
  } cases[] = {
      {{5, 3, 9}, false, {3, 2, 4}, {3, 5, 9}},
      {{7, 7}, false, {7, 0}, {7, 7}},
      {{5, 3}, true, {5, 3}, {5, 8}},
      {{5, 3, 10}, true, {5, 3, 10}, {5, 8, 18}},
      {{}, false, {}, {}},
      {{}, true, {}, {}},
      {{std::numeric_limits<uint64_t>::max()}, true, {std::numeric_limits<uint64_t>::max()},
       {std::numeric_limits<uint64_t>::max()}},
  };
  const size_t n = sizeof(cases) / sizeof(cases[0]);
  for (size_t i = 0; i < n; ++i)
    ASSERT_TRUE(db->set_ring(key, make_key_image(i), cases[i].given, cases[i].relative));

  for (size_t i = 0; i < n; ++i)
  {
    // Filled beforehand so that the empty rings prove the output is cleared.
    ring_t ring{99};
    ASSERT_TRUE(db->get_ring(key, make_key_image(i), ring)) << i;
    EXPECT_EQ(ring, cases[i].read) << i;
  }
  close();

  raw_env raw(folder, MDB_RDONLY);
  // One entry per key image, the two empty rings included.
  EXPECT_EQ(raw.entries(rings).size(), n);
  for (size_t i = 0; i < n; ++i)
  {
    const crypto::key_image ki = make_key_image(i);
    std::string value;
    ASSERT_TRUE(raw.get(rings, expected_table_key(ki, key), value)) << i;
    const std::string ring_bytes = varints(cases[i].stored);
    // IV, tag, ring: 16 + v bytes.
    EXPECT_EQ(value.size(), 16 + ring_bytes.size()) << i;
    // Compared with bytes computed by the helpers, not read back through the class, so a mistake
    // shared by writing and reading would still be seen. The ring {5, 3, 9} takes 16 + 3 = 19
    // bytes.
    EXPECT_EQ(hex(value), hex(expected_value(ki, key, tag_varint + ring_bytes, 1))) << i;
  }
  // The largest entry takes a ten-byte varint; the empty ring is the tag alone.
  EXPECT_EQ(varints(cases[n - 1].stored).size(), 10u);
}

TEST_F(ringdb_test, a_later_ring_replaces_the_earlier_and_keys_of_other_wallets_find_nothing)
{
  const crypto::key_image ki = make_key_image(1);
  ASSERT_TRUE(db->set_ring(key, ki, {10, 20, 30}, false));
  ASSERT_TRUE(db->set_ring(key, ki, {40, 41}, false));
  ring_t ring;
  ASSERT_TRUE(db->get_ring(key, ki, ring));
  EXPECT_EQ(ring, (ring_t{40, 41}));

  // Within one call the later of two rings for a key image stays.
  ASSERT_TRUE(db->set_rings(key, {{ki, {1, 2}}, {ki, {3, 4, 5}}}, false));
  ASSERT_TRUE(db->get_ring(key, ki, ring));
  EXPECT_EQ(ring, (ring_t{3, 4, 5}));

  const crypto::chacha_key other = make_key(2);
  ring_t untouched{77};
  // The table key depends on the wallet's key, so another key looks for an entry that does not
  // exist. A miss returns false and leaves the caller's ring alone.
  EXPECT_FALSE(db->get_ring(other, ki, untouched));
  EXPECT_EQ(untouched, ring_t{77});
  close();
  raw_env raw(folder, MDB_RDONLY);
  // Four rings were written for this key image; replacing leaves a single entry.
  EXPECT_EQ(raw.entries(rings).size(), 1u);
}

TEST_F(ringdb_test, get_rings_stops_at_the_first_key_image_without_a_ring)
{
  // Filled beforehand: an empty request succeeds and must still clear the output.
  std::vector<std::vector<uint64_t>> out{{1}, {2}};
  ASSERT_TRUE(db->get_rings(key, {}, out));
  EXPECT_TRUE(out.empty());

  ASSERT_TRUE(db->set_rings(key, {{make_key_image(1), {4, 2}}, {make_key_image(3), {9}}}, false));
  // Key image 2 has no ring, so the call returns false with only the ring read before it. Key
  // image 3 has one but is not reached.
  EXPECT_FALSE(db->get_rings(key, {make_key_image(1), make_key_image(2), make_key_image(3)}, out));
  EXPECT_EQ(out, (std::vector<std::vector<uint64_t>>{{2, 4}}));

  // Results follow the order of the request, here the reverse of the order in which the rings were
  // given.
  ASSERT_TRUE(db->get_rings(key, {make_key_image(3), make_key_image(1)}, out));
  EXPECT_EQ(out, (std::vector<std::vector<uint64_t>>{{9}, {2, 4}}));

  // Whatever the output held before is gone, longer or shorter.
  out = {{7, 7, 7}, {8}, {9, 9}, {10}};
  ASSERT_TRUE(db->get_rings(key, {make_key_image(1)}, out));
  EXPECT_EQ(out, (std::vector<std::vector<uint64_t>>{{2, 4}}));
  out = {{7, 7, 7}};
  ASSERT_TRUE(db->get_rings(key, {make_key_image(3), make_key_image(1), make_key_image(3)}, out));
  EXPECT_EQ(out, (std::vector<std::vector<uint64_t>>{{9}, {2, 4}, {9}}));
}

TEST_F(ringdb_test, absolute_rings_of_any_length_read_back_sorted_in_the_order_asked)
{
  // Lengths from one member to more than a ring holds, members from a
  // narrow range so that rings hold equal members, and enough key images
  // that their table order is not the order of the call.
  const uint32_t seed = 20261217;
  // The standard fixes the sequence of this generator for a given seed, so the seed printed on
  // failure is enough to repeat the run.
  std::mt19937_64 rng(seed);
  std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> rings;
  std::vector<crypto::key_image> key_images;
  // Nine lengths with twenty copies each make 180 rings. Odd copies draw members from 0 to 7, so
  // any of their rings longer than eight is sure to hold equal members; even copies use the full
  // 64-bit range.
  for (size_t length : {1, 2, 3, 11, 16, 31, 32, 33, 40})
    for (size_t copy = 0; copy < 20; ++copy)
    {
      std::vector<uint64_t> ring;
      for (size_t m = 0; m < length; ++m)
        ring.push_back(copy % 2 ? rng() % 8 : rng());
      // Uses rings.size() before the ring is added, so key_images[i] and rings[i] belong together.
      // This local rings hides the fixture's table name of the same name.
      key_images.push_back(make_key_image(1000 + rings.size()));
      rings.emplace_back(key_images.back(), ring);
    }
  ASSERT_TRUE(db->set_rings(key, rings, false));

  std::vector<std::vector<uint64_t>> out;
  ASSERT_TRUE(db->get_rings(key, key_images, out)) << "seed " << seed;
  ASSERT_EQ(out.size(), rings.size());
  for (size_t i = 0; i < rings.size(); ++i)
  {
    std::vector<uint64_t> sorted = rings[i].second;
    std::stable_sort(sorted.begin(), sorted.end());
    EXPECT_EQ(out[i], sorted) << "ring " << i << ", seed " << seed;
  }
}

TEST_F(ringdb_test, every_entry_of_one_large_call_is_stored_in_its_defined_form)
{
  // Rings of sixteen members and of other lengths, in one call of a count
  // that is no multiple of four, so that entries are sealed in full groups
  // and in a last short one.
  const uint32_t seed = 20261218;
  std::mt19937_64 rng(seed);
  std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> batch;
  // 23 entries are five groups of four and a last group of three.
  for (size_t i = 0; i < 23; ++i)
  {
    // Two of every three rings have sixteen members. The others take i % 7, which runs 0, 3, 6, 2,
    // 5, 1, 4, 0 for i = 0, 3, ... 21, so empty rings occur as well.
    const size_t length = i % 3 ? 16 : i % 7;
    std::vector<uint64_t> ring;
    for (size_t m = 0; m < length; ++m)
      ring.push_back(i % 2 ? rng() % 5 : rng() >> (i % 40));
    batch.emplace_back(make_key_image(3000 + i), ring);
  }
  ASSERT_TRUE(db->set_rings(key, batch, false));
  close();

  raw_env raw(folder, MDB_RDONLY);
  EXPECT_EQ(raw.entries(rings).size(), batch.size());
  for (const auto &r : batch)
  {
    std::vector<uint64_t> stored = r.second;
    std::sort(stored.begin(), stored.end());
    // Works from the back, so that each member is reduced by a neighbour that is still absolute:
    // 3, 5, 9 gives 9 - 5 = 4, then 5 - 3 = 2. The condition stops at index 1 and skips rings of
    // zero or one member.
    for (size_t m = stored.size(); m-- > 1;)
      stored[m] -= stored[m - 1];
    std::string value;
    ASSERT_TRUE(raw.get(rings, expected_table_key(r.first, key), value)) << "seed " << seed;
    EXPECT_EQ(hex(value), hex(expected_value(r.first, key, tag_varint + varints(stored), 1))) << "seed " << seed;
  }
}

TEST_F(ringdb_test, rings_of_the_older_form_and_odd_stored_values_are_read_as_written)
{
  // The old entries are written through raw_env, which needs the folder to itself until reopen.
  close();
  // Entries of the older form: purpose 0 and no tag, made by hand. Some of
  // them decrypt under purpose 1 to varints that do not parse, others to a
  // list whose first value is not the tag: both fall back.
  struct legacy_t
  {
    crypto::key_image ki;
    ring_t relative;
    bool purpose1_throws;
  };
  std::vector<legacy_t> legacy;
  bool seen_throw = false, seen_other = false;
  for (uint32_t n = 100; n < 400 && !(seen_throw && seen_other && legacy.size() >= 6); ++n)
  {
    const crypto::key_image ki = make_key_image(n);
    const ring_t relative{n, 1, 300, 70000};
    const std::string value = expected_value(ki, key, varints(relative), -1);
    bool throws = false;
    try
    {
      // Purpose 1 yields another IV than the entry was written with, so the result is noise.
      // Whether it throws depends on the key image, which is why several are tried.
      rd::decompress_ring(rd::decrypt(value, ki, key, 1), rd::RING_DATA_TAG);
    }
    catch (const tools::error::wallet_internal_error &)
    {
      throws = true;
    }
    if ((throws && seen_throw && seen_other) || (!throws && seen_other && seen_throw))
      continue;
    seen_throw |= throws;
    seen_other |= !throws;
    legacy.push_back({ki, relative, throws});
  }
  // Both ways into the fallback must have occurred. It also ensures at least two entries, which
  // legacy[0] and legacy[1] below rely on.
  ASSERT_TRUE(seen_throw && seen_other);

  // Three values of odd length: exactly an IV, less than an IV, and nothing at all.
  const crypto::key_image iv_only = make_key_image(1), short_value = make_key_image(2), empty = make_key_image(3);
  {
    raw_env raw(folder);
    for (const legacy_t &l : legacy)
      raw.put(rings, expected_table_key(l.ki, key), expected_value(l.ki, key, varints(l.relative), -1));
    raw.put(rings, expected_table_key(iv_only, key), std::string(8, '\x11'));
    raw.put(rings, expected_table_key(short_value, key), std::string(5, '\x11'));
    raw.put(rings, expected_table_key(empty, key), "");
  }
  reopen();

  for (const legacy_t &l : legacy)
  {
    ring_t ring;
    ASSERT_TRUE(db->get_ring(key, l.ki, ring)) << l.purpose1_throws;
    EXPECT_EQ(ring, cryptonote::relative_output_offsets_to_absolute(l.relative)) << l.purpose1_throws;
  }

  // Holds a value beforehand: an entry that is only an IV counts as found and gives an empty ring,
  // not a miss.
  ring_t ring{5};
  ASSERT_TRUE(db->get_ring(key, iv_only, ring));
  EXPECT_TRUE(ring.empty());

  common_test::log_records log("wallet.ringdb:ERROR", {"wallet.ringdb"});
  // Five bytes pass the check for an empty value and fail later, in decrypt; the empty value is
  // caught before decryption. Hence two different messages.
  EXPECT_EQ(error_of([&] { db->get_ring(key, short_value, ring); }), "Bad ciphertext text");
  EXPECT_EQ(error_of([&] { db->get_ring(key, empty, ring); }), "Invalid ring data size");
  EXPECT_EQ(log.messages("wallet.ringdb"),
            (std::vector<std::string>{
                "ciphertext.size() < sizeof(iv). THROW EXCEPTION: tools::error::wallet_internal_error",
                "data.mv_size <= 0. THROW EXCEPTION: tools::error::wallet_internal_error"}));

  // A failing read keeps the rings read before it, and only those.
  std::vector<std::vector<uint64_t>> out{{1}, {2}, {3}, {4}};
  EXPECT_EQ(error_of([&] { db->get_rings(key, {legacy[0].ki, short_value, legacy[1].ki}, out); }),
            "Bad ciphertext text");
  EXPECT_EQ(out, (std::vector<std::vector<uint64_t>>{cryptonote::relative_output_offsets_to_absolute(legacy[0].relative)}));

  // Removing stops at the bad value and removes nothing of its list.
  EXPECT_EQ(error_of([&] { db->remove_rings(key, {legacy[0].ki, legacy[1].ki, empty}); }),
            "Invalid ring data size");
  // Both rings stood before the bad entry in the list, yet they are still there: removals take
  // effect only when the whole call succeeds.
  EXPECT_TRUE(db->get_ring(key, legacy[0].ki, ring));
  EXPECT_TRUE(db->get_ring(key, legacy[1].ki, ring));
}

TEST_F(ringdb_test, transactions_record_and_forget_the_rings_of_their_key_inputs)
{
  // Offsets are given as a transaction carries them, the first absolute and the others relative to
  // the one before.
  auto key_input = [](uint32_t n, ring_t offsets) {
    cryptonote::txin_to_key in;
    in.amount = 0;
    in.key_offsets = std::move(offsets);
    in.k_image = make_key_image(n);
    return cryptonote::txin_v(in);
  };
  // Its only input is a txin_gen, which has no key image. Recording and, further down, removing
  // succeed without doing anything.
  cryptonote::transaction_prefix coinbase;
  coinbase.vin.push_back(cryptonote::txin_gen{});
  ASSERT_TRUE(db->add_rings(key, coinbase));

  cryptonote::transaction_prefix tx;
  // A ring with a single member is not recorded, as the failed lookup below shows, while the empty
  // one of the third input is.
  tx.vin.push_back(key_input(1, {42}));
  // Eleven members, 10 and then ten steps of 1, so the absolute ring runs from 10 to 20.
  tx.vin.push_back(key_input(2, {10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  tx.vin.push_back(key_input(3, {}));
  tx.vin.push_back(cryptonote::txin_gen{});
  ASSERT_TRUE(db->add_rings(key, tx));

  ring_t ring;
  EXPECT_FALSE(db->get_ring(key, make_key_image(1), ring));
  ASSERT_TRUE(db->get_ring(key, make_key_image(2), ring));
  EXPECT_EQ(ring, (ring_t{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  // An empty ring is the tag alone, and reads back empty.
  ring = {1};
  ASSERT_TRUE(db->get_ring(key, make_key_image(3), ring));
  EXPECT_TRUE(ring.empty());

  // Nothing to remove is no failure.
  EXPECT_TRUE(db->remove_rings(key, {make_key_image(8), make_key_image(9)}));
  EXPECT_TRUE(db->remove_rings_of_tx(key, coinbase));

  common_test::log_records log("wallet.ringdb:DEBUG", {"wallet.ringdb"});
  // The key image of the first input was never stored, and the txin_gen input has none; neither
  // stops the removal of the other two.
  ASSERT_TRUE(db->remove_rings_of_tx(key, tx));
  EXPECT_FALSE(db->get_ring(key, make_key_image(2), ring));
  EXPECT_FALSE(db->get_ring(key, make_key_image(3), ring));
  close();
  raw_env raw(folder, MDB_RDONLY);
  EXPECT_TRUE(raw.entries(rings).empty());
}

TEST_F(ringdb_test, debug_lines_name_the_key_image_and_both_forms_of_its_ring)
{
  const crypto::key_image ki = make_key_image(5);
  ASSERT_TRUE(db->set_ring(key, ki, {5, 3, 10}, true));
  // Begins after set_ring, so the expected list holds only what get_ring and remove_rings write.
  common_test::log_records log("wallet.ringdb:DEBUG", {"wallet.ringdb"});
  ring_t ring;
  ASSERT_TRUE(db->get_ring(key, ki, ring));
  EXPECT_EQ(ring, (ring_t{5, 8, 18}));
  // Only a key image found is named when removing.
  ASSERT_TRUE(db->remove_rings(key, {make_key_image(6), ki}));
  const std::string ki_text = "<" + larch::to_hex::string({ki.data, sizeof(ki.data)}) + ">";
  // Three lines come from the lookup and one from the removal. Key image 6 has no ring and leaves
  // no line.
  EXPECT_EQ(log.messages("wallet.ringdb"),
            (std::vector<std::string>{"Found ring for key image " + ki_text + ":", "Relative: 5 3 10",
                                      "Absolute: 5 8 18", "Removing ring data for key image " + ki_text}));
}

TEST(ringdb_map, resize_grows_only_when_less_than_the_headroom_is_free)
{
  common_test::temp_folder dir;
  raw_env raw(dir.root());
  MDB_envinfo info;
  MDB_stat st;
  ASSERT_EQ(mdb_env_info(raw.env, &info), 0);
  ASSERT_EQ(mdb_env_stat(raw.env, &st), 0);
  // The bytes LMDB counts as taken: the page size times the number of the last used page. The map
  // size minus this is the room left, so setting the map to used + headroom leaves exactly the
  // headroom.
  const uint64_t used = uint64_t(st.ms_psize) * info.me_last_pgno;
  disk space;
  auto mapsize = [&] {
    MDB_envinfo i;
    EXPECT_EQ(mdb_env_info(raw.env, &i), 0);
    return uint64_t(i.me_mapsize);
  };

  // Exactly the headroom free: no growth, and the disk is not asked.
  ASSERT_EQ(mdb_env_set_mapsize(raw.env, used + headroom), 0);
  EXPECT_EQ(rd::resize_env(raw.env, dir.root().c_str(), 0, space.query()), 0);
  EXPECT_EQ(mapsize(), used + headroom);
  EXPECT_EQ(space.queries, 0);

  // The map grows by the larger of the headroom and the bytes needed: 0 asks for 100 MiB, 300 MiB
  // asks for 300 MiB. The disk must have at least that much; one byte less gives ENOSPC, logged
  // rounded down as 99 or 299 MB. When the free space cannot be told, the map grows all the same,
  // with a warning.
  struct case_t
  {
    size_t needed;
    uint64_t available;
    bool known;
    int result;
    uint64_t growth;
    const char *log;
  } cases[] = {
      {0, headroom, true, 0, headroom, nullptr},
      {10, headroom - 1, true, ENOSPC, 0,
       "!! WARNING: Insufficient free space to extend database !!: 99 MB available"},
      {size_t(300 * mib), 300 * mib, true, 0, 300 * mib, nullptr},
      {size_t(300 * mib), 300 * mib - 1, true, ENOSPC, 0,
       "!! WARNING: Insufficient free space to extend database !!: 299 MB available"},
      {0, 0, false, 0, headroom, "Unable to query free disk space."},
  };
  for (const case_t &c : cases)
  {
    // One byte short of the headroom.
    ASSERT_EQ(mdb_env_set_mapsize(raw.env, used + headroom - 1), 0);
    space.available = c.available;
    space.known = c.known;
    space.queries = 0;
    common_test::log_records log("wallet.ringdb:WARNING", {"wallet.ringdb"});
    EXPECT_EQ(rd::resize_env(raw.env, dir.root().c_str(), c.needed, space.query()), c.result) << c.needed;
    // Growth is added to the current map size. A refused one leaves the size as it was.
    EXPECT_EQ(mapsize(), used + headroom - 1 + c.growth) << c.needed;
    EXPECT_EQ(space.queries, 1);
    EXPECT_EQ(space.folder, dir.root());
    const auto messages = log.messages("wallet.ringdb");
    if (c.log)
      EXPECT_EQ(messages, std::vector<std::string>{c.log});
    else
      EXPECT_TRUE(messages.empty());
  }
}

TEST(ringdb_map, a_full_disk_fails_each_operation_before_it_stores_anything)
{
  const crypto::chacha_key key = make_key(4);
  // Taken from LMDB so that the system's own wording of the error does not matter.
  const std::string enospc = std::string(": ") + mdb_strerror(ENOSPC);
  cryptonote::transaction_prefix tx;
  cryptonote::txin_to_key in;
  // Three members, because add_rings does not record a ring of one.
  in.key_offsets = {1, 2, 3};
  in.k_image = make_key_image(1);
  tx.vin.push_back(in);
  // Lookups are listed too, since the room is checked before reading as well. The messages of
  // add_rings and remove_rings end without the error text; the others append it.
  struct case_t
  {
    const char *what;
    std::function<void(tools::ringdb &)> op;
    std::string message;
  } cases[] = {
      {"set_rings", [&](tools::ringdb &db) { db.set_rings(key, {{make_key_image(1), {1, 2}}}, false); },
       "Failed to set env map size" + enospc},
      {"set_ring", [&](tools::ringdb &db) { db.set_ring(key, make_key_image(1), {1, 2}, false); },
       "Failed to set env map size" + enospc},
      {"add_rings", [&](tools::ringdb &db) { db.add_rings(key, tx); }, "Failed to set env map size"},
      {"get_rings", [&](tools::ringdb &db) { ring_t r; db.get_ring(key, make_key_image(1), r); },
       "Failed to set env map size" + enospc},
      {"remove_rings", [&](tools::ringdb &db) { db.remove_rings(key, {make_key_image(1)}); },
       "Failed to set env map size"},
      {"blackball_output", [&](tools::ringdb &db) { db.blackball_output({1, 2}); },
       "Failed to set env map size" + enospc},
      {"clear_blackballs", [&](tools::ringdb &db) { db.clear_blackballs(); }, "Failed to set env map size" + enospc},
  };
  for (const case_t &c : cases)
  {
    // A fresh environment has less than the headroom free, so the first
    // operation must grow the map.
    common_test::temp_folder dir;
    disk space;
    space.available = headroom - 1;
    {
      tools::ringdb db(dir.path("db"), chain_a, space.query());
      common_test::log_records log("wallet.ringdb:ERROR", {"wallet.ringdb"});
      EXPECT_EQ(error_of([&] { c.op(db); }), c.message) << c.what;
      EXPECT_EQ(log.messages("wallet.ringdb"),
                (std::vector<std::string>{
                    "!! WARNING: Insufficient free space to extend database !!: 99 MB available",
                    "dbr. THROW EXCEPTION: tools::error::wallet_internal_error"}))
          << c.what;
      EXPECT_EQ(space.folder, dir.path("db"));
    }
    // Opened after the inner scope has closed the database. Both tables exist, made by the
    // constructor, and must be empty.
    raw_env raw(dir.path("db"), MDB_RDONLY);
    EXPECT_TRUE(raw.entries("rings-" + chain_a).empty()) << c.what;
    EXPECT_TRUE(raw.entries("blackballs2-" + chain_a).empty()) << c.what;
  }

  // With exactly the room needed the same call succeeds.
  common_test::temp_folder dir;
  disk space;
  space.available = headroom;
  tools::ringdb db(dir.path("db"), chain_a, space.query());
  EXPECT_TRUE(db.set_ring(key, make_key_image(1), {1, 2}, false));
  // The constructor and the call together ask the disk once.
  EXPECT_EQ(space.queries, 1);
}

TEST_F(ringdb_test, blackballed_outputs_are_marked_queried_unmarked_and_cleared)
{
  // An output is the pair of amount and index.
  const output_t out{0, 5};
  EXPECT_FALSE(db->is_output_blackballed(out));
  EXPECT_TRUE(db->blackball_output(out));
  EXPECT_TRUE(db->is_output_blackballed(out));
  // Marking an output that is already marked succeeds and changes nothing, as the dump below
  // confirms.
  EXPECT_TRUE(db->blackball_output(out));
  EXPECT_TRUE(db->unblackball_output(out));
  EXPECT_FALSE(db->is_output_blackballed(out));

  EXPECT_TRUE(db->blackball_outputs({}));
  EXPECT_TRUE(db->blackball_outputs({{0, 5}, {0, 3}, {7, 5}, {0, 5}}));
  EXPECT_TRUE(db->is_output_blackballed({7, 5}));
  // Amount 7 has entries and index 3 is marked under amount 0, but the pair itself is not. Looking
  // at one half alone would give the wrong answer.
  EXPECT_FALSE(db->is_output_blackballed({7, 3}));

  common_test::log_records log("wallet.ringdb:ERROR", {"wallet.ringdb"});
  const std::string not_found = std::string("Failed to query blackballs table: ") + mdb_strerror(MDB_NOTFOUND);
  // Here the amount is known and the index is not; in the next call the amount is missing too.
  // Both report the same error.
  EXPECT_EQ(error_of([&] { db->unblackball_output({0, 4}); }), not_found);
  EXPECT_EQ(error_of([&] { db->unblackball_output({9, 9}); }), not_found);
  EXPECT_TRUE(db->is_output_blackballed({0, 3}));

  // A removal list that fails at its third output removes none of it.
  EXPECT_EQ(error_of([&] { tools::ringdb_inspector::worker(*db, {{0, 3}, {0, 5}, {0, 4}}, rd::BLACKBALL_REMOVE); }),
            not_found);
  EXPECT_TRUE(db->is_output_blackballed({0, 3}));
  EXPECT_TRUE(db->is_output_blackballed({0, 5}));

  EXPECT_EQ(error_of([&] { tools::ringdb_inspector::worker(*db, {{0, 3}, {0, 5}}, rd::BLACKBALL_QUERY); }),
            "Blackball query only makes sense for a single output");
  // An empty list succeeds before the operation code matters, even for the unknown code 7 below,
  // which throws as soon as there is one output.
  EXPECT_TRUE(tools::ringdb_inspector::worker(*db, {}, rd::BLACKBALL_QUERY));
  EXPECT_EQ(error_of([&] { tools::ringdb_inspector::worker(*db, {{0, 3}}, 7); }), "Invalid blackball op");
  EXPECT_TRUE(tools::ringdb_inspector::worker(*db, {}, 7));
  // The first three lines are the removals that found nothing; the fourth is the query of two
  // outputs, the last the unknown code, which has no condition to print.
  EXPECT_EQ(log.messages("wallet.ringdb"),
            (std::vector<std::string>{
                "dbr. THROW EXCEPTION: tools::error::wallet_internal_error",
                "dbr. THROW EXCEPTION: tools::error::wallet_internal_error",
                "dbr. THROW EXCEPTION: tools::error::wallet_internal_error",
                "outputs.size() > 1 && op == BLACKBALL_QUERY. THROW EXCEPTION: tools::error::wallet_internal_error",
                "THROW EXCEPTION: tools::error::wallet_internal_error"}));
  close();

  // Two keys: amount 0 with indexes 3 then 5, amount 7 with index 5, each
  // pair once.
  const std::string dump = run_tool("mdb_dump", {"-s", blackballs, folder});
  // The marker with its line break is 11 characters long, so the rest begins at the first record.
  // mdb_dump repeats the key for each duplicate value and prints raw bytes in hex, so index 3
  // reads 0300000000000000 on a little-endian machine.
  const std::string data = dump.substr(dump.find("HEADER=END\n") + 11);
  EXPECT_EQ(data, " 0000000000000000\n 0300000000000000\n"
                  " 0000000000000000\n 0500000000000000\n"
                  " 0700000000000000\n 0500000000000000\n"
                  "DATA=END\n")
      << dump;
  // The flags are stored with the table: several values per key, integer keys, and values of one
  // fixed size.
  EXPECT_NE(dump.find("duplicates=1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("integerkey=1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("dupfixed=1"), std::string::npos) << dump;

  reopen();
  EXPECT_TRUE(db->clear_blackballs());
  EXPECT_FALSE(db->is_output_blackballed({0, 3}));
  EXPECT_FALSE(db->is_output_blackballed({7, 5}));
  // Clearing empties the table but leaves it usable, so marking works again at once.
  EXPECT_TRUE(db->blackball_output({2, 2}));
  EXPECT_TRUE(db->is_output_blackballed({2, 2}));
  close();
  const std::string after = run_tool("mdb_dump", {"-s", blackballs, folder});
  EXPECT_EQ(after.substr(after.find("HEADER=END\n") + 11), " 0200000000000000\n 0200000000000000\nDATA=END\n");
}

TEST_F(ringdb_test, lmdb_utils_list_both_tables_of_the_chain)
{
  ASSERT_TRUE(db->set_ring(key, make_key_image(1), {1, 2, 3}, false));
  ASSERT_TRUE(db->blackball_output({1, 2}));
  close();
  // With -a the program reports on each named table in the environment.
  const std::string stat = run_tool("mdb_stat", {"-a", folder});
  EXPECT_NE(stat.find("Status of rings-" + chain_a), std::string::npos) << stat;
  EXPECT_NE(stat.find("Status of blackballs2-" + chain_a), std::string::npos) << stat;
}

// Another program writes rings into the same folder, growing the map, while
// this one goes on reading and writing its own.
TEST_F(ringdb_test, two_processes_share_the_folder_while_one_grows_the_map)
{
  // Differs from the fixture's key, so each side's entries are invisible to the other although
  // they share one table.
  const crypto::chacha_key other_key = make_key(200);
  ASSERT_TRUE(db->set_ring(key, make_key_image(0), {1, 2, 3}, false));

  // 40000 rings in all from the other process.
  const uint32_t rounds = 40, per_round = 1000;
  int pid = -1, error = 0;
  ASSERT_TRUE(platform::start_process(
      corvan_test::bin_dir() + "/test_program_ringdb_grower",
      {"ringdb_grower", folder, chain_a, larch::to_hex::string({other_key.data(), other_key.size()}),
       std::to_string(rounds), std::to_string(per_round)},
      pid, error))
      << error;
  std::atomic<bool> done{false};
  // A plain int is enough: the waiter writes it, and this thread reads it only after join.
  int exit_code = -1;
  // Waiting blocks, so it runs on its own thread while this one keeps using the database.
  std::thread waiter([&] {
    int e = 0;
    platform::wait_process(pid, exit_code, e);
    done = true;
  });

  uint32_t ops = 0;
  bool all_ok = true;
  // Runs for as long as the other process does, and for at least 50 rounds should that end early.
  while (!done || ops < 50)
  {
    const uint32_t n = 1 + ops;
    // Members ascend, so the ring reads back exactly as given.
    const ring_t ring{n, n + 5, n + 70000};
    // Results are gathered in a flag and checked after join. An ASSERT in here would return with
    // the thread still joinable, and its destructor would then end the program.
    all_ok &= db->set_ring(key, make_key_image(n), ring, false);
    ring_t back;
    all_ok &= db->get_ring(key, make_key_image(n), back);
    all_ok &= back == ring;
    ++ops;
  }
  waiter.join();
  ASSERT_EQ(exit_code, 0);
  EXPECT_TRUE(all_ok);

  // The other program's rings are there, under its key only; this side's too.
  for (uint32_t i = 0; i < rounds * per_round; i += 997)
  {
    ring_t ring;
    // The other side's key images are numbered from 1000000 and its ring for i begins with i.
    ASSERT_TRUE(db->get_ring(other_key, make_key_image(1000000 + i), ring)) << i;
    EXPECT_EQ(ring.size(), 16u);
    EXPECT_EQ(ring.front(), i);
    EXPECT_FALSE(db->get_ring(key, make_key_image(1000000 + i), ring));
  }
  ring_t mine;
  ASSERT_TRUE(db->get_ring(key, make_key_image(0), mine));
  EXPECT_EQ(mine, (ring_t{1, 2, 3}));
  // The loop used the numbers 1 to ops, so this is a new entry: writing must still work after the
  // map has grown under this process.
  ASSERT_TRUE(db->set_ring(key, make_key_image(ops + 1), {4, 5}, false));
  close();

  // The map now reaches past the first 100 MiB step.
  raw_env raw(folder, MDB_RDONLY);
  MDB_envinfo info;
  ASSERT_EQ(mdb_env_info(raw.env, &info), 0);
  EXPECT_GT(info.me_mapsize, 2 * headroom);
  RecordProperty("ops_while_growing", std::to_string(ops));
  // The other side's 40000, the ops rings of the loop, and two more: key image 0 from the start
  // and ops + 1 from the end.
  EXPECT_EQ(raw.entries(rings).size(), size_t(rounds * per_round + ops + 2));
}

}  // namespace ringdb_test
