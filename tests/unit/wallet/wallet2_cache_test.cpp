// The cache file: the body's bytes and version gates, its encryption (taken
// apart with libsodium's ChaCha20), storing to the current file and moving to
// a new one, a store killed at every step, and the checks of loading.
#include <gtest/gtest.h>

#include <sodium/crypto_stream_chacha20.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "platform/process.h"
#include "test_paths.h"
#include "wallet/wallet_errors.h"
#include "byte_layout.h"
#include "wallet2_cache_test_support.h"

namespace wallet2_cache_test
{
namespace
{
  // Shared by the wallets of these tests unless a test names another password. The same password
  // also gives the same cache key, so one wallet's cache file decrypts under another's key; tests
  // that need a cache which does not decrypt make the wallet with a different password.
  const larch::wipeable_string password("cache test password");
  // The body starts with these 19 bytes as they stand, with no length before them. The version
  // byte therefore sits at offset 19, which the tests below reach as magic.size().
  const std::string magic = "corvan wallet cache";

  // The length is passed explicitly, so zero bytes inside a key or nonce are kept; building a
  // string from the pointer alone would stop at the first zero. The caller must give no more than
  // the object's size.
  std::string raw(const void *p, size_t n)
  {
    return std::string(static_cast<const char *>(p), n);
  }

  // Without a path the wallet has no file names yet, so a test can build one in memory and choose
  // where it goes with store_to, which then writes the keys file as well as the cache.
  std::unique_ptr<tools::wallet2> full_wallet(const std::string &path = "")
  {
    return wallet_test::make_full_wallet(path, password);
  }

  using wallet_test::split_record;

  // ChaCha20 XORs the input with a key stream, so the same call encrypts and decrypts and the
  // output is as long as the input. libsodium takes the nonce as a bare pointer and reads 8 bytes
  // from it, so `iv` must hold at least 8.
  std::string sodium_chacha20(const std::string &in, const std::string &iv, const crypto::chacha_key &key)
  {
    std::string out(in.size(), '\0');
    crypto_stream_chacha20_xor(reinterpret_cast<unsigned char *>(&out[0]),
                               reinterpret_cast<const unsigned char *>(in.data()), in.size(),
                               reinterpret_cast<const unsigned char *>(iv.data()), key.data());
    return out;
  }

  // Splits the stored record into nonce and payload, then decrypts with libsodium instead of the
  // wallet's own code. A file that does not split gives an empty string, which cannot equal a
  // body, since a body begins with the magic. A wrong key gives no error, just other bytes of the
  // same length.
  std::string decrypt_cache_file(const std::string &path, const crypto::chacha_key &key)
  {
    std::string iv, payload;
    if (!split_record(common_test::temp_folder::read(path), iv, payload))
      return std::string();
    return sodium_chacha20(payload, iv, key);
  }

  // Walks subfolders too, because a move may create them. extension() is the part from the last
  // dot, so "w.new" and "w.keys.new" both match, while a name such as "X.new1" does not.
  bool leftover_new_files(const std::string &folder)
  {
    for (const auto &e : std::filesystem::recursive_directory_iterator(folder))
      if (e.path().extension() == ".new")
        return true;
    return false;
  }

  // Looks the note up with find, since operator[] would insert an empty note and change the state
  // a test compares afterwards. A missing note and an empty one both come back as an empty string.
  std::string note_of(tools::wallet2 &w)
  {
    const auto it = w.m_tx_notes.find(crypto::null_hash);
    return it == w.m_tx_notes.end() ? std::string() : it->second;
  }

  // One run of the kill program makes the wallet once and cuts the store
  // `mode` names at step n under <root>/n; `outcome` maps each step to
  // "killed" or "finished". False unless a run finished.
  bool run_cut_stores(const std::string &mode, const std::string &root, std::string &output,
                      std::map<long, std::string> &outcome)
  {
    // Starts at -1 so that an exit code the call never filled in cannot pass for the 0 that means
    // success.
    int exit_code = -1;
    if (!platform::run_with_pipes(corvan_test::bin_dir() + "/test_program_wallet_store_kill",
                                  {"wallet_store_kill", mode, root, "every"}, {}, "", output, exit_code) ||
        exit_code != 0)
      return false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
      // A line such as "3 killed" sets outcome[3] to "killed". Lines that do not start with a
      // number followed by a word are skipped, so other output of the program does no harm here;
      // callers print the raw output when a step is missing.
      std::istringstream words(line);
      long n = 0;
      std::string what;
      if (words >> n >> what)
        outcome[n] = what;
    }
    return true;
  }
}

// ---- the body ------------------------------------------------------------------------

TEST(wallet2_cache_body, a_fresh_wallet_writes_the_magic_version_2_and_empty_members)
{
  // The expected bytes are put together by hand and not with the layout helper used further down,
  // so a mistake in that helper cannot hide one in the writer.
  std::unique_ptr<tools::wallet2> w = full_wallet();
  const crypto::secret_key rpc_key = w->get_rpc_client_secret_key();
  const cryptonote::account_public_address &a = w->m_account_public_address;

  std::string expected = magic + '\x02';
  // The hash chain: version, offset, genesis, no hashes.
  expected += std::string(2, '\0') + std::string(32, '\0') + std::string(1, '\0');
  // An empty container is one zero byte, its element count as a varint.
  expected += std::string(1, '\0');                                                // transfers
  expected += raw(&a.m_spend_public_key, 32) + raw(&a.m_view_public_key, 32);
  // The numbering counts the magic as field 1 and the version as field 2, which makes m_key_images
  // field 6 and m_attributes field 20: fifteen containers with a one-byte count of zero each.
  expected += std::string(15, '\0');                                               // fields 6 to 20: empty
  // The length 3 has to be given: from the bare literal the string would end at the first zero and
  // hold one byte. The 2 is the element count of the pair, and each zero is the count of an empty
  // container.
  expected += std::string("\x02\x00\x00", 3);                                      // account tags: a pair of empties
  expected += '\x01';                                                              // ring history saved
  // A fixed eight bytes, not a varint, so a zero value still takes the full width. The key image
  // sync time below is written the same way.
  expected += std::string(8, '\0');                                                // last block reward
  expected += std::string(1, '\0');                                                // device data
  expected += std::string(8, '\0');                                                // last key image sync
  expected += std::string(1, '\0');                                                // cold key images
  expected += raw(&rpc_key, 32);
  expected += std::string(1, '\0');                                                // never refreshed
  // The record has no presence flag in front: with nothing set it is 22 zero bytes, the same
  // default the version test compares against.
  expected += std::string(22, '\0');                                               // background sync record

  EXPECT_EQ(cache_test::body_of(*w), expected);
}

namespace
{
  // The base class receives the derived type, so the callbacks given to seq and map can take a
  // `layout &` and use the same helpers for nested containers.
  struct layout : wallet_test::byte_layout<layout>
  {
  };


  // Containers keep their own iteration order in the file; the layout walks
  // the wallet's containers in that same order.
  const auto as_pod = [](layout &l, const auto &v) { l.pod(v); };
  // Takes a uint64_t, so transfer indices of other integer types widen on the way in. They are
  // stored as varints: an index up to 127 takes one byte, 128 takes two.
  const auto as_varint = [](layout &l, uint64_t v) { l.varint(v); };
  const auto as_string = [](layout &l, const std::string &v) { l.str(v); };
  // Uses the serializer's own output for a record. The table below therefore checks where a record
  // stands and how its container is framed, not the layout inside the record.
  const auto as_record = [](layout &l, const auto &v) { l.bytes += cache_test::bytes_of(v); };
}

TEST(wallet2_cache_body, a_body_with_every_member_set_has_the_layout_of_the_member_table)
{
  std::unique_ptr<tools::wallet2> w = full_wallet();
  cache_test::fill(*w);
  w->m_ring_history_saved = true;
  // 300 does not fit the 7 bits of a one-byte varint: it is written as AC 02, since 300 = 2 * 128
  // + 44. The fresh wallet's zero offset could not show whether the field is a varint.
  w->m_blockchain.m_offset = 300;
  // The table reads through a const reference, so no lookup while the expected bytes are built can
  // insert an element and change what is being compared.
  const tools::wallet2 &c = *w;

  struct case_t
  {
    const char *field;
    std::function<void(layout &)> write;
  };
  // The order of the entries is the order of the file. Each entry appends to one growing string,
  // so a member's expected offset is the total length of those before it, and a member added to
  // the cache needs its entry at the matching place.
  const case_t members[] = {
      {"magic", [](layout &l) { l.bytes += magic; }},
      {"version", [](layout &l) { l.varint(2); }},
      {"m_blockchain",
       [&](layout &l) {
         // The chain carries a version of its own, here 0, ahead of the varint offset, the genesis
         // hash and the counted list of hashes. Only the hashes kept in memory are listed; the
         // offset stands for those trimmed away.
         l.varint(0).varint(c.m_blockchain.offset()).pod(c.m_blockchain.genesis());
         l.seq(c.m_blockchain.m_blockchain, as_pod);
       }},
      {"m_transfers", [&](layout &l) { l.seq(c.m_transfers, as_record); }},
      {"m_account_public_address",
       [&](layout &l) {
         l.pod(c.m_account_public_address.m_spend_public_key).pod(c.m_account_public_address.m_view_public_key);
       }},
      {"m_key_images", [&](layout &l) { l.map(c.m_key_images, as_pod, as_varint); }},
      {"m_unconfirmed_txs", [&](layout &l) { l.map(c.m_unconfirmed_txs, as_pod, as_record); }},
      {"m_payments", [&](layout &l) { l.map(c.m_payments, as_pod, as_record); }},
      {"m_tx_keys", [&](layout &l) { l.map(c.m_tx_keys, as_pod, as_pod); }},
      {"m_confirmed_txs", [&](layout &l) { l.map(c.m_confirmed_txs, as_pod, as_record); }},
      {"m_tx_notes", [&](layout &l) { l.map(c.m_tx_notes, as_pod, as_string); }},
      {"m_unconfirmed_payments", [&](layout &l) { l.map(c.m_unconfirmed_payments, as_pod, as_record); }},
      {"m_pub_keys", [&](layout &l) { l.map(c.m_pub_keys, as_pod, as_varint); }},
      {"m_address_book", [&](layout &l) { l.seq(c.m_address_book, as_record); }},
      {"m_scanned_pool_txs[0]", [&](layout &l) { l.seq(c.m_scanned_pool_txs[0], as_pod); }},
      {"m_scanned_pool_txs[1]", [&](layout &l) { l.seq(c.m_scanned_pool_txs[1], as_pod); }},
      {"m_subaddresses",
       [&](layout &l) {
         // Both halves of a subaddress index have a fixed width of four bytes, low byte first.
         // Index {1, 2} is 01 00 00 00 02 00 00 00, unlike the transfer indices, which are
         // varints.
         l.map(c.m_subaddresses, as_pod,
               [](layout &m, const cryptonote::subaddress_index &i) { m.le(i.major, 4).le(i.minor, 4); });
       }},
      {"m_subaddress_labels",
       [&](layout &l) {
         l.seq(c.m_subaddress_labels, [](layout &m, const std::vector<std::string> &v) { m.seq(v, as_string); });
       }},
      {"m_additional_tx_keys",
       [&](layout &l) {
         l.map(c.m_additional_tx_keys, as_pod,
               [](layout &m, const std::vector<crypto::secret_key> &v) { m.seq(v, as_pod); });
       }},
      {"m_attributes", [&](layout &l) { l.map(c.m_attributes, as_string, as_string); }},
      {"m_account_tags",
       [&](layout &l) {
         // The pair opens with its element count, 2, and its halves follow: first the map from tag
         // to description, then the list of tags with its own count.
         l.varint(2).map(c.m_account_tags.first, as_string, as_string).seq(c.m_account_tags.second, as_string);
       }},
      {"m_ring_history_saved", [&](layout &l) { l.le(c.m_ring_history_saved, 1); }},
      {"m_last_block_reward", [&](layout &l) { l.le(c.m_last_block_reward, 8); }},
      {"m_tx_device", [&](layout &l) { l.map(c.m_tx_device, as_pod, as_string); }},
      {"m_device_last_key_image_sync", [&](layout &l) { l.le(c.m_device_last_key_image_sync, 8); }},
      {"m_cold_key_images", [&](layout &l) { l.map(c.m_cold_key_images, as_pod, as_pod); }},
      {"m_rpc_client_secret_key", [&](layout &l) { l.pod(c.m_rpc_client_secret_key); }},
      {"m_has_ever_refreshed_from_node", [&](layout &l) { l.le(c.m_has_ever_refreshed_from_node, 1); }},
      {"m_background_sync_data", [&](layout &l) { as_record(l, c.m_background_sync_data); }},
  };

  const std::string body = cache_test::body_of(*w);
  layout expected;
  for (const case_t &m : members)
  {
    // Remembers where this member starts, so that just the bytes the member added are compared and
    // a mismatch names the field and its offset. A member of the wrong length shifts the ones
    // after it, so the first failure reported is the one to look at.
    const size_t at = expected.bytes.size();
    m.write(expected);
    const std::string part = expected.bytes.substr(at);
    // substr throws when its start lies past the end. Capping the start at the body's size turns a
    // body that is too short into an ordinary mismatch, and the remaining members are still
    // reported.
    EXPECT_EQ(body.substr(std::min(at, body.size()), part.size()), part) << m.field << " at offset " << at;
  }
  // The loop looks no further than the table's last member, so bytes left over at the end of the
  // body are caught here.
  EXPECT_EQ(body, expected.bytes);
}

TEST(wallet2_cache_body, every_member_reads_back_and_a_multimap_keeps_both_entries)
{
  std::unique_ptr<tools::wallet2> w = full_wallet();
  cache_test::fill(*w);
  const std::string body = cache_test::body_of(*w);

  std::unique_ptr<tools::wallet2> r = full_wallet();
  // The body is read into a second wallet with an account of its own, so whatever matches
  // afterwards came from the bytes and not from a shared starting state.
  ASSERT_TRUE(cache_test::read_body(*r, body));
  cache_test::expect_same_cache_state(*w, *r);
  EXPECT_EQ(r->m_payments.size(), 2u);
  ASSERT_EQ(r->m_transfers.size(), 3u);
  EXPECT_EQ(r->m_transfers[2].m_amount, 3000000u);
  // The node proxy signs paid calls with the key the file held.
  EXPECT_EQ(cache_test::bytes_of(r->get_rpc_client_secret_key()), cache_test::bytes_of(w->get_rpc_client_secret_key()));
}

TEST(wallet2_cache_body, older_versions_stop_early_and_later_ones_read_as_version_2)
{
  std::unique_ptr<tools::wallet2> w = full_wallet();
  cache_test::fill(*w);
  const std::string body = cache_test::body_of(*w);
  // Measured from the filled wallet, because the record can be longer than the 22 bytes of an
  // empty one. The cases use it to cut exactly the last field off the body.
  const size_t background_size = cache_test::bytes_of(w->m_background_sync_data).size();
  // The loop below replaces one byte to change the version. That works only while the version is a
  // one-byte varint directly after the magic, which this line makes sure of.
  ASSERT_EQ(static_cast<unsigned char>(body[magic.size()]), 2u);

  // Version 0 ends before the last two fields: the flag, one byte, and the background sync record.
  // Reading it clears the flag and leaves the record alone. Version 1 has the flag but no record,
  // and reading it resets the record to its default. From version 2 on both come from the body.
  struct case_t
  {
    unsigned char version;
    size_t dropped; // bytes cut from the end of a version-2 body
    bool reads;
    bool refreshed; // m_has_ever_refreshed_from_node afterwards
    bool background_kept;
    bool background_default;
  };
  const case_t cases[] = {
      {0, 1 + background_size, true, false, true, false},
      {1, background_size, true, true, false, true},
      {2, 0, true, true, false, false},
      // A later program's version reads as this one's, stopping where it does.
      {3, 0, true, true, false, false},
      {127, 0, true, true, false, false},
      // A version-0 body with the newer fields is left with bytes over.
      {0, 0, false, false, false, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", dropped " + std::to_string(c.dropped));
    std::string b = body.substr(0, body.size() - c.dropped);
    // 127 is the highest version a single byte can carry. 128 would need a second varint byte, and
    // writing it here would change the meaning of the byte after it.
    b[magic.size()] = static_cast<char>(c.version);

    std::unique_ptr<tools::wallet2> r = full_wallet();
    // Both members get values that tell the outcomes apart: a cleared flag must have been cleared
    // by the reader, and a start height still at 12345 means the record was not touched.
    r->m_has_ever_refreshed_from_node = true;
    r->m_background_sync_data.start_height = 12345;
    // A read succeeds only if it uses up the body exactly. The last case depends on it: version 0
    // stops before the final two fields and leaves their bytes unread.
    ASSERT_EQ(cache_test::read_body(*r, b), c.reads);
    if (!c.reads)
      continue;
    EXPECT_EQ(r->m_has_ever_refreshed_from_node, c.refreshed);
    EXPECT_EQ(cache_test::bytes_of(r->m_transfers), cache_test::bytes_of(w->m_transfers));
    if (c.background_kept)
    {
      EXPECT_EQ(r->m_background_sync_data.start_height, 12345u);
    }
    else if (c.background_default)
    {
      EXPECT_EQ(cache_test::bytes_of(r->m_background_sync_data), std::string(22, '\0'));
    }
    else
    {
      EXPECT_EQ(cache_test::bytes_of(r->m_background_sync_data), cache_test::bytes_of(w->m_background_sync_data));
    }
  }
}

TEST(wallet2_cache_body, a_changed_magic_byte_fails_before_any_member_is_touched)
{
  std::unique_ptr<tools::wallet2> w = full_wallet();
  cache_test::fill(*w);
  const std::string body = cache_test::body_of(*w);
  std::unique_ptr<tools::wallet2> r = full_wallet();
  // Two transfers here against the three in the body, so the comparison below would show a read
  // that had replaced the list before the magic was fully checked.
  cache_test::fill(*r, 2);
  const std::string before = cache_test::bytes_of(r->m_transfers);
  for (size_t i = 0; i < magic.size(); ++i)
  {
    std::string b = body;
    // Flipping one bit changes the byte whatever its value, so each position of the magic really
    // differs: 'c' (0x63) becomes 'C' (0x43), and a space (0x20) becomes zero.
    b[i] ^= 0x20;
    EXPECT_FALSE(cache_test::read_body(*r, b)) << "byte " << i;
    EXPECT_EQ(cache_test::bytes_of(r->m_transfers), before) << "byte " << i;
  }
  // Shorter than the magic.
  EXPECT_FALSE(cache_test::read_body(*r, magic.substr(0, 10)));
  EXPECT_FALSE(cache_test::read_body(*r, std::string()));
}

TEST(wallet2_cache_body, truncated_and_malformed_bodies_are_refused)
{
  std::unique_ptr<tools::wallet2> w = full_wallet();
  cache_test::fill(*w);
  const std::string body = cache_test::body_of(*w);
  // Every cut short of the end fails, somewhere in some member.
  std::unique_ptr<tools::wallet2> r = full_wallet();
  // A step of 7 keeps the number of reads down and still places cuts throughout the body. The same
  // wallet takes one failed read after another, so a read must also cope with members left half
  // filled by the one before.
  for (size_t n = 0; n < body.size(); n += 7)
    EXPECT_FALSE(cache_test::read_body(*r, body.substr(0, n))) << "cut at " << n;
  // A version that needs more than 32 bits, and one with a zero continuation.
  for (const std::string &version : {std::string("\x80\x80\x80\x80\x10", 5), std::string("\x82\x00", 2)})
  {
    // Skips the original one-byte version, so apart from the replaced version the body is intact
    // and the refusal must come from the varint.
    EXPECT_FALSE(cache_test::read_body(*r, magic + version + body.substr(magic.size() + 1)));
  }
}

TEST(wallet2_cache_file_data, is_the_body_under_chacha20_with_the_cache_key_and_a_fresh_nonce)
{
  std::unique_ptr<tools::wallet2> w = full_wallet();
  cache_test::fill(*w);
  const std::string body = cache_test::body_of(*w);

  const boost::optional<tools::wallet2::cache_file_data> a = w->get_cache_file_data();
  const boost::optional<tools::wallet2::cache_file_data> b = w->get_cache_file_data();
  ASSERT_TRUE(a && b);
  // Nothing changed between the two calls, so a difference must come from the nonce. Two bodies
  // under one key and one nonce would share their key stream, and XORing the two files would
  // cancel it out.
  EXPECT_NE(raw(a->iv.data, 8), raw(b->iv.data, 8));
  // A stream cipher adds neither padding nor a tag. The file thus has no checksum of its own, and
  // a wrong key is noticed only when the decrypted bytes fail to parse.
  EXPECT_EQ(a->cache_data.size(), body.size());
  EXPECT_EQ(sodium_chacha20(a->cache_data, raw(a->iv.data, 8), w->get_cache_key()), body);
  EXPECT_EQ(sodium_chacha20(b->cache_data, raw(b->iv.data, 8), w->get_cache_key()), body);
  // The record on disk is the eight nonce bytes followed by the encrypted body with its length as
  // a varint in front; split_record takes it apart again along these lines.
  EXPECT_EQ(cache_test::bytes_of(*a), raw(a->iv.data, 8) + cache_test::bytes_of(a->cache_data));

  // A body too large for one chunk of the writer comes out whole too.
  cache_test::fill(*w, 5000);
  const std::string big = cache_test::body_of(*w);
  // Makes sure the body really exceeds 1048576 bytes. If records became smaller, the checks below
  // would still pass but would no longer cover a large body.
  ASSERT_GT(big.size(), 1u << 20);
  const boost::optional<tools::wallet2::cache_file_data> c = w->get_cache_file_data();
  ASSERT_TRUE(c);
  EXPECT_EQ(sodium_chacha20(c->cache_data, raw(c->iv.data, 8), w->get_cache_key()), big);
}

TEST(wallet2_cache_file_data, is_empty_when_the_cache_key_is_missing)
{
  std::unique_ptr<tools::wallet2> w = full_wallet();
  w->m_background_sync_type = tools::wallet2::BackgroundSyncCustomPassword;
  // The wallet is set to a custom background password and is syncing, but no custom key was ever
  // given to it. The result is empty rather than data under some other key; store() reports the
  // same state as an error, tested further down.
  w->m_background_syncing = true;
  EXPECT_FALSE(w->get_cache_file_data());
}

// ---- storing -------------------------------------------------------------------------

TEST(wallet2_store, a_wallet_without_files_stores_nothing_and_cannot_resave)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = full_wallet();
  w->store();
  // The folder is only there to show that nothing is written. With no file name set, store()
  // returns quietly, whereas store_to with an empty path throws, because the caller asked for a
  // file to be rewritten.
  EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
  try
  {
    w->store_to("", password);
    FAIL() << "stored without a file";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()),
              "Cannot resave wallet to current file since wallet was not loaded from file to begin with");
  }
}

TEST(wallet2_store, stores_owner_only_files_through_new_and_opens_again)
{
  common_test::temp_folder dir;
  for (const tools::wallet2::ExportFormat format : {tools::wallet2::Binary, tools::wallet2::Ascii})
  {
    SCOPED_TRACE(format == tools::wallet2::Ascii ? "ascii" : "binary");
    const std::string path = dir.path(format == tools::wallet2::Ascii ? "ascii" : "binary");
    std::unique_ptr<tools::wallet2> w = full_wallet();
    w->m_export_format = format;
    cache_test::fill(*w);
    // The wallet had no files until now, so this first store_to sets its file name and also
    // creates the keys file. The store() without arguments further down relies on that name.
    w->store_to(path, password);
    EXPECT_EQ(wallet_test::file_mode(path), 0600u);
    EXPECT_EQ(wallet_test::file_mode(path + ".keys"), 0600u);
    EXPECT_FALSE(leftover_new_files(dir.root()));
    const bool armoured = common_test::temp_folder::read(path).find("TessaldoVarnickAsciiDataV1") != std::string::npos;
    EXPECT_EQ(armoured, format == tools::wallet2::Ascii);
    // The armoured form is text around the data, which split_record cannot take apart. For that
    // format the check rests on opening the wallet again below.
    if (!armoured)
    {
      // The body is made again from the same wallet object, so its hash containers are walked in
      // the same order as during the store and the bytes can be compared directly.
      EXPECT_EQ(decrypt_cache_file(path, w->get_cache_key()), cache_test::body_of(*w));
    }

    std::unique_ptr<tools::wallet2> opened = cache_test::open_wallet(path, password);
    cache_test::expect_same_cache_state(*w, *opened);

    // Storing again replaces the file, again through ".new".
    w->m_tx_notes[crypto::null_hash] = "second store";
    w->store();
    EXPECT_FALSE(leftover_new_files(dir.root()));
    EXPECT_EQ(wallet_test::file_mode(path), 0600u);
    EXPECT_EQ(note_of(*cache_test::open_wallet(path, password)), "second store");
  }
}

TEST(wallet2_store, a_store_writes_the_body_whole_whatever_its_length_and_the_length_before)
{
  // Bodies on both sides of the length varint's steps and of the writer's
  // buffer, stored one after the other onto one file: each store starts from
  // a file whose length takes another number of bytes at the steps, going up
  // and then down again.
  const size_t sizes[] = {16383, 16384, 16385, (1u << 18) - 1, 1u << 18, (1u << 18) + 1, (1u << 18) + 64,
                          (1u << 21) - 1, 1u << 21, (1u << 21) + 1};
  std::vector<size_t> order(std::begin(sizes), std::end(sizes));
  // Appends the sizes in reverse without the largest, which would otherwise come twice in a row:
  // ten stores going up and nine coming down, nineteen in all.
  order.insert(order.end(), std::rbegin(sizes) + 1, std::rend(sizes));

  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  std::unique_ptr<tools::wallet2> w = full_wallet();
  cache_test::fill(*w);
  w->store_to(path, password);
  for (const size_t size : order)
  {
    SCOPED_TRACE(size);
    // A note long enough that the body has exactly `size` bytes.
    for (int i = 0; i < 4 && cache_test::body_of(*w).size() != size; ++i)
    {
      // Taking the reference first creates the note if it is missing, so the size measured on the
      // next line already includes its entry. When the body must shrink, the unsigned sum wraps
      // around and still gives the right length, as long as the note is longer than the excess.
      std::string &note = w->m_tx_notes[crypto::null_hash];
      note.resize(note.size() + size - cache_test::body_of(*w).size(), 'n');
    }
    const std::string body = cache_test::body_of(*w);
    // The loop gives up after four passes, so reaching the wanted size is checked here; otherwise
    // the store would be tested at a length next to the step instead of on it.
    ASSERT_EQ(body.size(), size);

    w->store();
    EXPECT_FALSE(leftover_new_files(dir.root()));
    std::string iv, payload;
    ASSERT_TRUE(split_record(common_test::temp_folder::read(path), iv, payload));
    // Compared inside EXPECT_TRUE, so that a failure does not print two strings of up to two
    // megabytes.
    EXPECT_TRUE(sodium_chacha20(payload, iv, w->get_cache_key()) == body);
  }
  cache_test::expect_same_cache_state(*w, *cache_test::open_wallet(path, password));

  // With no file to guess the length from, the store measures the body first.
  std::filesystem::remove(path);
  w->store();
  EXPECT_EQ(decrypt_cache_file(path, w->get_cache_key()), cache_test::body_of(*w));
}

TEST(wallet2_store, an_old_file_left_open_to_others_is_narrowed_to_the_owner)
{
  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  std::unique_ptr<tools::wallet2> w = full_wallet();
  w->store_to(path, password);
  // A ".new" left by a crash, readable by everyone.
  dir.write("w.new", "stale");
  // A rename keeps the mode of the file it moves. If the store wrote into this leftover and kept
  // its 0644, the cache would end up readable by everyone under its real name.
  std::filesystem::permissions(path + ".new", std::filesystem::perms(0644));
  w->store();
  EXPECT_EQ(wallet_test::file_mode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

TEST(wallet2_store, the_same_file_under_other_spellings_is_not_a_move)
{
  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  std::unique_ptr<tools::wallet2> w = full_wallet();
  w->store_to(path, password);
  // The first store made the keys file and took its lock, as creation does.
  ASSERT_TRUE(w->is_keys_file_locked());
  // The address file is one of the files a move deletes under the old name, so it must exist for
  // the checks below to notice a store wrongly treated as a move.
  w->save_to_file(path + ".address.txt", w->m_account.get_public_address_str(cryptonote::MAINNET), true);

  // "." components, and the keys file's name for the wallet it belongs to.
  const std::string folder_name = std::filesystem::path(dir.root()).filename().string();
  // Each spelling leads to the wallet's own files. Were paths compared as plain text, the store
  // would write the files and then delete them again as the old ones.
  for (const std::string &other : {dir.root() + "/./w", dir.root() + "/../" + folder_name + "/w", path + ".keys"})
  {
    SCOPED_TRACE(other);
    // The note takes the spelling itself, a new value each round, so opening the wallet afterwards
    // proves that this round's store reached the file.
    w->m_tx_notes[crypto::null_hash] = other;
    w->store_to(other, password);
    EXPECT_EQ(w->get_wallet_file(), path);
    EXPECT_TRUE(std::filesystem::exists(path + ".keys"));
    EXPECT_TRUE(std::filesystem::exists(path + ".address.txt"));
    EXPECT_FALSE(leftover_new_files(dir.root()));
    EXPECT_EQ(note_of(*cache_test::open_wallet(path, password)), other);
  }
  EXPECT_TRUE(w->is_keys_file_locked());
}

TEST(wallet2_store, a_move_makes_the_folders_writes_the_new_files_and_deletes_the_old)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  struct case_t
  {
    bool address_file;
    bool mms_file;
  };
  // The first round has both optional files and the second has neither, so a move must carry them
  // along when they exist and must not invent an address file when they do not.
  const case_t cases[] = {{true, true}, {false, false}};
  int round = 0;
  for (const case_t &c : cases)
  {
    const std::string base = dir.path("round" + std::to_string(round++));
    std::filesystem::create_directories(base);
    const std::string old_path = base + "/w";
    std::unique_ptr<tools::wallet2> w = full_wallet();
    cache_test::fill(*w);
    w->store_to(old_path, password);
    ASSERT_TRUE(w->is_keys_file_locked());
    const std::string address = w->m_account.get_public_address_str(cryptonote::MAINNET);
    if (c.address_file)
      w->save_to_file(old_path + ".address.txt", address, true);
    if (c.mms_file)
      std::ofstream(old_path + ".mms") << "messages";

    const std::string new_path = base + "/sub/dir/w2";
    w->store_to(new_path, password);

    EXPECT_EQ(w->get_wallet_file(), new_path);
    EXPECT_EQ(w->get_keys_file_name(), new_path + ".keys");
    EXPECT_EQ(w->get_mms_file(), new_path + ".mms");
    EXPECT_TRUE(std::filesystem::is_directory(base + "/sub/dir"));
    EXPECT_FALSE(std::filesystem::exists(old_path));
    EXPECT_FALSE(std::filesystem::exists(old_path + ".keys"));
    EXPECT_FALSE(std::filesystem::exists(old_path + ".address.txt"));
    EXPECT_FALSE(leftover_new_files(base));
    EXPECT_EQ(wallet_test::file_mode(new_path), 0600u);
    EXPECT_EQ(wallet_test::file_mode(new_path + ".keys"), 0600u);
    if (c.address_file)
    {
      EXPECT_EQ(common_test::temp_folder::read(new_path + ".address.txt"), address);
    }
    else
    {
      EXPECT_FALSE(std::filesystem::exists(new_path + ".address.txt"));
    }
    // The message store writes no file while it is inactive, so its old file
    // stays: it may be the only copy of the messages.
    EXPECT_EQ(std::filesystem::exists(old_path + ".mms"), c.mms_file);

    // The lock moved with the keys file.
    EXPECT_TRUE(w->is_keys_file_locked());
    // A second locker on the same file cannot get the lock while the wallet holds it. This checks
    // the lock on the file itself, where the line above asks just the wallet.
    EXPECT_FALSE(tools::file_locker(new_path + ".keys").locked());

    std::unique_ptr<tools::wallet2> opened = cache_test::open_wallet(new_path, password);
    cache_test::expect_same_cache_state(*w, *opened);
  }
}

TEST(wallet2_store, a_move_writes_the_keys_file_under_the_password_it_is_given)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = full_wallet();
  w->store_to(dir.path("w"), password);
  // The keys writer checks the password first: nothing of the move happens.
  EXPECT_THROW(w->store_to(dir.path("w2"), larch::wipeable_string("wrong")), tools::error::invalid_password);
  EXPECT_TRUE(std::filesystem::exists(dir.path("w.keys")));
  EXPECT_TRUE(std::filesystem::exists(dir.path("w")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("w2.keys")));
  EXPECT_NO_THROW(cache_test::open_wallet(dir.path("w"), password));
}

// A move that fails at some step, before the moved wallet is whole: the
// wallet stays on its old files and its old lock, nothing under the new name
// opens, and the same move succeeds once the cause is gone.
TEST(wallet2_store, a_move_that_fails_at_any_step_leaves_the_wallet_on_its_old_files)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  enum cause_t
  {
    wrong_password,
    folder_in_the_way, // a folder stands where the move writes a file
    file_in_the_way,   // a file stands where the move makes a folder
    disk_full,         // no file may grow past a few hundred bytes
  };
  struct case_t
  {
    const char *name;
    cause_t cause;
    const char *in_the_way; // under the new folder
    const char *target;     // under the new folder
    const char *error;
  };
  // The blocked name picks the step that fails. A folder at "w2.new" stops the writing of the
  // cache, while one at "w2" lets the writing succeed and stops the rename. With a file at "f",
  // target "f/sub/w2" fails when the folder is made, and "f/w2" fails later, when a file is
  // written below it.
  const case_t cases[] = {
      {"wrong password", wrong_password, "", "w2", "invalid_password"},
      {"keys file not written", folder_in_the_way, "w2.keys.new", "w2", "file_save_error"},
      {"cache not written", folder_in_the_way, "w2.new", "w2", "file_save_error"},
      {"address file not written", folder_in_the_way, "w2.address.txt.new", "w2", "file_save_error"},
      {"cache cannot take its name", folder_in_the_way, "w2", "w2", "file_save_error"},
      {"address file cannot take its name", folder_in_the_way, "w2.address.txt", "w2", "file_save_error"},
      {"keys file cannot take its name", folder_in_the_way, "w2.keys", "w2", "file_save_error"},
      {"folder cannot be made", file_in_the_way, "f", "f/sub/w2", "logic_error"},
      {"target folder is a file", file_in_the_way, "f", "f/w2", "file_save_error"},
      {"disk full", disk_full, "", "w2", "file_save_error"},
  };
  // The first matching handler wins, so the wallet's error types stand before the standard ones.
  // An unexpected exception comes back as its message, which then appears in the failed
  // comparison.
  const auto error_of = [](const std::function<void()> &f) -> std::string {
    try
    {
      f();
      return "none";
    }
    catch (const tools::error::invalid_password &)
    {
      return "invalid_password";
    }
    catch (const tools::error::file_save_error &)
    {
      return "file_save_error";
    }
    catch (const std::logic_error &)
    {
      return "logic_error";
    }
    catch (const std::exception &e)
    {
      return e.what();
    }
  };
  // The names go into a set, so two listings compare equal whatever order the file system returns
  // them in. A folder that cannot be opened gives an empty set instead of an exception.
  const auto names_in = [](const std::string &folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(folder, ec))
      names.insert(e.path().filename().string());
    return names;
  };

  int round = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string base = dir.path("round" + std::to_string(round++));
    const std::string old_path = base + "/w";
    const std::string new_folder = base + "/new";
    const std::string new_path = new_folder + "/" + c.target;
    std::filesystem::create_directories(new_folder);
    std::unique_ptr<tools::wallet2> w = full_wallet();
    // Twenty transfers make the cache larger than the keys file plus 512 bytes, which the
    // disk-full case needs.
    cache_test::fill(*w, 20);
    w->m_tx_notes[crypto::null_hash] = "before";
    w->store_to(old_path, password);
    const std::string address = w->m_account.get_public_address_str(cryptonote::MAINNET);
    w->save_to_file(old_path + ".address.txt", address, true);
    // Changed in memory after the store, so the files say "before" and the object says "after".
    // The note of a reopened wallet then tells which state was read.
    w->m_tx_notes[crypto::null_hash] = "after";

    const std::string in_the_way = new_folder + "/" + c.in_the_way;
    if (c.cause == folder_in_the_way)
    {
      std::filesystem::create_directories(in_the_way);
      // Not empty, so that no rename can replace it.
      std::ofstream(in_the_way + "/x") << "x";
    }
    else if (c.cause == file_in_the_way)
    {
      std::ofstream(in_the_way) << "x";
    }
    // Taken after the obstacle is in place, so the obstacle counts as expected and any other name
    // found later is something the failed move left behind.
    const std::set<std::string> before = names_in(new_folder);

    std::string error;
    if (c.cause == disk_full)
    {
      // A write past the limit fails with EFBIG instead of raising SIGXFSZ:
      // to the wallet it looks like a full disk.
      const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit old_limit;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
      rlimit limit = old_limit;
      // The limit lets the keys file through and cuts off the larger cache, so the move fails
      // halfway, with one new file already written. Only the soft limit is lowered; the hard one
      // stays, so the old value can be set again.
      limit.rlim_cur = std::filesystem::file_size(old_path + ".keys") + 512;
      ASSERT_LT(limit.rlim_cur, std::filesystem::file_size(old_path));
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      error = error_of([&] { w->store_to(new_path, password); });
      // The limit and the signal handler belong to the whole process. Both are put back before the
      // checks, which themselves store and open wallets.
      setrlimit(RLIMIT_FSIZE, &old_limit);
      std::signal(SIGXFSZ, old_handler);
    }
    else
    {
      const larch::wipeable_string given = c.cause == wrong_password ? larch::wipeable_string("wrong") : password;
      error = error_of([&] { w->store_to(new_path, given); });
    }
    EXPECT_EQ(error, c.error);

    EXPECT_EQ(w->get_wallet_file(), old_path);
    EXPECT_EQ(w->get_keys_file_name(), old_path + ".keys");
    EXPECT_EQ(w->get_mms_file(), old_path + ".mms");
    EXPECT_TRUE(w->is_keys_file_locked());
    EXPECT_FALSE(tools::file_locker(old_path + ".keys").locked());
    // The failed move must clear away the files it had already written, under temporary and final
    // names alike.
    EXPECT_EQ(names_in(new_folder), before);
    EXPECT_ANY_THROW(cache_test::open_wallet(new_path, password));
    EXPECT_EQ(note_of(*cache_test::open_wallet(old_path, password)), "before");
    EXPECT_EQ(common_test::temp_folder::read(old_path + ".address.txt"), address);

    // Still the old wallet's object: with the cause gone the move goes through.
    if (c.cause == folder_in_the_way || c.cause == file_in_the_way)
      std::filesystem::remove_all(in_the_way);
    // Uses the same object and not a reopened one, so a failed move must also leave the wallet's
    // names, lock and unsaved changes fit for another try.
    w->store_to(new_path, password);
    EXPECT_EQ(w->get_wallet_file(), new_path);
    EXPECT_FALSE(std::filesystem::exists(old_path));
    EXPECT_FALSE(std::filesystem::exists(old_path + ".keys"));
    EXPECT_EQ(note_of(*cache_test::open_wallet(new_path, password)), "after");
  }
}

TEST(wallet2_store, a_background_wallet_stays_where_it_is)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = full_wallet();
  w->m_is_background_wallet = true;
  try
  {
    w->store_to(dir.path("w"), password);
    FAIL() << "a background wallet was saved elsewhere";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), "Cannot save background wallet files to a different location");
  }
  // The refusal comes before any writing: not even a temporary file is left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
}

TEST(wallet2_store, a_custom_background_password_without_its_key_is_refused)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = full_wallet();
  // The wallet needs a file before its settings change. Without a file name, store() would return
  // without doing anything and the missing key would not be noticed.
  w->store_to(dir.path("w"), password);
  w->m_background_sync_type = tools::wallet2::BackgroundSyncCustomPassword;
  // The key is required whether or not the wallet is syncing at the moment, so both states must
  // give the same error.
  for (const bool syncing : {true, false})
  {
    w->m_background_syncing = syncing;
    try
    {
      w->store();
      FAIL() << "stored without the custom background key";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()), "Custom background key not set");
    }
  }
}

// ---- a store killed at every step -----------------------------------------------------

TEST(wallet2_store, a_store_or_move_killed_after_any_step_leaves_a_wallet_that_opens)
{
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  // Has to match the password the kill program gives its wallet, as do the notes "before" and
  // "after" checked below.
  const larch::wipeable_string kill_password("kill test password");
  for (const std::string mode : {"store", "rewrite", "move"})
  {
    SCOPED_TRACE(mode);
    common_test::temp_folder dir;
    std::string output;
    std::map<long, std::string> outcome;
    ASSERT_TRUE(run_cut_stores(mode, dir.root(), output, outcome)) << "the store never finished: " << output;
    long step = 1;
    for (;; ++step)
    {
      ASSERT_LT(step, 200) << "the store never finished";
      const std::string root = dir.path(std::to_string(step));
      // Looking up a step the program did not report inserts an empty string, which is neither
      // word, so the test stops here with the program's output.
      ASSERT_TRUE(outcome[step] == "killed" || outcome[step] == "finished") << "step " << step << ": " << output;
      // Turns the word into the exit code a shell would show: 0 for a finished run, 128 + 9 = 137
      // for one ended by SIGKILL, signal number 9.
      const int exit_code = outcome[step] == "finished" ? 0 : 128 + 9;
      const std::string old_path = root + "/w";
      const std::string new_path = root + "/sub/dir/w2";
      if (exit_code == 0)
      {
        // Finished: the new state is in place and nothing is left over.
        EXPECT_FALSE(leftover_new_files(root));
        const std::string path = mode == "move" ? new_path : old_path;
        EXPECT_EQ(note_of(*cache_test::open_wallet(path, kill_password)), "after");
        if (mode == "move")
        {
          EXPECT_FALSE(std::filesystem::exists(old_path));
          EXPECT_FALSE(std::filesystem::exists(old_path + ".keys"));
          EXPECT_FALSE(std::filesystem::exists(old_path + ".address.txt"));
          EXPECT_TRUE(std::filesystem::exists(new_path + ".address.txt"));
        }
        break;
      }
      ASSERT_EQ(exit_code, 128 + 9) << "step " << step << ": " << output;

      // Killed: the old wallet or the new one opens whole.
      std::string note;
      // The new place is tried first. In the store and rewrite modes it has no keys file and is
      // skipped. In a move its files may be incomplete, so failing to open there is accepted as
      // long as the old wallet opens.
      for (const std::string &path : {new_path, old_path})
      {
        if (!std::filesystem::exists(path + ".keys"))
          continue;
        try
        {
          note = note_of(*cache_test::open_wallet(path, kill_password));
          break;
        }
        catch (const std::exception &e)
        {
          if (path == old_path)
          {
            ADD_FAILURE() << "step " << step << ": " << path << " does not open: " << e.what();
          }
        }
      }
      // Also catches the case where neither place has a keys file: no wallet was opened then, and
      // the note is still empty.
      EXPECT_TRUE(note == "before" || note == "after") << "step " << step << ": note \"" << note << '"';
    }
    // Enough steps that every stage of the store was cut at least once.
    EXPECT_GT(step, 8);
  }
}

TEST(wallet2_store, a_password_change_killed_after_any_step_opens_under_the_old_or_the_new_password)
{
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  const larch::wipeable_string old_password("kill test password");
  const larch::wipeable_string new_password("changed kill test password");
  common_test::temp_folder dir;
  std::string output;
  std::map<long, std::string> outcome;
  ASSERT_TRUE(run_cut_stores("password", dir.root(), output, outcome)) << "the change never finished: " << output;
  // What the wallet held before the change, which no opening may lose.
  const auto expect_whole = [](tools::wallet2 &w, const std::string &where) {
    EXPECT_EQ(w.balance(0, false), 7000000u) << where;
    ASSERT_EQ(w.m_address_book.size(), 1u) << where;
    EXPECT_EQ(w.m_address_book[0].m_description, "kill test friend") << where;
  };
  long step = 1;
  for (;; ++step)
  {
    ASSERT_LT(step, 200) << "the change never finished";
    ASSERT_TRUE(outcome[step] == "killed" || outcome[step] == "finished") << "step " << step << ": " << output;
    const std::string where = "step " + std::to_string(step);
    const std::string path = dir.path(std::to_string(step)) + "/w";
    if (outcome[step] == "finished")
    {
      EXPECT_FALSE(leftover_new_files(dir.path(std::to_string(step))));
      EXPECT_ANY_THROW(cache_test::open_wallet(path, old_password));
      std::unique_ptr<tools::wallet2> w = cache_test::open_wallet(path, new_password);
      EXPECT_EQ(note_of(*w), "after");
      expect_whole(*w, where);
      break;
    }
    // Killed: the old password opens the wallet as it was, or the new one
    // opens it as the change left it.
    std::string note;
    // The list holds pointers, which lets the check below tell by address which password is being
    // tried. A failure under the old password is passed over; only when the new one fails as well
    // is it reported.
    for (const larch::wipeable_string *pw : {&old_password, &new_password})
    {
      try
      {
        std::unique_ptr<tools::wallet2> w = cache_test::open_wallet(path, *pw);
        note = note_of(*w);
        expect_whole(*w, where);
        // The note must fit the password: a wallet that opens under the old one but already holds
        // "after", or the reverse, is a mixture of two states and fails.
        EXPECT_EQ(note, pw == &old_password ? "before" : "after") << where;
        break;
      }
      catch (const std::exception &e)
      {
        if (pw == &new_password)
          ADD_FAILURE() << where << ": opens under neither password: " << e.what();
      }
    }
  }
  // Enough steps that the keys file and the cache were each cut while written.
  EXPECT_GT(step, 8);
}

// ---- loading -------------------------------------------------------------------------

TEST(wallet2_load_cache, a_missing_cache_starts_empty_with_the_account_address)
{
  common_test::temp_folder dir;
  common_test::log_records records("wallet.wallet2:WARNING", {"wallet.wallet2"});
  struct case_t
  {
    bool use_fs;
  };
  for (const case_t c : {case_t{true}, case_t{false}})
  {
    std::unique_ptr<tools::wallet2> w = full_wallet(dir.path("nothing"));
    cache_test::fill(*w);
    // Cleared so that the check below shows the load filling it in from the account keys, which it
    // has to do itself when no cache supplies the address.
    w->m_account_public_address = {};
    const std::string before = cache_test::bytes_of(w->m_transfers);
    records.take();
    w->load_wallet_cache(c.use_fs, "");
    // With nothing to read, the load leaves the members as they were in memory. Starting empty is
    // therefore a matter of calling it on a fresh wallet, not of the load clearing the old state.
    EXPECT_EQ(cache_test::bytes_of(w->m_transfers), before);
    EXPECT_TRUE(w->m_account_public_address.m_spend_public_key ==
                w->m_account.get_keys().m_account_address.m_spend_public_key);
    EXPECT_EQ(records.messages("wallet.wallet2"),
              std::vector<std::string>{"wallet cache missing: " + dir.path("nothing") +
                                       ", starting with empty blockchain"});
  }
}

TEST(wallet2_load_cache, a_cache_that_cannot_be_read_is_a_read_error)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  // A folder under the cache's name exists but cannot be read as a file. That separates a read
  // error from a missing cache, which is merely logged.
  std::filesystem::create_directories(dir.path("w"));
  std::unique_ptr<tools::wallet2> w = full_wallet(dir.path("w"));
  EXPECT_THROW(w->load_wallet_cache(true), tools::error::file_read_error);
}

TEST(wallet2_load_cache, reads_from_a_buffer_as_from_the_file)
{
  common_test::temp_folder dir;
  std::unique_ptr<tools::wallet2> w = full_wallet();
  cache_test::fill(*w);
  w->store_to(dir.path("w"), password);
  const std::string file = common_test::temp_folder::read(dir.path("w"));

  std::unique_ptr<tools::wallet2> r = wallet_test::make_wallet();
  r->prepare_file_names(dir.path("w"));
  // The keys come first: the cache is decrypted with a key that depends on them and the password,
  // and the address inside it is compared with the account's.
  ASSERT_TRUE(r->load_keys(r->get_keys_file_name(), password));
  // With the cache file gone, the state read below can have come only from the buffer.
  std::filesystem::remove(dir.path("w"));
  r->load_wallet_cache(false, file);
  cache_test::expect_same_cache_state(*w, *r);
}

TEST(wallet2_load_cache, indices_past_the_transfers_fail_unless_the_wallet_never_refreshed)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  struct case_t
  {
    bool key_image; // else an output public key
    bool refreshed;
    const char *message; // empty: loads, with the entry dropped
  };
  const case_t cases[] = {
      {true, true, "Key images cache contains illegal transfer offset: 5 m_transfers.size() = 5"},
      {false, true, "Public keys cache contains illegal transfer offset: 5 m_transfers.size() = 5"},
      {true, false, ""},
      {false, false, ""},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.message);
    const std::string path = dir.path(std::string("w") + (c.key_image ? "k" : "p") + (c.refreshed ? "r" : "n"));
    std::unique_ptr<tools::wallet2> w = full_wallet();
    // Five transfers make 0 to 4 the valid indices, so the 5 stored below is the first one out of
    // range.
    cache_test::fill(*w, 5);
    w->m_has_ever_refreshed_from_node = c.refreshed;
    if (c.key_image)
      w->m_key_images[cache_test::random_value<crypto::key_image>()] = 5;
    else
      w->m_pub_keys[cache_test::random_value<crypto::public_key>()] = 5;
    w->store_to(path, password);
    try
    {
      std::unique_ptr<tools::wallet2> r = cache_test::open_wallet(path, password);
      // Reached only when the wallet opened, so a case that expects an error message fails here.
      // In the other cases the extra entry is gone and the five valid ones remain in each map.
      EXPECT_STREQ(c.message, "");
      EXPECT_EQ(r->m_key_images.size(), 5u);
      EXPECT_EQ(r->m_pub_keys.size(), 5u);
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(wallet2_load_cache, the_cache_of_another_account_does_not_correspond)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  // Same password, so the same cache key: the body decrypts and parses, and
  // only the address inside tells that it belongs to another wallet.
  std::unique_ptr<tools::wallet2> mine = full_wallet();
  mine->store_to(dir.path("mine"), password);
  std::unique_ptr<tools::wallet2> other = full_wallet();
  other->store_to(dir.path("other"), password);
  // The result is one wallet's keys file beside the other's cache.
  std::filesystem::copy_file(dir.path("other"), dir.path("mine"), std::filesystem::copy_options::overwrite_existing);
  try
  {
    cache_test::open_wallet(dir.path("mine"), password);
    FAIL() << "another account's cache was accepted";
  }
  catch (const tools::error::wallet_files_doesnt_correspond &e)
  {
    EXPECT_EQ(e.keys_file(), dir.path("mine.keys"));
    EXPECT_EQ(e.wallet_file(), dir.path("mine"));
  }
}

TEST(wallet2_load_cache, a_cache_under_another_key_fails_every_form_and_leaves_an_unportable_copy)
{
  common_test::temp_folder dir;
  common_test::log_records records("wallet.wallet2:INFO", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = full_wallet();
  w->store_to(dir.path("w"), password);
  const larch::wipeable_string other_password("other password");
  std::unique_ptr<tools::wallet2> stranger = wallet_test::make_full_wallet("", other_password);
  stranger->store_to(dir.path("stranger"), other_password);
  // The keys file still opens with the first password, but the cache beside it was written under
  // the key of the second.
  std::filesystem::copy_file(dir.path("stranger"), dir.path("w"), std::filesystem::copy_options::overwrite_existing);
  const std::string file = common_test::temp_folder::read(dir.path("w"));

  std::unique_ptr<tools::wallet2> r = wallet_test::make_wallet();
  r->prepare_file_names(dir.path("w"));
  ASSERT_TRUE(r->load_keys(r->get_keys_file_name(), password));

  // From a buffer: the same ladder, but no copy is made.
  EXPECT_ANY_THROW(r->load_wallet_cache(false, file));
  EXPECT_FALSE(std::filesystem::exists(dir.path("w.unportable")));

  // Drops what was logged so far, so the messages checked below come from the load that follows
  // and not from the earlier one.
  records.take();
  EXPECT_ANY_THROW(r->load_wallet_cache(true));
  ASSERT_TRUE(std::filesystem::exists(dir.path("w.unportable")));
  EXPECT_EQ(common_test::temp_folder::read(dir.path("w.unportable")), file);
  EXPECT_EQ(wallet_test::file_mode(dir.path("w.unportable")), 0600u);
  const std::vector<std::string> messages = records.messages("wallet.wallet2");
  const auto has = [&](const std::string &m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  };
  // The three messages mark the order of the attempts: decrypt and read the portable form, then an
  // unportable archive, then the data as if it had never been encrypted.
  EXPECT_TRUE(has("Trying to decrypt cache data"));
  EXPECT_TRUE(has("Failed to open portable binary, trying unportable"));
  EXPECT_TRUE(has("Failed to load encrypted cache, trying unencrypted"));
}

TEST(wallet2_load_cache, a_whole_new_cache_under_the_key_is_taken_where_the_main_one_is_not)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  struct case_t
  {
    const char *name;
    bool main_under_another_key; // else no main cache at all
  };
  const case_t cases[] = {
      {"main cache under another key", true},
      {"no main cache", false},
  };
  const larch::wipeable_string other_password("other password");
  std::unique_ptr<tools::wallet2> stranger = wallet_test::make_full_wallet("", other_password);
  stranger->store_to(dir.path("stranger"), other_password);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path(c.main_under_another_key ? "other" : "missing");
    std::unique_ptr<tools::wallet2> w = full_wallet();
    cache_test::fill(*w);
    w->m_tx_notes[crypto::null_hash] = "in the new cache";
    w->store_to(path, password);
    // Recreates the moment between writing the new cache and its rename: complete under ".new",
    // but not yet under the main name.
    std::filesystem::rename(path, path + ".new");
    const std::string new_cache = common_test::temp_folder::read(path + ".new");
    if (c.main_under_another_key)
      std::filesystem::copy_file(dir.path("stranger"), path);

    std::unique_ptr<tools::wallet2> opened;
    try
    {
      opened = cache_test::open_wallet(path, password);
    }
    catch (const std::exception &e)
    {
      ADD_FAILURE() << "does not open: " << e.what();
      continue;
    }
    EXPECT_EQ(note_of(*opened), "in the new cache");
    cache_test::expect_same_cache_state(*w, *opened);
    // It takes the main cache's name, as the store it came from would have.
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    // The same bytes, nonce included, show that the file was renamed and not written again, since
    // a new store would have chosen a fresh nonce.
    EXPECT_EQ(common_test::temp_folder::read(path), new_cache);
    EXPECT_FALSE(std::filesystem::exists(path + ".unportable"));
  }
}

// A wallet may be named after a side file of another: "X.new" is the
// temporary name of X's cache, "X.unportable" the copy kept before its last
// reader. Whatever X does, that wallet's files stay as they are and X never
// reads them. Both wallets have the same password, so that a cache of the
// one reads under the other's key.
TEST(wallet2_store, a_wallet_named_after_a_side_file_keeps_its_files)
{
  common_test::temp_folder dir;
  common_test::log_records records("wallet.wallet2:WARNING", {"wallet.wallet2"});
  const larch::wipeable_string other_password("other password");
  std::unique_ptr<tools::wallet2> stranger = wallet_test::make_full_wallet("", other_password);
  stranger->store_to(dir.path("stranger"), other_password);

  struct case_t
  {
    const char *name;
    const char *other; // the other wallet's name, after X's
    // Does it to X, whose files are made already unless `make_x` is false,
    // and checks what X itself then holds.
    std::function<void(const std::string &x, tools::wallet2 &w)> act;
    bool make_x;
  };
  // Opens inside EXPECT_NO_THROW and checks the pointer before using it, so a wallet that does not
  // open counts as a failure and the checks on the other wallet still run.
  const auto opens_with_note = [&](const std::string &x, const larch::wipeable_string &pw) {
    std::unique_ptr<tools::wallet2> opened;
    EXPECT_NO_THROW(opened = cache_test::open_wallet(x, pw));
    if (opened)
    {
      EXPECT_EQ(note_of(*opened), "X's own");
    }
  };
  const case_t cases[] = {
      {"creation and store", ".new",
       [&](const std::string &x, tools::wallet2 &w) {
         w.store();
         opens_with_note(x, password);
       },
       true},
      {"armoured store", ".new",
       [&](const std::string &x, tools::wallet2 &w) {
         w.m_export_format = tools::wallet2::Ascii;
         w.store();
         opens_with_note(x, password);
       },
       true},
      {"password change", ".new",
       [&](const std::string &x, tools::wallet2 &w) {
         w.change_password(x, password, other_password);
         opens_with_note(x, other_password);
       },
       true},
      {"move onto the name", ".new",
       [&](const std::string &x, tools::wallet2 &w) {
         w.store_to(x, password);
         opens_with_note(x, password);
       },
       false},
      {"open without a cache", ".new",
       [&](const std::string &x, tools::wallet2 &) {
         // X now has keys and no cache, the state in which the previous test takes "X.new" over.
         // Here that name is another wallet's cache, so X must open without a note instead of with
         // the other wallet's.
         std::filesystem::remove(x);
         std::unique_ptr<tools::wallet2> opened;
         EXPECT_NO_THROW(opened = cache_test::open_wallet(x, password));
         if (opened)
         {
           EXPECT_EQ(note_of(*opened), "");
         }
       },
       true},
      {"open of a cache no form reads", ".unportable",
       [&](const std::string &x, tools::wallet2 &) {
         // No form reads the stranger's cache, so loading would normally keep a copy under
         // ".unportable". That name is taken by the other wallet, and the copy has to be skipped
         // with the message checked below.
         std::filesystem::copy_file(dir.path("stranger"), x, std::filesystem::copy_options::overwrite_existing);
         records.take();
         EXPECT_ANY_THROW(cache_test::open_wallet(x, password));
         const std::vector<std::string> messages = records.messages("wallet.wallet2");
         EXPECT_NE(std::find(messages.begin(), messages.end(),
                             "Not copying " + x + " to " + x + ".unportable: that is the cache of another wallet"),
                   messages.end());
       },
       true},
  };
  int round = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.path("round" + std::to_string(round++));
    std::filesystem::create_directories(folder);
    const std::string x = folder + "/X";
    const std::string other = x + c.other;
    {
      // The block ends this wallet's life before X does anything, so its files are compared as
      // they lie on disk, with no open wallet behind them.
      std::unique_ptr<tools::wallet2> o = cache_test::created_wallet(other, password);
      cache_test::fill(*o);
      o->m_tx_notes[crypto::null_hash] = "the other wallet's";
      o->store();
    }
    const std::string other_cache = common_test::temp_folder::read(other);
    const std::string other_keys = common_test::temp_folder::read(other + ".keys");

    // Where X must not exist beforehand, the acting wallet is created as Y and is moved onto X's
    // name by the case itself.
    std::unique_ptr<tools::wallet2> w =
        c.make_x ? cache_test::created_wallet(x, password) : cache_test::created_wallet(folder + "/Y", password);
    w->m_tx_notes[crypto::null_hash] = "X's own";
    if (c.make_x)
      w->store();
    c.act(x, *w);
    w.reset();

    EXPECT_TRUE(common_test::temp_folder::read(other) == other_cache) << "the other wallet's cache changed";
    EXPECT_TRUE(common_test::temp_folder::read(other + ".keys") == other_keys) << "its keys file changed";
    std::unique_ptr<tools::wallet2> opened;
    EXPECT_NO_THROW(opened = cache_test::open_wallet(other, password));
    if (opened)
    {
      EXPECT_EQ(note_of(*opened), "the other wallet's");
    }
    // No temporary name is left over beside either wallet.
    for (const auto &e : std::filesystem::directory_iterator(folder))
    {
      const std::string name = e.path().filename().string();
      // rfind with start 0 tests for a prefix, so for ".new" it accepts "X.new" and "X.new.keys".
      // It would let "X.new1" through as well, which is why that name is ruled out separately.
      EXPECT_TRUE(name == "X" || name == "X.keys" || name == "Y" || name == "Y.keys" || name.rfind("X" + std::string(c.other), 0) == 0)
          << name;
      EXPECT_NE(name, "X.new1");
    }
  }
}

// ---- the index maps and the hash chain ------------------------------------------------

TEST(wallet2_trim_transfer_index_maps, drops_entries_at_or_past_the_count)
{
  std::unique_ptr<tools::wallet2> w = full_wallet();
  for (size_t i = 0; i < 6; ++i)
  {
    w->m_key_images[cache_test::random_value<crypto::key_image>()] = i;
    // Counts down while the key images count up, so the entries to be dropped are inserted first
    // in one map and last in the other. Trimming to 4 must leave indices 0 to 3 in both.
    w->m_pub_keys[cache_test::random_value<crypto::public_key>()] = 5 - i;
  }
  w->trim_transfer_index_maps(4);
  EXPECT_EQ(w->m_key_images.size(), 4u);
  EXPECT_EQ(w->m_pub_keys.size(), 4u);
  for (const auto &e : w->m_key_images)
    EXPECT_LT(e.second, 4u);
  for (const auto &e : w->m_pub_keys)
    EXPECT_LT(e.second, 4u);
  w->trim_transfer_index_maps(0);
  EXPECT_TRUE(w->m_key_images.empty() && w->m_pub_keys.empty());
}

TEST(wallet2_trim_hashchain, keeps_hashes_from_the_first_output_or_the_last_checkpoint)
{
  struct case_t
  {
    uint64_t first_output; // 0: no owned output
    uint64_t checkpoint;   // 0: none
    uint64_t offset;       // after trimming
  };
  // The lower of the two heights decides, and one block before it is kept. Output 5000 with
  // checkpoint 9000 gives offset 4999; output 9500 with checkpoint 9000 gives 8999. With neither,
  // nothing is trimmed.
  const case_t cases[] = {
      {0, 0, 0},
      {5000, 9000, 4999},
      {0, 9000, 8999},
      {9500, 9000, 8999},
      // The chain is shorter than the limit: nothing to trim.
      {0, 20000, 0},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.first_output) + "/" + std::to_string(c.checkpoint));
    std::unique_ptr<tools::wallet2> w = full_wallet();
    for (uint64_t h = 0; h < 10000; ++h)
      w->m_blockchain.push_back(cache_test::random_value<crypto::hash>());
    const crypto::hash last = w->m_blockchain[9999];
    if (c.first_output)
    {
      tools::wallet2::transfer_details td;
      td.m_block_height = c.first_output;
      w->m_transfers.push_back(td);
    }
    if (c.checkpoint)
    {
      // The checkpoint's hash is given as 64 hex digits, that is 32 bytes. It matches no block of
      // the random chain; trimming goes by the height.
      ASSERT_TRUE(w->m_checkpoints.add_checkpoint(c.checkpoint, std::string(64, 'a')));
    }
    w->trim_hashchain();
    EXPECT_EQ(w->m_blockchain.offset(), c.offset);
    // size() counts the trimmed blocks too, so it stays at 10000, and index 9999 still finds the
    // last hash although fewer hashes are stored.
    EXPECT_EQ(w->m_blockchain.size(), 10000u);
    EXPECT_TRUE(w->m_blockchain[9999] == last);
  }
}

TEST(wallet2_trim_hashchain, an_empty_chain_without_a_daemon_stays_empty_and_says_so)
{
  common_test::log_records records("wallet.wallet2:INFO", {"wallet.wallet2"});
  std::unique_ptr<tools::wallet2> w = full_wallet();
  w->m_blockchain.push_back(cache_test::random_value<crypto::hash>());
  w->m_blockchain.push_back(cache_test::random_value<crypto::hash>());
  w->m_blockchain.m_offset = 1000;
  // Leaves an offset of 1000 and no hashes, a chain that knows its height but has no block to
  // continue from. With no daemon to ask for one, trimming must leave it unchanged.
  w->m_blockchain.m_blockchain.clear();
  records.take();
  w->trim_hashchain();
  EXPECT_EQ(w->m_blockchain.offset(), 1000u);
  EXPECT_EQ(w->m_blockchain.size(), 1000u);
  const std::vector<std::string> messages = records.messages("wallet.wallet2");
  // front() and back() need a message to refer to, and two are required so that the first and the
  // last are not the same. Others may come between them.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), "Fixing empty hashchain");
  EXPECT_EQ(messages.back(), "Failed to request block header from daemon, hash chain may be unable to sync till the "
                             "wallet is loaded with a usable daemon");
}

}  // namespace wallet2_cache_test
