/*
 * Turns a transaction's extra bytes into purchase and award markers, and holds a purchase to the
 * Founder terms. Both readers share one template that parses the whole extra and picks a field by
 * type, then decode the marker inside it. A decoded purchase is not yet a valid one: the price, id
 * and owner rules are a separate call, whereas the award reader applies its height rule itself.
 * Minting and ownership are left to the callers.
 */
#include "cryptonote_core/blockchain_markers.h"

#include <vector>

#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "nft/catalogue.h"

namespace cryptonote
{
  namespace
  {
    // Awards below this height predate the signed version-2 awards.
    constexpr uint64_t signed_award_height = 200000;

    // Amounts are in atomic units, 10^12 to a coin.
    constexpr uint64_t founder_price = 500000000000000000ull;         // 500000 coins
    constexpr uint64_t founder_fee = 1250000000000000ull;             // 1250 coins to the treasury
    constexpr uint64_t founder_seller_amount = 498750000000000000ull; // the rest
    static_assert(founder_fee + founder_seller_amount == founder_price, "the Founder price splits exactly");

    template <typename Field>
    bool first_extra_field(const transaction &tx, Field &field)
    {
      std::vector<tx_extra_field> fields;
      if (!parse_tx_extra(tx.extra, fields))
        return false;
      return find_tx_extra_field_by_type(fields, field, 0);
    }
  }

  bool get_tvk_nft_purchase_from_tx_extra(const transaction &tx, tvk_nft::purchase_marker &marker)
  {
    tx_extra_tvk_nft_purchase field;
    if (!first_extra_field(tx, field))
      return false;
    return tvk_nft::parse_purchase_marker(field.marker, marker);
  }

  bool get_tvk_genesis_award_from_tx_extra(const transaction &tx, tvk_nft::award_marker &marker, uint64_t height)
  {
    tx_extra_tvk_genesis_award field;
    if (!first_extra_field(tx, field))
      return false;
    if (!tvk_nft::parse_award_marker(field.marker, marker))
      return false;
    // At 199999 a version-2 award is refused, at 200000 it passes; version 1 passes at both. The
    // marker is already decoded here, so a caller must not use it after false.
    return height >= signed_award_height || marker.version == 1;
  }

  bool is_valid_tvk_founder_purchase(const tvk_nft::purchase_marker &marker, network_type nettype)
  {
    bool known = false;
    for (const tvk_nft::founder_row &row : tvk_nft::get_founder_catalogue())
    {
      if (row.id.size() == marker.nft_id.size() && row.id == marker.nft_id)
      {
        known = true;
        break;
      }
    }
    if (!known)
      return false;
    // Each amount must match exactly, so another split of the same total is refused too.
    if (marker.price != founder_price || marker.fee != founder_fee || marker.seller_amount != founder_seller_amount)
      return false;
    address_parse_info info;
    // Only the parse result counts; the decoded address is dropped.
    return get_account_address_from_str_legacy_tvk_consensus(info, nettype, marker.owner);
  }
}
