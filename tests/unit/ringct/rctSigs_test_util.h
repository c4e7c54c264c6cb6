// Helpers of the RingCT signature tests: rings around a known real member,
// whole signatures built from a table row, the trip through a transaction's
// binary form with the parts the chain fills in afterwards, and the compute
// pool pinned to a worker count.
#pragma once

#include <algorithm>

#include <stdint.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/threadpool.h"
#include "common/util.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device.hpp"
#include "ringct/rctOps.h"
#include "serialization/binary_archive.h"
#include "ringct/rctSigs.h"
#include "ringct/rct_test_util.h"

namespace rctsigs_test
{
  // Catches what the signature code logs, including the point-decoding
  // failures of "verify" and the performance timers.
  class records : public common_test::log_records
  {
  public:
    records()
      : common_test::log_records("*:WARNING,ringct:INFO,verify:INFO,perf.ringct:ERROR",
                                 {"default", "ringct", "verify", "perf.ringct", "device", "serialization"})
    {
    }
    bool saw(const std::string &category, const std::string &message)
    {
      for (const std::string &m : messages(category))
        if (m == message)
          return true;
      return false;
    }
  };

  inline hw::device &software_device() { return hw::get_device("default"); }

  // Pins the shared compute pool to n runners, or to as many as this machine
  // has processors when it has fewer, for the lifetime of the object.
  class workers
  {
  public:
    explicit workers(unsigned n) : m_saved(tools::get_max_concurrency())
    {
      tools::set_max_concurrency(0);
      const unsigned runners = std::min(n, tools::get_max_concurrency());
      tools::set_max_concurrency(runners);
      tools::threadpool::compute_instance().restart_workers();
      EXPECT_EQ(tools::threadpool::compute_instance().get_max_concurrency(), runners) << "the pool did not follow";
    }
    ~workers()
    {
      tools::set_max_concurrency(m_saved);
      tools::threadpool::compute_instance().restart_workers();
    }
    workers(const workers &) = delete;
    workers &operator=(const workers &) = delete;

  private:
    unsigned m_saved;
  };

  // A spendable output: secret (x, mask) and public (x·G, mask·G + amount·H).
  struct owned_t
  {
    rct::ctkey sk;
    rct::ctkey pk;
    rct::cvn_amount amount;
  };

  inline owned_t owned(rct::cvn_amount amount)
  {
    owned_t o;
    o.amount = amount;
    rct::skpkGen(o.sk.dest, o.pk.dest);
    rct::skGen(o.sk.mask);
    rct::genC(o.pk.mask, o.sk.mask, amount);
    return o;
  }

  inline rct::ctkeyV ring_around(const rct::ctkey &real, size_t n, size_t l)
  {
    rct::ctkeyV ring(n);
    for (size_t i = 0; i < n; ++i)
    {
      if (i == l)
        ring[i] = real;
      else
        rct::genRandomRingMember(ring[i]);
    }
    return ring;
  }

  // x·Hp(x·G): the key image the chain copies into the signatures.
  inline rct::key key_image(const rct::ctkey &sk, const rct::ctkey &pk)
  {
    ge_p3 hp;
    rct::hash_to_p3(hp, pk.dest);
    rct::key hp_key;
    ge_p3_tobytes(hp_key.bytes, &hp);
    return rct::scalarmultKey(hp_key, sk.dest);
  }

  // Everything a signature was made from, so that tests can rebuild or check it.
  struct signed_t
  {
    rct::rctSig rv;
    std::vector<owned_t> inputs;
    std::vector<rct::cvn_amount> outamounts;
    rct::keyV amount_keys;
    rct::ctkeyV outSk;
    rct::key message;
    size_t ring_size = 0;
    std::vector<rct::key> key_images;
  };

  // Input amounts pay the outputs (1000 + 37·i) and a fee of 5000.
  inline signed_t sign_simple(int range_proof_type, int bp_version, size_t n_in, size_t n_out, size_t ring_size,
                              hw::device &hwdev = software_device())
  {
    signed_t s;
    s.ring_size = ring_size;
    rct::cvn_amount out_total = 0;
    rct::keyV destinations;
    for (size_t i = 0; i < n_out; ++i)
    {
      s.outamounts.push_back(1000 + 37 * i);
      out_total += s.outamounts.back();
      destinations.push_back(rct::pointGen());
      s.amount_keys.push_back(rct::skGen());
    }
    const rct::cvn_amount fee = 5000;
    std::vector<rct::cvn_amount> inamounts;
    rct::cvn_amount left = out_total + fee;
    for (size_t i = 0; i < n_in; ++i)
    {
      const rct::cvn_amount a = i + 1 == n_in ? left : left / 2;
      left -= a;
      inamounts.push_back(a);
      s.inputs.push_back(owned(a));
    }
    rct::ctkeyM mixRing;
    std::vector<unsigned int> index;
    rct::ctkeyV inSk;
    for (size_t i = 0; i < n_in; ++i)
    {
      index.push_back(static_cast<unsigned int>((3 * i + 1) % ring_size));
      mixRing.push_back(ring_around(s.inputs[i].pk, ring_size, index.back()));
      inSk.push_back(s.inputs[i].sk);
      s.key_images.push_back(key_image(s.inputs[i].sk, s.inputs[i].pk));
    }
    s.message = rct::skGen();
    s.rv = rct::genRctSimple(s.message, inSk, destinations, inamounts, s.outamounts, fee, mixRing, s.amount_keys,
                             index, s.outSk, {range_proof_type, bp_version}, hwdev);
    return s;
  }

  // One input; amounts carry one extra entry, the fee.
  inline signed_t sign_full(size_t n_out, size_t ring_size)
  {
    signed_t s;
    s.ring_size = ring_size;
    rct::cvn_amount out_total = 0;
    rct::keyV destinations;
    std::vector<rct::cvn_amount> amounts;
    for (size_t i = 0; i < n_out; ++i)
    {
      s.outamounts.push_back(700 + 11 * i);
      out_total += s.outamounts.back();
      destinations.push_back(rct::pointGen());
      s.amount_keys.push_back(rct::skGen());
    }
    amounts = s.outamounts;
    amounts.push_back(3000);
    s.inputs.push_back(owned(out_total + 3000));
    const unsigned int index = static_cast<unsigned int>(ring_size / 2);
    rct::ctkeyM mixRing(ring_size);
    for (size_t j = 0; j < ring_size; ++j)
    {
      if (j == index)
        mixRing[j] = {s.inputs[0].pk};
      else
      {
        mixRing[j].resize(1);
        rct::genRandomRingMember(mixRing[j][0]);
      }
    }
    s.key_images.push_back(key_image(s.inputs[0].sk, s.inputs[0].pk));
    s.message = rct::skGen();
    s.rv = rct::genRct(s.message, {s.inputs[0].sk}, destinations, amounts, mixRing, s.amount_keys, index, s.outSk,
                       {0, 0}, software_device());
    return s;
  }

  // What the chain supplies before a parsed signature is checked: message,
  // rings, key images, and V (the output commitments times 1/8, proof after
  // proof), none of which the transaction form carries.
  inline void expand(const signed_t &s, rct::rctSig &rv)
  {
    const size_t n_in = s.inputs.size();
    EXPECT_TRUE(rv.mixRing.empty()) << "rings are not part of the transaction form";
    rv.message = s.message;
    rv.mixRing = s.rv.mixRing;
    for (size_t i = 0; i < rv.outPk.size() && i < s.rv.outPk.size(); ++i)
      rv.outPk[i].dest = s.rv.outPk[i].dest;
    if (rct::is_rct_clsag(rv.type))
    {
      for (size_t i = 0; i < rv.p.CLSAGs.size() && i < n_in; ++i)
        rv.p.CLSAGs[i].I = s.key_images[i];
    }
    else if (rv.type == rct::rct_type_full)
    {
      if (!rv.p.MGs.empty())
        rv.p.MGs[0].II = s.key_images;
    }
    else
    {
      for (size_t i = 0; i < rv.p.MGs.size() && i < n_in; ++i)
        rv.p.MGs[i].II = {s.key_images[i]};
    }
    rct::key inv_eight;
    memcpy(inv_eight.bytes, INV_EIGHT, 32);
    size_t out = 0;
    for (size_t k = 0; k < rv.p.bulletproofs.size() && k < s.rv.p.bulletproofs.size(); ++k)
    {
      rct::keyV V;
      for (size_t j = 0; j < s.rv.p.bulletproofs[k].V.size() && out < rv.outPk.size(); ++j)
        V.push_back(rct::scalarmultKey(rv.outPk[out++].mask, inv_eight));
      rv.p.bulletproofs[k].V = V;
    }
    for (size_t k = 0; k < rv.p.bulletproofs_plus.size() && k < s.rv.p.bulletproofs_plus.size(); ++k)
    {
      rct::keyV V;
      for (size_t j = 0; j < s.rv.p.bulletproofs_plus[k].V.size() && out < rv.outPk.size(); ++j)
        V.push_back(rct::scalarmultKey(rv.outPk[out++].mask, inv_eight));
      rv.p.bulletproofs_plus[k].V = V;
    }
  }

  // The signature as a node reads it. A transaction carries at most one
  // range proof, so a signature with several goes through the RingCT section
  // of the binary form alone; the others through a whole version-2
  // transaction.
  inline rct::rctSig through_tx(const signed_t &s)
  {
    const size_t n_in = s.inputs.size();
    const size_t n_out = s.rv.outPk.size();
    const size_t proofs = s.rv.p.bulletproofs.size() + s.rv.p.bulletproofs_plus.size();
    rct::rctSig rv;
    if (proofs > 1)
    {
      rct::rctSig w = s.rv;
      std::stringstream ss;
      binary_archive<true> oa(ss);
      EXPECT_TRUE(w.serialize_rctsig_base(oa, n_in, n_out));
      EXPECT_TRUE(w.p.serialize_rctsig_prunable(oa, w.type, n_in, n_out, s.ring_size - 1));
      const std::string blob = ss.str();
      binary_archive<false> ia(blob.data(), blob.size());
      EXPECT_TRUE(rv.serialize_rctsig_base(ia, n_in, n_out));
      EXPECT_TRUE(rv.p.serialize_rctsig_prunable(ia, rv.type, n_in, n_out, s.ring_size - 1));
      for (const rct::Bulletproof &p : rv.p.bulletproofs)
        EXPECT_TRUE(p.V.empty()) << "V is not part of the transaction form";
      for (const rct::BulletproofPlus &p : rv.p.bulletproofs_plus)
        EXPECT_TRUE(p.V.empty()) << "V is not part of the transaction form";
      expand(s, rv);
      return rv;
    }

    cryptonote::transaction tx;
    tx.version = 2;
    for (size_t i = 0; i < n_in; ++i)
    {
      cryptonote::txin_to_key in;
      in.key_offsets.assign(s.ring_size, 1);
      in.k_image = rct::rct2ki(s.key_images[i]);
      tx.vin.push_back(in);
    }
    for (size_t i = 0; i < n_out; ++i)
    {
      cryptonote::tx_out out;
      out.target = cryptonote::txout_to_key{rct::rct2pk(s.rv.outPk[i].dest)};
      tx.vout.push_back(out);
    }
    tx.rct_signatures = s.rv;
    const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
    EXPECT_FALSE(blob.empty());
    cryptonote::transaction parsed;
    EXPECT_TRUE(cryptonote::parse_and_validate_tx_from_blob(blob, parsed));
    rv = parsed.rct_signatures;
    // The parser fills V itself; it must agree with the chain's rule.
    const rct::rctSig parsed_rv = rv;
    expand(s, rv);
    for (size_t k = 0; k < rv.p.bulletproofs.size(); ++k)
      EXPECT_EQ(parsed_rv.p.bulletproofs[k].V, rv.p.bulletproofs[k].V);
    for (size_t k = 0; k < rv.p.bulletproofs_plus.size(); ++k)
      EXPECT_EQ(parsed_rv.p.bulletproofs_plus[k].V, rv.p.bulletproofs_plus[k].V);
    return rv;
  }
}
