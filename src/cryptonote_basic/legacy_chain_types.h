// Legacy archive forms of the chain types: transactions with their inputs
// and outputs, addresses, subaddress indices and the source and destination
// entries of transaction construction. Unlike the protocol's own form,
// integers are fixed fields or portable integers, variants carry a type-list
// index, and RingCT data is stored field by field.
#pragma once

#include <cstdint>

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/throw_exception.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/version.hpp>
#include <boost/variant.hpp>

#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/tx_entries.h"
#include "ringct/legacy_rct_types.h"
#include "serialization/legacy/collections.h"
#include "serialization/legacy/crypto_types.h"

namespace serialization
{
namespace legacy
{
  // Reads one alternative of type `T` and makes it the variant's active member. `load_variant`
  // instantiates this once for each type in its list and calls the one that the stored index
  // selects.
  template <class T, class Archive, class Variant>
  void load_variant_member(Archive &ar, Variant &v)
  {
    // The value is read into a local first because the variant may hold another type at this
    // point, and `boost::get<T>` on it would then throw.
    T value{};
    ar >> boost::serialization::make_nvp("value", value);
    // The assignment must come before the address reset below: only now does the variant hold a
    // `T` whose final address can be given to the archive.
    v = value;
    // Variants are tracked: the archive must know where the value now lives.
    ar.reset_object_address(&boost::get<T>(v), &value);
  }

  // The member index counts from 0 in the variant's type list (it is not the
  // tag byte of the protocol's form). An index naming no member refuses the
  // archive rather than leaving the variant as it was.
  template <class... Ts, class Archive, class Variant>
  void load_variant(Archive &ar, Variant &v)
  {
    // The index is stored as a signed integer, so a damaged archive can yield a negative value;
    // hence the check of both bounds below.
    int which = 0;
    ar >> boost::serialization::make_nvp("which", which);
    // This must run before the table is indexed. With four listed types, 0 to 3 pass, while -1 and
    // 4 throw.
    if (which < 0 || which >= static_cast<int>(sizeof...(Ts)))
      boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::unsupported_version));
    using loader = void (*)(Archive &, Variant &);
    // One loader per listed type, in list order, so the position in the template argument list is
    // the stored index. Reordering the list at a call changes how existing files are read.
    static constexpr loader loaders[] = {&load_variant_member<Ts, Archive, Variant>...};
    loaders[which](ar, v);
  }

  // Shared by the overloads for a prefix and for a whole transaction, so both read the same five
  // fields in the same order.
  template <class Archive>
  void load_prefix_fields(Archive &ar, cryptonote::transaction_prefix &tx)
  {
    using boost::serialization::make_nvp;
    // The version comes first and is also what the transaction overload tests afterwards to decide
    // which signature data follows.
    ar >> make_nvp("version", tx.version);
    ar >> make_nvp("unlock_time", tx.unlock_time);
    // The elements of `vin` and `vout` are read through the `txin_v` and `tx_out` overloads
    // further down, so a bad variant index in either ends the whole load with an exception.
    ar >> make_nvp("vin", tx.vin);
    ar >> make_nvp("vout", tx.vout);
    ar >> make_nvp("extra", tx.extra);
  }
}
}

// With `track_always` the archive carries object tracking data for these variants even when no
// pointer to them is stored, so dropping it would shift the reads that follow. The class versions
// below are the highest accepted: Boost refuses a file that carries a newer one.
BOOST_CLASS_TRACKING(cryptonote::txin_v, boost::serialization::track_always)
BOOST_CLASS_TRACKING(cryptonote::txout_target_v, boost::serialization::track_always)
BOOST_CLASS_VERSION(cryptonote::tx_destination_entry, 2)
BOOST_CLASS_VERSION(cryptonote::tx_source_entry, 1)

namespace boost
{
namespace serialization
{
  // Boost passes the version as `version_type`, a type of its own namespace, so that
  // argument-dependent lookup finds overloads declared here after the archive headers. This is why
  // the loaders live in `boost::serialization`.
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::txin_gen &in,
                                                                const version_type)
  {
    ar >> make_nvp("height", in.height);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::txin_to_script &in,
                                                                const version_type)
  {
    ar >> make_nvp("prev", in.prev);
    ar >> make_nvp("prevout", in.prevout);
    ar >> make_nvp("sigset", in.sigset);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::txin_to_scripthash &in,
                                                                const version_type)
  {
    ar >> make_nvp("prev", in.prev);
    ar >> make_nvp("prevout", in.prevout);
    ar >> make_nvp("script", in.script);
    ar >> make_nvp("sigset", in.sigset);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::txin_to_key &in,
                                                                const version_type)
  {
    // Binary archives do not store the names given to `make_nvp`; the order of the reads is what
    // matches the file. Swapping two lines here would misread every input of this type.
    ar >> make_nvp("amount", in.amount);
    ar >> make_nvp("key_offsets", in.key_offsets);
    ar >> make_nvp("k_image", in.k_image);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::txout_to_script &out,
                                                                const version_type)
  {
    ar >> make_nvp("keys", out.keys);
    ar >> make_nvp("script", out.script);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::txout_to_scripthash &out,
                                                                const version_type)
  {
    ar >> make_nvp("hash", out.hash);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::txout_to_key &out,
                                                                const version_type)
  {
    ar >> make_nvp("key", out.key);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::txout_to_tagged_key &out,
                                                                const version_type)
  {
    ar >> make_nvp("key", out.key);
    ar >> make_nvp("view_tag", out.view_tag);
  }

  // Stored indices 0 to 3 select generation, script, script hash and key inputs in that order, so
  // index 3 is read as `txin_to_key`.
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::txin_v &v, const version_type)
  {
    ::serialization::legacy::load_variant<cryptonote::txin_gen, cryptonote::txin_to_script,
                                          cryptonote::txin_to_scripthash, cryptonote::txin_to_key>(ar, v);
  }

  // Index 2 selects `txout_to_key` and index 3 `txout_to_tagged_key`. A further target type has to
  // be appended at the end, or the indices in existing files would name other types.
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::txout_target_v &v,
                                                                const version_type)
  {
    ::serialization::legacy::load_variant<cryptonote::txout_to_script, cryptonote::txout_to_scripthash,
                                          cryptonote::txout_to_key, cryptonote::txout_to_tagged_key>(ar, v);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::tx_out &out, const version_type)
  {
    // The amount is already set when the target is read, so an exception from a bad target index
    // leaves a partly filled output behind.
    ar >> make_nvp("amount", out.amount);
    ar >> make_nvp("target", out.target);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::transaction_prefix &tx,
                                                                const version_type)
  {
    ::serialization::legacy::load_prefix_fields(ar, tx);
  }

  // The prefix fields are the transaction's own: no nested prefix object.
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::transaction &tx,
                                                                const version_type)
  {
    ::serialization::legacy::load_prefix_fields(ar, tx);
    // Only version 1 carries the plain signatures, and nothing follows them. Any other value, 0
    // included, takes the RingCT path below and leaves `signatures` as it was.
    if (tx.version == 1)
    {
      ar >> make_nvp("signatures", tx.signatures);
      return;
    }
    // The cast selects the loader of the base part alone. The prunable part is a separate object
    // in the archive and is read below.
    ar >> make_nvp("rct_signatures", static_cast<rct::rctSigBase &>(tx.rct_signatures));
    // The type is known only after the base part has been read. For the null type no prunable
    // object is read, so the read position stays right for whatever follows, and `p` keeps its
    // value.
    if (tx.rct_signatures.type != rct::rct_type_null)
      ar >> make_nvp("rct_signatures_prunable", tx.rct_signatures.p);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::account_public_address &a,
                                                                const version_type)
  {
    ar >> make_nvp("m_spend_public_key", a.m_spend_public_key);
    ar >> make_nvp("m_view_public_key", a.m_view_public_key);
  }

  // The major index is stored before the minor one; both are plain numbers, so a swapped order
  // would go unnoticed and give another subaddress.
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::subaddress_index &index,
                                                                const version_type)
  {
    ar >> make_nvp("major", index.major);
    ar >> make_nvp("minor", index.minor);
  }

  // Stored order: amount, addr, is_subaddress (from 1), original and
  // is_integrated (from 2). Fields an older version lacks keep their values,
  // except that version 1 had no integrated addresses.
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, cryptonote::tx_destination_entry &dst,
                                                                const version_type version)
  {
    ar >> make_nvp("amount", dst.amount);
    ar >> make_nvp("addr", dst.addr);
    // A version 0 entry ends here. Reading on would take the bytes of the next object for the
    // missing flags.
    if (static_cast<unsigned int>(version) < 1)
      return;
    ::serialization::legacy::load_bool(ar, dst.is_subaddress);
    // A version 1 entry holds the amount, the address and the subaddress flag, but neither the
    // original string nor the integrated flag.
    if (static_cast<unsigned int>(version) < 2)
    {
      dst.is_integrated = false;
      return;
    }
    ::serialization::legacy::load_string(ar, dst.original);
    ::serialization::legacy::load_bool(ar, dst.is_integrated);
  }

  // Only the portable archive holds it. Older files are taken as written:
  // unlike the protocol form, `real_output` is not compared with `outputs`.
  inline void serialize(boost::archive::portable_binary_iarchive &ar, cryptonote::tx_source_entry &src,
                        const version_type version)
  {
    ar >> make_nvp("outputs", src.outputs);
    ar >> make_nvp("real_output", src.real_output);
    ar >> make_nvp("real_out_tx_key", src.real_out_tx_key);
    ar >> make_nvp("real_output_in_tx_index", src.real_output_in_tx_index);
    ar >> make_nvp("amount", src.amount);
    ::serialization::legacy::load_bool(ar, src.rct);
    ar >> make_nvp("mask", src.mask);
    // A version 0 entry ends with `mask`. The two fields below then keep what the caller's object
    // held, so a caller that needs them empty must pass a fresh entry.
    if (static_cast<unsigned int>(version) < 1)
      return;
    ar >> make_nvp("multisig_kLRki", src.multisig_kLRki);
    ar >> make_nvp("real_out_additional_tx_keys", src.real_out_additional_tx_keys);
  }
}
}
