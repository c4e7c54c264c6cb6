/*
 * Checks the free space reported for a folder against its volume's size, and the error code for a
 * missing folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace
{
namespace files_test
{
namespace
{
  TEST(available_space, tells_no_more_than_the_volume_holds_and_fails_on_a_missing_path)
  {
    const std::string folder = testing::TempDir();
    uint64_t bytes = 0;
    int error = 0;
    ASSERT_TRUE(platform::available_space(folder, bytes, error));
    // Free space changes all the time, so only the capacity is a firm bound.
    EXPECT_LE(bytes, std::filesystem::space(folder).capacity);
    EXPECT_FALSE(platform::available_space(folder + "/no/such/folder", bytes, error));
    EXPECT_EQ(ENOENT, error);
  }
}
}  // namespace files_test
}
