// Cold signing against the loopback test node: the refusals of devices that
// cannot sign sets, a test device that signs them with the account's keys,
// the strings it hands back, and what it is told of the chain.
#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>

#include "../common/log_records.h"
#include "../device/cold_test_device.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "device/device_default.hpp"
#include "error_text.h"
#include "hex.h"
#include "net/jsonrpc_structs.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_cold_sign.h"
#include "wallet/wallet_errors.h"
#include "wallet2_proof_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_cold_device_test
{
namespace
{
  using wallet_test::error_text;
  // Runs cold signing from wallet to device and back against a real test node process. The wallet
  // hands an unsigned set to signing_device, which records what it was told, rebuilds each
  // transaction with the account's keys and returns one string per transaction; the tests then
  // import those strings, recover a key from one and commit the result. The device has to be set
  // on the account before signing, and the default one put back afterwards. Later tests vary the
  // node's fork and its replies to check what the wallet learns of the hard fork.
  constexpr size_t fake_outs = 15;

  // Signs each transaction again from its construction data with the
  // account's keys, and hands back the string the cold test device makes.
  class signing_device : public device_test::cold_test_device, public hw::device_cold_signer
  {
  public:
    // Only a reference to the wallet is kept, so the wallet has to outlive the device.
    explicit signing_device(const tools::wallet2 &w) : cold_test_device(crypto::secret_key(), true), m_wallet(w) {}

    bool has_tx_cold_sign() const override { return true; }

    void sign_transactions(const hw::device_cold::cold_sign_wallet_hooks &hooks, const hw::cold_unsigned_tx_set &unsigned_txs,
                           hw::cold_signed_tx_set &signed_txs, hw::cold_sign_aux_data &aux_data) override
    {
      // The inputs are recorded before any signing, so a test can inspect them even for an empty
      // set.
      ++signs;
      seen = unsigned_txs.txs;
      bulletproof_version = aux_data.bulletproof_version;
      hard_fork = aux_data.hard_fork;
      recipients = aux_data.recipients.size();
      // The tuple holds an offset, a total count and the exported transfers, in that order; the
      // test below reads the first two.
      const auto &transfers = std::get<2>(unsigned_txs.txs.transfers);
      if (!transfers.empty())
        first_tx_pub_key = hooks.get_tx_pub_key_from_received_outs(0);
      const cryptonote::account_keys &keys = m_wallet.m_account.get_keys();
      for (const tools::wallet2::tx_construction_data &cd : unsigned_txs.txs.txes)
      {
        tools::wallet2::pending_tx ptx;
        // Working copies go to the builder, so whatever it does to them, the sums below still read
        // the originals in cd.
        std::vector<cryptonote::tx_source_entry> sources = cd.sources;
        std::vector<cryptonote::tx_destination_entry> dsts = cd.splitted_dsts;
        // The builder fills in ptx.tx_key itself, so the result is a transaction of its own and
        // not the wallet's draft. Tests must therefore take transaction ids from the signed set.
        if (!cryptonote::construct_tx_with_new_tx_key(keys, m_wallet.m_subaddresses, sources, dsts,
                                                      cd.change_dts.addr, cd.extra, ptx.tx, ptx.tx_key,
                                                      ptx.additional_tx_keys, cd.use_rct, cd.rct_config,
                                                      cd.use_view_tags))
          throw std::runtime_error("the test device cannot build the transaction");
        uint64_t in = 0, out = 0;
        for (const auto &s : cd.sources)
          in += s.amount;
        for (const auto &d : cd.splitted_dsts)
          out += d.amount;
        // The split destinations include the change, so what is left of the inputs is the fee:
        // inputs of 10 with outputs of 7 and 2 leave 1.
        ptx.fee = in - out;
        ptx.change_dts = cd.change_dts;
        ptx.selected_transfers = cd.selected_transfers;
        // Each key image is written as hex in angle brackets with a space after it, the last one
        // included. boost::get throws if an input is of another type.
        for (const cryptonote::txin_v &vin : ptx.tx.vin)
          ptx.key_images += "<" + larch::to_hex::string(larch::as_byte_span(boost::get<cryptonote::txin_to_key>(vin).k_image)) + "> ";
        ptx.dests = cd.dests;
        ptx.construction_data = cd;
        // The main transaction key comes first and the additional ones follow in their own order.
        std::vector<crypto::secret_key> tx_keys{ptx.tx_key};
        tx_keys.insert(tx_keys.end(), ptx.additional_tx_keys.begin(), ptx.additional_tx_keys.end());
        // One string is pushed for each transaction, in step with signed_txs.txs.ptx. That shared
        // order is all that ties a string to its transaction when the wallet imports them.
        aux_data.device_aux.push_back(make_aux(tx_keys, keys.m_view_secret_key,
                                               cryptonote::get_transaction_prefix_hash(ptx.tx), true));
        signed_txs.txs.ptx.push_back(ptx);
      }
      // One key image goes back for each exported transfer, spent here or not, in the order they
      // were exported.
      for (const auto &td : transfers)
        signed_txs.txs.key_images.push_back(td.m_key_image);
    }

    unsigned signs = 0;
    tools::wallet2::unsigned_tx_set seen;
    // Both optionals stay empty until the device is called, so a value that never arrived differs
    // from one that arrived as 0.
    boost::optional<int> bulletproof_version;
    boost::optional<uint8_t> hard_fork;
    size_t recipients = 0;
    crypto::public_key first_tx_pub_key{};

  private:
    const tools::wallet2 &m_wallet;
  };

  // Claims to sign sets but offers no interface for it.
  struct claiming_device : hw::core::device_default
  {
    // The answer is yes, but the type does not derive from hw::device_cold_signer, so the wallet
    // cannot rely on this flag alone.
    bool has_tx_cold_sign() const override { return true; }
  };
}

TEST(wallet2_cold_device, only_a_device_with_the_interface_signs_and_its_strings_are_kept_per_transaction)
{
  proof_test::node_rig r;
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(r.node, "alice");
  std::unique_ptr<tools::wallet2> bob = wallet_node_test::synced_fixture_wallet(r.node, "bob");

  // A sweep to an integrated address: its id goes to the device in the clear.
  const crypto::hash8 pid{{9, 8, 7, 6, 5, 4, 3, 2}};
  cryptonote::blobdata pid_nonce;
  cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(pid_nonce, pid);
  std::vector<uint8_t> extra;
  // The same extra field goes into both sweeps below, so each transaction carries the payment id.
  ASSERT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(extra, pid_nonce));
  std::vector<size_t> two;
  // Picks the first two outputs of account 0 that are unspent, unlocked and worth at least a
  // hundredth of a coin.
  for (size_t i = 0; i < alice->m_transfers.size() && two.size() < 2; ++i)
  {
    const auto &td = alice->m_transfers[i];
    if (!td.m_spent && td.m_subaddr_index.major == 0 && td.amount() >= proof_test::coin / 100 &&
        alice->is_transfer_unlocked(td))
      two.push_back(i);
  }
  ASSERT_EQ(2u, two.size());
  std::vector<tools::wallet2::pending_tx> ptxs;
  for (size_t i : two)
  {
    // Sweeping one chosen output at a time yields two separate transactions, which the later
    // checks of order and pairing need.
    auto one = alice->create_transactions_from(bob->get_address(), false, 1, {i}, {}, fake_outs, 0, extra);
    ASSERT_EQ(1u, one.size());
    ptxs.push_back(one[0]);
  }
  // One recipient entry serves both transactions, which is why the device reports a count of 1.
  std::vector<cryptonote::address_parse_info> recipients(1);
  recipients[0].address = bob->get_address();
  recipients[0].has_payment_id = true;
  recipients[0].payment_id = pid;

  tools::wallet2::signed_tx_set signed_set;
  std::vector<std::string> aux;
  // The software device passes the checks, then refuses.
  EXPECT_EQ("Device does not support cold sign protocol",
            error_text([&] { alice->cold_sign_tx(ptxs, signed_set, recipients, aux); }));
  // The checks come first.
  {
    // The same transaction twice spends the same output twice. The software device would refuse
    // any set, so a different message shows that the consistency check ran before the device was
    // asked.
    std::vector<tools::wallet2::pending_tx> twice{ptxs[0], ptxs[0]};
    const std::string refusal = error_text([&] { alice->cold_sign_tx(twice, signed_set, recipients, aux); });
    EXPECT_NE("Device does not support cold sign protocol", refusal);
    EXPECT_NE(std::string::npos, refusal.find("check_consistent_ins_outs")) << refusal;
  }
  claiming_device claimer;
  alice->m_account.set_device(claimer);
  EXPECT_EQ("Device does not implement cold signing interface",
            error_text([&] { alice->cold_sign_tx(ptxs, signed_set, recipients, aux); }));

  signing_device dev(*alice);
  alice->m_account.set_device(dev);
  alice->cold_sign_tx(ptxs, signed_set, recipients, aux);
  // Calls from here on should go to the software device again, not to the test device.
  alice->m_account.set_device(hw::get_device("default"));
  ASSERT_EQ(1u, dev.signs);
  ASSERT_EQ(2u, signed_set.ptx.size());
  ASSERT_EQ(2u, aux.size());
  // The fixture node runs fork 16, so this pair agrees with the first row of the table in the next
  // test.
  EXPECT_EQ(boost::optional<int>(4), dev.bulletproof_version);
  EXPECT_EQ(boost::optional<uint8_t>(16), dev.hard_fork);
  EXPECT_EQ(1u, dev.recipients);
  // The count equals all the wallet's transfers and the offset is 0, so the device was sent the
  // complete list.
  EXPECT_EQ(alice->m_transfers.size(), std::get<1>(dev.seen.transfers));
  EXPECT_EQ(0u, std::get<0>(dev.seen.transfers));
  EXPECT_EQ(alice->get_tx_pub_key_from_received_outs(alice->m_transfers[0]), dev.first_tx_pub_key);
  // The id in the clear leads the nonces; the fee proof follows it.
  ASSERT_EQ(2u, dev.seen.txes.size());
  // The extra field is read from the construction data the device received, so this checks what
  // the wallet sent and not what the device built.
  std::vector<cryptonote::tx_extra_field> fields;
  ASSERT_TRUE(cryptonote::parse_tx_extra(dev.seen.txes[0].extra, fields));
  std::vector<std::string> nonces;
  for (const auto &f : fields)
    if (const auto *n = boost::get<cryptonote::tx_extra_nonce>(&f))
      nonces.push_back(n->nonce);
  ASSERT_EQ(2u, nonces.size());
  EXPECT_EQ(pid_nonce, nonces[0]);
  // The cast matters where char is signed: the byte 0xd6 would then be negative and never equal
  // the int 0xd6.
  EXPECT_EQ(0xd6, static_cast<uint8_t>(nonces[1][0]));

  // One string per transaction id; a second import keeps the second.
  alice->cold_tx_aux_import(signed_set.ptx, aux);
  const crypto::hash id0 = cryptonote::get_transaction_hash(signed_set.ptx[0].tx);
  const crypto::hash id1 = cryptonote::get_transaction_hash(signed_set.ptx[1].tx);
  EXPECT_EQ(aux[0], alice->m_tx_device.at(id0));
  EXPECT_EQ(aux[1], alice->m_tx_device.at(id1));
  alice->cold_tx_aux_import(signed_set.ptx, {"second 0", "second 1"});
  EXPECT_EQ("second 0", alice->m_tx_device.at(id0));
  // Still two entries, so the second import overwrote the strings and added none.
  EXPECT_EQ(2u, alice->m_tx_device.size());

  // Sizes that differ store nothing.
  alice->m_tx_device.clear();
  // One string for two transactions is refused before anything is stored, so no transaction ends
  // up paired with the wrong string.
  EXPECT_EQ("TX aux has invalid size", error_text([&] { alice->cold_tx_aux_import(signed_set.ptx, {"only one"}); }));
  EXPECT_TRUE(alice->m_tx_device.empty());

  // The device's own string gives back the transaction key.
  crypto::secret_key tx_key;
  std::vector<crypto::secret_key> additional;
  // The real strings have to be imported again, since the map was overwritten with dummy text and
  // then cleared.
  alice->cold_tx_aux_import(signed_set.ptx, aux);
  alice->m_account.set_device(dev);
  // With its own copy of the key erased, the wallet can answer only from the device's string.
  alice->m_tx_keys.erase(id0);
  EXPECT_TRUE(alice->get_tx_key(id0, tx_key, additional));
  // dev is declared after alice and so is destroyed first; the account must be back on the default
  // device by then.
  alice->m_account.set_device(hw::get_device("default"));
  EXPECT_TRUE(tx_key == signed_set.ptx[0].tx_key);

  // The signed transactions are what the node takes.
  alice->commit_tx(signed_set.ptx);
  // The pending entry is filed under the id of the signed transaction.
  EXPECT_EQ(1u, alice->m_unconfirmed_txs.count(id0));
}

TEST(wallet2_cold_device, the_device_is_told_the_fork_and_its_range_proofs)
{
  // The rows pin both sides of each step: 15 and up gives 4, 13 and 14 give 3, 10 to 12 give 2,
  // and 9 gives 1, as does 4.
  struct case_t
  {
    const char *major_version;
    int bulletproof_version;
  } cases[] = {{"16", 4}, {"15", 4}, {"14", 3}, {"13", 3}, {"12", 2}, {"10", 2}, {"9", 1}, {"4", 1}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.major_version);
    // The fork is a start option of the node, so each row needs a process of its own.
    wallet_node_test::node_process node(wallet_node_test::core_node({"--major-version", c.major_version}));
    wallet_node_test::control_client client(node);
    crypto::public_key ignored;
    crypto::secret_key spend_key;
    // A fresh random key gives a wallet with no history, which is enough because only the fork and
    // the proof version are looked at.
    crypto::generate_keys(ignored, spend_key);
    std::unique_ptr<tools::wallet2> w = wallet_node_test::restored_wallet(spend_key);
    w->m_allow_mismatched_daemon_version = true;
    ASSERT_TRUE(w->set_daemon("127.0.0.1:" + node.port_text(), boost::none, true,
                              larch::net_utils::ssl_support_t::disabled));
    signing_device dev(*w);
    w->m_account.set_device(dev);
    tools::wallet2::signed_tx_set signed_set;
    std::vector<std::string> aux;
    std::vector<cryptonote::address_parse_info> recipients;
    // An empty set reaches a capable device.
    w->cold_sign_tx({}, signed_set, recipients, aux);
    w->m_account.set_device(hw::get_device("default"));
    EXPECT_EQ(1u, dev.signs);
    EXPECT_EQ(boost::optional<int>(c.bulletproof_version), dev.bulletproof_version);
    EXPECT_EQ(boost::optional<uint8_t>(static_cast<uint8_t>(std::stoi(c.major_version))), dev.hard_fork);
    // The device makes one string per transaction, so an empty set yields none.
    EXPECT_TRUE(aux.empty());
  }
}

TEST(wallet2_cold_device, the_hard_fork_comes_from_the_daemon_unless_offline)
{
  wallet_node_test::fixture_node n;
  std::unique_ptr<tools::wallet2> w = wallet_node_test::synced_fixture_wallet(n.node, "alice");
  // The question goes unsigned even from a wallet that pays for its calls.
  crypto::public_key client_pub;
  crypto::secret_key client_key;
  crypto::generate_keys(client_pub, client_key);
  w->set_rpc_client_secret_key(client_key);
  // Clearing the log after the wallet's setup leaves only the traffic of the query below.
  n.client.clear_log();
  EXPECT_EQ(16u, w->get_current_hard_fork());
  std::vector<std::string> clients;
  for (const test_node::call_record &call :
       n.client.call<test_node::control_rpc::call_log_result>("get_call_log").calls)
  {
    // The wallet may send other calls along the way; only the fork query is of interest.
    if (call.method != "hard_fork_info")
      continue;
    std::string body;
    larch::json_rpc::request<cryptonote::COMMAND_RPC_HARD_FORK_INFO::request> sent;
    ASSERT_TRUE(larch::from_hex::to_string(body, larch::strspan<char>(call.request_hex)));
    ASSERT_TRUE(larch::serialization::load_t_from_json(sent, body)) << body;
    EXPECT_EQ(0u, sent.params.version);
    clients.push_back(sent.params.client);
  }
  // Comparing the whole list also proves that exactly one such query was sent.
  EXPECT_EQ(std::vector<std::string>{""}, clients);

  // The error log names the failed check as the code states it.
  const auto logged_errors = [](common_test::log_records &logs) {
    std::vector<std::string> errors;
    for (const auto &rec : logs.take())
      if (rec.category == "wallet.wallet2" && rec.level == el::Level::Error)
        errors.push_back(rec.message);
    return errors;
  };
  struct case_t
  {
    bool trusted;
    const char *status;
    std::string text;
    // This holds the source text of the failed condition, so renaming resp_t or rewriting the
    // condition in the wallet changes what is expected here.
    std::string logged;
  } cases[] = {
      {false, "BUSY", "daemon is busy", "resp_t.status == CORE_RPC_STATUS_BUSY. THROW EXCEPTION: error::daemon_busy"},
      {false, "Failed", "error in hard_fork_info RPC: daemon error",
       "resp_t.status != CORE_RPC_STATUS_OK. THROW EXCEPTION: error::wallet_generic_rpc_error"},
      {true, "Failed", "error in hard_fork_info RPC: Failed",
       "resp_t.status != CORE_RPC_STATUS_OK. THROW EXCEPTION: error::wallet_generic_rpc_error"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.text);
    w->set_trusted_daemon(c.trusted);
    // The status is overridden anew for each row, just before the one query that should see it.
    wallet_node_test::override_with<std::string> o{"/json_rpc", "hard_fork_info", 1, "status", c.status};
    n.client.call("override", o);
    // The recorder starts after the override is in place, so it holds just what this row's query
    // logs.
    common_test::log_records logs("*:FATAL,wallet.wallet2:ERROR", {"wallet.wallet2"});
    EXPECT_EQ(c.text, error_text([&] { w->get_current_hard_fork(); }));
    EXPECT_EQ(std::vector<std::string>{c.logged}, logged_errors(logs));
  }
  n.client.rule("fail", "/json_rpc", 5, "no_reply");
  {
    common_test::log_records logs("*:FATAL,wallet.wallet2:ERROR", {"wallet.wallet2"});
    // A lost connection has its own error, distinct from a reply with a bad status.
    EXPECT_EQ("no connection to daemon", error_text([&] { w->get_current_hard_fork(); }));
    EXPECT_EQ(std::vector<std::string>{"!r. THROW EXCEPTION: error::no_connection_to_daemon"}, logged_errors(logs));
  }
  // Lifting the failure rule first means the zero below cannot be blamed on a node that drops its
  // replies.
  n.client.call("reset");

  w->set_offline(true);
  n.client.clear_log();
  // Offline, the answer is 0 and not an exception, so a caller has to treat 0 as unknown.
  EXPECT_EQ(0u, w->get_current_hard_fork());
  EXPECT_TRUE(n.client.paths().empty());
}

}  // namespace wallet2_cold_device_test
