// The commands that read what the idle thread's refresh writes (transfers,
// subaddress tables, the block list, the ring database) hold the idle thread
// off while they do. The guard's exit leaves its mark: the RPC-payment check
// is made due, which nothing else in a shell without its idle thread does.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "shell_test_io.h"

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
      EXPECT_EQ(0u, t.rpc_payment_checker().last_run_us) << c.words[0] << " " << c.words.size();
      EXPECT_EQ(on, t.auto_refresh_enabled()) << c.words[0];
      EXPECT_FALSE(t.suspend_rpc_payment_mining()) << c.words[0];
    }
  }
  // The password was changed, then changed back.
  EXPECT_TRUE(t.wallet_slot()->verify_password("pw"));
}

}  // namespace simplewallet_guard_test
