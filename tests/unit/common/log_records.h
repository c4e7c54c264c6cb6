// Catches the log records of chosen categories while it lives, instead of
// showing them, so that tests can check the messages that are a function's
// only trace. The category rules in force before are restored afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "misc_log_ex.h"

namespace common_test
{
  struct record
  {
    std::string category;
    el::Level level;
    std::string message;
  };

  // The logging library creates the sink from its type alone, so the owner holds no instance to
  // ask. The records therefore sit in function statics shared by the whole process, behind one
  // lock because any logging thread may call handle.
  class record_sink final : public el::LogDispatchCallback
  {
  public:
    static std::mutex &records_lock()
    {
      static std::mutex m;
      return m;
    }
    static std::vector<record> &caught()
    {
      static std::vector<record> r;
      return r;
    }

  protected:
    void handle(const el::LogDispatchData *data) override
    {
      std::lock_guard<std::mutex> guard(records_lock());
      caught().push_back({data->logMessage()->logger()->id(), data->logMessage()->level(), data->logMessage()->message()});
    }
  };

  class log_records
  {
  public:
    // The old rules are saved before setCategories replaces them. The shared list is cleared
    // before the sink goes in, so records left by an earlier instance are not seen. Two instances
    // alive at once would share one list and one sink name, so keep a single one per test.
    explicit log_records(const char *rules, std::initializer_list<const char *> categories)
      : m_saved(el::ext::Loggers::getCategories())
    {
      el::Configurations quiet;
      quiet.setToDefault();
      quiet.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
      quiet.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
      for (const char *category : categories)
      {
        el::Loggers::getLogger(category, true);
        el::Loggers::reconfigureLogger(category, quiet);
      }
      el::ext::Loggers::setCategories(rules, true);
      {
        std::lock_guard<std::mutex> guard(record_sink::records_lock());
        record_sink::caught().clear();
      }
      el::Helpers::installLogDispatchCallback<record_sink>("common_test_sink");
    }
    ~log_records()
    {
      // The sink is removed first, so nothing logged while the rules are put back is caught.
      el::Helpers::uninstallLogDispatchCallback<record_sink>("common_test_sink");
      el::ext::Loggers::setCategories(m_saved.c_str(), true);
    }
    log_records(const log_records &) = delete;
    log_records &operator=(const log_records &) = delete;

    std::vector<record> take()
    {
      std::lock_guard<std::mutex> guard(record_sink::records_lock());
      std::vector<record> out;
      out.swap(record_sink::caught());
      return out;
    }

    // The messages of one category, in order.
    std::vector<std::string> messages(const std::string &category)
    {
      std::vector<std::string> out;
      // take() empties the whole list, so records of other categories are discarded here too, and
      // a second call sees only what was logged in between.
      for (const record &r : take())
        if (r.category == category)
          out.push_back(r.message);
      return out;
    }

  private:
    std::string m_saved;
  };
}
