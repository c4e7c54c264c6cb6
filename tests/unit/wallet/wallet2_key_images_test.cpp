// Key image import, the outgoing payments it rebuilds, the cold device sync
// and the spent-status rescan, against a daemon whose replies each test
// writes: the outputs are made here, with secret keys the test holds.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../common/log_records.h"
#include "../device/cold_test_device.h"
#include "daemon_links.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device_default.hpp"
#include "error_text.h"
#include "hex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "scripted_http_client.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet_node_rig.h"

namespace wallet2_key_images_test
{
namespace
{
  using wallet_test::error_text;
  using signed_key_images = std::vector<std::pair<crypto::key_image, crypto::signature>>;
  using ki_spent = cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT;
  using get_txs = cryptonote::COMMAND_RPC_GET_TRANSACTIONS;

  // Transaction ids travel as hex text in the daemon's requests. The script compares in this form,
  // and so do the expectations on fetched ids.
  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // An owned output whose one-time secret the test holds.
  struct owned
  {
    crypto::public_key key;
    crypto::secret_key secret;
    crypto::key_image image;
  };

  // The image is computed from the same key pair, so a signature by sign() for this output
  // verifies. An image from another call stands for one that does not belong to the output.
  owned make_owned()
  {
    owned o;
    crypto::generate_keys(o.key, o.secret);
    crypto::generate_key_image(o.key, o.secret, o.image);
    return o;
  }

  std::pair<crypto::key_image, crypto::signature> sign(const owned &o)
  {
    const crypto::public_key *ring = &o.key;
    crypto::signature sig;
    // The signed message is the key image itself, read as a hash, which works because both are 32
    // bytes. The ring has one member and the secret belongs to index 0, so the signature proves
    // that this image comes from this output key.
    crypto::generate_ring_signature(reinterpret_cast<const crypto::hash &>(o.image), o.image, &ring, 1, o.secret, 0,
                                    &sig);
    return {o.image, sig};
  }

  // A version-1 transaction spending these images, with a public key of its
  // own and no outputs.
  cryptonote::transaction spending(const std::vector<std::pair<crypto::key_image, uint64_t>> &inputs)
  {
    cryptonote::transaction tx;
    tx.version = 1;
    for (const auto &in : inputs)
    {
      cryptonote::txin_to_key k;
      k.amount = in.second;
      // One offset means a ring of one, which is why a single signature per input is added below.
      // In a version 1 transaction the two counts must agree for it to be serialized.
      k.key_offsets = {0};
      k.k_image = in.first;
      tx.vin.push_back(k);
      // The signature is left blank: the tests need a transaction that can be hashed and parsed,
      // and no one verifies its signatures.
      tx.signatures.push_back({crypto::signature{}});
    }
    crypto::public_key pub;
    crypto::secret_key sec;
    // A fresh public key each time gives each transaction its own id, even when two have the same
    // inputs or none at all.
    crypto::generate_keys(pub, sec);
    cryptonote::add_tx_pub_key_to_extra(tx, pub);
    return tx;
  }

  // A wallet of random keys whose daemon is the script, and outputs made by
  // the test.
  struct scripted_wallet
  {
    scripted_wallet()
    {
      // The HTTP factory shares the script's state with this object, so what the wallet sends can
      // be inspected and what it receives can be changed between calls.
      w.reset(new tools::wallet2(cryptonote::TESTNET, 1, true,
                                 std::unique_ptr<larch::net_utils::http::http_client_factory>(
                                     new wallet_test::scripted_http_client_factory(state))));
      // With recovery off the empty key is ignored and a random account is made.
      w->m_account.generate(crypto::secret_key(), false, false);
      // The account is put in place directly, not through the wallet's own creation, so the cached
      // address and the starting chain have to be set here too.
      w->m_account_public_address = w->m_account.get_keys().m_account_address;
      w->setup_new_blockchain();
      // The default of these tests. The cold sync asks a trusted daemon alone about spends, and
      // one test turns the trust off to see that.
      w->set_trusted_daemon(true);
      // The callback keeps a pointer to this object, so a scripted_wallet must stay where it was
      // built and must not be copied or moved.
      state->answer = [this](const wallet_test::scripted_request &r) { return answer(r); };
    }

    // An output of `amount` at `height` that the wallet knows no image of.
    size_t add(uint64_t amount, uint64_t height = 10, cryptonote::subaddress_index index = {0, 0})
    {
      // Outputs and transfers grow together, so the index returned fits both lists. signed_from
      // and the tests rely on this.
      outs.push_back(make_owned());
      tools::wallet2::transfer_details td;
      td.m_tx.version = 1;
      cryptonote::tx_out out;
      out.amount = amount;
      cryptonote::txout_to_key target;
      target.key = outs.back().key;
      out.target = target;
      td.m_tx.vout.push_back(out);
      crypto::public_key pub;
      crypto::secret_key sec;
      crypto::generate_keys(pub, sec);
      cryptonote::add_tx_pub_key_to_extra_bytes(td.m_tx.extra, pub);
      // A random id keeps the transactions of different outputs apart. mine_spend replaces it when
      // the output is change.
      td.m_txid = crypto::rand<crypto::hash>();
      td.m_amount = amount;
      td.m_block_height = height;
      td.m_global_output_index = w->m_transfers.size();
      td.m_subaddr_index = index;
      // Marks the output as waiting for its image. A successful import has to clear this flag and
      // set the known flag instead.
      td.m_key_image_request = true;
      w->m_transfers.push_back(td);
      return w->m_transfers.size() - 1;
    }

    // Signs the outputs from first up to, but not including, first + count. The offset passed to
    // the import has to be the same first, since the set itself carries no positions.
    signed_key_images signed_from(size_t first, size_t count) const
    {
      signed_key_images out;
      for (size_t i = first; i < first + count; ++i)
        out.push_back(sign(outs[i]));
      return out;
    }

    // Plays the daemon for the two calls the imports and the rescan need, and records each request
    // before answering it.
    wallet_test::scripted_reply answer(const wallet_test::scripted_request &r)
    {
      wallet_test::scripted_reply reply;
      if (r.uri == "/is_key_image_spent")
      {
        ki_spent::request req;
        larch::serialization::load_t_from_json(req, r.body);
        // Recorded before the failure check, so the failing call counts as asked, and the size of
        // the list is the 1-based number of the current call.
        asked.push_back(req.key_images.size());
        if (fail_spent_call == asked.size())
          return {false, 0, {}};
        ki_spent::response res{};
        res.status = cryptonote::CORE_RPC_STATUS_OK;
        // The position in the list of answers runs on over several calls, so a batch continues
        // where the last one ended. With no answers set, each image is reported unspent.
        for (size_t k = 0; k < req.key_images.size(); ++k)
          res.spent_status.push_back(statuses.empty() ? 0 : statuses[(next_status++) % statuses.size()]);
        larch::serialization::store_t_to_json(res, reply.body);
        return reply;
      }
      if (r.uri == "/gettransactions")
      {
        get_txs::request req;
        larch::serialization::load_t_from_json(req, r.body);
        // A request for no ids is recorded as well, as an empty list, which lets a test tell an
        // empty fetch from no fetch.
        fetched.push_back(req.txs_hashes);
        get_txs::response res{};
        res.status = cryptonote::CORE_RPC_STATUS_OK;
        // Entries come back in the order of the ids asked for. An id that is not in the chain
        // simply gets no entry.
        for (const std::string &id : req.txs_hashes)
          for (const cryptonote::transaction &tx : chain)
            if (hex_of(cryptonote::get_transaction_hash(tx)) == id)
            {
              get_txs::entry e;
              // Another transaction claimed under no id passes the rebuild's
              // own hash check: only the pairing with the id asked for stops it.
              e.tx_hash = serve_another ? std::string() : id;
              e.as_hex = larch::to_hex::string(
                  larch::strspan<uint8_t>(cryptonote::tx_to_blob(serve_another ? spending({}) : tx)));
              e.in_pool = in_pool;
              // The fixed height 20 differs from the heights the tests give their outputs, so
              // finding it as a spent height shows that it came from this reply.
              e.block_height = 20;
              e.block_timestamp = 1700000020;
              res.txs.push_back(e);
            }
        larch::serialization::store_t_to_json(res, reply.body);
        return reply;
      }
      // Any other address is answered as a failed call, so a test cannot depend unnoticed on a
      // request that has no script.
      return {false, 0, {}};
    }

    // A transaction of the chain that also pays the wallet: it spends these
    // images and is the source of a new output of `change`.
    crypto::hash mine_spend(const std::vector<std::pair<crypto::key_image, uint64_t>> &inputs, uint64_t change)
    {
      chain.push_back(spending(inputs));
      const crypto::hash id = cryptonote::get_transaction_hash(chain.back());
      // The change becomes one more transfer at the end of the list. Tests that sign from 0 with a
      // count of two leave it out of the import.
      const size_t c = add(change);
      // The change output takes over the spending transaction and its id. This is what links the
      // spent images to an id that the import can ask the daemon for.
      w->m_transfers[c].m_tx = chain.back();
      w->m_transfers[c].m_txid = id;
      tools::wallet2::payment_details pd;
      pd.m_tx_hash = id;
      pd.m_amount = change;
      // The change is first booked as an incoming payment without a payment id. A correct import
      // finds out that the wallet paid itself and removes the entry.
      w->m_payments.emplace(crypto::null_hash, pd);
      return id;
    }

    std::shared_ptr<wallet_test::scripted_http_state> state = std::make_shared<wallet_test::scripted_http_state>();
    std::unique_ptr<tools::wallet2> w;
    std::vector<owned> outs;
    std::vector<uint64_t> statuses; // the daemon's answers, cycled
    size_t next_status = 0;
    size_t fail_spent_call = 0; // 1-based; 0: none fails
    bool in_pool = false;
    bool serve_another = false; // a transaction other than the one asked for
    std::vector<cryptonote::transaction> chain;
    std::vector<size_t> asked;                        // key images per spent-status call
    std::vector<std::vector<std::string>> fetched;    // ids per transaction fetch
  };
}

TEST(wallet2_key_images, import_totals_follow_the_daemon_and_skip_frozen_outputs)
{
  // Recorders in this file are there to keep expected messages out of the output; those with an
  // extra level also collect lines for comparison.
  common_test::log_records logs{"*:FATAL", {"wallet.wallet2", "net.http", "default"}};
  scripted_wallet s;
  // Powers of two, so each total has one possible set of outputs behind it. The heights are 11,
  // 12, 14, 18 and 26.
  for (uint64_t amount : {1, 2, 4, 8, 16})
    s.add(amount, 10 + amount);
  s.w->m_transfers[1].m_frozen = true;
  // Transfer 0 is not part of the import, which starts at 1, but its amount still counts in the
  // spent total.
  s.w->m_transfers[0].m_spent = true;

  // In the first case the answers 1, 2, 0, 0 go to amounts 2, 4, 8 and 16. The 2 is frozen and
  // left out, so spent is 1 + 4 = 5 and unspent is 8 + 16 = 24.
  struct case_t
  {
    const char *what;
    bool check_spent;
    std::vector<uint64_t> statuses; // for transfers 1..4
    uint64_t spent, unspent;
    std::vector<size_t> asked;
  } cases[] = {
      // Frozen 2 counts nowhere, status 2 is spent without a fetch.
      {"daemon asked", true, {1, 2, 0, 0}, 1 + 4, 8 + 16, {4}},
      // With the query off the flags stay as the last answer left them.
      {"query off", false, {}, 1 + 4, 8 + 16, {}},
      {"all unspent", true, {0, 0, 0, 0}, 1, 4 + 8 + 16, {4}},
  };
  for (const case_t &c : cases)
  {
    // The script's records start afresh, but the wallet is kept. The second case depends on the
    // spent flags of the first, so the order of the cases matters.
    s.asked.clear();
    s.fetched.clear();
    s.statuses = c.statuses;
    s.next_status = 0;
    uint64_t spent = 0, unspent = 0;
    // The import returns the height of the last transfer it covers: 10 + 16 = 26.
    EXPECT_EQ(s.w->import_key_images(s.signed_from(1, 4), 1, spent, unspent, c.check_spent), 26u) << c.what;
    EXPECT_EQ(spent, c.spent) << c.what;
    EXPECT_EQ(unspent, c.unspent) << c.what;
    EXPECT_EQ(s.asked, c.asked) << c.what;
    // No spending transaction is known: one fetch of nothing when asked.
    EXPECT_EQ(s.fetched.size(), c.check_spent ? 1u : 0u) << c.what;
    if (!s.fetched.empty())
    {
      EXPECT_TRUE(s.fetched[0].empty()) << c.what;
    }
    EXPECT_TRUE(s.w->m_confirmed_txs.empty()) << c.what;
  }
  for (size_t i = 1; i < 5; ++i)
  {
    EXPECT_TRUE(s.w->m_transfers[i].m_key_image_known);
    EXPECT_FALSE(s.w->m_transfers[i].m_key_image_request);
    // The map must lead from each image back to the position of its own output, not to its
    // position in the signed set, which is one lower here.
    EXPECT_EQ(s.w->m_key_images.at(s.outs[i].image), i);
  }

  // Non-zero starting values show that the totals are written even when there is nothing to
  // import.
  uint64_t spent = 7, unspent = 7;
  EXPECT_EQ(s.w->import_key_images(signed_key_images{}, 0, spent, unspent), 0u);
  EXPECT_EQ(spent + unspent, 0u);
  // An offset equal to the number of transfers is still allowed with an empty set.
  EXPECT_EQ(s.w->import_key_images(signed_key_images{}, 5, spent, unspent, false), 26u) << "the last transfer's";
}

TEST(wallet2_key_images, spends_with_change_become_outgoing_payments)
{
  // The warning level is needed for the wallet's category, because the subaddress warning is
  // counted below.
  common_test::log_records logs{"*:FATAL,wallet.wallet2:WARNING", {"wallet.wallet2", "net.http", "default"}};
  // An input amount of 0 is accepted for any output. Another value has to equal the amount of the
  // transfer, so 7 passes and 5 does not.
  struct case_t
  {
    const char *what;
    uint64_t input_amount; // of the first input; 0 for a RingCT input
    bool in_pool;
    std::string error;
    bool serve_another = false;
  } cases[] = {
      {"ringct inputs", 0, false, "(no error)"},
      {"the transfer's own amount", 7, false, "(no error)"},
      {"in the pool", 0, true, "spent tx isn't supposed to be in txpool"},
      {"another amount", 5, false,
       "Inconsistent amount in tx input: got " + cryptonote::print_money(5) + ", expected " +
           cryptonote::print_money(7)},
      {"another transaction", 0, false, "parsed txid mismatch", true},
  };
  for (const case_t &c : cases)
  {
    scripted_wallet s;
    // The two outputs belong to accounts 0 and 1. Spending them together is what sets off the
    // warning, and it makes visible which account the record takes.
    const size_t a = s.add(7, 10, {0, 1});
    const size_t b = s.add(9, 11, {1, 2});
    const crypto::hash id = s.mine_spend({{s.outs[a].image, c.input_amount}, {s.outs[b].image, 0}}, 3);
    s.in_pool = c.in_pool;
    s.serve_another = c.serve_another;
    s.statuses = {1, 1};
    // Drops the lines logged so far, so the count below covers the import alone.
    logs.take();
    uint64_t spent = 0, unspent = 0;
    EXPECT_EQ(error_text([&] { s.w->import_key_images(s.signed_from(0, 2), 0, spent, unspent); }), c.error)
        << c.what;
    ASSERT_EQ(s.fetched.size(), 1u);
    // Both images are spent by one transaction, and its id is asked for once.
    EXPECT_EQ(s.fetched[0], std::vector<std::string>{hex_of(id)}) << c.what;
    // After an error the rebuild must have left nothing behind: no outgoing record, the change
    // still booked as a payment, and no spent height taken from the rejected reply.
    if (c.error != "(no error)")
    {
      EXPECT_EQ(s.w->m_confirmed_txs.count(id), 0u) << c.what;
      EXPECT_EQ(s.w->m_payments.size(), 1u) << c.what;
      EXPECT_NE(s.w->m_transfers[b].m_spent_height, 20u) << c.what;
      continue;
    }
    ASSERT_EQ(s.w->m_confirmed_txs.count(id), 1u) << c.what;
    const auto &ctd = s.w->m_confirmed_txs.at(id);
    // The sum 7 + 9 comes from the wallet's transfers. The inputs of the transaction may show 0
    // and could not provide it.
    EXPECT_EQ(ctd.m_amount_in, 16u) << c.what;
    EXPECT_EQ(ctd.m_block_height, 20u) << c.what;
    EXPECT_EQ(ctd.m_subaddr_account, 1u) << "the account of the last input";
    EXPECT_EQ(ctd.m_subaddr_indices, (std::set<uint32_t>{1, 2})) << c.what;
    EXPECT_TRUE(s.w->m_payments.empty()) << "the change is no payment";
    EXPECT_EQ(s.w->m_transfers[a].m_spent_height, 20u);
    EXPECT_EQ(s.w->m_transfers[b].m_spent_height, 20u);
    size_t warned = 0;
    for (const std::string &m : logs.messages("wallet.wallet2"))
      warned += m == "WARNING: This tx spends outputs received by different subaddress accounts, which isn't "
                     "supposed to happen";
    // One warning for the transaction, not one for each input.
    EXPECT_EQ(warned, 1u) << c.what;

    // Again: the record is updated, not doubled, and nothing else goes.
    s.fetched.clear();
    // The answers are cycled, so the daemon again reports both images as spent and the whole
    // rebuild runs a second time over the existing record.
    EXPECT_EQ(error_text([&] { s.w->import_key_images(s.signed_from(0, 2), 0, spent, unspent); }), "(no error)");
    EXPECT_EQ(s.w->m_confirmed_txs.size(), 1u);
  }
}

TEST(wallet2_key_images, swept_outputs_share_one_record)
{
  common_test::log_records logs{"*:FATAL", {"wallet.wallet2", "net.http", "default"}};
  scripted_wallet s;
  s.add(5);
  s.add(6);
  s.add(7);
  // The first two outputs are spent, but no transfer comes from a transaction that spends them, so
  // the wallet has no id to ask for.
  s.statuses = {1, 1, 0};
  uint64_t spent = 0, unspent = 0;
  s.w->import_key_images(s.signed_from(0, 3), 0, spent, unspent);
  EXPECT_EQ(spent, 11u);
  EXPECT_EQ(unspent, 7u);
  ASSERT_EQ(s.w->m_confirmed_txs.size(), 1u);
  // Spends without a known transaction are filed under the null hash. The key is the same for each
  // of them, so there can be just one such record.
  const auto &ctd = s.w->m_confirmed_txs.at(crypto::null_hash);
  // The spent total is 5 + 6 = 11, but the shared record shows the first output's 5 both in and
  // out; the second one does not add to it.
  EXPECT_EQ(ctd.m_amount_in, 5u);
  EXPECT_EQ(ctd.m_amount_out, 5u);
  // The largest value marks the change as unknown.
  EXPECT_EQ(ctd.m_change, uint64_t(-1));
  EXPECT_EQ(ctd.m_block_height, 0u);
}

TEST(wallet2_key_images, a_changed_image_leaves_no_entry_behind)
{
  common_test::log_records logs{"*:FATAL", {"wallet.wallet2", "net.http", "default"}};
  scripted_wallet s;
  s.add(5);
  const size_t t = s.add(6);
  // An image of an output that the wallet does not own, used as the wrong image for transfer t.
  const owned stranger = make_owned();

  // A wrong image from a signed set, then the right one signed.
  EXPECT_TRUE(s.w->import_key_images(std::vector<crypto::key_image>{stranger.image}, t));
  EXPECT_EQ(s.w->m_key_images.at(stranger.image), t);
  uint64_t spent = 0, unspent = 0;
  // The signed import must replace the image stored before. Leaving the old entry in the map would
  // make two images lead to the same transfer.
  s.w->import_key_images(s.signed_from(t, 1), t, spent, unspent, false);
  EXPECT_EQ(s.w->m_key_images.size(), 1u);
  EXPECT_EQ(s.w->m_key_images.count(stranger.image), 0u);
  EXPECT_EQ(s.w->m_key_images.at(s.outs[t].image), t);

  // A block spending the wrong image is someone else's spend.
  const cryptonote::transaction other = spending({{stranger.image, 0}});
  // With a stale entry for the stranger's image, this block would mark transfer t as spent
  // although its own output was not touched.
  s.w->process_new_transaction(cryptonote::get_transaction_hash(other), other, {}, 30, 16, 1700000030, false, false,
                               false, {});
  EXPECT_FALSE(s.w->m_transfers[t].m_spent);

  // The plain import the other way round, and its refusals.
  EXPECT_TRUE(s.w->import_key_images(std::vector<crypto::key_image>{stranger.image}, t));
  // Now the right image gives way to the stranger's one, and again a single entry remains.
  EXPECT_EQ(s.w->m_key_images.size(), 1u);
  EXPECT_EQ(s.w->m_pub_keys.at(s.outs[t].key), t);
  // Two images from position 1 would reach past the end of the two transfers, so the import
  // refuses.
  EXPECT_FALSE(s.w->import_key_images(std::vector<crypto::key_image>{stranger.image, stranger.image}, t));
  // The selection names transfer 1 while the image is for transfer 0. That is no error, so the
  // return value is true and the effect has to be checked separately.
  EXPECT_TRUE(s.w->import_key_images(std::vector<crypto::key_image>{s.outs[0].image}, 0,
                                     std::unordered_set<size_t>{1}));
  EXPECT_FALSE(s.w->m_transfers[0].m_key_image_known) << "a selection without it stores nothing";
}

TEST(wallet2_key_images, cold_sync_asks_a_device_that_speaks_the_protocol)
{
  common_test::log_records logs{"*:FATAL", {"wallet.wallet2", "net.http", "default"}};
  scripted_wallet s;
  const cryptonote::account_keys &keys = s.w->m_account.get_keys();
  // Outputs of the account itself, so that the device can sign them.
  for (uint64_t amount : {3, 4})
  {
    const size_t i = s.add(amount);
    crypto::public_key tx_pub;
    crypto::secret_key tx_sec;
    crypto::generate_keys(tx_pub, tx_sec);
    crypto::key_derivation d;
    // The sender's side of the key agreement: public view key and transaction secret. The device
    // gets the same value from its secret view key and the transaction's public key.
    ASSERT_TRUE(crypto::generate_key_derivation(keys.m_account_address.m_view_public_key, tx_sec, d));
    auto &td = s.w->m_transfers[i];
    td.m_tx.extra.clear();
    cryptonote::add_tx_pub_key_to_extra_bytes(td.m_tx.extra, tx_pub);
    crypto::public_key p;
    ASSERT_TRUE(crypto::derive_public_key(d, 0, keys.m_account_address.m_spend_public_key, p));
    // Replaces the random key that add() chose. The secrets in s.outs no longer fit these
    // transfers, so signed_from cannot be used in this test.
    boost::get<cryptonote::txout_to_key>(td.m_tx.vout[0].target).key = p;
  }
  // A recognizable old time. Failed syncs must leave it at 5, and a successful one must move it to
  // the present.
  s.w->set_device_last_key_image_sync(5);
  uint64_t spent = 0, unspent = 0;
  EXPECT_EQ(error_text([&] { s.w->cold_key_image_sync(spent, unspent); }),
            "Device does not support cold ki sync protocol");
  EXPECT_EQ(s.w->get_device_last_key_image_sync(), 5u);

  // Claims the protocol but has no cold signing interface. The claim and the interface are checked
  // one after the other, each with its own message.
  struct talker : hw::core::device_default
  {
    bool has_ki_cold_sync() const override { return true; }
  } not_cold;
  s.w->m_account.set_device(not_cold);
  EXPECT_EQ(error_text([&] { s.w->cold_key_image_sync(spent, unspent); }),
            "Device does not implement cold signing interface");

  device_test::cold_test_device dev(crypto::secret_key(), false);
  dev.hold_keys(keys);
  s.w->m_account.set_device(dev);
  // The device returns one record more than the wallet has transfers. The sync has to refuse the
  // set as a whole, storing no image and no time.
  dev.extra_records = 1;
  EXPECT_EQ(error_text([&] { s.w->cold_key_image_sync(spent, unspent); }),
            "The blockchain is out of date compared to the signed key images");
  EXPECT_EQ(s.w->get_device_last_key_image_sync(), 5u);
  EXPECT_TRUE(s.w->m_key_images.empty());

  dev.extra_records = 0;
  // Without trust the images are still imported and verified, but their spent state is not
  // queried, so both outputs count as unspent: 3 + 4 = 7.
  s.w->set_trusted_daemon(false);
  // Taken before the call, so the recorded time can be bounded from both sides without depending
  // on the clock's exact second.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_EQ(s.w->cold_key_image_sync(spent, unspent), 10u);
  EXPECT_LE(before, s.w->get_device_last_key_image_sync());
  EXPECT_LE(s.w->get_device_last_key_image_sync(), static_cast<uint64_t>(std::time(nullptr)));
  EXPECT_EQ(unspent, 7u);
  EXPECT_TRUE(s.state->taken().empty()) << "an untrusted daemon is not asked";
  ASSERT_EQ(s.w->m_key_images.size(), 2u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(s.w->m_transfers[i].m_key_image_known);

  // A wallet without transfers still records the sync.
  scripted_wallet empty;
  device_test::cold_test_device dev2(crypto::secret_key(), false);
  dev2.hold_keys(empty.w->m_account.get_keys());
  empty.w->m_account.set_device(dev2);
  EXPECT_EQ(empty.w->cold_key_image_sync(spent, unspent), 0u);
  EXPECT_EQ(spent + unspent, 0u);
  EXPECT_NE(empty.w->get_device_last_key_image_sync(), 0u);
  // The account refers to a device it does not own. The test devices are declared after the
  // wallets and destroyed before them, so both accounts go back to the default device first.
  s.w->m_account.set_device(hw::get_device("default"));
  empty.w->m_account.set_device(hw::get_device("default"));
}

TEST(wallet2_key_images, spent_rescan_asks_in_batches_and_changes_flags_only_at_the_end)
{
  // The debug level is needed because the batch ranges are checked through the lines that announce
  // them.
  common_test::log_records logs{"*:FATAL,wallet.wallet2:DEBUG", {"wallet.wallet2", "net.http", "default"}};
  scripted_wallet s;
  // Images need not be real here: the rescan only sends them.
  for (size_t i = 0; i < 2500; ++i)
  {
    tools::wallet2::transfer_details td;
    td.m_key_image = crypto::rand<crypto::key_image>();
    td.m_key_image_known = true;
    s.w->m_transfers.push_back(td);
  }
  // The first few transfers each carry one special state: already spent, partial image, unknown
  // image, and a spent height without the spent flag. The others are plain.
  s.w->m_transfers[0].m_spent = true;
  s.w->m_transfers[0].m_spent_height = 44;
  s.w->m_transfers[1].m_key_image_partial = true;
  s.w->m_transfers[2].m_key_image_known = false;
  s.w->m_transfers[3].m_spent_height = 12;

  // Every image reported spent, the second batch failing.
  s.statuses = {2};
  s.fail_spent_call = 2;
  // The first batch was answered with all spent before the second failed. The loop below shows
  // that none of these answers was applied.
  EXPECT_NE(error_text([&] { s.w->rescan_spent(); }), "(no error)");
  EXPECT_EQ(s.asked, (std::vector<size_t>{1000, 1000}));
  // Starts at 1 because transfer 0 was marked spent by the setup.
  for (size_t i = 1; i < 2500; ++i)
    ASSERT_FALSE(s.w->m_transfers[i].m_spent) << i;

  s.asked.clear();
  s.fail_spent_call = 0;
  // The cycle of five lines up with the first five transfers: 0 for transfer 0, 1 for transfers 1
  // to 3, and 3 for transfer 4. All images are sent, including the partial and unknown ones, so
  // positions do not shift.
  s.statuses = {0, 1, 1, 1, 3};
  s.next_status = 0;
  logs.take();
  s.w->rescan_spent();
  EXPECT_EQ(s.asked, (std::vector<size_t>{1000, 1000, 500}));
  std::vector<std::string> ranges;
  // Searching backwards from position 0 can match at the start of the line alone, which makes this
  // a prefix test.
  for (const std::string &m : logs.messages("wallet.wallet2"))
    if (m.rfind("Calling is_key_image_spent on ", 0) == 0)
      ranges.push_back(m);
  EXPECT_EQ(ranges, (std::vector<std::string>{"Calling is_key_image_spent on 0 - 999, out of 2500",
                                              "Calling is_key_image_spent on 1000 - 1999, out of 2500",
                                              "Calling is_key_image_spent on 2000 - 2499, out of 2500"}));
  EXPECT_FALSE(s.w->m_transfers[0].m_spent) << "spent, then reported unspent";
  // Once the output is unspent again its old height 44 has no meaning and is reset with the flag.
  EXPECT_EQ(s.w->m_transfers[0].m_spent_height, 0u);
  EXPECT_FALSE(s.w->m_transfers[1].m_spent) << "a partial image keeps its flag";
  EXPECT_FALSE(s.w->m_transfers[2].m_spent) << "an unknown image keeps its flag";
  EXPECT_TRUE(s.w->m_transfers[3].m_spent);
  EXPECT_EQ(s.w->m_transfers[3].m_spent_height, 12u) << "the daemon names no height";
  EXPECT_TRUE(s.w->m_transfers[4].m_spent) << "status 3 is spent";

  scripted_wallet none;
  none.w->rescan_spent();
  // A wallet without transfers must not send an empty batch.
  EXPECT_TRUE(none.state->taken().empty());
}

// The inputs of a transfer still waiting for a block are the pool check's.
// Once the node has dropped the transfer from its pool the daemon calls them
// unspent; the spent rescan leaves them spent, so that they and the change
// do not count both, and the refresh that finds the transfer gone for good
// fails it and frees them together, as a wallet restored then shows.
TEST(wallet2_key_images, spent_rescan_leaves_the_inputs_of_a_pending_transfer_to_the_pool_check)
{
  wallet_node_test::fixture_node f;
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  std::vector<tools::wallet2::pending_tx> ptx = alice->create_transactions_2(
      {wallet_node_test::dest(10000000000000ull, wallet_node_test::random_address())}, 15, 0, {}, 0, {});
  ASSERT_EQ(ptx.size(), 1u);
  // Committing sends the transfer, marks its inputs as spent and files it among the unconfirmed
  // ones. The balance read below therefore already holds the pending change.
  alice->commit_tx(ptx);
  const crypto::hash txid = cryptonote::get_transaction_hash(ptx[0].tx);
  const uint64_t balance = alice->balance_all(false);
  // Removes the transaction from the node's pool behind the wallet's back. From here on the daemon
  // reports the inputs as unspent while the wallet still waits for the transfer.
  f.client.call("drop_tx", test_node::control_rpc::pool_tx_params{hex_of(txid)});

  alice->rescan_spent();
  // Freed inputs counted beside the pending change would raise this balance. Both sides are
  // printed amounts, so a difference is easy to read.
  EXPECT_EQ(cryptonote::print_money(alice->balance_all(false)), cryptonote::print_money(balance));
  for (const size_t idx : ptx[0].selected_transfers)
    EXPECT_TRUE(alice->m_transfers[idx].m_spent) << idx;
  ASSERT_EQ(alice->m_unconfirmed_txs.count(txid), 1u);
  // Giving up on the transfer is not the rescan's decision, so its state must not have changed to
  // failed yet.
  EXPECT_NE(alice->m_unconfirmed_txs.at(txid).m_state, tools::wallet2::unconfirmed_transfer_details::failed);

  // Sent long enough ago for the pool check to call it gone.
  alice->m_unconfirmed_txs.at(txid).m_sent_time -= 1000;
  // With the sending time set back by 1000 seconds, this refresh no longer waits for the
  // transaction to turn up and can fail the transfer.
  alice->refresh(true);
  EXPECT_EQ(alice->m_unconfirmed_txs.at(txid).m_state, tools::wallet2::unconfirmed_transfer_details::failed);
  // A second wallet with the same keys knows just what the node shows it. Equal balances mean that
  // the inputs came back and the change went away together.
  const std::unique_ptr<tools::wallet2> restored = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  EXPECT_EQ(cryptonote::print_money(alice->balance_all(false)), cryptonote::print_money(restored->balance_all(false)));
}

}  // namespace wallet2_key_images_test
