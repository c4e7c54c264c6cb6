// Legacy cache archives: the whole wallet as a Boost archive root, written by
// Boost's own archives at each wallet class version and read into a wallet
// whose members held other values before.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "node_rpc_proxy_inspector.h"
#include "wallet/wallet_errors.h"
#include "wallet_legacy_test_support.h"

namespace wallet2_legacy_cache_test
{
namespace
{
  using namespace wallet_legacy_test;
  using tools::wallet2;

  // The wallet's member table as data: the versions that read each row and
  // the versions after which the load ends. The test derives from it which
  // rows a version reaches, independently of the loader's control flow.
  enum row_id
  {
    // Versions 0 to 4 stop at this row. It names no member, so check_members finds none of the
    // other rows in the set and expects the wallet to be as fill_before left it.
    nothing = 0,
    // This row and hash_chain fill the same member by turns: a plain list of hashes up to version
    // 18, the chain with its offset and genesis from version 19.
    old_block_hashes,
    hash_chain,
    transfers,
    address,
    key_images,
    unconfirmed_txs,
    payments,
    tx_keys,
    confirmed_txs,
    // check_members has no comparison for this row. It matters for the versions whose load ends
    // here and for the position of the rows behind it.
    old_refresh_height,
    tx_notes,
    old_pool_payments_map,
    // Stands for an index worked out from the transfers rather than read, which is why
    // check_members compares it with fixed keys and not with a.pub_keys.
    rebuilt_pub_keys,
    pub_keys,
    address_book,
    old_pool_payments_multimap,
    scanned_pool_txs,
    subaddresses,
    subaddresses_inverse,
    subaddress_labels,
    additional_tx_keys,
    attributes,
    pool_payments,
    account_tags,
    ring_history_saved,
    last_block_reward,
    tx_device,
    device_last_key_image_sync,
    cold_key_images,
    rpc_client_secret_key,
    has_ever_refreshed_from_node,
    background_sync_data,
  };

  // As row_t::last this means the row is still in use. No version exceeds it, so the upper bound
  // then never excludes the row.
  constexpr unsigned any = UINT_MAX;

  // One row of the table. The range says whether a version reads the row, and ends_after says
  // separately whether its load stops there.
  struct row_t
  {
    row_id id;
    // Both bounds are inclusive: {5, 18} covers version 18, and the row that takes over starts at
    // 19.
    unsigned first, last;
    // Usually one version, but two where a version added no row of its own: 9 and 10 both end
    // after confirmed_txs, 18 and 19 both after scanned_pool_txs.
    std::set<unsigned> ends_after;
  };

  // The order counts, because rows_read walks from the top and stops at the first end mark for its
  // version. A new row belongs at the place where the load reaches it, with the end mark of the
  // last version that stops there. Version 31 has no mark and runs off the end of the table.
  const row_t member_table[] = {
    {nothing, 0, 4, {0, 1, 2, 3, 4}},
    {old_block_hashes, 5, 18, {}},
    {hash_chain, 19, any, {}},
    {transfers, 5, any, {}},
    {address, 5, any, {}},
    {key_images, 5, any, {5}},
    {unconfirmed_txs, 6, any, {6}},
    {payments, 7, any, {7}},
    {tx_keys, 8, any, {8}},
    {confirmed_txs, 9, any, {9, 10}},
    {old_refresh_height, 11, any, {11}},
    {tx_notes, 12, any, {12}},
    {old_pool_payments_map, 13, 16, {13}},
    {rebuilt_pub_keys, 14, 14, {14}},
    {pub_keys, 15, any, {15}},
    {address_book, 16, any, {16}},
    {old_pool_payments_multimap, 17, 21, {17}},
    {scanned_pool_txs, 18, any, {18, 19}},
    {subaddresses, 20, any, {}},
    {subaddresses_inverse, 20, any, {}},
    {subaddress_labels, 20, any, {}},
    {additional_tx_keys, 20, any, {20}},
    {attributes, 21, any, {21}},
    {pool_payments, 22, any, {22}},
    {account_tags, 23, any, {23}},
    {ring_history_saved, 24, any, {24}},
    {last_block_reward, 25, any, {25}},
    {tx_device, 26, any, {26}},
    {device_last_key_image_sync, 27, any, {27}},
    {cold_key_images, 28, any, {28}},
    {rpc_client_secret_key, 29, any, {29}},
    {has_ever_refreshed_from_node, 30, any, {30}},
    {background_sync_data, 31, 31, {}},
  };

  // Collects the rows for one version. Version 14, for example, gets old_block_hashes, then
  // transfers through old_pool_payments_map, then rebuilt_pub_keys, whose end mark stops the walk;
  // hash_chain is passed over because it starts at 19. Version 32 is lowered to 31 and gets the
  // same set as 31.
  std::set<row_id> rows_read(unsigned v)
  {
    // A version above the wallet's own class version is read like it.
    v = std::min(v, 31u);
    std::set<row_id> read;
    for (const row_t &row : member_table)
    {
      // A row outside its range is skipped, not an end: version 20 passes over old_block_hashes
      // and still reaches the subaddress rows.
      if (v >= row.first && v <= row.last)
        read.insert(row.id);
      // In this table the rows below a version's end mark also start at a later version, so range
      // and mark agree. Keep both in step when a version is added.
      if (row.ends_after.count(v))
        break;
    }
    return read;
  }

  // ----------------------------------------------------------- fixtures

  crypto::hash h(unsigned char seed) { return filled<crypto::hash>(seed); }
  // The seeds show where a value came from. The literal seeds in archived_values run from 0x10 to
  // 0x39, those in fill_before from 0x90 to 0xA3, so a stale member cannot pass for a loaded one.
  crypto::public_key pk(unsigned char seed) { return filled<crypto::public_key>(seed); }
  crypto::key_image ki(unsigned char seed) { return filled<crypto::key_image>(seed); }
  crypto::secret_key sk(unsigned char seed) { return filled<crypto::secret_key>(seed); }

  // Derives the fields from the height so that they differ from each other: height 3 gives global
  // index 30 and amount 300. The hash and key image use the height as a one-byte seed, so heights
  // that differ by 256 would collide. The output index is separate because the rebuilt key index
  // depends on it.
  wallet2::transfer_details transfer(uint64_t height, uint64_t output_index)
  {
    wallet2::transfer_details td;
    td.m_block_height = height;
    td.m_tx = make_tx(height, 0, 0);
    td.m_txid = h(static_cast<unsigned char>(height));
    td.m_internal_output_index = output_index;
    td.m_global_output_index = height * 10;
    td.m_amount = height * 100;
    td.m_key_image = ki(static_cast<unsigned char>(height));
    return td;
  }

  // Gives each number its own value, so that mixed-up fields show: payment(11) has amount 11,
  // height 12 and timestamp 13.
  wallet2::payment_details payment(uint64_t amount)
  {
    wallet2::payment_details pd;
    pd.m_tx_hash = h(static_cast<unsigned char>(amount));
    pd.m_amount = amount;
    pd.m_block_height = amount + 1;
    pd.m_timestamp = amount + 2;
    return pd;
  }

  // The bytes a fixture stores. Its transfers share output keys as the
  // rebuilt public-key index needs: transfers 0 and 2 have the same key.
  wallet_values archived_values(bool flags)
  {
    wallet_values w;
    // The first hash, 0x10, is the one a load of the old list must take as the genesis.
    w.block_hashes = {h(0x10), h(0x11), h(0x12)};
    // An offset other than 0 tells a chain that was read whole from one rebuilt out of the old
    // list, which starts at 0.
    w.chain.offset = 40;
    w.chain.genesis = h(0x13);
    w.chain.hashes = {h(0x14), h(0x15)};
    w.transfers = transfer_forms<12>({transfer(1, 0), transfer(2, 1), transfer(3, 0)});
    w.address = make_address(0x20);
    w.key_images.items = {{ki(0x21), 1}};
    unconfirmed_form<8> utd;
    // check_members looks for this 321 after the load, as a sample of the record's contents.
    utd.utd.m_amount_in = 321;
    w.unconfirmed_txs.items = {{h(0x22), utd}};
    // Two payments under one hash: a load that kept one entry per hash would lose 11 or 12, and
    // check_members would see it.
    w.payments.items = {{h(0x23), payment_form<5>{{}, payment(11)}}, {h(0x23), payment_form<5>{{}, payment(12)}}};
    w.tx_keys.items = {{h(0x24), sk(0x25)}};
    confirmed_form<6> ctd;
    ctd.ctd.m_block_height = 654;
    w.confirmed_txs.items = {{h(0x26), ctd}};
    // No wallet member is compared with this value. From version 12 on it lies before the notes,
    // so a loader that skipped it without consuming it would read the notes from the wrong bytes.
    w.old_refresh_height = 0xDEADBEEF;
    w.tx_notes.items = {{h(0x27), "note"}};
    w.old_pool_payments.items = {{h(0x28), payment_form<5>{{}, payment(21)}}};
    // Again one hash twice, which the multimap form has to carry over into the current pool
    // payments as two entries.
    w.old_pool_multimap.items = {{h(0x29), payment_form<5>{{}, payment(31)}},
                                 {h(0x29), payment_form<5>{{}, payment(32)}}};
    // This entry matches neither of the keys a rebuild yields, so reading the index and rebuilding
    // it cannot be confused.
    w.pub_keys.items = {{pk(0x2A), 2}};
    address_book_form<18> row;
    row.row.m_address = make_address(0x2B);
    row.row.m_description = "book";
    w.address_book = {row};
    // The two sets have different sizes and hashes, so swapping them or reading one of them twice
    // is noticed.
    w.scanned_pool_txs[0].items = {h(0x2C)};
    w.scanned_pool_txs[1].items = {h(0x2D), h(0x2E)};
    w.subaddresses.items = {{pk(0x2F), {0, 1}}};
    // The inverse map has an entry, {5, 6}, that the forward map lacks. The wallet's forward map
    // is compared with the forward row alone, so an entry taken over from the inverse would fail
    // the check.
    w.subaddresses_inv.items = {{{0, 1}, pk(0x2F)}, {{5, 6}, pk(0x30)}};
    w.subaddress_labels = {{"primary", "second"}, {"account 1"}};
    // Two keys under one hash, since check_members tests the number of keys and the second one.
    w.additional_tx_keys.items = {{h(0x31), {sk(0x32), sk(0x33)}}};
    w.attributes.items = {{"attr", "value"}};
    pool_payment_form<> ppd;
    ppd.pd.pd = payment(41);
    // Set here because the converted older forms are expected to come out with false; a true after
    // the load can then be traced to the current form.
    ppd.double_spend_seen = true;
    w.unconfirmed_payments.items = {{h(0x34), ppd}};
    w.account_tags = {{{"acct", "tag"}}, {"tag description"}};
    // fill_before sets this flag and has_ever_refreshed_from_node to true. With flags clear, a
    // read value therefore differs from a kept one; with flags set, a true in the archive is shown
    // to survive.
    w.ring_history_saved = flags;
    w.last_block_reward = 600000;
    w.tx_device.items = {{h(0x35), "device data"}};
    w.device_last_key_image_sync = 777;
    w.cold_key_images.items = {{pk(0x36), ki(0x37)}};
    w.rpc_client_secret_key = sk(0x38);
    w.has_ever_refreshed_from_node = flags;
    wallet2::background_sync_data_t bsd;
    bsd.first_refresh_done = true;
    bsd.start_height = 1234;
    bsd.txs[h(0x39)].height = 1235;
    // Must differ from RefreshFull, the value check_members expects in an empty record.
    bsd.wallet_refresh_type = wallet2::RefreshNoCoinbase;
    w.background_sync_data = make_sync_data_form(bsd);
    return w;
  }

  std::unique_ptr<wallet2> make_wallet() { return std::unique_ptr<wallet2>(new wallet2(cryptonote::MAINNET, 1, true)); }

  // What the wallet held before the load: every member differs from the
  // fixture and from what a conversion would make.
  void fill_before(wallet2 &w)
  {
    // An offset of 7 is neither the 40 of the archive nor the 0 of a rebuilt chain, so each of the
    // three outcomes can be told apart.
    w.m_blockchain.m_offset = 7;
    w.m_blockchain.m_genesis = h(0x90);
    w.m_blockchain.m_blockchain = {h(0x91)};
    w.m_transfers = {transfer(9, 0)};
    w.m_account_public_address = make_address(0x92);
    w.m_key_images = {{ki(0x93), 0}};
    w.m_unconfirmed_txs = {{h(0x94), {}}};
    w.m_payments = {{h(0x95), payment(91)}};
    w.m_tx_keys.clear();
    w.m_tx_keys[h(0x96)] = sk(0x97);
    w.m_confirmed_txs = {{h(0x98), {}}};
    w.m_tx_notes = {{h(0x99), "old note"}};
    // The double-spend flag is true here, while entries converted from the old forms must have it
    // false.
    w.m_unconfirmed_payments = {{h(0x9A), {payment(92), true}}};
    w.m_pub_keys = {{pk(0x9B), 0}};
    wallet2::address_book_row row;
    row.m_description = "old book";
    // Two rows against one in the archive: for versions that keep the book, check_members compares
    // the sizes alone, so the sizes have to differ.
    w.m_address_book = {row, row};
    w.m_scanned_pool_txs[0] = {h(0x9C)};
    w.m_scanned_pool_txs[1] = {};
    w.m_subaddresses = {{pk(0x9D), {9, 9}}};
    w.m_subaddress_labels = {{"old"}};
    w.m_additional_tx_keys.clear();
    w.m_additional_tx_keys[h(0x9E)] = {sk(0x9F)};
    w.m_attributes = {{"old", "attr"}};
    w.m_account_tags = {{{"old", "tag"}}, {}};
    w.m_ring_history_saved = true;
    w.m_last_block_reward = 5;
    w.m_tx_device = {{h(0xA0), "old device"}};
    w.m_device_last_key_image_sync = 6;
    w.m_cold_key_images = {{pk(0xA1), ki(0xA2)}};
    w.m_rpc_client_secret_key = sk(0xA3);
    // Has to be true, or the clearing that version 29 requires could not be seen.
    w.m_has_ever_refreshed_from_node = true;
    w.m_background_sync_data = {};
    // The record must not look empty, because version 30 is expected to replace it with an empty
    // one; 77 and the true flag make a leftover visible.
    w.m_background_sync_data.start_height = 77;
    w.m_background_sync_data.first_refresh_done = true;
  }

  // ------------------------------------------------------- comparisons

  std::vector<std::tuple<uint64_t, crypto::hash, crypto::hash>> transfer_ids(
    const std::vector<wallet2::transfer_details> &tds)
  {
    // Reduces each transfer to height, id and prefix hash, which can be compared and show both the
    // record and its transaction. The vector keeps the order, which matters because the key
    // indexes refer to transfers by position.
    std::vector<std::tuple<uint64_t, crypto::hash, crypto::hash>> out;
    for (const auto &td : tds)
      out.emplace_back(td.m_block_height, td.m_txid, prefix_hash(td.m_tx));
    return out;
  }

  // Turns pool payments into a sorted multiset, so that the order of a hash container does not
  // matter and two payments under one hash both count.
  template <class Map>
  std::multiset<std::tuple<crypto::hash, uint64_t, bool>> pool_entries(const Map &m)
  {
    std::multiset<std::tuple<crypto::hash, uint64_t, bool>> out;
    for (const auto &e : m)
      out.emplace(e.first, e.second.m_pd.m_amount, e.second.m_double_spend_seen);
    return out;
  }

  // Builds the expected result of a conversion in the same shape as pool_entries. The old forms
  // hold a bare payment, so the double-spend flag is expected to be false.
  template <class Form>
  std::multiset<std::tuple<crypto::hash, uint64_t, bool>> converted_pool_entries(const Form &old)
  {
    std::multiset<std::tuple<crypto::hash, uint64_t, bool>> out;
    for (const auto &e : old.items)
      out.emplace(e.first, e.second.pd.m_amount, false);
    return out;
  }

  template <class K, class V, class H>
  std::unordered_map<K, V, H> as_map(const std::vector<std::pair<K, V>> &items)
  {
    return std::unordered_map<K, V, H>(items.begin(), items.end());
  }

  // Checks every member against the source the table gives for version v.
  void check_members(unsigned v, const wallet2 &got, const wallet_values &a, const wallet2 &before,
                     const std::string &where)
  {
    const std::set<row_id> read = rows_read(v);
    // Each check below asks this for its row: if the version reads it, the archive is the expected
    // source, otherwise the wallet filled before the load.
    auto r = [&](row_id id) { return read.count(id) > 0; };
    SCOPED_TRACE(where);

    // The hash chain: rebuilt from the old list, read whole, or kept.
    if (r(old_block_hashes))
    {
      // The list 0x10, 0x11, 0x12 becomes a chain at offset 0 with genesis 0x10, and the first
      // hash also stays in the chain itself.
      EXPECT_EQ(got.m_blockchain.offset(), 0u);
      EXPECT_TRUE(got.m_blockchain.genesis() == a.block_hashes[0]);
      EXPECT_EQ(got.m_blockchain.m_blockchain, std::deque<crypto::hash>(a.block_hashes.begin(), a.block_hashes.end()));
    }
    else if (r(hash_chain))
    {
      // Here the genesis, 0x13, is not among the stored hashes, so it has to come from its own
      // field and not from the front of the list.
      EXPECT_EQ(got.m_blockchain.offset(), a.chain.offset);
      EXPECT_TRUE(got.m_blockchain.genesis() == a.chain.genesis);
      EXPECT_EQ(got.m_blockchain.m_blockchain, a.chain.hashes);
    }
    else
    {
      EXPECT_EQ(got.m_blockchain.offset(), before.m_blockchain.offset());
      EXPECT_TRUE(got.m_blockchain.genesis() == before.m_blockchain.genesis());
      EXPECT_EQ(got.m_blockchain.m_blockchain, before.m_blockchain.m_blockchain);
    }

    // The archive holds transfers wrapped in a form; the plain records are taken out so that both
    // sides go through transfer_ids.
    std::vector<wallet2::transfer_details> archived_transfers;
    for (const auto &f : a.transfers)
      archived_transfers.push_back(f.td);
    EXPECT_EQ(transfer_ids(got.m_transfers), transfer_ids(r(transfers) ? archived_transfers : before.m_transfers));
    EXPECT_TRUE(same_address(got.m_account_public_address,
                             r(address) ? a.address : before.m_account_public_address));
    {
      std::unordered_map<crypto::key_image, size_t> expected(a.key_images.items.begin(), a.key_images.items.end());
      EXPECT_EQ(got.m_key_images, r(key_images) ? expected : before.m_key_images);
    }
    {
      // Compares the hashes of the entries as a set; the amount checked below stands for the
      // contents of the record.
      std::set<crypto::hash> keys, expected;
      for (const auto &e : got.m_unconfirmed_txs)
        keys.insert(e.first);
      if (r(unconfirmed_txs))
      {
        for (const auto &e : a.unconfirmed_txs.items)
          expected.insert(e.first);
        // Guards begin() on an empty map. The loss itself is reported by the comparison of the
        // hashes below.
        if (!got.m_unconfirmed_txs.empty())
        {
          EXPECT_EQ(got.m_unconfirmed_txs.begin()->second.m_amount_in, 321u);
        }
      }
      else
      {
        for (const auto &e : before.m_unconfirmed_txs)
          expected.insert(e.first);
      }
      EXPECT_EQ(keys, expected) << "m_unconfirmed_txs";
    }
    {
      // Pairs of hash and amount, because the hash alone cannot tell the two archived payments
      // under 0x23 apart.
      std::multiset<std::pair<crypto::hash, uint64_t>> got_payments, expected;
      for (const auto &e : got.m_payments)
        got_payments.emplace(e.first, e.second.m_amount);
      if (r(payments))
      {
        for (const auto &e : a.payments.items)
          expected.emplace(e.first, e.second.pd.m_amount);
      }
      else
      {
        for (const auto &e : before.m_payments)
          expected.emplace(e.first, e.second.m_amount);
      }
      EXPECT_EQ(got_payments, expected) << "m_payments";
    }
    {
      // A fatal check, since begin() is dereferenced next. It leaves check_members alone: the
      // remaining members go unchecked for this load, but the calling test goes on.
      ASSERT_EQ(got.m_tx_keys.size(), 1u);
      const crypto::hash &expected_hash = r(tx_keys) ? a.tx_keys.items[0].first : before.m_tx_keys.begin()->first;
      const crypto::secret_key &expected_key =
        r(tx_keys) ? a.tx_keys.items[0].second : before.m_tx_keys.begin()->second;
      EXPECT_TRUE(got.m_tx_keys.begin()->first == expected_hash);
      EXPECT_TRUE(same_bytes(got.m_tx_keys.begin()->second, expected_key)) << "m_tx_keys";
    }
    {
      ASSERT_EQ(got.m_confirmed_txs.size(), 1u);
      EXPECT_TRUE(got.m_confirmed_txs.begin()->first ==
                  (r(confirmed_txs) ? a.confirmed_txs.items[0].first : before.m_confirmed_txs.begin()->first));
      // The height is compared for a loaded record alone; for a kept one the hash above already
      // shows that the entry is the old one.
      if (r(confirmed_txs))
      {
        EXPECT_EQ(got.m_confirmed_txs.begin()->second.m_block_height, 654u);
      }
    }
    {
      std::unordered_map<crypto::hash, std::string> expected(a.tx_notes.items.begin(), a.tx_notes.items.end());
      EXPECT_EQ(got.m_tx_notes, r(tx_notes) ? expected : before.m_tx_notes);
    }

    // Pool payments: three rows of two forms fill the same member.
    if (r(pool_payments))
    {
      // At most one of the three rows applies to a version: 13 to 16 read the map, 17 to 21 the
      // multimap, 22 and later the current form. The order of the branches therefore does not
      // decide the result.
      std::multiset<std::tuple<crypto::hash, uint64_t, bool>> expected;
      for (const auto &e : a.unconfirmed_payments.items)
        expected.emplace(e.first, e.second.pd.pd.m_amount, e.second.double_spend_seen);
      EXPECT_EQ(pool_entries(got.m_unconfirmed_payments), expected) << "current pool payments";
    }
    else if (r(old_pool_payments_multimap))
    {
      EXPECT_EQ(pool_entries(got.m_unconfirmed_payments), converted_pool_entries(a.old_pool_multimap));
    }
    else if (r(old_pool_payments_map))
    {
      EXPECT_EQ(pool_entries(got.m_unconfirmed_payments), converted_pool_entries(a.old_pool_payments));
    }
    else
    {
      EXPECT_EQ(pool_entries(got.m_unconfirmed_payments), pool_entries(before.m_unconfirmed_payments));
    }

    // Public-key index: read, rebuilt from the transfers (a shared key keeps
    // the lower transfer), or kept.
    if (r(pub_keys))
    {
      std::unordered_map<crypto::public_key, size_t> expected(a.pub_keys.items.begin(), a.pub_keys.items.end());
      EXPECT_EQ(got.m_pub_keys, expected);
    }
    else if (r(rebuilt_pub_keys))
    {
      // Transfers 0 and 2 use output 0 and transfer 1 uses output 1. The key of output 0 is
      // expected at 0, not 2: a rebuild that let later transfers overwrite earlier ones would fail
      // here.
      const std::unordered_map<crypto::public_key, size_t> expected = {{pk(0x41), 0}, {pk(0x43), 1}};
      EXPECT_EQ(got.m_pub_keys, expected);
    }
    else
    {
      EXPECT_EQ(got.m_pub_keys, before.m_pub_keys);
    }

    if (r(address_book))
    {
      // Fatal, because the next line indexes the first row.
      ASSERT_EQ(got.m_address_book.size(), 1u);
      EXPECT_EQ(got.m_address_book[0].m_description, "book");
    }
    else
    {
      EXPECT_EQ(got.m_address_book.size(), before.m_address_book.size());
    }

    for (int i = 0; i < 2; ++i)
    {
      std::unordered_set<crypto::hash> expected(a.scanned_pool_txs[i].items.begin(),
                                                a.scanned_pool_txs[i].items.end());
      EXPECT_EQ(got.m_scanned_pool_txs[i], r(scanned_pool_txs) ? expected : before.m_scanned_pool_txs[i]);
    }
    {
      std::unordered_map<crypto::public_key, cryptonote::subaddress_index> expected(a.subaddresses.items.begin(),
                                                                                    a.subaddresses.items.end());
      EXPECT_EQ(got.m_subaddresses, r(subaddresses) ? expected : before.m_subaddresses);
    }
    EXPECT_EQ(got.m_subaddress_labels, r(subaddress_labels) ? a.subaddress_labels : before.m_subaddress_labels);
    {
      ASSERT_EQ(got.m_additional_tx_keys.size(), 1u);
      const auto &e = *got.m_additional_tx_keys.begin();
      if (r(additional_tx_keys))
      {
        EXPECT_TRUE(e.first == a.additional_tx_keys.items[0].first);
        ASSERT_EQ(e.second.size(), 2u);
        // Checks the second key rather than the first, so a load that repeated the first key or
        // changed the order is caught.
        EXPECT_TRUE(same_bytes(e.second[1], sk(0x33)));
      }
      else
      {
        EXPECT_TRUE(e.first == before.m_additional_tx_keys.begin()->first);
      }
    }
    {
      std::unordered_map<std::string, std::string> expected(a.attributes.items.begin(), a.attributes.items.end());
      EXPECT_EQ(got.m_attributes, r(attributes) ? expected : before.m_attributes);
    }
    EXPECT_EQ(got.m_account_tags, r(account_tags) ? a.account_tags : before.m_account_tags);
    EXPECT_EQ(got.m_ring_history_saved, r(ring_history_saved) ? a.ring_history_saved : before.m_ring_history_saved);
    EXPECT_EQ(got.m_last_block_reward, r(last_block_reward) ? a.last_block_reward : before.m_last_block_reward);
    {
      std::unordered_map<crypto::hash, std::string> expected(a.tx_device.items.begin(), a.tx_device.items.end());
      EXPECT_EQ(got.m_tx_device, r(tx_device) ? expected : before.m_tx_device);
    }
    EXPECT_EQ(got.m_device_last_key_image_sync,
              r(device_last_key_image_sync) ? a.device_last_key_image_sync : before.m_device_last_key_image_sync);
    {
      std::unordered_map<crypto::public_key, crypto::key_image> expected(a.cold_key_images.items.begin(),
                                                                         a.cold_key_images.items.end());
      EXPECT_EQ(got.m_cold_key_images, r(cold_key_images) ? expected : before.m_cold_key_images);
    }
    EXPECT_TRUE(same_bytes(got.m_rpc_client_secret_key,
                           r(rpc_client_secret_key) ? a.rpc_client_secret_key : before.m_rpc_client_secret_key));

    // Version 29 had no flag yet and clears it; version 30 had no
    // background record yet and leaves an empty one.
    const bool expected_flag = r(has_ever_refreshed_from_node) ? a.has_ever_refreshed_from_node
                               : r(rpc_client_secret_key)      ? false
                                                               : before.m_has_ever_refreshed_from_node;
    EXPECT_EQ(got.m_has_ever_refreshed_from_node, expected_flag);
    const auto &bsd = got.m_background_sync_data;
    if (r(background_sync_data))
    {
      // These literals are the ones archived_values puts into the record; a change there has to be
      // made here too.
      EXPECT_EQ(bsd.start_height, 1234u);
      EXPECT_TRUE(bsd.first_refresh_done);
      ASSERT_EQ(bsd.txs.size(), 1u);
      EXPECT_EQ(bsd.txs.begin()->second.height, 1235u);
      EXPECT_EQ(bsd.wallet_refresh_type, wallet2::RefreshNoCoinbase);
    }
    else if (r(has_ever_refreshed_from_node))
    {
      // Goes through the fields one by one, because resetting just the two that fill_before sets
      // would leave an incomplete empty record undetected.
      EXPECT_FALSE(bsd.first_refresh_done);
      EXPECT_EQ(bsd.start_height, 0u);
      EXPECT_TRUE(bsd.txs.empty());
      EXPECT_EQ(bsd.wallet_refresh_from_block_height, 0u);
      EXPECT_EQ(bsd.subaddress_lookahead_major, 0u);
      EXPECT_EQ(bsd.subaddress_lookahead_minor, 0u);
      EXPECT_EQ(bsd.wallet_refresh_type, wallet2::RefreshFull);
    }
    else
    {
      // Versions up to 29 leave the record alone, so the 77 and the true flag from fill_before
      // must still be there.
      EXPECT_EQ(bsd.start_height, before.m_background_sync_data.start_height);
      EXPECT_EQ(bsd.first_refresh_done, before.m_background_sync_data.first_refresh_done);
    }
  }

  // Picks the loader that matches the archive kind. Both calls are compiled for either kind, and
  // exceptions pass through to the test.
  template <class Kind>
  void load_cache(wallet2 &w, const std::string &bytes)
  {
    if (std::is_same<Kind, native_kind>::value)
      tools::load_legacy_native_cache(w, bytes.data(), bytes.size());
    else
      tools::load_legacy_portable_cache(w, bytes.data(), bytes.size());
  }

  // Writes the values as an archive of class version V. The form holds a pointer to the values,
  // not a copy, so they must outlive the write; a reference held by the caller ensures that here.
  template <class Kind, unsigned V>
  std::string write_wallet(const wallet_values &values)
  {
    wallet_form<V> form;
    form.values = &values;
    return write_root<Kind>(form);
  }

  TEST(wallet2_legacy_cache, every_wallet_version_reads_its_rows_and_converts_old_forms)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // The version reaches the lambda as a type, because wallet_form needs it as a compile-time
      // constant. The 32 at the end lies above the class version and has to load like 31.
      for_versions<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                   27, 28, 29, 30, 31, 32>([](auto vc) {
        constexpr unsigned V = decltype(vc)::value;
        for (bool flags : {false, true})
        {
          const wallet_values values = archived_values(flags);
          const std::string bytes = write_wallet<K, V>(values);
          // Two wallets get the same starting values: one is loaded, the other stays untouched as
          // the reference for members the version does not read.
          auto before = make_wallet();
          fill_before(*before);
          auto w = make_wallet();
          fill_before(*w);
          const std::string where = std::string(K::name) + " wallet version " + std::to_string(V) +
                                    (flags ? ", flags set" : ", flags clear");
          // After a failed load the wallet cannot be compared meaningfully. The fatal check ends
          // the lambda for this version, and the other versions still run.
          ASSERT_NO_THROW(load_cache<K>(*w, bytes)) << where;
          check_members(V, *w, values, *before, where);
        }
      });
    });
  }

  // Nothing after the rows of a version is read: an archive of version v
  // cut right after its last row still loads.
  TEST(wallet2_legacy_cache, trailing_bytes_after_the_last_row_are_left_unread)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      const wallet_values values = archived_values(true);
      // Version 11 ends after the old refresh height, so the bytes appended next lie where version
      // 12 would have its notes.
      std::string bytes = write_wallet<K, 11>(values);
      bytes += std::string(16, '\xff');
      auto w = make_wallet();
      fill_before(*w);
      EXPECT_NO_THROW(load_cache<K>(*w, bytes)) << K::name;
      // The note from before the load is still there, which shows that the extra bytes were not
      // taken for a notes row.
      EXPECT_EQ(w->m_tx_notes.count(h(0x99)), 1u) << K::name;
    });
  }

  TEST(wallet2_legacy_cache, an_empty_old_hash_list_empties_the_chain_but_keeps_its_genesis)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      wallet_values values = archived_values(true);
      values.block_hashes.clear();
      auto w = make_wallet();
      fill_before(*w);
      // Version 18 is the last one that reads the old list. With no first hash to take as the
      // genesis, the 0x90 set by fill_before has to remain.
      load_cache<K>(*w, write_wallet<K, 18>(values));
      EXPECT_TRUE(w->m_blockchain.empty()) << K::name;
      EXPECT_EQ(w->m_blockchain.offset(), 0u) << K::name;
      EXPECT_TRUE(w->m_blockchain.genesis() == h(0x90)) << K::name;
    });
  }

  // A sent transaction whose state this wallet does not know keeps that state,
  // and every row of the cache after it is read as usual.
  TEST(wallet2_legacy_cache, an_unconfirmed_transfer_of_an_unknown_state_leaves_the_cache_readable)
  {
    struct case_t
    {
      // Unsigned, so that 0xffffffff can be written as it is; it is stored as the signed value -1
      // and converted back for the comparison.
      uint32_t state;
    } cases[] = {{3}, {0xffffffff}};
    for_kinds([&](auto kind) {
      using K = decltype(kind);
      // Version 6 ends right after the unconfirmed transfers, while 31 and 32 have many rows
      // behind them; those would be misread if the unknown state upset the position in the
      // archive.
      for_versions<6, 31, 32>([&](auto vc) {
        constexpr unsigned V = decltype(vc)::value;
        for (const case_t &c : cases)
        {
          wallet_values values = archived_values(true);
          auto &stored = values.unconfirmed_txs.items.at(0).second;
          stored.raw_state_set = true;
          stored.raw_state = static_cast<int32_t>(c.state);
          auto before = make_wallet();
          fill_before(*before);
          auto w = make_wallet();
          fill_before(*w);
          const std::string where =
            std::string(K::name) + " wallet version " + std::to_string(V) + ", state " + std::to_string(c.state);
          ASSERT_NO_THROW(load_cache<K>(*w, write_wallet<K, V>(values))) << where;
          check_members(V, *w, values, *before, where);
          // Fatal, because at() on the next line would throw if the entry were gone.
          ASSERT_EQ(w->m_unconfirmed_txs.count(h(0x22)), 1u) << where;
          EXPECT_EQ(static_cast<uint32_t>(w->m_unconfirmed_txs.at(h(0x22)).m_state), c.state) << where;
        }
      });
    });
  }

  // Version 14 rebuilds the index through each transfer's output key; a
  // transfer without one ends the load with the owned-output record's error.
  TEST(wallet2_legacy_cache, rebuilding_the_key_index_refuses_a_transfer_without_an_output_key)
  {
    // Each case breaks the lookup of the output key in a different place and names the message
    // that belongs to it, so one error cannot stand in for the other.
    struct case_t
    {
      const char *name;
      uint64_t output_index;
      bool script_output;
      const char *message;
    } cases[] = {
      {"index past the outputs", 2, false, "Too few outputs, outputs may be corrupted"},
      {"output without a key", 0, true, "Unable to get output public key from output"},
    };
    for_kinds([&](auto kind) {
      using K = decltype(kind);
      for (const case_t &c : cases)
      {
        wallet_values values = archived_values(true);
        // The second transfer is damaged and the first stays good, so the rebuild has to get
        // through a valid record before it meets the bad one.
        auto &bad = values.transfers[1].td;
        bad.m_internal_output_index = c.output_index;
        if (c.script_output)
          bad.m_tx.vout[0].target = cryptonote::txout_to_script{{pk(0x50)}, {1, 2}};
        auto w = make_wallet();
        fill_before(*w);
        // Caught by hand because the message is checked as well as the type. An exception of
        // another type leaves the test and makes it fail.
        try
        {
          load_cache<K>(*w, write_wallet<K, 14>(values));
          ADD_FAILURE() << K::name << " " << c.name << ": loaded";
        }
        catch (const tools::error::wallet_internal_error &e)
        {
          EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
      }
    });
  }

  TEST(wallet2_legacy_cache, damaged_archives_fail_with_an_exception_and_never_read_past_the_end)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      const wallet_values values = archived_values(true);
      const std::string bytes = write_wallet<K, 31>(values);
      // Every proper prefix ends inside some row of a version-31 archive.
      for (size_t n = 0; n + 1 < bytes.size(); n += 7)
      {
        // A new wallet for each cut, so that whatever a failed load leaves behind cannot influence
        // the next one.
        auto w = make_wallet();
        // A separate copy, so that the data really ends at the cut. With a shorter length on the
        // full archive, a read past the end would find valid bytes and go unnoticed.
        const std::string cut = bytes.substr(0, n);
        EXPECT_ANY_THROW(load_cache<K>(*w, cut)) << K::name << " cut at " << n;
      }
      auto w = make_wallet();
      // Flipping 0x20 turns the lower-case s into an upper-case one. The length in front stays
      // right, so it is the text of the signature that must be refused.
      std::string wrong_signature = bytes;
      // The first letter of "serialization::archive", after its length.
      wrong_signature[std::is_same<K, native_kind>::value ? 8 : 2] ^= 0x20;
      // Names the exception type, unlike the cuts above, which may fail at different points and so
      // in different ways.
      EXPECT_THROW(load_cache<K>(*w, wrong_signature), boost::archive::archive_exception) << K::name;
    });
  }

  // Paid calls are signed by the node proxy and by the wallet itself: after a
  // load both must hold the key of the archive, or the daemon sees two
  // clients and credits one of them only.
  TEST(wallet2_legacy_cache, the_loaded_rpc_client_key_reaches_the_node_proxy)
  {
    for_kinds([](auto kind) {
      using K = decltype(kind);
      // The key row starts at version 29, so these are the versions up to the class version that
      // carry a key.
      for_versions<29, 30, 31>([](auto vc) {
        constexpr unsigned V = decltype(vc)::value;
        const wallet_values values = archived_values(true);
        auto w = make_wallet();
        // Uses the setter instead of fill_before, which writes the wallet's member directly. The
        // old key 0xA3 differs from the archived 0x38, so a key that was not replaced shows up.
        w->set_rpc_client_secret_key(sk(0xA3));
        ASSERT_NO_THROW(load_cache<K>(*w, write_wallet<K, V>(values))) << K::name << " version " << V;
        EXPECT_TRUE(same_bytes(w->get_rpc_client_secret_key(), sk(0x38))) << K::name << " version " << V;
        // Looks at the key the proxy itself holds; the getter above would not show a proxy left
        // with the old one.
        EXPECT_TRUE(same_bytes(tools::node_rpc_proxy_inspector::client_secret_key(w->m_node_rpc_proxy), sk(0x38)))
          << K::name << " version " << V;
      });
    });
  }

  // The two kinds are not interchangeable: each reader refuses the other's
  // bytes rather than misreading them.
  TEST(wallet2_legacy_cache, each_reader_refuses_the_other_kind)
  {
    const wallet_values values = archived_values(true);
    // One wallet serves both attempts, since its contents are not examined after the refusals.
    auto w = make_wallet();
    const std::string native = write_wallet<native_kind, 31>(values);
    const std::string portable = write_wallet<portable_kind, 31>(values);
    // Any exception will do: what counts is that foreign bytes end the load, not at which point
    // the reader notices.
    EXPECT_ANY_THROW(tools::load_legacy_portable_cache(*w, native.data(), native.size()));
    EXPECT_ANY_THROW(tools::load_legacy_native_cache(*w, portable.data(), portable.size()));
  }
}

}  // namespace wallet2_legacy_cache_test
