// Legacy archive forms of the RingCT structures: field by field, with the
// optional fields chosen by the RingCT type, by data already read and by the
// class version stored in the archive.
#pragma once

#include <cstdint>

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/throw_exception.hpp>
#include <boost/serialization/version.hpp>

#include "ringct/rctTypes.h"
#include "serialization/legacy/collections.h"
#include "serialization/legacy/crypto_types.h"

namespace boost
{
namespace serialization
{
  // A key is stored like the fixed-size cryptographic values: a byte array
  // of its own width.
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, rct::key &k, const version_type)
  {
    ::serialization::legacy::load_fixed_bytes(ar, k.bytes, sizeof(k.bytes));
  }
}
}

namespace serialization
{
namespace legacy
{
  // Types above this one did not exist when these files were written.
  constexpr std::uint8_t last_legacy_rct_type = rct::rct_type_bulletproof_plus;

  // Fields 1 to 5 of the base part, shared by rctSigBase and rctSig. Returns
  // the type byte. The archive holds only the commitment of each output, so
  // the destination key of every outPk entry is set to the identity.
  template <class Archive>
  std::uint8_t load_rct_base_fields(Archive &ar, rct::rctSigBase &rv)
  {
    using boost::serialization::make_nvp;
    ar >> make_nvp("type", rv.type);
    if (rv.type == rct::rct_type_null)
      return rv.type;
    if (rv.type > last_legacy_rct_type)
      boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::other_exception, "Unsupported rct type"));
    if (rv.type == rct::rct_type_simple)
      ar >> make_nvp("pseudoOuts", rv.pseudoOuts);
    ar >> make_nvp("ecdhInfo", rv.ecdhInfo);
    rct::keyV commitments;
    ar >> make_nvp("outPk", commitments);
    rv.outPk.resize(commitments.size());
    rct::key identity{};
    identity.bytes[0] = 1;
    for (size_t i = 0; i < commitments.size(); ++i)
    {
      rv.outPk[i].dest = identity;
      rv.outPk[i].mask = commitments[i];
    }
    ar >> make_nvp("txnFee", rv.txnFee);
    return rv.type;
  }

  // rangeSigs to CLSAGs of the prunable part; `version` is the stored
  // version of whichever object carries them.
  template <class Archive>
  void load_rct_prunable_proofs(Archive &ar, rct::rctSigPrunable &p, unsigned int version)
  {
    using boost::serialization::make_nvp;
    ar >> make_nvp("rangeSigs", p.rangeSigs);
    if (p.rangeSigs.empty())
    {
      ar >> make_nvp("bulletproofs", p.bulletproofs);
      if (version >= 2)
        ar >> make_nvp("bulletproofs_plus", p.bulletproofs_plus);
    }
    ar >> make_nvp("MGs", p.MGs);
    if (version >= 1)
      ar >> make_nvp("CLSAGs", p.CLSAGs);
  }
}
}

BOOST_CLASS_VERSION(rct::rctSigPrunable, 2)
BOOST_CLASS_VERSION(rct::rctSig, 2)
BOOST_CLASS_VERSION(rct::multisig_out, 1)

namespace boost
{
namespace serialization
{
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, rct::rctSigBase &rv, const version_type)
  {
    ::serialization::legacy::load_rct_base_fields(ar, rv);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, rct::rctSigPrunable &p,
                                                                const version_type version)
  {
    ::serialization::legacy::load_rct_prunable_proofs(ar, p, version);
    if (p.rangeSigs.empty())
      ar >> make_nvp("pseudoOuts", p.pseudoOuts);
  }

  // The base part and the prunable part in one object. Here the pseudo
  // outputs follow whenever the type keeps them in the prunable part,
  // whatever rangeSigs holds.
  inline void serialize(boost::archive::portable_binary_iarchive &ar, rct::rctSig &rv, const version_type version)
  {
    const std::uint8_t type = ::serialization::legacy::load_rct_base_fields(ar, rv);
    if (type == rct::rct_type_null)
      return;
    ::serialization::legacy::load_rct_prunable_proofs(ar, rv.p, version);
    if (type >= rct::rct_type_bulletproof && type <= rct::rct_type_bulletproof_plus)
      ar >> make_nvp("pseudoOuts", rv.p.pseudoOuts);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, rct::Bulletproof &bp, const version_type)
  {
    ar >> make_nvp("V", bp.V);
    ar >> make_nvp("A", bp.A);
    ar >> make_nvp("S", bp.S);
    ar >> make_nvp("T1", bp.T1);
    ar >> make_nvp("T2", bp.T2);
    ar >> make_nvp("taux", bp.taux);
    ar >> make_nvp("mu", bp.mu);
    ar >> make_nvp("L", bp.L);
    ar >> make_nvp("R", bp.R);
    ar >> make_nvp("a", bp.a);
    ar >> make_nvp("b", bp.b);
    ar >> make_nvp("t", bp.t);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, rct::BulletproofPlus &bp,
                                                                const version_type)
  {
    ar >> make_nvp("V", bp.V);
    ar >> make_nvp("A", bp.A);
    ar >> make_nvp("A1", bp.A1);
    ar >> make_nvp("B", bp.B);
    ar >> make_nvp("r1", bp.r1);
    ar >> make_nvp("s1", bp.s1);
    ar >> make_nvp("d1", bp.d1);
    ar >> make_nvp("L", bp.L);
    ar >> make_nvp("R", bp.R);
  }

  // The key image is the transaction's, not the signature's: never stored.
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, rct::clsag &sig, const version_type)
  {
    ar >> make_nvp("s", sig.s);
    ar >> make_nvp("c1", sig.c1);
    ar >> make_nvp("D", sig.D);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, rct::mgSig &sig, const version_type)
  {
    ar >> make_nvp("ss", sig.ss);
    ar >> make_nvp("cc", sig.cc);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, rct::boroSig &sig, const version_type)
  {
    ::serialization::legacy::load_object_array(ar, sig.s0);
    ::serialization::legacy::load_object_array(ar, sig.s1);
    ar >> make_nvp("ee", sig.ee);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, rct::rangeSig &sig, const version_type)
  {
    ar >> make_nvp("asig", sig.asig);
    ::serialization::legacy::load_object_array(ar, sig.Ci);
  }

  // Two full keys, whatever the RingCT type of the signature holding it.
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, rct::ecdhTuple &t, const version_type)
  {
    ar >> make_nvp("mask", t.mask);
    ar >> make_nvp("amount", t.amount);
  }

  inline void serialize(boost::archive::portable_binary_iarchive &ar, rct::ctkey &k, const version_type)
  {
    ar >> make_nvp("dest", k.dest);
    ar >> make_nvp("mask", k.mask);
  }

  inline void serialize(boost::archive::portable_binary_iarchive &ar, rct::multisig_kLRki &kLRki, const version_type)
  {
    ar >> make_nvp("k", kLRki.k);
    ar >> make_nvp("L", kLRki.L);
    ar >> make_nvp("R", kLRki.R);
    ar >> make_nvp("ki", kLRki.ki);
  }

  inline void serialize(boost::archive::portable_binary_iarchive &ar, rct::multisig_out &out,
                        const version_type version)
  {
    ar >> make_nvp("c", out.c);
    if (static_cast<unsigned int>(version) >= 1)
      ar >> make_nvp("mu_p", out.mu_p);
  }

  inline void serialize(boost::archive::portable_binary_iarchive &ar, rct::RCTConfig &config, const version_type)
  {
    ar >> make_nvp("range_proof_type", config.range_proof_type);
    ar >> make_nvp("bp_version", config.bp_version);
  }
}
}
