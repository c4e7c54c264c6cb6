// Fee proofs, purchase markers and award markers come from the extra field of
// any relayed transaction. Any bytes must be refused cleanly; an accepted
// record must encode back to the bytes it was read from. The same input is also taken as
// a transaction blob and run through the Founder payment check.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "nft/awards.h"
#include "nft/fee_proof.h"
#include "nft/founder_claims.h"
#include "nft/founder_payment.h"
#include "nft/markers.h"
#include "nft/nft_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string bytes(reinterpret_cast<const char *>(data), size);

  cryptonote::tvk_fee_proof proof;
  if (cryptonote::parse_tvk_fee_proof(bytes, proof))
  {
    std::string again;
    if (!cryptonote::serialize_tvk_fee_proof(proof, again) || bytes.compare(0, again.size(), again) != 0)
      abort();
  }

  cryptonote::tvk_nft::purchase_marker marker;
  if (cryptonote::tvk_nft::parse_purchase_marker(bytes, marker))
  {
    std::string again;
    const bool fits = cryptonote::tvk_nft::serialize_purchase_marker(marker, again);
    if (!fits || bytes.compare(0, again.size(), again) != 0 || (marker.version == 2 && again != bytes))
      abort();
  }

  cryptonote::tvk_nft::award_marker award;
  if (cryptonote::tvk_nft::parse_award_marker(bytes, award))
  {
    // An award fills its input exactly, and the field's limit is the
    // writer's business, not the reader's.
    std::string again;
    const bool fits = cryptonote::tvk_nft::serialize_award_marker(award, again);
    if (again != bytes || fits != (bytes.size() <= cryptonote::tx_extra_tvk_genesis_award_max_count))
      abort();
    const std::string payload = cryptonote::tvk_nft::get_award_signing_payload(award, 3);
    const std::string head(cryptonote::tvk_nft::nft_award_domain, cryptonote::tvk_nft::nft_award_domain_size);
    if (payload.compare(0, head.size(), head) != 0 || payload[head.size()] != 3 ||
        payload.size() != head.size() + 1 + bytes.size() - award.signature.size())
      abort();
  }

  cryptonote::transaction tx;
  if (cryptonote::parse_and_validate_tx_from_blob(bytes, tx))
  {
    std::vector<cryptonote::tx_extra_field> fields;
    cryptonote::parse_tx_extra(tx.extra, fields);
    for (const cryptonote::tx_extra_field &f : fields)
    {
      const auto *purchase = boost::get<cryptonote::tx_extra_tvk_nft_purchase>(&f);
      cryptonote::tvk_nft::purchase_marker m;
      if (purchase && cryptonote::tvk_nft::parse_purchase_marker(purchase->marker, m))
        cryptonote::tvk_nft::verify_founder_payment(tx, m, cryptonote::MAINNET);
    }
    for (uint64_t height : {199999u, 200000u, 204999u, 205000u})
    {
      cryptonote::tvk_nft::check_founder_purchase_markers(tx, cryptonote::MAINNET, height);
      const bool awards = cryptonote::check_tvk_genesis_awards_in_tx(tx, cryptonote::MAINNET, height);
      if (height < 200000 && !awards)
        abort();
    }
  }
  return 0;
}
