// A Founder NFT purchase through the wallet program against a test node of the
// main network: before RingCT the program builds one version-1 transaction
// whose payment proofs the coin's checks accept; once RingCT is in force the
// purchase is tried all the same, and no transaction comes of it.
#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "daemon_links.h"
#include "hex.h"
#include "multisig_wallet_rig.h"
#include "nft/catalogue.h"
#include "nft/founder_claims.h"
#include "nft/founder_payment.h"
#include "nft/markers.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"

namespace simplewallet_founder_program_test
{
namespace
{
  using cli_test::contains;
  using tools::wallet2;
  constexpr uint64_t coin = 1000000000000ull;
  // One block past the crown's mint height.
  constexpr uint64_t claimed_height = 100001;

  std::string main_address(const cryptonote::account_public_address &a)
  {
    return wallet_node_test::address_text(a);
  }

  // A main-network node on the in-memory chain (only it mints outputs of a
  // chosen amount) whose blocks have `major_version`, and the buyer W, a
  // wallet of the program holding one output of 600000 coins that four other
  // outputs of the same amount can hide in a ring. The node claims a chain
  // past the crown's mint height.
  struct founder_rig
  {
    explicit founder_rig(const std::string &major_version)
        : node(wallet_node_test::memory_node({"--major-version", major_version})), client(node)
    {
      options = cli_test::node_options(node);
      options.push_back("--password=" + std::string(multisig_wallet_test::password().data(),
                                                    multisig_wallet_test::password().size()));

      std::unique_ptr<wallet2> w = multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, dir / "W");
      buyer = w->get_address();
      w->set_refresh_from_block_height(0);
      w->ask_password(wallet2::AskPasswordNever);
      w->setup_background_mining(wallet2::BackgroundMiningNo);
      // No refresh after the opening one: see `run`.
      w->auto_refresh(false);
      w->rewrite(dir / "W", multisig_wallet_test::password());
      w->store();

      client.mint(main_address(buyer), {600000 * coin});
      client.mint(main_address(wallet_node_test::random_address()), std::vector<uint64_t>(4, 600000 * coin));
      client.mine(61, main_address(wallet_node_test::random_address()));

      // Both replies that name the chain's height to the wallet.
      const std::pair<const char *, const char *> height_fields[] = {{"get_info", "height"},
                                                                     {"get_version", "current_height"}};
      for (const auto &f : height_fields)
      {
        wallet_node_test::override_params o;
        o.path = "/json_rpc";
        o.method = f.first;
        o.field = f.second;
        o.value = claimed_height;
        o.count = 0;
        client.call("override", o);
      }
    }

    // The opening refresh tells the wallet the chain's real height; naming
    // the daemon anew (the same node, another address text) makes it forget
    // that, so the next height it asks for comes from the node's overridden
    // "get_info".
    cli_test::outcome run(const std::string &input, const std::vector<std::string> &extra = {})
    {
      return cli_test::run_cli_in(dir.str(),
                                  cli_test::joined(cli_test::joined(options, {"--wallet-file=" + (dir / "W")}), extra),
                                  "set_daemon http://127.0.0.1:" + node.port_text() + "\n" + input);
    }

    wallet_node_test::node_process node;
    wallet_node_test::control_client client;
    std::vector<std::string> options;
    cli_test::scratch dir;
    cryptonote::account_public_address buyer{};
  };

  cryptonote::tvk_nft::purchase_marker marker_of(const cryptonote::transaction &tx)
  {
    std::vector<cryptonote::tx_extra_field> fields;
    cryptonote::tx_extra_tvk_nft_purchase field;
    cryptonote::tvk_nft::purchase_marker marker;
    if (!cryptonote::parse_tx_extra(tx.extra, fields) || !cryptonote::find_tx_extra_field_by_type(fields, field) ||
        !cryptonote::tvk_nft::parse_purchase_marker(field.marker, marker))
      throw std::runtime_error("the transaction carries no purchase marker");
    return marker;
  }
}

TEST(founder_program, a_purchase_before_ringct_is_one_version_1_transaction_with_accepted_payment_proofs)
{
  founder_rig r("3");
  const cli_test::outcome o = r.run("buy_founder_nft FOUNDER_CROWN_001\ny\nexit\n", {"--do-not-relay"});
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "Purchasing FOUNDER_CROWN_001 for 500000 TVK\n"
                              "TVK split: 498750 TVK to Founder Sales Wallet + 1250 TVK to TVK fee treasury\n"))
      << o.out;
  EXPECT_TRUE(contains(o.out, "Sending 500000.000000000000.  The transaction fee is ")) << o.out;
  std::smatch saved;
  ASSERT_TRUE(std::regex_search(o.out, saved,
                                std::regex("Transaction successfully saved to raw_corvan_tx, txid <([0-9a-f]{64})>")))
      << o.out;

  const std::string hex = cli_test::read_file(r.dir.path() / "raw_corvan_tx");
  std::string blob;
  ASSERT_TRUE(larch::from_hex::to_string(blob, larch::strspan<char>(hex))) << hex;
  cryptonote::transaction tx;
  crypto::hash txid;
  ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(blob, tx, txid));
  EXPECT_EQ(saved[1].str(), larch::to_hex::string(larch::as_byte_span(txid)));

  // One version-1 transaction spending the buyer's one output, in rings of
  // the size of the chain's version, with plain untagged outputs.
  EXPECT_EQ(1u, tx.version);
  EXPECT_EQ(0u, tx.unlock_time);
  ASSERT_EQ(1u, tx.vin.size());
  const cryptonote::txin_to_key &in = boost::get<cryptonote::txin_to_key>(tx.vin[0]);
  EXPECT_EQ(600000 * coin, in.amount);
  EXPECT_EQ(3u, in.key_offsets.size());
  for (const cryptonote::tx_out &out : tx.vout)
  {
    EXPECT_EQ(typeid(cryptonote::txout_to_key), out.target.type());
  }

  const cryptonote::tvk_nft::purchase_marker marker = marker_of(tx);
  EXPECT_EQ("FOUNDER_CROWN_001", marker.nft_id);
  EXPECT_EQ(main_address(r.buyer), marker.owner);
  EXPECT_EQ(2u, marker.version);
  EXPECT_EQ(500000 * coin, marker.price);
  EXPECT_TRUE(cryptonote::tvk_nft::verify_founder_payment(tx, marker, cryptonote::MAINNET));
  // The rules a node applies to the purchase field hold at the claimed height.
  EXPECT_TRUE(cryptonote::tvk_nft::check_founder_purchase_markers(tx, cryptonote::MAINNET, claimed_height));
  EXPECT_TRUE(wallet_node_test::sent_txs(r.client).empty()) << "nothing may be relayed";
}

// The shell does not second-guess the chain: the purchase is tried, the
// builder makes no transaction of it, and nothing reaches the node.
TEST(founder_program, a_purchase_once_ringct_is_in_force_is_tried_and_nothing_is_sent)
{
  founder_rig r("4");
  const cli_test::outcome o = r.run("buy_founder_nft FOUNDER_CROWN_001\ny\nexit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "Purchasing FOUNDER_CROWN_001 for 500000 TVK\n"
                              "TVK split: 498750 TVK to Founder Sales Wallet + 1250 TVK to TVK fee treasury\n"))
      << o.out;
  EXPECT_TRUE(contains(o.out, "Error: transaction was not constructed\n")) << o.out;
  EXPECT_FALSE(contains(o.out, "Is this okay?")) << o.out;
  EXPECT_TRUE(wallet_node_test::sent_txs(r.client).empty());
}

}  // namespace simplewallet_founder_program_test
