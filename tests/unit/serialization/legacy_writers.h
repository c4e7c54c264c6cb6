// Test-side writers of the legacy (Boost-serialization) forms, so that the
// loaders can be fed archives written the way the old files were: into
// Boost's native binary_oarchive and into Boost's example
// portable_binary_oarchive (Debian's libboost1.74-doc, tests only).
//
// The savers mirror the loaders' field lists; they are written from the
// stored-form tables, not from the loaders. `stored_as<T, V>` writes a T as
// if T declared class version V. It is a class of its own to the writer, so
// a fixture must not mix it with plain T objects: the reader sees one class
// and expects one class header.
//
// Exactly one file of each test executable defines
// CORVAN_LEGACY_WRITERS_IMPLEMENTATION before including this header: it
// compiles the example archive's out-of-line members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/array_wrapper.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/variant.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

// Boost's example archive, used as it ships. Its exception class leaves a
// parameter unused and falls through a switch; neither matters to a writer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include "/usr/share/doc/libboost1.74-doc/examples/libs/serialization/example/portable_binary_oarchive.hpp"
#pragma GCC diagnostic pop

#include "cryptonote_basic/legacy_chain_types.h"
#include "ringct/legacy_rct_types.h"
#include "serialization/legacy/native_archive.h"
#include "serialization/legacy/portable_binary_iarchive.h"
#include "serialization/legacy/unordered_containers.h"

namespace legacy_writers
{
  // Tells the two writing archives from every other type. The serialize overloads below hang on
  // it, so they drop out of overload resolution when an input archive reads the same classes.
  template <class Archive>
  struct is_output_archive : std::false_type
  {
  };
  template <>
  struct is_output_archive<portable_binary_oarchive> : std::true_type
  {
  };
  template <>
  struct is_output_archive<boost::archive::binary_oarchive> : std::true_type
  {
  };
  // The return type of the overloads below: R when the archive is a writer, otherwise no type at
  // all, which removes the overload without an error.
  template <class Archive, class R = void>
  using if_output = std::enable_if_t<is_output_archive<Archive>::value, R>;

  // Refers to the object without owning it, so the object must outlive the wrapper. V is used
  // twice: as the class version put in the archive, and as the choice of fields in save_fields.
  template <class T, unsigned V>
  struct stored_as
  {
    T &value;
  };

  // V comes first so that a caller names it and T is deduced, as in as_version<1>(entry).
  template <unsigned V, class T>
  stored_as<T, V> as_version(T &value)
  {
    return stored_as<T, V>{value};
  }

  // A transaction whose prunable RingCT part is written as version PV.
  template <unsigned PV>
  struct tx_with_prunable_version
  {
    // PV applies to the prunable part alone. The wrapper has no version of its own, so its class
    // header carries Boost's default, 0.
    cryptonote::transaction &value;
  };

  // Stores a byte block as its width and then the raw bytes, with no header or count for single
  // bytes. In the portable form a 32-byte key becomes 01 20 and its bytes.
  template <class Archive>
  void save_fixed_bytes(Archive &ar, const unsigned char *data, std::size_t width)
  {
    const boost::serialization::collection_size_type count(width);
    ar << boost::serialization::make_nvp("count", count);
    // make_array takes a pointer to non-const, but saving just reads through it.
    ar << boost::serialization::make_array(const_cast<unsigned char *>(data), width);
  }

  // Stores a C array as its count and then each element as an object of its own, unlike
  // save_fixed_bytes. An element so brings its own width, and the first of its class in the
  // archive also brings the class header. Taking the array by reference lets N be deduced.
  template <class Archive, class T, std::size_t N>
  void save_object_array(Archive &ar, T (&items)[N])
  {
    const boost::serialization::collection_size_type count(N);
    ar << boost::serialization::make_nvp("count", count);
    for (std::size_t i = 0; i < N; ++i)
      ar << boost::serialization::make_nvp("item", items[i]);
  }

  // --- versioned field lists ---------------------------------------------

  template <class Archive>
  void save_fields(Archive &ar, cryptonote::tx_destination_entry &d, unsigned version)
  {
    // The version conditions add up: version 0 has these two fields, version 1 three, version 2
    // five. New fields come last, so the start is the same in each version.
    ar << d.amount << d.addr;
    if (version >= 1)
      ar << d.is_subaddress;
    if (version >= 2)
      ar << d.original << d.is_integrated;
  }

  template <class Archive>
  void save_fields(Archive &ar, cryptonote::tx_source_entry &s, unsigned version)
  {
    // Version 0 ends after these seven fields; version 1 appends two more.
    ar << s.outputs << s.real_output << s.real_out_tx_key << s.real_output_in_tx_index << s.amount << s.rct
       << s.mask;
    if (version >= 1)
      ar << s.multisig_kLRki << s.real_out_additional_tx_keys;
  }

  // Writes the part of a RingCT signature that depends on its type. The type goes first because a
  // reader needs it to know which fields follow.
  template <class Archive>
  void save_base_fields(Archive &ar, rct::rctSigBase &rv)
  {
    ar << rv.type;
    // A null signature is the type and nothing else, even if other fields are filled.
    if (rv.type == rct::rct_type_null)
      return;
    // For the simple type pseudoOuts belongs here. The bulletproof types store it behind the
    // proofs instead, see save_fields for rctSig.
    if (rv.type == rct::rct_type_simple)
      ar << rv.pseudoOuts;
    ar << rv.ecdhInfo;
    // Just the mask of each outPk entry is stored. The dest keys are dropped, so a fixture cannot
    // expect them back from these bytes.
    rct::keyV commitments;
    for (const rct::ctkey &k : rv.outPk)
      commitments.push_back(k.mask);
    ar << commitments << rv.txnFee;
  }

  // Shared by the prunable part on its own and by a whole rctSig, which differ in when pseudoOuts
  // follows. With no range signatures, version 0 gives rangeSigs, bulletproofs, MGs; version 1
  // adds CLSAGs at the end; version 2 also puts bulletproofs_plus after bulletproofs.
  template <class Archive>
  void save_prunable_proofs(Archive &ar, rct::rctSigPrunable &p, unsigned version)
  {
    ar << p.rangeSigs;
    // An empty rangeSigs is still written, as a count of 0, and that count is what tells a reader
    // that bulletproofs follow. With range signatures present, neither bulletproof list is stored,
    // whatever the version.
    if (p.rangeSigs.empty())
    {
      ar << p.bulletproofs;
      if (version >= 2)
        ar << p.bulletproofs_plus;
    }
    ar << p.MGs;
    // Follows MGs whether or not there are range signatures, so it stays outside the condition
    // above.
    if (version >= 1)
      ar << p.CLSAGs;
  }

  template <class Archive>
  void save_fields(Archive &ar, rct::rctSigPrunable &p, unsigned version)
  {
    save_prunable_proofs(ar, p, version);
    // The prunable part does not know the signature's type, so the empty rangeSigs decides whether
    // pseudoOuts is stored.
    if (p.rangeSigs.empty())
      ar << p.pseudoOuts;
  }

  template <class Archive>
  void save_fields(Archive &ar, rct::rctSig &rv, unsigned version)
  {
    // Called as a function, not streamed as an object, so neither the base nor the prunable part
    // gets a class header here. The version that selects the proof fields is that of rctSig
    // itself.
    save_base_fields(ar, rv);
    if (rv.type == rct::rct_type_null)
      return;
    save_prunable_proofs(ar, rv.p, version);
    // Relies on the order of the type constants: a type added between these two would get
    // pseudoOuts here as well. The simple type has already stored it in the base part.
    if (rv.type >= rct::rct_type_bulletproof && rv.type <= rct::rct_type_bulletproof_plus)
      ar << rv.p.pseudoOuts;
  }

  template <class Archive>
  void save_fields(Archive &ar, rct::multisig_out &m, unsigned version)
  {
    // Version 0 holds c alone; mu_p follows from version 1 on.
    ar << m.c;
    if (version >= 1)
      ar << m.mu_p;
  }

  // Used for a lone prefix and for the start of a transaction. In a transaction the fields follow
  // its own class header directly, with no header for the prefix class between.
  template <class Archive>
  void save_prefix_fields(Archive &ar, cryptonote::transaction_prefix &tx)
  {
    ar << tx.version << tx.unlock_time << tx.vin << tx.vout << tx.extra;
  }

  // Writes the prefix and then what the transaction's version calls for: version 1 has the plain
  // signatures and stops, any other version has the RingCT base and, unless its type is null, the
  // prunable part.
  template <unsigned PV, class Archive>
  void save_transaction(Archive &ar, cryptonote::transaction &tx)
  {
    save_prefix_fields(ar, tx);
    if (tx.version == 1)
    {
      ar << tx.signatures;
      return;
    }
    // The cast selects the serialize overload of the base class, so the base is stored as an
    // object with its own class header, unlike in a stored rctSig.
    ar << static_cast<rct::rctSigBase &>(tx.rct_signatures);
    if (tx.rct_signatures.type == rct::rct_type_null)
      return;
    // With PV 2 the plain object is streamed and Boost takes the version its class declares. Other
    // values go through stored_as, which puts PV in the class header and selects the matching
    // fields.
    if constexpr (PV == 2)
      ar << tx.rct_signatures.p;
    else
    {
      const stored_as<rct::rctSigPrunable, PV> p{tx.rct_signatures.p};
      ar << p;
    }
  }

  // --- hash-based containers: count (plain u64), then the items ----------

  template <class Archive, class Map>
  void save_map(Archive &ar, Map &m)
  {
    // A plain 64-bit integer, not Boost's collection size type; no bucket count or item version
    // follows it.
    const std::uint64_t count = m.size();
    ar << count;
    for (auto &item : m)
    {
      // The key inside a map item is const; the copy is an ordinary object of the key type. Key
      // and value are streamed one after the other instead of as a pair, which would add a class
      // header for the pair.
      auto key = item.first;
      ar << key << item.second;
    }
  }

  // Same form as save_map without values. The items come in the set's own iteration order, so a
  // test that compares bytes must take its order from the same set.
  template <class Archive, class Set>
  void save_set(Archive &ar, Set &s)
  {
    const std::uint64_t count = s.size();
    ar << count;
    for (auto item : s)
      ar << item;
  }

  // --- whole archives ------------------------------------------------------

  // Writes the objects in order into one archive and returns its bytes.
  template <class Archive, class... Ts>
  std::string write(unsigned flags, Ts &...objects)
  {
    std::ostringstream os;
    {
      // The archive lives in a scope of its own, so it is finished before its bytes are taken from
      // the stream. The fold streams the objects from left to right, and class headers depend on
      // that order.
      Archive ar(os, flags);
      (ar << ... << objects);
    }
    return os.str();
  }

  template <class... Ts>
  std::string write_portable(Ts &...objects)
  {
    return write<portable_binary_oarchive>(0, objects...);
  }

  template <class... Ts>
  std::string write_portable_big_endian(Ts &...objects)
  {
    // The flag changes the byte order of integers, so the same objects give other bytes than
    // write_portable as soon as a value needs more than one byte.
    return write<portable_binary_oarchive>(endian_big, objects...);
  }

  template <class... Ts>
  std::string write_native(Ts &...objects)
  {
    return write<boost::archive::binary_oarchive>(0, objects...);
  }

  // Reads the objects in order from one archive of the given kind; the
  // native kind is opened as the product opens it, signature length first.
  template <class Archive, class... Ts>
  void read(const std::string &bytes, Ts &...objects)
  {
    std::istringstream is(bytes);
    // Runs before the archive is constructed, because Boost's constructor reads the signature
    // itself. The portable reader skips this step.
    if constexpr (std::is_same<Archive, boost::archive::binary_iarchive>::value)
      serialization::legacy::check_native_signature(is);
    // Nothing is caught here: an exception from the archive or a loader reaches the caller, and
    // objects read before it keep what they got. Tests of damaged input depend on both.
    Archive ar(is, 0);
    (ar >> ... >> objects);
  }
}

namespace boost
{
namespace serialization
{
  // Makes Boost record V in the class header of a wrapped object; without this specialization it
  // would record 0. type and value must agree, as Boost may use either.
  template <class T, unsigned V>
  struct version<legacy_writers::stored_as<T, V>>
  {
    typedef mpl::int_<V> type;
    typedef mpl::integral_c_tag tag;
    BOOST_STATIC_CONSTANT(int, value = V);
  };

  template <class Archive, class T, unsigned V>
  legacy_writers::if_output<Archive> serialize(Archive &ar, legacy_writers::stored_as<T, V> &w, const version_type)
  {
    // Takes V, the same number the version trait reports, so the header and the field list cannot
    // drift apart.
    legacy_writers::save_fields(ar, w.value, V);
  }

  template <class Archive, unsigned PV>
  legacy_writers::if_output<Archive> serialize(Archive &ar, legacy_writers::tx_with_prunable_version<PV> &w,
                                               const version_type)
  {
    // The type of the wrapper carries PV into the transaction writer; a plain transaction takes
    // the same path with 2.
    legacy_writers::save_transaction<PV>(ar, w.value);
  }

  // --- fixed-size values -----------------------------------------------------

#define LEGACY_WRITER_FIXED(TYPE, FIELD)                                                                    \
  template <class Archive>                                                                                  \
  legacy_writers::if_output<Archive> serialize(Archive &ar, TYPE &v, const version_type)                    \
  {                                                                                                         \
    legacy_writers::save_fixed_bytes(ar, reinterpret_cast<const unsigned char *>(&v.FIELD), sizeof(v.FIELD)); \
  }
  // One overload per fixed-size type. The field is named because rct::key calls it bytes and the
  // others data, and its sizeof gives the stored width. The field must hold the bytes itself: for
  // a pointer, the pointer's own bytes would be stored.
  LEGACY_WRITER_FIXED(crypto::public_key, data)
  LEGACY_WRITER_FIXED(crypto::hash, data)
  LEGACY_WRITER_FIXED(crypto::key_image, data)
  LEGACY_WRITER_FIXED(crypto::secret_key, data)
  LEGACY_WRITER_FIXED(crypto::hash8, data)
  LEGACY_WRITER_FIXED(crypto::view_tag, data)
  LEGACY_WRITER_FIXED(crypto::chacha_iv, data)
  LEGACY_WRITER_FIXED(rct::key, bytes)
#undef LEGACY_WRITER_FIXED

  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, crypto::signature &s, const version_type)
  {
    // The whole struct is one block with a single count, 64 for a signature, and not two scalars
    // with a count each.
    legacy_writers::save_fixed_bytes(ar, reinterpret_cast<const unsigned char *>(&s), sizeof(s));
  }

  // --- chain types -----------------------------------------------------------

  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::txin_gen &in, const version_type)
  {
    ar << in.height;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::txin_to_script &in, const version_type)
  {
    ar << in.prev << in.prevout << in.sigset;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::txin_to_scripthash &in, const version_type)
  {
    ar << in.prev << in.prevout << in.script << in.sigset;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::txin_to_key &in, const version_type)
  {
    // Only the order identifies a field in these archives, as no names are stored. This and the
    // other field lists here must keep the order the loaders expect.
    ar << in.amount << in.key_offsets << in.k_image;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::txout_to_script &out, const version_type)
  {
    ar << out.keys << out.script;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::txout_to_scripthash &out, const version_type)
  {
    ar << out.hash;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::txout_to_key &out, const version_type)
  {
    ar << out.key;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::txout_to_tagged_key &out, const version_type)
  {
    // The tag comes as a fixed block with a count of its own, right behind the key.
    ar << out.key << out.view_tag;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::tx_out &out, const version_type)
  {
    ar << out.amount << out.target;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::transaction_prefix &tx, const version_type)
  {
    legacy_writers::save_prefix_fields(ar, tx);
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::transaction &tx, const version_type)
  {
    // Uses 2, so the prunable part is streamed as a plain object. For another version wrap the
    // transaction in tx_with_prunable_version.
    legacy_writers::save_transaction<2>(ar, tx);
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::account_public_address &a, const version_type)
  {
    ar << a.m_spend_public_key << a.m_view_public_key;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::subaddress_index &i, const version_type)
  {
    // Swapped fields would still load without an error and give a wrong index, so the order
    // matters: {4, 5} is major 4, minor 5.
    ar << i.major << i.minor;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::tx_destination_entry &d,
                                               const version_type version)
  {
    // Here the version is the one Boost passes for the class itself. An entry wrapped in stored_as
    // reaches the same save_fields with V instead.
    legacy_writers::save_fields(ar, d, version);
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, cryptonote::tx_source_entry &s, const version_type version)
  {
    legacy_writers::save_fields(ar, s, version);
  }

  // --- RingCT types ----------------------------------------------------------

  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::rctSigBase &rv, const version_type)
  {
    legacy_writers::save_base_fields(ar, rv);
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::rctSigPrunable &p, const version_type version)
  {
    // Reached when the prunable part is streamed as an object, on its own or from a transaction;
    // inside an rctSig its fields are written directly.
    legacy_writers::save_fields(ar, p, version);
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::rctSig &rv, const version_type version)
  {
    legacy_writers::save_fields(ar, rv, version);
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::Bulletproof &bp, const version_type)
  {
    ar << bp.V << bp.A << bp.S << bp.T1 << bp.T2 << bp.taux << bp.mu << bp.L << bp.R << bp.a << bp.b << bp.t;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::BulletproofPlus &bp, const version_type)
  {
    ar << bp.V << bp.A << bp.A1 << bp.B << bp.r1 << bp.s1 << bp.d1 << bp.L << bp.R;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::clsag &sig, const version_type)
  {
    ar << sig.s << sig.c1 << sig.D;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::mgSig &sig, const version_type)
  {
    ar << sig.ss << sig.cc;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::boroSig &sig, const version_type)
  {
    // Each array stores its length and then its keys one by one, so every key has its own width in
    // front; flattening the array into one block would give other bytes.
    legacy_writers::save_object_array(ar, sig.s0);
    legacy_writers::save_object_array(ar, sig.s1);
    ar << sig.ee;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::rangeSig &sig, const version_type)
  {
    ar << sig.asig;
    legacy_writers::save_object_array(ar, sig.Ci);
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::ecdhTuple &t, const version_type)
  {
    ar << t.mask << t.amount;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::ctkey &k, const version_type)
  {
    // Both halves are stored here, while the outPk list of a signature keeps just the masks.
    ar << k.dest << k.mask;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::multisig_kLRki &m, const version_type)
  {
    ar << m.k << m.L << m.R << m.ki;
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::multisig_out &m, const version_type version)
  {
    legacy_writers::save_fields(ar, m, version);
  }
  template <class Archive>
  legacy_writers::if_output<Archive> serialize(Archive &ar, rct::RCTConfig &c, const version_type)
  {
    ar << c.range_proof_type << c.bp_version;
  }

  // --- hash-based containers -----------------------------------------------

  template <class Archive, class K, class V, class H, class E, class A>
  legacy_writers::if_output<Archive> serialize(Archive &ar, std::unordered_map<K, V, H, E, A> &m, const version_type)
  {
    // Hasher, equality and allocator are template parameters, so a map with a hasher of its own is
    // written in the same form. Boost puts the container's class header in front before it calls
    // this.
    legacy_writers::save_map(ar, m);
  }
  template <class Archive, class K, class V, class H, class E, class A>
  legacy_writers::if_output<Archive> serialize(Archive &ar, std::unordered_multimap<K, V, H, E, A> &m,
                                               const version_type)
  {
    // The form equals that of a map, with one entry per item, so equal keys appear repeatedly and
    // count towards the total.
    legacy_writers::save_map(ar, m);
  }
  template <class Archive, class K, class H, class E, class A>
  legacy_writers::if_output<Archive> serialize(Archive &ar, std::unordered_set<K, H, E, A> &s, const version_type)
  {
    legacy_writers::save_set(ar, s);
  }
}
}

#ifdef CORVAN_LEGACY_WRITERS_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include "/usr/share/doc/libboost1.74-doc/examples/libs/serialization/example/portable_binary_oarchive.cpp"
#pragma GCC diagnostic pop
#endif
