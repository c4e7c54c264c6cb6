// A multisig account whose key shares the test draws itself (x = x1 + x2 + ...),
// spendable outputs to it, the construction data an initiator hands to the
// further signers, and the nonce rounds of a signing attempt.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "../cryptonote_core/tx_test_util.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/tx_entries.h"
#include "multisig/multisig_tx_builder_ringct.h"
#include "nft/founder_payment.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"

namespace multisig_test
{
  struct account
  {
    std::vector<crypto::secret_key> shares;
    crypto::secret_key view_secret;
    cryptonote::account_public_address address;

    explicit account(size_t share_count)
    {
      crypto::public_key unused;
      crypto::generate_keys(address.m_view_public_key, view_secret);
      rct::key spend_public = rct::identity();
      for (size_t i = 0; i < share_count; ++i)
      {
        shares.emplace_back();
        crypto::generate_keys(unused, shares.back());
        rct::addKeys(spend_public, spend_public, rct::scalarmultBaseKey(rct::sk2rct(shares.back())));
      }
      address.m_spend_public_key = rct::rct2pk(spend_public);
    }

    // The keys of a signer who holds the shares listed.
    cryptonote::account_keys keys_of(const std::vector<size_t> &held) const
    {
      cryptonote::account_keys keys;
      keys.m_account_address = address;
      keys.m_view_secret_key = view_secret;
      for (size_t i : held)
        keys.m_multisig_keys.push_back(shares[i]);
      keys.m_spend_secret_key = shares[held.at(0)];
      return keys;
    }

    crypto::secret_key spend_secret() const
    {
      crypto::secret_key sum{};
      for (const crypto::secret_key &x : shares)
        sc_add(reinterpret_cast<unsigned char *>(&sum), reinterpret_cast<const unsigned char *>(&sum),
               reinterpret_cast<const unsigned char *>(&x));
      return sum;
    }
  };

  // An output to the account among decoys, with the full key image that the
  // wallet's key exchange would have put together.
  inline cryptonote::tx_source_entry make_source(const account &owner, uint64_t amount, size_t ring_size,
                                                 size_t real_output, uint64_t first_global_index)
  {
    cryptonote::tx_source_entry src =
        tx_test::make_source(owner.address, amount, ring_size, real_output, first_global_index);
    crypto::key_derivation derivation;
    if (!crypto::generate_key_derivation(src.real_out_tx_key, owner.view_secret, derivation))
      throw std::runtime_error("the output's transaction key is no point");
    crypto::secret_key one_time;
    crypto::derive_secret_key(derivation, src.real_output_in_tx_index, owner.spend_secret(), one_time);
    crypto::key_image ki;
    crypto::generate_key_image(rct::rct2pk(src.outputs[real_output].second.dest), one_time, ki);
    src.multisig_kLRki.ki = rct::ki2rct(ki);
    return src;
  }

  // What the initiator records for the further signers.
  struct construction
  {
    std::vector<uint8_t> extra;
    uint32_t subaddr_account = 0;
    std::set<uint32_t> subaddr_minor_indices{0};
    std::vector<cryptonote::tx_source_entry> sources;
    std::vector<cryptonote::tx_destination_entry> destinations;
    cryptonote::tx_destination_entry change;
    rct::RCTConfig rct_config{3, 4};
    crypto::secret_key tx_key{};
    std::vector<crypto::secret_key> additional_tx_keys;
    crypto::secret_key entropy{};
    cryptonote::transaction tx;

    // Reconstruction off writes the keys, the entropy and the transaction;
    // on, it checks them.
    bool init(multisig::signing::tx_builder_ringct_t &builder, const cryptonote::account_keys &keys,
              bool reconstruction)
    {
      return builder.init(keys, extra, subaddr_account, subaddr_minor_indices, sources, destinations, change,
                          rct_config, true, reconstruction, tx_key, additional_tx_keys, entropy, tx);
    }
  };

  // One signing attempt: every participant's two nonces per input and their
  // sums on G and on Hp of the real ring member.
  struct nonce_round
  {
    std::vector<rct::keyM> alpha; // [signer][input][position]
    rct::keyM total_G, total_H;   // [input][position]

    nonce_round(const std::vector<cryptonote::tx_source_entry> &sources, size_t signers)
        : alpha(signers, rct::keyM(sources.size(), rct::keyV(2))),
          total_G(sources.size(), rct::keyV(2, rct::identity())), total_H(sources.size(), rct::keyV(2, rct::identity()))
    {
      for (size_t i = 0; i < sources.size(); ++i)
      {
        const rct::key &P_l = sources[i].outputs[sources[i].real_output].second.dest;
        ge_p3 hp3;
        rct::hash_to_p3(hp3, P_l);
        rct::key Hp;
        ge_p3_tobytes(Hp.bytes, &hp3);
        for (size_t k = 0; k < signers; ++k)
          for (size_t t = 0; t < 2; ++t)
          {
            alpha[k][i][t] = rct::skGen();
            rct::addKeys(total_G[i][t], total_G[i][t], rct::scalarmultBaseKey(alpha[k][i][t]));
            rct::addKeys(total_H[i][t], total_H[i][t], rct::scalarmultKey(Hp, alpha[k][i][t]));
          }
      }
    }
  };

  inline cryptonote::account_public_address treasury_address()
  {
    cryptonote::account_public_address sales, fee;
    if (!cryptonote::tvk_nft::get_founder_payment_addresses(cryptonote::MAINNET, sales, fee))
      throw std::runtime_error("no main-network treasury address");
    return fee;
  }

  // 3000000 to the receiver, 990000 back as change and the treasury's 10000,
  // one four-hundredth of the 4000000 paid out, with its fee proof; the fee
  // is 100.
  inline construction paying(const account &from, const cryptonote::account_public_address &receiver, size_t inputs,
                             size_t ring_size, int32_t bp_version)
  {
    construction c;
    c.rct_config = {3, bp_version};
    const uint64_t total_in = 4000100;
    for (size_t i = 0; i < inputs; ++i)
    {
      const uint64_t amount = i + 1 < inputs ? total_in / inputs : total_in - (inputs - 1) * (total_in / inputs);
      c.sources.push_back(make_source(from, amount, ring_size, (5 * i + 3) % ring_size, 1000 + 400 * i));
    }
    c.change = tx_test::destination(990000, from.address);
    c.destinations = {tx_test::destination(3000000, receiver), c.change, tx_test::destination(10000, treasury_address())};
    c.extra = tx_test::extra_with_nonce(tx_test::fee_proof_nonce(3990000, 10000, 2));
    return c;
  }

  // The initiator's responses for every input of one attempt; `who` is its
  // place in the round.
  inline bool initiator_signs(multisig::signing::tx_builder_ringct_t &initiator, size_t inputs, const nonce_round &round,
                              size_t who, rct::keyV &c_0, rct::keyV &s)
  {
    c_0.assign(inputs, rct::key{});
    s.assign(inputs, rct::key{});
    for (size_t j = 0; j < inputs; ++j)
      if (!initiator.first_partial_sign(j, round.total_G[j], round.total_H[j], round.alpha[who][j], c_0[j], s[j]))
        return false;
    return true;
  }

  // Every input's CLSAG checked on its own, as the chain sees it.
  inline bool clsags_verify(const cryptonote::transaction &tx, const std::vector<cryptonote::tx_source_entry> &sources)
  {
    const rct::rctSig rv = tx_test::as_the_chain_sees(tx, sources);
    if (rv.p.CLSAGs.size() != sources.size() || rv.p.pseudoOuts.size() != sources.size() ||
        tx.vin.size() != sources.size())
      return false;
    const rct::key message = rct::get_pre_mlsag_hash(rv, hw::get_device("default"));
    for (size_t i = 0; i < sources.size(); ++i)
      if (!rct::verRctCLSAGSimple(message, rv.p.CLSAGs[i], rv.mixRing[i], rv.p.pseudoOuts[i]))
        return false;
    return true;
  }
}
