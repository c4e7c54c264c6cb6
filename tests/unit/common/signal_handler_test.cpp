/*
 * Raises real signals in the test process and checks the event numbers the installed handler
 * receives: 0 for SIGINT and 1 for SIGQUIT. The handler runs on another thread and passes the
 * event back through got, under the lock m, waking the test through cv.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "common/password.h"
#include "common/signal_handler.h"

namespace
{
namespace signal_handler_test
{
TEST(signal_handler, ctrl_c_reaches_the_installed_handler_on_its_own_thread)
{
  std::mutex m;
  std::condition_variable cv;
  int got = -1;
  std::thread::id ran_on;
  // The lambda refers to this test's locals, so another handler has to replace it before they go
  // out of scope.
  ASSERT_TRUE(tools::signal_handler::install([&](int event) {
    std::lock_guard<std::mutex> lock(m);
    got = event;
    ran_on = std::this_thread::get_id();
    cv.notify_all();
  }));
  std::raise(SIGINT);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return got != -1; }));
  }
  EXPECT_EQ(got, 0);
  EXPECT_NE(ran_on, std::this_thread::get_id());

  // Without this reset the second wait would be satisfied at once by the first event.
  got = -1;
  std::raise(SIGQUIT);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return got != -1; }));
  }
  EXPECT_EQ(got, 1);
  // Leave a handler that does nothing for the rest of the run.
  ASSERT_TRUE(tools::signal_handler::install([](int) {}));
}

TEST(signal_handler, other_events_are_not_handled)
{
  EXPECT_FALSE(tools::signal_handler::win_handler(2));
  EXPECT_FALSE(tools::signal_handler::win_handler(6));
  EXPECT_TRUE(tools::signal_handler::win_handler(0));
}
}  // namespace signal_handler_test
}
