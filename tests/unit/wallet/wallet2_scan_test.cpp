// Block batches scanned for a wallet's outputs: batches built here from real
// transactions (RingCT transfers by the project's construction, coinbases
// made by hand) whose amounts and receivers the test chose, so every owned
// output, key image and mask is known before the scan runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/log_records.h"
#include "common/util.h"
#include "hex.h"
#include "mlocker.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "cryptonote_core/tx_test_util.h"
#include "device/device_default.hpp"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet_node_rig.h"

namespace wallet2_scan_test
{
namespace
{
  using tools::wallet2;
  // One coin is 10^12 of the smallest units, so `7 * coin` is 7000000000000 in a `tx_out`. The
  // transfers below use small raw amounts such as 7001, which cannot be mistaken for a coinbase
  // amount.
  constexpr uint64_t coin = 1000000000000ull;
  // Base of the block times in `batch`: the block at height h is stamped 120 * h seconds later, so
  // block 2 carries 1700000240.
  constexpr uint64_t first_timestamp = 1700000000;

  // The device handed to `decodeRct` and to the reference key image computation, so that those
  // calls run on plain software arithmetic.
  hw::device &software() { return hw::get_device("default"); }

  // Catches the wallet's and the decoder's records instead of showing them.
  class wallet_log
  {
  public:
    wallet_log()
      : m_records("*:WARNING,wallet.wallet2:DEBUG,ringct:DEBUG,net.http:FATAL",
                  {"wallet.wallet2", "ringct", "default", "net.http", "perf.wallet.wallet2"})
    {
    }
    // Whatever `take()` hands over is appended to `m_seen` before the search, so a later call with
    // a different text still covers the records an earlier call took. The match is on any part of
    // a message, which lets callers pass just a fixed prefix.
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

  // The text of the exception of type E that `f` throws.
  template <typename E, typename F>
  std::string thrown_text(F &&f)
  {
    // The result is a string in all three outcomes, so a plain comparison with the wanted message
    // also shows what happened instead. E is tried first because it may itself derive from
    // `std::exception`; a different type comes back prefixed with "another exception: ", which no
    // expected text contains, so the right message on the wrong type still fails.
    try
    {
      f();
    }
    catch (const E &e)
    {
      return e.what();
    }
    catch (const std::exception &e)
    {
      return std::string("another exception: ") + e.what();
    }
    return "no exception";
  }

  // A restored wallet with accounts 0 and 1, a small lookahead, the genesis
  // block of its network as its chain, and no password to ask for.
  std::unique_ptr<wallet2> make_wallet(const crypto::secret_key &spend)
  {
    auto w = std::make_unique<wallet2>(cryptonote::TESTNET, 1, true);
    // The account follows from the given spend key alone, so two wallets made from one key have
    // the same addresses. Tests rely on this when they build a batch against a `reference` wallet
    // and scan it with fresh ones.
    w->m_account.generate(spend, true);
    // A creation time of 0 keeps `is_block_before_wallet_start` from skipping blocks by their
    // timestamp; without it, blocks stamped in 2023 could fall before the wallet's start and go
    // unscanned.
    w->m_account.set_createtime(0);
    w->m_ask_password = wallet2::AskPasswordNever;
    // The lookahead must be set before the accounts are set up, because it decides how far the
    // subaddress table reaches. With a minor lookahead of 8 the table starts with minors 0 to 7,
    // and the widening test counts on (0,5) being inside and (0,12) outside.
    w->m_subaddress_lookahead_major = 3;
    w->m_subaddress_lookahead_minor = 8;
    w->setup_new_blockchain();
    // Account 0 comes with the wallet; this adds account 1, to which addresses such as (1,2) and
    // (1,3) belong.
    w->add_subaddress_account("second");
    return w;
  }

  crypto::secret_key random_spend_key()
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    crypto::generate_keys(pub, sec);
    return sec;
  }

  // A coinbase paying `amounts` to `to` under one fresh transaction key.
  cryptonote::transaction coinbase_to(const cryptonote::account_public_address &to, uint64_t height,
                                      const std::vector<uint64_t> &amounts, size_t version = 2, bool view_tags = true)
  {
    // The outputs are built as a sender would build them, and the amounts stay readable in `vout`.
    // Passing version 1 without view tags gives the old kind of coinbase, which the refresh types
    // treat differently from version 2.
    cryptonote::transaction tx;
    tx.version = version;
    tx.unlock_time = height + 60;
    tx.vin.push_back(cryptonote::txin_gen{height});
    crypto::public_key tx_pub;
    crypto::secret_key tx_sec;
    crypto::generate_keys(tx_pub, tx_sec);
    cryptonote::add_tx_pub_key_to_extra(tx, tx_pub);
    crypto::key_derivation derivation;
    // The sender multiplies the receiver's public view key by the transaction secret; the wallet
    // later reaches the same derivation from the transaction public key and its secret view key.
    // That shared value is what makes the output recognisable.
    EXPECT_TRUE(crypto::generate_key_derivation(to.m_view_public_key, tx_sec, derivation));
    for (size_t i = 0; i < amounts.size(); ++i)
    {
      crypto::public_key out_key;
      // The output's position goes into its key, so equal amounts to one address still give
      // different output keys, and a scan must use the same i to recognise the output.
      EXPECT_TRUE(crypto::derive_public_key(derivation, i, to.m_spend_public_key, out_key));
      crypto::view_tag tag;
      crypto::derive_view_tag(derivation, i, tag);
      cryptonote::tx_out out;
      // The tag is computed in both cases, but goes into the output only when `view_tags` is set;
      // otherwise the output holds the bare key.
      cryptonote::set_tx_out(amounts[i], out_key, view_tags, tag, out);
      tx.vout.push_back(out);
    }
    return tx;
  }

  // A CLSAG, Bulletproof+ transfer with view tags from a stranger.
  cryptonote::transaction transfer_to(const std::vector<cryptonote::tx_destination_entry> &dsts,
                                      const std::vector<uint8_t> &extra = {})
  {
    tx_test::wallet sender;
    uint64_t total = 0;
    // The single input is worth the sum of the destinations plus 30000000. No destination takes
    // that surplus, so it is left as the fee; for an amount of 5550000 the input is 35550000.
    for (const auto &d : dsts)
      total += d.amount;
    std::vector<cryptonote::tx_source_entry> sources{tx_test::make_source(sender, total + 30000000, 16, 5, 2000)};
    // The construction gets its own copy, so the list the caller passed in cannot be changed by
    // it.
    std::vector<cryptonote::tx_destination_entry> destinations = dsts;
    cryptonote::transaction tx;
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional;
    const bool ok = cryptonote::construct_tx_with_new_tx_key(sender.keys(), sender.subaddresses, sources, destinations,
                                                             sender.address(), extra, tx, tx_key, additional, true,
                                                             rct::RCTConfig{3, 4}, true);
    EXPECT_TRUE(ok);
    return tx;
  }

  // Blocks after the genesis block as a node would answer and the refresh
  // would parse them, with global output indices counted from 1000.
  class batch
  {
  public:
    // Seeding the batch with the wallet's own genesis block gives the wallet a first block it
    // already knows, and makes the position in `parsed` equal to the height. `process` depends on
    // that equality, and `add_block` on `parsed` not being empty.
    explicit batch(const wallet2 &w)
    {
      cryptonote::block genesis;
      w.generate_genesis(genesis);
      append(genesis, {});
    }

    // Height of the block that would be added next: with the genesis block alone this is 1.
    uint64_t height() const { return parsed.size(); }

    // Links the new block to the last one through its stored hash, so blocks have to be added in
    // chain order. The caller's coinbase should be built for the current `height()`, as
    // `add_empty_block` does.
    void add_block(const cryptonote::transaction &miner_tx, const std::vector<cryptonote::transaction> &txes,
                   uint8_t major_version = 16)
    {
      cryptonote::block b;
      b.major_version = major_version;
      b.minor_version = major_version;
      b.timestamp = first_timestamp + 120 * height();
      b.prev_id = parsed.back().hash;
      b.miner_tx = miner_tx;
      append(b, txes);
    }

    // A coinbase block paying a stranger.
    void add_empty_block(const std::vector<cryptonote::transaction> &txes = {}, uint8_t major_version = 16)
    {
      // A fresh stranger for every call, so two batches built the same way still differ from block
      // 1 on. The split test needs that to get a competing chain.
      tx_test::wallet stranger;
      add_block(coinbase_to(stranger.address(), height(), {7 * coin}), txes, major_version);
    }

    std::vector<cryptonote::block_complete_entry> blocks;
    std::vector<wallet2::parsed_block> parsed;

  private:
    // Keeps the raw entry and the parsed block in step: `tx_hashes`, `bche.txs` and `pb.txes` run
    // in the same order, and `o_indices.indices` holds one list more, since its first is the
    // coinbase's. A block with two transfers thus has two blobs and three index lists.
    void append(cryptonote::block b, const std::vector<cryptonote::transaction> &txes)
    {
      b.tx_hashes.clear();
      cryptonote::block_complete_entry bche;
      wallet2::parsed_block pb;
      pb.o_indices.indices.push_back({indices_for(b.miner_tx)});
      for (const cryptonote::transaction &tx : txes)
      {
        b.tx_hashes.push_back(cryptonote::get_transaction_hash(tx));
        bche.txs.push_back({cryptonote::tx_to_blob(tx), crypto::null_hash});
        pb.o_indices.indices.push_back({indices_for(tx)});
      }
      // The blob and the hash are taken after the loop because both cover `tx_hashes`; taken
      // earlier, the hash would belong to a block without its transactions.
      bche.block = cryptonote::block_to_blob(b);
      pb.block = b;
      pb.hash = cryptonote::get_block_hash_value(b);
      pb.txes = txes;
      blocks.push_back(std::move(bche));
      parsed.push_back(std::move(pb));
    }

    // Hands out one index per output from a counter shared by the whole batch, so no two outputs
    // in it get the same global index. If the counter stands at 1005, a coinbase of two outputs
    // gets 1005 and 1006 and the next transaction starts at 1007.
    std::vector<uint64_t> indices_for(const cryptonote::transaction &tx)
    {
      std::vector<uint64_t> out;
      for (size_t i = 0; i < tx.vout.size(); ++i)
        out.push_back(m_next_global++);
      return out;
    }

    uint64_t m_next_global = 1000;
  };

  // Notes the callbacks in the order they come, so a test can tell which blocks were reported even
  // where nothing was credited, and that a failed batch reported none.
  struct block_recorder : tools::i_wallet2_callback
  {
    std::vector<uint64_t> heights;
    std::vector<std::pair<uint64_t, uint64_t>> received; // amount, burnt
    void on_new_block(uint64_t height, const cryptonote::block &) override { heights.push_back(height); }
    void on_money_received(uint64_t, const crypto::hash &, const cryptonote::transaction &, uint64_t amount,
                           uint64_t burnt, const cryptonote::subaddress_index &, bool, uint64_t) override
    {
      received.emplace_back(amount, burnt);
    }
  };

  using wallet_node_test::pool_size;

  // Feeds the wallet the tail of the batch from position `start`, and passes the same number as
  // the start height, which is right because positions are heights. The wallet has to hold the
  // block at `start` already: it is the overlap by which the batch is tied to the chain.
  void process(wallet2 &w, const batch &b, uint64_t start, uint64_t &added)
  {
    std::vector<cryptonote::block_complete_entry> blocks(b.blocks.begin() + start, b.blocks.end());
    std::vector<wallet2::parsed_block> parsed(b.parsed.begin() + start, b.parsed.end());
    w.process_parsed_blocks(start, blocks, parsed, added);
  }

  // What the receiver derives for output `i` of `tx`, independently of the
  // wallet: the key image through the subaddress map of its account.
  crypto::key_image expected_key_image(const wallet2 &w, const cryptonote::transaction &tx, size_t i)
  {
    // Reads the wallet's table as it stands at the call, so an output to a subaddress that a scan
    // brought in can be resolved only after that scan. Both the main and the additional
    // transaction keys are handed over, since an output to a subaddress may be found under either.
    crypto::public_key out_key;
    EXPECT_TRUE(cryptonote::get_output_public_key(tx.vout[i], out_key));
    cryptonote::keypair eph;
    crypto::key_image ki;
    EXPECT_TRUE(cryptonote::generate_key_image_helper(w.m_account.get_keys(), w.m_subaddresses, out_key,
                                                      cryptonote::get_tx_pub_key_from_extra(tx),
                                                      cryptonote::get_additional_tx_pub_keys_from_extra(tx), i, eph,
                                                      ki, software()));
    return ki;
  }

  // ---------------------------------------------------------------- amounts

  TEST(wallet2_decode_rct, decodes_the_amount_of_an_owned_output_and_fails_soft_otherwise)
  {
    // The true decoding comes first and leaves the derivation and index that the failing cases
    // then spoil one at a time.
    tx_test::wallet receiver;
    const cryptonote::transaction tx = transfer_to({tx_test::destination(123456789, receiver.address())});
    ASSERT_EQ(tx.rct_signatures.type, rct::rct_type_bulletproof_plus);
    // The position of the payment is taken from an independent scan rather than assumed to be 0.
    const std::vector<tx_test::found_output> found = tx_test::scan(receiver, tx);
    ASSERT_EQ(found.size(), 1u);

    crypto::key_derivation derivation;
    ASSERT_TRUE(crypto::generate_key_derivation(cryptonote::get_tx_pub_key_from_extra(tx),
                                                receiver.keys().m_view_secret_key, derivation));
    rct::key mask;
    const unsigned int i = static_cast<unsigned int>(found[0].index);
    EXPECT_EQ(tools::decodeRct(tx.rct_signatures, derivation, i, mask, software()), 123456789u);
    rct::key commitment;
    // The mask is checked through the commitment: mask * G + amount * H must give the point
    // published for this output. A right amount with a wrong mask would pass the check above, but
    // fail here.
    rct::addKeys2(commitment, mask, rct::d2h(123456789), rct::H);
    EXPECT_TRUE(rct::equalKeys(commitment, tx.rct_signatures.outPk[i].mask));

    // Each row changes one thing about a transaction that decodes correctly. The outcome wanted is
    // 0 with a log record and no exception, so callers of `decodeRct` must take 0 as "no amount".
    struct case_t
    {
      const char *what;
      uint8_t type;
      bool wrong_derivation;
      unsigned int index;
      const char *log;
    } cases[] = {
        {"a wrong derivation", rct::rct_type_bulletproof_plus, true, i, "Failed to decode input "},
        {"an index beyond the outputs", rct::rct_type_bulletproof_plus, false, 99, "Failed to decode input 99"},
        {"the null type", rct::rct_type_null, false, i, "Unsupported rct type: 0"},
        {"an unknown type", 7, false, i, "Unsupported rct type: 7"},
    };
    for (const case_t &c : cases)
    {
      // A new catcher for each row, so that a record from the previous row cannot satisfy this
      // one; the first two rows share a message prefix.
      wallet_log log;
      rct::rctSig rv = tx.rct_signatures;
      rv.type = c.type;
      crypto::key_derivation d = derivation;
      if (c.wrong_derivation)
        d.data[5] ^= 1;
      EXPECT_EQ(tools::decodeRct(rv, d, c.index, mask, software()), 0u) << c.what;
      EXPECT_TRUE(log.saw(c.log)) << c.what;
    }
  }

  // The software device, noting how many values sat on locked pages while it
  // wrote the output's scalar.
  class locked_count_device : public hw::core::device_default
  {
  public:
    // The sample is taken inside the call because that is when the result's storage must already
    // be locked; before or after `decodeRct` the count would say nothing about it. The real work
    // is passed on unchanged, so decoding still succeeds.
    bool derivation_to_scalar(const crypto::key_derivation &derivation, const size_t output_index,
                              crypto::ec_scalar &res) override
    {
      locked_during_call = larch::mlocker::locked_object_count();
      return device_default::derivation_to_scalar(derivation, output_index, res);
    }
    size_t locked_during_call = 0;
  };

  // Compares three counts of locked objects: before decoding, while the scalar is being written,
  // and after the return. With 4 before, the device must see 5 and the count must come back to 4.
  TEST(wallet2_decode_rct, the_scalar_that_opens_an_amount_lives_on_a_locked_page)
  {
    tx_test::wallet receiver;
    const cryptonote::transaction tx = transfer_to({tx_test::destination(5550000, receiver.address())});
    const std::vector<tx_test::found_output> found = tx_test::scan(receiver, tx);
    ASSERT_EQ(found.size(), 1u);
    crypto::key_derivation derivation;
    ASSERT_TRUE(crypto::generate_key_derivation(cryptonote::get_tx_pub_key_from_extra(tx),
                                                receiver.keys().m_view_secret_key, derivation));
    const unsigned int i = static_cast<unsigned int>(found[0].index);
    // The second row shows that the scalar is derived before the type is looked at, so the path
    // that gives up must release the lock as well.
    struct case_t
    {
      const char *what;
      uint8_t type;
      uint64_t amount;
    } cases[] = {
        {"an owned output", tx.rct_signatures.type, 5550000},
        {"a type that is not decoded", 9, 0},
    };
    for (const case_t &c : cases)
    {
      rct::rctSig rv = tx.rct_signatures;
      rv.type = c.type;
      // A fresh device starts with a count of 0. Since the expected value is at least 1, a run
      // that did not reach the override would fail too.
      locked_count_device device;
      rct::key mask;
      const size_t before = larch::mlocker::locked_object_count();
      EXPECT_EQ(tools::decodeRct(rv, derivation, i, mask, device), c.amount) << c.what;
      EXPECT_EQ(device.locked_during_call, before + 1) << c.what;
      EXPECT_EQ(larch::mlocker::locked_object_count(), before) << c.what << ": released on return";
    }
  }

  // ------------------------------------------------------- ownership tests

  TEST(wallet2_scan, block_skip_test_follows_creation_time_and_start_heights)
  {
    // A block is skipped when its time plus 86400 seconds is not later than the creation time, or
    // when its height lies below either start height. For the block stamped 1000000, a creation
    // time of 1086400 skips it and 1086399 does not; at height 10, a start of 11 skips and a start
    // of 10 does not.
    auto w = make_wallet(random_spend_key());
    cryptonote::block b;
    b.timestamp = 1000000;
    struct case_t
    {
      uint64_t created, refresh_from, skip_to, height;
      bool skipped;
    } cases[] = {
        {1000000 + 86400, 0, 0, 10, true},  // exactly a day after the block
        {1000000 + 86399, 0, 0, 10, false}, // one second less
        {0, 11, 0, 10, true},
        {0, 10, 0, 10, false},
        {0, 0, 11, 10, true},
        {0, 0, 10, 10, false},
    };
    for (const case_t &c : cases)
    {
      // All three settings are written for every row, so nothing carries over, and a row's zeros
      // leave the other two conditions without effect.
      w->m_account.set_createtime(c.created);
      w->m_refresh_from_block_height = c.refresh_from;
      w->m_skip_to_height = c.skip_to;
      EXPECT_EQ(w->is_block_before_wallet_start(b, c.height), c.skipped)
          << c.created << " " << c.refresh_from << " " << c.skip_to;
    }
  }

  // Checks the shape of the slot that `cache_tx_data` prepares: one `primary` entry per main key,
  // each with room for one answer per output to be scanned, and one `additional` entry per
  // additional key. That the answers themselves come later shows in the derivations, which are
  // still zero.
  TEST(wallet2_scan, cache_holds_one_entry_per_key_and_scanned_output)
  {
    auto w = make_wallet(random_spend_key());
    const cryptonote::account_public_address me = w->get_address();
    const cryptonote::transaction v1_coinbase = coinbase_to(me, 5, {1, 2, 3}, 1, false);
    const cryptonote::transaction v2_coinbase = coinbase_to(me, 5, {1, 2, 3}, 2, true);

    // Two main keys and additional keys on a transfer of three outputs.
    cryptonote::transaction two_keys = coinbase_to(me, 5, {1, 2, 3});
    // Replacing the generation input turns this into an ordinary transaction, so
    // `RefreshNoCoinbase` must not pass it over.
    two_keys.vin[0] = cryptonote::txin_to_key{};
    crypto::public_key second, extra1, extra2, extra3;
    crypto::secret_key ignored;
    crypto::generate_keys(second, ignored);
    crypto::generate_keys(extra1, ignored);
    crypto::generate_keys(extra2, ignored);
    crypto::generate_keys(extra3, ignored);
    // Appended after the key `coinbase_to` wrote, so the extra now holds two main keys and two
    // `primary` entries are due.
    cryptonote::add_tx_pub_key_to_extra(two_keys, second);
    cryptonote::add_additional_tx_pub_keys_to_extra(two_keys.extra, {extra1, extra2, extra3});

    cryptonote::transaction no_outputs = two_keys;
    no_outputs.vout.clear();

    // The rows with an old coinbase show the saving: under `RefreshOptimizeCoinbase` room is made
    // for the first of its three outputs alone, while version 2 gets room for all three. `tx` is a
    // reference, so the transactions above must outlive the table.
    struct case_t
    {
      const char *what;
      const cryptonote::transaction &tx;
      wallet2::RefreshType type;
      size_t primary, received, additional;
      bool fields;
    } cases[] = {
        {"old coinbase, optimized", v1_coinbase, wallet2::RefreshOptimizeCoinbase, 1, 1, 0, true},
        {"old coinbase, full", v1_coinbase, wallet2::RefreshFull, 1, 3, 0, true},
        {"new coinbase, optimized", v2_coinbase, wallet2::RefreshOptimizeCoinbase, 1, 3, 0, true},
        {"coinbase not scanned", v2_coinbase, wallet2::RefreshNoCoinbase, 0, 0, 0, true},
        {"two keys and additional keys", two_keys, wallet2::RefreshNoCoinbase, 2, 3, 3, true},
        {"no outputs", no_outputs, wallet2::RefreshFull, 0, 0, 0, true},
    };
    for (const case_t &c : cases)
    {
      w->m_refresh_type = c.type;
      wallet2::tx_cache_data slot;
      w->cache_tx_data(c.tx, cryptonote::get_transaction_hash(c.tx), slot);
      // The parsed extra is kept in every row, also where no output is to be scanned and the slot
      // has no keys.
      EXPECT_EQ(slot.tx_extra_fields.empty(), !c.fields) << c.what;
      ASSERT_EQ(slot.primary.size(), c.primary) << c.what;
      EXPECT_EQ(slot.additional.size(), c.additional) << c.what;
      for (const wallet2::is_out_data &entry : slot.primary)
      {
        EXPECT_EQ(entry.received.size(), c.received) << c.what;
        EXPECT_EQ(entry.derivation, crypto::key_derivation{}) << c.what;
      }
    }

    // Fields before a broken one are kept, with a warning naming the transaction.
    wallet_log log;
    // The copy keeps its valid public key field in front of the broken nonce, which announces 127
    // bytes and has none. The one `primary` entry below comes from that earlier field.
    cryptonote::transaction broken = v2_coinbase;
    broken.extra.push_back(0x02); // a nonce whose length runs off the end
    broken.extra.push_back(0x7f);
    w->m_refresh_type = wallet2::RefreshFull;
    wallet2::tx_cache_data slot;
    w->cache_tx_data(broken, crypto::null_hash, slot);
    EXPECT_EQ(slot.primary.size(), 1u);
    EXPECT_TRUE(log.saw("Transaction extra has unsupported format: <"));
  }

  // Exercises the two ways `check_acc_out_precomp` avoids the full ownership test: the flag saying
  // that this output was already found under another key, and an answer computed in advance. The
  // calls share `info` and `seen` on purpose, so their order matters.
  TEST(wallet2_scan, precomputed_answers_stand_and_found_outputs_are_passed_over)
  {
    auto w = make_wallet(random_spend_key());
    const cryptonote::transaction tx = coinbase_to(w->get_address(), 3, {5, 6});
    crypto::key_derivation derivation;
    ASSERT_TRUE(crypto::generate_key_derivation(cryptonote::get_tx_pub_key_from_extra(tx),
                                                w->m_account.get_keys().m_view_secret_key, derivation));

    // The full test finds the output.
    wallet2::tx_scan_info_t info;
    // In and out: it is set when the output is found, and a later call for the same output that
    // sees it set does not report the output as received again. Without it an output matching
    // under two keys would be credited twice.
    bool seen = false;
    w->check_acc_out_precomp(tx.vout[1], derivation, {}, 1, nullptr, info, seen);
    ASSERT_TRUE(info.received);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(info.error);
    EXPECT_EQ(info.money_transfered, 6u);
    EXPECT_EQ(info.received->index, (cryptonote::subaddress_index{0, 0}));

    // Found under an earlier key: passed over, amount kept.
    w->check_acc_out_precomp(tx.vout[1], derivation, {}, 1, nullptr, info, seen);
    EXPECT_FALSE(info.received);
    EXPECT_FALSE(info.error);
    EXPECT_EQ(info.money_transfered, 6u);

    // An empty precomputed answer is not tested again, even for our output.
    wallet2::is_out_data cached{cryptonote::get_tx_pub_key_from_extra(tx), derivation, {boost::none}};
    // Cleared so that the refusal below can come from the cached answer alone and not from the
    // flag left by the calls above.
    seen = false;
    wallet2::tx_scan_info_t fresh;
    w->check_acc_out_precomp(tx.vout[0], derivation, {}, 0, &cached, fresh, seen);
    EXPECT_FALSE(fresh.received);
    EXPECT_FALSE(seen);
    EXPECT_FALSE(fresh.error);

    // A list shorter than the position sends the output to the full test.
    w->check_acc_out_precomp(tx.vout[1], derivation, {}, 1, &cached, fresh, seen);
    EXPECT_TRUE(fresh.received);
    EXPECT_TRUE(seen);
  }

  // The address and the derivations are all passed as arguments, so the wallet `w` can be asked
  // about a receiver that is not its own account.
  TEST(wallet2_scan, is_out_to_acc_tries_the_main_then_the_additional_derivation)
  {
    tx_test::wallet receiver;
    auto w = make_wallet(random_spend_key());
    const cryptonote::transaction tx = coinbase_to(receiver.address(), 3, {5});
    crypto::key_derivation main;
    ASSERT_TRUE(crypto::generate_key_derivation(cryptonote::get_tx_pub_key_from_extra(tx),
                                                receiver.keys().m_view_secret_key, main));
    crypto::public_key out_key;
    ASSERT_TRUE(cryptonote::get_output_public_key(tx.vout[0], out_key));
    const auto tag = cryptonote::get_output_view_tag(tx.vout[0]);
    // A spoilt copy that no longer leads to the output key, used wherever a row needs a derivation
    // that fails.
    crypto::key_derivation other = main;
    other.data[0] ^= 0x40;
    // An all-zero derivation stands for "no main derivation": the function goes straight on to the
    // additional one, or answers no when there is none.
    const crypto::key_derivation zero{};

    struct case_t
    {
      const char *what;
      crypto::key_derivation main;
      std::vector<crypto::key_derivation> additional;
      bool owned;
    } cases[] = {
        {"main derivation", main, {}, true},
        {"additional derivation", other, {main}, true},
        {"zero main: additional only", zero, {main}, true},
        {"neither", other, {other}, false},
        {"zero main and no additional", zero, {}, false},
    };
    for (const case_t &c : cases)
    {
      // Receives the derivation that matched. In all three owned rows that is the good one,
      // whichever argument it came in through.
      crypto::key_derivation found{};
      EXPECT_EQ(w->is_out_to_acc(receiver.address(), out_key, c.main, c.additional, 0, tag, found), c.owned)
          << c.what;
      if (c.owned)
      {
        EXPECT_EQ(found, main) << c.what;
      }
    }
  }

  // A transaction may carry several public keys, and `m_pk_index` records which of them the output
  // was found under. With two keys in the extra, indices 0 and 1 resolve and 2 must throw rather
  // than fall back to another key.
  TEST(wallet2_scan, tx_pub_key_of_an_owned_output_is_the_one_it_was_found_under)
  {
    auto w = make_wallet(random_spend_key());
    cryptonote::transaction tx = coinbase_to(w->get_address(), 3, {5});
    crypto::public_key second;
    crypto::secret_key ignored;
    crypto::generate_keys(second, ignored);
    cryptonote::add_tx_pub_key_to_extra(tx, second);
    wallet2::transfer_details td;
    td.m_tx = tx;
    td.m_pk_index = 1;
    EXPECT_EQ(w->get_tx_pub_key_from_received_outs(td), second);
    td.m_pk_index = 0;
    EXPECT_EQ(w->get_tx_pub_key_from_received_outs(td), cryptonote::get_tx_pub_key_from_extra(tx));
    wallet_log log;
    td.m_pk_index = 2;
    EXPECT_THROW(w->get_tx_pub_key_from_received_outs(td), tools::error::wallet_internal_error);
  }

  // ------------------------------------------------------------ scan_output

  struct scan_case
  {
    // Declared before `tx`, whose initialiser asks the wallet for its address; members are
    // initialised in the order of declaration, so swapping the two would use a null wallet.
    std::unique_ptr<wallet2> w = make_wallet(random_spend_key());
    cryptonote::transaction tx;
    wallet2::tx_scan_info_t info;
    int received = 0;
    std::unordered_map<cryptonote::subaddress_index, uint64_t> totals;
    std::vector<size_t> outs;

    // Both outputs have the same amount, but the ownership test is run just for output 0, which
    // leaves `info` ready for `scan_output`.
    explicit scan_case(uint64_t amount = 4 * coin) : tx(coinbase_to(w->get_address(), 3, {amount, amount}))
    {
      crypto::key_derivation derivation;
      EXPECT_TRUE(crypto::generate_key_derivation(cryptonote::get_tx_pub_key_from_extra(tx),
                                                  w->m_account.get_keys().m_view_secret_key, derivation));
      w->check_acc_out_precomp(tx.vout[0], derivation, {}, 0, info);
    }
    // Uses the same `info`, `totals` and `outs` on every call, so a second call meets the state
    // the first one left, as when several outputs of a transaction are scanned in turn.
    void scan(size_t i = 0, bool miner = true)
    {
      w->scan_output(tx, miner, cryptonote::get_tx_pub_key_from_extra(tx), i, info, received, totals, outs, false);
    }
  };

  TEST(wallet2_scan, scan_output_derives_the_key_image_and_adds_per_subaddress)
  {
    scan_case c;
    ASSERT_TRUE(c.info.received);
    c.scan();
    EXPECT_FALSE(c.info.error);
    EXPECT_EQ(c.info.amount, 4 * coin);
    EXPECT_EQ(c.received, 1);
    EXPECT_EQ(c.outs, std::vector<size_t>{0});
    EXPECT_EQ(c.totals[(cryptonote::subaddress_index{0, 0})], 4 * coin);
    EXPECT_EQ(c.info.ki, expected_key_image(*c.w, c.tx, 0));

    wallet_log log;
    // Output 0 is already listed in `outs` from the first scan, which is how the repeat is
    // noticed. The transaction has outputs 0 and 1, so position 2 is the first invalid one.
    EXPECT_EQ(thrown_text<tools::error::wallet_internal_error>([&] { c.scan(); }), "Same output cannot be added twice");
    EXPECT_EQ(thrown_text<tools::error::wallet_internal_error>([&] { c.scan(2); }), "Invalid vout index");
  }

  TEST(wallet2_scan, scan_output_skips_a_zero_amount_and_refuses_an_overflow)
  {
    {
      wallet_log log;
      scan_case c(0);
      ASSERT_TRUE(c.info.received);
      // A zero amount is not an exception: the output is marked with `error`, and neither the
      // list, the count nor the totals are touched.
      c.scan();
      EXPECT_TRUE(c.info.error);
      EXPECT_TRUE(c.outs.empty());
      EXPECT_EQ(c.received, 0);
      EXPECT_TRUE(c.totals.empty());
      EXPECT_TRUE(log.saw("Invalid output amount, skipping"));
    }
    {
      wallet_log log;
      scan_case c(5);
      // The refusal starts one step before a real wrap-around: max - 5 plus 5 gives exactly the
      // largest 64-bit value, which would still fit, and is rejected all the same.
      c.totals[{0, 0}] = std::numeric_limits<uint64_t>::max() - 5; // the sum would reach 2^64 - 1
      EXPECT_EQ(thrown_text<tools::error::wallet_internal_error>([&] { c.scan(); }), "Overflow in received amounts");
    }
  }

  // Making a key image needs the spend key, so `scan_output` asks for the password when keys are
  // kept encrypted. The table shows what lifts that: an unattended or watch-only wallet and a
  // background sync go on, while multisig by itself does not.
  TEST(wallet2_scan, scan_output_asks_for_the_password_only_when_keys_are_encrypted)
  {
    const crypto::ec_scalar zero_scalar{};
    struct case_t
    {
      const char *what;
      bool unattended, watch_only, multisig, background;
      bool throws;
    } cases[] = {
        {"encrypted keys, no callback", false, false, false, false, true},
        {"unattended", true, false, false, false, false},
        {"watch-only", false, true, false, false, false},
        {"multisig", false, false, true, false, true},
        {"multisig, unattended", true, false, true, false, false},
        {"background sync", false, false, false, true, false},
    };
    for (const case_t &c : cases)
    {
      // Built anew for each row because a scan changes its state; the flags are set after the
      // ownership test and before the scan they are meant to influence.
      scan_case s;
      s.w->m_ask_password = wallet2::AskPasswordToDecrypt;
      s.w->m_unattended = c.unattended;
      // Just the flag is set here. The account still holds its spend key, which is why this row
      // ends with a real key image.
      s.w->m_watch_only = c.watch_only;
      s.w->m_multisig = c.multisig;
      s.w->m_background_syncing = c.background;
      wallet_log log;
      if (c.throws)
      {
        EXPECT_EQ(thrown_text<tools::error::password_needed>([&] { s.scan(); }),
                  "Password is needed to compute key image for incoming corvan")
            << c.what;
        // The scan stopped before a key image was made, so there is nothing further to compare.
        continue;
      }
      EXPECT_NO_THROW(s.scan()) << c.what;
      if (c.multisig || c.background)
      {
        // No single party can make the key image.
        EXPECT_EQ(s.info.ki, crypto::key_image{}) << c.what;
        EXPECT_EQ(std::memcmp(&s.info.in_ephemeral.sec, &zero_scalar, sizeof(zero_scalar)), 0) << c.what;
      }
      else
      {
        EXPECT_NE(s.info.ki, crypto::key_image{}) << c.what;
      }
    }
  }

  // ------------------------------------------------------------ the batch

  TEST(wallet2_scan, batch_bounds_and_block_checks)
  {
    auto w = make_wallet(random_spend_key());
    batch b(*w);
    b.add_empty_block();
    // Starts at a value that no call here produces, so that the 0 expected below proves the
    // counter was reset.
    uint64_t added = 7;
    wallet_log log;

    // An empty batch inside the chain changes nothing.
    w->process_parsed_blocks(0, {}, {}, added);
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(w->m_blockchain.size(), 1u);
    // The chain has a single block, so 0 is the one start height inside it. Start height 1 is out
    // of bounds even when the batch is empty.
    EXPECT_THROW(w->process_parsed_blocks(1, {}, {}, added), tools::error::out_of_hashchain_bounds_error);
    EXPECT_EQ(thrown_text<tools::error::wallet_internal_error>([&] { w->process_parsed_blocks(0, b.blocks, {}, added); }),
              "size mismatch");

    // The index lists must number one more than the transaction blobs, for the coinbase. That is
    // why messages with equal figures report a mismatch: 0 blobs need 1 list, and 1 blob needs 2.
    struct case_t
    {
      const char *what;
      void (*spoil)(batch &);
      const char *message;
    } cases[] = {
        {"a hash too many", [](batch &x) { x.parsed[1].block.tx_hashes.push_back(crypto::null_hash); },
         "Mismatched parsed_blocks[i].txes.size() and parsed_blocks[i].block.tx_hashes.size()"},
        {"an index list too few", [](batch &x) { x.parsed[1].o_indices.indices.pop_back(); },
         "block transactions=0 not match with daemon response size=0"},
        {"a blob too many", [](batch &x) { x.blocks[1].txs.push_back({}); },
         "block transactions=1 not match with daemon response size=1"},
    };
    for (const case_t &c : cases)
    {
      // Each spoiling works on its own copy, so the untouched batch can still be applied after the
      // loop.
      batch spoilt = b;
      c.spoil(spoilt);
      EXPECT_EQ(thrown_text<tools::error::wallet_internal_error>([&] { process(*w, spoilt, 0, added); }), c.message)
          << c.what;
      // Block 0 of the spoilt batch is fine and the fault lies in block 1, yet the chain must stay
      // at the genesis block.
      EXPECT_EQ(w->m_blockchain.size(), 1u) << c.what;
    }

    // The known first block is not applied again.
    process(*w, b, 0, added);
    EXPECT_EQ(added, 1u);
    EXPECT_EQ(w->m_blockchain.size(), 2u);
    EXPECT_TRUE(log.saw("Block is already in blockchain: "));
  }

  TEST(wallet2_scan, splits_at_the_first_block_and_deeper_than_the_limit_are_refused)
  {
    auto w = make_wallet(random_spend_key());
    batch b(*w);
    // With the genesis block this gives a local chain of five, heights 0 to 4.
    for (int i = 0; i < 4; ++i)
      b.add_empty_block();
    uint64_t added = 0;
    process(*w, b, 0, added);
    ASSERT_EQ(w->m_blockchain.size(), 5u);

    wallet_log log;
    // Shares the genesis block with `b` and differs from height 1 on, because its coinbases pay
    // other strangers. Sent from height 1 it has no block in common with the wallet's chain, so
    // the wallet cannot tell where the split begins and must refuse.
    batch other(*w);
    other.add_empty_block();
    other.add_empty_block();
    const auto hex = [](const crypto::hash &h) {
      return larch::to_hex::string(larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&h), sizeof(h)));
    };
    EXPECT_EQ(thrown_text<tools::error::wallet_internal_error>([&] { process(*w, other, 1, added); }),
              "wrong daemon response: split starts from the first block in response " + hex(other.parsed[1].hash) +
                  " (height 1), local block id at this height: " + hex(b.parsed[1].hash));
    EXPECT_EQ(w->m_blockchain.size(), 5u);

    // Block 1 is ours, block 2 differs: a split of depth 3.
    batch fork = other;
    fork.parsed[1] = b.parsed[1];
    fork.blocks[1] = b.blocks[1];
    fork.parsed[2].block.prev_id = b.parsed[1].hash;
    // The hash covers `prev_id`, so it has to be computed again once the block is hung onto our
    // block 1.
    fork.parsed[2].hash = cryptonote::get_block_hash_value(fork.parsed[2].block);
    // The depth is the number of local blocks to be dropped: five blocks with a split at height 2
    // means blocks 2, 3 and 4 go, which is 3 and over this limit. The refusal must come before
    // anything is detached.
    w->m_max_reorg_depth = 2;
    EXPECT_EQ(thrown_text<tools::error::reorg_depth_error>([&] { process(*w, fork, 1, added); }),
              "reorg exceeds maximum allowed depth, use 'set max-reorg-depth N' to allow it, reorg depth: 3");
    EXPECT_EQ(w->m_blockchain.size(), 5u);

    // At the limit the reorganisation goes ahead; the replacing block is not counted as added.
    w->m_max_reorg_depth = 3;
    process(*w, fork, 1, added);
    EXPECT_EQ(added, 0u);
    // Five blocks less three, plus the one replacing block.
    EXPECT_EQ(w->m_blockchain.size(), 3u);
    EXPECT_EQ(w->m_blockchain[2], fork.parsed[2].hash);
  }

  TEST(wallet2_scan, skipped_blocks_are_hashed_and_reported_but_not_scanned)
  {
    auto w = make_wallet(random_spend_key());
    block_recorder calls;
    w->callback(&calls);
    batch b(*w);
    for (uint64_t h = 1; h < 6; ++h)
      b.add_block(coinbase_to(w->get_address(), h, {coin}), {});
    // Heights 1 to 3 now lie before the wallet's start. Their coinbases pay the wallet too, so the
    // missing transfers show that the blocks were really left unscanned, while the chain and the
    // callbacks still cover all five.
    w->m_refresh_from_block_height = 4;
    uint64_t added = 0;
    process(*w, b, 0, added);
    EXPECT_EQ(added, 5u);
    EXPECT_EQ(w->m_blockchain.size(), 6u);
    EXPECT_EQ(calls.heights, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(w->m_transfers.size(), 2u); // heights 4 and 5 only
    EXPECT_EQ(w->m_transfers[0].m_block_height, 4u);
    EXPECT_EQ(w->m_transfers[1].m_block_height, 5u);
  }

  // Everything the wallet records of its own outputs, for comparing runs.
  struct transfer_view
  {
    uint64_t height, amount, global, internal, pk_index;
    cryptonote::subaddress_index to;
    crypto::key_image ki;
    bool rct;
    // Comparing vectors of these also compares their order, so two runs agree only if the outputs
    // were recorded in the same sequence as well as with the same values.
    bool operator==(const transfer_view &o) const
    {
      return height == o.height && amount == o.amount && global == o.global && internal == o.internal &&
             pk_index == o.pk_index && to == o.to && ki == o.ki && rct == o.rct;
    }
  };

  std::vector<transfer_view> view_of(const wallet2 &w)
  {
    std::vector<transfer_view> v;
    for (const wallet2::transfer_details &td : w.m_transfers)
      v.push_back({td.m_block_height, td.m_amount, td.m_global_output_index, td.m_internal_output_index,
                   td.m_pk_index, td.m_subaddr_index, td.m_key_image, td.m_rct});
    return v;
  }

  TEST(wallet2_scan, a_batch_credits_coinbase_subaddresses_and_ids_alike_at_any_concurrency)
  {
    // All wallets in this test come from this one key, so addresses taken from `reference` belong
    // to them and their records can be compared directly.
    const crypto::secret_key spend = random_spend_key();
    auto reference = make_wallet(spend);
    const cryptonote::account_public_address main = reference->get_address();
    const cryptonote::account_public_address sub01 = reference->get_subaddress({0, 1});
    const cryptonote::account_public_address sub12 = reference->get_subaddress({1, 2});
    const cryptonote::account_public_address sub13 = reference->get_subaddress({1, 3});

    // The pre-scan in jobs of one and of a hundred transactions: old
    // blocks, then new ones, each with a mix of our outputs and strangers'.
    batch b(*reference);
    struct expected_t
    {
      uint64_t amount;
      cryptonote::subaddress_index to;
    };
    // Heights 1 to 60 give 8 multiples of 7 with two outputs each, 5 of 11, 4 of 13 and 12 of 5,
    // so 16 + 5 + 4 + 12 = 37 outputs are expected. The amounts are all different, which lets an
    // amount and its receiver identify one payment.
    std::vector<expected_t> expected;
    for (uint64_t h = 1; h <= 60; ++h)
    {
      const uint8_t version = h <= 30 ? 14 : 16;
      std::vector<cryptonote::transaction> txes;
      if (h % 7 == 0)
      {
        // Two subaddresses of two accounts: each output has its own key.
        txes.push_back(transfer_to({tx_test::destination(h * 1000 + 1, sub12, true),
                                    tx_test::destination(h * 1000 + 2, sub01, true)}));
        expected.push_back({h * 1000 + 1, {1, 2}});
        expected.push_back({h * 1000 + 2, {0, 1}});
      }
      if (h % 11 == 0)
      {
        // An encrypted payment id to the main address.
        std::vector<uint8_t> extra;
        cryptonote::blobdata nonce;
        crypto::hash8 pid;
        // Copies 8 bytes and leaves out the literal's terminating zero. The id goes in as plain
        // bytes; the construction encrypts it for the receiver, and the check on `m_payments`
        // below shows that the wallet got the original back.
        std::memcpy(pid.data, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
        cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(nonce, pid);
        cryptonote::add_extra_nonce_to_tx_extra(extra, nonce);
        txes.push_back(transfer_to({tx_test::destination(h * 1000 + 3, main)}, extra));
        expected.push_back({h * 1000 + 3, {0, 0}});
      }
      if (h % 13 == 0)
      {
        txes.push_back(transfer_to({tx_test::destination(h * 1000 + 4, sub13, true)}));
        expected.push_back({h * 1000 + 4, {1, 3}});
      }
      if (h % 5 == 0)
      {
        // Where no coinbase is ours the block still gets its transfers, so transactions for the
        // wallet also turn up behind a stranger's coinbase. Height 35 has both kinds for us: the
        // coinbase and a transfer of two outputs.
        b.add_block(coinbase_to(main, h, {h * coin}), txes, version);
        expected.push_back({h * coin, {0, 0}});
      }
      else
        b.add_empty_block(txes, version);
    }

    std::vector<std::vector<transfer_view>> runs;
    for (const unsigned threads : {1u, 2u, 8u})
    {
      // Declared before the wallet, so it is destroyed after it and is still in place for the
      // whole of the wallet's life.
      pool_size size(threads);
      auto w = make_wallet(spend);
      block_recorder calls;
      w->callback(&calls);
      uint64_t added = 0;
      process(*w, b, 0, added);
      EXPECT_EQ(added, 60u) << threads;
      EXPECT_EQ(w->m_blockchain.size(), 61u) << threads;
      EXPECT_EQ(w->m_blockchain[60], b.parsed[60].hash) << threads;
      EXPECT_EQ(calls.heights.size(), 60u) << threads;
      runs.push_back(view_of(*w));

      // Every owned output, with what an independent scan derives for it.
      uint64_t total = 0;
      for (const expected_t &e : expected)
        total += e.amount;
      uint64_t credited = 0;
      std::vector<std::pair<uint64_t, cryptonote::subaddress_index>> got;
      // The owning transaction is looked up by its hash in the batch, which ties each record to
      // data made before the scan and not to anything the wallet stored.
      for (const wallet2::transfer_details &td : w->m_transfers)
      {
        credited += td.m_amount;
        got.emplace_back(td.m_amount, td.m_subaddr_index);
        const cryptonote::transaction *tx = nullptr;
        for (const wallet2::parsed_block &pb : b.parsed)
        {
          if (cryptonote::get_transaction_hash(pb.block.miner_tx) == td.m_txid)
            tx = &pb.block.miner_tx;
          for (const cryptonote::transaction &t : pb.txes)
            if (cryptonote::get_transaction_hash(t) == td.m_txid)
              tx = &t;
        }
        ASSERT_NE(tx, nullptr);
        EXPECT_EQ(td.m_key_image, expected_key_image(*w, *tx, td.m_internal_output_index));
        EXPECT_TRUE(td.m_key_image_known);
        EXPECT_TRUE(td.m_rct);
        // `m_key_images` maps a key image to a position in `m_transfers`. The position is worked
        // out from the address of `td`, so the loop must go by reference; with a copy the
        // subtraction would be meaningless.
        EXPECT_EQ(w->m_key_images.at(td.m_key_image), static_cast<size_t>(&td - &w->m_transfers[0]));
        // A zero in `vout` marks a transfer with a hidden amount, whose recorded mask must open
        // the published commitment. A coinbase shows its amount openly and has no secret mask, so
        // the identity is recorded for it.
        if (tx->vout[td.m_internal_output_index].amount == 0)
        {
          rct::key commitment;
          rct::addKeys2(commitment, td.m_mask, rct::d2h(td.m_amount), rct::H);
          EXPECT_TRUE(rct::equalKeys(commitment, tx->rct_signatures.outPk[td.m_internal_output_index].mask));
        }
        else
        {
          EXPECT_TRUE(rct::equalKeys(td.m_mask, rct::identity()));
        }
      }
      EXPECT_EQ(w->m_transfers.size(), expected.size()) << threads;
      EXPECT_EQ(credited, total) << threads;
      // The count, the sum and this search together rule out a missing, doubled or misdirected
      // output.
      for (const expected_t &e : expected)
        EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(e.amount, e.to)), got.end())
            << threads << ": " << e.amount;

      // The encrypted id is kept as its 8 bytes followed by 24 zeros.
      crypto::hash pid{};
      std::memcpy(pid.data, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
      // One for each multiple of 11 up to 60: heights 11, 22, 33, 44 and 55.
      EXPECT_EQ(w->m_payments.count(pid), 5u) << threads;
      EXPECT_EQ(w->m_last_block_reward, 60 * coin) << threads; // the coinbase of block 60
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
  }

  // Blocks are applied while the rest of their batch is still being matched
  // against the subaddresses the batch began with. A payment that widens the
  // table early in a batch brings subaddresses in that later outputs of the
  // same batch, or of the same transaction, pay: those are found too, the
  // same at any concurrency, and a later batch starts from the wider table.
  TEST(wallet2_scan, a_batch_finds_payments_to_the_subaddresses_its_own_receipts_bring_in)
  {
    const crypto::secret_key spend = random_spend_key();
    auto reference = make_wallet(spend);
    // (0,5) is in the table from the start (minors below 8); a payment to it
    // widens the table to minors below 5 + 8, which brings (0,12) in, and a
    // payment to (0,12) brings (0,19) in.
    const cryptonote::subaddress_index inside{0, 5}, widened{0, 12}, widened_again{0, 19};
    // These two checks secure the premise. If the table reached this far from the start, the test
    // would pass without any widening. They also show that computing a subaddress with
    // `get_subaddress` does not enter it in the table.
    ASSERT_EQ(reference->m_subaddresses.count(reference->get_subaddress(widened).m_spend_public_key), 0u);
    ASSERT_EQ(reference->m_subaddresses.count(reference->get_subaddress(widened_again).m_spend_public_key), 0u);

    struct payment_t
    {
      uint64_t height;
      uint64_t amount;
      cryptonote::subaddress_index to;
    };
    struct case_t
    {
      const char *name;
      std::vector<std::vector<payment_t>> txes; // each a transaction, its outputs in order
    } cases[] = {
        {"the next block", {{{3, 1001, inside}}, {{4, 1002, widened}}}},
        {"far into the batch", {{{3, 1001, inside}}, {{60, 1002, widened}}}},
        {"one transaction", {{{3, 1001, inside}, {3, 1002, widened}}}},
        {"one transaction, widened twice", {{{3, 1001, inside}, {3, 1002, widened}, {3, 1003, widened_again}}}},
        {"widened twice over three blocks", {{{3, 1001, inside}}, {{4, 1002, widened}}, {{5, 1003, widened_again}}}},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      batch b(*reference);
      std::vector<payment_t> paid;
      // Blocks 1 to 70 are for the first batch, 71 and 72 for the second.
      for (uint64_t h = 1; h <= 72; ++h)
      {
        std::vector<cryptonote::transaction> txes;
        for (const std::vector<payment_t> &tx : c.txes)
        {
          // Outputs of one transaction share its height, so the first one speaks for all.
          if (tx.front().height != h)
            continue;
          std::vector<cryptonote::tx_destination_entry> dsts;
          for (const payment_t &p : tx)
          {
            dsts.push_back(tx_test::destination(p.amount, reference->get_subaddress(p.to), true));
            paid.push_back(p);
          }
          txes.push_back(transfer_to(dsts));
        }
        // The next batch pays the widened subaddress again.
        if (h == 71)
        {
          txes.push_back(transfer_to({tx_test::destination(2001, reference->get_subaddress(widened), true)}));
          paid.push_back({71, 2001, widened});
        }
        b.add_empty_block(txes);
      }

      std::vector<std::vector<transfer_view>> runs;
      for (const unsigned threads : {1u, 2u, 8u})
      {
        pool_size size(threads);
        auto w = make_wallet(spend);
        wallet_log log;
        uint64_t added = 0;
        // Positions 0 to 70, the genesis block included, hence 70 added blocks. The second call
        // starts at 70, a block the wallet now knows, and adds 71 and 72.
        const std::vector<cryptonote::block_complete_entry> blocks(b.blocks.begin(), b.blocks.begin() + 71);
        const std::vector<wallet2::parsed_block> parsed(b.parsed.begin(), b.parsed.begin() + 71);
        w->process_parsed_blocks(0, blocks, parsed, added);
        EXPECT_EQ(added, 70u) << threads;
        process(*w, b, 70, added);
        EXPECT_EQ(added, 2u) << threads;

        std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> expected, got;
        for (const payment_t &p : paid)
          expected.emplace_back(p.amount, p.to.major, p.to.minor);
        for (const wallet2::transfer_details &td : w->m_transfers)
          got.emplace_back(td.m_amount, td.m_subaddr_index.major, td.m_subaddr_index.minor);
        // Records follow the chain and the order of outputs, which need not be the order of
        // `paid`. Sorting removes that difference and still catches a payment credited twice.
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(expected, got) << threads;
        uint64_t total = 0;
        for (const payment_t &p : paid)
          total += p.amount;
        // All payments go to account 0, so its balance must be their whole sum; with the first
        // case that is 1001 + 1002 + 2001 = 4004.
        EXPECT_EQ(w->balance(0, false), total) << threads;
        // The pool's jobs are over before the batch is.
        EXPECT_FALSE(log.saw("wait should have been called")) << threads;
        runs.push_back(view_of(*w));
      }
      EXPECT_EQ(runs[0], runs[1]);
      EXPECT_EQ(runs[0], runs[2]);
    }
  }

  // A transaction that looks like a coinbase but is not a block's first has
  // its main keys sized for one output under RefreshOptimizeCoinbase, and its
  // output test then fails in the pool. However far into the batch it lies,
  // and whatever the pool size, the batch fails before any of it is applied.
  TEST(wallet2_scan, a_pre_scan_that_fails_late_in_a_batch_leaves_the_wallet_unchanged)
  {
    const crypto::secret_key spend = random_spend_key();
    auto reference = make_wallet(spend);
    tx_test::wallet stranger;
    batch b(*reference);
    for (uint64_t h = 1; h <= 60; ++h)
    {
      std::vector<cryptonote::transaction> txes;
      // Shaped like an old coinbase with three outputs but put among the ordinary transactions, at
      // height 55 of 60, so that many blocks before it are good and could have been applied.
      if (h == 55)
        txes.push_back(coinbase_to(stranger.address(), h, {coin, coin, coin}, 1, false));
      if (h % 4 == 0)
        b.add_block(coinbase_to(reference->get_address(), h, {h * coin}), txes);
      else
        b.add_empty_block(txes);
    }

    for (const unsigned threads : {1u, 2u, 8u})
    {
      pool_size size(threads);
      auto w = make_wallet(spend);
      // The failure depends on this refresh type, so the default is checked first; with another
      // one the batch could go through and the test would mislead.
      ASSERT_EQ(w->m_refresh_type, wallet2::RefreshOptimizeCoinbase);
      block_recorder calls;
      w->callback(&calls);
      uint64_t added = 0;
      EXPECT_EQ(thrown_text<tools::error::wallet_internal_error>([&] { process(*w, b, 0, added); }),
                "Exception in thread pool")
          << threads;
      // Fourteen blocks above pay the wallet somewhere other than in the failing transaction, or
      // fifteen up to the end, so untouched transfers and callbacks mean that nothing was applied
      // ahead of the failure.
      EXPECT_EQ(added, 0u) << threads;
      EXPECT_EQ(w->m_blockchain.size(), 1u) << threads;
      EXPECT_TRUE(w->m_transfers.empty()) << threads;
      EXPECT_TRUE(calls.heights.empty()) << threads;
      EXPECT_TRUE(calls.received.empty()) << threads;

      // The batch without that transaction goes through whole.
      batch good = b;
      // The parsed transactions, hashes, index lists and blobs are cut together, because the batch
      // check compares their counts; the one index list left is the coinbase's. The stored hash
      // stays as it is, so the `prev_id` of block 56 still matches.
      good.parsed[55].txes.clear();
      good.parsed[55].block.tx_hashes.clear();
      good.parsed[55].o_indices.indices.resize(1);
      good.blocks[55].txs.clear();
      // The same wallet is used again, which shows that the failed batch left nothing behind that
      // hinders the next. The 15 transfers are the coinbases at heights 4, 8 and so on up to 60.
      process(*w, good, 0, added);
      EXPECT_EQ(added, 60u) << threads;
      EXPECT_EQ(w->m_transfers.size(), 15u) << threads;
    }
  }

  // The key images of owned outputs are made ahead on the pool when the
  // scan would make them with the keys in hand; for every kind of wallet the
  // records must hold what the scan makes of each output on its own.
  TEST(wallet2_scan, key_images_of_a_batch_are_those_the_output_scan_makes)
  {
    const crypto::secret_key spend = random_spend_key();
    auto reference = make_wallet(spend);
    batch b(*reference);
    // Counted while building: 4 transfers at multiples of 9 and 10 coinbases of two outputs at
    // multiples of 4, so 24. Block 36 contributes both kinds.
    size_t owned = 0;
    for (uint64_t h = 1; h <= 40; ++h)
    {
      std::vector<cryptonote::transaction> txes;
      if (h % 9 == 0)
      {
        txes.push_back(transfer_to({tx_test::destination(h * 1000, reference->get_subaddress({1, 2}), true)}));
        ++owned;
      }
      if (h % 4 == 0)
      {
        b.add_block(coinbase_to(reference->get_address(), h, {h * coin, coin}), txes);
        owned += 2;
      }
      else
        b.add_empty_block(txes);
    }
    // Returns a pointer into `b`, which stays valid because the batch is not changed after this
    // point; null means the id is not in the batch.
    const auto tx_of = [&b](const crypto::hash &txid) -> const cryptonote::transaction * {
      for (const wallet2::parsed_block &pb : b.parsed)
      {
        if (cryptonote::get_transaction_hash(pb.block.miner_tx) == txid)
          return &pb.block.miner_tx;
        for (const cryptonote::transaction &t : pb.txes)
          if (cryptonote::get_transaction_hash(t) == txid)
            return &t;
      }
      return nullptr;
    };

    enum class kind { full, view_only, multisig, background };
    for (const kind k : {kind::full, kind::view_only, kind::multisig, kind::background})
      for (const unsigned threads : {1u, 8u})
      {
        pool_size size(threads);
        auto w = make_wallet(spend);
        if (k == kind::view_only)
        {
          // A copy, not a reference: `create_from_viewkey` overwrites the very account these keys
          // are read from.
          const cryptonote::account_keys keys = w->m_account.get_keys();
          w->m_account.create_from_viewkey(keys.m_account_address, keys.m_view_secret_key);
          w->m_watch_only = true;
        }
        // With password questions turned off in `make_wallet`, a multisig wallet scans on and
        // records an empty key image, instead of throwing as in the password test.
        w->m_multisig = k == kind::multisig;
        w->m_background_syncing = k == kind::background;
        uint64_t added = 0;
        process(*w, b, 0, added);
        const std::string what = std::to_string(static_cast<int>(k)) + " at " + std::to_string(threads);
        ASSERT_EQ(w->m_transfers.size(), owned) << what;
        for (const wallet2::transfer_details &td : w->m_transfers)
        {
          const cryptonote::transaction *tx = tx_of(td.m_txid);
          ASSERT_NE(tx, nullptr) << what;
          // Multisig and background sync must leave the key image empty. For the view-only wallet
          // the reference is computed from the same account without a spend key, so the two agree
          // on what the helper makes in that state, which is not the image a full wallet would
          // have.
          if (k == kind::multisig || k == kind::background)
            EXPECT_EQ(td.m_key_image, crypto::key_image{}) << what;
          else
            EXPECT_EQ(td.m_key_image, expected_key_image(*w, *tx, td.m_internal_output_index)) << what;
        }
      }
  }

  TEST(wallet2_scan, refresh_types_decide_which_coinbase_outputs_are_found)
  {
    // One key for all rows, so they differ just in refresh type and coinbase version.
    const crypto::secret_key spend = random_spend_key();
    struct case_t
    {
      wallet2::RefreshType type;
      size_t version;
      size_t found;
    } cases[] = {
        {wallet2::RefreshFull, 1, 3},
        {wallet2::RefreshOptimizeCoinbase, 1, 3}, // output 0 is ours, so all are tested
        {wallet2::RefreshOptimizeCoinbase, 2, 3},
        {wallet2::RefreshNoCoinbase, 2, 0},
    };
    for (const case_t &c : cases)
    {
      auto w = make_wallet(spend);
      w->m_refresh_type = c.type;
      batch b(*w);
      // The version and the view tags go together here: a version 1 coinbase is made with bare
      // output keys, a version 2 one with tags.
      b.add_block(coinbase_to(w->get_address(), 1, {coin, 2 * coin, 3 * coin}, c.version, c.version > 1), {});
      uint64_t added = 0;
      process(*w, b, 0, added);
      EXPECT_EQ(w->m_transfers.size(), c.found) << c.type << " v" << c.version;
      // `m_rct` follows the transaction version: outputs of a version 1 coinbase are recorded
      // without it, those of version 2 with it. For `RefreshNoCoinbase` there is no transfer to
      // look at.
      for (const wallet2::transfer_details &td : w->m_transfers)
        EXPECT_EQ(td.m_rct, c.version == 2);
    }
  }
}

}  // namespace wallet2_scan_test
