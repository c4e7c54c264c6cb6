/*
 * Checks two small predicates: whether a transaction is a miner transaction, and whether two
 * account addresses are equal. Both tests run a table of named cases, and the name is printed when
 * one fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_basic.h"

namespace
{
namespace chain_predicates_test
{
namespace
{
  cryptonote::txin_to_key key_input()
  {
    cryptonote::txin_to_key in;
    in.amount = 0;
    in.key_offsets = {1, 2};
    return in;
  }

  // The spend key gets bytes 1 to 32 and the view key 0x80 to 0x9f, so the two differ at every
  // position and swapping them yields another address.
  cryptonote::account_public_address sample_address()
  {
    cryptonote::account_public_address a;
    for (size_t i = 0; i < sizeof(a.m_spend_public_key.data); ++i)
    {
      a.m_spend_public_key.data[i] = static_cast<char>(i + 1);
      a.m_view_public_key.data[i] = static_cast<char>(0x80 + i);
    }
    return a;
  }
}

// Both the number and the type of the inputs count: a generator in first place is not enough if
// another input follows.
TEST(chain_predicates, only_a_lone_generator_input_makes_a_miner_transaction)
{
  const cryptonote::txin_gen gen{7};
  struct case_t
  {
    const char *name;
    std::vector<cryptonote::txin_v> inputs;
    bool coinbase;
  };
  const case_t cases[] = {
    {"one generator input", {gen}, true},
    {"one key input", {key_input()}, false},
    {"generator first of two", {gen, key_input()}, false},
    {"two generators", {gen, gen}, false},
    {"no inputs", {}, false},
  };
  for (const case_t &c : cases)
  {
    cryptonote::transaction tx;
    tx.vin = c.inputs;
    EXPECT_EQ(c.coinbase, cryptonote::is_coinbase(tx)) << c.name;
  }
}

TEST(chain_predicates, addresses_are_equal_only_when_both_keys_match_byte_for_byte)
{
  const cryptonote::account_public_address base = sample_address();
  struct case_t
  {
    const char *name;
    std::function<void(cryptonote::account_public_address &)> change;
    bool equal;
  };
  // Single flipped bits at the far end of one key and the very start of the other show that the
  // comparison covers both keys up to their edges.
  const case_t cases[] = {
    {"a copy", [](cryptonote::account_public_address &) {}, true},
    {"last byte of the view key", [](cryptonote::account_public_address &a) { a.m_view_public_key.data[31] ^= 1; },
     false},
    {"first byte of the spend key", [](cryptonote::account_public_address &a) { a.m_spend_public_key.data[0] ^= 0x80; },
     false},
    {"keys swapped",
     [](cryptonote::account_public_address &a) { std::swap(a.m_spend_public_key, a.m_view_public_key); }, false},
  };
  for (const case_t &c : cases)
  {
    cryptonote::account_public_address other = base;
    c.change(other);
    EXPECT_EQ(c.equal, base == other) << c.name;
    EXPECT_EQ(c.equal, other == base) << c.name;
  }
}
}  // namespace chain_predicates_test
}
