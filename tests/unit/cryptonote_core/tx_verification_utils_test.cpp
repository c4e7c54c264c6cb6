/*
 * Runs the transaction checks against good and deliberately damaged transactions: the cached
 * ring-signature check, the rules that need no inputs from the chain, the output rules by hard
 * fork, the filling in of rings and key images, and the semantic rules. Nearly all tests start
 * from one signed transaction, built once by shared_tx(), and change a copy of it; the version 1
 * cases come from v1_transfer(). A case is judged by the returned bool, by the flags left in a
 * fresh verification context and, where a refusal is logged, by how its log line begins. The
 * tables of cases mostly sit on both sides of a rule's boundary, so moving a limit by one fork
 * makes a row fail.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "hex.h"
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
    // The sender owns both inputs and also takes the second output; the receiver exists to give
    // the first output a foreign address.
    wallet sender, receiver;
    std::vector<cryptonote::tx_source_entry> sources;
    cryptonote::transaction tx;

    // Inputs of 6000000 and 4000000 pay outputs of 7000000 and 2000000, which leaves 1000000 as
    // the fee. The outputs come out with tagged targets, and later tests rely on that when they
    // read txout_to_tagged_key from them.
    signed_tx()
    {
      // Rings of 16 with the real output at different places, 4 and 11, so that a mix-up of the
      // two positions cannot go unnoticed. Their global indices run from 5000 to 5105 and from
      // 9000 to 9105 and do not overlap.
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

    // Row n stands for the ring of input n. It is read from `sources` after the construction, so
    // it follows the order in which that call left them.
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

  // A function-local static: the costly signing happens once, at the first use. The reference is
  // not const and all tests share the object, so a test must copy the transaction before changing
  // it, or the change reaches the tests that run later.
  signed_tx &shared_tx()
  {
    static signed_tx t;
    return t;
  }
}

// The cache's insertion counter is the yardstick. The first check raises it to 1, and the hit, the
// failure and the check under another type must each leave it there.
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
    // A new copy, so the hit has to come from the cache and not from anything the first call left
    // in its transaction.
    cryptonote::transaction again = shared_tx().tx;
    EXPECT_TRUE(cryptonote::ver_rct_non_semantics_simple_cached(again, ring, cache, rct::rct_type_bulletproof_plus));
    EXPECT_EQ(1u, cache.counter); // a hit inserts nothing
  }
  {
    rct::ctkeyM other = ring;
    // Member 0 is a decoy in both rings. If the cache key left out the ring, this call would hit
    // the earlier entry and return true; it has to miss, verify again and fail.
    other[0][0].mask.bytes[0] ^= 1;
    cryptonote::transaction changed = shared_tx().tx;
    EXPECT_FALSE(cryptonote::ver_rct_non_semantics_simple_cached(changed, other, cache, rct::rct_type_bulletproof_plus));
    EXPECT_EQ(1u, cache.counter); // nothing cached on failure
  }
  {
    // Another type to cache: verified, cache untouched.
    cryptonote::transaction skipped = shared_tx().tx;
    // The last argument names the type worth caching. The transaction is of type bulletproof+, so
    // asking for CLSAG verifies it without a lookup or an insertion.
    EXPECT_TRUE(cryptonote::ver_rct_non_semantics_simple_cached(skipped, ring, cache, rct::rct_type_clsag));
    EXPECT_EQ(1u, cache.counter);
  }
}

TEST(ver_rct_cached, refuses_unknown_types_and_pruned_transactions)
{
  cryptonote::rct_ver_cache_t cache;
  const rct::ctkeyM ring = shared_tx().mix_ring();
  cryptonote::transaction unknown = shared_tx().tx;
  // The type is set to 7 here and passed as 7 below, so the refusal is for an unknown type and not
  // for a mismatch between the two.
  unknown.rct_signatures.type = 7;
  log_catch log;
  EXPECT_FALSE(cryptonote::ver_rct_non_semantics_simple_cached(unknown, ring, cache, 7));
  EXPECT_TRUE(log.saw("blockchain", "Unknown TX type. Make sure RCT cache works correctly"));

  cryptonote::transaction pruned = shared_tx().tx;
  // The flag alone is changed. All signature data is still present and would verify, so the
  // refusal rests on `pruned`.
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
  // One flipped bit in the second output's commitment; the amounts, targets and ring signatures
  // stay as built.
  broken.rct_signatures.outPk[1].mask.bytes[5] ^= 0x20;
  cryptonote::tx_verification_context bad{};
  EXPECT_FALSE(cryptonote::verify_non_input_consensus(broken, bad, 16));
  EXPECT_TRUE(bad.m_verification_failed);

  // The version limit by hard fork: a version 2 transaction at 3.
  cryptonote::tx_verification_context old{};
  EXPECT_FALSE(cryptonote::verify_non_input_consensus(shared_tx().tx, old, 3));
  EXPECT_TRUE(old.m_verification_failed);
  // A version that the fork does not accept sets the general failure flag and none of these more
  // specific ones.
  EXPECT_FALSE(old.m_too_big || old.m_invalid_input || old.m_invalid_output);
}

TEST(non_input_consensus, supplement_is_checked_once_per_version)
{
  cryptonote::pool_supplement ps;
  ps.txs_by_txid[cryptonote::get_transaction_hash(shared_tx().tx)] = {shared_tx().tx, {}};
  cryptonote::tx_verification_context tvc{};
  // An ASSERT, because the steps below depend on version 16 having been recorded as verified.
  ASSERT_TRUE(cryptonote::verify_pool_supplement_non_input_consensus(ps, tvc, 16));
  EXPECT_EQ(16, ps.nic_verified_hf_version.load());
  // Verified at 16: passes at once, even with a broken transaction inside.
  ps.txs_by_txid.begin()->second.first.rct_signatures.outPk[0].mask.bytes[1] ^= 1;
  EXPECT_TRUE(cryptonote::verify_pool_supplement_non_input_consensus(ps, tvc, 16));
  // Version 17 is not the recorded one, so the transactions are checked again and the one broken
  // above is now found.
  EXPECT_FALSE(cryptonote::verify_pool_supplement_non_input_consensus(ps, tvc, 17));
  // A failed check must not move the record: had it become 17, the next call for 17 would pass at
  // once.
  EXPECT_EQ(16, ps.nic_verified_hf_version.load());
}

TEST(mixed_rct_semantics, walk_rules)
{
  // No signatures means nothing to refuse, so the empty list passes.
  EXPECT_TRUE(cryptonote::ver_mixed_rct_semantics({}));

  rct::rctSig unknown;
  unknown.type = 7;
  {
    log_catch log;
    EXPECT_FALSE(cryptonote::ver_mixed_rct_semantics({&unknown}));
    // The type goes into this message as a raw character, hence the byte 7 and not the digit. The
    // refusal in expand_transaction_2 prints the digit instead.
    EXPECT_TRUE(log.saw("blockchain", std::string("Unknown rct type: ") + '\x07'));
  }
  rct::rctSig too_many = shared_tx().tx.rct_signatures;
  // The proof was made for two outputs. With 17 commitments and its other fields unchanged, the
  // counts inside it no longer fit together.
  too_many.p.bulletproofs_plus[0].V.resize(17);
  {
    log_catch log;
    EXPECT_FALSE(cryptonote::ver_mixed_rct_semantics({&too_many}));
    EXPECT_TRUE(log.saw("blockchain", "Bulletproof_plus does not have canonical form"));
  }
  // Two blank proofs in an otherwise empty signature are enough, since the refusal is about the
  // layout of the list.
  rct::rctSig bp_two;
  bp_two.type = rct::rct_type_clsag;
  bp_two.p.bulletproofs.resize(2);
  {
    log_catch log;
    EXPECT_FALSE(cryptonote::ver_mixed_rct_semantics({&bp_two}));
    EXPECT_TRUE(log.saw("blockchain", "Bulletproof does not have canonical form"));
  }
}

  // The signed transaction carrying another RingCT type; the range-proof
  // lists of other types go, and the outputs are tagged or plain.
  cryptonote::transaction of_type(uint8_t type, bool tagged)
  {
    // The result is no longer validly signed. That does for check_tx_outputs, which accepts many
    // of these altered copies and so does not look at the signatures.
    cryptonote::transaction t = shared_tx().tx;
    t.rct_signatures.type = type;
    // A bulletproof+ list left behind would be refused before fork 15 whatever the type, as the
    // row "type 5 with a bulletproof+ at 14" shows, and would hide the rule a row is meant to
    // reach.
    if (type != rct::rct_type_bulletproof_plus)
      t.rct_signatures.p.bulletproofs_plus.clear();
    if (!tagged)
      for (cryptonote::tx_out &o : t.vout)
      {
        // Keeps the output key and drops the view tag. boost::get throws on a target that is
        // already plain, which cannot happen here because the shared transaction has tagged ones.
        cryptonote::txout_to_key plain;
        plain.key = boost::get<cryptonote::txout_to_tagged_key>(o.target).key;
        o.target = plain;
      }
    // The cached hash was copied along with the transaction and belongs to the unchanged one.
    t.invalidate_hashes();
    return t;
  }

TEST(tx_outputs, rules_by_hard_fork_and_their_refusals)
{
  // The 2 in the name is the RingCT type, not the hard fork: this one is judged at fork 7.
  // Likewise, the next one is type 5 judged at fork 14.
  cryptonote::transaction bp_list_at_2 = of_type(rct::rct_type_simple, false);
  bp_list_at_2.rct_signatures.p.bulletproofs.resize(1);
  cryptonote::transaction bpp_list_at_5 = of_type(rct::rct_type_clsag, false);
  bpp_list_at_5.rct_signatures.p.bulletproofs_plus.resize(1);
  // Amounts in the clear, as version 2 transactions carried them at first.
  cryptonote::transaction paying_v2 = of_type(rct::rct_type_full, false);
  // Both amounts are a single digit times a power of ten, a form that fork 2 already demands. The
  // row at 2 can therefore pass, and the row at 3 fails because the amounts are visible.
  paying_v2.vout[0].amount = 7000000;
  paying_v2.vout[1].amount = 2000000;
  paying_v2.invalidate_hashes();

  struct case_t
  {
    const char *name;
    cryptonote::transaction tx;
    uint8_t hf;
    bool accepted;
    std::string refusal; // the "verify" line; empty: none is logged
  };
  // Most types appear on both sides of their limits: type 4 is refused at 9, accepted at 10 and
  // refused again at 14. For the targets, 14 wants plain ones, 15 takes either kind and 16 wants
  // tagged ones, so each row picks the kind its fork allows unless the target is what it tests.
  const case_t cases[] = {
    {"plain amounts at 2", paying_v2, 2, true, ""},
    {"plain amounts at 3", paying_v2, 3, false, ""},
    {"type 3 at 7", of_type(3, false), 7, false, "Bulletproofs are not allowed before v8"},
    {"type 2 with a bulletproof at 7", bp_list_at_2, 7, false, "Bulletproofs are not allowed before v8"},
    {"type 1 at 8", of_type(1, false), 8, true, ""},
    {"type 2 at 8", of_type(2, false), 8, true, ""},
    {"type 3 at 8", of_type(3, false), 8, true, ""},
    {"type 1 at 9", of_type(1, false), 9, false, "Borromean range proofs are not allowed after v8"},
    {"type 2 at 9", of_type(2, false), 9, false, "Borromean range proofs are not allowed after v8"},
    {"type 4 at 9", of_type(4, false), 9, false, "Ringct type 4 is not allowed before v10"},
    {"type 4 at 10", of_type(4, false), 10, true, ""},
    {"type 3 at 10", of_type(3, false), 10, true, ""},
    {"type 3 at 11", of_type(3, false), 11, false, "Ringct type 3 is not allowed from v11"},
    {"type 5 at 12", of_type(5, false), 12, false, "Ringct type 5 is not allowed before v13"},
    {"type 5 at 13", of_type(5, false), 13, true, ""},
    {"type 6 at 13", of_type(6, false), 13, false, "Bulletproofs plus are not allowed before v15"},
    {"type 5 at 14", of_type(5, false), 14, true, ""},
    {"type 4 at 14", of_type(4, false), 14, false, "Ringct type 4 is not allowed from v14"},
    {"type 6 at 14", of_type(6, false), 14, false, "Bulletproofs plus are not allowed before v15"},
    {"type 5 with a bulletproof+ at 14", bpp_list_at_5, 14, false, "Bulletproofs plus are not allowed before v15"},
    {"type 5 at 15", of_type(5, true), 15, true, ""},
    {"type 6 at 15", of_type(6, false), 15, true, ""},
    {"type 5 at 16", of_type(5, true), 16, false, "Bulletproof range proofs are not allowed after v15"},
    {"type 6 at 16", of_type(6, true), 16, true, ""},
    {"plain outputs at 16", of_type(6, false), 16, false, ""},
    {"tagged outputs at 14", of_type(5, true), 14, false, ""},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    cryptonote::tx_verification_context tvc{};
    log_catch log;
    EXPECT_EQ(c.accepted, cryptonote::Blockchain::check_tx_outputs(c.tx, tvc, c.hf));
    // A refusal by the output rules shows in m_invalid_output alone; the general failure flag
    // stays clear, unlike in check_tx_semantic.
    EXPECT_EQ(!c.accepted, tvc.m_invalid_output);
    EXPECT_FALSE(tvc.m_verification_failed || tvc.m_invalid_input || tvc.m_overspend);
    // An empty prefix matches any record, so this demands that the "verify" category logged
    // nothing at all.
    if (c.refusal.empty())
      EXPECT_FALSE(log.saw("verify", ""));
    else
      EXPECT_TRUE(log.saw("verify", c.refusal)) << c.refusal;
  }
}

TEST(tx_outputs, a_transaction_that_cannot_be_hashed_is_refused_without_a_throw)
{
  // As relayed: version 2, no inputs, no outputs, a one-byte extra, type 0.
  const std::string blob("\x02\x06\x00\x00\x01\x3a", 6);
  cryptonote::transaction tx;
  ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(blob, tx));
  crypto::hash id;
  // The precondition of the test: the blob parses, yet no id can be computed for it. The refusal
  // below has to be logged all the same, without an exception from the hashing.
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

  rct::ctkeyM random_rings(std::vector<size_t> sizes)
  {
    // One ring per entry of `sizes`, filled with random members; a size of 0 gives an empty ring
    // that still counts as a row.
    rct::ctkeyM rings;
    for (size_t n : sizes)
    {
      rings.emplace_back(n);
      for (rct::ctkey &k : rings.back())
        rct::genRandomRingMember(k);
    }
    return rings;
  }

TEST(expand_transaction_2, fills_message_ring_and_images_by_type)
{
  // One prefix hash serves all cases, because they change the RingCT part and the pruned flag but
  // nothing in the prefix.
  const crypto::hash prefix = cryptonote::get_transaction_prefix_hash(shared_tx().tx);
  const rct::ctkeyM two_of_11 = random_rings({11, 11});
  const rct::ctkeyM second_longer = random_rings({11, 12});
  const rct::ctkeyM second_shorter = random_rings({11, 10});
  const rct::ctkeyM first_empty = random_rings({0, 11});
  struct case_t
  {
    const char *name;
    uint8_t type;
    bool pruned;
    size_t mgs, clsags; // signature list lengths before the expansion
    // A pointer, so the rings above and `none` must outlive the table.
    const rct::ctkeyM *ring;
    std::string refusal; // empty: expanded
  };
  // No rows at all, as opposed to first_empty, which has two rows and nothing in the first.
  const rct::ctkeyM none;
  // The transaction has two inputs. The full type has one MLSAG for all of them and its list is
  // set to that length, so 0 or 3 beforehand does not matter; the other types need exactly two
  // signatures, and 1 or 3 is refused. Ring lengths matter to the full type only: the first ring
  // sets the number of rows, so a second ring of 10 fits and one of 12 does not. Pruned
  // transactions skip the count.
  const case_t cases[] = {
    {"full, no signature yet", rct::rct_type_full, false, 0, 0, &two_of_11, ""},
    {"full, three signatures", rct::rct_type_full, false, 3, 0, &two_of_11, ""},
    {"full, a shorter second ring", rct::rct_type_full, false, 1, 0, &second_shorter, ""},
    {"full, a longer second ring", rct::rct_type_full, false, 1, 0, &second_longer, "More inputs that first ring"},
    {"simple", rct::rct_type_simple, false, 2, 0, &two_of_11, ""},
    {"bulletproof2", rct::rct_type_bulletproof2, false, 2, 0, &second_longer, ""},
    {"simple, one MLSAG short", rct::rct_type_simple, false, 1, 0, &two_of_11, "Bad MGs size"},
    {"bulletproof, one MLSAG over", rct::rct_type_bulletproof, false, 3, 0, &two_of_11, "Bad MGs size"},
    {"clsag", rct::rct_type_clsag, false, 0, 2, &two_of_11, ""},
    {"clsag, one CLSAG short", rct::rct_type_clsag, false, 0, 1, &two_of_11, "Bad CLSAGs size"},
    {"bulletproof+, one CLSAG over", rct::rct_type_bulletproof_plus, false, 0, 3, &two_of_11, "Bad CLSAGs size"},
    {"pruned clsag without CLSAGs", rct::rct_type_clsag, true, 0, 0, &two_of_11, ""},
    {"pruned full without MGs", rct::rct_type_full, true, 0, 0, &two_of_11, ""},
    {"no rings", rct::rct_type_clsag, false, 0, 2, &none, "empty pubkeys"},
    {"an empty first ring", rct::rct_type_full, false, 1, 0, &first_empty, "empty pubkeys"},
    {"type 0", rct::rct_type_null, false, 0, 0, &two_of_11, "Unsupported rct tx type: 0"},
    {"type 7", 7, false, 0, 2, &two_of_11, "Unsupported rct tx type: 7"},
  };
  // One case per call: a fatal check ends its own case only.
  const auto expand = [&](const case_t &c) {
    cryptonote::transaction tx = shared_tx().tx;
    rct::rctSig &rv = tx.rct_signatures;
    rv.type = c.type;
    tx.pruned = c.pruned;
    // Blank signatures in the wanted number: the expansion looks at how many there are, not at
    // whether they verify.
    rv.p.MGs.assign(c.mgs, {});
    rv.p.CLSAGs.assign(c.clsags, {});
    // One ring of 3 matches no expected result, so rows that were kept or appended to, rather than
    // replaced, would fail the size checks below.
    rv.mixRing = random_rings({3}); // from an earlier expansion
    log_catch log;
    const bool expanded = cryptonote::Blockchain::expand_transaction_2(tx, prefix, *c.ring);
    EXPECT_EQ(c.refusal.empty(), expanded);
    if (!c.refusal.empty())
    {
      EXPECT_TRUE(log.saw("blockchain", c.refusal)) << c.refusal;
      return;
    }
    EXPECT_EQ(rct::hash2rct(prefix), rv.message);
    const rct::ctkeyM &P = *c.ring;
    if (c.type == rct::rct_type_full)
    {
      // One row per ring position, one entry per input.
      ASSERT_EQ(P[0].size(), rv.mixRing.size());
      for (size_t m = 0; m < P[0].size(); ++m)
      {
        // With rings of 11 and 10, rows 0 to 9 hold two entries and row 10 holds one, from the
        // first input. The indices are swapped against the source: P[n][m] ends up at
        // mixRing[m][n].
        ASSERT_EQ(m < P[1].size() ? 2u : 1u, rv.mixRing[m].size()) << m;
        for (size_t n = 0; n < rv.mixRing[m].size(); ++n)
          EXPECT_TRUE(P[n][m].dest == rv.mixRing[m][n].dest && P[n][m].mask == rv.mixRing[m][n].mask) << m;
      }
    }
    else
    {
      // The other types keep the layout of the source, one row per input, and the rows may differ
      // in length.
      ASSERT_EQ(P.size(), rv.mixRing.size());
      for (size_t n = 0; n < P.size(); ++n)
      {
        ASSERT_EQ(P[n].size(), rv.mixRing[n].size());
        for (size_t m = 0; m < P[n].size(); ++m)
          EXPECT_TRUE(P[n][m].dest == rv.mixRing[n][m].dest && P[n][m].mask == rv.mixRing[n][m].mask);
      }
    }
    if (c.pruned)
    {
      // The prunable part was never loaded: nothing is written into it.
      EXPECT_EQ(c.mgs, rv.p.MGs.size());
      EXPECT_EQ(c.clsags, rv.p.CLSAGs.size());
      return;
    }
    // Taken from the inputs in order: image n must land in the signature of input n.
    const rct::key images[] = {rct::ki2rct(boost::get<cryptonote::txin_to_key>(tx.vin[0]).k_image),
                               rct::ki2rct(boost::get<cryptonote::txin_to_key>(tx.vin[1]).k_image)};
    // Three places for the images: the full type lists both in its single MLSAG, the types up to
    // bulletproof2 have one MLSAG per input with one image each, and the CLSAG types hold it in
    // `I`. The comparison further down relies on the numeric order of the type constants.
    if (c.type == rct::rct_type_full)
    {
      ASSERT_EQ(1u, rv.p.MGs.size());
      ASSERT_EQ(2u, rv.p.MGs[0].II.size());
      EXPECT_EQ(images[0], rv.p.MGs[0].II[0]);
      EXPECT_EQ(images[1], rv.p.MGs[0].II[1]);
    }
    else if (c.type <= rct::rct_type_bulletproof2)
      for (size_t n = 0; n < 2; ++n)
      {
        ASSERT_EQ(1u, rv.p.MGs[n].II.size());
        EXPECT_EQ(images[n], rv.p.MGs[n].II[0]);
      }
    else
      for (size_t n = 0; n < 2; ++n)
        EXPECT_EQ(images[n], rv.p.CLSAGs[n].I);
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    expand(c);
  }

  cryptonote::transaction v3 = shared_tx().tx;
  // Signatures and rings are left as they were, so the version is the sole reason to refuse.
  v3.version = 3;
  log_catch log;
  EXPECT_FALSE(cryptonote::Blockchain::expand_transaction_2(v3, prefix, shared_tx().mix_ring()));
  EXPECT_TRUE(log.saw("blockchain", "Transaction version is not 2"));
}

  // A version 1 transfer that passes every semantic rule from version 6 on
  // (plain key outputs, so below the view-tag fork): a ring of two per
  // input, key images in the prime-order subgroup, one signature list per
  // input so that it hashes.
  cryptonote::transaction v1_transfer(const std::vector<uint64_t> &ins, const std::vector<uint64_t> &outs)
  {
    cryptonote::transaction tx;
    tx.version = 1;
    for (uint64_t amount : ins)
    {
      cryptonote::txin_to_key in;
      in.amount = amount;
      // Offsets are relative to the member before: 7 and 3 mean the global indices 7 and 10. A
      // second offset of 0 would name the same output twice.
      in.key_offsets = {7, 3};
      const rct::key image = rct::scalarmultBaseKey(rct::skGen());
      memcpy(&in.k_image, image.bytes, 32);
      tx.vin.push_back(in);
      // Two blank signatures to match the ring of two. They are never checked; the transaction
      // just needs the right number to be serialized for its hash.
      tx.signatures.emplace_back(2);
    }
    for (uint64_t amount : outs)
    {
      cryptonote::txout_to_key target;
      // A random scalar times the base point, so the key is a valid curve point and passes the
      // check of output keys.
      target.key = rct::rct2pk(rct::scalarmultBaseKey(rct::skGen()));
      cryptonote::tx_out out;
      out.amount = amount;
      out.target = target;
      tx.vout.push_back(out);
    }
    return tx;
  }

  // Returns a reference into the transaction, for overwriting the image in place. It throws if the
  // input is not a key input.
  crypto::key_image &image_of(cryptonote::transaction &tx, size_t input)
  {
    return boost::get<cryptonote::txin_to_key>(tx.vin[input]).k_image;
  }

  std::string with_id(const std::string &message, const cryptonote::transaction &tx)
  {
    // Starts from the null hash so that a failed hashing still yields a defined text beside the
    // failed expectation. Callers must have dropped a stale cached hash first, or the text would
    // name the wrong transaction.
    crypto::hash id = crypto::null_hash;
    EXPECT_TRUE(cryptonote::get_transaction_hash(tx, id)) << message;
    return message + "<" + larch::to_hex::string(larch::as_byte_span(id)) + ">";
  }

TEST(tx_outputs, a_version_1_transaction_is_judged_only_by_its_amounts_and_targets)
{
  // Plain targets until the view-tag fork, tagged ones after it.
  const cryptonote::transaction plain = v1_transfer({3000000, 200000}, {3000000, 100000});
  cryptonote::transaction tagged = plain;
  for (cryptonote::tx_out &o : tagged.vout)
    o.target = cryptonote::txout_to_tagged_key{boost::get<cryptonote::txout_to_key>(o.target).key, {}};
  tagged.invalidate_hashes();
  for (uint8_t hf = 1; hf <= 16; ++hf)
  {
    // Cast because a uint8_t would be traced as a character.
    SCOPED_TRACE(int(hf));
    const cryptonote::transaction &tx = hf < 15 ? plain : tagged;
    cryptonote::tx_verification_context tvc{};
    log_catch log;
    // Type 0 and amounts in the clear: each rule for version 2 would refuse it.
    EXPECT_TRUE(cryptonote::Blockchain::check_tx_outputs(tx, tvc, hf));
    EXPECT_FALSE(tvc.m_invalid_output);
    EXPECT_FALSE(log.saw("verify", ""));
    // An amount that is no digit times a power of ten is refused from 2.
    cryptonote::transaction odd = tx;
    // 123 would need three outputs of 100, 20 and 3. Fork 1 still accepts it, and the later forks
    // refuse it without a log line.
    odd.vout[1].amount = 123;
    odd.invalidate_hashes();
    cryptonote::tx_verification_context odd_tvc{};
    EXPECT_EQ(hf < 2, cryptonote::Blockchain::check_tx_outputs(odd, odd_tvc, hf));
    EXPECT_EQ(hf >= 2, odd_tvc.m_invalid_output);
    EXPECT_FALSE(log.saw("verify", ""));
  }
}

TEST(tx_semantic, rules_set_their_flags)
{
  using ctx = cryptonote::tx_verification_context;
  // A reference to the shared object, hence const; each damaged variant below is a copy of it.
  const cryptonote::transaction &good = shared_tx().tx;
  cryptonote::tx_verification_context ok{};
  EXPECT_TRUE(cryptonote::core::check_tx_semantic(good, ok, 16));

  cryptonote::transaction no_inputs = good;
  no_inputs.vin.clear();
  // A miner input among key inputs: every later input rule would refuse it
  // too, under its own message.
  cryptonote::transaction gen_input = good;
  gen_input.vin.push_back(cryptonote::txin_gen{5});
  cryptonote::transaction bad_key = good;
  {
    auto &target = boost::get<cryptonote::txout_to_tagged_key>(bad_key.vout[1].target);
    // y = 2 has no x on the curve.
    memset(&target.key, 0, 32);
    reinterpret_cast<unsigned char *>(&target.key)[0] = 2;
  }
  cryptonote::transaction outpk = good;
  outpk.rct_signatures.outPk.push_back({});
  // The visible amounts of a version 2 transaction are not summed, but
  // they must not overflow.
  cryptonote::transaction in_overflow = good;
  // UINT64_MAX plus 1 wraps to 0, the smallest overflow there is.
  boost::get<cryptonote::txin_to_key>(in_overflow.vin[0]).amount = UINT64_MAX;
  boost::get<cryptonote::txin_to_key>(in_overflow.vin[1]).amount = 1;
  cryptonote::transaction same_image = good;
  image_of(same_image, 1) = image_of(same_image, 0);
  cryptonote::transaction dup_member = good;
  // An offset of 0 in third place repeats the second member of the ring.
  boost::get<cryptonote::txin_to_key>(dup_member.vin[0]).key_offsets[2] = 0;
  cryptonote::transaction identity_image = good;
  // The identity times the group order l is the identity again, so a subgroup test alone would let
  // it through; it has to be refused separately.
  memcpy(&image_of(identity_image, 0), rct::identity().bytes, 32);
  // The point of order 2, y = -1: l times it is itself.
  rct::key order_two = {{0xec}};
  // Little-endian p - 1, that is 2^255 - 20: 0xec, then thirty bytes of 0xff, then 0x7f. The top
  // bit of the last byte is the sign of x and stays clear, since x is 0.
  memset(order_two.bytes + 1, 0xff, 30);
  order_two.bytes[31] = 0x7f;
  cryptonote::transaction small_order = good;
  memcpy(&image_of(small_order, 1), order_two.bytes, 32);
  // An image shifted by that torsion point: the same output spent again
  // under a second image.
  cryptonote::transaction torsion_image = good;
  {
    // l is odd, so l times the sum is the torsion point and not the identity; that is how the
    // shifted image can be told from a proper one.
    const rct::key shifted = rct::addKeys(rct::ki2rct(image_of(torsion_image, 0)), order_two);
    memcpy(&image_of(torsion_image, 0), shifted.bytes, 32);
  }
  // At the view-tag fork either target type goes, but not both in one.
  cryptonote::transaction mixed_targets = good;
  {
    cryptonote::txout_to_key plain;
    plain.key = boost::get<cryptonote::txout_to_tagged_key>(mixed_targets.vout[1].target).key;
    // Output 0 keeps its tagged target, which makes the pair mixed.
    mixed_targets.vout[1].target = plain;
  }

  // 50 in and 49 out. Amounts such as 25 and 24 are fine here, as the rule on round amounts
  // belongs to check_tx_outputs.
  const cryptonote::transaction v1_paying = v1_transfer({30, 20}, {25, 24});
  const cryptonote::transaction v1_zero_out = v1_transfer({30, 20}, {25, 0});
  // The outputs wrap round to 9, below the inputs.
  const cryptonote::transaction v1_out_overflow = v1_transfer({30, 20}, {UINT64_MAX, 10});
  // 50 in and 50 out: a version 1 transfer must spend strictly more than it pays.
  const cryptonote::transaction v1_no_fee = v1_transfer({30, 20}, {25, 25});
  cryptonote::transaction v1_dup_member = v1_paying;
  // These offsets stand for the indices 7, 7 and 10. The rule against repeated members starts at
  // fork 6, so the same transaction passes at 5.
  boost::get<cryptonote::txin_to_key>(v1_dup_member.vin[1]).key_offsets = {7, 0, 3};
  cryptonote::transaction v1_first_zero = v1_paying;
  // The first offset is the global index itself, so 0 names output 0 and repeats nothing. The
  // check must start at the second offset, and the ring of one in the next line has none.
  boost::get<cryptonote::txin_to_key>(v1_first_zero.vin[0]).key_offsets = {0, 4};
  boost::get<cryptonote::txin_to_key>(v1_first_zero.vin[1]).key_offsets = {9};

  // Copies of a hashed transaction carry its cached hash; changed ones are
  // named by their own, as they would be when parsed from a peer.
  for (cryptonote::transaction *t : {&no_inputs, &gen_input, &bad_key, &outpk, &in_overflow, &same_image, &dup_member,
                                     &identity_image, &small_order, &torsion_image, &mixed_targets, &v1_dup_member,
                                     &v1_first_zero})
    t->invalidate_hashes();

  // with_id() hashes the transactions while this table is being filled, so the table has to come
  // after the loop that drops their cached hashes.
  struct case_t
  {
    const char *name;
    const cryptonote::transaction *tx;
    uint8_t hf;
    std::string message; // what the refusal's log line starts with
    bool ctx::*flag;     // null: accepted
  } cases[] = {
    {"no inputs", &no_inputs, 16, "tx with empty inputs, rejected for tx id= ", &ctx::m_invalid_input},
    {"a miner input", &gen_input, 16, with_id("unsupported input types for tx id= ", gen_input),
     &ctx::m_invalid_input},
    {"an output key off the curve", &bad_key, 16, with_id("tx with invalid outputs, rejected for tx id= ", bad_key),
     &ctx::m_invalid_output},
    {"a version 1 output of 0", &v1_zero_out, 6,
     with_id("tx with invalid outputs, rejected for tx id= ", v1_zero_out), &ctx::m_invalid_output},
    // Too malformed to hash: named by the null hash rather than thrown over.
    {"one commitment too many", &outpk, 16,
     "tx with mismatched vout/outPk count, rejected for tx id= <" + std::string(64, '0') + ">",
     &ctx::m_invalid_output},
    {"input amounts overflow", &in_overflow, 16,
     with_id("tx has money overflow, rejected for tx id= ", in_overflow), &ctx::m_overspend},
    {"output amounts overflow", &v1_out_overflow, 6,
     with_id("tx has money overflow, rejected for tx id= ", v1_out_overflow), &ctx::m_overspend},
    {"a version 1 transfer without fee", &v1_no_fee, 6,
     with_id("tx with wrong amounts: ins 50, outs 50, rejected for tx id= ", v1_no_fee), &ctx::m_overspend},
    {"a version 1 transfer paying a fee of 1", &v1_paying, 6, "", nullptr},
    {"a repeated key image", &same_image, 16, "tx uses a single key image more than once", &ctx::m_invalid_input},
    {"a repeated ring member", &dup_member, 16, "tx uses duplicate ring members", &ctx::m_invalid_input},
    {"a repeated ring member at 6", &v1_dup_member, 6, "tx uses duplicate ring members", &ctx::m_invalid_input},
    {"a repeated ring member at 5", &v1_dup_member, 5, "", nullptr},
    {"a first offset of 0 and a ring of one", &v1_first_zero, 6, "", nullptr},
    {"the identity as key image", &identity_image, 16, "tx uses key image not in the valid domain",
     &ctx::m_invalid_input},
    {"a key image of order 2", &small_order, 16, "tx uses key image not in the valid domain", &ctx::m_invalid_input},
    {"a key image with a torsion part", &torsion_image, 16, "tx uses key image not in the valid domain",
     &ctx::m_invalid_input},
    {"mixed output targets at 15", &mixed_targets, 15, "tx does not use valid output type(s)",
     &ctx::m_invalid_output},
    {"mixed output targets at 16", &mixed_targets, 16, "tx does not use valid output type(s)",
     &ctx::m_invalid_output},
    {"the signed transaction at 15", &good, 15, "", nullptr},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    cryptonote::tx_verification_context tvc{};
    log_catch log;
    const bool accepted = cryptonote::core::check_tx_semantic(*c.tx, tvc, c.hf);
    // A null member pointer counts as false, so `!c.flag` means that the row expects acceptance.
    // It also equals none of the three flags compared below, which must then all be clear.
    EXPECT_EQ(!c.flag, accepted);
    EXPECT_EQ(!!c.flag, tvc.m_verification_failed);
    // Exactly the row's flag: the sender is told why from these alone.
    for (bool ctx::*f : {&ctx::m_invalid_input, &ctx::m_invalid_output, &ctx::m_overspend})
      EXPECT_EQ(f == c.flag, tvc.*f);
    if (c.flag)
      EXPECT_TRUE(log.saw("verify", c.message)) << c.message;
    else
      EXPECT_FALSE(log.saw("verify", "")) << "an accepted transaction logs no refusal";
  }

  // Flags the caller had set stay set, whether the transaction passes or not.
  cryptonote::tx_verification_context earlier{};
  // Set by hand, though neither flag applies to the transactions checked here, so a reset inside
  // the check would show.
  earlier.m_overspend = true;
  earlier.m_too_big = true;
  log_catch log;
  EXPECT_TRUE(cryptonote::core::check_tx_semantic(good, earlier, 16));
  EXPECT_TRUE(earlier.m_overspend && earlier.m_too_big);
  EXPECT_FALSE(earlier.m_verification_failed || earlier.m_invalid_input || earlier.m_invalid_output);
  // The same context again: the refusal adds its own two flags to those already set.
  EXPECT_FALSE(cryptonote::core::check_tx_semantic(same_image, earlier, 16));
  EXPECT_TRUE(earlier.m_overspend && earlier.m_too_big && earlier.m_invalid_input && earlier.m_verification_failed);
}
}  // namespace tx_verification_utils_test
}
