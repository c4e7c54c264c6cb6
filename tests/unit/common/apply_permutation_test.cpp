/*
 * Tests tools::apply_permutation in its two forms, one that reorders a vector and one that reports
 * index pairs to a swap callback. Good input is checked for the result and for an unchanged
 * permutation; bad input must throw, log the same text and leave the data as it was.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/apply_permutation.h"
#include "log_records.h"

namespace
{
namespace apply_permutation_test
{
TEST(apply_permutation, element_k_becomes_old_element_perm_k)
{
  struct case_t
  {
    std::vector<std::uint64_t> perm;
    std::vector<std::string> before, after;
  };
  // Element k of the result is before[perm[k]]: with {2, 0, 1}, slot 0 takes before[2], which is
  // "c", giving c, a, b.
  const case_t cases[] = {
    {{2, 0, 1}, {"a", "b", "c"}, {"c", "a", "b"}},
    {{0, 1, 2}, {"a", "b", "c"}, {"a", "b", "c"}},
    {{1, 0, 3, 2}, {"a", "b", "c", "d"}, {"b", "a", "d", "c"}},
    {{4, 3, 2, 1, 0}, {"a", "b", "c", "d", "e"}, {"e", "d", "c", "b", "a"}},
    {{}, {}, {}},
  };
  for (const case_t &c : cases)
  {
    std::vector<std::string> v = c.before;
    const std::vector<std::uint64_t> perm = c.perm;
    tools::apply_permutation(perm, v);
    EXPECT_EQ(v, c.after);
    EXPECT_EQ(perm, c.perm) << "the caller's permutation changed";
  }

  // A cycle of length m costs m - 1 swaps.
  int swaps = 0;
  // Here 0, 1, 2 and 3 form a single cycle of four, so three swaps are due.
  tools::apply_permutation(std::vector<std::uint64_t>{1, 2, 3, 0}, [&](std::size_t, std::size_t) { ++swaps; });
  EXPECT_EQ(swaps, 3);
}

TEST(apply_permutation, refuses_non_permutations_without_touching_the_data)
{
  common_test::log_records records("wallet.wallet2:ERROR", {"wallet.wallet2"});
  struct case_t
  {
    std::vector<std::uint64_t> perm;
    std::size_t size;
    const char *error;
  };
  // The first list repeats 0, the second names index 3 among three elements, and the third is a
  // valid permutation but for a vector of another length.
  const case_t cases[] = {
    {{0, 0, 1}, 3, "Bad permutation"},
    {{0, 1, 3}, 3, "Bad permutation"},
    {{0, 1, 2}, 2, "Mismatched vector sizes"},
  };
  for (const case_t &c : cases)
  {
    std::vector<std::uint64_t> v(c.size);
    // Distinct values make a move of even one pair visible in the comparison below.
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = 10 + i;
    const std::vector<std::uint64_t> before = v;
    try
    {
      tools::apply_permutation(c.perm, v);
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(v, before);
    EXPECT_EQ(records.messages("wallet.wallet2"), std::vector<std::string>{c.error});
  }
}
}  // namespace apply_permutation_test
}
