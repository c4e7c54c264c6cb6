// Every name this test program hands the system's resolver passes through a
// wrapper of getaddrinfo (the program links with --wrap=getaddrinfo). A Tor or
// I2P name stops there: it is recorded and answered "no such name", so that a
// row which expects no lookup of one can never reach a real resolver, even
// when the row fails.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace net_test
{
  //! A Tor or I2P name by its lower-cased suffix after one final dot is
  //! dropped: deliberately a rule of its own, not the library's, so that the
  //! seam holds such names back whatever the code under test thinks of them.
  inline bool overlay_name_by_suffix(std::string name)
  {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!name.empty() && name.back() == '.')
      name.pop_back();
    const auto ends_with = [&name](const std::string &suffix) {
      return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return ends_with(".onion") || ends_with(".i2p");
  }

  //! The Tor and I2P names looked up since the last call, oldest first.
  std::vector<std::string> take_overlay_lookups();
}
