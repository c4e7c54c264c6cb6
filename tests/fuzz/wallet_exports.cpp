// The readers of the key-image and output export bodies, as they are once
// deciphered, fed outside bytes; the first byte picks the reader. Whatever a
// reader accepts must write out again and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "serialization/serialization.h"
#include "wallet/wallet2_exports.h"

namespace
{
  // The strictest of the four checks: the head and the records are read from the same body, and
  // the writer must rebuild that body byte for byte, so an accepted body with a second spelling of
  // the same values, or with bytes the readers skipped, traps.
  void key_image_body(const std::string &body)
  {
    uint32_t offset = 0;
    crypto::public_key spend, view;
    if (!tools::exports::read_key_image_body_head(body, offset, spend, view))
      return;
    std::vector<tools::exports::signed_key_image> records;
    if (!tools::exports::read_key_image_records(body, records))
      return;
    if (tools::exports::write_key_image_body(offset, spend, view, records) != body)
      __builtin_trap();
  }

  void current_outputs(const std::string &payload)
  {
    tools::exports::exported_outputs outputs;
    if (!tools::exports::read_exported_outputs(payload, outputs))
      return;
    std::string written;
    if (!tools::exports::write_exported_outputs(outputs, written))
      __builtin_trap();
    tools::exports::exported_outputs back;
    // The read must succeed before the tuples are compared. The first two elements are compared by
    // value, the third by its count alone, so a change inside one of its entries does not trap
    // here.
    if (!tools::exports::read_exported_outputs(written, back) ||
        std::get<2>(back).size() != std::get<2>(outputs).size() || std::get<0>(back) != std::get<0>(outputs) ||
        std::get<1>(back) != std::get<1>(outputs))
      __builtin_trap();
  }

  void full_outputs(const std::string &payload)
  {
    tools::exports::full_outputs outputs;
    if (!tools::exports::read_full_outputs(payload, outputs))
      return;
    std::string written;
    // Written with the generic binary serializer; only success and the third element's count are
    // checked after the second read.
    if (!serialization::to_binary(outputs, written))
      __builtin_trap();
    tools::exports::full_outputs back;
    if (!tools::exports::read_full_outputs(written, back) || std::get<2>(back).size() != std::get<2>(outputs).size())
      __builtin_trap();
  }

  // Read only: the result is dropped and nothing is written back, so this finds just crashes and
  // escaping exceptions.
  void portable_outputs(const std::string &payload)
  {
    tools::exports::full_outputs outputs;
    tools::exports::read_portable_full_outputs(payload, outputs);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Without a first byte there is no reader to pick, and size - 1 would wrap round.
  if (size == 0)
    return 0;
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  // Every byte value picks a reader: 6 gives 2, the full outputs, and 7 gives 3, the default.
  switch (data[0] % 4)
  {
  case 0:
    key_image_body(rest);
    break;
  case 1:
    current_outputs(rest);
    break;
  case 2:
    full_outputs(rest);
    break;
  default:
    portable_outputs(rest);
    break;
  }
  return 0;
}
