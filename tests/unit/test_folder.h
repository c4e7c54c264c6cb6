// An empty folder of the running test's own under the test framework's
// temporary folder: the process id and the test's full name keep parallel
// runs and the tests of one run apart.
#pragma once

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <string>

namespace test_folder
{
  inline boost::filesystem::path fresh(const std::string &prefix)
  {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    const boost::filesystem::path root = boost::filesystem::path(testing::TempDir()) /
        (prefix + "_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    boost::filesystem::remove_all(root);
    boost::filesystem::create_directories(root);
    return root;
  }
}
