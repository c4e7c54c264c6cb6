#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "tx_test_util.h"

namespace
{
namespace tx_verification_utils_test
{
using namespace tx_test;

namespace
{
  // One signed 2-in/2-out CLSAG/Bulletproof+ transaction with its rings.
  struct signed_tx
  {
    wallet sender, receiver;
    std::vector<cryptonote::tx_source_entry> sources;
    cryptonote::transaction tx;

    signed_tx()
    {
      sources.push_back(make_source(sender, 6000000, 16, 4, 5000));
      sources.push_back(make_source(sender, 4000000, 16, 11, 9000));
      std::vector<cryptonote::tx_destination_entry> dsts = {destination(7000000, receiver.address()),
                                                            destination(2000000, sender.address())};
      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional;
      EXPECT_TRUE(cryptonote::construct_tx_with_new_tx_key(sender.keys(), sender.subaddresses, sources, dsts,
                                                           sender.address(), {}, tx, tx_key, additional, true, {2, 4},
                                                           true));
    }

    rct::ctkeyM mix_ring() const
    {
      rct::ctkeyM ring;
      for (const auto &src : sources)
      {
        ring.emplace_back();
        for (const auto &o : src.outputs)
          ring.back().push_back(o.second);
      }
      return ring;
    }
  };

  signed_tx &shared_tx()
  {
    static signed_tx t;
    return t;
  }
}

TEST(ver_rct_cached, miss_then_hit_and_a_changed_ring_misses_and_fails)
{
  cryptonote::rct_ver_cache_t cache;
  cryptonote::transaction tx = shared_tx().tx;
  const rct::ctkeyM ring = shared_tx().mix_ring();
  {
    log_catch log;
    EXPECT_TRUE(cryptonote::ver_rct_non_semantics_simple_cached(tx, ring, cache, rct::rct_type_bulletproof_plus));
    EXPECT_TRUE(log.saw("blockchain", "RCT cache: tx "));
  }
  {
    cryptonote::transaction again = shared_tx().tx;
    EXPECT_TRUE(cryptonote::ver_rct_non_semantics_simple_cached(again, ring, cache, rct::rct_type_bulletproof_plus));
    EXPECT_EQ(1u, cache.counter); // a hit inserts nothing
  }
  {
    rct::ctkeyM other = ring;
    other[0][0].mask.bytes[0] ^= 1;
    cryptonote::transaction changed = shared_tx().tx;
    EXPECT_FALSE(cryptonote::ver_rct_non_semantics_simple_cached(changed, other, cache, rct::rct_type_bulletproof_plus));
    EXPECT_EQ(1u, cache.counter); // nothing cached on failure
  }
  {
    // Another type to cache: verified, cache untouched.
    cryptonote::transaction skipped = shared_tx().tx;
    EXPECT_TRUE(cryptonote::ver_rct_non_semantics_simple_cached(skipped, ring, cache, rct::rct_type_clsag));
    EXPECT_EQ(1u, cache.counter);
  }
}

TEST(ver_rct_cached, refuses_unknown_types_and_pruned_transactions)
{
  cryptonote::rct_ver_cache_t cache;
  const rct::ctkeyM ring = shared_tx().mix_ring();
  cryptonote::transaction unknown = shared_tx().tx;
  unknown.rct_signatures.type = 7;
  log_catch log;
  EXPECT_FALSE(cryptonote::ver_rct_non_semantics_simple_cached(unknown, ring, cache, 7));
  EXPECT_TRUE(log.saw("blockchain", "Unknown TX type. Make sure RCT cache works correctly"));

  cryptonote::transaction pruned = shared_tx().tx;
  pruned.pruned = true;
  EXPECT_FALSE(cryptonote::ver_rct_non_semantics_simple_cached(pruned, ring, cache, rct::rct_type_bulletproof_plus));
  EXPECT_TRUE(log.saw("blockchain", "Pruned transaction will not pass verRctNonSemanticsSimple"));
}

TEST(non_input_consensus, accepts_the_signed_transaction_and_refuses_a_flipped_commitment)
{
  cryptonote::tx_verification_context tvc{};
  EXPECT_TRUE(cryptonote::verify_non_input_consensus(shared_tx().tx, tvc, 16));
  EXPECT_FALSE(tvc.m_verification_failed);

  cryptonote::transaction broken = shared_tx().tx;
  broken.rct_signatures.outPk[1].mask.bytes[5] ^= 0x20;
  cryptonote::tx_verification_context bad{};
  EXPECT_FALSE(cryptonote::verify_non_input_consensus(broken, bad, 16));
  EXPECT_TRUE(bad.m_verification_failed);

  // The version limit by hard fork: a version 2 transaction at 3.
  cryptonote::tx_verification_context old{};
  EXPECT_FALSE(cryptonote::verify_non_input_consensus(shared_tx().tx, old, 3));
  EXPECT_TRUE(old.m_verification_failed);
  EXPECT_FALSE(old.m_too_big || old.m_invalid_input || old.m_invalid_output);
}

TEST(non_input_consensus, supplement_is_checked_once_per_version)
{
  cryptonote::pool_supplement ps;
  ps.txs_by_txid[cryptonote::get_transaction_hash(shared_tx().tx)] = {shared_tx().tx, {}};
  cryptonote::tx_verification_context tvc{};
  ASSERT_TRUE(cryptonote::verify_pool_supplement_non_input_consensus(ps, tvc, 16));
  EXPECT_EQ(16, ps.nic_verified_hf_version.load());
  // Verified at 16: passes at once, even with a broken transaction inside.
  ps.txs_by_txid.begin()->second.first.rct_signatures.outPk[0].mask.bytes[1] ^= 1;
  EXPECT_TRUE(cryptonote::verify_pool_supplement_non_input_consensus(ps, tvc, 16));
  EXPECT_FALSE(cryptonote::verify_pool_supplement_non_input_consensus(ps, tvc, 17));
  EXPECT_EQ(16, ps.nic_verified_hf_version.load());
}

TEST(mixed_rct_semantics, walk_rules)
{
  EXPECT_TRUE(cryptonote::ver_mixed_rct_semantics({}));

  rct::rctSig unknown;
  unknown.type = 7;
  {
    log_catch log;
    EXPECT_FALSE(cryptonote::ver_mixed_rct_semantics({&unknown}));
    EXPECT_TRUE(log.saw("blockchain", std::string("Unknown rct type: ") + '\x07'));
  }
  rct::rctSig too_many = shared_tx().tx.rct_signatures;
  too_many.p.bulletproofs_plus[0].V.resize(17);
  {
    log_catch log;
    EXPECT_FALSE(cryptonote::ver_mixed_rct_semantics({&too_many}));
    EXPECT_TRUE(log.saw("blockchain", "Bulletproof_plus does not have canonical form"));
  }
  rct::rctSig bp_two;
  bp_two.type = rct::rct_type_clsag;
  bp_two.p.bulletproofs.resize(2);
  {
    log_catch log;
    EXPECT_FALSE(cryptonote::ver_mixed_rct_semantics({&bp_two}));
    EXPECT_TRUE(log.saw("blockchain", "Bulletproof does not have canonical form"));
  }
}

TEST(tx_outputs, rules_by_hard_fork)
{
  cryptonote::transaction tx = shared_tx().tx; // type 6, tagged outputs
  struct case_t
  {
    uint8_t type;
    uint8_t hf;
    bool expected;
  } cases[] = {
    {6, 16, true}, {6, 14, false}, {5, 13, false}, {5, 16, false}, {4, 9, false}, {3, 11, false}, {2, 9, false},
  };
  for (const case_t &c : cases)
  {
    cryptonote::transaction t = tx;
    t.rct_signatures.type = c.type;
    if (c.type != 6)
      t.rct_signatures.p.bulletproofs_plus.clear();
    cryptonote::tx_verification_context tvc{};
    log_catch log;
    EXPECT_EQ(c.expected, cryptonote::Blockchain::check_tx_outputs(t, tvc, c.hf)) << int(c.type) << "@" << int(c.hf);
    EXPECT_EQ(!c.expected, tvc.m_invalid_output);
  }
}

TEST(tx_outputs, a_transaction_that_cannot_be_hashed_is_refused_without_a_throw)
{
  // As relayed: version 2, no inputs, no outputs, a one-byte extra, type 0.
  const std::string blob("\x02\x06\x00\x00\x01\x3a", 6);
  cryptonote::transaction tx;
  ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(blob, tx));
  crypto::hash id;
  ASSERT_FALSE(cryptonote::get_transaction_hash(tx, id));
  for (uint8_t hf : {14, 16})
  {
    cryptonote::tx_verification_context tvc{};
    log_catch log;
    EXPECT_FALSE(cryptonote::Blockchain::check_tx_outputs(tx, tvc, hf));
    EXPECT_TRUE(tvc.m_invalid_output);
    EXPECT_TRUE(log.saw("verify", "Ringct type 0 is not allowed from v14"));
  }
}

TEST(expand_transaction_2, fills_message_ring_and_images)
{
  cryptonote::transaction tx = shared_tx().tx;
  const crypto::hash prefix = cryptonote::get_transaction_prefix_hash(tx);
  ASSERT_TRUE(cryptonote::Blockchain::expand_transaction_2(tx, prefix, shared_tx().mix_ring()));
  EXPECT_EQ(rct::hash2rct(prefix), tx.rct_signatures.message);
  EXPECT_EQ(2u, tx.rct_signatures.mixRing.size());
  EXPECT_EQ(rct::ki2rct(boost::get<cryptonote::txin_to_key>(tx.vin[1]).k_image), tx.rct_signatures.p.CLSAGs[1].I);

  tx.version = 3;
  log_catch log;
  EXPECT_FALSE(cryptonote::Blockchain::expand_transaction_2(tx, prefix, shared_tx().mix_ring()));
  EXPECT_TRUE(log.saw("blockchain", "Transaction version is not 2"));
}

TEST(tx_semantic, rules_set_their_flags)
{
  const cryptonote::transaction &good = shared_tx().tx;
  cryptonote::tx_verification_context ok{};
  EXPECT_TRUE(cryptonote::core::check_tx_semantic(good, ok, 16));

  cryptonote::transaction no_inputs = good;
  no_inputs.vin.clear();
  cryptonote::transaction outpk = good;
  outpk.rct_signatures.outPk.push_back({});
  cryptonote::transaction same_image = good;
  boost::get<cryptonote::txin_to_key>(same_image.vin[1]).k_image =
    boost::get<cryptonote::txin_to_key>(same_image.vin[0]).k_image;
  cryptonote::transaction dup_member = good;
  boost::get<cryptonote::txin_to_key>(dup_member.vin[0]).key_offsets[2] = 0;
  cryptonote::transaction identity_image = good;
  memcpy(&boost::get<cryptonote::txin_to_key>(identity_image.vin[0]).k_image, rct::identity().bytes, 32);

  struct case_t
  {
    const cryptonote::transaction *tx;
    const char *message;
    bool cryptonote::tx_verification_context::*flag;
  } cases[] = {
    {&no_inputs, "tx with empty inputs, rejected for tx id= ", &cryptonote::tx_verification_context::m_invalid_input},
    {&outpk, "tx with mismatched vout/outPk count", &cryptonote::tx_verification_context::m_invalid_output},
    {&same_image, "tx uses a single key image more than once", &cryptonote::tx_verification_context::m_invalid_input},
    {&dup_member, "tx uses duplicate ring members", &cryptonote::tx_verification_context::m_invalid_input},
    {&identity_image, "tx uses key image not in the valid domain", &cryptonote::tx_verification_context::m_invalid_input},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.message);
    cryptonote::tx_verification_context tvc{};
    log_catch log;
    EXPECT_FALSE(cryptonote::core::check_tx_semantic(*c.tx, tvc, 16));
    EXPECT_TRUE(tvc.m_verification_failed);
    EXPECT_TRUE(tvc.*c.flag);
    EXPECT_TRUE(log.saw("verify", c.message));
  }
}
}  // namespace tx_verification_utils_test
}
