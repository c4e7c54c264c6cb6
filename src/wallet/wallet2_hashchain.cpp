// The chain of scanned block hashes: appending, trimming old hashes away and
// its binary form in the cache body.

#include <new>

#include "serialization/containers.h"
#include "serialization/crypto.h"
#include "serialization/serialization.h"
#include "wallet/wallet2.h"

namespace tools
{
  namespace
  {
    // The writer's version of the record; readers take any value.
    constexpr uint32_t hashchain_version = 0;
  }

  void hashchain::push_back(const crypto::hash &hash)
  {
    // Block 0's hash is remembered apart from the queue, which may later
    // lose it to trimming while the genesis check still needs it.
    if (m_offset == 0 && m_blockchain.empty())
      m_genesis = hash;
    m_blockchain.push_back(hash);
  }

  // The newest hash always stays: it is what the next refresh starts from.
  void hashchain::trim(size_t height)
  {
    while (m_offset < height && m_blockchain.size() > 1)
    {
      m_blockchain.pop_front();
      ++m_offset;
    }
    try
    {
      m_blockchain.shrink_to_fit();
    }
    catch (const std::bad_alloc &)
    {
      // Giving memory back is only an optimisation; the chain is intact.
    }
  }

  template <class Archive>
  bool hashchain::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = hashchain_version;
    if (!field_varint(ar, "version", version) || !field_varint(ar, "m_offset", m_offset) ||
        !field(ar, "m_genesis", m_genesis) || !field(ar, "m_blockchain", m_blockchain))
      return false;
    ar.end_object();
    return ar.good();
  }

  template bool hashchain::serialize(binary_archive<false> &ar);
  template bool hashchain::serialize(binary_archive<true> &ar);
}
