// A checkpoint file is whatever lies at the path the user names: any bytes
// must be refused or taken line by line, and a file can only add heights
// above the built-in ones, never change them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "checkpoints/checkpoints.h"
#include "fuzz_temp_folder.h"
#include "quiet_logs.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  const std::string path = fuzz::temp_folder("fuzz_checkpoints") + "/checkpoints.json";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::build_logs_but_write_none({"checkpoints", "serialization"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  cryptonote::checkpoints built_in;
  require(built_in.init_default_checkpoints(cryptonote::MAINNET));
  cryptonote::checkpoints cp;
  require(cp.init_default_checkpoints(cryptonote::MAINNET));
  const uint64_t floor = cp.get_highest_height();
  cp.load_checkpoints_from_json(path);
  for (const auto &point : built_in.get_hash_checkpoints())
    require(cp.get_hash_checkpoints().at(point.first) == point.second);
  for (const auto &point : cp.get_hash_checkpoints())
    require(point.first > floor || built_in.get_hash_checkpoints().count(point.first) == 1);
  require(cp.get_difficulty_checkpoints() == built_in.get_difficulty_checkpoints());
  return 0;
}
