/*
 * Exercises the platform memory layer. A 2 MiB data mapping is checked for alignment and written
 * in full. A code page is made executable, writable and executable again, and its function is run
 * after each switch to executable. Two signal-blocking guards are nested, and each must report
 * itself active.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/memory.h"

namespace
{
namespace memory_test
{
TEST(memory, scratch_memory_is_writable_and_huge_page_aligned)
{
  const std::size_t size = std::size_t(2) << 20;
  bool huge = true;
  void *p = platform::map_memory(size, huge);
  ASSERT_NE(p, nullptr);
  // Aligned either way: huge pages, or a range transparent huge pages can back.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % size, 0u);
  std::memset(p, 0xab, size);
  EXPECT_EQ(static_cast<unsigned char *>(p)[size - 1], 0xab);
  platform::unmap_memory(p, size);
}

TEST(memory, code_memory_runs_after_it_is_made_executable)
{
  uint8_t *p = static_cast<uint8_t *>(platform::map_code_memory(4096));
  if (!p)
    GTEST_SKIP() << "the system refuses executable memory";
  // mov eax, 42; ret
  const uint8_t code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
  std::memcpy(p, code, sizeof(code));
  ASSERT_TRUE(platform::make_code_executable(p, 4096));
  int (*fn)() = reinterpret_cast<int (*)()>(reinterpret_cast<void *>(p));
  EXPECT_EQ(fn(), 42);
  // Writable again for the next program.
  ASSERT_TRUE(platform::make_code_writable(p, 4096));
  // Offset 1 is the low byte of the little-endian immediate of mov, 0x2A until now, so the same
  // function returns 7 instead of 42.
  p[1] = 7;
  ASSERT_TRUE(platform::make_code_executable(p, 4096));
  EXPECT_EQ(fn(), 7);
  platform::unmap_code_memory(p, 4096);
}

TEST(memory, signal_block_guard_nests)
{
  platform::signal_block_guard outer;
  EXPECT_TRUE(outer.active());
  {
    platform::signal_block_guard inner;
    EXPECT_TRUE(inner.active());
  }
}
}  // namespace memory_test
}
