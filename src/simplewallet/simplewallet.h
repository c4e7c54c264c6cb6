// The interactive wallet: the command table, its dispatch and help, and the
// state the console thread shares with the idle thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <iosfwd>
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
#include <boost/optional.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/variant.hpp>

#include "common/i_wallet2_callback.h"
#include "common/password.h"
#include "common/scoped_message_writer.h"
#include "console_handler.h"
#include "cryptonote_basic/account_types.h"
#include "crypto/crypto.h"
#include "mlocker.h"
#include "nft/nft_config.h"
#include "wallet/wallet2.h"
#include "wipeable_string.h"

namespace tools
{
  class wallet2;
  class wallet_keys_unlocker;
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
    // Whether a spend's question met the end of input: the console says
    // nothing then, yet nothing was sent, which a one-shot run must tell.
    bool spend_refused_silently() const { return m_spend_refused_silently; }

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

      // "Height h / H" and a carriage return, at most every 20 ms unless forced.
      void update(uint64_t height, bool force = false);
      void update_blockchain_height();
      // update() at a given steady-clock time in nanoseconds.
      void update_at(uint64_t now_ns, uint64_t height, bool force);
      void update_blockchain_height_at(uint64_t now_ns);

      simple_wallet &m_simple_wallet;
      uint64_t m_blockchain_height = 0;
      uint64_t m_blockchain_height_update_time_ns = 0;
      uint64_t m_print_time_ns = 0;
    };

    // Each group of commands registers its own table entries; the constructor
    // calls them in turn.
    void register_settings_commands();
    void register_listing_commands();
    void register_daemon_commands();
    void register_loop_commands();
    void register_wallet_file_commands();
    void register_proof_commands();

    // ---- Start-up, opening a wallet, password prompts, shut-down (simplewallet_init.cpp)

    // Reads and checks the options, then opens, creates or restores the wallet
    // and prepares it for use; false after a refusal, its message printed.
    bool init(const boost::program_options::variables_map &vm);
    // True at once without a wallet, else close_wallet.
    bool deinit();
    // Stops the idle thread, stores the wallet, then deinitialises it.
    bool close_wallet();
    // Ctrl-C: stops a manual refresh, else ends the console loop.
    void interrupt();

    // Every password the shell reads goes through here; it is also the
    // wallet's own password prompt.
    static boost::optional<tools::password_container> prompt_for_password(const char *prompt, bool verify);
    // A seed or key typed visibly but held only in wiped memory, trimmed of
    // spaces; empty when nothing could be read.
    static larch::wipeable_string input_secure_line(const std::string &prompt);
    // The current wallet password once the keys file accepts it.
    boost::optional<larch::wipeable_string> get_and_verify_password() const;

    bool read_wallet_options(const boost::program_options::variables_map &vm);
    boost::optional<larch::wipeable_string> open_wallet(const boost::program_options::variables_map &vm);
    bool password(const std::vector<std::string> &args);
    bool save_watch_only(const std::vector<std::string> &args);

    // ---- Creation and restore dialogs (simplewallet_create.cpp)

    // A wallet password, present when the operation made the wallet.
    typedef boost::optional<larch::wipeable_string> optional_password;

    // The creation path of init, run once the options were checked against each
    // other: the seed entry, the creation step of the chosen mode with its import
    // dialog, the restore height, the multisig switch and the rewrite of the keys
    // file. `welcome` is set for every mode except JSON. Returns the wallet
    // password, or nothing after a refusal (its message printed).
    optional_password create_new_wallet(const boost::program_options::variables_map &vm,
                                        bool enable_multisig, bool &welcome);

    // Sets m_wallet_file (open) or m_generate_new (create); creates nothing.
    bool ask_wallet_create_if_needed();
    // The native name of the chosen seed language; empty at end of input.
    std::string choose_seed_language();
    optional_password create_from_recovery_key(const boost::program_options::variables_map &vm,
                                               const crypto::secret_key &recovery_key,
                                               bool recover, bool two_random,
                                               const std::string &old_language);
    optional_password create_on_device(const boost::program_options::variables_map &vm);
    optional_password create_from_keys(const boost::program_options::variables_map &vm,
                                       const cryptonote::account_public_address &address,
                                       const boost::optional<crypto::secret_key> &spendkey,
                                       const crypto::secret_key &viewkey);
    optional_password create_from_multisig_seed(const boost::program_options::variables_map &vm,
                                                const larch::wipeable_string &multisig_keys,
                                                const larch::wipeable_string &seed_pass,
                                                const std::string &old_language);
    // Words separated by single spaces; shown straight on standard output.
    void display_seed_words(const larch::wipeable_string &words);

    // Shared by the option reading of init and the restore height: validate
    // and split YYYY-MM-DD; print their own failure.
    static bool parse_restore_date(const std::string &date, uint16_t &year, uint8_t &month, uint8_t &day);
    static boost::optional<std::pair<uint32_t, uint32_t>> check_subaddress_lookahead(const std::string &text);

    // Steps of create_new_wallet.
    bool enter_seed(larch::wipeable_string &multisig_keys, larch::wipeable_string &seed_pass,
                    std::string &old_language);
    optional_password create_by_mode(const boost::program_options::variables_map &vm,
                                     const larch::wipeable_string &multisig_keys,
                                     const larch::wipeable_string &seed_pass,
                                     const std::string &old_language, bool &welcome);
    optional_password create_from_view_key_dialog(const boost::program_options::variables_map &vm);
    optional_password create_from_spend_key_dialog(const boost::program_options::variables_map &vm);
    optional_password create_from_keys_dialog(const boost::program_options::variables_map &vm);
    optional_password create_from_multisig_keys_dialog(const boost::program_options::variables_map &vm);
    optional_password create_on_device_dialog(const boost::program_options::variables_map &vm);
    optional_password create_from_json(const boost::program_options::variables_map &vm);
    bool settle_restore_height(const boost::program_options::variables_map &vm, bool from_json_or_device);

    // ---- Daemon connection, mining, RPC payment, public nodes (simplewallet_daemon.cpp)
    // Whether the daemon answers and speaks our RPC major version; unless
    // silent, says why not.
    bool try_connect_to_daemon(bool silent = false, uint32_t *version = nullptr);
    uint64_t get_daemon_blockchain_height(std::string &err);
    bool check_daemon_rpc_prices(const std::string &daemon_url, uint32_t &actual, uint32_t &claimed);
    bool set_daemon(const std::vector<std::string> &args);
    bool start_mining(const std::vector<std::string> &args);
    bool stop_mining(const std::vector<std::string> &args);
    bool save_bc(const std::vector<std::string> &args);
    void start_background_mining();
    void stop_background_mining();
    bool set_setup_background_mining(const std::vector<std::string> &args);
    void check_background_mining(const larch::wipeable_string &password);
    bool rpc_payment_info(const std::vector<std::string> &args);
    bool start_mining_for_rpc(const std::vector<std::string> &args);
    bool stop_mining_for_rpc(const std::vector<std::string> &args);
    // Run by the idle thread: mines for credits when asked, when the price is
    // worth it, or when a command failed for lack of payment.
    bool check_rpc_payment();
    bool public_nodes(const std::vector<std::string> &args);
    bool net_stats(const std::vector<std::string> &args);

    // ---- The set command, its setters, keys, seed, notes and description (simplewallet_settings.cpp)

    // The fee priority names, by number 0 to 4.
    static const char *const priority_strings[5];
    // The shell's boolean words: "1", yes/y, true (or their translations) and
    // "0", no/n, false, in any letter case. Anything else leaves `result` alone.
    static bool parse_bool(const std::string &s, bool &result);
    // Exactly one of priority_strings; digits are not priority names.
    static bool parse_priority(const std::string &s, uint32_t &priority);
    // A background or background-syncing wallet has no spend key to work with:
    // prints "<type> <action>" and returns true, and the command then ends.
    bool refuse_in_background_wallet(const char *action);
    // Keys kept on a hardware device other than a cold-signing one never
    // leave it: prints "command not supported by HW wallet" and returns true.
    bool refuse_on_hw_device();
    // The wallet password, asked and verified unless ask-password is
    // "never", and the secret keys decrypted while `unlocker` lives; false
    // when the password did not verify (the reason is printed).
    bool unlock_keys(boost::optional<larch::wipeable_string> &password,
                     std::unique_ptr<tools::wallet_keys_unlocker> &unlocker);

    // The secret keys in the clear for one step of a command, with the idle
    // thread held off. The wallet password is asked unless ask-password is
    // "never"; when it is asked and not verified, ok() is false (the reason is
    // printed) and the command should end.
    class scoped_wallet_unlock
    {
    public:
      explicit scoped_wallet_unlock(simple_wallet &shell);
      scoped_wallet_unlock(const scoped_wallet_unlock &) = delete;
      scoped_wallet_unlock &operator=(const scoped_wallet_unlock &) = delete;
      ~scoped_wallet_unlock();

      bool ok() const { return m_ok; }
      // The verified password; none when ask-password is "never".
      const boost::optional<larch::wipeable_string> &password() const { return m_password; }

    private:
      // Declaration order gives the release order: keys first, then the idle
      // thread, and the password copy is wiped last.
      boost::optional<larch::wipeable_string> m_password;
      idle_lock_scope m_idle;
      std::unique_ptr<tools::wallet_keys_unlocker> m_unlocker;
      bool m_ok;
    };

    bool set_option(const std::vector<std::string> &args);
    bool viewkey(const std::vector<std::string> &args);
    bool spendkey(const std::vector<std::string> &args);
    bool seed(const std::vector<std::string> &args);
    bool encrypted_seed(const std::vector<std::string> &args);
    bool print_seed(bool encrypted);
    bool seed_set_language(const std::vector<std::string> &args);
    bool set_tx_note(const std::vector<std::string> &args);
    bool get_tx_note(const std::vector<std::string> &args);
    bool set_description(const std::vector<std::string> &args);
    bool get_description(const std::vector<std::string> &args);

    // The setters of `set`: the option name first, the value second.
    bool set_always_confirm_transfers(const std::vector<std::string> &args);
    bool set_print_ring_members(const std::vector<std::string> &args);
    bool set_store_tx_info(const std::vector<std::string> &args);
    bool set_auto_refresh(const std::vector<std::string> &args);
    bool set_refresh_type(const std::vector<std::string> &args);
    bool set_default_priority(const std::vector<std::string> &args);
    bool set_ask_password(const std::vector<std::string> &args);
    bool set_unit(const std::vector<std::string> &args);
    bool set_max_reorg_depth(const std::vector<std::string> &args);
    bool set_min_output_count(const std::vector<std::string> &args);
    bool set_min_output_value(const std::vector<std::string> &args);
    bool set_merge_destinations(const std::vector<std::string> &args);
    bool set_confirm_backlog(const std::vector<std::string> &args);
    bool set_confirm_backlog_threshold(const std::vector<std::string> &args);
    bool set_confirm_export_overwrite(const std::vector<std::string> &args);
    bool set_refresh_from_block_height(const std::vector<std::string> &args);
    bool set_auto_low_priority(const std::vector<std::string> &args);
    bool set_segregate_pre_fork_outputs(const std::vector<std::string> &args);
    bool set_key_reuse_mitigation2(const std::vector<std::string> &args);
    bool set_subaddress_lookahead(const std::vector<std::string> &args);
    bool set_segregation_height(const std::vector<std::string> &args);
    bool set_ignore_fractional_outputs(const std::vector<std::string> &args);
    bool set_ignore_outputs_above(const std::vector<std::string> &args);
    bool set_ignore_outputs_below(const std::vector<std::string> &args);
    bool set_track_uses(const std::vector<std::string> &args);
    bool setup_background_sync(const std::vector<std::string> &args);
    bool set_show_wallet_name_when_locked(const std::vector<std::string> &args);
    bool set_inactivity_lock_timeout(const std::vector<std::string> &args);
    bool set_device_name(const std::vector<std::string> &args);
    bool set_export_format(const std::vector<std::string> &args);
    bool set_load_deprecated_formats(const std::vector<std::string> &args);
    bool set_persistent_rpc_client_id(const std::vector<std::string> &args);
    bool set_auto_mine_for_rpc_payment_threshold(const std::vector<std::string> &args);
    bool set_credits_target(const std::vector<std::string> &args);
    bool set_enable_multisig(const std::vector<std::string> &args);

    // ---- Accounts, addresses, balances, transfer listings, status (simplewallet_listings.cpp)

    // One row of the transfer listings and the transfer export.
    struct transfer_view
    {
      std::string type;
      boost::variant<uint64_t, std::string> block;
      uint64_t timestamp = 0;
      std::string direction;
      bool confirmed = false;
      uint64_t amount = 0;
      crypto::hash hash{};
      std::string payment_id;
      uint64_t fee = 0;
      std::vector<std::pair<std::string, uint64_t>> outputs;
      std::set<uint32_t> index;
      std::string note;
      std::string unlocked;
    };

    bool account(const std::vector<std::string> &args);
    bool print_address(const std::vector<std::string> &args);
    bool print_integrated_address(const std::vector<std::string> &args);
    bool address_book(const std::vector<std::string> &args);
    bool show_qr_code(const std::vector<std::string> &args);

    bool show_balance(const std::vector<std::string> &args = std::vector<std::string>());
    void print_balance(bool detail);
    void print_accounts();
    void print_accounts_with_tag(const std::string &tag);

    // Consumes the filter word, the "index=" list and the heights from the
    // front of args; false after printing why an argument did not parse.
    bool get_transfers(std::vector<std::string> &args, std::vector<transfer_view> &transfers);
    bool show_transfers(const std::vector<std::string> &args);
    static void print_transfer_lines(const std::vector<transfer_view> &rows);
    // The start that show_transfers and export_transfers share: the argument
    // count against its usage text, then, under the command guard, the rows
    // and the arguments get_transfers left, handed to `body`.
    bool on_transfer_rows(
        const std::vector<std::string> &args, std::size_t max_args, const char *usage,
        const std::function<void(const std::vector<std::string> &, const std::vector<transfer_view> &)> &body);

    // ---- Owned outputs and the CSV export of the history (simplewallet_outputs.cpp)

    // The usage texts as the command table holds them; a command's usage
    // error repeats its text.
    static const char *const usage_incoming_transfers;
    static const char *const usage_unspent_outputs;
    static const char *const usage_export_transfers;

    bool show_incoming_transfers(const std::vector<std::string> &args);
    bool unspent_outputs(const std::vector<std::string> &args);
    bool export_transfers(const std::vector<std::string> &args);
    // The CSV file of export_transfers from its rows; `args` are those
    // get_transfers left: the file name and the key option.
    void write_transfers_csv(const std::vector<std::string> &args, const std::vector<transfer_view> &rows);

    bool status(const std::vector<std::string> &args);
    bool wallet_info(const std::vector<std::string> &args);
    bool bc_height(const std::vector<std::string> &args);
    bool rescan_blockchain(const std::vector<std::string> &args);

    // ---- Transaction keys, payment, spend and reserve proofs, message signatures (simplewallet_proofs.cpp)

    bool get_tx_key(const std::vector<std::string> &args);
    bool set_tx_key(const std::vector<std::string> &args);
    bool check_tx_key(const std::vector<std::string> &args);
    bool get_tx_proof(const std::vector<std::string> &args);
    bool check_tx_proof(const std::vector<std::string> &args);
    bool get_spend_proof(const std::vector<std::string> &args);
    bool check_spend_proof(const std::vector<std::string> &args);
    bool get_reserve_proof(const std::vector<std::string> &args);
    bool check_reserve_proof(const std::vector<std::string> &args);
    bool sign(const std::vector<std::string> &args);
    bool verify(const std::vector<std::string> &args);

    // ---- After a transaction is built: error reports, relaying or saving, cold
    //      signing files, and the lookups of one transfer, payments and fees
    //      (simplewallet_transfer_report.cpp, simplewallet_cold_commands.cpp,
    //      simplewallet_lookups.cpp)

    void register_transfer_support_commands();
    static const char *const usage_sign_transfer;

    // Rethrows `e` and prints one message for its class; unless the daemon is
    // trusted, warns that the failure may be a node probing for our outputs.
    void handle_transfer_exception(const std::exception_ptr &e, bool trusted_daemon);
    // Relays the transactions, last built first, or writes each one's hex to
    // "raw_corvan_tx[_<n>]"; what was handled leaves the list.
    void relay_or_save(std::vector<tools::wallet2::pending_tx> &ptx_vector, bool do_not_relay);
    bool cold_sign_tx(const std::vector<tools::wallet2::pending_tx> &ptx_vector,
                      tools::wallet2::signed_tx_set &exported_txs,
                      std::vector<cryptonote::address_parse_info> &dsts_info,
                      const std::function<bool(const tools::wallet2::signed_tx_set &)> &accept_func);
    // False when the user declines to spend several very old outputs in one
    // transaction.
    bool confirm_very_old_outputs(const std::vector<tools::wallet2::pending_tx> &ptx_vector);

    // Shows what a set built elsewhere spends and where it sends it, and asks;
    // refuses a set whose claimed change does not add up.
    bool accept_loaded_tx(const std::function<size_t()> &get_num_txes,
                          const std::function<const tools::wallet2::tx_construction_data &(size_t)> &get_tx,
                          const std::string &extra_message);
    bool accept_loaded_tx(const tools::wallet2::unsigned_tx_set &txs);
    bool accept_loaded_tx(const tools::wallet2::signed_tx_set &txs);
    bool accept_loaded_tx(const tools::wallet2::multisig_tx_set &txs);
    // Looks up where every ring member of the built transactions was created
    // and writes the report (and any linkability warning) to `ostr`; false
    // when the daemon cannot confirm the rings, after saying why.
    bool review_ring_members(const std::vector<tools::wallet2::pending_tx> &ptx_vector, std::ostream &ostr,
                             bool verbose);

    bool sign_transfer(const std::vector<std::string> &args);
    bool submit_transfer(const std::vector<std::string> &args);
    bool show_transfer(const std::vector<std::string> &args);
    bool show_payments(const std::vector<std::string> &args);
    bool fee(const std::vector<std::string> &args);

    // ---- Transfers, the NFT commands, donations and sweeps (simplewallet_transfer.cpp,
    //      simplewallet_nft_commands.cpp, simplewallet_sweep.cpp)

    void register_spend_commands();
    static const char *const usage_transfer;
    static const char *const usage_donate;
    static const char *const usage_sweep_all;
    static const char *const usage_sweep_account;
    static const char *const usage_sweep_below;
    static const char *const usage_sweep_single;
    static const char *const donation_address;

    bool transfer(const std::vector<std::string> &args);
    // The body of every payment of chosen amounts: the arguments as the
    // transfer command takes them, whether the message store called, and the
    // Founder NFT to buy or the miner NFT to award with its winner and window.
    bool transfer_main(const std::vector<std::string> &args, bool called_by_mms, const std::string &founder_nft_id,
                       const std::string &miner_nft_id, const std::string &award_winner, uint64_t window_start,
                       uint64_t window_end);
    bool buy_founder_nft(const std::vector<std::string> &args);
    bool award_miner_nft(const std::vector<std::string> &args);
    bool donate(const std::vector<std::string> &args);
    bool sweep_all(const std::vector<std::string> &args);
    bool sweep_account(const std::vector<std::string> &args);
    bool sweep_below(const std::vector<std::string> &args);
    bool sweep_main(uint32_t account, uint64_t below, const std::vector<std::string> &args);
    bool sweep_single(const std::vector<std::string> &args);

    // What the transfer and the sweeps share. A leading priority taken off
    // `args`, adjusted to the pool, then the ring size.
    bool take_priority_and_ring_size(std::vector<std::string> &args, uint32_t &priority, uint64_t &ring_size);
    // A leading ring size taken off
    // `args` (else the fork's minimum), checked against the fork's bounds.
    bool take_ring_size(std::vector<std::string> &args, uint64_t &ring_size);
    // A leading "outputs=<N>" taken off `args`.
    bool take_output_count(std::vector<std::string> &args, uint64_t &outputs);
    bool add_payment_id_nonce(std::vector<uint8_t> &extra, const crypto::hash8 &payment_id);
    // The yes/no question before a spend: false at the end of input
    // (silently, marked for spend_refused_silently) or after a no
    // ("transaction cancelled.").
    bool confirm_spend(const std::string &prompt);
    bool confirm_old_outputs_or_cancel(const std::vector<tools::wallet2::pending_tx> &ptx_vector);
    // Per transaction its number and the address indices it spends from.
    static std::string spending_from_lines(const std::vector<tools::wallet2::pending_tx> &ptx_vector);
    // What the outputs a built transaction spends hold together.
    uint64_t selected_amount(const tools::wallet2::pending_tx &ptx) const;
    // Runs one step of a spend; a failure is reported in the user's terms,
    // anything else logged as `unknown_log` and reported as "unknown error".
    void run_spend_step(const std::function<void()> &step, const char *unknown_log);
    // What happens to built transactions once the user agreed: the message
    // store or a file for multisig, the cold-signing device, a file for a
    // watch-only wallet, else relayed (or saved as raw hex).
    void hand_over_spend(std::vector<tools::wallet2::pending_tx> &ptx_vector, bool called_by_mms,
                         bool multisig_must_be_enabled, std::vector<cryptonote::address_parse_info> &dsts_info);
    bool transfer_body(const std::vector<std::string> &args, bool called_by_mms, const std::string &founder_nft_id,
                       const std::string &miner_nft_id, const std::string &award_winner, uint64_t window_start,
                       uint64_t window_end);
    bool confirm_backlog_of(const std::vector<tools::wallet2::pending_tx> &ptx_vector);
    bool sign_miner_award(const std::string &nft_id, const std::string &winner, uint64_t window_start,
                          uint64_t window_end, std::string &award_field);
    void sweep_main_body(uint32_t account, uint64_t below, const std::vector<std::string> &args, const char *usage);
    void sweep_single_body(const std::vector<std::string> &args);
    // The sweep's address with its payment id in the extra; after a bad
    // address the usage, when one is given.
    bool take_sweep_destination(const std::string &text, const char *usage, cryptonote::address_parse_info &info,
                                std::vector<uint8_t> &extra);

  private:
    // Only this wallet's primary address may sign miner awards.
    std::string m_nft_rewards_address = tvk_nft::nft_rewards_wallet_address;

  public:
    // ---- Multisig transaction sets between the signers and to the network,
    //      and the sweep of unmixable outputs (simplewallet_multisig_tx.cpp)

    void register_multisig_tx_commands();
    // The refusals the multisig set commands share: the setting, a hardware
    // wallet, a wallet that is not a finished multisig one, and an argument
    // count other than one (`usage` printed). Sets the wallet's threshold.
    bool refuse_multisig_tx_command(const std::vector<std::string> &args, const char *usage, uint32_t &threshold);
    bool sign_multisig(const std::vector<std::string> &args);
    bool submit_multisig(const std::vector<std::string> &args);
    bool export_raw_multisig(const std::vector<std::string> &args);
    bool sweep_unmixable(const std::vector<std::string> &args);
    // With `called_by_mms` the one argument is the set's text itself, not a
    // file name; true when the set was signed and saved (or relayed).
    bool sign_multisig_main(const std::vector<std::string> &args, bool called_by_mms);
    bool submit_multisig_main(const std::vector<std::string> &args, bool called_by_mms);

    // ---- Key images and outputs between wallets, rings, spent marks, frozen outputs, scan_tx
    // (simplewallet_key_images.cpp, simplewallet_rings.cpp, simplewallet_marks.cpp)

    void register_exchange_commands();
    void register_ring_commands();
    void register_mark_commands();
    // Before an export replaces an existing file: never over a ".keys" file,
    // and with confirm-export-overwrite on only when the user says yes. Every
    // export calls it, whatever the setting.
    bool confirm_file_overwrite(const std::string &filename);
    // What both exports do after their refusals: the arguments, the
    // overwrite check, then `write` (file name, all flag) with the keys
    // unlocked, and its outcome printed.
    void export_to_file(const std::vector<std::string> &args, const char *usage, const char *written,
                        const char *error, const std::function<bool(const std::string &, bool)> &write);
    // One key-image sync with the wallet's cold device, its outcome printed.
    void run_hw_key_images_sync();
    bool export_key_images(const std::vector<std::string> &args);
    bool import_key_images(const std::vector<std::string> &args);
    bool export_outputs(const std::vector<std::string> &args);
    bool import_outputs(const std::vector<std::string> &args);
    bool hw_key_images_sync(const std::vector<std::string> &args);
    bool hw_reconnect(const std::vector<std::string> &args);
    bool rescan_spent(const std::vector<std::string> &args);
    bool scan_tx(const std::vector<std::string> &args);
    bool print_ring(const std::vector<std::string> &args);
    bool set_ring(const std::vector<std::string> &args);
    bool unset_ring(const std::vector<std::string> &args);
    bool save_known_rings(const std::vector<std::string> &args);
    bool mark_output_spent(const std::vector<std::string> &args);
    bool mark_output_unspent(const std::vector<std::string> &args);
    bool is_output_spent(const std::vector<std::string> &args);
    bool freeze(const std::vector<std::string> &args);
    bool thaw(const std::vector<std::string> &args);
    bool frozen(const std::vector<std::string> &args);
    bool freeze_thaw(const std::vector<std::string> &args, bool freeze);
    // The ring lines of a ring file, each reported when it does not store.
    void set_rings_from_file(const std::string &filename);

    // ---- Multisig set-up and info exchange (simplewallet_multisig.cpp)

    void register_multisig_commands();
    // The switch in front of every multisig command: unless the wallet's
    // "enable-multisig-experimental" option is on, prints the four warning
    // lines and returns true, and the command ends (a handler returning false).
    bool refuse_disabled_multisig();
    // The switch, then a wallet whose keys live on any device: true after
    // printing why. Every multisig body starts with it.
    bool refuse_multisig_unavailable();
    // A multisig handler's frame: the switch refuses with false, which the
    // console reports as an unknown command; past it the command always
    // ends with true, whatever its body reported.
    bool run_behind_multisig_switch(const std::function<void()> &body);
    bool prepare_multisig(const std::vector<std::string> &args);
    bool make_multisig(const std::vector<std::string> &args);
    bool exchange_multisig_keys(const std::vector<std::string> &args);
    bool export_multisig_info(const std::vector<std::string> &args);
    bool import_multisig_info(const std::vector<std::string> &args);
    // The bodies, also the messaging system's steps: with `called_by_mms`
    // what they make goes to the message store too, and the import takes the
    // exports' contents instead of file names. True when the step succeeded.
    bool prepare_multisig_main(const std::vector<std::string> &args, bool called_by_mms);
    bool make_multisig_main(const std::vector<std::string> &args, bool called_by_mms);
    bool exchange_multisig_keys_main(const std::vector<std::string> &messages, bool force_update,
                                     bool called_by_mms);
    bool export_multisig_main(const std::vector<std::string> &args, bool called_by_mms);
    bool import_multisig_main(const std::vector<std::string> &args, bool called_by_mms);

    // ---- The messaging system's command and its subcommands (simplewallet_mms.cpp)

    void register_mms_commands();
    // The usage of the "mms" row, repeated when a subcommand fails.
    static const char *const usage_mms;
    // False only while multisig is off; every subcommand ends with true.
    bool mms(const std::vector<std::string> &args);
    void mms_init(const std::vector<std::string> &args);
    void mms_info(const std::vector<std::string> &args);
    void mms_signer(const std::vector<std::string> &args);
    void mms_list(const std::vector<std::string> &args);
    void mms_next(const std::vector<std::string> &args);
    void mms_sync(const std::vector<std::string> &args);
    void mms_transfer(const std::vector<std::string> &args);
    void mms_delete(const std::vector<std::string> &args);
    void mms_send(const std::vector<std::string> &args);
    void mms_receive(const std::vector<std::string> &args);
    void mms_export(const std::vector<std::string> &args);
    void mms_note(const std::vector<std::string> &args);
    void mms_show(const std::vector<std::string> &args);
    void mms_set(const std::vector<std::string> &args);
    void mms_send_signer_config(const std::vector<std::string> &args);
    void mms_start_auto_config(const std::vector<std::string> &args);
    void mms_config_checksum(const std::vector<std::string> &args);
    void mms_stop_auto_config(const std::vector<std::string> &args);
    void mms_auto_config(const std::vector<std::string> &args);
    // A console id as a stored message, copied; false after "Invalid message id".
    bool parse_message_id(const std::string &text, mms::message &m);
    void print_signer_table(const std::vector<mms::authorized_signer> &signers);
    void queue_signer_config_messages();
    bool confirm_auto_config_risks();
    void print_message_table(const std::vector<mms::message> &messages);
    // Shows one message in full; a note shown counts as read.
    void print_message_details(const mms::message &m);
    // Lists what is ready to send and sends it, with consent unless
    // auto-send is on. Callers hold the command guard.
    void offer_to_send_ready_messages();
    bool choose_processing_action(const std::vector<mms::next_action> &actions, uint32_t &choice);
    // The idle thread's message slot: polls while auto-refresh is on and the
    // store is active. Always true.
    bool check_mms();
    // Announces what arrived; every failure is dropped, the next poll retries.
    void poll_mms_messages();

    // ---- Interactive loop, idle thread, refresh, lock, wallet callbacks (simplewallet_loop.cpp)

    // How refresh_main resets the wallet's scan state before it refreshes.
    enum ResetType
    {
      ResetNone = 0,
      ResetSoft = 1,
      ResetHard = 2,
      ResetSoftKeepKI = 3,
    };

    // Interactive use: first refresh, idle thread, then the console loop.
    bool run();
    std::string get_prompt() const;
    void idle_thread_loop();
    // One check window of the idle thread: the due slots in their fixed order,
    // `wall_clock_us` giving the time each slot is judged and stamped by.
    void run_due_checks(const std::function<uint64_t()> &wall_clock_us);
    // A periodic slot with its check and the rule of its next interval:
    // base_us plus a uniform draw from 0 to spread_us.
    struct idle_slot
    {
      periodic_check *check;
      uint64_t base_us;
      uint64_t spread_us;
      std::function<bool()> run;
    };
    static void run_due_slots(const std::vector<idle_slot> &slots, const std::function<uint64_t()> &wall_clock_us);
    bool check_refresh();
    bool check_inactivity();
    // Shows the lock screen until the password verifies, when m_locked is set.
    void check_for_inactivity_lock(bool user);

    bool refresh_main(uint64_t start_height, ResetType reset, bool is_init = false);
    void on_refresh_finished(uint64_t start_height, uint64_t fetched_blocks, bool is_init, bool received_money);

    bool refresh(const std::vector<std::string> &args);
    bool save(const std::vector<std::string> &args);
    bool show_restore_height(const std::vector<std::string> &args);
    bool lock(const std::vector<std::string> &args);

    // Wallet callbacks: progress and money lines, password and device prompts.
    void on_new_block(uint64_t height, const cryptonote::block &block) override;
    void on_money_received(uint64_t height, const crypto::hash &txid, const cryptonote::transaction &tx,
                           uint64_t amount, uint64_t burnt, const cryptonote::subaddress_index &subaddr_index,
                           bool is_change, uint64_t unlock_time) override;
    void on_unconfirmed_money_received(uint64_t height, const crypto::hash &txid, const cryptonote::transaction &tx,
                                       uint64_t amount, const cryptonote::subaddress_index &subaddr_index) override;
    void on_money_spent(uint64_t height, const crypto::hash &txid, const cryptonote::transaction &in_tx,
                        uint64_t amount, const cryptonote::transaction &spend_tx,
                        const cryptonote::subaddress_index &subaddr_index) override;
    void on_skip_transaction(uint64_t height, const crypto::hash &txid, const cryptonote::transaction &tx) override;
    boost::optional<larch::wipeable_string> on_get_password(const char *reason) override;
    void on_device_button_request(uint64_t code) override;
    boost::optional<larch::wipeable_string> on_device_pin_request() override;
    boost::optional<larch::wipeable_string> on_device_passphrase_request(bool &on_device) override;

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
    bool m_spend_refused_silently;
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

  // A console number as the shell reads one: an optional sign, decimal digits,
  // at most 2^32-1; "-" negates modulo 2^32. True when it read and lies in
  // [lower, upper]; `number` is set whenever it read.
  bool parse_number_in_range(const std::string &text, uint32_t &number, uint32_t lower, uint32_t upper);

  // Console helpers shared by the shell's commands.
  tools::scoped_message_writer message_writer(int color = larch::console_color_default, bool bright = false);
  std::string input_line(const std::string &prompt, bool yesno = false);
  // Whether the last input_line met the end of standard input.
  bool input_at_end();
  std::string interpret_rpc_response(bool received, const std::string &status);
  std::string get_human_readable_timespan(uint64_t seconds);
  std::string join_priority_strings(const char *separator);
  std::string format_subaddress_indices(const std::set<uint32_t> &indices);
  // A transaction's secret key and then each additional key, as lower-case
  // hex back to back. The text proves payments as the keys do: its pages are
  // kept out of swap from before its first digit until it is wiped.
  class tx_keys_text
  {
  public:
    tx_keys_text(const crypto::secret_key &tx_key, const std::vector<crypto::secret_key> &additional_tx_keys);
    ~tx_keys_text();
    tx_keys_text(const tx_keys_text &) = delete;
    tx_keys_text &operator=(const tx_keys_text &) = delete;

    const char *data() const noexcept { return m_text.data(); }
    std::size_t size() const noexcept { return m_text.size(); }

  private:
    // Sized once, before the lock is taken: the buffer never moves.
    larch::wipeable_string m_text;
    larch::mlocker m_lock;
  };

  // The file export_transfers writes, created or truncated; null when it
  // cannot be opened. With the keys column it is the owner's alone and
  // unbuffered.
  std::FILE *open_transfers_csv(const std::string &path, bool with_keys);

  // The text histogram of unspent_outputs: the heights in 50 bins of equal
  // width from the lowest to the highest, and the stars of each bin on a
  // scale of at most 10 rows.
  struct height_histogram
  {
    static constexpr std::size_t bins = 50;
    static constexpr uint64_t rows = 10;

    double bin_size = 0;
    std::vector<uint64_t> counts;
    uint64_t largest = 0; // the largest bin count
    std::vector<uint64_t> stars;
  };
  height_histogram make_height_histogram(const std::vector<uint64_t> &heights);
  std::string confirm_openalias_address(const std::string &url, const std::vector<std::string> &addresses,
                                        bool dnssec_valid);
  void print_startup_message(const std::string &text, bool emphasis);

  // An "index=<N1>[,<N2>,...]" argument as a set of subaddress indices; false
  // without a message when the argument has no such prefix, false after
  // printing the bad index otherwise. The set is empty after any failure.
  bool parse_subaddress_index_list(const std::string &arg, std::set<uint32_t> &indices);
  // A leading "index=" argument taken off `args` into `indices`; false after
  // printing a bad list. Without such an argument true, `args` unchanged.
  bool take_subaddress_index_list(std::vector<std::string> &args, std::set<uint32_t> &indices);

  // How the listings and show_transfer print a payment id: 16 digits when the
  // rest is zero, else all 64.
  std::string listed_payment_id(const crypto::hash &payment_id);
  // What the listings and show_transfer give as a sent transfer's amount:
  // what left the wallet less the change, 0 when the change is the larger.
  uint64_t listed_amount_out(uint64_t amount_out, uint64_t change);
  // A destination of an outgoing transfer as the user entered it, else as an
  // integrated address with the transfer's short id, else as its address.
  std::string destination_text(const tools::wallet2 &w, const cryptonote::tx_destination_entry &d,
                               const crypto::hash &payment_id);
}
