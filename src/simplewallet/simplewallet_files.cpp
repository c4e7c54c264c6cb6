#include "simplewallet/simplewallet_files.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include <boost/filesystem/operations.hpp>

#include "hex.h"
#include "span.h"

namespace cryptonote
{
  bool open_for_reading(const std::string &path, std::ifstream &in)
  {
    // Only a regular file, checked before the open: a FIFO's open would wait
    // for a writer that may never come, and hold the console with it.
    boost::system::error_code ignored;
    if (!boost::filesystem::is_regular_file(path, ignored))
      return false;
    in.open(path, std::ios::binary);
    return static_cast<bool>(in);
  }

  bool read_file_line(std::istream &in, std::size_t max_length, std::string &line)
  {
    for (;;)
    {
      line.clear();
      bool got_any = false;
      char c;
      while (line.size() < max_length && in.get(c))
      {
        got_any = true;
        line.push_back(c);
        if (c == '\n')
          break;
      }
      if (!got_any)
        return false;
      if (!line.empty() && line.back() == '\n')
        line.pop_back();
      const std::size_t nul = line.find('\0');
      if (nul != std::string::npos)
        line.resize(nul);
      if (!line.empty())
        return true;
    }
  }

  namespace
  {
    // Digits from `text`, into `value`; the count of digits read, 0 when
    // there is none or the number passes 64 bits.
    std::size_t read_digits(const char *text, uint64_t &value)
    {
      std::size_t n = 0;
      value = 0;
      while (text[n] >= '0' && text[n] <= '9')
      {
        const uint64_t digit = static_cast<uint64_t>(text[n] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
          return 0;
        value = value * 10 + digit;
        ++n;
      }
      return n;
    }

    bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
  }

  bool parse_ring_index(const std::string &word, uint64_t &value)
  {
    return !word.empty() && read_digits(word.c_str(), value) == word.size();
  }

  ring_fault check_ring(const std::vector<uint64_t> &ring, bool relative)
  {
    uint64_t sum = 0;
    for (std::size_t i = 0; i < ring.size(); ++i)
    {
      if (relative)
      {
        if (i > 0 && ring[i] == 0)
          return ring_fault::zero_offset;
        // Each running sum is an absolute output index: one past 2^64-1
        // would wrap to a small index and point the ring at outputs the
        // user never named.
        if (ring[i] > std::numeric_limits<uint64_t>::max() - sum)
          return ring_fault::wraps;
        sum += ring[i];
      }
      else if (i > 0 && ring[i] <= ring[i - 1])
      {
        return ring_fault::not_ascending;
      }
    }
    return ring_fault::none;
  }

  ring_line_error read_ring_line(const std::string &line, ring_line &out)
  {
    // The scanners read C text: whatever follows a NUL byte is not there.
    const char *text = line.c_str();
    const std::size_t length = std::strlen(text);
    char key_image_hex[65] = {};
    char type[9] = {};
    int after_key_image = -1, after_type = -1;
    if (std::sscanf(text, "%64[abcdefABCDEF0123456789] %n%8s %n", key_image_hex, &after_key_image, type,
                    &after_type) != 2)
      return ring_line_error::bad_ring;
    if (!larch::from_hex::to_buffer(larch::as_mut_byte_span(out.key_image),
                                    larch::span<const char>(key_image_hex, std::strlen(key_image_hex))))
      return ring_line_error::key_image;
    // Eight characters read and no blank after them: the word went on, or
    // the line ended right after it.
    if (after_type == after_key_image + 8 || (std::strcmp(type, "absolute") != 0 && std::strcmp(type, "relative") != 0))
      return ring_line_error::ring_type;
    if (after_type < 0 || static_cast<std::size_t>(after_type) > length)
      return ring_line_error::reading;
    out.relative = std::strcmp(type, "relative") == 0;

    out.ring.clear();
    std::size_t at = static_cast<std::size_t>(after_type);
    while (at < length)
    {
      uint64_t index;
      const std::size_t digits = read_digits(text + at, index);
      if (digits == 0)
        return ring_line_error::reading;
      at += digits;
      while (at < length && is_space(text[at]))
        ++at;
      out.ring.push_back(index);
    }
    if (out.ring.empty())
      return ring_line_error::empty_ring;
    switch (check_ring(out.ring, out.relative))
    {
    case ring_fault::none:
      return ring_line_error::none;
    case ring_fault::not_ascending:
      return ring_line_error::absolute_ring;
    default:
      return ring_line_error::relative_ring;
    }
  }

  spent_marks_error read_spent_marks(std::istream &in, output_list &outputs, std::string &bad_line, std::size_t limit)
  {
    // All ones stands for no amount yet, so an amount line of that value
    // leaves the amount unset.
    constexpr uint64_t unset = std::numeric_limits<uint64_t>::max();
    uint64_t amount = unset;
    std::string line;
    outputs.clear();
    while (read_file_line(in, spent_mark_line_length, line))
    {
      const char *text = line.c_str();
      unsigned long long value = 0, offset = 0, count = 0;
      if (std::sscanf(text, "@%llu", &value) == 1)
      {
        amount = value;
        continue;
      }
      if (amount == unset)
      {
        bad_line = line;
        return spent_marks_error::no_amount;
      }
      if (std::sscanf(text, "%llu*%llu", &offset, &count) == 2 && offset <= unset - count)
      {
        if (count > limit - outputs.size())
        {
          bad_line = line;
          return spent_marks_error::too_many;
        }
        for (uint64_t i = 0; i < count; ++i)
          outputs.emplace_back(amount, offset + i);
        continue;
      }
      // A run that would pass the last index is read as its offset alone.
      if (std::sscanf(text, "%llu", &offset) == 1)
      {
        if (outputs.size() >= limit)
        {
          bad_line = line;
          return spent_marks_error::too_many;
        }
        outputs.emplace_back(amount, offset);
        continue;
      }
      bad_line = line;
      return spent_marks_error::invalid_output;
    }
    return spent_marks_error::none;
  }
}
