// Tor onion-service host with a port, one of the kinds a
// larch::net_utils::network_address can hold.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <boost/utility/string_ref.hpp>

#include "net/error.h"
#include "net/net_utils_base.h"
#include "storages/portable_storage_base.h"

namespace larch
{
  namespace serialization
  {
    class portable_storage;
  }
}

namespace net
{
  class tor_address
  {
  public:
    //! Longest host text: 56 base32 characters and ".onion".
    static constexpr std::size_t max_host_size = 62;

    //! The placeholder.
    tor_address() noexcept;
    //! Copies at most max_host_size characters and validates nothing:
    //! callers check the host first.
    tor_address(boost::string_ref host, std::uint16_t port) noexcept;

    //! 16 or 56 base32 characters and ".onion", exactly; no case folding.
    static std::error_code check_host(boost::string_ref host) noexcept;
    //! "host[:port]"; the host is folded to lower case first.
    static expect<tor_address> parse(boost::string_ref address, std::uint16_t default_port);

    //! "<unknown tor host>", port 0: stands for "no valid address".
    static tor_address placeholder() noexcept { return tor_address{}; }
    static const char *placeholder_text() noexcept;
    bool is_placeholder() const noexcept { return host_[0] == '<'; }

    bool store(larch::serialization::portable_storage &dest, larch::serialization::section *hparent) const;
    //! False (and the placeholder in place) when the stored host is no
    //! valid onion host; throws when an entry has the wrong kind.
    bool load(larch::serialization::portable_storage &src, larch::serialization::section *hparent);

    bool equal(const tor_address &other) const noexcept;
    bool less(const tor_address &other) const noexcept;
    bool is_same_host(const tor_address &other) const noexcept;

    std::string str() const;
    std::string host_str() const { return host_; }
    std::uint16_t port() const noexcept { return port_; }
    static constexpr bool is_loopback() noexcept { return false; }
    static constexpr bool is_local() noexcept { return false; }
    static constexpr larch::net_utils::address_type get_type_id() noexcept { return larch::net_utils::address_type::tor; }
    static constexpr larch::net_utils::zone get_zone() noexcept { return larch::net_utils::zone::tor; }
    bool is_blockable() const noexcept { return !is_placeholder(); }

  private:
    std::uint16_t port_;
    char host_[max_host_size + 1];
  };
}
