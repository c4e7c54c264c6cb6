// Peer addresses: one holder type for every kind of network address (IPv4,
// IPv6 and the anonymity networks), the two IP kinds, an IPv4 range and the
// one-line descriptions of a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/uuid/uuid.hpp>

namespace larch
{
  namespace net_utils
  {
    enum class address_type : std::uint8_t
    {
      invalid = 0,
      ipv4 = 1,
      ipv6 = 2,
      i2p = 3,
      tor = 4
    };

    enum class zone : std::uint8_t
    {
      invalid = 0,
      public_ = 1,
      i2p = 2,
      tor = 3
    };

    //! "public", "i2p", "tor"; "invalid" for anything else.
    const char *zone_name(zone value) noexcept;
    //! Exact, case-sensitive match of a whole name; invalid otherwise.
    zone zone_from_name(boost::string_view name) noexcept;

    //! `ip` in network byte order (first octet in the lowest-addressed byte),
    //! `port` in host byte order.
    class ipv4_network_address
    {
    public:
      constexpr ipv4_network_address() noexcept : m_ip(0), m_port(0) {}
      constexpr ipv4_network_address(std::uint32_t ip, std::uint16_t port) noexcept : m_ip(ip), m_port(port) {}

      bool equal(const ipv4_network_address &other) const noexcept;
      bool less(const ipv4_network_address &other) const noexcept;
      bool is_same_host(const ipv4_network_address &other) const noexcept { return ip() == other.ip(); }

      constexpr std::uint32_t ip() const noexcept { return m_ip; }
      constexpr std::uint16_t port() const noexcept { return m_port; }
      std::string str() const;
      std::string host_str() const;
      bool is_loopback() const noexcept;
      bool is_local() const noexcept;
      static constexpr address_type get_type_id() noexcept { return address_type::ipv4; }
      static constexpr zone get_zone() noexcept { return zone::public_; }
      static constexpr bool is_blockable() noexcept { return true; }

    private:
      std::uint32_t m_ip;
      std::uint16_t m_port;
    };

    //! An IPv4 network in CIDR notation; `mask` is the prefix length, 0 to 32.
    class ipv4_network_range
    {
    public:
      constexpr ipv4_network_range() noexcept : m_ip(0), m_mask(0) {}
      ipv4_network_range(std::uint32_t ip, std::uint8_t mask) noexcept;

      bool equal(const ipv4_network_range &other) const noexcept;
      bool less(const ipv4_network_range &other) const noexcept;
      bool contains(const ipv4_network_address &address) const noexcept;

      constexpr std::uint32_t ip() const noexcept { return m_ip; }
      constexpr std::uint8_t mask() const noexcept { return m_mask; }
      //! `ip` with every bit after the prefix cleared, network byte order.
      std::uint32_t subnet() const noexcept;
      std::string str() const;
      std::string host_str() const { return str(); }
      bool is_loopback() const noexcept;
      bool is_local() const noexcept;

    private:
      std::uint32_t m_ip;
      std::uint8_t m_mask;
    };

    //! The scope id is part of the address: fe80::1%1 and fe80::1%2 are
    //! different hosts.
    class ipv6_network_address
    {
    public:
      ipv6_network_address() noexcept : m_address(), m_port(0) {}
      ipv6_network_address(const boost::asio::ip::address_v6 &address, std::uint16_t port) noexcept
        : m_address(address), m_port(port)
      {
      }

      bool equal(const ipv6_network_address &other) const noexcept;
      bool less(const ipv6_network_address &other) const noexcept;
      bool is_same_host(const ipv6_network_address &other) const noexcept;

      const boost::asio::ip::address_v6 &ip() const noexcept { return m_address; }
      std::uint16_t port() const noexcept { return m_port; }
      std::string str() const;
      //! Throws boost::system::system_error when the system cannot print it.
      std::string host_str() const;
      bool is_loopback() const noexcept;
      bool is_local() const noexcept;
      static constexpr address_type get_type_id() noexcept { return address_type::ipv6; }
      static constexpr zone get_zone() noexcept { return zone::public_; }
      static constexpr bool is_blockable() noexcept { return true; }

    private:
      boost::asio::ip::address_v6 m_address;
      std::uint16_t m_port;
    };

    //! False for ::, ::1, ff00::/8, fe80::/9, fc00::/7 and ::ffff:0:0/96.
    bool is_public_ipv6(const boost::asio::ip::address_v6 &address) noexcept;
    //! The first `bits` bits of the address, the rest cleared; scope id 0.
    boost::asio::ip::address_v6 ipv6_network_prefix(const boost::asio::ip::address_v6 &address, unsigned bits) noexcept;

    //! Any kind of peer address behind one value type. The held object never
    //! changes after construction, so copies share it (also across threads).
    class network_address
    {
    public:
      struct interface
      {
        virtual ~interface() = default;
        virtual bool equal(const interface &other) const = 0;
        virtual bool less(const interface &other) const = 0;
        virtual bool is_same_host(const interface &other) const = 0;
        virtual std::string str() const = 0;
        virtual std::string host_str() const = 0;
        virtual bool is_loopback() const = 0;
        virtual bool is_local() const = 0;
        virtual address_type get_type_id() const = 0;
        virtual zone get_zone() const = 0;
        virtual bool is_blockable() const = 0;
        virtual std::uint16_t port() const = 0;
      };

      template <typename T>
      struct implementation final : interface
      {
        T value;

        explicit implementation(const T &src) : value(src) {}

        // The holder compares concrete types before calling these, so
        // `other` is always an implementation<T> too.
        bool equal(const interface &other) const override { return value.equal(static_cast<const implementation<T> &>(other).value); }
        bool less(const interface &other) const override { return value.less(static_cast<const implementation<T> &>(other).value); }
        bool is_same_host(const interface &other) const override
        {
          return value.is_same_host(static_cast<const implementation<T> &>(other).value);
        }
        std::string str() const override { return value.str(); }
        std::string host_str() const override { return value.host_str(); }
        bool is_loopback() const override { return value.is_loopback(); }
        bool is_local() const override { return value.is_local(); }
        address_type get_type_id() const override { return T::get_type_id(); }
        zone get_zone() const override { return T::get_zone(); }
        bool is_blockable() const override { return value.is_blockable(); }
        std::uint16_t port() const override { return value.port(); }
      };

      network_address() noexcept : self() {}

      template <typename T, typename = std::enable_if_t<!std::is_same<std::decay_t<T>, network_address>::value>>
      network_address(const T &src) : self(std::make_shared<implementation<T>>(src))
      {
      }

      bool equal(const network_address &other) const;
      bool less(const network_address &other) const;
      bool is_same_host(const network_address &other) const;

      // An empty holder answers "<none>", false, 0 and the invalid kind and zone.
      std::string str() const { return self ? self->str() : "<none>"; }
      std::string host_str() const { return self ? self->host_str() : "<none>"; }
      bool is_loopback() const { return self && self->is_loopback(); }
      bool is_local() const { return self && self->is_local(); }
      address_type get_type_id() const { return self ? self->get_type_id() : address_type::invalid; }
      zone get_zone() const { return self ? self->get_zone() : zone::invalid; }
      bool is_blockable() const { return self && self->is_blockable(); }
      std::uint16_t port() const { return self ? self->port() : 0; }

      //! The held value; std::bad_cast when the holder holds another kind.
      template <typename T>
      const T &as() const
      {
        const auto *held = dynamic_cast<const implementation<T> *>(self.get());
        if (!held)
          throw std::bad_cast{};
        return held->value;
      }

    private:
      friend std::string describe_address(const network_address &address);

      std::shared_ptr<interface> self;
    };

    //! str() of the address, "<none>" for an empty holder.
    std::string describe_address(const network_address &address);

    struct connection_context
    {
      boost::uuids::uuid connection_id{};
      network_address remote_address;
      bool is_incoming = false;
    };

    //! "<address> <uuid> INC" or "... OUT"; "<none>" for an empty address.
    std::string describe_connection(const connection_context &context);
    //! "<address> INC" or "<address> OUT".
    std::string describe_connection_short(const connection_context &context);
  }
}
