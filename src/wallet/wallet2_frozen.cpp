// Frozen outputs: a flag on an owned output that keeps it out of spends,
// balances and reserve proofs until it is thawed, and the check that keeps a
// multisig set spending one from being signed.
#include <stdexcept>
#include <unordered_set>

#include "misc_log_ex.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    [[noreturn]] void fail(const char *message)
    {
      MERROR(message);
      throw std::runtime_error(message);
    }

    void check_transfer_index(size_t idx, size_t size)
    {
      if (idx >= size)
        fail("Invalid transfer_details index");
    }
  }

  void wallet2::freeze(size_t idx)
  {
    check_transfer_index(idx, m_transfers.size());
    m_transfers[idx].m_frozen = true;
  }

  bool wallet2::frozen(size_t idx) const
  {
    check_transfer_index(idx, m_transfers.size());
    return m_transfers[idx].m_frozen;
  }

  // A key image the wallet does not hold, or holds only as a partial multisig
  // image, throws in the lookup, before anything is changed.
  void wallet2::freeze(const crypto::key_image &ki)
  {
    freeze(get_transfer_details(ki));
  }

  void wallet2::thaw(const crypto::key_image &ki)
  {
    thaw(get_transfer_details(ki));
  }

  bool wallet2::frozen(const crypto::key_image &ki) const
  {
    return frozen(get_transfer_details(ki));
  }

  bool wallet2::frozen(const transfer_details &td) const
  {
    return td.m_frozen;
  }

  bool wallet2::frozen(const multisig_tx_set &txs) const
  {
    // Both the image a source was built with and the one its input carries:
    // a set whose two disagree must not slip a frozen output past the check.
    // One set of the set's images and one pass over the outputs keep the
    // cost at inputs plus outputs.
    std::unordered_set<crypto::key_image> kis;
    for (const pending_tx &ptx : txs.m_ptx)
    {
      const std::vector<cryptonote::tx_source_entry> &sources = ptx.construction_data.sources;
      if (sources.size() != ptx.tx.vin.size())
        fail("mismatched multisg tx set source sizes");
      for (size_t i = 0; i < sources.size(); ++i)
      {
        if (ptx.tx.vin[i].type() != typeid(cryptonote::txin_to_key))
          fail("multisig tx cannot be miner");
        kis.insert(rct::rct2ki(sources[i].multisig_kLRki.ki));
        kis.insert(boost::get<cryptonote::txin_to_key>(ptx.tx.vin[i]).k_image);
      }
    }
    for (const transfer_details &td : m_transfers)
      if (td.m_frozen && kis.count(td.m_key_image) != 0)
        return true;
    return false;
  }
}
