/*
 * Finds the user's language in the environment, loads a matching catalogue into one process-wide
 * table, and looks texts up in it. Setting the language picks a file, reads it whole and hands the
 * bytes to the parser, which first locates the sections and then follows the hash section's
 * offsets to the messages. Parser and lookup must build their keys alike, or nothing matches. A
 * text without an entry comes back unchanged, so the program also runs with no catalogue.
 */
#include "common/i18n.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "common/utf8.h"
#include "file_io_utils.h"

namespace
{
  // Key: context, a zero byte, source text.
  std::map<std::string, std::string> &translations()
  {
    // Built on first use, so a lookup from another unit's static initialiser finds a constructed,
    // empty table.
    static std::map<std::string, std::string> table;
    return table;
  }

  const unsigned char qm_magic[16] = {0x3c, 0xb8, 0x64, 0x18, 0xca, 0xef, 0x9c, 0x95,
                                      0xcd, 0x21, 0x1c, 0xbf, 0x60, 0xa1, 0xbd, 0xdd};
  constexpr unsigned char tag_hashes = 0x42;
  constexpr unsigned char tag_messages = 0x69;
  constexpr unsigned char tag_end = 1;
  constexpr unsigned char tag_translation = 3;
  constexpr unsigned char tag_source = 6;
  constexpr unsigned char tag_context = 7;

  std::uint32_t be32(const std::string &s, std::size_t at)
  {
    // The inner casts matter where char is signed: a byte of 0x80 or more would widen with its
    // upper bits set and spoil the higher bytes.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
  }

  std::string utf16be_to_utf8(const std::string &s, std::size_t at, std::size_t length)
  {
    std::string out;
    // An odd last byte is ignored.
    const std::size_t units = length / 2;
    auto unit = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2 * i])) << 8 |
             static_cast<unsigned char>(s[at + 2 * i + 1]);
    };
    for (std::size_t i = 0; i < units; ++i)
    {
      const std::uint32_t u = unit(i);
      if (u >= 0xd800 && u <= 0xdbff && i + 1 < units)
      {
        const std::uint32_t v = unit(i + 1);
        if (v >= 0xdc00 && v <= 0xdfff)
        {
          // A surrogate pair makes one code point: d83d de00 gives 0x10000 + 0xf400 + 0x200 =
          // 0x1f600.
          tools::append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (v - 0xdc00));
          ++i;
          continue;
        }
      }
      tools::append_utf8(out, u);
    }
    return out;
  }

  bool path_exists(const std::string &path)
  {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
  }
}

std::string i18n_get_language()
{
  const char *e = std::getenv("LANG");
  if (!e || !*e)
    e = std::getenv("LC_ALL");
  if (!e || !*e)
    e = "en";
  std::string lang(e);
  // Encoding and modifier are cut off, then letters are lowered: "de_AT.UTF-8" ends as "de_at", so
  // catalogue file names need lower-case codes.
  lang = lang.substr(0, lang.find('.'));
  lang = lang.substr(0, lang.find('@'));
  // The result becomes part of a file name; with no slash in this set, the environment cannot
  // point it at another folder.
  static const char allowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-.@";
  if (lang.find_first_not_of(allowed) != std::string::npos)
    return "en";
  for (char &c : lang)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  if (lang.size() > 16)
    return "en";
  return lang;
}

int i18n_load_catalogue(const std::string &data)
{
  const std::size_t n = data.size();
  if (n < 16 || data.compare(0, 16, reinterpret_cast<const char *>(qm_magic), 16) != 0)
    return -1;
  if (n < 21)
    return -1;

  bool have_hashes = false, have_messages = false;
  std::size_t hashes = 0, hash_count = 0, messages = 0;
  for (std::size_t p = 16;;)
  {
    const unsigned char tag = static_cast<unsigned char>(data[p]);
    const std::size_t length = be32(data, p + 1);
    const std::size_t d = p + 5;
    // Testing length alone first keeps d + length from wrapping where size_t has 32 bits.
    if (length >= n || d + length > n)
      return -1;
    if (tag == tag_hashes)
    {
      have_hashes = true;
      hashes = d;
      hash_count = length / 8;
    }
    else if (tag == tag_messages)
    {
      have_messages = true;
      messages = d;
    }
    // Sections must fill the data exactly; anything left over has to hold at least another
    // five-byte header, a tag and a length.
    if (d + length == n)
      break;
    p = d + length;
    if (p + 5 > n)
      return -1;
  }
  if (!have_hashes || !have_messages)
    return -1;

  for (std::size_t h = 0; h < hash_count; ++h)
  {
    // Each eight-byte entry ends with an offset counted from the start of the message section's
    // contents; its first four bytes are not used here.
    std::size_t q = messages + be32(data, hashes + 8 * h + 4);
    std::string context, source, translation;
    for (;;)
    {
      // q may already lie far past the end for a bad offset; compare without
      // adding to it first. The end tag is a single byte: a catalogue whose
      // message section comes last ends with it.
      if (q >= n)
        return -1;
      const unsigned char tag = static_cast<unsigned char>(data[q]);
      if (tag == tag_end)
        break;
      if (n - q < 5)
        return -1;
      const std::size_t length = be32(data, q + 1);
      if (length >= n || n - (q + 5) < length)
        return -1;
      if (tag == tag_source)
        source = data.substr(q + 5, length);
      else if (tag == tag_context)
        context = data.substr(q + 5, length);
      else if (tag == tag_translation)
        translation = utf16be_to_utf8(data, q + 5, length);
      q += 5 + length;
    }
    std::string key = context;
    key += '\0';
    key += source;
    // A repeated key keeps the last translation. Entries stored before a malformed message is met
    // remain, though the call then returns -1.
    translations()[key] = translation;
  }
  return 0;
}

int i18n_set_language(const char *directory, const char *base, std::string language)
{
  if (!directory || !base)
    return -1;
  if (language.empty())
    language = i18n_get_language();

  std::string path = std::string(directory) + "/" + base + "_" + language + ".qm";
  if (!path_exists(path))
  {
    // With no file for "pt_br", the part before the underscore is tried, here "pt".
    const std::string::size_type underscore = language.find('_');
    if (underscore == std::string::npos)
      return -1;
    path = std::string(directory) + "/" + base + "_" + language.substr(0, underscore) + ".qm";
    if (!path_exists(path))
      return -1;
  }
  std::string contents;
  if (!larch::file_io_utils::load_file_to_string(path, contents, 1000000000))
    return -1;
  return i18n_load_catalogue(contents);
}

const char *i18n_translate(const char *str, const std::string &context)
{
  std::string key = context;
  key += '\0';
  key += str;
  const std::map<std::string, std::string> &table = translations();
  const auto it = table.find(key);
  if (it == table.end())
    return str;
  // The pointer refers into the table and holds until a later load replaces this entry; a miss
  // returns the caller's own pointer.
  return it->second.c_str();
}
