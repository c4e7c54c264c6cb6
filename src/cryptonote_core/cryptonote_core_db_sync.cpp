// "db-sync-mode": [safe|fast|fastest]:[sync|async]:[<n>[blocks]|<n>bytes].
// A file of its own: the parser needs nothing of the core object, and its
// fuzz target links it alone.
#include "cryptonote_core/cryptonote_core.h"

#include <limits>
#include <string>
#include <vector>

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    bool is_blank(char c) { return c == ' ' || c == '\t'; }
    bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

    std::vector<std::string> split_pieces(const std::string &text)
    {
      std::string::size_type first = 0, last = text.size();
      while (first < last && is_space(text[first]))
        ++first;
      while (last > first && is_space(text[last - 1]))
        --last;
      std::vector<std::string> pieces;
      if (first == last)
        return pieces;
      std::string piece;
      for (std::string::size_type i = first; i < last; ++i)
      {
        if (is_blank(text[i]) || text[i] == ':')
        {
          pieces.push_back(piece);
          piece.clear();
        }
        else
          piece += text[i];
      }
      pieces.push_back(piece);
      return pieces;
    }

    bool ends_with(const std::string &s, const std::string &tail)
    {
      return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    int digit_value(char c)
    {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return 99;
    }

    // The whole text as an unsigned 64-bit number: "0x" or "0X" and hex
    // digits, a leading 0 and octal digits, or decimal digits. No sign, no
    // blanks, no overflow.
    bool read_threshold(const std::string &text, uint64_t &value)
    {
      std::string::size_type i = 0;
      unsigned base = 10;
      if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
      {
        base = 16;
        i = 2;
      }
      else if (text.size() > 1 && text[0] == '0')
        base = 8;
      if (i == text.size())
        return false;
      uint64_t v = 0;
      for (; i < text.size(); ++i)
      {
        const int d = digit_value(text[i]);
        if (d >= static_cast<int>(base))
          return false;
        if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base)
          return false;
        v = v * base + static_cast<uint64_t>(d);
      }
      value = v;
      return true;
    }
  }

  bool parse_db_sync_mode(const std::string &text, bool defaulted, db_sync_options &options, std::string &bad_piece)
  {
    options = db_sync_options{};
    const std::vector<std::string> pieces = split_pieces(text);
    for (const std::string &piece : pieces)
      MDEBUG("option: " << piece);

    // Only a mode the user typed counts: the option's own default leaves
    // the choice to the chain.
    const auto chosen = [defaulted](blockchain_db_sync_mode mode) { return defaulted ? db_defaultsync : mode; };

    options.db_flags = db_fast;
    options.sync_mode = db_defaultsync;
    if (pieces.empty())
      return true;

    if (pieces[0] == "safe")
    {
      options.db_flags = db_safe;
      options.sync_mode = chosen(db_nosync);
      return true;
    }
    if (pieces[0] == "fast")
      options.sync_mode = chosen(db_async);
    else if (pieces[0] == "fastest")
    {
      options.db_flags = db_fastest;
      options.threshold = 1000;
      options.sync_mode = chosen(db_async);
    }

    if (pieces.size() >= 2)
    {
      if (pieces[1] == "sync")
        options.sync_mode = chosen(db_sync);
      else if (pieces[1] == "async")
        options.sync_mode = chosen(db_async);
    }

    if (pieces.size() >= 3)
    {
      // The unit comes off first: "b" is a hex digit, and "0x10bytes" means
      // sixteen bytes.
      const std::string &piece = pieces[2];
      std::string number = piece;
      bool sync_on_blocks = true;
      if (ends_with(piece, "bytes"))
      {
        number.resize(piece.size() - 5);
        sync_on_blocks = false;
      }
      else if (ends_with(piece, "blocks"))
        number.resize(piece.size() - 6);
      uint64_t threshold = 0;
      if (!read_threshold(number, threshold))
      {
        bad_piece = piece;
        return false;
      }
      options.threshold = threshold;
      options.sync_on_blocks = sync_on_blocks;
    }
    return true;
  }
}
