// The HTTP/1.1 client over one kept-open blocking connection, with its reply
// reader. One request at a time; the reply record lives until the next one.
#pragma once

#include <algorithm>
#include <boost/optional/optional.hpp>
#include <boost/utility/string_ref.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "misc_log_ex.h"
#include "net/abstract_http_client.h"
#include "net/http_auth.h"
#include "net/http_base.h"
#include "net/net_helper.h"

namespace larch
{
  namespace net_utils
  {
    struct i_target_handler
    {
      virtual ~i_target_handler() = default;
      //! False: the target takes no more data.
      virtual bool handle_target_data(std::string &piece) = 0;
    };

    struct i_sub_handler
    {
      virtual ~i_sub_handler() = default;
      virtual bool feed(std::string &piece) = 0;
      virtual void finish(std::string &remains) = 0;
      virtual bool feed_and_finish(std::string &piece, bool &changed)
      {
        changed = true;
        if (!feed(piece))
          return false;
        finish(piece);
        return true;
      }
    };

    class do_nothing_sub_handler : public i_sub_handler
    {
    public:
      explicit do_nothing_sub_handler(i_target_handler *target) : m_target(target) {}
      bool feed(std::string &piece) override { return m_target->handle_target_data(piece); }
      void finish(std::string &) override {}

    private:
      i_target_handler *m_target;
    };

    namespace http
    {
      //! Limits of one reply. The largest legitimate reply, a node's block
      //! batch, stays below 100 MiB; anything past these is a broken or
      //! hostile server and would otherwise grow memory without end.
      constexpr std::size_t max_reply_header_size = 64 * 1024;
      constexpr std::uint64_t max_reply_body_size = 256ull * 1024 * 1024;
      //! Body storage that the client holds with no data in it: kept from one
      //! reply to the next, or reserved ahead for an announced length.
      constexpr std::size_t max_kept_body_storage = 16 * 1024 * 1024;

      namespace detail
      {
        //! Status line at the start of `header`; removes it on success.
        bool parse_first_response_line(std::string &header, http_response_info &reply);
        //! Header lines up to the empty line; false on any malformed line.
        bool parse_header_lines(http_header_info &out, const std::string &header);
        //! Digits only, fitting in 64 bits.
        bool parse_content_length(const std::string &text, std::uint64_t &value);
        bool content_encoding_is_compressed(const std::string &encoding);
        bool connection_is_close_delimited(const std::string &connection);
        bool content_type_is_multipart(const std::string &content_type, std::string &boundary);
        //! 1: size line read (bytes removed), 0: need more bytes, -1: malformed.
        int read_chunk_head(std::string &buffer, std::uint64_t &size);
        //! Appends a piece to a reply body. Its storage grows at once to the
        //! announced length (0: none) when that is at most
        //! max_kept_body_storage, else to powers of two, never past the
        //! announced length.
        void append_body_piece(std::string &body, const std::string &piece, std::uint64_t announced);
        //! True when the text holds a byte that would end or split a header line.
        bool has_line_break(boost::string_ref text) noexcept;
        bool equals_no_case(const std::string &a, const char *b);
        //! Removes the six ASCII white-space characters from both ends.
        void trim_white_space(std::string &text);
      }

      template<typename net_client_type>
      class http_simple_client_template : public i_target_handler, public abstract_http_client
      {
        enum reciev_machine_state
        {
          reciev_machine_state_header = 0,
          reciev_machine_state_body_content_len = 1,
          reciev_machine_state_body_connection_close = 2,
          reciev_machine_state_body_chunked = 3,
          reciev_machine_state_done = 4,
          reciev_machine_state_error = 5
        };

        enum chunked_state
        {
          http_chunked_state_chunk_head = 0,
          http_chunked_state_chunk_body = 1
        };

      public:
        http_simple_client_template()
          : i_target_handler(), abstract_http_client(), m_net_client(), m_host_buff(), m_port(), m_auth(),
            m_header_cache(), m_response_info(), m_len_in_summary(0), m_len_in_remain(0), m_pcontent_encoding_handler(),
            m_state(reciev_machine_state_header), m_chunked_state(http_chunked_state_chunk_head), m_chunked_cache(),
            m_body_received(0), m_auto_connect(true), m_lock()
        {}

        ~http_simple_client_template() override = default;

        bool handle_target_data(std::string &piece) override
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          const bool announced = m_state == reciev_machine_state_body_content_len;
          detail::append_body_piece(m_response_info.body, piece, announced ? m_len_in_summary : 0);
          piece.clear();
          return true;
        }

        using abstract_http_client::set_server;

        void set_server(std::string host, std::string port, boost::optional<login> user,
          ssl_options_t ssl_options = ssl_support_t::autodetect) override
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          disconnect();
          m_host_buff = std::move(host);
          m_port = std::move(port);
          m_auth = digest_client{std::move(user)};
          m_net_client.set_ssl(std::move(ssl_options));
        }

        template<typename F>
        void set_connector(F connector)
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          m_net_client.set_connector(std::move(connector));
        }

        void set_auto_connect(bool auto_connect) override { m_auto_connect = auto_connect; }

        bool connect(std::chrono::milliseconds timeout) override
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          return m_net_client.connect(m_host_buff, m_port, timeout);
        }

        bool disconnect() override
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          return m_net_client.disconnect();
        }

        bool abort() override
        {
          m_net_client.abort();
          return true;
        }

        bool is_connected(bool *ssl = nullptr) override
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          return m_net_client.is_connected(ssl);
        }

        virtual bool on_header(const http_response_info &) { return true; }

        bool invoke_get(const boost::string_ref uri, std::chrono::milliseconds timeout, const std::string &body = std::string(),
          const http_response_info **ppresponse_info = nullptr, const fields_list &additional_params = fields_list()) override
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          return invoke(uri, "GET", body, timeout, ppresponse_info, additional_params);
        }

        bool invoke(const boost::string_ref uri, const boost::string_ref method, const boost::string_ref body,
          std::chrono::milliseconds timeout, const http_response_info **ppresponse_info = nullptr,
          const fields_list &additional_params = fields_list()) override
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          m_request_unanswered = false;

          // Checked before connecting, so that nothing of such a request is sent.
          bool breaks_header = detail::has_line_break(uri) || detail::has_line_break(method) ||
            detail::has_line_break(m_host_buff);
          for (const auto &field : additional_params)
            breaks_header = breaks_header || detail::has_line_break(field.first) || detail::has_line_break(field.second);
          if (breaks_header)
          {
            MCERROR("net.http", "HTTP_CLIENT: refused a request whose path, host or field holds CR, LF or NUL");
            return false;
          }

          if (!connect_if_needed(timeout))
            return false;

          std::string req_buff{};
          req_buff.reserve(2048);
          req_buff.append(method.data(), method.size()).append(" ").append(uri.data(), uri.size()).append(" HTTP/1.1\r\n");
          req_buff.append("Host: ").append(m_host_buff).append("\r\n");
          req_buff.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
          for (const auto &field : additional_params)
            req_buff.append(field.first).append(": ").append(field.second).append("\r\n");
          const std::size_t base_length = req_buff.size();

          for (unsigned attempt = 0; attempt < 2; ++attempt)
          {
            req_buff.resize(base_length);
            // A server may close the connection with its 401 (many do when
            // asking for a login), and the reply reader then shut our end: the
            // answer to the challenge goes on a new connection. One kept open
            // is used again.
            bool on_the_401s_connection = false;
            if (attempt > 0)
            {
              on_the_401s_connection = is_connected(nullptr);
              if (!on_the_401s_connection && !connect_if_needed(timeout))
                return false;
            }
            if (m_auth.has_login())
            {
              auto field = m_auth.authorization_field(method, uri);
              if (field)
              {
                // An empty value would be an unanswerable Authorization line.
                if (field->second.empty())
                {
                  MCERROR("net.http", "HTTP_CLIENT: Failed to generate the Digest authorization");
                  return false;
                }
                req_buff.append(field->first).append(": ").append(field->second).append("\r\n");
              }
            }
            req_buff.append("\r\n");

            // A failed write or read ends the call: the request is never sent
            // again, not even one that got no byte of a reply, since the
            // server may have read it and acted on it (a relayed transaction)
            // before it dropped the connection.
            //
            // The one exception is the answer to a challenge that went out on
            // the connection of the 401. Servers close a moment after a 401
            // without saying so, and an answer sent in between is lost with
            // the connection. The request was refused, so nothing was done for
            // it yet: when the peer closed or reset the connection before any
            // byte of a reply, the same answer goes once more, on a new
            // connection. A deadline is no such sign (the server may be at
            // work on it) and nothing else is ever sent twice.
            bool unanswered = false;
            bool replied = send_and_receive(req_buff, body, timeout, unanswered);
            if (!replied && unanswered && on_the_401s_connection)
            {
              MCDEBUG("net.http", "The connection of the 401 closed under the answer to its challenge; sending it on a new one");
              // The lost answer was never acted on; only the new one counts.
              m_request_unanswered = false;
              replied = connect_if_needed(timeout) && send_and_receive(req_buff, body, timeout, unanswered);
            }
            if (!replied)
              return false;

            if (m_response_info.status_code != 401)
            {
              if (ppresponse_info)
                *ppresponse_info = std::addressof(m_response_info);
              return true;
            }

            if (!m_auth.has_login())
              break;
            const digest_client::status status = m_auth.on_unauthorized(m_response_info);
            if (status == digest_client::challenge_unusable)
            {
              MCERROR("net.http", "Bad server response for authentication");
              return false;
            }
            if (status == digest_client::credentials_rejected)
              break;
          }
          MCERROR("net.http", "Client has incorrect username/password for server requiring authentication");
          return false;
        }

        bool invoke_post(const boost::string_ref uri, const std::string &body, std::chrono::milliseconds timeout,
          const http_response_info **ppresponse_info = nullptr, const fields_list &additional_params = fields_list()) override
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          return invoke(uri, "POST", body, timeout, ppresponse_info, additional_params);
        }

        bool request_unanswered() const override
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          return m_request_unanswered;
        }

        std::uint64_t get_bytes_sent() const override { return m_net_client.get_bytes_sent(); }
        std::uint64_t get_bytes_received() const override { return m_net_client.get_bytes_received(); }

      protected:
        //! Writes one request and reads its reply. `unanswered`: it failed
        //! before any byte of a reply, because the peer closed or reset the
        //! connection.
        bool send_and_receive(const std::string &head, const boost::string_ref body, std::chrono::milliseconds timeout,
                              bool &unanswered)
        {
          unanswered = false;
          m_request_unanswered = false;
          const std::uint64_t received = m_net_client.get_bytes_received();
          if (!m_net_client.send(head, timeout) || (!body.empty() && !m_net_client.send(body, timeout)))
          {
            unanswered = m_net_client.closed_by_peer();
            MCERROR("net.http", "HTTP_CLIENT: Failed to SEND");
            m_net_client.disconnect();
            return false;
          }
          reset_response();
          m_state = reciev_machine_state_header;
          // The whole request went out: from here on the server may act on it.
          m_request_unanswered = true;
          if (handle_reciev(timeout))
          {
            m_request_unanswered = false;
            return true;
          }
          unanswered = m_net_client.closed_by_peer() && m_net_client.get_bytes_received() == received;
          return false;
        }

        //! Reads one whole reply. Interim 1xx replies are passed over, so
        //! replies stay in step with requests; any failure leaves the
        //! connection closed, since its stream position is unknown.
        bool handle_reciev(std::chrono::milliseconds timeout)
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          bool need_more_data = true;
          std::string recv_buffer{};
          m_header_cache.clear();
          // Bytes past an earlier reply's end belong to no request of ours.
          m_chunked_cache.clear();
          m_body_received = 0;
          while (true)
          {
            if (need_more_data)
            {
              if (!m_net_client.recv(recv_buffer, timeout))
              {
                MCERROR("net.http", "Unexpected recv fail");
                m_state = reciev_machine_state_error;
                break;
              }
              if (recv_buffer.empty())
              {
                if (m_state == reciev_machine_state_body_connection_close)
                  handle_body_connection_close(recv_buffer, need_more_data);
                else
                  m_state = reciev_machine_state_error;
                break;
              }
              need_more_data = false;
            }

            bool go_on = true;
            switch (m_state)
            {
            case reciev_machine_state_header:
              go_on = handle_header(recv_buffer, need_more_data);
              break;
            case reciev_machine_state_body_content_len:
              go_on = handle_body_content_len(recv_buffer, need_more_data);
              break;
            case reciev_machine_state_body_connection_close:
              go_on = handle_body_connection_close(recv_buffer, need_more_data);
              break;
            case reciev_machine_state_body_chunked:
              go_on = handle_body_body_chunked(recv_buffer, need_more_data);
              break;
            default:
              go_on = false;
              break;
            }
            if (!go_on || m_state == reciev_machine_state_done || m_state == reciev_machine_state_error)
              break;
          }
          m_header_cache.clear();

          if (m_state == reciev_machine_state_error)
          {
            MCTRACE("net.http", "Returning false because of wrong state machine. state: " << int(m_state));
            disconnect();
            return false;
          }
          if (!m_response_info.header.connection.empty() && detail::equals_no_case(m_response_info.header.connection, "close"))
            disconnect();
          return true;
        }

        bool handle_header(std::string &recv_buff, bool &need_more_data)
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          m_header_cache.append(recv_buff);
          recv_buff.clear();
          const std::size_t pos = m_header_cache.find("\r\n\r\n");
          const std::size_t header_end = pos == std::string::npos ? m_header_cache.size() : pos + 4;
          if (header_end > max_reply_header_size)
          {
            MCERROR("net.http", "http_stream_filter: reply header over " << max_reply_header_size << " bytes");
            m_state = reciev_machine_state_error;
            return false;
          }
          if (pos == std::string::npos)
          {
            need_more_data = true;
            return true;
          }
          recv_buff.assign(m_header_cache, header_end, std::string::npos);
          m_header_cache.erase(header_end);

          if (!analize_cached_header_and_invoke_state())
          {
            m_state = reciev_machine_state_error;
            return false;
          }

          if (m_response_info.status_code >= 100 && m_response_info.status_code <= 199)
          {
            // An interim reply; the one that answers the request follows.
            reset_response();
            m_header_cache.clear();
            m_state = reciev_machine_state_header;
            need_more_data = recv_buff.empty();
            return true;
          }

          // A client that cancels the body (the downloader with no room for
          // the file, or a partial reply that does not continue it) has not
          // got what it asked for: the request fails rather than pass for
          // done, and the connection, with the body unread in it, is closed.
          if (!on_header(m_response_info))
          {
            MCDEBUG("net.http", "Connection cancelled by on_header");
            m_state = reciev_machine_state_error;
            return false;
          }
          m_header_cache.clear();
          if (recv_buff.empty() && m_state != reciev_machine_state_done && m_state != reciev_machine_state_error)
            need_more_data = true;
          return true;
        }

        bool analize_cached_header_and_invoke_state()
        {
          reset_response();
          analize_first_response_line();
          MCTRACE("net.http", "http_stream_filter::parse_cached_header(*)");
          if (!parse_header(m_response_info.header, m_header_cache))
          {
            MCERROR("net.http", "http_stream_filter::analize_cached_reply_header_and_invoke_state(): failed to anilize reply header ("
              << m_header_cache.size() << " bytes)");
            return false;
          }
          set_reply_content_encoder();

          http_header_info &header = m_response_info.header;
          m_len_in_summary = 0;
          const bool length_valid = !header.content_length.empty() && detail::parse_content_length(header.content_length, m_len_in_summary);
          if (!length_valid)
            m_len_in_summary = 0;
          const std::int32_t code = m_response_info.status_code;
          if (m_len_in_summary == 0 && ((code >= 100 && code <= 199) || code == 204 || code == 304))
          {
            m_state = reciev_machine_state_done;
            return true;
          }
          if (!header.transfer_encoding.empty())
          {
            detail::trim_white_space(header.transfer_encoding);
            if (!detail::equals_no_case(header.transfer_encoding, "chunked"))
            {
              MCERROR("net.http", "Wrong Transfer-Encoding (" << header.transfer_encoding.size() << " bytes)");
              m_state = reciev_machine_state_error;
              return false;
            }
            m_state = reciev_machine_state_body_chunked;
            m_chunked_state = http_chunked_state_chunk_head;
            return true;
          }
          if (!header.content_length.empty())
          {
            if (!length_valid)
            {
              MCERROR("net.http", "http_stream_filter::analize_cached_reply_header_and_invoke_state(): Failed to get_len_from_content_lenght() ("
                << header.content_length.size() << " bytes)");
              m_state = reciev_machine_state_error;
              return false;
            }
            if (m_len_in_summary > reply_body_limit())
            {
              MCERROR("net.http", "http_stream_filter: reply body over " << reply_body_limit() << " bytes");
              m_state = reciev_machine_state_error;
              return false;
            }
            if (m_len_in_summary == 0)
            {
              m_state = reciev_machine_state_done;
              return true;
            }
            m_len_in_remain = m_len_in_summary;
            m_state = reciev_machine_state_body_content_len;
            return true;
          }
          if (!header.connection.empty() && detail::connection_is_close_delimited(header.connection))
          {
            m_state = reciev_machine_state_body_connection_close;
            return true;
          }
          std::string boundary{};
          if (is_multipart_body(header, boundary))
          {
            m_state = reciev_machine_state_error;
            MCERROR("net.http", "Unsupported MULTIPART BODY.");
            return false;
          }
          m_state = reciev_machine_state_error;
          MCERROR("net.http", "Undefined transfer type, consider http_body_transfer_connection_close method ("
            << m_header_cache.size() << " header bytes)");
          return false;
        }

        bool analize_first_response_line()
        {
          if (detail::parse_first_response_line(m_header_cache, m_response_info))
            return true;
          MCERROR("net.http", "Invalid first response line (" << m_header_cache.size() << " header bytes)");
          return false;
        }

        bool parse_header(http_header_info &body_info, const std::string &m_cache_to_process)
        {
          if (detail::parse_header_lines(body_info, m_cache_to_process))
            return true;
          MCERROR("net.http", "http_stream_filter::parse_cached_header() invalid header (" << m_cache_to_process.size() << " bytes)");
          return false;
        }

        bool set_reply_content_encoder()
        {
          m_pcontent_encoding_handler = std::make_shared<do_nothing_sub_handler>(this);
          if (detail::content_encoding_is_compressed(m_response_info.header.content_encoding))
            MCERROR("net.http", "GZIP encoding not supported");
          return true;
        }

        bool is_multipart_body(const http_header_info &head_info, std::string &boundary)
        {
          return detail::content_type_is_multipart(head_info.content_type, boundary);
        }

        //! The largest body this client keeps or hands on. A client whose
        //! handle_target_data streams the body elsewhere (to a file) holds
        //! none of it in memory and may allow more.
        virtual std::uint64_t reply_body_limit() const { return max_reply_body_size; }

        //! False when the body would pass the reply limit; the reply fails.
        bool count_body_bytes(std::size_t count)
        {
          m_body_received += count;
          if (m_body_received <= reply_body_limit())
            return true;
          MCERROR("net.http", "http_stream_filter: reply body over " << reply_body_limit() << " bytes");
          m_state = reciev_machine_state_error;
          return false;
        }

        bool handle_body_content_len(std::string &recv_buff, bool &need_more_data)
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          if (m_len_in_remain < recv_buff.size())
          {
            MCERROR("net.http", "m_len_in_remain >= recv_buff.size()");
            m_state = reciev_machine_state_error;
            return false;
          }
          m_len_in_remain -= recv_buff.size();
          // A refused body fails the request: the caller did not get what it asked for.
          if (!m_pcontent_encoding_handler->feed(recv_buff))
          {
            m_state = reciev_machine_state_error;
            return false;
          }
          if (m_len_in_remain)
            need_more_data = true;
          else
            m_state = reciev_machine_state_done;
          return true;
        }

        bool handle_body_connection_close(std::string &recv_buff, bool &need_more_data)
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          if (recv_buff.empty())
          {
            m_state = reciev_machine_state_done;
            return true;
          }
          need_more_data = true;
          if (!count_body_bytes(recv_buff.size()))
            return false;
          if (!m_pcontent_encoding_handler->feed(recv_buff))
          {
            m_state = reciev_machine_state_error;
            return false;
          }
          return true;
        }

        bool handle_body_body_chunked(std::string &recv_buff, bool &need_more_data)
        {
          const std::lock_guard<std::recursive_mutex> guard{m_lock};
          m_chunked_cache.append(recv_buff);
          recv_buff.clear();
          while (true)
          {
            if (m_chunked_cache.empty())
            {
              need_more_data = true;
              return true;
            }
            if (m_chunked_state == http_chunked_state_chunk_head)
            {
              if (m_chunked_cache[0] == '\n')
              {
                m_chunked_cache.erase(0, 1);
                continue;
              }
              if (m_chunked_cache[0] == '\r')
              {
                m_chunked_cache.erase(0, m_chunked_cache.size() > 1 && m_chunked_cache[1] == '\n' ? 2 : 1);
                continue;
              }
              std::uint64_t size = 0;
              bool matched = false;
              if (!get_chunk_head(m_chunked_cache, size, matched))
              {
                MCERROR("net.http", "http_stream_filter::handle_chunked(*) Failed to get length from chunked head ("
                  << m_chunked_cache.size() << " bytes)");
                m_state = reciev_machine_state_error;
                return false;
              }
              if (!matched)
              {
                // A size line is header-like: bound it the same way.
                if (m_chunked_cache.size() > max_reply_header_size)
                {
                  MCERROR("net.http", "http_stream_filter: chunk size line over " << max_reply_header_size << " bytes");
                  m_state = reciev_machine_state_error;
                  return false;
                }
                need_more_data = true;
                return true;
              }
              m_chunked_state = http_chunked_state_chunk_body;
              m_len_in_remain = size;
              if (size == 0)
              {
                m_state = reciev_machine_state_done;
                return true;
              }
              const std::uint64_t limit = reply_body_limit();
              if (size > limit - std::min<std::uint64_t>(m_body_received, limit))
              {
                MCERROR("net.http", "http_stream_filter: reply body over " << limit << " bytes");
                m_state = reciev_machine_state_error;
                return false;
              }
              continue;
            }

            std::string piece{};
            if (m_len_in_remain < m_chunked_cache.size())
            {
              piece.assign(m_chunked_cache, 0, std::size_t(m_len_in_remain));
              m_chunked_cache.erase(0, std::size_t(m_len_in_remain));
              m_len_in_remain = 0;
            }
            else
            {
              piece.swap(m_chunked_cache);
              m_len_in_remain -= piece.size();
            }
            if (!count_body_bytes(piece.size()))
              return false;
            if (!m_pcontent_encoding_handler->feed(piece))
            {
              m_state = reciev_machine_state_error;
              return false;
            }
            if (!m_len_in_remain)
              m_chunked_state = http_chunked_state_chunk_head;
          }
        }

        bool get_chunk_head(std::string &buff, std::uint64_t &chunk_size, bool &is_matched)
        {
          const int result = detail::read_chunk_head(buff, chunk_size);
          is_matched = result > 0;
          return result >= 0;
        }

      private:
        //! Empties the reply record for the next reply, keeping the body's
        //! storage: a large body would otherwise be a fresh allocation each
        //! time, and each such allocation first sweeps the allocator's lists
        //! of small freed blocks. Storage past the limit is given back.
        void reset_response()
        {
          std::string body = std::move(m_response_info.body);
          m_response_info.clear();
          if (body.capacity() <= max_kept_body_storage)
          {
            body.clear();
            m_response_info.body = std::move(body);
          }
        }

        bool connect_if_needed(std::chrono::milliseconds timeout)
        {
          if (is_connected(nullptr))
            return true;
          if (!m_auto_connect)
          {
            MCWARNING("net.http", "Auto connect attempt to " << m_host_buff << ":" << m_port << " disabled");
            return false;
          }
          MCDEBUG("net.http", "Reconnecting...");
          if (!connect(timeout))
          {
            MCDEBUG("net.http", "Failed to connect to " << m_host_buff << ":" << m_port);
            return false;
          }
          return true;
        }

        net_client_type m_net_client;
        std::string m_host_buff;
        std::string m_port;
        digest_client m_auth;
        std::string m_header_cache;
        http_response_info m_response_info;
        std::uint64_t m_len_in_summary;
        std::uint64_t m_len_in_remain;
        std::shared_ptr<i_sub_handler> m_pcontent_encoding_handler;
        std::int32_t m_state;
        std::int32_t m_chunked_state;
        std::string m_chunked_cache;
        std::uint64_t m_body_received;
        bool m_auto_connect;
        bool m_request_unanswered = false;
        mutable std::recursive_mutex m_lock;
      };

      typedef http_simple_client_template<blocked_mode_client> http_simple_client;
    }
  }
}
