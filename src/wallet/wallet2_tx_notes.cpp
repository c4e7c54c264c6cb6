// The user's notes on transactions, kept with the cache.
#include "wallet/wallet2.h"

namespace tools
{
  void wallet2::set_tx_note(const crypto::hash &txid, const std::string &note) { m_tx_notes[txid] = note; }

  std::string wallet2::get_tx_note(const crypto::hash &txid) const
  {
    const auto it = m_tx_notes.find(txid);
    return it == m_tx_notes.end() ? std::string() : it->second;
  }
}
