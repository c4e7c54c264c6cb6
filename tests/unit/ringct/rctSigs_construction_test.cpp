#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "device/device_default.hpp"
#include "ringct/bulletproofs_plus.h"
#include "ringct/rctSigs_test_util.h"

namespace
{
namespace rctSigs_construction_test
{
using rctsigs_test::records;
using rctsigs_test::signed_t;
using rctsigs_test::software_device;

namespace
{
  const unsigned worker_counts[] = {1, 8};

  // l - 1, the largest scalar: the order's lowest byte is 0xed.
  rct::key largest_scalar()
  {
    rct::key k = rct::curveOrder();
    k.bytes[0] -= 1;
    return k;
  }

  // 2^64 + low: an amount field just wider than an amount.
  rct::key just_above_64_bits(rct::cvn_amount low)
  {
    rct::key k = rct::d2h(low);
    k.bytes[8] = 1;
    return k;
  }

  std::vector<size_t> proof_sizes(const rct::rctSig &rv)
  {
    std::vector<size_t> sizes;
    for (const rct::Bulletproof &p : rv.p.bulletproofs)
      sizes.push_back(p.V.size());
    for (const rct::BulletproofPlus &p : rv.p.bulletproofs_plus)
      sizes.push_back(p.V.size());
    return sizes;
  }

  std::vector<size_t> expected_split(int range_proof_type, size_t n)
  {
    if (range_proof_type == 3)
      return {n};
    std::vector<size_t> sizes;
    size_t done = 0;
    while (done < n)
    {
      size_t size = 1;
      if (range_proof_type == 2)
        while (done + 2 * size <= n && 2 * size <= 16)
          size *= 2;
      sizes.push_back(size);
      done += size;
    }
    return sizes;
  }

  // Each output opens to its amount under the mask its receiver recovers.
  void expect_outputs_decode(const signed_t &s, const rct::rctSig &rv, const std::string &where)
  {
    for (size_t i = 0; i < s.outamounts.size(); ++i)
    {
      rct::key mask;
      const rct::cvn_amount amount =
          rv.type == rct::rct_type_full
              ? rct::decodeRct(rv, s.amount_keys[i], static_cast<unsigned int>(i), mask, software_device())
              : rct::decodeRctSimple(rv, s.amount_keys[i], static_cast<unsigned int>(i), mask, software_device());
      EXPECT_EQ(amount, s.outamounts[i]) << where << " output " << i;
      EXPECT_EQ(mask, s.outSk[i].mask) << where << " output " << i;
      rct::key C;
      rct::genC(C, mask, amount);
      EXPECT_EQ(C, rv.outPk[i].mask) << where << " output " << i;
    }
  }

}

TEST(rct_sigs_construction, every_type_round_trips_through_the_transaction_form)
{
  struct case_t
  {
    int range_proof_type, bp_version;
    size_t inputs, outputs;
    uint8_t type;
  } cases[] = {
      {0, 0, 1, 1, 2},  {0, 0, 3, 2, 2},  {0, 9, 1, 7, 2},  {0, 0, 3, 17, 2},
      {1, 1, 1, 1, 3},  {2, 1, 3, 7, 3},  {3, 1, 1, 2, 3},  {2, 1, 1, 17, 3},
      {1, 2, 3, 2, 4},  {2, 2, 1, 7, 4},  {3, 2, 3, 7, 4},  {2, 2, 3, 17, 4},
      {1, 3, 1, 2, 5},  {2, 3, 3, 7, 5},  {3, 3, 1, 16, 5}, {2, 3, 1, 17, 5},
      {1, 4, 3, 1, 6},  {2, 0, 1, 2, 6},  {2, 4, 3, 7, 6},  {3, 4, 1, 7, 6},
      {2, 4, 3, 17, 6}, {3, 0, 3, 2, 6},  {1, 0, 1, 7, 6},
  };
  for (const case_t &c : cases)
  {
    const std::string where = "rpt " + std::to_string(c.range_proof_type) + " bp " + std::to_string(c.bp_version) +
                              " " + std::to_string(c.inputs) + "x" + std::to_string(c.outputs);
    const signed_t s = rctsigs_test::sign_simple(c.range_proof_type, c.bp_version, c.inputs, c.outputs, 4);
    ASSERT_EQ(s.rv.type, c.type) << where;
    if (c.range_proof_type > 0)
    {
      EXPECT_EQ(proof_sizes(s.rv), expected_split(c.range_proof_type, c.outputs)) << where;
      if (c.range_proof_type == 2 && c.outputs == 7)
      {
        EXPECT_EQ(proof_sizes(s.rv), (std::vector<size_t>{4, 2, 1})) << where;
      }
      if (c.range_proof_type == 2 && c.outputs == 17)
      {
        EXPECT_EQ(proof_sizes(s.rv), (std::vector<size_t>{16, 1})) << where;
      }
      EXPECT_TRUE(s.rv.pseudoOuts.empty()) << where;
      EXPECT_EQ(s.rv.p.pseudoOuts.size(), c.inputs) << where;
    }
    else
    {
      EXPECT_EQ(s.rv.p.rangeSigs.size(), c.outputs) << where;
      EXPECT_EQ(s.rv.pseudoOuts.size(), c.inputs) << where;
      EXPECT_TRUE(s.rv.p.pseudoOuts.empty()) << where;
    }
    if (c.type >= rct::rct_type_bulletproof2)
    {
      for (const rct::ecdhTuple &t : s.rv.ecdhInfo)
        EXPECT_EQ(t.mask, rct::key{}) << where << ": the compact form carries no mask";
    }

    const rct::rctSig rv = rctsigs_test::through_tx(s);
    for (const unsigned workers : worker_counts)
    {
      rctsigs_test::workers pinned(workers);
      EXPECT_TRUE(rct::verRctSemanticsSimple(rv)) << where << " workers " << workers;
      EXPECT_TRUE(rct::verRctNonSemanticsSimple(rv)) << where << " workers " << workers;
    }
    expect_outputs_decode(s, rv, where);
  }

  try
  {
    rctsigs_test::sign_simple(3, 4, 1, 17, 4);
    ADD_FAILURE() << "one proof cannot hold 17 amounts";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ(e.what(), "sv/gamma are too large") << "the prover's refusal passes through";
  }

  const size_t full_outputs[] = {1, 2, 7, 17};
  for (const size_t outputs : full_outputs)
  {
    const std::string where = "full 1x" + std::to_string(outputs);
    const signed_t s = rctsigs_test::sign_full(outputs, 4);
    ASSERT_EQ(s.rv.type, rct::rct_type_full);
    EXPECT_EQ(s.rv.txnFee, 3000u);
    EXPECT_EQ(s.rv.p.rangeSigs.size(), outputs) << "the fee gets no range proof";
    const rct::rctSig rv = rctsigs_test::through_tx(s);
    for (const unsigned workers : worker_counts)
    {
      rctsigs_test::workers pinned(workers);
      EXPECT_TRUE(rct::verRct(rv, true)) << where << " workers " << workers;
      EXPECT_TRUE(rct::verRct(rv, false)) << where << " workers " << workers;
    }
    expect_outputs_decode(s, rv, where);
  }
}

TEST(rct_sigs_construction, pseudo_output_masks_balance_the_output_masks)
{
  const size_t inputs[] = {1, 3};
  for (const size_t n_in : inputs)
  {
    const signed_t s = rctsigs_test::sign_simple(2, 4, n_in, 3, 3);
    rct::key out_masks{};
    for (const rct::ctkey &k : s.outSk)
      sc_add(out_masks.bytes, out_masks.bytes, k.mask.bytes);
    rct::key sum_pseudo = rct::identity(), sum_out = rct::identity();
    for (const rct::key &p : s.rv.p.pseudoOuts)
      sum_pseudo = rct::addKeys(sum_pseudo, p);
    for (const rct::ctkey &k : s.rv.outPk)
      sum_out = rct::addKeys(sum_out, k.mask);
    EXPECT_EQ(sum_pseudo, rct::addKeys(sum_out, rct::scalarmultByH(rct::d2h(s.rv.txnFee))));
    if (n_in == 1)
    {
      rct::key expected;
      rct::genC(expected, out_masks, s.inputs[0].amount);
      EXPECT_EQ(s.rv.p.pseudoOuts[0], expected) << "one input takes the sum of the output masks";
    }
  }
}

TEST(rct_sigs_construction, commitment_masks_follow_from_the_amount_keys)
{
  const signed_t s = rctsigs_test::sign_simple(2, 4, 1, 3, 3);
  for (size_t i = 0; i < s.outSk.size(); ++i)
  {
    EXPECT_EQ(s.outSk[i].mask, software_device().genCommitmentMask(s.amount_keys[i]));
    rct::key C;
    rct::genC(C, s.outSk[i].mask, s.outamounts[i]);
    EXPECT_EQ(C, s.rv.outPk[i].mask);
  }
  rct::keyV C, masks;
  records log;
  try
  {
    rct::proveRangeBulletproofPlus(C, masks, {1, 2, 3}, larch::span<const rct::key>(s.amount_keys.data(), 2),
                                   software_device());
    ADD_FAILURE() << "a short key span was proven";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ(e.what(), "Invalid amounts/sk sizes");
  }
  EXPECT_TRUE(masks.empty()) << "the size test comes before any mask";
}

TEST(rct_sigs_construction, device_mode_2_builds_placeholders_of_the_real_shape)
{
  hw::core::device_default device;
  device.set_mode(hw::device::TRANSACTION_CREATE_FAKE);

  struct case_t
  {
    int range_proof_type, bp_version;
    size_t outputs;
    std::vector<size_t> rounds;
  } cases[] = {
      {1, 4, 1, {6}},
      {3, 4, 3, {8}},
      {2, 3, 7, {8, 7, 6}},
      {3, 2, 2, {7}},
  };
  for (const case_t &c : cases)
  {
    const signed_t s = rctsigs_test::sign_simple(c.range_proof_type, c.bp_version, 2, c.outputs, 4, device);
    std::vector<size_t> rounds;
    for (const rct::Bulletproof &p : s.rv.p.bulletproofs)
    {
      rounds.push_back(p.L.size());
      EXPECT_EQ(p.R.size(), p.L.size());
      EXPECT_EQ(p.A, rct::identity());
      EXPECT_EQ(p.t, rct::identity());
    }
    for (const rct::BulletproofPlus &p : s.rv.p.bulletproofs_plus)
    {
      rounds.push_back(p.L.size());
      EXPECT_EQ(p.R.size(), p.L.size());
      EXPECT_EQ(p.d1, rct::identity());
    }
    EXPECT_EQ(rounds, c.rounds) << c.outputs << " outputs";
    for (size_t i = 0; i < c.outputs; ++i)
    {
      EXPECT_EQ(s.outSk[i].mask, rct::identity());
      EXPECT_EQ(s.rv.outPk[i].mask, rct::addKeys(rct::G, rct::scalarmultByH(rct::d2h(s.outamounts[i]))));
    }
    if (rct::is_rct_clsag(s.rv.type))
    {
      for (const rct::clsag &sig : s.rv.p.CLSAGs)
      {
        EXPECT_EQ(sig.s, rct::keyV(4, rct::identity()));
        EXPECT_EQ(sig.c1, rct::identity());
        EXPECT_EQ(sig.I, rct::identity());
        EXPECT_EQ(sig.D, rct::identity());
      }
    }
    else
    {
      // MLSAGs are made in full even now.
      const rct::rctSig rv = rctsigs_test::through_tx(s);
      EXPECT_TRUE(rct::verRctNonSemanticsSimple(rv));
    }
    // Commitments still balance.
    rct::key sum_pseudo = rct::addKeys(s.rv.p.pseudoOuts);
    rct::keyV masks;
    for (const rct::ctkey &k : s.rv.outPk)
      masks.push_back(k.mask);
    EXPECT_EQ(sum_pseudo, rct::addKeys(rct::addKeys(masks), rct::scalarmultByH(rct::d2h(s.rv.txnFee))));
  }
}

TEST(rct_sigs_construction, argument_checks_report_in_order)
{
  const rctsigs_test::owned_t in = rctsigs_test::owned(1000);
  const rct::ctkeyV ring = rctsigs_test::ring_around(in.pk, 3, 1);
  const rct::keyV dest(1, rct::pointGen());
  const rct::keyV keys(1, rct::skGen());
  struct case_t
  {
    rct::ctkeyV inSk;
    rct::keyV destinations;
    std::vector<rct::cvn_amount> inamounts, outamounts;
    rct::ctkeyM mixRing;
    rct::keyV amount_keys;
    std::vector<unsigned int> index;
    rct::RCTConfig config;
    const char *what;
  } cases[] = {
      {{in.sk}, dest, {}, {900}, {ring}, keys, {1}, {2, 4}, "Empty inamounts"},
      {{in.sk, in.sk}, dest, {1000}, {900}, {ring}, keys, {1}, {2, 4}, "Different number of inamounts/inSk"},
      {{in.sk}, dest, {1000}, {900, 1}, {ring}, keys, {1}, {2, 4}, "Different number of amounts/destinations"},
      {{in.sk}, dest, {1000}, {900}, {ring}, {}, {1}, {2, 4}, "Different number of amount_keys/destinations"},
      {{in.sk}, dest, {1000}, {900}, {ring}, keys, {}, {2, 4}, "Different number of index/inSk"},
      {{in.sk}, dest, {1000}, {900}, {}, keys, {1}, {2, 4}, "Different number of mixRing/inSk"},
      {{in.sk}, dest, {1000}, {900}, {ring}, keys, {3}, {2, 4}, "Bad index into mixRing"},
      {{in.sk}, dest, {1000}, {900}, {ring}, keys, {1}, {1, 5}, "Unsupported BP version: 5"},
      {{in.sk}, dest, {1000}, {900}, {ring}, keys, {1}, {1, -1}, "Unsupported BP version: -1"},
  };
  for (const case_t &c : cases)
  {
    records log;
    rct::ctkeyV outSk;
    try
    {
      rct::genRctSimple(rct::skGen(), c.inSk, c.destinations, c.inamounts, c.outamounts, 100, c.mixRing,
                        c.amount_keys, c.index, outSk, c.config, software_device());
      ADD_FAILURE() << c.what;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_TRUE(log.saw("ringct", c.what)) << c.what;
  }

  rct::ctkeyM matrix(3, rct::ctkeyV(1));
  for (auto &col : matrix)
    rct::genRandomRingMember(col[0]);
  struct full_case_t
  {
    rct::ctkeyV inSk;
    std::vector<rct::cvn_amount> amounts;
    rct::keyV amount_keys;
    unsigned int index;
    rct::ctkeyM mixRing;
    const char *what;
  } full_cases[] = {
      {{in.sk}, {1, 2, 3}, keys, 0, matrix, "Different number of amounts/destinations"},
      {{in.sk}, {1}, {}, 0, matrix, "Different number of amount_keys/destinations"},
      {{in.sk}, {1}, keys, 3, matrix, "Bad index into mixRing"},
      {{in.sk, in.sk}, {1}, keys, 0, matrix, "Bad mixRing size"},
      {{in.sk, in.sk}, {1}, keys, 0, rct::ctkeyM(3, rct::ctkeyV(2)), "genRct is not suitable for 2+ rings"},
  };
  for (const full_case_t &c : full_cases)
  {
    records log;
    rct::ctkeyV outSk;
    try
    {
      rct::genRct(rct::skGen(), c.inSk, dest, c.amounts, c.mixRing, c.amount_keys, c.index, outSk, {0, 0},
                  software_device());
      ADD_FAILURE() << c.what;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_TRUE(log.saw("ringct", c.what)) << c.what;
  }
}

TEST(rct_sigs_construction, random_rings_need_a_mixin)
{
  const rctsigs_test::owned_t in = rctsigs_test::owned(1000);
  const rct::keyV dest(1, rct::pointGen());
  const rct::keyV keys(1, rct::skGen());
  {
    records log;
    EXPECT_THROW(rct::genRctSimple(rct::skGen(), {in.sk}, {in.pk}, dest, {1000}, {900}, keys, 100, 0, {2, 4},
                                   software_device()),
                 std::runtime_error);
    EXPECT_TRUE(log.saw("ringct", "mixin must be at least 1"));
    EXPECT_THROW(rct::genRct(rct::skGen(), {in.sk}, {in.pk}, dest, {900, 100}, keys, 0, {0, 0}, software_device()),
                 std::runtime_error);
    EXPECT_TRUE(log.saw("ringct", "mixin must be at least 1"));
  }
  const rct::rctSig simple =
      rct::genRctSimple(rct::skGen(), {in.sk}, {in.pk}, dest, {1000}, {900}, keys, 100, 3, {2, 4}, software_device());
  ASSERT_EQ(simple.mixRing.size(), 1u);
  ASSERT_EQ(simple.mixRing[0].size(), 4u);
  size_t at = 4;
  for (size_t j = 0; j < 4; ++j)
    if (simple.mixRing[0][j].dest == in.pk.dest)
      at = j;
  EXPECT_LT(at, 3u) << "the real member is never last";
  rct::rctSig rv = simple;
  rv.p.CLSAGs[0].I = rctsigs_test::key_image(in.sk, in.pk);
  EXPECT_TRUE(rct::verRctSemanticsSimple(rv));
  EXPECT_TRUE(rct::verRctNonSemanticsSimple(rv));

  rct::rctSig full = rct::genRct(rct::skGen(), {in.sk}, {in.pk}, dest, {900, 100}, keys, 2, {0, 0}, software_device());
  ASSERT_EQ(full.mixRing.size(), 3u);
  full.p.MGs[0].II = {rctsigs_test::key_image(in.sk, in.pk)};
  EXPECT_TRUE(rct::verRct(full, true));
  EXPECT_TRUE(rct::verRct(full, false));
}

// --- tampering -----------------------------------------------------------------------------

TEST(rct_sigs_verification, tampered_signatures_fail_with_their_reason)
{
  const signed_t clsag_sig = rctsigs_test::sign_simple(2, 4, 2, 2, 4);
  const rct::rctSig clsag_rv = rctsigs_test::through_tx(clsag_sig);
  const signed_t mlsag_sig = rctsigs_test::sign_simple(2, 2, 2, 2, 4);
  const rct::rctSig mlsag_rv = rctsigs_test::through_tx(mlsag_sig);
  const signed_t type5_sig = rctsigs_test::sign_simple(2, 3, 1, 2, 4);
  const rct::rctSig type5_rv = rctsigs_test::through_tx(type5_sig);
  const rct::key l = rct::curveOrder();

  enum half_t
  {
    semantic,
    non_semantic
  };
  struct case_t
  {
    const char *name;
    const rct::rctSig *base;
    std::function<void(rct::rctSig &)> change;
    half_t half;
    const char *category;
    const char *what;
  } cases[] = {
      {"fee + 1", &clsag_rv, [](rct::rctSig &r) { r.txnFee += 1; }, semantic, "ringct", "Sum check failed"},
      {"I identity", &clsag_rv, [](rct::rctSig &r) { r.p.CLSAGs[0].I = rct::identity(); }, non_semantic, "ringct",
       "Bad key image!"},
      {"s[0] = l", &clsag_rv, [&](rct::rctSig &r) { r.p.CLSAGs[0].s[0] = l; }, non_semantic, "ringct",
       "Bad signature scalar!"},
      {"D identity", &clsag_rv, [](rct::rctSig &r) { r.p.CLSAGs[0].D = rct::identity(); }, non_semantic, "ringct",
       "Bad auxiliary key image!"},
      {"ring members swapped", &clsag_rv, [](rct::rctSig &r) { std::swap(r.mixRing[0][0], r.mixRing[0][1]); },
       non_semantic, "ringct", "verRctMGSimple/verRctCLSAGSimple failed for input 0"},
      {"C_offset changed", &clsag_rv, [](rct::rctSig &r) { r.p.pseudoOuts[0] = rct::addKeys(r.p.pseudoOuts[0], rct::H); },
       non_semantic, "ringct", "verRctMGSimple/verRctCLSAGSimple failed for input 0"},
      {"second input's CLSAG", &clsag_rv, [](rct::rctSig &r) { r.p.CLSAGs[1].c1 = rct::skGen(); }, non_semantic,
       "ringct", "verRctMGSimple/verRctCLSAGSimple failed for input 1"},
      {"MLSAG ring members swapped", &mlsag_rv, [](rct::rctSig &r) { std::swap(r.mixRing[0][0], r.mixRing[0][3]); },
       non_semantic, "ringct", "verRctMGSimple/verRctCLSAGSimple failed for input 0"},
      {"MLSAG pseudo output changed", &mlsag_rv,
       [](rct::rctSig &r) { r.p.pseudoOuts[0] = rct::addKeys(r.p.pseudoOuts[0], rct::G); }, non_semantic, "ringct",
       "verRctMGSimple/verRctCLSAGSimple failed for input 0"},
      {"type 5 with an MLSAG", &type5_rv, [](rct::rctSig &r) { r.p.MGs.resize(1); }, semantic, "ringct",
       "MGs are not empty for CLSAG"},
      {"type 4 with a CLSAG", &mlsag_rv, [](rct::rctSig &r) { r.p.CLSAGs.resize(1); }, semantic, "ringct",
       "CLSAGs are not empty for MLSAG"},
      {"base pseudo outputs in type 6", &clsag_rv, [](rct::rctSig &r) { r.pseudoOuts = r.p.pseudoOuts; }, semantic,
       "ringct", "rv.pseudoOuts is not empty"},
      {"CLSAG missing", &clsag_rv, [](rct::rctSig &r) { r.p.CLSAGs.pop_back(); }, semantic, "ringct",
       "Mismatched sizes of rv.p.pseudoOuts and rv.p.CLSAGs"},
      {"BP+ point undecodable", &clsag_rv, [](rct::rctSig &r) { r.p.bulletproofs_plus[0].A = rct_test::undecodable(); },
       semantic, "ringct", "Aggregate range proof verified failed"},
      {"BP+ scalar changed", &clsag_rv, [](rct::rctSig &r) { r.p.bulletproofs_plus[0].r1 = rct::skGen(); }, semantic,
       "ringct", "Aggregate range proof verified failed"},
      {"BP scalar changed", &mlsag_rv, [](rct::rctSig &r) { r.p.bulletproofs[0].taux = rct::skGen(); }, semantic,
       "ringct", "Aggregate range proof verified failed"},
      {"BP proof L short", &mlsag_rv, [](rct::rctSig &r) { r.p.bulletproofs[0].L.pop_back(); }, semantic, "ringct",
       "Mismatched sizes of outPk and bulletproofs"},
      {"pseudo outputs shorter than rings", &clsag_rv, [](rct::rctSig &r) { r.p.pseudoOuts.pop_back(); },
       non_semantic, "ringct", "Mismatched sizes of rv.p.pseudoOuts and mixRing"},
      // Without the semantic half first, the counts of ring signatures and rings are checked here.
      {"CLSAGs shorter than rings", &clsag_rv, [](rct::rctSig &r) { r.p.CLSAGs.pop_back(); }, non_semantic, "ringct",
       "Mismatched sizes of rv.p.CLSAGs and mixRing"},
      {"no CLSAGs", &clsag_rv, [](rct::rctSig &r) { r.p.CLSAGs.clear(); }, non_semantic, "ringct",
       "Mismatched sizes of rv.p.CLSAGs and mixRing"},
      {"MGs shorter than rings", &mlsag_rv, [](rct::rctSig &r) { r.p.MGs.pop_back(); }, non_semantic, "ringct",
       "Mismatched sizes of rv.p.MGs and mixRing"},
      {"full type to the simple check", &clsag_rv, [](rct::rctSig &r) { r.type = rct::rct_type_full; }, semantic,
       "ringct", "verRctSemanticsSimple called on non simple rctSig"},
      {"type 7", &clsag_rv, [](rct::rctSig &r) { r.type = 7; }, non_semantic, "ringct",
       "verRctNonSemanticsSimple called on non simple rctSig"},
      {"commitment undecodable", &clsag_rv, [](rct::rctSig &r) { r.outPk[1].mask = rct_test::undecodable(); },
       semantic, "ringct", "Error in verRctSemanticsSimple: ge_frombytes_vartime failed at 457"},
  };
  {
    // The batched check throws on this proof; the semantic half must turn
    // that into its own failure.
    rct::BulletproofPlus throwing = clsag_rv.p.bulletproofs_plus[0];
    throwing.A = rct_test::undecodable();
    records log;
    EXPECT_ANY_THROW(rct::bulletproof_plus_VERIFY(throwing));
  }
  for (const unsigned workers : worker_counts)
  {
    rctsigs_test::workers pinned(workers);
    ASSERT_TRUE(rct::verRctSemanticsSimple(clsag_rv) && rct::verRctNonSemanticsSimple(clsag_rv));
    ASSERT_TRUE(rct::verRctSemanticsSimple(mlsag_rv) && rct::verRctNonSemanticsSimple(mlsag_rv));
    ASSERT_TRUE(rct::verRctSemanticsSimple(type5_rv) && rct::verRctNonSemanticsSimple(type5_rv));
    for (const case_t &c : cases)
    {
      rct::rctSig rv = *c.base;
      c.change(rv);
      records log;
      bool ok = true;
      EXPECT_NO_THROW(ok = c.half == semantic ? rct::verRctSemanticsSimple(rv) : rct::verRctNonSemanticsSimple(rv))
          << c.name;
      EXPECT_FALSE(ok) << c.name << " workers " << workers;
      EXPECT_TRUE(log.saw(c.category, c.what)) << c.name << " workers " << workers;
    }
  }
}

TEST(rct_sigs_verification, batches_check_structure_first_and_number_range_proofs_across_the_list)
{
  const signed_t a = rctsigs_test::sign_simple(0, 0, 1, 2, 3);
  const signed_t b = rctsigs_test::sign_simple(0, 0, 1, 3, 3);
  const signed_t c6 = rctsigs_test::sign_simple(2, 4, 1, 2, 3);
  const signed_t c3 = rctsigs_test::sign_simple(2, 1, 1, 2, 3);
  for (const unsigned workers : worker_counts)
  {
    rctsigs_test::workers pinned(workers);
    EXPECT_TRUE(rct::verRctSemanticsSimple(std::vector<const rct::rctSig *>{}));
    EXPECT_TRUE(rct::verRctSemanticsSimple({&a.rv, &b.rv, &c6.rv, &c3.rv})) << "types 2, 6 and 3 in one batch";

    rct::rctSig bad_b = b.rv;
    bad_b.p.rangeSigs[1].asig.ee = rct::skGen();
    {
      records log;
      EXPECT_FALSE(rct::verRctSemanticsSimple({&a.rv, &bad_b}));
      EXPECT_TRUE(log.saw("ringct", "Range proof verified failed for proof 3")) << workers;
    }
    {
      records log;
      EXPECT_FALSE(rct::verRctSemanticsSimple({&a.rv, &b.rv, nullptr}));
      EXPECT_TRUE(log.saw("ringct", "rctSig pointer is NULL"));
      EXPECT_FALSE(log.saw("ringct", "Sum check failed"));
    }
    {
      // The structure of the whole list comes before any balance.
      rct::rctSig unbalanced = a.rv;
      unbalanced.txnFee += 1;
      rct::rctSig malformed = c3.rv;
      malformed.pseudoOuts.push_back(rct::identity());
      records log;
      EXPECT_FALSE(rct::verRctSemanticsSimple({&unbalanced, &malformed}));
      EXPECT_TRUE(log.saw("ringct", "rv.pseudoOuts is not empty"));
      EXPECT_FALSE(log.saw("ringct", "Sum check failed"));
    }
    {
      rct::rctSig type2 = a.rv;
      type2.p.pseudoOuts.push_back(rct::identity());
      records log;
      EXPECT_FALSE(rct::verRctSemanticsSimple(type2));
      EXPECT_TRUE(log.saw("ringct", "rv.p.pseudoOuts is not empty"));
    }
  }
}

TEST(rct_sigs_verification, full_signatures_fail_with_their_reason)
{
  const signed_t s = rctsigs_test::sign_full(2, 3);
  const rct::rctSig good = rctsigs_test::through_tx(s);
  struct case_t
  {
    const char *name;
    std::function<void(rct::rctSig &)> change;
    bool semantics;
    const char *what;
  } cases[] = {
      {"simple type", [](rct::rctSig &r) { r.type = rct::rct_type_simple; }, true, "verRct called on non-full rctSig"},
      {"simple type", [](rct::rctSig &r) { r.type = rct::rct_type_simple; }, false, "verRct called on non-full rctSig"},
      {"range signature missing", [](rct::rctSig &r) { r.p.rangeSigs.pop_back(); }, true,
       "Mismatched sizes of outPk and rv.p.rangeSigs"},
      {"ecdhInfo missing", [](rct::rctSig &r) { r.ecdhInfo.pop_back(); }, true,
       "Mismatched sizes of outPk and rv.ecdhInfo"},
      {"two MLSAGs", [](rct::rctSig &r) { r.p.MGs.push_back(r.p.MGs[0]); }, true, "full rctSig has not one MG"},
      {"bad range signature", [](rct::rctSig &r) { r.p.rangeSigs[0].asig.s1[5] = rct::skGen(); }, true,
       "Range proof verified failed for proof 0"},
      {"fee off by one", [](rct::rctSig &r) { r.txnFee -= 1; }, false, "MG signature verification failed"},
      {"no MLSAG", [](rct::rctSig &r) { r.p.MGs.clear(); }, false, "full rctSig has not one MG"},
      {"no rings", [](rct::rctSig &r) { r.mixRing.clear(); }, false, "Error in verRct: Empty mixRing"},
  };
  for (const unsigned workers : worker_counts)
  {
    rctsigs_test::workers pinned(workers);
    for (const case_t &c : cases)
    {
      rct::rctSig rv = good;
      c.change(rv);
      records log;
      EXPECT_FALSE(rct::verRct(rv, c.semantics)) << c.name;
      EXPECT_TRUE(log.saw("ringct", c.what)) << c.name;
    }
  }
}

// --- decoding -----------------------------------------------------------------------------------

TEST(rct_sigs_decoding, failures_throw_and_wrong_types_give_zero)
{
  const signed_t compact = rctsigs_test::sign_simple(2, 4, 1, 2, 3);
  const signed_t old_form = rctsigs_test::sign_simple(1, 1, 1, 2, 3);
  const signed_t full = rctsigs_test::sign_full(2, 3);

  struct case_t
  {
    const char *name;
    const signed_t *s;
    std::function<void(rct::rctSig &, rct::key &, unsigned int &)> change;
    const char *what;
  } cases[] = {
      {"index = outputs", &compact, [](rct::rctSig &, rct::key &, unsigned int &i) { i = 2; }, "Bad index"},
      {"index = outputs, outPk longer", &compact,
       [](rct::rctSig &r, rct::key &, unsigned int &i) { i = 2; r.outPk.push_back(r.outPk[0]); }, "Bad index"},
      {"outPk longer", &compact, [](rct::rctSig &r, rct::key &, unsigned int &) { r.outPk.push_back(r.outPk[0]); },
       "Mismatched sizes of rv.outPk and rv.ecdhInfo"},
      {"wrong secret", &compact, [](rct::rctSig &, rct::key &k, unsigned int &) { k = rct::skGen(); },
       "warning, amount decoded incorrectly, will be unable to spend"},
      {"wrong secret, old form", &old_form, [](rct::rctSig &, rct::key &k, unsigned int &) { k = rct::skGen(); },
       "warning, amount decoded incorrectly, will be unable to spend"},
      {"commitment changed", &compact, [](rct::rctSig &r, rct::key &, unsigned int &) { r.outPk[0].mask = rct::H; },
       "warning, amount decoded incorrectly, will be unable to spend"},
  };
  for (const case_t &c : cases)
  {
    rct::rctSig rv = c.s->rv;
    rct::key secret = c.s->amount_keys[0];
    unsigned int i = 0;
    c.change(rv, secret, i);
    records log;
    try
    {
      rct::decodeRctSimple(rv, secret, i, software_device());
      ADD_FAILURE() << c.name;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.what) << c.name;
    }
    EXPECT_TRUE(log.saw("ringct", c.what)) << c.name;
  }

  // A device may hand back anything; what is no scalar is refused before
  // the commitment is recomputed.
  struct raw_device : hw::core::device_default
  {
    std::function<void(rct::ecdhTuple &)> after;
    bool ecdhDecode(rct::ecdhTuple &t, const rct::key &k, bool compact) override
    {
      const bool r = hw::core::device_default::ecdhDecode(t, k, compact);
      after(t);
      return r;
    }
  };
  struct device_case_t
  {
    std::function<void(rct::ecdhTuple &)> after;
    const char *what;
  } device_cases[] = {
      {[](rct::ecdhTuple &t) { t.mask = rct::curveOrder(); }, "warning, bad ECDH mask"},
      {[](rct::ecdhTuple &t) { memset(t.amount.bytes + 24, 0xff, 8); }, "warning, bad ECDH amount"},
  };
  for (const device_case_t &c : device_cases)
  {
    raw_device device;
    device.after = c.after;
    records log;
    rct::key mask;
    try
    {
      rct::decodeRctSimple(old_form.rv, old_form.amount_keys[0], 0, mask, device);
      ADD_FAILURE() << c.what;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_TRUE(log.saw("ringct", c.what)) << c.what;
  }

  {
    records log;
    rct::key mask = rct::H;
    EXPECT_EQ(rct::decodeRctSimple(full.rv, full.amount_keys[0], 0, mask, software_device()), 0u);
    EXPECT_TRUE(log.saw("ringct", "decodeRct called on non simple rctSig"));
    EXPECT_EQ(mask, rct::H) << "the mask is left alone";
    EXPECT_EQ(rct::decodeRct(compact.rv, compact.amount_keys[0], 0, software_device()), 0u);
    EXPECT_TRUE(log.saw("ringct", "decodeRct called on non-full rctSig"));
  }

  // The commitment check against one computed another way, for the mask and
  // amount a device hands back: the ends of both ranges, and amount fields
  // wider than 64 bits, from just above them to a full scalar.
  struct commitment_case_t
  {
    const char *name;
    rct::key mask;
    rct::key amount;
  } commitment_cases[] = {
      {"zero amount", rct::skGen(), rct::d2h(0)},
      {"zero mask", rct::key{}, rct::d2h(123456789)},
      {"both zero", rct::key{}, rct::key{}},
      {"largest amount", rct::skGen(), rct::d2h(UINT64_MAX)},
      {"largest mask", largest_scalar(), rct::d2h(1)},
      {"full scalar amount", rct::skGen(), largest_scalar()},
      {"amount field of 2^64", rct::skGen(), just_above_64_bits(0)},
      {"amount field of 2^64 plus the largest amount", rct::skGen(), just_above_64_bits(UINT64_MAX)},
  };
  for (const commitment_case_t &c : commitment_cases)
  {
    raw_device device;
    device.after = [&c](rct::ecdhTuple &t) {
      t.mask = c.mask;
      t.amount = c.amount;
    };
    rct::rctSig changed = old_form.rv;
    rct::addKeys2(changed.outPk[0].mask, c.mask, c.amount, rct::H);
    rct::key mask;
    EXPECT_EQ(rct::decodeRctSimple(changed, old_form.amount_keys[0], 0, mask, device), rct::key_to_amount(c.amount)) << c.name;
    EXPECT_EQ(mask, c.mask) << c.name;
    changed.outPk[0].mask = rct::addKeys(changed.outPk[0].mask, rct::G);
    EXPECT_THROW(rct::decodeRctSimple(changed, old_form.amount_keys[0], 0, mask, device), std::runtime_error) << c.name;
  }

  // The stored mask of the compact form plays no part.
  rct::rctSig rv = compact.rv;
  rv.ecdhInfo[1].mask = rct::skGen();
  EXPECT_EQ(rct::decodeRctSimple(rv, compact.amount_keys[1], 1, software_device()), compact.outamounts[1]);
  EXPECT_EQ(rct::decodeRct(full.rv, full.amount_keys[1], 1, software_device()), full.outamounts[1]);
}
}  // namespace rctSigs_construction_test
}
