/*
 * Serializes transactions and computes their hashes and ids. An id request goes to the
 * transaction's cache first; on a miss the transaction is serialized, hashed according to its
 * version and the result stored back in its mutable fields. Pruned transactions need a separate
 * route, which takes the hash of the removed part from the caller and fills the same cache. Code
 * that edits a transaction must therefore clear its valid flags before asking again. Atomic
 * counters record hits and computations.
 */
#include "cryptonote_basic/cryptonote_format_utils.h"

#include <stdexcept>

#include "device/device.hpp"
#include "misc_log_ex.h"
#include "serialization/json_archive.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  // The two transaction counters also include requests for prunable hashes, so they do not count
  // ids alone.
  std::atomic<uint64_t> tx_hash_computations{0};
  std::atomic<uint64_t> tx_hash_cache_hits{0};
  std::atomic<uint64_t> block_hash_computations{0};
  std::atomic<uint64_t> block_hash_cache_hits{0};

  void get_hash_stats(uint64_t &tx_hashes_calculated, uint64_t &tx_hashes_cached, uint64_t &block_hashes_calculated,
                      uint64_t &block_hashes_cached)
  {
    // Four separate loads, so the figures may not belong to the same instant while other threads
    // are hashing.
    tx_hashes_calculated = tx_hash_computations;
    tx_hashes_cached = tx_hash_cache_hits;
    block_hashes_calculated = block_hash_computations;
    block_hashes_cached = block_hash_cache_hits;
  }

  blobdata tx_to_blob(const transaction &tx)
  {
    return t_serializable_object_to_blob(tx);
  }

  bool tx_to_blob(const transaction &tx, blobdata &blob)
  {
    return t_serializable_object_to_blob(tx, blob);
  }

  std::string obj_to_json_str(const transaction &tx)
  {
    std::ostringstream ss;
    json_archive<true> ar(ss, true);
    // The cast is needed because one serialize routine serves both reading and writing and so
    // takes a non-const object.
    if (!serialization::serialize(ar, const_cast<transaction &>(tx)) || !ss.good())
    {
      MCERROR("net.http", "obj_to_json_str failed: serialization::serialize returned false");
      // Callers recognise failure by the empty string; no exception is raised here.
      return std::string();
    }
    return ss.str();
  }

  crypto::hash get_blob_hash(const blobdata &blob)
  {
    return crypto::cn_fast_hash(blob.data(), blob.size());
  }

  crypto::hash get_blob_hash(const blobdata_ref &blob)
  {
    return crypto::cn_fast_hash(blob.data(), blob.size());
  }

  void get_blob_hash(const blobdata &blob, crypto::hash &res)
  {
    crypto::cn_fast_hash(blob.data(), blob.size(), res);
  }

  void get_blob_hash(const blobdata_ref &blob, crypto::hash &res)
  {
    crypto::cn_fast_hash(blob.data(), blob.size(), res);
  }

  // The prefix is hashed as the writer produced it; a prefix with an invalid
  // version therefore hashes its version varint alone.
  void calculate_transaction_prefix_hash(const transaction_prefix &tx, crypto::hash &h)
  {
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    const_cast<transaction_prefix &>(tx).serialize_binary(ar);
    const std::string blob = ss.str();
    crypto::cn_fast_hash(blob.data(), blob.size(), h);
  }

  crypto::hash get_transaction_prefix_hash(const transaction_prefix &tx)
  {
    crypto::hash h;
    calculate_transaction_prefix_hash(tx, h);
    return h;
  }

  void get_transaction_prefix_hash(const transaction_prefix &tx, crypto::hash &h, hw::device &hwdev)
  {
    hwdev.get_transaction_prefix_hash(tx, h);
  }

  // From all zeros, so that a device that writes nothing yields no stale bytes.
  crypto::hash get_transaction_prefix_hash(const transaction_prefix &tx, hw::device &hwdev)
  {
    crypto::hash h = crypto::null_hash;
    get_transaction_prefix_hash(tx, h, hwdev);
    return h;
  }

  namespace
  {
    // Ring size less one, read from the first input alone: 16 key offsets give 15. It is 0 without
    // inputs or when the first input is not a txin_to_key, as in a miner transaction.
    uint64_t ring_mixin(const transaction_prefix &tx)
    {
      if (tx.vin.empty())
        return 0;
      const txin_to_key *key_in = boost::get<txin_to_key>(&tx.vin[0]);
      return key_in ? static_cast<uint64_t>(key_in->key_offsets.size()) - 1 : 0;
    }
  }

  // Hashes the tail of a given blob when the split point is known, and otherwise serializes the
  // prunable part afresh. A given blob must be the full serialization of `t`, or the two routes
  // would disagree. Version 1 has no such hash and returns false.
  bool calculate_transaction_prunable_hash(const transaction &t, const blobdata_ref *blob, crypto::hash &res)
  {
    if (t.version == 1)
      return false;
    const uint32_t unprunable_size = t.unprunable_size;
    // An unprunable_size of 0 means the split point is not known, so the blob cannot be cut and is
    // ignored.
    if (blob && unprunable_size != 0)
    {
      // Without this the unsigned subtraction below would wrap and the hash would read past the
      // blob. With 2000 bytes of which 500 are unprunable, the last 1500 are hashed.
      if (blob->size() < unprunable_size)
      {
        MERROR("Inconsistent transaction unprunable and blob sizes");
        return false;
      }
      crypto::cn_fast_hash(blob->data() + unprunable_size, blob->size() - unprunable_size, res);
      return true;
    }
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    rct::rctSigPrunable &prunable = const_cast<rct::rctSigPrunable &>(t.rct_signatures.p);
    if (!prunable.serialize_rctsig_prunable(ar, t.rct_signatures.type, t.vin.size(), t.vout.size(), ring_mixin(t)) ||
        !ar.good())
    {
      MERROR("Failed to serialize rct signatures prunable");
      return false;
    }
    const std::string bytes = ss.str();
    crypto::cn_fast_hash(bytes.data(), bytes.size(), res);
    return true;
  }

  // Version 2 ids hash three hashes (prefix, RingCT base, prunable part), so a
  // node that keeps only the pruned form can still state the full id.
  bool calculate_transaction_hash(const transaction &t, crypto::hash &res, size_t *blob_size)
  {
    // The id covers the removed data too, so it must come from get_pruned_transaction_hash
    // instead.
    if (t.pruned)
    {
      MERROR("Cannot calculate the hash of a pruned transaction");
      return false;
    }

    // Version 1 hashes the whole blob in one go, signatures included, which is why no pruned form
    // of it can state its id.
    if (t.version == 1)
    {
      blobdata blob;
      t_serializable_object_to_blob(t, blob);
      crypto::cn_fast_hash(blob.data(), blob.size(), res);
      if (blob_size)
        *blob_size = blob.size();
      return true;
    }

    // The order prefix, base, prunable is part of the id and must match
    // get_pruned_transaction_hash.
    crypto::hash hashes[3];
    calculate_transaction_prefix_hash(t, hashes[0]);

    blobdata blob;
    t_serializable_object_to_blob(t, blob);
    // Both sizes are offsets into the blob just written. With a prefix of 300 and an unprunable
    // size of 450, bytes 300 to 449 are the RingCT base.
    const uint32_t prefix_size = t.prefix_size;
    const uint32_t unprunable_size = t.unprunable_size;
    // Guards the subtraction and the read that follow: a smaller unprunable size would wrap, and a
    // short blob would be overrun.
    if (unprunable_size < prefix_size || blob.size() < unprunable_size)
    {
      MERROR("Inconsistent transaction prefix, unprunable and blob sizes");
      return false;
    }
    crypto::cn_fast_hash(blob.data() + prefix_size, unprunable_size - prefix_size, hashes[1]);

    // This type carries no prunable data, so a zero hash fills the third place and the id still
    // covers 96 bytes.
    if (t.rct_signatures.type == rct::rct_type_null)
      hashes[2] = crypto::null_hash;
    else
    {
      const blobdata_ref ref(blob);
      if (!calculate_transaction_prunable_hash(t, &ref, hashes[2]))
      {
        MERROR("Failed to get tx prunable hash");
        return false;
      }
    }

    crypto::cn_fast_hash(hashes, sizeof(hashes), res);
    if (blob_size)
    {
      // A size cached earlier wins over the one just measured.
      if (!t.blob_size_valid)
      {
        t.blob_size = blob.size();
        t.blob_size_valid = true;
      }
      *blob_size = t.blob_size;
    }
    return true;
  }

  // Answers from the cache when it can. On a miss the id is stored for the next caller, while a
  // failure leaves the cache unset and still counts as a computation.
  bool get_transaction_hash(const transaction &t, crypto::hash &res, size_t *blob_size)
  {
    if (t.hash_valid)
    {
      res = t.hash;
      if (blob_size)
      {
        // The id may have been cached without a size, by a call that did not ask for one or by
        // get_pruned_transaction_hash, so the size is measured now.
        if (!t.blob_size_valid)
        {
          t.blob_size = t_serializable_object_to_blob(t).size();
          t.blob_size_valid = true;
        }
        *blob_size = t.blob_size;
      }
      ++tx_hash_cache_hits;
      return true;
    }
    ++tx_hash_computations;
    size_t measured = 0;
    const bool r = calculate_transaction_hash(t, res, blob_size ? &measured : nullptr);
    if (!r)
      return false;
    t.hash = res;
    t.hash_valid = true;
    if (blob_size)
    {
      t.blob_size = measured;
      t.blob_size_valid = true;
      *blob_size = measured;
    }
    return true;
  }

  bool get_transaction_hash(const transaction &t, crypto::hash &res, size_t &blob_size)
  {
    return get_transaction_hash(t, res, &blob_size);
  }

  bool get_transaction_hash(const transaction &t, crypto::hash &res)
  {
    return get_transaction_hash(t, res, nullptr);
  }

  // For callers with no way to handle failure: throws where the other overloads return false.
  crypto::hash get_transaction_hash(const transaction &t)
  {
    crypto::hash h;
    if (!get_transaction_hash(t, h, nullptr))
    {
      MERROR("Failed to calculate transaction hash");
      throw std::runtime_error("Failed to calculate transaction hash");
    }
    return h;
  }

  // Once the hash is cached, `blob` is not looked at. Throws if the hash cannot be computed, as
  // for version 1.
  crypto::hash get_transaction_prunable_hash(const transaction &t, const blobdata_ref *blob)
  {
    if (t.prunable_hash_valid)
    {
      ++tx_hash_cache_hits;
      return t.prunable_hash;
    }
    ++tx_hash_computations;
    crypto::hash h;
    if (!calculate_transaction_prunable_hash(t, blob, h))
    {
      MERROR("Failed to calculate tx prunable hash");
      throw std::runtime_error("Failed to calculate tx prunable hash");
    }
    t.prunable_hash = h;
    t.prunable_hash_valid = true;
    return h;
  }

  // Rebuilds the version 2 id from the parts still present plus the caller's hash of the removed
  // part. That hash must belong to this transaction, since nothing here can compare it with the
  // missing data.
  bool get_pruned_transaction_hash(const transaction &t, const crypto::hash &pruned_data_hash, crypto::hash &res)
  {
    if (t.version == 1)
    {
      MERROR("Hash for pruned v1 tx cannot be calculated");
      return false;
    }
    crypto::hash hashes[3];
    calculate_transaction_prefix_hash(t, hashes[0]);

    std::ostringstream ss;
    binary_archive<true> ar(ss);
    rct::rctSigBase &base = const_cast<rct::rctSig &>(t.rct_signatures);
    if (!base.serialize_rctsig_base(ar, t.vin.size(), t.vout.size()) || !ar.good())
    {
      MERROR("Failed to serialize rct signatures base");
      return false;
    }
    const std::string bytes = ss.str();
    crypto::cn_fast_hash(bytes.data(), bytes.size(), hashes[1]);
    // For the null type the caller's hash is ignored, matching the zero hash in
    // calculate_transaction_hash.
    hashes[2] = t.rct_signatures.type == rct::rct_type_null ? crypto::null_hash : pruned_data_hash;

    crypto::cn_fast_hash(hashes, sizeof(hashes), res);
    // Caching the id lets get_transaction_hash succeed for a pruned transaction afterwards,
    // because it looks at the cache before trying to compute.
    t.hash = res;
    t.hash_valid = true;
    return true;
  }

  // Serializes the transaction once to measure it; later calls return the stored size until
  // blob_size_valid is cleared.
  uint64_t get_transaction_blob_size(const transaction &tx)
  {
    if (!tx.blob_size_valid)
    {
      tx.blob_size = t_serializable_object_to_blob(tx).size();
      tx.blob_size_valid = true;
    }
    if (!tx.blob_size_valid)
    {
      MERROR("BUG: blob size valid not set");
      throw std::runtime_error("BUG: blob size valid not set");
    }
    return tx.blob_size;
  }

  std::string type_name_of(const std::type_info &type)
  {
    const char *name = type.name();
    // Drops a leading asterisk, which some compilers put before the names of types local to one
    // source file: "*3Foo" becomes "3Foo". The name is not demangled.
    return name[0] == '*' ? name + 1 : name;
  }
}
