/*
 * Holds Tor and I2P names back from the resolver and passes other lookups on unchanged. The
 * wrapper appends to a list that take_overlay_lookups empties, and one mutex guards both because
 * lookups may run on other threads.
 */
#include "name_lookup_seam.h"

#include <netdb.h>

#include <mutex>
#include <string>
#include <vector>

namespace name_lookup_seam
{
namespace
{
  std::mutex lookups_lock;
  std::vector<std::string> lookups;
}
}

extern "C" int __real_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                                  struct addrinfo **result);

extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                                  struct addrinfo **result)
{
  using namespace name_lookup_seam;
  // getaddrinfo permits a null node, which must not be turned into a std::string.
  if (node && net_test::overlay_name_by_suffix(node))
  {
    std::lock_guard<std::mutex> guard(lookups_lock);
    lookups.emplace_back(node);
    return EAI_NONAME;
  }
  return __real_getaddrinfo(node, service, hints, result);
}

namespace net_test
{
  std::vector<std::string> take_overlay_lookups()
  {
    using namespace name_lookup_seam;
    std::lock_guard<std::mutex> guard(lookups_lock);
    std::vector<std::string> taken;
    taken.swap(lookups);
    return taken;
  }
}
