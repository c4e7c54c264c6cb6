// The reader of the cache body, fed outside bytes. Whatever it accepts must
// write out again and read back: a wallet that loaded can always be stored,
// and what it stores loads again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "net/http.h"
#include "serialization/binary_archive.h"
#include "wallet/wallet2.h"

namespace
{
  std::unique_ptr<tools::wallet2> make_wallet()
  {
    return std::unique_ptr<tools::wallet2>(new tools::wallet2(
        cryptonote::MAINNET, 1, true,
        std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
  }

  bool read_body(tools::wallet2 &w, const char *data, size_t size)
  {
    w.clear();
    binary_archive<false> ar(data, size);
    return w.serialize(ar) && ar.good() && ar.eof();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // One wallet object each, reused: building one costs far more than a read,
  // and every read replaces the members it reaches.
  static std::unique_ptr<tools::wallet2> first = make_wallet();
  static std::unique_ptr<tools::wallet2> second = make_wallet();

  if (!read_body(*first, reinterpret_cast<const char *>(data), size))
    return 0;
  std::ostringstream ss;
  binary_archive<true> ar(ss);
  if (!first->serialize(ar) || !ss.good())
    __builtin_trap();
  const std::string written = ss.str();
  if (!read_body(*second, written.data(), written.size()))
    __builtin_trap();
  return 0;
}
