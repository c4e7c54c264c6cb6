// The wallet program's multisig set-up and info commands against the test
// node: three fresh wallets A, B and C become a 2-of-3 group, A in a
// terminal (the hidden password entry) and B and C on a pipe; the node pays
// the group's address, and the signers swap their multisig info through
// files, with an untrusted and a trusted daemon.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "multisig_cli_rig.h"

namespace simplewallet_multisig_program_test
{
namespace
{
  using cli_test::contains;
  using multisig_cli_test::message_before;

  const std::string msig_program_gate = multisig_cli_test::gate_lines;

  using cli_test::count_in;
  using cli_test::text_after;

  std::string address_in(const std::string &out)
  {
    const std::size_t at = text_after(out, "Multisig address: ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }
}

TEST(multisig_program, three_fresh_wallets_make_a_two_of_three_group_and_swap_their_info)
{
  multisig_cli_test::group_rig r({"A", "B", "C", "D"});

  // ---- the switch, on a pipe: the four lines, then the console's own report
  const cli_test::outcome off = r.run("B", "prepare_multisig\nmake_multisig 2 x y\nexit\n");
  EXPECT_EQ(0, off.rc) << off.out << off.err;
  std::size_t at = text_after(off.out, msig_program_gate + "unknown command: prepare_multisig\n");
  at = text_after(off.out, msig_program_gate + "unknown command: make_multisig 2 x y\n", at);
  EXPECT_NE(std::string::npos, at) << off.out;

  std::vector<std::string> first(3);
  // The first message carries the private view key: on the console, never
  // in the log, where the lines around it go.
  first[1] = r.enable_and_prepare("B", {"--log-file=" + (r.dir / "B.log"), "--log-level=4"}, nullptr);
  const std::string log = cli_test::read_file(r.dir / "B.log");
  EXPECT_TRUE(contains(log, multisig_cli_test::send_for_make)) << log;
  EXPECT_FALSE(contains(log, first[1].substr(13)));
  first[2] = r.enable_and_prepare("C");

  // ---- A in a terminal
  std::vector<std::string> second(3);
  {
    cli_test::tmux_session t(cli_test::cli(), cli_test::joined(r.options, {"--wallet-file=" + (r.dir / "A"),
                                                                           "--password=pw"}));
    ASSERT_TRUE(t.wait_for("[wallet ")) << t.capture();
    t.send_line("prepare_multisig");
    ASSERT_TRUE(t.wait_for("unknown command: prepare_multisig")) << t.capture();
    EXPECT_TRUE(contains(t.capture(), "prepare_multisig\n" + msig_program_gate + "unknown command: prepare_multisig\n"))
        << t.capture();
    t.send_line("set enable-multisig-experimental 1");
    ASSERT_TRUE(t.wait_for("Wallet password: ")) << t.capture();
    t.send_line("pw");
    t.send_line("prepare_multisig");
    ASSERT_TRUE(t.wait_for("so needs to be disclosed only to that multisig wallet's participants")) << t.capture();
    const std::string prepared = t.capture();
    first[0] = message_before(prepared, multisig_cli_test::send_for_make);
    EXPECT_TRUE(contains(prepared, first[0] + "\n" + multisig_cli_test::send_for_make +
                                       "\nThis includes the PRIVATE view key, so needs to be disclosed only to that "
                                       "multisig wallet's participants"))
        << prepared;
    // The message is a success line like the two after it: no colour.
    const std::string styled = t.capture_styled();
    EXPECT_TRUE(cli_test::shown_uncoloured(styled, first[0])) << styled;
    EXPECT_TRUE(cli_test::shown_uncoloured(styled, multisig_cli_test::send_for_make)) << styled;

    std::size_t from = prepared.size();
    const std::string make = "make_multisig 2 " + first[1] + " " + first[2];
    t.send_line(make);
    ASSERT_TRUE(t.wait_for("Wallet password: ", std::chrono::milliseconds(20000), from)) << t.capture();
    t.send_line("not-the-pw");
    ASSERT_TRUE(t.wait_for("Error: Your original password was incorrect.", std::chrono::milliseconds(20000), from))
        << t.capture();
    EXPECT_FALSE(contains(t.capture(), "not-the-pw")) << "the password was shown:\n" << t.capture();
    from = t.capture().size();
    t.send_line(make);
    ASSERT_TRUE(t.wait_for("Wallet password: ", std::chrono::milliseconds(20000), from)) << t.capture();
    t.send_line("pw");
    ASSERT_TRUE(t.wait_for(multisig_cli_test::send_for_exchange, std::chrono::milliseconds(20000), from))
        << t.capture();
    const std::string made = t.capture().substr(from);
    second[0] = message_before(made, multisig_cli_test::send_for_exchange);
    EXPECT_TRUE(contains(made, "Another step is needed\n" + second[0] + "\n")) << made;
    t.send_line("exit");
    EXPECT_EQ(0, t.wait_exit()) << t.capture();
  }

  // ---- B and C on a pipe, with the arguments' refusals first
  const cli_test::outcome b = r.run("B", "make_multisig 2\nmake_multisig two " + first[0] + "\nmake_multisig 2 " +
                                             first[0] + " " + first[2] + "\npw\nwallet_info\nexport_multisig_info x\n" +
                                             "import_multisig_info x\nexit\n");
  EXPECT_EQ(0, b.rc) << b.out << b.err;
  at = text_after(b.out, "Error: usage: make_multisig <threshold> <string1> [<string>...]\n");
  at = text_after(b.out, "Error: Invalid threshold\n", at);
  at = text_after(b.out, "Another step is needed\n", at);
  at = text_after(b.out, "Type: 2/3 multisig (not yet finalized)\n", at);
  at = text_after(b.out, "Error: This multisig wallet is not yet finalized\n", at);
  at = text_after(b.out, "Error: This multisig wallet is not yet finalized\n", at);
  EXPECT_NE(std::string::npos, at) << b.out;
  second[1] = message_before(b.out, multisig_cli_test::send_for_exchange);
  const cli_test::outcome c = r.run("C", "make_multisig 2 " + first[0] + " " + first[1] + "\npw\nexit\n");
  second[2] = message_before(c.out, multisig_cli_test::send_for_exchange);

  const std::vector<std::string> names{"A", "B", "C"};
  const std::vector<std::string> last = r.exchange_until_created(names, second);
  const std::string address = address_in(last[0]);
  ASSERT_FALSE(address.empty()) << last[0];
  for (const std::string &out : last)
  {
    EXPECT_TRUE(contains(out, std::string(multisig_cli_test::created) + "2/3\nMultisig address: " + address + "\n"))
        << out;
    EXPECT_EQ(1u, count_in(out, "Multisig address: ")) << out;
  }
  for (const std::string &name : names)
  {
    const cli_test::outcome info = r.run(name, "wallet_info\nexchange_multisig_keys x\nexit\n");
    EXPECT_TRUE(contains(info.out, "\nAddress: " + address + "\n")) << info.out;
    EXPECT_TRUE(contains(info.out, "\nType: 2/3 multisig\n")) << info.out;
    EXPECT_TRUE(contains(info.out, "Error: This wallet is already finalized\n")) << info.out;
  }

  // ---- a wallet that has received money is no start for a group
  const cli_test::outcome d_info = r.run("D", "wallet_info\nexit\n");
  const std::size_t d_at = text_after(d_info.out, "\nAddress: ");
  ASSERT_NE(std::string::npos, d_at) << d_info.out;
  r.client.mine(1, d_info.out.substr(d_at, d_info.out.find('\n', d_at) - d_at));
  const cli_test::outcome used = r.run("D", "set enable-multisig-experimental 1\npw\nprepare_multisig\nmake_multisig 2 " +
                                                first[1] + " " + first[2] + "\nexit\n");
  EXPECT_EQ(2u, count_in(used.out, "Error: This wallet has been used before, please use a new wallet to create a "
                                   "multisig wallet\n"))
      << used.out;

  // ---- the node pays the group; the signers swap their info
  r.client.mine(1, address);
  for (const std::string &name : names)
  {
    const cli_test::outcome e = r.run(name, "export_multisig_info f" + name + "\nexit\n");
    EXPECT_TRUE(contains(e.out, "Multisig info exported to f" + name + "\n")) << e.out;
  }
  const std::string partial = "(Some owned outputs have partial key images - import_multisig_info needed)";
  const std::string untrusted_line =
      "Untrusted daemon, spent status may be incorrect. Use a trusted daemon and run \"rescan_spent\"\n";
  const cli_test::outcome a = r.run("A", "balance\nimport_multisig_info fB missing\nbalance\nimport_multisig_info\n"
                                          "import_multisig_info fB fC\nbalance\nexit\n",
                                    {"--untrusted-daemon"});
  EXPECT_EQ(0, a.rc) << a.out << a.err;
  at = text_after(a.out, partial);
  at = text_after(a.out, "Error: failed to read file missing\n", at);
  // Nothing was imported: the key image is still partial.
  at = text_after(a.out, partial, at);
  at = text_after(a.out, "Error: usage: import_multisig_info <filename> [<filename>...]\n", at);
  at = text_after(a.out, "Multisig info imported. Number of outputs updated: 1\n" + untrusted_line, at);
  EXPECT_NE(std::string::npos, at) << a.out;
  EXPECT_FALSE(contains(a.out.substr(at == std::string::npos ? 0 : at), partial)) << a.out;

  // The trusted daemon's spent rescan asks the node about the full key
  // image, which no opening of the wallet does.
  r.client.clear_log();
  r.run("B", "exit\n", {"--trusted-daemon"});
  const std::size_t opening_asks = r.client.calls_to("/is_key_image_spent");
  r.client.clear_log();
  const cli_test::outcome bt = r.run("B", "import_multisig_info fA fC\nexit\n", {"--trusted-daemon"});
  EXPECT_EQ(0, bt.rc) << bt.out << bt.err;
  EXPECT_TRUE(contains(bt.out, "Multisig info imported. Number of outputs updated: 1\n")) << bt.out;
  EXPECT_FALSE(contains(bt.out, "Untrusted daemon")) << bt.out;
  EXPECT_GT(r.client.calls_to("/is_key_image_spent"), opening_asks);
}

}  // namespace simplewallet_multisig_program_test
