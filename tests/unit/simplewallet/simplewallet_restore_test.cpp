// Restoring a wallet from the shell: seed words and their passphrase, the
// dialogs that import typed keys, the multisig master wallet, and the height
// the restored wallet scans from.
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <gtest/gtest.h>

#include "cli_rig.h"
#include "daemon_links.h"
#include "crypto/crypto-ops.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/output_ownership.h"
#include "hex.h"
#include "mnemonics/electrum-words.h"
#include "wallet/wallet2.h"

namespace simplewallet_restore_test
{
using namespace cli_test;

namespace
{
  // Counts matches that do not overlap, since the search resumes after the end of the last one:
  // "aa" is found once in "aaa". The part must not be empty, or the position would stand still and
  // the loop would not end.
  std::size_t occurrences(const std::string &text, const std::string &part)
  {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
      ++n;
    return n;
  }

  // Takes the run of Base58 characters after the program's message, so a line end, a blank or any
  // other character outside that alphabet ends the address. Returns an empty string when the
  // message is missing, which a comparison with a real address then reports.
  std::string generated_address(const std::string &out)
  {
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Generated new wallet: ([1-9A-HJ-NP-Za-km-z]+)")))
      return m[1];
    return std::string();
  }

  // Hex of the raw key bytes, 64 digits for 32 bytes, in the form the key dialogs read.
  std::string key_hex(const crypto::secret_key &k)
  {
    return larch::to_hex::string({reinterpret_cast<const std::uint8_t *>(k.data), sizeof(k.data)});
  }

  // The false marks a standard address and not a subaddress, so the text can be compared with what
  // the program prints for a new wallet.
  std::string address_of(const cryptonote::account_public_address &a)
  {
    return cryptonote::get_account_address_as_str(wallet_node_test::node_nettype, false, a);
  }

  // A random account, made here and not by the program.
  struct account
  {
    // Each account draws its own random keys, so two of them in one test stand for two different
    // owners.
    account() { acc.generate(); }
    const cryptonote::account_keys &keys() const { return acc.get_keys(); }
    std::string address() const { return acc.get_public_address_str(wallet_node_test::node_nettype); }
    std::string spend() const { return key_hex(keys().m_spend_secret_key); }
    std::string view() const { return key_hex(keys().m_view_secret_key); }
    cryptonote::account_base acc;
  };

  // Recovers the account from the given key instead of drawing a random one, with the view key
  // derived from the spend key. That is why the spend key alone is enough to tell the address a
  // seed leads to.
  std::string address_from_spend_key(const crypto::secret_key &key)
  {
    cryptonote::account_base acc;
    acc.generate(key, true, false);
    return acc.get_public_address_str(wallet_node_test::node_nettype);
  }

  // The seed words of a wallet the program has just made, on one line.
  std::string seed_of(const std::string &out)
  {
    // The words are found by position: the note, then the first blank line after it, then up to
    // three lines joined by single blanks. Without the note the result is empty, and the callers'
    // check for 25 words stops the test.
    const std::size_t note = out.find("NOTE: the following 25 words");
    if (note == std::string::npos)
      return std::string();
    std::istringstream in(out.substr(out.find("\n\n", note) + 2));
    std::string seed, line;
    for (int i = 0; i < 3 && std::getline(in, line); ++i)
      seed += (seed.empty() ? "" : " ") + line;
    return seed;
  }

  // Splits at any run of white space, so line breaks and double blanks yield no empty words.
  std::vector<std::string> words_of(const std::string &text)
  {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
      words.push_back(w);
    return words;
  }

  // Joins the half-open range from `from` up to but not including `to`: with 25 words, (0, 10)
  // gives the first ten and (10, 25) the other fifteen. `to` must not exceed the number of words.
  std::string join(const std::vector<std::string> &words, std::size_t from, std::size_t to)
  {
    std::string s;
    for (std::size_t i = from; i < to; ++i)
      s += (s.empty() ? "" : " ") + words[i];
    return s;
  }

  // Opens the wallet file through the library and not the program, to read back what was really
  // saved. The password has to match the one that options_with gives, or, for a wallet made from
  // JSON, the one in the JSON text.
  std::unique_ptr<tools::wallet2> load_wallet(const std::string &file)
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(wallet_node_test::node_nettype, 1, true));
    w->load(file, larch::wipeable_string("pw"));
    return w;
  }

  // Password and language are given here so that neither is asked for, which leaves the standard
  // input to the dialog under test. The closing "version" is the command to run, so the program
  // ends by itself once the wallet is made; it has to stay last.
  std::vector<std::string> options_with(const std::vector<std::string> &base, const std::vector<std::string> &more)
  {
    return joined(joined(base, {"--password=pw", "--mnemonic-language=English"}), joined(more, {"version"}));
  }
}

// Makes a wallet, reads its seed from the output and restores from it with and without a
// passphrase. The address expected with the passphrase is worked out through the library,
// independently of the program's restore.
TEST(simplewallet_restore, seed_restores_the_same_wallet_and_a_passphrase_another)
{
  scratch tmp;
  const outcome made = generate_wallet(offline_options(), tmp / "w");
  ASSERT_EQ(0, made.rc) << made.out << made.err;
  const std::string address = generated_address(made.out);
  const std::string seed = seed_of(made.out);
  ASSERT_EQ(25u, words_of(seed).size()) << made.out;

  crypto::secret_key key;
  std::string language;
  ASSERT_TRUE(crypto::ElectrumWords::words_to_bytes(larch::wipeable_string(seed), key, language));
  // The passphrase turns the seed's key into another valid spend key instead of being checked, so
  // a restore with it succeeds but yields a different address.
  const std::string with_passphrase =
      address_from_spend_key(cryptonote::decrypt_key_with_passphrase(key, larch::wipeable_string("offset")));
  // If both addresses were equal, the cases below could not tell whether the passphrase was
  // applied.
  ASSERT_NE(address, with_passphrase);

  struct case_t
  {
    const char *what;
    std::string input;  // the passphrase's line
    std::string address;
  } cases[] = {{"no passphrase", "\n", address},
               {"a passphrase", "offset\n", with_passphrase},
               // A last line without its line end still counts.
               {"a passphrase without its line end", "offset", with_passphrase}};
  int n = 0;
  for (const auto &c : cases)
  {
    // A new file name for each case, r0, r1 and r2, so no restore meets the wallet files of the
    // one before.
    const std::string file = tmp / ("r" + std::to_string(n++));
    // The seed comes as an option and the height too, so the first thing read from the input is
    // the passphrase.
    const outcome o =
        run_cli(options_with(offline_options(), {"--restore-deterministic-wallet", "--electrum-seed=" + seed,
                                                 "--generate-new-wallet=" + file, "--restore-height=1"}),
                c.input);
    ASSERT_EQ(0, o.rc) << c.what << "\n" << o.out << o.err;
    EXPECT_EQ(c.address, generated_address(o.out)) << c.what << "\n" << o.out;
    EXPECT_FALSE(contains(o.out, "List of available languages")) << c.what;
    EXPECT_FALSE(contains(o.out, "deprecated")) << c.what;
    // 1 differs from the default height of 0, so this shows that the option's value was saved with
    // the wallet.
    EXPECT_EQ(1u, load_wallet(file)->get_refresh_from_block_height()) << c.what;
  }
}

// Each case must end with exit code 1 and its own message, before any wallet is announced. The bad
// seeds are made from a real one, so that just the damaged word can be the reason for the refusal.
TEST(simplewallet_restore, seed_refusals)
{
  scratch tmp;
  const outcome made = generate_wallet(offline_options(), tmp / "w");
  ASSERT_EQ(0, made.rc);
  std::vector<std::string> words = words_of(seed_of(made.out));
  ASSERT_EQ(25u, words.size());
  // The last word checks the others by its first three letters: one of them
  // with other first letters always fails (swapping two words could keep the
  // check by chance).
  std::vector<std::string> bad_checksum = words;
  // The checksum word repeats one of the 24 others, so at least one candidate has the same first
  // letters and must be passed over. The first one that differs in its first three letters
  // replaces it.
  for (size_t i = 0; i < 24; ++i)
    if (words[i].compare(0, 3, words[24], 0, 3) != 0)
    {
      bad_checksum[24] = words[i];
      break;
    }
  // Stops the test if no word with other first letters was found, since the seed would then still
  // be valid.
  ASSERT_NE(words[24], bad_checksum[24]);
  const std::string wrong_checksum = join(bad_checksum, 0, 25);
  // A word that ends in an accented letter typed on a terminal that is not
  // UTF-8 (one Latin-1 byte) inside the part of the word that is looked up:
  // the lookup ignores case, which needs UTF-8.
  std::vector<std::string> latin1 = words;
  // Two letters are kept, so the odd byte is the third and falls within the three letters that are
  // compared. In UTF-8, 0xe9 opens a sequence of three bytes, and the blank that follows cannot
  // continue it, so the text is invalid.
  latin1[0] = words[0].substr(0, 2) + "\xe9";
  const std::string not_utf8 = join(latin1, 0, 25);

  struct case_t
  {
    const char *what;
    // In the table, tmp / "a" is evaluated before the +, so the option's name is put before a
    // complete path.
    std::vector<std::string> options;
    // For a multisig restore the first line, "y", answers a question that comes before the seed is
    // used; a line after it is the passphrase.
    std::string input;
    std::string error;
  } cases[] = {
    {"with --non-deterministic",
     {"--restore-deterministic-wallet", "--generate-new-wallet=" + tmp / "a", "--non-deterministic"},
     "",
     "Error: can't specify both --restore-deterministic-wallet or --restore-multisig-wallet and --non-deterministic"},
    {"with --wallet-file",
     {"--restore-deterministic-wallet", "--wallet-file=" + tmp / "w"},
     "",
     "Error: --restore-deterministic-wallet uses --generate-new-wallet, not --wallet-file"},
    {"a wrong checksum word", {"--restore-deterministic-wallet", "--generate-new-wallet=" + tmp / "b"}, wrong_checksum + "\n",
     "Error: Electrum-style word list failed verification"},
    {"a word that is not UTF-8, typed", {"--restore-deterministic-wallet", "--generate-new-wallet=" + tmp / "b8"},
     not_utf8 + "\n", "Error: Electrum-style word list failed verification"},
    {"a word that is not UTF-8, as the option",
     {"--restore-deterministic-wallet", "--generate-new-wallet=" + tmp / "b9", "--electrum-seed=" + not_utf8}, "",
     "Error: Electrum-style word list failed verification"},
    {"no words", {"--restore-deterministic-wallet", "--generate-new-wallet=" + tmp / "c"}, "\n",
     "Error: specify a recovery parameter with the --electrum-seed=\"words list here\""},
    {"a multisig seed that is not hex",
     {"--restore-multisig-wallet", "--generate-new-wallet=" + tmp / "d", "--electrum-seed=xyz"},
     "y\n",
     "Error: Multisig seed failed verification"},
    {"a multisig seed that holds no wallet",
     {"--restore-multisig-wallet", "--generate-new-wallet=" + tmp / "e", "--electrum-seed=abcd"},
     "y\n\n",
     "Error: failed to generate new wallet: invalid multisig seed"},
    // The passphrase decrypts the seed with authentication: a wrong one fails.
    {"a multisig seed with a passphrase it was not encrypted with",
     {"--restore-multisig-wallet", "--generate-new-wallet=" + tmp / "f", "--electrum-seed=" + std::string(400, 'a')},
     "y\nsecret\n",
     "Error: failed to generate new wallet: Failed to authenticate ciphertext"},
  };
  // Both "abcd" and the 400 times "a" are valid hex with an even number of digits. They get past
  // the hex check that stops "xyz" and fail later, when the wallet is to be made from them.
  for (const auto &c : cases)
  {
    const outcome o = run_cli(options_with(offline_options(), c.options), c.input);
    EXPECT_EQ(1, o.rc) << c.what << "\n" << o.out << o.err;
    EXPECT_TRUE(contains(o.out, c.error)) << c.what << "\n" << o.out;
    EXPECT_FALSE(contains(o.out, "Generated new wallet")) << c.what;
  }
}

// The same restore typed into a real terminal, where the prompts can be followed one at a time.
// Each wait_for holds the next line back until its prompt is on the screen.
TEST(simplewallet_restore, seed_typed_over_two_lines_in_a_terminal)
{
  scratch tmp;
  const outcome made = generate_wallet(offline_options(), tmp / "w");
  ASSERT_EQ(0, made.rc);
  const std::string address = generated_address(made.out);
  const std::vector<std::string> words = words_of(seed_of(made.out));
  ASSERT_EQ(25u, words.size());

  tmux_session t(cli(), options_with(offline_options(), {"--restore-deterministic-wallet",
                                                         "--generate-new-wallet=" + tmp / "r",
                                                         "--restore-height=1"}));
  ASSERT_TRUE(t.wait_for("Specify Electrum seed: ")) << t.capture();
  // Ten words are fewer than 24, so the program has to ask for more instead of judging an
  // incomplete seed.
  t.send_line(join(words, 0, 10));
  ASSERT_TRUE(t.wait_for("Electrum seed continued: ")) << t.capture();
  // 10 and 15 words make 25. The blanks around the second part must not change the words or add
  // empty ones when the lines are joined.
  t.send_line("  " + join(words, 10, 25) + "  ");
  ASSERT_TRUE(t.wait_for("Enter seed offset passphrase, empty if none: ")) << t.capture();
  t.send_line("");
  EXPECT_EQ(0, t.wait_exit()) << t.capture();
  const std::string screen = t.capture();
  // Counts the prompts on the final screen: the first question must not come back for the second
  // line, and one continuation is enough for two lines.
  EXPECT_EQ(1u, occurrences(screen, "Specify Electrum seed: ")) << screen;
  EXPECT_EQ(1u, occurrences(screen, "Electrum seed continued: ")) << screen;
  EXPECT_LT(screen.find("Specify Electrum seed: "), screen.find("Electrum seed continued: "));
  EXPECT_EQ(address, generated_address(screen)) << screen;

  // Entry stops once 24 words are in; the checksum word may be left out.
  tmux_session t24(cli(), options_with(offline_options(), {"--restore-deterministic-wallet",
                                                           "--generate-new-wallet=" + tmp / "r24",
                                                           "--restore-height=1"}));
  ASSERT_TRUE(t24.wait_for("Specify Electrum seed: ")) << t24.capture();
  // 12 and 12 words make exactly 24, the least that ends the entry, so the passphrase prompt must
  // follow without a second continuation.
  t24.send_line(join(words, 0, 12));
  ASSERT_TRUE(t24.wait_for("Electrum seed continued: ")) << t24.capture();
  t24.send_line(join(words, 12, 24));
  ASSERT_TRUE(t24.wait_for("Enter seed offset passphrase, empty if none: ")) << t24.capture();
  t24.send_line("");
  EXPECT_EQ(0, t24.wait_exit()) << t24.capture();
  const std::string screen24 = t24.capture();
  EXPECT_EQ(1u, occurrences(screen24, "Electrum seed continued: ")) << screen24;
  // The same address as with 25 words: the last word is a check and adds nothing to the key.
  EXPECT_EQ(address, generated_address(screen24)) << screen24;
}

// Input that ends inside a dialog asked for nothing: the dialog ends without a
// word of why, where an empty answer says it was empty.
TEST(simplewallet_restore, dialogs_end_silently_at_the_end_of_input)
{
  // A real account, so that its address and spend key are accepted and the input runs out at the
  // question that the case names.
  const account a;
  // Half of the 24 words needed, so the dialog asks for a continuation and meets the end of the
  // input there. The words need not form a valid seed, as the entry ends before they are checked.
  const std::string words = join(std::vector<std::string>(12, "abbey"), 0, 12);
  scratch tmp;
  struct case_t
  {
    const char *what;
    std::vector<std::string> options;
    std::string input;
  } cases[] = {
    {"no seed", {"--restore-deterministic-wallet", "--generate-new-wallet=" + tmp / "s0"}, ""},
    {"half a seed", {"--restore-deterministic-wallet", "--generate-new-wallet=" + tmp / "s1"}, words + "\n"},
    {"half a seed line", {"--restore-deterministic-wallet", "--generate-new-wallet=" + tmp / "s2"}, words + "\n  "},
    {"no multisig seed", {"--restore-multisig-wallet", "--generate-new-wallet=" + tmp / "s3"}, "y\n"},
    {"no spend key", {"--generate-from-keys=" + tmp / "k0"}, a.address() + "\n"},
    {"no view key", {"--generate-from-keys=" + tmp / "k1"}, a.address() + "\n" + a.spend() + "\n"},
    {"no view key for a view-only wallet", {"--generate-from-view-key=" + tmp / "v0"}, a.address() + "\n"},
    {"no spend key for a spend-key wallet", {"--generate-from-spend-key=" + tmp / "p0"}, ""},
    {"no view key for a multisig master", {"--generate-from-multisig-keys=" + tmp / "m0"}, "2/2\n" + a.address() + "\n"},
  };
  // The case "half a seed line" ends in two blanks without a line end. An unfinished last line
  // counts as an answer when it holds text, but one with nothing but blanks must end as silently
  // as no line at all.
  for (const auto &c : cases)
  {
    // The height is given so that its question cannot be the one where the input ends.
    const outcome o = run_cli(options_with(offline_options(), joined(c.options, {"--restore-height=0"})), c.input);
    EXPECT_EQ(1, o.rc) << c.what << "\n" << o.out << o.err;
    // This message and the next belong to an empty answer. Seeing one here would mean that the end
    // of the input was taken for an empty line.
    EXPECT_FALSE(contains(o.out, "No data supplied, cancelled")) << c.what << "\n" << o.out;
    EXPECT_FALSE(contains(o.out, "specify a recovery parameter")) << c.what << "\n" << o.out;
    EXPECT_FALSE(contains(o.out, "Generated new wallet")) << c.what << "\n" << o.out;
  }
}

// Runs the three dialogs that build a wallet from typed keys. They ask for the address, the spend
// key and the view key in this order, leaving out what the mode does not need, and stop at the
// first answer that fails.
TEST(simplewallet_restore, keys_dialogs)
{
  const account a, other;
  crypto::secret_key not_reduced;
  // 32 bytes of 0xff are well-formed hex but a number far above the order of the curve's group,
  // which is a little over 2^252. The key therefore parses and must fail the later check of the
  // key itself.
  std::memset(not_reduced.data, 0xff, sizeof(not_reduced.data));
  // Index {0, 1} is the first subaddress of account 0 after the main address, which is {0, 0}. It
  // belongs to the same keys but cannot stand in for the standard address.
  const cryptonote::account_public_address sub = a.acc.get_device().get_subaddress(a.keys(), {0, 1});
  const std::string subaddress = cryptonote::get_account_address_as_str(wallet_node_test::node_nettype, true, sub);
  crypto::hash8 payment_id;
  std::memset(payment_id.data, 0x42, sizeof(payment_id.data));
  // An integrated address holds the standard address and a payment id. The dialog accepts it, and
  // the new wallet shows the plain address.
  const std::string integrated =
      cryptonote::get_account_integrated_address_as_str(wallet_node_test::node_nettype, a.keys().m_account_address, payment_id);
  // The same keys written with another network's prefix: a well-formed address that must not parse
  // on the network of this test.
  const std::string elsewhere = a.acc.get_public_address_str(cryptonote::TESTNET);

  scratch tmp;
  struct case_t
  {
    const char *what;
    // Completes the option's name: "view-key" becomes --generate-from-view-key.
    const char *mode;
    // One line for each question. Where a case expects a refusal, the input may stop there, as
    // nothing more is asked. The damaged keys differ by little: substr(1) leaves 63 digits, an
    // added "0" makes 65, and "g" in place of the first digit keeps 64.
    std::string input;
    std::string shown; // the error, or the address of the new wallet
    bool made;
  } cases[] = {
    {"keys", "keys", a.address() + "\n" + a.spend() + "\n" + a.view() + "\n", a.address(), true},
    {"keys, integrated address", "keys", integrated + "\n" + a.spend() + "\n" + a.view() + "\n", a.address(), true},
    {"keys, subaddress", "keys", subaddress + "\n", "Error: This address is a subaddress which cannot be used here.",
     false},
    {"keys, no address", "keys", "\n", "Error: No data supplied, cancelled", false},
    {"keys, bad address", "keys", "abc\n", "Error: failed to parse address", false},
    {"keys, another network's address", "keys", elsewhere + "\n", "Error: failed to parse address", false},
    {"keys, no spend key", "keys", a.address() + "\n\n", "Error: No data supplied, cancelled", false},
    {"keys, 63 digits", "keys", a.address() + "\n" + a.spend().substr(1) + "\n",
     "Error: failed to parse spend key secret key", false},
    {"keys, view key of 65 digits", "keys", a.address() + "\n" + a.spend() + "\n" + a.view() + "0\n",
     "Error: failed to parse view key secret key", false},
    {"keys, view key with a non-hex digit", "keys", a.address() + "\n" + a.spend() + "\ng" + a.view().substr(1) + "\n",
     "Error: failed to parse view key secret key", false},
    {"keys, spend key not reduced", "keys", a.address() + "\n" + key_hex(not_reduced) + "\n" + a.view() + "\n",
     "Error: failed to verify spend key secret key", false},
    {"keys, spend key of another", "keys", a.address() + "\n" + other.spend() + "\n" + a.view() + "\n",
     "Error: spend key does not match standard address", false},
    {"keys, view key of another", "keys", a.address() + "\n" + a.spend() + "\n" + other.view() + "\n",
     "Error: view key does not match standard address", false},
    {"keys, upper-case hex", "keys", a.address() + "\n" + boost::to_upper_copy(a.spend()) + "\n" + a.view() + "\n",
     a.address(), true},
    {"view key", "view-key", a.address() + "\n" + a.view() + "\n", a.address(), true},
    {"view key, subaddress", "view-key", subaddress + "\n",
     "Error: This address is a subaddress which cannot be used here.", false},
    {"view key, bad key", "view-key", a.address() + "\n" + a.view().substr(2) + "\n",
     "Error: failed to parse view key secret key", false},
    {"view key of another", "view-key", a.address() + "\n" + other.view() + "\n",
     "Error: view key does not match standard address", false},
    {"spend key", "spend-key", a.spend() + "\n", a.address(), true},
    // A last line without its line end still counts.
    {"spend key without its line end", "spend-key", a.spend(), a.address(), true},
    {"keys, the view key without its line end", "keys", a.address() + "\n" + a.spend() + "\n" + a.view(),
     a.address(), true},
    {"spend key, bad key", "spend-key", "xyz\n", "Error: failed to parse spend key secret key", false},
  };
  int n = 0;
  for (const auto &c : cases)
  {
    const std::string file = tmp / ("k" + std::to_string(n++));
    const outcome o =
        run_cli(options_with(offline_options(), {std::string("--generate-from-") + c.mode + "=" + file,
                                                 "--restore-height=0"}),
                c.input);
    // The same flag decides the exit code, the way `shown` is read and, below, whether a keys file
    // may exist.
    EXPECT_EQ(c.made ? 0 : 1, o.rc) << c.what << "\n" << o.out << o.err;
    if (c.made)
    {
      EXPECT_EQ(c.shown, generated_address(o.out)) << c.what << "\n" << o.out;
    }
    else
    {
      EXPECT_TRUE(contains(o.out, c.shown)) << c.what << "\n" << o.out;
    }
    // Checked in both directions: a refused dialog must not leave a keys file behind.
    EXPECT_EQ(c.made, fs::exists(file + ".keys")) << c.what;
  }
}

TEST(simplewallet_restore, keys_dialog_in_a_terminal_and_the_view_only_wallet_reopens_watch_only)
{
  const account a, other;
  scratch tmp;
  {
    // No height is given here, since the wrong view key ends the dialog before that question. The
    // braces close this session before the next one starts.
    tmux_session t(cli(), options_with(offline_options(), {"--generate-from-keys=" + tmp / "k"}));
    ASSERT_TRUE(t.wait_for("Standard address: ")) << t.capture();
    t.send_line(a.address());
    ASSERT_TRUE(t.wait_for("Secret spend key: ")) << t.capture();
    t.send_line(a.spend());
    ASSERT_TRUE(t.wait_for("Secret view key: ")) << t.capture();
    // A valid key of another account: it parses, and just the comparison with the address can
    // refuse it.
    t.send_line(other.view());
    EXPECT_EQ(1, t.wait_exit()) << t.capture();
    EXPECT_TRUE(contains(t.capture(), "Error: view key does not match standard address")) << t.capture();
  }
  EXPECT_FALSE(fs::exists(tmp / "k.keys"));

  {
    tmux_session t(cli(), options_with(offline_options(), {"--generate-from-view-key=" + tmp / "v",
                                                           "--restore-height=0"}));
    ASSERT_TRUE(t.wait_for("Standard address: ")) << t.capture();
    t.send_line(a.address());
    ASSERT_TRUE(t.wait_for("Secret view key: ")) << t.capture();
    t.send_line(a.view());
    EXPECT_EQ(0, t.wait_exit()) << t.capture();
    EXPECT_EQ(a.address(), generated_address(t.capture())) << t.capture();
  }
  // A new process opens the file, so whether the wallet is watch-only has to come from what was
  // saved and not from the dialog before.
  const outcome o =
      run_cli(joined(offline_options(), {"--wallet-file=" + tmp / "v", "--password=pw", "version"}));
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "Opened watch-only wallet: " + a.address())) << o.out;
}

// Builds the expected address by hand from the members' keys and compares it with the wallet the
// dialog makes. The refusals cover the M/N answer first, then the keys, in the order they are
// asked for.
TEST(simplewallet_restore, multisig_master_wallet)
{
  const account a, b, c;
  // The master spend key is the sum of the members' spend keys.
  crypto::secret_key sum;
  // sc_add adds modulo the order of the group, so the sum is again a valid secret key, and its
  // public key is the sum of the members' public keys. The order of adding does not matter, which
  // is why the case with swapped keys expects the same address.
  sc_add(reinterpret_cast<unsigned char *>(sum.data),
         reinterpret_cast<const unsigned char *>(a.keys().m_spend_secret_key.data),
         reinterpret_cast<const unsigned char *>(b.keys().m_spend_secret_key.data));
  cryptonote::account_public_address master;
  ASSERT_TRUE(crypto::secret_key_to_public_key(sum, master.m_spend_public_key));
  // The view key comes from a third account. It cannot be derived from the spend keys, so the
  // dialog has to use the one that is typed.
  master.m_view_public_key = c.keys().m_account_address.m_view_public_key;
  const std::string master_address = address_of(master);
  const std::string view = c.view();

  scratch tmp;
  struct case_t
  {
    const char *what;
    // The M/N answer comes first, then the address, the view key and one spend key for each
    // member. In the case with one wrong key, a and c are each valid keys; it is their sum that
    // does not match the address.
    std::string input;
    std::string shown;
    bool made;
  } cases[] = {
    {"2/3", "2/3\n", "Error: Error: M/N is currently unsupported. ", false},
    {"1/1", "1/1\n", "Error: Error: expected N > 1 and N <= M, but got: 1/1", false},
    {"3/2", "3/2\n", "Error: Error: expected N > 1 and N <= M, but got: 3/2", false},
    {"two", "two\n", "Error: Error: expected M/N, but got: two", false},
    {"nothing", "\n", "Error: No data supplied, cancelled", false},
    {"2/2 with trailing text, keys in order", " 2/2 please\n" + master_address + "\n" + view + "\n" + a.spend() + "\n" +
                                                  b.spend() + "\n",
     master_address, true},
    {"2/2, keys swapped", "2/2\n" + master_address + "\n" + view + "\n" + b.spend() + "\n" + a.spend() + "\n",
     master_address, true},
    {"2/2, one key missing", "2/2\n" + master_address + "\n" + view + "\n" + a.spend() + "\n\n",
     "Error: No data supplied, cancelled", false},
    {"2/2, one key wrong", "2/2\n" + master_address + "\n" + view + "\n" + a.spend() + "\n" + c.spend() + "\n",
     "Error: spend key does not match standard address", false},
    {"2/2, bad view key", "2/2\n" + master_address + "\n" + view.substr(1) + "\n",
     "Error: failed to parse secret view key", false},
    {"2/2, view key of another", "2/2\n" + master_address + "\n" + a.view() + "\n",
     "Error: view key does not match standard address", false},
  };
  int n = 0;
  // Named cs because c is already an account that the cases use.
  for (const auto &cs : cases)
  {
    const std::string file = tmp / ("m" + std::to_string(n++));
    const outcome o = run_cli(
        options_with(offline_options(), {"--generate-from-multisig-keys=" + file, "--restore-height=0"}), cs.input);
    EXPECT_EQ(cs.made ? 0 : 1, o.rc) << cs.what << "\n" << o.out << o.err;
    if (cs.made)
    {
      EXPECT_TRUE(contains(o.out, "Generating master wallet from 2 of 2 multisig wallet keys")) << o.out;
      EXPECT_EQ(cs.shown, generated_address(o.out)) << cs.what << "\n" << o.out;
      // The file holds the complete spend key, so it must load without any multisig state.
      EXPECT_FALSE(load_wallet(file)->multisig()) << "an ordinary wallet";
    }
    else
    {
      EXPECT_TRUE(contains(o.out, cs.shown)) << cs.what << "\n" << o.out;
    }
  }
}

// Follows the numbered prompts in a terminal with three members, where the sum takes more than one
// addition.
TEST(simplewallet_restore, multisig_spend_keys_are_asked_one_by_one)
{
  const account a, b, c, v;
  crypto::secret_key sum;
  sc_add(reinterpret_cast<unsigned char *>(sum.data),
         reinterpret_cast<const unsigned char *>(a.keys().m_spend_secret_key.data),
         reinterpret_cast<const unsigned char *>(b.keys().m_spend_secret_key.data));
  // Here sum is both an operand and the result: it holds a + b before the call and a + b + c after
  // it. sc_add reads its operands before it writes, so this is allowed.
  sc_add(reinterpret_cast<unsigned char *>(sum.data), reinterpret_cast<const unsigned char *>(sum.data),
         reinterpret_cast<const unsigned char *>(c.keys().m_spend_secret_key.data));
  cryptonote::account_public_address master;
  ASSERT_TRUE(crypto::secret_key_to_public_key(sum, master.m_spend_public_key));
  master.m_view_public_key = v.keys().m_account_address.m_view_public_key;

  scratch tmp;
  tmux_session t(cli(), options_with(offline_options(), {"--generate-from-multisig-keys=" + tmp / "m",
                                                         "--restore-height=0"}));
  ASSERT_TRUE(t.wait_for("Multisig type (input as M/N with M <= N and M > 1): ")) << t.capture();
  t.send_line("3/3");
  ASSERT_TRUE(t.wait_for("Multisig wallet address: ")) << t.capture();
  t.send_line(address_of(master));
  ASSERT_TRUE(t.wait_for("Secret view key: ")) << t.capture();
  t.send_line(v.view());
  // Typed in another order than they were added above, so the test also shows that the members
  // need not be sorted.
  const account *order[] = {&c, &a, &b};
  for (int i = 0; i < 3; ++i)
  {
    // The prompts count from 1, so i = 0 waits for "(1 of 3)" and i = 2 for "(3 of 3)".
    ASSERT_TRUE(t.wait_for("Secret spend key (" + std::to_string(i + 1) + " of 3): ")) << t.capture();
    t.send_line(order[i]->spend());
  }
  EXPECT_EQ(0, t.wait_exit()) << t.capture();
  EXPECT_EQ(address_of(master), generated_address(t.capture())) << t.capture();
}

namespace
{
  using test_node::control_rpc::mine_params;
  using test_node::control_rpc::timestamps_params;

  // Blocks an hour apart from 2024-01-01 00:00 UTC after the genesis block,
  // enough of them that the lookup must bisect.
  constexpr uint64_t first_block_time = 1704067200;
  constexpr uint64_t spacing = 3600;
  // 4000 blocks at 3600 seconds cover about 166 days, so the chain runs into the middle of June
  // 2024 and the date that the tests ask for, 1 March, lies well inside it.
  constexpr uint64_t blocks = 4000;

  struct dated_node
  {
    // The members declared below are built before this body runs, so the node is up and the client
    // can be used. The timestamps are set before the mining, because the blocks are to carry them.
    dated_node()
    {
      cryptonote::account_base miner;
      miner.generate();
      client.call("set_timestamps", timestamps_params{first_block_time, spacing});
      client.call("mine", mine_params{blocks, miner.get_public_address_str(wallet_node_test::node_nettype)});
    }

    // What the wallet library finds for the date against the same node.
    uint64_t height_by_date(uint16_t y, uint8_t m, uint8_t d)
    {
      std::unique_ptr<tools::wallet2> w(new tools::wallet2(wallet_node_test::node_nettype, 1, true));
      // A throwaway account: the lookup asks about block times and needs no keys that own
      // anything.
      w->get_account().generate();
      w->allow_mismatched_daemon_version(true);
      // Throws because a function that returns a value cannot use ASSERT_TRUE; gtest reports the
      // exception as a failure of the test.
      if (!w->init("127.0.0.1:" + node.port_text(), boost::none, "", 0, true,
                   larch::net_utils::ssl_support_t::disabled))
        throw std::runtime_error("wallet init failed");
      return w->get_blockchain_height_by_date(y, m, d);
    }

    // Thousands of blocks: the in-memory chain makes them without proof of work.
    wallet_node_test::node_process node{wallet_node_test::memory_node()};
    wallet_node_test::control_client client{node};
  };

  // Midnight in the machine's own time zone, so the result depends on where the test runs. std::tm
  // counts years from 1900 and months from 0, and -1 leaves it to mktime to find out whether
  // summer time applies.
  uint64_t local_midnight(int y, int m, int d)
  {
    std::tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_isdst = -1;
    return static_cast<uint64_t>(std::mktime(&t));
  }

  // The height stays text, so that an empty string can mean that no such line was shown, which is
  // different from a height of 0.
  std::string restore_height_line(const std::string &out)
  {
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Restore height is: ([0-9]+)")))
      return m[1];
    return std::string();
  }
}

// Takes the library's answer for the date, first checks that it is plausible against the known
// block times, and then requires the program to save the same height for each way of giving the
// date.
TEST(simplewallet_restore, restore_height_from_a_date_against_the_node)
{
  dated_node n;
  const uint64_t expected = n.height_by_date(2024, 3, 1);
  // Before the date, and within the search window of the first block that
  // reaches it.
  const uint64_t target = local_midnight(2024, 3, 1);
  // Block 1 carries first_block_time, so the division rounded up gives the hours to the date and
  // the 1 the block they start from. In UTC, 1 March is 5184000 seconds later: 1 + (5184000 +
  // 3599) / 3600 = 1441.
  const uint64_t reaching = 1 + (target - first_block_time + spacing - 1) / spacing;
  ASSERT_GT(expected, 0u);
  // Has to hold before the next check, as the difference is unsigned and would wrap round if
  // expected were the larger one.
  ASSERT_LE(expected, reaching);
  ASSERT_LE(reaching - expected, 1440u);

  const account a;
  scratch tmp;
  struct case_t
  {
    const char *what;
    std::vector<std::string> options;
    // What follows the spend key, which the loop puts first: the answer to the height question
    // and, after a date, the answer to the confirmation. After "n" the question comes again, so
    // the 7 in that case is a new answer.
    std::string input;
    int rc;
    std::string shown;
    std::string height_line; // the number after "Restore height is: ", or empty when none is shown
    // Compared just when rc is 0, as a refused restore has no wallet to load.
    uint64_t refresh_height;
  } cases[] = {
    {"--restore-date", {"--restore-date=2024-03-01"}, "", 0, "", std::to_string(expected), expected},
    {"a future date", {"--restore-date=2030-01-01"}, "", 1, "Error: specified date is in the future", "", 0},
    {"a month out of range", {"--restore-date=2024-13-01"}, "", 1, "Error: month or day out of range", "", 0},
    {"the height wins over the date", {"--restore-height=100", "--restore-date=2024-03-01"}, "", 0, "", "", 100},
    {"a date typed at the question",
     {},
     "2024-03-01\ny\n",
     0,
     "Restore from specific blockchain height (optional, default 0),\nor alternatively from specific date "
     "(YYYY-MM-DD): ",
     std::to_string(expected),
     expected},
    {"a date refused, then a height", {}, "2024-03-01\nn\n7\n", 0, "Is this okay?  (Y/Yes/N/No): ",
     std::to_string(expected), 7},
    {"a future date typed asks again", {}, "2030-01-01\n\n", 0, "Error: specified date is in the future", "", 0},
    {"a wrong date form ends the restore", {}, "2024/03/01\n", 1, "Error: date format must be YYYY-MM-DD", "", 0},
  };
  int i = 0;
  for (const auto &c : cases)
  {
    const std::string file = tmp / ("d" + std::to_string(i++));
    // Uses the node's options and not the offline ones, because a date can be turned into a height
    // only by asking a daemon for block times.
    const outcome o =
        run_cli(options_with(node_options(n.node), joined({"--generate-from-spend-key=" + file}, c.options)),
                a.spend() + "\n" + c.input);
    EXPECT_EQ(c.rc, o.rc) << c.what << "\n" << o.out << o.err;
    if (!c.shown.empty())
    {
      EXPECT_TRUE(contains(o.out, c.shown)) << c.what << "\n" << o.out;
    }
    // Compared even when empty: a height given directly, or a refused date, must not print this
    // line. A date that is declined still prints it, since the height is shown before the
    // question.
    EXPECT_EQ(c.height_line, restore_height_line(o.out)) << c.what << "\n" << o.out;
    if (c.rc == 0)
    {
      EXPECT_EQ(c.refresh_height, load_wallet(file)->get_refresh_from_block_height()) << c.what;
    }
  }
}

// Without a daemon the question offers a height and no date. The cases also cover a height beyond
// the estimated chain, which is kept unless the answer is a no.
TEST(simplewallet_restore, restore_height_question_without_a_daemon)
{
  const account a;
  scratch tmp;
  struct case_t
  {
    const char *what;
    std::vector<std::string> options;
    std::string input;
    int rc;
    // Texts that must each appear in the output. The message about the estimated height is split
    // around the number, which the test does not fix.
    std::vector<std::string> shown;
    // "maybe" keeps 4000000000, while "n" drops it and the wallet scans from 0.
    uint64_t refresh_height;
  } cases[] = {
    {"abc asked again, then a height",
     {},
     "abc\n5\n",
     0,
     {"Restore from specific blockchain height (optional, default 0): ",
      "Error: bad m_restore_height parameter: abc"},
     5},
    {"an empty answer is 0", {}, "\n", 0, {}, 0},
    {"end of input", {}, "", 1, {}, 0},
    {"a height not yet reached, kept on maybe",
     {"--restore-height=4000000000"},
     "maybe\n",
     0,
     {"Restore height 4000000000 is not yet reached. The current estimated height is ",
      "Still apply restore height?  (Y/Yes/N/No): "},
     4000000000},
    {"a height not yet reached, dropped on n", {"--restore-height=4000000000"}, "n\n", 0, {}, 0},
  };
  int i = 0;
  for (const auto &c : cases)
  {
    const std::string file = tmp / ("q" + std::to_string(i++));
    // As the spend key fills the first line, the case's input starts at the height question, or at
    // the confirmation when the height came as an option.
    const outcome o = run_cli(options_with(offline_options(), joined({"--generate-from-spend-key=" + file}, c.options)),
                              a.spend() + "\n" + c.input);
    EXPECT_EQ(c.rc, o.rc) << c.what << "\n" << o.out << o.err;
    for (const std::string &s : c.shown)
    {
      EXPECT_TRUE(contains(o.out, s)) << c.what << ": " << s << "\n" << o.out;
    }
    EXPECT_FALSE(contains(o.out, "or alternatively from specific date")) << "no dates without a daemon";
    if (c.rc == 0)
    {
      EXPECT_EQ(c.refresh_height, load_wallet(file)->get_refresh_from_block_height()) << c.what;
    }
  }
}

// Makes the wallet from a JSON file that names the wallet file, its password and the spend key. A
// height in the options takes the place of the one in the file, 9 instead of 5, and without either
// the program asks.
TEST(simplewallet_restore, wallet_from_a_json_file)
{
  const account a;
  scratch tmp;
  struct case_t
  {
    const char *what;
    // The file name in the text must match the case's place in the table, j0 for the first and j1
    // for the second, since the loop loads "j" and the index. A case put in front of them would
    // need these names changed.
    std::string json;
    std::vector<std::string> options;
    std::string input;
    int rc;
    std::string shown;
    uint64_t refresh_height;
  } cases[] = {
    {"an explicit height in the file, the option's height applied",
     "{\"version\":1,\"filename\":\"" + tmp / "j0" + "\",\"scan_from_height\":5,\"password\":\"pw\",\"spendkey\":\"" +
         a.spend() + "\"}",
     {"--restore-height=9"},
     "",
     0,
     "",
     9},
    {"no height in the file: the question",
     "{\"version\":1,\"filename\":\"" + tmp / "j1" + "\",\"password\":\"pw\",\"spendkey\":\"" + a.spend() + "\"}",
     {},
     "3\n",
     0,
     "Restore from specific blockchain height (optional, default 0): ",
     3},
    {"not JSON", "{", {}, "", 1, "Error: Failed to parse JSON", 0},
    {"no file name", "{\"version\":1,\"filename\":\"\",\"password\":\"pw\",\"spendkey\":\"" + a.spend() + "\"}", {}, "",
     1, "Error: filename may not be empty", 0},
  };
  int i = 0;
  for (const auto &c : cases)
  {
    const std::string json = tmp.write("w" + std::to_string(i) + ".json", c.json);
    // Put together without options_with, because the password is already in the JSON.
    const outcome o = run_cli(joined(joined(offline_options(), {"--generate-from-json=" + json}),
                                     joined(c.options, {"version"})),
                              c.input);
    EXPECT_EQ(c.rc, o.rc) << c.what << "\n" << o.out << o.err;
    if (!c.shown.empty())
    {
      EXPECT_TRUE(contains(o.out, c.shown)) << c.what << "\n" << o.out;
    }
    EXPECT_FALSE(contains(o.out, "type \"welcome\"")) << "no welcome hint for a JSON wallet";
    if (c.rc == 0)
    {
      const std::unique_ptr<tools::wallet2> w = load_wallet(tmp / ("j" + std::to_string(i)));
      EXPECT_EQ(a.address(), w->get_address_as_str()) << c.what;
      EXPECT_EQ(c.refresh_height, w->get_refresh_from_block_height()) << c.what;
    }
    // Counted at the end of the pass, as the index names both the JSON file and the wallet that is
    // loaded.
    ++i;
  }
}

namespace
{
  // One coin in atomic units, which have twelve decimal places.
  constexpr uint64_t coin = 1000000000000ull;

  // One transaction of `payer` paying 2 to each of `to`, subaddresses of
  // `payee`; its id.
  crypto::hash pay_subaddresses(tools::wallet2 &payer, const tools::wallet2 &payee,
                                const std::vector<cryptonote::subaddress_index> &to)
  {
    std::vector<cryptonote::tx_destination_entry> dsts;
    for (const cryptonote::subaddress_index &index : to)
    {
      cryptonote::tx_destination_entry d;
      // The same amount for each payment, so a wallet that misses one of them ends up exactly 2
      // coins short.
      d.amount = 2 * coin;
      d.addr = payee.get_subaddress(index);
      // Has to be set by hand, as the address does not carry the mark itself, and the
      // transaction's keys are made differently for a subaddress.
      d.is_subaddress = true;
      dsts.push_back(d);
    }
    // Each input is hidden among 15 decoys and paid from account 0.
    std::vector<tools::wallet2::pending_tx> ptxs = payer.create_transactions_2(dsts, 15, 0, {}, 0, {});
    payer.commit_tx(ptxs);
    // The first transaction stands for the whole payment, so the destinations have to fit into
    // one; at() throws if none was made.
    return cryptonote::get_transaction_hash(ptxs.at(0).tx);
  }
}

// With the default lookahead of 200 subaddresses, (0,300) lies beyond the
// window of a fresh restore until the payment to (0,150) moves the window
// on; that payment and the one to (0,300) come in the same batch of blocks
// of the restore's first refresh, and in the same transaction too.
TEST(simplewallet_restore, a_restore_finds_the_payments_that_an_earlier_one_brings_into_the_lookahead)
{
  wallet_node_test::fixture_node node;
  // A payment to 150 moves the window to about 150 + 200 = 350, which takes in 300. Without it the
  // window ends near 200.
  const cryptonote::subaddress_index near{0, 150}, far{0, 300};
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(node.node, "alice");
  const std::unique_ptr<tools::wallet2> bob = wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("bob"));
  const std::unique_ptr<tools::wallet2> carol =
      wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("carol"));
  // A random address, so the block rewards go to none of the wallets compared here.
  const std::string miner = address_of(wallet_node_test::random_address());
  const crypto::hash to_bob_near = pay_subaddresses(*alice, *bob, {near});
  const crypto::hash to_carol_both = pay_subaddresses(*alice, *carol, {near, far});
  node.client.mine(1, miner);
  // Brings alice up to the mined block before she builds the next payment, which then goes into
  // the block after it.
  alice->refresh(true);
  const crypto::hash to_bob_far = pay_subaddresses(*alice, *bob, {far});
  node.client.mine(1, miner);

  struct case_t
  {
    const char *what;
    const char *name;
    // Transaction and subaddress of each payment. Both are needed: carol's two payments share one
    // transaction.
    std::vector<std::pair<crypto::hash, cryptonote::subaddress_index>> paid;
  } cases[] = {
      {"(0,150), then (0,300) in the next block", "bob", {{to_bob_near, near}, {to_bob_far, far}}},
      {"(0,150) and (0,300) in one transaction", "carol", {{to_carol_both, near}, {to_carol_both, far}}},
  };
  scratch tmp;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    // What a wallet finds whose window reaches (0,300) from the start.
    std::unique_ptr<tools::wallet2> wide = wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key(c.name));
    // Set before the refresh, because outputs are compared with the subaddresses known at the time
    // of the scan. 400 covers 300 from the start, so this wallet does not depend on the window
    // moving.
    wide->set_subaddress_lookahead(2, 400);
    wide->m_allow_mismatched_daemon_version = true;
    ASSERT_TRUE(wide->set_daemon("127.0.0.1:" + node.node.port_text(), boost::none, true,
                                 larch::net_utils::ssl_support_t::disabled));
    wide->refresh(true);
    for (const auto &p : c.paid)
    {
      bool found = false;
      for (const tools::wallet2::transfer_details &td : wide->m_transfers)
        found = found || (td.m_txid == p.first && td.m_subaddr_index == p.second);
      // Makes sure that the reference has both payments. Otherwise the program could miss the same
      // one and the balances would still agree.
      ASSERT_TRUE(found) << p.second.minor;
    }

    // Restored from height 0; its first opening refreshes from there.
    const std::string file = tmp / c.name;
    restore_fixture_wallet(node_options(node.node), c.name, file);
    settle_first_opening(file);
    // Given no command in the options, the program reads "balance" from its input and ends when
    // the input does.
    const outcome o = run_cli(joined(node_options(node.node), {"--wallet-file=" + file, "--password=pw"}), "balance\n");
    EXPECT_EQ(0, o.rc) << o.out << o.err;
    // The comma after the amount is part of the text looked for, so the whole number has to match
    // and not just its beginning.
    EXPECT_TRUE(contains(o.out, "Balance: " + cryptonote::print_money(wide->balance(0, false)) + ", "))
        << cryptonote::print_money(wide->balance(0, false)) << "\n" << o.out;
  }
}

}  // namespace simplewallet_restore_test
