// Read-only lookups on received payments and owned outputs, and the RingCT
// field of a light-wallet server's outputs.
#include <cctype>
#include <stdexcept>
#include <string>

#include "crypto/crypto-ops.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  // Assignment replaces whatever the caller's container held; the result is a snapshot that later
  // wallet changes do not touch.
  void wallet2::get_transfers(wallet2::transfer_container &incoming_transfers) const
  {
    incoming_transfers = m_transfers;
  }

  // Matches are appended to `payments`, which is not cleared first, so a caller can gather several
  // payment ids in one list.
  void wallet2::get_payments(const crypto::hash &payment_id, std::list<wallet2::payment_details> &payments,
                             uint64_t min_height, const boost::optional<uint32_t> &subaddr_account,
                             const std::set<uint32_t> &subaddr_indices) const
  {
    // One payment id can have several entries, hence a range; an unknown id gives an empty range
    // and adds nothing.
    const auto range = m_payments.equal_range(payment_id);
    for (auto it = range.first; it != range.second; ++it)
    {
      const payment_details &pd = it->second;
      // The height bound is exclusive: with min_height 100, a payment in block 100 is skipped and
      // one in block 101 is kept. An unset account or an empty index set does not filter.
      if (pd.m_block_height > min_height && (!subaddr_account || *subaddr_account == pd.m_subaddr_index.major) &&
          (subaddr_indices.empty() || subaddr_indices.count(pd.m_subaddr_index.minor) == 1))
        payments.push_back(pd);
    }
  }

  // Linear search that returns a position in m_transfers. A miss throws instead of returning a
  // marker value, so callers need no check of the result.
  size_t wallet2::get_transfer_details(const crypto::key_image &ki) const
  {
    for (size_t idx = 0; idx < m_transfers.size(); ++idx)
    {
      const transfer_details &td = m_transfers[idx];
      if (td.m_key_image != ki)
        continue;
      if (td.m_key_image_known)
        return idx;
      // A matching image that is neither known nor partial falls through, and the search goes on
      // to later entries.
      if (td.m_key_image_partial)
      {
        MERROR("Transfer detail lookups are not allowed for multisig partial key images");
        throw std::runtime_error("Transfer detail lookups are not allowed for multisig partial key images");
      }
    }
    MERROR("Key image not found");
    throw std::runtime_error("Key image not found");
  }

  // The reference points into m_transfers, so a change to that container can leave it dangling.
  const wallet2::transfer_details &wallet2::get_transfer_details(size_t idx) const
  {
    WALLET_THROW_IF(idx >= m_transfers.size(), error::wallet_internal_error, "Bad transfer index");
    return m_transfers[idx];
  }

  namespace
  {
    [[noreturn]] void fail_ki_resolution(const char *message)
    {
      MERROR(message);
      throw std::runtime_error(message);
    }
  }

  // Picks the source of key images: the caller's resolver, possibly none, or a lookup in
  // `transfers` when imported images are expected.
  boost::optional<std::function<const crypto::key_image(uint64_t)>>
  make_transfer_ki_resolver(const wallet2::transfer_container &transfers, bool expect_imported_key_images,
                            const boost::optional<std::function<const crypto::key_image(uint64_t)>> &ki_resolver)
  {
    if (!expect_imported_key_images)
      return ki_resolver;
    // Two sources of key images for one check could disagree; which one the
    // check trusted would then depend on the caller.
    if (ki_resolver)
      fail_ki_resolution("sanity_check_pending_tx (wallet2): expected imported key images but a ki resolver was provided");
    // The lambda holds `transfers` by reference, so the container must outlive it. Both checks run
    // on each call and see the container as it is then.
    return std::function<const crypto::key_image(uint64_t)>([&transfers](uint64_t idx) -> const crypto::key_image {
      if (idx >= transfers.size())
        fail_ki_resolution("sanity_check_pending_tx (wallet2): transfer - selected transfer idx out of known transfers");
      const wallet2::transfer_details &td = transfers[idx];
      // An unknown image is all zero or a partial one: spending checks made
      // with it would pass on nothing.
      if (!td.m_key_image_known)
        fail_ki_resolution("sanity_check_pending_tx (wallet2): transfer - KI is expected but unknown");
      return td.m_key_image;
    });
  }

  namespace
  {
    bool is_hex_key(const std::string &text)
    {
      if (text.size() != 64)
        return false;
      // The cast matters: passing isxdigit a negative char is undefined behaviour.
      for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
          return false;
      return true;
    }
  }

  // Splits the text into 64 hex digits of commitment and 64 of mask. Empty text returns false and
  // malformed text throws. With `decrypt` false, decrypted_mask is left unwritten.
  bool wallet2::light_wallet_parse_rct_str(const std::string &rct_string, const crypto::public_key &tx_pub_key,
                                           uint64_t internal_output_index, rct::key &decrypted_mask,
                                           rct::key &rct_commit, bool decrypt)
  {
    if (rct_string.empty())
      return false;
    // A text too short to hold a mask is refused like a bad commitment rather
    // than with the library's bare out-of-range error.
    const std::string commit_text = rct_string.substr(0, 64);
    WALLET_THROW_IF(rct_string.size() < 64, error::wallet_internal_error, "Invalid rct commit hash: " + commit_text);
    // Must follow the length check, as substr throws when its start lies past the end. Exactly 64
    // characters give an empty mask text, refused below as an invalid mask.
    const std::string mask_text = rct_string.substr(64, 64);
    WALLET_THROW_IF(!is_hex_key(commit_text), error::wallet_internal_error, "Invalid rct commit hash: " + commit_text);
    WALLET_THROW_IF(!is_hex_key(mask_text), error::wallet_internal_error, "Invalid rct mask: " + mask_text);

    rct::key encrypted_mask;
    // Both texts are known to be 64 hex digits by now, so each fills its 32-byte key exactly.
    larch::from_hex::to_buffer(larch::as_mut_byte_span(rct_commit), larch::to_span(commit_text));
    larch::from_hex::to_buffer(larch::as_mut_byte_span(encrypted_mask), larch::to_span(mask_text));
    if (decrypt)
    {
      crypto::key_derivation derivation;
      WALLET_THROW_IF(!crypto::generate_key_derivation(tx_pub_key, m_account.get_keys().m_view_secret_key, derivation),
                      error::wallet_internal_error, "Failed to generate key derivation");
      crypto::secret_key scalar;
      // The output index goes into the scalar, so outputs sharing one tx_pub_key get different
      // masks.
      crypto::derivation_to_scalar(derivation, internal_output_index, scalar);
      const rct::key hashed = rct::hash_to_scalar(rct::sk2rct(scalar));
      // Subtracts modulo the curve's group order, undoing a mask that was hidden by adding the
      // same hashed scalar.
      sc_sub(decrypted_mask.bytes, encrypted_mask.bytes, hashed.bytes);
      memwipe(&derivation, sizeof(derivation));
    }
    return true;
  }
}
