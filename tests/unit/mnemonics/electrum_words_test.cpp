/*
 * Checks the conversion between key bytes and seed words, in both directions, for the twelve
 * offered languages and for the old English list, which can be read but not written. Four bytes,
 * low byte first, become three words, and a checksum word that repeats one of the data words
 * closes the seed. The helpers go from key to seed through seed_for and back through read_key,
 * which reduces the outcome to a language name and raw bytes that tests compare as plain strings.
 * Several tests take their expected values from index arithmetic or a CRC worked out here, so that
 * a mistake shared by encoder and decoder still shows. Where a refusal returns just false,
 * captured log records tell the reasons apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cryptonote_basic/log_capture.h"
#include "mnemonics/electrum-words.h"
#include "mnemonics/languages.h"

namespace
{
namespace electrum_words_test
{
namespace
{
  using larch::wipeable_string;
  namespace ew = crypto::ElectrumWords;

  std::string str(const wipeable_string &w) { return std::string(w.data(), w.size()); }

  std::vector<std::string> split(const std::string &s)
  {
    std::vector<wipeable_string> fields;
    wipeable_string(s).split(fields);
    std::vector<std::string> out;
    for (const wipeable_string &f : fields)
      out.push_back(str(f));
    return out;
  }

  std::string join(const std::vector<std::string> &words)
  {
    std::string out;
    for (const std::string &w : words)
      out += (out.empty() ? "" : " ") + w;
    return out;
  }

  // Three bytes is the longest form written, so cp must stay below 0x10000; a larger value would
  // spill into the marker bits of the lead byte. For example 0x65e5 gives e6 97 a5.
  void append_utf8(std::string &out, std::uint32_t cp)
  {
    if (cp < 0x80)
      out += static_cast<char>(cp);
    else if (cp < 0x800)
    {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    else
    {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Capitals for every letter that has one, found by inverting the lower-case
  // mapping (the tables hold BMP text only).
  std::string upper(const std::string &word)
  {
    static const std::map<std::uint32_t, std::uint32_t> to_upper = [] {
      std::map<std::uint32_t, std::uint32_t> m;
      // Going upwards, the first capital that maps to a letter keeps it, because a later one finds
      // the letter already in the map. The map is built once, on the first call.
      for (std::uint32_t cp = 0x41; cp < 0x2000; ++cp)
      {
        const std::uint32_t lower = Language::lowercase_code_point(cp);
        if (lower != cp && !m.count(lower) && cp != 0x130)
          m[lower] = cp;
      }
      return m;
    }();
    std::string out;
    for (std::size_t i = 0; i < word.size();)
    {
      const unsigned char c = static_cast<unsigned char>(word[i]);
      // The lead byte alone gives the length, so the word must be well-formed UTF-8 without
      // four-byte sequences. For c3 a9 the length is 2, and (0x03 << 6) | 0x29 gives code point
      // 0xe9.
      const std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : 3;
      std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : c & 0x0f;
      for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(word[i + k]) & 0x3f);
      // Code points without an entry, such as digits, scripts without case and letters that are
      // capitals already, pass through unchanged.
      const auto it = to_upper.find(cp);
      append_utf8(out, it == to_upper.end() ? cp : it->second);
      i += len;
    }
    return out;
  }

  // The copy takes sizeof(key) bytes whatever the length of the string, so `bytes` must hold at
  // least that many.
  crypto::secret_key key_of(const std::string &bytes)
  {
    crypto::secret_key key;
    std::memcpy(reinterpret_cast<unsigned char *>(&key), bytes.data(), sizeof(key));
    return key;
  }

  std::string bytes_of(const crypto::secret_key &key) { return std::string(reinterpret_cast<const char *>(&key), 32); }

  std::string seed_for(const std::string &bytes, const std::string &language)
  {
    wipeable_string words;
    // A non-void function can't use ASSERT_TRUE, so a failed conversion is recorded and the
    // function still returns, with whatever `words` holds. Callers that index into the result
    // therefore need to check the word count first.
    EXPECT_TRUE(ew::bytes_to_words(bytes.data(), bytes.size(), words, language)) << language;
    return str(words);
  }

  // Reads `seed` as a 32-byte key; the language found, or "" on failure.
  std::string read_key(const std::string &seed, std::string &bytes)
  {
    crypto::secret_key key;
    std::string language;
    // On failure `bytes` keeps its former content, so a caller has to look at the returned
    // language before relying on it.
    if (!ew::words_to_bytes(wipeable_string(seed), key, language))
      return "";
    bytes = bytes_of(key);
    return language;
  }

  const std::vector<std::string> &english() { return Language::English::instance()->get_word_list(); }

  // An English seed of a patterned key, the same seed with a checksum word of
  // another prefix, and its 24 data words cut to their prefixes.
  struct english_seed
  {
    std::string key;
    std::vector<std::string> words, wrong_checksum, cut24;
  };

  english_seed english_seed_of(unsigned factor, unsigned offset)
  {
    english_seed s;
    s.key.assign(32, '\0');
    // The cast keeps the low eight bits, so the pattern wraps: with factor 37 and offset 1 the
    // bytes run 1, 38, 75 and so on, and byte 7 is 260 - 256 = 4.
    for (std::size_t i = 0; i < s.key.size(); ++i)
      s.key[i] = static_cast<char>(i * factor + offset);
    s.words = split(seed_for(s.key, "English"));
    s.wrong_checksum = s.words;
    // The code below indexes words[24]. Returning early leaves the wrong count in `words`, where
    // the calling test's ASSERT_EQ reports it instead of the helper reading out of range.
    if (s.words.size() != 25)
      return s;
    // The last word starts out equal to the right one, so at least one replacement is made. The
    // list is then walked from its start until a word with a different three-character prefix
    // turns up; a word sharing the prefix would not do, since a checksum word is also accepted
    // when cut to it.
    for (std::size_t i = 0; Language::utf8_prefix(s.wrong_checksum.back(), 3) == Language::utf8_prefix(s.words[24], 3); ++i)
      s.wrong_checksum.back() = english()[i];
    for (std::size_t i = 0; i < 24; ++i)
      s.cut24.push_back(Language::utf8_prefix(s.words[i], 3));
    return s;
  }

  // CRC-32 of zlib and IEEE 802.3, bit by bit, independent of the library the
  // encoder uses.
  std::uint32_t crc32(const std::string &data)
  {
    std::uint32_t crc = 0xffffffffu;
    // Reading the characters as unsigned keeps bytes from 0x80 up from being sign-extended into
    // the high bits of the CRC.
    for (unsigned char c : data)
    {
      crc ^= c;
      // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is applied just for set bits, without a branch.
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
  }

  std::string lower(const std::string &word) { return str(Language::utf8_lowercase(word)); }

  // EnglishOld is left out on purpose of this lookup, which covers the languages a seed can be
  // written in. An unknown name gives nullptr, so callers assert on the result before using it.
  const Language::Base *offered(const std::string &name)
  {
    const Language::Base *const all[] = {
      Language::German::instance(),     Language::English::instance(),   Language::Spanish::instance(),
      Language::French::instance(),     Language::Italian::instance(),   Language::Dutch::instance(),
      Language::Portuguese::instance(), Language::Russian::instance(),   Language::Japanese::instance(),
      Language::Chinese_Simplified::instance(), Language::Esperanto::instance(), Language::Lojban::instance()};
    for (const Language::Base *l : all)
      if (l->get_language_name() == name)
        return l;
    return nullptr;
  }
}

TEST(seed_words, all_zero_key_is_the_first_english_word_25_times)
{
  const std::string seed = seed_for(std::string(32, '\0'), "English");
  // The 25th word follows from the other 24: the checksum repeats a data word, and here the data
  // words are the same.
  EXPECT_EQ(join(std::vector<std::string>(25, "abbey")), seed);
}

TEST(seed_words, group_values_give_their_indices_and_back)
{
  struct case_t
  {
    std::uint32_t value;
    std::uint32_t w1, w2, w3;
  };
  // With n = 1626 the indices are w1 = x % n, w2 = (x / n + w1) % n and w3 = (x / n / n + w2) % n.
  // The values sit where a digit rolls over: 1625 gives 1625 three times, 1626 gives 0, 1, 1, and
  // 2643876, which is n * n, gives 0, 0, 1. The largest 32-bit value gives 489, then (2641431 +
  // 489) % n = 1296, then (1624 + 1296) % n = 1294.
  const case_t cases[] = {
    {0, 0, 0, 0}, {1, 1, 1, 1}, {1626, 0, 1, 1}, {2643876, 0, 0, 1}, {4294967295u, 489, 1296, 1294}, {1625, 1625, 1625, 1625},
  };
  for (const case_t &c : cases)
  {
    // Low byte first, whatever the byte order of the machine running the test. Four bytes give
    // three data words and the checksum word, hence the four words expected below.
    const char bytes[4] = {char(c.value), char(c.value >> 8), char(c.value >> 16), char(c.value >> 24)};
    const std::vector<std::string> words = split(seed_for(std::string(bytes, 4), "English"));
    ASSERT_EQ(4u, words.size());
    EXPECT_EQ(english()[c.w1], words[0]) << c.value;
    EXPECT_EQ(english()[c.w2], words[1]) << c.value;
    EXPECT_EQ(english()[c.w3], words[2]) << c.value;

    // Back, with the checksum word and without it.
    for (std::size_t count : {4, 3})
    {
      wipeable_string out;
      std::string language;
      const std::vector<std::string> typed(words.begin(), words.begin() + count);
      ASSERT_TRUE(ew::words_to_bytes(wipeable_string(join(typed)), out, 4, false, language)) << c.value;
      EXPECT_EQ(std::string(bytes, 4), str(out)) << c.value;
      EXPECT_EQ("English", language);
    }
  }
}

TEST(seed_words, triples_that_stand_for_no_value_are_rejected)
{
  wipeable_string out;
  std::string language;
  // Indices 0, 0, 1625 decode to 1625 * 1626 * 1626 = 4296298500, which is above 4294967295. Three
  // words have slightly more combinations than 32 bits have values, so the decoder must refuse the
  // surplus rather than let it wrap to another key.
  const std::string seed = english()[0] + " " + english()[0] + " " + english()[1625];
  EXPECT_FALSE(ew::words_to_bytes(wipeable_string(seed), out, 4, false, language));
}

// A refused seed gives only false; the logged reason is what tells the cases
// apart, so each case checks its own text.
TEST(seed_words, refusals_log_their_reason)
{
  const english_seed seed = english_seed_of(37, 1);
  ASSERT_EQ(25u, seed.words.size());
  const std::vector<std::string> &words = seed.words, &wrong_checksum = seed.wrong_checksum, &cut24 = seed.cut24;

  struct case_t
  {
    const char *what;
    std::string seed;
    std::size_t length; // of the byte form; 0 for the key form, which adds its own line
    std::string reason;
  };
  const case_t cases[] = {
    {"triple standing for no value", english()[0] + " " + english()[0] + " " + english()[1625], 4,
     "Invalid seed: mumble mumble"},
    {"wrong checksum word", join(wrong_checksum), 32, "Invalid seed: invalid checksum"},
    {"13 words", join(std::vector<std::string>(words.begin(), words.begin() + 13)), 32,
     "Invalid seed: unexpected number of words"},
    {"24 cut words", join(cut24), 32, "Invalid seed: language not found"},
    {"byte count not a multiple of 4", join(words), 6, "Invalid seed: not a multiple of 4"},
    {"key form over a wrong checksum", join(wrong_checksum), 0, "Invalid seed: failed to convert words to bytes"},
  };
  for (const case_t &c : cases)
  {
    // A fresh capture for each case keeps one case's records out of the next. The mnemonic
    // category has to be at INFO because "No match found" is logged at that level; at WARNING the
    // none_of check below would pass without proving anything.
    log_capture::scope logs("*:WARNING,mnemonic:INFO");
    wipeable_string out;
    crypto::secret_key secret;
    std::string language;
    const bool ok = c.length == 0 ? ew::words_to_bytes(wipeable_string(c.seed), secret, language)
                                  : ew::words_to_bytes(wipeable_string(c.seed), out, c.length, true, language);
    EXPECT_FALSE(ok) << c.what;
    const std::vector<log_capture::record_t> got = logs.take();
    // Searching the records, rather than comparing a single one, allows for further lines: the key
    // form logs its own message after the byte form has given its reason.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const log_capture::record_t &r) {
      return r.category == "mnemonic" && r.level == el::Level::Error && r.message == c.reason;
    })) << c.what;
    if (c.reason == "Invalid seed: unexpected number of words")
    {
      EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](const log_capture::record_t &r) {
        return r.message == "No match found";
      })) << "the count is refused before any language is tried";
    }
  }
}

TEST(seed_words, every_offered_language_round_trips_typed_in_any_case_and_by_prefix)
{
  const std::uint64_t rng_seed = 0x5eedc0de;
  // The fixed seed makes the keys the same on each run and platform, since the standard defines
  // the output of mt19937_64. The trace below names language and round, so a failure can be
  // repeated.
  std::mt19937_64 rng(rng_seed);
  std::vector<std::string> languages;
  ew::get_language_list(languages);
  ASSERT_EQ(12u, languages.size());
  for (const std::string &language : languages)
  {
    for (int round = 0; round < 4; ++round)
    {
      std::string key(32, '\0');
      for (char &c : key)
        c = static_cast<char>(rng());
      SCOPED_TRACE(language + ", rng seed " + std::to_string(rng_seed) + ", round " + std::to_string(round));

      const std::vector<std::string> words = split(seed_for(key, language));
      // 32 bytes are eight groups of four, so 8 * 3 = 24 data words plus the checksum word.
      ASSERT_EQ(25u, words.size());
      const Language::Base *base = offered(language);
      ASSERT_NE(nullptr, base);
      std::vector<std::string> capitals, cut, cut_capitals;
      for (const std::string &w : words)
      {
        capitals.push_back(upper(w));
        // Prefixes are counted in characters, not bytes, and their number differs by language, so
        // it comes from the list itself. The cut is made on the list's spelling before capitals
        // are applied.
        cut.push_back(Language::utf8_prefix(w, base->get_unique_prefix_length()));
        cut_capitals.push_back(upper(cut.back()));
      }
      for (const std::vector<std::string> &typed : {words, capitals, cut, cut_capitals})
      {
        std::string bytes;
        EXPECT_EQ(language, read_key(join(typed), bytes)) << join(typed);
        EXPECT_EQ(key, bytes) << join(typed);
      }
      // Without the checksum word the whole words still read.
      std::string bytes;
      // Just the whole words are tried without a checksum. Words cut to their prefixes need it: 24
      // cut words are refused, as word_counts_and_forms_accepted_for_a_key checks.
      EXPECT_EQ(language, read_key(join(std::vector<std::string>(words.begin(), words.end() - 1)), bytes));
      EXPECT_EQ(key, bytes);
    }
  }
}

TEST(seed_words, checksum_word_is_checked)
{
  std::string key(32, '\0');
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<char>(i * 37 + 1);
  std::vector<std::string> words = split(seed_for(key, "English"));
  ASSERT_EQ(25u, words.size());
  // The checksum word repeats one of the data words.
  EXPECT_NE(words.begin() + 24, std::find(words.begin(), words.begin() + 24, words[24]));

  // Any English word but the right one fails; the language still reads English.
  for (const std::string &other : {english()[0], english()[1], english()[800], english()[1625]})
  {
    // A candidate with the same three-character prefix as the right word does not count as wrong,
    // so it is passed over.
    if (Language::utf8_prefix(other, 3) == Language::utf8_prefix(words[24], 3))
      continue;
    std::vector<std::string> wrong = words;
    wrong.back() = other;
    wipeable_string out;
    std::string language;
    EXPECT_FALSE(ew::words_to_bytes(wipeable_string(join(wrong)), out, 32, true, language)) << other;
    // The language is filled in even though the call fails, so a set language is no sign of
    // success; the return value has to be checked.
    EXPECT_EQ("English", language);
  }
}

TEST(seed_words, checksum_word_is_the_data_word_picked_by_the_crc_of_the_prefixes)
{
  EXPECT_EQ(0xcbf43926u, crc32("123456789")); // the check value of this CRC
  const std::uint64_t rng_seed = 0xc4c32;
  std::mt19937_64 rng(rng_seed);
  std::vector<std::string> languages;
  ew::get_language_list(languages);
  for (const std::string &language : languages)
  {
    const Language::Base *base = offered(language);
    ASSERT_NE(nullptr, base);
    for (int round = 0; round < 3; ++round)
    {
      SCOPED_TRACE(language + ", rng seed " + std::to_string(rng_seed) + ", round " + std::to_string(round));
      std::string key(32, '\0');
      for (char &c : key)
        c = static_cast<char>(rng());
      const std::vector<std::string> words = split(seed_for(key, language));
      ASSERT_EQ(25u, words.size());
      // The CRC runs over the list's own spelling of each prefix.
      std::string prefixes;
      // The prefixes are joined without separators and the checksum word itself stays out of the
      // sum.
      for (std::size_t i = 0; i < 24; ++i)
        prefixes += Language::utf8_prefix(words[i], base->get_unique_prefix_length());
      // The remainder picks the position of the word to repeat. A CRC of 0xcbf43926, or
      // 3421780262, leaves 14 modulo 24 and would repeat words[14].
      EXPECT_EQ(words[crc32(prefixes) % 24], words[24]);

      // Typed all in lower case (German words lose their capitals), the
      // checksum still holds.
      std::vector<std::string> lowered;
      for (const std::string &w : words)
        lowered.push_back(lower(w));
      std::string bytes;
      EXPECT_EQ(language, read_key(join(lowered), bytes));
      EXPECT_EQ(key, bytes);
    }
  }
}

TEST(seed_words, matching_logs_how_the_language_was_found)
{
  const english_seed seed = english_seed_of(11, 5);
  ASSERT_EQ(25u, seed.words.size());
  const std::vector<std::string> &words = seed.words, &wrong_checksum = seed.wrong_checksum, &cut24 = seed.cut24;

  struct case_t
  {
    const char *what;
    std::string seed;
    std::vector<std::string> logged;
  };
  const case_t cases[] = {
    {"valid seed", join(words), {"Checksum is valid", "Full match for language English"}},
    {"wrong checksum word", join(wrong_checksum), {"Checksum is invalid", "Fallback match for language English"}},
    {"no language", join(cut24), {"No match found"}},
  };
  for (const case_t &c : cases)
  {
    log_capture::scope logs("*:WARNING,mnemonic:INFO");
    std::string bytes;
    // The result is dropped because this test looks at the log alone; the first case succeeds and
    // the other two fail.
    read_key(c.seed, bytes);
    std::vector<std::string> got;
    for (const log_capture::record_t &r : logs.take())
      if (r.category == "mnemonic" && r.level == el::Level::Info)
        got.push_back(r.message);
    // Each expected line may stand anywhere among the captured ones, so extra messages or a
    // changed order do not break the test.
    for (const std::string &line : c.logged)
      EXPECT_NE(got.end(), std::find(got.begin(), got.end(), line)) << c.what << ": " << line;
  }
}

// English is tried before EnglishOld: a seed whose words lie in both lists is
// read as English, with the English indices.
TEST(seed_words, a_seed_in_both_english_lists_reads_as_english)
{
  const Language::word_map &old = Language::EnglishOld::instance()->get_word_map();
  std::vector<std::uint32_t> shared;
  for (std::uint32_t i = 0; i < english().size(); ++i)
    if (old.count(wipeable_string(english()[i])))
      shared.push_back(i);
  // Eight triples need 24 shared words. This is a minimum: a triple skipped below uses up three
  // more, and the later check on typed.size() catches a shortage.
  ASSERT_GE(shared.size(), 24u);

  const std::uint64_t n = 1626;
  std::vector<std::string> typed;
  std::string expected;
  for (std::size_t at = 0; typed.size() < 24 && at + 3 <= shared.size(); at += 3)
  {
    const std::uint64_t w1 = shared[at], w2 = shared[at + 1], w3 = shared[at + 2];
    // This undoes the encoder's index steps; adding n before subtracting keeps the unsigned
    // differences from wrapping. Indices 0, 1, 1 give 0 + 1626 * 1 + 1626 * 1626 * 0 = 1626. The
    // sum can reach 4298942375, so it needs 64 bits for the overflow test that follows.
    const std::uint64_t x = w1 + n * ((n - w1 + w2) % n) + n * n * ((n - w2 + w3) % n);
    if (x >> 32)
      continue; // stands for no 32-bit value
    typed.insert(typed.end(), {english()[w1], english()[w2], english()[w3]});
    // Built from a list of characters, the string keeps zero bytes that a C string would end at.
    expected += std::string({char(x), char(x >> 8), char(x >> 16), char(x >> 24)});
  }
  ASSERT_EQ(24u, typed.size());
  std::string bytes;
  // No checksum word is added, so the language has to be settled by the 24 whole words, which both
  // lists contain.
  EXPECT_EQ("English", read_key(join(typed), bytes));
  EXPECT_EQ(expected, bytes);
}

TEST(seed_words, word_counts_and_forms_accepted_for_a_key)
{
  std::string key16(16, '\0');
  for (std::size_t i = 0; i < key16.size(); ++i)
    key16[i] = static_cast<char>(0xa0 + i);
  // A half-length seed: 12 whole words carry 16 bytes, read twice.
  std::vector<std::string> half = split(seed_for(key16, "English"));
  // 16 bytes encode to 12 data words and a checksum word. The checksum is dropped because a key is
  // read from 12 words here, while a count of 13 is among the refused ones.
  half.pop_back();
  std::string bytes;
  EXPECT_EQ("English", read_key(join(half), bytes));
  EXPECT_EQ(key16 + key16, bytes);

  const std::string key(32, '\x42');
  const std::vector<std::string> words = split(seed_for(key, "English"));
  struct case_t
  {
    const char *what;
    std::vector<std::string> typed;
  };
  std::vector<std::string> cut24;
  for (std::size_t i = 0; i < 24; ++i)
    cut24.push_back(Language::utf8_prefix(words[i], 3));
  std::vector<std::string> thirteen(words.begin(), words.begin() + 13), twenty_six = words;
  twenty_six.push_back(words[0]);
  // Each entry breaks one condition: the first two and the last have a wrong word count, while the
  // cut words have an accepted count but no checksum word to back their prefixes.
  const case_t refused[] = {
    {"13 words", thirteen},
    {"26 words", twenty_six},
    {"24 cut words", cut24},
    {"no words", {}},
  };
  for (const case_t &c : refused)
  {
    std::string out;
    EXPECT_EQ("", read_key(join(c.typed), out)) << c.what;
  }
}

TEST(seed_words, any_length_form_needs_at_least_a_data_word_and_its_checksum)
{
  struct case_t
  {
    std::string seed;
    bool ok;
  };
  // A length of 0 lifts the check on the byte count, which leaves the checksum as the condition
  // under test. With a single data word the checksum can just be that word again, so the pair
  // passes. The 8-byte seed has six data words and one checksum word.
  const case_t cases[] = {
    {"", false},
    {english()[5], false},  // one word: nothing left to check it against
    {english()[5] + " " + english()[5], true},
    {seed_for(std::string(8, '\x11'), "English"), true},
  };
  for (const case_t &c : cases)
  {
    wipeable_string out;
    std::string language;
    EXPECT_EQ(c.ok, ew::words_to_bytes(wipeable_string(c.seed), out, 0, false, language)) << c.seed;
  }
}

TEST(seed_words, invalid_utf8_in_a_typed_seed_throws)
{
  std::string out;
  // 0xc3 announces a two-byte character but nothing follows it. It stands as the 25th word, so the
  // word count is an accepted one and the seed is refused for its bytes. Callers must expect an
  // exception here, not a false return.
  EXPECT_THROW(read_key(join(std::vector<std::string>(24, "abbey")) + " \xc3", out), std::runtime_error);
}

TEST(seed_words, old_english_seeds_read_by_whole_words)
{
  // Words chosen by the index arithmetic, independently of the encoder.
  const std::vector<std::string> &old = Language::EnglishOld::instance()->get_word_list();
  std::string key;
  std::vector<std::string> words;
  for (std::uint32_t g = 0; g < 8; ++g)
  {
    const std::uint32_t x = 0x01020304u * (g + 1) + 977u * g;
    // For g = 0, x is 16909060, so w1 = 286, w2 = (10399 + 286) % 1626 = 929 and w3 = (6 + 929) %
    // 1626 = 935. Eight such groups make the 24 words of a key, with no checksum word.
    const std::uint32_t n = 1626, w1 = x % n, w2 = (x / n + w1) % n, w3 = (x / n / n + w2) % n;
    words.insert(words.end(), {old[w1], old[w2], old[w3]});
    key += std::string({char(x), char(x >> 8), char(x >> 16), char(x >> 24)});
  }
  std::string bytes;
  EXPECT_EQ("EnglishOld", read_key(join(words), bytes));
  EXPECT_EQ(key, bytes);
  EXPECT_EQ("EnglishOld", ew::old_english_language_name);
}

TEST(seed_words, language_names)
{
  std::vector<std::string> english_names, own_names;
  ew::get_language_list(english_names, true);
  ew::get_language_list(own_names, false);
  EXPECT_EQ((std::vector<std::string>{"German", "English", "Spanish", "French", "Italian", "Dutch", "Portuguese",
                                      "Russian", "Japanese", "Chinese (simplified)", "Esperanto", "Lojban"}),
            english_names);
  EXPECT_EQ((std::vector<std::string>{"Deutsch", "English", "Español", "Français", "Italiano", "Nederlands",
                                      "Português", "русский язык", "日本語", "简体中文 (中国)", "Esperanto", "Lojban"}),
            own_names);

  // The lookup goes from a language's own name to its English one, so "German" is not found
  // although it is a valid English name. EnglishOld is not found either, as it is not an offered
  // language.
  EXPECT_EQ("German", ew::get_english_name_for("Deutsch"));
  EXPECT_EQ("<language not found>", ew::get_english_name_for("German"));
  EXPECT_EQ("<language not found>", ew::get_english_name_for("EnglishOld"));
  // Unlike get_english_name_for, this check takes both name forms. The comparison minds case,
  // which is why "german" is refused below.
  for (const char *name : {"German", "Deutsch", "English", "Lojban", "日本語"})
    EXPECT_TRUE(ew::is_known_language(name)) << name;
  for (const char *name : {"EnglishOld", "English (old)", "german", ""})
    EXPECT_FALSE(ew::is_known_language(name)) << name;
}

TEST(seed_words, bytes_to_words_refusals_and_name_forms)
{
  const std::string key(32, '\x07');
  struct case_t
  {
    std::size_t length;
    const char *language;
  };
  // Three entries fail on the language and two on the length, which must be a multiple of 4 and
  // not zero. Old English seeds can be read, but no new ones are written under either of its
  // names.
  const case_t refused[] = {{32, "EnglishOld"}, {32, "English (old)"}, {32, "Klingon"}, {0, "English"}, {30, "English"}};
  for (const case_t &c : refused)
  {
    // The marker text shows that a refused call leaves the caller's output as it was, neither
    // cleared nor partly written.
    wipeable_string words("kept");
    EXPECT_FALSE(ew::bytes_to_words(key.data(), c.length, words, c.language)) << c.language << " " << c.length;
    EXPECT_EQ("kept", str(words));
  }
  EXPECT_EQ(seed_for(key, "German"), seed_for(key, "Deutsch"));
  wipeable_string from_key;
  ASSERT_TRUE(ew::bytes_to_words(key_of(key), from_key, "English"));
  EXPECT_EQ(seed_for(key, "English"), str(from_key));
}

TEST(seed_words, old_style_means_anything_but_25_words)
{
  const std::string words25 = join(std::vector<std::string>(25, "abbey"));
  std::string mixed;
  for (int i = 0; i < 25; ++i)
    mixed += std::string(i % 3 == 0 ? " \t" : i % 3 == 1 ? "\n" : "  ") + "abbey";
  EXPECT_FALSE(ew::is_old_style_seed(wipeable_string(words25)));
  EXPECT_FALSE(ew::is_old_style_seed(wipeable_string(mixed + "\n")));
  EXPECT_TRUE(ew::is_old_style_seed(wipeable_string(join(std::vector<std::string>(24, "abbey")))));
  EXPECT_TRUE(ew::is_old_style_seed(wipeable_string(join(std::vector<std::string>(12, "abbey")))));
  EXPECT_TRUE(ew::is_old_style_seed(wipeable_string("")));
}
}  // namespace electrum_words_test
}
