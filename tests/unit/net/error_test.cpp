#include <gtest/gtest.h>

#include "net/error.h"

namespace
{
namespace error_test
{
TEST(net_error, messages_of_every_value)
{
  struct case_t
  {
    int value;
    const char *message;
  };
  const case_t cases[] = {
    {0, "Unknown net::error"},
    {1, "Invalid response signature from DNSSEC enabled domain"},
    {2, "Failed to retrieve desired DNS record"},
    {3, "Expected top-level domain"},
    {4, "Invalid encoding"},
    {5, "Host value is not valid"},
    {6, "Invalid I2P address"},
    {7, "CIDR netmask outside of 0-32 range"},
    {8, "Invalid port value (expected 0-65535)"},
    {9, "Invalid/unsupported scheme was provided"},
    {10, "Invalid Tor address"},
    {11, "User or pass was provided unexpectedly"},
    {12, "Network address not supported"},
    {13, "Unknown net::error"},
    {-1, "Unknown net::error"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(net::error_category().message(c.value), c.message) << c.value;
  EXPECT_STREQ(net::error_category().name(), "net::error_category");
}

TEST(net_error, range_errors_are_the_generic_out_of_range)
{
  const std::error_code port = net::error::port_out_of_range;
  const std::error_code mask = net::error::netmask_out_of_range;
  EXPECT_EQ(port, std::errc::result_out_of_range);
  EXPECT_EQ(mask, std::errc::result_out_of_range);
  EXPECT_EQ(&port.category(), &net::error_category());

  for (int value = 1; value <= 12; ++value)
  {
    if (value == 7 || value == 8)
      continue;
    const std::error_code code{value, net::error_category()};
    EXPECT_EQ(code.default_error_condition(), std::error_condition(value, net::error_category())) << value;
    EXPECT_NE(code, std::errc::result_out_of_range) << value;
  }
  const std::error_code host = net::error::host_invalid;
  for (std::errc generic : {std::errc::invalid_argument, std::errc::host_unreachable, std::errc::address_not_available})
    EXPECT_NE(host, generic);
}

TEST(net_expect, value_or_code)
{
  const net::expect<int> good{7};
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());

  const net::expect<int> bad{net::error::host_invalid};
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), net::error::host_invalid);
  EXPECT_THROW(bad.value(), std::system_error);
}
}  // namespace error_test
}
