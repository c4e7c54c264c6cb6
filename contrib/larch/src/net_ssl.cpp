// Built with OPENSSL_API_COMPAT=0x10100000L (contrib/larch/CMakeLists.txt): the
// certificate generator keeps the RSA and EC_KEY calls that OpenSSL 3 marks
// deprecated but still ships.
#include "net/net_ssl.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "file_io_utils.h"
#include "misc_log_ex.h"
#include "net_deadline.h"
#include "platform/files.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "net.ssl"

namespace larch
{
  namespace net_utils
  {
    namespace
    {
      // Shorter first on a common prefix, bytes compared as unsigned values.
      bool fingerprint_less(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b)
      {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
      }

      [[noreturn]] void log_and_throw(const std::string &message)
      {
        MERROR(message);
        throw std::runtime_error(message);
      }

      boost::system::error_code ssl_error(unsigned long code)
      {
        return boost::system::error_code{static_cast<int>(code), boost::asio::error::get_ssl_category()};
      }

      bool has_dns_name(X509 *cert)
      {
        GENERAL_NAMES *const names =
          static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
        bool found = false;
        for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !found; ++i)
          found = sk_GENERAL_NAME_value(names, i)->type == GEN_DNS;
        GENERAL_NAMES_free(names);
        return found;
      }

      bool last_common_name_matches(X509 *cert, const std::string &host)
      {
        X509_NAME *const subject = X509_get_subject_name(cert);
        int last = -1;
        for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
             i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
          last = i;
        if (last < 0)
          return false;
        // OpenSSL's matcher, wildcard rules and all, over a certificate that
        // holds this one name and nothing else.
        const std::unique_ptr<X509, decltype(&X509_free)> alone{X509_new(), X509_free};
        const std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name{X509_NAME_new(), X509_NAME_free};
        if (!alone || !name || X509_NAME_add_entry(name.get(), X509_NAME_get_entry(subject, last), -1, 0) != 1 ||
            X509_set_subject_name(alone.get(), name.get()) != 1)
          return false;
        return X509_check_host(alone.get(), host.data(), host.size(), 0, nullptr) == 1;
      }

      // Whether the chain names `host`, as RFC 2818 asks: certificates above
      // the peer's own pass; an address is matched against the peer's IP
      // addresses; a name against its alternative DNS names when it has any,
      // and otherwise against its most specific (last) common name.
      //
      // The matching is OpenSSL's host check, not the TLS library's older
      // RFC 2818 matcher: that one still fell back to the common name when no
      // alternative name matched, and it honoured a wildcard with fewer than
      // two labels after it ("*", "*.com"), which would let one certificate
      // speak for a whole top-level domain. OpenSSL on its own, though,
      // accepts any of several common names, and only the last one names the
      // peer: "/CN=localhost/CN=wrong.invalid" is wrong.invalid's certificate.
      bool peer_matches_host(const std::string &host, boost::asio::ssl::verify_context &ctx)
      {
        X509_STORE_CTX *const store = ctx.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) > 0)
          return true;
        X509 *const cert = X509_STORE_CTX_get_current_cert(store);
        if (!cert)
          return false;
        boost::system::error_code not_an_address;
        boost::asio::ip::make_address(host, not_an_address);
        if (!not_an_address)
          return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
        if (has_dns_name(cert))
          return X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
        return last_common_name_matches(cert, host);
      }

      // Elsewhere than Windows the platform's roots are OpenSSL's default
      // paths (SSL_CERT_FILE / SSL_CERT_DIR, else the distribution's folder).
      // A store that can't reach them stays empty: no roots, no failure.
      void use_system_roots(SSL_CTX *ctx)
      {
        X509_STORE *store = X509_STORE_new();
        if (!store)
          return;
        if (X509_STORE_set_default_paths(store) != 1)
        {
          X509_STORE_free(store);
          store = X509_STORE_new();
          if (!store)
            return;
        }
        ERR_clear_error();
        SSL_CTX_set_cert_store(ctx, store);
      }

      // Releases what the certificate procedures made when they fail.
      bool certificate_failure(const char *message, EVP_PKEY *&pkey, X509 *&cert)
      {
        MERROR(message);
        X509_free(cert);
        cert = nullptr;
        EVP_PKEY_free(pkey);
        pkey = nullptr;
        return false;
      }

      bool create_certificate(EVP_PKEY *&pkey, X509 *&cert)
      {
        cert = X509_new();
        if (!cert)
          return certificate_failure("Failed to create new X509 certificate", pkey, cert);
        // No version is set on purpose: the certificate is an X.509 v1 one,
        // without extensions.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24 * 182);
        if (!X509_set_pubkey(cert, pkey))
          return certificate_failure("Error setting pubkey on certificate", pkey, cert);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_set_issuer_name(cert, name);
        if (X509_sign(cert, pkey, EVP_sha256()) == 0)
          return certificate_failure("Error signing certificate", pkey, cert);
        return true;
      }

      struct file_closer
      {
        void operator()(std::FILE *f) const noexcept
        {
          if (f)
            std::fclose(f);
        }
      };
      using file_ptr = std::unique_ptr<std::FILE, file_closer>;

      // The private key is never in a file others can read, whatever the
      // umask: a new file is created owner-read-only; an existing one is
      // opened as it is, which empties it, and the caller restricts it
      // before writing. Its mode is left alone until it is open: dropping the
      // owner's write bit first would make the open fail for anyone but
      // root, and a refused open must not change the file.
      std::FILE *open_private_key_file(const std::string &path, int &error)
      {
        bool created = false;
        std::FILE *f = platform::create_private_file(path, created, error);
        if (f || error != EEXIST)
          return f;
        f = std::fopen(path.c_str(), "wb");
        error = f ? 0 : errno;
        return f;
      }

      boost::system::error_code errno_code(int value)
      {
        return boost::system::error_code{value, boost::system::system_category()};
      }

      boost::system::error_code close_file(file_ptr &file)
      {
        const int result = std::fclose(file.release());
        return result == 0 ? boost::system::error_code{} : errno_code(errno);
      }

      boost::system::error_code set_permissions(const std::string &path, std::filesystem::perms perms)
      {
        std::error_code error;
        std::filesystem::permissions(path, perms, std::filesystem::perm_options::replace, error);
        return error ? errno_code(error.value()) : boost::system::error_code{};
      }
    }

    ssl_options_t::ssl_options_t(ssl_support_t support_)
      : fingerprints_(), ca_file(), auth(), support(support_), verification(ssl_verification_t::system_ca)
    {
    }

    ssl_options_t::ssl_options_t(std::vector<std::vector<std::uint8_t>> fingerprints, std::string ca_path)
      : fingerprints_(std::move(fingerprints)),
        ca_file(std::move(ca_path)),
        auth(),
        support(ssl_support_t::enabled),
        verification(ssl_verification_t::user_certificates)
    {
      std::sort(fingerprints_.begin(), fingerprints_.end(), fingerprint_less);
    }

    namespace
    {
      // A client shows a certificate only to a server that asks for one, and
      // few do: the key is made then, not with every context, since a 4096-bit
      // RSA key takes seconds. The library takes both references.
      int generate_client_certificate(SSL *, X509 **cert, EVP_PKEY **pkey)
      {
        if (!create_rsa_ssl_certificate(*pkey, *cert))
        {
          MERROR("Failed to create a client certificate for a server that asked for one");
          return 0;
        }
        return 1;
      }
    }

    boost::asio::ssl::context ssl_options_t::create_context() const { return create_context(false); }

    boost::asio::ssl::context ssl_options_t::create_client_context() const { return create_context(true); }

    boost::asio::ssl::context ssl_options_t::create_context(bool client) const
    {
      // Version-flexible; the options below leave TLS 1.2 and 1.3.
      boost::asio::ssl::context ssl_context{boost::asio::ssl::context::tls};
      SSL_CTX_set_options(ssl_context.native_handle(), SSL_OP_NO_COMPRESSION);
      if (support == ssl_support_t::disabled)
        return ssl_context;

      ssl_context.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                              boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                              boost::asio::ssl::context::no_tlsv1_1);

      // Forward secrecy and AEAD only; TLS 1.3 keeps the library's suites.
      SSL_CTX_set_cipher_list(ssl_context.native_handle(),
                              "ECDHE-ECDSA-CHACHA20-POLY1305-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256");

      SSL_CTX *const ctx = ssl_context.native_handle();
      if (!ctx)
        log_and_throw("Failed to get SSL context");

      SSL_CTX_clear_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      // Every session is fresh: no tickets, no renegotiation, no compression.
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);

      switch (verification)
      {
      case ssl_verification_t::system_ca:
        use_system_roots(ctx);
        break;
      case ssl_verification_t::user_certificates:
        SSL_CTX_set_verify_depth(ctx, 0);
        /* fallthrough */
      case ssl_verification_t::user_ca:
        if (!ca_file.empty())
        {
          if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
          {
            const unsigned long code = ERR_get_error();
            if (code)
              throw boost::system::system_error{ssl_error(code), "Failed to load user CA file at " + ca_file};
          }
        }
        break;
      default:
        break;
      }

      if (auth.private_key_file.empty() != auth.certificate_file.empty())
        log_and_throw("private key and certificate must be either both given or both empty");
      const bool private_key_exists = larch::file_io_utils::file_exists(auth.private_key_file);
      const bool certificate_file_exists = larch::file_io_utils::file_exists(auth.certificate_file);
      if (private_key_exists && !certificate_file_exists)
        log_and_throw("private key is present, but certificate file '" + auth.certificate_file + "' is missing");
      if (certificate_file_exists && !private_key_exists)
        log_and_throw("certificate is present, but private key file '" + auth.private_key_file + "' is missing");

      if (!auth.private_key_file.empty())
      {
        auth.use_ssl_certificate(ssl_context);
      }
      else if (client)
      {
        SSL_CTX_set_client_cert_cb(ctx, generate_client_certificate);
      }
      else
      {
        EVP_PKEY *pkey = nullptr;
        X509 *cert = nullptr;
        if (!create_rsa_ssl_certificate(pkey, cert))
          log_and_throw("Failed to create certificate");
        if (SSL_CTX_use_certificate(ctx, cert) != 1)
        {
          X509_free(cert);
          EVP_PKEY_free(pkey);
          log_and_throw("Failed to use generated certificate");
        }
        if (SSL_CTX_use_PrivateKey(ctx, pkey) != 1)
        {
          MERROR("Failed to use generated RSA private key for RSA");
          X509_free(cert);
          EVP_PKEY_free(pkey);
          log_and_throw("Failed to use any generated certificate");
        }
        // The context took its own references.
        X509_free(cert);
        EVP_PKEY_free(pkey);
      }
      return ssl_context;
    }

    void ssl_authentication_t::use_ssl_certificate(boost::asio::ssl::context &ssl_context) const
    {
      SSL_CTX *const ctx = ssl_context.native_handle();
      ERR_clear_error();
      if (!ctx || SSL_CTX_use_PrivateKey_file(ctx, private_key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      {
        const unsigned long code = ERR_get_error();
        if (code)
        {
          MERROR("Failed to load private key file '" << private_key_file << "' into SSL context");
          throw boost::system::system_error{ssl_error(code), "use_private_key_file"};
        }
      }
      ERR_clear_error();
      if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certificate_file.c_str()) != 1)
      {
        const unsigned long code = ERR_get_error();
        if (code)
          throw boost::system::system_error{ssl_error(code), "use_certificate_chain_file"};
      }
    }

    bool ssl_options_t::has_strong_verification(boost::string_ref host) const noexcept
    {
      // Onion and I2P names are the hash of the peer's key: reaching the name
      // already authenticates the peer.
      if (host.ends_with(".onion") || host.ends_with(".i2p"))
        return true;
      switch (verification)
      {
      case ssl_verification_t::user_certificates:
      case ssl_verification_t::user_ca:
        return true;
      default:
        return false;
      }
    }

    bool ssl_options_t::has_fingerprint(boost::asio::ssl::verify_context &ctx) const
    {
      if (fingerprints_.empty())
        return false;
      X509_STORE_CTX *const sctx = ctx.native_handle();
      if (!sctx)
      {
        MERROR("Error getting verify_context handle");
        return false;
      }
      X509 *cert = nullptr;
      const STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(sctx);
      if (!chain || sk_X509_num(chain) < 1 || !(cert = sk_X509_value(chain, 0)))
      {
        MERROR("No certificate found in verify_context");
        return false;
      }
      std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
      unsigned int size = static_cast<unsigned int>(digest.size());
      if (!X509_digest(cert, EVP_sha256(), digest.data(), &size))
      {
        MERROR("Failed to create certificate fingerprint");
        return false;
      }
      digest.resize(size);
      return std::binary_search(fingerprints_.begin(), fingerprints_.end(), digest, fingerprint_less);
    }

    void ssl_options_t::configure(ssl_stream &socket, boost::asio::ssl::stream_base::handshake_type type,
                                  const std::string &host) const
    {
      socket.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));

      if (type == boost::asio::ssl::stream_base::client && !host.empty())
        SSL_set_tlsext_host_name(socket.native_handle(), host.c_str());

      // A server with nothing of its own to trust does not ask the client for
      // a certificate.
      const bool no_verification =
        verification == ssl_verification_t::none ||
        (type == boost::asio::ssl::stream_base::server && fingerprints_.empty() && ca_file.empty());
      if (no_verification)
      {
        socket.set_verify_mode(boost::asio::ssl::verify_none);
        return;
      }

      socket.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
      socket.set_verify_callback([this, &host](const bool preverified, boost::asio::ssl::verify_context &ctx) {
        // With the system roots a chain is only as good as the name it was
        // issued for; the user's own trust needs no name.
        if (verification == ssl_verification_t::system_ca && !host.empty())
        {
          if (preverified && peer_matches_host(host, ctx))
            return true;
        }
        else if (preverified)
        {
          return true;
        }

        if (has_fingerprint(ctx))
          return true;
        if (support == ssl_support_t::autodetect)
        {
          MWARNING("SSL peer has not been verified");
          return true;
        }
        MERROR("SSL certificate is not in the allowed list, connection dropped");
        return false;
      });
    }

    bool ssl_options_t::handshake(boost::asio::io_context &io_service, ssl_stream &socket,
                                  boost::asio::ssl::stream_base::handshake_type type, boost::asio::const_buffer buffer,
                                  const std::string &host, std::chrono::milliseconds timeout,
                                  const std::function<bool()> &cancel) const
    {
      configure(socket, type, host);

      if (io_service.stopped())
        io_service.restart();

      struct handshake_state
      {
        std::mutex lock;
        std::condition_variable condition;
        boost::system::error_code result;
        bool timer_pending = true;
        bool handshake_pending = true;
        bool timer_cancelled = false;
        bool handshake_cancelled = false;

        explicit handshake_state(boost::asio::io_context &io) : deadline(io) {}
        boost::asio::steady_timer deadline;
      };

      // Shared with the handlers rather than left on this stack: if somebody
      // else stops the I/O context, this call returns with them still queued.
      const auto state = std::make_shared<handshake_state>(io_service);
      auto strand = boost::asio::make_strand(io_service);
      state->deadline.expires_at(saturating_deadline(timeout));

      state->deadline.async_wait([state, &socket](const boost::system::error_code &) {
        const std::lock_guard<std::mutex> guard{state->lock};
        state->timer_pending = false;
        if (!state->timer_cancelled)
        {
          // Closed, not only cancelled: a cancel reaches only the operations
          // waiting at this moment, and the next read the TLS engine starts
          // would wait for the peer with no deadline left.
          state->handshake_cancelled = true;
          boost::system::error_code ignored;
          socket.next_layer().close(ignored);
        }
        state->condition.notify_all();
      });

      boost::asio::post(strand, [state, strand, &socket, type, buffer] {
        const std::lock_guard<std::mutex> guard{state->lock};
        if (state->handshake_cancelled)
        {
          state->handshake_pending = false;
          state->result = boost::asio::error::operation_aborted;
          state->condition.notify_all();
          return;
        }
        socket.async_handshake(type, buffer,
                               boost::asio::bind_executor(strand, [state](const boost::system::error_code &error, std::size_t) {
                                 const std::lock_guard<std::mutex> guard{state->lock};
                                 state->handshake_pending = false;
                                 // Past the deadline or cancelled, whatever
                                 // the engine made of its last bytes.
                                 state->result = state->handshake_cancelled
                                                   ? boost::system::error_code{boost::asio::error::operation_aborted}
                                                   : error;
                                 if (!state->handshake_cancelled)
                                 {
                                   state->timer_cancelled = true;
                                   state->deadline.cancel();
                                 }
                                 state->condition.notify_all();
                               }));
      });

      bool cancel_fired = false;
      while (!io_service.stopped())
      {
        io_service.poll_one();
        std::unique_lock<std::mutex> guard{state->lock};
        if (!cancel_fired && cancel && cancel())
        {
          cancel_fired = true;
          if (state->handshake_pending && !state->handshake_cancelled)
          {
            state->handshake_cancelled = true;
            boost::system::error_code ignored;
            socket.next_layer().close(ignored);
          }
          if (state->timer_pending && !state->timer_cancelled)
          {
            state->timer_cancelled = true;
            state->deadline.cancel();
          }
        }
        if (state->condition.wait_for(guard, std::chrono::milliseconds(30),
                                      [&state] { return !state->timer_pending && !state->handshake_pending; }))
          break;
      }

      boost::system::error_code result;
      {
        const std::lock_guard<std::mutex> guard{state->lock};
        // A handshake still running when the context stopped under us has not
        // succeeded.
        result = state->handshake_pending ? boost::system::error_code{boost::asio::error::operation_aborted} : state->result;
      }

      if (result)
      {
        boost::system::error_code ignored;
        socket.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket.next_layer().close(ignored);
        MERROR("SSL handshake failed, connection dropped: " << result.message());
        return false;
      }
      MDEBUG("SSL handshake success");
      return true;
    }

    bool ssl_support_from_string(ssl_support_t &ssl, boost::string_ref s)
    {
      if (s == "enabled")
        ssl = ssl_support_t::enabled;
      else if (s == "disabled")
        ssl = ssl_support_t::disabled;
      else if (s == "autodetect")
        ssl = ssl_support_t::autodetect;
      else
        return false;
      return true;
    }

    bool is_ssl(const unsigned char *data, size_t len)
    {
      if (len <= 8)
        return false;
      MDEBUG("SSL detection buffer, " << len << " bytes: " << (unsigned)data[0] << " " << (unsigned)data[1] << " "
                                      << (unsigned)data[2] << " " << (unsigned)data[3] << " " << (unsigned)data[4] << " "
                                      << (unsigned)data[5] << " " << (unsigned)data[6] << " " << (unsigned)data[7] << " "
                                      << (unsigned)data[8]);
      // A handshake record holding a ClientHello whose length fills the record.
      return data[0] == 0x16 && data[1] == 3 && data[5] == 1 && data[6] == 0 &&
             (data[7] * 256 + data[8] + 4) == (data[3] * 256 + data[4]);
    }

    bool create_rsa_ssl_certificate(EVP_PKEY *&pkey, X509 *&cert)
    {
      MINFO("Generating SSL certificate");
      cert = nullptr;
      pkey = EVP_PKEY_new();
      if (!pkey)
        return certificate_failure("Failed to create new private key", pkey, cert);
      RSA *rsa = RSA_new();
      if (!rsa)
        return certificate_failure("Error allocating RSA private key", pkey, cert);
      BIGNUM *exponent = BN_new();
      if (!exponent)
      {
        RSA_free(rsa);
        return certificate_failure("Error allocating exponent", pkey, cert);
      }
      BN_set_word(exponent, RSA_F4);
      const bool generated = RSA_generate_key_ex(rsa, 4096, exponent, nullptr) == 1;
      BN_free(exponent);
      if (!generated)
      {
        RSA_free(rsa);
        return certificate_failure("Error generating RSA private key", pkey, cert);
      }
      if (EVP_PKEY_assign(pkey, EVP_PKEY_RSA, rsa) <= 0)
      {
        RSA_free(rsa);
        return certificate_failure("Error assigning RSA private key", pkey, cert);
      }
      return create_certificate(pkey, cert);
    }

    bool create_ec_ssl_certificate(EVP_PKEY *&pkey, X509 *&cert, int type)
    {
      MINFO("Generating SSL certificate");
      cert = nullptr;
      pkey = EVP_PKEY_new();
      if (!pkey)
        return certificate_failure("Failed to create new private key", pkey, cert);
      EC_KEY *ec_key = EC_KEY_new();
      if (!ec_key)
        return certificate_failure("Error allocating EC private key", pkey, cert);
      EC_GROUP *group = EC_GROUP_new_by_curve_name(type);
      if (!group)
      {
        EC_KEY_free(ec_key);
        return certificate_failure(("Error getting EC group " + std::to_string(type)).c_str(), pkey, cert);
      }
      const auto release = [&] {
        EC_GROUP_free(group);
        EC_KEY_free(ec_key);
      };
      EC_GROUP_set_asn1_flag(group, OPENSSL_EC_NAMED_CURVE);
      EC_GROUP_set_point_conversion_form(group, POINT_CONVERSION_UNCOMPRESSED);
      if (!EC_GROUP_check(group, nullptr))
      {
        const char *reason = ERR_reason_error_string(ERR_get_error());
        const std::string message = std::string("Group failed check: ") + (reason ? reason : "");
        release();
        return certificate_failure(message.c_str(), pkey, cert);
      }
      if (EC_KEY_set_group(ec_key, group) != 1)
      {
        release();
        return certificate_failure("Error setting EC group", pkey, cert);
      }
      if (EC_KEY_generate_key(ec_key) != 1)
      {
        release();
        return certificate_failure("Error generating EC private key", pkey, cert);
      }
      if (EVP_PKEY_assign(pkey, EVP_PKEY_EC, ec_key) <= 0)
      {
        release();
        return certificate_failure("Error assigning EC private key", pkey, cert);
      }
      // The key keeps its own copy of the group.
      EC_GROUP_free(group);
      return create_certificate(pkey, cert);
    }

    boost::system::error_code store_ssl_keys(boost::asio::ssl::context &ssl, const boost::filesystem::path &base)
    {
      const auto invalid = boost::system::error_code{EINVAL, boost::system::system_category()};
      SSL_CTX *const ctx = ssl.native_handle();
      if (!ctx)
      {
        MERROR("Context is null");
        return invalid;
      }
      if (base.empty())
      {
        MERROR("Need filename");
        return invalid;
      }
      const std::unique_ptr<SSL, decltype(&SSL_free)> connection{SSL_new(ctx), &SSL_free};
      if (!connection)
        return invalid;
      X509 *const cert = SSL_get_certificate(connection.get());
      EVP_PKEY *const pkey = SSL_get_privatekey(connection.get());
      if (!cert || !pkey)
        return invalid;

      const std::string key_path = base.string() + ".key";
      int open_error = 0;
      file_ptr file{open_private_key_file(key_path, open_error)};
      if (!file)
      {
        if (larch::file_io_utils::file_exists(key_path))
          MERROR("Permission denied to overwrite SSL private key file: '" << key_path << "'");
        else
          MERROR("Could not open SSL private key file for writing: '" << key_path << "'");
        return errno_code(open_error);
      }
      boost::system::error_code error = set_permissions(key_path, std::filesystem::perms::owner_read);
      if (error)
        return error;
      if (PEM_write_PrivateKey(file.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return ssl_error(ERR_get_error());
      error = close_file(file);
      if (error)
        return error;

      const std::string cert_path = base.string() + ".crt";
      file.reset(std::fopen(cert_path.c_str(), "wb"));
      if (!file)
        return errno_code(errno);
      error = set_permissions(cert_path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
      if (error)
        return error;
      if (PEM_write_X509(file.get(), cert) != 1)
        return ssl_error(ERR_get_error());
      return close_file(file);
    }
  }
}
