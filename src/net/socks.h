// Client side of the SOCKS4, SOCKS4a and SOCKS5 handshakes on an Asio TCP
// socket, the proxy setting it talks to, and the handshake's error codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>
#include <boost/utility/string_ref.hpp>

#include "net/error.h"
#include "wipeable_string.h"

namespace larch
{
  namespace net_utils
  {
    class ipv4_network_address;
    class ipv6_network_address;
  }
}

namespace net
{
  class tor_address;
  class i2p_address;

  namespace socks
  {
    //! The protocol a proxy speaks.
    enum class version : std::uint8_t
    {
      socks4 = 0,
      socks4a,
      //! SOCKS4a plus Tor's name-resolution command; no proxy setting selects it.
      socks4a_tor,
      socks5
    };

    //! Errors of the handshake. 1 to 8 are SOCKS5 reply codes as they arrive;
    //! 92 to 94 are SOCKS4 reply codes 0x5B to 0x5D plus one.
    enum class error : int
    {
      server_failure = 1,
      ruleset_refused,
      network_unreachable,
      host_unreachable,
      connection_refused,
      ttl_expired,
      command_unsupported,
      address_type_unsupported,
      request_rejected = 92,
      identd_unreachable,
      identd_mismatch,
      authentication_failed = 257,
      short_read,
      short_write,
      reply_version_mismatch
    };

    //! The one "net::socks::error_category" instance.
    const boost::system::error_category &error_category() noexcept;

    inline boost::system::error_code make_error_code(error value) noexcept
    {
      return boost::system::error_code{int(value), error_category()};
    }

    //! A parsed proxy setting, shared read-only between a client and its
    //! connections.
    struct endpoint
    {
      boost::asio::ip::tcp::endpoint address;
      std::string username;
      larch::wipeable_string password;
      socks::version version;

      //! The IPv4 any-address, port 0, no credentials, socks4a.
      endpoint();
      explicit endpoint(const boost::asio::ip::tcp::endpoint &proxy_address);

      //! Parses "[scheme://][user[:pass]@]ip:port[/ignored]"; the scheme is
      //! absent, "socks", "socks4a", "socks4" or "socks5".
      static expect<endpoint> get(boost::string_ref uri);
    };

    //! User name and password borrowed from an endpoint for the length of a
    //! request build.
    struct credentials
    {
      const std::string &username;
      const larch::wipeable_string &password;
    };
    using optional_credentials = boost::optional<credentials>;

    //! One SOCKS handshake. Prepare exactly one request, then start it with
    //! connect_and_start or start; the outcome arrives once through
    //! on_finished, on the socket's I/O context, through the client's strand.
    class client
    {
    public:
      using stream_type = boost::asio::ip::tcp;

    private:
      // Called exactly once per started handshake, with the last pointer that
      // the pending operations held.
      virtual void on_finished(const boost::system::error_code &error, std::shared_ptr<client> self) = 0;

    public:
      client(stream_type::socket &&proxy, socks::version ver);
      client(const client &) = delete;
      client &operator=(const client &) = delete;
      virtual ~client();

      socks::version socks_version() const noexcept { return ver_; }

      //! The first message before the handshake; the proxy's whole connect
      //! reply after a successful one.
      std::pair<const std::uint8_t *, std::size_t> buffer() const noexcept { return {buffer_, buffer_size_}; }

      // False, with nothing to send, when the version cannot carry the
      // destination or the credentials, or the request does not fit.
      bool prepare_connect(const larch::net_utils::ipv4_network_address &address, const optional_credentials &login = boost::none);
      bool prepare_connect(const larch::net_utils::ipv6_network_address &address, const optional_credentials &login = boost::none);
      bool prepare_connect(boost::string_ref host, std::uint16_t port, const optional_credentials &login = boost::none);
      bool prepare_connect(const net::tor_address &address, const optional_credentials &login = boost::none);
      bool prepare_connect(const net::i2p_address &address, const optional_credentials &login = boost::none);

      //! Tor's resolve command; socks4a_tor only.
      bool prepare_resolve(boost::string_ref host);

      //! Connects the socket to the proxy, then runs the handshake. False
      //! (nothing started) for an empty pointer or nothing prepared.
      static bool connect_and_start(std::shared_ptr<client> self, const stream_type::endpoint &proxy_address);
      //! Runs the handshake on a socket that is already connected.
      static bool start(std::shared_ptr<client> self);

      //! Timer completion: closes the socket when the wait expired (anything
      //! but a cancellation), through the strand, so the pending operation
      //! ends with operation-aborted.
      struct close_on_expiry
      {
        std::shared_ptr<client> self;

        void operator()(boost::system::error_code error);
      };

    protected:
      //! Moves the socket out; the client keeps a closed one.
      stream_type::socket take_socket();

    private:
      struct handshake;

      bool prepare_socks5(const std::uint8_t *destination, std::size_t destination_size,
                          std::uint16_t port, const optional_credentials &login);
      bool prepare_socks4_name(std::uint8_t command, boost::string_ref host, std::uint16_t port);
      void clear_lengths() noexcept;
      std::pair<std::uint8_t *, std::size_t> read_space(std::size_t needed);
      void close_socket() noexcept;

      stream_type::socket proxy_;
      boost::asio::strand<stream_type::socket::executor_type> strand_;
      std::uint16_t buffer_size_;
      std::uint16_t auth_size_;
      std::uint16_t connect_size_;
      std::uint8_t buffer_[1024];
      socks::version ver_;
    };

    //! A client whose outcome goes to a functor as (error, socket).
    template <typename Handler>
    class connect_client : public client
    {
      Handler handler_;

      void on_finished(const boost::system::error_code &error, std::shared_ptr<client>) override
      {
        handler_(error, take_socket());
      }

    public:
      connect_client(stream_type::socket &&proxy, socks::version ver, Handler &&handler)
        : client(std::move(proxy), ver), handler_(std::move(handler))
      {
      }
    };

    template <typename Handler>
    inline std::shared_ptr<client> make_connect_client(client::stream_type::socket &&proxy, socks::version ver, Handler handler)
    {
      return std::make_shared<connect_client<Handler>>(std::move(proxy), ver, std::move(handler));
    }
  }
}

namespace boost
{
  namespace system
  {
    template <>
    struct is_error_code_enum<net::socks::error> : true_type
    {
    };
  }
}
