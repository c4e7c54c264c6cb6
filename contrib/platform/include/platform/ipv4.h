#pragma once

#include <cstdint>
#include <string>

namespace platform
{
  // Addresses are in network byte order: the first octet of the dotted text
  // is the lowest-addressed byte.

  // The system's dotted-text parser (which also takes the short, octal and
  // hex forms). All ones, 255.255.255.255, when the text is not an address.
  std::uint32_t ipv4_from_text(const char *text);
  // Dotted decimal text; false when the system gives none.
  bool ipv4_to_text(std::uint32_t address, std::string &out);
}
