// The readers of the text files the shell's ring and spent-mark commands
// take from the user. The first byte picks the reader:
//   0: a ring file, line by line; a line that reads must hold a well-formed
//      ring, and the line print_ring would write for it must read back to
//      the same ring;
//   1: a spent-mark file; the list never passes its limit, and a failure
//      names the line that failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "simplewallet/simplewallet_files.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  // Small enough that a run line reaching it costs little.
  constexpr std::size_t mark_limit = 4096;

  void read_ring_file(const std::string &text)
  {
    std::istringstream in(text);
    std::string line;
    while (cryptonote::read_file_line(in, cryptonote::ring_file_line_length, line))
    {
      require(!line.empty() && line.size() <= cryptonote::ring_file_line_length);
      cryptonote::ring_line parsed;
      if (cryptonote::read_ring_line(line, parsed) != cryptonote::ring_line_error::none)
        continue;
      require(!parsed.ring.empty());
      require(cryptonote::check_ring(parsed.ring, parsed.relative) == cryptonote::ring_fault::none);
      // A relative ring's running sums, which check_ring saw stay in range.
      std::vector<uint64_t> absolute = parsed.ring;
      if (parsed.relative)
        for (std::size_t i = 1; i < absolute.size(); ++i)
          absolute[i] += absolute[i - 1];
      require(cryptonote::check_ring(absolute, false) == cryptonote::ring_fault::none);

      std::string printed = larch::to_hex::string(larch::as_byte_span(parsed.key_image)) + " absolute ";
      for (uint64_t index : absolute)
        printed += std::to_string(index) + " ";
      cryptonote::ring_line again;
      require(cryptonote::read_ring_line(printed, again) == cryptonote::ring_line_error::none);
      require(again.key_image == parsed.key_image);
      require(!again.relative);
      require(again.ring == absolute);
    }
  }

  void read_mark_file(const std::string &text)
  {
    std::istringstream in(text);
    cryptonote::output_list outputs;
    std::string bad_line;
    const cryptonote::spent_marks_error error = cryptonote::read_spent_marks(in, outputs, bad_line, mark_limit);
    require(outputs.size() <= mark_limit);
    if (error != cryptonote::spent_marks_error::none)
      require(!bad_line.empty() && bad_line.size() <= cryptonote::spent_mark_line_length);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 2)
  {
  case 0:
    read_ring_file(rest);
    break;
  case 1:
    read_mark_file(rest);
    break;
  }
  return 0;
}
