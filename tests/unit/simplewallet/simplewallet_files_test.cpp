// The readers of ring files and spent-mark files, on the lines the ring and
// mark commands meet.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simplewallet/simplewallet_files.h"

namespace simplewallet_files_test
{
using namespace cryptonote;

namespace
{
  // Sixty-four hex digits make 32 bytes. The first byte (0x5a) and the last (0xc1) differ, so a
  // reader that reversed or shortened the key image would fail the byte checks below.
  const std::string ki_hex = "5a" + std::string(60, '0') + "c1";

  // Collects pieces until read_file_line returns false, so the reader must report the end of input
  // that way or this loop never ends.
  std::vector<std::string> all_lines(const std::string &text, std::size_t max)
  {
    std::istringstream in(text);
    std::vector<std::string> lines;
    std::string line;
    while (read_file_line(in, max, line))
      lines.push_back(line);
    return lines;
  }
}

TEST(shell_files, lines_come_in_pieces_without_their_newline_and_empty_ones_are_skipped)
{
  struct case_t
  {
    // Rows with a NUL inside give their length, because building from a plain literal would stop
    // at the NUL. The expected lines show a piece ending at its NUL: "ab\0cd" yields "ab", and a
    // piece that starts with one is skipped as empty.
    std::string text;
    std::size_t max;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\n\nb\n", 10, {"a", "b"}},
      {"a\r\nb", 10, {"a\r", "b"}},
      {"abcdefgh\n", 4, {"abcd", "efgh"}}, // the newline of a full piece comes alone and is skipped
      {"abcdefg\n", 4, {"abcd", "efg"}},
      {std::string("ab\0cd\nef", 8), 10, {"ab", "ef"}},
      {std::string("\0x\n", 3), 10, {}},
      {"", 10, {}},
      {"\n\n\n", 10, {}},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.lines, all_lines(c.text, c.max)) << c.text;
  EXPECT_EQ(4095u, ring_file_line_length);
  EXPECT_EQ(255u, spent_mark_line_length);
}

// The error depends on how far a line gets: "absolute" with nothing after it is a ring_type error,
// while "absolute " with a trailing space is an empty_ring one.
TEST(shell_files, ring_lines_read_as_print_ring_writes_them_and_each_fault_has_its_kind)
{
  struct case_t
  {
    std::string line;
    ring_line_error error;
    bool relative;
    // Holds the numbers as written: "relative 100 5 7" stays {100, 5, 7} and is not summed to 100,
    // 105, 112.
    std::vector<uint64_t> ring;
  } cases[] = {
      {ki_hex + " absolute 1 5 9 ", ring_line_error::none, false, {1, 5, 9}},
      {ki_hex + "\tabsolute\t1 \t 5", ring_line_error::none, false, {1, 5}},
      {ki_hex + " relative 100 5 7", ring_line_error::none, true, {100, 5, 7}},
      {"5A" + std::string(60, '0') + "C1 absolute 3", ring_line_error::none, false, {3}},
      {ki_hex + " absolute 4294967296 18446744073709551615", ring_line_error::none, false,
       {4294967296ull, 18446744073709551615ull}},
      {ki_hex + " relative 100 5 0", ring_line_error::relative_ring, true, {}},
      {ki_hex + " relative 18446744073709551615 1", ring_line_error::relative_ring, true, {}},
      {ki_hex + " absolute 5 5", ring_line_error::absolute_ring, false, {}},
      {ki_hex + " absolute 9 5", ring_line_error::absolute_ring, false, {}},
      {ki_hex.substr(1) + " absolute 1", ring_line_error::key_image, false, {}},
      {ki_hex + " absolutely 1", ring_line_error::ring_type, false, {}},
      {ki_hex + " absolute", ring_line_error::ring_type, false, {}},
      {ki_hex + " other 1", ring_line_error::ring_type, false, {}},
      {ki_hex + " absolute ", ring_line_error::empty_ring, false, {}},
      {ki_hex + " absolute 1 x", ring_line_error::reading, false, {}},
      {ki_hex + " absolute 1 -2", ring_line_error::reading, false, {}},
      {ki_hex + " absolute 18446744073709551616", ring_line_error::reading, false, {}},
      {"zz absolute 1", ring_line_error::bad_ring, false, {}},
      {ki_hex, ring_line_error::bad_ring, false, {}},
  };
  for (const case_t &c : cases)
  {
    ring_line out;
    EXPECT_EQ(c.error, read_ring_line(c.line, out)) << c.line;
    // On error rows only the kind is compared; their `relative` and `ring` values are
    // placeholders.
    if (c.error != ring_line_error::none)
      continue;
    EXPECT_EQ(c.relative, out.relative) << c.line;
    EXPECT_EQ(c.ring, out.ring) << c.line;
    // Plain char may be signed, and 0xc1 would then compare as -63 without the cast.
    EXPECT_EQ(0x5a, static_cast<unsigned char>(out.key_image.data[0]));
    EXPECT_EQ(0xc1, static_cast<unsigned char>(out.key_image.data[31]));
  }
}

// In a relative ring only the first entry may be zero, and the running sum must fit 64 bits: 2^64
// - 2 plus 1 just fits, 2^64 - 1 plus 1 wraps. An absolute ring must rise strictly.
TEST(shell_files, ring_checks_of_the_command_line_form)
{
  struct case_t
  {
    std::vector<uint64_t> ring;
    bool relative;
    ring_fault fault;
  } cases[] = {
      {{0, 1, 2}, true, ring_fault::none},
      {{5, 0}, true, ring_fault::zero_offset},
      {{18446744073709551615ull, 1}, true, ring_fault::wraps},
      {{18446744073709551614ull, 1}, true, ring_fault::none},
      {{7, 7}, false, ring_fault::not_ascending},
      {{0, 7, 8}, false, ring_fault::none},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.fault, check_ring(c.ring, c.relative));
  uint64_t v = 0;
  EXPECT_TRUE(parse_ring_index("18446744073709551615", v));
  EXPECT_EQ(18446744073709551615ull, v);
  // The whole text must be decimal digits. strtoull alone would take the signs, the leading space
  // and the "1" of "1x".
  for (const char *bad : {"", "18446744073709551616", "+1", "-1", "1x", " 1"})
    EXPECT_FALSE(parse_ring_index(bad, v)) << bad;
}

// An "@" line sets the amount for the lines after it, and "offset*count" expands to consecutive
// offsets: 100*3 gives 100, 101 and 102, while 10*0 gives nothing. A missing amount is reported
// before the line's own form, so "x" is no_amount at the start but invalid_output after "@0".
TEST(shell_files, spent_mark_files_of_amount_run_and_single_lines)
{
  // Amount first, then offset.
  typedef std::pair<uint64_t, uint64_t> o;
  struct case_t
  {
    std::string text;
    spent_marks_error error;
    output_list outputs;
    std::string bad_line;
  } cases[] = {
      {"@0\n100*3\n200\n", spent_marks_error::none, {o(0, 100), o(0, 101), o(0, 102), o(0, 200)}, ""},
      {"\n@7\n10*0\n@8\n3\n", spent_marks_error::none, {o(8, 3)}, ""},
      // A run that would pass the last index is its offset alone.
      {"@1\n18446744073709551615*2\n", spent_marks_error::none, {o(1, 18446744073709551615ull)}, ""},
      {"@1\n18446744073709551614*1\n", spent_marks_error::none, {o(1, 18446744073709551614ull)}, ""},
      {"5\n@0\n1\n", spent_marks_error::no_amount, {}, "5"},
      {"x\n", spent_marks_error::no_amount, {}, "x"},
      {"@0\nx\n", spent_marks_error::invalid_output, {}, "x"},
      // The all-ones amount stands for no amount.
      {"@18446744073709551615\n5\n", spent_marks_error::no_amount, {}, "5"},
      {"", spent_marks_error::none, {}, ""},
  };
  for (const case_t &c : cases)
  {
    std::istringstream in(c.text);
    output_list outputs;
    std::string bad;
    EXPECT_EQ(c.error, read_spent_marks(in, outputs, bad)) << c.text;
    if (c.error == spent_marks_error::none)
      EXPECT_EQ(c.outputs, outputs) << c.text;
    else
      EXPECT_EQ(c.bad_line, bad) << c.text;
  }
}

TEST(shell_files, a_run_line_cannot_make_the_list_outgrow_its_limit)
{
  // Without a limit this one line asks for 2^64 - 1 entries.
  std::istringstream huge("@0\n0*18446744073709551615\n");
  // Shared by all three reads below, so each also shows how entries left by an earlier read are
  // treated.
  output_list outputs;
  std::string bad;
  EXPECT_EQ(spent_marks_error::too_many, read_spent_marks(huge, outputs, bad));
  EXPECT_EQ("0*18446744073709551615", bad);

  // The run gives 0, 1 and 2, and 9 is the fourth entry: reaching the limit exactly is allowed.
  std::istringstream at_limit("@0\n0*3\n9\n");
  EXPECT_EQ(spent_marks_error::none, read_spent_marks(at_limit, outputs, bad, 4));
  EXPECT_EQ(4u, outputs.size());
  std::istringstream over("@0\n0*3\n9\n10\n");
  EXPECT_EQ(spent_marks_error::too_many, read_spent_marks(over, outputs, bad, 4));
  // The fifth entry is refused, not "0*3", so the four outputs left from the previous read do not
  // count towards the limit.
  EXPECT_EQ("10", bad);
}

}  // namespace simplewallet_files_test
