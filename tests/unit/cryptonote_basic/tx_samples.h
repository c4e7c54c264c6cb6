// Random but well-formed transactions for the format tests.
#pragma once

#include <random>
#include <string>

#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "../ringct/rct_samples.h"
#include "../serialization/blob_literals.h"

namespace tx_samples
{
  using blob_literals::bytes;

  using rct_samples::random_keys;
  using rct_samples::random_pod;

  // `ring` fixes the number of offsets, and the callers size their signatures by the same number,
  // so the two must stay equal.
  inline cryptonote::txin_to_key key_input(std::mt19937_64 &rng, size_t ring)
  {
    cryptonote::txin_to_key in;
    // About one input in three gets a random 64-bit amount and the rest get 0, so both short and
    // long encodings of the number occur.
    in.amount = rng() % 3 == 0 ? rng() : 0;
    for (size_t i = 0; i < ring; ++i)
      in.key_offsets.push_back(rng() % 100000);
    in.k_image = random_pod<crypto::key_image>(rng);
    return in;
  }

  // `tagged` chooses between the two target types; version 1 transactions pass false.
  inline cryptonote::tx_out random_output(std::mt19937_64 &rng, bool tagged)
  {
    cryptonote::tx_out out;
    out.amount = rng() % 2 ? rng() : 0;
    // A braced list is evaluated from left to right, so the key is drawn before the view tag and a
    // given seed keeps giving the same output.
    if (tagged)
      out.target = cryptonote::txout_to_tagged_key{random_pod<crypto::public_key>(rng),
                                                   random_pod<crypto::view_tag>(rng)};
    else
      out.target = cryptonote::txout_to_key{random_pod<crypto::public_key>(rng)};
    return out;
  }

  // The extra field gets the public key first and then a nonce that wraps an 8-byte encrypted
  // payment id. Both go through the library's own helpers, so the field has the form its parser
  // expects.
  inline void random_extra(std::mt19937_64 &rng, cryptonote::transaction &tx)
  {
    cryptonote::add_tx_pub_key_to_extra(tx, random_pod<crypto::public_key>(rng));
    cryptonote::blobdata nonce;
    cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(nonce, random_pod<crypto::hash8>(rng));
    cryptonote::add_extra_nonce_to_tx_extra(tx.extra, nonce);
  }

  // A version-1 transaction: key inputs with one ring signature per member.
  inline cryptonote::transaction random_v1(std::mt19937_64 &rng, size_t inputs, size_t outputs, size_t ring)
  {
    cryptonote::transaction tx;
    tx.version = 1;
    tx.unlock_time = rng() % 1000;
    for (size_t i = 0; i < inputs; ++i)
      tx.vin.push_back(key_input(rng, ring));
    for (size_t i = 0; i < outputs; ++i)
      tx.vout.push_back(random_output(rng, false));
    random_extra(rng, tx);
    // The lists mirror the inputs: 2 inputs with ring 3 give two lists of three signatures.
    tx.signatures.resize(inputs);
    for (auto &list : tx.signatures)
      for (size_t i = 0; i < ring; ++i)
        list.push_back(random_pod<crypto::signature>(rng));
    return tx;
  }

  // The single input is a txin_gen with a height below 1000000, and no signatures are added. The
  // output carries a view tag for version 2 only.
  inline cryptonote::transaction random_coinbase(std::mt19937_64 &rng, uint64_t version)
  {
    cryptonote::transaction tx;
    tx.version = version;
    tx.unlock_time = 60;
    tx.vin.push_back(cryptonote::txin_gen{rng() % 1000000});
    tx.vout.push_back(random_output(rng, version == 2));
    random_extra(rng, tx);
    return tx;
  }

  // A version-2 transaction with a well-formed RingCT signature of `type`.
  inline cryptonote::transaction random_v2(std::mt19937_64 &rng, uint8_t type, size_t inputs, size_t outputs,
                                           size_t ring)
  {
    cryptonote::transaction tx;
    tx.version = 2;
    for (size_t i = 0; i < inputs; ++i)
      tx.vin.push_back(key_input(rng, ring));
    // Types from rct_type_clsag upwards get view-tagged outputs and lower ones plain keys, so both
    // target types are seen with version 2.
    for (size_t i = 0; i < outputs; ++i)
      tx.vout.push_back(random_output(rng, type >= rct::rct_type_clsag));
    random_extra(rng, tx);

    // The null type keeps the default signature object. For the others the same input, output and
    // ring counts go to random_sig, so that the signature's lists fit the prefix.
    if (type != rct::rct_type_null)
      tx.rct_signatures = rct_samples::random_sig(rng, type, inputs, outputs, ring, rng() % 100000000);
    return tx;
  }

  // Returns the serializer's own verdict. After a false answer `tx` should not be relied on; the
  // callers pass a fresh object for each blob.
  inline bool parse(const std::string &blob, cryptonote::transaction &tx)
  {
    binary_archive<false> ar(blob.data(), blob.size());
    return serialization::serialize(ar, tx);
  }
}
