/*
 * Reads and writes transactions in binary form and writes them as JSON. The prefix fields share
 * one template across the archives, and its reading side adds limits on inputs, ring members and
 * outputs. What follows the prefix depends on the version: plain signatures for version 1, a
 * RingCT base and a prunable part for version 2. Signature counts are not stored but derived from
 * the inputs, so the prefix has to come first, and writers refuse lists that do not fit it. Binary
 * reads and writes also record where the prefix and the unprunable part end.
 */
#include "cryptonote_basic/cryptonote_basic.h"

#include <algorithm>

namespace cryptonote
{
  namespace
  {
    // One signature per ring member: a key input with 11 offsets needs 11, and an input of another
    // type needs none.
    size_t expected_signature_count(const txin_v &in)
    {
      const txin_to_key *key_in = boost::get<txin_to_key>(&in);
      return key_in ? key_in->key_offsets.size() : 0;
    }

    bool is_generator_only(const std::vector<txin_v> &vin)
    {
      return vin.size() == 1 && boost::get<txin_gen>(&vin[0]) != nullptr;
    }

    bool is_coinbase_or_empty(const std::vector<txin_v> &vin)
    {
      return vin.empty() || is_generator_only(vin);
    }

    // Computed in unsigned arithmetic on purpose: an empty ring yields the
    // all-ones value, which the RingCT reader refuses.
    uint64_t ring_mixin(const std::vector<txin_v> &vin)
    {
      // Just the first input is looked at. A ring of 16 members gives 15; no inputs, or a first
      // input that is not a key input, gives 0.
      if (vin.empty())
        return 0;
      const txin_to_key *key_in = boost::get<txin_to_key>(&vin[0]);
      return key_in ? static_cast<uint64_t>(key_in->key_offsets.size()) - 1 : 0;
    }

    // The input list has rules beyond the container form: a generator input
    // only as the sole input, otherwise key inputs only, and a bound on the
    // total ring size, so that a blob cannot make a verifier check millions of
    // ring members. Counts are bounded by the input left before reserving.
    bool read_inputs(binary_archive<false> &ar, std::vector<txin_v> &vin)
    {
      ar.tag("vin");
      size_t count = 0;
      ar.begin_array(count);
      if (!ar.good())
        return false;
      vin.clear();
      const size_t left = ar.remaining_bytes();
      // An input takes at least one byte, so a count above the bytes left cannot be genuine. A
      // count of 1000 with 50 bytes left is refused before anything is allocated.
      if (count > std::min(max_tx_inputs, left))
      {
        ar.set_fail();
        return false;
      }
      // A starting guess of four inputs per 120 bytes: 1200 bytes left give 40, and fewer than 240
      // give 4. The list can still grow past it, so a low guess costs only a reallocation.
      const size_t estimate = left < 240 ? 4 : (left / 120) * 4;
      vin.reserve(std::min(count, estimate));
      uint64_t total_offsets = 0;
      for (size_t i = 0; i < count; ++i)
      {
        txin_v in;
        if (!do_serialize(ar, in))
          return false;
        // A generator at a later index does not enter here and fails the key input test below.
        if (i == 0 && boost::get<txin_gen>(&in))
        {
          if (count != 1)
          {
            ar.set_fail();
            return false;
          }
          vin.push_back(std::move(in));
          break;
        }
        const txin_to_key *key_in = boost::get<txin_to_key>(&in);
        if (!key_in)
        {
          ar.set_fail();
          return false;
        }
        const uint64_t n = key_in->key_offsets.size();
        // The first comparison catches a sum that wraps around, the second applies the limit. A
        // total equal to max_total_key_offsets still passes; one more is refused.
        if (total_offsets + n < total_offsets || total_offsets + n > max_total_key_offsets)
        {
          ar.set_fail();
          return false;
        }
        total_offsets += n;
        vin.push_back(std::move(in));
      }
      // Gives back what the guess reserved in excess.
      vin.shrink_to_fit();
      ar.end_array();
      return ar.good();
    }

    std::streamoff stream_position(binary_archive<true> &ar)
    {
      return ar.position();
    }
  }

  template <class Archive>
  bool transaction_prefix::serialize_prefix_fields(Archive &ar)
  {
    if (!field_varint(ar, "version", version))
      return false;
    // Checked before any other field, because the layout of what follows depends on the version. A
    // writer simply returns false, while a reader also marks its archive as failed.
    if (version != 1 && version != 2)
    {
      if constexpr (!Archive::is_saving)
        ar.set_fail();
      return false;
    }
    if (!field_varint(ar, "unlock_time", unlock_time))
      return false;
    // Writing uses the general container form. Reading must accept the same layout but applies the
    // limits, so a change to one side needs a matching change to the other.
    if constexpr (Archive::is_saving)
    {
      if (!field(ar, "vin", vin))
        return false;
      if (!field(ar, "vout", vout))
        return false;
    }
    else
    {
      if (!read_inputs(ar, vin))
        return false;
      // Needs the inputs already read: the limit is 3125000 outputs for a sole generator input or
      // an empty list, and 31250 otherwise.
      const size_t max_outputs = is_coinbase_or_empty(vin) ? max_coinbase_outputs : max_tx_outputs;
      if (!field_container(ar, "vout", vout, max_outputs))
        return false;
    }
    return field(ar, "extra", extra);
  }

  template <class Archive>
  bool transaction_prefix::serialize(Archive &ar)
  {
    ar.begin_object();
    if (!serialize_prefix_fields(ar))
      return false;
    ar.end_object();
    return ar.good();
  }

  // transaction declares members with these same names, so a caller holding a transaction must go
  // through the base class to reach the prefix-only forms.
  bool transaction_prefix::deserialize_binary(binary_archive<false> &ar) { return serialize(ar); }
  bool transaction_prefix::serialize_binary(binary_archive<true> &ar) { return serialize(ar); }
  bool transaction_prefix::serialize_json(json_archive<true> &ar) { return serialize(ar); }

  // Written by hand because the two atomic sizes cannot be copied by a generated constructor; they
  // are loaded one by one. A new member must be added to both constructors and both assignments.
  transaction::transaction(const transaction &other)
    : transaction_prefix(other), signatures(other.signatures), rct_signatures(other.rct_signatures),
      pruned(other.pruned), unprunable_size(other.unprunable_size.load()), prefix_size(other.prefix_size.load())
  {
    copy_caches_from(other);
  }

  // Moving the base part takes only the prefix fields, so the other members of `other` can still
  // be read afterwards.
  transaction::transaction(transaction &&other) noexcept
    : transaction_prefix(std::move(other)), signatures(std::move(other.signatures)),
      rct_signatures(std::move(other.rct_signatures)), pruned(other.pruned),
      unprunable_size(other.unprunable_size.load()), prefix_size(other.prefix_size.load())
  {
    copy_caches_from(other);
  }

  transaction &transaction::operator=(const transaction &other)
  {
    if (this == &other)
      return *this;
    transaction_prefix::operator=(other);
    signatures = other.signatures;
    rct_signatures = other.rct_signatures;
    pruned = other.pruned;
    unprunable_size = other.unprunable_size.load();
    prefix_size = other.prefix_size.load();
    copy_caches_from(other);
    return *this;
  }

  transaction &transaction::operator=(transaction &&other) noexcept
  {
    // Without this test, moving the vectors onto themselves could lose their contents.
    if (this == &other)
      return *this;
    transaction_prefix::operator=(std::move(other));
    signatures = std::move(other.signatures);
    rct_signatures = std::move(other.rct_signatures);
    pruned = other.pruned;
    unprunable_size = other.unprunable_size.load();
    prefix_size = other.prefix_size.load();
    copy_caches_from(other);
    return *this;
  }

  // A cached value is taken over only where it is marked valid; the rest of
  // the copy's caches start invalid.
  void transaction::copy_caches_from(const transaction &other)
  {
    hash_valid = other.hash_valid;
    if (hash_valid)
      hash = other.hash;
    prunable_hash_valid = other.prunable_hash_valid;
    if (prunable_hash_valid)
      prunable_hash = other.prunable_hash;
    blob_size_valid = other.blob_size_valid;
    if (blob_size_valid)
      blob_size = other.blob_size;
  }

  // Only the flags change; the old values stay but must not be read. The two recorded sizes are
  // left alone, as they belong to the last binary read or write.
  void transaction::invalidate_hashes()
  {
    hash_valid = false;
    prunable_hash_valid = false;
    blob_size_valid = false;
  }

  template <class Archive>
  bool transaction::serialize(Archive &ar)
  {
    if constexpr (Archive::is_json)
      return serialize_json(ar);
    else if constexpr (Archive::is_saving)
      return serialize_binary(ar);
    else
      return deserialize_binary(ar);
  }

  bool transaction::serialize_binary(binary_archive<true> &ar)
  {
    // Sizes are measured from here, not from the start of the stream, so they hold for a
    // transaction written inside a larger object.
    const std::streamoff start = stream_position(ar);
    if (!serialize_prefix_fields(ar) || !ar.good())
      return false;
    prefix_size = static_cast<uint32_t>(stream_position(ar) - start);

    if (version == 1)
    {
      // Version 1 signatures are wholly prunable, so the part that stays ends with the prefix.
      unprunable_size = prefix_size.load();
      if (!signatures.empty() && signatures.size() != vin.size())
        return false;
      if (pruned)
        return ar.good();
      // No counts are written: the reader derives them from the rings.
      for (size_t i = 0; i < vin.size(); ++i)
      {
        const size_t expected = expected_signature_count(vin[i]);
        // No lists at all is accepted only if no input needs a signature, as with a miner
        // transaction's generator input.
        if (signatures.empty())
        {
          if (expected != 0)
            return false;
          continue;
        }
        // With no count in the output, a list of the wrong length would make a reader take the
        // following bytes for signatures, or the reverse.
        if (signatures[i].size() != expected)
          return false;
        for (const crypto::signature &sig : signatures[i])
          ar.serialize_blob(&sig, sizeof(sig));
        if (!ar.good())
          return false;
      }
      return ar.good();
    }

    // A version 2 transaction without inputs ends with its prefix; the reader makes the same
    // choice.
    if (vin.empty())
      return ar.good();
    if (!rct_signatures.serialize_rctsig_base(ar, vin.size(), vout.size()))
      return false;
    // Recorded between base and prunable part, so it marks where a pruned copy would end.
    unprunable_size = static_cast<uint32_t>(stream_position(ar) - start);
    if (!pruned && rct_signatures.type != rct::rct_type_null)
    {
      if (!rct_signatures.p.serialize_rctsig_prunable(ar, rct_signatures.type, vin.size(), vout.size(),
                                                      ring_mixin(vin)))
        return false;
    }
    return ar.good();
  }

  bool transaction::deserialize_binary(binary_archive<false> &ar)
  {
    // Done first, so that a read that fails halfway leaves no cached hash marked valid for the
    // half-replaced fields.
    invalidate_hashes();
    // The reader is measured by the bytes left, so sizes are differences: 1000 left at the start
    // and 900 after the prefix make a prefix of 100.
    const size_t start = ar.remaining_bytes();
    if (!serialize_prefix_fields(ar) || !ar.good())
      return false;
    prefix_size = static_cast<uint32_t>(start - ar.remaining_bytes());

    if (version == 1)
    {
      unprunable_size = prefix_size.load();
      signatures.resize(vin.size());
      if (!pruned)
      {
        for (size_t i = 0; i < vin.size(); ++i)
        {
          const size_t n = expected_signature_count(vin[i]);
          // Bounded by the input left before the list is sized.
          if (n > 0 && ar.remaining_bytes() / n < sizeof(crypto::signature))
          {
            ar.set_fail();
            return false;
          }
          signatures[i].resize(n);
          for (crypto::signature &sig : signatures[i])
            ar.serialize_blob(&sig, sizeof(sig));
          if (!ar.good())
            return false;
        }
      }
    }
    else if (!vin.empty())
    {
      // The base is read with the input and output counts from the prefix, and it sets the type
      // that decides below whether a prunable part follows.
      if (!rct_signatures.serialize_rctsig_base(ar, vin.size(), vout.size()))
        return false;
      unprunable_size = static_cast<uint32_t>(start - ar.remaining_bytes());
      if (!pruned && rct_signatures.type != rct::rct_type_null)
      {
        if (!rct_signatures.p.serialize_rctsig_prunable(ar, rct_signatures.type, vin.size(), vout.size(),
                                                        ring_mixin(vin)))
          return false;
      }
    }
    if (!ar.good())
      return false;
    pruned = false;
    return true;
  }

  // Applies the same signature count rules as the binary writer, but leaves the recorded sizes
  // untouched.
  bool transaction::serialize_json(json_archive<true> &ar)
  {
    ar.begin_object();
    if (!serialize_prefix_fields(ar))
      return false;
    if (version == 1)
    {
      ar.tag("signatures");
      ar.begin_array();
      if (!signatures.empty() && signatures.size() != vin.size())
        return false;
      if (!pruned && !signatures.empty())
      {
        // All signatures of one input in one string, back to back.
        for (size_t i = 0; i < vin.size(); ++i)
        {
          if (signatures[i].size() != expected_signature_count(vin[i]))
            return false;
          if (!signatures[i].empty())
          {
            ar.stream() << '"';
            // The quotes are written around the loop and the blobs are given an empty delimiter,
            // so that the signatures of one input join into one string.
            for (const crypto::signature &sig : signatures[i])
              ar.serialize_blob(&sig, sizeof(sig), "");
            ar.stream() << '"';
          }
          // The comma depends on the position alone, so it is also written after an input that
          // printed no string.
          if (i + 1 < vin.size())
            ar.delimit_array();
        }
      }
      else if (!pruned)
      {
        // Missing signatures are an error here unless no input needs them; a pruned transaction
        // skips this test and prints an empty array.
        for (const txin_v &in : vin)
          if (expected_signature_count(in) != 0)
            return false;
      }
      ar.end_array();
    }
    else
    {
      ar.tag("rct_signatures");
      ar.begin_object();
      // Without inputs the binary form carries no RingCT data either.
      if (!vin.empty() && !rct_signatures.serialize_rctsig_base(ar, vin.size(), vout.size()))
        return false;
      ar.end_object();
      // The prunable part is a sibling of rct_signatures rather than nested in it, and is left out
      // entirely for a pruned transaction or the null type.
      if (!vin.empty() && !pruned && rct_signatures.type != rct::rct_type_null)
      {
        ar.tag("rctsig_prunable");
        ar.begin_object();
        if (!rct_signatures.p.serialize_rctsig_prunable(ar, rct_signatures.type, vin.size(), vout.size(),
                                                        ring_mixin(vin)))
          return false;
        ar.end_object();
      }
    }
    ar.end_object();
    return ar.good();
  }

  bool transaction::serialize_base_binary(binary_archive<true> &ar)
  {
    if (!serialize_prefix_fields(ar) || !ar.good())
      return false;
    // For version 1 the prefix alone is the pruned form. This condition must match the one in
    // parse_and_validate_tx_base_from_blob, which reads these bytes back.
    if (version == 2 && !vin.empty())
      return rct_signatures.serialize_rctsig_base(ar, vin.size(), vout.size());
    return ar.good();
  }

  // The template bodies live in this source file, so other sources can link only against the
  // archive types instantiated here. A new archive type needs its own lines.
  template bool transaction_prefix::serialize<binary_archive<false>>(binary_archive<false> &);
  template bool transaction_prefix::serialize<binary_archive<true>>(binary_archive<true> &);
  template bool transaction_prefix::serialize<json_archive<true>>(json_archive<true> &);
  template bool transaction::serialize<binary_archive<false>>(binary_archive<false> &);
  template bool transaction::serialize<binary_archive<true>>(binary_archive<true> &);
  template bool transaction::serialize<json_archive<true>>(json_archive<true> &);

  bool is_coinbase(const transaction &tx)
  {
    return is_generator_only(tx.vin);
  }
}
