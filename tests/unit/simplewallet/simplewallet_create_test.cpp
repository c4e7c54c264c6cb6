// Making a new wallet from the shell: the new wallet's texts and files, the
// file-name dialog, the seed language menu, the seed display and the refusal
// of a hardware device.
#include <sys/stat.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "mnemonics/electrum-words.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "shell_test_io.h"

namespace simplewallet_create_test
{
using namespace cli_test;
using cryptonote::simple_wallet;

namespace
{
  using shell_test::lines_of;

  // Stream extraction splits on any whitespace, so double blanks add nothing and an empty line
  // counts 0.
  std::size_t word_count(const std::string &line)
  {
    std::istringstream in(line);
    std::string word;
    std::size_t n = 0;
    while (in >> word)
      ++n;
    return n;
  }

  // Counts matches that do not overlap, because the search resumes behind the last match: a run of
  // 140 stars holds the 70-star bar twice, not 71 times. `part` must not be empty, or the position
  // would never advance and the loop would not end.
  std::size_t occurrences(const std::string &text, const std::string &part)
  {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
      ++n;
    return n;
  }

  // The permission bits of `path`. A file that cannot be read by stat gives 0, so comparing with
  // 0600 also fails when the file is missing.
  unsigned mode_of(const std::string &path)
  {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
      return 0;
    return st.st_mode & 0777;
  }

  // The three lines after the NOTE, joined by single spaces.
  std::string seed_after_note(const std::string &out, std::vector<std::size_t> *line_words = nullptr)
  {
    const std::vector<std::string> lines = lines_of(out);
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
      // Comparing with 0 demands the NOTE at the very start of a line; the same words further
      // along a line do not count.
      if (lines[i].find("NOTE: the following 25 words can be used to recover access to your wallet.") != 0)
        continue;
      // The NOTE ends in a line end of its own, so an empty line follows.
      std::string seed;
      // With the NOTE at index 10, index 11 is the empty line and the seed is at 12, 13 and 14.
      // The second bound keeps output that was cut short from being read past its end.
      for (std::size_t j = i + 2; j < i + 5 && j < lines.size(); ++j)
      {
        // The count is taken per displayed line, since the joined seed no longer shows where the
        // lines broke.
        if (line_words)
          line_words->push_back(word_count(lines[j]));
        seed += (seed.empty() ? "" : " ") + lines[j];
      }
      return seed;
    }
    // No NOTE gives an empty seed and leaves `line_words` as it was.
    return std::string();
  }

  std::string generated_address(const std::string &out)
  {
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Generated new wallet: ([1-9A-HJ-NP-Za-km-z]+)")))
      return m[1];
    return std::string();
  }
}

TEST(simplewallet_create, new_wallet_shows_address_view_key_and_seed_and_writes_private_files)
{
  // The node is declared before the run and the scratch folder, so it stays up until the wallet
  // program is done with it.
  wallet_node_test::node_process node(wallet_node_test::core_node());
  scratch tmp;
  const std::string file = tmp / "w";
  const outcome o = generate_wallet(node_options(node), file);
  ASSERT_EQ(0, o.rc) << o.out << o.err;

  const std::string address = generated_address(o.out);
  EXPECT_FALSE(address.empty()) << o.out;
  // The line ends on both sides fix the length: a key of 63 or 65 digits would not match.
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\nView key: [0-9a-f]{64}\n"))) << o.out;
  const std::string stars(70, '*');
  // The closing text sits between two bars of stars. The count checks that both are there, and the
  // next check that the text starts right below one of them.
  EXPECT_EQ(2u, occurrences(o.out, stars + "\n")) << o.out;
  EXPECT_TRUE(contains(o.out, stars + "\nYour wallet has been generated!\n"
                                      "To start synchronizing with the daemon, use the \"refresh\" command.\n"))
      << o.out;
  EXPECT_TRUE(contains(o.out, "Always use the \"exit\" command when closing TessaldoVarnick-wallet-cli to save \n"
                              "your current session's state. Otherwise, you might need to synchronize \n"))
      << o.out;
  EXPECT_TRUE(contains(o.out, "NOTE: the following 25 words can be used to recover access to your wallet. Write them "
                              "down and store them somewhere safe and secure. Please do not store them in your email "
                              "or on file storage services outside of your immediate control.\n"))
      << o.out;

  std::vector<std::size_t> line_words;
  const std::string seed = seed_after_note(o.out, &line_words);
  // 8 + 8 + 9 makes the 25 words the NOTE announces; the last line takes the odd one.
  EXPECT_EQ((std::vector<std::size_t>{8, 8, 9}), line_words) << o.out;
  crypto::secret_key key;
  std::string language;
  // Decoding shows that the displayed lines joined by single blanks are a usable seed and not
  // merely 25 words. `language` is filled in by the decoding, so the next check reads it from the
  // words themselves.
  EXPECT_TRUE(crypto::ElectrumWords::words_to_bytes(larch::wipeable_string(seed), key, language)) << seed;
  EXPECT_EQ("English", language);
  // The welcome hint closes the creation of every wallet but a JSON one.
  EXPECT_TRUE(contains(o.out, "If you are new to TessaldoVarnick, type \"welcome\" for a brief overview.")) << o.out;

  // 0600 is read and write for the owner and nothing for group or others. The keys file and the
  // wallet file are checked separately because they are two files on disk.
  EXPECT_EQ(0600u, mode_of(file + ".keys"));
  EXPECT_EQ(0600u, mode_of(file));
}

// No seed language is passed here, which for a deterministic wallet would bring up the menu. Its
// absence therefore shows that this path skips the question, not that an option answered it.
TEST(simplewallet_create, non_deterministic_wallet_shows_no_seed)
{
  scratch tmp;
  const outcome o = run_cli(joined(offline_options(), {"--generate-new-wallet=" + (tmp / "nd"), "--password=pw",
                                                       "--non-deterministic", "version"}));
  ASSERT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_FALSE(generated_address(o.out).empty()) << o.out;
  EXPECT_TRUE(contains(o.out, "View key: ")) << o.out;
  EXPECT_EQ(2u, occurrences(o.out, std::string(70, '*'))) << o.out;
  EXPECT_FALSE(contains(o.out, "NOTE: the following")) << o.out;
  EXPECT_FALSE(contains(o.out, "List of available languages")) << "no language menu for a non-deterministic wallet";
}

// Three wallets are prepared first: a complete one, one with its cache removed and one with its
// keys removed. The table then feeds names to the dialog and checks the exit code, the texts and
// how often the name was asked for.
TEST(simplewallet_create, file_name_dialog)
{
  scratch tmp;
  const std::string existing = tmp / "existing";
  ASSERT_EQ(0, generate_wallet(offline_options(), existing).rc);
  const std::string keys_only = tmp / "keys_only";
  ASSERT_EQ(0, generate_wallet(offline_options(), keys_only).rc);
  // The file without a suffix is the cache and the one ending in .keys holds the keys, so this
  // leaves keys alone; the removal further down leaves a cache alone.
  fs::remove(keys_only);
  const std::string cache_only = tmp / "cache_only";
  ASSERT_EQ(0, generate_wallet(offline_options(), cache_only).rc);
  fs::remove(cache_only + ".keys");

  const char *new_question = "Specify wallet file name (e.g., MyWallet). If the wallet doesn't exist, it will be "
                             "created.\nWallet file name (or Ctrl-C to quit): ";
  const char *restore_question = "Specify a new wallet file name for your restored wallet (e.g., MyWallet).\n"
                                 "Wallet file name (or Ctrl-C to quit): ";
  const char *refusal = "Attempting to generate or restore wallet, but specified file(s) exist.  Exiting to not "
                        "risk overwriting.";
  // `shown` lists texts that must appear, in no checked order, while `questions` is the exact
  // number of times `question` is printed. A name that is declined or empty brings the question
  // back, hence 2 in those cases; end of input is not retried, hence 1.
  struct case_t
  {
    const char *what;
    std::vector<std::string> options;
    std::string input;
    int rc;
    std::vector<std::string> shown;
    std::size_t questions;
    const char *question;
    std::string created; // a keys file that must exist afterwards, if any
  } cases[] = {
    {"a new name, n, then another new name, y",
     {},
     tmp / "first" + "\nn\n" + tmp / "second" + "\ny\n",
     0,
     {"No wallet found with that name. Confirm creation of new wallet named: " + tmp / "first" + "\n  (Y/Yes/N/No): ",
      "No wallet found with that name. Confirm creation of new wallet named: " + tmp / "second",
      "Generating new wallet...", "Generated new wallet: "},
     2,
     new_question,
     tmp / "second" + ".keys"},
    {"an empty name is asked again",
     {},
     "\n" + tmp / "third" + "\ny\n",
     0,
     {"Error: Wallet name not valid. Please try again or use Ctrl-C to quit.", "Generated new wallet: "},
     2,
     new_question,
     tmp / "third" + ".keys"},
    {"an existing wallet is loaded",
     {},
     existing + "\n",
     0,
     {"Wallet and key files found, loading...", "Opened wallet: "},
     1,
     new_question,
     ""},
    {"keys without cache", {}, keys_only + "\n", 0, {"Key file found but not wallet file. Regenerating...",
     "Opened wallet: "}, 1, new_question, ""},
    {"cache without keys",
     {},
     cache_only + "\n",
     1,
     {"Error: Key file not found. Failed to open wallet: \"" + cache_only + "\". Exiting."},
     1,
     new_question,
     ""},
    {"restoring into an existing name",
     {"--restore-deterministic-wallet"},
     existing + "\n",
     1,
     {"Error: " + std::string(refusal)},
     1,
     restore_question,
     ""},
    {"end of input", {}, "", 1, {}, 1, new_question, ""},
  };
  for (const auto &c : cases)
  {
    // Password and seed language are given as options, so the input lines are left for the name
    // dialog and its confirmation. The command `version` comes last, behind the options of the
    // case.
    const outcome o = run_cli(joined(joined(offline_options(), {"--password=pw", "--mnemonic-language=English"}),
                                     joined(c.options, {"version"})),
                              c.input);
    EXPECT_EQ(c.rc, o.rc) << c.what << "\n" << o.out << o.err;
    for (const std::string &s : c.shown)
    {
      EXPECT_TRUE(contains(o.out, s)) << c.what << ": " << s << "\n" << o.out;
    }
    EXPECT_EQ(c.questions, occurrences(o.out, c.question)) << c.what << "\n" << o.out;
    // An empty `created` means the case makes no claim about a new keys file.
    if (!c.created.empty())
    {
      EXPECT_TRUE(fs::exists(c.created)) << c.what;
    }
  }
  // `/` binds tighter than `+`, so this is the path of "first" in the scratch folder with .keys
  // appended.
  EXPECT_FALSE(fs::exists(tmp / "first" + ".keys")) << "a refused name creates nothing";

  // Restoring from a seed into a new name: no confirmation, and the seed is
  // asked for afterwards.
  const outcome o = run_cli(joined(offline_options(), {"--password=pw", "--restore-deterministic-wallet", "version"}),
                            tmp / "restored" + "\n\n");
  // The first input line names the wallet and the empty second one answers the seed question. The
  // run thus gets past the name and fails for want of a seed.
  EXPECT_EQ(1, o.rc);
  EXPECT_TRUE(contains(o.out, std::string(restore_question))) << o.out;
  EXPECT_FALSE(contains(o.out, "Confirm creation")) << o.out;
  EXPECT_TRUE(contains(o.out, "Generating new wallet...")) << o.out;
  EXPECT_TRUE(contains(o.out, "Error: specify a recovery parameter with the --electrum-seed=\"words list here\""))
      << o.out;
}

TEST(simplewallet_create, language_menu)
{
  std::vector<std::string> listed;
  crypto::ElectrumWords::get_language_list(listed, false);
  // The cases below index this list up to 11 and take 12 as the first number out of range, so a
  // different length must stop the test here.
  ASSERT_EQ(12u, listed.size());

  scratch tmp;
  // The input is a series of menu answers, and `refusals` counts those turned down before one is
  // taken. In the first case 12, -1 and abc give three refusals, then 3abc is read as 3 and the
  // seed must be in listed[3]. The last case shows that a leading blank and a plus sign are
  // accepted: " +1" selects entry 1.
  struct case_t
  {
    const char *what;
    std::vector<std::string> options;
    std::string input;
    std::size_t refusals;
    std::string first_entry;
    std::string language; // of the seed shown
  } cases[] = {
    {"12, -1 and abc refused, 3abc read as 3", {}, "12\n-1\nabc\n3abc\n", 3, "0 : " + listed[0], listed[3]},
    {"the last entry", {}, "11\n", 0, "0 : " + listed[0], listed[11]},
    {"English names shown, the native name kept", {"--use-english-language-names"}, "0\n", 0, "0 : German",
     listed[0]},
    {"an English name in the option is not a native one", {"--mnemonic-language=German"}, " +1\n", 0,
     "0 : " + listed[0], listed[1]},
  };
  // Numbers the wallet files, so that no case meets the file of an earlier one and is refused for
  // it.
  int n = 0;
  for (const auto &c : cases)
  {
    const outcome o = run_cli(joined(joined(offline_options(), {"--generate-new-wallet=" + tmp / std::to_string(n++),
                                                                "--password=pw"}),
                                     joined(c.options, {"version"})),
                              c.input);
    ASSERT_EQ(0, o.rc) << c.what << "\n" << o.out << o.err;
    // Heading and first entry are matched as one text, so entry 0 has to follow the heading
    // directly.
    EXPECT_TRUE(contains(o.out, "List of available languages for your wallet's seed:\nIf your display freezes, exit "
                                "blind with ^C, then run again with --use-english-language-names\n" +
                                    c.first_entry + "\n"))
        << c.what << "\n" << o.out;
    // Together these two checks pin the end of the menu: entry 11 is listed and there is no entry
    // 12.
    EXPECT_TRUE(contains(o.out, "11 : ")) << c.what;
    EXPECT_FALSE(contains(o.out, "12 : ")) << c.what;
    EXPECT_EQ(c.refusals, occurrences(o.out, "Error: invalid language choice entered. Please try again.\n"))
        << c.what << "\n" << o.out;
    crypto::secret_key key;
    std::string language;
    const std::string seed = seed_after_note(o.out);
    EXPECT_TRUE(crypto::ElectrumWords::words_to_bytes(larch::wipeable_string(seed), key, language)) << c.what;
    // The language is recovered from the seed words, so this tests the choice that took effect and
    // not the menu text. With English names on display, answer 0 must still yield the native name
    // in listed[0].
    EXPECT_EQ(c.language, language) << c.what;
  }

  // A native name in the option: no menu.
  const outcome o = run_cli(joined(offline_options(), {"--generate-new-wallet=" + tmp / "de", "--password=pw",
                                                       "--mnemonic-language=" + listed[0], "version"}));
  ASSERT_EQ(0, o.rc) << o.out;
  EXPECT_FALSE(contains(o.out, "List of available languages")) << o.out;

  // End of input at the menu gives up the creation.
  const outcome eof = run_cli(joined(offline_options(), {"--generate-new-wallet=" + tmp / "eof", "--password=pw",
                                                         "version"}));
  // No input is passed, so the menu meets end of input at once. The run must fail without
  // announcing a wallet.
  EXPECT_EQ(1, eof.rc) << eof.out;
  EXPECT_FALSE(contains(eof.out, "Generated new wallet: ")) << eof.out;
}

// The plain call, a named device and a given restore height must fail alike. The "y" on the input
// is there to answer a question, and the last check shows that the height question is never
// reached.
TEST(simplewallet_create, device_wallet_is_refused_without_a_device)
{
  scratch tmp;
  struct case_t
  {
    std::vector<std::string> options;
  } cases[] = {{{}}, {{"--hw-device=Ledger"}}, {{"--restore-height=5"}}};
  int n = 0;
  for (const auto &c : cases)
  {
    const std::string file = tmp / ("hw" + std::to_string(n++));
    const outcome o = run_cli(joined(joined(offline_options(), {"--generate-from-device=" + file, "--password=pw"}),
                                     joined(c.options, {"version"})),
                              "y\n");
    EXPECT_EQ(1, o.rc) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "Error: failed to generate new wallet: ")) << o.out;
    EXPECT_FALSE(contains(o.out, "Generated new wallet on hw device: ")) << o.out;
    EXPECT_FALSE(contains(o.out, "No restore height is specified.")) << "no height question after a failure";
  }
}

// Calls the display method directly in this process, which allows word counts a real seed would
// not have. The NOTE says 25 words whatever it is given.
TEST(simplewallet_create, seed_display_breaks_after_the_eighth_and_sixteenth_word)
{
  simple_wallet shell;
  struct case_t
  {
    std::string words;
    std::string shown;
  } cases[] = {
    {"a b c d e f g h i j k l m n o p q r s t u v w x y", "a b c d e f g h\ni j k l m n o p\nq r s t u v w x y\n"},
    {"one two", "one two\n"},
    {"", "\n"},
  };
  for (const auto &c : cases)
  {
    std::ostringstream captured;
    // The method prints to std::cout, so its buffer is swapped for the time of the call. It must
    // be put back before the checks, whose messages belong on the real output, and before
    // `captured` goes out of scope and leaves std::cout with a dangling buffer.
    std::streambuf *old = std::cout.rdbuf(captured.rdbuf());
    shell.display_seed_words(larch::wipeable_string(c.words));
    std::cout.rdbuf(old);
    const std::string text = captured.str();
    const std::string note_end = "outside of your immediate control.\n\n";
    // The NOTE closes with an empty line, and what follows that is the seed alone. Comparing the
    // whole rest also catches a stray blank or line end after the last word.
    const std::size_t at = text.find(note_end);
    ASSERT_NE(std::string::npos, at) << text;
    // 29 is the length of the expected text, counting the leading line end.
    EXPECT_EQ("\nNOTE: the following 25 words", text.substr(0, 29));
    EXPECT_EQ(c.shown, text.substr(at + note_end.size())) << c.words;
  }
}

TEST(simplewallet_create, restore_date_and_lookahead_forms)
{
  // The form is four, two and two digits with hyphens between. "+1" and " 1" have the right width
  // and a lenient number reader would take them, so they check that digits alone pass. The numbers
  // in the refused rows are placeholders.
  struct case_t
  {
    const char *date;
    bool ok;
    uint16_t year;
    uint8_t month, day;
  } cases[] = {
    {"2020-01-01", true, 2020, 1, 1},
    {"2024-12-31", true, 2024, 12, 31},
    // Ranges are the height lookup's business.
    {"2020-13-45", true, 2020, 13, 45},
    {"0000-00-00", true, 0, 0, 0},
    {"2020-1-1", false, 0, 0, 0},
    {"2020/01/01", false, 0, 0, 0},
    {"20200-01-01", false, 0, 0, 0},
    {"", false, 0, 0, 0},
    {"abcd-01-01", false, 0, 0, 0},
    {"2020-0x-01", false, 0, 0, 0},
    {"2020-+1-01", false, 0, 0, 0},
    {"2020-01- 1", false, 0, 0, 0},
  };
  for (const auto &c : cases)
  {
    uint16_t y = 0;
    uint8_t m = 0, d = 0;
    EXPECT_EQ(c.ok, simple_wallet::parse_restore_date(c.date, y, m, d)) << c.date;
    // After a refusal the three outputs are not looked at; the test promises nothing about their
    // values.
    if (c.ok)
    {
      EXPECT_EQ(c.year, y) << c.date;
      EXPECT_EQ(c.month, m) << c.date;
      EXPECT_EQ(c.day, d) << c.date;
    }
  }

  // The two numbers are separated by a colon and come back as a pair in the order written. Any
  // other separator, here a hyphen, gives a result that tests as false.
  EXPECT_EQ((std::make_pair(5u, 100u)), *simple_wallet::check_subaddress_lookahead("5:100"));
  EXPECT_FALSE(simple_wallet::check_subaddress_lookahead("5-100"));
}

}  // namespace simplewallet_create_test
