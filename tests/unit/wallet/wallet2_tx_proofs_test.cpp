// Payment proofs: the sender's outbound and the recipient's inbound proof of
// built transactions, what a checker accepts, refuses and counts, and the
// proofs of transactions the loopback test node holds, mined or pooled.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/base58.h"
#include "crypto/crypto-ops.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_proofs_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_tx_proofs_test
{
namespace
{
  using proofs_test::built_tx;
  using proofs_test::error_of;
  using tx_test::destination;

  // CryptoNote base58 turns each full 8-byte block into 11 characters, so a 32-byte key takes 4 *
  // 11 = 44 and a 64-byte signature 8 * 11 = 88. A proof is its header followed by pairs of 132
  // characters, and the offsets below rest on that.
  constexpr size_t key_len = 44, sig_len = 88, pair_len = key_len + sig_len;

  // The shared secret of pair `i` of a proof with a header of `header_len`.
  crypto::public_key shared_secret_of(const std::string &proof, size_t header_len, size_t i)
  {
    std::string bytes;
    EXPECT_TRUE(tools::base58::decode(proof.substr(header_len + i * pair_len, key_len), bytes));
    // D starts as zeros, so a text that does not decode to exactly 32 bytes yields the zero key
    // and fails the caller's comparison, with no copy past the end of `bytes`.
    crypto::public_key D{};
    if (bytes.size() == sizeof(D))
      memcpy(&D, bytes.data(), sizeof(D));
    return D;
  }

  // A version-1 signature, made here as the older checkers knew it: the
  // challenge hashes only the message, D and the commitments X = k·G and
  // Y = k·A, not R, A or B.
  crypto::signature v1_signature(const crypto::hash &prefix_hash, const crypto::public_key &A,
                                 const crypto::public_key &D, const crypto::secret_key &secret)
  {
    // The nonce must be fresh for each signature: two signatures with the same k and different
    // challenges would reveal the secret.
    const rct::key k = rct::skGen();
    // Four 32-byte items, 4 * 32 = 128, in a fixed order. Another order or a gap would give a
    // different hash, and the checker would not reach the same challenge.
    unsigned char buf[128];
    memcpy(buf, prefix_hash.data, 32);
    memcpy(buf + 32, D.data, 32);
    memcpy(buf + 64, rct::scalarmultBaseKey(k).bytes, 32);
    memcpy(buf + 96, rct::scalarmultKey(rct::pk2rct(A), k).bytes, 32);
    crypto::signature sig;
    crypto::hash_to_scalar(buf, sizeof(buf), sig.c);
    // sc_mulsub leaves k - c * secret in r. A checker that knows R = secret·G can then rebuild X
    // as r·G + c·R, and Y as r·A + c·D, without the secret.
    sc_mulsub(sig.r.data, sig.c.data, reinterpret_cast<const unsigned char *>(secret.data), k.bytes);
    return sig;
  }

  // Encodes an object's bytes as they lie in memory, which suits the plain key and signature
  // structs passed here and gives texts of key_len and sig_len.
  std::string base58_of(const void *data, size_t size)
  {
    return tools::base58::encode(std::string(static_cast<const char *>(data), size));
  }

  // The proof with the signatures of the pairs not in `kept` replaced by
  // the signature of the first kept pair: well formed, but wrong for them.
  std::string keep_only_pairs(std::string proof, size_t header_len, const std::vector<size_t> &kept)
  {
    // For a header of 10 and a proof of 406 characters this is 396 / 132 = 3 pairs. `kept` must
    // not be empty, since its first entry names the signature to copy.
    const size_t pairs = (proof.size() - header_len) / pair_len;
    const std::string good_sig = proof.substr(header_len + kept.front() * pair_len + key_len, sig_len);
    // A replacement is as long as the text it covers, so the offsets of later pairs still hold and
    // neither the size nor the decoding gives the change away.
    for (size_t i = 0; i < pairs; ++i)
      if (std::find(kept.begin(), kept.end(), i) == kept.end())
        proof.replace(header_len + i * pair_len + key_len, sig_len, good_sig);
    return proof;
  }
}

// The sender's wallet makes outbound proofs from the transaction keys and the recipient's wallet
// makes inbound ones. The table then runs them, intact and damaged, through a single checker.
TEST(wallet2_tx_proofs, proofs_of_built_transactions_check_and_count_what_the_address_received)
{
  tx_test::wallet sender, recipient;
  const cryptonote::account_public_address sub = recipient.subaddress(1, 1);
  const std::unique_ptr<tools::wallet2> ws = proofs_test::wallet_of(sender);
  const std::unique_ptr<tools::wallet2> wr = proofs_test::wallet_of(recipient);

  // Two outputs, one to a subaddress and one to a main address: two
  // additional keys.
  const built_tx two = proofs_test::build_tx(sender, {destination(1000, sub, true), destination(400, recipient.address())}, true);
  // The same payments built a second time. The proof of `two` must fail against it, which shows
  // that a proof is tied to its transaction and not just to an address and an amount.
  const built_tx other = proofs_test::build_tx(sender, {destination(1000, sub, true), destination(400, recipient.address())}, true);
  ASSERT_EQ(two.additional_tx_keys.size(), 2u);

  const std::string out = ws->get_tx_proof(two.tx, two.tx_key, two.additional_tx_keys, sub, true, "msg");
  EXPECT_EQ(out.substr(0, 10), "OutProofV2");
  // The header's 10 characters plus 3 * 132: one pair for the main transaction key and one for
  // each of the two additional keys.
  EXPECT_EQ(out.size(), 406u);
  // The recipient proves its own subaddress inbound, keys or not.
  const std::string in_sub = wr->get_tx_proof(two.tx, two.tx_key, two.additional_tx_keys, sub, true, "msg");
  EXPECT_EQ(in_sub.substr(0, 9), "InProofV2");
  EXPECT_EQ(in_sub.size(), 9u + 3 * pair_len);
  const std::string in_main =
      wr->get_tx_proof(two.tx, two.tx_key, two.additional_tx_keys, recipient.address(), false, "msg");

  // 405 characters no longer make a header and whole pairs, so the size is refused before anything
  // is decoded.
  std::string short_by_one = out;
  short_by_one.pop_back();
  std::string bad_digit = out;
  // Index 59 lies in the signature of pair 0. The base58 alphabet has no '0', and the length is
  // unchanged, so the size check passes and the decoding is what fails.
  bad_digit[10 + key_len + 5] = '0';
  std::string as_v1 = out;
  // Index 9 is the version digit of the header. The pairs stay as they were, so the row fails
  // because the version 1 challenge is computed differently.
  as_v1[9] = '1';

  // Only the second public-key field pays the recipient.
  built_tx second_field = proofs_test::build_tx(sender, {destination(700, recipient.address())}, false);
  // Read before the extra field goes in front, because the helper returns the first public-key
  // field, which would then be the random one.
  const crypto::public_key builder_key = cryptonote::get_tx_pub_key_from_extra(second_field.tx);
  proofs_test::prepend_pub_key_field(second_field.tx, proofs_test::random_point());
  const std::string in_second = wr->get_tx_proof(second_field.tx, {}, {}, recipient.address(), false, "m");
  // The recipient reaches the shared secret from its own side, as view secret times transaction
  // key. A match with pair 0 shows that the proof used the field that pays and skipped the random
  // one.
  const rct::key expected_D =
      rct::scalarmultKey(rct::pk2rct(builder_key), rct::sk2rct(recipient.keys().m_view_secret_key));
  EXPECT_EQ(shared_secret_of(in_second, 9, 0), rct::rct2pk(expected_D));

  // An outbound proof reaches past a zero first field.
  built_tx zero_field = proofs_test::build_tx(sender, {destination(600, recipient.address())}, false);
  proofs_test::prepend_pub_key_field(zero_field.tx, crypto::null_pkey);
  const std::string out_zero = ws->get_tx_proof(zero_field.tx, zero_field.tx_key, {}, recipient.address(), false, "m");

  // An outbound proof of one pair signed as version 1.
  const built_tx one = proofs_test::build_tx(sender, {destination(800, recipient.address())}, false);
  // The signed hash covers the 32 bytes of the transaction id followed by the message text, which
  // binds a proof to both.
  std::string message_and_id(reinterpret_cast<const char *>(one.txid().data), 32);
  message_and_id += "v1";
  const crypto::hash v1_prefix = crypto::cn_fast_hash(message_and_id.data(), message_and_id.size());
  const crypto::public_key v1_D =
      rct::rct2pk(rct::scalarmultKey(rct::pk2rct(recipient.address().m_view_public_key), rct::sk2rct(one.tx_key)));
  const crypto::signature v1_sig = v1_signature(v1_prefix, recipient.address().m_view_public_key, v1_D, one.tx_key);
  // Kept without a header, so the table can put either version's header before the same pair.
  const std::string v1_pair = base58_of(&v1_D, sizeof(v1_D)) + base58_of(&v1_sig, sizeof(v1_sig));

  // Outputs 0 and 1 to the subaddress, each opened by its own additional key.
  const built_tx three = proofs_test::build_tx(
      sender, {destination(100, sub, true), destination(200, sub, true), destination(50, recipient.address())}, true);
  // Four pairs: pair 0 for the main key, pairs 1 to 3 for the additional keys of outputs 0 to 2.
  // Pair 1 therefore opens the 100, pair 2 the 200, and both together count 300.
  const std::string out_three = ws->get_tx_proof(three.tx, three.tx_key, three.additional_tx_keys, sub, true, "");

  // The last row takes two steps: keep_only_pairs leaves pair 0 with its own good signature, so
  // that one is then overwritten with a signature from `out`, which belongs to another
  // transaction.
  struct case_t
  {
    const char *what;
    std::string proof;
    // A reference, so the built transactions above must outlive the table.
    const built_tx &b;
    cryptonote::account_public_address address;
    bool is_subaddress;
    std::string message;
    std::string error; // empty: no throw
    bool good;
    uint64_t received;
  } cases[] = {
      {"outbound", out, two, sub, true, "msg", "", true, 1000},
      {"outbound, another message", out, two, sub, true, "msg2", "", false, 0},
      {"outbound, another address", out, two, proofs_test::random_address(), true, "msg", "", false, 0},
      {"outbound, another transaction", out, other, sub, true, "msg", "", false, 0},
      {"outbound read as version 1", as_v1, two, sub, true, "msg", "", false, 0},
      {"version 1", "OutProofV1" + v1_pair, one, recipient.address(), false, "v1", "", true, 800},
      {"version 1 read as version 2", "OutProofV2" + v1_pair, one, recipient.address(), false, "v1", "", false, 0},
      {"a character less", short_by_one, two, sub, true, "msg", "Wrong signature size", false, 0},
      {"a digit outside the alphabet", bad_digit, two, sub, true, "msg", "Signature decoding error", false, 0},
      {"inbound to the subaddress", in_sub, two, sub, true, "msg", "", true, 1000},
      {"inbound to the main address", in_main, two, recipient.address(), false, "msg", "", true, 400},
      {"inbound through the second field", in_second, second_field, recipient.address(), false, "m", "", true, 700},
      {"outbound past a zero field", out_zero, zero_field, recipient.address(), false, "m", "", true, 600},
      {"every pair good", out_three, three, sub, true, "", "", true, 300},
      {"only pair 1 good", keep_only_pairs(out_three, 10, {1}), three, sub, true, "", "", true, 100},
      {"only pair 2 good", keep_only_pairs(out_three, 10, {2}), three, sub, true, "", "", true, 200},
      {"no pair good", keep_only_pairs(out_three, 10, {0}).replace(10 + key_len, sig_len, out.substr(10 + key_len, sig_len)),
       three, sub, true, "", "", false, 0},
  };
  for (const case_t &c : cases)
  {
    // 12345 is no amount of the table, so an output that was not written also shows in the rows
    // that succeed.
    uint64_t received = 12345;
    bool good = false;
    // The sender's wallet checks the recipient's inbound proofs too. It is handed no key of the
    // recipient, so the proof and the address have to be enough.
    const std::string error = error_of([&] {
      good = ws->check_tx_proof(c.b.tx, c.address, c.is_subaddress, c.message, c.proof, received);
    });
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.what;
    EXPECT_EQ(good, c.good) << c.what;
    // A false answer leaves the amount as it was.
    EXPECT_EQ(received, c.good ? c.received : 12345u) << c.what;
  }

  // Nothing to prove for an address the transaction did not pay.
  EXPECT_EQ(error_of([&] {
              ws->get_tx_proof(two.tx, two.tx_key, two.additional_tx_keys, proofs_test::random_address(), false, "");
            }),
            "No funds received in this tx.");
}

TEST(wallet2_tx_proofs, proofs_by_id_of_a_mined_and_a_pooled_payment)
{
  wallet_node_test::fixture_node f;
  // Looks for the first fixture wallet that has both a mined transfer and a pooled payment, runs
  // both cases on it and stops.
  for (const char *name : wallet_node_test::fixture_wallet_names)
  {
    std::unique_ptr<tools::wallet2> w = wallet_node_test::synced_fixture_wallet(f.node, name);
    const tools::wallet2::transfer_details *paid = proofs_test::first_transfer_output(*w);
    if (!paid || w->m_unconfirmed_payments.empty())
      continue;
    const tools::wallet2::transfer_details &td = *paid;
    const tools::wallet2::payment_details &pd = w->m_unconfirmed_payments.begin()->second.m_pd;
    // A proof speaks for an address and not for one output, so the outputs of the same transaction
    // to the same index are summed: 3 and 4 to one subaddress must be reported as 7.
    uint64_t mined_amount = 0;
    for (const auto &t : w->m_transfers)
      if (t.m_txid == td.m_txid && t.m_subaddr_index == td.m_subaddr_index)
        mined_amount += t.amount();
    uint64_t pool_amount = 0;
    for (const auto &p : w->m_unconfirmed_payments)
      if (p.second.m_pd.m_tx_hash == pd.m_tx_hash && p.second.m_pd.m_subaddr_index == pd.m_subaddr_index)
        pool_amount += p.second.m_pd.m_amount;
    // Confirmations are the node's height less the height of the transaction's block: at height
    // 100, a block at 97 gives 3.
    const uint64_t height = f.client.height();

    struct case_t
    {
      const char *what;
      crypto::hash txid;
      cryptonote::subaddress_index index;
      uint64_t received;
      bool in_pool;
      uint64_t confirmations;
    } cases[] = {
        {"mined", td.m_txid, td.m_subaddr_index, mined_amount, false, height - td.m_block_height},
        {"in the pool", pd.m_tx_hash, pd.m_subaddr_index, pool_amount, true, 0},
    };
    for (const case_t &c : cases)
    {
      const cryptonote::account_public_address address = w->get_subaddress(c.index);
      // Index 0,0 is the main address; anything else is a subaddress.
      const bool is_sub = c.index.major != 0 || c.index.minor != 0;
      // Cleared for each case, so the count below covers just one proof and one check, two fetches
      // together.
      f.client.clear_log();
      const std::string proof = w->get_tx_proof(c.txid, address, is_sub, "by id");
      EXPECT_EQ(proof.substr(0, 9), "InProofV2") << c.what;
      uint64_t received = 0, confirmations = 99;
      // Starts as the opposite of what is expected, so a check that never writes it fails.
      bool in_pool = !c.in_pool;
      EXPECT_TRUE(w->check_tx_proof(c.txid, address, is_sub, "by id", proof, received, in_pool, confirmations))
          << c.what;
      EXPECT_EQ(received, c.received) << c.what;
      EXPECT_EQ(in_pool, c.in_pool) << c.what;
      EXPECT_EQ(confirmations, c.confirmations) << c.what;
      EXPECT_EQ(f.client.calls_to("/gettransactions"), 2u) << c.what;
    }

    // A stranger's address needs the transaction's key, which this wallet
    // never had.
    EXPECT_EQ(error_of([&] { w->get_tx_proof(td.m_txid, proofs_test::random_address(), false, ""); }),
              "Tx secret key wasn't found in the wallet file.");
    return;
  }
  // Reached when no wallet qualified; without it the test would pass having checked nothing.
  FAIL() << "no fixture wallet has a transfer on the chain and a payment in the pool";
}

}  // namespace wallet2_tx_proofs_test
