// The shell's daemon link against test_node: the connection check and its
// reasons, set_daemon's address and trust rules, the claimed-price check,
// public_nodes and net_stats.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "hidden_child.h"
#include "larch/net/tls_fixture.h"
#include "net/socks_test_server.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"
#include "shell_test_io.h"

namespace simplewallet_daemon_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;
  using shell_test::lines_of;

  // A "/control" call with a JSON value of any kind, which the typed
  // parameters of the rig cannot carry.
  void override_field(node_test::node_process &node, const std::string &path, const std::string &method,
                      const std::string &field, const std::string &json_value)
  {
    node_test::node_client client(node);
    const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"override\",\"params\":{\"path\":\"" + path +
                             "\",\"method\":\"" + method + "\",\"count\":0,\"field\":\"" + field +
                             "\",\"value\":" + json_value + "}}";
    const auto *reply = client.post("/control", body);
    ASSERT_NE(nullptr, reply);
    ASSERT_EQ(200, reply->status_code);
    ASSERT_EQ(std::string::npos, reply->body.find("\"error\"")) << reply->body;
  }

  // A shell holding alice's wallet, connected to a node over plain HTTP.
  struct shell_rig
  {
    explicit shell_rig(uint16_t port, const std::string &proxy = "", bool allow_mismatch = true)
      : tester(shell)
    {
      std::unique_ptr<tools::wallet2> w(new tools::wallet2(wallet_node_test::node_nettype, 1, true));
      w->m_account.generate(wallet_node_test::fixture_spend_key("alice"), true, false);
      w->m_account_public_address = w->m_account.get_keys().m_account_address;
      w->setup_new_blockchain();
      w->allow_mismatched_daemon_version(allow_mismatch);
      w->init("127.0.0.1:" + std::to_string(port), boost::none, proxy, 0, true,
              larch::net_utils::ssl_support_t::disabled);
      tester.owned_wallet() = std::move(w);
    }

    std::string run(const std::vector<std::string> &words)
    {
      captured_stdout out;
      EXPECT_TRUE(shell.process_command(words));
      return out.text();
    }

    tools::wallet2 &wallet() { return *tester.owned_wallet(); }

    simple_wallet shell;
    simple_wallet_tester tester;
  };

  //! The system's trust roots, as OpenSSL's default paths find them, are the
  //! given file while it lives.
  struct trusted_roots
  {
    explicit trusted_roots(const std::string &file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~trusted_roots() { ::unsetenv("SSL_CERT_FILE"); }
  };

  const char *const not_started =
      "Daemon either is not started or wrong port was passed. Please make sure daemon is running or change the "
      "daemon address using the 'set_daemon' command.";
}

TEST(simplewallet_daemon, connection_check_reports_why_the_daemon_is_unusable)
{
  wallet_node_test::fixture_node n;
  {
    shell_rig rig(n.node.port());
    uint32_t version = 0;
    captured_stdout out;
    EXPECT_TRUE(rig.tester.try_connect_to_daemon(false, &version));
    EXPECT_EQ(3u, version >> 16);
    EXPECT_EQ("", out.text());
  }
  {
    // Another RPC major version is refused unless mismatches are allowed.
    override_field(n.node, "/json_rpc", "get_version", "version", std::to_string((4u << 16) | 1u));
    shell_rig strict(n.node.port(), "", false);
    captured_stdout out;
    EXPECT_FALSE(strict.tester.try_connect_to_daemon(false));
    EXPECT_NE(std::string::npos,
              out.text().find("Error: Daemon uses a different RPC major version (4) than the wallet (3): 127.0.0.1:" +
                              n.node.port_text() +
                              ". Either update one of them, or use --allow-mismatched-daemon-version."))
        << out.text();
    EXPECT_FALSE(strict.tester.try_connect_to_daemon(true));

    shell_rig lenient(n.node.port());
    EXPECT_TRUE(lenient.tester.try_connect_to_daemon(true));
    n.client.call("reset");
  }
  {
    shell_rig rig(n.node.port());
    rig.wallet().set_offline(true);
    captured_stdout out;
    EXPECT_FALSE(rig.tester.try_connect_to_daemon(false));
    EXPECT_EQ("Error: wallet failed to connect to daemon, because it is set to offline mode\n", out.text());
  }

  const uint16_t gone_port = n.node.port();
  n.node.stop();
  shell_rig rig(gone_port);
  {
    captured_stdout out;
    EXPECT_FALSE(rig.tester.try_connect_to_daemon(true));
    EXPECT_EQ("", out.text());
  }
  captured_stdout out;
  EXPECT_FALSE(rig.tester.try_connect_to_daemon(false));
  EXPECT_EQ("Error: wallet failed to connect to daemon: 127.0.0.1:" + std::to_string(gone_port) + ". " +
                not_started + "\n",
            out.text());
}

TEST(simplewallet_daemon, set_daemon_refuses_bad_and_unvouched_addresses)
{
  wallet_node_test::fixture_node n;
  shell_rig rig(n.node.port());
  const std::string before = rig.wallet().get_daemon_address();
  n.client.clear_log();

  const std::string usage = "Error: usage: set_daemon <host>[:<port>] [trusted|untrusted|this-is-probably-a-spy-node]\n";
  const std::string clear_net = "Error: This is not Tor/I2P address, and is not a trusted daemon.\n"
                                "Error: Either use your own trusted node, connect via Tor or I2P, or pass "
                                "this-is-probably-a-spy-node and be spied on.\n";
  const std::string not_url = "Error: This does not seem to be a valid daemon URL.\n";
  const std::string login_in_address =
      "Error: A daemon address must not hold a login: give the login with --daemon-login\n";
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"set_daemon"}, usage},
      {{"set_daemon", "192.168.1.10"}, clear_net},
      {{"set_daemon", "192.168.1.10", "untrusted"}, clear_net},
      {{"set_daemon", "192.168.1.10:18081", "trusted", "extra"}, clear_net},
      {{"set_daemon", "abc"}, "Error: Unexpected array length - Exited simple_wallet::set_daemon()\n"},
      {{"set_daemon", "localhost:38081/json_rpc"}, not_url},
      {{"set_daemon", "[::1]:38081"}, not_url},
      {{"set_daemon", "host name"}, not_url},
      {{"set_daemon", "127.0.0.1:" + n.node.port_text(), "Trusted"},
       "Error: Expected trusted, untrusted or this-is-probably-a-spy-node got Trusted\n"},
      {{"set_daemon", "127.0.0.1:99999"}, "Error: Failed to parse address\n"},
      {{"set_daemon", "http://user:pass@127.0.0.1:" + n.node.port_text(), "trusted"}, login_in_address},
      {{"set_daemon", "user@127.0.0.1"}, login_in_address},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.output, rig.run(c.words)) << c.words.back();
    EXPECT_EQ(before, rig.wallet().get_daemon_address()) << c.words.back();
    EXPECT_TRUE(rig.wallet().is_trusted_daemon()) << c.words.back();
  }
  EXPECT_EQ(0u, n.client.paths().size());

  // Vouched for, a clear-net daemon over plain HTTP is taken after a
  // warning; offline, nothing is dialled.
  rig.wallet().set_offline(true);
  const std::string offline = "Error: wallet failed to connect to daemon, because it is set to offline mode\n"
                              "Error: Failed to connect to daemon\n";
  const std::string warning =
      "Warning: connecting to a non-local daemon without SSL, passive adversaries will be able to spy on you.\n";
  struct vouched_t
  {
    std::vector<std::string> words;
    std::string output;
    bool trusted;
  } vouched[] = {
      {{"set_daemon", "192.168.1.10", "trusted"}, warning + offline, true},
      {{"set_daemon", "192.168.1.10", "this-is-probably-a-spy-node"}, warning + offline, false},
      {{"set_daemon", "https://192.168.1.10:18081", "trusted"}, offline, true},
      {{"set_daemon", "example.onion"}, offline, false},
  };
  for (const vouched_t &c : vouched)
  {
    EXPECT_EQ(c.output, rig.run(c.words)) << c.words[1];
    EXPECT_EQ(c.trusted, rig.wallet().is_trusted_daemon()) << c.words[1];
  }
  EXPECT_EQ("192.168.1.10:38081", [&] {
    rig.run({"set_daemon", "192.168.1.10", "trusted"});
    return rig.wallet().get_daemon_address();
  }());
}

TEST(simplewallet_daemon, set_daemon_switches_and_decides_trust)
{
  wallet_node_test::fixture_node n;
  wallet_node_test::fixture_node other;
  shell_rig rig(n.node.port());
  const std::string other_address = "127.0.0.1:" + other.node.port_text();

  rig.tester.set_payment_message_displayed(true);
  EXPECT_EQ("Daemon set to " + other_address + ", trusted\n", rig.run({"set_daemon", other_address}));
  EXPECT_EQ(other_address, rig.wallet().get_daemon_address());
  EXPECT_TRUE(rig.wallet().is_trusted_daemon());
  EXPECT_FALSE(rig.tester.payment_message_displayed());
  EXPECT_GT(other.client.calls_to("/json_rpc"), 0u);

  struct case_t
  {
    const char *trust;
    bool trusted;
  } cases[] = {{"untrusted", false}, {"this-is-probably-a-spy-node", false}, {"trusted", true}};
  for (const case_t &c : cases)
  {
    EXPECT_EQ("Daemon set to " + other_address + ", " + (c.trusted ? "trusted" : "untrusted") + "\n",
              rig.run({"set_daemon", other_address, c.trust}))
        << c.trust;
    EXPECT_EQ(c.trusted, rig.wallet().is_trusted_daemon()) << c.trust;
  }

  // Without a port the network's default (the main network's) is used. Offline, nothing is
  // dialled whatever listens on that port here.
  rig.wallet().set_offline(true);
  EXPECT_EQ("Error: wallet failed to connect to daemon, because it is set to offline mode\n"
            "Error: Failed to connect to daemon\n",
            rig.run({"set_daemon", "http://localhost"}));
  EXPECT_EQ("http://localhost:38081", rig.wallet().get_daemon_address());
  EXPECT_TRUE(rig.wallet().is_trusted_daemon());
  rig.wallet().set_offline(false);

  // A daemon that stopped leaves its address configured after the failure.
  const uint16_t gone_port = other.node.port();
  other.node.stop();
  const std::string gone = "127.0.0.1:" + std::to_string(gone_port);
  EXPECT_EQ("Error: wallet failed to connect to daemon: " + gone + ". " + not_started +
                "\nError: Failed to connect to daemon\n",
            rig.run({"set_daemon", gone}));
  EXPECT_EQ(gone, rig.wallet().get_daemon_address());
}

TEST(simplewallet_daemon, set_daemon_keeps_the_start_up_proxy)
{
  wallet_node_test::fixture_node n;
  wallet_node_test::fixture_node other;
  net_test::socks_test_server socks;
  shell_rig rig(n.node.port(), "127.0.0.1:" + std::to_string(socks.port()));
  ASSERT_TRUE(rig.tester.try_connect_to_daemon(false));
  const std::string before = rig.wallet().get_daemon_address();

  // Through the proxy a loopback address is the proxy's, not this machine's:
  // it is neither trusted unasked nor spared the spy-node refusal.
  const std::string other_address = "127.0.0.1:" + other.node.port_text();
  const std::string clear_net = "Error: This is not Tor/I2P address, and is not a trusted daemon.\n"
                                "Error: Either use your own trusted node, connect via Tor or I2P, or pass "
                                "this-is-probably-a-spy-node and be spied on.\n";
  const std::string warning =
      "Warning: connecting to a non-local daemon without SSL, passive adversaries will be able to spy on you.\n";
  // A Tor name goes to the proxy as a name, which this proxy refuses to dial.
  const std::string onion = "zbjkbsxc5munw3qusl7j2hpcmikhqocdf4pqhnhtpzw5nt5jrmofptid.onion";
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
    std::string address; //!< the daemon address afterwards
    bool trusted;
  } cases[] = {
      {{"set_daemon", other_address}, clear_net, before, true},
      {{"set_daemon", other_address, "untrusted"}, clear_net, before, true},
      {{"set_daemon", "http://localhost:" + other.node.port_text()}, clear_net, before, true},
      {{"set_daemon", other_address, "this-is-probably-a-spy-node"},
       warning + "Daemon set to " + other_address + ", untrusted\n", other_address, false},
      {{"set_daemon", other_address, "trusted"}, warning + "Daemon set to " + other_address + ", trusted\n",
       other_address, true},
      {{"set_daemon", onion},
       "Error: wallet failed to connect to daemon: " + onion + ":38081. " + not_started +
           "\nError: Failed to connect to daemon\n",
       onion + ":38081", false},
  };
  for (const case_t &c : cases)
  {
    const std::size_t connections = socks.connections();
    other.client.clear_log();
    EXPECT_EQ(c.output, rig.run(c.words)) << c.words.back();
    EXPECT_EQ(c.address, rig.wallet().get_daemon_address()) << c.words.back();
    EXPECT_EQ(c.trusted, rig.wallet().is_trusted_daemon()) << c.words.back();
    EXPECT_TRUE(rig.wallet().has_proxy_option()) << c.words.back();
    if (c.address == other_address)
    {
      EXPECT_GT(socks.connections(), connections) << c.words.back();
      EXPECT_GT(other.client.calls_to("/json_rpc"), 0u) << c.words.back();
    }
  }
  const std::vector<std::string> refused = socks.refused();
  EXPECT_NE(refused.end(), std::find(refused.begin(), refused.end(), onion + ":38081"));
}

TEST(simplewallet_daemon, set_daemon_over_https_requires_tls)
{
  // The node's certificate comes from a CA that stands in for the system's
  // roots: set_daemon checks the peer against them.
  const net_test::certificates certs;
  const trusted_roots roots(certs.path("ca.crt"));
  wallet_node_test::fixture_node plain;
  wallet_node_test::fixture_node tls({"--tls-cert", certs.path("server.crt"), "--tls-key", certs.path("server.key")});
  shell_rig rig(plain.node.port());
  const std::string to_plain = "https://127.0.0.1:" + plain.node.port_text();
  const std::string to_tls = "https://127.0.0.1:" + tls.node.port_text();
  const std::string plain_http = "http://127.0.0.1:" + plain.node.port_text();
  struct case_t
  {
    std::string address;
    std::string output;
    bool plain_called;
  } cases[] = {
      // No fall-back to plain text from a server that refuses the handshake.
      {to_plain,
       "Error: wallet failed to connect to daemon: " + to_plain + ". " + not_started +
           "\nError: Failed to connect to daemon\n",
       false},
      {to_tls, "Daemon set to " + to_tls + ", trusted\n", false},
      {plain_http, "Daemon set to " + plain_http + ", trusted\n", true},
  };
  for (const case_t &c : cases)
  {
    plain.client.clear_log();
    EXPECT_EQ(c.output, rig.run({"set_daemon", c.address})) << c.address;
    EXPECT_EQ(c.address, rig.wallet().get_daemon_address()) << c.address;
    EXPECT_EQ(c.plain_called, plain.client.calls_to("/json_rpc") > 0) << c.address;
  }
}

TEST(simplewallet_daemon, set_daemon_compares_the_price_with_the_claim)
{
  wallet_node_test::fixture_node n;
  shell_rig rig(n.node.port());
  const std::string address = "127.0.0.1:" + n.node.port_text();
  // Switching to another address text makes the wallet ask the price afresh;
  // a typed scheme never matches a listed host:port.
  const std::string with_scheme = "http://" + address;
  const std::string set_line = "Daemon set to " + address + ", trusted\n";
  const std::string other_line = "Daemon set to " + with_scheme + ", trusted\n";

  // No claim for the address: no price output at all.
  EXPECT_EQ(set_line, rig.run({"set_daemon", address}));
  // A free daemon that was listed with a price cannot be checked.
  rig.tester.claimed_cph()[address] = 16777216u;
  EXPECT_EQ(other_line, rig.run({"set_daemon", with_scheme}));
  EXPECT_EQ(set_line + "Error: Error checking daemon RPC access prices\n", rig.run({"set_daemon", address}));

  override_field(n.node, "/json_rpc", "rpc_access_info", "diff", "100");
  override_field(n.node, "/json_rpc", "rpc_access_info", "credits_per_hash_found", "50");
  override_field(n.node, "/json_rpc", "rpc_access_info", "hashing_blob", "\"" + std::string(152, '0') + "\"");
  struct case_t
  {
    uint32_t claimed;
    std::string extra;
  } cases[] = {
      {16777216u, "Error: Daemon RPC credits/hash is less than was claimed. Either this daemon is cheating, or it "
                  "changed its setup recently.\nError: Claimed: 1\nError: Actual: 0.5\n"},
      {8388609u, "Error: Daemon RPC credits/hash is less than was claimed. Either this daemon is cheating, or it "
                 "changed its setup recently.\nError: Claimed: 0.5\nError: Actual: 0.5\n"},
      {8388608u, ""},
      {4194304u, ""},
  };
  for (const case_t &c : cases)
  {
    rig.tester.claimed_cph().clear();
    rig.tester.claimed_cph()[address] = c.claimed;
    EXPECT_EQ(other_line, rig.run({"set_daemon", with_scheme})) << c.claimed;
    EXPECT_EQ(set_line + c.extra, rig.run({"set_daemon", address})) << c.claimed;
  }

  // The daemon's own numbers may make a price beyond the 2^24 scale's range:
  // it is held at the range's top, which no claim exceeds.
  const std::string cheating = "Error: Daemon RPC credits/hash is less than was claimed. Either this daemon is "
                               "cheating, or it changed its setup recently.\n";
  struct node_case_t
  {
    const char *diff;
    const char *credits_per_hash_found;
    uint32_t claimed;
    std::string extra;
  } node_cases[] = {
      {"1", "256", 16777216u, ""},
      {"1", "300", 4294967295u, ""},
      {"100", "0", 16777216u, cheating + "Error: Claimed: 1\nError: Actual: 0\n"},
      {"3", "767", 4294967295u, cheating + "Error: Claimed: 256\nError: Actual: 255.667\n"},
  };
  for (const node_case_t &c : node_cases)
  {
    override_field(n.node, "/json_rpc", "rpc_access_info", "diff", c.diff);
    override_field(n.node, "/json_rpc", "rpc_access_info", "credits_per_hash_found", c.credits_per_hash_found);
    rig.tester.claimed_cph().clear();
    rig.tester.claimed_cph()[address] = c.claimed;
    EXPECT_EQ(other_line, rig.run({"set_daemon", with_scheme})) << c.diff << " " << c.credits_per_hash_found;
    EXPECT_EQ(set_line + c.extra, rig.run({"set_daemon", address})) << c.diff << " " << c.credits_per_hash_found;
  }
}

TEST(simplewallet_daemon, public_nodes_lists_paid_nodes_first_and_records_claims)
{
  wallet_node_test::fixture_node n;
  shell_rig rig(n.node.port());
  const std::string spies =
      "Most of these nodes are probably spies. You should not use them unless connecting via Tor or I2P\n";

  // Prices 0, 0.5 and 0.25 credits per hash; the IPv6 node was never seen,
  // the last one is seen "in the future".
  override_field(n.node, "/get_public_nodes", "", "white",
                 "[{\"host\":\"10.0.0.1\",\"last_seen\":0,\"rpc_port\":18081,\"rpc_credits_per_hash\":0},"
                 "{\"host\":\"2001:db8::1\",\"last_seen\":0,\"rpc_port\":18089,\"rpc_credits_per_hash\":8388608}]");
  override_field(n.node, "/get_public_nodes", "", "gray",
                 "[{\"host\":\"10.0.0.3\",\"last_seen\":99999999999,\"rpc_port\":28081,"
                 "\"rpc_credits_per_hash\":4194304}]");
  const std::vector<std::string> lines = lines_of(rig.run({"public_nodes"}));
  char row[200];
  std::vector<std::string> expected;
  std::snprintf(row, sizeof(row), "%32s %12s %16s", "address", "credits/hash", "last_seen");
  expected.push_back(row);
  std::snprintf(row, sizeof(row), "%32s %12s %16s", "10.0.0.3:28081", "0.250", "0 seconds");
  expected.push_back(row);
  std::snprintf(row, sizeof(row), "%32s %12s %16s", "[2001:db8::1]:18089", "0.500", "never");
  expected.push_back(row);
  std::snprintf(row, sizeof(row), "%32s %12s %16s", "10.0.0.1:18081", "0.000", "never");
  expected.push_back(row);
  expected.push_back(spies.substr(0, spies.size() - 1));
  EXPECT_EQ(expected, lines);

  const auto &claims = rig.tester.claimed_cph();
  EXPECT_EQ(3u, claims.size());
  EXPECT_EQ(8388608u, claims.at("[2001:db8::1]:18089"));
  EXPECT_EQ(4194304u, claims.at("10.0.0.3:28081"));
  EXPECT_EQ(0u, claims.at("10.0.0.1:18081"));

  // No nodes: the failure alone, and the claims are gone.
  n.client.call("reset");
  EXPECT_EQ("Error: No known public nodes\n", rig.run({"public_nodes"}));
  EXPECT_TRUE(rig.tester.claimed_cph().empty());

  // A failing daemon call is reported and the warning still follows.
  rig.tester.claimed_cph()["x:1"] = 1;
  n.client.rule("fail", "/get_public_nodes", 1, "busy");
  const std::string failed = rig.run({"public_nodes"});
  EXPECT_EQ(0u, failed.find("Error: Error retrieving public node list: ")) << failed;
  EXPECT_NE(std::string::npos, failed.find(spies)) << failed;
  EXPECT_EQ(1u, rig.tester.claimed_cph().size());
}

TEST(simplewallet_daemon, net_stats_counts_without_calling_the_daemon)
{
  wallet_node_test::fixture_node n;
  shell_rig rig(n.node.port());
  ASSERT_TRUE(rig.tester.try_connect_to_daemon(true));
  const uint64_t sent = rig.wallet().get_bytes_sent();
  const uint64_t received = rig.wallet().get_bytes_received();
  ASSERT_GT(sent, 0u);
  rig.wallet().set_offline(true);
  n.client.clear_log();
  EXPECT_EQ(std::to_string(sent) + " bytes sent\n" + std::to_string(received) + " bytes received\n",
            rig.run({"net_stats"}));
  EXPECT_EQ(0u, n.client.paths().size());
}

// ---- the wallet program itself

namespace
{
  // Alice's wallet restored into a scratch folder, for runs of the program.
  struct cli_wallet
  {
    explicit cli_wallet(const node_test::node_process &node) : file(dir / "w")
    {
      cli_test::restore_fixture_wallet(cli_test::node_options(node), "alice", file);
    }

    cli_test::outcome run(const std::vector<std::string> &options, const std::vector<std::string> &command,
                          const std::string &input = "")
    {
      return cli_test::run_cli(
          cli_test::joined(cli_test::joined(options, {"--wallet-file=" + file, "--password=pw"}), command), input);
    }

    cli_test::scratch dir;
    std::string file;
  };
}

TEST(simplewallet_daemon_cli, set_daemon_table)
{
  wallet_node_test::fixture_node n;
  cli_wallet w(n.node);
  const auto options = cli_test::node_options(n.node);
  const std::string here = "127.0.0.1:" + n.node.port_text();
  struct case_t
  {
    std::vector<std::string> command;
    std::vector<std::string> shown;
    bool switched;
  } cases[] = {
      {{"set_daemon", "192.168.1.10"},
       {"Error: This is not Tor/I2P address, and is not a trusted daemon.\n"
        "Error: Either use your own trusted node, connect via Tor or I2P, or pass this-is-probably-a-spy-node and be "
        "spied on.\n"},
       false},
      {{"set_daemon", "abc"}, {"Error: Unexpected array length - Exited simple_wallet::set_daemon()\n"}, false},
      {{"set_daemon", "localhost:38081/json_rpc"}, {"Error: This does not seem to be a valid daemon URL.\n"}, false},
      {{"set_daemon", "[::1]:38081"}, {"Error: This does not seem to be a valid daemon URL.\n"}, false},
      {{"set_daemon", here, "Trusted"},
       {"Error: Expected trusted, untrusted or this-is-probably-a-spy-node got Trusted\n"},
       false},
      {{"set_daemon", "http://user:topsecret@" + here},
       {"Error: A daemon address must not hold a login: give the login with --daemon-login\n"},
       false},
      {{"set_daemon", here}, {"Daemon set to " + here + ", trusted\n"}, true},
      {{"set_daemon", here, "untrusted"}, {"Daemon set to " + here + ", untrusted\n"}, true},
  };
  for (const case_t &c : cases)
  {
    const cli_test::outcome o = w.run(options, c.command);
    // Every refusal is an error line, and the exit status says so.
    EXPECT_EQ(c.switched ? 0 : 1, o.rc) << c.command[1] << "\n" << o.out << o.err;
    for (const std::string &text : c.shown)
      EXPECT_TRUE(cli_test::contains(o.out, text)) << c.command[1] << "\n" << o.out;
    EXPECT_EQ(c.switched, cli_test::contains(o.out, "Daemon set to")) << c.command[1] << "\n" << o.out;
    EXPECT_FALSE(cli_test::contains(o.out + o.err, "topsecret")) << c.command[1] << "\n" << o.out;
  }
}

TEST(simplewallet_daemon_cli, set_daemon_stays_behind_the_start_up_proxy)
{
  wallet_node_test::fixture_node n;
  wallet_node_test::fixture_node other;
  cli_wallet w(n.node);
  net_test::socks_test_server socks;
  const std::string other_address = "127.0.0.1:" + other.node.port_text();
  const std::string onion = "zbjkbsxc5munw3qusl7j2hpcmikhqocdf4pqhnhtpzw5nt5jrmofptid.onion";
  const auto options = cli_test::joined(cli_test::node_options(n.node),
                                        {"--proxy=127.0.0.1:" + std::to_string(socks.port()),
                                         "--daemon-ssl-allow-any-cert", "--trusted-daemon"});
  struct case_t
  {
    std::vector<std::string> command;
    std::string shown;
    bool reached; //!< the other node answered through the proxy
  } cases[] = {
      // A loopback address through the proxy is the proxy's: nobody vouched for it.
      {{"set_daemon", other_address}, "Error: This is not Tor/I2P address, and is not a trusted daemon.\n", false},
      {{"set_daemon", other_address, "trusted"}, "Daemon set to " + other_address + ", trusted\n", true},
      // The proxy gets the Tor name itself, and this one refuses to dial it.
      {{"set_daemon", onion}, "Error: Failed to connect to daemon\n", false},
  };
  for (const case_t &c : cases)
  {
    other.client.clear_log();
    const cli_test::outcome o = w.run(options, c.command);
    EXPECT_EQ(c.reached ? 0 : 1, o.rc) << c.command.back() << "\n" << o.out << o.err;
    EXPECT_TRUE(cli_test::contains(o.out, c.shown)) << c.command.back() << "\n" << o.out << o.err;
    EXPECT_EQ(c.reached, other.client.paths().size() > 0) << c.command.back();
  }
  const std::vector<std::string> dialled = socks.dialled();
  EXPECT_NE(dialled.end(), std::find(dialled.begin(), dialled.end(), other_address));
  const std::vector<std::string> refused = socks.refused();
  EXPECT_NE(refused.end(), std::find(refused.begin(), refused.end(), onion + ":38081"));
}

TEST(simplewallet_daemon_cli, an_https_daemon_address_requires_tls)
{
  // The TLS node takes only TLS, from a wallet that shows its certificate:
  // a request in plain text never reaches it.
  const net_test::certificates certs;
  wallet_node_test::fixture_node plain;
  node_test::node_process tls({"--fixture", wallet_node_test::fixture_dir(), "--tls-cert", certs.path("server.crt"),
                               "--tls-key", certs.path("server.key"), "--tls-client-ca", certs.path("client.crt")});
  cli_wallet w(plain.node);
  const std::vector<std::string> base{"--kdf-rounds=1", "--allow-mismatched-daemon-version", "--trusted-daemon",
                                      "--daemon-ssl-allow-any-cert",
                                      "--daemon-ssl-private-key=" + certs.path("client.key"),
                                      "--daemon-ssl-certificate=" + certs.path("client.crt")};
  const std::string to_plain = "https://127.0.0.1:" + plain.node.port_text();
  const std::string to_tls = "https://127.0.0.1:" + tls.port_text();
  struct case_t
  {
    std::vector<std::string> options;
    std::vector<std::string> command;
    std::string shown;
  } cases[] = {
      {{"--daemon-address=" + to_plain}, {"save_bc"}, "Error: wallet failed to connect to daemon: " + to_plain + ". "},
      // TLS disabled and "https://" at once: the stricter wins.
      {{"--daemon-address=" + to_plain, "--daemon-ssl=disabled"}, {"save_bc"},
       "Error: wallet failed to connect to daemon: " + to_plain + ". "},
      {{"--daemon-address=" + to_tls}, {"save_bc"}, "Blockchain saved"},
      {{"--daemon-address=" + to_tls, "--daemon-ssl=disabled"}, {"save_bc"}, "Blockchain saved"},
      {{"--daemon-address=" + to_tls}, {"set_daemon", to_plain}, "Error: Failed to connect to daemon"},
  };
  for (const case_t &c : cases)
  {
    const std::string row = c.options.back() + " " + c.command.back();
    plain.client.clear_log();
    const cli_test::outcome o = w.run(cli_test::joined(base, c.options), c.command);
    EXPECT_TRUE(cli_test::contains(o.out, c.shown)) << row << "\n" << o.out << o.err;
    EXPECT_EQ(c.shown == "Blockchain saved" ? 0 : 1, o.rc) << row << "\n" << o.out << o.err;
    EXPECT_FALSE(cli_test::contains(o.out, "Daemon set to")) << row << "\n" << o.out;
    EXPECT_EQ(std::vector<std::string>{}, plain.client.paths()) << row;
  }
}

namespace
{
  // A DNS server on 127.0.0.1:53 that answers every query "no such name" and
  // keeps the names it was asked.
  class recording_resolver
  {
  public:
    recording_resolver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(53);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The wait is short so that the destructor's stop is seen soon.
      const timeval wait{0, 50000};
      listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 &&
                   ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) == 0;
      if (listening_)
        thread_ = std::thread([this] { serve(); });
    }
    ~recording_resolver()
    {
      stop_ = true;
      if (thread_.joinable())
        thread_.join();
      if (fd_ >= 0)
        ::close(fd_);
    }
    recording_resolver(const recording_resolver &) = delete;
    recording_resolver &operator=(const recording_resolver &) = delete;

    bool listening() const { return listening_; }

    std::size_t asked(const std::string &name)
    {
      std::lock_guard<std::mutex> lock(names_lock_);
      return std::count(names_.begin(), names_.end(), name);
    }

  private:
    void serve()
    {
      unsigned char packet[512];
      while (!stop_)
      {
        sockaddr_in from{};
        socklen_t from_size = sizeof(from);
        const ssize_t n = ::recvfrom(fd_, packet, sizeof(packet), 0, reinterpret_cast<sockaddr *>(&from), &from_size);
        if (n < 12)
          continue;
        const std::size_t size = static_cast<std::size_t>(n);
        std::string name;
        std::size_t at = 12;
        while (at < size && packet[at] != 0 && at + 1 + packet[at] <= size)
        {
          if (!name.empty())
            name += '.';
          name.append(reinterpret_cast<const char *>(packet) + at + 1, packet[at]);
          at += 1 + packet[at];
        }
        // The question's type and class follow its name.
        if (at >= size || packet[at] != 0 || at + 5 > size)
          continue;
        {
          std::lock_guard<std::mutex> lock(names_lock_);
          names_.push_back(name);
        }
        packet[2] |= 0x80;   // a response
        packet[3] = 0x80 | 3; // recursion available, no such name
        std::fill(packet + 6, packet + 12, 0);
        ::sendto(fd_, packet, at + 5, 0, reinterpret_cast<const sockaddr *>(&from), from_size);
      }
    }

    int fd_;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::mutex names_lock_;
    std::vector<std::string> names_;
    std::thread thread_;
  };

  bool bring_loopback_up()
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
  }
}

// Run as a child in network and mount namespaces of its own, where the only
// DNS server is the recording one: no lookup can leave the machine, and each
// one is seen. The parent test reads the verdict.
TEST(simplewallet_daemon_cli, DISABLED_tor_and_i2p_names_in_a_network_of_their_own)
{
  const char *wallet = std::getenv("CORVAN_OVERLAY_WALLET");
  ASSERT_NE(nullptr, wallet);
  const int spaces = CLONE_NEWNET | CLONE_NEWNS | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
  if (::unshare(spaces) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no network and mount namespace: " << std::strerror(errno);
  if (!bring_loopback_up())
    GTEST_SKIP() << "no loopback interface: " << std::strerror(errno);
  cli_test::scratch dir;
  const std::string resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "resolv.conf cannot be replaced: " << std::strerror(errno);
  recording_resolver dns;
  if (!dns.listening())
    GTEST_SKIP() << "no DNS server on 127.0.0.1:53: " << std::strerror(errno);

  const std::string onion = "zbjkbsxc5munw3qusl7j2hpcmikhqocdf4pqhnhtpzw5nt5jrmofptid.onion";
  const std::string i2p = "udhdrtrcetjm5sxzskjyr5ztpeszydbh4dpl3pl4utgqqw2v4jna.b32.i2p";
  const std::string needs_proxy = ". A Tor or I2P address is reached only through a proxy: start the wallet with --proxy.";
  struct case_t
  {
    std::string host;
    std::vector<std::string> options;
    std::vector<std::string> command;
    std::string shown;
    bool looked_up;
  } cases[] = {
      {onion, {"--daemon-address=http://" + onion + ":38081"}, {"save_bc"},
       "Error: wallet failed to connect to daemon: http://" + onion + ":38081" + needs_proxy + "\n", false},
      {i2p, {"--daemon-address=" + i2p + ":38081"}, {"save_bc"},
       "Error: wallet failed to connect to daemon: " + i2p + ":38081" + needs_proxy + "\n", false},
      {onion, {"--daemon-address=127.0.0.1:1"}, {"set_daemon", onion},
       "Error: wallet failed to connect to daemon: " + onion + ":38081" + needs_proxy +
           "\nError: Failed to connect to daemon\n",
       false},
      // The resolver is the one the program asks: a clear-net name reaches it.
      {"node.example", {"--daemon-address=http://node.example:38081"}, {"save_bc"}, not_started, true},
  };
  for (const case_t &c : cases)
  {
    const std::string row = c.options.back() + " " + c.command.back();
    std::vector<std::string> args{"--kdf-rounds=1", "--daemon-ssl=disabled", "--wallet-file=" + std::string(wallet),
                                  "--password=pw"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), c.command.begin(), c.command.end());
    const cli_test::outcome o = cli_test::run_cli(args);
    EXPECT_TRUE(cli_test::contains(o.out, c.shown)) << row << "\n" << o.out << o.err;
    EXPECT_EQ(1, o.rc) << row << "\n" << o.out << o.err;
    EXPECT_EQ(c.looked_up, dns.asked(c.host) > 0) << row;
  }
}

TEST(simplewallet_daemon_cli, a_tor_or_i2p_daemon_without_a_proxy_is_never_looked_up)
{
  cli_test::scratch dir;
  const std::string file = dir / "w";
  cli_test::restore_fixture_wallet(cli_test::offline_options(), "alice", file);
  std::string output;
  int code = -1;
  ASSERT_TRUE(test_child::run_hidden_test("unit_simplewallet",
                                          "simplewallet_daemon_cli.DISABLED_tor_and_i2p_names_in_a_network_of_their_own",
                                          {"CORVAN_OVERLAY_WALLET=" + file}, output, code));
  if (output.find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << output;
  EXPECT_EQ(0, code) << output;
  EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
}

TEST(simplewallet_daemon_cli, connection_failures_say_why)
{
  wallet_node_test::fixture_node n;
  cli_wallet w(n.node);
  const auto options = cli_test::node_options(n.node);

  // Another RPC major version, mismatches not allowed.
  override_field(n.node, "/json_rpc", "get_version", "version", std::to_string((4u << 16) | 1u));
  std::vector<std::string> strict = options;
  strict.pop_back();
  const cli_test::outcome major = w.run(strict, {"save_bc"});
  EXPECT_TRUE(cli_test::contains(major.out, "Daemon uses a different RPC major version (4) than the wallet (3): "))
      << major.out << major.err;
  EXPECT_FALSE(cli_test::contains(major.out, "Blockchain saved")) << major.out;
  n.client.call("reset");

  const cli_test::outcome saved = w.run(options, {"save_bc"});
  EXPECT_TRUE(cli_test::contains(saved.out, "Blockchain saved")) << saved.out << saved.err;

  n.node.stop();
  const cli_test::outcome gone = w.run(options, {"save_bc"});
  EXPECT_TRUE(cli_test::contains(gone.out, "Daemon either is not started or wrong port was passed")) << gone.out;
  EXPECT_FALSE(cli_test::contains(gone.out, "Blockchain saved")) << gone.out;
}

TEST(simplewallet_daemon_cli, public_nodes_listing)
{
  wallet_node_test::fixture_node n;
  cli_wallet w(n.node);
  const auto options = cli_test::node_options(n.node);

  const cli_test::outcome none = w.run(options, {"public_nodes"});
  EXPECT_TRUE(cli_test::contains(none.out, "Error: No known public nodes\n")) << none.out;
  EXPECT_FALSE(cli_test::contains(none.out, "probably spies")) << none.out;

  override_field(n.node, "/get_public_nodes", "", "white",
                 "[{\"host\":\"10.0.0.1\",\"last_seen\":0,\"rpc_port\":18081,\"rpc_credits_per_hash\":0},"
                 "{\"host\":\"10.0.0.2\",\"last_seen\":0,\"rpc_port\":18081,\"rpc_credits_per_hash\":8388608},"
                 "{\"host\":\"2001:db8::1\",\"last_seen\":0,\"rpc_port\":18089,"
                 "\"rpc_credits_per_hash\":4194304}]");
  const cli_test::outcome listed = w.run(options, {"public_nodes"});
  EXPECT_EQ(0, listed.rc);
  const auto row = [](const char *address, const char *price) {
    char text[200];
    std::snprintf(text, sizeof(text), "%32s %12s %16s\n", address, price, "never");
    return std::string(text);
  };
  const std::size_t quarter = listed.out.find(row("[2001:db8::1]:18089", "0.250"));
  const std::size_t half = listed.out.find(row("10.0.0.2:18081", "0.500"));
  const std::size_t free_node = listed.out.find(row("10.0.0.1:18081", "0.000"));
  const std::size_t spies = listed.out.find(
      "Most of these nodes are probably spies. You should not use them unless connecting via Tor or I2P");
  ASSERT_NE(std::string::npos, quarter) << listed.out;
  ASSERT_NE(std::string::npos, half) << listed.out;
  ASSERT_NE(std::string::npos, free_node) << listed.out;
  ASSERT_NE(std::string::npos, spies) << listed.out;
  EXPECT_LT(quarter, half);
  EXPECT_LT(half, free_node);
  EXPECT_LT(free_node, spies);
}

namespace
{
  void run_openssl(const std::vector<std::string> &args)
  {
    const cli_test::outcome o = cli_test::run_program("/usr/bin/openssl", args, "", nullptr);
    ASSERT_EQ(0, o.rc) << o.out << o.err;
  }

  std::string sha256_fingerprint(const std::string &cert)
  {
    const cli_test::outcome o =
        cli_test::run_program("/usr/bin/openssl", {"x509", "-in", cert, "-noout", "-fingerprint", "-sha256"}, "",
                              nullptr);
    const std::size_t eq = o.out.find('=');
    if (o.rc != 0 || eq == std::string::npos)
      return std::string();
    std::string hex;
    for (char c : o.out.substr(eq + 1))
      if (std::isxdigit(static_cast<unsigned char>(c)))
        hex += c;
    return hex;
  }

  void make_key_and_cert(const std::string &key, const std::string &cert, const std::string &name)
  {
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                 "-out", cert, "-days", "2", "-subj", "/CN=" + name});
  }
}

TEST(simplewallet_daemon_cli, digest_login_and_pinned_tls)
{
  cli_test::scratch dir;
  const std::string file = dir / "w";
  cli_test::restore_fixture_wallet(cli_test::offline_options(), "alice", file);
  const std::vector<std::string> base{"--kdf-rounds=1", "--allow-mismatched-daemon-version",
                                      "--wallet-file=" + file, "--password=pw"};
  {
    node_test::node_process node({"--fixture", wallet_node_test::fixture_dir(), "--login", "user:secret"});
    const auto plain = cli_test::joined(base, {"--daemon-ssl=disabled", "--daemon-address=127.0.0.1:" + node.port_text()});
    const cli_test::outcome right =
        cli_test::run_cli(cli_test::joined(plain, {"--daemon-login=user:secret", "save_bc"}));
    EXPECT_TRUE(cli_test::contains(right.out, "Blockchain saved")) << right.out << right.err;
    const cli_test::outcome wrong = cli_test::run_cli(cli_test::joined(plain, {"--daemon-login=user:wrong", "save_bc"}));
    EXPECT_TRUE(cli_test::contains(wrong.out, "Error: wallet failed to connect to daemon: 127.0.0.1:" +
                                                  node.port_text()))
        << wrong.out << wrong.err;
    EXPECT_FALSE(cli_test::contains(wrong.out, "Blockchain saved")) << wrong.out;
  }

  const std::string server_key = dir / "server.key", server_cert = dir / "server.crt";
  const std::string client_key = dir / "client.key", client_cert = dir / "client.crt";
  const std::string other_key = dir / "other.key", other_cert = dir / "other.crt";
  make_key_and_cert(server_key, server_cert, "node");
  make_key_and_cert(client_key, client_cert, "wallet");
  make_key_and_cert(other_key, other_cert, "other");
  const std::string pin = sha256_fingerprint(server_cert);
  ASSERT_EQ(64u, pin.size());
  node_test::node_process node(
      {"--fixture", wallet_node_test::fixture_dir(), "--tls-cert", server_cert, "--tls-key", server_key});
  const auto tls = cli_test::joined(base, {"--daemon-address=127.0.0.1:" + node.port_text(), "--daemon-ssl=enabled",
                                           "--daemon-ssl-private-key=" + client_key,
                                           "--daemon-ssl-certificate=" + client_cert});
  const cli_test::outcome pinned =
      cli_test::run_cli(cli_test::joined(tls, {"--daemon-ssl-allowed-fingerprints=" + pin, "save_bc"}));
  EXPECT_TRUE(cli_test::contains(pinned.out, "Blockchain saved")) << pinned.out << pinned.err;
  const cli_test::outcome refused = cli_test::run_cli(
      cli_test::joined(tls, {"--daemon-ssl-allowed-fingerprints=" + sha256_fingerprint(other_cert), "save_bc"}));
  EXPECT_TRUE(cli_test::contains(refused.out, "Daemon either is not started or wrong port was passed"))
      << refused.out << refused.err;
  EXPECT_FALSE(cli_test::contains(refused.out, "Blockchain saved")) << refused.out;
}

}  // namespace simplewallet_daemon_test
