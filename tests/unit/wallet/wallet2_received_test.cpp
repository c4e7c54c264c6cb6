// The received-output phase on its own: the scan's findings for one
// transaction public key are set up as the scan leaves them, so each row
// shows exactly what the phase makes of them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace wallet2_received_test
{
namespace
{
  using tools::wallet2;
  // One coin in atomic units. The largest amount in the rows is 7 * coin, far below the uint64_t
  // limit, so sums and differences of amounts cannot wrap.
  constexpr uint64_t coin = 1000000000000ull;

  // Captures log messages while it is in scope, so it has to be declared before the call whose
  // messages a test wants to find.
  class quiet_log
  {
  public:
    quiet_log()
      : m_records("*:WARNING,wallet.wallet2:DEBUG,net.http:FATAL", {"wallet.wallet2", "default", "net.http"})
    {
    }
    // Searches by substring. Messages taken from the capture are kept in m_seen, so a second call
    // still finds what an earlier call already took.
    bool saw(const std::string &text)
    {
      for (const common_test::record &r : m_records.take())
        m_seen.push_back(r.message);
      for (const std::string &m : m_seen)
        if (m.find(text) != std::string::npos)
          return true;
      return false;
    }

  private:
    common_test::log_records m_records;
    std::vector<std::string> m_seen;
  };

  // Turns the outcome into text, so one comparison checks both that the error was thrown and what
  // it says. An exception of another type is not caught here and fails the test by itself.
  template <typename F>
  std::string internal_error_text(F &&f)
  {
    try
    {
      f();
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      return e.what();
    }
    return "no exception";
  }

  struct money_calls : tools::i_wallet2_callback
  {
    struct call
    {
      uint64_t height, amount, burnt;
      cryptonote::subaddress_index to;
      bool change;
    };
    std::vector<call> calls;
    void on_money_received(uint64_t height, const crypto::hash &, const cryptonote::transaction &, uint64_t amount,
                           uint64_t burnt, const cryptonote::subaddress_index &to, bool change, uint64_t) override
    {
      // The order must follow the fields of call: height, amount and burnt share one type, so a
      // swap would compile unnoticed.
      calls.push_back({height, amount, burnt, to, change});
    }
  };

  // The secret half is dropped, since the phase is handed the scan's findings and nothing here has
  // to derive or spend from the key.
  crypto::public_key random_key()
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    crypto::generate_keys(pub, sec);
    return pub;
  }

  // A random scalar, for practical purposes never equal to rct::identity(); the mask test relies
  // on that to tell a copied mask from an identity one.
  rct::key random_mask() { return rct::skGen(); }

  // Borrows the bytes of a fresh public key, so the image is a valid curve point but belongs to no
  // output key. Two calls give different images even for the same output.
  crypto::key_image random_key_image()
  {
    const crypto::public_key k = random_key();
    crypto::key_image ki;
    std::memcpy(&ki, &k, sizeof(ki));
    return ki;
  }

  // A transaction with the given written amounts (0: a RingCT output) under
  // fresh one-time keys; `keys` may name some of them.
  cryptonote::transaction tx_with(const std::vector<uint64_t> &amounts, size_t version = 2,
                                  const std::map<size_t, crypto::public_key> &keys = {})
  {
    cryptonote::transaction tx;
    tx.version = version;
    // An arbitrary value that is checked again in the owned output, to show that the transaction
    // prefix was copied into it.
    tx.unlock_time = 77;
    // The input is an ordinary key input even in the coinbase rows; there it is the miner flag of
    // the phase that says coinbase.
    tx.vin.push_back(cryptonote::txin_to_key{});
    cryptonote::add_tx_pub_key_to_extra(tx, random_key());
    for (size_t i = 0; i < amounts.size(); ++i)
    {
      cryptonote::tx_out out;
      const auto named = keys.find(i);
      cryptonote::set_tx_out(amounts[i], named == keys.end() ? random_key() : named->second, true,
                             crypto::view_tag{}, out);
      tx.vout.push_back(out);
    }
    return tx;
  }

  // One call of the phase: the scan's state for the outputs in `owned` as
  // scan_output leaves it, each with the amount given.
  struct phase
  {
    std::unique_ptr<wallet2> w;
    cryptonote::transaction tx;
    crypto::hash txid = crypto::null_hash;
    std::vector<uint64_t> o_indices;
    uint64_t height = 20;
    bool miner = false, pool = false, ignore_callbacks = false;
    std::map<std::pair<uint64_t, uint64_t>, size_t> tracker;
    wallet2::process_tx_state state;
    money_calls calls;

    // The lookahead is set before setup_new_blockchain so that the first account is built with it,
    // and kept small so that its edges are easy to test. The wallet keeps a pointer to calls, so a
    // phase must stay where it was constructed.
    phase()
    {
      w = std::make_unique<wallet2>(cryptonote::TESTNET, 1, true);
      w->m_account.generate();
      w->m_subaddress_lookahead_major = 2;
      w->m_subaddress_lookahead_minor = 4;
      w->setup_new_blockchain();
      w->callback(&calls);
      txid.data[0] = 0x5a;
    }

    // Starts a new transaction: call it before own(), which writes into the slots sized here. The
    // wallet, tracker and recorded calls are left alone, so a second set_tx plays a later
    // transaction arriving in the same wallet.
    void set_tx(const cryptonote::transaction &t)
    {
      tx = t;
      o_indices.clear();
      // Global indexes start at 500 so that they cannot be mistaken for positions: output 1 has
      // global index 501.
      for (size_t i = 0; i < tx.vout.size(); ++i)
        o_indices.push_back(500 + i);
      state = wallet2::process_tx_state();
      state.tx_scan_info.assign(tx.vout.size(), wallet2::tx_scan_info_t());
      // The scan has already stepped past the key it used, so the phase records one less: 1 here
      // becomes m_pk_index 0.
      state.pk_index = 1;
    }

    // Plays a successful scan of output o. It fills the output's slot and also the totals per
    // subaddress, which must agree with it because the phase takes duplicates back out of those
    // totals.
    void own(size_t o, uint64_t amount, cryptonote::subaddress_index to = {0, 0})
    {
      wallet2::tx_scan_info_t &s = state.tx_scan_info[o];
      cryptonote::get_output_public_key(tx.vout[o], s.in_ephemeral.pub);
      // Not derived from the output key, so owning the same key twice gives two images. The
      // duplicate test uses this to see that the older image stays.
      s.ki = random_key_image();
      s.mask = random_mask();
      s.amount = s.money_transfered = amount;
      s.error = false;
      s.received = cryptonote::subaddress_receive_info{to, crypto::key_derivation{}};
      state.outs.push_back(o);
      ++state.num_vouts_received;
      state.tx_money_got_in_outs[to] += amount;
      state.tx_amounts_individual_outs[to].push_back(amount);
    }

    // The arguments are gathered at the moment of the call, so flags, height and indexes may be
    // changed up to here. Results are read from the wallet, state, tracker and calls.
    void run()
    {
      const wallet2::process_tx_args args{txid,  tx,   o_indices, height,   16,      1700000000,
                                          miner, pool, false,     &tracker, ignore_callbacks};
      w->process_received_outputs(args, state);
    }
  };

  // Output 1 of three is owned, so its position (1), its global index (501) and its place in
  // m_transfers (0) all differ and a mix-up between them shows.
  TEST(wallet2_received, a_mined_output_becomes_an_owned_output_with_its_indexes)
  {
    phase p;
    p.set_tx(tx_with({0, 0, 3 * coin}));
    p.own(1, 2 * coin, {0, 3});
    // Two keys tried by the scan: the record must name index 1, the second one.
    p.state.pk_index = 2;
    p.run();

    ASSERT_EQ(p.w->m_transfers.size(), 1u);
    const wallet2::transfer_details &td = p.w->m_transfers[0];
    EXPECT_EQ(td.m_block_height, 20u);
    EXPECT_EQ(td.m_txid, p.txid);
    EXPECT_EQ(td.m_internal_output_index, 1u);
    EXPECT_EQ(td.m_global_output_index, 501u);
    EXPECT_EQ(td.m_amount, 2 * coin);
    EXPECT_EQ(td.m_pk_index, 1u);
    EXPECT_EQ(td.m_subaddr_index, (cryptonote::subaddress_index{0, 3}));
    EXPECT_TRUE(td.m_key_image_known);
    EXPECT_FALSE(td.m_key_image_request);
    EXPECT_FALSE(td.m_spent);
    EXPECT_EQ(td.m_tx.unlock_time, 77u);
    EXPECT_EQ(td.get_public_key(), p.state.tx_scan_info[1].in_ephemeral.pub);
    EXPECT_EQ(p.w->m_key_images.at(td.m_key_image), 0u);
    EXPECT_EQ(p.w->m_pub_keys.at(td.get_public_key()), 0u);
    EXPECT_EQ(p.tracker.at(std::make_pair(uint64_t(0), uint64_t(501))), 0u); // RingCT: amount 0 in the pair
    EXPECT_EQ(p.state.received_total, 2 * coin);
    EXPECT_TRUE(p.state.notify_due);
    ASSERT_EQ(p.calls.calls.size(), 1u);
    EXPECT_EQ(p.calls.calls[0].amount, 2 * coin);
    EXPECT_EQ(p.calls.calls[0].burnt, 0u);
    EXPECT_FALSE(p.calls.calls[0].change);
    // The subaddress table grew to keep its lookahead past (0, 3).
    EXPECT_TRUE(p.w->m_subaddress_labels[0].size() >= 4u);

    // The same again with callbacks suppressed: the record, no call.
    phase q;
    q.set_tx(tx_with({0}));
    q.own(0, coin);
    q.ignore_callbacks = true;
    q.run();
    EXPECT_EQ(q.w->m_transfers.size(), 1u);
    EXPECT_TRUE(q.calls.calls.empty());
  }

  // A hidden amount keeps the mask the scan found; a written amount gets the identity mask.
  // Whether the output counts as RingCT is a separate question, answered by version and miner flag
  // together.
  TEST(wallet2_received, masks_follow_the_output_kind)
  {
    struct case_t
    {
      const char *what;
      uint64_t written;
      size_t version;
      bool miner;
      bool identity, rct;
    } cases[] = {
        {"RingCT output", 0, 2, false, false, true},
        {"version-2 coinbase", 5 * coin, 2, true, true, true},
        // Only a coinbase makes a written amount RingCT: a version-2 transfer
        // that writes one has no commitment the identity mask could open.
        {"version-2 transfer with a written amount", 5 * coin, 2, false, true, false},
        {"version-1 coinbase", 5 * coin, 1, true, true, false},
        {"version-1 transfer", 5 * coin, 1, false, true, false},
    };
    for (const case_t &c : cases)
    {
      phase p;
      p.miner = c.miner;
      p.set_tx(tx_with({c.written}, c.version));
      p.own(0, 5 * coin);
      p.run();
      ASSERT_EQ(p.w->m_transfers.size(), 1u) << c.what;
      const wallet2::transfer_details &td = p.w->m_transfers[0];
      EXPECT_EQ(td.m_rct, c.rct) << c.what;
      EXPECT_EQ(rct::equalKeys(td.m_mask, rct::identity()), c.identity) << c.what;
      if (!c.identity)
      {
        EXPECT_TRUE(rct::equalKeys(td.m_mask, p.state.tx_scan_info[0].mask)) << c.what;
      }
      EXPECT_EQ(td.m_amount, 5 * coin) << c.what;
      // Rings name RingCT outputs, a version-2 coinbase among them, under
      // amount 0: the tracker keys them there, as a rebuilt tracker does.
      const uint64_t tracked = c.rct ? 0 : c.written;
      EXPECT_EQ(p.tracker.count(std::make_pair(tracked, uint64_t(500))), 1u) << c.what;
      // Comparing the whole maps also catches an entry too many, which the count above would miss.
      EXPECT_EQ(*p.w->create_output_tracker_cache(), p.tracker) << c.what;
    }
  }

  // A pool transaction has no global indexes yet, so the empty list must be accepted for two
  // outputs. The amounts still add up, 1 + 2 = 3 coins, and a notification is due, but the
  // wallet's records stay as they were.
  TEST(wallet2_received, a_pool_output_is_counted_not_recorded)
  {
    phase p;
    p.pool = true;
    p.set_tx(tx_with({0, 0}));
    p.o_indices.clear();
    p.own(0, coin);
    p.own(1, 2 * coin, {0, 1});
    p.run();
    EXPECT_TRUE(p.w->m_transfers.empty());
    EXPECT_TRUE(p.w->m_pub_keys.empty());
    EXPECT_TRUE(p.calls.calls.empty());
    EXPECT_EQ(p.state.received_total, 3 * coin);
    EXPECT_TRUE(p.state.notify_due);
  }

  // Without the full spend key the image from the scan cannot be trusted as known, unless a cold
  // key image was supplied for that output. An unknown image must stay out of m_key_images.
  TEST(wallet2_received, key_images_of_view_only_and_syncing_wallets)
  {
    struct case_t
    {
      const char *what;
      bool watch_only, multisig, background, cold_entry;
      bool known;
    } cases[] = {
        {"full wallet", false, false, false, false, true},
        {"watch-only, no cold key image", true, false, false, false, false},
        {"watch-only with a cold key image", true, false, false, true, true},
        {"multisig", false, true, false, false, false},
        {"background sync", false, false, true, false, false},
    };
    for (const case_t &c : cases)
    {
      phase p;
      p.w->m_watch_only = c.watch_only;
      p.w->m_multisig = c.multisig;
      p.w->m_background_syncing = c.background;
      p.set_tx(tx_with({0}));
      p.own(0, coin);
      const crypto::key_image cold = random_key_image();
      // The entry is keyed by the one-time key that own() has just stored, so it can be added no
      // earlier than this.
      if (c.cold_entry)
        p.w->m_cold_key_images[p.state.tx_scan_info[0].in_ephemeral.pub] = cold;
      quiet_log log;
      p.run();
      ASSERT_EQ(p.w->m_transfers.size(), 1u) << c.what;
      const wallet2::transfer_details &td = p.w->m_transfers[0];
      EXPECT_EQ(td.m_key_image_known, c.known) << c.what;
      // The request flag follows watch_only alone: it is set even in the row where a cold image is
      // already known.
      EXPECT_EQ(td.m_key_image_request, c.watch_only) << c.what;
      EXPECT_EQ(td.m_key_image_partial, c.multisig) << c.what;
      EXPECT_EQ(p.w->m_key_images.size(), c.known ? 1u : 0u) << c.what;
      if (c.cold_entry)
      {
        EXPECT_EQ(td.m_key_image, cold) << c.what;
      }
      // A syncing wallet keeps the transaction for the scan with the spend key.
      EXPECT_EQ(p.w->m_background_sync_data.txs.count(p.txid), c.background ? 1u : 0u) << c.what;
    }
  }

  // Outputs sharing a one-time key share a key image, so just one can be spent. With 3 coins held
  // and 5 arriving, the newer output takes over the record but adds only 5 - 3 = 2 coins; an equal
  // or smaller one adds nothing.
  TEST(wallet2_received, duplicate_one_time_keys_credit_one_output_only)
  {
    struct case_t
    {
      const char *what;
      bool older_spent;
      uint64_t older, newer;
      bool pool;
      bool replaced;
      // left_in_map stands for the subaddress's total and for the one amount left in its list; 0
      // means the list has become empty.
      uint64_t received_total, left_in_map;
      const char *log;
    } cases[] = {
        {"older spent", true, 3 * coin, 5 * coin, false, false, 0, 0, ", received output ignored"},
        {"older unspent, equal", false, 5 * coin, 5 * coin, false, false, 0, 0, ", received output ignored"},
        {"older unspent, larger", false, 7 * coin, 5 * coin, false, false, 0, 0, ", received output ignored"},
        {"older unspent, smaller", false, 3 * coin, 5 * coin, false, true, 2 * coin, 2 * coin,
         ", replacing with new output"},
        {"older unspent, smaller, in the pool", false, 3 * coin, 5 * coin, true, false, 2 * coin, 2 * coin,
         ", replacing with new output"},
    };
    for (const case_t &c : cases)
    {
      phase p;
      const crypto::public_key shared = random_key();

      // The older output, mined at height 10.
      p.set_tx(tx_with({0, 0}, 2, {{1, shared}}));
      // The older output sits at position 1 and the newer at 0, so a replaced record must show
      // changed indexes (501 to 500).
      p.own(1, c.older, {0, 2});
      p.height = 10;
      p.run();
      ASSERT_EQ(p.w->m_transfers.size(), 1u) << c.what;
      const crypto::hash older_txid = p.txid;
      const crypto::key_image older_ki = p.w->m_transfers[0].m_key_image;
      if (c.older_spent)
      {
        p.w->m_transfers[0].m_spent = true;
        p.w->m_transfers[0].m_spent_height = 11;
      }
      p.calls.calls.clear();

      // The newer output reuses the key, at position 0 of another transaction.
      p.txid.data[0] = 0x77;
      p.height = 30;
      p.pool = c.pool;
      p.set_tx(tx_with({0}, 2, {{0, shared}}));
      if (c.pool)
        p.o_indices.clear();
      p.own(0, c.newer, {0, 2});
      quiet_log log;
      p.run();

      EXPECT_TRUE(log.saw(c.log)) << c.what;
      ASSERT_EQ(p.w->m_transfers.size(), 1u) << c.what;
      const wallet2::transfer_details &td = p.w->m_transfers[0];
      EXPECT_EQ(p.state.received_total, c.received_total) << c.what;
      // The subaddress keeps its entry even when the amount falls to 0; at() would throw if it
      // were erased.
      EXPECT_EQ(p.state.tx_money_got_in_outs.at({0, 2}), c.left_in_map) << c.what;
      const std::vector<uint64_t> &individual = p.state.tx_amounts_individual_outs.at({0, 2});
      EXPECT_EQ(individual, c.left_in_map ? std::vector<uint64_t>{c.left_in_map} : std::vector<uint64_t>{})
          << c.what;
      // The key image and the spent state stay in every case.
      EXPECT_EQ(td.m_key_image, older_ki) << c.what;
      EXPECT_EQ(td.m_spent, c.older_spent) << c.what;
      if (c.replaced)
      {
        EXPECT_EQ(td.m_txid, p.txid) << c.what;
        EXPECT_EQ(td.m_block_height, 30u) << c.what;
        EXPECT_EQ(td.m_internal_output_index, 0u) << c.what;
        EXPECT_EQ(td.m_global_output_index, 500u) << c.what;
        EXPECT_EQ(td.m_amount, c.newer) << c.what;
        // The callback reports the full 5 coins with 3 burnt, while received_total holds just the
        // difference of 2.
        ASSERT_EQ(p.calls.calls.size(), 1u) << c.what;
        EXPECT_EQ(p.calls.calls[0].amount, c.newer) << c.what;
        EXPECT_EQ(p.calls.calls[0].burnt, c.older) << c.what;
      }
      else
      {
        EXPECT_EQ(td.m_txid, older_txid) << c.what;
        EXPECT_EQ(td.m_block_height, 10u) << c.what;
        EXPECT_EQ(td.m_amount, c.older) << c.what;
        EXPECT_TRUE(p.calls.calls.empty()) << c.what;
      }
    }
  }

  // Each block builds its own phase, so the damage done to one wallet cannot reach the next case.
  TEST(wallet2_received, inconsistent_inputs_fail_before_the_key_is_recorded)
  {
    quiet_log log;
    {
      phase p;
      p.set_tx(tx_with({0, 0}));
      p.o_indices.pop_back();
      p.own(0, coin);
      EXPECT_EQ(internal_error_text([&] { p.run(); }),
                "transactions outputs size=2 not match with daemon response size=1");
      EXPECT_TRUE(p.w->m_transfers.empty());
    }
    {
      phase p;
      p.set_tx(tx_with({0, 0}));
      p.own(0, coin);
      p.state.outs.push_back(5);
      EXPECT_EQ(internal_error_text([&] { p.run(); }), "wrong out in transaction: internal index=5, total_outs=2");
      EXPECT_EQ(p.w->m_transfers.size(), 1u); // outputs before the bad one stay
    }
    {
      phase p;
      const crypto::public_key shared = random_key();
      p.set_tx(tx_with({0}, 2, {{0, shared}}));
      p.own(0, coin);
      p.run();
      // The key now points at transfer 9 while the wallet holds one, so the duplicate lookup has
      // to stop before indexing m_transfers.
      p.w->m_pub_keys[shared] = 9;
      p.set_tx(tx_with({0}, 2, {{0, shared}}));
      p.own(0, coin);
      EXPECT_EQ(internal_error_text([&] { p.run(); }),
                "Unexpected transfer index from public key: got 9, m_transfers.size() is 1");
    }
    {
      // The amount maps must hold what the scan counted.
      phase p;
      const crypto::public_key shared = random_key();
      p.set_tx(tx_with({0}, 2, {{0, shared}}));
      p.own(0, 3 * coin);
      p.run();
      p.set_tx(tx_with({0}, 2, {{0, shared}}));
      p.own(0, 5 * coin);
      // Replacing 3 coins by 5 has to find the counted 5 in this list; with 4 there instead, the
      // phase must throw rather than adjust a wrong entry.
      p.state.tx_amounts_individual_outs[{0, 0}] = {4 * coin};
      EXPECT_EQ(internal_error_text([&] { p.run(); }), "Unexpected values of new and old outputs");
    }
  }

  // With lookaheads of 2 accounts and 4 minors, two accounts of one label each reach up to major 2
  // + 2 - 1 = 3 and minor 1 + 4 - 1 = 4. Hence {0, 4} and {3, 0} expand, but {0, 5} and {4, 0} do
  // not.
  TEST(wallet2_received, lookahead_window_and_own_key_images)
  {
    phase p;
    p.w->add_subaddress_account("second"); // accounts 0 and 1, one label each
    struct case_t
    {
      cryptonote::subaddress_index index;
      bool expand;
    } cases[] = {
        {{0, 0}, true}, {{0, 4}, true}, {{0, 5}, false}, {{1, 4}, true},
        {{3, 0}, true}, {{4, 0}, false}, {{3, 9}, true}, // an account beyond the table covers every minor
    };
    for (const case_t &c : cases)
      EXPECT_EQ(p.w->should_expand(c.index), c.expand) << c.index.major << "," << c.index.minor;

    cryptonote::transaction spend;
    // A generation input carries no key image and has to be passed over to reach the key input
    // behind it.
    spend.vin.push_back(cryptonote::txin_gen{3});
    cryptonote::txin_to_key in;
    in.k_image = random_key_image();
    spend.vin.push_back(in);
    EXPECT_FALSE(p.w->tx_spends_own_output(spend));
    // m_transfers is still empty, so presence in m_key_images alone decides the answer.
    p.w->m_key_images[in.k_image] = 0;
    EXPECT_TRUE(p.w->tx_spends_own_output(spend));
  }
}

}  // namespace wallet2_received_test
