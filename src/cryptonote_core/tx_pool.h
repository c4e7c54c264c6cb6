// The node's pool of unconfirmed transactions, as far as the chain object
// calls it. The transactions themselves live in the chain store's pool
// tables; the pool keeps the indices the store cannot answer quickly.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "blockchain_db/blockchain_db.h"
#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/verification_context.h"

namespace cryptonote
{
  class Blockchain;

  // One pool transaction that a block template could take, in the order the
  // template would take them.
  struct tx_block_template_backlog_entry
  {
    crypto::hash id;
    uint64_t weight;
    uint64_t fee;
  };

  class tx_memory_pool
  {
  public:
    explicit tx_memory_pool(Blockchain &bchs);
    ~tx_memory_pool();
    tx_memory_pool(const tx_memory_pool &) = delete;
    tx_memory_pool &operator=(const tx_memory_pool &) = delete;

    // The pool's recursive lock: every chain change holds it before the
    // chain's own lock.
    void lock() const;
    void unlock() const;

    bool add_tx(transaction &tx, const crypto::hash &id, const blobdata &blob, size_t tx_weight,
                tx_verification_context &tvc, relay_method tx_relay, bool relayed, uint8_t version,
                uint8_t nic_verified_hf_version = 0);
    // Serialises the transaction and computes its id and weight first.
    bool add_tx(transaction &tx, tx_verification_context &tvc, relay_method tx_relay, bool relayed, uint8_t version);

    bool take_tx(const crypto::hash &id, transaction &tx, blobdata &txblob, size_t &tx_weight, uint64_t &fee,
                 bool &relayed, bool &do_not_relay, bool &double_spend_seen, bool &pruned,
                 bool suppress_missing_msg = false);

    bool have_tx(const crypto::hash &id, relay_category tx_category) const;

    // Re-admits every pool transaction under `version`; the number dropped.
    size_t validate(uint8_t version);

    bool on_chain_block_added(uint64_t new_block_height, const crypto::hash &top_block_id);
    bool on_chain_block_removed(uint64_t new_block_height, const crypto::hash &top_block_id);

    void get_transactions(std::vector<transaction> &txs, bool include_sensitive = false) const;
    void get_block_template_backlog(std::vector<tx_block_template_backlog_entry> &backlog,
                                    bool include_sensitive = false) const;
  };
}
