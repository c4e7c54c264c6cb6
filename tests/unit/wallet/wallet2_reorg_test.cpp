// A transaction of the wallet that a shorter chain puts back in the pool,
// against the node core: after the node pops its block and mines others
// without it, the wallet that lived through all of it shows what a wallet
// restored on the final chain shows, and again once the transaction is
// mined a second time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"

namespace wallet2_reorg_test
{
namespace
{
  using test_node::control_rpc::mine_params;
  using test_node::control_rpc::pool_tx_params;
  using wallet_node_test::control_client;

  std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // A payment id as the transfer listings print it: the short form when
  // only its first 8 bytes are set.
  std::string listed_payment_id(const crypto::hash &payment_id)
  {
    std::string text = hex(payment_id);
    if (text.find_first_not_of('0', 16) == std::string::npos)
      text.resize(16);
    return text;
  }

  // What the shell's "balance", "show_transfers pending out" and
  // "incoming_transfers" show of a wallet, one line each, without the times
  // (a pending record carries the time its wallet made it) and without the
  // destinations (only the wallet that sent a transfer knows them).
  std::vector<std::string> shown(tools::wallet2 &w)
  {
    std::vector<std::string> lines;
    lines.push_back("balance " + cryptonote::print_money(w.balance_all(false)) + ", unlocked " +
                    cryptonote::print_money(w.unlocked_balance_all(false)));

    // The records sit in hash maps: their lines are sorted, the owned
    // outputs' lines keep the order of the chain.
    std::vector<std::string> records;
    std::list<std::pair<crypto::hash, tools::wallet2::unconfirmed_transfer_details>> pending;
    w.get_unconfirmed_payments_out(pending);
    for (const auto &p : pending)
    {
      const tools::wallet2::unconfirmed_transfer_details &u = p.second;
      const uint64_t fee = u.m_amount_in - u.m_amount_out;
      const bool failed = u.m_state == tools::wallet2::unconfirmed_transfer_details::failed;
      records.push_back(std::string(failed ? "failed " : "pending ") + hex(p.first) + " amount " +
                        cryptonote::print_money(u.m_amount_in - u.m_change - fee) + " fee " +
                        cryptonote::print_money(fee) + " id " + listed_payment_id(u.m_payment_id));
    }

    std::list<std::pair<crypto::hash, tools::wallet2::confirmed_transfer_details>> out;
    w.get_payments_out(out, 0);
    for (const auto &p : out)
    {
      const tools::wallet2::confirmed_transfer_details &c = p.second;
      const uint64_t change = c.m_change == static_cast<uint64_t>(-1) ? 0 : c.m_change;
      const uint64_t fee = c.m_amount_in - c.m_amount_out;
      records.push_back("out " + std::to_string(c.m_block_height) + " " + hex(p.first) + " amount " +
                        cryptonote::print_money(c.m_amount_in - change - fee) + " fee " +
                        cryptonote::print_money(fee) + " id " + listed_payment_id(c.m_payment_id));
    }

    std::sort(records.begin(), records.end());
    lines.insert(lines.end(), records.begin(), records.end());

    for (const tools::wallet2::transfer_details &td : w.m_transfers)
      lines.push_back("in " + cryptonote::print_money(td.amount()) + (td.m_spent ? " T " : " F ") +
                      (w.frozen(td) ? "frozen" : w.is_transfer_unlocked(td) ? "unlocked" : "locked") + " " +
                      std::to_string(td.m_global_output_index) + " " + hex(td.m_txid) + " " +
                      std::to_string(td.m_subaddr_index.major) + "/" + std::to_string(td.m_subaddr_index.minor));
    return lines;
  }

  // The lines of `a` that `b` lacks: what a failure names instead of two
  // listings of a hundred lines each.
  std::string lacking(const std::vector<std::string> &a, const std::vector<std::string> &b)
  {
    std::multiset<std::string> rest(b.begin(), b.end());
    std::string out;
    for (const std::string &line : a)
    {
      const auto it = rest.find(line);
      if (it == rest.end())
        out += "\n  " + line;
      else
        rest.erase(it);
    }
    return out;
  }

  void expect_shown_alike(tools::wallet2 &w, tools::wallet2 &restored)
  {
    const std::vector<std::string> a = shown(w), b = shown(restored);
    EXPECT_TRUE(a == b) << "only in the wallet:" << lacking(a, b) << "\nonly in the restored one:" << lacking(b, a);
  }

  std::string stranger_address()
  {
    cryptonote::account_base other;
    other.generate();
    return wallet_node_test::address_text(other.get_keys().m_account_address);
  }

  void mine(control_client &c, uint64_t count, bool include_pool)
  {
    mine_params p;
    p.count = count;
    p.address = stranger_address();
    p.include_pool = include_pool;
    c.call("mine", p);
  }

  crypto::hash fixture_pool_tx()
  {
    const test_node::fixture_manifest m = wallet_node_test::load_fixture_manifest();
    crypto::hash h{};
    if (m.pool_txids.size() != 1 ||
        !larch::from_hex::to_buffer(larch::as_mut_byte_span(h), larch::strspan<char>(m.pool_txids[0])))
      throw std::runtime_error("the fixture's pool does not hold one transaction");
    return h;
  }

  // alice sends 1.5 to bob under an unencrypted payment id, which every
  // wallet of hers can read back from the transaction.
  const crypto::hash sent_payment_id = crypto::cn_fast_hash("reorganised payment", 19);
  constexpr uint64_t sent_amount = 1500000000000ull;

  crypto::hash send_to_bob(tools::wallet2 &alice)
  {
    const std::unique_ptr<tools::wallet2> bob =
        wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("bob"));
    cryptonote::tx_destination_entry d;
    d.amount = sent_amount;
    d.addr = bob->get_account().get_keys().m_account_address;
    std::string nonce;
    cryptonote::set_payment_id_to_tx_extra_nonce(nonce, sent_payment_id);
    std::vector<uint8_t> extra;
    if (!cryptonote::add_extra_nonce_to_tx_extra(extra, nonce))
      throw std::runtime_error("the payment id does not fit the extra");
    std::vector<tools::wallet2::pending_tx> ptx = alice.create_transactions_2({d}, 15, 0, extra, 0, {});
    if (ptx.size() != 1)
      throw std::runtime_error("the transfer took more than one transaction");
    alice.commit_tx(ptx);
    return cryptonote::get_transaction_hash(ptx[0].tx);
  }
}

struct put_back_case
{
  const char *name;
  bool sent_by_alice;
};

void PrintTo(const put_back_case &c, std::ostream *os) { *os << c.name; }

const put_back_case put_back_cases[] = {{"scanned_in_the_pool_before_it_was_mined", false},
                                        {"sent_and_scanned_after_its_block_was_popped", true}};

class wallet2_reorg_put_back : public testing::TestWithParam<put_back_case>
{
};

// Two transactions of alice's go through the same steps: mined, their block
// popped (a refresh sees the shorter chain), a block mined without them. They
// differ in when the wallet looked at the pool:
// - the fixture's pool spend was scanned in the pool at alice's first
//   refresh, before it was mined; the reorganisation forgets its block, and
//   the wallet must scan it in the pool again, where it spends her output;
// - a transfer alice sent was never scanned in the pool (its record was
//   hers); after the pop her wallet, still at the old top, scans it there
//   with its change output already held from the popped block, and its
//   pending record must still have the change, destinations and payment id
//   the sent record had; while the popped block is held, its outputs are
//   counted already, and the balance stays what it was before the pop.
// The pool is looked at with the first block pull of a refresh, before the
// blocks that bring the reorganisation: the refresh that detaches the block
// looks again, so that it alone shows what a fresh restore shows.
TEST_P(wallet2_reorg_put_back, transaction_back_in_the_pool_shows_as_on_a_fresh_restore)
{
  const put_back_case &c = GetParam();
  wallet_node_test::fixture_node f;
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  crypto::hash txid = fixture_pool_tx();
  ASSERT_EQ(alice->m_unconfirmed_txs.count(txid), 1u);
  if (c.sent_by_alice)
  {
    // The fixture's spend waits in the pool throughout.
    f.client.call("hold_tx", pool_tx_params{hex(txid)});
    txid = send_to_bob(*alice);
  }

  const uint64_t split = f.client.height();
  mine(f.client, 1, true);
  alice->refresh(true);
  ASSERT_EQ(alice->m_confirmed_txs.count(txid), 1u);
  ASSERT_EQ(alice->m_unconfirmed_txs.count(txid), 0u);
  const std::string balance_before_pop = cryptonote::print_money(alice->balance_all(false));
  f.client.pop(1);
  alice->refresh(true);
  ASSERT_EQ(alice->m_confirmed_txs.count(txid), 1u);
  if (c.sent_by_alice)
  {
    ASSERT_EQ(alice->m_unconfirmed_txs.count(txid), 1u) << "the pool scan did not find the transfer";
  }
  EXPECT_EQ(balance_before_pop, cryptonote::print_money(alice->balance_all(false)));
  mine(f.client, 1, false);
  ASSERT_NE(f.client.block_id(split), alice->m_blockchain[split]);
  alice->refresh(true);

  std::unique_ptr<tools::wallet2> restored = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  ASSERT_EQ(restored->m_unconfirmed_txs.count(txid), 1u);
  expect_shown_alike(*alice, *restored);
  if (c.sent_by_alice)
  {
    ASSERT_EQ(alice->m_unconfirmed_txs.count(txid), 1u);
    const tools::wallet2::unconfirmed_transfer_details &u = alice->m_unconfirmed_txs.at(txid);
    ASSERT_EQ(u.m_dests.size(), 1u);
    EXPECT_EQ(u.m_dests[0].amount, sent_amount);
    EXPECT_EQ(u.m_payment_id, sent_payment_id);
  }

  // Mined again, on the final chain: the wallet restored before, which
  // first saw the transaction in the pool, and alice's show what a wallet
  // restored now shows.
  mine(f.client, 1, true);
  alice->refresh(true);
  restored->refresh(true);
  std::unique_ptr<tools::wallet2> restored_now = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  ASSERT_EQ(alice->m_confirmed_txs.count(txid), 1u);
  EXPECT_EQ(alice->m_confirmed_txs.at(txid).m_block_height, split + 1);
  expect_shown_alike(*alice, *restored_now);
  expect_shown_alike(*restored, *restored_now);
}

INSTANTIATE_TEST_SUITE_P(on_the_core, wallet2_reorg_put_back, testing::ValuesIn(put_back_cases),
                         [](const testing::TestParamInfo<put_back_case> &i) { return std::string(i.param.name); });

// A transfer of alice's mined again in another block, which her wallet sees
// in one refresh: the reorganisation detaches the sent record, the refresh
// finds the transaction again, and the record keeps what only the sender
// knew (destinations, payment id) and the amounts it had.
TEST(wallet2_reorg, a_sent_transfer_mined_again_elsewhere_keeps_what_the_sender_knew)
{
  wallet_node_test::fixture_node f;
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  const crypto::hash txid = send_to_bob(*alice);
  const uint64_t split = f.client.height();
  mine(f.client, 1, true);
  alice->refresh(true);
  ASSERT_EQ(alice->m_confirmed_txs.count(txid), 1u);
  const tools::wallet2::confirmed_transfer_details sent = alice->m_confirmed_txs.at(txid);
  ASSERT_EQ(sent.m_dests.size(), 1u);
  f.client.pop(1);
  mine(f.client, 2, true);
  ASSERT_NE(f.client.block_id(split), alice->m_blockchain[split]);
  alice->refresh(true);

  ASSERT_EQ(alice->m_blockchain[split], f.client.block_id(split));
  ASSERT_EQ(alice->m_confirmed_txs.count(txid), 1u);
  EXPECT_EQ(alice->m_unconfirmed_txs.count(txid), 0u);
  const tools::wallet2::confirmed_transfer_details &again = alice->m_confirmed_txs.at(txid);
  EXPECT_EQ(again.m_block_height, split);
  EXPECT_EQ(again.m_dests.size(), 1u);
  if (again.m_dests.size() == 1)
  {
    EXPECT_EQ(again.m_dests[0].amount, sent_amount);
    EXPECT_EQ(again.m_dests[0].addr, sent.m_dests[0].addr);
  }
  EXPECT_EQ(again.m_payment_id, sent_payment_id);
  EXPECT_EQ(again.m_amount_in, sent.m_amount_in);
  EXPECT_EQ(again.m_amount_out, sent.m_amount_out);
  EXPECT_EQ(again.m_change, sent.m_change);
}

}  // namespace wallet2_reorg_test
