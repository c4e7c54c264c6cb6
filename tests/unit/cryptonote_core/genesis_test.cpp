// The genesis blocks of the networks: their ids identify the networks, so
// they must come out of the configured constants byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../common/log_records.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"
#include "hex.h"

namespace
{
namespace genesis_test
{
namespace
{
  // Prints the bytes in the order they are stored, which is how the expected ids below are
  // written.
  std::string hex_of(const crypto::hash &h)
  {
    return larch::to_hex::string(larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(h.data), sizeof(h.data)));
  }

  // Takes the length from the string itself, so zero bytes inside a blob are printed like the
  // others.
  std::string hex_of(const std::string &bytes)
  {
    return larch::to_hex::string(larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
  }

  // EXPECT_TRUE is used because ASSERT_TRUE cannot appear in a function that returns a value.
  // After a failed build the test is marked failed, but the block is still returned and the caller
  // carries on.
  cryptonote::block genesis_of(cryptonote::network_type nettype)
  {
    const cryptonote::network_config &cfg = cryptonote::get_config(nettype);
    cryptonote::block b;
    EXPECT_TRUE(cryptonote::generate_genesis_block(b, cfg.genesis_tx, cfg.genesis_nonce));
    return b;
  }
}

// The main and fake chains share one block. The test network has the same miner transaction as
// main, so its id differs through the nonce alone, 10001 instead of 10000. The stage network
// differs in both.
TEST(genesis_block, networks_have_their_known_ids)
{
  struct case_t
  {
    const char *network;
    cryptonote::network_type nettype;
    uint32_t nonce;
    const char *block_id;
    const char *miner_tx_id;
  };
  const case_t cases[] = {
    {"main", cryptonote::MAINNET, 10000, "418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3",
     "c88ce9783b4f11190d7b9c17a69c1c52200f9faaee8e98dd07e6811175177139"},
    {"fake chain", cryptonote::FAKECHAIN, 10000, "418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3",
     "c88ce9783b4f11190d7b9c17a69c1c52200f9faaee8e98dd07e6811175177139"},
    {"test", cryptonote::TESTNET, 10001, "48ca7cd3c8de5b6a4d53d2861fbdaedca141553559f9be9520068053cda8430b",
     "c88ce9783b4f11190d7b9c17a69c1c52200f9faaee8e98dd07e6811175177139"},
    {"stage", cryptonote::STAGENET, 10002, "76ee3cc98646292206cd3e86f74d88b4dcc1d937088645e9b0cbca84b7ce74eb",
     "c099809301da6ad2fde11969b0e9cb291fc698f8dc678cef00506e7baf561de4"},
  };
  for (const case_t &c : cases)
  {
    const cryptonote::block b = genesis_of(c.nettype);
    EXPECT_EQ(b.major_version, 1u) << c.network;
    EXPECT_EQ(b.minor_version, 0u) << c.network;
    EXPECT_EQ(b.timestamp, 0u) << c.network;
    EXPECT_EQ(b.prev_id, crypto::hash{}) << c.network;
    EXPECT_EQ(b.nonce, c.nonce) << c.network;
    EXPECT_TRUE(b.tx_hashes.empty()) << c.network;
    // The block id depends on the miner transaction's hash, so checking both tells a changed
    // transaction from a changed header.
    EXPECT_EQ(hex_of(cryptonote::get_transaction_hash(b.miner_tx)), c.miner_tx_id) << c.network;
    EXPECT_EQ(hex_of(cryptonote::get_block_hash_value(b)), c.block_id) << c.network;
  }
}

TEST(genesis_block, main_hashing_blob_has_the_documented_layout)
{
  const cryptonote::block b = genesis_of(cryptonote::MAINNET);
  const std::string blob = cryptonote::get_block_hashing_blob(b);
  ASSERT_EQ(blob.size(), 72u);
  // The 72 bytes are major version 01, minor version 00 and timestamp 00 as one-byte varints, 32
  // zero bytes of previous id, the nonce, the 32-byte transaction tree root and the transaction
  // count 01. The nonce 10000 is 0x2710, stored low byte first as 10270000. With a single
  // transaction the tree root is that transaction's own hash.
  EXPECT_EQ(hex_of(blob), "010000" + std::string(64, '0') + "10270000" +
                            "c88ce9783b4f11190d7b9c17a69c1c52200f9faaee8e98dd07e6811175177139" + "01");
}

// Nothing random or taken from the clock may enter the block. The blob comparison covers the whole
// serialized block, the second one its id.
TEST(genesis_block, building_twice_gives_the_same_block)
{
  const cryptonote::block a = genesis_of(cryptonote::STAGENET);
  const cryptonote::block b = genesis_of(cryptonote::STAGENET);
  EXPECT_EQ(cryptonote::block_to_blob(a), cryptonote::block_to_blob(b));
  EXPECT_EQ(cryptonote::get_block_hash_value(a), cryptonote::get_block_hash_value(b));
}

TEST(genesis_block, malformed_constants_are_refused)
{
  // Debug level is switched on for the serialization category because the refusal is recognised by
  // its message there; other categories stay at fatal.
  common_test::log_records logs("*:FATAL,serialization:DEBUG", {"serialization"});
  const std::string good = cryptonote::get_config(cryptonote::MAINNET).genesis_tx;
  struct case_t
  {
    const char *what;
    std::string hex;
  };
  // Each case breaks one thing. Dropping one character leaves half a byte, while dropping two
  // leaves valid hex that is one byte short. The "0g" replaces two characters, so the length stays
  // even and only the digit is wrong.
  const case_t cases[] = {
    {"odd length", good.substr(0, good.size() - 1)},
    {"non-hex character", "0g" + good.substr(2)},
    {"hex but no transaction", "0102030405"},
    {"truncated transaction", good.substr(0, good.size() - 2)},
    {"empty", ""},
  };
  for (const case_t &c : cases)
  {
    // Empties the record first, so that a message from an earlier case cannot satisfy the check
    // below.
    logs.take();
    cryptonote::block b;
    EXPECT_FALSE(cryptonote::generate_genesis_block(b, c.hex, 10000)) << c.what;
    const auto got = logs.take();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const common_test::record &r) {
      return r.category == "serialization" && r.message == "failed to parse coinbase tx from hard coded blob";
    })) << c.what;
  }
}
}  // namespace genesis_test
}
