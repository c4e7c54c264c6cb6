// Addresses of the three networks, the block reward with its weight penalty,
// the size limits, and equality of transactions and blocks by their ids.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_config.h"

namespace cryptonote
{
  class transaction;
  struct block;

  struct address_parse_info
  {
    account_public_address address;
    bool is_subaddress = false;
    bool has_payment_id = false;
    crypto::hash8 payment_id{}; // meaningful only with has_payment_id
  };

  // ---- addresses -----------------------------------------------------------

  // Both return false on any malformed text and log the reason ("cn"); on
  // false the contents of `info` are unspecified.
  bool get_account_address_from_str(address_parse_info &info, network_type nettype, const std::string &str);
  // The parser of the chain's consensus rules: keys need only decode to curve
  // points, and a legacy hex address is taken once its checksum matches.
  bool get_account_address_from_str_legacy_tvk_consensus(address_parse_info &info, network_type nettype,
                                                         const std::string &str);

  // (name, candidate addresses, DNSSEC valid) -> the chosen address, empty for none.
  using openalias_confirm_callback =
    std::function<std::string(const std::string &, const std::vector<std::string> &, bool)>;
  // The OpenAlias lookup, supplied by the DNS layer above this one: resolves
  // the name and returns the address text that the callback chose (empty when
  // none was found or chosen), setting the DNSSEC flag.
  using openalias_resolver =
    std::function<std::string(const std::string &name, bool &dnssec_valid, const openalias_confirm_callback &)>;
  // Installs the lookup; without one, names never resolve.
  void set_openalias_resolver(openalias_resolver resolver);

  bool get_account_address_from_str_or_url(address_parse_info &info, network_type nettype,
                                           const std::string &str_or_url,
                                           const openalias_confirm_callback &dns_confirm = {});
  // The same, telling whether the address came from records that DNSSEC
  // validated (true for a text that parsed without a lookup). A caller given
  // false holds an address anyone on the path could have forged: it must ask
  // the user before using it.
  bool get_account_address_from_str_or_url(address_parse_info &info, network_type nettype,
                                           const std::string &str_or_url, bool &dnssec_valid,
                                           const openalias_confirm_callback &dns_confirm = {});

  // The standard parser's key test: neither key may be the identity, and both
  // must be points of the prime-order subgroup.
  bool check_account_address_keys(const account_public_address &address);

  std::string get_account_address_as_str(network_type nettype, bool subaddress, const account_public_address &adr);
  std::string get_account_integrated_address_as_str(network_type nettype, const account_public_address &adr,
                                                     const crypto::hash8 &payment_id);

  // Sum of the bytes before the checksum, modulo 256: over the first 65 bytes
  // of a 66-byte legacy blob, and the first 73 of a 74-byte integrated one.
  uint8_t get_account_address_checksum(const uint8_t *blob66);
  uint8_t get_account_integrated_address_checksum(const uint8_t *blob74);

  // ---- reward and limits ---------------------------------------------------

  size_t get_min_block_weight(uint8_t version);
  size_t get_max_tx_size();
  // False, with the reward unchanged, when the block weighs more than twice
  // the effective median.
  bool get_block_reward(size_t median_weight, size_t current_block_weight, uint64_t already_generated_coins,
                        uint64_t &reward, uint8_t version);

  // Exactly 64 hex digits of either case.
  bool parse_hash256(const std::string &str_hash, crypto::hash &hash);

  // Equal when their ids are equal.
  bool operator==(const transaction &a, const transaction &b);
  bool operator==(const block &a, const block &b);
}
