// Loopback peers for the connection tests: certificates made by the openssl
// command-line tool in a temporary folder, `openssl s_server` processes, and
// small in-process plain and TLS servers that follow a script. Everything
// listens on 127.0.0.1 and is stopped by the test that started it.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/temp_folder.h"
#include "platform/process.h"

namespace net_test
{
  using tcp = boost::asio::ip::tcp;

  inline std::string openssl_path() { return "/usr/bin/openssl"; }

  //! Runs the openssl tool; throws with its output when it fails.
  inline std::string run_openssl(const std::vector<std::string> &args, const std::string &input = {},
                                 const std::vector<std::string> &environment = {})
  {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    int exit_code = -1;
    if (!platform::run_with_pipes(openssl_path(), argv, environment, input, output, exit_code) || exit_code != 0)
    {
      std::string line;
      for (const auto &a : argv)
        line += a + " ";
      throw std::runtime_error("openssl failed (" + std::to_string(exit_code) + "): " + line + "\n" + output);
    }
    return output;
  }

  //! A CA, a server certificate it issued (SAN IP:127.0.0.1, DNS:localhost), a
  //! second one for another name, three more that name the host in ways that
  //! only some host-name rules accept, a self-signed server certificate and a
  //! client key pair: all P-256, so that making them takes milliseconds.
  class certificates
  {
  public:
    certificates()
    {
      const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
      req_x509(ec, "ca", "/CN=corvan test CA", {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                                  "keyUsage=critical,keyCertSign,cRLSign"});
      issue(ec, "server", "subjectAltName=IP:127.0.0.1,DNS:localhost");
      issue(ec, "wrongname", "subjectAltName=DNS:wrong.invalid");
      // Where host-name rules part ways, for the host "localhost": a common
      // name that matches behind alternative names that don't, a wildcard
      // standing for a whole single-label name, and two common names of which
      // only the first, or only the last (the most specific), matches.
      issue(ec, "cn_behind_san", "subjectAltName=DNS:wrong.invalid", "/CN=localhost");
      issue(ec, "single_label_wildcard", "subjectAltName=DNS:*");
      issue(ec, "first_of_two_cns", "basicConstraints=CA:FALSE", "/CN=localhost/CN=wrong.invalid");
      issue(ec, "last_of_two_cns", "basicConstraints=CA:FALSE", "/CN=wrong.invalid/CN=localhost");
      req_x509(ec, "selfsigned", "/CN=selfsigned", {"-addext", "subjectAltName=IP:127.0.0.1"});
      req_x509(ec, "client", "/CN=client", {});

      // The CA alone, as a rehashed certificate folder.
      std::filesystem::create_directories(dir_.path("cadir"));
      std::filesystem::copy_file(path("ca.crt"), dir_.path("cadir/ca.pem"));
      run_openssl({"rehash", dir_.path("cadir")});
      std::filesystem::create_directories(dir_.path("emptydir"));
    }

    std::string path(const std::string &name) const { return dir_.path(name); }
    std::string folder() const { return dir_.root(); }

    //! SHA-256 of the certificate's DER form, computed by the tools alone.
    std::vector<std::uint8_t> fingerprint(const std::string &name) const
    {
      const std::string der = run_openssl({"x509", "-in", path(name + ".crt"), "-outform", "DER"});
      std::string output;
      int exit_code = -1;
      if (!platform::run_with_pipes("/usr/bin/sha256sum", {"sha256sum"}, {}, der, output, exit_code) || exit_code != 0)
        throw std::runtime_error("sha256sum failed");
      std::vector<std::uint8_t> out;
      for (std::size_t i = 0; i + 1 < output.size() && out.size() < 32; i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(output.substr(i, 2), nullptr, 16)));
      return out;
    }

  private:
    void req_x509(const std::vector<std::string> &key, const std::string &name, const std::string &subject,
                  const std::vector<std::string> &extra)
    {
      std::vector<std::string> args{"req", "-x509"};
      args.insert(args.end(), key.begin(), key.end());
      args.insert(args.end(), {"-keyout", path(name + ".key"), "-out", path(name + ".crt"), "-subj", subject, "-days", "2"});
      args.insert(args.end(), extra.begin(), extra.end());
      run_openssl(args);
    }

    void issue(const std::vector<std::string> &key, const std::string &name, const std::string &san,
               const std::string &subject = {})
    {
      std::vector<std::string> args{"req"};
      args.insert(args.end(), key.begin(), key.end());
      args.insert(args.end(), {"-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
                               subject.empty() ? "/CN=" + name : subject});
      run_openssl(args);
      dir_.write(name + ".ext", san + "\n");
      run_openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
                   "-set_serial", "2", "-days", "2", "-extfile", path(name + ".ext"), "-out", path(name + ".crt")});
    }

    common_test::temp_folder dir_;
  };

  //! A port that was free a moment ago on 127.0.0.1.
  inline std::uint16_t free_port()
  {
    boost::asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0}};
    return acceptor.local_endpoint().port();
  }

  inline bool can_connect(std::uint16_t port)
  {
    boost::asio::io_context io;
    tcp::socket s{io};
    boost::system::error_code error;
    s.connect(tcp::endpoint{boost::asio::ip::address_v4::loopback(), port}, error);
    return !error;
  }

  //! `openssl s_server -www` on 127.0.0.1 with the given certificate; extra
  //! arguments choose protocol versions and ciphers.
  class s_server
  {
  public:
    s_server(const certificates &certs, const std::string &name, const std::vector<std::string> &extra = {})
    {
      for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt)
      {
        port_ = free_port();
        std::vector<std::string> args{"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                                      "-cert", certs.path(name + ".crt"), "-key", certs.path(name + ".key")};
        args.insert(args.end(), extra.begin(), extra.end());
        int pid = -1, error = 0;
        if (!platform::start_process(openssl_path(), args, pid, error))
          throw std::runtime_error("s_server did not start");
        pid_ = pid;
        if (!wait_listening())
          stop();
      }
      if (pid_ < 0)
        throw std::runtime_error("s_server did not listen");
    }
    ~s_server() { stop(); }
    s_server(const s_server &) = delete;
    s_server &operator=(const s_server &) = delete;

    std::uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

  private:
    bool wait_listening()
    {
      for (int i = 0; i < 200; ++i)
      {
        if (can_connect(port_))
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    }
    void stop()
    {
      if (pid_ < 0)
        return;
      ::kill(pid_, SIGTERM);
      int exit_code = 0, error = 0;
      platform::wait_process(pid_, exit_code, error);
      pid_ = -1;
    }

    int pid_ = -1;
    std::uint16_t port_ = 0;
  };

  //! An in-process server on 127.0.0.1 that runs `script` for each accepted
  //! connection, one at a time, on its own thread. With a TLS context the
  //! script gets the connection after the server side of the handshake.
  class script_server
  {
  public:
    using ssl_stream = boost::asio::ssl::stream<tcp::socket>;
    using script = std::function<void(ssl_stream &, bool tls, int index)>;

    explicit script_server(script run, std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : run_(std::move(run)), tls_(std::move(tls)),
        acceptor_(io_, tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0})
    {
      port_ = acceptor_.local_endpoint().port();
      // Polled, so that the destructor can stop a thread waiting to accept.
      acceptor_.non_blocking(true);
      thread_ = std::thread([this] { serve(); });
    }
    ~script_server()
    {
      stop_ = true;
      if (thread_.joinable())
        thread_.join();
    }
    script_server(const script_server &) = delete;
    script_server &operator=(const script_server &) = delete;

    std::uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    int accepted() const { return accepted_; }

    static std::shared_ptr<boost::asio::ssl::context> tls_context(const certificates &certs, const std::string &name)
    {
      auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      ctx->use_certificate_chain_file(certs.path(name + ".crt"));
      ctx->use_private_key_file(certs.path(name + ".key"), boost::asio::ssl::context::pem);
      return ctx;
    }

    //! Reads until the client closes or an error; the data read.
    static std::string drain(ssl_stream &s, bool tls)
    {
      std::string all;
      char buffer[4096];
      for (;;)
      {
        boost::system::error_code error;
        const std::size_t n = tls ? s.read_some(boost::asio::buffer(buffer), error)
                                  : s.next_layer().read_some(boost::asio::buffer(buffer), error);
        all.append(buffer, n);
        if (error)
          return all;
      }
    }

    static void write(ssl_stream &s, bool tls, const std::string &bytes)
    {
      boost::system::error_code ignored;
      if (tls)
        boost::asio::write(s, boost::asio::buffer(bytes), ignored);
      else
        boost::asio::write(s.next_layer(), boost::asio::buffer(bytes), ignored);
    }

  private:
    void serve()
    {
      for (int index = 0; !stop_; ++index)
      {
        boost::asio::ssl::context plain_ctx{boost::asio::ssl::context::tls_server};
        ssl_stream stream{io_, tls_ ? *tls_ : plain_ctx};
        boost::system::error_code error;
        acceptor_.accept(stream.next_layer(), error);
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again)
        {
          --index;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        if (error)
          return;
        stream.next_layer().non_blocking(false);
        ++accepted_;
        if (tls_)
        {
          stream.handshake(boost::asio::ssl::stream_base::server, error);
          if (error)
            continue;
        }
        run_(stream, tls_ != nullptr, index);
      }
    }

    script run_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<std::uint16_t> port_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
  };

  //! A listener whose accept queue is full: a connect to it neither succeeds
  //! nor fails until the connecting side gives up.
  class full_listener
  {
  public:
    full_listener() : acceptor_(io_)
    {
      const tcp::endpoint any{boost::asio::ip::address_v4::loopback(), 0};
      acceptor_.open(any.protocol());
      acceptor_.bind(any);
      acceptor_.listen(0);
      const tcp::endpoint target = acceptor_.local_endpoint();
      for (int i = 0; i < 4; ++i)
      {
        fillers_.emplace_back(io_);
        fillers_.back().async_connect(target, [](const boost::system::error_code &) {});
      }
      io_.run_for(std::chrono::milliseconds(300));
    }
    std::string port_text() const { return std::to_string(acceptor_.local_endpoint().port()); }

  private:
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> fillers_;
  };
}
