// Values and comparisons shared by the tests of the wallet's legacy loaders.
#pragma once

#include <string.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "wallet_legacy_writers.h"

namespace wallet_legacy_test
{
  using namespace wallet_legacy_writers;

  // A value of a fixed-size type whose every byte is `seed`.
  template <class T>
  T filled(unsigned char seed)
  {
    T value;
    memset(static_cast<void *>(&value), seed, sizeof(value));
    return value;
  }

  template <class T>
  bool same_bytes(const T &a, const T &b)
  {
    return memcmp(&a, &b, sizeof(T)) == 0;
  }

  inline rct::key identity_key()
  {
    rct::key k{};
    k.bytes[0] = 1;
    return k;
  }

  // A RingCT transaction of no RingCT data: one key input, a tagged output of
  // `amount0` and a plain one of `amount1`.
  inline cryptonote::transaction make_tx(uint64_t unlock_time, uint64_t amount0, uint64_t amount1)
  {
    cryptonote::transaction tx;
    tx.version = 2;
    tx.unlock_time = unlock_time;
    cryptonote::txin_to_key in;
    in.amount = 0;
    in.key_offsets = {5, 1};
    in.k_image = filled<crypto::key_image>(0x31);
    tx.vin.push_back(in);
    cryptonote::tx_out out0;
    out0.amount = amount0;
    out0.target = cryptonote::txout_to_tagged_key{filled<crypto::public_key>(0x41), crypto::view_tag{0x42}};
    tx.vout.push_back(out0);
    cryptonote::tx_out out1;
    out1.amount = amount1;
    out1.target = cryptonote::txout_to_key{filled<crypto::public_key>(0x43)};
    tx.vout.push_back(out1);
    tx.extra = {1, 2, 3};
    tx.rct_signatures.type = rct::rct_type_null;
    return tx;
  }

  inline crypto::hash prefix_hash(const cryptonote::transaction_prefix &p)
  {
    return cryptonote::get_transaction_prefix_hash(p);
  }

  inline bool same_address(const cryptonote::account_public_address &a, const cryptonote::account_public_address &b)
  {
    return a.m_spend_public_key == b.m_spend_public_key && a.m_view_public_key == b.m_view_public_key;
  }

  inline cryptonote::account_public_address make_address(unsigned char seed)
  {
    return {filled<crypto::public_key>(seed), filled<crypto::public_key>(seed + 1)};
  }

  inline cryptonote::tx_destination_entry make_destination(uint64_t amount, unsigned char seed)
  {
    cryptonote::tx_destination_entry d;
    d.original = "dest" + std::to_string(seed);
    d.amount = amount;
    d.addr = make_address(seed);
    d.is_subaddress = true;
    d.is_integrated = true;
    return d;
  }

  inline bool same_multisig_info(const std::vector<tools::wallet2::multisig_info> &a,
                                 const std::vector<tools::wallet2::multisig_info> &b)
  {
    if (a.size() != b.size())
      return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
      if (!(a[i].m_signer_public_key == b[i].m_signer_public_key) || a[i].m_partial_key_images != b[i].m_partial_key_images ||
          a[i].m_lr_pairs.size() != b[i].m_lr_pairs.size())
        return false;
      for (size_t j = 0; j < a[i].m_lr_pairs.size(); ++j)
        if (!(a[i].m_lr_pairs[j].m_L == b[i].m_lr_pairs[j].m_L) || !(a[i].m_lr_pairs[j].m_R == b[i].m_lr_pairs[j].m_R))
          return false;
    }
    return true;
  }

  // Calls f with std::integral_constant<unsigned, V> for each V: the forms
  // take their versions at compile time, the tests walk tables of them.
  template <unsigned... Vs, class F>
  void for_versions(F &&f)
  {
    (f(std::integral_constant<unsigned, Vs>{}), ...);
  }

  template <class F>
  void for_kinds(F &&f)
  {
    f(native_kind{});
    f(portable_kind{});
  }
}
