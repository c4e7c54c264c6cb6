/*
 * Checks how transactions are read from and written to their binary form and dumped as JSON. Small
 * helpers assemble blobs byte by byte, so a test can place a count exactly on or just past a
 * limit, while random sample transactions cover round trips. The tests follow the order of the
 * format: prefix, then version 1 signatures or version 2 RingCT data, with the sizes recorded
 * along the way. The rest covers pruning, copying of cached values, and counts that claim more
 * than the blob holds.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "log_capture.h"
#include "tx_samples.h"

namespace
{
namespace transaction_test
{
using tx_samples::bytes;

namespace
{
  // Seven bits per byte, lowest group first, so values below 128 take a single byte and 300
  // becomes ac 02. Using the real archive keeps the hand-made blobs in step with the format.
  std::string varint(uint64_t v)
  {
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    ar.serialize_varint(v);
    return ss.str();
  }

  // Filler of the right length; parsing accepts these bytes without asking whether they are curve
  // points.
  const std::string key_image(32, '\x11');
  const std::string out_key(32, '\x22');

  // Tag 02, amount 0, `ring` offsets of 1, key image.
  std::string key_input(size_t ring)
  {
    // Each offset of 1 is a one-byte varint, so a ring of 2 gives 2 + 1 + 2 + 32 = 37 bytes.
    return bytes({0x02, 0x00}) + varint(ring) + std::string(ring, '\x01') + key_image;
  }
  // The generator input of a miner transaction: its tag, then height 0.
  std::string gen_input() { return bytes({0xff, 0x00}); }
  // Amount 5, tag 02, then the key, 34 bytes together.
  std::string key_output() { return bytes({0x05, 0x02}) + out_key; }

  // Version 1, unlock 0, the inputs, the outputs, an empty extra; signatures
  // follow separately.
  std::string prefix(const std::vector<std::string> &inputs, size_t outputs, std::string output = key_output())
  {
    std::string s = bytes({0x01, 0x00}) + varint(inputs.size());
    for (const std::string &in : inputs)
      s += in;
    s += varint(outputs);
    for (size_t i = 0; i < outputs; ++i)
      s += output;
    // The extra field is written as a bare length of zero.
    s += bytes({0x00});
    return s;
  }

  // No count precedes the signatures in the blob. The reader works out their number from the ring
  // sizes, 64 bytes for each ring member.
  std::string signatures(size_t n) { return std::string(64 * n, '\x33'); }
}

TEST(transaction, reader_limits)
{
  // The offsets of all inputs are added up: 20000 + 11249 = 31249 is the largest total read, and
  // one more is refused although each ring alone is below the limit.
  const std::vector<std::string> two_rings_ok = {key_input(20000), key_input(11249)};
  const std::vector<std::string> two_rings_bad = {key_input(20000), key_input(11250)};
  // Each rejected blob is built to break one rule. A generator input is accepted alone but not
  // beside a key input, in either order. The blob with input count 16 has two bytes left after it,
  // and the ring of 2 with one signature has 64 bytes where 128 are due.
  struct case_t
  {
    const char *what;
    std::string blob;
    bool ok;
  } cases[] = {
    {"version 0", bytes({0x00, 0x00, 0x00, 0x00, 0x00}), false},
    {"version 3", bytes({0x03, 0x00, 0x00, 0x00, 0x00}), false},
    {"empty blob", "", false},
    {"no inputs, no outputs", prefix({}, 0), true},
    {"ring total 31249", prefix(two_rings_ok, 1) + signatures(31249), true},
    {"ring total 31250", prefix(two_rings_bad, 1) + signatures(31250), false},
    {"a key input with 31251 offsets", prefix({key_input(31251)}, 1) + signatures(31251), false},
    {"miner transaction", prefix({gen_input()}, 1), true},
    {"generator then key input", prefix({gen_input(), key_input(1)}, 1) + signatures(1), false},
    {"key input then generator", prefix({key_input(1), gen_input()}, 1) + signatures(1), false},
    {"script input", prefix({bytes({0x00}) + std::string(32, '\0') + bytes({0x00, 0x00})}, 1), false},
    {"unknown input tag", prefix({bytes({0x03, 0x00})}, 1), false},
    {"output tag 04", prefix({gen_input()}, 1, bytes({0x05, 0x04}) + out_key), false},
    {"tagged output", prefix({gen_input()}, 1, bytes({0x05, 0x03}) + out_key + bytes({0x7f})), true},
    {"input count above the bytes left", bytes({0x01, 0x00, 0x10, 0xff, 0x00}), false},
    {"signatures cut short", prefix({key_input(2)}, 1) + signatures(1), false},
    {"a trailing byte", prefix({gen_input()}, 1) + bytes({0x00}), false},
  };
  for (const case_t &c : cases)
  {
    cryptonote::transaction tx;
    EXPECT_EQ(tx_samples::parse(c.blob, tx), c.ok) << c.what;
  }
}

TEST(transaction, input_count_limit)
{
  // Empty rings need no signatures and add nothing to the ring total, so the number of inputs is
  // the one limit in play.
  std::vector<std::string> inputs(31250, key_input(0));
  cryptonote::transaction tx;
  EXPECT_TRUE(tx_samples::parse(prefix(inputs, 1), tx));
  EXPECT_EQ(tx.vin.size(), 31250u);
  EXPECT_EQ(tx.vin.capacity(), 31250u) << "surplus capacity is released";
  inputs.push_back(key_input(0));
  EXPECT_FALSE(tx_samples::parse(prefix(inputs, 1), tx));
}

TEST(transaction, output_count_limit_depends_on_coinbase)
{
  cryptonote::transaction tx;
  // One key input with a ring of 1 needs a single signature, which leaves the 31251 outputs as the
  // reason for refusal.
  EXPECT_FALSE(tx_samples::parse(prefix({key_input(1)}, 31251) + signatures(1), tx));
  EXPECT_TRUE(tx_samples::parse(prefix({key_input(1)}, 31250) + signatures(1), tx));
  // The same number of outputs is accepted when the input is a generator.
  EXPECT_TRUE(tx_samples::parse(prefix({gen_input()}, 31251), tx));
  EXPECT_EQ(tx.vout.size(), 31251u);
}

TEST(transaction, writer_refusals)
{
  cryptonote::transaction v3;
  v3.version = 3;
  cryptonote::blobdata blob;
  EXPECT_FALSE(cryptonote::t_serializable_object_to_blob(v3, blob));
  EXPECT_EQ(blob, bytes({0x03})) << "the version varint stays in the stream";

  cryptonote::transaction big;
  big.version = 2;
  cryptonote::txin_to_key in;
  // With a single key input the writer accepts 31250 offsets and refuses 31251, in the binary and
  // the JSON form alike. This is one above the largest ring total the reader takes.
  in.key_offsets.assign(31250, 1);
  big.vin.push_back(in);
  EXPECT_TRUE(cryptonote::tx_to_blob(big, blob));
  EXPECT_FALSE(cryptonote::obj_to_json_str(big).empty());
  boost::get<cryptonote::txin_to_key>(big.vin[0]).key_offsets.push_back(1);
  EXPECT_FALSE(cryptonote::tx_to_blob(big, blob));
  EXPECT_TRUE(cryptonote::obj_to_json_str(big).empty());

  cryptonote::transaction script;
  script.vin.push_back(cryptonote::txin_to_script{});
  ASSERT_TRUE(cryptonote::tx_to_blob(script, blob));
  cryptonote::transaction back;
  EXPECT_FALSE(tx_samples::parse(blob, back)) << "script inputs are written but never read";

  std::mt19937_64 rng(1);
  cryptonote::transaction v1 = tx_samples::random_v1(rng, 2, 1, 3);
  // Three ways of not matching the inputs, tried in turn on one object: the second input is one
  // signature short, then has no list, then no input has one.
  v1.signatures[1].pop_back();
  EXPECT_FALSE(cryptonote::tx_to_blob(v1, blob));
  v1.signatures.pop_back();
  EXPECT_FALSE(cryptonote::tx_to_blob(v1, blob));
  v1.signatures.clear();
  EXPECT_FALSE(cryptonote::tx_to_blob(v1, blob)) << "key inputs need their signatures";
  EXPECT_TRUE(cryptonote::obj_to_json_str(v1).empty());
}

TEST(transaction, version1_signatures_follow_the_prefix)
{
  std::mt19937_64 rng(2);
  cryptonote::transaction tx = tx_samples::random_v1(rng, 1, 2, 11);
  const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
  // A ring of 11 adds 11 · 64 = 704 bytes after the prefix.
  EXPECT_EQ(blob.size(), tx.prefix_size + 11 * 64u);
  // In version 1 the signatures are the part that can be pruned, so what must be kept ends with
  // the prefix.
  EXPECT_EQ(tx.unprunable_size.load(), tx.prefix_size.load());
  EXPECT_EQ(memcmp(blob.data() + tx.prefix_size, &tx.signatures[0][0], 64), 0);

  cryptonote::transaction back;
  ASSERT_TRUE(tx_samples::parse(blob, back));
  ASSERT_EQ(back.signatures.size(), 1u);
  EXPECT_EQ(back.signatures[0].size(), 11u);

  cryptonote::transaction coinbase = tx_samples::random_coinbase(rng, 1);
  const cryptonote::blobdata cb = cryptonote::tx_to_blob(coinbase);
  EXPECT_EQ(cb.size(), coinbase.prefix_size.load());
  ASSERT_TRUE(tx_samples::parse(cb, back));
  // back still held the 11 signatures of the previous blob. Reading must replace them with one
  // empty list, for the one generator input that needs no signature.
  ASSERT_EQ(back.signatures.size(), 1u);
  EXPECT_TRUE(back.signatures[0].empty());
}

TEST(transaction, version2_sizes)
{
  std::mt19937_64 rng(3);
  cryptonote::transaction coinbase = tx_samples::random_coinbase(rng, 2);
  const cryptonote::blobdata cb = cryptonote::tx_to_blob(coinbase);
  EXPECT_EQ(cb.back(), '\0') << "RingCT type 0";
  // A coinbase has just the RingCT type byte after its prefix, which cannot be pruned, hence the +
  // 1.
  EXPECT_EQ(coinbase.unprunable_size.load(), coinbase.prefix_size + 1);
  EXPECT_EQ(cb.size(), coinbase.unprunable_size.load());

  cryptonote::transaction empty;
  empty.version = 2;
  // An arbitrary mark, like the 5 below, to show whether the size field is written.
  empty.unprunable_size = 77;
  const cryptonote::blobdata e = cryptonote::tx_to_blob(empty);
  // Version 2, then zeros for unlock time, inputs, outputs and extra. Without inputs no RingCT
  // type byte is written.
  EXPECT_EQ(e, bytes({0x02, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(empty.unprunable_size.load(), 77u) << "nothing follows the prefix, the size is left alone";
  cryptonote::transaction back;
  back.unprunable_size = 5;
  ASSERT_TRUE(tx_samples::parse(e, back));
  EXPECT_EQ(back.unprunable_size.load(), 5u);

  cryptonote::transaction full = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 2, 2, 16);
  const cryptonote::blobdata blob = cryptonote::tx_to_blob(full);
  ASSERT_TRUE(tx_samples::parse(blob, back));
  EXPECT_EQ(back.prefix_size.load(), full.prefix_size.load());
  EXPECT_EQ(back.unprunable_size.load(), full.unprunable_size.load());
  EXPECT_LT(back.prefix_size.load(), back.unprunable_size.load());
}

TEST(transaction, pruned_form)
{
  std::mt19937_64 rng(4);
  cryptonote::transaction tx = tx_samples::random_v2(rng, rct::rct_type_clsag, 2, 2, 11);
  const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);

  std::ostringstream ss;
  binary_archive<true> w(ss);
  // Writes the prefix and the RingCT base, leaving out the prunable part, so the result must equal
  // the front of the full blob up to unprunable_size.
  ASSERT_TRUE(tx.serialize_base_binary(w));
  const std::string base = ss.str();
  EXPECT_EQ(base, blob.substr(0, tx.unprunable_size));

  // A reader that starts pruned reads only the pruned part of a full blob.
  cryptonote::transaction pruned;
  pruned.pruned = true;
  binary_archive<false> ar(blob.data(), blob.size());
  ASSERT_TRUE(pruned.deserialize_binary(ar));
  // What remains unread is exactly the prunable part.
  EXPECT_EQ(ar.remaining_bytes(), blob.size() - base.size());
  EXPECT_FALSE(pruned.pruned) << "the reader clears the flag";
  // The flag has to be set again before writing, because the reader cleared it and this object has
  // no prunable data to write.
  pruned.pruned = true;
  EXPECT_EQ(cryptonote::tx_to_blob(pruned), base);

  cryptonote::transaction v1 = tx_samples::random_v1(rng, 1, 1, 4);
  v1.pruned = true;
  const cryptonote::blobdata v1_pruned = cryptonote::tx_to_blob(v1);
  // A pruned version 1 transaction drops its signatures and is left with the prefix.
  EXPECT_EQ(v1_pruned.size(), v1.prefix_size.load());
}

TEST(transaction, copies_keep_only_valid_caches)
{
  std::mt19937_64 rng(5);
  cryptonote::transaction tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof2, 1, 2, 5);
  tx.hash = tx_samples::random_pod<crypto::hash>(rng);
  tx.hash_valid = true;
  tx.blob_size = 12345;
  // The size holds a number but is marked invalid, the opposite of the hash, so the copy has to
  // look at each flag separately.
  tx.blob_size_valid = false;

  cryptonote::transaction copy(tx);
  EXPECT_TRUE(copy.hash_valid);
  EXPECT_EQ(copy.hash, tx.hash);
  EXPECT_FALSE(copy.blob_size_valid);
  EXPECT_EQ(cryptonote::tx_to_blob(copy), cryptonote::tx_to_blob(tx));

  cryptonote::transaction assigned;
  assigned = tx;
  EXPECT_TRUE(assigned.hash_valid);
  // This RingCT type has one MLSAG per input, so a single entry shows that the prunable part was
  // copied too.
  EXPECT_EQ(assigned.rct_signatures.p.MGs.size(), 1u);

  // copy is given up here, so the comparison below goes back to tx.
  cryptonote::transaction moved(std::move(copy));
  EXPECT_TRUE(moved.hash_valid);
  EXPECT_EQ(cryptonote::tx_to_blob(moved), cryptonote::tx_to_blob(tx));
}

TEST(transaction, json_of_version1_signatures_and_version2_parts)
{
  std::mt19937_64 rng(6);
  cryptonote::transaction v1 = tx_samples::random_v1(rng, 2, 1, 2);
  const std::string j1 = cryptonote::obj_to_json_str(v1);
  std::string first_input;
  // The dump joins all signatures of one input into a single hex string: two ring members of 64
  // bytes make 256 digits. The second input's string follows after a comma.
  for (const auto &sig : v1.signatures[0])
    first_input += larch::to_hex::string(larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&sig), 64));
  EXPECT_NE(j1.find("\"signatures\": [ \"" + first_input + "\", \""), std::string::npos) << j1;

  cryptonote::transaction v2 = tx_samples::random_v2(rng, rct::rct_type_clsag, 1, 2, 3);
  const std::string j2 = cryptonote::obj_to_json_str(v2);
  const size_t rct = j2.find("\"rct_signatures\": {");
  const size_t prunable = j2.find("\"rctsig_prunable\": {");
  ASSERT_NE(rct, std::string::npos) << j2;
  ASSERT_NE(prunable, std::string::npos) << j2;
  EXPECT_LT(rct, prunable);
  EXPECT_NE(j2.find("\"type\": 5"), std::string::npos);
  EXPECT_NE(j2.find("\"tagged_key\": {"), std::string::npos);

  // With the flag set the dump leaves the prunable section out, although the object still holds
  // the data.
  v2.pruned = true;
  EXPECT_EQ(cryptonote::obj_to_json_str(v2).find("rctsig_prunable"), std::string::npos);

  cryptonote::transaction no_inputs;
  no_inputs.version = 2;
  EXPECT_NE(cryptonote::obj_to_json_str(no_inputs).find("\"rct_signatures\": {\n  }"), std::string::npos);
}

// Every count in a blob is the sender's claim. A claim the bytes left cannot
// hold fails before the vector it sizes holds anything at all.
TEST(transaction, forged_counts_fail_before_anything_is_allocated)
{
  // 01 00 | 01 | 02 00 02 01 01 <key image> | 01 | 05 02 <key> | 00 | two signatures
  const std::string blob = prefix({key_input(2)}, 1) + signatures(2);
  // Positions used below: input count at byte 2, ring size at 5, output count at 40, extra length
  // at 75, and the signatures from 76 on.
  ASSERT_EQ(blob.size(), 76u + 128u);
  {
    cryptonote::transaction tx;
    ASSERT_TRUE(tx_samples::parse(blob, tx)) << "the unforged blob";
  }
  const std::string huge = varint(uint64_t(1) << 32);
  // Replaces one byte, which works because each genuine count here is a one-byte varint. A longer
  // forged count pushes the rest back without changing how many bytes follow it.
  const auto forged = [&](size_t at, const std::string &count) {
    return blob.substr(0, at) + count + blob.substr(at + 1);
  };
  struct case_t
  {
    const char *what;
    std::string blob;
    // Picks the vector that the forged count would size. Capacity is checked because a reserve
    // made before the failure would leave the size at zero.
    std::function<size_t(const cryptonote::transaction &)> capacity;
  } cases[] = {
    {"input count", forged(2, huge), [](const cryptonote::transaction &t) { return t.vin.capacity(); }},
    {"input count of one more than the bytes left", forged(2, varint(blob.size() - 3 + 1)),
     [](const cryptonote::transaction &t) { return t.vin.capacity(); }},
    {"ring size", forged(5, huge), [](const cryptonote::transaction &t) { return t.vin.size(); }},
    {"output count", forged(40, huge), [](const cryptonote::transaction &t) { return t.vout.capacity(); }},
    {"output count of one more than the bytes left", forged(40, varint(blob.size() - 41 + 1)),
     [](const cryptonote::transaction &t) { return t.vout.capacity(); }},
    {"extra length", forged(75, huge), [](const cryptonote::transaction &t) { return t.extra.capacity(); }},
    {"extra length of one more than the bytes left", forged(75, varint(blob.size() - 76 + 1)),
     [](const cryptonote::transaction &t) { return t.extra.capacity(); }},
    // Three ring members claim 192 signature bytes where 128 are left.
    {"ring size beyond the signatures", forged(5, bytes({0x03, 0x01})),
     [](const cryptonote::transaction &t) { return t.signatures.empty() ? 0 : t.signatures[0].capacity(); }},
  };
  for (const case_t &c : cases)
  {
    // A fresh object for each case, since capacity left from an earlier parse would spoil the
    // check.
    cryptonote::transaction tx;
    EXPECT_FALSE(tx_samples::parse(c.blob, tx)) << c.what;
    EXPECT_EQ(c.capacity(tx), 0u) << c.what;
  }
}

TEST(transaction, failed_json_dump_is_logged_and_empty)
{
  log_capture::scope log;
  cryptonote::transaction v3;
  // The writer refuses version 3, which makes the dump fail. The caller gets an empty string, and
  // the reason goes to the log.
  v3.version = 3;
  EXPECT_TRUE(cryptonote::obj_to_json_str(v3).empty());
  EXPECT_TRUE(log.saw("net.http", "obj_to_json_str failed: serialization::serialize returned false"));
}
}  // namespace transaction_test
}
