#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <streambuf>
#include <string>

#include "common/varint.h"
#include "hex.h"

namespace
{
namespace varint_test
{
namespace
{
  std::string hex(const std::string &bytes)
  {
    return larch::to_hex::string({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()});
  }

  struct case_t
  {
    std::uint64_t value;
    const char *bytes;
  };
  const case_t known_varints[] = {
    {0, "00"},
    {1, "01"},
    {127, "7f"},
    {128, "8001"},
    {300, "ac02"},
    {16383, "ff7f"},
    {16384, "808001"},
    {UINT64_C(0x7fffffffffffffff), "ffffffffffffffff7f"},
    {UINT64_C(0xffffffffffffffff), "ffffffffffffffffff01"},
  };

  // A stream buffer that refuses every byte.
  struct full_buffer : std::streambuf
  {
    int_type overflow(int_type) override { return traits_type::eof(); }
  };
}

TEST(varint, known_values_give_their_bytes)
{
  for (const case_t &c : known_varints)
    EXPECT_EQ(c.bytes, hex(tools::get_varint_data(c.value))) << c.value;
}

TEST(varint, write_leaves_the_iterator_past_the_bytes)
{
  for (const case_t &c : known_varints)
  {
    unsigned char buffer[16] = {};
    unsigned char *out = buffer;
    tools::write_varint(out, c.value);
    const std::string written(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(out - buffer));
    EXPECT_EQ(c.bytes, hex(written)) << c.value;

    std::string appended = "x";
    tools::write_varint(std::back_inserter(appended), c.value);
    EXPECT_EQ(std::string("78") + c.bytes, hex(appended)) << c.value;
  }
}

TEST(varint, refused_bytes_mark_the_iterator_failed_without_error)
{
  full_buffer buffer;
  std::ostreambuf_iterator<char> out(&buffer);
  tools::write_varint(out, std::uint64_t(300));
  EXPECT_TRUE(out.failed());
}
}  // namespace varint_test
}
