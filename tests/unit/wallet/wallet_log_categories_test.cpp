// The category of the record that a refused reply value leaves, by the unit
// that asked for the reply: the wallet object's units, the RPC payment code,
// the light-wallet exchanges and the messaging transport log it under
// "net.http", the node RPC proxy under "serialization".
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/log_records.h"
#include "node_rpc_proxy_test_rig.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "scripted_http_client.h"
#include "string_coding.h"
#include "wallet/message_transporter.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_light_rpc.h"
#include "wallet2_daemon_test_support.h"

namespace wallet_log_categories_test
{
namespace
{
  // A JSON number where a text is wanted.
  const std::string number_for_text = std::string("WRONG DATA CONVERSION: from type=") + typeid(uint64_t).name() +
                                      " to type " + typeid(std::string).name();
  const std::string negative_for_unsigned =
      "unexpected int value with signed storage value less than 0, and unsigned receiver value";

  // Every category that a refusal could land in, so that a wrong one shows.
  common_test::log_records error_records()
  {
    return common_test::log_records("*:ERROR", {"default", "net.http", "serialization", "console_handler",
                                                "wallet.wallet2", "wallet.mms", "wallet.wallet2.rpc_payments"});
  }

  std::vector<std::string> categories_of(const std::vector<common_test::record> &records, const std::string &text)
  {
    std::vector<std::string> out;
    for (const common_test::record &r : records)
      if (r.message == text && r.level == el::Level::Error)
        out.push_back(r.category);
    return out;
  }

  // The scripted daemon, reached without a proxy.
  class daemon_client : public proxy_test::scripted_http_client
  {
  public:
    bool set_proxy(const std::string &) override { return true; }
  };

  struct wallet_rig
  {
    wallet_rig() : daemon(true, cryptonote::TESTNET), client(daemon.client)
    {
      client.handlers["get_version"] = [](const proxy_test::call_t &) {
        return proxy_test::rpc_result(
            R"({"status":"OK","version":196612,"current_height":10,"target_height":0,"hard_forks":[]})");
      };
    }

    wallet_test::scripted_daemon_wallet<daemon_client> daemon;
    daemon_client &client;
  };
}

TEST(wallet_log_categories, a_refused_reply_value_is_logged_in_the_category_of_the_unit_that_asked)
{
  struct case_t
  {
    const char *caller;
    const char *key; // the JSON-RPC method or path answered
    proxy_test::scripted_reply reply;
    std::function<void(tools::wallet2 &)> call;
    std::string refusal;
    const char *category;
  };
  const case_t cases[] = {
      {"the wallet object's daemon call", "/save_bc", proxy_test::json_body(R"({"status":5})"),
       [](tools::wallet2 &w) {
         cryptonote::COMMAND_RPC_SAVE_BC::request req{};
         cryptonote::COMMAND_RPC_SAVE_BC::response res{};
         EXPECT_FALSE(w.invoke_http_json("/save_bc", req, res));
       },
       number_for_text, "net.http"},
      {"a wallet unit's own request", "/get_public_nodes", proxy_test::json_body(R"({"status":5})"),
       [](tools::wallet2 &w) { EXPECT_ANY_THROW(w.get_public_nodes(true)); }, number_for_text, "net.http"},
      {"the RPC payment code", "rpc_access_submit_nonce", proxy_test::rpc_result(R"({"status":"OK","credits":-1})"),
       [](tools::wallet2 &w) {
         uint64_t credits = 0, balance = 0;
         EXPECT_ANY_THROW(w.make_rpc_payment(1, 2, credits, balance));
       },
       negative_for_unsigned, "net.http"},
      {"the node RPC proxy", "get_info", proxy_test::rpc_result(R"({"status":"OK","height":-1})"),
       [](tools::wallet2 &w) {
         uint64_t height = 7;
         EXPECT_TRUE(static_cast<bool>(w.node_rpc_proxy().get_height(height)));
       },
       negative_for_unsigned, "serialization"},
      {"a light-wallet exchange", "/login", proxy_test::json_body(R"({"status":5})"),
       [](tools::wallet2 &w) {
         tools::COMMAND_RPC_LOGIN::request req{};
         tools::COMMAND_RPC_LOGIN::response res{};
         EXPECT_FALSE(tools::light_wallet_rpc::invoke(w.http_client(), w.daemon_rpc_mutex(), false, "/login", req,
                                                      res));
       },
       number_for_text, "net.http"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.caller);
    wallet_rig rig;
    rig.client.handlers[c.key] = [&c](const proxy_test::call_t &) { return c.reply; };
    common_test::log_records logs = error_records();
    c.call(*rig.daemon.w);
    EXPECT_EQ(categories_of(logs.take(), c.refusal), std::vector<std::string>{c.category});
  }
}

TEST(wallet_log_categories, a_refused_value_of_a_bitmessage_reply_is_logged_under_net_http)
{
  const std::string message_json = R"({"timestamp":-1})";
  const std::string message64 = larch::string_encoding::base64_encode(
      reinterpret_cast<const unsigned char *>(message_json.data()), message_json.size());
  const std::string message_twice = larch::string_encoding::base64_encode(
      reinterpret_cast<const unsigned char *>(message64.data()), message64.size());
  struct case_t
  {
    const char *what;
    std::string inbox;
    std::string refusal;
  };
  const case_t cases[] = {
      {"the inbox listing", R"({"inboxMessages": [{"toAddress": "BM-me", "msgid": 5, "message": ""}]})",
       number_for_text},
      {"a message inside it",
       R"({"inboxMessages": [{"toAddress": "BM-me", "msgid": "2", "message": ")" + message_twice + R"("}]})",
       negative_for_unsigned},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    auto state = std::make_shared<wallet_test::scripted_http_state>();
    mms::message_transporter t(std::make_unique<wallet_test::scripted_http_client>(state));
    t.set_options("http://127.0.0.1", larch::wipeable_string("username:kelvomit"));
    const std::string body = "<methodResponse><string>" + c.inbox + "</string>";
    state->answer = [&body](const wallet_test::scripted_request &) {
      wallet_test::scripted_reply r;
      r.body = body;
      return r;
    };
    common_test::log_records logs = error_records();
    std::vector<mms::transport_message_t> got;
    try
    {
      t.receive_messages({"BM-me"}, got);
    }
    catch (const std::exception &)
    {
    }
    EXPECT_EQ(categories_of(logs.take(), c.refusal), std::vector<std::string>{"net.http"});
  }
}
}
