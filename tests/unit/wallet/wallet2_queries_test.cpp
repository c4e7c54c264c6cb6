/*
 * Checks the wallet's lookups of payments and transfers, its parser for light-wallet RingCT
 * strings, and the key-image resolver built over a transfer container. The tests write straight
 * into the wallet's containers, or use a bare container, so each expected answer follows from the
 * few entries set up beside it. Small helpers build those entries and turn a thrown error into
 * text that can be compared. Expected messages are matched in full, so rewording an error in the
 * wallet means changing the tables here.
 */
#include <cstring>
#include <functional>
#include <list>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "hex.h"
#include "ringct/rctOps.h"
#include "wallet/wallet_errors.h"
#include "wallet2_keys_test_support.h"

namespace wallet2_queries_test
{
namespace
{
  std::string hex_of(const rct::key &k) { return larch::to_hex::string(larch::as_byte_span(k)); }

  // Derives a repeatable key image from a label: the same text gives the same bytes, so a test can
  // name an image again instead of storing it. The bytes are a plain hash, which is enough here
  // because the images are only compared.
  crypto::key_image image_of(const char *text)
  {
    const crypto::hash h = crypto::cn_fast_hash(text, std::strlen(text));
    crypto::key_image ki;
    std::memcpy(&ki, &h, sizeof(ki));
    return ki;
  }

  tools::wallet2::payment_details payment(uint64_t height, uint32_t major, uint32_t minor, uint64_t amount)
  {
    tools::wallet2::payment_details pd;
    pd.m_block_height = height;
    pd.m_subaddr_index = {major, minor};
    pd.m_amount = amount;
    return pd;
  }

  // Returns the message of a wallet_internal_error, or an empty string when parsing succeeds, so a
  // text that wrongly parses fails the comparison with a non-empty expected message. Other
  // exception types pass through to the test framework.
  std::string rct_failure(tools::wallet2 &w, const std::string &text)
  {
    rct::key mask{}, commit{};
    try
    {
      w.light_wallet_parse_rct_str(text, crypto::public_key{}, 0, mask, commit, false);
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      return e.what();
    }
    return std::string();
  }
}

TEST(wallet2_queries, payments_by_id_height_and_subaddress)
{
  auto w = wallet_test::make_wallet();
  const crypto::hash id = crypto::cn_fast_hash("id", 2);
  const crypto::hash other = crypto::cn_fast_hash("other", 5);
  w->m_payments.emplace(id, payment(100, 0, 0, 1));
  w->m_payments.emplace(id, payment(101, 0, 1, 2));
  w->m_payments.emplace(id, payment(200, 1, 1, 3));
  w->m_payments.emplace(other, payment(300, 0, 1, 4));

  struct case_t
  {
    uint64_t min_height;
    boost::optional<uint32_t> account;
    std::set<uint32_t> minors;
    // A multiset, so the check does not depend on the order in which payments under one id come
    // back.
    std::multiset<uint64_t> amounts;
  } cases[] = {
    {0, boost::none, {}, {1, 2, 3}},
    {100, boost::none, {}, {2, 3}},
    {0, 0u, {1}, {2}},
    {0, 1u, {}, {3}},
    {0, boost::none, {1}, {2, 3}},
    {200, boost::none, {}, {}},
  };
  // The minimum height is exclusive: 100 drops the payment at height 100 and keeps those at 101
  // and 200, while 200 leaves nothing. No account or an empty set of minors means no filter, so
  // minor 1 alone matches amounts 2 and 3 from two accounts. The amount 4 payment must never
  // appear, as it has another id.
  for (const auto &c : cases)
  {
    std::list<tools::wallet2::payment_details> got;
    w->get_payments(id, got, c.min_height, c.account, c.minors);
    std::multiset<uint64_t> amounts;
    for (const auto &pd : got)
      amounts.insert(pd.m_amount);
    EXPECT_EQ(c.amounts, amounts) << c.min_height;
  }
  // The list is appended to, never cleared.
  std::list<tools::wallet2::payment_details> twice;
  // Only the payment at height 200 lies above 150, so two calls into one list give two entries.
  w->get_payments(id, twice, 150);
  w->get_payments(id, twice, 150);
  EXPECT_EQ(2u, twice.size());
}

TEST(wallet2_queries, transfers_by_key_image_and_index)
{
  auto w = wallet_test::make_wallet();
  const crypto::key_image ki = image_of("ki");
  const crypto::key_image partial = image_of("partial");
  tools::wallet2::transfer_details unknown, known, multisig, later;
  unknown.m_key_image = ki;
  known.m_key_image = ki;
  known.m_key_image_known = true;
  multisig.m_key_image = partial;
  multisig.m_key_image_partial = true;
  later.m_key_image = partial;
  later.m_key_image_known = true;
  // Order matters. The entry at index 0 shares its image with index 1 but is not marked known, so
  // the lookup must skip it and return 1. The partial entry at index 2 precedes a known one with
  // the same image, and the lookup must throw there rather than go on to index 3.
  w->m_transfers = {unknown, known, multisig, later};

  EXPECT_EQ(1u, w->get_transfer_details(ki));
  struct case_t
  {
    crypto::key_image ki;
    const char *message;
  } failures[] = {
    {partial, "Transfer detail lookups are not allowed for multisig partial key images"},
    {image_of("none"), "Key image not found"},
  };
  for (const auto &c : failures)
  {
    try
    {
      w->get_transfer_details(c.ki);
      // Reached only if nothing was thrown; without it a lookup that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << c.message;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(c.message, e.what());
    }
  }
  EXPECT_TRUE(w->get_transfer_details(size_t(3)).m_key_image_known);
  // Four transfers make 3 the last valid index, so 4 tests the exact boundary.
  EXPECT_THROW(w->get_transfer_details(size_t(4)), tools::error::wallet_internal_error);
}

TEST(wallet2_queries, light_wallet_rct_strings)
{
  auto w = wallet_test::make_wallet();
  w->m_account.generate();
  rct::key commit;
  rct::scalarmultBase(commit, rct::skGen());
  const rct::key mask = rct::skGen();

  // The server's encrypted mask, made from the sender's side of the exchange:
  // the transaction key with the wallet's view public key.
  crypto::public_key tx_pub;
  crypto::secret_key tx_sec;
  crypto::generate_keys(tx_pub, tx_sec);
  crypto::key_derivation derivation;
  // Both sides reach the same shared secret: the transaction secret key with the view public key
  // here, the view secret key with tx_pub in the wallet.
  ASSERT_TRUE(crypto::generate_key_derivation(w->m_account.get_keys().m_account_address.m_view_public_key, tx_sec,
                                              derivation));
  crypto::secret_key scalar;
  // The output index enters the scalar, so the parse calls below must also pass 3 to recover the
  // mask.
  crypto::derivation_to_scalar(derivation, 3, scalar);
  const rct::key hashed = rct::hash_to_scalar(rct::sk2rct(scalar));
  rct::key encrypted;
  // Encryption adds the hashed scalar to the mask modulo the group order; decrypting subtracts the
  // same scalar.
  sc_add(encrypted.bytes, mask.bytes, hashed.bytes);

  // The layout is 64 hex digits of commitment followed by 64 of encrypted mask. The second case
  // shows that anything after those 128 digits is ignored.
  const std::string text = hex_of(commit) + hex_of(encrypted);
  struct case_t
  {
    std::string text;
    bool decrypt;
  } cases[] = {
    {text, true},
    {text + std::string(64, 'f'), true},
    {text, false},
  };
  for (const auto &c : cases)
  {
    // Starting from the identity makes the undecrypted case visible: the commitment is still
    // filled in, but the mask must still equal the identity.
    rct::key got_mask = rct::identity(), got_commit{};
    ASSERT_TRUE(w->light_wallet_parse_rct_str(c.text, tx_pub, 3, got_mask, got_commit, c.decrypt));
    EXPECT_EQ(hex_of(commit), hex_of(got_commit));
    EXPECT_EQ(c.decrypt ? hex_of(mask) : hex_of(rct::identity()), hex_of(got_mask));
  }

  std::string upper = text;
  for (char &ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  rct::key m{}, k{};
  EXPECT_TRUE(w->light_wallet_parse_rct_str(upper, tx_pub, 3, m, k, true));
  EXPECT_EQ(hex_of(mask), hex_of(m));

  // An empty string is reported by returning false, not by throwing, and the commitment passed in
  // keeps its value.
  rct::key untouched_mask = rct::identity(), untouched_commit = rct::identity();
  EXPECT_FALSE(w->light_wallet_parse_rct_str("", tx_pub, 3, untouched_mask, untouched_commit, true));
  EXPECT_EQ(hex_of(rct::identity()), hex_of(untouched_commit));

  std::string bad_commit = text;
  // One character outside the hex digits spoils the commitment, and the error quotes its whole
  // 64-digit part.
  bad_commit[10] = 'g';
  struct failure_t
  {
    std::string text;
    std::string message;
  } failures[] = {
    {text.substr(0, 64), "Invalid rct mask: "},
    {text.substr(0, 100), "Invalid rct mask: " + text.substr(64, 36)},
    {bad_commit, "Invalid rct commit hash: " + bad_commit.substr(0, 64)},
    // Too short for a mask: refused as a bad commitment.
    {"abc", "Invalid rct commit hash: abc"},
    {text.substr(0, 63), "Invalid rct commit hash: " + text.substr(0, 63)},
  };
  for (const auto &f : failures)
    EXPECT_EQ(f.message, rct_failure(*w, f.text)) << f.text;

  // A transaction key that is no point cannot give a derivation.
  crypto::public_key not_a_point;
  memset(&not_a_point, 0xff, sizeof(not_a_point));
  // The text is the one that parsed above, so the bad key alone causes the throw.
  EXPECT_THROW(w->light_wallet_parse_rct_str(text, not_a_point, 3, m, k, true), tools::error::wallet_internal_error);
}

TEST(wallet2_queries, ki_resolver_over_the_wallets_transfers)
{
  tools::wallet2::transfer_container transfers(2);
  transfers[0].m_key_image = image_of("first");
  transfers[0].m_key_image_known = true;
  transfers[1].m_key_image = image_of("partial");
  transfers[1].m_key_image_partial = true;

  // The resolver reads this container on each call, so the container must outlive it.
  const auto resolver = tools::make_transfer_ki_resolver(transfers, true, boost::none);
  ASSERT_TRUE(resolver);
  EXPECT_EQ(image_of("first"), (*resolver)(0));
  // Kept by reference: a key image learnt later is what the resolver answers.
  transfers[0].m_key_image = image_of("later");
  EXPECT_EQ(image_of("later"), (*resolver)(0));

  // Index 1 exists but holds only a partial image, which does not count as known. Index 2 equals
  // the container's size, and UINT64_MAX would catch a bounds check that adds one and wraps to
  // zero.
  struct case_t
  {
    uint64_t idx;
    const char *message;
  } failures[] = {
    {1, "sanity_check_pending_tx (wallet2): transfer - KI is expected but unknown"},
    {2, "sanity_check_pending_tx (wallet2): transfer - selected transfer idx out of known transfers"},
    {UINT64_MAX, "sanity_check_pending_tx (wallet2): transfer - selected transfer idx out of known transfers"},
  };
  for (const auto &c : failures)
  {
    try
    {
      (*resolver)(c.idx);
      ADD_FAILURE() << c.idx;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

TEST(wallet2_queries, ki_resolver_from_the_caller_is_passed_on_only_without_imported_images)
{
  const tools::wallet2::transfer_container transfers(1);
  const std::function<const crypto::key_image(uint64_t)> callers = [](uint64_t) { return image_of("caller"); };

  // With neither imported images nor a caller's resolver, the result is empty, so it must be
  // tested before being called.
  EXPECT_FALSE(tools::make_transfer_ki_resolver(transfers, false, boost::none));
  const auto passed = tools::make_transfer_ki_resolver(transfers, false, callers);
  ASSERT_TRUE(passed);
  // Index 7 is beyond the single transfer, yet the caller's function answers: a passed-on resolver
  // is not bounds-checked against the container.
  EXPECT_EQ(image_of("caller"), (*passed)(7));

  try
  {
    tools::make_transfer_ki_resolver(transfers, true, callers);
    ADD_FAILURE() << "two sources of key images accepted";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ("sanity_check_pending_tx (wallet2): expected imported key images but a ki resolver was provided",
                 e.what());
  }
}

}  // namespace wallet2_queries_test
