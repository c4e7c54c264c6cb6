// A multisig wallet made from its multisig data blob: the key count the blob
// layout rests on, every refusal of a malformed blob before any file is
// written, and the finished multisig state a good blob gives.

#include <gtest/gtest.h>

#include <stdint.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../common/temp_folder.h"
#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "crypto/slow-hash.h"
#include "hex.h"
#include "multisig/multisig_account.h"
#include "net/http.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace wallet2_multisig_create_test
{
namespace
{
  // The two keys of an address, in a form that compares.
  std::pair<crypto::public_key, crypto::public_key> keys_of(const cryptonote::account_public_address &a)
  {
    // A pair has operator==, so EXPECT_EQ can compare both keys of two addresses at once.
    return {a.m_spend_public_key, a.m_view_public_key};
  }

  const larch::wipeable_string password("multisig-test");

  // A small subaddress window, which creation keeps: the tests here are about
  // the blob, not the table.
  std::unique_ptr<tools::wallet2> make_wallet(cryptonote::network_type nettype = cryptonote::MAINNET)
  {
    std::unique_ptr<tools::wallet2> w(
        new tools::wallet2(nettype, 1, false, std::unique_ptr<larch::net_utils::http::http_client_factory>(
                                                  new net::http::client_factory())));
    w->m_subaddress_lookahead_major = 2;
    w->m_subaddress_lookahead_minor = 3;
    return w;
  }

  // Least significant byte first, whatever the host's byte order: 2 becomes 02 00 00 00. The case
  // with the huge total below edits single header bytes and relies on this order.
  void put_u32(std::string &s, uint32_t v)
  {
    for (int i = 0; i < 4; ++i)
      s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }

  template <typename T>
  void put_key(std::string &s, const T &key)
  {
    // Copies raw memory, so T must hold its key in its first 32 bytes, as the public and secret
    // key types used here do.
    s.append(reinterpret_cast<const char *>(&key), 32);
  }

  // The parts of one signer's blob, with the layout written out by hand.
  struct blob_parts
  {
    uint32_t threshold = 2;
    uint32_t total = 3;
    crypto::secret_key spend_secret, view_secret;
    crypto::public_key spend_public, view_public;
    std::vector<crypto::secret_key> multisig_keys;
    std::vector<crypto::public_key> signers;

    // A consistent threshold-of-total blob; this signer is the second.
    blob_parts(uint32_t threshold_, uint32_t total_, size_t key_count) : threshold(threshold_), total(total_)
    {
      // The public half of spend_secret. It goes into the signer list below, because a blob is
      // refused if its own signer is not listed.
      crypto::public_key local;
      crypto::generate_keys(local, spend_secret);
      crypto::generate_keys(view_public, view_secret);
      // The shared spend public key has to be a valid point, but its secret is not part of the
      // blob, so it is dropped here.
      crypto::secret_key unused;
      crypto::generate_keys(spend_public, unused);
      // The count comes from the caller and is not derived from the shape, so a caller must pass
      // the number that fits: 2 for 2-of-3, 6 for 3-of-5. The keys are random and unrelated to the
      // signers.
      for (size_t i = 0; i < key_count; ++i)
      {
        crypto::public_key p;
        multisig_keys.emplace_back();
        crypto::generate_keys(p, multisig_keys.back());
      }
      // Index 1 takes the local key and the pair just generated for it goes unused. The total must
      // be at least 2, or the local key would not get into the list.
      for (uint32_t i = 0; i < total; ++i)
      {
        crypto::public_key p;
        crypto::secret_key s;
        crypto::generate_keys(p, s);
        signers.push_back(i == 1 ? local : p);
      }
    }

    // Order and sizes are fixed: 8 bytes of header, four 32-byte keys, the multisig keys, then the
    // signers. A 2-of-3 blob with two multisig keys has 8 + 128 + 64 + 96 = 296 bytes. The vectors
    // carry no length of their own, so a reader must work out the key count from the header.
    std::string bytes() const
    {
      std::string s;
      put_u32(s, threshold);
      put_u32(s, total);
      put_key(s, spend_secret);
      put_key(s, spend_public);
      put_key(s, view_secret);
      put_key(s, view_public);
      for (const crypto::secret_key &k : multisig_keys)
        put_key(s, k);
      for (const crypto::public_key &k : signers)
        put_key(s, k);
      return s;
    }
  };

  // The group order's bytes: the smallest value that is not a canonical scalar.
  crypto::secret_key non_canonical_scalar()
  {
    static const unsigned char l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    crypto::secret_key k;
    memcpy(static_cast<void *>(&k), l, 32);
    return k;
  }

  // A default-constructed directory_iterator is the end iterator, so equality means that the
  // folder has no entry.
  bool folder_empty(const std::string &folder)
  {
    return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
  }
}

TEST(multisig_key_count, is_the_number_of_ways_to_choose_the_other_signers)
{
  struct case_t
  {
    uint64_t threshold, total, expected;
  };
  // The expected value is C(total - 1, threshold - 1). For 3-of-5 that is C(4, 2) = 6; with
  // threshold 1 or threshold equal to total it is 1.
  const case_t cases[] = {
      {1, 1, 1}, {1, 7, 1}, {5, 5, 1}, {2, 3, 2}, {2, 4, 3}, {3, 5, 6}, {16, 16, 1}, {16, 30, 77558760},
      // C(99, 15), near the top of what 64 bits hold on the way.
      {16, 100, 215337700647490344ull},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(tools::num_priv_multisig_keys_post_setup(c.threshold, c.total), c.expected)
        << c.threshold << "-of-" << c.total;
}

TEST(multisig_key_count, refuses_arguments_no_set_up_has)
{
  common_test::log_records quiet("*:WARNING,wallet.wallet2:FATAL", {"wallet.wallet2", "default"});
  struct case_t
  {
    uint64_t threshold, total;
  };
  // The last one is a valid shape whose count does not fit in 64 bits.
  const case_t cases[] = {{0, 0}, {0, 5}, {3, 2}, {17, 17}, {17, 30}, {16, 4294967295ull}};
  for (const case_t &c : cases)
  {
    // The shapes refused here are a zero threshold, a threshold above the total, a threshold of
    // 17, and a count that overflows. All share one message, so a caller cannot tell an overflow
    // from a bad shape.
    try
    {
      tools::num_priv_multisig_keys_post_setup(c.threshold, c.total);
      ADD_FAILURE() << c.threshold << "-of-" << c.total << " accepted";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_STREQ(e.what(), "Invalid arguments to num_priv_multisig_keys_post_setup")
          << c.threshold << "-of-" << c.total;
    }
  }
}

TEST(multisig_wallet_from_blob, malformed_blobs_fail_before_any_file_is_written)
{
  common_test::log_records quiet("*:WARNING,wallet.wallet2:FATAL", {"wallet.wallet2", "default"});
  const blob_parts good(2, 3, 2);
  // Anchors the cut and padded cases below: 295 and 297 are one byte short and one byte over only
  // while this size holds.
  ASSERT_EQ(good.bytes().size(), 296u);

  struct case_t
  {
    const char *name;
    std::string blob;
  };
  std::vector<case_t> cases;
  // The good blob with one part changed.
  const auto altered = [&](const char *name, const std::function<void(blob_parts &)> &change) {
    // Works on a copy, so changes do not add up from case to case. Serialising again afterwards
    // keeps the blob well formed in every part that was not changed.
    blob_parts p = good;
    change(p);
    cases.push_back({name, p.bytes()});
  };
  cases.push_back({"empty", ""});
  cases.push_back({"31 bytes", good.bytes().substr(0, 31)});
  cases.push_back({"295 bytes", good.bytes().substr(0, 295)});
  cases.push_back({"297 bytes", good.bytes() + '\0'});
  altered("threshold 0", [](blob_parts &p) { p.threshold = 0; });
  // One key is the right count for this shape, C(16, 16) = 1, so the blob's size is consistent and
  // the threshold of 17 is what is left to refuse.
  cases.push_back({"17-of-17", blob_parts(17, 17, 1).bytes()});
  // The total stays 3, so the threshold is one above it.
  altered("total below threshold", [](blob_parts &p) { p.threshold = 4; });
  // Sizes right for 2-of-3, but the header says 3-of-3 (one key expected).
  altered("key count of another shape", [](blob_parts &p) { p.threshold = 3; });
  altered("view secret key not canonical", [](blob_parts &p) { p.view_secret = non_canonical_scalar(); });
  // The replacement is a valid point, so it has to be checked against the view secret key to be
  // caught.
  altered("view public key of another key", [](blob_parts &p) {
    crypto::secret_key other;
    crypto::generate_keys(p.view_public, other);
  });
  altered("spend secret key not canonical", [](blob_parts &p) { p.spend_secret = non_canonical_scalar(); });
  altered("local signer not among the signers", [](blob_parts &p) {
    // Entry 1 is the local signer. The list keeps its length and holds valid keys, but none of
    // them now belongs to spend_secret.
    crypto::secret_key s;
    crypto::generate_keys(p.signers[1], s);
  });
  // Not a point: the subaddress keys could not be derived from it.
  altered("spend public key not a point",
          [](blob_parts &p) { memset(static_cast<void *>(&p.spend_public), 0xff, 32); });
  {
    // A total so large that a wrapping key count could meet the real size.
    std::string s = good.bytes();
    // Bytes 4 to 7 are the total, which becomes 4294967295. Byte 0 is the low byte of the
    // threshold, and as the other three are already zero, 16 is the whole value.
    s[4] = s[5] = s[6] = s[7] = static_cast<char>(0xff);
    s[0] = 16;
    cases.push_back({"16-of-4294967295", s});
  }

  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::temp_folder folder;
    // On the test network the address file is written without being asked for, so an empty folder
    // rules out that file as well as the cache and the keys.
    std::unique_ptr<tools::wallet2> w = make_wallet(cryptonote::TESTNET);
    EXPECT_THROW(w->generate(folder.path("w"), password, larch::wipeable_string(c.blob)),
                 tools::error::invalid_multisig_seed);
    EXPECT_TRUE(folder_empty(folder.root()));
    // The object must come out of the failure as it went in: not marked as multisig and holding no
    // lock on a keys file.
    EXPECT_FALSE(w->multisig());
    EXPECT_FALSE(w->is_keys_file_locked());
  }
}

TEST(multisig_wallet_from_blob, good_blob_gives_a_finished_multisig_wallet)
{
  struct case_t
  {
    uint32_t threshold, total;
    size_t keys;
  };
  // The key count is C(total - 1, threshold - 1) in each row, and one that did not match its shape
  // would make generate refuse the blob.
  const case_t cases[] = {{2, 3, 2}, {1, 2, 1}, {3, 3, 1}, {3, 5, 6}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.threshold) + "-of-" + std::to_string(c.total));
    const blob_parts parts(c.threshold, c.total, c.keys);
    common_test::temp_folder folder;
    std::unique_ptr<tools::wallet2> w = make_wallet();
    w->generate(folder.path("w"), password, larch::wipeable_string(parts.bytes()));

    bool ready = false;
    uint32_t threshold = 0, total = 0;
    // The out-parameters start at values that no row expects, so a call that left them unset would
    // fail the checks below.
    ASSERT_TRUE(w->multisig(&ready, &threshold, &total));
    EXPECT_TRUE(ready);
    EXPECT_EQ(threshold, c.threshold);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(w->m_multisig_signers, parts.signers);
    // A blob wallet takes part in no key exchange, yet it has to record all rounds as passed,
    // because the seed export refuses a wallet whose rounds are missing. Note the argument order:
    // total first, then threshold.
    EXPECT_EQ(w->m_multisig_rounds_passed, multisig::multisig_setup_rounds_required(c.total, c.threshold));
    EXPECT_FALSE(w->m_original_keys_available);
    EXPECT_FALSE(w->watch_only());

    const cryptonote::account_public_address expected_address{parts.spend_public, parts.view_public};
    // The address is reachable through the wallet's own field and through get_address, and both
    // must give the blob's keys.
    EXPECT_EQ(keys_of(w->m_account_public_address), keys_of(expected_address));
    EXPECT_EQ(keys_of(w->get_address()), keys_of(expected_address));

    // Keys are compared in the plain: open them up first.
    tools::wallet_keys_unlocker unlocker(*w, true, password);
    // A reference into the wallet, not a copy. The unlocker above stays in scope to the end of the
    // round, so the keys remain open for all the comparisons.
    const cryptonote::account_keys &keys = w->get_account().get_keys();
    EXPECT_TRUE(keys.m_view_secret_key == parts.view_secret);
    EXPECT_TRUE(keys.m_spend_secret_key == parts.spend_secret);
    // An ASSERT, since the loop indexes both vectors by the same i.
    ASSERT_EQ(keys.m_multisig_keys.size(), parts.multisig_keys.size());
    for (size_t i = 0; i < parts.multisig_keys.size(); ++i)
      EXPECT_TRUE(keys.m_multisig_keys[i] == parts.multisig_keys[i]) << i;

    EXPECT_TRUE(std::filesystem::exists(folder.path("w")));
    EXPECT_TRUE(std::filesystem::exists(folder.path("w.keys")));
    // The main network writes the address file only when asked.
    EXPECT_FALSE(std::filesystem::exists(folder.path("w.address.txt")));
    EXPECT_EQ(w->m_blockchain.size(), 1u);
    EXPECT_EQ(w->get_num_subaddress_accounts(), 1u);
  }
}

TEST(multisig_wallet_from_blob, address_file_follows_the_network_rule)
{
  struct case_t
  {
    cryptonote::network_type nettype;
    bool asked, written;
  };
  // On the main network the result follows the request; the test and stage networks write the file
  // even when it was not asked for.
  const case_t cases[] = {{cryptonote::MAINNET, false, false},
                          {cryptonote::MAINNET, true, true},
                          {cryptonote::TESTNET, false, true},
                          {cryptonote::STAGENET, false, true}};
  const blob_parts parts(2, 3, 2);
  for (const case_t &c : cases)
  {
    // A fresh folder for each row, so an address file from an earlier row cannot be mistaken for
    // this one's.
    common_test::temp_folder folder;
    std::unique_ptr<tools::wallet2> w = make_wallet(c.nettype);
    w->generate(folder.path("w"), password, larch::wipeable_string(parts.bytes()), c.asked);
    EXPECT_EQ(std::filesystem::exists(folder.path("w.address.txt")), c.written) << c.nettype << " " << c.asked;
  }
}

TEST(multisig_wallet_from_blob, existing_wallet_file_is_refused_before_the_blob_is_read)
{
  common_test::temp_folder folder;
  folder.write("w", "keep");
  std::unique_ptr<tools::wallet2> w = make_wallet();
  // The junk blob would itself be refused, with invalid_multisig_seed. Getting file_exists instead
  // shows that the file check comes first.
  EXPECT_THROW(w->generate(folder.path("w"), password, larch::wipeable_string(std::string("junk"))),
               tools::error::file_exists);
}

TEST(multisig_wallet_seed, is_the_blob_the_wallet_was_made_from)
{
  const blob_parts parts(2, 3, 2);
  common_test::temp_folder folder;
  std::unique_ptr<tools::wallet2> w = make_wallet();
  w->generate(folder.path("w"), password, larch::wipeable_string(parts.bytes()));
  tools::wallet_keys_unlocker unlocker(*w, true, password);

  // Without a passphrase the seed is the blob in hex, two digits a byte, so 296 bytes give 592
  // characters.
  larch::wipeable_string seed;
  ASSERT_TRUE(w->get_multisig_seed(seed));
  // 8 + 128 + 32·2 + 32·3 bytes.
  ASSERT_EQ(592u, seed.size());
  // The temporary strings from parts.bytes() live until the end of the full expression, so the
  // span over their data is still valid while the hex is made.
  EXPECT_EQ(larch::to_hex::string(larch::span<const uint8_t>(
                reinterpret_cast<const uint8_t *>(parts.bytes().data()), parts.bytes().size())),
            std::string(seed.data(), seed.size()));

  // With a passphrase the seed is the blob encrypted under the passphrase's
  // slow hash, signed; the same key opens it.
  larch::wipeable_string locked;
  ASSERT_TRUE(w->get_multisig_seed(locked, "open sesame"));
  std::string cipher;
  ASSERT_TRUE(larch::from_hex::to_string(cipher, larch::span<const char>(locked.data(), locked.size())));
  // Encrypting adds 8 and 64 bytes to the blob, so 296 become 368 once the hex is decoded.
  EXPECT_EQ(8 + parts.bytes().size() + 64, cipher.size());
  crypto::secret_key key;
  const std::string phrase = "open sesame";
  // The hash is written straight over the key's memory, which works because both are 32 bytes.
  crypto::cn_slow_hash(phrase.data(), phrase.size(), reinterpret_cast<crypto::hash &>(key));
  // Brings the hash below the group order, so that it is a canonical scalar. The test must derive
  // the key in the same steps as the wallet, or the decryption below would not give the blob back.
  sc_reduce32(reinterpret_cast<unsigned char *>(&key));
  EXPECT_EQ(parts.bytes(), w->decrypt<std::string>(cipher, key, true));
}

TEST(multisig_wallet_seed, refusals_print_their_reason)
{
  std::unique_ptr<tools::wallet2> plain = make_wallet();
  plain->m_account.generate();
  larch::wipeable_string seed;
  // A capture runs until GetCapturedStdout is called, so each refusal gets its own pair and its
  // text is compared alone.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(plain->get_multisig_seed(seed));
  EXPECT_EQ("This is not a multisig wallet\n", testing::internal::GetCapturedStdout());

  const blob_parts parts(2, 3, 2);
  common_test::temp_folder folder;
  std::unique_ptr<tools::wallet2> w = make_wallet();
  w->generate(folder.path("w"), password, larch::wipeable_string(parts.bytes()));
  tools::wallet_keys_unlocker unlocker(*w, true, password);
  // Makes a complete wallet look unfinished: the keys are still there, so the round count alone
  // must cause the refusal.
  w->m_multisig_rounds_passed = 0;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w->get_multisig_seed(seed));
  EXPECT_EQ("This multisig wallet is not yet finalized\n", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(seed.empty());

  // A 3-of-3 wallet would hold one multisig key, this one holds two. The
  // refusal is logged under the wallet's category, which the seed file
  // chooses itself: it builds alone, so no earlier file of a batch chose it.
  w->m_multisig_threshold = 3;
  // Keeps the wallet finalized under its new threshold. Otherwise the call could stop at the
  // refusal tested above and not get as far as the key count.
  w->m_multisig_rounds_passed = multisig::multisig_setup_rounds_required(3, 3);
  common_test::log_records logs("*:ERROR", {"default", "wallet.wallet2", "wallet.ringdb", "net.http"});
  EXPECT_THROW(w->get_multisig_seed(seed), tools::error::wallet_internal_error);
  std::vector<std::string> categories;
  for (const common_test::record &r : logs.take())
    if (r.message == "keys.m_multisig_keys.size() != expected_keys. THROW EXCEPTION: error::wallet_internal_error")
      categories.push_back(r.category);
  // The whole list is compared, so a second matching record fails as surely as one under another
  // category.
  EXPECT_EQ(std::vector<std::string>{"wallet.wallet2"}, categories);
}

}  // namespace wallet2_multisig_create_test
