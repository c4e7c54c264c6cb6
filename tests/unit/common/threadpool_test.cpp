#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/threadpool.h"
#include "common/util.h"
#include "log_records.h"

namespace
{
namespace threadpool_test
{
namespace
{
  // A gate the test opens once every worker is known to be busy, so that the
  // saturation cases do not depend on timing.
  struct gate
  {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;

    void arrive_and_wait()
    {
      std::unique_lock<std::mutex> lock(m);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
    }
    void wait_for(int n)
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return arrived >= n; });
    }
    void release()
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
      cv.notify_all();
    }
  };
}

TEST(threadpool, batch_results_are_complete_after_wait)
{
  for (unsigned slots : {1u, 2u, 4u, 8u})
  {
    SCOPED_TRACE(slots);
    tools::threadpool pool(slots);
    EXPECT_EQ(pool.get_max_concurrency(), slots);
    std::vector<int> results(200, 0);
    tools::threadpool::waiter waiter(pool);
    for (std::size_t i = 0; i < results.size(); ++i)
      pool.submit(&waiter, [&results, i] { results[i] = static_cast<int>(i) * 2; });
    EXPECT_TRUE(waiter.wait());
    for (std::size_t i = 0; i < results.size(); ++i)
      ASSERT_EQ(results[i], static_cast<int>(i) * 2);
  }
}

TEST(threadpool, single_slot_queues_and_the_waiter_runs_everything)
{
  tools::threadpool pool(1);
  const std::thread::id me = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on;
  tools::threadpool::waiter waiter(pool);
  for (int i = 0; i < 5; ++i)
    pool.submit(&waiter, [&] { ran_on.push_back(std::this_thread::get_id()); });
  // Queued, not run: no worker exists and the submitter has not waited yet.
  EXPECT_TRUE(ran_on.empty());
  EXPECT_TRUE(waiter.wait());
  ASSERT_EQ(ran_on.size(), 5u);
  for (const std::thread::id &id : ran_on)
    EXPECT_EQ(id, me);
}

TEST(threadpool, a_saturated_pool_with_queued_work_runs_new_jobs_inline)
{
  tools::threadpool pool(1);
  gate g;
  int inline_runs = 0;
  tools::threadpool::waiter waiter(pool);
  // The only slot is busy on the helper thread's waiter.
  std::thread helper([&] {
    tools::threadpool::waiter w2(pool);
    pool.submit(&w2, [&] { g.arrive_and_wait(); });
    w2.wait();
  });
  g.wait_for(1);
  pool.submit(&waiter, [] {});          // queued: active 1 == slots 1 but queue empty
  pool.submit(&waiter, [&] { ++inline_runs; }); // saturated with work queued: inline
  EXPECT_EQ(inline_runs, 1);
  g.release();
  helper.join();
  EXPECT_TRUE(waiter.wait());
}

TEST(threadpool, nested_submit_runs_inline_and_leaf_jobs_queue)
{
  tools::threadpool pool(4);
  std::atomic<int> nested_ran_before_return{0};
  std::atomic<int> leaf_ran{0};
  tools::threadpool::waiter outer(pool);
  for (int i = 0; i < 8; ++i)
    pool.submit(&outer, [&] {
      tools::threadpool::waiter inner(pool);
      bool ran = false;
      pool.submit(&inner, [&] { ran = true; });
      if (ran)
        ++nested_ran_before_return;
      // Leaf jobs go to the queue even from inside a job; the nested wait
      // helps run them.
      pool.submit(&inner, [&] { ++leaf_ran; }, true);
      EXPECT_TRUE(inner.wait());
    });
  EXPECT_TRUE(outer.wait());
  EXPECT_EQ(nested_ran_before_return.load(), 8);
  EXPECT_EQ(leaf_ran.load(), 8);
}

TEST(threadpool, leaf_jobs_jump_the_queue_and_never_run_inline)
{
  // One slot, so no worker: the order is the queue's alone.
  tools::threadpool pool(1);
  std::vector<char> order;
  tools::threadpool::waiter waiter(pool);
  pool.submit(&waiter, [&] { order.push_back('a'); });
  pool.submit(&waiter, [&] { order.push_back('b'); });
  pool.submit(&waiter, [&] { order.push_back('L'); }, true);
  EXPECT_TRUE(waiter.wait());
  EXPECT_EQ(std::string(order.begin(), order.end()), "Lab");

  // From inside a job an ordinary job runs before submit returns; a leaf job
  // is queued and runs only when the nested wait helps.
  std::string seen;
  tools::threadpool::waiter outer(pool);
  pool.submit(&outer, [&] {
    tools::threadpool::waiter inner(pool);
    pool.submit(&inner, [&] { seen += 'n'; });
    seen += '|';
    pool.submit(&inner, [&] { seen += 'L'; }, true);
    seen += '|';
    EXPECT_TRUE(inner.wait());
  });
  EXPECT_TRUE(outer.wait());
  EXPECT_EQ(seen, "n||L");
}

TEST(threadpool, a_leaf_job_may_not_submit)
{
  common_test::log_records records("default:ERROR", {"default"});
  tools::threadpool pool(2);
  std::atomic<bool> inline_threw{false};
  tools::threadpool::waiter waiter(pool);
  pool.submit(&waiter, [&] {
    try
    {
      tools::threadpool::io_instance().submit(nullptr, [] {});
    }
    catch (const std::runtime_error &e)
    {
      inline_threw = std::string(e.what()) == "A leaf routine is using a thread pool";
    }
  }, true);
  EXPECT_TRUE(waiter.wait());
  EXPECT_TRUE(inline_threw);

  // Uncaught inside the leaf, the refusal fails that job's waiter.
  tools::threadpool::waiter failing(pool);
  pool.submit(&failing, [&] { pool.submit(nullptr, [] {}); }, true);
  EXPECT_FALSE(failing.wait());

  const std::vector<std::string> lines = records.messages("default");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "A leaf routine is using a thread pool"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Exception in threadpool job: A leaf routine is using a thread pool"),
            lines.end());
}

TEST(threadpool, a_throwing_job_fails_its_waiter_only_and_the_rest_still_run)
{
  common_test::log_records records("default:ERROR", {"default"});
  tools::threadpool pool(3);
  std::atomic<int> ran{0};
  tools::threadpool::waiter bad(pool), good(pool);
  for (int i = 0; i < 10; ++i)
  {
    pool.submit(&bad, [&, i] {
      ++ran;
      if (i == 3)
        throw std::runtime_error("boom");
    });
    pool.submit(&good, [&] { ++ran; });
  }
  EXPECT_FALSE(bad.wait());
  EXPECT_TRUE(good.wait());
  EXPECT_EQ(ran.load(), 20);
  // The flag is never cleared: a reused waiter keeps reporting the failure.
  EXPECT_FALSE(bad.wait());
  const std::vector<std::string> lines = records.messages("default");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Exception in threadpool job: boom"), lines.end());
}

TEST(threadpool, a_job_run_inline_throws_to_the_submitter)
{
  tools::threadpool pool(2);
  tools::threadpool::waiter outer(pool);
  std::atomic<bool> caught{false};
  pool.submit(&outer, [&] {
    tools::threadpool::waiter inner(pool);
    try
    {
      pool.submit(&inner, [] { throw std::runtime_error("inline"); });
    }
    catch (const std::runtime_error &)
    {
      caught = true;
    }
    // No waiter was marked, and the job depth came back down: a later nested
    // submit still runs inline.
    EXPECT_TRUE(inner.wait());
    bool ran = false;
    pool.submit(&inner, [&] { ran = true; });
    EXPECT_TRUE(ran);
  });
  EXPECT_TRUE(outer.wait());
  EXPECT_TRUE(caught);
}

TEST(threadpool, waiter_destructor_waits_for_pending_jobs)
{
  common_test::log_records records("default:ERROR", {"default"});
  // No worker: the jobs are certainly still pending when the waiter ends.
  tools::threadpool pool(1);
  std::atomic<int> done{0};
  {
    tools::threadpool::waiter waiter(pool);
    for (int i = 0; i < 20; ++i)
      pool.submit(&waiter, [&] {
        std::this_thread::yield();
        ++done;
      });
  }
  EXPECT_EQ(done.load(), 20);
  const std::vector<std::string> lines = records.messages("default");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "wait should have been called before waiter dtor - waiting now");

  // A waiter with nothing pending says nothing.
  {
    tools::threadpool::waiter idle(pool);
    EXPECT_TRUE(idle.wait());
  }
  EXPECT_TRUE(records.messages("default").empty());
}

TEST(threadpool, two_waiters_keep_exact_counts)
{
  tools::threadpool pool(3);
  for (int round = 0; round < 20; ++round)
  {
    std::atomic<int> a{0}, b{0};
    tools::threadpool::waiter wa(pool), wb(pool);
    for (int i = 0; i < 50; ++i)
    {
      pool.submit(&wa, [&] { ++a; });
      pool.submit(&wb, [&] { ++b; });
    }
    EXPECT_TRUE(wa.wait());
    EXPECT_EQ(a.load(), 50);
    EXPECT_TRUE(wb.wait());
    EXPECT_EQ(b.load(), 50);
  }
}

TEST(threadpool, io_instance_runs_seven_workers_plus_the_waiter)
{
  tools::threadpool &io = tools::threadpool::io_instance();
  EXPECT_EQ(io.get_max_concurrency(), 8u);
  std::mutex m;
  int running = 0, peak = 0;
  gate g;
  tools::threadpool::waiter waiter(io);
  for (int i = 0; i < 7; ++i)
    io.submit(&waiter, [&] {
      {
        std::lock_guard<std::mutex> lock(m);
        peak = std::max(peak, ++running);
      }
      g.arrive_and_wait();
      std::lock_guard<std::mutex> lock(m);
      --running;
    });
  // All seven workers hold a job at once; none was run inline.
  g.wait_for(7);
  EXPECT_EQ(peak, 7);
  g.release();
  EXPECT_TRUE(waiter.wait());
}

TEST(threadpool, restart_keeps_queued_work_and_the_slot_count)
{
  tools::threadpool pool(3);
  pool.restart_workers();
  EXPECT_EQ(pool.get_max_concurrency(), 3u);
  std::atomic<int> n{0};
  tools::threadpool::waiter waiter(pool);
  for (int i = 0; i < 30; ++i)
    pool.submit(&waiter, [&] { ++n; });
  EXPECT_TRUE(waiter.wait());
  EXPECT_EQ(n.load(), 30);
}

// Workers stay awake a moment after a job. A stop, a restart or a pool's end
// that comes in that moment must still reach them, and the batches submitted
// in it must still run whole.
TEST(threadpool, a_stop_in_the_moment_after_a_batch_still_reaches_the_workers)
{
  for (int round = 0; round < 50; ++round)
  {
    tools::threadpool pool(4);
    for (int batch = 0; batch < 3; ++batch)
    {
      std::atomic<int> n{0};
      tools::threadpool::waiter waiter(pool);
      for (int i = 0; i < 20; ++i)
        pool.submit(&waiter, [&] { ++n; }, true);
      EXPECT_TRUE(waiter.wait());
      EXPECT_EQ(n.load(), 20) << round << " " << batch;
    }
    if (round % 2)
      pool.restart_workers(); // and the destructor stops the restarted ones
  }
}

TEST(threadpool, compute_instance_follows_max_concurrency)
{
  EXPECT_EQ(tools::threadpool::compute_instance().get_max_concurrency(), tools::get_max_concurrency());
}

TEST(threadpool, a_pool_of_no_fixed_size_takes_the_new_maximum_at_each_restart)
{
  // The process-wide maximum never exceeds the machine's processors, so the
  // sizes asked for stay within what this machine reports.
  const unsigned saved = tools::get_max_concurrency();
  tools::set_max_concurrency(0);
  const unsigned all = tools::get_max_concurrency();
  tools::threadpool pool;
  for (unsigned wanted : {1u, all, (all + 1) / 2})
  {
    tools::set_max_concurrency(wanted);
    pool.restart_workers();
    EXPECT_EQ(pool.get_max_concurrency(), wanted) << all << " processors";
  }
  tools::set_max_concurrency(saved);
}

TEST(threadpool, stress_of_nested_batches_from_many_threads)
{
  tools::threadpool pool(4);
  std::atomic<long> total{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t)
    submitters.emplace_back([&] {
      for (int round = 0; round < 50; ++round)
      {
        tools::threadpool::waiter waiter(pool);
        for (int i = 0; i < 16; ++i)
          pool.submit(&waiter, [&] {
            tools::threadpool::waiter inner(pool);
            for (int k = 0; k < 4; ++k)
              pool.submit(&inner, [&] { ++total; }, k % 2 == 0);
            inner.wait();
          });
        EXPECT_TRUE(waiter.wait());
      }
    });
  for (std::thread &t : submitters)
    t.join();
  EXPECT_EQ(total.load(), 4L * 50 * 16 * 4);
}
}  // namespace threadpool_test
}
