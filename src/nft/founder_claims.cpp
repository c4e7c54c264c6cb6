#include "nft/founder_claims.h"

#include <stdexcept>
#include <vector>

#include "blockchain_db/blockchain_db.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "hex.h"
#include "nft/catalogue.h"
#include "nft/founder_payment.h"
#include "nft/nft_config.h"
#include "span.h"

namespace cryptonote
{
  namespace
  {
    // Below this height peers took purchases without a payment proof; those
    // blocks stay valid as they were accepted.
    constexpr uint64_t proven_purchase_height = 205000;
  }

  std::string build_tvk_nft_purchase_owner_record(const tvk_nft::purchase_marker &marker, const crypto::hash &tx_hash,
                                                  uint64_t height)
  {
    std::string claim = "owner=" + marker.owner;
    claim += ";purchase_tx=" + larch::to_hex::string(larch::as_byte_span(tx_hash));
    claim += ";purchase_height=" + std::to_string(height);
    claim += ";price_tvk=500000;fee_tvk=1250;seller_receives_tvk=498750";
    claim += ";sales_wallet=";
    claim += tvk_nft::founder_sales_wallet_address;
    if (marker.version == 2)
      claim += ";purchase_version=2";
    return claim;
  }

  namespace tvk_nft
  {
    namespace
    {
      // Runs `change` in one write transaction of the store. The guard would
      // commit when an exception leaves it, so the exception aborts first:
      // a half-done change never reaches the store. A commit that fails
      // aborts too: the store keeps its handle to the ended transaction
      // until an abort releases it, and refuses every later writer.
      template <class F>
      bool in_write_transaction(BlockchainDB &db, F change)
      {
        db_wtxn_guard txn(db);
        bool result = false;
        try
        {
          result = change();
          txn.stop();
        }
        catch (...)
        {
          txn.abort();
          throw;
        }
        return result;
      }
    }

    std::string get_record_field(const std::string &record, const std::string &key)
    {
      // The first pair has no ";" of its own: searching ";" + record finds it
      // like every other pair, and never a key that only ends like this one.
      const std::string text = ";" + record;
      const std::string needle = ";" + key + "=";
      const size_t at = text.find(needle);
      if (at == std::string::npos)
        return {};
      const size_t begin = at + needle.size();
      const size_t end = text.find(';', begin);
      return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }

    bool is_legacy_founder_claim_of_owner(const std::string &claim, const purchase_marker &marker)
    {
      return marker.version == 2 && !get_record_field(claim, "purchase_tx").empty() &&
             get_record_field(claim, "purchase_version") != "2" && get_record_field(claim, "owner") == marker.owner;
    }

    bool check_founder_purchase_markers(const transaction &tx, network_type nettype, uint64_t height)
    {
      std::vector<tx_extra_field> fields;
      if (!parse_tx_extra(tx.extra, fields))
        return height < proven_purchase_height;

      bool proven = false;
      for (const tx_extra_field &field : fields)
      {
        const auto *purchase = boost::get<tx_extra_tvk_nft_purchase>(&field);
        if (!purchase)
          continue;
        if (height < proven_purchase_height && purchase->marker.size() <= tx_extra_tvk_nft_purchase_max_count_v1)
          continue;
        if (proven)
          return false;
        purchase_marker marker;
        if (!parse_purchase_marker(purchase->marker, marker))
          return false;
        if (!verify_founder_payment(tx, marker, nettype))
          return false;
        const std::vector<founder_row> &rows = get_founder_catalogue();
        bool minted = false;
        for (const founder_row &row : rows)
          minted = minted || (row.id == marker.nft_id && row.mint_height <= height);
        if (!minted)
          return false;
        proven = true;
      }
      return true;
    }

    bool write_founder_claim(BlockchainDB &db, const purchase_marker &marker, const std::string &claim)
    {
      const std::string &id = marker.nft_id;
      return in_write_transaction(db, [&] {
        std::string old_claim;
        const bool had_claim = db.get_tvk_nft_owner(id, old_claim);
        std::string new_claim = claim;
        if (had_claim)
        {
          // Only the owner's own unproven claim gives way, and the new claim
          // carries it so that a pop can put it back byte for byte.
          if (!is_legacy_founder_claim_of_owner(old_claim, marker))
            return false;
          new_claim += ";previous_claim=" + larch::to_hex::string(larch::strspan<uint8_t>(old_claim));
          if (!db.remove_tvk_nft_owner(id))
            return false;
        }
        if (db.store_tvk_nft_owner(id, new_claim))
          return true;
        if (had_claim && !db.store_tvk_nft_owner(id, old_claim))
          throw std::runtime_error("Cannot restore prior Founder claim after failed write");
        return false;
      });
    }

    bool restore_founder_claim_on_pop(BlockchainDB &db, const std::string &nft_id, const std::string &tx_hash_hex)
    {
      return in_write_transaction(db, [&] {
        std::string claim;
        if (!db.get_tvk_nft_owner(nft_id, claim) || get_record_field(claim, "purchase_tx") != tx_hash_hex)
          return true;
        const std::string previous_hex = get_record_field(claim, "previous_claim");
        std::string previous;
        if (!previous_hex.empty() && !larch::from_hex::to_string(previous, larch::strspan<char>(previous_hex)))
          return false;
        if (!db.remove_tvk_nft_owner(nft_id))
          return false;
        if (!previous_hex.empty() && !db.store_tvk_nft_owner(nft_id, previous))
          throw std::runtime_error("Cannot restore prior Founder claim after reorg");
        return true;
      });
    }

    std::string annotate_legacy_founder_claim(const std::string &claim, bool payment_verified)
    {
      const std::string purchase_tx = get_record_field(claim, "purchase_tx");
      if (purchase_tx.empty())
        return claim;
      if (payment_verified)
        return claim + ";payment_status=VERIFIED;paid_founder=true";
      return "owner=UNVERIFIED;claimed_owner=" + get_record_field(claim, "owner") + ";legacy_purchase_tx=" +
             purchase_tx + ";payment_status=UNVERIFIED;paid_founder=false;requires_payment_reconciliation=true";
    }
  }
}
