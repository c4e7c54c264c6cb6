/*
 * Searches for block nonces on a group of worker threads and can hold those threads back until the
 * machine is idle. `set_block_template` stores a template and raises its number; workers notice
 * the new number, copy the template, try separate series of nonces and hand a block that meets the
 * difficulty to the handler. `on_idle` must be called regularly: it refreshes the template,
 * computes the hash rate and drives the search for a good thread count. `start` and `stop` share
 * the stop flag and thread list with the workers, while a controller thread opens and closes the
 * gate where background workers wait.
 */
#include "cryptonote_basic/miner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>

#include <boost/filesystem/path.hpp>

#include "common/command_line.h"
#include "common/util.h"
#include "crypto/random.h"
#include "crypto/rx-slow-hash.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "debug_lock_sleep.h"
#include "file_io_utils.h"
#include "platform/machine_load.h"
#include "storages/portable_storage_template_helper.h"
#include "string_coding.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "miner"

namespace cryptonote
{
  namespace
  {
    // Marks the end of the search in `find_nonce`. The value itself is not tried there.
    constexpr uint32_t exhausted_nonce = 0xFFFFFFFF;
    // Up to this difficulty a hash on one thread is quicker than waking more.
    constexpr uint64_t single_thread_difficulty = 100;
    // Given to the workers and to the background controller alike through the shared thread
    // attributes.
    constexpr size_t miner_thread_stack_size = 5 * 1024 * 1024;

    // The three periods are in microseconds of the wall clock: 5 s, 2 s and 1 s.
    constexpr uint64_t template_interval_us = 5000000;
    constexpr uint64_t hashrate_interval_us = 2000000;
    constexpr uint64_t autodetect_interval_us = 1000000;
    // With one rate about every 2 seconds, the printed mean covers roughly the last 38 seconds.
    constexpr size_t max_recent_hashrates = 19;
    // One thread count is measured for this long before the next is tried.
    constexpr uint64_t autodetect_sample_ns = 9999999999;
    // A thread more must gain at least 2 % to be kept.
    constexpr float autodetect_min_gain = 1.02f;

    // The idle interval is both the time over which idleness is averaged and the controller's
    // sleep while the gate is closed.
    constexpr uint64_t default_min_idle_seconds = 10;
    constexpr uint64_t min_idle_seconds_low = 10;
    constexpr uint64_t min_idle_seconds_high = 3600;
    constexpr uint8_t default_idle_threshold = 90;
    constexpr uint8_t max_idle_threshold = 99;
    constexpr uint8_t default_mining_target = 40;
    constexpr uint8_t min_mining_target = 1;
    constexpr uint8_t max_mining_target = 100;
    constexpr uint64_t default_extra_sleep_ms = 400;
    // Floor for the sleep before each background hash: however far the miner stays below its
    // target share, the workers still yield this long.
    constexpr int64_t min_extra_sleep_ms = 5;
    // While the gate is open the controller samples on this fixed period.
    constexpr uint64_t open_gate_sample_ms = 10000;

    constexpr size_t max_messages_file_size = 1000000000;
    const char miner_config_file_name[] = "miner_conf.json";
    constexpr char miner_config_conversion_log_category[] = "serialization";

    const command_line::arg_descriptor<std::string> arg_extra_messages = {
      "extra-messages-file", "Specify file for extra messages to include into coinbase transactions", "", true};
    const command_line::arg_descriptor<std::string> arg_start_mining = {
      "start-mining", "Specify wallet address to mining for", "", true};
    const command_line::arg_descriptor<uint32_t> arg_mining_threads = {
      "mining-threads", "Specify mining threads count", 0, true};
    const command_line::arg_descriptor<bool> arg_bg_mining_enable = {
      "bg-mining-enable", "enable background mining", true, true};
    const command_line::arg_descriptor<bool> arg_bg_mining_ignore_battery = {
      "bg-mining-ignore-battery", "if true, assumes plugged in when unable to query system power status", true,
      true};
    const command_line::arg_descriptor<uint64_t> arg_bg_mining_min_idle_interval_seconds = {
      "bg-mining-min-idle-interval", "Specify min lookback interval in seconds for determining idle state", 0, true};
    const command_line::arg_descriptor<uint16_t> arg_bg_mining_idle_threshold_percentage = {
      "bg-mining-idle-threshold", "Specify minimum avg idle percentage over lookback interval", 0, true};
    const command_line::arg_descriptor<uint16_t> arg_bg_mining_miner_target_percentage = {
      "bg-mining-miner-target", "Specify maximum percentage cpu use by miner(s)", 0, true};

    bool is_white_space(char c)
    {
      return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    // Also strips a carriage return, so a messages file with Windows line ends decodes like one
    // with plain newlines.
    std::string trimmed(const std::string &s)
    {
      size_t first = 0, last = s.size();
      while (first < last && is_white_space(s[first]))
        ++first;
      while (last > first && is_white_space(s[last - 1]))
        --last;
      return s.substr(first, last - first);
    }

    // Pieces between newlines, a run of newlines counting as one separator;
    // each piece is the base64 form of one message, "0" standing for none.
    std::vector<blobdata> split_extra_messages(const std::string &text)
    {
      // Starting with one piece means that empty text gives one empty message. For "a\n\nb" the
      // result is two pieces, while "a\n" gives "a" and an empty piece after the final newline.
      std::vector<std::string> pieces(1);
      for (size_t i = 0; i < text.size(); ++i)
      {
        if (text[i] != '\n')
        {
          pieces.back() += text[i];
          continue;
        }
        while (i + 1 < text.size() && text[i + 1] == '\n')
          ++i;
        pieces.emplace_back();
      }
      std::vector<blobdata> messages;
      messages.reserve(pieces.size());
      for (const std::string &piece : pieces)
      {
        const std::string item = trimmed(piece);
        // An empty piece still takes a place in the list. Dropping it would shift the later
        // messages against the saved index.
        if (item.empty())
        {
          messages.emplace_back();
          continue;
        }
        std::string decoded = larch::string_encoding::base64_decode(item);
        // The comparison is made on the decoded text, so the marker for no message is the base64
        // form of "0", which is "MA==".
        if (decoded == "0")
          decoded.clear();
        messages.push_back(std::move(decoded));
      }
      return messages;
    }

    // A bare file name has the current folder as its folder: an empty folder
    // would put the configuration file at the root of the file system.
    std::string config_folder_of(const std::string &messages_file)
    {
      // A bare file name lies in the current folder. An empty folder would
      // make the index file "/miner_conf.json" at the file system's root and
      // leave the index unsaved, so every restart would replay the messages.
      const std::string folder = boost::filesystem::path(messages_file).parent_path().string();
      return folder.empty() ? std::string(".") : folder;
    }

    miner_environment &real_environment()
    {
      // Created on first use and shared by miners built without an environment of their own. As it
      // is complete before such a miner is, a miner with static lifetime is destroyed first and
      // can still sleep through it while stopping.
      static miner_environment environment;
      return environment;
    }
  }

  uint64_t miner_environment::monotonic_ns()
  {
    // A steady clock, because hash rates and autodetection divide by differences of this value; a
    // clock that can be set back would spoil them.
    return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count());
  }

  uint64_t miner_environment::wall_clock_us()
  {
    return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count());
  }

  void miner_environment::sleep_ms(uint64_t ms)
  {
    // The Boost sleep is an interruption point, and `stop` relies on that to wake the controller.
    // With the standard library's sleep, the interrupt would have no effect until the sleep had
    // run out.
    boost::this_thread::sleep_for(boost::chrono::milliseconds(ms));
  }

  uint32_t miner_environment::random_nonce()
  {
    uint32_t nonce;
    crypto::generate_random_bytes_thread_safe(sizeof(nonce), &nonce);
    return nonce;
  }

  bool miner_environment::get_system_times(uint64_t &total, uint64_t &idle)
  {
    // The qualified name reaches the static function of `miner`. Unqualified, the call would find
    // this method again and recurse without end.
    return miner::get_system_times(total, idle);
  }

  bool miner_environment::get_process_time(uint64_t &t)
  {
    return miner::get_process_time(t);
  }

  boost::logic::tribool miner_environment::on_battery_power()
  {
    return miner::on_battery_power();
  }

  // A null `environment` selects the shared real one. One passed in is not freed here and must
  // outlive the miner, since the destructor stops the threads and sleeps through it. The timers
  // start with a last run of 0, so the first `on_idle` finds all three due.
  miner::miner(i_miner_handler *handler, const block_hash_function &fn, miner_environment *environment)
    : m_handler(handler),
      m_block_hash_function(fn),
      m_env(environment ? environment : &real_environment()),
      m_template_timer{0, template_interval_us},
      m_hashrate_timer{0, hashrate_interval_us},
      m_autodetect_timer{0, autodetect_interval_us},
      m_min_idle_seconds(default_min_idle_seconds),
      m_idle_threshold(default_idle_threshold),
      m_mining_target(default_mining_target),
      m_miner_extra_sleep(default_extra_sleep_ms)
  {
    m_thread_attributes.set_stack_size(miner_thread_stack_size);
  }

  miner::~miner()
  {
    // The threads use this object, so they must end before its members go. An exception leaving a
    // destructor would end the program, hence the catch-all.
    try
    {
      stop();
    }
    catch (...)
    {
    }
  }

  bool miner::set_block_template(const block &b, const difficulty_type &difficulty, uint64_t height,
                                 uint64_t block_reward)
  {
    // Block, difficulty and height change together under this lock, so a worker copying them never
    // pairs the block of one template with the difficulty of another.
    std::lock_guard<std::recursive_mutex> lock(m_template_lock);
    m_template = b;
    m_difficulty = difficulty;
    m_height = height;
    m_block_reward = block_reward;
    // Raising the number is what tells the workers to copy the template again. The number 0 means
    // to them that no template has been set yet.
    ++m_template_number;
    m_start_nonce = m_env->random_nonce();
    return true;
  }

  bool miner::on_block_chain_update()
  {
    // Without running workers a new template would serve nobody, so this counts as success and the
    // handler is not asked.
    if (!is_mining())
      return true;
    return request_block_template();
  }

  bool miner::request_block_template()
  {
    block bl;
    difficulty_type difficulty = 0;
    uint64_t height = 0, expected_reward = 0, seed_height = 0;
    crypto::hash seed_hash{};
    blobdata extra_nonce;
    const uint64_t index = m_config.current_extra_message_index;
    // Each found block uses up one message. Once the index has passed the end of the list,
    // templates are requested with an empty extra nonce.
    if (!m_extra_messages.empty() && index < m_extra_messages.size())
      extra_nonce = m_extra_messages[index];

    const bool got = m_handler->get_block_template(bl, m_mine_address, difficulty, height, expected_reward,
                                                   extra_nonce, seed_height, seed_hash);
    // On failure the stored template and its number stay as they are, so workers that already have
    // a template go on with it.
    if (!got)
    {
      LOG_ERROR("Failed to get_block_template(), stopping mining");
      return false;
    }
    set_block_template(bl, difficulty, height, expected_reward);
    return true;
  }

  // Runs `task` when more than the timer's interval has passed. The subtraction is unsigned: if
  // the wall clock is set back, the difference wraps to a huge value, the task runs at once and
  // the timer is set to the new time instead of stalling until the old one is reached.
  template <class F>
  void miner::run_when_due(periodic_timer &timer, const uint64_t interval_us, F &&task)
  {
    const uint64_t now = m_env->wall_clock_us();
    if (now - timer.last_run_us > timer.interval_us)
    {
      task();
      // The clock is read again after the task, so the interval runs from the end of one run to
      // the start of the next and a slow task does not become due again at once.
      timer.last_run_us = m_env->wall_clock_us();
      timer.interval_us = interval_us;
    }
  }

  bool miner::on_idle()
  {
    run_when_due(m_template_timer, template_interval_us, [this] {
      if (is_mining())
        request_block_template();
    });
    run_when_due(m_hashrate_timer, hashrate_interval_us, [this] { update_hashrate(); });
    run_when_due(m_autodetect_timer, autodetect_interval_us, [this] { update_autodetection(); });
    return true;
  }

  void miner::update_hashrate()
  {
    const uint64_t now_ms = m_env->monotonic_ns() / 1000000;
    // The first call has no starting time yet and only sets one below; a rate needs two calls.
    if (m_last_hashrate_time && is_mining())
    {
      // Hashes per second from a span in milliseconds. The added 1 keeps the divisor above zero
      // when two calls fall in the same millisecond: 500 hashes in 1999 ms give 500000 / 2000 =
      // 250.
      m_current_hashrate = m_hashes * 1000 / (now_ms + 1 - m_last_hashrate_time);
      std::lock_guard<std::recursive_mutex> lock(m_hashrates_lock);
      m_recent_hashrates.push_back(m_current_hashrate);
      if (m_recent_hashrates.size() > max_recent_hashrates)
        m_recent_hashrates.pop_front();
      if (m_print_hashrate)
      {
        uint64_t sum = 0;
        for (const uint64_t rate : m_recent_hashrates)
          sum += rate;
        const double mean = static_cast<double>(sum) / static_cast<double>(m_recent_hashrates.size());
        // `std::cout` is shared by the whole program, so its format is saved here and put back
        // after printing.
        const std::ios_base::fmtflags flags = std::cout.flags();
        const std::streamsize precision = std::cout.precision();
        std::cout << "hashrate: " << std::setprecision(4) << std::fixed << mean << std::endl;
        std::cout.flags(flags);
        std::cout.precision(precision);
      }
    }
    m_last_hashrate_time = m_env->monotonic_ns() / 1000000;
    m_hashes = 0;
  }

  void miner::update_autodetection()
  {
    // An empty list means that no search is running, either because a fixed count was asked for or
    // because the search has settled or been stopped.
    if (m_autodetect_samples.empty())
      return;

    const uint64_t now = m_env->monotonic_ns();
    // The last sample is still open: it holds the start time and the hash total at that moment.
    // Closed samples before it hold a duration and a number of hashes.
    const uint64_t dt = now - m_autodetect_samples.back().first;
    if (dt <= autodetect_sample_ns)
      return;

    // The last sample becomes (duration, hashes) of the count just measured.
    m_autodetect_samples.back().first = dt;
    m_autodetect_samples.back().second = m_total_hashes - m_autodetect_samples.back().second;
    const float hs = m_autodetect_samples.back().second / (dt / 1e9f);
    MGINFO("Mining autodetection: " << m_autodetect_samples.size() << " threads: " << hs << " H/s");

    bool settled = false;
    if (m_autodetect_samples.size() >= 2)
    {
      const auto &before = m_autodetect_samples[m_autodetect_samples.size() - 2];
      const float previous_hs = before.second / (before.first / 1e9f);
      // Sample i belongs to i + 1 threads. With 100, 190 and 192 H/s for one to three threads, the
      // step from two to three gains only about 1 %, so the search ends with three samples and
      // keeps 3 - 1 = 2 threads.
      if (previous_hs > 0 && hs / previous_hs < autodetect_min_gain)
      {
        m_thread_count = static_cast<uint32_t>(m_autodetect_samples.size() - 1);
        m_autodetect_samples.clear();
        MGINFO("Optimal number of threads seems to be " << m_thread_count);
        settled = true;
      }
    }
    if (!settled)
    {
      // Opens the sample for one thread more; the list size is then the number of threads to run.
      m_autodetect_samples.emplace_back(now, m_total_hashes.load());
      m_thread_count = static_cast<uint32_t>(m_autodetect_samples.size());
    }

    {
      std::lock_guard<std::recursive_mutex> lock(m_threads_lock);
      // The workers are replaced rather than added to, since each one's nonce series depends on
      // its index and on the thread count.
      stop_worker_threads();
    }
    // The flag and the index must be reset before the start: workers that see the stop flag leave
    // at once, and the indices have to run from 0 again.
    m_stop = false;
    m_next_thread_index = 0;
    start_worker_threads();
  }

  void miner::start_worker_threads()
  {
    for (uint32_t i = 0; i != m_thread_count; ++i)
      m_threads.push_back(boost::thread(m_thread_attributes, [this] { worker_thread(); }));
  }

  void miner::stop_worker_threads()
  {
    m_stop = true;
    // The notification is repeated because the stop flag is set without holding the gate's mutex:
    // a worker may have tested the flag just before and begin to wait after a single notification
    // had passed.
    while (m_active_threads > 0)
    {
      m_background_started_cond.notify_all();
      m_env->sleep_ms(100);
    }
    // Every thread has left its loop; joining only waits for its last lines.
    for (boost::thread &t : m_threads)
      if (t.joinable())
        t.join();
    // `start` refuses to run while this list still has entries.
    m_threads.clear();
  }

  bool miner::start(const account_public_address &address, size_t threads_count, bool do_background,
                    bool ignore_battery)
  {
    m_block_reward = 0;
    m_mine_address = address;
    m_thread_count = static_cast<uint32_t>(threads_count);
    // A count of 0 asks for autodetection. It begins with one thread and one open sample, which
    // `update_autodetection` closes after about 10 seconds.
    if (threads_count == 0)
    {
      m_autodetect_samples.clear();
      m_autodetect_samples.emplace_back(m_env->monotonic_ns(), m_total_hashes.load());
      m_thread_count = 1;
    }
    m_start_nonce = m_env->random_nonce();

    std::lock_guard<std::recursive_mutex> lock(m_threads_lock);
    if (is_mining())
    {
      LOG_ERROR("Starting miner but it's already started");
      return false;
    }
    if (!m_threads.empty())
    {
      LOG_ERROR("Unable to start miner because there are active mining threads");
      return false;
    }

    // The threads wait for a template when this one fails.
    request_block_template();

    m_stop = false;
    m_next_thread_index = 0;
    // Set before the workers start, because they read it in their loop; set later, they could hash
    // for a while without waiting at the gate.
    m_background_enabled = do_background;
    m_ignore_battery = ignore_battery;
    start_worker_threads();

    if (threads_count == 0)
      MINFO("Mining has started, autodetecting optimal number of threads, good luck!");
    else
      MINFO("Mining has started with " << threads_count << " threads, good luck!");

    if (is_background_mining_enabled())
    {
      if (m_background_thread.joinable())
        m_background_thread.detach();
      m_background_thread = boost::thread(m_thread_attributes, [this] { background_worker_thread(); });
      MWARNING("Background mining controller thread started");
    }
    if (get_ignore_battery())
      MINFO("Ignoring battery");
    return true;
  }

  bool miner::stop()
  {
    MTRACE("Miner has received stop signal");

    std::lock_guard<std::recursive_mutex> lock(m_threads_lock);
    // Also makes a second call harmless: with no worker threads there is nothing to wait for.
    if (m_threads.empty())
    {
      MTRACE("Not mining - nothing to stop");
      return true;
    }

    const size_t thread_objects = m_threads.size();
    m_stop = true;
    while (m_active_threads > 0)
    {
      m_background_started_cond.notify_all();
      m_env->sleep_ms(100);
    }

    // Ends the controller's sleep. Without the interrupt the join could wait for the rest of the
    // idle interval, up to 3600 seconds.
    m_background_thread.interrupt();
    if (m_background_thread.joinable())
      m_background_thread.join();
    m_background_enabled = false;

    MINFO("Mining has been stopped, " << thread_objects << " finished");
    // The active count has already reached zero, so this mainly joins the threads and empties the
    // list.
    stop_worker_threads();
    // A sample left open here would make a later `on_idle` start the workers again.
    m_autodetect_samples.clear();
    return true;
  }

  void miner::on_synchronized()
  {
    // The flag is set in `init` once a mining address has been accepted. A thread count of 0 from
    // the options reaches `start` unchanged and begins autodetection.
    if (m_do_mining)
      start(m_mine_address, m_thread_count, is_background_mining_enabled(), get_ignore_battery());
  }

  void miner::pause()
  {
    std::lock_guard<std::recursive_mutex> lock(m_pause_lock);
    MDEBUG("miner::pause: " << m_pause_count << " -> " << (m_pause_count + 1));
    // Pauses nest: after two calls of `pause`, two of `resume` are needed. Workers look at the
    // count between hashes, so one may still finish its current hash after this returns.
    ++m_pause_count;
    if (m_pause_count == 1 && is_mining())
      MDEBUG("MINING PAUSED");
  }

  void miner::resume()
  {
    std::lock_guard<std::recursive_mutex> lock(m_pause_lock);
    MDEBUG("miner::resume: " << m_pause_count << " -> " << (m_pause_count - 1));
    --m_pause_count;
    // Workers treat any count other than 0 as paused, so a count of -1 from an unmatched call
    // would stop mining; it is put back to 0.
    if (m_pause_count < 0)
    {
      m_pause_count = 0;
      MERROR("Unexpected miner::resume() called");
    }
    if (!m_pause_count && is_mining())
      MDEBUG("MINING RESUMED");
  }

  bool miner::worker_thread()
  {
    // The increment hands each thread an index of its own, which separates its nonces from those
    // of the others.
    const uint32_t th_local_index = m_next_thread_index++;
    el::Helpers::setThreadName("[miner " + std::to_string(th_local_index) + "]");
    MGINFO("Miner thread was started [" << th_local_index << "]");
    uint32_t nonce = m_start_nonce + th_local_index;
    uint64_t height = 0;
    difficulty_type local_diff = 0;
    uint32_t local_template_number = 0;
    block b;
    bool randomx_thread_set = false;
    hash_allocate_state();
    // Counted before the loop and uncounted as the last step, after the hash state is released, so
    // a stopping thread waits for that clean-up too.
    ++m_active_threads;
    while (!m_stop)
    {
      if (m_pause_count)
      {
        m_env->sleep_ms(100);
        continue;
      }
      if (is_background_mining_enabled())
      {
        // This sleep before each hash is how background mining limits its share of the processor.
        // The controller adjusts its length while the gate is open.
        m_env->sleep_ms(m_miner_extra_sleep);
        std::unique_lock<std::mutex> gate(m_background_started_mutex);
        // The loop absorbs spurious wake-ups and notifications sent while the gate is still
        // closed. Only an open gate or the stop flag lets the worker leave.
        while (!m_background_started)
        {
          MGINFO("background mining is enabled, but not started, waiting until start triggers");
          m_background_started_cond.wait(gate);
          if (m_stop)
            break;
        }
        if (m_stop)
          continue;
      }

      uint32_t n = m_template_number;
      if (n != local_template_number)
      {
        m_env->sleep_ms(larch::debug::lock_sleep);
        {
          std::lock_guard<std::recursive_mutex> lock(m_template_lock);
          b = m_template;
          local_diff = m_difficulty;
          height = m_height;
        }
        n = m_template_number;
        nonce = m_start_nonce + th_local_index;
      }
      // No template has been set yet, for instance because the request in `start` failed. The
      // worker looks again every second instead of hashing an empty block.
      if (!n)
      {
        MDEBUG("Block template not set yet");
        m_env->sleep_ms(1000);
        local_template_number = 0;
        continue;
      }

      b.nonce = nonce;
      // The nonce has just changed, so a hash cached in the block no longer belongs to it.
      b.hash_valid = false;
      // The RandomX state is prepared only when the thread first meets a block of major version 12
      // or higher, and once per thread. Thread numbers passed here start from 1.
      if (b.major_version >= 12 && !randomx_thread_set)
      {
        rx_set_miner_thread(th_local_index + 1, tools::get_max_concurrency());
        randomx_thread_set = true;
      }
      crypto::hash h;
      m_block_hash_function(b, height, nullptr, tools::get_max_concurrency(), h);

      if (check_hash(h, local_diff))
      {
        // Advanced before the handler runs: the template it requests while
        // accepting this block already carries the next message.
        ++m_config.current_extra_message_index;
        MGINFO_GREEN("Found block " << get_block_hash_value(b) << " at height " << height
                                    << " for difficulty: " << local_diff);
        block_verification_context bvc{};
        // A block counts as found only if it was accepted and joined the main chain. Otherwise the
        // index goes back, and the message is offered again with a later template.
        if (!m_handler->handle_block_found(b, bvc) || !bvc.m_added_to_main_chain)
        {
          --m_config.current_extra_message_index;
        }
        else if (!m_config_folder.empty())
        {
          // A failed write costs only the position in the message list.
          larch::serialization::store_t_to_json_file(m_config, m_config_folder + "/" + miner_config_file_name);
        }
      }
      // Steps over the nonces of the other threads: with four threads and start nonce 1000, thread
      // 1 tries 1001, 1005, 1009. Overflow wraps around in 32 bits.
      nonce += m_thread_count;
      ++m_hashes;
      ++m_total_hashes;
      local_template_number = n;
    }
    rx_release_thread_state();
    hash_free_state();
    MGINFO("Miner thread stopped [" << th_local_index << "]");
    --m_active_threads;
    return true;
  }

  // Tries nonces one by one from `b.nonce` upwards and leaves the fitting one in the block. It
  // returns false once 0xFFFFFFFF is reached: starting from 0xFFFFFFFE, a single nonce is tried.
  bool miner::find_nonce(const block_hash_function &fn, block &b, const difficulty_type &difficulty, uint64_t height,
                         const crypto::hash *seed_hash)
  {
    if (b.nonce == exhausted_nonce)
    {
      b.hash_valid = false;
      return false;
    }
    for (;;)
    {
      const unsigned int threads = difficulty <= single_thread_difficulty ? 0 : tools::get_max_concurrency();
      crypto::hash h;
      fn(b, height, seed_hash, threads, h);
      if (check_hash(h, difficulty))
      {
        // The nonce may differ from the one the block came with, so a cached block hash is dropped
        // on each way out.
        b.hash_valid = false;
        return true;
      }
      ++b.nonce;
      if (b.nonce == exhausted_nonce)
      {
        b.hash_valid = false;
        return false;
      }
    }
  }

  // ---- options and the messages file ---------------------------------------

  void miner::init_options(boost::program_options::options_description &desc)
  {
    command_line::add_arg(desc, arg_extra_messages);
    command_line::add_arg(desc, arg_start_mining);
    command_line::add_arg(desc, arg_mining_threads);
    command_line::add_arg(desc, arg_bg_mining_enable);
    command_line::add_arg(desc, arg_bg_mining_ignore_battery);
    command_line::add_arg(desc, arg_bg_mining_min_idle_interval_seconds);
    command_line::add_arg(desc, arg_bg_mining_idle_threshold_percentage);
    command_line::add_arg(desc, arg_bg_mining_miner_target_percentage);
  }

  bool miner::init(const boost::program_options::variables_map &vm, network_type nettype)
  {
    // With a messages file given, its index file in the same folder must load too, or `init`
    // fails. The folder is also where workers save the index after a found block.
    if (command_line::has_arg(vm, arg_extra_messages))
    {
      const std::string path = command_line::get_arg(vm, arg_extra_messages);
      std::string buffer;
      if (!larch::file_io_utils::load_file_to_string(path, buffer, max_messages_file_size))
      {
        LOG_ERROR("Failed to load file with extra messages: " << path);
        return false;
      }
      m_extra_messages = split_extra_messages(buffer);
      m_config_folder = config_folder_of(path);
      m_config.current_extra_message_index = 0;
      const std::string config_file = m_config_folder + "/" + miner_config_file_name;
      // A value the index cannot take is logged as a serialization fault,
      // apart from the miner's own records.
      if (!larch::serialization::load_t_from_json_file(m_config, config_file, miner_config_conversion_log_category))
      {
        LOG_ERROR("Failed to load data from " << config_file);
        return false;
      }
      MINFO("Loaded " << m_extra_messages.size() << " extra messages, current index "
                      << m_config.current_extra_message_index);
    }

    if (command_line::has_arg(vm, arg_start_mining))
    {
      const std::string text = command_line::get_arg(vm, arg_start_mining);
      address_parse_info info;
      // Besides text that does not parse for this network, a subaddress is refused as the mining
      // address.
      if (!get_account_address_from_str(info, nettype, text) || info.is_subaddress)
      {
        LOG_ERROR("Target account address " << text << " has wrong format, starting daemon canceled");
        return false;
      }
      m_mine_address = info.address;
      // One thread is the default; an explicit 0 is kept and leads to autodetection.
      m_thread_count = 1;
      m_do_mining = true;
      if (command_line::has_arg(vm, arg_mining_threads))
        m_thread_count = command_line::get_arg(vm, arg_mining_threads);
    }

    if (command_line::get_arg(vm, arg_bg_mining_enable))
      set_background_mining_enabled(true);
    if (command_line::get_arg(vm, arg_bg_mining_ignore_battery))
      set_ignore_battery(true);
    // The setters' results are not examined: a value out of range leaves the default in force and
    // `init` still succeeds.
    if (command_line::has_arg(vm, arg_bg_mining_min_idle_interval_seconds))
      set_min_idle_seconds(command_line::get_arg(vm, arg_bg_mining_min_idle_interval_seconds));
    // Cut to 8 bits before the range check: 356 is taken as 100.
    if (command_line::has_arg(vm, arg_bg_mining_idle_threshold_percentage))
      set_idle_threshold(static_cast<uint8_t>(command_line::get_arg(vm, arg_bg_mining_idle_threshold_percentage)));
    if (command_line::has_arg(vm, arg_bg_mining_miner_target_percentage))
      set_mining_target(static_cast<uint8_t>(command_line::get_arg(vm, arg_bg_mining_miner_target_percentage)));
    return true;
  }

  // ---- background mining ------------------------------------------------------

  bool miner::set_min_idle_seconds(uint64_t seconds)
  {
    // Both bounds are allowed values. A refused value changes nothing, and the same holds for the
    // two setters below.
    if (seconds < min_idle_seconds_low || seconds > min_idle_seconds_high)
      return false;
    m_min_idle_seconds = seconds;
    return true;
  }

  bool miner::set_idle_threshold(uint8_t percent)
  {
    if (percent > max_idle_threshold)
      return false;
    m_idle_threshold = percent;
    return true;
  }

  bool miner::set_mining_target(uint8_t percent)
  {
    if (percent < min_mining_target || percent > max_mining_target)
      return false;
    m_mining_target = percent;
    return true;
  }

  uint8_t miner::get_percentage(uint64_t part, uint64_t total)
  {
    // No time has passed between two samples. Counting that as 0 % keeps the gate from opening on
    // a meaningless value, unless the threshold itself is 0.
    if (total == 0)
      return 0;
    // Rounds up, so 1 of 3 gives 34 and any share above zero gives at least 1 for ordinary values.
    const float percent = std::ceil(static_cast<float>(part) / static_cast<float>(total) * 100.0f);
    // Cut to 8 bits without converting an out-of-range float.
    return static_cast<uint8_t>(static_cast<uint32_t>(std::fmod(percent, 256.0f)));
  }

  bool miner::get_system_times(uint64_t &total_time, uint64_t &idle_time)
  {
    return platform::system_cpu_times(total_time, idle_time);
  }

  bool miner::get_process_time(uint64_t &total_time)
  {
    return platform::process_cpu_time(total_time);
  }

  boost::logic::tribool miner::on_battery_power()
  {
    switch (platform::current_power_source())
    {
    case platform::power_source::mains:
      return false;
    case platform::power_source::battery:
      return true;
    // An unknown source is reported as neither true nor false, and the controller decides what to
    // make of it.
    default:
      LOG_ERROR("couldn't query power status");
      return boost::logic::indeterminate;
    }
  }

  bool miner::background_worker_thread()
  {
    uint64_t prev_total_time = 0, prev_idle_time = 0;
    uint64_t prev_process_time = 0;
    // A controller that was interrupted while the gate was open leaves this set. The new one
    // begins with a closed gate, so idleness is measured before mining.
    m_background_started = false;

    // Without a first reading there is no base for any percentage. The controller ends with the
    // gate closed, and the workers wait there until `stop`.
    if (!m_env->get_system_times(prev_total_time, prev_idle_time))
    {
      LOG_ERROR("get_system_times call failed, background mining will NOT work!");
      return false;
    }

    try
    {
      while (!m_stop)
      {
        m_env->sleep_ms(m_background_started ? open_gate_sample_ms : m_min_idle_seconds * 1000);

        // With the battery ignored, the power source is not queried at all. Otherwise an unknown
        // source counts as battery, which keeps the gate closed or closes it.
        bool on_ac_power = m_ignore_battery;
        if (!m_ignore_battery)
        {
          const boost::logic::tribool battery = m_env->on_battery_power();
          if (!boost::logic::indeterminate(battery))
            on_ac_power = !static_cast<bool>(battery);
        }

        if (m_background_started)
        {
          uint64_t total_time, idle_time, process_time;
          if (!m_env->get_system_times(total_time, idle_time))
          {
            LOG_ERROR("get_system_times call failed");
            // The previous readings are left alone, so the next sample covers the failed period as
            // well.
            continue;
          }
          if (!m_env->get_process_time(process_time))
          {
            LOG_ERROR("get_process_time call failed!");
            continue;
          }
          const uint8_t idle_percentage = get_percentage(idle_time - prev_idle_time, total_time - prev_total_time);
          const uint8_t process_percentage =
            get_percentage(process_time - prev_process_time, total_time - prev_total_time);
          MDEBUG("idle percentage is " << unsigned(idle_percentage) << "%, miner percentage is "
                                       << unsigned(process_percentage) << "%, ac power : " << on_ac_power);
          // With 60 % idle, 35 % used by this process and a threshold of 90, the sum of 95 keeps
          // the gate open on mains power. The addition is done in `int`, so it cannot overflow 8
          // bits.
          if (idle_percentage + process_percentage >= m_idle_threshold && on_ac_power)
          {
            // The miner's own time counts as idle: it must not switch
            // itself off. Its share is steered towards the target instead.
            prev_process_time = process_time;
            // The sleep moves by 1 ms for each percent off the target: at 35 % with a target of
            // 40, 400 ms becomes 395. Signed arithmetic is needed because the difference can be
            // negative.
            const int64_t adjusted = static_cast<int64_t>(m_miner_extra_sleep.load()) +
                                     (static_cast<int64_t>(process_percentage) - static_cast<int64_t>(m_mining_target));
            m_miner_extra_sleep = static_cast<uint64_t>(std::max(min_extra_sleep_ms, adjusted));
            MDEBUG("m_miner_extra_sleep " << m_miner_extra_sleep);
          }
          else
          {
            MINFO("cpu is " << unsigned(idle_percentage) << "% idle, idle threshold is " << unsigned(m_idle_threshold)
                            << "%, ac power : " << on_ac_power
                            << ", background mining stopping, thanks for your contribution!");
            {
              // Workers test the flag under this mutex, so they go back to waiting at their next
              // pass through the gate; a hash already begun is finished.
              std::lock_guard<std::mutex> gate(m_background_started_mutex);
              m_background_started = false;
            }
            prev_process_time = 0;
          }
          prev_total_time = total_time;
          // While the gate is closed and the machine runs on battery, neither branch runs and
          // these readings do not advance. The first sample back on mains then averages over the
          // whole time on battery.
          prev_idle_time = idle_time;
        }
        else if (on_ac_power)
        {
          uint64_t total_time, idle_time;
          if (!m_env->get_system_times(total_time, idle_time))
          {
            LOG_ERROR("get_system_times call failed");
            continue;
          }
          const uint8_t idle_percentage = get_percentage(idle_time - prev_idle_time, total_time - prev_total_time);
          MDEBUG("idle percentage is " << unsigned(idle_percentage));
          if (idle_percentage >= m_idle_threshold)
          {
            MINFO("cpu is " << unsigned(idle_percentage) << "% idle, idle threshold is " << unsigned(m_idle_threshold)
                            << "%, ac power : " << on_ac_power << ", background mining started, good luck!");
            {
              // Setting the flag under the mutex before notifying ensures that a worker that has
              // just seen the gate closed is already waiting when the notification comes.
              std::lock_guard<std::mutex> gate(m_background_started_mutex);
              m_background_started = true;
            }
            m_background_started_cond.notify_all();
            m_env->sleep_ms(1000);
            // This reading is the base for the process share in the next sample. Without it that
            // share would be meaningless, so the gate is closed again on failure.
            if (!m_env->get_process_time(prev_process_time))
            {
              {
                std::lock_guard<std::mutex> gate(m_background_started_mutex);
                m_background_started = false;
              }
              LOG_ERROR("get_process_time call failed!");
            }
          }
          prev_total_time = total_time;
          prev_idle_time = idle_time;
        }
      }
    }
    catch (const boost::thread_interrupted &)
    {
      // `stop` ends the controller's sleep this way.
    }
    return true;
  }
}
