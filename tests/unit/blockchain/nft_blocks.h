// Transactions that carry the coin's NFT markers, for tests that send them
// through the chain: Founder purchase markers and miner award markers encoded
// by the NFT rules code, an award signer holding a key pair of its own (the
// chain trusts only the coin's NFT Rewards wallet, so the signatures of this
// one are for refusals), and spendable transactions of the construction
// code whose extra carries markers.
#pragma once

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "../cryptonote_core/tx_checks_chain.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/tx_extra.h"
#include "cryptonote_core/blockchain.h"
#include "nft/awards.h"
#include "nft/founder_payment.h"
#include "nft/markers.h"

namespace nft_blocks
{
  using cryptonote::transaction;
  using cryptonote::tvk_nft::award_marker;
  using cryptonote::tvk_nft::purchase_marker;

  // A fresh address of the rigs' fake chain, for owners and winners.
  inline std::string fakechain_address()
  {
    cryptonote::account_base a;
    a.generate();
    return a.get_public_address_str(cryptonote::FAKECHAIN);
  }

  // The catalogue NFTs that the test blocks buy and award, minted as the
  // chain's start-up backfills them.
  inline void mint_test_nfts(cryptonote::BlockchainDB &db)
  {
    const crypto::hash mint_block = crypto::cn_fast_hash("mint", 4);
    for (uint64_t h : {100000, 200000, 100001})
      cryptonote::store_tvk_nft_for_height(db, h, mint_block, true);
  }

  // A purchase at the fixed Founder price. Version 2 gets proofs of zero bytes
  // of the right sizes: the shape of a proven marker, not a valid proof.
  inline purchase_marker founder_purchase(const std::string &nft_id, const std::string &owner, uint8_t version = 1)
  {
    purchase_marker m;
    m.nft_id = nft_id;
    m.owner = owner;
    m.price = cryptonote::tvk_nft::founder_price;
    m.fee = cryptonote::tvk_nft::founder_fee;
    m.seller_amount = cryptonote::tvk_nft::founder_seller_amount;
    m.version = version;
    if (version == 2)
    {
      m.sales_tx_key.assign(cryptonote::tvk_nft::payment_tx_key_size, '\0');
      m.sales_proof.assign(cryptonote::tvk_nft::payment_proof_size, '\0');
      m.fee_tx_key.assign(cryptonote::tvk_nft::payment_tx_key_size, '\0');
      m.fee_proof.assign(cryptonote::tvk_nft::payment_proof_size, '\0');
    }
    return m;
  }

  // An unsigned award; below height 200000 the chain takes version 1 of a
  // Genesis id with any window start < end.
  inline award_marker genesis_award(const std::string &nft_id, const std::string &winner, uint64_t window_start = 1,
                                    uint64_t window_end = 2, uint8_t version = 1)
  {
    award_marker m;
    m.nft_id = nft_id;
    m.winner = winner;
    m.window_start = window_start;
    m.window_end = window_end;
    m.version = version;
    return m;
  }

  // Signs version-2 awards the way the NFT Rewards wallet does, with a key
  // pair generated for the test.
  struct award_signer
  {
    cryptonote::account_base rewards;

    award_signer() { rewards.generate(); }

    std::string address() const { return rewards.get_public_address_str(cryptonote::MAINNET); }

    award_marker sign(award_marker m, cryptonote::network_type nettype) const
    {
      m.version = 2;
      const std::string payload = cryptonote::tvk_nft::get_award_signing_payload(m, static_cast<int>(nettype));
      crypto::signature sig;
      crypto::generate_signature(crypto::cn_fast_hash(payload.data(), payload.size()),
                                 rewards.get_keys().m_account_address.m_spend_public_key,
                                 rewards.get_keys().m_spend_secret_key, sig);
      m.signature.assign(reinterpret_cast<const char *>(&sig), sizeof(sig));
      return m;
    }
  };

  // The extra fields as the wallet writes them; false when the marker does
  // not encode.
  inline bool add_purchase(std::vector<uint8_t> &extra, const purchase_marker &m)
  {
    std::string encoded;
    return cryptonote::tvk_nft::serialize_purchase_marker(m, encoded) &&
           cryptonote::add_tvk_nft_purchase_to_tx_extra(extra, encoded);
  }

  inline bool add_award(std::vector<uint8_t> &extra, const award_marker &m)
  {
    std::string encoded;
    return cryptonote::tvk_nft::serialize_award_marker(m, encoded) &&
           cryptonote::add_tvk_genesis_award_to_tx_extra(extra, encoded);
  }

  // The purchases first, as the check reads them.
  inline void add_markers(std::vector<uint8_t> &extra, const std::vector<purchase_marker> &purchases,
                          const std::vector<award_marker> &awards)
  {
    for (const purchase_marker &m : purchases)
      if (!add_purchase(extra, m))
        throw std::runtime_error("a purchase marker that does not encode");
    for (const award_marker &m : awards)
      if (!add_award(extra, m))
        throw std::runtime_error("an award marker that does not encode");
  }

  // A transaction of no value that only carries the given markers: the NFT
  // rules read nothing else, so the functions of a block's markers take it,
  // while the chain's other checks would not.
  inline transaction marker_tx(const std::vector<purchase_marker> &purchases,
                               const std::vector<award_marker> &awards = {})
  {
    transaction tx;
    tx.version = 1;
    add_markers(tx.extra, purchases, awards);
    tx.invalidate_hashes();
    return tx;
  }

  // A spendable ring-16 CLSAG/Bulletproofs+ transaction of the construction
  // code over ring members written straight into the chain's store (blocks
  // of version `hf` on its top), carrying the markers in its extra. Blocks
  // the chain rig makes afterwards go on top of the members' blocks.
  inline transaction spendable_tx(cryptonote::Blockchain &chain, uint8_t hf, std::mt19937_64 &rng,
                                  const std::vector<purchase_marker> &purchases,
                                  const std::vector<award_marker> &awards = {})
  {
    std::vector<uint8_t> extra;
    add_markers(extra, purchases, awards);
    tx_checks_chain::built_tx b;
    tx_checks_chain::build_over_store(chain.get_db(), hf, rng, b, {4000000000000, 2000000000000}, 16, {2, 4}, true, 10,
                                      false, extra);
    // The members' blocks moved the top under the chain's weight limit.
    if (!chain.update_next_cumulative_weight_limit())
      throw std::runtime_error("the weight limit over the members' blocks");
    return b.tx;
  }

  // A version-1 transfer of the construction code that then gets the
  // markers in its extra and its ring signatures made again over the new
  // prefix: what a wallet that predates the payment proofs relayed.
  // Construction now refuses an unproven purchase, and a proven one names an
  // NFT minted at height 100000 or later, so below that height this is the
  // only purchase a block can hold. Ring members in blocks of version `hf`,
  // which must still take version-1 transactions. A quarter of the two
  // inputs of `input_amount` each is the fee: the default pays too little
  // for the pool to admit it from a peer.
  inline transaction legacy_tx(cryptonote::Blockchain &chain, uint8_t hf, std::mt19937_64 &rng,
                               const std::vector<purchase_marker> &purchases,
                               const std::vector<award_marker> &awards = {}, uint64_t input_amount = 5000000)
  {
    // Inputs of one amount: the member writer numbers the plain outputs of
    // all inputs as one amount's.
    tx_checks_chain::built_tx b;
    tx_checks_chain::build_over_store(chain.get_db(), hf, rng, b, {input_amount, input_amount}, 4, {0, 0}, false);
    if (!chain.update_next_cumulative_weight_limit())
      throw std::runtime_error("the weight limit over the members' blocks");
    transaction tx = b.tx;
    add_markers(tx.extra, purchases, awards);
    tx.invalidate_hashes();
    const crypto::hash prefix = cryptonote::get_transaction_prefix_hash(tx);
    for (size_t i = 0; i < tx.vin.size(); ++i)
    {
      const cryptonote::txin_to_key &in = boost::get<cryptonote::txin_to_key>(tx.vin[i]);
      bool signed_input = false;
      for (const cryptonote::tx_source_entry &src : b.sources)
      {
        cryptonote::keypair ephemeral;
        crypto::key_image image;
        if (!cryptonote::generate_key_image_helper(b.sender.keys(), b.sender.subaddresses,
                                                   rct::rct2pk(src.outputs[src.real_output].second.dest),
                                                   src.real_out_tx_key, src.real_out_additional_tx_keys,
                                                   src.real_output_in_tx_index, ephemeral, image,
                                                   tx_test::software_device()) ||
            image != in.k_image)
          continue;
        std::vector<crypto::public_key> keys;
        for (const cryptonote::tx_source_entry::output_entry &o : src.outputs)
          keys.push_back(rct::rct2pk(o.second.dest));
        std::vector<const crypto::public_key *> ring;
        for (const crypto::public_key &k : keys)
          ring.push_back(&k);
        tx.signatures[i].resize(ring.size());
        signed_input = crypto::generate_ring_signature(prefix, image, ring, ephemeral.sec, src.real_output,
                                                       tx.signatures[i].data());
        break;
      }
      if (!signed_input)
        throw std::runtime_error("an input of the legacy transaction could not be signed again");
    }
    return db_test::parsed(tx).first;
  }
}
