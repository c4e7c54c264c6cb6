// Whole key exchanges run in process, and the round engine's refusals. The
// shares are checked against the threshold property itself: the distinct
// shares of any M signers sum to the secret of the multisig key, those of
// M - 1 signers never do.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/combinator.h"
#include "multisig/multisig_account_kex_impl.h"
#include "multisig_kex_rig.h"
#include "ringct/rctOps.h"

namespace
{
namespace multisig_account_kex_impl_test
{
using multisig::multisig_account;
using multisig::multisig_kex_msg;
using multisig_test::exchange;
using multisig_test::fails_with;
using multisig_test::public_of;

namespace
{
  using key_bytes = std::array<unsigned char, 32>;

  // Gives a secret key an ordering and equality by value, which the sets and sorts below need.
  key_bytes bytes_of(const crypto::secret_key &k)
  {
    key_bytes b;
    memcpy(b.data(), k.data, 32);
    return b;
  }

  // Sum of the distinct shares the given signers hold, times G (libsodium).
  crypto::public_key shares_sum_image(const exchange &x, const std::vector<size_t> &who)
  {
    // Signers hold some shares in common, and a set counts each once. In 2/3 two signers hold two
    // shares each, but together only three distinct ones.
    std::set<key_bytes> shares;
    for (size_t i : who)
      for (const crypto::secret_key &k : x.accounts[i].get_multisig_privkeys())
        shares.insert(bytes_of(k));
    unsigned char sum[32] = {};
    for (const key_bytes &k : shares)
      crypto_core_ed25519_scalar_add(sum, sum, k.data());
    crypto::public_key image{};
    // The call fails for a zero scalar, whose image is the identity point, so that is written
    // instead. The variant without clamping is needed because clamping would change the sum.
    if (crypto_scalarmult_ed25519_base_noclamp(image.data, sum) != 0)
      memcpy(image.data, rct::I.bytes, 32);
    return image;
  }

  // Returns the index sets of size k out of 0 to n - 1. Size 0 has one subset, the empty one, and
  // is answered without the combinator.
  std::vector<std::vector<size_t>> subsets(size_t n, size_t k)
  {
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i)
      all[i] = i;
    if (k == 0)
      return {{}};
    return tools::Combinator<size_t>(all).combine(k);
  }

  // With M = N the shares are the base keys: the multisig key written out
  // with libsodium, sum of H_s(K || sorted keys || "Multisig_key_agg") · K.
  crypto::public_key independent_n_of_n_key(const exchange &x)
  {
    std::vector<key_bytes> keys;
    for (const multisig_account &a : x.accounts)
    {
      key_bytes k;
      memcpy(k.data(), a.get_base_pubkey().data, 32);
      keys.push_back(k);
    }
    // The sorted list goes into each hash, so the result does not depend on the order of the
    // accounts.
    std::sort(keys.begin(), keys.end());
    unsigned char total[32];
    // Starts from the identity, the neutral element of point addition.
    memcpy(total, rct::I.bytes, 32);
    for (const key_bytes &k : keys)
    {
      std::string data(k.begin(), k.end());
      for (const key_bytes &all : keys)
        data.append(all.begin(), all.end());
      // The domain text has 16 bytes and is padded with zeros to 32. For three signers the hashed
      // data is 32 + 96 + 32 = 160 bytes.
      std::string domain(32, '\0');
      memcpy(&domain[0], "Multisig_key_agg", 16);
      data += domain;
      const crypto::hash digest = crypto::cn_fast_hash(data.data(), data.size());
      // The reduction reads 64 bytes in little-endian order, so a digest in the lower half with
      // zeros above it gives the digest modulo the group order.
      unsigned char wide[64] = {}, coeff[32], term[32];
      memcpy(wide, digest.data, 32);
      crypto_core_ed25519_scalar_reduce(coeff, wide);
      EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(term, coeff, k.data()), 0);
      EXPECT_EQ(crypto_core_ed25519_add(total, total, term), 0);
    }
    crypto::public_key out;
    memcpy(out.data, total, 32);
    return out;
  }

  // combinations_count takes the subset size first, the reverse of the order used here.
  uint32_t choose(uint32_t n, uint32_t k) { return static_cast<uint32_t>(tools::combinations_count(k, n)); }

  // Works on its own copy and drops all messages of the signer. The rest keep their order, so
  // front() afterwards is the first remaining sender.
  std::vector<multisig_kex_msg> without(std::vector<multisig_kex_msg> msgs, const crypto::public_key &signer)
  {
    msgs.erase(std::remove_if(msgs.begin(), msgs.end(),
                              [&](const multisig_kex_msg &m) { return m.get_signing_pubkey() == signer; }),
               msgs.end());
    return msgs;
  }
}

TEST(multisig_kex_rounds, every_exchange_ends_with_the_same_keys_and_threshold_shares)
{
  // With R = N - M + 1, a signer holds C(N-1, R-1) shares out of C(N, R) group keys. For 3/5, R is
  // 3, which gives C(4,2) = 6 and C(5,3) = 10.
  struct case_t
  {
    uint32_t threshold, signers, shares_held, group_keys;
  } cases[] = {{2, 2, 1, 2},  {2, 3, 2, 3},  {2, 4, 3, 4},  {2, 5, 4, 5},   {3, 5, 6, 10},
               {1, 3, 1, 1},  {1, 2, 1, 1},  {3, 3, 1, 3},  {15, 16, 15, 120}, {16, 16, 1, 16}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.threshold) + "/" + std::to_string(c.signers));
    exchange x(c.threshold, c.signers, 1000 + c.threshold * 17 + c.signers);
    x.run();
    // The number of main rounds. One verification round follows, so a finished account has
    // completed R + 1: four for 3/5.
    const uint32_t R = c.signers - c.threshold + 1;
    const multisig_account &first = x.accounts.front();
    // Guards the comparisons below, which would mean little if the accounts merely agreed on the
    // identity.
    ASSERT_FALSE(first.get_multisig_pubkey() == rct::rct2pk(rct::I));

    // common_privkey = H_s of the sorted base common keys.
    std::vector<key_bytes> base_common;
    for (const multisig_account &a : x.accounts)
      base_common.push_back(bytes_of(a.get_base_common_privkey()));
    // Sorted, so that the signers reach the same hash whatever order they are listed in.
    std::sort(base_common.begin(), base_common.end());
    const crypto::hash digest = crypto::cn_fast_hash(base_common.data(), base_common.size() * 32);
    unsigned char wide[64] = {}, expected_common[32];
    memcpy(wide, digest.data, 32);
    crypto_core_ed25519_scalar_reduce(expected_common, wide);

    std::set<key_bytes> all_shares;
    for (const multisig_account &a : x.accounts)
    {
      EXPECT_TRUE(a.multisig_is_ready());
      EXPECT_EQ(a.get_kex_rounds_complete(), R + 1);
      EXPECT_TRUE(a.get_multisig_pubkey() == first.get_multisig_pubkey());
      EXPECT_TRUE(a.get_common_pubkey() == first.get_common_pubkey());
      EXPECT_EQ(memcmp(a.get_common_privkey().data, expected_common, 32), 0);
      EXPECT_TRUE(public_of(a.get_common_privkey()) == a.get_common_pubkey());
      EXPECT_EQ(a.get_multisig_privkeys().size(), c.shares_held);
      EXPECT_TRUE(a.get_kex_origins_map().empty());
      for (const crypto::secret_key &k : a.get_multisig_privkeys())
        all_shares.insert(bytes_of(k));
      // The verification message again.
      const multisig_kex_msg next(a.get_next_round_kex_message());
      EXPECT_EQ(next.get_round(), R + 1);
      EXPECT_EQ(next.get_msg_pubkeys(),
                (std::vector<crypto::public_key>{a.get_multisig_pubkey(), a.get_common_pubkey()}));
    }
    EXPECT_EQ(all_shares.size(), c.group_keys);

    // A group key is held by R = N - M + 1 signers. Leaving out N - M of them still leaves a
    // holder, so any M signers cover all the keys; with one signer fewer, some key has no holder
    // left.
    for (const std::vector<size_t> &who : subsets(c.signers, c.threshold))
      EXPECT_TRUE(shares_sum_image(x, who) == first.get_multisig_pubkey());
    // With a threshold of 1 the smaller group would be empty, so there is nothing to compare.
    if (c.threshold > 1)
    {
      for (const std::vector<size_t> &who : subsets(c.signers, c.threshold - 1))
        EXPECT_FALSE(shares_sum_image(x, who) == first.get_multisig_pubkey());
    }
    EXPECT_EQ(choose(c.signers, R), c.group_keys);
    // One main round means M = N, the only case where the shares come straight from the base keys
    // and the helper's formula applies.
    if (R == 1)
    {
      EXPECT_TRUE(independent_n_of_n_key(x) == first.get_multisig_pubkey());
    }
  }
}

TEST(multisig_kex_rounds, configuration_is_checked_in_order)
{
  // Some rows break two rules, which pins the order of the checks: 20 of 17 reports the signer
  // count before the threshold, and round 0 with threshold 0 reports the threshold.
  struct case_t
  {
    uint32_t round, threshold, signers;
    const char *error;
  } cases[] = {
    {1, 1, 1, "Must be at least one other multisig signer."},
    {1, 20, 17,
     "Too many multisig signers specified (limit = 16 to prevent dangerous combinatorial explosion during key "
     "exchange)."},
    {1, 4, 3, "Multisig threshold may not be larger than number of signers."},
    {0, 0, 2, "Multisig threshold must be > 0."},
    {0, 2, 2, "Multisig kex round must be > 0."},
    {4, 2, 3, "Trying to process multisig kex for an invalid round."},
  };
  for (const case_t &c : cases)
    EXPECT_TRUE(fails_with([&] { multisig::check_multisig_config(c.round, c.threshold, c.signers); }, c.error))
      << c.round << ", " << c.threshold << ", " << c.signers;
  // The last valid round is N - M + 2, counting the verification: 3 for 2/3 and 17 for 1/16.
  EXPECT_NO_THROW(multisig::check_multisig_config(3, 2, 3));
  EXPECT_NO_THROW(multisig::check_multisig_config(17, 1, 16));
}

TEST(multisig_kex_rounds, messages_must_all_be_of_the_expected_round)
{
  exchange x(2, 3, 3);
  // Has to be taken before initialize(), which moves the accounts on so that round_msgs() gives
  // round 2.
  const std::vector<multisig_kex_msg> round1 = x.round_msgs();
  x.initialize();
  const std::vector<multisig_kex_msg> round2 = x.round_msgs();
  std::vector<multisig_kex_msg> mixed = round2;
  mixed.push_back(round1.front());
  std::vector<multisig_kex_msg> wrong_first = mixed;
  // Rotating through reverse iterators moves the last element to the front, so the round 1 message
  // now comes first and the round 2 messages keep their order.
  std::rotate(wrong_first.rbegin(), wrong_first.rbegin() + 1, wrong_first.rend());

  struct case_t
  {
    const char *name;
    std::vector<multisig_kex_msg> msgs;
    const char *error;
  } cases[] = {
    {"no messages", {}, "At least one input message expected."},
    {"another round after the first", mixed, "All messages must have the same kex round number."},
    {"first of the wrong round", wrong_first, "Messages don't have the expected kex round number."},
  };
  for (const case_t &c : cases)
    EXPECT_TRUE(fails_with([&] { x.accounts[0].kex_update(c.msgs, false); }, c.error)) << c.name;
  // The same refusal in round 1, where the messages go through initialize_kex.
  exchange fresh(2, 3, 4);
  EXPECT_TRUE(fails_with([&] { fresh.accounts[0].initialize_kex(2, fresh.signers, {}); },
                         "At least one input message expected."));
}

TEST(multisig_kex_rounds, force_update_lowers_the_signers_needed_only_after_round_1)
{
  exchange x(2, 3, 9);
  const std::vector<multisig_kex_msg> round1 = x.round_msgs();
  multisig_account &a = x.accounts[0];
  // Without the messages of account 0 and account 1, only that of account 2 is left.
  const std::vector<multisig_kex_msg> one_other =
    without(without(round1, a.get_base_pubkey()), x.accounts[1].get_base_pubkey());
  ASSERT_EQ(one_other.size(), 1u);
  const char *round1_text = "Number of unique other signers recommending pubkeys does not equal number of required "
                            "other signers (kex round: 1, num signers found: 1, num signers required: 2).";
  // The same account is initialized again further down, so a refused start must leave it able to
  // begin anew.
  EXPECT_TRUE(fails_with([&] { a.initialize_kex(2, x.signers, one_other); }, round1_text));
  for (bool force : {false, true})
  {
    // A fresh copy for each pass, as set_config changes it. update_impl is called directly so that
    // force can be set in round 1, where it must make no difference.
    multisig_account b = a;
    multisig::multisig_account_test_access::set_config(b, 2, x.signers);
    EXPECT_TRUE(fails_with([&] { multisig::multisig_account_test_access::update_impl(b, one_other, force); },
                           round1_text))
      << force;
  }

  // Round 2 with one other signer: refused plainly, accepted when forced, with
  // the keys of the full run.
  exchange full = x;
  full.run();
  x.initialize();
  const std::vector<multisig_kex_msg> round2 = x.round_msgs();
  const std::vector<multisig_kex_msg> round2_one_other =
    without(without(round2, a.get_base_pubkey()), x.accounts[1].get_base_pubkey());
  // The plain call must not spoil the account, because the forced call below uses it again with
  // the same message.
  EXPECT_TRUE(fails_with([&] { a.kex_update(round2_one_other, false); },
                         "A pubkey recommended by multisig kex messages had an unexpected number of recommendations."));
  a.kex_update(round2_one_other, true);
  EXPECT_TRUE(a.get_multisig_pubkey() == full.accounts[0].get_multisig_pubkey());

  // The verification round: all three signers must agree unless forced; we
  // always count ourselves.
  for (size_t i = 1; i < 3; ++i)
    x.accounts[i].kex_update(round2, false);
  const std::vector<multisig_kex_msg> verification = x.round_msgs();
  const std::vector<multisig_kex_msg> verification_one_other =
    without(without(verification, a.get_base_pubkey()), x.accounts[1].get_base_pubkey());
  // Our own message was removed as well, yet two signers are found: account 2 and ourselves.
  EXPECT_TRUE(fails_with([&] { a.kex_update(verification_one_other, false); },
                         "Multisig post-kex round message origins don't line up with multisig signer set (num signers "
                         "found: 2, num signers required: 3)."));
  a.kex_update(verification_one_other, true);
  EXPECT_TRUE(a.multisig_is_ready());
}

TEST(multisig_kex_rounds, last_main_round_of_1_of_n_is_not_evaluated)
{
  for (uint32_t n : {2u, 3u})
  {
    exchange x(1, n, 40 + n);
    exchange full = x;
    full.run();
    x.initialize();
    // Stops with N - 1 rounds complete, so the next one is the last main round.
    while (x.accounts.front().get_kex_rounds_complete() + 1 < n)
      x.update_all();
    // Round R = N: messages of the right round without any key.
    std::vector<multisig_kex_msg> keyless;
    for (const multisig_account &a : x.accounts)
      keyless.emplace_back(n, a.get_base_privkey(), std::vector<crypto::public_key>{}, crypto::secret_key());
    for (size_t i = 0; i < x.accounts.size(); ++i)
    {
      // One message from the next signer is enough, without force and without any key in it.
      x.accounts[i].kex_update({keyless[(i + 1) % n]}, false);
      EXPECT_TRUE(x.accounts[i].main_kex_rounds_done()) << n;
      // Equality with the full run shows that the key was already settled before this round.
      EXPECT_TRUE(x.accounts[i].get_multisig_pubkey() == full.accounts[i].get_multisig_pubkey()) << n;
    }
  }
}

TEST(multisig_kex_rounds, finished_account_refuses_any_further_round)
{
  exchange x(2, 3, 13);
  x.run();
  multisig_account &a = x.accounts[2];
  // A 2/3 exchange ends with round 3. The message carries the same two keys as a verification
  // message, so its round number is what sets it apart.
  const multisig_kex_msg beyond(4, a.get_base_privkey(), {a.get_multisig_pubkey(), a.get_common_pubkey()},
                                crypto::secret_key());
  EXPECT_TRUE(fails_with([&] { multisig::multisig_account_test_access::update_impl(a, {beyond}, false); },
                         "Multisig kex has already completed all required rounds (including post-kex verification)."));
  // The refusal must not move the account on: it still hands out its verification message.
  EXPECT_EQ(multisig_kex_msg(a.get_next_round_kex_message()).get_round(), 3u);
}

TEST(multisig_kex_rounds, repeated_messages_and_keys)
{
  exchange x(2, 3, 17);
  exchange reference = x;
  reference.run();
  const std::vector<multisig_kex_msg> round1 = x.round_msgs();

  // Our own round-1 message changes nothing: our share comes from our key.
  multisig_account with_own = x.accounts[0], without_own = x.accounts[0];
  with_own.initialize_kex(2, x.signers, round1);
  without_own.initialize_kex(2, x.signers, without(round1, x.accounts[0].get_base_pubkey()));
  EXPECT_TRUE(with_own.get_common_pubkey() == without_own.get_common_pubkey());
  EXPECT_TRUE(with_own.get_common_pubkey() == reference.accounts[0].get_common_pubkey());

  // A round-1 message given twice enters the common key twice: that signer
  // then disagrees with the others, as every signer hashes what it is given.
  std::vector<multisig_kex_msg> doubled = round1;
  // front() is the message of another signer, as our own is taken out first.
  doubled.push_back(without(round1, x.accounts[0].get_base_pubkey()).front());
  multisig_account twice = x.accounts[0];
  twice.initialize_kex(2, x.signers, doubled);
  EXPECT_FALSE(twice.get_common_pubkey() == reference.accounts[0].get_common_pubkey());

  // In later rounds a message given twice, or a key repeated, counts once.
  x.initialize();
  std::vector<multisig_kex_msg> round2 = x.round_msgs();
  const multisig_kex_msg other = without(round2, x.accounts[0].get_base_pubkey()).front();
  std::vector<crypto::public_key> repeated = other.get_msg_pubkeys();
  repeated.push_back(repeated.front());
  round2.push_back(other);
  // Signed with the sender's own base key, so one signer now has three messages in the round: the
  // original, its copy, and one that lists its first key twice.
  round2.emplace_back(2, x.signer_of(other).get_base_privkey(), repeated, crypto::secret_key());
  // Passes without force, although a wrong number of recommendations for a key is refused, so
  // repeats must not raise that count.
  x.accounts[0].kex_update(round2, false);
  EXPECT_TRUE(x.accounts[0].get_multisig_pubkey() == reference.accounts[0].get_multisig_pubkey());
}
}  // namespace multisig_account_kex_impl_test
}
