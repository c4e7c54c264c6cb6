// Reading and rewriting the extra field. Extras come from other parties'
// transactions, so every reader stops at the first malformed field; the fields
// read before it stay available, because wallets still find their transaction
// key in an extra whose tail is garbage.

#include <string.h>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// The #undef above drops any value set by an include, so the log calls below use this category.
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    std::string extra_hex(const std::vector<uint8_t> &tx_extra)
    {
      return larch::to_hex::string(larch::span<const uint8_t>(tx_extra.data(), tx_extra.size()));
    }

    // Appending works only while the extra does not end in a padding: a padding reads to the end
    // and accepts only zeros, so a nonzero tag after it makes the whole run fail to parse.
    void append_bytes(std::vector<uint8_t> &tx_extra, const std::string &bytes)
    {
      tx_extra.insert(tx_extra.end(), bytes.begin(), bytes.end());
    }

    // Writes one field (tag byte, then body) to a buffer; the caller appends
    // the buffer only on success.
    bool write_field(const tx_extra_field &field, std::string &out)
    {
      std::ostringstream ss;
      binary_archive<true> ar(ss);
      // The archive interface takes a non-const reference because the same call also reads; saving
      // leaves the field as it was, hence the cast. `out` is filled even on failure, so callers
      // must check the result before using it.
      const bool r = do_serialize(ar, const_cast<tx_extra_field &>(field));
      out = ss.str();
      return r && ss.good();
    }

    // Writes every field of type T in list order; taken fields are marked so
    // that fields of one type keep their relative order.
    template <class T>
    bool pick(binary_archive<true> &ar, std::vector<tx_extra_field> &fields, std::vector<bool> &taken, uint8_t tag)
    {
      // With fields nonce A, key P, key Q, the pass for keys writes P then Q and marks both, and
      // the later pass for nonces writes A, giving P, Q, A.
      for (size_t i = 0; i < fields.size(); ++i)
      {
        if (taken[i])
          continue;
        T *field = boost::get<T>(&fields[i]);
        if (!field)
          continue;
        // Serializing a bare T writes only its body, so the tag has to be written first; `tag`
        // must be the one registered for T or the result would parse as another type.
        ar.write_variant_tag(tag);
        if (!do_serialize(ar, *field) || !ar.good())
        {
          MINFO("failed to serialize tx extra field");
          return false;
        }
        // The marks also let sort_tx_extra find a field that no pass has written.
        taken[i] = true;
      }
      return true;
    }
  }

  // Replaces the contents of `tx_extra_fields`. On false it still holds the fields read before the
  // bad one, and the key getters below rely on that. An empty extra is valid and gives no fields.
  bool parse_tx_extra(const std::vector<uint8_t> &tx_extra, std::vector<tx_extra_field> &tx_extra_fields)
  {
    tx_extra_fields.clear();
    if (tx_extra.empty())
      return true;
    binary_archive<false> ar(tx_extra.data(), tx_extra.size());
    while (!ar.eof())
    {
      tx_extra_field field;
      if (!do_serialize(ar, field))
      {
        MINFO("failed to deserialize extra field. extra = " << extra_hex(tx_extra));
        return false;
      }
      tx_extra_fields.push_back(std::move(field));
    }
    if (!ar.good())
    {
      MINFO("failed to deserialize extra field. extra = " << extra_hex(tx_extra));
      return false;
    }
    return true;
  }

  // Rewrites the extra with its fields grouped by type. With `allow_partial`, the readable fields
  // are sorted and the rest is copied behind them unchanged; without it, a malformed field fails
  // the call. The output is assigned only on success.
  bool sort_tx_extra(const std::vector<uint8_t> &tx_extra, std::vector<uint8_t> &sorted_tx_extra, bool allow_partial)
  {
    if (tx_extra.empty())
    {
      sorted_tx_extra.clear();
      return true;
    }

    std::vector<tx_extra_field> fields;
    // Offset just past the last field read whole. If a 33-byte key and an 11-byte nonce parse and
    // the next field is bad, it goes 33, then 44, and the unparsed tail starts at byte 44.
    size_t processed = 0;
    binary_archive<false> ar(tx_extra.data(), tx_extra.size());
    while (!ar.eof())
    {
      tx_extra_field field;
      if (!do_serialize(ar, field))
      {
        MWARNING("failed to deserialize extra field. extra = " << extra_hex(tx_extra));
        if (!allow_partial)
          return false;
        break;
      }
      fields.push_back(std::move(field));
      // Taken only after a success, because a field that fails midway may already have consumed
      // some of its bytes.
      processed = tx_extra.size() - ar.remaining_bytes();
    }
    if (!ar.good() || !ar.eof())
    {
      MWARNING("failed to deserialize extra field. extra = " << extra_hex(tx_extra));
      // In partial mode the fields collected so far are still sorted.
      if (!allow_partial)
        return false;
    }
    MTRACE("Sorted " << processed << "/" << tx_extra.size());

    std::ostringstream ss;
    binary_archive<true> out(ss);
    std::vector<bool> taken(fields.size(), false);
    // The canonical order; a padding must come last as it runs to the end.
    if (!pick<tx_extra_pub_key>(out, fields, taken, tx_extra_tag_pubkey) ||
        !pick<tx_extra_additional_pub_keys>(out, fields, taken, tx_extra_tag_additional_pubkeys) ||
        !pick<tx_extra_nonce>(out, fields, taken, tx_extra_tag_nonce) ||
        !pick<tx_extra_tvk_nft_purchase>(out, fields, taken, tx_extra_tag_tvk_nft_purchase) ||
        !pick<tx_extra_tvk_genesis_award>(out, fields, taken, tx_extra_tag_tvk_genesis_award) ||
        !pick<tx_extra_merge_mining_tag>(out, fields, taken, tx_extra_tag_merge_mining) ||
        !pick<tx_extra_mysterious_minergate>(out, fields, taken, tx_extra_tag_mysterious_minergate) ||
        !pick<tx_extra_padding>(out, fields, taken, tx_extra_tag_padding))
      return false;
    // A type added to tx_extra_field without a pick above would otherwise vanish from the output;
    // this turns the loss into a failure.
    for (bool t : taken)
    {
      if (!t)
      {
        MERROR("tx_extra_fields not empty after sorting, someone forgot to add a case above");
        return false;
      }
    }

    std::string sorted = ss.str();
    // A padding that parsed has run to the end of the extra, so a tail is never appended behind
    // one.
    if (allow_partial && processed < tx_extra.size())
    {
      MDEBUG("Appending unparsed data");
      sorted.append(tx_extra.begin() + processed, tx_extra.end());
    }
    // The input is no longer needed here, so the caller may pass one vector as both input and
    // output.
    sorted_tx_extra.assign(sorted.begin(), sorted.end());
    return true;
  }

  // Drops every field whose type matches and writes the others back in their old order. Finding no
  // match is a success. `type` is the typeid of a field struct, such as typeid(tx_extra_nonce).
  bool remove_field_from_tx_extra(std::vector<uint8_t> &tx_extra, const std::type_info &type)
  {
    if (tx_extra.empty())
      return true;
    binary_archive<false> ar(tx_extra.data(), tx_extra.size());
    std::ostringstream ss;
    binary_archive<true> out(ss);
    while (!ar.eof())
    {
      tx_extra_field field;
      if (!do_serialize(ar, field))
      {
        MINFO("failed to deserialize extra field. extra = " << extra_hex(tx_extra));
        return false;
      }
      // A matching field stops at the first test and is never written; the others are written
      // through the variant, which adds their tags.
      if (field.type() != type && (!do_serialize(out, field) || !out.good()))
        return false;
    }
    if (!ar.good())
    {
      MINFO("failed to deserialize extra field. extra = " << extra_hex(tx_extra));
      return false;
    }
    const std::string kept = ss.str();
    // The kept bytes were gathered in a separate stream, so each failure above leaves `tx_extra`
    // untouched.
    tx_extra.assign(kept.begin(), kept.end());
    return true;
  }

  // Returns null_pkey when the search finds no key for `pk_index`, so callers have to test for
  // that value.
  crypto::public_key get_tx_pub_key_from_extra(const std::vector<uint8_t> &tx_extra, size_t pk_index)
  {
    std::vector<tx_extra_field> fields;
    // The result is ignored because a key that stands before a malformed field is still in
    // `fields`.
    parse_tx_extra(tx_extra, fields);
    tx_extra_pub_key pub_key_field;
    if (!find_tx_extra_field_by_type(fields, pub_key_field, pk_index))
      return crypto::null_pkey;
    return pub_key_field.pub_key;
  }

  crypto::public_key get_tx_pub_key_from_extra(const transaction_prefix &tx, size_t pk_index)
  {
    return get_tx_pub_key_from_extra(tx.extra, pk_index);
  }

  crypto::public_key get_tx_pub_key_from_extra(const transaction &tx, size_t pk_index)
  {
    return get_tx_pub_key_from_extra(tx.extra, pk_index);
  }

  // An empty result means either that no such field was found or that the field holds no keys.
  std::vector<crypto::public_key> get_additional_tx_pub_keys_from_extra(const std::vector<uint8_t> &tx_extra)
  {
    std::vector<tx_extra_field> fields;
    parse_tx_extra(tx_extra, fields);
    tx_extra_additional_pub_keys keys;
    if (!find_tx_extra_field_by_type(fields, keys))
      return {};
    return keys.data;
  }

  std::vector<crypto::public_key> get_additional_tx_pub_keys_from_extra(const transaction_prefix &tx)
  {
    return get_additional_tx_pub_keys_from_extra(tx.extra);
  }

  // Appends 33 bytes, the tag and the raw key, with no length since the key size is fixed. It does
  // not look for an earlier key, so a second call adds a second field.
  bool add_tx_pub_key_to_extra_bytes(std::vector<uint8_t> &tx_extra, const crypto::public_key &tx_pub_key)
  {
    tx_extra.push_back(tx_extra_tag_pubkey);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&tx_pub_key);
    tx_extra.insert(tx_extra.end(), bytes, bytes + sizeof(tx_pub_key));
    return true;
  }

  bool add_tx_pub_key_to_extra(transaction &tx, const crypto::public_key &tx_pub_key)
  {
    return add_tx_pub_key_to_extra_bytes(tx.extra, tx_pub_key);
  }

  bool add_tx_pub_key_to_prefix_extra(transaction_prefix &tx, const crypto::public_key &tx_pub_key)
  {
    return add_tx_pub_key_to_extra_bytes(tx.extra, tx_pub_key);
  }

  // Writes the tag, the length as a varint and then the bytes. A nonce over the limit is refused
  // before anything is appended; an empty one still adds a field of length zero.
  bool add_extra_nonce_to_tx_extra(std::vector<uint8_t> &tx_extra, const blobdata &extra_nonce)
  {
    if (extra_nonce.size() > tx_extra_nonce_max_count)
    {
      MERROR("extra nonce could be 255 bytes max");
      return false;
    }
    tx_extra.push_back(tx_extra_tag_nonce);
    uint64_t length = extra_nonce.size();
    // Seven bits go into each byte, lowest first, and the high bit says that more follow. For 200
    // the loop pushes 0xC8 and leaves 1, so the length is C8 01; up to 127 it is a single byte.
    while (length >= 0x80)
    {
      tx_extra.push_back(static_cast<uint8_t>((length & 0x7f) | 0x80));
      length >>= 7;
    }
    tx_extra.push_back(static_cast<uint8_t>(length));
    tx_extra.insert(tx_extra.end(), extra_nonce.begin(), extra_nonce.end());
    return true;
  }

  bool add_mm_merkle_root_to_tx_extra(std::vector<uint8_t> &tx_extra, const crypto::hash &mm_merkle_root,
                                      size_t mm_merkle_tree_depth)
  {
    // The check comes before the first push, so a refused depth leaves the extra as it was.
    if (mm_merkle_tree_depth >= 32)
    {
      MERROR("merge mining merkle tree depth should be less than 32");
      return false;
    }
    // Below 32 the depth's varint is one byte, so the body is always 33 bytes.
    tx_extra.push_back(tx_extra_tag_merge_mining);
    // The body length, 33, is below 0x80 and so is already a complete varint. The whole field
    // takes 35 bytes: tag, length, depth and root, which is the form tx_extra_merge_mining_tag
    // reads back.
    tx_extra.push_back(1 + sizeof(mm_merkle_root));
    tx_extra.push_back(static_cast<uint8_t>(mm_merkle_tree_depth));
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&mm_merkle_root);
    tx_extra.insert(tx_extra.end(), bytes, bytes + sizeof(mm_merkle_root));
    return true;
  }

  bool add_additional_tx_pub_keys_to_extra(std::vector<uint8_t> &tx_extra,
                                           const std::vector<crypto::public_key> &additional_pub_keys)
  {
    // Wrapping the keys in the variant is what gets the tag byte written ahead of the list.
    const tx_extra_field field = tx_extra_additional_pub_keys{additional_pub_keys};
    std::string bytes;
    if (!write_field(field, bytes))
    {
      MINFO("failed to serialize tx extra additional tx pub keys");
      return false;
    }
    append_bytes(tx_extra, bytes);
    return true;
  }

  bool add_tvk_nft_purchase_to_tx_extra(std::vector<uint8_t> &tx_extra, const blobdata &marker)
  {
    // The limit depends on the marker's second byte: 300 bytes pass when it is 2 and are refused
    // otherwise. The field's own serialize applies the same test, but only after writing.
    if (!tvk_nft_purchase_marker_fits(marker))
    {
      MERROR("TVK NFT purchase marker exceeds its versioned limit");
      return false;
    }
    const tx_extra_field field = tx_extra_tvk_nft_purchase{marker};
    std::string bytes;
    if (!write_field(field, bytes))
    {
      MINFO("failed to serialize TVK NFT purchase tx extra field");
      return false;
    }
    // Reached only when the whole field was written, so a failure cannot leave half a field in the
    // extra.
    append_bytes(tx_extra, bytes);
    return true;
  }

  bool add_tvk_genesis_award_to_tx_extra(std::vector<uint8_t> &tx_extra, const blobdata &marker)
  {
    // This marker has one limit whatever its bytes say, unlike the purchase marker.
    if (marker.size() > tx_extra_tvk_genesis_award_max_count)
    {
      MERROR("TVK Genesis NFT award marker could be 255 bytes max");
      return false;
    }
    const tx_extra_field field = tx_extra_tvk_genesis_award{marker};
    std::string bytes;
    if (!write_field(field, bytes))
    {
      MINFO("failed to serialize TVK Genesis NFT award tx extra field");
      return false;
    }
    append_bytes(tx_extra, bytes);
    return true;
  }

  // Builds only the nonce payload, 33 bytes, and discards what `extra_nonce` held;
  // add_extra_nonce_to_tx_extra then puts it into an extra.
  void set_payment_id_to_tx_extra_nonce(blobdata &extra_nonce, const crypto::hash &payment_id)
  {
    extra_nonce.clear();
    extra_nonce.push_back(static_cast<char>(tx_extra_nonce_payment_id));
    extra_nonce.append(reinterpret_cast<const char *>(&payment_id), sizeof(payment_id));
  }

  // The id is copied as given into a 9-byte payload; nothing is encrypted here, so the caller
  // passes the encrypted form.
  void set_encrypted_payment_id_to_tx_extra_nonce(blobdata &extra_nonce, const crypto::hash8 &payment_id)
  {
    extra_nonce.clear();
    extra_nonce.push_back(static_cast<char>(tx_extra_nonce_encrypted_payment_id));
    extra_nonce.append(reinterpret_cast<const char *>(&payment_id), sizeof(payment_id));
  }

  bool get_payment_id_from_tx_extra_nonce(const blobdata &extra_nonce, crypto::hash &payment_id)
  {
    // The size must match exactly, and testing it first means byte 0 exists when it is read. On
    // false `payment_id` keeps its old value.
    if (extra_nonce.size() != 1 + sizeof(payment_id) ||
        static_cast<uint8_t>(extra_nonce[0]) != tx_extra_nonce_payment_id)
      return false;
    memcpy(&payment_id, extra_nonce.data() + 1, sizeof(payment_id));
    return true;
  }

  // Accepts only a 9-byte payload with the encrypted tag, so a plain 33-byte id is never taken for
  // one. The id comes out as stored, still encrypted.
  bool get_encrypted_payment_id_from_tx_extra_nonce(const blobdata &extra_nonce, crypto::hash8 &payment_id)
  {
    if (extra_nonce.size() != 1 + sizeof(payment_id) ||
        static_cast<uint8_t>(extra_nonce[0]) != tx_extra_nonce_encrypted_payment_id)
      return false;
    memcpy(&payment_id, extra_nonce.data() + 1, sizeof(payment_id));
    return true;
  }
}
