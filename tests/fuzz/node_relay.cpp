// Bytes a test node takes from outside: relayed transactions, blocks of a
// fixture and whole fixture chain files. Every input must be refused with a
// reason or accepted, and an accepted one must leave the chain consistent.
//
// The first byte picks the reader. Relayed transactions come raw, or as
// patches over a valid spend so that the checks past parsing see input.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "chain.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "fixture_builder.h"
#include "fixture_file.h"
#include "hex.h"

namespace
{
  struct world
  {
    std::unique_ptr<test_node::chain> chain;
    std::string valid_tx;
    crypto::hash valid_txid{};
    std::uint64_t height = 0;
  };

  world make_world()
  {
    world w;
    w.chain = test_node::make_memory_chain();
    test_node::fixture_builder b(*w.chain, 1, cryptonote::TESTNET);
    std::string error;
    if (!b.mine_to(0, 80, error))
      abort();
    crypto::hash id;
    if (!b.transfer(0, 0, {{1, {0, 1}, 1000000000000ull}}, {}, test_node::tx_placement::pool, id, w.valid_tx, error))
      abort();
    if (!w.chain->drop_pool_tx(id, error))
      abort();
    w.valid_txid = id;
    w.height = w.chain->height();
    return w;
  }

  world &the_world()
  {
    static world w = make_world();
    return w;
  }

  void relay(world &w, const std::string &blob)
  {
    cryptonote::COMMAND_RPC_SEND_RAW_TX::request req{};
    cryptonote::COMMAND_RPC_SEND_RAW_TX::response res{};
    req.tx_as_hex = larch::to_hex::string(
      larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(blob.data()), blob.size()));
    req.do_sanity_checks = true;
    if (!w.chain->send_raw_transaction(req, res))
      abort();
    if (res.status == "OK")
    {
      // Only a spend as good as the original may pass; put the pool back.
      cryptonote::transaction tx;
      crypto::hash id;
      if (!cryptonote::parse_and_validate_tx_from_blob(cryptonote::blobdata_ref(blob.data(), blob.size()), tx, id))
        abort();
      std::string error;
      if (!w.chain->drop_pool_tx(id, error))
        abort();
    }
    else if (res.status != "Failed" || res.reason.empty())
      abort();
    if (w.chain->height() != w.height)
      abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  world &w = the_world();
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 4)
  {
  case 0:
    relay(w, rest);
    break;
  case 1:
  {
    // Pairs of (position, xor mask) over the valid spend; a trailing odd
    // byte cuts the blob at that fraction of its length.
    std::string blob = w.valid_tx;
    std::size_t i = 0;
    for (; i + 3 <= rest.size(); i += 3)
    {
      const std::size_t at = (static_cast<uint8_t>(rest[i]) << 8 | static_cast<uint8_t>(rest[i + 1])) % blob.size();
      blob[at] = static_cast<char>(blob[at] ^ rest[i + 2]);
    }
    if (i < rest.size())
      blob.resize(blob.size() * static_cast<uint8_t>(rest[i]) / 256);
    relay(w, blob);
    break;
  }
  case 2:
  {
    // A genesis-only chain, made again only after a block got in.
    static std::unique_ptr<test_node::chain> fresh = test_node::make_memory_chain();
    cryptonote::block_complete_entry entry;
    entry.block = rest;
    std::string error;
    const bool appended = fresh->append_block(entry, error);
    if (appended != (fresh->height() == 2) || (!appended && error.empty()))
      abort();
    if (appended)
      fresh = test_node::make_memory_chain();
    break;
  }
  default:
  {
    test_node::fixture_chain_file file;
    std::string error;
    if (test_node::parse_chain_file(rest, file, error))
    {
      auto fresh = test_node::make_memory_chain();
      const bool ok = test_node::import_chain(*fresh, file, error);
      if (ok && fresh->height() != file.blocks.size() + 1)
        abort();
      if (!ok && error.empty())
        abort();
    }
    break;
  }
  }
  return 0;
}
