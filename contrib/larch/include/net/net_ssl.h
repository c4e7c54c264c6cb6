// TLS settings of one connection target: the context they build, how a peer's
// certificate is judged, the handshake under a deadline, and the self-signed
// certificate a context carries when no key files are given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <boost/utility/string_ref.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

//! Length of a certificate fingerprint: a SHA-256 digest of its DER form.
#define SSL_FINGERPRINT_SIZE 32

namespace larch
{
  namespace net_utils
  {
    enum class ssl_support_t : std::uint8_t
    {
      disabled = 0,
      enabled = 1,
      autodetect = 2
    };

    enum class ssl_verification_t : std::uint8_t
    {
      none = 0,              //!< the peer is not verified
      system_ca = 1,         //!< the platform's roots, and the host name when one is given
      user_certificates = 2, //!< only the peer certificate itself (depth 0) can be trusted
      user_ca = 3            //!< chains up to the CA file
    };

    struct ssl_authentication_t
    {
      std::string private_key_file; //!< PEM private key; empty means none
      std::string certificate_file; //!< PEM certificate chain; empty means none

      //! Loads the key, then the chain, into `ssl_context`; throws
      //! boost::system::system_error when the TLS library reports a failure.
      void use_ssl_certificate(boost::asio::ssl::context &ssl_context) const;
    };

    using ssl_stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    class ssl_options_t
    {
      // Sorted ascending (unsigned bytes, shorter first on a common prefix)
      // once at construction, so that each check is a binary search.
      std::vector<std::vector<std::uint8_t>> fingerprints_;

      boost::asio::ssl::context create_context(bool client) const;

    public:
      std::string ca_file;
      ssl_authentication_t auth;
      ssl_support_t support;
      ssl_verification_t verification;

      //! Verification through the system roots, no fingerprints, no files.
      ssl_options_t(ssl_support_t support);

      //! TLS required; only these certificates (or ones issued by `ca_path`
      //! at depth 0) are trusted.
      ssl_options_t(std::vector<std::vector<std::uint8_t>> fingerprints, std::string ca_path);

      ssl_options_t(const ssl_options_t &) = default;
      ssl_options_t(ssl_options_t &&) = default;
      ssl_options_t &operator=(const ssl_options_t &) = default;
      ssl_options_t &operator=(ssl_options_t &&) = default;

      explicit operator bool() const noexcept { return support != ssl_support_t::disabled; }

      const std::vector<std::vector<std::uint8_t>> &fingerprints() const noexcept { return fingerprints_; }

      //! True when the peer is authenticated without the system roots: an
      //! onion or I2P host, or verification against the user's own trust.
      bool has_strong_verification(boost::string_ref host) const noexcept;

      //! True when the peer certificate's SHA-256 fingerprint is in the list.
      bool has_fingerprint(boost::asio::ssl::verify_context &ctx) const;

      //! Throws boost::system::system_error or std::runtime_error.
      boost::asio::ssl::context create_context() const;
      //! The same for the client end: without a certificate file of its own,
      //! a certificate is generated only when a server asks for one.
      boost::asio::ssl::context create_client_context() const;

      //! TCP no-delay, the SNI host name for a client, the verify mode and the
      //! verification callback. The callback refers to these options and to
      //! `host`: both must outlive the handshake.
      void configure(ssl_stream &socket, boost::asio::ssl::stream_base::handshake_type type,
                     const std::string &host = {}) const;

      //! Runs the handshake on the calling thread, driving `io_service`, until
      //! it completes, `timeout` passes or `cancel` returns true. On failure
      //! the socket is closed and false returned.
      bool handshake(boost::asio::io_context &io_service, ssl_stream &socket,
                     boost::asio::ssl::stream_base::handshake_type type, boost::asio::const_buffer buffer,
                     const std::string &host, std::chrono::milliseconds timeout,
                     const std::function<bool()> &cancel = {}) const;
    };

    //! "enabled", "disabled" or "autodetect", exactly; anything else leaves
    //! `ssl` unchanged and gives false.
    bool ssl_support_from_string(ssl_support_t &ssl, boost::string_ref s);

    //! Whether the first bytes received look like a TLS ClientHello.
    bool is_ssl(const unsigned char *data, size_t len);

    //! A fresh 4096-bit RSA key (exponent 65537) and a self-signed version 1
    //! certificate for it. On false nothing is left to release.
    bool create_rsa_ssl_certificate(EVP_PKEY *&pkey, X509 *&cert);

    //! The same over an EC key on the curve with OpenSSL identifier `type`.
    bool create_ec_ssl_certificate(EVP_PKEY *&pkey, X509 *&cert, int type);

    //! Writes the context's private key to `base`.key (owner read only) and
    //! its certificate to `base`.crt (read for all).
    boost::system::error_code store_ssl_keys(boost::asio::ssl::context &ssl, const boost::filesystem::path &base);
  }
}
