// I2P b32 host, one of the kinds a larch::net_utils::network_address can
// hold. No port is stored; the address always reports port 1.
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
  class i2p_address
  {
  public:
    //! 52 base32 characters and ".b32.i2p".
    static constexpr std::size_t max_host_size = 60;

    //! The placeholder.
    i2p_address() noexcept;
    //! Copies at most max_host_size characters and validates nothing.
    explicit i2p_address(boost::string_ref host) noexcept;

    //! 52 base32 characters and ".b32.i2p", exactly; no case folding.
    static std::error_code check_host(boost::string_ref host) noexcept;
    //! "host[:anything]"; whatever follows the last ':' is ignored.
    static expect<i2p_address> parse(boost::string_ref address);

    //! "<unknown i2p host>": stands for "no valid address".
    static i2p_address placeholder() noexcept { return i2p_address{}; }
    static const char *placeholder_text() noexcept;
    bool is_placeholder() const noexcept { return host_[0] == '<'; }

    bool store(larch::serialization::portable_storage &dest, larch::serialization::section *hparent) const;
    bool load(larch::serialization::portable_storage &src, larch::serialization::section *hparent);

    bool equal(const i2p_address &other) const noexcept;
    bool less(const i2p_address &other) const noexcept;
    bool is_same_host(const i2p_address &other) const noexcept { return equal(other); }

    std::string str() const { return host_; }
    std::string host_str() const { return host_; }
    static constexpr std::uint16_t port() noexcept { return 1; }
    static constexpr bool is_loopback() noexcept { return false; }
    static constexpr bool is_local() noexcept { return false; }
    static constexpr larch::net_utils::address_type get_type_id() noexcept { return larch::net_utils::address_type::i2p; }
    static constexpr larch::net_utils::zone get_zone() noexcept { return larch::net_utils::zone::i2p; }
    bool is_blockable() const noexcept { return !is_placeholder(); }

  private:
    char host_[max_host_size + 1];
  };
}
