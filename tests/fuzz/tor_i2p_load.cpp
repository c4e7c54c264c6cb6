// Peer lists arrive as binary portable storage: a stored Tor or I2P address
// either loads as a valid host (or the stored placeholder) or leaves the
// placeholder in place; malformed entries may only throw the conversion error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "el_registry.h"
#include "net/i2p_address.h"
#include "net/tor_address.h"
#include "storages/portable_storage.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  template <typename T>
  void load(larch::serialization::portable_storage &storage)
  {
    T address{};
    bool loaded = false;
    try
    {
      loaded = address.load(storage, nullptr);
    }
    catch (const std::runtime_error &)
    {
      return;
    }
    if (loaded)
      require(address.is_placeholder() ? address.host_str() == T::placeholder_text() : !T::check_host(address.host_str()));
    else
      require(address.is_placeholder() && address.host_str() == T::placeholder_text());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static const bool quiet = [] {
    el::ext::Loggers::setCategories("*:FATAL", true);
    return true;
  }();
  (void)quiet;

  larch::serialization::portable_storage storage;
  const larch::serialization::portable_storage::limits_t limits{64, 256, 64};
  if (!storage.load_from_binary({data, size}, &limits))
    return 0;
  load<net::tor_address>(storage);
  load<net::i2p_address>(storage);
  return 0;
}
