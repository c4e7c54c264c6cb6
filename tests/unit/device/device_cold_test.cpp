// The cold-signing interface: what a device that does not say otherwise
// answers, and a device that rebuilds transaction keys from its own string
// only with the wallet's view key and the transaction it was made for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cold_test_device.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "device/device.hpp"

namespace
{
namespace device_cold_test
{
namespace
{
  // Draws a whole key pair and hands back its secret half, so the result is a reduced scalar and
  // not just 32 random bytes.
  crypto::secret_key random_secret()
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    crypto::generate_keys(pub, sec);
    return sec;
  }

  crypto::hash random_hash()
  {
    return crypto::rand<crypto::hash>();
  }

  // A device that implements only what the interface requires of it.
  class bare_cold_device : public hw::device_cold
  {
  public:
    // The empty bodies satisfy the interface and nothing more: can_recover_tx_keys stays
    // inherited, which lets the first test read the interface's own answer.
    void read_tx_key_aux(tx_key_record &, const std::string &) override {}
    void recover_tx_keys(std::vector<crypto::secret_key> &, const tx_key_record &, const crypto::secret_key &) override
    {
    }
    void sync_key_images(const cold_sign_wallet_hooks &, const std::vector<cold_transfer> &,
                         std::vector<std::pair<crypto::key_image, crypto::signature>> &) override
    {
    }
  };
}

TEST(device_cold, a_device_recovers_no_tx_keys_unless_it_says_so)
{
  const bare_cold_device bare;
  EXPECT_FALSE(bare.can_recover_tx_keys());
  const device_test::cold_test_device declining(random_secret(), false);
  EXPECT_FALSE(declining.can_recover_tx_keys());
  const device_test::cold_test_device recovering(random_secret(), true);
  EXPECT_TRUE(recovering.can_recover_tx_keys());
}

// Runs the whole exchange: make_aux writes the device's string, read_tx_key_aux splits it into a
// record, and recover_tx_keys deciphers the record. The cipher key mixes in the view key and the
// prefix hash, so the last two cases change one of them each and must get other bytes back.
TEST(device_cold, test_device_rebuilds_tx_keys_from_its_string_only_for_the_same_wallet_and_transaction)
{
  device_test::cold_test_device dev(random_secret(), true);
  const std::vector<crypto::secret_key> keys = {random_secret(), random_secret(), random_secret()};
  const crypto::secret_key view = random_secret();
  const crypto::hash prefix = random_hash();

  struct case_t
  {
    const char *what;
    bool with_prefix_hash;
    bool same_view_key;
    bool same_prefix_hash; // the record's prefix hash, when the wallet fills it
    bool rebuilt;
  } cases[] = {
      {"the device keeps the prefix hash", true, true, true, true},
      {"the wallet fills the prefix hash", false, true, true, true},
      {"another wallet's view key", true, false, true, false},
      {"another transaction's prefix hash", false, true, false, false},
  };
  for (const case_t &c : cases)
  {
    // Three keys make 96 bytes of cipher text, so the string is 161 bytes long with the prefix
    // hash (1 + 32 + 32 + 96) and 129 without it.
    const std::string aux = dev.make_aux(keys, view, prefix, c.with_prefix_hash);
    hw::device_cold::tx_key_record record;
    dev.read_tx_key_aux(record, aux);
    EXPECT_EQ(record.tx_prefix_hash.empty(), !c.with_prefix_hash) << c.what;
    if (record.tx_prefix_hash.empty())
    {
      // The string left the hash out, so the test plays the wallet and fills it in before
      // recovery. A random hash stands for another transaction.
      const crypto::hash h = c.same_prefix_hash ? prefix : random_hash();
      record.tx_prefix_hash.assign(reinterpret_cast<const char *>(h.data), sizeof(h.data));
    }
    else
    {
      EXPECT_EQ(record.tx_prefix_hash, std::string(reinterpret_cast<const char *>(prefix.data), 32)) << c.what;
    }
    std::vector<crypto::secret_key> out;
    dev.recover_tx_keys(out, record, c.same_view_key ? view : random_secret());
    // ChaCha20 keeps the length, so a wrong key still yields three 32-byte values and no error.
    // The size must match in all four cases; the comparison of the contents is what tells success
    // from failure.
    ASSERT_EQ(out.size(), keys.size()) << c.what;
    EXPECT_EQ(out == keys, c.rebuilt) << c.what;
  }
}
}  // namespace device_cold_test
}
