// The PyBitmessage stand-in (tests/programs/bitmessage_standin) run as a
// program of its own on 127.0.0.1 for the life of one object, with its
// control requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_folder.h"
#include "net/http.h"
#include "platform/process.h"
#include "test_paths.h"
#include "wallet/message_store.h"

namespace bitmessage_test
{
  // The PyBitmessage stand-in, run as a program of its own on 127.0.0.1.
  class standin
  {
  public:
    // Start-up runs in a fixed order: the program is handed the path of a port file, the
    // constructor polls for that file, and only then can the control client get its address. The
    // third argument is the login that store() hands to its message store, so the two strings have
    // to stay equal.
    standin()
    {
      const std::string port_file = m_dir.path("port");
      int error = 0;
      const std::string program = corvan_test::bin_dir() + "/test_program_bitmessage_standin";
      if (!platform::start_process(program, {"bitmessage_standin", port_file, "username:kelvomit"}, m_pid, error))
        throw std::runtime_error("cannot start " + program);
      // Start-up only: the stand-in writes the file once it listens.
      for (int i = 0; i < 2000 && !std::filesystem::exists(port_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The poll gives up after 2000 rounds of 5 ms, about ten seconds; std::stoi throws if what
      // is read here does not start with a number.
      m_port = std::stoi(common_test::temp_folder::read(port_file));
      m_control = net::http::client_factory().create();
      m_control->set_server("127.0.0.1", std::to_string(m_port), boost::none,
                            larch::net_utils::ssl_options_t(larch::net_utils::ssl_support_t::autodetect));
    }
    // Asks the program to quit before waiting for it; without that request the wait would have
    // nothing to end it. Members are destroyed after this body, so m_control is still usable here.
    ~standin()
    {
      control("/control/quit", "");
      int exit_code = 0, error = 0;
      platform::wait_process(m_pid, exit_code, error);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Sends one control request and returns the reply body. A failed exchange also gives an empty
    // string, so callers can't tell it from an empty reply.
    std::string control(const std::string &path, const std::string &body)
    {
      const larch::net_utils::http::http_response_info *info = nullptr;
      // Only the plain listing of requests goes out as GET; "/control/quit" is a POST although its
      // body is empty too.
      if (!m_control->invoke(path, body.empty() && path == "/control/requests" ? "GET" : "POST", body,
                             std::chrono::seconds(10), &info) ||
          !info)
        return std::string();
      // info only points at the response, so the body is copied before the connection is dropped.
      const std::string reply = info->body;
      m_control->disconnect();
      return reply;
    }

    // Splits the listing into the recorded requests. Each is a decimal length, a newline and that
    // many bytes, so a request may itself contain newlines. For "3\nabc2\nhi" the first pass finds
    // the newline at 1, takes "abc" and moves to 5; the second takes "hi" and ends at 9, the size.
    std::vector<std::string> requests()
    {
      const std::string all = control("/control/requests", "");
      std::vector<std::string> out;
      for (size_t pos = 0; pos < all.size();)
      {
        const size_t nl = all.find('\n', pos);
        const size_t n = std::stoul(all.substr(pos, nl - pos));
        out.push_back(all.substr(nl + 1, n));
        pos = nl + 1 + n;
      }
      return out;
    }

    // Each call makes a new store with an HTTP client of its own, so its traffic does not run over
    // m_control.
    std::unique_ptr<mms::message_store> store()
    {
      auto s = std::make_unique<mms::message_store>(net::http::client_factory().create());
      s->set_options(url(), larch::wipeable_string("username:kelvomit"));
      return s;
    }

  private:
    common_test::temp_folder m_dir;
    int m_pid = -1;
    int m_port = 0;
    std::unique_ptr<larch::net_utils::http::abstract_http_client> m_control;
  };
}
