// Little-endian base-128 varints: seven bits per byte, least significant group
// first, the high bit set on every byte that has a successor. The block and
// transaction formats, the address text and the ring database all hash or store
// these bytes, so the encoding must never change.
#pragma once

#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>

namespace tools
{
  // Leaves `dest` past the last byte written. A uint64 takes 1 to 10 bytes.
  template<typename OutputIt, typename T>
  void write_varint(OutputIt &&dest, T value)
  {
    static_assert(std::is_integral<T>::value && std::is_unsigned<T>::value,
                  "varints carry unsigned integers only");
    while (value >= 0x80)
    {
      *dest = static_cast<char>((value & 0x7f) | 0x80);
      ++dest;
      value >>= 7;
    }
    *dest = static_cast<char>(value);
    ++dest;
  }

  template<typename T>
  std::string get_varint_data(const T &value)
  {
    std::stringstream ss;
    write_varint(std::ostreambuf_iterator<char>(ss), value);
    return ss.str();
  }
}
