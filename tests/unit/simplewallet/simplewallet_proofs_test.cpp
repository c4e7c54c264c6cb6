// The commands for transaction keys, payment, spend and reserve proofs and
// message signatures: in the shell object against the test node, with a
// sender S (alice) that paid a receiver R (bob) once on the chain and once in
// the pool.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base58.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cli_rig.h"
#include "hex.h"
#include "mlocker.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet2_proof_test_support.h"
#include "wallet_node_rig.h"

namespace simplewallet_proofs_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;
  using shell_test::piped_stdin;
  // The first key is the transaction's own secret key, the vector holds its additional ones, which
  // stays empty for a plain payment to standard addresses. The pairs below use the same layout as
  // the wallet's two key maps.
  typedef std::pair<crypto::secret_key, std::vector<crypto::secret_key>> tx_keys_t;

  std::string hex_of(const crypto::secret_key &key)
  {
    // Reads 32 bytes straight from the start of the key object and gives two digits a byte, so one
    // key is 64 characters of hex.
    return larch::to_hex::string(larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(&key), 32));
  }

  // Joins the keys with no separator, the transaction's own key first, which is the form the tx
  // key commands print and accept. One key plus two additional ones gives 64 * 3 = 192 characters,
  // and the order of the vector is kept.
  std::string hex_of(const tx_keys_t &keys)
  {
    std::string text = hex_of(keys.first);
    for (const crypto::secret_key &k : keys.second)
      text += hex_of(k);
    return text;
  }

  std::string read_text(const std::string &path)
  {
    // A file that cannot be opened yields an empty text and no error. The callers look for a proof
    // header at position 0, so a missing file fails their check instead of passing it.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
  }

  std::string upper(std::string s)
  {
    // The cast to unsigned char matters where char is signed: toupper is undefined for negative
    // values other than EOF. Digits pass through unchanged, so a hex text keeps its value and its
    // length.
    for (char &c : s)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  crypto::secret_key random_secret()
  {
    // Takes the secret half of a freshly generated pair, not 32 random bytes. Such a key is well
    // formed, so a command given its hex gets past the parsing and fails later, on the comparison
    // with the transaction.
    crypto::secret_key k;
    crypto::public_key ignored;
    crypto::generate_keys(ignored, k);
    return k;
  }

  using shell_test::in_scratch_dir;

  // Puts a ready wallet inside a shell object and runs single commands on it, keeping what they
  // print. It takes ownership of the wallet but leaves a plain pointer to it, so that tests can
  // change the wallet's state between two commands.
  struct shell_of
  {
    explicit shell_of(std::unique_ptr<tools::wallet2> w) : tester(shell)
    {
      w->m_is_initialized = true;
      // With the password question turned off, the commands run straight through; the input that
      // run() supplies is empty and could not answer one.
      w->ask_password(tools::wallet2::AskPasswordNever);
      // The pointer has to be taken before the move, which leaves w null. It stays valid
      // afterwards because only the ownership moves and the wallet object stays where it is.
      wallet = w.get();
      tester.wallet() = std::move(w);
    }

    // Passes the words on as already split, so an argument is not cut at spaces here. The result
    // of process_command goes to `handled` when the caller asks for it; a plain failure of a
    // command and a refusal differ in that flag as well as in the text.
    std::string run(const std::vector<std::string> &words, bool *handled = nullptr)
    {
      // Both redirections must be in place before the command starts and last until its text has
      // been taken. They are local, so each run starts with an empty capture.
      piped_stdin in("");
      captured_stdout cap;
      const bool r = shell.process_command(words);
      if (handled)
        *handled = r;
      return cap.text();
    }

    // The subaddress is the one with index {0, 1}, so it belongs to the same account as the main
    // address but is a different address text. The flag passed as true has it encoded as a
    // subaddress.
    std::string address(bool sub = false)
    {
      return sub ? proof_test::address_text(wallet->get_subaddress({0, 1}), true)
                 : proof_test::address_text(wallet->get_address());
    }

    // Declared before tester, because the constructor hands the shell to tester and members are
    // built in the order of their declaration.
    simple_wallet shell;
    simple_wallet_tester tester;
    tools::wallet2 *wallet = nullptr;
  };

  // S paid R one coin in a mined transaction and two in a pool one; S holds
  // the keys of both, as a wallet that built them would.
  struct paid_rig
  {
    paid_rig()
      : s(wallet_node_test::synced_fixture_wallet(f.node, "alice")),
        r(wallet_node_test::synced_fixture_wallet(f.node, "bob"))
    {
      // The blocks pay a third account, so mining a payment does not also add a reward to the
      // wallet of S or R.
      const cryptonote::account_public_address miner = third.get_keys().m_account_address;
      mined = proof_test::send(f, *s.wallet, proof_test::spendable(*s.wallet, 1, 2 * proof_test::coin),
                               {{r.wallet->get_address(), false, proof_test::coin}}, miner, 1, &mined_keys);
      // S has to see its first payment before it picks an output for the second. Without this
      // refresh spendable could offer the output that has just been spent.
      s.wallet->refresh(true);
      pooled = proof_test::send(f, *s.wallet, proof_test::spendable(*s.wallet, 1, 3 * proof_test::coin),
                                {{r.wallet->get_address(), false, 2 * proof_test::coin}}, miner, 0, &pooled_keys);
      // The second to last argument of the two sends is 1 for the mined payment and 0 for the pool
      // one. That is why the tests expect one confirmation for the first and the pool warning for
      // the second.
      for (const auto &k : {std::make_pair(mined, mined_keys), std::make_pair(pooled, pooled_keys)})
      {
        // get_tx_key looks the keys up by transaction id in these maps, so they are filled by hand
        // here. R gets no entries, and the tests rely on it having none at the start.
        s.wallet->m_tx_keys[k.first] = k.second.first;
        s.wallet->m_additional_tx_keys[k.first] = k.second.second;
      }
      // Both wallets catch up once more, so that S knows its pool spend and R knows what it was
      // sent before a test runs its first command.
      s.wallet->refresh(true);
      r.wallet->refresh(true);
    }

    // Has to stay the first member: s and r are synced from this node in the initializer list, and
    // as members are destroyed in reverse order, the node also outlives them.
    wallet_node_test::fixture_node f;
    cryptonote::account_base third = [] {
      cryptonote::account_base a;
      a.generate();
      return a;
    }();
    shell_of s, r;
    crypto::hash mined{}, pooled{};
    tx_keys_t mined_keys, pooled_keys;
    in_scratch_dir cwd;
  };

  std::string txid_text(const crypto::hash &h) { return proof_test::hex(h); }
  // The shell prints a transaction id between angle brackets in its result lines, while its
  // commands take the bare hex of txid_text.
  std::string bracketed(const crypto::hash &h) { return "<" + proof_test::hex(h) + ">"; }
}

TEST(proof_commands, get_set_and_check_tx_keys)
{
  paid_rig p;
  const std::string mined = txid_text(p.mined), key = hex_of(p.mined_keys);
  // Two lines, since the command adds the hint about subaddresses when none was passed. An
  // argument that is no address does not count as one, which the "for-the-books" row below shows
  // by storing the key all the same.
  const std::string disagree =
      "Error: Failed to store tx key: Given tx secret key doesn't agree with the tx public key in the blockchain\n"
      "Error: It could be because the transfer was to a subaddress. If this is the case, pass the subaddress last\n";
  const std::string stored = "Tx key successfully stored.\n";
  // A transaction to a standard address of R's and no subaddress has no
  // additional keys.
  ASSERT_TRUE(p.mined_keys.second.empty());
  // One key of 32 bytes. The rows below build their malformed texts from this length: a digit
  // short, a digit over, a key and almost another one, and 62 good digits followed by "zz".
  ASSERT_EQ(64u, key.size());

  // The rows share the two wallets and depend on their order. R has no key in the third row, fails
  // to store one in the following group, stores it with the "for-the-books" row and can print it
  // right after. Rows that move across that point change their result.
  struct case_t
  {
    shell_of *shell;
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {&p.s, {"get_tx_key", mined}, "Tx key: " + key + "\n"},
      {&p.s, {"get_tx_key", upper(mined)}, "Tx key: " + key + "\n"},
      {&p.r, {"get_tx_key", mined}, "Error: no tx keys found for this txid\n"},
      {&p.s, {"get_tx_key", mined.substr(1)}, "Error: failed to parse txid\n"},
      {&p.s, {"get_tx_key", mined + "0"}, "Error: failed to parse txid\n"},
      {&p.s, {"get_tx_key"}, "Error: usage: get_tx_key <txid>\n"},
      {&p.s, {"get_tx_key", mined, mined}, "Error: usage: get_tx_key <txid>\n"},

      {&p.r, {"set_tx_key", mined}, "Error: usage: set_tx_key <txid> <tx_key> [<subaddress>]\n"},
      {&p.r, {"set_tx_key", mined, key, "x", "y"}, "Error: usage: set_tx_key <txid> <tx_key> [<subaddress>]\n"},
      {&p.r, {"set_tx_key", mined, key.substr(1)}, "Error: failed to parse tx_key\n"},
      {&p.r, {"set_tx_key", mined, key + key.substr(1)}, "Error: failed to parse tx_key\n"},
      {&p.r, {"set_tx_key", mined, key + key + "0"}, "Error: failed to parse tx_key\n"},
      {&p.r, {"set_tx_key", mined, key.substr(0, 62) + "zz"}, "Error: failed to parse tx_key\n"},
      {&p.r, {"set_tx_key", "zz" + mined.substr(2), key}, "Error: failed to parse txid\n"},
      {&p.r, {"set_tx_key", mined, hex_of(random_secret())}, disagree},
      {&p.r, {"set_tx_key", mined, key, p.r.address()}, "Error: Last argument is an address, but not a subaddress\n"},
      {&p.r, {"set_tx_key", mined, key, "for-the-books"}, stored},
      {&p.r, {"get_tx_key", mined}, "Tx key: " + key + "\n"},
      {&p.r, {"set_tx_key", upper(mined), upper(key)}, stored},

      {&p.r, {"check_tx_key", mined, key}, "Error: usage: check_tx_key <txid> <txkey> <address>\n"},
      {&p.r, {"check_tx_key", mined, key.substr(1), p.r.address()}, "Error: failed to parse tx key\n"},
      {&p.r, {"check_tx_key", mined, key + "0", p.r.address()}, "Error: failed to parse tx key\n"},
      {&p.r, {"check_tx_key", mined.substr(1), key, p.r.address()}, "Error: failed to parse txid\n"},
      {&p.r, {"check_tx_key", mined, key, "nobody"}, "Error: failed to parse address\n"},
      {&p.s, {"check_tx_key", mined, key, p.r.address()},
       p.r.address() + " received 1.000000000000 in txid " + bracketed(p.mined) +
           "\nThis transaction has 1 confirmations\n"},
      {&p.s, {"check_tx_key", upper(mined), upper(key), p.r.address()},
       p.r.address() + " received 1.000000000000 in txid " + bracketed(p.mined) +
           "\nThis transaction has 1 confirmations\n"},
      {&p.s, {"check_tx_key", mined, key, p.r.address(true)},
       "Error: " + p.r.address(true) + " received nothing in txid " + bracketed(p.mined) + "\n"},
      {&p.r, {"check_tx_key", txid_text(p.pooled), hex_of(p.pooled_keys), p.r.address()},
       p.r.address() + " received 2.000000000000 in txid " + bracketed(p.pooled) +
           "\nWARNING: this transaction is not yet included in the blockchain!\n"},
  };
  for (const case_t &c : cases)
  {
    // Starts out false, so the check below proves that the shell reported the command as handled.
    // Usage and parse errors count as handled too; the refusals tested further down do not.
    bool handled = false;
    EXPECT_EQ(c.output, c.shell->run(c.words, &handled)) << c.words[0] << " " << c.words.size();
    EXPECT_TRUE(handled) << c.words[0];
  }
  // The key was stored last from an upper case text. Comparing the binary value shows that case
  // made no difference and that the rejected random key left nothing behind.
  EXPECT_EQ(p.mined_keys.first, p.r.wallet->m_tx_keys.at(p.mined));

  // The keys of a transaction with two additional keys, back to back.
  const crypto::hash other = crypto::cn_fast_hash("other", 5);
  // No such transaction exists on the chain, so the keys go into the maps directly. set_tx_key
  // would compare them with a transaction and refuse, while get_tx_key prints what the maps hold.
  const tx_keys_t three{random_secret(), {random_secret(), random_secret()}};
  p.s.wallet->m_tx_keys[other] = three.first;
  p.s.wallet->m_additional_tx_keys[other] = three.second;
  const std::string printed = p.s.run({"get_tx_key", txid_text(other)});
  EXPECT_EQ("Tx key: " + hex_of(three) + "\n", printed);
  // The 9 are the eight characters of "Tx key: " and the line feed, so the whole line has 201
  // characters and there is no room for a separator between the keys.
  EXPECT_EQ(192u + 9, printed.size());
  EXPECT_TRUE(std::regex_match(printed, std::regex("Tx key: [0-9a-f]{192}\n"))) << printed;
}

TEST(proof_commands, the_tx_key_text_is_the_keys_in_hex_held_in_locked_pages)
{
  crypto::secret_key tx_key, additional;
  // Bytes 0 to 31 in rising order show a swapped byte order, and the bytes below 16 show a dropped
  // leading zero: byte 5 must give "05". The additional key repeats one value, so where it starts
  // in the text is plain to see.
  for (unsigned i = 0; i < 32; ++i)
  {
    tx_key.data[i] = static_cast<unsigned char>(i);
    additional.data[i] = static_cast<unsigned char>(0xab);
  }
  const std::string tx_key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string additional_hex;
  for (unsigned i = 0; i < 32; ++i)
    additional_hex += "ab";
  struct case_t
  {
    std::vector<crypto::secret_key> additional;
    std::string hex;
  };
  const case_t cases[] = {
      {{}, tx_key_hex},
      {{additional, additional}, tx_key_hex + additional_hex + additional_hex},
  };
  for (const case_t &c : cases)
  {
    // Counted after the table has been built, so whatever the keys in it have registered is in the
    // number already and only the text's own registration shows as a difference.
    const std::size_t locked = larch::mlocker::locked_object_count();
    {
      // Lives in a block of its own so that its destructor runs before the second count. The text
      // does not grow in registrations with the keys: with no additional key or with two, it adds
      // exactly one.
      const cryptonote::tx_keys_text text(tx_key, c.additional);
      // Built from data and size, so the comparison covers the length the object claims and needs
      // no terminating zero.
      EXPECT_EQ(c.hex, std::string(text.data(), text.size()));
      // The text is a secret of its own, registered for as long as it lives.
      EXPECT_EQ(locked + 1, larch::mlocker::locked_object_count()) << c.additional.size();
    }
    // Back to the earlier number: the registration ends with the object. A text that stayed
    // registered would leave the count one too high here.
    EXPECT_EQ(locked, larch::mlocker::locked_object_count()) << c.additional.size();
  }
}

TEST(proof_commands, confirmations_print_whole_or_warn_when_unknown)
{
  paid_rig p;
  // The first value is 2 to the power of 40, which would print as 0 if it were cut to 32 bits. The
  // next is the largest number that is still printed, and the maximum itself stands for an unknown
  // count and gives the warning.
  struct case_t
  {
    uint64_t confirmations;
    const char *line;
  } cases[] = {
      {uint64_t(1) << 40, "This transaction has 1099511627776 confirmations"},
      {UINT64_MAX - 1, "This transaction has 18446744073709551614 confirmations"},
      {UINT64_MAX, "WARNING: failed to determine number of confirmations!"},
  };
  for (const case_t &c : cases)
  {
    // The node's reply is altered at one field, the confirmations of the first transaction listed.
    // The amount still comes from the real transaction, so the first output line is the same in
    // each row.
    wallet_node_test::override_params o;
    o.path = "/gettransactions";
    o.field = "txs.0.confirmations";
    o.value = c.confirmations;
    p.f.client.call("override", o);
    const std::string out = p.s.run({"check_tx_key", txid_text(p.mined), hex_of(p.mined_keys), p.r.address()});
    // The whole output is compared, so a warning printed together with a number would fail as
    // well.
    EXPECT_EQ(p.r.address() + " received 1.000000000000 in txid " + bracketed(p.mined) + "\n" + c.line + "\n", out);
  }
}

TEST(proof_commands, refusals_of_background_view_only_and_multisig_wallets)
{
  paid_rig p;
  const std::string txid = txid_text(p.mined);
  tools::wallet2 &w = *p.s.wallet;

  // The wallet underneath stays a full one with its keys; the shell's refusal depends on this flag
  // alone, and setting it is enough to test the refusal.
  w.m_is_background_wallet = true;
  // The arguments are valid, so no row can end in a usage or parse error first. The file m.txt
  // does not exist yet when "sign" runs here, which shows that the refusal comes before the file
  // is read.
  struct refused_t
  {
    std::vector<std::string> words;
    const char *action;
  } refused[] = {
      {{"get_tx_key", txid}, "cannot get tx key"},
      {{"set_tx_key", txid, hex_of(p.mined_keys)}, "cannot set tx key"},
      {{"get_tx_proof", txid, p.r.address()}, "cannot get tx proof"},
      {{"get_spend_proof", txid}, "cannot get spend proof"},
      {{"get_reserve_proof", "all"}, "cannot get reserve proof"},
      {{"sign", "m.txt"}, "cannot sign"},
  };
  for (const refused_t &c : refused)
  {
    // Starts out true, the opposite of the expected value. A refused command makes process_command
    // return false, unlike the errors of the other tests, and the last test on the shell object
    // shows what the console makes of that.
    bool handled = true;
    EXPECT_EQ(std::string("Error: background wallet ") + c.action + "\n", p.s.run(c.words, &handled));
    EXPECT_FALSE(handled) << c.words[0];
  }
  // Cleared before the other flag is set, so the next message can come only from the syncing
  // state.
  w.m_is_background_wallet = false;
  w.m_background_syncing = true;
  bool handled = true;
  EXPECT_EQ("Error: background syncing wallet cannot get tx key\n", p.s.run({"get_tx_key", txid}, &handled));
  EXPECT_FALSE(handled);
  w.m_background_syncing = false;

  const std::string msg = p.cwd.file("m.txt");
  // The stream is a temporary that is closed at the end of the statement, so the text is on disk
  // before a command opens the file.
  std::ofstream(msg) << "hello";
  // Here the flags decide alone: the same commands work on this wallet elsewhere in the tests.
  // Both flags come with each row since the two kinds of wallet have separate messages for signing
  // but share one for the reserve proof.
  struct case_t
  {
    bool watch_only, multisig;
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {true, false, {"get_spend_proof", txid}, "Error: wallet is watch-only and cannot generate the proof\n"},
      {true, false, {"get_reserve_proof", "all"}, "Error: The reserve proof can be generated only by a full wallet\n"},
      {false, true, {"get_reserve_proof", "1.5"}, "Error: The reserve proof can be generated only by a full wallet\n"},
      {true, false, {"sign", msg}, "Error: wallet is watch-only and cannot sign\n"},
      {false, true, {"sign", msg}, "Error: This wallet is multisig and cannot sign\n"},
  };
  for (const case_t &c : cases)
  {
    // Both flags are written for each row, so the state of one row does not carry over into the
    // next.
    w.m_watch_only = c.watch_only;
    w.m_multisig = c.multisig;
    EXPECT_EQ(c.output, p.s.run(c.words)) << c.words[0];
  }
  w.m_watch_only = false;
  w.m_multisig = false;
  // Neither the background refusals nor the watch-only and multisig errors may leave a proof file
  // behind, not even an empty one. The check stands at the end so that it covers both tables.
  EXPECT_FALSE(std::ifstream(p.cwd.file("corvan_spend_proof")).good());
  EXPECT_FALSE(std::ifstream(p.cwd.file("corvan_reserve_proof")).good());
}

TEST(proof_commands, payment_proofs_out_and_in)
{
  paid_rig p;
  const std::string mined = txid_text(p.mined), pooled = txid_text(p.pooled);
  // The command writes to a fixed name in the current folder, which is the scratch folder of the
  // rig. A later proof therefore replaces an earlier one, and the checks below must run while the
  // right one is there.
  const std::string file = p.cwd.file("corvan_tx_proof");
  const std::string received = p.r.address() + " received 1.000000000000 in txid " + bracketed(p.mined) + "\n";
  // The proof file is the bare proof text whatever the export format says.
  p.s.wallet->set_export_format(tools::wallet2::Ascii);
  // The message "m" becomes part of what is signed. The checker has to give the same one: the rows
  // below with "x" and with no message at all get a bad signature from the very same file.
  EXPECT_EQ("signature file saved to: corvan_tx_proof\n", p.s.run({"get_tx_proof", mined, p.r.address(), "m"}));
  const std::string proof = read_text(file);
  // Position 0 means that the file starts with the header, with nothing before it. S sent the
  // payment and holds its key, so it makes the outbound kind of proof.
  EXPECT_EQ(0u, proof.find("OutProofV2")) << proof;
  EXPECT_EQ(std::string::npos, proof.find('\n'));

  // A third party checks it.
  shell_of third(wallet_node_test::synced_fixture_wallet(p.f.node, "carol"));
  // The failing rows change one argument of the good call at a time, so the error shows which
  // check turned it down. No row writes a file, as the only get_tx_proof among them stops at its
  // usage text, so the proof of S stays in place.
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"check_tx_proof", mined, p.r.address(), "corvan_tx_proof", "m"},
       "Good signature\n" + received + "This transaction has 1 confirmations\n"},
      {{"check_tx_proof", mined, p.r.address(), "corvan_tx_proof", "x"}, "Error: Bad signature\n"},
      {{"check_tx_proof", mined, p.r.address(), "corvan_tx_proof"}, "Error: Bad signature\n"},
      {{"check_tx_proof", mined, p.r.address(), "missing"}, "Error: failed to load signature file\n"},
      {{"check_tx_proof", mined.substr(1), p.r.address(), "corvan_tx_proof", "m"}, "Error: failed to parse txid\n"},
      {{"check_tx_proof", mined, "nobody", "corvan_tx_proof", "m"}, "Error: failed to parse address\n"},
      {{"check_tx_proof", mined, p.r.address()},
       "Error: usage: check_tx_proof <txid> <address> <signature_file> [<message>]\n"},
      {{"get_tx_proof", mined}, "Error: usage: get_tx_proof <txid> <address> [<message>]\n"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.output, third.run(c.words)) << c.words[0] << " " << c.words.size();

  // R's own inbound proof of the pool transaction, made with its view key.
  EXPECT_EQ("signature file saved to: corvan_tx_proof\n", p.r.run({"get_tx_proof", pooled, p.r.address()}));
  EXPECT_EQ(0u, read_text(file).find("InProofV2"));
  EXPECT_EQ("Good signature\n" + p.r.address() + " received 2.000000000000 in txid " + bracketed(p.pooled) +
                "\nWARNING: this transaction is not yet included in the blockchain!\n",
            third.run({"check_tx_proof", pooled, p.r.address(), "corvan_tx_proof"}));

  // Without a daemon only the daemon check's reason is printed.
  p.f.node.stop();
  // The file does not exist either. Since the output speaks of the daemon and not of the signature
  // file, the connection is tested before the file is loaded.
  const std::string offline = third.run({"check_tx_proof", mined, p.r.address(), "missing"});
  EXPECT_EQ(0u, offline.find("Error: wallet failed to connect to daemon: ")) << offline;
  EXPECT_EQ(std::string::npos, offline.find("signature file")) << offline;
  const std::string no_key_check = third.run({"check_tx_key", mined, hex_of(p.mined_keys), p.r.address()});
  EXPECT_EQ(0u, no_key_check.find("Error: wallet failed to connect to daemon: ")) << no_key_check;
  // One line feed means that the command stopped after its error and added no second message or
  // result line.
  EXPECT_EQ(1, std::count(no_key_check.begin(), no_key_check.end(), '\n')) << no_key_check;
}

TEST(proof_commands, spend_proofs)
{
  paid_rig p;
  const std::string mined = txid_text(p.mined);
  // The command takes no address: a spend proof shows who made the transaction, not who was paid.
  // S can make it as the sender.
  EXPECT_EQ("signature file saved to: corvan_spend_proof\n", p.s.run({"get_spend_proof", mined, "m"}));
  EXPECT_EQ(0u, read_text(p.cwd.file("corvan_spend_proof")).find("SpendProofV1"));
  shell_of third(wallet_node_test::synced_fixture_wallet(p.f.node, "carol"));
  // As with payment proofs, the message is bound into the signature, so "other" fails on the file
  // made with "m". The checks run in a third wallet that took no part in the payment.
  struct case_t
  {
    shell_of *shell;
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {&third, {"check_spend_proof", mined, "corvan_spend_proof", "m"}, "Good signature\n"},
      {&third, {"check_spend_proof", mined, "corvan_spend_proof", "other"}, "Error: Bad signature\n"},
      {&third, {"check_spend_proof", mined, "missing", "m"}, "Error: failed to load signature file\n"},
      {&third, {"check_spend_proof", mined.substr(1), "corvan_spend_proof"}, "Error: failed to parse txid\n"},
      {&third, {"check_spend_proof", mined}, "Error: usage: check_spend_proof <txid> <signature_file> [<message>]\n"},
      {&p.s, {"get_spend_proof", mined, "m", "x"}, "Error: usage: get_spend_proof <txid> [<message>]\n"},
      {&p.s, {"get_spend_proof", mined.substr(1)}, "Error: failed to parse txid\n"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.output, c.shell->run(c.words)) << c.words[0] << " " << c.words.size();
}

namespace
{
  // Amounts in the smallest unit, so sums and differences can be compared exactly instead of as
  // decimal texts.
  struct reserve_t
  {
    uint64_t total = 0, spent = 0, unspent = 0;
  };

  // The amounts of a "Good signature -- total: ..." line, or nothing.
  bool read_reserve_line(const std::string &out, reserve_t &r)
  {
    // regex_match needs the whole output to be this one line; a warning before or after it makes
    // the function return false. The match refers to the characters of `out`, which the caller
    // keeps alive for the length of the call.
    std::smatch m;
    if (!std::regex_match(out, m,
                          std::regex("Good signature -- total: ([0-9.]+), spent: ([0-9.]+), unspent: ([0-9.]+)\n")))
      return false;
    // The three amounts are parsed in turn and the first failure ends the chain, which can leave r
    // partly filled. Callers therefore assert the result before they read a field. With twelve
    // decimals, "1.500000000000" becomes 1500000000000.
    return cryptonote::parse_amount(r.total, m[1]) && cryptonote::parse_amount(r.spent, m[2]) &&
           cryptonote::parse_amount(r.unspent, m[3]);
  }
}

TEST(proof_commands, reserve_proofs_count_what_was_spent_since)
{
  paid_rig p;
  shell_of third(wallet_node_test::synced_fixture_wallet(p.f.node, "carol"));
  const std::string s_address = p.s.address();

  EXPECT_EQ("signature file saved to: corvan_reserve_proof\n", p.s.run({"get_reserve_proof", "all"}));
  EXPECT_EQ(0u, read_text(p.cwd.file("corvan_reserve_proof")).find("ReserveProofV2"));
  reserve_t before;
  const std::string first = third.run({"check_reserve_proof", s_address, "corvan_reserve_proof"});
  ASSERT_TRUE(read_reserve_line(first, before)) << first;
  EXPECT_GT(before.total, 0u);
  // The three numbers come from separate places in the printed line, so this checks that they
  // agree with each other. Spent need not be zero here, and the later comparison uses the
  // difference from it.
  EXPECT_EQ(before.total - before.spent, before.unspent);

  // An output the proof holds is spent afterwards.
  const size_t index = proof_test::spendable(*p.s.wallet, 1).front();
  // Read before the send, from the same index that is passed on as the only input.
  const uint64_t amount = p.s.wallet->m_transfers[index].amount();
  // Only half goes to R, but an output is spent as a whole. For an output of 6 coins R would get
  // 3, and the proof's spent sum must still rise by 6, as the change is a new output that the old
  // proof does not know.
  proof_test::send(p.f, *p.s.wallet, {index}, {{p.r.wallet->get_address(), false, amount / 2}},
                   p.third.get_keys().m_account_address, 1);
  reserve_t after;
  const std::string second = third.run({"check_reserve_proof", s_address, "corvan_reserve_proof"});
  ASSERT_TRUE(read_reserve_line(second, after)) << second;
  // The same file is checked a second time. The total is fixed by the outputs in the proof, while
  // the spent part follows the chain at the time of the check.
  EXPECT_EQ(before.total, after.total);
  EXPECT_EQ(before.spent + amount, after.spent);
  EXPECT_EQ(after.total - after.spent, after.unspent);

  // Overwrites the proof over "all" with one for an amount and with a message. That is why the
  // first row below, which repeats the earlier call without a message, now gets a bad signature.
  EXPECT_EQ("signature file saved to: corvan_reserve_proof\n", p.s.run({"get_reserve_proof", "1.5", "msg"}));
  // The subaddress row names a file that does not exist and still gets the message about the
  // address, so the address is judged before the file is loaded. The amount "1.5.2" fails in
  // parsing, before a proof is made, and leaves the file as it was.
  struct case_t
  {
    shell_of *shell;
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {&third, {"check_reserve_proof", s_address, "corvan_reserve_proof"}, "Error: Bad signature\n"},
      // The wallet's own reason, without a prefix.
      {&third, {"check_reserve_proof", p.r.address(), "corvan_reserve_proof", "msg"},
       "Error: The given address isn't found in the proof\n"},
      {&third, {"check_reserve_proof", p.s.address(true), "missing"}, "Error: Address must not be a subaddress\n"},
      {&third, {"check_reserve_proof", s_address, "missing"}, "Error: failed to load signature file\n"},
      {&third, {"check_reserve_proof", "nobody", "corvan_reserve_proof"}, "Error: failed to parse address\n"},
      {&third, {"check_reserve_proof", s_address},
       "Error: usage: check_reserve_proof <address> <signature_file> [<message>]\n"},
      {&p.s, {"get_reserve_proof", "1.5.2"}, "Error: amount is wrong: 1.5.2\n"},
      {&p.s, {"get_reserve_proof"}, "Error: usage: get_reserve_proof (all|<amount>) [<message>]\n"},
      {&p.s, {"get_reserve_proof", "all", "m", "x"}, "Error: usage: get_reserve_proof (all|<amount>) [<message>]\n"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.output, c.shell->run(c.words)) << c.words[0] << " " << c.words.size();
  reserve_t least;
  const std::string with_message = third.run({"check_reserve_proof", s_address, "corvan_reserve_proof", "msg"});
  ASSERT_TRUE(read_reserve_line(with_message, least)) << with_message;
  // At least 1.5 coins and not exactly that, because a proof is made of whole outputs: outputs of
  // 1 and 2 coins would give 3. Multiplying before dividing keeps the half in integer arithmetic.
  EXPECT_GE(least.total, proof_test::coin * 3 / 2);
  EXPECT_EQ(least.total - least.spent, least.unspent);
}

TEST(proof_commands, sign_and_verify_a_file)
{
  wallet_node_test::fixture_node f;
  shell_of s(wallet_node_test::synced_fixture_wallet(f.node, "alice"));
  in_scratch_dir cwd;
  const std::string message = "pay to the order of bob";
  const std::string file = cwd.file("m.txt");
  // Written without a line feed at the end. The old style signature below hashes the message
  // string itself, so file and string must have the same bytes.
  std::ofstream(file) << message;
  const std::string main_address = s.address();
  const std::string sub_12 = proof_test::address_text(s.wallet->get_subaddress({1, 2}), true);
  // Drops the line feed so that the signature can be passed on as a single word. An error text
  // would come back in the same way and then fail in the verify rows.
  const auto signature = [&s](const std::vector<std::string> &words) {
    std::string out = s.run(words);
    if (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  };

  const std::string plain = signature({"sign", file});
  EXPECT_TRUE(std::regex_match(plain, std::regex("SigV2[1-9A-HJ-NP-Za-km-z]{88}"))) << plain;
  // The index and the key option may come in either order; both signatures must verify for the
  // same subaddress with the view key.
  const std::string view_a = signature({"sign", "1,2", "--view", file});
  const std::string view_b = signature({"sign", "--view", "1,2", file});
  // The third number is ignored: the signature verifies for the subaddress {1, 2}.
  const std::string spend_12 = signature({"sign", "1,2,3", file});
  // When both options are given the last one counts, so this verifies with the spend key. Adding
  // an index as well makes one word too many, and the table below expects the usage text for that.
  const std::string overridden = signature({"sign", "--view", "--spend", file});

  // A version-1 signature by the main address's view key, over the plain hash.
  const crypto::hash plain_hash = crypto::cn_fast_hash(message.data(), message.size());
  // The key pair is taken from the wallet itself, since the sign command makes the newer format
  // and the older one has to be put together by hand.
  const cryptonote::account_keys &keys = s.wallet->get_account().get_keys();
  crypto::signature old{};
  crypto::generate_signature(plain_hash, keys.m_account_address.m_view_public_key, keys.m_view_secret_key, old);
  // The raw bytes of the signature are encoded and put behind the older header. The verify command
  // tells the two formats apart by it and says so in its result line.
  const std::string v1 = "SigV1" + tools::base58::encode(std::string(reinterpret_cast<const char *>(&old), sizeof(old)));

  // A signature holds for one address: the plain one fails for the subaddress, and the one made
  // for {1, 2} fails for the main address. A lone "1" has no comma and so is taken neither as an
  // index nor as a key option.
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"verify", file, main_address, plain}, "Good signature from " + main_address + " with spend key\n"},
      {{"verify", file, sub_12, view_a}, "Good signature from " + sub_12 + " with view key\n"},
      {{"verify", file, sub_12, view_b}, "Good signature from " + sub_12 + " with view key\n"},
      {{"verify", file, sub_12, spend_12}, "Good signature from " + sub_12 + " with spend key\n"},
      {{"verify", file, main_address, overridden}, "Good signature from " + main_address + " with spend key\n"},
      {{"verify", file, main_address, v1},
       "Good signature from " + main_address + " (using old signature algorithm) with view key\n"},
      {{"verify", file, sub_12, plain}, "Error: Bad signature from " + sub_12 + "\n"},
      {{"verify", file, main_address, view_a}, "Error: Bad signature from " + main_address + "\n"},
      {{"verify", cwd.file("none"), main_address, plain}, "Error: failed to read file " + cwd.file("none") + "\n"},
      {{"verify", file, "nobody", plain}, "Error: failed to parse address\n"},
      {{"verify", file, main_address}, "Error: usage: verify <filename> <address> <signature>\n"},
      {{"sign", cwd.file("none")}, "Error: failed to read file " + cwd.file("none") + "\n"},
      {{"sign", "x", file}, "Error: Invalid subaddress index format, and not a signature type: x\n"},
      {{"sign", "1", file}, "Error: Invalid subaddress index format, and not a signature type: 1\n"},
      {{"sign", "1,2", "--view", "--spend", file},
       "Error: usage: sign [<account_index>,<address_index>] [--spend|--view] <filename>\n"},
      {{"sign"}, "Error: usage: sign [<account_index>,<address_index>] [--spend|--view] <filename>\n"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.output, s.run(c.words)) << c.words[0] << " " << c.words.size();
}

TEST(proof_commands, are_registered_with_their_usage_texts)
{
  // No wallet is loaded, as the help comes from the commands' registration alone.
  simple_wallet shell;
  // The usage texts are written out here instead of taken from the shell, so a changed argument
  // list must be changed in both places. They are the same texts that the usage errors in the
  // tests above show.
  struct case_t
  {
    const char *name;
    const char *usage;
  } cases[] = {
      {"get_tx_key", "get_tx_key <txid>"},
      {"set_tx_key", "set_tx_key <txid> <tx_key> [<subaddress>]"},
      {"check_tx_key", "check_tx_key <txid> <txkey> <address>"},
      {"get_tx_proof", "get_tx_proof <txid> <address> [<message>]"},
      {"check_tx_proof", "check_tx_proof <txid> <address> <signature_file> [<message>]"},
      {"get_spend_proof", "get_spend_proof <txid> [<message>]"},
      {"check_spend_proof", "check_spend_proof <txid> <signature_file> [<message>]"},
      {"get_reserve_proof", "get_reserve_proof (all|<amount>) [<message>]"},
      {"check_reserve_proof", "check_reserve_proof <address> <signature_file> [<message>]"},
      {"sign", "sign [<account_index>,<address_index>] [--spend|--view] <filename>"},
      {"verify", "verify <filename> <address> <signature>"},
  };
  for (const case_t &c : cases)
  {
    const std::string help = shell.command_help_text({c.name});
    // Position 0 fixes the start of the help text, with the usage line, the blank line and the
    // heading of the description. What the description says is left open, except for the sentence
    // checked after the loop.
    EXPECT_EQ(0u, help.find(std::string("Command usage: \n  ") + c.usage + "\n\nCommand description: \n  "))
        << help;
  }
  EXPECT_NE(std::string::npos,
            shell.command_help_text({"get_reserve_proof"})
                .find("If 'all' is specified, you prove the entire sum of all of your existing accounts' balances.\n"));
}

TEST(proof_commands, a_background_refusal_reaches_the_console_as_an_unknown_command)
{
  // This wallet needs no node: its keys are generated in memory and the refusal comes before the
  // wallet would be asked for anything on a chain. The lambda prepares it before shell_of takes it
  // over.
  shell_of s([] {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(cryptonote::TESTNET, 1, true));
    w->m_account.generate();
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    // Gives the wallet the start of a chain of its own, since it is never synced from a node.
    w->setup_new_blockchain();
    w->m_is_background_wallet = true;
    return w;
  }());
  // 64 hex digits form a well formed transaction id, so the error cannot be about the argument.
  const std::string line = "get_tx_key " + std::string(64, 'a');
  piped_stdin in(line + "\n");
  captured_stdout cap;
  // Works through the piped input as if it were typed, here a single command, and comes back when
  // the input ends.
  s.tester.run_console();
  const std::string out = cap.text();
  const std::size_t refused = out.find("Error: background wallet cannot get tx key\n");
  ASSERT_NE(std::string::npos, refused) << out;
  // Searched from the place of the refusal on, so the order counts too. A command that returns
  // false is reported by the console as unknown, with the full line that was entered, even though
  // it has printed its own reason already.
  EXPECT_NE(std::string::npos, out.find("unknown command: " + line + "\n", refused)) << out;
}

// ---- the wallet program on a pipe and in a terminal

namespace
{
  using cli_test::contains;

  // S and R as wallet files of the program, S asking the password for
  // every action that needs a key; the transactions made in the process.
  struct program_rig
  {
    // options is built from the running node, so f has to be declared before it. The scratch
    // folder and the other members exist by the time the body runs.
    program_rig() : options(cli_test::node_options(f.node))
    {
      cli_test::restore_fixture_wallet(options, "alice", dir / "S");
      cli_test::restore_fixture_wallet(options, "bob", dir / "R");
      // The settings differ on purpose: the scripts for S have to answer password questions, and
      // those for R have none to answer.
      settle(dir / "S", "1");
      settle(dir / "R", "0");
      dir.write("m.txt", "pay to the order of bob");

      // These are separate wallets with the same keys as the program's files, held in this
      // process. What they send is visible to the program through the node, but the transaction
      // keys stay here until a test passes them on with set_tx_key.
      std::unique_ptr<tools::wallet2> s = wallet_node_test::synced_fixture_wallet(f.node, "alice");
      std::unique_ptr<tools::wallet2> r = wallet_node_test::synced_fixture_wallet(f.node, "bob");
      r_address = proof_test::address_text(r->get_address());
      r_sub = proof_test::address_text(r->get_subaddress({0, 1}), true);
      s_address = proof_test::address_text(s->get_address());
      cryptonote::account_base miner;
      miner.generate();
      const auto &m = miner.get_keys().m_account_address;
      other_address = proof_test::address_text(m);
      mined = proof_test::send(f, *s, proof_test::spendable(*s, 1, 2 * proof_test::coin),
                               {{r->get_address(), false, proof_test::coin}}, m, 1, &mined_keys);
      // The refresh after each payment that is mined lets S pick its next input from outputs that
      // are still unspent.
      s->refresh(true);
      // Pays a subaddress and a standard address together, which makes the transaction carry
      // additional keys, unlike the other two. It is mined in a block of its own, on top of the
      // one with the first payment.
      split = proof_test::send(f, *s, proof_test::spendable(*s, 1, 2 * proof_test::coin),
                               {{r->get_subaddress({0, 1}), true, proof_test::coin / 2},
                                {r->get_address(), false, proof_test::coin / 4}},
                               m, 1, &split_keys);
      s->refresh(true);
      pooled = proof_test::send(f, *s, proof_test::spendable(*s, 1, 3 * proof_test::coin),
                                {{r->get_address(), false, 2 * proof_test::coin}}, m, 0, &pooled_keys);
    }

    // Runs the program once, offline, to store the setting in the wallet file. The input lines
    // have to follow the program's questions in their order, so a new question at the start would
    // need a line here as well.
    void settle(const std::string &file, const char *ask_password)
    {
      const cli_test::outcome o =
          cli_test::run_cli(cli_test::joined(cli_test::offline_options(), {"--wallet-file=" + file, "--password=pw"}),
                            std::string("n\nset ask-password ") + ask_password + "\npw\nexit\n");
      // Throws because it is called from a constructor: an assertion would only leave this
      // function, and the test would go on with a wallet that has the wrong setting.
      if (o.rc != 0)
        throw std::runtime_error("settling " + file + " failed:\n" + o.out + o.err);
    }

    // The program on wallet `name`, in the scratch folder, logging to its
    // log. A word that is no address goes to the OpenAlias lookup: a run
    // that types one has no network at all (`isolated`, offline).
    cli_test::outcome run(const std::string &name, const std::string &input, bool online = true,
                          bool isolated = false)
    {
      // The shell takes the word after its script as $0, here the folder, and the rest as "$@",
      // here the program and its arguments. So file names in commands are relative to the folder,
      // no path needs quoting, and exec makes the exit code that of the program itself.
      std::vector<std::string> args{"-c", "cd \"$0\" && exec \"$@\"", dir.str(), cli_test::cli()};
      // unshare starts the same shell in a network namespace of its own, which has no way out. The
      // -r maps the user to root in a new user namespace, which is what allows an ordinary user to
      // create the other one.
      if (isolated)
        args = {"-rn", "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.str(), cli_test::cli()};
      for (const std::string &o : online ? options : cli_test::offline_options())
        args.push_back(o);
      args.push_back("--wallet-file=" + (dir / name));
      args.push_back("--password=pw");
      // The detailed level is there for the search for secrets in the log: the more the program
      // writes, the more a missing key proves. The runs that settle the wallets do not name this
      // file.
      args.push_back("--log-file=" + (dir / "cli.log"));
      args.push_back("--log-level=4");
      return cli_test::run_program(isolated ? "/usr/bin/unshare" : "/bin/sh", args, input, nullptr);
    }

    // The node comes first so that it is running before the options are made from it and is still
    // there while the other members are destroyed.
    wallet_node_test::fixture_node f;
    std::vector<std::string> options;
    cli_test::scratch dir;
    std::string r_address, r_sub, s_address, other_address;
    crypto::hash mined{}, split{}, pooled{};
    tx_keys_t mined_keys, split_keys, pooled_keys;
  };

  // Where `part` ends, searched from `from`; npos when it is missing, and
  // npos stays npos, so a chain of calls checks the order of the parts.
  std::size_t after(const std::string &text, const std::string &part, std::size_t from = 0)
  {
    // A search that starts at npos finds nothing, so a failure earlier in a chain carries through
    // to its end. In "a b c" the call for "b" gives 3, and a following call for "a" from 3 gives
    // npos although "a" is in the text.
    const std::size_t at = text.find(part, from);
    return at == std::string::npos ? std::string::npos : at + part.size();
  }
}

TEST(proof_commands_program, keys_proofs_and_signatures_on_a_pipe_with_nothing_secret_logged)
{
  program_rig p;
  const std::string mined = txid_text(p.mined), split = txid_text(p.split), pooled = txid_text(p.pooled);
  const std::string key = hex_of(p.mined_keys), split_key = hex_of(p.split_keys);
  // One additional key for each output: the two payments and the change. The test depends on a key
  // text made of several keys, so it stops here if the transaction was built otherwise.
  ASSERT_EQ(3u, p.split_keys.second.size());

  // S holds no keys of transactions built outside the program until it is
  // given them.
  const cli_test::outcome s = p.run("S", "set_tx_key " + mined + " " + key + "\n" +
                                             "set_tx_key " + split + " " + split_key + "\n" +
                                             "get_tx_key " + mined + "\npw\n" +
                                             "get_tx_key " + split + "\npw\n" +
                                             "get_tx_key " + pooled + "\npw\n" +
                                             "get_tx_key " + mined.substr(1) + "\n" +
                                             "get_tx_proof " + mined + " " + p.r_address + " m\npw\n" +
                                             "get_spend_proof " + mined + "\npw\n" +
                                             "check_spend_proof " + mined + " corvan_spend_proof\n" +
                                             "check_spend_proof " + mined + " corvan_spend_proof other\n" +
                                             "sign m.txt\npw\n" +
                                             "get_reserve_proof all\npw\n" +
                                             "check_reserve_proof " + p.s_address + " corvan_reserve_proof\n" +
                                             "get_reserve_proof 1.5.2\n" +
                                             "exit\n");
  // The script has a pw line after each get or sign command with readable arguments and none after
  // set_tx_key, the checks or the two malformed calls. The lines must match the questions, since a
  // surplus or missing one would shift the rest of the input.
  EXPECT_EQ(0, s.rc) << s.out << s.err;
  EXPECT_TRUE(contains(s.out, "Tx key: " + key + "\n")) << s.out;
  EXPECT_TRUE(contains(s.out, "Tx key: " + split_key + "\n")) << s.out;
  // Four keys of 64 digits, the transaction's own and three additional ones. It shows that the
  // line found above held the complete set.
  EXPECT_EQ(256u, split_key.size());
  EXPECT_TRUE(contains(s.out, "Error: no tx keys found for this txid\n")) << s.out;
  EXPECT_TRUE(contains(s.out, "Error: failed to parse txid\n")) << s.out;
  EXPECT_TRUE(contains(s.out, "signature file saved to: corvan_tx_proof\n")) << s.out;
  EXPECT_TRUE(contains(s.out, "signature file saved to: corvan_spend_proof\n")) << s.out;
  EXPECT_TRUE(contains(s.out, "Good signature\n")) << s.out;
  EXPECT_TRUE(contains(s.out, "Error: Bad signature\n")) << s.out;
  EXPECT_TRUE(contains(s.out, "signature file saved to: corvan_reserve_proof\n")) << s.out;
  // The pool spend built outside the program is news to S: its output is
  // in the proof and counts as spent.
  std::smatch reserve_line;
  // A search this time, not a match of the whole text, because the output holds the whole session.
  // The part that is found includes its line feed, as read_reserve_line requires.
  ASSERT_TRUE(std::regex_search(s.out, reserve_line, std::regex("Good signature -- total: [^\n]*\n"))) << s.out;
  reserve_t reserve;
  ASSERT_TRUE(read_reserve_line(reserve_line[0], reserve)) << reserve_line[0];
  EXPECT_GT(reserve.spent, 0u);
  EXPECT_EQ(reserve.total - reserve.spent, reserve.unspent);
  EXPECT_TRUE(contains(s.out, "Error: amount is wrong: 1.5.2\n")) << s.out;
  std::smatch signed_line;
  ASSERT_TRUE(std::regex_search(s.out, signed_line, std::regex("(SigV2[1-9A-HJ-NP-Za-km-z]{88})\n"))) << s.out;
  // Copied out of the session because the run of R has to verify the very signature that S
  // printed.
  const std::string signature = signed_line[1];
  // Read before the run of R, which first checks this file and later overwrites it with a proof of
  // its own.
  const std::string proof = read_text(p.dir / "corvan_tx_proof");
  EXPECT_EQ(0u, proof.find("OutProofV2")) << proof;

  // The block of the split transaction is the second confirmation.
  const std::string received = p.r_address + " received 1.000000000000 in txid " + bracketed(p.mined) + "\n";
  // The steps depend on their order. A rejected random key comes between two good ones, and the
  // proof left by S is checked before get_tx_proof replaces it. R was settled not to ask for the
  // password, so its script contains none.
  const cli_test::outcome r = p.run("R", "set_tx_key " + mined + " " + key + "\n" +
                                             "set_tx_key " + mined + " " + hex_of(random_secret()) + "\n" +
                                             "set_tx_key " + mined + " " + key + " " + p.r_address + "\n" +
                                             "set_tx_key " + mined + " " + key + "\n" +
                                             "set_tx_key " + mined + " " + key + key.substr(1) + "\n" +
                                             "check_tx_key " + mined + " " + upper(key) + " " + p.r_address + "\n" +
                                             "check_tx_key " + pooled + " " + hex_of(p.pooled_keys) + " " +
                                             p.r_address + "\n" +
                                             "check_tx_key " + mined + " " + key + " " + p.other_address + "\n" +
                                             "check_tx_proof " + mined + " " + p.r_address + " corvan_tx_proof m\n" +
                                             "check_tx_proof " + mined + " " + p.r_address + " corvan_tx_proof x\n" +
                                             "check_tx_proof " + mined + " " + p.r_address + " missing m\n" +
                                             "get_tx_proof " + pooled + " " + p.r_address + "\n" +
                                             "check_tx_proof " + pooled + " " + p.r_address + " corvan_tx_proof\n" +
                                             "verify m.txt " + p.s_address + " " + signature + "\n" +
                                             "verify m.txt " + p.r_address + " " + signature + "\n" +
                                             "verify none.txt " + p.s_address + " " + signature + "\n" +
                                             "check_reserve_proof " + p.r_sub + " missing\n" +
                                             "exit\n");
  EXPECT_EQ(0, r.rc) << r.out << r.err;
  const std::string &o = r.out;
  // Each call continues where the part before it ended, so texts that occur more than once, like
  // the stored line and the bad signature, are matched to their own command. A missing part turns
  // `at` into npos for good, and the single check at the end is enough.
  std::size_t at = after(o, "Tx key successfully stored.\n");
  at = after(o, "Error: Failed to store tx key: Given tx secret key doesn't agree with the tx public key in the "
                "blockchain\nError: It could be because the transfer was to a subaddress. If this is the case, pass "
                "the subaddress last\n", at);
  at = after(o, "Error: Last argument is an address, but not a subaddress\n", at);
  at = after(o, "Tx key successfully stored.\n", at);
  at = after(o, "Error: failed to parse tx_key\n", at);
  // The key was typed in upper case here, so this line also shows that the program on a pipe
  // accepts both cases.
  at = after(o, received + "This transaction has 2 confirmations\n", at);
  at = after(o, p.r_address + " received 2.000000000000 in txid " + bracketed(p.pooled) +
                    "\nWARNING: this transaction is not yet included in the blockchain!\n", at);
  at = after(o, "Error: " + p.other_address + " received nothing in txid " + bracketed(p.mined) + "\n", at);
  at = after(o, "Good signature\n" + received + "This transaction has 2 confirmations\n", at);
  at = after(o, "Error: Bad signature\n", at);
  at = after(o, "Error: failed to load signature file\n", at);
  at = after(o, "signature file saved to: corvan_tx_proof\n", at);
  at = after(o, "Good signature\n" + p.r_address + " received 2.000000000000 in txid " + bracketed(p.pooled) +
                    "\nWARNING: this transaction is not yet included in the blockchain!\n", at);
  at = after(o, "Good signature from " + p.s_address + " with spend key\n", at);
  at = after(o, "Error: Bad signature from " + p.r_address + "\n", at);
  at = after(o, "Error: failed to read file none.txt\n", at);
  at = after(o, "Error: Address must not be a subaddress\n", at);
  EXPECT_NE(std::string::npos, at) << o;

  // Offline, the key check says only why there is no daemon.
  const cli_test::outcome offline =
      p.run("R", "check_tx_key " + mined + " " + key + " " + p.r_address + "\nexit\n", false);
  EXPECT_TRUE(contains(offline.out, "Error: wallet failed to connect to daemon, because it is set to offline mode\n"))
      << offline.out;
  // No amount may be claimed for a payment that could not be looked up.
  EXPECT_FALSE(contains(offline.out, "received")) << offline.out;

  // Words that are no address, without a network: set_tx_key goes on
  // without a subaddress (the store then fails for want of the daemon, and
  // the hint shows none was taken); verify cannot read an address.
  const cli_test::outcome names = p.run("R", "set_tx_key " + mined + " " + key + " for-the-books\n" +
                                                  "verify m.txt nobody " + signature + "\nexit\n",
                                        false, true);
  EXPECT_EQ(0, names.rc) << names.out << names.err;
  // The reason after the colon is left out of the check; the hint in the next step is the part
  // that matters, as it is printed when no subaddress was taken from the arguments.
  at = after(names.out, "Error: Failed to store tx key: ");
  at = after(names.out, "Error: It could be because the transfer was to a subaddress. If this is the case, pass "
                        "the subaddress last\n", at);
  at = after(names.out, "Error: failed to parse address\n", at);
  EXPECT_NE(std::string::npos, at) << names.out;

  // Read after the last run, when the keys have gone through both wallets as arguments and as
  // output.
  const std::string logged = read_text(p.dir / "cli.log");
  // The writers' lines do reach the log: the keys' absence means something.
  EXPECT_TRUE(contains(logged, "Tx key successfully stored.")) << logged;
  ASSERT_FALSE(logged.empty());
  // The keys are listed in the forms in which they were typed, so key stands there in upper case
  // too. The spend keys of both fixture wallets were not typed in these runs, but the program
  // holds them in memory.
  const std::string secrets[] = {key, upper(key), split_key, hex_of(p.pooled_keys),
                                 test_node::fixture_spend_key_hex("alice"), test_node::fixture_spend_key_hex("bob")};
  // Just the first 64 digits are searched, that is, one key. For split_key this also finds a log
  // line that holds the first key alone, without the three that follow it.
  for (const std::string &secret : secrets)
    EXPECT_FALSE(contains(logged, secret.substr(0, 64))) << "a secret key in the log";
  // The word boundaries keep longer words that contain the two letters from matching. A logged
  // command line with "--password=pw" would match, and so would a prompt with the answer on the
  // same line.
  EXPECT_FALSE(std::regex_search(logged, std::regex("password[^\n]*\\bpw\\b"))) << "the password in the log";
}

TEST(proof_commands_program, the_password_for_get_tx_key_is_read_without_echo)
{
  program_rig p;
  const std::string mined = txid_text(p.mined), key = hex_of(p.mined_keys);
  // The wallet file of S has no transaction keys yet. This run stores one and leaves through exit,
  // and the run in the terminal below finds it in the file.
  const cli_test::outcome given = p.run("S", "set_tx_key " + mined + " " + key + "\nexit\n");
  ASSERT_TRUE(contains(given.out, "Tx key successfully stored.\n")) << given.out;

  const char *password = "pw";
  // A real terminal is needed, because on a pipe there is no echo to switch off. The command
  // stands among the program's arguments, so the program runs it and ends by itself. The password
  // argument opens the wallet, but S still asks again before it shows a key.
  cli_test::tmux_session s(cli_test::cli(), cli_test::joined(p.options, {"--wallet-file=" + (p.dir / "S"),
                                                                         "--password=pw", "get_tx_key", mined}));
  ASSERT_TRUE(s.wait_for("Wallet password: ")) << s.capture();
  // Remembered as the point from which the screen is searched at the end, so text shown before the
  // prompt cannot disturb the result.
  const std::size_t prompt = s.capture().find("Wallet password: ");
  s.send_line(password);
  ASSERT_TRUE(s.wait_for("Tx key: " + key)) << s.capture();
  // A success line, in the console's own colour like every other.
  const std::string styled = s.capture_styled();
  EXPECT_TRUE(cli_test::shown_uncoloured(styled, "Tx key: " + key)) << styled;
  EXPECT_EQ(0, s.wait_exit());
  const std::string screen = s.capture();
  // Covers the typed answer and what follows it. The key printed there cannot match by chance,
  // since hex digits contain neither of the two letters.
  EXPECT_EQ(std::string::npos, screen.find(password, prompt)) << screen;
}

}  // namespace simplewallet_proofs_test
