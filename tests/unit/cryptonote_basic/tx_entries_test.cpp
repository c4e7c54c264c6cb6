/*
 * Pins the byte layouts of source, destination and subaddress index entries by writing them to a
 * blob, comparing bytes or sizes and reading them back. source_with_ring supplies the source
 * entries from a seeded generator, so a failure repeats exactly. One test looks at raw memory
 * after a destructor has run instead of at a blob.
 */
#include <gtest/gtest.h>

#include <new>

#include "cryptonote_basic/tx_entries.h"
#include "tx_samples.h"

namespace
{
namespace tx_entries_test
{
using tx_samples::bytes;

namespace
{
  // The ring size also seeds the generator, so two calls with the same ring differ in real_output
  // alone. Ring members get the indices 7, 8, 9 and so on. real_output is not checked here, which
  // lets a caller build an entry that must be refused.
  cryptonote::tx_source_entry source_with_ring(size_t ring, uint64_t real_output)
  {
    std::mt19937_64 rng(ring);
    cryptonote::tx_source_entry src;
    for (size_t i = 0; i < ring; ++i)
      src.outputs.emplace_back(7 + i, rct::ctkey{tx_samples::random_pod<rct::key>(rng),
                                                 tx_samples::random_pod<rct::key>(rng)});
    src.real_output = real_output;
    src.real_out_tx_key = tx_samples::random_pod<crypto::public_key>(rng);
    src.real_out_additional_tx_keys.push_back(tx_samples::random_pod<crypto::public_key>(rng));
    src.real_output_in_tx_index = 1;
    src.amount = 1000;
    src.rct = true;
    src.mask = tx_samples::random_pod<rct::key>(rng);
    src.multisig_kLRki = tx_samples::random_pod<rct::multisig_kLRki>(rng);
    return src;
  }
}

TEST(tx_entries, source_entry_real_output_must_be_a_ring_position)
{
  cryptonote::tx_source_entry ok = source_with_ring(3, 2);
  std::string blob;
  ASSERT_TRUE(serialization::to_binary(ok, blob));
  // The ring's first pair: count 3, then 02, index 7, 64 key bytes.
  EXPECT_EQ(blob.substr(0, 3), bytes({0x03, 0x02, 0x07}));
  EXPECT_EQ(memcmp(blob.data() + 3, &ok.outputs[0].second, 64), 0);

  cryptonote::tx_source_entry back;
  ASSERT_TRUE(serialization::from_binary(blob, back));
  EXPECT_EQ(back.real_output, 2u);
  EXPECT_EQ(back.mask, ok.mask);
  EXPECT_EQ(back.multisig_kLRki.ki, ok.multisig_kLRki.ki);
  EXPECT_TRUE(back.rct);
  std::string again;
  ASSERT_TRUE(serialization::to_binary(back, again));
  EXPECT_EQ(again, blob);

  // Positions in a ring of 3 run from 0 to 2, so 3 is the smallest value that must be refused,
  // both on writing and on reading.
  cryptonote::tx_source_entry bad = source_with_ring(3, 3);
  std::string bad_blob;
  EXPECT_FALSE(serialization::to_binary(bad, bad_blob));
  EXPECT_EQ(bad_blob.size(), blob.size()) << "the entry is written before the check";
  EXPECT_FALSE(serialization::from_binary(bad_blob, back));
}

TEST(tx_entries, source_entry_wipes_its_mask_and_multisig_nonce)
{
  // The object lives in a raw buffer so that its bytes can still be looked at once the destructor
  // has run. The destructor is called by hand, and delete must not be used on this storage.
  alignas(cryptonote::tx_source_entry) unsigned char storage[sizeof(cryptonote::tx_source_entry)];
  auto *src = new (storage) cryptonote::tx_source_entry(source_with_ring(1, 0));
  // The mask opens the input's commitment, so it gives the amount away.
  const unsigned char *mask = src->mask.bytes;
  const unsigned char *k = src->multisig_kLRki.k.bytes;
  // A mask that was zero from the start would pass the loop below without any wiping.
  ASSERT_NE(src->mask, rct::key{});
  src->~tx_source_entry();
  for (int i = 0; i < 32; ++i)
  {
    EXPECT_EQ(mask[i], 0) << i;
    EXPECT_EQ(k[i], 0) << i;
  }
}

TEST(tx_entries, subaddress_index_is_two_fixed_integers)
{
  cryptonote::subaddress_index index{1, 2};
  std::string blob;
  ASSERT_TRUE(serialization::to_binary(index, blob));
  EXPECT_EQ(blob, bytes({1, 0, 0, 0, 2, 0, 0, 0}));
  cryptonote::subaddress_index back;
  ASSERT_TRUE(serialization::from_binary(blob, back));
  EXPECT_EQ(back, index);
}

TEST(tx_entries, destination_equality_and_form)
{
  std::mt19937_64 rng(9);
  cryptonote::tx_destination_entry a;
  a.original = "address text";
  a.amount = 300;
  a.addr.m_spend_public_key = tx_samples::random_pod<crypto::public_key>(rng);
  a.addr.m_view_public_key = tx_samples::random_pod<crypto::public_key>(rng);
  a.is_subaddress = true;

  cryptonote::tx_destination_entry b = a;
  EXPECT_TRUE(a == b);
  b.is_integrated = true;
  EXPECT_FALSE(a == b) << "differs only in is_integrated";

  std::string blob;
  ASSERT_TRUE(serialization::to_binary(a, blob));
  // One length byte, 12 characters, two varint bytes for 300, two 32-byte keys and the two flags.
  EXPECT_EQ(blob.size(), 1 + 12 + 2 + 64 + 2u);
  // The amount starts after 1 + 12 bytes. 300 is 2 * 128 + 44, so the low group is 44 | 0x80 =
  // 0xac and the next is 2.
  EXPECT_EQ(blob.substr(13, 2), bytes({0xac, 0x02}));
  cryptonote::tx_destination_entry back;
  ASSERT_TRUE(serialization::from_binary(blob, back));
  EXPECT_TRUE(back == a);

  cryptonote::tx_destination_entry empty;
  EXPECT_TRUE(empty.original.empty());
  EXPECT_EQ(empty.amount, 0u);
  EXPECT_EQ(empty.addr.m_spend_public_key, crypto::null_pkey);
  EXPECT_FALSE(empty.is_subaddress || empty.is_integrated);
}
}  // namespace tx_entries_test
}
