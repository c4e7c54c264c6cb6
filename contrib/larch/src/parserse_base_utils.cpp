/*
 * Scans JSON text piece by piece and escapes strings for writing it. Two tables built at compile
 * time drive the work: one sorts bytes into classes, the other gives the letter for an escaped
 * byte. The three matchers share one convention: they start on the token's first character, throw
 * when the token is malformed or the text ends too early, and on success leave the iterator on the
 * token's last character, so the caller has to step past it. On a throw the iterator keeps its old
 * position.
 */
#include "storages/parserse_base_utils.h"

#include <cstdint>

#include "storages/portable_storage_log.h"

namespace larch
{
namespace misc_utils
{
namespace parse
{
  namespace
  {
    // The values are separate bits because one byte can belong to several classes: 'e' is a
    // letter, a number character and a sign of a fraction, so its entry holds 4 + 8 + 16 = 28.
    enum char_class : std::uint8_t
    {
      cls_space = 1,
      cls_digit = 2,
      cls_number = 4,
      cls_fraction = 8,
      cls_letter = 16,
      cls_string_special = 32
    };

    struct class_table
    {
      std::uint8_t t[256] = {};
      constexpr class_table()
      {
        for (const char c : {'\t', '\n', '\v', '\f', '\r', ' '})
          t[static_cast<unsigned char>(c)] |= cls_space;
        for (int c = '0'; c <= '9'; ++c)
          t[c] |= cls_digit | cls_number;
        for (const char c : {'+', '-', '.', 'e', 'E'})
          t[static_cast<unsigned char>(c)] |= cls_number;
        for (const char c : {'.', 'e', 'E'})
          t[static_cast<unsigned char>(c)] |= cls_fraction;
        for (int c = 'a'; c <= 'z'; ++c)
          t[c] |= cls_letter;
        for (int c = 'A'; c <= 'Z'; ++c)
          t[c] |= cls_letter;
        t[static_cast<unsigned char>('"')] |= cls_string_special;
        t[static_cast<unsigned char>('\\')] |= cls_string_special;
      }
    };
    constexpr class_table classes{};

    // The cast to unsigned char matters: where char is signed, bytes from 0x80 up would otherwise
    // index before the start of the table.
    bool is(char c, std::uint8_t cls) noexcept
    {
      return (classes.t[static_cast<unsigned char>(c)] & cls) != 0;
    }

    int hex_value(char c) noexcept
    {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    }

    // Letter written after the backslash for the nine escaped bytes, 0 for the rest.
    struct escape_table
    {
      char t[256] = {};
      constexpr escape_table()
      {
        t[static_cast<unsigned char>('\b')] = 'b';
        t[static_cast<unsigned char>('\t')] = 't';
        t[static_cast<unsigned char>('\n')] = 'n';
        t[static_cast<unsigned char>('\v')] = 'v';
        t[static_cast<unsigned char>('\f')] = 'f';
        t[static_cast<unsigned char>('\r')] = 'r';
        t[static_cast<unsigned char>('"')] = '"';
        t[static_cast<unsigned char>('/')] = '/';
        t[static_cast<unsigned char>('\\')] = '\\';
      }
    };
    constexpr escape_table escapes{};

    char escape_letter(char c) noexcept
    {
      return escapes.t[static_cast<unsigned char>(c)];
    }
  }

  bool is_json_space(char c) noexcept { return is(c, cls_space); }
  bool is_json_letter(char c) noexcept { return is(c, cls_letter); }
  bool is_json_digit(char c) noexcept { return is(c, cls_digit); }

  std::string escape_json_string(const std::string& src)
  {
    std::string out;
    append_escaped_json_string(out, src);
    return out;
  }

  // Appends to what out already holds. Text without bytes to escape is copied in one go; otherwise
  // the clean prefix is copied whole and the loop starts at the first byte that needs a backslash.
  void append_escaped_json_string(std::string& out, const std::string& src)
  {
    std::size_t first = 0;
    while (first < src.size() && !escape_letter(src[first]))
      ++first;
    if (first == src.size())
    {
      out += src;
      return;
    }

    // Worst case: every source byte grows to two, the backslash and its letter.
    out.reserve(out.size() + src.size() * 2);
    out.append(src, 0, first);
    for (std::size_t i = first; i < src.size(); ++i)
    {
      const char letter = escape_letter(src[i]);
      if (letter)
      {
        out += '\\';
        out += letter;
      }
      else
        out += src[i];
    }
  }

  // Decodes the quoted string whose opening quote the iterator stands on into val, which is
  // cleared first and may hold a partial result after a throw. On success the iterator ends on the
  // closing quote.
  void match_string2(text_iterator& star_end_string, text_iterator buf_end, std::string& val)
  {
    val.clear();
    text_iterator it = star_end_string;
    ++it;  // opening quote
    while (it != buf_end)
    {
      // Plain characters are gathered as a run and appended together; only a quote or a backslash
      // ends the run.
      text_iterator run = it;
      while (it != buf_end && !is(*it, cls_string_special))
        ++it;
      val.append(run, it);
      if (it == buf_end)
        break;
      if (*it == '"')
      {
        star_end_string = it;
        return;
      }
      // A backslash: one escape.
      ++it;
      if (it == buf_end)
        break;
      switch (*it)
      {
      case '"': val += '"'; break;
      case '\'': val += '\''; break;
      case '/': val += '/'; break;
      case '\\': val += '\\'; break;
      case 'b': val += '\b'; break;
      case 'f': val += '\f'; break;
      case 'n': val += '\n'; break;
      case 'r': val += '\r'; break;
      case 't': val += '\t'; break;
      case 'v': val += '\v'; break;
      case 'u':
      {
        // The iterator is on the 'u', so four digits need at least five characters up to buf_end.
        // This check is what lets the loop below advance without testing for the end.
        if (buf_end - it <= 4)
          LARCH_PS_THROW_CAT("serialization", "Invalid Unicode escape sequence");
        unsigned int u = 0;
        for (int i = 0; i < 4; ++i)
        {
          const int h = hex_value(*++it);
          if (h < 0)
            LARCH_PS_THROW_CAT("serialization", "Bad Unicode encoding");
          u = (u << 4) | static_cast<unsigned int>(h);
        }
        // Each escape by itself: surrogate halves are not paired.
        if (u < 0x80)
          val += static_cast<char>(u);
        else if (u < 0x800)
        {
          val += static_cast<char>(0xC0 | (u >> 6));
          val += static_cast<char>(0x80 | (u & 0x3F));
        }
        else
        {
          val += static_cast<char>(0xE0 | (u >> 12));
          val += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
          val += static_cast<char>(0x80 | (u & 0x3F));
        }
        break;
      }
      default:
        LARCH_PS_THROW_CAT("serialization", "Invalid escape sequence in JSON string");
      }
      ++it;
    }
    LARCH_PS_THROW_CAT("serialization", "Unterminated JSON string");
  }

  // Collects the run of number characters without converting it. The flags tell the caller which
  // conversion fits: a leading minus sets is_signed_val, and a '.', 'e' or 'E' sets is_float_val,
  // so "-1e3" sets both.
  void match_number2(text_iterator& star_end_string, text_iterator buf_end, std::string_view& val,
    bool& is_float_val, bool& is_signed_val)
  {
    val = std::string_view();
    is_float_val = false;
    is_signed_val = false;
    text_iterator it = star_end_string;
    const text_iterator token_begin = it;
    if (it != buf_end && *it == '-')
    {
      is_signed_val = true;
      ++it;
      if (it == buf_end)
        LARCH_PS_THROW_CAT("serialization", "Invalid number in JSON entry");
    }
    while (it != buf_end && is(*it, cls_number))
    {
      if (is(*it, cls_fraction))
        is_float_val = true;
      ++it;
    }
    // A number must be followed by something: the text ending inside one is a truncation.
    if (it == buf_end || it == token_begin)
      LARCH_PS_THROW_CAT("serialization", "Invalid number in JSON entry");
    // The view points into the scanned text and copies nothing, so it is valid only while that
    // buffer lives unchanged.
    val = std::string_view(&*token_begin, static_cast<std::size_t>(it - token_begin));
    star_end_string = it - 1;
  }

  // Takes the longest run of ASCII letters, as a view into the text like match_number2. Which
  // words are acceptable is left to the caller, and a word that reaches buf_end is refused as cut
  // off.
  void match_word2(text_iterator& star_end_string, text_iterator buf_end, std::string_view& val)
  {
    val = std::string_view();
    text_iterator it = star_end_string;
    const text_iterator word_begin = it;
    while (it != buf_end && is(*it, cls_letter))
      ++it;
    if (it == buf_end || it == word_begin)
      LARCH_PS_THROW_CAT("serialization", "Invalid word in JSON entry");
    val = std::string_view(&*word_begin, static_cast<std::size_t>(it - word_begin));
    star_end_string = it - 1;
  }
}
}
}
