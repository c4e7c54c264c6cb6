/*
 * Builds, checks, compares and stores Tor onion addresses held as a fixed character buffer and a
 * port. Text goes through parse, which folds the case, has check_host judge the host and only then
 * constructs the object, since the constructor checks nothing. Stored entries come in through
 * load, which falls back to the placeholder when the conversion fails. Comparisons work on the raw
 * characters, so hosts that differ only in case count as different.
 */
#undef CORVAN_DEFAULT_LOG_CATEGORY
// A stored address whose fields cannot be converted is a serialization fault,
// whichever unit loads it: load passes this category on to the conversions.
#define CORVAN_DEFAULT_LOG_CATEGORY "serialization"

#include "net/tor_address.h"

#include <cstring>

#include "net/host_text.h"
#include "net/overlay_host.h"
#include "storages/portable_storage.h"

namespace net
{
  namespace
  {
    constexpr const char tld[] = ".onion";
    // The leading '<' is what is_placeholder tests, so it must stay. With no .onion ending,
    // check_host refuses this text.
    constexpr const char unknown_host[] = "<unknown tor host>";
    // Version 2 (16 characters) and version 3 (56) onion names.
    constexpr std::size_t v2_length = 16;
    constexpr std::size_t v3_length = 56;

    static_assert(sizeof(unknown_host) <= tor_address::max_host_size + 1, "placeholder must fit the host buffer");
  }

  tor_address::tor_address() noexcept : tor_address(unknown_host, 0) {}

  tor_address::tor_address(const boost::string_ref host, const std::uint16_t port) noexcept : port_(port)
  {
    detail::copy_host(host_, host);
  }

  const char *tor_address::placeholder_text() noexcept
  {
    return unknown_host;
  }

  std::error_code tor_address::check_host(const boost::string_ref host) noexcept
  {
    boost::string_ref name;
    if (!detail::split_top_level_domain(host, tld, name))
      return make_error_code(error::top_level_domain_expected);
    // With the 6 characters of .onion these give 22 or 62; the longer one fills max_host_size
    // exactly.
    if (name.size() != v2_length && name.size() != v3_length)
      return make_error_code(error::tor_address_invalid);
    if (!detail::is_base32(name))
      return make_error_code(error::tor_address_invalid);
    return {};
  }

  expect<tor_address> tor_address::parse(const boost::string_ref address, const std::uint16_t default_port)
  {
    const std::size_t colon = address.rfind(':');
    const boost::string_ref host = address.substr(0, colon);
    const boost::string_ref port_text =
      colon == boost::string_ref::npos ? boost::string_ref{} : address.substr(colon + 1);

    const std::string folded = detail::fold_ascii_lower(host);
    if (const std::error_code code = check_host(folded))
      return code;

    std::uint16_t port = default_port;
    // An empty port text, as in "name.onion:", keeps default_port.
    if (!port_text.empty() && !detail::parse_port(port_text, port))
      return error::port_out_of_range;
    return tor_address{folded, port};
  }

  bool tor_address::store(larch::serialization::portable_storage &dest, larch::serialization::section *hparent) const
  {
    dest.set_value("host", std::string(host_), hparent);
    dest.set_value("port", static_cast<unsigned short>(port_), hparent);
    return true;
  }

  bool tor_address::load(larch::serialization::portable_storage &src, larch::serialization::section *hparent)
  {
    std::string host;
    std::uint16_t port = 0;
    // Only locals are filled here, so an exception leaves the object as it was.
    if (!detail::load_host<tor_address>(src, hparent, host, port, CORVAN_DEFAULT_LOG_CATEGORY))
    {
      *this = placeholder();
      return false;
    }
    *this = tor_address{host, port};
    return true;
  }

  bool tor_address::equal(const tor_address &other) const noexcept
  {
    return port_ == other.port_ && is_same_host(other);
  }

  bool tor_address::less(const tor_address &other) const noexcept
  {
    const int order = std::strcmp(host_, other.host_);
    // The port breaks ties between equal hosts, which keeps this order consistent with equal: port
    // 80 sorts before 443.
    return order < 0 || (order == 0 && port_ < other.port_);
  }

  bool tor_address::is_same_host(const tor_address &other) const noexcept
  {
    return std::strcmp(host_, other.host_) == 0;
  }

  std::string tor_address::str() const
  {
    // Port 0 is left out, so parsing this text again yields the caller's default port.
    if (port_ == 0)
      return host_;
    return std::string(host_) + ":" + std::to_string(port_);
  }
}
