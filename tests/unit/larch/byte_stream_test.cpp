/*
 * Checks how a byte stream grows, keeps its bytes, moves and fails, and then the increase and
 * resize functions for the owned buffers beneath it. Growth is checked by exact capacities, so a
 * change of growth policy has to change these tables too. The failure tests ask for sizes near the
 * limit of size_t and check who owns the memory afterwards: a stream whose growth fails ends up
 * empty, while a refused buffer call leaves the buffer with the caller.
 */
#include "byte_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_pattern.h"

// Some tests ask the allocator for impossible sizes and expect a refusal;
// under a sanitizer that must be a null result, not an abort.
#if defined(__SANITIZE_ADDRESS__)
#define LARCH_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature check is nested because a compiler without __has_feature could not parse it within a
// single condition.
#define LARCH_TEST_ASAN 1
#endif
#endif
#ifdef LARCH_TEST_ASAN
// The sanitizer runtime looks this function up by its exact C name at startup, so no environment
// variable is needed.
extern "C" const char *__asan_default_options()
{
  return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
#define LARCH_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LARCH_TEST_TSAN 1
#endif
#endif
#ifdef LARCH_TEST_TSAN
extern "C" const char *__tsan_default_options()
{
  return "allocator_may_return_null=1";
}
#endif

namespace
{
namespace byte_stream_test
{
namespace
{
  using larch_test::pattern;

  std::vector<std::uint8_t> bytes_of(const larch::byte_stream &s) { return {s.data(), s.data() + s.size()}; }
}

TEST(byte_stream, capacity_grows_by_the_largest_of_4096_capacity_and_shortfall)
{
  struct case_t
  {
    std::vector<std::size_t> writes;
    std::size_t capacity;
  };
  // When a write does not fit, the largest of the three is added to the capacity. After 10 bytes
  // 4086 are free, so 4087 more fall short by 1 and 4096 is added, giving 8192. After 9000 bytes,
  // 20000 more fall short by 20000, giving 29000.
  const case_t cases[] = {
    {{}, 0},
    {{10}, 4096},
    {{10, 4086}, 4096},
    {{10, 4087}, 8192},
    {{9000}, 9000},
    {{4096, 1}, 8192},
    {{4096, 1, 4096}, 16384},
    {{9000, 1}, 18000},
    {{9000, 20000}, 29000},
  };
  for (const case_t &c : cases)
  {
    larch::byte_stream stream;
    std::vector<std::uint8_t> expected;
    for (std::size_t n : c.writes)
    {
      // The seed follows the bytes so far, modulo 256: after 10 bytes the next chunk starts with
      // 10, which helps show a chunk put in the wrong place.
      const std::vector<std::uint8_t> bytes = pattern(n, static_cast<std::uint8_t>(expected.size()));
      stream.write(bytes.data(), bytes.size());
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(c.capacity, stream.capacity()) << "after " << c.writes.size() << " writes";
    EXPECT_EQ(expected.size(), stream.size());
    EXPECT_EQ(c.capacity - expected.size(), stream.available());
    EXPECT_EQ(expected, bytes_of(stream));
  }
}

TEST(byte_stream, put_and_reserve_keep_the_written_bytes)
{
  larch::byte_stream stream;
  stream.reserve(3);
  EXPECT_EQ(4096u, stream.capacity());
  EXPECT_EQ(0u, stream.size());
  for (int i = 0; i < 5000; ++i)
    stream.put(static_cast<std::uint8_t>(i));
  ASSERT_EQ(5000u, stream.size());
  EXPECT_EQ(8192u, stream.capacity());
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(static_cast<std::uint8_t>(i), stream.data()[i]);
  stream.write("ab", 2);
  EXPECT_EQ('b', stream.data()[5001]);
  // A reserve counts from the end of the written bytes: 8192 - 5002 = 3190 are free, and asking
  // for exactly that must not grow the buffer.
  stream.reserve(stream.available());
  EXPECT_EQ(8192u, stream.capacity());
}

TEST(byte_stream, moves_leave_the_source_empty)
{
  larch::byte_stream a;
  a.write("xyz", 3);
  larch::byte_stream b(std::move(a));
  EXPECT_EQ(nullptr, a.data());
  EXPECT_EQ(0u, a.size());
  EXPECT_EQ(0u, a.capacity());
  EXPECT_EQ(3u, b.size());

  larch::byte_stream c;
  c.write("old", 3);
  c = std::move(b);
  EXPECT_EQ(0u, b.capacity());
  EXPECT_EQ(std::vector<std::uint8_t>({'x', 'y', 'z'}), bytes_of(c));
  // Moving through a reference makes a self-assignment, which must not release the stream's own
  // buffer.
  larch::byte_stream &same = c;
  c = std::move(same);
  EXPECT_EQ(3u, c.size());

  const larch::byte_buffer detached = c.detach_buffer();
  EXPECT_NE(nullptr, detached.get());
  EXPECT_EQ(0u, c.capacity());
  EXPECT_EQ('x', detached.get()[0]);
}

TEST(byte_stream, growth_that_cannot_be_had_leaves_the_stream_empty)
{
  larch::byte_stream stream;
  stream.write("abc", 3);
  // Adding the 3 written bytes to this size still does not overflow, so the refusal is a failed
  // allocation and not a range error.
  EXPECT_THROW(stream.reserve(std::numeric_limits<std::size_t>::max() - 1000), std::bad_alloc);
  EXPECT_EQ(nullptr, stream.data());
  EXPECT_EQ(0u, stream.capacity());
  // The old bytes are gone after the failure, but the stream can be used again: only the new byte
  // counts.
  stream.write("d", 1);
  EXPECT_EQ(1u, stream.size());
}

TEST(byte_buffer, increase_refuses_an_overflowing_sum_without_touching_the_buffer)
{
  larch::byte_buffer buffer = larch::byte_buffer_increase(nullptr, 0, 10);
  ASSERT_NE(nullptr, buffer.get());
  std::memcpy(buffer.get(), "0123456789", 10);
  // The sum 10 + (max - 5) would wrap round to 4; unchecked, it would ask for a tiny buffer.
  try
  {
    (void)larch::byte_buffer_increase(std::move(buffer), 10, std::numeric_limits<std::size_t>::max() - 5);
    FAIL() << "an overflowing size passed";
  }
  catch (const std::range_error &e)
  {
    EXPECT_STREQ("byte_buffer_increase size_t overflow", e.what());
  }
  ASSERT_NE(nullptr, buffer.get()) << "a refused increase must leave the buffer with its owner";
  EXPECT_EQ(0, std::memcmp(buffer.get(), "0123456789", 10));
  // Only a sum that fits, yet leaves no room for the header, fails by null.
  EXPECT_EQ(nullptr, larch::byte_buffer_increase(nullptr, std::numeric_limits<std::size_t>::max() - 8, 0).get());

  // The second argument is the old size and the third the bytes to add, so this grows 4 bytes to
  // 4100.
  larch::byte_buffer grown = larch::byte_buffer_increase(larch::byte_buffer_increase(nullptr, 0, 4), 4, 4096);
  ASSERT_NE(nullptr, grown.get());

  larch::byte_buffer small = larch::byte_buffer_increase(nullptr, 0, 8);
  std::memcpy(small.get(), "abcdefgh", 8);
  larch::byte_buffer refused = larch::byte_buffer_resize(std::move(small), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(nullptr, refused.get());
  ASSERT_NE(nullptr, small.get()) << "a failed resize must leave the buffer with its owner";
  // Only a successful resize takes the buffer from its owner; shrinking keeps the leading bytes.
  larch::byte_buffer resized = larch::byte_buffer_resize(std::move(small), 4);
  ASSERT_NE(nullptr, resized.get());
  EXPECT_EQ(nullptr, small.get());
  EXPECT_EQ(0, std::memcmp(resized.get(), "abcd", 4));
}
}  // namespace byte_stream_test
}
#undef LARCH_TEST_ASAN
#undef LARCH_TEST_TSAN
