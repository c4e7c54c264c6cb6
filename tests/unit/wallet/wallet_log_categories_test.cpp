// The category of the record that a refused reply value leaves, by the unit
// that asked for the reply: the wallet object's units, the RPC payment code,
// the light-wallet exchanges and the messaging transport log it under
// "net.http", the node RPC proxy under "serialization".
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "common/base58.h"
#include "common/log_records.h"
#include "common/temp_folder.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "node_rpc_proxy_test_rig.h"
#include "ringct/rctOps.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "scripted_http_client.h"
#include "span.h"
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
  // A negative JSON number where an unsigned field is wanted. Both refusal texts are compared
  // whole, so a change of wording in the parser shows up here as a missing record.
  const std::string negative_for_unsigned =
      "unexpected int value with signed storage value less than 0, and unsigned receiver value";

  // Every category that a refusal could land in, so that a wrong one shows.
  common_test::log_records error_records()
  {
    return common_test::log_records("*:ERROR", {"default", "net.http", "serialization", "console_handler",
                                                "wallet.wallet2", "wallet.mms", "wallet.wallet2.rpc_payments"});
  }

  // Keeps only errors whose message is exactly `text`, in the order they were logged and with
  // repeats. A refusal logged twice gives two entries and one not logged gives an empty list, so
  // comparing with a list of one category checks the count as well as the place.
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

  // The cast is to a reference, so a wallet holding another kind of client makes it throw
  // std::bad_cast instead of yielding a null pointer.
  daemon_client &client_of(tools::wallet2 &w) { return dynamic_cast<daemon_client &>(w.http_client()); }

  // A binary reply whose "status" is a number, which no reply may carry.
  proxy_test::scripted_reply binary_status_number()
  {
    // The .bin paths answer in portable storage and not in JSON, so the wrong type has to be built
    // with the storage's own writer. The 5 is stored as an integer, which gives the same refusal
    // text as the JSON replies with a numeric status.
    larch::serialization::portable_storage reply;
    reply.set_value("status", uint64_t(5), nullptr);
    larch::byte_slice body;
    EXPECT_TRUE(reply.store_to_binary(body, 0));
    return {true, 200, std::string(reinterpret_cast<const char *>(body.data()), body.size())};
  }

  void answer(tools::wallet2 &w, const std::string &key, const proxy_test::scripted_reply &reply)
  {
    // The reply is copied into the handler, since the argument is often a temporary that is gone
    // when the wallet asks. An earlier handler under the same key is replaced.
    client_of(w).handlers[key] = [reply](const proxy_test::call_t &) { return reply; };
  }

  // An unspent output of the wallet with a plain amount and a key of its own.
  void add_pre_rct_output(tools::wallet2 &w, uint64_t amount, uint64_t global_index)
  {
    // The record and its transaction output carry the same amount. On a fresh wallet this output
    // lands at index 0 of m_transfers, the index that the decoy cases pass to get_outs.
    tools::wallet2::transfer_details td;
    td.m_block_height = 1;
    td.m_global_output_index = global_index;
    td.m_amount = amount;
    cryptonote::tx_out out;
    out.amount = amount;
    out.target = cryptonote::txout_to_key{rct::rct2pk(rct::pointGen())};
    td.m_tx.vout.push_back(out);
    w.m_transfers.push_back(td);
  }

  // A transaction with one key input of ring size 1, as a daemon would serve
  // it, and its id.
  std::pair<std::string, crypto::hash> served_transaction()
  {
    cryptonote::transaction tx;
    tx.version = 1;
    cryptonote::txin_to_key in;
    in.amount = 1000;
    in.key_offsets = {3};
    in.k_image = rct::rct2ki(rct::pointGen());
    tx.vin.push_back(in);
    cryptonote::tx_out out;
    out.amount = 1000;
    out.target = cryptonote::txout_to_key{rct::rct2pk(rct::pointGen())};
    tx.vout.push_back(out);
    // One inner list for the one input, with one signature for its single ring member, the shape
    // that a version 1 transaction of this input needs to be serialized.
    tx.signatures.push_back({crypto::signature{}});
    // The id is taken from the finished transaction and returned beside the reply, so that a
    // caller can ask for the very transaction the reply carries. The random points make it differ
    // from call to call.
    const crypto::hash txid = cryptonote::get_transaction_hash(tx);
    const std::string hex = larch::to_hex::string(larch::strspan<std::uint8_t>(cryptonote::tx_to_blob(tx)));
    return {R"({"status":"OK","txs":[{"as_hex":")" + hex + R"(","tx_hash":")" +
                larch::to_hex::string(larch::as_byte_span(txid)) + R"("}]})",
            txid};
  }

  using pool_txs = std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>>;

  struct wallet_rig
  {
    // `daemon` is declared before `client` and so is built first; the reference would otherwise be
    // bound to a member of an object not yet constructed. The get_version handler answers calls
    // that ask for the daemon's version before they send the request under test.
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

// Each case scripts one bad reply, runs the call that asks for it and then wants exactly one
// matching error record, in the expected category. The lambdas also pin how each caller reports
// the failure: some throw, some return false, and the proxy has ways of its own.
TEST(wallet_log_categories, a_refused_reply_value_is_logged_in_the_category_of_the_unit_that_asked)
{
  struct case_t
  {
    const char *caller;
    const char *key; // the JSON-RPC method or path answered
    proxy_test::scripted_reply reply;
    // Runs after the handler for `key` is in place. It may script further replies that the call
    // needs on its way, but must not replace the one under `key`.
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
         // The status is OK in this reply, so the refusal can come only from the negative credits.
         uint64_t credits = 0, balance = 0;
         EXPECT_ANY_THROW(w.make_rpc_payment(1, 2, credits, balance));
       },
       negative_for_unsigned, "net.http"},
      {"the node RPC proxy", "get_info", proxy_test::rpc_result(R"({"status":"OK","height":-1})"),
       [](tools::wallet2 &w) {
         uint64_t height = 7;
         // For get_height a result that converts to true stands for a failure, so the refused
         // height is expected to give true.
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
      {"the pool's incremental query", "/getblocks.bin", binary_status_number(),
       [](tools::wallet2 &w) {
         // Set to a value other than zero so that the update takes the incremental path through
         // /getblocks.bin, the request scripted for this case.
         w.m_pool_info_query_time = 1;
         pool_txs txs;
         EXPECT_ANY_THROW(w.update_pool_state(txs, false, true));
       },
       number_for_text, "net.http"},
      {"the pool's query of every hash", "/get_transaction_pool_hashes.bin", proxy_test::json_body(R"({"status":5})"),
       [](tools::wallet2 &w) {
         // Calls the query by hash directly, past the choice of path made in update_pool_state.
         pool_txs txs;
         EXPECT_ANY_THROW(w.update_pool_state_by_pool_query(txs));
       },
       number_for_text, "net.http"},
      {"the refresh's hash pull", "/gethashes.bin", binary_status_number(),
       [](tools::wallet2 &w) {
         uint64_t start = 0;
         std::vector<crypto::hash> hashes;
         EXPECT_ANY_THROW(w.pull_hashes(0, start, {crypto::null_hash}, hashes));
       },
       number_for_text, "net.http"},
      {"the refresh's block pull", "/getblocks.bin", binary_status_number(),
       [](tools::wallet2 &w) {
         uint64_t start = 0, current = 0;
         std::vector<cryptonote::block_complete_entry> blocks;
         std::vector<cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::block_output_indices> indices;
         EXPECT_ANY_THROW(w.pull_blocks(true, false, 0, start, {crypto::null_hash}, blocks, indices, current));
       },
       number_for_text, "net.http"},
      {"a transaction scan's transactions", "/gettransactions", proxy_test::json_body(R"({"status":5})"),
       [](tools::wallet2 &w) { EXPECT_ANY_THROW(w.get_tx_entries({crypto::hash{}})); }, number_for_text, "net.http"},
      {"a transaction scan's blocks", "/getblocks_by_height.bin", binary_status_number(),
       [](tools::wallet2 &w) {
         // Two mined at one height: only their block can order them.
         std::vector<tools::wallet2::process_tx_entry_t> entries(2);
         for (tools::wallet2::process_tx_entry_t &e : entries)
           e.tx_entry.block_height = 5;
         EXPECT_ANY_THROW(w.sort_scan_tx_entries(entries));
       },
       number_for_text, "net.http"},
      {"the date lookup's blocks", "/getblocks_by_height.bin", binary_status_number(),
       [](tools::wallet2 &w) {
         w.allow_mismatched_daemon_version(true);
         // The lookup needs a chain height before it can ask for blocks. A height of 100 gives it
         // a range to search, so it gets as far as /getblocks_by_height.bin.
         answer(w, "get_info", proxy_test::rpc_result(R"({"status":"OK","height":100})"));
         EXPECT_ANY_THROW(w.get_blockchain_height_by_date(2020, 1, 1));
       },
       number_for_text, "net.http"},
      {"the pool backlog", "get_txpool_backlog", proxy_test::rpc_result(R"({"status":5})"),
       [](tools::wallet2 &w) { EXPECT_ANY_THROW(w.estimate_backlog({{1.0, 2.0}})); }, number_for_text, "net.http"},
      {"the cold device's fork query", "hard_fork_info", proxy_test::rpc_result(R"({"status":5})"),
       [](tools::wallet2 &w) { EXPECT_ANY_THROW(w.get_current_hard_fork()); }, number_for_text, "net.http"},
      {"a commit", "/sendrawtransaction", proxy_test::json_body(R"({"status":5})"),
       [](tools::wallet2 &w) {
         // An empty pending transaction is enough, because the test is about the reply to its
         // submission and not about its content.
         tools::wallet2::pending_tx ptx;
         EXPECT_ANY_THROW(w.commit_tx(ptx));
       },
       number_for_text, "net.http"},
      {"the input selection's histogram", "get_output_histogram", proxy_test::rpc_result(R"({"status":5})"),
       [](tools::wallet2 &w) { EXPECT_ANY_THROW(w.get_num_rct_outputs()); }, number_for_text, "net.http"},
      {"the ring database's transaction", "/gettransactions", proxy_test::json_body(R"({"status":5})"),
       [](tools::wallet2 &w) {
         common_test::temp_folder rings;
         // ASSERT_TRUE leaves only this lambda when it fails. The loop goes on and still compares
         // the records of the case.
         ASSERT_TRUE(w.set_ring_database(rings.root()));
         EXPECT_ANY_THROW(w.unset_ring(crypto::hash{}));
         w.set_ring_database("");
       },
       number_for_text, "net.http"},
      {"one transaction's fetch", "/gettransactions", proxy_test::json_body(R"({"status":5})"),
       [](tools::wallet2 &w) {
         cryptonote::transaction tx;
         EXPECT_ANY_THROW(w.fetch_one_tx(crypto::hash{}, {std::chrono::milliseconds(1000), "gettransactions", "",
                                                          "no tx", "wrong tx"},
                                         tx));
       },
       number_for_text, "net.http"},
      {"a spend proof's ring", "/get_outs.bin", binary_status_number(),
       [](tools::wallet2 &w) {
         const std::pair<std::string, crypto::hash> served = served_transaction();
         // The transaction has to be served properly, or the check would end before it asks for
         // the ring members.
         answer(w, "/gettransactions", proxy_test::json_body(served.first));
         // The proof is one signature long, to match the transaction's one input of ring size 1.
         // Its content is not what the case tests, since the reply with the ring members is
         // refused.
         const std::string signature =
             "SpendProofV1" + tools::base58::encode(std::string(sizeof(crypto::signature), '\0'));
         EXPECT_ANY_THROW(w.check_spend_proof(served.second, "", signature));
       },
       number_for_text, "net.http"},
      {"the decoy draw's histogram", "get_output_histogram", proxy_test::rpc_result(R"({"status":5})"),
       [](tools::wallet2 &w) {
         answer(w, "get_info", proxy_test::rpc_result(R"({"status":"OK","height":100})"));
         // An output with a plain amount sends the draw to the histogram for that amount, which is
         // the reply refused here.
         add_pre_rct_output(w, 1000, 3);
         std::vector<std::vector<tools::wallet2::get_outs_entry>> outs;
         std::unordered_set<crypto::public_key> keys;
         EXPECT_ANY_THROW(w.get_outs(outs, {0}, 15, false, keys));
       },
       number_for_text, "net.http"},
      {"the decoy draw's RingCT distribution", "/get_output_distribution.bin", binary_status_number(),
       [](tools::wallet2 &w) {
         uint64_t start = 0;
         std::vector<uint64_t> table;
         EXPECT_FALSE(w.get_rct_distribution(start, table));
       },
       number_for_text, "net.http"},
      {"the decoy draw's outputs", "/get_outs.bin", binary_status_number(),
       [](tools::wallet2 &w) {
         answer(w, "get_info", proxy_test::rpc_result(R"({"status":"OK","height":100})"));
         // This time the histogram is good, so that the draw gets past it to /get_outs.bin. Its
         // amount of 1000 is that of the output added below, and 100 unlocked instances are plenty
         // for the 15 asked for.
         answer(w, "get_output_histogram",
                proxy_test::rpc_result(R"({"status":"OK","histogram":[{"amount":1000,"total_instances":100,)"
                                       R"("unlocked_instances":100,"recent_instances":10}]})"));
         add_pre_rct_output(w, 1000, 3);
         std::vector<std::vector<tools::wallet2::get_outs_entry>> outs;
         std::unordered_set<crypto::public_key> keys;
         EXPECT_ANY_THROW(w.get_outs(outs, {0}, 15, false, keys));
       },
       number_for_text, "net.http"},
      {"the node RPC proxy's transactions", "/gettransactions", proxy_test::json_body(R"({"status":5})"),
       [](tools::wallet2 &w) {
         // get_transactions reports a refused reply through its callback and not through its
         // result. `called` turns true only if the callback ran and was given a false `ok`, so the
         // test sees both.
         bool called = false;
         EXPECT_FALSE(static_cast<bool>(w.node_rpc_proxy().get_transactions(
             {crypto::hash{}}, [&](const auto &, const auto &, bool ok) { called = !ok; })));
         EXPECT_TRUE(called);
       },
       number_for_text, "serialization"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.caller);
    // A fresh wallet and client for each case, so no handler or wallet state set by one call
    // reaches the next.
    wallet_rig rig;
    rig.client.handlers[c.key] = [&c](const proxy_test::call_t &) { return c.reply; };
    // Started after the wallet is built, just before the call, so that records from the setup stay
    // out of the comparison.
    common_test::log_records logs = error_records();
    c.call(*rig.daemon.w);
    EXPECT_EQ(categories_of(logs.take(), c.refusal), std::vector<std::string>{c.category});
  }
}

TEST(wallet_log_categories, a_refused_value_of_a_bitmessage_reply_is_logged_under_net_http)
{
  const std::string message_json = R"({"timestamp":-1})";
  // Encoded twice because the transporter takes off two layers: one around the message field of
  // the listing and one around the content inside. With a single layer the JSON with the negative
  // timestamp would not be reached.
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
  // The first case has a numeric msgid, so the listing itself is refused. In the second the
  // listing is well formed and only the decoded message holds a bad value, which gives the other
  // refusal text. Both are addressed to BM-me, the address asked for below.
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
    // Shared between the test and the client, because the transporter takes ownership of the
    // client and the test still has to script its answers.
    auto state = std::make_shared<wallet_test::scripted_http_state>();
    mms::message_transporter t(std::make_unique<wallet_test::scripted_http_client>(state));
    t.set_options("http://127.0.0.1", larch::wipeable_string("username:kelvomit"));
    const std::string body = "<methodResponse><string>" + c.inbox + "</string>";
    // Gives the same body to every request, whatever it asks for.
    state->answer = [&body](const wallet_test::scripted_request &) {
      wallet_test::scripted_reply r;
      r.body = body;
      return r;
    };
    common_test::log_records logs = error_records();
    std::vector<mms::transport_message_t> got;
    // Whether receive_messages throws is not the subject here, so either outcome is accepted and
    // `got` is not examined. Only the logged record counts.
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
