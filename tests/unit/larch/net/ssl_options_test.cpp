#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/log_records.h"
#include "net/net_helper.h"
#include "net/net_ssl.h"
#include "tls_fixture.h"

namespace
{
namespace ssl_options_test
{
using larch::net_utils::ssl_options_t;
using larch::net_utils::ssl_support_t;
using larch::net_utils::ssl_verification_t;

TEST(ssl_support_from_string, accepts_only_the_three_exact_names)
{
  struct case_t
  {
    const char *text;
    bool ok;
    ssl_support_t result;
  };
  const case_t cases[] = {
    {"enabled", true, ssl_support_t::enabled},     {"disabled", true, ssl_support_t::disabled},
    {"autodetect", true, ssl_support_t::autodetect}, {"Enabled", false, ssl_support_t::autodetect},
    {"auto", false, ssl_support_t::autodetect},    {"", false, ssl_support_t::autodetect},
    {"enabled ", false, ssl_support_t::autodetect}, {"DISABLED", false, ssl_support_t::autodetect},
  };
  for (const case_t &c : cases)
  {
    ssl_support_t mode = ssl_support_t::autodetect;
    EXPECT_EQ(larch::net_utils::ssl_support_from_string(mode, c.text), c.ok) << c.text;
    EXPECT_EQ(mode, c.result) << c.text;
  }
}

TEST(ssl_options, strong_verification_is_onion_i2p_or_user_trust)
{
  struct case_t
  {
    const char *host;
    ssl_verification_t verification;
    bool strong;
  };
  const case_t cases[] = {
    {"abc.onion", ssl_verification_t::none, true},
    {"abc.i2p", ssl_verification_t::none, true},
    {".onion", ssl_verification_t::system_ca, true},
    {".i2p", ssl_verification_t::system_ca, true},
    {"node.example.org", ssl_verification_t::system_ca, false},
    {"node.example.org", ssl_verification_t::none, false},
    {"node.example.org", ssl_verification_t::user_ca, true},
    {"node.example.org", ssl_verification_t::user_certificates, true},
    {"onion", ssl_verification_t::system_ca, false},
    {"i2p", ssl_verification_t::user_ca, true},
    {"", ssl_verification_t::system_ca, false},
    {"x.onion.org", ssl_verification_t::none, false},
  };
  for (const case_t &c : cases)
  {
    ssl_options_t options{ssl_support_t::enabled};
    options.verification = c.verification;
    EXPECT_EQ(options.has_strong_verification(c.host), c.strong) << c.host << " " << int(c.verification);
  }
}

TEST(is_ssl, recognises_a_client_hello_record_header)
{
  struct case_t
  {
    std::vector<unsigned char> bytes;
    bool tls;
  };
  const case_t cases[] = {
    {{0x16, 0x03, 0x01, 0x00, 0x2e, 0x01, 0x00, 0x00, 0x2a}, true},
    {{0x16, 0x03, 0x01, 0x00, 0x2e, 0x01, 0x01, 0x00, 0x2a}, false}, // byte 6 set
    {{0x16, 0x03, 0x01, 0x00, 0x2e, 0x01, 0x00, 0x00}, false},       // 8 bytes only
    {{0x16, 0x03, 0x01, 0x00, 0x2e, 0x01, 0x00, 0x00, 0x2b}, false}, // lengths disagree
    {{0x17, 0x03, 0x01, 0x00, 0x2e, 0x01, 0x00, 0x00, 0x2a}, false}, // not a handshake
    {{0x16, 0x02, 0x01, 0x00, 0x2e, 0x01, 0x00, 0x00, 0x2a}, false},
    {{0x16, 0x03, 0x03, 0x00, 0x2e, 0x02, 0x00, 0x00, 0x2a}, false}, // ServerHello
    {{0x16, 0x03, 0x03, 0x01, 0x04, 0x01, 0x00, 0x01, 0x00, 0xff}, true},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(larch::net_utils::is_ssl(c.bytes.data(), c.bytes.size()), c.tls);
}

TEST(ssl_options, fingerprint_constructor_sorts_and_requires_tls)
{
  const std::vector<std::vector<std::uint8_t>> fingerprints{{0x02}, {0x01, 0x00}, {0xff}, {0x01}, {0x80, 0x01}, {0x01}};
  const ssl_options_t options{fingerprints, "ca.pem"};
  const std::vector<std::vector<std::uint8_t>> sorted{{0x01}, {0x01}, {0x01, 0x00}, {0x02}, {0x80, 0x01}, {0xff}};
  EXPECT_EQ(options.fingerprints(), sorted);
  EXPECT_EQ(options.ca_file, "ca.pem");
  EXPECT_EQ(options.support, ssl_support_t::enabled);
  EXPECT_EQ(options.verification, ssl_verification_t::user_certificates);
  EXPECT_TRUE(bool(options));

  const ssl_options_t plain{ssl_support_t::disabled};
  EXPECT_FALSE(bool(plain));
  EXPECT_EQ(plain.verification, ssl_verification_t::system_ca);
  EXPECT_TRUE(plain.fingerprints().empty());
}

TEST(ssl_options, disabled_context_has_no_ciphers_roots_or_certificate_and_reads_no_files)
{
  ssl_options_t options{ssl_support_t::disabled};
  options.auth = {"/nonexistent/key.pem", ""}; // would fail the pairing check if looked at
  options.ca_file = "/nonexistent/ca.pem";
  options.verification = ssl_verification_t::user_ca;
  boost::asio::ssl::context ctx = options.create_context();
  SSL_CTX *native = ctx.native_handle();
  ASSERT_NE(native, nullptr);
  EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_NO_COMPRESSION, 0u);
  EXPECT_EQ(SSL_CTX_get_options(native) & SSL_OP_NO_TLSv1_1, 0u);
  EXPECT_EQ(SSL_CTX_get0_certificate(native), nullptr);
}

TEST(ssl_options, enabled_context_has_the_fixed_options_ciphers_and_own_certificate)
{
  net_test::certificates certs;
  ssl_options_t options{ssl_support_t::enabled};
  options.verification = ssl_verification_t::none;
  options.auth = {certs.path("client.key"), certs.path("client.crt")};
  boost::asio::ssl::context ctx = options.create_context();
  SSL_CTX *native = ctx.native_handle();
  const auto set = SSL_CTX_get_options(native);
  for (const auto flag : {SSL_OP_NO_SSLv3, SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TICKET, SSL_OP_NO_RENEGOTIATION,
                          SSL_OP_NO_COMPRESSION, SSL_OP_CIPHER_SERVER_PREFERENCE,
                          SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION})
    EXPECT_NE(set & flag, 0u) << std::hex << flag;
  EXPECT_EQ(set & SSL_OP_LEGACY_SERVER_CONNECT, 0u);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(native), SSL_SESS_CACHE_OFF);
  EXPECT_NE(SSL_CTX_get0_certificate(native), nullptr);

  // The TLS 1.2 list is exactly the configured one (TLS 1.3 suites come first).
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{SSL_new(native), &SSL_free};
  std::vector<std::string> tls12;
  STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(ssl.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
  {
    const SSL_CIPHER *c = sk_SSL_CIPHER_value(ciphers, i);
    if (std::string(SSL_CIPHER_get_version(c)) != "TLSv1.3")
      tls12.push_back(SSL_CIPHER_get_name(c));
  }
  const std::vector<std::string> expected{"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-AES256-GCM-SHA384",
                                          "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305",
                                          "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256"};
  EXPECT_EQ(tls12, expected);
}

TEST(ssl_options, key_and_certificate_files_are_checked_in_order)
{
  net_test::certificates certs;
  const std::string key = certs.path("client.key"), crt = certs.path("client.crt");
  const std::string missing = certs.path("missing.pem");
  struct case_t
  {
    std::string key, crt;
    std::string what;
    bool system_error;
  };
  const case_t cases[] = {
    {key, "", "private key and certificate must be either both given or both empty", false},
    {"", crt, "private key and certificate must be either both given or both empty", false},
    {key, missing, "private key is present, but certificate file '" + missing + "' is missing", false},
    {missing, crt, "certificate is present, but private key file '" + missing + "' is missing", false},
    {missing, missing, "use_private_key_file", true},
    {key, certs.path("client.key"), "use_certificate_chain_file", true},
  };
  for (const case_t &c : cases)
  {
    common_test::log_records records("net.ssl:ERROR", {"net.ssl"});
    ssl_options_t options{ssl_support_t::enabled};
    options.verification = ssl_verification_t::none;
    options.auth = {c.key, c.crt};
    try
    {
      options.create_context();
      ADD_FAILURE() << c.what;
    }
    catch (const boost::system::system_error &e)
    {
      EXPECT_TRUE(c.system_error) << c.what;
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_FALSE(c.system_error) << c.what;
      EXPECT_EQ(e.what(), c.what);
    }
    const auto lines = records.messages("net.ssl");
    if (c.what == "use_private_key_file")
      EXPECT_EQ(lines, std::vector<std::string>{"Failed to load private key file '" + missing + "' into SSL context"});
    else if (c.system_error)
      EXPECT_TRUE(lines.empty());
    else
      EXPECT_EQ(lines, std::vector<std::string>{c.what});
  }
}

TEST(ssl_options, unreadable_ca_file_throws_with_its_path)
{
  net_test::certificates certs;
  ssl_options_t options{ssl_support_t::enabled};
  options.verification = ssl_verification_t::user_ca;
  options.ca_file = certs.path("missing-ca.pem");
  options.auth = {certs.path("client.key"), certs.path("client.crt")};
  try
  {
    options.create_context();
    ADD_FAILURE();
  }
  catch (const boost::system::system_error &e)
  {
    EXPECT_NE(std::string(e.what()).find("Failed to load user CA file at " + options.ca_file), std::string::npos);
  }
}

// The verification policy end to end, against openssl s_server processes.
namespace
{
  enum class server_t
  {
    good,      // issued by the CA for IP:127.0.0.1 and DNS:localhost
    wrongname, // issued by the CA for another name
    selfsigned,
    tls11,     // good certificate, TLS 1.1 only
    offlist,   // good certificate, TLS 1.2 with a cipher we don't offer
    cn_behind_san,         // alternative name another, common name localhost
    single_label_wildcard, // alternative name "*"
    first_of_two_cns,      // no alternative names, common names localhost then another
    last_of_two_cns        // no alternative names, common names another then localhost
  };

  enum class trust_t
  {
    system_file,      // system roots through SSL_CERT_FILE = the CA
    system_dir,       // system roots through a rehashed SSL_CERT_DIR holding the CA
    system_empty,     // system roots that don't include the CA
    user_ca,          // the CA as ca_file
    user_certs_ca,    // depth 0 with the CA as ca_file
    user_certs_self,  // depth 0 with the self-signed certificate as ca_file
    fingerprint_good, // the good server's fingerprint
    fingerprint_wrongname_system, // the wrong-name server's fingerprint, system roots
    fingerprint_other, // somebody else's fingerprint
    none
  };

  struct env_guard
  {
    env_guard(const std::string &file, const std::string &dir)
    {
      setenv("SSL_CERT_FILE", file.c_str(), 1);
      setenv("SSL_CERT_DIR", dir.c_str(), 1);
    }
    ~env_guard()
    {
      unsetenv("SSL_CERT_FILE");
      unsetenv("SSL_CERT_DIR");
    }
  };

  class tls_peers : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      certs_ = new net_test::certificates;
      good_ = new net_test::s_server(*certs_, "server");
      wrongname_ = new net_test::s_server(*certs_, "wrongname");
      selfsigned_ = new net_test::s_server(*certs_, "selfsigned");
      tls11_ = new net_test::s_server(*certs_, "server", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
      offlist_ = new net_test::s_server(*certs_, "server", {"-no_tls1_3", "-cipher", "ECDHE-ECDSA-AES128-SHA"});
      cn_behind_san_ = new net_test::s_server(*certs_, "cn_behind_san");
      single_label_wildcard_ = new net_test::s_server(*certs_, "single_label_wildcard");
      first_of_two_cns_ = new net_test::s_server(*certs_, "first_of_two_cns");
      last_of_two_cns_ = new net_test::s_server(*certs_, "last_of_two_cns");
    }
    static void TearDownTestSuite()
    {
      delete last_of_two_cns_;
      delete first_of_two_cns_;
      delete single_label_wildcard_;
      delete cn_behind_san_;
      delete offlist_;
      delete tls11_;
      delete selfsigned_;
      delete wrongname_;
      delete good_;
      delete certs_;
    }

    static const net_test::s_server &server(server_t s)
    {
      switch (s)
      {
      case server_t::good:
        return *good_;
      case server_t::wrongname:
        return *wrongname_;
      case server_t::selfsigned:
        return *selfsigned_;
      case server_t::tls11:
        return *tls11_;
      case server_t::cn_behind_san:
        return *cn_behind_san_;
      case server_t::single_label_wildcard:
        return *single_label_wildcard_;
      case server_t::first_of_two_cns:
        return *first_of_two_cns_;
      case server_t::last_of_two_cns:
        return *last_of_two_cns_;
      default:
        return *offlist_;
      }
    }

    static ssl_options_t options_for(trust_t trust, ssl_support_t support)
    {
      ssl_options_t options{support};
      switch (trust)
      {
      case trust_t::system_file:
      case trust_t::system_dir:
      case trust_t::system_empty:
        break;
      case trust_t::user_ca:
        options.verification = ssl_verification_t::user_ca;
        options.ca_file = certs_->path("ca.crt");
        break;
      case trust_t::user_certs_ca:
        options = ssl_options_t{{}, certs_->path("ca.crt")};
        break;
      case trust_t::user_certs_self:
        options = ssl_options_t{{}, certs_->path("selfsigned.crt")};
        break;
      case trust_t::fingerprint_good:
        options = ssl_options_t{{certs_->fingerprint("server")}, ""};
        break;
      case trust_t::fingerprint_wrongname_system:
        options = ssl_options_t{{certs_->fingerprint("wrongname")}, ""};
        options.verification = ssl_verification_t::system_ca;
        break;
      case trust_t::fingerprint_other:
        options = ssl_options_t{{certs_->fingerprint("selfsigned")}, ""};
        break;
      case trust_t::none:
        options.verification = ssl_verification_t::none;
        break;
      }
      options.support = support;
      options.auth = {certs_->path("client.key"), certs_->path("client.crt")};
      return options;
    }

    static net_test::certificates *certs_;
    static net_test::s_server *good_, *wrongname_, *selfsigned_, *tls11_, *offlist_;
    static net_test::s_server *cn_behind_san_, *single_label_wildcard_, *first_of_two_cns_, *last_of_two_cns_;
  };

  net_test::certificates *tls_peers::certs_ = nullptr;
  net_test::s_server *tls_peers::good_ = nullptr;
  net_test::s_server *tls_peers::wrongname_ = nullptr;
  net_test::s_server *tls_peers::selfsigned_ = nullptr;
  net_test::s_server *tls_peers::tls11_ = nullptr;
  net_test::s_server *tls_peers::offlist_ = nullptr;
  net_test::s_server *tls_peers::cn_behind_san_ = nullptr;
  net_test::s_server *tls_peers::single_label_wildcard_ = nullptr;
  net_test::s_server *tls_peers::first_of_two_cns_ = nullptr;
  net_test::s_server *tls_peers::last_of_two_cns_ = nullptr;

  const std::string not_allowed = "SSL certificate is not in the allowed list, connection dropped";
  const std::string not_verified = "SSL peer has not been verified";
  const std::string no_tls = "Failed to establish SSL connection";
  const std::string fallback = "SSL handshake failed on an autodetect connection, reconnecting without SSL";
  const std::vector<std::string> quiet{};
  const std::vector<std::string> dropped{not_allowed, no_tls};
}

TEST_F(tls_peers, the_servers_speak_what_the_table_assumes)
{
  // The refused servers do complete a handshake with a client that offers
  // what they want: s_client exits non-zero when its handshake fails.
  EXPECT_NO_THROW(net_test::run_openssl({"s_client", "-connect", "127.0.0.1:" + tls11_->port_text(), "-tls1_1", "-cipher",
                                         "DEFAULT:@SECLEVEL=0", "-brief"}));
  EXPECT_NO_THROW(net_test::run_openssl({"s_client", "-connect", "127.0.0.1:" + offlist_->port_text(), "-no_tls1_3",
                                         "-cipher", "ECDHE-ECDSA-AES128-SHA", "-brief"}));
  EXPECT_ANY_THROW(net_test::run_openssl({"s_client", "-connect", "127.0.0.1:" + tls11_->port_text(), "-tls1_2", "-brief"}));
}

TEST_F(tls_peers, verification_modes_decide_who_is_accepted)
{
  struct case_t
  {
    const char *name;
    server_t server;
    const char *host;
    ssl_support_t support;
    trust_t trust;
    bool connected;
    bool tls;                       // the connection that results is encrypted
    std::vector<std::string> lines; // the policy lines expected, in any order
  };
  const auto E = ssl_support_t::enabled, A = ssl_support_t::autodetect;
  const case_t cases[] = {
    {"system roots by file, IP host", server_t::good, "127.0.0.1", E, trust_t::system_file, true, true, quiet},
    {"system roots by file, DNS host", server_t::good, "localhost", E, trust_t::system_file, true, true, quiet},
    {"system roots by rehashed folder", server_t::good, "localhost", E, trust_t::system_dir, true, true, quiet},
    {"system roots without the CA", server_t::good, "127.0.0.1", E, trust_t::system_empty, false, false, dropped},
    {"system roots without the CA, autodetect", server_t::good, "127.0.0.1", A, trust_t::system_empty, true, true, {not_verified}},
    {"system roots, name mismatch", server_t::wrongname, "127.0.0.1", E, trust_t::system_file, false, false, dropped},
    {"system roots, name mismatch, autodetect", server_t::wrongname, "localhost", A, trust_t::system_file, true, true, {not_verified}},
    // The host check is OpenSSL's, not the older RFC 2818 matcher: these two
    // end the other way under that one.
    {"system roots, alternative names miss, common name matches", server_t::cn_behind_san, "localhost", E,
     trust_t::system_file, false, false, dropped},
    {"system roots, wildcard over a single label", server_t::single_label_wildcard, "localhost", E, trust_t::system_file,
     false, false, dropped},
    // Without alternative names only the most specific common name counts,
    // which OpenSSL alone would not ask.
    {"system roots, only the first of two common names matches", server_t::first_of_two_cns, "localhost", E,
     trust_t::system_file, false, false, dropped},
    {"system roots, the last of two common names matches", server_t::last_of_two_cns, "localhost", E,
     trust_t::system_file, true, true, quiet},
    {"system roots, fingerprint rescues mismatch", server_t::wrongname, "127.0.0.1", E, trust_t::fingerprint_wrongname_system, true, true, quiet},
    {"user CA ignores the name", server_t::wrongname, "127.0.0.1", E, trust_t::user_ca, true, true, quiet},
    {"user CA, self-signed peer", server_t::selfsigned, "127.0.0.1", E, trust_t::user_ca, false, false, dropped},
    // Depth 0 counts no intermediate: the peer and the anchor that issued it pass.
    {"user certificates, CA-issued peer", server_t::good, "127.0.0.1", E, trust_t::user_certs_ca, true, true, quiet},
    {"user certificates, the peer itself", server_t::selfsigned, "127.0.0.1", E, trust_t::user_certs_self, true, true, quiet},
    {"fingerprint", server_t::good, "127.0.0.1", E, trust_t::fingerprint_good, true, true, quiet},
    {"fingerprint of another", server_t::good, "127.0.0.1", E, trust_t::fingerprint_other, false, false, dropped},
    {"fingerprint of another, autodetect", server_t::good, "127.0.0.1", A, trust_t::fingerprint_other, true, true, {not_verified}},
    {"no verification", server_t::selfsigned, "127.0.0.1", E, trust_t::none, true, true, quiet},
    {"no verification, autodetect", server_t::wrongname, "localhost", A, trust_t::none, true, true, quiet},
    {"TLS 1.1 server", server_t::tls11, "127.0.0.1", E, trust_t::none, false, false, {no_tls}},
    {"cipher off the list", server_t::offlist, "127.0.0.1", E, trust_t::none, false, false, {no_tls}},
    {"TLS 1.1 server, autodetect falls back to plain", server_t::tls11, "127.0.0.1", A, trust_t::none, true, false, {fallback}},
    {"cipher off the list, autodetect falls back", server_t::offlist, "127.0.0.1", A, trust_t::none, true, false, {fallback}},
  };
  const std::vector<std::string> policy_lines{not_allowed, not_verified, no_tls, fallback};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string file = c.trust == trust_t::system_file ? certs_->path("ca.crt") : certs_->path("no-such-file.pem");
    const std::string dir = c.trust == trust_t::system_dir ? certs_->path("cadir") : certs_->path("emptydir");
    env_guard env{file, dir};
    common_test::log_records records("net:TRACE,net.ssl:TRACE", {"net", "net.ssl"});

    larch::net_utils::blocked_mode_client client;
    client.set_ssl(options_for(c.trust, c.support));
    const bool connected = client.connect(c.host, server(c.server).port_text(), std::chrono::milliseconds(5000));
    EXPECT_EQ(connected, c.connected);

    std::vector<std::string> seen;
    for (const auto &r : records.take())
      for (const auto &line : policy_lines)
        if (r.message == line)
          seen.push_back(line);
    for (const auto &line : c.lines)
      EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end()) << line;
    for (const auto &line : seen)
      EXPECT_NE(std::find(c.lines.begin(), c.lines.end(), line), c.lines.end()) << line;
    if (!connected)
      continue;

    bool tls = false;
    EXPECT_TRUE(client.is_connected(&tls));
    EXPECT_EQ(tls, c.tls);
    if (c.tls)
    {
      // s_server -www answers a request only over the encrypted channel.
      ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n", std::chrono::milliseconds(5000)));
      std::string reply, part;
      while (reply.size() < 15 && client.recv(part, std::chrono::milliseconds(5000)) && !part.empty())
        reply += part;
      EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 ok");
    }
  }
}
}  // namespace ssl_options_test
}
