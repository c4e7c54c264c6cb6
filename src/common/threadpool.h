// The process's shared worker pools. A batch is submitted with a waiter, and
// the thread that waits runs queued jobs itself, so it always counts as one of
// the pool's runners.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace tools
{
  class threadpool
  {
  public:
    static threadpool &compute_instance()
    {
      static threadpool instance(0);
      return instance;
    }
    static threadpool &io_instance()
    {
      static threadpool instance(8);
      return instance;
    }

    class waiter
    {
    public:
      explicit waiter(threadpool &pool) : m_pool(pool) {}
      ~waiter();
      waiter(const waiter &) = delete;
      waiter &operator=(const waiter &) = delete;

      void add_pending();
      void job_done();
      // True when no job of this waiter ended with an exception, ever.
      bool wait();
      void set_error() noexcept { m_error = true; }
      bool error() const noexcept { return m_error; }

    private:
      boost::mutex m_mutex;
      boost::condition_variable m_cond;
      threadpool &m_pool;
      int m_pending = 0;
      bool m_error = false;
    };

    // A leaf job must not submit to any pool; leaf jobs are never run inline
    // and jump the queue.
    void submit(waiter *w, std::function<void()> f, bool leaf = false);

    // Stops and joins the workers, then starts them again with the current
    // slot count (a slot count of 0 reads the process-wide maximum again).
    void restart_workers();

    unsigned int get_max_concurrency() const;

    ~threadpool();

    // Pools are otherwise only the two process-wide instances; tests build
    // their own to pin the slot count.
    explicit threadpool(unsigned int max_threads = 0);
    threadpool(const threadpool &) = delete;
    threadpool &operator=(const threadpool &) = delete;

  private:
    struct entry
    {
      waiter *wo;
      std::function<void()> f;
      bool is_leaf;
    };

    void run(bool flush = false);
    void await_work_until(boost::unique_lock<boost::mutex> &lock, std::chrono::steady_clock::time_point until);
    void start_workers(unsigned int max_threads);
    void stop_workers();

    std::deque<entry> m_queue;
    // m_queue's length, also read without the mutex by workers about to sleep.
    std::atomic<std::size_t> m_queued{0};
    boost::condition_variable m_has_work;
    mutable boost::mutex m_mutex;
    std::vector<boost::thread> m_threads;
    unsigned int m_active = 0;
    unsigned int m_max = 0;
    // The count asked for: 0 follows the process-wide maximum at each restart.
    unsigned int m_requested = 0;
    bool m_running = true;
  };
}
