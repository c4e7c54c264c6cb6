// The core maker's core in a fresh data folder of its own for each test,
// under the pinned clock.
#pragma once

#include <stdint.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "core_maker.h"
#include "misc_log_ex.h"
#include "test_folder.h"

namespace core_test
{
  class core_rig : public testing::Test, public core_maker
  {
  protected:
    void SetUp() override
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      pinned_clock::pin();
      root = test_folder::fresh("corerig");
      set_data_dir((root / "data").string());
    }

    void TearDown() override
    {
      stop();
      boost::filesystem::remove_all(root);
      pinned_clock::unpin();
    }

    static void set_now(uint64_t seconds) { pinned_clock::set(seconds); }
    static void step(uint64_t seconds) { pinned_clock::step(seconds); }
    static uint64_t now() { return pinned_clock::now(); }

    boost::filesystem::path root;
  };
}
