// A handler, a hash function and an environment for driving the miner in
// tests: templates on request, hashes only as many as the test grants, clocks
// that move only when the test moves them, and a scripted machine for the
// background controller.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

#include "cryptonote_basic/miner.h"

namespace miner_test
{
  // Polls until `done` holds; false after 20 s of real time.
  template <class F>
  bool eventually(F done)
  {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done())
    {
      if (std::chrono::steady_clock::now() > give_up)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  class fake_handler final : public cryptonote::i_miner_handler
  {
  public:
    bool handle_block_found(cryptonote::block &, cryptonote::block_verification_context &bvc) override
    {
      // As the node core does: the chain changed, so a new template.
      m_miner->pause();
      m_miner->on_block_chain_update();
      m_miner->resume();
      bvc.m_added_to_main_chain = accept;
      ++found;
      return accept;
    }

    bool get_block_template(cryptonote::block &b, const cryptonote::account_public_address &, cryptonote::difficulty_type &diffic,
                            uint64_t &height, uint64_t &expected_reward, const cryptonote::blobdata &extra_nonce,
                            uint64_t &, crypto::hash &) override
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_extra_nonces.push_back(extra_nonce);
      b.major_version = 1;
      b.timestamp = 1000 + m_extra_nonces.size();
      diffic = difficulty;
      height = 77;
      expected_reward = 5;
      return give_templates;
    }

    std::vector<cryptonote::blobdata> extra_nonces()
    {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_extra_nonces;
    }

    void attach(cryptonote::miner &m) { m_miner = &m; }

    std::atomic<bool> accept{true};
    std::atomic<bool> give_templates{true};
    std::atomic<unsigned> found{0};
    cryptonote::difficulty_type difficulty = 1000;

  private:
    cryptonote::miner *m_miner = nullptr;
    std::mutex m_lock;
    std::vector<cryptonote::blobdata> m_extra_nonces;
  };

  // Each call waits for a permit the test grants, and records the nonce it
  // was given per calling thread. A call that finds the miner stopped returns
  // at once without a permit.
  class gated_hash
  {
  public:
    void attach(cryptonote::miner &m) { m_miner = &m; }

    cryptonote::miner::block_hash_function function()
    {
      return [this](const cryptonote::block &b, uint64_t, const crypto::hash *, unsigned, crypto::hash &out) {
        return hash(b, out);
      };
    }

    void grant(uint64_t n)
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_permits += n;
      m_cond.notify_all();
    }
    void unlimited()
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_unlimited = true;
      m_cond.notify_all();
    }
    // Every permit used and `threads` threads waiting for the next: all
    // hashes granted so far have been counted by the miner.
    bool wait_until_idle(size_t threads)
    {
      return eventually([&] {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_permits == 0 && m_waiting == threads;
      });
    }
    std::map<std::thread::id, std::vector<uint32_t>> nonces()
    {
      std::lock_guard<std::mutex> lock(m_lock);
      std::map<std::thread::id, std::vector<uint32_t>> out;
      for (const auto &t : m_nonces)
        if (!t.second.empty())
          out.insert(t);
      return out;
    }
    uint64_t calls()
    {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_calls;
    }

    // Each thread hashes at most this many times (0: no cap); set before start.
    size_t per_thread_cap = 0;
    // Calls (counted from 1) whose hash meets every difficulty.
    std::vector<uint64_t> finding_calls;

  private:
    bool hash(const cryptonote::block &b, crypto::hash &out)
    {
      std::unique_lock<std::mutex> lock(m_lock);
      std::vector<uint32_t> &mine = m_nonces[std::this_thread::get_id()];
      const auto blocked = [&] { return (per_thread_cap && mine.size() >= per_thread_cap) || (!m_unlimited && m_permits == 0); };
      ++m_waiting;
      while (blocked() && m_miner->is_mining())
        m_cond.wait_for(lock, std::chrono::milliseconds(1));
      --m_waiting;
      std::memset(out.data, 0xff, sizeof(out.data));
      if (blocked())
        return true; // stopping
      if (!m_unlimited)
        --m_permits;
      ++m_calls;
      mine.push_back(b.nonce);
      for (uint64_t c : finding_calls)
        if (c == m_calls)
          std::memset(out.data, 0, sizeof(out.data));
      return true;
    }

    cryptonote::miner *m_miner = nullptr;
    std::mutex m_lock;
    std::condition_variable m_cond;
    uint64_t m_permits = 0;
    bool m_unlimited = false;
    size_t m_waiting = 0;
    uint64_t m_calls = 0;
    std::map<std::thread::id, std::vector<uint32_t>> m_nonces;
  };

  struct system_sample
  {
    uint64_t total;
    uint64_t idle;
  };

  // Clocks that move only by advance(); sleeps that take no time. The
  // controller's passes (its sleeps of 10 s and more) are counted, and once
  // `passes` of them are used up its next pass sleeps until `stop`
  // interrupts it.
  class fake_environment final : public cryptonote::miner_environment
  {
  public:
    uint64_t monotonic_ns() override { return m_ns; }
    uint64_t wall_clock_us() override { return m_ns / 1000; }
    void advance_ns(uint64_t ns) { m_ns += ns; }

    void sleep_ms(uint64_t ms) override
    {
      boost::this_thread::interruption_point();
      if (ms >= 10000)
      {
        {
          std::lock_guard<std::mutex> lock(m_lock);
          m_pass_sleeps.push_back(ms);
          if (passes > 0)
          {
            --passes;
            return;
          }
          m_script_done = true;
        }
        boost::this_thread::sleep_for(boost::chrono::hours(1));
      }
      ++short_sleeps;
      if (ms == 100)
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pausing_threads.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }

    uint32_t random_nonce() override { return nonce; }

    bool get_system_times(uint64_t &total, uint64_t &idle) override
    {
      std::lock_guard<std::mutex> lock(m_lock);
      ++system_queries;
      if (system.empty())
        return false;
      total = system.front().total;
      idle = system.front().idle;
      system.pop_front();
      return true;
    }
    bool get_process_time(uint64_t &t) override
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (process.empty())
        return false;
      t = process.front();
      process.pop_front();
      return true;
    }
    boost::logic::tribool on_battery_power() override
    {
      std::lock_guard<std::mutex> lock(m_lock);
      ++battery_queries;
      if (battery.empty())
        return false;
      const boost::logic::tribool b = battery.front();
      battery.pop_front();
      return b;
    }

    // Threads seen in a 100 ms pause step.
    size_t pausing_threads()
    {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_pausing_threads.size();
    }

    bool script_done()
    {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_script_done;
    }
    std::vector<uint64_t> pass_sleeps()
    {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_pass_sleeps;
    }

    // Set before the miner starts; read under the lock afterwards.
    std::deque<system_sample> system;
    std::deque<uint64_t> process;
    std::deque<boost::logic::tribool> battery;
    unsigned passes = 0;
    unsigned system_queries = 0;
    unsigned battery_queries = 0;
    uint32_t nonce = 0x12345678;
    std::atomic<uint64_t> short_sleeps{0};

  private:
    std::atomic<uint64_t> m_ns{1000000000000ull};
    std::mutex m_lock;
    bool m_script_done = false;
    std::vector<uint64_t> m_pass_sleeps;
    std::set<std::thread::id> m_pausing_threads;
  };

  // A miner with all three fakes wired together.
  struct rig
  {
    rig() : m(&handler, hash.function(), &env)
    {
      handler.attach(m);
      hash.attach(m);
    }
    ~rig() { m.stop(); }

    fake_environment env;
    fake_handler handler;
    gated_hash hash;
    cryptonote::miner m;
  };
}
