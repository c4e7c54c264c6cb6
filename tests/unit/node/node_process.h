// A test_node process for one test: started with the given options, its port
// read from the first line it prints, and ended when the fixture goes (by
// closing its standard input, as a test runner that dies would). Beside it a
// client of the project's own HTTP stack aimed at the node, with the calls
// in each of the node's three forms and in "/control".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional/optional.hpp>

#include "control.h"
#include "net/http_client.h"
#include "net/net_ssl.h"
#include "platform/process.h"
#include "storages/http_abstract_invoke.h"
#include "test_paths.h"

namespace node_test
{
  namespace lhttp = larch::net_utils::http;
  using std::chrono::milliseconds;

  // Limits, not waits: a call that mines on the core costs two proof-of-work
  // hashes a block, and a core node that imports a fixture's chain file
  // checks every block's; on a loaded machine either takes many seconds.
  constexpr milliseconds call_timeout{60000};
  constexpr milliseconds start_timeout{60000};

  class node_process
  {
  public:
    explicit node_process(const std::vector<std::string> &options = {})
    {
      int in[2] = {-1, -1};
      int out[2] = {-1, -1};
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
      const std::string program = corvan_test::bin_dir() + "/test_node";
      std::vector<std::string> args{program};
      args.insert(args.end(), options.begin(), options.end());

      // Built before the fork: the child of a threaded process may not allocate.
      std::vector<char *> argv;
      for (std::string &a : args)
        argv.push_back(&a[0]);
      argv.push_back(nullptr);

      m_pid = ::fork();
      if (m_pid < 0)
        throw std::runtime_error("fork failed");
      if (m_pid == 0)
      {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        platform::close_descriptors_from(3);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
      }
      ::close(in[0]);
      ::close(out[1]);
      m_stdin = in[1];
      m_stdout = out[0];
      m_first_line = read_line(start_timeout);
      const std::string prefix = "listening 127.0.0.1:";
      if (m_first_line.compare(0, prefix.size(), prefix) != 0)
      {
        stop();
        throw std::runtime_error("test_node said \"" + m_first_line + "\" first");
      }
      m_port = static_cast<std::uint16_t>(std::stoul(m_first_line.substr(prefix.size())));
    }

    ~node_process() { stop(); }
    node_process(const node_process &) = delete;
    node_process &operator=(const node_process &) = delete;

    std::uint16_t port() const noexcept { return m_port; }
    std::string port_text() const { return std::to_string(m_port); }
    const std::string &first_line() const noexcept { return m_first_line; }
    int pid() const noexcept { return m_pid; }

    //! Closes standard input and waits; the exit code, or -1 after a kill.
    int stop()
    {
      if (m_stdin >= 0)
      {
        ::close(m_stdin);
        m_stdin = -1;
      }
      return wait();
    }

    //! Sends `sig` and waits, standard input still open.
    int stop_by_signal(int sig)
    {
      if (m_pid > 0)
        ::kill(m_pid, sig);
      return wait();
    }

  private:
    int wait()
    {
      if (m_pid <= 0)
        return m_exit_code;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int status = 0;
      while (true)
      {
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid)
          break;
        if (std::chrono::steady_clock::now() > until)
        {
          ::kill(m_pid, SIGKILL);
          ::waitpid(m_pid, &status, 0);
          status = -1;
          break;
        }
        std::this_thread::sleep_for(milliseconds{10});
      }
      m_pid = -1;
      if (m_stdout >= 0)
        ::close(m_stdout);
      m_stdout = -1;
      if (m_stdin >= 0)
        ::close(m_stdin);
      m_stdin = -1;
      m_exit_code = status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return m_exit_code;
    }

    std::string read_line(milliseconds limit)
    {
      std::string line;
      const auto until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until)
      {
        pollfd p{m_stdout, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
          continue;
        char c = 0;
        if (::read(m_stdout, &c, 1) != 1)
          break;
        if (c == '\n')
          return line;
        line.push_back(c);
      }
      return line;
    }

    int m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_exit_code = -1;
    std::uint16_t m_port = 0;
    std::string m_first_line;
  };

  // The project's client, one kept-alive connection to the node.
  class node_client
  {
  public:
    explicit node_client(const node_process &node, boost::optional<lhttp::login> user = boost::none,
                         larch::net_utils::ssl_options_t ssl = larch::net_utils::ssl_support_t::disabled)
    {
      http.set_server("127.0.0.1", node.port_text(), std::move(user), std::move(ssl));
    }

    template<class COMMAND>
    bool bin(const std::string &path, const typename COMMAND::request &req, typename COMMAND::response &res)
    {
      return larch::net_utils::invoke_http_bin(path, req, res, http, call_timeout);
    }

    template<class COMMAND>
    bool json(const std::string &path, const typename COMMAND::request &req, typename COMMAND::response &res)
    {
      return larch::net_utils::invoke_http_json(path, req, res, http, call_timeout);
    }

    template<class COMMAND>
    bool rpc(const std::string &method, const typename COMMAND::request &req, typename COMMAND::response &res,
             larch::json_rpc::error &error)
    {
      return larch::net_utils::invoke_http_json_rpc("/json_rpc", method, req, res, error, http, call_timeout);
    }

    template<class COMMAND>
    bool rpc(const std::string &method, const typename COMMAND::request &req, typename COMMAND::response &res)
    {
      larch::json_rpc::error error{};
      return rpc<COMMAND>(method, req, res, error);
    }

    //! One "/control" call; throws with the node's reason when it refuses.
    template<class RESULT = test_node::control_rpc::status_result, class PARAMS>
    RESULT control(const std::string &method, const PARAMS &params)
    {
      RESULT result{};
      larch::json_rpc::error error{};
      if (!larch::net_utils::invoke_http_json_rpc("/control", method, params, result, error, http, call_timeout))
        throw std::runtime_error("control " + method + " refused: " + error.message);
      return result;
    }

    template<class RESULT = test_node::control_rpc::status_result>
    RESULT control(const std::string &method)
    {
      return control<RESULT>(method, test_node::control_rpc::empty_params{});
    }

    //! The raw exchange, for requests the typed calls cannot make.
    const lhttp::http_response_info *post(const std::string &path, const std::string &body,
                                          const lhttp::fields_list &fields = {})
    {
      const lhttp::http_response_info *reply = nullptr;
      if (!http.invoke(path, "POST", body, call_timeout, &reply, fields))
        return nullptr;
      return reply;
    }

    lhttp::http_simple_client http;
  };
}
