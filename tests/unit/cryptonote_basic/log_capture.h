// Collects the log records of the formats code, so that tests can check the
// reason a check failed, not only that it failed. The catching itself is the
// shared record sink; this adds the categories of these subsystems and keeps
// everything else out of the console.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "misc_log_ex.h"

namespace log_capture
{
  using record_t = common_test::record;

  class scope
  {
  public:
    explicit scope(const char *categories = "*:WARNING,cn:DEBUG,hardfork:DEBUG,account:DEBUG,device:DEBUG")
      : m_records((send_output_to_a_file(), categories), {"cn", "hardfork", "account", "device"})
    {
    }

    std::vector<record_t> take() { return m_records.take(); }

    // Whether a record of the category holds exactly this message.
    bool saw(const std::string &category, const std::string &message)
    {
      const std::vector<record_t> got = take();
      return std::any_of(got.begin(), got.end(),
                         [&](const record_t &r) { return r.category == category && r.message == message; });
    }

  private:
    // Records of other categories go to a file in the test's temporary
    // folder, not the console.
    static bool send_output_to_a_file()
    {
      static const bool configured = [] {
        clog_configure(testing::TempDir() + "cryptonote_basic_test.log", false);
        return true;
      }();
      return configured;
    }

    common_test::log_records m_records;
  };
}
