// Base58 text in fixed blocks (8 bytes to 11 characters, so the text length
// follows from the byte count alone), and address text: a varint tag and a
// payload closed by the first 4 bytes of their Keccak-256 hash.
#pragma once

#include <cstdint>
#include <string>

namespace tools
{
  namespace base58
  {
    std::string encode(const std::string &data);
    // False on any character outside the alphabet, an impossible length or a
    // block too large for its byte count; `data` then holds nothing meaningful.
    bool decode(const std::string &enc, std::string &data);

    std::string encode_addr(std::uint64_t tag, const std::string &data);
    // False also on a checksum mismatch, a payload of 4 bytes or less, and a
    // tag varint that overflows 64 bits or has a zero continuation byte.
    bool decode_addr(const std::string &addr, std::uint64_t &tag, std::string &data);
  }
}
