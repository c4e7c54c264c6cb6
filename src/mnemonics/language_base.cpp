/*
 * Turns a list of seed words into two case-blind lookup maps, one keyed by the whole word and one
 * by its first characters, each giving the word's position in the list. A derived class hands over
 * its names, fills word_list and then calls populate_maps, which checks the list while it fills
 * the maps. The maps' hash and equality functors lower-case their keys first, so a key with
 * malformed UTF-8 can make a lookup throw.
 */
#include "mnemonics/language_base.h"

#include <stdexcept>

#include "common/utf8.h"
#include "memwipe.h"
#include "misc_log_ex.h"

namespace Language
{
  namespace
  {
    template <typename String>
    String prefix_of(const String &text, std::size_t count)
    {
      String out;
      if (count == 0 || text.empty())
        return out;
      const char *p = text.data();
      const std::size_t n = text.size();
      out.push_back(p[0]);
      std::size_t chars = 1;
      for (std::size_t i = 1; i < n; ++i)
      {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if ((c & 0xc0) != 0x80)
        {
          // Stops at the start of character count + 1, not at the end of character count, so the
          // last character keeps its continuation bytes. For "äpfel" and 4 the loop copies c3 a4
          // 70 66 65 and breaks at l, giving "äpfe".
          if (chars == count)
            break;
          ++chars;
        }
        out.push_back(p[i]);
      }
      return out;
    }

    bool even(std::uint32_t cp) { return (cp & 1) == 0; }
  }

  std::string utf8_prefix(const std::string &text, std::size_t count) { return prefix_of(text, count); }

  larch::wipeable_string utf8_prefix(const larch::wipeable_string &text, std::size_t count)
  {
    return prefix_of(text, count);
  }

  // towlower would follow whatever locale the user's environment selects, and
  // in the "C" locale it leaves every non-ASCII letter alone: "ÄPFEL" typed by
  // a user would then miss "äpfel" in the table. Seeds must read the same
  // everywhere, so the mapping is fixed here. It is the simple lower-case
  // mapping of Unicode (what towlower gives in a UTF-8 locale) for the scripts
  // of the word tables and their neighbours: Latin, Greek, Cyrillic, Armenian,
  // the full-width Latin letters and the three letter-like symbols that lower
  // to a Latin or Greek letter. Other characters are left unchanged.
  std::uint32_t lowercase_code_point(std::uint32_t cp)
  {
    if (cp < 0x80)
      return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    if (cp >= 0xc0 && cp <= 0xde && cp != 0xd7)
      return cp + 32;
    if (cp >= 0x100 && cp <= 0x17f)
    {
      // Must come before the even rule, which would turn 0x130 into 0x131, the dotless i.
      if (cp == 0x130)
        return 'i';
      if (cp == 0x178)
        return 0xff;
      // Capitals sit on even code points here and on odd ones in the next test, because 0x138 and
      // 0x149 are lower-case letters without a partner and each flips the parity.
      if ((cp <= 0x137 || (cp >= 0x14a && cp <= 0x177)) && even(cp))
        return cp + 1;
      if (((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17e)) && !even(cp))
        return cp + 1;
      return cp;
    }
    if (cp >= 0x370 && cp <= 0x3ff)
    {
      if (cp == 0x386)
        return 0x3ac;
      if (cp >= 0x388 && cp <= 0x38a)
        return cp + 37;
      if (cp == 0x38c)
        return 0x3cc;
      if (cp == 0x38e || cp == 0x38f)
        return cp + 63;
      if ((cp >= 0x391 && cp <= 0x3a1) || (cp >= 0x3a3 && cp <= 0x3ab))
        return cp + 32;
      return cp;
    }
    if (cp >= 0x400 && cp <= 0x52f)
    {
      if (cp <= 0x40f)
        return cp + 80;
      if (cp <= 0x42f)
        return cp + 32;
      // The partner of 0x4c0 lies at the far end of its run, so the pairs between them start on
      // odd code points: 0x4c1 goes to 0x4c2.
      if (cp == 0x4c0)
        return 0x4cf;
      if (((cp >= 0x460 && cp <= 0x481) || (cp >= 0x48a && cp <= 0x4bf) || cp >= 0x4d0) && even(cp))
        return cp + 1;
      if (cp >= 0x4c1 && cp <= 0x4ce && !even(cp))
        return cp + 1;
      return cp;
    }
    if (cp >= 0x531 && cp <= 0x556)
      return cp + 48;
    if (cp == 0x1e9e)
      return 0xdf;
    if (cp == 0x2126)
      return 0x3c9;
    if (cp == 0x212a)
      return 'k';
    if (cp == 0x212b)
      return 0xe5;
    if (((cp >= 0x1e00 && cp <= 0x1e95) || (cp >= 0x1ea0 && cp <= 0x1eff)) && even(cp))
      return cp + 1;
    if (cp >= 0xff21 && cp <= 0xff3a)
      return cp + 32;
    return cp;
  }

  larch::wipeable_string utf8_lowercase(const larch::wipeable_string &text)
  {
    larch::wipeable_string out;
    // No lower-case form above needs more UTF-8 bytes than its capital, and a few need fewer
    // (0x212a, three bytes, becomes k), so this capacity is enough for well-formed text.
    out.reserve(text.size());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n)
    {
      const unsigned char lead = p[i];
      std::size_t len;
      std::uint32_t cp;
      if (lead < 0x80)
      {
        len = 1;
        cp = lead;
      }
      else if ((lead & 0xe0) == 0xc0)
      {
        len = 2;
        cp = lead & 0x1f;
      }
      else if ((lead & 0xf0) == 0xe0)
      {
        len = 3;
        cp = lead & 0x0f;
      }
      else if ((lead & 0xf8) == 0xf0)
      {
        len = 4;
        cp = lead & 0x07;
      }
      else
      {
        throw std::runtime_error("Invalid UTF-8");
      }
      if (len > n - i)
        throw std::runtime_error("Invalid UTF-8");
      // Each following byte adds its low six bits: c3 84 starts as 3 and becomes 3 * 64 + 4 =
      // 0xc4.
      for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (p[i + k] & 0x3f);
      tools::append_utf8(out, lowercase_code_point(cp));
      // The code point is a piece of the seed, so it is not left on the stack.
      memwipe(&cp, sizeof(cp));
      i += len;
    }
    return out;
  }

  // Hashes the lower-cased bytes, since the map requires keys that word_key_equal calls equal to
  // have equal hashes; with the raw bytes "Abbey" would miss "abbey".
  std::size_t word_key_hash::operator()(const larch::wipeable_string &key) const
  {
    const larch::wipeable_string lower = utf8_lowercase(key);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < lower.size(); ++i)
    {
      h ^= static_cast<unsigned char>(lower.data()[i]);
      h *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(h);
  }

  bool word_key_equal::operator()(const larch::wipeable_string &a, const larch::wipeable_string &b) const
  {
    return utf8_lowercase(a) == utf8_lowercase(b);
  }

  Base::Base(const char *language_name_, const char *english_language_name_, const std::vector<std::string> &words,
             std::uint32_t prefix_length)
    : word_list(words), language_name(language_name_), english_language_name(english_language_name_),
      unique_prefix_length(prefix_length)
  {
  }

  // Meant to run once per object: without duplicate_prefixes_allowed a second call meets the
  // prefixes stored by the first and throws.
  void Base::populate_maps(std::uint32_t flags)
  {
    if (word_list.size() != 1626)
      throw std::runtime_error("Wrong word list length for " + language_name);
    for (std::uint32_t index = 0; index < word_list.size(); ++index)
    {
      const std::string &word = word_list[index];
      // operator[] keeps the first spelling of a key and takes the new index.
      word_map_[word] = index;

      if (word.size() < unique_prefix_length)
      {
        if (!(flags & short_words_allowed))
          throw std::runtime_error("Too short word in " + language_name + " word list: " + word);
        MCINFO("default", language_name << " word '" << word << "' is shorter than its prefix length, "
                                        << unique_prefix_length);
      }

      // utf8_prefix counts characters while size() counts bytes. A one-character word of three
      // bytes with prefix length 1 does go through utf8_prefix and comes back whole.
      const larch::wipeable_string trimmed =
        unique_prefix_length < word.size() ? utf8_prefix(larch::wipeable_string(word), unique_prefix_length)
                                           : larch::wipeable_string(word);
      if (trimmed_word_map.find(trimmed) != trimmed_word_map.end())
      {
        const std::string shown(trimmed.data(), trimmed.size());
        if (!(flags & duplicate_prefixes_allowed))
          throw std::runtime_error("Duplicate prefix in " + language_name + " word list: " + shown);
        MCWARNING("default", "Duplicate prefix in " << language_name << " word list: " << shown);
      }
      // With duplicates allowed the later word takes over the prefix, so the earlier one can be
      // found only through word_map_.
      trimmed_word_map[trimmed] = index;
    }
  }
}
