// The host handling the Tor and I2P address kinds share: the fixed host
// buffer, the top-level domain split and the portable-storage reading.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/utility/string_ref.hpp>

#include "net/host_text.h"
#include "storages/portable_storage.h"

namespace net
{
  namespace detail
  {
    //! Copies at most N - 1 characters and zero-fills the rest, so the
    //! buffer always holds a terminated string and compares by strcmp.
    template <std::size_t N>
    inline void copy_host(char (&dest)[N], const boost::string_ref host) noexcept
    {
      const std::size_t length = std::min(host.size(), N - 1);
      std::memset(dest, 0, N);
      std::memcpy(dest, host.data(), length);
    }

    //! False when `host` does not end in `tld`; else `name` is the part
    //! before it. The bare domain gives an empty name: it names the address
    //! kind, so it is an invalid address of that kind, not a missing domain.
    template <std::size_t N>
    inline bool split_top_level_domain(const boost::string_ref host, const char (&tld)[N],
                                       boost::string_ref &name) noexcept
    {
      if (host.size() < N - 1 || !ends_with(host, tld))
        return false;
      name = host.substr(0, host.size() - (N - 1));
      return true;
    }

    //! Reads the "host" and "port" of a stored address of kind `Address`.
    //! True, with `host` folded to lower case, when the host is the kind's
    //! placeholder (a stored "no address", kept as it was) or a valid host;
    //! false for an entry to refuse. Both fields are read even when the port
    //! is unused, so a malformed entry is refused alike in every kind. A field
    //! of the wrong kind is logged under `log_category`, the address unit's
    //! own, whoever made the storage.
    template <typename Address>
    inline bool load_host(larch::serialization::portable_storage &src, larch::serialization::section *hparent,
                          std::string &host, std::uint16_t &port, const char *log_category)
    {
      src.get_value("host", host, hparent, log_category);
      src.get_value("port", port, hparent, log_category);
      if (host.size() > Address::max_host_size)
        return false;
      host = fold_ascii_lower(host);
      return host == Address::placeholder_text() || !Address::check_host(host);
    }
  }
}
