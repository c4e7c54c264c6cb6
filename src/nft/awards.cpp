/*
 * Decides whether an award marker in a transaction is acceptable at a given height, and writes the
 * text records for awards and minted NFTs. The transaction check unpacks the extra field and
 * passes its marker to the verification, which asks the catalogue about id and window, parses the
 * winner's address and, from signed_award_height on, checks version, window grid and signature.
 * The cheap tests come first and establish the sizes and bounds that later steps rely on. The
 * record builders verify nothing themselves.
 */
#include "nft/awards.h"

#include <string.h>

#include <vector>

#include "blockchain_db/blockchain_db.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "nft/catalogue.h"
#include "nft/nft_config.h"
#include "span.h"

namespace cryptonote
{
  namespace
  {
    // From this height every award is signed and covers a completed,
    // aligned window; below it peers took unsigned version-1 awards.
    constexpr uint64_t signed_award_height = 200000;
    // Series 03 starts at 300000, which is 100000 + 8 * 25000, so the windows the catalogue
    // accepts for it also lie on this grid.
    constexpr uint64_t award_grid_start = 100000;
    // Must equal the catalogue's window length: founder and Series 03 awards have to pass both
    // checks, and with two lengths none could.
    constexpr uint64_t award_window = 25000;

    // Genesis ids count at any height, Series 02 ids from 200000 on. SERIES02_FOUNDER_001 is no
    // match, as the lookup wants exactly four digits after the prefix.
    bool is_lottery_id(const std::string &id, uint64_t height)
    {
      if (tvk_nft::get_series_number_of_id("GENESIS_", id) != 0)
        return true;
      return height >= signed_award_height && tvk_nft::get_series_number_of_id("SERIES02_", id) != 0;
    }

    const char *award_type(const std::string &id)
    {
      if (tvk_nft::is_series02_founder_id(id))
        return "series02_founder_mining";
      if (tvk_nft::is_series03_founder_id(id))
        return "series03_founder_mining";
      if (tvk_nft::is_series03_id(id))
        return "series03_lottery";
      // Founder ids share this prefix, so they have to be tested first; any id left over is
      // labelled genesis_lottery.
      if (id.compare(0, 9, "SERIES02_") == 0)
        return "series02_lottery";
      return "genesis_lottery";
    }

    bool is_signed_by(const tvk_nft::award_marker &marker, network_type nettype, const std::string &rewards_address)
    {
      address_parse_info signer;
      // The signer must be a plain standard address, since its spend key alone checks the
      // signature.
      if (!get_account_address_from_str_legacy_tvk_consensus(signer, nettype, rewards_address) ||
          signer.is_subaddress || signer.has_payment_id)
        return false;
      const std::string payload = tvk_nft::get_award_signing_payload(marker, static_cast<int>(nettype));
      if (payload.empty())
        return false;
      crypto::signature sig;
      // Copies a full signature without a length test; verify_tvk_genesis_award has compared the
      // size before calling.
      memcpy(&sig, marker.signature.data(), sizeof(sig));
      return crypto::check_signature(crypto::cn_fast_hash(payload.data(), payload.size()),
                                     signer.address.m_spend_public_key, sig);
    }
  }

  bool verify_tvk_genesis_award(const tvk_nft::award_marker &marker, network_type nettype, uint64_t height,
                                const std::string &rewards_address)
  {
    const uint64_t start = marker.window_start, end = marker.window_end;
    const bool shape = tvk_nft::is_valid_founder_mining_award(start, end, height, marker.nft_id) ||
                       is_lottery_id(marker.nft_id, height) ||
                       tvk_nft::is_valid_series03_lottery_award(start, end, height, marker.nft_id);
    if (!shape || start >= end)
      return false;

    address_parse_info winner;
    if (!get_account_address_from_str_legacy_tvk_consensus(winner, nettype, marker.winner))
      return false;

    // At 199999 a version 1 marker passes unsigned; at 200000 it is refused.
    if (height < signed_award_height)
      return marker.version == 1;

    if (marker.version != 2 || marker.signature.size() != sizeof(crypto::signature))
      return false;
    // Genesis and Series 02 lottery awards may sit at height end itself; founder and Series 03 ids
    // already needed a later block.
    if (height < end)
      return false;
    // For example, 175000 to 200000 fits: the length is 25000, and the start lies 75000, or three
    // whole windows, past the grid start.
    if (start < award_grid_start || end - start != award_window || (start - award_grid_start) % award_window != 0)
      return false;
    return is_signed_by(marker, nettype, rewards_address);
  }

  bool verify_tvk_genesis_award(const tvk_nft::award_marker &marker, network_type nettype, uint64_t height)
  {
    return verify_tvk_genesis_award(marker, nettype, height, tvk_nft::nft_rewards_wallet_address);
  }

  bool check_tvk_genesis_awards_in_tx(const transaction &tx, network_type nettype, uint64_t height,
                                      const std::string &rewards_address)
  {
    // Returns before parsing, so a malformed extra field does not fail the check at these heights.
    if (height < signed_award_height)
      return true;
    std::vector<tx_extra_field> fields;
    if (!parse_tx_extra(tx.extra, fields))
      return false;
    bool seen = false;
    for (const tx_extra_field &field : fields)
    {
      const auto *award = boost::get<tx_extra_tvk_genesis_award>(&field);
      if (!award)
        continue;
      // A second award refuses the transaction, even when both would be valid alone.
      if (seen)
        return false;
      seen = true;
      tvk_nft::award_marker marker;
      if (!tvk_nft::parse_award_marker(award->marker, marker) ||
          !verify_tvk_genesis_award(marker, nettype, height, rewards_address))
        return false;
    }
    return true;
  }

  bool check_tvk_genesis_awards_in_tx(const transaction &tx, network_type nettype, uint64_t height)
  {
    return check_tvk_genesis_awards_in_tx(tx, nettype, height, tvk_nft::nft_rewards_wallet_address);
  }

  std::string build_tvk_genesis_award_owner_record(const tvk_nft::award_marker &marker, const crypto::hash &tx_hash,
                                                   uint64_t height)
  {
    std::string record = "owner=" + marker.winner;
    record += ";award_tx=" + larch::to_hex::string(larch::as_byte_span(tx_hash));
    record += ";award_height=" + std::to_string(height);
    record += ";window_start=" + std::to_string(marker.window_start);
    record += ";window_end=" + std::to_string(marker.window_end);
    record += ";award_type=";
    record += award_type(marker.nft_id);
    record += ";award_version=" + std::to_string(static_cast<unsigned>(marker.version));
    return record;
  }

  void store_tvk_nft_for_height(BlockchainDB &db, uint64_t height, const crypto::hash &block_hash, bool backfill)
  {
    const std::string hash_hex = larch::to_hex::string(larch::as_byte_span(block_hash));
    for (const tvk_nft::catalogue_entry &e : tvk_nft::get_catalogue_entries(height))
    {
      std::string record = "id=" + e.id + ";name=" + e.name + ";tier=" + e.tier + ";rarity=" + e.rarity;
      record += ";height=" + std::to_string(e.height) + ";number=" + std::to_string(e.number);
      record += ";series=";
      record += tvk_nft::get_series_word(e.kind);
      record += ";block_hash=" + hash_hex;
      // Logs only when store_tvk_nft_record returns true; backfill changes the log word, not the
      // record.
      if (!db.store_tvk_nft_record(e.id, record))
        continue;
      MCINFO("blockchain", "TVK NFT " << (backfill ? "BACKFILLED" : "MINTED") << ": " << e.id
                                      << " at original block height " << height << " hash " << block_hash);
    }
  }
}
