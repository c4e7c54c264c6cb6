// A multisig wallet's transfer against test_node: the signer groups it makes
// attempts for, the nonce commitments each attempt takes, and a co-signer
// completing one attempt into a transaction the node takes. The multisig info
// the info exchange would bring is written into the builder's transfers here.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "../multisig/multisig_kex_rig.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "crypto/crypto-ops.h"
#include "multisig/multisig.h"
#include "multisig/multisig_tx_builder_ringct.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "error_text.h"
#include "multisig_wallet_rig.h"
#include "wallet_node_rig.h"

namespace wallet2_transfer_rct_test
{
namespace
{
  constexpr uint64_t coin = 1000000000000ull;
  constexpr size_t fake_outs = 15;
  // Pairs each co-signer publishes per output: enough for every attempt.
  constexpr size_t nonces_per_output = 4;

  cryptonote::account_public_address random_address()
  {
    cryptonote::account_base a;
    a.generate();
    return a.get_keys().m_account_address;
  }

  cryptonote::tx_destination_entry dest(uint64_t amount, const cryptonote::account_public_address &to)
  {
    cryptonote::tx_destination_entry d;
    d.amount = amount;
    d.addr = to;
    return d;
  }

  // One signer of the group as a wallet, talking to no node yet.
  std::unique_ptr<tools::wallet2> multisig_wallet(const multisig::multisig_account &a)
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(wallet_node_test::node_nettype, 1, true));
    w->m_subaddress_lookahead_major = 2;
    w->m_subaddress_lookahead_minor = 3;
    if (!w->m_account.make_multisig(a.get_common_privkey(), a.get_base_privkey(), a.get_multisig_pubkey(),
                                    a.get_multisig_privkeys()))
      throw std::runtime_error("make_multisig refused the exchange's keys");
    w->m_multisig = true;
    w->m_multisig_threshold = a.get_threshold();
    w->m_multisig_signers = a.get_signers();
    w->m_multisig_rounds_passed =
        multisig::multisig_setup_rounds_required(static_cast<uint32_t>(a.get_signers().size()), a.get_threshold());
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->setup_new_blockchain();
    w->m_allow_mismatched_daemon_version = true;
    return w;
  }

  using multisig_wallet_test::commit;
  using multisig_wallet_test::key_less;

  // A threshold-of-total group made by a full key exchange, its first
  // signer's wallet on the node, and the secret nonces of every other signer
  // for the outputs that wallet was given info for.
  struct multisig_group
  {
    multisig_group(uint32_t threshold, uint32_t total, uint64_t seed) : kex(threshold, total, seed)
    {
      kex.run();
      for (const multisig::multisig_account &a : kex.accounts)
        wallets.push_back(multisig_wallet(a));
    }

    tools::wallet2 &builder() { return *wallets.front(); }

    // The key image the whole group's key gives an output of the builder:
    // x = Hs(a·R, i) + the sum of every distinct key share.
    crypto::key_image full_key_image(const tools::wallet2::transfer_details &td) const
    {
      std::vector<crypto::secret_key> shares;
      for (const multisig::multisig_account &a : kex.accounts)
        shares.insert(shares.end(), a.get_multisig_privkeys().begin(), a.get_multisig_privkeys().end());
      return multisig_wallet_test::group_key_image(shares, kex.accounts.front().get_common_privkey(), td);
    }

    // What the info exchange leaves on each of the builder's transfers: the
    // co-signers' commitment pairs and partial key images, and with them the
    // full key image.
    void fill_multisig_info()
    {
      tools::wallet2 &w = builder();
      for (size_t idx = 0; idx < w.m_transfers.size(); ++idx)
      {
        tools::wallet2::transfer_details &td = w.m_transfers[idx];
        const crypto::public_key out_key = td.get_public_key();
        std::vector<crypto::key_image> pkis;
        td.m_multisig_info.clear();
        for (size_t s = 1; s < wallets.size(); ++s)
        {
          const cryptonote::account_keys &keys = wallets[s]->get_account().get_keys();
          tools::wallet2::multisig_info info;
          info.m_signer_public_key = wallets[s]->get_multisig_signer_public_key();
          for (size_t m = 0; m < keys.m_multisig_keys.size(); ++m)
          {
            crypto::key_image pki;
            EXPECT_TRUE(multisig::generate_multisig_key_image(keys, m, out_key, pki));
            info.m_partial_key_images.push_back(pki);
            pkis.push_back(pki);
          }
          std::vector<rct::key> &own = nonces[{s, idx}];
          for (size_t n = 0; n < nonces_per_output; ++n)
          {
            own.push_back(rct::skGen());
            crypto::public_key L, R;
            multisig::generate_multisig_LR(out_key, rct::rct2sk(own.back()), L, R);
            info.m_lr_pairs.push_back({rct::pk2rct(L), rct::pk2rct(R)});
          }
          td.m_multisig_info.push_back(info);
        }
        std::sort(td.m_multisig_info.begin(), td.m_multisig_info.end(),
                  [](const tools::wallet2::multisig_info &a, const tools::wallet2::multisig_info &b) {
                    return key_less(a.m_signer_public_key, b.m_signer_public_key);
                  });
        crypto::key_image ki;
        ASSERT_TRUE(multisig::generate_multisig_composite_key_image(
            w.get_account().get_keys(), w.m_subaddresses, out_key,
            cryptonote::get_tx_pub_key_from_extra(td.m_tx, static_cast<size_t>(td.m_pk_index)),
            cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx), td.m_internal_output_index, pkis, ki));
        td.m_key_image = ki;
        td.m_key_image_known = true;
        td.m_key_image_partial = false;
        w.m_key_images[ki] = idx;
      }
    }

    // Co-signer `s` adds its responses to attempt `sig` and finalises the
    // transaction, as a signer holding the set would.
    bool complete(size_t s, const tools::wallet2::pending_tx &ptx, const tools::wallet2::multisig_sig &sig,
                  cryptonote::transaction &tx)
    {
      const cryptonote::account_keys &keys = wallets[s]->get_account().get_keys();
      const tools::wallet2::tx_construction_data &cd = ptx.construction_data;
      std::vector<cryptonote::tx_source_entry> sources = cd.sources;
      std::vector<cryptonote::tx_destination_entry> dsts = cd.splitted_dsts;
      crypto::secret_key tx_key = ptx.tx_key;
      std::vector<crypto::secret_key> additional = ptx.additional_tx_keys;
      crypto::secret_key entropy = ptx.multisig_tx_key_entropy;
      tx = ptx.tx;
      multisig::signing::tx_builder_ringct_t signer;
      if (!signer.init(keys, cd.extra, cd.subaddr_account, cd.subaddr_indices, sources, dsts, cd.change_dts,
                       cd.rct_config, cd.use_rct, true, tx_key, additional, entropy, tx))
        return false;
      // The rebuild is of the very prefix the builder signed.
      EXPECT_EQ(ptx.tx.extra, tx.extra);
      EXPECT_EQ(cryptonote::get_transaction_prefix_hash(ptx.tx), cryptonote::get_transaction_prefix_hash(tx));

      // The nonces behind the commitments this attempt used, two per input.
      rct::keyM alpha(ptx.selected_transfers.size());
      for (size_t j = 0; j < ptx.selected_transfers.size(); ++j)
        for (const rct::key &k : nonces[{s, ptx.selected_transfers[j]}])
          if (sig.used_L.count(rct::scalarmultBaseKey(k)))
            alpha[j].push_back(k);
      // Its key shares the builder did not already sign with.
      rct::key x{};
      for (const crypto::secret_key &msk : keys.m_multisig_keys)
        if (!sig.signing_keys.count(wallets[s]->get_multisig_signing_public_key(msk)))
          sc_add(x.bytes, x.bytes, rct::sk2rct(msk).bytes);
      rct::keyV c_0 = sig.c_0, sums = sig.s;
      return signer.next_partial_sign(sig.total_alpha_G, sig.total_alpha_H, alpha, x, c_0, sums) &&
             multisig::signing::tx_builder_ringct_t::finalize_tx(sources, c_0, sums, tx);
    }

    multisig_test::exchange kex;
    std::vector<std::unique_ptr<tools::wallet2>> wallets;
    std::map<std::pair<size_t, size_t>, std::vector<rct::key>> nonces; // (signer, transfer) -> secret nonces
  };
}

TEST(wallet2_transfer_rct, multisig_transfer_carries_an_attempt_per_signer_group_and_completes_on_the_node)
{
  struct case_t
  {
    uint32_t threshold, total;
    size_t attempts;
  } cases[] = {
      // A lone signer's transaction leaves the builder signed.
      {1, 2, 1},
      {2, 3, 2},
      {2, 5, 4},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.threshold) + "/" + std::to_string(c.total));
    wallet_node_test::node_process node({"--fixture", wallet_node_test::fixture_dir()});
    wallet_node_test::control_client client(node);
    std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(node, "alice");
    multisig_group group(c.threshold, c.total, 44 + c.total);
    tools::wallet2 &w = group.builder();
    w.set_refresh_from_block_height(client.height());
    ASSERT_TRUE(w.set_daemon("127.0.0.1:" + node.port_text(), boost::none, true,
                             larch::net_utils::ssl_support_t::disabled));

    // Funds for the group, unlocked.
    std::vector<tools::wallet2::pending_tx> funding =
        alice->create_transactions_2({dest(coin, w.get_address())}, fake_outs, 0, {}, 0, {}, {});
    ASSERT_NO_FATAL_FAILURE(commit(*alice, funding));
    client.mine(11, wallet_node_test::address_text(random_address()));
    w.refresh(true);
    ASSERT_EQ(1u, w.m_transfers.size());
    EXPECT_TRUE(w.m_transfers[0].m_key_image_partial);

    // Without the co-signers' info there is no group that can sign.
    const auto plan = [&] {
      return w.create_transactions_2({dest(coin / 10, random_address())}, fake_outs, 0, {}, 0, {}, {});
    };
    if (c.threshold > 1)
    {
      w.m_transfers[0].m_key_image_partial = false;
      EXPECT_THROW(plan(), tools::error::multisig_import_needed);
      w.m_transfers[0].m_key_image_partial = true;
    }
    group.fill_multisig_info();
    EXPECT_EQ(group.full_key_image(w.m_transfers[0]), w.m_transfers[0].m_key_image);

    std::vector<tools::wallet2::pending_tx> ptxs = plan();
    EXPECT_EQ(hw::device::NONE, w.m_account.get_device().get_mode());
    ASSERT_EQ(1u, ptxs.size());
    tools::wallet2::pending_tx &ptx = ptxs[0];
    ASSERT_EQ(c.attempts, ptx.multisig_sigs.size());

    // Each attempt leaves out a group of its own, takes two fresh pairs per
    // input from the others, and signs with the builder's own key shares.
    const size_t left_out = c.total - c.threshold;
    std::vector<std::unordered_set<crypto::public_key>> seen_ignores;
    std::unordered_set<rct::key> all_used;
    for (const tools::wallet2::multisig_sig &sig : ptx.multisig_sigs)
    {
      EXPECT_EQ(left_out, sig.ignore.size());
      EXPECT_EQ(0, std::count(seen_ignores.begin(), seen_ignores.end(), sig.ignore));
      seen_ignores.push_back(sig.ignore);
      EXPECT_EQ(2 * ptx.tx.vin.size() * (c.threshold - 1), sig.used_L.size());
      for (const rct::key &L : sig.used_L)
        EXPECT_TRUE(all_used.insert(L).second) << "a commitment pair went to two attempts";
      EXPECT_EQ(w.get_account().get_keys().m_multisig_keys.size(), sig.signing_keys.size());
      ASSERT_EQ(ptx.tx.vin.size(), sig.c_0.size());
      ASSERT_EQ(ptx.tx.vin.size(), sig.total_alpha_G.size());
    }

    cryptonote::transaction signed_tx = ptx.tx;
    if (c.threshold > 1)
    {
      // Some co-signer outside the first attempt's ignore set completes it.
      const tools::wallet2::multisig_sig &sig = ptx.multisig_sigs.front();
      size_t cosigner = 1;
      while (sig.ignore.count(group.wallets[cosigner]->get_multisig_signer_public_key()))
        ++cosigner;
      ASSERT_TRUE(group.complete(cosigner, ptx, sig, signed_tx));
    }
    ptx.tx = signed_tx;
    client.clear_log();
    ASSERT_NO_FATAL_FAILURE(commit(w, ptxs));
    EXPECT_EQ(1u, client.calls_to("/sendrawtransaction"));
    client.mine(1, wallet_node_test::address_text(random_address()));
    w.refresh(true);
    EXPECT_TRUE(w.m_transfers[0].m_spent);
  }
}

TEST(wallet2_multisig_nonces, composite_takes_one_unused_pair_per_signer_and_refuses_short_groups)
{
  multisig_group group(2, 3, 7);
  tools::wallet2 &w = group.builder();
  // An output of the group's address, as the builder would have scanned it.
  cryptonote::account_base sender;
  sender.generate();
  tools::wallet2::transfer_details td;
  crypto::public_key tx_pub;
  crypto::secret_key tx_sec;
  crypto::generate_keys(tx_pub, tx_sec);
  crypto::key_derivation derivation;
  ASSERT_TRUE(crypto::generate_key_derivation(w.get_address().m_view_public_key, tx_sec, derivation));
  crypto::public_key out_key;
  ASSERT_TRUE(crypto::derive_public_key(derivation, 0, w.get_address().m_spend_public_key, out_key));
  td.m_tx.vout.resize(1);
  cryptonote::set_tx_out(coin, out_key, false, crypto::view_tag{}, td.m_tx.vout[0]);
  ASSERT_TRUE(cryptonote::add_tx_pub_key_to_extra_bytes(td.m_tx.extra, tx_pub));
  w.m_transfers.push_back(td);
  group.fill_multisig_info();
  const auto &infos = w.m_transfers[0].m_multisig_info;
  ASSERT_EQ(2u, infos.size());
  const crypto::public_key first = infos[0].m_signer_public_key, second = infos[1].m_signer_public_key;

  struct case_t
  {
    const char *name;
    std::unordered_set<crypto::public_key> ignore;
    size_t calls;          // calls made with one shared used-L set
    size_t taken_per_call; // pairs each call takes
    bool last_refused;     // the last call throws
  } cases[] = {
      {"both co-signers give a pair to every call", {}, nonces_per_output, 2, false},
      {"an ignored signer gives nothing", {first}, nonces_per_output, 1, false},
      {"a signer out of pairs gives nothing, and then too few sign", {first}, nonces_per_output + 1, 1, true},
      {"all others ignored: too few", {first, second}, 1, 0, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::unordered_set<rct::key> used_L;
    for (size_t call = 0; call < c.calls; ++call)
    {
      std::unordered_set<rct::key> new_used_L;
      if (c.last_refused && call + 1 == c.calls)
      {
        EXPECT_EQ("LR not found for enough participants",
                  wallet_test::error_text([&] { w.get_multisig_composite_kLRki(0, c.ignore, used_L, new_used_L); }));
        continue;
      }
      const rct::multisig_kLRki kLRki = w.get_multisig_composite_kLRki(0, c.ignore, used_L, new_used_L);
      ASSERT_EQ(c.taken_per_call, new_used_L.size()) << call;
      // L and R are the builder's commitments plus exactly the pairs taken:
      // the call-th pair of every signer not ignored.
      crypto::public_key own_L, own_R;
      multisig::generate_multisig_LR(out_key, rct::rct2sk(kLRki.k), own_L, own_R);
      rct::key L = rct::pk2rct(own_L), R = rct::pk2rct(own_R);
      for (const tools::wallet2::multisig_info &info : infos)
        if (!c.ignore.count(info.m_signer_public_key))
        {
          EXPECT_TRUE(new_used_L.count(info.m_lr_pairs[call].m_L));
          rct::addKeys(L, L, info.m_lr_pairs[call].m_L);
          rct::addKeys(R, R, info.m_lr_pairs[call].m_R);
        }
      EXPECT_EQ(L, kLRki.L);
      EXPECT_EQ(R, kLRki.R);
      EXPECT_EQ(rct::ki2rct(w.m_transfers[0].m_key_image), kLRki.ki);
    }
  }

  // The signer is named by its base key, the builder's spend secret key.
  crypto::public_key base;
  ASSERT_TRUE(crypto::secret_key_to_public_key(group.kex.accounts[1].get_base_privkey(), base));
  EXPECT_EQ(base, group.wallets[1]->get_multisig_signer_public_key());

  struct refusal_t
  {
    const char *text;
    std::function<void()> call;
  } refusals[] = {
      {"Multisig signing key index out of range",
       [&] { w.get_multisig_signing_public_key(w.get_account().get_keys().m_multisig_keys.size()); }},
      {"Bad transfer index",
       [&] {
         std::unordered_set<rct::key> used_L, new_used_L;
         w.get_multisig_composite_kLRki(1, {}, used_L, new_used_L);
       }},
      {"Bad m_transfers index", [&] { w.get_multisig_kLRki(1, rct::skGen()); }},
      {"Wallet is not multisig",
       [&] {
         w.m_multisig = false;
         w.get_multisig_signer_public_key();
       }},
  };
  for (const refusal_t &r : refusals)
    EXPECT_EQ(r.text, wallet_test::error_text(r.call));
}

}  // namespace wallet2_transfer_rct_test
