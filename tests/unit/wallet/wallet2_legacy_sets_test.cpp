// Legacy forms of the built-transaction records and of the transaction-set,
// output-export and reserve-proof roots, which only the portable archive
// carries.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "wallet_legacy_test_support.h"

namespace wallet2_legacy_sets_test
{
namespace
{
  using namespace wallet_legacy_test;
  using tools::wallet2;
  using K = portable_kind;

  // Builds a ring of two with known contents, at global indexes 100 and 200, and marks the second
  // as the real one. The keys take seven consecutive seeds, so make_source(0x10) uses 0x10 to 0x16
  // and stays clear of the 0x20 and 0x22 given to the destinations.
  cryptonote::tx_source_entry make_source(unsigned char seed)
  {
    cryptonote::tx_source_entry src;
    src.outputs = {{100, {filled<rct::key>(seed), filled<rct::key>(seed + 1)}},
                   {200, {filled<rct::key>(seed + 2), filled<rct::key>(seed + 3)}}};
    src.real_output = 1;
    src.real_out_tx_key = filled<crypto::public_key>(seed + 4);
    src.real_out_additional_tx_keys = {filled<crypto::public_key>(seed + 5)};
    src.real_output_in_tx_index = 0;
    src.amount = 5000;
    src.rct = true;
    src.mask = filled<rct::key>(seed + 6);
    return src;
  }

  // The values an archive carries. The selection, unlock time, RingCT configuration and subaddress
  // fields differ from those of construction_before, so after a load each of them shows whether it
  // came from the archive, kept the old value or was set to a default.
  wallet2::tx_construction_data archived_construction()
  {
    wallet2::tx_construction_data t;
    t.sources = {make_source(0x10)};
    t.change_dts = make_destination(7, 0x20);
    t.splitted_dsts = {make_destination(8, 0x22), make_destination(7, 0x20)};
    t.selected_transfers = {4, 2, 9};
    t.extra = {2, 33, 4};
    t.unlock_time = 17;
    t.use_rct = true;
    t.rct_config = {6, 4};
    t.dests = {make_destination(8, 0x22)};
    t.subaddr_account = 2;
    t.subaddr_indices = {0, 3};
    return t;
  }

  // The state of the target before a load. Its values differ from the archived ones, so a field
  // that a legacy form lacks can be told apart: for version 0, subaddr_account 9 has to turn into
  // 0, while subaddr_indices {8} has to survive.
  wallet2::tx_construction_data construction_before()
  {
    wallet2::tx_construction_data t;
    t.selected_transfers = {99};
    t.unlock_time = 1;
    t.rct_config = {5, 5};
    t.use_view_tags = true;
    t.subaddr_account = 9;
    t.subaddr_indices = {8};
    return t;
  }

  TEST(wallet2_legacy_sets, construction_data_reads_every_version)
  {
    const wallet2::tx_construction_data a = archived_construction();
    const wallet2::tx_construction_data before = construction_before();
    // The version arrives as a type, which makes V a constant usable as a template argument. A
    // failed ASSERT in here returns from the lambda alone, not from the test.
    for_versions<0, 1, 2, 3, 4, 5>([&](auto vc) {
      constexpr unsigned V = decltype(vc)::value;
      // The flag matters to version 3 alone, where it picks the expected range proof type; the
      // other versions have to give the same result with it on and off.
      for (bool bulletproof : {false, true})
      {
        construction_form<V> form;
        form.tcd = a;
        form.bulletproof = bulletproof;
        wallet2::tx_construction_data got = construction_before();
        ASSERT_NO_THROW(read_root<K>(write_root<K>(form), got)) << V;
        SCOPED_TRACE("version " + std::to_string(V) + (bulletproof ? " with" : " without") + " bulletproof flag");
        ASSERT_EQ(got.sources.size(), 1u);
        EXPECT_EQ(got.sources[0].outputs.size(), 2u);
        EXPECT_TRUE(got.sources[0].mask == a.sources[0].mask);
        EXPECT_EQ(got.change_dts, a.change_dts);
        EXPECT_EQ(got.splitted_dsts, a.splitted_dsts);
        // Versions 0 and 1 kept the selection as a list, in the same place.
        EXPECT_EQ(got.selected_transfers, a.selected_transfers);
        EXPECT_EQ(got.extra, a.extra);
        EXPECT_EQ(got.unlock_time, a.unlock_time);
        EXPECT_EQ(got.use_rct, a.use_rct);
        EXPECT_EQ(got.dests, a.dests);
        // For version 0 the two subaddress fields end up differently: the account goes from 9 to
        // 0, while the indices on the next line stay {8}. From version 1 both are the archived
        // ones, 2 and {0, 3}.
        EXPECT_EQ(got.subaddr_account, V >= 1 ? a.subaddr_account : 0u);
        EXPECT_EQ(got.subaddr_indices, V >= 1 ? a.subaddr_indices : before.subaddr_indices);
        // Starts from the value that version 0 leaves in place, {5, 5}. Versions 1 and 2 give {0,
        // 0}; version 3 gives {3, 0} with the bulletproof flag and {0, 0} without; versions 4 and
        // 5 give the archived {6, 4}.
        rct::RCTConfig expected_config = before.rct_config;
        if (V >= 4)
          expected_config = a.rct_config;
        else if (V == 3)
          expected_config = {bulletproof ? 3 : 0, 0};
        else if (V >= 1)
          expected_config = {0, 0};
        EXPECT_EQ(got.rct_config.range_proof_type, expected_config.range_proof_type);
        EXPECT_EQ(got.rct_config.bp_version, expected_config.bp_version);
        // No legacy form knows the view-tag flag.
        EXPECT_TRUE(got.use_view_tags);
      }
    });
  }

  // One signing attempt with a distinct seed in each key, 0x31 to 0x3A, so that two fields read in
  // swapped order would compare unequal. total_alpha_H ends in an empty row, which checks that the
  // nested lengths are kept.
  wallet2::multisig_sig archived_multisig_sig()
  {
    wallet2::multisig_sig s;
    s.sigs.type = rct::rct_type_null;
    s.ignore = {filled<crypto::public_key>(0x31)};
    s.used_L = {filled<rct::key>(0x32), filled<rct::key>(0x33)};
    s.signing_keys = {filled<crypto::public_key>(0x34)};
    s.msout.c = {filled<rct::key>(0x35)};
    s.msout.mu_p = {filled<rct::key>(0x36)};
    s.total_alpha_G = {{filled<rct::key>(0x37)}};
    s.total_alpha_H = {{filled<rct::key>(0x38)}, {}};
    s.c_0 = {filled<rct::key>(0x39)};
    s.s = {filled<rct::key>(0x3A)};
    return s;
  }

  wallet2::pending_tx archived_pending()
  {
    wallet2::pending_tx p;
    p.tx = make_tx(3, 0, 0);
    p.dust = 1;
    p.fee = 2500;
    p.dust_added_to_fee = true;
    p.change_dts = make_destination(7, 0x40);
    p.selected_transfers = {5, 6};
    p.key_images = "ki list";
    p.tx_key = filled<crypto::secret_key>(0x41);
    p.additional_tx_keys = {filled<crypto::secret_key>(0x42)};
    p.dests = {make_destination(8, 0x43)};
    p.multisig_sigs = {archived_multisig_sig()};
    p.construction_data = archived_construction();
    return p;
  }

  // The target before a load, with counts as markers: two additional keys against one archived,
  // three signing attempts against one. The size after a load then tells whether the list was read
  // or left as it was.
  wallet2::pending_tx pending_before()
  {
    wallet2::pending_tx p;
    p.selected_transfers = {77};
    p.additional_tx_keys = {filled<crypto::secret_key>(0x44), filled<crypto::secret_key>(0x45)};
    p.multisig_sigs.resize(3);
    p.multisig_tx_key_entropy = filled<crypto::secret_key>(0x46);
    return p;
  }

  TEST(wallet2_legacy_sets, pending_tx_reads_every_version)
  {
    const wallet2::pending_tx a = archived_pending();
    const wallet2::pending_tx before = pending_before();
    for_versions<0, 1, 2, 3, 4>([&](auto vc) {
      constexpr unsigned V = decltype(vc)::value;
      pending_form<V> form;
      form.ptx = a;
      wallet2::pending_tx got = pending_before();
      ASSERT_NO_THROW(read_root<K>(write_root<K>(form), got)) << V;
      SCOPED_TRACE("version " + std::to_string(V));
      EXPECT_TRUE(cryptonote::get_transaction_hash(got.tx) == cryptonote::get_transaction_hash(a.tx));
      EXPECT_EQ(got.dust, 1u);
      EXPECT_EQ(got.fee, 2500u);
      EXPECT_TRUE(got.dust_added_to_fee);
      EXPECT_EQ(got.change_dts, a.change_dts);
      EXPECT_EQ(got.key_images, "ki list");
      EXPECT_TRUE(same_bytes(got.tx_key, a.tx_key));
      EXPECT_EQ(got.dests, a.dests);
      EXPECT_EQ(got.construction_data.selected_transfers, a.construction_data.selected_transfers);
      EXPECT_EQ(got.construction_data.rct_config.range_proof_type, a.construction_data.rct_config.range_proof_type);
      // Versions 0 and 1 keep the selection as a list before the key images;
      // version 0 has no selection after the construction data either.
      EXPECT_EQ(got.selected_transfers, a.selected_transfers);
      // Version 0 leaves the two keys of pending_before; later versions replace them by the
      // archived one. The size has to be right before element 0 is read on the next line, hence
      // the ASSERT.
      ASSERT_EQ(got.additional_tx_keys.size(), V >= 1 ? 1u : 2u);
      EXPECT_TRUE(same_bytes(got.additional_tx_keys[0], V >= 1 ? a.additional_tx_keys[0] : before.additional_tx_keys[0]));
      // Versions 0 to 2 keep the three default-made attempts of the target, which have nothing to
      // compare with the archived one. Versions 3 and 4 hold the single archived attempt, so its
      // fields are checked from there on.
      ASSERT_EQ(got.multisig_sigs.size(), V >= 3 ? 1u : 3u);
      if (V >= 3)
      {
        const wallet2::multisig_sig &s = got.multisig_sigs[0];
        EXPECT_EQ(s.used_L, a.multisig_sigs[0].used_L);
        EXPECT_EQ(s.msout.mu_p, a.multisig_sigs[0].msout.mu_p);
        EXPECT_EQ(s.total_alpha_H, a.multisig_sigs[0].total_alpha_H);
        EXPECT_EQ(s.s, a.multisig_sigs[0].s);
      }
      // The entropy of the current record has no legacy counterpart.
      EXPECT_TRUE(same_bytes(got.multisig_tx_key_entropy, before.multisig_tx_key_entropy));
    });
  }

  TEST(wallet2_legacy_sets, multisig_sig_of_version_0_has_no_nonce_sums)
  {
    const wallet2::multisig_sig a = archived_multisig_sig();
    for_versions<0, 1, 2>([&](auto vc) {
      constexpr unsigned V = decltype(vc)::value;
      multisig_sig_form<V> form;
      form.sig = a;
      wallet2::multisig_sig got;
      // Two entries that version 0 has to leave, giving a size of 2, while versions 1 and 2
      // replace them by the one archived key. total_alpha_G and s start empty instead, so for
      // version 0 they are compared with an empty value.
      got.c_0 = {filled<rct::key>(0x50), filled<rct::key>(0x51)};
      read_root<K>(write_root<K>(form), got);
      SCOPED_TRACE("version " + std::to_string(V));
      EXPECT_EQ(got.sigs.type, rct::rct_type_null);
      EXPECT_EQ(got.ignore, a.ignore);
      EXPECT_EQ(got.used_L, a.used_L);
      EXPECT_EQ(got.signing_keys, a.signing_keys);
      EXPECT_EQ(got.msout.c, a.msout.c);
      EXPECT_EQ(got.total_alpha_G, V >= 1 ? a.total_alpha_G : rct::keyM{});
      EXPECT_EQ(got.c_0.size(), V >= 1 ? 1u : 2u);
      EXPECT_EQ(got.s, V >= 1 ? a.s : rct::keyV{});
    });
  }

  // The signature inside a signing attempt goes through the RingCT loader:
  // a null one is its type byte alone, an unknown type ends the load.
  TEST(wallet2_legacy_sets, multisig_sig_refuses_an_unknown_ringct_type)
  {
    multisig_sig_form<1> form;
    form.sig = archived_multisig_sig();
    form.sig.sigs.type = 7;
    wallet2::multisig_sig got;
    try
    {
      read_root<K>(write_root<K>(form), got);
      ADD_FAILURE() << "loaded";
    }
    catch (const boost::archive::archive_exception &e)
    {
      // The library's exception of this kind carries no text of its own.
      EXPECT_EQ(e.code, boost::archive::archive_exception::other_exception) << e.what();
    }
  }

  // Version 0 stores the transfers as a pair of offset and list, the current record as a tuple of
  // offset, total and list. The total is derived: offset 7 plus 3 transfers gives 10. Each
  // transfer has its own height, 100 to 102, so the last one read back shows that the order was
  // kept.
  TEST(wallet2_legacy_sets, unsigned_set_of_version_0_converts_its_transfers_and_later_versions_are_refused)
  {
    unsigned_set_form<0> form;
    form.txes.resize(1);
    form.txes[0].tcd = archived_construction();
    form.transfers.first = 7;
    form.transfers.second.resize(3);
    for (int i = 0; i < 3; ++i)
    {
      form.transfers.second[i].td.m_block_height = 100 + i;
      form.transfers.second[i].td.m_tx = make_tx(i, 0, 0);
    }
    wallet2::unsigned_tx_set got;
    read_root<K>(write_root<K>(form), got);
    ASSERT_EQ(got.txes.size(), 1u);
    EXPECT_EQ(got.txes[0].selected_transfers, form.txes[0].tcd.selected_transfers);
    EXPECT_EQ(std::get<0>(got.transfers), 7u);
    EXPECT_EQ(std::get<1>(got.transfers), 10u);
    ASSERT_EQ(std::get<2>(got.transfers).size(), 3u);
    EXPECT_EQ(std::get<2>(got.transfers)[2].m_block_height, 102u);

    for_versions<1, 2>([&](auto vc) {
      constexpr unsigned V = decltype(vc)::value;
      unsigned_set_form<V> newer;
      newer.txes = form.txes;
      wallet2::unsigned_tx_set refused;
      try
      {
        read_root<K>(write_root<K>(newer), refused);
        ADD_FAILURE() << "version " << V << " loaded";
      }
      catch (const std::runtime_error &e)
      {
        EXPECT_STREQ(e.what(), "Boost serialization not supported for newest unsigned_tx_set");
      }
    });
  }

  TEST(wallet2_legacy_sets, signed_set_reads_the_key_image_map_from_version_1)
  {
    for_versions<0, 1, 2>([](auto vc) {
      constexpr unsigned V = decltype(vc)::value;
      signed_set_form<V> form;
      form.ptx.resize(2);
      form.ptx[0].ptx = archived_pending();
      form.ptx[1].ptx = archived_pending();
      form.ptx[1].ptx.fee = 99;
      form.key_images = {filled<crypto::key_image>(0x61)};
      form.tx_key_images.items = {{filled<crypto::public_key>(0x62), filled<crypto::key_image>(0x63)}};
      wallet2::signed_tx_set got;
      // A marker entry already in the map. Version 0 has to leave it, so key 0x64 is found;
      // versions 1 and 2 have to replace the map and not add to it, so the size stays 1 and the
      // key is 0x62.
      got.tx_key_images[filled<crypto::public_key>(0x64)] = filled<crypto::key_image>(0x65);
      read_root<K>(write_root<K>(form), got);
      SCOPED_TRACE("version " + std::to_string(V));
      ASSERT_EQ(got.ptx.size(), 2u);
      EXPECT_EQ(got.ptx[1].fee, 99u);
      EXPECT_EQ(got.key_images, form.key_images);
      ASSERT_EQ(got.tx_key_images.size(), 1u);
      EXPECT_TRUE(got.tx_key_images.begin()->first ==
                  filled<crypto::public_key>(V >= 1 ? 0x62 : 0x64));
    });
  }

  TEST(wallet2_legacy_sets, multisig_set_reads_its_transactions_and_signers)
  {
    multisig_set_form form;
    form.ptx.resize(1);
    form.ptx[0].ptx = archived_pending();
    form.signers.items = {filled<crypto::public_key>(0x71), filled<crypto::public_key>(0x72)};
    wallet2::multisig_tx_set got;
    read_root<K>(write_root<K>(form), got);
    ASSERT_EQ(got.m_ptx.size(), 1u);
    EXPECT_EQ(got.m_ptx[0].fee, 2500u);
    // The form holds the signers as a sequence, the wallet as an unordered set, so the expected
    // value is built as a set and the order of 0x71 and 0x72 plays no part.
    EXPECT_EQ(got.m_signers, (std::unordered_set<crypto::public_key>(form.signers.items.begin(),
                                                                      form.signers.items.end())));
  }

  // A reserve proof's payload: the entries, then a map of signatures, read
  // one after the other from one archive.
  TEST(wallet2_legacy_sets, reserve_proof_entries_and_their_signatures_read_in_order)
  {
    // Two entries with two seeds per field: 0x80 and 0x81 for the transaction ids, 0x82 and 0x83
    // for the shared secrets, and so on to 0x89. No seed occurs twice, so a field read from a
    // neighbour's place or from the other entry would not match.
    std::vector<reserve_proof_form> entries(2);
    for (int i = 0; i < 2; ++i)
    {
      auto &e = entries[i].e;
      e.txid = filled<crypto::hash>(0x80 + i);
      e.index_in_tx = 3 + i;
      e.shared_secret = filled<crypto::public_key>(0x82 + i);
      e.key_image = filled<crypto::key_image>(0x84 + i);
      e.shared_secret_signature = filled<crypto::signature>(0x86 + i);
      e.key_image_signature = filled<crypto::signature>(0x88 + i);
    }
    std::unordered_map<crypto::public_key, crypto::signature> signatures = {
      {filled<crypto::public_key>(0x8A), filled<crypto::signature>(0x8B)}};
    std::ostringstream out;
    {
      portable_binary_oarchive ar(out, 0);
      const std::vector<reserve_proof_form> &const_entries = entries;
      ar << const_entries;
      ar << signatures;
    }
    std::istringstream in(out.str());
    boost::archive::portable_binary_iarchive ar(in, 0);
    std::vector<wallet2::reserve_proof_entry> got;
    std::unordered_map<crypto::public_key, crypto::signature> got_signatures;
    // The archive stores no names to look things up by, so the reads have to follow the order of
    // the writes: the entries first, then the map.
    ar >> got >> got_signatures;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].txid == entries[1].e.txid);
    EXPECT_EQ(got[1].index_in_tx, 4u);
    EXPECT_TRUE(got[1].shared_secret == entries[1].e.shared_secret);
    EXPECT_TRUE(got[1].key_image == entries[1].e.key_image);
    EXPECT_TRUE(got[1].shared_secret_signature == entries[1].e.shared_secret_signature);
    EXPECT_TRUE(got[1].key_image_signature == entries[1].e.key_image_signature);
    EXPECT_EQ(got_signatures.size(), 1u);
  }

  TEST(wallet2_legacy_sets, exported_outputs_read_as_a_tuple_of_range_and_transfers)
  {
    // The two leading numbers differ, so a swap would show, and the height 55 is set on the second
    // transfer, so its place in the list is checked too.
    exported_outputs_form form;
    form.first = 4;
    form.second = 6;
    form.transfers.resize(2);
    form.transfers[1].td.m_block_height = 55;
    std::tuple<uint64_t, uint64_t, std::vector<wallet2::transfer_details>> got;
    read_root<K>(write_root<K>(form), got);
    EXPECT_EQ(std::get<0>(got), 4u);
    EXPECT_EQ(std::get<1>(got), 6u);
    ASSERT_EQ(std::get<2>(got).size(), 2u);
    EXPECT_EQ(std::get<2>(got)[1].m_block_height, 55u);
  }
}

}  // namespace wallet2_legacy_sets_test
