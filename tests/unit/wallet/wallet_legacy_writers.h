// Test-side writers of the wallet's legacy Boost archive forms.
//
// The product only reads these forms. The tests make their fixtures here,
// written from the field tables of the forms into Boost's own binary_oarchive
// and Boost's example portable_binary_oarchive, so that what the readers get
// is what those libraries write, not what our readers expect.
//
// Boost records one class version per type and archive, taken from the
// type's traits. To write a record at any version, each record has a form
// type `<record>_form<V>` whose class version is V; a form saves the fields
// that version stored, in that version's order. The archive names no types,
// so a form's bytes are those of the record written at version V, as long as
// one archive maps each record type to one form type (the class header is
// written at each type's first occurrence). Chain and RingCT values are
// written by the savers of serialization/legacy_writers.h.
#pragma once

#include <stdint.h>
#include <string.h>

#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/traits.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include "serialization/legacy_writers.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_legacy.h"

namespace wallet_legacy_writers
{
  using version_type = boost::serialization::version_type;

  // Gives a form its class version. Boost takes the version from a compile-time trait, so each V
  // needs a type of its own. object_class_info makes the archive store a class header holding the
  // version. The base is empty, yet it counts as the first element in aggregate initialization,
  // hence the leading braces in `lr_form{{}, lr}` further down.
  template <class T, unsigned V>
  using with_version = boost::serialization::traits<T, boost::serialization::object_class_info,
                                                    boost::serialization::track_selectively, V>;

  // ------------------------------------------------ unordered containers
  // The wallet's own rule: a class of version 0 whose body is a count, then
  // the entries (key, then value). One form type per reader container type.

  template <class K, class V>
  struct umap_form : with_version<umap_form<K, V>, 0>
  {
    std::vector<std::pair<K, V>> items;
  };
  // Same body as umap_form but a distinct type, because a class header is written once per type. A
  // version 13 wallet stores `payments` and then `old_pool_payments`, both of payment_form<5>;
  // with one shared form the second would come out without its header. At version 17 `payments`
  // and `old_pool_multimap` do share this form, and only the first carries the header.
  template <class K, class V>
  struct umultimap_form : with_version<umultimap_form<K, V>, 0>
  {
    std::vector<std::pair<K, V>> items;
  };
  template <class K>
  struct uset_form : with_version<uset_form<K>, 0>
  {
    std::vector<K> items;
  };

  // Body of both map forms. Key and value are saved one after the other and not as a std::pair,
  // which Boost would treat as a class with a header of its own.
  template <class Archive, class K, class V>
  void save_entries(Archive &a, const std::vector<std::pair<K, V>> &items)
  {
    // An empty container is just this zero. No item version follows the count, unlike in Boost's
    // own code for vectors of class types.
    const uint64_t count = items.size();
    a << count;
    for (const auto &item : items)
    {
      a << item.first;
      a << item.second;
    }
  }
  // The bodies in this header use << and not Boost's two-way &, so a form can be saved but not
  // loaded.
  template <class Archive, class K, class V>
  void serialize(Archive &a, umap_form<K, V> &f, const version_type)
  {
    save_entries(a, f.items);
  }
  template <class Archive, class K, class V>
  void serialize(Archive &a, umultimap_form<K, V> &f, const version_type)
  {
    save_entries(a, f.items);
  }
  template <class Archive, class K>
  void serialize(Archive &a, uset_form<K> &f, const version_type)
  {
    const uint64_t count = f.items.size();
    a << count;
    for (const K &item : f.items)
      a << item;
  }

  // ------------------------------------------------------- owned outputs

  struct lr_form : with_version<lr_form, 0>
  {
    tools::wallet2::multisig_info::LR lr;
  };
  template <class Archive>
  void serialize(Archive &a, lr_form &f, const version_type)
  {
    a << static_cast<const rct::key &>(f.lr.m_L) << static_cast<const rct::key &>(f.lr.m_R);
  }
  struct multisig_info_form : with_version<multisig_info_form, 1>
  {
    tools::wallet2::multisig_info info;
  };
  // The LR pairs are copied into lr_form wrappers first, which give them a class version. The
  // lr_form header goes out with the first pair in the archive, so without any pair there is none.
  template <class Archive>
  void serialize(Archive &a, multisig_info_form &f, const version_type)
  {
    std::vector<lr_form> lrs;
    for (const auto &lr : f.info.m_lr_pairs)
      lrs.push_back(lr_form{{}, lr});
    const std::vector<lr_form> &const_lrs = lrs;
    a << static_cast<const crypto::public_key &>(f.info.m_signer_public_key) << const_lrs
      << static_cast<const std::vector<crypto::key_image> &>(f.info.m_partial_key_images);
  }


  template <unsigned V>
  struct transfer_form : with_version<transfer_form<V>, V>
  {
    tools::wallet2::transfer_details td;
    cryptonote::transaction whole_tx; // versions 0-2 store the whole transaction
    uint8_t dropped_byte = 0;         // version 5's extra byte
  };

  // Versions mostly append to the one before, so each early return cuts the record where that
  // version ended. Version 4 writes the height, both indices, m_tx, spent flag, key image, mask,
  // amount, spent height, txid and m_rct, then stops at V < 5. Two places break the pattern: the
  // transaction before version 3 and the extra byte of version 5.
  template <class Archive, unsigned V>
  void serialize(Archive &a, transfer_form<V> &f, const version_type)
  {
    const tools::wallet2::transfer_details &td = f.td;
    a << td.m_block_height << td.m_global_output_index << td.m_internal_output_index;
    // Two types in one position. Nothing derives whole_tx from td, so a test of versions 0 to 2
    // has to fill it itself.
    if (V < 3)
      a << static_cast<const cryptonote::transaction &>(f.whole_tx);
    else
      a << td.m_tx;
    a << td.m_spent << td.m_key_image;
    if (V < 1)
      return;
    a << td.m_mask << td.m_amount;
    if (V < 2)
      return;
    a << td.m_spent_height;
    if (V < 3)
      return;
    a << td.m_txid;
    if (V < 4)
      return;
    a << td.m_rct;
    if (V < 5)
      return;
    // Version 6 does not keep version 5's byte: m_key_image_known takes its position, and the
    // later fields follow from there.
    if (V < 6)
    {
      a << static_cast<const uint8_t &>(f.dropped_byte);
      return;
    }
    a << td.m_key_image_known;
    if (V < 7)
      return;
    a << td.m_pk_index;
    if (V < 8)
      return;
    a << td.m_subaddr_index;
    if (V < 9)
      return;
    // The infos are wrapped one by one, in order, so that each goes out as a record of class
    // version 1.
    std::vector<multisig_info_form> infos;
    for (const auto &info : td.m_multisig_info)
      infos.push_back(multisig_info_form{{}, info});
    const std::vector<multisig_info_form> &const_infos = infos;
    a << const_infos << td.m_multisig_k << td.m_key_image_partial;
    if (V < 10)
      return;
    a << td.m_key_image_request;
    if (V < 11)
      return;
    a << td.m_uses;
    if (V < 12)
      return;
    a << td.m_frozen;
  }

  // ------------------------------------------------------------ payments

  template <unsigned V>
  struct payment_form : with_version<payment_form<V>, V>
  {
    tools::wallet2::payment_details pd;
  };
  // Versions 1 to 5 each append one field to the four of version 0. Version 2 thus ends after the
  // subaddress index, with no fee, coinbase flag or amounts.
  template <class Archive, unsigned V>
  void serialize(Archive &a, payment_form<V> &f, const version_type)
  {
    const tools::wallet2::payment_details &pd = f.pd;
    a << pd.m_tx_hash << pd.m_amount << pd.m_block_height << pd.m_unlock_time;
    if (V < 1)
      return;
    a << pd.m_timestamp;
    if (V < 2)
      return;
    a << pd.m_subaddr_index;
    if (V < 3)
      return;
    a << pd.m_fee;
    if (V < 4)
      return;
    a << pd.m_coinbase;
    if (V < 5)
      return;
    a << pd.m_amounts;
  }

  // Boost records the versions of the outer and the inner record separately, so both are
  // parameters: V is the pool payment's own, PV that of the payment inside. V changes only the
  // class header; the body is the same at every V.
  template <unsigned V = 1, unsigned PV = 5>
  struct pool_payment_form : with_version<pool_payment_form<V, PV>, V>
  {
    payment_form<PV> pd;
    bool double_spend_seen = false;
  };
  template <class Archive, unsigned V, unsigned PV>
  void serialize(Archive &a, pool_payment_form<V, PV> &f, const version_type)
  {
    a << static_cast<const payment_form<PV> &>(f.pd) << static_cast<const bool &>(f.double_spend_seen);
  }

  // A pool payment whose flag is stored as any small number: the byte the
  // native archive holds for a bool, the integer the portable one does.
  struct raw_flag_pool_payment_form : with_version<raw_flag_pool_payment_form, 1>
  {
    payment_form<5> pd;
    uint8_t flag = 0;
  };
  template <class Archive>
  void serialize(Archive &a, raw_flag_pool_payment_form &f, const version_type)
  {
    a << static_cast<const payment_form<5> &>(f.pd);
    // A flag of 2 becomes the single raw byte 2 in the native archive, while the portable one is
    // handed a 32-bit integer of value 2.
    if constexpr (std::is_same<Archive, boost::archive::binary_oarchive>::value)
      a << static_cast<const uint8_t &>(f.flag);
    else
    {
      const int32_t flag = f.flag;
      a << flag;
    }
  }

  // ---------------------------------------------------- sent transfers

  template <unsigned V>
  struct unconfirmed_form : with_version<unconfirmed_form<V>, V>
  {
    tools::wallet2::unconfirmed_transfer_details utd;
    cryptonote::transaction whole_tx; // versions 0-4
    bool raw_state_set = false;       // write raw_state in place of the record's state
    int32_t raw_state = 0;
  };
  // No step tests V < 6, so versions 5 and 6 store the same fields and differ only in the recorded
  // version. Version 4 has that same list too, but with the whole transaction in place of m_tx.
  // The account and its indices start at version 7, the rings at version 8.
  template <class Archive, unsigned V>
  void serialize(Archive &a, unconfirmed_form<V> &f, const version_type)
  {
    const tools::wallet2::unconfirmed_transfer_details &u = f.utd;
    a << u.m_change << u.m_sent_time;
    if (V < 5)
      a << static_cast<const cryptonote::transaction &>(f.whole_tx);
    else
      a << u.m_tx;
    if (V < 1)
      return;
    a << u.m_dests << u.m_payment_id;
    if (V < 2)
      return;
    // Boost stores an enum as an int, so the state goes out as a 32-bit integer. raw_state can
    // therefore put a number into the record that is no enumerator.
    const int32_t state = f.raw_state_set ? f.raw_state : static_cast<int32_t>(u.m_state);
    a << state;
    if (V < 3)
      return;
    a << u.m_timestamp;
    if (V < 4)
      return;
    a << u.m_amount_in << u.m_amount_out;
    if (V < 7)
      return;
    a << u.m_subaddr_account << u.m_subaddr_indices;
    if (V < 8)
      return;
    a << u.m_rings;
  }

  template <unsigned V>
  struct confirmed_form : with_version<confirmed_form<V>, V>
  {
    tools::wallet2::confirmed_transfer_details ctd;
  };
  // Versions 2 and 3 have the same fields: both stop after the timestamp. The unlock time comes
  // with version 4, the account and indices with 5, the rings with 6.
  template <class Archive, unsigned V>
  void serialize(Archive &a, confirmed_form<V> &f, const version_type)
  {
    const tools::wallet2::confirmed_transfer_details &c = f.ctd;
    a << c.m_amount_in << c.m_amount_out << c.m_change << c.m_block_height;
    if (V < 1)
      return;
    a << c.m_dests << c.m_payment_id;
    if (V < 2)
      return;
    a << c.m_timestamp;
    if (V < 4)
      return;
    a << c.m_unlock_time;
    if (V < 5)
      return;
    a << c.m_subaddr_account << c.m_subaddr_indices;
    if (V < 6)
      return;
    a << c.m_rings;
  }

  // -------------------------------------------------------- address book

  template <unsigned V>
  struct address_book_form : with_version<address_book_form<V>, V>
  {
    tools::wallet2::address_book_row row;
    crypto::hash long_payment_id = crypto::null_hash; // versions 0-17
  };
  template <class Archive, unsigned V>
  void serialize(Archive &a, address_book_form<V> &f, const version_type)
  {
    const tools::wallet2::address_book_row &r = f.row;
    a << r.m_address;
    // Before version 18 the payment id is written unconditionally and ahead of the description.
    // Version 16 is address, long id, description; version 17 adds the subaddress flag at the end.
    if (V < 18)
    {
      a << static_cast<const crypto::hash &>(f.long_payment_id) << r.m_description;
      if (V >= 17)
        a << r.m_is_subaddress;
      return;
    }
    a << r.m_description << r.m_is_subaddress << r.m_has_payment_id;
    // The id is present only if the flag just written is true, so the flag must come first for a
    // reader to know whether to go on. With the flag false the row ends there, whatever
    // m_payment_id holds.
    if (r.m_has_payment_id)
      a << r.m_payment_id;
  }

  // ------------------------------------------- hash chain, background sync

  struct hashchain_form : with_version<hashchain_form, 0>
  {
    uint64_t offset = 0;
    crypto::hash genesis = crypto::null_hash;
    std::deque<crypto::hash> hashes;
  };
  template <class Archive>
  void serialize(Archive &a, hashchain_form &f, const version_type)
  {
    const hashchain_form &c = f;
    a << c.offset << c.genesis << c.hashes;
  }

  struct synced_tx_form : with_version<synced_tx_form, 0>
  {
    tools::wallet2::background_synced_tx_t tx;
  };
  template <class Archive>
  void serialize(Archive &a, synced_tx_form &f, const version_type)
  {
    const tools::wallet2::background_synced_tx_t &t = f.tx;
    a << t.index_in_background_sync_data << t.tx << t.output_indices << t.height << t.block_timestamp
      << t.double_spend_seen;
  }

  // Holds the fields itself instead of wrapping the product's struct, because the transaction map
  // must go out as a umap_form of synced_tx_form values.
  struct sync_data_form : with_version<sync_data_form, 0>
  {
    bool first_refresh_done = false;
    uint64_t start_height = 0;
    umap_form<crypto::hash, synced_tx_form> txs;
    uint64_t wallet_refresh_from_block_height = 0;
    uint64_t subaddress_lookahead_major = 0;
    uint64_t subaddress_lookahead_minor = 0;
    int32_t wallet_refresh_type = 0;
  };
  template <class Archive>
  void serialize(Archive &a, sync_data_form &f, const version_type)
  {
    const sync_data_form &d = f;
    a << d.first_refresh_done << d.start_height << d.txs << d.wallet_refresh_from_block_height
      << d.subaddress_lookahead_major << d.subaddress_lookahead_minor << d.wallet_refresh_type;
  }

  // The entries come in the iteration order of bsd.txs, not in one the test picks. The refresh
  // type turns into its integer value.
  inline sync_data_form make_sync_data_form(const tools::wallet2::background_sync_data_t &bsd)
  {
    sync_data_form f;
    f.first_refresh_done = bsd.first_refresh_done;
    f.start_height = bsd.start_height;
    for (const auto &tx : bsd.txs)
      f.txs.items.push_back({tx.first, synced_tx_form{{}, tx.second}});
    f.wallet_refresh_from_block_height = bsd.wallet_refresh_from_block_height;
    f.subaddress_lookahead_major = bsd.subaddress_lookahead_major;
    f.subaddress_lookahead_minor = bsd.subaddress_lookahead_minor;
    f.wallet_refresh_type = bsd.wallet_refresh_type;
    return f;
  }

  // ---------------------------------------------------------- the wallet

  // What a wallet fixture stores, row by row; containers are entry lists so
  // that a test decides their order.
  struct wallet_values
  {
    std::vector<crypto::hash> block_hashes;             // versions 5-18
    hashchain_form chain;                               // versions 19 on
    // Nested records have fixed versions here, whatever the wallet's own: a version 5 wallet still
    // holds transfer_form<12>. The archive stays consistent because each record type brings its
    // version in its class header. The payment containers all use payment_form<5>, as one archive
    // can hold only one form of a record type.
    std::vector<transfer_form<12>> transfers;
    cryptonote::account_public_address address = {};
    umap_form<crypto::key_image, uint64_t> key_images;
    umap_form<crypto::hash, unconfirmed_form<8>> unconfirmed_txs;
    umultimap_form<crypto::hash, payment_form<5>> payments;
    umap_form<crypto::hash, crypto::secret_key> tx_keys;
    umap_form<crypto::hash, confirmed_form<6>> confirmed_txs;
    uint64_t old_refresh_height = 0;
    umap_form<crypto::hash, std::string> tx_notes;
    umap_form<crypto::hash, payment_form<5>> old_pool_payments;        // versions 13-16
    umultimap_form<crypto::hash, payment_form<5>> old_pool_multimap;   // versions 17-21
    umap_form<crypto::public_key, uint64_t> pub_keys;
    std::vector<address_book_form<18>> address_book;
    uset_form<crypto::hash> scanned_pool_txs[2];
    umap_form<crypto::public_key, cryptonote::subaddress_index> subaddresses;
    umap_form<cryptonote::subaddress_index, crypto::public_key> subaddresses_inv;
    std::vector<std::vector<std::string>> subaddress_labels;
    umap_form<crypto::hash, std::vector<crypto::secret_key>> additional_tx_keys;
    umap_form<std::string, std::string> attributes;
    umultimap_form<crypto::hash, pool_payment_form<>> unconfirmed_payments;
    std::pair<std::map<std::string, std::string>, std::vector<std::string>> account_tags;
    bool ring_history_saved = false;
    uint64_t last_block_reward = 0;
    umap_form<crypto::hash, std::string> tx_device;
    uint64_t device_last_key_image_sync = 0;
    umap_form<crypto::public_key, crypto::key_image> cold_key_images;
    crypto::secret_key rpc_client_secret_key;
    bool has_ever_refreshed_from_node = false;
    sync_data_form background_sync_data;
  };

  template <unsigned V>
  struct wallet_form : with_version<wallet_form<V>, V>
  {
    // Borrowed, so one set of values can be written at many versions without a copy. It must be
    // set before saving, even at versions below 5, since serialize dereferences it before its
    // first check, and the values must outlive the write.
    const wallet_values *values = nullptr;
  };

  // Follows the member table of the wallet's archive: the rows a version has
  // and the version after which the archive ends.
  template <class Archive, unsigned V>
  void serialize(Archive &a, wallet_form<V> &f, const version_type)
  {
    const wallet_values &w = *f.values;
    if (V < 5)
      return;
    // This row changes its type at version 19. Only the member for the version in use reaches the
    // archive, so a test has to fill the right one.
    if (V < 19)
      a << w.block_hashes;
    else
      a << w.chain;
    a << w.transfers << w.address << w.key_images;
    if (V < 6)
      return;
    a << w.unconfirmed_txs;
    if (V < 7)
      return;
    a << w.payments;
    if (V < 8)
      return;
    a << w.tx_keys;
    if (V < 9)
      return;
    a << w.confirmed_txs;
    if (V < 11)
      return;
    a << w.old_refresh_height;
    if (V < 12)
      return;
    a << w.tx_notes;
    if (V < 13)
      return;
    // Pool payments appear in three places. Versions 13 to 16 hold them here as a map, versions 17
    // to 21 as a multimap after the address book, and from 22 on they are pool_payment_form
    // records further down.
    if (V < 17)
      a << w.old_pool_payments;
    // Version 14 adds no row: 13 returns here and 14 at the next check, with the same content.
    if (V < 14)
      return;
    if (V < 15)
      return;
    a << w.pub_keys;
    if (V < 16)
      return;
    a << w.address_book;
    if (V < 17)
      return;
    if (V < 22)
      a << w.old_pool_multimap;
    if (V < 18)
      return;
    a << w.scanned_pool_txs[0] << w.scanned_pool_txs[1];
    if (V < 20)
      return;
    // Version 20 brings four rows at once. Versions 18 and 19 both stop before them and differ in
    // their first row alone.
    a << w.subaddresses << w.subaddresses_inv << w.subaddress_labels << w.additional_tx_keys;
    if (V < 21)
      return;
    a << w.attributes;
    if (V < 22)
      return;
    a << w.unconfirmed_payments;
    if (V < 23)
      return;
    a << w.account_tags;
    if (V < 24)
      return;
    a << w.ring_history_saved;
    if (V < 25)
      return;
    a << w.last_block_reward;
    if (V < 26)
      return;
    a << w.tx_device;
    if (V < 27)
      return;
    a << w.device_last_key_image_sync;
    if (V < 28)
      return;
    a << w.cold_key_images;
    if (V < 29)
      return;
    a << w.rpc_client_secret_key;
    if (V < 30)
      return;
    a << w.has_ever_refreshed_from_node;
    if (V < 31)
      return;
    a << w.background_sync_data;
  }

  // --------------------------------------------- built transactions, sets

  template <unsigned V>
  struct construction_form : with_version<construction_form<V>, V>
  {
    tools::wallet2::tx_construction_data tcd;
    bool bulletproof = false; // version 3's one range-proof choice
  };
  // The selected transfers change place and type with version 2. Versions 0 and 1 hold them as a
  // list between the split destinations and `extra`; from version 2 they follow the subaddress
  // fields in the record's own container. The range-proof choice ends the record: one bool at
  // version 3, rct_config from version 4.
  template <class Archive, unsigned V>
  void serialize(Archive &a, construction_form<V> &f, const version_type)
  {
    const tools::wallet2::tx_construction_data &t = f.tcd;
    a << t.sources << t.change_dts << t.splitted_dsts;
    if (V < 2)
    {
      // The container type matters to the bytes: Boost writes an item version with a list, which a
      // vector of integers can lack.
      const std::list<size_t> selected(t.selected_transfers.begin(), t.selected_transfers.end());
      a << selected;
    }
    a << t.extra << t.unlock_time << t.use_rct << t.dests;
    if (V < 1)
      return;
    a << t.subaddr_account << t.subaddr_indices;
    if (V < 2)
      return;
    a << t.selected_transfers;
    if (V < 3)
      return;
    if (V < 4)
    {
      a << static_cast<const bool &>(f.bulletproof);
      return;
    }
    a << t.rct_config;
  }

  template <unsigned V>
  struct multisig_sig_form : with_version<multisig_sig_form<V>, V>
  {
    tools::wallet2::multisig_sig sig;
  };
  // Copies the three sets into the wallet's unordered layout, in the sets' iteration order.
  // `ignore` and `signing_keys` share a form type and so a single class header, while used_L has
  // its own. Version 0 ends after msout.
  template <class Archive, unsigned V>
  void serialize(Archive &a, multisig_sig_form<V> &f, const version_type)
  {
    const tools::wallet2::multisig_sig &s = f.sig;
    uset_form<crypto::public_key> ignore, signing_keys;
    uset_form<rct::key> used_L;
    ignore.items.assign(s.ignore.begin(), s.ignore.end());
    used_L.items.assign(s.used_L.begin(), s.used_L.end());
    signing_keys.items.assign(s.signing_keys.begin(), s.signing_keys.end());
    const auto &ci = ignore;
    const auto &cu = used_L;
    const auto &cs = signing_keys;
    a << s.sigs << ci << cu << cs << s.msout;
    if (V < 1)
      return;
    a << s.total_alpha_G << s.total_alpha_H << s.c_0 << s.s;
  }

  // Three versions meet in one record: V for the pending transaction, CV for the construction data
  // inside it, MV for its multisig signatures. Boost records each apart, so a test can vary one
  // and keep the others.
  template <unsigned V, unsigned CV = 4, unsigned MV = 1>
  struct pending_form : with_version<pending_form<V, CV, MV>, V>
  {
    tools::wallet2::pending_tx ptx;
  };
  template <class Archive, unsigned V, unsigned CV, unsigned MV>
  void serialize(Archive &a, pending_form<V, CV, MV> &f, const version_type)
  {
    const tools::wallet2::pending_tx &p = f.ptx;
    a << p.tx << p.dust << p.fee << p.dust_added_to_fee << p.change_dts;
    // As in construction_form, the early list gives way to a later field at version 2. Version 1
    // is the only one with both this list and the additional keys.
    if (V < 2)
    {
      const std::list<size_t> selected(p.selected_transfers.begin(), p.selected_transfers.end());
      a << selected;
    }
    // Only tcd is copied, so `bulletproof` keeps its default: with CV = 3 the inner record says
    // false whatever rct_config holds.
    construction_form<CV> construction;
    construction.tcd = p.construction_data;
    const auto &cc = construction;
    a << p.key_images << p.tx_key << p.dests << cc;
    if (V < 1)
      return;
    a << p.additional_tx_keys;
    if (V < 2)
      return;
    a << p.selected_transfers;
    if (V < 3)
      return;
    // An empty list still writes its count, so version 3 differs from version 2 even when there
    // are no signatures.
    std::vector<multisig_sig_form<MV>> sigs;
    for (const auto &s : p.multisig_sigs)
      sigs.push_back(multisig_sig_form<MV>{{}, s});
    const auto &cs = sigs;
    a << cs;
  }

  template <unsigned V>
  struct unsigned_set_form : with_version<unsigned_set_form<V>, V>
  {
    std::vector<construction_form<4>> txes;
    std::pair<uint64_t, std::vector<transfer_form<12>>> transfers;
  };
  // Here the newer version holds less: from version 1 on `transfers` is ignored and the set ends
  // after the transactions.
  template <class Archive, unsigned V>
  void serialize(Archive &a, unsigned_set_form<V> &f, const version_type)
  {
    const unsigned_set_form<V> &s = f;
    a << s.txes;
    if (V < 1)
      a << s.transfers;
  }

  template <unsigned V>
  struct signed_set_form : with_version<signed_set_form<V>, V>
  {
    std::vector<pending_form<3>> ptx;
    std::vector<crypto::key_image> key_images;
    umap_form<crypto::public_key, crypto::key_image> tx_key_images;
  };
  // A version 0 set ends after key_images and drops whatever the test put into tx_key_images.
  template <class Archive, unsigned V>
  void serialize(Archive &a, signed_set_form<V> &f, const version_type)
  {
    const signed_set_form<V> &s = f;
    a << s.ptx << s.key_images;
    if (V >= 1)
      a << s.tx_key_images;
  }

  struct multisig_set_form : with_version<multisig_set_form, 1>
  {
    std::vector<pending_form<3>> ptx;
    uset_form<crypto::public_key> signers;
  };
  template <class Archive>
  void serialize(Archive &a, multisig_set_form &f, const version_type)
  {
    const multisig_set_form &s = f;
    a << s.ptx << s.signers;
  }

  struct reserve_proof_form : with_version<reserve_proof_form, 0>
  {
    tools::wallet2::reserve_proof_entry e;
  };
  template <class Archive>
  void serialize(Archive &a, reserve_proof_form &f, const version_type)
  {
    const tools::wallet2::reserve_proof_entry &e = f.e;
    a << e.txid << e.index_in_tx << e.shared_secret << e.key_image << e.shared_secret_signature
      << e.key_image_signature;
  }

  // The two numbers and the transfers make up one class object, so write_root can save them as a
  // single root under one class header.
  struct exported_outputs_form : with_version<exported_outputs_form, 0>
  {
    uint64_t first = 0, second = 0;
    std::vector<transfer_form<12>> transfers;
  };
  template <class Archive>
  void serialize(Archive &a, exported_outputs_form &f, const version_type)
  {
    const exported_outputs_form &e = f;
    a << e.first << e.second << e.transfers;
  }

  // ------------------------------------------------------------- helpers

  template <unsigned V>
  std::vector<transfer_form<V>> transfer_forms(const std::vector<tools::wallet2::transfer_details> &tds)
  {
    // Keeps the order of the records. whole_tx and dropped_byte stay at their defaults, so a
    // caller who needs a real transaction for versions 0 to 2 fills it into the result.
    std::vector<transfer_form<V>> out;
    for (const auto &td : tds)
    {
      transfer_form<V> f;
      f.td = td;
      out.push_back(f);
    }
    return out;
  }

  // The two archive kinds, each with Boost's writer and the reader the
  // wallet uses for it.
  struct native_kind
  {
    using oarchive = boost::archive::binary_oarchive;
    using iarchive = boost::archive::binary_iarchive;
    static constexpr const char *name = "native";
  };
  struct portable_kind
  {
    using oarchive = portable_binary_oarchive;
    using iarchive = boost::archive::portable_binary_iarchive;
    static constexpr const char *name = "portable";
  };

  // One root object written into a fresh archive.
  template <class Kind, class T>
  std::string write_root(const T &root)
  {
    std::ostringstream out;
    {
      // The inner block ends the archive's life before the string is taken, so whatever it flushes
      // on destruction is included. Flags of 0 keep the archive header at the front.
      typename Kind::oarchive ar(out, 0);
      ar << root;
    }
    return out.str();
  }

  // One root object read back with the wallet's loaders.
  template <class Kind, class T>
  void read_root(const std::string &bytes, T &root)
  {
    std::istringstream in(bytes);
    // The flags must match those of write_root: with 0 the reader expects the header that the
    // writer put there. An exception from a loader passes straight to the test, and bytes after
    // the root are not looked at.
    typename Kind::iarchive ar(in, 0);
    ar >> root;
  }
}
