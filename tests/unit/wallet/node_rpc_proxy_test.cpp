#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "fake_http_client.h"
#include "node_rpc_proxy_inspector.h"
#include "wallet/node_rpc_proxy.h"

namespace
{
  using inspect = tools::node_rpc_proxy_inspector;

  struct proxy_fixture
  {
    proxy_fixture() : client(std::make_shared<wallet_test::fake_http_client_state>()), proxy(client, state, mutex) {}

    wallet_test::fake_http_client client;
    rpc_payment_state_t state;
    std::recursive_mutex mutex;
    tools::NodeRPCProxy proxy;
  };
}

TEST(node_rpc_proxy, starts_with_empty_caches_a_zero_key_and_online)
{
  proxy_fixture f;
  EXPECT_TRUE(inspect::caches_reset(f.proxy));
  EXPECT_FALSE(inspect::offline(f.proxy));
  EXPECT_TRUE(inspect::rpc_payment_blob(f.proxy).empty());
  const crypto::secret_key zero{};
  EXPECT_EQ(memcmp(&inspect::client_secret_key(f.proxy), &zero, sizeof(zero)), 0);
}

TEST(node_rpc_proxy, invalidate_resets_the_caches_but_not_key_offline_flag_or_blob)
{
  proxy_fixture f;
  crypto::secret_key key;
  memset(key.data, 0x42, sizeof(key.data));
  f.proxy.set_client_secret_key(key);
  f.proxy.set_offline(true);
  inspect::fill_caches(f.proxy);
  ASSERT_FALSE(inspect::caches_reset(f.proxy));

  f.proxy.invalidate();

  EXPECT_TRUE(inspect::caches_reset(f.proxy));
  EXPECT_TRUE(inspect::offline(f.proxy));
  EXPECT_EQ(inspect::rpc_payment_blob(f.proxy), "blob");
  EXPECT_EQ(memcmp(&inspect::client_secret_key(f.proxy), &key, sizeof(key)), 0);
}

TEST(node_rpc_proxy, set_client_secret_key_copies_the_key)
{
  proxy_fixture f;
  crypto::secret_key key;
  memset(key.data, 7, sizeof(key.data));
  f.proxy.set_client_secret_key(key);
  memset(key.data, 8, sizeof(key.data));
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(&inspect::client_secret_key(f.proxy))[0], 7);
}

TEST(node_rpc_proxy, set_height_stamps_the_height_only)
{
  proxy_fixture f;
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  f.proxy.set_height(1234);
  EXPECT_EQ(inspect::height(f.proxy), 1234u);
  EXPECT_GE(inspect::height_time(f.proxy), before);
  EXPECT_LE(inspect::height_time(f.proxy), before + 2);
  EXPECT_EQ(inspect::target_height_time(f.proxy), 0);
}
