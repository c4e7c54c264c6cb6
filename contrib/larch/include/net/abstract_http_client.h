// The HTTP client interface that the invocation layer and the wallet hold,
// and its companions: the URL percent-encoding of payment-URI values.
#pragma once

#include <boost/optional/optional.hpp>
#include <boost/utility/string_ref.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_auth.h"
#include "net/http_base.h"
#include "net/net_ssl.h"

namespace larch
{
  namespace net_utils
  {
    namespace http
    {
      class abstract_http_client
      {
      public:
        abstract_http_client() = default;
        virtual ~abstract_http_client() = default;

        //! Proxies are unsupported unless a derived client says otherwise.
        virtual bool set_proxy(const std::string &address);
        virtual void set_server(std::string host, std::string port, boost::optional<login> user,
          ssl_options_t ssl_options = ssl_support_t::autodetect) = 0;
        virtual void set_auto_connect(bool auto_connect) = 0;
        virtual bool connect(std::chrono::milliseconds timeout) = 0;
        virtual bool disconnect() = 0;
        //! The one operation meant for another thread: shuts the connection
        //! for good and wakes a blocked call.
        virtual bool abort();
        virtual bool is_connected(bool *ssl = nullptr) = 0;
        //! On success *ppresponse_info points at the client's own reply
        //! record, valid until the next request.
        virtual bool invoke(const boost::string_ref uri, const boost::string_ref method,
          const boost::string_ref body, std::chrono::milliseconds timeout,
          const http_response_info **ppresponse_info = nullptr, const fields_list &additional_params = fields_list()) = 0;
        virtual bool invoke_get(const boost::string_ref uri, std::chrono::milliseconds timeout,
          const std::string &body = std::string(), const http_response_info **ppresponse_info = nullptr,
          const fields_list &additional_params = fields_list()) = 0;
        virtual bool invoke_post(const boost::string_ref uri, const std::string &body,
          std::chrono::milliseconds timeout, const http_response_info **ppresponse_info = nullptr,
          const fields_list &additional_params = fields_list()) = 0;
        //! After a failed call: true when the whole request went out and no
        //! whole reply came back (a deadline passed, the connection closed or
        //! broke, the reply was cut off or did not read), so the server may
        //! have acted on it. False when the request never went out whole (no
        //! connection, a refused connect, a failed write), after a reply of
        //! any status, and from a client that cannot tell.
        virtual bool request_unanswered() const { return false; }
        virtual std::uint64_t get_bytes_sent() const = 0;
        virtual std::uint64_t get_bytes_received() const = 0;

        //! URL form: the port defaults from an "http" or "https" scheme, and
        //! an "https" scheme makes TLS required.
        bool set_server(const std::string &address, boost::optional<login> user,
          ssl_options_t ssl_options = ssl_support_t::autodetect);
      };

      //! Makes the program's HTTP clients, so that code holding one needs to
      //! know only the abstract interface.
      class http_client_factory
      {
      public:
        virtual ~http_client_factory() = default;
        virtual std::unique_ptr<abstract_http_client> create() = 0;
      };
    }

    //! The byte's digits in `radix`, upper case, at least two.
    std::string byte_to_hex_pair(unsigned char byte, unsigned radix = 16);
    //! True for the bytes that url_encode escapes.
    bool url_escape_needed(unsigned char byte) noexcept;
    //! "%" and two upper-case hex digits.
    std::string url_escape_byte(unsigned char byte);
    //! The byte that the two hex digits spell, or "%" and both unchanged
    //! when either is no hex digit.
    std::string url_unescape_pair(const char *pair);

    //! Letters, digits and '()*-./=?_ pass; every other byte is escaped.
    std::string url_encode(const std::string &text);
    std::string url_encode_all(const std::string &text);
    //! "+" stays "+"; an incomplete or non-hex escape is kept as it is.
    std::string url_decode(const std::string &text);
  }
}
