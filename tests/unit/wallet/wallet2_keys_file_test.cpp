// The keys file: writing, reading, the settings it keeps, the old format, the
// background wallet's file and the stand-alone password check. The file is
// taken apart here with OpenSSL's PEM reader and libsodium's ChaCha20, not
// with the wallet's own readers.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sodium/crypto_stream_chacha20.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "serialization/keyvalue_serialization_overloads.h"
#include "storages/portable_storage.h"
#include "wallet/wallet_errors.h"
#include "wallet/wiping_json.h"
#include "wallet2_keys_test_support.h"

namespace wallet2_keys_file_test
{
namespace
{
  const larch::wipeable_string password("keys file password");
  const larch::wipeable_string wrong_password("not the password");
  // The PEM name of an armoured keys file. decrypt_file searches for it to tell an armoured file
  // from a binary one, and unarmour accepts a block under no other name.
  const std::string label = "TessaldoVarnickAsciiDataV1";

  // A function-local static, so the key is derived on the first call and shared by the tests after
  // that. It opens only what was written under `password`; a file stored under another key needs
  // that key passed to decrypt_file.
  const crypto::chacha_key &file_key()
  {
    static const crypto::chacha_key key = wallet_test::password_key(password);
    return key;
  }

  bool same(const crypto::secret_key &a, const crypto::secret_key &b)
  {
    return memcmp(a.data, b.data, sizeof(a.data)) == 0;
  }

  // Restores the process-wide display unit that the keys file sets.
  struct decimal_point_guard
  {
    // Resets to 12, not to the value found at construction. As a destructor it also runs when an
    // ASSERT leaves the test early, so a unit such as 9 or 3 does not leak into the tests that
    // follow.
    ~decimal_point_guard() { cryptonote::set_default_decimal_point(12); }
  };

  // ---- an independent reader of the file

  bool unarmour(const std::string &file, std::string &out)
  {
    // The BIO reads straight from the memory of `file` without copying it, so `file` must stay
    // alive and unchanged until BIO_free.
    BIO *b = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    // The name is compared only after PEM_read_bio has returned 1. On failure it may still be
    // null, and building a std::string from a null pointer is undefined.
    const bool ok = PEM_read_bio(b, &name, &header, &data, &len) == 1 && std::string(name) == label;
    if (ok)
      out.assign(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
    // The three buffers were allocated by PEM_read_bio and belong to the caller. OPENSSL_free
    // accepts null, so the same lines serve the success and the failure path.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(b);
    return ok;
  }

  using wallet_test::split_record;

  // Builds the layout that split_record takes apart: the IV, the payload length as a varint, then
  // the payload. The varint carries seven bits a byte, lowest first, with the top bit set while
  // more follow. A length of 300 gives 0xac (0x2c with the top bit) and then 0x02; a length of 20
  // gives the single byte 0x14.
  std::string make_record(const std::string &iv, const std::string &payload)
  {
    std::string r = iv;
    uint64_t n = payload.size();
    // The test sits at the end so that a length of 0 still writes one zero byte; a plain while
    // loop would write no length at all.
    do
    {
      unsigned char b = n & 0x7f;
      n >>= 7;
      if (n)
        b |= 0x80;
      r.push_back(static_cast<char>(b));
    } while (n);
    return r + payload;
  }

  // XOR with the key stream is its own inverse, so the tests use this both to read stored files
  // and to make new ones. This ChaCha20 variant reads 8 bytes from `iv` and 32 from `key` without
  // checking, so callers must supply at least that much.
  std::string xor_chacha20(const std::string &in, const std::string &iv, const unsigned char *key)
  {
    std::string out(in.size(), '\0');
    crypto_stream_chacha20_xor(reinterpret_cast<unsigned char *>(&out[0]),
                               reinterpret_cast<const unsigned char *>(in.data()), in.size(),
                               reinterpret_cast<const unsigned char *>(iv.data()), key);
    return out;
  }

  // The JSON text of a keys file on disk, decrypted under the password's key
  // unless another key is given.
  std::string decrypt_file(const std::string &path, bool *armoured = nullptr, const unsigned char *key = nullptr)
  {
    // An empty string is returned for a file that cannot be unarmoured or split. A wrong key is
    // not noticed here, since a stream cipher has no check of its own: the result is then noise of
    // the same length, and the caller's tests on the text have to catch it.
    std::string bytes = common_test::temp_folder::read(path);
    const bool is_armoured = bytes.find(label) != std::string::npos;
    if (armoured)
      *armoured = is_armoured;
    // The temporary copy keeps input and output apart. Without it `out` would be the very string
    // the BIO points into, overwritten while the BIO is still open.
    if (is_armoured && !unarmour(std::string(bytes), bytes))
      return std::string();
    std::string iv, payload;
    if (!split_record(bytes, iv, payload))
      return std::string();
    return xor_chacha20(payload, iv, key ? key : file_key().data());
  }

  // Secret keys in the clear, taken either from a wallet before it may encrypt them in memory or
  // from a file by keys_in_key_data, so that the two can be compared.
  struct plain_keys
  {
    crypto::secret_key spend;
    crypto::secret_key view;
    size_t multisig_count = 0;
  };

  // The secret keys inside "key_data", decrypted with a key stream built
  // here: the slow hash of the file key and the domain byte 0x6b, then
  // ChaCha20 of zeros under "m_encryption_iv".
  bool keys_in_key_data(const std::string &key_data, plain_keys &out)
  {
    larch::serialization::portable_storage ps;
    if (!ps.load_from_binary({reinterpret_cast<const unsigned char *>(key_data.data()), key_data.size()}))
      return false;
    // The last argument says whether to create a missing section. With false an absent "m_keys"
    // comes back as null and is reported, where plain_account_blob passes true to build the
    // section.
    auto keys = ps.open_section("m_keys", ps.root(), false);
    if (!keys)
      return false;
    std::string spend, view, iv, multisig;
    // The sizes are checked before use because the code below copies exactly 32 bytes for each key
    // and the cipher reads 8 bytes of IV. A shorter entry would be read past its end.
    if (!ps.get_value("m_spend_secret_key", spend, keys) || !ps.get_value("m_view_secret_key", view, keys) ||
        !ps.get_value("m_encryption_iv", iv, keys) || spend.size() != 32 || view.size() != 32 || iv.size() != 8)
      return false;
    // The entry is optional and holds the keys back to back, so 64 bytes count as two. They are
    // counted and not decrypted.
    if (ps.get_value("m_multisig_keys", multisig, keys))
      out.multisig_count = multisig.size() / 32;
    // The hash input is 33 bytes: the 32 of the file key followed by the domain byte. That byte
    // makes the inner key differ from the one that encrypts the file as a whole, although both
    // come from the same password.
    unsigned char input[33];
    memcpy(input, file_key().data(), 32);
    input[32] = 0x6b;
    unsigned char stream_key[32];
    cn_slow_hash(input, sizeof(input), reinterpret_cast<char *>(stream_key), 0, 0, 0);
    // Both keys share one run of the key stream: bytes 0 to 31 cover the spend key and bytes 32 to
    // 63 the view key. Decrypting them separately, or in the other order, would apply the wrong
    // part of the stream.
    const std::string plain = xor_chacha20(spend + view, iv, stream_key);
    memcpy(out.spend.data, plain.data(), 32);
    memcpy(out.view.data, plain.data() + 32, 32);
    return true;
  }

  // The account record is binary and can hold zero bytes, so the string is built with its length;
  // building it from the pointer alone would stop at the first zero. Text that is not a JSON
  // object with a string "key_data" gives an empty result.
  std::string key_data_of(const std::string &json)
  {
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("key_data") || !doc["key_data"].IsString())
      return std::string();
    return std::string(doc["key_data"].GetString(), doc["key_data"].GetStringLength());
  }

  // ---- settings

  void set_distinct_settings(tools::wallet2 &w)
  {
    w.m_seed_language = "English";
    w.m_always_confirm_transfers = false;
    w.m_print_ring_members = true;
    w.m_store_tx_info = false;
    w.m_default_mixin = 15;
    w.m_default_priority = 3;
    w.m_auto_refresh = false;
    w.m_refresh_type = tools::wallet2::RefreshNoCoinbase;
    w.m_refresh_from_block_height = 123456;
    w.m_skip_to_height = 777;
    w.m_confirm_non_default_ring_size = false;
    w.m_max_reorg_depth = 55;
    w.m_min_output_count = 4;
    w.m_min_output_value = 5000;
    w.m_merge_destinations = true;
    w.m_confirm_backlog = false;
    w.m_confirm_backlog_threshold = 9;
    w.m_confirm_export_overwrite = false;
    w.m_auto_low_priority = false;
    w.m_segregate_pre_fork_outputs = false;
    w.m_key_reuse_mitigation2 = false;
    w.m_segregation_height = 4242;
    w.m_ignore_fractional_outputs = false;
    // Larger than 32 bits can hold, so a writer or reader that narrowed the value would be caught.
    w.m_ignore_outputs_above = 1000000000000ull;
    w.m_ignore_outputs_below = 10;
    w.m_track_uses = true;
    w.m_background_sync_type = tools::wallet2::BackgroundSyncReusePassword;
    w.m_show_wallet_name_when_locked = true;
    // Just above 2147483647, the largest signed 32-bit value. Stored through a signed int it would
    // turn into -2147483646, so this shows that the member is handled as unsigned.
    w.m_inactivity_lock_timeout = 2147483650u;
    w.m_setup_background_mining = tools::wallet2::BackgroundMiningNo;
    w.m_subaddress_lookahead_major = 7;
    w.m_subaddress_lookahead_minor = 9;
    w.m_load_deprecated_formats = true;
    w.m_device_name = "default";
    w.m_device_derivation_path = "m/44'/1'";
    w.m_persistent_rpc_client_id = true;
    // A whole number in a float member: it has to be written as -1.0, since the loader refuses an
    // integer in this field.
    w.m_auto_mine_for_rpc_payment_threshold = -1.0f;
    w.m_credits_target = 99;
    w.m_enable_multisig = true;
    // A second, unrelated account, so that the original address and view key differ from the
    // wallet's own and a mix-up of the two shows. The availability flag goes with them: with it
    // set, the loader parses the stored address and fails if it cannot.
    cryptonote::account_base original;
    original.generate();
    w.m_original_keys_available = true;
    w.m_original_address = original.get_keys().m_account_address;
    w.m_original_view_secret_key = original.get_keys().m_view_secret_key;
  }

  // Compares the settings, not the account keys or the multisig lists, which the tests check
  // themselves. EXPECT lets the comparison run on after a mismatch, so one run reports each
  // differing member.
  void expect_same_settings(const tools::wallet2 &a, const tools::wallet2 &b)
  {
// The stringized member is added to the message, so a failure names the setting even where the
// values are bare numbers.
#define SAME(member) EXPECT_EQ(a.member, b.member) << #member
    SAME(m_seed_language);
    SAME(m_key_device_type);
    SAME(m_watch_only);
    SAME(m_multisig);
    SAME(m_multisig_threshold);
    SAME(m_always_confirm_transfers);
    SAME(m_print_ring_members);
    SAME(m_store_tx_info);
    SAME(m_default_mixin);
    SAME(m_default_priority);
    SAME(m_auto_refresh);
    SAME(m_refresh_type);
    SAME(m_refresh_from_block_height);
    SAME(m_skip_to_height);
    SAME(m_confirm_non_default_ring_size);
    SAME(m_ask_password);
    SAME(m_max_reorg_depth);
    SAME(m_min_output_count);
    SAME(m_min_output_value);
    SAME(m_merge_destinations);
    SAME(m_confirm_backlog);
    SAME(m_confirm_backlog_threshold);
    SAME(m_confirm_export_overwrite);
    SAME(m_auto_low_priority);
    SAME(m_nettype);
    SAME(m_segregate_pre_fork_outputs);
    SAME(m_key_reuse_mitigation2);
    SAME(m_segregation_height);
    SAME(m_ignore_fractional_outputs);
    SAME(m_ignore_outputs_above);
    SAME(m_ignore_outputs_below);
    SAME(m_track_uses);
    SAME(m_background_sync_type);
    SAME(m_show_wallet_name_when_locked);
    SAME(m_inactivity_lock_timeout);
    SAME(m_setup_background_mining);
    SAME(m_subaddress_lookahead_major);
    SAME(m_subaddress_lookahead_minor);
    SAME(m_original_keys_available);
    SAME(m_export_format);
    SAME(m_load_deprecated_formats);
    SAME(m_device_name);
    SAME(m_device_derivation_path);
    SAME(m_persistent_rpc_client_id);
    SAME(m_auto_mine_for_rpc_payment_threshold);
    SAME(m_credits_target);
    SAME(m_enable_multisig);
    SAME(m_original_address.m_spend_public_key);
    SAME(m_original_address.m_view_public_key);
#undef SAME
    EXPECT_TRUE(same(a.m_original_view_secret_key, b.m_original_view_secret_key));
  }

  std::unique_ptr<tools::wallet2> make_case_wallet(const std::string &path, tools::wallet2::AskPasswordType ask,
                                                   bool view_only, tools::wallet2::ExportFormat format,
                                                   plain_keys &plain)
  {
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
    w->prepare_file_names(path);
    w->m_account.generate();
    if (view_only)
    {
      // A copy, not a reference: create_from_viewkey rewrites the account that get_keys refers to,
      // so its own arguments would change underneath it.
      const cryptonote::account_keys k = w->m_account.get_keys();
      w->m_account.create_from_viewkey(k.m_account_address, k.m_view_secret_key);
      w->m_watch_only = true;
    }
    set_distinct_settings(*w);
    w->m_ask_password = ask;
    w->m_export_format = format;
    // Taken after the change to view-only, so a view-only case expects the spend key such an
    // account holds, and before setup_keys, after which a full wallet under AskPasswordToDecrypt
    // may hold its spend key encrypted in memory.
    plain.spend = w->m_account.get_keys().m_spend_secret_key;
    plain.view = w->m_account.get_keys().m_view_secret_key;
    w->setup_keys(password);
    return w;
  }

  // Loads the plaintext as if `key` had decrypted it; the wallet is fresh.
  bool load_plaintext(tools::wallet2 &w, const std::string &json)
  {
    // Filled when the account record held plain secret keys, as the old-format test checks on its
    // own buffer. The tests that come through this helper look at the loaded wallet and drop the
    // value.
    boost::optional<crypto::chacha_key> keys_to_encrypt;
    return w.load_keys_plaintext(larch::wipeable_string(json), file_key(), password, keys_to_encrypt);
  }

  // The stored JSON with one member replaced (a null value removes it).
  std::string edit_json(const std::string &json, const char *name, const char *value_json)
  {
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    // RemoveMember does nothing when the name is absent, so the same helper also adds members the
    // file did not have, such as "custom_background_key". The edited member ends up last and
    // others may move, so the result suits a reader that looks members up by name, not a check on
    // their order.
    doc.RemoveMember(name);
    if (value_json)
    {
      rapidjson::Document v(&doc.GetAllocator());
      // The value is parsed as JSON, so the caller picks its type: 5 becomes an integer and "1" in
      // quotes becomes a string. It shares the document's allocator, because the tree that keeps
      // it must also own its memory.
      v.Parse(value_json);
      doc.AddMember(rapidjson::Value(name, doc.GetAllocator()), rapidjson::Value(v, doc.GetAllocator()),
                    doc.GetAllocator());
    }
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> writer(sb);
    doc.Accept(writer);
    return std::string(sb.GetString(), sb.GetSize());
  }
}

// Twelve cases: two formats, three password modes, full and view-only. Each file is first taken
// apart by the helpers above and then loaded by a second wallet, so an error made alike in the
// wallet's writer and reader would still show in the first half.
TEST(wallet2_keys_file, every_format_mode_and_kind_round_trips_through_a_file_read_independently)
{
  common_test::temp_folder dir;
  decimal_point_guard guard;
  int n = 0;
  for (tools::wallet2::ExportFormat format : {tools::wallet2::Binary, tools::wallet2::Ascii})
    for (tools::wallet2::AskPasswordType ask :
         {tools::wallet2::AskPasswordNever, tools::wallet2::AskPasswordOnAction, tools::wallet2::AskPasswordToDecrypt})
      for (bool view_only : {false, true})
      {
        SCOPED_TRACE("export_format " + std::to_string(format) + ", ask_password " + std::to_string(ask) +
                     (view_only ? ", view-only" : ", full"));
        // A new name for each case, so that no case meets a file or a lock left by an earlier one.
        const std::string path = dir.path("w" + std::to_string(n++));
        plain_keys plain;
        std::unique_ptr<tools::wallet2> w = make_case_wallet(path, ask, view_only, format, plain);
        // The unit is process-wide and the writer takes it from there, so it is set to 9 before
        // storing. It goes back to 12 before loading; otherwise the 9 expected after the load
        // could simply be the value left over.
        cryptonote::set_default_decimal_point(9);

        ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
        const std::string first = common_test::temp_folder::read(w->get_keys_file_name());
        // Storing the same wallet again must give other bytes, since a repeated IV under the same
        // key would repeat the key stream. It also writes over an existing file, so the checks on
        // the mode and on the ".new" file cover replacement as well as creation.
        ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
        const std::string second = common_test::temp_folder::read(w->get_keys_file_name());
        EXPECT_NE(first, second);
        EXPECT_EQ(wallet_test::file_mode(w->get_keys_file_name()), 0600u);
        EXPECT_FALSE(std::filesystem::exists(w->get_keys_file_name() + ".new"));

        bool armoured = false;
        const std::string json = decrypt_file(w->get_keys_file_name(), &armoured);
        EXPECT_EQ(armoured, format == tools::wallet2::Ascii);
        // rfind with position 0 can match only at the start, so this is a starts-with test. Here
        // it also proves the decryption: under a wrong key the text would be noise.
        EXPECT_EQ(json.rfind("{\"key_data\":\"", 0), 0u) << json.substr(0, 40);
        EXPECT_NE(json.find("\"encrypted_secret_keys\":1,"), std::string::npos);
        EXPECT_NE(json.find("\"auto_mine_for_rpc_payment\":-1.0,"), std::string::npos);
        EXPECT_NE(json.find("\"default_decimal_point\":9,"), std::string::npos);
        EXPECT_NE(json.find("\"inactivity_lock_timeout\":2147483650,"), std::string::npos);
        // The wallet is not multisig, and for such a wallet the lists are left out instead of
        // being written empty.
        EXPECT_EQ(json.find("multisig_signers"), std::string::npos);
        // The members keep the writer's order.
        EXPECT_LT(json.find("\"seed_language\""), json.find("\"key_on_device\""));
        EXPECT_LT(json.find("\"nettype\""), json.find("\"segregate_pre_fork_outputs\""));
        EXPECT_LT(json.find("\"device_derivation_path\""), json.find("\"original_address\""));
        EXPECT_LT(json.find("\"credits_target\""), json.find("\"enable_multisig\""));
        plain_keys stored;
        // The secret keys carry their own encryption inside the already encrypted file, in each
        // password mode and for view-only wallets too. "encrypted_secret_keys":1 in the text above
        // announces it.
        ASSERT_TRUE(keys_in_key_data(key_data_of(json), stored));
        EXPECT_TRUE(same(stored.spend, plain.spend));
        EXPECT_TRUE(same(stored.view, plain.view));
        EXPECT_EQ(stored.multisig_count, 0u);

        // Storing leaves the keys file locked by `w`. The lock is given up here so that the second
        // wallet can take it.
        w->unlock_keys_file();
        cryptonote::set_default_decimal_point(12);
        std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet();
        loaded->prepare_file_names(path);
        ASSERT_TRUE(loaded->load_keys(loaded->get_keys_file_name(), password));
        expect_same_settings(*w, *loaded);
        EXPECT_EQ(cryptonote::get_default_decimal_point(), 9u);
        EXPECT_FALSE(loaded->m_is_old_file_format);
        EXPECT_FALSE(loaded->m_is_background_wallet);
        // The cache key is not read from a setting compared above, so it is checked separately:
        // both wallets must arrive at the same 32 bytes from the same password.
        EXPECT_EQ(memcmp(loaded->m_cache_key.data(), w->m_cache_key.data(), 32), 0);
        // After a load the spend key stays encrypted in memory only for a full wallet under
        // AskPasswordToDecrypt. There it must differ from the plain key; in the other five of the
        // six pairs of mode and kind it must equal it.
        const bool protected_state = ask == tools::wallet2::AskPasswordToDecrypt && !view_only;
        EXPECT_EQ(same(loaded->m_account.get_keys().m_spend_secret_key, plain.spend), !protected_state);
        {
          // The second argument says whether there is anything to unlock, so the same lines work
          // for both states. The keys are readable while the unlocker lives, which is why the
          // comparisons stand inside its block.
          tools::wallet_keys_unlocker unlocker(*loaded, protected_state, password);
          EXPECT_TRUE(same(loaded->m_account.get_keys().m_spend_secret_key, plain.spend));
          EXPECT_TRUE(same(loaded->m_account.get_keys().m_view_secret_key, plain.view));
        }
      }
}

TEST(wallet2_keys_file, multisig_lists_and_the_custom_background_key_round_trip)
{
  common_test::temp_folder dir;
  decimal_point_guard guard;
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("m"), password);
  w->m_multisig = true;
  w->m_multisig_threshold = 2;
  w->m_multisig_rounds_passed = 1;
  // Two signers but a single derivation: with unequal lengths, lists that were swapped or read
  // twice could not compare equal.
  for (int i = 0; i < 2; ++i)
  {
    cryptonote::account_base a;
    a.generate();
    w->m_multisig_signers.push_back(a.get_keys().m_account_address.m_spend_public_key);
  }
  w->m_multisig_derivations.push_back(w->m_multisig_signers[0]);
  crypto::chacha_key custom;
  crypto::generate_random_bytes_thread_safe(custom.size(), custom.data());
  // The key and the mode belong together. In another mode the loader treats the field as
  // unexpected, and in this mode it fails if the field is missing.
  w->m_background_sync_type = tools::wallet2::BackgroundSyncCustomPassword;
  w->m_custom_background_key = custom;
  ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
  const std::string json = decrypt_file(w->get_keys_file_name());
  EXPECT_NE(json.find("\"multisig_rounds_passed\":1,"), std::string::npos);
  EXPECT_NE(json.find("\"custom_background_key\":\""), std::string::npos);
  w->unlock_keys_file();

  std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet();
  loaded->prepare_file_names(dir.path("m"));
  ASSERT_TRUE(loaded->load_keys(loaded->get_keys_file_name(), password));
  EXPECT_TRUE(loaded->m_multisig);
  EXPECT_EQ(loaded->m_multisig_threshold, 2u);
  EXPECT_EQ(loaded->m_multisig_rounds_passed, 1u);
  EXPECT_EQ(loaded->m_multisig_signers, w->m_multisig_signers);
  EXPECT_EQ(loaded->m_multisig_derivations, w->m_multisig_derivations);
  // ASSERT and not EXPECT, because the next line dereferences the optional and must not run when
  // it is empty.
  ASSERT_TRUE(loaded->m_custom_background_key);
  EXPECT_EQ(memcmp(loaded->m_custom_background_key->data(), custom.data(), 32), 0);
}

TEST(wallet2_keys_file, a_wrong_password_fails_and_leaves_the_display_unit)
{
  common_test::temp_folder dir;
  decimal_point_guard guard;
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("w"), password);
  ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
  // Differs from the 12 that was in force when the file was stored, so a load that applied
  // settings before it had accepted the password would be seen to change it.
  cryptonote::set_default_decimal_point(6);
  std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet();
  loaded->prepare_file_names(dir.path("w"));
  EXPECT_THROW(loaded->load_keys(loaded->get_keys_file_name(), wrong_password), tools::error::invalid_password);
  EXPECT_EQ(cryptonote::get_default_decimal_point(), 6u);
  // Noise from a wrong key is not JSON, and neither is an old-format account, so the two look
  // alike at first. The failed attempt must not leave the wallet marked as old.
  EXPECT_FALSE(loaded->m_is_old_file_format);
  // A file that is not there is told apart from a wrong password by the type of the error.
  EXPECT_THROW(loaded->load_keys(dir.path("absent.keys"), password), tools::error::file_read_error);
}

TEST(wallet2_keys_file, any_truncation_or_one_extra_byte_is_a_damaged_record)
{
  common_test::temp_folder dir;
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("w"), password);
  ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
  const std::string bytes = common_test::temp_folder::read(w->get_keys_file_name());
  std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet();
  // The same message is required whatever the position of the cut. Other exceptions are caught and
  // reported with the size, so one bad length does not end the loop and hide the rest.
  auto expect_damaged = [&](const std::string &buf) {
    try
    {
      loaded->load_keys_buf(buf, password);
      ADD_FAILURE() << "accepted " << buf.size() << " bytes";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_STREQ(e.what(), "internal error: failed to deserialize keys buffer") << buf.size();
    }
    catch (const std::exception &e)
    {
      ADD_FAILURE() << buf.size() << " bytes: " << e.what();
    }
  };
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  // Starts at the empty buffer and stops one byte short of the whole file. The cuts therefore fall
  // inside the 8-byte IV, inside the length and inside the payload in turn.
  for (size_t n = 0; n < bytes.size(); ++n)
    expect_damaged(bytes.substr(0, n));
  // A payload followed by one more byte is damaged too: the record has to end exactly where its
  // length says.
  expect_damaged(bytes + '\0');
  // A length whose last byte asks for another is not a length of 0: the
  // record is cut off, whatever the value bits of the length were.
  const std::string iv = bytes.substr(0, sizeof(crypto::chacha_iv));
  // In 0x80 the seven value bits are 0 and the top bit asks for another byte, while in 0xff the
  // value bits are all set. Both ends of the range must be refused alike.
  for (const std::string &length : {std::string("\x80"), std::string("\x80\x80"), std::string("\xff\xff")})
    expect_damaged(iv + length);
}

// Whatever a file decrypts to goes through the JSON reader: nesting of any
// depth must fail as a shallow text of the same shape does, and no step of
// the failed opening may write.
TEST(wallet2_keys_file, a_payload_nested_a_million_deep_fails_as_a_shallow_one_does)
{
  common_test::temp_folder dir;
  decimal_point_guard guard;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  hw::device &hwdev = hw::get_device("default");
  crypto::chacha_key background_key;
  tools::derive_background_keys_file_key(password, background_key, 1);

  // The wallet's own error for the opening, named with its kind.
  auto failure_of = [](const std::function<bool()> &open) -> std::string {
    try
    {
      return open() ? "opened" : "refused";
    }
    catch (const tools::error::invalid_password &e)
    {
      return std::string("invalid_password: ") + e.what();
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      return std::string("wallet_internal_error: ") + e.what();
    }
    catch (const std::exception &e)
    {
      return std::string("other: ") + e.what();
    }
  };
  // Every file of the folder with its bytes and time of change.
  auto folder_state = [&] {
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> state;
    for (const auto &entry : std::filesystem::directory_iterator(dir.root()))
      state[entry.path().string()] = {common_test::temp_folder::read(entry.path().string()),
                                      std::filesystem::last_write_time(entry.path())};
    return state;
  };

  struct case_t
  {
    const char *what;
    size_t depth;
    bool closed;          // the brackets are closed again: a JSON array
    bool background_key;  // encrypted under the background file key, not the password's
    const char *expected;
  };
  const char *const not_an_account = "invalid_password: invalid password";
  const char *const not_an_object = "wallet_internal_error: invalid password";
  // A closed text is valid JSON but not an object. Under the password's key it is passed over and
  // the background key is tried, which turns it into noise that is no account either. Under the
  // background key it is the text finally read, so the complaint is that it is no object. An open
  // text does not parse under either key and fails as an account.
  const case_t cases[] = {
    {"ten deep, closed", 10, true, false, not_an_account},
    {"a million deep, closed", 1000000, true, false, not_an_account},
    {"ten deep, open", 10, false, false, not_an_account},
    {"a million deep, open", 1000000, false, false, not_an_account},
    // The text found under the background key is the one read in the end.
    {"ten deep, closed, background key", 10, true, true, not_an_object},
    {"a million deep, closed, background key", 1000000, true, true, not_an_object},
    {"ten deep, open, background key", 10, false, true, not_an_account},
    {"a million deep, open, background key", 1000000, false, true, not_an_account},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Depth 10 gives 20 characters when closed and 10 when open. A million closed gives 2000000
    // bytes, whose length make_record writes as 0x80 0x89 0x7a.
    const std::string text = std::string(c.depth, '[') + std::string(c.closed ? c.depth : 0, ']');
    const std::string iv(8, '\x42');
    const unsigned char *key =
        c.background_key ? reinterpret_cast<const unsigned char *>(background_key.data()) : file_key().data();
    // The same name is written again for each case, so the folder is recorded after this write and
    // not once before the loop.
    const std::string path = dir.write("deep.keys", make_record(iv, xor_chacha20(text, iv, key)));
    const auto before = folder_state();

    std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet();
    loaded->prepare_file_names(dir.path("deep"));
    EXPECT_EQ(failure_of([&] { return loaded->load_keys(path, password); }), c.expected);
    crypto::secret_key spend;
    // The password check and the device query report such a file by returning false, where the
    // wallet's load throws. An exception from either would fail the test.
    EXPECT_FALSE(tools::wallet2::verify_password(path, password, false, hwdev, 1, spend));
    hw::device::device_type type;
    EXPECT_FALSE(tools::wallet2::query_device(type, path, password, 1));
    // Compared after all three readers have run, so a write by one of them is enough to fail the
    // case.
    EXPECT_TRUE(folder_state() == before);
  }
}

TEST(wallet2_keys_file, a_file_of_another_network_is_refused_by_name)
{
  common_test::temp_folder dir;
  std::unique_ptr<tools::wallet2> w =
      wallet_test::make_full_wallet(dir.path("t"), password, tools::wallet2::AskPasswordToDecrypt, cryptonote::TESTNET);
  ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
  std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet(cryptonote::MAINNET);
  loaded->prepare_file_names(dir.path("t"));
  try
  {
    loaded->load_keys(loaded->get_keys_file_name(), password);
    FAIL() << "opened";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_STREQ(e.what(), "Testnet wallet cannot be opened as mainnet wallet");
  }
}

TEST(wallet2_keys_file, members_of_the_wrong_type_or_missing_fail_with_their_reason)
{
  common_test::temp_folder dir;
  decimal_point_guard guard;
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("w"), password);
  ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
  // The cases start from the text of a real file, so each edit is the one thing that can make the
  // loader complain. The assertion after it stops the test early if there is no text to edit.
  const std::string json = decrypt_file(w->get_keys_file_name());
  ASSERT_FALSE(json.empty());

  struct case_t
  {
    const char *what;
    std::string plaintext;
    bool result;
    const char *log; // an error or warning line that must appear, or null
  };
  // Mode 2 requires a custom key and the base text has none. By itself this is therefore the case
  // of the missing key, and with a field added it is the base for the key of 31 bytes.
  const std::string bg2 = edit_json(json, "background_sync_type", "2");
  const case_t cases[] = {
    {"refresh type out of range", edit_json(json, "refresh_type", "7"), true,
     "Unknown refresh-type value (7), using default"},
    {"integer auto-mine threshold", edit_json(json, "auto_mine_for_rpc_payment", "5"), false,
     "Field auto_mine_for_rpc_payment found in JSON, but not Double"},
    {"multisig without threshold", edit_json(edit_json(json, "multisig", "1"), "multisig_threshold", nullptr), false,
     "Field multisig_threshold not found in JSON"},
    {"multisig signers that do not parse",
     edit_json(edit_json(json, "multisig", "1"), "multisig_signers", "\"\\u0001xy\""), false,
     "Field multisig_signers found in JSON, but failed to parse"},
    // A count whose last byte asks for another: the list is cut off, not empty.
    {"multisig signers that end inside their count",
     edit_json(edit_json(json, "multisig", "1"), "multisig_signers", "\"\x80\""), false,
     "Field multisig_signers found in JSON, but failed to parse"},
    {"multisig derivations that end inside their count",
     edit_json(edit_json(edit_json(json, "multisig", "1"), "multisig_signers", "\"\\u0000\""),
               "multisig_derivations", "\"\x80\""),
     false, "Field multisig_derivations found in JSON, but failed to parse"},
    {"no key data", edit_json(json, "key_data", nullptr), false, "Field key_data not found in JSON"},
    {"string flag", edit_json(json, "watch_only", "\"1\""), false, "Field watch_only found in JSON, but not Int"},
    {"custom key of 31 bytes", edit_json(bg2, "custom_background_key", "\"0123456789012345678901234567890\""), false,
     "Field custom_background_key found in JSON, but not correct length"},
    {"custom key missing", bg2, false, "Field custom_background_key not found in JSON"},
    {"custom key without custom mode",
     edit_json(json, "custom_background_key", "\"01234567890123456789012345678901\""), true,
     "Unexpected field custom_background_key found in JSON"},
    {"original address that does not parse",
     edit_json(edit_json(json, "original_keys_available", "1"), "original_address", "\"nope\""), false,
     "Failed to parse original_address from JSON"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Recorded from WARNING upward, because the cases that still load are reported as warnings
    // while the refusals may be errors.
    common_test::log_records records("wallet.wallet2:WARNING", {"wallet.wallet2"});
    std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet();
    loaded->prepare_file_names(dir.path("w"));
    EXPECT_EQ(load_plaintext(*loaded, c.plaintext), c.result);
    const std::vector<std::string> lines = records.messages("wallet.wallet2");
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(c.log)), lines.end());
    if (c.result && std::string(c.what) == "refresh type out of range")
    {
      EXPECT_EQ(loaded->m_refresh_type, tools::wallet2::RefreshOptimizeCoinbase);
    }
  }

  // Handled apart from the table because text that is JSON but no object makes the load throw,
  // while a bad member makes it return false.
  std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet();
  try
  {
    load_plaintext(*loaded, "[1]");
    ADD_FAILURE() << "a JSON array was taken";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_STREQ(e.what(), "invalid password");
  }
  // 5 is not a unit that can be set, so the load throws. The unit must then still be the 3 set
  // here, not 5 and not the default 12.
  cryptonote::set_default_decimal_point(3);
  EXPECT_THROW(load_plaintext(*loaded, edit_json(json, "default_decimal_point", "5")), std::runtime_error);
  EXPECT_EQ(cryptonote::get_default_decimal_point(), 3u);

  // Absent members take their defaults; a device name set beforehand stays,
  // a derivation path set beforehand goes.
  std::string bare = json;
  // "default_decimal_point" is removed as well while the unit stands at 3 from the step before, so
  // the 12 expected below must have been set by the load and not merely left alone.
  for (const char *name : {"device_name", "device_derivation_path", "always_confirm_transfers", "print_ring_members",
                           "auto_mine_for_rpc_payment", "inactivity_lock_timeout", "default_decimal_point"})
    bare = edit_json(bare, name, nullptr);
  std::unique_ptr<tools::wallet2> defaults = wallet_test::make_wallet();
  defaults->m_device_derivation_path = "m/0";
  ASSERT_TRUE(load_plaintext(*defaults, bare));
  EXPECT_EQ(defaults->m_device_name, "default");
  EXPECT_EQ(defaults->m_device_derivation_path, "");
  EXPECT_TRUE(defaults->m_always_confirm_transfers);
  EXPECT_TRUE(defaults->m_print_ring_members);
  EXPECT_EQ(defaults->m_auto_mine_for_rpc_payment_threshold, FLT_MAX);
  EXPECT_EQ(defaults->m_inactivity_lock_timeout, 90u);
  EXPECT_EQ(cryptonote::get_default_decimal_point(), 12u);
  std::unique_ptr<tools::wallet2> preset = wallet_test::make_wallet();
  preset->m_device_name = "default:x";
  // This loads the full text, not the stripped one, so the name set beforehand has to win over the
  // one stored in the file.
  ASSERT_TRUE(load_plaintext(*preset, json));
  EXPECT_EQ(preset->m_device_name, "default:x");
}

TEST(wallet2_keys_file, an_account_on_a_device_is_checked_against_the_device)
{
  common_test::temp_folder dir;
  // One device object registered for the whole process and shared by the cases. Its counters and
  // canned answers persist, hence the reset before each case and again at the end of the test.
  wallet_test::test_device &device = wallet_test::registered_test_device();
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("d"), password);
  // The type marks the account as living on a device, and the name is what the loading wallet
  // finds the device by. Both are set before storing, since the loading wallet learns them from
  // the file.
  w->m_key_device_type = hw::device::device_type::LEDGER;
  w->m_device_name = "keys-file-test";
  ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
  w->unlock_keys_file();

  struct case_t
  {
    const char *what;
    bool init;
    bool same_address;
    // Only the beginning is compared, because the message may go on after the part given here.
    const char *error_prefix; // null: loads
  };
  const case_t cases[] = {
    {"matching device", true, true, nullptr},
    {"device that does not start", false, true, "Could not initialize the device keys-file-test"},
    {"device of another wallet", true, false, "Device wallet does not match wallet address."},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    device.reset();
    device.init_result = c.init;
    device.has_address = true;
    cryptonote::account_base other;
    other.generate();
    // The device reports either the address in the file or that of an unrelated account. In the
    // case that fails to start the address does match, so the failure can come only from the
    // start.
    device.address = c.same_address ? w->m_account.get_keys().m_account_address : other.get_keys().m_account_address;
    std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet();
    loaded->prepare_file_names(dir.path("d"));
    if (!c.error_prefix)
    {
      ASSERT_TRUE(loaded->load_keys(loaded->get_keys_file_name(), password));
      // Compares object addresses: the loaded account must refer to the registered test device
      // itself, not to the software default.
      EXPECT_EQ(&loaded->m_account.get_keys().get_device(), &device);
      EXPECT_EQ(device.init_calls, 1);
      EXPECT_EQ(device.connect_calls, 1);
      // Both pairs go through the device.
      EXPECT_EQ(device.verified.size(), 2u);
      continue;
    }
    try
    {
      loaded->load_keys(loaded->get_keys_file_name(), password);
      ADD_FAILURE() << "loaded";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()).rfind(c.error_prefix, 0), 0u) << e.what();
    }
  }
  device.reset();
}

namespace
{
  // An account blob with plain keys in the portable storage the old layout
  // carried alone, encrypted with ChaCha8 under the password's key. The
  // creation time is stored as `created`.
  template <class T = uint64_t>
  std::string plain_account_blob(const cryptonote::account_base &account, T created = 1400000000)
  {
    namespace kv = larch::serialization;
    const cryptonote::account_keys &k = account.get_keys();
    kv::portable_storage ps;
    auto keys = ps.open_section("m_keys", ps.root(), true);
    auto address = ps.open_section("m_account_address", keys, true);
    kv::serialize_t_val_as_blob(k.m_account_address.m_spend_public_key, ps, address, "m_spend_public_key");
    kv::serialize_t_val_as_blob(k.m_account_address.m_view_public_key, ps, address, "m_view_public_key");
    kv::serialize_t_val_as_blob(k.m_spend_secret_key, ps, keys, "m_spend_secret_key");
    kv::serialize_t_val_as_blob(k.m_view_secret_key, ps, keys, "m_view_secret_key");
    ps.set_value("m_creation_timestamp", created, ps.root());
    larch::byte_slice blob;
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns a string.
    EXPECT_TRUE(ps.store_to_binary(blob, 1024));
    return std::string(reinterpret_cast<const char *>(blob.data()), blob.size());
  }

  // The settings object of a keys file that holds the account blob alone.
  std::string json_of_blob(const std::string &blob)
  {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> writer(sb);
    writer.StartObject();
    writer.Key("key_data");
    // The length is passed because the blob is binary and may contain zero bytes. The object has
    // no "encrypted_secret_keys" member, which tells the loader that the keys inside are plain.
    writer.String(blob.data(), static_cast<rapidjson::SizeType>(blob.size()));
    writer.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
  }

  // Here the payload is the account record itself, with no JSON around it, under ChaCha8. Newer
  // files wrap the record in a JSON object and use ChaCha20, so decrypt_file cannot read this one.
  std::string old_format_file(const cryptonote::account_base &account)
  {
    const std::string plain = plain_account_blob(account);
    crypto::chacha_iv iv = crypto::rand<crypto::chacha_iv>();
    std::string payload(plain.size(), '\0');
    crypto::chacha8(plain.data(), plain.size(), file_key(), iv, &payload[0]);
    return make_record(std::string(reinterpret_cast<const char *>(iv.data), 8), payload);
  }
}

TEST(wallet2_keys_file, an_old_format_file_opens_and_is_rewritten_in_the_current_format)
{
  common_test::temp_folder dir;
  decimal_point_guard guard;
  cryptonote::account_base account;
  account.generate();
  const std::string path = dir.write("old.keys", old_format_file(account));

  cryptonote::set_default_decimal_point(6);
  std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
  w->prepare_file_names(dir.path("old"));
  // Set to true so that the false expected after the load must come from the load. The unit is
  // moved to 6 above for the same reason.
  w->m_print_ring_members = true;
  ASSERT_TRUE(w->load_keys(path, password));
  EXPECT_TRUE(w->m_is_old_file_format);
  // An old file has its own set of defaults. Ring members and confirmation are off and the
  // threshold is -1, while a JSON file that merely lacks these members gets true, true and
  // FLT_MAX. Keep the two sets apart when changing either.
  EXPECT_FALSE(w->m_print_ring_members);
  EXPECT_FALSE(w->m_always_confirm_transfers);
  EXPECT_EQ(w->m_auto_mine_for_rpc_payment_threshold, -1.0f);
  EXPECT_EQ(w->m_ask_password, tools::wallet2::AskPasswordToDecrypt);
  EXPECT_EQ(cryptonote::get_default_decimal_point(), 12u);
  // The rewrite kept the lock, now on the new file.
  EXPECT_TRUE(w->is_keys_file_locked());

  // decrypt_file works with ChaCha20, so readable JSON at the same path proves that opening the
  // wallet replaced the old ChaCha8 file.
  const std::string json = decrypt_file(path);
  EXPECT_EQ(json.rfind("{\"key_data\":\"", 0), 0u);
  EXPECT_NE(json.find("\"encrypted_secret_keys\":1,"), std::string::npos);
  w->unlock_keys_file();

  std::unique_ptr<tools::wallet2> again = wallet_test::make_wallet();
  again->prepare_file_names(dir.path("old"));
  ASSERT_TRUE(again->load_keys(path, password));
  EXPECT_FALSE(again->m_is_old_file_format);
  // The rewritten file keeps the mode that asks for the password to decrypt, so the spend key has
  // to be unlocked before it can be compared.
  tools::wallet_keys_unlocker unlocker(*again, true, password);
  EXPECT_TRUE(same(again->m_account.get_keys().m_spend_secret_key, account.get_keys().m_spend_secret_key));
  EXPECT_TRUE(same(again->m_account.get_keys().m_view_secret_key, account.get_keys().m_view_secret_key));

  // Loading from a buffer alone writes nothing back.
  const std::string before = common_test::temp_folder::read(path);
  std::unique_ptr<tools::wallet2> from_buffer = wallet_test::make_wallet();
  boost::optional<crypto::chacha_key> keys_to_encrypt;
  ASSERT_TRUE(from_buffer->load_keys_buf(old_format_file(account), password, keys_to_encrypt));
  // The buffer held plain keys, and this value tells the caller that they still have to be
  // encrypted. load_keys_buf has no path, so the rewrite seen above must be the work of load_keys.
  EXPECT_TRUE(keys_to_encrypt);
  EXPECT_EQ(common_test::temp_folder::read(path), before);
}

// Every reader of the account record refuses an entry that does not convert,
// and the refusal is logged where the record's own load failure is.
TEST(wallet2_keys_file, an_account_entry_that_does_not_convert_is_logged_under_serialization)
{
  common_test::temp_folder dir;
  decimal_point_guard guard;
  cryptonote::account_base account;
  account.generate();
  // A creation time of -1 stored as a signed entry, which the unsigned field cannot take. The rest
  // of the record is sound, so the refusal must come from this entry.
  const std::string json = json_of_blob(plain_account_blob(account, int64_t(-1)));
  const crypto::chacha_iv iv = crypto::rand<crypto::chacha_iv>();
  const std::string iv_bytes(reinterpret_cast<const char *>(iv.data), sizeof(iv.data));
  const std::string path =
      dir.write("negative.keys", make_record(iv_bytes, xor_chacha20(json, iv_bytes, file_key().data())));
  const std::string refusal =
      "unexpected int value with signed storage value less than 0, and unsigned receiver value";

  struct case_t
  {
    const char *reader;
    std::function<void()> read;
  };
  // The same bad record reaches three readers that report it differently: the load throws, and the
  // password check and the device query return false. What has to match is where the refusal is
  // logged.
  const case_t cases[] = {
    {"the wallet's load",
     [&] {
       std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
       EXPECT_THROW(load_plaintext(*w, json), tools::error::invalid_password);
     }},
    {"the password check",
     [&] {
       crypto::secret_key spend;
       EXPECT_FALSE(tools::wallet2::verify_password(path, password, false, hw::get_device("default"), 1, spend));
     }},
    {"the device query",
     [&] {
       hw::device::device_type type;
       EXPECT_FALSE(tools::wallet2::query_device(type, path, password, 1));
     }},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.reader);
    // Besides "serialization" the other categories where the message might turn up are recorded
    // too. A line logged under a wrong one then appears in the result instead of just being
    // absent.
    common_test::log_records records("*:ERROR", {"default", "serialization", "account", "wallet.wallet2"});
    c.read();
    std::vector<std::string> categories;
    for (const common_test::record &r : records.take())
      if (r.message == refusal || r.message == "Exception on unserializing: " + refusal)
        categories.push_back(r.category);
    // Two lines are expected, the bare refusal and the same text behind "Exception on
    // unserializing: ". Comparing the whole list also catches a duplicate line or a second attempt
    // at the record.
    EXPECT_EQ(categories, (std::vector<std::string>{"serialization", "serialization"}));
  }
}

TEST(wallet2_verify_password, checks_files_of_every_kind_without_a_wallet)
{
  common_test::temp_folder dir;
  hw::device &hwdev = hw::get_device("default");
  std::unique_ptr<tools::wallet2> full = wallet_test::make_full_wallet(dir.path("full"), password);
  crypto::secret_key spend;
  {
    // The wallet may hold its spend key encrypted in memory, so the key to expect is copied while
    // it is unlocked.
    tools::wallet_keys_unlocker unlocker(*full, true, password);
    spend = full->m_account.get_keys().m_spend_secret_key;
  }
  ASSERT_TRUE(full->store_keys(full->get_keys_file_name(), password));
  // The third argument stores the file as view-only. The background file further down sets the
  // fourth one instead and is given a ready key in place of a password.
  ASSERT_TRUE(full->store_keys(dir.path("view.keys"), password, true));
  const larch::wipeable_string background_password("background password");
  crypto::chacha_key background_key;
  tools::derive_background_keys_file_key(background_password, background_key, 1);
  ASSERT_TRUE(full->store_keys(dir.path("bg.keys"), background_key, false, true));
  cryptonote::account_base old_account;
  old_account.generate();
  const std::string old_path = dir.write("old.keys", old_format_file(old_account));

  struct case_t
  {
    const char *what;
    std::string file;
    larch::wipeable_string password;
    bool no_spend_key;
    bool result;
    const crypto::secret_key *spend; // null: the all-zero key
  };
  // Asked for the spend key, a view-only file fails although the password is right. A background
  // file has no spend key either, yet it passes and yields the zero key. With the view key alone
  // asked for, a full file also gives back zero and not its spend key.
  const case_t cases[] = {
    {"right password", full->get_keys_file_name(), password, false, true, &spend},
    {"wrong password", full->get_keys_file_name(), wrong_password, false, false, nullptr},
    {"right password, view key only", full->get_keys_file_name(), password, true, true, nullptr},
    {"view-only file, view key only", dir.path("view.keys"), password, true, true, nullptr},
    {"view-only file, spend key asked", dir.path("view.keys"), password, false, false, nullptr},
    {"background file", dir.path("bg.keys"), background_password, false, true, nullptr},
    {"old format", old_path, password, false, true, &old_account.get_keys().m_spend_secret_key},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    crypto::secret_key out;
    // Filled with a pattern so that an output left untouched cannot pass for the zero key. The
    // check must clear it even when it returns false.
    memset(out.data, 0x55, sizeof(out.data));
    EXPECT_EQ(tools::wallet2::verify_password(c.file, c.password, c.no_spend_key, hwdev, 1, out), c.result);
    EXPECT_TRUE(same(out, c.spend ? *c.spend : crypto::secret_key()));
  }

  // The wallet's own check reads its keys file while holding the lock.
  ASSERT_TRUE(full->is_keys_file_locked());
  crypto::secret_key out;
  EXPECT_TRUE(full->verify_password(password, out));
  EXPECT_TRUE(same(out, spend));
  EXPECT_FALSE(full->verify_password(wrong_password));
  EXPECT_TRUE(full->is_keys_file_locked());

  // Starts as a type the file does not have, so SOFTWARE afterwards shows that the query wrote the
  // answer.
  hw::device::device_type type = hw::device::device_type::LEDGER;
  EXPECT_TRUE(tools::wallet2::query_device(type, full->get_keys_file_name(), password, 1));
  EXPECT_EQ(type, hw::device::device_type::SOFTWARE);
  EXPECT_FALSE(tools::wallet2::query_device(type, full->get_keys_file_name(), wrong_password, 1));
  EXPECT_THROW(tools::wallet2::query_device(type, dir.path("missing.keys"), password, 1), tools::error::file_read_error);
  // Four bytes are fewer than the 8 of the IV, so no record can be split off. Such a file raises
  // an error that names the path, while a wrong password merely returns false.
  dir.write("short.keys", "1234");
  try
  {
    tools::wallet2::verify_password(dir.path("short.keys"), password, false, hwdev, 1, out);
    ADD_FAILURE() << "accepted";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), "internal error: failed to deserialize \"" + dir.path("short.keys") + "\"");
  }
}

TEST(wallet2_keys_file, a_background_file_opens_as_a_background_wallet)
{
  common_test::temp_folder dir;
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(dir.path("w"), password);
  w->m_background_sync_type = tools::wallet2::BackgroundSyncCustomPassword;
  const larch::wipeable_string background_password("background password");
  crypto::chacha_key background_key;
  tools::derive_background_keys_file_key(background_password, background_key, 1);
  // The wallet holds the custom key in memory while it stores, so the later check that the text
  // lacks "custom_background_key" is a real one: the background file must not carry the key that
  // opens it.
  w->m_custom_background_key = background_key;
  const std::string bg = tools::make_background_keys_file_name(dir.path("w"));
  ASSERT_TRUE(w->store_keys(bg, background_key, false, true));
  EXPECT_TRUE(w->is_background_keys_file_locked());
  // The background file is encrypted under its own key, so the default password key of
  // decrypt_file would not open it.
  const std::string json = decrypt_file(bg, nullptr, background_key.data());
  EXPECT_EQ(json.rfind("{\"key_data\":\"", 0), 0u);
  EXPECT_EQ(json.find("custom_background_key"), std::string::npos);
  // The file has no spend key but is not marked as view-only; the loaded wallet is recognised as a
  // background wallet instead.
  EXPECT_NE(json.find("\"watch_only\":0,"), std::string::npos);
  w->unlock_background_keys_file();

  std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet();
  loaded->prepare_file_names(tools::make_background_wallet_file_name(dir.path("w")));
  // Its spend key is all zero: a spend check would refuse the file.
  ASSERT_TRUE(loaded->load_keys(loaded->get_keys_file_name(), background_password));
  EXPECT_TRUE(loaded->m_is_background_wallet);
  EXPECT_TRUE(loaded->m_background_syncing);
  // The file does not contain this key, as checked above, so the loaded wallet must have derived
  // it from the password it was given.
  ASSERT_TRUE(loaded->m_custom_background_key);
  EXPECT_EQ(memcmp(loaded->m_custom_background_key->data(), background_key.data(), 32), 0);
  EXPECT_TRUE(same(loaded->m_account.get_keys().m_spend_secret_key, crypto::secret_key()));
  EXPECT_FALSE(loaded->m_watch_only);
}

namespace
{
  template <class T>
  std::string text(const T &v)
  {
    std::ostringstream out;
    // The unary plus promotes small types, so a bool prints as 0 or 1 and a one-byte integer of 65
    // prints as 65 and not as the letter A.
    out << +v;
    return out.str();
  }

  // Strings take this overload, which beats the template for a std::string argument; unary plus
  // does not exist for them. The quotes make an empty string visible in a failure message.
  std::string text(const std::string &v) { return '"' + v + '"'; }

  std::string raw_key(const crypto::secret_key &k)
  {
    return std::string(reinterpret_cast<const char *>(k.data), sizeof(k.data));
  }
}

// A keys file that carries its account and nothing else: every setting takes
// the value of the file format's table, whatever the wallet held before, and
// the settings the table leaves unchanged keep it.
TEST(wallet2_keys_file, a_file_with_only_its_account_gives_every_setting_its_default)
{
  decimal_point_guard guard;
  cryptonote::account_base account;
  account.generate();
  const std::string json = json_of_blob(plain_account_blob(account));

  // Every setting away from its default before the load.
  std::unique_ptr<tools::wallet2> loaded = wallet_test::make_wallet();
  set_distinct_settings(*loaded);
  // set_distinct_settings leaves this at true, which is also its default, so it is turned round
  // here. Otherwise the check below would pass even if the load ignored it.
  loaded->m_print_ring_members = false;
  loaded->m_watch_only = true;
  loaded->m_multisig = true;
  loaded->m_multisig_threshold = 2;
  loaded->m_multisig_signers = {crypto::rand<crypto::public_key>()};
  // One signer and two derivations, matching the sizes expected below. The lists are among the
  // settings that survive the load, while the threshold of 2 and the 3 rounds go back to 0.
  loaded->m_multisig_derivations = {crypto::rand<crypto::public_key>(), crypto::rand<crypto::public_key>()};
  loaded->m_multisig_rounds_passed = 3;
  loaded->m_ask_password = tools::wallet2::AskPasswordNever;
  loaded->m_export_format = tools::wallet2::Ascii;
  // Cleared because a name set before the load would stay, and the default could then not be seen
  // to arrive.
  loaded->m_device_name.clear();
  crypto::chacha_key custom_key;
  memset(custom_key.data(), 0x5c, custom_key.size());
  loaded->m_custom_background_key = custom_key;
  // Saved before the load because these two are expected to survive it. The table compares the
  // wallet afterwards with what it held here.
  const std::string original_address = cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, loaded->m_original_address);
  const std::string original_view_key = raw_key(loaded->m_original_view_secret_key);
  cryptonote::set_default_decimal_point(3);

  ASSERT_TRUE(load_plaintext(*loaded, json));

  struct case_t
  {
    const char *member;
    std::function<std::string(tools::wallet2 &)> got;
    std::string expected;
  };
// The expression is wrapped in a lambda and evaluated when the row is checked, while the expected
// text is made as the table is built. The parameter may go unused because the decimal point is
// read from a global function. A comma inside an expression has to stand in parentheses, or the
// preprocessor splits the argument there.
#define ROW(member, expression, expected) \
  {member, [&]([[maybe_unused]] tools::wallet2 &w) { return text(expression); }, text(expected)}
  const case_t cases[] = {
      ROW("seed_language", w.m_seed_language, std::string("English")),
      ROW("key_on_device", int(w.m_key_device_type), int(hw::device::SOFTWARE)),
      ROW("watch_only", w.m_watch_only, false),
      ROW("multisig", w.m_multisig, false),
      ROW("multisig_threshold", w.m_multisig_threshold, 0u),
      ROW("multisig_signers", w.m_multisig_signers.size(), size_t(1)),
      ROW("multisig_derivations", w.m_multisig_derivations.size(), size_t(2)),
      ROW("multisig_rounds_passed", w.m_multisig_rounds_passed, 0u),
      ROW("always_confirm_transfers", w.m_always_confirm_transfers, true),
      ROW("print_ring_members", w.m_print_ring_members, true),
      ROW("store_tx_info", w.m_store_tx_info, true),
      ROW("default_mixin", w.m_default_mixin, 0u),
      ROW("default_priority", w.m_default_priority, 0u),
      ROW("auto_refresh", w.m_auto_refresh, true),
      ROW("refresh_type", int(w.m_refresh_type), int(tools::wallet2::RefreshOptimizeCoinbase)),
      ROW("refresh_height", w.m_refresh_from_block_height, uint64_t(0)),
      ROW("skip_to_height", w.m_skip_to_height, uint64_t(0)),
      ROW("confirm_non_default_ring_size", w.m_confirm_non_default_ring_size, true),
      ROW("ask_password", int(w.m_ask_password), 2),
      ROW("max_reorg_depth", w.m_max_reorg_depth, uint64_t(100)),
      ROW("min_output_count", w.m_min_output_count, 0u),
      ROW("min_output_value", w.m_min_output_value, uint64_t(0)),
      ROW("default_decimal_point", cryptonote::get_default_decimal_point(), 12u),
      ROW("merge_destinations", w.m_merge_destinations, false),
      ROW("confirm_backlog", w.m_confirm_backlog, true),
      ROW("confirm_backlog_threshold", w.m_confirm_backlog_threshold, 0u),
      ROW("confirm_export_overwrite", w.m_confirm_export_overwrite, true),
      ROW("auto_low_priority", w.m_auto_low_priority, true),
      ROW("nettype", int(w.m_nettype), int(cryptonote::MAINNET)),
      ROW("segregate_pre_fork_outputs", w.m_segregate_pre_fork_outputs, true),
      ROW("key_reuse_mitigation2", w.m_key_reuse_mitigation2, true),
      ROW("segregation_height", w.m_segregation_height, uint64_t(0)),
      ROW("ignore_fractional_outputs", w.m_ignore_fractional_outputs, true),
      ROW("ignore_outputs_above", w.m_ignore_outputs_above, uint64_t(18446744073709551615ull)),
      ROW("ignore_outputs_below", w.m_ignore_outputs_below, uint64_t(0)),
      ROW("track_uses", w.m_track_uses, false),
      ROW("background_sync_type", int(w.m_background_sync_type), 0),
      ROW("show_wallet_name_when_locked", w.m_show_wallet_name_when_locked, false),
      ROW("inactivity_lock_timeout", w.m_inactivity_lock_timeout, 90u),
      ROW("setup_background_mining", int(w.m_setup_background_mining), 0),
      ROW("subaddress_lookahead_major", w.m_subaddress_lookahead_major, 50u),
      ROW("subaddress_lookahead_minor", w.m_subaddress_lookahead_minor, 200u),
      ROW("original_keys_available", w.m_original_keys_available, false),
      ROW("export_format", int(w.m_export_format), 0),
      ROW("load_deprecated_formats", w.m_load_deprecated_formats, false),
      // Absent: the secret keys in "key_data" are the plain keys.
      ROW("encrypted_secret_keys",
          [&] {
            // The lambda is called on the spot, so the unlocker lives just for the two
            // comparisons. It is needed because the default mode, 2, keeps the spend key encrypted
            // in memory after the load.
            tools::wallet_keys_unlocker unlocker(w, true, password);
            return same(w.m_account.get_keys().m_spend_secret_key, account.get_keys().m_spend_secret_key) &&
                   same(w.m_account.get_keys().m_view_secret_key, account.get_keys().m_view_secret_key);
          }(),
          true),
      ROW("device_name", w.m_device_name, std::string("default")),
      ROW("device_derivation_path", w.m_device_derivation_path, std::string()),
      ROW("original_address", cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, w.m_original_address),
          original_address),
      ROW("original_view_secret_key", raw_key(w.m_original_view_secret_key), original_view_key),
      ROW("persistent_rpc_client_id", w.m_persistent_rpc_client_id, false),
      ROW("auto_mine_for_rpc_payment", w.m_auto_mine_for_rpc_payment_threshold, FLT_MAX),
      ROW("credits_target", w.m_credits_target, uint64_t(0)),
      ROW("enable_multisig", w.m_enable_multisig, false),
      ROW("custom_background_key", bool(w.m_custom_background_key), false),
  };
#undef ROW
  for (const case_t &c : cases)
    EXPECT_EQ(c.got(*loaded), c.expected) << c.member;
}

}  // namespace wallet2_keys_file_test
