// Secret keys in memory: derived keys, the protected state, the unlocker and
// the encryption with a secret key.
#include <gtest/gtest.h>

#include <sodium/crypto_stream_chacha20.h>

#include <cstring>

#include "crypto/hash.h"
#include "wallet/wallet_errors.h"
#include "wallet2_keys_test_support.h"

namespace wallet2_secrets_test
{
namespace
{
  // Wallets here are set up with the first password; the second is used where a refusal is
  // expected.
  const larch::wipeable_string password("correct horse");
  const larch::wipeable_string wrong_password("battery staple");

  // `data` is a member here, so sizeof gives the size of the key; the chacha overload below calls
  // `data()`, which would only give sizeof a pointer, and so asks `size()`.
  bool same(const crypto::secret_key &a, const crypto::secret_key &b)
  {
    return memcmp(a.data, b.data, sizeof(a.data)) == 0;
  }

  bool same(const crypto::chacha_key &a, const crypto::chacha_key &b)
  {
    return memcmp(a.data(), b.data(), a.size()) == 0;
  }

  // The secret keys as the account holds them right now.
  struct held_keys
  {
    // All three are copies, so a snapshot keeps its bytes when the wallet encrypts or decrypts its
    // account in place later. On a protected wallet `spend` holds the encrypted bytes, not the
    // usable key.
    crypto::secret_key spend;
    crypto::secret_key view;
    crypto::chacha_iv iv;
    explicit held_keys(const tools::wallet2 &w)
      : spend(w.m_account.get_keys().m_spend_secret_key), view(w.m_account.get_keys().m_view_secret_key),
        iv(w.m_account.get_keys().m_encryption_iv)
    {
    }
  };

  // Recomputes the wallet's derivation apart from the wallet's own code: 32 key bytes, then one
  // domain byte, hashed together. A change of the byte, its position or the hash in the wallet
  // shows up as a mismatch.
  crypto::chacha_key keccak_of_key_and_byte(const crypto::chacha_key &key, unsigned char domain)
  {
    unsigned char input[33];
    memcpy(input, key.data(), 32);
    input[32] = domain;
    crypto::chacha_key out;
    const crypto::hash h = crypto::cn_fast_hash(input, sizeof(input));
    memcpy(out.data(), h.data, 32);
    return out;
  }
}

TEST(wallet2_derived_keys, each_kind_hashes_its_own_fixed_domain_byte)
{
  const crypto::chacha_key pw_key = wallet_test::password_key(password);
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet("", password);
  // The cache key is the hash of the password key followed by 0x8e. The background key below
  // starts from the same password key but ends in 0x90, so one password gives two unrelated keys.
  EXPECT_TRUE(same(w->m_cache_key, keccak_of_key_and_byte(pw_key, 0x8e)));
  EXPECT_TRUE(same(w->get_cache_key(), w->m_cache_key));

  crypto::chacha_key background;
  tools::derive_background_keys_file_key(password, background, 1);
  EXPECT_TRUE(same(background, keccak_of_key_and_byte(pw_key, 0x90)));

  struct case_t
  {
    const char *what;
    tools::wallet2::BackgroundSyncType type;
    bool syncing;
    bool custom_key;
    const char *error; // null: no throw
    bool background_cache_key;
  };
  // Only custom mode, syncing and a key together select the background cache key. The last two
  // rows do set a key and still expect the ordinary one, so a key alone must not switch it.
  const case_t cases[] = {
    {"custom mode, syncing", tools::wallet2::BackgroundSyncCustomPassword, true, true, nullptr, true},
    {"custom mode, syncing, no key", tools::wallet2::BackgroundSyncCustomPassword, true, false,
     "Custom background key not set", false},
    {"custom mode, not syncing", tools::wallet2::BackgroundSyncCustomPassword, false, true, nullptr, false},
    {"reuse mode, syncing", tools::wallet2::BackgroundSyncReusePassword, true, true, nullptr, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    w->m_background_sync_type = c.type;
    w->m_background_syncing = c.syncing;
    // One wallet serves all rows, so the key of the row before has to go first; otherwise the "no
    // key" row would find the one the first row left.
    w->m_custom_background_key = boost::none;
    if (c.custom_key)
      w->m_custom_background_key = background;
    if (c.error)
    {
      try
      {
        w->get_cache_key();
        // Reached only if the call returns. The try block is used in place of EXPECT_THROW because
        // the message is compared too.
        ADD_FAILURE() << "no throw";
      }
      catch (const tools::error::wallet_internal_error &e)
      {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    // The custom key is not used as it stands: it is hashed once more with 0x8f, a third domain
    // byte, to become the cache key.
    const crypto::chacha_key expected = c.background_cache_key ? keccak_of_key_and_byte(background, 0x8f) : w->m_cache_key;
    EXPECT_TRUE(same(w->get_cache_key(), expected));
  }
}

TEST(wallet2_setup_keys, protects_the_spend_key_only_when_the_mode_asks_and_the_wallet_can)
{
  struct case_t
  {
    const char *what;
    tools::wallet2::AskPasswordType ask;
    bool unattended;
    bool view_only;
    bool protected_after;
  };
  // Each row after the first changes one thing that must keep the spend key plain: the unattended
  // flag, the missing spend key or the password mode.
  const case_t cases[] = {
    {"decrypt mode", tools::wallet2::AskPasswordToDecrypt, false, false, true},
    {"decrypt mode, unattended", tools::wallet2::AskPasswordToDecrypt, true, false, false},
    {"decrypt mode, view-only", tools::wallet2::AskPasswordToDecrypt, false, true, false},
    {"action mode", tools::wallet2::AskPasswordOnAction, false, false, false},
    {"never mode", tools::wallet2::AskPasswordNever, false, false, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet(cryptonote::MAINNET, c.unattended);
    w->m_account.generate();
    if (c.view_only)
    {
      // Copied by value, because the next call rebuilds the very account these keys come from.
      const cryptonote::account_keys k = w->m_account.get_keys();
      w->m_account.create_from_viewkey(k.m_account_address, k.m_view_secret_key);
      w->m_watch_only = true;
    }
    w->m_ask_password = c.ask;
    const held_keys plain(*w);
    w->setup_keys(password);
    const held_keys after(*w);
    EXPECT_TRUE(same(after.view, plain.view));
    // Equal bytes before and after mean the key was left plain, hence the negation. The view key
    // above must stay plain in every row, protected or not.
    EXPECT_EQ(same(after.spend, plain.spend), !c.protected_after);

    // The password checks against the cached key in either state.
    EXPECT_NO_THROW(w->verify_password_with_cached_key(password));
    EXPECT_THROW(w->verify_password_with_cached_key(wrong_password), tools::error::invalid_password);
    // The check has two overloads, one for a password and one for a key already derived from it;
    // both must refuse.
    const crypto::chacha_key wrong_key = wallet_test::password_key(wrong_password);
    EXPECT_THROW(w->verify_password_with_cached_key(wrong_key), tools::error::invalid_password);
  }
}

TEST(wallet2_setup_keys, caches_the_ring_database_key_of_the_plain_keys)
{
  std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
  w->m_account.generate();
  // The copy has to be taken before setup_keys, which encrypts the spend key inside the account.
  const cryptonote::account_keys plain = w->m_account.get_keys();
  crypto::chacha_key expected;
  ASSERT_TRUE(hw::get_device("default").generate_chacha_key(plain, expected, 1));

  w->setup_keys(password);
  // Guards the comparison below: were the spend key still plain here, a ring key derived from the
  // protected state would match as well and the test would prove nothing.
  ASSERT_FALSE(same(w->m_account.get_keys().m_spend_secret_key, plain.m_spend_secret_key));
  EXPECT_TRUE(same(w->get_ringdb_key(), expected));
  {
    // A decrypt and re-encrypt draws a new IV; the ring key must not move.
    tools::wallet_keys_unlocker unlocker(*w, boost::optional<tools::password_container>(tools::password_container(password)));
  }
  EXPECT_TRUE(same(w->get_ringdb_key(), expected));
}

TEST(wallet2_keys, decrypting_and_encrypting_again_draws_a_new_iv)
{
  std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
  w->m_account.generate();
  const held_keys plain(*w);
  w->setup_keys(password);
  const held_keys first(*w);

  // A refused password must leave the encrypted bytes as they were, or the right password on the
  // next try would no longer give the plain key back.
  EXPECT_THROW(w->decrypt_keys(wrong_password), tools::error::invalid_password);
  EXPECT_TRUE(same(held_keys(*w).spend, first.spend));
  w->decrypt_keys(password);
  EXPECT_TRUE(same(held_keys(*w).spend, plain.spend));
  EXPECT_TRUE(same(held_keys(*w).view, plain.view));

  w->encrypt_keys(password);
  const held_keys second(*w);
  // Password and plain key are the same both times, so an unchanged IV would give the same
  // encrypted bytes again. The new IV is what makes the second spend value differ from the first.
  EXPECT_NE(memcmp(&second.iv, &first.iv, sizeof(first.iv)), 0);
  EXPECT_FALSE(same(second.spend, first.spend));
  EXPECT_FALSE(same(second.spend, plain.spend));
  EXPECT_TRUE(same(second.view, plain.view));
}

TEST(wallet_keys_unlocker, only_the_outermost_unlocker_decrypts_and_encrypts_again)
{
  std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
  w->m_account.generate();
  const held_keys plain(*w);
  w->setup_keys(password);
  const held_keys locked(*w);
  const boost::optional<tools::password_container> pw{tools::password_container(password)};
  {
    // The outer unlocker decrypts on construction and encrypts again when its block ends.
    tools::wallet_keys_unlocker outer(*w, pw);
    EXPECT_TRUE(same(held_keys(*w).spend, plain.spend));
    {
      // Both constructor forms are nested, as each has to notice the outer one. If either
      // decrypted again or encrypted on leaving, the spend key would stop matching the plain one
      // here or after the inner block.
      tools::wallet_keys_unlocker inner_flag(*w, true, password);
      tools::wallet_keys_unlocker inner_optional(*w, pw);
      EXPECT_TRUE(same(held_keys(*w).spend, plain.spend));
    }
    // The inner ones went without touching the keys.
    EXPECT_TRUE(same(held_keys(*w).spend, plain.spend));
  }
  const held_keys relocked(*w);
  // Differing from the plain key shows the keys are protected again; the changed IV shows this
  // came from a fresh encryption and not from keys that were never opened.
  EXPECT_FALSE(same(relocked.spend, plain.spend));
  EXPECT_NE(memcmp(&relocked.iv, &locked.iv, sizeof(locked.iv)), 0);
  EXPECT_TRUE(same(relocked.view, plain.view));
}

TEST(wallet_keys_unlocker, a_constructor_that_throws_leaves_later_unlockers_working)
{
  std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
  w->m_account.generate();
  const held_keys plain(*w);
  w->setup_keys(password);
  const boost::optional<tools::password_container> wrong{tools::password_container(wrong_password)};
  // No destructor runs for an object whose constructor threw. A count raised before the throw and
  // not taken back would make the unlocker below believe it is nested, and it would leave the
  // spend key encrypted.
  EXPECT_THROW(tools::wallet_keys_unlocker(*w, wrong), tools::error::invalid_password);
  EXPECT_THROW(tools::wallet_keys_unlocker(*w, true, wrong_password), tools::error::invalid_password);
  {
    tools::wallet_keys_unlocker unlocker(*w, true, password);
    EXPECT_TRUE(same(held_keys(*w).spend, plain.spend));
  }
  EXPECT_FALSE(same(held_keys(*w).spend, plain.spend));
}

TEST(wallet_keys_unlocker, an_inert_unlocker_leaves_the_keys_and_still_counts)
{
  struct case_t
  {
    const char *what;
    bool with_password;
    tools::wallet2::AskPasswordType ask;
    bool unattended;
    bool view_only;
    bool syncing;
  };
  // Each row has a single reason for the unlocker to do nothing; in every row but the first it
  // does get the right password.
  const case_t cases[] = {
    {"no password", false, tools::wallet2::AskPasswordToDecrypt, false, false, false},
    {"never mode", true, tools::wallet2::AskPasswordNever, false, false, false},
    {"action mode", true, tools::wallet2::AskPasswordOnAction, false, false, false},
    {"unattended", true, tools::wallet2::AskPasswordToDecrypt, true, false, false},
    {"view-only", true, tools::wallet2::AskPasswordToDecrypt, false, true, false},
    {"background syncing", true, tools::wallet2::AskPasswordToDecrypt, false, false, true},
  };
  // A protected wallet beside them shows the count: while an inert unlocker
  // of any wallet lives, this one's unlocker stays inert too.
  std::unique_ptr<tools::wallet2> protected_wallet = wallet_test::make_full_wallet("", password);
  const held_keys protected_keys(*protected_wallet);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet("", password, c.ask, cryptonote::MAINNET,
                                                                      c.unattended);
    // Set after the wallet is built, so the spend key is already protected in the view-only and
    // syncing rows and a wrongful decrypt would change it.
    w->m_watch_only = c.view_only;
    w->m_background_syncing = c.syncing;
    const held_keys before(*w);
    {
      // Stays empty in the "no password" row.
      boost::optional<tools::password_container> pw;
      if (c.with_password)
        pw = tools::password_container(password);
      tools::wallet_keys_unlocker inert(*w, pw);
      EXPECT_TRUE(same(held_keys(*w).spend, before.spend));
      // Given the right password for a protected wallet, this one would decrypt if the count were
      // kept per wallet.
      tools::wallet_keys_unlocker counted(*protected_wallet, true, password);
      EXPECT_TRUE(same(held_keys(*protected_wallet).spend, protected_keys.spend));
    }
    EXPECT_TRUE(same(held_keys(*w).spend, before.spend));
    // A needless decrypt and encrypt would draw a new IV and change these bytes, so equality shows
    // that neither happened.
    EXPECT_TRUE(same(held_keys(*protected_wallet).spend, protected_keys.spend));
  }
}

TEST(wallet2_encrypt, layout_matches_an_independent_chacha20_and_the_signature_checks)
{
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet("", password);
  const crypto::secret_key &skey = w->m_account.get_keys().m_view_secret_key;
  crypto::public_key pkey;
  ASSERT_TRUE(crypto::secret_key_to_public_key(skey, pkey));
  crypto::chacha_key file_key;
  crypto::generate_chacha_key(&skey, sizeof(skey), file_key, 1);

  struct case_t
  {
    std::string plaintext;
    bool authenticated;
  };
  // The last text is 301 bytes long, more than one 64-byte ChaCha20 block, and ends in a zero
  // byte, so cutting it at a terminator would show.
  const case_t cases[] = {
    {"", false}, {"", true}, {"a short text", false}, {std::string(300, '\x5a') + std::string(1, '\0'), true}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.plaintext.size());
    SCOPED_TRACE(c.authenticated);
    const std::string ct = w->encrypt(c.plaintext, skey, c.authenticated);
    // An 8-byte IV, the text at its own length, then 64 bytes of signature if asked for: 301 bytes
    // become 373, and the 12 of "a short text" become 20.
    ASSERT_EQ(ct.size(), 8 + c.plaintext.size() + (c.authenticated ? 64 : 0));
    std::string body(c.plaintext.size(), '\0');
    // ChaCha20 XORs a key stream, so the same call decrypts. The IV at the front of the ciphertext
    // serves as the nonce.
    crypto_stream_chacha20_xor(reinterpret_cast<unsigned char *>(&body[0]),
                               reinterpret_cast<const unsigned char *>(ct.data() + 8), body.size(),
                               reinterpret_cast<const unsigned char *>(ct.data()), file_key.data());
    EXPECT_EQ(body, c.plaintext);
    if (c.authenticated)
    {
      // The signature covers everything before it, the IV included, so a changed IV is caught as
      // well as a changed text.
      const crypto::hash h = crypto::cn_fast_hash(ct.data(), ct.size() - 64);
      crypto::signature sig;
      memcpy(&sig, ct.data() + ct.size() - 64, 64);
      EXPECT_TRUE(crypto::check_signature(h, pkey, sig));
    }
    EXPECT_EQ(w->decrypt<std::string>(ct, skey, c.authenticated), c.plaintext);
    const larch::wipeable_string wiped = w->decrypt<larch::wipeable_string>(ct, skey, c.authenticated);
    EXPECT_EQ(std::string(wiped.data(), wiped.size()), c.plaintext);
    // Each call draws its own IV, so even the empty text never encrypts to the same bytes twice in
    // a row.
    EXPECT_NE(w->encrypt(c.plaintext, skey, c.authenticated), ct);
  }
  EXPECT_EQ(w->decrypt_with_view_secret_key(w->encrypt_with_view_secret_key("viewed")), "viewed");
}

TEST(wallet2_decrypt, refuses_short_and_tampered_ciphertexts)
{
  std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet("", password);
  const crypto::secret_key &skey = w->m_account.get_keys().m_view_secret_key;
  auto expect_error = [&](const std::string &ct, bool authenticated, const char *message) {
    try
    {
      w->decrypt<std::string>(ct, skey, authenticated);
      ADD_FAILURE() << "accepted";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_STREQ(e.what(), message);
    }
  };
  // One byte short of the minimum in each form: 8 + 64 = 72 with a signature, 8 without. Exactly 8
  // bytes are accepted below as an empty text.
  expect_error(std::string(71, '\0'), true, "Unexpected ciphertext size");
  expect_error(std::string(7, '\0'), false, "Unexpected ciphertext size");
  EXPECT_EQ(w->decrypt<std::string>(std::string(8, '\0'), skey, false), "");

  const std::string ct = w->encrypt(std::string("abcd"), skey, true);
  // The ciphertext has 8 + 4 + 64 = 76 bytes. Positions 0 to 11 try every byte of IV and text,
  // then 12, 25, 38, 51 and 64 sample the signature.
  for (size_t i = 0; i < ct.size(); i += (i < 12 ? 1 : 13))
  {
    SCOPED_TRACE(i);
    std::string tampered = ct;
    tampered[i] ^= 0x01;
    expect_error(tampered, true, "Failed to authenticate ciphertext");
  }
}

}  // namespace wallet2_secrets_test
