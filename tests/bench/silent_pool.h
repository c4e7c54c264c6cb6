// The pool the chain's benchmarks give the chain object: it holds nothing,
// refuses every transaction and takes no part in a block template, so that
// what a benchmark times is the chain's and the store's work alone.
//
// The chain's objects are built in batches, and a batch calls every pool
// member of the files beside the one a benchmark uses; each of those members
// is therefore defined here, whether a benchmark reaches it or not, since the
// linker would otherwise take the real pool's definitions next to these.
// Include it in the benchmark's one source file only.
#pragma once

#include <vector>

#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"

namespace cryptonote
{
  tx_memory_pool::tx_memory_pool(Blockchain &bchs) : m_chain(bchs) {}
  tx_memory_pool::~tx_memory_pool() = default;
  void tx_memory_pool::lock() const {}
  void tx_memory_pool::unlock() const {}
  bool tx_memory_pool::add_tx(transaction &, const crypto::hash &, const blobdata &, size_t, tx_verification_context &,
                              relay_method, bool, uint8_t, uint8_t)
  {
    return false;
  }
  bool tx_memory_pool::add_tx(transaction &, tx_verification_context &, relay_method, bool, uint8_t, uint8_t) { return false; }
  bool tx_memory_pool::take_tx(const crypto::hash &, transaction &, blobdata &, size_t &, uint64_t &, bool &, bool &,
                               bool &, bool &, bool)
  {
    return false;
  }
  bool tx_memory_pool::have_tx(const crypto::hash &, relay_category) const { return false; }
  size_t tx_memory_pool::validate(uint8_t) { return 0; }
  bool tx_memory_pool::on_chain_block_added(uint64_t, const crypto::hash &) { return true; }
  bool tx_memory_pool::on_chain_block_removed(uint64_t, const crypto::hash &) { return true; }
  bool tx_memory_pool::reload_from_store() { return true; }
  void tx_memory_pool::get_transactions(std::vector<transaction> &, bool) const {}
  bool tx_memory_pool::get_transaction_info(const crypto::hash &, tx_details &, bool, bool) const { return false; }
  bool tx_memory_pool::fill_block_template(block &, size_t, uint64_t, size_t &, uint64_t &, uint64_t &, uint8_t, bool)
  {
    return false;
  }
  void tx_memory_pool::get_block_template_backlog(std::vector<tx_block_template_backlog_entry> &, bool) const {}
}
