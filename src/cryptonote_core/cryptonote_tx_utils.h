// Building one signed transaction from the wallet's chosen inputs and payments,
// and the small destination-list questions that building (and the checks of
// built transactions) ask.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <unordered_map>
#include <vector>

#include <boost/optional.hpp>

#include "crypto/crypto.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/tx_entries.h"
#include "ringct/rctTypes.h"

namespace hw
{
  class device;
}

namespace cryptonote
{
  // The largest extra field a built transaction may carry.
  constexpr size_t max_tx_extra_size = 1060;

  // ---- destinations --------------------------------------------------------

  // Counts the distinct addresses paid, the change left out. `single_dest_subaddress`
  // is the last new subaddress met and is left as it was when there is none.
  void classify_addresses(const std::vector<tx_destination_entry> &destinations,
                          const boost::optional<account_public_address> &change_addr, size_t &num_stdaddresses,
                          size_t &num_subaddresses, account_public_address &single_dest_subaddress);

  // The view key of the one recipient that zero amounts, the change and the
  // fee treasury leave; the null key when there are two.
  crypto::public_key get_single_destination_view_public_key(const std::vector<tx_destination_entry> &destinations,
                                                            const boost::optional<account_public_address> &change_addr);

  // The payment-id step of a build, on its extra: the first nonce that is not a
  // fee proof is the payment id. An encrypted id is encrypted for the single
  // recipient and put first among the nonces; without an id, and with at most
  // two destinations, a dummy encrypted id is added, beside a leading fee
  // proof only with `dummy_beside_fee_proof`. False, after an error line under
  // `log_category`, only for a failure that ends the build.
  bool handle_payment_id(std::vector<uint8_t> &extra, const std::vector<tx_destination_entry> &destinations,
                         const boost::optional<account_public_address> &change_addr, const crypto::secret_key &tx_key,
                         hw::device &hwdev, const char *log_category, bool dummy_beside_fee_proof = false);

  // Puts `payment_id` (the 8-byte form, encrypted or not) in place of every
  // payment-id nonce of `extra`, first among the nonces; the others (a fee
  // proof) keep their order behind it. False when the nonce cannot be added.
  bool put_short_payment_id_first(std::vector<uint8_t> &extra, const crypto::hash8 &payment_id);

  boost::optional<subaddress_index> find_subaddress_index_of_address(
    const account_public_address &address,
    const std::unordered_map<crypto::public_key, subaddress_index> &subaddresses, const account_keys &keys);

  // Every input must be a key input: another kind throws boost::bad_get.
  std::vector<uint64_t> key_image_descending_permutation(const std::vector<txin_v> &inputs);

  void shuffle_destinations(std::vector<tx_destination_entry> &destinations);

  // ---- construction --------------------------------------------------------

  // Sources are reordered to follow the inputs; destinations are shuffled when
  // `shuffle_outs` is set. On false the transaction holds a partial build.
  bool construct_tx_with_tx_key(const account_keys &sender_account_keys,
                                const std::unordered_map<crypto::public_key, subaddress_index> &subaddresses,
                                std::vector<tx_source_entry> &sources, std::vector<tx_destination_entry> &destinations,
                                const boost::optional<account_public_address> &change_addr,
                                const std::vector<uint8_t> &extra, transaction &tx, const crypto::secret_key &tx_key,
                                const std::vector<crypto::secret_key> &additional_tx_keys, bool rct = false,
                                const rct::RCTConfig &rct_config = {0, 0}, bool shuffle_outs = true,
                                bool use_view_tags = false);

  // Brackets the build in one device transaction, which also yields the
  // transaction key; additional keys are made here when they are needed.
  bool construct_tx_with_new_tx_key(const account_keys &sender_account_keys,
                                    const std::unordered_map<crypto::public_key, subaddress_index> &subaddresses,
                                    std::vector<tx_source_entry> &sources,
                                    std::vector<tx_destination_entry> &destinations,
                                    const boost::optional<account_public_address> &change_addr,
                                    const std::vector<uint8_t> &extra, transaction &tx, crypto::secret_key &tx_key,
                                    std::vector<crypto::secret_key> &additional_tx_keys, bool rct = false,
                                    const rct::RCTConfig &rct_config = {0, 0}, bool use_view_tags = false);

  // Main address only, no RingCT.
  bool construct_tx(const account_keys &sender_account_keys, std::vector<tx_source_entry> &sources,
                    const std::vector<tx_destination_entry> &destinations,
                    const boost::optional<account_public_address> &change_addr, const std::vector<uint8_t> &extra,
                    transaction &tx);
}
