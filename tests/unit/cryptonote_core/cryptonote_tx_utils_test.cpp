/*
 * Builds transactions from made-up sources and reads them back as a receiver and as a verifier
 * would. The destination helpers are checked alone first, since construction's choice of keys and
 * payment ids rests on how they classify addresses. The round trips then go through `round_trip`,
 * which keeps the original sources apart from the copy that construction reorders; ring checks
 * must use that reordered copy. Refusals are told apart by their log text, because construction
 * itself only returns false, so a log catcher has to exist before the call.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "nft/fee_proof.h"
#include "nft/founder_payment.h"
#include "ringct/rctSigs.h"
#include "tx_test_util.h"

namespace
{
namespace cryptonote_tx_utils_test
{
using namespace tx_test;
using cryptonote::account_public_address;
using cryptonote::tx_destination_entry;

namespace
{
  // Matches the start of a message only, so the cases can leave out trailing detail.
  bool saw(log_catch &log, const std::string &prefix) { return log.saw("serialization", prefix); }

  // A parsable extra of `size` bytes besides the 33 of the transaction public
  // key that construction adds: nonces that hold no payment id.
  std::vector<uint8_t> filled_extra(size_t size)
  {
    std::vector<uint8_t> extra;
    while (size > 0)
    {
      // Each field takes at most 203 bytes: 1 tag, 2 length and 200 payload. A size of 1027 gives
      // five of these (1015 bytes) and a last field of 12, made of tag, one length byte and 10 of
      // payload.
      const size_t field = std::min<size_t>(size, 203);
      // tag, length (two varint bytes from 128 on), payload
      const size_t payload = field >= 131 ? field - 3 : field - 2;
      EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(extra, std::string(payload, 'x')));
      size -= field;
    }
    return extra;
  }

  // The node's reading of the fee proof: the first nonce that begins with its byte.
  bool find_fee_proof(const cryptonote::transaction &tx, cryptonote::tvk_fee_proof &proof)
  {
    // The first nonce with the type byte settles the answer: if it does not parse, the result is
    // false and later nonces are not tried.
    for (const std::string &n : nonces_of(tx))
      if (!n.empty() && static_cast<uint8_t>(n[0]) == cryptonote::tx_extra_nonce_tvk_fee_proof)
        return cryptonote::parse_tvk_fee_proof(n, proof);
    return false;
  }

  // Fills what the chain fills before it checks ring signatures.
  bool ring_signatures_verify(const cryptonote::transaction &tx, const std::vector<cryptonote::tx_source_entry> &sources)
  {
    // A built transaction lacks the rings that the checks need, so they run on the filled copy.
    // `sources` must be in the order of the inputs, which after a build means `sources_after`.
    const rct::rctSig rv = as_the_chain_sees(tx, sources);
    // The first check covers range proofs and the balance of commitments, the second the ring
    // signatures against their rings and message; a valid transaction needs both.
    return rct::verRctSemanticsSimple(rv) && rct::verRctNonSemanticsSimple(rv);
  }

  // Construction with this config yields rct_type_bulletproof_plus, as the round trips assert.
  const rct::RCTConfig clsag_bp_plus{2, 4};
}

// ---- destination helpers ------------------------------------------------------

TEST(destination_helpers, classify_counts_distinct_addresses_without_the_change)
{
  wallet me, a, b;
  // Two subaddresses of one wallet. They count as two, since the count goes by address and not by
  // owner.
  const account_public_address sub_b = b.subaddress(0, 1);
  const account_public_address sub_d = b.subaddress(0, 2);
  struct case_t
  {
    std::vector<tx_destination_entry> dsts;
    size_t standard, sub;
    // Null where the reported subaddress is not checked. With two distinct subaddresses the later
    // one is expected, hence `sub_d` in the second case.
    const account_public_address *single;
  } cases[] = {
    {{destination(1, a.address()), destination(2, a.address()), destination(3, me.address())}, 1, 0, nullptr},
    {{destination(1, sub_b, true), destination(2, sub_d, true)}, 0, 2, &sub_d},
    {{destination(1, me.address()), destination(2, me.address())}, 0, 0, nullptr},
    {{destination(0, sub_b, true), destination(5, sub_b, true), destination(1, me.address())}, 0, 1, &sub_b},
  };
  for (const case_t &c : cases)
  {
    // Starting from 99 shows that the function sets both counters itself, also when the result is
    // 0.
    size_t s = 99, u = 99;
    account_public_address single{};
    cryptonote::classify_addresses(c.dsts, me.address(), s, u, single);
    EXPECT_EQ(c.standard, s);
    EXPECT_EQ(c.sub, u);
    if (c.single)
    {
      EXPECT_EQ(c.single->m_spend_public_key, single.m_spend_public_key);
    }
  }
}

TEST(destination_helpers, single_view_key_ignores_zero_amounts_change_and_the_fee_treasury)
{
  wallet me, a, b;
  const crypto::public_key A = a.address().m_view_public_key;
  // The treasury has to be the real founder payment address, as the exemption is tied to that
  // address; to any other wallet even an amount of 1 makes the view key ambiguous, as the third
  // case shows.
  account_public_address sales, treasury;
  ASSERT_TRUE(cryptonote::tvk_nft::get_founder_payment_addresses(cryptonote::MAINNET, sales, treasury));
  // A single view key is returned when it is the only one left after the exemptions. Paying 5 and
  // 7 to one address still gives that key, and paying only oneself gives one's own. Two different
  // receivers, or no destinations at all, give the null key.
  struct case_t
  {
    std::vector<tx_destination_entry> dsts;
    bool with_change;
    crypto::public_key expected;
  } cases[] = {
    {{destination(5, a.address()), destination(7, a.address()), destination(3, me.address())}, true, A},
    {{destination(5, a.address()), destination(0, b.address())}, true, A},
    {{destination(5, a.address()), destination(1, b.address())}, true, crypto::null_pkey},
    // A transfer to an integrated address, with the treasury's share.
    {{destination(400, a.address()), destination(1, treasury), destination(3, me.address())}, true, A},
    {{destination(3, me.address()), destination(4, me.address())}, true, me.address().m_view_public_key},
    {{}, false, crypto::null_pkey},
  };
  for (const case_t &c : cases)
  {
    const boost::optional<account_public_address> change =
      c.with_change ? boost::optional<account_public_address>(me.address()) : boost::none;
    EXPECT_EQ(c.expected, cryptonote::get_single_destination_view_public_key(c.dsts, change));
  }
}

TEST(destination_helpers, find_subaddress_index_recognises_only_own_addresses)
{
  wallet me;
  // The main address is recognised from the account keys alone, so an empty map is enough for it.
  const subaddress_map empty;
  const auto main_index = cryptonote::find_subaddress_index_of_address(me.address(), empty, me.keys());
  ASSERT_TRUE(main_index);
  EXPECT_EQ((cryptonote::subaddress_index{0, 0}), *main_index);

  // The lookup takes `me.subaddresses`, so the index it returns must have been entered there for
  // this address before the call.
  const account_public_address sub = me.subaddress(2, 7);
  const auto sub_index = cryptonote::find_subaddress_index_of_address(sub, me.subaddresses, me.keys());
  ASSERT_TRUE(sub_index);
  EXPECT_EQ((cryptonote::subaddress_index{2, 7}), *sub_index);

  wallet other;
  // The spend key is a known one, but the view key is another wallet's. A lookup by spend key
  // alone would accept this address as the sender's.
  account_public_address forged = sub;
  forged.m_view_public_key = other.address().m_view_public_key;
  EXPECT_FALSE(cryptonote::find_subaddress_index_of_address(forged, me.subaddresses, me.keys()));
}

TEST(destination_helpers, inputs_sort_by_descending_key_image)
{
  std::vector<cryptonote::txin_v> inputs;
  // The images differ in the first byte only. Compared as unsigned bytes, 0xFF (index 1) comes
  // before 0x80 (index 2) and 0x01 (index 0), which gives {1, 2, 0}; a signed comparison would
  // order them differently.
  for (uint8_t first : {0x01, 0xFF, 0x80})
  {
    cryptonote::txin_to_key in;
    memset(&in.k_image, 0x33, sizeof(in.k_image));
    reinterpret_cast<uint8_t *>(&in.k_image)[0] = first;
    inputs.push_back(in);
  }
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 0}), cryptonote::key_image_descending_permutation(inputs));

  // A coinbase input carries no key image, so the permutation throws instead of giving it a place.
  inputs.push_back(cryptonote::txin_gen{});
  EXPECT_THROW(cryptonote::key_image_descending_permutation(inputs), boost::bad_get);
}

TEST(destination_helpers, shuffle_is_a_permutation_reaching_every_position)
{
  // The distinct amounts 0 to 4 serve as labels: after sorting, a lost or doubled destination
  // shows as a wrong list.
  std::vector<tx_destination_entry> dsts;
  for (uint64_t i = 0; i < 5; ++i)
    dsts.push_back(destination(i, {}));
  std::map<uint64_t, std::vector<int>> seen_at; // amount -> count per position
  for (int round = 0; round < 400; ++round)
  {
    std::vector<tx_destination_entry> copy = dsts;
    cryptonote::shuffle_destinations(copy);
    std::vector<uint64_t> amounts;
    for (size_t k = 0; k < copy.size(); ++k)
    {
      amounts.push_back(copy[k].amount);
      // Makes five zero counters the first time an amount is seen and changes nothing in later
      // rounds.
      seen_at[copy[k].amount].resize(copy.size());
      ++seen_at[copy[k].amount][k];
    }
    std::sort(amounts.begin(), amounts.end());
    ASSERT_EQ((std::vector<uint64_t>{0, 1, 2, 3, 4}), amounts);
  }
  // Each count has a mean of 400 / 5 = 80 and a standard deviation of 8, so a fair shuffle
  // practically never falls to 30, while a position that is never reached stays at 0.
  for (const auto &e : seen_at)
    for (int n : e.second)
      EXPECT_GT(n, 30) << "amount " << e.first; // expected 80 each
}

// ---- construction: round trips ------------------------------------------------

namespace
{
  // `sources` keeps the order the test gave; `sources_after` is the copy handed to construction,
  // which puts it in the order of the inputs. Anything compared with `tx` must use the latter.
  struct round_trip
  {
    wallet sender;
    std::vector<cryptonote::tx_source_entry> sources;
    std::vector<cryptonote::tx_source_entry> sources_after;
    cryptonote::transaction tx;
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional_keys;

    void add_sources(const std::vector<uint64_t> &amounts)
    {
      // Real members sit at different positions, 3 in the first ring and 8 in the second, so a
      // mix-up between rings would not go unseen.
      for (size_t i = 0; i < amounts.size(); ++i)
        sources.push_back(make_source(sender, amounts[i], 16, (5 * i + 3) % 16, 1000 + 500 * i));
    }

    bool build(std::vector<tx_destination_entry> dsts, const std::vector<uint8_t> &extra = {})
    {
      // Copying anew on each build starts from the test's own order and drops what an earlier
      // build left.
      sources_after = sources;
      return cryptonote::construct_tx_with_new_tx_key(sender.keys(), sender.subaddresses, sources_after, dsts,
                                                      sender.address(), extra, tx, tx_key, additional_keys, true,
                                                      clsag_bp_plus, true);
    }
  };

  uint64_t total_for(const std::vector<found_output> &found)
  {
    uint64_t t = 0;
    for (const auto &f : found)
      t += f.amount;
    return t;
  }
}

TEST(construct_tx, round_trips_reach_every_receiver_and_verify)
{
  // (S, U) shapes of the receivers, each with change to the sender and the
  // treasury's share, as the wallet builds every transfer.
  wallet treasury;
  struct receiver_t
  {
    int wallet;       // index into the receiver wallets
    uint32_t minor;   // 0: the main address
    uint64_t amount;
  };
  // Additional keys are expected once a subaddress is paid beside any other distinct address, not
  // counting the change. The treasury is such an address, so each case with a subaddress needs
  // them and S1U0, with standard addresses only, does not.
  struct case_t
  {
    const char *name;
    std::vector<receiver_t> receivers;
    bool expect_additional_keys;
  } cases[] = {
    {"S1U0", {{0, 0, 4000000}}, false},
    {"S0U1", {{0, 3, 4000000}}, true}, // with the treasury a standard address is paid too
    {"S0U2", {{0, 1, 1000000}, {1, 2, 2000000}}, true},
    {"S1U1", {{0, 0, 1000000}, {1, 4, 2000000}}, true},
    {"two_to_one_subaddress", {{0, 5, 1000000}, {0, 5, 3000000}}, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    round_trip rt;
    // Fresh wallets for each case, so an output found by a scan cannot stem from an earlier one.
    wallet receivers[2];
    rt.add_sources({7000000, 5000000});
    std::vector<tx_destination_entry> dsts;
    uint64_t receivers_total = 0;
    std::map<int, uint64_t> expected;
    for (const receiver_t &r : c.receivers)
    {
      const account_public_address addr =
        r.minor ? receivers[r.wallet].subaddress(0, r.minor) : receivers[r.wallet].address();
      dsts.push_back(destination(r.amount, addr, r.minor != 0));
      receivers_total += r.amount;
      expected[r.wallet] += r.amount;
    }
    // For S1U0 this is 4000000 / 399 = 10025, rounded down, so the share is about one part in 400
    // of receivers and share together.
    const uint64_t fee_share = receivers_total / 399; // receivers_total + fee_share = 400 parts
    const uint64_t change = 1000000;
    dsts.push_back(destination(change, rt.sender.address()));
    dsts.push_back(destination(fee_share, treasury.address()));
    // The last argument is the treasury's index in `dsts`, which is the last entry; the
    // destination must therefore be added before the nonce is made.
    const std::string nonce = fee_proof_nonce(receivers_total, receivers_total / 399, dsts.size() - 1);

    ASSERT_TRUE(rt.build(dsts, extra_with_nonce(nonce)));

    ASSERT_EQ(2u, rt.tx.vin.size());
    ASSERT_EQ(dsts.size(), rt.tx.vout.size());
    EXPECT_EQ(rct::rct_type_bulletproof_plus, rt.tx.rct_signatures.type);
    EXPECT_EQ(c.expect_additional_keys, !cryptonote::get_additional_tx_pub_keys_from_extra(rt.tx).empty());
    EXPECT_TRUE(ring_signatures_verify(rt.tx, rt.sources_after));

    // Descending key images; the caller's sources follow the inputs.
    const auto &k0 = boost::get<cryptonote::txin_to_key>(rt.tx.vin[0]).k_image;
    const auto &k1 = boost::get<cryptonote::txin_to_key>(rt.tx.vin[1]).k_image;
    EXPECT_GT(memcmp(&k0, &k1, 32), 0);
    // Offsets are relative except for the first, which is the absolute index of the first ring
    // member. It can thus be compared directly with the source to show that sources and inputs
    // were reordered together.
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(rt.sources_after[i].outputs[0].first,
                boost::get<cryptonote::txin_to_key>(rt.tx.vin[i]).key_offsets[0]);

    // Both wallets are scanned in each case. One that is not paid has an expected total and count
    // of 0, which catches outputs recognised by the wrong receiver.
    for (int w = 0; w < 2; ++w)
    {
      const auto found = scan(receivers[w], rt.tx);
      EXPECT_EQ(expected[w], total_for(found)) << "receiver " << w;
      size_t expected_count = 0;
      // Counts payments, not addresses: two payments to one subaddress must stay two separate
      // outputs.
      for (const receiver_t &r : c.receivers)
        expected_count += r.wallet == w;
      EXPECT_EQ(expected_count, found.size()) << "receiver " << w;
    }
    // The sender must recognise the change and nothing else; an output for someone else found here
    // would make the count 2.
    const auto change_found = scan(rt.sender, rt.tx);
    ASSERT_EQ(1u, change_found.size());
    EXPECT_EQ(change, change_found[0].amount);
    const auto treasury_found = scan(treasury, rt.tx);
    ASSERT_EQ(1u, treasury_found.size());
    EXPECT_EQ(fee_share, treasury_found[0].amount);

    cryptonote::tvk_fee_proof found_proof;
    ASSERT_TRUE(find_fee_proof(rt.tx, found_proof));
    // The proof comes through construction with the index it was given.
    EXPECT_EQ(dsts.size() - 1, found_proof.fee_index);
    // No dummy payment id beside the proof.
    EXPECT_EQ(1u, nonces_of(rt.tx).size());

    // A flipped commitment byte breaks the signatures.
    cryptonote::transaction broken = rt.tx;
    // The change is made to a copy, and the unaltered transaction has verified above, so the
    // failure is due to the flipped bit.
    broken.rct_signatures.outPk[0].mask.bytes[3] ^= 1;
    EXPECT_FALSE(ring_signatures_verify(broken, rt.sources_after));
  }
}

TEST(construct_tx, integrated_address_payment_beside_fee_proof_keeps_both)
{
  round_trip rt;
  wallet receiver;
  account_public_address sales, treasury;
  // An encrypted payment id needs a single recipient. Only the real treasury address is passed
  // over in that count; a random wallet in its place would give two recipients and a refusal.
  ASSERT_TRUE(cryptonote::tvk_nft::get_founder_payment_addresses(cryptonote::MAINNET, sales, treasury));
  rt.add_sources({9000000});
  crypto::hash8 pid;
  memcpy(&pid, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  std::string pid_nonce;
  cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(pid_nonce, pid);
  // 3990000 and 10000 make 4000000, so the share is exactly one part in 400. With the change the
  // outputs total 5000000, which leaves a fee of 4000000.
  std::vector<tx_destination_entry> dsts = {destination(3990000, receiver.address()),
                                            destination(1000000, rt.sender.address()),
                                            destination(10000, treasury)};
  dsts[0].is_integrated = true;
  // The wallet puts the proof in the extra before the payment id reaches it.
  const std::vector<uint8_t> extra = extra_with_nonce(pid_nonce, extra_with_nonce(fee_proof_nonce(3990000, 10000, 2)));
  ASSERT_TRUE(rt.build(dsts, extra));

  const std::vector<std::string> nonces = nonces_of(rt.tx);
  ASSERT_EQ(2u, nonces.size());
  // The encrypted id comes first, where receivers read it.
  crypto::hash8 encrypted;
  ASSERT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(nonces[0], encrypted));
  // What goes into the transaction must differ from the plain id that was passed in.
  EXPECT_NE(0, memcmp(&encrypted, &pid, 8));
  crypto::hash8 decrypted = encrypted;
  // Encryption is an XOR with a mask from the shared secret, so the same call also decrypts. The
  // receiver reaches that secret with its view key and the transaction's public key.
  ASSERT_TRUE(software_device().encrypt_payment_id(decrypted, cryptonote::get_tx_pub_key_from_extra(rt.tx),
                                                   receiver.keys().m_view_secret_key));
  EXPECT_EQ(0, memcmp(&decrypted, &pid, 8));
  cryptonote::tvk_fee_proof proof;
  EXPECT_TRUE(find_fee_proof(rt.tx, proof));

  const auto found = scan(receiver, rt.tx);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(3990000u, found[0].amount);
  EXPECT_TRUE(ring_signatures_verify(rt.tx, rt.sources_after));
}

TEST(construct_tx, subaddress_alone_gets_r_times_its_spend_key)
{
  round_trip rt;
  wallet receiver;
  rt.add_sources({5000000});
  const account_public_address sub = receiver.subaddress(1, 1);
  ASSERT_TRUE(rt.build({destination(2000000, sub, true), destination(3000000, rt.sender.address())}));
  // For a single subaddress D the transaction key is r*D and not r*G. One such key serves only one
  // subaddress, which is why no additional keys are needed here; the change to the sender does not
  // count as another recipient.
  const rct::key expected = rct::scalarmultKey(rct::pk2rct(sub.m_spend_public_key), rct::sk2rct(rt.tx_key));
  EXPECT_EQ(rct::rct2pk(expected), cryptonote::get_tx_pub_key_from_extra(rt.tx));
  EXPECT_TRUE(cryptonote::get_additional_tx_pub_keys_from_extra(rt.tx).empty());
  const auto found = scan(receiver, rt.tx);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ((cryptonote::subaddress_index{1, 1}), found[0].subaddress);
  // Two destinations and no nonce: a dummy id is added.
  ASSERT_EQ(1u, nonces_of(rt.tx).size());
  crypto::hash8 dummy;
  EXPECT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(nonces_of(rt.tx)[0], dummy));
}

TEST(construct_tx, payment_id_nonces_and_dummies)
{
  wallet a, b, c;
  crypto::hash pid32;
  memset(&pid32, 0x42, sizeof(pid32));
  std::string plain_nonce;
  cryptonote::set_payment_id_to_tx_extra_nonce(plain_nonce, pid32);
  const std::string fee_nonce = fee_proof_nonce(3990000, 10000, 1);
  // The leading byte 0x02 marks neither a payment id nor a fee proof, so this nonce does not keep
  // the dummy out.
  const std::string other_nonce = "\x02note";
  struct case_t
  {
    const char *name;
    std::vector<std::string> nonces;
    // The change is added on top: one receiver makes two destinations, the number for which a
    // dummy id is added, and two receivers make three, for which it is not.
    int receivers;     // besides the change
    std::vector<std::string> expected; // "dummy" for a fresh encrypted id
  } cases[] = {
    {"none_two_destinations", {}, 1, {"dummy"}},
    {"none_three_destinations", {}, 2, {}},
    {"plain_id_stays", {plain_nonce}, 1, {plain_nonce}},
    {"fee_proof_no_dummy", {fee_nonce}, 1, {fee_nonce}},
    // Only the first nonce decides: a fee proof behind another nonce does not
    // keep the dummy out.
    {"fee_proof_second_gets_dummy", {other_nonce, fee_nonce}, 1, {other_nonce, fee_nonce, "dummy"}},
  };
  for (const case_t &cs : cases)
  {
    SCOPED_TRACE(cs.name);
    round_trip rt;
    rt.add_sources({9000000});
    std::vector<tx_destination_entry> dsts = {destination(1000000, a.address())};
    if (cs.receivers > 1)
      dsts.push_back(destination(1000000, b.address()));
    dsts.push_back(destination(1000000, rt.sender.address()));
    std::vector<uint8_t> extra;
    // Each nonce is added to the extra built so far, so their order in the transaction is that of
    // the list; the last case depends on this.
    for (const std::string &n : cs.nonces)
      extra = extra_with_nonce(n, extra);
    ASSERT_TRUE(rt.build(dsts, extra));
    const std::vector<std::string> nonces = nonces_of(rt.tx);
    ASSERT_EQ(cs.expected.size(), nonces.size());
    for (size_t i = 0; i < nonces.size(); ++i)
    {
      if (cs.expected[i] == "dummy")
      {
        // The encrypted bytes depend on the random keys of the run, so a dummy is recognised by
        // its form and not compared by value.
        crypto::hash8 id;
        EXPECT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(nonces[i], id));
      }
      else
      {
        EXPECT_EQ(cs.expected[i], nonces[i]);
      }
    }
  }
}

// ---- construction: refusals ---------------------------------------------------

TEST(construct_tx, refusals_name_their_reason)
{
  wallet a, b, stranger;
  crypto::hash8 pid{};
  std::string pid_nonce;
  cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(pid_nonce, pid);

  // Each row is meant to break one rule, and the expected message shows that this rule was the one
  // that refused. The overspend row asks for 3000 + 2001 = 5001 out of 5000, one unit too many. In
  // the output overflow row UINT64_MAX + 2 wraps to 1, which looks affordable. In the last row
  // 1028 bytes and the 33 of the public key make 1061, and three destinations keep a dummy id from
  // adding more.
  struct case_t
  {
    const char *name;
    std::vector<uint64_t> source_amounts;
    size_t real_output_override; // 99: keep
    std::vector<tx_destination_entry> dsts;
    std::vector<uint8_t> extra;
    std::string message;
  } cases[] = {
    {"empty", {}, 99, {destination(1, a.address())}, {}, "Empty sources"},
    {"real_output", {5000}, 16, {destination(1, a.address())}, {},
     "real_output index (16)bigger than output_keys.size()=16"},
    {"encrypted_id_two_recipients", {5000}, 99, {destination(1, a.address()), destination(1, b.address())},
     extra_with_nonce(pid_nonce), "Destinations have to have exactly one output to support encrypted payment ids"},
    {"change_not_ours", {5000}, 99, {destination(1, a.address()), destination(1, stranger.address())}, {},
     "Non-zero amount change address is not recognized as belonging to the sender account"},
    {"overspend", {5000}, 99, {destination(3000, a.address()), destination(2001, b.address())}, {},
     "Transaction inputs money (5000) less than outputs money (5001)"},
    // Wrapped, either sum would pass the comparison below it.
    {"outputs_overflow", {5000}, 99, {destination(UINT64_MAX, a.address()), destination(2, b.address())}, {},
     "Transaction money overflow"},
    {"inputs_overflow", {UINT64_MAX, 2}, 99, {destination(3, a.address()), destination(1, b.address())}, {},
     "Transaction money overflow"},
    {"extra_1061", {5000}, 99,
     {destination(1, a.address()), destination(1, b.address()), destination(1, stranger.address())},
     filled_extra(1061 - 33), "TX extra size (1061) is greater than max allowed (1060)"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    round_trip rt;
    rt.add_sources(c.source_amounts);
    // The marker 99 also protects the row without sources, where there is no element 0 to change.
    if (c.real_output_override != 99)
      rt.sources[0].real_output = c.real_output_override;
    std::vector<tx_destination_entry> dsts = c.dsts;
    rt.sources_after = rt.sources;
    // Only the row about foreign change names the stranger as the change address. In the others
    // the sender's own address is passed, so the ownership check does not refuse them first.
    const boost::optional<account_public_address> change =
      std::string(c.name) == "change_not_ours" ? stranger.address() : rt.sender.address();
    log_catch log;
    EXPECT_FALSE(cryptonote::construct_tx_with_new_tx_key(rt.sender.keys(), rt.sender.subaddresses, rt.sources_after,
                                                          dsts, change, c.extra, rt.tx, rt.tx_key, rt.additional_keys,
                                                          true, clsag_bp_plus, true));
    EXPECT_TRUE(saw(log, c.message));
  }
}

TEST(construct_tx, extra_of_exactly_the_limit_passes)
{
  wallet a, b;
  round_trip rt;
  rt.add_sources({5000});
  // The dummy id is left out because three destinations are paid.
  ASSERT_TRUE(rt.build({destination(1, a.address()), destination(1, b.address()), destination(1, rt.sender.address())},
                       filled_extra(1060 - 33)));
  // 1027 bytes of nonces and 33 for the public key make 1060. Together with the 1061 row above
  // this fixes both sides of the limit.
  EXPECT_EQ(1060u, rt.tx.extra.size());
}

TEST(construct_tx, version_one_rules)
{
  wallet a;
  round_trip rt;
  rt.add_sources({5000});
  // Version 1 spends outputs with plain amounts, so the source must not be marked as RingCT.
  rt.sources[0].rct = false;
  // A zero amount is refused here because version 1 shows its amounts in the clear; RingCT
  // construction accepts it.
  std::vector<tx_destination_entry> dsts = {destination(0, a.address())};
  rt.sources_after = rt.sources;
  {
    log_catch log;
    EXPECT_FALSE(cryptonote::construct_tx_with_new_tx_key(rt.sender.keys(), rt.sender.subaddresses, rt.sources_after,
                                                          dsts, rt.sender.address(), {}, rt.tx, rt.tx_key,
                                                          rt.additional_keys, false, {0, 0}, false));
    EXPECT_TRUE(saw(log, "Destination with wrong amount: 0"));
  }

  // Outputs equal the input of 5000, so a fee of 0 is accepted by construction.
  dsts = {destination(3000, a.address()), destination(2000, rt.sender.address())};
  rt.sources_after = rt.sources;
  ASSERT_TRUE(cryptonote::construct_tx_with_new_tx_key(rt.sender.keys(), rt.sender.subaddresses, rt.sources_after,
                                                       dsts, rt.sender.address(), {}, rt.tx, rt.tx_key,
                                                       rt.additional_keys, false, {0, 0}, false));
  EXPECT_EQ(1u, rt.tx.version);
  ASSERT_EQ(1u, rt.tx.signatures.size());
  // A version 1 ring signature has one element for each ring member, here 16.
  ASSERT_EQ(16u, rt.tx.signatures[0].size());
  const crypto::hash prefix = cryptonote::get_transaction_prefix_hash(rt.tx);
  std::vector<const crypto::public_key *> ring;
  std::vector<crypto::public_key> keys;
  for (const auto &o : rt.sources_after[0].outputs)
    keys.push_back(rct::rct2pk(o.second.dest));
  // Pointers are taken in a second loop, after `keys` has its final size; taken while it was
  // growing, they could dangle after a reallocation.
  for (const auto &k : keys)
    ring.push_back(&k);
  // The prefix hash leaves the signatures out, so it can be computed from the finished transaction
  // and is the same message that was signed.
  EXPECT_TRUE(crypto::check_ring_signature(prefix, boost::get<cryptonote::txin_to_key>(rt.tx.vin[0]).k_image, ring,
                                           rt.tx.signatures[0].data()));
}

// The record of a version-1 transaction lists each ring: nothing in it may
// tell the spent member from the decoys, neither a key nor its position.
TEST(construct_tx, version_one_ring_diagnostics_name_every_member_alike)
{
  wallet a;
  round_trip rt;
  rt.add_sources({5000, 7000}); // real members at positions 3 and 8
  for (cryptonote::tx_source_entry &src : rt.sources)
    src.rct = false;
  std::vector<tx_destination_entry> dsts = {destination(9000, a.address()), destination(3000, rt.sender.address())};
  rt.sources_after = rt.sources;
  // The capture has to be in place, at INFO level, before construction runs, since the record is
  // written during the call.
  common_test::log_records log("construct_tx:INFO", {"construct_tx"});
  ASSERT_TRUE(cryptonote::construct_tx_with_new_tx_key(rt.sender.keys(), rt.sender.subaddresses, rt.sources_after,
                                                       dsts, rt.sender.address(), {}, rt.tx, rt.tx_key,
                                                       rt.additional_keys, false, {0, 0}, false));
  ASSERT_EQ(1u, rt.tx.version);
  const std::vector<std::string> messages = log.messages("construct_tx");
  ASSERT_EQ(1u, messages.size());
  const std::string &record = messages[0];
  const auto count_of = [&record](const std::string &part) {
    std::size_t n = 0;
    // The search resumes behind each match, so a repeated key is counted each time it is printed.
    for (std::size_t at = record.find(part); at != std::string::npos; at = record.find(part, at + part.size()))
      ++n;
    return n;
  };
  for (const cryptonote::tx_source_entry &src : rt.sources_after)
  {
    SCOPED_TRACE("ring with the real member at " + std::to_string(src.real_output));
    for (std::size_t k = 0; k < src.outputs.size(); ++k)
    {
      std::ostringstream key;
      // Streams the key with its own output operator, to get the text form that the record is
      // searched for.
      key << rct::rct2pk(src.outputs[k].second.dest);
      // Exactly one, for the real member as for the decoys: a key printed twice or left out would
      // stand apart from the rest.
      EXPECT_EQ(1u, count_of(key.str())) << (k == src.real_output ? "the real member " : "decoy ") << k;
    }
  }
  // The word itself must be missing too, since a label beside an index would give the spent member
  // away without repeating a key.
  EXPECT_EQ(0u, count_of("real")) << record;
}

TEST(construct_tx, additional_keys_given_when_none_are_needed_are_refused)
{
  wallet a;
  round_trip rt;
  rt.add_sources({5000});
  // One standard receiver and the change need no additional keys, so the one passed below makes
  // the counts disagree.
  std::vector<tx_destination_entry> dsts = {destination(3000, a.address()), destination(2000, rt.sender.address())};
  crypto::public_key unused;
  crypto::secret_key extra_key;
  crypto::generate_keys(unused, extra_key);
  rt.sources_after = rt.sources;
  // This form takes the transaction key from the caller instead of making one, so it must be
  // filled before the call.
  crypto::generate_keys(unused, rt.tx_key);
  log_catch log;
  EXPECT_FALSE(cryptonote::construct_tx_with_tx_key(rt.sender.keys(), rt.sender.subaddresses, rt.sources_after, dsts,
                                                    rt.sender.address(), {}, rt.tx, rt.tx_key, {extra_key}, true,
                                                    clsag_bp_plus, false, false));
  EXPECT_TRUE(saw(log, "Internal error creating additional public keys"));
}

TEST(construct_tx, invalid_destination_key_leaves_the_transaction_untouched)
{
  wallet a;
  round_trip rt;
  rt.add_sources({5000});
  // A marker value: had construction cleared or filled the transaction before it checked the
  // address, 77 would be gone.
  rt.tx.unlock_time = 77;
  account_public_address bad = a.address();
  memset(&bad.m_view_public_key, 0xFF, 32); // not a point
  log_catch log;
  EXPECT_FALSE(rt.build({destination(3000, bad)}));
  EXPECT_TRUE(saw(log, "Invalid destination address keys"));
  EXPECT_EQ(77u, rt.tx.unlock_time);
}
}  // namespace cryptonote_tx_utils_test
}
