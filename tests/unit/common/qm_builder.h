// Builds Qt .qm translation catalogues byte by byte for the translation tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace common_test
{
  // Shifting fixes the byte order whatever the host's own: 0x12345678 gives 12 34 56 78.
  inline std::string be32(std::uint32_t v)
  {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }

  inline std::string qm_magic()
  {
    return std::string("\x3c\xb8\x64\x18\xca\xef\x9c\x95\xcd\x21\x1c\xbf\x60\xa1\xbd\xdd", 16);
  }

  inline std::string qm_section(unsigned char tag, const std::string &data)
  {
    return std::string(1, static_cast<char>(tag)) + be32(static_cast<std::uint32_t>(data.size())) + data;
  }

  inline std::string qm_element(unsigned char tag, const std::string &bytes)
  {
    return std::string(1, static_cast<char>(tag)) + be32(static_cast<std::uint32_t>(bytes.size())) + bytes;
  }

  // UTF-16 big-endian units.
  inline std::string utf16be(std::initializer_list<std::uint16_t> units)
  {
    std::string out;
    for (const std::uint16_t u : units)
    {
      out += static_cast<char>(u >> 8);
      out += static_cast<char>(u & 0xff);
    }
    return out;
  }

  // Puts a zero high byte before each character, which is right for ASCII only; a multi-byte UTF-8
  // letter would become several units.
  inline std::string utf16be(const std::string &ascii)
  {
    std::string out;
    for (const char c : ascii)
    {
      out += '\0';
      out += c;
    }
    return out;
  }

  // The translation must already be UTF-16 big-endian, as utf16be returns it.
  struct qm_message
  {
    std::string context, source, translation_utf16;
  };

  // A catalogue with one hash entry per message, in the given order.
  inline std::string qm_catalogue(const std::vector<qm_message> &messages)
  {
    std::string records, hashes;
    for (const qm_message &m : messages)
    {
      // The offset is taken before the message is appended, so it points at the message's first
      // byte. With a one-byte context and source and a two-byte translation, a message takes 6 + 6
      // + 7 + 1 = 20 bytes, and the second entry holds 20. The hash is the same constant in each
      // entry.
      hashes += be32(0x12345678) + be32(static_cast<std::uint32_t>(records.size()));
      records += qm_element(7, m.context) + qm_element(6, m.source) + qm_element(3, m.translation_utf16) + std::string(1, '\x01');
    }
    return qm_magic() + qm_section(0x42, hashes) + qm_section(0x69, records);
  }
}
