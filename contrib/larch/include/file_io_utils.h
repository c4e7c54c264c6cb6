#pragma once

#include <cstddef>
#include <string>

#include "platform/file_content.h"

namespace larch
{
  namespace file_io_utils
  {
    // True when anything (file, folder, ...) is at the UTF-8 path, links
    // followed. A missing entry gives false; any other failure of the query,
    // such as access denied, throws boost::filesystem::filesystem_error.
    bool file_exists(const std::string &path);

    // Creates or truncates the file and writes every byte. No temporary file
    // and no flush to disk: a failure part-way leaves a partial file.
    bool save_string_to_file(const std::string &path, const std::string &bytes);

    // Reads the whole file into out. A file larger than max_size gives false
    // with out untouched; after other failures out may have been resized.
    bool load_file_to_string(const std::string &path, std::string &out, std::size_t max_size = 1000000000);

    // Opens the file to be read in pieces, refused in the cases in which
    // load_file_to_string refuses it before reading.
    bool open_file_to_read(const std::string &path, platform::file_reader &file, std::size_t max_size = 1000000000);
  }
}
