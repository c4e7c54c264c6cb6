// Operations over the transaction format: blobs and JSON dumps, transaction
// hashes with their caches, the extra field, and amounts as text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/tx_extra.h"
#include "serialization/binary_archive.h"
#include "serialization/serialization.h"

namespace hw
{
  class device;
}

namespace cryptonote
{
  // ---- blobs and dumps -------------------------------------------------------

  // The blob receives the bytes written even when the result is false.
  template <class T>
  bool t_serializable_object_to_blob(const T &obj, blobdata &blob)
  {
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    const bool r = do_serialize(ar, const_cast<T &>(obj));
    blob = ss.str();
    return r && ss.good();
  }

  template <class T>
  blobdata t_serializable_object_to_blob(const T &obj)
  {
    blobdata b;
    t_serializable_object_to_blob(obj, b);
    return b;
  }

  blobdata tx_to_blob(const transaction &tx);
  bool tx_to_blob(const transaction &tx, blobdata &blob);

  // Indented JSON for logs and error texts; empty when the dump fails.
  std::string obj_to_json_str(const transaction &tx);

  // ---- hashes ----------------------------------------------------------------

  // Process-wide statistics: how often an id was computed and how often a
  // cache answered.
  extern std::atomic<uint64_t> tx_hash_computations;
  extern std::atomic<uint64_t> tx_hash_cache_hits;
  extern std::atomic<uint64_t> block_hash_computations;
  extern std::atomic<uint64_t> block_hash_cache_hits;
  void get_hash_stats(uint64_t &tx_hashes_calculated, uint64_t &tx_hashes_cached, uint64_t &block_hashes_calculated,
                      uint64_t &block_hashes_cached);

  crypto::hash get_blob_hash(const blobdata &blob);
  crypto::hash get_blob_hash(const blobdata_ref &blob);
  void get_blob_hash(const blobdata &blob, crypto::hash &res);
  void get_blob_hash(const blobdata_ref &blob, crypto::hash &res);

  void calculate_transaction_prefix_hash(const transaction_prefix &tx, crypto::hash &h);
  crypto::hash get_transaction_prefix_hash(const transaction_prefix &tx);
  // The prefix hash as the key device gives it: what is signed must be the
  // hash the device itself saw, and a hardware device may track the prefix.
  // The software device hashes exactly as above.
  void get_transaction_prefix_hash(const transaction_prefix &tx, crypto::hash &h, hw::device &hwdev);
  crypto::hash get_transaction_prefix_hash(const transaction_prefix &tx, hw::device &hwdev);

  bool calculate_transaction_hash(const transaction &t, crypto::hash &res, size_t *blob_size);
  bool get_transaction_hash(const transaction &t, crypto::hash &res, size_t *blob_size);
  bool get_transaction_hash(const transaction &t, crypto::hash &res, size_t &blob_size);
  bool get_transaction_hash(const transaction &t, crypto::hash &res);
  // Throws std::runtime_error when the hash cannot be computed.
  crypto::hash get_transaction_hash(const transaction &t);

  bool calculate_transaction_prunable_hash(const transaction &t, const blobdata_ref *blob, crypto::hash &res);
  // Throws std::runtime_error when the hash cannot be computed.
  crypto::hash get_transaction_prunable_hash(const transaction &t, const blobdata_ref *blob = nullptr);
  // For a transaction read from its pruned form, with the prunable hash
  // supplied from elsewhere.
  bool get_pruned_transaction_hash(const transaction &t, const crypto::hash &pruned_data_hash, crypto::hash &res);
  uint64_t get_transaction_blob_size(const transaction &tx);

  // The run-time type name that messages print, without the leading '*' that
  // some ABIs put before the names of types local to one unit.
  std::string type_name_of(const std::type_info &type);

  // ---- the extra field -------------------------------------------------------

  // On false the list still holds the fields read before the failure.
  bool parse_tx_extra(const std::vector<uint8_t> &tx_extra, std::vector<tx_extra_field> &tx_extra_fields);
  // Canonical order; both vectors may be the same object.
  bool sort_tx_extra(const std::vector<uint8_t> &tx_extra, std::vector<uint8_t> &sorted_tx_extra,
                     bool allow_partial = false);
  // `type` is the type identity of a member of tx_extra_field.
  bool remove_field_from_tx_extra(std::vector<uint8_t> &tx_extra, const std::type_info &type);

  template <typename T>
  bool find_tx_extra_field_by_type(const std::vector<tx_extra_field> &tx_extra_fields, T &field, size_t index = 0)
  {
    for (const tx_extra_field &f : tx_extra_fields)
    {
      const T *p = boost::get<T>(&f);
      if (!p)
        continue;
      if (index == 0)
      {
        field = *p;
        return true;
      }
      --index;
    }
    return false;
  }

  // The null key when there is no such key.
  crypto::public_key get_tx_pub_key_from_extra(const std::vector<uint8_t> &tx_extra, size_t pk_index = 0);
  crypto::public_key get_tx_pub_key_from_extra(const transaction_prefix &tx, size_t pk_index = 0);
  crypto::public_key get_tx_pub_key_from_extra(const transaction &tx, size_t pk_index = 0);
  std::vector<crypto::public_key> get_additional_tx_pub_keys_from_extra(const std::vector<uint8_t> &tx_extra);
  std::vector<crypto::public_key> get_additional_tx_pub_keys_from_extra(const transaction_prefix &tx);

  bool add_tx_pub_key_to_extra_bytes(std::vector<uint8_t> &tx_extra, const crypto::public_key &tx_pub_key);
  bool add_tx_pub_key_to_extra(transaction &tx, const crypto::public_key &tx_pub_key);
  bool add_tx_pub_key_to_prefix_extra(transaction_prefix &tx, const crypto::public_key &tx_pub_key);
  bool add_extra_nonce_to_tx_extra(std::vector<uint8_t> &tx_extra, const blobdata &extra_nonce);
  bool add_mm_merkle_root_to_tx_extra(std::vector<uint8_t> &tx_extra, const crypto::hash &mm_merkle_root,
                                      size_t mm_merkle_tree_depth);
  bool add_additional_tx_pub_keys_to_extra(std::vector<uint8_t> &tx_extra,
                                           const std::vector<crypto::public_key> &additional_pub_keys);
  bool add_tvk_nft_purchase_to_tx_extra(std::vector<uint8_t> &tx_extra, const blobdata &marker);
  bool add_tvk_genesis_award_to_tx_extra(std::vector<uint8_t> &tx_extra, const blobdata &marker);

  void set_payment_id_to_tx_extra_nonce(blobdata &extra_nonce, const crypto::hash &payment_id);
  void set_encrypted_payment_id_to_tx_extra_nonce(blobdata &extra_nonce, const crypto::hash8 &payment_id);
  bool get_payment_id_from_tx_extra_nonce(const blobdata &extra_nonce, crypto::hash &payment_id);
  bool get_encrypted_payment_id_from_tx_extra_nonce(const blobdata &extra_nonce, crypto::hash8 &payment_id);

  // ---- amounts ---------------------------------------------------------------

  // -1 as a decimal point means the current default.
  constexpr unsigned int default_decimal_point_marker = static_cast<unsigned int>(-1);

  unsigned int get_default_decimal_point();
  // Throws std::runtime_error for anything but 0, 3, 6, 9 or 12.
  void set_default_decimal_point(unsigned int decimal_point);
  std::string get_unit(unsigned int decimal_point = default_decimal_point_marker);
  std::string print_money(uint64_t amount, unsigned int decimal_point = default_decimal_point_marker);
  std::string print_money(const boost::multiprecision::uint128_t &amount,
                          unsigned int decimal_point = default_decimal_point_marker);
  bool parse_amount(uint64_t &amount, const std::string &str_amount);
  uint64_t round_money_up(uint64_t amount, unsigned significant_digits);
  std::string round_money_up(const std::string &amount, unsigned significant_digits);
  bool is_valid_decomposed_amount(uint64_t amount);

  std::vector<uint64_t> relative_output_offsets_to_absolute(const std::vector<uint64_t> &off);
  std::vector<uint64_t> absolute_output_offsets_to_relative(const std::vector<uint64_t> &off);
}
