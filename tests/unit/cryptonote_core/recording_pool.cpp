// The pool members the chain object calls, defined for the chain's tests: each
// records its call and answers from the test's settings.
#include "chain_test_rig.h"

#include <algorithm>
#include <cstring>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"

namespace chain_test
{
  // One record for the whole program, built on first use and shared by each pool object. Settings
  // and calls therefore outlive a single pool, and a test that does not start from a cleared
  // record sees what the previous one left.
  pool_record &recorded_pool()
  {
    static pool_record record;
    return record;
  }
}

namespace cryptonote
{
  namespace
  {
    // Ids a test lists as refused make both add_tx forms and take_tx return false; the call is
    // still recorded.
    bool is_refused(const crypto::hash &id)
    {
      const std::vector<crypto::hash> &refused = chain_test::recorded_pool().refused;
      return std::find(refused.begin(), refused.end(), id) != refused.end();
    }
  }

  // Takes just the address of the chain, which may not be constructed yet, as the pool and the
  // chain refer to each other. A later pool replaces the pointer, so the record follows the newest
  // one.
  tx_memory_pool::tx_memory_pool(Blockchain &bchs) : m_chain(bchs) { chain_test::recorded_pool().chain = &bchs; }
  tx_memory_pool::~tx_memory_pool() = default;

  // Acquires the mutex before writing the entry, so the list is changed while the lock is held and
  // the entry marks the moment the lock was really obtained.
  void tx_memory_pool::lock() const
  {
    chain_test::recorded_pool().lock.lock();
    chain_test::recorded_pool().calls.push_back("lock");
  }

  // The mirror of lock: the entry is written first, because after the release another thread may
  // be appending.
  void tx_memory_pool::unlock() const
  {
    chain_test::recorded_pool().calls.push_back("unlock");
    chain_test::recorded_pool().lock.unlock();
  }

  // Stores the arguments for the test to inspect but keeps no transaction, so a later have_tx
  // still answers from the held list. The verification context is compared with a fresh one to
  // show whether the caller passed it in untouched, and it is not written to, so a refusal shows
  // in the return value alone.
  bool tx_memory_pool::add_tx(transaction &, const crypto::hash &id, const blobdata &, size_t tx_weight,
                              tx_verification_context &tvc, relay_method tx_relay, bool relayed, uint8_t version,
                              uint8_t nic_verified_hf_version)
  {
    chain_test::recorded_pool().calls.push_back("add_tx " + larch::to_hex::string(larch::as_byte_span(id)) + " v" +
                                    std::to_string(version));
    const tx_verification_context clean{};
    chain_test::recorded_pool().added.push_back({id, tx_weight, tx_relay, relayed, version, nic_verified_hf_version,
                                     std::memcmp(&tvc, &clean, sizeof(tvc)) == 0});
    return !is_refused(id);
  }

  // This form gets no id, so it computes one from the transaction to consult the refused list. Its
  // call entry carries just the version, and the recorded weight is 0 because the caller supplies
  // none.
  bool tx_memory_pool::add_tx(transaction &tx, tx_verification_context &tvc, relay_method tx_relay, bool relayed,
                              uint8_t version, uint8_t checked_version)
  {
    chain_test::recorded_pool().calls.push_back("add_tx v" + std::to_string(version));
    const crypto::hash id = get_transaction_hash(tx);
    const tx_verification_context clean{};
    chain_test::recorded_pool().added.push_back({id, 0, tx_relay, relayed, version, checked_version, std::memcmp(&tvc, &clean, sizeof(tvc)) == 0});
    return !is_refused(id);
  }

  // The output arguments are left as the caller had them, even on success, so a test cannot read a
  // transaction back through them. The id goes into the taken list whether or not it is refused.
  bool tx_memory_pool::take_tx(const crypto::hash &id, transaction &, blobdata &, size_t &, uint64_t &, bool &, bool &,
                               bool &, bool &, bool)
  {
    chain_test::recorded_pool().calls.push_back("take_tx " + larch::to_hex::string(larch::as_byte_span(id)));
    chain_test::recorded_pool().taken.push_back(id);
    return !is_refused(id);
  }

  // Answers from the ids the test put in the held list; the relay category has no influence.
  bool tx_memory_pool::have_tx(const crypto::hash &id, relay_category) const
  {
    chain_test::recorded_pool().calls.push_back("have_tx " + larch::to_hex::string(larch::as_byte_span(id)));
    const std::vector<crypto::hash> &held = chain_test::recorded_pool().held;
    return std::find(held.begin(), held.end(), id) != held.end();
  }

  // Looks in the same list as have_tx and changes nothing there, so repeated calls for one id give
  // the same answer.
  bool tx_memory_pool::keep_for_block(const crypto::hash &id)
  {
    chain_test::recorded_pool().calls.push_back("keep_for_block " + larch::to_hex::string(larch::as_byte_span(id)));
    const std::vector<crypto::hash> &held = chain_test::recorded_pool().held;
    return std::find(held.begin(), held.end(), id) != held.end();
  }

  // Reports 0 for any version and leaves the test's lists alone.
  size_t tx_memory_pool::validate(uint8_t version)
  {
    chain_test::recorded_pool().calls.push_back("validate v" + std::to_string(version));
    return 0;
  }

  // Only the height is recorded, so a test sees the order of added and removed blocks but not
  // their ids.
  bool tx_memory_pool::on_chain_block_added(uint64_t height, const crypto::hash &)
  {
    chain_test::recorded_pool().calls.push_back("on_chain_block_added " + std::to_string(height));
    return true;
  }

  bool tx_memory_pool::reload_from_store()
  {
    chain_test::recorded_pool().calls.push_back("reload_from_store");
    return true;
  }

  bool tx_memory_pool::on_chain_block_removed(uint64_t height, const crypto::hash &)
  {
    chain_test::recorded_pool().calls.push_back("on_chain_block_removed " + std::to_string(height));
    // The hook is optional and runs after the entry is written, so whatever it records or checks
    // comes after this removal in the list.
    if (chain_test::recorded_pool().on_block_removed)
      chain_test::recorded_pool().on_block_removed();
    return true;
  }

  void tx_memory_pool::get_transactions(std::vector<transaction> &txs, bool include_sensitive) const
  {
    chain_test::recorded_pool().calls.push_back(std::string("get_transactions ") + (include_sensitive ? "all" : "public"));
    // Appends to the caller's vector, unlike the backlog below, which replaces it. The sensitive
    // flag changes the recorded word and not the transactions returned.
    txs.insert(txs.end(), chain_test::recorded_pool().transactions.begin(), chain_test::recorded_pool().transactions.end());
  }

  // The alternative blocks' and the templates' files come in the chain's
  // batches beside the files under test; their pool members record the call
  // and find nothing.
  bool tx_memory_pool::get_transaction_info(const crypto::hash &txid, tx_details &, bool, bool) const
  {
    chain_test::recorded_pool().calls.push_back("get_transaction_info " + larch::to_hex::string(larch::as_byte_span(txid)));
    return false;
  }

  bool tx_memory_pool::fill_block_template(block &, size_t, uint64_t, size_t &total_weight, uint64_t &fee,
                                           uint64_t &expected_reward, uint8_t version, bool)
  {
    chain_test::recorded_pool().calls.push_back("fill_block_template v" + std::to_string(version));
    // The call is recorded above in either case. When filling is off, the output arguments keep
    // the caller's values; when on, the block gets no transactions, weight and fee are 0, and the
    // reward is the one the test set.
    if (!chain_test::recorded_pool().fills_template)
      return false;
    total_weight = 0;
    fee = 0;
    expected_reward = chain_test::recorded_pool().template_reward;
    return true;
  }

  // Under the pool's lock, then the chain's, as the real backlog walks the
  // pool's records against the chain; the answer replaces the list.
  void tx_memory_pool::get_block_template_backlog(std::vector<tx_block_template_backlog_entry> &backlog,
                                                  bool include_sensitive) const
  {
    // Locks the mutex directly rather than through lock(), so no lock or unlock entries appear
    // around this call. Both guards last to the end of the function and are released in reverse
    // order, chain first.
    std::lock_guard<std::recursive_mutex> pool_guard(chain_test::recorded_pool().lock);
    std::lock_guard<Blockchain> chain_guard(*chain_test::recorded_pool().chain);
    chain_test::recorded_pool().calls.push_back(std::string("get_block_template_backlog ") +
                                    (include_sensitive ? "all" : "public"));
    backlog = chain_test::recorded_pool().backlog;
  }
}
