// The core object: its members, its network layer and its end.
#include "cryptonote_core/cryptonote_core.h"

#include <csignal>
#include <string>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_core/pow.h"
#include "hex.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    constexpr uint64_t second_us = 1000000;
    constexpr uint64_t update_check_interval_us = 12 * 3600 * second_us;
    constexpr uint64_t disk_space_interval_us = 10 * 60 * second_us;
    constexpr uint64_t block_rate_interval_us = 90 * second_us;
    constexpr uint64_t pruning_interval_us = 5 * 3600 * second_us;
    constexpr uint64_t difficulty_recalc_interval_us = 7 * 24 * 3600 * second_us;
  }

  core::core(i_cryptonote_protocol *pprotocol)
    // The pool keeps only a reference to the chain, built next.
    : pool([this]() -> Blockchain & { return chain; }()),
      chain(pool),
      protocol(&protocol_stub),
      miner(this,
            [this](const block &b, uint64_t height, const crypto::hash *seed_hash, unsigned int threads,
                   crypto::hash &hash) { return get_block_longhash(&chain, b, hash, height, seed_hash, threads); }),
      // Due at once: a last run of 0 lies far in the past. The block rate
      // and the difficulty check first need the node to have run a while.
      update_check_timer{0, update_check_interval_us},
      disk_space_timer{0, disk_space_interval_us},
      block_rate_timer{chain_clock_now_us(), block_rate_interval_us},
      pruning_timer{0, pruning_interval_us},
      difficulty_recalc_timer{chain_clock_now_us(), difficulty_recalc_interval_us}
  {
    checkpoints_updating.clear();
    set_protocol(pprotocol);
  }

  core::~core()
  {
    // The mining threads call back into the core (templates, found blocks
    // and their relay): they must end while every member they reach is
    // still there, not when the miner's own turn comes, after the protocol
    // stub, the data folder and the update handles have gone.
    try
    {
      miner.stop();
    }
    catch (...)
    {
    }
    // A running update download calls back into the core when it ends.
    cancel_update_download();
  }

  void core::set_protocol(i_cryptonote_protocol *pprotocol)
  {
    protocol = pprotocol ? pprotocol : &protocol_stub;
  }

  bool core::deinit()
  {
    miner.stop();
    pool.deinit();
    chain.deinit();
    return true;
  }

  void core::graceful_exit() { std::raise(SIGTERM); }

  bool core::synchronized_with_network() const { return protocol->synchronized_with_network(); }

  uint64_t core::get_current_blockchain_height() const { return chain.get_current_blockchain_height(); }

  void core::hash_notify::operator()(uint64_t /*height*/, larch::span<const block> blocks) const
  {
    for (const block &b : blocks)
    {
      const crypto::hash id = get_block_hash_value(b);
      const std::string hex = larch::to_hex::string(larch::as_byte_span(id));
      notify->notify("%s", hex.c_str(), nullptr);
    }
  }
}
