/*
 * Holds the seed word lists and their lookup maps to fixed expectations, so that an edited list, a
 * reordered word or a changed case rule shows up as a failed test. One table of expected values
 * per language drives the property test and also supplies the characters for the locale comparison
 * near the end. Each language object is reached through a function pointer and read as a shared
 * const instance, while the logging and refusal tests construct their own objects and fill them
 * with populate_maps. A small decoder here turns UTF-8 into code points, which keeps the character
 * checks apart from the helpers under test.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <locale>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cryptonote_basic/log_capture.h"
#include "mnemonics/languages.h"

namespace
{
namespace language_test
{
namespace
{
  // Copies by data and size, which turns the result into a type that the gtest macros can compare
  // with literals and print.
  std::string str(const larch::wipeable_string &w) { return std::string(w.data(), w.size()); }

  // Takes the sequence length from the lead byte and checks nothing, so the input has to be valid
  // UTF-8. "ü" is c3 bc: the length is 2, the lead gives 3, and (3 << 6) | 0x3c makes 0xfc.
  std::vector<std::uint32_t> code_points(const std::string &s)
  {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < s.size();)
    {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      const std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
      // The second condition keeps a sequence cut off by the end of the string from being read
      // past it.
      for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      out.push_back(cp);
      i += len;
    }
    return out;
  }

  struct table_case
  {
    // An accessor is stored and not an object, so filling the table below calls no instance();
    // that happens inside the tests.
    const Language::Base *(*language)();
    const char *name;
    const char *english_name;
    std::uint32_t prefix_length;
    std::vector<std::string> first, last;
    // These are exact counts over the whole list. short_words compares bytes with prefix_length,
    // and repeated_prefixes adds one for each word whose prefix an earlier word already had.
    int short_words, repeated_prefixes, capitalised, apostrophes;
  };

  // Gives the instance() of each language class one common function type, so that different
  // classes fit in one array.
  template <typename L>
  const Language::Base *get()
  {
    return L::instance();
  }

  // The first and last words follow list order, which need not be alphabetical: the Spanish list
  // ends at "rito". A zero in repeated_prefixes also switches on the prefix lookup check for that
  // language.
  const table_case tables[] = {
    {get<Language::German>, "Deutsch", "German", 4, {"Abakus", "Abart", "abbilden"}, {"Zündung", "Zweck", "Zyklop"}, 0, 0, 1453, 0},
    {get<Language::English>, "English", "English", 3, {"abbey", "abducts", "ability"}, {"zombie", "zones", "zoom"}, 0, 0, 0, 0},
    {get<Language::Spanish>, "Español", "Spanish", 4, {"ábaco", "abdomen", "abeja"}, {"risa", "ritmo", "rito"}, 31, 0, 0, 0},
    {get<Language::French>, "Français", "French", 4, {"abandon", "abattre", "aboi"}, {"zinc", "zone", "zoom"}, 0, 0, 0, 0},
    {get<Language::Italian>, "Italiano", "Italian", 4, {"abbinare", "abbonato", "abisso"}, {"zolfo", "zombie", "zucchero"}, 0, 0, 0, 0},
    {get<Language::Dutch>, "Nederlands", "Dutch", 4, {"aalglad", "aalscholver", "aambeeld"}, {"zwiep", "zwijmel", "zworen"}, 0, 0, 0, 0},
    {get<Language::Portuguese>, "Português", "Portuguese", 4, {"abaular", "abdominal", "abeto"}, {"zeloso", "zenite", "zumbi"}, 0, 0, 0, 0},
    {get<Language::Russian>, "русский язык", "Russian", 4, {"абажур", "абзац", "абонент"}, {"яхта", "ячейка", "ящик"}, 0, 0, 0, 0},
    {get<Language::Japanese>, "日本語", "Japanese", 3, {"あいこくしん", "あいさつ", "あいだ"}, {"ひさん", "びじゅつかん", "ひしょ"}, 0, 0, 0, 0},
    {get<Language::Chinese_Simplified>, "简体中文 (中国)", "Chinese (simplified)", 1, {"的", "一", "是"}, {"秒", "浙", "貌"}, 0, 0, 0, 0},
    {get<Language::Esperanto>, "Esperanto", "Esperanto", 4, {"abako", "abdiki", "abelo"}, {"zorgi", "zukino", "zumilo"}, 0, 0, 0, 0},
    {get<Language::Lojban>, "Lojban", "Lojban", 4, {"backi", "bacru", "badna"}, {"noltruti'u", "samtci", "snaxa'a"}, 0, 0, 0, 28},
    {get<Language::EnglishOld>, "EnglishOld", "English (old)", 4, {"like", "just", "love"}, {"unseen", "weapon", "weary"}, 108, 292, 0, 0},
  };
}

TEST(seed_languages, tables_have_their_binding_properties)
{
  for (const table_case &t : tables)
  {
    SCOPED_TRACE(t.english_name);
    const Language::Base &lang = *t.language();
    const std::vector<std::string> &words = lang.get_word_list();
    // Fatal, because the slices of three words below need a list that is long enough.
    ASSERT_EQ(1626u, words.size());
    EXPECT_EQ(t.name, lang.get_language_name());
    EXPECT_EQ(t.english_name, lang.get_english_language_name());
    EXPECT_EQ(t.prefix_length, lang.get_unique_prefix_length());
    // A word's position is the number the maps return for it, so words shifted at either end of
    // the list would change what a seed means.
    EXPECT_EQ(t.first, std::vector<std::string>(words.begin(), words.begin() + 3));
    EXPECT_EQ(t.last, std::vector<std::string>(words.end() - 3, words.end()));

    int short_words = 0, capitalised = 0, apostrophes = 0;
    std::set<std::string> seen_words, seen_prefixes;
    int repeated_prefixes = 0;
    for (std::size_t i = 0; i < words.size(); ++i)
    {
      const std::string &w = words[i];
      // Fatal, because cps[0] is read below without another check.
      ASSERT_FALSE(w.empty());
      EXPECT_EQ(std::string::npos, w.find_first_of(" \t\r\n\v\f")) << w;
      const std::vector<std::uint32_t> cps = code_points(w);
      for (std::uint32_t cp : cps)
      {
        // This bound lets the locale comparison further down stop at 0x10000 and still reach each
        // character the tables use.
        EXPECT_LE(cp, 0xffffu) << w;
        EXPECT_NE(0x3000u, cp) << w;  // ideographic space
      }
      // Counts bytes, not characters: "año" takes four bytes and so is not short for a prefix
      // length of 4, while "asa" with three bytes is.
      if (w.size() < t.prefix_length)
        ++short_words;
      if (Language::lowercase_code_point(cps[0]) != cps[0])
        ++capitalised;
      if (w.find('\'') != std::string::npos)
        ++apostrophes;
      // Compared in lower case because lookups ignore case: two words differing only in capitals
      // would compete for one map entry.
      EXPECT_TRUE(seen_words.insert(str(Language::utf8_lowercase(w))).second) << w;
      // The size is in bytes but the cut is in characters. "Zündung" has 8 bytes and becomes
      // "Zünd", which is four characters in five bytes.
      const std::string trimmed = w.size() > t.prefix_length ? Language::utf8_prefix(w, t.prefix_length) : w;
      // The set takes a prefix once, so k words sharing one add k - 1. The 292 repeats of
      // EnglishOld leave 1626 - 292 = 1334 distinct prefixes.
      if (!seen_prefixes.insert(str(Language::utf8_lowercase(trimmed))).second)
        ++repeated_prefixes;

      // Whole words always find themselves; prefixes do where they are unique.
      const auto whole = lang.get_word_map().find(w);
      ASSERT_NE(lang.get_word_map().end(), whole) << w;
      EXPECT_EQ(i, whole->second) << w;
      // Where prefixes repeat, the trimmed map holds one index for several words, so comparing it
      // with i would fail for the earlier ones.
      if (t.repeated_prefixes == 0)
      {
        const auto prefix = lang.get_trimmed_word_map().find(trimmed);
        ASSERT_NE(lang.get_trimmed_word_map().end(), prefix) << w;
        EXPECT_EQ(i, prefix->second) << w;
      }
    }
    EXPECT_EQ(t.short_words, short_words);
    EXPECT_EQ(t.repeated_prefixes, repeated_prefixes);
    EXPECT_EQ(t.capitalised, capitalised);
    EXPECT_EQ(t.apostrophes, apostrophes);
    // Capitals only where counted above: every other character is lower-case.
    int not_lower = 0;
    for (const std::string &w : words)
      if (str(Language::utf8_lowercase(w)) != w)
        ++not_lower;
    EXPECT_EQ(t.capitalised, not_lower);
  }
}

// Building a table logs each short word at INFO and each repeated prefix at
// WARNING; only Spanish and EnglishOld have either. A copy of the list is
// built here, since the shared objects were built once, before any capture.
TEST(seed_languages, building_logs_the_short_words_and_repeated_prefixes)
{
  struct case_t
  {
    const Language::Base *(*language)();
    std::uint32_t flags;
    std::size_t short_words, repeated_prefixes;
    std::string one_short;
  };
  // The counts equal those in the table above, which means one log line for each short word and
  // one for each repeat. EnglishOld needs both flags, since without them populate_maps throws.
  const case_t cases[] = {
    {get<Language::Spanish>, Language::short_words_allowed, 31, 0,
     "Español word 'asa' is shorter than its prefix length, 4"},
    {get<Language::EnglishOld>, Language::short_words_allowed | Language::duplicate_prefixes_allowed, 108, 292,
     "EnglishOld word 'eye' is shorter than its prefix length, 4"},
    {get<Language::English>, 0, 0, 0, ""},
    {get<Language::Chinese_Simplified>, 0, 0, 0, ""},
    {get<Language::Lojban>, 0, 0, 0, ""},
  };
  for (const case_t &c : cases)
  {
    const Language::Base &shared = *c.language();
    SCOPED_TRACE(shared.get_english_language_name());
    // Opened before the copy is built so that its messages are caught, and once per language so
    // that the counts of one list don't run into the next.
    log_capture::scope logs("*:WARNING,default:INFO");
    Language::Base copy(shared.get_language_name().c_str(), shared.get_english_language_name().c_str(),
                        shared.get_word_list(), shared.get_unique_prefix_length());
    // The constructor only takes the list; this call checks it and fills the maps, so the flags
    // matter here.
    ASSERT_NO_THROW(copy.populate_maps(c.flags));
    std::size_t short_words = 0, repeated = 0;
    // With no sample message to look for, the flag starts out true and the final check passes.
    bool saw_one_short = c.one_short.empty();
    for (const log_capture::record_t &r : logs.take())
    {
      // The filter also lets through warnings of other categories, which would not belong to the
      // word lists.
      if (r.category != "default")
        continue;
      if (r.level == el::Level::Info && r.message.find("is shorter than its prefix length") != std::string::npos)
        ++short_words;
      // Position 0 means the message starts with this text, and the native name in it ties the
      // warning to this list.
      if (r.level == el::Level::Warning &&
          r.message.find("Duplicate prefix in " + shared.get_language_name() + " word list: ") == 0)
        ++repeated;
      saw_one_short = saw_one_short || r.message == c.one_short;
    }
    EXPECT_EQ(c.short_words, short_words);
    EXPECT_EQ(c.repeated_prefixes, repeated);
    EXPECT_TRUE(saw_one_short) << c.one_short;
    EXPECT_EQ(shared.get_word_map().size(), copy.get_word_map().size());
    EXPECT_EQ(shared.get_trimmed_word_map().size(), copy.get_trimmed_word_map().size());
  }
}

TEST(seed_languages, chinese_words_are_single_characters_and_japanese_words_hiragana)
{
  // The prefix length of this list is 1, so a one-character word is its own prefix.
  for (const std::string &w : Language::Chinese_Simplified::instance()->get_word_list())
    EXPECT_EQ(1u, code_points(w).size()) << w;
  // The range runs from small a to the end of the Unicode Hiragana block, which leaves out
  // katakana, kanji and the long vowel mark at 0x30fc.
  for (const std::string &w : Language::Japanese::instance()->get_word_list())
    for (std::uint32_t cp : code_points(w))
      EXPECT_TRUE(cp >= 0x3041 && cp <= 0x309f) << w;
}

TEST(seed_languages, lookups_ignore_case_and_keep_the_list_spelling)
{
  struct case_t
  {
    const Language::Base *(*language)();
    bool trimmed;
    const char *key;
    std::uint32_t index;
    const char *stored;
  };
  // "some" is both a whole word and a prefix in EnglishOld: the whole-word map gives 51, while the
  // trimmed map gives 1108, past "something" at 67 and "someone" at 120.
  const case_t cases[] = {
    {get<Language::German>, false, "abakus", 0, "Abakus"},
    {get<Language::German>, false, "ABAKUS", 0, "Abakus"},
    {get<Language::German>, true, "ABAK", 0, "Abak"},
    {get<Language::English>, true, "abb", 0, "abb"},
    {get<Language::English>, true, "ABD", 1, "abd"},
    // A repeated prefix points to the last word that has it.
    {get<Language::EnglishOld>, true, "some", 1108, "some"},
    {get<Language::EnglishOld>, true, "thin", 25, "thin"},
    {get<Language::EnglishOld>, false, "some", 51, "some"},
    {get<Language::EnglishOld>, false, "something", 67, "something"},
    {get<Language::EnglishOld>, false, "someone", 120, "someone"},
    {get<Language::Russian>, false, "АБАЖУР", 0, "абажур"},
    {get<Language::Spanish>, false, "ÁBACO", 0, "ábaco"},
  };
  for (const case_t &c : cases)
  {
    const Language::word_map &map = c.trimmed ? c.language()->get_trimmed_word_map() : c.language()->get_word_map();
    const auto it = map.find(c.key);
    ASSERT_NE(map.end(), it) << c.key;
    EXPECT_EQ(c.index, it->second) << c.key;
    // Looks at the key held in the map and not the one searched for: "ABAKUS" has to come back as
    // "Abakus".
    EXPECT_EQ(c.stored, str(it->first)) << c.key;
  }
  // Ties the two indexes used above to words, so a reordered list fails here with a readable name.
  EXPECT_EQ("somebody", Language::EnglishOld::instance()->get_word_list()[1108]);
  EXPECT_EQ("thing", Language::EnglishOld::instance()->get_word_list()[25]);
}

TEST(seed_languages, short_words_are_trimmed_to_themselves)
{
  const Language::word_map &spanish = Language::Spanish::instance()->get_trimmed_word_map();
  // "año" has three characters in four bytes: not short, and its prefix is the whole word.
  EXPECT_NE(spanish.end(), spanish.find("año"));
  // Three bytes are fewer than the prefix length of 4, so the word is stored whole.
  EXPECT_NE(spanish.end(), spanish.find("asa"));
  const Language::Base &chinese = *Language::Chinese_Simplified::instance();
  for (const std::string &w : chinese.get_word_list())
    EXPECT_EQ(w, Language::utf8_prefix(w, 1));
}

TEST(seed_languages, utf8_prefix_counts_characters)
{
  struct case_t
  {
    const char *text;
    std::size_t count;
    const char *prefix;
  };
  // In the last row the two continuation bytes without a lead count together as one character, and
  // nothing is thrown; utf8_lowercase refuses such text.
  const case_t cases[] = {
    {"あいさつ", 3, "あいさ"}, {"あいさつ", 0, ""}, {"", 4, ""}, {"abc", 4, "abc"},
    {"Zündung", 4, "Zünd"}, {"абажур", 4, "абаж"}, {"\x80\x80x", 1, "\x80\x80"},
  };
  for (const case_t &c : cases)
  {
    // Both overloads, for std::string and for wipeable_string, have to cut at the same place.
    EXPECT_EQ(c.prefix, Language::utf8_prefix(std::string(c.text), c.count)) << c.text;
    EXPECT_EQ(c.prefix, str(Language::utf8_prefix(larch::wipeable_string(c.text), c.count))) << c.text;
  }
}

TEST(seed_languages, utf8_lowercase_lowers_and_refuses_invalid_text)
{
  struct case_t
  {
    const char *text;
    const char *lower;
  };
  // The lower-case form can have another byte length: "ẞ" takes three bytes and "ß" two. Text
  // without case comes back unchanged.
  const case_t cases[] = {
    {"ÄBC", "äbc"}, {"ZÜNDUNG", "zündung"}, {"ЯХТА", "яхта"}, {"ЁЖ", "ёж"}, {"ĈAPELO", "ĉapelo"},
    {"ÇÃO", "ção"}, {"ΑΒΓ", "αβγ"}, {"ẞ", "ß"}, {"あいさつ", "あいさつ"}, {"noltruti'u", "noltruti'u"}, {"", ""},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.lower, str(Language::utf8_lowercase(c.text))) << c.text;

  // In order: a lone continuation byte, one after ASCII, a five-byte lead, a byte UTF-8 does not
  // use, and sequences of two, three and four bytes that end too early.
  for (const char *bad : {"\x80", "a\xbf", "\xf8\x80\x80\x80\x80", "\xff", "\xc3", "ab\xe3\x81", "\xf0\x9f\x98"})
  {
    try
    {
      Language::utf8_lowercase(bad);
      ADD_FAILURE() << "accepted " << bad;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ("Invalid UTF-8", e.what());
    }
  }
}

// The fixed mapping must agree with what towlower gives in a UTF-8 locale, so
// that seeds typed in capitals read the same as before on any system.
TEST(seed_languages, lowercase_agrees_with_a_utf8_locale)
{
  std::locale utf8;
  try
  {
    // The constructor throws std::runtime_error for a name the system doesn't know, and the test
    // is then skipped for want of a reference.
    utf8 = std::locale("C.UTF-8");
  }
  catch (const std::runtime_error &)
  {
    GTEST_SKIP() << "no C.UTF-8 locale here";
  }
  // The facet reference stays valid only while a locale object holds it, so utf8 has to outlive
  // both loops.
  const auto &ctype = std::use_facet<std::ctype<wchar_t>>(utf8);
  // Both ends are included. Here the two mappings must agree on each code point, whether or not a
  // word list uses it.
  const std::pair<std::uint32_t, std::uint32_t> ranges[] = {
    {0, 0x17f},        {0x386, 0x3ab},    {0x400, 0x52f},  {0x531, 0x556},
    {0x1e00, 0x1e95},  {0x1ea0, 0x1eff},  {0x2126, 0x212b}, {0xff21, 0xff3a}};
  for (const auto &range : ranges)
    for (std::uint32_t cp = range.first; cp <= range.second; ++cp)
      EXPECT_EQ(static_cast<std::uint32_t>(ctype.tolower(static_cast<wchar_t>(cp))), Language::lowercase_code_point(cp))
        << std::hex << cp;

  // Whatever the mapping leaves out, nothing that towlower lowers to a
  // character of a table (or from one) is lowered differently here: a word
  // typed in any capitals matches exactly as it would through towlower.
  std::set<std::uint32_t> used;
  for (const table_case &t : tables)
    for (const std::string &w : t.language()->get_word_list())
      for (std::uint32_t cp : code_points(w))
        used.insert(cp);
  for (std::uint32_t cp = 0; cp < 0x10000; ++cp)
  {
    // Surrogates are not characters, so neither mapping has to say anything about them.
    if (cp >= 0xd800 && cp < 0xe000)
      continue;
    const std::uint32_t theirs = static_cast<std::uint32_t>(ctype.tolower(static_cast<wchar_t>(cp)));
    const std::uint32_t ours = Language::lowercase_code_point(cp);
    // A difference matters if the character itself or either result occurs in a list. The Kelvin
    // sign 0x212a is in no English word, but it lowers to "k" and so could match one.
    if (used.count(cp) || used.count(theirs) || used.count(ours))
    {
      EXPECT_EQ(theirs, ours) << std::hex << cp;
    }
  }
}

// The process locale is the user's: in the "C" locale towlower leaves every
// non-ASCII letter alone. Lookups must not follow it, also for a language
// first built while it is in force.
TEST(seed_languages, lookups_do_not_follow_the_process_locale)
{
  const char *const saved = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string that the pointer
  // refers to.
  const std::string restore = saved ? saved : "C";
  for (const char *locale : {"C", "C.UTF-8", "POSIX"})
  {
    // A null result means the system lacks this locale and the current one is unchanged, so there
    // is nothing new to test.
    if (!std::setlocale(LC_ALL, locale))
      continue;
    SCOPED_TRACE(locale);
    EXPECT_EQ("äbc", str(Language::utf8_lowercase("ÄBC")));
    EXPECT_EQ("ĉapelo", str(Language::utf8_lowercase("ĈAPELO")));
    const Language::word_map &russian = Language::Russian::instance()->get_word_map();
    const auto it = russian.find("ЯЩИК");
    ASSERT_NE(russian.end(), it);
    // "ящик" is the last of 1626 words, counted from 0.
    EXPECT_EQ(1625u, it->second);
    const Language::word_map &german = Language::German::instance()->get_trimmed_word_map();
    EXPECT_NE(german.end(), german.find("ZÜND"));
  }
  // The locale belongs to the whole process, so tests that run later would otherwise inherit the
  // last one set here.
  std::setlocale(LC_ALL, restore.c_str());
}

TEST(seed_languages, populate_maps_refuses_malformed_lists)
{
  struct case_t
  {
    std::vector<std::string> words;
    std::uint32_t flags;
    const char *error;
  };
  std::vector<std::string> base;
  for (int i = 0; i < 1626; ++i)
  {
    // Distinct four-letter prefixes: "aaaaz", "aabaz", ...
    std::string w = "aaaaz";
    // Writes i in base 26 from right to left: 27 gives "aabbz". Four letters have 456976
    // combinations, so 1626 words don't collide, and the fixed "z" makes each word longer than its
    // prefix.
    for (int k = 0, v = i; k < 4; ++k, v /= 26)
      w[3 - k] = static_cast<char>('a' + v % 26);
    base.push_back(w);
  }
  std::vector<std::string> too_short = base, duplicate = base, short_1625 = base, long_1627 = base;
  too_short[7] = "ab";
  // base[3] is "aaadz", so this is "aaadzy": a different word with the same prefix "aaad", which
  // is refused for the prefix alone.
  duplicate[9] = base[3] + "y";
  short_1625.pop_back();
  long_1627.push_back("extra");
  const case_t cases[] = {
    {short_1625, 0, "Wrong word list length for Test"},
    {long_1627, 0, "Wrong word list length for Test"},
    {too_short, 0, "Too short word in Test word list: ab"},
    {duplicate, 0, "Duplicate prefix in Test word list: aaad"},
  };
  for (const case_t &c : cases)
  {
    // Built outside the try block, since taking a malformed list must not throw; only
    // populate_maps refuses it.
    Language::Base lang("Test", "Test", c.words, 4);
    try
    {
      lang.populate_maps(c.flags);
      ADD_FAILURE() << c.error;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(c.error, e.what());
    }
  }
  // With the flags the same lists are accepted.
  Language::Base short_ok("Test", "Test", too_short, 4);
  EXPECT_NO_THROW(short_ok.populate_maps(Language::short_words_allowed));
  Language::Base dup_ok("Test", "Test", duplicate, 4);
  EXPECT_NO_THROW(dup_ok.populate_maps(Language::duplicate_prefixes_allowed));
}
}  // namespace language_test
}
