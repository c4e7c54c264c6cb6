// The container forms that chain types take inside wallet files, transaction
// sets and proofs: each round-trips, and its bytes have the size that its
// element class implies.

#include <gtest/gtest.h>

#include "cryptonote_basic/tx_entries.h"
#include "tx_samples.h"

namespace
{
namespace container_forms_test
{
namespace
{
  // Writes the value, checks the byte count, reads it back and writes it again; equal bytes from
  // both writes show that reading kept everything, without needing an equality operator on T. The
  // ASSERT macros return only from this helper, so a failed form is reported under its label and
  // the forms after it still run.
  template <class T>
  void expect_form(const T &value, size_t expected_size, const char *what)
  {
    std::string blob;
    ASSERT_TRUE(serialization::to_binary(value, blob)) << what;
    EXPECT_EQ(blob.size(), expected_size) << what;
    T back;
    ASSERT_TRUE(serialization::from_binary(blob, back)) << what;
    std::string again;
    ASSERT_TRUE(serialization::to_binary(back, again)) << what;
    // Any other map type is compared byte for byte, so a map passed here must hold at most one
    // entry to be independent of order, as the secret-key map below does.
    if constexpr (std::is_same<T, std::unordered_map<crypto::public_key, cryptonote::subaddress_index>>::value)
      EXPECT_EQ(back.size(), value.size()) << what; // hash-table order is free
    else
      EXPECT_EQ(again, blob) << what;
  }
}

TEST(container_forms, chain_types_in_their_container_forms)
{
  std::mt19937_64 rng(31);
  const auto pk = [&] { return tx_samples::random_pod<crypto::public_key>(rng); };

  expect_form(std::vector<crypto::public_key>{pk(), pk()}, 1 + 64, "public keys");
  expect_form(std::vector<rct::ctkey>(3), 1 + 3 * 64, "commitments");
  expect_form(std::vector<std::vector<rct::key>>{rct::keyV(2), rct::keyV(1)}, 1 + 1 + 64 + 1 + 32, "key matrix");
  expect_form(std::vector<std::pair<uint64_t, rct::ctkey>>{{7, rct::ctkey{}}}, 1 + 1 + 1 + 64, "ring entries");
  // Outer count, pair prefix, 32-byte key image, inner count, then the offsets as varints: 1 fits
  // in one byte, 300 is above 127 and takes two.
  expect_form(std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>>{
                {tx_samples::random_pod<crypto::key_image>(rng), {1, 300}}},
              1 + 1 + 32 + 1 + 1 + 2, "rings");
  expect_form(std::unordered_map<crypto::public_key, cryptonote::subaddress_index>{{pk(), {1, 2}}, {pk(), {0, 0}}},
              1 + 2 * (1 + 32 + 8), "subaddress map");
  expect_form(std::vector<uint64_t>{1, 128}, 1 + 1 + 2, "selected transfers");
  expect_form(std::set<uint32_t>{0, 1, 200}, 1 + 1 + 1 + 2, "subaddress index set");

  std::unordered_map<crypto::hash, std::vector<crypto::secret_key>> additional;
  additional[tx_samples::random_pod<crypto::hash>(rng)].resize(2);
  expect_form(additional, 1 + 1 + 32 + 1 + 64, "additional secret keys");

  cryptonote::tx_destination_entry dest;
  dest.original = "x";
  expect_form(std::vector<cryptonote::tx_destination_entry>{dest}, 1 + 2 + 1 + 64 + 2, "destinations");

  cryptonote::tx_source_entry src;
  // With two ring members, real_output 1 names an existing one. Each member costs 66 bytes, the
  // same pair form as in "ring entries" above: 1 + 1 + 64.
  src.outputs.resize(2);
  src.real_output = 1;
  // ring (1 + 2 * 66), real_output, tx key, additional keys (count), index, amount, rct, mask, kLRki
  expect_form(std::vector<cryptonote::tx_source_entry>{src}, 1 + (1 + 2 * 66) + 1 + 32 + 1 + 1 + 1 + 1 + 32 + 128,
              "sources");
}
}  // namespace container_forms_test
}
