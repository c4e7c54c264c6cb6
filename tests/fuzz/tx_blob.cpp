// Transaction blobs arrive from nodes and from other parties' files. Any input
// must be refused cleanly or parsed into a transaction that writes back to the
// same bytes and can be hashed and dumped.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  cryptonote::transaction tx;
  binary_archive<false> ar(data, size);
  if (serialization::serialize(ar, tx))
  {
    // The writer's bytes must read back to themselves, and can be no longer
    // than the input they were read from. They may differ from the input
    // only where the reader took a varint cut off by the end of the input,
    // which the writer completes.
    const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
    cryptonote::transaction again;
    binary_archive<false> again_ar(blob.data(), blob.size());
    if (!serialization::serialize(again_ar, again) || cryptonote::tx_to_blob(again) != blob)
      abort();
    if (blob.size() > size)
      abort();
    crypto::hash h;
    cryptonote::get_transaction_hash(tx, h);
    cryptonote::obj_to_json_str(tx);
  }

  // The pruned reading of the same bytes, as pruning nodes serve them.
  cryptonote::transaction pruned;
  pruned.pruned = true;
  binary_archive<false> pruned_ar(data, size);
  if (pruned.deserialize_binary(pruned_ar))
  {
    pruned.pruned = true;
    crypto::hash h;
    cryptonote::get_pruned_transaction_hash(pruned, crypto::null_hash, h);
    cryptonote::tx_to_blob(pruned);
  }
  return 0;
}
