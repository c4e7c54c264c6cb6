#pragma once

#include <stddef.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hex.h"

namespace key_test
{
  // A y whose x^2 has no square root: the decoder must refuse it.
  const std::string no_x_hex = "0200000000000000000000000000000000000000000000000000000000000000";
  // The group order l, little-endian: the smallest non-canonical scalar.
  const std::string l_hex = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

  inline std::vector<unsigned char> from_hex(const std::string &hex)
  {
    std::string bytes;
    if (!larch::from_hex::to_string(bytes, larch::to_span(hex)))
      throw std::invalid_argument("not hex: " + hex);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
  }

  inline std::string to_hex(const void *data, size_t size)
  {
    return larch::to_hex::string(larch::span<const std::uint8_t>(static_cast<const std::uint8_t *>(data), size));
  }

  template <typename T>
  std::string to_hex(const T &value)
  {
    return to_hex(&value, sizeof(value));
  }

  template <typename T>
  T from_hex_as(const std::string &hex)
  {
    const std::vector<unsigned char> bytes = from_hex(hex);
    if (bytes.size() != sizeof(T))
      throw std::invalid_argument("hex length does not match the type");
    T out;
    memcpy(static_cast<void *>(&out), bytes.data(), sizeof(T));
    return out;
  }

  // Changes of one byte that reach both ends of it: bit 0, and bit 7, which
  // in byte 31 of a point is the sign of x and of a scalar its top bit; and
  // the whole byte inverted.
  constexpr unsigned char flip_masks[] = {0x01, 0x80, 0xff};

  template <typename T>
  void flip_byte(T &value, size_t i, unsigned char mask = 0x01)
  {
    reinterpret_cast<unsigned char *>(&value)[i] ^= mask;
  }
}
