// What the transaction-key, payment-proof and pre-send check tests share:
// transactions built with keys the test keeps, a wallet holding the keys of
// a test account, extras bent into shapes no builder makes, and a daemon
// whose "/gettransactions" serves transactions the test built.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "../cryptonote_core/tx_test_util.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "hex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "scripted_http_client.h"
#include "serialization/keyvalue_serialization.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"

namespace proofs_test
{
  struct built_tx
  {
    cryptonote::transaction tx;
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional_tx_keys;

    crypto::hash txid() const { return cryptonote::get_transaction_hash(tx); }
  };

  inline crypto::secret_key random_secret()
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    crypto::generate_keys(pub, sec);
    return sec;
  }

  inline crypto::public_key random_point()
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    crypto::generate_keys(pub, sec);
    return pub;
  }

  inline cryptonote::account_public_address random_address()
  {
    return {random_point(), random_point()};
  }

  // `sender` pays `dsts` in the order given (no shuffle) from one output of
  // its own that covers them and `fee` exactly, so there is no change unless
  // a destination is one. Each destination gets an additional key when
  // `with_additional` is set.
  inline built_tx build_tx(const tx_test::wallet &sender, std::vector<cryptonote::tx_destination_entry> dsts,
                           bool with_additional, uint64_t fee = 1000)
  {
    uint64_t total = fee;
    for (const auto &d : dsts)
      total += d.amount;
    std::vector<cryptonote::tx_source_entry> sources = {tx_test::make_source(sender, total, 11, 3, 1000)};
    built_tx b;
    b.tx_key = random_secret();
    if (with_additional)
      for (size_t i = 0; i < dsts.size(); ++i)
        b.additional_tx_keys.push_back(random_secret());
    EXPECT_TRUE(cryptonote::construct_tx_with_tx_key(sender.keys(), sender.subaddresses, sources, dsts,
                                                     sender.address(), {}, b.tx, b.tx_key, b.additional_tx_keys,
                                                     true, rct::RCTConfig{2, 4}, false, true));
    return b;
  }

  // The extra with a public-key field of `key` put before everything else,
  // so that the builder's own key becomes the second field.
  inline void prepend_pub_key_field(cryptonote::transaction &tx, const crypto::public_key &key)
  {
    std::vector<uint8_t> extra;
    cryptonote::add_tx_pub_key_to_extra_bytes(extra, key);
    extra.insert(extra.end(), tx.extra.begin(), tx.extra.end());
    tx.extra = extra;
    tx.invalidate_hashes();
  }

  // A wallet holding `owner`'s keys (the view key follows from the spend
  // key on both sides), with subaddresses (0,0..3) and (1,0..3).
  inline std::unique_ptr<tools::wallet2> wallet_of(const tx_test::wallet &owner,
                                                   std::unique_ptr<tools::wallet2> w = nullptr)
  {
    if (!w)
      w.reset(new tools::wallet2(cryptonote::TESTNET, 1, true));
    w->m_account.generate(owner.keys().m_spend_secret_key, true, false);
    EXPECT_EQ(w->m_account.get_keys().m_view_secret_key, owner.keys().m_view_secret_key);
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->setup_new_blockchain();
    w->add_subaddress_account("second");
    w->expand_subaddresses({1, 3});
    return w;
  }

  // A wallet of `owner` whose daemon answers "/gettransactions" with the
  // transactions of `served` whole, by id; anything else fails.
  struct served_wallet
  {
    served_wallet(const tx_test::wallet &owner, std::vector<cryptonote::transaction> *served)
      : state(std::make_shared<wallet_test::scripted_http_state>())
    {
      state->answer = [served](const wallet_test::scripted_request &r) {
        if (r.uri != "/gettransactions")
          return wallet_test::scripted_reply{false, 0, {}};
        cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req;
        cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res;
        larch::serialization::load_t_from_json(req, r.body);
        for (const std::string &id : req.txs_hashes)
          for (const cryptonote::transaction &tx : *served)
          {
            const crypto::hash h = cryptonote::get_transaction_hash(tx);
            if (larch::to_hex::string(larch::as_byte_span(h)) != id)
              continue;
            cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry e;
            e.tx_hash = id;
            e.as_hex = larch::to_hex::string(larch::strspan<std::uint8_t>(cryptonote::tx_to_blob(tx)));
            e.block_height = 10;
            res.txs.push_back(e);
          }
        res.status = "OK";
        wallet_test::scripted_reply reply;
        larch::serialization::store_t_to_json(res, reply.body);
        return reply;
      };
      w = wallet_of(owner, std::unique_ptr<tools::wallet2>(new tools::wallet2(
                               cryptonote::TESTNET, 1, true,
                               std::unique_ptr<larch::net_utils::http::http_client_factory>(
                                   new wallet_test::scripted_http_client_factory(state)))));
    }

    std::shared_ptr<wallet_test::scripted_http_state> state;
    std::unique_ptr<tools::wallet2> w;
  };

  // The first owned output that a transfer paid, not a coinbase: a
  // transaction with keys someone chose.
  inline const tools::wallet2::transfer_details *first_transfer_output(const tools::wallet2 &w)
  {
    for (const tools::wallet2::transfer_details &td : w.m_transfers)
      if (!td.m_tx.vin.empty() && td.m_tx.vin[0].type() == typeid(cryptonote::txin_to_key))
        return &td;
    return nullptr;
  }

  // The error text of what `f` throws, or "(no error)".
  template <class F>
  std::string error_of(F f)
  {
    try
    {
      f();
    }
    catch (const std::exception &e)
    {
      return e.what();
    }
    return "(no error)";
  }
}
