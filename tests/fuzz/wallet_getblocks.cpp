// A "/getblocks.bin" reply as a daemon might send it, through the wallet's
// parsing of the batch and the scan that applies it. Whatever the bytes hold,
// the wallet applies blocks or refuses with one of its own errors; any other
// exception, a crash or a sanitizer report is a finding.
//
// The wallet is one the seed chains pay (the test node's fixture wallet
// "alice"), so a mutated seed reaches the owned-output paths: key images,
// amount decoding, duplicate keys and the received records. The seed
// "receipts_move_the_lookahead", the node's reply for the whole fixture
// chain after payments to (0,3) and (0,6), pays (0,6) beyond the window of
// minors below 4 until the receipt at (0,3) moves it on: in a later
// transaction of the same block and in the next block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace
{
  using tools::wallet2;

  // The spend key the test node's fixtures restore "alice" from.
  constexpr char paid_spend_key_hex[] = "1f3b8e0c52a6d47790e1c2b3a4958677f8e9d0c1b2a3948576f8e9d0c1b2a304";

  // Heights stay far below the end of the type: the refresh only hands the
  // scan batches that answer its own locator.
  constexpr uint64_t max_start_height = 100000000;

  std::unique_ptr<wallet2> make_wallet()
  {
    auto w = std::make_unique<wallet2>(cryptonote::TESTNET, 1, true);
    crypto::secret_key spend;
    if (!larch::from_hex::to_buffer(larch::span<uint8_t>(reinterpret_cast<uint8_t *>(&spend), sizeof(spend)),
                                    larch::span<const char>(paid_spend_key_hex, std::strlen(paid_spend_key_hex))))
      abort();
    w->m_account.generate(spend, true);
    w->m_account.set_createtime(0);
    w->m_ask_password = wallet2::AskPasswordNever;
    w->m_subaddress_lookahead_major = 2;
    w->m_subaddress_lookahead_minor = 4;
    w->setup_new_blockchain();
    w->add_subaddress_account("second");
    return w;
  }

  // What the refresh does with a reply: every block and transaction parsed,
  // or the batch refused.
  bool parse_reply(cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response &res,
                   std::vector<wallet2::parsed_block> &parsed)
  {
    parsed.resize(res.blocks.size());
    for (size_t i = 0; i < res.blocks.size(); ++i)
    {
      wallet2::parsed_block &pb = parsed[i];
      if (!cryptonote::parse_and_validate_block_from_blob(res.blocks[i].block, pb.block, pb.hash))
        return false;
      pb.txes.resize(res.blocks[i].txs.size());
      for (size_t j = 0; j < res.blocks[i].txs.size(); ++j)
        if (!cryptonote::parse_and_validate_tx_base_from_blob(res.blocks[i].txs[j].blob, pb.txes[j], false))
          return false;
      if (i < res.output_indices.size())
        pb.o_indices = res.output_indices[i];
    }
    return true;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res;
  if (!larch::serialization::load_t_from_binary(res, larch::span<const uint8_t>(data, size)))
    return 0;
  std::vector<wallet2::parsed_block> parsed;
  if (!parse_reply(res, parsed) || parsed.empty())
    return 0;

  // The reply's first block is the one the wallet's locator named.
  std::unique_ptr<wallet2> w = make_wallet();
  const uint64_t start_height = res.start_height % max_start_height;
  w->m_blockchain.clear();
  w->m_blockchain.m_offset = start_height;
  w->m_blockchain.push_back(parsed[0].hash);

  uint64_t added = 0;
  try
  {
    w->process_parsed_blocks(start_height, res.blocks, parsed, added);
  }
  catch (const tools::error::logic_family &)
  {
  }
  catch (const tools::error::runtime_family &)
  {
  }
  if (w->m_blockchain.size() < start_height + 1 || added > parsed.size())
    abort();
  return 0;
}
