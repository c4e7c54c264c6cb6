#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fake_http_client.h"
#include "wallet/message_store.h"

namespace
{
  std::unique_ptr<larch::net_utils::http::abstract_http_client> fake_client()
  {
    return std::unique_ptr<larch::net_utils::http::abstract_http_client>(
        new wallet_test::fake_http_client(std::make_shared<wallet_test::fake_http_client_state>()));
  }
}

TEST(message_store, a_new_store_is_inactive_and_empty)
{
  mms::message_store store(fake_client());
  EXPECT_FALSE(store.get_active());
  EXPECT_FALSE(store.get_auto_send());
  EXPECT_EQ(store.get_num_authorized_signers(), 0u);
  EXPECT_EQ(store.get_num_required_signers(), 0u);
  EXPECT_TRUE(store.get_all_signers().empty());
  EXPECT_TRUE(store.get_all_messages().empty());
  EXPECT_TRUE(store.running());
  EXPECT_TRUE(store.transporter().running());
  store.set_auto_send(true);
  EXPECT_TRUE(store.get_auto_send());
}

TEST(message_store, stop_from_another_thread_clears_both_run_flags)
{
  mms::message_store store(fake_client());
  std::thread other([&] { store.stop(); });
  other.join();
  EXPECT_FALSE(store.running());
  EXPECT_FALSE(store.transporter().running());
}
