// The core's start-up: the command line, the store, the notifiers, the
// chain, the pool, the checkpoints, the update level and the miner; and the
// checkpoint refresh that start-up and the running node share.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "core_rig.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"
#include "debug_lock_sleep.h"
#include "recorder_run.h"

namespace cryptonote
{
  // The tag is only declared, since it serves just as a template argument: it selects the two
  // specializations below, through which these tests reach members of the core and the chain
  // directly.
  struct core_init_tag;

  // Most of these accessors only read. Two let a test change the core's state:
  // enable_dns_checkpoints writes a switch, and checkpoints_updating hands out the flag itself.
  // Accessors that return references point into the core, so their results must not outlive it.
  template <>
  struct core_test_access<core_init_tag>
  {
    static const std::string &data_dir(const core &c) { return c.data_dir; }
    static const std::string &checkpoints_path(const core &c) { return c.checkpoints_path; }
    static int update_level(const core &c) { return c.update_level; }
    static size_t block_sync_size(const core &c) { return c.block_sync_size; }
    static bool keep_downloaded_blocks(const core &c) { return c.keep_downloaded_blocks; }
    static uint64_t drop_download_height(const core &c) { return c.drop_download_height; }
    static bool dns_checkpoints_disabled(const core &c) { return c.dns_checkpoints_disabled; }
    // An offline core starts with DNS checkpoints disabled, and update_checkpoints then returns
    // true without reading anything. Clearing the switch after start-up lets a test drive the
    // refresh itself, from a core whose refresh times are still 0. It has to be repeated after
    // every new start.
    static void enable_dns_checkpoints(core &c) { c.dns_checkpoints_disabled = false; }
    static const std::shared_ptr<tools::Notify> &block_rate_notify(const core &c) { return c.block_rate_notify; }
    static std::time_t start_time(const core &c) { return c.start_time; }
    static std::time_t last_dns_checkpoints_update(const core &c) { return c.last_dns_checkpoints_update; }
    static std::time_t last_json_checkpoints_update(const core &c) { return c.last_json_checkpoints_update; }
    // Returned as non-const so that a test can hold the flag the way a concurrent refresh would.
    // Whoever sets it has to clear it again, or later refreshes leave without doing their work.
    static std::atomic_flag &checkpoints_updating(core &c) { return c.checkpoints_updating; }
    // Calls the core's block notifier functor without a chain, so a test can pick the height and
    // hand over several blocks at once. The functor gets a pointer and a length into `blocks`,
    // which the caller's vector keeps valid for the whole call.
    static void notify_hashes(const std::shared_ptr<tools::Notify> &notify, uint64_t height,
                              const std::vector<block> &blocks)
    {
      const core::hash_notify n{notify};
      n(height, {blocks.data(), blocks.size()});
    }
  };

  // Shows where the command line's values end up in the chain. These accessors read the members as
  // stored, so a defaulted sync mode, for example, shows up as two values: the mode in use and the
  // fact that it was defaulted.
  template <>
  struct blockchain_test_access<core_init_tag>
  {
    static blockchain_db_sync_mode sync_mode(const Blockchain &bc) { return bc.m_db_sync_mode; }
    static bool default_sync(const Blockchain &bc) { return bc.m_db_default_sync; }
    static uint64_t sync_threshold(const Blockchain &bc) { return bc.m_db_sync_threshold; }
    static bool sync_on_blocks(const Blockchain &bc) { return bc.m_db_sync_on_blocks; }
    static uint64_t prepare_threads(const Blockchain &bc) { return bc.m_max_prepare_blocks_threads; }
    static bool fast_sync(const Blockchain &bc) { return bc.m_fast_sync; }
    static bool show_time_stats(const Blockchain &bc) { return bc.m_show_time_stats; }
    static bool offline(const Blockchain &bc) { return bc.m_offline; }
    static bool enforce_dns(const Blockchain &bc) { return bc.m_enforce_dns_checkpoints; }
    static size_t block_notifiers(const Blockchain &bc) { return bc.m_block_notifiers.size(); }
    static const std::shared_ptr<tools::Notify> &reorg_notify(const Blockchain &bc) { return bc.m_reorg_notify; }
  };
}

namespace
{
namespace core_init_test
{
namespace
{
  namespace fs = boost::filesystem;
  using core_test::core_maker;
  using core_test::core_rig;
  using access = cryptonote::core_test_access<cryptonote::core_init_tag>;
  using chain_access = cryptonote::blockchain_test_access<cryptonote::core_init_tag>;

  // The "cn" lines of warning level and above, which start-up's failures
  // and warnings are, and the operator-facing "global" lines.
  class start_up_lines
  {
  public:
    // The filter sets a level per category: warnings for "cn", so that its informational lines do
    // not disturb exact comparisons, and information for "global", whose start-up messages are
    // wanted. The second argument names the categories to record.
    start_up_lines() : m_records("*:ERROR,cn:WARNING,global:INFO", {"cn", "global"}) {}
    std::vector<std::string> take(const std::string &category) { return m_records.messages(category); }

  private:
    common_test::log_records m_records;
  };

  // The rig's regression-test line without "check-updates", for rows that
  // set it themselves.
  std::vector<std::string> regtest_line(const std::string &data_dir, std::vector<std::string> extra = {})
  {
    // The row's own arguments go to the end. As the difficulty is already given here as 1, rows
    // that want another one write out their whole command line instead of passing it in `extra`.
    std::vector<std::string> args{"--regtest", "--fixed-difficulty", "1", "--offline", "--data-dir", data_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::vector<std::string> regtest_line_without_updates(const std::string &data_dir,
                                                        std::vector<std::string> extra = {})
  {
    // `extra` is a copy, so the caller's list stays as it was. The pair goes to its front:
    // {"--testnet"} ends up as "... --data-dir D --check-updates disabled --testnet".
    extra.insert(extra.begin(), {"--check-updates", "disabled"});
    return regtest_line(data_dir, extra);
  }

  void write_file(const fs::path &path, const std::string &text)
  {
    // Making the parents first lets a test place a file before any core has created the data
    // folder. It also allows a path such as "data.mdb/something", which turns data.mdb into a
    // folder that is not empty.
    fs::create_directories(path.parent_path());
    // Opening for output truncates, so writing the same path twice leaves the second text alone.
    // The stream closes on return, so the text is out of its buffer before a core reads the file.
    std::ofstream out(path.string(), std::ios::binary);
    out << text;
  }

  TEST_F(core_rig, a_fresh_core_comes_up_at_the_genesis_of_a_fixed_difficulty_regression_test_chain)
  {
    ASSERT_TRUE(start());
    EXPECT_EQ(core().get_nettype(), cryptonote::FAKECHAIN);
    // The height counts blocks: 1 means the genesis block alone, which itself lies at height 0.
    EXPECT_EQ(core().get_current_blockchain_height(), 1u);
    EXPECT_EQ(chain().get_difficulty_for_next_block(), 1);
    EXPECT_FALSE(core().synchronized_with_network());

    // The genesis block is built a second time from the network's configured transaction and nonce
    // and compared by hash, so the expected value follows the configuration instead of being
    // written down here.
    cryptonote::block genesis;
    const cryptonote::network_config &config = cryptonote::get_config(cryptonote::FAKECHAIN);
    ASSERT_TRUE(cryptonote::generate_genesis_block(genesis, config.genesis_tx, config.genesis_nonce));
    EXPECT_EQ(chain().get_block_id_by_height(0), cryptonote::get_block_hash_value(genesis));
    EXPECT_TRUE(fs::exists(fs::path(store_folder()) / "data.mdb"));

    EXPECT_TRUE(core().deinit());
    destroy();
    // The store was closed and let go: the next core opens it again.
    ASSERT_TRUE(restart());
    EXPECT_EQ(core().get_current_blockchain_height(), 1u);
  }

  // What start-up makes of its command line, one row per case: whether it
  // starts, fails or throws, the "cn" warnings and errors it logs (exactly
  // these), and what the running core then shows.
  TEST_F(core_rig, start_up_follows_its_command_line)
  {
    // `fails` means that start_with returns false, and `throws` that a std::runtime_error leaves
    // it. A row that throws when it should fail, or the reverse, is told apart by the checks in
    // the loop.
    enum outcome_t
    {
      starts,
      fails,
      throws
    };
    struct case_t
    {
      // The last two parameters have defaults, so that rows without DNS and without preparation
      // can stop at `check`. A nullptr given for a function makes an empty std::function, which
      // the loop tests for before calling.
      case_t(const char *n, std::vector<std::string> a, outcome_t o, std::vector<std::string> l,
             std::function<void(core_maker &)> c, bool dns = false, std::function<void()> p = nullptr)
        : name(n), args(std::move(a)), outcome(o), lines(std::move(l)), check(std::move(c)), allow_dns(dns),
          prepare(std::move(p))
      {
      }
      const char *name;
      std::vector<std::string> args;
      outcome_t outcome;
      // For rows that start or fail, these are the "cn" lines in the order logged, and an empty
      // list demands silence. For a row that throws, it holds exactly one entry: the text of the
      // exception.
      std::vector<std::string> lines;
      // Runs after failed starts too, where it looks at the folders left behind. Such checks leave
      // their parameter unnamed and do not touch the core.
      std::function<void(core_maker &)> check;
      // Passed on as the third argument of start_with. It decides whether "--check-updates"
      // counts: "weekly" is accepted with level 0 while this is false, and refused as invalid once
      // it is true.
      bool allow_dns;
      // Puts files in the way of the coming start-up. It runs after the loop has emptied the root
      // folder, so what it writes is still there when the core starts.
      std::function<void()> prepare;
    };
    // The rows capture these paths by reference or build their arguments from them. They stay
    // right for the whole test because the loop empties the root and makes it again under the same
    // name.
    const std::string D = data_dir();
    const fs::path store = store_folder();
    const std::string missing_program = (root / "no-such-program").string();
    // Builds a check for one expected setting. The threshold and its unit belong together:
    // "0x10bytes" must give 16 with on_blocks false, and "100blocks" gives 100 with on_blocks
    // true.
    const auto sync_is = [](cryptonote::blockchain_db_sync_mode mode, uint64_t threshold, bool on_blocks,
                            bool defaulted) {
      // Captured by value, since the check runs long after sync_is has returned and its parameters
      // are gone. The two helpers below do the same.
      return [=](core_maker &m) {
        EXPECT_EQ(chain_access::sync_mode(m.chain()), mode);
        EXPECT_EQ(chain_access::sync_threshold(m.chain()), threshold);
        EXPECT_EQ(chain_access::sync_on_blocks(m.chain()), on_blocks);
        EXPECT_EQ(chain_access::default_sync(m.chain()), defaulted);
      };
    };
    const auto update_level_is = [](int level) {
      return [=](core_maker &m) { EXPECT_EQ(access::update_level(m.core()), level); };
    };
    const auto difficulty_is = [](cryptonote::difficulty_type d) {
      return [=](core_maker &m) { EXPECT_EQ(m.chain().get_difficulty_for_next_block(), d); };
    };

    const std::vector<case_t> cases = {
        {"two public networks",
         {"--testnet", "--stagenet", "--offline", "--check-updates", "disabled", "--data-dir", D},
         throws,
         {"More than one network type argument was specified"},
         nullptr},
        {"a fake network beside the test network",
         regtest_line_without_updates(D, {"--testnet"}),
         starts,
         {},
         [&](core_maker &m) {
           // The two switches act on different things here: "--regtest" settles the network type,
           // while "--testnet" settles the folder. The store therefore lies under "testnet", and
           // no "fake" folder appears.
           EXPECT_EQ(m.core().get_nettype(), cryptonote::FAKECHAIN);
           EXPECT_EQ(access::data_dir(m.core()), D + "/testnet");
           EXPECT_TRUE(fs::exists(fs::path(D) / "testnet" / "lmdb" / "data.mdb"));
           EXPECT_FALSE(fs::exists(fs::path(D) / "fake"));
         }},
        {"fork version 17",
         regtest_line_without_updates(D, {"--regtest-hard-fork-version", "17"}),
         fails,
         {"Regression-test fork version is outside the supported range"},
         nullptr},
        {"fork version without the fake network",
         {"--regtest-hard-fork-version", "3", "--offline", "--check-updates", "disabled", "--data-dir", D},
         fails,
         {"--regtest-hard-fork-version requires --regtest"},
         nullptr},
        {"fork version 16",
         regtest_line_without_updates(D, {"--regtest-hard-fork-version", "16"}),
         starts,
         {},
         [](core_maker &m) {
           EXPECT_EQ(m.chain().get_ideal_hard_fork_version(), 16);
           // The requested version takes over at height 1, the first block after the genesis, so a
           // chain that holds only the genesis already reports 16.
           EXPECT_EQ(m.chain().get_earliest_ideal_height_for_version(16), 1u);
           EXPECT_EQ(m.chain().get_current_hard_fork_version(), 16);
         }},
        {"fork version 1: the genesis version alone",
         regtest_line_without_updates(D, {"--regtest-hard-fork-version", "1"}),
         starts,
         {},
         [](core_maker &m) {
           EXPECT_EQ(m.chain().get_ideal_hard_fork_version(), 1);
           // Asking for a height far beyond the chain shows that no later version is scheduled,
           // rather than one that has merely not been reached yet.
           EXPECT_EQ(m.chain().get_ideal_hard_fork_version(1000000), 1);
           EXPECT_EQ(m.chain().get_current_hard_fork_version(), 1);
         }},
        {"fork version 0: the highest main-network version from height 1",
         regtest_line_without_updates(D, {"--regtest-hard-fork-version", "0"}),
         starts,
         {},
         [](core_maker &m) {
           // The genesis at height 0 stays at version 1. The next line asks without a height and
           // gets 16, which takes over at height 1.
           EXPECT_EQ(m.chain().get_ideal_hard_fork_version(0), 1);
           EXPECT_EQ(m.chain().get_ideal_hard_fork_version(), 16);
           EXPECT_EQ(m.chain().get_earliest_ideal_height_for_version(16), 1u);
         }},
        {"sync mode safe ignores what follows",
         regtest_line_without_updates(D, {"--db-sync-mode", "safe:sync:5"}),
         starts,
         {},
         sync_is(cryptonote::db_nosync, 1, true, false)},
        {"sync mode fastest", regtest_line_without_updates(D, {"--db-sync-mode", "fastest"}), starts, {},
         sync_is(cryptonote::db_async, 1000, true, false)},
        {"sync every 100 blocks", regtest_line_without_updates(D, {"--db-sync-mode", "fast:sync:100blocks"}), starts,
         {}, sync_is(cryptonote::db_sync, 100, true, false)},
        {"sync every 0x10 bytes", regtest_line_without_updates(D, {"--db-sync-mode", "fast:async:0x10bytes"}),
         starts, {}, sync_is(cryptonote::db_async, 16, false, false)},
        {"a threshold in kilobytes",
         regtest_line_without_updates(D, {"--db-sync-mode", "fast:async:10kb"}),
         fails,
         {"Invalid db sync mode: 10kb"},
         nullptr},
        // The chain stores a defaulted mode as async and remembers it was
        // defaulted.
        {"the store's default sync mode", regtest_line_without_updates(D), starts, {},
         sync_is(cryptonote::db_async, 250000000, false, true)},
        {"updates while DNS is not allowed", regtest_line(D, {"--check-updates", "update"}), starts, {},
         update_level_is(0)},
        {"a weekly update check, even without DNS", regtest_line(D, {"--check-updates", "weekly"}), starts, {},
         update_level_is(0)},
        {"a weekly update check",
         regtest_line(D, {"--check-updates", "weekly"}),
         fails,
         {"Invalid argument to --check-updates: weekly"},
         [&](core_maker &) {
           // A failed start-up undoes nothing: the folders it made stay.
           EXPECT_TRUE(fs::exists(store));
         },
         true},
        {"update checks disabled", regtest_line(D, {"--check-updates", "disabled"}), starts, {}, update_level_is(0),
         true},
        {"update notices", regtest_line(D, {"--check-updates", "notify"}), starts, {}, update_level_is(1), true},
        {"update downloads", regtest_line(D, {"--check-updates", "download"}), starts, {}, update_level_is(2), true},
        {"updates", regtest_line(D, {"--check-updates", "update"}), starts, {}, update_level_is(3), true},
        {"an old-style chain file",
         regtest_line_without_updates(D),
         fails,
         {"Found old-style blockchain.bin in " + D + "/fake",
          "TessaldoVarnick now uses a new format. You can either remove blockchain.bin to start syncing",
          "the blockchain anew, or use corvan-blockchain-export and corvan-blockchain-import to",
          "convert your existing blockchain.bin to the new format. See README.md for instructions."},
         [&](core_maker &) { EXPECT_FALSE(fs::exists(store)); },
         false,
         [&] { write_file(fs::path(D) / "fake" / "blockchain.bin", "old"); }},
        {"a block-sync-size above the limit",
         regtest_line_without_updates(D, {"--block-sync-size", "4096"}),
         starts,
         {"Error --block-sync-size cannot be greater than 2048"},
         [](core_maker &m) { EXPECT_EQ(access::block_sync_size(m.core()), 4096u); }},
        {"a block-sync-size at the limit", regtest_line_without_updates(D, {"--block-sync-size", "2048"}), starts,
         {}, [](core_maker &m) { EXPECT_EQ(access::block_sync_size(m.core()), 2048u); }},
        {"notifiers whose program is missing",
         regtest_line_without_updates(D, {"--block-notify", missing_program + " %s", "--reorg-notify",
                                          missing_program + " %s", "--block-rate-notify", missing_program + " %t"}),
         starts,
         {"Failed to parse block notify spec: File not found: " + missing_program,
          "Failed to parse reorg notify spec: File not found: " + missing_program,
          "Failed to parse block rate notify spec: File not found: " + missing_program},
         [](core_maker &m) {
           // A notifier that cannot be set up is logged and left out, and start-up goes on. The
           // missing program is noticed while the option is parsed, not when the first
           // notification would run it.
           EXPECT_EQ(chain_access::block_notifiers(m.chain()), 0u);
           EXPECT_EQ(chain_access::reorg_notify(m.chain()), nullptr);
           EXPECT_EQ(access::block_rate_notify(m.core()), nullptr);
         }},
        {"notifiers",
         regtest_line_without_updates(D, {"--block-notify", recorder_run::program() + " %s", "--reorg-notify",
                                          recorder_run::program() + " %s %h", "--block-rate-notify",
                                          recorder_run::program() + " %t"}),
         starts,
         {},
         [](core_maker &m) {
           // The counterpart of the row above: the same three options with a program that exists.
           // Without it, the empty results there would prove little, as they could also come from
           // options that are ignored.
           EXPECT_EQ(chain_access::block_notifiers(m.chain()), 1u);
           EXPECT_NE(chain_access::reorg_notify(m.chain()), nullptr);
           EXPECT_NE(access::block_rate_notify(m.core()), nullptr);
         }},
        {"a fixed difficulty in hex",
         {"--regtest", "--fixed-difficulty", "0x10", "--offline", "--check-updates", "disabled", "--data-dir", D},
         starts,
         {},
         difficulty_is(16)},
        {"a fixed difficulty in octal",
         {"--regtest", "--fixed-difficulty", "010", "--offline", "--check-updates", "disabled", "--data-dir", D},
         starts,
         {},
         difficulty_is(8)},
        {"the chain's switches",
         regtest_line_without_updates(D, {"--prep-blocks-threads", "7", "--fast-block-sync", "1", "--show-time-stats",
                                          "1", "--enforce-dns-checkpointing"}),
         starts,
         {},
         [](core_maker &m) {
           EXPECT_EQ(chain_access::prepare_threads(m.chain()), 7u);
           EXPECT_TRUE(chain_access::fast_sync(m.chain()));
           EXPECT_TRUE(chain_access::show_time_stats(m.chain()));
           // This one comes from the "--offline" that regtest_line puts on every line, not from
           // the row's own switches.
           EXPECT_TRUE(chain_access::offline(m.chain()));
           EXPECT_TRUE(chain_access::enforce_dns(m.chain()));
         }},
        {"the chain's switches left alone", regtest_line_without_updates(D), starts, {},
         [](core_maker &m) {
           // With no "--prep-blocks-threads" on the line, the chain uses 4 threads, and the other
           // switches stay off. The row above shows that each of them can be changed.
           EXPECT_EQ(chain_access::prepare_threads(m.chain()), 4u);
           EXPECT_FALSE(chain_access::fast_sync(m.chain()));
           EXPECT_FALSE(chain_access::show_time_stats(m.chain()));
           EXPECT_FALSE(chain_access::enforce_dns(m.chain()));
           // Without DNS the checkpoints never come from DNS.
           EXPECT_TRUE(access::dns_checkpoints_disabled(m.core()));
           // The start time is read from the rig's clock and not from the machine's, so it can be
           // compared exactly.
           EXPECT_EQ(access::start_time(m.core()), static_cast<std::time_t>(core_test::rig_start_seconds));
         }},
        {"the obsolete fluffy-blocks switch", regtest_line_without_updates(D, {"--fluffy-blocks"}), starts,
         {"fluffy-blocks is obsolete, it is now default"}, nullptr},
        {"the network layer's test switches",
         regtest_line_without_updates(D, {"--test-drop-download", "--test-drop-download-height", "9"}),
         starts,
         {},
         [](core_maker &m) {
           // The member has the opposite sense of the switch: asking to drop downloads makes
           // keep_downloaded_blocks false.
           EXPECT_FALSE(access::keep_downloaded_blocks(m.core()));
           EXPECT_EQ(access::drop_download_height(m.core()), 9u);
         }},
        {"a data folder below a file",
         regtest_line_without_updates((root / "a-file" / "data").string()),
         fails,
         {"Failed to create directory " + (root / "a-file" / "data" / "fake").string()},
         nullptr,
         false,
         [&] { write_file(root / "a-file", "not a folder"); }},
        {"a data file that cannot be removed",
         regtest_line_without_updates(D),
         fails,
         {"Failed to remove data file in " + store.string()},
         nullptr,
         false,
         [&] { write_file(store / "data.mdb" / "something", "in the way"); }},
        {"a store folder that is a file",
         regtest_line_without_updates(D),
         fails,
         {"Error opening database: Failed to open lmdb environment: Not a directory"},
         nullptr,
         false,
         [&] { write_file(store, "not a folder"); }},
        {"a store folder that is a file, kept",
         regtest_line_without_updates(D, {"--keep-fakechain"}),
         fails,
         {"Error opening database: Failed to open lmdb environment: Not a directory"},
         nullptr,
         false,
         [&] { write_file(store, "not a folder"); }},
        {"a store folder that cannot be made",
         regtest_line_without_updates(D, {"--keep-fakechain"}),
         fails,
         {"Error opening database: Failed to create directory " + store.string()},
         nullptr,
         false,
         [&] {
           // The parent folder is real, but the store is a symbolic link to a target that does not
           // exist. Looking behind the name finds nothing, yet the name is taken, so the folder
           // cannot be created.
           fs::create_directories(store.parent_path());
           fs::create_symlink(root / "nowhere", store);
         }},
    };

    for (const case_t &c : cases)
    {
      // Adds the row's name to every failure reported below, which would otherwise not show which
      // command line was at fault.
      SCOPED_TRACE(c.name);
      // The core of the previous row has to go before its files do, as its store may still be
      // open. Stopping it here also keeps whatever it logs on the way down out of this row's
      // lines, which are recorded from further below.
      stop();
      // Each row starts from an empty folder, so a store, a blocking file or a symbolic link left
      // by one row cannot change the outcome of the next.
      fs::remove_all(root);
      fs::create_directories(root);
      if (c.prepare)
        c.prepare();
      start_up_lines lines;
      bool started = false;
      // Stays empty unless an exception is caught, so the rows that start or fail can use it to
      // show that nothing was thrown. Only std::runtime_error is caught; an exception outside that
      // family ends the test.
      std::string thrown;
      try
      {
        started = start_with(c.args, nullptr, c.allow_dns);
      }
      catch (const std::runtime_error &e)
      {
        thrown = e.what();
      }
      switch (c.outcome)
      {
      case starts:
        EXPECT_TRUE(started);
        EXPECT_EQ(thrown, "");
        break;
      case fails:
        EXPECT_FALSE(started);
        EXPECT_EQ(thrown, "");
        break;
      case throws:
        // Has to be an assertion that stops the test, because the next line reads the first entry
        // and would run past the end of an empty list.
        ASSERT_EQ(c.lines.size(), 1u);
        EXPECT_EQ(thrown, c.lines[0]);
        break;
      }
      if (c.outcome != throws)
      {
        // Compares the whole list, so one unexpected warning fails a row just as a missing one
        // does. Throwing rows are left out because their `lines` holds the exception's text.
        EXPECT_EQ(lines.take("cn"), c.lines);
      }
      // The rig itself is passed as the core_maker, so the checks see the core that was started
      // just above.
      if (c.check)
        c.check(*this);
    }
  }

  std::string hex_id(const cryptonote::block &b)
  {
    const crypto::hash id = cryptonote::get_block_hash_value(b);
    return larch::to_hex::string(larch::as_byte_span(id));
  }

  // The runs the recorder appended to `file`, each as its argument vector;
  // waits until `runs` are there, since nobody waits for a notification.
  std::vector<std::vector<std::string>> recorded_runs(const fs::path &file, size_t runs)
  {
    std::vector<std::vector<std::string>> out;
    // At most 20000 rounds with a pause of 1 ms each, so about 20 seconds at the least before
    // giving up. The runs found so far are then returned, and the caller's comparison fails
    // instead of the test hanging.
    for (int i = 0; i < 20000; ++i)
    {
      // Every round reads the file again from its beginning, so the runs parsed in the round
      // before have to go, or they would be counted twice.
      out.clear();
      // The file does not exist until the first run has written it. A stream that failed to open
      // yields no bytes, which simply counts as no runs yet.
      std::ifstream in(file.string(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<std::string> items;
      std::string::size_type start = 0, nul;
      // Items end with a zero byte. Text after the last zero byte is not taken as an item, so one
      // that is still being written waits for the next round.
      while ((nul = bytes.find('\0', start)) != std::string::npos)
      {
        items.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
      }
      for (size_t k = 0; k < items.size();)
      {
        // A run is its argument count followed by that many items. With the items "2", "prog",
        // "block=ab", argc is 2, the run becomes {"prog", "block=ab"}, and k moves from 0 to 3,
        // the start of the next run.
        const size_t argc = std::stoul(items[k]);
        // The last run is not all there yet. With just "2" and "prog", 0 + 1 + 2 is more than the
        // 2 items present, so parsing stops and the next round tries again.
        if (k + 1 + argc > items.size())
          break;
        out.emplace_back(items.begin() + k + 1, items.begin() + k + 1 + argc);
        k += 1 + argc;
      }
      // Runs beyond the number asked for are returned as well, so a notification too many shows up
      // in the caller's comparison if it has arrived by then.
      if (out.size() >= runs)
        return out;
      usleep(1000);
    }
    return out;
  }

  // Tells the recorder program where to append its runs, by means of an environment variable that
  // child processes inherit. It must therefore be created before the notifier can start a program.
  // The variable belongs to the whole process, so two of these must not be alive at once.
  class appended_runs
  {
  public:
    explicit appended_runs(const fs::path &file) : m_file(file) { setenv("CORVAN_RECORDER_APPEND", file.c_str(), 1); }
    ~appended_runs() { unsetenv("CORVAN_RECORDER_APPEND"); }
    // A copy would remove the variable when it is destroyed, while the first object still relies
    // on it.
    appended_runs(const appended_runs &) = delete;
    appended_runs &operator=(const appended_runs &) = delete;
    std::vector<std::vector<std::string>> wait_for(size_t runs) const { return recorded_runs(m_file, runs); }

  private:
    fs::path m_file;
  };

  TEST_F(core_rig, each_block_the_notifier_is_told_of_runs_the_block_notify_program_with_its_hash)
  {
    // Created before the core starts, because the genesis block is announced during start-up and
    // that run has to be recorded too.
    const appended_runs runs(root / "runs");
    ASSERT_TRUE(start({"--block-notify", recorder_run::program() + " block=%s"}));
    const cryptonote::block first = add_block_through_chain();
    const cryptonote::block second = add_block_through_chain();
    // The notifier is in place before the chain starts: a new chain's
    // genesis block is announced too.
    const std::vector<std::vector<std::string>> got = runs.wait_for(3);
    const std::vector<std::vector<std::string>> expected{
        {recorder_run::program(), "block=" + larch::to_hex::string(larch::as_byte_span(chain().get_block_id_by_height(0)))},
        {recorder_run::program(), "block=" + hex_id(first)},
        {recorder_run::program(), "block=" + hex_id(second)}};
    EXPECT_EQ(got, expected);
  }

  TEST(core_block_notify, several_blocks_at_once_run_the_program_once_each_whatever_the_height)
  {
    const fs::path folder = test_folder::fresh("blocknotify");
    const appended_runs runs(folder / "runs");
    // Two blocks with different hashes are enough here, as no chain checks them: the second is the
    // first with its nonce raised by one.
    cryptonote::block a, b;
    const cryptonote::network_config &config = cryptonote::get_config(cryptonote::FAKECHAIN);
    ASSERT_TRUE(cryptonote::generate_genesis_block(a, config.genesis_tx, config.genesis_nonce));
    b = a;
    b.nonce += 1;
    // Copying the block also copies any hash cached in it. Dropping that makes the next request
    // compute the hash from the changed nonce.
    b.invalidate_hashes();
    // The functor is called directly with height 999, which has nothing to do with the two
    // genesis-like blocks, and the program must still run once for each of them.
    access::notify_hashes(std::make_shared<tools::Notify>((recorder_run::program() + " %s").c_str()), 999, {a, b});
    std::vector<std::string> hashes;
    // Entry 0 of a run is the program itself and entry 1 the hash. The checked at() turns a run
    // without an argument into a test failure instead of an invalid read.
    for (const std::vector<std::string> &run : runs.wait_for(2))
      hashes.push_back(run.at(1));
    std::vector<std::string> expected{hex_id(a), hex_id(b)};
    // The runs start one after the other but nobody waits for them.
    std::sort(hashes.begin(), hashes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hashes, expected);
    fs::remove_all(folder);
  }

  TEST_F(core_rig, a_restart_keeps_the_fake_chain_only_when_told_to)
  {
    ASSERT_TRUE(start());
    add_block_through_chain();
    // The genesis and the one added block make a height of 2. That height must survive the
    // restart, while the plain start below goes back to the genesis alone, height 1.
    ASSERT_EQ(core().get_current_blockchain_height(), 2u);
    ASSERT_TRUE(restart());
    EXPECT_EQ(core().get_current_blockchain_height(), 2u);
    ASSERT_TRUE(start());
    EXPECT_EQ(core().get_current_blockchain_height(), 1u);
  }

  TEST_F(core_rig, alternative_blocks_are_dropped_on_restart_unless_kept)
  {
    ASSERT_TRUE(start());
    const crypto::hash genesis = chain().get_block_id_by_height(0);
    add_block_through_chain();
    // A second block on the genesis weighs the same as the main chain's.
    const cryptonote::block side = make_block(&genesis);
    cryptonote::block_verification_context bvc{};
    // The offer succeeds although the block does not join the main chain. The two assertions that
    // follow make sure that it was really stored as an alternative, as the restarts would
    // otherwise prove nothing.
    ASSERT_TRUE(offer_block_through_chain(side, bvc));
    ASSERT_FALSE(bvc.m_added_to_main_chain);
    ASSERT_EQ(chain().get_alternative_blocks_count(), 1u);

    // The order matters: the restart that keeps alternative blocks has to come first, since the
    // plain one after it drops them for good. The main chain stays at height 2 through both.
    ASSERT_TRUE(restart({"--keep-alt-blocks"}));
    EXPECT_EQ(chain().get_alternative_blocks_count(), 1u);
    ASSERT_TRUE(restart());
    EXPECT_EQ(chain().get_alternative_blocks_count(), 0u);
    EXPECT_EQ(core().get_current_blockchain_height(), 2u);
  }

  TEST_F(core_rig, a_caller_s_test_options_make_a_fake_network_under_its_own_folder)
  {
    cryptonote::test_options options;
    // Pairs of version and first height, closed by {0, 0}: version 1 for the genesis and version 7
    // from height 1, so a new chain reports 7.
    options.hard_forks = {{1, 0}, {7, 1}, {0, 0}};
    ASSERT_TRUE(start_with({"--fixed-difficulty", "1", "--offline", "--check-updates", "disabled", "--data-dir",
                            data_dir()},
                           nullptr, false, &options));
    // The options alone make this a fake network, with no "--regtest" on the line. The core's data
    // folder stays as given, yet the store lies in the same folder as the one the regression-test
    // chain uses.
    EXPECT_EQ(core().get_nettype(), cryptonote::FAKECHAIN);
    EXPECT_EQ(access::data_dir(core()), data_dir());
    EXPECT_TRUE(fs::exists(fs::path(store_folder()) / "data.mdb"));
    EXPECT_EQ(chain().get_ideal_hard_fork_version(), 7);

    // With "regtest" the regression-test forks stand in for the caller's.
    ASSERT_TRUE(start_with(core_test::rig_arguments(data_dir()), nullptr, false, &options));
    EXPECT_EQ(chain().get_ideal_hard_fork_version(), 16);
  }

  TEST_F(core_rig, pruning_asked_for_prunes_a_new_chain_and_keeps_a_pruned_one_up_to_date)
  {
    ASSERT_TRUE(start({"--prune-blockchain"}));
    // A seed of 0 means a chain that is not pruned. The restart must keep the seed chosen here,
    // and the fresh chain started last, without the option, must have 0 again.
    const uint32_t seed = chain().get_db().get_blockchain_pruning_seed();
    EXPECT_NE(seed, 0u);
    ASSERT_TRUE(restart({"--prune-blockchain"}));
    EXPECT_EQ(chain().get_db().get_blockchain_pruning_seed(), seed);
    ASSERT_TRUE(start());
    EXPECT_EQ(chain().get_db().get_blockchain_pruning_seed(), 0u);
  }

  // The main network, offline and without DNS: its checkpoint file lies in
  // the data folder itself.
  class main_network_rig : public core_rig
  {
  protected:
    // No switch here names a network, which leaves the main one. That matters because the
    // checkpoint refresh does nothing on the other networks.
    std::vector<std::string> main_line() const
    {
      return {"--offline", "--check-updates", "disabled", "--data-dir", data_dir()};
    }
    fs::path checkpoints_file() const { return fs::path(data_dir()) / "checkpoints.json"; }
    // One line; a refresh takes only lines above the highest checkpoint.
    void write_checkpoint(uint64_t height, const std::string &hash)
    {
      // Replaces the whole file, so it holds one checkpoint at a time. The hash is written
      // unchecked, which lets a test put in "zz" to make a reload fail.
      write_file(checkpoints_file(),
                 "{\"hashlines\":[{\"height\":" + std::to_string(height) + ",\"hash\":\"" + hash + "\"}]}");
    }
    bool has_checkpoint(uint64_t height) { return chain().get_checkpoints().get_hash_checkpoints().count(height) == 1; }
    // Above every built-in checkpoint of the main network.
    uint64_t fresh_height() { return chain().get_checkpoints().get_highest_height() + 1; }
  };

  // 64 hex digits, the length of a 32-byte hash. The value is arbitrary: the tests need it to
  // parse, not to match a block.
  const std::string some_hash(64, 'a');

  TEST_F(main_network_rig, the_checkpoints_are_reloaded_from_the_file_every_ten_minutes_and_with_dns_every_hour)
  {
    ASSERT_TRUE(start_with(main_line()));
    EXPECT_EQ(access::checkpoints_path(core()), checkpoints_file().string());
    // Start-up without DNS never refreshes: the refresh needs DNS allowed.
    EXPECT_EQ(access::last_json_checkpoints_update(core()), 0);
    access::enable_dns_checkpoints(core());

    // The kinds build on each other: a DNS reload reads the file as well and therefore renews both
    // times, while a file reload renews the file's time alone.
    enum reload_t
    {
      none,
      file,
      dns
    };
    // Each limit counts from the last reload of its kind. The file is due at 600 but not at 599,
    // and DNS at 3600 although the file was read at 3599. That also resets the file's time, so
    // 4199 is too early and 4200 is not. At 7200 DNS is due but skipped, so only the file is read,
    // and DNS follows at 7201. The file then has to wait until 7801, as 7800 is just 599 seconds
    // later.
    const struct
    {
      uint64_t at; // seconds after the first call
      bool skip_dns;
      reload_t reload;
    } steps[] = {
        {0, false, dns},     {599, false, none}, {600, false, file}, {1199, false, none}, {3599, false, file},
        {3600, false, dns},  {4199, true, none}, {4200, true, file}, {7200, true, file},  {7201, false, dns},
        {7800, false, none}, {7801, false, file},
    };
    const uint64_t t0 = now();
    std::time_t last_dns = 0, last_json = 0;
    for (const auto &s : steps)
    {
      SCOPED_TRACE(s.at);
      set_now(t0 + s.at);
      // Reading the file adds its checkpoint, so after a reload the next fresh height is one
      // higher. Finding the height in the chain therefore proves that this very call read the
      // file. After a step without a reload, the same height is written again.
      const uint64_t height = fresh_height();
      write_checkpoint(height, some_hash);
      // The result is true for the steps without a reload too: not being due is no failure.
      EXPECT_TRUE(core().update_checkpoints(s.skip_dns));
      EXPECT_EQ(has_checkpoint(height), s.reload != none);
      if (s.reload == dns)
        last_dns = static_cast<std::time_t>(now());
      if (s.reload != none)
        last_json = static_cast<std::time_t>(now());
      EXPECT_EQ(access::last_dns_checkpoints_update(core()), last_dns);
      EXPECT_EQ(access::last_json_checkpoints_update(core()), last_json);
    }
  }

  // A clock that moves on by a second every time it is read, so that a
  // refresh takes time.
  std::atomic<uint64_t> &ticking_seconds()
  {
    // Kept in a function so that the clock below, a plain function without captures, and the test
    // can share it. It is atomic so that threads may read the clock at the same time.
    static std::atomic<uint64_t> t{0};
    return t;
  }
  // Returns the current second and then moves on, so readings that start at 100 give 100, 101, 102
  // and so on.
  uint64_t read_ticking_clock() { return ticking_seconds()++; }

  TEST_F(main_network_rig, a_checkpoint_refresh_is_timed_from_when_it_was_found_due)
  {
    ASSERT_TRUE(start_with(main_line()));
    access::enable_dns_checkpoints(core());
    const struct
    {
      const char *what;
      uint64_t after; // seconds after the previous refresh was due
      bool skip_dns;
      bool dns;
    } rows[] = {
        {"with DNS", 3600, false, true},
        {"the file alone", 600, true, false},
    };
    // Both rows count from here. The first is due 3600 seconds later, which is enough for DNS, and
    // the second another 600 after that, which is enough for the file.
    uint64_t due = now();
    std::time_t last_dns = 0;
    for (const auto &r : rows)
    {
      SCOPED_TRACE(r.what);
      due += r.after;
      write_checkpoint(fresh_height(), some_hash);
      // Set as the last step before the clock is installed, so that the first reading within the
      // refresh is exactly `due` and each further one is later.
      ticking_seconds() = due;
      cryptonote::set_chain_clock(&read_ticking_clock);
      const bool reloaded = core().update_checkpoints(r.skip_dns);
      // The ticking clock is taken out before the checks, so it affects nothing but the refresh
      // itself.
      cryptonote::set_chain_clock(nullptr);
      EXPECT_TRUE(reloaded);
      if (r.dns)
        last_dns = static_cast<std::time_t>(due);
      EXPECT_EQ(access::last_dns_checkpoints_update(core()), last_dns);
      // The exact second matters. A time taken at the end of the refresh would come from a later
      // reading and be larger than `due`, and the following refreshes would drift by as long as
      // each one takes.
      EXPECT_EQ(access::last_json_checkpoints_update(core()), static_cast<std::time_t>(due));
    }
  }

  TEST_F(main_network_rig, no_checkpoint_refresh_runs_off_the_main_network_without_dns_or_beside_another)
  {
    // A call that has nothing to do still returns true, so the two times are what shows that no
    // refresh ran. Both are 0 on a core that has not refreshed yet.
    const auto untouched = [&](const char *what) {
      SCOPED_TRACE(what);
      EXPECT_TRUE(core().update_checkpoints(false));
      EXPECT_EQ(access::last_dns_checkpoints_update(core()), 0);
      EXPECT_EQ(access::last_json_checkpoints_update(core()), 0);
    };
    ASSERT_TRUE(start_with({"--testnet", "--offline", "--check-updates", "disabled", "--data-dir", data_dir()}));
    // DNS checkpoints are enabled for each of these networks, so that the network type is the one
    // reason left for doing nothing.
    access::enable_dns_checkpoints(core());
    untouched("test network");
    ASSERT_TRUE(start_with({"--stagenet", "--offline", "--check-updates", "disabled", "--data-dir", data_dir()}));
    access::enable_dns_checkpoints(core());
    untouched("stage network");
    ASSERT_TRUE(start());
    access::enable_dns_checkpoints(core());
    untouched("fake network");

    ASSERT_TRUE(start_with(main_line()));
    // The checkpoint is in place before the two calls that must skip it, so they cannot pass
    // merely for want of a file to read.
    write_checkpoint(fresh_height(), some_hash);
    untouched("main network without DNS");
    access::enable_dns_checkpoints(core());
    // Another thread is refreshing: this call leaves it to that one.
    ASSERT_FALSE(access::checkpoints_updating(core()).test_and_set());
    untouched("main network during another refresh");
    // Gives the flag back. The same call then does refresh, which shows that it was due all along
    // and that only the flag had held it off.
    access::checkpoints_updating(core()).clear();
    EXPECT_TRUE(core().update_checkpoints(false));
    EXPECT_NE(access::last_dns_checkpoints_update(core()), 0);
  }

  // Counts the termination signals raised while it lives, in place of the
  // host's handler.
  class sigterm_catcher
  {
  public:
    sigterm_catcher()
    {
      // The counter is shared by all catchers, so what an earlier test counted has to go. Doing
      // this before the handler is installed also makes sure that the static counter is already
      // constructed when a signal arrives.
      caught() = 0;
      struct sigaction sa = {};
      // A lambda without captures converts to the plain function pointer that sigaction wants.
      // That is why the counter is static and not a member.
      sa.sa_handler = [](int) { ++caught(); };
      sigemptyset(&sa.sa_mask);
      // The previous handler is saved here and put back by the destructor, so a catcher must
      // outlive the calls that may raise the signal.
      sigaction(SIGTERM, &sa, &m_previous);
    }
    ~sigterm_catcher() { sigaction(SIGTERM, &m_previous, nullptr); }
    // A copy would put the previous handler back while the first catcher is still counting.
    sigterm_catcher(const sigterm_catcher &) = delete;
    sigterm_catcher &operator=(const sigterm_catcher &) = delete;
    static std::atomic<int> &caught()
    {
      static std::atomic<int> n{0};
      return n;
    }

  private:
    struct sigaction m_previous;
  };

  TEST(core_exit, a_graceful_exit_raises_the_termination_signal_in_the_process)
  {
    // Has to come before the exit is asked for, since the default action of this signal would end
    // the whole test program.
    const sigterm_catcher catcher;
    cryptonote::core core(nullptr);
    core.graceful_exit();
    // Read straight after the call, so the signal has to be handled by the time graceful_exit
    // returns.
    EXPECT_EQ(sigterm_catcher::caught(), 1);
  }

  TEST_F(main_network_rig, a_failed_checkpoint_reload_asks_a_running_node_to_exit)
  {
    ASSERT_TRUE(start_with(main_line()));
    access::enable_dns_checkpoints(core());
    const sigterm_catcher catcher;
    // "zz" is no hash, so the reload fails. The call below passes true to leave DNS out, which
    // makes the file the only possible cause.
    write_checkpoint(fresh_height(), "zz");
    EXPECT_FALSE(core().update_checkpoints(true));
    EXPECT_EQ(sigterm_catcher::caught(), 1);
    // The flag is clear again: the next due refresh runs.
    step(600);
    write_checkpoint(fresh_height(), some_hash);
    EXPECT_TRUE(core().update_checkpoints(true));
    // Still 1: the successful reload must not raise another signal.
    EXPECT_EQ(sigterm_catcher::caught(), 1);
  }

  // Start-up with DNS allowed reaches no DNS here: the chain is offline and
  // start-up's refresh reads the file alone unless DNS checkpoints are
  // enforced.
  TEST_F(main_network_rig, a_failed_checkpoint_reload_during_start_up_fails_it_without_the_signal)
  {
    // The file has to be there before start-up, when no chain exists yet that could name a fresh
    // height. A fixed height far up takes its place.
    write_checkpoint(100000000, "zz");
    const sigterm_catcher catcher;
    start_up_lines lines;
    // With DNS allowed, start-up runs the refresh itself. Its failure is reported through the
    // return value, so no signal is needed to stop the node.
    EXPECT_FALSE(start_with(main_line(), nullptr, true));
    EXPECT_EQ(sigterm_catcher::caught(), 0);
    const std::vector<std::string> expected{
        "One or more checkpoints loaded from json or dns conflicted with existing checkpoints."};
    EXPECT_EQ(lines.take("cn"), expected);

    // The same file read fine at start-up.
    write_checkpoint(100000000, some_hash);
    ASSERT_TRUE(start_with(main_line(), nullptr, true));
    EXPECT_TRUE(has_checkpoint(100000000));
    // Start-up read the file alone, so the file's time is set and the DNS time is still 0.
    EXPECT_EQ(access::last_dns_checkpoints_update(core()), 0);
    EXPECT_EQ(access::last_json_checkpoints_update(core()), static_cast<std::time_t>(now()));
    EXPECT_EQ(sigterm_catcher::caught(), 0);
  }

  TEST_F(core_rig, start_up_logs_where_it_loads_the_chain_from)
  {
    start_up_lines lines;
    ASSERT_TRUE(start());
    const std::vector<std::string> global = lines.take("global");
    // Searched for rather than compared as a whole, since start-up may write other lines to this
    // category.
    EXPECT_NE(std::find(global.begin(), global.end(), "Loading blockchain from folder " + store_folder() + " ..."),
              global.end());
    EXPECT_NE(std::find(global.begin(), global.end(), "Loading checkpoints"), global.end());
  }

  TEST_F(core_rig, the_spent_answer_for_no_key_images_is_an_empty_list)
  {
    ASSERT_TRUE(start());
    // Filled beforehand, so that the test notices if the call leaves old answers in place instead
    // of emptying the list.
    std::vector<bool> spent{true, false};
    EXPECT_TRUE(core().key_images_spent({}, spent));
    EXPECT_TRUE(spent.empty());
  }

  TEST_F(core_rig, blocks_fetched_into_a_list_that_holds_some_come_after_them)
  {
    ASSERT_TRUE(start({"--regtest-hard-fork-version", "1"}));
    const cryptonote::block top = add_block_through_chain();
    // A block with nothing but a recognisable timestamp, to show that the entry already in the
    // list is neither replaced nor moved.
    cryptonote::block earlier;
    earlier.timestamp = 12345;
    std::vector<cryptonote::block> blocks{earlier};
    // Two blocks from height 0 are the genesis and the added one. Together with the entry already
    // there, that makes three.
    ASSERT_TRUE(core().get_blocks(0, 2, blocks));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].timestamp, 12345u);
    EXPECT_EQ(cryptonote::get_block_hash_value(blocks[1]), chain().get_block_id_by_height(0));
    EXPECT_EQ(hex_id(blocks[2]), hex_id(top));
  }

  TEST(core_db_sync_mode, the_text_gives_the_open_flags_the_sync_mode_and_the_threshold)
  {
    // The unit is cut off before the number is read: "0xbblocks" gives 11 blocks, not 0xbb.
    // Numbers may be hex, or octal with a leading zero, so "010" is 8 and "08" is refused.
    // 18446744073709551615 is the largest 64-bit value, and one more is refused. In "5 bytes" the
    // space separates two pieces, and since a fourth piece is ignored, the 5 counts blocks.
    const struct
    {
      const char *text;
      bool defaulted;
      bool ok;
      int flags;
      cryptonote::blockchain_db_sync_mode mode;
      uint64_t threshold;
      bool on_blocks;
      // Compared just for the rows that are refused. For these the loop in turn ignores the flags,
      // mode, threshold and unit, whose values here mean nothing.
      const char *bad_piece;
    } cases[] = {
        {"safe:sync:5", false, true, cryptonote::db_safe, cryptonote::db_nosync, 1, true, ""},
        {"safe:whatever:junk", false, true, cryptonote::db_safe, cryptonote::db_nosync, 1, true, ""},
        {"fastest", false, true, cryptonote::db_fastest, cryptonote::db_async, 1000, true, ""},
        {"fast:sync:100blocks", false, true, cryptonote::db_fast, cryptonote::db_sync, 100, true, ""},
        {"fast:async:0x10bytes", false, true, cryptonote::db_fast, cryptonote::db_async, 16, false, ""},
        {"fast:async:0xbblocks", false, true, cryptonote::db_fast, cryptonote::db_async, 11, true, ""},
        {"fast:async:010", false, true, cryptonote::db_fast, cryptonote::db_async, 8, true, ""},
        {"fast:async:18446744073709551615", false, true, cryptonote::db_fast, cryptonote::db_async,
         18446744073709551615ull, true, ""},
        {"fast:async:7:ignored", false, true, cryptonote::db_fast, cryptonote::db_async, 7, true, ""},
        {"fast async 9", false, true, cryptonote::db_fast, cryptonote::db_async, 9, true, ""},
        {" \tfast:sync \n", false, true, cryptonote::db_fast, cryptonote::db_sync, 1, true, ""},
        {"fast:weird:7", false, true, cryptonote::db_fast, cryptonote::db_async, 7, true, ""},
        {"other", false, true, cryptonote::db_fast, cryptonote::db_defaultsync, 1, true, ""},
        {"other:sync", false, true, cryptonote::db_fast, cryptonote::db_sync, 1, true, ""},
        {"", false, true, cryptonote::db_fast, cryptonote::db_defaultsync, 1, true, ""},
        // The option's own default, and any text while defaulted: flags and
        // threshold as given, the mode left to the chain.
        {"fast:async:250000000bytes", true, true, cryptonote::db_fast, cryptonote::db_defaultsync, 250000000, false,
         ""},
        {"fastest:sync:5", true, true, cryptonote::db_fastest, cryptonote::db_defaultsync, 5, true, ""},
        {"safe", true, true, cryptonote::db_safe, cryptonote::db_defaultsync, 1, true, ""},
        {"fast:async:10kb", false, false, 0, cryptonote::db_defaultsync, 0, true, "10kb"},
        {"fast:async:08", false, false, 0, cryptonote::db_defaultsync, 0, true, "08"},
        {"fast:async:-1", false, false, 0, cryptonote::db_defaultsync, 0, true, "-1"},
        {"fast:async:18446744073709551616", false, false, 0, cryptonote::db_defaultsync, 0, true,
         "18446744073709551616"},
        {"fast:async:bytes", false, false, 0, cryptonote::db_defaultsync, 0, true, "bytes"},
        {"fast:async:", false, false, 0, cryptonote::db_defaultsync, 0, true, ""},
        {"fast:async:5 bytes", false, true, cryptonote::db_fast, cryptonote::db_async, 5, true, ""},
    };
    for (const auto &c : cases)
    {
      // The quotes make leading and trailing white space visible in a failure message.
      SCOPED_TRACE(std::string("\"") + c.text + "\"" + (c.defaulted ? " defaulted" : ""));
      cryptonote::db_sync_options options;
      // A marker that no row uses as its bad piece, so the check further down can show that a
      // successful parse leaves the argument alone.
      std::string bad_piece = "untouched";
      ASSERT_EQ(cryptonote::parse_db_sync_mode(c.text, c.defaulted, options, bad_piece), c.ok);
      if (!c.ok)
      {
        EXPECT_EQ(bad_piece, c.bad_piece);
        continue;
      }
      EXPECT_EQ(bad_piece, "untouched");
      EXPECT_EQ(options.db_flags, c.flags);
      EXPECT_EQ(options.sync_mode, c.mode);
      EXPECT_EQ(options.threshold, c.threshold);
      EXPECT_EQ(options.sync_on_blocks, c.on_blocks);
    }
  }

  TEST(core_db_sync_mode, each_piece_is_logged_for_debugging)
  {
    // The pieces are logged at debug level, below the warnings that the other tests record, so the
    // category has to be opened further here.
    common_test::log_records records("*:ERROR,cn:DEBUG", {"cn"});
    cryptonote::db_sync_options options;
    std::string bad_piece;
    ASSERT_TRUE(cryptonote::parse_db_sync_mode("fast:sync:1", false, options, bad_piece));
    // One line per piece, in the order of the text.
    const std::vector<std::string> expected{"option: fast", "option: sync", "option: 1"};
    EXPECT_EQ(records.messages("cn"), expected);
  }
}
}  // namespace core_init_test
}
