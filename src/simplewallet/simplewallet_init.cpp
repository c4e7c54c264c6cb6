// Start-up of the shell: reading the wallet options, opening an existing
// wallet, the password prompts, and closing the wallet at the end.
#include "simplewallet/simplewallet.h"

#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/dns_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "simplewallet/shell_log_categories.h"
#include "simplewallet/simplewallet_text.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace po = boost::program_options;

namespace cryptonote
{
  namespace
  {
    // The options are read by name: their descriptors belong to the unit that
    // registers them, and a map without an option reads as its default.
    const po::variable_value *find_option(const po::variables_map &vm, const char *name)
    {
      // A missing option and one registered without a value both come back as null, so the helpers
      // below need one test before they call as<T>().
      const auto it = vm.find(name);
      return it == vm.end() || it->second.empty() ? nullptr : &it->second;
    }

    std::string text_option(const po::variables_map &vm, const char *name)
    {
      // The as<T>() calls in these helpers throw when the option was registered with another type,
      // so each name must go through the helper that matches its registration.
      const po::variable_value *v = find_option(vm, name);
      return v ? v->as<std::string>() : std::string();
    }

    bool switch_option(const po::variables_map &vm, const char *name)
    {
      const po::variable_value *v = find_option(vm, name);
      return v && v->as<bool>();
    }

    uint64_t number_option(const po::variables_map &vm, const char *name)
    {
      // An option that was not given and one given as 0 read the same here. A caller that must
      // tell them apart has to ask option_defaulted.
      const po::variable_value *v = find_option(vm, name);
      return v ? v->as<uint64_t>() : 0;
    }

    bool option_defaulted(const po::variables_map &vm, const char *name)
    {
      // A missing option counts as defaulted, so a false result means the user supplied a value
      // and the typed helpers will find one.
      const po::variable_value *v = find_option(vm, name);
      return !v || v->defaulted();
    }

    bool has_command_words(const po::variables_map &vm)
    {
      const po::variable_value *v = find_option(vm, "command");
      return v && !v->as<std::vector<std::string>>().empty();
    }

    // The text of a secret option is overwritten once the shell holds its own
    // wiped copy; the map is the caller's and outlives init.
    void wipe_option_text(const po::variables_map &vm, const char *name)
    {
      const po::variable_value *v = find_option(vm, name);
      if (!v)
        return;
      // The reference from as<T>() points at the string stored inside the map, so the overwrite
      // reaches the map's own text and not a copy. The string keeps its length, so the option does
      // not read as absent afterwards.
      std::string &text = const_cast<std::string &>(v->as<std::string>());
      if (!text.empty())
        memwipe(&text[0], text.size());
    }

    std::string multisig_open_prefix(uint32_t threshold, uint32_t total, bool ready)
    {
      // The placeholders are filled from left to right and by position alone, so a translation has
      // to keep the order threshold, total, suffix. For 2, 3 and not ready, the first "%u" at
      // index 7 becomes "2", the search resumes at 8 and finds the next at 9, and the result is
      // "Opened 2/3 multisig wallet (not yet finalized)". When ready is true the "%s" is replaced
      // with nothing.
      std::string text = simple_wallet::tr("Opened %u/%u multisig wallet%s");
      const std::string values[] = {std::to_string(threshold), std::to_string(total),
                                    ready ? std::string() : std::string(" (not yet finalized)")};
      std::size_t from = 0;
      for (const std::string &value : values)
      {
        // A text with fewer placeholders than values ends the loop early and drops the rest. A
        // lone "%" as the last character also ends it, since two characters are replaced each
        // time.
        const std::size_t at = text.find('%', from);
        if (at == std::string::npos || at + 1 >= text.size())
          break;
        text.replace(at, 2, value);
        // The search goes on behind the inserted value, so a "%" inside a value could not be taken
        // for a placeholder.
        from = at + value.size();
      }
      return text;
    }

    // A name looked up for an address is confirmed by the user unless the
    // caller brought its own confirmation: an answer DNSSEC did not cover may
    // have been forged on the way.
    void install_openalias_resolver()
    {
      // The resolver is installed for the whole cryptonote library, not for one wallet, which is
      // why init does it once before any address can be looked up.
      cryptonote::set_openalias_resolver(
          [](const std::string &name, bool &dnssec_valid, const cryptonote::openalias_confirm_callback &confirm) {
            // Both arms of the conditional need one type, hence the explicit confirm_callback
            // around the shell's own function. dnssec_valid is passed through for the caller to
            // read after the lookup.
            return tools::dns_utils::get_account_address_as_str_from_url(
                name, dnssec_valid, confirm ? confirm : tools::dns_utils::confirm_callback(confirm_openalias_address));
          });
    }
  }

  void simple_wallet::register_wallet_file_commands()
  {
    set_command("save_watch_only", &simple_wallet::save_watch_only, "Save a watch-only keys file.", "");
    set_command("password", &simple_wallet::password, "Change the wallet's password.", "");
  }

  // ---- Options

  bool simple_wallet::read_wallet_options(const po::variables_map &vm)
  {
    // An empty string in these members means the option was not given. init relies on that when it
    // counts the wallet choices, and m_restoring is derived from the same test.
    m_wallet_file = text_option(vm, "wallet-file");
    m_generate_new = text_option(vm, "generate-new-wallet");
    m_generate_from_device = text_option(vm, "generate-from-device");
    m_generate_from_view_key = text_option(vm, "generate-from-view-key");
    m_generate_from_spend_key = text_option(vm, "generate-from-spend-key");
    m_generate_from_keys = text_option(vm, "generate-from-keys");
    m_generate_from_multisig_keys = text_option(vm, "generate-from-multisig-keys");
    m_generate_from_json = text_option(vm, "generate-from-json");
    m_mnemonic_language = text_option(vm, "mnemonic-language");
    // Wiped first, so that a run without the seed option leaves no words from an earlier one in
    // the member.
    m_electrum_seed.wipe();
    if (const po::variable_value *seed = find_option(vm, "electrum-seed"))
      m_electrum_seed = larch::wipeable_string(seed->as<std::string>());
    // This has to follow the copy into m_electrum_seed; the other way round the member would
    // receive the overwritten text.
    wipe_option_text(vm, "electrum-seed");
    // Two option names switch on the same restore, and either one is enough.
    m_restore_deterministic_wallet =
        switch_option(vm, "restore-deterministic-wallet") || switch_option(vm, "restore-from-seed");
    m_restore_multisig_wallet = switch_option(vm, "restore-multisig-wallet");
    m_non_deterministic = switch_option(vm, "non-deterministic");
    m_restore_height = number_option(vm, "restore-height");
    m_restore_date = text_option(vm, "restore-date");
    m_do_not_relay = switch_option(vm, "do-not-relay");
    m_subaddress_lookahead = text_option(vm, "subaddress-lookahead");
    m_use_english_language_names = switch_option(vm, "use-english-language-names");
    // True for every way of making a wallet from existing material, but not for
    // --generate-new-wallet alone. init sends a restoring run to create_new_wallet even when
    // m_generate_new is empty, so a new source of keys has to be added here as well as to the
    // choices in init.
    m_restoring = !m_generate_from_view_key.empty() || !m_generate_from_spend_key.empty() ||
                  !m_generate_from_keys.empty() || !m_generate_from_multisig_keys.empty() ||
                  !m_generate_from_json.empty() || !m_generate_from_device.empty() ||
                  m_restore_deterministic_wallet || m_restore_multisig_wallet;

    // The date is only checked for form here, so that a bad one stops the start before any wallet
    // is touched. The parsed parts are dropped and m_restore_date keeps the text.
    if (!option_defaulted(vm, "restore-date"))
    {
      uint16_t year;
      uint8_t month, day;
      if (!parse_restore_date(m_restore_date, year, month, day))
        return false;
    }

    return true;
  }

  // ---- Initialisation

  bool simple_wallet::init(const po::variables_map &vm)
  {
    // The seed is needed only while init runs. The guard holds a reference to the member and wipes
    // it on each return and on an exception; it stands before read_wallet_options so that it
    // already covers the moment the seed is filled in.
    struct seed_wiper
    {
      larch::wipeable_string &seed;
      ~seed_wiper() { seed.wipe(); }
    } wipe_seed_on_exit{m_electrum_seed};

    install_openalias_resolver();

    if (tools::wallet2::has_testnet_option(vm) && tools::wallet2::has_stagenet_option(vm))
    {
      tools::fail_msg_writer() << tr("Can't specify more than one of --testnet and --stagenet");
      return false;
    }

    if (!read_wallet_options(vm))
      return false;

    // Pointers to the members that read_wallet_options has just filled. Each names a wallet or a
    // source file, and at most one may be set.
    const std::string *const wallet_choices[] = {&m_wallet_file,
                                                 &m_generate_new,
                                                 &m_generate_from_device,
                                                 &m_generate_from_view_key,
                                                 &m_generate_from_spend_key,
                                                 &m_generate_from_keys,
                                                 &m_generate_from_multisig_keys,
                                                 &m_generate_from_json};
    // Each non-empty choice adds 1: --wallet-file together with --generate-from-json gives 2 and
    // is refused, while the restore switches carry no name and do not count.
    unsigned given = 0;
    for (const std::string *choice : wallet_choices)
      given += !choice->empty();
    if (given > 1)
    {
      tools::fail_msg_writer() << tr(
          "can't specify more than one of --generate-new-wallet=\"wallet_name\", --wallet-file=\"wallet_name\", "
          "--generate-from-view-key=\"wallet_name\", --generate-from-spend-key=\"wallet_name\", "
          "--generate-from-keys=\"wallet_name\", --generate-from-multisig-keys=\"wallet_name\", "
          "--generate-from-json=\"jsonfilename\" and --generate-from-device=\"wallet_name\"");
      return false;
    }
    // With no name on the command line the user is asked. This has to come before the branch
    // between opening and creating, which reads m_generate_new and m_restoring again.
    if (given == 0 && !ask_wallet_create_if_needed())
      return false;

    bool enable_multisig = false;
    if (m_restore_multisig_wallet)
    {
      tools::fail_msg_writer() << tr("Multisig is disabled.");
      tools::fail_msg_writer() << tr(
          "Multisig is an experimental feature and may have bugs. Things that could go wrong include: funds sent to "
          "a multisig wallet can't be spent at all, can only be spent with the participation of a malicious group "
          "member, or can be stolen by a malicious group member.");
      const std::string answer = input_line("Do you want to continue restoring a multisig wallet?", true);
      // The end of the input is tested apart from the answer, so a closed console cancels the
      // restore like any answer other than yes.
      if (input_at_end() || !command_line::is_yes(answer))
      {
        message_writer() << tr("You have canceled restoring a multisig wallet.");
        return false;
      }
      enable_multisig = true;
    }

    larch::wipeable_string password;
    bool welcome = false;
    // Opening is the path for a run that neither generates nor restores. A --wallet-file given
    // with --restore-deterministic-wallet sets m_restoring and so takes the creating path.
    if (m_generate_new.empty() && !m_restoring)
    {
      if (!m_subaddress_lookahead.empty())
      {
        tools::fail_msg_writer() << tr("can't specify --subaddress-lookahead and --wallet-file at the same time");
        return false;
      }
      boost::optional<larch::wipeable_string> opened = open_wallet(vm);
      if (!opened)
      {
        MERROR("failed to open account");
        return false;
      }
      // Both branches leave the wallet's password here for check_background_mining further down.
      password = *opened;
    }
    else
    {
      boost::optional<larch::wipeable_string> created = create_new_wallet(vm, enable_multisig, welcome);
      if (!created)
        return false;
      password = *created;
    }

    // Everything below uses m_wallet without testing it again.
    if (!m_wallet)
    {
      tools::fail_msg_writer() << tr("wallet is null");
      return false;
    }

    // The decoding has to fill the 32-byte key exactly, so the text must be 64 hex digits. A bad
    // key ends the start instead of going on without one.
    if (!option_defaulted(vm, "rpc-client-secret-key"))
    {
      const std::string text = text_option(vm, "rpc-client-secret-key");
      crypto::secret_key key;
      if (!larch::from_hex::to_buffer(larch::as_mut_byte_span(key), larch::strspan<char>(text)))
      {
        tools::fail_msg_writer() << tr("RPC client secret key should be 32 byte in hex format");
        return false;
      }
      m_wallet->set_rpc_client_secret_key(key);
      // The local key is overwritten as soon as the wallet has been given it, so it does not
      // linger on the stack.
      memwipe(&key, sizeof(key));
    }

    if (!m_wallet->is_trusted_daemon())
    {
      message_writer(larch::console_color_red, true)
          << format_one(tr("Warning: using an untrusted daemon at %s"), m_wallet->get_daemon_address());
      message_writer(larch::console_color_red, true)
          << tr("Using a third party daemon can be detrimental to your security and privacy");
      bool ssl = false;
      // The ssl flag says something only after a successful connection, so the warning is left out
      // when the daemon does not answer.
      if (m_wallet->check_connection(nullptr, &ssl, 200000) && !ssl)
        message_writer(larch::console_color_red, true)
            << tr("Using your own without SSL exposes your RPC traffic to monitoring");
      message_writer(larch::console_color_red, true)
          << tr("You are strongly encouraged to connect to the TessaldoVarnick network using your own daemon");
      message_writer(larch::console_color_red, true)
          << tr("If you or someone you trust are operating this daemon, you can use --trusted-daemon");

      if (!m_wallet->is_offline())
      {
        cryptonote::COMMAND_RPC_GET_INFO::request req;
        cryptonote::COMMAND_RPC_GET_INFO::response res;
        bool received;
        {
          // The lock covers just the call that uses the wallet's HTTP client, and is released
          // before the reply is examined and printed.
          const std::lock_guard<std::recursive_mutex> lock(m_wallet->daemon_rpc_mutex());
          received = larch::net_utils::invoke_http_json("/get_info", req, res, m_wallet->http_client(),
                                                        std::chrono::milliseconds(15000), "POST",
                                                        shell_conversion_log_category);
        }
        // An empty text from interpret_rpc_response stands for a good reply. A daemon that has
        // used a bootstrap daemon earlier is reported as well as one that has an address for it
        // configured now; a failed request prints nothing, as this is only advice.
        if (received && interpret_rpc_response(received, res.status).empty() &&
            (res.was_bootstrap_ever_used || !res.bootstrap_daemon_address.empty()))
          message_writer(larch::console_color_red, true)
              << tr("Moreover, a daemon is also less secure when running in bootstrap mode");
      }
    }

    // Not fatal: the wallet stays usable and the start goes on.
    if (m_wallet->get_ring_database().empty())
      tools::fail_msg_writer() << tr("Failed to initialize ring database: privacy enhancing features will be inactive");

    // open_wallet has set this already before loading; here it also covers a wallet that came from
    // create_new_wallet.
    m_wallet->callback(this);

    // A run that carries its command on the command line skips this step, which is meant for an
    // interactive session.
    if (!has_command_words(vm))
      check_background_mining(password);

    if (welcome)
      message_writer(larch::console_color_yellow, true)
          << tr("If you are new to TessaldoVarnick, type \"welcome\" for a brief overview.");

    // Set as the last step, so the time spent on prompts and loading does not count as inactivity.
    m_last_activity_time.store(std::time(nullptr));
    return true;
  }

  // ---- Opening

  boost::optional<larch::wipeable_string> simple_wallet::open_wallet(const po::variables_map &vm)
  {
    if (!tools::wallet2::wallet_valid_path_format(m_wallet_file))
    {
      tools::fail_msg_writer() << tr("wallet file path not valid: ") << m_wallet_file;
      return boost::none;
    }

    bool keys_file_exists = false, wallet_file_exists = false;
    // Only the keys file is required to go on. A missing cache file is no reason to refuse here.
    tools::wallet2::wallet_exists(m_wallet_file, keys_file_exists, wallet_file_exists);
    if (!keys_file_exists)
    {
      tools::fail_msg_writer() << tr("Key file not found. Failed to open wallet");
      return boost::none;
    }

    larch::wipeable_string password;
    try
    {
      auto made = tools::wallet2::make_from_file(vm, false, "", &simple_wallet::prompt_for_password);
      m_wallet = std::move(made.first);
      if (!m_wallet)
        return boost::none;
      password = made.second.password();
      // Set before load, so that the shell is already the listener for whatever the wallet reports
      // while it loads.
      m_wallet->callback(this);
      m_wallet->load(m_wallet_file, password);

      std::string prefix;
      bool ready = false;
      uint32_t threshold = 0, total = 0;
      // The tests run in order and the first match names the wallet, so a watch-only wallet is
      // announced as that whatever else it is. The multisig call also fills ready, threshold and
      // total for the text.
      if (m_wallet->watch_only())
        prefix = tr("Opened watch-only wallet");
      else if (m_wallet->multisig(&ready, &threshold, &total))
        prefix = multisig_open_prefix(threshold, total, ready);
      else if (m_wallet->is_background_wallet())
        prefix = tr("Opened background wallet");
      else
        prefix = tr("Opened wallet");
      message_writer(larch::console_color_white, true)
          << prefix << ": " << m_wallet->get_account().get_public_address_str(m_wallet->nettype());

      hw::device &device = m_wallet->get_account().get_device();
      if (static_cast<bool>(device))
        message_writer(larch::console_color_white, true) << "Wallet is on device: " << device.get_name();

      if (m_wallet->is_deprecated())
      {
        // Keeps the idle thread away from the wallet for the whole upgrade, including the prompts
        // and both rewrites below.
        idle_lock_scope scope(*this);
        // The password just used for opening unlocks the keys by default. It is asked for again
        // only when the wallet's setting is something other than never to ask.
        larch::wipeable_string unlock_password = password;
        if (m_wallet->ask_password() != tools::wallet2::AskPasswordNever)
        {
          boost::optional<larch::wipeable_string> verified = get_and_verify_password();
          if (!verified)
            return boost::none;
          unlock_password = *verified;
        }
        const boost::optional<tools::password_container> unlock_with{tools::password_container(unlock_password)};
        // The inner block ends the unlocking right after the question, so the keys are not left
        // unlocked while the user picks a language.
        bool deterministic;
        {
          tools::wallet_keys_unlocker unlocker(*m_wallet, unlock_with);
          deterministic = m_wallet->is_deterministic();
        }
        if (deterministic)
        {
          message_writer(larch::console_color_green, false)
              << "\n"
              << tr("You had been using a deprecated version of the wallet. Please proceed to upgrade your wallet.\n");
          // Without a language the opening is given up before the rewrite, so the file on disk
          // keeps its old format. The order after this matters too: the language is set, then
          // saved by the rewrite, and only then are the words shown.
          const std::string language = choose_seed_language();
          if (language.empty())
            return boost::none;
          m_wallet->set_seed_language(language);
          m_wallet->rewrite(m_wallet_file, password);
          // The words are made from the spend key, which the wallet keeps
          // encrypted between actions: read on the locked key, the wallet
          // would call itself not deterministic and show no words.
          larch::wipeable_string seed;
          {
            tools::wallet_keys_unlocker unlocker(*m_wallet, unlock_with);
            m_wallet->get_seed(seed, larch::wipeable_string());
          }
          display_seed_words(seed);
        }
        else
        {
          // A wallet that is not deterministic has no seed words to choose a language for or to
          // show, so the rewrite alone completes the upgrade.
          message_writer(larch::console_color_green, false)
              << "\n"
              << tr("You had been using a deprecated version of the wallet. Your wallet file format is being "
                    "upgraded now.\n");
          m_wallet->rewrite(m_wallet_file, password);
        }
      }
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("failed to load wallet: ") << e.what();
      // Only a wallet that had its files to itself when it failed may have
      // its cache removed: a lock another program holds means the wallet is
      // open there, its files are sound, and removing the cache would lose
      // its labels, notes and transaction keys. The error says so already.
      if (m_wallet && m_wallet->is_keys_file_locked())
      {
        // Only a right password makes the cache worth deleting: after a
        // mistyped one the hint would cost the user a rescan for nothing.
        bool password_is_right = false;
        // The check runs on a wallet whose load has just failed and may throw itself. That counts
        // as a wrong password, so the hint is withheld.
        try
        {
          password_is_right = m_wallet->verify_password(password);
        }
        catch (...)
        {
        }
        if (password_is_right)
          tools::fail_msg_writer() << format_one(tr("You may want to remove the file \"%s\" and try again"),
                                                 m_wallet_file);
      }
      return boost::none;
    }

    tools::success_msg_writer(false) << "**********************************************************************\n"
                                     << tr("Use the \"help\" command to see a simplified list of available commands.\n")
                                     << tr("Use \"help all\" to see the list of all available commands.\n")
                                     << tr("Use \"help <command>\" to see a command's documentation.\n")
                                     << "**********************************************************************";
    return password;
  }

  // ---- Passwords

  boost::optional<tools::password_container> simple_wallet::prompt_for_password(const char *prompt, bool verify)
  {
    // With verify set, the text must be typed twice and match, which is wanted for new passwords
    // and not for existing ones. The failure is reported here, and callers get none.
    boost::optional<tools::password_container> entered = tools::password_container::prompt(verify, prompt);
    if (!entered)
      tools::fail_msg_writer() << tr("failed to read password");
    return entered;
  }

  larch::wipeable_string simple_wallet::input_secure_line(const std::string &prompt)
  {
    boost::optional<tools::password_container> entered = tools::password_container::prompt(false, prompt.c_str(), false);
    if (!entered)
    {
      MERROR("Failed to read secure line");
      // A failed read gives the same empty string as a blank line, so a caller treats both as no
      // input.
      return larch::wipeable_string();
    }
    larch::wipeable_string line = entered->password();
    line.trim();
    return line;
  }

  boost::optional<larch::wipeable_string> simple_wallet::get_and_verify_password() const
  {
    // With no wallet file named, the prompt is worded for a new password and verify is on;
    // otherwise the existing password is asked for once.
    const bool verify = m_wallet_file.empty();
    // A background wallet with a custom password is protected by that one and not by the main
    // wallet's, so the prompt has to name the right one.
    const bool background_password = m_wallet && m_wallet->is_background_wallet() &&
                                     m_wallet->background_sync_type() == tools::wallet2::BackgroundSyncCustomPassword;
    const char *prompt;
    if (background_password)
      prompt = verify ? tr("Enter a custom password for the background sync cache")
                      : tr("Background sync cache password");
    else
      prompt = verify ? tr("Enter a new password for the wallet") : tr("Wallet password");

    boost::optional<tools::password_container> entered = prompt_for_password(prompt, verify);
    if (!entered)
      return boost::none;
    // A missing wallet gives the same answer as a wrong password: callers get a password only
    // after the open wallet has accepted it.
    if (!m_wallet || !m_wallet->verify_password(entered->password()))
    {
      tools::fail_msg_writer() << tr("invalid password");
      return boost::none;
    }
    return entered->password();
  }

  bool simple_wallet::password(const std::vector<std::string> &)
  {
    const boost::optional<larch::wipeable_string> original = get_and_verify_password();
    if (!original)
    {
      tools::fail_msg_writer() << tr("Your original password was incorrect.");
      return true;
    }
    // Asked for only after the current password has been accepted. Backing out here leaves the
    // wallet as it was.
    const boost::optional<tools::password_container> replacement =
        prompt_for_password(tr("Enter a new password for the wallet"), true);
    if (!replacement)
      return true;
    // The idle lock is taken after both prompts, so a refresh is not held up while the user types,
    // and its scope releases it if the change throws.
    try
    {
      // The new password also stores the cache, whose records the idle
      // thread's refresh is writing.
      idle_lock_scope scope(*this);
      m_wallet->change_password(m_wallet->get_wallet_file(), *original, replacement->password());
    }
    catch (const tools::error::wallet_error_base<std::logic_error> &e)
    {
      // Only this family of wallet errors is reported here; an exception of another type passes on
      // to the caller.
      tools::fail_msg_writer() << tr("Error with wallet rewrite: ") << e.what();
    }
    return true;
  }

  bool simple_wallet::save_watch_only(const std::vector<std::string> &)
  {
    // Checked before the prompt, so a multisig user is not asked for a password that could not be
    // used.
    if (m_wallet->multisig())
    {
      tools::fail_msg_writer() << tr("wallet is multisig and cannot save a watch-only version");
      return true;
    }
    const boost::optional<tools::password_container> pwd =
        prompt_for_password(tr("Password for new watch-only wallet"), true);
    if (!pwd)
    {
      tools::fail_msg_writer() << tr("failed to read wallet password");
      return true;
    }
    try
    {
      // Filled in by the write with the name of the keys file it made, which is what the user is
      // told.
      std::string new_keys_file_name;
      m_wallet->write_watch_only_wallet(m_wallet_file, pwd->password(), new_keys_file_name);
      tools::success_msg_writer(false) << tr("Watch only wallet saved as: ") << new_keys_file_name;
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to save watch only wallet: ") << e.what();
    }
    return true;
  }

  // ---- Shut-down

  void simple_wallet::interrupt()
  {
    // During a manual refresh an interrupt ends only the refresh and the shell stays open; at
    // other times it stops the shell itself.
    if (m_in_manual_refresh.load(std::memory_order_relaxed))
    {
      if (m_wallet)
        m_wallet->stop();
    }
    else
    {
      stop();
    }
  }

  bool simple_wallet::deinit()
  {
    if (!m_wallet)
      return true;
    return close_wallet();
  }

  bool simple_wallet::close_wallet()
  {
    // Entered only while the idle thread is meant to run, so a second close skips the shutdown of
    // the thread.
    if (m_idle_run.load(std::memory_order_relaxed))
    {
      // The flag is cleared before the wallet is stopped and the thread is woken, so that the
      // thread finds it false when it looks. Stopping the wallet cuts short a refresh in progress,
      // which the join below would otherwise have to sit through.
      m_idle_run.store(false, std::memory_order_relaxed);
      m_suspend_rpc_payment_mining.store(true, std::memory_order_relaxed);
      if (m_wallet)
        m_wallet->stop();
      {
        // Taking the mutex after clearing the flag closes a gap: a thread that tests the flag
        // under this mutex is either waiting already and gets the notice, or has yet to test it
        // and sees false.
        std::unique_lock<idle_mutex> lock(m_idle_mutex);
        m_idle_cond.notify_one();
      }
      // The join has to finish before the store below, so that the idle thread no longer changes
      // the wallet while it is written.
      if (m_idle_thread.joinable())
        m_idle_thread.join();
    }
    if (!m_wallet)
      return true;

    // Stored before the wallet lets go of its keys file: once the lock is
    // released another process may open the same wallet and write over the
    // files this one is still writing.
    bool stored = true;
    try
    {
      m_wallet->store();
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << e.what();
      // A failed store is remembered and does not end the function, because the wallet must still
      // be shut down. The result is true only when both the store and the shutdown succeed.
      stored = false;
    }

    if (!m_wallet->deinit())
    {
      tools::fail_msg_writer() << tr("failed to deinitialize wallet");
      return false;
    }
    return stored;
  }
}
