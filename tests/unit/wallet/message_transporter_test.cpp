#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "bitmessage_standin_rig.h"
#include "message_store_support.h"
#include "net/http.h"
#include "platform/process.h"
#include "scripted_http_client.h"
#include "string_coding.h"
#include "test_paths.h"
#include "wallet/message_store.h"
#include "wallet/wallet_errors.h"

namespace message_transporter_test
{
namespace
{
  using bitmessage_test::standin;

  std::string body_of(const std::string &request) { return request.substr(request.find("\r\n\r\n") + 4); }
}

TEST(message_transporter, requests_carry_the_login_and_content_type_in_order)
{
  standin bm;
  mms::message_transporter t(net::http::client_factory().create());
  t.set_options(bm.url(), larch::wipeable_string("username:kelvomit"));
  const std::string address = t.derive_transport_address("mms01020304a6");
  EXPECT_EQ(address.substr(0, 3), "BM-");
  // Joining twice and leaving twice are no failures.
  EXPECT_EQ(t.derive_transport_address("mms01020304a6"), address);
  EXPECT_TRUE(t.delete_transport_address(address));
  EXPECT_TRUE(t.delete_transport_address(address));

  const auto requests = bm.requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::string &first = requests[0];
  EXPECT_EQ(first.substr(0, 7), "POST / ");
  const size_t auth = first.find("Authorization: Basic dXNlcm5hbWU6a2Vsdm9taXQ=\r\n");
  const size_t type = first.find("Content-Type: application/xml; charset=utf-8\r\n");
  ASSERT_NE(auth, std::string::npos);
  ASSERT_NE(type, std::string::npos);
  EXPECT_LT(auth, type);
  const std::string chan = "359dfdddd8227bd71ad3e8f2fdbd778450410c5b0807f4dec716760fe441d671chan";
  EXPECT_EQ(mms::bitmessage_chan_name("mms01020304a6"), chan);
  const std::string chan64 =
      larch::string_encoding::base64_encode(reinterpret_cast<const unsigned char *>(chan.data()), chan.size());
  EXPECT_EQ(body_of(first), "<?xml version=\"1.0\"?><methodCall><methodName>getDeterministicAddress</methodName>"
                            "<params><param><value><string>" +
                                chan64 +
                                "</string></value></param><param><value><int>4</int></value></param><param><value>"
                                "<int>1</int></value></param></params></methodCall>");
  EXPECT_EQ(chan64.substr(0, 8), "MzU5ZGZk");
}

TEST(message_transporter, faults_raise_instead_of_passing_for_success)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  standin bm;
  mms::message_transporter t(net::http::client_factory().create());
  t.set_options(bm.url(), larch::wipeable_string("username:kelvomit"));
  mms::transport_message_t m;
  m.destination_transport_address = "BM-x";
  struct case_t
  {
    const char *fault;
    const char *text;
  } cases[] = {
      {"api_error", "PyBitmessage returned API Error 0009: stand-in fault"},
      {"fault", "PyBitmessage returned stand-in fault"},
      {"http500", "PyBitmessage returned HTTP status 500"},
  };
  for (const case_t &c : cases)
  {
    bm.control("/control/fault", std::string("sendMessage ") + c.fault);
    try
    {
      t.send_message(m);
      ADD_FAILURE() << c.fault << " passed";
    }
    catch (const tools::error::bitmessage_api_error &e)
    {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  bm.control("/control/fault", "getDeterministicAddress empty");
  EXPECT_THROW(t.derive_transport_address("seed"), tools::error::bitmessage_api_error);
  bm.control("/control/fault", "getAllInboxMessages refuse");
  std::vector<mms::transport_message_t> got;
  EXPECT_THROW(t.receive_messages({"BM-x"}, got), tools::error::no_connection_to_bitmessage);

  mms::message_transporter wrong_login(net::http::client_factory().create());
  wrong_login.set_options(bm.url(), larch::wipeable_string("username:wrong"));
  EXPECT_THROW(wrong_login.delete_message("1"), tools::error::mms_error);
}

TEST(message_transporter, string_parameters_are_escaped)
{
  EXPECT_EQ(mms::xml_rpc_string_param("a&<>\"'b"),
            "<param><value><string>a&amp;&lt;&gt;&quot;&apos;b</string></value></param>");
  EXPECT_EQ(mms::xml_rpc_reply_text("x<string>BM-a</string><string>y</string>"), "BM-a");
  EXPECT_EQ(mms::xml_rpc_reply_text("no string here"), "");
}

TEST(message_transporter, json_of_a_message_lists_content_first_and_type_last)
{
  mms::transport_message_t m;
  m.content = "c";
  m.type = 3;
  const std::string json = mms::transport_message_to_json(m);
  EXPECT_LT(json.find("\"content\""), json.find("\"destination_corvan_address\""));
  EXPECT_GT(json.rfind("\"type\""), json.find("\"transport_id\""));
  mms::transport_message_t back;
  ASSERT_TRUE(mms::transport_message_from_json(json, back));
  EXPECT_EQ(back.content, "c");
  EXPECT_EQ(back.type, 3u);
  mms::transport_message_t empty;
  ASSERT_TRUE(mms::transport_message_from_json("{}", empty));
  EXPECT_TRUE(empty.content.empty());
}

// A value of a kind that cannot be converted fails the load. For a transport
// message the failure is logged under "net.http", with the value conversions;
// for the inbox listing under the store's "wallet.mms".
TEST(message_transporter, a_refused_value_is_logged_under_its_readers_category)
{
  struct case_t
  {
    const char *name;
    bool inbox;
    const char *json;
    const char *category;
  } cases[] = {
      {"a string for the type", false, R"({"type":"x"})", "net.http"},
      {"a number for the content", false, R"({"content":5})", "net.http"},
      {"a boolean for the round", false, R"({"round":true})", "net.http"},
      {"a double for the timestamp", false, R"({"timestamp":1.5})", "net.http"},
      {"an array for a key of the source address", false, R"({"source_corvan_address":{"m_view_public_key":[1]}})",
       "net.http"},
      {"a number for a message id of the inbox", true, R"({"inboxMessages":[{"msgid":5}]})", "wallet.mms"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::log_records logs("net.http:ERROR,wallet.mms:ERROR", {"net.http", "wallet.mms"});
    bool loaded = true;
    if (c.inbox)
    {
      mms::bitmessage_rpc::inbox_messages_response_t inbox;
      loaded = mms::inbox_from_json(c.json, inbox);
    }
    else
    {
      mms::transport_message_t m;
      loaded = mms::transport_message_from_json(c.json, m);
    }
    EXPECT_FALSE(loaded);
    std::vector<std::string> where;
    for (const common_test::record &r : logs.take())
      if (r.message.find("Exception on unserializing: ") == 0)
        where.push_back(r.category);
    EXPECT_EQ(where, std::vector<std::string>{c.category});
  }
}

// ---- two stores through the stand-in ---------------------------------------------------

namespace
{
  struct group
  {
    standin bm;
    common_test::temp_folder dir;
    mms_test::signer_keys a_keys, b_keys;
    mms::multisig_wallet_state a_state = a_keys.state(dir.path("a.mms"));
    mms::multisig_wallet_state b_state = b_keys.state(dir.path("b.mms"));
    std::unique_ptr<mms::message_store> a = bm.store(), b = bm.store();

    group()
    {
      a->init(a_state, "a", "BM-a", 2, 2);
      b->init(b_state, "b", "BM-b", 2, 2);
      a->set_signer(a_state, 1, std::string("b"), std::string("BM-b"), b_keys.address);
      b->set_signer(b_state, 1, std::string("a"), std::string("BM-a"), a_keys.address);
    }
  };
}

TEST(message_store_exchange, every_type_and_every_byte_arrives_unchanged)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  group g;
  std::string all_bytes;
  for (int i = 0; i < 256; ++i)
    all_bytes += static_cast<char>(i);
  for (uint32_t t = 0; t < 8; ++t)
  {
    if (static_cast<mms::message_type>(t) == mms::message_type::auto_config_data ||
        static_cast<mms::message_type>(t) == mms::message_type::signer_config)
      continue;
    const size_t at = g.a->add_message(g.a_state, 1, static_cast<mms::message_type>(t), mms::message_direction::out,
                                       all_bytes + std::to_string(t));
    g.a->send_message(g.a_state, g.a->get_all_messages()[at].id);
  }
  std::string config;
  g.a->get_signer_config(config);
  const size_t at = g.a->add_message(g.a_state, 1, mms::message_type::signer_config, mms::message_direction::out,
                                     config);
  g.a->send_message(g.a_state, g.a->get_all_messages()[at].id);

  std::vector<mms::message> received;
  EXPECT_TRUE(g.b->check_for_messages(g.b_state, received));
  ASSERT_EQ(received.size(), 7u);
  for (size_t i = 0; i < 6; ++i)
  {
    EXPECT_EQ(static_cast<uint32_t>(received[i].type), i);
    EXPECT_TRUE(received[i].content == all_bytes + std::to_string(i));
    EXPECT_EQ(received[i].signer_index, 1u);
    EXPECT_EQ(received[i].state, mms::message_state::waiting);
  }
  EXPECT_EQ(received[6].type, mms::message_type::signer_config);
  EXPECT_TRUE(received[6].content == config);
  // Seen once: the same messages are skipped on the next check.
  std::vector<mms::message> again;
  EXPECT_FALSE(g.b->check_for_messages(g.b_state, again));
}

TEST(message_store_exchange, a_tampered_message_is_skipped_and_reported_after_the_batch)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  group g;
  for (int i = 0; i < 3; ++i)
  {
    const size_t at = g.a->add_message(g.a_state, 1, mms::message_type::note, mms::message_direction::out,
                                       std::string(4096, static_cast<char>('a' + i)));
    g.a->send_message(g.a_state, g.a->get_all_messages()[at].id);
  }
  g.bm.control("/control/alter", "0");
  std::vector<mms::message> received;
  try
  {
    g.b->check_for_messages(g.b_state, received);
    FAIL() << "a tampered message passed";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), "Message hash mismatch");
  }
  ASSERT_EQ(g.b->get_all_messages().size(), 2u);
  EXPECT_EQ(g.b->get_all_messages()[0].content, std::string(4096, 'b'));
  EXPECT_EQ(g.b->get_all_messages()[1].content, std::string(4096, 'c'));
}

TEST(message_store_exchange, senders_that_do_not_fit_are_skipped)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  group g;
  // A zero-key sender: its signature could be forged.
  mms::transport_message_t forged;
  forged.destination_transport_address = "BM-b";
  forged.destination_corvan_address = g.b_keys.address;
  forged.type = static_cast<uint32_t>(mms::message_type::note);
  forged.content = "x";
  forged.hash = crypto::cn_fast_hash(forged.content.data(), 1);
  mms::message_transporter t(net::http::client_factory().create());
  t.set_options(g.bm.url(), larch::wipeable_string("username:kelvomit"));
  t.send_message(forged);

  std::vector<mms::message> received;
  EXPECT_FALSE(g.b->check_for_messages(g.b_state, received));
  EXPECT_TRUE(g.b->get_all_messages().empty());
}

// A signer config addressed to this wallet is stored for slot 0 whoever sent
// it and whatever it holds while a slot of the table is still unknown: it
// waits for `mms next`, which shows it and asks before it replaces anything.
// Once every slot is known, one from outside the group is dropped with a
// warning, or it would wait in front of every other step.
TEST(message_store_exchange, a_signer_config_waits_for_slot_0_unless_a_stranger_sends_it_to_a_known_group)
{
  struct case_t
  {
    const char *name;
    uint32_t signers;  // in the sender's group, which holds b in slot 1
    bool table_complete;
    bool kept;
  } cases[] = {
      {"from a sender who is no signer, to a table without slot 1's address", 2, false, true},
      {"with another number of signers", 3, false, true},
      {"from a sender who is no signer, to a complete table", 2, true, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::log_records logs("wallet.mms:WARNING", {"wallet.mms"});
    group g;
    if (!c.table_complete)
    {
      g.b->init(g.b_state, "b", "BM-b", 2, 2);
      g.b->set_signer(g.b_state, 1, std::string("a"), std::string("BM-a"), boost::none);
    }
    mms_test::signer_keys outsider;
    auto outsider_state = outsider.state();
    auto o = g.bm.store();
    o->init(outsider_state, "o", "BM-o", c.signers, 2);
    o->set_signer(outsider_state, 1, std::string("b"), std::string("BM-b"), g.b_keys.address);
    std::string config;
    o->get_signer_config(config);
    const size_t at = o->add_message(outsider_state, 1, mms::message_type::signer_config,
                                     mms::message_direction::out, config);
    o->send_message(outsider_state, o->get_all_messages()[at].id);

    std::vector<mms::message> received;
    EXPECT_EQ(c.kept, g.b->check_for_messages(g.b_state, received));
    bool warned = false;
    for (const common_test::record &r : logs.take())
      warned = warned || (r.level == el::Level::Warning &&
                          r.message == "Skipping a signer config from a sender who is not one of this group's signers");
    EXPECT_EQ(!c.kept, warned);
    if (!c.kept)
    {
      EXPECT_TRUE(g.b->get_all_messages().empty());
      continue;
    }
    ASSERT_EQ(g.b->get_all_messages().size(), 1u);
    const mms::message &m = g.b->get_all_messages()[0];
    EXPECT_EQ(m.type, mms::message_type::signer_config);
    EXPECT_EQ(m.direction, mms::message_direction::in);
    EXPECT_EQ(m.signer_index, 0u);
    EXPECT_EQ(m.state, mms::message_state::waiting);
    EXPECT_TRUE(m.content == config);
    // The table is untouched until the user agrees.
    EXPECT_EQ(g.b->get_signer(1).label, "a");
    EXPECT_FALSE(g.b->get_signer(1).has_account_address);
  }
}

TEST(message_store_exchange, a_failed_send_leaves_the_message_ready)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  group g;
  const size_t at = g.a->add_message(g.a_state, 1, mms::message_type::note, mms::message_direction::out, "n");
  const uint32_t id = g.a->get_all_messages()[at].id;
  for (const char *fault : {"fault", "http500"})
  {
    g.bm.control("/control/fault", std::string("sendMessage ") + fault);
    EXPECT_THROW(g.a->send_message(g.a_state, id), tools::error::bitmessage_api_error);
    EXPECT_EQ(g.a->get_message_by_id(id).state, mms::message_state::ready_to_send);
  }
}

TEST(message_store_exchange, one_token_gives_both_stores_one_key_pair_and_address)
{
  group g;
  g.a->setup_signer_for_auto_config(1, "mms01020304a6", false);
  g.b->setup_signer_for_auto_config(0, "mms01020304a6", false);
  const auto &x = g.a->get_signer(1), &y = g.b->get_signer(0);
  EXPECT_EQ(x.auto_config_public_key, y.auto_config_public_key);
  EXPECT_EQ(x.auto_config_transport_address, y.auto_config_transport_address);
  EXPECT_EQ(x.auto_config_transport_address.substr(0, 3), "BM-");
}

// Auto-config data is known by the chan it came through alone: the address
// it names is taken into the slot of that chan, whichever key signed it.
TEST(message_store_exchange, auto_config_data_is_known_by_its_chan_alone)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  group g;
  g.a->start_auto_config(g.a_state);
  const std::string token = g.a->get_signer(1).auto_config_token;
  std::string adjusted;
  ASSERT_TRUE(mms::message_store::normalise_auto_config_token(token, adjusted));

  // The signer's wallet answers once for itself, once naming another address.
  mms::message_store &b = *g.b;
  const size_t own = b.add_auto_config_data_message(g.b_state, token);
  b.send_message(g.b_state, b.get_all_messages()[own].id);
  mms::auto_config_data other;
  other.label = "b";
  other.transport_address = "BM-other";
  other.account_address = mms_test::signer_keys().address;
  const size_t named = b.add_message(g.b_state, 0, mms::message_type::auto_config_data,
                                     mms::message_direction::out, mms::serialize_auto_config_data(other));
  b.send_message(g.b_state, b.get_all_messages()[named].id);

  std::vector<mms::message> received;
  EXPECT_TRUE(g.a->check_for_messages(g.a_state, received));
  ASSERT_EQ(received.size(), 2u);
  for (const mms::message &m : received)
  {
    EXPECT_EQ(m.type, mms::message_type::auto_config_data);
    EXPECT_EQ(m.signer_index, 1u);
  }
  g.a->process_auto_config_data_message(received[0].id);
  EXPECT_EQ(g.a->get_signer(1).transport_address, "BM-b");
  EXPECT_TRUE(g.a->get_signer(1).account_address == g.b_keys.address);
  EXPECT_FALSE(g.a->get_signer(1).in_auto_config);
  g.a->process_auto_config_data_message(received[1].id);
  EXPECT_EQ(g.a->get_signer(1).transport_address, "BM-other");
  EXPECT_TRUE(g.a->get_signer(1).account_address == other.account_address);
  g.a->stop_auto_config();
  EXPECT_TRUE(g.a->get_signer(1).auto_config_token.empty());
}

// ---- replies and addresses, scripted ----------------------------------------------------

TEST(message_transporter, an_address_without_a_port_uses_8442)
{
  struct case_t
  {
    const char *address;
    const char *host;
    const char *port;
  } cases[] = {
      {"http://localhost:8442/", "localhost", "8442"},
      {"http://127.0.0.1", "127.0.0.1", "8442"},
      {"http://127.0.0.1:9000", "127.0.0.1", "9000"},
  };
  for (const case_t &c : cases)
  {
    auto state = std::make_shared<wallet_test::fake_http_client_state>();
    mms::message_transporter t(std::make_unique<wallet_test::fake_http_client>(state));
    t.set_options(c.address, larch::wipeable_string("u:p"));
    EXPECT_EQ(state->host, c.host) << c.address;
    EXPECT_EQ(state->port, c.port) << c.address;
    EXPECT_FALSE(state->has_login) << c.address;
  }
}

TEST(message_transporter, reply_texts_decide_success_by_method)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  auto state = std::make_shared<wallet_test::scripted_http_state>();
  mms::message_transporter t(std::make_unique<wallet_test::scripted_http_client>(state));
  t.set_options("http://127.0.0.1", larch::wipeable_string("username:kelvomit"));
  std::string reply;
  state->answer = [&](const wallet_test::scripted_request &) {
    wallet_test::scripted_reply r;
    r.body = reply;
    return r;
  };
  const auto wrap = [](const std::string &text) { return "<methodResponse><string>" + text + "</string>"; };
  struct case_t
  {
    const char *name;
    std::string body;
    std::function<void()> call;
    bool succeeds;
  } cases[] = {
      {"no reply text", "nothing", [&] { t.delete_message("1"); }, true},
      {"0021 to leaveChan", wrap("API Error 0021: joined"), [&] { t.delete_transport_address("BM-a"); }, false},
      {"0013 to leaveChan", wrap("API Error 0013: not found"), [&] { t.delete_transport_address("BM-a"); }, true},
      {"0021 to sendMessage", wrap("API Error 0021: joined"), [&] { t.send_message({}); }, false},
      {"RPC text", wrap("RPC failure"), [&] { t.delete_message("1"); }, false},
  };
  for (const case_t &c : cases)
  {
    reply = c.body;
    bool succeeded = true;
    try
    {
      c.call();
    }
    catch (const tools::error::bitmessage_api_error &)
    {
      succeeded = false;
    }
    EXPECT_EQ(succeeded, c.succeeds) << c.name;
  }

  // The inbox keeps only items for the given addresses; an item without
  // transport keys comes back empty but for its id.
  const std::string empty_json = "{}";
  const std::string once = larch::string_encoding::base64_encode(
      reinterpret_cast<const unsigned char *>(empty_json.data()), empty_json.size());
  const std::string twice =
      larch::string_encoding::base64_encode(reinterpret_cast<const unsigned char *>(once.data()), once.size());
  reply = wrap("{\"inboxMessages\": [{\"toAddress\": \"BM-other\", \"msgid\": \"1\", \"message\": \"" + twice +
               "\"}, {\"toAddress\": \"BM-me\", \"msgid\": \"2\", \"message\": \"" + twice + "\"}]}");
  std::vector<mms::transport_message_t> got;
  EXPECT_TRUE(t.receive_messages({"BM-me"}, got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].transport_id, "2");
  EXPECT_TRUE(got[0].content.empty());
  EXPECT_EQ(got[0].timestamp, 0u);

  // A reply that is no inbox leaves the list as it was.
  reply = wrap("not json");
  EXPECT_TRUE(t.receive_messages({"BM-me"}, got));
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace message_transporter_test
