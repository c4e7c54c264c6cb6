/*
 * Tests the multisig account through its whole life: round counts, signer list checks, the
 * exchange itself, and rebuilding from stored fields. The exchange helper creates the accounts,
 * shuffles their messages and drives them in step, first through initialization and then through
 * updates until the first account is ready. Two local helpers carry most of the checks. One takes
 * a snapshot of an account's accessors so that states can be compared, the other passes an
 * account's stored parts back through the long constructor. Refusals are matched by their exact
 * text, so rewording an error in the account code fails these tests.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <algorithm>

#include "../common/log_records.h"
#include "multisig/multisig_account.h"
#include "multisig_kex_rig.h"
#include "ringct/rctOps.h"

namespace
{
namespace multisig_account_test
{
// The main rounds come to signers - threshold + 1, so 2 of 3 needs 3 - 2 + 1 = 2 and 1 of 16 needs
// 16. Setup takes one round more, the verification round in which signers compare their results.
TEST(multisig_account, rounds_required_for_each_set_up)
{
  struct case_t
  {
    uint32_t signers, threshold, main_rounds;
  } cases[] = {{2, 2, 1}, {3, 2, 2}, {3, 3, 1}, {2, 1, 2}, {5, 3, 3}, {16, 1, 16}, {16, 16, 1}};
  for (const case_t &c : cases)
  {
    EXPECT_EQ(multisig::multisig_kex_rounds_required(c.signers, c.threshold), c.main_rounds)
        << c.threshold << "/" << c.signers;
    EXPECT_EQ(multisig::multisig_setup_rounds_required(c.signers, c.threshold), c.main_rounds + 1)
        << c.threshold << "/" << c.signers;
  }
}

// The threshold is tested against 1 as well as against the signer count. With 0 signers and
// threshold 0 the comparison 0 >= 0 holds, so the lower bound is what refuses it.
TEST(multisig_account, rounds_required_refuses_bad_arguments)
{
  struct case_t
  {
    uint32_t signers, threshold;
    const char *message;
  } cases[] = {{3, 4, "num_signers must be >= threshold"},
               {3, 0, "threshold must be >= 1"},
               {0, 0, "threshold must be >= 1"}};
  for (const case_t &c : cases)
    for (auto f : {multisig::multisig_kex_rounds_required, multisig::multisig_setup_rounds_required})
    {
      // The recorder must exist before the call, since the text is expected both in the exception
      // and in a single error record. A new one for each call keeps the records of earlier cases
      // out of the count.
      common_test::log_records log("multisig:ERROR", {"multisig"});
      try
      {
        f(c.signers, c.threshold);
        ADD_FAILURE() << c.signers << ", " << c.threshold;
      }
      catch (const std::runtime_error &e)
      {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      const auto records = log.take();
      // This has to be an ASSERT: with no records, the next line would index an empty vector.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, c.message);
    }
}

namespace
{
  using multisig::multisig_account;
  using multisig_test::fails_with;
  using multisig_test::fresh_account;

  // Every accessor, for comparing an account before and after a call.
  struct account_state
  {
    uint32_t threshold, rounds;
    std::vector<crypto::public_key> signers;
    crypto::public_key base_pubkey, multisig_pubkey, common_pubkey;
    std::vector<crypto::public_key> privkey_images;
    crypto::public_key base_common_image, common_image;
    std::vector<crypto::public_key> origin_keys;
    std::vector<std::vector<crypto::public_key>> origins;
    std::string next;

    // The constructor holds checks of its own, so taking a snapshot can fail a test even when
    // nothing is compared afterwards.
    explicit account_state(const multisig_account &a)
      : threshold(a.get_threshold()),
        rounds(a.get_kex_rounds_complete()),
        signers(a.get_signers()),
        base_pubkey(a.get_base_pubkey()),
        multisig_pubkey(a.get_multisig_pubkey()),
        common_pubkey(a.get_common_pubkey()),
        next(a.get_next_round_kex_message())
    {
      // Secrets are compared through their public keys.
      for (const crypto::secret_key &k : a.get_multisig_privkeys())
        privkey_images.push_back(image(k));
      base_common_image = image(a.get_base_common_privkey());
      common_image = image(a.get_common_privkey());
      // The base secret needs no field. Its public key must equal the stored base_pubkey, which
      // operator== already compares.
      EXPECT_TRUE(image(a.get_base_privkey()) == base_pubkey);
      for (const auto &entry : a.get_kex_origins_map())
        origin_keys.push_back(entry.first);
      // The order in which the map yields its keys carries no meaning, so the keys and each origin
      // set are sorted. Without that, two equal accounts could compare as different.
      std::sort(origin_keys.begin(), origin_keys.end());
      for (const crypto::public_key &k : origin_keys)
      {
        // The map is keyed by the memsafe wrapper, so a plain public key must be wrapped before
        // the lookup. The outer loop follows the sorted keys, which keeps origins[i] the set that
        // belongs to origin_keys[i].
        const auto &set = a.get_kex_origins_map().at(crypto::public_key_memsafe(tools::scrubbed<crypto::public_key>(k)));
        origins.emplace_back(set.begin(), set.end());
        std::sort(origins.back().begin(), origins.back().end());
      }
    }

    // Maps a null secret to an all-zero public key without calling the conversion, so an unset
    // secret can be compared like a set one and stays distinct from the identity.
    static crypto::public_key image(const crypto::secret_key &k)
    {
      crypto::public_key p{};
      if (!(k == crypto::secret_key()))
      {
        EXPECT_TRUE(crypto::secret_key_to_public_key(k, p));
      }
      return p;
    }

    bool operator==(const account_state &o) const
    {
      // The order of privkey_images counts here, unlike that of the origin keys. An account whose
      // private keys were merely reordered compares as changed.
      return threshold == o.threshold && rounds == o.rounds && signers == o.signers && base_pubkey == o.base_pubkey &&
             multisig_pubkey == o.multisig_pubkey && common_pubkey == o.common_pubkey &&
             privkey_images == o.privkey_images && base_common_image == o.base_common_image &&
             common_image == o.common_image && origin_keys == o.origin_keys && origins == o.origins && next == o.next;
    }
  };

  // The value an account reports for its multisig and common public keys before any exchange. It
  // also serves below as an invalid signer key.
  const crypto::public_key identity = rct::rct2pk(rct::I);

  // What the wallet's keys file keeps of an account, given back as the
  // reconstructing constructor takes it.
  multisig_account rebuilt_from_keys_file(const multisig_account &a, const std::vector<crypto::public_key> &wallet_signers,
                                          uint32_t rounds_passed)
  {
    // Indexing the map creates each key with an empty origin set, so the keys survive and the
    // record of who shares them is lost. The base common key is passed as null and the next
    // message as an empty text, so the rebuilt account must manage without all three.
    multisig::multisig_keyset_map_memsafe_t derivations;
    for (const auto &entry : a.get_kex_origins_map())
      derivations[entry.first];
    return multisig_account(a.get_threshold(), wallet_signers, a.get_base_privkey(), crypto::secret_key(),
                            a.get_multisig_privkeys(), a.get_common_privkey(), a.get_multisig_pubkey(),
                            a.get_common_pubkey(), rounds_passed, derivations, "");
  }
}

TEST(multisig_account, fresh_account_publishes_its_round_1_message)
{
  const crypto::secret_key base = multisig_test::random_secret();
  const crypto::secret_key common = multisig_test::random_secret();
  const multisig_account a(base, common);
  EXPECT_FALSE(a.account_is_active());
  EXPECT_FALSE(a.main_kex_rounds_done());
  EXPECT_FALSE(a.multisig_is_ready());
  EXPECT_EQ(a.get_threshold(), 0u);
  EXPECT_TRUE(a.get_signers().empty());
  EXPECT_TRUE(a.get_multisig_pubkey() == identity);
  EXPECT_TRUE(a.get_common_pubkey() == identity);
  EXPECT_TRUE(a.get_common_privkey() == crypto::secret_key());
  // Parsing the text back, rather than comparing strings, shows that the fresh account's message
  // is well formed and carries the right secret and signer.
  const multisig::multisig_kex_msg msg(a.get_next_round_kex_message());
  EXPECT_EQ(msg.get_round(), 1u);
  EXPECT_TRUE(msg.get_msg_privkey() == common);
  EXPECT_TRUE(msg.get_signing_pubkey() == multisig_test::public_of(base));
  EXPECT_TRUE(a.get_base_pubkey() == msg.get_signing_pubkey());

  // The message is built before the base key is used: its texts come first.
  EXPECT_TRUE(fails_with([&] { multisig_account b(crypto::secret_key(), common); }, "Invalid msg signing key."));
  EXPECT_TRUE(fails_with([&] { multisig_account b(base, crypto::secret_key()); }, "Invalid msg privkey."));
}

// Some cases break two rules at once to fix the order of the checks. A list with a duplicate but
// without the account's own key reports the missing key, and a doubled identity reports the
// invalid key, not the duplicate.
TEST(multisig_account, signer_list_is_checked_in_order_and_sorted)
{
  multisig_account a = fresh_account();
  std::vector<crypto::public_key> others;
  // Seventeen others are needed because the oversized case replaces the first with the account's
  // own key, giving 17 distinct signers. Its threshold of 2 is valid, so the count is the one
  // thing wrong.
  for (int i = 0; i < 17; ++i)
    others.push_back(fresh_account().get_base_pubkey());
  const crypto::public_key self = a.get_base_pubkey();
  struct case_t
  {
    const char *name;
    uint32_t threshold;
    std::vector<crypto::public_key> signers;
    const char *error;
  } cases[] = {
    {"one signer", 1, {self}, "multisig account: tried to set invalid number of signers."},
    {"17 signers", 2, [&] { auto s = others; s[0] = self; return s; }(),
     "multisig account: tried to set invalid number of signers."},
    {"threshold 3 of 2", 3, {self, others[0]}, "multisig account: tried to set invalid threshold."},
    {"threshold 0", 0, {self, others[0]}, "multisig account: tried to set invalid threshold."},
    {"duplicate without self", 2, {others[0], others[0], others[1]},
     "multisig account: tried to set signers, but did not find the account's base pubkey in signer list."},
    {"identity as the duplicate", 2, {self, identity, identity},
     "multisig account: tried to set signers, but a signer pubkey is invalid."},
    {"duplicate", 2, {self, others[0], others[0]},
     "multisig account: tried to set signers, but there are duplicate signers unexpectedly."},
  };
  for (const case_t &c : cases)
    EXPECT_TRUE(fails_with([&] { multisig::multisig_account_test_access::set_config(a, c.threshold, c.signers); },
                           c.error))
      << c.name;

  // The copy is taken while no configuration is set, so both accounts share a base key and can
  // accept the same signers in different orders. It also shows that the refused calls above left
  // the account configurable.
  multisig_account b = a;
  multisig::multisig_account_test_access::set_config(a, 2, {self, others[0], others[1]});
  multisig::multisig_account_test_access::set_config(b, 2, {others[1], self, others[0]});
  EXPECT_EQ(a.get_signers(), b.get_signers());
  EXPECT_TRUE(std::is_sorted(a.get_signers().begin(), a.get_signers().end()));
}

TEST(multisig_account, update_and_initialize_refuse_the_wrong_state)
{
  multisig_account a = fresh_account();
  EXPECT_TRUE(fails_with([&] { a.kex_update({multisig::multisig_kex_msg(a.get_next_round_kex_message())}, false); },
                         "multisig account: tried to update kex, but kex isn't initialized yet."));

  // A 2 of 2 run has one main round and the verification round. Afterwards the account refuses
  // both entry points whatever the messages hold, first as already initialized, then as complete.
  multisig_test::exchange x(2, 2, 7);
  x.run();
  std::vector<multisig::multisig_kex_msg> msgs = x.round_msgs();
  EXPECT_TRUE(fails_with([&] { x.accounts[0].initialize_kex(2, x.signers, msgs); },
                         "multisig account: tried to initialize kex, but already initialized"));
  EXPECT_TRUE(fails_with([&] { x.accounts[0].kex_update(msgs, false); },
                         "multisig account: tried to update kex, but kex is already complete."));
}

// An update must take effect fully or not at all. A 2 of 4 group has 4 - 2 + 1 = 3 main rounds, so
// round 2 is an ordinary middle round whose messages carry keys.
TEST(multisig_account, refused_update_leaves_every_accessor_as_it_was)
{
  multisig_test::exchange x(2, 4, 11);
  // These must be collected before initialize(), because afterwards the accounts publish their
  // round 2 messages instead.
  const std::vector<multisig::multisig_kex_msg> round1 = x.round_msgs();
  x.initialize();
  const std::vector<multisig::multisig_kex_msg> round2 = x.round_msgs();
  multisig_account &a = x.accounts[0];
  const account_state before(a);
  // Tells whether this account already holds a key, judged by its own origins map.
  auto ours = [&](const crypto::public_key &k) {
    return a.get_kex_origins_map().count(crypto::public_key_memsafe(tools::scrubbed<crypto::public_key>(k))) != 0;
  };

  const multisig_account outsider = fresh_account();
  std::vector<multisig::multisig_kex_msg> unknown_signer, short_count;
  for (const multisig::multisig_kex_msg &m : round2)
  {
    // Our own message is left out of both lists. Of four messages, short_count ends with three,
    // while unknown_signer ends with four because of the added outsider.
    if (m.get_signing_pubkey() == a.get_base_pubkey())
      continue;
    // The first other signer's keys passed on again by a key that is no signer.
    if (unknown_signer.empty())
      unknown_signer.emplace_back(2, outsider.get_base_privkey(), m.get_msg_pubkeys(), crypto::secret_key());
    unknown_signer.push_back(m);
    // The first other signer leaves out one key that we do not hold.
    std::vector<crypto::public_key> keys = m.get_msg_pubkeys();
    // An empty short_count marks the first message, so one signer alone is short of a key. The
    // erase needs find_if to succeed, which requires that signer to have sent a key outside our
    // map.
    if (short_count.empty())
      keys.erase(std::find_if(keys.begin(), keys.end(), [&](const crypto::public_key &k) { return !ours(k); }));
    // Changing the key list invalidates the old signature, so the message is signed again by its
    // true signer. Otherwise the signature would be at fault instead of the key count.
    short_count.emplace_back(2, x.signer_of(m).get_base_privkey(), keys, crypto::secret_key());
  }

  // The last two cases send the same messages. Without force the count of recommendations for a
  // key stops the update; with force that check gives way and the count of keys per signer stops
  // it.
  struct case_t
  {
    const char *name;
    const std::vector<multisig::multisig_kex_msg> &msgs;
    bool force;
    const char *error;
  } cases[] = {
    {"wrong round", round1, false, "Messages don't have the expected kex round number."},
    {"unknown signer", unknown_signer, false, "Multisig kex message with unexpected signer encountered."},
    {"short key count", short_count, false,
     "A pubkey recommended by multisig kex messages had an unexpected number of recommendations."},
    {"short key count, forced", short_count, true, "A multisig signer recommended an unexpected number of pubkeys."},
  };
  for (const case_t &c : cases)
  {
    // The state is compared after each refusal, so a partial change is reported under the case
    // that caused it.
    EXPECT_TRUE(fails_with([&] { a.kex_update(c.msgs, c.force); }, c.error)) << c.name;
    EXPECT_TRUE(account_state(a) == before) << c.name;
  }

  // The same account still completes with the good messages.
  a.kex_update(round2, false);
  EXPECT_EQ(a.get_kex_rounds_complete(), 2u);
}

TEST(multisig_account, rebuilt_from_the_keys_file_mid_exchange_ends_as_an_unbroken_run)
{
  struct case_t
  {
    uint32_t threshold, signers;
  } cases[] = {{2, 3}, {2, 4}, {3, 5}, {1, 3}, {2, 2}};
  for (const case_t &c : cases)
  {
    // The seed fixes the shuffles, not the secrets, which are random.
    multisig_test::exchange unbroken(c.threshold, c.signers, 21);
    // The copy must be made before either run. It duplicates the accounts with their secrets, and
    // only from equal secrets can the two runs be expected to end with equal keys.
    multisig_test::exchange rebuilt = unbroken;
    unbroken.run();

    rebuilt.initialize();
    // Initialization completes round 1, so the loop rebuilds as often as there are main rounds.
    // For 2 of 2 that is once, just before the verification round; for 1 of 3 it is three times.
    while (!rebuilt.accounts.front().multisig_is_ready())
    {
      // The wallet publishes the next message, stores its entries, and later
      // rebuilds the account from them for the next round.
      const std::vector<multisig::multisig_kex_msg> msgs = rebuilt.round_msgs();
      // The messages were gathered before this loop for a reason: a rebuilt account below its last
      // main round has only the empty text it was given, and could not supply one.
      for (multisig_account &a : rebuilt.accounts)
      {
        std::vector<crypto::public_key> wallet_order = rebuilt.signers;
        // The reversed list checks that a rebuilt account does not depend on the order in which
        // the wallet keeps its signers.
        std::reverse(wallet_order.begin(), wallet_order.end());
        a = rebuilt_from_keys_file(a, wallet_order, a.get_kex_rounds_complete());
        a.kex_update(msgs, false);
      }
    }
    for (size_t i = 0; i < unbroken.accounts.size(); ++i)
    {
      // Whole snapshots are not compared, because the rebuilt account was given no base common key
      // and empty origin sets. Only the results must agree, with the private keys compared as a
      // sorted set.
      const account_state u(unbroken.accounts[i]), r(rebuilt.accounts[i]);
      EXPECT_TRUE(u.multisig_pubkey == r.multisig_pubkey) << c.threshold << "/" << c.signers;
      EXPECT_TRUE(u.common_pubkey == r.common_pubkey) << c.threshold << "/" << c.signers;
      std::vector<crypto::public_key> ku = u.privkey_images, kr = r.privkey_images;
      std::sort(ku.begin(), ku.end());
      std::sort(kr.begin(), kr.end());
      EXPECT_EQ(ku, kr) << c.threshold << "/" << c.signers;
      EXPECT_TRUE(rebuilt.accounts[i].multisig_is_ready());
    }
  }
}

TEST(multisig_account, rebuilt_round_counter_is_checked_and_the_verification_message_regenerated)
{
  multisig_test::exchange x(2, 3, 5);
  x.run();
  // Main rounds for 2 of 3: 3 - 2 + 1 = 2. A finished account has counted R + 1 = 3 rounds, so R +
  // 2 is the first counter value out of range.
  const uint32_t R = 2;
  const multisig_account &done = x.accounts[1];

  EXPECT_TRUE(fails_with([&] { rebuilt_from_keys_file(done, x.signers, R + 2); },
                         "multisig account: tried to reconstruct account, but kex rounds complete counter is invalid."));
  EXPECT_TRUE(fails_with([&] { rebuilt_from_keys_file(done, x.signers, 0); },
                         "multisig account: can't reconstruct account if its kex wasn't initialized"));

  // At R the account has its keys but still awaits verification; at R + 1 it is ready. Both must
  // produce the round 3 message by themselves, since the helper passes an empty text.
  for (uint32_t rounds : {R, R + 1})
  {
    const multisig_account a = rebuilt_from_keys_file(done, x.signers, rounds);
    EXPECT_EQ(a.multisig_is_ready(), rounds == R + 1);
    EXPECT_TRUE(a.main_kex_rounds_done());
    const multisig::multisig_kex_msg msg(a.get_next_round_kex_message());
    EXPECT_EQ(msg.get_round(), R + 1);
    // The order is part of the message: the multisig key first, then the common key.
    EXPECT_EQ(msg.get_msg_pubkeys(), (std::vector<crypto::public_key>{done.get_multisig_pubkey(), done.get_common_pubkey()}));
    EXPECT_TRUE(msg.get_signing_pubkey() == done.get_base_pubkey());
  }

  // Below R the given text stays.
  multisig::multisig_keyset_map_memsafe_t none;
  // Counter 1 lies below R = 2, so the account has no final keys from which to build a message. It
  // is rebuilt with no multisig private keys and the identity as its multisig key.
  const multisig_account mid(2, x.signers, done.get_base_privkey(), crypto::secret_key(), {}, done.get_common_privkey(),
                             identity, done.get_common_pubkey(), 1, none, "kept text");
  EXPECT_EQ(mid.get_next_round_kex_message(), "kept text");
  EXPECT_FALSE(mid.main_kex_rounds_done());
}
}  // namespace multisig_account_test
}
