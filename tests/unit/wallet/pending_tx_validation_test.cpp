// The checks of built transactions, run on real transactions: owned outputs
// made without a chain, spent by the transaction builder, wrapped the way the
// wallet wraps what it built. Each fault is planted into a transaction that
// passes, so the message seen is the one of that fault and no other.

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_core/tx_test_util.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "hex.h"
#include "ringct/rctCommitments.h"
#include "ringct/rctOps.h"
#include "span.h"
#include "wallet/pending_tx_validation.h"

namespace pending_tx_validation_test
{
using cryptonote::account_public_address;
using cryptonote::tx_destination_entry;
using tools::wallet2;

namespace
{
  const cryptonote::network_type nettype = cryptonote::TESTNET;
  const rct::RCTConfig clsag_bp_plus{2, 4};
  constexpr size_t ring_size = 11;
  // The owned output sits at index 1 of its transaction, not 0, so a check that ignored the index
  // and took the first output would not go unnoticed by accident of a zero.
  constexpr size_t out_index = 1;

  // Keeps the validator's and the builder's records off the console, and
  // lets a test look at them.
  struct quiet_logs
  {
    // Each test creates this object first, before any transaction is built, so the records of the
    // set-up are covered as well as those of the checks.
    common_test::log_records records{"*:WARNING,wallet.tx_builder:ERROR,serialization:ERROR,cn:ERROR",
                                     {"wallet.tx_builder", "serialization", "cn", "wallet.wallet2", "default"}};
  };

  std::string failure_of(const std::function<void()> &f)
  {
    // Turns the outcome into text: the message of a runtime_error, or the empty string when f
    // returns normally. Exceptions of other families, such as std::logic_error, are not caught
    // here and end the test, so they cannot be mistaken for a check's verdict.
    try
    {
      f();
    }
    catch (const std::runtime_error &e)
    {
      return e.what();
    }
    return "";
  }

  // A random scalar times the base point gives a valid curve point, so a check that fails on it
  // does so because the key is the wrong one, not because it is malformed.
  rct::key random_point() { return rct::scalarmultBaseKey(rct::skGen()); }

  std::string hex8(const crypto::hash8 &id) { return larch::to_hex::string(larch::as_byte_span(id)); }

  tx_destination_entry standard_to(const account_public_address &addr, uint64_t amount)
  {
    tx_destination_entry d = tx_test::destination(amount, addr);
    // The text in original has to name the same address, with the same subaddress designation, as
    // the entry itself, because the checks parse it and compare. The false here therefore belongs
    // with the entry's plain designation.
    d.original = cryptonote::get_account_address_as_str(nettype, false, addr);
    return d;
  }

  tx_destination_entry subaddress_to(const account_public_address &addr, uint64_t amount)
  {
    // The designation is given twice, here as a flag on the entry and below in the encoded text.
    // Changing just one of them makes the entry fail the is_subaddress comparison.
    tx_destination_entry d = tx_test::destination(amount, addr, true);
    d.original = cryptonote::get_account_address_as_str(nettype, true, addr);
    return d;
  }

  tx_destination_entry integrated_to(const account_public_address &addr, const crypto::hash8 &id, uint64_t amount)
  {
    tx_destination_entry d = tx_test::destination(amount, addr);
    d.original = cryptonote::get_account_integrated_address_as_str(nettype, addr, id);
    // The flag and the integrated text go together. The address keys are those of the plain
    // address; the id lives only in the text, which is where the checks read it from.
    d.is_integrated = true;
    return d;
  }

  // The extra a transfer to an integrated address starts from: the plain id,
  // which the builder encrypts for the recipient.
  std::vector<uint8_t> payment_id_extra(const crypto::hash8 &id)
  {
    cryptonote::blobdata nonce;
    cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(nonce, id);
    std::vector<uint8_t> extra;
    EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(extra, nonce));
    return extra;
  }

  std::string key_images_of(const cryptonote::transaction &tx)
  {
    // Each image is written as "<hex> " with a space after the last one too. The checks rebuild
    // this text from the inputs and compare it exactly, so the trailing space is part of the
    // format. An input that is not a txin_to_key makes boost::get throw.
    std::string text;
    for (const cryptonote::txin_v &in : tx.vin)
      text += "<" + larch::to_hex::string(larch::as_byte_span(boost::get<cryptonote::txin_to_key>(in).k_image)) + "> ";
    return text;
  }

  // A sending wallet: its owned outputs (one transfer record and one source
  // per output) and what it built from them.
  struct sender_t
  {
    tx_test::wallet me;
    std::vector<wallet2::transfer_details> transfers;
    std::vector<cryptonote::tx_source_entry> sources; // parallel to transfers

    // Version-1 outputs are plain: no RingCT, the identity mask.
    size_t add_output(uint64_t amount, bool rct = true)
    {
      const size_t k = transfers.size();
      // Ring position and starting value vary with k: output 0 gets 5 and 1000, output 1 gets 8
      // and 1200. Real members thus sit at different places in their rings, and the code below
      // that finds a transfer by its source's global index relies on no two outputs sharing one.
      cryptonote::tx_source_entry src =
          tx_test::make_source(me, amount, ring_size, (3 * k + 5) % ring_size, 1000 + 200 * k, out_index);
      if (!rct)
      {
        // The mask and the ring member's commitment have to change together. The checks recompute
        // the commitment from the amount and the mask, so the one make_source left would no longer
        // open.
        src.rct = false;
        src.mask = rct::identity();
        src.outputs[src.real_output].second.mask = rct::commit(amount, rct::identity());
      }
      wallet2::transfer_details td;
      cryptonote::tx_out out;
      out.target = cryptonote::txout_to_key{rct::rct2pk(src.outputs[src.real_output].second.dest)};
      // Filled up to and including out_index, so that vout[1] exists for the transfer to point at.
      // Both entries hold the same key; only the one at m_internal_output_index is meant to be
      // used.
      td.m_tx.vout.assign(out_index + 1, out);
      td.m_internal_output_index = out_index;
      td.m_global_output_index = src.outputs[src.real_output].first;
      td.m_amount = amount;
      td.m_rct = rct;
      td.m_mask = src.mask;
      transfers.push_back(td);
      sources.push_back(src);
      return k;
    }

    boost::optional<tools::wallet::key_image_resolver> resolver() const
    {
      // Looks the key image up when it is called, not when the resolver is made, so a test can
      // alter a transfer afterwards and the checks see it. The sender must outlive the resolver.
      // An index past the list makes at() throw std::out_of_range, which failure_of lets through.
      return tools::wallet::key_image_resolver(
          [this](uint64_t k) -> const crypto::key_image { return transfers.at(k).m_key_image; });
    }

    // The wallet's wrapping of one built transaction: the user's destinations,
    // a change entry (always there, possibly of zero), the split list with the
    // change when it is paid or when there is a single destination.
    wallet2::pending_tx build(const std::vector<size_t> &selected, const std::vector<tx_destination_entry> &dests,
                              uint64_t change, const std::vector<uint8_t> &extra = {}, bool rct = true,
                              bool use_view_tags = true)
    {
      wallet2::pending_tx ptx;
      wallet2::tx_construction_data &cd = ptx.construction_data;
      cd.change_dts = tx_test::destination(change, me.address());
      cd.splitted_dsts = dests;
      // With one destination and no change the list still gets a zero entry, so two outputs are
      // built. With two destinations and no change it stays at those two, and no output goes to
      // the sender.
      if (change != 0 || dests.size() == 1)
        cd.splitted_dsts.push_back(cd.change_dts);
      for (size_t k : selected)
        cd.sources.push_back(sources.at(k));
      // The builder works on the lists inside construction_data itself, so whatever order it
      // leaves them in is the order the checks later pair with the inputs and outputs. Passing
      // copies would leave the recorded lists out of step with the transaction.
      EXPECT_TRUE(cryptonote::construct_tx_with_new_tx_key(me.keys(), me.subaddresses, cd.sources, cd.splitted_dsts,
                                                           me.address(), extra, ptx.tx, ptx.tx_key,
                                                           ptx.additional_tx_keys, rct, clsag_bp_plus, use_view_tags));
      // Kept in the caller's order, while the sources now follow the inputs. The two lists can
      // therefore differ in order, and the same selection is written to ptx below because the
      // checks compare both copies.
      cd.selected_transfers = selected;
      cd.extra = extra;
      cd.use_rct = rct;
      cd.rct_config = clsag_bp_plus;
      cd.use_view_tags = use_view_tags;
      cd.dests = dests;

      uint64_t in = 0, out = 0;
      for (const auto &s : cd.sources)
        in += s.amount;
      for (const auto &d : cd.splitted_dsts)
        out += d.amount;
      // A RingCT transaction states its fee in the signature. Version 1 has no such field, so the
      // fee is what the outputs leave over: 5000000 in, 3000000 and 1500000 out, gives 500000.
      ptx.fee = rct ? ptx.tx.rct_signatures.txnFee : in - out;
      ptx.change_dts = cd.change_dts;
      ptx.selected_transfers = selected;
      // Has to be taken after building, since the text follows the order of the finished inputs.
      ptx.key_images = key_images_of(ptx.tx);
      ptx.dests = dests;

      // The builder reordered the sources to follow the inputs: each input's
      // key image belongs to the transfer whose output is its real member.
      for (size_t i = 0; i < ptx.tx.vin.size(); ++i)
        for (auto &td : transfers)
          if (td.m_global_output_index == cd.sources[i].outputs[cd.sources[i].real_output].first)
            td.m_key_image = boost::get<cryptonote::txin_to_key>(ptx.tx.vin[i]).k_image;
      return ptx;
    }

    void check(const wallet2::pending_tx &ptx, bool tx_keys_unknown = false, bool with_resolver = true,
               bool read_only = false) const
    {
      // boost::none stands for a caller that cannot supply key images; the checks then skip the
      // comparison of inputs with their sources. The transfers are passed by the sender's current
      // state, so faults planted there after building take effect.
      tools::wallet::sanity_check_pending_tx(ptx, nettype, me.keys(), me.subaddresses, transfers, tx_keys_unknown,
                                             with_resolver ? resolver() : boost::none, read_only);
    }

    std::string failure(const wallet2::pending_tx &ptx, bool tx_keys_unknown = false, bool with_resolver = true,
                        bool read_only = false) const
    {
      return failure_of([&] { check(ptx, tx_keys_unknown, with_resolver, read_only); });
    }
  };

  // Chosen with eight different bytes, so a shifted, reversed or cut id does not compare equal by
  // chance.
  const crypto::hash8 payment_id = {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}};

  // The transactions of the table below, each built fresh.
  enum class shape
  {
    standard_and_change,
    subaddress_and_standard,
    integrated,
    integrated_as_uri,
    one_subaddress,
    two_inputs,
    without_view_tags,
    version_1,
    alias_text,
    two_recipients_no_change,
    two_integrated_same_address,
  };

  struct scenario
  {
    // Members are built in this order, and the transaction is assembled in the constructor body,
    // once the sender and both recipients have their keys.
    sender_t sender;
    tx_test::wallet alice, bob;
    wallet2::pending_tx ptx;

    explicit scenario(shape s)
    {
      // Two outputs exist in every scenario, a at index 0 with 5000000 and b at index 1 with
      // 7000000, though most shapes spend only a. The unspent b gives the fault table a transfer
      // that is real but not among the sources.
      const size_t a = sender.add_output(5000000, s != shape::version_1);
      const size_t b = sender.add_output(7000000, s != shape::version_1);
      switch (s)
      {
      case shape::standard_and_change:
        ptx = sender.build({a}, {standard_to(alice.address(), 3000000)}, 1500000);
        break;
      case shape::subaddress_and_standard:
        // Pays 2000000, 1000000 and 1000000 change out of 5000000. A subaddress next to a standard
        // recipient is what makes the builder create additional transaction keys.
        ptx = sender.build({a}, {subaddress_to(alice.subaddress(1, 3), 2000000), standard_to(bob.address(), 1000000)},
                           1000000);
        break;
      case shape::integrated:
        // The id is given twice: in the destination's text, for the checks, and in the extra,
        // where the builder replaces it with its encrypted form.
        ptx = sender.build({a}, {integrated_to(alice.address(), payment_id, 3000000)}, 1500000,
                           payment_id_extra(payment_id));
        break;
      case shape::integrated_as_uri:
      {
        tx_destination_entry d = integrated_to(alice.address(), payment_id, 3000000);
        // The same address inside a payment URI. The checks have to reach the integrated address
        // through the URI for the id to be found.
        d.original = "corvan:" + d.original + "?tx_description=rent";
        ptx = sender.build({a}, {d}, 1500000, payment_id_extra(payment_id));
        break;
      }
      case shape::one_subaddress:
        ptx = sender.build({a}, {subaddress_to(alice.subaddress(0, 9), 3000000)}, 1500000);
        break;
      case shape::two_inputs:
        // Selected as b, a, so the selection order is the reverse of the transfer list. 12000000
        // goes in, 11000000 comes out, and 1000000 is left as the fee.
        ptx = sender.build({b, a}, {standard_to(alice.address(), 9000000)}, 2000000);
        break;
      case shape::without_view_tags:
        ptx = sender.build({a}, {standard_to(alice.address(), 3000000)}, 1500000, {}, true, false);
        break;
      case shape::version_1:
        // Needs the outputs to have been added as plain ones above; a RingCT source is refused in
        // a version 1 transaction.
        ptx = sender.build({a}, {standard_to(alice.address(), 3000000)}, 1500000, {}, false, false);
        break;
      case shape::alias_text:
      {
        tx_destination_entry d = standard_to(alice.address(), 3000000);
        // Text that is no encoded address, as left by a user who typed a name. Such text has
        // nothing to compare the entry with, and the transaction passes.
        d.original = "alice.example";
        ptx = sender.build({a}, {d}, 1500000);
        break;
      }
      case shape::two_recipients_no_change:
        // 3000000 and 1500000 use up what standard_and_change pays in total, so the fee is the
        // same 500000 but no output returns to the sender.
        ptx = sender.build({a}, {standard_to(alice.address(), 3000000), standard_to(bob.address(), 1500000)}, 0);
        break;
      case shape::two_integrated_same_address:
        // Both entries name the same address and the same id, yet the checks refuse more than one
        // integrated entry. This is the shape that cannot pass, so it is left out of the passing
        // test.
        ptx = sender.build({a},
                           {integrated_to(alice.address(), payment_id, 1000000),
                            integrated_to(alice.address(), payment_id, 2000000)},
                           1500000, payment_id_extra(payment_id));
        break;
      }
    }

    std::string failure(bool tx_keys_unknown = false, bool with_resolver = true, bool read_only = false) const
    {
      return sender.failure(ptx, tx_keys_unknown, with_resolver, read_only);
    }
  };

  const std::string pending = "sanity_check_pending_tx: ";

  // Sets a source's amount everywhere the checks meet it: the source, its
  // transfer and the real member's commitment.
  void set_source_amount(scenario &s, size_t input, uint64_t amount)
  {
    // input counts along the transaction's inputs, not along the sender's transfers; the transfer
    // is therefore found by global index below.
    cryptonote::tx_source_entry &src = s.ptx.construction_data.sources[input];
    src.amount = amount;
    // Commits to the new amount under the old mask, so the commitment check still succeeds and
    // only the sums can complain. Changing 5000000 to 5000001 this way leaves the balance off by
    // exactly one.
    src.outputs[src.real_output].second.mask = rct::commit(amount, src.mask);
    for (auto &td : s.sender.transfers)
      if (td.m_global_output_index == src.outputs[src.real_output].first)
        td.m_amount = amount;
  }

  // Plants destination entry `n` of the split list into the user's list too,
  // so that only the planted fault differs.
  void set_destination(scenario &s, size_t split_index, const tx_destination_entry &d)
  {
    wallet2::tx_construction_data &cd = s.ptx.construction_data;
    // A copy, because the next line overwrites the entry and the loops still need the old value to
    // find it in the user's lists. Both user lists are updated alike, since a difference between
    // them is a fault with its own message. A change entry has no counterpart there and changes
    // the split list only.
    const tx_destination_entry old = cd.splitted_dsts[split_index];
    cd.splitted_dsts[split_index] = d;
    for (auto *list : {&cd.dests, &s.ptx.dests})
      for (auto &e : *list)
        if (e == old)
          e = d;
  }

  size_t split_index_of(const scenario &s, const account_public_address &addr)
  {
    // Outputs need not keep the order in which destinations were given, so tests look an entry up
    // by spend key instead of assuming a position.
    const auto &split = s.ptx.construction_data.splitted_dsts;
    for (size_t i = 0; i < split.size(); ++i)
      if (split[i].addr.m_spend_public_key == addr.m_spend_public_key)
        return i;
    ADD_FAILURE() << "no such destination";
    // Index 0 lets the caller go on after the recorded failure; the test has already failed by
    // then.
    return 0;
  }
}

// ---- transactions that pass ---------------------------------------------------

TEST(pending_tx_validation, built_transactions_pass_with_every_flag_combination)
{
  quiet_logs logs;
  // The shape with two integrated entries is missing here because the checks refuse it as built.
  const shape shapes[] = {shape::standard_and_change,      shape::subaddress_and_standard, shape::integrated,
                          shape::integrated_as_uri,        shape::one_subaddress,          shape::two_inputs,
                          shape::without_view_tags,        shape::version_1,               shape::alias_text,
                          shape::two_recipients_no_change};
  for (const shape sh : shapes)
  {
    SCOPED_TRACE(static_cast<int>(sh));
    scenario s(sh);
    // Bit 0 is tx_keys_unknown, bit 1 with_resolver and bit 2 read_only. Flags 5, for example,
    // means unknown keys, no resolver and read-only.
    for (int flags = 0; flags < 8; ++flags)
      EXPECT_EQ("", s.failure(flags & 1, flags & 2, flags & 4)) << "flags " << flags;
    // The set form with a single member must agree with the single form, so a set-wide check that
    // objected to an ordinary transaction would show up here.
    EXPECT_EQ("", failure_of([&] {
      tools::wallet::sanity_check_pending_txes({s.ptx}, nettype, s.sender.me.keys(), s.sender.me.subaddresses,
                                               s.sender.transfers, false, s.sender.resolver(), false);
    }));
  }
}

TEST(pending_tx_validation, a_lone_subaddress_recipient_gets_its_own_transaction_key_and_no_additional_keys)
{
  quiet_logs logs;
  scenario s(shape::one_subaddress);
  ASSERT_TRUE(s.ptx.additional_tx_keys.empty());
  const wallet2::tx_construction_data &cd = s.ptx.construction_data;
  std::vector<cryptonote::txout_to_tagged_key> outs;
  // View tags are on for this shape, so the outputs hold txout_to_tagged_key; for untagged outputs
  // boost::get would throw.
  for (const auto &o : s.ptx.tx.vout)
    outs.push_back(boost::get<cryptonote::txout_to_tagged_key>(o.target));

  crypto::public_key tx_pub;
  std::vector<crypto::public_key> additional;
  tools::wallet::validate_tx_outs(s.ptx, outs, s.sender.me.keys().m_view_secret_key, cd.change_dts, cd.splitted_dsts,
                                  s.ptx.tx_key, s.ptx.additional_tx_keys, tx_pub, additional);
  const account_public_address sub = s.alice.subaddress(0, 9);
  // For a lone subaddress recipient the transaction public key is the secret key times the
  // recipient's spend key, not times the base point. Without this the recipient could not derive
  // the output, and it is the reason no additional keys are needed.
  EXPECT_EQ(rct::rct2pk(rct::scalarmultKey(rct::pk2rct(sub.m_spend_public_key), rct::sk2rct(s.ptx.tx_key))), tx_pub);
  EXPECT_TRUE(additional.empty());

  // Two keys for two entries, the recipient and the change, would be the right number if
  // additional keys were called for. They are refused here because a lone subaddress needs none,
  // so it is the presence of keys that counts.
  std::vector<crypto::secret_key> extra_keys(cd.splitted_dsts.size());
  EXPECT_EQ("validate_tx_outs: additional tx keys invalid size", failure_of([&] {
              tools::wallet::validate_tx_outs(s.ptx, outs, s.sender.me.keys().m_view_secret_key, cd.change_dts,
                                              cd.splitted_dsts, s.ptx.tx_key, extra_keys, tx_pub, additional);
            }));
}

TEST(pending_tx_validation, a_subaddress_beside_a_standard_address_needs_one_additional_key_per_output)
{
  quiet_logs logs;
  scenario s(shape::subaddress_and_standard);
  const auto &cd = s.ptx.construction_data;
  // The subaddress, the standard address and the change make three entries; the change counts as
  // an output that needs its own key.
  ASSERT_EQ(3u, cd.splitted_dsts.size());
  EXPECT_EQ(cd.splitted_dsts.size(), s.ptx.additional_tx_keys.size());
  EXPECT_EQ(cd.splitted_dsts.size(), cryptonote::get_additional_tx_pub_keys_from_extra(s.ptx.tx).size());

  // Two keys for three outputs. The public keys in the extra stay at three, so only the secret
  // list is short.
  s.ptx.additional_tx_keys.pop_back();
  EXPECT_EQ("validate_tx_outs: additional tx keys invalid size", s.failure());
  // Without the real keys nothing is derived, so nothing is missed.
  EXPECT_EQ("", s.failure(true));
}

// ---- one planted fault, one message --------------------------------------------

TEST(pending_tx_validation, each_planted_fault_gives_its_own_message)
{
  quiet_logs logs;
  struct case_t
  {
    const char *name;
    shape base;
    // Runs on a finished, passing scenario and may touch the transaction, the construction data or
    // the sender's transfers. Values that are recorded in several places have to be changed in
    // each of them, or an earlier consistency check answers instead of the intended one.
    std::function<void(scenario &)> plant;
    std::string message;
    // Set where the fault also alters what the real keys would reproduce, such as a destination's
    // key or amount. With the keys unknown the derivations are skipped and the check under test
    // gets to speak.
    bool tx_keys_unknown = false;
    // False only where the shape itself is the fault and nothing is planted.
    bool base_passes = true;
  } cases[] = {
    {"unlock time", shape::standard_and_change, [](scenario &s) { s.ptx.construction_data.unlock_time = 10; },
     pending + "unlock_time differs from construction data"},
    {"key images without the last space", shape::two_inputs, [](scenario &s) { s.ptx.key_images.pop_back(); },
     pending + "failed reconstructing key_images field"},
    {"duplicate key image", shape::two_inputs,
     [](scenario &s) {
       auto &vin = s.ptx.tx.vin;
       boost::get<cryptonote::txin_to_key>(vin[1]).k_image = boost::get<cryptonote::txin_to_key>(vin[0]).k_image;
       // The text is rebuilt from the altered inputs; otherwise the key_images comparison would
       // fail before the duplicate is looked for.
       s.ptx.key_images = key_images_of(s.ptx.tx);
     },
     pending + "duplicate key images"},
    {"fee differs from the signature's fee", shape::standard_and_change, [](scenario &s) { s.ptx.fee += 1; },
     pending + "inconsistent fee for tx.v > 1 transaction"},
    {"dust above the fee it was added to", shape::standard_and_change,
     [](scenario &s) {
       s.ptx.dust_added_to_fee = true;
       // One more than the fee that is supposed to contain it, the smallest value that breaks the
       // rule.
       s.ptx.dust = s.ptx.fee + 1;
     },
     pending + "invalid dust amount when dust added to fee"},
    {"two integrated destinations", shape::two_integrated_same_address, [](scenario &) {},
     pending + "more than one integrated address detected", false, false},
    {"another transaction key", shape::standard_and_change, [](scenario &s) { s.ptx.tx_key = rct::rct2sk(rct::skGen()); },
     "validate_tx_outs: failed reproducing onetime address"},
    {"change entry differs", shape::standard_and_change, [](scenario &s) { s.ptx.change_dts.original = "x"; },
     pending + "change_dts inconsistent"},
    {"user's destinations differ", shape::standard_and_change,
     [](scenario &s) { s.ptx.construction_data.dests[0].original.clear(); },
     pending + "destination vecs are inconsistent"},
    {"selected transfers differ", shape::two_inputs,
     [](scenario &s) { std::swap(s.ptx.construction_data.selected_transfers[0], s.ptx.construction_data.selected_transfers[1]); },
     pending + "selected_transfers inconsistent"},
    {"a transfer that is not among the sources", shape::standard_and_change,
     [](scenario &s) {
       // Transfer 1 exists but its output is not spent here. Both selection lists are changed, so
       // they agree with each other and only the comparison with the sources can fail.
       s.ptx.selected_transfers = {1};
       s.ptx.construction_data.selected_transfers = {1};
     },
     pending + "global index mismatch between sources and tx"},
    {"transfer index past the list", shape::standard_and_change,
     [](scenario &s) {
       // The sender has transfers 0 and 1, so 7 is out of range. The index must be refused before
       // it is used to read the list.
       s.ptx.selected_transfers = {7};
       s.ptx.construction_data.selected_transfers = {7};
     },
     pending + "invalid transfers index"},
    {"ring index 11 of 11", shape::standard_and_change,
     [](scenario &s) { s.ptx.construction_data.sources[0].real_output = ring_size; },
     pending + "ring sig index 11 out of input set size 11"},
    {"real member's commitment", shape::standard_and_change,
     [](scenario &s) {
       // The new source mask no longer opens the commitment, and it also differs from the
       // transfer's mask, which is set to the identity. That the commitment message appears shows
       // that this check comes before the comparison of masks.
       auto &src = s.ptx.construction_data.sources[0];
       s.sender.transfers[0].m_mask = rct::identity();
       src.mask = rct::skGen();
     },
     pending + "failed reproducing real input's amount commitment"},
    {"transfer's mask", shape::standard_and_change, [](scenario &s) { s.sender.transfers[0].m_mask = rct::skGen(); },
     pending + "transfer - mask mismatch"},
    {"transfer's output index", shape::standard_and_change,
     [](scenario &s) {
       auto &td = s.sender.transfers[0];
       // Appends a copy of the real output and points the transfer at it: index 2 instead of 1.
       // The key found there is still the right one, so only the index differs from the source.
       td.m_tx.vout.push_back(td.m_tx.vout[out_index]);
       td.m_internal_output_index = out_index + 1;
     },
     pending + "transfer - input's output-set index mismatch"},
    {"transfer's RingCT flag", shape::standard_and_change, [](scenario &s) { s.sender.transfers[0].m_rct = false; },
     pending + "transfer - 'is rct' mismatch"},
    {"inputs past 2^64 - 1", shape::two_inputs,
     [](scenario &s) {
       // 2^63 twice is 2^64, one more than fits. Each amount alone is valid, so the check has to
       // catch the overflow while adding rather than look at the wrapped sum of 0.
       set_source_amount(s, 0, uint64_t(1) << 63);
       set_source_amount(s, 1, uint64_t(1) << 63);
     },
     pending + "input amount > 2^64 - 1"},
    {"outputs and fee do not add up to the inputs", shape::standard_and_change,
     [](scenario &s) { set_source_amount(s, 0, 5000001); }, pending + "output amount != input amount"},
    {"a one-output version 2 transaction", shape::standard_and_change,
     [](scenario &s) {
       // A sender that left out the zero change of a single destination.
       s.ptx.change_dts.amount = 0;
       // Both records of the change are set to zero, because a difference between them would be
       // reported as inconsistent change.
       s.ptx.construction_data.change_dts.amount = 0;
       // Outputs and split list shrink from two to one together, so their lengths still match and
       // the rule on the list's size is what answers.
       s.ptx.tx.vout.pop_back();
       s.ptx.construction_data.splitted_dsts.pop_back();
     },
     pending + "failed checking splitted_dsts size", true},
    {"an output nobody asked for", shape::two_recipients_no_change,
     [](scenario &s) {
       // Only the split list asks for one unit more. The user's lists keep the old amount and
       // there is no change to account for the difference, so the entry matches nothing that was
       // requested.
       tx_destination_entry d = s.ptx.construction_data.splitted_dsts[0];
       d.amount += 1;
       s.ptx.construction_data.splitted_dsts[0] = d;
     },
     pending + "failed checking splitted_dsts consistency", true},
    {"address text of another address", shape::standard_and_change,
     [](scenario &s) {
       const size_t n = split_index_of(s, s.alice.address());
       tx_destination_entry d = s.ptx.construction_data.splitted_dsts[n];
       // The entry still pays the first recipient, whose keys match the output; just the text now
       // names the second. This is what a user would see on screen, so it has to agree with the
       // keys.
       d.original = cryptonote::get_account_address_as_str(nettype, false, s.bob.address());
       set_destination(s, n, d);
     },
     pending + "destination addr string mismatch - address"},
    {"address text of a subaddress", shape::standard_and_change,
     [](scenario &s) {
       const size_t n = split_index_of(s, s.alice.address());
       tx_destination_entry d = s.ptx.construction_data.splitted_dsts[n];
       // Encodes the very same keys but with the subaddress form, so the address comparison
       // succeeds and the designation is the only difference.
       d.original = cryptonote::get_account_address_as_str(nettype, true, d.addr);
       set_destination(s, n, d);
     },
     pending + "destination addr string mismatch - is_subaddress"},
    {"integrated text on a plain entry", shape::standard_and_change,
     [](scenario &s) {
       const size_t n = split_index_of(s, s.alice.address());
       tx_destination_entry d = s.ptx.construction_data.splitted_dsts[n];
       // The text carries a payment id while is_integrated stays false. Address and subaddress
       // designation both match, which leaves the integrated flag to fail.
       d.original = cryptonote::get_account_integrated_address_as_str(nettype, d.addr, payment_id);
       set_destination(s, n, d);
     },
     pending + "destination addr string mismatch - is_integrated"},
    {"integrated entry without its text", shape::integrated,
     [](scenario &s) {
       const size_t n = split_index_of(s, s.alice.address());
       tx_destination_entry d = s.ptx.construction_data.splitted_dsts[n];
       // The id of an integrated entry is read from its text, so here the text is required, while
       // a plain entry may go without one.
       d.original.clear();
       set_destination(s, n, d);
     },
     pending + "integrated destination missing original address string"},
    {"an integrated entry written as a standard address with a long id", shape::integrated,
     [](scenario &s) {
       const size_t n = split_index_of(s, s.alice.address());
       tx_destination_entry d = s.ptx.construction_data.splitted_dsts[n];
       // A standard address with a separate 64-digit id parses well but is no integrated address.
       // The entry still says is_integrated, and the presence of some payment id must not make up
       // for that.
       d.original = "corvan:" + cryptonote::get_account_address_as_str(nettype, false, d.addr) + "?tx_payment_id=" +
                    std::string(64, 'a');
       set_destination(s, n, d);
     },
     pending + "destination addr string mismatch - is_integrated"},
    {"payment id encrypted under another key", shape::integrated,
     [](scenario &s) {
       std::vector<uint8_t> &extra = s.ptx.tx.extra;
       std::vector<cryptonote::tx_extra_field> fields;
       // A failed ASSERT inside a plant leaves only this lambda. The failure is recorded, and the
       // table still compares the message afterwards.
       ASSERT_TRUE(cryptonote::parse_tx_extra(extra, fields));
       cryptonote::tx_extra_nonce nonce;
       ASSERT_TRUE(cryptonote::find_tx_extra_field_by_type(fields, nonce));
       crypto::hash8 id;
       ASSERT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(nonce.nonce, id));
       // One flipped bit keeps the field well formed and of the right length, so only encrypting
       // the id from the address again can reveal the difference.
       id.data[0] ^= 1;
       cryptonote::blobdata replaced;
       cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(replaced, id);
       // The old nonce is removed before the new one is added, because only the first nonce in the
       // extra is read and an appended second one would have no effect.
       ASSERT_TRUE(cryptonote::remove_field_from_tx_extra(extra, typeid(cryptonote::tx_extra_nonce)));
       ASSERT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(extra, replaced));
     },
     "reconstruct_payment_id: failed encrypting payment id"},
    {"same spend key, other view key", shape::two_recipients_no_change,
     [](scenario &s) {
       const size_t n = split_index_of(s, s.bob.address());
       tx_destination_entry d = s.ptx.construction_data.splitted_dsts[n];
       // The second recipient's entry takes the first one's spend key and keeps its own view key,
       // so two entries agree on half of the address.
       d.addr.m_spend_public_key = s.alice.address().m_spend_public_key;
       // With no text to compare, the changed address cannot trip the address text check first.
       // The plants below that swap an address clear the text for the same reason.
       d.original.clear();
       set_destination(s, n, d);
     },
     pending + "destinations have duplicate spend keys but not duplicate view keys", true},
    {"same address, other designation", shape::two_recipients_no_change,
     [](scenario &s) {
       const size_t n = split_index_of(s, s.bob.address());
       tx_destination_entry d = s.ptx.construction_data.splitted_dsts[n];
       d.addr = s.alice.address();
       // Two entries now hold identical keys, one marked as a subaddress and one not. The same
       // address cannot be both, whatever the outputs look like.
       d.is_subaddress = true;
       d.original.clear();
       set_destination(s, n, d);
     },
     pending + "duplicate destinations do not have matching subaddress designations", true},
    {"a destination key off the curve's subgroup", shape::standard_and_change,
     [](scenario &s) {
       const size_t n = split_index_of(s, s.alice.address());
       tx_destination_entry d = s.ptx.construction_data.splitted_dsts[n];
       // The group's neutral element is a proper encoding of a point, yet it is refused as an
       // address key, so the key check must do more than decode.
       d.addr.m_view_public_key = rct::rct2pk(rct::identity());
       d.original.clear();
       set_destination(s, n, d);
     },
     pending + "invalid destination address keys", true},
    {"foreign change paid", shape::standard_and_change,
     [](scenario &s) {
       tx_test::wallet stranger;
       for (wallet2::tx_construction_data *cd : {&s.ptx.construction_data})
         for (auto &d : cd->splitted_dsts)
           if (d.addr.m_spend_public_key == s.sender.me.address().m_spend_public_key)
             d.addr = stranger.address();
       // The split entry and both change records move to the stranger together. They stay
       // consistent with each other, and only the test of ownership is left to object to the
       // 1500000.
       s.ptx.change_dts.addr = stranger.address();
       s.ptx.construction_data.change_dts.addr = stranger.address();
     },
     pending + "Non-zero amount change address is not recognized as belonging to the sender account", true},
    {"extra that does not parse", shape::standard_and_change, [](scenario &s) { s.ptx.tx.extra.push_back(0x02); },
     pending + "ptx.tx.extra extraction failure"},
    {"extra without the transaction key", shape::standard_and_change,
     [](scenario &s) {
       // Leaves the remaining fields of the extra parsable, so the failure is about the absent key
       // and not about the format.
       ASSERT_TRUE(cryptonote::remove_field_from_tx_extra(s.ptx.tx.extra, typeid(cryptonote::tx_extra_pub_key)));
     },
     pending + "tx_extra missing tx pub key"},
    {"extra without the additional keys", shape::subaddress_and_standard,
     [](scenario &s) {
       // The main transaction key stays in place. The additional ones are required here because a
       // subaddress is paid next to a standard address.
       ASSERT_TRUE(cryptonote::remove_field_from_tx_extra(s.ptx.tx.extra,
                                                          typeid(cryptonote::tx_extra_additional_pub_keys)));
     },
     pending + "tx_extra missing extra tx pub keys"},
    {"another encoded amount", shape::standard_and_change,
     [](scenario &s) { s.ptx.tx.rct_signatures.ecdhInfo[0].amount.bytes[0] ^= 1; },
     "validate_tx_outs: failed reproducing encoded amount"},
    {"another commitment", shape::standard_and_change,
     [](scenario &s) { s.ptx.tx.rct_signatures.outPk[0].mask = rct::commit(1, rct::skGen()); },
     "validate_tx_outs: failed reproducing amount commitment"},
    {"another view tag", shape::standard_and_change,
     [](scenario &s) { boost::get<cryptonote::txout_to_tagged_key>(s.ptx.tx.vout[0].target).view_tag.data ^= 1; },
     "validate_tx_outs: failed reproducing view tag"},
    {"a split list shorter than the outputs", shape::standard_and_change,
     [](scenario &s) { s.ptx.construction_data.splitted_dsts.pop_back(); },
     pending + "destination vecs are inconsistent"},
    {"no sources", shape::standard_and_change,
     [](scenario &s) {
       // Inputs, sources and the key image text are emptied together. If one were left, a size or
       // text mismatch would be reported instead of the lack of inputs.
       s.ptx.construction_data.sources.clear();
       s.ptx.tx.vin.clear();
       s.ptx.key_images.clear();
     },
     pending + "tx has no inputs"},
    {"fewer sources than inputs", shape::two_inputs, [](scenario &s) { s.ptx.construction_data.sources.pop_back(); },
     pending + "source/vin size mismatch"},
    {"fewer selected transfers than sources", shape::two_inputs, [](scenario &s) { s.ptx.selected_transfers.pop_back(); },
     pending + "selected_transfers invalid size"},
    {"one transfer selected twice", shape::two_inputs,
     [](scenario &s) {
       // Two entries keep the length equal to the number of sources, and both lists agree, so the
       // repeated output itself has to be found.
       s.ptx.selected_transfers = {0, 0};
       s.ptx.construction_data.selected_transfers = {0, 0};
     },
     pending + "duplicate input pubkey"},
  };
  for (case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    scenario s(c.base);
    if (c.base_passes)
    {
      // Runs the same flag before planting. This ties the message below to the plant, since a base
      // that already failed would make the case meaningless.
      ASSERT_EQ("", s.failure(c.tx_keys_unknown)) << "the transaction fails before the fault is planted";
    }
    c.plant(s);
    EXPECT_EQ(c.message, s.failure(c.tx_keys_unknown));
  }
}

TEST(pending_tx_validation, the_failure_is_logged_before_it_is_thrown)
{
  quiet_logs logs;
  scenario s(shape::standard_and_change);
  // Discards what was logged while the scenario was built, so a match found below comes from the
  // failing check.
  logs.records.take();
  s.ptx.construction_data.unlock_time = 1;
  const std::string message = s.failure();
  ASSERT_EQ(pending + "unlock_time differs from construction data", message);
  bool logged = false;
  for (const auto &r : logs.records.take())
    logged = logged ||
             (r.category == "wallet.tx_builder" && r.level == el::Level::Error && r.message == message);
  EXPECT_TRUE(logged);
}

TEST(pending_tx_validation, outputs_and_inputs_of_another_kind_are_named_in_the_log)
{
  quiet_logs logs;
  {
    scenario s(shape::without_view_tags);
    // The outputs were built untagged and only the flag is changed, so the check finds the wrong
    // output type. The next block does the opposite, tagged outputs with the flag cleared, and
    // expects the same message.
    s.ptx.construction_data.use_view_tags = true;
    logs.records.take();
    EXPECT_EQ(pending + "outputs do not match the selected view-tag format", s.failure());
    bool named = false;
    // rfind with position 0 tests for a prefix. The type names are only searched for a part,
    // because the logged form of a name may carry more around it.
    for (const auto &r : logs.records.take())
      named = named || (r.message.rfind("wrong variant type: ", 0) == 0 &&
                        r.message.find(", expected ") != std::string::npos &&
                        r.message.find("txout_to_tagged_key") != std::string::npos);
    EXPECT_TRUE(named);
  }
  {
    scenario s(shape::standard_and_change);
    s.ptx.construction_data.use_view_tags = false;
    EXPECT_EQ(pending + "outputs do not match the selected view-tag format", s.failure());
  }
  {
    scenario s(shape::standard_and_change);
    // The stored key image text is now out of date as well. The message shows that the input types
    // are checked before that text is rebuilt, which reading the key image of such an input would
    // not survive.
    s.ptx.tx.vin[0] = cryptonote::txin_gen{};
    logs.records.take();
    EXPECT_EQ(pending + "all inputs are not txin_to_key", s.failure());
    bool named = false;
    for (const auto &r : logs.records.take())
      named = named || (r.message.rfind("wrong variant type: ", 0) == 0 &&
                        r.message.find("txin_to_key") != std::string::npos);
    EXPECT_TRUE(named);
  }
}

// ---- the flags of the calling operations ---------------------------------------

TEST(pending_tx_validation, unknown_transaction_keys_skip_the_derivations_and_the_reencryption)
{
  quiet_logs logs;
  {
    scenario s(shape::integrated);
    // A random key in place of the one used for building. It breaks each derivation, which proves
    // below that unknown keys really skip them.
    s.ptx.tx_key = rct::rct2sk(rct::skGen());
    EXPECT_EQ("validate_tx_outs: failed reproducing onetime address", s.failure(false));
    EXPECT_EQ("", s.failure(true));
  }
  {
    // An address with another id than the one encrypted into the extra: only
    // the real transaction key tells.
    scenario s(shape::integrated);
    const size_t n = split_index_of(s, s.alice.address());
    tx_destination_entry d = s.ptx.construction_data.splitted_dsts[n];
    crypto::hash8 other = payment_id;
    // The last byte turns from 0xf0 into 0x0f. Text and entry agree with each other, so the
    // address checks pass and only the id in the extra disagrees.
    other.data[7] ^= 0xff;
    d.original = cryptonote::get_account_integrated_address_as_str(nettype, d.addr, other);
    set_destination(s, n, d);
    EXPECT_EQ("reconstruct_payment_id: failed encrypting payment id", s.failure(false));
    EXPECT_EQ("", s.failure(true));
  }
}

TEST(pending_tx_validation, without_a_resolver_inputs_are_not_compared_with_their_sources)
{
  quiet_logs logs;
  struct case_t
  {
    const char *name;
    // These plants change amounts, offsets or a transfer's key image, but not the key images
    // inside the inputs, so the key_images text stays right and cannot fail first.
    std::function<void(scenario &)> plant;
    std::string message;
  } cases[] = {
    {"input amount", [](scenario &s) { boost::get<cryptonote::txin_to_key>(s.ptx.tx.vin[0]).amount = 5; },
     pending + "amount extracted from inputs is wrong"},
    {"key offsets", [](scenario &s) { boost::get<cryptonote::txin_to_key>(s.ptx.tx.vin[0]).key_offsets[2] += 1; },
     pending + "key offsets mismatch"},
    {"one ring member fewer", [](scenario &s) { boost::get<cryptonote::txin_to_key>(s.ptx.tx.vin[0]).key_offsets.pop_back(); },
     pending + "key offsets mismatch"},
    {"a key image of no selected transfer",
     [](scenario &s) {
       // Only the transfer's record changes. The resolver reads it at call time, so it hands out
       // an image that no input has.
       s.sender.transfers[0].m_key_image = rct::rct2ki(random_point());
     },
     pending + "ki mismatch between selected transfers and tx"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    scenario s(shape::two_inputs);
    c.plant(s);
    // The same altered scenario is checked twice and only the resolver differs. Its absence
    // switches off the whole comparison of inputs with sources, not just that of the key images.
    EXPECT_EQ(c.message, s.failure(false, true));
    EXPECT_EQ("", s.failure(false, false));
  }
}

TEST(pending_tx_validation, a_resolvers_own_error_passes_through)
{
  quiet_logs logs;
  scenario s(shape::standard_and_change);
  const boost::optional<tools::wallet::key_image_resolver> failing = tools::wallet::key_image_resolver(
      [](uint64_t) -> const crypto::key_image { throw std::logic_error("no key image for that transfer"); });
  // failure_of catches std::runtime_error only, so it cannot be used for this std::logic_error.
  // The type matters as much as the text: the checks must not turn the resolver's error into one
  // of their own.
  try
  {
    tools::wallet::sanity_check_pending_tx(s.ptx, nettype, s.sender.me.keys(), s.sender.me.subaddresses,
                                           s.sender.transfers, false, failing, false);
    FAIL() << "no exception";
  }
  catch (const std::logic_error &e)
  {
    EXPECT_STREQ("no key image for that transfer", e.what());
  }
}

TEST(pending_tx_validation, read_only_accepts_spent_and_frozen_transfers_and_spent_is_reported_first)
{
  quiet_logs logs;
  scenario s(shape::standard_and_change);
  s.sender.transfers[0].m_frozen = true;
  EXPECT_EQ(pending + "non-read-only transfer - is marked as frozen", s.failure(false, true, false));
  // The transfer stays frozen, so both conditions hold at once and the message shows which is
  // tested first.
  s.sender.transfers[0].m_spent = true;
  EXPECT_EQ(pending + "non-read-only transfer - is marked as spent", s.failure(false, true, false));
  // Both marks are still set. Read-only use, such as looking at a transaction that was already
  // sent, has to tolerate them.
  EXPECT_EQ("", s.failure(false, true, true));
}

// ---- version 1 -------------------------------------------------------------------

TEST(pending_tx_validation, version_1_checks_plain_amounts_and_refuses_zero_and_rct_sources)
{
  quiet_logs logs;
  {
    scenario s(shape::version_1);
    ASSERT_EQ(1u, s.ptx.tx.version);
    // Never looked at in version 1.
    s.ptx.tx.rct_signatures.ecdhInfo.clear();
    // Without this data a version 2 transaction could not be checked at all; passing here shows
    // that version 1 relies on the plain output amounts.
    s.ptx.tx.rct_signatures.outPk.clear();
    EXPECT_EQ("", s.failure());
    // Two checks guard the same rule. With the real keys validate_tx_outs reports it; with unknown
    // keys the outer check does, hence the two prefixes.
    s.ptx.tx.vout[0].amount += 1;
    EXPECT_EQ("validate_tx_outs: v1 tx output amount doesn't match destination amount", s.failure());
    EXPECT_EQ(pending + "v1 tx output amount doesn't match destination amount", s.failure(true));
  }
  {
    scenario s(shape::version_1);
    // The output keeps its real amount, so it disagrees with the entry too. The rule against zero
    // answers first.
    s.ptx.construction_data.splitted_dsts[0].amount = 0;
    EXPECT_EQ(pending + "Destination with wrong amount: 0", s.failure(true));
  }
  {
    scenario s(shape::version_1);
    const size_t n = split_index_of(s, s.alice.address());
    // Split entry and output are lowered together, from 3000000 to 2999999, so they match each
    // other. Only the amount the user asked for still differs.
    s.ptx.construction_data.splitted_dsts[n].amount -= 1;
    s.ptx.tx.vout[n].amount -= 1;
    EXPECT_EQ(pending + "v1 dest inconsistency (amount matching)", s.failure());
  }
  {
    // The user's list names another address than the outputs pay...
    scenario s(shape::version_1);
    // Keys of another address with the amount unchanged. Both user lists are altered alike to get
    // past the comparison between them.
    for (auto *list : {&s.ptx.dests, &s.ptx.construction_data.dests})
      (*list)[0].addr = s.bob.address();
    EXPECT_EQ(pending + "v1 dest inconsistency (addr matching)", s.failure());
    // ... or one address more.
    scenario t(shape::version_1);
    // The extra entry is in the user's lists only, so they ask for one payment more than the split
    // list makes.
    for (auto *list : {&t.ptx.dests, &t.ptx.construction_data.dests})
      list->push_back(tx_test::destination(1, t.bob.address()));
    EXPECT_EQ(pending + "v1 dest inconsistency (size)", t.failure());
  }
  {
    scenario s(shape::version_1);
    s.ptx.construction_data.sources[0].rct = true;
    EXPECT_EQ(pending + "rct sources not allowed for v1 txs", s.failure());
  }
  {
    // A pre-RingCT output spent in a RingCT transaction opens with the identity.
    scenario s(shape::standard_and_change);
    // The flag is cleared in the source and in its transfer so that the two agree. The random mask
    // from make_source stays, and a plain output has to open with the identity mask.
    s.ptx.construction_data.sources[0].rct = false;
    s.sender.transfers[0].m_rct = false;
    EXPECT_EQ(pending + "pre-rct input in > v1 tx has non-identity mask recorded", s.failure());
  }
}

TEST(pending_tx_validation, a_zero_destination_passes_the_amount_rule_from_version_2)
{
  quiet_logs logs;
  scenario s(shape::standard_and_change);
  // The builder's zero change of a single destination is one such entry.
  s.ptx.construction_data.change_dts.amount = 0;
  s.ptx.change_dts.amount = 0;
  // The change entry is found by its spend key, as its position is not fixed. Input stays at
  // 5000000 while the entries now add up to 3000000 before the fee, so the missing 1500000 is the
  // only complaint and the zero itself is accepted.
  for (auto &d : s.ptx.construction_data.splitted_dsts)
    if (d.addr.m_spend_public_key == s.sender.me.address().m_spend_public_key)
      d.amount = 0;
  // Only the balance is off now.
  EXPECT_EQ(pending + "output amount != input amount", s.failure(true));
}

// ---- the payment id ----------------------------------------------------------------

TEST(pending_tx_validation, reconstruct_payment_id_reads_only_the_first_nonce_and_one_recipient)
{
  quiet_logs logs;
  scenario s(shape::integrated);
  const auto &cd = s.ptx.construction_data;
  std::vector<cryptonote::tx_extra_field> fields;
  ASSERT_TRUE(cryptonote::parse_tx_extra(s.ptx.tx.extra, fields));
  const std::string id = hex8(payment_id);
  const boost::optional<crypto::secret_key> key = s.ptx.tx_key;
  // Passes the change address along with the destinations, since it is how the change entry is
  // told from the real recipient. The unaltered split list has two entries and still counts as one
  // destination.
  auto run = [&](const std::string &text, const boost::optional<crypto::hash8> &parsed,
                 const std::vector<tx_destination_entry> &dests, const boost::optional<crypto::secret_key> &tx_key,
                 const std::vector<cryptonote::tx_extra_field> &extra) {
    return failure_of(
        [&] { tools::wallet::reconstruct_payment_id(text, parsed, s.ptx.change_dts.addr, dests, tx_key, extra); });
  };
  EXPECT_EQ("", run(id, payment_id, cd.splitted_dsts, key, fields));
  // The parsed id is an optional cross-check. Without it the id from the text alone is used.
  EXPECT_EQ("", run(id, boost::none, cd.splitted_dsts, key, fields));
  crypto::hash8 other = payment_id;
  other.data[0] ^= 1;
  EXPECT_EQ("reconstruct_payment_id: did not extract the same parsed payment id",
            run(id, other, cd.splitted_dsts, key, fields));

  std::vector<tx_destination_entry> two = cd.splitted_dsts;
  // Besides the change there are now two recipients. One encrypted id can belong to only one of
  // them, so the case is refused before anything is decoded.
  two.push_back(standard_to(s.bob.address(), 10));
  EXPECT_EQ("reconstruct_payment_id: encrypted payment IDs must only be in txs with one destination",
            run(id, payment_id, two, key, fields));

  // 18 hex digits instead of 16. The next case has the right 16 characters but ends in g, so
  // length and alphabet are both tested.
  EXPECT_EQ("reconstruct_payment_id: failed parsing short payment id from integrated address",
            run(id + "00", payment_id, cd.splitted_dsts, key, fields));
  EXPECT_EQ("reconstruct_payment_id: failed parsing short payment id from integrated address",
            run("123456789abcdefg", payment_id, cd.splitted_dsts, key, fields));

  // A nonce without an encrypted id first: the id in the second is not read.
  std::vector<cryptonote::tx_extra_field> shadowed;
  cryptonote::tx_extra_nonce plain;
  plain.nonce = "not a payment id";
  shadowed.push_back(plain);
  // The genuine fields follow unchanged, including the nonce with the right id, which shows that
  // the search stops at the first nonce.
  shadowed.insert(shadowed.end(), fields.begin(), fields.end());
  EXPECT_EQ("reconstruct_payment_id: expected payment id is missing",
            run(id, payment_id, cd.splitted_dsts, key, shadowed));
  // The pointer form of boost::get gives null for other field types, so this keeps everything but
  // the nonces.
  std::vector<cryptonote::tx_extra_field> no_nonce;
  for (const auto &f : fields)
    if (!boost::get<cryptonote::tx_extra_nonce>(&f))
      no_nonce.push_back(f);
  EXPECT_EQ("reconstruct_payment_id: expected payment id is missing",
            run(id, payment_id, cd.splitted_dsts, key, no_nonce));

  // Without the key a wrongly encrypted id is not noticed: the nonce only has
  // to hold some encrypted id.
  std::vector<cryptonote::tx_extra_field> wrong;
  for (const auto &f : fields)
  {
    if (boost::get<cryptonote::tx_extra_nonce>(&f))
    {
      cryptonote::tx_extra_nonce n;
      // Swaps the nonce for one of the right form with unrelated bytes and keeps the other fields
      // in their order.
      cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(n.nonce, crypto::hash8{{1, 2, 3, 4, 5, 6, 7, 8}});
      wrong.push_back(n);
    }
    else
    {
      wrong.push_back(f);
    }
  }
  EXPECT_EQ("", run(id, payment_id, cd.splitted_dsts, boost::none, wrong));
  // The same fields with the real key: now the id can be encrypted again and compared, and the
  // difference shows.
  EXPECT_EQ("reconstruct_payment_id: failed encrypting payment id", run(id, payment_id, cd.splitted_dsts, key, wrong));
}

// ---- across a set ---------------------------------------------------------------------

TEST(pending_tx_validation, a_set_that_spends_one_output_twice_fails_though_each_transaction_passes)
{
  quiet_logs logs;
  scenario s(shape::standard_and_change);
  // Spends output 0 again with other amounts: 1000000 and 3500000 out of 5000000. A key image
  // depends on the output's key alone, so writing it to the transfer a second time does not upset
  // the first transaction.
  const wallet2::pending_tx again = s.sender.build({0}, {standard_to(s.bob.address(), 1000000)}, 3500000);
  EXPECT_EQ("", s.sender.failure(again));
  EXPECT_EQ("check_consistent_ins_outs: duplicate input pubkey", failure_of([&] {
              tools::wallet::sanity_check_pending_txes({s.ptx, again}, nettype, s.sender.me.keys(),
                                                       s.sender.me.subaddresses, s.sender.transfers, false,
                                                       s.sender.resolver(), false);
            }));
  // The set check called directly gives the same message, which shows that the failure above comes
  // from it.
  EXPECT_EQ("check_consistent_ins_outs: duplicate input pubkey",
            failure_of([&] { tools::wallet::check_consistent_ins_outs(std::vector<wallet2::pending_tx>{s.ptx, again}); }));
}

TEST(pending_tx_validation, set_checks_over_construction_data)
{
  quiet_logs logs;
  sender_t sender;
  tx_test::wallet alice;
  const size_t a = sender.add_output(5000000), b = sender.add_output(6000000);
  auto cd_spending = [&](size_t k, uint64_t amount, const tx_destination_entry &to) {
    wallet2::tx_construction_data cd;
    cd.sources.push_back(sender.sources[k]);
    // Only the recorded amount is replaced, and the commitment no longer fits it. That does not
    // matter here, because the set checks look at output keys, ring positions, amount sums and
    // destinations.
    cd.sources.back().amount = amount;
    cd.splitted_dsts.push_back(to);
    return cd;
  };
  const tx_destination_entry plain = tx_test::destination(100, alice.address());
  tx_destination_entry marked = plain;
  marked.is_subaddress = true;
  // 2^63 + 1 fits in 64 bits, but two of them make 2^64 + 2, which would wrap to 2 if the sum were
  // not guarded.
  const uint64_t half = (uint64_t(1) << 63) + 1;

  struct case_t
  {
    const char *name;
    std::vector<wallet2::tx_construction_data> set;
    std::string message;
  } cases[] = {
    {"empty set", {}, ""},
    {"two outputs, one address, one designation", {cd_spending(a, 1, plain), cd_spending(b, 1, plain)}, ""},
    {"one output twice", {cd_spending(a, 1, plain), cd_spending(a, 1, plain)},
     "check_consistent_ins_outs: duplicate input pubkey"},
    {"one address, two designations", {cd_spending(a, 1, plain), cd_spending(b, 1, marked)},
     "check_consistent_ins_outs: duplicate destinations do not have matching subaddress designations"},
    {"each input fits, the set does not", {cd_spending(a, half, plain), cd_spending(b, half, plain)},
     "check_consistent_ins_outs: tx set input amount > 2^64 - 1"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // The check reports success by returning true and failure by throwing, so the inner
    // expectation only matters when no message is expected.
    EXPECT_EQ(c.message, failure_of([&] { EXPECT_TRUE(tools::wallet::check_consistent_ins_outs(c.set)); }));
  }

  wallet2::tx_construction_data ring_past = cd_spending(a, 1, plain);
  // The size of the ring, 11, is the first index that is out of range.
  ring_past.sources[0].real_output = ring_past.sources[0].outputs.size();
  EXPECT_EQ("check_consistent_ins_outs: ring sig index 11 out of input set size 11",
            failure_of([&] { tools::wallet::check_consistent_ins_outs(std::vector<wallet2::tx_construction_data>{ring_past}); }));
  // The ring is walked before the sum: a too-large set with a bad ring
  // reports the ring.
  wallet2::tx_construction_data big = cd_spending(b, UINT64_MAX, plain);
  // UINT64_MAX plus 1 would overflow as well, and that entry comes first in the set. The message
  // still names the ring of the second one.
  EXPECT_EQ("check_consistent_ins_outs: ring sig index 11 out of input set size 11",
            failure_of([&] { tools::wallet::check_consistent_ins_outs(std::vector<wallet2::tx_construction_data>{big, ring_past}); }));
}

// ---- unsigned transactions ------------------------------------------------------------

TEST(pending_tx_validation, construction_data_amounts)
{
  quiet_logs logs;
  tx_test::wallet me, alice;
  // The bool of each output says whether it pays the change address. Sources carry nothing but an
  // amount, as this check needs no rings or keys.
  auto record = [&](std::vector<uint64_t> in, std::vector<std::pair<uint64_t, bool>> out, uint64_t change) {
    wallet2::tx_construction_data cd;
    for (uint64_t a : in)
    {
      cd.sources.emplace_back();
      cd.sources.back().amount = a;
    }
    for (const auto &o : out)
      cd.splitted_dsts.push_back(tx_test::destination(o.first, o.second ? me.address() : alice.address()));
    cd.change_dts = tx_test::destination(change, me.address());
    return cd;
  };
  struct case_t
  {
    const char *name;
    wallet2::tx_construction_data cd;
    std::string message;
  } cases[] = {
    {"balanced with change", record({10}, {{6, false}, {3, true}}, 3), ""},
    {"no change", record({10}, {{6, false}}, 0), ""},
    {"change over two entries", record({10}, {{2, true}, {6, false}, {1, true}}, 3), ""},
    {"outputs above inputs", record({10}, {{11, false}}, 0),
     "sanity_check_tx_construction_data: output amount exceeds input amount"},
    {"change above what the change address gets", record({10}, {{6, false}, {2, true}}, 3),
     "sanity_check_tx_construction_data: change exceeds payment to change address"},
    {"sums past 64 bits compared whole", record({UINT64_MAX, UINT64_MAX}, {{UINT64_MAX, false}, {UINT64_MAX, true}}, 1),
     ""},
  };
  // The balanced case pays 6 and 3 out of 10 and leaves 1 as the fee. Change may be spread out, 2
  // and 1 making the 3 recorded, but 2 against 3 is too little. In the last case both sides add up
  // to twice UINT64_MAX, which is equal and therefore allowed.
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message, failure_of([&] { tools::wallet::sanity_check_tx_construction_data(c.cd); }));
  }
}

TEST(pending_tx_validation, unsigned_change_must_go_back_to_the_sending_account)
{
  quiet_logs logs;
  tx_test::wallet me, stranger, bob;
  // A copy of the table that knows only the main address, so the address of account 1 has to be
  // recognised in some other way than by looking it up.
  const tools::wallet::subaddress_map map = me.subaddresses; // main address only
  const account_public_address account1 = me.subaddress(1, 0);
  // 10 goes in, 5 to the recipient and usually 4 back, which leaves 1. The amounts are in order,
  // so only the owner of the change address decides.
  auto unsigned_tx = [&](const account_public_address &change_addr, uint64_t change, uint32_t account) {
    wallet2::tx_construction_data cd;
    cd.sources.emplace_back();
    cd.sources.back().amount = 10;
    cd.splitted_dsts.push_back(tx_test::destination(5, bob.address()));
    // Zero change adds no entry but keeps its address on record. A foreign address there is
    // harmless while nothing pays it; with the recipient's own address the entry of 5 pays it, and
    // the check objects.
    if (change)
      cd.splitted_dsts.push_back(tx_test::destination(change, change_addr));
    cd.change_dts = tx_test::destination(change, change_addr);
    // The sending account decides which address counts as its own. The same address of account 1
    // passes with 1 here and fails with 0.
    cd.subaddr_account = account;
    return cd;
  };
  struct case_t
  {
    const char *name;
    wallet2::tx_construction_data cd;
    std::string message;
  } cases[] = {
    {"own main address", unsigned_tx(me.address(), 4, 0), ""},
    {"account's own address, not in the table", unsigned_tx(account1, 4, 1), ""},
    {"another account's address", unsigned_tx(account1, 4, 0),
     "sanity_check_unsigned_tx: change address does not belong to the sender account"},
    {"foreign change", unsigned_tx(stranger.address(), 4, 0),
     "sanity_check_unsigned_tx: change address does not belong to the sender account"},
    {"no change at all", unsigned_tx(stranger.address(), 0, 0), ""},
    {"no change amount, but an entry pays the change address", unsigned_tx(bob.address(), 0, 0),
     "sanity_check_unsigned_tx: change address does not belong to the sender account"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message, failure_of([&] { tools::wallet::sanity_check_unsigned_tx(c.cd, me.keys(), map); }));
  }

  // The set form runs the set-wide checks first.
  std::vector<wallet2::tx_construction_data> set = {unsigned_tx(me.address(), 4, 0),
                                                     unsigned_tx(stranger.address(), 4, 0)};
  // The sources had no ring so far, and the set checks read the real member's key. Giving both
  // transactions the same source makes them spend one output twice.
  set[0].sources[0].outputs.emplace_back(1, rct::ctkey{random_point(), random_point()});
  set[1].sources[0] = set[0].sources[0];
  EXPECT_EQ("check_consistent_ins_outs: duplicate input pubkey",
            failure_of([&] { tools::wallet::sanity_check_unsigned_txes(set, me.keys(), map); }));
  // A new key in the second ring removes the duplicate. The set checks then pass, and the foreign
  // change of the second transaction is reported.
  set[1].sources[0].outputs[0].second.dest = random_point();
  EXPECT_EQ("sanity_check_unsigned_tx: change address does not belong to the sender account",
            failure_of([&] { tools::wallet::sanity_check_unsigned_txes(set, me.keys(), map); }));
}

}  // namespace pending_tx_validation_test
