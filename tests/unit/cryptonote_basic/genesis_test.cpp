// The genesis (coinbase) transactions of the three networks: the first thing
// every node and wallet of a network must parse and hash identically.

#include <gtest/gtest.h>

#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/network_config.h"
#include "hex.h"
#include "tx_samples.h"

namespace
{
namespace genesis_test
{
namespace
{
  // One row for each network: the label goes into failure messages, nettype selects the network
  // record, and hex is the whole transaction as text.
  struct genesis_t
  {
    const char *network;
    cryptonote::network_type nettype;
    const char *hex;
  };

  // The main and test networks share one genesis transaction.
  const genesis_t genesis_txs[] = {
    {"main", cryptonote::MAINNET,
     "013c01ff0001ffffffffffff03029b2e4c0281c0b02e7c53291a94d1d0cbff8883f8024f5142ee494ffbbd08807121017767aafc"
     "de9be00dcfd098715ebcf7f410daebc582fda69d24a28e9d0bc890d1"},
    {"test", cryptonote::TESTNET,
     "013c01ff0001ffffffffffff03029b2e4c0281c0b02e7c53291a94d1d0cbff8883f8024f5142ee494ffbbd08807121017767aafc"
     "de9be00dcfd098715ebcf7f410daebc582fda69d24a28e9d0bc890d1"},
    {"stage", cryptonote::STAGENET,
     "013c01ff0001ffffffffffff0302df5d56da0c7d643ddd1ce61901c7bdc5fb1738bfe39fbe69c28a3a7032729c0f2101168d0c4"
     "ca86fb55a4cf6a36d31431be1c53a3bd7411bb24e8832410289fa6f3b"},
  };

  // A function that returns a value cannot use the ASSERT macros, so a bad text is only recorded
  // as a failure here, and the caller goes on with whatever was decoded.
  std::string unhex(const char *hex)
  {
    std::string out;
    const std::string text(hex);
    EXPECT_TRUE(larch::from_hex::to_string(out, larch::span<const char>(text.data(), text.size())));
    return out;
  }
}

// Ties the literals above to the network records, so what the other tests prove about these texts
// also holds for the records.
TEST(genesis, texts_are_those_the_network_records_carry)
{
  for (const genesis_t &g : genesis_txs)
    EXPECT_EQ(cryptonote::get_config(g.nettype).genesis_tx, g.hex) << g.network;
}

TEST(genesis, transactions_parse_and_reserialize_to_the_same_bytes)
{
  for (const genesis_t &g : genesis_txs)
  {
    const std::string blob = unhex(g.hex);
    ASSERT_EQ(blob.size(), 80u) << g.network;
    cryptonote::transaction tx;
    ASSERT_TRUE(tx_samples::parse(blob, tx)) << g.network;

    EXPECT_EQ(tx.version, 1u);
    EXPECT_EQ(tx.unlock_time, 60u);
    ASSERT_EQ(tx.vin.size(), 1u);
    const cryptonote::txin_gen *gen = boost::get<cryptonote::txin_gen>(&tx.vin[0]);
    ASSERT_NE(gen, nullptr);
    EXPECT_EQ(gen->height, 0u);
    ASSERT_EQ(tx.vout.size(), 1u);
    // 2^44 - 1 needs 44 bits, and a varint carries 7 bits a byte, so the amount takes seven bytes.
    EXPECT_EQ(tx.vout[0].amount, (uint64_t(1) << 44) - 1);
    const cryptonote::txout_to_key *out = boost::get<cryptonote::txout_to_key>(&tx.vout[0].target);
    ASSERT_NE(out, nullptr);
    // The output key starts at offset 14: version, unlock time, input count, input tag, height and
    // output count take one byte each, the amount seven and the target tag one.
    EXPECT_EQ(memcmp(&out->key, blob.data() + 14, 32), 0);
    EXPECT_EQ(tx.extra.size(), 33u);
    // One input gives one signature list, and for a coinbase input it is empty. It adds no bytes
    // to the blob, which is why the prefix size and the unprunable size below both equal the full
    // 80 bytes.
    ASSERT_EQ(tx.signatures.size(), 1u);
    EXPECT_TRUE(tx.signatures[0].empty());
    EXPECT_EQ(tx.prefix_size.load(), 80u);
    EXPECT_EQ(tx.unprunable_size.load(), 80u);

    EXPECT_EQ(cryptonote::tx_to_blob(tx), blob) << g.network;
  }
}

// A version 1 transaction is hashed over all its bytes, and with no signatures the prefix is the
// whole blob. So the transaction hash, the prefix hash and the plain hash of the blob must all
// agree.
TEST(genesis, hash_is_the_prefix_hash_and_the_blob_hash)
{
  for (const genesis_t &g : genesis_txs)
  {
    const std::string blob = unhex(g.hex);
    cryptonote::transaction tx;
    ASSERT_TRUE(tx_samples::parse(blob, tx));
    const crypto::hash blob_hash = cryptonote::get_blob_hash(blob);
    EXPECT_EQ(cryptonote::get_transaction_hash(tx), blob_hash) << g.network;
    EXPECT_EQ(cryptonote::get_transaction_prefix_hash(tx), blob_hash) << g.network;
    EXPECT_EQ(blob_hash, crypto::cn_fast_hash(blob.data(), blob.size()));
  }
  // Compares entries 0 and 2 because entries 0 and 1 hold the same text and would hash alike.
  EXPECT_NE(cryptonote::get_blob_hash(unhex(genesis_txs[0].hex)), cryptonote::get_blob_hash(unhex(genesis_txs[2].hex)));
}

TEST(genesis, transaction_public_key_is_the_last_32_bytes)
{
  for (const genesis_t &g : genesis_txs)
  {
    const std::string blob = unhex(g.hex);
    cryptonote::transaction tx;
    ASSERT_TRUE(tx_samples::parse(blob, tx));
    // The key from offset 14 ends at 45, so the extra field begins at 46 with its length, 0x21 =
    // 33: one tag byte and 32 key bytes, which end exactly at byte 80.
    EXPECT_EQ(static_cast<uint8_t>(blob[46]), 0x21) << "extra length";
    EXPECT_EQ(static_cast<uint8_t>(blob[47]), 0x01) << "public key tag";
    const crypto::public_key pub = cryptonote::get_tx_pub_key_from_extra(tx);
    EXPECT_EQ(memcmp(&pub, blob.data() + 48, 32), 0) << g.network;
    // Index 1 asks for a second public key; the extra field holds just one, and the null key is
    // what reports that.
    EXPECT_EQ(cryptonote::get_tx_pub_key_from_extra(tx, 1), crypto::null_pkey);
    EXPECT_TRUE(cryptonote::get_additional_tx_pub_keys_from_extra(tx).empty());
  }
}

TEST(genesis, json_dump_character_for_character)
{
  const std::string blob = unhex(genesis_txs[0].hex);
  cryptonote::transaction tx;
  ASSERT_TRUE(tx_samples::parse(blob, tx));
  // The dump shows extra as decimal bytes. The loop starts at 47 to leave out the length byte at
  // 46, which belongs to the encoding and not to the field.
  std::string extra;
  for (size_t i = 47; i < blob.size(); ++i)
    extra += (i == 47 ? "" : ", ") + std::to_string(static_cast<uint8_t>(blob[i]));
  // The spaces after the commas and the line breaks are part of the expected text. The single
  // empty signature list prints as an empty array.
  const std::string expected = "{\n"
                               "  \"version\": 1, \n"
                               "  \"unlock_time\": 60, \n"
                               "  \"vin\": [ {\n"
                               "      \"gen\": {\n"
                               "        \"height\": 0\n"
                               "      }\n"
                               "    }\n"
                               "  ], \n"
                               "  \"vout\": [ {\n"
                               "      \"amount\": 17592186044415, \n"
                               "      \"target\": {\n"
                               "        \"key\": \"9b2e4c0281c0b02e7c53291a94d1d0cbff8883f8024f5142ee494ffbbd088071\"\n"
                               "      }\n"
                               "    }\n"
                               "  ], \n"
                               "  \"extra\": [ " +
                               extra +
                               "\n"
                               "  ], \n"
                               "  \"signatures\": [ ]\n"
                               "}";
  EXPECT_EQ(cryptonote::obj_to_json_str(tx), expected);
}
}  // namespace genesis_test
}
