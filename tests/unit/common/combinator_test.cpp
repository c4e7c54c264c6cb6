#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/combinator.h"

namespace
{
  TEST(combinator, counts)
  {
    struct case_t { uint32_t k, n; uint64_t expected; };
    const case_t cases[] = {
      {0, 0, 1}, {0, 5, 1}, {2, 4, 6}, {5, 5, 1}, {3, 10, 120}, {30, 60, 118264581564861424ull},
    };
    for (const case_t &c : cases)
      EXPECT_EQ(tools::combinations_count(c.k, c.n), c.expected) << c.k << " of " << c.n;
    try
    {
      tools::combinations_count(3, 2);
      ADD_FAILURE();
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), "k must not be greater than n");
    }
  }

  TEST(combinator, subsets_in_lexicographic_order)
  {
    tools::Combinator<char> c({'a', 'b', 'c', 'd'});
    const std::vector<std::vector<char>> expected = {
      {'a', 'b'}, {'a', 'c'}, {'a', 'd'}, {'b', 'c'}, {'b', 'd'}, {'c', 'd'}};
    EXPECT_EQ(c.combine(2), expected);
    // A second call starts afresh.
    EXPECT_EQ(c.combine(2), expected);
    EXPECT_EQ(c.combine(4), (std::vector<std::vector<char>>{{'a', 'b', 'c', 'd'}}));
    EXPECT_EQ(c.combine(1).size(), 4u);

    for (uint32_t k = 1; k <= 6; ++k)
    {
      tools::Combinator<int> six({1, 2, 3, 4, 5, 6});
      EXPECT_EQ(six.combine(k).size(), tools::combinations_count(k, 6));
    }
  }

  TEST(combinator, refusals)
  {
    struct case_t { std::vector<int> origin; uint64_t k; const char *message; };
    const case_t cases[] = {
      {{1, 2, 3}, 4, "k must be smaller than elements number"},
      {{1, 2, 3}, 0, "k must be greater than zero"},
      {{}, 0, "k must be greater than zero"},
    };
    for (const case_t &c : cases)
    {
      tools::Combinator<int> comb(c.origin);
      try
      {
        comb.combine(c.k);
        ADD_FAILURE() << c.k;
      }
      catch (const std::runtime_error &e)
      {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}
