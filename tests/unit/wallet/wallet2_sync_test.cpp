// Refresh against the loopback test node over HTTP: the hash-only catch-up,
// the checkpoint shortcut, reorganisations and the daemon's false claims,
// failed and refused pulls, and whole synchronisations of the fixture chain
// whose manifest says what each wallet must end up with.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_records.h"
#include "../common/temp_folder.h"
#include "common/notify.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"
#include "hex.h"
#include "net/http.h"
#include "net/http_client.h"
#include "test_paths.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_cache_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_sync_test
{
namespace
{
  using std::chrono::milliseconds;
  using wallet_node_test::control_client;
  using wallet_node_test::count_of;
  using wallet_node_test::node_process;
  using wallet_node_test::override_params;
  using test_node::control_rpc::daemon_time_params;
  using test_node::control_rpc::mine_params;

  // ------------------------------------------------------------ the wallet

  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  crypto::hash genesis_id()
  {
    const cryptonote::network_config &cfg = cryptonote::get_config(wallet_node_test::node_nettype);
    cryptonote::block genesis;
    if (!cryptonote::generate_genesis_block(genesis, cfg.genesis_tx, cfg.genesis_nonce))
      throw std::runtime_error("no genesis block");
    return cryptonote::get_block_hash_value(genesis);
  }

  class chain_recorder : public tools::i_wallet2_callback
  {
  public:
    void on_new_block(uint64_t height, const cryptonote::block &block) override
    {
      heights.push_back(height);
      hashed_only.push_back(block.miner_tx.vin.empty());
    }
    void on_reorg(uint64_t height, uint64_t blocks, uint64_t txs) override
    {
      reorgs.push_back({height, blocks, txs});
    }
    std::vector<uint64_t> heights;
    std::vector<bool> hashed_only;
    std::vector<std::vector<uint64_t>> reorgs;
  };

  std::unique_ptr<tools::wallet2> wallet_on(const node_process &node, const crypto::secret_key *spend = nullptr)
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(
        wallet_node_test::node_nettype, 1, true,
        std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
    if (spend)
      w->m_account.generate(*spend, true, false);
    else
      w->m_account.generate();
    w->expand_subaddresses({0, 0});
    w->m_blockchain.push_back(genesis_id());
    // The node's blocks carry one version from height 1 on, as the main
    // network's schedule does not have it.
    w->m_allow_mismatched_daemon_version = true;
    if (!w->set_daemon("127.0.0.1:" + node.port_text(), boost::none, true,
                       larch::net_utils::ssl_support_t::disabled))
      throw std::runtime_error("set_daemon failed");
    return w;
  }

  std::string address_of(const tools::wallet2 &w)
  {
    return wallet_node_test::address_text(w.m_account.get_keys().m_account_address);
  }

  // Somebody else's address, for blocks that must pay none of the test's wallets.
  std::string stranger_address()
  {
    cryptonote::account_base other;
    other.generate();
    return wallet_node_test::address_text(other.get_keys().m_account_address);
  }

  // A node on the core for the tests that mine tens of blocks; those that
  // mine thousands take the in-memory chain, where a block costs no proof
  // of work.
  const std::vector<std::string> &core()
  {
    static const std::vector<std::string> options = wallet_node_test::core_node();
    return options;
  }
  const std::vector<std::string> &memory()
  {
    static const std::vector<std::string> options = wallet_node_test::memory_node();
    return options;
  }

  void expect_chain_of_node(tools::wallet2 &w, control_client &c, const char *what)
  {
    const uint64_t height = c.height();
    ASSERT_EQ(w.m_blockchain.size(), height) << what;
    for (uint64_t h = std::max<uint64_t>(w.m_blockchain.offset(), 1); h < height; ++h)
      ASSERT_EQ(w.m_blockchain[h], c.block_id(h)) << what << ": height " << h;
  }

  bool logged(const std::vector<common_test::record> &records, const std::string &text)
  {
    return std::any_of(records.begin(), records.end(),
                       [&](const common_test::record &r) { return r.message.find(text) != std::string::npos; });
  }
}

// ---------------------------------------------------------------- catch-up

TEST(wallet2_sync, below_the_refresh_height_only_hashes_are_pulled)
{
  node_process node(memory());
  control_client c(node);
  c.mine(3000, stranger_address());
  ASSERT_EQ(c.height(), 3001u);
  auto w = wallet_on(node);
  chain_recorder cb;
  w->m_callback = &cb;
  w->set_refresh_from_block_height(2000);
  c.clear_log();

  uint64_t fetched = 0;
  bool money = true;
  w->refresh(true, 0, fetched, money);
  EXPECT_FALSE(money);
  expect_chain_of_node(*w, c, "after refresh");
  EXPECT_EQ(fetched, 1001u);

  // Every height once, those below 2000 from hashes alone.
  ASSERT_EQ(cb.heights.size(), 3000u);
  for (uint64_t i = 0; i < cb.heights.size(); ++i)
  {
    ASSERT_EQ(cb.heights[i], i + 1);
    ASSERT_EQ(cb.hashed_only[i], i + 1 < 2000) << "height " << i + 1;
  }

  // The hash pulls come first; once blocks are pulled, no hash pull follows.
  const std::vector<std::string> paths = c.paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "/gethashes.bin");
  const auto first_blocks = std::find(paths.begin(), paths.end(), "/getblocks.bin");
  ASSERT_NE(first_blocks, paths.end());
  EXPECT_EQ(std::count(first_blocks, paths.end(), std::string("/gethashes.bin")), 0);
}

TEST(wallet2_sync, checkpoint_below_the_target_lets_the_chain_skip_every_hash_under_it)
{
  node_process node(memory());
  control_client c(node);
  c.mine(1100, stranger_address());
  const crypto::hash at500 = c.block_id(500);

  struct case_t
  {
    uint64_t target;
    uint64_t offset;
  };
  const case_t cases[] = {{1000, 500}, {999, 0}};
  for (const case_t &k : cases)
  {
    auto w = wallet_on(node);
    ASSERT_TRUE(w->m_checkpoints.add_checkpoint(500, hex_of(at500)));
    std::list<crypto::hash> history;
    w->get_short_chain_history(history, 1);
    uint64_t start = 0;
    ASSERT_TRUE(w->fast_refresh(k.target, start, history, false, 0));
    EXPECT_EQ(w->m_blockchain.offset(), k.offset) << k.target;
    EXPECT_EQ(w->m_blockchain.size(), k.target) << k.target;
    EXPECT_EQ(w->m_blockchain[500], at500) << k.target;
    EXPECT_EQ(w->m_blockchain[k.target - 1], c.block_id(k.target - 1)) << k.target;
    EXPECT_EQ(w->m_blockchain.genesis(), genesis_id());

    // The refresh that follows goes on from there to the node's top.
    w->refresh(true);
    EXPECT_EQ(w->m_blockchain.offset(), k.offset) << k.target;
    expect_chain_of_node(*w, c, "after the shortcut");
  }
}

TEST(wallet2_sync, hash_reply_outside_the_chain_ends_the_catch_up_and_stores_nothing)
{
  node_process node(memory());
  control_client c(node);
  c.mine(1100, stranger_address());
  struct case_t
  {
    const char *what;
    bool trimmed; // a checkpoint at 500 trims the chain there first
    int64_t shift;
    std::string message;
  };
  const case_t cases[] = {
      {"above the wallet height", false, 5, "Blocks start above blockchain height: 5 1"},
      {"below the offset", true, -10, "Blocks start before blockchain offset: 490 500"},
  };
  for (const case_t &k : cases)
  {
    auto w = wallet_on(node);
    if (k.trimmed)
    {
      ASSERT_TRUE(w->m_checkpoints.add_checkpoint(500, hex_of(c.block_id(500))));
    }
    std::list<crypto::hash> history;
    w->get_short_chain_history(history, 1);
    const uint64_t size_before = k.trimmed ? 501 : 1;
    c.rule("shift_start_height", "/gethashes.bin", 1, "", k.shift);
    common_test::log_records logs("wallet.wallet2:ERROR", {"wallet.wallet2"});
    uint64_t start = 0;
    EXPECT_TRUE(w->fast_refresh(1050, start, history, false, 0)) << k.what;
    EXPECT_TRUE(logged(logs.take(), k.message)) << k.what;
    EXPECT_EQ(w->m_blockchain.size(), size_before) << k.what;

    // A daemon that answers sensibly again is followed to its top.
    w->set_refresh_from_block_height(1050);
    w->refresh(true);
    expect_chain_of_node(*w, c, k.what);
  }
}

TEST(wallet2_sync, block_batch_outside_the_chain_resets_it_and_costs_one_try)
{
  struct case_t
  {
    const char *what;
    bool trimmed;
    int64_t shift;
  };
  const case_t cases[] = {
      {"starting above the wallet height", false, 5},
      {"starting below a trimmed chain", true, -700},
  };
  for (const case_t &k : cases)
  {
    node_process node(k.trimmed ? memory() : core());
    control_client c(node);
    c.mine(k.trimmed ? 1100 : 20, stranger_address());
    auto w = wallet_on(node);
    if (k.trimmed)
    {
      ASSERT_TRUE(w->m_checkpoints.add_checkpoint(500, hex_of(c.block_id(500))));
      w->set_refresh_from_block_height(1000);
    }
    w->refresh(true);
    ASSERT_EQ(w->m_blockchain.offset(), k.trimmed ? 500u : 0u);
    c.mine(3, stranger_address());
    c.rule("shift_start_height", "/getblocks.bin", 1, "", k.shift);
    common_test::log_records logs("wallet.wallet2:INFO", {"wallet.wallet2"});
    w->refresh(true);
    const auto records = logs.take();
    EXPECT_TRUE(logged(records, "Daemon claims next refresh block is out of hash chain bounds, resetting hash chain"))
        << k.what;
    EXPECT_TRUE(logged(records, "Another try pull_blocks (try_count=0)...")) << k.what;
    EXPECT_FALSE(logged(records, "try_count=1")) << k.what;
    // Genesis, the hashes below the old offset again, those above it kept.
    ASSERT_EQ(w->m_blockchain.offset(), 0u) << k.what;
    EXPECT_EQ(w->m_blockchain[0], genesis_id()) << k.what;
    expect_chain_of_node(*w, c, k.what);
  }
}

TEST(wallet2_sync, only_the_pull_that_asks_for_the_pool_moves_the_pool_query_time)
{
  node_process node(core());
  control_client c(node);
  c.mine(5, stranger_address());
  daemon_time_params t;
  t.now = 1800000000;
  c.call("set_daemon_time", t);
  auto w = wallet_on(node);
  w->m_pool_info_query_time = 77;

  struct case_t
  {
    bool first;
    bool announce_pool; // the reply claims pool information although not asked for
    uint64_t expected;
  };
  const case_t cases[] = {{false, true, 77}, {false, false, 77}, {true, false, 1800000000}};
  for (const case_t &k : cases)
  {
    if (k.announce_pool)
    {
      override_params o;
      o.path = "/getblocks.bin";
      o.field = "pool_info_extent";
      o.value = 2;
      c.call("override", o);
    }
    std::list<crypto::hash> history;
    w->get_short_chain_history(history, 1);
    uint64_t start = 0, height = 0;
    std::vector<cryptonote::block_complete_entry> blocks;
    std::vector<cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::block_output_indices> indices;
    w->pull_blocks(k.first, true, 0, start, history, blocks, indices, height);
    EXPECT_EQ(height, 6u);
    EXPECT_EQ(blocks.size(), 6u);
    EXPECT_EQ(w->m_pool_info_query_time, k.expected) << k.first << " " << k.announce_pool;
  }
}

// ---------------------------------------------------------------- reorganisations

TEST(wallet2_sync, reorganisation_detaches_the_replaced_blocks_and_follows_the_node)
{
  const uint64_t depths[] = {1, 5};
  for (uint64_t d : depths)
  {
    node_process node(core());
    control_client c(node);
    c.mine(30, stranger_address());
    auto w = wallet_on(node);
    chain_recorder cb;
    w->m_callback = &cb;
    w->refresh(true);
    expect_chain_of_node(*w, c, "before");

    c.pop(d);
    c.mine(d + 1, stranger_address());
    uint64_t fetched = 0;
    w->refresh(true, 0, fetched);
    ASSERT_EQ(cb.reorgs.size(), 1u) << d;
    EXPECT_EQ(cb.reorgs[0], (std::vector<uint64_t>{31 - d, d, 0})) << d;
    // The block that replaces the first detached one is not counted; those
    // after it extend the cropped chain and are.
    EXPECT_EQ(fetched, d) << d;
    expect_chain_of_node(*w, c, "after");
  }
}

TEST(wallet2_sync, reorganisation_deeper_than_the_limit_is_refused)
{
  struct case_t
  {
    uint64_t depth;
    bool refused;
  };
  const case_t cases[] = {{3, false}, {4, true}};
  for (const case_t &k : cases)
  {
    node_process node(core());
    control_client c(node);
    c.mine(20, stranger_address());
    auto w = wallet_on(node);
    w->max_reorg_depth(3);
    w->refresh(true);
    c.pop(k.depth);
    c.mine(k.depth + 1, stranger_address());
    c.clear_log();
    if (!k.refused)
    {
      w->refresh(true);
      expect_chain_of_node(*w, c, "within the limit");
      continue;
    }
    try
    {
      w->refresh(true);
      ADD_FAILURE() << "no throw at depth " << k.depth;
    }
    catch (const tools::error::reorg_depth_error &e)
    {
      EXPECT_EQ(std::string(e.what()),
                "reorg exceeds maximum allowed depth, use 'set max-reorg-depth N' to allow it, reorg depth: 4");
    }
    // Refused at once, not retried.
    EXPECT_EQ(count_of(c.paths(), "/getblocks.bin"), 1u);
    EXPECT_EQ(w->m_blockchain.size(), 21u);
  }
}

TEST(wallet2_sync, split_at_the_first_block_of_a_batch_is_a_wrong_daemon_response)
{
  node_process node(core());
  control_client c(node);
  c.mine(20, stranger_address());
  auto w = wallet_on(node);
  w->refresh(true);
  c.mine(2, stranger_address());
  // The node starts its answer at the wallet's top block but says it starts
  // one lower, every time.
  c.rule("shift_start_height", "/getblocks.bin", 0, "", -1);
  common_test::log_records logs("wallet.wallet2:INFO", {"wallet.wallet2"});
  try
  {
    w->refresh(true);
    ADD_FAILURE() << "no throw";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), "wrong daemon response: split starts from the first block in response " +
                                         hex_of(c.block_id(20)) + " (height 19), local block id at this height: " +
                                         hex_of(c.block_id(19)));
  }
  EXPECT_TRUE(logged(logs.take(), "pull_blocks failed, try_count=3"));
  EXPECT_EQ(w->m_blockchain.size(), 21u);
}

TEST(wallet2_sync, block_of_a_version_that_does_not_fit_its_height_is_refused)
{
  struct case_t
  {
    const char *major;
    std::string message;
    std::vector<std::string> chain;
  };
  // A version above the core's highest is one the core does not start
  // with: that block comes from the in-memory chain.
  const case_t cases[] = {
      {"17", "Unexpected hard fork version v17 at height 1. Make sure your wallet is up to date", memory()},
      {"16",
       "Unexpected hard fork version v16 at height 1. Make sure the node you are connected to is running the "
       "latest version",
       core()},
  };
  for (const case_t &k : cases)
  {
    std::vector<std::string> options = k.chain;
    options.insert(options.end(), {"--major-version", k.major});
    node_process node(options);
    control_client c(node);
    c.mine(3, stranger_address());
    auto w = wallet_on(node);
    w->m_allow_mismatched_daemon_version = false;
    c.clear_log();
    try
    {
      w->refresh(true);
      ADD_FAILURE() << "no throw for v" << k.major;
    }
    catch (const tools::error::incorrect_fork_version &e)
    {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
    EXPECT_EQ(count_of(c.paths(), "/getblocks.bin"), 1u) << k.major;
    EXPECT_EQ(w->m_blockchain.size(), 1u);
  }
}

// ---------------------------------------------------------------- failures

TEST(wallet2_sync, three_failed_pulls_are_survived_and_the_fourth_is_not)
{
  struct case_t
  {
    uint64_t failures;
    bool survived;
  };
  const case_t cases[] = {{3, true}, {4, false}};
  for (const case_t &k : cases)
  {
    node_process node(core());
    control_client c(node);
    c.mine(10, stranger_address());
    auto w = wallet_on(node);
    c.rule("fail", "/getblocks.bin", k.failures, "http_500");
    common_test::log_records logs("wallet.wallet2:INFO", {"wallet.wallet2"});
    if (k.survived)
    {
      w->refresh(true);
      expect_chain_of_node(*w, c, "after three failures");
      const auto records = logs.take();
      for (int t = 0; t < 3; ++t)
        EXPECT_TRUE(logged(records, "Another try pull_blocks (try_count=" + std::to_string(t) + ")...")) << t;
      continue;
    }
    EXPECT_THROW(w->refresh(true), tools::error::no_connection_to_daemon);
    EXPECT_TRUE(logged(logs.take(), "pull_blocks failed, try_count=3"));
    EXPECT_EQ(w->m_blockchain.size(), 1u);
    EXPECT_FALSE(w->m_first_refresh_done);
  }
}

TEST(wallet2_sync, busy_and_payment_required_map_to_their_errors)
{
  struct case_t
  {
    const char *path;
    const char *kind;
    uint64_t refresh_height; // above 0: the catch-up by hashes runs first
    std::function<void(tools::wallet2 &)> expect_throw;
    uint64_t calls;
  };
  const case_t cases[] = {
      {"/getblocks.bin", "busy", 0,
       [](tools::wallet2 &w) { EXPECT_THROW(w.refresh(true), tools::error::daemon_busy); }, 4},
      {"/getblocks.bin", "payment_required", 0,
       [](tools::wallet2 &w) { EXPECT_THROW(w.refresh(true), tools::error::payment_required); }, 1},
      {"/gethashes.bin", "busy", 8,
       [](tools::wallet2 &w) { EXPECT_THROW(w.refresh(true), tools::error::daemon_busy); }, 1},
      {"/gethashes.bin", "payment_required", 8,
       [](tools::wallet2 &w) { EXPECT_THROW(w.refresh(true), tools::error::payment_required); }, 1},
  };
  for (const case_t &k : cases)
  {
    node_process node(core());
    control_client c(node);
    c.mine(10, stranger_address());
    auto w = wallet_on(node);
    w->set_refresh_from_block_height(k.refresh_height);
    c.rule("fail", k.path, 0, k.kind);
    c.clear_log();
    k.expect_throw(*w);
    EXPECT_EQ(count_of(c.paths(), k.path), k.calls) << k.path << " " << k.kind;
  }
}

TEST(wallet2_sync, stop_from_another_thread_ends_the_loop_after_the_batch_in_hand)
{
  node_process node(memory());
  control_client c(node);
  c.mine(2500, stranger_address());
  auto w = wallet_on(node);

  // The shell's stop, made while the first batch is being applied.
  class stopper : public tools::i_wallet2_callback
  {
  public:
    explicit stopper(tools::wallet2 &w) : w(w) {}
    void on_new_block(uint64_t height, const cryptonote::block &) override
    {
      if (height == 10)
        std::thread([this] { w.m_run.store(false); }).join();
    }
    tools::wallet2 &w;
  } cb(*w);
  w->m_callback = &cb;
  common_test::log_records logs("wallet.wallet2:INFO", {"wallet.wallet2"});
  uint64_t fetched = 0;
  w->refresh(true, 0, fetched);
  EXPECT_TRUE(logged(logs.take(), "Refresh done, blocks received: " + std::to_string(fetched)));
  EXPECT_TRUE(w->m_first_refresh_done);
  EXPECT_GT(fetched, 10u);
  EXPECT_LT(fetched, 2500u);
  EXPECT_EQ(w->m_blockchain.size(), fetched + 1);

  // The next refresh goes on from there.
  w->m_callback = nullptr;
  w->refresh(true);
  expect_chain_of_node(*w, c, "after the stop");
}

TEST(wallet2_sync, node_without_new_blocks_ends_the_loop_at_the_wallet_height)
{
  node_process node(core());
  control_client c(node);
  c.mine(5, stranger_address());
  auto w = wallet_on(node);
  w->refresh(true);
  c.clear_log();
  uint64_t fetched = 7;
  bool money = true;
  w->refresh(true, 0, fetched, money);
  EXPECT_EQ(fetched, 0u);
  EXPECT_FALSE(money);
  EXPECT_EQ(count_of(c.paths(), "/getblocks.bin"), 1u);
  expect_chain_of_node(*w, c, "unchanged");
}

// ---------------------------------------------------------------- the fixture

namespace
{
  using test_node::fixture_manifest;
  using test_node::manifest_key_image;
  using test_node::manifest_payment;
  using test_node::manifest_subaddress;
  using test_node::manifest_wallet;
  using wallet_node_test::fixture_dir;
  using wallet_node_test::pool_size;

  fixture_manifest load_manifest() { return wallet_node_test::load_fixture_manifest(); }

  std::unique_ptr<tools::wallet2> fixture_wallet_on(const node_process &node, const std::string &name)
  {
    const crypto::secret_key spend = wallet_node_test::fixture_spend_key(name);
    auto w = wallet_on(node, &spend);
    w->add_subaddress_account("second");
    w->expand_subaddresses({1, 3});
    return w;
  }

  // Where the wallet files a payment: the node's blocks are of a version
  // that ignores unencrypted ids, so those go under the null id.
  crypto::hash payment_id_of(const manifest_payment &p)
  {
    crypto::hash id{};
    if (!p.encrypted)
      return id;
    std::string bytes;
    if (!larch::from_hex::to_string(bytes, larch::strspan<char>(p.payment_id)) || bytes.size() > sizeof(id))
      throw std::runtime_error("bad payment id");
    // An encrypted id is kept as its 8 bytes followed by 24 zeros.
    std::copy(bytes.begin(), bytes.end(), id.data);
    return id;
  }

  // Amounts the manifest implies for one wallet: on the chain, and what the
  // pool moves (its spends of the wallet's outputs, its payments to it).
  struct expected_amounts
  {
    uint64_t chain = 0;
    uint64_t spent_in_pool = 0;
    uint64_t pool_incoming = 0;
  };

  expected_amounts amounts_of(const manifest_wallet &mw)
  {
    expected_amounts a;
    a.chain = mw.balance;
    for (const manifest_key_image &k : mw.spent_key_images)
      if (k.in_pool)
        a.spent_in_pool += k.amount;
    for (const manifest_subaddress &s : mw.subaddresses)
      a.pool_incoming += s.pool_incoming;
    return a;
  }

  void expect_matches_manifest(tools::wallet2 &w, const manifest_wallet &mw)
  {
    // Strict: a spend still in the pool does not count. Otherwise it does,
    // and the pool's payments to the wallet count as well.
    const expected_amounts a = amounts_of(mw);
    EXPECT_EQ(w.balance_all(true), a.chain) << mw.name;
    EXPECT_EQ(w.balance_all(false), a.chain - a.spent_in_pool + a.pool_incoming) << mw.name;

    std::map<std::pair<uint32_t, uint32_t>, uint64_t> expected, pool_expected;
    for (const manifest_subaddress &s : mw.subaddresses)
    {
      if (s.balance)
        expected[{s.major, s.minor}] = s.balance;
      if (s.pool_incoming)
        pool_expected[{s.major, s.minor}] += s.pool_incoming;
    }
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> got;
    for (uint32_t major = 0; major < 2; ++major)
      for (const auto &kv : w.balance_per_subaddress(major, true))
        if (kv.second)
          got[{major, kv.first}] = kv.second;
    EXPECT_EQ(got, expected) << mw.name;

    // What the pool pays a wallet is a pool payment, unless the wallet pays
    // it to itself: then it is the change of the fixture's one pool
    // transaction, which the wallet follows as an outgoing transfer.
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> pool_got;
    for (const auto &kv : w.m_unconfirmed_payments)
      pool_got[{kv.second.m_pd.m_subaddr_index.major, kv.second.m_pd.m_subaddr_index.minor}] += kv.second.m_pd.m_amount;
    uint64_t pending_change = 0;
    for (const auto &kv : w.m_unconfirmed_txs)
      pending_change += kv.second.m_change;
    if (a.spent_in_pool == 0)
    {
      EXPECT_EQ(pool_got, pool_expected) << mw.name;
      EXPECT_EQ(pending_change, 0u) << mw.name;
    }
    else
    {
      EXPECT_TRUE(pool_got.empty()) << mw.name;
      EXPECT_EQ(pending_change, a.pool_incoming) << mw.name;
    }

    for (const manifest_payment &p : mw.payments)
    {
      if (p.height == 0)
        continue;
      const auto range = w.m_payments.equal_range(payment_id_of(p));
      bool found = false;
      for (auto it = range.first; it != range.second; ++it)
      {
        const tools::wallet2::payment_details &pd = it->second;
        if (hex_of(pd.m_tx_hash) != p.txid)
          continue;
        found = true;
        EXPECT_EQ(pd.m_amount, p.amount) << mw.name << " " << p.txid;
        EXPECT_EQ(pd.m_block_height, p.height) << mw.name << " " << p.txid;
        EXPECT_EQ(pd.m_subaddr_index.major, p.major) << mw.name << " " << p.txid;
        EXPECT_EQ(pd.m_subaddr_index.minor, p.minor) << mw.name << " " << p.txid;
      }
      std::string held;
      for (const auto &kv : w.m_payments)
        held += " " + hex_of(kv.first) + "@" + hex_of(kv.second.m_tx_hash);
      EXPECT_TRUE(found) << mw.name << ": payment " << p.payment_id << " in " << p.txid << "; held:" << held;
    }

    for (const manifest_key_image &k : mw.spent_key_images)
    {
      crypto::key_image ki;
      ASSERT_TRUE(larch::from_hex::to_buffer(larch::as_mut_byte_span(ki), larch::strspan<char>(k.key_image)));
      const auto it = w.m_key_images.find(ki);
      ASSERT_NE(it, w.m_key_images.end()) << mw.name << " " << k.key_image;
      const tools::wallet2::transfer_details &td = w.m_transfers[it->second];
      EXPECT_TRUE(td.m_spent) << mw.name << " " << k.key_image;
      // A spend in the pool has no height yet.
      EXPECT_EQ(td.m_spent_height == 0, k.in_pool) << mw.name << " " << k.key_image;
      EXPECT_EQ(td.amount(), k.amount) << mw.name << " " << k.key_image;
    }
  }
}

TEST(wallet2_sync, fixture_balances_equal_the_manifest_at_every_pool_size)
{
  const fixture_manifest manifest = load_manifest();
  ASSERT_EQ(manifest.wallets.size(), 3u);
  std::map<std::string, crypto::hash> fingerprints;
  const unsigned sizes[] = {1, 2, 8};
  for (unsigned n : sizes)
  {
    pool_size scoped(n);
    node_process node({"--fixture", fixture_dir()});
    control_client c(node);
    ASSERT_EQ(c.height(), manifest.height);
    for (const manifest_wallet &mw : manifest.wallets)
    {
      auto w = fixture_wallet_on(node, mw.name);
      ASSERT_EQ(address_of(*w), mw.address);
      w->refresh(true);
      EXPECT_EQ(hex_of(w->m_blockchain[w->m_blockchain.size() - 1]), manifest.top_block_id);
      expect_matches_manifest(*w, mw);

      crypto::hash fingerprint{};
      w->hash_m_transfers(boost::none, fingerprint);
      if (n == 1)
        fingerprints[mw.name] = fingerprint;
      else
        EXPECT_EQ(fingerprint, fingerprints[mw.name]) << mw.name << " at " << n << " threads";
    }
  }
}

TEST(wallet2_sync, fixture_funds_unlock_once_the_chain_is_ten_blocks_past_them)
{
  const fixture_manifest manifest = load_manifest();
  // Sixty blocks only to pass the unlock windows: the in-memory chain makes
  // them without the core's proof of work.
  node_process node(wallet_node_test::memory_node({"--fixture", fixture_dir()}));
  control_client c(node);
  for (const manifest_wallet &mw : manifest.wallets)
  {
    auto w = fixture_wallet_on(node, mw.name);
    w->refresh(true);
    // The last blocks of the fixture paid some wallet: not all is unlocked.
    EXPECT_LE(w->unlocked_balance_all(true), mw.balance) << mw.name;
  }
  // Coinbase needs sixty blocks, a transfer ten: past both, all is
  // unlocked. The blocks leave the pool alone.
  mine_params p;
  p.count = 61;
  p.address = stranger_address();
  p.include_pool = false;
  c.call("mine", p);
  for (const manifest_wallet &mw : manifest.wallets)
  {
    auto w = fixture_wallet_on(node, mw.name);
    w->refresh(true);
    const expected_amounts a = amounts_of(mw);
    EXPECT_EQ(w->balance_all(true), a.chain) << mw.name;
    EXPECT_EQ(w->unlocked_balance_all(true), a.chain) << mw.name;
    // Not strict, a spend in the pool counts; pool payments never unlock.
    EXPECT_EQ(w->unlocked_balance_all(false), a.chain - a.spent_in_pool) << mw.name;
  }
}

TEST(wallet2_sync, tx_notify_runs_once_per_crediting_transaction)
{
  const fixture_manifest manifest = load_manifest();
  const std::string records =
      (std::filesystem::temp_directory_path() / ("wallet2_sync_notify_" + std::to_string(::getpid()))).string();
  std::filesystem::remove(records);
  ASSERT_EQ(::setenv("CORVAN_RECORDER_APPEND", records.c_str(), 1), 0);
  const std::string program = corvan_test::bin_dir() + "/test_program_recorder";

  node_process node({"--fixture", fixture_dir()});
  const manifest_wallet &bob = manifest.wallets.at(1);
  ASSERT_EQ(bob.name, "bob");
  auto w = fixture_wallet_on(node, "bob");
  w->m_tx_notify = std::make_shared<tools::Notify>((program + " %s").c_str());
  w->refresh(true);

  std::set<std::string> expected;
  for (const tools::wallet2::transfer_details &td : w->m_transfers)
    expected.insert(hex_of(td.m_txid));
  for (const std::string &txid : manifest.pool_txids)
    expected.insert(txid);
  for (const manifest_payment &p : bob.payments)
    EXPECT_EQ(expected.count(p.txid), 1u) << p.txid;

  // The pool transaction seen again by a second refresh starts nothing.
  w->refresh(true);

  // The programs run on their own: wait until their records stop growing.
  std::vector<std::vector<std::string>> runs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t settled_size = 0;
  while (std::chrono::steady_clock::now() < until)
  {
    std::this_thread::sleep_for(milliseconds{300});
    std::ifstream f(records, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] == '\0')
      {
        fields.push_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    runs.clear();
    for (size_t i = 0; i < fields.size();)
    {
      const size_t argc = std::stoul(fields[i]);
      runs.emplace_back(fields.begin() + i + 1, fields.begin() + std::min(fields.size(), i + 1 + argc));
      i += 1 + argc;
    }
    if (runs.size() >= expected.size() && runs.size() == settled_size)
      break;
    settled_size = runs.size();
  }
  ::unsetenv("CORVAN_RECORDER_APPEND");
  std::filesystem::remove(records);

  std::multiset<std::string> seen;
  for (const std::vector<std::string> &argv : runs)
  {
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[0], program);
    EXPECT_EQ(argv[1].size(), 64u);
    seen.insert(argv[1]);
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
  EXPECT_EQ(seen.size(), expected.size()) << "a transaction notified twice";
}

namespace
{
  void copy_file(const std::string &from, const std::string &to)
  {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }
}

// A scan fault the amount check catches: by then the transaction's outputs
// are in place, and a refresh that retries it, or a store before it does,
// must find none of them.
TEST(wallet2_sync, transaction_failing_the_amount_check_leaves_nothing_behind)
{
  const fixture_manifest manifest = load_manifest();
  const manifest_wallet &mw = manifest.wallets.at(1);
  ASSERT_EQ(mw.name, "bob");
  node_process whole({"--fixture", fixture_dir()});

  // The transaction that pays bob in both accounts: two outputs under two
  // transaction keys, two payments.
  crypto::hash txid{};
  uint64_t height = 0;
  {
    auto honest = fixture_wallet_on(whole, mw.name);
    honest->refresh(true);
    std::map<crypto::hash, std::set<uint32_t>> accounts;
    for (const tools::wallet2::transfer_details &td : honest->m_transfers)
    {
      std::set<uint32_t> &paid = accounts[td.m_txid];
      paid.insert(td.m_subaddr_index.major);
      if (paid.size() == 2 && height == 0)
      {
        txid = td.m_txid;
        height = td.m_block_height;
      }
    }
  }
  ASSERT_GT(height, 0u);

  // A second node serves the chain below the transaction's block.
  node_process below({"--fixture", fixture_dir()});
  control_client(below).pop(manifest.height - height);
  const auto connect = [](tools::wallet2 &w, const node_process &node) {
    ASSERT_TRUE(w.set_daemon("127.0.0.1:" + node.port_text(), boost::none, true,
                             larch::net_utils::ssl_support_t::disabled));
  };

  common_test::temp_folder folder;
  const std::string path = folder.path("w"), before_path = folder.path("before");
  const larch::wipeable_string password("pw");
  std::unique_ptr<tools::wallet2> w(new tools::wallet2(
      wallet_node_test::node_nettype, 1, true,
      std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
  w->generate(path, password, wallet_node_test::fixture_spend_key(mw.name), true, false);
  w->add_subaddress_account("second");
  w->expand_subaddresses({1, 3});
  w->m_allow_mismatched_daemon_version = true;
  // A new daemon would otherwise bring a new client key into the cache.
  w->persistent_rpc_client_id(true);

  // The shorter chain's pool holds the transactions of the blocks taken
  // off it: the wallet stays out of it.
  connect(*w, below);
  uint64_t fetched = 0;
  bool money = false;
  w->refresh(true, 0, fetched, money, false);
  ASSERT_EQ(w->m_blockchain.size(), height);
  w->store();
  copy_file(path, before_path);
  copy_file(path + ".keys", before_path + ".keys");
  crypto::hash hash_before;
  const uint64_t count_before = w->hash_m_transfers(boost::none, hash_before);
  const uint64_t strict_before = w->balance_all(true), loose_before = w->balance_all(false);
  const uint64_t unlocked_before = w->unlocked_balance_all(true);

  // The transaction's block as the longer chain serves it, scanned with one
  // atomic unit too many credited: no scan that counts right fails the check.
  connect(*w, whole);
  cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request req{};
  cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res{};
  req.block_ids = {w->m_blockchain[0]};
  req.start_height = height;
  req.prune = true;
  req.no_miner_tx = false;
  ASSERT_TRUE(control_client(whole).bin<cryptonote::COMMAND_RPC_GET_BLOCKS_FAST>("/getblocks.bin", req, res));
  ASSERT_EQ(res.start_height, height);
  ASSERT_FALSE(res.blocks.empty());
  cryptonote::block b;
  ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(res.blocks[0].block, b));
  const auto at = std::find(b.tx_hashes.begin(), b.tx_hashes.end(), txid);
  ASSERT_NE(at, b.tx_hashes.end());
  const size_t k = static_cast<size_t>(at - b.tx_hashes.begin());
  cryptonote::transaction tx;
  ASSERT_TRUE(cryptonote::parse_and_validate_tx_base_from_blob(res.blocks[0].txs[k].blob, tx));
  const std::vector<uint64_t> &o_indices = res.output_indices[0].indices[k + 1].indices;

  struct received_counter : tools::i_wallet2_callback
  {
    crypto::hash txid;
    size_t received = 0;
    void on_money_received(uint64_t, const crypto::hash &id, const cryptonote::transaction &, uint64_t, uint64_t,
                           const cryptonote::subaddress_index &, bool, uint64_t) override
    {
      received += id == txid ? 1 : 0;
    }
  } counter;
  counter.txid = txid;
  w->callback(&counter);
  const tools::wallet2::process_tx_args args{txid,  tx,    o_indices, height,  b.major_version, b.timestamp,
                                             false, false, false,     nullptr, false};
  tools::wallet2::process_tx_state faulty;
  faulty.received_total = 1;
  EXPECT_THROW(w->process_new_transaction(args, {}, faulty), tools::error::wallet_internal_error);
  w->callback(nullptr);
  // Both outputs were in place when the check failed.
  EXPECT_EQ(counter.received, 2u);

  EXPECT_EQ(w->m_blockchain.size(), height);
  crypto::hash hash_after;
  EXPECT_EQ(w->hash_m_transfers(boost::none, hash_after), count_before);
  EXPECT_EQ(hash_after, hash_before);
  EXPECT_EQ(w->balance_all(true), strict_before);
  EXPECT_EQ(w->balance_all(false), loose_before);
  EXPECT_EQ(w->unlocked_balance_all(true), unlocked_before);
  w->store();
  {
    const std::unique_ptr<tools::wallet2> stored_before = cache_test::open_wallet(before_path, password, wallet_node_test::node_nettype);
    const std::unique_ptr<tools::wallet2> stored_after = cache_test::open_wallet(path, password, wallet_node_test::node_nettype);
    cache_test::expect_same_cache_state(*stored_before, *stored_after);
  }

  // What was stored, opened later against a node whose transactions add up.
  w.reset();
  std::unique_ptr<tools::wallet2> later(new tools::wallet2(
      wallet_node_test::node_nettype, 1, true,
      std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
  later->prepare_file_names(path);
  ASSERT_TRUE(later->load_keys(path + ".keys", password));
  later->load_wallet_cache(true);
  later->m_allow_mismatched_daemon_version = true;
  connect(*later, whole);
  later->refresh(true);
  EXPECT_EQ(hex_of(later->m_blockchain[later->m_blockchain.size() - 1]), manifest.top_block_id);
  expect_matches_manifest(*later, mw);
}

}  // namespace wallet2_sync_test
