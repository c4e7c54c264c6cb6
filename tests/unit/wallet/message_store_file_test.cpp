#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "crypto/slow-hash.h"
#include "message_store_support.h"
#include "wallet/message_store.h"
#include "wallet/wallet_errors.h"

namespace message_store_file_test
{
namespace
{
  std::string hex_bytes(const std::string &s)
  {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : s)
    {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  mms_test::signer_keys fixed_keys()
  {
    mms_test::signer_keys k;
    for (int i = 0; i < 32; ++i)
      k.view_secret_key.data[i] = static_cast<unsigned char>(i + 1);
    return k;
  }
}

TEST(message_store_file, a_new_store_writes_the_known_27_bytes_under_the_view_key)
{
  common_test::temp_folder dir;
  const mms_test::signer_keys me = fixed_keys();
  const std::string file = dir.path("w.mms");
  mms::message_store store(mms_test::fake_client());
  store.write_to_file(me.state(), file);
  const std::string bytes = common_test::temp_folder::read(file);
  ASSERT_EQ(bytes.size(), 27u);
  EXPECT_EQ(hex_bytes(bytes.substr(0, 8)), "034d4d5300000000");
  EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 0x0Au);

  // The cipher, checked with libsodium under the key our slow hash makes.
  crypto::hash key;
  crypto::cn_slow_hash(me.view_secret_key.data, 32, key, 0);
  unsigned char plain[10];
  ASSERT_EQ(crypto_stream_chacha20_xor(plain, reinterpret_cast<const unsigned char *>(bytes.data() + 17), 10,
                                       reinterpret_cast<const unsigned char *>(bytes.data() + 8),
                                       reinterpret_cast<const unsigned char *>(key.data)),
            0);
  EXPECT_EQ(hex_bytes(std::string(reinterpret_cast<char *>(plain), 10)), "000000ff010000000100");

  mms::message_store again(mms_test::fake_client());
  again.read_from_file(me.state(), file, false);
  EXPECT_FALSE(again.get_active());
  EXPECT_EQ(again.get_nettype(), static_cast<cryptonote::network_type>(255));
  EXPECT_EQ(again.get_next_id(), 1u);
  EXPECT_EQ(again.get_filename(), file);

  // Fresh IVs: two writes of the same store differ.
  store.write_to_file(me.state(), file);
  EXPECT_NE(common_test::temp_folder::read(file), bytes);
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));
  const auto perms = std::filesystem::status(file).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST(message_store_file, a_group_of_three_with_every_message_type_survives_a_round_trip)
{
  common_test::temp_folder dir;
  const mms_test::signer_keys me, other1, other2;
  const std::string file = dir.path("w.mms");
  auto state = me.state(file);
  state.owned_output_count = 7;
  mms::message_store store(mms_test::fake_client());
  store.init(state, "me", "BM-me", 3, 2);
  store.set_signer(state, 1, std::string("one"), std::string("BM-one"), other1.address);
  store.set_signer(state, 2, std::string("two"), std::string("BM-two"), other2.address);
  std::string all_bytes;
  for (int b = 0; b < 256; ++b)
    all_bytes += static_cast<char>(b);
  for (uint32_t t = 0; t < 8; ++t)
    store.add_message(state, t % 3, static_cast<mms::message_type>(t),
                      t % 2 ? mms::message_direction::in : mms::message_direction::out, all_bytes);
  store.set_auto_send(true);
  store.save(state);

  mms::message_store read(mms_test::fake_client());
  read.read_from_file(state, file, false);
  EXPECT_TRUE(read.get_active());
  EXPECT_TRUE(read.get_auto_send());
  EXPECT_EQ(read.get_num_authorized_signers(), 3u);
  EXPECT_EQ(read.get_num_required_signers(), 2u);
  EXPECT_EQ(read.get_next_id(), 9u);
  ASSERT_EQ(read.get_all_signers().size(), 3u);
  for (uint32_t i = 0; i < 3; ++i)
  {
    const auto &a = store.get_signer(i), &b = read.get_signer(i);
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.transport_address, b.transport_address);
    EXPECT_EQ(a.has_account_address, b.has_account_address);
    EXPECT_EQ(0, memcmp(&a.account_address, &b.account_address, sizeof(a.account_address)));
    EXPECT_EQ(a.own_signer, b.own_signer);
  }
  ASSERT_EQ(read.get_all_messages().size(), 8u);
  for (size_t i = 0; i < 8; ++i)
  {
    const auto &a = store.get_all_messages()[i], &b = read.get_all_messages()[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_TRUE(a.content == b.content);
    EXPECT_EQ(a.created, b.created);
    EXPECT_EQ(a.signer_index, b.signer_index);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(b.wallet_transfer_count, 7u);
  }
}

TEST(message_store_file, damaged_or_foreign_files_fail_and_leave_the_store_as_it_was)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  common_test::temp_folder dir;
  const mms_test::signer_keys me, stranger;
  const std::string file = dir.path("w.mms");
  mms::message_store store(mms_test::fake_client());
  store.init(me.state(file), "me", "BM-me", 2, 2);
  const std::string good = common_test::temp_folder::read(file);

  // A body whose slot table disagrees with its count: N = 2 with 3 signers.
  mms::store_body bad_table;
  bad_table.num_authorized_signers = 2;
  bad_table.signers.resize(3);
  for (uint32_t i = 0; i < 3; ++i)
    bad_table.signers[i].index = i;
  mms::store_body bad_index;
  bad_index.num_authorized_signers = 1;
  bad_index.signers.resize(1);
  bad_index.signers[0].index = 4;
  mms::store_body bad_sender;
  bad_sender.num_authorized_signers = 1;
  bad_sender.signers.resize(1);
  bad_sender.messages.resize(1);
  bad_sender.messages[0].signer_index = 1;
  auto sealed = [&](const mms::store_body &body) {
    mms::file_data data;
    data.magic_string = "MMS";
    crypto::chacha_key key;
    crypto::generate_chacha_key(me.view_secret_key.data, 32, key, 1);
    const std::string plain = mms::serialize_store_body(body);
    data.encrypted_data.resize(plain.size());
    crypto::chacha20(plain.data(), plain.size(), key, data.iv, &data.encrypted_data[0]);
    return mms::serialize_file_data(data);
  };
  struct case_t
  {
    const char *name;
    std::string bytes;
    const mms_test::signer_keys &reader;
    bool deprecated;
  } cases[] = {
      {"a byte more", good + "x", me, false},
      {"a byte more, legacy allowed", good + "x", me, true},
      {"another wallet's key", good, stranger, false},
      {"another wallet's key, legacy allowed", good, stranger, true},
      {"more signers than the count", sealed(bad_table), me, false},
      {"a slot index off its position", sealed(bad_index), me, false},
      {"a message from no slot", sealed(bad_sender), me, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    dir.write("w.mms", c.bytes);
    mms::message_store read(mms_test::fake_client());
    EXPECT_THROW(read.read_from_file(c.reader.state(file), file, c.deprecated), tools::error::file_read_error);
    EXPECT_FALSE(read.get_active());
    EXPECT_TRUE(read.get_all_signers().empty());
    EXPECT_EQ(read.get_nettype(), static_cast<cryptonote::network_type>(255));
    EXPECT_TRUE(read.get_filename().empty());
  }
  mms::message_store none(mms_test::fake_client());
  none.read_from_file(me.state(), dir.path("missing.mms"), false);
  EXPECT_FALSE(none.get_active());
  EXPECT_TRUE(none.get_filename().empty());
}

namespace
{
  std::string unhex(const std::string &hex)
  {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  std::string zero_hex(size_t bytes) { return std::string(2 * bytes, '0'); }
}

// The records are read with the system's binary archive rules: a bool is
// true for any byte but 0, and a varint must be in its shortest form, so
// 80 00 for 0 (a zero group after the first byte) is refused. Each body is
// also read as the body of a state file.
TEST(message_store_file, records_are_read_by_the_binary_archive_rules)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  enum kind_t
  {
    body,         // bools read: active, auto-send
    signers,      // bools read: has address, own signer, in auto-config
    auto_config,
    file_head,
  };
  // One signer with empty texts and zero keys; its three bools and its index
  // as given.
  const auto one_signer = [](const std::string &count, const char *has, const char *own, const std::string &index,
                             const char *in_auto_config) {
    return count + "000000" + has + zero_hex(64) + own + index + "00" + zero_hex(64) + "00" + in_auto_config;
  };
  struct case_t
  {
    const char *name;
    kind_t kind;
    std::string hex;
    bool accepted;
    std::vector<bool> bools;
  } cases[] = {
      {"the body of a new store", body, "000000ff010000000100", true, {false, false}},
      {"active as 02", body, "000200ff010000000100", true, {true, false}},
      {"auto-send as ff", body, "000000ff0100000001ff", true, {false, true}},
      {"the version as 80 00", body, "80000000ff010000000100", false, {}},
      {"the signer count as 80 00", body, "000000ff0100800000 0100", false, {}},
      {"the next id as 81 00", body, "000000ff01000000810000", false, {}},
      {"network type 255 as ff 81 00", body, "000000ff81000000000100", false, {}},
      {"one signer", signers, one_signer("01", "01", "00", "00", "00"), true, {true, false, false}},
      {"bools as 02, 80 and ff", signers, one_signer("01", "02", "80", "00", "ff"), true, {true, true, true}},
      {"the index as 80 00", signers, one_signer("01", "01", "00", "8000", "00"), false, {}},
      {"the count as 81 00", signers, one_signer("8100", "01", "00", "00", "00"), false, {}},
      {"auto-config data", auto_config, "000000" + zero_hex(64), true, {}},
      {"its version as 80 00", auto_config, "8000" "0000" + zero_hex(64), false, {}},
      {"its label length as 80 00", auto_config, "00" "8000" "00" + zero_hex(64), false, {}},
      {"an outer record", file_head, "034d4d5300000000" + zero_hex(8) + "00", true, {}},
      {"its data length as 80 00", file_head, "034d4d5300000000" + zero_hex(8) + "8000", false, {}},
      {"its magic length as 83 00", file_head, "83004d4d5300000000" + zero_hex(8) + "00", false, {}},
  };
  common_test::temp_folder dir;
  const mms_test::signer_keys me = fixed_keys();
  const std::string file = dir.path("w.mms");
  crypto::chacha_key key;
  crypto::generate_chacha_key(me.view_secret_key.data, 32, key, 1);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string hex = c.hex;
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    const std::string bytes = unhex(hex);
    bool accepted = false;
    std::vector<bool> bools;
    switch (c.kind)
    {
    case body:
    {
      mms::store_body b;
      accepted = mms::parse_store_body(bytes, b);
      bools = {b.active, b.send_automatically};
      // The same body in a state file.
      mms::file_data data;
      data.magic_string = "MMS";
      data.encrypted_data.resize(bytes.size());
      crypto::chacha20(bytes.data(), bytes.size(), key, data.iv, &data.encrypted_data[0]);
      dir.write("w.mms", mms::serialize_file_data(data));
      mms::message_store store(mms_test::fake_client());
      bool read = true;
      try
      {
        store.read_from_file(me.state(file), file, false);
      }
      catch (const tools::error::file_read_error &)
      {
        read = false;
      }
      EXPECT_EQ(read, c.accepted);
      if (read && c.accepted)
      {
        EXPECT_EQ(store.get_active(), c.bools[0]);
        EXPECT_EQ(store.get_auto_send(), c.bools[1]);
      }
      break;
    }
    case signers:
    {
      std::vector<mms::authorized_signer> list;
      accepted = mms::parse_signers(bytes, list);
      if (accepted && list.size() == 1)
        bools = {list[0].has_account_address, list[0].own_signer, list[0].in_auto_config};
      break;
    }
    case auto_config:
    {
      mms::auto_config_data data;
      accepted = mms::parse_auto_config_data(bytes, data);
      break;
    }
    case file_head:
    {
      mms::file_data data;
      accepted = mms::parse_file_data(bytes, data);
      break;
    }
    }
    EXPECT_EQ(accepted, c.accepted);
    if (c.accepted)
    {
      EXPECT_EQ(bools, c.bools);
    }
  }
}

// A save that fails names the state file, not the ".new" file it writes
// first, and leaves no ".new" file of its own behind; the old state file
// stays as it was.
TEST(message_store_file, a_save_that_fails_names_the_state_file_and_leaves_no_new_file)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  enum cause_t
  {
    disk_full,         // no file may grow past a few kilobytes
    folder_at_new,     // a folder stands at the ".new" name
    folder_at_name,    // a folder that no rename replaces stands at the file's name
  };
  struct case_t
  {
    const char *name;
    cause_t cause;
  } cases[] = {
      {"no room for the new file", disk_full},
      {"a folder at the temporary name", folder_at_new},
      {"a folder at the file's name", folder_at_name},
  };
  const mms_test::signer_keys me;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::temp_folder dir;
    const std::string file = dir.path("w.mms");
    const auto state = me.state(file);
    mms::message_store store(mms_test::fake_client());
    store.init(state, "me", "BM-me", 2, 2);
    const std::string before = common_test::temp_folder::read(file);
    if (c.cause == folder_at_new || c.cause == folder_at_name)
    {
      const std::string folder = c.cause == folder_at_new ? file + ".new" : file;
      std::filesystem::remove(folder);
      std::filesystem::create_directory(folder);
      std::ofstream(folder + "/x") << "x";
    }

    std::string named;
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    if (c.cause == disk_full)
    {
      // A write past the limit fails with EFBIG instead of raising SIGXFSZ.
      rlimit limit = old_limit;
      limit.rlim_cur = 4096;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    try
    {
      store.add_message(state, 1, mms::message_type::note, mms::message_direction::out, std::string(65536, 'n'));
      ADD_FAILURE() << "the save passed";
    }
    catch (const tools::error::file_save_error &e)
    {
      named = e.file();
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(named, file);
    if (c.cause == folder_at_new)
    {
      EXPECT_TRUE(std::filesystem::is_directory(file + ".new"));
    }
    else
    {
      EXPECT_FALSE(std::filesystem::exists(file + ".new"));
    }
    if (c.cause != folder_at_name)
    {
      EXPECT_EQ(common_test::temp_folder::read(file), before);
    }
  }
}

// The file is read through a buffer of whole cipher blocks and the body
// parsed as it is deciphered there: with pieces down to one block, strings
// and numbers that cross a piece boundary read as from the whole text, and a
// file cut anywhere, or a byte longer, is refused at every piece size.
TEST(message_store_file, a_file_read_in_pieces_gives_the_body_read_whole)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  common_test::temp_folder dir;
  const mms_test::signer_keys me, other1, other2;
  const std::string file = dir.path("w.mms");
  const auto state = me.state(file);
  mms::message_store store(mms_test::fake_client());
  store.init(state, "me", "BM-me", 3, 2);
  store.set_signer(state, 1, std::string("one"), std::string("BM-one"), other1.address);
  store.set_signer(state, 2, std::string(300, 'l'), std::string("BM-two"), other2.address);
  uint32_t signer = 0;
  for (const size_t n : {0, 1, 63, 64, 65, 127, 4096, 70000, 200000, 5})
  {
    std::string content(n, '\0');
    for (size_t i = 0; i < n; ++i)
      content[i] = static_cast<char>(i * 31 + n);
    store.add_message(state, signer++ % 3, mms::message_type::note, mms::message_direction::out, content);
  }
  store.write_to_file(state, file);
  const std::string bytes = common_test::temp_folder::read(file);

  // The whole text, deciphered at once, as the reference.
  crypto::chacha_key key;
  crypto::generate_chacha_key(me.view_secret_key.data, 32, key, 1);
  mms::file_data data;
  ASSERT_TRUE(mms::parse_file_data(bytes, data));
  std::string plain(data.encrypted_data.size(), '\0');
  crypto::chacha20(data.encrypted_data.data(), plain.size(), key, data.iv, &plain[0]);
  mms::store_body whole;
  ASSERT_TRUE(mms::parse_store_body(plain, whole));
  ASSERT_EQ(whole.messages.size(), 10u);
  EXPECT_EQ(whole.messages[8].content.size(), 200000u);
  const std::string expected = mms::serialize_store_body(whole);
  EXPECT_EQ(expected, plain);

  const size_t piece_sizes[] = {64, 128, 640, 4096, 65536};
  for (const size_t piece : piece_sizes)
  {
    SCOPED_TRACE(piece);
    mms::store_body body;
    mms::read_state_file(file, key, false, body, piece);
    EXPECT_EQ(mms::serialize_store_body(body), expected);
  }

  const size_t head = bytes.size() - data.encrypted_data.size();
  for (const size_t cut : {size_t(1), size_t(10), head - 1, head, head + 1, head + 64, bytes.size() / 2,
                           bytes.size() - 1, bytes.size() + 1})
  {
    SCOPED_TRACE(cut);
    dir.write("w.mms", cut < bytes.size() ? bytes.substr(0, cut) : bytes + "x");
    for (const size_t piece : piece_sizes)
    {
      mms::store_body body;
      EXPECT_THROW(mms::read_state_file(file, key, false, body, piece), tools::error::file_read_error) << piece;
      EXPECT_THROW(mms::read_state_file(file, key, true, body, piece), tools::error::file_read_error) << piece;
    }
  }
}

namespace
{
  // The address space this process uses now, from /proc/self/status.
  uint64_t address_space_bytes()
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmSize:", 0) == 0)
        return std::stoull(line.substr(7)) * 1024;
    return 0;
  }

  void put_varint(std::string &out, uint64_t v)
  {
    for (; v >= 0x80; v >>= 7)
      out += static_cast<char>((v & 0x7f) | 0x80);
    out += static_cast<char>(v);
  }

  // The first bytes of a sparse state file, whose rest is a hole. Each is a
  // file that one way through the reader would copy into memory about whole,
  // were the file's size not limited.
  enum class state_layout
  {
    current_head,   // the current form's head announcing the rest as the body
    long_message,   // that head, and a body whose one message's content claims the rest
    long_magic,     // a head whose magic string claims the rest, so no current form
    zeros,          // nothing but zeros: no current form, perhaps a legacy record
  };

  void sparse_state_file(const std::string &path, uint64_t size, state_layout layout, const mms_test::signer_keys &keys)
  {
    std::string head;
    if (layout == state_layout::long_magic)
    {
      put_varint(head, size - 5);
      EXPECT_EQ(head.size(), 5u);
    }
    else if (layout != state_layout::zeros)
    {
      // Magic, version and a zero IV, then the body's size as a varint,
      // which takes 5 bytes for the sizes near the limit.
      head = std::string("\x03MMS", 4) + std::string(4 + 8, '\0');
      const uint64_t body_size = size - head.size() - 5;
      put_varint(head, body_size);
      EXPECT_EQ(head.size(), 21u);
      if (layout == state_layout::long_message)
      {
        // Version, inactive, no signers, nettype 0, none required, no signer
        // slots, one message: its version, id, type and direction, then its
        // content's length.
        std::string plain(11, '\0');
        plain[6] = 1;
        put_varint(plain, body_size - 16);
        EXPECT_EQ(plain.size(), 16u);
        crypto::chacha_key key;
        crypto::generate_chacha_key(keys.view_secret_key.data, 32, key, 1);
        crypto::chacha_iv iv{};
        std::string cipher(plain.size(), '\0');
        crypto::chacha20(plain.data(), plain.size(), key, iv, &cipher[0]);
        head += cipher;
      }
    }
    std::ofstream(path, std::ios::binary) << head;
    std::filesystem::resize_file(path, size);
  }

  // In a child whose address space may grow by only 256 MiB more: 0 when the
  // read is refused with file_read_error, 2 when it runs out of memory.
  [[noreturn]] void read_with_little_memory(const std::string &file, const mms_test::signer_keys &keys,
                                            bool deprecated)
  {
    mms::message_store store(mms_test::fake_client());
    const mms::multisig_wallet_state state = keys.state(file);
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0)
      std::_Exit(5);
    limit.rlim_cur = address_space_bytes() + (uint64_t(256) << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
      std::_Exit(5);
    try
    {
      store.read_from_file(state, file, deprecated);
    }
    catch (const tools::error::file_read_error &)
    {
      std::_Exit(0);
    }
    catch (const std::bad_alloc &)
    {
      std::_Exit(2);
    }
    catch (...)
    {
      std::_Exit(3);
    }
    std::_Exit(4);
  }
}

// A file past the size limit is refused on every way through the reader
// before its size is allocated: under an address space that holds no copy
// of the file, a file one byte over the limit gives file_read_error. The same
// file at the limit itself makes the reader allocate about its size, which
// shows that the lowered address space would catch such a copy, and that
// only the limit keeps the file over it from being copied.
TEST(message_store_file, a_file_over_the_size_limit_is_refused_before_any_allocation)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  common_test::temp_folder dir;
  const mms_test::signer_keys me;
  const std::string file = dir.path("w.mms");
  const uint64_t limit = 1000000000;
  struct case_t
  {
    const char *name;
    state_layout layout;
    bool deprecated;
  };
  const case_t cases[] = {
      {"the current form, a message as long as the file", state_layout::long_message, false},
      {"the current form, its body in the legacy form", state_layout::current_head, true},
      {"no current form, legacy not allowed", state_layout::long_magic, false},
      {"a legacy record", state_layout::zeros, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    sparse_state_file(file, limit + 1, c.layout, me);
    ASSERT_EQ(std::filesystem::file_size(file), limit + 1);
    EXPECT_EXIT(read_with_little_memory(file, me, c.deprecated), ::testing::ExitedWithCode(0), "");
    sparse_state_file(file, limit, c.layout, me);
    ASSERT_EQ(std::filesystem::file_size(file), limit);
    EXPECT_EXIT(read_with_little_memory(file, me, c.deprecated), ::testing::ExitedWithCode(2), "");
  }
}

}  // namespace message_store_file_test
