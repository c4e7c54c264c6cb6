// A SOCKS4/4a/5 proxy on 127.0.0.1 for tests, run on its own thread.
//
// In proxy mode it speaks the protocol and relays to the destination, but it
// only ever dials 127.0.0.1 (the names "localhost" and "127.0.0.1" count as
// that address; no name is resolved). Every other destination is refused with
// the protocol's refusal and recorded in `refused()`, never dialled, so a test
// can name any address without a packet leaving the machine.
//
// In script mode it answers by a fixed script instead: for each step it reads
// exactly `read` bytes, then sends `reply` (and closes when `close` is set);
// after the last step it keeps reading until the client closes. An empty
// script accepts and never answers.
//
// Either way it records the bytes that each connection sent before relaying
// started (the handshake), by connection in accept order.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/optional/optional.hpp>

namespace net_test
{
  using bytes = std::vector<std::uint8_t>;

  // Whether a login is present decides which SOCKS5 method the proxy demands; its two fields are
  // then compared exactly with what the client sent.
  struct socks_login
  {
    std::string username;
    std::string password;
  };

  // Tests build these with braces in this order, for example {3, {5, 0}}: read 3 bytes, then
  // answer 5, 0 and stay open.
  struct script_step
  {
    // Zero answers at once, without waiting for the client.
    std::size_t read;
    // May be empty; the step then sends nothing and goes straight on.
    bytes reply;
    // Takes effect after the reply is written, and the remaining steps are dropped.
    bool close = false;
  };

  // The sockets and sessions are handled on thread_, while the accessors are called from the
  // test's thread. lock_ guards the four record lists that both sides use. The mode, the login,
  // the script and the endpoint are set before the thread starts and only read afterwards, so they
  // need no lock.
  class socks_test_server
  {
  public:
    //! Proxy mode; SOCKS5 clients must authenticate when `required` is set.
    explicit socks_test_server(boost::optional<socks_login> required = boost::none)
      : required_(std::move(required)), scripted_(false)
    {
      // Last, since it starts the thread and the handlers read the members set above.
      start();
    }

    //! Script mode.
    explicit socks_test_server(std::vector<script_step> script)
      : script_(std::move(script)), scripted_(true)
    {
      start();
    }

    ~socks_test_server()
    {
      // Makes run return with operations still pending. The join has to come before the members
      // go, because handlers use the lock and the record lists.
      io_.stop();
      if (thread_.joinable())
        thread_.join();
    }

    // Handlers hold this and sessions hold a reference to the server, so a copy or a move would
    // leave them with the wrong object.
    socks_test_server(const socks_test_server &) = delete;
    socks_test_server &operator=(const socks_test_server &) = delete;

    boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
    std::uint16_t port() const { return endpoint_.port(); }

    //! Bytes received on connection `index` before relaying started.
    bytes received(std::size_t index = 0) const
    {
      // Returns a copy, so the caller can use it while the proxy goes on recording. An index not
      // accepted yet gives an empty list, the same as a connection that has sent nothing;
      // wait_for_bytes tells them apart.
      std::lock_guard<std::mutex> guard(lock_);
      return index < received_.size() ? received_[index] : bytes{};
    }
    std::size_t connections() const
    {
      std::lock_guard<std::mutex> guard(lock_);
      return received_.size();
    }
    //! "a.b.c.d:port" or the name and port, of every destination refused.
    std::vector<std::string> refused() const
    {
      std::lock_guard<std::mutex> guard(lock_);
      return refused_;
    }
    //! "127.0.0.1:port" of every destination dialled.
    std::vector<std::string> dialled() const
    {
      std::lock_guard<std::mutex> guard(lock_);
      return dialled_;
    }

    //! Script mode: waits until connection `index` was closed by the client
    //! after the script ran.
    bool wait_for_close(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds{5}) const
    {
      std::unique_lock<std::mutex> guard(lock_);
      // The size check covers a connection that is not accepted yet. The condition is tested
      // before waiting, so an earlier close counts at once. Only drain reports a close, so a
      // script that closes the connection itself leaves this to time out.
      return changed_.wait_for(guard, timeout, [&] { return index < closed_.size() && closed_[index]; });
    }

    //! Waits until connection `index` has sent at least `count` bytes.
    bool wait_for_bytes(std::size_t index, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{5}) const
    {
      std::unique_lock<std::mutex> guard(lock_);
      // Counts recorded bytes. In proxy mode these stop with the handshake, so waiting for relayed
      // data would time out.
      return changed_.wait_for(guard, timeout, [&] { return index < received_.size() && received_[index].size() >= count; });
    }

  private:
    using tcp = boost::asio::ip::tcp;

    // One client connection. Each pending operation holds a shared pointer to it, so the session
    // lives as long as something is outstanding; a handler that returns without starting another
    // operation lets it go, and both sockets close.
    struct session : std::enable_shared_from_this<session>
    {
      session(socks_test_server &server, tcp::socket &&socket, std::size_t index)
        : server(server), client(std::move(socket)), upstream(server.io_), index(index)
      {
      }

      socks_test_server &server;
      tcp::socket client;
      // Uses the same I/O context as client, so all handlers of a session run on one thread and
      // its members need no lock.
      tcp::socket upstream;
      std::size_t index;
      // Grows to the longest exact read, so a long name is recorded as sent.
      std::vector<std::uint8_t> in = std::vector<std::uint8_t>(512);
      // Holds the bytes of the write in progress, which must stay in place until it completes.
      // There is room for one write at a time.
      bytes out;
      // Index of the next script step to play.
      std::size_t step = 0;
      // One buffer for each direction, as both relay loops run at the same time.
      std::uint8_t up_buffer[4096];
      std::uint8_t down_buffer[4096];

      // Reads exactly n bytes, records them, then calls next with them.
      template <typename F>
      void read(std::size_t n, F next)
      {
        // The pointer given to next points into in, and the next read overwrites or reallocates
        // it. A handler has to copy what it needs before it reads again.
        auto self = shared_from_this();
        if (in.size() < n)
          in.resize(n);
        boost::asio::async_read(client, boost::asio::buffer(in.data(), n),
          [self, n, next](const boost::system::error_code &error, std::size_t) {
            // Also taken when the client closes before all n bytes have arrived; the partial bytes
            // are not recorded.
            if (error)
              return;
            // Recorded before next can send a reply, so a client that has the reply finds these
            // bytes in received.
            self->server.record(self->index, self->in.data(), n);
            next(self->in.data());
          });
      }

      // Reads up to and including a NUL.
      template <typename F>
      void read_string(std::shared_ptr<std::string> text, F next)
      {
        // Goes byte by byte, since the length is unknown and anything after the NUL belongs to the
        // next field or to the relayed stream. The shared string collects the text across the
        // calls.
        read(1, [self = shared_from_this(), text, next](const std::uint8_t *b) {
          if (b[0] == 0)
            return next(*text);
          // Up to 1025 characters are kept. One more without a NUL ends the session without an
          // answer.
          if (text->size() > 1024)
            return;
          text->push_back(char(b[0]));
          self->read_string(text, next);
        });
      }

      template <typename F>
      void write(bytes data, F next)
      {
        auto self = shared_from_this();
        // The data moves into the member first, because async_write only refers to the buffer and
        // returns before the bytes are sent.
        out = std::move(data);
        boost::asio::async_write(client, boost::asio::buffer(out),
          [self, next](const boost::system::error_code &error, std::size_t) {
            if (!error)
              next();
          });
      }

      void finish_by_closing()
      {
        // Passed so that a client that is already gone does not cause an exception.
        boost::system::error_code ignored;
        client.shutdown(tcp::socket::shutdown_both, ignored);
        client.close(ignored);
      }

      // Script mode.
      void run_script()
      {
        // Plays one step and comes back here through again once the reply is written. With {3, {5,
        // 0}} and {10, reply} it reads 3, sends 2, reads 10, sends the reply and then drains.
        if (step == server.script_.size())
          return drain();
        const script_step &s = server.script_[step++];
        // Copies the flag, and answer below copies the reply, as both run after this function has
        // returned.
        auto again = [self = shared_from_this(), close = s.close] {
          if (close)
            return self->finish_by_closing();
          self->run_script();
        };
        auto answer = [self = shared_from_this(), again, reply = s.reply](const std::uint8_t *) {
          if (reply.empty())
            return again();
          self->write(reply, again);
        };
        // Passing null works because answer ignores its argument.
        if (s.read == 0)
          return answer(nullptr);
        read(s.read, answer);
      }

      void drain()
      {
        // Keeps recording after the script, so a test can see bytes the client should not have
        // sent. An error here, including the client's close, is what wait_for_close waits for.
        auto self = shared_from_this();
        client.async_read_some(boost::asio::buffer(in),
          [self](const boost::system::error_code &error, std::size_t n) {
            if (error)
              return self->server.closed(self->index);
            self->server.record(self->index, self->in.data(), n);
            self->drain();
          });
      }

      // Proxy mode.
      void run_proxy()
      {
        // The first byte is the version. With a value other than 4 or 5 nothing more is started,
        // so the session ends and the connection closes.
        read(1, [self = shared_from_this()](const std::uint8_t *b) {
          if (b[0] == 4)
            self->socks4();
          else if (b[0] == 5)
            self->socks5_methods();
        });
      }

      void socks4()
      {
        // The rest of the fixed SOCKS4 header: command, 2 port bytes and 4 address bytes.
        read(7, [self = shared_from_this()](const std::uint8_t *b) {
          const std::uint8_t command = b[0];
          // Big endian: 0x1F, 0x90 gives 31 * 256 + 144 = 8080.
          const std::uint16_t port = std::uint16_t((b[1] << 8) | b[2]);
          // Copied out because reading the user id below reuses the buffer behind b.
          const std::uint8_t ip[4] = {b[3], b[4], b[5], b[6]};
          // The user id is read to reach its NUL and is otherwise ignored.
          self->read_string(std::make_shared<std::string>(), [self, command, port, ip](const std::string &) {
            const bool named = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
            auto decide = [self, command, port](const std::string &host) {
              // Other commands, such as the 0xF0 for resolving, are refused but still recorded
              // with the host they named.
              if (command != 1)
                return self->socks4_refuse(host, port);
              self->dial(host, port, [self](bool ok, std::uint16_t) {
                // No record is made here: dial has already noted a forbidden host, and a failed
                // connection is not listed as refused.
                if (!ok)
                  return self->write(bytes{0, 0x5B, 0, 0, 0, 0, 0, 0}, [self] { self->finish_by_closing(); });
                // Relaying starts after the grant is written, so data from the destination can't
                // get ahead of it.
                self->write(bytes{0, 0x5A, 0, 0, 0, 0, 0, 0}, [self] { self->relay(); });
              });
            };
            if (named)
              return self->read_string(std::make_shared<std::string>(), decide);
            decide(dotted(ip));
          });
        });
      }

      void socks4_refuse(const std::string &host, std::uint16_t port)
      {
        server.refuse(host, port);
        write(bytes{0, 0x5B, 0, 0, 0, 0, 0, 0}, [self = shared_from_this()] { self->finish_by_closing(); });
      }

      void socks5_methods()
      {
        read(1, [self = shared_from_this()](const std::uint8_t *b) {
          const std::size_t count = b[0];
          // Answered directly, as there are no method bytes to read.
          if (count == 0)
            return self->write(bytes{5, 0xFF}, [self] { self->finish_by_closing(); });
          self->read(count, [self, count](const std::uint8_t *methods) {
            // Just one method is acceptable: 2, user name and password, when a login is required,
            // otherwise 0. A client that offers both to a proxy without a login gets 0.
            const std::uint8_t wanted = self->server.required_ ? 2 : 0;
            if (std::find(methods, methods + count, wanted) == methods + count)
              return self->write(bytes{5, 0xFF}, [self] { self->finish_by_closing(); });
            if (wanted == 0)
              return self->write(bytes{5, 0}, [self] { self->socks5_request(); });
            self->write(bytes{5, 2}, [self] { self->socks5_login(); });
          });
        });
      }

      void socks5_login()
      {
        read(2, [self = shared_from_this()](const std::uint8_t *b) {
          if (b[0] != 1)
            return self->finish_by_closing();
          const std::size_t user_size = b[1];
          // Takes the user name and the length byte of the password in one read. For "alice" that
          // is 6 bytes, and u[5] holds the password's length.
          self->read(user_size + 1, [self, user_size](const std::uint8_t *u) {
            const std::string user(reinterpret_cast<const char *>(u), user_size);
            const std::size_t pass_size = u[user_size];
            auto check = [self, user, pass_size](const std::uint8_t *p) {
              const std::string pass(reinterpret_cast<const char *>(p), pass_size);
              const bool ok = user == self->server.required_->username && pass == self->server.required_->password;
              if (!ok)
                return self->write(bytes{1, 1}, [self] { self->finish_by_closing(); });
              self->write(bytes{1, 0}, [self] { self->socks5_request(); });
            };
            // An empty password has no bytes to wait for, so the check runs at once.
            if (pass_size == 0)
              return check(nullptr);
            self->read(pass_size, check);
          });
        });
      }

      void socks5_request()
      {
        // Version, command, reserved byte and address type; only the command and the type are
        // used.
        read(4, [self = shared_from_this()](const std::uint8_t *b) {
          const std::uint8_t command = b[1];
          const std::uint8_t type = b[3];
          // Shared by the three address types, which differ only in how host and port are read.
          auto decide = [self, command](const std::string &host, std::uint16_t port) {
            // Code 7 says that the command is not supported. Unlike in SOCKS4, this refusal is not
            // recorded.
            if (command != 1)
              return self->socks5_reply(7, 0, [self] { self->finish_by_closing(); });
            // Checked here as well as in dial so that a forbidden host gets code 2, refused by
            // ruleset, while a failed connection gets code 5. The host is recorded once, as dial
            // is not reached.
            if (!allowed(host))
            {
              self->server.refuse(host, port);
              return self->socks5_reply(2, 0, [self] { self->finish_by_closing(); });
            }
            self->dial(host, port, [self](bool ok, std::uint16_t bound) {
              if (!ok)
                return self->socks5_reply(5, 0, [self] { self->finish_by_closing(); });
              self->socks5_reply(0, bound, [self] { self->relay(); });
            });
          };
          // 4 address bytes and 2 port bytes.
          if (type == 1)
            return self->read(6, [decide](const std::uint8_t *a) { decide(dotted(a), std::uint16_t((a[4] << 8) | a[5])); });
          if (type == 4)
            return self->read(18, [decide](const std::uint8_t *a) {
              boost::asio::ip::address_v6::bytes_type raw;
              std::copy(a, a + 16, raw.begin());
              // The text is the short form, such as "2001:db8::1". No IPv6 text matches allowed,
              // so these destinations, "::1" included, are refused.
              decide(boost::asio::ip::address_v6(raw).to_string(), std::uint16_t((a[16] << 8) | a[17]));
            });
          if (type == 3)
            return self->read(1, [self, decide](const std::uint8_t *l) {
              const std::size_t length = l[0];
              // The name and 2 port bytes: 13 bytes for example.org, with the port in n[11] and
              // n[12].
              self->read(length + 2, [decide, length](const std::uint8_t *n) {
                decide(std::string(reinterpret_cast<const char *>(n), length), std::uint16_t((n[length] << 8) | n[length + 1]));
              });
            });
          // An unknown type gives no length for the address, so the rest of the request stays
          // unread and code 8 goes out.
          self->socks5_reply(8, 0, [self] { self->finish_by_closing(); });
        });
      }

      template <typename F>
      void socks5_reply(std::uint8_t code, std::uint16_t port, F next)
      {
        write(bytes{5, code, 0, 1, 127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port)}, next);
      }

      // An exact comparison, so a spelling such as "LOCALHOST" is refused too.
      static bool allowed(const std::string &host) { return host == "127.0.0.1" || host == "localhost"; }

      static std::string dotted(const std::uint8_t *ip)
      {
        return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
      }

      // Only ever dials 127.0.0.1: callers have checked `allowed` or refuse here.
      template <typename F>
      void dial(const std::string &host, std::uint16_t port, F next)
      {
        if (!allowed(host))
        {
          server.refuse(host, port);
          return next(false, 0);
        }
        // Noted before connecting, so a destination that fails to connect is listed as dialled.
        server.dial(port);
        auto self = shared_from_this();
        // Built from the loopback address and the port alone. The host text is not used past the
        // check, so no name lookup takes place.
        const tcp::endpoint target{boost::asio::ip::address_v4::loopback(), port};
        upstream.async_connect(target, [self, next](const boost::system::error_code &error) {
          boost::system::error_code ignored;
          // Passes on the local port of the new connection, which the SOCKS5 reply gives as the
          // bound port; SOCKS4 ignores it.
          next(!error, error ? std::uint16_t(0) : self->upstream.local_endpoint(ignored).port());
        });
      }

      void relay()
      {
        // The two directions run independently, and the session lives until both have ended.
        // Relayed bytes are not recorded.
        pump(client, upstream, up_buffer);
        pump(upstream, client, down_buffer);
      }

      void pump(tcp::socket &from, tcp::socket &to, std::uint8_t *buffer)
      {
        auto self = shared_from_this();
        // Each chunk is written in full before the next read, so the buffer is not overwritten
        // while in use. The socket references stay valid because self holds the session that owns
        // them.
        from.async_read_some(boost::asio::buffer(buffer, 4096),
          [self, &from, &to, buffer](const boost::system::error_code &error, std::size_t n) {
            boost::system::error_code ignored;
            if (error)
            {
              // Passes the end of one direction on and leaves the other open, so an answer still
              // under way can arrive.
              to.shutdown(tcp::socket::shutdown_send, ignored);
              return;
            }
            boost::asio::async_write(to, boost::asio::buffer(buffer, n),
              [self, &from, &to, buffer](const boost::system::error_code &write_error, std::size_t) {
                if (!write_error)
                  self->pump(from, to, buffer);
              });
          });
      }
    };

    void start()
    {
      acceptor_.open(tcp::v4());
      // Port 0 lets the system pick a free port, so servers can run side by side; the chosen one
      // is read back below.
      acceptor_.bind(tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0});
      acceptor_.listen();
      endpoint_ = acceptor_.local_endpoint();
      // Queued before the thread starts, since run returns at once when there is no work.
      accept();
      thread_ = std::thread([this] { io_.run(); });
    }

    void accept()
    {
      acceptor_.async_accept([this](const boost::system::error_code &error, tcp::socket socket) {
        if (error)
          return;
        std::size_t index = 0;
        {
          std::lock_guard<std::mutex> guard(lock_);
          // Both lists grow together under one lock, so an index below the size of one is valid in
          // the other.
          index = received_.size();
          received_.emplace_back();
          closed_.push_back(false);
        }
        changed_.notify_all();
        auto s = std::make_shared<session>(*this, std::move(socket), index);
        if (scripted_)
          s->run_script();
        else
          s->run_proxy();
        // Accepts the next client while earlier sessions go on. After an accept error the server
        // takes no more connections.
        accept();
      });
    }

    void record(std::size_t index, const std::uint8_t *data, std::size_t size)
    {
      {
        std::lock_guard<std::mutex> guard(lock_);
        received_[index].insert(received_[index].end(), data, data + size);
      }
      // Notified after the lock is released, so the woken test can take it at once.
      changed_.notify_all();
    }
    void closed(std::size_t index)
    {
      {
        std::lock_guard<std::mutex> guard(lock_);
        closed_[index] = true;
      }
      changed_.notify_all();
    }
    void refuse(const std::string &host, std::uint16_t port)
    {
      // No notification, as nothing waits on this list. The entry is made before the refusal is
      // sent, so a client that has seen the refusal finds it.
      std::lock_guard<std::mutex> guard(lock_);
      refused_.push_back(host + ":" + std::to_string(port));
    }
    void dial(std::uint16_t port)
    {
      std::lock_guard<std::mutex> guard(lock_);
      dialled_.push_back("127.0.0.1:" + std::to_string(port));
    }

    // First, so that it is destroyed last. Its destructor releases the sessions still held by
    // pending handlers when the record lists are already gone, so a session must not touch the
    // server while being destroyed.
    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    tcp::endpoint endpoint_;
    boost::optional<socks_login> required_;
    std::vector<script_step> script_;
    // Kept apart from script_, because an empty script is a valid one.
    const bool scripted_;
    std::thread thread_;

    // Mutable so that the const accessors can lock it.
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<bytes> received_;
    std::vector<bool> closed_;
    std::vector<std::string> refused_;
    std::vector<std::string> dialled_;
  };

  //! Sends back whatever it receives, on 127.0.0.1, until the peer closes.
  class echo_test_server
  {
  public:
    echo_test_server()
    {
      acceptor_.open(tcp::v4());
      acceptor_.bind(tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0});
      acceptor_.listen();
      port_ = acceptor_.local_endpoint().port();
      // As in the proxy, the first accept is queued before the thread runs, so that run finds
      // work.
      accept();
      thread_ = std::thread([this] { io_.run(); });
    }
    ~echo_test_server()
    {
      // Stops with connections possibly still open, then joins before the members that the
      // handlers use are destroyed.
      io_.stop();
      if (thread_.joinable())
        thread_.join();
    }
    echo_test_server(const echo_test_server &) = delete;
    echo_test_server &operator=(const echo_test_server &) = delete;

    std::uint16_t port() const { return port_; }

  private:
    using tcp = boost::asio::ip::tcp;

    struct session : std::enable_shared_from_this<session>
    {
      explicit session(tcp::socket &&s) : socket(std::move(s)) {}
      tcp::socket socket;
      // One buffer is enough, since a session reads again only after the last chunk has been
      // written back.
      std::uint8_t buffer[4096];

      void run()
      {
        auto self = shared_from_this();
        socket.async_read_some(boost::asio::buffer(buffer), [self](const boost::system::error_code &error, std::size_t n) {
          // Covers the peer's close as well: no new operation starts, the session is released and
          // its socket closes.
          if (error)
            return;
          boost::asio::async_write(self->socket, boost::asio::buffer(self->buffer, n),
            [self](const boost::system::error_code &write_error, std::size_t) {
              if (!write_error)
                self->run();
            });
        });
      }
    };

    void accept()
    {
      acceptor_.async_accept([this](const boost::system::error_code &error, tcp::socket socket) {
        if (error)
          return;
        // The temporary pointer is gone after this statement; the copy taken in run keeps the
        // session alive. The session has to be made as a shared pointer for that to work.
        std::make_shared<session>(std::move(socket))->run();
        accept();
      });
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::thread thread_;
  };
}
