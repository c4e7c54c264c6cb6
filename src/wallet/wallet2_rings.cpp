// The shell's ring commands: one ring from the shared ring database, one ring
// stored there, and the rings the wallet recorded for its own sent
// transactions.
#include "wallet/wallet2.h"

#include "wallet/ringdb.h"

namespace tools
{
  bool wallet2::get_ring(const crypto::key_image &key_image, std::vector<uint64_t> &outs)
  {
    try
    {
      // The key is taken, and cached, before the database is looked for.
      // The copy lives in locked memory and is wiped when it goes out of scope.
      const crypto::chacha_key key = get_ringdb_key();
      return get_ring(key, key_image, outs);
    }
    catch (const std::exception &)
    {
      return false;
    }
  }

  bool wallet2::get_ring(const crypto::chacha_key &key, const crypto::key_image &key_image,
                         std::vector<uint64_t> &outs)
  {
    if (!m_ringdb)
      return false;
    try
    {
      return m_ringdb->get_ring(key, key_image, outs);
    }
    catch (const std::exception &)
    {
      return false;
    }
  }

  bool wallet2::set_ring(const crypto::key_image &key_image, const std::vector<uint64_t> &outs, bool relative)
  {
    if (!m_ringdb)
      return false;
    try
    {
      const crypto::chacha_key key = get_ringdb_key();
      return m_ringdb->set_ring(key, key_image, outs, relative);
    }
    catch (const std::exception &)
    {
      return false;
    }
  }

  bool wallet2::get_rings(const crypto::hash &txid,
                          std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> &outs)
  {
    // A transaction both confirmed and still listed as unconfirmed answers from
    // the confirmed record: that one reflects what the chain holds.
    for (const auto &entry : m_confirmed_txs)
    {
      if (entry.first == txid)
      {
        outs.insert(outs.end(), entry.second.m_rings.begin(), entry.second.m_rings.end());
        return true;
      }
    }
    for (const auto &entry : m_unconfirmed_txs)
    {
      if (entry.first == txid)
      {
        outs.insert(outs.end(), entry.second.m_rings.begin(), entry.second.m_rings.end());
        return true;
      }
    }
    return false;
  }
}
