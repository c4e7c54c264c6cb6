#include "common/threadpool.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "common/util.h"
#include "misc_log_ex.h"

namespace
{
  // Per thread, shared by both pools: how deep in pool jobs this thread is,
  // and whether the innermost one is a leaf.
  thread_local int depth = 0;
  thread_local bool is_leaf = false;

  // Wallet synchronisation nests deep recursive parsing inside jobs.
  constexpr std::size_t worker_stack_size = 5 * 1024 * 1024;

  // How long a worker that has just finished a job stays awake for the next
  // one. A caller that submits batch after batch (the wallet's block scan)
  // finds the workers still running a moment after the last batch, and then
  // neither it nor they pay for a wake-up, which on a busy or virtual
  // machine takes longer than a batch's first jobs. The worker yields the
  // processor meanwhile.
  constexpr std::chrono::microseconds idle_spin{1000};

  // Keeps the job depth right however the inline job ends.
  struct inline_job_scope
  {
    inline_job_scope()
    {
      ++depth;
      is_leaf = false;
    }
    ~inline_job_scope()
    {
      --depth;
      is_leaf = false;
    }
  };
}

namespace tools
{
  threadpool::threadpool(unsigned int max_threads)
  {
    start_workers(max_threads);
  }

  threadpool::~threadpool()
  {
    try
    {
      stop_workers();
    }
    catch (...)
    {
    }
  }

  void threadpool::start_workers(unsigned int max_threads)
  {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    m_requested = max_threads;
    m_max = max_threads ? max_threads : tools::get_max_concurrency();
    m_running = true;
    boost::thread::attributes attrs;
    attrs.set_stack_size(worker_stack_size);
    // A worker that cannot be started leaves those already running in place,
    // so the pool stays usable with fewer workers; the failure still reaches
    // the caller.
    for (unsigned int i = 1; i < m_max; ++i)
      m_threads.push_back(boost::thread(attrs, [this] { run(false); }));
  }

  void threadpool::stop_workers()
  {
    try
    {
      boost::unique_lock<boost::mutex> lock(m_mutex);
      m_running = false;
      m_has_work.notify_all();
    }
    catch (...)
    {
      m_running = false;
      m_has_work.notify_all();
    }
    for (boost::thread &t : m_threads)
    {
      try
      {
        t.join();
      }
      catch (...)
      {
      }
    }
    m_threads.clear();
  }

  void threadpool::restart_workers()
  {
    unsigned int max;
    {
      boost::unique_lock<boost::mutex> lock(m_mutex);
      max = m_requested;
    }
    stop_workers();
    start_workers(max);
  }

  unsigned int threadpool::get_max_concurrency() const
  {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    return m_max;
  }

  void threadpool::submit(waiter *w, std::function<void()> f, bool leaf)
  {
    if (is_leaf)
    {
      MCERROR("default", "A leaf routine is using a thread pool");
      throw std::runtime_error("A leaf routine is using a thread pool");
    }

    boost::unique_lock<boost::mutex> lock(m_mutex);
    // Saturated with work already waiting, or called from inside a job (whose
    // runner may be the only one left): queueing could deadlock or only add
    // latency, so the caller does the work itself.
    if (!leaf && ((m_active == m_max && !m_queue.empty()) || depth > 0))
    {
      lock.unlock();
      inline_job_scope scope;
      f();
      return;
    }

    if (w)
      w->add_pending();
    entry e = {w, std::move(f), leaf};
    if (leaf)
      m_queue.push_front(std::move(e));
    else
      m_queue.push_back(std::move(e));
    m_queued.store(m_queue.size(), std::memory_order_relaxed);
    m_has_work.notify_one();
  }

  // Called with the lock held and the queue empty; returns with the lock
  // held, once something is queued or `until` has passed.
  void threadpool::await_work_until(boost::unique_lock<boost::mutex> &lock,
                                    std::chrono::steady_clock::time_point until)
  {
    lock.unlock();
    while (m_queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
      boost::this_thread::yield();
    lock.lock();
  }

  void threadpool::run(bool flush)
  {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    // Until when this worker stays awake: a moment after its last job, also
    // when another worker took what was queued meanwhile.
    std::chrono::steady_clock::time_point awake_until{};
    while (m_running)
    {
      while (m_queue.empty() && m_running)
      {
        if (flush)
          return;
        if (std::chrono::steady_clock::now() < awake_until)
        {
          // The state is read again after the moment: a stop may have come.
          await_work_until(lock, awake_until);
          continue;
        }
        m_has_work.wait(lock);
      }
      if (!m_running)
        break;

      ++m_active;
      entry e = std::move(m_queue.front());
      m_queue.pop_front();
      m_queued.store(m_queue.size(), std::memory_order_relaxed);
      lock.unlock();

      ++depth;
      is_leaf = e.is_leaf;
      try
      {
        e.f();
      }
      catch (const std::exception &ex)
      {
        // Written before job_done lowers the count under the waiter's mutex,
        // and read by wait only after it sees the count at 0.
        if (e.wo)
          e.wo->set_error();
        try
        {
          MCERROR("default", "Exception in threadpool job: " << ex.what());
        }
        catch (...)
        {
        }
      }
      --depth;
      is_leaf = false;

      if (e.wo)
        e.wo->job_done();

      lock.lock();
      --m_active;
      e.f = nullptr;
      awake_until = std::chrono::steady_clock::now() + idle_spin;
    }
  }

  void threadpool::waiter::add_pending()
  {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    ++m_pending;
  }

  void threadpool::waiter::job_done()
  {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    --m_pending;
    if (m_pending == 0)
      m_cond.notify_all();
  }

  bool threadpool::waiter::wait()
  {
    m_pool.run(true);
    boost::unique_lock<boost::mutex> lock(m_mutex);
    while (m_pending)
      m_cond.wait(lock);
    return !m_error;
  }

  threadpool::waiter::~waiter()
  {
    try
    {
      boost::unique_lock<boost::mutex> lock(m_mutex);
      if (m_pending)
        MCERROR("default", "wait should have been called before waiter dtor - waiting now");
    }
    catch (...)
    {
    }
    try
    {
      wait();
    }
    catch (const std::exception &)
    {
    }
  }
}
