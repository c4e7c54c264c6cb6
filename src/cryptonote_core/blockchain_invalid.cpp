// The blocks the chain found invalid, by id, so that one offered again is
// known at once instead of being validated a second time.
#include "cryptonote_core/blockchain.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  bool Blockchain::add_block_as_invalid(const block_extended_info &bei, const crypto::hash &h)
  {
    MTRACE("Blockchain::add_block_as_invalid");
    larch::critical_region_t<larch::critical_section> region(m_blockchain_lock);
    // The first record of an id stays: a second one adds nothing to know.
    const auto inserted = m_invalid_blocks.emplace(h, bei);
    if (!inserted.second)
    {
      MERROR("at insertion invalid by tx returned status existed");
      return false;
    }
    MINFO("BLOCK ADDED AS INVALID: " << h << std::endl
                                     << ", prev_id=" << bei.block.prev_id
                                     << ", m_invalid_blocks count=" << m_invalid_blocks.size());
    return true;
  }

  bool Blockchain::add_block_as_invalid(const block &bl, const crypto::hash &h)
  {
    MTRACE("Blockchain::add_block_as_invalid");
    block_extended_info bei{};
    bei.block = bl;
    return add_block_as_invalid(bei, h);
  }
}
