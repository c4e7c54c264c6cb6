// The core's idle duties under a pinned clock: the banner, the re-relay of
// pool records and the five timers on a core brought up by its own start-up;
// the block-rate watch and the free-space warning on a core over a store of
// blocks with the timestamps a case needs, on a network where the watch runs.
// The update check needs DNS and lives in the DNS harness (tests/dns); the
// download it starts is run here against a loopback server.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/math/distributions/poisson.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_core/chain_attach.h"
#include "../cryptonote_core/difficulty_chain.h"
#include "../cryptonote_core/pinned_chain_clock.h"
#include "common/download.h"
#include "core_idle_access.h"
#include "core_rig.h"
#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "hidden_child.h"
#include "loopback_http_server.h"
#include "misc_language.h"
#include "recorder_run.h"
#include "test_folder.h"

namespace cryptonote
{
  struct core_update_download_tag;

  template <>
  struct core_test_access<core_update_download_tag>
  {
    // As the update check starts one, under the lock it holds.
    static void start_update_download(core &c, const std::string &url, const std::string &tmppath,
                                      const std::string &path, const std::string &hash)
    {
      const std::lock_guard<std::mutex> lock(c.update_lock);
      c.start_update_download(url, tmppath, path, hash);
    }
  };
}

namespace
{
namespace core_idle_test
{
namespace
{
  using access = cryptonote::core_test_access<cryptonote::core_idle_tag>;
  using pool_access = cryptonote::tx_pool_test_access<cryptonote::core_idle_tag>;

  constexpr uint64_t second_us = 1000000;
  constexpr uint64_t start_seconds = 1700000000;

  // What the network layer was handed.
  struct relay_call
  {
    std::vector<cryptonote::blobdata> txs;
    std::string text;
    bool fluff;
    boost::uuids::uuid source;
    larch::net_utils::zone zone;
    cryptonote::relay_method method;
  };

  class recording_protocol : public cryptonote::i_cryptonote_protocol
  {
  public:
    bool synchronized_with_network() const override { return false; }
    bool relay_new_block(cryptonote::NOTIFY_NEW_FLUFFY_BLOCK::request &,
                         const larch::net_utils::connection_context &) override
    {
      return false;
    }
    bool relay_new_transactions(cryptonote::NOTIFY_NEW_TRANSACTIONS::request &arg, const boost::uuids::uuid &source,
                                larch::net_utils::zone zone, cryptonote::relay_method tx_relay) override
    {
      calls.push_back({arg.txs, arg._, arg.dandelionpp_fluff, source, zone, tx_relay});
      return true;
    }
    std::vector<relay_call> calls;
  };

  std::size_t count(const std::vector<common_test::record> &records, const std::string &category,
                    const std::string &message)
  {
    return std::count_if(records.begin(), records.end(), [&](const common_test::record &r) {
      return r.category == category && r.message == message;
    });
  }

  std::vector<std::string> messages_of(const std::vector<common_test::record> &records, const std::string &category)
  {
    std::vector<std::string> out;
    for (const common_test::record &r : records)
      if (r.category == category)
        out.push_back(r.message);
    return out;
  }

  class core_idle_chain : public testing::Test
  {
  protected:
    void SetUp() override
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      chain_clock_test::pinned_us() = start_seconds * second_us;
      chain_clock_test::pin();
      root = test_folder::fresh("coreidle");
    }

    void TearDown() override
    {
      node.reset();
      boost::filesystem::remove_all(root);
      chain_clock_test::unpin();
    }

    // A new core, built now, over a new store in `name` that holds blocks
    // with these timestamps (the first at height 0). Online on the test
    // network, update checks disabled, its data folder the rig's.
    cryptonote::core &make_core(const std::vector<uint64_t> &timestamps = {start_seconds},
                                const std::string &name = "lmdb")
    {
      node.reset();
      relay.calls.clear();
      node.reset(new cryptonote::core(&relay));
      const std::string folder = (root / name).string();
      boost::filesystem::remove_all(folder);
      chain_test::attach_new_store(access::chain(*node), folder, {}, cryptonote::TESTNET,
                                   [&](cryptonote::BlockchainDB &db) {
                                     std::mt19937_64 rng(114);
                                     crypto::hash prev{};
                                     for (const uint64_t t : timestamps)
                                       prev = difficulty_chain::add_block(db, prev, t, 1, db.height() + 1, rng);
                                   });
      access::nettype(*node) = cryptonote::TESTNET;
      access::offline(*node) = false;
      access::set_update_level(*node, 0);
      access::data_dir(*node) = root.string();
      return *node;
    }

    static uint64_t now_us() { return chain_clock_test::pinned_us(); }
    static void set_now_us(uint64_t us) { chain_clock_test::pinned_us() = us; }

    boost::filesystem::path root;
    recording_protocol relay;
    std::unique_ptr<cryptonote::core> node;
  };

  // A core brought up by its own start-up on the regression-test network,
  // with the recording network layer.
  class core_idle_node : public core_test::core_rig
  {
  protected:
    // Online unless `extra` says otherwise; no DNS unless allowed, and then
    // only for lines that reach none.
    cryptonote::core &up(const std::vector<std::string> &extra = {}, bool allow_dns = false)
    {
      std::vector<std::string> args{"--regtest", "--fixed-difficulty", "1", "--data-dir", data_dir()};
      args.insert(args.end(), extra.begin(), extra.end());
      relay.calls.clear();
      if (!start_with(args, &relay, allow_dns))
        throw std::runtime_error("the core did not come up");
      return core();
    }

    static uint64_t now_us() { return chain_clock_test::pinned_us(); }
    static void set_now_us(uint64_t us) { chain_clock_test::pinned_us() = us; }

    recording_protocol relay;
  };

  const std::string banner_rule(70, '*');
  const std::string banner_tail = "\n\nYou can set the level of process detailization through \"set_log "
                                  "<level|categories>\" command,\nwhere <level> is between 0 (no details) and 4 (very "
                                  "verbose), or custom category based levels (eg, *:WARNING).\n\nUse the \"help\" "
                                  "command to see the list of available commands.\nUse \"help <command>\" to see a "
                                  "command's documentation.\n" +
                                  banner_rule + "\n";
}

// ---- the banner ----------------------------------------------------------------

TEST_F(core_idle_node, the_banner_shows_once_with_the_message_of_the_mode)
{
  struct case_t
  {
    std::vector<std::string> args;
    const char *message;
  };
  const case_t cases[] = {
    {{}, "The daemon will start synchronizing with the network. This may take a long time to complete."},
    {{"--offline"}, "The daemon is running offline and will not attempt to sync to the TessaldoVarnick network."},
  };
  for (const case_t &c : cases)
  {
    cryptonote::core &node = up(c.args);
    EXPECT_FALSE(access::starter_message_shown(node));
    common_test::log_records logs("global:INFO", {"global"});
    EXPECT_TRUE(node.on_idle());
    EXPECT_TRUE(node.on_idle());
    EXPECT_EQ(std::vector<std::string>{"\n" + banner_rule + "\n" + c.message + banner_tail},
              messages_of(logs.take(), "global"))
      << c.message;
    EXPECT_TRUE(access::starter_message_shown(node));
  }
}

TEST_F(core_idle_node, an_offline_node_checks_no_updates_whatever_the_level)
{
  // DNS allowed, so that start-up keeps the level; offline, so that nothing
  // reaches DNS.
  for (const char *level : {"notify", "download", "update"})
  {
    cryptonote::core &node = up({"--offline", "--check-updates", level}, true);
    common_test::log_records logs("updates:TRACE,net.dns:TRACE", {"updates", "net.dns"});
    EXPECT_TRUE(node.check_updates()) << level;
    EXPECT_TRUE(logs.take().empty()) << level;
    EXPECT_FALSE(access::update_available(node)) << level;
  }
  // Online with checks disabled, the same.
  cryptonote::core &node = up({"--check-updates", "disabled"}, true);
  common_test::log_records logs("updates:TRACE,net.dns:TRACE", {"updates", "net.dns"});
  EXPECT_TRUE(node.check_updates());
  EXPECT_TRUE(logs.take().empty());
}

// ---- the five timers -----------------------------------------------------------

TEST_F(core_idle_node, each_duty_runs_once_more_than_its_interval_has_passed)
{
  using t = access::timer_index;
  const uint64_t built = now_us();
  cryptonote::core &core = up();
  EXPECT_EQ((std::array<uint64_t, access::timer_count>{0, 0, built, 0, built}), access::last_runs(core));
  EXPECT_EQ((std::array<uint64_t, access::timer_count>{12 * 3600 * second_us, 600 * second_us, 90 * second_us,
                                                       5 * 3600 * second_us, 7 * 86400 * second_us}),
            access::intervals(core));

  // (time since the core was built, the duties that run at it). A duty runs
  // when strictly more than its interval has passed since its last run.
  const uint64_t s = second_us, h = 3600 * s, d = 24 * h;
  struct step_t
  {
    uint64_t at;
    std::set<t> ran;
  };
  const step_t steps[] = {
    {1 * s, {t::update_check, t::disk_space, t::pruning}},
    {90 * s, {}},
    {90 * s + 1, {t::block_rate}},
    {180 * s + 1, {}},
    {180 * s + 2, {t::block_rate}},
    {601 * s, {t::block_rate}},
    {601 * s + 1, {t::disk_space}},
    {5 * h + 1 * s, {t::disk_space, t::block_rate}},
    {5 * h + 1 * s + 1, {t::pruning}},
    {12 * h + 1 * s, {t::disk_space, t::block_rate, t::pruning}},
    {12 * h + 1 * s + 1, {t::update_check}},
    {7 * d, {t::update_check, t::disk_space, t::block_rate, t::pruning}},
    {7 * d + 1, {t::difficulty_recalc}},
    {14 * d + 1, {t::update_check, t::disk_space, t::block_rate, t::pruning}},
    {14 * d + 2, {t::difficulty_recalc}},
  };
  for (const step_t &step : steps)
  {
    set_now_us(built + step.at);
    const std::array<uint64_t, access::timer_count> before = access::last_runs(core);
    EXPECT_TRUE(core.on_idle());
    const std::array<uint64_t, access::timer_count> after = access::last_runs(core);
    for (size_t i = 0; i < access::timer_count; ++i)
    {
      const bool ran = step.ran.count(static_cast<t>(i)) != 0;
      EXPECT_EQ(ran ? now_us() : before[i], after[i]) << "timer " << i << " at +" << step.at << " us";
    }
  }
}

TEST_F(core_idle_node, the_first_idle_call_runs_the_update_and_disk_checks_but_not_the_block_rate_watch)
{
  // The block-rate watch logs its skip whenever it runs, here on the
  // regression-test network.
  cryptonote::core &core = up();
  set_now_us(now_us() + 1);
  common_test::log_records logs("cn:DEBUG,global:INFO", {"cn", "global"});
  EXPECT_TRUE(core.on_idle());
  const std::vector<common_test::record> records = logs.take();
  EXPECT_EQ(0u, count(records, "cn", "Not checking block rate, offline or syncing"));
  const auto runs = access::last_runs(core);
  EXPECT_EQ(now_us(), runs[access::update_check]);
  EXPECT_EQ(now_us(), runs[access::disk_space]);

  set_now_us(now_us() + 90 * second_us);
  EXPECT_TRUE(core.on_idle());
  EXPECT_EQ(1u, count(logs.take(), "cn", "Not checking block rate, offline or syncing"));
}

// ---- relaying pool records -----------------------------------------------------

namespace
{
  // A pool record in the store, due for relaying now, with a blob that
  // names its method and number.
  cryptonote::blobdata plant(cryptonote::core &core, cryptonote::relay_method method, int n)
  {
    crypto::hash id{};
    id.data[0] = static_cast<char>(method);
    id.data[1] = static_cast<char>(n);
    const cryptonote::blobdata blob = "tx-" + std::to_string(static_cast<int>(method)) + "-" + std::to_string(n);
    cryptonote::txpool_tx_meta_t meta{};
    meta.weight = 1000;
    meta.fee = 1000000;
    meta.receive_time = chain_clock_test::pinned_us() / second_us;
    meta.last_relayed_time = 0;
    meta.set_relay_method(method);
    cryptonote::Blockchain &chain = access::chain(core);
    cryptonote::pool_and_chain_lock locks(pool_access::pool_lock(access::pool(core)), chain);
    cryptonote::LockedTXN txn(chain.get_db());
    chain.add_txpool_tx(id, blob, meta);
    txn.commit();
    return blob;
  }

  std::multiset<cryptonote::blobdata> as_set(const std::vector<cryptonote::blobdata> &v) { return {v.begin(), v.end()}; }
}

TEST_F(core_idle_node, due_pool_records_go_out_in_three_notices_by_relay_method)
{
  using rm = cryptonote::relay_method;
  using zone = larch::net_utils::zone;
  struct expected_call
  {
    zone z;
    rm method;
    std::vector<std::pair<rm, int>> txs;
  };
  struct case_t
  {
    const char *name;
    std::vector<std::pair<rm, int>> records;
    std::vector<expected_call> calls;
  };
  const case_t cases[] = {
    {"every method",
     {{rm::none, 0}, {rm::local, 0}, {rm::forward, 0}, {rm::stem, 0}, {rm::fluff, 0}, {rm::block, 0}, {rm::fluff, 1},
      {rm::local, 1}},
     {{zone::public_, rm::fluff, {{rm::stem, 0}, {rm::fluff, 0}, {rm::block, 0}, {rm::fluff, 1}}},
      {zone::invalid, rm::local, {{rm::local, 0}, {rm::local, 1}}},
      {zone::public_, rm::stem, {{rm::forward, 0}}}}},
    {"only private", {{rm::local, 0}}, {{zone::invalid, rm::local, {{rm::local, 0}}}}},
    {"only forwarded", {{rm::forward, 0}, {rm::forward, 1}},
     {{zone::public_, rm::stem, {{rm::forward, 0}, {rm::forward, 1}}}}},
    {"public and forwarded", {{rm::block, 0}, {rm::forward, 0}},
     {{zone::public_, rm::fluff, {{rm::block, 0}}}, {zone::public_, rm::stem, {{rm::forward, 0}}}}},
    {"nothing to relay", {{rm::none, 0}}, {}},
    {"an empty pool", {}, {}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    cryptonote::core &core = up();
    std::map<std::pair<rm, int>, cryptonote::blobdata> blobs;
    for (const auto &r : c.records)
      blobs[r] = plant(core, r.first, r.second);
    EXPECT_TRUE(access::relay_pool_transactions(core));
    ASSERT_EQ(c.calls.size(), relay.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i)
    {
      const relay_call &got = relay.calls[i];
      std::vector<cryptonote::blobdata> want;
      for (const auto &r : c.calls[i].txs)
        want.push_back(blobs.at(r));
      EXPECT_EQ(as_set(want), as_set(got.txs)) << i;
      EXPECT_EQ(c.calls[i].z, got.zone) << i;
      EXPECT_EQ(c.calls[i].method, got.method) << i;
      EXPECT_EQ(boost::uuids::nil_uuid(), got.source) << i;
      EXPECT_TRUE(got.text.empty()) << i;
      EXPECT_FALSE(got.fluff) << i;
    }
  }
}

TEST_F(core_idle_node, every_idle_call_asks_the_pool_which_relays_only_when_its_scan_is_due)
{
  cryptonote::core &core = up();
  plant(core, cryptonote::relay_method::fluff, 0);
  EXPECT_TRUE(core.on_idle());
  ASSERT_EQ(1u, relay.calls.size());
  // The pool's next scan lies ahead: nothing goes out, not even the new one.
  plant(core, cryptonote::relay_method::local, 0);
  EXPECT_TRUE(core.on_idle());
  EXPECT_EQ(1u, relay.calls.size());
  // No peer reported the first one as relayed, so it goes out again.
  pool_access::make_scan_due(access::pool(core));
  EXPECT_TRUE(core.on_idle());
  ASSERT_EQ(3u, relay.calls.size());
  EXPECT_EQ(larch::net_utils::zone::public_, relay.calls[1].zone);
  EXPECT_EQ(larch::net_utils::zone::invalid, relay.calls[2].zone);
}

// ---- the block-rate watch ------------------------------------------------------

namespace
{
  // How the watch writes a probability.
  std::string shown(double p)
  {
    std::ostringstream s;
    s << p;
    return s.str();
  }

  // The watch's probability for b blocks of e expected, from Boost's
  // Poisson distribution.
  double oracle_probability(uint64_t b, uint64_t e)
  {
    const boost::math::poisson_distribution<double> poisson(static_cast<double>(e));
    if (b <= e)
      return boost::math::cdf(poisson, static_cast<double>(b));
    if (b > 3 * e)
      return 0;
    const double below = b == 0 ? 0 : boost::math::cdf(poisson, static_cast<double>(b - 1));
    return boost::math::cdf(poisson, static_cast<double>(3 * e)) - below;
  }

  // Timestamps of blocks whose ages before `now` are given, oldest first,
  // behind `older` blocks far outside every window.
  std::vector<uint64_t> aged(uint64_t now, std::vector<uint64_t> ages, size_t older = 10)
  {
    std::sort(ages.rbegin(), ages.rend());
    std::vector<uint64_t> out;
    for (size_t i = 0; i < older; ++i)
      out.push_back(now - 100000 + i * 120);
    for (const uint64_t a : ages)
      out.push_back(now - a);
    return out;
  }

  std::vector<uint64_t> spread(size_t n, uint64_t first_age, uint64_t step)
  {
    std::vector<uint64_t> ages;
    for (size_t i = 0; i < n; ++i)
      ages.push_back(first_age + i * step);
    return ages;
  }
}

TEST_F(core_idle_chain, the_block_rate_warning_and_notifier_go_by_the_ninety_minute_count_alone)
{
  const uint64_t now = start_seconds;
  const uint64_t windows[] = {5400, 3600, 1800, 1200, 600};
  struct case_t
  {
    const char *name;
    std::vector<uint64_t> ages;
    std::vector<uint64_t> counts; // per window, as far as the watch gets
    bool warns;
  };
  std::vector<uint64_t> all_recent = spread(150, 1, 3);
  // 41 blocks, the oldest exactly 90 minutes old: it counts.
  std::vector<uint64_t> forty_one = spread(40, 50, 100);
  forty_one.push_back(5400);
  std::vector<uint64_t> forty = spread(40, 50, 100);
  forty.push_back(5401);
  const case_t cases[] = {
    {"41 blocks, few of them recent", forty_one, {41, 36, 18, 12, 6}, false},
    {"40 blocks", forty, {40}, true},
    {"no block", {}, {0}, true},
    {"150 blocks inside ten minutes", all_recent, {150, 150, 150, 150, 150}, false},
    {"more than expected, below three times as many", spread(60, 10, 89), {60, 41, 21, 14, 7}, false},
  };

  const std::string out = (root / "notified").string();
  recorder_run::recording recording(out);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> timestamps = aged(now, c.ages);
    cryptonote::core &core = make_core(timestamps, std::string("lmdb-") + std::to_string(&c - cases));
    access::target_height(core) = access::chain(core).get_current_blockchain_height();
    access::block_rate_notify(core) =
      std::make_shared<tools::Notify>((recorder_run::program() + " %t minutes %b blocks %e expected").c_str());
    chain_clock_test::pinned_us() = now * second_us;

    common_test::log_records logs("cn:DEBUG", {"cn"});
    EXPECT_TRUE(core.check_block_rate());
    const std::vector<common_test::record> records = logs.take();
    std::vector<std::string> debug, warnings;
    for (const common_test::record &r : records)
      (r.level == el::Level::Warning ? warnings : debug).push_back(r.message);

    std::vector<std::string> want_debug;
    for (size_t i = 0; i < c.counts.size(); ++i)
    {
      const uint64_t e = windows[i] / 120;
      want_debug.push_back("blocks in the last " + std::to_string(windows[i] / 60) + " minutes: " +
                           std::to_string(c.counts[i]) + " (probability " +
                           shown(oracle_probability(c.counts[i], e)) + ")");
    }
    EXPECT_EQ(want_debug, debug);
    if (c.warns)
    {
      EXPECT_EQ(std::vector<std::string>{"There were only " + std::to_string(c.counts[0]) +
                                         " blocks in the last 90 minutes; TVK mining may be slow, a large share of "
                                         "the mining power may have dropped off the network, or the computer time "
                                         "may be wrong."},
                warnings);
      const std::vector<std::string> args = recording.take();
      EXPECT_EQ((std::vector<std::string>{"90", "minutes", std::to_string(c.counts[0]), "blocks", "45", "expected"}),
                std::vector<std::string>(args.begin() + 1, args.end()));
    }
    else
    {
      EXPECT_TRUE(warnings.empty());
    }
  }
  // A notifier that had run for a case without a warning would have left
  // its record behind by now.
  EXPECT_FALSE(boost::filesystem::exists(out));
}

TEST_F(core_idle_chain, the_block_rate_probabilities_have_known_values)
{
  // No block in 90 minutes: P(0) = exp(-45). All 150 inside ten minutes:
  // beyond three times the 5 expected, so 0. 45 of 45: the Poisson
  // distribution's lower tail, as Python's exact factorials give it.
  const uint64_t now = start_seconds;
  struct case_t
  {
    std::vector<uint64_t> ages;
    const char *line;
  };
  const case_t cases[] = {
    {{}, "blocks in the last 90 minutes: 0 (probability 2.86252e-20)"},
    {spread(150, 1, 3), "blocks in the last 10 minutes: 150 (probability 0)"},
    {spread(45, 60, 120), "blocks in the last 90 minutes: 45 (probability 0.539535)"},
  };
  for (const case_t &c : cases)
  {
    cryptonote::core &core = make_core(aged(now, c.ages), "lmdb-" + std::to_string(&c - cases));
    access::target_height(core) = 1;
    chain_clock_test::pinned_us() = now * second_us;
    common_test::log_records logs("cn:DEBUG", {"cn"});
    EXPECT_TRUE(core.check_block_rate());
    EXPECT_EQ(1u, count(logs.take(), "cn", c.line)) << c.line;
  }
}

TEST_F(core_idle_chain, the_block_rate_watch_waits_for_a_synced_online_real_network)
{
  const uint64_t now = start_seconds;
  // Too few blocks: the watch would warn whenever it looks.
  const std::vector<uint64_t> timestamps = aged(now, spread(5, 10, 10));
  struct case_t
  {
    const char *name;
    bool offline;
    cryptonote::network_type nettype;
    int64_t target_offset; // against the chain's height; target 0 when null
    bool target_zero;
    bool runs;
  };
  const case_t cases[] = {
    {"synced", false, cryptonote::TESTNET, 0, false, true},
    {"ahead of the best peer", false, cryptonote::MAINNET, -5, false, true},
    {"offline", true, cryptonote::TESTNET, 0, false, false},
    {"regression-test network", false, cryptonote::FAKECHAIN, 0, false, false},
    {"one block behind", false, cryptonote::STAGENET, 1, false, false},
    {"no peer height yet", false, cryptonote::TESTNET, 0, true, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    cryptonote::core &core = make_core(timestamps, "lmdb-" + std::to_string(&c - cases));
    const uint64_t height = access::chain(core).get_current_blockchain_height();
    access::offline(core) = c.offline;
    access::nettype(core) = c.nettype;
    access::target_height(core) = c.target_zero ? 0 : height + c.target_offset;
    chain_clock_test::pinned_us() = now * second_us;
    common_test::log_records logs("cn:DEBUG", {"cn"});
    EXPECT_TRUE(core.check_block_rate());
    const std::vector<std::string> lines = messages_of(logs.take(), "cn");
    if (c.runs)
    {
      ASSERT_EQ(2u, lines.size());
      EXPECT_EQ(0u, lines[0].find("blocks in the last 90 minutes: 5 "));
      EXPECT_EQ(0u, lines[1].find("There were only 5 blocks"));
    }
    else
    {
      EXPECT_EQ(std::vector<std::string>{"Not checking block rate, offline or syncing"}, lines);
    }
  }
}

TEST(core_idle_factorial, is_the_product_down_to_two_in_double_precision)
{
  struct case_t
  {
    unsigned n;
    double value;
  };
  const case_t cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 6}, {10, 3628800}, {20, 2432902008176640000.0}};
  for (const case_t &c : cases)
    EXPECT_EQ(c.value, cryptonote::core::factorial(c.n)) << c.n;
  // Against the gamma function up to the largest finite one.
  for (unsigned n = 0; n <= 170; ++n)
    EXPECT_NEAR(1.0, cryptonote::core::factorial(n) / std::tgamma(n + 1.0), 1e-12) << n;
  EXPECT_EQ(std::numeric_limits<double>::infinity(), cryptonote::core::factorial(171));
}

// ---- the update download -------------------------------------------------------

// The core's stop takes a running download out and waits for it. When the
// next due check has started another before the cancelled one ends, the
// cancelled one's completion leaves the newer handle, which the core's end
// then cancels and waits for: nothing calls back into a core that is gone.
TEST_F(core_idle_chain, a_cancelled_update_download_leaves_the_handle_of_the_one_started_after_it)
{
  using start = cryptonote::core_test_access<cryptonote::core_update_download_tag>;
  // Each request's reply waits until the test lets it go.
  std::mutex lock;
  std::condition_variable changed;
  int arrived = 0;
  int released = 0;
  net_test::loopback_http_server server([&](const net_test::http_request &) {
    std::unique_lock<std::mutex> guard(lock);
    const int mine = arrived++;
    changed.notify_all();
    changed.wait(guard, [&] { return released > mine; });
    return net_test::http_reply::with_body(200, "not the release");
  });
  const auto release = [&](int count) {
    const std::lock_guard<std::mutex> guard(lock);
    released = count;
    changed.notify_all();
  };
  // Every reply goes before the server, which waits for its handlers.
  const auto release_all = larch::misc_utils::make_call_befor_die([&] { release(1000); });

  cryptonote::core &core = make_core();
  const std::string url = "http://127.0.0.1:" + server.port_text() + "/corvan-update";
  const std::string hash(64, '0');
  const std::string first = (root / "first").string(), second = (root / "second").string();
  start::start_update_download(core, url, first + ".tmp", first, hash);
  const tools::download_async_handle cancelled = access::update_download(core);
  ASSERT_TRUE(cancelled);
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return arrived == 1; });
  }

  common_test::log_records logs("updates:DEBUG", {"updates"});
  std::thread stopping([&] { core.stop(); });
  // The stop has taken the download out and waits for its end.
  while (access::update_download(core))
    std::this_thread::yield();
  start::start_update_download(core, url, second + ".tmp", second, hash);
  const tools::download_async_handle newer = access::update_download(core);
  ASSERT_TRUE(newer);
  release(1);
  stopping.join();

  EXPECT_TRUE(tools::download_finished(cancelled)) << "the stop waited for the download it cancelled";
  EXPECT_EQ(1u, count(logs.take(), "updates", "Failed to download " + url));
  const bool kept = access::update_download(core) == newer;
  EXPECT_TRUE(kept) << "the cancelled download's completion cleared the newer one's handle";
  release(2);
  if (!kept)
    tools::download_wait(newer);
  node.reset();
  EXPECT_TRUE(tools::download_finished(newer)) << "the core's end waited for the newer download";
}

// ---- free space ----------------------------------------------------------------

TEST_F(core_idle_chain, a_data_folder_whose_space_cannot_be_read_warns_and_the_idle_duties_go_on)
{
  cryptonote::core &core = make_core();
  const std::string missing = (root / "no such folder").string();
  access::data_dir(core) = missing;
  EXPECT_THROW(core.get_free_space(), std::filesystem::filesystem_error);
  common_test::log_records logs("global:WARNING", {"global"});
  EXPECT_TRUE(core.check_disk_space());
  std::vector<common_test::record> records = logs.take();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(el::Level::Warning, records[0].level);
  EXPECT_EQ(0u, records[0].message.find("Failed to measure the free space on " + missing + ": ")) << records[0].message;

  // Through the timer as the host's idle thread runs it.
  access::set_last_run(core, access::disk_space, 0);
  EXPECT_NO_THROW(EXPECT_TRUE(core.on_idle()));
  EXPECT_EQ(now_us(), access::last_runs(core)[access::disk_space]);
}

// Run as a child in a mount namespace of its own, where it mounts file
// systems of known size; the parent test reads its verdict.
TEST(core_idle_disk, DISABLED_free_space_of_mounted_file_systems)
{
  const char *base = std::getenv("CORVAN_CORE_IDLE_MOUNTS");
  ASSERT_NE(nullptr, base);
  // A user namespace as well when not root; either way the mounts stay in
  // this process's own view, made private so that none reaches the host.
  if (unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);

  struct case_t
  {
    const char *name;
    uint64_t size;
    bool warns;
  };
  // A file system's free space comes in whole blocks: 4096 bytes below the
  // mark is the nearest to it below.
  const case_t cases[] = {
    {"exactly-1-GiB", 1073741824, false},
    {"one-page-short", 1073741824 - 4096, true},
    {"ten-GiB", 10737418240, false},
  };
  cryptonote::core core(nullptr);
  for (const case_t &c : cases)
  {
    const std::string dir = std::string(base) + "/" + c.name;
    boost::filesystem::create_directories(dir);
    const std::string options = "size=" + std::to_string(c.size);
    if (mount("corvan-core-idle", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
      GTEST_SKIP() << "no tmpfs mount: " << std::strerror(errno);
    access::data_dir(core) = dir;
    EXPECT_EQ(c.size, core.get_free_space()) << c.name;
    common_test::log_records logs("global:WARNING", {"global"});
    EXPECT_TRUE(core.check_disk_space());
    const std::vector<std::string> want =
      c.warns ? std::vector<std::string>{"Free space is below 1 GB on " + dir} : std::vector<std::string>{};
    EXPECT_EQ(want, messages_of(logs.take(), "global")) << c.name;
    umount(dir.c_str());
  }
}

TEST_F(core_idle_chain, free_space_below_one_gib_warns_and_exactly_one_gib_does_not)
{
  std::string output;
  int code = -1;
  ASSERT_TRUE(test_child::run_hidden_test("unit_cryptonote_node", "core_idle_disk.DISABLED_free_space_of_mounted_file_systems",
                                          {"CORVAN_CORE_IDLE_MOUNTS=" + root.string()}, output, code));
  if (output.find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << output;
  EXPECT_EQ(0, code) << output;
  EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
}
}  // namespace core_idle_test
}
