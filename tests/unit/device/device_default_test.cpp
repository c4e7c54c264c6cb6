/*
 * Checks the software device's key operations against values built a second way: Keccak over
 * hand-laid bytes, ringct point arithmetic and key pairs whose secrets are known. Each test makes
 * its own device, and those that need keys draw them from a scalar source started at the shared
 * seed plus an offset of their own, so a failure can be repeated. Tests of refused input check the
 * error text, and where a log line is expected they check its category too. The last test takes
 * the device lock from several threads.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "crypto/chacha.h"
#include "crypto/keccak.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device_default.hpp"
#include "device_test_util.h"

namespace
{
namespace device_default_test
{
using key_test::to_hex;

namespace
{
  const uint64_t seed = 0x5eed0117;

  // Hs("SubAddr\0" || a || major || minor), built here from its byte layout.
  crypto::secret_key expected_subaddress_secret(const crypto::secret_key &a, uint32_t major, uint32_t minor)
  {
    // The layout fills 48 bytes: 8 of prefix with its closing zero, 32 of view secret, then 4 for
    // major and 4 for minor.
    unsigned char data[48] = {'S', 'u', 'b', 'A', 'd', 'd', 'r', 0};
    memcpy(data + 8, a.data, 32);
    memcpy(data + 40, &major, 4); // the test machines are little-endian
    memcpy(data + 44, &minor, 4);
    crypto::secret_key m;
    keccak(data, sizeof(data), reinterpret_cast<uint8_t *>(m.data), 32);
    // Keccak gives 256 bits, which can exceed the group order. Reducing brings the value to the
    // canonical scalar, and the tests compare it byte for byte.
    sc_reduce32(reinterpret_cast<unsigned char *>(m.data));
    return m;
  }
}

TEST(device_default, subaddress_secret_is_the_hash_of_its_layout)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed);
  const crypto::secret_key a = device_test::secret_from(src);
  // The pairs 0/1 and 1/0 tell major from minor, and the last index has eight different bytes, so
  // a swapped, shortened or reordered field would change the hash. Index 0/0 is hashed like the
  // others here; its special meaning belongs to the address functions.
  for (const cryptonote::subaddress_index index :
       {cryptonote::subaddress_index{0, 0}, cryptonote::subaddress_index{0, 1}, cryptonote::subaddress_index{1, 0},
        cryptonote::subaddress_index{0x01020304, 0xa0b0c0d0}})
  {
    const crypto::secret_key m = dev.get_subaddress_secret_key(a, index);
    EXPECT_EQ(to_hex(m), to_hex(expected_subaddress_secret(a, index.major, index.minor)))
        << index.major << "/" << index.minor;
  }
}

TEST(device_default, subaddress_keys_are_spend_key_plus_secret_times_G)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed + 1);
  cryptonote::account_keys keys;
  device_test::make_account(keys, src);
  const crypto::public_key &B = keys.m_account_address.m_spend_public_key;

  // Index 0/0 stands for the main address: B comes back as it is, with no m·G added, and the view
  // key stays a·G.
  EXPECT_EQ(dev.get_subaddress_spend_public_key(keys, {0, 0}), B);
  const cryptonote::account_public_address main = dev.get_subaddress(keys, {0, 0});
  EXPECT_EQ(main.m_spend_public_key, keys.m_account_address.m_spend_public_key);
  EXPECT_EQ(main.m_view_public_key, keys.m_account_address.m_view_public_key);

  const cryptonote::subaddress_index index{1, 0};
  const crypto::secret_key m = expected_subaddress_secret(keys.m_view_secret_key, 1, 0);
  // D = B + m·G, computed with ringct operations on an m that did not come from the device.
  const rct::key D = rct::addKeys(rct::pk2rct(B), rct::scalarmultBaseKey(rct::sk2rct(m)));
  EXPECT_EQ(to_hex(dev.get_subaddress_spend_public_key(keys, index)), to_hex(D));
  const cryptonote::account_public_address sub = dev.get_subaddress(keys, index);
  EXPECT_EQ(to_hex(sub.m_spend_public_key), to_hex(D));
  // A subaddress's view key is a·D and not a·G. This is what lets the owner find payments to it
  // with the one view secret a.
  EXPECT_EQ(to_hex(sub.m_view_public_key), to_hex(rct::scalarmultKey(D, rct::sk2rct(keys.m_view_secret_key))));
}

TEST(device_default, ranged_subaddress_keys_equal_the_per_index_keys)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed + 2);
  cryptonote::account_keys keys;
  device_test::make_account(keys, src);
  const crypto::public_key &B = keys.m_account_address.m_spend_public_key;

  struct case_t
  {
    // The range is half open: 5 to 9 gives the four keys 5, 6, 7 and 8, and 4 to 4 gives an empty
    // list, not an error.
    uint32_t account, begin, end;
  } cases[] = {{0, 0, 3}, {1, 0, 3}, {0, 5, 9}, {7, 100, 101}, {0, 4, 4}};
  for (const case_t &c : cases)
  {
    const std::vector<crypto::public_key> keys_range = dev.get_subaddress_spend_public_keys(keys, c.account, c.begin, c.end);
    ASSERT_EQ(keys_range.size(), c.end - c.begin) << c.account << ": " << c.begin << ".." << c.end;
    for (uint32_t i = c.begin; i < c.end; ++i)
      EXPECT_EQ(keys_range[i - c.begin], dev.get_subaddress_spend_public_key(keys, {c.account, i}))
          << c.account << "/" << i;
    // Minor index 0 is the plain spend key for account 0 alone. In account 1 the first key already
    // has its m·G added and must differ from B.
    if (c.begin == 0 && c.end > 0)
    {
      EXPECT_EQ(keys_range[0] == B, c.account == 0) << "account " << c.account;
    }
  }
}

TEST(device_default, ranged_subaddress_keys_refuse_bad_ranges_and_keys)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed + 3);
  cryptonote::account_keys keys;
  device_test::make_account(keys, src);
  cryptonote::account_keys bad_keys;
  device_test::make_account(bad_keys, src);
  // The account is made in full first and then loses just its spend point, so the refusal can come
  // from nothing else.
  bad_keys.m_account_address.m_spend_public_key = device_test::undecodable_pub();

  struct case_t
  {
    const cryptonote::account_keys *keys;
    uint32_t begin, end;
    const char *expected;
  } cases[] = {
      {&keys, 5, 4, "begin > end"},
      {&bad_keys, 0, 2, "ge_frombytes_vartime failed to convert spend public key"},
  };
  // Each case expects exactly one line from take, which holds only if lines of earlier cases are
  // gone by then.
  rct_test::records log("*:ERROR");
  for (const case_t &c : cases)
  {
    try
    {
      dev.get_subaddress_spend_public_keys(*c.keys, 0, c.begin, c.end);
      ADD_FAILURE() << "no exception for " << c.expected;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.expected);
    }
    const std::vector<rct_test::record_t> lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << c.expected;
    EXPECT_EQ(lines[0].category, "serialization");
    EXPECT_EQ(lines[0].message, c.expected);
  }
}

TEST(device_default, undecodable_keys_pass_the_arithmetic_errors_through)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed + 7);
  cryptonote::account_keys bad_keys;
  device_test::make_account(bad_keys, src);
  bad_keys.m_account_address.m_spend_public_key = device_test::undecodable_pub();
  const rct::key s = src.scalar();

  // The subaddress key adds m·G to B with B as the first operand: B is the
  // second point decoded.
  struct case_t
  {
    const char *what;
    // The calls differ in signature and result, so each is wrapped in a lambda and one loop can
    // check them all.
    std::function<void()> call;
    const char *expected;
  } cases[] = {
      {"scalarmultKey", [&] { rct::key out; dev.scalarmultKey(out, rct_test::undecodable(), s); },
       "ge_frombytes_vartime failed at 371"},
      {"get_subaddress_spend_public_key", [&] { dev.get_subaddress_spend_public_key(bad_keys, {0, 1}); },
       "ge_frombytes_vartime failed at 435"},
      {"get_subaddress", [&] { dev.get_subaddress(bad_keys, {1, 0}); }, "ge_frombytes_vartime failed at 435"},
  };
  rct_test::records log;
  for (const case_t &c : cases)
  {
    try
    {
      c.call();
      ADD_FAILURE() << c.what << ": no exception";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.expected) << c.what;
    }
    const std::vector<rct_test::record_t> lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    // The line carries the category of the ringct arithmetic, not the "serialization" that the
    // ranged call logs: the error arises in the point operations and the device passes it on.
    EXPECT_EQ(lines[0].category, "ringct") << c.what;
  }
  // The main address is handed back without touching its keys.
  EXPECT_EQ(dev.get_subaddress_spend_public_key(bad_keys, {0, 0}), device_test::undecodable_pub());
}

TEST(device_default, payment_id_encryption_is_its_own_inverse)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed + 4);
  const crypto::secret_key r = device_test::secret_from(src);
  const crypto::secret_key a = device_test::secret_from(src);
  const crypto::public_key A = device_test::public_of(a);
  const crypto::public_key R = device_test::public_of(r);

  const crypto::hash8 plain = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  crypto::hash8 id = plain;
  // The id is overwritten in place, so the plain value is kept apart for the comparisons below.
  ASSERT_TRUE(dev.encrypt_payment_id(id, A, r));

  // The pad is the first 8 bytes of Keccak(8·r·A || 0x8d).
  crypto::key_derivation derivation;
  ASSERT_TRUE(crypto::generate_key_derivation(A, r, derivation));
  // 32 bytes of shared secret and one tag byte. The tag keeps this hash apart from other uses of
  // the same derivation.
  unsigned char data[33];
  memcpy(data, derivation.data, 32);
  data[32] = 0x8d;
  unsigned char pad[32];
  keccak(data, sizeof(data), pad, 32);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(id.data[i], plain.data[i] ^ pad[i]) << "byte " << i;

  // The receiver decrypts with its view key and R: the same shared secret.
  crypto::hash8 received = id;
  // 8·a·R equals 8·r·A because both are 8·a·r·G, so the same call with the key roles swapped gives
  // the same pad.
  ASSERT_TRUE(dev.encrypt_payment_id(received, R, a));
  EXPECT_EQ(received, plain);
  // A second XOR with the same pad cancels the first, so the sender can also undo its own
  // encryption.
  ASSERT_TRUE(dev.encrypt_payment_id(id, A, r));
  EXPECT_EQ(id, plain);

  crypto::hash8 untouched = plain;
  // A key that is no curve point yields no shared secret. The call reports that by its result and
  // leaves the id as it was.
  EXPECT_FALSE(dev.encrypt_payment_id(untouched, device_test::undecodable_pub(), r));
  EXPECT_EQ(untouched, plain);
}

TEST(device_default, wallet_file_key_counts_kdf_rounds)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed + 5);
  cryptonote::account_keys keys;
  device_test::make_account(keys, src);

  // The input is view secret || spend secret || 0x8c.
  unsigned char input[65];
  memcpy(input, keys.m_view_secret_key.data, 32);
  memcpy(input + 32, keys.m_spend_secret_key.data, 32);
  input[64] = 0x8c;
  crypto::hash one;
  cn_slow_hash(input, sizeof(input), reinterpret_cast<char *>(one.data), 0, 0, 0);
  crypto::hash two;
  // The second round hashes the 32 bytes the first produced, not the 65-byte input again.
  cn_slow_hash(one.data, sizeof(one.data), reinterpret_cast<char *>(two.data), 0, 0, 0);

  struct case_t
  {
    // The first hash is made whatever the count says, so 0 and 1 give the same key. From 2 upward
    // each further round adds one hash.
    uint64_t rounds;
    const crypto::hash *expected;
  } cases[] = {{0, &one}, {1, &one}, {2, &two}};
  for (const case_t &c : cases)
  {
    crypto::chacha_key key;
    ASSERT_TRUE(dev.generate_chacha_key(keys, key, c.rounds));
    EXPECT_EQ(to_hex(key.data(), key.size()), to_hex(*c.expected)) << c.rounds << " rounds";
  }
}

TEST(device_default, key_checks_refuse_unreduced_secrets)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed + 6);
  const crypto::secret_key x = device_test::secret_from(src);
  const crypto::public_key X = device_test::public_of(x);
  EXPECT_TRUE(dev.verify_keys(x, X));
  EXPECT_FALSE(dev.verify_keys(x, device_test::public_of(device_test::secret_from(src))));

  // x + l names the same point but is not a canonical secret key.
  crypto::secret_key x_plus_l = x;
  const rct::key l = rct::curveOrder();
  unsigned carry = 0;
  // Adds the two numbers byte by byte from the lowest: 0xf0 + 0x20 is 0x110, so 0x10 is stored and
  // 1 is carried. Both x and l are below 2^253, so the sum fits the 32 bytes and no carry is left
  // at the end.
  for (int i = 0; i < 32; ++i)
  {
    // The cast matters where char is signed: a byte 0xff would otherwise enter the sum as -1.
    const unsigned s = static_cast<unsigned char>(x.data[i]) + l.bytes[i] + carry;
    x_plus_l.data[i] = static_cast<unsigned char>(s);
    carry = s >> 8;
  }
  EXPECT_FALSE(dev.verify_keys(x_plus_l, X));

  cryptonote::account_keys keys;
  device_test::make_account(keys, src);
  cryptonote::keypair eph;
  // X was drawn apart from this account, so the call must refuse it. Both outputs start with known
  // values, so a write made before the refusal would show.
  eph.pub = X;
  crypto::key_image ki{};
  EXPECT_FALSE(dev.compute_key_image(keys, X, crypto::key_derivation{}, 0, {0, 0}, eph, ki));
  EXPECT_EQ(eph.pub, X);
  EXPECT_EQ(ki, crypto::key_image{});
}

TEST(device_default, recursive_lock_holds_across_threads)
{
  hw::core::device_default dev;
  // Tries the lock from a new thread, because a recursive lock always lets its owner in again.
  // Waiting for the result ensures that the probe has let go before the test continues.
  auto other_thread_gets_it = [&dev] {
    return std::async(std::launch::async, [&dev] {
             if (!dev.try_lock())
               return false;
             dev.unlock();
             return true;
           })
        .get();
  };

  // The lock counts its depth: two locks and the try_lock make 3, and the unlock after them leaves
  // 2. Another thread must be refused at depths 2 and 1 and let in at 0.
  dev.lock();
  dev.lock();
  EXPECT_TRUE(dev.try_lock()); // the owner re-enters
  dev.unlock();
  // The mode operations take the lock too and must not deadlock its owner.
  EXPECT_TRUE(dev.set_mode(hw::device::TRANSACTION_CREATE_FAKE));
  EXPECT_EQ(dev.get_mode(), hw::device::TRANSACTION_CREATE_FAKE);
  EXPECT_FALSE(other_thread_gets_it());
  dev.unlock();
  EXPECT_FALSE(other_thread_gets_it());
  dev.unlock();
  EXPECT_TRUE(other_thread_gets_it());

  // A thread blocked in lock proceeds once the owner lets go.
  dev.lock();
  std::promise<void> started;
  std::future<void> waiter = std::async(std::launch::async, [&] {
    started.set_value();
    dev.lock();
    dev.set_mode(hw::device::NONE);
    dev.unlock();
  });
  // Waits until the other thread runs before the lock is released. Whether it has reached its own
  // lock call by then does not matter, since it can pass only after the unlock.
  started.get_future().wait();
  dev.unlock();
  // Joining first makes sure that the waiter's mode change is done before the mode is read.
  waiter.get();
  EXPECT_EQ(dev.get_mode(), hw::device::NONE);
}
}  // namespace device_default_test
}
