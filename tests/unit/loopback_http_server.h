// An HTTP/1.1 server inside the test process, on 127.0.0.1, plain or TLS. Each
// reply is a script of byte pieces, written one write each, so a test can cut
// a reply anywhere, pause between pieces, close the connection after (or
// instead of) a reply, and count the connections the client made. Beside it, a
// small RFC 2617 Digest implementation over OpenSSL's MD5 that checks the
// client's Authorization values independently of the code under test.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

namespace net_test
{
  struct http_request
  {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> fields; //!< in arrival order
    std::string body;
    std::string raw_header; //!< the bytes up to and including the empty line
    int connection = 0;     //!< 1 for the first connection accepted, ...

    static bool same_name(const std::string &a, const std::string &b)
    {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
      });
    }
    bool has_field(const std::string &name) const
    {
      return std::any_of(fields.begin(), fields.end(), [&](const auto &f) { return same_name(f.first, name); });
    }
    std::string field(const std::string &name) const
    {
      for (const auto &f : fields)
        if (same_name(f.first, name))
          return f.second;
      return {};
    }
  };

  struct http_reply
  {
    std::vector<std::string> pieces;   //!< one write each
    std::chrono::milliseconds pause{0}; //!< before every piece after the first
    bool close = false;                 //!< close the connection after the pieces
    bool reset = false;                 //!< and close it with a reset instead of a FIN
    //! Close this long after the last piece instead of with it: the client
    //! has the reply while the connection still looks open, as with servers
    //! that close a moment after a reply that did not say so.
    std::chrono::milliseconds close_delay{0};

    //! A complete reply framed by Content-Length, in one piece.
    static http_reply with_body(int code, const std::string &body,
      const std::vector<std::pair<std::string, std::string>> &fields = {}, const std::string &reason = "OK")
    {
      std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
      for (const auto &f : fields)
        out += f.first + ": " + f.second + "\r\n";
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      return raw(std::move(out));
    }
    static http_reply raw(std::string bytes)
    {
      http_reply r;
      r.pieces.push_back(std::move(bytes));
      return r;
    }
    //! Nothing written; the connection is closed.
    static http_reply hang_up()
    {
      http_reply r;
      r.close = true;
      return r;
    }
    //! Nothing written; the connection is reset.
    static http_reply reset_by_peer()
    {
      http_reply r = hang_up();
      r.reset = true;
      return r;
    }
    std::string joined() const
    {
      std::string all;
      for (const auto &p : pieces)
        all += p;
      return all;
    }
    //! The same bytes cut before each of the given offsets.
    http_reply &cut_at(std::vector<std::size_t> offsets)
    {
      const std::string all = joined();
      std::sort(offsets.begin(), offsets.end());
      pieces.clear();
      std::size_t from = 0;
      for (const std::size_t at : offsets)
      {
        if (at <= from || at >= all.size())
          continue;
        pieces.push_back(all.substr(from, at - from));
        from = at;
      }
      pieces.push_back(all.substr(from));
      return *this;
    }
    http_reply &cut_every(const std::size_t n)
    {
      const std::string all = joined();
      pieces.clear();
      for (std::size_t i = 0; i < all.size(); i += n)
        pieces.push_back(all.substr(i, n));
      return *this;
    }
    http_reply &paused(std::chrono::milliseconds between)
    {
      pause = between;
      return *this;
    }
    http_reply &closing()
    {
      close = true;
      return *this;
    }
    http_reply &closing_after(std::chrono::milliseconds delay)
    {
      close = true;
      close_delay = delay;
      return *this;
    }
  };

  class loopback_http_server
  {
  public:
    using ssl_stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    using handler = std::function<http_reply(const http_request &)>;

    //! On a port the system picks, unless the test needs a fixed one (an
    //! address without a port, inside a namespace where binding it is allowed).
    explicit loopback_http_server(handler reply, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                                  std::uint16_t port = 0)
      : reply_(std::move(reply)), tls_(std::move(tls)),
        acceptor_(io_, boost::asio::ip::tcp::endpoint{boost::asio::ip::address_v4::loopback(), port})
    {
      port_ = acceptor_.local_endpoint().port();
      acceptor_.non_blocking(true);
      accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~loopback_http_server()
    {
      stop_ = true;
      if (accept_thread_.joinable())
        accept_thread_.join();
      {
        const std::lock_guard<std::mutex> guard{lock_};
        for (const auto &c : connections_)
          ::shutdown(c->next_layer().native_handle(), SHUT_RDWR);
      }
      for (auto &t : threads_)
        t.join();
    }

    loopback_http_server(const loopback_http_server &) = delete;
    loopback_http_server &operator=(const loopback_http_server &) = delete;

    std::uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    int connection_count() const { return accepted_; }

    std::vector<http_request> requests() const
    {
      const std::lock_guard<std::mutex> guard{lock_};
      return requests_;
    }
    std::size_t request_count() const
    {
      const std::lock_guard<std::mutex> guard{lock_};
      return requests_.size();
    }

  private:
    void accept_loop()
    {
      while (!stop_)
      {
        auto stream = tls_ ? std::make_shared<ssl_stream>(io_, *tls_) : std::make_shared<ssl_stream>(io_, plain_ctx_);
        boost::system::error_code error;
        acceptor_.accept(stream->next_layer(), error);
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again)
        {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (error)
          return;
        stream->next_layer().non_blocking(false);
        stream->next_layer().set_option(boost::asio::ip::tcp::no_delay(true), error);
        const int index = ++accepted_;
        const std::lock_guard<std::mutex> guard{lock_};
        connections_.push_back(stream);
        threads_.emplace_back([this, stream, index] { serve(*stream, index); });
      }
    }

    std::size_t read_some(ssl_stream &s, char *buffer, std::size_t size, boost::system::error_code &error)
    {
      return tls_ ? s.read_some(boost::asio::buffer(buffer, size), error)
                  : s.next_layer().read_some(boost::asio::buffer(buffer, size), error);
    }

    void write(ssl_stream &s, const std::string &bytes, boost::system::error_code &error)
    {
      if (tls_)
        boost::asio::write(s, boost::asio::buffer(bytes), error);
      else
        boost::asio::write(s.next_layer(), boost::asio::buffer(bytes), error);
    }

    //! One request from `pending`, reading more as needed; false at the end.
    bool next_request(ssl_stream &s, std::string &pending, http_request &out)
    {
      char buffer[65536];
      std::size_t header_end = std::string::npos;
      while ((header_end = pending.find("\r\n\r\n")) == std::string::npos)
      {
        boost::system::error_code error;
        const std::size_t n = read_some(s, buffer, sizeof(buffer), error);
        pending.append(buffer, n);
        if (error)
          return false;
      }
      out.raw_header = pending.substr(0, header_end + 4);
      std::size_t pos = out.raw_header.find("\r\n");
      const std::string line = out.raw_header.substr(0, pos);
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = line.find(' ', sp1 + 1);
      out.method = line.substr(0, sp1);
      out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      out.version = sp2 == std::string::npos ? std::string{} : line.substr(sp2 + 1);
      pos += 2;
      while (pos < header_end)
      {
        const std::size_t end = out.raw_header.find("\r\n", pos);
        const std::string field = out.raw_header.substr(pos, end - pos);
        const std::size_t colon = field.find(':');
        std::string value = colon == std::string::npos ? std::string{} : field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        out.fields.emplace_back(field.substr(0, colon), value);
        pos = end + 2;
      }
      const std::string length_text = out.field("Content-Length");
      const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
      pending.erase(0, header_end + 4);
      while (pending.size() < length)
      {
        boost::system::error_code error;
        const std::size_t n = read_some(s, buffer, sizeof(buffer), error);
        pending.append(buffer, n);
        if (error)
          return false;
      }
      out.body = pending.substr(0, length);
      pending.erase(0, length);
      return true;
    }

    void serve(ssl_stream &s, const int index)
    {
      boost::system::error_code error;
      if (tls_)
      {
        s.handshake(boost::asio::ssl::stream_base::server, error);
        if (error)
          return;
      }
      std::string pending;
      while (!stop_)
      {
        http_request request;
        if (!next_request(s, pending, request))
          break;
        request.connection = index;
        {
          const std::lock_guard<std::mutex> guard{lock_};
          requests_.push_back(request);
        }
        const http_reply reply = reply_(request);
        for (std::size_t i = 0; i < reply.pieces.size() && !error; ++i)
        {
          if (i > 0 && reply.pause.count() > 0)
            std::this_thread::sleep_for(reply.pause);
          // A reply that closes holds its last piece back until the close,
          // which sends it with the end of the stream: a client that has the
          // reply then also knows the connection is gone, however the two
          // threads are scheduled.
          if (reply.close && reply.close_delay.count() == 0 && !tls_ && i + 1 == reply.pieces.size())
          {
            const int cork = 1;
            ::setsockopt(s.next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork));
          }
          write(s, reply.pieces[i], error);
        }
        // Nothing the client sends meanwhile is read: a request that it puts
        // on the closing connection gets no reply.
        if (!error && reply.close && reply.close_delay.count() > 0)
          std::this_thread::sleep_for(reply.close_delay);
        if (!error && reply.reset)
        {
          // A zero linger time makes the close send a reset. The lock keeps
          // the destructor's shutdown off the descriptor while it closes.
          const std::lock_guard<std::mutex> guard{lock_};
          s.next_layer().set_option(boost::asio::socket_base::linger(true, 0), error);
          s.next_layer().close(error);
          return;
        }
        if (error || reply.close)
          break;
      }
      if (tls_ && !error)
        s.shutdown(error);
      // Closed by the owner's destructor, so that its shutdown never meets a
      // descriptor number that was reused meanwhile.
      s.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    }

    handler reply_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    boost::asio::io_context io_;
    boost::asio::ssl::context plain_ctx_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex lock_;
    std::vector<http_request> requests_;
    std::vector<std::shared_ptr<ssl_stream>> connections_;
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
  };

  //! RFC 2617 Digest, written from the RFC for the tests alone.
  namespace rfc2617
  {
    inline std::string md5_hex(const std::string &text)
    {
      unsigned char hash[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_Digest(text.data(), text.size(), hash, &length, EVP_md5(), nullptr);
      static const char hex[] = "0123456789abcdef";
      std::string out;
      for (unsigned i = 0; i < length; ++i)
      {
        out += hex[hash[i] >> 4];
        out += hex[hash[i] & 15];
      }
      return out;
    }

    //! request-digest of RFC 2617 section 3.2.2.1 with qop "auth" (or none
    //! when qop is empty), algorithm MD5.
    inline std::string response(const std::string &user, const std::string &realm, const std::string &password,
      const std::string &method, const std::string &uri, const std::string &nonce, const std::string &nc,
      const std::string &cnonce, const std::string &qop)
    {
      const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
      const std::string ha2 = md5_hex(method + ":" + uri);
      if (qop.empty())
        return md5_hex(ha1 + ":" + nonce + ":" + ha2);
      return md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    }

    //! name -> value of a "Digest a=b, c="d"" value (escapes left as they are);
    //! the scheme word under the key "".
    inline std::map<std::string, std::string> parameters(const std::string &value)
    {
      std::map<std::string, std::string> out;
      std::size_t pos = value.find(' ');
      out[""] = value.substr(0, pos);
      while (pos != std::string::npos && pos < value.size())
      {
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == ','))
          ++pos;
        const std::size_t eq = value.find('=', pos);
        if (eq == std::string::npos)
          break;
        const std::string name = value.substr(pos, eq - pos);
        pos = eq + 1;
        std::string v;
        if (pos < value.size() && value[pos] == '"')
        {
          ++pos;
          while (pos < value.size() && value[pos] != '"')
          {
            if (value[pos] == '\\' && pos + 1 < value.size())
              v += value[pos++];
            v += value[pos++];
          }
          ++pos;
        }
        else
        {
          const std::size_t end = value.find(',', pos);
          v = value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
          pos = end;
        }
        out[name] = v;
      }
      return out;
    }

    //! A server side that demands Digest for every request: 401 with one
    //! challenge until a request answers it correctly with the expected nc.
    class checker
    {
    public:
      checker(std::string user, std::string password, std::string realm = "corvan-test")
        : user_(std::move(user)), password_(std::move(password)), realm_(std::move(realm))
      {}

      std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
      std::string opaque;       //!< sent only when not empty
      bool close_on_401 = false; //!< close the connection after each 401
      bool stale_next = false;   //!< the next 401 says stale=true

      //! nc of the last accepted request, 0 before any.
      unsigned last_nc() const { return last_nc_; }
      std::string challenge() const
      {
        std::string out = "Digest realm=\"" + realm_ + "\", qop=\"auth\", nonce=\"" + nonce + "\"";
        if (!opaque.empty())
          out += ", opaque=\"" + opaque + "\"";
        return out;
      }

      //! True when the request carries a valid answer under the current nonce
      //! with the next nc; the failure text otherwise.
      bool accepts(const http_request &request, std::string &why)
      {
        if (!request.has_field("Authorization"))
        {
          why = "no Authorization";
          return false;
        }
        auto p = parameters(request.field("Authorization"));
        const unsigned nc = unsigned(std::stoul(p["nc"].empty() ? "0" : p["nc"], nullptr, 16));
        const std::string expected =
          response(user_, realm_, password_, request.method, p["uri"], p["nonce"], p["nc"], p["cnonce"], p["qop"]);
        if (p[""] != "Digest" || p["username"] != user_ || p["realm"] != realm_ || p["nonce"] != nonce ||
            p["uri"] != request.target || p["response"] != expected || nc != last_nc_ + 1 ||
            p.count("opaque") != (opaque.empty() ? 0u : 1u) || (!opaque.empty() && p["opaque"] != opaque))
        {
          why = "bad Authorization: " + request.field("Authorization");
          return false;
        }
        last_nc_ = nc;
        return true;
      }

      //! The handler's answer: `ok` when accepted, the 401 otherwise.
      http_reply answer(const http_request &request, http_reply ok)
      {
        std::string why;
        if (accepts(request, why))
          return ok;
        std::string value = challenge();
        if (stale_next)
        {
          value += ", stale=true";
          stale_next = false;
        }
        http_reply r = http_reply::with_body(401, "", {{"WWW-Authenticate", value}}, "Unauthorized");
        r.close = close_on_401;
        return r;
      }

      void new_nonce(std::string n)
      {
        nonce = std::move(n);
        last_nc_ = 0;
      }

    private:
      std::string user_;
      std::string password_;
      std::string realm_;
      unsigned last_nc_ = 0;
    };
  }
}
