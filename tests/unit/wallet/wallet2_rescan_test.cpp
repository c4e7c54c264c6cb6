// Rescans of the chain: what each depth forgets and keeps, the fingerprint
// of the owned outputs against an independent computation, and putting kept
// key images back after the outputs were found again.

#include <cstring>
#include <unordered_map>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "hex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "daemon_links.h"
#include "wallet2_keys_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_rescan_test
{
namespace
{
  crypto::hash hash_of(const char *text) { return crypto::cn_fast_hash(text, std::strlen(text)); }

  crypto::key_image image_of(const std::string &text)
  {
    const crypto::hash h = crypto::cn_fast_hash(text.data(), text.size());
    crypto::key_image ki;
    std::memcpy(&ki, &h, sizeof(ki));
    return ki;
  }

  tools::wallet2::transfer_details transfer(uint64_t n)
  {
    tools::wallet2::transfer_details td;
    td.m_block_height = 100 + n;
    td.m_txid = crypto::cn_fast_hash(&n, sizeof(n));
    td.m_internal_output_index = n % 3;
    td.m_global_output_index = 1000 + n;
    td.m_amount = 5000000 + n;
    td.m_key_image = image_of("ki " + std::to_string(n));
    td.m_key_image_known = true;
    return td;
  }

  // The fingerprint written out the long way: per output the 8-byte height
  // and the hash of (txid, output index, global index, amount).
  crypto::hash expected_fingerprint(const std::vector<tools::wallet2::transfer_details> &tds)
  {
    auto le64 = [](std::string &out, uint64_t v) {
      for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string all;
    for (const auto &td : tds)
    {
      std::string one(reinterpret_cast<const char *>(td.m_txid.data), 32);
      le64(one, td.m_internal_output_index);
      le64(one, td.m_global_output_index);
      le64(one, td.m_amount);
      const crypto::hash h = crypto::cn_fast_hash(one.data(), one.size());
      le64(all, td.m_block_height);
      all.append(reinterpret_cast<const char *>(h.data), 32);
    }
    return crypto::cn_fast_hash(all.data(), all.size());
  }

  crypto::hash genesis_id(cryptonote::network_type nettype)
  {
    auto w = wallet_test::make_wallet(nettype);
    cryptonote::block b;
    w->generate_genesis(b);
    return cryptonote::get_block_hash_value(b);
  }

  // A wallet that has learnt things from the chain and has settings of its own.
  std::unique_ptr<tools::wallet2> synced_wallet(cryptonote::network_type nettype = cryptonote::TESTNET)
  {
    auto w = wallet_test::make_wallet(nettype);
    w->m_account.generate();
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    // A small table: nothing is scanned here.
    w->set_subaddress_lookahead(2, 4);
    w->add_subaddress_account("Primary account");
    w->add_subaddress_account("savings");
    for (uint64_t n = 0; n < 4; ++n)
    {
      w->m_transfers.push_back(transfer(n));
      w->m_key_images[w->m_transfers.back().m_key_image] = n;
      w->m_pub_keys[crypto::public_key{}] = n;
    }
    w->m_blockchain.push_back(genesis_id(nettype));
    w->m_blockchain.push_back(hash_of("block 1"));
    // What the user typed and the wallet knew when it sent: a pending
    // transfer, a confirmed one, and an old file's record that never learnt
    // its change or account.
    tools::wallet2::unconfirmed_transfer_details &u = w->m_unconfirmed_txs[hash_of("u")];
    u.m_dests.resize(2);
    u.m_payment_id = hash_of("u's payment id");
    u.m_sent_time = u.m_timestamp = 1234;
    tools::wallet2::confirmed_transfer_details &sent = w->m_confirmed_txs[hash_of("sent")];
    sent.m_amount_in = 900;
    sent.m_amount_out = 800;
    sent.m_change = 300;
    sent.m_subaddr_account = 1;
    sent.m_subaddr_indices = {2};
    sent.m_dests.resize(3);
    sent.m_payment_id = hash_of("sent's payment id");
    w->m_confirmed_txs[hash_of("c")];
    w->m_payments.emplace(hash_of("p"), tools::wallet2::payment_details());
    w->m_unconfirmed_payments.emplace(hash_of("up"), tools::wallet2::pool_payment_details());
    w->m_scanned_pool_txs[0].insert(hash_of("s0"));
    w->m_scanned_pool_txs[1].insert(hash_of("s1"));
    w->m_pool_info_query_time = 99;
    w->m_skip_to_height = 12;
    w->m_background_sync_data.first_refresh_done = true;
    w->m_background_sync_data.start_height = 3;
    w->m_refresh_from_block_height = 55;
    w->m_tx_notes[hash_of("c")] = "note";
    w->m_last_block_reward = 1;
    return w;
  }
}

TEST(wallet2_rescan, fingerprint_of_owned_outputs)
{
  auto w = wallet_test::make_wallet();
  crypto::hash h{};
  // Nothing hashed is the fast hash of no bytes.
  const crypto::hash empty = crypto::cn_fast_hash("", 0);
  EXPECT_EQ(larch::to_hex::string(larch::as_byte_span(empty)),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(w->hash_m_transfers(boost::none, h), 0u);
  EXPECT_EQ(h, empty);
  EXPECT_EQ(w->hash_m_transfers(0, h), 0u);
  EXPECT_EQ(h, empty);

  for (uint64_t n = 0; n < 3; ++n)
    w->m_transfers.push_back(transfer(n));
  struct case_t
  {
    boost::optional<uint64_t> n;
    uint64_t hashed;
  } cases[] = {{boost::none, 3}, {0, 0}, {1, 1}, {2, 2}, {3, 3}};
  for (const auto &c : cases)
  {
    EXPECT_EQ(w->hash_m_transfers(c.n, h), c.hashed);
    const std::vector<tools::wallet2::transfer_details> prefix(w->m_transfers.begin(),
                                                               w->m_transfers.begin() + c.hashed);
    EXPECT_EQ(h, expected_fingerprint(prefix)) << c.hashed;
  }
  try
  {
    w->hash_m_transfers(4, h);
    FAIL() << "a count beyond the outputs is refused";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ(e.what(), "Hash height is greater than number of transfers");
  }

  crypto::hash all{};
  w->hash_m_transfers(boost::none, all);
  // Spent marks, key images, masks and subaddresses are not part of it.
  w->m_transfers[1].m_spent = true;
  w->m_transfers[1].m_key_image = image_of("other");
  w->m_transfers[1].m_subaddr_index = {1, 2};
  w->m_transfers[1].m_mask.bytes[0] = 7;
  w->hash_m_transfers(boost::none, h);
  EXPECT_EQ(h, all);
  // The order of the outputs is.
  std::swap(w->m_transfers[0], w->m_transfers[1]);
  w->hash_m_transfers(boost::none, h);
  EXPECT_NE(h, all);
}

TEST(wallet2_rescan, hard_with_key_images_is_refused_before_anything_changes)
{
  auto w = synced_wallet();
  for (bool refresh : {false, true})
  {
    try
    {
      w->rescan_blockchain(true, refresh, true);
      FAIL() << "hard and keep-key-images together";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), "Cannot preserve key images on hard rescan");
    }
    EXPECT_EQ(w->m_transfers.size(), 4u);
    EXPECT_EQ(w->m_key_images.size(), 4u);
    EXPECT_EQ(w->m_blockchain.size(), 2u);
    EXPECT_EQ(w->m_pool_info_query_time, 99u);
  }
}

TEST(wallet2_rescan, depths_without_refresh)
{
  struct case_t
  {
    const char *what;
    bool hard;
    bool keep;
    size_t key_images;
    size_t accounts; // hard: only the recreated primary account
    uint64_t refresh_from;
    bool keeps_sent; // the sent transfers wait as pending for the refresh
  } cases[] = {
    {"soft", false, false, 0, 2, 55, true},
    {"soft keeping key images", false, true, 4, 2, 55, true},
    {"hard", true, false, 0, 1, 55, false},
  };
  for (cryptonote::network_type nettype : {cryptonote::MAINNET, cryptonote::TESTNET})
    for (const auto &c : cases)
    {
      auto w = synced_wallet(nettype);
      w->rescan_blockchain(c.hard, false, c.keep);
      // Only the genesis block of the wallet's own network remains.
      ASSERT_EQ(w->m_blockchain.size(), 1u) << c.what;
      EXPECT_EQ(w->m_blockchain.offset(), 0u) << c.what;
      EXPECT_EQ(w->m_blockchain[0], genesis_id(nettype)) << c.what;
      EXPECT_EQ(w->m_blockchain.genesis(), genesis_id(nettype)) << c.what;
      EXPECT_TRUE(w->m_transfers.empty()) << c.what;
      EXPECT_EQ(w->m_key_images.size(), c.key_images) << c.what;
      EXPECT_TRUE(w->m_pub_keys.empty()) << c.what;
      EXPECT_TRUE(w->m_confirmed_txs.empty()) << c.what;
      EXPECT_EQ(w->m_unconfirmed_txs.size(), c.keeps_sent ? 2u : 0u) << c.what;
      if (c.keeps_sent)
      {
        ASSERT_EQ(w->m_unconfirmed_txs.count(hash_of("u")), 1u) << c.what;
        const tools::wallet2::unconfirmed_transfer_details &u = w->m_unconfirmed_txs.at(hash_of("u"));
        EXPECT_EQ(u.m_dests.size(), 2u) << c.what;
        EXPECT_EQ(u.m_payment_id, hash_of("u's payment id")) << c.what;
        EXPECT_EQ(u.m_sent_time, 1234u) << c.what;
        EXPECT_EQ(u.m_timestamp, 1234u) << c.what;
        ASSERT_EQ(w->m_unconfirmed_txs.count(hash_of("sent")), 1u) << c.what;
        const tools::wallet2::unconfirmed_transfer_details &sent = w->m_unconfirmed_txs.at(hash_of("sent"));
        EXPECT_EQ(sent.m_state, tools::wallet2::unconfirmed_transfer_details::pending) << c.what;
        EXPECT_EQ(sent.m_dests.size(), 3u) << c.what;
        EXPECT_EQ(sent.m_payment_id, hash_of("sent's payment id")) << c.what;
        EXPECT_EQ(sent.m_amount_in, 900u) << c.what;
        EXPECT_EQ(sent.m_amount_out, 800u) << c.what;
        EXPECT_EQ(sent.m_change, 300u) << c.what;
        EXPECT_EQ(sent.m_subaddr_account, 1u) << c.what;
        EXPECT_EQ(sent.m_subaddr_indices, std::set<uint32_t>{2}) << c.what;
      }
      EXPECT_TRUE(w->m_payments.empty()) << c.what;
      EXPECT_TRUE(w->m_unconfirmed_payments.empty()) << c.what;
      EXPECT_TRUE(w->m_scanned_pool_txs[0].empty() && w->m_scanned_pool_txs[1].empty()) << c.what;
      EXPECT_EQ(w->m_pool_info_query_time, 0u) << c.what;
      EXPECT_EQ(w->m_skip_to_height, 0u) << c.what;
      EXPECT_FALSE(w->m_background_sync_data.first_refresh_done) << c.what;
      EXPECT_EQ(w->m_background_sync_data.start_height, 0u) << c.what;
      EXPECT_EQ(w->m_refresh_from_block_height, c.refresh_from) << c.what;
      EXPECT_EQ(w->get_num_subaddress_accounts(), c.accounts) << c.what;
      if (!c.hard)
      {
        EXPECT_EQ(w->m_tx_notes.size(), 1u) << c.what << ": a soft rescan keeps what the chain cannot tell";
      }
      cryptonote::block genesis;
      w->generate_genesis(genesis);
      EXPECT_EQ(w->m_last_block_reward, cryptonote::get_outs_money_amount(genesis.miner_tx)) << c.what;
    }
}

TEST(wallet2_rescan, kept_key_images_go_back_only_onto_the_same_outputs)
{
  struct case_t
  {
    const char *what;
    size_t rebuilt;          // outputs found again
    bool reorder;            // the first two found in the other order
    const char *error;       // empty: the key images are restored
  } cases[] = {
    {"same outputs", 4, false, ""},
    {"new outputs arrived meanwhile", 6, false, ""},
    {"one output fewer", 3, false, "Transfers changed during rescan, soft or hard rescan is needed"},
    {"other order", 4, true, "Transfers changed during rescan, soft or hard rescan is needed"},
  };
  for (const auto &c : cases)
  {
    auto w = synced_wallet();
    crypto::hash before{};
    const uint64_t count = w->hash_m_transfers(boost::none, before);
    w->clear_soft(true);
    ASSERT_EQ(w->m_key_images.size(), 4u) << c.what;
    // The refresh finds the outputs again, without their key images.
    for (uint64_t n = 0; n < c.rebuilt; ++n)
    {
      tools::wallet2::transfer_details td = transfer(n);
      td.m_key_image = crypto::key_image{};
      td.m_key_image_known = false;
      w->m_transfers.push_back(td);
    }
    if (c.reorder)
      std::swap(w->m_transfers[0], w->m_transfers[1]);

    std::string error;
    try
    {
      w->finish_rescan_bc_keep_key_images(count, before);
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.what;
    if (*c.error)
    {
      // The chain state is cleared once more, key images included.
      EXPECT_TRUE(w->m_transfers.empty()) << c.what;
      EXPECT_TRUE(w->m_key_images.empty()) << c.what;
      EXPECT_EQ(w->m_blockchain.size(), 1u) << c.what;
      continue;
    }
    for (uint64_t n = 0; n < c.rebuilt; ++n)
    {
      EXPECT_EQ(w->m_transfers[n].m_key_image_known, n < 4) << c.what << " " << n;
      EXPECT_EQ(w->m_transfers[n].m_key_image, n < 4 ? transfer(n).m_key_image : crypto::key_image{}) << c.what;
    }
  }

  // A kept position outside the rebuilt list.
  auto w = synced_wallet();
  w->m_key_images[image_of("stray")] = 9;
  crypto::hash h{};
  const uint64_t count = w->hash_m_transfers(boost::none, h);
  EXPECT_THROW(w->finish_rescan_bc_keep_key_images(count, h), tools::error::wallet_internal_error);
}

TEST(wallet2_rescan, thaw_clears_the_frozen_flag)
{
  auto w = synced_wallet();
  w->m_transfers[2].m_frozen = true;
  w->thaw(2);
  EXPECT_FALSE(w->m_transfers[2].m_frozen);
  w->thaw(2); // thawing an output that is not frozen is harmless
  EXPECT_FALSE(w->m_transfers[2].m_frozen);
  try
  {
    w->thaw(4);
    FAIL() << "index equal to the number of outputs";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ(e.what(), "Invalid transfer_details index");
  }
}

// ------------------------------------------------------ against the test node

TEST(wallet2_rescan, keep_key_images_rescan_against_the_node)
{
  wallet_node_test::node_process node({"--fixture", wallet_node_test::fixture_dir()});
  auto w = wallet_node_test::synced_fixture_wallet(node, "bob");
  ASSERT_FALSE(w->m_transfers.empty());
  const size_t chain_height = w->m_blockchain.size();
  crypto::hash before{};
  w->hash_m_transfers(boost::none, before);
  std::vector<crypto::key_image> images;
  for (const auto &td : w->m_transfers)
    images.push_back(td.m_key_image);

  // The outputs come back in the same order: each gets its key image back.
  w->rescan_blockchain(false, true, true);
  EXPECT_EQ(w->m_blockchain.size(), chain_height);
  crypto::hash after{};
  w->hash_m_transfers(boost::none, after);
  EXPECT_EQ(after, before);
  ASSERT_EQ(w->m_transfers.size(), images.size());
  for (size_t i = 0; i < images.size(); ++i)
  {
    EXPECT_EQ(w->m_transfers[i].m_key_image, images[i]) << i;
    EXPECT_TRUE(w->m_transfers[i].m_key_image_known) << i;
  }

  // A list that no longer matches what the chain gives: refused, and the
  // chain state cleared for a rescan of another depth.
  w->m_transfers.front().m_amount += 1;
  try
  {
    w->rescan_blockchain(false, true, true);
    FAIL() << "a changed list of outputs";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_STREQ(e.what(), "Transfers changed during rescan, soft or hard rescan is needed");
  }
  EXPECT_TRUE(w->m_transfers.empty());
  EXPECT_TRUE(w->m_key_images.empty());
  EXPECT_EQ(w->m_blockchain.size(), 1u);

  // A plain soft rescan finds everything again.
  w->rescan_blockchain(false, true, false);
  w->hash_m_transfers(boost::none, after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(w->m_blockchain.size(), chain_height);
}

namespace
{
  void mine(wallet_node_test::control_client &c, uint64_t count, bool include_pool)
  {
    test_node::control_rpc::mine_params p;
    p.count = count;
    p.address = wallet_node_test::address_text(wallet_node_test::random_address());
    p.include_pool = include_pool;
    c.call("mine", p);
  }

  constexpr uint64_t coin = 1000000000000ull;

  // One transaction of `w` paying `amount` to `to`, committed; with a
  // payment id, under it, unencrypted.
  crypto::hash send(tools::wallet2 &w, uint64_t amount, const cryptonote::account_public_address &to,
                    const crypto::hash &payment_id = crypto::null_hash)
  {
    std::vector<uint8_t> extra;
    if (payment_id != crypto::null_hash)
    {
      std::string nonce;
      cryptonote::set_payment_id_to_tx_extra_nonce(nonce, payment_id);
      if (!cryptonote::add_extra_nonce_to_tx_extra(extra, nonce))
        throw std::runtime_error("the payment id does not fit the extra");
    }
    std::vector<tools::wallet2::pending_tx> ptx =
        w.create_transactions_2({wallet_node_test::dest(amount, to)}, 15, 0, extra, 0, {});
    if (ptx.size() != 1)
      throw std::runtime_error("the transfer took more than one transaction");
    w.commit_tx(ptx);
    return cryptonote::get_transaction_hash(ptx[0].tx);
  }

  // Whether a transfer of `amount` is refused for want of unlocked money.
  bool refused_for_money(tools::wallet2 &w, uint64_t amount)
  {
    try
    {
      w.create_transactions_2({wallet_node_test::dest(amount, wallet_node_test::random_address())}, 15, 0, {}, 0,
                              {});
      return false;
    }
    catch (const tools::error::not_enough_unlocked_money &)
    {
      return true;
    }
    catch (const tools::error::not_enough_money &)
    {
      return true;
    }
  }
}

// A freeze is the user's, not the chain's: every depth of rescan, and a
// reorganisation that takes the output's block away and mines its
// transaction again, find the output again frozen, kept out of the balance
// and of a transfer that only it could pay.
TEST(wallet2_rescan, a_frozen_output_stays_frozen_through_each_rescan_and_a_reorganisation)
{
  wallet_node_test::fixture_node f;
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  std::unique_ptr<tools::wallet2> bob = wallet_node_test::synced_fixture_wallet(f.node, "bob");
  // A payment to bob in a block near the top, unlocked ten blocks later.
  const crypto::hash paid = send(*alice, 35 * coin, bob->get_account().get_keys().m_account_address);
  mine(f.client, 11, true);
  bob->refresh(true);
  const uint64_t paid_height = f.client.height() - 11;
  crypto::key_image ki{};
  uint64_t frozen_amount = 0;
  for (size_t i = 0; i < bob->m_transfers.size(); ++i)
    if (bob->m_transfers[i].m_txid == paid && bob->m_transfers[i].amount() == 35 * coin)
    {
      ki = bob->m_transfers[i].m_key_image;
      frozen_amount = bob->m_transfers[i].amount();
    }
  ASSERT_EQ(frozen_amount, 35 * coin);
  bob->freeze(ki);
  const uint64_t balance = bob->balance_all(false);
  const uint64_t unlocked = bob->unlocked_balance_all(false);
  // More than the rest holds, well less than the rest and the frozen output.
  const uint64_t amount = unlocked + frozen_amount / 2;
  ASSERT_TRUE(refused_for_money(*bob, amount));

  struct case_t
  {
    const char *what;
    std::function<void()> run;
  } cases[] = {
      {"soft rescan", [&] { bob->rescan_blockchain(false, true, false); }},
      {"rescan keeping key images", [&] { bob->rescan_blockchain(false, true, true); }},
      {"hard rescan", [&] { bob->rescan_blockchain(true, true, false); }},
      {"reorganisation",
       [&] {
         const crypto::hash old_block = f.client.block_id(paid_height);
         f.client.pop(11);
         mine(f.client, 11, true);
         ASSERT_NE(f.client.block_id(paid_height), old_block);
         bob->refresh(true);
         ASSERT_EQ(bob->m_blockchain[paid_height], f.client.block_id(paid_height));
       }},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    bob->freeze(ki);
    c.run();
    ASSERT_NO_THROW(bob->frozen(ki)) << "the output is not found again";
    EXPECT_TRUE(bob->frozen(ki));
    EXPECT_EQ(bob->balance_all(false), balance);
    EXPECT_EQ(bob->unlocked_balance_all(false), unlocked);
    EXPECT_TRUE(refused_for_money(*bob, amount));
  }

  // Thawed, it stays thawed through the next rescan.
  bob->thaw(ki);
  bob->rescan_blockchain(false, true, false);
  EXPECT_FALSE(bob->frozen(ki));
  EXPECT_EQ(bob->unlocked_balance_all(false), unlocked + frozen_amount);
}

// A soft rescan gives back from the chain what the chain holds; what the
// sender typed and knew (destinations, payment id, amounts, the time a
// pending transfer was sent) stays: on a transfer that was mined, on one
// waiting in the pool, and on one the node has dropped from its pool, which
// stays listed until the pool check fails it.
TEST(wallet2_rescan, sent_and_pending_transfers_keep_what_the_sender_knew_through_a_soft_rescan)
{
  wallet_node_test::fixture_node f;
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  const cryptonote::account_public_address to = wallet_node_test::random_address();
  const crypto::hash mined = send(*alice, 2 * coin, to, crypto::cn_fast_hash("mined", 5));
  mine(f.client, 1, true);
  alice->refresh(true);
  const crypto::hash pending = send(*alice, 3 * coin, to, crypto::cn_fast_hash("pending", 7));
  const crypto::hash gone = send(*alice, 4 * coin, to, crypto::cn_fast_hash("gone", 4));
  f.client.call("drop_tx", test_node::control_rpc::pool_tx_params{larch::to_hex::string(larch::as_byte_span(gone))});
  alice->refresh(true);
  ASSERT_EQ(alice->m_confirmed_txs.count(mined), 1u);
  ASSERT_EQ(alice->m_unconfirmed_txs.count(pending), 1u);
  ASSERT_EQ(alice->m_unconfirmed_txs.count(gone), 1u);
  // Sent a while ago: a new time would show.
  for (const crypto::hash &txid : {pending, gone})
  {
    tools::wallet2::unconfirmed_transfer_details &u = alice->m_unconfirmed_txs.at(txid);
    u.m_sent_time -= 100;
    u.m_timestamp -= 100;
  }
  const tools::wallet2::confirmed_transfer_details sent = alice->m_confirmed_txs.at(mined);
  const std::unordered_map<crypto::hash, tools::wallet2::unconfirmed_transfer_details> waiting = alice->m_unconfirmed_txs;
  const uint64_t balance = alice->balance_all(false);
  const uint64_t unlocked = alice->unlocked_balance_all(false);
  ASSERT_EQ(sent.m_dests.size(), 1u);

  for (const bool keep_key_images : {false, true})
  {
    SCOPED_TRACE(keep_key_images ? "keeping key images" : "soft");
    alice->rescan_blockchain(false, true, keep_key_images);
    ASSERT_EQ(alice->m_confirmed_txs.count(mined), 1u);
    const tools::wallet2::confirmed_transfer_details &c = alice->m_confirmed_txs.at(mined);
    EXPECT_EQ(c.m_dests.size(), 1u);
    if (c.m_dests.size() == 1)
    {
      EXPECT_EQ(c.m_dests[0].amount, 2 * coin);
      EXPECT_EQ(c.m_dests[0].addr, to);
    }
    EXPECT_EQ(c.m_payment_id, sent.m_payment_id);
    EXPECT_EQ(c.m_amount_in, sent.m_amount_in);
    EXPECT_EQ(c.m_amount_out, sent.m_amount_out);
    EXPECT_EQ(c.m_change, sent.m_change);
    EXPECT_EQ(c.m_block_height, sent.m_block_height);
    EXPECT_EQ(c.m_timestamp, sent.m_timestamp);
    EXPECT_EQ(alice->m_unconfirmed_txs.size(), waiting.size());
    for (const crypto::hash &txid : {pending, gone})
    {
      SCOPED_TRACE(txid == gone ? "gone from the pool" : "in the pool");
      EXPECT_EQ(alice->m_unconfirmed_txs.count(txid), 1u);
      if (alice->m_unconfirmed_txs.count(txid) == 0)
        continue;
      const tools::wallet2::unconfirmed_transfer_details &u = alice->m_unconfirmed_txs.at(txid);
      const tools::wallet2::unconfirmed_transfer_details &before = waiting.at(txid);
      EXPECT_EQ(u.m_dests.size(), 1u);
      if (u.m_dests.size() == 1)
      {
        EXPECT_EQ(u.m_dests[0].amount, before.m_dests[0].amount);
        EXPECT_EQ(u.m_dests[0].addr, to);
      }
      EXPECT_EQ(u.m_payment_id, before.m_payment_id);
      EXPECT_EQ(u.m_sent_time, before.m_sent_time);
      EXPECT_EQ(u.m_timestamp, before.m_timestamp);
      EXPECT_EQ(u.m_change, before.m_change);
      EXPECT_NE(u.m_state, tools::wallet2::unconfirmed_transfer_details::failed);
    }
    // The waiting transfers hold their inputs as before: their change and
    // their inputs do not count twice.
    EXPECT_EQ(alice->balance_all(false), balance);
    EXPECT_EQ(alice->unlocked_balance_all(false), unlocked);
  }
}

}  // namespace wallet2_rescan_test
