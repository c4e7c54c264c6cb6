#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "span.h"
#include "wipeable_string.h"

namespace larch
{
  // Lower-case hex, two characters per byte, high nibble first, no separators.
  struct to_hex
  {
    static std::string string(span<const std::uint8_t> src);
    // For hex of secrets: the text never passes through a plain std::string.
    static wipeable_string wipeable(span<const std::uint8_t> src);
    // Writes 2 * src.size() characters at out; the caller provides the room.
    static void buffer(char *out, span<const std::uint8_t> src) noexcept;
    // Straight to the stream's buffer; the stream's flags are left as they are.
    static void raw(std::ostream &out, span<const std::uint8_t> src);
    // "<" hex ">": how keys and hashes appear in logs and on the console.
    static std::ostream &formatted(std::ostream &out, span<const std::uint8_t> src);
  };

  struct from_hex
  {
    // Strict: false on an odd length or any non-hex character. out is sized
    // to half the text first, so on failure it holds a partly decoded prefix.
    static bool to_string(std::string &out, span<const char> src);
    // Strict, and the text must spell exactly out.size() bytes; nothing is
    // written when the length is wrong.
    static bool to_buffer(span<std::uint8_t> out, span<const char> src) noexcept;
    // For typed fingerprints: white space and ':' are skipped between bytes;
    // the two digits of a byte must be adjacent.
    // Throws std::length_error or std::range_error on bad input.
    static std::vector<std::uint8_t> to_vector_lenient(span<const char> fingerprint);
  };
}
