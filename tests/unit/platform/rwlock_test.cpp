#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/rwlock.h"

namespace
{
namespace rwlock_test
{
// While a writer waits, new readers must queue behind it, or a steady stream
// of hashing threads would starve the thread that installs a new seed.
TEST(rwlock, waiting_writer_blocks_new_readers)
{
  platform::rwlock lock;
  lock.lock_shared();
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    lock.lock();
    writer_done = true;
    lock.unlock();
  });
  // Give the writer time to queue; the check below only holds once it has.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (lock.try_lock_shared())
      lock.unlock_shared();
    else
      refused = true;
  }
  EXPECT_TRUE(refused) << "a new reader overtook the waiting writer";
  EXPECT_FALSE(writer_done);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_done);
}

TEST(rwlock, readers_share_and_writers_exclude)
{
  platform::rwlock lock;
  lock.lock_shared();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
  lock.unlock_shared();
  lock.lock();
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}
}  // namespace rwlock_test
}
