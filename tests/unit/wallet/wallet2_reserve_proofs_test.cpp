// Reserve proofs against the loopback test node: which outputs a proof
// selects, what the check counts and asks of the daemon, and the proofs it
// refuses.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../common/log_records.h"
#include "common/base58.h"
#include "crypto/crypto.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_proofs.h"
#include "wallet/wallet_errors.h"
#include "wallet2_daemon_test_support.h"
#include "wallet2_proof_test_support.h"
#include "wallet_legacy_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_reserve_proofs_test
{
namespace
{
  using proof_test::coin;
  using proof_test::node_rig;
  using proof_test::thrown_text;
  using entries_t = std::vector<tools::wallet2::reserve_proof_entry>;
  using wallet_node_test::count_of;

  // The header is 14 characters long ("ReserveProofV2"), so decoding starts at index 14. The text
  // must be at least that long, as substr throws past the end. A failed decode marks the test as
  // failed but does not stop it, and whatever decode left in payload is returned.
  std::string payload_of(const std::string &proof)
  {
    std::string payload;
    EXPECT_TRUE(tools::base58::decode(proof.substr(14), payload));
    return payload;
  }

  // The reverse of payload_of: entries and keys are written out, base58-encoded and put behind the
  // header. Nothing is signed here, so a list that a test has altered goes out with the data its
  // entries already had.
  std::string proof_of(const entries_t &entries, const tools::proofs::reserve_proof_keys &keys,
                       const std::string &header = "ReserveProofV2")
  {
    std::string payload;
    EXPECT_TRUE(tools::proofs::write_reserve_proof_payload(entries, keys, payload));
    return header + tools::base58::encode(payload);
  }

  // A wallet opened on the node that has not talked to it yet: no keys of
  // its own are needed to check.
  std::unique_ptr<tools::wallet2> fresh_verifier(const node_rig &r)
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(wallet_node_test::node_nettype, 1, true));
    w->m_allow_mismatched_daemon_version = true;
    if (!w->init("http://127.0.0.1:" + r.node.port_text(), boost::none, "", 0, true,
                 larch::net_utils::ssl_support_t::disabled))
      throw std::runtime_error("wallet init failed");
    wallet_test::forget_default_daemon();
    return w;
  }

  // Dave, a wallet of the test's own, gets outputs of 5 and 2 coins at his
  // main address, 3 at subaddress (0, 1) and 4 in account 1, in one
  // transaction from alice.
  struct reserve_rig
  {
    // The order matters: dave's wallet must exist before the payment, because the payment is
    // addressed to his subaddresses, and he refreshes afterwards to find the outputs. The payments
    // come to 5 + 3 + 2 + 4 = 14 coins, and the inputs are chosen to cover 15 so that something is
    // left for the fee.
    reserve_rig()
    {
      alice = wallet_node_test::synced_fixture_wallet(r.node, "alice");
      bob = wallet_node_test::synced_fixture_wallet(r.node, "bob");
      crypto::public_key ignored;
      crypto::generate_keys(ignored, dave_key);
      dave = wallet_node_test::synced_wallet(r.node, dave_key);
      const std::vector<size_t> inputs = proof_test::covering(*alice, 15 * coin);
      // Read before the payment is sent, so it is the height of the next block, the one to hold
      // the payment. The moving-chain test pops back to this height.
      paid_height = r.client.height();
      proof_test::send(r, *alice, inputs,
                       {{dave->get_address(), false, 5 * coin},
                        {dave->get_subaddress({0, 1}), true, 3 * coin},
                        {dave->get_address(), false, 2 * coin},
                        {dave->get_subaddress({1, 0}), true, 4 * coin}},
                       bob->get_address());
      dave->refresh(true);
      bob->refresh(true);
      verifier = fresh_verifier(r);
    }

    // The amounts a proof lists, largest first, read through dave's key images.
    std::vector<uint64_t> amounts_in(const std::string &proof)
    {
      entries_t entries;
      tools::proofs::reserve_proof_keys keys;
      // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void and
      // this one returns a vector.
      EXPECT_TRUE(tools::proofs::read_reserve_proof_payload(payload_of(proof), entries, keys));
      std::vector<uint64_t> amounts;
      // Each key image leads to an index in dave's transfers and from there to the amount, in
      // whole coins. Both lookups use at(), so an entry that is not dave's throws instead of being
      // counted.
      for (const auto &e : entries)
        amounts.push_back(dave->m_transfers.at(dave->m_key_images.at(e.key_image)).amount() / coin);
      // Sorting through reverse iterators gives descending order, which lets the tests compare
      // lists whatever order the proof has.
      std::sort(amounts.rbegin(), amounts.rend());
      return amounts;
    }

    // Declared before the wallets, so it is destroyed after them and the node outlives the wallets
    // connected to it.
    node_rig r;
    std::unique_ptr<tools::wallet2> alice, bob, dave, verifier;
    crypto::secret_key dave_key;
    uint64_t paid_height = 0;
    // A default member initializer runs before the constructor's body, so these log settings
    // already hold while the wallets are synced and the payment is sent.
    common_test::log_records logs{"*:WARNING,wallet.wallet2:FATAL,net.http:FATAL",
                                  {"wallet.wallet2", "net.http", "default", "construct_tx", "cn"}};
  };

  // One rig serves the whole suite, so the tests share its node, chain and wallets. Between tests
  // only the node's request log is cleared; a test that changes a wallet's flags must put them
  // back itself, and one that moves the chain needs a rig of its own.
  class wallet2_reserve_proofs : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { rig = new reserve_rig(); }
    static void TearDownTestSuite() { delete rig; }
    void SetUp() override { rig->r.client.clear_log(); }

    static reserve_rig *rig;
  };
  reserve_rig *wallet2_reserve_proofs::rig = nullptr;
}

// Account 0 holds 5, 3 and 2 coins. If a single output covers the minimum, the smallest such
// output is proven: 4 gives {5} and 1 gives {2}. Otherwise outputs are taken from the largest down
// until the sum suffices: 7 gives 5 + 3 = 8, while 9 needs the 2 as well. The 4 coins of account 1
// stay out, or a minimum of 4 would pick them.
TEST_F(wallet2_reserve_proofs, minimum_selects_the_smallest_cover_else_the_largest_run)
{
  tools::wallet2 &dave = *rig->dave;
  struct case_t
  {
    uint64_t minimum;
    std::vector<uint64_t> proven;
  } cases[] = {
    {4, {5}}, {7, {5, 3}}, {5, {5}}, {3, {3}}, {1, {2}}, {6, {5, 3}}, {9, {5, 3, 2}}, {10, {5, 3, 2}},
  };
  for (const case_t &c : cases)
  {
    const std::string proof = dave.get_reserve_proof(std::make_pair(0u, c.minimum * coin), "reserves");
    EXPECT_EQ(proof.substr(0, 14), "ReserveProofV2");
    EXPECT_EQ(rig->amounts_in(proof), c.proven) << c.minimum;
    // Both start at 1, so the expected sum and the expected zero show that the check wrote them.
    uint64_t total = 1, spent = 1;
    EXPECT_TRUE(rig->verifier->check_reserve_proof(dave.get_address(), "reserves", proof, total, spent)) << c.minimum;
    uint64_t sum = 0;
    for (uint64_t a : c.proven)
      sum += a * coin;
    EXPECT_EQ(total, sum) << c.minimum;
    EXPECT_EQ(spent, 0u) << c.minimum;
    // The message differs by one letter. The proof is still well formed, so the result is false
    // and not an exception.
    EXPECT_FALSE(rig->verifier->check_reserve_proof(dave.get_address(), "reserve", proof, total, spent)) << c.minimum;
  }

  // Each account stands alone: account 0 holds 10 coins and account 1 holds 4, so 11 and 5 are
  // each one too many, although the wallet has 14 in total. A minimum of zero has its own error.
  struct refusal_t
  {
    uint32_t account;
    uint64_t minimum;
    const char *error;
  } refusals[] = {
    {0, 11 * coin, "Not enough balance in this account for the requested minimum reserve amount"},
    {1, 5 * coin, "Not enough balance in this account for the requested minimum reserve amount"},
    {0, 0, "Proved amount must be greater than 0"},
    {1, 0, "Proved amount must be greater than 0"},
  };
  for (const refusal_t &c : refusals)
    EXPECT_EQ(thrown_text([&] { dave.get_reserve_proof(std::make_pair(c.account, c.minimum), "m"); }), c.error);
}

TEST_F(wallet2_reserve_proofs, candidates_short_of_the_minimum_are_refused_without_reading_past_them)
{
  // A light wallet's balance is the server's figure: it may claim more than
  // the outputs held cover.
  tools::wallet2 &dave = *rig->dave;
  dave.m_light_wallet = true;
  // The claimed 100 coins let the request for 50 past a comparison with the balance, while the
  // outputs of account 0 add up to 10. The selection therefore runs out of candidates and has to
  // stop there with the ordinary error.
  dave.m_light_wallet_balance = 100 * coin;
  const std::string text = thrown_text([&] { dave.get_reserve_proof(std::make_pair(0u, 50 * coin), "m"); });
  // Dave is shared with the other tests, so both fields go back before the text is compared.
  dave.m_light_wallet = false;
  dave.m_light_wallet_balance = 0;
  EXPECT_EQ(text, "Not enough balance in this account for the requested minimum reserve amount");
}

TEST_F(wallet2_reserve_proofs, proof_of_all_accounts_lists_every_output_and_each_receiving_subaddress)
{
  tools::wallet2 &dave = *rig->dave;
  const std::string proof = dave.get_reserve_proof(boost::none, "everything");
  EXPECT_EQ(rig->amounts_in(proof), (std::vector<uint64_t>{5, 4, 3, 2}));
  entries_t entries;
  tools::proofs::reserve_proof_keys keys;
  ASSERT_TRUE(tools::proofs::read_reserve_proof_payload(payload_of(proof), entries, keys));
  // Four outputs but three keys, because the 5 and the 2 both arrived at the main address. With
  // the sizes equal and each expected key present, the proof holds no further key.
  std::vector<crypto::public_key> expected_keys{dave.get_address().m_spend_public_key,
                                                dave.get_subaddress({0, 1}).m_spend_public_key,
                                                dave.get_subaddress({1, 0}).m_spend_public_key};
  EXPECT_EQ(keys.size(), expected_keys.size());
  for (const crypto::public_key &k : expected_keys)
    EXPECT_EQ(keys.count(k), 1u);

  // A verifier that has not talked to the daemon yet: the version check,
  // then one call for every transaction and one for every key image.
  const std::unique_ptr<tools::wallet2> verifier = fresh_verifier(rig->r);
  // Cleared after the verifier is set up, so the paths compared below come from the check alone.
  rig->r.client.clear_log();
  uint64_t total = 0, spent = 0;
  EXPECT_TRUE(verifier->check_reserve_proof(dave.get_address(), "everything", proof, total, spent));
  EXPECT_EQ(total, 14 * coin);
  EXPECT_EQ(spent, 0u);
  EXPECT_EQ(rig->r.client.paths(), (std::vector<std::string>{"/json_rpc", "/gettransactions", "/is_key_image_spent"}));

  // Only the main address names the prover: another wallet's is refused,
  // a version-1 header checks the shared secrets under the old proof form.
  EXPECT_EQ(thrown_text([&] { verifier->check_reserve_proof(rig->bob->get_address(), "everything", proof, total, spent); }),
            "The given address isn't found in the proof");
  // Swapping the first 14 characters leaves the payload as it was, so it still parses and the
  // result is false instead of a parse error.
  EXPECT_FALSE(verifier->check_reserve_proof(dave.get_address(), "everything", "ReserveProofV1" + proof.substr(14),
                                             total, spent));
}

TEST_F(wallet2_reserve_proofs, malformed_proofs_are_refused_before_any_transaction_is_asked_for)
{
  tools::wallet2 &dave = *rig->dave;
  const std::string proof = dave.get_reserve_proof(boost::none, "m");
  entries_t entries;
  tools::proofs::reserve_proof_keys keys;
  ASSERT_TRUE(tools::proofs::read_reserve_proof_payload(payload_of(proof), entries, keys));
  ASSERT_EQ(entries.size(), 4u);

  // The copy gets a different txid, so it names another output and the repeated key image is the
  // only clash.
  entries_t same_key_image = entries;
  same_key_image.push_back(entries[1]);
  same_key_image.back().txid.data[0] ^= 1;
  // The reverse case: the output is repeated under a new key image. A random multiple of the base
  // point lies in the prime-order subgroup, so the key image itself gives no reason for refusal.
  entries_t same_output = entries;
  same_output.push_back(entries[2]);
  same_output.back().key_image = rct::rct2ki(rct::scalarmultBaseKey(rct::skGen()));
  // The identity belongs to the prime-order subgroup, so a subgroup test alone would let it
  // through.
  entries_t identity = entries;
  identity[3].key_image = rct::rct2ki(rct::identity());
  entries_t torsioned = entries;
  // The point of order 4 whose encoding is all zero bytes.
  memset(torsioned[0].key_image.data, 0, sizeof(torsioned[0].key_image.data));

  // The cases go from the outside in: header, encoding, payload length, then the entries. The
  // character "0" is not in the base58 alphabet, and it replaces one character at index 20, behind
  // the header, so the length stays the same.
  struct case_t
  {
    const char *what;
    std::string text;
    const char *error;
  } cases[] = {
    {"lower-case header", "reserveProofV2" + proof.substr(14), "Signature header check error"},
    {"version 3", "ReserveProofV3" + proof.substr(14), "Signature header check error"},
    {"short", "ReserveProof", "Signature header check error"},
    {"not base58", proof.substr(0, 20) + "0" + proof.substr(21), "Signature decoding error"},
    {"a trailing byte", "ReserveProofV2" + tools::base58::encode(payload_of(proof) + '\0'),
     "Failed to parse reserve proof signature data"},
    {"a byte short", "ReserveProofV2" + tools::base58::encode(payload_of(proof).substr(0, payload_of(proof).size() - 1)),
     "Failed to parse reserve proof signature data"},
    {"same key image twice", proof_of(same_key_image, keys), "Duplicate key image in reserve proof"},
    {"same output twice", proof_of(same_output, keys), "Duplicate output in reserve proof"},
    {"identity key image", proof_of(identity, keys), "Invalid key image in reserve proof"},
    {"key image off the subgroup", proof_of(torsioned, keys), "Invalid key image in reserve proof"},
  };
  // Allowing the deprecated formats must not change any of these refusals, so both rounds expect
  // the same texts.
  for (bool legacy : {false, true})
  {
    rig->verifier->load_deprecated_formats(legacy);
    for (const case_t &c : cases)
    {
      rig->r.client.clear_log();
      // A refusal must leave the caller's total alone, which the 7 shows afterwards.
      uint64_t total = 7, spent = 7;
      EXPECT_EQ(thrown_text([&] { rig->verifier->check_reserve_proof(dave.get_address(), "m", c.text, total, spent); }),
                c.error)
        << c.what << (legacy ? " (legacy on)" : "");
      EXPECT_EQ(count_of(rig->r.client.paths(), "/gettransactions"), 0u) << c.what;
      EXPECT_EQ(total, 7u);
    }
  }
  // The verifier is shared, so the setting is switched off again for the tests that follow.
  rig->verifier->load_deprecated_formats(false);
}

// The legacy payload is read only with the deprecated formats allowed.
TEST_F(wallet2_reserve_proofs, legacy_payload_checks_only_with_deprecated_formats_on)
{
  using namespace wallet_legacy_test;
  tools::wallet2 &dave = *rig->dave;
  const std::string proof = dave.get_reserve_proof(boost::none, "old");
  entries_t entries;
  tools::proofs::reserve_proof_keys keys;
  ASSERT_TRUE(tools::proofs::read_reserve_proof_payload(payload_of(proof), entries, keys));
  // The entries of a fresh proof are carried over unchanged into the legacy form. Their signatures
  // therefore still hold for the message "old", and only the serialization differs.
  std::vector<reserve_proof_form> forms(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    forms[i].e = entries[i];
  std::ostringstream out;
  {
    // The inner scope ends the archive before the stream's bytes are taken. Entries go first and
    // keys second, the order in which the reader expects them.
    portable_binary_oarchive ar(out, 0);
    const std::vector<reserve_proof_form> &const_forms = forms;
    ar << const_forms;
    ar << keys;
  }
  // The header is the same as for the current format, so it cannot tell the two payloads apart.
  const std::string legacy = "ReserveProofV2" + tools::base58::encode(out.str());

  uint64_t total = 0, spent = 0;
  rig->verifier->load_deprecated_formats(false);
  EXPECT_EQ(thrown_text([&] { rig->verifier->check_reserve_proof(dave.get_address(), "old", legacy, total, spent); }),
            "Failed to parse reserve proof signature data");
  rig->verifier->load_deprecated_formats(true);
  EXPECT_TRUE(rig->verifier->check_reserve_proof(dave.get_address(), "old", legacy, total, spent));
  EXPECT_EQ(total, 14 * coin);
  rig->verifier->load_deprecated_formats(false);

  // The legacy reader turns every failure into a refusal.
  const std::string bytes = out.str();
  // Cuts at nothing, one byte, half and all but the last byte. An exception escaping from the
  // reader would fail the test, as false is the expected answer.
  for (size_t cut : {size_t(0), size_t(1), bytes.size() / 2, bytes.size() - 1})
  {
    entries_t e;
    tools::proofs::reserve_proof_keys k;
    EXPECT_FALSE(tools::proofs::read_legacy_reserve_proof_payload(bytes.substr(0, cut), e, k)) << cut;
  }
}

// Its own node: the chain moves on under the proof.
TEST(wallet2_reserve_proofs_on_a_moving_chain, spend_counts_as_spent_and_a_pool_output_is_refused)
{
  // Mining, spending and popping blocks would spoil the suite's shared rig, so this test builds
  // its own.
  reserve_rig rig;
  tools::wallet2 &dave = *rig.dave;
  // Made before the spend, so the same proof is checked against three coins that have since moved.
  const std::string proof = dave.get_reserve_proof(boost::none, "m");

  // Dave spends the 3 coins once they are old enough.
  rig.r.client.mine(10, proof_test::address_text(rig.bob->get_address()));
  dave.refresh(true);
  // The size of the list stands for "not found", and the assertion below catches it before it is
  // used as an index.
  size_t three = dave.m_transfers.size();
  for (size_t i = 0; i < dave.m_transfers.size(); ++i)
    if (dave.m_transfers[i].amount() == 3 * coin)
      three = i;
  ASSERT_LT(three, dave.m_transfers.size());
  proof_test::send(rig.r, dave, {three}, {{rig.alice->get_address(), false, 1 * coin}}, rig.bob->get_address());

  uint64_t total = 0, spent = 0;
  EXPECT_TRUE(rig.verifier->check_reserve_proof(dave.get_address(), "m", proof, total, spent));
  // The total still includes the spent output: of the 14 coins proven, 3 are reported as spent,
  // leaving 11. The whole output counts, although only 1 coin of it was paid to alice.
  EXPECT_EQ(total, 14 * coin);
  EXPECT_EQ(spent, 3 * coin);

  // Back to the pool with the blocks above it.
  rig.r.client.pop(rig.r.client.height() - rig.paid_height);
  // The number popped is the current height less paid_height. With a payment in block 200 and a
  // height of 212, 12 blocks go, numbers 200 to 211, and the payment's own block is among them.
  // The proof's transaction is then known but not in a block, which is an error and not a false
  // result.
  EXPECT_EQ(thrown_text([&] { rig.verifier->check_reserve_proof(dave.get_address(), "m", proof, total, spent); }),
            "Tx is unconfirmed");
}

}  // namespace wallet2_reserve_proofs_test
