/*
 * Exercises aligned_malloc, aligned_realloc and aligned_free through the pointers they return and
 * through the four-word header stored just before each block. The ordinary tests read that header
 * directly to check the marker, size and alignment, so they depend on its exact layout. The
 * helpers that misuse a pointer on purpose run inside death tests, where a child process takes the
 * exit and the test process carries on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common/aligned.h"

namespace
{
namespace aligned_test
{
namespace
{
  // Steps back four 64-bit words, 32 bytes, from the user pointer. Word 0 is the marker of a live
  // block, word 1 an address at least 32 bytes below p, word 2 the size and word 3 the alignment.
  const uint64_t *header(void *p) { return static_cast<const uint64_t *>(p) - 4; }

  void free_twice(size_t alignment)
  {
    void *p = aligned_malloc(100, alignment);
    aligned_free(p);
    aligned_free(p);
  }

  void realloc_freed(size_t alignment)
  {
    void *p = aligned_malloc(100, alignment);
    aligned_free(p);
    (void)aligned_realloc(p, 200, alignment);
  }

  void free_foreign()
  {
    // Passing &fake[4] puts the 32 bytes read as a header over fake[0] to fake[3], so the lookup
    // finds zeros inside the array instead of straying outside it.
    alignas(64) static uint64_t fake[8] = {};
    aligned_free(&fake[4]);
  }

  TEST(aligned, header_and_alignment)
  {
    void *p = aligned_malloc(100, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(header(p)[0], 0xAA0817161500FF81ull);
    EXPECT_GE(reinterpret_cast<uintptr_t>(p), header(p)[1] + 32);
    EXPECT_EQ(header(p)[2], 100u);
    EXPECT_EQ(header(p)[3], 4096u);
    aligned_free(p);
    aligned_free(nullptr);
  }

  TEST(aligned, refused_requests_return_null)
  {
    EXPECT_EQ(aligned_malloc(100, 3), nullptr);
    EXPECT_EQ(aligned_malloc(100, 0), nullptr);
    // Only 10 more bytes could be added to this size before it wraps, fewer than the 32-byte
    // header needs.
    EXPECT_EQ(aligned_malloc(SIZE_MAX - 10, 64), nullptr);
    EXPECT_EQ(aligned_malloc(0xFFFFFFFFFFFFFFDFull - 63, 64), nullptr); // would overflow the header
  }

  TEST(aligned, realloc_grows_never_shrinks)
  {
    unsigned char *p = static_cast<unsigned char *>(aligned_malloc(100, 4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
      p[i] = static_cast<unsigned char>(i);

    // A smaller size hands back the same block, and the recorded size stays 100 rather than
    // dropping to 50.
    EXPECT_EQ(aligned_realloc(p, 50, 4096), p);
    EXPECT_EQ(header(p)[2], 100u);
    EXPECT_EQ(aligned_realloc(p, 200, 64), nullptr); // other alignment: the block stays
    EXPECT_EQ(aligned_realloc(p, 200, 3), nullptr);
    EXPECT_EQ(header(p)[0], 0xAA0817161500FF81ull);

    unsigned char *q = static_cast<unsigned char *>(aligned_realloc(p, 200, 4096));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 4096, 0u);
    EXPECT_EQ(header(q)[2], 200u);
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(q[i], i);
    EXPECT_EQ(aligned_realloc(q, 0, 12345), nullptr); // frees, alignment unexamined

    void *r = aligned_realloc(nullptr, 64, 16);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 16, 0u);
    aligned_free(r);
  }

  TEST(aligned_death, misuse_ends_the_process)
  {
    // The threadsafe style runs the test binary afresh for each death test instead of continuing
    // straight from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // At the small alignments the header lies where the system allocator keeps
    // its own list pointers once the block is released.
    const size_t alignments[] = {16, 32, 64, 4096};
    for (size_t alignment : alignments)
    {
      EXPECT_EXIT(free_twice(alignment), ::testing::ExitedWithCode(1), "Double free detected") << alignment;
      EXPECT_EXIT(realloc_freed(alignment), ::testing::ExitedWithCode(1), "Double free detected") << alignment;
    }
    EXPECT_EXIT(free_foreign(), ::testing::ExitedWithCode(1), "Freeing unallocated memory");
  }

  TEST(aligned, an_address_handed_out_again_is_live_again)
  {
    // The allocator may give a released address back; the new block there is
    // freed normally, not taken for a double free.
    for (size_t alignment : {16, 32, 64, 4096})
      for (int i = 0; i < 64; ++i)
      {
        void *p = aligned_malloc(100, alignment);
        ASSERT_NE(p, nullptr);
        aligned_free(p);
      }
  }
}
}  // namespace aligned_test
}
