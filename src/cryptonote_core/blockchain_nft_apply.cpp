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

    // One transaction's purchase against the ids the block's earlier
    // transactions bought and the records stored so far. True with `found`
    // set when it carries a purchase the block may hold; false with the
    // refusal's line in `why`, empty for a refusal that logs none.
    bool check_one_purchase(BlockchainDB &db, const transaction &tx, network_type nettype, uint64_t height,
                            const std::set<std::string> &purchased, tvk_nft::purchase_marker &marker, bool &found,
                            std::string &why)
    {
      found = false;
      if (!tvk_nft::check_founder_purchase_markers(tx, nettype, height))
        return false;
      if (!get_tvk_nft_purchase_from_tx_extra(tx, marker))
        return true;
      if (!is_valid_tvk_founder_purchase(marker, nettype))
      {
        why = "TVK consensus: invalid Founder NFT purchase marker in block";
        return false;
      }
      if (purchased.count(marker.nft_id))
      {
        why = "TVK consensus: duplicate Founder NFT purchase in same block: " + marker.nft_id;
        return false;
      }
      std::string record;
      if (!db.get_tvk_nft_record(marker.nft_id, record))
      {
        why = "TVK consensus: Founder NFT is not minted yet: " + marker.nft_id;
        return false;
      }
      // Only the owner's own unproven claim gives way to a proven purchase.
      std::string owner;
      if (db.get_tvk_nft_owner(marker.nft_id, owner) && !tvk_nft::is_legacy_founder_claim_of_owner(owner, marker))
      {
        why = "TVK consensus: Founder NFT is already owned: " + marker.nft_id;
        return false;
      }
      found = true;
      return true;
    }

    // The same for one transaction's award.
    bool check_one_award(BlockchainDB &db, const transaction &tx, network_type nettype, uint64_t height,
                         const std::set<std::string> &awarded, tvk_nft::award_marker &marker, bool &found,
                         std::string &why)
    {
      found = false;
      if (!check_tvk_genesis_awards_in_tx(tx, nettype, height))
        return false;
      if (!get_tvk_genesis_award_from_tx_extra(tx, marker, height))
        return true;
      if (!verify_tvk_genesis_award(marker, nettype, height))
      {
        why = "TVK consensus: invalid Genesis NFT award marker in block";
        return false;
      }
      if (awarded.count(marker.nft_id))
      {
        why = "TVK consensus: duplicate Genesis NFT award in same block: " + marker.nft_id;
        return false;
      }
      std::string record;
      if (!db.get_tvk_nft_record(marker.nft_id, record))
      {
        why = "TVK consensus: Genesis NFT is not minted yet: " + marker.nft_id;
        return false;
      }
      // An award is final: unlike a Founder claim it is never superseded.
      std::string owner;
      if (db.get_tvk_nft_owner(marker.nft_id, owner))
      {
        why = "TVK consensus: Genesis NFT is already owned: " + marker.nft_id;
        return false;
      }
      found = true;
      return true;
    }

    bool refuse_block(const std::string &why)
    {
      if (!why.empty())
        MERROR(why);
      return false;
    }

    bool check_purchases(BlockchainDB &db, const block_txs &txs, network_type nettype, uint64_t height,
                         tvk_nft_purchases &purchases)
    {
      std::set<std::string> purchased;
      for (const auto &entry : txs)
      {
        tvk_nft::purchase_marker marker;
        bool found = false;
        std::string why;
        if (!check_one_purchase(db, *entry.first, nettype, height, purchased, marker, found, why))
          return refuse_block(why);
        if (!found)
          continue;
        purchased.insert(marker.nft_id);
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
        tvk_nft::award_marker marker;
        bool found = false;
        std::string why;
        if (!check_one_award(db, *entry.first, nettype, height, awarded, marker, found, why))
          return refuse_block(why);
        if (!found)
          continue;
        awarded.insert(marker.nft_id);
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

  bool check_tvk_nft_markers_of_next_tx(BlockchainDB &db, const transaction &tx, network_type nettype, uint64_t height,
                                        tvk_nft_block_ids &taken, std::string &why)
  {
    // A transaction's purchase and award each see only the earlier
    // transactions' ids of their own kind, so judging the block one
    // transaction at a time gives the verdict of all purchases, then all
    // awards. The ids are taken only once both pass: a refused transaction
    // stays out of the block and must not keep out another that holds its id.
    why.clear();
    tvk_nft::purchase_marker purchase;
    tvk_nft::award_marker award;
    bool bought = false, awarded = false;
    if (!check_one_purchase(db, tx, nettype, height, taken.purchased, purchase, bought, why) ||
        !check_one_award(db, tx, nettype, height, taken.awarded, award, awarded, why))
      return false;
    if (bought)
      taken.purchased.insert(purchase.nft_id);
    if (awarded)
      taken.awarded.insert(award.nft_id);
    return true;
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
