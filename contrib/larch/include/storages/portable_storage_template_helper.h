// One call each to turn a structure with a key-value map into JSON text or
// binary bytes and back. Each call owns a fresh storage for its duration; a
// structure is touched by a load only after its input was accepted.
//
// A load takes the category under which its storage logs a value it refuses
// to convert (see portable_storage): the caller's, since this header cannot
// know it.
#pragma once

#include <cstddef>
#include <string>

#include "byte_slice.h"
#include "file_io_utils.h"
#include "span.h"
#include "storages/portable_storage.h"

namespace larch
{
namespace serialization
{
  // JSON files (checkpoints, miner configuration) are read whole; this caps what that may cost.
  constexpr std::size_t JSON_FILE_MAX_SIZE = 1000000000;

  template<class t_struct>
  bool store_t_to_json(const t_struct& str_in, std::string& json_buff, std::size_t indent = 0,
    bool insert_newlines = true)
  {
    portable_storage ps;
    str_in.store(ps, nullptr);
    return ps.dump_as_json(json_buff, indent, insert_newlines);
  }

  template<class t_struct>
  bool load_t_from_json(t_struct& out, const std::string& json_buff, const char* log_category = default_log_category)
  {
    portable_storage ps(log_category);
    if (!ps.load_from_json(json_buff))
      return false;
    return out.load(ps, nullptr);
  }

  template<class t_struct>
  bool load_t_from_json_file(t_struct& out, const std::string& json_file,
    const char* log_category = default_log_category)
  {
    std::string f_buff;
    if (!file_io_utils::load_file_to_string(json_file, f_buff, JSON_FILE_MAX_SIZE))
      return false;
    return load_t_from_json(out, f_buff, log_category);
  }

  template<class t_struct>
  bool store_t_to_json_file(const t_struct& str_in, const std::string& fpath)
  {
    std::string json_buff;
    store_t_to_json(str_in, json_buff, 0, true);
    return file_io_utils::save_string_to_file(fpath, json_buff);
  }

  template<class t_struct>
  bool store_t_to_binary(const t_struct& str_in, byte_slice& binary_buff, std::size_t initial_buffer_size)
  {
    portable_storage ps;
    str_in.store(ps, nullptr);
    return ps.store_to_binary(binary_buff, initial_buffer_size);
  }

  template<class t_struct>
  bool load_t_from_binary(t_struct& out, span<const unsigned char> binary_buff,
    const portable_storage::limits_t* limits = nullptr, const char* log_category = default_log_category)
  {
    portable_storage ps(log_category);
    if (!ps.load_from_binary(binary_buff, limits))
      return false;
    return out.load(ps, nullptr);
  }
}
}
