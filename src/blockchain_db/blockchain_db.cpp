#include "blockchain_db/blockchain_db.h"

#include <sstream>

#include "common/command_line.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain.db"

namespace cryptonote
{
  namespace
  {
    const command_line::arg_descriptor<std::string> arg_db_sync_mode = {
        "db-sync-mode",
        "Specify sync option, using format "
        "[safe|fast|fastest]:[sync|async]:[<nblocks_per_sync>[blocks]|<nbytes_per_sync>[bytes]].",
        "fast:async:250000000bytes", false};
    const command_line::arg_descriptor<bool> arg_db_salvage = {
        "db-salvage", "Try to salvage a blockchain database if it seems corrupted", false, false};
  }

  bool matches_category(relay_method method, relay_category category) noexcept
  {
    switch (category)
    {
    case relay_category::broadcasted:
      return method == relay_method::fluff || method == relay_method::block;
    case relay_category::relayable:
      return method != relay_method::none;
    case relay_category::broadcasted_or_none:
      return method == relay_method::fluff || method == relay_method::block || method == relay_method::none;
    case relay_category::all:
      return true;
    }
    return false;
  }

  void txpool_tx_meta_t::set_relay_method(relay_method method) noexcept
  {
    kept_by_block = 0;
    do_not_relay = 0;
    is_local = 0;
    is_stem = 0;
    is_forwarding = 0;
    switch (method)
    {
    case relay_method::none:
      do_not_relay = 1;
      break;
    case relay_method::local:
      is_local = 1;
      break;
    case relay_method::forward:
      is_forwarding = 1;
      break;
    case relay_method::stem:
      is_stem = 1;
      break;
    case relay_method::fluff:
      break;
    case relay_method::block:
      kept_by_block = 1;
      break;
    }
  }

  relay_method txpool_tx_meta_t::get_relay_method() const noexcept
  {
    // Exactly one flag names a method; none, or several, read as fluff. The
    // bytes are added as stored, so a byte other than 0 or 1 lands outside
    // the single-flag entries too.
    static const relay_method by_code[16] = {
        relay_method::block, relay_method::none,  relay_method::fluff, relay_method::local,
        relay_method::fluff, relay_method::fluff, relay_method::fluff, relay_method::forward,
        relay_method::fluff, relay_method::fluff, relay_method::fluff, relay_method::fluff,
        relay_method::fluff, relay_method::fluff, relay_method::fluff, relay_method::stem};
    const uint8_t code = static_cast<uint8_t>(kept_by_block + 2 * do_not_relay + 4 * is_local + 8 * is_forwarding +
                                              16 * is_stem - 1);
    return code > 15 ? relay_method::fluff : by_code[code];
  }

  bool txpool_tx_meta_t::upgrade_relay_method(relay_method method) noexcept
  {
    if (static_cast<uint8_t>(get_relay_method()) < static_cast<uint8_t>(method))
    {
      set_relay_method(method);
      return true;
    }
    return false;
  }

  void BlockchainDB::init_options(boost::program_options::options_description &desc)
  {
    command_line::add_arg(desc, arg_db_sync_mode);
    command_line::add_arg(desc, arg_db_salvage);
  }

  void BlockchainDB::reset_stats()
  {
    num_calls = 0;
    time_blk_hash = 0;
    time_add_block1 = 0;
    time_add_transaction = 0;
    time_tx_exists = 0;
    time_commit1 = 0;
  }

  void BlockchainDB::show_stats()
  {
    if (!el::ext::Loggers::allowed(el::Level::Info, CORVAN_DEFAULT_LOG_CATEGORY))
      return;
    const std::string stars(33, '*');
    std::ostringstream s;
    s << "\n"
      << stars << "\n"
      << "num_calls: " << num_calls << "\n"
      << "time_blk_hash: " << time_blk_hash << "ms\n"
      << "time_tx_exists: " << time_tx_exists << "ms\n"
      << "time_add_block1: " << time_add_block1 << "ms\n"
      << "time_add_transaction: " << time_add_transaction << "ms\n"
      << "time_commit1: " << time_commit1 << "ms\n"
      << stars << "\n";
    MINFO(s.str());
  }

  bool BlockchainDB::txpool_tx_matches_category(const crypto::hash &tx_hash, relay_category category)
  {
    try
    {
      txpool_tx_meta_t meta{};
      if (!get_txpool_tx_meta(tx_hash, meta))
      {
        MERROR("Failed to get tx meta from txpool");
        return false;
      }
      return matches_category(meta.get_relay_method(), category);
    }
    catch (const std::exception &e)
    {
      MERROR("Failed to get tx meta from txpool: " << e.what());
    }
    return false;
  }

  LockedTXN::LockedTXN(BlockchainDB &db) : db(db)
  {
    batch = db.batch_start();
    active = true;
  }

  void LockedTXN::commit()
  {
    try
    {
      if (batch && active)
      {
        db.batch_stop();
        active = false;
      }
    }
    catch (const std::exception &e)
    {
      MCWARNING("serialization", "LockedTXN::commit filtering exception: " << e.what());
    }
  }

  void LockedTXN::abort()
  {
    try
    {
      if (batch && active)
      {
        db.batch_abort();
        active = false;
      }
    }
    catch (const std::exception &e)
    {
      MCWARNING("serialization", "LockedTXN::abort filtering exception: " << e.what());
    }
  }
}
