// Random but well-formed RingCT signatures, for the format tests of this
// folder, the transaction tests and the transaction benchmark alike: one
// builder, so that every user exercises the same shapes of every type.
#pragma once

#include <random>

#include "ringct/rctTypes.h"

namespace rct_samples
{
  template <class T>
  T random_pod(std::mt19937_64 &rng)
  {
    T v;
    unsigned char *p = reinterpret_cast<unsigned char *>(&v);
    for (size_t i = 0; i < sizeof(T); ++i)
      p[i] = static_cast<unsigned char>(rng());
    return v;
  }

  inline rct::keyV random_keys(std::mt19937_64 &rng, size_t n)
  {
    rct::keyV v(n);
    for (auto &k : v)
      k = random_pod<rct::key>(rng);
    return v;
  }

  // Rounds of an aggregate range proof over `outputs` amounts: 6 for one
  // amount, one more for every doubling of the padded count.
  inline size_t proof_rounds(size_t outputs)
  {
    size_t rounds = 6;
    while ((size_t(1) << (rounds - 6)) < outputs)
      ++rounds;
    return rounds;
  }

  template <class Proof>
  Proof random_proof(std::mt19937_64 &rng, size_t rounds)
  {
    Proof p{};
    p.A = random_pod<rct::key>(rng);
    p.L = random_keys(rng, rounds);
    p.R = random_keys(rng, rounds);
    return p;
  }

  // A signature of `type` whose parts have the sizes the reader expects for
  // `inputs` inputs, `outputs` outputs and rings of `ring` members. Type 1
  // (full) signs all inputs in one MLSAG.
  inline rct::rctSig random_sig(std::mt19937_64 &rng, uint8_t type, size_t inputs, size_t outputs, size_t ring,
                                uint64_t fee)
  {
    rct::rctSig s;
    s.type = type;
    s.txnFee = fee;
    if (type == rct::rct_type_null)
      return s;
    const bool compact = type >= rct::rct_type_bulletproof2;
    s.ecdhInfo.resize(outputs);
    for (auto &e : s.ecdhInfo)
    {
      e.mask = compact ? rct::key{} : random_pod<rct::key>(rng);
      e.amount = compact ? rct::d2h(rng()) : random_pod<rct::key>(rng);
    }
    s.outPk.resize(outputs);
    for (auto &o : s.outPk)
      o.mask = random_pod<rct::key>(rng);
    if (type == rct::rct_type_simple)
      s.pseudoOuts = random_keys(rng, inputs);
    if (rct::is_rct_borromean(type))
    {
      s.p.rangeSigs.resize(outputs);
      for (auto &r : s.p.rangeSigs)
        r = random_pod<rct::rangeSig>(rng);
    }
    else if (rct::is_rct_bulletproof_plus(type))
    {
      rct::BulletproofPlus p = random_proof<rct::BulletproofPlus>(rng, proof_rounds(outputs));
      p.d1 = random_pod<rct::key>(rng);
      s.p.bulletproofs_plus.push_back(p);
    }
    else
    {
      rct::Bulletproof p = random_proof<rct::Bulletproof>(rng, proof_rounds(outputs));
      p.t = random_pod<rct::key>(rng);
      s.p.bulletproofs.push_back(p);
    }
    if (type >= rct::rct_type_bulletproof)
      s.p.pseudoOuts = random_keys(rng, inputs);
    if (rct::is_rct_clsag(type))
    {
      s.p.CLSAGs.resize(inputs);
      for (auto &c : s.p.CLSAGs)
      {
        c.s = random_keys(rng, ring);
        c.c1 = random_pod<rct::key>(rng);
        c.D = random_pod<rct::key>(rng);
      }
    }
    else
    {
      const size_t sigs = type == rct::rct_type_full ? 1 : inputs;
      const size_t cols = type == rct::rct_type_full ? inputs + 1 : 2;
      s.p.MGs.resize(sigs);
      for (auto &m : s.p.MGs)
      {
        m.ss.resize(ring);
        for (auto &row : m.ss)
          row = random_keys(rng, cols);
        m.cc = random_pod<rct::key>(rng);
      }
    }
    return s;
  }
}
