// Translation catalogues are read from files that anybody could have placed
// in the translations folder: the reader must never step outside the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/i18n.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  if (i18n_load_catalogue(bytes) == 0)
    (void)i18n_translate("Error: ", "cryptonote::simple_wallet");
  return 0;
}
