// The commands that reveal a wallet's keys and seed, the refusals in wallets
// that have none to show, and the free-text notes and description.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "common/password.h"
#include "cryptonote_basic/output_ownership.h"
#include "hex.h"
#include "mnemonics/electrum-words.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "shell_test_io.h"

namespace simplewallet_keys_test
{
using namespace cli_test;
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;
  using shell_test::lines_of;
  using shell_test::piped_stdin;

  // The text after "<label>: " on the first line that starts so; empty when none.
  std::string value_of(const std::string &out, const std::string &label)
  {
    for (const std::string &line : lines_of(out))
    {
      const std::size_t at = line.find(label + ": ");
      if (at != std::string::npos)
        return line.substr(at + label.size() + 2);
    }
    return std::string();
  }

  // The 25 words shown after the seed notice, joined by single spaces.
  std::string seed_words_in(const std::string &out)
  {
    const std::vector<std::string> lines = lines_of(out);
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
      if (lines[i].find("NOTE: the following 25 words can be used to recover access to your wallet.") != 0)
        continue;
      std::string words;
      for (std::size_t j = i + 1, taken = 0; j < lines.size() && taken < 3; ++j)
      {
        if (lines[j].empty())
          continue;
        words += (words.empty() ? "" : " ") + lines[j];
        ++taken;
      }
      return words;
    }
    return std::string();
  }

  crypto::secret_key secret_from_hex(const std::string &hex)
  {
    crypto::secret_key key;
    EXPECT_TRUE(larch::from_hex::to_buffer(
        larch::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(&key), sizeof(key)),
        larch::span<const char>(hex.data(), hex.size())))
        << hex;
    return key;
  }

  std::string public_hex_of(const crypto::secret_key &secret)
  {
    crypto::public_key pub;
    EXPECT_TRUE(crypto::secret_key_to_public_key(secret, pub));
    return larch::to_hex::string(larch::as_byte_span(pub));
  }

  std::string hex_of(const crypto::secret_key &key)
  {
    return larch::to_hex::string(larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(&key), 32));
  }

  // A shell holding a wallet with password "pw" in a scratch folder.
  class keys_shell : public ::testing::Test
  {
  protected:
    enum class kind
    {
      deterministic,
      non_deterministic,
      watch_only
    };

    void SetUp() override { install(kind::deterministic); }

    void install(kind k)
    {
      std::unique_ptr<tools::wallet2> w(new tools::wallet2(cryptonote::TESTNET, 1, false));
      w->set_seed_language("English");
      const std::string file = tmp / ("w" + std::to_string(++m_wallets));
      if (k == kind::watch_only)
      {
        tools::wallet2 full(cryptonote::TESTNET, 1, false);
        full.generate(file + "-full", "pw");
        w->generate(file, "pw", full.get_account().get_keys().m_account_address,
                    full.get_account().get_keys().m_view_secret_key);
      }
      else
      {
        w->generate(file, "pw", crypto::secret_key(), false, k == kind::non_deterministic);
      }
      t.wallet_file() = file;
      t.wallet_slot() = std::move(w);
    }

    std::string run(const std::vector<std::string> &words, const std::string &input = "")
    {
      piped_stdin in(input);
      captured_stdout out;
      shell.process_command(words);
      unread = in.unread();
      return out.text();
    }

    tools::wallet2 &wallet() { return *t.wallet_slot(); }

    // The wallet's secret keys as they are when unlocked.
    std::pair<crypto::secret_key, crypto::secret_key> secret_keys()
    {
      tools::wallet_keys_unlocker unlock(wallet(), tools::password_container(larch::wipeable_string("pw")));
      const cryptonote::account_keys &keys = wallet().get_account().get_keys();
      return {keys.m_view_secret_key, keys.m_spend_secret_key};
    }

    scratch tmp;
    simple_wallet shell;
    simple_wallet_tester t{shell};
    // What the last run left of its input: a password prompt takes one line.
    std::string unread;

  private:
    int m_wallets = 0;
  };
}

TEST_F(keys_shell, viewkey_and_spendkey_print_the_key_pairs)
{
  const auto secrets = secret_keys();
  const cryptonote::account_public_address &address = wallet().get_account().get_keys().m_account_address;
  struct case_t
  {
    const char *command;
    const crypto::secret_key &secret;
    const crypto::public_key &pub;
  } cases[] = {
      {"viewkey", secrets.first, address.m_view_public_key},
      {"spendkey", secrets.second, address.m_spend_public_key},
  };
  for (const case_t &c : cases)
  {
    const std::string out = run({c.command}, "pw\n");
    const std::string secret = value_of(out, "secret");
    const std::string pub = value_of(out, "public");
    ASSERT_EQ(64u, secret.size()) << out;
    EXPECT_EQ(hex_of(c.secret), secret);
    EXPECT_EQ(larch::to_hex::string(larch::as_byte_span(c.pub)), pub);
    EXPECT_EQ(public_hex_of(secret_from_hex(secret)), pub) << "public = secret * G";
    // Nothing but the two key lines.
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(2u, lines.size()) << out;
    EXPECT_EQ("public: " + pub, lines.back());
    EXPECT_EQ("", unread) << "the password was asked";
  }
  // The keys are encrypted again once the command is over.
  EXPECT_NE(0, std::memcmp(&secrets.second, &wallet().get_account().get_keys().m_spend_secret_key, 32));
}

TEST_F(keys_shell, a_wrong_password_shows_no_key_line)
{
  for (const char *command : {"viewkey", "spendkey", "seed", "encrypted_seed"})
  {
    const std::string out = run({command}, "wrong\n");
    EXPECT_NE(std::string::npos, out.find("Error: invalid password\n")) << command << "\n" << out;
    EXPECT_EQ(std::string::npos, out.find("secret: ")) << command;
    EXPECT_EQ(std::string::npos, out.find("public: ")) << command;
    EXPECT_EQ(std::string::npos, out.find("NOTE:")) << command;
  }
}

TEST_F(keys_shell, ask_password_never_asks_nothing)
{
  run({"set", "ask-password", "never"}, "pw\n");
  for (const char *command : {"viewkey", "spendkey"})
  {
    const std::string out = run({command}, "pw\n");
    EXPECT_EQ("pw\n", unread) << "no password asked";
    EXPECT_EQ(64u, value_of(out, "secret").size()) << out;
  }
  const std::string seed = run({"seed"}, "pw\n");
  EXPECT_EQ("pw\n", unread) << "no password asked";
  const std::string words = seed_words_in(seed);
  EXPECT_EQ(24, std::count(words.begin(), words.end(), ' ')) << seed;
}

TEST_F(keys_shell, seed_holds_the_spend_key_and_a_passphrase_changes_it)
{
  const crypto::secret_key spend = secret_keys().second;
  const std::string words = seed_words_in(run({"seed"}, "pw\n"));
  crypto::secret_key decoded;
  std::string language;
  ASSERT_TRUE(crypto::ElectrumWords::words_to_bytes(words, decoded, language)) << words;
  EXPECT_EQ("English", language);
  EXPECT_EQ(hex_of(spend), hex_of(decoded));

  // An empty passphrase shows the raw seed.
  EXPECT_EQ(words, seed_words_in(run({"encrypted_seed"}, "pw\n\n")));

  const std::string out = run({"encrypted_seed"}, "pw\nsalt and pepper\n");
  const std::string offset_words = seed_words_in(out);
  ASSERT_FALSE(offset_words.empty()) << out;
  EXPECT_NE(words, offset_words);
  crypto::secret_key offset;
  ASSERT_TRUE(crypto::ElectrumWords::words_to_bytes(offset_words, offset, language));
  EXPECT_EQ(hex_of(spend), hex_of(cryptonote::decrypt_key_with_passphrase(offset, "salt and pepper")));

  // End of input at the passphrase prompt, before the passphrase or inside
  // it: no seed at all, and since nothing was asked for, nothing failed.
  for (const char *input : {"pw\n", "pw\nsalt"})
  {
    const std::string ended = run({"encrypted_seed"}, input);
    EXPECT_EQ(std::string::npos, ended.find("NOTE:")) << input << "\n" << ended;
    EXPECT_EQ(std::string::npos, ended.find("Error")) << input << "\n" << ended;
  }
}

TEST_F(keys_shell, a_ctrl_c_at_the_piped_passphrase_prompt_is_left_to_the_prompt)
{
  run({"set", "ask-password", "never"}, "pw\n");
  ASSERT_FALSE(tools::password_container::is_prompting.load());
  const std::string words = seed_words_in(run({"seed"}));
  ASSERT_FALSE(words.empty());

  std::string out;
  bool prompting = false;
  {
    shell_test::gated_stdin in;
    captured_stdout cap;
    std::thread command([&] { shell.process_command({"encrypted_seed"}); });
    // The passphrase is the only thing read: the mark the interrupt
    // handler reads must stand while the command waits for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(prompting = tools::password_container::is_prompting.load()) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    in.say("\n");
    command.join();
    out = cap.text();
  }
  EXPECT_TRUE(prompting);
  EXPECT_FALSE(tools::password_container::is_prompting.load());
  EXPECT_EQ(words, seed_words_in(out)) << out;
}

TEST_F(keys_shell, wallets_without_a_seed_or_spend_key_refuse)
{
  install(kind::non_deterministic);
  EXPECT_NE(std::string::npos, run({"seed"}, "pw\n").find("Error: wallet is non-deterministic and has no seed\n"));
  const std::string language = run({"set", "seed", "language"}, "pw\n");
  EXPECT_NE(std::string::npos, language.find("Error: wallet is non-deterministic and has no seed\n")) << language;

  install(kind::watch_only);
  struct case_t
  {
    std::vector<std::string> words;
    const char *message;
  } cases[] = {
      {{"spendkey"}, "Error: wallet is watch-only and has no spend key\n"},
      {{"seed"}, "Error: wallet is watch-only and has no seed\n"},
      {{"encrypted_seed"}, "Error: wallet is watch-only and has no seed\n"},
      {{"set", "seed", "language"}, "Error: wallet is watch-only and has no seed\n"},
  };
  for (const case_t &c : cases)
  {
    const std::string out = run(c.words, "pw\n");
    EXPECT_EQ(c.message, out) << c.words[0];
  }
  // The view key of a watch-only wallet is there to show.
  const std::string out = run({"viewkey"}, "pw\n");
  EXPECT_EQ(64u, value_of(out, "secret").size()) << out;
  EXPECT_EQ(public_hex_of(secret_from_hex(value_of(out, "secret"))), value_of(out, "public"));
}

TEST_F(keys_shell, an_unfinished_multisig_wallet_has_no_seed_yet)
{
  // A 2-of-3 wallet before any key exchange round.
  wallet().m_multisig = true;
  wallet().m_multisig_threshold = 2;
  wallet().m_multisig_signers.assign(3, crypto::public_key());
  wallet().m_multisig_rounds_passed = 0;
  struct case_t
  {
    std::vector<std::string> words;
    const char *message;
  } cases[] = {
      {{"seed"}, "Error: wallet is multisig but not yet finalized\n"},
      {{"encrypted_seed"}, "Error: wallet is multisig but not yet finalized\n"},
      {{"set", "seed", "language"}, "Error: wallet is multisig and has no seed\n"},
      {{"set", "background-sync", "reuse-wallet-password"},
       "Error: background sync not implemented for multisig wallet\n"},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.message, run(c.words, "pw\n")) << c.words[0];
    EXPECT_EQ("pw\n", unread) << "no password asked";
  }
}

TEST_F(keys_shell, background_wallets_refuse_all_but_viewkey)
{
  struct case_t
  {
    std::vector<std::string> words;
    const char *action;
  } cases[] = {
      {{"spendkey"}, "has no spend key"},
      {{"seed"}, "has no seed"},
      {{"encrypted_seed"}, "has no seed"},
      {{"set", "seed", "language"}, "cannot change wallet settings"},
      {{"set_tx_note", std::string(64, 'a'), "note"}, "cannot set tx note"},
      {{"get_tx_note", std::string(64, 'a')}, "cannot get tx note"},
      {{"set_description", "text"}, "cannot set description"},
      {{"get_description"}, "cannot get description"},
  };
  for (const bool background_wallet : {true, false})
  {
    wallet().m_is_background_wallet = background_wallet;
    wallet().m_background_syncing = !background_wallet;
    const std::string type = background_wallet ? "background wallet" : "background syncing wallet";
    for (const case_t &c : cases)
      EXPECT_EQ("Error: " + type + " " + c.action + "\n", run(c.words, "pw\n")) << c.words[0];
    EXPECT_EQ(64u, value_of(run({"viewkey"}, "pw\n"), "secret").size());
  }
  wallet().m_is_background_wallet = false;
  wallet().m_background_syncing = false;
}

TEST_F(keys_shell, seed_language_change)
{
  const std::string keys_file = t.wallet_file() + ".keys";
  // End of input at the menu leaves the language and the keys file alone.
  const std::string before = read_file(keys_file);
  std::string out = run({"set", "seed", "language"}, "pw\n");
  EXPECT_NE(std::string::npos, out.find("List of available languages for your wallet's seed:")) << out;
  EXPECT_EQ("English", wallet().get_seed_language());
  EXPECT_EQ(before, read_file(keys_file));

  std::vector<std::string> languages;
  crypto::ElectrumWords::get_language_list(languages, false);
  std::size_t deutsch = 0;
  while (deutsch < languages.size() && languages[deutsch] != "Deutsch")
    ++deutsch;
  ASSERT_LT(deutsch, languages.size());
  run({"set", "seed", "language"}, "pw\n" + std::to_string(deutsch) + "\n");
  EXPECT_EQ("Deutsch", wallet().get_seed_language());
  EXPECT_NE(before, read_file(keys_file));

  // With ask-password never the password is still needed for the rewrite.
  run({"set", "ask-password", "0"}, "pw\n");
  out = run({"set", "seed", "language"}, "wrong\n");
  const std::size_t invalid = out.find("Error: invalid password\n");
  EXPECT_NE(std::string::npos, invalid) << out;
  EXPECT_NE(std::string::npos, out.find("Error: Incorrect password\n", invalid)) << out;
  EXPECT_EQ(std::string::npos, out.find("List of available languages")) << out;
}

TEST_F(keys_shell, transaction_notes)
{
  const std::string txid(64, 'b');
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"get_tx_note", txid}, "no note found\n"},
      {{"set_tx_note", txid, "paid", "the", "rent"}, ""},
      {{"get_tx_note", txid}, "note found: paid the rent\n"},
      {{"get_tx_note", std::string(32, 'B') + std::string(32, 'b')}, "note found: paid the rent\n"},
      {{"set_tx_note", txid}, ""},
      {{"get_tx_note", txid}, "no note found\n"},
      {{"set_tx_note", txid, "", "two", "", "spaces"}, ""},
      {{"get_tx_note", txid}, "note found:  two  spaces\n"},
      {{"set_tx_note"}, "Error: usage: set_tx_note <txid> [free text note]\n"},
      {{"get_tx_note"}, "Error: usage: get_tx_note <txid>\n"},
      {{"get_tx_note", txid, "more"}, "Error: usage: get_tx_note <txid>\n"},
      {{"set_tx_note", std::string(63, 'b'), "x"}, "Error: failed to parse txid\n"},
      {{"set_tx_note", std::string(66, 'b'), "x"}, "Error: failed to parse txid\n"},
      {{"set_tx_note", std::string(62, 'b') + "zz", "x"}, "Error: failed to parse txid\n"},
      {{"get_tx_note", std::string(63, 'b')}, "Error: failed to parse txid\n"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.output, run(c.words)) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
}

TEST_F(keys_shell, wallet_description)
{
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"get_description"}, "no description found\n"},
      {{"set_description", "savings", "for", "winter"}, ""},
      {{"get_description"}, "description found: savings for winter\n"},
      {{"get_description", "now"}, "Error: usage: get_description\n"},
      {{"set_description"}, ""},
      {{"get_description"}, "no description found\n"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.output, run(c.words)) << c.words[0];
}

// ---- the real program

namespace
{
  std::vector<std::string> open_options(const std::string &file)
  {
    return joined(offline_options(), {"--wallet-file=" + file, "--password=pw"});
  }
}

TEST(shell_keys_program, keys_and_seed_of_a_fixture_wallet_and_nothing_secret_in_the_log)
{
  scratch tmp;
  const std::string file = tmp / "alice";
  restore_fixture_wallet(offline_options(), "alice", file);
  const std::string log = tmp / "cli.log";
  const auto run_logged = [&](const char *command) {
    const outcome o = run_cli(joined(open_options(file), {"--log-file=" + log, "--log-level=4", command}), "pw\n",
                              nullptr);
    EXPECT_EQ(0, o.rc) << o.out << o.err;
    return o.out;
  };

  const std::string spend = run_logged("spendkey");
  EXPECT_EQ(test_node::fixture_spend_key_hex("alice"), value_of(spend, "secret")) << spend;
  EXPECT_EQ(public_hex_of(secret_from_hex(value_of(spend, "secret"))), value_of(spend, "public"));
  const std::string view = run_logged("viewkey");
  EXPECT_EQ(public_hex_of(secret_from_hex(value_of(view, "secret"))), value_of(view, "public"));
  const std::string words = seed_words_in(run_logged("seed"));
  ASSERT_EQ(24, std::count(words.begin(), words.end(), ' ')) << words;

  const std::string logged = read_file(log);
  ASSERT_FALSE(logged.empty());
  for (const std::string &secret : {value_of(spend, "secret"), value_of(view, "secret")})
    EXPECT_EQ(std::string::npos, logged.find(secret)) << "secret key in the log";
  // Any two neighbouring seed words would give the seed away.
  std::istringstream seed_words(words);
  std::vector<std::string> list{std::istream_iterator<std::string>(seed_words), std::istream_iterator<std::string>()};
  for (std::size_t i = 0; i + 1 < list.size(); ++i)
    EXPECT_EQ(std::string::npos, logged.find(list[i] + " " + list[i + 1])) << "seed words in the log";

  // The seed alone restores the same wallet.
  const std::string restored = tmp / "restored";
  const outcome r = run_cli(joined(offline_options(), {"--generate-new-wallet=" + restored, "--password=pw",
                                                       "--restore-deterministic-wallet", "--electrum-seed=" + words,
                                                       "--restore-height=0", "spendkey"}),
                            "\npw\n");
  ASSERT_EQ(0, r.rc) << r.out << r.err;
  EXPECT_EQ(value_of(spend, "public"), value_of(r.out, "public")) << r.out;
  const std::string restored_view =
      run_cli(joined(open_options(restored), {"viewkey"}), "pw\n").out;
  EXPECT_EQ(value_of(view, "public"), value_of(restored_view, "public"));
  EXPECT_EQ(value_of(view, "secret"), value_of(restored_view, "secret"));
}

TEST(shell_keys_program, the_password_for_viewkey_is_read_without_echo)
{
  scratch tmp;
  const std::string file = tmp / "w";
  const char *password = "Kestrel-7-Quartz";
  const outcome created =
      run_cli(joined(offline_options(), {"--generate-new-wallet=" + file, std::string("--password=") + password,
                                         "--mnemonic-language=English", "version"}));
  ASSERT_EQ(0, created.rc) << created.out << created.err;

  tmux_session s(cli(), joined(offline_options(), {"--wallet-file=" + file, std::string("--password=") + password,
                                                   "viewkey"}));
  ASSERT_TRUE(s.wait_for("Wallet password: ")) << s.capture();
  s.send_line(password);
  ASSERT_TRUE(s.wait_for("public: ")) << s.capture();
  EXPECT_EQ(0, s.wait_exit());
  const std::string screen = s.capture();
  EXPECT_NE(std::string::npos, screen.find("secret: ")) << screen;
  EXPECT_EQ(std::string::npos, screen.find(password)) << screen;
}

}  // namespace simplewallet_keys_test
