// HTTP Digest access authentication (MD5, qop "auth"): the client state that
// answers a node's challenges and the server-side check of the base library.
#pragma once

#include <boost/optional/optional.hpp>
#include <boost/utility/string_ref.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "net/http_base.h"
#include "wipeable_string.h"

namespace larch
{
  namespace net_utils
  {
    namespace http
    {
      struct login
      {
        login() : username(), password() {}
        login(std::string username_, wipeable_string password_)
          : username(std::move(username_)), password(std::move(password_))
        {}

        std::string username;
        wipeable_string password;
      };

      //! Client side: one login, the challenge in use and its nonce count.
      class digest_client
      {
      public:
        enum status : std::uint8_t
        {
          challenge_accepted = 0,
          credentials_rejected = 1,
          challenge_unusable = 2
        };

        struct auth_state
        {
          //! Returns the "Authorization" value, or "" when no random cnonce
          //! could be drawn.
          using generator_t = std::function<std::string(const auth_state &, boost::string_ref, boost::string_ref)>;

          explicit auth_state(login credentials_)
            : credentials(std::move(credentials_)), nonce(), opaque(), realm(), generator(), counter(0)
          {}

          login credentials;
          std::string nonce;
          std::string opaque;
          std::string realm;
          generator_t generator;
          std::uint32_t counter;
        };

        digest_client() : m_auth() {}
        explicit digest_client(boost::optional<login> user);

        bool has_login() const noexcept { return bool(m_auth); }

        //! Advances the nonce count; empty without an installed challenge.
        boost::optional<std::pair<std::string, std::string>>
        authorization_field(boost::string_ref method, boost::string_ref uri);

        //! Chooses and installs a challenge from a 401 reply.
        status on_unauthorized(const http_response_info &response);

      private:
        boost::optional<auth_state> m_auth;
      };

      //! What the server check needs of an incoming request.
      struct digest_request
      {
        boost::string_ref method;
        const fields_list &fields;
      };

      //! Server side: accepts the one configured user under realm "corvan-rpc".
      class digest_server
      {
      public:
        using random_source = std::function<void(std::size_t, std::uint8_t *)>;

        struct auth_state
        {
          auth_state(login credentials_, random_source source_)
            : credentials(std::move(credentials_)), nonce(), counter(0), source(std::move(source_))
          {}

          login credentials;
          std::string nonce;
          std::uint32_t counter;
          random_source source;
        };

        digest_server() : m_auth() {}
        digest_server(boost::optional<login> user, random_source source);

        bool has_login() const noexcept { return bool(m_auth); }

        //! Empty when the request is authorised, else the 401 reply to send.
        //! Only meaningful when has_login().
        boost::optional<http_response_info> check(const digest_request &request);

      private:
        boost::optional<auth_state> m_auth;
      };
    }
  }
}
