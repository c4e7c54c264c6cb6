/*
 * Turns blocks and transactions into bytes and ids, and outside bytes back into objects. A block
 * id hashes the hashing blob with its length in front; that blob joins the header bytes, the tree
 * root over the transaction hashes and the transaction count. One block is exempt and gets a
 * recorded id, chosen by the hash of its whole blob. The transaction parsers check the size first,
 * then read through a binary archive; those that yield a transaction expand it next and clear its
 * caches last. get_block_hash keeps its result inside the block, so code that changes a hashed
 * block must invalidate it.
 */
#include "cryptonote_basic/block_utils.h"

#include <string.h>

#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "common/varint.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "serialization/binary_archive.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    // The block exempt from the id rule is recognised by the hash of its
    // complete blob. Blocks that cannot be it (a well-formed miner transaction
    // at another height) skip the check.
    bool may_be_exceptional_block(const block &b)
    {
      // A malformed miner transaction gives no height to rule the block out, so the full check
      // runs.
      if (b.miner_tx.vin.size() != 1)
        return true;
      const txin_gen *gen = boost::get<txin_gen>(&b.miner_tx.vin[0]);
      return !gen || gen->height == config::exceptional_block_height;
    }

    bool tx_blob_too_big(const blobdata_ref &blob, bool check_size)
    {
      // A blob of exactly max_tx_size passes; with check_size false no limit applies.
      if (check_size && blob.size() > config::max_tx_size)
      {
        MERROR("Tx blob too big");
        return true;
      }
      return false;
    }
  }

  bool block_to_blob(const block &b, blobdata &blob)
  {
    return t_serializable_object_to_blob(b, blob);
  }

  blobdata block_to_blob(const block &b)
  {
    blobdata blob;
    block_to_blob(b, blob);
    return blob;
  }

  // The order of the hashes decides the root, so callers must keep the block's own order.
  void get_tx_tree_hash(const std::vector<crypto::hash> &tx_hashes, crypto::hash &h)
  {
    crypto::tree_hash(tx_hashes.data(), tx_hashes.size(), h);
  }

  crypto::hash get_tx_tree_hash(const std::vector<crypto::hash> &tx_hashes)
  {
    crypto::hash h = crypto::null_hash;
    get_tx_tree_hash(tx_hashes, h);
    return h;
  }

  crypto::hash get_tx_tree_hash(const block &b)
  {
    std::vector<crypto::hash> hashes;
    // One extra place for the miner transaction, which is not listed in tx_hashes but is the first
    // leaf. It also keeps the list from being empty, as the tree hash needs at least one entry.
    hashes.reserve(b.tx_hashes.size() + 1);
    crypto::hash miner_hash;
    size_t blob_size = 0;
    if (!get_transaction_hash(b.miner_tx, miner_hash, &blob_size))
    {
      MERROR("Failed to calculate transaction hash");
      throw std::runtime_error("Failed to calculate transaction hash");
    }
    hashes.push_back(miner_hash);
    hashes.insert(hashes.end(), b.tx_hashes.begin(), b.tx_hashes.end());
    return get_tx_tree_hash(hashes);
  }

  blobdata get_block_hashing_blob(const block &b)
  {
    // The cast selects the header's own serialization, which leaves the miner transaction and the
    // hash list out; the root stands in for them.
    blobdata blob = t_serializable_object_to_blob(static_cast<const block_header &>(b));
    const crypto::hash root = get_tx_tree_hash(b);
    blob.append(reinterpret_cast<const char *>(root.data), sizeof(root.data));
    // The count includes the miner transaction: a block listing 3 hashes appends the varint 4.
    blob.append(tools::get_varint_data(b.tx_hashes.size() + 1));
    return blob;
  }

  bool calculate_block_hash(const block &b, crypto::hash &res, const blobdata_ref *blob)
  {
    const blobdata hashing_blob = get_block_hashing_blob(b);
    // The length prefix is part of the id: a hashing blob of 76 bytes is hashed as the byte 76
    // followed by the blob. Hashing the bare blob would give a different id.
    const blobdata framed = tools::get_varint_data(hashing_blob.size()) + hashing_blob;
    crypto::cn_fast_hash(framed.data(), framed.size(), res);

    if (!may_be_exceptional_block(b))
      return true;

    // Declared outside the branch because the view in `full` only borrows these bytes and is read
    // after the branch ends.
    blobdata written;
    blobdata_ref full;
    if (blob)
      full = *blob;
    else
    {
      written = block_to_blob(b);
      full = blobdata_ref(written.data(), written.size());
    }
    const crypto::hash blob_hash = crypto::cn_fast_hash(full.data(), full.size());
    const std::string blob_hash_hex =
      larch::to_hex::string(larch::span<const std::uint8_t>(blob_hash.data, sizeof(blob_hash.data)));
    crypto::hash recorded_id;
    parse_hash256(config::exceptional_block_id, recorded_id);
    // The computed hash is replaced by the recorded id, so this block is known by an id its
    // contents do not hash to.
    if (blob_hash_hex == config::exceptional_block_blob_hash)
    {
      res = recorded_id;
      return true;
    }
    // Another block claiming the exempt id would take its place in the chain.
    if (res == recorded_id)
    {
      MERROR("Block with block id for 202612 but incorrect block blob hash found!");
      res = crypto::null_hash;
      return false;
    }
    return true;
  }

  bool get_block_hash(const block &b, crypto::hash &res)
  {
    // The cached id is returned without comparing it to the fields.
    if (b.hash_valid)
    {
      res = b.hash;
      ++block_hash_cache_hits;
      return true;
    }
    ++block_hash_computations;
    const bool r = calculate_block_hash(b, res);
    // A refused id is not cached: the caller gets false with a null hash, and the next call
    // computes again.
    if (r)
    {
      b.hash = res;
      b.hash_valid = true;
    }
    return r;
  }

  // Drops the status, so a refused block shows up as the null hash. An exception from the tree
  // root still passes through to the caller.
  crypto::hash get_block_hash_value(const block &b)
  {
    crypto::hash h = crypto::null_hash;
    get_block_hash(b, h);
    return h;
  }

  // A result of 0 is ambiguous: it is the answer for a malformed miner transaction and also for a
  // generator input that holds height 0.
  uint64_t get_block_height(const block &b)
  {
    if (b.miner_tx.vin.size() != 1)
    {
      MERROR("wrong miner tx in block: " << get_block_hash_value(b) << ", b.miner_tx.vin.size() != 1");
      return 0;
    }
    const txin_gen *gen = boost::get<txin_gen>(&b.miner_tx.vin[0]);
    if (!gen)
    {
      MERROR("wrong variant type: " << type_name_of(b.miner_tx.vin[0].type()) << ", expected "
                                    << type_name_of(typeid(txin_gen)));
      return 0;
    }
    return gen->height;
  }

  bool parse_and_validate_tx_from_blob(const blobdata_ref &tx_blob, transaction &tx, bool check_size)
  {
    if (tx_blob_too_big(tx_blob, check_size))
      return false;
    binary_archive<false> ar(tx_blob.data(), tx_blob.size());
    if (!serialization::serialize(ar, tx))
    {
      MERROR("Failed to parse transaction from blob");
      return false;
    }
    if (!expand_transaction_1(tx, false))
    {
      MERROR("Failed to expand transaction data");
      return false;
    }
    // Must come before the size is stored, since it also clears blob_size_valid. The size is then
    // known from the input, with no need to write the transaction again.
    tx.invalidate_hashes();
    tx.blob_size = tx_blob.size();
    tx.blob_size_valid = true;
    return true;
  }

  bool parse_and_validate_tx_from_blob(const blobdata_ref &tx_blob, transaction &tx, crypto::hash &tx_hash,
                                       bool check_size)
  {
    if (!parse_and_validate_tx_from_blob(tx_blob, tx, check_size))
      return false;
    // A hashing failure also returns false, although `tx` is already filled by then.
    return get_transaction_hash(tx, tx_hash);
  }

  bool parse_and_validate_tx_from_blob(const blobdata_ref &tx_blob, transaction &tx, crypto::hash &tx_hash,
                                       crypto::hash &tx_prefix_hash, bool check_size)
  {
    if (!parse_and_validate_tx_from_blob(tx_blob, tx, tx_hash, check_size))
      return false;
    calculate_transaction_prefix_hash(tx, tx_prefix_hash);
    return true;
  }

  bool parse_and_validate_tx_base_from_blob(const blobdata_ref &tx_blob, transaction &tx, bool check_size,
                                            bool fail_on_trailing_data)
  {
    if (tx_blob_too_big(tx_blob, check_size))
      return false;
    binary_archive<false> ar(tx_blob.data(), tx_blob.size());
    // The cast reads the prefix alone; transaction's own reader would go on to the signatures.
    bool r = static_cast<transaction_prefix &>(tx).deserialize_binary(ar) && ar.good();
    // Version 1 has nothing after the prefix in its pruned form, and a transaction without inputs
    // carries no RingCT data.
    if (r && tx.version == 2 && !tx.vin.empty())
      r = tx.rct_signatures.serialize_rctsig_base(ar, tx.vin.size(), tx.vout.size()) && ar.good();
    if (!r)
    {
      MERROR("Failed to parse transaction from blob");
      return false;
    }
    // Signatures left from an earlier content of the object would not match
    // these inputs, and the pruned writer refuses a list of the wrong length.
    tx.signatures.clear();
    tx.pruned = true;
    // A full blob still has its signature data unread here, so this is what tells it from a pruned
    // one.
    if (fail_on_trailing_data && !ar.eof())
    {
      MERROR("Unexpected trailing data after transaction base");
      return false;
    }
    if (!expand_transaction_1(tx, true))
    {
      MERROR("Failed to expand transaction data");
      return false;
    }
    // Unlike the full parser, no blob size is cached: the input may be a full blob, longer than
    // the pruned form held in `tx`.
    tx.invalidate_hashes();
    return true;
  }

  bool parse_and_validate_tx_prefix_from_blob(const blobdata_ref &tx_blob, transaction_prefix &tx, bool check_size)
  {
    if (tx_blob_too_big(tx_blob, check_size))
      return false;
    binary_archive<false> ar(tx_blob.data(), tx_blob.size());
    // Bytes after the prefix are not checked, so the blob of a whole transaction is accepted too.
    if (!tx.deserialize_binary(ar) || !ar.good())
    {
      MERROR("Failed to parse transaction prefix from blob");
      return false;
    }
    return true;
  }

  bool parse_and_validate_block_from_blob(const blobdata_ref &b_blob, block &b, crypto::hash *block_hash)
  {
    // Cleared before reading, so that a failed parse cannot leave the id of an earlier content
    // marked valid.
    b.invalidate_hashes();
    binary_archive<false> ar(b_blob.data(), b_blob.size());
    if (!serialization::serialize(ar, b))
    {
      MERROR("Failed to parse block from blob");
      return false;
    }
    b.invalidate_hashes();
    // The miner transaction has caches of its own, and its hash feeds the tree root computed
    // below.
    b.miner_tx.invalidate_hashes();
    if (block_hash)
    {
      // In the one failure of calculate_block_hash the zero id is stored and
      // marked valid; the parse itself still succeeds. A miner transaction
      // that cannot be hashed makes the id throw: outside bytes must be
      // refused, not thrown at the caller.
      try
      {
        calculate_block_hash(b, *block_hash, &b_blob);
      }
      catch (const std::exception &)
      {
        MERROR("Failed to parse block from blob");
        return false;
      }
      ++block_hash_computations;
      b.hash = *block_hash;
      b.hash_valid = true;
    }
    return true;
  }

  bool parse_and_validate_block_from_blob(const blobdata_ref &b_blob, block &b)
  {
    // Without a hash pointer no id is computed; get_block_hash does that on first request.
    return parse_and_validate_block_from_blob(b_blob, b, nullptr);
  }

  bool parse_and_validate_block_from_blob(const blobdata_ref &b_blob, block &b, crypto::hash &block_hash)
  {
    return parse_and_validate_block_from_blob(b_blob, b, &block_hash);
  }

  bool is_v1_tx_blob(const blobdata_ref &tx_blob)
  {
    binary_archive<false> ar(tx_blob.data(), tx_blob.size());
    uint64_t version = 0;
    // Reads just the leading varint, so the rest of the blob may be malformed without being
    // noticed here.
    ar.serialize_varint(version);
    if (!ar.good())
      throw std::runtime_error("Internal error getting transaction version");
    // Version 0 also answers true, although the prefix reader refuses it.
    return version <= 1;
  }
}
