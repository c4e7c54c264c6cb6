#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "net/net_ssl.h"
#include "platform/process.h"
#include "tls_fixture.h"

namespace
{
namespace ssl_certificate_test
{
namespace
{
  struct key_pair
  {
    EVP_PKEY *pkey = nullptr;
    X509 *cert = nullptr;
    ~key_pair()
    {
      X509_free(cert);
      EVP_PKEY_free(pkey);
    }
  };

  std::string pem_of(X509 *cert)
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio{BIO_new(BIO_s_mem()), &BIO_free};
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }

  long seconds_between(const ASN1_TIME *from, const ASN1_TIME *to)
  {
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, from, to);
    return long(days) * 86400 + seconds;
  }

  mode_t mode_of(const std::string &path)
  {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
      return 0;
    return st.st_mode & 07777;
  }

  // Installs a key pair (made by the openssl tool) in a context.
  boost::asio::ssl::context context_with(const net_test::certificates &certs, const std::string &name)
  {
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls};
    ctx.use_certificate_chain_file(certs.path(name + ".crt"));
    ctx.use_private_key_file(certs.path(name + ".key"), boost::asio::ssl::context::pem);
    return ctx;
  }
}

TEST(ssl_certificate, rsa_certificates_have_the_fixed_profile_and_fresh_keys)
{
  common_test::log_records records("net.ssl:INFO", {"net.ssl"});
  key_pair a, b;
  ASSERT_TRUE(larch::net_utils::create_rsa_ssl_certificate(a.pkey, a.cert));
  ASSERT_TRUE(larch::net_utils::create_rsa_ssl_certificate(b.pkey, b.cert));
  EXPECT_EQ(records.messages("net.ssl"), (std::vector<std::string>{"Generating SSL certificate", "Generating SSL certificate"}));

  for (const key_pair *k : {&a, &b})
  {
    EXPECT_EQ(X509_get_version(k->cert), 0); // version 1
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(k->cert)), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(k->cert)), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(k->cert)), 0);
    EXPECT_EQ(X509_get_ext_count(k->cert), 0);
    EXPECT_EQ(EVP_PKEY_get_bits(k->pkey), 4096);
    EXPECT_EQ(EVP_PKEY_get_base_id(k->pkey), EVP_PKEY_RSA);
    EXPECT_EQ(X509_get_signature_nid(k->cert), NID_sha256WithRSAEncryption);
    const long validity = seconds_between(X509_get0_notBefore(k->cert), X509_get0_notAfter(k->cert));
    EXPECT_TRUE(validity == 15724800 || validity == 15724801) << validity;
    EXPECT_LE(std::abs(X509_cmp_current_time(X509_get0_notBefore(k->cert))), 1);
    EXPECT_EQ(X509_verify(k->cert, k->pkey), 1);
  }
  EXPECT_NE(EVP_PKEY_eq(a.pkey, b.pkey), 1);
  EXPECT_EQ(X509_verify(a.cert, b.pkey), 0);

  // The openssl tool reads it the same way.
  common_test::temp_folder dir;
  const std::string path = dir.write("rsa.crt", pem_of(a.cert));
  const std::string text = net_test::run_openssl({"x509", "-in", path, "-noout", "-text"});
  for (const char *expected : {"Version: 1 (0x0)", "Serial Number: 1 (0x1)", "Public-Key: (4096 bit)",
                               "Exponent: 65537 (0x10001)", "Signature Algorithm: sha256WithRSAEncryption"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  EXPECT_EQ(text.find("X509v3"), std::string::npos);
  EXPECT_NE(text.find("Issuer: \n"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: \n"), std::string::npos) << text;
}

TEST(ssl_certificate, ec_certificates_use_the_named_curve)
{
  key_pair k;
  ASSERT_TRUE(larch::net_utils::create_ec_ssl_certificate(k.pkey, k.cert, NID_X9_62_prime256v1));
  EXPECT_EQ(EVP_PKEY_get_base_id(k.pkey), EVP_PKEY_EC);
  EXPECT_EQ(X509_get_signature_nid(k.cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(k.cert)), 1);
  EXPECT_EQ(X509_get_ext_count(k.cert), 0);
  EXPECT_EQ(X509_verify(k.cert, k.pkey), 1);
  char curve[64] = {};
  std::size_t length = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(k.pkey, "group", curve, sizeof(curve), &length), 1);
  EXPECT_EQ(std::string(curve), "prime256v1");
}

TEST(ssl_certificate, unknown_curve_fails_with_its_number)
{
  struct case_t
  {
    int nid;
  };
  const case_t cases[] = {{0}, {NID_sha256}};
  for (const case_t &c : cases)
  {
    common_test::log_records records("net.ssl:ERROR", {"net.ssl"});
    key_pair k;
    EXPECT_FALSE(larch::net_utils::create_ec_ssl_certificate(k.pkey, k.cert, c.nid));
    EXPECT_EQ(k.pkey, nullptr);
    EXPECT_EQ(k.cert, nullptr);
    EXPECT_EQ(records.messages("net.ssl"), std::vector<std::string>{"Error getting EC group " + std::to_string(c.nid)});
  }
}

TEST(ssl_certificate, enabled_context_without_key_files_generates_its_own_certificate)
{
  larch::net_utils::ssl_options_t options{larch::net_utils::ssl_support_t::enabled};
  options.verification = larch::net_utils::ssl_verification_t::none;
  boost::asio::ssl::context ctx = options.create_context();
  X509 *cert = SSL_CTX_get0_certificate(ctx.native_handle());
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 4096);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx.native_handle()), 1);
}

TEST(store_ssl_keys, refuses_a_missing_context_path_or_key)
{
  common_test::temp_folder dir;
  net_test::certificates certs;
  {
    common_test::log_records records("net.ssl:ERROR", {"net.ssl"});
    boost::asio::ssl::context ctx = context_with(certs, "client");
    EXPECT_EQ(larch::net_utils::store_ssl_keys(ctx, {}), boost::system::errc::invalid_argument);
    boost::asio::ssl::context moved{std::move(ctx)};
    EXPECT_EQ(larch::net_utils::store_ssl_keys(ctx, dir.path("a")), boost::system::errc::invalid_argument);
    EXPECT_EQ(records.messages("net.ssl"), (std::vector<std::string>{"Need filename", "Context is null"}));
  }
  {
    common_test::log_records records("net.ssl:ERROR", {"net.ssl"});
    boost::asio::ssl::context empty{boost::asio::ssl::context::tls};
    EXPECT_EQ(larch::net_utils::store_ssl_keys(empty, dir.path("b")), boost::system::errc::invalid_argument);
    EXPECT_TRUE(records.messages("net.ssl").empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
}

TEST(store_ssl_keys, writes_a_private_key_nobody_else_can_read_even_under_umask_0)
{
  common_test::temp_folder dir;
  net_test::certificates certs;
  boost::asio::ssl::context ctx = context_with(certs, "client");
  const mode_t saved = ::umask(0);
  const auto error = larch::net_utils::store_ssl_keys(ctx, dir.path("node"));
  ::umask(saved);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(mode_of(dir.path("node.key")), 0400u);
  EXPECT_EQ(mode_of(dir.path("node.crt")), 0444u);

  // What was written is the context's own pair, in the PEM forms the tools read.
  const std::string key_text = net_test::run_openssl({"pkey", "-in", dir.path("node.key"), "-pubout"});
  const std::string expected = net_test::run_openssl({"pkey", "-in", certs.path("client.key"), "-pubout"});
  EXPECT_EQ(key_text, expected);
  EXPECT_NE(common_test::temp_folder::read(dir.path("node.key")).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(common_test::temp_folder::read(dir.path("node.crt")), common_test::temp_folder::read(certs.path("client.crt")));
}

TEST(store_ssl_keys, an_existing_key_file_is_restricted_before_it_is_rewritten)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can open a read-only file for writing";
  common_test::temp_folder dir;
  net_test::certificates certs;
  const std::string key = dir.write("node.key", "old");
  std::filesystem::permissions(key, std::filesystem::perms::all);
  boost::asio::ssl::context ctx = context_with(certs, "client");
  ASSERT_FALSE(larch::net_utils::store_ssl_keys(ctx, dir.path("node")));
  EXPECT_EQ(mode_of(key), 0400u);
  EXPECT_NE(common_test::temp_folder::read(key).find("PRIVATE KEY"), std::string::npos);
}

namespace
{
  struct second_store
  {
    boost::asio::ssl::context *ctx;
    std::string base;
  };

  // Run as a user that can't override permissions: the key file made
  // read-only by the first store can't be opened again.
  int store_again(void *context)
  {
    auto *c = static_cast<second_store *>(context);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      return 10;
    common_test::log_records records("net.ssl:ERROR", {"net.ssl"});
    const auto error = larch::net_utils::store_ssl_keys(*c->ctx, c->base);
    if (error != boost::system::errc::permission_denied)
      return 11;
    const auto lines = records.messages("net.ssl");
    if (lines != std::vector<std::string>{"Permission denied to overwrite SSL private key file: '" + c->base + ".key'"})
      return 12;
    return 0;
  }
}

TEST(store_ssl_keys, a_second_store_cannot_overwrite_the_read_only_key)
{
  common_test::temp_folder dir;
  net_test::certificates certs;
  boost::asio::ssl::context ctx = context_with(certs, "client");
  // Others may enter the folder (the second store may run as nobody).
  std::filesystem::permissions(dir.root(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                             std::filesystem::perms::group_exec);
  ASSERT_FALSE(larch::net_utils::store_ssl_keys(ctx, dir.path("node")));
  const std::string before = common_test::temp_folder::read(dir.path("node.key"));
  second_store context{&ctx, dir.path("node")};
  EXPECT_EQ(platform::run_in_forked_child(&store_again, &context), 0);
  EXPECT_EQ(common_test::temp_folder::read(dir.path("node.key")), before);
}

namespace
{
  struct owner_store
  {
    boost::asio::ssl::context *ctx;
    std::string base;
    std::filesystem::perms mode;
    boost::system::errc::errc_t expected;
  };

  // Run as the folder's unprivileged owner, who can't override permissions:
  // the key file it finds is its own, made with the mode under test.
  int store_as_owner(void *context)
  {
    auto *c = static_cast<owner_store *>(context);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      return 10;
    const std::string key = c->base + ".key";
    {
      std::FILE *f = std::fopen(key.c_str(), "wb");
      if (!f || std::fputs("old", f) < 0 || std::fclose(f) != 0)
        return 11;
    }
    std::error_code ignored;
    std::filesystem::permissions(key, c->mode, std::filesystem::perm_options::replace, ignored);
    common_test::log_records records("net.ssl:ERROR", {"net.ssl"});
    const auto error = larch::net_utils::store_ssl_keys(*c->ctx, c->base);
    if (error != c->expected)
      return 12;
    if (c->expected != boost::system::errc::success &&
        records.messages("net.ssl") != std::vector<std::string>{"Permission denied to overwrite SSL private key file: '" + key + "'"})
      return 13;
    return 0;
  }
}

TEST(store_ssl_keys, the_owner_rewrites_its_key_file_and_a_refused_one_keeps_its_mode)
{
  using p = std::filesystem::perms;
  struct case_t
  {
    const char *name;
    p mode;
    boost::system::errc::errc_t expected;
    mode_t mode_after;
    bool rewritten;
  };
  const case_t cases[] = {
    {"owner read-write", p::owner_read | p::owner_write, boost::system::errc::success, 0400, true},
    {"readable by all", p::owner_read | p::owner_write | p::group_read | p::others_read, boost::system::errc::success,
     0400, true},
    {"read-only for all", p::owner_read | p::group_read | p::others_read, boost::system::errc::permission_denied, 0444,
     false},
    {"left by an earlier store", p::owner_read, boost::system::errc::permission_denied, 0400, false},
  };
  net_test::certificates certs;
  boost::asio::ssl::context ctx = context_with(certs, "client");
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::temp_folder dir;
    if (::geteuid() == 0)
    {
      ASSERT_EQ(::chown(dir.root().c_str(), 65534, 65534), 0);
    }
    owner_store context{&ctx, dir.path("node"), c.mode, c.expected};
    EXPECT_EQ(platform::run_in_forked_child(&store_as_owner, &context), 0);
    const std::string key = common_test::temp_folder::read(dir.path("node.key"));
    EXPECT_EQ(mode_of(dir.path("node.key")), c.mode_after);
    EXPECT_EQ(key.find("-----BEGIN PRIVATE KEY-----") != std::string::npos, c.rewritten) << key;
    EXPECT_EQ(key == "old", !c.rewritten);
  }
}

TEST(store_ssl_keys, a_missing_folder_is_reported_as_could_not_open)
{
  common_test::temp_folder dir;
  net_test::certificates certs;
  boost::asio::ssl::context ctx = context_with(certs, "client");
  common_test::log_records records("net.ssl:ERROR", {"net.ssl"});
  const std::string base = dir.path("missing/node");
  EXPECT_EQ(larch::net_utils::store_ssl_keys(ctx, base), boost::system::errc::no_such_file_or_directory);
  EXPECT_EQ(records.messages("net.ssl"),
            std::vector<std::string>{"Could not open SSL private key file for writing: '" + base + ".key'"});
}
}  // namespace ssl_certificate_test
}
