// One seed word list with its two lookup maps (whole word, unique prefix), and
// the UTF-8 routines that both the maps and the seed encoder rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "wipeable_string.h"

namespace Language
{
  // The first `count` characters of `text`. Nothing is validated: a byte of
  // the form 10xxxxxx continues the current character, any other byte starts
  // a new one.
  std::string utf8_prefix(const std::string &text, std::size_t count);
  larch::wipeable_string utf8_prefix(const larch::wipeable_string &text, std::size_t count);

  // Every character lower-cased; throws std::runtime_error "Invalid UTF-8" on
  // a stray continuation byte, a lead byte 11111xxx or a cut-off sequence.
  larch::wipeable_string utf8_lowercase(const larch::wipeable_string &text);

  // The lower-case mapping of one code point. It does not depend on the
  // process locale (see language_base.cpp).
  std::uint32_t lowercase_code_point(std::uint32_t code_point);

  // Both maps compare and hash their keys without case.
  struct word_key_hash
  {
    std::size_t operator()(const larch::wipeable_string &key) const;
  };
  struct word_key_equal
  {
    bool operator()(const larch::wipeable_string &a, const larch::wipeable_string &b) const;
  };
  using word_map = std::unordered_map<larch::wipeable_string, std::uint32_t, word_key_hash, word_key_equal>;

  // Flags of populate_maps.
  constexpr std::uint32_t short_words_allowed = 1;
  constexpr std::uint32_t duplicate_prefixes_allowed = 2;

  class Base
  {
  public:
    Base(const char *language_name, const char *english_language_name, const std::vector<std::string> &words,
         std::uint32_t prefix_length);
    virtual ~Base() = default;

    void populate_maps(std::uint32_t flags = 0);

    const std::vector<std::string> &get_word_list() const { return word_list; }
    const word_map &get_word_map() const { return word_map_; }
    const word_map &get_trimmed_word_map() const { return trimmed_word_map; }
    const std::string &get_language_name() const { return language_name; }
    const std::string &get_english_language_name() const { return english_language_name; }
    std::uint32_t get_unique_prefix_length() const { return unique_prefix_length; }

  protected:
    std::vector<std::string> word_list;
    word_map word_map_;
    word_map trimmed_word_map;
    std::string language_name;
    std::string english_language_name;
    std::uint32_t unique_prefix_length;
  };
}
