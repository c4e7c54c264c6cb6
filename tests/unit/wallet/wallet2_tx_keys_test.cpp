// Transaction keys: kept ones given without asking the daemon, keys rebuilt
// by a cold-signing device, keys from elsewhere held against the chain's
// public keys, and what a key shows an address received, against the
// loopback test node and against a daemon that serves built transactions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../device/cold_test_device.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_proofs_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_tx_keys_test
{
namespace
{
  using proofs_test::error_of;
  using proofs_test::random_secret;
  using wallet_node_test::fixture_node;

  // A fixture wallet paid by a transfer on the chain and by one in the pool;
  // the fixture's pool pays one of them.
  std::unique_ptr<tools::wallet2> wallet_paid_in_pool(fixture_node &f)
  {
    // Wallets are tried in fixture order and the first that qualifies is handed over. When none
    // does the result is null, so a caller has to test it before use.
    for (const char *name : wallet_node_test::fixture_wallet_names)
    {
      auto w = wallet_node_test::synced_fixture_wallet(f.node, name);
      // Both halves are needed: the caller takes the first entry of m_unconfirmed_payments and
      // dereferences first_transfer_output, so a wallet with only one of the two would break it.
      if (!w->m_unconfirmed_payments.empty() && proofs_test::first_transfer_output(*w))
        return w;
    }
    return nullptr;
  }
}

// Each row sets up the wallet's kept keys, device string and device, then calls get_tx_key and
// checks the result, both outputs and the number of requests to the node.
TEST(wallet2_tx_keys, get_tx_key_from_the_store_or_a_cold_device)
{
  fixture_node f;
  std::unique_ptr<tools::wallet2> w = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  ASSERT_FALSE(w->m_transfers.empty());
  const crypto::hash txid = w->m_transfers.front().m_txid;
  // Worked out locally from the scanned transaction, so it is an independent value to hold against
  // the hash the device is given, whether that came with its string or from the chain.
  const crypto::hash prefix_hash = cryptonote::get_transaction_prefix_hash(w->m_transfers.front().m_tx);
  const crypto::secret_key view = w->m_account.get_keys().m_view_secret_key;
  // The first key plays the transaction key and the other two the additional keys, the order in
  // which make_aux takes them as well.
  const std::vector<crypto::secret_key> keys = {random_secret(), random_secret(), random_secret()};
  const std::vector<crypto::secret_key> additional(keys.begin() + 1, keys.end());

  device_test::cold_test_device recovering(random_secret(), true);
  device_test::cold_test_device declining(random_secret(), false);
  // Held so that it can be put back at the end. The test devices are declared after the wallet and
  // so destroyed before it, and the wallet must not be left with one of them.
  hw::device &software = w->m_account.get_device();

  // A kept key wins, a zero kept key counts as none, and only then does the device's string
  // matter. The one row expecting a fetch has a string without the prefix hash on a device that
  // can recover; the declining device gets the same kind of string and expects no request at all.
  struct case_t
  {
    const char *what;
    hw::device *dev;
    bool stored;         // the store holds `keys`
    bool stored_zero;    // the store holds an all-zero key
    const char *aux;     // "": none; "bare": without the prefix hash; "hash": with it; "zero": a zero first key
    bool found;
    size_t fetches;      // "/gettransactions" requests
  } cases[] = {
      {"kept keys", &software, true, false, "", true, 0},
      {"kept keys win over the device", &recovering, true, false, "bare", true, 0},
      {"a zero kept key on the software device", &software, false, true, "bare", false, 0},
      {"no key on the software device", &software, false, false, "bare", false, 0},
      {"device without its string", &recovering, false, false, "", false, 0},
      {"device that cannot recover", &declining, false, false, "bare", false, 0},
      {"device fills the prefix hash from the chain", &recovering, false, true, "bare", true, 1},
      {"device keeps the prefix hash", &recovering, false, false, "hash", true, 0},
      {"device rebuilds a zero first key", &recovering, false, false, "zero", false, 0},
  };
  for (const case_t &c : cases)
  {
    // The rows share one wallet and one txid, so keys left by an earlier row would answer a later
    // lookup before the device was reached.
    w->m_tx_keys.clear();
    w->m_additional_tx_keys.clear();
    w->m_tx_device.clear();
    w->m_account.set_device(*c.dev);
    if (c.stored)
    {
      w->m_tx_keys[txid] = keys[0];
      w->m_additional_tx_keys[txid] = additional;
    }
    if (c.stored_zero)
      w->m_tx_keys[txid] = crypto::secret_key();
    const std::string aux = c.aux;
    // The string comes from the recovering device even in the declining device's row, so that row
    // fails over the device and not for want of a string.
    if (aux == "bare" || aux == "hash")
      w->m_tx_device[txid] = recovering.make_aux(keys, view, prefix_hash, aux == "hash");
    // The prefix hash is included here, so nothing needs fetching and the refusal comes from the
    // zero first key alone.
    if (aux == "zero")
      w->m_tx_device[txid] = recovering.make_aux({crypto::secret_key(), keys[1]}, view, prefix_hash, true);
    // Both records are reset for each row: an old hash could pass the check below for a device
    // that was never asked, and old requests would add to the fetch count.
    recovering.last_prefix_hash.clear();
    f.client.clear_log();

    // The outputs start with junk. On success both must be overwritten, and on failure the vector
    // must come back empty, which an untouched one would not.
    crypto::secret_key tx_key = random_secret();
    std::vector<crypto::secret_key> got = {random_secret()};
    EXPECT_EQ(w->get_tx_key(txid, tx_key, got), c.found) << c.what;
    if (c.found)
    {
      EXPECT_EQ(tx_key, keys[0]) << c.what;
      EXPECT_EQ(got, additional) << c.what;
    }
    else
    {
      EXPECT_TRUE(got.empty()) << c.what;
    }
    EXPECT_EQ(f.client.calls_to("/gettransactions"), c.fetches) << c.what;
    // Limited to rows where the device itself produced the keys; with kept keys it is not
    // consulted and its record stays empty.
    if (c.dev == &recovering && c.found && !c.stored)
    {
      EXPECT_EQ(recovering.last_prefix_hash, std::string(reinterpret_cast<const char *>(prefix_hash.data), 32))
          << c.what;
    }
  }
  w->m_account.set_device(software);
}

// Every row goes through one wallet in order, so the kept keys build up from row to row and each
// refusal is checked against what the earlier rows left.
TEST(wallet2_tx_keys, set_tx_key_holds_the_keys_against_the_chains_public_keys)
{
  tx_test::wallet sender, recipient;
  const cryptonote::account_public_address sub = recipient.subaddress(1, 1);

  proofs_test::built_tx plain = proofs_test::build_tx(sender, {tx_test::destination(1000, recipient.address())}, false);
  proofs_test::built_tx second_field = proofs_test::build_tx(sender, {tx_test::destination(1000, recipient.address())}, false);
  // The random point goes in front, which makes the transaction's own public key the second field.
  // A check that stopped at the first field would refuse the right key.
  proofs_test::prepend_pub_key_field(second_field.tx, proofs_test::random_point());
  // A lone subaddress recipient: R = r·D.
  proofs_test::built_tx to_sub = proofs_test::build_tx(sender, {tx_test::destination(1000, sub, true)}, false);
  proofs_test::built_tx additional = proofs_test::build_tx(
      sender, {tx_test::destination(1000, sub, true), tx_test::destination(500, recipient.address())}, true);
  // The count rows rest on this: one key against two is refused, two against two are taken.
  ASSERT_EQ(cryptonote::get_additional_tx_pub_keys_from_extra(additional.tx).size(), 2u);

  std::vector<cryptonote::transaction> served = {plain.tx, second_field.tx, to_sub.tx, additional.tx};
  // The wallet's daemon is given a pointer to the vector, so the vector is declared first and
  // outlives it.
  proofs_test::served_wallet s(sender, &served);

  const std::string disagree = "Given tx secret key doesn't agree with the tx public key in the blockchain";
  const std::string count = "The number of additional tx secret keys doesn't agree with the number of additional "
                            "tx public keys in the blockchain";
  const std::vector<crypto::secret_key> one_more = {additional.additional_tx_keys[0]};
  // For the lone subaddress recipient the chain holds r·D, which r·G does not match. The same key
  // is therefore refused until the row also names the subaddress D.
  struct case_t
  {
    const char *what;
    const proofs_test::built_tx &b;
    crypto::secret_key key;
    std::vector<crypto::secret_key> additional;
    boost::optional<cryptonote::account_public_address> single_destination_subaddress;
    std::string error;
  } cases[] = {
      {"the key of the only field", plain, plain.tx_key, {}, boost::none, ""},
      {"another key", plain, random_secret(), {}, boost::none, disagree},
      {"the key of the second field", second_field, second_field.tx_key, {}, boost::none, ""},
      {"r·D without the subaddress", to_sub, to_sub.tx_key, {}, boost::none, disagree},
      {"r·D with the subaddress", to_sub, to_sub.tx_key, {}, sub, ""},
      {"one additional key for two", additional, additional.tx_key, one_more, boost::none, count},
      {"both additional keys", additional, additional.tx_key, additional.additional_tx_keys, boost::none, ""},
      // The additional keys are counted, not compared: a second call with
      // others replaces the first.
      {"other additional keys", additional, additional.tx_key, {random_secret(), random_secret()}, boost::none, ""},
  };
  for (const case_t &c : cases)
  {
    const crypto::hash txid = c.b.txid();
    // Copies, not references: a refused call must leave both maps exactly as they were, including
    // keys set by earlier rows.
    const auto kept = s.w->m_tx_keys;
    const auto kept_additional = s.w->m_additional_tx_keys;
    const size_t requests = s.state->taken().size();
    const std::string error = error_of([&] {
      s.w->set_tx_key(txid, c.key, c.additional, c.single_destination_subaddress);
    });
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.what;
    // One request for each call, refused or not, since the public keys to compare with come from
    // the daemon.
    EXPECT_EQ(s.state->taken().size(), requests + 1) << c.what;
    if (c.error.empty())
    {
      EXPECT_EQ(s.w->m_tx_keys.at(txid), c.key) << c.what;
      EXPECT_EQ(s.w->m_additional_tx_keys.at(txid), c.additional) << c.what;
    }
    else
    {
      EXPECT_EQ(s.w->m_tx_keys, kept) << c.what;
      EXPECT_EQ(s.w->m_additional_tx_keys, kept_additional) << c.what;
    }
  }
}

TEST(wallet2_tx_keys, check_tx_key_reports_received_pool_and_confirmations)
{
  fixture_node f;
  std::unique_ptr<tools::wallet2> w = wallet_paid_in_pool(f);
  ASSERT_TRUE(w) << "no fixture wallet has a transfer on the chain and a payment in the pool";
  // The rig points the wallet at the node without the start-up that marks it
  // ready for the connection check.
  w->m_is_initialized = true;
  // Safe to take the first entry because wallet_paid_in_pool returns only a wallet whose pool
  // payments are not empty.
  const crypto::hash pool_txid = w->m_unconfirmed_payments.begin()->second.m_pd.m_tx_hash;
  const tools::wallet2::transfer_details &td = *proofs_test::first_transfer_output(*w);
  const uint64_t height = f.client.height();
  // Keeps the unsigned subtraction in the rows below from wrapping and makes the expected count at
  // least one: a height of 100 and a block at 97 give 3.
  ASSERT_LT(td.m_block_height, height);
  const cryptonote::account_public_address stranger = proofs_test::random_address();

  // The RPC version packs the major number above the low 16 bits and the minor number into them,
  // so 3.12 is 196620. Both mined rows expect the same count, so the version must not change the
  // answer.
  struct case_t
  {
    const char *what;
    crypto::hash txid;
    uint32_t rpc_version;
    bool in_pool;
    uint64_t confirmations;
  } cases[] = {
      {"in the pool", pool_txid, (3u << 16) | 12u, true, 0},
      {"mined, RPC 3.12", td.m_txid, (3u << 16) | 12u, false, height - td.m_block_height},
      {"mined, RPC 3.6", td.m_txid, (3u << 16) | 6u, false, height - td.m_block_height},
  };
  for (const case_t &c : cases)
  {
    w->m_rpc_version = c.rpc_version;
    // Each output starts at a value the row does not expect, in_pool as the opposite, so a call
    // that left one unset would fail.
    uint64_t received = 1, confirmations = 99;
    bool in_pool = !c.in_pool;
    // A stranger's address with a key that is not the transaction's.
    w->check_tx_key(c.txid, random_secret(), {}, stranger, received, in_pool, confirmations);
    // Nothing received is a valid answer, not an error: the pool state and confirmations are still
    // reported.
    EXPECT_EQ(received, 0u) << c.what;
    EXPECT_EQ(in_pool, c.in_pool) << c.what;
    EXPECT_EQ(confirmations, c.confirmations) << c.what;
  }

  // One additional key more than the transaction has outputs.
  const std::vector<crypto::secret_key> too_many(td.m_tx.vout.size() + 1, random_secret());
  uint64_t received = 0, confirmations = 0;
  bool in_pool = false;
  // The vector holds one key more than there are outputs, for example three for two outputs, and
  // the call must throw instead of matching the surplus key to an output that does not exist.
  EXPECT_EQ(error_of([&] { w->check_tx_key(td.m_txid, random_secret(), too_many, stranger, received, in_pool, confirmations); }),
            "The size of additional derivations is wrong");
}

TEST(wallet2_tx_keys, check_tx_key_helper_finds_the_outputs_each_derivation_opens)
{
  tx_test::wallet sender, recipient;
  const cryptonote::account_public_address sub = recipient.subaddress(1, 2);
  // Output 0 to the subaddress (additional key 0), output 1 to the main
  // address (the main key), output 2 to the subaddress again (additional key 2).
  proofs_test::built_tx b = proofs_test::build_tx(
      sender,
      {tx_test::destination(1000, sub, true), tx_test::destination(500, recipient.address()),
       tx_test::destination(250, sub, true)},
      true);
  // The wallet is the sender's, which shows that the sum depends on the derivations and address
  // passed in, not on what the wallet itself can receive.
  const std::unique_ptr<tools::wallet2> w = proofs_test::wallet_of(sender);

  // Combines the address's view public key with the transaction secret, which is the sender's way
  // to the shared secret. EXPECT is used because ASSERT cannot return from a lambda that yields a
  // value.
  const auto derivation = [](const cryptonote::account_public_address &a, const crypto::secret_key &r) {
    crypto::key_derivation d;
    EXPECT_TRUE(crypto::generate_key_derivation(a.m_view_public_key, r, d));
    return d;
  };
  // One derivation for each additional key, in output order, as the helper pairs them with outputs
  // by index. The middle one opens nothing, because output 1 pays the main address.
  std::vector<crypto::key_derivation> to_sub;
  for (const crypto::secret_key &r : b.additional_tx_keys)
    to_sub.push_back(derivation(sub, r));
  const crypto::key_derivation none{};

  // With all three derivations the subaddress gets 1000 + 250 = 1250; with the first replaced by a
  // zero one, only output 2 is left and the sum is 250. The stranger gets 0 even with working
  // derivations, as the address's spend key also goes into an output key.
  struct case_t
  {
    const char *what;
    cryptonote::account_public_address address;
    crypto::key_derivation main;
    std::vector<crypto::key_derivation> additional;
    uint64_t received;
  } cases[] = {
      {"main address, main key", recipient.address(), derivation(recipient.address(), b.tx_key), {}, 500},
      {"subaddress, additional keys", sub, none, to_sub, 1250},
      {"subaddress, additional key 0 alone", sub, none, {to_sub[0]}, 1000},
      {"subaddress, zero derivations skipped", sub, none, {none, to_sub[1], to_sub[2]}, 250},
      {"a stranger", proofs_test::random_address(), derivation(recipient.address(), b.tx_key), to_sub, 0},
  };
  for (const case_t &c : cases)
  {
    // A non-zero start shows that the helper sets the sum afresh: adding to it would give 507 in
    // the first row instead of 500.
    uint64_t received = 7;
    w->check_tx_key_helper(b.tx, c.main, c.additional, c.address, received);
    EXPECT_EQ(received, c.received) << c.what;
  }
}

}  // namespace wallet2_tx_keys_test
