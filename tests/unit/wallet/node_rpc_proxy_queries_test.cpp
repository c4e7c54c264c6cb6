/*
 * Drives a NodeRPCProxy against scripted daemon replies and checks what it returns, how many
 * exchanges that took and what it did to the credit state. A test builds a rig, sets the reply for
 * a method name or URI, calls the proxy and then counts the recorded calls. A count that did not
 * grow means a cache answered, so the tests move the height, the clock r.t or the stale mark, or
 * call invalidate(), to find what makes the proxy ask again. The queries return an optional error
 * text: empty is success, and on failure the tests expect the caller's outputs to be left alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log_records.h"
#include "hex.h"
#include "node_rpc_proxy_test_rig.h"
#include "span.h"
#include "wallet/node_rpc_proxy.h"

namespace node_rpc_proxy_queries_test
{
namespace
{
  using proxy_test::call_t;
  using proxy_test::json_body;
  using proxy_test::rig;
  using proxy_test::rpc_result;

  // Taking the records also empties the log, so each call reports only the errors logged since the
  // one before.
  std::vector<std::string> net_http_errors(common_test::log_records &logs)
  {
    std::vector<std::string> out;
    for (const common_test::record &r : logs.take())
      if (r.category == "net.http" && r.level == el::Level::Error)
        out.push_back(r.message);
    return out;
  }

  // A fee daemon whose answers carry a serial number, so a test can tell
  // which exchange a cached list came from.
  struct fee_daemon
  {
    // The handler captures this, so the object must stay in place for as long as the rig may call
    // it. Building a second one on the same rig replaces the first one's handler.
    explicit fee_daemon(rig &r, uint64_t initial_mask = 10000) : mask(initial_mask)
    {
      r.on("get_fee_estimate", [this](const call_t &c) {
        // Counting before the reply is built makes the first answer fee 1000 with list 1000, 1001,
        // the second 2000 with 2000, 2001. The serial is thus also the number of exchanges.
        ++serial;
        grace_asked.push_back(c.number("grace_blocks"));
        return rpc_result(R"({"status":"OK","fee":)" + std::to_string(serial * 1000) + R"(,"fees":[)" +
                          std::to_string(serial * 1000) + "," + std::to_string(serial * 1000 + 1) +
                          R"(],"quantization_mask":)" + std::to_string(mask) + "}");
      });
    }
    // Read when a reply is built, so a test can change it between two exchanges.
    uint64_t mask;
    uint64_t serial = 0;
    std::vector<uint64_t> grace_asked;
  };

  // Collects the many output arguments of get_rpc_payment_info. Everything starts at zero, false
  // or empty, so a value found later was written by the query.
  struct payment_terms
  {
    bool required = false;
    uint64_t credits = 0, diff = 0, per_hash = 0, height = 0, seed_height = 0;
    cryptonote::blobdata blob;
    crypto::hash seed{}, next_seed{};
    uint32_t cookie = 0;
  };

  boost::optional<std::string> ask_terms(rig &r, bool mining, payment_terms &out)
  {
    return r.proxy.get_rpc_payment_info(mining, out.required, out.credits, out.diff, out.per_hash, out.blob,
                                        out.height, out.seed_height, out.seed, out.next_seed, out.cookie);
  }

  std::string hex_of(const std::string &bytes) { return larch::to_hex::string(larch::strspan<uint8_t>(bytes)); }

  // The hex strings are inserted unchecked, which lets tests send malformed ones. The fixed
  // numbers (credits 5000, 5 per hash, height 321, seed height 256) are what the decoding test
  // compares with.
  std::string access_info(uint64_t diff, const std::string &blob_hex, const std::string &seed_hex = "",
                          const std::string &next_seed_hex = "", uint32_t cookie = 7)
  {
    return R"({"status":"OK","credits":5000,"diff":)" + std::to_string(diff) + R"(,"hashing_blob":")" + blob_hex +
           R"(","seed_hash":")" + seed_hex + R"(","next_seed_hash":")" + next_seed_hex +
           R"(","cookie":)" + std::to_string(cookie) +
           R"(,"credits_per_hash_found":5,"height":321,"seed_height":256})";
  }

  // 43 bytes, 86 hex digits: the shortest blob these tests see accepted, as 42 bytes are refused
  // below.
  const std::string blob43 = hex_of(std::string(43, '\x07'));
}

// ---------------------------------------------------------------- fees

TEST(node_rpc_proxy_fees, list_is_keyed_by_height_and_grace_blocks)
{
  rig r;
  // Gives the proxy a height of its own, so the fee queries need no get_info first.
  r.proxy.set_height(1000);
  fee_daemon d(r);
  std::vector<uint64_t> fees;

  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate_2021_scaling(10, fees));
  EXPECT_EQ(fees, (std::vector<uint64_t>{1000, 1001}));
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate_2021_scaling(10, fees));
  EXPECT_EQ(d.serial, 1u);

  // Same height, other grace blocks: half of the key differs, so the daemon is asked again and the
  // new list replaces the old one.
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate_2021_scaling(5, fees));
  EXPECT_EQ(fees, (std::vector<uint64_t>{2000, 2001}));
  EXPECT_EQ(d.grace_asked, (std::vector<uint64_t>{10, 5}));

  // The mask at the same height costs nothing.
  uint64_t mask = 0;
  ASSERT_FALSE(r.proxy.get_fee_quantization_mask(mask));
  EXPECT_EQ(mask, 10000u);
  EXPECT_EQ(d.serial, 2u);

  // At the next height the mask asks again with the cached grace blocks and
  // moves the height key; the list for those grace blocks then stays the
  // one fetched a height earlier.
  r.proxy.set_height(1001);
  d.mask = 100;
  ASSERT_FALSE(r.proxy.get_fee_quantization_mask(mask));
  EXPECT_EQ(mask, 100u);
  EXPECT_EQ(d.grace_asked, (std::vector<uint64_t>{10, 5, 5}));
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate_2021_scaling(5, fees));
  EXPECT_EQ(fees, (std::vector<uint64_t>{2000, 2001}));
  EXPECT_EQ(d.serial, 3u);

  // The single fee is the first entry of the cached list, 2000 here, and costs no exchange.
  uint64_t fee = 0;
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate(5, fee));
  EXPECT_EQ(fee, 2000u);
  EXPECT_EQ(d.serial, 3u);
}

TEST(node_rpc_proxy_fees, a_reply_without_a_list_gives_its_scalar_fee)
{
  rig r;
  r.proxy.set_height(7);
  // With an empty list the scalar is cached as a list of one, so both getters are served by this
  // single reply.
  r.answer("get_fee_estimate", R"({"status":"OK","fee":20000,"fees":[]})");
  std::vector<uint64_t> fees;
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate_2021_scaling(10, fees));
  EXPECT_EQ(fees, std::vector<uint64_t>{20000});
  uint64_t fee = 0;
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate(10, fee));
  EXPECT_EQ(fee, 20000u);
  EXPECT_EQ(r.count("get_fee_estimate"), 1u);
}

TEST(node_rpc_proxy_fees, a_zero_mask_is_stored_and_reported_as_1_on_every_call)
{
  common_test::log_records logs("net.http:DEBUG", {"net.http"});
  rig r;
  r.proxy.set_height(7);
  fee_daemon d(r, 0);
  std::vector<uint64_t> fees;
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate_2021_scaling(10, fees));
  // Drops what the fetch itself logged, so the loop counts only the records of the mask calls.
  logs.take();
  // The second pass logs the error again although no exchange took place: the cache still holds
  // the daemon's 0, and it is raised to 1 at each read.
  for (int i = 0; i < 2; ++i)
  {
    uint64_t mask = 0;
    ASSERT_FALSE(r.proxy.get_fee_quantization_mask(mask));
    EXPECT_EQ(mask, 1u);
    EXPECT_EQ(net_http_errors(logs), std::vector<std::string>{"Fee quantization mask is 0, forcing to 1"});
  }
  EXPECT_EQ(d.serial, 1u);
}

TEST(node_rpc_proxy_fees, invalidate_brings_the_mask_back_to_1)
{
  rig r;
  r.proxy.set_height(7);
  fee_daemon d(r, 0);
  std::vector<uint64_t> fees;
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate_2021_scaling(10, fees));
  r.proxy.invalidate();
  r.proxy.set_height(0); // the height the fee cache was reset to: no exchange
  uint64_t mask = 0;
  ASSERT_FALSE(r.proxy.get_fee_quantization_mask(mask));
  EXPECT_EQ(mask, 1u);
  // The one exchange is the fetch made before invalidate.
  EXPECT_EQ(d.serial, 1u);
}

TEST(node_rpc_proxy_fees, a_key_whose_list_was_never_fetched_asks_the_daemon)
{
  // The mask query moves the height key without fetching a list; the first
  // fee asked at that height and the cached grace blocks must still come
  // from the daemon.
  rig r;
  r.proxy.set_height(1000);
  fee_daemon d(r);
  uint64_t mask = 0, fee = 0;
  ASSERT_FALSE(r.proxy.get_fee_quantization_mask(mask));
  // No fee has been asked for yet, so the cached grace blocks are still at their initial 0.
  EXPECT_EQ(d.grace_asked, std::vector<uint64_t>{0});
  // Height 1000 and 0 grace blocks now both match the cached key, but the list is empty. An answer
  // taken from the key alone would have no fee to give; 2000 shows that a second exchange was
  // made.
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate(0, fee));
  EXPECT_EQ(fee, 2000u);
  EXPECT_EQ(d.serial, 2u);
}

TEST(node_rpc_proxy_fees, a_failed_fee_query_keeps_the_cache)
{
  rig r;
  r.proxy.set_height(1000);
  fee_daemon d(r);
  std::vector<uint64_t> fees;
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate_2021_scaling(10, fees));
  // Replaces the fee daemon's handler, so the query below, with grace blocks that miss the cache,
  // fails.
  r.answer("get_fee_estimate", R"({"status":"BUSY"})");
  const boost::optional<std::string> error = r.proxy.get_dynamic_base_fee_estimate_2021_scaling(5, fees);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "BUSY");
  // The caller's vector still holds the list of the earlier call.
  EXPECT_EQ(fees, (std::vector<uint64_t>{1000, 1001}));
  fee_daemon again(r);
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate_2021_scaling(10, fees));
  EXPECT_EQ(fees, (std::vector<uint64_t>{1000, 1001}));
  // The deciding check: the new daemon's first answer would also be 1000, 1001, so the values
  // alone could not tell the cache from a fresh exchange.
  EXPECT_EQ(again.serial, 0u);
}

TEST(node_rpc_proxy_fees, the_height_comes_first_and_its_failure_is_returned)
{
  rig r;
  // No set_height here, so the proxy has to learn the height from get_info, and that fails.
  r.answer("get_info", R"({"status":"BUSY"})");
  fee_daemon d(r);
  std::vector<uint64_t> fees;
  uint64_t mask = 0;
  const boost::optional<std::string> a = r.proxy.get_dynamic_base_fee_estimate_2021_scaling(10, fees);
  const boost::optional<std::string> b = r.proxy.get_fee_quantization_mask(mask);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "BUSY");
  EXPECT_EQ(*b, "BUSY");
  // The fee daemon is never reached: without a height there is no key to look up or store a fee
  // under.
  EXPECT_EQ(d.serial, 0u);
}

// ---------------------------------------------------------------- versions and forks

TEST(node_rpc_proxy_versions, rpc_version_and_forks_are_learned_once_with_the_heights)
{
  rig r;
  r.answer("get_version", R"({"status":"OK","version":196621,"current_height":500,"target_height":600,)"
                          R"("hard_forks":[{"hf_version":1,"height":1},{"hf_version":16,"height":450}]})");
  // Heights unlike the 500 and 600 of get_version, so each value tells which reply it came from.
  r.daemon_at(900, 901);
  uint32_t version = 0;
  // Starts with an entry the daemon does not send, to show that the list is replaced and not
  // appended to.
  std::vector<std::pair<uint8_t, uint64_t>> forks{{99, 99}};
  uint64_t height = 0, target = 0;
  ASSERT_FALSE(r.proxy.get_rpc_version(version, forks, height, target));
  EXPECT_EQ(version, 196621u);
  EXPECT_EQ(forks, (std::vector<std::pair<uint8_t, uint64_t>>{{1, 1}, {16, 450}}));
  EXPECT_EQ(height, 500u);
  EXPECT_EQ(target, 600u);
  // The heights in the version reply were fresh enough to answer with, so get_info was not needed.
  EXPECT_EQ(r.count("get_info"), 0u);

  // Cached: no version exchange, but the heights are still asked for, and
  // once stale they come from get_info.
  r.t += 30;
  ASSERT_FALSE(r.proxy.get_rpc_version(version, forks, height, target));
  EXPECT_EQ(r.count("get_version"), 1u);
  EXPECT_EQ(r.count("get_info"), 1u);
  EXPECT_EQ(height, 900u);
  EXPECT_EQ(target, 901u);

  // Forgets the version too, so the next call goes back to get_version.
  r.proxy.invalidate();
  ASSERT_FALSE(r.proxy.get_rpc_version(version, forks, height, target));
  EXPECT_EQ(r.count("get_version"), 2u);
}

TEST(node_rpc_proxy_versions, zero_heights_and_version_0_change_nothing_and_ask_again)
{
  rig r;
  r.answer("get_version", R"({"status":"OK","version":0,"current_height":0,"target_height":0})");
  r.daemon_at(70, 80);
  // Starts non-zero, so the 0 below must have been written by the query.
  uint32_t version = 5;
  std::vector<std::pair<uint8_t, uint64_t>> forks;
  uint64_t height = 0, target = 0;
  ASSERT_FALSE(r.proxy.get_rpc_version(version, forks, height, target));
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(height, 70u); // from get_info: the zero heights left the stamps at 0
  EXPECT_EQ(target, 80u);
  EXPECT_EQ(r.count("get_info"), 1u);
  ASSERT_FALSE(r.proxy.get_rpc_version(version, forks, height, target));
  // A version of 0 cannot be told from an empty cache, so the second call asks again.
  EXPECT_EQ(r.count("get_version"), 2u);
}

// A slot holding 0 counts as empty. An answer of 450 is therefore fetched once for three calls, an
// answer of 0 three times, while the largest 64-bit value is cached like any other.
TEST(node_rpc_proxy_versions, earliest_height_slots_cache_any_non_zero_answer)
{
  struct case_t
  {
    // Kept as text, so that it goes into the JSON digit for digit.
    const char *reply_height;
    uint64_t expected;
    size_t exchanges_for_three_calls;
  };
  const case_t cases[] = {
    {"450", 450, 1},
    {"18446744073709551615", 18446744073709551615u, 1},
    {"0", 0, 3},
  };
  for (const case_t &c : cases)
  {
    rig r;
    r.answer("hard_fork_info", std::string(R"({"status":"OK","earliest_height":)") + c.reply_height + "}");
    for (int i = 0; i < 3; ++i)
    {
      // Starts at 1, which no case expects, so an output left unwritten would fail.
      uint64_t h = 1;
      ASSERT_FALSE(r.proxy.get_earliest_height(15, h));
      EXPECT_EQ(h, c.expected);
    }
    EXPECT_EQ(r.count("hard_fork_info"), c.exchanges_for_three_calls) << c.reply_height;
    EXPECT_EQ(r.client.last("hard_fork_info").number("version"), 15u);

    // Other versions have their own slots; invalidate empties them all.
    uint64_t h = 0;
    ASSERT_FALSE(r.proxy.get_earliest_height(255, h));
    EXPECT_EQ(r.client.last("hard_fork_info").number("version"), 255u);
    r.proxy.invalidate();
    ASSERT_FALSE(r.proxy.get_earliest_height(15, h));
    // Two more exchanges than before: one for version 255 and one for version 15 after invalidate.
    // That makes 3 in all for the 450 case and 5 for the 0 case.
    EXPECT_EQ(r.count("hard_fork_info"), c.exchanges_for_three_calls + 2) << c.reply_height;
  }
}

// ---------------------------------------------------------------- block headers

TEST(node_rpc_proxy_headers, block_header_is_copied_whole_and_never_cached)
{
  rig r;
  // The first reply takes the balance from 10 to 9; the second names 9 again and so charges
  // nothing.
  r.state.credits = 10;
  r.answer("getblockheaderbyheight",
           R"({"status":"OK","credits":9,"block_header":{"major_version":16,"height":77,"hash":"ab",)"
           R"("timestamp":1234,"nonce":5,"reward":600,"num_txes":3,"wide_difficulty":"0x10"}})");
  cryptonote::block_header_response header;
  ASSERT_FALSE(r.proxy.get_block_header_by_height(77, header));
  EXPECT_EQ(header.major_version, 16);
  EXPECT_EQ(header.height, 77u);
  EXPECT_EQ(header.hash, "ab");
  EXPECT_EQ(header.timestamp, 1234u);
  EXPECT_EQ(header.nonce, 5u);
  EXPECT_EQ(header.reward, 600u);
  EXPECT_EQ(header.num_txes, 3u);
  EXPECT_EQ(header.wide_difficulty, "0x10");
  ASSERT_FALSE(r.proxy.get_block_header_by_height(77, header));
  EXPECT_EQ(r.count("getblockheaderbyheight"), 2u);
  // A tenth of a credit expected counts as one.
  EXPECT_EQ(r.state.expected_spent, 2u);
  // The second call was charged 0 where 1 was expected. Paying less than expected adds nothing to
  // the discrepancy.
  EXPECT_EQ(r.state.discrepancy, 0u);
}

TEST(node_rpc_proxy_headers, a_failed_header_query_leaves_the_header)
{
  rig r;
  // The reply carries a header next to its failed status; that header must not reach the caller.
  r.answer("getblockheaderbyheight", R"({"status":"Failed","block_header":{"height":77}})");
  cryptonote::block_header_response header;
  header.height = 5;
  const boost::optional<std::string> error = r.proxy.get_block_header_by_height(77, header);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Failed");
  EXPECT_EQ(header.height, 5u);
}

// ---------------------------------------------------------------- transactions

namespace
{
  // Distinct ids for up to 65536 entries, with the index in the first two bytes. The last byte is
  // set as well, so an id cut short on its way out would not match.
  std::vector<crypto::hash> ids(size_t n)
  {
    std::vector<crypto::hash> out(n);
    for (size_t i = 0; i < n; ++i)
    {
      out[i].data[0] = static_cast<char>(i & 0xff);
      out[i].data[1] = static_cast<char>(i >> 8);
      out[i].data[31] = static_cast<char>(0xAB);
    }
    return out;
  }

  // Copies of what the callback saw, so the checks after the query do not depend on references
  // passed to it.
  struct batch_seen
  {
    std::vector<std::string> hashes;
    std::string status;
    bool ok;
  };
}

TEST(node_rpc_proxy_transactions, asks_in_batches_of_100_and_hands_each_to_the_callback)
{
  struct case_t
  {
    size_t ids;
    std::vector<size_t> batches;
  };
  // The sizes on both sides of the limit: 100 ids fill one batch, 101 need a second with one id,
  // and no ids mean no request and no callback.
  const case_t cases[] = {{0, {}}, {1, {1}}, {99, {99}}, {100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}};
  for (const case_t &c : cases)
  {
    rig r;
    r.on("/gettransactions", [](const call_t &) { return json_body(R"({"status":"OK"})"); });
    std::vector<batch_seen> seen;
    const std::vector<crypto::hash> txids = ids(c.ids);
    const boost::optional<std::string> error = r.proxy.get_transactions(
        txids, [&](const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request &req,
                   const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response &res, bool ok) {
          // Each batch reaches the callback before the next is asked for.
          EXPECT_EQ(r.count("/gettransactions"), seen.size() + 1);
          seen.push_back({req.txs_hashes, res.status, ok});
        });
    EXPECT_FALSE(error);
    ASSERT_EQ(seen.size(), c.batches.size()) << c.ids;
    // Counts every call the client made, so this also rules out side queries such as get_info.
    ASSERT_EQ(r.client.calls.size(), c.batches.size()) << c.ids;
    size_t next = 0;
    for (size_t b = 0; b < c.batches.size(); ++b)
    {
      const call_t &call = r.client.calls[b];
      EXPECT_EQ(call.uri, "/gettransactions");
      EXPECT_EQ(call.http_method, "POST");
      // 210000 ms is three and a half minutes.
      EXPECT_EQ(call.timeout, std::chrono::milliseconds(210000));
      EXPECT_EQ(call.field("Content-Type"), "application/json; charset=utf-8");
      EXPECT_FALSE(call.has("jsonrpc")); // a plain JSON endpoint, no envelope
      EXPECT_TRUE(call.flag_is("prune", true));
      EXPECT_TRUE(call.flag_is("decode_as_json", false));
      // Either form means the same to the daemon here: the field may be left out or sent as false.
      EXPECT_TRUE(!call.has("split") || call.flag_is("split", false));
      EXPECT_EQ(call.text("client").size(), 208u);
      const std::vector<std::string> sent = call.texts("txs_hashes");
      ASSERT_EQ(sent.size(), c.batches[b]);
      EXPECT_EQ(seen[b].hashes, sent);
      EXPECT_TRUE(seen[b].ok);
      // The position carries over from batch to batch, so the order of the ids is checked across
      // the borders too.
      for (const std::string &h : sent)
        EXPECT_EQ(h, larch::to_hex::string(larch::as_byte_span(txids[next++])));
    }
    EXPECT_EQ(next, c.ids);
  }
}

// Four returned transactions cost 4 x 0.5 = 2, taking 100 to 98. None returned would cost 0 but
// counts as 1. A reply that is not OK changes nothing, even when it names a balance: the BUSY case
// says 50 and the state keeps 100.
TEST(node_rpc_proxy_transactions, books_half_a_credit_per_transaction_returned_and_only_on_ok)
{
  struct case_t
  {
    const char *what;
    proxy_test::scripted_reply reply;
    bool ok;
    std::string status;
    uint64_t credits_after, expected_spent;
  };
  const std::string four = R"("txs":[{"tx_hash":"a"},{"tx_hash":"b"},{"tx_hash":"c"},{"tx_hash":"d"}])";
  const case_t cases[] = {
    {"four transactions", json_body(R"({"status":"OK","credits":98,)" + four + "}"), true, "OK", 98, 2},
    {"none returned", json_body(R"({"status":"OK","credits":99})"), true, "OK", 99, 1},
    {"busy is not booked", json_body(R"({"status":"BUSY","credits":50,)" + four + "}"), true, "BUSY", 100, 0},
    {"no connection", {false, 0, ""}, false, "", 100, 0},
    {"HTTP 500", {true, 500, ""}, false, "", 100, 0},
  };
  for (const case_t &c : cases)
  {
    rig r;
    r.state.credits = 100;
    r.on("/gettransactions", [&](const call_t &) { return c.reply; });
    int callbacks = 0;
    // Three ids are asked for while the reply may hold four, so the price is seen to follow what
    // came back. The query itself reports no error even without a connection; the callback has to
    // look at both ok and the status, since BUSY arrives with ok true.
    EXPECT_FALSE(r.proxy.get_transactions(ids(3), [&](const auto &, const auto &res, bool ok) {
      ++callbacks;
      EXPECT_EQ(ok, c.ok) << c.what;
      EXPECT_EQ(res.status, c.status) << c.what;
    }));
    EXPECT_EQ(callbacks, 1) << c.what;
    EXPECT_EQ(r.state.credits, c.credits_after) << c.what;
    EXPECT_EQ(r.state.expected_spent, c.expected_spent) << c.what;
  }
}

TEST(node_rpc_proxy_transactions, the_callback_runs_outside_the_daemon_mutex)
{
  rig r;
  r.on("/gettransactions", [](const call_t &) { return json_body(R"({"status":"OK"})"); });
  bool free_for_others = false;
  EXPECT_FALSE(r.proxy.get_transactions(ids(1), [&](const auto &, const auto &, bool) {
    // The try must come from another thread: the mutex is recursive, so the thread that holds it
    // could lock it again and would see it as free.
    std::thread other([&] {
      free_for_others = r.mutex.try_lock();
      if (free_for_others)
        r.mutex.unlock();
    });
    // Joining inside the callback keeps the test of the lock within the callback's run and makes
    // the result visible to this thread.
    other.join();
  }));
  EXPECT_TRUE(free_for_others);
}

TEST(node_rpc_proxy_transactions, an_empty_callback_fails_after_the_first_request)
{
  rig r;
  r.on("/gettransactions", [](const call_t &) { return json_body(R"({"status":"OK"})"); });
  // 150 ids would take two requests. The empty std::function is only noticed when it is called, so
  // the first request has already gone out.
  EXPECT_THROW(r.proxy.get_transactions(ids(150), {}), std::bad_function_call);
  EXPECT_EQ(r.count("/gettransactions"), 1u);
}

// ---------------------------------------------------------------- paid access

TEST(node_rpc_proxy_payment, terms_are_decoded_and_credits_come_from_the_wallet)
{
  rig r;
  r.state.credits = 42;
  const std::string seed_hex(64, 'a');
  // Upper-case digits are decoded like lower-case ones; the check below expects them back in lower
  // case, as to_hex writes them.
  const std::string next_hex = std::string(62, 'B') + "0f";
  r.answer("rpc_access_info", access_info(1000, blob43, seed_hex, next_hex, 99));
  payment_terms p;
  ASSERT_FALSE(ask_terms(r, false, p));
  EXPECT_TRUE(p.required);
  EXPECT_EQ(p.credits, 42u); // not the reply's 5000
  EXPECT_EQ(p.diff, 1000u);
  EXPECT_EQ(p.per_hash, 5u);
  EXPECT_EQ(p.blob, std::string(43, '\x07'));
  EXPECT_EQ(p.height, 321u);
  EXPECT_EQ(p.seed_height, 256u);
  EXPECT_EQ(larch::to_hex::string(larch::as_byte_span(p.seed)), seed_hex);
  EXPECT_EQ(larch::to_hex::string(larch::as_byte_span(p.next_seed)), std::string(62, 'b') + "0f");
  EXPECT_EQ(p.cookie, 99u);
  EXPECT_FALSE(r.state.stale);
  // Asking for the terms is free: neither the balance nor the expected spending moves.
  EXPECT_EQ(r.state.credits, 42u);
  EXPECT_EQ(r.state.expected_spent, 0u);
  EXPECT_EQ(r.client.last("rpc_access_info").text("client").size(), 208u);
}

TEST(node_rpc_proxy_payment, terms_are_kept_for_300_seconds_or_10_while_mining)
{
  struct case_t
  {
    bool mining;
    int64_t offset;
    size_t exchanges;
  };
  // Offsets count from the first fetch. At 299 s the terms still serve a wallet that is not
  // mining, at 300 s they do not; while mining the same border lies between 9 and 10. A clock that
  // went back, offset -1, fetches in both modes, since the age can then not be trusted.
  const case_t cases[] = {
    {false, 299, 1}, {false, 300, 2}, {false, 9, 1}, {true, 9, 1},   {true, 10, 2},
    {true, 299, 2},  {false, -1, 2},  {true, -1, 2}, {false, 0, 1},
  };
  for (const case_t &c : cases)
  {
    rig r;
    r.answer("rpc_access_info", access_info(0, ""));
    payment_terms p;
    // The first query fetches whatever its mode, so one exchange in the table means that the
    // second query was answered from the cache.
    ASSERT_FALSE(ask_terms(r, false, p));
    r.t = rig::start + c.offset;
    ASSERT_FALSE(ask_terms(r, c.mining, p));
    EXPECT_EQ(r.count("rpc_access_info"), c.exchanges) << c.mining << " at " << c.offset;
  }
}

TEST(node_rpc_proxy_payment, a_stale_mark_fetches_again_and_is_cleared)
{
  rig r;
  r.answer("rpc_access_info", access_info(0, ""));
  payment_terms p;
  ASSERT_FALSE(ask_terms(r, false, p));
  ASSERT_FALSE(ask_terms(r, false, p));
  EXPECT_EQ(r.count("rpc_access_info"), 1u);
  // The clock has not moved, so the mark alone causes the next fetch.
  r.state.stale = true;
  ASSERT_FALSE(ask_terms(r, false, p));
  EXPECT_EQ(r.count("rpc_access_info"), 2u);
  EXPECT_FALSE(r.state.stale);
}

TEST(node_rpc_proxy_payment, rejects_bad_blobs_and_seeds_and_keeps_the_old_terms)
{
  struct case_t
  {
    const char *what;
    std::string reply;
    const char *error; // null: accepted
    std::string logged;
  };
  const std::string seed_ok(64, 'c');
  const std::string blob42 = hex_of(std::string(42, '\x01'));
  // A blob needs at least 43 bytes and an even number of hex digits, a seed exactly 64 digits.
  // With diff 0 the blob is not looked at, so even "zz" passes.
  const case_t cases[] = {
    {"diff 0 ignores the blob", access_info(0, "zz"), nullptr, ""},
    {"43-byte blob", access_info(1, blob43), nullptr, ""},
    {"upper-case blob and seeds", access_info(1, std::string(86, 'F'), std::string(64, 'E'), std::string(64, 'D')),
     nullptr, ""},
    {"42-byte blob", access_info(1, blob42), "Invalid hashing blob", "Invalid hashing blob: " + blob42},
    {"empty blob", access_info(1, ""), "Invalid hashing blob", "Invalid hashing blob: "},
    {"odd blob", access_info(1, blob43 + "0"), "Invalid hashing blob", "Invalid hashing blob: " + blob43 + "0"},
    {"non-hex blob", access_info(1, std::string(86, 'g')), "Invalid hashing blob",
     "Invalid hashing blob: " + std::string(86, 'g')},
    {"63-digit seed", access_info(1, blob43, std::string(63, 'c')), "Invalid seed hash",
     "Invalid seed_hash: " + std::string(63, 'c')},
    {"65-digit seed", access_info(1, blob43, std::string(65, 'c')), "Invalid seed hash",
     "Invalid seed_hash: " + std::string(65, 'c')},
    {"non-hex seed", access_info(1, blob43, std::string(64, 'x')), "Invalid seed hash",
     "Invalid seed_hash: " + std::string(64, 'x')},
    {"63-digit next seed", access_info(1, blob43, seed_ok, std::string(63, 'c')), "Invalid next seed hash",
     "Invalid next_seed_hash: " + std::string(63, 'c')},
    {"non-hex next seed", access_info(1, blob43, seed_ok, std::string(64, '-')), "Invalid next seed hash",
     "Invalid next_seed_hash: " + std::string(64, '-')},
  };

  common_test::log_records logs("net.http:DEBUG", {"net.http"});
  for (const case_t &c : cases)
  {
    rig r;
    const std::string first_blob = hex_of(std::string(50, '\x02'));
    // Known good terms, unlike those in any case below, so that a rejected reply leaking into the
    // cache would show.
    r.answer("rpc_access_info", access_info(9, first_blob, std::string(64, '1'), std::string(64, '2'), 3));
    payment_terms before;
    ASSERT_FALSE(ask_terms(r, false, before));
    // Forces the second fetch although the terms are only 0 seconds old.
    r.state.stale = true;
    r.answer("rpc_access_info", c.reply);
    logs.take();

    payment_terms p;
    const boost::optional<std::string> error = ask_terms(r, false, p);
    if (!c.error)
    {
      // Dereferencing error is fine here: gtest evaluates the streamed values only when the
      // expectation fails, and then there is a text.
      EXPECT_FALSE(error) << c.what << ": " << *error;
      EXPECT_FALSE(r.state.stale) << c.what;
      continue;
    }
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(*error, c.error) << c.what;
    // The caller gets the short reason; the log also gets the offending text, under the field's
    // wire name.
    EXPECT_EQ(net_http_errors(logs), std::vector<std::string>{c.logged}) << c.what;
    // Only accepted terms clear the mark, so a rejected reply leads to another fetch.
    EXPECT_TRUE(r.state.stale) << c.what;

    // Within 300 s the failed fetch is tried again; meanwhile the terms of
    // the last good fetch are what a cached answer would give.
    r.answer("rpc_access_info", R"({"status":"BUSY"})");
    const boost::optional<std::string> busy = ask_terms(r, false, p);
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy, "BUSY");
    // Three exchanges: the good terms, the rejected reply and the busy one.
    EXPECT_EQ(r.count("rpc_access_info"), 3u) << c.what;
    // With the mark cleared by hand the age check is all that is left, and the cache answers with
    // the terms of the first fetch.
    r.state.stale = false;
    ASSERT_FALSE(ask_terms(r, false, p));
    EXPECT_EQ(r.count("rpc_access_info"), 3u) << c.what;
    EXPECT_EQ(p.blob, before.blob) << c.what;
    EXPECT_EQ(p.diff, 9u) << c.what;
    EXPECT_EQ(p.cookie, 3u) << c.what;
    EXPECT_EQ(p.seed, before.seed) << c.what;
    EXPECT_EQ(p.next_seed, before.next_seed) << c.what;
  }
}

TEST(node_rpc_proxy_payment, a_failed_exchange_writes_nothing_and_keeps_stale)
{
  rig r;
  r.answer("rpc_access_info", R"({"status":"PAYMENT REQUIRED"})");
  payment_terms p;
  // A value no reply holds, so any write to the output would be seen.
  p.cookie = 12345;
  const boost::optional<std::string> error = ask_terms(r, false, p);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "PAYMENT REQUIRED");
  EXPECT_EQ(p.cookie, 12345u);
  EXPECT_TRUE(r.state.stale);
}

TEST(node_rpc_proxy_payment, invalidate_makes_the_next_terms_query_fetch)
{
  rig r;
  r.answer("rpc_access_info", access_info(1, blob43));
  payment_terms p;
  ASSERT_FALSE(ask_terms(r, false, p));
  r.proxy.invalidate();
  // Takes the stale mark out of play, so the fetch below can only be due to the reset time stamp.
  r.state.stale = false;
  // The stamp is 0 again: this fetches, and the fetched terms replace all.
  r.answer("rpc_access_info", access_info(0, ""));
  ASSERT_FALSE(ask_terms(r, false, p));
  EXPECT_EQ(r.count("rpc_access_info"), 2u);
  EXPECT_TRUE(p.blob.empty());
  // A diff of 0 means that no payment is asked for; the first terms had diff 1.
  EXPECT_FALSE(p.required);
}

}  // namespace node_rpc_proxy_queries_test
