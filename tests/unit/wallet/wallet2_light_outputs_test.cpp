// A light wallet's owned outputs and rings from its server: the loopback TLS
// server of light_wallet_server_rig.h lists the wallet's outputs, made from
// the sender's side with a transaction key the test draws, and random outputs
// for the rings.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../common/log_records.h"
#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "light_wallet_server_rig.h"
#include "ringct/rctOps.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_light_rpc.h"

namespace wallet2_light_outputs_test
{
namespace
{
  using namespace light_wallet_test;
  using unspent_outs = tools::COMMAND_RPC_GET_UNSPENT_OUTS;
  using random_outs = tools::COMMAND_RPC_GET_RANDOM_OUTS;
  using get_outs_entry = tools::wallet2::get_outs_entry;

  // One output paid to the wallet's main address, as its sender made it.
  struct sent_output
  {
    crypto::public_key tx_pub;
    crypto::public_key key;
    rct::key mask;
    rct::key commitment;
  };

  // Plays the sender: draws a transaction key pair, derives the shared secret from the wallet's
  // public view key, and the one-time key from that secret, the index and the public spend key.
  // The transaction secret key is dropped on return; the wallet side reaches the same derivation
  // from tx_pub and its own secret view key, as own_rct_text does. The checks are EXPECT because
  // ASSERT needs a function that returns void.
  sent_output pay(const cryptonote::account_keys &keys, uint64_t index, uint64_t amount)
  {
    sent_output out;
    crypto::secret_key tx_sec;
    crypto::generate_keys(out.tx_pub, tx_sec);
    crypto::key_derivation d;
    EXPECT_TRUE(crypto::generate_key_derivation(keys.m_account_address.m_view_public_key, tx_sec, d));
    EXPECT_TRUE(crypto::derive_public_key(d, index, keys.m_account_address.m_spend_public_key, out.key));
    out.mask = rct::skGen();
    out.commitment = rct::commit(amount, out.mask);
    return out;
  }

  // The server's "rct" text of an own output: the commitment, then the mask
  // encrypted with the shared secret of the output.
  std::string own_rct_text(const cryptonote::account_keys &keys, const sent_output &s, uint64_t index)
  {
    crypto::key_derivation d;
    EXPECT_TRUE(crypto::generate_key_derivation(s.tx_pub, keys.m_view_secret_key, d));
    crypto::secret_key scalar;
    crypto::derivation_to_scalar(d, index, scalar);
    // The mask is shifted by a hash of the output's shared scalar, modulo the group order. The
    // reader hashes the same scalar and subtracts it to get the mask back, which needs the same
    // index: another index gives another scalar and a wrong mask.
    const rct::key hashed = rct::hash_to_scalar(rct::sk2rct(scalar));
    rct::key encrypted;
    sc_add(encrypted.bytes, s.mask.bytes, hashed.bytes);
    // Two 32-byte values as hex, 64 digits each, so the text is 128 digits long.
    return hex_of(s.commitment) + hex_of(encrypted);
  }

  struct own_output
  {
    sent_output sent;
    unspent_outs::output record;
  };

  // An output of the transaction `name` at `index`, listed by the server,
  // with that transaction in the wallet's light-wallet table.
  own_output listed(tools::wallet2 &w, const std::string &name, uint64_t index, uint64_t amount, bool coinbase = false,
                    bool rct = true)
  {
    // Also registers the transaction, since the wallet refuses an output whose hash is missing
    // from its table. The table is keyed by the hash of the name, so outputs listed under
    // different names belong to different transactions, and repeating a name would overwrite the
    // flags of the first entry.
    const cryptonote::account_keys &keys = w.m_account.get_keys();
    own_output o;
    o.sent = pay(keys, index, amount);
    o.record.amount = amount;
    o.record.public_key = hex_of(o.sent.key);
    o.record.index = index;
    o.record.global_index = 1000 + amount;
    o.record.rct = rct ? own_rct_text(keys, o.sent, index) : "";
    const crypto::hash txid = hash_of("tx " + name);
    o.record.tx_hash = hex_of(txid);
    o.record.tx_pub_key = hex_of(o.sent.tx_pub);
    o.record.height = 500 + index;
    tools::wallet2::light_wallet_tx_details &t = w.m_light_wallet_address_txs[txid];
    t.m_tx_hash = txid;
    t.m_coinbase = coinbase;
    t.m_unlock_time = 77;
    return o;
  }

  std::string own_key_image_hex(tools::wallet2 &w, const own_output &o)
  {
    return hex_of(own_key_image(w.m_account.get_keys(), o.sent.tx_pub, o.record.index));
  }

  // Computed with the wallet's keys but for a random transaction key, so it is well formed and yet
  // matches none of the listed outputs.
  std::string foreign_key_image_hex(tools::wallet2 &w)
  {
    return hex_of(own_key_image(w.m_account.get_keys(), random_point(), 0));
  }

  // The owned outputs and both indexes, to compare before and after a call.
  struct owned_view
  {
    std::vector<crypto::public_key> keys;
    std::vector<bool> spent;
    std::unordered_map<crypto::key_image, size_t> key_images;
    std::unordered_map<crypto::public_key, size_t> pub_keys;

    explicit owned_view(const tools::wallet2 &w) : key_images(w.m_key_images), pub_keys(w.m_pub_keys)
    {
      for (const tools::wallet2::transfer_details &td : w.m_transfers)
      {
        keys.push_back(td.get_public_key());
        spent.push_back(td.m_spent);
      }
    }

    bool operator==(const owned_view &o) const
    {
      // Order counts for the keys and spent flags, as the two maps store positions in m_transfers:
      // the same outputs in another order are not the same state.
      return keys == o.keys && spent == o.spent && key_images == o.key_images && pub_keys == o.pub_keys;
    }
  };

  // The key is drawn anew on each call, so two candidates with one global index still have
  // different keys. An empty rct text means the server names no commitment.
  random_outs::output candidate(uint64_t global_index, const std::string &rct = "")
  {
    random_outs::output c;
    c.public_key = hex_of(random_point());
    c.global_index = global_index;
    c.rct = rct;
    return c;
  }

  std::string decoy_rct_text(const rct::key &commitment)
  {
    // Padded with 64 zeros to the 128 digits of own_rct_text; the rings take the commitment from
    // the first 64.
    return hex_of(commitment) + std::string(64, '0');
  }

  // An owned RingCT output the planner could have picked.
  size_t add_owned(tools::wallet2 &w, uint64_t global_index, uint64_t amount, bool rct = true)
  {
    // Puts a transfer straight into m_transfers, without the server and without touching the two
    // indexes. Returns its position there, which is what light_wallet_get_outs takes as the
    // selection. The output sits at internal index 1, so the transaction needs two vout slots.
    tools::wallet2::transfer_details td;
    td.m_internal_output_index = 1;
    td.m_tx.vout.resize(2);
    // A RingCT output shows amount 0 in the transaction and keeps the real amount in m_amount; an
    // older one shows it openly and gets the identity as mask, the mask of a commitment anyone can
    // form from the amount.
    cryptonote::set_tx_out(rct ? 0 : amount, random_point(), false, crypto::view_tag{}, td.m_tx.vout[1]);
    td.m_global_output_index = global_index;
    td.m_amount = amount;
    td.m_rct = rct;
    td.m_mask = rct ? rct::skGen() : rct::identity();
    w.m_transfers.push_back(td);
    return w.m_transfers.size() - 1;
  }

  // Numbers the candidates without gaps: a first index of 100 and a count of 25 give 100 to 124.
  // Candidates at odd positions name a commitment, those at even ones name none. A ring that draws
  // 15 of 25 is bound to meet both forms, as there are just 13 even and 12 odd positions.
  random_outs::amount_out amount_entry(uint64_t amount, size_t count, uint64_t first_index = 1)
  {
    random_outs::amount_out e;
    e.amount = amount;
    for (size_t i = 0; i < count; ++i)
      e.outputs.push_back(candidate(first_index + i, i % 2 ? decoy_rct_text(rct::zeroCommit(i)) : ""));
    return e;
  }
}

// ------------------------------------------------------------ unspent outputs

TEST(wallet2_light_outputs, rebuild_reads_spent_flags_from_the_wallets_own_key_images)
{
  light_wallet_rig rig;
  tools::wallet2 &w = *rig.w;
  // The indexes inside their transactions are 2, 0 and 1, different from the places 0, 1 and 2 the
  // outputs get in m_transfers, so mixing the two up would fail the checks below.
  own_output spent = listed(w, "spent", 2, 4000);
  own_output foreign_only = listed(w, "foreign", 0, 5000);
  own_output none = listed(w, "none", 1, 6000);
  // Someone else's key image first, then the output's own.
  spent.record.spend_key_images = {foreign_key_image_hex(w), own_key_image_hex(w, spent)};
  // Two images, neither of them the output's own: a rule that counted images, or took a filled
  // list as proof of spending, would set the flag here.
  foreign_only.record.spend_key_images = {foreign_key_image_hex(w), foreign_key_image_hex(w)};
  rig.replies.unspent.outputs = {spent.record, foreign_only.record, none.record};
  rig.replies.unspent.per_kb_fee = 12345;

  w.light_wallet_get_unspent_outs();

  EXPECT_EQ(w.m_light_wallet_per_kb_fee, 12345u);
  struct case_t
  {
    const own_output &o;
    bool spent;
  } cases[] = {{spent, true}, {foreign_only, false}, {none, false}};
  ASSERT_EQ(w.m_transfers.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
  {
    const case_t &c = cases[i];
    SCOPED_TRACE(i);
    const tools::wallet2::transfer_details &td = w.m_transfers[i];
    EXPECT_EQ(td.m_spent, c.spent);
    EXPECT_EQ(td.m_spent_height, 0u);
    EXPECT_EQ(td.get_public_key(), c.o.sent.key);
    EXPECT_EQ(cryptonote::get_tx_pub_key_from_extra(td.m_tx), c.o.sent.tx_pub);
    // The rebuilt transaction has just enough slots to reach the output: index 2 gives three. The
    // amount is then read from the slot at that index.
    EXPECT_EQ(td.m_tx.vout.size(), c.o.record.index + 1);
    EXPECT_EQ(td.m_tx.vout[c.o.record.index].amount, c.o.record.amount);
    EXPECT_EQ(td.m_tx.unlock_time, 77u);
    EXPECT_EQ(td.m_internal_output_index, c.o.record.index);
    EXPECT_EQ(td.m_global_output_index, c.o.record.global_index);
    EXPECT_EQ(td.m_block_height, c.o.record.height);
    EXPECT_EQ(hex_of(td.m_txid), c.o.record.tx_hash);
    EXPECT_EQ(td.m_amount, c.o.record.amount);
    EXPECT_TRUE(td.m_rct);
    EXPECT_EQ(hex_of(td.m_mask), hex_of(c.o.sent.mask));
    EXPECT_FALSE(td.m_frozen);
    EXPECT_FALSE(td.m_key_image_request);
    EXPECT_FALSE(td.m_key_image_partial);
    EXPECT_EQ(td.m_pk_index, 0u);
    EXPECT_EQ(w.m_pub_keys.at(c.o.sent.key), i);
    // Spent or not, with foreign key images listed or none, each output
    // holds its own key image, known and indexed.
    EXPECT_TRUE(td.m_key_image_known);
    EXPECT_EQ(hex_of(td.m_key_image), own_key_image_hex(w, c.o));
    EXPECT_EQ(w.m_key_images.at(td.m_key_image), i);
  }
  EXPECT_EQ(w.m_key_images.size(), 3u);
  EXPECT_FALSE(w.has_unknown_key_images());

  // What the server was asked.
  const std::vector<net_test::http_request> seen = rig.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/get_unspent_outs");
  unspent_outs::request sent;
  ASSERT_TRUE(larch::serialization::load_t_from_json(sent, seen[0].body));
  EXPECT_EQ(sent.amount, "0");
  EXPECT_EQ(sent.address, w.m_account.get_public_address_str(cryptonote::TESTNET));
  EXPECT_EQ(sent.view_key, hex_of(rig.keys().m_view_secret_key));
  EXPECT_EQ(sent.mixin, 0u);
  EXPECT_TRUE(sent.use_dust);
  EXPECT_EQ(sent.dust_threshold, "2000000000");
}

// Runs the same two records through both kinds of wallet. The spent flag still follows the
// output's own image in the list, but the image is not recorded: m_key_image stays zero and
// m_key_images empty. m_key_image_partial is set for the multisig wallet alone. Public keys are
// indexed as usual.
TEST(wallet2_light_outputs, a_wallet_without_the_whole_spend_key_records_no_key_image)
{
  struct case_t
  {
    const char *what;
    bool watch_only;
    bool multisig;
  } cases[] = {{"view-only", true, false}, {"multisig", false, true}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    light_wallet_rig rig;
    tools::wallet2 &w = *rig.w;
    own_output spent = listed(w, "spent", 0, 4000);
    own_output unspent = listed(w, "unspent", 1, 5000);
    spent.record.spend_key_images = {foreign_key_image_hex(w), own_key_image_hex(w, spent)};
    unspent.record.spend_key_images = {foreign_key_image_hex(w)};
    rig.replies.unspent.outputs = {spent.record, unspent.record};
    w.m_watch_only = c.watch_only;
    w.m_multisig = c.multisig;

    w.light_wallet_get_unspent_outs();

    ASSERT_EQ(w.m_transfers.size(), 2u);
    EXPECT_TRUE(w.m_transfers[0].m_spent);
    EXPECT_FALSE(w.m_transfers[1].m_spent);
    for (const tools::wallet2::transfer_details &td : w.m_transfers)
    {
      EXPECT_FALSE(td.m_key_image_known);
      EXPECT_EQ(td.m_key_image_partial, c.multisig);
      EXPECT_FALSE(td.m_key_image_request);
      EXPECT_EQ(hex_of(td.m_key_image), hex_of(crypto::key_image{}));
    }
    EXPECT_TRUE(w.m_key_images.empty());
    EXPECT_EQ(w.m_pub_keys.size(), 2u);
    w.m_watch_only = false;
    w.m_multisig = false;
  }
}

TEST(wallet2_light_outputs, rebuild_replaces_both_indexes)
{
  light_wallet_rig rig;
  tools::wallet2 &w = *rig.w;
  // b starts in place 1 and moves to place 0 once a is gone. An index entry of a that survived the
  // second call would still say 0 and so lead to b.
  own_output a = listed(w, "a", 0, 100), b = listed(w, "b", 1, 200);
  a.record.spend_key_images = {own_key_image_hex(w, a)};
  b.record.spend_key_images = {own_key_image_hex(w, b)};
  rig.replies.unspent.outputs = {a.record, b.record};
  w.light_wallet_get_unspent_outs();
  ASSERT_EQ(w.m_key_images.size(), 2u);

  // The server no longer lists the first output: nothing of it is left to
  // point at the output that now sits in its place.
  rig.replies.unspent.outputs = {b.record};
  w.light_wallet_get_unspent_outs();
  ASSERT_EQ(w.m_transfers.size(), 1u);
  EXPECT_EQ(w.m_transfers[0].get_public_key(), b.sent.key);
  EXPECT_EQ(w.m_key_images.size(), 1u);
  EXPECT_EQ(w.m_key_images.at(w.m_transfers[0].m_key_image), 0u);
  EXPECT_EQ(w.m_pub_keys, (std::unordered_map<crypto::public_key, size_t>{{b.sent.key, 0}}));
  // The spend found through the index is the remaining output's.
  EXPECT_EQ(w.get_transfer_details(w.m_transfers[0].m_key_image), 0u);
}

// Loads two good outputs, then asks again with a reply that ends in a spoiled record. The reply
// puts a good record first, so the failure comes after one output has been accepted. The wallet
// still has to show first and second as before, which means the new list cannot take the place of
// the old one until the last record has passed.
TEST(wallet2_light_outputs, a_refused_output_leaves_the_last_good_outputs)
{
  struct case_t
  {
    const char *name;
    std::function<void(unspent_outs::output &)> spoil;
    const char *error;
  };
  // In the amount case the record says 301 while its commitment is still to 300, so the two
  // disagree. The length of a hex field is tested from both sides: 63 digits for tx_pub_key, 65
  // for tx_hash, none for public_key. The last index case uses max_tx_outputs itself, so an index
  // equal to the limit is already refused.
  const case_t cases[] = {
      {"tx_pub_key of 63 digits", [](unspent_outs::output &o) { o.tx_pub_key.pop_back(); },
       "Invalid tx_pub_key field"},
      {"tx_pub_key with a non-hex digit", [](unspent_outs::output &o) { o.tx_pub_key[10] = 'x'; },
       "Invalid tx_pub_key field"},
      {"bad key image", [](unspent_outs::output &o) { o.spend_key_images = {"00"}; }, "Invalid key image"},
      {"bad tx_hash", [](unspent_outs::output &o) { o.tx_hash += "0"; }, "Invalid tx_hash field"},
      {"bad public_key", [](unspent_outs::output &o) { o.public_key.clear(); }, "Invalid public_key field"},
      {"transaction not in the table", [](unspent_outs::output &o) { o.tx_hash = hex_of(hash_of("unknown")); },
       "Lightwallet: tx not found in m_light_wallet_address_txs"},
      {"amount the commitment does not hold", [](unspent_outs::output &o) { ++o.amount; },
       "Lightwallet: rct commit hash mismatch!"},
      // No transaction has so many outputs, and index + 1 would wrap.
      {"index past any transaction", [](unspent_outs::output &o) { o.index = std::numeric_limits<uint64_t>::max(); },
       "Invalid index field"},
      {"index past a transaction's outputs",
       [](unspent_outs::output &o) { o.index = cryptonote::max_tx_outputs; }, "Invalid index field"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    light_wallet_rig rig;
    tools::wallet2 &w = *rig.w;
    own_output first = listed(w, "first", 0, 100), second = listed(w, "second", 1, 200);
    first.record.spend_key_images = {own_key_image_hex(w, first)};
    rig.replies.unspent.outputs = {first.record, second.record};
    w.light_wallet_get_unspent_outs();
    const owned_view before(w);

    own_output bad = listed(w, "bad", 3, 300);
    c.spoil(bad.record);
    rig.replies.unspent.outputs = {second.record, bad.record};
    EXPECT_EQ(error_text([&] { w.light_wallet_get_unspent_outs(); }), c.error);
    EXPECT_TRUE(owned_view(w) == before);
  }
}

TEST(wallet2_light_outputs, duplicates_and_masks)
{
  light_wallet_rig rig;
  tools::wallet2 &w = *rig.w;
  own_output twice = listed(w, "twice", 0, 100);
  unspent_outs::output twice_spent = twice.record;
  twice_spent.spend_key_images = {own_key_image_hex(w, twice)};
  // Listed as coinbase, and its text is then replaced by a commitment to 1 where the amount is
  // 200. The expected mask is the identity, and not a value decrypted from the text.
  own_output mined = listed(w, "mined", 0, 200, true);
  // A coinbase output is taken without the commitment test.
  mined.record.rct = hex_of(rct::zeroCommit(1)) + std::string(64, '1');
  own_output plain = listed(w, "plain", 2, 300, false, false);

  // The later record of the same output decides its spent flag.
  rig.replies.unspent.outputs = {twice_spent, mined.record, twice.record, plain.record};
  w.light_wallet_get_unspent_outs();

  struct case_t
  {
    const own_output &o;
    bool rct;
    rct::key mask;
  } cases[] = {
      {twice, true, twice.sent.mask},
      {mined, true, rct::identity()},
      {plain, false, rct::identity()},
  };
  // Four records give three transfers: the repeated one keeps the place of its first appearance,
  // 0, and takes its spent flag from the third record.
  ASSERT_EQ(w.m_transfers.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(w.m_transfers[i].get_public_key(), cases[i].o.sent.key);
    EXPECT_EQ(w.m_transfers[i].m_rct, cases[i].rct);
    EXPECT_EQ(hex_of(w.m_transfers[i].m_mask), hex_of(cases[i].mask));
    EXPECT_FALSE(w.m_transfers[i].m_spent);
  }

  // The same two records the other way round, so the spent one comes last and the flag has to end
  // up set.
  rig.replies.unspent.outputs = {twice.record, twice_spent};
  w.light_wallet_get_unspent_outs();
  ASSERT_EQ(w.m_transfers.size(), 1u);
  EXPECT_TRUE(w.m_transfers[0].m_spent);
}

TEST(wallet2_light_outputs, empty_list_server_error_and_offline)
{
  light_wallet_rig rig;
  tools::wallet2 &w = *rig.w;
  own_output o = listed(w, "kept", 0, 100);
  rig.replies.unspent.outputs = {o.record};
  w.light_wallet_get_unspent_outs();
  const owned_view before(w);

  // No outputs listed: only the fee changes.
  rig.replies.unspent.outputs.clear();
  rig.replies.unspent.per_kb_fee = 99;
  w.light_wallet_get_unspent_outs();
  EXPECT_EQ(w.m_light_wallet_per_kb_fee, 99u);
  EXPECT_TRUE(owned_view(w) == before);

  // The reply holds a good output along with the error, so the status has to be looked at before
  // the list.
  rig.replies.unspent.status = "error";
  rig.replies.unspent.reason = "server says no";
  rig.replies.unspent.outputs = {o.record};
  EXPECT_EQ(error_text([&] { w.light_wallet_get_unspent_outs(); }), "server says no");
  EXPECT_THROW(w.light_wallet_get_unspent_outs(), tools::error::wallet_internal_error);

  const size_t asked = rig.server.requests().size();
  w.m_offline = true;
  EXPECT_THROW(w.light_wallet_get_unspent_outs(), tools::error::no_connection_to_daemon);
  EXPECT_THROW(
      {
        std::vector<std::vector<get_outs_entry>> outs;
        w.light_wallet_get_outs(outs, {0}, 1);
      },
      tools::error::no_connection_to_daemon);
  EXPECT_EQ(rig.server.requests().size(), asked);
  EXPECT_TRUE(owned_view(w) == before);
}

// --------------------------------------------------------------------- rings

namespace
{
  // A RingCT output at global index 40 and an older one of 2000000 at 3, and
  // the server's candidates for both: the two rings of a transfer.
  std::pair<size_t, size_t> two_owned_with_candidates(light_wallet_rig &rig)
  {
    // The candidates run from 100 to 124 for 2000000 and from 10 to 39 for amount 0. Neither range
    // touches the real indexes 3 and 40 or the other range, so an index alone tells a decoy from
    // the real output and one ring from the other. Amount 0 has 30 candidates where 25 are needed,
    // which lets the ring test see that the surplus goes unused.
    const size_t rct_out = add_owned(*rig.w, 40, 7000);
    const size_t old_out = add_owned(*rig.w, 3, 2000000, false);
    // With 15 decoys 25 candidates are asked for: (16 × 1.5) + 1.
    rig.replies.random.amount_outs = {amount_entry(2000000, 25, 100), amount_entry(0, 30, 10)};
    return {rct_out, old_out};
  }
}

TEST(wallet2_light_outputs, rings_hold_the_real_output_and_decoys_sorted_by_index)
{
  light_wallet_rig rig;
  tools::wallet2 &w = *rig.w;
  const std::pair<size_t, size_t> owned = two_owned_with_candidates(rig);
  const size_t rct_out = owned.first, old_out = owned.second;

  std::vector<std::vector<get_outs_entry>> outs(1); // a ring already there stays
  w.light_wallet_get_outs(outs, {rct_out, old_out}, 15);

  random_outs::request sent;
  ASSERT_EQ(rig.server.requests().size(), 1u);
  EXPECT_EQ(rig.server.requests()[0].target, "/get_random_outs");
  ASSERT_TRUE(larch::serialization::load_t_from_json(sent, rig.server.requests()[0].body));
  // The RingCT output is asked for as amount 0, whatever its real amount of 7000; the older one by
  // its visible amount.
  EXPECT_EQ(sent.amounts, (std::vector<std::string>{"0", "2000000"}));
  EXPECT_EQ(sent.count, 25u);

  ASSERT_EQ(outs.size(), 3u);
  EXPECT_TRUE(outs[0].empty());
  const size_t picked[] = {rct_out, old_out};
  // The server answers 2000000 first while the RingCT output is picked first, so the rings come
  // out right only if entries are matched by amount and not by position.
  const random_outs::amount_out *entries[] = {&rig.replies.random.amount_outs[1], &rig.replies.random.amount_outs[0]};
  for (size_t r = 0; r < 2; ++r)
  {
    SCOPED_TRACE(r);
    const std::vector<get_outs_entry> &ring = outs[1 + r];
    const tools::wallet2::transfer_details &td = w.m_transfers[picked[r]];
    ASSERT_EQ(ring.size(), 16u);
    EXPECT_TRUE(std::is_sorted(ring.begin(), ring.end(), [](const get_outs_entry &a, const get_outs_entry &b) {
      return std::get<0>(a) < std::get<0>(b);
    }));
    const get_outs_entry real{td.m_global_output_index, td.get_public_key(), rct::commit(td.amount(), td.m_mask)};
    EXPECT_EQ(std::count(ring.begin(), ring.end(), real), 1);
    for (const get_outs_entry &member : ring)
    {
      if (member == real)
        continue;
      // Each decoy is one of the candidates of the output's amount, among
      // the first 25, with the commitment its text names, or the commitment
      // of the real amount with mask 1 when it names none.
      const uint64_t position = std::get<0>(member) - entries[r]->outputs[0].global_index;
      // Candidates are numbered in sequence, so the difference of the indexes is the position in
      // the entry. An index below the first one would have wrapped to a huge value and fails here
      // too.
      ASSERT_LT(position, 25u);
      const random_outs::output &c = entries[r]->outputs[position];
      EXPECT_EQ(hex_of(std::get<1>(member)), c.public_key);
      EXPECT_EQ(hex_of(std::get<2>(member)), c.rct.empty() ? hex_of(rct::zeroCommit(td.amount())) : c.rct.substr(0, 64));
    }
  }
}

// With debug logging on, the ring's lines name the real output as they name
// each decoy: its key in one line, its index in one "idx" field, and no word
// that sets it apart. A decoy named twice, or the real output left out of
// the lines that name the decoys, would tell it as surely as a mark.
TEST(wallet2_light_outputs, the_debug_lines_of_a_ring_show_the_real_output_as_a_decoy)
{
  light_wallet_rig rig;
  tools::wallet2 &w = *rig.w;
  const std::pair<size_t, size_t> owned = two_owned_with_candidates(rig);
  const size_t rct_out = owned.first, old_out = owned.second;

  common_test::log_records log("wallet.wallet2:DEBUG", {"wallet.wallet2"});
  std::vector<std::vector<get_outs_entry>> outs;
  w.light_wallet_get_outs(outs, {rct_out, old_out}, 15);
  const std::vector<std::string> messages = log.messages("wallet.wallet2");
  ASSERT_EQ(outs.size(), 2u);

  const auto lines_with = [&messages](const std::string &part) {
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&part](const std::string &m) {
      return m.find(part) != std::string::npos;
    }));
  };
  const size_t picked[] = {rct_out, old_out};
  for (size_t r = 0; r < 2; ++r)
  {
    SCOPED_TRACE(r);
    const uint64_t real_index = w.m_transfers[picked[r]].m_global_output_index;
    // The counts run over the messages of both rings together. One match per member still holds,
    // because the index ranges are disjoint and each candidate has its own key.
    for (const get_outs_entry &member : outs[r])
    {
      const std::string who =
          std::get<0>(member) == real_index ? "the real output" : "decoy " + std::to_string(std::get<0>(member));
      EXPECT_EQ(1u, lines_with(hex_of(std::get<1>(member)))) << who;
      // The comma ends the number: without it "idx 10" would also match "idx 100".
      EXPECT_EQ(1u, lines_with("idx " + std::to_string(std::get<0>(member)) + ",")) << who;
    }
  }
  // The word cannot turn up inside a hex key, since r and l are not hex digits.
  for (const std::string &m : messages)
    EXPECT_EQ(std::string::npos, m.find("real")) << m;
}

TEST(wallet2_light_outputs, refused_candidates_give_way_to_later_ones)
{
  light_wallet_rig rig;
  tools::wallet2 &w = *rig.w;
  const size_t owned = add_owned(w, 40, 7000);
  const crypto::public_key real_key = w.m_transfers[owned].get_public_key();

  // Has both the key and the global index of the real output. Letting it in would put the real
  // output into the ring twice.
  random_outs::output as_real = candidate(40);
  as_real.public_key = hex_of(real_key);
  const random_outs::output repeated = candidate(8, decoy_rct_text(rct::zeroCommit(3)));
  const random_outs::output other = candidate(9);
  // A point outside the prime-order subgroup: the identity plus a point of order 2.
  random_outs::output small_order = candidate(11);
  small_order.public_key = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

  struct case_t
  {
    const char *name;
    // With a ring of two, (2 × 1.5) + 1 gives the 4 candidates of the first case, so the reply
    // holds no more than is asked for and each refusal has to be made good from what is left.
    size_t decoys;
    std::vector<random_outs::output> candidates;
    std::set<uint64_t> ring;
  } cases[] = {
      // 1 decoy: 4 candidates, of which only the last is usable.
      {"the real output and a foreign point", 1, {as_real, small_order, as_real, other}, {9, 40}},
      // 2 decoys: 5 candidates, the same one four times.
      {"one candidate repeated", 2, {repeated, repeated, repeated, repeated, other}, {8, 9, 40}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 8; ++run) // whatever order the positions are drawn in
    {
      random_outs::amount_out entry;
      entry.amount = 0;
      entry.outputs = c.candidates;
      rig.replies.random.amount_outs = {entry};
      std::vector<std::vector<get_outs_entry>> outs;
      w.light_wallet_get_outs(outs, {owned}, c.decoys);
      ASSERT_EQ(outs.size(), 1u);
      std::set<uint64_t> got;
      for (const get_outs_entry &m : outs[0])
        got.insert(std::get<0>(m));
      EXPECT_EQ(got, c.ring);
      // The set drops repeats, so the size of the ring itself is compared as well; a candidate
      // taken twice would show here.
      EXPECT_EQ(outs[0].size(), c.ring.size());
    }
  }
}

TEST(wallet2_light_outputs, each_ring_draws_its_candidates_afresh)
{
  light_wallet_rig rig;
  tools::wallet2 &w = *rig.w;
  std::vector<size_t> picked;
  for (uint64_t i = 0; i < 8; ++i)
    picked.push_back(add_owned(w, 1000 + i, 5));
  // Candidates get the indexes 1 to 25 and the owned outputs 1000 to 1007, so anything below 1000
  // is a decoy.
  rig.replies.random.amount_outs = {amount_entry(0, 25)};
  std::vector<std::vector<get_outs_entry>> outs;
  w.light_wallet_get_outs(outs, picked, 15);

  // 15 of 25 candidates per ring: eight rings that all drew the same ones,
  // or that never drew from the last ten, would be a fixed order, not a
  // drawn one (the chance of either by a fair draw is below 10^-40).
  std::set<std::set<uint64_t>> decoy_sets;
  bool late_position_drawn = false;
  for (const std::vector<get_outs_entry> &ring : outs)
  {
    std::set<uint64_t> decoys;
    for (const get_outs_entry &m : ring)
      if (std::get<0>(m) < 1000)
      {
        decoys.insert(std::get<0>(m));
        // Indexes 16 to 25 are the last ten places, which taking the first 15 would never reach.
        // One ring that holds one of them is enough.
        late_position_drawn |= std::get<0>(m) > 15;
      }
    EXPECT_EQ(decoys.size(), 15u);
    decoy_sets.insert(decoys);
  }
  EXPECT_GT(decoy_sets.size(), 1u);
  EXPECT_TRUE(late_position_drawn);
}

TEST(wallet2_light_outputs, ring_failures)
{
  struct case_t
  {
    const char *name;
    std::vector<random_outs::amount_out> amount_outs;
    std::string error_field;
    std::string error;
  };
  random_outs::amount_out bad_key = amount_entry(0, 4);
  for (random_outs::output &o : bad_key.outputs)
    o.public_key = "not hex";
  // These keep random keys and share just the global index with the owned output, which is enough
  // to refuse them.
  random_outs::amount_out all_real = amount_entry(0, 4);
  for (random_outs::output &o : all_real.outputs)
    o.global_index = 40;
  const case_t cases[] = {
      {"no amounts at all", {}, "gone", "No outputs received from light wallet node. Error: gone"},
      // 24 where 25 are asked for fails before any ring is built.
      {"one candidate short", {amount_entry(0, 25), amount_entry(5, 24)}, "", "Not enough outputs for amount: 5"},
      {"no entry of the amount", {amount_entry(5, 25)}, "", "Outputs for amount 0 not found"},
      {"bad public key", {bad_key}, "", "Invalid public_key"},
      {"nothing usable", {all_real}, "", "Not enough fake outputs found"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    light_wallet_rig rig;
    tools::wallet2 &w = *rig.w;
    const size_t owned = add_owned(w, 40, 7000);
    rig.replies.random.amount_outs = c.amount_outs;
    rig.replies.random.Error = c.error_field;
    // The case with two entries needs 15 decoys, so that 25 candidates are asked for and 24 fall
    // short by one. The others use 1 decoy and ask for 4. The short entry is of amount 5, which
    // the selection does not need, while the entry for amount 0 is full: the count is checked for
    // it all the same.
    const size_t decoys = c.amount_outs.size() == 2 ? 15 : 1;
    std::vector<std::vector<get_outs_entry>> outs;
    EXPECT_EQ(error_text([&] { w.light_wallet_get_outs(outs, {owned}, decoys); }), c.error);
    if (std::string(c.name) == "one candidate short")
    {
      EXPECT_TRUE(outs.empty());
    }
  }
}

}  // namespace wallet2_light_outputs_test
