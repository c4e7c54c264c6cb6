// Reaches into the shell for what its tests need to arrange and observe.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

#include "simplewallet/simplewallet.h"

namespace cryptonote
{
  // Gives a test direct access to the inner state of a shell that the test owns. Small accessors
  // read or write one member each, and the others hand their arguments to a method of the shell
  // and pass its result back unchanged. Accessors that return a reference give the live member, so
  // a change made through them is seen by the shell at once. The tester holds no state of its own,
  // and the shell must outlive it.
  class simple_wallet_tester
  {
  public:
    explicit simple_wallet_tester(simple_wallet &shell) : m_shell(shell) {}

    // Adds a command bound through the shell's wrapper, as every table entry is.
    void add_command(const std::string &name, std::function<bool(simple_wallet &)> body, const std::string &usage,
                     const std::string &description)
    {
      // The handler captures this reference instead of the tester, so it stays usable after the
      // tester is gone, as long as the shell lives.
      simple_wallet &shell = m_shell;
      // The handler keeps its own copy of body, because the parameter dies when this method
      // returns. Words typed after the command name are dropped, so body gets nothing but the
      // shell.
      m_shell.m_cmd_binder.set_handler(
          name,
          [&shell, body](const std::vector<std::string> &) { return shell.run_command([&] { return body(shell); }); },
          usage, description);
    }

    // The prompt is a fixed text, so it does not vary with the wallet that is open.
    bool run_console() { return m_shell.m_cmd_binder.run_handling([] { return std::string("[wallet]: "); }, ""); }

    std::size_t table_size() const { return m_shell.m_cmd_binder.get_command_table().size(); }
    std::vector<std::string> command_names() const
    {
      // Names come out in the table's own iteration order; a test that needs another order has to
      // sort them.
      std::vector<std::string> names;
      for (const auto &entry : m_shell.m_cmd_binder.get_command_table())
        names.push_back(entry.first);
      return names;
    }
    // A snapshot: with a command running on another thread the value may change right after it is
    // read.
    bool in_command() const { return m_shell.m_in_command.load(); }
    bool auto_refresh_enabled() const { return m_shell.m_auto_refresh_enabled.load(); }
    void set_auto_refresh_enabled(bool on) { m_shell.m_auto_refresh_enabled.store(on); }
    bool suspend_rpc_payment_mining() const { return m_shell.m_suspend_rpc_payment_mining.load(); }
    bool in_manual_refresh() const { return m_shell.m_in_manual_refresh.load(); }
    std::time_t last_activity_time() const { return m_shell.m_last_activity_time.load(); }
    void set_last_activity_time(std::time_t t) { m_shell.m_last_activity_time.store(t); }
    // This is the shell's own mutex. Whoever locks it holds up the shell's other users of it and
    // must unlock it from the same thread.
    idle_mutex &idle() { return m_shell.m_idle_mutex; }
    periodic_check &rpc_payment_checker() { return m_shell.m_rpc_payment_checker; }
    const periodic_check &inactivity_checker() const { return m_shell.m_inactivity_checker; }
    const periodic_check &refresh_checker() const { return m_shell.m_refresh_checker; }
    const periodic_check &mms_checker() const { return m_shell.m_mms_checker; }
    // The slots a test steers by hand when it runs the idle thread's checks.
    periodic_check &refresh_slot() { return m_shell.m_refresh_checker; }
    periodic_check &mms_slot() { return m_shell.m_mms_checker; }
    float rpc_payment_hash_rate() const { return m_shell.m_rpc_payment_hash_rate; }
    bool idle_run() const { return m_shell.m_idle_run.load(); }
    const crypto::secret_key &recovery_key() const { return m_shell.m_recovery_key; }
    boost::posix_time::ptime last_rpc_payment_mining_time() const { return m_shell.m_last_rpc_payment_mining_time; }

    // ---- start-up, opening and passwords
    bool read_wallet_options(const boost::program_options::variables_map &vm) { return m_shell.read_wallet_options(vm); }
    bool restoring() const { return m_shell.m_restoring; }
    bool restore_deterministic_wallet() const { return m_shell.m_restore_deterministic_wallet; }
    uint64_t restore_height() const { return m_shell.m_restore_height; }
    const larch::wipeable_string &electrum_seed() const { return m_shell.m_electrum_seed; }
    const std::string &wallet_file() const { return m_shell.m_wallet_file; }
    const std::string &generate_new() const { return m_shell.m_generate_new; }

    // ---- creation and restore dialogs

    // ---- daemon, mining, RPC payment, public nodes
    std::unique_ptr<tools::wallet2> &owned_wallet() { return m_shell.m_wallet; }
    std::unordered_map<std::string, uint32_t> &claimed_cph() { return m_shell.m_claimed_cph; }
    void set_need_payment(bool on) { m_shell.m_need_payment.store(on); }
    bool need_payment() const { return m_shell.m_need_payment.load(); }
    bool rpc_payment_mining_requested() const { return m_shell.m_rpc_payment_mining_requested; }
    uint32_t rpc_payment_threads() const { return m_shell.m_rpc_payment_threads.load(); }
    void set_rpc_payment_threads(uint32_t n) { m_shell.m_rpc_payment_threads.store(n); }
    bool payment_message_displayed() const { return m_shell.m_daemon_rpc_payment_message_displayed; }
    void set_payment_message_displayed(bool on) { m_shell.m_daemon_rpc_payment_message_displayed = on; }
    void set_rpc_payment_hash_rate(float rate) { m_shell.m_rpc_payment_hash_rate = rate; }
    void set_last_rpc_payment_mining_time(boost::posix_time::ptime t) { m_shell.m_last_rpc_payment_mining_time = t; }
    void set_wallet_file(const std::string &name) { m_shell.m_wallet_file = name; }
    void set_suspend_rpc_payment_mining(bool on) { m_shell.m_suspend_rpc_payment_mining.store(on); }
    bool check_rpc_payment() { return m_shell.check_rpc_payment(); }
    void check_background_mining(const larch::wipeable_string &password) { m_shell.check_background_mining(password); }
    void start_background_mining() { m_shell.start_background_mining(); }
    void stop_background_mining() { m_shell.stop_background_mining(); }
    bool try_connect_to_daemon(bool silent, uint32_t *version = nullptr)
    {
      return m_shell.try_connect_to_daemon(silent, version);
    }

    // ---- settings, keys, seed, notes
    // The shell's wallet and its file name, to install a wallet made by the test.
    std::unique_ptr<tools::wallet2> &wallet_slot() { return m_shell.m_wallet; }
    // On a tester that is not const, overload resolution picks this one even for a plain read; the
    // const overload serves const testers.
    std::string &wallet_file() { return m_shell.m_wallet_file; }
    void set_use_english_language_names(bool on) { m_shell.m_use_english_language_names = on; }

    // ---- accounts, addresses, balances, listings, status
    // The shell's wallet slot: tests move a wallet in and out of it.
    std::unique_ptr<tools::wallet2> &wallet() { return m_shell.m_wallet; }
    uint32_t current_account() const { return m_shell.m_current_subaddress_account; }
    // Stores the index as given, without asking the wallet whether it has such an account.
    void set_current_account(uint32_t account) { m_shell.m_current_subaddress_account = account; }

    // ---- loop, idle thread, refresh, lock, callbacks
    bool locked() const { return m_shell.m_locked.load(); }
    // Changes the flag alone; no password is asked for and no wallet is touched here.
    void set_locked(bool on) { m_shell.m_locked.store(on); }
    void set_in_command(bool on) { m_shell.m_in_command.store(on); }
    void set_auto_refresh_refreshing(bool on) { m_shell.m_auto_refresh_refreshing.store(on); }
    void set_in_manual_refresh(bool on) { m_shell.m_in_manual_refresh.store(on); }
    simple_wallet::refresh_progress_reporter_t &progress_reporter() { return m_shell.m_refresh_progress_reporter; }

    // ---- transfers, NFT commands, sweeps
    void set_do_not_relay(bool on) { m_shell.m_do_not_relay = on; }
    // The address whose wallet alone may sign miner awards.
    void set_nft_rewards_address(const std::string &address) { m_shell.m_nft_rewards_address = address; }
    bool sign_miner_award(const std::string &nft_id, const std::string &winner, uint64_t window_start,
                          uint64_t window_end, std::string &award_field)
    {
      return m_shell.sign_miner_award(nft_id, winner, window_start, window_end, award_field);
    }

  private:
    simple_wallet &m_shell;
  };

  //! The idle thread's mutex held by a thread of its own from construction
  //! until release(), as the idle thread holds it while it refreshes.
  class idle_held_elsewhere
  {
  public:
    // Blocks until the new thread has the mutex, so the caller can rely on it being held from the
    // next statement on. If something else holds the mutex, construction waits for that first.
    explicit idle_held_elsewhere(idle_mutex &m)
      : m_holder([this, &m] {
          // Locked and unlocked on the holder thread, since a mutex must be released by the thread
          // that took it.
          std::lock_guard<idle_mutex> hold(m);
          m_locked.set_value();
          // Keeps the guard above in scope, and so the mutex locked, until release() fulfils the
          // promise.
          m_release.get_future().wait();
        })
    {
      // Without this wait the test could run ahead and take the mutex before the holder thread
      // does.
      m_locked.get_future().wait();
    }
    // Destroying a thread that is still joinable would end the program, so the join has to happen
    // here if the test did not call release() itself.
    ~idle_held_elsewhere() { release(); }
    idle_held_elsewhere(const idle_held_elsewhere &) = delete;
    idle_held_elsewhere &operator=(const idle_held_elsewhere &) = delete;

    void release()
    {
      // Makes a second call harmless, such as the destructor's after an explicit release():
      // setting the promise twice would throw.
      if (!m_holder.joinable())
        return;
      // Must come before the join, or each side would wait for the other. Once the join returns,
      // the mutex is free.
      m_release.set_value();
      m_holder.join();
    }

  private:
    // Declared before the thread because members are built in this order, and the thread uses both
    // promises as soon as it starts.
    std::promise<void> m_locked, m_release;
    std::thread m_holder;
  };

  // Whether, within the time limit, someone else holds the idle mutex.
  inline bool idle_mutex_taken(simple_wallet_tester &t)
  {
    // Bounds the wait, so a command that does not take the mutex gives a failed expectation
    // instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until)
    {
      // A failed attempt is the evidence that another thread is the holder, so call this from a
      // thread that does not hold the mutex itself.
      if (!t.idle().try_lock())
        return true;
      // Given back at once, otherwise this probe would itself keep out the command it is waiting
      // for.
      t.idle().unlock();
      // With a pause of 5 ms, the 30 seconds allow at most about 6000 attempts.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
}
