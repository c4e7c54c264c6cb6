// The node's CPU miner: mining threads over the owner's block templates, the
// hash-rate measurement, thread-count autodetection and background mining,
// plus the single-threaded nonce search used for a genesis block.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/logic/tribool.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/thread/thread.hpp>

#include "crypto/hash.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_block.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/difficulty.h"
#include "cryptonote_basic/verification_context.h"
#include "serialization/keyvalue_serialization.h"

namespace cryptonote
{
  // The owner of a miner (the node core).
  class i_miner_handler
  {
  public:
    // Fills bvc; the miner reads only m_added_to_main_chain.
    virtual bool handle_block_found(block &b, block_verification_context &bvc) = 0;
    // A template paying `address` whose miner transaction carries
    // `extra_nonce`; the seed outputs are not used by the miner.
    virtual bool get_block_template(block &b, const account_public_address &address, difficulty_type &difficulty,
                                    uint64_t &height, uint64_t &expected_reward, const blobdata &extra_nonce,
                                    uint64_t &seed_height, crypto::hash &seed_hash) = 0;

  protected:
    ~i_miner_handler() = default;
  };

  // Everything of the miner that depends on time or on the machine: clocks,
  // sleeps, the random start nonce and the CPU and power samples of
  // background mining. Tests replace it to drive minutes of mining logic
  // without waiting. Sleeps must be interruption points of boost::thread:
  // `stop` ends the background controller's sleep by interrupting it.
  class miner_environment
  {
  public:
    virtual ~miner_environment() = default;
    virtual uint64_t monotonic_ns();
    virtual uint64_t wall_clock_us();
    virtual void sleep_ms(uint64_t ms);
    virtual uint32_t random_nonce();
    virtual bool get_system_times(uint64_t &total, uint64_t &idle);
    virtual bool get_process_time(uint64_t &t);
    virtual boost::logic::tribool on_battery_power();
  };

  class miner
  {
  public:
    // (block, height, seed hash or null, thread count, hash out); the result
    // is not read, only the hash.
    using block_hash_function =
      std::function<bool(const block &, uint64_t, const crypto::hash *, unsigned int, crypto::hash &)>;

    // The persistent part of the miner: which extra message the next
    // template carries. Stored as "miner_conf.json". Its load logs under the
    // miner's category in every unit that includes this header, whatever
    // category that unit set, so that all copies of the template agree.
#pragma push_macro("CORVAN_DEFAULT_LOG_CATEGORY")
#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "miner"
    struct miner_config
    {
      // Advanced by whichever mining thread finds a block, read by the
      // thread that requests the next template.
      std::atomic<uint64_t> current_extra_message_index{0};

      BEGIN_KV_SERIALIZE_MAP()
        uint64_t index = this_ref.current_extra_message_index;
        ::larch::serialization::kv_serialization_overloads<is_store>::kv_serialize(index, stg, hparent_section,
                                                                                   "current_extra_message_index");
        if constexpr (!is_store)
          this_ref.current_extra_message_index = index;
      END_KV_SERIALIZE_MAP()
    };
#pragma pop_macro("CORVAN_DEFAULT_LOG_CATEGORY")

    // `environment` is not owned; null takes the real clocks and machine.
    miner(i_miner_handler *handler, const block_hash_function &fn, miner_environment *environment = nullptr);
    ~miner();
    miner(const miner &) = delete;
    miner &operator=(const miner &) = delete;

    static void init_options(boost::program_options::options_description &desc);
    bool init(const boost::program_options::variables_map &vm, network_type nettype);

    bool start(const account_public_address &address, size_t threads_count, bool do_background = false,
               bool ignore_battery = false);
    bool stop();
    void pause();
    void resume();
    bool on_idle();
    void on_synchronized();
    bool on_block_chain_update();

    bool request_block_template();
    bool set_block_template(const block &b, const difficulty_type &difficulty, uint64_t height, uint64_t block_reward);

    bool worker_thread();
    bool background_worker_thread();
    void update_hashrate();
    void update_autodetection();

    // Single-threaded search from the block's current nonce upwards. Never
    // tries 0xFFFFFFFF, which marks an exhausted search. An empty `fn` throws
    // std::bad_function_call.
    static bool find_nonce(const block_hash_function &fn, block &b, const difficulty_type &difficulty,
                           uint64_t height, const crypto::hash *seed_hash);

    bool is_mining() const { return !m_stop; }
    uint64_t get_hashrate() const { return is_mining() ? m_current_hashrate.load() : 0; }
    const account_public_address &get_mining_address() const { return m_mine_address; }
    uint32_t get_thread_count() const { return m_thread_count; }
    void set_print_hashrate(bool do_hr) { m_print_hashrate = do_hr; }
    void request_stop() { m_stop = true; }

    bool is_background_mining_enabled() const { return m_background_enabled; }
    bool set_background_mining_enabled(bool enabled)
    {
      m_background_enabled = enabled;
      return true;
    }
    bool get_ignore_battery() const { return m_ignore_battery; }
    void set_ignore_battery(bool ignore) { m_ignore_battery = ignore; }
    uint64_t get_min_idle_seconds() const { return m_min_idle_seconds; }
    bool set_min_idle_seconds(uint64_t seconds);
    uint8_t get_idle_threshold() const { return m_idle_threshold; }
    bool set_idle_threshold(uint8_t percent);
    uint8_t get_mining_target() const { return m_mining_target; }
    bool set_mining_target(uint8_t percent);

    // The machine's cumulative CPU time over all processors (total and
    // idle), and this process's, in one unit. False writes nothing.
    static bool get_system_times(uint64_t &total_time, uint64_t &idle_time);
    static bool get_process_time(uint64_t &total_time);
    // True on battery, false on mains, indeterminate when unknown.
    static boost::logic::tribool on_battery_power();
    // ceil(part / total * 100) cut to 8 bits; 0 when total is 0.
    static uint8_t get_percentage(uint64_t part, uint64_t total);

  private:
    struct periodic_timer
    {
      uint64_t last_run_us;
      uint64_t interval_us;
    };
    template <class F>
    void run_when_due(periodic_timer &timer, const uint64_t interval_us, F &&task);
    void start_worker_threads();
    // Sets the stop flag, frees threads waiting at the background gate and
    // joins the mining threads once none is left in its loop.
    void stop_worker_threads();

    std::atomic<bool> m_stop{true};
    std::recursive_mutex m_template_lock;
    block m_template;
    std::atomic<uint32_t> m_template_number{0};
    std::atomic<uint32_t> m_start_nonce{0};
    difficulty_type m_difficulty = 0;
    uint64_t m_height = 0;
    std::atomic<uint64_t> m_block_reward{0};
    std::atomic<uint32_t> m_next_thread_index{0};
    // The nonce stride every mining thread reads; written by start and the
    // autodetection while threads may run.
    std::atomic<uint32_t> m_thread_count{0};
    std::atomic<uint32_t> m_active_threads{0};
    std::atomic<int32_t> m_pause_count{0};
    std::recursive_mutex m_pause_lock;
    std::list<boost::thread> m_threads;
    std::recursive_mutex m_threads_lock;
    i_miner_handler *m_handler;
    block_hash_function m_block_hash_function;
    miner_environment *m_env;
    account_public_address m_mine_address;
    periodic_timer m_template_timer;
    periodic_timer m_hashrate_timer;
    periodic_timer m_autodetect_timer;
    std::vector<blobdata> m_extra_messages;
    miner_config m_config;
    std::string m_config_folder;
    std::atomic<uint64_t> m_last_hashrate_time{0};
    std::atomic<uint64_t> m_hashes{0};
    std::atomic<uint64_t> m_total_hashes{0};
    std::atomic<uint64_t> m_current_hashrate{0};
    std::recursive_mutex m_hashrates_lock;
    std::list<uint64_t> m_recent_hashrates;
    bool m_print_hashrate = false;
    bool m_do_mining = false;
    std::vector<std::pair<uint64_t, uint64_t>> m_autodetect_samples;
    boost::thread::attributes m_thread_attributes;

    std::atomic<bool> m_background_enabled{false};
    bool m_ignore_battery = false;
    std::atomic<bool> m_background_started{false};
    std::mutex m_background_started_mutex;
    std::condition_variable m_background_started_cond;
    boost::thread m_background_thread;
    uint64_t m_min_idle_seconds;
    uint8_t m_idle_threshold;
    uint8_t m_mining_target;
    std::atomic<uint64_t> m_miner_extra_sleep;
  };
}
