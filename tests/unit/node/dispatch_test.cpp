// Every daemon call of the wallet, made by the project's own client against a
// test_node process and loaded into its reply structure; and requests the
// client would never send, written byte for byte on a raw socket, each of
// which must get an error reply without costing the next good request its
// answer.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "byte_slice.h"
#include "chain.h"
#include "chain_kinds.h"
#include "cryptonote_basic/account.h"
#include "common/temp_folder.h"
#include "dispatch.h"
#include "fixture_file.h"
#include "hex.h"
#include "node_process.h"
#include "platform/process.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/portable_storage_template_helper.h"

namespace
{
namespace dispatch_test
{
namespace
{
  using namespace node_test;
  using namespace cryptonote;
  namespace ctl = test_node::control_rpc;

  // Genesis adds one more block, so the chains built here have height 7 and a top block at height
  // 6. The checks below derive their counts from this value.
  constexpr std::uint64_t mined = 6;

  // Turns the 64 hex digits of a block id into the 32 raw bytes that the binary requests carry.
  crypto::hash hash_from(const std::string &text)
  {
    crypto::hash h{};
    larch::from_hex::to_buffer(larch::as_mut_byte_span(h), larch::strspan<char>(text));
    return h;
  }

  // A node on `kind` with `mined` blocks above genesis, all paying one fresh
  // account.
  struct mined_node
  {
    // The member initialisers start the node and its client before the body runs, so the body can
    // already send control calls. It mines first, to a key made on the spot, then asks for block
    // 0's id, which later requests give as the one block the client already has.
    explicit mined_node(const chain_kind &kind) : kind(kind), node(kind.with())
    {
      miner.generate();
      ctl::mine_params p{};
      p.count = mined;
      p.address = miner.get_public_address_str(kind.nettype);
      const auto r = client.control<ctl::chain_result>("mine", p);
      height = r.height;
      ctl::block_id_params g{};
      g.height = 0;
      genesis = hash_from(client.control<ctl::block_id_result>("get_block_id", g).block_id);
    }

    // Declaration order matters: the client is built from the node, so it must come after it, and
    // members are destroyed in reverse, so the client goes first.
    chain_kind kind;
    node_process node;
    node_client client{node};
    account_base miner;
    // Taken from the reply to "mine". It counts blocks with genesis included, so it is one more
    // than the top block's height. It is read once and does not follow later changes to the chain.
    std::uint64_t height = 0;
    crypto::hash genesis{};
  };

  // Tests the status field inside the reply, which is separate from the bool the client's call
  // returns. A daemon can answer a request properly and still refuse it, so most cases check both.
  template<class R>
  bool ok(const R &res)
  {
    return res.status == CORE_RPC_STATUS_OK;
  }

  // The chain under test comes from GetParam(), and each test builds its own mined_node from it,
  // so blocks mined in one test do not show up in another.
  class test_node_dispatch_chains : public testing::TestWithParam<chain_kind>
  {
  };
  NODE_TEST_ON_EACH_CHAIN(test_node_dispatch_chains);

  // Runs a table of calls in order, then holds the node's own call log against the lists of paths
  // and methods its dispatcher serves. A path or method added to the dispatcher therefore needs a
  // case in this table, or the loops at the end fail.
  TEST_P(test_node_dispatch_chains, every_daemon_call_is_answered_and_loads)
  {
    mined_node n{GetParam()};
    // Many cases compare a reply with n.height, so there is no point going on if the chain did not
    // reach height 7.
    ASSERT_EQ(n.height, mined + 1);
    node_client &c = n.client;

    // The lambdas capture n and c by reference and run later, in the loop below. Order counts for
    // the mining calls: start, status, stop. Cases after them still compare heights with n.height,
    // so they hold only while /start_mining adds no block to the chain.
    struct case_t
    {
      const char *name;
      std::function<bool()> call;
    } cases[] = {
      {"/getblocks.bin", [&] {
         COMMAND_RPC_GET_BLOCKS_FAST::request req{};
         // With genesis as the only known block, the reply must start at height 0 and carry the
         // whole chain: 7 blocks and 7 entries of output indices.
         req.block_ids.push_back(n.genesis);
         COMMAND_RPC_GET_BLOCKS_FAST::response res{};
         return c.bin<COMMAND_RPC_GET_BLOCKS_FAST>("/getblocks.bin", req, res) && ok(res) &&
                res.blocks.size() == n.height && res.output_indices.size() == res.blocks.size() &&
                res.start_height == 0 && res.current_height == n.height;
       }},
      {"/getblocks.bin with the pool", [&] {
         COMMAND_RPC_GET_BLOCKS_FAST::request req{};
         req.block_ids.push_back(n.genesis);
         req.requested_info = 1;
         COMMAND_RPC_GET_BLOCKS_FAST::response res{};
         return c.bin<COMMAND_RPC_GET_BLOCKS_FAST>("/getblocks.bin", req, res) && ok(res) && res.daemon_time != 0;
       }},
      {"/gethashes.bin", [&] {
         COMMAND_RPC_GET_HASHES_FAST::request req{};
         // The id the client already knows comes back as the first of the 7, because the list
         // starts at the shared block and not after it.
         req.block_ids.push_back(n.genesis);
         COMMAND_RPC_GET_HASHES_FAST::response res{};
         return c.bin<COMMAND_RPC_GET_HASHES_FAST>("/gethashes.bin", req, res) && ok(res) &&
                res.m_block_ids.size() == n.height && res.m_block_ids.front() == n.genesis;
       }},
      {"/getblocks_by_height.bin", [&] {
         COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
         // The heights are neither adjacent nor ascending, so the node has to serve them as a list
         // and not as a range.
         req.heights = {2, 0};
         COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
         return c.bin<COMMAND_RPC_GET_BLOCKS_BY_HEIGHT>("/getblocks_by_height.bin", req, res) && ok(res) &&
                res.blocks.size() == 2;
       }},
      {"/get_outs.bin", [&] {
         COMMAND_RPC_GET_OUTPUTS_BIN::request req{};
         // Each pair is an amount and an index within that amount. Outputs 0 and 1 of amount 0
         // exist because the mined blocks' rewards are counted under amount 0, as the histogram
         // case below shows.
         req.outputs = {{0, 0}, {0, 1}};
         req.get_txid = true;
         COMMAND_RPC_GET_OUTPUTS_BIN::response res{};
         return c.bin<COMMAND_RPC_GET_OUTPUTS_BIN>("/get_outs.bin", req, res) && ok(res) && res.outs.size() == 2;
       }},
      {"/get_output_distribution.bin", [&] {
         COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request req{};
         req.amounts = {0};
         req.binary = true;
         // Binary and compressed together ask for the packed form of the distribution. A non-empty
         // vector in the reply shows that the client could unpack it.
         req.compress = true;
         COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response res{};
         return c.bin<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION>("/get_output_distribution.bin", req, res) && ok(res) &&
                res.distributions.size() == 1 && !res.distributions[0].distribution.empty();
       }},
      {"/get_info", [&] {
         COMMAND_RPC_GET_INFO::request req{};
         COMMAND_RPC_GET_INFO::response res{};
         return c.json<COMMAND_RPC_GET_INFO>("/get_info", req, res) && ok(res) && res.height == n.height &&
                res.nettype == n.kind.nettype_name;
       }},
      {"/gettransactions", [&] {
         // The account's transactions are not known beforehand, so the hash of block 1's miner
         // transaction is fetched from its header first.
         COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request hreq{};
         hreq.height = 1;
         COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response hres{};
         if (!c.rpc<COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>("getblockheaderbyheight", hreq, hres))
           return false;
         COMMAND_RPC_GET_TRANSACTIONS::request req{};
         // One hash that exists and one of all zeros that does not: the reply must put the first
         // in txs and the second in missed_tx, one entry each.
         req.txs_hashes = {hres.block_header.miner_tx_hash, std::string(64, '0')};
         COMMAND_RPC_GET_TRANSACTIONS::response res{};
         return c.json<COMMAND_RPC_GET_TRANSACTIONS>("/gettransactions", req, res) && ok(res) &&
                res.txs.size() == 1 && res.missed_tx.size() == 1 && !res.txs[0].as_hex.empty();
       }},
      {"/is_key_image_spent", [&] {
         COMMAND_RPC_IS_KEY_IMAGE_SPENT::request req{};
         // A made-up key image that nothing on this chain has spent, so the one status returned
         // must be 0, unspent.
         req.key_images = {std::string(64, '1')};
         COMMAND_RPC_IS_KEY_IMAGE_SPENT::response res{};
         return c.json<COMMAND_RPC_IS_KEY_IMAGE_SPENT>("/is_key_image_spent", req, res) && ok(res) &&
                res.spent_status == std::vector<int>{0};
       }},
      {"/get_transaction_pool_hashes.bin", [&] {
         COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request req{};
         COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res{};
         // This call goes through the JSON client although its path ends in .bin. The suffix does
         // not tell which encoding a path takes.
         return c.json<COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN>("/get_transaction_pool_hashes.bin", req, res) &&
                ok(res) && res.tx_hashes.empty();
       }},
      {"/sendrawtransaction refuses a blob that is no transaction", [&] {
         COMMAND_RPC_SEND_RAW_TX::request req{};
         // A single zero byte. The call itself must succeed and the reply must load; the refusal
         // shows only in a status that is neither OK nor empty.
         req.tx_as_hex = "00";
         req.do_sanity_checks = true;
         COMMAND_RPC_SEND_RAW_TX::response res{};
         return c.json<COMMAND_RPC_SEND_RAW_TX>("/sendrawtransaction", req, res) && !ok(res) && !res.status.empty();
       }},
      {"/start_mining", [&] {
         COMMAND_RPC_START_MINING::request req{};
         // The address has to be written for the node's own network, since the network is encoded
         // in the address text.
         req.miner_address = n.miner.get_public_address_str(n.kind.nettype);
         req.threads_count = 1;
         COMMAND_RPC_START_MINING::response res{};
         return c.json<COMMAND_RPC_START_MINING>("/start_mining", req, res) && ok(res);
       }},
      {"/mining_status", [&] {
         COMMAND_RPC_MINING_STATUS::request req{};
         COMMAND_RPC_MINING_STATUS::response res{};
         return c.json<COMMAND_RPC_MINING_STATUS>("/mining_status", req, res) && ok(res);
       }},
      {"/stop_mining", [&] {
         COMMAND_RPC_STOP_MINING::request req{};
         COMMAND_RPC_STOP_MINING::response res{};
         return c.json<COMMAND_RPC_STOP_MINING>("/stop_mining", req, res) && ok(res);
       }},
      {"/save_bc", [&] {
         COMMAND_RPC_SAVE_BC::request req{};
         COMMAND_RPC_SAVE_BC::response res{};
         return c.json<COMMAND_RPC_SAVE_BC>("/save_bc", req, res) && ok(res);
       }},
      {"/get_public_nodes", [&] {
         COMMAND_RPC_GET_PUBLIC_NODES::request req{};
         req.white = true;
         COMMAND_RPC_GET_PUBLIC_NODES::response res{};
         return c.json<COMMAND_RPC_GET_PUBLIC_NODES>("/get_public_nodes", req, res) && ok(res) &&
                res.white.empty() && res.gray.empty();
       }},
      {"get_info", [&] {
         // The same request and reply structures as "/get_info" above, this time as a JSON-RPC
         // method. The log check at the end treats the two as separate entries, so both cases are
         // needed.
         COMMAND_RPC_GET_INFO::request req{};
         COMMAND_RPC_GET_INFO::response res{};
         return c.rpc<COMMAND_RPC_GET_INFO>("get_info", req, res) && ok(res) && res.height == n.height;
       }},
      {"get_version", [&] {
         COMMAND_RPC_GET_VERSION::request req{};
         COMMAND_RPC_GET_VERSION::response res{};
         return c.rpc<COMMAND_RPC_GET_VERSION>("get_version", req, res) && ok(res) && res.version == 0x3000c &&
                !res.hard_forks.empty() && res.hard_forks.back().hf_version == 16;
       }},
      {"hard_fork_info", [&] {
         COMMAND_RPC_HARD_FORK_INFO::request req{};
         req.version = 16;
         COMMAND_RPC_HARD_FORK_INFO::response res{};
         // Version 16 is in force from the first block above genesis, which agrees with the major
         // version that the getblockheaderbyheight case expects of block 1.
         return c.rpc<COMMAND_RPC_HARD_FORK_INFO>("hard_fork_info", req, res) && ok(res) && res.version == 16 &&
                res.earliest_height == 1;
       }},
      {"get_fee_estimate", [&] {
         COMMAND_RPC_GET_BASE_FEE_ESTIMATE::request req{};
         COMMAND_RPC_GET_BASE_FEE_ESTIMATE::response res{};
         return c.rpc<COMMAND_RPC_GET_BASE_FEE_ESTIMATE>("get_fee_estimate", req, res) && ok(res) && res.fee != 0;
       }},
      {"get_output_histogram", [&] {
         COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request req{};
         req.amounts = {0};
         COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response res{};
         // One output for each mined block: 7 - 1 = 6. The genesis block's output is not counted
         // under amount 0.
         return c.rpc<COMMAND_RPC_GET_OUTPUT_HISTOGRAM>("get_output_histogram", req, res) && ok(res) &&
                res.histogram.size() == 1 && res.histogram[0].total_instances == n.height - 1;
       }},
      {"get_output_distribution", [&] {
         COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request req{};
         req.amounts = {0};
         // The same call as the .bin case, but in JSON and with running totals, so the plain form
         // of the distribution is loaded as well.
         req.cumulative = true;
         COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response res{};
         return c.rpc<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION>("get_output_distribution", req, res) && ok(res) &&
                res.distributions.size() == 1 && !res.distributions[0].distribution.empty();
       }},
      {"get_txpool_backlog", [&] {
         COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG::request req{};
         COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG::response res{};
         return c.rpc<COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG>("get_txpool_backlog", req, res) && ok(res) &&
                res.backlog.empty();
       }},
      {"getblockheaderbyheight", [&] {
         COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request req{};
         req.height = 1;
         COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response res{};
         return c.rpc<COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>("getblockheaderbyheight", req, res) && ok(res) &&
                res.block_header.height == 1 && res.block_header.major_version == 16;
       }},
      {"getblockheadersrange", [&] {
         COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::request req{};
         req.start_height = 1;
         // Both ends of the range are included, so 1 to 6 gives 6 headers, with genesis left out.
         req.end_height = mined;
         COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::response res{};
         return c.rpc<COMMAND_RPC_GET_BLOCK_HEADERS_RANGE>("getblockheadersrange", req, res) && ok(res) &&
                res.headers.size() == mined;
       }},
      {"rpc_access_info", [&] {
         COMMAND_RPC_ACCESS_INFO::request req{};
         COMMAND_RPC_ACCESS_INFO::response res{};
         return c.rpc<COMMAND_RPC_ACCESS_INFO>("rpc_access_info", req, res) && ok(res) &&
                res.credits_per_hash_found == 0 && res.height == n.height;
       }},
      {"rpc_access_submit_nonce", [&] {
         COMMAND_RPC_ACCESS_SUBMIT_NONCE::request req{};
         COMMAND_RPC_ACCESS_SUBMIT_NONCE::response res{};
         return c.rpc<COMMAND_RPC_ACCESS_SUBMIT_NONCE>("rpc_access_submit_nonce", req, res) && ok(res);
       }},
    };
    // EXPECT and not ASSERT, so a failing call is reported by name and the rest still run. The log
    // check below needs them all to have been sent.
    for (case_t &k : cases)
      EXPECT_TRUE(k.call()) << k.name;

    // Each path and method the node serves was called above.
    const auto log = c.control<ctl::call_log_result>("get_call_log");
    // One name for each logged call: the method for a JSON-RPC call, otherwise the path. A
    // get_info sent through "/json_rpc" is listed as "get_info", and one sent to its own path as
    // "/get_info".
    std::vector<std::string> seen;
    for (const auto &call : log.calls)
      seen.push_back(call.method.empty() ? call.path : call.method);
    for (const std::string &p : test_node::dispatcher::paths())
    {
      // Calls to "/json_rpc" are listed under their method names, so the path itself would not be
      // found in seen. The methods loop below covers it.
      if (p != "/json_rpc")
      {
        EXPECT_NE(std::find(seen.begin(), seen.end(), p), seen.end()) << p;
      }
    }
    for (const std::string &m : test_node::dispatcher::json_rpc_methods())
      EXPECT_NE(std::find(seen.begin(), seen.end(), m), seen.end()) << m;
  }

  TEST_P(test_node_dispatch_chains, a_chain_refusal_in_json_rpc_is_an_error_object)
  {
    mined_node n{GetParam()};
    COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request req{};
    // The top block is at height 6, so 17 is well past the end of the chain. The request is well
    // formed, and the refusal comes from the chain and not from parsing.
    req.height = n.height + 10;
    COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response res{};
    larch::json_rpc::error error{};
    // This overload also hands back the error object, so the test can tell the chain's refusal
    // from a failed connection, which would return false too.
    EXPECT_FALSE(n.client.rpc<COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>("getblockheaderbyheight", req, res, error));
    EXPECT_EQ(error.code, test_node::json_rpc_refused);
    EXPECT_FALSE(error.message.empty());
  }

  // The chain's top and pool as a node serves them, to hold against the
  // fixture's manifest.
  struct served
  {
    std::uint64_t height = 0;
    std::string top;
    std::vector<std::string> pool; // sorted
  };

  // Failures here are EXPECTs, so a call that fails is reported and the defaults are returned:
  // height 0 and empty strings, which then fail the caller's comparisons as well.
  served what_is_served(node_client &client)
  {
    served s;
    COMMAND_RPC_GET_INFO::request req{};
    COMMAND_RPC_GET_INFO::response res{};
    EXPECT_TRUE(client.json<COMMAND_RPC_GET_INFO>("/get_info", req, res));
    s.height = res.height;
    s.top = res.top_block_hash;
    COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request preq{};
    COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response pres{};
    EXPECT_TRUE(
      client.json<COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN>("/get_transaction_pool_hashes.bin", preq, pres));
    // The reply holds raw hashes while the manifest lists ids as text, so they are converted to
    // hex before comparing.
    for (const crypto::hash &h : pres.tx_hashes)
      s.pool.push_back(larch::to_hex::string(larch::as_byte_span(h)));
    // The order in which a node lists its pool is not under test. Sorting both sides makes the
    // comparison one of contents alone.
    std::sort(s.pool.begin(), s.pool.end());
    return s;
  }

  // One made fixture served every way a node takes it: by the core from its
  // prepared store (the default), by the core from the chain file alone, by
  // the core into a given data folder, and by the in-memory chain of the
  // main network, whose genesis block the core's chain grows.
  TEST(test_node_dispatch, serves_the_chain_and_pool_of_a_made_fixture)
  {
    common_test::temp_folder dir;
    const std::string folder = dir.path("fixture");
    std::string out;
    // Starts at a value that is not success, so only an exit code really reported as 0 passes the
    // check below.
    int code = -1;
    // The argument list starts with the program's own name, as argv[0]. The seed is fixed at 3,
    // and the program's output is kept to explain a failure.
    ASSERT_TRUE(platform::run_with_pipes(corvan_test::bin_dir() + "/make_fixture",
                                         {"make_fixture", "--out", folder, "--seed", "3"}, {}, "", out, code));
    ASSERT_EQ(code, 0) << out;
    test_node::fixture_manifest manifest{};
    std::string error;
    ASSERT_TRUE(test_node::load_manifest(folder + "/" + test_node::fixture_manifest_name, manifest, error)) << error;
    EXPECT_EQ(manifest.nettype, "mainnet");
    // With an empty pool the comparisons of pool contents below would hold without showing
    // anything.
    ASSERT_FALSE(manifest.pool_txids.empty());
    std::vector<std::string> expected_pool = manifest.pool_txids;
    std::sort(expected_pool.begin(), expected_pool.end());

    // The same files without the store.
    const std::string bare = dir.path("bare");
    std::filesystem::create_directories(bare);
    for (const char *name : {test_node::fixture_chain_name, test_node::fixture_manifest_name})
      std::filesystem::copy(folder + "/" + name, bare + "/" + name);

    // The third case also prepares a later step: it fills the "data" folder, which is opened again
    // further down without any fixture.
    const struct case_t
    {
      const char *name;
      std::vector<std::string> options;
    } cases[] = {
      {"core from the prepared store", {"--fixture", folder}},
      {"core from the chain file", {"--chain", "core", "--fixture", bare}},
      {"core into a given data folder", {"--fixture", folder, "--data-dir", dir.path("data")}},
      {"in-memory chain of the main network", {"--chain", "memory", "--network", "main", "--fixture", folder}},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      // Node and client live for one iteration, so each case talks to a process of its own.
      node_process node{c.options};
      node_client client{node};
      const served s = what_is_served(client);
      EXPECT_EQ(s.height, manifest.height);
      EXPECT_EQ(s.top, manifest.top_block_id);
      EXPECT_EQ(s.pool, expected_pool);
    }

    // The node wrote its own copy: a block it mines is not in the
    // fixture's store, and the given folder keeps the chain it was given.
    {
      node_process node{{"--fixture", folder}};
      node_client client{node};
      cryptonote::account_base miner;
      miner.generate();
      ctl::mine_params p{};
      p.count = 1;
      p.address = miner.get_public_address_str(MAINNET);
      // Confirms that the block really was added. Without this, the unchanged top seen by the next
      // node would prove nothing about the fixture's store.
      EXPECT_EQ(client.control<ctl::chain_result>("mine", p).height, manifest.height + 1);
    }
    {
      // A second node on the same fixture folder must still report the manifest's top block, not
      // the one just mined.
      node_process node{{"--fixture", folder}};
      node_client client{node};
      EXPECT_EQ(what_is_served(client).top, manifest.top_block_id);
    }
    {
      // Started from the data folder alone, so the chain it serves can only be what the third case
      // left there.
      node_process node{{"--data-dir", dir.path("data")}};
      node_client client{node};
      EXPECT_EQ(what_is_served(client).top, manifest.top_block_id);
    }

    // A node that cannot start shows up as an exception from the constructor of node_process, so
    // no client is needed to see the refusal.
    EXPECT_THROW(node_process({"--fixture", dir.path("missing")}), std::runtime_error);
    // A main-network fixture does not grow the test network's genesis block.
    EXPECT_THROW(node_process({"--chain", "memory", "--fixture", folder}), std::runtime_error);
  }

  // A fixture made on the test network, as fixtures once were: the core's
  // chain grows the main network's genesis block and refuses it.
  TEST(test_node_dispatch, a_test_network_fixture_is_refused_by_the_core)
  {
    common_test::temp_folder dir;
    test_node::chain_options testnet{};
    testnet.nettype = TESTNET;
    // This chain is built inside the test process, with no node involved. Its blocks are exported
    // to a chain file that real nodes are then started on.
    auto memory = test_node::make_memory_chain(testnet);
    account_base miner;
    miner.generate();
    std::vector<crypto::hash> ids;
    std::string error;
    ASSERT_TRUE(memory->mine(3, miner.get_keys().m_account_address, false, ids, error)) << error;
    test_node::fixture_chain_file file;
    ASSERT_TRUE(test_node::export_chain(*memory, {}, file, error)) << error;
    // Only the chain file is written, with no manifest and no prepared store, so the nodes below
    // have to read the blocks from it.
    ASSERT_TRUE(test_node::save_chain_file(file, dir.path(test_node::fixture_chain_name), error)) << error;

    // The reason goes to standard error, which the shell joins to the output.
    std::string said;
    int code = -1;
    // The shell takes the two arguments after the script as $0 and $1, so the paths need no
    // quoting inside the script text. Because of exec the node replaces the shell, and the exit
    // code read here is the node's own.
    ASSERT_TRUE(platform::run_with_pipes(
      "/bin/sh", {"sh", "-c", "exec \"$0\" --fixture \"$1\" 2>&1", corvan_test::bin_dir() + "/test_node", dir.root()},
      {}, "", said, code));
    EXPECT_EQ(code, 1) << said;
    EXPECT_NE(said.find("grows the test network's genesis block, this node's chain the main network's"),
              std::string::npos)
      << said;
    // The refusal must come before the node opens its port, so the line that announces listening
    // may not appear.
    EXPECT_EQ(said.find("listening"), std::string::npos) << said;
    EXPECT_THROW(node_process({"--chain", "memory", "--network", "main", "--fixture", dir.root()}),
                 std::runtime_error);
    // The same file on the network it was made for. This shows that the refusals above were about
    // the genesis block and not about a damaged file.
    node_process node{{"--chain", "memory", "--network", "test", "--fixture", dir.root()}};
    node_client client{node};
    // Three mined blocks and genesis.
    EXPECT_EQ(what_is_served(client).height, 4u);
  }

  // ---- malformed requests ----------------------------------------------

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = boost::beast::http;

  struct raw_reply
  {
    unsigned status = 0;
    std::string body;
    bool closed = false; // the node closed the connection after the reply
  };

  // One connection, written byte for byte, read with Beast's parser: an
  // independent reader of the node's replies.
  class raw_connection
  {
  public:
    // Connects at once. This overload of connect throws on failure, so a constructed object has an
    // open connection.
    explicit raw_connection(std::uint16_t port) : m_socket(m_io)
    {
      m_socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
      const timeval limit{10, 0};
      ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    // Writes the bytes as they stand and reads exactly one reply. Returns false if writing fails
    // or if no complete reply can be parsed. With an empty string nothing is sent and the call
    // just reads the next reply, which is how the second of two pipelined replies is collected.
    bool exchange(const std::string &bytes, raw_reply &reply)
    {
      beast::error_code ec;
      asio::write(m_socket, asio::buffer(bytes), ec);
      if (ec)
        return false;
      http::response_parser<http::string_body> parser;
      // Beast's own default limit for a response body is 8 MiB; this raises it to 64 MiB.
      parser.body_limit(64 * 1024 * 1024);
      // Beast may read past the end of this reply. The surplus stays in m_buffer, and the next
      // exchange starts with it.
      http::read(m_socket, m_buffer, parser, ec);
      if (ec)
        return false;
      reply.status = parser.get().result_int();
      reply.body = parser.get().body();
      // First what the reply's headers announce. Only if they announce a close is it confirmed by
      // reading, because a read on a connection that stays open would wait for data nobody sends.
      reply.closed = !parser.get().keep_alive();
      if (reply.closed)
      {
        char c = 0;
        m_socket.read_some(asio::buffer(&c, 1), ec);
        // The read must end in an end of file or a reset. A reset also counts as closed: TCP sends
        // one when a socket is closed with received bytes still unread, as can happen when the
        // node gives up partway through a request. If a byte arrives instead, closed becomes
        // false.
        reply.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
      }
      return true;
    }

  private:
    // Must be declared before the socket, which is constructed from it and has to be destroyed
    // before it.
    asio::io_context m_io;
    asio::ip::tcp::socket m_socket;
    // Kept for the life of the connection and not for one exchange, since bytes of a following
    // reply may already be in it.
    beast::flat_buffer m_buffer;
  };

  // The Content-Length always matches the body, so a request built here is sound as HTTP however
  // broken its body is. The node can find where it ends and keep the connection open. Text given
  // in extra must be whole header lines, each ending in \r\n.
  std::string post(const std::string &path, const std::string &body, const std::string &extra = "")
  {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Encodes the same request as the first case of the call table. The length is passed to the
  // string explicitly because the encoding can contain zero bytes.
  std::string binary_getblocks_request(const crypto::hash &genesis)
  {
    COMMAND_RPC_GET_BLOCKS_FAST::request req{};
    req.block_ids.push_back(genesis);
    larch::byte_slice bytes;
    EXPECT_TRUE(larch::serialization::store_t_to_binary(req, bytes, 1024));
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }

  // A well-formed binary storage in which start_height, a number in the getblocks request, is the
  // string "ten". Parsing it succeeds, and the error can only come from loading it into the
  // request structure.
  std::string binary_with_wrong_kind()
  {
    larch::serialization::portable_storage s;
    s.set_value("start_height", std::string{"ten"}, nullptr);
    larch::byte_slice bytes;
    EXPECT_TRUE(s.store_to_binary(bytes, 1024));
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }

  // Returns text and not a number, so a failed comparison shows what went wrong: "not JSON" for a
  // body that does not parse, "no error" for a reply without an error object, otherwise the code,
  // such as "-32602".
  std::string json_rpc_error_code(const std::string &body)
  {
    larch::serialization::portable_storage s;
    if (!s.load_from_json(body))
      return "not JSON";
    auto *error = s.open_section("error", nullptr);
    if (!error)
      return "no error";
    // Stays 0 if the error object has no code, which matches none of the expected codes.
    std::int64_t code = 0;
    s.get_value("code", code, error);
    return std::to_string(code);
  }

  TEST_P(test_node_dispatch_chains, malformed_requests_get_error_replies_and_the_next_request_is_answered)
  {
    mined_node n{GetParam()};
    const std::string good_blob = binary_getblocks_request(n.genesis);
    // Replaces the first eight bytes and keeps the rest, so the damage is confined to the header.
    // The literal contains no zero byte, which would have cut the string short.
    const std::string bad_signature = "\x01\x11\x01\x01\x01\x01\x02\x03" + good_blob.substr(8);

    // Errors inside JSON-RPC come with HTTP status 200 and a code in the body; other errors are
    // told by the HTTP status. The connection closes where the end of the request cannot be found,
    // as with a bad length, chunk size or request line, or where the announced body is too large
    // to take. When only the content is wrong, it stays open.
    struct case_t
    {
      const char *name;
      std::string request;
      unsigned status;
      std::string rpc_code; // for "/json_rpc": the error object's code
      bool closes;
    } cases[] = {
      {"bad signature header", post("/getblocks.bin", bad_signature), 400, "", false},
      {"truncated binary", post("/getblocks.bin", good_blob.substr(0, good_blob.size() - 9)), 400, "", false},
      {"empty binary", post("/get_outs.bin", ""), 400, "", false},
      {"binary field of the wrong kind", post("/getblocks.bin", binary_with_wrong_kind()), 400, "", false},
      {"JSON not an object", post("/get_info", "[1, 2, 3]"), 400, "", false},
      {"JSON not JSON", post("/gettransactions", "{\"txs_hashes\": ["), 400, "", false},
      {"JSON list of the wrong kind", post("/gettransactions", R"({"txs_hashes": [1, 2]})"), 400, "", false},
      {"JSON flag of the wrong kind", post("/gettransactions", R"({"decode_as_json": "yes"})"), 400, "", false},
      {"JSON-RPC params of the wrong kind",
       post("/json_rpc", R"({"jsonrpc": "2.0", "id": 0, "method": "getblockheaderbyheight", "params": {"height": "x"}})"),
       200, "-32602", false},
      {"JSON-RPC params not an object",
       post("/json_rpc", R"({"jsonrpc": "2.0", "id": 0, "method": "get_info", "params": [1]})"), 200, "-32602", false},
      {"envelope without method", post("/json_rpc", R"({"jsonrpc": "2.0", "id": 0, "params": {}})"), 200, "-32600",
       false},
      {"envelope with a numeric method", post("/json_rpc", R"({"jsonrpc": "2.0", "id": 0, "method": 7})"), 200,
       "-32600", false},
      {"envelope not JSON", post("/json_rpc", "{\"jsonrpc\""), 200, "-32700", false},
      {"unknown JSON-RPC method", post("/json_rpc", R"({"jsonrpc": "2.0", "id": 0, "method": "no_such_method"})"),
       200, "-32601", false},
      {"unknown path", post("/no_such_path", "{}"), 404, "", false},
      {"unknown HTTP method", "DELETE /get_info HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405, "", false},
      {"oversized Content-Length", "POST /get_info HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n{}", 413,
       "", true},
      {"bad chunk size",
       "POST /get_info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400, "",
       true},
      {"chunk size past 64 bits",
       "POST /get_info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n{}\r\n0\r\n\r\n",
       400, "", true},
      {"bad Content-Length", "POST /get_info HTTP/1.1\r\nHost: x\r\nContent-Length: 2x\r\n\r\n{}", 400, "", true},
      {"broken request line", "POST\r\n\r\n", 400, "", true},
    };
    const std::string good = post("/get_info", "{}");
    for (const case_t &c : cases)
    {
      // A new connection for each case, so bytes left over from one malformed request cannot
      // affect the next case.
      raw_connection conn{n.node.port()};
      raw_reply reply{};
      // Without a reply there is nothing to compare, so the test stops here and names the case.
      ASSERT_TRUE(conn.exchange(c.request, reply)) << c.name;
      EXPECT_EQ(reply.status, c.status) << c.name;
      // An empty code marks a case outside JSON-RPC, whose body is not examined.
      if (!c.rpc_code.empty())
      {
        EXPECT_EQ(json_rpc_error_code(reply.body), c.rpc_code) << c.name;
      }
      EXPECT_EQ(reply.closed, c.closes) << c.name;

      // The next good request: on the same connection when it stayed open,
      // else on a new one.
      raw_reply next{};
      if (c.closes)
      {
        raw_connection again{n.node.port()};
        ASSERT_TRUE(again.exchange(good, next)) << c.name;
      }
      else
      {
        // Using the same connection shows that the node consumed exactly the bad request. If it
        // had left part of the body unread, those bytes would be taken for the start of this one.
        ASSERT_TRUE(conn.exchange(good, next)) << c.name;
      }
      EXPECT_EQ(next.status, 200u) << c.name;
      // Status 200 alone is not enough, since JSON-RPC errors carry it too; the body must also
      // contain the daemon's OK status.
      EXPECT_NE(next.body.find("\"OK\""), std::string::npos) << c.name;
    }
  }

  TEST_P(test_node_dispatch_chains, chunked_and_pipelined_requests_are_answered_in_order)
  {
    mined_node n{GetParam()};
    raw_connection conn{n.node.port()};
    // Two chunks of one byte each, "{" and "}", then the closing chunk of size 0. The node has to
    // join them to get the body "{}".
    const std::string chunked = "POST /get_info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "1\r\n{\r\n1\r\n}\r\n0\r\n\r\n";
    const std::string version = post("/json_rpc", R"({"jsonrpc": "2.0", "id": 5, "method": "get_version"})");
    raw_reply first{}, second{};
    // Both requests go out in a single write, so the second is already on its way before the first
    // is answered. The node must keep the bytes that follow the first request's last chunk.
    ASSERT_TRUE(conn.exchange(chunked + version, first));
    EXPECT_EQ(first.status, 200u);
    // Each reply is recognised by a field belonging to its own call, so answers in the wrong order
    // would fail.
    EXPECT_NE(first.body.find("\"height\""), std::string::npos);
    // Sends nothing and reads the reply to the second request, which may already be in the
    // connection's buffer.
    ASSERT_TRUE(conn.exchange("", second));
    EXPECT_EQ(second.status, 200u);
    EXPECT_NE(second.body.find("\"hard_forks\""), std::string::npos);
    // The id must come back as it was sent. The text is matched literally, including the space
    // after the colon, so a change in how the node formats JSON would fail here.
    EXPECT_NE(second.body.find("\"id\": 5"), std::string::npos);
  }
}
}  // namespace dispatch_test
}
