// Shared pieces of the construction and verification tests: spendable outputs
// made without a chain, and a receiver's scan of a built transaction.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <unordered_map>
#include <vector>

#include "crypto/crypto.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_basic/tx_entries.h"
#include "cryptonote_basic/tx_extra.h"
#include "device/device.hpp"
#include "nft/fee_proof.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"
#include "../common/log_records.h"
#include <algorithm>
#include <stdexcept>
#include <string>

namespace tx_test
{
  using subaddress_map = std::unordered_map<crypto::public_key, cryptonote::subaddress_index>;

  // Catches the records of the construction and verification categories,
  // keeping them off the console.
  class log_catch
  {
  public:
    log_catch()
      : m_records("*:WARNING,serialization:DEBUG,verify:DEBUG,blockchain:DEBUG,construct_tx:WARNING",
                  {"serialization", "verify", "blockchain", "construct_tx", "default", "cn"})
    {
    }

    // Whether a record of the category begins with `prefix`.
    bool saw(const std::string &category, const std::string &prefix)
    {
      const auto got = m_records.take();
      return std::any_of(got.begin(), got.end(), [&](const common_test::record &r) {
        return r.category == category && r.message.compare(0, prefix.size(), prefix) == 0;
      });
    }

  private:
    common_test::log_records m_records;
  };

  inline hw::device &software_device() { return hw::get_device("default"); }

  struct wallet
  {
    cryptonote::account_base account;
    subaddress_map subaddresses;

    wallet()
    {
      account.generate();
      subaddresses[account.get_keys().m_account_address.m_spend_public_key] = {0, 0};
    }

    const cryptonote::account_keys &keys() const { return account.get_keys(); }
    const cryptonote::account_public_address &address() const { return keys().m_account_address; }

    // Registers the subaddress, as a wallet does for the ones it has shown.
    cryptonote::account_public_address subaddress(uint32_t major, uint32_t minor)
    {
      const cryptonote::account_public_address a = software_device().get_subaddress(keys(), {major, minor});
      subaddresses[a.m_spend_public_key] = {major, minor};
      return a;
    }
  };

  inline cryptonote::tx_destination_entry destination(uint64_t amount, const cryptonote::account_public_address &addr,
                                                      bool is_subaddress = false)
  {
    cryptonote::tx_destination_entry d;
    d.amount = amount;
    d.addr = addr;
    d.is_subaddress = is_subaddress;
    return d;
  }

  // An output of `amount` to `owner`, as output `out_index` of a transaction
  // that nobody broadcast, hidden among random decoys.
  inline cryptonote::tx_source_entry make_source(const cryptonote::account_public_address &owner, uint64_t amount,
                                                 size_t ring_size, size_t real_output, uint64_t first_global_index,
                                                 size_t out_index = 1)
  {
    cryptonote::tx_source_entry src;
    crypto::public_key tx_pub;
    crypto::secret_key tx_sec;
    crypto::generate_keys(tx_pub, tx_sec);
    crypto::key_derivation derivation;
    crypto::public_key out_key;
    // Without a test's assertions: benchmarks and fuzz targets make outputs too.
    if (!crypto::generate_key_derivation(owner.m_view_public_key, tx_sec, derivation) ||
        !crypto::derive_public_key(derivation, out_index, owner.m_spend_public_key, out_key))
      throw std::runtime_error("the owner's address keys are no points");

    src.mask = rct::skGen();
    rct::ctkey real;
    real.dest = rct::pk2rct(out_key);
    rct::addKeys2(real.mask, src.mask, rct::d2h(amount), rct::H);
    for (size_t k = 0; k < ring_size; ++k)
    {
      rct::ctkey member;
      if (k == real_output)
        member = real;
      else
        rct::genRandomRingMember(member);
      src.outputs.emplace_back(first_global_index + 7 * k + (k * k) % 5, member);
    }
    src.real_output = real_output;
    src.real_out_tx_key = tx_pub;
    src.real_output_in_tx_index = out_index;
    src.amount = amount;
    src.rct = true;
    return src;
  }

  // The same to the wallet's main address.
  inline cryptonote::tx_source_entry make_source(const wallet &owner, uint64_t amount, size_t ring_size,
                                                 size_t real_output, uint64_t first_global_index, size_t out_index = 1)
  {
    return make_source(owner.address(), amount, ring_size, real_output, first_global_index, out_index);
  }

  inline std::vector<std::string> nonces_of(const cryptonote::transaction &tx)
  {
    std::vector<cryptonote::tx_extra_field> fields;
    EXPECT_TRUE(cryptonote::parse_tx_extra(tx.extra, fields));
    std::vector<std::string> nonces;
    for (const auto &f : fields)
      if (const auto *n = boost::get<cryptonote::tx_extra_nonce>(&f))
        nonces.push_back(n->nonce);
    return nonces;
  }

  // These two throw instead of asserting, as make_source does.
  inline std::vector<uint8_t> extra_with_nonce(const std::string &nonce, std::vector<uint8_t> extra = {})
  {
    if (!cryptonote::add_extra_nonce_to_tx_extra(extra, nonce))
      throw std::runtime_error("the nonce does not fit a nonce field");
    return extra;
  }

  inline std::string fee_proof_nonce(uint64_t receivers_total, uint64_t fee, uint64_t fee_index)
  {
    cryptonote::tvk_fee_proof proof;
    std::string out;
    if (!cryptonote::make_tvk_fee_proof(receivers_total, fee, 0, fee_index, proof) ||
        !cryptonote::serialize_tvk_fee_proof(proof, out))
      throw std::runtime_error("no fee proof for that split");
    return out;
  }

  struct found_output
  {
    size_t index;
    uint64_t amount;
    cryptonote::subaddress_index subaddress;
  };

  // What a wallet finds of its own in the transaction: the output, its
  // decoded amount (the commitment checked) and the subaddress it went to.
  inline std::vector<found_output> scan(const wallet &w, const cryptonote::transaction &tx)
  {
    hw::device &dev = software_device();
    const crypto::public_key tx_pub = cryptonote::get_tx_pub_key_from_extra(tx);
    const std::vector<crypto::public_key> additional = cryptonote::get_additional_tx_pub_keys_from_extra(tx);
    crypto::key_derivation main;
    EXPECT_TRUE(dev.generate_key_derivation(tx_pub, w.keys().m_view_secret_key, main));
    std::vector<crypto::key_derivation> additional_derivations(additional.size());
    for (size_t i = 0; i < additional.size(); ++i)
      EXPECT_TRUE(dev.generate_key_derivation(additional[i], w.keys().m_view_secret_key, additional_derivations[i]));

    std::vector<found_output> found;
    for (size_t i = 0; i < tx.vout.size(); ++i)
    {
      crypto::public_key out_key;
      EXPECT_TRUE(cryptonote::get_output_public_key(tx.vout[i], out_key));
      const auto info = cryptonote::is_out_to_acc_precomp(w.subaddresses, out_key, main, additional_derivations, i,
                                                          dev, cryptonote::get_output_view_tag(tx.vout[i]));
      if (!info)
        continue;
      crypto::secret_key scalar;
      EXPECT_TRUE(dev.derivation_to_scalar(info->derivation, i, scalar));
      rct::key mask;
      const uint64_t amount = rct::decodeRctSimple(tx.rct_signatures, rct::sk2rct(scalar), static_cast<unsigned>(i),
                                                   mask, dev);
      found.push_back({i, amount, info->index});
    }
    return found;
  }

  // The RingCT signature as the chain checks it: it fills in the message, the
  // rings and the key images, which the transaction does not carry in it.
  inline rct::rctSig as_the_chain_sees(const cryptonote::transaction &tx,
                                       const std::vector<cryptonote::tx_source_entry> &sources)
  {
    rct::rctSig rv = tx.rct_signatures;
    rv.message = rct::hash2rct(cryptonote::get_transaction_prefix_hash(tx));
    rv.mixRing.clear();
    for (const auto &src : sources)
    {
      rv.mixRing.emplace_back();
      for (const auto &o : src.outputs)
        rv.mixRing.back().push_back(o.second);
    }
    for (size_t i = 0; i < tx.vin.size() && i < rv.p.CLSAGs.size(); ++i)
      rv.p.CLSAGs[i].I = rct::ki2rct(boost::get<cryptonote::txin_to_key>(tx.vin[i]).k_image);
    return rv;
  }

  // Whether every input of a full-form transaction carries a ring signature
  // over its own ring that verifies against the prefix.
  inline bool ring_signatures_hold(const cryptonote::transaction &tx, const std::vector<cryptonote::tx_source_entry> &sources)
  {
    const crypto::hash prefix = cryptonote::get_transaction_prefix_hash(tx);
    for (size_t i = 0; i < tx.vin.size(); ++i)
    {
      std::vector<crypto::public_key> keys;
      for (const auto &o : sources[i].outputs)
        keys.push_back(rct::rct2pk(o.second.dest));
      std::vector<const crypto::public_key *> ring;
      for (const auto &k : keys)
        ring.push_back(&k);
      if (tx.signatures[i].size() != ring.size() ||
          !crypto::check_ring_signature(prefix, boost::get<cryptonote::txin_to_key>(tx.vin[i]).k_image, ring,
                                        tx.signatures[i].data()))
        return false;
    }
    return true;
  }
}
