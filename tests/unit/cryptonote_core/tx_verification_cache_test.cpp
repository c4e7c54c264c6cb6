// The ring-signature cache forgets first in, first out: a key leaves exactly
// 8192 insertions after its own, however often it was hit meanwhile. Only
// verified pairs enter it, so every insertion here is a distinct transaction
// whose CLSAG really verifies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "ringct/rctSigs.h"
#include "tx_test_util.h"
#include "../common/log_records.h"

namespace
{
namespace tx_verification_cache_test
{
using namespace tx_test;

namespace
{
  // One built transaction, re-signed under a new unlock time for each variant:
  // a new id each time, with a ring signature that verifies against the same
  // ring. Only the ring signature is redone; the balance, which the cached
  // check does not look at, is left to break.
  class variants
  {
  public:
    variants()
    {
      sources.push_back(make_source(sender, 3000000, 1, 0, 400));
      std::vector<cryptonote::tx_destination_entry> dsts = {destination(2000000, receiver.address())};
      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional;
      EXPECT_TRUE(cryptonote::construct_tx_with_new_tx_key(sender.keys(), sender.subaddresses, sources, dsts,
                                                           sender.address(), {}, base, tx_key, additional, true,
                                                           {2, 4}, true));
      for (const auto &o : sources[0].outputs)
        ring.push_back(o.second);
      rings = {ring};

      cryptonote::keypair eph;
      crypto::key_image image;
      const cryptonote::tx_source_entry &src = sources[0];
      EXPECT_TRUE(cryptonote::generate_key_image_helper(
        sender.keys(), sender.subaddresses, rct::rct2pk(src.outputs[src.real_output].second.dest), src.real_out_tx_key,
        {}, src.real_output_in_tx_index, eph, image, software_device()));
      in_secret.dest = rct::sk2rct(eph.sec);
      in_secret.mask = src.mask;
      pseudo_mask = rct::skGen();
      rct::addKeys2(pseudo_out, pseudo_mask, rct::d2h(src.amount), rct::H);
    }

    cryptonote::transaction make(uint64_t n)
    {
      cryptonote::transaction tx = base;
      tx.unlock_time = n;
      tx.invalidate_hashes();
      rct::rctSig &rv = tx.rct_signatures;
      rv.p.pseudoOuts = {pseudo_out};
      rv.message = rct::hash2rct(cryptonote::get_transaction_prefix_hash(tx));
      rv.mixRing = rings;
      const rct::key message = rct::get_pre_mlsag_hash(rv, software_device());
      rv.p.CLSAGs[0] = rct::proveRctCLSAGSimple(message, ring, in_secret, pseudo_mask, pseudo_out,
                                                static_cast<unsigned>(sources[0].real_output), software_device());
      // As relayed: the chain fills these in again from its own view.
      rv.message = rct::key{};
      rv.mixRing.clear();
      tx.invalidate_hashes();
      return tx;
    }

    rct::ctkeyM rings;

  private:
    wallet sender, receiver;
    std::vector<cryptonote::tx_source_entry> sources;
    cryptonote::transaction base;
    rct::ctkeyV ring;
    rct::ctkey in_secret;
    rct::key pseudo_mask, pseudo_out;
  };

  // The cache's own account of one check: "hit", "missed" or "skipped", and
  // "failed" when the check refused.
  std::string verdict(cryptonote::rct_ver_cache_t &cache, const rct::ctkeyM &rings, const cryptonote::transaction &tx)
  {
    cryptonote::transaction copy = tx;
    common_test::log_records records("*:WARNING,blockchain:DEBUG", {"blockchain"});
    if (!cryptonote::ver_rct_non_semantics_simple_cached(copy, rings, cache, rct::rct_type_bulletproof_plus))
      return "failed";
    for (const common_test::record &r : records.take())
    {
      const std::string prefix = "RCT cache: tx <";
      if (r.category == "blockchain" && r.message.compare(0, prefix.size(), prefix) == 0)
        return r.message.substr(r.message.rfind(' ') + 1);
    }
    return "no record";
  }
}

TEST(ver_rct_cached, evicts_first_in_first_out_after_8192_insertions)
{
  variants v;
  cryptonote::rct_ver_cache_t cache;
  const size_t capacity = cryptonote::rct_ver_cache_t::capacity;
  ASSERT_EQ(8192u, capacity);

  const cryptonote::transaction first = v.make(0);
  const cryptonote::transaction second = v.make(1);

  // Returns whether the check was a hit: a hit inserts nothing.
  const auto is_hit = [&](const cryptonote::transaction &tx) {
    const uint64_t before = cache.counter;
    cryptonote::transaction copy = tx;
    EXPECT_TRUE(cryptonote::ver_rct_non_semantics_simple_cached(copy, v.rings, cache, rct::rct_type_bulletproof_plus));
    return cache.counter == before;
  };

  EXPECT_FALSE(is_hit(first));
  EXPECT_FALSE(is_hit(second));
  for (uint64_t n = 2; n < capacity; ++n)
  {
    ASSERT_FALSE(is_hit(v.make(n))) << n;
    // Hits in between do not renew the first key.
    if (n == capacity / 2)
    {
      ASSERT_TRUE(is_hit(first));
    }
  }
  EXPECT_EQ(capacity, cache.counter);
  EXPECT_EQ(capacity, cache.keys.size());
  // Full, and the first key is still there.
  EXPECT_EQ("hit", verdict(cache, v.rings, first));
  EXPECT_TRUE(is_hit(second));

  // The 8192nd insertion after the first key's own pushes it out.
  const cryptonote::transaction newest = v.make(capacity);
  EXPECT_FALSE(is_hit(newest));
  EXPECT_EQ(capacity, cache.keys.size());
  EXPECT_EQ("missed", verdict(cache, v.rings, first));
  // Its return took the slot of the next oldest, which is gone now too,
  // while the newest are still there.
  EXPECT_EQ(capacity, cache.keys.size());
  EXPECT_TRUE(is_hit(newest));
  EXPECT_TRUE(is_hit(first));
  EXPECT_EQ("missed", verdict(cache, v.rings, second));
}

TEST(ver_rct_cached, a_failed_check_takes_no_slot)
{
  variants v;
  cryptonote::rct_ver_cache_t cache;
  cryptonote::transaction broken = v.make(5);
  broken.rct_signatures.p.CLSAGs[0].c1.bytes[0] ^= 1;
  EXPECT_EQ("failed", verdict(cache, v.rings, broken));
  EXPECT_EQ(0u, cache.counter);
  EXPECT_TRUE(cache.keys.empty());
  const cryptonote::transaction sound = v.make(5);
  EXPECT_EQ("missed", verdict(cache, v.rings, sound));
  EXPECT_EQ("hit", verdict(cache, v.rings, sound));
  EXPECT_EQ(1u, cache.counter);
}
}  // namespace tx_verification_cache_test
}
