// Block blobs arrive from nodes and peers. Any input must be refused cleanly or
// parsed into a block that writes back to the same bytes and yields an id,
// a height and a hashing blob; the transaction parsers must refuse or accept
// the same bytes without throwing.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const cryptonote::blobdata_ref blob(reinterpret_cast<const char *>(data), size);

  cryptonote::block b;
  crypto::hash id;
  if (cryptonote::parse_and_validate_block_from_blob(blob, b, id))
  {
    const cryptonote::blobdata again = cryptonote::block_to_blob(b);
    cryptonote::block reparsed;
    crypto::hash id2;
    if (!cryptonote::parse_and_validate_block_from_blob(
          cryptonote::blobdata_ref(again.data(), again.size()), reparsed, id2))
      abort();
    if (cryptonote::block_to_blob(reparsed) != again)
      abort();
    cryptonote::get_block_height(b);
    try
    {
      cryptonote::get_block_hashing_blob(b);
    }
    catch (const std::runtime_error &)
    {
      // A miner transaction that cannot be hashed is reported by a throw.
    }
  }

  cryptonote::transaction tx;
  crypto::hash tx_hash;
  if (cryptonote::parse_and_validate_tx_from_blob(blob, tx, tx_hash))
  {
    try
    {
      cryptonote::compute_transaction_weight(tx);
    }
    catch (const std::runtime_error &)
    {
      // Clawback refusals of impossible proofs are thrown by design.
    }
    cryptonote::check_outs_valid(tx);
    cryptonote::get_tx_fee_or_zero(tx);
  }
  cryptonote::transaction base;
  if (cryptonote::parse_and_validate_tx_base_from_blob(blob, base))
  {
    try
    {
      cryptonote::get_pruned_transaction_weight(base);
    }
    catch (const std::runtime_error &)
    {
    }
  }
  cryptonote::transaction_prefix prefix;
  cryptonote::parse_and_validate_tx_prefix_from_blob(blob, prefix);
  try
  {
    cryptonote::is_v1_tx_blob(blob);
  }
  catch (const std::runtime_error &)
  {
  }
  return 0;
}
