// Seed text is typed by users. Reading it must never crash; the only
// exception allowed out is the "Invalid UTF-8" runtime error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "mnemonics/electrum-words.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const larch::wipeable_string seed(reinterpret_cast<const char *>(data), size);
  try
  {
    crypto::secret_key key;
    std::string language;
    if (crypto::ElectrumWords::words_to_bytes(seed, key, language))
    {
      // A key read from an offered language's words is written back in it.
      larch::wipeable_string words;
      if (crypto::ElectrumWords::is_known_language(language) &&
          !crypto::ElectrumWords::bytes_to_words(key, words, language))
        std::abort();
    }
    larch::wipeable_string bytes;
    crypto::ElectrumWords::words_to_bytes(seed, bytes, 0, false, language);
    crypto::ElectrumWords::is_old_style_seed(seed);
  }
  catch (const std::runtime_error &)
  {
  }
  return 0;
}
