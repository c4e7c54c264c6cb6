// The NFT markers of a block come from the extra fields of a peer's
// transactions. Any extras, at any of the heights where the rules change,
// must get a verdict; the lists hold each id once and only ids that the
// store had minted and left unowned, or held in a claim the purchase may
// replace; and what the check accepted the application writes in full.
//
// Input: one byte choosing the height, then extras separated by 0xFF 0xFF.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "../unit/blockchain_db/memory_blockchain_db.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_core/blockchain_markers.h"
#include "nft/awards.h"
#include "nft/founder_claims.h"
#include "quiet_logs.h"

namespace
{
  const uint64_t heights[] = {1, 100000, 150000, 199999, 200000, 204999, 205000, 225000, 300000, 1000000};

  // Minted: the Crown and Elite I, Genesis 1 and 2; Elite I held through an
  // unproven claim and Genesis 2 through an award.
  void fill(db_test::memory_blockchain_db &db)
  {
    const crypto::hash mint{};
    for (uint64_t h : {100000, 200000, 100001, 100002})
      cryptonote::store_tvk_nft_for_height(db, h, mint, true);
    db.store_tvk_nft_owner("FOUNDER_ELITE_001", "owner=PaliceAddress;purchase_tx=" + std::string(64, 'a') +
                                                   ";purchase_height=150000");
    db.store_tvk_nft_owner("GENESIS_0002", "owner=PcarolAddress;award_tx=" + std::string(64, 'c') +
                                              ";award_height=150000");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz::build_logs_but_write_none({"blockchain", "default"}), true);
  (void)quiet;
  if (size == 0)
    return 0;
  const uint64_t height = heights[data[0] % (sizeof(heights) / sizeof(heights[0]))];
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);

  std::vector<cryptonote::transaction> txs;
  for (size_t pos = 0; txs.size() < 8;)
  {
    const size_t end = rest.find("\xFF\xFF", pos);
    cryptonote::transaction tx;
    tx.version = 1;
    const std::string extra = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    tx.extra.assign(extra.begin(), extra.end());
    txs.push_back(tx);
    if (end == std::string::npos)
      break;
    pos = end + 2;
  }

  db_test::memory_blockchain_db db;
  fill(db);
  std::vector<std::pair<const cryptonote::transaction *, crypto::hash>> block_txs;
  for (size_t i = 0; i < txs.size(); ++i)
  {
    crypto::hash id{};
    id.data[0] = static_cast<char>(i + 1);
    block_txs.emplace_back(&txs[i], id);
  }
  cryptonote::tvk_nft_purchases purchases;
  cryptonote::tvk_nft_awards awards;
  const bool ok =
    cryptonote::check_tvk_nft_markers_in_block(db, block_txs, cryptonote::MAINNET, height, purchases, awards);

  std::set<std::string> bought, awarded;
  for (const auto &p : purchases)
  {
    std::string record, owner;
    if (!bought.insert(p.first.nft_id).second || !db.get_tvk_nft_record(p.first.nft_id, record))
      abort();
    if (db.get_tvk_nft_owner(p.first.nft_id, owner) && !cryptonote::tvk_nft::is_legacy_founder_claim_of_owner(owner, p.first))
      abort();
  }
  for (const auto &a : awards)
  {
    std::string record, owner;
    if (!awarded.insert(a.first.nft_id).second || !db.get_tvk_nft_record(a.first.nft_id, record) ||
        db.get_tvk_nft_owner(a.first.nft_id, owner))
      abort();
  }
  if (!ok)
    return 0;
  if (!cryptonote::store_tvk_nft_ownership_for_block(db, height, crypto::hash{}, purchases, awards) || db.in_write_txn())
    abort();
  for (const auto &p : purchases)
  {
    std::string owner;
    if (!db.get_tvk_nft_owner(p.first.nft_id, owner) ||
        cryptonote::tvk_nft::get_record_field(owner, "owner") != p.first.owner)
      abort();
  }
  return 0;
}
