#undef CORVAN_DEFAULT_LOG_CATEGORY
// A stored address whose fields cannot be converted is a serialization fault,
// whichever unit loads it: load passes this category on to the conversions.
#define CORVAN_DEFAULT_LOG_CATEGORY "serialization"

#include "net/i2p_address.h"

#include <cstring>

#include "net/host_text.h"
#include "net/overlay_host.h"
#include "storages/portable_storage.h"

namespace net
{
  namespace
  {
    constexpr const char tld[] = ".b32.i2p";
    constexpr const char unknown_host[] = "<unknown i2p host>";
    constexpr std::size_t b32_length = 52;

    static_assert(sizeof(unknown_host) <= i2p_address::max_host_size + 1, "placeholder must fit the host buffer");
  }

  i2p_address::i2p_address() noexcept : i2p_address(unknown_host) {}

  i2p_address::i2p_address(const boost::string_ref host) noexcept
  {
    detail::copy_host(host_, host);
  }

  const char *i2p_address::placeholder_text() noexcept
  {
    return unknown_host;
  }

  std::error_code i2p_address::check_host(const boost::string_ref host) noexcept
  {
    // Only b32 names: other .i2p names need the router's address book.
    boost::string_ref name;
    if (!detail::split_top_level_domain(host, tld, name))
      return make_error_code(error::top_level_domain_expected);
    if (name.size() != b32_length || !detail::is_base32(name))
      return make_error_code(error::i2p_address_invalid);
    return {};
  }

  expect<i2p_address> i2p_address::parse(const boost::string_ref address)
  {
    const std::string folded = detail::fold_ascii_lower(address.substr(0, address.rfind(':')));
    if (const std::error_code code = check_host(folded))
      return code;
    return i2p_address{folded};
  }

  bool i2p_address::store(larch::serialization::portable_storage &dest, larch::serialization::section *hparent) const
  {
    dest.set_value("host", std::string(host_), hparent);
    // The port is stored for peers that read both kinds with one map.
    dest.set_value("port", static_cast<unsigned short>(port()), hparent);
    return true;
  }

  bool i2p_address::load(larch::serialization::portable_storage &src, larch::serialization::section *hparent)
  {
    std::string host;
    std::uint16_t port = 0; // read like in the Tor kind; the value is unused
    if (!detail::load_host<i2p_address>(src, hparent, host, port, CORVAN_DEFAULT_LOG_CATEGORY))
    {
      *this = placeholder();
      return false;
    }
    *this = i2p_address{host};
    return true;
  }

  bool i2p_address::equal(const i2p_address &other) const noexcept
  {
    return std::strcmp(host_, other.host_) == 0;
  }

  bool i2p_address::less(const i2p_address &other) const noexcept
  {
    return std::strcmp(host_, other.host_) < 0;
  }
}
