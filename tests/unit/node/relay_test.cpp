// The node's checks of a relayed transaction: a well-formed spend is pooled
// and mined into the next block; each broken rule is refused with its flag
// and a reason, and leaves the pool as it was.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "chain.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "fixture_builder.h"
#include "fixture_file.h"
#include "hex.h"
#include "member_spend.h"

namespace
{
namespace relay_test
{
namespace
{
  using namespace test_node;
  using cryptonote::transaction;

  // Works on the blob's bytes without copying them and by length, so zero bytes inside a
  // transaction survive: the two bytes 2 and 0 come out as "0200".
  std::string to_hex(const std::string &blob)
  {
    return larch::to_hex::string(
      larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(blob.data()), blob.size()));
  }

  // A chain with unlocked coinbase outputs, saved before two spends were
  // pooled on it: one with a single input, one with two. Every case loads
  // the saved chain afresh and relays a spend, changed or not.
  class relay : public ::testing::Test
  {
  protected:
    // Runs once, before the first test. The order matters: mine, save the chain, then make the
    // spends, then note the coins. The ASSERT lines leave only this function when they fail.
    static void SetUpTestSuite()
    {
      auto c = make_memory_chain();
      fixture_builder b(*c, 7, cryptonote::TESTNET);
      std::string error;
      ASSERT_TRUE(b.mine_to(0, 90, error)) << error;
      // Saved before either transfer, so a loaded copy has neither spend in its pool and each can
      // be relayed to it as new.
      ASSERT_TRUE(export_chain(*c, {}, *s_file, error)) << error;
      crypto::hash id;
      // Both spends go to the pool of this one chain, so they must not share a coin; the first
      // test relies on that when it pools and mines them together.
      ASSERT_TRUE(b.transfer(0, 0, {{1, {0, 1}, 2000000000000ull}}, {}, tx_placement::pool, id, *s_one_input, error))
        << error;
      // More than one coinbase pays: two inputs.
      ASSERT_TRUE(b.transfer(0, 0, {{1, {0, 0}, 50000000000000ull}}, {}, tx_placement::pool, id, *s_two_inputs, error))
        << error;
      *s_coins = b.coins();
    }

    // The options go in when the chain is made, before the import, so one saved chain can be tried
    // under different fee floors. Each call gives a separate chain, and nothing a test pools or
    // mines reaches the next.
    std::unique_ptr<chain> fresh(const chain_options &o = {})
    {
      auto c = make_memory_chain(o);
      std::string error;
      EXPECT_TRUE(import_chain(*c, *s_file, error)) << error;
      return c;
    }

    // A refusal is not a failed call: the call itself must return true, and the verdict is read
    // from the status, flags and reason of the returned response.
    static cryptonote::COMMAND_RPC_SEND_RAW_TX::response send(chain &c, const std::string &blob)
    {
      cryptonote::COMMAND_RPC_SEND_RAW_TX::request req{};
      cryptonote::COMMAND_RPC_SEND_RAW_TX::response res{};
      req.tx_as_hex = to_hex(blob);
      // A failure of these extra checks has a flag of its own, sanity_check_failed, which the test
      // of the young ring member requires to be clear.
      req.do_sanity_checks = true;
      EXPECT_TRUE(c.send_raw_transaction(req, res));
      return res;
    }

    static std::size_t pool_size(chain &c)
    {
      cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request req{};
      cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res{};
      c.get_transaction_pool_hashes(req, res);
      return res.tx_hashes.size();
    }

    // Gives the tests a transaction they can change or hash. A blob that does not parse fails the
    // test but does not stop it.
    static transaction parse(const std::string &blob)
    {
      transaction tx;
      EXPECT_TRUE(cryptonote::parse_and_validate_tx_from_blob(cryptonote::blobdata_ref(blob.data(), blob.size()), tx));
      return tx;
    }

    // Works on its own copy. The hashes cached in the transaction belong to the unchanged one, so
    // they are dropped before it is written out again.
    static std::string reserialize(transaction tx)
    {
      tx.invalidate_hashes();
      return cryptonote::tx_to_blob(tx);
    }

    // Passes false where the tests that want the pooled spends in the block pass true. An ASSERT
    // here ends only this helper, so the caller checks the height it reached.
    static void mine(chain &c, std::uint64_t blocks)
    {
      std::vector<crypto::hash> ids;
      std::string error;
      ASSERT_TRUE(c.mine(blocks, fixture_wallets()[2].address({0, 0}), false, ids, error)) << error;
    }

    // Builds on the coins as they stood after both saved spends, so the new spend stays valid when
    // the one-input spend has already been mined.
    static std::string spend_with_member(chain &c, std::uint64_t member)
    {
      return node_test::spend_with_member(c, *s_coins, member, 1000000000ull);
    }

    // Shared by all tests of the suite: written once in SetUpTestSuite and only read afterwards.
    static std::unique_ptr<fixture_chain_file> s_file;
    static std::unique_ptr<std::string> s_one_input, s_two_inputs;
    static std::unique_ptr<std::vector<fixture_coin>> s_coins; // as the two spends left them
  };
  // The objects are made here, at static initialisation, because SetUpTestSuite writes through
  // these pointers without creating anything.
  std::unique_ptr<fixture_chain_file> relay::s_file = std::make_unique<fixture_chain_file>();
  std::unique_ptr<std::string> relay::s_one_input = std::make_unique<std::string>();
  std::unique_ptr<std::string> relay::s_two_inputs = std::make_unique<std::string>();
  std::unique_ptr<std::vector<fixture_coin>> relay::s_coins = std::make_unique<std::vector<fixture_coin>>();

  TEST_F(relay, accepted_spend_is_pooled_and_mined_into_the_next_block)
  {
    auto c = fresh();
    for (const std::string *blob : {s_one_input.get(), s_two_inputs.get()})
    {
      const auto res = send(*c, *blob);
      EXPECT_EQ(res.status, "OK") << res.reason;
      EXPECT_FALSE(res.double_spend || res.invalid_input || res.fee_too_low || res.low_mixin);
    }
    EXPECT_EQ(pool_size(*c), 2u);

    std::vector<crypto::hash> ids;
    std::string error;
    // With true the block takes what the pool holds, which is why the pool must be empty right
    // after.
    ASSERT_TRUE(c->mine(1, fixture_wallets()[2].address({0, 0}), true, ids, error)) << error;
    EXPECT_EQ(pool_size(*c), 0u);
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
    // The height counts blocks from 0, so the newest block is at height less one.
    req.heights = {c->height() - 1};
    ASSERT_TRUE(c->get_blocks_by_height(req, res));
    ASSERT_EQ(res.blocks.size(), 1u);
    // The coinbase is not listed among these, so two means exactly the two relayed spends.
    EXPECT_EQ(res.blocks[0].txs.size(), 2u);

    // Once mined, the same spend is a double spend of the chain's key image.
    const auto again = send(*c, *s_one_input);
    EXPECT_EQ(again.status, "Failed");
    EXPECT_TRUE(again.double_spend);
  }

  // The second relay meets its own key image in the pool and must still get "OK": the same
  // transaction is already known. A different transaction with that key image is a double spend,
  // as a case in the next test shows.
  TEST_F(relay, relaying_the_same_transaction_twice_keeps_one_copy)
  {
    auto c = fresh();
    EXPECT_EQ(send(*c, *s_one_input).status, "OK");
    EXPECT_EQ(send(*c, *s_one_input).status, "OK");
    EXPECT_EQ(pool_size(*c), 1u);
  }

  TEST_F(relay, broken_rules_are_refused_with_their_flag)
  {
    using flag = bool cryptonote::COMMAND_RPC_SEND_RAW_TX::response_t::*;
    using response = cryptonote::COMMAND_RPC_SEND_RAW_TX::response_t;
    struct case_t
    {
      const char *name;
      const std::string *source;
      std::function<void(transaction &)> change;
      // Names one bool of the response, so a row of the table can say which flag must be set; the
      // loop reads it with res.*tc.expected.
      flag expected;
      // Only a part of the node's text; it tells apart the cases that share the invalid_input
      // flag.
      const char *reason;
      chain_options options;
      bool pool_first = false; // the unchanged spend is pooled before
    };
    // The fee is fixed when the spend is made, so a change that lengthens the blob lowers its fee
    // per byte. A floor of 1 keeps the fee rule out of those cases, while the dear floor refuses
    // even the unchanged spend.
    chain_options cheap;
    cheap.fee_per_byte = 1;
    chain_options dear;
    dear.fee_per_byte = 1000000000;
    // A change to the signed part of a transaction spoils its signature as well. Such a case
    // passes only if the node reports the broken rule itself and not the signature, so the table
    // also pins down which check speaks first.
    const case_t cases[] = {
      {"fee below the node's floor", s_one_input.get(), [](transaction &) {}, &response::fee_too_low, "fee too low", dear},
      {"nonzero unlock time", s_one_input.get(), [](transaction &tx) { tx.unlock_time = 5; },
       &response::nonzero_unlock_time, "unlock time", {}},
      {"extra past 1060 bytes", s_one_input.get(),
       [](transaction &tx) {
         // A padding field, so the extra still parses.
         tx.extra.push_back(0);
         // With the byte pushed before it this adds 1101 bytes, past the limit of 1060 whatever
         // the extra held already.
         tx.extra.resize(tx.extra.size() + 1100, 0);
       },
       &response::tx_extra_too_big, "tx-extra", cheap},
      {"key image spent by a pool transaction", s_one_input.get(), [](transaction &tx) { tx.extra.push_back(0); },
       &response::double_spend, "double spend", cheap, true},
      {"ring member that does not exist", s_one_input.get(),
       [](transaction &tx) { boost::get<cryptonote::txin_to_key>(tx.vin[0]).key_offsets.back() += 1000000; },
       &response::invalid_input, "does not exist", {}},
      {"ring member still locked", s_one_input.get(),
       [](transaction &tx) {
         // The last member moves to the newest coinbase output.
         auto &k = boost::get<cryptonote::txin_to_key>(tx.vin[0]);
         // Offsets are stored as steps from one member to the next: members 3, 10 and 12 are kept
         // as 3, 7, 2. To place a member at a chosen index the list is made absolute, changed and
         // turned back.
         std::vector<std::uint64_t> abs = cryptonote::relative_output_offsets_to_absolute(k.key_offsets);
         // Indices start at 0, so this is the ninetieth output.
         abs.back() = 89;
         k.key_offsets = cryptonote::absolute_output_offsets_to_relative(abs);
       },
       &response::invalid_input, "locked", {}},
      {"ring one short", s_one_input.get(),
       [](transaction &tx) {
         // The signature shrinks with the ring, or the blob would not parse.
         boost::get<cryptonote::txin_to_key>(tx.vin[0]).key_offsets.pop_back();
         // A CLSAG holds one s scalar for each ring member, and the parser takes their number from
         // the ring size.
         tx.rct_signatures.p.CLSAGs[0].s.pop_back();
       },
       &response::low_mixin, "ring size", {}},
      {"key image that is no curve point", s_one_input.get(),
       [](transaction &tx) {
         crypto::key_image &ki = boost::get<cryptonote::txin_to_key>(tx.vin[0]).k_image;
         // All bytes but the first stay zero. The loop then tries 2, 3 and so on as the first byte
         // and stops at the first value that check_key does not accept as a point.
         std::memset(&ki, 0, sizeof(ki));
         for (ki.data[0] = 2; crypto::check_key(reinterpret_cast<const crypto::public_key &>(ki)); ++ki.data[0])
           ;
       },
       &response::invalid_input, "does not decode", {}},
      {"signature that does not verify", s_one_input.get(),
       [](transaction &tx) { tx.rct_signatures.p.CLSAGs[0].s[3].bytes[0] ^= 1; }, &response::invalid_input, "signature", {}},
      {"inputs not in descending key-image order", s_two_inputs.get(),
       [](transaction &tx) { std::swap(tx.vin[0], tx.vin[1]); }, &response::invalid_input, "unsorted", {}},
    };
    for (const case_t &tc : cases)
    {
      SCOPED_TRACE(tc.name);
      // A new node for each case, so that no pooled spend or fee floor carries over.
      auto c = fresh(tc.options);
      if (tc.pool_first)
      {
        ASSERT_EQ(send(*c, *tc.source).status, "OK");
      }
      // Counted after the optional first relay: 1 in the double-spend case and 0 in the others,
      // and the refusal must leave it so.
      const std::size_t before = pool_size(*c);
      transaction tx = parse(*tc.source);
      tc.change(tx);
      const auto res = send(*c, reserialize(tx));
      EXPECT_EQ(res.status, "Failed");
      EXPECT_TRUE(res.*tc.expected) << res.reason;
      EXPECT_NE(res.reason.find(tc.reason), std::string::npos) << res.reason;
      EXPECT_EQ(pool_size(*c), before);
    }
  }

  // Builds one spend whose ring holds a fresh output, then sends the same bytes again as the chain
  // grows. Only the member's age differs between the tries, so the age alone decides.
  TEST_F(relay, ring_member_younger_than_the_spendable_age_is_refused)
  {
    auto c = fresh();
    // The one-input spend, mined: its outputs become the young member.
    ASSERT_EQ(send(*c, *s_one_input).status, "OK");
    std::vector<crypto::hash> ids;
    std::string error;
    ASSERT_TRUE(c->mine(1, fixture_wallets()[2].address({0, 0}), true, ids, error)) << error;
    // The block just mined is the top one, and the member's age is counted from it.
    const std::uint64_t member_height = c->height() - 1;
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request treq{};
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response tres{};
    // The id is computed from the saved blob, and the node is asked for the global indices of that
    // transaction's outputs.
    treq.txs_hashes.push_back(larch::to_hex::string(larch::as_byte_span(cryptonote::get_transaction_hash(parse(*s_one_input)))));
    ASSERT_TRUE(c->get_transactions(treq, tres));
    ASSERT_EQ(tres.txs.size(), 1u);
    ASSERT_FALSE(tres.txs[0].output_indices.empty());
    const std::uint64_t member = tres.txs[0].output_indices[0];
    const std::string blob = spend_with_member(*c, member);
    ASSERT_FALSE(blob.empty());

    // The age is the height of the block that would take the spend less
    // the member's.
    struct case_t
    {
      std::uint64_t age;
      bool accepted;
    };
    // The two sides of the limit: 9 is the last age refused and 10 the first accepted. The ages
    // must rise, since the chain only grows.
    const case_t cases[] = {{1, false}, {9, false}, {10, true}};
    for (const case_t &tc : cases)
    {
      SCOPED_TRACE("age " + std::to_string(tc.age));
      // Mines just the missing blocks. The height starts at member_height + 1, so age 1 needs 0
      // blocks, age 9 then needs 8 and age 10 one more.
      mine(*c, member_height + tc.age - c->height());
      ASSERT_EQ(c->height() - member_height, tc.age);

      // "/get_outs.bin" calls the member unlocked at every age, as a real
      // node does: its flag follows the unlock time, and the age is the
      // wallet's to judge.
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request oreq{};
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response ores{};
      // RingCT outputs are indexed together under amount 0, whatever they are worth.
      oreq.outputs.push_back({0, member});
      ASSERT_TRUE(c->get_outs(oreq, ores));
      ASSERT_EQ(ores.outs.size(), 1u);
      EXPECT_TRUE(ores.outs[0].unlocked);
      EXPECT_EQ(ores.outs[0].height, member_height);

      const std::size_t before = pool_size(*c);
      const auto res = send(*c, blob);
      if (tc.accepted)
      {
        EXPECT_EQ(res.status, "OK") << res.reason;
        EXPECT_EQ(pool_size(*c), before + 1);
        continue;
      }
      EXPECT_EQ(res.status, "Failed");
      EXPECT_TRUE(res.invalid_input);
      // The refusal must be put down to the input alone, not to the ring size, the fee or the
      // sanity checks.
      EXPECT_FALSE(res.low_mixin || res.double_spend || res.fee_too_low || res.sanity_check_failed);
      EXPECT_EQ(res.reason, "Transaction spends at least one output which is too young");
      EXPECT_EQ(pool_size(*c), before);
    }
  }

  TEST_F(relay, text_that_is_not_a_transaction_is_refused)
  {
    auto c = fresh();
    cryptonote::COMMAND_RPC_SEND_RAW_TX::request req{};
    cryptonote::COMMAND_RPC_SEND_RAW_TX::response res{};
    // Each text fails at a different step: "zz" has no hex digits, "abc" has an odd number of
    // them, and "0200" decodes to two bytes that are no whole transaction.
    for (const char *text : {"zz", "abc", "0200", ""})
    {
      SCOPED_TRACE(text);
      req.tx_as_hex = text;
      // Cleared each time, or the status and reason of the text before could satisfy the checks.
      res = {};
      EXPECT_TRUE(c->send_raw_transaction(req, res));
      EXPECT_EQ(res.status, "Failed");
      EXPECT_FALSE(res.reason.empty());
    }
    EXPECT_EQ(pool_size(*c), 0u);
  }
}
}  // namespace relay_test
}
