/*
 * Tests tools::combinations_count and tools::Combinator. Counts are compared with a Pascal
 * triangle built by addition alone, which also tells where a result no longer fits in 64 bits and
 * an overflow_error is due. The subsets are then compared with a written-out list, and their
 * number with combinations_count, so the two halves check each other.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/combinator.h"

namespace
{
namespace combinator_test
{
namespace
{
  // choose(n, k) by additions only, row by row; an entry that wrapped is marked,
  // and so is every entry below it.
  struct pascal_entry { uint64_t value; bool fits; };

  // Returns rows 0 to last_row, where row n has n + 1 entries and rows[n][k] is choose(n, k). The
  // outer entries stay 1, and each inner one is the sum of the two above it: choose(4, 2) = 3 + 3
  // = 6.
  std::vector<std::vector<pascal_entry>> pascal_rows(uint32_t last_row)
  {
    std::vector<std::vector<pascal_entry>> rows;
    rows.push_back({{1, true}});
    for (uint32_t n = 1; n <= last_row; ++n)
    {
      // This reference points into rows, so the new row is built separately and appended only
      // after the last read; an earlier push_back could reallocate and leave it dangling.
      const std::vector<pascal_entry> &above = rows.back();
      std::vector<pascal_entry> row(n + 1, pascal_entry{1, true});
      for (uint32_t k = 1; k < n; ++k)
      {
        pascal_entry &e = row[k];
        // The addition is skipped when a parent did not fit, and stores a wrapped sum when it
        // overflows itself. The value therefore means something only while fits is true.
        e.fits = above[k - 1].fits && above[k].fits &&
                 !__builtin_add_overflow(above[k - 1].value, above[k].value, &e.value);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  TEST(combinator, counts_are_exact_wherever_they_fit_in_64_bits)
  {
    const auto rows = pascal_rows(70);
    // The rows where the old running product wrapped although the result fits
    // (choose(64, 32)), the widest row that fits entirely (67) and the first
    // rows whose middle entries do not.
    struct case_t { uint32_t k, n; uint64_t expected; };
    const case_t cases[] = {
      {0, 0, 1}, {0, 5, 1}, {2, 4, 6}, {5, 5, 1}, {3, 10, 120},
      {30, 60, 118264581564861424ull}, {32, 64, 1832624140942590534ull},
      {33, 66, 7219428434016265740ull}, {33, 67, 14226520737620288370ull},
      {34, 67, 14226520737620288370ull}, {1, 68, 68},
    };
    for (const case_t &c : cases)
    {
      // The literals are held against the triangle first, so an error in the reference shows up
      // apart from one in the tested function.
      ASSERT_TRUE(rows[c.n][c.k].fits) << c.k << " of " << c.n;
      EXPECT_EQ(rows[c.n][c.k].value, c.expected) << c.k << " of " << c.n;
      EXPECT_EQ(tools::combinations_count(c.k, c.n), c.expected) << c.k << " of " << c.n;
    }

    for (uint32_t n = 0; n < rows.size(); ++n)
      for (uint32_t k = 0; k <= n; ++k)
      {
        const pascal_entry &e = rows[n][k];
        if (e.fits)
          EXPECT_EQ(tools::combinations_count(k, n), e.value) << k << " of " << n;
        else
          EXPECT_THROW(tools::combinations_count(k, n), std::overflow_error) << k << " of " << n;
      }

    // Counts of the widest argument, beyond the triangle.
    const uint32_t top = UINT32_MAX;
    EXPECT_EQ(tools::combinations_count(1, top), top);
    // This is n * (n - 1) / 2 for n = 4294967295, that is 4294967295 * 2147483647. One item more
    // per subset, as in the last check, goes far beyond 64 bits.
    EXPECT_EQ(tools::combinations_count(2, top), 9223372030412324865ull);
    EXPECT_EQ(tools::combinations_count(top - 1, top), top);
    EXPECT_EQ(tools::combinations_count(top, top), 1u);
    EXPECT_THROW(tools::combinations_count(3, top), std::overflow_error);
  }

  TEST(combinator, count_refuses_more_items_than_there_are)
  {
    try
    {
      tools::combinations_count(3, 2);
      ADD_FAILURE();
    }
    catch (const std::runtime_error &e)
    {
      // std::overflow_error is also a runtime_error, so the message is what tells this refusal
      // from an overflow.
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
    // Taking all the elements is allowed and yields one subset, although the refusal text further
    // down says "smaller".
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
      // Construction stays outside the try block because even an empty origin must be accepted;
      // the refusal belongs to combine.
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
}  // namespace combinator_test
}
