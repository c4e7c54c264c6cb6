/*
 * Opens a connection, or looks up a name, through a SOCKS4, SOCKS4a or SOCKS5 proxy. A prepare
 * call writes the messages into one fixed buffer, with three lengths marking the first message,
 * the login and the connect request; a start call then begins the exchange, or refuses if nothing
 * was prepared. From there a completion handler checks its step and begins the next, passing on
 * the shared pointer that keeps the client alive, until on_finished receives the result. The timed
 * close also goes through the strand, so it does not touch the socket while a handler does.
 */
#include "net/socks.h"

#include <cstring>
#include <stdexcept>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/i2p_address.h"
#include "net/net_utils_base.h"
#include "net/tor_address.h"

namespace net
{
  namespace socks
  {
    namespace
    {
      constexpr std::uint8_t v4_version = 0x04;
      constexpr std::uint8_t v4_connect = 0x01;
      constexpr std::uint8_t v4tor_resolve = 0xF0;
      constexpr std::uint8_t v4_granted = 0x5A;
      constexpr std::size_t v4_reply_size = 8;

      constexpr std::uint8_t v5_version = 0x05;
      constexpr std::uint8_t v5_connect = 0x01;
      constexpr std::uint8_t v5_no_auth = 0x00;
      constexpr std::uint8_t v5_login = 0x02;
      constexpr std::uint8_t v5_ipv4 = 0x01;
      constexpr std::uint8_t v5_domain = 0x03;
      constexpr std::uint8_t v5_ipv6 = 0x04;
      constexpr std::uint8_t v5_login_version = 0x01;
      constexpr std::size_t v5_reply_head = 4;

      // Holds the largest SOCKS5 exchange: a 4-byte greeting, a login of 3 + 255 + 255 = 513 bytes
      // and a connect request of 3 + 257 + 2 = 262 make 779, with room left for the short replies
      // stored after them.
      constexpr std::size_t buffer_capacity = 1024;

      class socks_category final : public boost::system::error_category
      {
      public:
        const char *name() const noexcept override
        {
          return "net::socks::error_category";
        }

        std::string message(int value) const override
        {
          switch (socks::error(value))
          {
          case socks::error::server_failure:
            return "Socks general server failure";
          case socks::error::ruleset_refused:
            return "Socks connection not allowed by ruleset";
          case socks::error::network_unreachable:
            return "Socks network unreachable";
          case socks::error::host_unreachable:
            return "Socks host unreachable";
          case socks::error::connection_refused:
            return "Socks connection refused";
          case socks::error::ttl_expired:
            return "Socks TTL expired";
          case socks::error::command_unsupported:
            return "Socks command not supported";
          case socks::error::address_type_unsupported:
            return "Socks address type not supported";
          case socks::error::request_rejected:
            return "Socks request rejected or failed";
          case socks::error::identd_unreachable:
            return "Socks request rejected because server cannot connect to identd on the client";
          case socks::error::identd_mismatch:
            return "Socks request rejected because the client program and identd report different user-ids";
          case socks::error::authentication_failed:
            return "Socks authentication failure";
          case socks::error::short_read:
            return "Socks boost::async_read read fewer bytes than expected";
          case socks::error::short_write:
            return "Socks boost::async_write wrote fewer bytes than expected";
          case socks::error::reply_version_mismatch:
            return "Socks server returned unexpected version in reply";
          }
          return "Unknown net::socks::error";
        }

        boost::system::error_condition default_error_condition(int value) const noexcept override
        {
          switch (socks::error(value))
          {
          // Value 3, the proxy's "network unreachable", reports the generic
          // host-unreachable condition, as value 4 does not.
          case socks::error::network_unreachable:
            return boost::system::errc::host_unreachable;
          case socks::error::connection_refused:
            return boost::system::errc::connection_refused;
          case socks::error::short_read:
          case socks::error::short_write:
            return boost::system::errc::io_error;
          default:
            break;
          }
          // 1 to 256 is the span of codes a proxy can cause: a SOCKS5 status byte is used
          // unchanged and a SOCKS4 code is raised by one. Those not matched above count as
          // protocol errors.
          if ((1 <= value && value <= 256) || value == int(socks::error::reply_version_mismatch))
            return boost::system::errc::protocol_error;
          return boost::system::error_condition{value, *this};
        }
      };

      // A login that is present but has both parts empty counts as none; a name or a password
      // alone counts as one.
      bool has_login(const optional_credentials &login) noexcept
      {
        return login && (!login->username.empty() || !login->password.empty());
      }

      // Writes the high byte first, as the protocol wants: 1080 is 0x0438 and goes out as 04 38.
      // Like put_bytes, it returns the next free position and checks no bounds, so the caller must
      // have made sure of the room.
      std::uint8_t *put_port(std::uint8_t *out, const std::uint16_t port) noexcept
      {
        *out++ = std::uint8_t(port >> 8);
        *out++ = std::uint8_t(port);
        return out;
      }

      std::uint8_t *put_bytes(std::uint8_t *out, const void *data, const std::size_t size) noexcept
      {
        // An empty string view may hold a null pointer, which memcpy must not be given even for
        // size 0.
        if (size)
          std::memcpy(out, data, size);
        return out + size;
      }
    }

    const boost::system::error_category &error_category() noexcept
    {
      static const socks_category instance{};
      return instance;
    }

    // ---- completion handlers; every one runs in the client's strand ----

    struct client::handshake
    {
      static void finish(std::shared_ptr<client> self, const boost::system::error_code &error)
      {
        // The reference is taken before self is moved away; the client lives on through the
        // pointer handed to on_finished.
        client &c = *self;
        c.on_finished(error, std::move(self));
      }

      // SOCKS4 and SOCKS4a: one fixed-size reply.
      static void read_v4(std::shared_ptr<client> self)
      {
        client &c = *self;
        c.buffer_size_ = v4_reply_size;
        // The request has been sent, so the reply may overwrite it from the start of the buffer.
        // The handler's copy of self keeps client and buffer alive until the read completes.
        boost::asio::async_read(c.proxy_, boost::asio::buffer(c.buffer_, v4_reply_size),
          boost::asio::bind_executor(c.strand_, [self](const boost::system::error_code &error, const std::size_t bytes) mutable {
            client &c = *self;
            c.buffer_size_ = std::uint16_t(std::min(bytes, buffer_capacity));
            if (error)
              return finish(std::move(self), error);
            if (bytes < v4_reply_size)
              return finish(std::move(self), socks::error::short_read);
            // A SOCKS4 reply begins with 0, not with the protocol version 4.
            if (c.buffer_[0] != 0)
              return finish(std::move(self), socks::error::reply_version_mismatch);
            // Adding one keeps a zero byte from becoming error value 0, which would test as
            // success. The byte 0x5B, 91, is reported as 92.
            if (c.buffer_[1] != v4_granted)
              return finish(std::move(self), boost::system::error_code{int(c.buffer_[1]) + 1, error_category()});
            finish(std::move(self), {});
          }));
      }

      // Reads `size` bytes just after the stored messages, then calls next
      // with a pointer to them.
      template <typename Next>
      static void read_v5(std::shared_ptr<client> self, const std::size_t size, Next next)
      {
        client &c = *self;
        // Throws if the reply does not fit behind the stored messages. The lengths are not changed
        // here, so a login or connect request still to be sent is not overwritten.
        const std::pair<std::uint8_t *, std::size_t> space = c.read_space(size);
        boost::asio::async_read(c.proxy_, boost::asio::buffer(space.first, size),
          boost::asio::bind_executor(c.strand_,
            [self, size, next, where = space.first](const boost::system::error_code &error, const std::size_t bytes) mutable {
              if (error)
                return finish(std::move(self), error);
              if (bytes < size)
                return finish(std::move(self), socks::error::short_read);
              next(std::move(self), where, bytes);
            }));
      }

      // Even when a login was offered, the proxy may choose no authentication; the stored login is
      // then skipped and the connect request is sent at once.
      static void v5_method(std::shared_ptr<client> self)
      {
        read_v5(std::move(self), 2, [](std::shared_ptr<client> self, const std::uint8_t *reply, std::size_t) {
          client &c = *self;
          if (reply[0] != v5_version)
            return finish(std::move(self), socks::error::reply_version_mismatch);
          if (reply[1] == v5_no_auth)
            return write_connect(std::move(self));
          // A proxy that asks for a login we do not have (or picks none of
          // our methods) cannot be talked to.
          if (reply[1] != v5_login || c.auth_size_ == 0)
            return finish(std::move(self), socks::error::authentication_failed);
          write_login(std::move(self));
        });
      }

      static void v5_login_status(std::shared_ptr<client> self)
      {
        read_v5(std::move(self), 2, [](std::shared_ptr<client> self, const std::uint8_t *reply, std::size_t) {
          // The login exchange has a version number of its own, 1, so this reply is not tested
          // against 5.
          if (reply[0] != v5_login_version)
            return finish(std::move(self), socks::error::reply_version_mismatch);
          if (reply[1] != 0)
            return finish(std::move(self), socks::error::authentication_failed);
          write_connect(std::move(self));
        });
      }

      static void v5_connect_reply(std::shared_ptr<client> self)
      {
        // The requests have all been sent by now. Zero lengths make read_space begin at the start
        // of the buffer, so the reply replaces them instead of following them.
        self->clear_lengths();
        read_v5(std::move(self), v5_reply_head, [](std::shared_ptr<client> self, const std::uint8_t *reply, std::size_t) {
          client &c = *self;
          if (reply[0] != v5_version)
            return finish(std::move(self), socks::error::reply_version_mismatch);
          if (reply[1] != 0)
            return finish(std::move(self), boost::system::error_code{int(reply[1]), error_category()});
          // Counts what follows the 4-byte head, the bound address and a 2-byte port: 6 bytes for
          // IPv4 and 18 for IPv6.
          std::size_t rest = 0;
          if (reply[3] == v5_ipv4)
            rest = 4 + 2;
          else if (reply[3] == v5_ipv6)
            rest = 16 + 2;
          else // a domain name or anything else: the bound address is unusable
            return finish(std::move(self), socks::error::reply_version_mismatch);

          // Marks the head as used, so the second read lands right behind it and the reply is
          // stored in one piece, 4 + 6 = 10 bytes for IPv4.
          c.buffer_size_ = v5_reply_head;
          read_v5(std::move(self), rest, [](std::shared_ptr<client> self, const std::uint8_t *, const std::size_t bytes) {
            client &c = *self;
            c.buffer_size_ = std::uint16_t(std::min(bytes + v5_reply_head, buffer_capacity));
            finish(std::move(self), {});
          });
        });
      }

      // Sends one slice of the buffer and then calls next with the client. The slice must stay
      // unchanged until then, as async_write reads from the buffer without copying it.
      template <typename Next>
      static void write(std::shared_ptr<client> self, const std::size_t offset, const std::size_t size, Next next)
      {
        client &c = *self;
        boost::asio::async_write(c.proxy_, boost::asio::buffer(c.buffer_ + offset, size),
          boost::asio::bind_executor(c.strand_, [self, size, next](const boost::system::error_code &error, const std::size_t bytes) mutable {
            if (error)
              return finish(std::move(self), error);
            if (bytes < size)
              return finish(std::move(self), socks::error::short_write);
            next(std::move(self));
          }));
      }

      // buffer_size_ covers the whole request for SOCKS4 but only the greeting for SOCKS5, where
      // the rest waits until the proxy has chosen a method.
      static void write_first(std::shared_ptr<client> self)
      {
        client &c = *self;
        if (c.ver_ == socks::version::socks5)
          return write(std::move(self), 0, c.buffer_size_, v5_method);
        write(std::move(self), 0, c.buffer_size_, read_v4);
      }

      static void write_login(std::shared_ptr<client> self)
      {
        client &c = *self;
        write(std::move(self), c.buffer_size_, c.auth_size_, v5_login_status);
      }

      static void write_connect(std::shared_ptr<client> self)
      {
        client &c = *self;
        // The offset counts the login even when it was not sent, since the connect request lies
        // behind it. With a 4-byte greeting and an 8-byte login, it begins at 12.
        write(std::move(self), std::size_t(c.buffer_size_) + c.auth_size_, c.connect_size_, v5_connect_reply);
      }
    };

    // ---- the client ----

    client::client(stream_type::socket &&proxy, const socks::version ver)
      : proxy_(std::move(proxy)),
        strand_(proxy_.get_executor()),
        buffer_size_(0),
        auth_size_(0),
        connect_size_(0),
        buffer_(),
        ver_(ver)
    {
    }

    // A pending handler owns a shared pointer, so this runs after the last of them is gone. A
    // socket moved out by take_socket is no longer open in this object, so its connection is left
    // alone.
    client::~client()
    {
      close_socket();
    }

    client::stream_type::socket client::take_socket()
    {
      return stream_type::socket{std::move(proxy_)};
    }

    // A buffer_size_ of 0 is the mark for nothing prepared, which start and connect_and_start
    // refuse. The bytes in the buffer stay as they are.
    void client::clear_lengths() noexcept
    {
      buffer_size_ = 0;
      auth_size_ = 0;
      connect_size_ = 0;
    }

    std::pair<std::uint8_t *, std::size_t> client::read_space(const std::size_t needed)
    {
      const std::size_t used = std::size_t(buffer_size_) + auth_size_ + connect_size_;
      // The first test keeps the unsigned subtraction from wrapping round. With 22 bytes stored,
      // 1024 - 22 = 1002 are free.
      if (used > buffer_capacity || buffer_capacity - used < needed)
        throw std::runtime_error{"Not enough room for reading socks v5 buffer"};
      return {buffer_ + used, buffer_capacity - used};
    }

    void client::close_socket() noexcept
    {
      if (!proxy_.is_open())
        return;
      // Errors are ignored because shutdown fails on a socket that has not connected, and the
      // close must still follow. Closing makes pending operations complete with an error, which
      // ends a running handshake early.
      boost::system::error_code ignored;
      proxy_.shutdown(stream_type::socket::shutdown_both, ignored);
      proxy_.close(ignored);
    }

    // Lays the greeting, the optional login and the connect request end to end, so that each can
    // be sent later as a slice of the buffer. destination starts with its address type byte. On
    // failure the lengths are 0, so nothing can be started.
    bool client::prepare_socks5(const std::uint8_t *destination, const std::size_t destination_size,
                                const std::uint16_t port, const optional_credentials &login)
    {
      clear_lengths();
      std::uint8_t *out = buffer_;
      if (has_login(login))
      {
        // Each length is sent as a single byte, so 255 is the largest that can be stated.
        if (login->username.size() > 255 || login->password.size() > 255)
          return false;
        const std::uint8_t greeting[] = {v5_version, 2, v5_no_auth, v5_login};
        out = put_bytes(out, greeting, sizeof(greeting));
        *out++ = v5_login_version;
        *out++ = std::uint8_t(login->username.size());
        out = put_bytes(out, login->username.data(), login->username.size());
        *out++ = std::uint8_t(login->password.size());
        out = put_bytes(out, login->password.data(), login->password.size());
        // Must be set before the next line, which subtracts it: the name "bob" and the password
        // "pw" bring out to 12, and 12 - 4 leaves 8 for the login.
        buffer_size_ = sizeof(greeting);
        auth_size_ = std::uint16_t(out - buffer_ - buffer_size_);
      }
      else
      {
        const std::uint8_t greeting[] = {v5_version, 1, v5_no_auth};
        out = put_bytes(out, greeting, sizeof(greeting));
        buffer_size_ = sizeof(greeting);
      }

      // version, command, reserved, then address type and address, then port
      const std::size_t request_size = 3 + destination_size + 2;
      if (std::size_t(buffer_ + buffer_capacity - out) < request_size)
      {
        clear_lengths();
        return false;
      }
      const std::uint8_t head[] = {v5_version, v5_connect, 0};
      out = put_bytes(out, head, sizeof(head));
      out = put_bytes(out, destination, destination_size);
      put_port(out, port);
      connect_size_ = std::uint16_t(request_size);
      return true;
    }

    bool client::prepare_socks4_name(const std::uint8_t command, const boost::string_ref host, const std::uint16_t port)
    {
      // version, command, port, 0.0.0.1 (the SOCKS4a "name follows" mark),
      // empty user id, name, NUL
      const std::size_t request_size = 8 + 1 + host.size() + 1;
      // Ten bytes surround the name, so the longest that fits is 1024 - 10 = 1014.
      if (request_size > buffer_capacity)
      {
        clear_lengths();
        return false;
      }
      std::uint8_t *out = buffer_;
      *out++ = v4_version;
      *out++ = command;
      out = put_port(out, port);
      // The last zero is not part of the address: it ends the empty user id.
      const std::uint8_t name_mark[] = {0, 0, 0, 1, 0};
      out = put_bytes(out, name_mark, sizeof(name_mark));
      out = put_bytes(out, host.data(), host.size());
      *out++ = 0;
      buffer_size_ = std::uint16_t(request_size);
      auth_size_ = 0;
      connect_size_ = 0;
      return true;
    }

    bool client::prepare_connect(const larch::net_utils::ipv4_network_address &address, const optional_credentials &login)
    {
      const std::uint32_t ip = address.ip(); // network order: dotted-order bytes
      switch (ver_)
      {
      case socks::version::socks4:
      case socks::version::socks4a:
      case socks::version::socks4a_tor:
      {
        if (has_login(login))
          return false;
        std::uint8_t *out = buffer_;
        *out++ = v4_version;
        *out++ = v4_connect;
        out = put_port(out, address.port());
        out = put_bytes(out, &ip, sizeof(ip));
        *out++ = 0; // empty user id
        // 1 + 1 + 2 + 4 + 1 = 9 bytes. A numeric address needs no name mark, so the three versions
        // send the same request here.
        buffer_size_ = std::uint16_t(out - buffer_);
        auth_size_ = 0;
        connect_size_ = 0;
        return true;
      }
      case socks::version::socks5:
      {
        std::uint8_t destination[1 + 4] = {v5_ipv4};
        std::memcpy(destination + 1, &ip, sizeof(ip));
        return prepare_socks5(destination, sizeof(destination), address.port(), login);
      }
      }
      return false;
    }

    bool client::prepare_connect(const larch::net_utils::ipv6_network_address &address, const optional_credentials &login)
    {
      if (ver_ != socks::version::socks5)
        return false;
      const boost::asio::ip::address_v6::bytes_type bytes = address.ip().to_bytes();
      std::uint8_t destination[1 + 16] = {v5_ipv6};
      std::memcpy(destination + 1, bytes.data(), bytes.size());
      return prepare_socks5(destination, sizeof(destination), address.port(), login);
    }

    // The name goes to the proxy unresolved, so the lookup happens there. Plain SOCKS4 cannot
    // carry a name and is refused.
    bool client::prepare_connect(const boost::string_ref host, const std::uint16_t port, const optional_credentials &login)
    {
      switch (ver_)
      {
      case socks::version::socks4:
        return false;
      case socks::version::socks4a:
      case socks::version::socks4a_tor:
        if (has_login(login))
          return false;
        return prepare_socks4_name(v4_connect, host, port);
      case socks::version::socks5:
      {
        // The name's length is sent as one byte. The lengths are cleared so that an earlier
        // request cannot be started after this refusal.
        if (host.size() > 255)
        {
          clear_lengths();
          return false;
        }
        std::uint8_t destination[1 + 1 + 255] = {v5_domain, std::uint8_t(host.size())};
        put_bytes(destination + 2, host.data(), host.size());
        return prepare_socks5(destination, 2 + host.size(), port, login);
      }
      }
      return false;
    }

    bool client::prepare_connect(const net::tor_address &address, const optional_credentials &login)
    {
      // A placeholder stands for no address, so there is no host to ask the proxy for.
      if (address.is_placeholder())
        return false;
      return prepare_connect(address.host_str(), address.port(), login);
    }

    bool client::prepare_connect(const net::i2p_address &address, const optional_credentials &login)
    {
      if (address.is_placeholder())
        return false;
      return prepare_connect(address.host_str(), address.port(), login);
    }

    bool client::prepare_resolve(const boost::string_ref host)
    {
      if (ver_ != socks::version::socks4a_tor)
        return false;
      // A lookup has no port, so 0 is sent. The request is started and answered like a SOCKS4
      // connect, and its 8-byte reply is still in the buffer when on_finished is called.
      return prepare_socks4_name(v4tor_resolve, host, 0);
    }

    bool client::connect_and_start(std::shared_ptr<client> self, const stream_type::endpoint &proxy_address)
    {
      if (!self || self->buffer_size_ == 0)
        return false;
      client &c = *self;
      // The handler holds its own copy of self, so the client outlives the caller's pointer.
      // Returning true means only that connecting has begun; the outcome comes through
      // on_finished.
      c.proxy_.async_connect(proxy_address,
        boost::asio::bind_executor(c.strand_, [self](const boost::system::error_code &error) mutable {
          if (error)
            return handshake::finish(std::move(self), error);
          handshake::write_first(std::move(self));
        }));
      return true;
    }

    bool client::start(std::shared_ptr<client> self)
    {
      if (!self || self->buffer_size_ == 0)
        return false;
      client &c = *self;
      // Expects a socket that is already connected. If the caller is running in the strand,
      // dispatch may begin the first write before this returns.
      boost::asio::dispatch(c.strand_, [self]() mutable { handshake::write_first(std::move(self)); });
      return true;
    }

    void client::close_on_expiry::operator()(const boost::system::error_code error)
    {
      if (error == boost::system::errc::operation_canceled || !self)
        return; // the timer was cancelled, not expired
      // A socket must not be closed while another thread works on it, so the close happens in the
      // strand. A handshake step still waiting then fails, and its error reaches on_finished.
      if (self->strand_.running_in_this_thread())
        return self->close_socket();
      // The posted job needs a pointer of its own, as this timer handler may be gone before it
      // runs.
      std::shared_ptr<client> held = self;
      boost::asio::post(self->strand_, [held] { held->close_socket(); });
    }
  }
}
