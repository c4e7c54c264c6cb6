// The pool object itself: construction, its lock, the fee order, the small
// locked queries over the store's pool records and the chain-change hooks.
#include "cryptonote_core/tx_pool.h"

#include <string.h>

#include <atomic>
#include <random>
#include <stdexcept>

#include "crypto/random.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "txpool"

namespace cryptonote
{
  namespace
  {
    constexpr size_t default_max_total_weight = 648000000;

    // Null means the system generator. Atomic, so that the source can be swapped while another
    // thread draws.
    std::atomic<pool_random_words_t> random_words{nullptr};

    uint64_t system_random_word()
    {
      uint64_t word;
      crypto::generate_random_bytes_thread_safe(sizeof(word), &word);
      return word;
    }

    // The engine interface std::poisson_distribution draws from.
    struct pool_random_engine
    {
      using result_type = uint64_t;
      static constexpr result_type min() { return 0; }
      static constexpr result_type max() { return ~result_type(0); }
      result_type operator()()
      {
        // Loaded once, so the null test and the call see the same pointer even if the source is
        // swapped in between.
        const pool_random_words_t source = random_words.load();
        return source ? source() : system_random_word();
      }
    };
  }

  void set_pool_random_words(pool_random_words_t source) { random_words.store(source); }

  // A tie on one field falls to the next: (2.0, 100) comes before (1.5, 50), which comes before
  // (1.5, 60). The id as last key keeps two transactions with equal fee rate and time from
  // counting as duplicates, of which the set would hold only one.
  bool txCompare::operator()(const tx_by_fee_and_receive_time_entry &a,
                             const tx_by_fee_and_receive_time_entry &b) const
  {
    if (a.first.first > b.first.first)
      return true;
    if (b.first.first > a.first.first)
      return false;
    if (a.first.second < b.first.second)
      return true;
    if (b.first.second < a.first.second)
      return false;
    return memcmp(a.second.data, b.second.data, sizeof(a.second.data)) < 0;
  }

  tx_memory_pool::tx_memory_pool(Blockchain &bchs)
    : m_change_cookie(0), m_added_txs_since(0), m_removed_txs_since(0), m_chain(bchs),
      m_max_total_weight(default_max_total_weight), m_total_weight(0), m_template_includes_stem(false),
      m_next_relay_check(0)
  {
    // A negative reading is refused before it can become the time of the first relay check.
    const std::time_t now = now_seconds();
    if (now < 0)
      throw std::runtime_error("Unexpected time_t (system clock) value");
    m_next_relay_check = now;
  }

  tx_memory_pool::~tx_memory_pool() = default;

  void tx_memory_pool::lock() const { m_pool_lock.lock(); }
  void tx_memory_pool::unlock() const { m_pool_lock.unlock(); }

  bool tx_memory_pool::deinit() { return true; }

  std::time_t tx_memory_pool::now_seconds() { return static_cast<std::time_t>(chain_clock_now()); }

  // The engine object has no state and the distribution is new on each call, so one draw leaves
  // nothing behind for the next. The mean must be positive, as std::poisson_distribution requires.
  uint64_t tx_memory_pool::draw_embargo_seconds(double mean_seconds)
  {
    pool_random_engine engine;
    std::poisson_distribution<uint64_t> draw(mean_seconds);
    return draw(engine);
  }

  // The set is ordered by fee and time first, so an id alone gives no key to search by and the
  // entries are walked one by one.
  sorted_tx_container::iterator tx_memory_pool::find_in_sorted_txs(const crypto::hash &id) const
  {
    for (auto it = m_sorted_txs.begin(); it != m_sorted_txs.end(); ++it)
      if (it->second == id)
        return it;
    return m_sorted_txs.end();
  }

  uint64_t tx_memory_pool::get_pool_tx_count(bool include_sensitive) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    return m_chain.get_txpool_tx_count(include_sensitive);
  }

  bool tx_memory_pool::have_tx(const crypto::hash &id, relay_category tx_category) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    return m_chain.get_db().txpool_has_tx(id, tx_category);
  }

  // An exception from the lookup becomes false, so the caller can't tell a failed read from a
  // missing transaction.
  bool tx_memory_pool::get_pool_tx_blob(const crypto::hash &id, blobdata &txblob, relay_category tx_category) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    try
    {
      return m_chain.get_txpool_tx_blob(id, txblob, tx_category);
    }
    catch (const std::exception &)
    {
      return false;
    }
  }

  // Appends to `txs` without clearing it, hence the reserve for the old size plus the count. The
  // locks stay held from the count to the end of the walk.
  void tx_memory_pool::get_transaction_hashes(std::vector<crypto::hash> &txs, bool include_sensitive) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    const relay_category category = include_sensitive ? relay_category::all : relay_category::broadcasted;
    txs.reserve(txs.size() + m_chain.get_txpool_tx_count(include_sensitive));
    m_chain.for_all_txpool_txes(
        [&txs](const crypto::hash &id, const txpool_tx_meta_t &, const blobdata_ref *) {
          txs.push_back(id);
          return true;
        },
        false, category);
  }

  void tx_memory_pool::get_transaction_backlog(std::vector<tx_backlog_entry> &backlog, bool include_sensitive) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    const uint64_t now = static_cast<uint64_t>(now_seconds());
    const relay_category category = include_sensitive ? relay_category::all : relay_category::broadcasted;
    backlog.reserve(backlog.size() + m_chain.get_txpool_tx_count(include_sensitive));
    m_chain.for_all_txpool_txes(
        [&backlog, now](const crypto::hash &, const txpool_tx_meta_t &meta, const blobdata_ref *) {
          // A receive time ahead of the clock gives age 0, where the unsigned subtraction would
          // wrap: with now at 1000, received at 940 gives 60 and received at 1005 gives 0.
          backlog.push_back({meta.weight, meta.fee, meta.receive_time > now ? 0 : now - meta.receive_time});
          return true;
        },
        false, category);
  }

  // The running weight is kept in memory, so the pool lock is enough and the chain is not touched.
  size_t tx_memory_pool::get_total_weight() const
  {
    larch::critical_region_t<larch::critical_section> lock(m_pool_lock);
    return m_total_weight;
  }

  // Only stores the limit: a pool already above it keeps its transactions when this returns.
  void tx_memory_pool::set_max_total_weight(size_t bytes)
  {
    larch::critical_region_t<larch::critical_section> lock(m_pool_lock);
    m_max_total_weight = bytes;
  }

  // Both caches hold answers for one chain top only.
  bool tx_memory_pool::on_chain_block_added(uint64_t, const crypto::hash &)
  {
    larch::critical_region_t<larch::critical_section> lock(m_pool_lock);
    m_input_check_cache.clear();
    m_parsed_txs.clear();
    return true;
  }

  // Removing a block can overturn a cached verdict either way: a key image it spent is free again,
  // and an output it created is gone. Both caches are therefore dropped whole, as when a block is
  // added.
  bool tx_memory_pool::on_chain_block_removed(uint64_t, const crypto::hash &)
  {
    larch::critical_region_t<larch::critical_section> lock(m_pool_lock);
    m_input_check_cache.clear();
    m_parsed_txs.clear();
    return true;
  }
}
