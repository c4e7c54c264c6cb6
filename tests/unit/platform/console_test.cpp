/*
 * Checks the translation of console colour numbers into ANSI escape sequences, and a waiter on
 * standard input that another caller can wake.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/console.h"

namespace
{
namespace console_test
{
TEST(console_attributes, map_to_ansi_sequences)
{
  // Here 1 is blue and 4 is red, the reverse of ANSI's order, so 4 gives 31 and 1 gives 34. Adding
  // 8 picks the bright range: 12 gives 91.
  struct case_t
  {
    int attribute;
    const char *sequence;
  } cases[] = {
    {7, "\033[0m"},      {15, "\033[0;97m"}, {4, "\033[0;31m"},  {12, "\033[0;91m"}, {2, "\033[0;32m"},
    {10, "\033[0;92m"},  {6, "\033[0;33m"},  {14, "\033[0;93m"}, {1, "\033[0;34m"},  {9, "\033[0;94m"},
    {5, "\033[0;35m"},   {13, "\033[0;95m"}, {3, "\033[0;36m"},  {11, "\033[0;96m"}, {0, "\033[0;30m"},
  };
  for (const auto &c : cases)
  {
    std::ostringstream out;
    platform::write_text_attribute(out, c.attribute);
    EXPECT_EQ(c.sequence, out.str()) << c.attribute;
  }
}

TEST(stdin_waiter, wake_ends_waiting_until_reset)
{
  platform::stdin_waiter waiter;
  waiter.wake();
  // Woken whatever standard input holds, and it stays so: a stop is for good.
  EXPECT_EQ(platform::stdin_waiter::result::woken, waiter.wait(10000));
  EXPECT_EQ(platform::stdin_waiter::result::woken, waiter.wait(10000));
  waiter.reset();
  // What standard input holds is unknown, so only "not woken" can be checked.
  EXPECT_NE(platform::stdin_waiter::result::woken, waiter.wait(0));
}
}  // namespace console_test
}
