// Every log line of a fuzzed reader is built, since a fault in building one
// is a fault of the reader, but none is written anywhere.
#pragma once

#include <initializer_list>

#include "misc_log_ex.h"

namespace fuzz
{
  inline void build_logs_but_write_none(std::initializer_list<const char *> categories)
  {
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    quiet.setGlobally(el::ConfigurationType::ToFile, "false");
    el::Loggers::setDefaultConfigurations(quiet, true);
    for (const char *category : categories)
      el::Loggers::reconfigureLogger(el::Loggers::getLogger(category, true), quiet);
    el::ext::Loggers::setCategories("*:DEBUG", true);
  }
}
