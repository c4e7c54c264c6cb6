/*
 * Tests account_base: creating, recovering and importing accounts, encrypting their secret keys in
 * memory, forgetting and restoring the spend key, and loading from portable storage. The
 * encryption tests take a snapshot of the secrets, encrypt or decrypt in place and compare. The
 * account keeps the IV of its latest encryption, so the order of calls matters, and one decryption
 * undoes just the newest layer. Expected values such as the view key and the key stream are
 * recomputed here from the hash and cipher functions.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <stdexcept>
#include <string>

#include "crypto/crypto-ops.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "log_capture.h"

namespace
{
namespace account_test
{
namespace
{
  using cryptonote::account_base;

  // Repeats fill over 32 bytes and clears the top four bits. Scalars are little-endian and l is
  // just above 2^252, with 0x10 in its last byte, so a last byte of at most 0x0f keeps the key
  // below l. Fill 0x21, for example, ends in 0x01.
  crypto::secret_key fixed_key(unsigned char fill)
  {
    crypto::secret_key k;
    memset(k.data, fill, sizeof(k.data));
    k.data[31] &= 0x0f; // below l
    return k;
  }

  crypto::chacha_key chacha_key_of(unsigned char fill)
  {
    crypto::chacha_key k;
    k.fill(fill);
    return k;
  }

  // The view key expected for a spend key: the Keccak hash of its 32 bytes, reduced modulo l. The
  // reduction is needed because a hash can be any 256-bit number and so may lie above l.
  crypto::secret_key reduced_keccak(const crypto::secret_key &spend)
  {
    const crypto::hash h = crypto::cn_fast_hash(spend.data, 32);
    crypto::secret_key v;
    memcpy(v.data, h.data, 32);
    sc_reduce32(v.data);
    return v;
  }

  // Holds the secrets by value, so later calls on the account cannot alter what was recorded. The
  // IV is not included, so tests that care about it compare it separately.
  struct snapshot_t
  {
    crypto::secret_key spend, view;
    std::vector<crypto::secret_key> multisig;
  };
  snapshot_t snapshot(const account_base &a)
  {
    return {a.get_keys().m_spend_secret_key, a.get_keys().m_view_secret_key, a.get_keys().m_multisig_keys};
  }
  bool same(const snapshot_t &x, const snapshot_t &y)
  {
    return x.spend == y.spend && x.view == y.view && x.multisig == y.multisig;
  }
}

TEST(account, recovery_gives_the_same_keys_and_derives_the_view_key)
{
  account_base a, b, c;
  const crypto::secret_key seed = fixed_key(0x21);
  EXPECT_TRUE(seed == a.generate(seed, true, false));
  b.generate(seed, true, false);
  EXPECT_TRUE(a.get_keys().m_spend_secret_key == b.get_keys().m_spend_secret_key);
  EXPECT_TRUE(a.get_keys().m_view_secret_key == b.get_keys().m_view_secret_key);
  EXPECT_EQ(a.get_keys().m_account_address.m_spend_public_key, b.get_keys().m_account_address.m_spend_public_key);
  EXPECT_EQ(a.get_keys().m_account_address.m_view_public_key, b.get_keys().m_account_address.m_view_public_key);
  EXPECT_TRUE(reduced_keccak(a.get_keys().m_spend_secret_key) == a.get_keys().m_view_secret_key);
  EXPECT_EQ(1402185600u, a.get_createtime()); // 2014-06-08 in UTC

  // With the third argument true the spend key stays the same, but the view key is no longer the
  // one derived from it.
  c.generate(seed, true, true);
  EXPECT_TRUE(c.get_keys().m_spend_secret_key == a.get_keys().m_spend_secret_key);
  EXPECT_FALSE(c.get_keys().m_view_secret_key == a.get_keys().m_view_secret_key);

  // A recovery key at or above l comes back unchanged; the stored key is reduced.
  crypto::secret_key big;
  // 32 bytes of 0xff are far above l, so the returned key and the stored key differ here.
  memset(big.data, 0xff, 32);
  account_base d;
  EXPECT_TRUE(big == d.generate(big, true));
  crypto::secret_key reduced = big;
  sc_reduce32(reduced.data);
  EXPECT_TRUE(reduced == d.get_keys().m_spend_secret_key);

  account_base fresh;
  fresh.generate();
  EXPECT_GT(fresh.get_createtime(), 1402185600u);
  EXPECT_EQ(cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, fresh.get_keys().m_account_address),
            fresh.get_public_address_str(cryptonote::MAINNET));
}

TEST(account, imported_accounts_get_the_fixed_creation_date)
{
  account_base src;
  src.generate();
  account_base a;
  a.create_from_keys(src.get_keys().m_account_address, src.get_keys().m_spend_secret_key,
                     src.get_keys().m_view_secret_key);
  EXPECT_EQ(1397520000u, a.get_createtime()); // 2014-04-15 in UTC
  account_base v;
  v.create_from_viewkey(src.get_keys().m_account_address, src.get_keys().m_view_secret_key);
  // A view-only account has no spend key, which shows as a default-constructed secret_key.
  EXPECT_TRUE(v.get_keys().m_spend_secret_key == crypto::secret_key());
  EXPECT_EQ(1397520000u, v.get_createtime());
}

TEST(account, in_memory_encryption_round_trips_with_the_same_key_only)
{
  account_base a;
  a.generate();
  const snapshot_t plain = snapshot(a);
  const crypto::chacha_key k = chacha_key_of(1), other = chacha_key_of(2);

  a.encrypt_keys(k);
  EXPECT_FALSE(same(plain, snapshot(a)));
  a.decrypt_keys(k);
  EXPECT_TRUE(same(plain, snapshot(a)));

  a.encrypt_keys(k);
  // Nothing throws on a wrong key; the secrets just come out different from the plain ones.
  a.decrypt_keys(other);
  EXPECT_FALSE(same(plain, snapshot(a)));
  // The stream is XORed in, so the same call made twice cancels itself: plain ^ k ^ other becomes
  // plain ^ k after this line, and the right key then restores the plain values.
  a.decrypt_keys(other);
  a.decrypt_keys(k);
  ASSERT_TRUE(same(plain, snapshot(a)));

  // Each encryption draws a new IV, so the same keys never give the same
  // ciphertext; a second one before decrypting leaves the first in place.
  a.encrypt_keys(k);
  const crypto::chacha_iv iv1 = a.get_keys().m_encryption_iv;
  const snapshot_t cipher1 = snapshot(a);
  a.decrypt_keys(k);
  a.encrypt_keys(k);
  EXPECT_NE(0, memcmp(&iv1, &a.get_keys().m_encryption_iv, sizeof(iv1)));
  EXPECT_FALSE(same(cipher1, snapshot(a)));
  const snapshot_t cipher2 = snapshot(a);
  // This adds a second stream on top of cipher2 and replaces the IV. The decryption takes off that
  // newest layer and leaves cipher2, whose own IV the account no longer has. A caller must
  // therefore decrypt before encrypting again.
  a.encrypt_keys(k);
  a.decrypt_keys(k);
  EXPECT_FALSE(same(plain, snapshot(a)));
  EXPECT_TRUE(same(cipher2, snapshot(a)));
}

TEST(account, the_view_key_alone_can_be_decrypted_and_encrypted_again)
{
  account_base a;
  a.generate();
  const snapshot_t plain = snapshot(a);
  const crypto::chacha_key k = chacha_key_of(7);
  a.encrypt_keys(k);
  const snapshot_t encrypted = snapshot(a);
  a.decrypt_viewkey(k);
  EXPECT_TRUE(plain.view == a.get_keys().m_view_secret_key);
  EXPECT_TRUE(encrypted.spend == a.get_keys().m_spend_secret_key);
  // The result equals the earlier ciphertext, so this call has to reuse the stored IV and not draw
  // a new one. With a new IV the spend key, still encrypted under the old one, could no longer be
  // recovered.
  a.encrypt_viewkey(k);
  EXPECT_TRUE(same(encrypted, snapshot(a)));
  a.decrypt_keys(k);
  EXPECT_TRUE(same(plain, snapshot(a)));
}

TEST(account, multisig_keys_are_encrypted_too)
{
  account_base a;
  a.generate();
  const std::vector<crypto::secret_key> ms = {fixed_key(1), fixed_key(2), fixed_key(3)};
  crypto::public_key spend_pub;
  ASSERT_TRUE(crypto::secret_key_to_public_key(fixed_key(4), spend_pub));
  // spend_pub comes from fixed_key(4) while the secret passed is fixed_key(5), and the call still
  // succeeds: the public spend key of a multisig account need not match the secret held here.
  ASSERT_TRUE(a.make_multisig(a.get_keys().m_view_secret_key, fixed_key(5), spend_pub, ms));
  EXPECT_EQ(spend_pub, a.get_keys().m_account_address.m_spend_public_key);
  const snapshot_t plain = snapshot(a);
  a.encrypt_keys(chacha_key_of(3));
  // same() reports a difference as soon as one secret changes, so each multisig key is looked at
  // on its own.
  for (size_t i = 0; i < ms.size(); ++i)
    EXPECT_FALSE(ms[i] == a.get_keys().m_multisig_keys[i]) << i;
  a.decrypt_keys(chacha_key_of(3));
  EXPECT_TRUE(same(plain, snapshot(a)));

  crypto::secret_key not_canonical;
  memset(not_canonical.data, 0xff, 32);
  // The view key is the one argument that differs in kind from the accepted call above: 32 bytes
  // of 0xff are not below l.
  EXPECT_FALSE(a.make_multisig(not_canonical, fixed_key(5), spend_pub, ms));
}

TEST(account, key_stream_is_chacha20_under_the_slow_hash_of_the_key_and_domain_byte)
{
  // Keys files hold the secret keys as they are in memory, encrypted or not,
  // so the stream must stay byte for byte what it was: the slow hash of the
  // 32 key bytes and the domain byte 0x6b keys ChaCha20 over zero bytes.
  account_base a;
  a.generate(fixed_key(0x31), true);
  crypto::public_key spend_pub;
  ASSERT_TRUE(crypto::secret_key_to_public_key(fixed_key(6), spend_pub));
  const std::vector<crypto::secret_key> ms = {fixed_key(7), fixed_key(8)};
  ASSERT_TRUE(a.make_multisig(a.get_keys().m_view_secret_key, fixed_key(9), spend_pub, ms));
  const snapshot_t plain = snapshot(a);
  const crypto::chacha_key k = chacha_key_of(0x5c);
  a.encrypt_keys(k);

  unsigned char input[33];
  memcpy(input, k.data(), 32);
  input[32] = 0x6b;
  crypto::hash derived_hash;
  crypto::cn_slow_hash(input, sizeof(input), derived_hash);
  crypto::chacha_key derived;
  memcpy(derived.data(), derived_hash.data, 32);
  // One continuous stream covers the secrets: spend key at 0, view key at 32, multisig keys from
  // 64. With two of those the length is 64 + 32 * 2 = 128 bytes. Encrypting zeros yields the
  // stream itself, because ChaCha20 XORs the stream with its input.
  const std::string zeros(64 + 32 * ms.size(), '\0');
  std::string stream(zeros.size(), '\0');
  // The IV must be read after encrypt_keys, which is what draws it.
  crypto::chacha20(zeros.data(), zeros.size(), derived, a.get_keys().m_encryption_iv, &stream[0]);

  // Checks clear ^ stream == cipher for one key. The casts bring both sides back to unsigned char,
  // since XOR works on promoted ints and plain char may be signed.
  auto expect_xored = [&](const crypto::secret_key &clear, const crypto::secret_key &cipher, size_t offset) {
    for (size_t i = 0; i < 32; ++i)
      EXPECT_EQ(static_cast<unsigned char>(clear.data[i] ^ static_cast<unsigned char>(stream[offset + i])),
                static_cast<unsigned char>(cipher.data[i]))
        << "stream offset " << offset + i;
  };
  expect_xored(plain.spend, a.get_keys().m_spend_secret_key, 0);
  expect_xored(plain.view, a.get_keys().m_view_secret_key, 32);
  for (size_t i = 0; i < ms.size(); ++i)
    expect_xored(plain.multisig[i], a.get_keys().m_multisig_keys[i], 64 + 32 * i);
}

TEST(account, spend_key_can_be_forgotten_and_given_back_only_when_it_matches)
{
  log_capture::scope logs;
  account_base a;
  a.generate();
  const crypto::secret_key spend = a.get_keys().m_spend_secret_key;
  a.forget_spend_key();
  EXPECT_TRUE(a.get_keys().m_spend_secret_key == crypto::secret_key());
  try
  {
    a.set_spend_key(fixed_key(9));
    ADD_FAILURE() << "foreign key accepted";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ("Unexpected derived public spend key", e.what());
  }
  EXPECT_TRUE(logs.saw("account", "Unexpected derived public spend key"));
  // The refused key must not remain in the account after the exception.
  EXPECT_TRUE(a.get_keys().m_spend_secret_key == crypto::secret_key());
  a.set_spend_key(spend);
  EXPECT_TRUE(a.get_keys().m_spend_secret_key == spend);
}

TEST(account, load_reads_the_keys_record_and_tolerates_missing_or_bad_entries)
{
  namespace kv = larch::serialization;
  account_base src;
  src.generate();
  const cryptonote::account_keys &k = src.get_keys();
  // The length is passed explicitly because key bytes may be zero, and a string built from the
  // pointer alone would stop there.
  auto blob = [](const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); };

  struct case_t
  {
    const char *name;
    std::string iv;         // empty: absent
    std::string multisig;   // empty: absent
    bool with_timestamp;
    size_t expected_multisig;
    bool zero_iv;
  };
  // The 9-byte IV is not taken over, so the IV stays zero. 64 bytes of multisig data give two
  // 32-byte keys, whereas 33 is not a multiple of 32 and gives none.
  const case_t cases[] = {
    {"no iv", "", "", false, 0, true},
    {"9-byte iv", std::string(9, '\x05'), "", true, 0, true},
    {"8-byte iv", std::string(8, '\x05'), std::string(64, '\x01'), true, 2, false},
    {"33-byte multisig", std::string(8, '\x05'), std::string(33, '\x01'), true, 0, false},
  };
  for (const case_t &c : cases)
  {
    // A new storage for each row, so that entries left out are truly absent.
    kv::portable_storage ps;
    kv::portable_storage::hsection keys = ps.open_section("m_keys", nullptr, true);
    kv::portable_storage::hsection address = ps.open_section("m_account_address", keys, true);
    ps.set_value("m_spend_public_key", blob(&k.m_account_address.m_spend_public_key, 32), address);
    ps.set_value("m_view_public_key", blob(&k.m_account_address.m_view_public_key, 32), address);
    ps.set_value("m_spend_secret_key", blob(k.m_spend_secret_key.data, 32), keys);
    ps.set_value("m_view_secret_key", blob(k.m_view_secret_key.data, 31), keys); // wrong size: left alone
    if (!c.iv.empty())
      ps.set_value("m_encryption_iv", std::string(c.iv), keys);
    if (!c.multisig.empty())
      ps.set_value("m_multisig_keys", std::string(c.multisig), keys);
    // The timestamp sits at the root, beside m_keys and not inside it. Without it the creation
    // time stays 0.
    if (c.with_timestamp)
      ps.set_value("m_creation_timestamp", static_cast<uint64_t>(1234), nullptr);

    account_base a;
    // The load succeeds although the stored view key has 31 bytes; that key just keeps its default
    // value.
    ASSERT_TRUE(a.load(ps, nullptr)) << c.name;
    EXPECT_EQ(k.m_account_address.m_spend_public_key, a.get_keys().m_account_address.m_spend_public_key);
    EXPECT_TRUE(k.m_spend_secret_key == a.get_keys().m_spend_secret_key) << c.name;
    EXPECT_TRUE(a.get_keys().m_view_secret_key == crypto::secret_key()) << c.name;
    EXPECT_EQ(c.expected_multisig, a.get_keys().m_multisig_keys.size()) << c.name;
    const crypto::chacha_iv zero{};
    EXPECT_EQ(c.zero_iv, memcmp(&zero, &a.get_keys().m_encryption_iv, sizeof(zero)) == 0) << c.name;
    EXPECT_EQ(c.with_timestamp ? 1234u : 0u, a.get_createtime()) << c.name;
  }
}

TEST(account, load_fails_with_the_reason_logged_when_an_entry_cannot_be_converted)
{
  namespace kv = larch::serialization;
  account_base src;
  src.generate();
  const cryptonote::account_keys &k = src.get_keys();
  struct case_t
  {
    const char *name;
    void (*set_created)(kv::portable_storage &);
    const char *reason; // the whole record after the prefix; null: the prefix only
  };
  const case_t cases[] = {
    {"negative creation time", [](kv::portable_storage &ps) { ps.set_value("m_creation_timestamp", int64_t(-1), nullptr); },
     "unexpected int value with signed storage value less than 0, and unsigned receiver value"},
    {"creation time as text", [](kv::portable_storage &ps) { ps.set_value("m_creation_timestamp", std::string("soon"), nullptr); },
     nullptr},
  };
  for (const case_t &c : cases)
  {
    kv::portable_storage ps;
    kv::portable_storage::hsection keys = ps.open_section("m_keys", nullptr, true);
    // This entry is valid and is read before the creation time, which lets the test see that a
    // failed load does not undo what it has already read.
    ps.set_value("m_spend_secret_key", std::string(reinterpret_cast<const char *>(k.m_spend_secret_key.data), 32), keys);
    c.set_created(ps);

    log_capture::scope logs("*:WARNING,serialization:ERROR");
    account_base a;
    EXPECT_FALSE(a.load(ps, nullptr)) << c.name;
    // What was read before the failing entry stays read.
    EXPECT_TRUE(k.m_spend_secret_key == a.get_keys().m_spend_secret_key) << c.name;
    // The conversion logs its refusal where it is compiled; the load's own
    // record is the one under "serialization".
    std::vector<std::string> lines;
    // Filtering by prefix drops the conversion's own record, which leaves one line for each failed
    // load.
    for (const log_capture::record_t &r : logs.take())
      if (r.message.rfind("Exception on unserializing: ", 0) == 0)
      {
        EXPECT_EQ(r.category, "serialization") << c.name;
        EXPECT_EQ(r.level, el::Level::Error) << c.name;
        lines.push_back(r.message);
      }
    // Fatal on a mismatch, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    if (c.reason)
    {
      EXPECT_EQ(lines[0], std::string("Exception on unserializing: ") + c.reason);
    }
  }
}

TEST(account, software_device_cannot_give_an_account)
{
  account_base a;
  EXPECT_THROW(a.create_from_device("default"), std::runtime_error);
  EXPECT_THROW(a.create_from_device("no such device"), std::exception);
  a.deinit(); // the software device disconnects quietly
}
}  // namespace account_test
}
