// The checks built transactions pass before they leave the wallet: every
// destination sees its amount (less its fee share) through a payment proof,
// change comes back to the wallet; and the payment id a built transaction
// carries, decrypted where it is short.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_proofs_test_support.h"

namespace wallet2_pending_checks_test
{
namespace
{
  using proofs_test::error_of;
  using tx_test::destination;

  // A pending transaction of `sender` paying `paid`, with `change` back to
  // its main address, at `fee`.
  tools::wallet2::pending_tx pending(const tx_test::wallet &sender,
                                     const std::vector<cryptonote::tx_destination_entry> &paid, uint64_t change,
                                     uint64_t fee)
  {
    // The outputs and the recorded destinations part ways here: the change is built into the
    // transaction but is not listed in `dests`. Without change no output is made, yet `change_dts`
    // still names the sender with an amount of 0.
    std::vector<cryptonote::tx_destination_entry> outs = paid;
    if (change)
      outs.push_back(destination(change, sender.address()));
    const proofs_test::built_tx b = proofs_test::build_tx(sender, outs, false, fee);
    tools::wallet2::pending_tx ptx;
    ptx.tx = b.tx;
    ptx.fee = fee;
    ptx.tx_key = b.tx_key;
    ptx.additional_tx_keys = b.additional_tx_keys;
    ptx.dests = paid;
    ptx.change_dts = destination(change, sender.address());
    return ptx;
  }

  // The exact refusal text, with the address in its testnet form and both amounts as printed
  // money, so a failing case shows which address fell short and by how much.
  std::string total_text(const cryptonote::account_public_address &a, uint64_t received, uint64_t required)
  {
    return "Total received by " + cryptonote::get_account_address_as_str(cryptonote::TESTNET, false, a) + ": " +
           cryptonote::print_money(received) + ", expected " + cryptonote::print_money(required);
  }
}

// What an address is due is summed over its destinations, and what it receives is summed over the
// transactions; an address short of its sum is named. Two destinations of 1000 and 501 to A need
// 1501, and two transactions paying 600 and 400 cover 1000.
TEST(wallet2_pending_checks, sanity_check_wants_every_address_paid_less_its_fee_share)
{
  tx_test::wallet sender, a, b;
  const std::unique_ptr<tools::wallet2> w = proofs_test::wallet_of(sender);
  const cryptonote::account_public_address A = a.address(), B = b.address();
  const std::vector<cryptonote::tx_destination_entry> to_a = {destination(1000, A)};
  const std::vector<cryptonote::tx_destination_entry> to_a_b = {destination(1000, A), destination(2000, B)};

  // The change address is swapped after building, so the transaction itself pays nothing to it.
  // That is enough for the refusal at an amount of 5, whereas at an amount of 0 the address is not
  // held against it.
  tools::wallet2::pending_tx foreign_change = pending(sender, {destination(1000, A)}, 0, 10);
  foreign_change.change_dts = destination(5, proofs_test::random_address());
  tools::wallet2::pending_tx foreign_zero_change = pending(sender, {destination(1000, A)}, 0, 10);
  foreign_zero_change.change_dts = destination(0, proofs_test::random_address());

  struct case_t
  {
    const char *what;
    std::vector<tools::wallet2::pending_tx> ptxs;
    std::vector<cryptonote::tx_destination_entry> dsts;
    // Positions in `dsts` that bear the fee. Each may fall short by the fee divided by their
    // number, plus one for rounding. With fee 10 and one position that is 11, so 1000 may arrive
    // as 989; with two it is 6, so 994 and 1994 will do. Of a destination of 3 a share of 11
    // leaves 0, and A need not be paid at all.
    std::set<uint32_t> subtract_fee_from;
    std::string error; // empty: passes
  } cases[] = {
      {"fee 10 from A: 989 is enough", {pending(sender, {destination(989, A)}, 300, 10)}, to_a, {0}, ""},
      {"fee 10 from A: 988 is not", {pending(sender, {destination(988, A)}, 300, 10)}, to_a, {0}, total_text(A, 988, 989)},
      {"no fee share: 1000 wanted", {pending(sender, {destination(999, A)}, 0, 10)}, to_a, {}, total_text(A, 999, 1000)},
      {"fee 10 from A and B: 6 each", {pending(sender, {destination(994, A), destination(1994, B)}, 0, 10)}, to_a_b, {0, 1}, ""},
      {"fee 10 from A and B: A short by one", {pending(sender, {destination(993, A), destination(1994, B)}, 0, 10)}, to_a_b, {0, 1}, total_text(A, 993, 994)},
      {"a share above the amount leaves 0 to pay", {pending(sender, {destination(1000, B)}, 0, 10)}, {destination(3, A), destination(1000, B)}, {0}, ""},
      {"two destinations to one address add up", {pending(sender, {destination(1500, A)}, 0, 10)}, {destination(1000, A), destination(501, A)}, {}, total_text(A, 1500, 1501)},
      {"swapped destinations", {pending(sender, {destination(2000, A), destination(1000, B)}, 0, 10)}, to_a_b, {}, total_text(B, 1000, 2000)},
      {"two transactions cover one address", {pending(sender, {destination(600, A)}, 0, 10), pending(sender, {destination(400, A)}, 0, 10)}, to_a, {}, ""},
      {"fee subtraction over two transactions", {pending(sender, {destination(600, A)}, 0, 10), pending(sender, {destination(400, A)}, 0, 10)}, to_a, {0}, "feature subtractfeefrom not supported for split transactions"},
      {"change to a foreign address", {foreign_change}, to_a, {}, "Change address is not ours"},
      {"zero change to a foreign address", {foreign_zero_change}, to_a, {}, ""},
      {"no transactions", {}, to_a, {}, "No transactions"},
  };
  for (const case_t &c : cases)
  {
    // Stays false when the check throws, so a passing case needs both a return of true and no
    // exception.
    bool passed = false;
    const std::string error = error_of([&] { passed = w->sanity_check(c.ptxs, c.dsts, c.subtract_fee_from); });
    // `error_of` answers "(no error)" when nothing was thrown, so an empty `error` in a case is
    // mapped to that text.
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.what;
    EXPECT_EQ(passed, c.error.empty()) << c.what;
  }

  // Change that does not come back in full fails like any short payment.
  tools::wallet2::pending_tx short_change = pending(sender, {destination(1000, A)}, 300, 10);
  // The transaction returns 300; claiming 301 makes the sender's own address one short, and it is
  // named in the refusal like a payee's.
  short_change.change_dts.amount = 301;
  EXPECT_EQ(error_of([&] { w->sanity_check({short_change}, to_a, {}); }),
            total_text(sender.address(), 300, 301));
}

TEST(wallet2_pending_checks, get_payment_id_reads_the_first_nonce_and_decrypts_a_short_one)
{
  tx_test::wallet sender, a;
  const std::unique_ptr<tools::wallet2> w = proofs_test::wallet_of(sender);

  const crypto::hash8 short_id = {{1, 2, 3, 4, 5, 6, 7, 8}};
  crypto::hash long_id;
  for (size_t i = 0; i < sizeof(long_id.data); ++i)
    long_id.data[i] = static_cast<unsigned char>(0xa0 + i);

  // The builder encrypts a short id to its one recipient.
  const auto with_nonce = [&](const cryptonote::blobdata &nonce) {
    std::vector<uint8_t> extra;
    if (!nonce.empty())
    {
      EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(extra, nonce));
    }
    // The input holds 1010 for the one payment of 1000, which leaves 10 for the fee and no change
    // output.
    std::vector<cryptonote::tx_source_entry> sources = {tx_test::make_source(sender, 1010, 11, 2, 500)};
    std::vector<cryptonote::tx_destination_entry> dsts = {destination(1000, a.address())};
    tools::wallet2::pending_tx ptx;
    // The key is chosen here and given to the builder, because the wallet later needs that same
    // key from `ptx` to decrypt a short id.
    ptx.tx_key = proofs_test::random_secret();
    EXPECT_TRUE(cryptonote::construct_tx_with_tx_key(sender.keys(), sender.subaddresses, sources, dsts,
                                                     sender.address(), extra, ptx.tx, ptx.tx_key, {}, true,
                                                     rct::RCTConfig{2, 4}, false, true));
    // The recipient's public view key is taken from here for decrypting, so the list must be
    // filled for a short id to be readable.
    ptx.dests = dsts;
    return ptx;
  };
  cryptonote::blobdata short_nonce, long_nonce;
  cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(short_nonce, short_id);
  cryptonote::set_payment_id_to_tx_extra_nonce(long_nonce, long_id);
  const tools::wallet2::pending_tx short_ptx = with_nonce(short_nonce);
  crypto::hash8 on_chain;
  cryptonote::tx_extra_nonce nonce_field;
  std::vector<cryptonote::tx_extra_field> fields;
  cryptonote::parse_tx_extra(short_ptx.tx.extra, fields);
  // Asserted, since `on_chain` would otherwise be compared without having been read.
  ASSERT_TRUE(cryptonote::find_tx_extra_field_by_type(fields, nonce_field));
  ASSERT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(nonce_field.nonce, on_chain));
  EXPECT_NE(on_chain, short_id) << "the id travels encrypted";
  // Keeps the transaction and its key and loses the recipient, which alone makes the id
  // unreadable: the result is the null hash and a warning.
  tools::wallet2::pending_tx no_dests = short_ptx;
  no_dests.dests.clear();

  // Starting from the null hash supplies the 24 zeros after the 8 bytes of the id.
  crypto::hash short_expected = crypto::null_hash;
  memcpy(short_expected.data, short_id.data, sizeof(short_id.data));
  const std::string warning = "Encrypted payment id found, but no destinations public key, cannot decrypt";
  struct case_t
  {
    const char *what;
    tools::wallet2::pending_tx ptx;
    crypto::hash expected;
    bool warned;
  } cases[] = {
      {"short id: 8 bytes and 24 zeros", short_ptx, short_expected, false},
      {"short id without destinations", no_dests, crypto::null_hash, true},
      {"32-byte id as it stands", with_nonce(long_nonce), long_id, false},
      {"no nonce", with_nonce({}), crypto::null_hash, false},
  };
  for (const case_t &c : cases)
  {
    // Made anew in each round, so a warning is counted for the case that caused it and not for a
    // later one.
    common_test::log_records logs("wallet.wallet2:WARNING", {"wallet.wallet2"});
    EXPECT_EQ(w->get_payment_id(c.ptx), c.expected) << c.what;
    const std::vector<std::string> seen = logs.messages("wallet.wallet2");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), warning), c.warned ? 1 : 0) << c.what;
  }
}

TEST(wallet2_pending_checks, sanity_check_pending_tx_refuses_a_resolver_beside_imported_key_images)
{
  tx_test::wallet sender, a;
  const std::unique_ptr<tools::wallet2> w = proofs_test::wallet_of(sender);
  const tools::wallet2::pending_tx ptx = pending(sender, {destination(1000, a.address())}, 0, 10);
  // Its result does not matter: that a resolver is given at all is what is refused.
  const std::function<const crypto::key_image(uint64_t)> resolver = [](uint64_t) { return crypto::key_image{}; };
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  EXPECT_EQ(error_of([&] { w->sanity_check_pending_tx(ptx, false, true, resolver, false); }),
            "sanity_check_pending_tx (wallet2): expected imported key images but a ki resolver was provided");
}

}  // namespace wallet2_pending_checks_test
