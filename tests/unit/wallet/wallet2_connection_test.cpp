// The daemon link of the wallet: the connection check with its fork-list
// compatibility test, the translation of replies into typed errors, the
// status text shown for untrusted daemons, and the public-node query. The
// daemon is a scripted client whose link the test can drop.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cryptonote_basic/hardforks.h"
#include "loopback_http_server.h"
#include "net/http.h"
#include "node_rpc_proxy_test_rig.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_daemon_test_support.h"

namespace wallet2_connection_test
{
namespace
{
  using proxy_test::call_t;
  using proxy_test::json_body;
  using proxy_test::rpc_error;
  using proxy_test::rpc_result;
  using proxy_test::scripted_reply;
  using wallet_test::forget_default_daemon;

  // The largest 64-bit value is what the scripted hard_fork_info answer gives as earliest_height
  // when the daemon does not know the version asked about.
  constexpr uint64_t unknown_height = std::numeric_limits<uint64_t>::max();

  // The scripted daemon with a link that can go down and a connect that can fail.
  class link_client : public proxy_test::scripted_http_client
  {
  public:
    // Starts down, so the first connection check has to go through connect(). Tests clear it by
    // hand to drop the link without the wallet calling disconnect().
    bool connected = false;
    // The result that connect() both returns and stores in `connected`; with false, a connect
    // attempt is counted but leaves the link down.
    bool connect_works = true;
    bool tls = false;
    int connects = 0;

    bool set_proxy(const std::string &) override { return true; }

    bool connect(std::chrono::milliseconds) override
    {
      // Counted before the outcome is known, so failed attempts are included in the total.
      ++connects;
      connected = connect_works;
      return connect_works;
    }
    bool disconnect() override
    {
      connected = false;
      return true;
    }
    bool is_connected(bool *ssl = nullptr) override
    {
      // The pointer is optional and is filled whatever the state of the link, so a caller can get
      // ssl true together with a false return.
      if (ssl)
        *ssl = tls;
      return connected;
    }
  };

  // Couples the wallet under test, `w`, with the scripted client it talks through, `client`. The
  // constructors are inherited; the bool some tests pass says whether the daemon is trusted.
  struct wallet_rig : wallet_test::scripted_daemon_wallet<link_client>
  {
    using scripted_daemon_wallet::scripted_daemon_wallet;

    // Setting a key again replaces its handler. JSON-RPC calls are keyed by method name, such as
    // "get_version", and plain endpoints by path, such as "/get_public_nodes".
    void on(const std::string &key, link_client::handler h) { client.handlers[key] = std::move(h); }
    size_t count(const std::string &key) const { return client.count(key); }

    // A daemon at `height` that lists `forks` fork entries; entries past the
    // wallet's own table sit at the heights given in `extra_heights`.
    void daemon_with_forks(size_t forks, uint64_t height, uint32_t version = 0x30000,
                           std::vector<uint64_t> extra_heights = {})
    {
      // The wallet's own mainnet table is the source of the heights, so a daemon built with no
      // more forks than the table has agrees with the wallet on each height it lists.
      const cryptonote::hard_fork_row *table = cryptonote::mainnet_hard_forks;
      std::string list;
      for (size_t i = 0; i < forks; ++i)
      {
        // With a 16-row table and forks = 17, i = 16 falls past the table and reads
        // extra_heights.at(0). at() throws when the caller gave too few extra heights, instead of
        // building a list from stray memory.
        const uint64_t h = i < cryptonote::num_mainnet_hard_forks ? table[i].height
                                                                   : extra_heights.at(i - cryptonote::num_mainnet_hard_forks);
        // Versions count from 1, so row i is written as version i + 1; the comma goes before each
        // entry but the first to keep the JSON valid.
        list += std::string(i ? "," : "") + "{\"hf_version\":" + std::to_string(i + 1) + ",\"height\":" +
                std::to_string(h) + "}";
      }
      // Current and target height are the same here, so neither can outweigh the other in the fork
      // comparison. Numbers go out in decimal: the default version 0x30000 is sent as 196608.
      const std::string reply = "{\"status\":\"OK\",\"version\":" + std::to_string(version) +
                                ",\"release\":true,\"current_height\":" + std::to_string(height) +
                                ",\"target_height\":" + std::to_string(height) + ",\"hard_forks\":[" + list + "]}";
      // The reply is captured by value because the handler runs later, after this function's
      // locals are gone.
      on("get_version", [reply](const call_t &) { return rpc_result(reply); });
    }

    void earliest_height_is(uint64_t h)
    {
      on("hard_fork_info", [h](const call_t &) {
        return rpc_result("{\"status\":\"OK\",\"earliest_height\":" + std::to_string(h) + "}");
      });
    }
  };

  // The version counts from 1 and must have a row in the table: 16 reads row 15, while 0 would
  // wrap the index far out of range.
  uint64_t mainnet_fork_height(size_t version) { return cryptonote::mainnet_hard_forks[version - 1].height; }
}

// ---- translation of daemon replies --------------------------------------------------------------

TEST(wallet2_rpc_response_error, each_daemon_code_gets_its_text_and_others_are_unknown)
{
  struct case_t
  {
    int64_t code;
    const char *text;
  };
  // The wide codes tell a lookup on the full code from one on its low half. 4294967295 and
  // -4294967297 both cut down to -1, whose text is "Invalid parameter", so "Unknown error" is
  // right only if the text is chosen before the cut.
  const case_t cases[] = {
      {-1, "Invalid parameter"},
      {-2, "Height is too large"},
      {-3, "Reserve size is too large"},
      {-4, "Wrong wallet address"},
      {-5, "Internal error"},
      {-6, "Wrong block blob"},
      {-7, "Block not accepted"},
      {-8, "Unknown error"},
      {-9, "Core is busy"},
      {-10, "Wrong block blob size"},
      {-11, "Unsupported RPC"},
      {-12, "Mining to subaddress is not supported"},
      {-13, "Regtest mode required"},
      {-14, "Payment required"},
      {-15, "Invalid client"},
      {-16, "Payment too low"},
      {-17, "Duplicate payment"},
      {-18, "Stale payment"},
      {-19, "Parameters beyond restricted allowance"},
      {-20, "Command is unsupported in bootstrap mode"},
      {-21, "Payments not enabled"},
      {-22, "Unknown error"},
      {1, "Unknown error"},
      {-32601, "Unknown error"},
      // The daemon's code is 64 bits wide: the text is that of the whole code.
      {int64_t(1) << 32, "Unknown error"},
      {4294967295, "Unknown error"},
      {-4294967297, "Unknown error"},
      {INT64_MAX, "Unknown error"},
      {INT64_MIN + 1, "Unknown error"},
  };
  wallet_rig r;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.code);
    // The error record holds the code in 32 bits.
    const int carried = static_cast<int32_t>(static_cast<uint32_t>(c.code));
    try
    {
      // The transport flag is true and the status is "OK", so the code alone can cause the throw.
      // The message "ignored" must not reach the error: the comparison of the whole what() text
      // below would fail.
      r.w->throw_on_rpc_response_error(true, {c.code, "ignored"}, "OK", "get_output_histogram");
      ADD_FAILURE() << "no throw";
    }
    catch (const tools::error::wallet_coded_rpc_error &e)
    {
      EXPECT_EQ(e.code(), carried);
      EXPECT_EQ(e.status(), c.text);
      EXPECT_EQ(e.request(), "get_output_histogram");
      EXPECT_EQ(std::string(e.what()), "error " + std::to_string(carried) + " in get_output_histogram RPC: " + c.text);
    }
  }
}

TEST(wallet2_rpc_response_error, checks_run_in_order_and_other_statuses_pass_to_the_caller)
{
  // One value for each way the call can end. The handlers below map each exception type to its
  // value, so a row can state which check has to win.
  enum class outcome
  {
    passes,
    coded,
    no_connection,
    busy,
    payment_required,
  };
  struct case_t
  {
    bool r;
    int64_t code;
    const char *status;
    outcome expected;
  };
  // Several rows satisfy more than one check, which fixes the order: a nonzero code first, then a
  // failed transport or an empty status, then the two statuses with errors of their own. Other
  // statuses return normally, and "busy" in lower case is one of them.
  const case_t cases[] = {
      // A coded error wins even over a failed transport.
      {false, -5, "", outcome::coded},
      {true, -9, "BUSY", outcome::coded},
      // Codes whose low 32 bits are 0 are refusals all the same.
      {true, int64_t(1) << 32, "OK", outcome::coded},
      {true, INT64_MIN, "OK", outcome::coded},
      {false, int64_t(1) << 32, "", outcome::coded},
      {false, 0, "OK", outcome::no_connection},
      {true, 0, "", outcome::no_connection},
      {true, 0, "BUSY", outcome::busy},
      {true, 0, "PAYMENT REQUIRED", outcome::payment_required},
      {true, 0, "OK", outcome::passes},
      {true, 0, "Failed", outcome::passes},
      {true, 0, "busy", outcome::passes},
  };
  wallet_rig r;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::string(c.status) + " r=" + std::to_string(c.r) + " code=" + std::to_string(c.code));
    // Stays at `passes` when nothing is thrown. An exception of a type not handled below leaves
    // the test body and fails it.
    outcome got = outcome::passes;
    std::string request;
    try
    {
      r.w->throw_on_rpc_response_error(c.r, {c.code, ""}, c.status, "/get_public_nodes");
    }
    catch (const tools::error::wallet_coded_rpc_error &e)
    {
      got = outcome::coded;
      request = e.request();
    }
    catch (const tools::error::no_connection_to_daemon &e)
    {
      got = outcome::no_connection;
      request = e.request();
    }
    catch (const tools::error::daemon_busy &e)
    {
      got = outcome::busy;
      request = e.request();
    }
    catch (const tools::error::payment_required &e)
    {
      got = outcome::payment_required;
      request = e.request();
      EXPECT_EQ(std::string(e.what()), "payment required");
    }
    // Cast to int so that a mismatch prints as plain numbers.
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected));
    if (got != outcome::passes)
    {
      EXPECT_EQ(request, "/get_public_nodes");
    }
  }
}

TEST(wallet2_rpc_status, an_untrusted_daemon_shows_only_the_statuses_the_wallet_acts_on)
{
  struct case_t
  {
    const char *status;
    const char *untrusted;
  };
  // The match is exact and case-sensitive: "ok" is masked although "OK" is not. The last row
  // carries terminal escape codes, which would change the display if the status were printed as
  // received.
  const case_t cases[] = {
      {"OK", "OK"},
      {"BUSY", "BUSY"},
      {"PAYMENT REQUIRED", "PAYMENT REQUIRED"},
      {"Failed", "<error>"},
      {"", "<error>"},
      {"ok", "<error>"},
      {"\x1b[31mrun this\x1b[0m", "<error>"},
  };
  // Both wallets get the same statuses, so the trust flag is the only difference between the two
  // expectations.
  wallet_rig untrusted(false);
  wallet_rig trusted(true);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(untrusted.w->get_rpc_status(c.status), c.untrusted);
    EXPECT_EQ(trusted.w->get_rpc_status(c.status), c.status);
  }
}

// ---- fork-list compatibility --------------------------------------------------------------------

TEST(wallet2_hard_fork_version, a_side_lacking_forks_is_accepted_until_the_chain_reaches_the_first_it_lacks)
{
  const uint64_t v16 = mainnet_fork_height(16);
  // A height for a fork the wallet does not list. It has to lie above fork 16; the distance of
  // 5000 has no other role in the cases.
  const uint64_t daemon_v17 = v16 + 5000;
  struct case_t
  {
    size_t daemon_forks;
    uint64_t height;
    uint64_t target_height;
    bool compatible;
    bool wallet_outdated;
    bool daemon_outdated;
  };
  // Being outdated and being compatible are separate answers. A daemon with 15 forks is outdated
  // in each of its rows, but is accepted at v16 - 1 and refused at v16. With 14 forks the limit
  // moves down to fork 15, the first one missing, not the last.
  const case_t cases[] = {
      {16, 1, 0, true, false, false},
      {16, v16 + 1000000, 0, true, false, false},
      {15, v16 - 1, 0, true, false, true},
      {15, v16, 0, false, false, true},
      // The larger of height and target height counts.
      {15, 10, v16, false, false, true},
      {14, mainnet_fork_height(15) - 1, 0, true, false, true},
      {14, mainnet_fork_height(15), 0, false, false, true},
      {17, daemon_v17 - 1, 0, true, true, false},
      {17, daemon_v17, 0, false, true, false},
      {17, 0, daemon_v17, false, true, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.daemon_forks) + " forks at " + std::to_string(c.height) + "/" +
                 std::to_string(c.target_height));
    // A new rig for each case keeps the call count at the end of the loop free of calls made by
    // earlier cases.
    wallet_rig r;
    std::vector<std::pair<uint8_t, uint64_t>> forks;
    for (size_t i = 0; i < c.daemon_forks; ++i)
      forks.emplace_back(static_cast<uint8_t>(i + 1), i < 16 ? mainnet_fork_height(i + 1) : daemon_v17);
    // Both flags start as the opposite of what is expected, so a check that forgets to write one
    // of them fails.
    bool wallet_outdated = !c.wallet_outdated;
    bool daemon_outdated = !c.daemon_outdated;
    EXPECT_EQ(r.w->check_hard_fork_version(cryptonote::MAINNET, forks, c.height, c.target_height, &wallet_outdated,
                                           &daemon_outdated),
              c.compatible);
    EXPECT_EQ(wallet_outdated, c.wallet_outdated);
    EXPECT_EQ(daemon_outdated, c.daemon_outdated);
    // A fork list given by the caller is enough to decide, so the daemon is not asked anything
    // more.
    EXPECT_EQ(r.count("hard_fork_info"), 0u);
  }
}

TEST(wallet2_hard_fork_version, a_daemon_without_a_fork_list_is_asked_about_the_last_but_one_version)
{
  const uint64_t v15 = mainnet_fork_height(15);
  struct case_t
  {
    const char *name;
    std::function<scripted_reply(const call_t &)> answer;
    uint64_t height;
    bool compatible;
    bool daemon_outdated;
  };
  // Builds a handler that reports a fixed earliest height. The inner lambda copies h, since it
  // outlives the call that made it.
  const auto earliest = [](uint64_t h) {
    return [h](const call_t &) {
      return rpc_result("{\"status\":\"OK\",\"earliest_height\":" + std::to_string(h) + "}");
    };
  };
  // With an empty fork list the decision rests on this one answer. An earliest height of v15
  // agrees with the wallet's table and passes even 100000 blocks later; in the other rows the
  // daemon counts as outdated and passes only while the chain is below v15.
  const case_t cases[] = {
      {"knows 15", earliest(v15), v15 + 100000, true, false},
      {"does not know 15, chain below it", earliest(unknown_height), v15 - 1, true, true},
      {"does not know 15, chain at it", earliest(unknown_height), v15, false, true},
      // A daemon that cannot say is taken as one that does not know it.
      {"no answer, chain below", [](const call_t &) { return scripted_reply{false, 0, {}}; }, v15 - 1, true, true},
      {"no answer, chain at it", [](const call_t &) { return rpc_error(-1, "bad"); }, v15, false, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    wallet_rig r;
    r.on("hard_fork_info", c.answer);
    // Set to true, so a check that cleared it would be noticed below.
    bool wallet_outdated = true;
    bool daemon_outdated = !c.daemon_outdated;
    EXPECT_EQ(r.w->check_hard_fork_version(cryptonote::MAINNET, {}, c.height, 0, &wallet_outdated, &daemon_outdated),
              c.compatible);
    EXPECT_EQ(daemon_outdated, c.daemon_outdated);
    // Left as the caller had it.
    EXPECT_TRUE(wallet_outdated);
    // An ASSERT, so the lookup of the last request is not reached when there was none.
    ASSERT_EQ(r.count("hard_fork_info"), 1u);
    // The wallet's newest version is 16, so the last but one is 15.
    EXPECT_EQ(r.client.last("hard_fork_info").number("version"), 15u);
  }
}

// ---- the connection check -----------------------------------------------------------------------

TEST(wallet2_check_connection, an_uninitialised_wallet_throws)
{
  // init() is deliberately not called on this wallet. The factory is handed over through
  // unique_ptr, so the wallet owns it.
  tools::wallet2 w(cryptonote::MAINNET, 1, true,
                   std::unique_ptr<larch::net_utils::http::http_client_factory>(
                       new wallet_test::client_factory_of<link_client>()));
  EXPECT_THROW(w.check_connection(), tools::error::wallet_not_initialized);
}

TEST(wallet2_check_connection, offline_and_light_wallet_modes_ask_no_daemon)
{
  {
    wallet_rig r;
    // A stale cached version, and nonzero outputs below, so the zeros expected later must have
    // been written by the check itself.
    r.w->m_rpc_version = 7;
    r.w->set_offline(true);
    r.client.connected = true;
    // The client claims a live TLS link, so the false expected for ssl can only come from offline
    // mode and not from the client's state.
    r.client.tls = true;
    uint32_t version = 99;
    bool ssl = true;
    EXPECT_FALSE(r.w->check_connection(&version, &ssl));
    EXPECT_EQ(version, 0u);
    EXPECT_FALSE(ssl);
    EXPECT_EQ(r.w->m_rpc_version, 0u);
  }
  for (bool connected : {false, true})
  {
    SCOPED_TRACE(connected);
    wallet_rig r;
    r.w->m_light_wallet = true;
    r.w->m_light_wallet_connected = connected;
    r.w->m_rpc_version = 7;
    uint32_t version = 99;
    // Starts as the opposite of the expected value. In light wallet mode both the result and ssl
    // follow m_light_wallet_connected, and the client is never asked to connect.
    bool ssl = !connected;
    EXPECT_EQ(r.w->check_connection(&version, &ssl), connected);
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(ssl, connected);
    EXPECT_EQ(r.w->m_rpc_version, 0u);
    EXPECT_EQ(r.client.connects, 0);
  }
  wallet_rig r;
  r.w->set_offline(true);
  // The daemon would answer if asked, so an empty call log shows that offline mode stops before
  // any request.
  r.daemon_with_forks(16, 100);
  EXPECT_FALSE(r.w->check_connection());
  EXPECT_TRUE(r.client.calls.empty());
}

TEST(wallet2_check_connection, asks_the_version_once_per_link_and_again_after_a_reconnection)
{
  wallet_rig r;
  r.daemon_with_forks(16, 3000000, 0x30005);
  uint32_t version = 0;
  bool ssl = true;
  ASSERT_TRUE(r.w->check_connection(&version, &ssl));
  EXPECT_EQ(version, 0x30005u);
  EXPECT_FALSE(ssl);
  EXPECT_EQ(r.w->m_rpc_version, 0x30005u);
  EXPECT_EQ(r.client.connects, 1);

  // Cleared so that the value must be written again, this time from the cached answer: the request
  // count stays at 1.
  version = 0;
  ASSERT_TRUE(r.w->check_connection(&version));
  EXPECT_EQ(version, 0x30005u);
  EXPECT_EQ(r.count("get_version"), 1u);
  EXPECT_EQ(r.client.connects, 1);

  // The link drops: the proxy's cached answers belong to the old link.
  r.client.connected = false;
  // Changed along with the drop, so ssl coming back true shows that it was read anew from the
  // client after the reconnection.
  r.client.tls = true;
  ASSERT_TRUE(r.w->check_connection(&version, &ssl));
  EXPECT_TRUE(ssl);
  EXPECT_EQ(r.client.connects, 2);
  EXPECT_EQ(r.count("get_version"), 2u);
}

TEST(wallet2_check_connection, reports_the_daemons_version_whatever_its_major_for_the_shell_to_judge)
{
  // Major in the upper 16 bits; the wallet passes it on and leaves the
  // comparison with its own to the shell.
  for (uint32_t daemon_version : {0x30005u, 0x20000u, 0x40001u, 0x1u})
  {
    SCOPED_TRACE(daemon_version);
    wallet_rig r;
    // The fork list matches the wallet's table in each round, so only the version number varies.
    // For example, 0x40001 is major 4, minor 1.
    r.daemon_with_forks(16, 100, daemon_version);
    uint32_t version = 0;
    ASSERT_TRUE(r.w->check_connection(&version));
    EXPECT_EQ(version, daemon_version);
    EXPECT_EQ(r.w->m_rpc_version, daemon_version);
  }
}

TEST(wallet2_check_connection, fails_without_a_link_or_an_answer)
{
  {
    wallet_rig r;
    r.daemon_with_forks(16, 100);
    r.w->m_rpc_version = 5;
    r.client.connect_works = false;
    uint32_t version = 42;
    EXPECT_FALSE(r.w->check_connection(&version));
    // Without a link the check returns before it writes the output, so the caller's 42 stays,
    // while the cached m_rpc_version is still reset. The next block differs: the link is up but
    // the version request fails, and the output becomes 0.
    EXPECT_EQ(version, 42u);
    EXPECT_EQ(r.w->m_rpc_version, 0u);
    EXPECT_EQ(r.count("get_version"), 0u);
  }
  {
    wallet_rig r;
    r.on("get_version", [](const call_t &) { return json_body("{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"result\":{\"status\":\"BUSY\"}}"); });
    uint32_t version = 42;
    EXPECT_FALSE(r.w->check_connection(&version));
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(r.w->m_rpc_version, 0u);
    // Not remembered: the next check asks again.
    EXPECT_FALSE(r.w->check_connection(&version));
    EXPECT_EQ(r.count("get_version"), 2u);
  }
}

TEST(wallet2_check_connection, an_incompatible_daemon_fails_unless_mismatches_are_allowed)
{
  const uint64_t v16 = mainnet_fork_height(16);
  for (bool allowed : {false, true})
  {
    SCOPED_TRACE(allowed);
    wallet_rig r;
    r.w->allow_mismatched_daemon_version(allowed);
    // The chain is 10 blocks past fork 16, which this daemon does not list, so a comparison of the
    // lists has to refuse it.
    r.daemon_with_forks(15, v16 + 10);
    uint32_t version = 0;
    bool wallet_outdated = false;
    bool daemon_outdated = false;
    EXPECT_EQ(r.w->check_connection(&version, nullptr, 200000, &wallet_outdated, &daemon_outdated), allowed);
    // A refusal also clears the cached version, though the daemon did report one.
    EXPECT_EQ(r.w->m_rpc_version, allowed ? 0x30000u : 0u);
    // With mismatches allowed the lists are not compared at all.
    EXPECT_EQ(daemon_outdated, !allowed);
    EXPECT_FALSE(wallet_outdated);
  }
  {
    // Outdated wallet: the daemon's 17th fork is still ahead.
    wallet_rig r;
    // The 17th entry takes the extra height v16 + 20 while the chain is at v16 + 10, so the fork
    // the wallet lacks is 10 blocks away and the daemon is still accepted.
    r.daemon_with_forks(17, v16 + 10, 0x30000, {v16 + 20});
    bool wallet_outdated = false;
    bool daemon_outdated = true;
    EXPECT_TRUE(r.w->check_connection(nullptr, nullptr, 200000, &wallet_outdated, &daemon_outdated));
    EXPECT_TRUE(wallet_outdated);
    EXPECT_FALSE(daemon_outdated);
  }
}

// ---- public nodes -------------------------------------------------------------------------------

TEST(wallet2_public_nodes, the_request_asks_for_gray_nodes_only_when_not_white_only)
{
  for (bool white_only : {true, false})
  {
    SCOPED_TRACE(white_only);
    wallet_rig r;
    // A reply with status OK and no node lists is valid and gives an empty result, not an error.
    r.on("/get_public_nodes", [](const call_t &) { return json_body("{\"status\":\"OK\"}"); });
    EXPECT_TRUE(r.w->get_public_nodes(white_only).empty());
    ASSERT_EQ(r.count("/get_public_nodes"), 1u);
    const call_t &c = r.client.last("/get_public_nodes");
    EXPECT_EQ(c.http_method, "POST");
    // 210000 ms is three and a half minutes.
    EXPECT_EQ(c.timeout, std::chrono::milliseconds(210000));
    // Each field goes out only when it differs from the daemon's default,
    // which is true for "white" and false for the others.
    EXPECT_TRUE(!c.has("white") || c.flag_is("white", true)) << c.body;
    EXPECT_EQ(c.flag_is("gray", true), !white_only) << c.body;
    EXPECT_FALSE(c.flag_is("include_blocked", true)) << c.body;
  }
}

TEST(wallet2_public_nodes, nodes_are_joined_white_first_and_kept_only_under_their_printed_host)
{
  wallet_rig r;
  r.on("/get_public_nodes", [](const call_t &) {
    return json_body(R"({"status":"OK",
      "white":[{"host":"127.0.0.2","last_seen":5,"rpc_port":18081,"rpc_credits_per_hash":7},
               {"host":"127.0.0.3","rpc_port":0},
               {"host":"127.0.0.4:18089","rpc_port":18089},
               {"host":"not a host","rpc_port":18081}],
      "gray":[{"host":"127.0.0.5","rpc_port":28081},
              {"host":"0127.0.0.5","rpc_port":28081},
              {"host":"2001:db8::1","rpc_port":18081},
              {"host":"zbjkbsxc5munw3qusl7j2hpcmikhqocdf4pqhnhtpzw5nt5jrmofptid.onion","rpc_port":18081}]})");
  });
  const std::vector<cryptonote::public_node> nodes = r.w->get_public_nodes(false);
  std::vector<std::string> hosts;
  for (const auto &n : nodes)
    hosts.push_back(n.host + " " + std::to_string(n.rpc_port));
  const std::vector<std::string> expected = {
      "127.0.0.2 18081",
      "127.0.0.4 18089",
      "127.0.0.5 28081",
      "2001:db8::1 18081",
      "zbjkbsxc5munw3qusl7j2hpcmikhqocdf4pqhnhtpzw5nt5jrmofptid.onion 18081",
  };
  // Compared as a sequence, so the order counts too: white nodes first, then gray, each in the
  // order of the reply.
  EXPECT_EQ(hosts, expected);
  // Stops the test before nodes[0] is read from an empty vector.
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes[0].last_seen, 5u);
  EXPECT_EQ(nodes[0].rpc_credits_per_hash, 7u);
}

TEST(wallet2_public_nodes, failures_throw_typed_errors_naming_the_endpoint)
{
  struct case_t
  {
    const char *name;
    bool trusted;
    scripted_reply reply;
    std::string expected_what;
  };
  // An HTTP 500 counts as no connection even though it has a body. The last two rows send the same
  // status: the daemon's own text appears in the error only when the daemon is trusted.
  const case_t cases[] = {
      {"no reply", false, {false, 0, {}}, "no connection to daemon"},
      {"http 500", false, {true, 500, "{}"}, "no connection to daemon"},
      {"busy", false, json_body("{\"status\":\"BUSY\"}"), "daemon is busy"},
      {"payment", false, json_body("{\"status\":\"PAYMENT REQUIRED\"}"), "payment required"},
      {"untrusted failure", false, json_body("{\"status\":\"Failed: secret\"}"),
       "error in /get_public_nodes RPC: <error>"},
      {"trusted failure", true, json_body("{\"status\":\"Failed: secret\"}"),
       "error in /get_public_nodes RPC: Failed: secret"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    wallet_rig r(c.trusted);
    const scripted_reply reply = c.reply;
    r.on("/get_public_nodes", [reply](const call_t &) { return reply; });
    try
    {
      r.w->get_public_nodes(true);
      ADD_FAILURE() << "no throw";
    }
    catch (const tools::error::wallet_rpc_error &e)
    {
      // Caught through the common base type, so the exact text is what tells the errors apart.
      EXPECT_EQ(std::string(e.what()), c.expected_what);
      EXPECT_EQ(e.request(), "/get_public_nodes");
    }
  }
}

// ---- over the program's own HTTP client ---------------------------------------------------------

TEST(wallet2_check_connection, connects_checks_once_and_notices_a_daemon_that_went_away)
{
  std::string forks;
  // The served list repeats the whole of the wallet's table, so the fork comparison finds nothing
  // missing on either side at any height.
  for (uint64_t i = 0; i < cryptonote::num_mainnet_hard_forks; ++i)
    forks += std::string(i ? "," : "") + "{\"hf_version\":" + std::to_string(i + 1) + ",\"height\":" +
             std::to_string(cryptonote::mainnet_hard_forks[i].height) + "}";
  // 196613 is 0x30005: 3 * 65536 + 5.
  const std::string version_reply = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"result\":{\"status\":\"OK\",\"version\":"
                                    "196613,\"release\":true,\"current_height\":3000000,\"target_height\":0,"
                                    "\"hard_forks\":[" + forks + "]}}";
  // The handler refers to version_reply, which is declared before the server and so outlives it.
  // Requests other than get_version are answered with 404, and they would still show in the
  // request count.
  auto server = std::make_unique<net_test::loopback_http_server>([&](const net_test::http_request &q) {
    if (q.target == "/json_rpc" && q.body.find("\"get_version\"") != std::string::npos)
      return net_test::http_reply::with_body(200, version_reply, {{"Content-Type", "application/json"}});
    return net_test::http_reply::with_body(404, "");
  });

  tools::wallet2 w(cryptonote::MAINNET, 1, true,
                   std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory()));
  ASSERT_TRUE(w.init("http://127.0.0.1:" + server->port_text(), boost::none, "", 0, false,
                     larch::net_utils::ssl_support_t::disabled));
  forget_default_daemon();

  uint32_t version = 0;
  bool ssl = true;
  ASSERT_TRUE(w.check_connection(&version, &ssl));
  EXPECT_EQ(version, 196613u);
  EXPECT_FALSE(ssl);
  ASSERT_TRUE(w.check_connection(&version, &ssl));
  // Two checks, one request: the second is served from the cached version while the link is up. It
  // also shows that init() sent the daemon nothing.
  EXPECT_EQ(server->request_count(), 1u);

  // Destroying the server takes the daemon away without telling the wallet, which has to find out
  // in the next check and then forget the cached version.
  server.reset();
  EXPECT_FALSE(w.check_connection(&version, &ssl, 2000));
  EXPECT_EQ(w.m_rpc_version, 0u);
}

}  // namespace wallet2_connection_test
