/*
 * Checks how a byte slice takes over bytes from streams, strings, vectors and span lists, how its
 * parts share one storage block, and when that block is destroyed. Contents are compared through
 * bytes_of; a raw pointer saved before a move and found again afterwards shows that the buffer was
 * moved and not copied. A null take_storage() shows that a slice holds no reference. The release
 * tests set ref_count by hand on counted_storage, whose shared counter has to be reset before each
 * use.
 */
#include "byte_slice.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "byte_pattern.h"
#include "byte_stream.h"

namespace
{
namespace byte_slice_test
{
namespace
{
  using larch_test::pattern;

  std::vector<std::uint8_t> bytes_of(const larch::byte_slice &s) { return {s.begin(), s.end()}; }
}

TEST(byte_slice, from_a_stream_takes_the_buffer_and_shrinks_only_a_large_surplus)
{
  struct case_t
  {
    std::size_t reserved;
    std::size_t written;
    bool shrink;
    bool same_buffer;
  };
  // A stream's first growth is to at least 4096 bytes, so reserving 0 and writing 100 leaves 4096
  // - 100 = 3996 spare. Shrinking is therefore expected only where 8192 was reserved and the flag
  // is set. The last row fills its buffer exactly and has nothing to cut.
  const case_t cases[] = {
    {0, 100, false, true},    // capacity 4096, kept as it is
    {0, 100, true, true},     // 3996 spare bytes: below the threshold
    {8192, 100, true, false}, // 8092 spare bytes: cut down
    {8192, 100, false, true},
    {0, 4096, true, true},
  };
  for (const case_t &c : cases)
  {
    larch::byte_stream stream;
    stream.reserve(c.reserved);
    const std::vector<std::uint8_t> bytes = pattern(c.written);
    stream.write(bytes.data(), bytes.size());
    const std::uint8_t *before = stream.data();

    const larch::byte_slice slice(std::move(stream), c.shrink);
    EXPECT_EQ(bytes, bytes_of(slice));
    EXPECT_EQ(nullptr, stream.data());
    EXPECT_EQ(0u, stream.capacity());
    // A different address is not demanded of the shrunk case, because a reallocation may shrink a
    // block in place.
    if (c.same_buffer)
    {
      EXPECT_EQ(before, slice.data()) << c.reserved << "/" << c.written;
    }
  }
}

TEST(byte_slice, an_empty_stream_gives_an_empty_slice_and_keeps_its_buffer)
{
  larch::byte_stream stream;
  stream.reserve(10);
  const std::uint8_t *buffer = stream.data();
  // With nothing written there is nothing to take: std::move is only a cast, and the stream still
  // owns its 4096 bytes afterwards.
  const larch::byte_slice slice(std::move(stream), false);
  EXPECT_TRUE(slice.empty());
  EXPECT_EQ(nullptr, slice.data());
  EXPECT_EQ(buffer, stream.data());
  EXPECT_EQ(4096u, stream.capacity());
}

TEST(byte_slice, containers_and_span_lists_become_slices)
{
  // The text has to be longer than what a string can store inside its own object; otherwise its
  // address could not survive the move.
  std::string long_text(100, 'q');
  const char *text_bytes = long_text.data();
  const larch::byte_slice from_string(std::move(long_text));
  EXPECT_EQ(100u, from_string.size());
  EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(text_bytes), from_string.data()) << "a long string moves in";

  const larch::byte_slice from_short(std::string("hi"));
  EXPECT_EQ(std::vector<std::uint8_t>({'h', 'i'}), bytes_of(from_short));

  std::vector<std::uint8_t> vector = pattern(50);
  const std::vector<std::uint8_t> copy = vector;
  const larch::byte_slice from_vector(std::move(vector));
  EXPECT_EQ(copy, bytes_of(from_vector));

  std::string empty_text;
  const larch::byte_slice from_empty(std::move(empty_text));
  EXPECT_EQ(nullptr, from_empty.data());

  const std::uint8_t a[] = {1, 2, 3};
  const std::uint8_t b[] = {4};
  // The empty span in the middle adds nothing, so the lengths sum to 3 + 0 + 1 = 4.
  const larch::byte_slice joined({larch::span<const std::uint8_t>(a), {}, larch::span<const std::uint8_t>(b)});
  EXPECT_EQ(std::vector<std::uint8_t>({1, 2, 3, 4}), bytes_of(joined));
  const larch::byte_slice nothing({larch::span<const std::uint8_t>(), larch::span<const std::uint8_t>()});
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(nullptr, nothing.data());
}

TEST(byte_slice, sub_slice_checks_its_range)
{
  const larch::byte_slice slice(pattern(10));
  struct case_t
  {
    std::size_t begin, end;
    bool ok;
  };
  // Both ends may equal the size, but neither may pass it: 11,11 is refused for ten bytes although
  // it is empty, while 3,3 is a valid empty range.
  const case_t cases[] = {{2, 1, false}, {0, 11, false}, {11, 11, false}, {3, 3, true}, {0, 10, true}, {2, 5, true}};
  for (const case_t &c : cases)
  {
    if (!c.ok)
    {
      try
      {
        (void)slice.sub_slice(c.begin, c.end);
        ADD_FAILURE() << c.begin << "," << c.end << " passed";
      }
      catch (const std::out_of_range &e)
      {
        EXPECT_STREQ("bad slice range", e.what());
      }
      continue;
    }
    larch::byte_slice part = slice.sub_slice(c.begin, c.end);
    EXPECT_EQ(c.end - c.begin, part.size());
    // An empty part must not keep the parent's storage alive; any other part points into it, so
    // 2,5 gives three bytes at data() + 2.
    if (c.begin == c.end)
    {
      EXPECT_EQ(nullptr, part.take_storage().get());
    }
    else
    {
      EXPECT_EQ(slice.data() + c.begin, part.data());
    }
  }
}

TEST(byte_slice, drop_and_split_front_move_the_storage_only_when_nothing_is_left)
{
  larch::byte_slice slice(pattern(10));
  EXPECT_EQ(3u, slice.drop_front(3));
  EXPECT_EQ(7u, slice.size());
  EXPECT_EQ(pattern(10)[3], *slice.data());

  larch::byte_slice front = slice.split_front(0);
  EXPECT_TRUE(front.empty());
  EXPECT_EQ(7u, slice.size());

  front = slice.split_front(2);
  EXPECT_EQ(2u, front.size());
  EXPECT_EQ(5u, slice.size());
  EXPECT_NE(nullptr, front.take_storage().get()) << "a split that leaves bytes behind shares the storage";

  // A count beyond the end is cut to what is left, here 5 of 100. Since this empties the source,
  // its storage reference goes to the result instead of being shared.
  larch::byte_slice rest = slice.split_front(100);
  EXPECT_EQ(5u, rest.size());
  EXPECT_TRUE(slice.empty());
  EXPECT_EQ(nullptr, slice.take_storage().get());
  EXPECT_NE(nullptr, rest.take_storage().get());

  larch::byte_slice whole(pattern(4));
  // The return value is the number of bytes really dropped: 4 of the 14 asked for, then 0 once the
  // slice is empty.
  EXPECT_EQ(4u, whole.drop_front(14));
  EXPECT_TRUE(whole.empty());
  EXPECT_EQ(nullptr, whole.take_storage().get());
  EXPECT_EQ(0u, whole.drop_front(1));
}

TEST(byte_slice, move_assignment_releases_the_old_storage)
{
  larch::byte_slice a(pattern(5));
  larch::byte_slice b(pattern(6, 1));
  // Saved first because the move leaves b null; the differing sizes, 5 and 6, then tell which
  // block reached the last slice.
  const std::uint8_t *b_data = b.data();
  a = std::move(b);
  EXPECT_EQ(b_data, a.data());
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(nullptr, b.data());
  EXPECT_EQ(nullptr, b.take_storage().get());
  larch::byte_slice moved(std::move(a));
  EXPECT_EQ(6u, moved.size());
  EXPECT_TRUE(a.empty());
}

namespace
{
  // Counts destructions of a storage block that the test builds itself.
  struct counted_storage : larch::byte_slice_data
  {
    // Static, since the count is read after the object is gone. A plain int is enough: one thread
    // destroys each block, and the join comes before the next round and the final read.
    static int destroyed;
    ~counted_storage() noexcept override { ++destroyed; }
  };
  int counted_storage::destroyed = 0;
}

TEST(byte_slice, the_last_release_destroys_the_storage_once)
{
  counted_storage::destroyed = 0;
  // The test neither destroys nor frees this block itself; giving up the last reference is what
  // ends the object.
  void *block = std::malloc(sizeof(counted_storage));
  ASSERT_NE(nullptr, block);
  larch::byte_slice_data *storage = new (block) counted_storage();
  storage->ref_count = 3;
  larch::release_byte_slice(storage);
  larch::release_byte_slice(storage);
  EXPECT_EQ(0, counted_storage::destroyed);
  larch::release_byte_slice(storage);
  EXPECT_EQ(1, counted_storage::destroyed);
  larch::release_byte_slice(nullptr);
}

TEST(byte_slice, shared_storage_released_on_two_threads_is_destroyed_once)
{
  counted_storage::destroyed = 0;
  const int rounds = 2000;
  // Many rounds give the two releases many chances to overlap. If both missed being last, or both
  // took themselves for it, the total would differ from the number of rounds.
  for (int i = 0; i < rounds; ++i)
  {
    void *block = std::malloc(sizeof(counted_storage));
    ASSERT_NE(nullptr, block);
    larch::byte_slice_data *storage = new (block) counted_storage();
    storage->ref_count = 2;
    std::thread other([storage] { larch::release_byte_slice(storage); });
    larch::release_byte_slice(storage);
    other.join();
  }
  EXPECT_EQ(rounds, counted_storage::destroyed);

  // The same through real slices: one shared block, halves freed on two threads.
  for (int i = 0; i < 200; ++i)
  {
    larch::byte_slice whole(pattern(64));
    larch::byte_slice front = whole.split_front(32);
    // The lambda must be mutable to assign to its captured slice; assigning an empty one drops
    // that half's reference while this thread drops the other.
    std::thread other([part = std::move(front)]() mutable { part = larch::byte_slice(); });
    whole = larch::byte_slice();
    other.join();
  }
}
}  // namespace byte_slice_test
}
