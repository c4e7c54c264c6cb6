/*
 * Implements value-type network addresses (IPv4, IPv4 range, IPv6) and the holder that can contain
 * one of them or nothing. IPv4 addresses stay in network byte order and are converted to host
 * order only for prefix arithmetic. The holder settles identical and empty pointers first, then
 * compares kinds, and only then hands the question to the held object, so the concrete comparisons
 * work on two objects of one kind. The describing functions at the end turn addresses and
 * connection contexts into text.
 */
#include "net/net_utils_base.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "string_tools.h"

namespace larch
{
  namespace net_utils
  {
    namespace
    {
      // The n-th octet of the dotted form (0 is the first) of an address
      // stored in network byte order.
      std::uint8_t octet(const std::uint32_t ip, const unsigned n) noexcept
      {
        // Copying the bytes reads them in memory order, so the result is the same on little- and
        // big-endian machines. n must be 0 to 3.
        unsigned char bytes[4];
        std::memcpy(bytes, &ip, sizeof(bytes));
        return bytes[n];
      }

      // Host-order value, first octet most significant, for prefix arithmetic.
      std::uint32_t to_host(const std::uint32_t ip) noexcept
      {
        return (std::uint32_t(octet(ip, 0)) << 24) | (std::uint32_t(octet(ip, 1)) << 16) |
               (std::uint32_t(octet(ip, 2)) << 8) | std::uint32_t(octet(ip, 3));
      }

      // Inverse of to_host: the most significant byte of the value goes first in memory.
      // 0x0a000001 becomes the stored form of 10.0.0.1.
      std::uint32_t to_network(const std::uint32_t value) noexcept
      {
        const unsigned char bytes[4] = {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                                        std::uint8_t(value)};
        std::uint32_t ip = 0;
        std::memcpy(&ip, bytes, sizeof(ip));
        return ip;
      }

      bool ipv4_is_loopback(const std::uint32_t ip) noexcept
      {
        return octet(ip, 0) == 127;
      }

      bool ipv4_is_local(const std::uint32_t ip) noexcept
      {
        const std::uint8_t first = octet(ip, 0);
        const std::uint8_t second = octet(ip, 1);
        return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
      }

      // Compares the dynamic types, so two interface references match only when the objects behind
      // them are of exactly the same class.
      bool same_kind(const network_address::interface &a, const network_address::interface &b)
      {
        return typeid(a) == typeid(b);
      }

      std::uint32_t prefix_mask(const std::uint8_t bits) noexcept
      {
        // Zero is handled apart because shifting a 32-bit value by 32 is undefined; lengths above
        // 32 act as 32. For 24 bits, 1 << 8 is 256, less one is 0xff, and inverted gives
        // 0xffffff00.
        return bits == 0 ? 0 : bits >= 32 ? 0xffffffffu : ~((std::uint32_t(1) << (32 - bits)) - 1);
      }
    }

    const char *zone_name(const zone value) noexcept
    {
      switch (value)
      {
      case zone::public_:
        return "public";
      case zone::i2p:
        return "i2p";
      case zone::tor:
        return "tor";
      default:
        break;
      }
      return "invalid";
    }

    // The match is exact and case-sensitive. An unknown name gives the same result as the text
    // "invalid", so a caller can't tell the two apart.
    zone zone_from_name(const boost::string_view name) noexcept
    {
      if (name == "public")
        return zone::public_;
      if (name == "i2p")
        return zone::i2p;
      if (name == "tor")
        return zone::tor;
      return zone::invalid;
    }

    // ---- IPv4 ----

    bool ipv4_network_address::equal(const ipv4_network_address &other) const noexcept
    {
      return ip() == other.ip() && port() == other.port();
    }

    // The stored (network-order) value is compared as it is, not the dotted
    // address: this is an ordering for containers, not a numeric one.
    bool ipv4_network_address::less(const ipv4_network_address &other) const noexcept
    {
      return ip() == other.ip() ? port() < other.port() : ip() < other.ip();
    }

    std::string ipv4_network_address::str() const
    {
      return host_str() + ":" + std::to_string(port());
    }

    std::string ipv4_network_address::host_str() const
    {
      return string_tools::get_ip_string_from_int32(ip());
    }

    bool ipv4_network_address::is_loopback() const noexcept
    {
      return ipv4_is_loopback(ip());
    }

    bool ipv4_network_address::is_local() const noexcept
    {
      return ipv4_is_local(ip());
    }

    // ---- IPv4 range ----

    ipv4_network_range::ipv4_network_range(const std::uint32_t ip, const std::uint8_t mask) noexcept : m_ip(ip), m_mask(mask)
    {
    }

    std::uint32_t ipv4_network_range::subnet() const noexcept
    {
      return to_network(to_host(m_ip) & prefix_mask(m_mask));
    }

    bool ipv4_network_range::equal(const ipv4_network_range &other) const noexcept
    {
      return subnet() == other.subnet() && mask() == other.mask();
    }

    bool ipv4_network_range::less(const ipv4_network_range &other) const noexcept
    {
      return subnet() == other.subnet() ? mask() < other.mask() : subnet() < other.subnet();
    }

    bool ipv4_network_range::contains(const ipv4_network_address &address) const noexcept
    {
      // Both sides are in host order with the same mask applied. With a mask of 0 both become
      // zero, so every address is contained.
      return (to_host(address.ip()) & prefix_mask(m_mask)) == to_host(subnet());
    }

    std::string ipv4_network_range::str() const
    {
      return string_tools::get_ip_string_from_int32(subnet()) + "/" + std::to_string(unsigned(mask()));
    }

    bool ipv4_network_range::is_loopback() const noexcept
    {
      return ipv4_is_loopback(subnet());
    }

    bool ipv4_network_range::is_local() const noexcept
    {
      return ipv4_is_local(subnet());
    }

    // ---- IPv6 ----

    bool ipv6_network_address::equal(const ipv6_network_address &other) const noexcept
    {
      return is_same_host(other) && port() == other.port();
    }

    bool ipv6_network_address::less(const ipv6_network_address &other) const noexcept
    {
      // Orders by address bytes, then scope, then port. These are the fields equal() checks, so
      // two addresses that are neither less nor greater are also equal; keep both in step.
      const auto mine = m_address.to_bytes();
      const auto theirs = other.m_address.to_bytes();
      if (mine != theirs)
        return std::lexicographical_compare(mine.begin(), mine.end(), theirs.begin(), theirs.end());
      if (m_address.scope_id() != other.m_address.scope_id())
        return m_address.scope_id() < other.m_address.scope_id();
      return port() < other.port();
    }

    bool ipv6_network_address::is_same_host(const ipv6_network_address &other) const noexcept
    {
      return m_address.to_bytes() == other.m_address.to_bytes() && m_address.scope_id() == other.m_address.scope_id();
    }

    std::string ipv6_network_address::str() const
    {
      // The brackets keep the port apart from the colons of the address, as in [::1]:80.
      return "[" + host_str() + "]:" + std::to_string(port());
    }

    // The scope is printed as its number: Asio would print the interface
    // name, which depends on the machine and does not parse back everywhere.
    std::string ipv6_network_address::host_str() const
    {
      // Rebuilding from the bytes alone drops the scope, which is then appended by hand: fe80::1
      // with scope 2 prints as fe80::1%2.
      const boost::asio::ip::address_v6 unscoped{m_address.to_bytes()};
      std::string text = unscoped.to_string();
      if (text.empty())
        throw boost::system::system_error{boost::asio::error::invalid_argument};
      if (m_address.scope_id() != 0)
        text += "%" + std::to_string(m_address.scope_id());
      return text;
    }

    bool ipv6_network_address::is_loopback() const noexcept
    {
      const auto bytes = m_address.to_bytes();
      return std::all_of(bytes.begin(), bytes.end() - 1, [](unsigned char b) { return b == 0; }) && bytes[15] == 1;
    }

    bool ipv6_network_address::is_local() const noexcept
    {
      const auto bytes = m_address.to_bytes();
      // The top ten bits must be those of fe80::/10, so second bytes 0x80 to 0xbf pass.
      // Unique-local addresses such as fd00::1 do not count as local here.
      return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    }

    // Works by exclusion: an address that none of the tests below rejects counts as public.
    bool is_public_ipv6(const boost::asio::ip::address_v6 &address) noexcept
    {
      const auto b = address.to_bytes();
      const bool zero_to_14 = std::all_of(b.begin(), b.end() - 1, [](unsigned char x) { return x == 0; });
      if (zero_to_14 && (b[15] == 0 || b[15] == 1))
        return false; // unspecified and loopback
      if (b[0] == 0xff)
        return false; // multicast
      if (b[0] == 0xfe && (b[1] & 0x80))
        return false; // link-local and the old site-local block
      if ((b[0] & 0xfe) == 0xfc)
        return false; // unique-local
      const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](unsigned char x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
      return !mapped;
    }

    boost::asio::ip::address_v6 ipv6_network_prefix(const boost::asio::ip::address_v6 &address, const unsigned bits) noexcept
    {
      auto bytes = address.to_bytes();
      if (bits < 128)
      {
        // For 20 bits, two bytes are kept whole, the third is masked with 0xf0 and the rest are
        // zeroed. A length of 128 or more keeps all the bytes.
        const unsigned whole = bits / 8;
        const unsigned rest = bits % 8;
        std::size_t i = whole;
        if (rest)
          bytes[i++] &= std::uint8_t(0xff << (8 - rest));
        for (; i < bytes.size(); ++i)
          bytes[i] = 0;
      }
      // Built from bytes only, so the result carries no scope id even if the input had one.
      return boost::asio::ip::address_v6{bytes};
    }

    // ---- holder ----

    bool network_address::equal(const network_address &other) const
    {
      // Also covers two empty holders, which are equal.
      if (self == other.self)
        return true;
      if (!self || !other.self)
        return false;
      if (!same_kind(*self, *other.self))
        return false;
      return self->equal(*other.self);
    }

    bool network_address::less(const network_address &other) const
    {
      if (self == other.self)
        return false;
      // Exactly one side is empty here, and the empty one sorts first. Different kinds are then
      // ordered by type id.
      if (!self || !other.self)
        return !self;
      if (!same_kind(*self, *other.self))
        return std::uint8_t(self->get_type_id()) < std::uint8_t(other.self->get_type_id());
      return self->less(*other.self);
    }

    bool network_address::is_same_host(const network_address &other) const
    {
      if (self == other.self)
        return true;
      if (!self || !other.self)
        return false;
      if (same_kind(*self, *other.self))
        return self->is_same_host(*other.self);

      const address_type mine = get_type_id();
      const address_type theirs = other.get_type_id();
      const bool mixed_ip = (mine == address_type::ipv4 && theirs == address_type::ipv6) ||
                            (mine == address_type::ipv6 && theirs == address_type::ipv4);
      if (!mixed_ip)
        return false;

      // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 host itself.
      const network_address &v4 = mine == address_type::ipv4 ? *this : other;
      const network_address &v6 = mine == address_type::ipv6 ? *this : other;
      const auto bytes = v6.as<ipv6_network_address>().ip().to_bytes();
      const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char x) { return x == 0; }) &&
                          bytes[10] == 0xff && bytes[11] == 0xff;
      if (!mapped)
        return false;
      std::uint32_t ip = 0;
      // The last four bytes are already in network order, the form ipv4_network_address stores, so
      // they are copied without conversion.
      std::memcpy(&ip, bytes.data() + 12, sizeof(ip));
      // Both sides are now IPv4, so this call ends in the same-kind branch above and does not come
      // back here.
      return v4.is_same_host(network_address{ipv4_network_address{ip, 0}});
    }

    std::string describe_address(const network_address &address)
    {
      // An empty holder has no object to ask for its text, so it gets a placeholder.
      return address.self ? address.self->str() : std::string("<none>");
    }

    std::string describe_connection(const connection_context &context)
    {
      return describe_address(context.remote_address) + " " + boost::uuids::to_string(context.connection_id) + (context.is_incoming ? " INC" : " OUT");
    }

    std::string describe_connection_short(const connection_context &context)
    {
      return describe_address(context.remote_address) + (context.is_incoming ? " INC" : " OUT");
    }
  }
}
