#include "nft/markers.h"

#include "cryptonote_basic/tx_extra.h"
#include "nft/fee_proof.h"

namespace cryptonote
{
  namespace tvk_nft
  {
    namespace
    {
      bool read_u64_le(const std::string &in, size_t &pos, uint64_t &value)
      {
        if (in.size() < pos || in.size() - pos < 8)
          return false;
        value = 0;
        for (size_t i = 0; i < 8; ++i)
          value |= static_cast<uint64_t>(static_cast<uint8_t>(in[pos + i])) << (8 * i);
        pos += 8;
        return true;
      }

      bool fits(size_t size, size_t max) { return size >= 1 && size <= max; }
    }

    bool serialize_purchase_marker(const purchase_marker &marker, std::string &out)
    {
      if (!fits(marker.nft_id.size(), marker_max_id_size) || !fits(marker.owner.size(), marker_max_owner_size))
        return false;
      if (marker.version != 1 && marker.version != 2)
        return false;
      if (marker.version == 2 &&
          (marker.sales_tx_key.size() != payment_tx_key_size || marker.sales_proof.size() != payment_proof_size ||
           marker.fee_tx_key.size() != payment_tx_key_size || marker.fee_proof.size() != payment_proof_size))
        return false;

      out.clear();
      out.push_back(static_cast<char>(purchase_marker_tag));
      out.push_back(static_cast<char>(marker.version));
      out.push_back(static_cast<char>(marker.nft_id.size()));
      out += marker.nft_id;
      out.push_back(static_cast<char>(marker.owner.size()));
      out += marker.owner;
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
      marker.sales_tx_key.clear();
      marker.sales_proof.clear();
      marker.fee_tx_key.clear();
      marker.fee_proof.clear();

      const size_t n = static_cast<uint8_t>(in[2]);
      if (!fits(n, marker_max_id_size) || in.size() < 3 + n)
        return false;
      marker.nft_id.assign(in, 3, n);

      if (in.size() <= 3 + n)
        return false;
      const size_t m = static_cast<uint8_t>(in[3 + n]);
      if (!fits(m, marker_max_owner_size) || in.size() < 4 + n + m)
        return false;
      marker.owner.assign(in, 4 + n, m);

      size_t pos = 4 + n + m;
      if (!read_u64_le(in, pos, marker.price) || !read_u64_le(in, pos, marker.fee) ||
          !read_u64_le(in, pos, marker.seller_amount))
        return false;
      if (marker.version == 1)
        return true;

      if (in.size() != purchase_marker_v2_fixed_size + n + m)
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
  }
}
