// The reach the tests of the core's idle duties need: the fields those duties
// read and write, the five timers, and the pool lock for planting pool
// records. The unit tests and the DNS harness share it.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/tx_pool.h"

namespace cryptonote
{
  struct core_idle_tag;

  template <>
  struct core_test_access<core_idle_tag>
  {
    enum timer_index
    {
      update_check = 0,
      disk_space,
      block_rate,
      pruning,
      difficulty_recalc,
    };
    static constexpr size_t timer_count = 5;

    // Last run of each timer, in the order of timer_index.
    static std::array<uint64_t, timer_count> last_runs(const core &c)
    {
      return {c.update_check_timer.last_run_us, c.disk_space_timer.last_run_us, c.block_rate_timer.last_run_us,
              c.pruning_timer.last_run_us, c.difficulty_recalc_timer.last_run_us};
    }
    static std::array<uint64_t, timer_count> intervals(const core &c)
    {
      return {c.update_check_timer.interval_us, c.disk_space_timer.interval_us, c.block_rate_timer.interval_us,
              c.pruning_timer.interval_us, c.difficulty_recalc_timer.interval_us};
    }
    static void set_last_run(core &c, timer_index which, uint64_t us)
    {
      core::periodic_timer *const timers[] = {&c.update_check_timer, &c.disk_space_timer, &c.block_rate_timer,
                                              &c.pruning_timer, &c.difficulty_recalc_timer};
      timers[which]->last_run_us = us;
    }

    static Blockchain &chain(core &c) { return c.chain; }
    static tx_memory_pool &pool(core &c) { return c.pool; }
    static bool &offline(core &c) { return c.offline; }
    static network_type &nettype(core &c) { return c.nettype; }
    static uint64_t &target_height(core &c) { return c.target_height; }
    static std::string &data_dir(core &c) { return c.data_dir; }
    // 0 disabled, 1 notify, 2 download, 3 update.
    static void set_update_level(core &c, int level) { c.update_level = static_cast<core::update_level_t>(level); }
    static std::atomic<bool> &update_available(core &c) { return c.update_available; }
    static std::atomic<bool> &starter_message_shown(core &c) { return c.starter_message_shown; }
    static std::shared_ptr<tools::Notify> &block_rate_notify(core &c) { return c.block_rate_notify; }
    static size_t last_update_length(core &c) { return c.last_update_length; }
    static bool relay_pool_transactions(core &c) { return c.relay_pool_transactions(); }
    static tools::download_async_handle update_download(core &c)
    {
      const std::lock_guard<std::mutex> lock(c.update_lock);
      return c.update_download;
    }
  };

  template <>
  struct tx_pool_test_access<core_idle_tag>
  {
    static larch::critical_section &pool_lock(tx_memory_pool &p) { return p.m_pool_lock; }
    // Lets the next relay scan run whatever the previous one set.
    static void make_scan_due(tx_memory_pool &p) { p.m_next_relay_check = 0; }
  };
}
