// The readers of the wallet's legacy Boost archives, fed outside bytes. The
// first byte picks the reader:
//   0: a legacy cache through the portable archive;
//   1: a legacy cache through the native archive;
//   2: an unsigned transaction set, 3: a signed one, 4: a multisig one, and
//   5: an output export, each as the root of a portable archive.
// Any failure must be an exception; the wallet object is reused, as the
// loaders work in place on whatever a previous load left.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "net/http.h"
#include "serialization/legacy/portable_binary_iarchive.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_legacy.h"

namespace
{
  tools::wallet2 &wallet()
  {
    static tools::wallet2 w(cryptonote::MAINNET, 1, true,
                            std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory()));
    return w;
  }

  template <class T>
  void load_portable_root(const char *data, size_t size)
  {
    std::istringstream in(std::string(data, size));
    boost::archive::portable_binary_iarchive ar(in, 0);
    T root;
    ar >> root;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const char *body = reinterpret_cast<const char *>(data + 1);
  const size_t body_size = size - 1;
  try
  {
    switch (data[0] % 6)
    {
    case 0:
      tools::load_legacy_portable_cache(wallet(), body, body_size);
      break;
    case 1:
      tools::load_legacy_native_cache(wallet(), body, body_size);
      break;
    case 2:
      load_portable_root<tools::wallet2::unsigned_tx_set>(body, body_size);
      break;
    case 3:
      load_portable_root<tools::wallet2::signed_tx_set>(body, body_size);
      break;
    case 4:
      load_portable_root<tools::wallet2::multisig_tx_set>(body, body_size);
      break;
    default:
      load_portable_root<std::tuple<uint64_t, uint64_t, std::vector<tools::wallet2::transfer_details>>>(body,
                                                                                                        body_size);
      break;
    }
  }
  catch (const std::exception &)
  {
  }
  return 0;
}
