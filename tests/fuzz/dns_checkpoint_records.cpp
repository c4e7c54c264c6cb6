// DNS checkpoint records are outside text that a resolver hands over: the
// record parser must take any bytes, and a record it accepts must be one the
// checkpoint set takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "checkpoints/checkpoints.h"
#include "quiet_logs.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::build_logs_but_write_none({"checkpoints"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string record(reinterpret_cast<const char *>(data), size);
  uint64_t height = 7;
  std::string hash = "untouched";
  if (!cryptonote::parse_dns_checkpoint_record(record, height, hash))
  {
    require(height == 7 && hash == "untouched");
    return 0;
  }
  const size_t colon = record.find(':');
  require(colon != std::string::npos);
  require(hash == record.substr(colon + 1));
  require(hash.size() == 64);
  // The height is the leading digits after white space, nothing more.
  const std::string before = record.substr(0, colon);
  const size_t first_digit = before.find_first_not_of(" \t\n\v\f\r");
  require(first_digit != std::string::npos && before[first_digit] >= '0' && before[first_digit] <= '9');
  require(std::to_string(height).size() <= before.size() - first_digit);
  cryptonote::checkpoints cp;
  require(cp.add_checkpoint(height, hash));
  require(cp.get_highest_height() == height);
  return 0;
}
