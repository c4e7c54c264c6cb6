// The interactive wallet: the command table, its dispatch and help, and the
// state the console thread shares with the idle thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "common/i_wallet2_callback.h"
#include "common/scoped_message_writer.h"
#include "console_handler.h"
#include "crypto/crypto.h"
#include "wipeable_string.h"

namespace tools
{
  class wallet2;
}

namespace cryptonote
{
  class simple_wallet;

  // One periodic job of the idle thread, in microseconds of wall-clock time.
  struct periodic_check
  {
    uint64_t last_run_us = 0;
    uint64_t interval_us = 0;

    bool due(uint64_t now_us) const { return interval_us < now_us - last_run_us; }
  };

  // A uniformly distributed integer from 0 to n inclusive, without modulo bias.
  uint64_t uniform_up_to(uint64_t n);

  // The mutex of the idle thread. It is not re-entrant; debug builds check that
  // no thread takes it twice or releases what it does not hold.
  class idle_mutex
  {
  public:
    void lock();
    void unlock();
    bool try_lock();
    std::mutex &native() { return m_mutex; }
#ifndef NDEBUG
    bool held_by_this_thread() const { return m_owner.load() == std::this_thread::get_id(); }
#endif

  private:
    std::mutex m_mutex;
#ifndef NDEBUG
    std::atomic<std::thread::id> m_owner{};
#endif
  };

  class simple_wallet : public tools::i_wallet2_callback
  {
  public:
    static const char *tr(const char *str);

    simple_wallet();
    simple_wallet(const simple_wallet &) = delete;
    simple_wallet &operator=(const simple_wallet &) = delete;
    ~simple_wallet() override;

    bool process_command(const std::vector<std::string> &args);
    void stop();

    bool user_confirms(const std::string &question);
    static std::pair<std::string, std::string> render_ring_members(const std::vector<uint64_t> &heights,
                                                                   uint64_t highest, size_t highlight);

    std::string command_help_text(const std::vector<std::string> &args) const;
    std::string all_commands_text() const;
    void mms_help(const std::vector<std::string> &args);

    // Serialises a command against the idle thread: suspends auto-refresh and
    // mining for credits, stops a running refresh, then holds the idle mutex.
    class idle_lock_scope
    {
    public:
      explicit idle_lock_scope(simple_wallet &shell);
      idle_lock_scope(const idle_lock_scope &) = delete;
      idle_lock_scope &operator=(const idle_lock_scope &) = delete;
      ~idle_lock_scope();

    private:
      simple_wallet &m_shell;
      bool m_auto_refresh_was_enabled;
      std::unique_lock<idle_mutex> m_lock;
    };

    // Clears m_in_manual_refresh on every way out of the operation that set it.
    class manual_refresh_mark
    {
    public:
      explicit manual_refresh_mark(simple_wallet &shell);
      manual_refresh_mark(const manual_refresh_mark &) = delete;
      manual_refresh_mark &operator=(const manual_refresh_mark &) = delete;
      ~manual_refresh_mark();

    private:
      simple_wallet &m_shell;
    };

    struct refresh_progress_reporter_t
    {
      explicit refresh_progress_reporter_t(simple_wallet &shell) : m_simple_wallet(shell) {}

      simple_wallet &m_simple_wallet;
      uint64_t m_blockchain_height = 0;
      uint64_t m_blockchain_height_update_time_ns = 0;
      uint64_t m_print_time_ns = 0;
    };

  private:
    friend class simple_wallet_tester;

    typedef bool (simple_wallet::*command_member)(const std::vector<std::string> &);

    bool on_command(command_member handler, const std::vector<std::string> &args);
    // The steps around every wrapped handler: activity stamps and the
    // in-command flag, kept right when the body throws.
    bool run_command(const std::function<bool()> &body);
    bool on_unknown_command(const std::vector<std::string> &args);
    bool on_empty_command();
    bool on_cancelled_command();

    void set_command(const char *name, command_member handler, const char *usage, const char *description);

    bool help(const std::vector<std::string> &args = std::vector<std::string>());
    bool apropos(const std::vector<std::string> &args);
    bool set_log(const std::vector<std::string> &args);
    bool welcome(const std::vector<std::string> &args);
    bool version(const std::vector<std::string> &args);
    bool payment_id(const std::vector<std::string> &args);

    // Wallet choices from the command line.
    std::string m_wallet_file;
    std::string m_generate_new;
    std::string m_generate_from_device;
    std::string m_generate_from_view_key;
    std::string m_generate_from_spend_key;
    std::string m_generate_from_keys;
    std::string m_generate_from_multisig_keys;
    std::string m_generate_from_json;
    std::string m_mnemonic_language;
    std::string m_subaddress_lookahead;
    std::string m_restore_date;
    larch::wipeable_string m_electrum_seed;
    crypto::secret_key m_recovery_key;
    bool m_restore_deterministic_wallet;
    bool m_restore_multisig_wallet;
    bool m_non_deterministic;
    bool m_restoring;
    uint64_t m_restore_height;
    bool m_do_not_relay;
    bool m_use_english_language_names;

    // Console and wallet.
    larch::console_handlers_binder m_cmd_binder;
    std::unique_ptr<tools::wallet2> m_wallet;
    refresh_progress_reporter_t m_refresh_progress_reporter;

    // Idle thread and the flags shared with it.
    std::atomic<bool> m_idle_run;
    std::thread m_idle_thread;
    idle_mutex m_idle_mutex;
    std::condition_variable_any m_idle_cond;
    std::atomic<bool> m_auto_refresh_enabled;
    std::atomic<bool> m_auto_refresh_refreshing;
    std::atomic<bool> m_in_manual_refresh;
    uint32_t m_current_subaddress_account;

    // Activity and console lock.
    std::atomic<std::time_t> m_last_activity_time;
    std::atomic<bool> m_locked;
    std::atomic<bool> m_in_command;

    // Periodic slots of the idle thread.
    periodic_check m_inactivity_checker;
    periodic_check m_refresh_checker;
    periodic_check m_mms_checker;
    periodic_check m_rpc_payment_checker;

    // Mining for RPC credits.
    std::atomic<bool> m_need_payment;
    boost::posix_time::ptime m_last_rpc_payment_mining_time;
    bool m_rpc_payment_mining_requested;
    std::atomic<uint32_t> m_rpc_payment_threads;
    bool m_daemon_rpc_payment_message_displayed;
    float m_rpc_payment_hash_rate;
    std::atomic<bool> m_suspend_rpc_payment_mining;
    std::unordered_map<std::string, uint32_t> m_claimed_cph;
  };

  // The options choosing how a wallet is opened or created, and the words of a
  // command given on the command line.
  void add_creation_options(boost::program_options::options_description &desc_params);
  std::vector<std::string> command_words(const boost::program_options::variables_map &vm);

  // Console helpers shared by the shell's commands.
  tools::scoped_message_writer message_writer(int color = larch::console_color_default, bool bright = false);
  std::string input_line(const std::string &prompt, bool yesno = false);
  // Whether the last input_line met the end of standard input.
  bool input_at_end();
  std::string interpret_rpc_response(bool received, const std::string &status);
  std::string get_human_readable_timespan(uint64_t seconds);
  std::string join_priority_strings(const char *separator);
  std::string format_subaddress_indices(const std::set<uint32_t> &indices);
  std::string confirm_openalias_address(const std::string &url, const std::vector<std::string> &addresses,
                                        bool dnssec_valid);
  void print_startup_message(const std::string &text, bool emphasis);
}
