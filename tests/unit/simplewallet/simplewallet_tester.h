// Reaches into the shell for what its tests need to arrange and observe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "simplewallet/simplewallet.h"

namespace cryptonote
{
  class simple_wallet_tester
  {
  public:
    explicit simple_wallet_tester(simple_wallet &shell) : m_shell(shell) {}

    // Adds a command bound through the shell's wrapper, as every table entry is.
    void add_command(const std::string &name, std::function<bool(simple_wallet &)> body, const std::string &usage,
                     const std::string &description)
    {
      simple_wallet &shell = m_shell;
      m_shell.m_cmd_binder.set_handler(
          name,
          [&shell, body](const std::vector<std::string> &) { return shell.run_command([&] { return body(shell); }); },
          usage, description);
    }

    bool run_console() { return m_shell.m_cmd_binder.run_handling([] { return std::string("[wallet]: "); }, ""); }

    std::size_t table_size() const { return m_shell.m_cmd_binder.get_command_table().size(); }
    bool in_command() const { return m_shell.m_in_command.load(); }
    bool auto_refresh_enabled() const { return m_shell.m_auto_refresh_enabled.load(); }
    void set_auto_refresh_enabled(bool on) { m_shell.m_auto_refresh_enabled.store(on); }
    bool suspend_rpc_payment_mining() const { return m_shell.m_suspend_rpc_payment_mining.load(); }
    bool in_manual_refresh() const { return m_shell.m_in_manual_refresh.load(); }
    std::time_t last_activity_time() const { return m_shell.m_last_activity_time.load(); }
    void set_last_activity_time(std::time_t t) { m_shell.m_last_activity_time.store(t); }
    idle_mutex &idle() { return m_shell.m_idle_mutex; }
    periodic_check &rpc_payment_checker() { return m_shell.m_rpc_payment_checker; }
    const periodic_check &inactivity_checker() const { return m_shell.m_inactivity_checker; }
    const periodic_check &refresh_checker() const { return m_shell.m_refresh_checker; }
    const periodic_check &mms_checker() const { return m_shell.m_mms_checker; }
    float rpc_payment_hash_rate() const { return m_shell.m_rpc_payment_hash_rate; }
    bool idle_run() const { return m_shell.m_idle_run.load(); }
    const crypto::secret_key &recovery_key() const { return m_shell.m_recovery_key; }
    boost::posix_time::ptime last_rpc_payment_mining_time() const { return m_shell.m_last_rpc_payment_mining_time; }

  private:
    simple_wallet &m_shell;
  };
}
