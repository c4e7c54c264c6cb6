// The proxy over the project's real HTTP client and a daemon stand-in on
// 127.0.0.1 that records each request as it arrived on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "crypto/crypto.h"
#include "hex.h"
#include "loopback_http_server.h"
#include "net/http_client.h"
#include "rpc/rpc_payment_signature.h"
#include "span.h"
#include "storages/portable_storage.h"
#include "wallet/node_rpc_proxy.h"

namespace node_rpc_proxy_loopback_test
{
namespace
{
  using larch::serialization::portable_storage;
  using net_test::http_reply;
  using net_test::http_request;

  // Parses a request body on construction. When the JSON does not load, ok stays false, method
  // stays empty and params stays null, so callers can compare method without testing ok first.
  struct parsed_body
  {
    bool ok = false;
    portable_storage tree;
    // A handle into tree, so it is of use only while this object lives.
    portable_storage::hsection params = nullptr;
    std::string method;

    explicit parsed_body(const std::string &body)
    {
      ok = tree.load_from_json(body);
      if (!ok)
        return;
      tree.get_value("method", method, nullptr);
      params = tree.open_section("params", nullptr, false);
    }
  };

  // The result is spliced in as it stands and must already be valid JSON.
  std::string json_rpc_reply(const std::string &result)
  {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"result\":" + result + "}";
  }

  // A daemon that answers get_info and the transaction query, the latter
  // with one entry per id asked for.
  http_reply daemon(const http_request &request)
  {
    // Routing goes by target first and, for JSON-RPC, by the method name inside the body, since
    // all those calls share one path.
    if (request.target == "/json_rpc")
    {
      parsed_body body(request.body);
      if (body.method == "get_info")
        return http_reply::with_body(
            200, json_rpc_reply(R"({"status":"OK","credits":990,"height":1234,"target_height":1300,)"
                                R"("block_weight_limit":300000,"adjusted_time":1700000000})"),
            {{"Content-Type", "application/json"}});
      // A JSON-RPC failure still travels with HTTP status 200; the error is only in the body.
      // Every method but get_info ends here, which the last test relies on.
      return http_reply::with_body(200, R"({"jsonrpc":"2.0","id":"0","error":{"code":-32601,"message":"Method not found"}})");
    }
    if (request.target == "/gettransactions")
    {
      parsed_body body(request.body);
      std::vector<std::string> hashes;
      std::string h;
      larch::serialization::harray a = body.tree.get_first_value("txs_hashes", h, nullptr);
      // The first value is already in h when the handle is non-null, hence the do-while: it stores
      // h before asking for the next. With a null handle the list stays empty and the reply has no
      // transactions.
      if (a)
        do
          hashes.push_back(h);
        while (body.tree.get_next_value(a, h));
      std::string txs;
      // The comma goes before every entry but the first: ids a and b give
      // {"tx_hash":"a",...},{"tx_hash":"b",...}.
      for (const std::string &x : hashes)
        txs += std::string(txs.empty() ? "" : ",") + "{\"tx_hash\":\"" + x + "\",\"in_pool\":true}";
      return http_reply::with_body(200, "{\"status\":\"OK\",\"credits\":900,\"txs\":[" + txs + "]}");
    }
    return http_reply::with_body(404, "");
  }

  // Member order matters: the proxy is built from client, state, mutex and the clock, so these are
  // declared before it and outlive it.
  struct loopback_rig
  {
    loopback_rig() : server(daemon)
    {
      // The port is only known once the server exists, so the client is pointed at it here and not
      // in an initializer.
      client.set_server("127.0.0.1", server.port_text(), boost::none, larch::net_utils::ssl_support_t::disabled);
      crypto::generate_keys(pub, sec);
      proxy.set_client_secret_key(sec);
    }

    net_test::loopback_http_server server;
    larch::net_utils::http::http_simple_client client;
    rpc_payment_state_t state;
    std::recursive_mutex mutex;
    int64_t t = 1700000000;
    // The clock reads t at each call. As t stands still unless a test moves it, cached answers do
    // not age however long the test takes.
    tools::NodeRPCProxy proxy{client, state, mutex, [this] { return t; }};
    crypto::public_key pub;
    crypto::secret_key sec;
  };

  // Checks the client field of a request: its first 64 hex digits are the 32-byte public key, and
  // verification must hand back that same key as the signer. A failed ASSERT leaves only this
  // helper, not the calling test.
  void expect_signed_by(const std::string &client, const crypto::public_key &pub)
  {
    ASSERT_EQ(client.size(), 208u);
    EXPECT_EQ(client.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(client.substr(0, 64), larch::to_hex::string(larch::as_byte_span(pub)));
    crypto::public_key signer;
    uint64_t ts = 0;
    EXPECT_TRUE(cryptonote::verify_rpc_payment_signature(client, signer, ts));
    EXPECT_EQ(signer, pub);
  }
}

TEST(node_rpc_proxy_loopback, get_info_goes_out_as_a_json_rpc_post_with_string_id_and_signed_client)
{
  loopback_rig r;
  r.state.credits = 1000;
  uint64_t height = 0, target = 0, limit = 0;
  // The getters return an optional error text, so false means success.
  ASSERT_FALSE(r.proxy.get_height(height));
  ASSERT_FALSE(r.proxy.get_target_height(target));
  ASSERT_FALSE(r.proxy.get_block_weight_limit(limit));
  EXPECT_EQ(height, 1234u);
  EXPECT_EQ(target, 1300u);
  EXPECT_EQ(limit, 300000u);
  // The daemon charged 10 where 1 was expected.
  EXPECT_EQ(r.state.credits, 990u);
  EXPECT_EQ(r.state.expected_spent, 1u);
  EXPECT_EQ(r.state.discrepancy, 9u);

  const std::vector<http_request> seen = r.server.requests();
  // Three getters, one request: the first reply filled the caches that answered the other two.
  ASSERT_EQ(seen.size(), 1u);
  const http_request &q = seen[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/json_rpc");
  EXPECT_EQ(q.version, "HTTP/1.1");
  EXPECT_EQ(q.field("Content-Type"), "application/json; charset=utf-8");

  // The id is the JSON string "0", not the number.
  parsed_body body(q.body);
  ASSERT_TRUE(body.ok) << q.body;
  // Read as a variant so that the JSON type can be told apart; the raw text is searched below as
  // well.
  larch::serialization::storage_entry id;
  ASSERT_TRUE(body.tree.get_value("id", id, nullptr));
  ASSERT_TRUE(std::holds_alternative<std::string>(id)) << q.body;
  EXPECT_EQ(std::get<std::string>(id), "0");
  EXPECT_NE(q.body.find("\"id\": \"0\""), std::string::npos) << q.body;
  std::string jsonrpc;
  ASSERT_TRUE(body.tree.get_value("jsonrpc", jsonrpc, nullptr));
  EXPECT_EQ(jsonrpc, "2.0");
  EXPECT_EQ(body.method, "get_info");
  ASSERT_NE(body.params, nullptr);
  std::string client;
  // In a JSON-RPC call the client field sits inside params; the plain endpoint in the next test
  // has it at the root.
  ASSERT_TRUE(body.tree.get_value("client", client, body.params));
  expect_signed_by(client, r.pub);
}

TEST(node_rpc_proxy_loopback, transactions_go_out_in_batches_of_100_pruned)
{
  loopback_rig r;
  r.state.credits = 1000;
  std::vector<crypto::hash> txids(250);
  for (size_t i = 0; i < txids.size(); ++i)
  {
    // The index is spread over two bytes to keep the ids distinct: 249 becomes 0xF9, 0x00, and 256
    // would become 0x00, 0x01.
    txids[i].data[0] = static_cast<char>(i);
    txids[i].data[1] = static_cast<char>(i >> 8);
  }
  std::vector<size_t> replies;
  std::vector<bool> oks;
  ASSERT_FALSE(r.proxy.get_transactions(txids, [&](const auto &req, const auto &res, bool ok) {
    EXPECT_EQ(res.txs.size(), req.txs_hashes.size());
    replies.push_back(res.txs.size());
    oks.push_back(ok);
  }));
  EXPECT_EQ(replies, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(oks, (std::vector<bool>{true, true, true}));
  // 0.5 per transaction returned: 50, 50 and 25 credits expected.
  EXPECT_EQ(r.state.expected_spent, 125u);
  // Each of the three replies names 900, so the balance ends there and is not lowered once per
  // batch.
  EXPECT_EQ(r.state.credits, 900u);

  const std::vector<http_request> seen = r.server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Runs on across the batches, so the ids must arrive in the caller's order with none lost or
  // repeated at a batch border.
  size_t next = 0;
  const size_t sizes[] = {100, 100, 50};
  for (size_t b = 0; b < seen.size(); ++b)
  {
    const http_request &q = seen[b];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/gettransactions");
    EXPECT_EQ(q.field("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(q.body.find("\"prune\": true"), std::string::npos) << q.body.substr(0, 200);
    EXPECT_EQ(q.body.find("jsonrpc"), std::string::npos);
    parsed_body body(q.body);
    ASSERT_TRUE(body.ok);
    std::string client;
    ASSERT_TRUE(body.tree.get_value("client", client, nullptr));
    expect_signed_by(client, r.pub);
    std::string h;
    size_t n = 0;
    larch::serialization::harray a = body.tree.get_first_value("txs_hashes", h, nullptr);
    ASSERT_NE(a, nullptr);
    do
    {
      EXPECT_EQ(h, larch::to_hex::string(larch::as_byte_span(txids[next++])));
      ++n;
    } while (body.tree.get_next_value(a, h));
    EXPECT_EQ(n, sizes[b]);
  }
  EXPECT_EQ(next, txids.size());
}

TEST(node_rpc_proxy_loopback, a_json_rpc_error_from_the_daemon_fails_the_query)
{
  loopback_rig r;
  uint64_t h = 0;
  const boost::optional<std::string> error = r.proxy.get_earliest_height(16, h);
  ASSERT_TRUE(error);
  // The caller sees a general message, not the daemon's own error text.
  EXPECT_EQ(*error, "Failed to connect to daemon");
  // The request did arrive, once: the failure comes from the reply and is not followed by a retry.
  EXPECT_EQ(r.server.request_count(), 1u);
}

}  // namespace node_rpc_proxy_loopback_test
