/*
 * Pins the constants of the network records to literals written out here, so that an accidental
 * edit of a record is noticed. The records come from get_config, which is also checked for
 * returning the same object again and for refusing unknown network types. The last test goes
 * further than comparing text: it decodes the genesis transactions and checks the fields of the
 * parsed result.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/network_config.h"
#include "hex.h"

namespace
{
namespace network_config_test
{
namespace
{
  // One leading byte, the 14 characters of tail at positions 1 to 14, and a last byte at 15 fill
  // the 16 bytes exactly. A longer tail would run into the last byte.
  std::array<uint8_t, 16> main_id()
  {
    const std::string tail = "essaldoVarnick";
    std::array<uint8_t, 16> id{};
    id[0] = 0xD4;
    for (size_t i = 0; i < tail.size(); ++i)
      id[1 + i] = static_cast<uint8_t>(tail[i]);
    id[15] = 0x01;
    return id;
  }
}

TEST(network_config, records_hold_the_prefixes_ports_ids_and_nonces_of_each_network)
{
  using cryptonote::network_type;
  struct case_t
  {
    network_type net;
    uint64_t address, integrated, subaddress;
    uint16_t p2p, rpc, zmq;
    std::array<uint8_t, 16> id;
    uint32_t nonce;
  };
  const std::array<uint8_t, 16> test_id = {0x12, 0x30, 0xF1, 0x71, 0x61, 0x04, 0x41, 0x61,
                                           0x17, 0x31, 0x00, 0x82, 0x16, 0xA1, 0xA1, 0x11};
  // The staging id differs from the test id in its last byte only, 0x12 instead of 0x11.
  std::array<uint8_t, 16> stage_id = test_id;
  stage_id[15] = 0x12;
  const case_t cases[] = {
    {cryptonote::MAINNET, 391, 392, 393, 38080, 38081, 38082, main_id(), 10000},
    {cryptonote::TESTNET, 53, 54, 63, 28080, 28081, 28082, test_id, 10001},
    // The staging network shares the main network's ports.
    {cryptonote::STAGENET, 24, 25, 36, 38080, 38081, 38082, stage_id, 10002},
    {cryptonote::FAKECHAIN, 391, 392, 393, 38080, 38081, 38082, main_id(), 10000},
  };
  for (const case_t &c : cases)
  {
    const cryptonote::network_config &cfg = cryptonote::get_config(c.net);
    // The checks below don't say which network they are for; this adds its number to any failure.
    SCOPED_TRACE(static_cast<int>(c.net));
    EXPECT_EQ(c.address, cfg.address_prefix);
    EXPECT_EQ(c.integrated, cfg.integrated_address_prefix);
    EXPECT_EQ(c.subaddress, cfg.subaddress_prefix);
    EXPECT_EQ(c.p2p, cfg.p2p_default_port);
    EXPECT_EQ(c.rpc, cfg.rpc_default_port);
    EXPECT_EQ(c.zmq, cfg.zmq_rpc_default_port);
    EXPECT_EQ(c.id, cfg.network_id);
    EXPECT_EQ(c.nonce, cfg.genesis_nonce);
  }
}

TEST(network_config, genesis_transaction_texts_are_the_published_ones)
{
  // Main and test networks share the text; the staging network has its own.
  const std::string main_and_test =
    "013c01ff0001ffffffffffff03029b2e4c0281c0b02e7c53291a94d1d0cbff8883f8024f5142ee494ffbbd08807121017767aafcde9be00"
    "dcfd098715ebcf7f410daebc582fda69d24a28e9d0bc890d1";
  const std::string stage =
    "013c01ff0001ffffffffffff0302df5d56da0c7d643ddd1ce61901c7bdc5fb1738bfe39fbe69c28a3a7032729c0f2101168d0c4ca86fb5"
    "5a4cf6a36d31431be1c53a3bd7411bb24e8832410289fa6f3b";
  // Each text is split over two source lines; the length, 160 hex digits for 80 bytes, catches a
  // digit lost or added where they join.
  ASSERT_EQ(160u, main_and_test.size());
  ASSERT_EQ(160u, stage.size());
  EXPECT_EQ(main_and_test, cryptonote::get_config(cryptonote::MAINNET).genesis_tx);
  EXPECT_EQ(main_and_test, cryptonote::get_config(cryptonote::TESTNET).genesis_tx);
  EXPECT_EQ(main_and_test, cryptonote::get_config(cryptonote::FAKECHAIN).genesis_tx);
  EXPECT_EQ(stage, cryptonote::get_config(cryptonote::STAGENET).genesis_tx);
}

// Addresses are compared, not contents: a record with equal values but its own storage would not
// pass, nor would a copy made per call.
TEST(network_config, fake_chain_is_the_main_record_and_records_are_stable_objects)
{
  EXPECT_EQ(&cryptonote::get_config(cryptonote::MAINNET), &cryptonote::get_config(cryptonote::FAKECHAIN));
  EXPECT_EQ(&cryptonote::get_config(cryptonote::TESTNET), &cryptonote::get_config(cryptonote::TESTNET));
  EXPECT_EQ(cryptonote::get_config(cryptonote::MAINNET).genesis_tx, cryptonote::get_config(cryptonote::TESTNET).genesis_tx);
  EXPECT_NE(cryptonote::get_config(cryptonote::MAINNET).genesis_tx,
            cryptonote::get_config(cryptonote::STAGENET).genesis_tx);
}

TEST(network_config, invalid_network_type_throws)
{
  for (int v : {4, 255})
  {
    try
    {
      cryptonote::get_config(static_cast<cryptonote::network_type>(v));
      // Reached only if the call did not throw. It records the failure without leaving the loop,
      // so the other value is still tried. An exception not derived from std::runtime_error
      // escapes the handler and fails the test.
      ADD_FAILURE() << v << " accepted";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ("Invalid network type", e.what());
    }
  }
}

TEST(network_config, genesis_transactions_are_coinbases_of_the_text)
{
  // The fake chain is left out because it returns the main network's record.
  for (cryptonote::network_type net : {cryptonote::MAINNET, cryptonote::TESTNET, cryptonote::STAGENET})
  {
    const std::string &hex = cryptonote::get_config(net).genesis_tx;
    std::string blob;
    ASSERT_TRUE(larch::from_hex::to_string(blob, larch::span<const char>(hex.data(), hex.size())));
    cryptonote::transaction tx;
    ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(cryptonote::blobdata_ref(blob.data(), blob.size()), tx));
    EXPECT_EQ(1u, tx.version);
    EXPECT_EQ(60u, tx.unlock_time);
    ASSERT_EQ(1u, tx.vin.size());
    // Given a pointer, boost::get returns null when the variant holds another type, so a wrong
    // kind of input ends in the assertion below and not in an exception.
    const cryptonote::txin_gen *gen = boost::get<cryptonote::txin_gen>(&tx.vin[0]);
    ASSERT_NE(nullptr, gen);
    EXPECT_EQ(0u, gen->height);
    ASSERT_EQ(1u, tx.vout.size());
    // The single output carries 17592186044415, the largest number that fits in 44 bits.
    EXPECT_EQ((uint64_t(1) << 44) - 1, tx.vout[0].amount);
    EXPECT_EQ(33u, tx.extra.size());
  }
}
}  // namespace network_config_test
}
