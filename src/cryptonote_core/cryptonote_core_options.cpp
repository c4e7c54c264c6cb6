/*
 * Defines the node core's command-line options as constant descriptors and registers them, in one
 * call, on the option description the host supplies. Nothing is parsed or kept here: the host
 * parses, then reads the values back through the same descriptors or by name. The data folder is
 * derived from the network switches by a helper, and the fixed difficulty is read by a custom
 * validator, which the option library picks up when the registration code is compiled. The miner
 * and the block store add their own options in the same call.
 */
#include "cryptonote_core/cryptonote_core_options.h"

#include <boost/any.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <exception>
#include <string>
#include <vector>

#include "blockchain_db/blockchain_db.h"
#include "common/util.h"
#include "cryptonote_basic/miner.h"
#include "cryptonote_core/cryptonote_core.h"

// "fixed-difficulty" is read by the difficulty type's own string forms
// (decimal, "0x" hex, leading-0 octal); the option library's generic reader
// takes decimal alone. Found by argument-dependent lookup when the option's
// reader is instantiated below; internal, as no other unit needs it.
namespace boost
{
  namespace multiprecision
  {
    // The library calls this with a null-like typed pointer and an int that carry no data: the
    // pointer type selects the overload, and int is a better match than the long of the library's
    // generic reader.
    static void validate(boost::any &v, const std::vector<std::string> &values, cryptonote::difficulty_type *, int)
    {
      // Throws when v already holds a value, so giving the option twice is an error and not a
      // silent override.
      boost::program_options::validators::check_first_occurrence(v);
      // Throws unless exactly one token was given, and its error leaves unchanged because the try
      // below covers the conversion alone.
      const std::string &text = boost::program_options::validators::get_single_string(values);
      try
      {
        // "10" gives 10, "0x10" gives 16 and "010" gives 8. The any must hold exactly
        // difficulty_type, since reading it back casts to that exact type.
        v = boost::any(cryptonote::difficulty_type(text));
      }
      catch (const std::exception &)
      {
        // Reports text that is not a number as an option error that quotes it, so a host that
        // handles the library's option errors needs no case for the number type's own exceptions.
        throw boost::program_options::invalid_option_value(text);
      }
    }
  }
}

namespace cryptonote
{
  namespace
  {
    // A folder the user named gets the network's element too, so that one
    // folder serves every network; the first switch set wins.
    std::string data_dir_for_network(std::array<bool, 3> testnet_stagenet_regtest, bool /*defaulted*/,
                                     std::string dir)
    {
      // The indexes follow the order of the switches listed in arg_data_dir; reordering one
      // without the other would mix up the networks' folders. With testnet and stagenet both set,
      // {true, true, false} gives "testnet". Regtest maps to "fake", not to its option name. These
      // words are folder names on disk, so changing one makes a node look in a different folder
      // from the one it filled before.
      const char *element = testnet_stagenet_regtest[0]   ? "testnet"
                            : testnet_stagenet_regtest[1] ? "stagenet"
                            : testnet_stagenet_regtest[2] ? "fake"
                                                          : nullptr;
      // With no switch set, the folder is used exactly as given, without a sub-folder.
      if (!element)
        return dir;
      // The path operator adds a separator only where one is needed: for regtest, "/data" and
      // "/data/" both become "/data/fake". An empty folder name leaves just "fake", relative to
      // the working directory.
      return (boost::filesystem::path(dir) / element).string();
    }
  }

  // A const at namespace scope is normally private to its source. The extern declarations in the
  // header give these descriptors external linkage, so a new one needs its declaration there
  // before other sources can link to it.
  const command_line::arg_descriptor<bool> arg_testnet_on = {
      "testnet", "Run on testnet. The wallet must be launched with --testnet flag.", false, false};
  const command_line::arg_descriptor<bool> arg_stagenet_on = {
      "stagenet", "Run on stagenet. The wallet must be launched with --stagenet flag.", false, false};
  const command_line::arg_descriptor<bool> arg_regtest_on = {"regtest", "Run in a regression testing mode.", false,
                                                             false};
  // The default folder is worked out while this source's globals are initialised, before any
  // option is parsed. The switches it refers to are defined above, so they are initialised first.
  const command_line::arg_descriptor<std::string, false, true, 3> arg_data_dir = {
      "data-dir",
      "Specify data directory",
      tools::get_default_data_dir(),
      {{&arg_testnet_on, &arg_stagenet_on, &arg_regtest_on}},
      &data_dir_for_network,
      false};
  const command_line::arg_descriptor<bool> arg_test_drop_download = {
      "test-drop-download", "For net tests: in download, discard ALL blocks instead checking/saving them (very fast)",
      false, false};
  const command_line::arg_descriptor<uint64_t> arg_test_drop_download_height = {
      "test-drop-download-height", "Like test-drop-download but discards only after around certain height", 0, false};
  const command_line::arg_descriptor<uint64_t> arg_regtest_hard_fork_version = {
      "regtest-hard-fork-version",
      "Regression-test fork version at height 1 (0 uses the existing latest-version default; requires --regtest).", 0,
      false};
  const command_line::arg_descriptor<bool> arg_keep_fakechain = {
      "keep-fakechain", "Don't delete any existing database when in fakechain mode.", false, false};
  // Text given by the user goes through the validate overload above, so a leading 0 changes the
  // meaning: "010" is a difficulty of 8.
  const command_line::arg_descriptor<difficulty_type> arg_fixed_difficulty = {
      "fixed-difficulty", "Fixed difficulty used for testing.", 0, false};
  const command_line::arg_descriptor<bool> arg_enforce_dns_checkpointing = {
      "enforce-dns-checkpointing", "checkpoints from DNS server will be enforced", false, false};
  const command_line::arg_descriptor<uint64_t> arg_prep_blocks_threads = {
      "prep-blocks-threads", "Max number of threads to use when preparing block hashes in groups.", 4, false};
  const command_line::arg_descriptor<uint64_t> arg_fast_block_sync = {
      "fast-block-sync", "Sync up most of the way by using embedded, known block hashes.", 0, false};
  const command_line::arg_descriptor<uint64_t> arg_show_time_stats = {
      "show-time-stats", "Show time-stats when processing blocks/txs and disk synchronization.", 0, false};
  const command_line::arg_descriptor<uint64_t> arg_block_sync_size = {
      "block-sync-size", "How many blocks to sync at once during chain synchronization (0 = adaptive).", 0, false};
  // A plain string: parsing accepts a word outside the listed four, so the code that reads it must
  // handle that case.
  const command_line::arg_descriptor<std::string> arg_check_updates = {
      "check-updates", "Check for new versions of corvan: [disabled|notify|download|update]", "notify", false};
  // A switch whatever its default: only whether it was given is read.
  const command_line::arg_descriptor<bool> arg_fluffy_blocks = {
      "fluffy-blocks", "Relay blocks as fluffy blocks (obsolete, now default)", true, false};
  const command_line::arg_descriptor<int> arg_test_dbg_lock_sleep = {
      "test-dbg-lock-sleep",
      "Sleep time in ms, defaults to 0 (off), used to debug before/after locking mutex. Values 100 to 1000 are good "
      "for tests.",
      0, false};
  const command_line::arg_descriptor<bool> arg_offline = {"offline", "Do not listen for peers, nor connect to any",
                                                          false, false};
  // Independent of enforce-dns-checkpointing as far as parsing goes: both can be given together,
  // and the code that reads them settles the outcome.
  const command_line::arg_descriptor<bool> arg_disable_dns_checkpoints = {
      "disable-dns-checkpoints", "Do not retrieve checkpoints from DNS", false, false};
  // Here 0 is a marker and not a limit of zero bytes; the reader has to replace it before
  // comparing sizes.
  const command_line::arg_descriptor<uint64_t> arg_block_download_max_size = {
      "block-download-max-size", "Set maximum size of block download queue in bytes (0 for default)", 0, false};
  const command_line::arg_descriptor<bool> arg_sync_pruned_blocks = {
      "sync-pruned-blocks", "Allow syncing from nodes with only pruned blocks", false, false};
  // The default is 648 MB, about 618 MiB, counted in weight and not in number of transactions.
  const command_line::arg_descriptor<uint64_t> arg_max_txpool_weight = {
      "max-txpool-weight", "Set maximum txpool weight in bytes.", 648000000, false};
  // core::hash_notify fills this kind of placeholder: it notifies once for each block, with the
  // hash in hex, so a batch of three blocks makes three calls.
  const command_line::arg_descriptor<std::string> arg_block_notify = {
      "block-notify", "Run a program for each new block, '%s' will be replaced by the block hash", "", false};
  const command_line::arg_descriptor<bool> arg_prune_blockchain = {"prune-blockchain", "Prune blockchain", false,
                                                                   false};
  const command_line::arg_descriptor<std::string> arg_reorg_notify = {
      "reorg-notify",
      "Run a program for each reorg, '%s' will be replaced by the split height, '%h' will be replaced by the new "
      "blockchain height, '%n' will be replaced by the number of new blocks in the new chain, and '%d' will be "
      "replaced by the number of blocks discarded from the old chain",
      "", false};
  const command_line::arg_descriptor<std::string> arg_block_rate_notify = {
      "block-rate-notify",
      "Run a program when the block rate undergoes large fluctuations. This might be a sign of large amounts of hash "
      "rate going on and off the TessaldoVarnick network, and thus be of potential interest in predicting attacks. %t "
      "will be replaced by the number of minutes for the observation window, %b by the number of blocks observed "
      "within that window, and %e by the number of blocks that was expected in that window. It is suggested that "
      "this notification is used to automatically increase the number of confirmations required before a payment "
      "is acted upon.",
      "", false};
  const command_line::arg_descriptor<bool> arg_keep_alt_blocks = {"keep-alt-blocks",
                                                                  "Keep alternative blocks on restart", false, false};

  // Must run before the host parses, as the parser rejects names it does not know. A descriptor
  // defined above but not added here cannot be given by the user. The description holds no parsed
  // values, so data-dir can be added ahead of the switches it depends on.
  void core::init_options(boost::program_options::options_description &desc)
  {
    // A host that registered one of these names itself keeps its own: the
    // helpers skip a name the description already holds.
    command_line::add_arg(desc, arg_data_dir);
    command_line::add_arg(desc, arg_test_drop_download);
    command_line::add_arg(desc, arg_test_drop_download_height);
    command_line::add_arg(desc, arg_testnet_on);
    command_line::add_arg(desc, arg_stagenet_on);
    command_line::add_arg(desc, arg_regtest_on);
    command_line::add_arg(desc, arg_regtest_hard_fork_version);
    command_line::add_arg(desc, arg_keep_fakechain);
    // Has to stay in this source: the validate overload is internal to it, and registering from
    // elsewhere would use the library's generic reader, which does not take "0x10".
    command_line::add_arg(desc, arg_fixed_difficulty);
    command_line::add_arg(desc, arg_enforce_dns_checkpointing);
    command_line::add_arg(desc, arg_prep_blocks_threads);
    command_line::add_arg(desc, arg_fast_block_sync);
    command_line::add_arg(desc, arg_show_time_stats);
    command_line::add_arg(desc, arg_block_sync_size);
    command_line::add_arg(desc, arg_check_updates);
    command_line::add_arg(desc, arg_fluffy_blocks);
    command_line::add_arg(desc, arg_test_dbg_lock_sleep);
    command_line::add_arg(desc, arg_offline);
    command_line::add_arg(desc, arg_disable_dns_checkpoints);
    command_line::add_arg(desc, arg_block_download_max_size);
    command_line::add_arg(desc, arg_sync_pruned_blocks);
    command_line::add_arg(desc, arg_max_txpool_weight);
    command_line::add_arg(desc, arg_block_notify);
    command_line::add_arg(desc, arg_prune_blockchain);
    command_line::add_arg(desc, arg_reorg_notify);
    command_line::add_arg(desc, arg_block_rate_notify);
    command_line::add_arg(desc, arg_keep_alt_blocks);

    miner::init_options(desc);
    // The store's options include the names held in db_sync_mode_option and db_salvage_option,
    // which have no descriptor here and are looked up by name.
    BlockchainDB::init_options(desc);
  }
}
