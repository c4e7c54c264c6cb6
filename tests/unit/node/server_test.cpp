// The test node's server as the wallet meets it: the start-up line and the
// two ways it ends, kept-alive connections, the Digest login, and TLS beside
// plain text on one port, judged by the project's own client. Certificates
// are made for each test with the openssl program, and the pins are computed
// with OpenSSL's own digest, not with the code under test.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "chain_kinds.h"
#include "common/temp_folder.h"
#include "node_process.h"
#include "platform/process.h"
#include "rpc/core_rpc_server_commands_defs.h"

namespace
{
namespace server_test
{
namespace
{
  using namespace node_test;
  using larch::net_utils::ssl_options_t;
  using larch::net_utils::ssl_support_t;
  using larch::net_utils::ssl_verification_t;

  // The probe of these tests: true only if the call got through and the node answered OK. A
  // refused login or a failed TLS handshake therefore reads as false and does not stop the test.
  bool get_info(node_client &client)
  {
    cryptonote::COMMAND_RPC_GET_INFO::request req{};
    cryptonote::COMMAND_RPC_GET_INFO::response res{};
    return client.json<cryptonote::COMMAND_RPC_GET_INFO>("/get_info", req, res) &&
           res.status == cryptonote::CORE_RPC_STATUS_OK;
  }

  // Runs the program and fails the test with its output. The ASSERT lines leave only this
  // function, so the tests ask HasFatalFailure() before they use the files.
  void openssl(const std::vector<std::string> &args)
  {
    std::string out;
    // Not 0, so that a code never filled in cannot pass for success.
    int code = -1;
    // By convention the first argument is the program's own name; the real ones follow it.
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(platform::run_with_pipes("/usr/bin/openssl", argv, {}, "", out, code)) << "openssl did not start";
    ASSERT_EQ(code, 0) << out;
  }

  // Key and certificate files of one party, under `name` in the folder.
  struct party
  {
    std::string key;
    std::string cert;
  };

  struct certificates
  {
    // The paths in each party point into this folder. The tests declare it before their nodes and
    // clients, so it is destroyed after them.
    common_test::temp_folder dir;

    party self_signed(const std::string &name)
    {
      party p{dir.path(name + ".key"), dir.path(name + ".crt")};
      // One call makes both key and certificate. "-nodes" leaves the key unencrypted, so that
      // nobody has to supply a passphrase when it is loaded.
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               p.key, "-out", p.cert, "-days", "2", "-subj", "/CN=" + name});
      return p;
    }

    // Takes two steps: a new key with a signing request, then a certificate signed with the CA's
    // key. The files of `ca` must exist by then.
    party issued_by(const party &ca, const std::string &name)
    {
      party p{dir.path(name + ".key"), dir.path(name + ".crt")};
      const std::string csr = dir.path(name + ".csr");
      openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p.key,
               "-out", csr, "-subj", "/CN=" + name});
      // "-CAcreateserial" makes the CA's serial number file if there is none yet, as at the first
      // certificate a new CA issues.
      openssl({"x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial", "-out", p.cert,
               "-days", "2"});
      return p;
    }
  };

  // Gives an empty vector if the file cannot be opened or holds no PEM certificate, so callers
  // check the size before they use it.
  std::vector<std::uint8_t> sha256_fingerprint(const std::string &cert_file)
  {
    std::FILE *f = std::fopen(cert_file.c_str(), "r");
    if (!f)
      return {};
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert)
      return {};
    // Room for the longest digest OpenSSL has; the vector is cut to the size really written, 32
    // bytes for SHA-256.
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    X509_digest(cert, EVP_sha256(), out.data(), &size);
    X509_free(cert);
    out.resize(size);
    return out;
  }

  std::vector<std::string> tls_options(const party &p)
  {
    return {"--tls-cert", p.cert, "--tls-key", p.key};
  }

  // A client context without key files makes itself a 4096-bit RSA
  // certificate, seconds of work per client: the tests hand theirs in.
  ssl_options_t presenting(ssl_options_t o, const party &p)
  {
    // Changes only its own copy, and only the client's identity: how the server is verified stays
    // as the caller set it.
    o.auth.certificate_file = p.cert;
    o.auth.private_key_file = p.key;
    return o;
  }

  // Each test of this class runs once per chain kind. GetParam().with(...) gives the node's
  // options for that kind, with the test's own added.
  class test_node_process_chains : public testing::TestWithParam<chain_kind>
  {
  };
  NODE_TEST_ON_EACH_CHAIN(test_node_process_chains);

  class test_node_server_chains : public testing::TestWithParam<chain_kind>
  {
  };
  NODE_TEST_ON_EACH_CHAIN(test_node_server_chains);

  TEST_P(test_node_process_chains, prints_its_port_first_and_ends_when_stdin_closes)
  {
    node_process node{GetParam().with()};
    EXPECT_EQ(node.first_line(), "listening 127.0.0.1:" + node.port_text());
    EXPECT_NE(node.port(), 0);
    node_client client{node};
    EXPECT_TRUE(get_info(client));
    // stop() gives the node's exit code. The client still exists at this point, so the node must
    // end properly with a client around.
    EXPECT_EQ(node.stop(), 0);
  }

  TEST_P(test_node_process_chains, ends_cleanly_on_sigterm)
  {
    node_process node{GetParam().with()};
    node_client client{node};
    EXPECT_TRUE(get_info(client));
    // 0 means the node handled the signal and left by its normal way out; a process killed by
    // SIGTERM has no exit code of its own.
    EXPECT_EQ(node.stop_by_signal(SIGTERM), 0);
  }

  TEST(test_node_process, refuses_a_malformed_login_option)
  {
    // A node that does not start shows as an exception from the constructor, so no client is
    // needed here.
    EXPECT_THROW(node_process({"--login", "no-colon"}), std::runtime_error);
    EXPECT_THROW(node_process({"--tls-cert", "/nonexistent.crt"}), std::runtime_error);
  }

  TEST_P(test_node_server_chains, keeps_one_connection_for_many_calls)
  {
    node_process node{GetParam().with()};
    node_client client{node};
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(get_info(client));
    EXPECT_TRUE(client.http.is_connected());
    const auto log = client.control<test_node::control_rpc::call_log_result>("get_call_log");
    // Exactly the five calls above: the control call that fetches the log is not counted in it.
    EXPECT_EQ(log.calls.size(), 5u);
  }

  TEST_P(test_node_server_chains, digest_login_admits_its_user_and_refuses_others)
  {
    node_process node{GetParam().with({"--login", "alice:s3cret pass"})};
    struct case_t
    {
      const char *name;
      // boost::none stands for a client that offers no login at all, which is not the same as a
      // wrong one.
      boost::optional<lhttp::login> user;
      bool admitted;
    } cases[] = {
      {"right user and password", lhttp::login{"alice", "s3cret pass"}, true},
      {"wrong password", lhttp::login{"alice", "s3cret"}, false},
      {"wrong user", lhttp::login{"bob", "s3cret pass"}, false},
      {"no login", boost::none, false},
    };
    for (const case_t &c : cases)
    {
      // A new client for each case, so that no login accepted earlier helps a later one.
      node_client client{node, c.user};
      EXPECT_EQ(get_info(client), c.admitted) << c.name;
    }

    // One admitted client keeps its challenge across calls; the refused
    // ones reached nothing behind the check.
    node_client alice{node, lhttp::login{"alice", "s3cret pass"}};
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(get_info(alice)) << i;
    const auto log = alice.control<test_node::control_rpc::call_log_result>("get_call_log");
    // One call from the admitted row of the table and three from the loop. A refused call that had
    // got past the login would make it more.
    EXPECT_EQ(log.calls.size(), 4u);
  }

  TEST_P(test_node_server_chains, tls_pinned_by_fingerprint_or_checked_against_its_ca)
  {
    certificates certs;
    const party ca = certs.self_signed("test-ca");
    const party other_ca = certs.self_signed("other-ca");
    const party issued = certs.issued_by(ca, "node");
    const party wallet = certs.self_signed("wallet");
    // A failed openssl run returns only from its helper; without this check the node would be
    // started on files that are not there.
    ASSERT_FALSE(HasFatalFailure());

    node_process node{GetParam().with(tls_options(issued))};
    const auto pin = sha256_fingerprint(issued.cert);
    // Also guards the line that changes wrong_pin[0], which needs a vector that is not empty.
    ASSERT_EQ(pin.size(), 32u);
    auto wrong_pin = pin;
    // One flipped bit is enough: the whole fingerprint has to match.
    wrong_pin[0] ^= 1;

    // The list of fingerprints stays empty, so the CA file alone decides whether the node's
    // certificate is accepted.
    const auto ca_checked = [&](const std::string &ca_file) {
      ssl_options_t o{{}, ca_file};
      o.verification = ssl_verification_t::user_ca;
      return presenting(o, wallet);
    };
    struct case_t
    {
      const char *name;
      ssl_options_t ssl;
      bool connects;
    } cases[] = {
      {"pinned", presenting(ssl_options_t{{pin}, ""}, wallet), true},
      {"wrong pin", presenting(ssl_options_t{{wrong_pin}, ""}, wallet), false},
      {"issued by the trusted CA", ca_checked(ca.cert), true},
      {"issued by another CA", ca_checked(other_ca.cert), false},
    };
    for (case_t &c : cases)
    {
      node_client client{node, boost::none, c.ssl};
      EXPECT_EQ(get_info(client), c.connects) << c.name;
      // Starts false, so a true can only come from is_connected.
      bool ssl = false;
      if (c.connects)
      {
        EXPECT_TRUE(client.http.is_connected(&ssl)) << c.name;
        EXPECT_TRUE(ssl) << c.name;
      }
    }

    // Plain text on the same port still works.
    node_client plain{node};
    EXPECT_TRUE(get_info(plain));
  }

  TEST_P(test_node_server_chains, autodetect_uses_tls_where_offered_and_falls_back_to_plain)
  {
    certificates certs;
    const party self = certs.self_signed("node");
    const party wallet = certs.self_signed("wallet");
    ASSERT_FALSE(HasFatalFailure());
    // No pin and no CA are given, and the node's certificate is self-signed: this mode takes TLS
    // where it finds it, without asking who the node is.
    const ssl_options_t autodetect = presenting(ssl_support_t::autodetect, wallet);

    node_process tls_node{GetParam().with(tls_options(self))};
    node_client tls_client{tls_node, boost::none, autodetect};
    ASSERT_TRUE(get_info(tls_client));
    bool ssl = false;
    EXPECT_TRUE(tls_client.http.is_connected(&ssl));
    EXPECT_TRUE(ssl);

    node_process plain_node{GetParam().with()};
    node_client fallback{plain_node, boost::none, autodetect};
    ASSERT_TRUE(get_info(fallback));
    // Set to true first, so the false expected below must have been written by the call.
    ssl = true;
    EXPECT_TRUE(fallback.http.is_connected(&ssl));
    EXPECT_FALSE(ssl);

    // A client that demands TLS gets nothing from a plain node.
    node_client demanding{plain_node, boost::none, presenting(ssl_support_t::enabled, wallet)};
    EXPECT_FALSE(get_info(demanding));
  }

  TEST_P(test_node_server_chains, client_certificate_check_admits_only_issued_clients)
  {
    certificates certs;
    const party ca = certs.self_signed("client-ca");
    const party node_cert = certs.self_signed("node");
    const party good = certs.issued_by(ca, "wallet");
    const party stranger = certs.self_signed("stranger");
    ASSERT_FALSE(HasFatalFailure());

    std::vector<std::string> options = tls_options(node_cert);
    // With this option the node asks for a certificate issued by that CA. Plain text on the port
    // is then refused too, unlike in the tests above, as the last row of the table checks.
    options.insert(options.end(), {"--tls-client-ca", ca.cert});
    node_process node{GetParam().with(options)};

    // A null pointer leaves the key files unset, so the client makes a certificate of its own,
    // which the CA has not issued.
    const auto with_cert = [](const party *p) {
      ssl_options_t o{ssl_support_t::enabled};
      // The client accepts whatever certificate the node shows, so a failed call can only mean
      // that the node turned the client away.
      o.verification = ssl_verification_t::none;
      if (p)
      {
        o.auth.certificate_file = p->cert;
        o.auth.private_key_file = p->key;
      }
      return o;
    };
    struct case_t
    {
      const char *name;
      ssl_options_t ssl;
      bool admitted;
    } cases[] = {
      {"issued client", with_cert(&good), true},
      {"self-signed stranger", with_cert(&stranger), false},
      {"its own generated certificate", with_cert(nullptr), false},
      {"plain text", ssl_options_t{ssl_support_t::disabled}, false},
    };
    for (case_t &c : cases)
    {
      node_client client{node, boost::none, c.ssl};
      EXPECT_EQ(get_info(client), c.admitted) << c.name;
    }
  }
}
}  // namespace server_test
}
