// The ring commands and the spent marks through the wallet program on a pipe,
// against the test node: a fixture wallet whose refresh records the rings of
// its own spends in a shared ring database in a scratch folder.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "wallet_node_rig.h"

namespace simplewallet_rings_program_test
{
namespace
{
  using cli_test::contains;

  struct rings_program_rig
  {
    rings_program_rig() : options(cli_test::node_options(f.node))
    {
      cli_test::restore_fixture_wallet(cli_test::offline_options(), "alice", dir / "A");
      cli_test::settle_first_opening(dir / "A");
    }

    // The program on wallet A with the ring database at `ringdb`.
    cli_test::outcome run(const std::string &ringdb, const std::string &input)
    {
      std::vector<std::string> args{"-c", "cd \"$0\" && exec \"$@\"", dir.str(), cli_test::cli()};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back("--shared-ringdb-dir=" + ringdb);
      args.push_back("--wallet-file=" + (dir / "A"));
      args.push_back("--password=pw");
      return cli_test::run_program("/bin/sh", args, input);
    }

    wallet_node_test::fixture_node f;
    cli_test::scratch dir;
    std::vector<std::string> options;
  };
}

// One argument that is no key image with a ring is the txid of a transaction
// whose rings go.
TEST(ring_commands_program, unset_ring_of_a_txid_removes_the_rings_of_its_key_images)
{
  rings_program_rig r;
  const test_node::fixture_manifest m = wallet_node_test::load_fixture_manifest();
  const test_node::manifest_key_image *spent = nullptr;
  for (const test_node::manifest_key_image &k : m.wallets.front().spent_key_images)
    if (!k.in_pool && !spent)
      spent = &k;
  ASSERT_NE(nullptr, spent) << "alice spent nothing on the chain";
  const std::string ki = spent->key_image;

  const cli_test::outcome o = r.run(r.dir / "ringdb", "print_ring " + ki + "\nunset_ring " + spent->spent_by +
                                                          "\nprint_ring " + ki + "\nexit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  std::size_t at = cli_test::text_after(o.out, ki + " absolute ");
  at = cli_test::text_after(o.out, "Error: Key image either not spent, or spent with ring size 1\n", at);
  EXPECT_NE(std::string::npos, at) << o.out;
  EXPECT_FALSE(contains(o.out, "failed to unset ring")) << o.out;
}

// A mark made in one session is not shown as missing in a session whose ring
// database does not open.
TEST(mark_commands_program, is_output_spent_without_a_ring_database_says_it_cannot_tell)
{
  rings_program_rig r;
  const cli_test::outcome marked =
      r.run(r.dir / "ringdb", "mark_output_spent 0/7\nis_output_spent 0/7\nexit\n");
  EXPECT_EQ(0, marked.rc) << marked.out << marked.err;
  EXPECT_TRUE(contains(marked.out, "Spent: 0/7\n")) << marked.out;

  const std::string not_a_folder = r.dir.write("not-a-folder", "x");
  const cli_test::outcome o =
      r.run(not_a_folder, "is_output_spent 0/7\nmark_output_spent 0/7\nexit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  std::size_t at = cli_test::text_after(o.out, "Error: Failed to check whether output is spent\n");
  at = cli_test::text_after(o.out, "Error: Failed to mark output spent\n", at);
  EXPECT_NE(std::string::npos, at) << o.out;
  EXPECT_FALSE(contains(o.out, "Not spent: 0/7")) << o.out;
}

}  // namespace simplewallet_rings_program_test
