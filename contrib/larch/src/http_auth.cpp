/*
 * Implements both ends of HTTP Digest authentication with MD5, for a single login per object. One
 * recursive-descent parser turns a header value into views of its fields, and both ends use it.
 * The client takes nonce, realm and opaque value from a 401 through on_unauthorized; from then on
 * authorization_field hashes them with the credentials and a request counter into a header. The
 * server's check returns none when a request may proceed, and otherwise a 401 with a fresh nonce.
 * Both counters restart with a new nonce, and their staying in step is what lets one nonce serve
 * several requests.
 */
#include "net/http_auth.h"

#include <array>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "memwipe.h"

namespace larch
{
  namespace net_utils
  {
    namespace http
    {
      namespace
      {
        // Goes into each challenge and into the H(A1) that check computes, so both must keep using
        // this one value. A client that hashed another realm ends up with a response that does not
        // match.
        constexpr const char server_realm[] = "corvan-rpc";
        constexpr const char unauthorized_page[] =
          "<html><head><title>Unauthorized Access</title></head><body><h1>401 Unauthorized</h1></body></html>";

        // ASCII folding only: header grammar is bytes, never locale text.
        char ascii_tolower_(const char c) noexcept
        {
          return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }

        // Tests the bytes directly, since std::isspace depends on the locale and is undefined for
        // a negative char value.
        bool is_space(const char c) noexcept
        {
          return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        }

        bool is_hex(const char c) noexcept
        {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }

        bool http_list_separator_(const char c) noexcept
        {
          return c == ',' || is_space(c);
        }

        bool equals_ascii_no_case(const boost::string_ref a, const boost::string_ref b) noexcept
        {
          // Once the sizes are equal, one index is valid for both views; two empty views count as
          // equal.
          if (a.size() != b.size())
            return false;
          for (std::size_t i = 0; i < a.size(); ++i)
          {
            if (ascii_tolower_(a[i]) != ascii_tolower_(b[i]))
              return false;
          }
          return true;
        }

        bool starts_with_ascii_no_case(const boost::string_ref text, const boost::string_ref prefix) noexcept
        {
          return text.size() >= prefix.size() && equals_ascii_no_case(text.substr(0, prefix.size()), prefix);
        }

        bool ends_with_ascii_no_case(const boost::string_ref text, const boost::string_ref suffix) noexcept
        {
          // The size test must come first: with a shorter text the subtraction would wrap to a
          // huge offset. For MD5-sess and -sess the offset is 8 - 5 = 3.
          return text.size() >= suffix.size() && equals_ascii_no_case(text.substr(text.size() - suffix.size()), suffix);
        }

        //! The fields of one Digest header value, as views into that value.
        struct auth_message
        {
          boost::string_ref algorithm;
          boost::string_ref cnonce;
          boost::string_ref nc;
          boost::string_ref nonce;
          boost::string_ref opaque;
          boost::string_ref qop;
          boost::string_ref realm;
          boost::string_ref response;
          boost::string_ref stale;
          boost::string_ref uri;
          boost::string_ref username;

          // Returns none unless the whole value fits the grammar. An empty field in the result
          // means that the parameter was absent, because each reader refuses an empty value. The
          // memory behind the argument must outlive the result.
          static boost::optional<auth_message> parse(boost::string_ref value);
        };

        //! A hand-written recursive-descent reader of the Digest grammar; it
        //! copies nothing and keeps no state between calls.
        class parser
        {
        public:
          using reader = bool (*)(const char *&, const char *, boost::string_ref *);

          // One row of the grammar. A reader moves the position and writes the field only when it
          // succeeds; when it returns false, both are as they were.
          struct symbol
          {
            // Must be lower case, since lookup folds the input but not this text.
            const char *name;
            reader read;
            boost::string_ref auth_message::*field; // null for "domain"
          };

          parser()
            : m_symbols{{
                {"algorithm", &parse_token, &auth_message::algorithm},
                {"cnonce", &parse_string, &auth_message::cnonce},
                {"domain", &parse_string, nullptr},
                {"nc", &parse_nc, &auth_message::nc},
                {"nonce", &parse_string, &auth_message::nonce},
                {"opaque", &parse_string, &auth_message::opaque},
                {"qop", &parse_token, &auth_message::qop},
                {"realm", &parse_string, &auth_message::realm},
                {"response", &parse_response, &auth_message::response},
                {"stale", &parse_token, &auth_message::stale},
                {"uri", &parse_string, &auth_message::uri},
                {"username", &parse_string, &auth_message::username},
              }}
          {}

          // Reads the scheme name, then parameters separated by commas, up to the end of the text.
          // A missing parameter list or a trailing comma fails the whole value, because a
          // parameter must follow the scheme and each comma. A repeated parameter replaces the
          // earlier value.
          boost::optional<auth_message> operator()(const boost::string_ref text) const
          {
            auth_message out{};
            const char *pos = text.data();
            const char *const end = text.data() + text.size();
            skip_space(pos, end);
            static constexpr const char scheme[] = "digest";
            for (const char *s = scheme; *s; ++s, ++pos)
            {
              if (pos == end || ascii_tolower_(*pos) != *s)
                return boost::none;
            }
            skip_space(pos, end);
            while (true)
            {
              if (!parse_parameter(pos, end, out))
                return boost::none;
              skip_space(pos, end);
              if (pos == end)
                return out;
              if (*pos != ',')
                return boost::none;
              ++pos;
              skip_space(pos, end);
            }
          }

        private:
          static void skip_space(const char *&pos, const char *const end) noexcept
          {
            while (pos != end && is_space(*pos))
              ++pos;
          }

          //! The longest table name that prefixes the input, ignoring case.
          const symbol *lookup(const char *&pos, const char *const end) const noexcept
          {
            const symbol *best = nullptr;
            std::size_t best_length = 0;
            for (const symbol &entry : m_symbols)
            {
              const std::size_t length = std::strlen(entry.name);
              // The first test lets a longer name win whatever the table order; the second keeps
              // the comparison below from reading past the end of the input.
              if (length <= best_length || std::size_t(end - pos) < length)
                continue;
              bool match = true;
              for (std::size_t i = 0; i < length && match; ++i)
                match = ascii_tolower_(pos[i]) == entry.name[i];
              if (match)
              {
                best = std::addressof(entry);
                best_length = length;
              }
            }
            // Without a match the length is still zero, so the position stays where it was.
            pos += best_length;
            return best;
          }

          // Reads a name, an equals sign and a value, with white space allowed around the sign. A
          // name that is not in the table fails the header as a whole. The equals test also
          // catches longer words: realmx matches realm and then stops at the x.
          bool parse_parameter(const char *&pos, const char *const end, auth_message &out) const
          {
            const symbol *const entry = lookup(pos, end);
            if (!entry)
              return false;
            skip_space(pos, end);
            if (pos == end || *pos != '=')
              return false;
            ++pos;
            skip_space(pos, end);
            // domain has no member in auth_message, yet its value must be read so that the
            // position lands behind it.
            boost::string_ref ignored{};
            return entry->read(pos, end, entry->field ? std::addressof(out.*(entry->field)) : std::addressof(ignored));
          }

          // Takes the text between two quotes without unescaping it, so the raw bytes, backslashes
          // included, are what later gets hashed. An empty string, a missing closing quote or a
          // byte of 128 and above is refused.
          static bool parse_string(const char *&pos, const char *const end, boost::string_ref *field)
          {
            if (pos == end || *pos != '"')
              return false;
            const char *const begin = pos + 1;
            const char *cur = begin;
            while (cur != end)
            {
              // The escaped quote is tried first, so it never ends the string.
              if (*cur == '\\' && cur + 1 != end && cur[1] == '"')
                cur += 2;
              else if (*cur == '"')
                break;
              else if (static_cast<unsigned char>(*cur) >= 128)
                return false;
              else
                ++cur;
            }
            if (cur == end || cur == begin)
              return false;
            *field = boost::string_ref{begin, std::size_t(cur - begin)};
            pos = cur + 1;
            return true;
          }

          static bool is_token_char(const char c) noexcept
          {
            const unsigned char byte = static_cast<unsigned char>(c);
            // The range leaves out space, controls and DEL. It also leaves out NUL, which strchr
            // would otherwise find as the terminator of its list.
            return byte >= 33 && byte <= 126 && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
          }

          static bool parse_token(const char *&pos, const char *const end, boost::string_ref *field)
          {
            if (pos != end && *pos == '"')
              return parse_string(pos, end, field);
            const char *cur = pos;
            while (cur != end && is_token_char(*cur))
              ++cur;
            // An empty token ends in failure: the position is not at a quote here, so parse_string
            // returns false.
            if (cur == pos)
              return parse_string(pos, end, field);
            *field = boost::string_ref{pos, std::size_t(cur - pos)};
            pos = cur;
            return true;
          }

          // The count is eight hex digits without quotes. A ninth digit is left unread and then
          // fails the caller, which expects a comma or the end.
          static bool parse_nc(const char *&pos, const char *const end, boost::string_ref *field)
          {
            if (end - pos < 8)
              return false;
            for (unsigned i = 0; i < 8; ++i)
            {
              if (!is_hex(pos[i]))
                return false;
            }
            *field = boost::string_ref{pos, 8};
            pos += 8;
            return true;
          }

          // Consumes hex digits in pairs, so an odd number leaves a digit where the closing quote
          // has to be, and the value is refused. The total length is not fixed here; check asks
          // for the 32 digits of an MD5.
          static bool parse_response(const char *&pos, const char *const end, boost::string_ref *field)
          {
            if (pos == end || *pos != '"')
              return false;
            const char *const begin = pos + 1;
            const char *cur = begin;
            while (end - cur >= 2 && is_hex(cur[0]) && is_hex(cur[1]))
              cur += 2;
            if (cur == begin || cur == end || *cur != '"')
              return false;
            *field = boost::string_ref{begin, std::size_t(cur - begin)};
            pos = cur + 1;
            return true;
          }

          // The size has to match the rows in the constructor. With fewer rows the remaining
          // entries would have null names, which lookup passes to strlen.
          std::array<symbol, 12> m_symbols;
        };

        boost::optional<auth_message> auth_message::parse(const boost::string_ref value)
        {
          // Built once per process, under the language's one-time initialisation.
          static const parser grammar{};
          return grammar(value);
        }

        //! Lower-case hex MD5 over the pieces in order.
        struct md5_
        {
          static constexpr const char *name = "MD5";

          // Feeds the pieces to one running hash, so they are not joined into a temporary string
          // that would hold the password. The result is 32 characters, or an empty string if a
          // step failed.
          template<typename... T>
          static std::string digest(const T &...pieces)
          {
            std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
            std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
            unsigned int length = 0;
            // Each step runs only if those before it succeeded, and the unique_ptr frees the
            // context on either return.
            bool ok = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
            const boost::string_ref views[] = {boost::string_ref{pieces.data(), pieces.size()}...};
            for (const boost::string_ref &view : views)
              ok = ok && EVP_DigestUpdate(context.get(), view.data(), view.size()) == 1;
            ok = ok && EVP_DigestFinal_ex(context.get(), hash.data(), &length) == 1;
            std::string out{};
            if (!ok)
              return out;
            static constexpr const char hex[] = "0123456789abcdef";
            out.reserve(length * 2);
            for (unsigned i = 0; i < length; ++i)
            {
              // The high half of the byte comes first: 0x5c becomes 5 and then c.
              out += hex[hash[i] >> 4];
              out += hex[hash[i] & 0x0f];
            }
            // The raw bytes may be H(A1), so they are cleared as soon as the text form exists.
            memwipe(hash.data(), hash.size());
            return out;
          }
        };

        //! H(A1) stands in for the password: wipe it once used.
        struct wiped_text
        {
          std::string text;
          // Wipes whatever string the object holds at the end of its scope, which the swap in
          // check relies on.
          ~wiped_text()
          {
            if (!text.empty())
              memwipe(&text[0], text.size());
          }
        };

        std::string base64_of(const std::uint8_t *bytes, const std::size_t count)
        {
          // Base64 makes four characters of each started group of three bytes, and EVP_EncodeBlock
          // adds a NUL, hence the extra byte. For the 16 bytes used here that is 4 * 6 + 1 = 25,
          // cut to 24 below.
          std::string out(4 * ((count + 2) / 3) + 1, '\0');
          const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), bytes, int(count));
          out.resize(written > 0 ? std::size_t(written) : 0);
          return out;
        }

        // Eight digits are the width parse_nc demands. The loop goes from the top four bits down:
        // for a counter of 26, i = 1 writes 1 at index 6 and i = 0 writes a at index 7, giving
        // 0000001a.
        std::string nc_text(const std::uint32_t counter)
        {
          static constexpr const char hex[] = "0123456789abcdef";
          std::string out(8, '0');
          for (int i = 7; i >= 0; --i)
            out[std::size_t(7 - i)] = hex[(counter >> (4 * i)) & 0x0f];
          return out;
        }

        // Adds the value without escaping. The nonce, realm and opaque value of a server were
        // stored with their escapes intact, so they go back as received.
        void append_quoted(std::string &out, const char *name, const boost::string_ref value)
        {
          out.append(name).append("=\"").append(value.data(), value.size()).append("\"");
        }

        template<typename digest_t>
        struct auth_algorithm
        {
          // Builds the value of one Authorization header. The counter must already have been
          // advanced, which authorization_field does, so the first header under a nonce carries
          // nc=00000001. If no random bytes can be had for the cnonce, the result is an empty
          // string.
          std::string operator()(const digest_client::auth_state &state, const boost::string_ref method,
            const boost::string_ref uri) const
          {
            const std::string nc = nc_text(state.counter);
            std::array<std::uint8_t, 16> random{};
            if (RAND_bytes(random.data(), int(random.size())) != 1)
              return {};
            const std::string cnonce = base64_of(random.data(), random.size());

            const std::string ha2 = digest_t::digest(method, boost::string_ref{":"}, uri);
            const wiped_text ha1{digest_t::digest(state.credentials.username, boost::string_ref{":"}, state.realm,
              boost::string_ref{":"}, state.credentials.password)};
            // Covers the same nc, cnonce and qop text that the header carries below, because the
            // server recomputes the hash from those fields. Changing one place without the other
            // makes the responses fail.
            const std::string response = digest_t::digest(ha1.text, boost::string_ref{":"}, state.nonce,
              boost::string_ref{":"}, nc, boost::string_ref{":"}, cnonce, boost::string_ref{":auth:"}, ha2);

            std::string out{};
            out.reserve(512);
            out.append("Digest algorithm=").append(digest_t::name);
            out.append(",");
            append_quoted(out, "nonce", state.nonce);
            out.append(",");
            append_quoted(out, "realm", state.realm);
            out.append(",");
            append_quoted(out, "response", response);
            out.append(",");
            append_quoted(out, "uri", uri);
            out.append(",");
            append_quoted(out, "username", state.credentials.username);
            if (!state.opaque.empty())
            {
              out.append(",");
              append_quoted(out, "opaque", state.opaque);
            }
            out.append(",qop=auth,nc=").append(nc).append(",");
            append_quoted(out, "cnonce", cnonce);
            return out;
          }
        };

        // Splits the list at commas and white space and compares whole items, so auth,auth-int
        // qualifies but auth-int alone does not. An empty list gives false, which makes a
        // challenge without qop unusable for the client.
        bool offers_auth_qop(const boost::string_ref qop) noexcept
        {
          std::size_t pos = 0;
          while (pos < qop.size())
          {
            while (pos < qop.size() && http_list_separator_(qop[pos]))
              ++pos;
            std::size_t end = pos;
            while (end < qop.size() && !http_list_separator_(qop[end]))
              ++end;
            if (end > pos && equals_ascii_no_case(qop.substr(pos, end - pos), "auth"))
              return true;
            pos = end;
          }
          return false;
        }

        // A challenge that names no algorithm counts as MD5. MD5-sess is passed over, as the
        // generator computes only the plain form.
        bool is_usable_challenge(const auth_message &message) noexcept
        {
          return (message.algorithm.empty() || equals_ascii_no_case(message.algorithm, md5_::name)) &&
            offers_auth_qop(message.qop);
        }

        std::string to_string(const boost::string_ref view)
        {
          return std::string{view.data(), view.size()};
        }

        std::string challenge_value(const boost::string_ref algorithm, const std::string &nonce, const bool stale)
        {
          std::string out{"Digest qop=\"auth\",algorithm="};
          out.append(algorithm.data(), algorithm.size()).append(",");
          append_quoted(out, "realm", server_realm);
          out.append(",");
          append_quoted(out, "nonce", nonce);
          out.append(",stale=").append(stale ? "true" : "false");
          return out;
        }

        // Sixteen hex digits are the most that fit into 64 bits, so longer text is refused instead
        // of wrapping. For 0000001a the value stays 0 through the zeros, becomes 1 and then 1 * 16
        // + 10 = 26.
        bool hex_value(const boost::string_ref text, std::uint64_t &value) noexcept
        {
          if (text.empty() || text.size() > 16)
            return false;
          value = 0;
          for (const char c : text)
          {
            const char lower = ascii_tolower_(c);
            std::uint64_t digit = 0;
            if (lower >= '0' && lower <= '9')
              digit = std::uint64_t(lower - '0');
            else if (lower >= 'a' && lower <= 'f')
              digit = std::uint64_t(lower - 'a' + 10);
            else
              return false;
            value = value * 16 + digit;
          }
          return true;
        }
      }

      // Without a login the object stays inert: authorization_field gives none and on_unauthorized
      // reports rejected credentials.
      digest_client::digest_client(boost::optional<login> user) : m_auth()
      {
        if (user)
          m_auth.emplace(std::move(*user));
      }

      boost::optional<std::pair<std::string, std::string>>
      digest_client::authorization_field(const boost::string_ref method, const boost::string_ref uri)
      {
        if (!m_auth || !m_auth->generator)
          return boost::none;
        // Advances before hashing, so the counts under one nonce run 1, 2, 3. A header that is
        // built but not sent still uses up a number, which can make digest_server find a gap and
        // answer with a stale challenge.
        ++m_auth->counter;
        return std::make_pair(std::string{"Authorization"}, m_auth->generator(*m_auth, method, uri));
      }

      digest_client::status digest_client::on_unauthorized(const http_response_info &response)
      {
        if (!m_auth)
          return credentials_rejected;
        // Kept from before the reset below, because the final return value depends on it too.
        const std::uint32_t previous_count = m_auth->counter;

        auth_message chosen{};
        bool found = false;
        for (const auto &field : response.header.other_fields)
        {
          if (!equals_ascii_no_case(field.first, "WWW-authenticate"))
            continue;
          const boost::optional<auth_message> parsed = auth_message::parse(field.second);
          // The first usable challenge wins; later ones are parsed but ignored.
          if (!parsed || !is_usable_challenge(*parsed) || found)
            continue;
          // Copies only views into the response; to_string below makes the copies that outlive it.
          chosen = *parsed;
          found = true;
        }

        // A first 401 arrives with a count of 0, and its challenge is taken whatever stale says.
        // Once a header was built the count is at least 1, and a further 401 means a wrong login
        // unless it says stale=true. The rejected state keeps its count, so a later challenge
        // without stale is rejected again.
        if (previous_count != 0 && (!found || !equals_ascii_no_case(chosen.stale, "true")))
        {
          m_auth->nonce.clear();
          m_auth->opaque.clear();
          m_auth->realm.clear();
          m_auth->generator = nullptr;
        }
        else if (found)
        {
          m_auth->nonce = to_string(chosen.nonce);
          m_auth->opaque = to_string(chosen.opaque);
          m_auth->realm = to_string(chosen.realm);
          m_auth->generator = auth_algorithm<md5_>{};
        }
        else
        {
          m_auth->nonce.clear();
          m_auth->opaque.clear();
          m_auth->realm.clear();
          m_auth->generator = nullptr;
        }

        if (m_auth->generator)
        {
          m_auth->counter = 0;
          return challenge_accepted;
        }
        return previous_count != 0 ? credentials_rejected : challenge_unusable;
      }

      // Without a login, check lets every request through.
      digest_server::digest_server(boost::optional<login> user, random_source source) : m_auth()
      {
        if (user)
          m_auth.emplace(std::move(*user), std::move(source));
      }

      boost::optional<http_response_info> digest_server::check(const digest_request &request)
      {
        if (!m_auth)
          return boost::none;
        auth_state &state = *m_auth;

        // Answers the request with fresh challenges; the old nonce dies here.
        const auto challenge = [&state](const bool stale) {
          // Restarts the count with the nonce, so the next request that carries an Authorization
          // field is number 1.
          state.counter = 0;
          std::array<std::uint8_t, 16> random{};
          state.source(random.size(), random.data());
          state.nonce = base64_of(random.data(), random.size());

          http_response_info reply{};
          reply.status_code = 401;
          reply.status_text = "Unauthorized";
          reply.mime_type = "text/html";
          reply.body = unauthorized_page;
          reply.extra_fields.emplace_back("WWW-authenticate", challenge_value("MD5", state.nonce, stale));
          // Offers the same nonce under a second algorithm; check accepts an answer to either.
          reply.extra_fields.emplace_back("WWW-authenticate", challenge_value("MD5-sess", state.nonce, stale));
          return boost::optional<http_response_info>{std::move(reply)};
        };

        const std::string *authorization = nullptr;
        for (const auto &field : request.fields)
        {
          if (equals_ascii_no_case(field.first, "Authorization"))
          {
            authorization = std::addressof(field.second);
            break;
          }
        }
        if (!authorization)
          return challenge(false);

        // Counted before the header is examined. A refusal sets the count back to 0, so further
        // down it is the number of requests accepted since the last challenge, plus this one.
        ++state.counter;
        const boost::optional<auth_message> message = auth_message::parse(*authorization);
        if (!message)
          return challenge(false);
        if (message->username != boost::string_ref{state.credentials.username})
          return challenge(false);
        if (!message->algorithm.empty() && !starts_with_ascii_no_case(message->algorithm, "MD5"))
          return challenge(false);

        wiped_text ha1{md5_::digest(state.credentials.username, boost::string_ref{":"}, boost::string_ref{server_realm},
          boost::string_ref{":"}, state.credentials.password)};
        if (ends_with_ascii_no_case(message->algorithm, "-sess"))
        {
          // The session form hashes H(A1) again with both nonces. After the swap, sess holds the
          // plain H(A1) and wipes it at the end of this block.
          wiped_text sess{md5_::digest(ha1.text, boost::string_ref{":"}, message->nonce, boost::string_ref{":"}, message->cnonce)};
          std::swap(ha1.text, sess.text);
        }
        const std::string ha2 = md5_::digest(request.method, boost::string_ref{":"}, message->uri);

        std::string expected{};
        // Without qop the hash has no count and no cnonce, and such a request can pass only as the
        // first one under its nonce. With qop, the text is hashed as the client wrote it, since
        // its letter case changes the result.
        if (message->qop.empty())
          expected = md5_::digest(ha1.text, boost::string_ref{":"}, message->nonce, boost::string_ref{":"}, ha2);
        else if (equals_ascii_no_case(message->qop, "auth"))
          expected = md5_::digest(ha1.text, boost::string_ref{":"}, message->nonce, boost::string_ref{":"}, message->nc,
            boost::string_ref{":"}, message->cnonce, boost::string_ref{":"}, message->qop, boost::string_ref{":"}, ha2);
        else
          return challenge(false);

        // Turns away the other lengths that parse_response allows. If hashing failed, expected is
        // empty and cannot equal 32 digits.
        if (message->response.size() != 32 || !equals_ascii_no_case(message->response, expected))
          return challenge(false);

        // Must follow the response test, so that stale=true goes only to a client that proved it
        // knows the password and may retry without asking its user. The hash above used the nonce
        // from the header, which is how an answer to an old nonce gets this far. An empty stored
        // nonce is tested separately, because a header without a nonce would compare equal to it.
        if (state.nonce.empty() || message->nonce != boost::string_ref{state.nonce})
          return challenge(true);
        if (state.counter == 1)
          return boost::none;
        std::uint64_t nc = 0;
        // The second request under a nonce must carry nc=00000002, the third 00000003. A repeated
        // or skipped number leads to a stale challenge.
        if (!message->qop.empty() && hex_value(message->nc, nc) && nc == state.counter)
          return boost::none;
        return challenge(true);
      }
    }
  }
}
