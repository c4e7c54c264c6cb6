/*
 * Checks how devices are found by name and what the software device answers when nothing has been
 * set up. A lookup takes the part of the descriptor before the first colon as the name, returns a
 * reference to the registered device and throws when the name is unknown. The registry is shared
 * by the whole process, so the lookup tests compare addresses with its "default" entry, while the
 * last two tests work on a device of their own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "device/device.hpp"
#include "device/device_default.hpp"
#include "ringct/rct_test_util.h"

namespace
{
namespace device_registry_test
{
TEST(device_registry, default_names_the_software_device)
{
  hw::device &dev = hw::get_device("default");
  EXPECT_EQ(dev.get_name(), "default_core_device");
  EXPECT_EQ(dev.get_type(), hw::device::SOFTWARE);
  EXPECT_EQ(dev.device_protocol(), hw::device::PROTOCOL_DEFAULT);
  EXPECT_NE(dynamic_cast<hw::core::device_default *>(&dev), nullptr);
  // The wallet's cold-signing test must fail for it.
  EXPECT_EQ(dynamic_cast<hw::device_cold *>(&dev), nullptr);

  // The addresses are compared, not the names: what follows the colon must not lead to a second
  // device.
  for (const char *descriptor : {"default", "default:", "default:anything after the colon", "default:1:2"})
    EXPECT_EQ(&hw::get_device(descriptor), &dev) << descriptor;
}

TEST(device_registry, unknown_names_are_logged_and_refused)
{
  // No hardware kind is registered on this system.
  struct case_t
  {
    // Names match exactly, so a capital letter or a trailing space is enough to miss. In
    // ":default" the name is the empty part before the colon.
    const char *descriptor;
  } cases[] = {{"Ledger"}, {"Ledger:1"}, {"Trezor"}, {""}, {":default"}, {"Default"}, {"default "}};

  rct_test::records log("*:ERROR");
  for (const case_t &c : cases)
  {
    const std::string descriptor = c.descriptor;
    try
    {
      hw::get_device(descriptor);
      ADD_FAILURE() << "'" << descriptor << "' found";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_EQ(std::string(e.what()), "device not found: " + descriptor);
    }
    const std::vector<rct_test::record_t> lines = log.take();
    // A failed lookup logs a heading and then one line for each known device. With "default" as
    // the sole entry that makes two.
    ASSERT_EQ(lines.size(), 2u) << descriptor;
    EXPECT_EQ(lines[0].message, "Device not found in registry: '" + descriptor + "'. Known devices: ");
    EXPECT_EQ(lines[1].message, " - default");
    for (const rct_test::record_t &line : lines)
    {
      EXPECT_EQ(line.level, el::Level::Error);
      EXPECT_EQ(line.category, "default");
    }
  }
}

TEST(device_registry, a_taken_name_leaves_the_device_with_the_caller)
{
  hw::device &before = hw::get_device("default");
  std::unique_ptr<hw::core::device_default> mine(new hw::core::device_default());
  // A false result means that the registry did not take ownership, so the unique_ptr must still
  // delete the device.
  EXPECT_FALSE(hw::register_device("default", mine.get()));
  EXPECT_EQ(&hw::get_device("default"), &before);
  // Still ours: destroying it here must be sound.
  mine->set_name("mine");
  EXPECT_EQ(before.get_name(), "default_core_device");
  // Registering the hardware devices must not replace the entry either: references handed out
  // earlier, such as before, have to stay valid.
  hw::register_hardware_devices();
  EXPECT_EQ(&hw::get_device("default"), &before);
}

TEST(device_registry, software_device_answers_the_set_up_calls)
{
  hw::core::device_default dev;
  EXPECT_FALSE(static_cast<bool>(dev));
  EXPECT_EQ(dev.get_name(), "");
  EXPECT_TRUE(dev.set_name("local"));
  EXPECT_EQ(dev.get_name(), "local");
  EXPECT_TRUE(dev.init());
  EXPECT_TRUE(dev.connect());
  EXPECT_TRUE(dev.disconnect());
  EXPECT_TRUE(dev.release());
  EXPECT_TRUE(dev.close_tx());
  EXPECT_EQ(dev.get_mode(), hw::device::NONE);
  EXPECT_TRUE(dev.set_mode(hw::device::TRANSACTION_PARSE));
  EXPECT_EQ(dev.get_mode(), hw::device::TRANSACTION_PARSE);
  EXPECT_FALSE(dev.has_ki_cold_sync());
  EXPECT_FALSE(dev.has_tx_cold_sign());
  EXPECT_TRUE(dev.has_ki_live_refresh());
}

TEST(device_registry, software_device_holds_no_keys_of_its_own)
{
  hw::core::device_default dev;
  cryptonote::account_public_address address;
  crypto::secret_key view, spend;
  struct case_t
  {
    std::function<void()> call;
    // The text is compared whole, number included, so this table has to follow any change in the
    // message.
    const char *expected;
  } cases[] = {
      {[&] { dev.get_public_address(address); },
       "device function not supported: get_public_address (device line 128)."},
      {[&] { dev.get_secret_keys(view, spend); }, "device function not supported: get_secret_keys (device line 131)."},
  };
  for (const case_t &c : cases)
  {
    try
    {
      c.call();
      ADD_FAILURE() << "no exception for " << c.expected;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
}
}  // namespace device_registry_test
}
