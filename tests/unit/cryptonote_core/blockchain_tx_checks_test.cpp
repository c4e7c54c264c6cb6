// The chain's input checks over a real store: the coin's fee-proof and NFT
// marker rules, the ring rules per fork version, transactions built by the
// construction code over ring members stored in blocks, and the spent-image
// tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "chain_test_rig.h"
#include "common/threadpool.h"
#include "common/util.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain_markers.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "nft/catalogue.h"
#include "nft/fee_proof.h"
#include "nft/markers.h"
#include "tx_checks_chain.h"
#include "tx_test_util.h"
#include "../common/log_records.h"

namespace cryptonote
{
  // A tag of its own gives this file its own specialisation of the access template, so it cannot
  // clash with one that another test defines under another tag.
  struct tx_checks_tag;

  // These accessors hand back references to the chain's private members, not copies, so a test
  // that resizes, clears or fills one changes the state the next check runs on.
  template <>
  struct blockchain_test_access<tx_checks_tag>
  {
    static std::vector<std::pair<crypto::hash, uint64_t>> &hash_check(Blockchain &bc)
    {
      return bc.m_blocks_hash_check;
    }
    static std::unordered_map<crypto::hash, std::unordered_map<crypto::key_image, std::vector<output_data_t>>> &
    scan_table(Blockchain &bc)
    {
      return bc.m_output_scan_table;
    }
    static rct_ver_cache_t &cache(Blockchain &bc) { return bc.m_rct_ver_cache; }
  };
}

namespace
{
namespace blockchain_tx_checks_test
{
namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::tx_checks_tag>;
  using cryptonote::transaction;
  using cryptonote::tx_verification_context;
  using cryptonote::txin_to_key;
  using tx_checks_chain::block_writer;
  using tx_checks_chain::build_over_store;
  using tx_checks_chain::built_tx;

  // Looks through the records taken from the log since the last take, so it can be asked once for
  // each action: a second call would see only what was logged in between. The message need only
  // start with the prefix, which lets a caller leave out a hash or a number at the end.
  bool saw(common_test::log_records &logs, const std::string &category, const std::string &prefix)
  {
    const auto got = logs.take();
    return std::any_of(got.begin(), got.end(), [&](const common_test::record &r) {
      return r.category == category && r.message.compare(0, prefix.size(), prefix) == 0;
    });
  }

  class tx_checks : public chain_test::chain_rig
  {
  protected:
    // A new store each time: the rig reopens the folder it used before.
    void fresh_chain(const std::vector<chain_test::fork_row> &forks = {})
    {
      // The node is let go before its folder is deleted, so the old store is not still in use when
      // its files disappear and the new one is made in the same place.
      node.reset();
      boost::filesystem::remove_all(root / "lmdb");
      make_chain(forks);
    }

    // Many refusals look alike from the return value, so the tests tell them apart by the logged
    // line. The two categories they read are raised to DEBUG, while the others stay at WARNING.
    common_test::log_records logs{"*:WARNING,blockchain:DEBUG,verify:DEBUG",
                                  {"blockchain", "verify", "cn", "perf.blockchain"}};
    // A fixed seed makes the random transactions drawn from it repeat from run to run. Each test
    // starts from the same state, because gtest builds a new fixture object for each one.
    std::mt19937_64 rng{62};
  };

  // ---- the coin's rules ----------------------------------------------------

  transaction transfer_with_extra(std::mt19937_64 &rng, const std::vector<uint8_t> &extra)
  {
    transaction tx = tx_samples::random_v2(rng, rct::rct_type_clsag, 1, 2, 16);
    tx.extra = extra;
    return tx;
  }

  std::string overlong_proof()
  {
    // Everything but the length byte matches the proof that the test below accepts, so a refusal
    // can only come from the declared length.
    std::string proof = tx_test::fee_proof_nonce(3990000, 10000, 1);
    proof[27] = 100; // a blob of 100 bytes declared, none there
    return proof;
  }

  TEST_F(tx_checks, coin_rules_from_height_30000_then_kept_blocks_below_the_hashes_skip_the_ring_rules)
  {
    fresh_chain({{1, 0}});
    // The writer fills the store directly up to height 29999, which makes 29999 the height of the
    // next block and so the last one before the proof becomes compulsory.
    block_writer blocks(db(), 1);
    blocks.add({}, 29999);
    // Kept by block below the compiled-in hashes: only the coin's rules run.
    access::hash_check(chain()).resize(40000);

    const std::string proof = tx_test::fee_proof_nonce(3990000, 10000, 1);
    const std::vector<uint8_t> proof_then_bytes =
        tx_test::extra_with_nonce(proof + std::string("\xD6\x01\x02", 3));
    struct case_t
    {
      const char *name;
      transaction tx;
      bool needs_proof; // refused from 30000 on
    };
    // The miner transaction is exempt from the proof. The one built next to it keeps its key input
    // and gains a generating one, so it is no miner transaction and needs a proof like any other
    // transfer.
    transaction miner = tx_samples::random_coinbase(rng, 2);
    transaction gen_among_keys = transfer_with_extra(rng, {});
    gen_among_keys.vin.push_back(cryptonote::txin_gen{5});
    // The two overlong cases belong together. Alone, the broken proof is refused; with a sound one
    // after it the transaction passes, so a proof that cannot be read must not end the search
    // through the extra.
    const std::vector<case_t> cases = {
      {"a miner transaction", miner, false},
      {"a txin_gen among several inputs", gen_among_keys, true},
      {"no proof", transfer_with_extra(rng, tx_test::extra_with_nonce("plain nonce")), true},
      {"a proof followed by bytes", transfer_with_extra(rng, proof_then_bytes), false},
      {"an overlong proof alone", transfer_with_extra(rng, tx_test::extra_with_nonce(overlong_proof())), true},
      {"an overlong proof, then a sound one",
       transfer_with_extra(rng, tx_test::extra_with_nonce(proof, tx_test::extra_with_nonce(overlong_proof()))),
       false},
    };
    // The same six transactions run at both heights. At 29999 all of them pass; at 30000 the three
    // marked as needing a proof are refused, which places the start of the rule exactly at 30000.
    for (uint64_t height : {29999, 30000})
    {
      // One more empty block moves the store's height from 29999 to 30000 without building a
      // second chain.
      if (height == 30000)
        blocks.add();
      ASSERT_EQ(height, db().height());
      for (const case_t &c : cases)
      {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(height));
        transaction tx = c.tx;
        // Both outputs start with values that a passing check must overwrite. On this path no ring
        // member is looked up, so 7 has to become 0 and the hash of "x" the null hash; starting
        // from zero would prove nothing.
        uint64_t max_height = 7;
        crypto::hash max_id = crypto::cn_fast_hash("x", 1);
        tx_verification_context tvc{};
        logs.take();
        const bool refused = height == 30000 && c.needs_proof;
        EXPECT_EQ(!refused, chain().check_tx_inputs(tx, max_height, max_id, tvc, true));
        EXPECT_EQ(refused,
                  saw(logs, "blockchain",
                      "TVK consensus: transaction rejected because it is missing a valid TVK fee proof"));
        if (!refused)
        {
          EXPECT_EQ(0u, max_height);
          EXPECT_EQ(crypto::null_hash, max_id);
        }
      }
    }
  }

  TEST_F(tx_checks, founder_price_rule_and_award_heights)
  {
    fresh_chain();
    cryptonote::account_base owner;
    owner.generate();
    const std::string id = cryptonote::tvk_nft::get_founder_catalogue().at(0).id;
    cryptonote::tvk_nft::purchase_marker good;
    good.version = 1;
    good.nft_id = id;
    good.owner = owner.get_public_address_str(cryptonote::MAINNET);
    // The three amounts have to agree: the fee is 0.25% of the price, and 500000000000000000 -
    // 1250000000000000 = 498750000000000000 goes to the seller. The cases below move each of them
    // by a single unit to show that no rounding is tolerated.
    good.price = 500000000000000000ull;
    good.fee = 1250000000000000ull;
    good.seller_amount = 498750000000000000ull;
    EXPECT_TRUE(cryptonote::is_valid_tvk_founder_purchase(good, cryptonote::MAINNET));
    EXPECT_FALSE(cryptonote::is_valid_tvk_founder_purchase(good, cryptonote::TESTNET)) << "another network's owner";

    struct case_t
    {
      const char *name;
      // A plain function pointer is enough because none of the lambdas captures anything.
      void (*change)(cryptonote::tvk_nft::purchase_marker &);
    } cases[] = {
      {"another id", [](cryptonote::tvk_nft::purchase_marker &m) { m.nft_id = "TVK-NOT-A-FOUNDER"; }},
      {"an id one byte longer", [](cryptonote::tvk_nft::purchase_marker &m) { m.nft_id += "0"; }},
      {"price one unit off", [](cryptonote::tvk_nft::purchase_marker &m) { m.price += 1; }},
      {"fee one unit off", [](cryptonote::tvk_nft::purchase_marker &m) { m.fee -= 1; }},
      {"seller amount one unit off", [](cryptonote::tvk_nft::purchase_marker &m) { m.seller_amount += 1; }},
      {"owner not an address", [](cryptonote::tvk_nft::purchase_marker &m) { m.owner = "nobody"; }},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      // Each case starts from a new copy of the valid marker, so its one change is the only
      // possible cause of the refusal.
      cryptonote::tvk_nft::purchase_marker m = good;
      c.change(m);
      EXPECT_FALSE(cryptonote::is_valid_tvk_founder_purchase(m, cryptonote::MAINNET));
    }

    // The marker comes out of the extra as it went in.
    std::string blob;
    ASSERT_TRUE(cryptonote::tvk_nft::serialize_purchase_marker(good, blob));
    transaction with_purchase;
    ASSERT_TRUE(cryptonote::add_tvk_nft_purchase_to_tx_extra(with_purchase.extra, blob));
    cryptonote::tvk_nft::purchase_marker got;
    ASSERT_TRUE(cryptonote::get_tvk_nft_purchase_from_tx_extra(with_purchase, got));
    EXPECT_EQ(good.nft_id, got.nft_id);
    EXPECT_EQ(good.price, got.price);
    // A transaction with an empty extra holds no marker, and the reader has to say so by returning
    // false.
    EXPECT_FALSE(cryptonote::get_tvk_nft_purchase_from_tx_extra(transaction{}, got));

    // Version-2 awards only from 200000; version 1 at any height.
    for (uint8_t version : {1, 2})
    {
      cryptonote::tvk_nft::award_marker award;
      award.version = version;
      award.nft_id = "TVK-GENESIS-0001";
      award.winner = good.owner;
      award.window_start = 10;
      award.window_end = 20;
      // Only version 2 carries a signature. Its 64 bytes are filler, since this loop is about the
      // height from which the marker is read.
      if (version == 2)
        award.signature = std::string(64, '\x07');
      ASSERT_TRUE(cryptonote::tvk_nft::serialize_award_marker(award, blob));
      transaction tx;
      ASSERT_TRUE(cryptonote::add_tvk_genesis_award_to_tx_extra(tx.extra, blob));
      cryptonote::tvk_nft::award_marker out;
      // The version-2 read fails one block early, at 199999, and succeeds at 200000. That order
      // matters for the last check: the second read succeeds for both versions, so the marker
      // compared afterwards has been filled in either way.
      EXPECT_EQ(version == 1, cryptonote::get_tvk_genesis_award_from_tx_extra(tx, out, 199999)) << int(version);
      EXPECT_TRUE(cryptonote::get_tvk_genesis_award_from_tx_extra(tx, out, 200000)) << int(version);
      EXPECT_EQ(award.nft_id, out.nft_id);
    }
  }

  // ---- ring rules ----------------------------------------------------------

  struct ring_case
  {
    const char *name;
    uint8_t hf;
    std::vector<size_t> rings;          // one key input of amount 0 per entry
    size_t unmixable;                   // further key inputs of an amount without outputs
    size_t version;
    size_t outputs;
    std::string refusal;                // empty: the ring rules pass
    // Points at the context flag the refusal must set. It is null in the cases that pass, and the
    // test follows it only when a refusal text is given.
    bool tx_verification_context::*flag;
  };

  // Builds a transaction with the right shape but no valid signatures, enough for the rules that
  // count versions, inputs, ring members and outputs before any member is fetched.
  transaction ring_tx(std::mt19937_64 &rng, const ring_case &c)
  {
    transaction tx;
    tx.version = c.version;
    const size_t n = c.rings.size() + c.unmixable;
    std::vector<crypto::key_image> images;
    for (size_t i = 0; i < n; ++i)
      images.push_back(tx_samples::random_pod<crypto::key_image>(rng));
    // Images go in descending byte order, the order the chain demands, so that a case is not
    // turned away for unsorted inputs before its ring rule is reached.
    std::sort(images.begin(), images.end(), [](const crypto::key_image &a, const crypto::key_image &b) {
      return memcmp(&a, &b, 32) > 0;
    });
    for (size_t i = 0; i < n; ++i)
    {
      txin_to_key in;
      // An unmixable input copies the ring size of the first mixable one, or takes 16 if there is
      // none. With rings {13} and one unmixable input, both inputs have 13 members; the first has
      // amount 0 and the second 123456789, an amount with no outputs in the store.
      const size_t ring = i < c.rings.size() ? c.rings[i] : (c.rings.empty() ? 16 : c.rings[0]);
      in.amount = i < c.rings.size() ? 0 : 123456789;
      // Offsets are relative, each one counted from the member before. The values 5, 1, 1
      // therefore stand for outputs 5, 6 and 7, and no member repeats.
      for (size_t k = 0; k < ring; ++k)
        in.key_offsets.push_back(k == 0 ? 5 : 1);
      in.k_image = images[i];
      tx.vin.push_back(in);
      // Version 1 keeps one list of signatures per input, with one entry for each ring member, so
      // the list is sized to the ring.
      if (c.version == 1)
        tx.signatures.emplace_back(ring);
    }
    for (size_t i = 0; i < c.outputs; ++i)
      tx.vout.push_back(tx_samples::random_output(rng, true));
    return tx;
  }

  TEST_F(tx_checks, ring_rules_per_fork_version)
  {
    using tvc_t = tx_verification_context;
    const auto low = &tvc_t::m_low_mixin;
    const auto failed = &tvc_t::m_verification_failed;
    const auto few = &tvc_t::m_too_few_outputs;
    // These are fragments from the middle of a message, because the logged line starts with text
    // that differs for each transaction. The test therefore searches the whole line and not just
    // its start.
    const std::string invalid = "has invalid ring size (";
    const std::string too_low_none = "has too low ring size (";
    // Neighbouring rows mark the edges of a rule. At hf 15, {13} with one unmixable input passes,
    // but {13, 13} with one is refused, because only one mixable input may go with unmixable ones.
    // Ring size 11 passes at hf 15 and is refused at hf 16, where the grace ends.
    const std::vector<ring_case> cases = {
      {"hf 1: nothing applies", 1, {1, 3}, 0, 2, 1, "", nullptr},
      {"hf 2: ring 2 too low", 2, {2}, 0, 1, 2, "), and no unmixable inputs", low},
      {"hf 3: version 2 too high", 3, {3}, 0, 2, 2, "transaction version 2 is higher than max accepted version 1",
       failed},
      {"hf 6: version 1 too low", 6, {5}, 0, 1, 2, "transaction version 1 is lower than min accepted version 2",
       failed},
      {"hf 6: version 1 with an unmixable input", 6, {5}, 1, 1, 2, "", nullptr},
      {"hf 8: 11 passes", 8, {11, 11}, 0, 2, 2, "", nullptr},
      {"hf 8: 12 invalid", 8, {12}, 0, 2, 2, "), it should be 11", low},
      {"hf 9: 10 too low", 9, {10}, 0, 2, 2, "), and no unmixable inputs", low},
      {"hf 12: 11 passes", 12, {11}, 0, 2, 2, "", nullptr},
      {"hf 12: 12 invalid", 12, {12}, 0, 2, 2, invalid, low},
      {"hf 12: varying", 12, {11, 12}, 0, 2, 2, "has varying ring size (11-12), it should be constant", low},
      {"hf 12: one output", 12, {11}, 0, 2, 1, "has fewer than two outputs", few},
      {"hf 14: 10 too low", 14, {10}, 0, 2, 2, too_low_none, low},
      {"hf 15: 11 is the grace size", 15, {11}, 0, 2, 2, "", nullptr},
      {"hf 15: 16 passes", 15, {16}, 0, 2, 2, "", nullptr},
      {"hf 15: 13 too low", 15, {13}, 0, 2, 2, "has too low ring size (13), and no unmixable inputs", low},
      {"hf 15: 13 with unmixable and one mixable", 15, {13}, 1, 2, 2, "", nullptr},
      {"hf 15: 13 with unmixable and two mixable", 15, {13, 13}, 1, 2, 2,
       "has too low ring size (13), and more than one mixable input with unmixable inputs", low},
      {"hf 15: 17 invalid, 16 required", 15, {17}, 0, 2, 2, "has invalid ring size (17), it should be 16", low},
      {"hf 16: 16 passes", 16, {16}, 0, 2, 2, "", nullptr},
      {"hf 16: 17 invalid", 16, {17}, 0, 2, 2, "has invalid ring size (17), it should be 16", low},
      {"hf 16: 11 too low", 16, {11}, 0, 2, 2, "has too low ring size (11)", low},
    };
    for (const ring_case &c : cases)
    {
      SCOPED_TRACE(c.name);
      fresh_chain({{c.hf, 0}});
      transaction tx = ring_tx(rng, c);
      tx_verification_context tvc{};
      logs.take();
      EXPECT_FALSE(chain().check_tx_inputs(tx, tvc)); // no ring members in the store
      // The records are taken once and kept, since two searches run over them. Calling saw twice
      // would leave the second search nothing to look at.
      const auto got = logs.take();
      const bool refused_by_rule = std::any_of(got.begin(), got.end(), [&](const common_test::record &r) {
        return !c.refusal.empty() && r.category == "verify" && r.message.find(c.refusal) != std::string::npos;
      });
      // The check returns false in every case, so this line is what shows a pass: the chain looks
      // up ring members only after the ring rules have let the transaction through. A refused case
      // must not get that far.
      const bool reached_members = std::any_of(got.begin(), got.end(), [&](const common_test::record &r) {
        return r.message.rfind("Output does not exist! amount = ", 0) == 0;
      });
      if (c.refusal.empty())
      {
        EXPECT_TRUE(reached_members);
        EXPECT_FALSE(tvc.m_low_mixin || tvc.m_verification_failed || tvc.m_too_few_outputs);
      }
      else
      {
        EXPECT_TRUE(refused_by_rule);
        EXPECT_FALSE(reached_members);
        EXPECT_TRUE(tvc.*c.flag);
      }
    }
  }

  TEST_F(tx_checks, key_image_order_spent_images_and_inputs_that_are_no_key_inputs)
  {
    fresh_chain({{12, 0}});
    block_writer blocks(db(), 12);
    transaction spender = db_test::v1_transfer(rng, 1);
    blocks.add({spender});
    const crypto::key_image spent = boost::get<txin_to_key>(spender.vin[0]).k_image;

    ring_case c{"", 12, {11, 11}, 0, 2, 2, "", nullptr};
    transaction repeated = ring_tx(rng, c);
    // Both inputs get the same image, and it is one the store already holds. Equal images break
    // the strictly descending order, so the transaction fails as unsorted and the double-spend
    // flag stays clear.
    boost::get<txin_to_key>(repeated.vin[0]).k_image = spent;
    boost::get<txin_to_key>(repeated.vin[1]).k_image = spent;
    tx_verification_context tvc{};
    logs.take();
    EXPECT_FALSE(chain().check_tx_inputs(repeated, tvc));
    EXPECT_TRUE(tvc.m_verification_failed);
    EXPECT_FALSE(tvc.m_double_spend) << "refused before any lookup";
    EXPECT_TRUE(saw(logs, "verify", "transaction has unsorted inputs"));

    transaction ascending = ring_tx(rng, c);
    // The builder sorts in descending order, so exchanging the two images is enough to make them
    // ascend.
    std::swap(boost::get<txin_to_key>(ascending.vin[0]).k_image, boost::get<txin_to_key>(ascending.vin[1]).k_image);
    // The context is cleared before each check, as a flag left over from the previous one would
    // make the next expectation meaningless.
    tvc = {};
    EXPECT_FALSE(chain().check_tx_inputs(ascending, tvc));
    EXPECT_TRUE(saw(logs, "verify", "transaction has unsorted inputs"));

    // The store's spent image, in plain hex.
    transaction double_spend = ring_tx(rng, {"", 12, {11}, 0, 2, 2, "", nullptr});
    // With a single input there is no order to break, so the check goes on to look the image up in
    // the store.
    boost::get<txin_to_key>(double_spend.vin[0]).k_image = spent;
    tvc = {};
    EXPECT_FALSE(chain().check_tx_inputs(double_spend, tvc));
    EXPECT_TRUE(tvc.m_double_spend);
    EXPECT_TRUE(saw(logs, "verify",
                    "Key image already spent in blockchain: " + larch::to_hex::string(larch::as_byte_span(spent))));

    // No key inputs at hf 12: the minimum stays at its start, the maximum at 0.
    transaction no_keys;
    no_keys.version = 2;
    no_keys.vin.push_back(cryptonote::txin_gen{1});
    // Two outputs keep the rule on too few outputs from being the one that refuses this
    // transaction.
    no_keys.vout.resize(2);
    tvc = {};
    EXPECT_FALSE(chain().check_tx_inputs(no_keys, tvc));
    EXPECT_TRUE(tvc.m_low_mixin);
    EXPECT_TRUE(saw(logs, "verify", "Tx "));

    // An input of the wrong kind makes the whole transaction count as spent, so callers get the
    // cautious answer. The ascending transaction below counts as unspent: this lookup asks only
    // about the images and takes no interest in their order.
    EXPECT_TRUE(chain().have_tx_keyimges_as_spent(no_keys));
    EXPECT_TRUE(saw(logs, "blockchain", "wrong variant type: cryptonote::txin_gen, expected cryptonote::txin_to_key"));
    EXPECT_TRUE(chain().have_tx_keyimges_as_spent(double_spend));
    EXPECT_FALSE(chain().have_tx_keyimges_as_spent(ascending));
  }

  TEST_F(tx_checks, check_for_double_spend_over_a_shared_set)
  {
    fresh_chain();
    block_writer blocks(db(), 1);
    transaction spender = db_test::v1_transfer(rng, 1);
    blocks.add({spender});
    const crypto::key_image stored = boost::get<txin_to_key>(spender.vin[0]).k_image;

    transaction first = tx_samples::random_v1(rng, 2, 1, 2);
    transaction second = tx_samples::random_v1(rng, 1, 1, 2);
    second.vin.push_back(first.vin[1]); // the image `first` spends
    const crypto::key_image shared = boost::get<txin_to_key>(first.vin[1]).k_image;

    cryptonote::Blockchain::key_images_container seen;
    EXPECT_TRUE(chain().check_for_double_spend(first, seen));
    // The set carries over from one call to the next, and that is how two transactions in one
    // batch are checked against each other.
    EXPECT_EQ(2u, seen.size());
    EXPECT_FALSE(chain().check_for_double_spend(second, seen));
    EXPECT_TRUE(saw(logs, "blockchain", "Double spend detected!"));
    // The set grows from 2 to 3 although the call failed: the second transaction's own image went
    // in before the shared one was found. A failed call does not undo its insertions, so a caller
    // must not take the set as a list of accepted images only.
    EXPECT_EQ(3u, seen.size());
    EXPECT_EQ(1u, seen.count(shared));

    transaction twice = tx_samples::random_v1(rng, 1, 1, 2);
    // The same image twice within one transaction fails even against an empty set, because the
    // first input has put it there by the time the second is checked.
    twice.vin.push_back(twice.vin[0]);
    cryptonote::Blockchain::key_images_container own;
    EXPECT_FALSE(chain().check_for_double_spend(twice, own));

    // The store's image fails and stays in the set; a generating input passes,
    // a script input fails.
    transaction of_store = tx_samples::random_v1(rng, 1, 1, 2);
    boost::get<txin_to_key>(of_store.vin[0]).k_image = stored;
    // The generating input goes in front, so the stored image is reached only if the check steps
    // over it. Finding that image in the set afterwards proves it did.
    of_store.vin.insert(of_store.vin.begin(), cryptonote::txin_gen{3});
    cryptonote::Blockchain::key_images_container fresh;
    EXPECT_FALSE(chain().check_for_double_spend(of_store, fresh));
    EXPECT_EQ(1u, fresh.count(stored));
    transaction script;
    script.vin.push_back(cryptonote::txin_to_script{});
    cryptonote::Blockchain::key_images_container none;
    EXPECT_FALSE(chain().check_for_double_spend(script, none));
  }

  // ---- transactions from the construction code -----------------------------

  TEST_F(tx_checks, clsag_bp_plus_ring_16_passes_then_hits_the_cache_and_a_changed_member_fails)
  {
    for (bool flip : {false, true})
    {
      SCOPED_TRACE(flip ? "a stored commitment changed" : "as built");
      fresh_chain({{16, 0}});
      built_tx b;
      // The last argument changes a commitment in the store after the transaction was signed over
      // it. The transaction stays the same in form, so only the signature check can notice.
      ASSERT_NO_THROW(build_over_store(db(), 16, rng, b, {5000000, 3000000}, 16, {2, 4}, true, 10, flip));
      ASSERT_EQ(rct::rct_type_bulletproof_plus, b.tx.rct_signatures.type);
      uint64_t max_height = 0;
      crypto::hash max_id{};
      tx_verification_context tvc{};
      logs.take();
      transaction tx = b.tx;
      EXPECT_EQ(!flip, chain().check_tx_inputs(tx, max_height, max_id, tvc, false));
      if (flip)
      {
        EXPECT_TRUE(saw(logs, "verify", "Failed to check ringct signatures!"));
        // A failed check must leave the cache untouched, or a later check could take the failure
        // for a verified signature.
        EXPECT_EQ(0u, access::cache(chain()).counter);
        continue;
      }
      // The height and hash reported are those of the block with the newest ring member, the one
      // that decides how early the transaction can be mined.
      EXPECT_EQ(b.members_height, max_height);
      EXPECT_EQ(db().get_block_hash_from_height(b.members_height), max_id);
      EXPECT_EQ(1u, access::cache(chain()).counter);
      // A second copy of the built transaction, so that nothing the first check may have written
      // into its argument can help this one. The counter staying at 1 shows that no new entry was
      // added.
      transaction again = b.tx;
      EXPECT_TRUE(chain().check_tx_inputs(again, max_height, max_id, tvc, false));
      EXPECT_EQ(1u, access::cache(chain()).counter) << "the second check is a cache hit";
    }
  }

  TEST_F(tx_checks, newest_member_must_be_ten_blocks_down)
  {
    for (uint64_t depth : {9, 10})
    {
      SCOPED_TRACE(depth);
      fresh_chain({{16, 0}});
      built_tx b;
      // The argument is the number of blocks added after the one with the members. For depth 10 it
      // is 9: members at height h leave the store at h + 1 + 9 = h + 10, which the assertion below
      // confirms. One block fewer and the output is too young.
      ASSERT_NO_THROW(build_over_store(db(), 16, rng, b, {5000000, 3000000}, 16, {2, 4}, true, depth - 1));
      ASSERT_EQ(b.members_height + depth, db().height());
      tx_verification_context tvc{};
      logs.take();
      EXPECT_EQ(depth == 10, chain().check_tx_inputs(b.tx, tvc));
      EXPECT_EQ(depth == 9, saw(logs, "blockchain", "Transaction spends at least one output which is too young"));
    }
  }

  TEST_F(tx_checks, rct_types_null_unknown_and_multi_output_bulletproofs)
  {
    fresh_chain({{16, 0}});
    built_tx b;
    ASSERT_NO_THROW(build_over_store(db(), 16, rng, b, {5000000, 3000000}, 16, {2, 4}, true));
    for (uint8_t type : {0, 9})
    {
      transaction tx = b.tx;
      // Only the type byte changes, so the refusal comes from the type itself: 0 is the null type,
      // allowed only for miner transactions, and 9 is a type the chain does not know.
      tx.rct_signatures.type = type;
      tx_verification_context tvc{};
      logs.take();
      EXPECT_FALSE(chain().check_tx_inputs(tx, tvc));
      EXPECT_TRUE(saw(logs, "verify", type == 0 ? "Null rct signature on non-coinbase tx" : "Unsupported rct type: 9"));
    }

    // One aggregated Bulletproof over both outputs is refused before hf 8.
    fresh_chain({{7, 0}});
    built_tx bp;
    ASSERT_NO_THROW(build_over_store(db(), 7, rng, bp, {5000000, 3000000}, 7, {2, 1}, true));
    ASSERT_EQ(rct::rct_type_bulletproof, bp.tx.rct_signatures.type);
    // V holds one commitment per output, so two entries in the first proof show that it covers
    // both outputs, which is the form refused here.
    ASSERT_EQ(2u, bp.tx.rct_signatures.p.bulletproofs.at(0).V.size());
    tx_verification_context tvc{};
    logs.take();
    EXPECT_FALSE(chain().check_tx_inputs(bp.tx, tvc));
    EXPECT_TRUE(saw(logs, "verify", "Multi output bulletproofs are invalid before v8"));
  }

  TEST_F(tx_checks, full_rct_signature_passes_and_a_changed_mlsag_fails)
  {
    fresh_chain({{4, 0}});
    built_tx b;
    ASSERT_NO_THROW(build_over_store(db(), 4, rng, b, {5000000}, 11, {0, 0}, true));
    ASSERT_EQ(rct::rct_type_full, b.tx.rct_signatures.type);
    transaction tx = b.tx;
    tx_verification_context tvc{};
    EXPECT_TRUE(chain().check_tx_inputs(tx, tvc));
    transaction broken = b.tx;
    // Flipping one bit of one scalar always changes it but leaves every size as it was, so the
    // transaction still parses and fails only in the signature equation.
    broken.rct_signatures.p.MGs.at(0).ss.at(0).at(0).bytes[3] ^= 1;
    logs.take();
    EXPECT_FALSE(chain().check_tx_inputs(broken, tvc));
    EXPECT_TRUE(saw(logs, "verify", "Failed to check ringct signatures!"));
  }

  TEST_F(tx_checks, classic_ring_signatures_give_one_verdict_at_any_concurrency)
  {
    fresh_chain({{1, 0}});
    built_tx b;
    ASSERT_NO_THROW(build_over_store(db(), 1, rng, b, {7000000, 7000000}, 3, {0, 0}, false));
    ASSERT_EQ(1u, b.tx.version);
    transaction broken = b.tx;
    // The damage is in the second input, so the first still verifies. A check that stopped after
    // one input, or dropped a worker's result, would wrongly pass.
    broken.signatures.at(1).at(0).c.data[2] ^= 1;
    // Concurrency is set for the whole process, so the old value is kept here and put back at the
    // end, along with a restart of the pool, for the tests that follow.
    const unsigned saved = tools::get_max_concurrency();
    // Up to four runners: as many as this machine has, if that is fewer.
    tools::set_max_concurrency(0);
    const unsigned several = std::min(4u, tools::get_max_concurrency());
    for (unsigned threads : {1u, several})
    {
      SCOPED_TRACE(threads);
      tools::set_max_concurrency(threads);
      // The pool keeps the workers it started with, so it has to be restarted before the new limit
      // takes effect; the assertion makes sure that it did.
      tools::threadpool::compute_instance().restart_workers();
      ASSERT_EQ(threads, tools::threadpool::compute_instance().get_max_concurrency());
      tx_verification_context tvc{};
      transaction good = b.tx;
      EXPECT_TRUE(chain().check_tx_inputs(good, tvc));
      logs.take();
      EXPECT_FALSE(chain().check_tx_inputs(broken, tvc));
      // The verdict is the same but the line differs: a single runner names the transaction as
      // soon as a ring fails, while several runners report once their results are gathered.
      EXPECT_TRUE(saw(logs, "verify", threads == 1 ? "Failed to check ring signature for tx "
                                                   : "Failed to check ring signatures!"));
    }
    tools::set_max_concurrency(saved);
    tools::threadpool::compute_instance().restart_workers();
  }

  TEST_F(tx_checks, scan_table_full_partial_or_absent_gives_one_verdict)
  {
    fresh_chain({{16, 0}});
    built_tx b;
    ASSERT_NO_THROW(build_over_store(db(), 16, rng, b, {5000000, 3000000}, 16, {2, 4}, true));
    const crypto::hash prefix = cryptonote::get_transaction_prefix_hash(b.tx);
    for (size_t kept : {16, 13, 0})
    {
      SCOPED_TRACE(kept);
      // Bound by reference, so clearing and filling it changes the table the chain itself reads.
      // Entries are found first by the transaction's prefix hash and then by the input's key
      // image.
      auto &table = access::scan_table(chain());
      table.clear();
      if (kept)
      {
        for (const auto &in : b.tx.vin)
        {
          const txin_to_key &k = boost::get<txin_to_key>(in);
          std::vector<uint64_t> absolute = cryptonote::relative_output_offsets_to_absolute(k.key_offsets);
          // Cutting from the end keeps the first members in order. With 13 of 16 kept, the chain
          // has to fetch the last 16 - 13 = 3 from the store, which is the number the log line
          // gives.
          absolute.resize(kept);
          std::vector<cryptonote::output_data_t> records;
          for (uint64_t index : absolute)
            records.push_back(db().get_output_key(0, index, true));
          table[prefix][k.k_image] = records;
        }
      }
      // A fresh cache each time, so that the signature is checked again.
      access::cache(chain()).keys.clear();
      transaction tx = b.tx;
      tx_verification_context tvc{};
      logs.take();
      EXPECT_TRUE(chain().check_tx_inputs(tx, tvc));
      // Only the partial table gives this line. A full one needs nothing more, and with no entry
      // at all the members are read without it, yet the verdict is the same in all three cases.
      EXPECT_EQ(kept == 13, saw(logs, "blockchain", "Additional outputs needed: 3"));
    }
  }
}
}  // namespace blockchain_tx_checks_test
}
