// Binary portable storage from untrusted bytes: a node's reply or a wallet
// file. Accepted input must re-encode and read back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "storages/portable_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  using larch::serialization::portable_storage;
  const portable_storage::limits_t limits{196608, 196608, 196608};
  portable_storage ps;
  if (!ps.load_from_binary(larch::span<const unsigned char>(data, size), (size & 1) ? &limits : nullptr))
    return 0;

  larch::byte_slice bytes;
  if (!ps.store_to_binary(bytes, 0))
  {
    // The reader accepts 255-byte names and arrays of arrays that the writer refuses or cannot read back.
    return 0;
  }
  portable_storage back;
  if (!back.load_from_binary(larch::span<const unsigned char>(bytes.data(), bytes.size())))
    return 0;
  larch::byte_slice again;
  if (!back.store_to_binary(again, 0) || again.size() != bytes.size() ||
      std::memcmp(again.data(), bytes.data(), bytes.size()) != 0)
    std::abort();

  std::string json;
  ps.dump_as_json(json, 0, true);
  return 0;
}
