/*
 * Supplies the text and the portable meaning of the net::error codes. The header's make_error_code
 * pairs an enumerator's number with the category object returned here, and std::error_code calls
 * back into that object for its message and when compared with a std::errc value.
 */
#include "net/error.h"

namespace
{
  struct net_category final : std::error_category
  {
    const char *name() const noexcept override
    {
      return "net::error_category";
    }

    std::string message(int value) const override
    {
      // The cast is defined for every int because the enum's underlying type is fixed. Zero and
      // unknown numbers match no case and reach the final return.
      switch (net::error(value))
      {
      case net::error::dnssec_signature_invalid:
        return "Invalid response signature from DNSSEC enabled domain";
      case net::error::dns_record_not_found:
        return "Failed to retrieve desired DNS record";
      case net::error::top_level_domain_expected:
        return "Expected top-level domain";
      case net::error::encoding_invalid:
        return "Invalid encoding";
      case net::error::host_invalid:
        return "Host value is not valid";
      case net::error::i2p_address_invalid:
        return "Invalid I2P address";
      case net::error::netmask_out_of_range:
        return "CIDR netmask outside of 0-32 range";
      case net::error::port_out_of_range:
        return "Invalid port value (expected 0-65535)";
      case net::error::scheme_unsupported:
        return "Invalid/unsupported scheme was provided";
      case net::error::tor_address_invalid:
        return "Invalid Tor address";
      case net::error::credentials_unexpected:
        return "User or pass was provided unexpectedly";
      case net::error::address_unsupported:
        return "Network address not supported";
      }
      return "Unknown net::error";
    }

    // Range failures are reported as the standard condition so that callers can
    // treat every "number out of range" alike, whatever produced it.
    std::error_condition default_error_condition(int value) const noexcept override
    {
      switch (net::error(value))
      {
      case net::error::netmask_out_of_range:
      case net::error::port_out_of_range:
        return std::errc::result_out_of_range;
      default:
        break;
      }
      // Other codes keep their number and category: host_invalid stays 5 here and equals no
      // std::errc value.
      return std::error_condition{value, *this};
    }
  };
}

namespace net
{
  const std::error_category &error_category() noexcept
  {
    // Categories compare by address, so every code must refer to this one object. Initialization
    // on first call also serves callers running during static initialization.
    static const net_category instance{};
    return instance;
  }
}
