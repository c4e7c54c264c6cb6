// Base58 and address text come from users and peers. Decoding must never
// crash, and a text that decodes must be the one text of its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base58.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string decoded;
  if (tools::base58::decode(text, decoded) && tools::base58::encode(decoded) != text)
    std::abort();

  std::uint64_t tag = 0;
  std::string payload;
  if (tools::base58::decode_addr(text, tag, payload))
  {
    // The payload read back is what follows the tag in the checked body.
    std::string body;
    if (!tools::base58::decode(text, body) || body.size() < payload.size() + 4 ||
        body.compare(body.size() - 4 - payload.size(), payload.size(), payload) != 0)
      std::abort();
  }
  return 0;
}
