// The cold-signing round through the wallet program against the test node: a
// view-only wallet V follows the node, an offline wallet F of the same seed
// signs V's unsigned set, V submits what F signed and finds it once mined.
// Also the fee with the pool's backlog, on a pipe and in a terminal.
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "daemon_links.h"
#include "hex.h"
#include "serialization/keyvalue_serialization.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"

namespace simplewallet_cold_program_test
{
namespace
{
  using cli_test::contains;
  using tools::wallet2;
  constexpr uint64_t coin = 1000000000000ull;

  std::string address_of(const cryptonote::account_public_address &a) { return wallet_node_test::address_text(a); }

  // Where `part` ends, searched from `from`; npos stays npos, so a chain of
  // calls checks the order of the parts.
  std::size_t after(const std::string &text, const std::string &part, std::size_t from = 0)
  {
    if (from == std::string::npos)
      return from;
    const std::size_t at = text.find(part, from);
    return at == std::string::npos ? std::string::npos : at + part.size();
  }

  // V and F as wallet files of the program; V's outputs are in F and V has
  // planned one payment in "unsigned_corvan_tx", both by the wallet library,
  // as export_outputs, import_outputs and the transfer command would.
  struct cold_rig
  {
    cold_rig() : options(cli_test::node_options(f.node))
    {
      const crypto::secret_key alice = wallet_node_test::fixture_spend_key("alice");
      cli_test::restore_fixture_wallet(cli_test::offline_options(), "alice", dir / "F");
      cli_test::settle_first_opening(dir / "F");
      {
        std::unique_ptr<wallet2> keys = wallet_node_test::restored_wallet(alice);
        const cryptonote::account_keys &k = keys->get_account().get_keys();
        wallet2 v(wallet_node_test::node_nettype, 1, true);
        v.generate(dir / "V", "pw", k.m_account_address, k.m_view_secret_key);
        v.set_refresh_from_block_height(0);
        v.store();
      }
      cli_test::settle_first_opening(dir / "V");

      wallet2 v(wallet_node_test::node_nettype, 1, true);
      v.load(dir / "V", "pw");
      v.m_allow_mismatched_daemon_version = true;
      if (!v.set_daemon("127.0.0.1:" + f.node.port_text(), boost::none, true,
                        larch::net_utils::ssl_support_t::disabled))
        throw std::runtime_error("set_daemon failed");
      v.refresh(true);

      wallet2 full(wallet_node_test::node_nettype, 1, true);
      full.load(dir / "F", "pw");
      full.set_offline(true);
      full.import_outputs_from_str(v.export_outputs_to_str(true));
      // V learns what F has spent, as a real pair does before it plans.
      if (!full.export_key_images(dir / "ki", true))
        throw std::runtime_error("export_key_images failed");
      uint64_t spent = 0, unspent = 0;
      v.import_key_images(dir / "ki", spent, unspent);
      full.store();

      payee = wallet_node_test::random_address();
      std::vector<wallet2::pending_tx> planned =
          v.create_transactions_2({wallet_node_test::dest(coin / 10, payee)}, 15, 0, {}, 0, {});
      if (planned.size() != 1 || !v.save_tx(planned, dir / "unsigned_corvan_tx"))
        throw std::runtime_error("planning failed");
      v.store();
    }

    // The program on wallet `name` in the scratch folder, online or not.
    cli_test::outcome run(const std::string &name, const std::string &input, bool online = true)
    {
      std::vector<std::string> args{"-c", "cd \"$0\" && exec \"$@\"", dir.str(), cli_test::cli()};
      for (const std::string &o : online ? options : cli_test::offline_options())
        args.push_back(o);
      args.push_back("--wallet-file=" + (dir / name));
      args.push_back("--password=pw");
      return cli_test::run_program("/bin/sh", args, input);
    }

    wallet_node_test::fixture_node f;
    std::vector<std::string> options;
    cli_test::scratch dir;
    cryptonote::account_public_address payee{};
  };
}

TEST(cold_commands_program, the_view_only_wallet_submits_what_the_offline_wallet_signed)
{
  cold_rig r;
  const std::string payee = address_of(r.payee);
  const std::string review = "Loaded 1 transactions, for ";
  const std::string paid = "sending 0.100000000000 to " + payee;

  // F signs in a terminal: the review is a question there.
  std::string txid;
  {
    cli_test::tmux_session t("/bin/sh",
                             {"-c", "cd \"$0\" && exec \"$@\"", r.dir.str(), cli_test::cli(), "--kdf-rounds=1", "--offline", "--wallet-file=" + (r.dir / "F"), "--password=pw"});
    ASSERT_TRUE(t.wait_for("[wallet ")) << t.capture();
    t.send_line("sign_transfer");
    ASSERT_TRUE(t.wait_for("Is this okay?  (Y/Yes/N/No): ")) << t.capture();
    t.send_line("y");
    ASSERT_TRUE(t.wait_for("Transaction successfully signed to file signed_corvan_tx, txid ")) << t.capture();
    const std::string screen = t.capture();
    EXPECT_TRUE(contains(screen, review)) << screen;
    EXPECT_TRUE(contains(screen, paid)) << screen;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(screen, m, std::regex("signed_corvan_tx, txid ([0-9a-f]{64})\n"))) << screen;
    txid = m[1];
    t.send_line("exit");
    EXPECT_EQ(0, t.wait_exit()) << t.capture();
  }
  EXPECT_TRUE(boost::filesystem::exists(r.dir / "signed_corvan_tx"));

  // Again on a pipe, with the raw hex; declined, nothing is signed.
  const cli_test::outcome declined = r.run("F", "sign_transfer\nn\nexit\n", false);
  EXPECT_TRUE(contains(declined.out, "Error: Failed to sign transaction\n")) << declined.out;
  const cli_test::outcome raw = r.run("F", "sign_transfer export_raw\ny\nexit\n", false);
  EXPECT_EQ(0, raw.rc) << raw.out << raw.err;
  // Signing again draws new transaction keys: the file now holds another.
  std::smatch resigned;
  ASSERT_TRUE(std::regex_search(raw.out, resigned,
                                std::regex("Transaction successfully signed to file signed_corvan_tx, txid ([0-9a-f]{64})\n")))
      << raw.out;
  EXPECT_NE(txid, resigned[1]);
  txid = resigned[1];
  EXPECT_TRUE(contains(raw.out, "Transaction raw hex data exported to signed_corvan_tx_raw\n")) << raw.out;
  const std::string raw_hex = cli_test::read_file(r.dir.path() / "signed_corvan_tx_raw");
  EXPECT_EQ(std::string::npos, raw_hex.find_first_not_of("0123456789abcdef")) << raw_hex;

  // V cannot sign; a busy node refuses the relay, and V says so.
  r.f.client.rule("fail", "/sendrawtransaction", 1, "busy");
  const cli_test::outcome busy = r.run("V", "sign_transfer\nsubmit_transfer\ny\nexit\n");
  EXPECT_TRUE(contains(busy.out, "Error: This is a watch only wallet\n")) << busy.out;
  EXPECT_TRUE(contains(busy.out, "key images to import. Is this okay?")) << busy.out;
  EXPECT_TRUE(contains(busy.out, "Error: daemon is busy. Please try again later.\n")) << busy.out;

  const cli_test::outcome submitted = r.run("V", "submit_transfer\ny\nexit\n");
  EXPECT_EQ(0, submitted.rc) << submitted.out << submitted.err;
  EXPECT_TRUE(contains(submitted.out, review)) << submitted.out;
  EXPECT_TRUE(contains(submitted.out, "Transaction successfully submitted, transaction <" + txid +
                                          ">\nYou can check its status by using the `show_transfers` command.\n"))
      << submitted.out;
  const auto sent = wallet_node_test::sent_txs(r.f.client);
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(std::string::npos, sent.back().body.find(raw_hex));

  r.f.client.mine(1, address_of(wallet_node_test::random_address()));
  const std::string unknown(64, 'e');
  const cli_test::outcome shown = r.run("V", "refresh\nshow_transfer " + txid + "\nshow_transfer " + unknown +
                                                 "\nexit\n");
  std::size_t at = after(shown.out, "Outgoing transaction found\ntxid: <" + txid + ">\nHeight: ");
  at = after(shown.out, "Destinations: " + payee + ": 0.100000000000", at);
  at = after(shown.out, "Error: Transaction ID not found\n", at);
  EXPECT_NE(std::string::npos, at) << shown.out;
}

// ---- fee

namespace
{
  // The pool's backlog as the node's reply carries it: 24-byte records
  // (weight, fee, seconds in the pool) back to back.
  struct backlog_record
  {
    uint64_t weight, fee, time_in_pool;
  };

  std::string backlog_blob(const std::vector<backlog_record> &records)
  {
    std::string blob(records.size() * sizeof(backlog_record), '\0');
    std::memcpy(&blob[0], records.data(), blob.size());
    return blob;
  }

  cli_test::outcome fee_of(const wallet_node_test::node_process &node, const cli_test::scratch &dir)
  {
    const std::vector<std::string> options = cli_test::node_options(node);
    return cli_test::run_cli(cli_test::joined(options, {"--wallet-file=" + (dir / "w"), "--password=pw"}),
                             "fee\nexit\n");
  }
}

TEST(fee_program, an_empty_pool_has_no_backlog_and_a_full_one_counts_blocks_per_priority)
{
  {
    wallet_node_test::fixture_node f;
    cli_test::scratch dir;
    ASSERT_EQ(0, cli_test::generate_wallet(cli_test::offline_options(), dir / "w").rc);
    cli_test::settle_first_opening(dir / "w");
    const cli_test::outcome o = fee_of(f.node, dir);
    EXPECT_EQ(0, o.rc) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, " per byte\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "No backlog at priority 1\nNo backlog at priority 2\nNo backlog at priority 3\n"
                                "No backlog at priority 4\n"))
        << o.out;
  }

  // Before per-byte fees: the node's 20000 units of fee per kB, a typical
  // transaction of 13 kB (13312 to 14335 bytes), multipliers 1, 4, 20, 166,
  // and a full reward zone of 300000. Priority 3 pays 5200000, 362.7 to 390.6
  // per byte; priority 4 pays 43160000, above 3000 per byte. The in-memory
  // chain: its fee is that fixed figure, where the core's follows its reward
  // and block weights.
  wallet_node_test::node_process node(wallet_node_test::memory_node({"--major-version", "7"}));
  wallet_node_test::control_client client(node);
  // Past the fork heights the dynamic fee of the node applies.
  client.mine(40, address_of(wallet_node_test::random_address()));
  cli_test::scratch dir;
  ASSERT_EQ(0, cli_test::generate_wallet(cli_test::offline_options(), dir / "w").rc);
  cli_test::settle_first_opening(dir / "w");
  const std::vector<backlog_record> pool = {
      {655360, 268435456, 0}, // 409.6 per byte: ahead of priority 3 at either size
      {917504, 342884352, 0}, // 373.7 per byte: ahead of its larger transaction only
  };
  wallet_node_test::override_with<std::string> backlog{"/json_rpc", "get_txpool_backlog", 0, "backlog",
                                                      backlog_blob(pool)};
  client.call("override", backlog);
  const cli_test::outcome o = fee_of(node, dir);
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  std::size_t at = after(o.out, "Current fee is 0.000000020000 corvan per kB\n");
  at = after(o.out, "5 block (10 minutes) backlog at priority 1\n", at);
  at = after(o.out, "5 block (10 minutes) backlog at priority 2 (current)\n", at);
  at = after(o.out, "2 to 5 block (4 to 10 minutes) backlog at priority 3\n", at);
  at = after(o.out, "No backlog at priority 4\n", at);
  EXPECT_NE(std::string::npos, at) << o.out;
}

}  // namespace simplewallet_cold_program_test
