// The thirteen fixed seed word tables, each of word_count UTF-8 words. They are
// composed once by scripts/wordlists/generate.py and committed; the build only
// compiles them. A seed names words by position, so no table may ever change.
#pragma once

#include <cstddef>

namespace Language
{
namespace tables
{
  constexpr std::size_t word_count = 1626;

  extern const char *const german[word_count];
  extern const char *const english[word_count];
  extern const char *const spanish[word_count];
  extern const char *const french[word_count];
  extern const char *const italian[word_count];
  extern const char *const dutch[word_count];
  extern const char *const portuguese[word_count];
  extern const char *const russian[word_count];
  extern const char *const japanese[word_count];
  extern const char *const chinese_simplified[word_count];
  extern const char *const esperanto[word_count];
  extern const char *const lojban[word_count];
  extern const char *const english_old[word_count];
}
}
