// The core as a host runs it from start to end: brought up over a fresh data
// folder, mining block after block as the node's miner does (a template from
// the core, a nonce searched over the core's own hash function, the block
// handed back to the core), brought up again over the same folder, and asked
// to end the process gracefully.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "core_intake_support.h"
#include "core_rig.h"

namespace
{
namespace core_host_test
{
namespace
{
  using core_intake_test::recording_protocol;

  volatile sig_atomic_t terminations = 0;
  void count_termination(int) { terminations = terminations + 1; }

  // The host's handler for the termination signal while it lives: the core
  // installs none of its own.
  class termination_handler
  {
  public:
    termination_handler()
    {
      struct sigaction action = {};
      action.sa_handler = &count_termination;
      sigemptyset(&action.sa_mask);
      installed = sigaction(SIGTERM, &action, &previous) == 0;
    }
    ~termination_handler() { sigaction(SIGTERM, &previous, nullptr); }
    termination_handler(const termination_handler &) = delete;
    termination_handler &operator=(const termination_handler &) = delete;

    bool installed = false;

  private:
    struct sigaction previous = {};
  };

  bool logged(const std::vector<std::string> &messages, const std::string &message)
  {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  class core_host : public core_test::core_rig
  {
  };

  TEST_F(core_host, mines_eighty_blocks_starts_again_over_them_and_exits_on_request)
  {
    const std::string genesis_line = "Blockchain not loaded, generating genesis block.";
    recording_protocol relay;
    {
      common_test::log_records logs("*:WARNING,blockchain:INFO", {"blockchain", "verify"});
      ASSERT_TRUE(start({}, &relay));
      EXPECT_TRUE(logged(logs.messages("blockchain"), genesis_line)) << "a fresh folder starts with the genesis block";
    }
    ASSERT_EQ(1u, chain().get_current_blockchain_height());

    const cryptonote::account_public_address &address = account().get_keys().m_account_address;
    std::vector<crypto::hash> mined;
    for (uint64_t height = 1; height <= 80; ++height)
    {
      step(120);
      cryptonote::block b;
      cryptonote::difficulty_type difficulty = 0;
      uint64_t template_height = 0, expected_reward = 0, seed_height = 0;
      crypto::hash seed_hash{};
      ASSERT_TRUE(core().get_block_template(b, address, difficulty, template_height, expected_reward,
                                            cryptonote::blobdata(), seed_height, seed_hash));
      ASSERT_EQ(height, template_height);
      ASSERT_EQ(1u, difficulty);
      ASSERT_TRUE(cryptonote::miner::find_nonce(core_intake_test::core_hash_function(chain()), b, difficulty,
                                                template_height, nullptr));
      cryptonote::block_verification_context bvc{};
      ASSERT_TRUE(core().handle_block_found(b, bvc)) << height;
      ASSERT_TRUE(bvc.m_added_to_main_chain) << height;
      mined.push_back(cryptonote::get_block_hash_value(b));
    }
    EXPECT_EQ(81u, chain().get_current_blockchain_height());
    EXPECT_EQ(mined.back(), chain().get_tail_id());

    const auto relayed = relay.blocks();
    ASSERT_EQ(80u, relayed.size());
    for (size_t i = 0; i < relayed.size(); ++i)
    {
      EXPECT_EQ(i + 2, relayed[i].notice.current_blockchain_height) << i;
      cryptonote::block b;
      ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(relayed[i].notice.b.block, b));
      EXPECT_EQ(mined[i], cryptonote::get_block_hash_value(b)) << i;
    }

    {
      common_test::log_records logs("*:WARNING,blockchain:INFO", {"blockchain", "verify"});
      ASSERT_TRUE(restart({}, &relay));
      EXPECT_FALSE(logged(logs.messages("blockchain"), genesis_line)) << "the folder already holds a chain";
    }
    EXPECT_EQ(81u, chain().get_current_blockchain_height());
    EXPECT_EQ(mined.back(), chain().get_tail_id());
    for (size_t i = 0; i < mined.size(); ++i)
      EXPECT_EQ(mined[i], chain().get_block_id_by_height(i + 1)) << i;

    termination_handler handler;
    ASSERT_TRUE(handler.installed);
    terminations = 0;
    core().graceful_exit();
    EXPECT_EQ(1, terminations) << "the host's handler saw the termination signal";
  }
}
}  // namespace core_host_test
}
