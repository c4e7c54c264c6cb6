// One block offered to the chain as the core sends it: inside a one-block
// intake batch, which the store's writes need. The batch is closed on every
// way out, so a throwing acceptance leaves no writer behind.
#pragma once

#include <cstddef>
#include <stdexcept>

#include "cryptonote_core/blockchain.h"

namespace chain_frame_test
{
  inline bool offer_in_one_block_frame(cryptonote::Blockchain &chain, const cryptonote::block &b, size_t blob_size,
                                       cryptonote::block_verification_context &bvc,
                                       cryptonote::pool_supplement &supplement)
  {
    chain.prepare_handle_single_incoming_block(blob_size);
    bool added = false;
    try
    {
      added = chain.add_new_block(b, bvc, supplement);
    }
    catch (...)
    {
      chain.cleanup_handle_incoming_blocks();
      throw;
    }
    if (!chain.cleanup_handle_incoming_blocks())
      throw std::runtime_error("the intake batch did not close");
    return added;
  }
}
