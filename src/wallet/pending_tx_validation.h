// The checks a built transaction passes before the wallet signs, saves or
// relays what another party (a signer, a set file, a hardware device) handed
// it: everything that can be derived again from the construction data and the
// wallet's own outputs is derived again and compared. Every failure logs its
// message under "wallet.tx_builder" and throws std::runtime_error with it.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/optional.hpp>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/tx_entries.h"
#include "cryptonote_basic/tx_extra.h"
#include "wallet/wallet2.h"

namespace tools
{
  namespace wallet
  {
    using subaddress_map = std::unordered_map<crypto::public_key, cryptonote::subaddress_index>;
    // Transfer index -> key image of that owned output.
    using key_image_resolver = std::function<const crypto::key_image(uint64_t)>;

    // Recomputes every output (one-time key, view tag, encoded amount and
    // commitment, or the plain amount of version 1) from `dests` in output
    // order and the transaction secret keys, and yields the transaction
    // public key and the additional public keys the extra must carry.
    void validate_tx_outs(const wallet2::pending_tx &ptx, const std::vector<cryptonote::txout_to_tagged_key> &ext_outputs,
                          const crypto::secret_key &view_secret_key, const cryptonote::tx_destination_entry &change_dts,
                          const std::vector<cryptonote::tx_destination_entry> &dests, const crypto::secret_key &tx_key,
                          const std::vector<crypto::secret_key> &additional_tx_keys, crypto::public_key &tx_pub_key,
                          std::vector<crypto::public_key> &additional_tx_pub_keys);

    // The encrypted id in the first extra nonce must be `payment_id`; with the
    // transaction key known it must also be that id encrypted again.
    void reconstruct_payment_id(const std::string &payment_id, const boost::optional<crypto::hash8> &parsed_payment_id,
                                const cryptonote::account_public_address &change_addr,
                                const std::vector<cryptonote::tx_destination_entry> &dests,
                                boost::optional<crypto::secret_key> tx_key,
                                const std::vector<cryptonote::tx_extra_field> &extra_fields);

    // `tx_keys_unknown`: the secret keys in `ptx` are not the real ones, so
    // outputs and transaction public keys are not derived again.
    // `read_only`: spent and frozen transfers are accepted.
    void sanity_check_pending_tx(const wallet2::pending_tx &ptx, cryptonote::network_type nettype,
                                 const cryptonote::account_keys &keys, const subaddress_map &subaddresses,
                                 const std::vector<wallet2::transfer_details> &transfers, bool tx_keys_unknown,
                                 const boost::optional<key_image_resolver> &ki_resolver, bool read_only);
    // The set-wide checks first, then each element in order.
    void sanity_check_pending_txes(const std::vector<wallet2::pending_tx> &ptxs, cryptonote::network_type nettype,
                                   const cryptonote::account_keys &keys, const subaddress_map &subaddresses,
                                   const std::vector<wallet2::transfer_details> &transfers, bool tx_keys_unknown,
                                   const boost::optional<key_image_resolver> &ki_resolver, bool read_only);

    // Across a whole set: every real ring member in range and spent once,
    // each address paid with one subaddress designation, inputs within 64
    // bits in total. Defined for wallet2::pending_tx and
    // wallet2::tx_construction_data; true, or it throws.
    template <class T>
    bool check_consistent_ins_outs_impl(const std::vector<T> &elements);
    bool check_consistent_ins_outs(const std::vector<wallet2::pending_tx> &ptxs);
    bool check_consistent_ins_outs(const std::vector<wallet2::tx_construction_data> &cds);

    void sanity_check_tx_construction_data(const wallet2::tx_construction_data &cd);
    // Adds that the change goes back to the sending account.
    void sanity_check_unsigned_tx(const wallet2::tx_construction_data &cd, const cryptonote::account_keys &keys,
                                  const subaddress_map &subaddresses);
    void sanity_check_unsigned_txes(const std::vector<wallet2::tx_construction_data> &cds,
                                    const cryptonote::account_keys &keys, const subaddress_map &subaddresses);
  }
}
