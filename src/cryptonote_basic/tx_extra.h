// The fields of a transaction's extra bytes: a plain run of tagged values with
// no count and no terminator. The transaction stores and hashes only the raw
// bytes; these types exist while code reads or rewrites them.
#pragma once

#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/variant.hpp>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "serialization/crypto.h"
#include "serialization/serialization.h"

namespace cryptonote
{
  // Tag bytes and limits of the extra field. Other parties parse these bytes,
  // so none of them may change.
  constexpr uint8_t tx_extra_tag_padding = 0x00;
  constexpr uint8_t tx_extra_tag_pubkey = 0x01;
  constexpr uint8_t tx_extra_tag_nonce = 0x02;
  constexpr uint8_t tx_extra_tag_merge_mining = 0x03;
  constexpr uint8_t tx_extra_tag_additional_pubkeys = 0x04;
  constexpr uint8_t tx_extra_tag_tvk_nft_purchase = 0xD8;
  constexpr uint8_t tx_extra_tag_tvk_genesis_award = 0xD9;
  constexpr uint8_t tx_extra_tag_mysterious_minergate = 0xDE;

  constexpr size_t tx_extra_padding_max_count = 255;
  constexpr size_t tx_extra_nonce_max_count = 255;
  constexpr size_t tx_extra_tvk_nft_purchase_max_count_v1 = 255;
  constexpr size_t tx_extra_tvk_nft_purchase_max_count_v2 = 512;
  constexpr size_t tx_extra_tvk_genesis_award_max_count = 255;

  // First byte of a nonce's payload.
  constexpr uint8_t tx_extra_nonce_payment_id = 0x00;
  constexpr uint8_t tx_extra_nonce_encrypted_payment_id = 0x01;
  constexpr uint8_t tx_extra_nonce_tvk_fee_proof = 0xD6;

  // A purchase marker of version 2 (its second byte) may be longer.
  inline bool tvk_nft_purchase_marker_fits(const std::string &marker)
  {
    if (marker.size() <= 1)
      return true;
    const size_t limit = static_cast<uint8_t>(marker[1]) == 2 ? tx_extra_tvk_nft_purchase_max_count_v2
                                                             : tx_extra_tvk_nft_purchase_max_count_v1;
    return marker.size() <= limit;
  }

  // Zero bytes up to the end of the extra; `size` counts the tag byte too.
  struct tx_extra_padding
  {
    uint64_t size = 0;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      if constexpr (Archive::is_saving)
      {
        if (size > tx_extra_padding_max_count)
        {
          ar.set_fail();
          return false;
        }
        for (uint64_t i = 1; i < size; ++i)
        {
          const uint8_t zero = 0;
          ar.serialize_int(zero);
        }
        return ar.good();
      }
      else
      {
        uint64_t count = 1;
        while (!ar.eof())
        {
          uint8_t b = 0;
          ar.serialize_int(b);
          if (!ar.good())
            return false;
          if (b != 0 || ++count > tx_extra_padding_max_count)
          {
            ar.set_fail();
            return false;
          }
        }
        size = count;
        return ar.good();
      }
    }
  };

  struct tx_extra_pub_key
  {
    crypto::public_key pub_key{};

    template <class Archive>
    bool serialize(Archive &ar)
    {
      return do_serialize(ar, pub_key);
    }
  };

  namespace detail
  {
    // A byte string whose length limit is checked after it was read or
    // written; a failed write may leave bytes in the stream.
    template <class Archive, class Fits>
    bool limited_string(Archive &ar, std::string &s, Fits fits)
    {
      if (!do_serialize(ar, s))
        return false;
      if (!fits(s))
      {
        ar.set_fail();
        return false;
      }
      return ar.good();
    }
  }

  struct tx_extra_nonce
  {
    std::string nonce;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      return detail::limited_string(ar, nonce,
                                    [](const std::string &s) { return s.size() <= tx_extra_nonce_max_count; });
    }
  };

  struct tx_extra_tvk_nft_purchase
  {
    std::string marker;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      return detail::limited_string(ar, marker, tvk_nft_purchase_marker_fits);
    }
  };

  struct tx_extra_tvk_genesis_award
  {
    std::string marker;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      return detail::limited_string(ar, marker, [](const std::string &s) {
        return s.size() <= tx_extra_tvk_genesis_award_max_count;
      });
    }
  };

  // The body is a byte string that must hold exactly a varint depth and the
  // 32-byte root, so that readers which skip the field by its length and
  // readers which parse it agree on where it ends.
  struct tx_extra_merge_mining_tag
  {
    uint64_t depth = 0;
    crypto::hash merkle_root{};

    template <class Archive>
    bool serialize(Archive &ar)
    {
      std::string body;
      if constexpr (Archive::is_saving)
      {
        std::ostringstream ss;
        binary_archive<true> inner(ss);
        inner.serialize_varint(depth);
        inner.serialize_blob(&merkle_root, sizeof(merkle_root));
        if (!inner.good())
        {
          ar.set_fail();
          return false;
        }
        body = ss.str();
        return do_serialize(ar, body);
      }
      else
      {
        if (!do_serialize(ar, body))
          return false;
        binary_archive<false> inner(body.data(), body.size());
        inner.serialize_varint(depth);
        inner.serialize_blob(&merkle_root, sizeof(merkle_root));
        if (!inner.good() || !inner.eof())
        {
          ar.set_fail();
          return false;
        }
        return ar.good();
      }
    }
  };

  // One key per output, for outputs sent to subaddresses.
  struct tx_extra_additional_pub_keys
  {
    std::vector<crypto::public_key> data;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      return do_serialize(ar, data);
    }
  };

  // Opaque bytes that some miners write; kept so that such extras still parse.
  struct tx_extra_mysterious_minergate
  {
    std::string data;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      return do_serialize(ar, data);
    }
  };

  using tx_extra_field = boost::variant<tx_extra_padding, tx_extra_pub_key, tx_extra_nonce, tx_extra_tvk_nft_purchase,
                                        tx_extra_tvk_genesis_award, tx_extra_merge_mining_tag,
                                        tx_extra_additional_pub_keys, tx_extra_mysterious_minergate>;
}

SERIALIZATION_VARIANT_TAG(cryptonote::tx_extra_padding, cryptonote::tx_extra_tag_padding, "padding")
SERIALIZATION_VARIANT_TAG(cryptonote::tx_extra_pub_key, cryptonote::tx_extra_tag_pubkey, "pub_key")
SERIALIZATION_VARIANT_TAG(cryptonote::tx_extra_nonce, cryptonote::tx_extra_tag_nonce, "nonce")
SERIALIZATION_VARIANT_TAG(cryptonote::tx_extra_tvk_nft_purchase, cryptonote::tx_extra_tag_tvk_nft_purchase,
                          "tvk_nft_purchase")
SERIALIZATION_VARIANT_TAG(cryptonote::tx_extra_tvk_genesis_award, cryptonote::tx_extra_tag_tvk_genesis_award,
                          "tvk_genesis_award")
SERIALIZATION_VARIANT_TAG(cryptonote::tx_extra_merge_mining_tag, cryptonote::tx_extra_tag_merge_mining,
                          "merge_mining")
SERIALIZATION_VARIANT_TAG(cryptonote::tx_extra_additional_pub_keys, cryptonote::tx_extra_tag_additional_pubkeys,
                          "additional_pub_keys")
SERIALIZATION_VARIANT_TAG(cryptonote::tx_extra_mysterious_minergate,
                          cryptonote::tx_extra_tag_mysterious_minergate, "mysterious_minergate")
