/*
 * Checks how blocks are written, parsed and given their id, and how the height is read from the
 * miner transaction. Nearly all tests start from a genesis block rebuilt out of the network's
 * configuration, change a field or the written bytes, and look at the result. The id covers the
 * header, the root of the transaction tree and the transaction count, so a miner transaction that
 * cannot be hashed leaves the block without an id. A block caches its id next to a valid flag,
 * which matters whenever a block is changed after hashing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/network_config.h"
#include "hex.h"
#include "log_capture.h"
#include "tx_samples.h"

namespace
{
namespace block_test
{
namespace
{
  cryptonote::transaction genesis_tx(cryptonote::network_type net)
  {
    const std::string &hex = cryptonote::get_config(net).genesis_tx;
    std::string blob;
    // EXPECT is used because a fatal ASSERT returns without a value and does not compile in a
    // function that returns one. On failure the caller goes on with whatever was decoded.
    EXPECT_TRUE(larch::from_hex::to_string(blob, larch::span<const char>(hex.data(), hex.size())));
    cryptonote::transaction tx;
    EXPECT_TRUE(tx_samples::parse(blob, tx));
    return tx;
  }

  // Just the nonce and the miner transaction depend on the network. tx_hashes stays empty, so the
  // written block ends in a count of 0, which several tests below rely on.
  cryptonote::block genesis_block(cryptonote::network_type net)
  {
    cryptonote::block b;
    b.major_version = 1;
    b.minor_version = 0;
    b.timestamp = 0;
    b.nonce = cryptonote::get_config(net).genesis_nonce;
    b.miner_tx = genesis_tx(net);
    return b;
  }

  cryptonote::blobdata_ref as_ref(const std::string &s) { return cryptonote::blobdata_ref(s.data(), s.size()); }

  crypto::hash some_hash(unsigned char c)
  {
    crypto::hash h;
    memset(h.data, c, sizeof(h.data));
    return h;
  }
}

TEST(block, genesis_blocks_pass_blob_validation_with_their_id)
{
  for (cryptonote::network_type net : {cryptonote::MAINNET, cryptonote::TESTNET, cryptonote::STAGENET})
  {
    const cryptonote::block b = genesis_block(net);
    const std::string blob = cryptonote::block_to_blob(b);
    cryptonote::block parsed;
    crypto::hash id;
    ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(as_ref(blob), parsed, id));
    EXPECT_EQ(cryptonote::get_block_hash_value(b), id);
    EXPECT_TRUE(parsed.hash_valid);
    EXPECT_EQ(0u, cryptonote::get_block_height(parsed));
    EXPECT_EQ(blob, cryptonote::block_to_blob(parsed));
  }
  // Same transaction, different nonce: different chains.
  EXPECT_NE(cryptonote::get_block_hash_value(genesis_block(cryptonote::MAINNET)),
            cryptonote::get_block_hash_value(genesis_block(cryptonote::TESTNET)));
}

TEST(block, trailing_bytes_or_a_truncated_blob_fail_the_block_parser)
{
  log_capture::scope logs;
  const std::string blob = cryptonote::block_to_blob(genesis_block(cryptonote::MAINNET));
  // One byte too many, one too few, and nothing at all. The byte cut off is the whole transaction
  // count, so no group of it is left to read.
  for (const std::string &bad : {blob + '\0', blob.substr(0, blob.size() - 1), std::string()})
  {
    cryptonote::block b;
    EXPECT_FALSE(cryptonote::parse_and_validate_block_from_blob(as_ref(bad), b));
    EXPECT_TRUE(logs.saw("cn", "Failed to parse block from blob"));
  }
}

// The count at the end includes the miner transaction, which is not in tx_hashes: it is 1 for the
// bare genesis block and 3 once two hashes are added.
TEST(block, hashing_blob_is_header_root_and_transaction_count)
{
  cryptonote::block b = genesis_block(cryptonote::MAINNET);
  const crypto::hash miner = cryptonote::get_transaction_hash(b.miner_tx);
  const std::string header = cryptonote::t_serializable_object_to_blob(static_cast<const cryptonote::block_header &>(b));

  EXPECT_EQ(miner, cryptonote::get_tx_tree_hash(b)); // one leaf: the miner transaction
  std::string blob = cryptonote::get_block_hashing_blob(b);
  EXPECT_EQ(header + std::string(reinterpret_cast<const char *>(miner.data), 32) + '\x01', blob);

  // The id hashes the hashing blob as a byte string: its varint length first.
  const std::string framed = std::string(1, static_cast<char>(blob.size())) + blob;
  EXPECT_EQ(crypto::cn_fast_hash(framed.data(), framed.size()), cryptonote::get_block_hash_value(b));

  b.tx_hashes = {some_hash(1), some_hash(2)};
  // The id was asked for just above, so anything cached for the one-transaction block has to go
  // before the tree changes. The miner transaction is the first leaf, and the order of leaves
  // decides the root.
  b.invalidate_hashes();
  const crypto::hash leaves[3] = {miner, some_hash(1), some_hash(2)};
  crypto::hash root;
  crypto::tree_hash(leaves, 3, root);
  EXPECT_EQ(root, cryptonote::get_tx_tree_hash(b));
  blob = cryptonote::get_block_hashing_blob(b);
  EXPECT_EQ('\x03', blob.back());
}

// A varint byte carries seven bits, so 200 is written as c8 01 (72 + 128) and 255 as ff 01 (127 +
// 128). Both must come back whole into their eight-bit fields.
TEST(block, an_eight_bit_version_of_200_takes_two_varint_bytes)
{
  cryptonote::block b = genesis_block(cryptonote::MAINNET);
  b.major_version = 200;
  b.minor_version = 255;
  const std::string blob = cryptonote::block_to_blob(b);
  EXPECT_EQ(std::string("\xc8\x01\xff\x01", 4), blob.substr(0, 4));
  cryptonote::block parsed;
  ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(as_ref(blob), parsed));
  EXPECT_EQ(200, parsed.major_version);
  EXPECT_EQ(255, parsed.minor_version);
}

TEST(block, malformed_miner_transactions_give_height_zero_and_say_why)
{
  log_capture::scope logs;
  std::mt19937_64 rng(8);
  cryptonote::block two_inputs = genesis_block(cryptonote::MAINNET);
  two_inputs.miner_tx.vin.push_back(cryptonote::txin_gen{1});
  // Taken before the height is asked for, because the expected log line quotes this id.
  const crypto::hash id = cryptonote::get_block_hash_value(two_inputs); // through the exception check
  EXPECT_NE(crypto::null_hash, id);
  logs.take();
  EXPECT_EQ(0u, cryptonote::get_block_height(two_inputs));
  std::ostringstream expected;
  expected << "wrong miner tx in block: " << id << ", b.miner_tx.vin.size() != 1";
  EXPECT_TRUE(logs.saw("cn", expected.str()));

  cryptonote::block key_input = genesis_block(cryptonote::MAINNET);
  // There is still exactly one input, so the count check passes and the type check has to catch
  // it. The names in the message are mangled as GCC and Clang do it; another ABI would spell them
  // differently.
  key_input.miner_tx.vin[0] = tx_samples::key_input(rng, 1);
  EXPECT_EQ(0u, cryptonote::get_block_height(key_input));
  EXPECT_TRUE(logs.saw("cn", "wrong variant type: N10cryptonote11txin_to_keyE, expected N10cryptonote8txin_genE"));

  cryptonote::block at = genesis_block(cryptonote::MAINNET);
  boost::get<cryptonote::txin_gen>(at.miner_tx.vin[0]).height = 202612;
  EXPECT_EQ(202612u, cryptonote::get_block_height(at));
  crypto::hash at_id;
  EXPECT_TRUE(cryptonote::calculate_block_hash(at, at_id)); // its blob is not the exempt one
}

// The recorded id belongs to the block's whole content, not to its height: after the nonce changes
// the height is still 202612, yet the id is an ordinary one.
TEST(block, the_exempt_block_gets_the_recorded_id_whatever_its_hashing_blob)
{
  cryptonote::block b = genesis_block(cryptonote::MAINNET);
  boost::get<cryptonote::txin_gen>(b.miner_tx.vin[0]).height = 202612;
  // The height was written straight into the input, which does not tell the transaction to drop a
  // cached hash.
  b.miner_tx.invalidate_hashes();
  crypto::hash id;
  ASSERT_TRUE(cryptonote::calculate_block_hash(b, id));
  EXPECT_EQ("d2b44dc229a70754b4cae9474975cbb8c8a056a480ebc076beba161752e4e0fc",
            larch::to_hex::string(larch::span<const std::uint8_t>(id.data, 32)));
  const std::string blob = cryptonote::block_to_blob(b);
  cryptonote::block parsed;
  ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(as_ref(blob), parsed, id));
  EXPECT_EQ("d2b44dc229a70754b4cae9474975cbb8c8a056a480ebc076beba161752e4e0fc",
            larch::to_hex::string(larch::span<const std::uint8_t>(id.data, 32)));

  // One byte more in the block, and it is an ordinary block again.
  b.nonce += 1;
  ASSERT_TRUE(cryptonote::calculate_block_hash(b, id));
  EXPECT_NE("d2b44dc229a70754b4cae9474975cbb8c8a056a480ebc076beba161752e4e0fc",
            larch::to_hex::string(larch::span<const std::uint8_t>(id.data, 32)));
}

TEST(block, a_forged_transaction_hash_count_fails_before_allocating)
{
  log_capture::scope logs;
  std::string blob = cryptonote::block_to_blob(genesis_block(cryptonote::MAINNET));
  blob.pop_back(); // the count 0
  // The groups give 1 + 2^28 = 0x10000001. At 32 bytes a hash, reserving room for that many would
  // ask for about 8 GiB, so the count has to be held against the bytes that are left.
  blob += std::string("\x81\x80\x80\x80\x01", 5); // 0x10000001 hashes, none present
  cryptonote::block b;
  EXPECT_FALSE(cryptonote::parse_and_validate_block_from_blob(as_ref(blob), b));
  EXPECT_TRUE(logs.saw("cn", "Failed to parse block from blob"));
}

// The count of transaction hashes ends the blob. A last byte that still asks
// for another ends it with the groups read, so 80 is a count of 0 and the
// block is the one that ends in 00, id and all; a count of 1 cut off this way
// still wants a hash that is not there.
TEST(block, a_transaction_hash_count_cut_off_by_the_end_is_the_value_of_its_groups)
{
  log_capture::scope logs;
  const cryptonote::block genesis = genesis_block(cryptonote::MAINNET);
  const std::string blob = cryptonote::block_to_blob(genesis);
  ASSERT_EQ('\x00', blob.back());
  const std::string head = blob.substr(0, blob.size() - 1);
  crypto::hash whole_id;
  cryptonote::block whole;
  ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(as_ref(blob), whole, whole_id));
  struct case_t
  {
    std::string count;
    bool ok;
  } cases[] = {
    {std::string("\x80", 1), true},
    {std::string("\x80\x80", 2), true},
    {std::string("\x81", 1), false},
    {std::string("\x81\x80", 2), false},
  };
  // 80 is a group of 0 with the high bit asking for more, and 80 80 is two such groups, so both
  // mean 0. 81 and 81 80 mean 1, and the 32 bytes of that hash are absent.
  for (const case_t &c : cases)
  {
    cryptonote::block b;
    crypto::hash id;
    ASSERT_EQ(cryptonote::parse_and_validate_block_from_blob(as_ref(head + c.count), b, id), c.ok) << c.count.size();
    if (!c.ok)
      continue;
    EXPECT_EQ(id, whole_id);
    EXPECT_TRUE(b.tx_hashes.empty());
    // Writing the block again gives the plain 00, not the cut-off form that was read, so different
    // input bytes can lead to one block and one id.
    EXPECT_EQ(cryptonote::block_to_blob(b), blob);
  }
}

TEST(block, a_block_whose_miner_transaction_cannot_be_hashed_is_refused_not_thrown)
{
  // Found by fuzzing: a version-2 miner transaction without inputs.
  const std::string blob = tx_samples::bytes({0x01, 0x3c, 0x01, 0xff, 0x00, 0x01, 0x58, 0x20, 0, 0, 0, 0, 0, 0, 0,
                                              0,    0,    0,    0,    0,    0,    0xf7, 0x0d, 0, 0, 0x0a, 0, 0, 0,
                                              0,    0,    0,    0,    0,    0,    0x08, 0,    0, 0, 0x02, 0x10, 0,
                                              0,    0,    0});
  log_capture::scope logs;
  cryptonote::block b;
  crypto::hash id;
  // Starts as true so that a throw, which leaves it unassigned, also fails the check below.
  bool parsed = true;
  EXPECT_NO_THROW(parsed = cryptonote::parse_and_validate_block_from_blob(as_ref(blob), b, id));
  // The bytes read as a block; only its id cannot be had, since the miner
  // transaction's hash (the first leaf of the tree) cannot.
  EXPECT_FALSE(parsed);
  // The whole list is compared, so order and number count: the reason comes first, then the
  // transaction hash that failed, then the block parse. Other categories and lower levels are left
  // out.
  std::vector<std::string> messages;
  for (const log_capture::record_t &r : logs.take())
    if (r.category == "cn" && r.level == el::Level::Error)
      messages.push_back(r.message);
  EXPECT_EQ(std::vector<std::string>({"Inconsistent transaction prefix, unprunable and blob sizes",
                                      "Failed to calculate transaction hash", "Failed to parse block from blob"}),
            messages);
  EXPECT_FALSE(b.hash_valid);
  ASSERT_EQ(2u, b.miner_tx.version);
  EXPECT_TRUE(b.miner_tx.vin.empty());
  // Without an id to return, the parser does not need the hash and accepts the same bytes. Success
  // from this overload therefore does not promise that the block can be hashed.
  cryptonote::block without_id;
  EXPECT_TRUE(cryptonote::parse_and_validate_block_from_blob(as_ref(blob), without_id));
}

TEST(block, ids_are_cached_and_copies_keep_only_a_valid_cache)
{
  const cryptonote::block b = genesis_block(cryptonote::MAINNET);
  const std::string blob = cryptonote::block_to_blob(b);
  // The counters carry on from earlier tests, so just the differences mean anything. Parsing with
  // an id computes it once and stores it; get_block_hash then finds it cached, which moves each
  // counter by one.
  uint64_t computed0, cached0, unused0, unused1;
  cryptonote::get_hash_stats(unused0, unused1, computed0, cached0);

  cryptonote::block parsed;
  crypto::hash id;
  ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(as_ref(blob), parsed, id));
  crypto::hash again;
  ASSERT_TRUE(cryptonote::get_block_hash(parsed, again));
  EXPECT_EQ(id, again);
  uint64_t computed1, cached1;
  cryptonote::get_hash_stats(unused0, unused1, computed1, cached1);
  EXPECT_EQ(computed0 + 1, computed1);
  EXPECT_EQ(cached0 + 1, cached1);

  const cryptonote::block copy = parsed;
  EXPECT_TRUE(copy.hash_valid);
  EXPECT_EQ(id, copy.hash);
  cryptonote::block fresh = genesis_block(cryptonote::MAINNET);
  fresh.hash = some_hash(9); // not valid, so not copied
  const cryptonote::block copy2 = fresh;
  EXPECT_FALSE(copy2.hash_valid);
  EXPECT_EQ(crypto::null_hash, copy2.hash);

  EXPECT_TRUE(copy == parsed);
  // Flipping a bit always changes the nonce, and the nonce alone must be enough to make two blocks
  // unequal.
  fresh.nonce ^= 1;
  EXPECT_FALSE(fresh == parsed);
}
}  // namespace block_test
}
