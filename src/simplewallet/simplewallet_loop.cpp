// The interactive loop of the shell: the first refresh and the console loop,
// the idle thread with its periodic jobs, the foreground refresh with its
// progress line, the console lock and the wallet's callbacks.
#include "simplewallet/simplewallet.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <iostream>
#include <sstream>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/command_line.h"
#include "common/util.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "device/device.hpp"
#include "hex.h"
#include "misc_log_ex.h"
#include "platform/console.h"
#include "simplewallet/simplewallet_text.h"
#include "span.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Runs the shell on two threads: the console thread reads commands and refreshes in the
// foreground, while the idle thread wakes on whole seconds and runs whichever periodic jobs are
// due. The idle thread holds m_idle_mutex while it works and gives it up while it sleeps, and
// foreground code that changes the wallet takes an idle_lock_scope first. Atomic flags carry the
// rest: m_locked silences most wallet callbacks and makes the console ask for the password, and
// m_auto_refresh_refreshing tells the callbacks whether to restore the prompt or the progress
// line. The activity time, renewed after a refresh and an unlock, drives the inactivity lock.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    const char *const USAGE_LOCK = "lock";

    // Below these heights no sender could have been told that payment ids
    // were obsolete, so their notes would only be noise.
    uint64_t payment_id_warning_height(network_type nettype)
    {
      // Mainnet has no case of its own and takes the default, as would any other network type.
      switch (nettype)
      {
      case TESTNET:
        return 1000000;
      case STAGENET:
        return 50000;
      default:
        return 1650000;
      }
    }

    // Time since the epoch, handed to run_due_checks to decide which jobs are due. The sleep
    // between two rounds is measured on the monotonic clock instead.
    uint64_t wall_clock_us()
    {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    }

    // The progress line's own clock: a span on it never runs backwards when
    // the system time is set, so neither interval can stall or wrap.
    uint64_t steady_clock_ns()
    {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
    }

    std::string bracketed_hex(const crypto::hash &txid)
    {
      return "<" + larch::to_hex::string(larch::as_byte_span(txid)) + ">";
    }

    // A refresh start height: decimal digits with an optional sign, '-'
    // negating modulo 2^64. Anything else (or an overflow) means 0.
    uint64_t parse_start_height(const std::string &word)
    {
      std::size_t i = 0;
      bool negative = false;
      // At most one sign is consumed; a second one fails the digit test below. An empty word or a
      // lone sign has no digits left and gives 0.
      if (i < word.size() && (word[i] == '+' || word[i] == '-'))
        negative = word[i++] == '-';
      if (i == word.size())
        return 0;
      uint64_t value = 0;
      for (; i < word.size(); ++i)
      {
        const char c = word[i];
        if (c < '0' || c > '9')
          return 0;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so value * 10 + digit cannot wrap. With value
        // 1844674407370955161 the digit 5 still fits and gives 2^64 - 1, while the digit 6 lowers
        // the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
          return 0;
        value = value * 10 + digit;
      }
      // Unsigned subtraction makes "-1" the largest 64-bit value and "-0" plain 0.
      return negative ? 0 - value : value;
    }

    // Whether standard input can give no further byte: the lock screen must not
    // ask for ever once a script's input is used up or the terminal is gone.
    bool stdin_exhausted()
    {
      pollfd fd{};
      fd.fd = STDIN_FILENO;
      fd.events = POLLIN;
      // A timeout of 0 makes this a mere question: it returns at once and consumes no input.
      const int ready = poll(&fd, 1, 0);
      if (ready < 0)
        return true;
      // Nothing to read yet, but the input is still open, so a password may still be typed.
      if (ready == 0)
        return false;
      if (fd.revents & (POLLNVAL | POLLERR))
        return true;
      // Poll reports end of input as readable too, so the number of waiting bytes is needed to
      // tell the two apart. Where that number cannot be had, a terminal counts as alive and
      // anything else as used up.
      int pending = 0;
      if (ioctl(STDIN_FILENO, FIONREAD, &pending) != 0)
        return !platform::stdin_is_terminal();
      if (pending > 0)
        return false;
      // Readable with nothing to read: the writer is gone (a pipe or a file at
      // its end), or a terminal hung up.
      return (fd.revents & POLLHUP) || !platform::stdin_is_terminal();
    }

    // Wraps the message to 45 columns, draws a speech bubble as wide as its longest line and puts
    // the animal under it.
    void print_lock_picture()
    {
      const std::string text = simple_wallet::tr("I locked your TessaldoVarnick wallet to protect you while you were "
                                                 "away\nsee \"help set\" to configure/disable");
      // Each entry holds the text and its width. Padding uses that width and not the byte count,
      // since translated text may take more bytes than columns.
      std::vector<std::pair<std::string, std::size_t>> lines;
      std::size_t from = 0;
      for (;;)
      {
        // The text is cut at its own line breaks first and each piece is wrapped separately, so a
        // break in the message or its translation survives the wrapping.
        const std::size_t end = text.find('\n', from);
        const std::string piece = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        for (auto &line : tools::split_string_by_width(piece, 45))
          lines.push_back(std::move(line));
        if (end == std::string::npos)
          break;
        from = end + 1;
      }
      std::size_t width = 0;
      for (const auto &line : lines)
        width = std::max(width, line.second);

      // Two more than the text width, for the blank on either side of it; the bottom edge uses the
      // same sum.
      tools::msg_writer() << " " << std::string(width + 2, '_');
      for (std::size_t i = 0; i < lines.size(); ++i)
      {
        const char *left = "|";
        const char *right = "|";
        // The first line gets the upper corners and the last the lower ones. A message of a single
        // line takes this branch and has upper corners only.
        if (i == 0)
        {
          left = "/";
          right = "\\";
        }
        else if (i + 1 == lines.size())
        {
          left = "\\";
          right = "/";
        }
        // The subtraction cannot wrap, because width is the maximum over these same lines.
        tools::msg_writer() << left << " " << lines[i].first << std::string(width - lines[i].second, ' ') << " "
                            << right;
      }
      tools::msg_writer() << " " << std::string(width + 2, '-') << "\n"
                          << "        \\   (__)\n"
                          << "         \\  (oo)\\_______\n"
                          << "            (__)\\       )\\/\\\n"
                          << "                ||----w |\n"
                          << "                ||     ||\n";
    }
  }

  // ---- progress reporter

  void simple_wallet::refresh_progress_reporter_t::update(uint64_t height, bool force)
  {
    // The clock is read once here and passed down, so both intervals in update_at are measured
    // against the same instant.
    update_at(steady_clock_ns(), height, force);
  }

  void simple_wallet::refresh_progress_reporter_t::update_blockchain_height()
  {
    update_blockchain_height_at(steady_clock_ns());
  }

  void simple_wallet::refresh_progress_reporter_t::update_at(uint64_t now_ns, uint64_t height, bool force)
  {
    // The daemon is asked again after 30 seconds, or as soon as the wallet reaches the last known
    // chain height. Between these moments the cached height is used, which avoids a request for
    // each block.
    if (now_ns - m_blockchain_height_update_time_ns > 30000000000ull || height >= m_blockchain_height)
    {
      update_blockchain_height_at(now_ns);
      // Keeps the total from falling below the current height. If the daemon said 100 or could not
      // be asked and the wallet is at 120, the line reads 120 / 120.
      m_blockchain_height = std::max(m_blockchain_height, height);
    }
    // Prints at most once in 20 milliseconds unless forced. The carriage return without a line
    // feed lets the next update write over this one.
    if (now_ns - m_print_time_ns > 20000000ull || force)
    {
      std::cout << tr("Height ") << height << " / " << m_blockchain_height << '\r' << std::flush;
      m_print_time_ns = now_ns;
    }
  }

  void simple_wallet::refresh_progress_reporter_t::update_blockchain_height_at(uint64_t now_ns)
  {
    // A failure can arrive as a filled err or as an exception, and the handler turns the second
    // into the first so that one test covers both.
    std::string err;
    uint64_t height = 0;
    try
    {
      height = m_simple_wallet.get_daemon_blockchain_height(err);
    }
    catch (const std::exception &e)
    {
      err = e.what();
    }
    if (err.empty())
    {
      // Height and time are set together and only on success. A failed request keeps the old
      // height and does not restart the 30 seconds.
      m_blockchain_height = height;
      m_blockchain_height_update_time_ns = now_ns;
    }
    else
    {
      MERROR("Failed to get current blockchain height: " << err);
    }
  }

  // ---- commands

  void simple_wallet::register_loop_commands()
  {
    set_command("refresh", &simple_wallet::refresh, "Synchronize the transactions and balance.", "");
    set_command("save", &simple_wallet::save, "Save the wallet data.", "");
    set_command("restore_height", &simple_wallet::show_restore_height, "Display the restore height.", "");
    set_command("lock", &simple_wallet::lock, USAGE_LOCK, "Lock the wallet console, requiring the wallet password to continue.");
  }

  bool simple_wallet::refresh(const std::vector<std::string> &args)
  {
    // A missing or unreadable start height both become 0, so a mistyped number does not stop the
    // refresh.
    const uint64_t start_height = args.empty() ? 0 : parse_start_height(args[0]);
    return refresh_main(start_height, ResetNone, false);
  }

  bool simple_wallet::save(const std::vector<std::string> &)
  {
    // Keeps the idle thread's refresh from changing the wallet while it is being written.
    idle_lock_scope scope(*this);
    try
    {
      m_wallet->store();
      tools::success_msg_writer(false) << tr("Wallet data saved");
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << e.what();
    }
    return true;
  }

  bool simple_wallet::show_restore_height(const std::vector<std::string> &)
  {
    tools::success_msg_writer(false) << m_wallet->get_refresh_from_block_height();
    return true;
  }

  bool simple_wallet::lock(const std::vector<std::string> &)
  {
    // The flag has to be set first, since check_for_inactivity_lock returns at once when the
    // console is not locked. The argument true marks a lock the user asked for, which leaves out
    // the picture and the inactivity text.
    m_locked.store(true);
    check_for_inactivity_lock(true);
    return true;
  }

  // ---- interactive loop

  bool simple_wallet::run()
  {
    try_connect_to_daemon(false, nullptr);
    // The first refresh runs before the idle thread is started, so the two cannot compete for the
    // wallet or the console.
    refresh_main(0, ResetNone, true);

    // Set before the thread starts, because check_refresh reads it in its first round. An offline
    // wallet never gets automatic refreshes from here.
    m_auto_refresh_enabled.store(!m_wallet->is_offline() && m_wallet->auto_refresh());
    m_idle_thread = std::thread([this] { idle_thread_loop(); });

    message_writer(larch::console_color_green, false) << "Background refresh thread started";
    // Blocks for as long as the console loop runs. The prompt is given as a function, so it can
    // follow changes of account, connection and lock.
    return m_cmd_binder.run_handling([this] { return get_prompt(); }, "");
  }

  std::string simple_wallet::get_prompt() const
  {
    // Answered before the wallet is looked at, so a locked console shows neither the address nor
    // the daemon state.
    if (m_locked.load())
      return std::string("[") + tr("locked due to inactivity") + "]";
    std::string prompt = std::string("[") + tr("wallet");
    if (!m_wallet)
      return prompt + "]: ";
    const std::string address = m_wallet->get_subaddress_as_str({m_current_subaddress_account, 0});
    prompt += " " + address.substr(0, 6);
    // The connection is tested first, and the sync state is mentioned only when there is a daemon
    // to be in sync with.
    if (!m_wallet->check_connection(nullptr, nullptr, 200000))
      prompt += tr(" (no daemon)");
    else if (!m_wallet->is_synced())
      prompt += tr(" (out of sync)");
    return prompt + "]: ";
  }

  void simple_wallet::idle_thread_loop()
  {
    // The grid of whole seconds is counted on the monotonic clock, so that a
    // step of the wall clock neither skips windows nor runs a burst of them.
    typedef std::chrono::steady_clock clock;
    const clock::time_point start = clock::now();
    const auto elapsed_us = [start] {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count());
    };
    for (;;)
    {
      // Taken anew in each round and held while the jobs run; the wait at the bottom releases it.
      // That wait is when an idle_lock_scope on another thread can get in.
      std::unique_lock<idle_mutex> lock(m_idle_mutex);
      if (!m_idle_run.load())
        return;
      uint64_t dt = elapsed_us();
      // Jobs run only in the first 10 milliseconds of a whole second. At 3004000 microseconds the
      // remainder is 4000 and they run; a wake at 3250000 runs nothing and sleeps for the missing
      // 750000. The first round comes right after the start and so falls inside the window.
      if (dt % 1000000 <= 9999)
      {
        run_due_checks(wall_clock_us);
        // The jobs can take long, so a stop requested meanwhile is noticed here and not after
        // another sleep.
        if (!m_idle_run.load())
          return;
      }
      // Measured again, because the jobs took time. If they ran from second 5 to 7.3, the thread
      // sleeps 0.7 seconds and is back on the grid, and the missed seconds are not made up.
      dt = elapsed_us();
      m_idle_cond.wait_until(lock, clock::now() + std::chrono::microseconds(1000000 - dt % 1000000));
    }
  }

  void simple_wallet::run_due_checks(const std::function<uint64_t()> &now_us)
  {
    std::vector<idle_slot> slots;
    // Outside the Windows console a lock the user did not ask for is only
    // sensible where someone types; a script on a pipe locks with `lock`.
    if (platform::stdin_is_terminal())
      slots.push_back({&m_inactivity_checker, 1000000, 0, [this] { return check_inactivity(); }});
    // The two numbers are the fixed and the random part of the interval in microseconds: 80
    // seconds plus up to 20 here, 90 plus up to 20 or 25 for the next two. Slots run in the order
    // they are added.
    slots.push_back({&m_refresh_checker, 80000000, 20000000, [this] { return check_refresh(); }});
    slots.push_back({&m_mms_checker, 90000000, 20000000, [this] { return check_mms(); }});
    slots.push_back({&m_rpc_payment_checker, 90000000, 25000000, [this] { return check_rpc_payment(); }});
    run_due_slots(slots, now_us);
  }

  // Runs the due slots one after the other on the calling thread, so a slow one delays those
  // behind it. The clock is a parameter and is read afresh for each slot, which takes such delays
  // into account.
  void simple_wallet::run_due_slots(const std::vector<idle_slot> &slots, const std::function<uint64_t()> &now_us)
  {
    for (const idle_slot &slot : slots)
    {
      if (!slot.check->due(now_us()))
        continue;
      slot.run();
      // Taken after the job and not before, so the interval counts from its end and a refresh
      // longer than its interval is not due again at once.
      slot.check->last_run_us = now_us();
      // A new random part is drawn after each run. A spread of 0, as the inactivity check has,
      // keeps the interval fixed.
      slot.check->interval_us = slot.base_us + (slot.spread_us ? uniform_up_to(slot.spread_us) : 0);
    }
  }

  // Runs on the idle thread with m_idle_mutex held, so it must not take an idle_lock_scope itself.
  // It prints nothing of its own; what the user sees comes from the wallet callbacks.
  bool simple_wallet::check_refresh()
  {
    if (!m_auto_refresh_enabled.load() || !m_wallet)
      return true;
    // Raised around the whole attempt: on_new_block then stays silent, and the money callbacks
    // restore the prompt instead of the progress line.
    m_auto_refresh_refreshing.store(true);
    try
    {
      if (try_connect_to_daemon(true))
      {
        uint64_t fetched_blocks = 0;
        bool received_money = false;
        m_wallet->refresh(m_wallet->is_trusted_daemon(), 0, fetched_blocks, received_money, false, true);
      }
    }
    catch (...)
    {
    }
    m_auto_refresh_refreshing.store(false);
    return true;
  }

  // ---- refresh

  bool simple_wallet::refresh_main(uint64_t start_height, ResetType reset, bool is_init)
  {
    // Without a daemon nothing has been reset yet, so a requested rescan leaves the wallet as it
    // was.
    if (!try_connect_to_daemon(is_init))
      return true;

    idle_lock_scope scope(*this);

    crypto::hash transfer_hash_pre{};
    uint64_t transfer_count_pre = 0;
    if (reset != ResetNone)
    {
      // Count and hash must be taken before the rescan, which drops the transfers they describe.
      // They are handed back after the refresh to match the kept key images with the new list.
      if (reset == ResetSoftKeepKI)
        transfer_count_pre = m_wallet->hash_m_transfers(boost::none, transfer_hash_pre);
      m_wallet->rescan_blockchain(reset == ResetHard, false, reset == ResetSoftKeepKI);
    }

    message_writer() << tr("Starting refresh...");

    // Declared outside the try block so that the failure message can still say how many blocks
    // came in.
    uint64_t fetched_blocks = 0;
    bool received_money = false;
    bool ok = false;
    std::ostringstream reason;
    try
    {
      // The mark ends with the try block, so it is already gone when a handler runs. It belongs to
      // the foreground refresh, the one situation in which on_get_password may prompt.
      manual_refresh_mark mark(*this);
      m_wallet->refresh(m_wallet->is_trusted_daemon(), start_height, fetched_blocks, received_money, true, false);
      if (reset == ResetSoftKeepKI)
      {
        m_wallet->finish_rescan_bc_keep_key_images(transfer_count_pre, transfer_hash_pre);
        // A different count means that a transfer arrived that was not there before the rescan, so
        // there is no kept key image for it.
        if (m_wallet->get_num_transfer_details() != transfer_count_pre)
          message_writer() << tr("New transfer received since rescan was started. Key images are incomplete.");
      }

      // Set before the results are printed: from here on an exception no longer counts as a failed
      // refresh.
      ok = true;
      // Blanks out what the progress line left behind, which a shorter message would not cover
      // fully.
      std::cout << "\r" << std::string(64, ' ') << "\r" << std::flush;
      tools::success_msg_writer(true) << tr("Refresh done, blocks received: ") << fetched_blocks;
      if (is_init)
        print_accounts();
      print_balance(false);
      on_refresh_finished(start_height, fetched_blocks, is_init, received_money);
    }
    catch (const tools::error::daemon_busy &)
    {
      reason << tr("daemon is busy. Please try again later.");
    }
    catch (const tools::error::no_connection_to_daemon &)
    {
      reason << tr("no connection to daemon. Please make sure daemon is running.");
    }
    catch (const tools::error::payment_required &)
    {
      reason << tr("payment required.");
      // This failure leaves a lasting trace besides its message: the flag stays set after the
      // method has returned.
      m_need_payment.store(true);
    }
    catch (const tools::error::wallet_rpc_error &e)
    {
      MERROR("RPC error: " << e.to_string());
      reason << tr("RPC error: ") << e.what();
    }
    catch (const tools::error::refresh_error &e)
    {
      MERROR("refresh error: " << e.to_string());
      reason << tr("refresh error: ") << e.what();
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      MERROR("internal error: " << e.to_string());
      reason << tr("internal error: ") << e.what();
    }
    catch (const std::exception &e)
    {
      // Handlers are tried from top to bottom, so this general one has to stay below the specific
      // ones or they would never be reached.
      MERROR("unexpected error: " << e.what());
      reason << tr("unexpected error: ") << e.what();
    }
    catch (...)
    {
      MERROR("unknown error");
      reason << tr("unknown error");
    }

    if (!ok)
      tools::fail_msg_writer() << tr("refresh failed: ") << reason.str() << ". " << tr("Blocks received: ")
                               << fetched_blocks;

    // Time spent in a refresh, failed or not, does not count as inactivity. Without this the
    // console could lock right after a long one.
    m_last_activity_time.store(std::time(nullptr));
    return true;
  }

  // Only received_money is used of the four arguments. It decides whether a hardware wallet user
  // is asked to sync key images.
  void simple_wallet::on_refresh_finished(uint64_t, uint64_t, bool, bool received_money)
  {
    std::string err;
    const uint64_t daemon_height = m_wallet->get_daemon_blockchain_height(err);
    // The daemon height means something only when err is empty, so it is tested first.
    if (err.empty() && m_wallet->get_refresh_from_block_height() > daemon_height)
      message_writer(larch::console_color_yellow, false)
          << tr("The wallet's refresh-from-block-height setting is higher than the daemon's height: this may mean "
                "your wallet will skip over transactions");

    // A device that signs offline and computes no key images while the
    // wallet refreshes leaves the received outputs without them: nothing
    // shows as spent and no transfer can be built until they are synced.
    const hw::device &device = m_wallet->get_account().get_device();
    // The question is asked only if all four hold: the device signs offline, it gives no key
    // images during a refresh, money came in, and no sync was ever recorded.
    if (!device.has_tx_cold_sign() || device.has_ki_live_refresh() || !received_money ||
        m_wallet->get_device_last_key_image_sync() != 0)
      return;
    message_writer() << "\n"
                     << tr("The first refresh has finished for the HW-based wallet with received money. "
                           "hw_key_images_sync is needed. ");
    const std::string answer = input_line(tr("Do you want to do it now? (Y/Yes/N/No): "));
    // End of input counts as a no, so a script without further lines does not start a sync on the
    // device.
    if (input_at_end() || !command_line::is_yes(answer))
      message_writer(larch::console_color_red, false)
          << tr("hw_key_images_sync skipped. Run command manually before a transfer.");
    else
      run_hw_key_images_sync();
  }

  // ---- console lock

  bool simple_wallet::check_inactivity()
  {
    // A running command is never interrupted by the lock, and a console that is already locked is
    // left alone.
    if (m_locked.load() || m_in_command.load() || !m_wallet)
      return true;
    const uint32_t timeout = m_wallet->inactivity_lock_timeout();
    // A timeout of 0 turns the inactivity lock off.
    if (timeout == 0)
      return true;
    // The comparison is strict: with a timeout of 90 and the last activity at 1000, the console is
    // still open at 1090 and locks at 1091.
    if (std::time(nullptr) - m_last_activity_time.load() > static_cast<std::time_t>(timeout))
    {
      // The flag must be up before the pending read is cancelled, so that the console thread finds
      // the lock when it wakes.
      m_locked.store(true);
      m_cmd_binder.cancel_input();
    }
    return true;
  }

  // Keeps the calling thread here until the password is verified or the input has ended. With the
  // flag down it returns at once.
  void simple_wallet::check_for_inactivity_lock(bool user)
  {
    if (!m_locked.load())
      return;

    tools::clear_screen();
    m_in_command.store(true);
    if (!user)
      print_lock_picture();

    bool started_background_sync = false;
    if (!m_wallet->is_background_wallet() &&
        m_wallet->background_sync_type() != tools::wallet2::BackgroundSyncOff)
    {
      // The scope ends before the password is asked for. If it lasted longer, the idle thread
      // would be held off and could not refresh while the console is locked.
      idle_lock_scope scope(*this);
      m_wallet->start_background_sync();
      // Remembered so that unlocking stops only a background sync that was started here, and not
      // one that belongs to a background wallet.
      started_background_sync = true;
    }

    const bool background_password = m_wallet->is_background_wallet() &&
                                     m_wallet->background_sync_type() == tools::wallet2::BackgroundSyncCustomPassword;
    for (;;)
    {
      {
        // The writer lives only inside these braces, so its line is finished before the messages
        // that follow.
        tools::scoped_message_writer line = tools::msg_writer();
        if (!user)
          line << tr("Locked due to inactivity.") << " ";
        line << (background_password ? tr("The background password is required to unlock the console.")
                                     : tr("The wallet password is required to unlock the console."));
      }
      if (m_wallet->is_background_syncing())
        tools::msg_writer() << "\n" << tr("Syncing in the background while locked...") << "\n";
      if (m_wallet->show_wallet_name_when_locked())
      {
        const network_type nettype = m_wallet->nettype();
        tools::msg_writer() << tr("Filename: ") << m_wallet->get_wallet_file();
        tools::msg_writer() << tr("Network type: ")
                            << (nettype == TESTNET ? tr("Testnet") : nettype == STAGENET ? tr("Stagenet") : tr("Mainnet"));
      }

      // Nobody can type the password any more: leave the console as `exit`
      // does, still locked, so the wallet is stored on the way out.
      if (stdin_exhausted())
      {
        // m_locked stays set on this path, and only m_in_command is lowered.
        stop();
        m_in_command.store(false);
        return;
      }

      try
      {
        // A missing password and an exception both lead to another round. Each round tests the
        // input again first, which is what ends the loop when nobody is left to type.
        const boost::optional<larch::wipeable_string> password = get_and_verify_password();
        if (!password)
          continue;
        if (started_background_sync)
        {
          idle_lock_scope scope(*this);
          // Needs the password just verified and the idle thread held off. If it throws, the
          // console stays locked and the password is asked for again.
          m_wallet->stop_background_sync(*password);
        }
        break;
      }
      catch (...)
      {
      }
    }

    // The order matters: the activity time is renewed before the flags drop. Otherwise
    // check_inactivity on the idle thread could see an open console with an old time and lock it
    // again.
    m_last_activity_time.store(std::time(nullptr));
    m_in_command.store(false);
    m_locked.store(false);
  }

  // ---- wallet callbacks

  void simple_wallet::on_new_block(uint64_t height, const cryptonote::block &)
  {
    // During an automatic refresh the user may be typing, so no progress line is written over the
    // prompt.
    if (m_locked.load() || m_auto_refresh_refreshing.load())
      return;
    m_refresh_progress_reporter.update(height, false);
  }

  void simple_wallet::on_money_received(uint64_t height, const crypto::hash &txid, const cryptonote::transaction &tx,
                                        uint64_t amount, uint64_t burnt,
                                        const cryptonote::subaddress_index &subaddr_index, bool is_change,
                                        uint64_t unlock_time)
  {
    if (m_locked.load())
      return;

    std::string burn_note;
    // The main figure is what is left after burning: an amount of 5 with 2 burnt prints 3,
    // followed by the note that names the 5 and the 2.
    if (burnt != 0)
      burn_note = " (" + print_money(amount) + " yet " + print_money(burnt) + " was burnt)";
    message_writer(larch::console_color_green, false)
        << "\r" << tr("Height ") << height << ", " << tr("txid ") << bracketed_hex(txid) << ", "
        << print_money(amount - burnt) << burn_note << ", " << tr("idx ") << subaddr_index.major << "/"
        << subaddr_index.minor;

    // Change is left out because the wallet built that transaction itself, so there is no sender
    // to advise.
    if (height >= payment_id_warning_height(m_wallet->nettype()) && !is_change)
    {
      std::vector<tx_extra_field> fields;
      parse_tx_extra(tx.extra, fields);
      tx_extra_pub_key pub_key;
      tx_extra_nonce nonce;
      // Both fields are needed: the nonce carries the payment ID, and the public key is required
      // to decrypt the short form.
      if (find_tx_extra_field_by_type(fields, pub_key) && find_tx_extra_field_by_type(fields, nonce))
      {
        crypto::hash8 payment_id8 = crypto::null_hash8;
        if (get_encrypted_payment_id_from_tx_extra_nonce(nonce.nonce, payment_id8))
        {
          const account_keys &keys = m_wallet->get_account().get_keys();
          // Encrypting is an XOR with a shared secret, so the same call also decrypts, in place.
          // An ID that comes out as zero is the filler wallets add when there is no payment ID,
          // and it gets no note.
          if (keys.get_device().encrypt_payment_id(payment_id8, crypto::clear_torsion(pub_key.pub_key),
                                                   keys.m_view_secret_key) &&
              payment_id8 != crypto::null_hash8)
            message_writer() << tr("NOTE: this transaction uses an encrypted payment ID: consider using subaddresses "
                                   "instead");
        }
        crypto::hash payment_id;
        if (get_payment_id_from_tx_extra_nonce(nonce.nonce, payment_id))
          message_writer(larch::console_color_red, false)
              << tr("WARNING: this transaction uses an unencrypted payment ID: these are obsolete and ignored. Use "
                    "subaddresses instead.");
      }
    }

    // A block reward is recognised by its single generating input. It always carries an unlock
    // time, so the note would otherwise appear for every mined block.
    const bool coinbase = tx.vin.size() == 1 && tx.vin[0].type() == typeid(txin_gen);
    // The hash is printed without brackets here, so that it can be copied straight into the
    // show_transfer command.
    if (unlock_time != 0 && !coinbase)
      message_writer() << tr("NOTE: This transaction is locked, see details with: show_transfer ")
                       << larch::to_hex::string(larch::as_byte_span(txid));

    // The message has overwritten the current line. During an automatic refresh that was the
    // prompt; otherwise it was the progress line, which is forced because the 20 milliseconds may
    // not have passed.
    if (m_auto_refresh_refreshing.load())
      reprint_prompt(m_cmd_binder);
    else
      m_refresh_progress_reporter.update(height, true);
  }

  // Money that is still in the pool is not announced; show_transfer finds it on request.
  void simple_wallet::on_unconfirmed_money_received(uint64_t, const crypto::hash &, const cryptonote::transaction &,
                                                    uint64_t, const cryptonote::subaddress_index &)
  {
  }

  // Follows the same path as on_money_received, without the payment ID and unlock notes: silent
  // while locked, and the overwritten line is restored afterwards.
  void simple_wallet::on_money_spent(uint64_t height, const crypto::hash &txid, const cryptonote::transaction &,
                                     uint64_t amount, const cryptonote::transaction &,
                                     const cryptonote::subaddress_index &subaddr_index)
  {
    if (m_locked.load())
      return;
    message_writer(larch::console_color_magenta, false)
        << "\r" << tr("Height ") << height << ", " << tr("txid ") << bracketed_hex(txid) << ", " << tr("spent ")
        << print_money(amount) << ", " << tr("idx ") << subaddr_index.major << "/" << subaddr_index.minor;
    if (m_auto_refresh_refreshing.load())
      reprint_prompt(m_cmd_binder);
    else
      m_refresh_progress_reporter.update(height, true);
  }

  void simple_wallet::on_skip_transaction(uint64_t, const crypto::hash &, const cryptonote::transaction &) {}

  // Returns a password only in a foreground refresh on an unlocked console. In the other cases the
  // wallet gets none and has to do without.
  boost::optional<larch::wipeable_string> simple_wallet::on_get_password(const char *reason)
  {
    if (m_locked.load())
      return boost::none;
    // Outside a foreground refresh the console may be waiting for a command, and a password prompt
    // would compete with it for the same input. The user is pointed to the refresh command
    // instead.
    if (!m_in_manual_refresh.load())
    {
      message_writer(larch::console_color_red, false)
          << format_one(tr("Password needed (%s) - use the refresh command"), reason ? reason : "");
      reprint_prompt(m_cmd_binder);
      return boost::none;
    }

    std::string prompt = tr("Enter password");
    // A null reason and an empty one are treated alike and add no brackets to the prompt.
    if (reason && *reason)
      prompt += std::string(" (") + reason + ")";
    boost::optional<tools::password_container> password = tools::password_container::prompt(false, prompt.c_str());
    if (!password)
    {
      MERROR("Failed to read password");
      return boost::none;
    }
    return password->password();
  }

  void simple_wallet::on_device_button_request(uint64_t)
  {
    message_writer(larch::console_color_white, false) << tr("Device requires attention");
  }

  boost::optional<larch::wipeable_string> simple_wallet::on_device_pin_request()
  {
    boost::optional<tools::password_container> pin = tools::password_container::prompt(false, tr("Enter device PIN"));
    // A failed entry is raised as an exception here, whereas on_get_password returns none.
    WALLET_THROW_IF(!pin, tools::error::password_entry_failed, std::string(tr("Failed to read device PIN")));
    return pin->password();
  }

  // The flag on_device works both ways. On entry it says whether the device can take the
  // passphrase itself; on return, true with no value means it is typed there, and false comes with
  // the passphrase read on the host.
  boost::optional<larch::wipeable_string> simple_wallet::on_device_passphrase_request(bool &on_device)
  {
    if (on_device)
    {
      const std::string answer = input_line(
          tr("Device asks for passphrase. Do you want to enter the passphrase on device (Y) (or on the host (N))?"));
      // End of input is taken as a yes, unlike in the key image question, because the host could
      // not read a passphrase any more.
      if (input_at_end() || command_line::is_yes(answer))
      {
        message_writer(larch::console_color_white, true) << tr("Please enter the device passphrase on the device");
        return boost::none;
      }
    }
    // Set before the prompt, so the caller sees the choice of the host together with the returned
    // passphrase.
    on_device = false;
    boost::optional<tools::password_container> passphrase =
        tools::password_container::prompt(false, tr("Enter device passphrase"));
    WALLET_THROW_IF(!passphrase, tools::error::password_entry_failed,
                    std::string(tr("Failed to read device passphrase")));
    return passphrase->password();
  }
}
