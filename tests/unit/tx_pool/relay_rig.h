// The pool rig with the reach the relay, pruning and stuck-transaction tests
// need: the relay state and the transient lists, store records rewritten in
// place (ages and relay times are set by stepping the record, not by waiting),
// and records whose blob does not parse.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "pool_rig.h"

namespace pool_test
{
  struct relay_tag;
}

namespace cryptonote
{
  template <>
  struct tx_pool_test_access<pool_test::relay_tag>
  {
    static std::unordered_map<crypto::hash, std::time_t> &added(tx_memory_pool &p) { return p.m_added_txs; }
    static std::time_t &added_since(tx_memory_pool &p) { return p.m_added_txs_since; }
    // (removal time, id, sensitive) in the list's order.
    static std::vector<std::tuple<std::time_t, crypto::hash, bool>> removed(const tx_memory_pool &p)
    {
      std::vector<std::tuple<std::time_t, crypto::hash, bool>> out;
      for (const auto &r : p.m_removed_txs)
        out.emplace_back(r.first, r.second.txid, r.second.sensitive);
      return out;
    }
    static size_t removed_count(const tx_memory_pool &p) { return p.m_removed_txs.size(); }
    static std::time_t &removed_since(tx_memory_pool &p) { return p.m_removed_txs_since; }
    static std::atomic<std::time_t> &next_relay_check(tx_memory_pool &p) { return p.m_next_relay_check; }
    static const std::unordered_set<crypto::hash> &expired(const tx_memory_pool &p) { return p.m_expired_txs; }
    static uint64_t &stuck_last_run_us(tx_memory_pool &p) { return p.m_stuck_check_timer.last_run_us; }
    static size_t &total_weight(tx_memory_pool &p) { return p.m_total_weight; }
    static sorted_tx_container &sorted(tx_memory_pool &p) { return p.m_sorted_txs; }
    static void track_removed_tx(tx_memory_pool &p, const crypto::hash &id, bool sensitive)
    {
      larch::critical_region_t<larch::critical_section> lock(p.m_pool_lock);
      p.track_removed_tx(id, sensitive);
    }
    static void add_tx_to_transient_lists(tx_memory_pool &p, const crypto::hash &id, double fee, std::time_t t)
    {
      larch::critical_region_t<larch::critical_section> lock(p.m_pool_lock);
      p.add_tx_to_transient_lists(id, fee, t);
    }
    static void remove_tx_from_transient_lists(tx_memory_pool &p, const crypto::hash &id, bool sensitive)
    {
      larch::critical_region_t<larch::critical_section> lock(p.m_pool_lock);
      p.remove_tx_from_transient_lists(p.find_in_sorted_txs(id), id, sensitive);
    }
    static bool remove_stuck_transactions(tx_memory_pool &p) { return p.remove_stuck_transactions(); }
    static void reduce_txpool_weight(tx_memory_pool &p, size_t w)
    {
      larch::critical_region_t<larch::critical_section> lock(p.m_pool_lock);
      p.reduce_txpool_weight(w);
    }
    static double fee_per_byte(const txpool_tx_meta_t &meta) { return tx_memory_pool::fee_per_byte(meta); }
    static uint64_t draw_embargo_seconds(double mean) { return tx_memory_pool::draw_embargo_seconds(mean); }
    static larch::critical_section &pool_lock(tx_memory_pool &p) { return p.m_pool_lock; }
  };
}

namespace pool_test
{
  // Random words from a counter, so that the embargo draws of a test repeat:
  // reset the counter and the next draws are the same again.
  inline uint64_t &counter_word_index()
  {
    static uint64_t index = 0;
    return index;
  }
  inline uint64_t counter_words()
  {
    uint64_t z = (counter_word_index() += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  using relay_access = cryptonote::tx_pool_test_access<relay_tag>;

  class relay_rig : public pool_rig
  {
  protected:
    void SetUp() override
    {
      pool_rig::SetUp();
      make_pool();
    }

    // Offers the transaction to the pool as the core does; it must enter.
    void admit(const offered_tx &o, cryptonote::relay_method method, bool relayed = false)
    {
      cryptonote::transaction tx = o.tx;
      cryptonote::tx_verification_context tvc{};
      ASSERT_TRUE(pool().add_tx(tx, o.id, o.blob, o.weight, tvc, method, relayed, version)) << o.id;
      ASSERT_TRUE(tvc.m_added_to_pool) << o.id;
      ASSERT_FALSE(tvc.m_verification_failed) << o.id;
      EXPECT_TRUE(invariants_hold());
    }

    // A new transaction of the rig, admitted.
    offered_tx admitted(cryptonote::relay_method method, uint64_t in0 = 4000000000000, uint64_t in1 = 2000000000000)
    {
      const offered_tx o = make_tx(in0, in1);
      admit(o, method);
      return o;
    }

    cryptonote::txpool_tx_meta_t meta_of(const crypto::hash &id)
    {
      cryptonote::txpool_tx_meta_t meta{};
      cryptonote::pool_and_chain_lock locks(relay_access::pool_lock(pool()), chain());
      EXPECT_TRUE(chain().get_txpool_tx_meta(id, meta)) << id;
      return meta;
    }

    bool stored(const crypto::hash &id)
    {
      cryptonote::txpool_tx_meta_t meta{};
      cryptonote::pool_and_chain_lock locks(relay_access::pool_lock(pool()), chain());
      return chain().get_txpool_tx_meta(id, meta);
    }

    // Changes a stored record in place; the weight must stay as it is unless
    // the caller also moves the weight total.
    void rewrite(const crypto::hash &id, const std::function<void(cryptonote::txpool_tx_meta_t &)> &change)
    {
      cryptonote::pool_and_chain_lock locks(relay_access::pool_lock(pool()), chain());
      cryptonote::LockedTXN txn(db());
      cryptonote::txpool_tx_meta_t meta{};
      ASSERT_TRUE(chain().get_txpool_tx_meta(id, meta)) << id;
      change(meta);
      chain().update_txpool_tx(id, meta);
      txn.commit();
    }

    // A store record whose blob is no transaction, entered in the fee index
    // and the weight total as an admitted one would be. The pool's invariants
    // cannot hold while it is there: no key images can be read from it.
    crypto::hash plant_unparsable(uint64_t fee, uint64_t weight, uint64_t receive_time)
    {
      crypto::hash id{};
      id.data[0] = static_cast<char>(0xee);
      id.data[31] = static_cast<char>(++planted);
      cryptonote::txpool_tx_meta_t meta{};
      meta.weight = weight;
      meta.fee = fee;
      meta.receive_time = receive_time;
      meta.last_relayed_time = ~uint64_t(0);
      meta.set_relay_method(cryptonote::relay_method::fluff);
      cryptonote::pool_and_chain_lock locks(relay_access::pool_lock(pool()), chain());
      cryptonote::LockedTXN txn(db());
      chain().add_txpool_tx(id, cryptonote::blobdata("\xff\xff\xff", 3), meta);
      txn.commit();
      relay_access::add_tx_to_transient_lists(pool(), id, relay_access::fee_per_byte(meta), receive_time);
      relay_access::total_weight(pool()) += weight;
      return id;
    }

    // Takes a planted record out again, so that the invariants hold once more.
    void remove_planted(const crypto::hash &id)
    {
      const cryptonote::txpool_tx_meta_t meta = meta_of(id);
      cryptonote::pool_and_chain_lock locks(relay_access::pool_lock(pool()), chain());
      cryptonote::LockedTXN txn(db());
      chain().remove_txpool_tx(id);
      txn.commit();
      relay_access::remove_tx_from_transient_lists(pool(), id, false);
      relay_access::total_weight(pool()) -= meta.weight;
    }

    // The ids a relay scan returned, with their methods; false when no scan
    // was due. Like the other pool operations of the rig, it checks the
    // invariants after the call.
    bool scan(std::map<crypto::hash, cryptonote::relay_method> &out)
    {
      std::vector<std::tuple<crypto::hash, cryptonote::blobdata, cryptonote::relay_method>> txs;
      const bool due = pool().get_relayable_transactions(txs);
      EXPECT_TRUE(invariants_hold());
      out.clear();
      for (const auto &t : txs)
        out[std::get<0>(t)] = std::get<2>(t);
      return due;
    }
    // Lets the next scan run whatever the previous one set.
    void make_scan_due() { relay_access::next_relay_check(pool()) = 0; }
    std::time_t next_check() { return relay_access::next_relay_check(pool()).load(); }

    std::vector<bool> relayed(std::vector<crypto::hash> ids, cryptonote::relay_method method)
    {
      std::vector<bool> flags{true, true, true, true, true};
      pool().set_relayed(larch::span<const crypto::hash>(ids.data(), ids.size()), method, flags);
      EXPECT_TRUE(invariants_hold());
      return flags;
    }

    // The fee index entry of an id; fails the test when there is none.
    cryptonote::tx_by_fee_and_receive_time_entry entry_of(const crypto::hash &id)
    {
      for (const auto &e : relay_access::sorted(pool()))
        if (e.second == id)
          return e;
      ADD_FAILURE() << id << " is not in the fee index";
      return {};
    }

    unsigned planted = 0;
  };

  inline bool has_prefix(const std::vector<std::string> &lines, const std::string &prefix)
  {
    for (const std::string &l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0)
        return true;
    return false;
  }

  inline std::string bracketed(const crypto::hash &id)
  {
    std::ostringstream s;
    s << id;
    return s.str();
  }
}
