// Sample chain and RingCT objects for the legacy-archive tests. Every key,
// hash and amount gets a value of its own, so a loader that puts a field in
// the wrong place, or reads one twice, shows up as a difference.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/tx_entries.h"
#include "ringct/rctTypes.h"

namespace legacy_samples
{
  // Hands out sample values derived from one counter, which moves on by one per value. Nothing is
  // random: a fresh filler asked for the same things in the same order gives the same values, so
  // adding or reordering a draw changes the ones after it.
  class filler
  {
  public:
    template <class T>
    T bytes_of()
    {
      // Writes straight over the object's bytes, so T must be trivially copyable and must not hold
      // pointers or containers. The first draw has next_ = 1 and yields 32, 39, 46 and so on, the
      // second starts at 63; the cast keeps the low eight bits.
      T v;
      unsigned char *p = reinterpret_cast<unsigned char *>(&v);
      for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<unsigned char>(next_ * 31 + i * 7 + 1);
      ++next_;
      return v;
    }
    rct::key key() { return bytes_of<rct::key>(); }
    rct::keyV keys(size_t n)
    {
      rct::keyV v;
      for (size_t i = 0; i < n; ++i)
        v.push_back(key());
      return v;
    }
    // Shares the counter with bytes_of: 8919 if it is the first draw, 16838 if it is the second.
    uint64_t number() { return 1000 + 7919 * next_++; }

  private:
    unsigned next_ = 1;
  };

  inline rct::Bulletproof bulletproof(filler &f)
  {
    rct::Bulletproof bp;
    // V has two keys while L and R have three each, so V mixed up with either shows in the length
    // as well. The comma expressions below run left to right, which keeps the draws in the written
    // order.
    bp.V = f.keys(2);
    bp.A = f.key(), bp.S = f.key(), bp.T1 = f.key(), bp.T2 = f.key(), bp.taux = f.key(), bp.mu = f.key();
    bp.L = f.keys(3), bp.R = f.keys(3);
    bp.a = f.key(), bp.b = f.key(), bp.t = f.key();
    return bp;
  }

  inline rct::BulletproofPlus bulletproof_plus(filler &f)
  {
    rct::BulletproofPlus bp;
    bp.V = f.keys(1);
    bp.A = f.key(), bp.A1 = f.key(), bp.B = f.key(), bp.r1 = f.key(), bp.s1 = f.key(), bp.d1 = f.key();
    bp.L = f.keys(2), bp.R = f.keys(2);
    return bp;
  }

  inline rct::rangeSig range_sig(filler &f) { return f.bytes_of<rct::rangeSig>(); }

  inline rct::mgSig mg(filler &f)
  {
    rct::mgSig sig;
    // A braced list is evaluated left to right, so the three rows of two keys are drawn in order;
    // arguments of an ordinary function call would have no such guarantee.
    sig.ss = {f.keys(2), f.keys(2), f.keys(2)};
    sig.cc = f.key();
    return sig;
  }

  inline rct::clsag clsag(filler &f)
  {
    rct::clsag sig;
    sig.s = f.keys(4);
    sig.c1 = f.key();
    sig.D = f.key();
    return sig;
  }

  // A signature of `type` shaped as that type stores it.
  inline rct::rctSig rct_sig(filler &f, uint8_t type)
  {
    rct::rctSig rv;
    rv.type = type;
    // The null type carries nothing but its type and draws nothing from the filler.
    if (type == rct::rct_type_null)
      return rv;
    // Only the simple type keeps pseudoOuts in the signature itself; the bulletproof and later
    // types below put them in rv.p, and the full type sets neither.
    if (type == rct::rct_type_simple)
      rv.pseudoOuts = f.keys(2);
    for (int i = 0; i < 2; ++i)
    {
      rv.ecdhInfo.push_back({f.key(), f.key()});
      // The first key of each pair is the same fixed value for both outputs; only the second is
      // drawn.
      rv.outPk.push_back({rct::key{{1}}, f.key()});
    }
    rv.txnFee = f.number();
    switch (type)
    {
    case rct::rct_type_full:
    case rct::rct_type_simple:
      rv.p.rangeSigs = {range_sig(f), range_sig(f)};
      rv.p.MGs = {mg(f)};
      break;
    case rct::rct_type_bulletproof:
    case rct::rct_type_bulletproof2:
      rv.p.bulletproofs = {bulletproof(f)};
      rv.p.MGs = {mg(f), mg(f)};
      rv.p.pseudoOuts = f.keys(2);
      break;
    case rct::rct_type_clsag:
      rv.p.bulletproofs = {bulletproof(f)};
      rv.p.CLSAGs = {clsag(f), clsag(f)};
      rv.p.pseudoOuts = f.keys(2);
      break;
    // Any type not named above gets the bulletproof_plus layout, so a new type with another shape
    // needs a case of its own.
    default:
      rv.p.bulletproofs_plus = {bulletproof_plus(f)};
      rv.p.CLSAGs = {clsag(f), clsag(f)};
      rv.p.pseudoOuts = f.keys(2);
      break;
    }
    return rv;
  }

  // A transaction with one input and one output of every kind.
  inline cryptonote::transaction transaction(filler &f, uint64_t version, uint8_t rct_type)
  {
    cryptonote::transaction tx;
    tx.version = version;
    tx.unlock_time = f.number();
    tx.vin.push_back(cryptonote::txin_gen{f.number()});
    tx.vin.push_back(cryptonote::txin_to_script{f.bytes_of<crypto::hash>(), f.number(), {1, 2, 3}});
    cryptonote::txin_to_scripthash sh;
    sh.prev = f.bytes_of<crypto::hash>();
    sh.prevout = f.number();
    sh.script.keys = {f.bytes_of<crypto::public_key>()};
    sh.script.script = {9, 8};
    sh.sigset = {7};
    tx.vin.push_back(sh);
    tx.vin.push_back(cryptonote::txin_to_key{f.number(), {f.number(), 1, 2}, f.bytes_of<crypto::key_image>()});
    tx.vout.push_back({f.number(), cryptonote::txout_to_script{{f.bytes_of<crypto::public_key>()}, {4, 5}}});
    tx.vout.push_back({f.number(), cryptonote::txout_to_scripthash{f.bytes_of<crypto::hash>()}});
    tx.vout.push_back({f.number(), cryptonote::txout_to_key{f.bytes_of<crypto::public_key>()}});
    tx.vout.push_back(
      {f.number(), cryptonote::txout_to_tagged_key{f.bytes_of<crypto::public_key>(), crypto::view_tag{0x5c}}});
    // Includes a zero and bytes above 127, which text handling or signed characters would alter.
    tx.extra = {0x01, 0x02, 0xfe, 0x00, 0x80};
    // Version 1 carries plain signatures and ignores rct_type; any other version takes its
    // signature from rct_sig. The lists of one, none and two put an empty list between filled
    // ones.
    if (version == 1)
      tx.signatures = {
        {f.bytes_of<crypto::signature>()}, {}, {f.bytes_of<crypto::signature>(), f.bytes_of<crypto::signature>()}};
    else
      tx.rct_signatures = rct_sig(f, rct_type);
    return tx;
  }

  inline cryptonote::tx_destination_entry destination(filler &f)
  {
    cryptonote::tx_destination_entry d;
    d.original = "TV1destination-address-text";
    d.amount = f.number();
    d.addr.m_spend_public_key = f.bytes_of<crypto::public_key>();
    d.addr.m_view_public_key = f.bytes_of<crypto::public_key>();
    // Both flags are true, so a load that leaves either one false is noticed.
    d.is_subaddress = true;
    d.is_integrated = true;
    return d;
  }

  inline cryptonote::tx_source_entry source(filler &f)
  {
    cryptonote::tx_source_entry s;
    for (int i = 0; i < 3; ++i)
      s.outputs.push_back({f.number(), rct::ctkey{f.key(), f.key()}});
    // An index into the three outputs above, pointing at the middle one, so it must stay below
    // their number.
    s.real_output = 1;
    s.real_out_tx_key = f.bytes_of<crypto::public_key>();
    s.real_out_additional_tx_keys = {f.bytes_of<crypto::public_key>(), f.bytes_of<crypto::public_key>()};
    s.real_output_in_tx_index = f.number();
    s.amount = f.number();
    s.rct = true;
    s.mask = f.key();
    s.multisig_kLRki = {f.key(), f.key(), f.key(), f.key()};
    return s;
  }
}
