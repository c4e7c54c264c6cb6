// Loaders of the wallet's legacy Boost.Serialization forms.
//
// Older wallets stored their cache, and their transaction-set, export and
// proof files, as Boost archives. The system still reads them and never
// writes them. Every record recorded its class version once per archive, at
// the type's first occurrence; each loader below reads the fields that
// version had, in that version's order, and puts the current defaults in
// place of the fields it lacked. A version higher than the highest known is
// read like the highest: no loader compares it with its own class version.
//
// The orders and version tests here are what the old files hold: they must
// never change. Fields a loader does not reach keep the values the record
// had before the load (for a record inside a container, its defaults).

#include "wallet/wallet2_legacy.h"

#include <string.h>

#include <deque>
#include <istream>
#include <list>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <type_traits>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/legacy_chain_types.h"
#include "misc_log_ex.h"
#include "ringct/legacy_rct_types.h"
#include "ringct/rctOps.h"
#include "serialization/legacy/collections.h"
#include "serialization/legacy/crypto_types.h"
#include "serialization/legacy/portable_binary_iarchive.h"
#include "serialization/legacy/unordered_containers.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace
{
  // Lets an archive read bytes where they lie: the caller's buffer may be a
  // wiping one that holds a decrypted body, and no copy of it may be left.
  class memory_streambuf : public std::streambuf
  {
  public:
    memory_streambuf(const char *data, size_t size)
    {
      char *begin = const_cast<char *>(data);
      setg(begin, begin, begin + size);
    }
  };

  // The archive layer's own exception of this kind would not show the text.
  [[noreturn]] void throw_malformed(const char *what)
  {
    throw std::runtime_error(std::string("legacy archive: ") + what);
  }

  // Enumerations are stored as 32-bit integers and taken back as they stand,
  // as the current cache form takes its state back: the enumeration holds
  // every 32-bit value, and a state that the wallet does not know must not
  // keep the whole old cache from opening.
  template <class Archive, class Enum>
  void load_enum(Archive &a, Enum &e)
  {
    static_assert(sizeof(Enum) == sizeof(uint32_t), "the enumeration must hold every stored value");
    int32_t value = 0;
    a >> value;
    e = static_cast<Enum>(static_cast<uint32_t>(value));
  }

  // A flag. The native archive stores it as one raw byte, which the
  // library's own bool load copies into the bool unchecked; a byte other
  // than 0 or 1 is no flag the library wrote, so it ends the load instead of
  // becoming a bool that is neither value. The portable archive reads any
  // non-zero integer as true.
  template <class Archive>
  void load_flag(Archive &a, bool &flag)
  {
    if constexpr (std::is_same<Archive, boost::archive::binary_iarchive>::value)
    {
      unsigned char byte = 0;
      a >> byte;
      if (byte > 1)
        throw_malformed("flag byte is neither 0 nor 1");
      flag = byte != 0;
    }
    else
      a >> flag;
  }

  template <class Archive>
  void load_prefix_of_whole_transaction(Archive &a, cryptonote::transaction_prefix &prefix, crypto::hash *txid)
  {
    cryptonote::transaction tx;
    a >> tx;
    if (txid)
      *txid = cryptonote::get_transaction_hash(tx);
    prefix = static_cast<const cryptonote::transaction_prefix &>(tx);
  }

  template <class Map>
  void insert_as_pool_payments(const Map &old_payments,
                               std::unordered_multimap<crypto::hash, tools::wallet2::pool_payment_details> &out)
  {
    out.clear();
    for (const auto &entry : old_payments)
    {
      tools::wallet2::pool_payment_details pd;
      pd.m_pd = entry.second;
      pd.m_double_spend_seen = false;
      out.emplace(entry.first, pd);
    }
  }

  void rebuild_selected_transfers(const std::list<size_t> &old_list, std::vector<size_t> &selected_transfers)
  {
    selected_transfers.clear();
    selected_transfers.reserve(old_list.size());
    for (size_t idx : old_list)
      selected_transfers.push_back(idx);
  }

  constexpr uint64_t no_change = (uint64_t)-1;

  // Only for the inverse subaddress map that old caches still carry and
  // that nothing keeps any more.
  struct subaddress_index_hash
  {
    size_t operator()(const cryptonote::subaddress_index &index) const
    {
      return (size_t(index.major) << 32) | index.minor;
    }
  };
}

namespace tools
{
  void load_legacy_portable_cache(wallet2 &wallet, const char *data, size_t size)
  {
    memory_streambuf buf(data, size);
    std::istream stream(&buf);
    boost::archive::portable_binary_iarchive ar(stream, 0);
    ar >> wallet;
  }

  void load_legacy_native_cache(wallet2 &wallet, const char *data, size_t size)
  {
    // The native archive opens with its signature's length as 8 raw bytes,
    // which the library takes as the size of a string to allocate before it
    // compares the signature. Any other length cannot match: refuse it here,
    // as the library would, but without that allocation.
    static const std::string signature = boost::archive::BOOST_ARCHIVE_SIGNATURE();
    uint64_t stored_length = 0;
    for (size_t i = 0; i < sizeof(stored_length) && i < size; ++i)
      stored_length |= uint64_t(static_cast<unsigned char>(data[i])) << (8 * i);
    if (size < sizeof(stored_length))
      throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
    if (stored_length != signature.size())
      throw boost::archive::archive_exception(boost::archive::archive_exception::invalid_signature);
    memory_streambuf buf(data, size);
    boost::archive::binary_iarchive ar(buf, 0);
    ar >> wallet;
  }
}

namespace boost
{
  namespace serialization
  {
    // The library's deque and list forms (a count, an item version, then the
    // items), read without sizing the container from the stored count: the
    // count is only a claim until the items have been read. These two are
    // the only deque and list the legacy forms hold; the exact version
    // argument puts them ahead of the library's own loads.
    template <class Archive, class Sequence>
    void load_growing_sequence(Archive &a, Sequence &items)
    {
      collection_size_type count;
      a >> count;
      if (library_version_type(3) < a.get_library_version())
      {
        item_version_type item_version(0);
        a >> item_version;
      }
      items.clear();
      for (size_t i = 0; i < count; ++i)
      {
        items.emplace_back();
        a >> items.back();
      }
    }

    template <class Archive>
    ::serialization::legacy::if_input_archive<Archive> serialize(Archive &a, std::deque<crypto::hash> &hashes,
                                                                  const version_type)
    {
      load_growing_sequence(a, hashes);
    }

    template <class Archive>
    ::serialization::legacy::if_input_archive<Archive> serialize(Archive &a, std::list<size_t> &indices,
                                                                  const version_type)
    {
      load_growing_sequence(a, indices);
    }

    // The native archive's own string load sizes the string from the stored
    // length before reading it; the strings of the wallet's string vectors
    // (subaddress labels, tag descriptions) and of its string map (the tags)
    // are read through the bounded load instead. The bytes are the library's.
    template <class Archive>
    ::serialization::legacy::if_input_archive<Archive> serialize(Archive &a, std::vector<std::string> &strings,
                                                                  const version_type)
    {
      collection_size_type count;
      a >> count;
      if (library_version_type(3) < a.get_library_version())
      {
        item_version_type item_version(0);
        a >> item_version;
      }
      strings.clear();
      for (size_t i = 0; i < count; ++i)
      {
        strings.emplace_back();
        ::serialization::legacy::load_string(a, strings.back());
      }
    }

    template <class Archive>
    ::serialization::legacy::if_input_archive<Archive> serialize(Archive &a,
                                                                  std::pair<const std::string, std::string> &entry,
                                                                  const version_type)
    {
      ::serialization::legacy::load_string(a, const_cast<std::string &>(entry.first));
      ::serialization::legacy::load_string(a, entry.second);
    }

    // ------------------------------------------------------------ the wallet

    template <class Archive>
    void serialize(Archive &a, tools::wallet2 &w, const version_type ver)
    {
      const unsigned v = ver;
      if (v < 5)
        return;
      if (v < 19)
      {
        // Before the hash chain existed the cache held a plain list of every
        // block hash from the genesis block on.
        std::vector<crypto::hash> blockchain;
        a >> blockchain;
        w.m_blockchain.clear();
        for (const crypto::hash &hash : blockchain)
          w.m_blockchain.push_back(hash);
      }
      else
        a >> w.m_blockchain;
      a >> w.m_transfers;
      a >> w.m_account_public_address;
      a >> w.m_key_images;
      if (v < 6)
        return;
      a >> w.m_unconfirmed_txs;
      if (v < 7)
        return;
      a >> w.m_payments;
      if (v < 8)
        return;
      a >> w.m_tx_keys;
      if (v < 9)
        return;
      a >> w.m_confirmed_txs;
      if (v < 11)
        return;
      uint64_t old_refresh_height = 0; // superseded by the keys file's setting
      a >> old_refresh_height;
      if (v < 12)
        return;
      a >> w.m_tx_notes;
      if (v < 13)
        return;
      if (v < 17)
      {
        std::unordered_map<crypto::hash, tools::wallet2::payment_details> old_pool_payments;
        a >> old_pool_payments;
        insert_as_pool_payments(old_pool_payments, w.m_unconfirmed_payments);
      }
      if (v < 14)
        return;
      if (v < 15)
      {
        // Version 14 dropped the index from the archive; it is rebuilt from
        // the outputs themselves. A shared key keeps the lower transfer.
        w.m_pub_keys.clear();
        for (size_t i = 0; i < w.m_transfers.size(); ++i)
          w.m_pub_keys.emplace(w.m_transfers[i].get_public_key(), i);
        return;
      }
      a >> w.m_pub_keys;
      if (v < 16)
        return;
      a >> w.m_address_book;
      if (v < 17)
        return;
      if (v < 22)
      {
        std::unordered_multimap<crypto::hash, tools::wallet2::payment_details> old_pool_payments;
        a >> old_pool_payments;
        insert_as_pool_payments(old_pool_payments, w.m_unconfirmed_payments);
      }
      if (v < 18)
        return;
      a >> w.m_scanned_pool_txs[0];
      a >> w.m_scanned_pool_txs[1];
      if (v < 20)
        return;
      a >> w.m_subaddresses;
      std::unordered_map<cryptonote::subaddress_index, crypto::public_key, subaddress_index_hash> old_subaddresses_inv;
      a >> old_subaddresses_inv;
      a >> w.m_subaddress_labels;
      a >> w.m_additional_tx_keys;
      if (v < 21)
        return;
      a >> w.m_attributes;
      if (v < 22)
        return;
      a >> w.m_unconfirmed_payments;
      if (v < 23)
        return;
      a >> w.m_account_tags;
      if (v < 24)
        return;
      load_flag(a, w.m_ring_history_saved);
      if (v < 25)
        return;
      a >> w.m_last_block_reward;
      if (v < 26)
        return;
      a >> w.m_tx_device;
      if (v < 27)
        return;
      a >> w.m_device_last_key_image_sync;
      if (v < 28)
        return;
      a >> w.m_cold_key_images;
      if (v < 29)
        return;
      {
        // The node proxy signs paid calls with its own copy of the key.
        crypto::secret_key rpc_client_secret_key;
        a >> rpc_client_secret_key;
        w.set_rpc_client_secret_key(rpc_client_secret_key);
      }
      if (v < 30)
      {
        w.m_has_ever_refreshed_from_node = false;
        return;
      }
      load_flag(a, w.m_has_ever_refreshed_from_node);
      if (v < 31)
      {
        w.m_background_sync_data = tools::wallet2::background_sync_data_t();
        return;
      }
      a >> w.m_background_sync_data;
    }

    // ------------------------------------------------------- owned outputs

    template <class Archive>
    void initialize_transfer_details(Archive &, tools::wallet2::transfer_details &x, const version_type ver)
    {
      const unsigned v = ver;
      if (v < 1)
      {
        // The one step that looks inside the transaction: an index past its
        // outputs means the archive is damaged, not a zero amount.
        if (x.m_internal_output_index >= x.m_tx.vout.size())
          throw_malformed("transfer's output index is past the transaction's outputs");
        x.m_mask = rct::identity();
        x.m_amount = x.m_tx.vout[x.m_internal_output_index].amount;
      }
      if (v < 2)
        x.m_spent_height = 0;
      if (v < 4)
      {
        if (x.m_internal_output_index >= x.m_tx.vout.size())
          throw_malformed("transfer's output index is past the transaction's outputs");
        x.m_rct = x.m_tx.vout[x.m_internal_output_index].amount == 0;
      }
      if (v < 6)
        x.m_key_image_known = true;
      if (v < 7)
        x.m_pk_index = 0;
      if (v < 8)
        x.m_subaddr_index = {};
      if (v < 9)
      {
        x.m_key_image_partial = false;
        x.m_multisig_k.clear();
        x.m_multisig_info.clear();
      }
      if (v < 10)
        x.m_key_image_request = false;
      if (v < 12)
        x.m_frozen = false;
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::transfer_details &x, const version_type ver)
    {
      const unsigned v = ver;
      a >> x.m_block_height;
      a >> x.m_global_output_index;
      a >> x.m_internal_output_index;
      if (v < 3)
        load_prefix_of_whole_transaction(a, x.m_tx, &x.m_txid);
      else
        a >> x.m_tx;
      load_flag(a, x.m_spent);
      a >> x.m_key_image;
      if (v < 1)
        return initialize_transfer_details(a, x, ver);
      a >> x.m_mask;
      a >> x.m_amount;
      if (v < 2)
        return initialize_transfer_details(a, x, ver);
      a >> x.m_spent_height;
      if (v < 3)
        return initialize_transfer_details(a, x, ver);
      a >> x.m_txid;
      if (v < 4)
        return initialize_transfer_details(a, x, ver);
      load_flag(a, x.m_rct);
      if (v < 5)
        return initialize_transfer_details(a, x, ver);
      if (v < 6)
      {
        // A flag of a short-lived layout; its meaning did not survive.
        uint8_t dropped = 0;
        a >> dropped;
        x.m_key_image_known = true;
        return;
      }
      load_flag(a, x.m_key_image_known);
      if (v < 7)
        return initialize_transfer_details(a, x, ver);
      a >> x.m_pk_index;
      if (v < 8)
        return initialize_transfer_details(a, x, ver);
      a >> x.m_subaddr_index;
      if (v < 9)
        return initialize_transfer_details(a, x, ver);
      a >> x.m_multisig_info;
      a >> x.m_multisig_k;
      load_flag(a, x.m_key_image_partial);
      if (v < 10)
        return initialize_transfer_details(a, x, ver);
      load_flag(a, x.m_key_image_request);
      if (v < 11)
        return initialize_transfer_details(a, x, ver);
      a >> x.m_uses;
      if (v < 12)
        return initialize_transfer_details(a, x, ver);
      load_flag(a, x.m_frozen);
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::multisig_info::LR &x, const version_type)
    {
      a >> x.m_L;
      a >> x.m_R;
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::multisig_info &x, const version_type)
    {
      a >> x.m_signer_public_key;
      a >> x.m_lr_pairs;
      a >> x.m_partial_key_images;
    }

    // ------------------------------------------------------------ payments

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::payment_details &x, const version_type ver)
    {
      const unsigned v = ver;
      a >> x.m_tx_hash;
      a >> x.m_amount;
      a >> x.m_block_height;
      a >> x.m_unlock_time;
      if (v < 1)
        return;
      a >> x.m_timestamp;
      if (v < 2)
      {
        x.m_coinbase = false;
        x.m_subaddr_index = {};
        return;
      }
      a >> x.m_subaddr_index;
      if (v < 3)
      {
        x.m_coinbase = false;
        x.m_fee = 0;
        return;
      }
      a >> x.m_fee;
      if (v < 4)
      {
        x.m_coinbase = false;
        return;
      }
      load_flag(a, x.m_coinbase);
      if (v < 5)
        return;
      a >> x.m_amounts;
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::pool_payment_details &x, const version_type)
    {
      a >> x.m_pd;
      load_flag(a, x.m_double_spend_seen);
    }

    // ---------------------------------------------------- sent transfers

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::unconfirmed_transfer_details &x, const version_type ver)
    {
      const unsigned v = ver;
      a >> x.m_change;
      a >> x.m_sent_time;
      if (v < 5)
        load_prefix_of_whole_transaction(a, x.m_tx, nullptr);
      else
        a >> x.m_tx;
      if (v < 1)
        return;
      a >> x.m_dests;
      a >> x.m_payment_id;
      if (v < 2)
        return;
      load_enum(a, x.m_state);
      if (v < 3)
        return;
      a >> x.m_timestamp;
      if (v < 4)
        return;
      a >> x.m_amount_in;
      a >> x.m_amount_out;
      if (v < 7)
      {
        // Until version 6 the change was not counted in the amount sent out.
        if (v < 6 && x.m_change != no_change)
          x.m_amount_out += x.m_change;
        x.m_subaddr_account = 0;
        return;
      }
      a >> x.m_subaddr_account;
      a >> x.m_subaddr_indices;
      if (v < 8)
        return;
      a >> x.m_rings;
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::confirmed_transfer_details &x, const version_type ver)
    {
      const unsigned v = ver;
      a >> x.m_amount_in;
      a >> x.m_amount_out;
      a >> x.m_change;
      a >> x.m_block_height;
      if (v < 1)
        return;
      a >> x.m_dests;
      a >> x.m_payment_id;
      if (v < 2)
        return;
      a >> x.m_timestamp;
      if (v < 3)
      {
        // Version 2 wrote the amount out without the change; the sum is taken
        // only where it stays below what went in, as a fee must remain.
        if (x.m_change != no_change)
        {
          const uint64_t with_change = x.m_amount_out + x.m_change;
          if (with_change < x.m_amount_in)
            x.m_amount_out = with_change;
        }
      }
      if (v < 4)
      {
        x.m_unlock_time = 0;
        return;
      }
      a >> x.m_unlock_time;
      if (v < 5)
      {
        x.m_subaddr_account = 0;
        return;
      }
      a >> x.m_subaddr_account;
      a >> x.m_subaddr_indices;
      if (v < 6)
        return;
      a >> x.m_rings;
    }

    // -------------------------------------------------------- address book

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::address_book_row &x, const version_type ver)
    {
      const unsigned v = ver;
      a >> x.m_address;
      if (v < 18)
      {
        // Old rows kept a 32-byte id; only a short one that fits 8 bytes
        // still means anything.
        crypto::hash payment_id;
        a >> payment_id;
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&payment_id);
        bool non_zero = false, long_id = false;
        for (size_t i = 0; i < sizeof(payment_id); ++i)
        {
          if (bytes[i] == 0)
            continue;
          non_zero = true;
          if (i >= sizeof(crypto::hash8))
            long_id = true;
        }
        x.m_has_payment_id = non_zero;
        if (long_id)
        {
          MWARNING("Long payment ID ignored on address book load");
          x.m_payment_id = crypto::null_hash8;
          x.m_has_payment_id = false;
        }
        else if (non_zero)
          memcpy(&x.m_payment_id, bytes, sizeof(crypto::hash8));
        ::serialization::legacy::load_string(a, x.m_description);
        if (v < 17)
        {
          x.m_is_subaddress = false;
          return;
        }
        load_flag(a, x.m_is_subaddress);
        return;
      }
      ::serialization::legacy::load_string(a, x.m_description);
      load_flag(a, x.m_is_subaddress);
      load_flag(a, x.m_has_payment_id);
      if (x.m_has_payment_id)
        a >> x.m_payment_id;
    }

    // ------------------------------------------- hash chain, background sync

    template <class Archive>
    void serialize(Archive &a, tools::hashchain &x, const version_type)
    {
      a >> x.m_offset;
      a >> x.m_genesis;
      a >> x.m_blockchain;
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::background_synced_tx_t &x, const version_type)
    {
      a >> x.index_in_background_sync_data;
      a >> x.tx;
      a >> x.output_indices;
      a >> x.height;
      a >> x.block_timestamp;
      load_flag(a, x.double_spend_seen);
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::background_sync_data_t &x, const version_type)
    {
      load_flag(a, x.first_refresh_done);
      a >> x.start_height;
      a >> x.txs;
      a >> x.wallet_refresh_from_block_height;
      uint64_t lookahead = 0;
      a >> lookahead;
      x.subaddress_lookahead_major = lookahead;
      a >> lookahead;
      x.subaddress_lookahead_minor = lookahead;
      load_enum(a, x.wallet_refresh_type);
    }

    // --------------------------------------------- built transactions, sets

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::tx_construction_data &x, const version_type ver)
    {
      const unsigned v = ver;
      a >> x.sources;
      a >> x.change_dts;
      a >> x.splitted_dsts;
      if (v < 2)
      {
        std::list<size_t> selected_transfers;
        a >> selected_transfers;
        rebuild_selected_transfers(selected_transfers, x.selected_transfers);
      }
      a >> x.extra;
      a >> x.unlock_time;
      load_flag(a, x.use_rct);
      a >> x.dests;
      if (v < 1)
      {
        x.subaddr_account = 0;
        return;
      }
      a >> x.subaddr_account;
      a >> x.subaddr_indices;
      if (v < 2)
      {
        x.rct_config = {0, 0};
        return;
      }
      a >> x.selected_transfers;
      if (v < 3)
      {
        x.rct_config = {0, 0};
        return;
      }
      if (v < 4)
      {
        // Version 3 knew one choice only: Borromean signatures or padded
        // Bulletproofs.
        bool bulletproof = false;
        load_flag(a, bulletproof);
        x.rct_config = {bulletproof ? 3 : 0, 0};
        return;
      }
      a >> x.rct_config;
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::multisig_sig &x, const version_type ver)
    {
      const unsigned v = ver;
      a >> x.sigs;
      a >> x.ignore;
      a >> x.used_L;
      a >> x.signing_keys;
      a >> x.msout;
      if (v < 1)
        return;
      a >> x.total_alpha_G;
      a >> x.total_alpha_H;
      a >> x.c_0;
      a >> x.s;
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::pending_tx &x, const version_type ver)
    {
      const unsigned v = ver;
      a >> x.tx;
      a >> x.dust;
      a >> x.fee;
      load_flag(a, x.dust_added_to_fee);
      a >> x.change_dts;
      if (v < 2)
      {
        std::list<size_t> selected_transfers;
        a >> selected_transfers;
        rebuild_selected_transfers(selected_transfers, x.selected_transfers);
      }
      ::serialization::legacy::load_string(a, x.key_images);
      a >> x.tx_key;
      a >> x.dests;
      a >> x.construction_data;
      if (v < 1)
        return;
      a >> x.additional_tx_keys;
      if (v < 2)
        return;
      a >> x.selected_transfers;
      if (v < 3)
        return;
      a >> x.multisig_sigs;
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::unsigned_tx_set &x, const version_type ver)
    {
      const unsigned v = ver;
      a >> x.txes;
      if (v >= 1)
        throw std::runtime_error("Boost serialization not supported for newest unsigned_tx_set");
      std::pair<size_t, tools::wallet2::transfer_container> old_transfers;
      a >> old_transfers;
      std::get<0>(x.transfers) = old_transfers.first;
      std::get<1>(x.transfers) = old_transfers.first + old_transfers.second.size();
      std::get<2>(x.transfers) = std::move(old_transfers.second);
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::signed_tx_set &x, const version_type ver)
    {
      const unsigned v = ver;
      a >> x.ptx;
      a >> x.key_images;
      if (v < 1)
        return;
      a >> x.tx_key_images;
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::multisig_tx_set &x, const version_type)
    {
      a >> x.m_ptx;
      a >> x.m_signers;
    }

    template <class Archive>
    void serialize(Archive &a, tools::wallet2::reserve_proof_entry &x, const version_type)
    {
      a >> x.txid;
      a >> x.index_in_tx;
      a >> x.shared_secret;
      a >> x.key_image;
      a >> x.shared_secret_signature;
      a >> x.key_image_signature;
    }

    template <class Archive>
    void serialize(Archive &a, std::tuple<uint64_t, uint64_t, std::vector<tools::wallet2::transfer_details>> &x,
                   const version_type)
    {
      a >> std::get<0>(x);
      a >> std::get<1>(x);
      a >> std::get<2>(x);
    }

    // The native archive carries nothing but the wallet cache; the portable
    // one also carries the set, export and proof files.
#define CORVAN_LEGACY_CACHE_LOADERS(Archive)                                                                           \
  template void serialize(Archive &, tools::wallet2 &, const version_type);                                           \
  template void initialize_transfer_details(Archive &, tools::wallet2::transfer_details &, const version_type);       \
  template void serialize(Archive &, tools::wallet2::transfer_details &, const version_type);                         \
  template void serialize(Archive &, tools::wallet2::multisig_info::LR &, const version_type);                        \
  template void serialize(Archive &, tools::wallet2::multisig_info &, const version_type);                            \
  template void serialize(Archive &, tools::wallet2::payment_details &, const version_type);                          \
  template void serialize(Archive &, tools::wallet2::pool_payment_details &, const version_type);                     \
  template void serialize(Archive &, tools::wallet2::unconfirmed_transfer_details &, const version_type);             \
  template void serialize(Archive &, tools::wallet2::confirmed_transfer_details &, const version_type);               \
  template void serialize(Archive &, tools::wallet2::address_book_row &, const version_type);                         \
  template void serialize(Archive &, tools::hashchain &, const version_type);                                         \
  template void serialize(Archive &, tools::wallet2::background_synced_tx_t &, const version_type);                   \
  template void serialize(Archive &, tools::wallet2::background_sync_data_t &, const version_type);

    CORVAN_LEGACY_CACHE_LOADERS(boost::archive::binary_iarchive)
    CORVAN_LEGACY_CACHE_LOADERS(boost::archive::portable_binary_iarchive)
#undef CORVAN_LEGACY_CACHE_LOADERS

    using portable = boost::archive::portable_binary_iarchive;
    template void serialize(portable &, tools::wallet2::tx_construction_data &, const version_type);
    template void serialize(portable &, tools::wallet2::multisig_sig &, const version_type);
    template void serialize(portable &, tools::wallet2::pending_tx &, const version_type);
    template void serialize(portable &, tools::wallet2::unsigned_tx_set &, const version_type);
    template void serialize(portable &, tools::wallet2::signed_tx_set &, const version_type);
    template void serialize(portable &, tools::wallet2::multisig_tx_set &, const version_type);
    template void serialize(portable &, tools::wallet2::reserve_proof_entry &, const version_type);
    template void serialize(portable &,
                            std::tuple<uint64_t, uint64_t, std::vector<tools::wallet2::transfer_details>> &,
                            const version_type);
  }
}
