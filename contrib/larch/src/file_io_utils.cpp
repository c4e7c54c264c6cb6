#include "file_io_utils.h"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "platform/file_content.h"
#include "string_tools.h"

namespace
{
  // Paths are checked the way every path handed to the system is; one that
  // cannot be converted is refused before any file is touched.
  bool convertible(const std::string &path)
  {
    try
    {
      larch::string_tools::utf8_to_utf16(path);
      return true;
    }
    catch (const std::runtime_error &)
    {
      return false;
    }
  }
}

namespace larch
{
  namespace file_io_utils
  {
    bool file_exists(const std::string &path)
    {
      boost::system::error_code error;
      const boost::filesystem::file_status status = boost::filesystem::status(path, error);
      // A name too long for the system names nothing, like a missing one.
      if (status.type() == boost::filesystem::file_not_found || error == boost::system::errc::filename_too_long)
        return false;
      if (error)
        throw boost::filesystem::filesystem_error("boost::filesystem::status", path, error);
      return status.type() != boost::filesystem::status_error;
    }

    bool save_string_to_file(const std::string &path, const std::string &bytes)
    {
      if (!convertible(path))
        return false;
      return platform::write_file(path, bytes.data(), bytes.size());
    }

    bool load_file_to_string(const std::string &path, std::string &out, std::size_t max_size)
    {
      if (!convertible(path))
        return false;
      return platform::read_file(path, out, max_size);
    }

    bool open_file_to_read(const std::string &path, platform::file_reader &file, std::size_t max_size)
    {
      return convertible(path) && file.open(path, max_size);
    }
  }
}
