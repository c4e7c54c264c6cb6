// Feeds arbitrary bytes to the text decoders that read outside input: hex
// (strict, lenient, wipeable), Base64, the digits-only number parser, the
// UTF-8/UTF-16 conversions and the console's UTF-8 sanitiser, and checks the
// round trips that must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "el_registry.h"
#include "hex.h"
#include "string_coding.h"
#include "string_tools.h"
#include "wipeable_string.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  const larch::span<const char> text(input.data(), input.size());

  std::string decoded;
  if (larch::from_hex::to_string(decoded, text))
    require(larch::to_hex::string(larch::strspan<std::uint8_t>(decoded)).size() == input.size());

  std::uint8_t key[32];
  larch::from_hex::to_buffer(key, text);

  try
  {
    const std::vector<std::uint8_t> bytes = larch::from_hex::to_vector_lenient(text);
    require(bytes.size() * 2 <= input.size());
  }
  catch (const std::length_error &)
  {
  }
  catch (const std::range_error &)
  {
  }

  const larch::wipeable_string secret(input);
  const boost::optional<larch::wipeable_string> parsed = secret.parse_hexstr();
  if (parsed)
    require(parsed->size() * 2 == input.size());
  std::vector<larch::wipeable_string> fields;
  secret.split(fields);
  for (const larch::wipeable_string &field : fields)
    require(!field.empty());
  larch::wipeable_string trimmed(secret);
  trimmed.trim();
  require(trimmed.size() <= secret.size());

  const std::string raw = larch::string_encoding::base64_decode(input);
  const std::string again =
    larch::string_encoding::base64_encode(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
  require(larch::string_encoding::base64_decode(again) == raw);

  std::uint64_t value = 0;
  if (larch::string_tools::get_xtype_from_string(value, input))
  {
    // Only digits got through, so the C library reads the same number.
    require(input.find_first_not_of("0123456789") == std::string::npos);
    require(value == std::strtoull(input.c_str(), nullptr, 10));
  }

  // What the console shows of a log line: no control character but tab, line
  // feed and carriage return, never longer than the input, and a second pass
  // neither throws nor changes anything.
  std::string shown = input;
  bool sanitised = true;
  try
  {
    el::sanitizeUtf8(shown);
  }
  catch (const std::runtime_error &)
  {
    sanitised = false;
  }
  if (sanitised)
  {
    require(shown.size() <= input.size());
    for (const char c : shown)
    {
      const unsigned char b = static_cast<unsigned char>(c);
      require(b >= 0x20 ? b != 0x7F : (b == '\t' || b == '\n' || b == '\r'));
    }
    std::string again = shown;
    el::sanitizeUtf8(again);
    require(again == shown);
  }

  const std::wstring wide = larch::string_tools::utf8_to_utf16(input);
  const std::string narrow = larch::string_tools::utf16_to_utf8(wide);
  // Converted text is always well formed, so a second pass changes nothing.
  require(larch::string_tools::utf8_to_utf16(narrow) == wide);
  return 0;
}
