// Lexers and string escaping of the JSON form of the portable storage.
//
// The lexers take the position by reference and leave it on the last byte
// they consumed; numbers and words come back as views into the text, only
// strings are copied. Every malformed token is logged and thrown.
#pragma once

#include <string>
#include <string_view>

namespace larch
{
namespace misc_utils
{
namespace parse
{
  using text_iterator = std::string::const_iterator;

  // Escapes the nine bytes the JSON writer escapes; every other byte, control
  // bytes and non-ASCII included, is copied as it stands.
  std::string escape_json_string(const std::string& src);

  // The same escaping, appended to `out` without an intermediate copy.
  void append_escaped_json_string(std::string& out, const std::string& src);

  // On the opening double quote; leaves the position on the closing one.
  void match_string2(text_iterator& star_end_string, text_iterator buf_end, std::string& val);

  // On a minus sign or a digit; leaves the position on the token's last byte.
  void match_number2(text_iterator& star_end_string, text_iterator buf_end, std::string_view& val,
    bool& is_float_val, bool& is_signed_val);

  // On a letter; leaves the position on the word's last letter.
  void match_word2(text_iterator& star_end_string, text_iterator buf_end, std::string_view& val);

  bool is_json_space(char c) noexcept;
  bool is_json_letter(char c) noexcept;
  bool is_json_digit(char c) noexcept;
}
}
}
