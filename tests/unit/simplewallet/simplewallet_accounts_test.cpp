// Accounts, addresses, integrated addresses, the address book, QR codes and
// the balance and account tables, on a wallet the shell holds.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "platform/process.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"
#include "shell_test_io.h"

namespace simplewallet_accounts_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;
  using shell_test::lines_of;

  // Makes a wallet in memory, with no file behind it. The keys are drawn first, then the public
  // address is copied from them, and the chain is set up last; after that the tests find one
  // account holding one address.
  std::unique_ptr<tools::wallet2> fresh_wallet()
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(cryptonote::TESTNET, 1, true));
    w->m_account.generate();
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->setup_new_blockchain();
    return w;
  }

  // The shell owns the wallet, while the plain pointer lets a test compare what a command printed
  // with what the wallet holds, or change the wallet behind the shell's back.
  struct shell_with_wallet
  {
    explicit shell_with_wallet(std::unique_ptr<tools::wallet2> w = fresh_wallet()) : tester(shell)
    {
      // The pointer is taken before the move, since w is empty afterwards.
      wallet = w.get();
      tester.wallet() = std::move(w);
    }

    // Runs one command given as separate words and returns what it printed on std::cout. Whether
    // the shell took the command as handled is passed on only if the caller hands in a pointer.
    std::string run(const std::vector<std::string> &words, bool *result = nullptr)
    {
      captured_stdout cap;
      const bool r = shell.process_command(words);
      if (result)
        *result = r;
      return cap.text();
    }

    simple_wallet shell;
    simple_wallet_tester tester;
    tools::wallet2 *wallet = nullptr;
  };

  std::string row(tools::wallet2 &w, uint32_t account, uint32_t index, const std::string &label, bool used = false)
  {
    // The space after the label is there even for an unused address, so a row for index 0 ends in
    // "Primary address " and then the newline. The comparisons are exact and depend on it.
    return std::to_string(index) + "  " + w.get_subaddress_as_str({account, index}) + "  " + label + " " +
           (used ? "(used)" : "") + "\n";
  }
}

TEST(address_command, lists_adds_and_labels_rows_of_the_current_account)
{
  // The steps share one wallet and build on each other: its address count goes from 1 to 4, 5, 6
  // and then 10.
  shell_with_wallet s;
  tools::wallet2 &w = *s.wallet;
  EXPECT_EQ(row(w, 0, 0, "Primary address"), s.run({"address"}));

  // 65536 at once is the limit; 0 adds nothing.
  EXPECT_EQ("Error: the amount of new addresses must be lower or equal to 65536\n",
            s.run({"address", "mnew", "65537"}));
  // The refused request must not have added a part of the addresses: only the primary one is
  // there.
  EXPECT_EQ(1u, w.get_num_subaddresses(0));
  EXPECT_EQ("", s.run({"address", "mnew", "0"}));
  EXPECT_EQ(row(w, 0, 1, "(Untitled address)") + row(w, 0, 2, "(Untitled address)") +
                row(w, 0, 3, "(Untitled address)"),
            s.run({"address", "mnew", "3"}));
  EXPECT_EQ(4u, w.get_num_subaddresses(0));

  EXPECT_EQ(row(w, 0, 4, "(Untitled address)"), s.run({"address", "new"}));
  EXPECT_EQ(row(w, 0, 5, "for rent"), s.run({"address", "new", "for", "rent"}));
  // Index 0 takes the new label, as the next check shows, but its row goes on printing "Primary
  // address".
  EXPECT_EQ(row(w, 0, 0, "Primary address"), s.run({"address", "label", "0", "mine"}));
  EXPECT_EQ("mine", w.get_subaddress_label({0, 0}));
  EXPECT_EQ(row(w, 0, 2, "two words"), s.run({"address", "label", "2", "two", "words"}));

  // Six addresses become ten, so 9 is the highest index and 10 the first one out of range in the
  // cases below.
  s.run({"address", "mnew", "4"});
  ASSERT_EQ(10u, w.get_num_subaddresses(0));
  std::string rows_2_to_5, rows_3_to_9, all;
  // Expected rows use the labels stored in the wallet, because some were changed above: index 2 is
  // "two words" and index 5 "for rent".
  for (uint32_t i = 2; i <= 5; ++i)
    rows_2_to_5 += row(w, 0, i, w.get_subaddress_label({0, i}));
  for (uint32_t i = 3; i <= 9; ++i)
    rows_3_to_9 += row(w, 0, i, w.get_subaddress_label({0, i}));
  // Index 0 is spelled out because its stored label, "mine", is not what the row shows.
  for (uint32_t i = 0; i <= 9; ++i)
    all += row(w, 0, i, i == 0 ? "Primary address" : w.get_subaddress_label({0, i}));

  // Each case lists rows or is refused, so none changes the wallet and their order is free. Bounds
  // given backwards are swapped, so 5 and 2 print rows 2 to 5; an upper bound of 100 is cut to 9
  // after a notice, while a lower bound of 10 is an error.
  struct case_t
  {
    std::vector<std::string> words;
    std::string printed;
  } cases[] = {
    {{"address", "all"}, all},
    {{"address", "5", "2"}, rows_2_to_5},
    {{"address", "3", "100"}, "<index_max> exceeds the bound\n" + rows_3_to_9},
    {{"address", "10"}, "Error: <index_min> is already out of bound\n"},
    {{"address", "3", "x"}, "Error: failed to parse index: x\n"},
    {{"address", "label", "10", "x"}, "Error: specify an index between 0 and 9\n"},
    {{"address", "label", "-1", "x"}, "Error: failed to parse index: -1\n"},
    {{"address", "mnew"}, "Error: Expected exactly one argument for the amount of new addresses\n"},
    {{"address", "mnew", "-3"}, "Error: failed to parse the amount of new addresses: -3\n"},
    {{"address", "one-off", "1"}, "Error: Expected exactly two arguments for index\n"},
    {{"address", "one-off", "1", "z"}, "Error: failed to parse index: 1 z\n"},
    {{"address", "device", "10"}, "Error: <index> is out of bounds\n"},
    {{"address", "device", "2", "ignored"}, row(w, 0, 2, "two words")},
    {{"address", "1", "2", "3"},
     "Error: usage: address [ new <label text with white spaces allowed> | mnew <amount of new addresses> | all | "
     "<index_min> [<index_max>] | label <index> <label text with white spaces allowed> | device [<index>] | "
     "one-off <account> <subaddress>]\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.printed, s.run(c.words)) << c.words[1];

  // A one-off subaddress is known to output detection, without a label.
  const cryptonote::subaddress_index far{7, 300};
  EXPECT_EQ("Address at 7 300: " + w.get_subaddress_as_str(far) + "\n", s.run({"address", "one-off", "7", "300"}));
  // The lookup goes from the spend public key to the index, the direction needed to recognise an
  // output.
  const auto found = w.m_subaddresses.find(w.get_subaddress_spend_public_key(far));
  // Stops the test here if the key is missing, as the next lines read through the iterator.
  ASSERT_NE(w.m_subaddresses.end(), found);
  EXPECT_EQ(7u, found->second.major);
  EXPECT_EQ(300u, found->second.minor);
  // Account 7 was not created, nor the ones before it: the index is registered without an account.
  EXPECT_EQ(1u, w.get_num_subaddress_accounts());
}

TEST(account_command, creates_switches_labels_and_tags_accounts)
{
  shell_with_wallet s;
  tools::wallet2 &w = *s.wallet;
  // Creating an account also makes it current, and the words after "new" are joined by spaces into
  // its label.
  const std::string created = s.run({"account", "new", "savings", "box"});
  EXPECT_EQ(2u, w.get_num_subaddress_accounts());
  EXPECT_EQ(1u, s.tester.current_account());
  EXPECT_EQ("savings box", w.get_subaddress_label({1, 0}));
  // The new account is the current one in the table.
  EXPECT_NE(std::string::npos, created.find(" *       1 " + w.get_subaddress_as_str({1, 0}).substr(0, 6))) << created;
  // The table shortens an address to its first six characters. The row of account 0 has blanks
  // where the current account has its star.
  EXPECT_NE(std::string::npos, created.find("         0 " + w.get_subaddress_as_str({0, 0}).substr(0, 6)));
  s.run({"account", "new"});
  EXPECT_EQ("(Untitled account)", w.get_subaddress_label({2, 0}));

  const std::string switched = s.run({"account", "switch", "0"});
  EXPECT_EQ(0u, s.tester.current_account());
  // Position 0 means the output starts with this text; what follows it is left open.
  EXPECT_EQ(0u, switched.find("Currently selected account: [0] Primary account\nTag: (No tag assigned)\n"
                              "Balance: 0.000000000000, unlocked balance: 0.000000000000\n"))
      << switched;

  const char *usage =
      "Error: usage: account\n"
      "  account new <label text with white spaces allowed>\n"
      "  account switch <index> \n"
      "  account label <index> <label text with white spaces allowed>\n"
      "  account tag <tag_name> <account_index_1> [<account_index_2> ...]\n"
      "  account untag <account_index_1> [<account_index_2> ...]\n"
      "  account tag_description <tag_name> <description>\n";
  // Three accounts exist by now, hence the range 0 to 2 in the messages. Where the expected text
  // is just "Error: ", the wording after it is not pinned down.
  struct case_t
  {
    std::vector<std::string> words;
    std::string printed;
  } cases[] = {
    {{"account", "switch", "7"}, "Error: specify an index between 0 and 2\n"},
    {{"account", "switch", "x"}, "Error: failed to parse index: x\n"},
    {{"account", "switch"}, usage},
    {{"account", "switch", "1", "2"}, usage},
    {{"account", "tag", "one"}, usage},
    {{"account", "untag"}, usage},
    {{"account", "tag_description"}, usage},
    {{"account", "nosuch"}, usage},
    {{"account", "tag", "t", "1", "q"}, "Error: failed to parse index: q\n"},
    {{"account", "tag", "t", "9"}, "Error: Account index out of bound\n"},
    {{"account", "label", "9", "x"}, "Error: "},
    {{"account", "tag_description", "unknown", "d"}, "Error: Tag is unregistered\n"},
  };
  for (const auto &c : cases)
  {
    const std::string printed = s.run(c.words);
    // Compares the beginning only, so an expected text may be shorter than what is printed.
    EXPECT_EQ(0u, printed.find(c.printed)) << c.words[1] << ": " << printed;
  }
  // None of the refused forms moved the selection away from account 0, including the switches with
  // bad or too many arguments.
  EXPECT_EQ(0u, s.tester.current_account());

  // Tags: the tagged table, then a grand total once some account is tagged.
  const std::string tagged = s.run({"account", "tag", "work", "1", "2"});
  // A new tag has an empty description until tag_description sets one.
  EXPECT_EQ(0u, tagged.find("Accounts with tag: work\nTag's description: \n")) << tagged;
  s.run({"account", "tag_description", "work", "day", "job"});
  const std::string table = s.run({"account"});
  const std::vector<std::string> lines = lines_of(table);
  ASSERT_GE(lines.size(), 13u) << table;
  EXPECT_EQ("Accounts with tag: work", lines[0]);
  EXPECT_EQ("Tag's description: day job", lines[1]);
  EXPECT_EQ("          Account               Balance      Unlocked balance                 Label", lines[2]);
  EXPECT_EQ(std::string(84, '-'), lines[5]);
  EXPECT_EQ("          Total          0.000000000000        0.000000000000", lines[6]);
  EXPECT_EQ("", lines[7]);
  EXPECT_EQ("Untagged accounts:", lines[8]);
  EXPECT_EQ(0u, lines[10].find(" *       0 ")) << lines[10];
  EXPECT_NE(std::string::npos, table.find("\nGrand total:\n  Balance: 0.000000000000, unlocked balance: 0.000000000000\n"));

  // Untagging every account drops the tagged table's rows and the total.
  s.run({"account", "untag", "1", "2"});
  // The untag command printed its own result; the table is asked for afresh to see the lasting
  // state.
  const std::string untagged = s.run({"account"});
  EXPECT_EQ(std::string::npos, untagged.find("Grand total")) << untagged;
  EXPECT_NE(std::string::npos, untagged.find("Untagged accounts:"));

  const std::string labelled = s.run({"account", "label", "1", "new", "name"});
  EXPECT_EQ("new name", w.get_subaddress_label({1, 0}));
  EXPECT_NE(std::string::npos, labelled.find("new name"));
}

TEST(integrated_address_command, makes_and_decodes_integrated_addresses)
{
  shell_with_wallet s;
  tools::wallet2 &w = *s.wallet;
  const std::string made = s.run({"integrated_address"});
  const std::regex shape("Random payment ID: <([0-9a-f]{16})>\nMatching integrated address: (\\S+)\n");
  std::smatch m;
  // The whole output has to match, so extra text fails too. The payment ID is 16 hex digits, that
  // is 8 bytes.
  ASSERT_TRUE(std::regex_match(made, m, shape)) << made;
  const std::string pid = m[1], integrated = m[2];

  // Round trip: the address decodes to the wallet's address and that id.
  EXPECT_EQ("Standard address: " + w.get_address_as_str() + ", payment ID: " + pid + "\n",
            s.run({"integrated_address", integrated}));
  // Given the same ID, the command must build the same address again, with no random part.
  EXPECT_EQ(integrated + "\n", s.run({"integrated_address", pid}));

  w.add_subaddress_account("second");
  const std::string sub = w.get_subaddress_as_str({1, 0});
  // Both the wallet and the shell need preparing: the account is added in the wallet, then
  // selected in the shell, so that creation is refused from here on.
  s.tester.set_current_account(1);
  struct case_t
  {
    std::vector<std::string> words;
    std::string printed;
  } cases[] = {
    {{"integrated_address"}, "Error: Integrated addresses can only be created for account 0\n"},
    {{"integrated_address", pid}, "Error: Integrated addresses can only be created for account 0\n"},
    // Decoding works in any account.
    {{"integrated_address", integrated}, "Standard address: " + w.get_address_as_str() + ", payment ID: " + pid + "\n"},
    {{"integrated_address", sub}, "Subaddress: " + sub + "\n"},
    {{"integrated_address", w.get_address_as_str()}, "Standard address: " + w.get_address_as_str() + "\n"},
    {{"integrated_address", "device", sub}, "Subaddress: " + sub + "\n"},
    {{"integrated_address", "nonsense"}, "Error: failed to parse payment ID or address\n"},
    {{"integrated_address", "a", "b"}, "Error: usage: integrated_address [device] [<payment_id> | <address>]\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.printed, s.run(c.words)) << c.words.back();
}

TEST(address_book_command, adds_lists_and_deletes_rows)
{
  shell_with_wallet s;
  tools::wallet2 &w = *s.wallet;
  EXPECT_EQ("Address book is empty.\n", s.run({"address_book"}));

  // The recipient is a separate account, so its address differs from the wallet's own.
  cryptonote::account_base other;
  other.generate();
  const cryptonote::account_public_address addr = other.get_keys().m_account_address;
  const std::string standard = cryptonote::get_account_address_as_str(cryptonote::TESTNET, false, addr);
  crypto::hash8 pid;
  // Fixed bytes from 0x10 to 0x17 fill the 8-byte ID, which makes the integrated address
  // repeatable for this recipient.
  for (int i = 0; i < 8; ++i)
    pid.data[i] = static_cast<char>(0x10 + i);
  const std::string integrated = cryptonote::get_account_integrated_address_as_str(cryptonote::TESTNET, addr, pid);

  const std::string first_row = "Index: 0\nAddress: " + standard + "\nDescription: \n\n";
  EXPECT_EQ(first_row, s.run({"address_book", "add", standard}));
  const std::string second_row = "Index: 1\nAddress: " + integrated + "\nDescription: the shop  front\n\n";
  // Words are joined by one space each, and an empty word still counts: "shop", "" and "front"
  // give two spaces between shop and front. Adding prints the whole book, not just the new row.
  EXPECT_EQ(first_row + second_row, s.run({"address_book", "add", integrated, "the", "shop", "", "front"}));
  ASSERT_EQ(2u, w.get_address_book().size());
  // The payment ID has to be kept with the entry, or the row could not show the integrated address
  // again.
  EXPECT_TRUE(w.get_address_book()[1].m_has_payment_id);

  const char *usage = "Error: usage: address_book [(add (<address>|<integrated address>) [<description possibly with "
                      "whitespaces>])|(delete <index>)]\n";
  // The order matters: deleting row 0 comes last, and the integrated entry then moves from index 1
  // to index 0. Deleting index 99 gives no error and prints the unchanged book.
  struct case_t
  {
    std::vector<std::string> words;
    std::string printed;
  } cases[] = {
    {{"address_book", "delete", "99"}, first_row + second_row},
    {{"address_book", "delete", "x"}, "Error: failed to parse index\n"},
    {{"address_book", "add", "nonsense"}, "Error: failed to parse address\n"},
    {{"address_book", "add"}, usage},
    {{"address_book", "remove", "0"}, usage},
    {{"address_book", "delete", "0"}, "Index: 0\nAddress: " + integrated + "\nDescription: the shop  front\n\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.printed, s.run(c.words)) << c.words.back();
}

TEST(background_wallet, refuses_the_forms_that_change_or_read_wallet_data)
{
  shell_with_wallet s;
  // The flag is set directly on an ordinary wallet, which is enough for the shell's checks to
  // refuse.
  s.wallet->m_is_background_wallet = true;
  struct case_t
  {
    std::vector<std::string> words;
    std::string operation;
  } cases[] = {
    {{"account", "new"}, "cannot create new account"},
    {{"account", "label", "0", "x"}, "cannot modify account"},
    {{"account", "tag", "t", "0"}, "cannot modify account"},
    {{"account", "untag", "0"}, "cannot modify account"},
    {{"account", "tag_description", "t"}, "cannot modify account"},
    {{"address", "new"}, "cannot add address"},
    {{"address", "one-off", "0", "1"}, "cannot add address"},
    {{"address", "mnew", "2"}, "cannot add addresses"},
    {{"address", "label", "0", "x"}, "cannot modify address"},
    {{"address_book"}, "cannot get address book"},
    {{"address_book", "add", "x"}, "cannot get address book"},
  };
  for (const auto &c : cases)
  {
    // Starts as false so that a true afterwards comes from the shell: a refused command still
    // counts as handled.
    bool handled = false;
    EXPECT_EQ("Error: background wallet " + c.operation + "\n", s.run(c.words, &handled)) << c.words[1];
    EXPECT_TRUE(handled);
  }
  // The two states are tested apart, because a wallet that is syncing in the background gets a
  // different wording.
  s.wallet->m_is_background_wallet = false;
  s.wallet->m_background_syncing = true;
  EXPECT_EQ("Error: background syncing wallet cannot add address\n", s.run({"address", "new"}));
  // After all the refusals the wallet still has its one account and one address, so each check
  // came before any change.
  EXPECT_EQ(1u, s.wallet->get_num_subaddresses(0));
  EXPECT_EQ(1u, s.wallet->get_num_subaddress_accounts());
}

namespace
{
  // The printed half blocks back into modules: each console line holds two
  // module rows.
  std::vector<std::vector<bool>> modules_of(const std::string &printed)
  {
    std::vector<std::vector<bool>> rows;
    for (const std::string &line : lines_of(printed))
    {
      std::vector<bool> top, bottom;
      // The position moves by bytes, not characters: a space takes one byte and a block character
      // three in UTF-8. That is why the loop header has no step of its own.
      for (std::size_t i = 0; i < line.size();)
      {
        if (line[i] == ' ')
        {
          top.push_back(false);
          bottom.push_back(false);
          ++i;
          continue;
        }
        const std::string glyph = line.substr(i, 3);
        // A full block fills both halves, an upper half block only the top row and a lower one
        // only the bottom row. For an upper half block, top gets true and bottom false. A filled
        // half is a dark module.
        top.push_back(glyph == "\xe2\x96\x88" || glyph == "\xe2\x96\x80");
        bottom.push_back(glyph == "\xe2\x96\x88" || glyph == "\xe2\x96\x84");
        i += 3;
      }
      rows.push_back(top);
      rows.push_back(bottom);
    }
    return rows;
  }

  // zbarimg's reading of the modules drawn as a PGM, 4 pixels a module.
  std::string decode_with_zbar(const std::vector<std::vector<bool>> &modules)
  {
    // A random name keeps tests running at the same time from overwriting each other's picture.
    const std::string path =
        (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qr-%%%%-%%%%.pgm")).string();
    const int scale = 4;
    // The first row's width is used for the whole picture, so the rows must be equally long for
    // the pixel data to fit the header.
    const std::size_t width = modules.empty() ? 0 : modules[0].size();
    {
      // The block closes the file before zbarimg reads it; otherwise part of the picture could
      // still sit in the stream's buffer.
      std::ofstream f(path, std::ios::binary);
      f << "P5\n" << width * scale << " " << modules.size() * scale << "\n255\n";
      // Each module row is written four times, and each module four times within it. A code 33
      // modules wide becomes 132 pixels wide, with 0 as black and 255 as white.
      for (const auto &r : modules)
        for (int dy = 0; dy < scale; ++dy)
          for (bool dark : r)
            for (int dx = 0; dx < scale; ++dx)
              f.put(dark ? 0 : static_cast<char>(255));
    }
    std::string output;
    int exit_code = -1;
    // With --raw the tool prints the decoded text without the symbol type in front, so the result
    // can be compared directly.
    platform::run_with_pipes("/usr/bin/zbarimg", {"/usr/bin/zbarimg", "--quiet", "--raw", path}, {}, "", output,
                             exit_code);
    std::remove(path.c_str());
    // The line end after the decoded text is not part of the code's content.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
      output.pop_back();
    return output;
  }
}

TEST(show_qr_code_command, prints_a_code_that_reads_back_as_the_payment_uri)
{
  if (access("/usr/bin/zbarimg", X_OK) != 0)
    GTEST_SKIP() << "zbarimg is not installed";
  shell_with_wallet s;
  tools::wallet2 &w = *s.wallet;
  // Gives the account indexes 0 and 1, so 2 is the first index out of bounds below.
  w.add_subaddress(0, "second");

  struct case_t
  {
    std::vector<std::string> words;
    cryptonote::subaddress_index index;
  } cases[] = {{{"show_qr_code"}, {0, 0}}, {{"show_qr_code", "1", "ignored"}, {0, 1}}};
  for (const auto &c : cases)
  {
    const std::string printed = s.run(c.words);
    const std::vector<std::vector<bool>> modules = modules_of(printed);
    ASSERT_FALSE(modules.empty());
    // A quiet zone of two light modules on every side.
    for (std::size_t x = 0; x < modules[0].size(); ++x)
      ASSERT_FALSE(modules[0][x] || modules[1][x]);
    for (const auto &r : modules)
    {
      // Checked before the row is drawn, as the picture takes its width from the first row.
      ASSERT_EQ(modules[0].size(), r.size());
      ASSERT_FALSE(r[0] || r[1] || r[r.size() - 1] || r[r.size() - 2]);
    }
    EXPECT_EQ("corvan:" + w.get_subaddress_as_str(c.index), decode_with_zbar(modules));
  }

  EXPECT_EQ("Error: invalid index: must be an unsigned integer\n", s.run({"show_qr_code", "x"}));
  EXPECT_EQ("Error: <subaddress_index> is out of bounds\n", s.run({"show_qr_code", "2"}));
  // The wallet has no account 5, so even index 0 is out of bounds there: the check follows the
  // selected account.
  s.tester.set_current_account(5);
  EXPECT_EQ("Error: <subaddress_index> is out of bounds\n", s.run({"show_qr_code", "0"}));
}

TEST(balance_command, shows_the_header_lines_and_refuses_other_words)
{
  shell_with_wallet s;
  const std::string header = "Currently selected account: [0] Primary account\nTag: (No tag assigned)\n"
                             "Balance: 0.000000000000, unlocked balance: 0.000000000000\n";
  EXPECT_EQ(header, s.run({"balance"}));
  // Nothing held: no per-address table.
  EXPECT_EQ(header, s.run({"balance", "detail"}));
  // Both an unknown word and a repeated "detail" are refused.
  for (const std::vector<std::string> &words :
       {std::vector<std::string>{"balance", "x"}, std::vector<std::string>{"balance", "detail", "detail"}})
    EXPECT_EQ("Error: usage: balance [detail]\n", s.run(words));
  EXPECT_FALSE(s.tester.auto_refresh_enabled());
}

namespace
{
  // A block reward unlocks 60 blocks after its block; any other output 10.
  uint64_t unlocked_by_the_rules(const tools::wallet2 &w, uint64_t chain_height, uint64_t &blocks_left)
  {
    // Works out the expected figures from the transfer list, independently of the wallet's own
    // sum. Spent outputs and those of other accounts are left out.
    uint64_t unlocked = 0;
    blocks_left = 0;
    for (const tools::wallet2::transfer_details &td : w.m_transfers)
    {
      if (td.m_spent || td.m_subaddr_index.major != 0)
        continue;
      // The later of the two limits applies, with unlock_time read as a block height. For an
      // output in block 100, a lock of 160 gives max(110, 160) = 160, and no lock gives 110.
      const uint64_t unlock_height = std::max(td.m_block_height + 10, td.m_tx.unlock_time);
      if (chain_height >= unlock_height)
        unlocked += td.amount();
      else
        blocks_left = std::max(blocks_left, unlock_height - chain_height);
    }
    return unlocked;
  }
}

TEST(balance_command, mined_rewards_count_with_their_unlock_rules)
{
  wallet_node_test::fixture_node node;
  std::unique_ptr<tools::wallet2> w = wallet_node_test::synced_fixture_wallet(node.node, "bob");
  const uint64_t before = w->balance(0, false);
  // The current height is the number of the next block, so the rewards mined below sit at this
  // height and above.
  const uint64_t first_mined = w->get_blockchain_current_height();
  // The pool stays as it is: only the rewards are new.
  test_node::control_rpc::mine_params mine;
  // More than the 60 blocks a reward waits, so both kinds occur. Counted from the first new block,
  // the rewards of blocks 0 to 10 are unlocked at height 70, and the last one, in block 69,
  // unlocks at 129, with 59 blocks to go.
  mine.count = 70;
  mine.address = w->get_address_as_str();
  mine.include_pool = false;
  node.client.call("mine", mine);
  w->refresh(true);
  // From here the shell owns the wallet and w is empty, so the test goes on through the shell's
  // pointer.
  shell_with_wallet s(std::move(w));
  tools::wallet2 &wallet = *s.wallet;
  const uint64_t chain_height = wallet.get_blockchain_current_height();
  ASSERT_EQ(first_mined + 70, chain_height);

  uint64_t mined = 0;
  std::size_t mined_outputs = 0;
  for (const tools::wallet2::transfer_details &td : wallet.m_transfers)
    if (td.m_block_height >= first_mined)
    {
      mined += td.amount();
      ++mined_outputs;
    }
  // One output per block: a reward counted twice or split over several outputs would show here.
  EXPECT_EQ(70u, mined_outputs);
  EXPECT_EQ(before + mined, wallet.balance(0, false));

  uint64_t blocks_left = 0;
  const uint64_t unlocked = unlocked_by_the_rules(wallet, chain_height, blocks_left);
  // The printed line names the blocks to unlock, so the check needs something that is still
  // locked.
  ASSERT_GT(blocks_left, 0u);
  const std::string printed = s.run({"balance"});
  EXPECT_NE(std::string::npos,
            printed.find("Balance: " + cryptonote::print_money(before + mined) + ", unlocked balance: " +
                         cryptonote::print_money(unlocked) + " (" + std::to_string(blocks_left) +
                         " block(s) to unlock)\n"))
      << printed;

  const std::string detail = s.run({"balance", "detail"});
  EXPECT_NE(std::string::npos, detail.find("Balance per address:\n        Address               Balance      "
                                           "Unlocked balance Outputs                 Label\n"))
      << detail;
  const std::string prefix = wallet.get_subaddress_as_str({0, 0}).substr(0, 6);
  // The groups are balance, unlocked balance, number of outputs and label. The prefix is six
  // characters, as the table shortens addresses.
  const std::regex row_2("       0 " + prefix + " +([0-9.]+) +([0-9.]+) +([0-9]+) +(.*)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(detail, m, row_2)) << detail;
  // The outputs column counts unspent outputs, so spent ones at the same address are left out.
  std::size_t unspent_2 = 0;
  uint64_t balance_2 = 0;
  for (const tools::wallet2::transfer_details &td : wallet.m_transfers)
    if (!td.m_spent && td.m_subaddr_index.major == 0 && td.m_subaddr_index.minor == 0)
      ++unspent_2, balance_2 += td.amount();
  EXPECT_EQ(cryptonote::print_money(wallet.balance_per_subaddress(0, false)[0]), m[1].str());
  EXPECT_EQ(std::to_string(unspent_2), m[3].str());
}

// ---- The wallet program on a pipe

namespace
{
  struct cli_wallet
  {
    // The order of the fields matters: the options are made from the running node and the file
    // path from the folder, so node and dir come before them.
    explicit cli_wallet(const std::string &name) : options(cli_test::node_options(node.node)), file(dir / "w")
    {
      // The wallet file has to be restored before it can be opened for the first time.
      cli_test::restore_fixture_wallet(options, name, file);
      cli_test::settle_first_opening(file);
    }

    // Each call starts the program anew on the same file, with the input as its typed lines.
    // Changes reach a later run through the file, while the selected account does not.
    cli_test::outcome run(const std::string &input)
    {
      return cli_test::run_cli(cli_test::joined(options, {"--wallet-file=" + file, "--password=pw"}), input);
    }

    wallet_node_test::fixture_node node;
    std::vector<std::string> options;
    cli_test::scratch dir;
    std::string file;
  };
}

TEST(wallet_program, balance_after_mining_and_the_account_commands)
{
  cli_wallet c("bob");
  // A second wallet of the same fixture, inside the test, gives the expected balance and the
  // mining address without relying on the program's output.
  std::unique_ptr<tools::wallet2> probe = wallet_node_test::synced_fixture_wallet(c.node.node, "bob");
  c.node.client.mine(70, probe->get_address_as_str());
  // The new blocks have to be read in before the figures are taken, or the expected line would be
  // the old balance.
  probe->refresh(true);
  const uint64_t chain_height = probe->get_blockchain_current_height();
  uint64_t blocks_left = 0;
  const uint64_t unlocked = unlocked_by_the_rules(*probe, chain_height, blocks_left);
  ASSERT_GT(blocks_left, 0u);
  const std::string balance_line = "Balance: " + cryptonote::print_money(probe->balance(0, false)) +
                                   ", unlocked balance: " + cryptonote::print_money(unlocked) + " (" +
                                   std::to_string(blocks_left) + " block(s) to unlock)\n";

  // The order of the commands matters: the balance is asked in account 0, then the new account is
  // selected, so the addresses are added to it and the integrated address is refused.
  const cli_test::outcome o = c.run("balance\nbalance detail\naccount new\naccount switch 2\naddress mnew 65537\n"
                                    "address mnew 3\nintegrated_address\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  const std::size_t asked = o.out.find("Currently selected account: [0]");
  ASSERT_NE(std::string::npos, asked) << o.out;
  // Drops what the program printed while starting, so that no match comes from there.
  const std::string out = o.out.substr(asked);
  EXPECT_TRUE(cli_test::contains(out, balance_line)) << balance_line << out;
  EXPECT_TRUE(cli_test::contains(out, "Balance per address:\n")) << out;

  // The new account (alice has two already) becomes current: marked in the
  // table, named by switch.
  const std::regex new_row(" \\*       2 (\\S{6}) +0\\.000000000000 +0\\.000000000000 +\\(Untitled account\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, new_row)) << out;
  EXPECT_TRUE(cli_test::contains(out, "Currently selected account: [2] (Untitled account)\n"));
  EXPECT_TRUE(cli_test::contains(out, "Error: the amount of new addresses must be lower or equal to 65536\n"));
  // The new account has its primary address at index 0, so three more get indexes 1 to 3. A row
  // may stand right after the console's prompt instead of at the start of a line.
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(std::regex_search(out, std::regex("(?:\n|\\]: )" + std::to_string(i) + "  \\S+  \\(Untitled address\\) \n")))
        << i << out;
  EXPECT_TRUE(cli_test::contains(out, "Error: Integrated addresses can only be created for account 0\n"));

  // A second run in account 0: an integrated address that decodes again.
  const cli_test::outcome made = c.run("integrated_address\n");
  const std::regex shape("Random payment ID: <([0-9a-f]{16})>\nMatching integrated address: (\\S+)\n");
  ASSERT_TRUE(std::regex_search(made.out, m, shape)) << made.out;
  const std::string pid = m[1], integrated = m[2];
  const cli_test::outcome decoded = c.run("integrated_address " + integrated + "\n");
  // The standard address is compared with that of the test's own wallet, which ties the program's
  // result to the fixture's keys.
  EXPECT_TRUE(cli_test::contains(decoded.out, "Standard address: " + probe->get_address_as_str() +
                                                  ", payment ID: " + pid + "\n"))
      << decoded.out;
}

TEST(wallet_program, show_qr_code_reads_back_with_zbarimg)
{
  if (access("/usr/bin/zbarimg", X_OK) != 0)
    GTEST_SKIP() << "zbarimg is not installed";
  cli_wallet c("carol");
  const cli_test::outcome o = c.run("address\nshow_qr_code\n");
  EXPECT_EQ(0, o.rc) << o.err;
  // The first row follows the console's prompt; carol's address has received.
  const std::regex row_0("(?:\n|\\]: )0  (\\S+)  Primary address (?:\\(used\\))?\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.out, m, row_0)) << o.out;
  // The expected address is taken from the program's own listing in the same run, so the code is
  // held against what the user sees there.
  const std::string address = m[1];
  // The code's lines of half blocks, between light lines of the same width
  // (the prompt of the console loop may stand in front of the first one).
  std::vector<std::string> rows;
  for (const std::string &line : lines_of(o.out))
  {
    // The block characters in use share their first two bytes, so this finds any of them. The
    // first line without one after the code ends the collection.
    const bool blocks = line.find("\xe2\x96") != std::string::npos;
    if (blocks)
      rows.push_back(line);
    else if (!rows.empty())
      break;
  }
  ASSERT_FALSE(rows.empty()) << o.out;
  // The width is counted in modules because the byte length of a row is larger: each block
  // character takes three bytes.
  const std::size_t width = modules_of(rows[0]).at(0).size();
  // The blank margin lines were not collected, so they are put back here and after the code. One
  // line of spaces stands for two light module rows, the border the reader needs around the code.
  std::string code = std::string(width, ' ') + "\n";
  for (const std::string &r : rows)
    code += r + "\n";
  code += std::string(width, ' ') + "\n";
  EXPECT_EQ("corvan:" + address, decode_with_zbar(modules_of(code))) << code;
}

}  // namespace simplewallet_accounts_test
