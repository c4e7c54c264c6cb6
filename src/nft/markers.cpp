/*
 * Turns purchase and award markers into bytes and back, and builds the bytes an award signature
 * covers. Both kinds open with tag, version, id and name; a purchase goes on with three 8-byte
 * amounts and, in version 2, two key and proof pairs, an award with its window bounds and, in
 * version 2, a signature. The writers check the fields before they touch the output and its total
 * size after. The parsers carry a position from field to field, and a marker may be left partly
 * filled when they return false.
 */
#include "nft/markers.h"

#include "cryptonote_basic/tx_extra.h"
#include "nft/fee_proof.h"
#include "nft/nft_config.h"

namespace cryptonote
{
  namespace tvk_nft
  {
    namespace
    {
      bool read_u64_le(const std::string &in, size_t &pos, uint64_t &value)
      {
        // The first test keeps the subtraction from wrapping, and pos + 8 is never formed, so it
        // cannot overflow. On failure neither pos nor value changes.
        if (in.size() < pos || in.size() - pos < 8)
          return false;
        value = 0;
        // Lowest byte first: 01 02 and six zero bytes give 1 + 2·256 = 513. The inner cast stops a
        // byte of 0x80 or more from being sign-extended over the higher bits.
        for (size_t i = 0; i < 8; ++i)
          value |= static_cast<uint64_t>(static_cast<uint8_t>(in[pos + i])) << (8 * i);
        pos += 8;
        return true;
      }

      bool fits(size_t size, size_t max) { return size >= 1 && size <= max; }

      // The id and the text after it, each behind a one-byte length: the
      // shared head of both markers after tag and version.
      bool read_id_and_name(const std::string &in, std::string &id, std::string &name, size_t &pos)
      {
        // Reads in[2] unchecked: both parsers have already compared the size with their fixed
        // minimum of 28 or 20 bytes.
        const size_t n = static_cast<uint8_t>(in[2]);
        if (!fits(n, marker_max_id_size) || in.size() < 3 + n)
          return false;
        id.assign(in, 3, n);

        // The id may end the input, so the name's length byte needs its own check. With n = 5 and
        // m = 3 that byte is at 8, the name at 9 to 11, and pos ends at 12.
        if (in.size() <= 3 + n)
          return false;
        const size_t m = static_cast<uint8_t>(in[3 + n]);
        if (!fits(m, marker_max_owner_size) || in.size() < 4 + n + m)
          return false;
        name.assign(in, 4 + n, m);
        pos = 4 + n + m;
        return true;
      }

      void write_head(std::string &out, uint8_t tag, uint8_t version, const std::string &id, const std::string &name)
      {
        out.clear();
        out.push_back(static_cast<char>(tag));
        out.push_back(static_cast<char>(version));
        // One byte is enough because the callers have limited the id to 64 bytes and the name to
        // 128.
        out.push_back(static_cast<char>(id.size()));
        out += id;
        out.push_back(static_cast<char>(name.size()));
        out += name;
      }
    }

    bool serialize_purchase_marker(const purchase_marker &marker, std::string &out)
    {
      if (!fits(marker.nft_id.size(), marker_max_id_size) || !fits(marker.owner.size(), marker_max_owner_size))
        return false;
      if (marker.version != 1 && marker.version != 2)
        return false;
      // Must stay ahead of write_head, which clears the output: a key or proof of the wrong length
      // has to leave it untouched.
      if (marker.version == 2 &&
          (marker.sales_tx_key.size() != payment_tx_key_size || marker.sales_proof.size() != payment_proof_size ||
           marker.fee_tx_key.size() != payment_tx_key_size || marker.fee_proof.size() != payment_proof_size))
        return false;

      write_head(out, purchase_marker_tag, marker.version, marker.nft_id, marker.owner);
      append_u64_le(out, marker.price);
      append_u64_le(out, marker.fee);
      append_u64_le(out, marker.seller_amount);
      if (marker.version == 2)
      {
        out += marker.sales_tx_key;
        out += marker.sales_proof;
        out += marker.fee_tx_key;
        out += marker.fee_proof;
        return out.size() <= tx_extra_tvk_nft_purchase_max_count_v2;
      }
      return out.size() <= tx_extra_tvk_nft_purchase_max_count_v1;
    }

    bool parse_purchase_marker(const std::string &in, purchase_marker &marker)
    {
      if (in.size() < purchase_marker_v1_fixed_size || static_cast<uint8_t>(in[0]) != purchase_marker_tag)
        return false;
      marker.version = static_cast<uint8_t>(in[1]);
      if (marker.version != 1 && marker.version != 2)
        return false;
      // A reused marker must not keep the proofs of an earlier parse when the new input is version
      // 1, which returns before they are assigned.
      marker.sales_tx_key.clear();
      marker.sales_proof.clear();
      marker.fee_tx_key.clear();
      marker.fee_proof.clear();

      size_t pos = 0;
      if (!read_id_and_name(in, marker.nft_id, marker.owner, pos))
        return false;
      if (!read_u64_le(in, pos, marker.price) || !read_u64_le(in, pos, marker.fee) ||
          !read_u64_le(in, pos, marker.seller_amount))
        return false;
      if (marker.version == 1)
        return true;

      // Exactly the layout's sum, 220 + n + m bytes: 28 + n + m up to the
      // amounts, then the two key and proof pairs, 32 + 64 + 32 + 64, with
      // nothing between or after. The writer makes no other length.
      if (in.size() - pos != 2 * (payment_tx_key_size + payment_proof_size))
        return false;
      marker.sales_tx_key.assign(in, pos, payment_tx_key_size);
      pos += payment_tx_key_size;
      marker.sales_proof.assign(in, pos, payment_proof_size);
      pos += payment_proof_size;
      marker.fee_tx_key.assign(in, pos, payment_tx_key_size);
      pos += payment_tx_key_size;
      marker.fee_proof.assign(in, pos, payment_proof_size);
      return true;
    }

    bool serialize_award_marker(const award_marker &marker, std::string &out)
    {
      if (!fits(marker.nft_id.size(), marker_max_id_size) || !fits(marker.winner.size(), marker_max_owner_size))
        return false;
      if (marker.window_start >= marker.window_end)
        return false;
      if (marker.version != 1 && marker.version != 2)
        return false;
      // A version-1 award that carries a signature is refused, not silently stripped of it.
      if (marker.signature.size() != (marker.version == 2 ? award_signature_size : 0))
        return false;

      write_head(out, award_marker_tag, marker.version, marker.nft_id, marker.winner);
      append_u64_le(out, marker.window_start);
      append_u64_le(out, marker.window_end);
      out += marker.signature;
      return out.size() <= tx_extra_tvk_genesis_award_max_count;
    }

    bool parse_award_marker(const std::string &in, award_marker &marker)
    {
      if (in.size() < award_marker_v1_fixed_size || static_cast<uint8_t>(in[0]) != award_marker_tag)
        return false;
      marker.version = static_cast<uint8_t>(in[1]);
      if (marker.version != 1 && marker.version != 2)
        return false;
      marker.signature.clear();

      size_t pos = 0;
      if (!read_id_and_name(in, marker.nft_id, marker.winner, pos))
        return false;
      if (!read_u64_le(in, pos, marker.window_start) || !read_u64_le(in, pos, marker.window_end))
        return false;
      if (marker.window_start >= marker.window_end)
        return false;
      const size_t signature_size = marker.version == 2 ? award_signature_size : 0;
      // The reads above keep pos within the input, so this cannot wrap. The total is 20 + n + m
      // bytes for version 1 and 84 + n + m for version 2.
      if (in.size() - pos != signature_size)
        return false;
      marker.signature.assign(in, pos, signature_size);
      return true;
    }

    std::string get_award_signing_payload(const award_marker &marker, int nettype)
    {
      // Works on a copy without the signature, so the signer, who has none yet, and a checker
      // holding the finished version-2 award get the same bytes. With a 5-byte id and a 3-byte
      // winner that is 22 + 1 + 28 = 51 bytes.
      award_marker v1 = marker;
      v1.version = 1;
      v1.signature.clear();
      std::string encoded;
      if (!serialize_award_marker(v1, encoded))
        return {};
      std::string payload(nft_award_domain, nft_award_domain_size);
      // The network's own number, unmapped: a fake chain signs with 3, so
      // its awards are never valid on the main network.
      payload.push_back(static_cast<char>(static_cast<uint8_t>(nettype)));
      payload += encoded;
      return payload;
    }
  }
}
