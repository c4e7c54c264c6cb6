/*
 * Converts IPv4 addresses between dotted text and a 32-bit number that holds them in network byte
 * order.
 */
#include "platform/ipv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace platform
{
  std::uint32_t ipv4_from_text(const char *text)
  {
    // Text that cannot be parsed yields INADDR_NONE, all bits set.
    return ::inet_addr(text);
  }

  bool ipv4_to_text(std::uint32_t address, std::string &out)
  {
    in_addr value{};
    value.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &value, text, sizeof(text)) == nullptr)
      return false;
    out = text;
    return true;
  }
}
