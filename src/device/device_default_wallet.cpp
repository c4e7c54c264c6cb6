// The software device's operations on a wallet's account keys: the key of
// the wallet files, subaddress keys, and the one-time keys of the outputs a
// transaction creates.
#include "device/device_default.hpp"

#include <string.h>

#include <array>
#include <stdexcept>

#include "crypto/chacha.h"
#include "crypto/crypto-ops.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/tx_entries.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"

// Transaction construction and the subaddress tables report their failures
// under this category.
#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "serialization"

namespace hw
{
  namespace core
  {
    namespace
    {
      // Domain byte of the wallet-file key input. Keys files are encrypted
      // under it: it must never change.
      constexpr unsigned char wallet_file_key_domain = 0x8c;

      // Both parts must be zero: index (1, 0) is the first address of another account and is
      // derived like any subaddress.
      bool is_main_address(const cryptonote::subaddress_index &index)
      {
        return index.major == 0 && index.minor == 0;
      }

      bool same_address(const cryptonote::account_public_address &a, const cryptonote::account_public_address &b)
      {
        return a.m_spend_public_key == b.m_spend_public_key && a.m_view_public_key == b.m_view_public_key;
      }
    }

    // The input is 65 bytes: the view secret key at 0 to 31, the spend secret key at 32 to 63, the
    // domain byte at 64. Changing the order, the length or kdf_rounds gives a different key, so a
    // file opens only with the layout and round count it was written with.
    bool device_default::generate_chacha_key(const cryptonote::account_keys &keys, crypto::chacha_key &key,
                                             uint64_t kdf_rounds)
    {
      // Holds both secret keys in the clear, hence a buffer locked in memory and wiped when it
      // goes out of scope.
      larch::mlocked<tools::scrubbed<std::array<unsigned char, 65>>> data;
      memcpy(data.data(), keys.m_view_secret_key.data, 32);
      memcpy(data.data() + 32, keys.m_spend_secret_key.data, 32);
      data[64] = wallet_file_key_domain;
      crypto::generate_chacha_key(data.data(), data.size(), key, kdf_rounds);
      return true;
    }

    // Computes D = B + m·G, where B is the main spend public key and m the scalar derived from the
    // view secret key and the index. The spend secret key is not needed, so a view-only wallet can
    // list its subaddresses.
    crypto::public_key device_default::get_subaddress_spend_public_key(const cryptonote::account_keys &keys,
                                                                       const cryptonote::subaddress_index &index)
    {
      // The main address is B itself, with no m added; deriving one for (0, 0) would give a key
      // that is not the wallet's published one.
      if (is_main_address(index))
        return keys.m_account_address.m_spend_public_key;
      const crypto::secret_key m = get_subaddress_secret_key(keys.m_view_secret_key, index);
      crypto::public_key M;
      crypto::secret_key_to_public_key(m, M);
      const rct::key D = rct::addKeys(rct::pk2rct(keys.m_account_address.m_spend_public_key), rct::pk2rct(M));
      return rct::rct2pk(D);
    }

    // Covers begin up to but not including end, and entry i of the result belongs to index begin +
    // i. Account 0 with begin 0 and end 3 gives B, then the keys of (0, 1) and (0, 2). An empty
    // range gives an empty vector, though B must still decode. Each key must equal what
    // get_subaddress_spend_public_key returns for that index, so change the two together.
    std::vector<crypto::public_key> device_default::get_subaddress_spend_public_keys(
        const cryptonote::account_keys &keys, uint32_t account, uint32_t begin, uint32_t end)
    {
      // Must come before the reserve below: the subtraction is unsigned, and begin = 5 with end =
      // 3 would ask for over four billion entries.
      CHECK_AND_ASSERT_THROW_MES(begin <= end, "begin > end");
      std::vector<crypto::public_key> pkeys;
      pkeys.reserve(end - begin);

      // One decoding and one table of B for the whole range: each key is then
      // one fixed-base multiplication and one addition.
      const crypto::public_key &B = keys.m_account_address.m_spend_public_key;
      ge_p3 B3;
      CHECK_AND_ASSERT_THROW_MES(ge_frombytes_vartime(&B3, B.data) == 0,
                                 "ge_frombytes_vartime failed to convert spend public key");
      // ge_add takes its second operand in cached form; B is the same in each sum, so it is
      // converted once, outside the loop.
      ge_cached Bc;
      ge_p3_to_cached(&Bc, &B3);

      for (uint32_t idx = begin; idx < end; ++idx)
      {
        const cryptonote::subaddress_index index{account, idx};
        if (is_main_address(index))
        {
          pkeys.push_back(B);
          continue;
        }
        const crypto::secret_key m = get_subaddress_secret_key(keys.m_view_secret_key, index);
        ge_p3 M;
        ge_scalarmult_base(&M, m.data);
        ge_p1p1 sum;
        ge_add(&sum, &M, &Bc);
        ge_p3 D;
        ge_p1p1_to_p3(&D, &sum);
        crypto::public_key Denc;
        ge_p3_tobytes(Denc.data, &D);
        pkeys.push_back(Denc);
      }
      return pkeys;
    }

    cryptonote::account_public_address device_default::get_subaddress(const cryptonote::account_keys &keys,
                                                                      const cryptonote::subaddress_index &index)
    {
      // Needed for more than speed: the main view public key is a·G, with a the view secret key,
      // while the formula below would give a·B.
      if (is_main_address(index))
        return keys.m_account_address;
      const crypto::public_key D = get_subaddress_spend_public_key(keys, index);
      // The view key of a subaddress is built on its own spend key, C = a·D, not on G. This is why
      // a sender to a subaddress needs a transaction public key based on D.
      const rct::key C = rct::scalarmultKey(rct::pk2rct(D), rct::sk2rct(keys.m_view_secret_key));
      cryptonote::account_public_address address;
      address.m_spend_public_key = D;
      address.m_view_public_key = rct::rct2pk(C);
      return address;
    }

    // Derives the shared secret for one output, and from it the amount key, the view tag and the
    // one-time key. It appends to the two output vectors, so call it once per output in index
    // order, or their entries no longer line up with the outputs.
    bool device_default::generate_output_ephemeral_keys(
        const size_t tx_version, const cryptonote::account_keys &sender_account_keys,
        const crypto::public_key &txkey_pub, const crypto::secret_key &tx_key,
        const cryptonote::tx_destination_entry &dst_entr,
        const boost::optional<cryptonote::account_public_address> &change_addr, const size_t output_index,
        const bool &need_additional_txkeys, const std::vector<crypto::secret_key> &additional_tx_keys,
        std::vector<crypto::public_key> &additional_tx_public_keys, std::vector<rct::key> &amount_keys,
        crypto::public_key &out_eph_public_key, const bool use_view_tags, crypto::view_tag &view_tag)
    {
      const crypto::public_key &B = dst_entr.addr.m_spend_public_key;
      const crypto::public_key &A = dst_entr.addr.m_view_public_key;

      crypto::secret_key additional_txkey_sec;
      crypto::public_key additional_txkey_pub{};
      if (need_additional_txkeys)
      {
        // A missing key would be read past the caller's vector.
        CHECK_AND_ASSERT_MES(output_index < additional_tx_keys.size(), false,
                             "at creation outs: no additional tx key for output " << output_index);
        additional_txkey_sec = additional_tx_keys[output_index];
        // The public key uses the recipient's own base so that both sides reach the same secret.
        // For a subaddress A = a·B, so with R = s·B the recipient's a·R equals the sender's s·A;
        // for a main address A = a·G, so R must be s·G.
        if (dst_entr.is_subaddress)
          additional_txkey_pub = rct::rct2pk(rct::scalarmultKey(rct::pk2rct(B), rct::sk2rct(additional_txkey_sec)));
        else
          additional_txkey_pub = rct::rct2pk(rct::scalarmultBaseKey(rct::sk2rct(additional_txkey_sec)));
      }

      tools::scrubbed<crypto::key_derivation> derivation;
      if (change_addr && same_address(*change_addr, dst_entr.addr))
      {
        // Our own change: derived as the wallet's scan will, from R and the
        // view secret key.
        CHECK_AND_ASSERT_MES(generate_key_derivation(txkey_pub, sender_account_keys.m_view_secret_key, derivation),
                             false,
                             "at creation outs: failed to generate_key_derivation(" << txkey_pub << ", <viewkey>)");
      }
      else
      {
        // The additional key is used only for a subaddress. A main address in the same transaction
        // still derives from tx_key, even though an additional public key is published for its
        // output as well.
        const crypto::secret_key &x =
            dst_entr.is_subaddress && need_additional_txkeys ? additional_txkey_sec : tx_key;
        CHECK_AND_ASSERT_MES(generate_key_derivation(A, x, derivation), false,
                             "at creation outs: failed to generate_key_derivation(" << A << ")");
      }

      // Appended only after the derivation has succeeded, so a failed derivation leaves both
      // vectors as they were. Main addresses get an entry too, which keeps positions equal to
      // output indices.
      if (need_additional_txkeys)
        additional_tx_public_keys.push_back(additional_txkey_pub);

      // Version 1 outputs get no amount key, so amount_keys does not grow for them.
      if (tx_version > 1)
      {
        crypto::secret_key scalar;
        derivation_to_scalar(derivation, output_index, scalar);
        amount_keys.push_back(rct::sk2rct(scalar));
      }

      // On failure neither the one-time key nor the view tag is written.
      crypto::view_tag tag{};
      if (use_view_tags)
        derive_view_tag(derivation, output_index, tag);

      crypto::public_key one_time_key;
      CHECK_AND_ASSERT_MES(derive_public_key(derivation, output_index, B, one_time_key), false,
                           "at creation outs: failed to derive_public_key(" << output_index << ", " << B << ")");
      out_eph_public_key = one_time_key;
      if (use_view_tags)
        view_tag = tag;
      return true;
    }
  }
}
