// Folders of the process's own under the temporary directory ($TMPDIR, else
// /tmp) for the targets whose code under test reads or writes files. Every
// one is removed with all it holds when the process exits: libFuzzer ends a
// run, a corpus pass or the replay of one input through exit(), which runs
// the handler registered here. A crash, a timeout or an out-of-memory stop
// ends through _exit or a signal and leaves the folder for the one who looks
// into it.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace fuzz
{
  namespace temp_folder_detail
  {
    // Never destroyed: first used after the handler is registered, a static
    // list would be destroyed before the handler reads it.
    inline std::vector<std::string> &made()
    {
      static std::vector<std::string> *folders = new std::vector<std::string>();
      return *folders;
    }

    inline void remove_made()
    {
      for (const std::string &folder : made())
      {
        boost::system::error_code ec;
        boost::filesystem::remove_all(folder, ec);
      }
      made().clear();
    }

    // Handlers run in the reverse order of their registration, static
    // destructors among them: one registered before a fixture is built
    // runs after that fixture is destroyed, so a store it holds is closed
    // before its files go.
    inline void register_removal()
    {
      static const bool registered = std::atexit(remove_made) == 0;
      if (!registered)
        std::abort();
    }
  }

  // A new empty folder whose name starts with `name`. Asked for while the
  // fixture that uses it is being built, it outlives that fixture.
  inline std::string temp_folder(const std::string &name)
  {
    namespace fs = boost::filesystem;
    temp_folder_detail::register_removal();
    for (;;)
    {
      const fs::path folder = fs::temp_directory_path() / fs::unique_path(name + "_%%%%%%%%%%%%");
      if (fs::create_directory(folder))
      {
        temp_folder_detail::made().push_back(folder.string());
        return folder.string();
      }
    }
  }

  // A folder that code outside the fuzz targets made, removed at the exit
  // as the ones above are: for a fixture that is never destroyed.
  inline void remove_at_exit(const std::string &folder)
  {
    temp_folder_detail::register_removal();
    temp_folder_detail::made().push_back(folder);
  }
}
