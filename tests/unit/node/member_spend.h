// A spend of an unspent coinbase coin of the first fixture wallet whose ring
// holds `member` beside the oldest outputs, signed as a wallet signs it, so
// that only the member's age can refuse it. Both chains' relay tests use it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "chain.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "fixture_builder.h"

namespace node_test
{
  // Builds the transaction in three stages: it picks the coin, has the node's get_outs supply the
  // keys and masks of a 16-member ring, then signs with the first wallet's keys and returns the
  // blob. Missing coins or a short reply record a test failure and give an empty string, so
  // callers should check for one.
  inline std::string spend_with_member(test_node::chain &c, const std::vector<test_node::fixture_coin> &coins,
                                       std::uint64_t member, std::uint64_t fee)
  {
    const std::vector<test_node::fixture_wallet> wallets = test_node::fixture_wallets();
    const test_node::fixture_coin *coin = nullptr;
    for (const test_node::fixture_coin &k : coins)
      if (!coin && k.wallet == 0 && k.coinbase && !k.spent)
        coin = &k;
    // A gtest ASSERT needs a void function, so EXPECT records the failure and the return below
    // ends the call.
    EXPECT_NE(coin, nullptr);
    if (!coin)
      return {};
    // The set drops duplicates and keeps indices ascending. With coin 40 and member 90 the loop
    // adds 0 to 13; with member 5 it runs on to 14.
    std::set<std::uint64_t> ring{coin->global_index, member};
    for (std::uint64_t g = 0; ring.size() < 16; ++g)
      ring.insert(g);

    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request req{};
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res{};
    for (std::uint64_t g : ring)
      req.outputs.push_back({0, g});
    EXPECT_TRUE(c.get_outs(req, res));
    EXPECT_EQ(res.outs.size(), ring.size());
    if (res.outs.size() != ring.size())
      return {};
    cryptonote::tx_source_entry src;
    std::size_t k = 0;
    for (std::uint64_t g : ring)
    {
      // The real output is named by its position in the sorted ring, not its global index: coin 40
      // beside member 90 sits at 14.
      if (g == coin->global_index)
        src.real_output = k;
      src.outputs.emplace_back(g, rct::ctkey{rct::pk2rct(res.outs[k].key), res.outs[k].mask});
      ++k;
    }
    src.real_out_tx_key = coin->tx_pub;
    src.real_out_additional_tx_keys = coin->additional_pubs;
    src.real_output_in_tx_index = coin->out_index;
    src.amount = coin->amount;
    src.rct = true;
    src.mask = coin->mask;
    std::vector<cryptonote::tx_source_entry> sources{src};

    const std::uint64_t paid = 1000000000000ull;
    std::vector<cryptonote::tx_destination_entry> dests(2);
    dests[0].amount = paid;
    dests[0].addr = wallets[1].address({0, 0});
    // Change takes the remainder, leaving exactly `fee` unassigned; the coin must cover `paid`
    // plus `fee`, as the amounts are unsigned.
    dests[1].amount = coin->amount - paid - fee;
    dests[1].addr = wallets[0].address({0, 0});
    crypto::public_key tx_pub;
    crypto::secret_key tx_key;
    crypto::generate_keys(tx_pub, tx_key);
    cryptonote::transaction tx;
    EXPECT_TRUE(cryptonote::construct_tx_with_tx_key(wallets[0].account.get_keys(), wallets[0].subaddresses, sources,
                                                     dests, dests[1].addr, {}, tx, tx_key, {}, true,
                                                     rct::RCTConfig{3, 4}, false, true));
    return cryptonote::tx_to_blob(tx);
  }
}
