// Fresh wallets taken through the multisig set-up rounds with each other's
// messages, as the signers of a group would exchange them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto-ops.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace multisig_wallet_test
{
  inline const larch::wipeable_string &password()
  {
    static const larch::wipeable_string pw("multisig-wallets");
    return pw;
  }

  //! A fresh software wallet; with a path, its files go there. An attended
  //! wallet keeps its secret keys encrypted between actions.
  inline std::unique_ptr<tools::wallet2> fresh_wallet(cryptonote::network_type net = cryptonote::TESTNET,
                                                      const std::string &path = "", bool unattended = true)
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(net, 1, unattended));
    w->m_subaddress_lookahead_major = 2;
    w->m_subaddress_lookahead_minor = 3;
    w->generate(path, password());
    return w;
  }

  inline std::vector<std::unique_ptr<tools::wallet2>> fresh_wallets(size_t n, bool unattended = true,
                                                                     cryptonote::network_type net = cryptonote::TESTNET)
  {
    std::vector<std::unique_ptr<tools::wallet2>> ws;
    for (size_t i = 0; i < n; ++i)
      ws.push_back(fresh_wallet(net, "", unattended));
    return ws;
  }

  //! Every message but signer i's own.
  inline std::vector<std::string> others(const std::vector<std::string> &msgs, size_t i)
  {
    std::vector<std::string> out;
    for (size_t j = 0; j < msgs.size(); ++j)
      if (j != i)
        out.push_back(msgs[j]);
    return out;
  }

  //! The first round: each wallet made multisig with the others' first
  //! messages; returns the messages of the next round.
  inline std::vector<std::string> make_all(std::vector<std::unique_ptr<tools::wallet2>> &ws, uint32_t threshold)
  {
    std::vector<std::string> first;
    for (auto &w : ws)
    {
      tools::wallet_keys_unlocker unlocker(*w, !w->is_unattended(), password());
      first.push_back(w->get_multisig_first_kex_msg());
    }
    std::vector<std::string> next;
    for (size_t i = 0; i < ws.size(); ++i)
      next.push_back(ws[i]->make_multisig(password(), others(first, i), threshold));
    return next;
  }

  inline bool all_ready(const std::vector<std::unique_ptr<tools::wallet2>> &ws)
  {
    for (const auto &w : ws)
    {
      bool ready = false;
      if (!w->multisig(&ready) || !ready)
        return false;
    }
    return true;
  }

  //! Exchange rounds until every wallet is ready; returns how many it took.
  inline size_t exchange_until_ready(std::vector<std::unique_ptr<tools::wallet2>> &ws, std::vector<std::string> msgs)
  {
    size_t rounds = 0;
    while (!all_ready(ws))
    {
      if (++rounds > 16)
        throw std::runtime_error("the set-up does not end");
      std::vector<std::string> next;
      for (size_t i = 0; i < ws.size(); ++i)
        next.push_back(ws[i]->exchange_multisig_keys(password(), others(msgs, i)));
      msgs = next;
    }
    return rounds;
  }

  //! A threshold-of-n group of fresh, finished multisig wallets.
  inline std::vector<std::unique_ptr<tools::wallet2>> group(uint32_t threshold, size_t n,
                                                             cryptonote::network_type net = cryptonote::TESTNET)
  {
    std::vector<std::unique_ptr<tools::wallet2>> ws = fresh_wallets(n, true, net);
    exchange_until_ready(ws, make_all(ws, threshold));
    return ws;
  }

  //! The key image the whole group's key gives an output, from the distinct
  //! key shares of all signers rather than from any exchange:
  //! x = Hs(a·R, i) + the sum of the shares.
  inline crypto::key_image group_key_image(const std::vector<crypto::secret_key> &shares,
                                           const crypto::secret_key &view_secret,
                                           const tools::wallet2::transfer_details &td)
  {
    std::vector<crypto::secret_key> distinct;
    for (const crypto::secret_key &k : shares)
      if (std::none_of(distinct.begin(), distinct.end(),
                       [&](const crypto::secret_key &d) { return std::memcmp(&d, &k, sizeof(k)) == 0; }))
        distinct.push_back(k);
    rct::key sum{};
    for (const crypto::secret_key &k : distinct)
      sc_add(sum.bytes, sum.bytes, rct::sk2rct(k).bytes);
    crypto::key_derivation derivation;
    EXPECT_TRUE(crypto::generate_key_derivation(
        cryptonote::get_tx_pub_key_from_extra(td.m_tx, static_cast<size_t>(td.m_pk_index)), view_secret, derivation));
    crypto::secret_key x;
    crypto::derive_secret_key(derivation, td.m_internal_output_index, rct::rct2sk(sum), x);
    crypto::public_key p;
    EXPECT_TRUE(crypto::secret_key_to_public_key(x, p));
    EXPECT_EQ(td.get_public_key(), p) << "the shares do not make the output's key";
    crypto::key_image ki;
    crypto::generate_key_image(td.get_public_key(), x, ki);
    return ki;
  }

  inline bool key_less(const crypto::public_key &a, const crypto::public_key &b)
  {
    return std::memcmp(&a, &b, sizeof(a)) < 0;
  }

  //! Commits, failing the test with the node's reason when it refuses.
  inline void commit(tools::wallet2 &w, std::vector<tools::wallet2::pending_tx> &ptxs)
  {
    try
    {
      w.commit_tx(ptxs);
    }
    catch (const tools::error::tx_rejected &e)
    {
      FAIL() << e.what() << ": " << e.reason();
    }
  }

  //! A 2-of-2 group whose outputs are paid and mined: one exchange of
  //! multisig info, then `payment` built by y, completed and sent by x, and
  //! mined by `mine`(blocks). Its change comes back with a partial key image,
  //! the first transfer an import of the next exchange detaches from.
  inline void spend_leaving_change_partial(tools::wallet2 &x, tools::wallet2 &y,
                                           const cryptonote::tx_destination_entry &payment,
                                           const std::function<void(uint64_t)> &mine)
  {
    x.refresh(true);
    y.refresh(true);
    const std::string from_x = x.export_multisig(), from_y = y.export_multisig();
    x.import_multisig({from_y}, true);
    y.import_multisig({from_x}, true);
    std::vector<tools::wallet2::pending_tx> spend = y.create_transactions_2({payment}, 15, 0, {}, 0, {}, {});
    tools::wallet2::multisig_tx_set set;
    std::vector<crypto::hash> txids;
    ASSERT_TRUE(x.load_multisig_tx(y.save_multisig_tx(spend), set));
    ASSERT_TRUE(x.sign_multisig_tx(set, txids));
    ASSERT_NO_FATAL_FAILURE(commit(x, set.m_ptx));
    mine(11);
    for (tools::wallet2 *w : {&x, &y})
    {
      w->refresh(true);
      ASSERT_FALSE(w->m_transfers.empty());
      ASSERT_TRUE(w->m_transfers.back().m_key_image_partial);
    }
  }
}
