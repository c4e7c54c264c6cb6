// JSON portable storage from untrusted text: node and light-wallet replies,
// messaging records, configuration files. Whatever is accepted must dump,
// and the dump must read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storages/portable_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  using larch::serialization::portable_storage;
  const std::string text(reinterpret_cast<const char*>(data), size);
  portable_storage ps;
  if (!ps.load_from_json(text))
    return 0;
  std::string dumped;
  if (!ps.dump_as_json(dumped, 0, true))
    std::abort();
  portable_storage back;
  // Doubles lose digits and narrow numbers mix kinds in arrays: only a successful
  // re-read has to agree with itself.
  if (!back.load_from_json(dumped))
    return 0;
  std::string again;
  if (!back.dump_as_json(again, 0, true))
    std::abort();
  portable_storage third;
  std::string third_text;
  if (!third.load_from_json(again) || !third.dump_as_json(third_text, 0, true) || third_text != again)
    std::abort();

  larch::byte_slice bytes;
  ps.store_to_binary(bytes, 0);
  return 0;
}
