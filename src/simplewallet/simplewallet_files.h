// The readers of the text files that the ring and spent-mark commands take:
// ring lines ("<key image> absolute|relative <index>..."), and spent-mark
// files of amount, run and single lines. They only parse; the commands
// report and store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"

namespace cryptonote
{
  // Opens a file of lines for reading; only a regular file. A directory opens
  // on some systems but reads as nothing, and a FIFO's open waits for a
  // writer: neither can be opened here.
  bool open_for_reading(const std::string &path, std::ifstream &in);

  // The next line of a text file as fgets with a buffer of `max_length` + 1
  // bytes hands it out: a longer line comes in pieces of `max_length`
  // characters, one trailing newline is dropped, and the text ends at a NUL
  // byte, as it would in the C string the scanners read. Empty lines are
  // skipped. False at the end of the stream.
  bool read_file_line(std::istream &in, std::size_t max_length, std::string &line);

  // A decimal number of digits only that fits in 64 bits.
  bool parse_ring_index(const std::string &word, uint64_t &value);

  // What is wrong with a ring as given: a relative ring has no zero offset
  // after its first and its sum stays within 64 bits; an absolute ring rises
  // strictly.
  enum class ring_fault
  {
    none,
    zero_offset,
    wraps,
    not_ascending,
  };
  ring_fault check_ring(const std::vector<uint64_t> &ring, bool relative);

  struct ring_line
  {
    crypto::key_image key_image{};
    bool relative = false;
    std::vector<uint64_t> ring;
  };

  enum class ring_line_error
  {
    none,
    bad_ring,  // no hex run and word at its start
    key_image,      // the hex run is not 64 digits
    ring_type,      // the word is neither "absolute" nor "relative"
    reading,        // an index that does not read
    empty_ring,     // no index at all
    relative_ring,  // see check_ring
    absolute_ring,
  };
  constexpr std::size_t ring_file_line_length = 4095;
  ring_line_error read_ring_line(const std::string &line, ring_line &out);

  // One (amount, global index) pair per output marked spent.
  typedef std::vector<std::pair<uint64_t, uint64_t>> output_list;

  enum class spent_marks_error
  {
    none,
    no_amount,      // a line other than "@<amount>" before any amount
    invalid_output, // a line of no known kind
    too_many,       // the list would pass the limit
  };
  constexpr std::size_t spent_mark_line_length = 255;
  // The outputs one file may mark: the marks of a whole chain's spent outputs
  // fit well below it, and a run line cannot make the list outgrow memory.
  constexpr std::size_t max_spent_marks = std::size_t(1) << 25;
  // Reads the whole file into `outputs`; at a failure `bad_line` holds the
  // line that failed.
  spent_marks_error read_spent_marks(std::istream &in, output_list &outputs, std::string &bad_line,
                                     std::size_t limit = max_spent_marks);
}
