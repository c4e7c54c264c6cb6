// The parts of following the chain that need no daemon: the block locator,
// the locator's trimming, the fork-version check of pulled blocks, the use
// tracker, the detach of a reorganisation with its reattachment, and the
// offline refresh.

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "../common/log_records.h"
#include "crypto/hash.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/hardforks.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/portable_storage_template_helper.h"
#include "scripted_http_client.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace wallet2_refresh_test
{
namespace
{
  // Distinct, recognisable hashes: height h gives bytes (h+1) little-endian.
  crypto::hash hash_of_height(uint64_t h)
  {
    // The added 1 keeps the eight counter bytes nonzero for height 0, and the fixed last byte sets
    // the result apart from the null hash. Height 255 gives v = 256, so bytes 0 and 1 are 00 and
    // 01.
    crypto::hash out{};
    const uint64_t v = h + 1;
    for (int i = 0; i < 8; ++i)
      out.data[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out.data[31] = 0x5a;
    return out;
  }

  // The wallet owns its factory, while the script of replies and the record of requests live in a
  // shared state. A test can therefore keep its own pointer to that state and change the answers
  // after the wallet is built.
  class scripted_factory : public larch::net_utils::http::http_client_factory
  {
  public:
    explicit scripted_factory(std::shared_ptr<wallet_test::scripted_http_state> state) : state(std::move(state)) {}
    std::unique_ptr<larch::net_utils::http::abstract_http_client> create() override
    {
      return std::unique_ptr<larch::net_utils::http::abstract_http_client>(
          new wallet_test::scripted_http_client(state));
    }

  private:
    std::shared_ptr<wallet_test::scripted_http_state> state;
  };

  // A wallet on the test network whose HTTP clients talk to the scripted state. Tests set up the
  // wallet's members directly instead of syncing, so each one must build a state whose parts agree
  // with one another.
  struct wallet_rig
  {
    // Must stay declared before w: members are initialised in declaration order, and the
    // initialiser of w hands this pointer to the factory.
    std::shared_ptr<wallet_test::scripted_http_state> http = std::make_shared<wallet_test::scripted_http_state>();
    std::unique_ptr<tools::wallet2> w{new tools::wallet2(
        cryptonote::TESTNET, 1, true,
        std::unique_ptr<larch::net_utils::http::http_client_factory>(new scripted_factory(http)))};

    // A chain of `size` hashes of which those below `offset` were trimmed.
    void make_chain(uint64_t size, uint64_t offset = 0)
    {
      // The genesis hash is kept apart from the list, so it remains known when the offset is above
      // 0. The wallet's height is the offset plus the hashes held: size 1010 with offset 1000
      // holds the ten hashes of 1000 to 1009, and size equal to offset holds none.
      w->m_blockchain.clear();
      w->m_blockchain.m_genesis = hash_of_height(0);
      w->m_blockchain.m_offset = offset;
      for (uint64_t h = offset; h < size; ++h)
        w->m_blockchain.m_blockchain.push_back(hash_of_height(h));
    }
  };

  // The height a locator entry names, or 1000000 + n for the genesis field.
  std::vector<uint64_t> heights_of(const std::list<crypto::hash> &ids)
  {
    // Reverses hash_of_height from the first eight bytes alone, so a failed comparison prints
    // heights instead of raw hashes. It is meaningful only for hashes made by that function; a
    // null hash would wrap round to the largest uint64_t.
    std::vector<uint64_t> out;
    for (const crypto::hash &id : ids)
    {
      uint64_t v = 0;
      // The cast to unsigned char comes first because a plain char may be signed. Height 5018 is
      // stored as 5019, or 0x139b, and its byte 0x9b would otherwise be sign-extended and set the
      // bits above it.
      for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(id.data[i])) << (8 * i);
      out.push_back(v - 1);
    }
    return out;
  }
}

TEST(wallet2_refresh, locator_is_dense_near_the_top_then_doubles_its_gaps)
{
  struct case_t
  {
    const char *what;
    uint64_t size, offset, granularity;
    std::vector<uint64_t> heights;
  };
  // The newest eleven hashes are consecutive, then the gap doubles: from 89 the steps 2, 4, 8, 16
  // and 32 give 87, 83, 75, 59 and 27, and a step of 64 would pass the start, so genesis closes
  // the list. On a trimmed chain the lowest held hash comes before genesis: after 5003 a step of 8
  // would fall below 5000. A granularity of 1024 first rounds the size down, 3000 to 2048, so the
  // top entry is 2047.
  const case_t cases[] = {
      {"genesis only", 1, 0, 1, {0}},
      {"genesis only, coarse: genesis twice", 1, 0, 1024, {0, 0}},
      {"a hundred blocks", 100, 0, 1, {99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 87, 83, 75, 59, 27, 0}},
      {"trimmed at 5000", 5020, 5000, 1,
       {5019, 5018, 5017, 5016, 5015, 5014, 5013, 5012, 5011, 5010, 5009, 5007, 5003, 5000, 0}},
      {"coarse: the newest is 1024k - 1", 3000, 0, 1024,
       {2047, 2046, 2045, 2044, 2043, 2042, 2041, 2040, 2039, 2038, 2037, 2035, 2031, 2023, 2007, 1975, 1911, 1783,
        1527, 1015, 0}},
      {"coarse, top at the offset: offset then genesis", 2050, 2048, 1024, {2048, 0}},
      {"no held hash above the offset", 1000, 1000, 1, {0}},
  };
  for (const case_t &c : cases)
  {
    wallet_rig r;
    r.make_chain(c.size, c.offset);
    std::list<crypto::hash> ids;
    r.w->get_short_chain_history(ids, c.granularity);
    EXPECT_EQ(heights_of(ids), c.heights) << c.what;
  }
}

TEST(wallet2_refresh, dropping_from_the_locator_keeps_the_genesis_last)
{
  struct case_t
  {
    std::vector<uint64_t> before, after;
  };
  // The three entries just before the last one go, and the newest ones ahead of them stay: 9, 8,
  // 7, 6, 0 loses 8, 7 and 6. A list of three entries or fewer, the empty one included, is left as
  // it is, since there are not three to drop besides the genesis.
  const case_t cases[] = {
      {{9, 8, 7, 6, 0}, {9, 0}},
      {{8, 7, 6, 0}, {0}},
      {{7, 6, 0}, {7, 6, 0}},
      {{0}, {0}},
      {{}, {}},
  };
  for (const case_t &c : cases)
  {
    std::list<crypto::hash> ids;
    for (uint64_t h : c.before)
      ids.push_back(hash_of_height(h));
    tools::drop_from_short_history(ids, 3);
    EXPECT_EQ(heights_of(ids), c.after);
  }
}

TEST(wallet2_refresh, fork_version_check_tells_an_old_wallet_from_an_old_node)
{
  // The table row of a version is at index version - 1, and its height is the first at which that
  // version is valid. The last valid height is one below the next row's, which is why the cases
  // probe v16 and v16 - 1.
  const uint64_t n = cryptonote::num_testnet_hard_forks;
  const uint64_t v16 = cryptonote::testnet_hard_forks[15].height;
  const uint64_t v15 = cryptonote::testnet_hard_forks[14].height;
  struct case_t
  {
    cryptonote::network_type net;
    uint8_t version;
    uint64_t height;
    bool wallet_outdated, daemon_outdated;
  };
  // A version past the end of the table blames the wallet, which does not know that fork. A
  // version the table knows, or version 0, at a height outside its range blames the daemon. The
  // two flags are not both set in any case here.
  const case_t cases[] = {
      {cryptonote::TESTNET, 16, v16, false, false},
      {cryptonote::TESTNET, 16, v16 - 1, false, true},      // too new for its height
      {cryptonote::TESTNET, 15, v16, false, true},          // too old for its height
      {cryptonote::TESTNET, 15, v15, false, false},
      {cryptonote::TESTNET, 15, v16 - 1, false, false},
      {cryptonote::TESTNET, static_cast<uint8_t>(n + 1), v16, true, false},
      {cryptonote::TESTNET, 1, 0, false, false},            // the genesis block
      {cryptonote::TESTNET, 1, cryptonote::testnet_hard_forks[1].height, false, true},
      {cryptonote::TESTNET, 0, 5, false, true},             // no row for version 0
      {cryptonote::MAINNET, 16, cryptonote::mainnet_hard_forks[15].height, false, false},
      {cryptonote::MAINNET, 16, cryptonote::mainnet_hard_forks[15].height - 1, false, true},
  };
  for (const case_t &c : cases)
  {
    // Both flags start false for each case, so a true one can only come from the call and not from
    // the case before.
    bool wallet_outdated = false, daemon_outdated = false;
    tools::check_block_hard_fork_version(c.net, c.version, c.height, wallet_outdated, daemon_outdated);
    // The version is a uint8_t, which a stream would print as a character, hence the cast to int.
    EXPECT_EQ(wallet_outdated, c.wallet_outdated) << int(c.version) << " at " << c.height;
    EXPECT_EQ(daemon_outdated, c.daemon_outdated) << int(c.version) << " at " << c.height;
  }
}

TEST(wallet2_refresh, use_tracker_keys_by_amount_and_global_index_with_the_lowest_index_winning)
{
  wallet_rig r;
  struct out_t
  {
    bool rct;
    uint64_t amount, global;
  };
  // RingCT outputs are keyed under amount 0 whatever their real amount. Entries 0 and 2 therefore
  // both become the key (0, 7), and index 0 is kept; entry 1 has the same global index but keys as
  // (5, 7), so it does not clash.
  const out_t outs[] = {{true, 5, 7}, {false, 5, 7}, {true, 9, 7}, {false, 5, 8}, {true, 0, 3}};
  for (const out_t &o : outs)
  {
    tools::wallet2::transfer_details td;
    td.m_rct = o.rct;
    td.m_amount = o.amount;
    td.m_global_output_index = o.global;
    r.w->m_transfers.push_back(td);
  }
  const auto cache = r.w->create_output_tracker_cache();
  ASSERT_TRUE(cache);
  const std::map<std::pair<uint64_t, uint64_t>, size_t> expected{
      {{0, 7}, 0}, {{5, 7}, 1}, {{5, 8}, 3}, {{0, 3}, 4}};
  EXPECT_EQ(*cache, expected);
}

TEST(wallet2_refresh, offline_refresh_returns_at_once_without_a_daemon_call)
{
  wallet_rig r;
  r.make_chain(10);
  r.w->m_offline = true;
  // Both results start at values the refresh must overwrite, 77 to 0 and true to false, so a
  // return that left them untouched would fail the test.
  uint64_t fetched = 77;
  bool money = true;
  r.w->refresh(true, 0, fetched, money);
  EXPECT_EQ(fetched, 0u);
  EXPECT_FALSE(money);
  EXPECT_TRUE(r.http->taken().empty());
  EXPECT_FALSE(r.w->m_first_refresh_done);
}

// ---------------------------------------------------------------- block pull

namespace
{
  // A transaction of no inputs and outputs whose extra field holds `extra`
  // bytes: its blob is as large as a test needs.
  std::string blob_with_extra(size_t extra)
  {
    cryptonote::transaction tx;
    tx.version = 1;
    tx.unlock_time = 0;
    // Only the length matters. The blob also carries the other fields, so it comes out larger than
    // the extra itself.
    tx.extra.assign(extra, 0);
    return cryptonote::tx_to_blob(tx);
  }

  // One block at height 0 carrying the transaction blob, as "/getblocks.bin"
  // delivers it; the node is ten blocks further on.
  std::string blocks_reply_with(const std::string &tx_blob)
  {
    cryptonote::block b;
    b.major_version = 1;
    b.minor_version = 0;
    b.miner_tx.version = 1;
    b.miner_tx.vin.push_back(cryptonote::txin_gen{0});
    // The hash is taken over the raw bytes, so the block names its transaction correctly even when
    // those bytes do not parse. That leaves the parse as the thing that differs between the cases.
    b.tx_hashes.push_back(crypto::cn_fast_hash(tx_blob.data(), tx_blob.size()));
    cryptonote::block_complete_entry entry;
    entry.block = cryptonote::block_to_blob(b);
    entry.txs.push_back({tx_blob, crypto::null_hash});
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res;
    res.status = "OK";
    res.start_height = 0;
    res.current_height = 10;
    res.blocks.push_back(entry);
    // One entry for each block, and within it one for each transaction, the miner's included: the
    // miner transaction and the carried one make two.
    res.output_indices.resize(1);
    res.output_indices[0].indices.resize(2);
    larch::byte_slice body;
    // The helper returns a value, so a fatal gtest assertion cannot be used here; the exception
    // fails the test instead.
    if (!larch::serialization::store_t_to_binary(res, body, 1024))
      throw std::runtime_error("the blocks reply does not store");
    // The body is binary and may contain zero bytes, so the string is built from pointer and
    // length.
    return std::string(reinterpret_cast<const char *>(body.data()), body.size());
  }
}

TEST(wallet2_refresh, block_transactions_are_parsed_whatever_their_blob_size)
{
  const size_t limit = cryptonote::config::max_tx_size;
  struct case_t
  {
    const char *name;
    std::string blob;
    bool parsed;
    size_t extra;
  } cases[] = {
      {"a small transaction", blob_with_extra(100), true, 100},
      {"a transaction above the blob-size limit", blob_with_extra(limit), true, limit},
      {"bytes that are no transaction", std::string("\x02\xff\xff\xff", 4), false, 0},
  };
  // Guards the test's own premise: if the blob were not above the limit, the second case would
  // show nothing beyond the first.
  ASSERT_GT(cases[1].blob.size(), limit);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    wallet_rig r;
    r.make_chain(1);
    r.w->m_allow_mismatched_daemon_version = true;
    const std::string reply = blocks_reply_with(c.blob);
    // The lambda holds reply and c by reference, so both must live until the pull is over. A
    // request for another path gets a failed reply.
    r.http->answer = [&](const wallet_test::scripted_request &q) -> wallet_test::scripted_reply {
      if (q.uri == "/getblocks.bin")
        return {true, 200, reply};
      return {false, 0, {}};
    };
    common_test::log_records quiet("*:FATAL", {"wallet.wallet2", "cn"});
    std::list<crypto::hash> history{hash_of_height(0)};
    // The start height and the two flags begin at values that a successful pull must change: 77 to
    // 0, last from true to false, and error from true to false.
    uint64_t blocks_start_height = 77;
    std::vector<cryptonote::block_complete_entry> blocks;
    std::vector<tools::wallet2::parsed_block> parsed;
    bool last = true, error = true;
    std::exception_ptr exception;
    uint64_t node_height = 0;
    r.w->pull_and_parse_next_blocks(false, false, 0, blocks_start_height, history, {}, {}, blocks, parsed, last,
                                    error, exception, node_height);
    EXPECT_FALSE(exception);
    // The reply puts the node at height 10 and delivers only block 0, so more blocks remain to be
    // pulled.
    EXPECT_FALSE(last);
    EXPECT_EQ(0u, blocks_start_height);
    // Bytes that do not parse are reported through the error flag, not through an exception, and
    // the block with its one transaction slot is still present in the parsed list.
    EXPECT_EQ(!c.parsed, error);
    ASSERT_EQ(1u, parsed.size());
    ASSERT_EQ(1u, parsed[0].txes.size());
    if (c.parsed)
    {
      EXPECT_EQ(c.extra, parsed[0].txes[0].extra.size());
    }
  }
}

// ---------------------------------------------------------------- detach

namespace
{
  // Keeps one row of height, blocks and transactions for each call, so a test can check how often
  // the wallet reported a reorganisation as well as the numbers. The wallet is given only a raw
  // pointer to it.
  class reorg_recorder : public tools::i_wallet2_callback
  {
  public:
    void on_reorg(uint64_t height, uint64_t blocks, uint64_t txs) override
    {
      calls.push_back({height, blocks, txs});
    }
    std::vector<std::vector<uint64_t>> calls;
  };

  // A wallet of height 20 with owned outputs at heights 5, 10 and 15, the
  // one at 5 spent at 12, the one at 10 watch-only (no key image), and a
  // payment and an outgoing record at 15.
  struct detach_rig : wallet_rig
  {
    detach_rig()
    {
      make_chain(20);
      // Outputs are added in order of height, which gives them indexes 0, 1 and 2. The expected
      // counts and the index in an error message rely on this order.
      add_output(5, 1, true);
      add_output(10, 2, false);
      add_output(15, 3, true);
      // Taken only after the last add_output, so that growth of the container cannot leave the
      // reference dangling.
      tools::wallet2::transfer_details &first = w->m_transfers[0];
      first.m_spent = true;
      first.m_spent_height = 12;
      first.m_frozen = true;
      // The three uses lie on either side of the heights the tests detach at: a detach at 11 keeps
      // only the use at 6, and one at 16 keeps those at 6 and 12.
      first.m_uses = {{6, hash_of_height(600)}, {12, hash_of_height(1200)}, {16, hash_of_height(1600)}};

      tools::wallet2::payment_details pd;
      // The ids 150 (the output's), 151 and 152 are all different though all belong to height 15,
      // so a detach below 15 has three transaction ids to collect.
      pd.m_tx_hash = hash_of_height(152);
      pd.m_block_height = 15;
      w->m_payments.emplace(hash_of_height(9999), pd);
      tools::wallet2::confirmed_transfer_details ctd;
      ctd.m_block_height = 15;
      ctd.m_dests.resize(2);
      w->m_confirmed_txs.emplace(hash_of_height(151), ctd);
    }

    void add_output(uint64_t height, unsigned char tag, bool key_image_known)
    {
      tools::wallet2::transfer_details td;
      td.m_block_height = height;
      td.m_txid = hash_of_height(height * 10);
      cryptonote::tx_out out;
      cryptonote::txout_to_key to{};
      to.key.data[0] = static_cast<char>(tag);
      out.target = to;
      td.m_tx.vout.push_back(out);
      td.m_key_image_known = key_image_known;
      // A watch-only output gets no entry in the key image index, only one in the public key
      // index. With the default outputs the first index holds two entries and the second three.
      if (key_image_known)
      {
        td.m_key_image.data[0] = static_cast<char>(tag);
        // The index maps to the position the output is about to take, which is the current size.
        // Both index entries must therefore be written before the push_back below.
        w->m_key_images[td.m_key_image] = w->m_transfers.size();
      }
      w->m_pub_keys[to.key] = w->m_transfers.size();
      w->m_transfers.push_back(td);
    }
  };
}

TEST(wallet2_reorg, detach_above_every_output_detaches_hashes_and_the_records_at_or_above_it)
{
  detach_rig r;
  // The rig puts both records at 15, below this detach. Moved to 16 and 17, they cover a record
  // exactly at the height and one above it.
  r.w->m_payments.begin()->second.m_block_height = 16;
  r.w->m_confirmed_txs.begin()->second.m_block_height = 17;
  const tools::wallet2::detached_blockchain_data dbd = r.w->detach_blockchain(16);
  EXPECT_EQ(r.w->m_transfers.size(), 3u);
  EXPECT_EQ(r.w->m_blockchain.size(), 16u);
  EXPECT_EQ(dbd.original_chain_size, 20u);
  ASSERT_EQ(dbd.detached_blockchain.size(), 4u);
  EXPECT_EQ(dbd.detached_blockchain[0], hash_of_height(16));
  EXPECT_EQ(dbd.detached_blockchain[3], hash_of_height(19));
  EXPECT_TRUE(r.w->m_payments.empty());
  EXPECT_TRUE(r.w->m_confirmed_txs.empty());
  // No output is detached, so the two ids come from the payment and the outgoing record alone.
  EXPECT_EQ(dbd.detached_tx_hashes.size(), 2u);
  ASSERT_EQ(dbd.detached_confirmed_txs_dests.count(hash_of_height(151)), 1u);
  EXPECT_EQ(dbd.detached_confirmed_txs_dests.at(hash_of_height(151)).size(), 2u);
  // The spend at 12 stays; only the use at 16 goes.
  EXPECT_TRUE(r.w->m_transfers[0].m_spent);
  EXPECT_EQ(r.w->m_transfers[0].m_uses.size(), 2u);
}

TEST(wallet2_reorg, detach_unspends_and_thaws_an_older_output_spent_above_the_height)
{
  detach_rig r;
  const tools::wallet2::detached_blockchain_data dbd = r.w->detach_blockchain(11);
  ASSERT_EQ(r.w->m_transfers.size(), 2u);
  const tools::wallet2::transfer_details &td = r.w->m_transfers[0];
  // The output at 5 survives, but its spend at 12 is in a detached block, so the spend mark is
  // undone and the frozen mark is cleared with it.
  EXPECT_FALSE(td.m_spent);
  EXPECT_FALSE(td.m_frozen);
  EXPECT_EQ(td.m_uses.size(), 1u);
  EXPECT_EQ(r.w->m_key_images.count(td.m_key_image), 1u);
  // The output at 15 and its indexes are gone; so are the payment and the
  // outgoing record there.
  EXPECT_EQ(r.w->m_key_images.size(), 1u);
  EXPECT_EQ(r.w->m_pub_keys.size(), 2u);
  EXPECT_EQ(r.w->m_blockchain.size(), 11u);
  EXPECT_EQ(dbd.detached_blockchain.size(), 9u);
  // Transaction ids of the output at 15, the payment and the outgoing record.
  EXPECT_EQ(dbd.detached_tx_hashes.size(), 3u);
}

TEST(wallet2_reorg, detach_at_the_spend_height_unspends_and_one_block_above_it_does_not)
{
  // The output at 5 is spent at 12: the spend's block goes with a detach at
  // 12 and stays with one at 13.
  // The key image is written in the "<hex>" form of every key-image line.
  const std::string reset_line = "Resetting spent/frozen status for output 0: <01" + std::string(62, '0') + ">";
  struct case_t
  {
    uint64_t height;
    bool spent;
    // The rig's first key image has the byte 01 followed by 31 zero bytes, which print as 62
    // zeros. At 13 the spend stays, so no such log entry is expected.
    std::vector<std::string> reset_lines;
  } cases[] = {{12, false, {reset_line}}, {13, true, {}}};
  for (const case_t &c : cases)
  {
    detach_rig r;
    // Copied before the detach, so the lookups below use the original key image and not whatever
    // the entry holds afterwards.
    const crypto::key_image ki = r.w->m_transfers[0].m_key_image;
    std::vector<std::string> reset_lines;
    {
      // The inner scope ends the log capture before the expectations run; the matching messages
      // are copied out first.
      common_test::log_records records("wallet.wallet2:INFO", {"wallet.wallet2"});
      r.w->detach_blockchain(c.height);
      for (const std::string &line : records.messages("wallet.wallet2"))
        if (line.rfind("Resetting spent/frozen status", 0) == 0)
          reset_lines.push_back(line);
    }
    EXPECT_EQ(reset_lines, c.reset_lines) << c.height;
    ASSERT_EQ(r.w->m_transfers.size(), 2u) << c.height;
    const tools::wallet2::transfer_details &td = r.w->m_transfers[0];
    EXPECT_EQ(td.m_spent, c.spent) << c.height;
    EXPECT_EQ(td.m_frozen, c.spent) << c.height;
    EXPECT_EQ(td.m_spent_height, c.spent ? 12u : 0u) << c.height;
    // Spent or not, the output is still the wallet's: its key image stays.
    ASSERT_EQ(r.w->m_key_images.count(ki), 1u) << c.height;
    EXPECT_EQ(r.w->m_key_images.at(ki), 0u) << c.height;
  }
}

TEST(wallet2_reorg, detach_of_outputs_without_key_images_erases_only_their_public_keys)
{
  detach_rig r;
  // Clears only the flag and leaves the entry in the key image index, so the test can tell whether
  // the detach goes by the flag or by the index.
  r.w->m_transfers[2].m_key_image_known = false;
  const size_t key_images = r.w->m_key_images.size();
  r.w->detach_blockchain(10);
  EXPECT_EQ(r.w->m_transfers.size(), 1u);
  EXPECT_EQ(r.w->m_pub_keys.size(), 1u);
  // The entry of the output at 15 stays: the wallet never held it as known.
  EXPECT_EQ(r.w->m_key_images.size(), key_images);
}

TEST(wallet2_reorg, detach_at_the_wallet_height_detaches_no_block)
{
  detach_rig r;
  // The wallet's blocks are 0 to 19, so height 20 is the upper edge: nothing lies at or above it,
  // and the result is empty without an exception.
  const tools::wallet2::detached_blockchain_data dbd = r.w->detach_blockchain(20);
  EXPECT_EQ(dbd.detached_blockchain.size(), 0u);
  EXPECT_EQ(r.w->m_blockchain.size(), 20u);
  EXPECT_EQ(r.w->m_transfers.size(), 3u);
}

// A transaction of a detached block that was scanned in the pool before it
// was mined may be back there: it is forgotten in both generations of the
// scanned pool ids, and the next look at the pool takes the whole pool, as
// incremental information would not name it again. Ids of transactions that
// stay in the chain, or that never concerned the wallet, stay remembered.
TEST(wallet2_reorg, detach_forgets_its_transactions_among_the_scanned_pool_ids)
{
  const crypto::hash output_at_5 = hash_of_height(50), output_at_15 = hash_of_height(150),
                     payment_at_15 = hash_of_height(152), sent_at_15 = hash_of_height(151),
                     stranger = hash_of_height(7777);
  detach_rig r;
  // The ids are spread over both generations, so clearing just one of them would fail. The output
  // at 5 keeps its id although its spend is undone, because its own block stays in the chain.
  r.w->m_scanned_pool_txs[0] = {output_at_5, output_at_15, stranger};
  r.w->m_scanned_pool_txs[1] = {payment_at_15, sent_at_15};
  r.w->m_pool_info_query_time = 77;
  r.w->detach_blockchain(11);
  EXPECT_TRUE(r.w->m_scanned_pool_txs[0] == (std::unordered_set<crypto::hash>{output_at_5, stranger}));
  EXPECT_TRUE(r.w->m_scanned_pool_txs[1].empty());
  EXPECT_EQ(r.w->m_pool_info_query_time, 0u);
}

TEST(wallet2_reorg, failed_detach_leaves_indexes_and_outputs_agreeing)
{
  struct case_t
  {
    const char *what;
    bool drop_key_image;
    const char *message;
  };
  // Only the start of the message is compared. Index 2 is the output at 15, whose key image begins
  // with its tag, 03.
  const case_t cases[] = {
      {"key image missing", true, "key image not found: index 2, ki 03"},
      {"public key missing", false, "public key not found"},
  };
  for (const case_t &c : cases)
  {
    detach_rig r;
    if (c.drop_key_image)
      r.w->m_key_images.erase(r.w->m_transfers[2].m_key_image);
    else
      r.w->m_pub_keys.erase(r.w->m_transfers[2].get_public_key());
    // Copied after the entry was removed, so the comparison is with the state just before the
    // detach.
    const auto key_images = r.w->m_key_images;
    const auto pub_keys = r.w->m_pub_keys;
    try
    {
      // Height 8 would remove outputs 1 and 2 and undo the spend at 12. The index entries of
      // output 1 are intact, so finding them still there after the throw shows that a failure at
      // one output leaves the others' entries alone too.
      r.w->detach_blockchain(8);
      ADD_FAILURE() << c.what << ": no throw";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()).find(c.message), 0u) << c.what << ": " << e.what();
    }
    // Nothing changed: neither the indexes, the outputs, the spend marks,
    // the uses nor the chain.
    EXPECT_EQ(r.w->m_key_images, key_images) << c.what;
    EXPECT_EQ(r.w->m_pub_keys, pub_keys) << c.what;
    EXPECT_EQ(r.w->m_transfers.size(), 3u) << c.what;
    EXPECT_TRUE(r.w->m_transfers[0].m_spent) << c.what;
    EXPECT_TRUE(r.w->m_transfers[0].m_frozen) << c.what;
    EXPECT_EQ(r.w->m_transfers[0].m_uses.size(), 3u) << c.what;
    EXPECT_EQ(r.w->m_blockchain.size(), 20u) << c.what;
    EXPECT_EQ(r.w->m_payments.size(), 1u) << c.what;
  }
}

TEST(wallet2_reorg, handle_reorg_refuses_below_a_trimmed_chain_unless_it_holds_no_hash)
{
  {
    wallet_rig r;
    // Holds the hashes of 1000 to 1009, so a split at 999 lies below what the wallet can compare,
    // and the chain must come out unchanged.
    r.make_chain(1010, 1000);
    try
    {
      r.w->handle_reorg(999);
      ADD_FAILURE() << "no throw";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_STREQ(e.what(), "Daemon claims reorg below last checkpoint");
    }
    EXPECT_EQ(r.w->m_blockchain.size(), 1010u);
  }
  {
    wallet_rig r;
    // With size equal to offset there is no held hash to contradict the daemon, so the same height
    // is accepted and reported with no blocks and no transactions detached.
    r.make_chain(1000, 1000);
    reorg_recorder cb;
    r.w->m_callback = &cb;
    r.w->handle_reorg(999);
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0], (std::vector<uint64_t>{999, 0, 0}));
  }
}

TEST(wallet2_reorg, handle_reorg_reports_the_detach_and_lowers_the_background_start)
{
  struct case_t
  {
    bool syncing;
    uint64_t start, expected_start;
  };
  // During a background sync the start becomes the lower of itself and the detach height: 14 drops
  // to 11, while 8 stays. Without a sync it is left alone.
  const case_t cases[] = {{true, 14, 11}, {true, 8, 8}, {false, 14, 14}};
  for (const case_t &c : cases)
  {
    detach_rig r;
    reorg_recorder cb;
    r.w->m_callback = &cb;
    r.w->m_background_syncing = c.syncing;
    r.w->m_background_sync_data.start_height = c.start;
    // One record just below the detach height and one exactly at it: only the one at 10 remains,
    // whether a background sync is running or not.
    tools::wallet2::background_synced_tx_t low, high;
    low.height = 10;
    high.height = 11;
    r.w->m_background_sync_data.txs[hash_of_height(100)] = low;
    r.w->m_background_sync_data.txs[hash_of_height(110)] = high;
    // The cache maps to positions in the list of outputs, which a detach can shorten. It is
    // emptied as a whole, even though the output this entry points to survives.
    std::map<std::pair<uint64_t, uint64_t>, size_t> cache{{{0, 1}, 0}};
    r.w->handle_reorg(11, &cache);
    EXPECT_EQ(r.w->m_background_sync_data.start_height, c.expected_start);
    EXPECT_EQ(r.w->m_background_sync_data.txs.size(), 1u);
    EXPECT_TRUE(cache.empty());
    ASSERT_EQ(cb.calls.size(), 1u);
    // Blocks 11 to 19 make nine, and the three transactions are those of the output, the payment
    // and the outgoing record at 15.
    EXPECT_EQ(cb.calls[0], (std::vector<uint64_t>{11, 9, 3}));
  }
}

TEST(wallet2_reorg, reattach_restores_the_size_once_and_refuses_a_second_time)
{
  detach_rig r;
  tools::wallet2::detached_blockchain_data dbd = r.w->detach_blockchain(11);
  // Puts the nine detached hashes back on top of the eleven kept, which gives the original size of
  // 20.
  tools::reattach_blockchain(r.w->m_blockchain, dbd);
  EXPECT_EQ(r.w->m_blockchain.size(), 20u);
  EXPECT_EQ(r.w->m_blockchain[19], hash_of_height(19));
  // The nine hashes are appended before the size is compared with the original 20, so the second
  // call throws with 29 hashes held and does not take them off again.
  EXPECT_THROW(tools::reattach_blockchain(r.w->m_blockchain, dbd), tools::error::wallet_internal_error);
  EXPECT_EQ(r.w->m_blockchain.size(), 29u);
}

}  // namespace wallet2_refresh_test
