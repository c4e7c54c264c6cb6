// A stand-in for the blocking connection whose reads hand out scripted
// pieces, so that a reply can be cut into reads at chosen bytes without any
// socket and the client's reply reader sees exactly those cuts.
#pragma once

#include <boost/utility/string_ref.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "net/net_ssl.h"

namespace net_test
{
  struct connection_script
  {
    std::deque<std::string> reads; //!< one recv each; none left: the peer closed
    bool fail_reads = false;       //!< reads fail instead of seeing a close
    int failing_sends = 0;         //!< the next this many writes fail, as on a closed socket
    std::string sent;
    int connects = 0;
    int disconnects = 0;
    bool connected = false;
  };

  //! The script the next scripted_connection objects use; one at a time.
  inline connection_script *&current_script()
  {
    static connection_script *script = nullptr;
    return script;
  }

  class scripted_connection
  {
  public:
    scripted_connection() : m_script(current_script()) {}

    void set_ssl(larch::net_utils::ssl_options_t) {}
    template<typename F>
    void set_connector(F) {}
    bool connect(const std::string &, const std::string &, std::chrono::milliseconds)
    {
      ++m_script->connects;
      m_script->connected = true;
      return true;
    }
    bool disconnect()
    {
      if (m_script->connected)
        ++m_script->disconnects;
      m_script->connected = false;
      return true;
    }
    void abort() { disconnect(); }
    bool is_connected(bool *ssl = nullptr)
    {
      if (ssl)
        *ssl = false;
      return m_script->connected;
    }
    bool send(boost::string_ref bytes, std::chrono::milliseconds)
    {
      m_closed_by_peer = false;
      if (!m_script->connected)
        return false;
      if (m_script->failing_sends > 0)
      {
        --m_script->failing_sends;
        m_script->connected = false;
        m_closed_by_peer = true;
        return false;
      }
      m_script->sent.append(bytes.data(), bytes.size());
      m_bytes_sent += bytes.size();
      return true;
    }
    bool recv(std::string &buffer, std::chrono::milliseconds)
    {
      buffer.clear();
      m_closed_by_peer = false;
      if (!m_script->connected)
        return false;
      if (m_script->reads.empty())
      {
        m_script->connected = false;
        m_closed_by_peer = !m_script->fail_reads;
        return !m_script->fail_reads;
      }
      buffer.swap(m_script->reads.front());
      m_script->reads.pop_front();
      m_bytes_received += buffer.size();
      return true;
    }
    std::uint64_t get_bytes_sent() const { return m_bytes_sent; }
    std::uint64_t get_bytes_received() const { return m_bytes_received; }
    bool closed_by_peer() const { return m_closed_by_peer; }

  private:
    connection_script *m_script;
    bool m_closed_by_peer = false;
    std::uint64_t m_bytes_sent = 0;
    std::uint64_t m_bytes_received = 0;
  };
}
