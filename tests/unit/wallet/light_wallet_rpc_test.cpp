/*
 * Checks the wallet's light-wallet requests from the JSON it builds to the point where the view
 * key may leave the machine. Requests are made from a freshly generated account, stored as JSON
 * and parsed again, so the tests see the kinds of the values and not only their text. Exchanges
 * run through lw::invoke on a scripted client that records what was sent and gives a chosen reply,
 * with the wallet's mutex beside it. The last tests decide by address, proxy and TLS whether a
 * login may be sent, first on a client with a pretended transport, then with a real wallet against
 * a plain HTTP server on the loopback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/account.h"
#include "hex.h"
#include "light_wallet_server_rig.h"
#include "scripted_http_client.h"
#include "storages/portable_storage.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_light_rpc.h"

namespace light_wallet_rpc_test
{
namespace
{
  namespace lw = tools::light_wallet_rpc;
  using wallet_test::scripted_reply;
  using wallet_test::scripted_request;

  // The keys are new in every instance, so expected addresses and view keys have to be derived
  // from the same fixture and can't be written as constants.
  struct account_fixture
  {
    account_fixture() { account.generate(); }

    // Hex of the key's raw bytes in memory order, two digits a byte: 32 bytes give the 64 digits
    // the requests are checked for.
    std::string view_key_hex() const
    {
      const crypto::secret_key &k = account.get_keys().m_view_secret_key;
      return larch::to_hex::string(larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&k), sizeof(k)));
    }

    cryptonote::account_base account;
  };

  // The request as the server reads it.
  larch::serialization::portable_storage sent_json(const std::string &body)
  {
    larch::serialization::portable_storage ps;
    EXPECT_TRUE(ps.load_from_json(body)) << body;
    return ps;
  }

  // Reads one top-level value in exactly the kind T, without conversion: text "0" asked for as a
  // number fails, and so does a number asked for as text. After a failure it returns T{}, so the
  // calling test runs on and reports its other checks too.
  template<class T>
  T entry(larch::serialization::portable_storage &ps, const char *name)
  {
    larch::serialization::storage_entry e;
    EXPECT_TRUE(ps.get_value(name, e, nullptr)) << name;
    const T *v = std::get_if<T>(&e);
    EXPECT_NE(v, nullptr) << name << " has another kind";
    return v ? *v : T{};
  }

  // A client that answers every exchange with one reply, and the wallet's
  // mutex beside it.
  struct server_fixture
  {
    server_fixture() : state(std::make_shared<wallet_test::scripted_http_state>()), client(state) {}

    void reply(int status, const std::string &body)
    {
      // Status and body are captured by value because the closure runs later, during the exchange.
      // The same reply serves every request until the next call of reply().
      state->answer = [status, body](const scripted_request &) { return scripted_reply{true, status, body}; };
    }

    // COMMAND has to be named at the call: it only appears in nested types, from which the
    // compiler can't deduce it. This is also what lets a test pass {} as the request.
    template<class COMMAND>
    bool send(const std::string &uri, const typename COMMAND::request &req, typename COMMAND::response &res,
              bool offline = false)
    {
      return lw::invoke(client, mutex, offline, uri, req, res);
    }

    // Declared before client because the client is constructed from it, and members are
    // initialised in the order of their declaration.
    std::shared_ptr<wallet_test::scripted_http_state> state;
    wallet_test::scripted_http_client client;
    std::recursive_mutex mutex;
  };
}

// --------------------------------------------------------------- requests

TEST(light_wallet_rpc, every_account_request_carries_the_address_and_view_key)
{
  account_fixture a;
  const std::string address = a.account.get_public_address_str(cryptonote::TESTNET);
  // Each command has a request type of its own, so every case reduces its request to a JSON string
  // and one loop can check them all. The lambdas are called on the spot, while the table is being
  // filled.
  struct case_t
  {
    const char *what;
    std::string body;
  } cases[] = {
      {"address info", [&] {
         std::string body;
         larch::serialization::store_t_to_json(
             lw::make_account_request<tools::COMMAND_RPC_GET_ADDRESS_INFO>(a.account, cryptonote::TESTNET), body);
         return body;
       }()},
      {"address txs", [&] {
         std::string body;
         larch::serialization::store_t_to_json(
             lw::make_account_request<tools::COMMAND_RPC_GET_ADDRESS_TXS>(a.account, cryptonote::TESTNET), body);
         return body;
       }()},
      {"import", [&] {
         std::string body;
         larch::serialization::store_t_to_json(
             lw::make_account_request<tools::COMMAND_RPC_IMPORT_WALLET_REQUEST>(a.account, cryptonote::TESTNET),
             body);
         return body;
       }()},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    larch::serialization::portable_storage ps = sent_json(c.body);
    EXPECT_EQ(entry<std::string>(ps, "address"), address);
    EXPECT_EQ(entry<std::string>(ps, "view_key"), a.view_key_hex());
    EXPECT_EQ(a.view_key_hex().size(), 64u);
  }
}

// A login is an account request with one more field: create_account must be there as a real
// boolean, since entry<bool> takes neither text nor a number.
TEST(light_wallet_rpc, login_asks_for_the_account_to_be_made)
{
  account_fixture a;
  std::string body;
  larch::serialization::store_t_to_json(lw::make_login_request(a.account, cryptonote::MAINNET), body);
  larch::serialization::portable_storage ps = sent_json(body);
  EXPECT_EQ(entry<std::string>(ps, "address"), a.account.get_public_address_str(cryptonote::MAINNET));
  EXPECT_EQ(entry<std::string>(ps, "view_key"), a.view_key_hex());
  EXPECT_TRUE(entry<bool>(ps, "create_account"));
}

TEST(light_wallet_rpc, unspent_outputs_request_has_its_fixed_values)
{
  account_fixture a;
  std::string body;
  larch::serialization::store_t_to_json(lw::make_unspent_outs_request(a.account, cryptonote::STAGENET), body);
  larch::serialization::portable_storage ps = sent_json(body);
  // Both are decimal text, not numbers.
  EXPECT_EQ(entry<std::string>(ps, "dust_threshold"), "2000000000");
  EXPECT_EQ(entry<std::string>(ps, "amount"), "0");
  EXPECT_EQ(entry<std::string>(ps, "address"), a.account.get_public_address_str(cryptonote::STAGENET));
  EXPECT_EQ(entry<std::string>(ps, "view_key"), a.view_key_hex());
  EXPECT_TRUE(entry<bool>(ps, "use_dust"));
  // The mixin is a number, read through a conversion so that the test does not depend on which
  // integer kind the JSON parser picked. Starting m at 1 makes sure that the 0 comes from the
  // request.
  larch::serialization::storage_entry mixin;
  ASSERT_TRUE(ps.get_value("mixin", mixin, nullptr));
  uint64_t m = 1;
  larch::serialization::convert_storage_entry(mixin, m);
  EXPECT_EQ(m, 0u);
}

// The count is one and a half times the ring, rounded down, plus one, where the ring is the decoys
// and the real output. For 10 decoys the ring is 11, 16.5 rounds down to 16 and the count is 17;
// for 15 it is 24 + 1 = 25.
TEST(light_wallet_rpc, random_outputs_count_is_half_again_the_ring_and_one)
{
  struct case_t
  {
    size_t decoys;
    uint32_t count;
  } cases[] = {{0, 2}, {1, 4}, {2, 5}, {10, 17}, {15, 25}, {6, 11}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.decoys);
    EXPECT_EQ(lw::random_outs_count(c.decoys), c.count);
    std::string body;
    // The second amount does not fit in 32 bits, and both must arrive as decimal text in the order
    // given.
    larch::serialization::store_t_to_json(lw::make_random_outs_request({0, 123456789012ull}, c.decoys), body);
    larch::serialization::portable_storage ps = sent_json(body);
    larch::serialization::storage_entry count;
    ASSERT_TRUE(ps.get_value("count", count, nullptr));
    uint32_t n = 0;
    larch::serialization::convert_storage_entry(count, n);
    EXPECT_EQ(n, c.count);
    // The count is a number but the amounts are a list of strings, so the list is read as strings
    // and compared with its order.
    std::vector<std::string> amounts;
    larch::serialization::unserialize_stl_container_t_val(amounts, ps, nullptr, "amounts");
    EXPECT_EQ(amounts, (std::vector<std::string>{"0", "123456789012"}));
  }
  // Rings beyond any real size still give a count, without undefined conversions.
  EXPECT_EQ(lw::random_outs_count(static_cast<size_t>(-1)), 0xFFFFFFFFu);
}

// --------------------------------------------------------------- exchange

TEST(light_wallet_rpc, an_exchange_posts_json_to_the_path_on_the_shared_client)
{
  account_fixture a;
  server_fixture s;
  s.reply(200, R"({"status":"success","new_address":true})");
  tools::COMMAND_RPC_LOGIN::response res;
  ASSERT_TRUE(s.send<tools::COMMAND_RPC_LOGIN>("/login", lw::make_login_request(a.account, cryptonote::MAINNET), res));
  EXPECT_EQ(res.status, "success");
  EXPECT_TRUE(res.new_address);
  EXPECT_TRUE(lw::status_is_success(res.status));

  const std::vector<scripted_request> sent = s.state->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].uri, "/login");
  EXPECT_EQ(sent[0].method, "POST");
  // The content type is the only header field the exchange passes to the client.
  ASSERT_EQ(sent[0].fields.size(), 1u);
  EXPECT_EQ(sent[0].fields.front().first, "Content-Type");
  EXPECT_EQ(sent[0].fields.front().second, "application/json; charset=utf-8");
  larch::serialization::portable_storage ps = sent_json(sent[0].body);
  EXPECT_EQ(entry<std::string>(ps, "view_key"), a.view_key_hex());
}

// The scripted answer runs in the middle of the exchange, which makes it the place to look at
// whether the mutex is held.
TEST(light_wallet_rpc, the_exchange_holds_the_daemon_rpc_mutex)
{
  server_fixture s;
  bool held_elsewhere = false;
  s.state->answer = [&s, &held_elsewhere](const scripted_request &) {
    // The mutex is recursive, so a try_lock on the exchanging thread would succeed even while it
    // is held; only another thread can see that it is taken.
    std::thread other([&] {
      held_elsewhere = !s.mutex.try_lock();
      // If the lock was free after all, this thread has just taken it and must release it itself,
      // as a mutex may only be unlocked by its owner.
      if (!held_elsewhere)
        s.mutex.unlock();
    });
    // Joined before the reply is returned, so held_elsewhere is settled and the thread's
    // references are still valid.
    other.join();
    return scripted_reply{true, 200, "{}"};
  };
  tools::COMMAND_RPC_GET_ADDRESS_INFO::response res;
  ASSERT_TRUE(s.send<tools::COMMAND_RPC_GET_ADDRESS_INFO>("/get_address_info", {}, res));
  EXPECT_TRUE(held_elsewhere);
  ASSERT_TRUE(s.mutex.try_lock());
  s.mutex.unlock();
}

TEST(light_wallet_rpc, offline_nothing_is_sent_and_the_exchange_fails)
{
  server_fixture s;
  // A good reply is ready, so the failure below can only come from the offline flag.
  s.reply(200, "{}");
  tools::COMMAND_RPC_GET_ADDRESS_INFO::response res;
  EXPECT_FALSE(s.send<tools::COMMAND_RPC_GET_ADDRESS_INFO>("/get_address_info", {}, res, true));
  EXPECT_TRUE(s.state->taken().empty());
}

// The exchange has three points to fail at: the HTTP status, the transport and the JSON parse.
// Each must give false, and none may reach the step that loads values into the response.
TEST(light_wallet_rpc, a_failed_exchange_loads_nothing)
{
  struct case_t
  {
    const char *what;
    bool invoked;
    int status;
    // The body of the HTTP 500 case holds a negative amount, which a load would refuse with a log
    // record. An empty log therefore shows that the body was never loaded, and not just that the
    // call failed.
    std::string body;
  } cases[] = {
      {"HTTP 500", true, 500, R"({"total_received":"-5"})"},
      {"no reply", false, 0, ""},
      {"not JSON", true, 200, "total_received"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    server_fixture s;
    s.state->answer = [&c](const scripted_request &) { return scripted_reply{c.invoked, c.status, c.body}; };
    common_test::log_records logs("wallet.mms:ERROR", {"wallet.mms"});
    tools::COMMAND_RPC_GET_ADDRESS_INFO::response res;
    EXPECT_FALSE(s.send<tools::COMMAND_RPC_GET_ADDRESS_INFO>("/get_address_info", {}, res));
    EXPECT_TRUE(logs.take().empty());
  }
}

// A reply that names no status counts as a success, while one that does must match "success"
// exactly, letter case included.
TEST(light_wallet_rpc, the_empty_reply_is_a_good_login_without_a_new_address)
{
  server_fixture s;
  s.reply(200, "{}");
  tools::COMMAND_RPC_LOGIN::response res;
  ASSERT_TRUE(s.send<tools::COMMAND_RPC_LOGIN>("/login", {}, res));
  EXPECT_TRUE(lw::status_is_success(res.status));
  EXPECT_FALSE(res.new_address);
  EXPECT_FALSE(lw::status_is_success("error"));
  EXPECT_FALSE(lw::status_is_success("Success"));
}

// ----------------------------------------------------------------- replies

TEST(light_wallet_rpc, reply_values_are_taken_only_in_their_own_kinds)
{
  // Each body is the reply of "/get_address_info" (or of "/get_address_txs"
  // where marked); `loads` says whether the load takes it.
  struct case_t
  {
    // The amounts are tried around the 64-bit limit: 18446744073709551615 is the largest value and
    // loads, one more is refused. The mixin has 32 bits, so 4294967296 is the first value too
    // large for it.
    const char *body;
    bool txs;
    // Amounts may come as text or as a number, but a mixin only as a number. A list of the wrong
    // kind, such as "none" or [1,2], is passed over and the load still succeeds, whereas a bad
    // field inside a list element fails the whole load, even two lists deep.
    bool loads;
  } cases[] = {
      {R"({"total_received":"1000"})", false, true},
      {R"({"total_received":1000})", false, true},
      {R"({"total_received":"18446744073709551615"})", false, true},
      {R"({"total_received":"18446744073709551616"})", false, false},
      {R"({"total_received":"-5"})", false, false},
      {R"({"total_received":-5})", false, false},
      {R"({"total_received":1.5})", false, false},
      {R"({"total_received":"1 000"})", false, false},
      {R"({"total_received":true})", false, false},
      {R"({"spent_outputs":[{"mixin":3}]})", false, true},
      {R"({"spent_outputs":[{"mixin":"3"}]})", false, false},
      {R"({"spent_outputs":[{"mixin":4294967296}]})", false, false},
      {R"({"spent_outputs":[{"key_image":7}]})", false, false},
      {R"({"spent_outputs":"none"})", false, true},
      {R"({"spent_outputs":[1,2]})", false, true},
      {R"({"transactions":"none"})", true, true},
      {R"({"transactions":[{"coinbase":"yes"}]})", true, false},
      {R"({"transactions":[{"spent_outputs":[{"mixin":"3"}]}]})", true, false},
      {R"({"status":"success","unknown":{"x":[1,2]}})", true, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.body);
    common_test::log_records logs("wallet.mms:ERROR", {"wallet.mms"});
    larch::serialization::portable_storage ps;
    ASSERT_TRUE(ps.load_from_json(c.body));
    bool loaded = false;
    // The bodies are loaded directly, not through an exchange, so the result is that of the load
    // alone.
    if (c.txs)
    {
      tools::COMMAND_RPC_GET_ADDRESS_TXS::response res;
      loaded = res.load(ps, nullptr);
    }
    else
    {
      tools::COMMAND_RPC_GET_ADDRESS_INFO::response res;
      loaded = res.load(ps, nullptr);
    }
    EXPECT_EQ(loaded, c.loads);
    // rfind with position 0 is a test for a prefix, so the rest of the message is left open. A
    // refused load must be reported in the log and an accepted one must not.
    bool reported = false;
    for (const common_test::record &r : logs.take())
      reported |= r.category == "wallet.mms" && r.message.rfind("Exception on unserializing: ", 0) == 0;
    EXPECT_EQ(reported, !c.loads);
  }
}

TEST(light_wallet_rpc, replies_are_read_field_by_field_into_nested_lists)
{
  server_fixture s;
  // Text and numbers are mixed on purpose among the amounts: "900" and 800 must both come out as
  // numbers. The second transaction holds nothing but its hash, to show what the fields left out
  // become.
  s.reply(200, R"({"total_received":"900","total_received_unlocked":800,"scanned_height":7,
    "blockchain_height":9,"scanned_block_height":8,"status":"success",
    "transactions":[{"id":1,"hash":"aa","timestamp":2,"total_received":"300","total_sent":4,"unlock_time":5,
      "height":6,"payment_id":"bb","coinbase":true,"mempool":false,"mixin":15,
      "spent_outputs":[{"amount":10,"key_image":"ki","tx_pub_key":"pk","out_index":3,"mixin":15},{"amount":11}]},
      {"hash":"cc"}]})");
  tools::COMMAND_RPC_GET_ADDRESS_TXS::response res;
  ASSERT_TRUE(s.send<tools::COMMAND_RPC_GET_ADDRESS_TXS>("/get_address_txs", {}, res));
  EXPECT_EQ(res.total_received, 900u);
  EXPECT_EQ(res.total_received_unlocked, 800u);
  EXPECT_EQ(res.scanned_height, 7u);
  EXPECT_EQ(res.blockchain_height, 9u);
  EXPECT_EQ(res.scanned_block_height, 8u);
  ASSERT_EQ(res.transactions.size(), 2u);
  const auto &t = res.transactions[0];
  EXPECT_EQ(t.id, 1u);
  EXPECT_EQ(t.hash, "aa");
  EXPECT_EQ(t.total_received, 300u);
  EXPECT_EQ(t.unlock_time, 5u);
  EXPECT_EQ(t.payment_id, "bb");
  EXPECT_TRUE(t.coinbase);
  EXPECT_EQ(t.mixin, 15u);
  ASSERT_EQ(t.spent_outputs.size(), 2u);
  EXPECT_EQ(t.spent_outputs[0].key_image, "ki");
  EXPECT_EQ(t.spent_outputs[0].out_index, 3u);
  // A field one element leaves out is zero there, whatever the one before held.
  EXPECT_EQ(t.spent_outputs[1].amount, 11u);
  EXPECT_EQ(t.spent_outputs[1].mixin, 0u);
  EXPECT_EQ(res.transactions[1].hash, "cc");
  EXPECT_TRUE(res.transactions[1].spent_outputs.empty());
  // The id is 0 here although the transaction before it had 1: each list element starts from its
  // own defaults.
  EXPECT_EQ(res.transactions[1].id, 0u);

  // The same client takes the further replies, each loaded into another response type. The global
  // index comes as text here and as a number in the random outputs below; both are read.
  s.reply(200, R"({"amount":"5","per_kb_fee":9,"status":"ok","outputs":[{"amount":5,"public_key":"p","index":1,
    "global_index":"77","rct":"r","tx_hash":"h","tx_pub_key":"t","tx_prefix_hash":"x",
    "spend_key_images":["k1","k2"],"timestamp":3,"height":4}]})");
  tools::COMMAND_RPC_GET_UNSPENT_OUTS::response outs;
  ASSERT_TRUE(s.send<tools::COMMAND_RPC_GET_UNSPENT_OUTS>("/get_unspent_outs", {}, outs));
  EXPECT_EQ(outs.per_kb_fee, 9u);
  ASSERT_EQ(outs.outputs.size(), 1u);
  EXPECT_EQ(outs.outputs[0].global_index, 77u);
  EXPECT_EQ(outs.outputs[0].spend_key_images, (std::vector<std::string>{"k1", "k2"}));

  s.reply(200, R"({"amount_outs":[{"amount":0,"outputs":[{"public_key":"a","global_index":1,"rct":"c"},
    {"public_key":"b","global_index":2}]}]})");
  tools::COMMAND_RPC_GET_RANDOM_OUTS::response rnd;
  ASSERT_TRUE(s.send<tools::COMMAND_RPC_GET_RANDOM_OUTS>("/get_random_outs", {}, rnd));
  ASSERT_EQ(rnd.amount_outs.size(), 1u);
  ASSERT_EQ(rnd.amount_outs[0].outputs.size(), 2u);
  EXPECT_EQ(rnd.amount_outs[0].outputs[1].global_index, 2u);
  // A text field that the reply leaves out is empty, so a caller can tell an output without rct
  // data by that.
  EXPECT_TRUE(rnd.amount_outs[0].outputs[1].rct.empty());

  // The status "pending" does not make the exchange fail. The exchange only answers for transport
  // and parsing; judging the status is left to the caller.
  s.reply(200, R"({"payment_id":"p","import_fee":"100","new_request":true,"request_fulfilled":false,
    "payment_address":"addr","status":"pending"})");
  tools::COMMAND_RPC_IMPORT_WALLET_REQUEST::response imp;
  ASSERT_TRUE(s.send<tools::COMMAND_RPC_IMPORT_WALLET_REQUEST>("/import_wallet_request", {}, imp));
  EXPECT_EQ(imp.import_fee, 100u);
  EXPECT_TRUE(imp.new_request);
  EXPECT_EQ(imp.payment_address, "addr");
  EXPECT_EQ(imp.status, "pending");
}

// Each half first checks the refusal with its whole text, then changes one field and expects the
// same reply to pass. ADD_FAILURE catches the case where nothing is thrown, which the catch block
// alone would let through.
TEST(light_wallet_rpc, reply_failures_become_wallet_errors)
{
  tools::COMMAND_RPC_GET_RANDOM_OUTS::response rnd;
  rnd.Error = "busy";
  try
  {
    lw::throw_on_random_outs_reply(rnd);
    ADD_FAILURE() << "accepted";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), "No outputs received from light wallet node. Error: busy");
  }
  // Error still says "busy", yet the reply is accepted: it is the empty list that makes the
  // failure, and Error only adds to its text.
  rnd.amount_outs.resize(1);
  EXPECT_NO_THROW(lw::throw_on_random_outs_reply(rnd));

  tools::COMMAND_RPC_GET_UNSPENT_OUTS::response outs;
  outs.status = "error";
  outs.reason = "account unknown";
  try
  {
    lw::throw_on_unspent_outs_reply(outs);
    ADD_FAILURE() << "accepted";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), "account unknown");
  }
  // The reason stays set while the status is cleared, so this shows that the status alone decides;
  // the reason only supplies the message.
  outs.status = "";
  EXPECT_NO_THROW(lw::throw_on_unspent_outs_reply(outs));
}

// ------------------------------------------------------ where the key goes

namespace
{
  // A client whose connection the test decides: whether connecting works and
  // whether what it reaches speaks TLS. It counts the connection attempts.
  class transport_client : public wallet_test::scripted_http_client
  {
  public:
    using scripted_http_client::scripted_http_client;

    bool connect(std::chrono::milliseconds) override
    {
      ++connects;
      connected = true;
      return true;
    }
    // Reports TLS only once connected, whatever tls says. Code that wants to know what it reaches
    // has to connect first, and connects counts that.
    bool is_connected(bool *ssl = nullptr) override
    {
      if (ssl)
        *ssl = connected && tls;
      return connected;
    }

    // Set by the test before the check runs: true plays a server that speaks TLS, false one that
    // was reached in plain HTTP.
    bool tls = false;
    bool connected = false;
    int connects = 0;
  };
}

TEST(light_wallet_rpc, a_loopback_server_is_localhost_or_a_loopback_address)
{
  struct case_t
  {
    const char *address;
    bool loopback;
  };
  const case_t cases[] = {
      {"127.0.0.1:18090", true},
      {"127.0.0.1", true},
      {"127.1.2.3:80", true},
      {"127.255.255.254:1", true},
      {"http://127.0.0.1:8080", true},
      {"https://127.0.0.1/login", true},
      {"localhost:18090", true},
      {"http://localhost", true},
      {"[::1]:18090", true},
      {"http://[::1]:80/path", true},
      // Names are not resolved: only "localhost" itself counts.
      {"127.0.0.1.evil.com:443", false},
      {"localhost.example:443", false},
      {"evil.localhost:443", false},
      {"LOCALHOST:443", false},
      {"example.com:443", false},
      // Addresses outside 127.0.0.0/8 and ::1, and the forms only a lenient
      // parser reads as 127.0.0.1.
      {"128.0.0.1:1", false},
      {"126.255.255.255:1", false},
      {"10.0.0.1:1", false},
      {"192.168.1.2:1", false},
      {"0.0.0.0:1", false},
      {"[::]:1", false},
      {"[::2]:1", false},
      {"[::ffff:127.0.0.1]:1", false},
      {"127.1:1", false},
      {"2130706433:1", false},
      {"0x7f.0.0.1:1", false},
      {"[::1", false},
      {"", false},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.loopback, lw::is_loopback_server(c.address)) << c.address;
}

// A loopback server reached directly is settled by its address and needs no connection. For the
// others TLS decides: if it is switched off the answer is no at once, otherwise the check has to
// connect and see what it reached.
TEST(light_wallet_rpc, the_view_key_goes_without_tls_only_to_a_loopback_server_reached_directly)
{
  using larch::net_utils::ssl_support_t;
  struct case_t
  {
    const char *name;
    const char *address;
    bool proxied;
    ssl_support_t support;
    bool tls; // what a connection reaches
    bool sent;
    // 0 where address and settings already decide, 1 where only a connection can tell. With
    // autodetect, example.com costs one attempt in both cases and is then accepted or refused by
    // what answered.
    int connects; // by the check itself
  };
  const case_t cases[] = {
      {"127.0.0.1, TLS off", "127.0.0.1:18090", false, ssl_support_t::disabled, false, true, 0},
      {"localhost, fallen back to plain", "localhost:18090", false, ssl_support_t::autodetect, false, true, 0},
      {"[::1], TLS off", "[::1]:18090", false, ssl_support_t::disabled, false, true, 0},
      {"loopback over TLS", "127.0.0.1:18090", false, ssl_support_t::enabled, true, true, 0},
      // Through a proxy the host is the proxy's to reach.
      {"127.0.0.1 through a proxy, TLS off", "127.0.0.1:18090", true, ssl_support_t::disabled, false, false, 0},
      {"127.0.0.1 through a proxy, plain", "127.0.0.1:18090", true, ssl_support_t::autodetect, false, false, 1},
      {"127.0.0.1 through a proxy over TLS", "127.0.0.1:18090", true, ssl_support_t::autodetect, true, true, 1},
      // Any other host over plain HTTP: refused, TLS off without a connection.
      {"a name ending in a loopback address", "127.0.0.1.evil.com:443", false, ssl_support_t::disabled, false,
       false, 0},
      {"a name starting with localhost", "localhost.example:443", false, ssl_support_t::disabled, false, false, 0},
      {"an IPv4-mapped loopback", "[::ffff:127.0.0.1]:443", false, ssl_support_t::disabled, false, false, 0},
      {"a private address", "192.168.1.2:18090", false, ssl_support_t::disabled, false, false, 0},
      {"the any-address", "0.0.0.0:18090", false, ssl_support_t::disabled, false, false, 0},
      {"a remote name", "example.com:443", false, ssl_support_t::disabled, false, false, 0},
      {"a remote name, fallen back to plain", "example.com:443", false, ssl_support_t::autodetect, false, false, 1},
      {"a remote name over TLS", "example.com:443", false, ssl_support_t::autodetect, true, true, 1},
  };
  account_fixture a;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::log_records logs("wallet.wallet2:ERROR", {"wallet.wallet2"});
    const auto state = std::make_shared<wallet_test::scripted_http_state>();
    // The server would accept any request, so a false result below comes from the check of the
    // route.
    state->answer = [](const scripted_request &) { return scripted_reply{true, 200, "{}"}; };
    transport_client client(state);
    client.tls = c.tls;
    std::recursive_mutex mutex;
    // The route is worked out from address, proxy and TLS setting before any traffic; the live
    // state of the client comes in only in the call below.
    const lw::server_route route = lw::route_to(c.address, c.proxied, c.support);
    tools::COMMAND_RPC_LOGIN::response res;
    EXPECT_EQ(c.sent, lw::invoke_with_view_key(client, mutex, false, route, "/login",
                                               lw::make_login_request(a.account, cryptonote::MAINNET), res));
    EXPECT_EQ(c.connects, client.connects);
    // Counting the requests the client was handed proves that a refusal comes before sending and
    // is not merely a false result afterwards.
    const std::vector<scripted_request> sent = state->taken();
    ASSERT_EQ(c.sent ? 1u : 0u, sent.size());
    if (c.sent)
    {
      EXPECT_NE(sent[0].body.find(a.view_key_hex()), std::string::npos);
    }
    // A refusal leaves exactly one error record and a login that was sent leaves none. The text is
    // compared whole: it names the path and the reason, without the key itself.
    const std::vector<common_test::record> refusals = logs.take();
    ASSERT_EQ(c.sent ? 0u : 1u, refusals.size());
    if (!c.sent)
    {
      EXPECT_EQ(refusals[0].message, "Refusing to send /login to a light-wallet server not reached over TLS: the "
                                     "request carries the view key");
    }
  }
}

// A light-wallet server on this machine, plain HTTP: the wallet's own
// client, set up by set_daemon, logs in there with the view key. Through a
// proxy the same address is refused, and nothing reaches the server, also
// when the proxy is set after the daemon.
TEST(light_wallet_rpc, a_plain_http_server_on_the_loopback_gets_the_view_key)
{
  using larch::net_utils::ssl_support_t;
  // The proxy can reach the wallet in two ways, as an argument of init or by set_proxy afterwards.
  // The second shows that the route is not fixed for good when the daemon is set.
  enum class proxy_t
  {
    none,
    at_init,
    set_later,
  };
  struct case_t
  {
    const char *host;
    ssl_support_t support;
    proxy_t proxy;
    bool logged_in;
  };
  const case_t cases[] = {
      // TLS off: this test server waits for a request's header end and never
      // answers a TLS hello, which an autodetecting client would wait on.
      {"127.0.0.1", ssl_support_t::disabled, proxy_t::none, true},
      {"localhost", ssl_support_t::disabled, proxy_t::none, true},
      {"http://127.0.0.1", ssl_support_t::disabled, proxy_t::none, true},
      {"127.0.0.1", ssl_support_t::disabled, proxy_t::at_init, false},
      {"127.0.0.1", ssl_support_t::disabled, proxy_t::set_later, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::string(c.host) + (c.proxy == proxy_t::at_init ? " through a proxy" : "") +
                 (c.proxy == proxy_t::set_later ? " through a proxy set later" : "") + " TLS " +
                 std::to_string(static_cast<int>(c.support)));
    common_test::log_records quiet("*:FATAL", {"wallet.wallet2", "wallet.mms", "net", "net.http"});
    // Declared before the server because the server's handler refers to it; locals are destroyed
    // in reverse order, so the replies outlive the server. new_address is set so that a login that
    // got its answer differs from the false the test starts with.
    light_wallet_test::light_replies replies;
    replies.login.new_address = true;
    net_test::loopback_http_server server([&](const net_test::http_request &r) { return replies.answer(r); });
    const std::string address = std::string(c.host) + ":" + server.port_text();
    auto w = wallet_test::make_wallet(cryptonote::TESTNET);
    w->m_account.generate();
    w->m_light_wallet = true;
    // The proxy named is the server itself: a wallet that went through it
    // would show up there as a connection.
    const std::string proxy = "127.0.0.1:" + server.port_text();
    ASSERT_TRUE(w->init(address, boost::none, c.proxy == proxy_t::at_init ? proxy : "", 0, true,
                        larch::net_utils::ssl_options_t(c.support)));
    if (c.proxy == proxy_t::set_later)
    {
      ASSERT_TRUE(w->set_proxy(proxy));
    }
    // Starts as false and must stay so on a refusal, while the server's reply turns it to true.
    bool new_address = false;
    EXPECT_EQ(c.logged_in, w->light_wallet_login(new_address));
    EXPECT_EQ(c.logged_in, new_address);
    // The key is read while the wallet still exists. The wallet is then destroyed before the
    // server's records are looked at, so it can add nothing to them afterwards.
    const std::string view_key = light_wallet_test::hex_of(w->m_account.get_keys().m_view_secret_key);
    w.reset();
    const std::vector<net_test::http_request> seen = server.requests();
    if (c.logged_in)
    {
      // Exactly one request: the login reached the server without any other call before or after
      // it.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].target, "/login");
      EXPECT_NE(seen[0].body.find(view_key), std::string::npos);
    }
    else
    {
      EXPECT_TRUE(seen.empty());
      // Stronger than having seen no request: as the proxy is this same server, even a connection
      // opened and dropped without sending anything would be counted.
      EXPECT_EQ(server.connection_count(), 0);
    }
  }
}

}  // namespace light_wallet_rpc_test
