/*
 * Checks transaction hashes by rebuilding them from their parts. A version 1 transaction hashes as
 * its whole blob, while version 2 hashes three hashes: those of the prefix, the unprunable rest
 * and the prunable part. Further tests cover pruned copies, the caches and their counters, and
 * prefix hashes answered by a device. The last one matches failures with their log lines. Random
 * transactions come from fixed seeds, so a failing case repeats.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device_default.hpp"
#include "log_capture.h"
#include "tx_samples.h"

namespace
{
namespace tx_hash_test
{
namespace
{
  struct counters_t
  {
    uint64_t computed, cached, blocks, block_hits;
  };

  // The totals are not reset here, so a test takes them before and after and compares the
  // difference.
  counters_t counters()
  {
    counters_t c;
    cryptonote::get_hash_stats(c.computed, c.cached, c.blocks, c.block_hits);
    return c;
  }

  crypto::hash hash_of_three(const crypto::hash &a, const crypto::hash &b, const crypto::hash &c)
  {
    // The array lays the hashes end to end, so the 96 bytes go through one call.
    crypto::hash three[3] = {a, b, c};
    return crypto::cn_fast_hash(three, sizeof(three));
  }

  // A pruned copy, as a parser of pruned blobs leaves it.
  cryptonote::transaction pruned_copy(const cryptonote::blobdata &blob)
  {
    cryptonote::transaction p;
    // Set before the read and again after it, so the copy leaves here marked as pruned whatever
    // the read does to the flag.
    p.pruned = true;
    binary_archive<false> ar(blob.data(), blob.size());
    EXPECT_TRUE(p.deserialize_binary(ar));
    p.pruned = true;
    return p;
  }
}

TEST(tx_hash, version1_hash_is_the_hash_of_the_blob)
{
  std::mt19937_64 rng(10);
  cryptonote::transaction tx = tx_samples::random_v1(rng, 2, 2, 4);
  const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
  crypto::hash h;
  size_t size = 0;
  ASSERT_TRUE(cryptonote::calculate_transaction_hash(tx, h, &size));
  EXPECT_EQ(h, cryptonote::get_blob_hash(blob));
  EXPECT_EQ(size, blob.size());
  // The full hash also covers what follows the prefix, so the two must differ.
  EXPECT_NE(h, cryptonote::get_transaction_prefix_hash(tx));
  crypto::hash prunable;
  EXPECT_FALSE(cryptonote::calculate_transaction_prunable_hash(tx, nullptr, prunable)) << "version 1 has none";
}

TEST(tx_hash, version2_hash_of_a_miner_transaction)
{
  std::mt19937_64 rng(11);
  cryptonote::transaction tx = tx_samples::random_coinbase(rng, 2);
  // For a miner transaction the middle part is the single byte 0, and the null hash takes the
  // place of the prunable part's hash.
  const char zero = 0;
  const crypto::hash expected =
    hash_of_three(cryptonote::get_transaction_prefix_hash(tx), crypto::cn_fast_hash(&zero, 1), crypto::null_hash);
  EXPECT_EQ(cryptonote::get_transaction_hash(tx), expected);
}

TEST(tx_hash, version2_hash_of_every_ringct_type_is_its_three_parts)
{
  std::mt19937_64 rng(12);
  for (uint8_t type = 1; type <= 6; ++type)
  {
    cryptonote::transaction tx = tx_samples::random_v2(rng, type, type == 1 ? 1 : 2, 2, 3);
    const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
    // The two sizes cut the blob in three. With a prefix_size of 100, an unprunable_size of 150
    // and a blob of 400 bytes, the base would be the 50 bytes from 100 and the prunable part the
    // 250 bytes from 150.
    const crypto::hash base = crypto::cn_fast_hash(blob.data() + tx.prefix_size, tx.unprunable_size - tx.prefix_size);
    const crypto::hash prunable =
      crypto::cn_fast_hash(blob.data() + tx.unprunable_size, blob.size() - tx.unprunable_size);
    EXPECT_EQ(cryptonote::get_transaction_hash(tx),
              hash_of_three(cryptonote::get_transaction_prefix_hash(tx), base, prunable))
      << int(type);

    // The prunable hash may be cut from a given blob or, with a null blob, worked out from the
    // transaction itself. Both ways must agree, or the result would depend on what the caller had
    // at hand.
    crypto::hash with_blob, without_blob;
    const cryptonote::blobdata_ref ref(blob);
    ASSERT_TRUE(cryptonote::calculate_transaction_prunable_hash(tx, &ref, with_blob));
    ASSERT_TRUE(cryptonote::calculate_transaction_prunable_hash(tx, nullptr, without_blob));
    EXPECT_EQ(with_blob, without_blob);
    EXPECT_EQ(with_blob, prunable);
  }
}

TEST(tx_hash, pruned_transactions_hash_only_with_the_prunable_hash_given)
{
  std::mt19937_64 rng(13);
  cryptonote::transaction tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 2, 2, 16);
  const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
  const crypto::hash full = cryptonote::get_transaction_hash(tx);

  cryptonote::transaction pruned = pruned_copy(blob);
  crypto::hash h;
  EXPECT_FALSE(cryptonote::calculate_transaction_hash(pruned, h, nullptr));
  EXPECT_THROW(cryptonote::get_transaction_hash(pruned), std::runtime_error);

  // The caller supplies the missing third hash, taken here from the full transaction. The result
  // is stored in the pruned copy, so the call that threw above returns it below.
  ASSERT_TRUE(cryptonote::get_pruned_transaction_hash(pruned, cryptonote::get_transaction_prunable_hash(tx), h));
  EXPECT_EQ(h, full);
  EXPECT_TRUE(pruned.hash_valid);
  EXPECT_TRUE(pruned.pruned);
  EXPECT_EQ(cryptonote::get_transaction_hash(pruned), full) << "now from the cache";

  // A version 1 hash has no separate prunable part to fill in, so the call is refused.
  cryptonote::transaction v1 = tx_samples::random_v1(rng, 1, 1, 2);
  EXPECT_FALSE(cryptonote::get_pruned_transaction_hash(v1, full, h));
}

TEST(tx_hash, version2_without_inputs_has_inconsistent_sizes)
{
  cryptonote::transaction tx;
  tx.version = 2;
  crypto::hash h;
  EXPECT_FALSE(cryptonote::calculate_transaction_hash(tx, h, nullptr));
}

TEST(tx_hash, caches_and_counters)
{
  std::mt19937_64 rng(14);
  cryptonote::transaction tx = tx_samples::random_v2(rng, rct::rct_type_clsag, 1, 2, 4);
  // The first call computes and stores, the second answers from the cache, so each counter goes up
  // by one. Nothing else may hash a transaction between the two snapshots.
  const counters_t before = counters();
  const crypto::hash first = cryptonote::get_transaction_hash(tx);
  const crypto::hash second = cryptonote::get_transaction_hash(tx);
  const counters_t after = counters();
  EXPECT_EQ(first, second);
  EXPECT_EQ(after.computed, before.computed + 1);
  EXPECT_EQ(after.cached, before.cached + 1);

  // The hash is cached but the size is not: one write measures it.
  EXPECT_FALSE(tx.blob_size_valid);
  crypto::hash h;
  size_t size = 0;
  ASSERT_TRUE(cryptonote::get_transaction_hash(tx, h, size));
  EXPECT_TRUE(tx.blob_size_valid);
  EXPECT_EQ(size, cryptonote::tx_to_blob(tx).size());
  EXPECT_EQ(cryptonote::get_transaction_blob_size(tx), size);

  // Copied after hashing, so the cached hash travels with the object.
  const cryptonote::transaction copy = tx;
  const counters_t c0 = counters();
  EXPECT_EQ(cryptonote::get_transaction_hash(copy), first);
  EXPECT_EQ(counters().computed, c0.computed) << "a copy answers from its cache";

  const crypto::hash p1 = cryptonote::get_transaction_prunable_hash(tx);
  EXPECT_TRUE(tx.prunable_hash_valid);
  EXPECT_EQ(cryptonote::get_transaction_prunable_hash(tx), p1);
}

TEST(tx_hash, prefix_hash_of_an_invalid_version_is_the_hash_of_its_varint)
{
  cryptonote::transaction_prefix p;
  p.version = 7;
  // A varint below 128 takes one byte. For this version the rest of the prefix adds nothing to the
  // hash.
  const char seven = 7;
  EXPECT_EQ(cryptonote::get_transaction_prefix_hash(p), crypto::cn_fast_hash(&seven, 1));
}

// A key device that answers the prefix hash its own way: with a fixed hash,
// or by writing nothing at all.
class answering_device : public hw::core::device_default
{
public:
  // Keeps the pointer and not the hash, so the answer must outlive the device. Null makes the
  // device leave h as it was.
  explicit answering_device(const crypto::hash *answer) : m_answer(answer) {}
  void get_transaction_prefix_hash(const cryptonote::transaction_prefix &, crypto::hash &h) override
  {
    // Counted before the null check, so that a silent answer is counted too.
    ++calls;
    if (m_answer)
      h = *m_answer;
  }
  int calls = 0;

private:
  const crypto::hash *m_answer;
};

TEST(tx_hash, prefix_hash_through_a_device_is_the_devices_answer)
{
  std::mt19937_64 rng(23);
  cryptonote::transaction_prefix seven;
  seven.version = 7;
  const char seven_varint = 7;
  crypto::hash marker;
  for (size_t i = 0; i < sizeof(marker.data); ++i)
    marker.data[i] = static_cast<char>(0xa0 + i);
  const crypto::hash untouched = crypto::cn_fast_hash("untouched", 9);
  hw::device &software = hw::get_device("default");
  answering_device fixed(&marker), silent(nullptr);

  // The two forms part ways when the device writes nothing: the returning form gives the null
  // hash, while the other leaves the caller's value in place.
  struct case_t
  {
    const char *what;
    cryptonote::transaction tx;
    hw::device &device;
    crypto::hash returned; // by the returning form
    crypto::hash written;  // into an out hash that held `untouched`
  } cases[] = {
      {"software, version 1", tx_samples::random_v1(rng, 2, 3, 4), software, {}, {}},
      {"software, version 2", tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 2, 2, 16), software, {}, {}},
      {"software, an invalid version", {}, software, crypto::cn_fast_hash(&seven_varint, 1),
       crypto::cn_fast_hash(&seven_varint, 1)},
      {"a device with its own answer", tx_samples::random_v1(rng, 1, 1, 1), fixed, marker, marker},
      {"a device that writes nothing", tx_samples::random_v1(rng, 1, 1, 1), silent, crypto::null_hash, untouched},
  };
  // These two expectations depend on the random transactions inside the cases, so they are filled
  // in once the array exists. The form without a device supplies them.
  cases[0].returned = cases[0].written = cryptonote::get_transaction_prefix_hash(cases[0].tx);
  cases[1].returned = cases[1].written = cryptonote::get_transaction_prefix_hash(cases[1].tx);
  // Assigns the prefix part alone, through a base reference, because seven is a bare prefix.
  static_cast<cryptonote::transaction_prefix &>(cases[2].tx) = seven;
  for (const case_t &c : cases)
  {
    EXPECT_EQ(cryptonote::get_transaction_prefix_hash(c.tx, c.device), c.returned) << c.what;
    crypto::hash h = untouched;
    cryptonote::get_transaction_prefix_hash(c.tx, h, c.device);
    EXPECT_EQ(h, c.written) << c.what;
  }
  // Each of these devices serves one case with two calls, so a count of 2 shows that both forms
  // ask the device.
  EXPECT_EQ(fixed.calls, 2);
  EXPECT_EQ(silent.calls, 2);
}

// The hashing operations fail for one reason each, and the logged line is
// what tells an operator which one.
TEST(tx_hash, failures_log_their_reason)
{
  std::mt19937_64 rng(15);
  const cryptonote::transaction full = tx_samples::random_v2(rng, rct::rct_type_clsag, 1, 2, 4);
  const cryptonote::blobdata blob = cryptonote::tx_to_blob(full);
  const cryptonote::transaction pruned = pruned_copy(blob);
  cryptonote::transaction no_inputs;
  no_inputs.version = 2;
  // Without its CLSAGs the prunable part no longer matches the inputs and cannot be written.
  cryptonote::transaction wrong_ring = full;
  wrong_ring.rct_signatures.p.CLSAGs.clear();
  cryptonote::transaction bad_type = full;
  bad_type.rct_signatures.type = 9;
  const cryptonote::transaction v1 = tx_samples::random_v1(rng, 1, 1, 2);
  // Ends one byte before the prunable part would start, so there is nothing in it to hash.
  const cryptonote::blobdata_ref short_blob(blob.data(), full.unprunable_size - 1);

  crypto::hash h;
  // Each call carries its own expectation, a false return or an exception, and the loop adds the
  // log check. The throwing forms log a line of their own, which is why pruned and wrong_ring each
  // appear twice under different messages.
  struct case_t
  {
    const char *message;
    std::function<void()> call;
  } cases[] = {
    {"Cannot calculate the hash of a pruned transaction",
     [&] { EXPECT_FALSE(cryptonote::calculate_transaction_hash(pruned, h, nullptr)); }},
    {"Inconsistent transaction prefix, unprunable and blob sizes",
     [&] { EXPECT_FALSE(cryptonote::calculate_transaction_hash(no_inputs, h, nullptr)); }},
    {"Failed to calculate transaction hash",
     [&] { EXPECT_THROW(cryptonote::get_transaction_hash(pruned), std::runtime_error); }},
    {"Inconsistent transaction unprunable and blob sizes",
     [&] { EXPECT_FALSE(cryptonote::calculate_transaction_prunable_hash(full, &short_blob, h)); }},
    {"Failed to serialize rct signatures prunable",
     [&] { EXPECT_FALSE(cryptonote::calculate_transaction_prunable_hash(wrong_ring, nullptr, h)); }},
    {"Failed to calculate tx prunable hash",
     [&] { EXPECT_THROW(cryptonote::get_transaction_prunable_hash(wrong_ring), std::runtime_error); }},
    {"Hash for pruned v1 tx cannot be calculated",
     [&] { EXPECT_FALSE(cryptonote::get_pruned_transaction_hash(v1, crypto::null_hash, h)); }},
    {"Failed to serialize rct signatures base",
     [&] { EXPECT_FALSE(cryptonote::get_pruned_transaction_hash(bad_type, crypto::null_hash, h)); }},
  };
  for (const case_t &c : cases)
  {
    log_capture::scope log;
    c.call();
    EXPECT_TRUE(log.saw("cn", c.message)) << c.message;
  }

  log_capture::scope log;
  EXPECT_FALSE(cryptonote::calculate_transaction_prunable_hash(v1, nullptr, h));
  EXPECT_TRUE(log.take().empty()) << "a version-1 transaction simply has no prunable hash";
}
}  // namespace tx_hash_test
}
