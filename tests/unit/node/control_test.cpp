// "/control" as the wallet's tests use it: faults, delays, a shifted start
// height and field overrides seen through the project's own client, the call
// log, refusals of bad control requests, a reorganisation made by pop and
// mine, and blocks minted on a node of the main network.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cryptonote_basic/account.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"
#include "chain_kinds.h"
#include "dispatch.h"
#include "hex.h"
#include "node_process.h"
#include "rpc/core_rpc_server_commands_defs.h"

namespace
{
namespace control_test
{
namespace
{
  using namespace node_test;
  using namespace cryptonote;
  namespace ctl = test_node::control_rpc;

  // "override" with a value of any kind.
  template<class T>
  struct override_params
  {
    // Path, method and field pick the reply value to change. The method stays empty for a plain
    // path, and a dot in the field reaches into a nested object, as in
    // "block_header.major_version".
    std::string path;
    std::string method;
    std::string field;
    // T decides how the value is written into the request, so a caller picks the type of the reply
    // field: bool for a flag, a vector of public_node for a list.
    T value{};
    // The number of calls the rule covers; 0 keeps it in force until "reset".
    std::uint64_t count = 1;

    // The cases fill this struct by position, so reordering the members above would change what
    // they send.
    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(path)
      KV_SERIALIZE(method)
      KV_SERIALIZE(field)
      KV_SERIALIZE(value)
      KV_SERIALIZE(count)
    END_KV_SERIALIZE_MAP()
  };

  // Value-initialised, so a caller sets just the one extra field its control needs: kind for
  // "fail", ms for "delay", shift for "shift_start_height".
  ctl::rule_params rule(const std::string &path, const std::string &method = {}, std::uint64_t count = 1)
  {
    ctl::rule_params p{};
    p.path = path;
    p.method = method;
    p.count = count;
    return p;
  }

  // A running node of one chain kind, a client for it and a miner whose blocks are already on the
  // chain. The default of 4 blocks over genesis gives height 5 with the top block at 4; several
  // cases count on these numbers.
  struct node_with_blocks
  {
    explicit node_with_blocks(const chain_kind &kind, std::uint64_t blocks = 4) : kind(kind), node(kind.with())
    {
      // The keys must exist before mine() writes the miner's address into its request.
      miner.generate();
      mine(blocks);
    }

    ctl::chain_result mine(std::uint64_t count, const account_base *to = nullptr)
    {
      ctl::mine_params p{};
      p.count = count;
      // An address is encoded for one network, so it has to follow the node's; the mint case below
      // shows one of another network being refused.
      p.address = (to ? *to : miner).get_public_address_str(kind.nettype);
      return client.control<ctl::chain_result>("mine", p);
    }

    std::string block_id(std::uint64_t height)
    {
      ctl::block_id_params p{};
      p.height = height;
      return client.control<ctl::block_id_result>("get_block_id", p).block_id;
    }

    // The id as raw bytes, decoded from the hex that block_id() returns. The block and hash
    // requests take a list of ids the wallet knows, and with genesis as the sole entry the whole
    // chain counts as unknown.
    crypto::hash genesis()
    {
      crypto::hash h{};
      larch::from_hex::to_buffer(larch::as_mut_byte_span(h), larch::strspan<char>(block_id(0)));
      return h;
    }

    // Members are built in this order and destroyed in reverse: the client is made from the node,
    // so it must come after it.
    chain_kind kind;
    node_process node;
    node_client client{node};
    account_base miner;
  };

  // The parameter is the chain kind. Each case starts its own node from GetParam(), so no rule,
  // log entry or block passes from one case to the next.
  class test_node_control_chains : public testing::TestWithParam<chain_kind>
  {
  };
  NODE_TEST_ON_EACH_CHAIN(test_node_control_chains);

  // One call of each form, reporting whether the client accepted the reply
  // and the status it carried.
  struct probe
  {
    // The path and method go into the rule and the path is looked up in the call log, so they must
    // name the very call that the function below makes.
    const char *path;
    const char *method;
    std::function<bool(node_with_blocks &, std::string &status)> call;
  };

  std::vector<probe> probes()
  {
    // One probe for each way a reply is encoded: plain JSON, binary, and JSON inside the JSON-RPC
    // envelope. A fault has to work in all three.
    return {
      {"/get_info", "",
       [](node_with_blocks &n, std::string &status) {
         COMMAND_RPC_GET_INFO::request req{};
         COMMAND_RPC_GET_INFO::response res{};
         const bool done = n.client.json<COMMAND_RPC_GET_INFO>("/get_info", req, res);
         status = res.status;
         return done;
       }},
      {"/getblocks.bin", "",
       [](node_with_blocks &n, std::string &status) {
         COMMAND_RPC_GET_BLOCKS_FAST::request req{};
         req.block_ids.push_back(n.genesis());
         COMMAND_RPC_GET_BLOCKS_FAST::response res{};
         const bool done = n.client.bin<COMMAND_RPC_GET_BLOCKS_FAST>("/getblocks.bin", req, res);
         status = res.status;
         return done;
       }},
      {"/json_rpc", "get_version",
       [](node_with_blocks &n, std::string &status) {
         COMMAND_RPC_GET_VERSION::request req{};
         COMMAND_RPC_GET_VERSION::response res{};
         const bool done = n.client.rpc<COMMAND_RPC_GET_VERSION>("get_version", req, res);
         status = res.status;
         return done;
       }},
    };
  }

  // For each probe and fault kind a rule is set for two calls and three are made. The third must
  // succeed, which also means that no rule is left over when the next kind is tried.
  TEST_P(test_node_control_chains, faults_hit_the_next_calls_of_their_path_then_stop)
  {
    // "busy" and "payment_required" are well-formed replies with another status, so the client
    // still delivers them. The other three leave it nothing to load, and their status is not
    // compared.
    struct case_t
    {
      const char *kind;
      bool delivered; // the client got a reply it could load
      const char *status;
    } cases[] = {
      {"http_500", false, ""},
      {"busy", true, CORE_RPC_STATUS_BUSY},
      {"payment_required", true, CORE_RPC_STATUS_PAYMENT_REQUIRED},
      {"no_reply", false, ""},
      {"truncated", false, ""},
    };
    node_with_blocks n{GetParam()};
    for (const probe &p : probes())
    {
      for (const case_t &c : cases)
      {
        const std::string name = std::string{p.path} + " " + p.method + " " + c.kind;
        // The check at the end compares the logged calls of this path as a whole, so entries of
        // the previous case must be gone.
        n.client.control("clear_call_log");
        ctl::rule_params r = rule(p.path, p.method, 2);
        r.kind = c.kind;
        n.client.control("fail", r);
        for (int i = 0; i < 2; ++i)
        {
          std::string status;
          EXPECT_EQ(p.call(n, status), c.delivered) << name;
          if (c.delivered)
          {
            EXPECT_EQ(status, c.status) << name;
          }
        }
        // A fresh string, so that an OK here can only come from the third call.
        std::string status;
        EXPECT_TRUE(p.call(n, status)) << name;
        EXPECT_EQ(status, CORE_RPC_STATUS_OK) << name;

        const auto log = n.client.control<ctl::call_log_result>("get_call_log");
        std::vector<std::string> faults;
        for (const auto &call : log.calls)
        {
          // Entries of other paths are passed over; a call that met no fault is logged with an
          // empty one.
          if (call.path == p.path)
            faults.push_back(call.fault);
        }
        // For "busy" this expects busy, busy and then an empty string: the log tells which calls
        // were faulted, in order.
        EXPECT_EQ(faults, (std::vector<std::string>{c.kind, c.kind, ""})) << name;
      }
    }
  }

  TEST_P(test_node_control_chains, a_method_rule_leaves_other_methods_alone)
  {
    node_with_blocks n{GetParam()};
    // The count is left at 1, so exactly one matching call should fail.
    ctl::rule_params r = rule("/json_rpc", "get_info");
    r.kind = "http_500";
    n.client.control("fail", r);
    COMMAND_RPC_GET_VERSION::request vreq{};
    COMMAND_RPC_GET_VERSION::response vres{};
    // This goes to the same path under another method. It must pass and must not use up the rule,
    // since the get_info call below still has to fail.
    EXPECT_TRUE(n.client.rpc<COMMAND_RPC_GET_VERSION>("get_version", vreq, vres));
    COMMAND_RPC_GET_INFO::request req{};
    COMMAND_RPC_GET_INFO::response res{};
    EXPECT_TRUE(n.client.json<COMMAND_RPC_GET_INFO>("/get_info", req, res)) << "the plain path is another path";
    // The first call to match both path and method takes the fault; the same call right after it
    // passes because the count of 1 is spent.
    EXPECT_FALSE(n.client.rpc<COMMAND_RPC_GET_INFO>("get_info", req, res));
    EXPECT_TRUE(n.client.rpc<COMMAND_RPC_GET_INFO>("get_info", req, res));
  }

  TEST_P(test_node_control_chains, delays_hold_the_reply_back)
  {
    node_with_blocks n{GetParam()};
    ctl::rule_params r = rule("/get_info");
    r.ms = 400;
    n.client.control("delay", r);
    COMMAND_RPC_GET_INFO::request req{};
    COMMAND_RPC_GET_INFO::response res{};
    // The clock starts after the rule is set, so only the delayed call is measured, and a steady
    // clock cannot be moved by a change of system time.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(n.client.json<COMMAND_RPC_GET_INFO>("/get_info", req, res));
    // Only a lower bound is checked, as the upper one would depend on how busy the machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{400});
  }

  TEST_P(test_node_control_chains, start_height_shift_moves_the_reply_not_the_blocks)
  {
    node_with_blocks n{GetParam()};
    // The rule lasts for one call, so the same request sent twice gives a shifted reply and then a
    // plain one to compare it with.
    ctl::rule_params r = rule("/getblocks.bin");
    r.shift = 3;
    n.client.control("shift_start_height", r);

    COMMAND_RPC_GET_BLOCKS_FAST::request req{};
    req.block_ids.push_back(n.genesis());
    COMMAND_RPC_GET_BLOCKS_FAST::response shifted{};
    ASSERT_TRUE(n.client.bin<COMMAND_RPC_GET_BLOCKS_FAST>("/getblocks.bin", req, shifted));
    COMMAND_RPC_GET_BLOCKS_FAST::response plain{};
    ASSERT_TRUE(n.client.bin<COMMAND_RPC_GET_BLOCKS_FAST>("/getblocks.bin", req, plain));
    // A plain start of 0 would be reported as 3, while the blocks in the reply stay as many as
    // before.
    EXPECT_EQ(shifted.start_height, plain.start_height + 3);
    EXPECT_EQ(shifted.blocks.size(), plain.blocks.size());
  }

  TEST_P(test_node_control_chains, overrides_replace_reply_fields_of_any_kind)
  {
    node_with_blocks n{GetParam()};
    // Each case pairs a function that sets the rules with one that makes the call and tests the
    // changed field. They run one after the other, as the rules here last for a single matching
    // call.
    struct case_t
    {
      const char *name;
      std::function<void()> set;
      std::function<bool()> check;
    } cases[] = {
      {"RPC version",
       [&] { n.client.control("override", override_params<std::uint32_t>{"/json_rpc", "get_version", "version", 0x20005}); },
       [&] {
         COMMAND_RPC_GET_VERSION::request req{};
         COMMAND_RPC_GET_VERSION::response res{};
         return n.client.rpc<COMMAND_RPC_GET_VERSION>("get_version", req, res) && res.version == 0x20005;
       }},
      {"height in plain JSON",
       [&] { n.client.control("override", override_params<std::uint64_t>{"/get_info", "", "height", 12345}); },
       [&] {
         COMMAND_RPC_GET_INFO::request req{};
         COMMAND_RPC_GET_INFO::response res{};
         return n.client.json<COMMAND_RPC_GET_INFO>("/get_info", req, res) && res.height == 12345;
       }},
      {"bootstrap flags",
       [&] {
         n.client.control("override", override_params<bool>{"/json_rpc", "get_info", "was_bootstrap_ever_used", true});
         // A second rule on the same call. The check wants both flags in one reply, so rules have
         // to add up and not replace one another.
         n.client.control("override", override_params<bool>{"/json_rpc", "get_info", "untrusted", true});
       },
       [&] {
         COMMAND_RPC_GET_INFO::request req{};
         COMMAND_RPC_GET_INFO::response res{};
         return n.client.rpc<COMMAND_RPC_GET_INFO>("get_info", req, res) && res.was_bootstrap_ever_used &&
                res.untrusted;
       }},
      {"public nodes",
       [&] {
         public_node node{};
         node.host = "192.0.2.7";
         node.rpc_port = 28081;
         node.last_seen = 1700000000;
         n.client.control("override",
                          override_params<std::vector<public_node>>{"/get_public_nodes", "", "white", {node}});
       },
       [&] {
         COMMAND_RPC_GET_PUBLIC_NODES::request req{};
         // The check expects exactly one entry in this list, so the override must replace the list
         // as a whole and not append to it.
         req.white = true;
         COMMAND_RPC_GET_PUBLIC_NODES::response res{};
         return n.client.json<COMMAND_RPC_GET_PUBLIC_NODES>("/get_public_nodes", req, res) && res.white.size() == 1 &&
                res.white[0].host == "192.0.2.7" && res.white[0].rpc_port == 28081;
       }},
      {"height in a binary reply",
       [&] { n.client.control("override", override_params<std::uint64_t>{"/getblocks.bin", "", "current_height", 99}); },
       [&] {
         COMMAND_RPC_GET_BLOCKS_FAST::request req{};
         req.block_ids.push_back(n.genesis());
         COMMAND_RPC_GET_BLOCKS_FAST::response res{};
         return n.client.bin<COMMAND_RPC_GET_BLOCKS_FAST>("/getblocks.bin", req, res) && res.current_height == 99;
       }},
      {"nested field",
       [&] {
         n.client.control("override", override_params<std::uint8_t>{"/json_rpc", "getblockheaderbyheight",
                                                                    "block_header.major_version", 1});
       },
       [&] {
         COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request req{};
         // The check also wants height 1 in the same header: the override may change the one field
         // it names and must leave its neighbours alone.
         req.height = 1;
         COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response res{};
         return n.client.rpc<COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>("getblockheaderbyheight", req, res) &&
                res.block_header.major_version == 1 && res.block_header.height == 1;
       }},
    };
    for (case_t &c : cases)
    {
      c.set();
      EXPECT_TRUE(c.check()) << c.name;
      // A rule that its check did not use up would otherwise change the reply of the next case.
      n.client.control("reset");
    }

    // Count 0 holds until reset; counted ones run out.
    n.client.control("override", override_params<std::uint64_t>{"/get_info", "", "height", 7, 0});
    COMMAND_RPC_GET_INFO::request req{};
    COMMAND_RPC_GET_INFO::response res{};
    // Three calls tell a lasting rule from a counted one: with a count of 1 the second reply would
    // already show the real height.
    for (int i = 0; i < 3; ++i)
    {
      ASSERT_TRUE(n.client.json<COMMAND_RPC_GET_INFO>("/get_info", req, res));
      EXPECT_EQ(res.height, 7u);
    }
    n.client.control("reset");
    ASSERT_TRUE(n.client.json<COMMAND_RPC_GET_INFO>("/get_info", req, res));
    // The real height is back: genesis and the 4 blocks mined at the start.
    EXPECT_EQ(res.height, 5u);
  }

  TEST_P(test_node_control_chains, call_log_lists_each_daemon_call_in_order)
  {
    node_with_blocks n{GetParam()};
    // The log must hold exactly the three calls that follow, which also shows that the control
    // calls themselves are not listed.
    n.client.control("clear_call_log");
    COMMAND_RPC_GET_INFO::request req{};
    COMMAND_RPC_GET_INFO::response res{};
    ASSERT_TRUE(n.client.json<COMMAND_RPC_GET_INFO>("/get_info", req, res));
    ASSERT_TRUE(n.client.rpc<COMMAND_RPC_GET_INFO>("get_info", req, res));
    // A 404 is still a reply, so the pointer is not null, and a call to an unknown path must be
    // logged like the others.
    ASSERT_NE(n.client.post("/nowhere", "{}"), nullptr);

    const auto log = n.client.control<ctl::call_log_result>("get_call_log");
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0].path, "/get_info");
    EXPECT_EQ(log.calls[0].method, "");
    EXPECT_EQ(log.calls[0].http_status, 200u);
    EXPECT_EQ(log.calls[0].rpc_status, "OK");
    EXPECT_EQ(log.calls[1].path, "/json_rpc");
    EXPECT_EQ(log.calls[1].method, "get_info");
    EXPECT_EQ(log.calls[2].path, "/nowhere");
    EXPECT_EQ(log.calls[2].http_status, 404u);
    // Only the order of the sequence numbers is checked, so the count may start anywhere.
    EXPECT_LT(log.calls[0].seq, log.calls[1].seq);
    EXPECT_LT(log.calls[1].seq, log.calls[2].seq);
  }

  // A refusal reaches the test as a std::runtime_error thrown by the client. Each request breaks
  // one rule, and the chain is looked at once more at the end.
  TEST_P(test_node_control_chains, bad_control_requests_are_refused_with_the_reason)
  {
    node_with_blocks n{GetParam()};
    struct case_t
    {
      const char *name;
      std::function<void()> call;
    } cases[] = {
      {"unknown method", [&] { n.client.control("no_such_control"); }},
      {"mine to no address", [&] { n.client.control("mine", ctl::mine_params{}); }},
      {"pop the genesis block", [&] {
         ctl::pop_params p{};
         // The chain has 5 blocks, so taking off 100 would go past genesis.
         p.count = 100;
         n.client.control("pop", p);
       }},
      {"unknown fault kind", [&] {
         ctl::rule_params r = rule("/get_info");
         r.kind = "explode";
         n.client.control("fail", r);
       }},
      {"rule without a path", [&] {
         ctl::rule_params r = rule("");
         // The kind is a valid one, which leaves the empty path as the reason for the refusal.
         r.kind = "busy";
         n.client.control("fail", r);
       }},
      {"override without a value", [&] { n.client.control("override", rule("/get_info")); }},
      {"hold a hash that is no hex", [&] {
         ctl::pool_tx_params p{};
         p.tx_hash = "xyz";
         n.client.control("hold_tx", p);
       }},
      {"add a transaction that is no hex", [&] {
         ctl::add_tx_params p{};
         // Two characters make a whole byte by length, so it is the letter g that makes this bad
         // hex.
         p.tx_as_hex = "0g";
         n.client.control("add_tx", p);
       }},
      {"unknown reply form", [&] {
         ctl::tx_reply_form_params p{};
         p.form = "sideways";
         n.client.control("set_tx_reply_form", p);
       }},
    };
    for (case_t &c : cases)
      EXPECT_THROW(c.call(), std::runtime_error) << c.name;
    // Height 4 is the top block made at the start; a full id of 64 digits there shows that the
    // refused pop removed nothing.
    EXPECT_EQ(n.block_id(4).size(), 64u) << "the chain is unchanged";
  }

  TEST(test_node_control, a_main_network_node_mints_to_its_own_addresses)
  {
    // Started with options of its own and without mining, so the chain holds genesis alone and the
    // minted block will be at height 1.
    node_process node({"--chain", "memory", "--network", "main", "--major-version", "3"});
    node_client client{node};
    COMMAND_RPC_GET_INFO::request ireq{};
    COMMAND_RPC_GET_INFO::response ires{};
    ASSERT_TRUE(client.json<COMMAND_RPC_GET_INFO>("/get_info", ireq, ires));
    EXPECT_EQ(ires.nettype, "mainnet");
    EXPECT_TRUE(ires.mainnet);
    EXPECT_FALSE(ires.testnet);

    // The chain starts at the main network's genesis block.
    const network_config &cfg = get_config(MAINNET);
    // Built here from the network's configuration, so the node's first block is compared with a
    // value that did not come from the node.
    block genesis;
    ASSERT_TRUE(generate_genesis_block(genesis, cfg.genesis_tx, cfg.genesis_nonce));
    ctl::block_id_params zero{};
    EXPECT_EQ(client.control<ctl::block_id_result>("get_block_id", zero).block_id,
              larch::to_hex::string(larch::as_byte_span(get_block_hash_value(genesis))));

    account_base owner;
    owner.generate();
    ctl::mint_params p{};
    p.amounts = {1000, 2000};
    // The same keys encoded for another network: only the address form is wrong, and the next call
    // succeeds with the right one.
    p.address = owner.get_public_address_str(TESTNET);
    EXPECT_THROW(client.control<ctl::chain_result>("mint", p), std::runtime_error) << "a test network address";
    p.address = owner.get_public_address_str(MAINNET);
    const auto minted = client.control<ctl::chain_result>("mint", p);
    // Genesis and the minted block. A height of 2 also shows that the refused call before it added
    // nothing.
    EXPECT_EQ(minted.height, 2u);
    ASSERT_EQ(minted.block_ids.size(), 1u);
    EXPECT_EQ(minted.top_block_id, minted.block_ids[0]);
    // The address is still the accepted one, so the missing amounts are all that can be refused.
    p.amounts.clear();
    EXPECT_THROW(client.control<ctl::chain_result>("mint", p), std::runtime_error) << "no amount";

    COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
    COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
    req.heights = {1};
    ASSERT_TRUE(client.bin<COMMAND_RPC_GET_BLOCKS_BY_HEIGHT>("/getblocks_by_height.bin", req, res));
    ASSERT_EQ(res.blocks.size(), 1u);
    block bl;
    ASSERT_TRUE(parse_and_validate_block_from_blob(blobdata_ref(res.blocks[0].block.data(), res.blocks[0].block.size()), bl));
    // The node was started at major version 3, and the coinbase is expected as a version 1
    // transaction with one output for each requested amount, in the order given.
    EXPECT_EQ(bl.miner_tx.version, 1u);
    ASSERT_EQ(bl.miner_tx.vout.size(), 2u);
    EXPECT_EQ(bl.miner_tx.vout[0].amount, 1000u);
    EXPECT_EQ(bl.miner_tx.vout[1].amount, 2000u);
  }

  TEST(test_node_control, a_network_the_node_does_not_know_is_refused)
  {
    // "mainnet" is how get_info reports the network, but the option takes "main". An empty name is
    // refused too and does not fall back to a default; both show up as a throw from the
    // constructor.
    EXPECT_THROW(node_process({"--network", "mainnet"}), std::runtime_error);
    EXPECT_THROW(node_process({"--network", ""}), std::runtime_error);
  }

  TEST_P(test_node_control_chains, pop_and_mine_change_the_block_id_at_the_split_height)
  {
    // Blocks 0 to 5; the top three are replaced, so the split is at 3.
    node_with_blocks n{GetParam(), 5};
    // Both ids have to be read before the pop, as the old block at height 3 is gone afterwards.
    const std::string before = n.block_id(3);
    const std::string kept = n.block_id(2);

    ctl::pop_params p{};
    p.count = 3;
    EXPECT_EQ(n.client.control<ctl::chain_result>("pop", p).height, 3u);
    // Another miner's address changes the coinbase, so the new block at height 3 cannot have the
    // id of the old one.
    account_base other;
    other.generate();
    const auto after = n.mine(3, &other);
    EXPECT_EQ(after.height, 6u);
    EXPECT_EQ(after.block_ids.size(), 3u);

    EXPECT_NE(n.block_id(3), before);
    EXPECT_EQ(n.block_id(2), kept);

    // The wallet sees the new branch from the split point on.
    COMMAND_RPC_GET_HASHES_FAST::request req{};
    // Knowing only genesis, the wallet is sent the ids from height 0 on, so the index in the reply
    // is the height: entry 3 is the first replaced block.
    req.block_ids.push_back(n.genesis());
    COMMAND_RPC_GET_HASHES_FAST::response res{};
    ASSERT_TRUE(n.client.bin<COMMAND_RPC_GET_HASHES_FAST>("/gethashes.bin", req, res));
    ASSERT_EQ(res.m_block_ids.size(), 6u);
    EXPECT_EQ(larch::to_hex::string(larch::as_byte_span(res.m_block_ids[3])), n.block_id(3));
  }
}
}  // namespace control_test
}
