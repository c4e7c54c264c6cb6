/*
 * Exercises tools::NodeRPCProxy, which answers wallet queries from cached daemon replies and asks
 * the daemon when they are stale. The first tests put the proxy on a bare fake client and read its
 * private state through the inspector. The later ones use a rig that scripts a reply per RPC
 * method, moves the clock by hand through r.t and counts calls, so a cache hit shows as an
 * unchanged count. Queries return an optional error text, so ASSERT_FALSE on a query means it
 * succeeded. Credits and the daemon mutex live outside the proxy, where tests can set and check
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/log_records.h"
#include "fake_http_client.h"
#include "node_rpc_proxy_inspector.h"
#include "node_rpc_proxy_test_rig.h"
#include "rpc/rpc_payment_signature.h"
#include "wallet/node_rpc_proxy.h"

namespace node_rpc_proxy_test
{
namespace
{
  using inspect = tools::node_rpc_proxy_inspector;

  // Members are built in declaration order and destroyed in reverse. The proxy comes last because
  // it is constructed from the other three, which must exist before it and outlive it.
  struct proxy_fixture
  {
    proxy_fixture() : client(std::make_shared<wallet_test::fake_http_client_state>()), proxy(client, state, mutex) {}

    wallet_test::fake_http_client client;
    rpc_payment_state_t state;
    std::recursive_mutex mutex;
    tools::NodeRPCProxy proxy;
  };
}

TEST(node_rpc_proxy, starts_with_empty_caches_a_zero_key_and_online)
{
  proxy_fixture f;
  EXPECT_TRUE(inspect::caches_reset(f.proxy));
  EXPECT_FALSE(inspect::offline(f.proxy));
  EXPECT_TRUE(inspect::rpc_payment_blob(f.proxy).empty());
  const crypto::secret_key zero{};
  EXPECT_EQ(memcmp(&inspect::client_secret_key(f.proxy), &zero, sizeof(zero)), 0);
}

TEST(node_rpc_proxy, invalidate_resets_the_caches_but_not_key_offline_flag_or_blob)
{
  proxy_fixture f;
  crypto::secret_key key;
  // A recognisable byte pattern, so that a key wiped by invalidate() could not pass for the one
  // set here.
  memset(key.data, 0x42, sizeof(key.data));
  f.proxy.set_client_secret_key(key);
  f.proxy.set_offline(true);
  inspect::fill_caches(f.proxy);
  // Guards the check after invalidate(): were the caches still empty here, that check would pass
  // without proving anything.
  ASSERT_FALSE(inspect::caches_reset(f.proxy));

  f.proxy.invalidate();

  EXPECT_TRUE(inspect::caches_reset(f.proxy));
  EXPECT_TRUE(inspect::offline(f.proxy));
  EXPECT_EQ(inspect::rpc_payment_blob(f.proxy), "blob");
  EXPECT_EQ(memcmp(&inspect::client_secret_key(f.proxy), &key, sizeof(key)), 0);
}

TEST(node_rpc_proxy, set_client_secret_key_copies_the_key)
{
  proxy_fixture f;
  crypto::secret_key key;
  memset(key.data, 7, sizeof(key.data));
  f.proxy.set_client_secret_key(key);
  // Changes the caller's key after the call. A proxy that kept only a pointer or reference would
  // now read 8 instead of 7.
  memset(key.data, 8, sizeof(key.data));
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(&inspect::client_secret_key(f.proxy))[0], 7);
}

TEST(node_rpc_proxy, set_height_stamps_the_height_only)
{
  proxy_fixture f;
  // Reads the system clock in whole seconds, the unit of the proxy's stamps, so the readings can
  // be compared with them directly. This fixture sets up no hand-driven clock.
  const auto seconds_now = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  // The stamp is the clock's reading inside the call: bounded by the
  // readings on either side, however long the call took.
  const int64_t before = seconds_now();
  f.proxy.set_height(1234);
  const int64_t after = seconds_now();
  EXPECT_EQ(inspect::height(f.proxy), 1234u);
  EXPECT_GE(inspect::height_time(f.proxy), before);
  EXPECT_LE(inspect::height_time(f.proxy), after);
  // The two heights carry separate stamps. A target stamp of 0 leaves the target height stale, so
  // setting the height must not make an unknown target look fresh.
  EXPECT_EQ(inspect::target_height_time(f.proxy), 0);
}

// ---------------------------------------------------------------- the daemon exchange

namespace
{
  using proxy_test::call_t;
  using proxy_test::rig;
  using proxy_test::rpc_result;
  using proxy_test::scripted_reply;

  // Returns the error messages logged under net.http, oldest first. It consumes the records
  // through take(), so a second call sees only what was logged in between.
  std::vector<std::string> net_http_errors(common_test::log_records &logs)
  {
    std::vector<std::string> out;
    for (const common_test::record &r : logs.take())
      if (r.category == "net.http" && r.level == el::Level::Error)
        out.push_back(r.message);
    return out;
  }
}

TEST(node_rpc_proxy, turns_each_kind_of_failure_into_its_error_text_and_changes_nothing)
{
  // One failing reply with its two separate outcomes: the text handed to the caller and the last
  // error line logged. They often differ, as with BUSY, which is returned as it stands but logged
  // as "Daemon busy".
  struct case_t
  {
    const char *what;
    scripted_reply reply;
    // May be empty and still mean failure. Callers must test whether the optional holds a value,
    // not whether the text is empty.
    std::string error_text;
    std::string logged;
  };
  // The replies with a bad status still carry height 5 and credits 1. If a failure were cached or
  // booked, the height would turn from 777 to 5 or the credits from 100 to 1, and the checks below
  // would catch it.
  const case_t cases[] = {
    {"no connection", {false, 0, ""}, "Failed to connect to daemon", "Failed to connect to daemon"},
    {"HTTP 500", {true, 500, "{}"}, "Failed to connect to daemon", "Failed to connect to daemon"},
    {"unreadable reply", {true, 200, "not json"}, "Failed to connect to daemon", "Failed to connect to daemon"},
    {"JSON-RPC error object", proxy_test::rpc_error(-1, "boom"), "Failed to connect to daemon",
     "Failed to connect to daemon"},
    {"JSON-RPC error with code 0 and a message", proxy_test::rpc_error(0, "odd"), "Failed to connect to daemon",
     "Failed to connect to daemon"},
    {"empty status", rpc_result(R"({"status":"","height":5,"credits":1})"), "", "No connection to daemon"},
    {"no status at all", rpc_result(R"({"height":5,"credits":1})"), "", "No connection to daemon"},
    {"busy", rpc_result(R"({"status":"BUSY","height":5,"credits":1})"), "BUSY", "Daemon busy"},
    {"payment required", rpc_result(R"({"status":"PAYMENT REQUIRED","height":5,"credits":1})"),
     "PAYMENT REQUIRED", "Payment required"},
    {"lower-case ok is no OK", rpc_result(R"({"status":"ok","height":5,"credits":1})"), "ok",
     "Error calling get_info daemon RPC"},
    {"any other status", rpc_result(R"({"status":"Failed","height":5,"credits":1})"), "Failed",
     "Error calling get_info daemon RPC"},
  };

  common_test::log_records logs("net.http:DEBUG,serialization:DEBUG", {"net.http", "serialization"});
  for (const case_t &c : cases)
  {
    // A new rig for each case, so no cache, credit or call count carries over from the case
    // before.
    rig r;
    r.state.credits = 100;
    r.on("get_info", [&](const call_t &) { return c.reply; });
    // Throws away what was logged so far, so the errors read below come from this query alone.
    logs.take();

    // A marker value that no reply contains: finding it unchanged shows that a failed query leaves
    // the output argument untouched.
    uint64_t height = 777;
    const boost::optional<std::string> error = r.proxy.get_height(height);
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(*error, c.error_text) << c.what;
    EXPECT_EQ(height, 777u) << c.what;
    EXPECT_EQ(r.state.credits, 100u) << c.what;
    EXPECT_EQ(r.state.expected_spent, 0u) << c.what;
    const std::vector<std::string> errors = net_http_errors(logs);
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(errors.empty()) << c.what;
    EXPECT_EQ(errors.back(), c.logged) << c.what;
    EXPECT_TRUE(inspect::caches_reset(r.proxy)) << c.what;

    // No back-off: the next query asks again at once, and a good answer lands.
    r.t += 1;
    // Scripts get_info anew with a good answer while the call count runs on, so the 2 expected
    // below is one failed and one successful exchange.
    r.daemon_at(42);
    ASSERT_FALSE(r.proxy.get_height(height)) << c.what;
    EXPECT_EQ(height, 42u) << c.what;
    EXPECT_EQ(r.count("get_info"), 2u) << c.what;
  }
}

TEST(node_rpc_proxy, get_info_fills_heights_limit_and_time_stamped_before_the_exchange)
{
  rig r;
  // The handler runs inside the exchange, so moving the clock here separates the time of asking
  // (start) from the time of the answer (start + 10).
  r.on("get_info", [&](const call_t &) {
    r.t += 10; // a slow daemon: the stamp is the time the question was asked
    return rpc_result(R"({"status":"OK","height":1000,"target_height":1200,"block_weight_limit":0,)"
                      R"("block_size_limit":600000,"adjusted_time":1699999990})");
  });

  uint64_t limit = 0, adjusted = 0, height = 0, target = 0;
  // This first query makes the one exchange. The next three are answered from the same reply,
  // which is why the count stays at 1. The limit comes out as 600000 because a block_weight_limit
  // of 0 falls back to block_size_limit.
  ASSERT_FALSE(r.proxy.get_block_weight_limit(limit));
  EXPECT_EQ(limit, 600000u);
  ASSERT_FALSE(r.proxy.get_adjusted_time(adjusted));
  EXPECT_EQ(adjusted, 1699999990u);
  ASSERT_FALSE(r.proxy.get_height(height));
  ASSERT_FALSE(r.proxy.get_target_height(target));
  EXPECT_EQ(height, 1000u);
  EXPECT_EQ(target, 1200u);
  EXPECT_EQ(r.count("get_info"), 1u);
  EXPECT_EQ(inspect::height_time(r.proxy), rig::start);
  EXPECT_EQ(inspect::target_height_time(r.proxy), rig::start);

  // Counted from the question, the answer is now 30 seconds old and stale, so a second exchange
  // follows. Had it been stamped on arrival at start + 10, it would be only 20 seconds old and the
  // count would stay at 1.
  r.t = rig::start + 30;
  ASSERT_FALSE(r.proxy.get_height(height));
  EXPECT_EQ(r.count("get_info"), 2u);
}

TEST(node_rpc_proxy, block_weight_limit_wins_over_the_size_limit_when_given)
{
  rig r;
  // Both limits are non-zero and differ, so the result shows which was taken. The size limit
  // serves only as a fallback for a weight limit of 0.
  r.answer("get_info", R"({"status":"OK","block_weight_limit":300000,"block_size_limit":600000})");
  uint64_t limit = 0;
  ASSERT_FALSE(r.proxy.get_block_weight_limit(limit));
  EXPECT_EQ(limit, 300000u);
}

TEST(node_rpc_proxy, get_info_answers_are_kept_for_30_seconds)
{
  // Offsets from the first exchange; a stamp later than now (the clock was
  // set back) never keeps the cache.
  struct case_t
  {
    int64_t offset;
    // Total number of get_info calls after both queries, the first one included: 1 means the
    // second was answered from the cache.
    size_t exchanges;
  };
  // The edge lies between 29 and 30: an age of 29 seconds is still fresh, 30 is not. The negative
  // offsets put the stamp in the future, where a plain test for "age below 30" would wrongly keep
  // the cache.
  const case_t cases[] = {{0, 1}, {1, 1}, {29, 1}, {30, 2}, {31, 2}, {-1, 2}, {-3600, 2}};

  using query_t = boost::optional<std::string> (*)(tools::NodeRPCProxy &);
  // Each query is checked on its own against all the offsets, since a getter with a different
  // freshness test would otherwise go unnoticed.
  const std::pair<const char *, query_t> queries[] = {
    {"get_height", [](tools::NodeRPCProxy &p) { uint64_t v; return p.get_height(v); }},
    {"get_target_height", [](tools::NodeRPCProxy &p) { uint64_t v; return p.get_target_height(v); }},
    {"get_block_weight_limit", [](tools::NodeRPCProxy &p) { uint64_t v; return p.get_block_weight_limit(v); }},
    {"get_adjusted_time", [](tools::NodeRPCProxy &p) { uint64_t v; return p.get_adjusted_time(v); }},
  };
  for (const auto &q : queries)
    for (const case_t &c : cases)
    {
      rig r;
      r.daemon_at(10, 20);
      ASSERT_FALSE(q.second(r.proxy));
      r.t = rig::start + c.offset;
      ASSERT_FALSE(q.second(r.proxy));
      EXPECT_EQ(r.count("get_info"), c.exchanges) << q.first << " at " << c.offset;
    }
}

TEST(node_rpc_proxy, asks_the_daemon_first_after_construction_and_invalidate)
{
  rig r;
  r.daemon_at(10);
  uint64_t h = 0;
  ASSERT_FALSE(r.proxy.get_height(h));
  EXPECT_EQ(r.count("get_info"), 1u);
  // The clock has not moved since the first answer, so without this call the next query would be
  // served from the cache and the count would stay at 1.
  r.proxy.invalidate();
  ASSERT_FALSE(r.proxy.get_height(h));
  EXPECT_EQ(r.count("get_info"), 2u);
}

TEST(node_rpc_proxy, set_height_keeps_the_target_height_stale)
{
  rig r;
  r.daemon_at(10, 20);
  uint64_t h = 0;
  ASSERT_FALSE(r.proxy.get_target_height(h));
  // Ages both heights past the 30 seconds. set_height() then renews only the height: get_height
  // answers 15 without an exchange, while the target, still 40 seconds old, needs a second
  // get_info.
  r.t += 40;
  r.proxy.set_height(15);
  EXPECT_EQ(inspect::height_time(r.proxy), r.t);
  ASSERT_FALSE(r.proxy.get_height(h));
  EXPECT_EQ(h, 15u);
  EXPECT_EQ(r.count("get_info"), 1u);
  ASSERT_FALSE(r.proxy.get_target_height(h));
  EXPECT_EQ(h, 20u);
  EXPECT_EQ(r.count("get_info"), 2u);
}

TEST(node_rpc_proxy, offline_answers_only_fresh_heights_and_sends_nothing_but_two_queries)
{
  rig r;
  r.daemon_at(10, 20);
  r.answer("get_fee_estimate", R"({"status":"OK","fee":1})");
  r.answer("hard_fork_info", R"({"status":"OK","earliest_height":7})");
  uint64_t v = 0;
  ASSERT_FALSE(r.proxy.get_target_height(v)); // fills every get_info cache
  // Makes this height known before going offline, so the refusal below cannot be put down to a
  // missing value.
  ASSERT_FALSE(r.proxy.get_earliest_height(16, v));
  // Replaces the daemon's 10 with 5, so the offline answer below shows that the locally set height
  // is the one kept.
  r.proxy.set_height(5);
  r.proxy.set_offline(true);
  // Counts calls of every method, so the comparisons below catch any request sent while offline,
  // not just get_info.
  const size_t before = r.client.calls.size();

  // The clock has not moved since the caches were filled, so both heights are fresh and may be
  // answered offline.
  ASSERT_FALSE(r.proxy.get_height(v));
  EXPECT_EQ(v, 5u);
  ASSERT_FALSE(r.proxy.get_target_height(v));
  EXPECT_EQ(v, 20u);

  std::vector<uint64_t> fees;
  std::vector<std::pair<uint8_t, uint64_t>> forks;
  uint32_t version = 0;
  cryptonote::block_header_response header;
  // These must refuse even where the answer is cached: the get_info and earliest height caches are
  // fresh here, yet "offline" is expected. The check for offline therefore has to come before the
  // cache lookup. std::function is needed because the lambdas capture the rig and the outputs.
  const std::pair<const char *, std::function<boost::optional<std::string>()>> offline_queries[] = {
    {"get_block_weight_limit", [&] { return r.proxy.get_block_weight_limit(v); }},
    {"get_adjusted_time", [&] { return r.proxy.get_adjusted_time(v); }},
    {"get_dynamic_base_fee_estimate_2021_scaling",
     [&] { return r.proxy.get_dynamic_base_fee_estimate_2021_scaling(10, fees); }},
    {"get_dynamic_base_fee_estimate", [&] { return r.proxy.get_dynamic_base_fee_estimate(10, v); }},
    {"get_fee_quantization_mask", [&] { return r.proxy.get_fee_quantization_mask(v); }},
    {"get_rpc_version", [&] { return r.proxy.get_rpc_version(version, forks, v, v); }},
    {"get_earliest_height, even when known", [&] { return r.proxy.get_earliest_height(16, v); }},
    {"get_block_header_by_height", [&] { return r.proxy.get_block_header_by_height(3, header); }},
  };
  for (const auto &q : offline_queries)
  {
    const boost::optional<std::string> error = q.second();
    ASSERT_TRUE(error) << q.first;
    EXPECT_EQ(*error, "offline") << q.first;
  }
  EXPECT_EQ(r.client.calls.size(), before);

  // Moves the height to exactly 30 seconds old. It is now stale, and get_height must report
  // "offline" instead of returning the old value or asking.
  r.t += 30;
  const boost::optional<std::string> stale = r.proxy.get_height(v);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, "offline");
  EXPECT_EQ(r.client.calls.size(), before);

  // The transaction and payment queries have no offline test of their own.
  r.on("/gettransactions", [](const call_t &) { return proxy_test::json_body(R"({"status":"OK"})"); });
  r.answer("rpc_access_info", R"({"status":"OK"})");
  EXPECT_FALSE(r.proxy.get_transactions({crypto::hash{}}, [](const auto &, const auto &, bool) {}));
  bool required = true;
  uint64_t credits, diff, per_hash, height, seed_height;
  cryptonote::blobdata blob;
  crypto::hash seed, next_seed;
  uint32_t cookie;
  EXPECT_FALSE(r.proxy.get_rpc_payment_info(false, required, credits, diff, per_hash, blob, height, seed_height,
                                            seed, next_seed, cookie));
  EXPECT_EQ(r.count("/gettransactions"), 1u);
  EXPECT_EQ(r.count("rpc_access_info"), 1u);
}

TEST(node_rpc_proxy, every_request_is_a_post_of_json_rpc_with_string_id_0_and_a_fresh_signature)
{
  rig r;
  crypto::public_key pub;
  crypto::secret_key sec;
  // A real key pair, so the signer recovered from each request can be compared with the public
  // key.
  crypto::generate_keys(pub, sec);
  r.proxy.set_client_secret_key(sec);
  r.daemon_at(10, 10);
  r.answer("get_fee_estimate", R"({"status":"OK","fee":1,"quantization_mask":1})");
  r.answer("get_version", R"({"status":"OK","version":196621})");
  r.answer("hard_fork_info", R"({"status":"OK","earliest_height":1})");
  r.answer("getblockheaderbyheight", R"({"status":"OK"})");
  r.answer("rpc_access_info", R"({"status":"OK"})");

  uint64_t v = 0;
  std::vector<std::pair<uint8_t, uint64_t>> forks;
  uint32_t version = 0;
  cryptonote::block_header_response header;
  bool required;
  uint64_t credits, diff, per_hash, height, seed_height;
  cryptonote::blobdata blob;
  crypto::hash seed, next_seed;
  uint32_t cookie;
  // Goes first on purpose: it fills the height cache, so the fee and version queries, which need
  // heights, cause no further get_info and each method is called exactly once.
  ASSERT_FALSE(r.proxy.get_height(v));
  ASSERT_FALSE(r.proxy.get_dynamic_base_fee_estimate(10, v));
  ASSERT_FALSE(r.proxy.get_rpc_version(version, forks, v, v));
  ASSERT_FALSE(r.proxy.get_earliest_height(12, v));
  ASSERT_FALSE(r.proxy.get_block_header_by_height(3, header));
  ASSERT_FALSE(r.proxy.get_rpc_payment_info(false, required, credits, diff, per_hash, blob, height, seed_height,
                                            seed, next_seed, cookie));

  struct case_t
  {
    const char *method;
    // Whether the request must carry a "client" signature. Of the methods listed, get_version
    // alone goes without.
    bool signed_request;
  };
  const case_t cases[] = {{"get_info", true},       {"get_fee_estimate", true},       {"get_version", false},
                          {"hard_fork_info", true}, {"getblockheaderbyheight", true}, {"rpc_access_info", true}};
  std::vector<std::string> clients;
  for (const case_t &c : cases)
  {
    ASSERT_EQ(r.count(c.method), 1u) << c.method;
    const call_t &call = r.client.last(c.method);
    EXPECT_EQ(call.uri, "/json_rpc") << c.method;
    EXPECT_EQ(call.http_method, "POST") << c.method;
    EXPECT_EQ(call.timeout, std::chrono::milliseconds(210000)) << c.method;
    EXPECT_EQ(call.field("Content-Type"), "application/json; charset=utf-8") << c.method;
    EXPECT_EQ(call.jsonrpc, "2.0") << c.method;
    EXPECT_TRUE(call.id_is_string) << c.method;
    EXPECT_EQ(call.id, "0") << c.method;
    EXPECT_TRUE(call.has_params) << c.method;
    EXPECT_EQ(call.has("client"), c.signed_request) << c.method;
    if (!c.signed_request)
      continue;
    const std::string client = call.text("client");
    // 208 hex digits hold a 32-byte public key (64 digits), a 64-bit time (16) and a 64-byte
    // signature (128).
    ASSERT_EQ(client.size(), 208u) << c.method;
    EXPECT_EQ(client.find_first_not_of("0123456789abcdef"), std::string::npos) << c.method;
    crypto::public_key signer;
    uint64_t ts = 0;
    // Fills signer and ts from the text itself. Only the signer is compared, as the time depends
    // on when the test runs.
    EXPECT_TRUE(cryptonote::verify_rpc_payment_signature(client, signer, ts)) << c.method;
    EXPECT_EQ(signer, pub) << c.method;
    clients.push_back(client);
  }
  // The fee query asks for the grace blocks it was given; the fork and header
  // queries their version and height.
  EXPECT_EQ(r.client.last("get_fee_estimate").number("grace_blocks"), 10u);
  EXPECT_EQ(r.client.last("hard_fork_info").number("version"), 12u);
  EXPECT_EQ(r.client.last("getblockheaderbyheight").number("height"), 3u);
  // A false flag with a false default may be left out of the body.
  const call_t &header_call = r.client.last("getblockheaderbyheight");
  EXPECT_TRUE(!header_call.has("fill_pow_hash") || header_call.flag_is("fill_pow_hash", false));
  // A set drops duplicates, so equal sizes mean that no two requests shared a signature, although
  // all were signed with the same key.
  EXPECT_EQ(std::set<std::string>(clients.begin(), clients.end()).size(), clients.size());
}

TEST(node_rpc_proxy, books_the_credits_of_each_paid_reply_under_the_serialization_category)
{
  struct case_t
  {
    const char *method;
    std::function<boost::optional<std::string>(tools::NodeRPCProxy &)> query;
  };
  // get_info is reached through the block weight limit because set_height(50) below makes the
  // height fresh, and get_height would then send nothing.
  const case_t cases[] = {
    {"get_info", [](tools::NodeRPCProxy &p) { uint64_t v; return p.get_block_weight_limit(v); }},
    {"get_fee_estimate",
     [](tools::NodeRPCProxy &p) {
       std::vector<uint64_t> f;
       return p.get_dynamic_base_fee_estimate_2021_scaling(10, f);
     }},
    {"hard_fork_info", [](tools::NodeRPCProxy &p) { uint64_t v; return p.get_earliest_height(9, v); }},
    {"getblockheaderbyheight",
     [](tools::NodeRPCProxy &p) {
       cryptonote::block_header_response h;
       return p.get_block_header_by_height(9, h);
     }},
  };
  common_test::log_records logs("net.http:DEBUG,serialization:DEBUG,default:DEBUG",
                                {"net.http", "serialization", "default"});
  for (const case_t &c : cases)
  {
    rig r;
    r.proxy.set_height(50); // the fee query asks for the height first
    // One body serves all four methods, each query taking the fields it needs. Credits of 99
    // against a balance of 100 make the cost 1.
    r.answer(c.method, R"({"status":"OK","credits":99,"earliest_height":4})");
    r.state.credits = 100;
    logs.take();
    ASSERT_FALSE(c.query(r.proxy)) << c.method;
    EXPECT_EQ(r.state.credits, 99u) << c.method;
    EXPECT_EQ(r.state.expected_spent, 1u) << c.method;
    // Discrepancy compares what calls were expected to cost with what the daemon took. Here both
    // are 1, so it stays 0.
    EXPECT_EQ(r.state.discrepancy, 0u) << c.method;
    // Keeps only the serialization category: a cost line logged under net.http or default would
    // leave this list empty and fail the size check.
    std::vector<std::string> lines;
    for (const common_test::record &rec : logs.take())
      if (rec.category == "serialization")
        lines.push_back(rec.message);
    ASSERT_EQ(lines.size(), 1u) << c.method;
    EXPECT_EQ(lines[0], std::string("Call ") + c.method + " cost 1 credits");
  }
}

TEST(node_rpc_proxy, version_and_payment_terms_are_not_booked)
{
  rig r;
  r.state.credits = 100;
  r.daemon_at(3, 3);
  // Credits of 50 here and in the next reply act as a tracer: if either were booked, the balance
  // would not end at 0 with a single credit spent.
  r.answer("get_version", R"({"status":"OK","version":1,"credits":50})");
  r.answer("rpc_access_info", R"({"status":"OK","credits":50})");
  uint32_t version;
  std::vector<std::pair<uint8_t, uint64_t>> forks;
  uint64_t v;
  ASSERT_FALSE(r.proxy.get_rpc_version(version, forks, v, v));
  bool required;
  uint64_t credits, diff, per_hash, height, seed_height;
  cryptonote::blobdata blob;
  crypto::hash seed, next_seed;
  uint32_t cookie;
  ASSERT_FALSE(r.proxy.get_rpc_payment_info(false, required, credits, diff, per_hash, blob, height, seed_height,
                                            seed, next_seed, cookie));
  // Only get_info, which the version query's heights needed, was booked.
  EXPECT_EQ(r.state.expected_spent, 1u);
  EXPECT_EQ(r.state.credits, 0u);
  // The credits handed back match the booked balance of 0, not the 50 in the rpc_access_info
  // reply.
  EXPECT_EQ(credits, 0u);
}

TEST(node_rpc_proxy, holds_the_daemon_mutex_through_each_exchange)
{
  rig r;
  // Starts as true so that the test fails if the handler never runs.
  bool locked_elsewhere = true;
  r.on("get_info", [&](const call_t &) {
    // The attempt must come from another thread: a recursive mutex lets its owner lock it again,
    // so trying on the calling thread would succeed even while it is held.
    std::thread other([&] {
      locked_elsewhere = r.mutex.try_lock();
      if (locked_elsewhere)
        r.mutex.unlock();
    });
    other.join();
    return rpc_result(R"({"status":"OK","height":1})");
  });
  uint64_t h = 0;
  // The caller may hold it already: the mutex is recursive.
  {
    const std::lock_guard<std::recursive_mutex> outer(r.mutex);
    ASSERT_FALSE(r.proxy.get_height(h));
  }
  EXPECT_FALSE(locked_elsewhere);
  EXPECT_TRUE(r.mutex.try_lock());
  r.mutex.unlock();
}

// The shell's idle thread checks the connection while a command asks for
// fees and heights, each through the same proxy: every answer either thread
// reads is one the daemon gave whole, however the other thread refills or
// forgets the caches meanwhile. A torn list shows here only now and then; a
// race checker sees every unguarded read.
TEST(node_rpc_proxy, two_threads_asking_and_invalidating_at_once_read_whole_answers)
{
  rig r;
  r.daemon_at(100, 120);
  r.answer("get_fee_estimate", R"({"status":"OK","fee":7,"fees":[1,2,3,4],"quantization_mask":10})");
  r.answer("get_version", R"({"status":"OK","version":196613,"current_height":100,"target_height":120,)"
                          R"("hard_forks":[{"hf_version":1,"height":1},{"hf_version":2,"height":5}]})");
  r.answer("hard_fork_info", R"({"status":"OK","earliest_height":5})");
  const std::vector<uint64_t> whole_fees{1, 2, 3, 4};
  const std::vector<std::pair<uint8_t, uint64_t>> whole_forks{{1, 1}, {2, 5}};

  // A starting gate: both tasks wait on the shared future, so neither gets through its rounds
  // before the other exists.
  std::promise<void> start;
  const std::shared_future<void> started = start.get_future().share();
  const auto ask = [&](uint64_t grace_blocks, bool invalidating) {
    started.wait();
    // Each task only counts bad rounds and returns the number, which leaves the assertions to the
    // main thread.
    size_t torn = 0;
    for (int i = 0; i < 300; ++i)
    {
      if (invalidating)
      {
        // Restores the same height the daemon reports, so 100 is the right answer whether it comes
        // from the cache or from a new exchange.
        r.proxy.invalidate();
        r.proxy.set_height(100);
      }
      // Declared afresh in each round, so an output that was never written cannot pass with the
      // values of the round before.
      uint64_t height = 0, target = 0, mask = 0, earliest = 0;
      uint32_t version = 0;
      std::vector<uint64_t> fees;
      std::vector<std::pair<uint8_t, uint64_t>> forks;
      const bool answered = !r.proxy.get_dynamic_base_fee_estimate_2021_scaling(grace_blocks, fees) &&
                            !r.proxy.get_fee_quantization_mask(mask) &&
                            !r.proxy.get_rpc_version(version, forks, height, target) &&
                            !r.proxy.get_earliest_height(2, earliest);
      if (!answered || fees != whole_fees || mask != 10 || version != 196613 || forks != whole_forks ||
          height != 100 || target != 120 || earliest != 5)
        ++torn;
    }
    return torn;
  };
  // std::launch::async forces a real thread. Under the default policy the task could be put off
  // until get(), and the two loops would never overlap.
  std::future<size_t> idle = std::async(std::launch::async, ask, 10, true);
  std::future<size_t> command = std::async(std::launch::async, ask, 5, false);
  // Has to come before get(): until the gate opens both tasks are blocked, and waiting for their
  // results would hang.
  start.set_value();
  EXPECT_EQ(idle.get(), 0u);
  EXPECT_EQ(command.get(), 0u);
}

// The idle thread forgets the caches while the daemon is answering a
// command's get_info: the command still answers with what the daemon said,
// and so does the same query asked again from the cache.
TEST(node_rpc_proxy, an_invalidate_while_the_daemon_answers_leaves_each_query_the_daemons_answer)
{
  using forks_t = std::vector<std::pair<uint8_t, uint64_t>>;
  struct case_t
  {
    const char *name;
    std::function<bool(tools::NodeRPCProxy &)> answers_as_the_daemon;
  } cases[] = {
      {"height",
       [](tools::NodeRPCProxy &p) {
         uint64_t height = 0;
         return !p.get_height(height) && height == 100;
       }},
      {"target height",
       [](tools::NodeRPCProxy &p) {
         uint64_t target = 0;
         return !p.get_target_height(target) && target == 120;
       }},
      {"versions",
       [](tools::NodeRPCProxy &p) {
         uint32_t version = 0;
         forks_t forks;
         uint64_t height = 0, target = 0;
         return !p.get_rpc_version(version, forks, height, target) && version == 196613 &&
                forks == forks_t{{1, 1}, {2, 5}} && height == 100 && target == 120;
       }},
      {"fee list",
       [](tools::NodeRPCProxy &p) {
         std::vector<uint64_t> fees;
         return !p.get_dynamic_base_fee_estimate_2021_scaling(10, fees) && fees == std::vector<uint64_t>{1, 2, 3, 4};
       }},
      {"fee mask",
       [](tools::NodeRPCProxy &p) {
         uint64_t mask = 0;
         return !p.get_fee_quantization_mask(mask) && mask == 10;
       }},
  };
  for (const case_t &c : cases)
  {
    rig r;
    size_t invalidated = 0;
    r.on("get_info", [&](const call_t &) {
      // Joining before the reply is returned puts the invalidate inside the exchange on every run,
      // with no luck of timing. It also requires that invalidate() does not wait for the daemon
      // mutex: the asking thread holds it during the exchange, so the join would never return.
      std::thread idle([&] { r.proxy.invalidate(); });
      idle.join();
      ++invalidated;
      return rpc_result(R"({"status":"OK","height":100,"target_height":120})");
    });
    r.answer("get_fee_estimate", R"({"status":"OK","fee":7,"fees":[1,2,3,4],"quantization_mask":10})");
    // Without heights of its own, so that the versions need get_info.
    r.answer("get_version", R"({"status":"OK","version":196613,)"
                            R"("hard_forks":[{"hf_version":1,"height":1},{"hf_version":2,"height":5}]})");
    EXPECT_TRUE(c.answers_as_the_daemon(r.proxy)) << c.name;
    // Shows that the invalidate did happen during the query. A lower bound is used because a query
    // may ask get_info more than once when its caches are dropped under it. The fee queries get
    // here too, as they need the height first.
    EXPECT_GE(invalidated, 1u) << c.name;
    EXPECT_TRUE(c.answers_as_the_daemon(r.proxy)) << c.name << ", asked again";
  }
}

TEST(node_rpc_proxy, an_exception_from_the_transport_reaches_the_caller_and_frees_the_mutex)
{
  rig r;
  // The return type is spelled out because a body that only throws would be deduced as returning
  // void, which does not fit a handler that yields a reply.
  r.on("get_info", [](const call_t &) -> scripted_reply { throw std::runtime_error("transport broke"); });
  uint64_t h = 0;
  EXPECT_THROW(r.proxy.get_height(h), std::runtime_error);
  bool free_for_others = false;
  // Tried from another thread, since on this one the recursive mutex could be locked again even if
  // the exception had left it held.
  std::thread other([&] {
    free_for_others = r.mutex.try_lock();
    if (free_for_others)
      r.mutex.unlock();
  });
  other.join();
  EXPECT_TRUE(free_for_others);
  // The exchange never finished, so nothing may be stored or stamped as fresh and the next query
  // has to ask again.
  EXPECT_TRUE(inspect::caches_reset(r.proxy));
}

}  // namespace node_rpc_proxy_test
