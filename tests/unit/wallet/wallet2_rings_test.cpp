// The ring operations of the shell: the shared ring database when one is open,
// the wallet's own sent-transaction records otherwise.
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "wallet/wallet2.h"
#include "wallet2_keys_test_support.h"

namespace fs = boost::filesystem;

namespace
{
  typedef std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> ring_list;

  crypto::key_image image_of(unsigned char fill)
  {
    crypto::key_image ki;
    std::memset(&ki, fill, sizeof(ki));
    return ki;
  }

  crypto::hash hash_of(unsigned char fill)
  {
    crypto::hash h;
    std::memset(&h, fill, sizeof(h));
    return h;
  }

  struct scratch_dir
  {
    fs::path path = fs::temp_directory_path() / fs::unique_path("wallet-rings-%%%%-%%%%");
    scratch_dir() { fs::create_directories(path); }
    ~scratch_dir()
    {
      boost::system::error_code ec;
      fs::remove_all(path, ec);
    }
  };
}

TEST(wallet2_rings, without_a_ring_database_only_the_records_answer)
{
  auto w = wallet_test::make_full_wallet("", "pw");
  ASSERT_TRUE(w->set_ring_database(""));
  std::vector<uint64_t> ring = {7};
  EXPECT_FALSE(w->get_ring(image_of(1), ring));
  EXPECT_FALSE(w->set_ring(image_of(1), {1, 2, 3}, true));

  tools::wallet2::confirmed_transfer_details ctd;
  ctd.m_rings = {{image_of(1), {5, 1, 2}}};
  w->m_confirmed_txs[hash_of(9)] = ctd;
  ring_list rings;
  EXPECT_TRUE(w->get_rings(hash_of(9), rings));
  ASSERT_EQ(1u, rings.size());
  EXPECT_EQ((std::vector<uint64_t>{5, 1, 2}), rings[0].second);
}

TEST(wallet2_rings, get_rings_prefers_the_confirmed_record_and_appends)
{
  auto w = wallet_test::make_full_wallet("", "pw");
  tools::wallet2::confirmed_transfer_details ctd;
  ctd.m_rings = {{image_of(1), {10, 1}}, {image_of(2), {20, 2}}};
  tools::wallet2::unconfirmed_transfer_details utd;
  utd.m_rings = {{image_of(3), {30, 3}}};
  w->m_confirmed_txs[hash_of(1)] = ctd;
  w->m_unconfirmed_txs[hash_of(1)] = utd;
  w->m_unconfirmed_txs[hash_of(2)] = utd;
  w->m_confirmed_txs[hash_of(3)] = tools::wallet2::confirmed_transfer_details();

  struct case_t
  {
    unsigned char txid;
    bool found;
    std::vector<unsigned char> images; // after the one pre-existing entry
  } cases[] = {
      {1, true, {1, 2}}, // both confirmed and unconfirmed: the confirmed rings only
      {2, true, {3}},    // unconfirmed only
      {3, true, {}},     // a record without rings still answers
      {4, false, {}},    // unknown: the list is left as it was
  };
  for (const case_t &c : cases)
  {
    ring_list rings = {{image_of(0xee), {1}}};
    EXPECT_EQ(c.found, w->get_rings(hash_of(c.txid), rings)) << int(c.txid);
    ASSERT_EQ(1 + c.images.size(), rings.size()) << int(c.txid);
    EXPECT_EQ(image_of(0xee), rings[0].first);
    for (size_t i = 0; i < c.images.size(); ++i)
      EXPECT_EQ(image_of(c.images[i]), rings[1 + i].first) << int(c.txid);
  }
}

TEST(wallet2_rings, set_and_get_through_the_shared_database)
{
  scratch_dir dir;
  auto w = wallet_test::make_full_wallet("", "pw");
  ASSERT_TRUE(w->set_ring_database((dir.path / "rings").string()));

  struct case_t
  {
    unsigned char image;
    std::vector<uint64_t> given;
    bool relative;
    std::vector<uint64_t> absolute;
  } cases[] = {
      {1, {100, 5, 7}, true, {100, 105, 112}},
      {2, {3, 40, 41}, false, {3, 40, 41}},
  };
  for (const case_t &c : cases)
  {
    ASSERT_TRUE(w->set_ring(image_of(c.image), c.given, c.relative)) << int(c.image);
    std::vector<uint64_t> ring;
    ASSERT_TRUE(w->get_ring(image_of(c.image), ring)) << int(c.image);
    EXPECT_EQ(c.absolute, ring) << int(c.image);
  }
  std::vector<uint64_t> ring;
  EXPECT_FALSE(w->get_ring(image_of(3), ring));

  // Another wallet's key reads nothing of this wallet's rings.
  auto other = wallet_test::make_full_wallet("", "pw");
  ASSERT_TRUE(other->set_ring_database((dir.path / "rings").string()));
  EXPECT_FALSE(other->get_ring(image_of(1), ring));
}
