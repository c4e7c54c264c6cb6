// Payment-URI values are unescaped from outside text: any bytes decode, and
// encoding then decoding gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/abstract_http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string decoded = larch::net_utils::url_decode(text);
  if (decoded.size() > text.size())
    std::abort();
  if (larch::net_utils::url_decode(larch::net_utils::url_encode(text)) != text)
    std::abort();
  if (larch::net_utils::url_decode(larch::net_utils::url_encode_all(text)) != text)
    std::abort();
  return 0;
}
