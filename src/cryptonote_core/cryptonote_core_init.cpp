// The core's start-up: the command line, the store under the data folder,
// the notifiers, the chain, the pool, the checkpoints, the update level and
// the miner; and the checkpoint refresh that start-up and the idle loop run.
#include "cryptonote_core/cryptonote_core.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "blockchain_db/blockchain_db.h"
#include "common/command_line.h"
#include "common/util.h"
#include "cryptonote_basic/hardforks.h"
#include "cryptonote_core/cryptonote_core_options.h"
#include "debug_lock_sleep.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    // The core whose init runs on this thread. A checkpoint refresh that
    // fails there fails start-up; only a running node is asked to exit.
    // init runs before the core is shared, so its thread is the only one.
    thread_local const core *core_in_init = nullptr;

    // Marks one core as being in start-up for as long as the object lives. The destructor puts the
    // marker back on every way out, an early return or an exception included, so a later refresh
    // on this thread is treated as one of a running node again.
    struct init_scope
    {
      explicit init_scope(const core *c) : previous(core_in_init) { core_in_init = c; }
      ~init_scope() { core_in_init = previous; }
      init_scope(const init_scope &) = delete;
      init_scope &operator=(const init_scope &) = delete;
      // Restored instead of null, so that a scope nested inside another on the same thread gives
      // the outer core its mark back.
      const core *previous;
    };

    // A refresh that throws must not leave the flag set, or no later
    // refresh would run.
    struct flag_clearer
    {
      // Does not set the flag itself. Build it only after test_and_set has returned false; built
      // by a caller that lost that race, it would clear the flag of the thread still refreshing.
      explicit flag_clearer(std::atomic_flag &f) : flag(f) {}
      ~flag_clearer() { flag.clear(); }
      flag_clearer(const flag_clearer &) = delete;
      flag_clearer &operator=(const flag_clearer &) = delete;
      std::atomic_flag &flag;
    };

    constexpr size_t block_sync_size_limit = 2048;
    // Both intervals are in seconds and are compared with differences of chain_clock_now.
    constexpr std::time_t dns_checkpoints_interval = 3600;
    constexpr std::time_t json_checkpoints_interval = 600;

    // Takes the last table entry as the highest, so the table must not be empty and its versions
    // must ascend.
    uint64_t highest_main_version() { return mainnet_hard_forks[num_mainnet_hard_forks - 1].version; }

    // Reports bad combinations by throwing, not by a return value. init makes the fork version
    // checks itself beforehand, because with regtest it has already set FAKECHAIN and this
    // function is then not called.
    network_type network_type_from(const boost::program_options::variables_map &vm)
    {
      const bool testnet = command_line::get_arg(vm, arg_testnet_on);
      const bool stagenet = command_line::get_arg(vm, arg_stagenet_on);
      const bool regtest = command_line::get_arg(vm, arg_regtest_on);
      // Each flag counts as 0 or 1: testnet with stagenet gives 2 and throws, one alone gives 1,
      // and none gives 0 and ends as MAINNET.
      if (int(testnet) + int(stagenet) + int(regtest) > 1)
        throw std::runtime_error("More than one network type argument was specified");
      const uint64_t regtest_version = command_line::get_arg(vm, arg_regtest_hard_fork_version);
      if (regtest_version != 0 && !regtest)
        throw std::runtime_error("--regtest-hard-fork-version requires --regtest");
      if (regtest_version > highest_main_version())
        throw std::runtime_error("Regression-test fork version is outside the supported range");
      return testnet ? TESTNET : stagenet ? STAGENET : regtest ? FAKECHAIN : MAINNET;
    }

    // Version 1 at the genesis, then `version` (the highest main-network
    // one when 0) from height 1.
    test_options regtest_forks(uint64_t version)
    {
      const uint64_t at_one = version != 0 ? version : highest_main_version();
      test_options options;
      options.hard_forks.emplace_back(1, 0);
      // Version 1 is already in the list from height 0, so it is not entered twice. A version of 2
      // gives (1,0), (2,1), (0,0); a version of 1 gives (1,0), (0,0).
      if (at_one != 1)
        options.hard_forks.emplace_back(static_cast<uint8_t>(at_one), 1);
      options.hard_forks.emplace_back(0, 0);
      options.long_term_block_weight_window = 0;
      return options;
    }
  }

  // Copies options into the core's fields and the chain before init opens the store, which needs
  // data_dir and nettype from here. Failures leave as exceptions, which init does not catch; a
  // normal return is true.
  bool core::handle_command_line(const boost::program_options::variables_map &vm)
  {
    // A FAKECHAIN set by init must survive: a caller that passes test options without a network
    // flag would otherwise be turned into MAINNET here.
    if (nettype != FAKECHAIN)
      nettype = network_type_from(vm);

    data_dir = command_line::get_arg(vm, arg_data_dir);

    if (nettype == MAINNET)
    {
      // Filled aside and moved in whole, so the chain's own checkpoints stay untouched when the
      // built-in ones fail to load.
      checkpoints points;
      if (!points.init_default_checkpoints(nettype))
        throw std::runtime_error("Failed to initialize checkpoints");
      chain.replace_checkpoints(std::move(points));
      checkpoints_path = (boost::filesystem::path(data_dir) / "checkpoints.json").string();
    }

    chain.set_enforce_dns_checkpoints(command_line::get_arg(vm, arg_enforce_dns_checkpointing));
    drop_download_height = command_line::get_arg(vm, arg_test_drop_download_height);
    offline = command_line::get_arg(vm, arg_offline);
    dns_checkpoints_disabled = command_line::get_arg(vm, arg_disable_dns_checkpoints);

    if (!command_line::is_arg_defaulted(vm, arg_fluffy_blocks))
      MWARNING(arg_fluffy_blocks.name << " is obsolete, it is now default");

    // The option can only switch keeping off; without it the field retains the value it had.
    if (command_line::get_arg(vm, arg_test_drop_download))
      keep_downloaded_blocks = false;

    // A negative pause is no pause: as an unsigned count it would stall
    // every lock for weeks.
    const int lock_sleep_ms = command_line::get_arg(vm, arg_test_dbg_lock_sleep);
    larch::debug::lock_sleep = lock_sleep_ms > 0 ? static_cast<unsigned>(lock_sleep_ms) : 0u;
    return true;
  }

  // Runs the start-up steps in order and returns false at the first that fails, without undoing
  // the earlier ones. The parameter test_options hides the type of the same name, which is why the
  // type is written with its namespace further down.
  bool core::init(const boost::program_options::variables_map &vm, const test_options *test_options,
                  const GetCheckpointsCallback &get_checkpoints, bool allow_dns)
  {
    start_time = static_cast<std::time_t>(chain_clock_now());

    const bool regtest = command_line::get_arg(vm, arg_regtest_on);
    const uint64_t regtest_version = command_line::get_arg(vm, arg_regtest_hard_fork_version);
    if (regtest_version != 0 && !regtest)
    {
      MERROR("--regtest-hard-fork-version requires --regtest");
      return false;
    }
    if (regtest_version > highest_main_version())
    {
      MERROR("Regression-test fork version is outside the supported range");
      return false;
    }

    // Has to come before handle_command_line, which picks the network from the flags unless it
    // finds FAKECHAIN here.
    if (test_options != nullptr || regtest)
      nettype = FAKECHAIN;

    if (!handle_command_line(vm))
    {
      MERROR("Failed to handle command line");
      return false;
    }

    // Has to come after handle_command_line, which assigns this field from the command line and
    // would overwrite it. When set, update_checkpoints returns at once, before the JSON file as
    // well as DNS.
    if (!allow_dns)
      dns_checkpoints_disabled = true;

    const std::string db_sync_mode = vm[db_sync_mode_option].as<std::string>();
    const bool db_sync_mode_defaulted = vm[db_sync_mode_option].defaulted();
    const bool db_salvage_requested = vm[db_salvage_option].as<bool>();
    const bool fast_sync = command_line::get_arg(vm, arg_fast_block_sync) != 0;
    const uint64_t prep_blocks_threads = command_line::get_arg(vm, arg_prep_blocks_threads);
    const std::string check_updates_text = command_line::get_arg(vm, arg_check_updates);
    const uint64_t max_txpool_weight = command_line::get_arg(vm, arg_max_txpool_weight);
    const bool prune = command_line::get_arg(vm, arg_prune_blockchain);
    const bool keep_alt_blocks = command_line::get_arg(vm, arg_keep_alt_blocks);
    const bool keep_fakechain = command_line::get_arg(vm, arg_keep_fakechain);

    // With "regtest" the data folder already ends in "fake".
    boost::filesystem::path folder(data_dir);
    // Keeps a test run's store apart from the one directly under the data folder; the removal
    // below would otherwise be aimed at that one.
    if (nettype == FAKECHAIN && !regtest)
      folder /= "fake";

    if (!tools::create_directories_if_necessary(folder.string()))
    {
      MERROR("Failed to create directory " << folder.string());
      return false;
    }

    boost::system::error_code ec;
    // With an error code passed in, a lookup that fails counts as "not there" and start-up goes
    // on, where the other overload would throw.
    if (boost::filesystem::exists(folder / "blockchain.bin", ec))
    {
      MWARNING("Found old-style blockchain.bin in " << folder.string());
      MWARNING("TessaldoVarnick now uses a new format. You can either remove blockchain.bin to start syncing");
      MWARNING("the blockchain anew, or use corvan-blockchain-export and corvan-blockchain-import to");
      MWARNING("convert your existing blockchain.bin to the new format. See README.md for instructions.");
      return false;
    }

    // Owned here until the release into chain.init, so each early return before that point frees
    // the store.
    std::unique_ptr<BlockchainDB> db(new_db());
    if (!db)
    {
      MERROR("Failed to initialize a database");
      return false;
    }

    folder /= db->get_db_name();
    const std::string filename = folder.string();
    MGINFO("Loading blockchain from folder " << filename << " ...");

    // A fake chain starts from nothing unless asked to keep its data. The removal has to precede
    // open, while the store does not yet hold the file.
    if (nettype == FAKECHAIN && !keep_fakechain)
    {
      if (!db->remove_data_file(filename))
      {
        MERROR("Failed to remove data file in " << filename);
        return false;
      }
    }

    // Parsed before the store is opened because one part, db_flags, goes to open, while the rest
    // goes to the chain afterwards.
    db_sync_options sync;
    std::string bad_piece;
    if (!parse_db_sync_mode(db_sync_mode, db_sync_mode_defaulted, sync, bad_piece))
    {
      MERROR("Invalid db sync mode: " << bad_piece);
      return false;
    }

    int db_flags = sync.db_flags;
    if (db_salvage_requested)
      db_flags |= db_salvage;
    // Every store exception, not only DB_ERROR: a store folder that cannot
    // be made or a table that cannot be opened fails start-up the same way.
    try
    {
      // Two kinds of failure end start-up here: an exception, and an open that returns but leaves
      // the store closed.
      db->open(filename, db_flags);
      if (!db->is_open())
        return false;
    }
    catch (const DB_EXCEPTION &e)
    {
      MERROR("Error opening database: " << e.what());
      return false;
    }

    chain.set_sync_options(prep_blocks_threads, sync.sync_on_blocks, sync.threshold, sync.sync_mode, fast_sync);

    // A notifier that cannot be built stays unset: notifications are a
    // convenience, never a reason not to run.
    if (!command_line::is_arg_defaulted(vm, arg_block_notify))
    {
      try
      {
        chain.add_block_notify(
            hash_notify{std::make_shared<tools::Notify>(command_line::get_arg(vm, arg_block_notify).c_str())});
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to parse block notify spec: " << e.what());
      }
    }
    if (!command_line::is_arg_defaulted(vm, arg_reorg_notify))
    {
      try
      {
        chain.set_reorg_notify(std::make_shared<tools::Notify>(command_line::get_arg(vm, arg_reorg_notify).c_str()));
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to parse reorg notify spec: " << e.what());
      }
    }
    if (!command_line::is_arg_defaulted(vm, arg_block_rate_notify))
    {
      try
      {
        // A plain assignment is enough while no other thread has the core; check_block_rate, on a
        // running node, reads the pointer with atomic_load.
        block_rate_notify = std::make_shared<tools::Notify>(command_line::get_arg(vm, arg_block_rate_notify).c_str());
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to parse block rate notify spec: " << e.what());
      }
    }

    // Built on every start but passed on only with regtest, where it takes precedence over the
    // caller's test_options. It is a local whose address goes to chain.init, so it has to outlive
    // that call.
    const cryptonote::test_options regtest_options = regtest_forks(regtest_version);
    const difficulty_type fixed_difficulty = command_line::get_arg(vm, arg_fixed_difficulty);
    // release gives up ownership as the call is made: db is empty afterwards, and the failure path
    // below frees nothing itself.
    if (!chain.init(db.release(), nettype, offline, regtest ? &regtest_options : test_options, fixed_difficulty,
                    get_checkpoints))
    {
      MERROR("Failed to initialize blockchain storage");
      return false;
    }

    if (!pool.init(max_txpool_weight, nettype == FAKECHAIN))
    {
      MERROR("Failed to initialize memory pool");
      return false;
    }
    // Needs the chain loaded, since the fork version comes from it.
    pool.validate(chain.get_current_hard_fork_version());

    chain.set_show_time_stats(command_line::get_arg(vm, arg_show_time_stats) != 0);

    block_sync_size = command_line::get_arg(vm, arg_block_sync_size);
    if (block_sync_size > block_sync_size_limit)
      MERROR("Error --block-sync-size cannot be greater than " << block_sync_size_limit);

    MGINFO("Loading checkpoints");
    {
      // With this mark set, a failed refresh comes back as false and init fails; without it,
      // update_checkpoints would also call graceful_exit.
      const init_scope in_init(this);
      // The argument is skip_dns, hence the negation: DNS is consulted at start-up only when DNS
      // checkpoints are enforced.
      if (!update_checkpoints(!command_line::get_arg(vm, arg_enforce_dns_checkpointing)))
      {
        MERROR("One or more checkpoints loaded from json or dns conflicted with existing checkpoints.");
        return false;
      }
    }

    // Update checks are DNS lookups: a node without DNS never makes them.
    if (check_updates_text == "disabled" || !allow_dns)
      update_level = UPDATES_DISABLED;
    else if (check_updates_text == "notify")
      update_level = UPDATES_NOTIFY;
    else if (check_updates_text == "download")
      update_level = UPDATES_DOWNLOAD;
    else if (check_updates_text == "update")
      update_level = UPDATES_UPDATE;
    else
    {
      MERROR("Invalid argument to --check-updates: " << check_updates_text);
      return false;
    }

    if (!miner.init(vm, nettype))
    {
      MERROR("Failed to initialize miner instance");
      return false;
    }

    // Alternative blocks from earlier runs are dropped at each start unless the option keeps them;
    // a read-only store cannot be written to, so it is passed over.
    if (!keep_alt_blocks && !chain.get_db().is_read_only())
      chain.get_db().drop_alt_blocks();

    if (prune)
    {
      // A seed of 0 means the store has not been pruned yet and needs the full pass; any other
      // seed only has its existing pruning brought up to date.
      if (chain.get_db().get_blockchain_pruning_seed() == 0)
      {
        MGINFO("Pruning blockchain...");
        if (!chain.prune_blockchain(0))
        {
          MERROR("Failed to prune blockchain");
          return false;
        }
      }
      else if (!chain.update_blockchain_pruning())
      {
        MERROR("Failed to update blockchain pruning");
        return false;
      }
    }
    return true;
  }

  // Returns true also when nothing was done: another network, checkpoints disabled, a refresh
  // already under way, or none due. False means that a reload was made and failed.
  bool core::update_checkpoints(bool skip_dns)
  {
    if (nettype != MAINNET || dns_checkpoints_disabled)
      return true;

    // Another thread is refreshing: its result stands for this call too.
    if (checkpoints_updating.test_and_set())
      return true;

    // Declared outside the block so that the result outlives the flag: the flag is cleared at the
    // closing brace, before graceful_exit can be called.
    bool reloaded = true;
    {
      const flag_clearer clear_when_done(checkpoints_updating);
      const std::time_t now = static_cast<std::time_t>(chain_clock_now());
      // Both intervals count from the moment the refresh was found due, not
      // from its end: a slow DNS lookup does not push the next one back.
      if (!skip_dns && now - last_dns_checkpoints_update >= dns_checkpoints_interval)
      {
        // The timers are set after the call. If it throws, both keep their old values and the next
        // call tries again; if it returns false, they still advance.
        reloaded = chain.update_checkpoints(checkpoints_path, true);
        last_dns_checkpoints_update = now;
      }
      else if (now - last_json_checkpoints_update >= json_checkpoints_interval)
        reloaded = chain.update_checkpoints(checkpoints_path, false);
      else
        return true;
      // Reached after either kind of reload, so a DNS refresh restarts the JSON interval too. With
      // DNS last done at 0 and JSON at 3000, a call at 3600 does DNS and sets both to 3600; the
      // next JSON reload is due at 4200.
      last_json_checkpoints_update = now;
    }

    if (reloaded)
      return true;
    if (core_in_init != this)
      graceful_exit();
    return false;
  }
}
