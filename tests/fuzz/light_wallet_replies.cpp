// Light-wallet server replies from untrusted bytes: the first byte picks one
// of the six replies, the rest is the body as JSON. A reply may only be
// accepted or refused by `load`; one that is accepted must store as JSON, and
// that JSON must load again into a reply that stores the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "el_registry.h"
#include "storages/portable_storage.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet_light_rpc.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  template<class R>
  void load_reply(const std::string &body)
  {
    larch::serialization::portable_storage ps;
    if (!ps.load_from_json(body))
      return;
    R reply;
    if (!reply.load(ps, nullptr))
      return;
    std::string json;
    require(larch::serialization::store_t_to_json(reply, json, 0, false));
    R again;
    require(larch::serialization::load_t_from_json(again, json));
    std::string json_again;
    require(larch::serialization::store_t_to_json(again, json_again, 0, false));
    require(json == json_again);
  }

  using loader = void (*)(const std::string &);

  const loader loaders[] = {
      load_reply<tools::COMMAND_RPC_LOGIN::response>,
      load_reply<tools::COMMAND_RPC_GET_ADDRESS_INFO::response>,
      load_reply<tools::COMMAND_RPC_GET_ADDRESS_TXS::response>,
      load_reply<tools::COMMAND_RPC_GET_UNSPENT_OUTS::response>,
      load_reply<tools::COMMAND_RPC_GET_RANDOM_OUTS::response>,
      load_reply<tools::COMMAND_RPC_IMPORT_WALLET_REQUEST::response>,
  };
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // Refused replies log; the fuzzer's output must stay readable.
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const loader load = loaders[data[0] % (sizeof(loaders) / sizeof(loaders[0]))];
  load(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
  return 0;
}
