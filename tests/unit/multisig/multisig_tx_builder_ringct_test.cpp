/*
 * Builds multisig transactions with an initiator and further signers, and checks both the finished
 * result and the refusals on the way. The initiator's init fills a construction with keys, entropy
 * and an unsigned transaction; its first partial signature then starts the vectors c_0 and s, with
 * one entry per input. Each further signer rebuilds the transaction from a copy of that
 * construction and adds its responses to s, and finalize_tx writes both vectors into the
 * transaction. Nonce rounds are drawn after init, because init sorts the sources and the nonces
 * are matched to them by index. The other tests change one argument or call a step on the wrong
 * builder, and look at what was written.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/verification_context.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "multisig/multisig_domains.h"
#include "multisig_test_support.h"
#include "multisig_tx_rig.h"
#include "nft/fee_proof.h"
#include "nft/founder_payment.h"
#include "ringct/bulletproofs_plus.h"

namespace
{
namespace multisig_tx_builder_ringct_test
{
using cryptonote::account_public_address;
using cryptonote::transaction;
using cryptonote::tx_destination_entry;
using multisig::signing::tx_builder_ringct_t;
using multisig_test::account;
using multisig_test::construction;
using multisig_test::nonce_round;
using multisig_test::paying;
using multisig_test::random_secret;
using multisig_test::treasury_address;
using tx_test::destination;

namespace
{
  // A transfer that the initiator, holding `held`, has built.
  struct initiated
  {
    // Members are initialised in the order of their declaration: c needs acct and receiver, and
    // built runs init on c and initiator. Moving built or c further up would use members that do
    // not exist yet.
    account acct;
    tx_test::wallet receiver;
    construction c;
    tx_builder_ringct_t initiator;
    bool built;

    // By default the initiator holds share 0 only. The result of init is kept in built, because a
    // constructor cannot use ASSERT; tests check it before they use the rest.
    initiated(size_t shares, size_t inputs, size_t ring_size, int32_t bp_version, const std::vector<size_t> &held = {0})
        : acct(shares), c(paying(acct, receiver.address(), inputs, ring_size, bp_version)),
          built(c.init(initiator, acct.keys_of(held), false))
    {
    }
  };

  // Returns void so that ASSERT_TRUE can be used. A failure leaves only this function, and the
  // calling test goes on.
  void initiator_signs(tx_builder_ringct_t &initiator, const construction &c, const nonce_round &round, size_t who,
                       rct::keyV &c_0, rct::keyV &s)
  {
    ASSERT_TRUE(multisig_test::initiator_signs(initiator, c.sources.size(), round, who, c_0, s));
  }

  // A further signer gets the initiator's data, rebuilds the transaction and
  // adds its responses; `rebuilt` is its transaction.
  void further_signs(const account &acct, size_t share, const construction &c, const nonce_round &round, size_t who,
                     rct::keyV &c_0, rct::keyV &s, transaction &rebuilt)
  {
    // A copy, because construction::init is not const and the next signer must start from the same
    // data of the initiator.
    construction given = c;
    tx_builder_ringct_t signer;
    ASSERT_TRUE(given.init(signer, acct.keys_of({share}), true));
    const rct::keyV c_0_before = c_0;
    // share picks the secret and who picks the nonces, which must be among those summed in the
    // round's totals. s is updated in place, so the same vector goes on to the next signer.
    ASSERT_TRUE(signer.next_partial_sign(round.total_G, round.total_H, round.alpha[who], rct::sk2rct(acct.shares[share]),
                                         c_0, s));
    // Every signer walks the ring to the same first challenge.
    EXPECT_EQ(c_0_before, c_0);
    rebuilt = given.tx;
  }

  bool node_accepts_fee_proof(const transaction &tx)
  {
    // Looks for the tag at every byte instead of walking the fields of extra. The same byte can
    // also occur inside a key or another nonce, so a failed parse only moves the search on.
    for (size_t at = 0; at < tx.extra.size(); ++at)
    {
      if (tx.extra[at] != cryptonote::tx_extra_nonce_tvk_fee_proof)
        continue;
      cryptonote::tvk_fee_proof proof;
      if (cryptonote::parse_tvk_fee_proof(std::string(tx.extra.begin() + at, tx.extra.end()), proof))
        return true;
    }
    return false;
  }

  // Writes the eight bytes as they are, in the form of an encrypted id; the encryption is left to
  // the builder. id must point to at least eight bytes.
  std::string encrypted_id_nonce(const char *id)
  {
    crypto::hash8 pid;
    memcpy(&pid, id, 8);
    std::string nonce;
    cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(nonce, pid);
    return nonce;
  }

  // Only some 32-byte strings decode to a curve point, roughly half of them, so drawing random
  // values until one fails to decode takes about two tries.
  rct::key no_point()
  {
    for (;;)
    {
      rct::key k = rct::skGen();
      ge_p3 p;
      if (ge_frombytes_vartime(&p, k.bytes) != 0)
        return k;
    }
  }

  // refused means that init returns false, throws that an exception leaves it. The two are kept
  // apart because a caller has to handle them differently.
  enum outcome
  {
    accepted,
    refused,
    throws
  };

  // One change to the construction data and what the builder makes of it.
  struct change_case
  {
    // The name goes into the trace of a failing case. The change is applied before init runs, to a
    // construction that belongs to this case alone.
    const char *name;
    std::function<void(construction &)> change;
    outcome expected;
  };

}

TEST(multisig_tx_builder, two_signers_build_a_transaction_the_chain_accepts)
{
  // Version 4 must give a Bulletproofs+ transaction with view-tagged outputs, checked under fork
  // 16; version 3 must give a CLSAG transaction with untagged outputs, checked under fork 14.
  struct case_t
  {
    int32_t bp_version;
    uint8_t hf_version;
    uint8_t rct_type;
    bool tagged;
  } cases[] = {{4, 16, rct::rct_type_bulletproof_plus, true}, {3, 14, rct::rct_type_clsag, false}};
  for (const case_t &cs : cases)
  {
    SCOPED_TRACE(cs.bp_version);
    initiated t(2, 2, 16, cs.bp_version);
    ASSERT_TRUE(t.built);
    construction &c = t.c;
    // The comparison is "greater than", so this demands descending key images. The sources were
    // made with random keys, so it is init that puts them in order.
    ASSERT_TRUE(std::is_sorted(c.sources.begin(), c.sources.end(), [](const auto &a, const auto &b) {
      return memcmp(&a.multisig_kLRki.ki, &b.multisig_kLRki.ki, 32) > 0;
    }));
    // Unsigned, the initiator's transaction does not verify.
    EXPECT_FALSE(multisig_test::clsags_verify(c.tx, c.sources));

    // Drawn after init, since entry i of the totals uses the real ring member of source i. A round
    // made before the sorting could pair nonces with the wrong input.
    const nonce_round round(c.sources, 2);
    rct::keyV c_0, s;
    initiator_signs(t.initiator, c, round, 0, c_0, s);
    transaction tx;
    // tx becomes the further signer's own rebuild, not the initiator's c.tx. The responses of both
    // have to fit it, which they do only if both signed the same message.
    further_signs(t.acct, 1, c, round, 1, c_0, s, tx);
    ASSERT_TRUE(tx_builder_ringct_t::finalize_tx(c.sources, c_0, s, tx));

    EXPECT_EQ(cs.rct_type, tx.rct_signatures.type);
    EXPECT_EQ(100u, tx.rct_signatures.txnFee);
    for (const cryptonote::tx_out &out : tx.vout)
      EXPECT_EQ(cs.tagged, out.target.type() == typeid(cryptonote::txout_to_tagged_key));
    cryptonote::tx_verification_context tvc{};
    // The non-input checks leave out the ring signatures, which need the ring members;
    // clsags_verify takes those from the sources.
    EXPECT_TRUE(cryptonote::verify_non_input_consensus(tx, tvc, cs.hf_version));
    EXPECT_TRUE(multisig_test::clsags_verify(tx, c.sources));

    // The same after the trip through the bytes the wallet relays.
    transaction parsed;
    ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(cryptonote::tx_to_blob(tx), parsed));
    EXPECT_TRUE(multisig_test::clsags_verify(parsed, c.sources));

    // The change and the treasury's output belong to others, so the receiver finds exactly one.
    const auto found = tx_test::scan(t.receiver, tx);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(3000000u, found[0].amount);
    EXPECT_TRUE(node_accepts_fee_proof(tx));
  }
}

TEST(multisig_tx_builder, further_signers_in_either_order_give_the_same_responses)
{
  initiated t(3, 2, 16, 4);
  ASSERT_TRUE(t.built);
  const construction &c = t.c;
  const account &acct = t.acct;
  const nonce_round round(c.sources, 3);
  rct::keyV c_0, s;
  initiator_signs(t.initiator, c, round, 0, c_0, s);

  // Both orders start from copies of the same initiator output and use the same nonces, so the
  // results can be compared exactly. Each signer adds its part to s, and the order of the
  // additions does not change the sum.
  rct::keyV c_0_a = c_0, s_a = s, c_0_b = c_0, s_b = s;
  transaction tx_a, tx_b;
  further_signs(acct, 1, c, round, 1, c_0_a, s_a, tx_a);
  further_signs(acct, 2, c, round, 2, c_0_a, s_a, tx_a);
  further_signs(acct, 2, c, round, 2, c_0_b, s_b, tx_b);
  further_signs(acct, 1, c, round, 1, c_0_b, s_b, tx_b);
  EXPECT_EQ(s_a, s_b);
  EXPECT_EQ(c_0_a, c_0_b);
  ASSERT_TRUE(tx_builder_ringct_t::finalize_tx(c.sources, c_0_a, s_a, tx_a));
  EXPECT_TRUE(multisig_test::clsags_verify(tx_a, c.sources));
}

TEST(multisig_tx_builder, threshold_one_initiator_signs_alone)
{
  // The initiator holds both shares of the account, so no further signer is needed to complete the
  // secret.
  initiated t(2, 2, 16, 4, {0, 1});
  ASSERT_TRUE(t.built);
  construction &c = t.c;
  // One participant means one set of nonces, however many shares it holds. Its responses go
  // straight to finalize_tx, together with its own c.tx.
  const nonce_round round(c.sources, 1);
  rct::keyV c_0, s;
  initiator_signs(t.initiator, c, round, 0, c_0, s);
  ASSERT_TRUE(tx_builder_ringct_t::finalize_tx(c.sources, c_0, s, c.tx));
  cryptonote::tx_verification_context tvc{};
  EXPECT_TRUE(cryptonote::verify_non_input_consensus(c.tx, tvc, 16));
  EXPECT_TRUE(multisig_test::clsags_verify(c.tx, c.sources));
}

TEST(multisig_tx_builder, rings_verify_at_every_real_position)
{
  // {1, 0} is a ring without decoys. The others put the real output first, last or in between; at
  // 15 of 16 the walk, which begins behind the real member, wraps to 0 at once.
  struct case_t
  {
    size_t ring_size, real_output;
  } cases[] = {{1, 0}, {16, 0}, {16, 15}, {2, 1}, {11, 6}};
  const account acct(2);
  tx_test::wallet receiver;
  for (const case_t &cs : cases)
  {
    SCOPED_TRACE(std::to_string(cs.ring_size) + "/" + std::to_string(cs.real_output));
    construction c = paying(acct, receiver.address(), 1, cs.ring_size, 4);
    // paying places the first real output at 3 % ring_size, for example 3 in a ring of 16, so the
    // source is replaced to choose the position. Its amount is kept, or inputs and outputs would
    // no longer balance.
    c.sources[0] = multisig_test::make_source(acct, c.sources[0].amount, cs.ring_size, cs.real_output, 500);
    tx_builder_ringct_t initiator;
    ASSERT_TRUE(c.init(initiator, acct.keys_of({0}), false));
    const nonce_round round(c.sources, 2);
    rct::keyV c_0, s;
    initiator_signs(initiator, c, round, 0, c_0, s);
    transaction tx;
    further_signs(acct, 1, c, round, 1, c_0, s, tx);
    ASSERT_TRUE(tx_builder_ringct_t::finalize_tx(c.sources, c_0, s, tx));
    EXPECT_TRUE(multisig_test::clsags_verify(tx, c.sources));
  }
}

// Every signer hashes these; a wallet with other values could sign with nobody.
TEST(multisig_tx_builder, signing_domains_never_change)
{
  // The first two domains are hashes of their text, the third is the text itself. Its 27
  // characters leave five bytes of the key unwritten, so merge_domain has to start as zeros. The
  // lengths do not count the terminating null.
  rct::key seed_domain, key_domain, merge_domain{};
  rct::cn_fast_hash_bytes(seed_domain, "TessaldoVarnick_msig_seed", 25);
  rct::cn_fast_hash_bytes(key_domain, "TessaldoVarnick_txsk", 20);
  memcpy(merge_domain.bytes, "TessaldoVarnick_CLSAG_merge", 27);
  EXPECT_EQ(seed_domain, multisig::get_multisig_tx_key_seed_domain());
  EXPECT_EQ(key_domain, multisig::get_multisig_tx_key_domain());
  EXPECT_EQ(merge_domain, multisig::get_multisig_clsag_merge_domain());
}

// Every signer must derive the same keys from the entropy: the domains and
// the chaining are part of the protocol between wallets.
TEST(multisig_tx_builder, transaction_keys_follow_from_the_entropy_and_key_images)
{
  const account acct(2);
  tx_test::wallet standard, sub_owner;
  const account_public_address sub = sub_owner.subaddress(1, 2);
  // A single key is enough when all payments go to standard addresses or to one subaddress. Mixing
  // a subaddress with a standard address takes the main key and one for each destination, the
  // change included: 1 + 3 = 4.
  struct case_t
  {
    const char *name;
    std::vector<tx_destination_entry> paid; // besides the change
    size_t key_count;
    bool r_on_subaddress;
  } cases[] = {
    {"standard", {destination(3000000, standard.address())}, 1, false},
    {"one_subaddress_twice", {destination(1000000, sub, true), destination(2000000, sub, true)}, 1, true},
    {"subaddress_and_standard", {destination(1000000, sub, true), destination(2000000, standard.address())}, 4, false},
  };
  for (const case_t &cs : cases)
  {
    SCOPED_TRACE(cs.name);
    construction c = paying(acct, standard.address(), 2, 4, 4);
    // The fee proof is dropped because the destinations set below contain no payment to the
    // treasury. They sum to 4000000 in each case, which leaves the fee at 100.
    c.extra.clear();
    c.destinations = cs.paid;
    c.change = destination(1000000, acct.address);
    c.destinations.push_back(c.change);
    tx_builder_ringct_t initiator;
    ASSERT_TRUE(c.init(initiator, acct.keys_of({0}), false));

    // Computed after init, which writes the entropy and sorts the sources. The seed hashes the
    // domain, the entropy and the key images in that order, so another order of inputs would give
    // other keys.
    rct::keyV seed_items(1);
    rct::cn_fast_hash_bytes(seed_items[0], "TessaldoVarnick_msig_seed", 25);
    seed_items.push_back(rct::sk2rct(c.entropy));
    for (const auto &src : c.sources)
      seed_items.push_back(src.multisig_kLRki.ki);
    const rct::key seed = rct::cn_fast_hash_keyV(seed_items);
    rct::keyV chain(2);
    chain[0] = seed;
    rct::cn_fast_hash_bytes(chain[1], "TessaldoVarnick_txsk", 20);
    std::vector<rct::key> expected;
    for (size_t i = 0; i < cs.key_count; ++i)
    {
      // The seed stays in chain[0] while chain[1] is replaced: the first key hashes the seed with
      // the domain, the second hashes the seed with the first key, and so on.
      chain[1] = rct::hash_to_scalar_keyV(chain);
      expected.push_back(chain[1]);
    }
    // The first key of the chain is the transaction key. The rest are the additional keys in the
    // same order, hence the index i - 1.
    EXPECT_EQ(expected[0], rct::sk2rct(c.tx_key));
    ASSERT_EQ(cs.key_count - 1, c.additional_tx_keys.size());
    for (size_t i = 1; i < cs.key_count; ++i)
      EXPECT_EQ(expected[i], rct::sk2rct(c.additional_tx_keys[i - 1]));
    EXPECT_EQ(cs.key_count - 1, cryptonote::get_additional_tx_pub_keys_from_extra(c.tx).size());

    // When a single subaddress is paid, R is the key times that address's spend key instead of
    // times G, so that its owner can derive the shared secret. With additional keys the main R
    // stays on G.
    const rct::key R = cs.r_on_subaddress ? rct::scalarmultKey(rct::pk2rct(sub.m_spend_public_key), expected[0])
                                          : rct::scalarmultBaseKey(expected[0]);
    EXPECT_EQ(rct::rct2pk(R), cryptonote::get_tx_pub_key_from_extra(c.tx));
    const auto found = tx_test::scan(cs.paid[0].is_subaddress ? sub_owner : standard, c.tx);
    EXPECT_FALSE(found.empty());
  }
}

TEST(multisig_tx_builder, payment_id_stays_beside_the_fee_proof)
{
  const account acct(2);
  tx_test::wallet receiver, other;
  // The id in the clear. The builder has to encrypt it, which the decryption at the end of the
  // loop verifies.
  const std::string pid = encrypted_id_nonce("\x11\x22\x33\x44\x55\x66\x77\x88");
  const std::string fee = tx_test::fee_proof_nonce(3990000, 10000, 2);
  const char *const two_recipients_refused = "Destinations have to have exactly one output to support encrypted payment ids";
  std::string plain_id;
  cryptonote::set_payment_id_to_tx_extra_nonce(plain_id, crypto::cn_fast_hash("id", 2));
  const std::string other_nonce = "not an id";
  // Whatever the order given, the encrypted id must end up first and the fee proof behind it.
  // Other nonces and a plain id are dropped.
  struct case_t
  {
    const char *name;
    std::vector<std::string> nonces;
    bool second_recipient;
    bool built;
    std::vector<std::string> behind; // the nonces after the encrypted id
  } cases[] = {
    {"id_then_proof", {pid, fee}, false, true, {fee}},
    {"proof_then_id", {fee, pid}, false, true, {fee}},
    {"other_nonce_goes", {fee, pid, other_nonce}, false, true, {fee}},
    {"every_id_replaced", {pid, plain_id, fee}, false, true, {fee}},
    {"two_recipients", {pid, fee}, true, false, {}},
  };
  for (const case_t &cs : cases)
  {
    SCOPED_TRACE(cs.name);
    construction c = paying(acct, receiver.address(), 1, 2, 4);
    c.extra.clear();
    for (const std::string &n : cs.nonces)
      c.extra = tx_test::extra_with_nonce(n, c.extra);
    // The 3000000 is split into 2000000 and 1000000, so the sums still balance and only the second
    // recipient can cause the refusal.
    if (cs.second_recipient)
    {
      c.destinations[0].amount = 2000000;
      c.destinations.push_back(destination(1000000, other.address()));
    }
    // Opened before init so that its messages are captured. A successful build must log no error
    // under multisig, and the refused one exactly one.
    common_test::log_records log("*:FATAL,multisig:ERROR", {"multisig", "serialization"});
    tx_builder_ringct_t initiator;
    ASSERT_EQ(cs.built, c.init(initiator, acct.keys_of({0}), false));
    const std::vector<std::string> errors = log.messages("multisig");
    if (!cs.built)
    {
      EXPECT_EQ(std::vector<std::string>{two_recipients_refused}, errors);
      continue;
    }
    EXPECT_TRUE(errors.empty());

    const std::vector<std::string> nonces = tx_test::nonces_of(c.tx);
    // Guards the begin() + 1 and nonces[0] that follow, which need at least one nonce.
    ASSERT_FALSE(nonces.empty());
    EXPECT_EQ(cs.behind, std::vector<std::string>(nonces.begin() + 1, nonces.end()));
    EXPECT_TRUE(node_accepts_fee_proof(c.tx));
    crypto::hash8 id;
    ASSERT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(nonces[0], id));
    // The encryption is an exclusive or with a mask from the shared secret, so encrypting again
    // decrypts. The receiver reaches the same secret with R and its view secret key.
    ASSERT_TRUE(tx_test::software_device().encrypt_payment_id(id, cryptonote::get_tx_pub_key_from_extra(c.tx),
                                                              receiver.keys().m_view_secret_key));
    EXPECT_EQ(0, memcmp(&id, "\x11\x22\x33\x44\x55\x66\x77\x88", 8));
    const auto found = tx_test::scan(receiver, c.tx);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(3000000u, found[0].amount);
  }
}

// A transfer of two outputs without a payment id gets a dummy one, encrypted
// for its recipient, also when a fee proof is its nonce already.
TEST(multisig_tx_builder, dummy_payment_id_with_and_without_fee_proof)
{
  const account acct(2);
  tx_test::wallet receiver;
  const std::string fee = tx_test::fee_proof_nonce(3990000, 10000, 1);
  struct case_t
  {
    const char *name;
    bool with_fee_proof;
  } cases[] = {{"no_fee_proof", false}, {"fee_proof", true}};
  for (const case_t &cs : cases)
  {
    SCOPED_TRACE(cs.name);
    construction c = paying(acct, receiver.address(), 1, 2, 4);
    // The change has amount zero in both cases. With the fee proof the two outputs are the
    // receiver's and the treasury's; without it they are the receiver's and one back to the
    // account.
    c.change = destination(0, acct.address);
    if (cs.with_fee_proof)
    {
      c.destinations = {destination(3990000, receiver.address()), destination(10000, treasury_address())};
      c.extra = tx_test::extra_with_nonce(fee);
    }
    else
    {
      c.destinations = {destination(3000000, receiver.address()), destination(1000000, acct.address)};
      c.extra.clear();
    }
    tx_builder_ringct_t initiator;
    ASSERT_TRUE(c.init(initiator, acct.keys_of({0}), false));
    std::vector<std::string> nonces = tx_test::nonces_of(c.tx);
    if (cs.with_fee_proof)
    {
      ASSERT_EQ(2u, nonces.size());
      // The test does not fix which nonce comes first. It finds the proof by its content and
      // removes it, so that the one left must be the dummy id.
      const auto proof = std::find(nonces.begin(), nonces.end(), fee);
      ASSERT_NE(nonces.end(), proof);
      nonces.erase(proof);
      EXPECT_TRUE(node_accepts_fee_proof(c.tx));
    }
    ASSERT_EQ(1u, nonces.size());
    crypto::hash8 id;
    ASSERT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(nonces[0], id));
    ASSERT_TRUE(tx_test::software_device().encrypt_payment_id(id, cryptonote::get_tx_pub_key_from_extra(c.tx),
                                                              receiver.keys().m_view_secret_key));
    // The dummy is a null id under encryption: for the recipient it decrypts to zeros, while the
    // bytes in the transaction look like those of a real id.
    EXPECT_EQ(crypto::null_hash8, id);
  }
}

// A further signer accepts the initiator's transaction only where it can
// check it; everything else refuses the set, and a key that is no point
// throws from the arithmetic.
TEST(multisig_tx_builder, reconstruction_refuses_what_it_cannot_rebuild)
{
  // Built once with 16 inputs in rings of 16; the cases below then change copies. The many inputs
  // let a case spoil one in the middle, such as pseudo output 3 or CLSAG 5.
  initiated t(2, 16, 16, 4);
  ASSERT_TRUE(t.built);

  // The first case changes nothing and must pass, which shows that a later refusal comes from its
  // change. The last one spoils the ring member after the real one, modulo 16, so it hits a decoy
  // even when the real output is at 15.
  const change_case cases[] = {
    {"as_given", [](construction &) {}, accepted},
    {"null_entropy", [](construction &c) { c.entropy = crypto::secret_key{}; }, refused},
    {"other_entropy", [](construction &c) { c.entropy = random_secret(); }, refused},
    {"other_tx_key", [](construction &c) { c.tx_key = random_secret(); }, refused},
    {"additional_key_not_given_by_entropy", [](construction &c) { c.additional_tx_keys.push_back(random_secret()); }, refused},
    {"two_range_proofs",
     [](construction &c) {
       // The second proof is a copy of the first, so it is the number of proofs that is wrong and
       // not their content.
       auto &proofs = c.tx.rct_signatures.p.bulletproofs_plus;
       proofs.push_back(proofs[0]);
     },
     refused},
    {"proof_over_other_commitments",
     [](construction &c) {
       // The amounts are the real ones but the masks are new. The proof holds for its own
       // commitments, and only a comparison with those of the outputs can refuse it.
       c.tx.rct_signatures.p.bulletproofs_plus[0] =
           rct::bulletproof_plus_PROVE(std::vector<uint64_t>{3000000, 990000, 10000}, rct::skvGen(3));
     },
     refused},
    {"destinations_reordered", [](construction &c) { std::swap(c.destinations[0], c.destinations[2]); }, refused},
    {"15_pseudo_outputs_for_16_inputs", [](construction &c) { c.tx.rct_signatures.p.pseudoOuts.pop_back(); }, refused},
    {"unbalanced_sum",
     [](construction &c) {
       // Adding H raises the committed amount by one without touching the mask, so the pseudo
       // outputs no longer equal the outputs plus the fee.
       rct::key &p = c.tx.rct_signatures.p.pseudoOuts[3];
       p = rct::addKeys(p, rct::H);
     },
     refused},
    {"clsag_with_17_responses", [](construction &c) { c.tx.rct_signatures.p.CLSAGs[5].s.push_back(rct::skGen()); }, refused},
    {"clsag_missing", [](construction &c) { c.tx.rct_signatures.p.CLSAGs.pop_back(); }, refused},
    {"pseudo_output_no_point", [](construction &c) { c.tx.rct_signatures.p.pseudoOuts[0] = no_point(); }, throws},
    {"auxiliary_key_image_no_point", [](construction &c) { c.tx.rct_signatures.p.CLSAGs[1].D = no_point(); }, throws},
    {"ring_key_no_point",
     [](construction &c) { c.sources[0].outputs[(c.sources[0].real_output + 1) % 16].second.dest = no_point(); },
     throws},
  };
  for (const change_case &cs : cases)
  {
    SCOPED_TRACE(cs.name);
    construction given = t.c;
    cs.change(given);
    tx_builder_ringct_t signer;
    // A refused case must return false. An exception from it would leave the loop and fail the
    // test.
    if (cs.expected == throws)
      EXPECT_THROW(given.init(signer, t.acct.keys_of({1}), true), std::exception);
    else
      EXPECT_EQ(cs.expected == accepted, given.init(signer, t.acct.keys_of({1}), true));
  }
}

TEST(multisig_tx_builder, initiator_refuses_what_it_cannot_build)
{
  const account acct(2);
  tx_test::wallet receiver, other;
  // destinations[1] is the change and c.change a copy of it, so most of these cases set both. The
  // amounts show the limit: outputs of 4000000 + 100 equal the input of 4000100 and give fee 0,
  // while 101 exceeds it by one.
  const change_case cases[] = {
    {"fee_100", [](construction &) {}, accepted},
    {"fee_0_at_equal_sums", [](construction &c) { c.destinations[1].amount += 100; c.change = c.destinations[1]; }, accepted},
    {"outputs_one_unit_above_inputs", [](construction &c) { c.destinations[1].amount += 101; c.change = c.destinations[1]; }, refused},
    {"change_to_another_address",
     [&](construction &c) {
       c.destinations[1].addr = other.address();
       c.change = c.destinations[1];
     },
     refused},
    {"change_not_among_destinations", [&](construction &c) { c.destinations[1].addr = other.address(); }, refused},
    {"bp_version_2", [](construction &c) { c.rct_config.bp_version = 2; }, refused},
    {"bp_version_5", [](construction &c) { c.rct_config.bp_version = 5; }, refused},
    {"range_proof_type_2", [](construction &c) { c.rct_config.range_proof_type = 2; }, refused},
  };
  for (const change_case &cs : cases)
  {
    SCOPED_TRACE(cs.name);
    construction c = paying(acct, receiver.address(), 1, 4, 4);
    cs.change(c);
    // Summed after the change but before init, so the expected fee does not depend on anything
    // init does to the destinations.
    const uint64_t out = c.destinations[0].amount + c.destinations[1].amount + c.destinations[2].amount;
    tx_builder_ringct_t initiator;
    ASSERT_EQ(cs.expected == accepted, c.init(initiator, acct.keys_of({0}), false));
    if (cs.expected == accepted)
    {
      // There is a single input, so its amount is the whole sum: 4000100 - 4000000 = 100 in the
      // first case, and 0 in the second.
      EXPECT_EQ(c.sources[0].amount - out, c.tx.rct_signatures.txnFee);
    }
  }

  // Nothing is written before these checks.
  for (bool use_rct : {false, true})
  {
    // The first pass has sources but turns use_rct off, the second turns it on and has no sources.
    // Each is a refusal of its own.
    construction c = paying(acct, receiver.address(), 1, 4, 4);
    if (use_rct)
      c.sources.clear();
    // A marker: if init had begun to write the transaction, the 77 would not be expected to
    // survive.
    c.tx.unlock_time = 77;
    tx_builder_ringct_t initiator;
    // Called directly because construction::init passes true for use_rct.
    EXPECT_FALSE(initiator.init(acct.keys_of({0}), c.extra, 0, {0}, c.sources, c.destinations, c.change, c.rct_config,
                                use_rct, false, c.tx_key, c.additional_tx_keys, c.entropy, c.tx));
    EXPECT_EQ(77u, c.tx.unlock_time);
  }
}

TEST(multisig_tx_builder, signing_steps_refuse_the_wrong_context)
{
  initiated t(2, 2, 16, 4);
  ASSERT_TRUE(t.built);
  const construction &c = t.c;
  const account &acct = t.acct;
  tx_builder_ringct_t &initiator = t.initiator;
  construction given = c;
  tx_builder_ringct_t signer;
  ASSERT_TRUE(given.init(signer, acct.keys_of({1}), true));
  const nonce_round round(c.sources, 2);
  const rct::key x = rct::sk2rct(acct.shares[1]);

  rct::key c_0{}, s{};
  // Each input takes two nonces, so one entry is too few and three are too many. Each call spoils
  // one of the three vectors and leaves the others right, so every length has to be checked.
  for (size_t entries : {1, 3})
  {
    rct::keyV wrong = round.total_G[0];
    wrong.resize(entries, rct::G);
    EXPECT_FALSE(initiator.first_partial_sign(0, wrong, round.total_H[0], round.alpha[0][0], c_0, s)) << entries;
    EXPECT_FALSE(initiator.first_partial_sign(0, round.total_G[0], wrong, round.alpha[0][0], c_0, s)) << entries;
    EXPECT_FALSE(initiator.first_partial_sign(0, round.total_G[0], round.total_H[0], wrong, c_0, s)) << entries;
  }
  // Two inputs have the indexes 0 and 1. The vectors passed are those of input 1 and have the
  // right length, so only the index 2 is wrong.
  EXPECT_FALSE(initiator.first_partial_sign(2, round.total_G[1], round.total_H[1], round.alpha[0][1], c_0, s));
  // A builder that reconstructed the transaction may not make the first signature, and below the
  // initiator may not make a further one.
  EXPECT_FALSE(signer.first_partial_sign(0, round.total_G[0], round.total_H[0], round.alpha[1][0], c_0, s));

  const rct::keyV fresh(2, rct::key{});
  rct::keyV c_0v = fresh, sv = fresh;
  EXPECT_FALSE(initiator.next_partial_sign(round.total_G, round.total_H, round.alpha[0], x, c_0v, sv));
  // One entry for two inputs. Both vectors must keep their values, which shows that the sizes are
  // checked before the first input is signed.
  rct::keyV short_c_0(1, rct::key{});
  EXPECT_FALSE(signer.next_partial_sign(round.total_G, round.total_H, round.alpha[1], x, short_c_0, sv));
  EXPECT_EQ(rct::keyV(1, rct::key{}), short_c_0);
  EXPECT_EQ(fresh, sv);

  // A failing input leaves the ones before it written; the caller drops the attempt.
  rct::keyM three_nonces = round.alpha[1];
  // Only the second input gets a third nonce, so the first is signed before the failure is met.
  // That is why entry 0 is written and entry 1 still zero.
  three_nonces[1].push_back(rct::skGen());
  EXPECT_FALSE(signer.next_partial_sign(round.total_G, round.total_H, three_nonces, x, c_0v, sv));
  EXPECT_NE(rct::key{}, c_0v[0]);
  EXPECT_NE(rct::key{}, sv[0]);
  EXPECT_EQ(rct::key{}, c_0v[1]);
  EXPECT_EQ(rct::key{}, sv[1]);

  // A response list shorter than its real index: the first input is written.
  const rct::keyV ones(2, rct::I);
  transaction tx = given.tx;
  // With a length equal to real_output, the last valid index is one below the place where the
  // response belongs. The check has to come before c1 of this input is written, as that stays
  // zero.
  tx.rct_signatures.p.CLSAGs[1].s.resize(c.sources[1].real_output);
  EXPECT_FALSE(tx_builder_ringct_t::finalize_tx(c.sources, ones, ones, tx));
  EXPECT_EQ(rct::I, tx.rct_signatures.p.CLSAGs[0].c1);
  EXPECT_EQ(rct::I, tx.rct_signatures.p.CLSAGs[0].s[c.sources[0].real_output]);
  EXPECT_EQ(rct::key{}, tx.rct_signatures.p.CLSAGs[1].c1);
  EXPECT_FALSE(tx_builder_ringct_t::finalize_tx(c.sources, rct::keyV(1, rct::I), ones, tx));
}
}  // namespace multisig_tx_builder_ringct_test
}
