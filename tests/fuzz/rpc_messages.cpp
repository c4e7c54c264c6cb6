// Node replies from untrusted bytes: the first byte picks a daemon reply (bare,
// or inside its JSON-RPC envelope) and whether the rest is binary portable
// storage or JSON. A reply may only be accepted or refused by `load`; one that
// is accepted must store, and its stored binary form must load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "el_registry.h"
#include "net/jsonrpc_structs.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/portable_storage.h"
#include "storages/portable_storage_template_helper.h"

using namespace cryptonote;

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  // Takes one reply type through load, store and reload. A refusal at the first load ends the run
  // quietly; after that, any failure aborts, because the value being stored came from the reader
  // itself.
  template<class R>
  void load_reply(larch::serialization::portable_storage& ps)
  {
    R reply;
    if (!reply.load(ps, nullptr))
      return;
    larch::byte_slice bytes;
    require(larch::serialization::store_t_to_binary(reply, bytes, 0));
    std::string json;
    // The JSON form only has to be produced; it is not read back, unlike the binary form.
    require(larch::serialization::store_t_to_json(reply, json, 0, true));
    R again;
    // Loads into a fresh object, so nothing left over from the first can hide a missing field.
    // Only success is required; the two objects are not compared.
    require(larch::serialization::load_t_from_binary(again,
      larch::span<const unsigned char>(bytes.data(), bytes.size())));
  }

  // Wraps the command's response in the JSON-RPC envelope type and reuses the same round trip, so
  // the envelope's own fields are exercised too.
  template<class command>
  void load_envelope(larch::serialization::portable_storage& ps)
  {
    load_reply<larch::json_rpc::response<typename command::response, larch::json_rpc::error>>(ps);
  }

  using loader = void (*)(larch::serialization::portable_storage&);

  // The position in this table is what the first byte selects, so inserting or reordering entries
  // changes which reply type a saved input reaches. New entries are best added at the end, though
  // even that shifts the inputs that wrap around.
  const loader loaders[] = {
    load_reply<COMMAND_RPC_GET_BLOCKS_FAST::response>,
    load_reply<COMMAND_RPC_GET_HASHES_FAST::response>,
    load_reply<COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response>,
    load_reply<COMMAND_RPC_GET_OUTPUTS_BIN::response>,
    load_reply<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response>,
    load_reply<COMMAND_RPC_SEND_RAW_TX::response>,
    load_reply<COMMAND_RPC_SUBMIT_RAW_TX::response>,
    load_reply<COMMAND_RPC_GET_TRANSACTIONS::response>,
    load_reply<COMMAND_RPC_IS_KEY_IMAGE_SPENT::response>,
    load_reply<COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response>,
    load_reply<COMMAND_RPC_GET_INFO::response>,
    load_reply<COMMAND_RPC_START_MINING::response>,
    load_reply<COMMAND_RPC_STOP_MINING::response>,
    load_reply<COMMAND_RPC_MINING_STATUS::response>,
    load_reply<COMMAND_RPC_SAVE_BC::response>,
    load_reply<COMMAND_RPC_GET_PUBLIC_NODES::response>,
    load_envelope<COMMAND_RPC_GET_VERSION>,
    load_envelope<COMMAND_RPC_HARD_FORK_INFO>,
    load_envelope<COMMAND_RPC_GET_BASE_FEE_ESTIMATE>,
    load_envelope<COMMAND_RPC_GET_OUTPUT_HISTOGRAM>,
    load_envelope<COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG>,
    load_envelope<COMMAND_RPC_GET_INFO>,
    load_envelope<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION>,
    load_envelope<COMMAND_RPC_ACCESS_INFO>,
    load_envelope<COMMAND_RPC_ACCESS_SUBMIT_NONCE>,
    load_envelope<COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>,
    load_envelope<COMMAND_RPC_GET_BLOCK_HEADERS_RANGE>,
  };
  constexpr std::size_t loader_count = sizeof(loaders) / sizeof(loaders[0]);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static const bool quiet = [] {
    el::ext::Loggers::setCategories("*:FATAL", true);
    return true;
  }();
  (void)quiet;

  if (size < 1)
    return 0;
  const std::uint8_t pick = data[0];
  // The low seven bits pick the loader and the top bit the format. With 27 entries, byte 0x9C
  // gives 28 % 27 = 1, the hashes reply, read as JSON.
  const loader load = loaders[(pick & 0x7f) % loader_count];
  larch::serialization::portable_storage ps;
  if (pick & 0x80)
  {
    // The size check above guarantees at least one byte, so `size - 1` cannot wrap; a lone first
    // byte gives an empty text.
    if (!ps.load_from_json(std::string(reinterpret_cast<const char*>(data + 1), size - 1)))
      return 0;
  }
  else
  {
    // The limits the binary invocation applies to a node's reply.
    const larch::serialization::portable_storage::limits_t limits{196608, 196608, 196608};
    if (!ps.load_from_binary(larch::span<const unsigned char>(data + 1, size - 1), &limits))
      return 0;
  }
  // Reached only when the storage parsed, so the loader sees a well-formed tree whose fields may
  // still be missing or of the wrong type.
  load(ps);
  return 0;
}
