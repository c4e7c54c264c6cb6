// Block ids by height: the stored chain's, and those of a batch that is being
// prepared and not stored yet, which the long hash needs for its seeds.
#include "cryptonote_core/blockchain.h"

#include "cryptonote_basic/block_utils.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  crypto::hash Blockchain::get_block_id_by_height(uint64_t height) const
  {
    MTRACE("Blockchain::" << __func__);
    try
    {
      return m_db->get_block_hash_from_height(height);
    }
    catch (const BLOCK_DNE &)
    {
    }
    catch (const std::exception &e)
    {
      MERROR("Something went wrong fetching block hash by height: " << e.what());
      throw;
    }
    catch (...)
    {
      MERROR("Something went wrong fetching block hash by height");
      throw;
    }
    return crypto::null_hash;
  }

  crypto::hash Blockchain::get_pending_block_id_by_height(uint64_t height) const
  {
    if (m_prepare_height != 0 && height >= m_prepare_height && height - m_prepare_height < m_prepare_nblocks)
      return get_block_hash_value((*m_prepare_blocks)[height - m_prepare_height]);
    return get_block_id_by_height(height);
  }
}
