/*
 * Starts a child process and either waits for its exit code or hands it to a background reaper.
 */
#include "common/spawn.h"

#include "misc_log_ex.h"
#include "platform/process.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "spawn"

namespace tools
{
  int spawn(const char *filename, const std::vector<std::string> &args, bool wait)
  {
    int pid = -1, error = 0;
    // A null filename skips the start, so the error logged is 0.
    if (!filename || !platform::start_process(filename, args, pid, error))
    {
      // The texts are those of the other platforms, so that logs read alike.
      MERROR("CreateProcess failed. Error code " << error);
      return -1;
    }
    if (!wait)
    {
      // An exited child stays a zombie until it is waited for, and the caller gets no pid to do
      // so.
      platform::reap_in_background(pid);
      return 0;
    }
    int code = -1;
    if (!platform::wait_process(pid, code, error))
    {
      MERROR("WaitForSingleObject failed. Result -1, error code " << error);
      return -1;
    }
    MINFO("Child exited with " << code);
    return code;
  }
}
