// The ring commands, the spent marks and the frozen outputs, in the shell
// object on a wallet whose ring database lives in a scratch folder.
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "listing_test_support.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"

namespace simplewallet_rings_test
{
namespace
{
  using listing_test::shell_with_wallet;

  // One byte repeated gives each test key images that are easy to tell apart and have a
  // predictable hex form.
  crypto::key_image image_of(unsigned char fill)
  {
    crypto::key_image ki;
    std::fill(ki.data, ki.data + sizeof(ki.data), static_cast<char>(fill));
    return ki;
  }

  // The form in which the commands take a key image and print it back.
  std::string hex(const crypto::key_image &ki) { return larch::to_hex::string(larch::as_byte_span(ki)); }

  // A shell on a bare wallet with its own empty ring database, so nothing stored by one test is
  // seen by another.
  struct ring_rig
  {
    ring_rig() : s(listing_test::bare_wallet(10))
    {
      // A constructor cannot use the ASSERT macros, which return from the function; throwing fails
      // the test before it runs on a wallet without a database.
      if (!s.wallet->set_ring_database(dir.file("ringdb")))
        throw std::runtime_error("no ring database");
    }

    std::string write(const std::string &name, const std::string &text)
    {
      // The temporary stream is closed at the end of this statement, so the text is complete on
      // disk before the path is returned to a command.
      std::ofstream(dir.file(name), std::ios::binary) << text;
      return dir.file(name);
    }

    // The result of the lookup is not passed on: a key image without a stored ring comes back as
    // an empty vector, which is what the tests check for.
    std::vector<uint64_t> ring(const crypto::key_image &ki)
    {
      std::vector<uint64_t> r;
      s.wallet->get_ring(ki, r);
      return r;
    }

    // Declared before the wallet so that it is destroyed after it, when the database in the folder
    // is no longer in use.
    shell_test::scratch_dir dir;
    shell_with_wallet s;
  };
}

TEST(ring_commands, a_printed_ring_fed_back_through_a_file_stores_the_same_ring)
{
  ring_rig r;
  const crypto::key_image ki = image_of(0x11);
  // The last index is 2 to the power 32, which a 32-bit index would lose.
  EXPECT_EQ("", r.s.run({"set_ring", hex(ki), "absolute", "3", "7", "20", "4294967296"}));
  const std::string printed = r.s.run({"print_ring", hex(ki)});
  // The printed line ends with a space before the line break. It is fed back unchanged below, so
  // the reader has to accept that space.
  EXPECT_EQ(hex(ki) + " absolute 3 7 20 4294967296 \n", printed);

  // The ring has to be gone before the file is read, or the old entry would satisfy the checks
  // even if the file stored nothing.
  EXPECT_EQ("", r.s.run({"unset_ring", hex(ki)}));
  EXPECT_TRUE(r.ring(ki).empty());
  EXPECT_EQ("Error: Key image either not spent, or spent with ring size 1\n", r.s.run({"print_ring", hex(ki)}));

  EXPECT_EQ("", r.s.run({"set_ring", r.write("rings.txt", printed)}));
  EXPECT_EQ((std::vector<uint64_t>{3, 7, 20, 4294967296ull}), r.ring(ki));
  EXPECT_EQ(printed, r.s.run({"print_ring", hex(ki)}));

  // Relative on the command line, absolute in the database.
  EXPECT_EQ("", r.s.run({"set_ring", hex(image_of(0x12)), "relative", "4294967296", "1", "9"}));
  // Each value after the first is added to the sum so far: 4294967296, then plus 1, then plus 9
  // gives 4294967306.
  EXPECT_EQ((std::vector<uint64_t>{4294967296ull, 4294967297ull, 4294967306ull}), r.ring(image_of(0x12)));
}

TEST(ring_commands, print_ring_of_a_txid_shows_the_recorded_rings_in_absolute_form)
{
  ring_rig r;
  // The wallet records a transaction's rings as its key offsets, each
  // relative to the one before.
  tools::wallet2::confirmed_transfer_details ctd;
  // As running sums, {5, 1, 2} prints as 5 6 8 and {100, 50} as 100 150.
  ctd.m_rings = {{image_of(0x21), {5, 1, 2}}, {image_of(0x22), {100, 50}}};
  // The transaction is put straight into the wallet's record and no ring is set in the database,
  // so the output can only come from the recorded offsets.
  r.s.wallet->m_confirmed_txs[listing_test::hash_of(0x99)] = ctd;
  EXPECT_EQ(hex(image_of(0x21)) + " absolute 5 6 8 \n" + hex(image_of(0x22)) + " absolute 100 150 \n",
            r.s.run({"print_ring", listing_test::hex(listing_test::hash_of(0x99))}));
  EXPECT_EQ("Error: Invalid key image\n", r.s.run({"print_ring", "zz"}));
  EXPECT_EQ("Error: usage: print_ring <key_image> | <txid>\n", r.s.run({"print_ring"}));
}

TEST(ring_commands, each_bad_file_line_is_reported_and_the_good_ones_stored)
{
  ring_rig r;
  // The second image has letters in its hex form, which lets the last line of the file test
  // upper-case digits.
  const std::string a = hex(image_of(0x31)), b = hex(image_of(0xab));
  // The same strings make up the file and the expected messages, so each error has to quote its
  // line unchanged. A keyword with nothing after it is refused as a bad type, while the same line
  // with a trailing space is refused as an empty ring.
  const std::string lines[] = {
      a + " relative 100 5 0",
      a + " absolute 5 5",
      a.substr(1) + " absolute 1",
      a + " absolutely 1",
      a + " absolute",
      a + " absolute 1 x",
      a + " absolute ",
      "not a ring",
  };
  // A good line comes first and the blank line after it must pass without a message. Another good
  // line follows the bad ones, to show that reading goes on past errors.
  std::string text = a + " relative 100 5 7\n\n";
  for (const std::string &l : lines)
    text += l + "\n";
  // Mixes upper-case and lower-case hex, uses a tab as separator, and ends in the largest 64-bit
  // index; all three are accepted.
  text += "AB" + b.substr(2) + "\tabsolute 8 18446744073709551615\n";
  EXPECT_EQ("Error: Invalid relative ring: " + lines[0] + "\n" +
                "Error: Invalid absolute ring: " + lines[1] + "\n" +
                "Error: Invalid key image: " + lines[2] + "\n" +
                "Error: Invalid ring type, expected relative or abosolute: " + lines[3] + "\n" +
                "Error: Invalid ring type, expected relative or abosolute: " + lines[4] + "\n" +
                "Error: Error reading line: " + lines[5] + "\n" +
                "Error: Invalid ring: " + lines[6] + "\n" +
                "Error: Invalid ring specification: " + lines[7] + "\n",
            r.s.run({"set_ring", r.write("rings.txt", text)}));
  // 100, then 105, then 112, from the first line. The bad lines that name the same key image have
  // not replaced it.
  EXPECT_EQ((std::vector<uint64_t>{100, 105, 112}), r.ring(image_of(0x31)));
  EXPECT_EQ((std::vector<uint64_t>{8, 18446744073709551615ull}), r.ring(image_of(0xab)));

  // Without a ring database nothing stores, and each line says so.
  ASSERT_TRUE(r.s.wallet->set_ring_database(""));
  // The file form names the key image and carries on with the next line, whereas the command-line
  // form below has a single ring and just fails.
  EXPECT_EQ("Error: Failed to set ring for key image: <" + a + ">. Continuing.\n",
            r.s.run({"set_ring", r.write("one.txt", a + " absolute 1 2\n")}));
  EXPECT_EQ("Error: failed to set ring\n", r.s.run({"set_ring", a, "absolute", "1"}));
}

// Every refusal leaves the database as it was, which the last check confirms for the key image
// used throughout.
TEST(ring_commands, command_line_rings_and_the_refusals)
{
  ring_rig r;
  const std::string ki = hex(image_of(0x41));
  // The relative pair 18446744073709551615 and 1 consists of valid numbers whose sum wraps, while
  // 18446744073709551616 does not fit in 64 bits and already fails as a number. The two therefore
  // give different messages.
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"set_ring", ki, "relative", "18446744073709551615", "1"}, "Error: invalid index: indices wrap\n"},
      {{"set_ring", ki, "absolute", "7", "7"}, "Error: invalid index: indices should be in strictly ascending order\n"},
      {{"set_ring", ki, "relative", "7", "0"}, "Error: invalid index: must be a strictly positive unsigned integer\n"},
      {{"set_ring", ki, "absolute", "7", "-8"}, "Error: invalid index: must be a strictly positive unsigned integer\n"},
      {{"set_ring", ki, "absolute", "18446744073709551616"},
       "Error: invalid index: must be a strictly positive unsigned integer\n"},
      {{"set_ring", ki, "both", "7"}, "Error: Missing absolute or relative keyword\n"},
      {{"set_ring", "zz", "absolute", "7"}, "Error: Invalid key image\n"},
      {{"set_ring", ki, "absolute"},
       "Error: usage: set_ring <filename> | ( <key_image> absolute|relative <index> [<index>...] )\n"},
      {{"set_ring"}, "Error: usage: set_ring <filename> | ( <key_image> absolute|relative <index> [<index>...] )\n"},
      {{"set_ring", r.dir.file("missing.txt")}, "Error: File doesn't exist\n"},
      // A path that exists but opens as no file of lines.
      {{"set_ring", r.dir.file("")}, "Error: Failed to open file\n"},
      {{"unset_ring"}, "Error: usage: unset_ring <txid> | ( <key_image> [<key_image>...] )\n"},
      {{"unset_ring", ki, "zz"}, "Error: Invalid key image or txid\n"},
      {{"save_known_rings"}, "Error: save_known_rings is deprecated\n"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.output, r.s.run(c.words)) << c.words.size() << " " << c.words.back();
  // Some of the refused rings start with a valid index, so this also shows that no part of a ring
  // is stored.
  EXPECT_TRUE(r.ring(image_of(0x41)).empty());
}

// ---- spent marks

TEST(mark_commands, a_file_replaces_or_adds_to_the_marks_and_a_bad_one_marks_nothing)
{
  ring_rig r;
  // A line with @ sets the amount for the lines after it, and 100*3 covers offsets 100, 101 and
  // 102.
  const std::string marks = r.write("marks.txt", "@0\n100*3\n200\n");
  // Marked before the file is read, under an amount the file does not mention, so that its loss
  // shows the file replaced all marks.
  EXPECT_EQ("", r.s.run({"mark_output_spent", "5/9"}));
  EXPECT_EQ("Spent: 5/9\n", r.s.run({"is_output_spent", "5/9"}));
  EXPECT_EQ("", r.s.run({"mark_output_spent", marks}));
  // 0/103 lies just past the run of three and must not be marked; 5/9 went when the file replaced
  // the marks.
  struct probe_t
  {
    const char *output;
    const char *shown;
  } replaced[] = {{"0/100", "Spent: 0/100\n"}, {"0/101", "Spent: 0/101\n"}, {"0/102", "Spent: 0/102\n"},
                  {"0/103", "Not spent: 0/103\n"}, {"0/200", "Spent: 0/200\n"}, {"5/9", "Not spent: 5/9\n"}};
  for (const probe_t &p : replaced)
    EXPECT_EQ(p.shown, r.s.run({"is_output_spent", p.output})) << p.output;

  EXPECT_EQ("", r.s.run({"mark_output_spent", "5/9"}));
  // With "add" the earlier marks stay. The run 10*0 is accepted but covers no output, so 7/10 is
  // still not spent afterwards.
  EXPECT_EQ("", r.s.run({"mark_output_spent", r.write("more.txt", "@7\n10*0\n3\n"), "add"}));
  for (const char *kept : {"5/9", "0/101", "7/3"})
    EXPECT_EQ("Spent: " + std::string(kept) + "\n", r.s.run({"is_output_spent", kept})) << kept;
  EXPECT_EQ("Not spent: 7/10\n", r.s.run({"is_output_spent", "7/10"}));

  // Takes one offset out of the middle of a run that the file marked as a whole.
  EXPECT_EQ("", r.s.run({"mark_output_unspent", "0/101"}));
  EXPECT_EQ("Not spent: 0/101\n", r.s.run({"is_output_spent", "0/101"}));

  // The bad files fail at different points: an output before any amount, an unreadable line after
  // a good one, a run that is too long, and a sound file with a wrong second word.
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"mark_output_spent", r.write("b1.txt", "5\n@0\n1\n")}, "Error: First line is not an amount\n"},
      {{"mark_output_spent", r.write("b2.txt", "x\n")}, "Error: First line is not an amount\n"},
      {{"mark_output_spent", r.write("b3.txt", "@0\n1\nx\n")}, "Error: Invalid output: x\n"},
      {{"mark_output_spent", r.write("b4.txt", "@0\n0*18446744073709551615\n")},
       "Error: Too many outputs: 0*18446744073709551615\n"},
      {{"mark_output_spent", r.write("b5.txt", "@0\n1\n"), "ad"}, "Error: Bad argument: ad: should be \"add\"\n"},
      {{"mark_output_spent", "nothing-here"}, "Error: Invalid output key, and file doesn't exist\n"},
      {{"mark_output_spent", r.dir.file("")}, "Error: Failed to open file\n"},
      {{"mark_output_spent"}, "Error: usage: mark_output_spent <amount>/<offset> | <filename> [add]\n"},
      {{"mark_output_unspent", "7"}, "Error: Invalid output\n"},
      {{"mark_output_unspent"}, "Error: usage: mark_output_unspent <amount>/<offset>\n"},
      {{"is_output_spent", "x/1"}, "Error: Invalid output\n"},
      {{"is_output_spent", "1/2", "3/4"}, "Error: usage: is_output_spent <amount>/<offset>\n"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.output, r.s.run(c.words)) << c.words.back();
  // None of the bad files marked anything: 0/1 is in three of them.
  EXPECT_EQ("Not spent: 0/1\n", r.s.run({"is_output_spent", "0/1"}));
  // A file without "add" replaces the marks only once it has been accepted; the refused ones did
  // not clear this earlier mark.
  EXPECT_EQ("Spent: 5/9\n", r.s.run({"is_output_spent", "5/9"}));
}

TEST(mark_commands, a_refused_mark_says_so)
{
  ring_rig r;
  ASSERT_TRUE(r.s.wallet->set_ring_database(""));
  EXPECT_EQ("Error: Failed to mark output spent\n", r.s.run({"mark_output_spent", "0/7"}));
  // The file is well formed, so the refusal comes from storing the marks and not from reading
  // them.
  EXPECT_EQ("Error: Failed to mark output spent\n", r.s.run({"mark_output_spent", r.write("m.txt", "@0\n7\n")}));
  EXPECT_EQ("Error: Failed to mark output unspent\n", r.s.run({"mark_output_unspent", "0/7"}));
  // "Not spent" would pass a mark the database holds for none.
  EXPECT_EQ("Error: Failed to check whether output is spent\n", r.s.run({"is_output_spent", "0/7"}));
}

// ---- frozen outputs

namespace
{
  // Fills in the key image and the amount, which are what the frozen listing prints.
  tools::wallet2::transfer_details owned(const crypto::key_image &ki, uint64_t amount)
  {
    tools::wallet2::transfer_details td;
    td.m_key_image = ki;
    td.m_key_image_known = true;
    td.m_amount = amount;
    return td;
  }
}

TEST(freeze_commands, frozen_lists_what_freeze_holds_until_thaw)
{
  shell_with_wallet s(listing_test::bare_wallet(10));
  const crypto::key_image a = image_of(0x51), b = image_of(0x52);
  // Amounts are shown with twelve decimals: 1500000000000 as 1.500000000000, and 20 as
  // 0.000000000020.
  s.wallet->m_transfers.push_back(owned(a, 1500000000000));
  s.wallet->m_transfers.push_back(owned(b, 20));
  const std::string ha = hex(a), hb = hex(b);

  EXPECT_EQ("", s.run({"frozen"}));
  EXPECT_EQ("", s.run({"freeze", ha}));
  EXPECT_EQ("Frozen: <" + ha + "> 1.500000000000\n", s.run({"frozen"}));
  // Asked about one key image, the command answers with its state alone; the amount appears only
  // in the full listing.
  EXPECT_EQ("Frozen: <" + ha + ">\n", s.run({"frozen", ha}));
  EXPECT_EQ("Not frozen: <" + hb + ">\n", s.run({"frozen", hb}));
  EXPECT_EQ("", s.run({"freeze", hb}));
  EXPECT_EQ("Frozen: <" + ha + "> 1.500000000000\nFrozen: <" + hb + "> 0.000000000020\n", s.run({"frozen"}));
  // Thawing one output must leave the other frozen, which the next listing shows.
  EXPECT_EQ("", s.run({"thaw", ha}));
  EXPECT_EQ("Frozen: <" + hb + "> 0.000000000020\n", s.run({"frozen"}));

  // "zz" cannot be read as a key image, while the last case is a well-formed one that no transfer
  // in this wallet has.
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"freeze"}, "Error: usage: freeze <key_image>|<pubkey>\n"},
      {{"thaw"}, "Error: usage: thaw <key_image>|<pubkey>\n"},
      {{"freeze", "zz"}, "Error: failed to parse key image\n"},
      {{"frozen", "zz"}, "Error: failed to parse key image\n"},
      {{"thaw", hex(image_of(0x53))}, "Error: Key image not found\n"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.output, s.run(c.words)) << c.words[0];

  // Set on the same wallet with its transfers unchanged, so the refusals below come from the flag
  // alone.
  s.wallet->m_is_background_wallet = true;
  EXPECT_EQ("Error: background wallet cannot freeze/thaw\n", s.run({"freeze", ha}));
  EXPECT_EQ("Error: background wallet cannot see frozen key images\n", s.run({"frozen"}));
  s.wallet->m_is_background_wallet = false;
}

// The idle thread's refresh rewrites the transfer records: freeze and thaw
// wait for its mutex.
TEST(freeze_commands, freeze_and_thaw_wait_for_the_idle_thread)
{
  shell_with_wallet s(listing_test::bare_wallet(10));
  const crypto::key_image a = image_of(0x61);
  s.wallet->m_transfers.push_back(owned(a, 1));
  // The order matters: the thaw round needs the output that the freeze round left frozen.
  for (const char *command : {"freeze", "thaw"})
  {
    // Takes the idle mutex on the shell's behalf before the command starts, as a running refresh
    // would.
    cryptonote::idle_held_elsewhere held(s.tester.idle());
    // The async policy is required: a deferred task would not start by itself, and `wait_for`
    // would report it as deferred instead of timing out.
    std::future<std::string> done = std::async(std::launch::async, [&] { return s.run({command, hex(a)}); });
    EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(200))) << command;
    // While the command waits, the output must still be in its old state: not frozen during
    // freeze, frozen during thaw.
    EXPECT_EQ(std::string(command) == "thaw", s.wallet->frozen(a)) << command;
    // Has to come before `get`, which would otherwise wait for a command that is itself waiting
    // for this mutex.
    held.release();
    EXPECT_EQ("", done.get());
    EXPECT_EQ(std::string(command) == "freeze", s.wallet->frozen(a)) << command;
  }
}

}  // namespace simplewallet_rings_test
