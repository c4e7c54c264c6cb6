/*
 * Checks, and on the sender's side makes, the two proofs that a purchase paid the sales wallet and
 * the treasury. Verification loads both addresses, rebuilds the signed hash from the transaction
 * and the marker, then checks one proof and one sum of outputs per address. Making the proofs
 * takes the same path to the hash, signs it for each address, writes the marker back into the
 * extra and finishes by running the verification. This works because the hash leaves out whatever
 * the proofs change.
 */
#include "nft/founder_payment.h"

#include <string.h>

#include <typeinfo>
#include <vector>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device.hpp"
#include "nft/catalogue.h"
#include "nft/nft_config.h"
#include "ringct/rctOps.h"

namespace cryptonote
{
  namespace tvk_nft
  {
    namespace
    {
      // Fake-chain tests sign as the main network does.
      uint8_t network_byte(network_type nettype) { return nettype == FAKECHAIN ? 0 : static_cast<uint8_t>(nettype); }

      // Reads sizeof(T) bytes without looking at the string's length, so the caller must have
      // compared the sizes first.
      template <class T>
      void copy_from_bytes(T &pod, const std::string &bytes)
      {
        static_assert(sizeof(T) == 32 || sizeof(T) == 64, "key or signature");
        memcpy(&pod, bytes.data(), sizeof(T));
      }

      template <class T>
      std::string to_bytes(const T &pod)
      {
        return std::string(reinterpret_cast<const char *>(&pod), sizeof(T));
      }

      // Takes plain standard addresses only: the proofs for these wallets are made and checked
      // without a spend key, which is the form for an address that is not a subaddress. The result
      // is written only on success.
      bool parse_standard_address(network_type nettype, const char *text, account_public_address &address)
      {
        address_parse_info info;
        if (!get_account_address_from_str(info, nettype, text))
          return false;
        if (info.is_subaddress || info.has_payment_id)
          return false;
        if (!is_valid_payment_key(info.address.m_spend_public_key) ||
            !is_valid_payment_key(info.address.m_view_public_key))
          return false;
        address = info.address;
        return true;
      }
    }

    bool is_valid_payment_key(const crypto::public_key &key)
    {
      if (!crypto::check_key(key))
        return false;
      // check_key accepts points with a small-order part, so the subgroup needs its own test. The
      // identity lies in the subgroup and is ruled out last.
      if (!rct::isInMainSubgroup(rct::pk2rct(key)))
        return false;
      return !(rct::pk2rct(key) == rct::identity());
    }

    bool get_founder_payment_addresses(network_type nettype, account_public_address &sales,
                                       account_public_address &fee)
    {
      account_public_address s, f;
      if (!parse_standard_address(nettype, founder_sales_wallet_address, s) ||
          !parse_standard_address(nettype, fee_treasury_address, f))
        return false;
      // One address could not pass both later checks, since its outputs cannot add up to the
      // seller's share and to the fee at once.
      if (s.m_spend_public_key == f.m_spend_public_key && s.m_view_public_key == f.m_view_public_key)
        return false;
      sales = s;
      fee = f;
      return true;
    }

    bool get_founder_payment_message_hash(const transaction &tx, const purchase_marker &marker,
                                          network_type nettype, crypto::public_key &tx_pub_key,
                                          crypto::hash &message_hash)
    {
      // Version 1 transactions carry plain output amounts, which the sum of payments relies on. A
      // zero unlock time means the wallets are not paid with time-locked outputs.
      if (tx.version != 1 || tx.unlock_time != 0 || tx.vin.empty() || tx.vout.empty())
        return false;
      if (!is_founder_id(marker.nft_id))
        return false;
      if (marker.version != 2 || marker.price != founder_price || marker.fee != founder_fee ||
          marker.seller_amount != founder_seller_amount)
        return false;

      address_parse_info owner;
      // Unlike the two wallets, the owner may be a subaddress, because no payment is derived from
      // this address here.
      if (!get_account_address_from_str(owner, nettype, marker.owner) || owner.has_payment_id ||
          !is_valid_payment_key(owner.address.m_spend_public_key) ||
          !is_valid_payment_key(owner.address.m_view_public_key))
        return false;

      for (const txin_v &in : tx.vin)
        if (!boost::get<txin_to_key>(&in))
          return false;

      // The marker passed in must match the field in the transaction byte for byte, proofs
      // included. Otherwise a caller could check one marker while the chain carries another.
      std::string own_encoding;
      if (!serialize_purchase_marker(marker, own_encoding))
        return false;

      std::vector<tx_extra_field> fields;
      if (!parse_tx_extra(tx.extra, fields) || fields.empty())
        return false;
      // Exactly one of each is required, so there is a single R for both proofs and no doubt about
      // which purchase they cover. Additional public keys are refused because outputs could then
      // be derived from a key other than R.
      size_t pub_keys = 0, purchases = 0;
      crypto::public_key R{};
      for (const tx_extra_field &field : fields)
      {
        if (const auto *pk = boost::get<tx_extra_pub_key>(&field))
        {
          ++pub_keys;
          R = pk->pub_key;
        }
        else if (const auto *purchase = boost::get<tx_extra_tvk_nft_purchase>(&field))
        {
          ++purchases;
          if (purchase->marker != own_encoding)
            return false;
        }
        else if (boost::get<tx_extra_tvk_genesis_award>(&field) || boost::get<tx_extra_additional_pub_keys>(&field))
          return false;
      }
      if (pub_keys != 1 || purchases != 1)
        return false;
      if (!is_valid_payment_key(R))
        return false;

      // The proofs sit inside the purchase field, so a hash over that field would change once they
      // are stored. The copy drops the whole field and keeps the rest of the extra, in its order,
      // under the hash.
      transaction stripped = tx;
      if (!remove_field_from_tx_extra(stripped.extra, typeid(tx_extra_tvk_nft_purchase)))
        return false;
      const crypto::hash prefix_hash = get_transaction_prefix_hash(stripped);

      // The version 1 encoding has no proofs but still binds the marker's other content, which the
      // stripped prefix no longer covers.
      purchase_marker v1 = marker;
      v1.version = 1;
      std::string v1_encoding;
      if (!serialize_purchase_marker(v1, v1_encoding))
        return false;

      // The signed bytes are the domain, one network byte, the 32-byte prefix hash and the version
      // 1 marker. The network byte keeps a proof made for one network from holding on another.
      std::string data(founder_payment_domain, founder_payment_domain_size);
      data.push_back(static_cast<char>(network_byte(nettype)));
      data.append(reinterpret_cast<const char *>(prefix_hash.data), sizeof(prefix_hash.data));
      data += v1_encoding;

      // Both results are written only here, so a failed call leaves them unchanged.
      tx_pub_key = R;
      crypto::cn_fast_hash(data.data(), data.size(), message_hash);
      return true;
    }

    // First proves that D is the shared secret between R and the address, then uses D to find
    // which outputs belong to the address and adds up their amounts.
    bool verify_founder_payment_output(const transaction &tx, const crypto::public_key &tx_pub_key,
                                       const account_public_address &address, const crypto::hash &message_hash,
                                       const std::string &tx_key, const std::string &proof,
                                       uint64_t expected_amount)
    {
      // These are 32 and 64 bytes; the raw copies below depend on it.
      if (tx_key.size() != sizeof(crypto::public_key) || proof.size() != sizeof(crypto::signature))
        return false;
      crypto::public_key D;
      copy_from_bytes(D, tx_key);
      // The derivation multiplies by 8, which would wipe out a small-order part, so without this
      // test several values of D could lead to the same outputs.
      if (!is_valid_payment_key(D))
        return false;
      crypto::signature sig;
      copy_from_bytes(sig, proof);
      // Shows that one secret r gives both R = r·G and D = r·A. The null argument means no spend
      // key, and 2 is the proof version; both must agree with how the proof is generated.
      if (!crypto::check_tx_proof(message_hash, tx_pub_key, address.m_view_public_key, nullptr, D, sig, 2))
        return false;

      // D = r·A, so multiplying by one gives the sender's derivation 8·r·A
      // without any secret on this side.
      crypto::secret_key one;
      // Scalars are stored least significant byte first, so the value one is a 1 followed by 31
      // zero bytes.
      memset(one.data, 0, sizeof(one.data));
      one.data[0] = 1;
      crypto::key_derivation derivation;
      if (!crypto::generate_key_derivation(D, one, derivation))
        return false;

      // Counts down to zero. For a share of 498750 coins, outputs of 400000 and 98750 leave 98750
      // and then 0.
      uint64_t missing = expected_amount;
      for (size_t i = 0; i < tx.vout.size(); ++i)
      {
        const auto *out = boost::get<txout_to_key>(&tx.vout[i].target);
        if (!out)
          return false;
        crypto::public_key expected_key;
        // The output's index goes into its key, so outputs must be tested at their real positions.
        if (!crypto::derive_public_key(derivation, i, address.m_spend_public_key, expected_key))
          return false;
        // Outputs to others, such as change, do not count for or against the payment.
        if (expected_key != out->key)
          continue;
        // Overpaying fails here, before the unsigned subtraction could wrap.
        if (tx.vout[i].amount > missing)
          return false;
        missing -= tx.vout[i].amount;
      }
      return missing == 0;
    }

    bool verify_founder_payment(const transaction &tx, const purchase_marker &marker, network_type nettype)
    {
      account_public_address sales, fee;
      if (!get_founder_payment_addresses(nettype, sales, fee))
        return false;
      crypto::public_key R;
      crypto::hash message_hash;
      if (!get_founder_payment_message_hash(tx, marker, nettype, R, message_hash))
        return false;
      // Both proofs are checked against the same R and hash, so they cannot come from two
      // different transactions.
      return verify_founder_payment_output(tx, R, sales, message_hash, marker.sales_tx_key, marker.sales_proof,
                                           marker.seller_amount) &&
             verify_founder_payment_output(tx, R, fee, message_hash, marker.fee_tx_key, marker.fee_proof, marker.fee);
    }

    bool add_founder_payment_proof(transaction &tx, const crypto::secret_key &tx_key, network_type nettype,
                                   hw::device &hwdev)
    {
      std::vector<tx_extra_field> fields;
      if (!parse_tx_extra(tx.extra, fields))
        return false;
      bool found = false;
      purchase_marker marker;
      for (const tx_extra_field &field : fields)
      {
        const auto *purchase = boost::get<tx_extra_tvk_nft_purchase>(&field);
        if (!purchase)
          continue;
        // A second purchase field fails, as does a marker of another version. The marker parsed
        // here is the one the proofs are later written into.
        if (found)
          return false;
        if (!parse_purchase_marker(purchase->marker, marker) || marker.version != 2)
          return false;
        found = true;
      }
      if (!found)
        return true;

      // Trial builds while planning are thrown away; proving them would only
      // cost device round trips.
      if (hwdev.get_mode() == hw::device::TRANSACTION_CREATE_FAKE)
        return true;

      account_public_address sales, fee;
      if (!get_founder_payment_addresses(nettype, sales, fee))
        return false;
      crypto::public_key R;
      crypto::hash message_hash;
      // The hash can be taken before the proofs exist, and stays the same once they are in the
      // marker.
      if (!get_founder_payment_message_hash(tx, marker, nettype, R, message_hash))
        return false;

      // A key that does not belong to R would give proofs that no one could verify, so it is
      // turned down before any signing.
      crypto::public_key tx_pub;
      if (!hwdev.secret_key_to_public_key(tx_key, tx_pub) || tx_pub != R)
        return false;

      // Makes D = r·A and signs for it through the device, which does all the work with the secret
      // key. Passing no spend key matches the null in the check.
      const auto prove = [&](const account_public_address &to, std::string &key_out, std::string &proof_out) {
        rct::key D;
        if (!hwdev.scalarmultKey(D, rct::pk2rct(to.m_view_public_key), rct::sk2rct(tx_key)))
          return false;
        crypto::signature sig;
        hwdev.generate_tx_proof(message_hash, R, to.m_view_public_key, boost::none, rct::rct2pk(D), tx_key, sig);
        key_out = to_bytes(D);
        proof_out = to_bytes(sig);
        return true;
      };
      if (!prove(sales, marker.sales_tx_key, marker.sales_proof) || !prove(fee, marker.fee_tx_key, marker.fee_proof))
        return false;

      std::string encoded;
      if (!serialize_purchase_marker(marker, encoded))
        return false;
      // From here on tx itself changes, so a later failure leaves its extra altered.
      if (!remove_field_from_tx_extra(tx.extra, typeid(tx_extra_tvk_nft_purchase)))
        return false;
      if (!add_tvk_nft_purchase_to_tx_extra(tx.extra, encoded))
        return false;
      // The new field was added to an extra that was already sorted. Sorting again restores the
      // order, and the signed hash needs the other fields to stay in theirs.
      if (!sort_tx_extra(tx.extra, tx.extra, false))
        return false;
      // Hashes cached before this point describe the old extra.
      tx.invalidate_hashes();

      // Runs the check that peers apply, so a purchase they would refuse fails before its inputs
      // are signed.
      return verify_founder_payment(tx, marker, nettype);
    }
  }
}
