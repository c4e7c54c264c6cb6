/*
 * Checks the wallet callback interface, first with its default handlers and then through a
 * subclass that replaces one of them. By default the notifications can be called freely and the
 * requests answer with no value.
 */
#include <gtest/gtest.h>

#include "common/i_wallet2_callback.h"

namespace
{
namespace i_wallet2_callback_test
{
TEST(i_wallet2_callback, defaults_give_nothing_and_send_the_passphrase_to_the_device)
{
  tools::i_wallet2_callback listener;
  crypto::hash txid{};
  listener.on_lw_new_block(5);
  listener.on_lw_money_received(1, txid, 2);
  listener.on_device_button_request(3);
  listener.on_device_button_pressed();
  listener.on_pool_tx_removed(txid);
  EXPECT_FALSE(listener.on_get_password("output received"));
  EXPECT_FALSE(listener.on_device_pin_request());
  // Starts as false, so the true checked below can only have been written by the default handler.
  bool on_device = false;
  EXPECT_FALSE(listener.on_device_passphrase_request(on_device));
  EXPECT_TRUE(on_device);

  // An owner overrides only what it cares about.
  struct shell : tools::i_wallet2_callback
  {
    boost::optional<larch::wipeable_string> on_get_password(const char *) override
    {
      return larch::wipeable_string("pw");
    }
  } owner;
  // Calling through the base reference makes the test depend on virtual dispatch, as a caller that
  // knows only the interface would.
  tools::i_wallet2_callback &as_callback = owner;
  const auto pw = as_callback.on_get_password("output found in pool");
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, larch::wipeable_string("pw"));
  EXPECT_FALSE(as_callback.on_device_pin_request());
}
}  // namespace i_wallet2_callback_test
}
