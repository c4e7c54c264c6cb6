// A stored Founder claim is read back from the chain database, where a peer's
// block put it: its fields and its undo on a pop must cope with any text. The
// pop either leaves the claim as it was or replaces it by the claim that the
// text says it replaced, and never leaves a write transaction open.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "../unit/blockchain_db/memory_blockchain_db.h"
#include "hex.h"
#include "nft/founder_claims.h"
#include "span.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string claim(reinterpret_cast<const char *>(data), size);
  for (const char *key : {"owner", "purchase_tx", "purchase_version", "previous_claim", ""})
  {
    const std::string value = cryptonote::tvk_nft::get_record_field(claim, key);
    if (value.find(';') != std::string::npos || value.size() > claim.size())
      abort();
  }

  const std::string id = "FOUNDER_CROWN_001";
  db_test::memory_blockchain_db db;
  if (!db.store_tvk_nft_owner(id, claim))
    abort();
  // The pop of the purchase the claim names, so that the undo runs in full.
  const std::string tx = cryptonote::tvk_nft::get_record_field(claim, "purchase_tx");
  const bool restored = cryptonote::tvk_nft::restore_founder_claim_on_pop(db, id, tx);
  if (db.in_write_txn())
    abort();

  std::string now;
  const bool held = db.get_tvk_nft_owner(id, now);
  const std::string previous_hex = cryptonote::tvk_nft::get_record_field(claim, "previous_claim");
  std::string previous;
  const bool decodes = larch::from_hex::to_string(previous, larch::strspan<char>(previous_hex));
  if (!restored)
  {
    if (!held || now != claim || decodes)
      abort();
  }
  else if (previous_hex.empty() ? held : (!held || now != previous))
    abort();
  return 0;
}
