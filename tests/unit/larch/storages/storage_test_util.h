// Helpers shared by the portable storage tests: a record catcher for the
// error lines that are the only outcome of some failures, byte-string
// builders and a locale switch.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.h"
#include "misc_log_ex.h"
#include "storages/portable_storage.h"

namespace storage_test
{
  // Collects the message of every record that reaches the logging library.
  class record_catcher final : public el::LogDispatchCallback
  {
  public:
    static std::vector<std::string>& lines()
    {
      static std::vector<std::string> l;
      return l;
    }

  protected:
    void handle(const el::LogDispatchData* data) override
    {
      lines().push_back(data->logMessage()->message());
    }
  };

  // For its lifetime: error records on for every category, caught instead of
  // shown; `take()` hands over what was logged since the last call. The rules
  // in force before are restored, so neighbouring tests see no change.
  class records
  {
  public:
    records() : m_saved_rules(el::ext::Loggers::getCategories())
    {
      static std::once_flag once;
      std::call_once(once, [] {
        el::Configurations quiet;
        quiet.setToDefault();
        quiet.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
        quiet.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
        for (const char* category : {"default", "serialization"})
        {
          el::Loggers::getLogger(category, true);
          el::Loggers::reconfigureLogger(category, quiet);
        }
      });
      el::ext::Loggers::setCategories("*:ERROR", true);
      record_catcher::lines().clear();
      el::Helpers::installLogDispatchCallback<record_catcher>("storage_test_catcher");
    }

    ~records()
    {
      el::Helpers::uninstallLogDispatchCallback<record_catcher>("storage_test_catcher");
      el::ext::Loggers::setCategories(m_saved_rules.c_str(), true);
    }

    records(const records&) = delete;
    records& operator=(const records&) = delete;

    std::vector<std::string> take()
    {
      std::vector<std::string> out;
      out.swap(record_catcher::lines());
      return out;
    }

  private:
    std::string m_saved_rules;
  };

  inline std::string bytes(std::initializer_list<int> list)
  {
    std::string out;
    for (const int b : list)
      out += static_cast<char>(b);
    return out;
  }

  inline std::string from_hex(const std::string& hex)
  {
    std::string out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size();)
    {
      if (hex[i] == ' ')
      {
        ++i;
        continue;
      }
      out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
      i += 2;
    }
    return out;
  }

  inline std::string to_hex(const std::string& s)
  {
    return larch::to_hex::string({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }

  inline larch::span<const unsigned char> as_span(const std::string& s)
  {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }

  // Binary encoding of a tree as a plain string.
  inline std::string to_binary(larch::serialization::portable_storage& ps)
  {
    larch::byte_slice slice;
    EXPECT_TRUE(ps.store_to_binary(slice, 0));
    return std::string(reinterpret_cast<const char*>(slice.data()), slice.size());
  }
}
