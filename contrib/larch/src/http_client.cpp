/*
 * Supplies the parsing steps for an HTTP response and the growth policy for its body.
 * parse_first_response_line cuts the status line off the text, and what remains has the form
 * parse_header_lines expects. That function files the fields in an http_header_info, and smaller
 * helpers interpret such values: length, compression, connection end and multipart boundary.
 * read_chunk_head takes chunk heads off the front of a buffer and can be called again with more
 * data when one is incomplete. Nothing is kept between calls except constant tables and compiled
 * patterns.
 */
#include "net/http_client.h"

#include <boost/regex.hpp>
#include <cstring>
#include <limits>
#include <sstream>

#include "string_tools.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "net.http"

namespace larch
{
  namespace net_utils
  {
    namespace http
    {
      namespace detail
      {
        namespace
        {
          bool is_digit(const char c) noexcept { return c >= '0' && c <= '9'; }
          bool is_blank(const char c) noexcept { return c == ' ' || c == '\t'; }
          bool is_white_space(const char c) noexcept
          {
            return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
          }
          bool is_hex_digit(const char c) noexcept
          {
            return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
          }

          bool is_token_char(const char c) noexcept
          {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c))
              return true;
            // The NUL test is needed because strchr also finds the terminator of its list.
            return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
          }

          //! Decimal digits at `pos` as a number below `limit`; false when none
          //! start there or the number reaches the limit.
          bool read_decimal(const std::string &text, std::size_t &pos, const std::uint64_t limit, std::uint64_t &value)
          {
            if (pos >= text.size() || !is_digit(text[pos]))
              return false;
            value = 0;
            while (pos < text.size() && is_digit(text[pos]))
            {
              value = value * 10 + std::uint64_t(text[pos] - '0');
              // Tested after each digit, so the value is below the limit before it is multiplied
              // again and cannot overflow with the limits used here. With a limit of 1000, 404
              // passes, while 1000 fails at its fourth digit and leaves pos there.
              if (value >= limit)
                return false;
              ++pos;
            }
            return true;
          }

          // A repeated known field replaces the earlier value. Other fields are appended in order,
          // repeats included, which lets several WWW-authenticate challenges reach
          // digest_client::on_unauthorized.
          void store_field(http_header_info &info, std::string name, std::string value)
          {
            struct known_t
            {
              const char *name;
              std::string http_header_info::*field;
            };
            static const known_t known[] = {
              {"Connection", &http_header_info::connection},
              {"Referer", &http_header_info::referer},
              {"Content-Length", &http_header_info::content_length},
              {"Content-Type", &http_header_info::content_type},
              {"Transfer-Encoding", &http_header_info::transfer_encoding},
              {"Content-Encoding", &http_header_info::content_encoding},
              {"Host", &http_header_info::host},
              {"Cookie", &http_header_info::cookie},
              {"User-Agent", &http_header_info::user_agent},
              {"Origin", &http_header_info::origin},
            };
            for (const known_t &entry : known)
            {
              if (equals_no_case(name, entry.name))
              {
                info.*entry.field = std::move(value);
                return;
              }
            }
            info.other_fields.emplace_back(std::move(name), std::move(value));
          }
        }

        bool equals_no_case(const std::string &a, const char *b)
        {
          // compare_no_case answers "do they differ".
          return !string_tools::compare_no_case(a, b);
        }

        void trim_white_space(std::string &text)
        {
          // The end is found first and bounds the second loop, so text of white space alone
          // becomes empty.
          std::size_t end = text.size();
          while (end > 0 && is_white_space(text[end - 1]))
            --end;
          std::size_t begin = 0;
          while (begin < end && is_white_space(text[begin]))
            ++begin;
          text = text.substr(begin, end - begin);
        }

        // std::string doubles whatever capacity it has. From an odd first size
        // that can end just under the body cap and double once more near it,
        // with old and new storage both filled during the copy: nearly twice
        // the cap resident. Powers of two meet the cap, itself one, exactly.
        // An announced length is taken whole when small enough, which spares
        // the copies of growing; a large one is only believed as a ceiling, so
        // that a server cannot make the client commit storage it never fills.
        void append_body_piece(std::string &body, const std::string &piece, const std::uint64_t announced)
        {
          const std::size_t needed = body.size() + piece.size();
          if (needed > body.capacity())
          {
            std::size_t capacity = needed;
            // An announced size below what is needed, 0 included, plays no part in the choice.
            if (announced >= needed && announced <= max_kept_body_storage)
              capacity = std::size_t(announced);
            else
            {
              // With 100000 bytes stored, a piece of 50000 needs 150000, which gives 262144. If
              // 200000 bytes were announced and that is above max_kept_body_storage, the result is
              // 200000.
              std::size_t power = 1;
              // The second condition stops the loop before the shift could push the bit out and
              // leave zero; the capacity then stays at the exact need.
              while (power < needed && power <= std::numeric_limits<std::size_t>::max() / 2)
                power <<= 1;
              if (power >= needed)
                capacity = power;
              if (announced >= needed && announced < capacity)
                capacity = std::size_t(announced);
            }
            // A fresh string takes exactly the capacity asked for; reserve on
            // the body itself would round up to twice its old capacity.
            std::string grown;
            grown.reserve(capacity);
            grown.append(body);
            // The old storage passes to grown and is released at the end of this block, before the
            // piece is appended.
            body.swap(grown);
          }
          body.append(piece);
        }

        // A carriage return or line feed inside a header value would end its line early. A NUL
        // counts as a break as well.
        bool has_line_break(const boost::string_ref text) noexcept
        {
          for (const char c : text)
          {
            if (c == '\r' || c == '\n' || c == '\0')
              return true;
          }
          return false;
        }

        // Removes the line from header only on success. After a failure header is unchanged, but
        // reply may already hold new version numbers. The reason text is skipped and not stored.
        bool parse_first_response_line(std::string &header, http_response_info &reply)
        {
          // Keeps both version numbers within the range of std::int32_t.
          static constexpr std::uint64_t version_limit = std::uint64_t(1) << 31;
          if (header.compare(0, 5, "HTTP/") != 0)
            return false;
          std::size_t pos = 5;
          std::uint64_t value = 0;
          if (!read_decimal(header, pos, version_limit, value) || pos >= header.size() || header[pos] != '.')
            return false;
          ++pos;
          reply.version_major = std::int32_t(value);
          if (!read_decimal(header, pos, version_limit, value))
            return false;
          if (pos >= header.size() || !is_blank(header[pos]))
            return false;
          while (pos < header.size() && is_blank(header[pos]))
            ++pos;
          reply.version_minor = std::int32_t(value);
          if (!read_decimal(header, pos, 1000, value) || value < 100)
            return false;
          // White space includes the line end here, so a line without reason text, such as
          // HTTP/1.1 200, is accepted.
          if (pos >= header.size() || !is_white_space(header[pos]))
            return false;
          reply.status_code = std::int32_t(value);
          const std::size_t line_end = header.find_first_of("\r\n", pos);
          if (line_end == std::string::npos)
            return false;
          std::size_t next = line_end + 1;
          // A lone line feed also ends the line, but a carriage return must be followed by one.
          if (header[line_end] == '\r')
          {
            if (next >= header.size() || header[next] != '\n')
              return false;
            ++next;
          }
          header.erase(0, next);
          return true;
        }

        // Succeeds at the first empty line, ignoring what follows it, or at the end of the text.
        // Fields stored before a bad line stay in out, so out is complete only when the result is
        // true.
        bool parse_header_lines(http_header_info &out, const std::string &header)
        {
          std::size_t pos = 0;
          while (pos < header.size())
          {
            const std::size_t line_end = header.find('\n', pos);
            if (line_end == std::string::npos)
              return false;
            std::size_t end = line_end;
            if (end > pos && header[end - 1] == '\r')
              --end;
            if (end == pos)
              return true;
            // A leading blank marks a folded continuation of the previous line, a form that is
            // refused.
            if (is_blank(header[pos]))
              return false;
            const std::size_t colon = header.find(':', pos);
            // The search runs over the rest of the text, so a colon at or beyond end belongs to a
            // later line and this one has none. A colon at pos means an empty name.
            if (colon == std::string::npos || colon >= end || colon == pos)
              return false;
            for (std::size_t i = pos; i < colon; ++i)
            {
              // A blank is not a token character, so a space between name and colon is refused
              // too.
              if (!is_token_char(header[i]))
                return false;
            }
            std::size_t value_begin = colon + 1;
            std::size_t value_end = end;
            while (value_begin < value_end && is_blank(header[value_begin]))
              ++value_begin;
            while (value_end > value_begin && is_blank(header[value_end - 1]))
              --value_end;
            store_field(out, header.substr(pos, colon - pos), header.substr(value_begin, value_end - value_begin));
            pos = line_end + 1;
          }
          return true;
        }

        bool parse_content_length(const std::string &text, std::uint64_t &value)
        {
          if (text.empty())
            return false;
          value = 0;
          for (const char c : text)
          {
            if (!is_digit(c))
              return false;
            const std::uint64_t digit = std::uint64_t(c - '0');
            // Asks beforehand whether value * 10 + digit still fits. At 1844674407370955161 a
            // further 5 gives exactly the 64-bit maximum and passes; for a 6 the bound drops to
            // 1844674407370955160 and the text is refused.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
              return false;
            value = value * 10 + digit;
          }
          return true;
        }

        bool content_encoding_is_compressed(const std::string &encoding)
        {
          // The lazy prefix lets the name stand anywhere in the value, so x-gzip counts too.
          static const boost::regex pattern{"^.*?((gzip)|(deflate))", boost::regex::icase | boost::regex::perl};
          boost::smatch result;
          return boost::regex_search(encoding, result, pattern, boost::match_default);
        }

        bool connection_is_close_delimited(const std::string &connection)
        {
          // Only white space may come before close: a value of keep-alive, close does not match.
          static const boost::regex pattern{"^\\s*close", boost::regex::icase | boost::regex::perl};
          boost::smatch result;
          return boost::regex_search(connection, result, pattern, boost::match_default);
        }

        bool content_type_is_multipart(const std::string &content_type, std::string &boundary)
        {
          static const boost::regex pattern{
            "^\\s*multipart/([\\w\\-]+); boundary=((\"(.*?)\")|(\\\\\"(.*?)\\\\\")|([^\\s;]*))",
            boost::regex::icase | boost::regex::perl};
          boost::smatch result;
          if (!boost::regex_search(content_type, result, pattern, boost::match_default))
            return false;
          // Group 4 is the text inside plain quotes, 6 inside backslashed quotes, and 7 the bare
          // form up to white space or a semicolon. So boundary="a b" gives a b, and boundary=abc;x
          // gives abc. The bare form may be empty, so the result can be true with an empty
          // boundary.
          if (result[4].matched)
            boundary = result[4];
          else if (result[6].matched)
            boundary = result[6];
          else if (result[7].matched)
            boundary = result[7];
          return true;
        }

        // Returns 1 for a complete head, 0 when more data is needed and -1 for a malformed one.
        // The head leaves buffer only on 1, so after 0 the caller can append data and call again.
        // size may be written in the other cases too and is meaningful only with 1.
        int read_chunk_head(std::string &buffer, std::uint64_t &size)
        {
          std::size_t digits = 0;
          std::size_t pos = 0;
          for (; pos < buffer.size(); ++pos)
          {
            const char c = buffer[pos];
            if (c == '\n')
              break;
            if (is_hex_digit(c))
              ++digits;
            else if (c != '\r' && c != ' ')
              return -1;
          }
          if (pos == buffer.size())
            return 0;

          std::istringstream stream{buffer.substr(0, digits)};
          stream >> std::hex >> size;
          // Extraction fails when there are no digits or when the number does not fit into 64
          // bits.
          if (stream.fail())
            return -1;

          std::size_t next = pos + 1;
          // Size 0 is the last chunk, and the empty line after it is taken with the head. A zero
          // with one line end asks for more data; with a second line end it is complete. A trailer
          // field in this place is an error.
          if (size == 0)
          {
            while (next < buffer.size() && buffer[next] == '\r')
              ++next;
            if (next == buffer.size())
              return 0;
            if (buffer[next] != '\n')
            {
              MERROR("http_stream_filter: Wrong last chunk terminator");
              return -1;
            }
            ++next;
          }
          buffer.erase(0, next);
          return 1;
        }
      }
    }
  }
}
