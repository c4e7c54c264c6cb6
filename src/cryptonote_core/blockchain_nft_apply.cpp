// A block's NFT markers on the main chain: judged against the rules and the
// records stored so far before the block is stored, applied as records after.
// The check reads the store while the block is not yet there, so an NFT
// minted by this very block is still "not minted" for its own markers.
#include <set>
#include <string>

#include "blockchain_db/blockchain_db.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_core/blockchain_markers.h"
#include "misc_log_ex.h"
#include "nft/awards.h"
#include "nft/founder_claims.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    using block_txs = std::vector<std::pair<const transaction *, crypto::hash>>;

    bool check_purchases(BlockchainDB &db, const block_txs &txs, network_type nettype, uint64_t height,
                         tvk_nft_purchases &purchases)
    {
      std::set<std::string> purchased;
      for (const auto &entry : txs)
      {
        const transaction &tx = *entry.first;
        if (!tvk_nft::check_founder_purchase_markers(tx, nettype, height))
          return false;
        tvk_nft::purchase_marker marker;
        if (!get_tvk_nft_purchase_from_tx_extra(tx, marker))
          continue;
        if (!is_valid_tvk_founder_purchase(marker, nettype))
        {
          MERROR("TVK consensus: invalid Founder NFT purchase marker in block");
          return false;
        }
        if (!purchased.insert(marker.nft_id).second)
        {
          MERROR("TVK consensus: duplicate Founder NFT purchase in same block: " << marker.nft_id);
          return false;
        }
        std::string record;
        if (!db.get_tvk_nft_record(marker.nft_id, record))
        {
          MERROR("TVK consensus: Founder NFT is not minted yet: " << marker.nft_id);
          return false;
        }
        // Only the owner's own unproven claim gives way to a proven purchase.
        std::string owner;
        if (db.get_tvk_nft_owner(marker.nft_id, owner) && !tvk_nft::is_legacy_founder_claim_of_owner(owner, marker))
        {
          MERROR("TVK consensus: Founder NFT is already owned: " << marker.nft_id);
          return false;
        }
        purchases.emplace_back(std::move(marker), entry.second);
      }
      return true;
    }

    bool check_awards(BlockchainDB &db, const block_txs &txs, network_type nettype, uint64_t height,
                      tvk_nft_awards &awards)
    {
      std::set<std::string> awarded;
      for (const auto &entry : txs)
      {
        const transaction &tx = *entry.first;
        if (!check_tvk_genesis_awards_in_tx(tx, nettype, height))
          return false;
        tvk_nft::award_marker marker;
        if (!get_tvk_genesis_award_from_tx_extra(tx, marker, height))
          continue;
        if (!verify_tvk_genesis_award(marker, nettype, height))
        {
          MERROR("TVK consensus: invalid Genesis NFT award marker in block");
          return false;
        }
        if (!awarded.insert(marker.nft_id).second)
        {
          MERROR("TVK consensus: duplicate Genesis NFT award in same block: " << marker.nft_id);
          return false;
        }
        std::string record;
        if (!db.get_tvk_nft_record(marker.nft_id, record))
        {
          MERROR("TVK consensus: Genesis NFT is not minted yet: " << marker.nft_id);
          return false;
        }
        // An award is final: unlike a Founder claim it is never superseded.
        std::string owner;
        if (db.get_tvk_nft_owner(marker.nft_id, owner))
        {
          MERROR("TVK consensus: Genesis NFT is already owned: " << marker.nft_id);
          return false;
        }
        awards.emplace_back(std::move(marker), entry.second);
      }
      return true;
    }
  }

  bool check_tvk_nft_markers_in_block(BlockchainDB &db, const block_txs &txs, network_type nettype, uint64_t height,
                                      tvk_nft_purchases &purchases, tvk_nft_awards &awards)
  {
    // Purchases and awards keep separate id sets: one id may be both bought
    // and awarded in a block, each judged by its own rules.
    return check_purchases(db, txs, nettype, height, purchases) && check_awards(db, txs, nettype, height, awards);
  }

  bool store_tvk_nft_ownership_for_block(BlockchainDB &db, uint64_t height, const crypto::hash &block_id,
                                         const tvk_nft_purchases &purchases, const tvk_nft_awards &awards)
  {
    store_tvk_nft_for_height(db, height, block_id, false);

    // The check found every one of these ids unowned or replaceable; a record
    // that is there now came in between, and the caller pops the block.
    for (const auto &purchase : purchases)
    {
      const tvk_nft::purchase_marker &marker = purchase.first;
      const std::string record = build_tvk_nft_purchase_owner_record(marker, purchase.second, height);
      if (!tvk_nft::write_founder_claim(db, marker, record))
      {
        MERROR("TVK NFT ownership record already existed unexpectedly for " << marker.nft_id);
        return false;
      }
      MINFO("TVK NFT PURCHASED: " << marker.nft_id << " owner " << marker.owner << " tx " << purchase.second
                                  << " at height " << height);
    }

    for (const auto &award : awards)
    {
      const tvk_nft::award_marker &marker = award.first;
      const std::string record = build_tvk_genesis_award_owner_record(marker, award.second, height);
      if (!db.store_tvk_nft_owner(marker.nft_id, record))
      {
        MERROR("TVK Genesis NFT ownership record already existed unexpectedly for " << marker.nft_id);
        return false;
      }
      MINFO("TVK GENESIS NFT AWARDED: " << marker.nft_id << " owner " << marker.winner << " tx " << award.second
                                        << " at height " << height);
    }
    return true;
  }
}
