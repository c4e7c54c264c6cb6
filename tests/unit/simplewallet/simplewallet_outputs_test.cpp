// The listings of owned outputs (incoming_transfers, unspent_outputs), the
// histogram of unspent_outputs and the CSV export of the history, in the
// shell object over a wallet whose records the test writes.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <regex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device_default.hpp"
#include "hex.h"
#include "listing_test_support.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet2_proof_test_support.h"
#include "wallet_node_rig.h"

namespace simplewallet_outputs_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;

  using listing_test::hash_of;
  using listing_test::hex;
  using listing_test::shell_with_wallet;
  using shell_test::lines_of;

  // Pads on the left only. Text already as wide as `width` comes back whole, so a value too long
  // for its column widens the row instead of being cut; column() cuts first for that reason.
  std::string right(const std::string &text, std::size_t width)
  {
    // The comparison comes before the subtraction because both sizes are unsigned: a text of 21 in
    // a width of 20 would otherwise ask for a huge run of blanks. right("F", 8) gives seven blanks
    // and the F.
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
  }

  // A fixed CSV column: right-aligned and cut to its width, as a wrapped
  // running balance of 21 characters is.
  std::string column(const std::string &text, std::size_t width) { return right(text.substr(0, width), width); }

  // The bare wallet with a second account.
  std::unique_ptr<tools::wallet2> bare_wallet(uint64_t height)
  {
    std::unique_ptr<tools::wallet2> w = listing_test::bare_wallet(height);
    // The tests put outputs on account 1 and switch the shell to it, so that account has to exist
    // beside the primary one.
    w->add_subaddress_account("second");
    return w;
  }

  // What a test chooses about an output. It is filled by position, so the order of the fields is
  // part of its use: {200, 2000000000000, 0, 1, 2, true, 300} is height, amount, account 0,
  // address 1, id 2, spent at 300. The last two may be left off for an unspent output.
  struct owned_t
  {
    uint64_t height;
    uint64_t amount;
    uint32_t major, minor;
    // One byte stands for the whole identity of the output: owned() derives the hash, the global
    // index, the key and the key image from it, so two outputs of one wallet need different
    // values.
    unsigned char txid;
    bool spent = false;
    uint64_t spent_height = 0;
  };

  // An owned output as the scan records it; its output key and key image
  // are fills of `txid`.
  tools::wallet2::transfer_details owned(const owned_t &o)
  {
    tools::wallet2::transfer_details td;
    td.m_block_height = o.height;
    td.m_txid = hash_of(o.txid);
    // Ties the printed index to the id, so an expected row can be written by hand: id 3 shows as
    // 1003.
    td.m_global_output_index = 1000 + o.txid;
    td.m_amount = o.amount;
    td.m_rct = true;
    td.m_subaddr_index = {o.major, o.minor};
    td.m_spent = o.spent;
    td.m_spent_height = o.spent_height;
    // Outputs start with a known key image; a test of the unknown or partial case changes the
    // flags after pushing the record.
    td.m_key_image_known = true;
    // The fills are shifted by one and two from the id so that within one output the hash, the key
    // image and the output key differ, and a listing that printed one in place of another would
    // not match.
    std::fill(td.m_key_image.data, td.m_key_image.data + 32, static_cast<char>(o.txid + 1));
    cryptonote::txout_to_tagged_key target;
    std::fill(target.key.data, target.key.data + 32, static_cast<char>(o.txid + 2));
    cryptonote::tx_out out;
    out.target = target;
    // The output key has no field of its own in the record: it is kept in the transaction's
    // output, and the verbose listing test reads it back through get_public_key().
    td.m_tx.vout.push_back(out);
    return td;
  }

  const std::string incoming_usage = "Error: usage: incoming_transfers [available|unavailable] [verbose] [uses] "
                                     "[index=<N1>[,<N2>[,...]]]\n";

  // Builds a row of the plain listing without its line break. The widths 21, 8, 12, 8 and 16 are
  // followed by two blanks, the hash in angle brackets (66) and 16 for the address index, 149
  // characters in all. The tests below cut rows at the sums of these widths: spent at 21, lock at
  // 29, ringct at 41, address index at 133.
  std::string incoming_row(const std::string &amount, const char *spent, const char *lock, uint64_t global,
                           unsigned char txid, uint32_t minor)
  {
    return right(amount, 21) + right(spent, 8) + right(lock, 12) + right("RingCT", 8) +
           right(std::to_string(global), 16) + "  <" + hex(hash_of(txid)) + ">" + right(std::to_string(minor), 16);
  }
}

// ---- the histogram

TEST(height_histogram, bins_heights_and_scales_the_stars_to_ten_rows)
{
  struct case_t
  {
    const char *what;
    std::vector<uint64_t> heights;
    // The expected sizes are (highest - lowest + 1) / 50: equal heights give 1/50 = 0.02, heights
    // 100 to 149 give 50/50 = 1.
    double bin_size;
    // The count of the fullest bin, from which the scale of the stars follows once it is above
    // ten.
    uint64_t largest;
    // The bins fit (height - lowest + 1) / bin size, held at 49 at most. With heights 100 to 149
    // the lowest goes to bin 1 and the highest, 50 / 1, is brought back to 49; a single output is
    // 1 / 0.02 = 50 and lands in 49 too.
    std::vector<std::pair<size_t, uint64_t>> stars; // non-empty bins: (bin, stars)
  } cases[] = {
    // One output: one bin of 1/50, and the top of the range is the last bin.
    {"one output", {500}, 0.02, 1, {{49, 1}}},
    {"equal heights", std::vector<uint64_t>(7, 300), 0.02, 7, {{49, 7}}},
    // B <= 10: counts drawn as they are.
    {"ten in one bin", {100, 100, 100, 100, 100, 100, 100, 100, 100, 149}, 1.0, 9, {{1, 9}, {49, 1}}},
    // B = 11: the bin of 1 would be 10/11 of a star and is drawn as one.
    {"eleven", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 149}, 1.0, 11, {{1, 10}, {49, 1}}},
  };
  for (const auto &c : cases)
  {
    const cryptonote::height_histogram h = cryptonote::make_height_histogram(c.heights);
    // The bin size comes from a division in floating point, so it is compared within a few units
    // of the last place and not bit for bit.
    EXPECT_DOUBLE_EQ(c.bin_size, h.bin_size) << c.what;
    EXPECT_EQ(c.largest, h.largest) << c.what;
    std::vector<std::pair<size_t, uint64_t>> stars;
    uint64_t counted = 0;
    for (size_t x = 0; x < h.stars.size(); ++x)
    {
      // Summed over the bins and compared with the number of heights below, which shows that
      // holding the top height in the last bin neither drops an output nor counts one twice.
      counted += h.counts[x];
      if (h.stars[x] > 0)
        stars.emplace_back(x, h.stars[x]);
    }
    EXPECT_EQ(c.stars, stars) << c.what;
    EXPECT_EQ(c.heights.size(), counted) << c.what;
  }

  // B = 1000 over heights 0..49 (bin size 1): 1000 in bin 1 is 10 stars,
  // 100 is 1, 150 is 1.5 and so 1, 99 would be 0.99 and is raised to 1.
  std::vector<uint64_t> heights(1000, 0);
  heights.insert(heights.end(), 100, 1);
  heights.insert(heights.end(), 150, 2);
  heights.insert(heights.end(), 99, 3);
  heights.insert(heights.end(), 500, 4);
  // This lone output stretches the range to 0..49, which makes the bin size exactly 1 and puts
  // height n in bin n + 1. Without it the range would end at 4 and the five groups would spread
  // over the width.
  heights.push_back(49);
  const cryptonote::height_histogram h = cryptonote::make_height_histogram(heights);
  EXPECT_DOUBLE_EQ(1.0, h.bin_size);
  EXPECT_EQ(1000u, h.largest);
  const std::vector<uint64_t> expected_counts = {1000, 100, 150, 99, 500};
  const std::vector<uint64_t> expected_stars = {10, 1, 1, 1, 5};
  for (size_t i = 0; i < expected_stars.size(); ++i)
  {
    // The shift by one is the place of the lowest height: with a bin size of 1, height 0 is
    // counted in bin 1, height 4 in bin 5.
    EXPECT_EQ(expected_counts[i], h.counts[i + 1]) << i;
    EXPECT_EQ(expected_stars[i], h.stars[i + 1]) << i;
  }
  // Raising a small share to one star must not touch empty bins: bin 0 holds nothing and stays at
  // 0, while bin 49 holds one output, a hundredth of a star, and is drawn as one.
  EXPECT_EQ(0u, h.stars[0]);
  EXPECT_EQ(1u, h.stars[49]);
  EXPECT_EQ(50u, h.stars.size());
}

// ---- incoming_transfers

TEST(incoming_transfers, lists_the_outputs_of_the_current_account_in_fixed_columns)
{
  // The records are written straight into the wallet, so nothing is scanned and the chain height
  // stays 1000. The shell starts on account 0, which the first expected listing relies on.
  shell_with_wallet s(bare_wallet(1000));
  tools::wallet2 &w = *s.wallet;
  w.m_transfers.push_back(owned({100, 1500000000000, 0, 0, 1}));
  w.m_transfers.push_back(owned({200, 2000000000000, 0, 1, 2, true, 300}));
  // Five blocks below the chain height of 1000, this output is not yet unlocked, while those at
  // 100, 200 and 500 are.
  w.m_transfers.push_back(owned({995, 3, 0, 2, 3}));            // too young: locked
  w.m_transfers.push_back(owned({995, 4, 0, 0, 4}));            // frozen though locked
  w.m_transfers.push_back(owned({500, 5, 1, 0, 5}));            // the other account
  // Frozen output 3 is as young as output 2, so the expected "[frozen]" shows that this mark takes
  // the place of "locked".
  w.m_transfers[3].m_frozen = true;
  w.m_transfers[2].m_rct = false;

  const std::string header =
      "               amount   spent    unlocked  ringct    global index                                            "
      "                   tx id      addr index\n";
  // 149 characters of columns and the line break. The literal is split by hand in the middle of a
  // run of blanks, so its length is checked before it is used to judge the program.
  ASSERT_EQ(150u, header.size());
  std::string row3 = incoming_row("0.000000000003", "F", "locked", 1003, 3, 2);
  // Output 2 is the one without RingCT. The ringct column begins at 21 + 8 + 12 = 41 and is 8
  // wide; incoming_row() writes "RingCT" there, so it is replaced by a dash.
  row3.replace(41, 8, right("-", 8));
  struct case_t
  {
    // The words as typed, command first. The filter counts as such only in front of the other
    // words: "verbose available" is an invalid keyword. Four words after the command give the bare
    // usage line, with no word named as wrong.
    std::vector<std::string> words;
    // The whole output, compared exactly. In "Found 4/5 transfers" the 4 is the rows listed and
    // the 5 is the wallet's records over both accounts, so the second number stays at 5 whatever
    // the filter. When nothing matches, a sentence naming the filter replaces the header as well.
    std::string printed;
  } cases[] = {
    {{"incoming_transfers"},
     header + incoming_row("1.500000000000", "F", "unlocked", 1001, 1, 0) + "\n" +
         incoming_row("2.000000000000", "T", "unlocked", 1002, 2, 1) + "\n" + row3 + "\n" +
         incoming_row("0.000000000004", "F", "[frozen]", 1004, 4, 0) + "\nFound 4/5 transfers\n"},
    {{"incoming_transfers", "available", "index=0"},
     header + incoming_row("1.500000000000", "F", "unlocked", 1001, 1, 0) + "\n" +
         incoming_row("0.000000000004", "F", "[frozen]", 1004, 4, 0) + "\nFound 2/5 transfers\n"},
    {{"incoming_transfers", "unavailable"},
     header + incoming_row("2.000000000000", "T", "unlocked", 1002, 2, 1) + "\nFound 1/5 transfers\n"},
    {{"incoming_transfers", "unavailable", "index=0,2"}, "No incoming unavailable transfers\n"},
    {{"incoming_transfers", "available", "index=1"}, "No incoming available transfers\n"},
    {{"incoming_transfers", "index=7"}, "No incoming transfers\n"},
    {{"incoming_transfers", "verbose", "available"}, "Error: Invalid keyword: available\n" + incoming_usage},
    {{"incoming_transfers", "all"}, "Error: Invalid keyword: all\n" + incoming_usage},
    {{"incoming_transfers", "index=1,x"}, "Error: failed to parse index: x\n"},
    {{"incoming_transfers", "available", "verbose", "uses", "index=0"}, incoming_usage},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.printed, s.run(c.words)) << c.words.size() << " " << c.words.back();

  // The same records from the other account: the one output of account 1 is listed, still out of
  // 5.
  s.tester.set_current_account(1);
  EXPECT_EQ(header + incoming_row("0.000000000005", "F", "unlocked", 1005, 5, 0) + "\nFound 1/5 transfers\n",
            s.run({"incoming_transfers"}));
}

// Each output takes three lines here: the row with two more columns, the list of heights at which
// it was used, and a bar of 79 places across the chain. The four transfers cover unspent with
// uses, spent with a partial key image, unknown key image, and both flags set.
TEST(incoming_transfers, verbose_shows_keys_and_uses_marks_the_first_use_after_the_spend)
{
  shell_with_wallet s(bare_wallet(1000));
  tools::wallet2 &w = *s.wallet;
  w.m_transfers.push_back(owned({100, 1, 0, 0, 1}));
  w.m_transfers.push_back(owned({100, 2, 0, 0, 2, true, 400}));
  w.m_transfers.push_back(owned({100, 3, 0, 0, 3}));
  w.m_transfers.push_back(owned({100, 4, 0, 0, 4}));
  // The first of each pair is the height of a use, the second the hash of the transaction that
  // used it; the listing shows the heights.
  w.m_transfers[0].m_uses = {{150, hash_of(9)}, {600, hash_of(9)}};
  w.m_transfers[1].m_uses = {{150, hash_of(9)}, {300, hash_of(9)}, {500, hash_of(9)}, {800, hash_of(9)}};
  // A multisig signer's own share, as the scan records it: not known, partial.
  w.m_transfers[1].m_key_image_known = false;
  w.m_transfers[1].m_key_image_partial = true;
  w.m_transfers[2].m_key_image_known = false;
  // Known wins over partial: the whole image, no mark.
  w.m_transfers[3].m_key_image_partial = true;

  const std::string out = s.run({"incoming_transfers", "verbose", "uses"});
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(1u + 4 * 3 + 1, lines.size()) << out;
  EXPECT_EQ(149u + 2 * 68, lines[0].size());
  EXPECT_EQ(right("pubkey", 68) + right("key image", 68), lines[0].substr(149));

  struct case_t
  {
    // Where the transfer's row stands in the output; its heights and its bar are the two lines
    // after it.
    std::size_t line;
    std::size_t transfer;
    // The heights with a blank before each, as they follow the label. An empty text means no uses,
    // and then the bar has to be a plain run of 79 underscores.
    std::string used;
    const char *image; // "hex", "hex/p" or "?"
  } cases[] = {
    // Unspent: the mark stays on the first use.
    {1, 0, " *150 600", "hex"},
    // Spent at 400: two uses before it, the mark on the third.
    {4, 1, " 150 300 *500 800", "hex/p"},
    {7, 2, "", "?"},
    {10, 3, "", "hex"},
  };
  for (const auto &c : cases)
  {
    const tools::wallet2::transfer_details &td = w.m_transfers[c.transfer];
    std::ostringstream pub;
    // The stream operator writes the key in angle brackets, 66 characters, which leaves two blanks
    // in the column of 68.
    pub << td.get_public_key();
    const std::string hex_image = larch::to_hex::string(larch::as_byte_span(td.m_key_image));
    const std::string kind = c.image;
    // An unknown image shows 64 question marks, as many characters as the hex it stands in for.
    // The "/p" of a partial image makes 66 and still fits the column of 68.
    const std::string image = kind == "?" ? std::string(64, '?') : kind == "hex/p" ? hex_image + "/p" : hex_image;
    const std::string &row = lines[c.line];
    // Ends the test on a short row, since the substr() that follows would throw if the row had
    // fewer than 149 characters.
    ASSERT_EQ(149u + 136, row.size()) << row;
    EXPECT_EQ(right(pub.str(), 68) + right(image, 68), row.substr(149)) << c.line;
    if (c.used.empty())
    {
      EXPECT_EQ("    Used at heights: ", lines[c.line + 1]);
      EXPECT_EQ("    " + std::string(79, '_'), lines[c.line + 2]);
      continue;
    }
    EXPECT_EQ("    Used at heights: " + c.used, lines[c.line + 1]);
    ASSERT_EQ(4u + 79, lines[c.line + 2].size());
  }
  // The bar against the chain height 1000: 150 at 11, 600 at 47; the
  // marked use is a star.
  std::string bar(79, '_');
  bar[150 * 79 / 1000] = '*';
  bar[600 * 79 / 1000] = 'o';
  EXPECT_EQ("    " + bar, lines[3]);
  EXPECT_EQ("Found 4/4 transfers", lines.back());
}

// Four words are refused before the command guard: the idle thread's mutex,
// held elsewhere, does not stop the refusal, while a listing waits for it.
TEST(incoming_transfers, a_usage_error_never_takes_the_guard_and_auto_refresh_keeps_its_state)
{
  shell_with_wallet s(bare_wallet(1000));
  s.wallet->m_transfers.push_back(owned({100, 1, 0, 0, 1}));

  // From here until release() the idle mutex belongs to someone other than the threads that run
  // the commands.
  cryptonote::idle_held_elsewhere held(s.tester.idle());
  // Run on a thread of its own so that waiting for it can have a limit; called directly, a refusal
  // that took the mutex would block the test itself.
  std::future<std::string> refused =
      std::async(std::launch::async, [&] { return s.run({"incoming_transfers", "a", "b", "c", "d"}); });
  ASSERT_EQ(std::future_status::ready, refused.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(incoming_usage, refused.get());
  std::future<std::string> listed = std::async(std::launch::async, [&] { return s.run({"incoming_transfers"}); });
  // Here the timeout is the wanted result: the listing has not finished because it is waiting for
  // the mutex.
  EXPECT_EQ(std::future_status::timeout, listed.wait_for(std::chrono::milliseconds(200)));
  // Has to come before listed.get(), which waits for a listing that cannot go on while the mutex
  // is held.
  held.release();
  EXPECT_NE(std::string::npos, listed.get().find("Found 1/1 transfers"));

  // The guard restores what it found: off stays off, on stays on.
  for (bool on : {false, true})
  {
    s.tester.set_auto_refresh_enabled(on);
    s.run({"incoming_transfers"});
    EXPECT_EQ(on, s.tester.auto_refresh_enabled());
    // The folder does not exist, so the export fails. The setting has to be restored on this path
    // as well as after a listing that succeeds.
    s.run({"export_transfers", "output=" + std::string("/nonexistent/x.csv")});
    EXPECT_EQ(on, s.tester.auto_refresh_enabled());
  }
}

// ---- unspent_outputs

TEST(unspent_outputs, groups_by_amount_and_draws_one_output_at_the_right_edge)
{
  shell_with_wallet s(bare_wallet(1000));
  tools::wallet2 &w = *s.wallet;
  // Asked before the first record is added, so this is the empty wallet's answer; the table below
  // gets the same sentence when a minimum of 3 leaves nothing.
  EXPECT_EQ("There is no unspent output in the specified address\n", s.run({"unspent_outputs"}));

  w.m_transfers.push_back(owned({120, 1000000000000, 0, 0, 1}));
  w.m_transfers.push_back(owned({130, 1000000000000, 0, 0, 2, true, 140})); // spent
  w.m_transfers.push_back(owned({140, 1000000000000, 1, 0, 3}));            // the other account
  w.m_transfers.push_back(owned({150, 2000000000000, 0, 1, 4}));            // frozen: still listed
  w.m_transfers.back().m_frozen = true;
  for (int i = 0; i < 9; ++i)
    w.m_transfers.push_back(owned({200 + static_cast<uint64_t>(i), 1000000000001, 0, 2,
                                   static_cast<unsigned char>(10 + i)}));

  std::string picture = "count\n  ^\n";
  // Ten rows of 50 places, printed from the top down. A single output is one star high, so only
  // the lowest row has it, in the last of the 50 places.
  for (int y = 9; y >= 0; --y)
    picture += "  |" + std::string(49, ' ') + (y == 0 ? "*" : " ") + "|\n";
  picture += "  +" + std::string(50, '-') + "+--> block height\n   ^" + std::string(48, ' ') + "^\n  120" +
             std::string(42, ' ') + "120\n";
  // Two lines above the rows, ten rows, then the axis, the two marks and the two heights. The
  // check is on the picture the test built, before it is compared with the shell's.
  ASSERT_EQ(15u, lines_of(picture).size());
  // Both ends of "1 1" are included: the 1 coin output is found although minimum and maximum are
  // equal. The spent output and the one of account 1 have the same amount, so a count of 1 shows
  // that both are left out.
  EXPECT_EQ("\nAmount: 1.000000000000, number of keys: 1\n120 \n"
            "\nMin block height: 120\nMax block height: 120\nMin amount found: 1.000000000000\n"
            "Max amount found: 1.000000000000\nTotal count: 1\n"
            "\nBin size: 0.02\nOutputs per *: 1\n" +
                picture,
            s.run({"unspent_outputs", "1", "1"}));

  // Eleven outputs are 1 + 9 + 1, the frozen one included. The heights run from 120 to 208, so the
  // bin size is 89 / 50 = 1.78. The comparison covers the text up to the scale, which has to start
  // the output, and leaves the picture after it unchecked.
  const std::string all = s.run({"unspent_outputs"});
  EXPECT_EQ(0u, all.find("\nAmount: 1.000000000000, number of keys: 1\n120 \n"
                         "\nAmount: 1.000000000001, number of keys: 9\n200 201 202 203 204 205 206 207 \n208 \n"
                         "\nAmount: 2.000000000000, number of keys: 1\n150 \n"
                         "\nMin block height: 120\nMax block height: 208\nMin amount found: 1.000000000000\n"
                         "Max amount found: 2.000000000000\nTotal count: 11\n\nBin size: 1.78\nOutputs per *: 1\n"))
      << all;
  // The index selects the address within the current account: minor index 1 of account 0 has just
  // the frozen output of 2 coins.
  EXPECT_EQ(0u, s.run({"unspent_outputs", "index=1"}).find("\nAmount: 2.000000000000, number of keys: 1\n150 \n"));

  // An index is read in front of the amounts, and a bad amount is quoted back as it was typed.
  // Four words are too many even when each of them would be accepted.
  struct case_t
  {
    std::vector<std::string> words;
    std::string printed;
  } cases[] = {
    {{"unspent_outputs", "2", "1"}, "Error: <min_amount> should be smaller than <max_amount>\n"},
    {{"unspent_outputs", "x"}, "Error: amount is wrong: x\n"},
    {{"unspent_outputs", "index=0", "1", "y"}, "Error: amount is wrong: y\n"},
    {{"unspent_outputs", "index=z"}, "Error: failed to parse index: z\n"},
    {{"unspent_outputs", "3"}, "There is no unspent output in the specified address\n"},
    {{"unspent_outputs", "index=0", "1", "2", "3"},
     "Error: usage: unspent_outputs [index=<N1>[,<N2>,...]] [<min_amount> [<max_amount>]]\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.printed, s.run(c.words)) << c.words.back();
}

// The idle thread's refresh appends to the transfer list while it holds its
// mutex; a listing typed meanwhile waits for the pass to end and shows what
// the pass left. Without the wait the listing copies the list as it grows,
// which ThreadSanitizer reports as a race and which otherwise shows a part
// of the outputs or crashes. Nothing here is timed: the only sync between
// the threads is the idle mutex and the start signal.
TEST(unspent_outputs, a_listing_during_the_idle_threads_refresh_waits_for_it)
{
  // The real refresh needs blocks to fetch, so here the wallet is one restored from a seed of the
  // fixture and connected to a node, not one with records written by hand.
  wallet_node_test::fixture_node node;
  listing_test::shell_with_wallet s(
      wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("alice")));
  s.wallet->m_allow_mismatched_daemon_version = true;
  s.wallet->m_is_initialized = true;
  ASSERT_TRUE(s.wallet->set_daemon("127.0.0.1:" + node.node.port_text(), boost::none, true,
                                   larch::net_utils::ssl_support_t::disabled));
  // Set before the thread is started, so the write is ordered before anything the pass reads.
  s.tester.set_auto_refresh_enabled(true);

  // Fulfilled once the idle thread owns the mutex. Without this signal the first listing could run
  // before the pass had begun and show an empty wallet.
  std::promise<void> holding;
  // Atomic because both threads touch it. The store happens while the mutex is still held, so a
  // listing that took the mutex afterwards is followed by a load that sees true.
  std::atomic<bool> pass_over{false};
  std::thread idle([&] {
    std::unique_lock<cryptonote::idle_mutex> lock(s.tester.idle());
    holding.set_value();
    s.shell.check_refresh();
    // Relaxed: only the idle mutex may order the listing after the pass.
    pass_over.store(true, std::memory_order_relaxed);
  });
  holding.get_future().wait();
  std::vector<std::string> listed;
  // At least one listing is made, and more for as long as the pass goes on. A listing that did not
  // wait would come back early, so several texts would gather here, taken at different stages of
  // the pass.
  do
    listed.push_back(s.run({"unspent_outputs"}));
  while (!pass_over.load(std::memory_order_relaxed));
  idle.join();

  // Taken with the idle thread gone, this is the finished state that the earlier texts are
  // measured against.
  const std::string after = s.run({"unspent_outputs"});
  for (const std::string &text : listed)
    EXPECT_EQ(after, text);
  // With the pass waited for, the listing ran once, after it.
  EXPECT_EQ(1u, listed.size());
}

// ---- export_transfers

namespace
{
  // The fields of a CSV line; none of the test's texts hold a comma.
  std::vector<std::string> fields_of(const std::string &line)
  {
    // Empty fields are kept, the one after a closing comma too: "a,,b," gives four. The tests rely
    // on that, because an empty key column is the last field of a row and has to be counted among
    // the 14.
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;)
    {
      const std::size_t comma = line.find(',', start);
      out.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos)
        return out;
      start = comma + 1;
    }
  }

  // The software device under another type. Only get_type() differs, so the keys work as usual and
  // a refusal can come from the reported type alone.
  class typed_device : public hw::core::device_default
  {
  public:
    explicit typed_device(device_type type) : m_type(type) {}
    device_type get_type() const override { return m_type; }

  private:
    device_type m_type;
  };

  // An outgoing transfer in atomic units. `out` includes the change, so the fee is in - out and
  // the amount that reached others is out - change: sent(200, 100, 90, 10) has a fee of 10 and an
  // amount of 80.
  tools::wallet2::confirmed_transfer_details sent(uint64_t height, uint64_t in, uint64_t out, uint64_t change)
  {
    tools::wallet2::confirmed_transfer_details d;
    d.m_block_height = height;
    d.m_amount_in = in;
    d.m_amount_out = out;
    d.m_change = change;
    d.m_subaddr_account = 0;
    d.m_subaddr_indices = {0};
    return d;
  }
}

TEST(export_transfers, writes_fixed_width_csv_with_a_running_balance)
{
  cli_test::scratch dir;
  const boost::filesystem::path cwd = boost::filesystem::current_path();
  boost::filesystem::current_path(dir.path());
  // Brings the working folder back however the test ends, including the early return of a failed
  // ASSERT. It is declared after `dir`, so it is destroyed first and the process has left the
  // scratch folder when that is cleaned up.
  struct back_t
  {
    boost::filesystem::path to;
    ~back_t() { boost::filesystem::current_path(to); }
  } back{cwd};
  shell_with_wallet s(bare_wallet(1000));
  tools::wallet2 &w = *s.wallet;
  const std::string path = dir / "t.csv";

  // Only outgoing rows: the balance wraps below zero.
  tools::wallet2::confirmed_transfer_details three = sent(200, 100, 90, 10);
  cryptonote::account_base other;
  other.generate();
  // Three payments that add up to the 80 sent. The amount 30 appears twice to the same address, so
  // joining equal destinations would lose a row.
  for (uint64_t a : {30, 20, 30})
  {
    cryptonote::tx_destination_entry d;
    d.amount = a;
    d.addr = other.get_keys().m_account_address;
    three.m_dests.push_back(d);
  }
  w.m_confirmed_txs[hash_of(1)] = three;
  w.m_confirmed_txs[hash_of(2)] = sent(300, 50, 45, 0);
  tools::wallet2::unconfirmed_transfer_details pending;
  pending.m_subaddr_account = 0;
  pending.m_amount_in = 40;
  pending.m_amount_out = 40;
  w.m_unconfirmed_txs[hash_of(3)] = pending;
  w.m_tx_keys[hash_of(1)] = crypto::secret_key{};
  // One byte is set so that the key is recognisable in the file: it prints as 01 followed by 62
  // zeros.
  w.m_tx_keys[hash_of(1)].data[0] = 1;
  // An export with keys may ask for the password, and this test has no one to type it.
  w.ask_password(tools::wallet2::AskPasswordNever);

  const std::string header =
      "   block,direction,unlocked,                timestamp,              amount,     running balance,"
      "                                                            hash,      payment ID,           fee,"
      "                                                                                               destination,"
      "              amount,index,note,tx key";
  // The fixed widths 8, 9, 8, 25, 20, 20, 64, 16, 14, 106 and 20 make 310, the ten commas between
  // them 320, and ",index,note,tx key" adds 18. The last three columns have no fixed width.
  ASSERT_EQ(338u, header.size());

  // output= after option= is not read: the default name in the folder it
  // runs in.
  const std::string printed = s.run({"export_transfers", "out", "option=with_keys", "output=" + path});
  EXPECT_EQ("CSV exported to output0.csv\n", printed);
  // The relative name works because the test moved into the scratch folder above.
  const std::string csv = cli_test::read_file("output0.csv");
  const std::vector<std::string> lines = lines_of(csv);
  // The header, one row for each of the three transactions, and two more rows for the second and
  // third destination of the first.
  ASSERT_EQ(1u + 3 + 2, lines.size()) << csv;
  EXPECT_EQ(header, lines[0]);
  for (const std::string &line : lines)
    EXPECT_EQ(14u, fields_of(line).size()) << line;
  EXPECT_EQ('\n', csv.back());
  EXPECT_EQ(std::string::npos, csv.find('\r'));

  const std::string other_address =
      cryptonote::get_account_address_as_str(cryptonote::TESTNET, false, other.get_keys().m_account_address);
  std::vector<std::string> first = fields_of(lines[1]);
  EXPECT_EQ("     200", first[0]);
  EXPECT_EQ("      out", first[1]);
  EXPECT_EQ("       -", first[2]);
  // Amount 100 - 10 change - 10 fee = 80; the balance 0 - 90 wraps.
  EXPECT_EQ(right("0.000000000080", 20), first[4]);
  // 2^64 - 90 prints as 18446744.073709551526, which is 21 characters, so the column loses the
  // last digit and ends in ...552 less that 6: column() makes the same cut on the expected side.
  EXPECT_EQ(column(cryptonote::print_money(0 - uint64_t(90)), 20), first[5]);
  EXPECT_EQ(hex(hash_of(1)), first[6]);
  EXPECT_EQ(right("0.000000000010", 14), first[8]);
  EXPECT_EQ(right(other_address, 106), first[9]);
  EXPECT_EQ(right("0.000000000030", 20), first[10]);
  EXPECT_EQ("\"0\"", first[11]);
  EXPECT_EQ("01" + std::string(62, '0'), first[13]);
  // The further destinations follow in the order they were recorded. Such a row has a blank block
  // and an empty key, so amounts, fees and keys of the transaction are not repeated.
  for (std::size_t k = 2; k <= 3; ++k)
  {
    const std::vector<std::string> more = fields_of(lines[k]);
    EXPECT_EQ(std::string(8, ' '), more[0]);
    EXPECT_EQ(right(other_address, 106), more[9]);
    EXPECT_EQ(right(k == 2 ? "0.000000000020" : "0.000000000030", 20), more[10]);
    EXPECT_EQ("\"\"", more[11]);
    EXPECT_EQ("", more[13]);
  }
  const std::vector<std::string> second = fields_of(lines[4]);
  // The second transfer takes its full input of 50 off the balance, 45 paid and 5 in fee, so the
  // running value is 0 - 90 - 50.
  EXPECT_EQ(column(cryptonote::print_money(0 - uint64_t(90) - 50), 20), second[5]);
  // With no recorded destination a dash stands in the address column and its amount is blank; the
  // row still has its 14 fields.
  EXPECT_EQ("-", second[9].substr(second[9].find_first_not_of(' ')));
  EXPECT_EQ(std::string(20, ' '), second[10]);
  EXPECT_EQ("", second[13]);
  const std::vector<std::string> last = fields_of(lines[5]);
  EXPECT_EQ(" pending", last[0]);
  // Unconfirmed rows leave the balance alone.
  EXPECT_EQ(second[5], last[5]);

  // Without the option, and to a named file: the key column stays empty,
  // the header keeps its name.
  EXPECT_EQ("CSV exported to " + path + "\n", s.run({"export_transfers", "out", "output=" + path}));
  const std::vector<std::string> plain = lines_of(cli_test::read_file(path));
  ASSERT_EQ(6u, plain.size());
  EXPECT_EQ(header, plain[0]);
  // The wallet still has the key of this transaction, so an empty cell shows that keys are written
  // only on request.
  EXPECT_EQ("", fields_of(plain[1])[13]);

  // Seven words are refused as a whole, a word that is no height is named, and a path that cannot
  // be opened gives an error without the line that reports success.
  struct case_t
  {
    std::vector<std::string> words;
    std::string printed;
  } cases[] = {
    {{"export_transfers", "a", "b", "c", "d", "e", "f", "g"},
     "Error: usage: export_transfers [in|out|all|pending|failed|pool|coinbase] [index=<N1>[,<N2>,...]] "
     "[<min_height> [<max_height>]] [output=<path>] [option=<with_keys>]\n"},
    {{"export_transfers", "out", "x"}, "Error: bad min_height parameter: x\n"},
    // A folder cannot be written as a file: no success line.
    {{"export_transfers", "out", "output=" + dir.str()}, "Error: Failed to write CSV file " + dir.str() + "\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.printed, s.run(c.words)) << c.words.back();
}

namespace
{
  // The records of a CSV text as RFC 4180 reads them: a field between
  // double quotes may hold commas, line breaks and doubled double quotes.
  std::vector<std::vector<std::string>> csv_records(const std::string &text)
  {
    // A reader independent of the exporter, needed where fields_of() fails: it splits at commas
    // and knows nothing of quotes, and lines_of() would break a row at a line break inside a
    // field.
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
      const char c = text[i];
      if (quoted)
      {
        if (c != '"')
          field += c;
        else if (i + 1 < text.size() && text[i + 1] == '"')
          field += text[++i];
        else
          quoted = false;
      }
      else if (c == '"')
        quoted = true;
      else if (c == ',')
        record.push_back(std::move(field)), field.clear();
      else if (c == '\n')
      {
        // A moved-from string may hold anything, so it is cleared before it collects the next
        // field; the same goes for the record.
        record.push_back(std::move(field)), field.clear();
        records.push_back(std::move(record)), record.clear();
      }
      else
        field += c;
    }
    // A last row without a line break would not be in the result, since a record is added when its
    // line ends. The tests count the records, so such a row would be noticed.
    return records;
  }
}

// Two checks on one file: the raw cells, which pin how the text is quoted, and the file read back
// through csv_records(), which shows that each text returns unchanged and that no row has gained a
// column or split in two.
TEST(export_transfers, a_note_or_typed_destination_with_a_comma_quote_or_line_break_is_one_quoted_field)
{
  cli_test::scratch dir;
  shell_with_wallet s(bare_wallet(1000));
  tools::wallet2 &w = *s.wallet;
  const std::string path = dir / "t.csv";
  // The comma in the description is what makes the quoting of this destination necessary.
  const std::string uri = "corvan:9x?tx_amount=0.1&tx_description=rent,june";

  struct case_t
  {
    std::string note;
    std::string destination; // typed by the user; empty: none
    // Matched together with its neighbours. For a note these are the quoted index before it and
    // the empty key with the line break after it, so quotes that are missing or not wanted both
    // break the match.
    std::string cells;       // the destination's or the note's cell as the file holds it
  } cases[] = {
    // Plain text stays as it was.
    {"rent", "", ",\"0\",rent,\n"},
    {"paid, thanks", "", ",\"0\",\"paid, thanks\",\n"},
    {"say \"hi\"", "", ",\"0\",\"say \"\"hi\"\"\",\n"},
    // A line break, bare or with a carriage return, forges no row.
    {"a\r\n     999,      out", "", ",\"0\",\"a\r\n     999,      out\",\n"},
    {"two\nlines", "", ",\"0\",\"two\nlines\",\n"},
    {"", uri, ",\"" + right(uri, 106) + "\","},
  };
  // Each case gets the next height, so the rows come out in the order of the table and case i is
  // record i + 1, after the header.
  uint64_t height = 100;
  unsigned char id = 1;
  for (const case_t &c : cases)
  {
    tools::wallet2::confirmed_transfer_details d = sent(height++, 100, 90, 10);
    if (!c.destination.empty())
    {
      cryptonote::tx_destination_entry dest;
      dest.amount = 80;
      // The text the user typed is shown as the destination; no address is set on this entry.
      dest.original = c.destination;
      d.m_dests.push_back(dest);
    }
    w.m_confirmed_txs[hash_of(id)] = d;
    if (!c.note.empty())
      w.m_tx_notes[hash_of(id)] = c.note;
    ++id;
  }

  EXPECT_EQ("CSV exported to " + path + "\n", s.run({"export_transfers", "out", "output=" + path}));
  const std::string csv = cli_test::read_file(path);
  for (const case_t &c : cases)
    EXPECT_NE(std::string::npos, csv.find(c.cells)) << c.cells;
  const std::vector<std::vector<std::string>> records = csv_records(csv);
  // Six cases and the header make seven records. The note with "999, out" after its line break
  // would make an eighth if it were not quoted.
  ASSERT_EQ(1 + sizeof(cases) / sizeof(cases[0]), records.size()) << csv;
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(14u, records[i].size()) << i << "\n" << csv;
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
  {
    const case_t &c = cases[i];
    SCOPED_TRACE(c.note + c.destination);
    EXPECT_EQ(c.note, records[i + 1].at(12));
    // The padding to 106 characters is inside the quotes, so reading the cell back gives the text
    // with its leading blanks.
    EXPECT_EQ(right(c.destination.empty() ? "-" : c.destination, 106), records[i + 1].at(9));
  }
}

TEST(export_transfers, keys_are_refused_on_a_hardware_device_other_than_a_cold_signer)
{
  cli_test::scratch dir;
  // Outlive the wallet that refers to them.
  typed_device ledger(hw::device::LEDGER), cold(hw::device::COLD);
  shell_with_wallet s(bare_wallet(1000));
  tools::wallet2 &w = *s.wallet;
  w.ask_password(tools::wallet2::AskPasswordNever);
  // Stays at LEDGER for the whole test, also when the cold device is set, so the different
  // outcomes below follow from the account's device and not from this field.
  w.m_key_device_type = hw::device::LEDGER;
  w.m_confirmed_txs[hash_of(1)] = sent(200, 100, 90, 10);

  const std::string path = dir / "k.csv";
  w.m_account.set_device(ledger);
  EXPECT_EQ("Error: command not supported by HW wallet\n",
            s.run({"export_transfers", "out", "output=" + path, "option=with_keys"}));
  // The refusal comes before the file is opened: not even an empty one is left.
  EXPECT_FALSE(boost::filesystem::exists(path));
  // Without keys the device does not matter.
  EXPECT_EQ("CSV exported to " + path + "\n", s.run({"export_transfers", "out", "output=" + path}));
  // The file just written without keys has to go, so that the mode checked at the end is the one
  // given to a new file made for keys.
  boost::filesystem::remove(path);

  w.m_account.set_device(cold);
  EXPECT_EQ("CSV exported to " + path + "\n",
            s.run({"export_transfers", "out", "output=" + path, "option=with_keys"}));
  struct stat st{};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // A file with keys can be read and written by its owner and by nobody else.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  w.m_account.set_device(hw::get_device("default"));
}

TEST(export_transfers, a_file_with_keys_takes_each_byte_as_it_is_written)
{
  // Unbuffered, no stream buffer ever holds a key to be freed unwiped.
  cli_test::scratch dir;
  const std::string path = dir / "k.csv";
  // The second argument asks for a file that will hold keys, which is what brings both the
  // owner-only mode and the missing buffer.
  std::FILE *fp = cryptonote::open_transfers_csv(path, true);
  ASSERT_NE(nullptr, fp);
  ASSERT_EQ(1u, std::fwrite("k", 1, 1, fp));
  struct stat st{};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The size is read while the stream is still open. With a buffer the byte would be in memory
  // until fclose() and the file would show 0.
  EXPECT_EQ(1, st.st_size);
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(0, std::fclose(fp));
}

// ---- the wallet program on a pipe and in a terminal

namespace
{
  using cli_test::contains;

  // Drops what a run prints while it opens and syncs. If the refresh never finished, the whole
  // output is returned, so a failing check still prints something to go by.
  std::string after_refresh(const std::string &out)
  {
    const std::size_t at = out.find("Refresh done");
    return at == std::string::npos ? out : out.substr(at);
  }

  // The lines of a run, the loop's prompt taken off the front of a line.
  std::vector<std::string> screen_lines(const std::string &out)
  {
    // Input from a pipe is not echoed, so the first line a command prints stands right after the
    // prompt. Cutting up to and including "]: " puts that line back at column 0, where the column
    // checks expect it.
    std::vector<std::string> lines;
    for (std::string line : lines_of(out))
    {
      const std::size_t prompt = line.find("]: ");
      if (line.compare(0, 8, "[wallet ") == 0 && prompt != std::string::npos)
        line = line.substr(prompt + 3);
      lines.push_back(line);
    }
    return lines;
  }

  // Bob of the fixture (coinbase, spent and unspent outputs in two
  // accounts) as a wallet file of the program, and what the test added to
  // its records: one transfer of his own with three destinations, one of
  // them 1 coin to himself, its keys known; a payment from carol in the
  // pool; a pending transfer; a frozen output; uses of an output.
  struct outputs_rig
  {
    // The steps depend on each other. The program has to sync the new transfer before its record
    // can be edited, the edits have to be stored and the wallet closed before the program opens
    // the file again, and carol pays last so that no later block takes her payment out of the
    // pool.
    outputs_rig() : options(cli_test::node_options(f.node)), file(dir / "B")
    {
      cli_test::restore_fixture_wallet(options, "bob", file);
      cli_test::settle_first_opening(file);

      // A second wallet of bob beside the one in the file, used to build the transfer. The file
      // learns of it from the chain when the program refreshes.
      std::unique_ptr<tools::wallet2> bob = wallet_node_test::synced_fixture_wallet(f.node, "bob");
      std::unique_ptr<tools::wallet2> carol = wallet_node_test::synced_fixture_wallet(f.node, "carol");
      cryptonote::account_base miner;
      miner.generate();
      // The order matters: the exported rows are compared with payees[0], [1] and [2]. The amounts
      // are 0.1, 0.05 and 1 coin.
      payees = {{carol->get_address(), false, proof_test::coin / 10},
                {carol->get_subaddress({0, 1}), true, proof_test::coin / 20},
                {bob->get_subaddress({0, 3}), true, proof_test::coin}};
      // The transfer is mined here, while the payment at the end passes 0 in the same place and
      // stays in the pool.
      sent = proof_test::send(f, *bob, proof_test::spendable(*bob, 1, 2 * proof_test::coin), payees,
                              miner.get_keys().m_account_address, 1, &sent_keys);

      // The program's own refresh records the transfer, and its exit stores it.
      const cli_test::outcome synced = run("exit\n");
      if (synced.rc != 0)
        throw std::runtime_error("syncing " + file + " failed:\n" + synced.out + synced.err);

      std::unique_ptr<tools::wallet2> w = load();
      // at() throws if the program did not record the transfer, instead of adding an empty record
      // that would fail in a less obvious place.
      tools::wallet2::confirmed_transfer_details &ctd = w->m_confirmed_txs.at(sent);
      ctd.m_dests.clear();
      for (const proof_test::payee &p : payees)
      {
        cryptonote::tx_destination_entry d;
        d.amount = p.amount;
        d.addr = p.address;
        d.is_subaddress = p.is_subaddress;
        ctd.m_dests.push_back(d);
      }
      w->m_tx_keys[sent] = sent_keys.first;
      // The keys beside the main one are needed too: the key column is expected to show them
      // joined to it.
      w->m_additional_tx_keys[sent] = sent_keys.second;

      tools::wallet2::unconfirmed_transfer_details pending;
      pending.m_subaddr_account = 0;
      pending.m_subaddr_indices = {0};
      pending.m_amount_in = 3 * proof_test::coin;
      // Leaves a fee of 100000000 atomic units, 0.0001 coin.
      pending.m_amount_out = pending.m_amount_in - 100000000;
      pending.m_change = proof_test::coin;
      pending.m_sent_time = pending.m_timestamp = static_cast<uint64_t>(std::time(nullptr));
      w->m_unconfirmed_txs[hash_of(0xee)] = pending;

      for (size_t i = 0; i < w->m_transfers.size(); ++i)
      {
        tools::wallet2::transfer_details &td = w->m_transfers[i];
        if (td.m_spent || td.m_subaddr_index.major != 0)
          continue;
        // The hashes of the rig double as "not chosen yet" marks, so one unspent output of account
        // 0 is frozen and one other gets uses, whatever the fixture holds. An output of the new
        // transfer is never the frozen one, but may be the one with uses.
        if (frozen_txid == crypto::null_hash && td.m_txid != sent)
        {
          td.m_frozen = true;
          frozen_txid = td.m_txid;
        }
        else if (used_txid == crypto::null_hash)
        {
          // Both uses are later than the output itself. The output is unspent, so the listing has
          // to mark the first of them.
          td.m_uses = {{td.m_block_height + 1, hash_of(1)}, {td.m_block_height + 2, hash_of(2)}};
          used_txid = td.m_txid;
        }
      }
      w->store();
      // Closing the wallet lets go of the lock on its keys file, which the program needs when
      // run() starts it.
      w.reset();

      // The block of the transfer took the fixture's pool along: carol pays
      // bob anew, and this stays in the pool.
      proof_test::send(f, *carol, proof_test::spendable(*carol, 1, proof_test::coin),
                       {{bob->get_subaddress({0, 2}), true, proof_test::coin / 2}}, miner.get_keys().m_account_address,
                       0);
    }

    // Opens the stored file in the test's own process. The caller has to destroy the result before
    // run(), because the open wallet keeps the keys file locked.
    std::unique_ptr<tools::wallet2> load()
    {
      std::unique_ptr<tools::wallet2> w(new tools::wallet2(wallet_node_test::node_nettype, 1, true));
      w->load(file, larch::wipeable_string("pw"));
      return w;
    }

    // The program on the wallet, in the scratch folder.
    cli_test::outcome run(const std::string &input)
    {
      // In `sh -c` the word after the script is $0, here the folder, and the rest are "$@", the
      // program with its arguments. Relative names of exported files therefore end up in the
      // scratch folder while the test's own working folder stays as it is.
      std::vector<std::string> args{"-c", "cd \"$0\" && exec \"$@\"", dir.str(), cli_test::cli()};
      for (const std::string &o : options)
        args.push_back(o);
      args.push_back("--wallet-file=" + file);
      args.push_back("--password=pw");
      return cli_test::run_program("/bin/sh", args, input);
    }

    // The initializers use the node for `options` and the folder for `file`, and members are built
    // in the order they are declared, so `f` and `dir` have to stay ahead of those two.
    wallet_node_test::fixture_node f;
    std::vector<std::string> options;
    cli_test::scratch dir;
    std::string file;
    std::vector<proof_test::payee> payees;
    crypto::hash sent{}, frozen_txid{}, used_txid{};
    // The main transaction key first, then the additional ones, in the order the key column joins
    // them.
    std::pair<crypto::secret_key, std::vector<crypto::secret_key>> sent_keys;
  };

  unsigned current_umask()
  {
    // The mask can be read only by setting another, so it is 0 for a moment and put back by the
    // second call.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

  // Without the line break, and compared as a prefix, so that it finds the wider header of a
  // verbose listing as well.
  const std::string incoming_header =
      "               amount   spent    unlocked  ringct    global index                                            "
      "                   tx id      addr index";

  struct listing_t
  {
    // Lines, not outputs: a verbose listing with uses has three for each output.
    std::vector<std::string> rows;
    std::string found;
  };

  // The rows after the header line at or after `from`, up to the summary.
  listing_t listing_at(const std::vector<std::string> &lines, std::size_t &from)
  {
    // `from` is left after the summary, so calling this again gives the next listing. A command
    // that finds nothing prints no header; the search then runs on to a later listing, or to the
    // end, where the result is empty and `found` is blank.
    listing_t l;
    while (from < lines.size() && lines[from].compare(0, incoming_header.size(), incoming_header) != 0)
      ++from;
    for (++from; from < lines.size(); ++from)
    {
      if (lines[from].compare(0, 6, "Found ") == 0)
      {
        l.found = lines[from++];
        break;
      }
      l.rows.push_back(lines[from]);
    }
    return l;
  }
}

TEST(outputs_program, incoming_transfers_unspent_outputs_and_csv_on_a_pipe)
{
  outputs_rig r;
  std::unique_ptr<tools::wallet2> w = r.load();
  // The expected counts are taken from the stored records and not from the printed text. The
  // program runs on the same file afterwards.
  std::size_t account0 = 0, account1 = 0, unspent0 = 0;
  uint64_t sent_height = 0;
  for (const auto &td : w->m_transfers)
  {
    (td.m_subaddr_index.major == 0 ? account0 : account1) += 1;
    if (td.m_subaddr_index.major == 0 && !td.m_spent)
      ++unspent0;
    if (td.m_txid == r.sent)
      sent_height = td.m_block_height;
  }
  ASSERT_GT(account1, 0u);
  const std::string total = std::to_string(w->m_transfers.size());
  w.reset();

  // The order of the commands is used below: the listings are read one after another, and what
  // follows "account switch 1" concerns account 1, including the balance compared with acct1.csv.
  const cli_test::outcome o = r.run("incoming_transfers\n"
                                    "incoming_transfers available verbose uses\n"
                                    "incoming_transfers unavailable\n"
                                    "incoming_transfers available index=1\n"
                                    "incoming_transfers verbose available\n"
                                    "incoming_transfers available verbose uses index=0\n"
                                    "unspent_outputs 1 1\n"
                                    "unspent_outputs\n"
                                    "unspent_outputs 2 1\n"
                                    "unspent_outputs x\n"
                                    "export_transfers\n"
                                    "export_transfers out output=out.csv\n"
                                    "export_transfers option=x output=other.csv\n"
                                    "account switch 1\n"
                                    "export_transfers output=acct1.csv\n"
                                    "balance\n"
                                    "unspent_outputs\n"
                                    "exit\n");
  ASSERT_EQ(0, o.rc) << o.out << o.err;
  const std::string out = after_refresh(o.out);
  const std::vector<std::string> lines = screen_lines(out);

  // All outputs of account 0, then the unspent ones with keys and uses.
  std::size_t at = 0;
  const listing_t all = listing_at(lines, at);
  EXPECT_EQ("Found " + std::to_string(account0) + "/" + total + " transfers", all.found) << out;
  bool frozen_seen = false, spent_seen = false;
  for (const std::string &row : all.rows)
  {
    // Stops at a row of another width, since the columns are then cut at fixed places.
    ASSERT_EQ(149u, row.size()) << row;
    EXPECT_EQ("  RingCT", row.substr(41, 8)) << row;
    spent_seen = spent_seen || row.substr(21, 8) == "       T";
    if (contains(row, "<" + hex(r.frozen_txid) + ">"))
    {
      frozen_seen = true;
      EXPECT_EQ("    [frozen]", row.substr(29, 12)) << row;
    }
  }
  EXPECT_TRUE(frozen_seen) << out;
  EXPECT_TRUE(spent_seen) << out;

  {
    // Looks ahead with an index of its own, so that `at` still stands before this header when
    // listing_at() searches for it.
    std::size_t header = at;
    while (header < lines.size() && lines[header].compare(0, incoming_header.size(), incoming_header) != 0)
      ++header;
    ASSERT_LT(header, lines.size()) << out;
    EXPECT_EQ(incoming_header + right("pubkey", 68) + right("key image", 68), lines[header]);
  }
  const listing_t available = listing_at(lines, at);
  // The frozen output counts as available here, being unspent.
  EXPECT_EQ("Found " + std::to_string(unspent0) + "/" + total + " transfers", available.found);
  ASSERT_EQ(3 * unspent0, available.rows.size()) << out;
  bool used_seen = false;
  for (std::size_t k = 0; k < available.rows.size(); k += 3)
  {
    const std::string &row = available.rows[k];
    ASSERT_EQ(149u + 136, row.size()) << row;
    EXPECT_EQ("       F", row.substr(21, 8));
    EXPECT_EQ("  <", row.substr(149, 3));
    // The key image column may hold hex digits and blanks and nothing else, which rules out the
    // question marks of an unknown image and the "/p" of a partial one.
    EXPECT_EQ(std::string::npos, row.substr(149 + 68).find_first_not_of(" 0123456789abcdef")) << row;
    EXPECT_EQ(0u, available.rows[k + 1].find("    Used at heights: ")) << available.rows[k + 1];
    EXPECT_EQ(4u + 79, available.rows[k + 2].size());
    if (contains(row, "<" + hex(r.used_txid) + ">"))
    {
      used_seen = true;
      // The label with its indent is 21 characters long, so the mark of the first use is at 22,
      // after the blank that precedes each height.
      EXPECT_EQ(" *", available.rows[k + 1].substr(21, 2)) << available.rows[k + 1];
      EXPECT_NE(std::string::npos, available.rows[k + 2].find('*'));
    }
  }
  EXPECT_TRUE(used_seen);

  const listing_t unavailable = listing_at(lines, at);
  for (const std::string &row : unavailable.rows)
    EXPECT_EQ("       T", row.substr(21, 8)) << row;
  EXPECT_EQ("Found " + std::to_string(account0 - unspent0) + "/" + total + " transfers", unavailable.found);
  const listing_t index1 = listing_at(lines, at);
  for (const std::string &row : index1.rows)
    EXPECT_EQ(right("1", 16), row.substr(133, 16)) << row;
  EXPECT_TRUE(contains(out, "Error: Invalid keyword: available\nError: usage: incoming_transfers [available|unavailable] "
                            "[verbose] [uses] [index=<N1>[,<N2>[,...]]]\n"))
      << out;
  // The prompts on both sides show that four words bring the usage line alone, without a line
  // about a keyword in front of it.
  EXPECT_TRUE(contains(out, "]: Error: usage: incoming_transfers [available|unavailable] [verbose] [uses] "
                            "[index=<N1>[,<N2>[,...]]]\n[wallet "))
      << out;

  // The 1 coin paid to himself is the only output of exactly 1 coin.
  const std::string h = std::to_string(sent_height);
  std::string picture = "count\n  ^\n";
  for (int y = 9; y >= 0; --y)
    picture += "  |" + std::string(49, ' ') + (y == 0 ? "*" : " ") + "|\n";
  picture += "  +" + std::string(50, '-') + "+--> block height\n   ^" + std::string(48, ' ') + "^\n  " + h +
             std::string(42, ' ') + h + "\n";
  EXPECT_TRUE(contains(out, "\nAmount: 1.000000000000, number of keys: 1\n" + h +
                                " \n\nMin block height: " + h + "\nMax block height: " + h +
                                "\nMin amount found: 1.000000000000\nMax amount found: 1.000000000000\nTotal "
                                "count: 1\n\nBin size: 0.02\nOutputs per *: 1\n" + picture))
      << out;
  // Spent and account 1 outputs are left out, the frozen one is counted.
  EXPECT_TRUE(contains(out, "\nTotal count: " + std::to_string(unspent0) + "\n")) << out;
  EXPECT_TRUE(contains(out, "Error: <min_amount> should be smaller than <max_amount>\n"));
  EXPECT_TRUE(contains(out, "Error: amount is wrong: x\n"));

  EXPECT_TRUE(contains(out, "CSV exported to output0.csv\n")) << out;
  EXPECT_TRUE(contains(out, "CSV exported to out.csv\n")) << out;
  // "output=" after "option=" is not read.
  EXPECT_FALSE(boost::filesystem::exists(r.dir / "other.csv"));
  EXPECT_TRUE(contains(out, "CSV exported to acct1.csv\n")) << out;

  const std::vector<std::string> csv = lines_of(cli_test::read_file(r.dir / "output0.csv"));
  ASSERT_GT(csv.size(), 4u);
  EXPECT_EQ(338u, csv[0].size());
  EXPECT_EQ(0u, csv[0].find("   block,direction,unlocked,"));
  // The last 18 characters are the three columns without a fixed width.
  EXPECT_EQ(csv[0].size() - 18, csv[0].rfind(",index,note,tx key"));
  bool pending = false, pool = false;
  for (std::size_t k = 1; k < csv.size(); ++k)
  {
    const std::vector<std::string> f = fields_of(csv[k]);
    ASSERT_EQ(14u, f.size()) << csv[k];
    pending = pending || f[0] == " pending";
    pool = pool || f[0] == "    pool";
    if (f[6] == hex(r.sent))
    {
      // Makes sure that the two rows of the further destinations exist before they are read.
      ASSERT_LT(k + 2, csv.size());
      for (std::size_t c = 1; c <= 2; ++c)
      {
        const std::vector<std::string> more = fields_of(csv[k + c]);
        EXPECT_EQ(std::string(8, ' '), more[0]);
        EXPECT_EQ("\"\"", more[11]);
        EXPECT_EQ(right(cryptonote::print_money(r.payees[c].amount), 20), more[10]);
      }
      EXPECT_EQ(right(cryptonote::print_money(r.payees[0].amount), 20), f[10]);
      // The wallet has the keys of this transfer, but the export was made without the option.
      EXPECT_EQ("", f[13]);
    }
  }
  EXPECT_TRUE(pending);
  EXPECT_TRUE(pool);

  // Outgoing rows alone: the balance goes below zero and wraps.
  const std::vector<std::string> outs = lines_of(cli_test::read_file(r.dir / "out.csv"));
  ASSERT_GT(outs.size(), 1u);
  const std::vector<std::string> first_out = fields_of(outs[1]);
  uint64_t amount = 0, fee = 0;
  // The cells are padded on the left, so the blanks are cut off before the amount is parsed.
  ASSERT_TRUE(cryptonote::parse_amount(amount, first_out[4].substr(first_out[4].find_first_not_of(' '))));
  ASSERT_TRUE(cryptonote::parse_amount(fee, first_out[8].substr(first_out[8].find_first_not_of(' '))));
  // The balance starts at 0 and takes off amount and fee of the first row. The subtraction wraps
  // in 64 bits as the exporter's does, and the text is cut to 20 characters in the same way.
  EXPECT_EQ(column(cryptonote::print_money(0 - amount - fee), 20), first_out[5]);

  // Account 1 holds only confirmed rows: its last running balance is its balance.
  const std::vector<std::string> acct1 = lines_of(cli_test::read_file(r.dir / "acct1.csv"));
  ASSERT_GT(acct1.size(), 1u);
  std::string final_balance;
  for (std::size_t k = 1; k < acct1.size(); ++k)
  {
    const std::vector<std::string> f = fields_of(acct1[k]);
    // Rows of further destinations have a blank block and are passed over; the balance is taken
    // from the row of the transaction itself.
    if (f[0] == std::string(8, ' '))
      continue;
    EXPECT_EQ(std::string::npos, f[0].find_first_not_of(" 0123456789")) << acct1[k];
    final_balance = f[5].substr(f[5].find_first_not_of(' '));
  }
  EXPECT_TRUE(contains(out, "Balance: " + final_balance + ", unlocked balance: ")) << out << final_balance;
  // A file without keys gets the usual mode under the mask that the program inherits from the
  // test: a mask of 022 gives 0644.
  EXPECT_EQ(0666u & ~current_umask(),
            static_cast<unsigned>(boost::filesystem::status(r.dir / "output0.csv").permissions()));
}

// The key column is checked against what get_tx_key prints for the same transaction in the same
// run, so the two commands have to agree on the keys and on their order.
TEST(outputs_program, the_key_column_asks_the_password_and_the_file_is_the_owners)
{
  outputs_rig r;
  const std::string sent = hex(r.sent);
  const cli_test::outcome o = r.run("set ask-password 2\npw\n"
                                    "export_transfers option=with_keys output=ignored.csv\npw\n"
                                    "get_tx_key " + sent + "\npw\n"
                                    "exit\n");
  ASSERT_EQ(0, o.rc) << o.out << o.err;
  // Each "pw" went to a password prompt, none to the command loop.
  EXPECT_FALSE(contains(o.out, "Unknown command")) << o.out;
  EXPECT_TRUE(contains(o.out, "CSV exported to output0.csv\n")) << o.out;
  // As with other values of option=, an output= that comes after it is ignored and the default
  // name is used.
  EXPECT_FALSE(boost::filesystem::exists(r.dir / "ignored.csv"));
  std::smatch reported;
  ASSERT_TRUE(std::regex_search(o.out, reported, std::regex("Tx key: ([0-9a-f]+)\n"))) << o.out;
  const std::string keys = reported[1];
  // 64 hex digits for the main key and for each additional one, written without a separator. The
  // next check requires at least one additional key, or the joining would not be tested.
  ASSERT_EQ(64u * (1 + r.sent_keys.second.size()), keys.size());
  EXPECT_GT(r.sent_keys.second.size(), 0u);

  const std::vector<std::string> csv = lines_of(cli_test::read_file(r.dir / "output0.csv"));
  bool found = false;
  for (std::size_t k = 1; k < csv.size(); ++k)
  {
    const std::vector<std::string> f = fields_of(csv[k]);
    ASSERT_EQ(14u, f.size());
    if (f[6] == sent)
    {
      found = true;
      EXPECT_EQ(keys, f[13]);
    }
    else
      EXPECT_EQ("", f[13]) << csv[k];
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(boost::filesystem::owner_read | boost::filesystem::owner_write,
            boost::filesystem::status(r.dir / "output0.csv").permissions());
}

TEST(outputs_program, an_empty_wallet_lists_nothing)
{
  cli_test::scratch dir;
  const std::string file = dir / "E";
  ASSERT_EQ(0, cli_test::generate_wallet(cli_test::offline_options(), file).rc);
  cli_test::settle_first_opening(file);
  const cli_test::outcome o =
      cli_test::run_cli(cli_test::joined(cli_test::offline_options(), {"--wallet-file=" + file, "--password=pw"}),
                        "incoming_transfers\nincoming_transfers available\nincoming_transfers unavailable\n"
                        "unspent_outputs\nexit\n");
  ASSERT_EQ(0, o.rc) << o.out << o.err;
  // Each search starts where the previous one matched, so the answers have to come in the order of
  // the commands. A miss gives npos, and the searches after it then fail too.
  std::size_t at = o.out.find("No incoming transfers\n");
  EXPECT_NE(std::string::npos, at) << o.out;
  at = o.out.find("No incoming available transfers\n", at);
  EXPECT_NE(std::string::npos, at) << o.out;
  at = o.out.find("No incoming unavailable transfers\n", at);
  EXPECT_NE(std::string::npos, at) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("There is no unspent output in the specified address\n", at)) << o.out;
  EXPECT_FALSE(contains(o.out, "Found ")) << o.out;
}

TEST(outputs_program, incoming_transfers_colours_spent_rows_magenta_and_the_rest_green)
{
  outputs_rig r;
  // Run in a terminal, since colours are what is looked at here.
  cli_test::tmux_session t(cli_test::cli(), cli_test::joined(r.options, {"--wallet-file=" + r.file, "--password=pw"}));
  ASSERT_TRUE(t.wait_for("Refresh done", std::chrono::milliseconds(60000))) << t.capture();
  ASSERT_TRUE(t.wait_for("]: ")) << t.capture();
  t.send_line("incoming_transfers");
  // The echo of the typed command is awaited first, because its place on the screen is where the
  // search for the summary begins.
  ASSERT_TRUE(t.wait_for("incoming_transfers")) << t.capture();
  ASSERT_TRUE(t.wait_for(" transfers\n", std::chrono::milliseconds(20000), t.capture().find("incoming_transfers")))
      << t.capture();
  // Taken before "exit" is typed, while the listing is the last thing on the screen.
  const std::string styled = t.capture_styled();
  t.send_line("exit");
  EXPECT_EQ(0, t.wait_exit(std::chrono::milliseconds(60000)));

  // The pane marks a change of colour only: the colour of a row is the last
  // one set before its amount, maybe on an earlier line. 35 is magenta, 32
  // green.
  std::size_t spent = 0, unspent = 0;
  // 39 is the default foreground. The value lives outside the loop because a colour set on one
  // line stays in force on the next.
  int colour = 39;
  for (const std::string &line : lines_of(styled))
  {
    std::string text;
    // -1 until the first character that is not a blank; the colour in force at that point is the
    // colour of the row, and later changes on the line do not alter it.
    int row_colour = -1;
    for (std::size_t k = 0; k < line.size(); ++k)
    {
      if (line[k] == '\x1b' && line.compare(k, 2, "\x1b[") == 0)
      {
        const std::size_t end = line.find('m', k);
        if (end == std::string::npos)
          break;
        std::istringstream codes(line.substr(k + 2, end - k - 2));
        std::string code;
        // The codes of one sequence are taken in turn and the last one stays: "0;35" goes to 39
        // and then to 35.
        while (std::getline(codes, code, ';'))
          colour = code.empty() ? 39 : std::atoi(code.c_str()) == 0 ? 39 : std::atoi(code.c_str());
        // The loop's own step then moves past the "m", so no part of the sequence gets into
        // `text`.
        k = end;
        continue;
      }
      if (row_colour < 0 && line[k] != ' ')
        row_colour = colour;
      text += line[k];
    }
    // The header spells it "ringct", so this keeps the rows of outputs and drops the header, the
    // prompt and the summary.
    if (!contains(text, "RingCT"))
      continue;
    const bool is_spent = contains(text, "       T  ");
    (is_spent ? spent : unspent) += 1;
    EXPECT_EQ(is_spent ? 35 : 32, row_colour) << text;
  }
  // Both kinds have to be on the screen, or one of the two colours would pass without having been
  // looked at.
  EXPECT_GT(spent, 0u) << styled;
  EXPECT_GT(unspent, 0u) << styled;
}

}  // namespace simplewallet_outputs_test
