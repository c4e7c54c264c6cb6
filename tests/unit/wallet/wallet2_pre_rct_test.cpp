// The pre-RingCT builder: the digit split of payments and change, the dust
// policy, the refusals before anything is built, and real version-1
// transactions from outputs the wallet owns, checked with the chain's own
// rules and ring-signature verification.

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_core/tx_test_util.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_basic/verification_context.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/cryptonote_core.h"
#include "device/device.hpp"
#include "hex.h"
#include "net/http.h"
#include "nft/founder_payment.h"
#include "nft/markers.h"
#include "ringct/rctOps.h"
#include "span.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_sources.h"
#include "wallet/wallet_errors.h"

namespace wallet2_pre_rct_test
{
namespace
{
  using cryptonote::account_public_address;
  using cryptonote::subaddress_index;
  using cryptonote::tx_destination_entry;
  using dests_t = std::vector<tx_destination_entry>;

  constexpr uint64_t dust_threshold = 2000000000;
  constexpr uint64_t fee = 100000000;

  std::string random_account_address_text()
  {
    cryptonote::account_base a;
    a.generate();
    return a.get_public_address_str(cryptonote::MAINNET);
  }

  account_public_address random_address()
  {
    account_public_address a;
    crypto::secret_key s;
    crypto::generate_keys(a.m_spend_public_key, s);
    crypto::generate_keys(a.m_view_public_key, s);
    return a;
  }

  bool same(const account_public_address &a, const account_public_address &b)
  {
    return a.m_spend_public_key == b.m_spend_public_key && a.m_view_public_key == b.m_view_public_key;
  }

  tx_destination_entry dest(uint64_t amount, const account_public_address &addr, bool is_subaddress = false)
  {
    tx_destination_entry d;
    d.amount = amount;
    d.addr = addr;
    d.is_subaddress = is_subaddress;
    return d;
  }

  std::vector<uint64_t> amounts_of(const dests_t &d)
  {
    std::vector<uint64_t> a;
    for (const auto &e : d)
      a.push_back(e.amount);
    return a;
  }

  std::vector<uint64_t> sorted(std::vector<uint64_t> v)
  {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::vector<uint64_t> vout_amounts(const cryptonote::transaction &tx)
  {
    std::vector<uint64_t> a;
    for (const auto &o : tx.vout)
      a.push_back(o.amount);
    return sorted(a);
  }

  // A split strategy that hands back change above the threshold as dust.
  void oversized_dust_strategy(const dests_t &dsts, const tx_destination_entry &change, uint64_t threshold,
                               dests_t &splitted, dests_t &dust)
  {
    splitted = dsts;
    dust = {dest(threshold + 1, change.addr)};
  }

  struct case_t
  {
    const char *name;
    std::vector<uint64_t> payments;
    uint64_t change;
    std::vector<uint64_t> split;
    std::vector<uint64_t> dust;
  };

  TEST(wallet2_pre_rct, split_cuts_payments_into_digits_and_change_into_outputs_and_dust)
  {
    const case_t cases[] = {
        {"123", {123}, 0, {3, 20, 100}, {}},
        {"1001", {1001}, 0, {1, 1000}, {}},
        {"1000", {1000}, 0, {1000}, {}},
        {"two payments in order", {40, 5}, 0, {40, 5}, {}},
        {"change 3e9+5", {}, 3000000005ull, {3000000000ull}, {5}},
        {"change 12345 all dust", {}, 12345, {}, {5, 40, 300, 2000, 10000}},
        // Each change chunk is judged alone: 2e9 is at the threshold.
        {"change 2.5e9 judged per chunk", {}, 2500000000ull, {}, {500000000, 2000000000}},
        {"payment and change", {7}, 21000000000ull, {7, 20000000000ull}, {1000000000}},
        {"top digit of the largest amount", {std::numeric_limits<uint64_t>::max()}, 0,
         // 18446744073709551615, its zero digits skipped
         {5, 10, 600, 1000, 50000, 500000, 9000000, 700000000, 3000000000ull, 70000000000ull, 4000000000000ull,
          40000000000000ull, 700000000000000ull, 6000000000000000ull, 40000000000000000ull, 400000000000000000ull,
          8000000000000000000ull, 10000000000000000000ull},
         {}},
        {"nothing", {}, 0, {}, {}},
    };
    const account_public_address pay_to = random_address();
    const account_public_address change_to = random_address();
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      dests_t dsts;
      for (uint64_t a : c.payments)
        dsts.push_back(dest(a, pay_to, true));
      tx_destination_entry change = dest(c.change, change_to, true);
      change.original = "kept out";
      dests_t splitted{dest(1, pay_to)}, dust{dest(1, pay_to)};
      tools::detail::split_destinations_by_digits(dsts, change, dust_threshold, splitted, dust);
      EXPECT_EQ(amounts_of(splitted), c.split);
      EXPECT_EQ(amounts_of(dust), c.dust);
      for (const auto &d : splitted)
      {
        EXPECT_TRUE(d.original.empty());
        EXPECT_FALSE(d.is_integrated);
        // Payment chunks keep the payee's flag, change chunks never carry it.
        const bool to_change = same(d.addr, change_to);
        EXPECT_EQ(d.is_subaddress, !to_change);
      }
      for (const auto &d : dust)
      {
        EXPECT_TRUE(same(d.addr, change_to));
        EXPECT_FALSE(d.is_subaddress);
      }
    }
  }

  // A wallet in memory with owned outputs of a transaction nobody broadcast,
  // each hidden in a ring of random decoys.
  struct pre_rct_fixture
  {
    std::unique_ptr<tools::wallet2> w;
    common_test::log_records logs{"*:WARNING,wallet.wallet2:DEBUG,net.http:ERROR,construct_tx:ERROR",
                                  {"wallet.wallet2", "net.http", "construct_tx", "verify", "default", "cn"}};
    std::vector<std::vector<tools::wallet2::get_outs_entry>> outs;
    std::unordered_set<crypto::public_key> checked_keys;
    size_t fake_outputs_count = 3;

    pre_rct_fixture()
      : w(new tools::wallet2(cryptonote::TESTNET, 1, true,
                             std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())))
    {
      w->m_account.generate();
      w->m_subaddress_lookahead_major = 5;
      w->m_subaddress_lookahead_minor = 5;
      w->m_subaddress_labels = {{"Primary account"}};
      w->expand_subaddresses({3, 2});
      w->m_upper_transaction_weight_limit = 300000;
    }

    account_public_address address_of(const subaddress_index &index) const
    {
      return hw::get_device("default").get_subaddress(w->m_account.get_keys(), index);
    }

    // An owned output of `amount` to subaddress `index`, as output 1 of its
    // transaction, with a ring of which it is member `real_pos`. With
    // `owned` false the transaction key belongs to nobody, so the wallet
    // cannot derive the output's key.
    size_t add_output(uint64_t amount, const subaddress_index &index, uint64_t global_index, size_t real_pos = 1,
                      bool owned = true)
    {
      const account_public_address addr = address_of(index);
      crypto::public_key tx_pub;
      crypto::secret_key tx_sec;
      crypto::generate_keys(tx_pub, tx_sec);
      // A subaddress is paid with R = r·D, so that a·R is the derivation.
      if (index.major != 0 || index.minor != 0)
        tx_pub = rct::rct2pk(rct::scalarmultKey(rct::pk2rct(addr.m_spend_public_key), rct::sk2rct(tx_sec)));
      crypto::key_derivation derivation;
      EXPECT_TRUE(crypto::generate_key_derivation(addr.m_view_public_key, tx_sec, derivation));
      crypto::public_key out_key;
      const size_t out_index = 1;
      EXPECT_TRUE(crypto::derive_public_key(derivation, out_index, addr.m_spend_public_key, out_key));

      tools::wallet2::transfer_details td;
      td.m_tx.version = 1;
      td.m_tx.vout.resize(out_index + 1);
      cryptonote::set_tx_out(1, rct::rct2pk(rct::skGen()), false, crypto::view_tag{}, td.m_tx.vout[0]);
      cryptonote::set_tx_out(amount, out_key, false, crypto::view_tag{}, td.m_tx.vout[out_index]);
      crypto::public_key extra_key = tx_pub;
      if (!owned)
        crypto::generate_keys(extra_key, tx_sec);
      EXPECT_TRUE(cryptonote::add_tx_pub_key_to_extra_bytes(td.m_tx.extra, extra_key));
      td.m_internal_output_index = out_index;
      td.m_global_output_index = global_index;
      td.m_amount = amount;
      td.m_mask = rct::identity();
      td.m_subaddr_index = index;
      w->m_transfers.push_back(td);

      std::vector<tools::wallet2::get_outs_entry> ring;
      for (size_t n = 0; n <= fake_outputs_count; ++n)
      {
        rct::ctkey member;
        rct::genRandomRingMember(member);
        // The real member's key as the caller has it is a stale one: the
        // builder must use the wallet's own key.
        const uint64_t gidx = n == real_pos ? global_index : global_index + 1000 + 17 * n;
        ring.emplace_back(gidx, rct::rct2pk(member.dest), member.mask);
      }
      outs.push_back(ring);
      return w->m_transfers.size() - 1;
    }

    void build(const dests_t &dsts, const std::vector<size_t> &selected, uint64_t the_fee,
               const tools::tx_dust_policy &policy, cryptonote::transaction &tx, tools::wallet2::pending_tx &ptx)
    {
      w->transfer_selected(dsts, selected, fake_outputs_count, outs, checked_keys, the_fee, {},
                           tools::detail::split_destinations_by_digits, policy, tx, ptx, false);
    }
  };

  // What the chain asks of a version-1 transaction it has the rings of.
  void expect_valid_v1(const cryptonote::transaction &tx, const tools::wallet2::pending_tx &ptx)
  {
    EXPECT_EQ(tx.version, 1u);
    EXPECT_EQ(tx.unlock_time, 0u);
    cryptonote::tx_verification_context tvc{};
    EXPECT_TRUE(cryptonote::core::check_tx_semantic(tx, tvc, 1));
    EXPECT_TRUE(cryptonote::Blockchain::check_tx_outputs(tx, tvc, 1));
    EXPECT_FALSE(tvc.m_verification_failed);
    EXPECT_TRUE(tx_test::ring_signatures_hold(tx, ptx.construction_data.sources));
    uint64_t in = 0;
    EXPECT_TRUE(cryptonote::get_inputs_money_amount(tx, in));
    EXPECT_EQ(in, cryptonote::get_outs_money_amount(tx) + ptx.fee);
  }

  // The subaddress each output of `tx` pays in `w`, or none.
  std::vector<boost::optional<subaddress_index>> owners(const tools::wallet2 &w, const cryptonote::transaction &tx)
  {
    hw::device &dev = hw::get_device("default");
    crypto::key_derivation derivation;
    EXPECT_TRUE(dev.generate_key_derivation(cryptonote::get_tx_pub_key_from_extra(tx),
                                            w.m_account.get_keys().m_view_secret_key, derivation));
    std::vector<crypto::key_derivation> additional;
    for (const auto &k : cryptonote::get_additional_tx_pub_keys_from_extra(tx))
    {
      additional.emplace_back();
      EXPECT_TRUE(dev.generate_key_derivation(k, w.m_account.get_keys().m_view_secret_key, additional.back()));
    }
    std::vector<boost::optional<subaddress_index>> found;
    for (size_t i = 0; i < tx.vout.size(); ++i)
    {
      crypto::public_key key;
      EXPECT_TRUE(cryptonote::get_output_public_key(tx.vout[i], key));
      const auto info = cryptonote::is_out_to_acc_precomp(w.m_subaddresses, key, derivation, additional, i, dev);
      found.push_back(info ? boost::optional<subaddress_index>(info->index) : boost::none);
    }
    return found;
  }

  std::vector<uint64_t> amounts_owned_by(const tools::wallet2 &w, const cryptonote::transaction &tx,
                                         const subaddress_index &index)
  {
    const auto who = owners(w, tx);
    std::vector<uint64_t> a;
    for (size_t i = 0; i < tx.vout.size(); ++i)
      if (who[i] && who[i]->major == index.major && who[i]->minor == index.minor)
        a.push_back(tx.vout[i].amount);
    return sorted(a);
  }

  TEST(wallet2_pre_rct, builds_a_valid_v1_transaction_with_change_and_digit_outputs)
  {
    pre_rct_fixture f;
    const size_t a = f.add_output(8000000000ull, {0, 0}, 500, 2);
    const size_t b = f.add_output(1000000000ull, {0, 1}, 900, 0);
    const account_public_address payee = random_address();
    const dests_t dsts{dest(1001, payee)};
    const auto outs_before = f.outs;
    cryptonote::transaction tx;
    tools::wallet2::pending_tx ptx;
    f.build(dsts, {a, b}, fee, tools::tx_dust_policy(dust_threshold, true), tx, ptx);
    expect_valid_v1(tx, ptx);

    // 9e9 in, 1001 + 1e8 needed: change 8899998999, of which only the chunk
    // 8e9 is above the threshold; the other chunks go to the fee.
    const uint64_t dust = 899998999;
    EXPECT_EQ(vout_amounts(tx), sorted({1, 1000, 8000000000ull}));
    EXPECT_EQ(amounts_owned_by(*f.w, tx, {0, 0}), std::vector<uint64_t>{8000000000ull});
    EXPECT_EQ(ptx.fee, fee + dust);
    EXPECT_EQ(ptx.dust, dust);
    EXPECT_TRUE(ptx.dust_added_to_fee);
    EXPECT_EQ(ptx.change_dts.amount, 8000000000ull);
    EXPECT_TRUE(same(ptx.change_dts.addr, f.w->get_address()));
    EXPECT_FALSE(ptx.change_dts.is_subaddress);
    EXPECT_EQ(ptx.construction_data.change_dts, ptx.change_dts);

    // The pending record against the table of what the builder fills.
    EXPECT_EQ(cryptonote::get_transaction_hash(ptx.tx), cryptonote::get_transaction_hash(tx));
    EXPECT_EQ(ptx.selected_transfers, (std::vector<size_t>{a, b}));
    EXPECT_EQ(ptx.dests, dsts);
    EXPECT_TRUE(ptx.multisig_sigs.empty());
    crypto::public_key tx_pub;
    EXPECT_TRUE(crypto::secret_key_to_public_key(ptx.tx_key, tx_pub));
    EXPECT_EQ(tx_pub, cryptonote::get_tx_pub_key_from_extra(tx));
    EXPECT_TRUE(ptx.additional_tx_keys.empty());
    const tools::wallet2::tx_construction_data &cd = ptx.construction_data;
    EXPECT_EQ(cd.sources.size(), 2u);
    EXPECT_EQ(sorted(amounts_of(cd.splitted_dsts)), sorted({1, 1000, 8000000000ull}));
    EXPECT_EQ(cd.selected_transfers, ptx.selected_transfers);
    EXPECT_EQ(cd.extra, tx.extra);
    EXPECT_EQ(cd.unlock_time, 0u);
    EXPECT_FALSE(cd.use_rct);
    EXPECT_EQ(cd.rct_config.range_proof_type, 0);
    EXPECT_EQ(cd.rct_config.bp_version, 0);
    EXPECT_FALSE(cd.use_view_tags);
    EXPECT_EQ(cd.dests, dsts);
    EXPECT_EQ(cd.subaddr_account, 0u);
    EXPECT_EQ(cd.subaddr_indices, (std::set<uint32_t>{0, 1}));

    // Each source: its ring from the caller, the real member replaced by the
    // wallet's own key and commitment, the key of the creating transaction.
    for (const cryptonote::tx_source_entry &src : cd.sources)
    {
      const size_t k = src.amount == 8000000000ull ? 0 : 1;
      const tools::wallet2::transfer_details &td = f.w->m_transfers[k == 0 ? a : b];
      ASSERT_EQ(src.outputs.size(), f.fake_outputs_count + 1);
      EXPECT_EQ(src.real_output, k == 0 ? 2u : 0u);
      for (size_t n = 0; n < src.outputs.size(); ++n)
      {
        EXPECT_EQ(src.outputs[n].first, std::get<0>(outs_before[k][n]));
        if (n == src.real_output)
        {
          EXPECT_EQ(rct::rct2pk(src.outputs[n].second.dest), td.get_public_key());
          EXPECT_EQ(src.outputs[n].second.mask, rct::zeroCommit(td.m_amount));
        }
        else
        {
          EXPECT_EQ(rct::rct2pk(src.outputs[n].second.dest), std::get<1>(outs_before[k][n]));
          EXPECT_EQ(src.outputs[n].second.mask, std::get<2>(outs_before[k][n]));
        }
      }
      EXPECT_EQ(src.real_out_tx_key, cryptonote::get_tx_pub_key_from_extra(td.m_tx));
      EXPECT_TRUE(src.real_out_additional_tx_keys.empty());
      EXPECT_EQ(src.real_output_in_tx_index, 1u);
      EXPECT_FALSE(src.rct);
      EXPECT_EQ(src.mask, rct::key{});
    }

    // Rings given by the caller are used as they are and left for the next pass.
    EXPECT_EQ(f.outs, outs_before);
    EXPECT_TRUE(f.checked_keys.empty());
  }

  TEST(wallet2_pre_rct, key_images_text_lists_inputs_in_order)
  {
    pre_rct_fixture f;
    const size_t a = f.add_output(3000000000ull, {0, 0}, 40);
    const size_t b = f.add_output(3000000000ull, {0, 0}, 80);
    cryptonote::transaction tx;
    tools::wallet2::pending_tx ptx;
    f.build({dest(5000000000ull, random_address())}, {a, b}, fee, tools::tx_dust_policy(dust_threshold, true), tx,
            ptx);
    ASSERT_EQ(tx.vin.size(), 2u);
    std::string expected;
    for (const auto &in : tx.vin)
      expected += "<" + larch::to_hex::string(larch::as_byte_span(boost::get<cryptonote::txin_to_key>(in).k_image)) +
                  "> ";
    EXPECT_EQ(ptx.key_images, expected);
    EXPECT_EQ(ptx.key_images.size(), 2 * (64 + 3));
  }

  TEST(wallet2_pre_rct, key_images_text_stops_at_an_input_that_is_no_key_input)
  {
    const auto key_input = [](unsigned char fill) {
      cryptonote::txin_to_key in;
      std::memset(&in.k_image, fill, sizeof(in.k_image));
      return cryptonote::txin_v(in);
    };
    const cryptonote::txin_v gen = cryptonote::txin_gen{};
    const std::string wrong_gen = "wrong variant type: N10cryptonote8txin_genE, expected N10cryptonote11txin_to_keyE";
    const std::string refused = "!all_are_txin_to_key. THROW EXCEPTION: error::unexpected_txin_type";

    struct case_t
    {
      const char *what;
      std::vector<cryptonote::txin_v> inputs;
      size_t text_size; // when accepted
      std::vector<std::string> logged;
    } cases[] = {
        {"two key inputs", {key_input(1), key_input(2)}, 134, {}},
        {"no input", {}, 0, {}},
        {"a coinbase input first", {gen, key_input(1)}, 0, {wrong_gen, refused}},
        {"only the first wrong input is looked at", {key_input(1), gen, gen}, 0, {wrong_gen, refused}},
    };
    for (const case_t &c : cases)
    {
      cryptonote::transaction tx;
      tx.vin = c.inputs;
      common_test::log_records logs{"*:FATAL,wallet.wallet2:ERROR", {"wallet.wallet2", "net.http"}};
      std::string text;
      bool thrown = false;
      try
      {
        text = tools::detail::key_images_text(tx);
      }
      catch (const tools::error::unexpected_txin_type &)
      {
        thrown = true;
      }
      EXPECT_EQ(thrown, !c.logged.empty()) << c.what;
      EXPECT_EQ(text.size(), c.text_size) << c.what;
      EXPECT_EQ(logs.messages("wallet.wallet2"), c.logged) << c.what;
    }
  }

  struct dust_case_t
  {
    const char *name;
    uint64_t payment; // of a 1e9 input, with the fee of 1e8
    bool dust_to_fee;
    int dust_addr; // 0 the null address, 1 the change address, 2 another address
    std::vector<uint64_t> outputs;
    std::vector<uint64_t> owned_outputs; // of the wallet's main address
    uint64_t ptx_fee, ptx_dust, change_amount;
    bool change_to_main; // else the change destination keeps the null address
  };

  TEST(wallet2_pre_rct, dust_policy_decides_fee_dust_and_change)
  {
    const std::vector<uint64_t> payment_chunks{5, 50, 600, 7000, 80000, 900000, 9000000, 90000000, 800000000};
    const std::vector<uint64_t> change_chunks{5, 40, 300, 2000, 10000};
    auto with = [](std::vector<uint64_t> a, const std::vector<uint64_t> &b) {
      a.insert(a.end(), b.begin(), b.end());
      return sorted(a);
    };
    const dust_case_t cases[] = {
        {"found equals needed: no change", 900000000, true, 0, {900000000}, {}, fee, 0, 0, false},
        {"12345 all dust to the fee", 899987655, true, 0, sorted(payment_chunks), {}, fee + 12345, 12345, 0, true},
        {"dust paid to the change address", 899987655, false, 1, with(payment_chunks, change_chunks),
         sorted(change_chunks), fee, 0, 12345, true},
        {"dust paid elsewhere", 899987655, false, 2, with(payment_chunks, change_chunks), {}, fee, 12345, 0, true},
    };
    for (const dust_case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      pre_rct_fixture f;
      const size_t in = f.add_output(1000000000ull, {0, 0}, 77);
      const account_public_address elsewhere = random_address();
      account_public_address dust_addr{};
      if (c.dust_addr == 1)
        dust_addr = f.w->get_address();
      else if (c.dust_addr == 2)
        dust_addr = elsewhere;
      cryptonote::transaction tx;
      tools::wallet2::pending_tx ptx;
      f.build({dest(c.payment, random_address())}, {in}, fee, tools::tx_dust_policy(dust_threshold, c.dust_to_fee, dust_addr),
              tx, ptx);
      expect_valid_v1(tx, ptx);
      EXPECT_EQ(vout_amounts(tx), c.outputs);
      EXPECT_EQ(amounts_owned_by(*f.w, tx, {0, 0}), c.owned_outputs);
      EXPECT_EQ(ptx.fee, c.ptx_fee);
      EXPECT_EQ(ptx.dust, c.ptx_dust);
      EXPECT_EQ(ptx.dust_added_to_fee, c.dust_to_fee);
      EXPECT_EQ(ptx.change_dts.amount, c.change_amount);
      EXPECT_TRUE(same(ptx.change_dts.addr, c.change_to_main ? f.w->get_address() : account_public_address{}));
      EXPECT_TRUE(ptx.change_dts.original.empty());
      EXPECT_FALSE(ptx.change_dts.is_subaddress);
      EXPECT_EQ(ptx.construction_data.change_dts, ptx.change_dts);
      // Dust paid out is part of the split list, at the address the policy names.
      size_t to_dust_addr = 0;
      for (const auto &d : ptx.construction_data.splitted_dsts)
        if (same(d.addr, dust_addr) &&
            std::find(change_chunks.begin(), change_chunks.end(), d.amount) != change_chunks.end())
          ++to_dust_addr;
      EXPECT_EQ(to_dust_addr, c.dust_to_fee ? 0u : change_chunks.size());
    }
  }

  TEST(wallet2_pre_rct, change_goes_to_the_first_subaddress_of_the_spent_account)
  {
    pre_rct_fixture f;
    const size_t a = f.add_output(2000000000ull, {3, 1}, 60);
    const size_t b = f.add_output(3000000000ull, {3, 2}, 61);
    cryptonote::transaction tx;
    tools::wallet2::pending_tx ptx;
    f.build({dest(1000000000ull, random_address())}, {a, b}, fee, tools::tx_dust_policy(dust_threshold, true), tx,
            ptx);
    expect_valid_v1(tx, ptx);
    EXPECT_TRUE(same(ptx.change_dts.addr, f.address_of({3, 0})));
    EXPECT_TRUE(ptx.change_dts.is_subaddress);
    // Change 3.9e9: its chunk 9e8 is dust and goes to the fee.
    EXPECT_EQ(ptx.change_dts.amount, 3000000000ull);
    EXPECT_EQ(amounts_owned_by(*f.w, tx, {3, 0}), std::vector<uint64_t>{3000000000ull});
    for (const auto &d : ptx.construction_data.splitted_dsts)
      EXPECT_TRUE(!same(d.addr, ptx.change_dts.addr) || !d.is_subaddress);
    EXPECT_EQ(ptx.construction_data.subaddr_account, 3u);
    EXPECT_EQ(ptx.construction_data.subaddr_indices, (std::set<uint32_t>{1, 2}));
  }

  template <class E>
  bool is_a(const std::exception &e)
  {
    return dynamic_cast<const E *>(&e) != nullptr;
  }

  struct error_case_t
  {
    const char *name;
    std::function<void(pre_rct_fixture &)> run;
    bool (*type_ok)(const std::exception &);
    std::string what; // empty: the type alone is checked
  };

  TEST(wallet2_pre_rct, refusals_come_in_the_documented_order)
  {
    using namespace tools::error;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const tools::tx_dust_policy policy(dust_threshold, true);
    cryptonote::transaction tx;
    tools::wallet2::pending_tx ptx;
    const auto build = [&](pre_rct_fixture &f, const dests_t &dsts, const std::vector<size_t> &selected,
                           uint64_t the_fee = fee) { f.build(dsts, selected, the_fee, policy, tx, ptx); };
    const account_public_address to = random_address();
    const error_case_t cases[] = {
        {"no destinations", [&](pre_rct_fixture &f) { build(f, {}, {f.add_output(5, {0, 0}, 1)}); },
         is_a<zero_destination>, ""},
        {"no destinations, multisig",
         [&](pre_rct_fixture &f) {
           f.w->m_multisig = true;
           build(f, {}, {});
         },
         is_a<zero_destination>, ""},
        {"multisig",
         [&](pre_rct_fixture &f) {
           f.w->m_multisig = true;
           build(f, {dest(5, to)}, {});
         },
         is_a<wallet_internal_error>, "Multisig wallets cannot spend non rct outputs"},
        {"zero amount before an overflow", [&](pre_rct_fixture &f) { build(f, {dest(5, to), dest(0, to), dest(max, to)}, {}); },
         is_a<zero_amount>, ""},
        {"fee plus payment wraps", [&](pre_rct_fixture &f) { build(f, {dest(max, to)}, {}, 1); }, is_a<tx_sum_overflow>,
         ""},
        {"empty selection", [&](pre_rct_fixture &f) { build(f, {dest(5, to)}, {}); },
         [](const std::exception &e) {
           const auto *m = dynamic_cast<const not_enough_unlocked_money *>(&e);
           return m && m->available() == 0 && m->tx_amount() == 5;
         },
         ""},
        {"selection short of the fee",
         [&](pre_rct_fixture &f) { build(f, {dest(5, to)}, {f.add_output(fee, {0, 0}, 3)}); },
         [](const std::exception &e) {
           const auto *m = dynamic_cast<const not_enough_unlocked_money *>(&e);
           return m && m->available() == fee && m->tx_amount() == 5;
         },
         ""},
        {"two accounts",
         [&](pre_rct_fixture &f) {
           build(f, {dest(5, to)}, {f.add_output(fee, {1, 0}, 3), f.add_output(fee, {2, 0}, 4)});
         },
         is_a<wallet_internal_error>, "the tx uses funds from multiple accounts"},
        {"real output not in its ring",
         [&](pre_rct_fixture &f) {
           const size_t i = f.add_output(2 * fee, {0, 0}, 3);
           std::get<0>(f.outs[0][1]) = 4;
           build(f, {dest(5, to)}, {i});
         },
         is_a<wallet_internal_error>, "real output not found"},
        {"ring shorter than the decoy count",
         [&](pre_rct_fixture &f) {
           const size_t i = f.add_output(2 * fee, {0, 0}, 3);
           f.outs[0].resize(f.fake_outputs_count);
           build(f, {dest(5, to)}, {i});
         },
         is_a<wallet_internal_error>, "too few ring candidates for a selected transfer"},
        {"no rings: they are asked of the daemon, here none",
         [&](pre_rct_fixture &f) {
           const size_t i = f.add_output(2 * fee, {0, 0}, 3);
           f.outs.clear();
           build(f, {dest(5, to)}, {i});
         },
         is_a<wallet_internal_error>, "Failed to get height"},
        {"dust above the threshold",
         [&](pre_rct_fixture &f) {
           const size_t i = f.add_output(2 * fee, {0, 0}, 3);
           f.w->transfer_selected(dests_t{dest(5, to)}, {i}, f.fake_outputs_count, f.outs, f.checked_keys, fee, {},
                                  oversized_dust_strategy, policy, tx, ptx, false);
         },
         is_a<wallet_internal_error>, "invalid dust value: dust = 2000000001, dust_threshold = 2000000000"},
        {"output the wallet cannot spend",
         [&](pre_rct_fixture &f) { build(f, {dest(5, to)}, {f.add_output(2 * fee, {0, 0}, 3, 1, false)}); },
         is_a<tx_not_constructed>, ""},
        {"weight at the limit",
         [&](pre_rct_fixture &f) {
           const size_t i = f.add_output(2 * fee, {0, 0}, 3);
           f.w->m_upper_transaction_weight_limit = 1;
           build(f, {dest(5, to)}, {i});
         },
         [](const std::exception &e) {
           const auto *m = dynamic_cast<const tx_too_big *>(&e);
           return m && m->tx_valid() && m->tx_weight_limit() == 1;
         },
         ""},
        {"no weight limit set: the fork rules decide it, and they ask the daemon",
         [&](pre_rct_fixture &f) {
           const size_t i = f.add_output(2 * fee, {0, 0}, 3);
           f.w->m_upper_transaction_weight_limit = 0;
           build(f, {dest(5, to)}, {i});
         },
         is_a<wallet_internal_error>, "Failed to get height"},
    };
    for (const error_case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      pre_rct_fixture f;
      ptx = tools::wallet2::pending_tx();
      try
      {
        c.run(f);
        ADD_FAILURE() << "no exception";
      }
      catch (const std::exception &e)
      {
        EXPECT_TRUE(c.type_ok(e)) << typeid(e).name() << ": " << e.what();
        if (!c.what.empty())
        {
          EXPECT_EQ(std::string(e.what()), c.what);
        }
      }
      // A refused build leaves the pending record alone.
      EXPECT_TRUE(ptx.selected_transfers.empty());
      EXPECT_TRUE(ptx.key_images.empty());
    }
  }

  TEST(wallet2_pre_rct, source_log_line_keeps_the_real_member_out)
  {
    cryptonote::tx_source_entry src;
    for (uint64_t g : {7, 9, 12})
      src.outputs.emplace_back(g, rct::ctkey{});
    src.amount = 1234;
    src.real_output = 1;
    src.real_output_in_tx_index = 5;
    {
      common_test::log_records logs("*:WARNING,wallet.wallet2:DEBUG", {"wallet.wallet2"});
      tools::detail::print_source_entry(src);
      const auto got = logs.take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].level, el::Level::Debug);
      EXPECT_EQ(got[0].message, "amount=0.000000001234, indexes: 7 9 12 ");
    }
    {
      common_test::log_records logs("*:WARNING,wallet.wallet2:INFO", {"wallet.wallet2"});
      tools::detail::print_source_entry(src);
      EXPECT_TRUE(logs.take().empty());
    }

    // The builder logs each input this way, never the position it signs with.
    pre_rct_fixture f;
    const size_t i = f.add_output(2 * fee, {0, 0}, 3);
    f.logs.take();
    cryptonote::transaction tx;
    tools::wallet2::pending_tx ptx;
    f.build({dest(5, random_address())}, {i}, fee, tools::tx_dust_policy(dust_threshold, true), tx, ptx);
    size_t source_lines = 0;
    for (const auto &r : f.logs.take())
    {
      if (r.category != "wallet.wallet2")
        continue;
      EXPECT_EQ(r.message.find("real_output"), std::string::npos) << r.message;
      source_lines += r.message.compare(0, 7, "amount=") == 0 ? 1 : 0;
    }
    EXPECT_EQ(source_lines, 1u);
  }

  // Below the RingCT fork a Founder purchase leaves the wallet as a version-1
  // transaction; construction's hook proves both payments in the marker, for
  // an owner written for the main network.
  TEST(wallet2_pre_rct, founder_purchase_built_as_version_1_carries_a_payment_proof_that_verifies)
  {
    using namespace cryptonote::tvk_nft;
    constexpr uint64_t coin = 1000000000000ull;
    pre_rct_fixture f;
    const size_t a = f.add_output(300000 * coin, {0, 0}, 500, 2);
    const size_t b = f.add_output(200001 * coin, {0, 0}, 900, 0);
    account_public_address sales, treasury;
    ASSERT_TRUE(get_founder_payment_addresses(cryptonote::MAINNET, sales, treasury));

    purchase_marker unproven;
    unproven.version = 2;
    unproven.nft_id = "FOUNDER_ELITE_002";
    unproven.owner = f.w->m_account.get_public_address_str(cryptonote::MAINNET);
    unproven.price = founder_price;
    unproven.fee = founder_fee;
    unproven.seller_amount = founder_seller_amount;
    unproven.sales_tx_key = std::string(payment_tx_key_size, '\0');
    unproven.sales_proof = std::string(payment_proof_size, '\0');
    unproven.fee_tx_key = std::string(payment_tx_key_size, '\0');
    unproven.fee_proof = std::string(payment_proof_size, '\0');
    std::string encoded;
    ASSERT_TRUE(serialize_purchase_marker(unproven, encoded));
    std::vector<uint8_t> extra;
    ASSERT_TRUE(cryptonote::add_tvk_nft_purchase_to_tx_extra(extra, encoded));

    cryptonote::transaction tx;
    tools::wallet2::pending_tx ptx;
    f.w->transfer_selected(dests_t{dest(founder_seller_amount, sales), dest(founder_fee, treasury)}, {a, b},
                           f.fake_outputs_count, f.outs, f.checked_keys, fee, extra,
                           tools::detail::split_destinations_by_digits, tools::tx_dust_policy(dust_threshold, true),
                           tx, ptx, false);
    expect_valid_v1(tx, ptx);
    for (uint64_t amount : vout_amounts(tx))
      EXPECT_TRUE(cryptonote::is_valid_decomposed_amount(amount)) << amount;

    std::vector<cryptonote::tx_extra_field> fields;
    cryptonote::tx_extra_tvk_nft_purchase field;
    ASSERT_TRUE(cryptonote::parse_tx_extra(tx.extra, fields));
    ASSERT_TRUE(cryptonote::find_tx_extra_field_by_type(fields, field));
    purchase_marker proven;
    ASSERT_TRUE(parse_purchase_marker(field.marker, proven));
    EXPECT_NE(unproven.sales_proof, proven.sales_proof);
    EXPECT_NE(unproven.fee_proof, proven.fee_proof);
    EXPECT_TRUE(verify_founder_payment(tx, proven, cryptonote::MAINNET));
    // The proof is of this owner's purchase and no other's.
    purchase_marker other = proven;
    other.owner = random_account_address_text();
    EXPECT_FALSE(verify_founder_payment(tx, other, cryptonote::MAINNET));
  }
}

}  // namespace wallet2_pre_rct_test
