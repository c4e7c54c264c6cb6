// The wallet program against the test node for a cold wallet: a view-only
// wallet V on the node and an offline wallet F of the same seed, exchanging
// outputs and key images through files; then rings, spent marks and frozen
// outputs on the same files. V is made in a terminal, as a user types its
// keys; the commands run on a pipe.
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"

namespace simplewallet_exchange_program_test
{
namespace
{
  using cli_test::contains;

  // Reads the key's 32 raw bytes in place and gives 64 hex characters, the form that the
  // constructor below types at the view key prompt.
  std::string key_hex(const crypto::secret_key &k)
  {
    return larch::to_hex::string(larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(&k), 32));
  }

  // The constructor makes both wallets and lets each program run end before a test starts, so a
  // test only has to call run() with a wallet name and the matching option set: `online` for V,
  // `offline` for F. Files written by one run stay in `dir` and are what the next run reads.
  struct cold_rig
  {
    cold_rig() : online(cli_test::node_options(f.node)), offline(cli_test::offline_options())
    {
      // Both option sets name one ring database inside this rig's own folder, so the rings and
      // marks a test records do not mix with those of a database elsewhere.
      const std::string rings = "--shared-ringdb-dir=" + (dir / "ringdb");
      online.push_back(rings);
      offline.push_back(rings);

      // An in-process wallet from the same fixture key supplies the address and the view key. F is
      // restored from "alice" too, so V watches exactly the outputs that F can sign for.
      std::unique_ptr<tools::wallet2> keys =
          wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("alice"));
      address = keys->get_account().get_public_address_str(wallet_node_test::node_nettype);
      const std::string view = key_hex(keys->get_account().get_keys().m_view_secret_key);

      cli_test::restore_fixture_wallet(offline, "alice", dir / "F");
      cli_test::settle_first_opening(dir / "F");
      {
        // The trailing "version" is a command for the program to run once the wallet exists. It
        // makes the program end by itself, which wait_exit() below relies on.
        cli_test::tmux_session t(cli_test::cli(),
                                 cli_test::joined(offline, {"--generate-from-view-key=" + (dir / "V"),
                                                            "--restore-height=0", "--password=pw", "version"}));
        // Each answer is sent only after its prompt is on the screen. Failures throw, because the
        // fatal gtest assertions cannot be used in a constructor; the captured screen goes into
        // the message.
        if (!t.wait_for("Standard address: "))
          throw std::runtime_error("no address prompt:\n" + t.capture());
        t.send_line(address);
        if (!t.wait_for("Secret view key: "))
          throw std::runtime_error("no view key prompt:\n" + t.capture());
        t.send_line(view);
        if (t.wait_exit() != 0)
          throw std::runtime_error("making V failed:\n" + t.capture());
      }
      cli_test::settle_first_opening(dir / "V");
    }

    // The program on wallet `name` in the scratch folder, the commands of
    // `input` on its standard input.
    cli_test::outcome run(const std::string &name, const std::string &input, std::vector<std::string> options)
    {
      // After the script text, sh takes the next word as $0 and the rest as "$@", so the folder
      // and the arguments need no quoting. The cd makes a bare name such as o.bin land in the
      // scratch folder, and exec hands the standard input and the exit status over to the wallet
      // program.
      std::vector<std::string> args{"-c", "cd \"$0\" && exec \"$@\"", dir.str(), cli_test::cli()};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back("--wallet-file=" + (dir / name));
      // With the password on the command line, no prompt can swallow the first line of `input`.
      args.push_back("--password=pw");
      return cli_test::run_program("/bin/sh", args, input);
    }

    // Members are initialised in the order of declaration, and `online` is built from f.node, so
    // the node has to stay above it.
    wallet_node_test::fixture_node f;
    cli_test::scratch dir;
    std::vector<std::string> online, offline;
    std::string address;
  };

  // Gives the position just past `part`, searching from `from`, and passes npos through. Calls can
  // thus be chained to check order with a single test at the end: in "ab ab", looking for "ab"
  // gives 2, then 5 when started from 2, then npos, and npos from there on.
  std::size_t after(const std::string &text, const std::string &part, std::size_t from = 0)
  {
    if (from == std::string::npos)
      return from;
    const std::size_t at = text.find(part, from);
    return at == std::string::npos ? at : at + part.size();
  }
}

TEST(exchange_program, a_cold_wallet_exchanges_outputs_and_key_images_through_files)
{
  cold_rig r;
  const test_node::fixture_manifest m = wallet_node_test::load_fixture_manifest();
  const test_node::manifest_wallet &alice = m.wallets.front();
  ASSERT_EQ("alice", alice.name);

  // The refused hw_key_images_sync does not end the session or change the exit status: "exit" is
  // still reached and the program returns 0.
  const cli_test::outcome v1 = r.run("V", "export_outputs o.bin\nhw_key_images_sync\nexit\n", r.online);
  EXPECT_EQ(0, v1.rc) << v1.out << v1.err;
  EXPECT_TRUE(contains(v1.out, "Outputs exported to o.bin\n")) << v1.out;
  EXPECT_TRUE(contains(v1.out, "Error: command only supported by HW wallet\n")) << v1.out;

  // The second export has "all" as its only word, which is then the file name and not the option,
  // so the same export is written twice under two names.
  const cli_test::outcome f1 = r.run("F", "import_outputs o.bin\nexport_key_images ki.bin\nexport_key_images all\nexit\n",
                                     r.offline);
  EXPECT_EQ(0, f1.rc) << f1.out << f1.err;
  std::smatch imported;
  ASSERT_TRUE(std::regex_search(f1.out, imported, std::regex("([0-9]+) outputs imported\n"))) << f1.out;
  // The count F reports is the n of the file size below. It has to exceed the number of spent key
  // images, so that at least one output is left unspent.
  const std::uint64_t n = std::stoull(imported[1]);
  EXPECT_GT(n, alice.spent_key_images.size());
  EXPECT_TRUE(contains(f1.out, "Signed key images exported to ki.bin\n")) << f1.out;
  EXPECT_TRUE(contains(f1.out, "Signed key images exported to all\n")) << f1.out;
  // Magic and version, IV, offset and the two public keys, one key image
  // and signature per output, the file's signature.
  const std::string ki = cli_test::read_file(r.dir / "ki.bin");
  // The 68 bytes are a 4-byte offset and two 32-byte keys; the 96 are a 32-byte key image and a
  // 64-byte signature. Two outputs, for example, would give 33 + 8 + 68 + 192 + 64 = 365 bytes.
  EXPECT_EQ(33 + 8 + 68 + 96 * n + 64, ki.size());
  EXPECT_EQ(0u, ki.find("TessaldoVarnick key image export\x03"));
  EXPECT_EQ(ki.size(), cli_test::read_file(r.dir / "all").size());

  // Both commands must be refused here, which also leaves V without key images for the trusted run
  // that follows.
  const cli_test::outcome untrusted =
      r.run("V", "import_key_images ki.bin\nrescan_spent\nexit\n", cli_test::joined(r.online, {"--untrusted-daemon"}));
  EXPECT_EQ(0, untrusted.rc) << untrusted.out << untrusted.err;
  std::size_t at = after(untrusted.out, "Error: this command requires a trusted daemon. Enable with --trusted-daemon\n");
  // The second search starts where the first ended, so one refusal printed for two commands would
  // not be enough.
  at = after(untrusted.out, "Error: this command requires a trusted daemon. Enable with --trusted-daemon\n", at);
  EXPECT_NE(std::string::npos, at) << untrusted.out;

  // The override answers one call only. rescan_spent comes first in the next run and uses it up,
  // so import_key_images gets the node's real answer.
  wallet_node_test::override_with<std::string> busy{"/is_key_image_spent", "", 1, "status", "BUSY"};
  r.f.client.call("override", busy);
  const cli_test::outcome trusted = r.run("V", "rescan_spent\nimport_key_images ki.bin\nbalance\nexit\n",
                                          cli_test::joined(r.online, {"--trusted-daemon"}));
  EXPECT_EQ(0, trusted.rc) << trusted.out << trusted.err;
  EXPECT_TRUE(contains(trusted.out, "Error: daemon is busy. Please try again later.\n")) << trusted.out;
  // Every spend counts, the one still in the pool too; the manifest's
  // balance is the chain's, which still holds that output.
  std::uint64_t spent = 0, spent_in_pool = 0;
  for (const auto &k : alice.spent_key_images)
  {
    spent += k.amount;
    if (k.in_pool)
      spent_in_pool += k.amount;
  }
  // The height is the block of the last output the file covers.
  const std::uint64_t height = wallet_node_test::synced_fixture_wallet(r.f.node, "alice")->m_transfers.back().m_block_height;
  // An output spent in the pool moves from one side to the other: with a manifest balance of 10
  // and a pool spend of 3, the line must say 7 unspent, and the 3 is part of the spent sum.
  const std::string imported_line = "Signed key images imported to height " + std::to_string(height) + ", " +
                                    cryptonote::print_money(spent) + " spent, " +
                                    cryptonote::print_money(alice.balance - spent_in_pool) + " unspent\n";
  EXPECT_TRUE(contains(trusted.out, imported_line)) << imported_line << trusted.out;
}

TEST(exchange_program, rings_marks_and_frozen_outputs_of_the_offline_wallet)
{
  cold_rig r;
  const test_node::fixture_manifest m = wallet_node_test::load_fixture_manifest();
  const test_node::manifest_key_image &spent = m.wallets.front().spent_key_images.front();
  const std::string ki = spent.key_image;

  // This run comes before F has imported any outputs: a ring is stored and looked up by the key
  // image given, without the wallet knowing that image.
  const cli_test::outcome printed =
      r.run("F", "set_ring " + ki + " relative 4294967296 5 9\nprint_ring " + ki + "\nunset_ring " + ki + "\nprint_ring " +
                     ki + "\nexit\n",
            r.offline);
  EXPECT_EQ(0, printed.rc) << printed.out << printed.err;
  // Relative indices are steps from the one before: 4294967296, then + 5 = 4294967301, then + 9 =
  // 4294967310. The first is 2^32, so an index cut to 32 bits would show. The trailing space is
  // part of the printed line.
  const std::string line = ki + " absolute 4294967296 4294967301 4294967310 \n";
  std::size_t at = after(printed.out, line);
  // Searching on from the ring line shows that the ring was printed first and was gone after
  // unset_ring.
  at = after(printed.out, "Error: Key image either not spent, or spent with ring size 1\n", at);
  EXPECT_NE(std::string::npos, at) << printed.out;

  // The line as print_ring wrote it is fed back as a file, so the two commands must agree on one
  // format.
  r.dir.write("rings.txt", line);
  // "@0" sets the amount for the lines below it, and "100*3" means three offsets from 100 on: 100,
  // 101 and 102. Hence 0/101 is spent and 0/103 is not.
  r.dir.write("marks.txt", "@0\n100*3\n200\n");
  r.dir.write("more.txt", "@3\n7\n");
  r.dir.write("bad.txt", "5\n");
  // F knows its key images once it has the outputs.
  const cli_test::outcome v = r.run("V", "export_outputs o.bin\nexit\n", r.online);
  ASSERT_TRUE(contains(v.out, "Outputs exported to o.bin\n")) << v.out;
  const std::string frozen_line = "Frozen: <" + ki + "> " + cryptonote::print_money(spent.amount) + "\n";
  // The questions come after both the "add" file and the rejected one, so 0/101 being spent also
  // shows that neither of them dropped the earlier marks.
  const cli_test::outcome f =
      r.run("F", "import_outputs o.bin\nset_ring rings.txt\nprint_ring " + ki + "\n" +
                     "mark_output_spent marks.txt\nmark_output_spent more.txt add\nmark_output_spent bad.txt\n" +
                     "is_output_spent 0/101\nis_output_spent 0/103\nis_output_spent 3/7\n" +
                     "freeze " + ki + "\nfrozen\nfrozen " + ki + "\nthaw " + ki + "\nfrozen " + ki + "\nexit\n",
            r.offline);
  EXPECT_EQ(0, f.rc) << f.out << f.err;
  at = after(f.out, " outputs imported\n");
  at = after(f.out, line, at);
  at = after(f.out, "Error: First line is not an amount\n", at);
  at = after(f.out, "Spent: 0/101\n", at);
  at = after(f.out, "Not spent: 0/103\n", at);
  at = after(f.out, "Spent: 3/7\n", at);
  // The bare "frozen" lists the output with its amount; "frozen" with a key image answers for that
  // one without an amount, and is asked once before and once after the thaw.
  at = after(f.out, frozen_line, at);
  at = after(f.out, "Frozen: <" + ki + ">\n", at);
  at = after(f.out, "Not frozen: <" + ki + ">\n", at);
  EXPECT_NE(std::string::npos, at) << f.out;
}

}  // namespace simplewallet_exchange_program_test
