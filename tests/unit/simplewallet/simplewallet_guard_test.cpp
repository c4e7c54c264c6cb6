// The commands that read what the idle thread's refresh writes (transfers,
// subaddress tables, the block list, the ring database) hold the idle thread
// off while they do. The guard's exit leaves its mark: the RPC-payment check
// is made due, which nothing else in a shell without its idle thread does.
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "shell_test_io.h"
#include "listing_test_support.h"
#include "daemon_links.h"
#include "wallet_node_rig.h"

namespace simplewallet_guard_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

TEST(command_guard, commands_that_read_what_the_refresh_writes_take_it)
{
  shell_test::scratch_dir tmp;
  simple_wallet shell;
  simple_wallet_tester t(shell);
  std::unique_ptr<tools::wallet2> w(new tools::wallet2(cryptonote::TESTNET, 1, false));
  w->set_seed_language("English");
  w->generate(tmp.file("w"), "pw");
  // As the shell leaves a wallet it opened, but with no daemon to ask.
  w->m_is_initialized = true;
  w->set_offline(true);
  t.wallet_file() = w->get_wallet_file();
  t.wallet_slot() = std::move(w);

  // An incoming payment: show_transfer finds it in its first search.
  tools::wallet2::payment_details paid;
  paid.m_tx_hash = listing_test::hash_of(0x42);
  paid.m_amount = 5;
  paid.m_block_height = 1;
  t.wallet_slot()->m_payments.emplace(crypto::null_hash, paid);
  const std::string paid_txid = listing_test::hex(paid.m_tx_hash);
  t.wallet_slot()->enable_multisig(true);

  const std::string image(64, '1');
  const std::string no_rings = tmp.file("rings");
  std::ofstream(no_rings).close();
  struct case_t
  {
    std::vector<std::string> words;
    // What standard input holds, the password prompts' answers, for the
    // run with auto-refresh off and the one with it on.
    const char *input_off;
    const char *input_on;
  };
  const case_t cases[] = {
      {{"unspent_outputs"}, "", ""},
      {{"unspent_outputs", "1", "2"}, "", ""},
      {{"address"}, "", ""},
      {{"address", "all"}, "", ""},
      {{"address", "new", "x"}, "", ""},
      {{"show_qr_code"}, "", ""},
      {{"account", "new", "x"}, "", ""},
      {{"account", "switch", "0"}, "", ""},
      {{"account", "label", "0", "x"}, "", ""},
      {{"account", "tag", "t", "0"}, "", ""},
      {{"account", "tag_description", "t", "d"}, "", ""},
      {{"account", "untag", "0"}, "", ""},
      {{"show_transfer", paid_txid}, "", ""},
      // An mms subcommand past its argument checks; the second run answers
      // the question before starting over.
      {{"mms", "init", "2/3", "me", "BM-me"}, "", "y\n"},
      {{"status"}, "", ""},
      {{"frozen"}, "", ""},
      {{"mark_output_spent", "1/2"}, "", ""},
      {{"mark_output_unspent", "1/2"}, "", ""},
      {{"is_output_spent", "1/2"}, "", ""},
      {{"print_ring", image}, "", ""},
      {{"set_ring", image, "absolute", "1", "2"}, "", ""},
      {{"set_ring", no_rings}, "", ""},
      {{"unset_ring", image}, "", ""},
      {{"set", "subaddress-lookahead", "60:300"}, "pw\n", "pw\n"},
      // Leaving "decrypt" decrypts the keys in place, entering it encrypts
      // them: the idle thread's scan must not copy them halfway.
      {{"set", "ask-password", "action"}, "pw\n", "pw\n"},
      {{"set", "ask-password", "decrypt"}, "pw\n", "pw\n"},
      {{"password"}, "pw\nnew\nnew\n", "new\npw\npw\n"},
  };
  for (const case_t &c : cases)
  {
    for (bool on : {false, true})
    {
      t.set_auto_refresh_enabled(on);
      t.rpc_payment_checker().last_run_us = 12345;
      {
        shell_test::piped_stdin in(on ? c.input_on : c.input_off);
        shell_test::captured_stdout out;
        EXPECT_NO_THROW(shell.process_command(c.words)) << c.words[0];
      }
      EXPECT_EQ(0u, t.rpc_payment_checker().last_run_us) << c.words[0] << " " << c.words[1 % c.words.size()];
      EXPECT_EQ(on, t.auto_refresh_enabled()) << c.words[0];
      EXPECT_FALSE(t.suspend_rpc_payment_mining()) << c.words[0];
    }
  }
  // The password was changed, then changed back.
  EXPECT_TRUE(t.wallet_slot()->verify_password("pw"));
}

namespace
{
  // Runs `words` in `s` while the idle thread's refresh pass holds the idle
  // mutex. The pass runs once the command waits for the guard, or has ended
  // without it; `untouched` is what it returned. Returns what the command
  // printed.
  std::string run_beside_a_refresh_pass(listing_test::shell_with_wallet &s, const std::vector<std::string> &words,
                                        const std::function<bool(tools::wallet2 &)> &pass, bool &untouched)
  {
    std::atomic<bool> command_over{false};
    std::string printed;
    std::unique_lock<cryptonote::idle_mutex> refresh_pass(s.tester.idle());
    std::thread command([&] {
      shell_test::piped_stdin in("");
      printed = s.run(words);
      command_over.store(true);
    });
    // The guard says it is waiting before it takes the mutex.
    while (!s.tester.suspend_rpc_payment_mining() && !command_over.load())
      std::this_thread::yield();
    untouched = pass(*s.wallet);
    refresh_pass.unlock();
    command.join();
    return printed;
  }
}

// Taking the guard is not enough: it must come before the command's first
// read of what the refresh writes and before its first write. Each row runs
// its command while the idle thread's refresh pass holds the idle mutex; the
// pass starts once the command waits for the guard (or has ended without
// it), checks that the command has not yet touched the wallet, and writes
// what a refresh writes. What the command prints must then show that write.
TEST(command_guard, comes_before_the_commands_first_read_and_write)
{
  using listing_test::hash_of;
  const auto received = [](uint64_t amount) {
    tools::wallet2::transfer_details td;
    td.m_block_height = 1;
    td.m_amount = amount;
    td.m_spent = false;
    td.m_subaddr_index = {0, 0};
    return td;
  };
  const std::string paid_txid = listing_test::hex(hash_of(0x42));
  struct case_t
  {
    std::vector<std::string> words;
    // A tag the wallet has before the command.
    const char *tag;
    // The refresh pass: false when the command's work was already done.
    std::function<bool(tools::wallet2 &)> pass;
    std::string shown;
  };
  const case_t cases[] = {
      // The local height is the length of the block list.
      {{"status"}, nullptr,
       [](tools::wallet2 &w) {
         w.m_blockchain.push_back(hash_of(0x5a));
         return true;
       },
       "Refreshed 2/?, no daemon connected"},
      // The payment, and the local height its lock is counted from: mined
      // at 1, it unlocks at 11, 9 blocks above the new height 2.
      {{"show_transfer", paid_txid}, nullptr,
       [](tools::wallet2 &w) {
         tools::wallet2::payment_details pd;
         pd.m_tx_hash = hash_of(0x42);
         pd.m_amount = 5;
         pd.m_block_height = 1;
         w.m_payments.emplace(crypto::null_hash, pd);
         w.m_blockchain.push_back(hash_of(0x5a));
         return true;
       },
       // Only a payment found has its lock shown.
       "Locked: 9 blocks to unlock\n"},
      // An output received near the end of the lookahead brings a new account.
      {{"account", "switch", "1"}, nullptr,
       [](tools::wallet2 &w) {
         w.expand_subaddresses({1, 0});
         return true;
       },
       "Currently selected account: [1] "},
      {{"account", "new", "x"}, nullptr,
       [](tools::wallet2 &w) {
         const bool untouched = w.get_num_subaddress_accounts() == 1;
         w.expand_subaddresses({1, 0});
         return untouched;
       },
       // The refresh's account is 1, the new one 2 and the current one.
       " *       2 "},
      {{"account", "label", "0", "x"}, nullptr,
       [](tools::wallet2 &w) { return w.get_subaddress_label({0, 0}) != "x"; }, "x\n"},
      {{"account", "tag", "t", "0"}, nullptr,
       [&](tools::wallet2 &w) {
         const bool untouched = w.get_account_tags().first.empty();
         w.m_transfers.push_back(received(5));
         return untouched;
       },
       "0.000000000005"},
      {{"account", "untag", "0"}, "t",
       [&](tools::wallet2 &w) {
         const bool untouched = w.get_account_tags().second[0] == "t";
         w.m_transfers.push_back(received(5));
         return untouched;
       },
       "0.000000000005"},
      {{"account", "tag_description", "t", "d"}, "t",
       [&](tools::wallet2 &w) {
         const bool untouched = w.get_account_tags().first.at("t").empty();
         w.m_transfers.push_back(received(5));
         return untouched;
       },
       "0.000000000005"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.words[0] + " " + c.words[1 % c.words.size()]);
    listing_test::shell_with_wallet s(listing_test::bare_wallet(1));
    s.wallet->set_offline(true);
    s.wallet->m_is_initialized = true;
    if (c.tag)
      s.wallet->set_account_tag({0}, c.tag);

    bool untouched = false;
    const std::string printed = run_beside_a_refresh_pass(s, c.words, c.pass, untouched);
    EXPECT_TRUE(untouched);
    EXPECT_NE(std::string::npos, printed.find(c.shown)) << printed;
  }
}

// "index=all" sweeps every subaddress of the current account: the count is
// taken behind the guard, so subaddresses the refresh adds meanwhile, and
// the outputs it found on them, are swept too.
TEST(command_guard, sweep_all_of_every_index_counts_the_subaddresses_behind_it)
{
  wallet_node_test::fixture_node f;
  std::unique_ptr<tools::wallet2> w =
      wallet_node_test::synced_wallet(f.node, wallet_node_test::fixture_spend_key("alice"));
  w->m_is_initialized = true;
  w->ask_password(tools::wallet2::AskPasswordNever);
  ASSERT_EQ(1u, w->get_num_subaddresses(0));
  // As if the pass were finding these outputs on subaddress 1, which it
  // adds to the table.
  std::size_t moved = 0;
  for (tools::wallet2::transfer_details &td : w->m_transfers)
    if (td.m_subaddr_index.major == 0 && !td.m_spent)
    {
      td.m_subaddr_index.minor = 1;
      ++moved;
    }
  ASSERT_LT(0u, moved);
  listing_test::shell_with_wallet s(std::move(w));

  bool untouched = false;
  const std::string printed = run_beside_a_refresh_pass(
      s, {"sweep_all", "index=all", wallet_node_test::address_text(wallet_node_test::random_address())},
      [](tools::wallet2 &wallet) {
        // An output found on the last account's lookahead adds an account
        // as well: the table of accounts the count is read from grows.
        wallet.expand_subaddresses({0, 1});
        wallet.expand_subaddresses({static_cast<uint32_t>(wallet.get_num_subaddress_accounts()), 0});
        return true;
      },
      untouched);
  EXPECT_TRUE(untouched);
  EXPECT_NE(std::string::npos, printed.find("Spending from address index 1\n")) << printed;
  // Piped input ended at the question: nothing is sent.
  EXPECT_TRUE(wallet_node_test::sent_txs(f.client).empty());
}

}  // namespace simplewallet_guard_test
