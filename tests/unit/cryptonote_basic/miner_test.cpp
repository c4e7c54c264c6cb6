/*
 * Drives the miner through starting, stopping, pausing, thread autodetection, hash rate reporting
 * and the background gate, using fakes for the hash, the clock and the block handler. Mining
 * threads are real, but the hashes they may compute are capped, granted or unlimited, and time
 * moves when a test advances it. Tests therefore wait for a known state, such as a number of calls
 * or of idle threads, before they advance the clock or compare results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"
#include "miner_fakes.h"

namespace
{
namespace miner_test_file
{
namespace
{
  using miner_test::eventually;
  using miner_test::rig;

  // Fills the spend key with tag and the view key with tag + 1, so address_of(1) and address_of(5)
  // differ in both keys. They are byte patterns for comparison, not generated keys.
  cryptonote::account_public_address address_of(char tag)
  {
    cryptonote::account_public_address a;
    std::memset(a.m_spend_public_key.data, tag, sizeof(a.m_spend_public_key.data));
    std::memset(a.m_view_public_key.data, tag + 1, sizeof(a.m_view_public_key.data));
    return a;
  }

  struct miner_logs
  {
    miner_logs() : records("*:WARNING,miner:TRACE,global:INFO", {"miner", "global"}) {}
    // Returns everything captured since construction, not just the new records, so a count made
    // late in a test still includes early lines.
    std::vector<std::string> messages()
    {
      for (const auto &r : records.take())
        seen.push_back(r.message);
      return seen;
    }
    // Counts exact matches of the whole message, which lets a test require that a line was logged
    // once or not at all.
    size_t count(const std::string &message)
    {
      const std::vector<std::string> all = messages();
      return static_cast<size_t>(std::count(all.begin(), all.end(), message));
    }
    common_test::log_records records;
    std::vector<std::string> seen;
  };
}

TEST(miner, thread_i_of_n_tries_start_plus_i_in_steps_of_n_wrapping_at_32_bits)
{
  struct case_t
  {
    size_t threads;
    uint32_t start;
    std::vector<std::vector<uint32_t>> sequences;
  };
  // The k-th nonce of thread i is start + i + k * n modulo 2^32. With 2 threads from 0xFFFFFFFF,
  // thread 0 tries 0xFFFFFFFF, 1, 3, 5 and thread 1 tries 0, 2, 4, 6. Rows are listed in sorted
  // order, not by thread number, to match the sort below.
  const case_t cases[] = {
    {1, 0xFFFFFFFE, {{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}}},
    {2, 0xFFFFFFFF, {{0, 2, 4, 6}, {0xFFFFFFFF, 1, 3, 5}}},
    {3, 0xFFFFFFFE, {{0, 3, 6, 9}, {0xFFFFFFFE, 1, 4, 7}, {0xFFFFFFFF, 2, 5, 8}}},
  };
  for (const case_t &c : cases)
  {
    rig r;
    r.env.nonce = c.start;
    r.hash.per_thread_cap = c.sequences[0].size();
    r.hash.unlimited();
    ASSERT_TRUE(r.m.start(address_of(1), c.threads));
    // The total reaches this value when all threads have used up their cap; stopping earlier would
    // leave sequences short.
    ASSERT_TRUE(eventually([&] { return r.hash.calls() == c.threads * r.hash.per_thread_cap; }));
    ASSERT_TRUE(r.m.stop());
    std::vector<std::vector<uint32_t>> got;
    for (const auto &thread : r.hash.nonces())
      got.push_back(thread.second);
    // The fake tells threads apart but not which index each had, so order is removed before
    // comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(c.sequences, got) << c.threads << " threads";
  }
}

TEST(miner, a_second_start_is_refused_yet_replaces_address_and_count)
{
  rig r;
  miner_logs logs;
  EXPECT_FALSE(r.m.is_mining());
  // Stopping an idle miner counts as success and just logs a line.
  EXPECT_TRUE(r.m.stop());
  EXPECT_EQ(1u, logs.count("Not mining - nothing to stop"));

  ASSERT_TRUE(r.m.start(address_of(1), 2));
  EXPECT_TRUE(r.m.is_mining());
  // The refused call still overwrites the stored address and thread count, while the two running
  // threads carry on. That is why the count reads 5 here and the stop line below reports 2
  // finished.
  EXPECT_FALSE(r.m.start(address_of(5), 5));
  EXPECT_EQ(1u, logs.count("Starting miner but it's already started"));
  EXPECT_TRUE(r.m.get_mining_address() == address_of(5));
  EXPECT_EQ(5u, r.m.get_thread_count());
  EXPECT_TRUE(r.m.stop());
  EXPECT_FALSE(r.m.is_mining());
  EXPECT_EQ(1u, logs.count("Mining has started with 2 threads, good luck!"));
  EXPECT_EQ(1u, logs.count("Mining has been stopped, 2 finished"));
  EXPECT_EQ(1u, logs.count("Miner thread stopped [1]"));

  // Stopped, it starts again.
  ASSERT_TRUE(r.m.start(address_of(1), 1));
  // The capture was declared after the rig and is destroyed before it, so the threads have to be
  // ended here.
  EXPECT_TRUE(r.m.stop());
}

TEST(miner, pauses_nest_and_an_unmatched_resume_is_reported)
{
  struct case_t
  {
    bool mining;
    std::string ops; // p = pause, r = resume
    std::vector<std::string> lines;
  };
  // Only the first pause and the resume that brings the count back to 0 announce a change, and
  // only while mining. An extra resume takes the count to -1, is reported, and puts it back to 0:
  // in "rp" the pause that follows logs 0 -> 1.
  const case_t cases[] = {
    {true, "pprrr",
     {"miner::pause: 0 -> 1", "MINING PAUSED", "miner::pause: 1 -> 2", "miner::resume: 2 -> 1", "miner::resume: 1 -> 0",
      "MINING RESUMED", "miner::resume: 0 -> -1", "Unexpected miner::resume() called", "MINING RESUMED"}},
    {false, "rp", {"miner::resume: 0 -> -1", "Unexpected miner::resume() called", "miner::pause: 0 -> 1"}},
  };
  for (const case_t &c : cases)
  {
    rig r;
    r.hash.unlimited();
    if (c.mining)
    {
      ASSERT_TRUE(r.m.start(address_of(1), 1));
    }
    miner_logs logs;
    for (char op : c.ops)
      op == 'p' ? r.m.pause() : r.m.resume();
    std::vector<std::string> pause_lines;
    // Keeps the lines about pausing and drops what the mining threads log in between.
    for (const std::string &m : logs.messages())
      if (m.find("miner::") == 0 || m.find("MINING") == 0 || m.find("Unexpected") == 0)
        pause_lines.push_back(m);
    EXPECT_EQ(c.lines, pause_lines) << c.ops;
    // Stopped while the capture lives: the mining threads log until they end.
    r.m.stop();
  }

  // While paused no hash is computed.
  rig r;
  r.hash.unlimited();
  ASSERT_TRUE(r.m.start(address_of(1), 2));
  ASSERT_TRUE(eventually([&] { return r.hash.calls() > 0; }));
  r.m.pause();
  // A thread that has taken a pause step hashes no more: it tests the count
  // again before anything else.
  ASSERT_TRUE(eventually([&] { return r.env.pausing_threads() == 2; }));
  const uint64_t calls = r.hash.calls();
  const uint64_t sleeps = r.env.short_sleeps;
  // Two hundred further sleeps give both threads ample chance to hash if the pause did not hold,
  // without relying on real time.
  ASSERT_TRUE(eventually([&] { return r.env.short_sleeps > sleeps + 200; }));
  EXPECT_EQ(calls, r.hash.calls());
  r.m.resume();
  EXPECT_TRUE(eventually([&] { return r.hash.calls() > calls; }));
}

TEST(miner, autodetection_adds_threads_while_the_rate_gains_two_percent)
{
  rig r;
  miner_logs logs;
  // A thread count of 0 asks for autodetection, which begins with one thread.
  ASSERT_TRUE(r.m.start(address_of(1), 0));
  EXPECT_EQ(1u, r.m.get_thread_count());
  // Each entry: hashes per second over a 10 s sample with that many threads.
  // A restart lets every waiting thread count one more hash on its way out,
  // so the grants leave room for those.
  const struct
  {
    uint32_t threads;
    // Going from 100 to 150 is a clear gain, so a third thread is tried. Two percent over 150
    // would be 153, so 152 is too little and the miner returns to 2 threads.
    uint64_t rate;
  } samples[] = {{1, 100}, {2, 150}, {3, 152}};
  uint32_t escaping = 0;
  for (const auto &s : samples)
  {
    ASSERT_EQ(s.threads, r.m.get_thread_count());
    // The second sample needs 1500 hashes: 1499 are granted and the one thread of the first sample
    // adds the last. The third grants 1518, plus 2, for 1520.
    r.hash.grant(s.rate * 10 - escaping);
    // When all threads wait for a grant, the hashes granted have been used, so the sample is
    // complete before the clock moves.
    ASSERT_TRUE(r.hash.wait_until_idle(s.threads));
    // Not yet 10 s: nothing happens.
    r.env.advance_ns(9999999999);
    r.m.update_autodetection();
    r.env.advance_ns(1);
    r.m.update_autodetection();
    escaping = s.threads;
  }
  EXPECT_EQ(2u, r.m.get_thread_count());
  const std::vector<std::string> want = {
    "Mining has started, autodetecting optimal number of threads, good luck!",
    "Mining autodetection: 1 threads: 100 H/s", "Mining autodetection: 2 threads: 150 H/s",
    "Mining autodetection: 3 threads: 152 H/s", "Optimal number of threads seems to be 2"};
  std::vector<std::string> got;
  for (const std::string &m : logs.messages())
    if (m.find("Mining") == 0 || m.find("Optimal") == 0)
      got.push_back(m);
  EXPECT_EQ(want, got);

  // Settled: no more samples are taken.
  r.env.advance_ns(20000000000);
  r.m.update_autodetection();
  EXPECT_EQ(0u, logs.count("Mining autodetection: 2 threads: 0 H/s"));
  EXPECT_EQ(2u, r.m.get_thread_count());
  EXPECT_TRUE(r.hash.wait_until_idle(2));
}

TEST(miner, the_hash_rate_is_the_mean_of_at_most_19_rates)
{
  rig r;
  r.m.set_print_hashrate(true);
  ASSERT_TRUE(r.m.start(address_of(1), 1));
  ASSERT_TRUE(r.hash.wait_until_idle(1));
  testing::internal::CaptureStdout();
  r.m.update_hashrate(); // the first only records the time
  // 1000 hashes in each of 25 one-second periods, then one idle period: with
  // 19 rates held the mean is 18 * 1000 / 19.
  for (int i = 0; i < 26; ++i)
  {
    if (i < 25)
    {
      r.hash.grant(1000);
      ASSERT_TRUE(r.hash.wait_until_idle(1));
    }
    // 1000 hashes over 999 ms are expected to read as exactly 1000, where a plain division would
    // give 1001.
    r.env.advance_ns(999000000);
    r.m.update_hashrate();
    // The getter gives the rate of the latest period, while the printed figure is the mean. In the
    // idle period they part: 0 here, 947.3684 in the last line.
    EXPECT_EQ(i < 25 ? 1000u : 0u, r.m.get_hashrate());
  }
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  // There are 27 updates but 26 lines, as the first update has no earlier time to measure from.
  ASSERT_EQ(26u, lines.size()) << out;
  EXPECT_EQ("hashrate: 1000.0000", lines[0]);
  EXPECT_EQ("hashrate: 1000.0000", lines[24]);
  EXPECT_EQ("hashrate: 947.3684", lines[25]);
  ASSERT_TRUE(r.m.stop());
  EXPECT_EQ(0u, r.m.get_hashrate());
}

TEST(miner, stop_frees_threads_waiting_at_the_background_gate)
{
  rig r;
  miner_logs logs;
  // No first sample: the controller gives up and the gate stays closed.
  ASSERT_TRUE(r.m.start(address_of(1), 2, true));
  ASSERT_TRUE(eventually([&] {
    return logs.count("background mining is enabled, but not started, waiting until start triggers") >= 2 &&
           logs.count("get_system_times call failed, background mining will NOT work!") == 1;
  }));
  // Nothing else will open the gate, so stop itself has to wake the two waiting threads; otherwise
  // this call would not return.
  ASSERT_TRUE(r.m.stop());
  EXPECT_EQ(0u, r.hash.calls());
  EXPECT_EQ(1u, logs.count("Mining has been stopped, 2 finished"));
  EXPECT_EQ(1u, logs.count("Background mining controller thread started"));
  EXPECT_FALSE(r.m.is_background_mining_enabled());
}
}  // namespace miner_test_file
}
