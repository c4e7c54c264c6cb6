#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "../common/log_records.h"
#include "multisig/multisig_account.h"

TEST(multisig_account, rounds_required_for_each_set_up)
{
  struct case_t
  {
    uint32_t signers, threshold, main_rounds;
  } cases[] = {{2, 2, 1}, {3, 2, 2}, {3, 3, 1}, {2, 1, 2}, {5, 3, 3}, {16, 1, 16}, {16, 16, 1}};
  for (const case_t &c : cases)
  {
    EXPECT_EQ(multisig::multisig_kex_rounds_required(c.signers, c.threshold), c.main_rounds)
        << c.threshold << "/" << c.signers;
    EXPECT_EQ(multisig::multisig_setup_rounds_required(c.signers, c.threshold), c.main_rounds + 1)
        << c.threshold << "/" << c.signers;
  }
}

TEST(multisig_account, rounds_required_refuses_bad_arguments)
{
  struct case_t
  {
    uint32_t signers, threshold;
    const char *message;
  } cases[] = {{3, 4, "num_signers must be >= threshold"},
               {3, 0, "threshold must be >= 1"},
               {0, 0, "threshold must be >= 1"}};
  for (const case_t &c : cases)
    for (auto f : {multisig::multisig_kex_rounds_required, multisig::multisig_setup_rounds_required})
    {
      common_test::log_records log("multisig:ERROR", {"multisig"});
      try
      {
        f(c.signers, c.threshold);
        ADD_FAILURE() << c.signers << ", " << c.threshold;
      }
      catch (const std::runtime_error &e)
      {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      const auto records = log.take();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, c.message);
    }
}
