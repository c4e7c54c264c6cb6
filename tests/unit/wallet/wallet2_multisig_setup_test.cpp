// Fresh wallets made into the signers of a group by the set-up rounds: what
// each round leaves, what the rounds refuse, what survives a reopen, and the
// signatures a signer makes as itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../common/temp_folder.h"
#include "crypto/crypto.h"
#include "error_text.h"
#include "hex.h"
#include "multisig/multisig.h"
#include "multisig/multisig_account.h"
#include "multisig/multisig_kex_msg.h"
#include "multisig_wallet_rig.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_multisig_bodies.h"
#include "wallet/wallet_errors.h"

namespace wallet2_multisig_setup_test
{
using multisig_wallet_test::password;

namespace
{
  crypto::public_key base_public_key(tools::wallet2 &w)
  {
    tools::wallet_keys_unlocker unlocker(w, !w.is_unattended(), password());
    crypto::public_key pub;
    EXPECT_TRUE(crypto::secret_key_to_public_key(
        multisig::get_multisig_blinded_secret_key(w.get_account().get_keys().m_spend_secret_key), pub));
    return pub;
  }

  // What a kex message says, apart from its signature, which is drawn afresh.
  struct kex_content
  {
    uint32_t round;
    crypto::public_key signer;
    std::vector<crypto::public_key> keys;
    bool operator==(const kex_content &o) const { return round == o.round && signer == o.signer && keys == o.keys; }
  };

  kex_content content_of(const std::string &text)
  {
    const multisig::multisig_kex_msg msg(text);
    return {msg.get_round(), msg.get_signing_pubkey(), msg.get_msg_pubkeys()};
  }
}

TEST(wallet2_multisig_setup, fresh_wallets_reach_one_address_in_the_rounds_the_group_needs)
{
  struct case_t
  {
    uint32_t threshold;
    size_t total;
    bool unattended; // an attended wallet's keys are decrypted for each round
  } cases[] = {{2, 3, false}, {3, 3, true}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.threshold) + "/" + std::to_string(c.total));
    std::vector<std::unique_ptr<tools::wallet2>> ws = multisig_wallet_test::fresh_wallets(c.total, c.unattended);
    std::vector<crypto::public_key> bases;
    std::vector<cryptonote::account_public_address> before;
    for (auto &w : ws)
    {
      bases.push_back(base_public_key(*w));
      before.push_back(w->get_address());
    }

    const std::vector<std::string> next = multisig_wallet_test::make_all(ws, c.threshold);
    for (size_t i = 0; i < ws.size(); ++i)
    {
      bool ready = true;
      uint32_t threshold = 0, total = 0;
      ASSERT_TRUE(ws[i]->multisig(&ready, &threshold, &total));
      EXPECT_FALSE(ready);
      EXPECT_EQ(c.threshold, threshold);
      // The others' messages plus the wallet itself, listed last.
      EXPECT_EQ(c.total, total);
      EXPECT_EQ(bases[i], ws[i]->m_multisig_signers.back());
      EXPECT_EQ(1u, ws[i]->m_multisig_rounds_passed);
    }

    const size_t rounds = multisig_wallet_test::exchange_until_ready(ws, next);
    EXPECT_EQ(multisig::multisig_setup_rounds_required(static_cast<uint32_t>(c.total), c.threshold), rounds + 1);
    for (size_t i = 0; i < ws.size(); ++i)
    {
      EXPECT_EQ(cryptonote::get_account_address_as_str(cryptonote::TESTNET, false, ws[0]->get_address()),
                cryptonote::get_account_address_as_str(cryptonote::TESTNET, false, ws[i]->get_address()));
      EXPECT_FALSE(ws[i]->get_address() == before[i]);
      EXPECT_EQ(ws[i]->get_account().get_keys().m_account_address.m_spend_public_key,
                ws[i]->get_address().m_spend_public_key);
      // One primary account of the group's address.
      EXPECT_EQ(1u, ws[i]->get_num_subaddress_accounts());
      EXPECT_EQ(ws[i]->get_address(), ws[i]->get_subaddress({0, 0}));
    }
  }
}

TEST(wallet2_multisig_setup, first_round_refuses_later_messages_and_repeated_signers)
{
  std::vector<std::unique_ptr<tools::wallet2>> ws = multisig_wallet_test::fresh_wallets(3);
  const std::string first_a = ws[0]->get_multisig_first_kex_msg();
  const std::string first_b = ws[1]->get_multisig_first_kex_msg();
  const std::string first_c = ws[2]->get_multisig_first_kex_msg();
  const std::string second_b = ws[1]->make_multisig(password(), {first_a, first_c}, 2);
  ASSERT_EQ(2u, multisig::multisig_kex_msg(second_b).get_round());

  struct case_t
  {
    const char *name;
    std::vector<std::string> msgs;
    const char *text;
  } cases[] = {
      {"a round-2 message", {first_a, second_b},
       "Trying to make multisig with message that has invalid multisig kex round (should be '1')."},
      {"one signer twice", {first_a, first_a}, "Duplicate signers not allowed when converting a wallet to multisig."},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::unique_ptr<tools::wallet2> d = multisig_wallet_test::fresh_wallet();
    const cryptonote::account_public_address address = d->get_address();
    EXPECT_EQ(c.text, wallet_test::error_text([&] { d->make_multisig(password(), c.msgs, 2); }));
    EXPECT_FALSE(d->multisig());
    EXPECT_EQ(address, d->get_address());
  }

  // The wallet's own message among the others is taken, and the wallet is
  // still listed once, last.
  const crypto::public_key own = base_public_key(*ws[0]);
  ws[0]->make_multisig(password(), {first_a, first_b, first_c}, 2);
  ASSERT_EQ(3u, ws[0]->m_multisig_signers.size());
  EXPECT_EQ(own, ws[0]->m_multisig_signers.back());
  EXPECT_EQ(1, std::count(ws[0]->m_multisig_signers.begin(), ws[0]->m_multisig_signers.end(), own));
}

TEST(wallet2_multisig_setup, an_empty_exchange_repeats_the_verification_message_only_after_the_main_rounds)
{
  std::vector<std::unique_ptr<tools::wallet2>> ws = multisig_wallet_test::fresh_wallets(3);
  std::vector<std::string> msgs = multisig_wallet_test::make_all(ws, 2);
  EXPECT_EQ("Exchange multisig keys: there are no kex messages but the main kex rounds are not done.",
            wallet_test::error_text([&] { ws[0]->exchange_multisig_keys(password(), {}); }));
  EXPECT_EQ(1u, ws[0]->m_multisig_rounds_passed);

  // The last main round of a 2-of-3 group.
  std::vector<std::string> verification;
  for (size_t i = 0; i < ws.size(); ++i)
    verification.push_back(ws[i]->exchange_multisig_keys(password(), multisig_wallet_test::others(msgs, i)));
  const uint32_t rounds = ws[0]->m_multisig_rounds_passed;
  const cryptonote::account_public_address address = ws[0]->get_address();
  const std::vector<crypto::public_key> derivations = ws[0]->m_multisig_derivations;
  for (int call = 0; call < 2; ++call)
  {
    SCOPED_TRACE(call);
    EXPECT_TRUE(content_of(verification[0]) == content_of(ws[0]->exchange_multisig_keys(password(), {})));
    EXPECT_EQ(rounds, ws[0]->m_multisig_rounds_passed);
    EXPECT_EQ(address, ws[0]->get_address());
    EXPECT_EQ(derivations, ws[0]->m_multisig_derivations);
  }
  multisig_wallet_test::exchange_until_ready(ws, verification);
}

TEST(wallet2_multisig_setup, a_finished_signer_reopens_as_the_same_wallet)
{
  common_test::temp_folder folder;
  std::vector<std::unique_ptr<tools::wallet2>> ws;
  for (const char *name : {"a", "b", "c"})
    ws.push_back(multisig_wallet_test::fresh_wallet(cryptonote::TESTNET, folder.path(name), false));
  folder.write("a.address.txt", "old");
  multisig_wallet_test::exchange_until_ready(ws, multisig_wallet_test::make_all(ws, 2));

  const cryptonote::account_public_address address = ws[0]->get_address();
  const std::vector<crypto::public_key> signers = ws[0]->m_multisig_signers;
  const uint32_t rounds = ws[0]->m_multisig_rounds_passed;
  const std::string address_text = ws[0]->get_account().get_public_address_str(cryptonote::TESTNET);
  ws[0].reset(); // it holds the keys file's lock

  tools::wallet2 reopened(cryptonote::TESTNET, 1, false);
  reopened.load(folder.path("a"), password());
  bool ready = false;
  uint32_t threshold = 0, total = 0;
  ASSERT_TRUE(reopened.multisig(&ready, &threshold, &total));
  EXPECT_TRUE(ready);
  EXPECT_EQ(2u, threshold);
  EXPECT_EQ(3u, total);
  EXPECT_EQ(address, reopened.get_address());
  EXPECT_EQ(signers, reopened.m_multisig_signers);
  EXPECT_EQ(rounds, reopened.m_multisig_rounds_passed);
  // The address file the user keeps follows the group's address.
  EXPECT_EQ(address_text, common_test::temp_folder::read(folder.path("a.address.txt")));
}

// A signer may stop after any round and go on later from its files. Attended
// wallets keep their secret keys encrypted between actions, so each round's
// keys file must be written from the re-encrypted keys, and the cache file
// must follow the address the round gave.
TEST(wallet2_multisig_setup, a_signer_stopped_between_rounds_reopens_and_finishes_the_set_up)
{
  struct case_t
  {
    const char *after;
    size_t exchanges; // before the stop, after the first round
  } cases[] = {{"the first round", 0}, {"the last main round of a 2-of-3 group", 1}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.after);
    common_test::temp_folder folder;
    std::vector<std::unique_ptr<tools::wallet2>> ws;
    for (const char *name : {"a", "b", "c"})
      ws.push_back(multisig_wallet_test::fresh_wallet(cryptonote::TESTNET, folder.path(name), false));
    std::vector<std::string> msgs = multisig_wallet_test::make_all(ws, 2);
    for (size_t round = 0; round < c.exchanges; ++round)
    {
      std::vector<std::string> next;
      for (size_t i = 0; i < ws.size(); ++i)
        next.push_back(ws[i]->exchange_multisig_keys(password(), multisig_wallet_test::others(msgs, i)));
      msgs = next;
    }
    bool ready = true;
    ASSERT_TRUE(ws[0]->multisig(&ready));
    ASSERT_FALSE(ready);

    const cryptonote::account_public_address address = ws[0]->get_address();
    const uint32_t rounds = ws[0]->m_multisig_rounds_passed;
    const std::vector<crypto::public_key> derivations = ws[0]->m_multisig_derivations;
    ws[0].reset(); // it holds the keys file's lock

    std::unique_ptr<tools::wallet2> reopened(new tools::wallet2(cryptonote::TESTNET, 1, false));
    ASSERT_NO_THROW(reopened->load(folder.path("a"), password()));
    ASSERT_TRUE(reopened->multisig(&ready));
    EXPECT_FALSE(ready);
    EXPECT_EQ(address, reopened->get_address());
    EXPECT_EQ(rounds, reopened->m_multisig_rounds_passed);
    EXPECT_EQ(derivations, reopened->m_multisig_derivations);

    ws[0] = std::move(reopened);
    multisig_wallet_test::exchange_until_ready(ws, msgs);
    for (size_t i = 1; i < ws.size(); ++i)
      EXPECT_EQ(ws[0]->get_address(), ws[i]->get_address());
  }
}

TEST(wallet2_multisig_setup, participant_signatures_verify_under_the_signer_key_only)
{
  std::vector<std::unique_ptr<tools::wallet2>> ws = multisig_wallet_test::group(2, 3);
  const std::string data = "the data";
  const std::string sig = ws[0]->sign_multisig_participant(data);
  ASSERT_EQ(0u, sig.find(tools::MULTISIG_SIGNATURE_MAGIC));
  // The header and 88 base58 characters of 64 bytes.
  EXPECT_EQ(15u + 88u, sig.size());

  const crypto::public_key a = ws[0]->get_multisig_signer_public_key();
  const crypto::public_key b = ws[1]->get_multisig_signer_public_key();
  struct case_t
  {
    const char *name;
    std::string data;
    crypto::public_key key;
    std::string signature;
    bool valid;
    std::vector<std::string> logged;
  } cases[] = {
      {"its own signature", data, a, sig, true, {}},
      {"other data", data + ".", a, sig, false, {}},
      {"another signer's key", data, b, sig, false, {}},
      {"the bare header", data, a, "SigMultisigPkV1", false, {"Signature decoding error"}},
      {"another header", data, a, "SigMultisigPkV2" + sig.substr(15), false, {"Signature header check error"}},
      {"shorter than the header", data, a, "SigMulti", false, {"Signature header check error"}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::log_records log("wallet.wallet2:ERROR", {"wallet.wallet2"});
    // Any wallet checks, against the key it is given.
    EXPECT_EQ(c.valid, ws[2]->verify_with_public_key(c.data, c.key, c.signature));
    EXPECT_EQ(c.logged, log.messages("wallet.wallet2"));
  }
}

TEST(wallet2_multisig_setup, message_store_state_needs_the_keys_from_before_the_set_up)
{
  std::vector<std::unique_ptr<tools::wallet2>> ws = multisig_wallet_test::fresh_wallets(3);
  const cryptonote::account_public_address original = ws[0]->get_address();
  multisig_wallet_test::exchange_until_ready(ws, multisig_wallet_test::make_all(ws, 2));
  const mms::multisig_wallet_state state = ws[0]->get_multisig_wallet_state();
  EXPECT_EQ(original, state.address);
  EXPECT_TRUE(state.multisig && state.multisig_ready);

  larch::wipeable_string seed;
  ASSERT_TRUE(ws[0]->get_multisig_seed(seed));
  std::string blob;
  ASSERT_TRUE(larch::from_hex::to_string(blob, larch::span<const char>(seed.data(), seed.size())));
  tools::wallet2 restored(cryptonote::TESTNET, 1, false);
  restored.generate("", password(), larch::wipeable_string(blob));
  EXPECT_EQ(ws[0]->get_address(), restored.get_address());
  EXPECT_EQ("MMS use not possible because own original TessaldoVarnick address not available",
            wallet_test::error_text<tools::error::wallet_internal_error>(
                [&] { restored.get_multisig_wallet_state(); }));
}

TEST(wallet2_multisig_info, export_of_an_empty_wallet_and_imports_without_enough_sources)
{
  std::vector<std::unique_ptr<tools::wallet2>> ws = multisig_wallet_test::group(2, 3);
  std::vector<std::string> exports;
  for (auto &w : ws)
    exports.push_back(w->export_multisig());

  const std::string &magic = tools::multisig_files::export_magic;
  ASSERT_EQ(0u, exports[0].compare(0, magic.size(), magic));
  const std::string plain = ws[1]->decrypt_with_view_secret_key(exports[0].substr(magic.size()), true);
  ASSERT_EQ(97u, plain.size());
  const cryptonote::account_public_address address = ws[0]->get_address();
  EXPECT_EQ(0, memcmp(plain.data(), &address.m_spend_public_key, 32));
  EXPECT_EQ(0, memcmp(plain.data() + 32, &address.m_view_public_key, 32));
  const crypto::public_key signer = ws[0]->get_multisig_signer_public_key();
  EXPECT_EQ(0, memcmp(plain.data() + 64, &signer, 32));
  EXPECT_EQ('\0', plain[96]);

  struct case_t
  {
    const char *name;
    std::vector<std::string> sources;
    std::string text;
  } cases[] = {
      {"its own export only", {exports[0]}, "Wrong number of multisig sources"},
      {"no export", {}, "Wrong number of multisig sources"},
      {"the magic alone, short", {magic.substr(0, 31)}, "Bad multisig info file magic in "},
      {"another version", {magic.substr(0, 31) + '\x02' + exports[1].substr(32)}, "Bad multisig info file magic in "},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, wallet_test::error_text([&] { ws[0]->import_multisig(c.sources, false); }));
  }
  // Sources enough, but no transfer to cover.
  EXPECT_EQ(0u, ws[0]->import_multisig({exports[1], exports[2]}, false));
}

}  // namespace wallet2_multisig_setup_test
