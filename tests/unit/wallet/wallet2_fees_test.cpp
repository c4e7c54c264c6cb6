// The rules the wallet derives from the daemon's height and fork heights
// (ring sizes, fee algorithm and multipliers, base fee, quantisation mask,
// weight limit), and the size, weight and fee estimates of planned
// transactions, with the known answers of their formulas.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_estimates.h"
#include "wallet/wallet_errors.h"
#include "wallet2_fork_rig.h"
#include "wallet2_keys_test_support.h"

namespace wallet2_fees_test
{
namespace
{
  using wallet_fork_test::fork_rig;

  common_test::log_records wallet_logs()
  {
    return common_test::log_records("*:FATAL,wallet.wallet2:DEBUG", {"wallet.wallet2", "net.http", "default"});
  }

  bool logged(const std::vector<common_test::record> &records, el::Level level, const std::string &message)
  {
    for (const common_test::record &r : records)
      if (r.category == "wallet.wallet2" && r.level == level && r.message == message)
        return true;
    return false;
  }

  size_t warnings_in(const std::vector<common_test::record> &records)
  {
    size_t n = 0;
    for (const common_test::record &r : records)
      if (r.category == "wallet.wallet2" && r.level == el::Level::Warning)
        ++n;
    return n;
  }

  template <class F>
  std::string internal_error_of(F f)
  {
    try
    {
      f();
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      return e.what();
    }
    return "no error";
  }
}

// ---------------------------------------------------------------- estimates

TEST(wallet2_fees, size_and_weight_estimates_known_answers)
{
  struct case_t
  {
    bool rct;
    int inputs, mixin, outputs;
    size_t extra;
    bool bulletproof, clsag, bulletproof_plus, view_tags;
    size_t size;
    uint64_t weight;
  } cases[] = {
    // One input of ring size 16, CLSAG, Bulletproofs+ and view tags.
    {true, 1, 15, 2, 0, false, true, true, true, 1492, 1492},
    {true, 1, 15, 3, 44, false, true, true, true, 1679, 1679 + 460},
    // Four outputs pad to the same power of two as three: the same clawback.
    {true, 1, 15, 4, 44, false, true, true, true, 1679 + 38 + 1 + 40, 1679 + 38 + 1 + 40 + 460},
    // Plain Bulletproofs are 3 × 32 bytes longer and claw back more.
    {true, 1, 10, 3, 0, true, true, false, false, 1558, 1558 + 537},
    {true, 1, 10, 4, 0, true, true, false, false, 1558 + 38 + 40, 1558 + 38 + 40 + 537},
    // Two outputs are never clawed back.
    {true, 2, 10, 2, 0, true, true, false, false, 1925, 1925},
    // Borromean range proofs and MLSAG: 6176 bytes per output, 64 per member.
    {true, 1, 2, 2, 0, false, false, false, false, 7 + 45 + 76 + 1 + 2 * 6176 + (3 * 64 + 32) + 32 + 16 + 64 + 4,
     7 + 45 + 76 + 1 + 2 * 6176 + (3 * 64 + 32) + 32 + 16 + 64 + 4},
    // Without RingCT: 80 bytes per ring member, the extra, a byte per view tag.
    {false, 2, 3, 5, 17, true, true, true, true, 2 * 4 * 80 + 17 + 5, 2 * 4 * 80 + 17 + 5},
    {false, 2, 3, 5, 17, true, true, true, false, 2 * 4 * 80 + 17, 2 * 4 * 80 + 17},
  };
  for (const case_t &c : cases)
  {
    const std::string what = std::to_string(c.inputs) + " in, mixin " + std::to_string(c.mixin) + ", " +
                             std::to_string(c.outputs) + " out, extra " + std::to_string(c.extra) +
                             (c.bulletproof_plus ? " bp+" : c.bulletproof ? " bp" : "");
    EXPECT_EQ(tools::estimate_tx_size(c.rct, c.inputs, c.mixin, c.outputs, c.extra, c.bulletproof, c.clsag,
                                      c.bulletproof_plus, c.view_tags),
              c.size)
        << what;
    EXPECT_EQ(tools::estimate_tx_weight(c.rct, c.inputs, c.mixin, c.outputs, c.extra, c.bulletproof, c.clsag,
                                        c.bulletproof_plus, c.view_tags),
              c.weight)
        << what;
  }
}

TEST(wallet2_fees, fee_estimates_round_per_byte_fees_up_to_the_mask_and_count_whole_kilobytes)
{
  auto w = wallet_test::make_wallet(cryptonote::TESTNET);
  // Without RingCT one input of ring size 1 is 80 bytes: the extra makes up
  // the rest of the size.
  struct case_t
  {
    bool per_byte;
    size_t extra;
    uint64_t base_fee, mask, fee;
  } cases[] = {
    {true, 1500 - 80, 20000, 10000, 30000000},
    {true, 1500 - 80, 20000, 1, 20000 * 1500},
    {true, 1500 - 80, 20001, 10000, 30010000},
    {true, 1500 - 80, 20001, 1, 20001 * 1500},
    {false, 1024 - 80, 2000000000, 1, 2000000000},
    {false, 1025 - 80, 2000000000, 1, 4000000000},
    // The per-kB fee ignores the mask.
    {false, 1025 - 80, 3, 10000, 6},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(w->estimate_fee(c.per_byte, false, 1, 0, 0, c.extra, false, false, false, false, c.base_fee, c.mask),
              c.fee)
        << c.per_byte << " " << c.extra << " " << c.base_fee << " " << c.mask;
}

TEST(wallet2_fees, size_and_weight_for_callers_follow_the_forks)
{
  fork_rig r(16);
  const auto lone = r.w->estimate_tx_size_and_weight(true, 1, 16, 1, 0);
  EXPECT_EQ(lone, std::make_pair(size_t(1492), uint64_t(1492)));
  EXPECT_EQ(r.w->estimate_tx_size_and_weight(true, 1, 16, 2, 0), lone);
  // Ring size 0 is the fork's minimum, 16 here.
  EXPECT_EQ(r.w->estimate_tx_size_and_weight(true, 1, 0, 2, 0), lone);
  EXPECT_EQ(r.w->estimate_tx_size_and_weight(true, 1, 16, 3, 44), std::make_pair(size_t(1679), uint64_t(2139)));

  // Bulletproofs and CLSAG, but neither Bulletproofs+ nor view tags.
  fork_rig before_plus(13);
  EXPECT_EQ(before_plus.w->estimate_tx_size_and_weight(true, 1, 11, 3, 0),
            std::make_pair(size_t(1558), uint64_t(1558 + 537)));
}

TEST(wallet2_fees, size_and_weight_for_callers_refuse_bad_counts_in_order)
{
  // The checks come before any question to the daemon: this wallet has none.
  auto w = wallet_test::make_wallet(cryptonote::TESTNET);
  struct case_t
  {
    int inputs, ring_size, outputs;
    const char *error;
  } cases[] = {
    {0, -1, -1, "Invalid n_inputs"},
    {-3, 16, 2, "Invalid n_inputs"},
    {1, -1, -1, "Invalid n_outputs"},
    {1, -1, 2, "Invalid ring size"},
  };
  common_test::log_records quiet = wallet_logs();
  for (const case_t &c : cases)
    EXPECT_EQ(internal_error_of([&] { w->estimate_tx_size_and_weight(true, c.inputs, c.ring_size, c.outputs, 0); }),
              c.error)
        << c.inputs << " " << c.ring_size << " " << c.outputs;
}

// --------------------------------------------------------------- fork rules

TEST(wallet2_fees, ring_sizes_fee_algorithm_and_weight_limit_follow_the_forks)
{
  struct case_t
  {
    unsigned major_version;
    uint64_t height; // 0: the node's own, 1
    uint64_t min_ring_size, max_ring_size;
    int fee_algorithm;
    uint64_t weight_limit;
  } cases[] = {
    {1, 0, 0, 0, 0, 19400},
    {2, 0, 3, 0, 0, 59400},
    // Fee algorithm 1 starts 420 blocks after its fork.
    {3, 420, 3, 0, 0, 59400},
    {3, 421, 3, 0, 1, 59400},
    {5, 0, 3, 0, 2, 299400},
    {6, 0, 5, 0, 2, 299400},
    {7, 0, 7, 0, 2, 299400},
    {8, 0, 11, 11, 3, 149400},
    {14, 0, 11, 11, 3, 149400},
    {15, 0, 16, 16, 3, 149400},
  };
  for (const case_t &c : cases)
  {
    fork_rig r(c.major_version);
    if (c.height)
      r.set_height(c.height);
    const std::string what = "v" + std::to_string(c.major_version) + " at " + std::to_string(c.height);
    EXPECT_EQ(r.w->get_min_ring_size(), c.min_ring_size) << what;
    EXPECT_EQ(r.w->get_max_ring_size(), c.max_ring_size) << what;
    EXPECT_EQ(r.w->get_fee_algorithm(), c.fee_algorithm) << what;
    EXPECT_EQ(r.w->get_upper_transaction_weight_limit(), c.weight_limit) << what;
    // A configured limit stands whatever the forks say.
    r.w->m_upper_transaction_weight_limit = 12345;
    EXPECT_EQ(r.w->get_upper_transaction_weight_limit(), 12345u) << what;
  }
}

TEST(wallet2_fees, fork_rules_compare_the_height_with_the_fork_height_less_the_early_blocks)
{
  fork_rig r(16);
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  constexpr int64_t least = std::numeric_limits<int64_t>::min();
  struct case_t
  {
    uint8_t version;
    int64_t early_blocks;
    bool used;
  } cases[] = {
    // The node's height is 1 and every version up to 16 forked at 1.
    {16, 0, true},
    {16, 1, true},
    {16, -1, false},
    {2, most, true},
    // Version 17 has no fork height: never, however early.
    {17, 0, false},
    {17, 10, false},
    {17, -420, false},
    {17, most, false},
    {17, least, false},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(r.w->use_fork_rules(c.version, c.early_blocks), c.used)
        << static_cast<unsigned>(c.version) << " " << c.early_blocks;

  common_test::log_records logs = wallet_logs();
  r.w->use_fork_rules(16, 0);
  r.w->use_fork_rules(17, 0);
  const auto records = logs.take();
  EXPECT_TRUE(logged(records, el::Level::Debug, "Using v16 rules"));
  EXPECT_TRUE(logged(records, el::Level::Debug, "Not using v17 rules"));
}

TEST(wallet2_fees, ring_size_limits_start_ten_blocks_before_the_per_byte_fee)
{
  fork_rig r(8);
  r.set_fork_height(100);
  struct case_t
  {
    uint64_t height;
    bool ring_rules, fee_rules;
    uint64_t min_ring_size;
    int fee_algorithm;
    uint64_t mask;
  } cases[] = {
    {89, false, false, 0, 0, 1},
    {90, true, false, 11, 0, 1},
    {99, true, false, 11, 0, 1},
    // Every version forks at 100 in this rig, 15 as well.
    {100, true, true, 16, 3, 10000},
  };
  for (const case_t &c : cases)
  {
    r.set_height(c.height);
    EXPECT_EQ(r.w->use_fork_rules(8, 10), c.ring_rules) << c.height;
    EXPECT_EQ(r.w->use_fork_rules(8, 0), c.fee_rules) << c.height;
    EXPECT_EQ(r.w->get_min_ring_size(), c.min_ring_size) << c.height;
    EXPECT_EQ(r.w->get_fee_algorithm(), c.fee_algorithm) << c.height;
    EXPECT_EQ(r.w->get_fee_quantization_mask(), c.mask) << c.height;
  }
}

TEST(wallet2_fees, fork_rules_throw_when_the_daemon_cannot_say)
{
  fork_rig r(16);
  common_test::log_records quiet = wallet_logs();
  struct case_t
  {
    const char *method;
    const char *kind;
    const char *error;
  } cases[] = {
    {"get_info", "busy", "Failed to get height"},
    {"get_info", "http_500", "Failed to get height"},
    {"hard_fork_info", "payment_required", "Failed to get earliest fork height"},
  };
  for (const case_t &c : cases)
  {
    r.fail(c.method, c.kind, 1);
    EXPECT_EQ(internal_error_of([&] { r.w->get_min_ring_size(); }), c.error) << c.method << " " << c.kind;
    // Nothing was cached from the failure: the next question is answered.
    EXPECT_EQ(r.w->get_min_ring_size(), 16u) << c.method << " " << c.kind;
  }

  // Offline, the proxy asks nobody.
  r.w->node_rpc_proxy().invalidate();
  r.w->set_offline(true);
  EXPECT_EQ(internal_error_of([&] { r.w->use_fork_rules(2, 0); }), "Failed to get height");
}

TEST(wallet2_fees, a_light_wallet_uses_every_fork_without_asking_the_daemon)
{
  // A node on which no fork has happened.
  fork_rig r(1);
  r.w->m_light_wallet = true;
  r.w->m_light_wallet_per_kb_fee = 2048000;
  r.client.clear_log();
  EXPECT_TRUE(r.w->use_fork_rules(255, 0));
  EXPECT_EQ(r.w->get_min_ring_size(), 16u);
  EXPECT_EQ(r.w->get_max_ring_size(), 16u);
  EXPECT_EQ(r.w->get_fee_algorithm(), 3);
  EXPECT_EQ(r.w->get_base_fee(), 2000u);
  EXPECT_EQ(r.w->get_fee_quantization_mask(), 1u);
  EXPECT_EQ(r.w->estimate_tx_size_and_weight(true, 1, 0, 2, 0), std::make_pair(size_t(1492), uint64_t(1492)));
  EXPECT_TRUE(r.client.paths().empty());
}

TEST(wallet2_fees, segregation_fork_height_by_network)
{
  struct case_t
  {
    cryptonote::network_type nettype;
    uint64_t setting, height;
  } cases[] = {
    {cryptonote::MAINNET, 1234, 1234},
    {cryptonote::MAINNET, 0, 99999999},
    {cryptonote::TESTNET, 1234, 99999999},
    {cryptonote::STAGENET, 1234, 99999999},
  };
  for (const case_t &c : cases)
  {
    auto w = wallet_test::make_wallet(c.nettype);
    w->segregation_height(c.setting);
    EXPECT_EQ(w->get_segregation_fork_height(), c.height) << static_cast<int>(c.nettype) << " " << c.setting;
  }

  auto w = wallet_test::make_wallet(cryptonote::MAINNET);
  w->m_nettype = cryptonote::FAKECHAIN;
  common_test::log_records quiet = wallet_logs();
  EXPECT_EQ(internal_error_of([&] { w->get_segregation_fork_height(); }), "Invalid network type");
}

// --------------------------------------------------------------------- fees

TEST(wallet2_fees, fee_multipliers_by_priority_and_fee_algorithm)
{
  // An explicit fee algorithm needs no daemon.
  auto w = wallet_test::make_wallet(cryptonote::TESTNET);
  struct case_t
  {
    uint32_t default_priority;
    uint32_t priority;
    int fee_algorithm;
    uint64_t multiplier;
  } cases[] = {
    {0, 1, 0, 1}, {0, 2, 0, 2}, {0, 3, 0, 3}, {0, 4, 0, 1},
    {0, 1, 1, 1}, {0, 2, 1, 20}, {0, 3, 1, 166}, {0, 4, 1, 1},
    {0, 1, 2, 1}, {0, 2, 2, 4}, {0, 3, 2, 20}, {0, 4, 2, 166}, {0, 5, 2, 1},
    {0, 1, 3, 1}, {0, 2, 3, 5}, {0, 3, 3, 25}, {0, 4, 3, 1000}, {0, 1000, 3, 1},
    // Priority 0 is the default priority, else 2 from fee algorithm 2 and 1 before.
    {0, 0, 0, 1}, {0, 0, 1, 1}, {0, 0, 2, 4}, {0, 0, 3, 5},
    {3, 0, 3, 25}, {4, 0, 1, 1}, {3, 2, 3, 5},
  };
  for (const case_t &c : cases)
  {
    w->set_default_priority(c.default_priority);
    EXPECT_EQ(w->get_fee_multiplier(c.priority, c.fee_algorithm), c.multiplier)
        << c.default_priority << " " << c.priority << " " << c.fee_algorithm;
  }

  w->set_default_priority(0);
  common_test::log_records quiet = wallet_logs();
  for (int fee_algorithm : {4, -2, 100})
    EXPECT_THROW(w->get_fee_multiplier(1, fee_algorithm), tools::error::invalid_priority) << fee_algorithm;
}

TEST(wallet2_fees, base_fee_per_priority_under_the_2021_fee_scaling)
{
  // The node's fees per priority: 20000, 80000, 400000 and 3320000. The
  // scaling starts 30 blocks after fork 15.
  fork_rig r(16);
  r.set_height(31);
  EXPECT_EQ(r.w->get_base_fee(), 20000u);
  struct case_t
  {
    uint32_t priority;
    uint64_t fee;
  } cases[] = {{0, 20000}, {1, 20000}, {2, 80000}, {3, 400000}, {4, 3320000}, {5, 3320000}, {1000, 3320000}};
  // The default priority plays no part here.
  r.w->set_default_priority(3);
  for (const case_t &c : cases)
    EXPECT_EQ(r.w->get_base_fee(c.priority), c.fee) << c.priority;

  // A list too short for the priority falls back to the default fee.
  r.set<std::vector<uint64_t>>("get_fee_estimate", "fees", {20000, 80000});
  common_test::log_records logs = wallet_logs();
  EXPECT_EQ(r.w->get_base_fee(2), 80000u);
  EXPECT_EQ(r.w->get_base_fee(4), 300000u);
  EXPECT_TRUE(logged(logs.take(), el::Level::Error, "Failed to determine base fee for priority 3, using default"));

  // No fee at all from the daemon.
  r.reset();
  r.set_height(31);
  r.fail("get_fee_estimate", "busy");
  EXPECT_EQ(r.w->get_base_fee(1), 300000u);
  EXPECT_TRUE(logged(logs.take(), el::Level::Error, "Failed to determine base fee, using default"));
  EXPECT_EQ(r.w->get_base_fee(), 300000u);
  EXPECT_TRUE(logged(logs.take(), el::Level::Info,
                     "Failed to query base fee, using " + cryptonote::print_money(300000)));
  EXPECT_EQ(r.w->get_fee_quantization_mask(), 1u);
}

TEST(wallet2_fees, base_fee_before_the_2021_fee_scaling)
{
  struct case_t
  {
    unsigned major_version;
    uint64_t height;
    uint32_t default_priority, priority;
    uint64_t fee;
  } cases[] = {
    // Fork 15 happened but its scaling has not started: the dynamic fee
    // (fork 4 is 30 blocks behind as well) is not asked either.
    {16, 30, 0, 1, 2000000000},
    {16, 30, 0, 0, 2000000000ull * 5},
    {16, 30, 3, 0, 2000000000ull * 25},
    {16, 30, 0, 4, 2000000000ull * 1000},
    // The daemon's per-byte fee with the multipliers of fee algorithm 3.
    {8, 100, 0, 2, 20000 * 5},
    {14, 100, 0, 4, 20000 * 1000},
    // Fee algorithm 2 with the daemon's fee as a per-kB fee.
    {7, 100, 0, 0, 20000 * 4},
    {7, 100, 0, 3, 20000 * 20},
    // Fee algorithm 0 and the dynamic fee from 30 blocks after fork 4.
    {4, 31, 0, 2, 20000 * 2},
    {4, 30, 0, 2, 2000000000ull * 2},
  };
  for (const case_t &c : cases)
  {
    fork_rig r(c.major_version);
    r.set_height(c.height);
    r.w->set_default_priority(c.default_priority);
    EXPECT_EQ(r.w->get_base_fee(c.priority), c.fee)
        << "v" << c.major_version << " at " << c.height << " priority " << c.priority;
  }

  // Before per-byte fees a daemon that cannot say leaves the per-kB fallback.
  fork_rig r(7);
  r.set_height(100);
  r.fail("get_fee_estimate", "http_500");
  common_test::log_records logs = wallet_logs();
  EXPECT_EQ(r.w->get_base_fee(), 2000000000u);
  EXPECT_TRUE(logged(logs.take(), el::Level::Info,
                     "Failed to query base fee, using " + cryptonote::print_money(2000000000)));
}

TEST(wallet2_fees, adjust_mixin_clamps_to_the_ring_size_limits)
{
  struct case_t
  {
    unsigned major_version;
    uint64_t mixin, adjusted;
    const char *warning; // nullptr: none
  } cases[] = {
    {16, 2, 15, "Requested ring size 3 too low, using 16"},
    {16, 20, 15, "Requested ring size 21 too high, using 16"},
    {16, 15, 15, nullptr},
    {8, 5, 10, "Requested ring size 6 too low, using 11"},
    {8, 11, 10, "Requested ring size 12 too high, using 11"},
    {7, 100, 100, nullptr},
    {1, 0, 0, nullptr},
  };
  for (const case_t &c : cases)
  {
    fork_rig r(c.major_version);
    common_test::log_records logs = wallet_logs();
    EXPECT_EQ(r.w->adjust_mixin(c.mixin), c.adjusted) << "v" << c.major_version << " mixin " << c.mixin;
    const auto records = logs.take();
    if (c.warning)
    {
      EXPECT_TRUE(logged(records, el::Level::Warning, c.warning)) << c.warning;
      EXPECT_EQ(warnings_in(records), 1u) << c.warning;
    }
    else
    {
      EXPECT_EQ(warnings_in(records), 0u) << "v" << c.major_version << " mixin " << c.mixin;
    }
  }
}

}  // namespace wallet2_fees_test
