// Payment URIs from outside text. The first byte picks the network. A URI
// that reads must start with the scheme, and what it gave must make a URI
// that reads back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "misc_log_ex.h"
#include "net/http.h"
#include "wallet/wallet2.h"

namespace
{
  struct fields
  {
    std::string address, payment_id, description, recipient;
    uint64_t amount = 0;
    std::vector<std::string> unknown;
    std::string error;

    bool read(const std::string &uri, cryptonote::network_type nettype)
    {
      return tools::wallet2::parse_uri(uri, nettype, address, payment_id, amount, description, recipient, unknown,
                                       error);
    }
  };

  const tools::wallet2 &writer(cryptonote::network_type nettype)
  {
    static const std::unique_ptr<tools::wallet2> wallets[] = {
      std::unique_ptr<tools::wallet2>(new tools::wallet2(cryptonote::MAINNET)),
      std::unique_ptr<tools::wallet2>(new tools::wallet2(cryptonote::TESTNET)),
      std::unique_ptr<tools::wallet2>(new tools::wallet2(cryptonote::STAGENET)),
    };
    return *wallets[nettype];
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  const cryptonote::network_type nettype = static_cast<cryptonote::network_type>(data[0] % 3);
  const std::string uri(reinterpret_cast<const char *>(data + 1), size - 1);

  fields first;
  if (!first.read(uri, nettype))
  {
    if (first.error.empty())
      std::abort();
    return 0;
  }
  if (uri.compare(0, 7, "corvan:") != 0 || !first.error.empty())
    std::abort();

  // The percent-encoding leaves "=" as it is, and a value holding one does not
  // read back: such texts are outside the round trip.
  if (first.description.find('=') != std::string::npos || first.recipient.find('=') != std::string::npos)
    return 0;
  // The wallet writes no separate payment id, so that field is left out.
  std::string error;
  const std::string made =
      writer(nettype).make_uri(first.address, "", first.amount, first.description, first.recipient, error);
  if (made.empty())
    std::abort();
  fields second;
  if (!second.read(made, nettype))
    std::abort();
  if (second.address != first.address || second.amount != first.amount || second.description != first.description ||
      second.recipient != first.recipient || !second.payment_id.empty() || !second.unknown.empty())
    std::abort();
  return 0;
}
