/*
 * Turns address text into keys and back, computes the block reward and compares transactions and
 * blocks by id. Both public parsers hand a flag to parse_address, which tells hex from base58 by
 * length, matches a base58 tag against the chosen network and tests the keys. The name lookup
 * first tries its text as an address, then asks the installed resolver and sends the answer
 * through the strict parser. That resolver is shared state, so a mutex guards it.
 */
#include "cryptonote_basic/cryptonote_basic_impl.h"

#include <string.h>

#include <mutex>

#include "common/base58.h"
#include "crypto/crypto-ops.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/network_config.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    // Two hex digits for each of the 66 blob bytes; the two constants must change together.
    constexpr size_t legacy_address_hex_size = 132;
    constexpr size_t legacy_address_blob_size = 66;
    constexpr uint8_t legacy_address_version = 0;
    constexpr size_t address_body_size = 2 * sizeof(crypto::public_key);
    constexpr size_t integrated_body_size = address_body_size + sizeof(crypto::hash8);

    // Guards installed_resolver: take it for both the assignment and the copy, but not while the
    // resolver runs.
    std::mutex resolver_lock;
    openalias_resolver installed_resolver;

    // Constant time, so that the test leaks nothing about the key's bytes.
    bool is_identity_encoding(const crypto::public_key &key)
    {
      // The identity point encodes as 0x01 followed by 31 zero bytes. The xor turns that first
      // byte into 0, so diff stays 0 for this one encoding and any other bit leaves a mark.
      unsigned char diff = static_cast<unsigned char>(key.data[0] ^ 0x01);
      for (size_t i = 1; i < sizeof(key.data); ++i)
        diff |= key.data[i];
      return diff == 0;
    }

    bool is_prime_order_point(const crypto::public_key &key)
    {
      rct::key k;
      memcpy(k.bytes, key.data, sizeof(k.bytes));
      return rct::isInMainSubgroup(k);
    }

    bool check_key_strict(const crypto::public_key &key)
    {
      // The identity is itself a member of the prime-order subgroup, so the subgroup test cannot
      // stand in for the first one.
      return !is_identity_encoding(key) && is_prime_order_point(key);
    }

    bool check_keys_consensus(const account_public_address &adr)
    {
      // Weaker than check_key_strict: the identity and points with a small-order component decode
      // as curve points and so pass here. Tightening this would change which addresses consensus
      // accepts.
      return crypto::check_key(adr.m_spend_public_key) && crypto::check_key(adr.m_view_public_key);
    }

    // Lays out 64 bytes, spend key first and view key second. parse_address reads them back in the
    // same order, so swapping them here would exchange the two keys of each encoded address.
    std::string address_body(const account_public_address &adr)
    {
      std::string body(address_body_size, '\0');
      memcpy(&body[0], &adr.m_spend_public_key, sizeof(crypto::public_key));
      memcpy(&body[sizeof(crypto::public_key)], &adr.m_view_public_key, sizeof(crypto::public_key));
      return body;
    }

    uint8_t byte_sum(const uint8_t *p, size_t n)
    {
      // The sum wraps at 256: bytes 200 and 100 give 300, kept as 44.
      uint8_t sum = 0;
      for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
      return sum;
    }

    // The success value promises a matching checksum and no more; whether the keys are good is
    // left to parse_address.
    enum class legacy_result
    {
      failed,
      checksum_ok,
    };

    // Reads the layout version (byte 0), spend key (1 to 32), view key (33 to 64), checksum (65).
    // `info` is written only after each check has passed, and its payment_id is left as it was.
    legacy_result parse_legacy_hex(address_parse_info &info, const std::string &str)
    {
      std::string blob;
      if (!larch::from_hex::to_string(blob, larch::span<const char>(str.data(), str.size())))
        return legacy_result::failed;
      // Must come before the reads of b[0] and b[65], which rely on this exact length.
      if (blob.size() != legacy_address_blob_size)
      {
        MINFO("Wrong public address size: " << blob.size() << ", expected size: " << legacy_address_blob_size);
        return legacy_result::failed;
      }
      const uint8_t *b = reinterpret_cast<const uint8_t *>(blob.data());
      if (b[0] != legacy_address_version)
      {
        MINFO("Unknown version of public address: " << static_cast<unsigned>(b[0]) << ", expected "
                                                     << static_cast<unsigned>(legacy_address_version));
        return legacy_result::failed;
      }
      if (b[65] != get_account_address_checksum(b))
      {
        MINFO("Wrong public address checksum");
        return legacy_result::failed;
      }
      memcpy(&info.address.m_spend_public_key, b + 1, sizeof(crypto::public_key));
      memcpy(&info.address.m_view_public_key, b + 33, sizeof(crypto::public_key));
      info.is_subaddress = false;
      info.has_payment_id = false;
      return legacy_result::checksum_ok;
    }

    // Steps shared by both parsers; `strict` selects the key test.
    bool parse_address(address_parse_info &info, network_type nettype, const std::string &str, bool strict)
    {
      const network_config &cfg = get_config(nettype);

      // Length alone picks the format: a text of 132 characters is treated as hex and is not
      // retried as base58 if that fails.
      if (str.size() == legacy_address_hex_size)
      {
        if (parse_legacy_hex(info, str) != legacy_result::checksum_ok)
          return false;
        // The consensus parser stops here without looking at the keys, while the strict one goes
        // on to the shared key test below.
        if (!strict)
          return true;
      }
      else
      {
        uint64_t tag = 0;
        std::string body;
        if (!tools::base58::decode_addr(str, tag, body))
        {
          MDEBUG("Invalid address format");
          return false;
        }
        // The tag settles the flags, and has_payment_id in turn settles how long the body must be.
        // A tag that matches none of this network's three prefixes is refused.
        if (tag == cfg.integrated_address_prefix)
        {
          info.is_subaddress = false;
          info.has_payment_id = true;
        }
        else if (tag == cfg.address_prefix)
        {
          info.is_subaddress = false;
          info.has_payment_id = false;
        }
        else if (tag == cfg.subaddress_prefix)
        {
          info.is_subaddress = true;
          info.has_payment_id = false;
        }
        else
        {
          MINFO("Wrong address prefix: " << tag << ", expected " << cfg.address_prefix << " or "
                                         << cfg.integrated_address_prefix << " or " << cfg.subaddress_prefix);
          return false;
        }
        // Two 32-byte keys make 64 bytes, and an 8-byte payment id makes 72. The match must be
        // exact, which also keeps the copies below inside the body.
        const size_t expected = info.has_payment_id ? integrated_body_size : address_body_size;
        if (body.size() != expected)
        {
          MINFO("Account public address keys can't be parsed");
          return false;
        }
        memcpy(&info.address.m_spend_public_key, body.data(), sizeof(crypto::public_key));
        memcpy(&info.address.m_view_public_key, body.data() + sizeof(crypto::public_key),
               sizeof(crypto::public_key));
        if (info.has_payment_id)
          memcpy(&info.payment_id, body.data() + address_body_size, sizeof(crypto::hash8));
      }

      // `info` already holds the decoded keys at this point, so a caller must go by the return
      // value and not by what was filled in.
      const bool keys_ok = strict ? check_account_address_keys(info.address) : check_keys_consensus(info.address);
      if (!keys_ok)
      {
        MINFO("Failed to validate address keys");
        return false;
      }
      return true;
    }
  }

  uint8_t get_account_address_checksum(const uint8_t *blob66)
  {
    // Sums bytes 0 to 64. Byte 65 stays out because parse_legacy_hex compares it with this result.
    return byte_sum(blob66, legacy_address_blob_size - 1);
  }

  uint8_t get_account_integrated_address_checksum(const uint8_t *blob74)
  {
    // No length is passed or checked, so the caller must supply at least 73 readable bytes.
    return byte_sum(blob74, 73);
  }

  bool check_account_address_keys(const account_public_address &address)
  {
    return check_key_strict(address.m_spend_public_key) && check_key_strict(address.m_view_public_key);
  }

  bool get_account_address_from_str(address_parse_info &info, network_type nettype, const std::string &str)
  {
    return parse_address(info, nettype, str, true);
  }

  bool get_account_address_from_str_legacy_tvk_consensus(address_parse_info &info, network_type nettype,
                                                         const std::string &str)
  {
    return parse_address(info, nettype, str, false);
  }

  // Replaces any earlier resolver; passing an empty function removes it, after which names fail to
  // resolve. A lookup already running keeps the copy it took.
  void set_openalias_resolver(openalias_resolver resolver)
  {
    std::lock_guard<std::mutex> lock(resolver_lock);
    installed_resolver = std::move(resolver);
  }

  bool get_account_address_from_str_or_url(address_parse_info &info, network_type nettype,
                                           const std::string &str_or_url,
                                           const openalias_confirm_callback &dns_confirm)
  {
    // The flag ends in this local; a caller that needs it uses the other overload.
    bool dnssec_valid = false;
    return get_account_address_from_str_or_url(info, nettype, str_or_url, dnssec_valid, dns_confirm);
  }

  bool get_account_address_from_str_or_url(address_parse_info &info, network_type nettype,
                                           const std::string &str_or_url, bool &dnssec_valid,
                                           const openalias_confirm_callback &dns_confirm)
  {
    // Nothing was looked up, so there is nothing to distrust.
    dnssec_valid = true;
    if (get_account_address_from_str(info, nettype, str_or_url))
      return true;
    openalias_resolver resolver;
    {
      // Copied under the lock and called after it is released, so a slow lookup does not hold up
      // other threads, and a resolver that calls set_openalias_resolver does not deadlock.
      std::lock_guard<std::mutex> lock(resolver_lock);
      resolver = installed_resolver;
    }
    // Until a lookup reports otherwise, a name's answer is unvalidated.
    dnssec_valid = false;
    if (!resolver)
      return false;
    const std::string address = resolver(str_or_url, dnssec_valid, dns_confirm);
    // An empty answer means no address was found or chosen. The flag keeps what the resolver set,
    // so it can be true even though this returns false.
    if (address.empty())
      return false;
    // A looked-up address gets the same network check and key test.
    return get_account_address_from_str(info, nettype, address);
  }

  // Encodes the keys without testing them, so the strict parser may refuse the text produced from
  // bad keys.
  std::string get_account_address_as_str(network_type nettype, bool subaddress, const account_public_address &adr)
  {
    const network_config &cfg = get_config(nettype);
    const uint64_t tag = subaddress ? cfg.subaddress_prefix : cfg.address_prefix;
    return tools::base58::encode_addr(tag, address_body(adr));
  }

  std::string get_account_integrated_address_as_str(network_type nettype, const account_public_address &adr,
                                                     const crypto::hash8 &payment_id)
  {
    std::string body = address_body(adr);
    // The id follows both keys, where parse_address expects it at offset 64.
    body.append(reinterpret_cast<const char *>(&payment_id), sizeof(payment_id));
    return tools::base58::encode_addr(get_config(nettype).integrated_address_prefix, body);
  }

  // Gives the weight up to which a block earns the full reward: 20000 for versions below 2, 60000
  // for 2 to 4, 300000 from 5 on. get_block_reward uses it as the lowest median.
  size_t get_min_block_weight(uint8_t version)
  {
    if (version < 2)
      return config::full_reward_zone_v1;
    if (version < 5)
      return config::full_reward_zone_v2;
    return config::full_reward_zone_v5;
  }

  size_t get_max_tx_size()
  {
    return config::max_tx_size;
  }

  // Takes a fixed fraction of the coins not yet issued, raises it to the final subsidy if smaller,
  // then cuts it for blocks heavier than the median. The cut comes last, so a heavy block can earn
  // less than the final subsidy.
  bool get_block_reward(size_t median_weight, size_t current_block_weight, uint64_t already_generated_coins,
                        uint64_t &reward, uint8_t version)
  {
    const unsigned shift = version < 2 ? config::emission_speed_factor_v1 : config::emission_speed_factor_v2;
    const uint64_t floor = version < 2 ? config::final_subsidy_v1 : config::final_subsidy_v2;
    // With no coins issued, version 1 gives (2^64 - 1) >> 20 = 17592186044415, and version 2
    // shifts by 19 for about twice that.
    uint64_t base_reward = (config::money_supply - already_generated_coins) >> shift;
    if (base_reward < floor)
      base_reward = floor;

    const uint64_t full_reward_zone = get_min_block_weight(version);
    // Raising the median keeps small blocks free of penalty while the chain is quiet, and also
    // rules out a zero divisor below.
    const uint64_t median = median_weight < full_reward_zone ? full_reward_zone : median_weight;
    const uint64_t weight = current_block_weight;

    if (weight <= median)
    {
      reward = base_reward;
      return true;
    }
    // Exactly twice the median is still accepted but earns 0, since the factor 2M - c becomes
    // zero. This test must precede that unsigned subtraction, which would wrap for heavier blocks.
    if (weight > 2 * median)
    {
      MERROR("Block cumulative weight is too big: " << weight << ", expected less than " << 2 * median);
      return false;
    }

    // base * c * (2M - c) needs up to 128 bits; dividing twice by M keeps the
    // quotient below base_reward, so it fits 64 bits again.
    const uint64_t multiplicand = weight * (2 * median - weight);
    // With median 300000 and weight 450000, the factor is 450000 * 150000 / 300000^2 = 0.75, so
    // the block earns three quarters of the base. Both divisions round down, and nodes must agree
    // on the result to the unit.
    unsigned __int128 product = static_cast<unsigned __int128>(base_reward) * multiplicand;
    product /= median;
    product /= median;
    reward = static_cast<uint64_t>(product);
    return true;
  }

  bool parse_hash256(const std::string &str_hash, crypto::hash &hash)
  {
    std::string bytes;
    // Valid hex of another length also decodes, hence the separate size test. `hash` is untouched
    // on failure.
    if (!larch::from_hex::to_string(bytes, larch::span<const char>(str_hash.data(), str_hash.size())) ||
        bytes.size() != sizeof(crypto::hash))
    {
      MERROR("invalid hash format: " << str_hash);
      return false;
    }
    memcpy(hash.data, bytes.data(), sizeof(crypto::hash));
    return true;
  }

  bool operator==(const transaction &a, const transaction &b)
  {
    crypto::hash ha, hb;
    // A transaction whose id cannot be computed, such as a pruned one with no cached id, compares
    // unequal even to itself.
    if (!get_transaction_hash(a, ha) || !get_transaction_hash(b, hb))
      return false;
    return ha == hb;
  }

  bool operator==(const block &a, const block &b)
  {
    return get_block_hash_value(a) == get_block_hash_value(b);
  }
}
