// The RingCT section of a version-2 transaction. Counts that the prefix already
// implies (inputs, outputs, ring size) are not repeated, so every implied
// vector is sized by the caller's count, and only after checking that the
// input left could hold that many of its smallest items: a forged count fails
// before anything is allocated. The transaction id hashes the base and
// prunable bytes separately, so this layout is fixed byte for byte.

#include "ringct/rctTypes.h"

using serialization::detail::prepare_vector_serialization;

namespace rct
{
  namespace
  {
    // When saving, nothing is resized: the vector must already hold exactly n items, so a
    // structure that disagrees with the prefix is refused. When loading, n and the smallest item
    // size go to prepare_vector_serialization, which sizes the vector for the loops that follow.
    template <class Archive, class Vector>
    bool prepare_implied(Archive &ar, size_t n, Vector &v, size_t min_item_size)
    {
      if constexpr (Archive::is_saving)
      {
        (void)ar;
        (void)min_item_size;
        // With two inputs and three pseudoOuts this yields false before any of those keys is
        // written.
        return v.size() == n;
      }
      else
        return prepare_vector_serialization(n, v, min_item_size, ar);
    }

    // Keys of an implied length: no count in the binary form, an uncounted
    // array in the JSON form.
    template <class Archive>
    bool implied_keys(Archive &ar, keyV &keys, size_t n)
    {
      // For a key the smallest item is also the exact one, 32 bytes, so 16 keys need 512 bytes of
      // input left.
      if (!prepare_implied(ar, n, keys, sizeof(key)))
        return false;
      ar.begin_array();
      for (size_t i = 0; i < n; ++i)
      {
        if (i != 0)
          ar.delimit_array();
        ar.serialize_blob(keys[i].bytes, sizeof(keys[i].bytes));
        // Leaving at the first bad key keeps a truncated input from running through the rest of
        // the n rounds.
        if (!ar.good())
          return false;
      }
      ar.end_array();
      return ar.good();
    }

    // Tests with >= rather than ==, so proofs with more capacity than there are outputs still
    // pass. The overload for each proof type lets the caller use one name for both vectors.
    bool proofs_have_room(const std::vector<Bulletproof> &proofs, size_t outputs)
    {
      return n_bulletproof_max_amounts(proofs) >= outputs;
    }

    bool proofs_have_room(const std::vector<BulletproofPlus> &proofs, size_t outputs)
    {
      return n_bulletproof_plus_max_amounts(proofs) >= outputs;
    }

    // Takes the count from the caller, who has already put "nbp" in the stream, and leaves the
    // fields and the L and R check to the proof's own serialize. One bad proof fails the whole
    // list.
    template <class Archive, class Proof>
    bool implied_proofs(Archive &ar, std::vector<Proof> &proofs, uint32_t nbp, size_t min_proof_size)
    {
      if (!prepare_implied(ar, nbp, proofs, min_proof_size))
        return false;
      ar.begin_array();
      for (size_t i = 0; i < proofs.size(); ++i)
      {
        if (i != 0)
          ar.delimit_array();
        if (!proofs[i].serialize(ar))
          return false;
      }
      ar.end_array();
      return ar.good();
    }

    // The fixed keys of one proof (nine for a Bulletproof, six for a
    // Bulletproof+), a floor on its encoding that bounds nbp by the input left.
    constexpr size_t min_bulletproof_size = 288;
    // The six are A, A1, B, r1, s1 and d1: 6 * 32 = 192. L and R vary in length and are left out,
    // so the floor never exceeds a real proof's size.
    constexpr size_t min_bulletproof_plus_size = 192;
  }

  // One body serves both directions, so reading and writing cannot drift apart in field order.
  // message and mixRing are not part of this form; a caller that needs them after loading has to
  // fill them in itself.
  template <class Archive>
  bool rctSigBase::serialize_rctsig_base(Archive &ar, size_t inputs, size_t outputs)
  {
    ar.tag("type");
    ar.serialize_int(type);
    if (!ar.good())
      return false;
    // A null signature consists of its type alone: no fee, no amounts and no output keys follow.
    if (type == rct_type_null)
      return ar.good();
    // The known types run without a gap up to 6, so a type of 7 is refused before the fee is
    // touched.
    if (type > rct_type_bulletproof_plus)
      return false;
    if (!field_varint(ar, "txnFee", txnFee))
      return false;
    // The place of pseudoOuts depends on the type: type 2 has them here, types 3 to 6 at the end
    // of the prunable part, and type 1 in neither. Moving them would change the transaction id.
    if (type == rct_type_simple)
    {
      ar.tag("pseudoOuts");
      if (!implied_keys(ar, pseudoOuts, inputs))
        return false;
    }

    // Types 4 to 6 keep only the 8 amount bytes of each tuple.
    const bool compact = type >= rct_type_bulletproof2;
    ar.tag("ecdhInfo");
    // The floor follows the form in use: two compact outputs need 16 bytes of input left, two full
    // ones 2 * sizeof(ecdhTuple). Using the full size for both would refuse valid compact input
    // near its end.
    if (!prepare_implied(ar, outputs, ecdhInfo, compact ? 8 : sizeof(ecdhTuple)))
      return false;
    ar.begin_array();
    for (size_t i = 0; i < outputs; ++i)
    {
      if (i != 0)
        ar.delimit_array();
      ecdhTuple &t = ecdhInfo[i];
      if (compact)
      {
        ar.begin_object();
        ar.tag("amount");
        // Only the first 8 bytes are read below, so the other bytes of the amount must be cleared
        // or they would keep whatever the element held before.
        if constexpr (!Archive::is_saving)
          memset(t.amount.bytes, 0, sizeof(t.amount.bytes));
        ar.serialize_blob(t.amount.bytes, 8);
        ar.end_object();
        if (!ar.good())
          return false;
      }
      else if (!t.serialize(ar))
        return false;
    }
    ar.end_array();

    ar.tag("outPk");
    if (!prepare_implied(ar, outputs, outPk, sizeof(key)))
      return false;
    ar.begin_array();
    for (size_t i = 0; i < outputs; ++i)
    {
      if (i != 0)
        ar.delimit_array();
      // Only the mask of each entry travels here; a loading caller has to supply the rest of the
      // entry from elsewhere.
      ar.serialize_blob(outPk[i].mask.bytes, sizeof(outPk[i].mask.bytes));
      if (!ar.good())
        return false;
    }
    ar.end_array();
    return ar.good();
  }

  // The type is an argument because the prunable bytes do not repeat it. On loading, the base must
  // therefore be read first and its type passed on, together with the counts taken from the
  // prefix.
  template <class Archive>
  bool rctSigPrunable::serialize_rctsig_prunable(Archive &ar, uint8_t type, size_t inputs, size_t outputs,
                                                 size_t mixin)
  {
    // Counts this large cannot come from a real transaction; refusing them
    // also keeps mixin + 1 and inputs + 1 from wrapping.
    if (inputs >= 0xffffffff || outputs >= 0xffffffff || mixin >= 0xffffffff)
      return false;
    if (type == rct_type_null)
      return ar.good();
    if (type > rct_type_bulletproof_plus)
      return false;

    if (is_rct_bulletproof(type) || is_rct_bulletproof_plus(type))
    {
      const bool plus = is_rct_bulletproof_plus(type);
      uint32_t nbp = 0;
      if constexpr (Archive::is_saving)
      {
        const size_t n = plus ? bulletproofs_plus.size() : bulletproofs.size();
        // The cast below keeps 32 bits: without this test 2^32 proofs would be announced as 0.
        if (n > 0xffffffff)
          return false;
        nbp = static_cast<uint32_t>(n);
      }
      // The width is part of the format: a count of 1 takes four bytes in type 3 and a single byte
      // as a varint in types 4 to 6.
      ar.tag("nbp");
      // The first bulletproof type stored the count as a fixed 4-byte field.
      if (type == rct_type_bulletproof)
        ar.serialize_int(nbp);
      else
        ar.serialize_varint(nbp);
      if (!ar.good())
        return false;
      // At most one proof per output, so two outputs allow two proofs. Testing before
      // implied_proofs refuses a larger count before the vector is sized.
      if (nbp > outputs)
        return false;
      if (plus)
      {
        ar.tag("bpp");
        if (!implied_proofs(ar, bulletproofs_plus, nbp, min_bulletproof_plus_size))
          return false;
        // The capacity is worked out from the loaded proofs, so this test can only come after
        // them.
        if (!proofs_have_room(bulletproofs_plus, outputs))
          return false;
      }
      else
      {
        ar.tag("bp");
        if (!implied_proofs(ar, bulletproofs, nbp, min_bulletproof_size))
          return false;
        if (!proofs_have_room(bulletproofs, outputs))
          return false;
      }
    }
    else
    {
      ar.tag("rangeSigs");
      if (!prepare_implied(ar, outputs, rangeSigs, sizeof(rangeSig)))
        return false;
      ar.begin_array();
      for (size_t i = 0; i < outputs; ++i)
      {
        if (i != 0)
          ar.delimit_array();
        if (!rangeSigs[i].serialize(ar))
          return false;
      }
      ar.end_array();
    }

    // The ring is the real input plus its mixin: a mixin of 15 gives 16 members.
    const size_t ring_size = mixin + 1;
    if (is_rct_clsag(type))
    {
      ar.tag("CLSAGs");
      // The smallest CLSAG has a ring of one: one key in s, then c1 and D, hence three keys.
      // implied_keys checks the real length of s again for each signature.
      if (!prepare_implied(ar, inputs, CLSAGs, 3 * sizeof(key)))
        return false;
      ar.begin_array();
      for (size_t i = 0; i < inputs; ++i)
      {
        if (i != 0)
          ar.delimit_array();
        clsag &sig = CLSAGs[i];
        ar.begin_object();
        // Written out here instead of through clsag::serialize, which has no way to know that s
        // must hold exactly ring_size keys.
        ar.tag("s");
        if (!implied_keys(ar, sig.s, ring_size))
          return false;
        if (!field(ar, "c1", sig.c1) || !field(ar, "D", sig.D))
          return false;
        ar.end_object();
      }
      ar.end_array();
    }
    else
    {
      // Type 1 signs all inputs with one MLSAG whose rows hold a key per
      // input plus the commitment; the later types sign each input alone.
      const size_t sigs = type == rct_type_full ? 1 : inputs;
      // With two inputs, type 1 has one MLSAG with rows of 3 keys, and type 2 has two MLSAGs with
      // rows of 2.
      const size_t columns = type == rct_type_full ? inputs + 1 : 2;
      ar.tag("MGs");
      // Two keys are the floor: a single row with at least one key, and cc.
      if (!prepare_implied(ar, sigs, MGs, 2 * sizeof(key)))
        return false;
      ar.begin_array();
      for (size_t i = 0; i < sigs; ++i)
      {
        if (i != 0)
          ar.delimit_array();
        mgSig &sig = MGs[i];
        ar.begin_object();
        ar.tag("ss");
        if (!prepare_implied(ar, ring_size, sig.ss, sizeof(key)))
          return false;
        ar.begin_array();
        for (size_t j = 0; j < ring_size; ++j)
        {
          if (j != 0)
            ar.delimit_array();
          if (!implied_keys(ar, sig.ss[j], columns))
            return false;
        }
        ar.end_array();
        if (!field(ar, "cc", sig.cc))
          return false;
        ar.end_object();
      }
      ar.end_array();
    }

    if (type >= rct_type_bulletproof)
    {
      ar.tag("pseudoOuts");
      if (!implied_keys(ar, pseudoOuts, inputs))
        return false;
    }
    return ar.good();
  }

  // Both members go out as raw memory, so their layout in the structure is the wire format:
  // padding or reordered members inside asig or Ci would change it.
  template <class Archive>
  bool rangeSig::serialize(Archive &ar)
  {
    ar.begin_object();
    ar.tag("asig");
    ar.serialize_blob(&asig, sizeof(asig));
    ar.tag("Ci");
    ar.serialize_blob(Ci, sizeof(Ci));
    ar.end_object();
    return ar.good();
  }

  // The self-contained form, which takes no ring size or column count from outside;
  // serialize_rctsig_prunable writes ss and cc itself instead.
  template <class Archive>
  bool mgSig::serialize(Archive &ar)
  {
    ar.begin_object();
    if (!field(ar, "ss", ss) || !field(ar, "cc", cc))
      return false;
    ar.end_object();
    return ar.good();
  }

  // Keeps the order s, c1, D that serialize_rctsig_prunable also uses, but without tying the
  // length of s to a ring size.
  template <class Archive>
  bool clsag::serialize(Archive &ar)
  {
    ar.begin_object();
    if (!field(ar, "s", s) || !field(ar, "c1", c1) || !field(ar, "D", D))
      return false;
    ar.end_object();
    return ar.good();
  }

  // A proof with no rounds, or with unequal L and R, is malformed whatever the
  // direction; the check comes after the fields, as the bytes are then known.
  template <class Archive>
  bool Bulletproof::serialize(Archive &ar)
  {
    ar.begin_object();
    // The order is the byte format: L and R stand between mu and a, not at the end as in
    // Bulletproof+.
    if (!field(ar, "A", A) || !field(ar, "S", S) || !field(ar, "T1", T1) || !field(ar, "T2", T2) ||
        !field(ar, "taux", taux) || !field(ar, "mu", mu) || !field(ar, "L", L) || !field(ar, "R", R) ||
        !field(ar, "a", a) || !field(ar, "b", b) || !field(ar, "t", t))
      return false;
    if (L.empty() || L.size() != R.size())
      return false;
    ar.end_object();
    return ar.good();
  }

  // Ends with the same L and R test as Bulletproof: seven keys in L and six in R fail even though
  // all eight fields were read.
  template <class Archive>
  bool BulletproofPlus::serialize(Archive &ar)
  {
    ar.begin_object();
    if (!field(ar, "A", A) || !field(ar, "A1", A1) || !field(ar, "B", B) || !field(ar, "r1", r1) ||
        !field(ar, "s1", s1) || !field(ar, "d1", d1) || !field(ar, "L", L) || !field(ar, "R", R))
      return false;
    if (L.empty() || L.size() != R.size())
      return false;
    ar.end_object();
    return ar.good();
  }

  // The whole structure, including message and mixRing, whatever the type. It is not the
  // transaction form: the vectors have the lengths they happen to have, and nothing compares them
  // with each other.
  template <class Archive>
  bool rctSigBase::serialize_object(Archive &ar)
  {
    ar.begin_object();
    if (!field_int(ar, "type", type) || !field(ar, "message", message) || !field(ar, "mixRing", mixRing) ||
        !field(ar, "pseudoOuts", pseudoOuts) || !field(ar, "ecdhInfo", ecdhInfo) || !field(ar, "outPk", outPk) ||
        !field_varint(ar, "txnFee", txnFee))
      return false;
    ar.end_object();
    return ar.good();
  }

  // Writes every alternative regardless of type, so the lists a type does not use appear as empty
  // ones.
  template <class Archive>
  bool rctSigPrunable::serialize_object(Archive &ar)
  {
    ar.begin_object();
    if (!field(ar, "rangeSigs", rangeSigs) || !field(ar, "bulletproofs", bulletproofs) ||
        !field(ar, "bulletproofs_plus", bulletproofs_plus) || !field(ar, "MGs", MGs) ||
        !field(ar, "CLSAGs", CLSAGs) || !field(ar, "pseudoOuts", pseudoOuts))
      return false;
    ar.end_object();
    return ar.good();
  }

// The template bodies are visible only in this source file, so each archive used elsewhere needs
// its instantiations here. A serializer added above needs its own line too, or its callers fail to
// link.
#define RCT_INSTANTIATE_SERIALIZERS(Archive)                                                                  \
  template bool rctSigBase::serialize_rctsig_base<Archive>(Archive &, size_t, size_t);                        \
  template bool rctSigPrunable::serialize_rctsig_prunable<Archive>(Archive &, uint8_t, size_t, size_t, size_t); \
  template bool rctSigBase::serialize_object<Archive>(Archive &);                                             \
  template bool rctSigPrunable::serialize_object<Archive>(Archive &);                                         \
  template bool rangeSig::serialize<Archive>(Archive &);                                                      \
  template bool mgSig::serialize<Archive>(Archive &);                                                         \
  template bool clsag::serialize<Archive>(Archive &);                                                         \
  template bool Bulletproof::serialize<Archive>(Archive &);                                                   \
  template bool BulletproofPlus::serialize<Archive>(Archive &);

  // Binary archives are covered in both directions, JSON for writing only.
  RCT_INSTANTIATE_SERIALIZERS(binary_archive<false>)
  RCT_INSTANTIATE_SERIALIZERS(binary_archive<true>)
  RCT_INSTANTIATE_SERIALIZERS(json_archive<true>)
#undef RCT_INSTANTIATE_SERIALIZERS
}
