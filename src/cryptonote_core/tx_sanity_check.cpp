/*
 * Judges whether the outputs a transaction's rings point at look like a normal selection. The blob
 * overload parses the transaction, refuses a coinbase and gathers the ring members of its RingCT
 * inputs as absolute indices, once as a set and once as a plain count. The other overload compares
 * the two for reuse, then compares the median index with the chain's output count for age.
 */
#include "cryptonote_core/tx_sanity_check.h"

#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "misc_language.h"
#include "misc_log_ex.h"

namespace cryptonote
{
  namespace
  {
    // Too few rings, or too young a chain, to tell a pattern from chance.
    constexpr size_t min_ring_members_checked = 11;
    constexpr uint64_t min_rct_outputs_checked = 10000;
  }

  bool tx_sanity_check(const std::set<uint64_t> &rct_indices, size_t n_indices, size_t rct_outs_available)
  {
    if (n_indices < min_ring_members_checked)
    {
      MCDEBUG("verify", "n_indices is only " << n_indices << ", not checking");
      return true;
    }
    if (rct_outs_available < min_rct_outputs_checked)
      return true;

    // Integer division rounds the bound down: 11 members need 88 / 10 = 8 distinct indices, so 7
    // fail. Passing also means the median below has values to work on.
    if (rct_indices.size() < static_cast<uint64_t>(n_indices) * 8 / 10)
    {
      MCERROR("verify", "amount of unique indices is too low (amount of rct indices is " << rct_indices.size()
                          << ", out of total " << n_indices << "indices.");
      return false;
    }

    std::vector<uint64_t> offsets(rct_indices.begin(), rct_indices.end());
    const uint64_t median = larch::misc_utils::median(offsets);
    // With 10000 outputs the bound is 6000, so a median index of 5999 is refused.
    if (median < static_cast<uint64_t>(rct_outs_available) * 6 / 10)
    {
      MCERROR("verify", "median offset index is too low (median is "
                          << median << " out of total " << rct_outs_available
                          << "offsets). Transactions should contain a higher fraction of recent outputs.");
      return false;
    }
    return true;
  }

  bool tx_sanity_check(const cryptonote::blobdata &tx_blob, uint64_t rct_outs_available)
  {
    transaction tx;
    if (!parse_and_validate_tx_from_blob(blobdata_ref(tx_blob.data(), tx_blob.size()), tx))
    {
      MCERROR("verify", "Failed to parse transaction");
      return false;
    }
    if (tx.vin.size() == 1 && tx.vin[0].type() == typeid(txin_gen))
    {
      MCERROR("verify", "Transaction is coinbase");
      return false;
    }
    std::set<uint64_t> rct_indices;
    size_t n_indices = 0;
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *key_in = boost::get<txin_to_key>(&in);
      // Only inputs of amount 0 draw on the RingCT outputs; other indices count within their own
      // amount and would distort the median.
      if (!key_in || key_in->amount != 0)
        continue;
      // Each offset after the first is a step from the one before: 5, 3, 2 becomes 5, 8, 10.
      const std::vector<uint64_t> absolute = relative_output_offsets_to_absolute(key_in->key_offsets);
      rct_indices.insert(absolute.begin(), absolute.end());
      n_indices += absolute.size();
    }
    return tx_sanity_check(rct_indices, n_indices, static_cast<size_t>(rct_outs_available));
  }
}
