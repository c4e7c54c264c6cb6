/*
 * Turns times, sizes and versions into text or order, wraps UTF-8 text to a column width, parses
 * small user inputs and estimates sync effort from a weight table. The functions keep no state
 * between calls. Wrapping is layered: text is split at newlines, each line at spaces, and words
 * are measured and cut by get_string_prefix_by_width, so its notion of width governs the rest. The
 * same splitter also feeds the version comparison.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "common/util.h"
#include "common/utf8.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "util"

namespace
{
  // Estimated weight of each block of the main network's heights 10000 * k
  // to 10000 * k + 9999, for progress estimates while syncing; blocks above
  // the table weigh as much as its last entry.
  const std::uint32_t sync_weights[] = {
    442, 1211, 1445, 1763, 2272, 8217, 5603, 9999, 11871, 13744,
    15617, 17490, 19362, 21235, 23108, 24981, 26853, 28726, 30599, 32472,
    34344, 36217, 38090, 39963, 41835, 43708, 45581, 47454, 49326, 51199,
    53072, 54945, 56817, 58690, 60563, 62436, 64308, 66181, 68054, 69927,
    71799, 73672, 75545, 77418, 79290, 81163, 83036, 84909, 86781, 88654,
    90527, 92400, 94272, 96145, 98018, 99891, 101763, 103636, 105509, 107382,
    109254, 111127, 113000, 114873, 116745, 118618, 120491, 122364, 124236, 126109,
    127982, 129855, 131727, 133600, 135473, 137346, 139218, 141091, 142964, 144837,
    146709, 148582, 150455, 152328, 154200, 156073, 157946, 159819, 161691, 163564,
    165437, 167310, 169182, 171055, 172928, 174801, 176673, 178546, 180419, 182292,
    184164, 186037, 187910, 189783, 191655, 193528, 195401, 197274, 199146, 201019,
    202892, 204765, 206637, 208510, 210383, 212256, 214128, 216001, 217874, 219747,
    221619, 223492, 225365, 227238, 229110, 230983, 232856, 234729, 236601, 238474,
    240347, 242220, 244092, 245965, 247838, 249711, 251584, 249651, 247719, 245786,
    243854, 241922, 239989, 238057, 236124, 234192, 232260, 230327, 228395, 226463,
    224530, 222598, 220665, 218733, 216801, 214868, 212936, 211003, 209071, 207139,
    205206, 203274, 201342, 199409, 197477, 195544, 193612, 191680, 189747, 187815,
    185882, 183950, 182018, 180085, 178153, 176221, 174288, 172356, 170423, 168491,
    166559, 164626, 162694, 160761, 158829, 156897, 154964, 153032, 151100, 149167,
    147235, 145302, 143370, 141438, 139505, 137573, 135640, 133708, 131776, 129843,
    127911, 125979, 124046, 122114, 120181, 118249, 116317, 114384, 112452, 110519,
    108587, 106655, 104722, 102790, 100858, 98925, 96993, 95060, 93128, 91196,
    89263, 87331, 85398, 83466, 81534, 79601, 77669, 75737, 73804, 71872,
    69939, 68007, 66075, 64142, 62210, 60277, 58345, 56413, 54480, 52548,
    50616,  };
  // First height past the table: 241 entries of 10000 blocks make 2410000.
  constexpr std::uint64_t sync_weight_blocks = sizeof(sync_weights) / sizeof(sync_weights[0]) * 10000;
  // Has to match the table's last entry. The assertion below checks the number of entries, not
  // this value, so change both together.
  constexpr std::uint64_t weight_beyond_table = 50616;
  static_assert(sizeof(sync_weights) / sizeof(sync_weights[0]) == 241, "sync weight table size");

  // Splits at any one of the separator characters and returns at least one piece, even for empty
  // input. With compress, a run of separators counts as one: "a", two spaces, "b" gives two pieces
  // instead of three. A leading or trailing separator still yields an empty piece at that end.
  std::vector<std::string> split_at(const std::string &s, const char *separators, bool compress)
  {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (;;)
    {
      const std::string::size_type pos = s.find_first_of(separators, start);
      out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
      if (pos == std::string::npos)
        break;
      start = pos + 1;
      if (compress)
        while (start < s.size() && std::strchr(separators, s[start]))
          ++start;
    }
    return out;
  }
}

namespace tools
{
  // The result is in UTC. Values below 1234567890, zero included, count as unknown.
  std::string get_human_readable_timestamp(std::uint64_t ts)
  {
    if (ts < 1234567890)
      return "<unknown>";
    const std::time_t tt = static_cast<std::time_t>(ts);
    std::tm tm;
    if (!gmtime_r(&tt, &tm))
      return "<unknown>";
    char buffer[64];
    // A result of 0 means the text did not fit, and the buffer's content is then unspecified.
    if (std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &tm) == 0)
      return "<unknown>";
    return buffer;
  }

  // Picks the largest unit the span reaches and prints one decimal, so 5400 gives "1.5 hours".
  // Rounding comes after the choice of unit: 3599 still prints as "60.0 minutes". A month is 30.5
  // days and a year 365.25 days.
  std::string get_human_readable_timespan(std::uint64_t seconds)
  {
    if (seconds < 60)
      return std::to_string(seconds) + " seconds";
    std::ostringstream ss;
    ss << std::fixed << std::setprecision(1);
    // A float holds whole numbers exactly only up to 16777216. Beyond that they round: 31557599
    // becomes 31557600 and so falls into the years branch.
    const float s = static_cast<float>(seconds);
    if (seconds < 3600)
      ss << s / 60.f << " minutes";
    else if (seconds < 86400)
      ss << s / 3600.f << " hours";
    else if (s < 2635200.f)
      ss << s / 86400.f << " days";
    // In single precision like the quotient printed after it: a value that
    // rounds up to a year reads as 1.0 years, never as 12.0 months.
    else if (s < 31557600.f)
      ss << s / 2635200.f << " months";
    // 100 years of 365.25 days as a float holds it, compared as an integer:
    // in single precision 100 years themselves would already be "a long time".
    else if (seconds < 3155760128ull)
      ss << s / 31557600.f << " years";
    else
      return "a long time";
    return ss.str();
  }

  std::string get_human_readable_bytes(std::uint64_t bytes)
  {
    struct unit_t
    {
      const char *format;
      // Exclusive upper limit for the unit; a 1024th of it is the size of one unit, used as the
      // divisor.
      std::uint64_t bound;
    };
    static const unit_t units[] = {
      {"%.0f B", 1024ull},
      {"%.2f kB", 1024ull * 1024},
      {"%.2f MB", 1024ull * 1024 * 1024},
      {"%.2f GB", 1024ull * 1024 * 1024 * 1024},
      {"%.2f TB", 1024ull * 1024 * 1024 * 1024 * 1024},
    };
    // The largest unit is the fallback, so its bound is never compared: 1024 TB and more stay in
    // TB. 1536 stops at the second entry and prints as "1.50 kB".
    const unit_t *unit = &units[4];
    for (int i = 0; i < 4; ++i)
      if (bytes < units[i].bound)
      {
        unit = &units[i];
        break;
      }
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), unit->format, static_cast<double>(bytes) / static_cast<double>(unit->bound / 1024));
    return buffer;
  }

  // Takes whole characters until the columns are used up, so a multi-byte sequence is never cut.
  // On a malformed lead byte or a truncated sequence it gives up and returns the whole string with
  // its byte count as width, which can exceed the columns asked for.
  std::pair<std::string, std::size_t> get_string_prefix_by_width(const std::string &s, std::size_t columns)
  {
    std::string prefix;
    std::size_t width = 0;
    std::size_t i = 0;
    while (i < s.size())
    {
      const std::size_t len = tools::utf8_sequence_length(static_cast<unsigned char>(s[i]));
      if (len == 0 || i + len > s.size())
      {
        MERROR("Invalid UTF-8");
        return {s, s.size()};
      }
      if (width + 1 > columns)
        break;
      prefix += s[i];
      // Forces each following byte into continuation form; a valid one comes out unchanged. The
      // prefix keeps the byte length of the input consumed, which split_line_by_width relies on to
      // find the remainder.
      for (std::size_t k = 1; k < len; ++k)
        prefix += static_cast<char>(0x80 | (static_cast<unsigned char>(s[i + k]) & 0x3f));
      ++width;
      i += len;
    }
    return {prefix, width};
  }

  std::size_t get_string_width(const std::string &s)
  {
    // The limit is large enough to act as none. Invalid UTF-8 measures as its byte count.
    return get_string_prefix_by_width(s, 999999999).second;
  }

  // First cuts words wider than a line, then fills lines greedily. With 5 columns, "abcdefg hi"
  // becomes the words "abcde", "fg" and "hi", and then the lines "abcde" and "fg hi". Runs of
  // spaces shrink to one and leading spaces disappear.
  std::vector<std::pair<std::string, std::size_t>> split_line_by_width(const std::string &s, std::size_t columns)
  {
    std::vector<std::string> words = split_at(s, " ", true);
    for (std::size_t i = 0; i < words.size(); ++i)
    {
      std::pair<std::string, std::size_t> piece = get_string_prefix_by_width(words[i], columns);
      // A width of 0 fits nothing; every piece still takes one character, or
      // the cutting would never end.
      if (piece.second == 0 && !words[i].empty())
        piece = get_string_prefix_by_width(words[i], 1);
      if (piece.first.size() < words[i].size())
      {
        // The remainder must be taken before the word is overwritten with its first piece. It
        // becomes the next word, so the loop cuts it again if it is still too wide.
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words[i].substr(piece.first.size()));
        words[i] = piece.first;
      }
    }

    // Starting with one empty line keeps back() valid and makes empty input give a single line of
    // width 0.
    std::vector<std::pair<std::string, std::size_t>> lines(1, {std::string(), 0});
    for (const std::string &word : words)
    {
      const std::size_t f = get_string_width(word);
      const std::size_t g = get_string_width(lines.back().first);
      if (g != 0)
      {
        // The extra 1 is the space between the words: 2 and 2 columns need 5.
        if (columns >= g + f + 1)
        {
          lines.back().first += ' ';
          lines.back().second += 1;
        }
        else
          lines.push_back({std::string(), 0});
      }
      lines.back().first += word;
      lines.back().second += f;
    }
    return lines;
  }

  // Newline runs count as one break, so blank lines inside the text vanish, while a newline at
  // either end still gives an empty line there.
  std::vector<std::pair<std::string, std::size_t>> split_string_by_width(const std::string &s, std::size_t columns)
  {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const std::string &line : split_at(s, "\n", true))
    {
      std::vector<std::pair<std::string, std::size_t>> part = split_line_by_width(line, columns);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }

  // The sign of the result gives the order. Fields compare as numbers, so 1.10 is above 1.9, and
  // when the shared fields are equal the version with more fields is higher: 1.2 is below 1.2.0. A
  // field without leading digits counts as 0.
  int compare_versions(const std::string &a, const std::string &b)
  {
    const std::vector<std::string> fa = split_at(a, ".-", false);
    const std::vector<std::string> fb = split_at(b, ".-", false);
    const std::size_t n = fa.size() > fb.size() ? fa.size() : fb.size();
    for (std::size_t i = 0; i < n; ++i)
    {
      if (i >= fa.size())
        return -1;
      if (i >= fb.size())
        return 1;
      const int x = std::atoi(fa[i].c_str());
      const int y = std::atoi(fb[i].c_str());
      if (x != y)
        return x - y;
    }
    return 0;
  }

  // Expects two decimal numbers around a colon: "50:200" gives 50 and 200. Both must be present
  // and fit 32 bits. Signs, spaces and a second colon are rejected as non-digits.
  boost::optional<std::pair<std::uint32_t, std::uint32_t>> parse_subaddress_lookahead(const std::string &str)
  {
    const std::string::size_type colon = str.find(':');
    if (colon == std::string::npos)
      return boost::none;
    auto parse = [](const std::string &text, std::uint32_t &value) {
      if (text.empty())
        return false;
      std::uint64_t v = 0;
      for (const char c : text)
      {
        if (c < '0' || c > '9')
          return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot overflow however long the text is.
        if (v > 0xffffffffull)
          return false;
      }
      value = static_cast<std::uint32_t>(v);
      return true;
    };
    std::uint32_t major = 0, minor = 0;
    if (!parse(str.substr(0, colon), major) || !parse(str.substr(colon + 1), minor))
      return boost::none;
    return std::make_pair(major, minor);
  }

  // A star becomes ".*" and a question mark "."; other characters are copied as they are, so regex
  // operators among them stay active.
  std::string glob_to_regex(const std::string &val)
  {
    std::string out;
    bool escape = false;
    for (const char c : val)
    {
      if (c == '*')
        out += escape ? "*" : ".*";
      else if (c == '?')
        out += escape ? "?" : ".";
      else
        out += c;
      // A backslash protects just the next character, and a second backslash cancels the first: a
      // star after two of them is a wildcard again.
      escape = c == '\\' ? !escape : false;
    }
    return out;
  }

  // Networks other than the main one count each block as 1. On the main one, 20 blocks from height
  // 9990 weigh 10 * 442 + 10 * 1211 = 16530.
  std::uint64_t cumulative_block_sync_weight(int nettype, std::uint64_t start_block, std::uint64_t num_blocks)
  {
    if (nettype != 0)
      return num_blocks;
    if (num_blocks == 0)
      return 0;
    if (start_block >= sync_weight_blocks)
      return num_blocks * weight_beyond_table;
    std::uint64_t weight = 0;
    while (num_blocks > 0 && start_block < sync_weight_blocks)
    {
      // Stops at the next multiple of 10000, so one step never spans two table entries.
      const std::uint64_t n = std::min<std::uint64_t>(10000 - start_block % 10000, num_blocks);
      weight += sync_weights[start_block / 10000] * n;
      start_block += n;
      num_blocks -= n;
    }
    // Blocks are left over here only when the range ran past the table's end.
    return weight + num_blocks * weight_beyond_table;
  }
}
