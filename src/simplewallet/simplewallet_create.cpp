// The dialogs that make a new wallet on disk: the file-name question, the seed
// language menu, the seed entry, the import of typed keys, and the creation
// operations behind them.
#include "simplewallet/simplewallet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>

#include <boost/format.hpp>

#include "common/command_line.h"
#include "common/password.h"
#include "common/scoped_message_writer.h"
#include "common/util.h"
#include "crypto/crypto-ops.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/output_ownership.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "mnemonics/electrum-words.h"
#include "platform/console.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // Holds the new wallet's password on success, which create_new_wallet needs for its last
    // write. Unset means that the creation failed or was ended by the user.
    typedef boost::optional<larch::wipeable_string> optional_password;

    const std::string asterisks(70, '*');

    // Given on the command line, as opposed to holding its default (or absent,
    // for a map built without the creation options).
    bool option_given(const boost::program_options::variables_map &vm, const char *name)
    {
      const auto it = vm.find(name);
      // defaulted() is what tells a typed value from a default: a --restore-height typed with the
      // default value still counts as given.
      return it != vm.end() && !it->second.defaulted() && !it->second.empty();
    }

    bool create_address_file_option(const boost::program_options::variables_map &vm)
    {
      const auto it = vm.find("create-address-file");
      return it != vm.end() && !it->second.empty() && it->second.as<bool>();
    }

    // The answer of a dialog step; nothing once the dialog is over (end of
    // input says nothing, an empty answer says why).
    boost::optional<std::string> dialog_line(const char *prompt)
    {
      const std::string answer = input_line(prompt);
      // Tested before the empty answer, because input that has ended may give an empty text as
      // well and must stay silent.
      if (input_at_end())
        return boost::none;
      if (answer.empty())
      {
        tools::fail_msg_writer() << simple_wallet::tr("No data supplied, cancelled");
        return boost::none;
      }
      return answer;
    }

    // A visible secret line, or nothing once standard input has ended. The
    // shell's secret prompt gives an empty text for an empty line and at the
    // end of piped input alike, and the two must end a dialog differently:
    // an empty answer says why, the end of input says nothing. A line that
    // could not be read is an empty answer.
    boost::optional<larch::wipeable_string> read_secret_line(const std::string &prompt)
    {
      // The two sources signal their end differently: the terminal prompt by returning nothing, a
      // pipe or file through the status of the read.
      if (platform::stdin_is_terminal())
      {
        // On a terminal the prompt gives nothing once the terminal is closed
        // or gone, which is the end of its input.
        const boost::optional<tools::password_container> entered =
            tools::password_container::prompt(false, prompt.c_str(), false);
        if (!entered)
        {
          MERROR("Failed to read secure line");
          return boost::none;
        }
        larch::wipeable_string line = entered->password();
        line.trim();
        return line;
      }
      larch::wipeable_string line;
      const tools::stream_line read = tools::read_stream_line(line);
      // Returned as an empty text and not as none, so dialog_secret prints its cancel message
      // instead of ending without a word.
      if (read == tools::stream_line::failed)
      {
        MERROR("Failed to read secure line");
        return larch::wipeable_string();
      }
      // Trimmed before the end test, so a last line of blanks counts as empty. Piped input `abc`
      // without a line end is returned as `abc`; the next call then finds nothing and returns
      // none.
      line.trim();
      // A last line without its line end still counts; blanks alone do not.
      if (read == tools::stream_line::end_of_input && line.empty())
        return boost::none;
      return line;
    }

    // Turns the empty answer of read_secret_line into a cancelled dialog with a message.
    // enter_seed calls read_secret_line directly, because it answers an empty line with a message
    // of its own.
    boost::optional<larch::wipeable_string> dialog_secret(const std::string &prompt)
    {
      boost::optional<larch::wipeable_string> read = read_secret_line(prompt);
      if (!read)
        return boost::none;
      larch::wipeable_string answer = std::move(*read);
      if (answer.empty())
      {
        tools::fail_msg_writer() << simple_wallet::tr("No data supplied, cancelled");
        return boost::none;
      }
      return answer;
    }

    // Wants exactly two hex digits for each key byte, which is 64 for a 32-byte key. Only the form
    // is tested; check_key tells whether the bytes are a usable key.
    bool parse_secret_key(const larch::wipeable_string &text, crypto::secret_key &key)
    {
      if (text.size() != 2 * sizeof(key.data))
        return false;
      return larch::from_hex::to_buffer({reinterpret_cast<std::uint8_t *>(key.data), sizeof(key.data)},
                                        {text.data(), text.size()});
    }

    // invalid means that no public key can be derived from the secret one, mismatch that the
    // derived key is not the expected one from the address. The dialogs report the two
    // differently.
    enum class key_check
    {
      ok,
      invalid,
      mismatch
    };

    key_check check_key(const crypto::secret_key &key, const crypto::public_key &expected)
    {
      crypto::public_key pub;
      if (!crypto::secret_key_to_public_key(key, pub))
        return key_check::invalid;
      return pub == expected ? key_check::ok : key_check::mismatch;
    }

    bool parse_address(cryptonote::address_parse_info &info, cryptonote::network_type nettype,
                       const std::string &text)
    {
      if (!cryptonote::get_account_address_from_str(info, nettype, text))
      {
        tools::fail_msg_writer() << simple_wallet::tr("failed to parse address");
        return false;
      }
      return true;
    }

    // Reads the network from the options, because the dialogs parse an address before the wallet
    // object for it has been made. Testnet wins if both options are set.
    cryptonote::network_type network_of(const boost::program_options::variables_map &vm)
    {
      if (tools::wallet2::has_testnet_option(vm))
        return cryptonote::TESTNET;
      if (tools::wallet2::has_stagenet_option(vm))
        return cryptonote::STAGENET;
      return cryptonote::MAINNET;
    }

    // Digits only, fitting 64 bits.
    bool parse_height(const std::string &text, uint64_t &height)
    {
      if (text.empty())
        return false;
      uint64_t value = 0;
      for (char c : text)
      {
        if (c < '0' || c > '9')
          return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before the multiplication, so the value never wraps. With 1844674407370955161
        // read so far, a 5 gives the 64-bit maximum 18446744073709551615 and passes, while a 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
          return false;
        value = value * 10 + digit;
      }
      height = value;
      return true;
    }

    bool parse_u16(const std::string &text, uint16_t &out)
    {
      if (text.empty())
        return false;
      uint32_t value = 0;
      for (char c : text)
      {
        if (c < '0' || c > '9')
          return false;
        // The limit is tested after each digit, which keeps the 32-bit sum from overflowing: it is
        // at most 65535 before a step and so at most 655359 after it.
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > std::numeric_limits<uint16_t>::max())
          return false;
      }
      out = static_cast<uint16_t>(value);
      return true;
    }

    // A signed decimal as the C library reads it: leading blanks and a sign,
    // trailing text ignored.
    bool parse_menu_choice(const std::string &text, long &choice)
    {
      const char *begin = text.c_str();
      char *end = nullptr;
      errno = 0;
      const long value = std::strtol(begin, &end, 10);
      // end == begin means that no number was read. The int range is enforced by hand, since long
      // is wider than int on some platforms. The text ` 3x` gives 3, and `x3` fails.
      if (end == begin || errno == ERANGE || value < std::numeric_limits<int>::min() ||
          value > std::numeric_limits<int>::max())
        return false;
      choice = value;
      return true;
    }

    std::string primary_address(const tools::wallet2 &wallet)
    {
      return wallet.get_account().get_public_address_str(wallet.nettype());
    }
  }

  // ---------------------------------------------------------------- helpers of init

  bool simple_wallet::parse_restore_date(const std::string &date, uint16_t &year, uint8_t &month, uint8_t &day)
  {
    // Only the form is checked: ten characters, dashes at positions 4 and 7 counted from 0, digits
    // elsewhere. `2024-1-05` has nine characters and fails here, `2024-0a-05` fails in parse_u16.
    // Month and day are not compared with the calendar. The outputs are written only when all
    // three parts parse.
    if (date.size() != 10 || date[4] != '-' || date[7] != '-')
    {
      tools::fail_msg_writer() << tr("date format must be YYYY-MM-DD");
      return false;
    }
    uint16_t y = 0, m = 0, d = 0;
    if (!parse_u16(date.substr(0, 4), y) || !parse_u16(date.substr(5, 2), m) || !parse_u16(date.substr(8, 2), d))
    {
      tools::fail_msg_writer() << tr("bad height parameter: ") << date;
      return false;
    }
    year = y;
    // Two digits give at most 99, so the narrowing to 8 bits loses nothing.
    month = static_cast<uint8_t>(m);
    day = static_cast<uint8_t>(d);
    return true;
  }

  // Reports a malformed text itself, so callers need only test the result. create_new_wallet uses
  // it as an early check, the creation functions use it again to get the two numbers.
  boost::optional<std::pair<uint32_t, uint32_t>> simple_wallet::check_subaddress_lookahead(const std::string &text)
  {
    boost::optional<std::pair<uint32_t, uint32_t>> r = tools::parse_subaddress_lookahead(text);
    if (!r)
      tools::fail_msg_writer() << tr("invalid format for subaddress lookahead; must be <major>:<minor>");
    return r;
  }

  // ---------------------------------------------------------------- file name and language

  bool simple_wallet::ask_wallet_create_if_needed()
  {
    // Loops until the user names a usable path. On true one of two members has been set:
    // m_wallet_file for a wallet to open, m_generate_new for one to create. False comes from the
    // end of input, from existing files when a new or restored wallet was asked for, and from a
    // wallet file that has no keys file.
    MTRACE("simple_wallet::ask_wallet_create_if_needed() started");
    for (;;)
    {
      MTRACE("User asked to specify wallet file name.");
      const std::string wallet_path =
          input_line(m_restoring ? tr("Specify a new wallet file name for your restored wallet (e.g., MyWallet).\n"
                                      "Wallet file name (or Ctrl-C to quit)")
                                 : tr("Specify wallet file name (e.g., MyWallet). If the wallet doesn't exist, it "
                                      "will be created.\nWallet file name (or Ctrl-C to quit)"));
      if (input_at_end())
      {
        LOG_ERROR("Unexpected std::cin.eof() - Exited simple_wallet::ask_wallet_create_if_needed()");
        return false;
      }
      if (!tools::wallet2::wallet_valid_path_format(wallet_path))
      {
        tools::fail_msg_writer() << tr("Wallet name not valid. Please try again or use Ctrl-C to quit.");
        continue;
      }

      bool keys_file_exists = false, wallet_file_exists = false;
      tools::wallet2::wallet_exists(wallet_path, keys_file_exists, wallet_file_exists);
      MTRACE("wallet_path: " << wallet_path);
      MTRACE("keys_file_exists: " << std::boolalpha << keys_file_exists << std::noboolalpha
                                  << "  wallet_file_exists: " << std::boolalpha << wallet_file_exists
                                  << std::noboolalpha);

      if (keys_file_exists || wallet_file_exists)
      {
        if (!m_generate_new.empty() || m_restoring)
        {
          tools::fail_msg_writer() << tr("Attempting to generate or restore wallet, but specified file(s) exist.  "
                                         "Exiting to not risk overwriting.");
          return false;
        }
        if (keys_file_exists && wallet_file_exists)
        {
          tools::success_msg_writer(false) << tr("Wallet and key files found, loading...");
          m_wallet_file = wallet_path;
          return true;
        }
        // The keys file alone is enough, since the wallet cache can be built again by scanning the
        // chain. A cache without its keys cannot be opened, which is the failure below.
        if (keys_file_exists)
        {
          tools::success_msg_writer(false) << tr("Key file found but not wallet file. Regenerating...");
          m_wallet_file = wallet_path;
          return true;
        }
        tools::fail_msg_writer() << tr("Key file not found. Failed to open wallet: ") << "\"" << wallet_path << "\""
                                 << tr(". Exiting.");
        return false;
      }

      // A restore has already said that it makes a new wallet, so only the other case needs a yes.
      // Any other answer goes back to the name question, where a mistyped name can be corrected.
      if (!m_restoring)
      {
        message_writer() << tr("No wallet found with that name. Confirm creation of new wallet named: ")
                         << wallet_path;
        const std::string confirm = input_line("", true);
        if (input_at_end())
        {
          LOG_ERROR("Unexpected std::cin.eof() - Exited simple_wallet::ask_wallet_create_if_needed()");
          return false;
        }
        if (!command_line::is_yes(confirm))
          continue;
      }
      tools::success_msg_writer(false) << tr("Generating new wallet...");
      m_generate_new = wallet_path;
      return true;
    }
  }

  // Returns the language's own name even when English names are shown, because
  // create_from_recovery_key compares and stores that form. An empty text means that the input
  // ended.
  std::string simple_wallet::choose_seed_language()
  {
    std::vector<std::string> language_list_self, language_list_english;
    crypto::ElectrumWords::get_language_list(language_list_self, false);
    crypto::ElectrumWords::get_language_list(language_list_english, true);
    const std::vector<std::string> &shown = m_use_english_language_names ? language_list_english : language_list_self;

    std::cout << tr("List of available languages for your wallet's seed:") << std::endl;
    std::cout << tr("If your display freezes, exit blind with ^C, then run again with --use-english-language-names")
              << std::endl;
    for (std::size_t i = 0; i < shown.size(); ++i)
      std::cout << i << " : " << shown[i] << std::endl;

    for (;;)
    {
      const std::string answer = input_line(tr("Enter the number corresponding to the language of your choice"));
      if (input_at_end())
        return std::string();
      long choice = -1;
      // The number refers to the shown list but indexes the list of own names, so both lists must
      // have the same order and length. The sign is tested before the cast, as a negative number
      // would become a huge unsigned one.
      if (!parse_menu_choice(answer, choice) || choice < 0 ||
          static_cast<unsigned long>(choice) >= language_list_self.size())
      {
        tools::fail_msg_writer() << tr("invalid language choice entered. Please try again.\n");
        continue;
      }
      return language_list_self[static_cast<std::size_t>(choice)];
    }
  }

  // ---------------------------------------------------------------- creation operations

  optional_password simple_wallet::create_from_recovery_key(const boost::program_options::variables_map &vm,
                                                         const crypto::secret_key &recovery_key, bool recover,
                                                         bool two_random, const std::string &old_language)
  {
    // Serves a new wallet, a restore from seed words and a restore from a spend key, which differ
    // in the flags handed to generate. create_by_mode passes the restore flag as recover and the
    // non-deterministic flag as two_random; the spend key dialog passes true and false. The file
    // path comes from m_wallet_file, which the caller must have set.
    std::pair<std::unique_ptr<tools::wallet2>, tools::password_container> rc;
    try
    {
      rc = tools::wallet2::make_new(vm, false, &simple_wallet::prompt_for_password);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Error creating wallet: ") << e.what();
      return boost::none;
    }
    // Replaced before the remaining steps, so after a later failure m_wallet already points to the
    // new object although no password is returned.
    m_wallet = std::move(rc.first);
    if (!m_wallet)
      return boost::none;
    const larch::wipeable_string password = rc.second.password();

    if (!m_subaddress_lookahead.empty())
    {
      const auto lookahead = check_subaddress_lookahead(m_subaddress_lookahead);
      if (lookahead)
        m_wallet->set_subaddress_lookahead(lookahead->first, lookahead->second);
    }

    // Either sign marks a restore from an old seed: the language name that seed_to_key reported,
    // or the style of the words themselves. Without a deterministic restore this is false whatever
    // the texts hold.
    const bool was_deprecated_wallet =
        m_restore_deterministic_wallet && (old_language == crypto::ElectrumWords::old_english_language_name ||
                                           crypto::ElectrumWords::is_old_style_seed(m_electrum_seed));

    // The language found with the seed goes first, then the configured one if the word lists know
    // it. An unknown name is dropped, and a new wallet then gets the menu.
    std::string mnemonic_language = old_language;
    if (mnemonic_language.empty())
    {
      std::vector<std::string> language_list;
      crypto::ElectrumWords::get_language_list(language_list, false);
      if (std::find(language_list.begin(), language_list.end(), m_mnemonic_language) != language_list.end())
        mnemonic_language = m_mnemonic_language;
    }

    // The menu appears only for a wallet that has seed words to show, has no usable language yet,
    // and is either new or restored from an old seed. A restore whose seed reported a current
    // language keeps it and asks nothing, while a new wallet with an unknown configured language
    // does ask.
    if (!two_random &&
        (mnemonic_language.empty() || mnemonic_language == crypto::ElectrumWords::old_english_language_name) &&
        (!m_restore_deterministic_wallet || was_deprecated_wallet))
    {
      if (was_deprecated_wallet)
        message_writer(larch::console_color_green, false)
            << "\n"
            << tr("You had been using a deprecated version of the wallet. Please use the new seed that we provide.\n");
      mnemonic_language = choose_seed_language();
      if (mnemonic_language.empty())
        return boost::none;
    }

    m_wallet->set_seed_language(mnemonic_language);
    const bool create_address_file = create_address_file_option(vm);

    crypto::secret_key recovery_val;
    try
    {
      // The returned secret is what the seed words below encode. Lookahead and language are set
      // above so that they are in place when the wallet is generated.
      recovery_val =
          m_wallet->generate(m_wallet_file, password, recovery_key, recover, two_random, create_address_file);
      message_writer(larch::console_color_white, true) << tr("Generated new wallet: ") << primary_address(*m_wallet);
      const crypto::secret_key &view_key = m_wallet->get_account().get_keys().m_view_secret_key;
      const larch::wipeable_string view_hex =
          larch::to_hex::wipeable({reinterpret_cast<const std::uint8_t *>(view_key.data), sizeof(view_key.data)});
      // Goes straight to std::cout for the reason given in display_seed_words: a message writer
      // would also put the key in the log.
      std::cout << tr("View key: ");
      std::cout.write(view_hex.data(), static_cast<std::streamsize>(view_hex.size()));
      std::cout << std::endl;
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("failed to generate new wallet: ") << e.what();
      return boost::none;
    }

    larch::wipeable_string electrum_words;
    crypto::ElectrumWords::bytes_to_words(recovery_val, electrum_words, mnemonic_language);

    tools::success_msg_writer(false)
        << asterisks << "\n"
        << tr("Your wallet has been generated!\n"
              "To start synchronizing with the daemon, use the \"refresh\" command.\n"
              "Use the \"help\" command to see a simplified list of available commands.\n"
              "Use \"help all\" command to see the list of all available commands.\n"
              "Use \"help <command>\" to see a command's documentation.\n"
              "Always use the \"exit\" command when closing TessaldoVarnick-wallet-cli to save \n"
              "your current session's state. Otherwise, you might need to synchronize \n"
              "your wallet again (your wallet keys are NOT at risk in any case).\n");

    // With two_random the view key is random too and does not follow from the spend key, so words
    // that encode one secret could not restore the wallet.
    if (!two_random)
      display_seed_words(electrum_words);
    tools::success_msg_writer(false) << asterisks;
    return password;
  }

  // There are no seed words here, so the language and seed steps of create_from_recovery_key drop
  // out. A given restore height is set before restore runs; the case without one is settled
  // afterwards in create_on_device_dialog.
  optional_password simple_wallet::create_on_device(const boost::program_options::variables_map &vm)
  {
    std::pair<std::unique_ptr<tools::wallet2>, tools::password_container> rc;
    try
    {
      rc = tools::wallet2::make_new(vm, false, &simple_wallet::prompt_for_password);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Error creating wallet: ") << e.what();
      return boost::none;
    }
    m_wallet = std::move(rc.first);
    if (!m_wallet)
      return boost::none;
    // The device may prompt (PIN, passphrase) while the wallet is restored.
    m_wallet->callback(this);
    const larch::wipeable_string password = rc.second.password();

    if (!m_subaddress_lookahead.empty())
    {
      const auto lookahead = check_subaddress_lookahead(m_subaddress_lookahead);
      if (lookahead)
        m_wallet->set_subaddress_lookahead(lookahead->first, lookahead->second);
    }
    // Zero stands for no height and leaves the wallet's own starting value alone. In a restoring
    // run settle_restore_height sets the height once more.
    if (m_restore_height)
      m_wallet->set_refresh_from_block_height(m_restore_height);

    const std::string device_name = tools::wallet2::device_name_option(vm);
    const std::string device_derivation_path = tools::wallet2::device_derivation_path_option(vm);
    try
    {
      const bool create_address_file = create_address_file_option(vm);
      m_wallet->device_derivation_path(device_derivation_path);
      m_wallet->restore(m_wallet_file, password, device_name.empty() ? "Ledger" : device_name, create_address_file);
      message_writer(larch::console_color_white, true)
          << tr("Generated new wallet on hw device: ") << primary_address(*m_wallet);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("failed to generate new wallet: ") << e.what();
      return boost::none;
    }
    return password;
  }

  // Shared by the view key, full keys and multisig keys dialogs. They have already compared the
  // secrets with the address, and nothing is compared again here, so a new caller has to do the
  // same first.
  optional_password simple_wallet::create_from_keys(const boost::program_options::variables_map &vm,
                                                 const cryptonote::account_public_address &address,
                                                 const boost::optional<crypto::secret_key> &spendkey,
                                                 const crypto::secret_key &viewkey)
  {
    std::pair<std::unique_ptr<tools::wallet2>, tools::password_container> rc;
    try
    {
      rc = tools::wallet2::make_new(vm, false, &simple_wallet::prompt_for_password);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Error creating wallet: ") << e.what();
      return boost::none;
    }
    m_wallet = std::move(rc.first);
    if (!m_wallet)
      return boost::none;
    const larch::wipeable_string password = rc.second.password();

    if (!m_subaddress_lookahead.empty())
    {
      const auto lookahead = check_subaddress_lookahead(m_subaddress_lookahead);
      if (lookahead)
        m_wallet->set_subaddress_lookahead(lookahead->first, lookahead->second);
    }
    if (m_restore_height)
      m_wallet->set_refresh_from_block_height(m_restore_height);

    try
    {
      const bool create_address_file = create_address_file_option(vm);
      // The overload without a spend key gives a view-only wallet, which is what
      // create_from_view_key_dialog asks for by passing none.
      if (spendkey)
        m_wallet->generate(m_wallet_file, password, address, *spendkey, viewkey, create_address_file);
      else
        m_wallet->generate(m_wallet_file, password, address, viewkey, create_address_file);
      message_writer(larch::console_color_white, true) << tr("Generated new wallet: ") << primary_address(*m_wallet);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("failed to generate new wallet: ") << e.what();
      return boost::none;
    }
    return password;
  }

  // multisig_keys holds the raw bytes that enter_seed decoded from hex. They may still be
  // encrypted: for this kind of seed enter_seed hands the passphrase on unused, and it is applied
  // here.
  optional_password simple_wallet::create_from_multisig_seed(const boost::program_options::variables_map &vm,
                                                          const larch::wipeable_string &multisig_keys,
                                                          const larch::wipeable_string &seed_pass,
                                                          const std::string &old_language)
  {
    std::pair<std::unique_ptr<tools::wallet2>, tools::password_container> rc;
    try
    {
      rc = tools::wallet2::make_new(vm, false, &simple_wallet::prompt_for_password);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Error creating wallet: ") << e.what();
      return boost::none;
    }
    m_wallet = std::move(rc.first);
    if (!m_wallet)
      return boost::none;
    const larch::wipeable_string password = rc.second.password();

    if (!m_subaddress_lookahead.empty())
    {
      const auto lookahead = check_subaddress_lookahead(m_subaddress_lookahead);
      if (lookahead)
        m_wallet->set_subaddress_lookahead(lookahead->first, lookahead->second);
    }

    // seed_to_key does not run for a multisig seed, so old_language arrives empty from enter_seed
    // and the configured language decides. There is no menu: an unknown name leaves the language
    // empty.
    std::string mnemonic_language = old_language;
    if (mnemonic_language.empty())
    {
      std::vector<std::string> language_list;
      crypto::ElectrumWords::get_language_list(language_list, false);
      if (std::find(language_list.begin(), language_list.end(), m_mnemonic_language) != language_list.end())
        mnemonic_language = m_mnemonic_language;
    }
    m_wallet->set_seed_language(mnemonic_language);
    const bool create_address_file = create_address_file_option(vm);

    try
    {
      if (seed_pass.empty())
        m_wallet->generate(m_wallet_file, password, multisig_keys, create_address_file);
      else
      {
        // Turns the passphrase into a key. A hash is just 32 bytes, so sc_reduce32 brings it below
        // the group order to make a valid scalar. The hash is wiped once copied, because the key
        // can be computed from it. The seed must have been encrypted with a key made by the same
        // steps, or it will not decrypt.
        crypto::hash hash;
        crypto::cn_slow_hash(seed_pass.data(), seed_pass.size(), hash, 0);
        crypto::secret_key key;
        std::memcpy(key.data, hash.data, sizeof(key.data));
        memwipe(hash.data, sizeof(hash.data));
        sc_reduce32(reinterpret_cast<unsigned char *>(key.data));
        const larch::wipeable_string decrypted = m_wallet->decrypt<larch::wipeable_string>(
            std::string(multisig_keys.data(), multisig_keys.size()), key, true);
        m_wallet->generate(m_wallet_file, password, decrypted, create_address_file);
      }
      bool ready = false;
      uint32_t threshold = 0, total = 0;
      // A return from generate is not taken as enough: the wallet must also report itself as
      // multisig and ready. The call fills ready, so it has to stand to the left of the test.
      if (!m_wallet->multisig(&ready, &threshold, &total) || !ready)
      {
        tools::fail_msg_writer() << tr("failed to generate new mutlisig wallet");
        return boost::none;
      }
      message_writer(larch::console_color_white, true)
          << boost::format(tr("Generated new %u/%u multisig wallet: ")) % threshold % total
          << primary_address(*m_wallet);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("failed to generate new wallet: ") << e.what();
      return boost::none;
    }
    return password;
  }

  void simple_wallet::display_seed_words(const larch::wipeable_string &words)
  {
    // The pointer is tested first, so the method also works while no wallet exists; it then speaks
    // of 25 words.
    const bool multisig = m_wallet && m_wallet->multisig();
    tools::success_msg_writer(true)
        << "\n"
        << boost::format(tr("NOTE: the following %s can be used to recover access to your wallet. Write them down "
                            "and store them somewhere safe and secure. Please do not store them in your email or "
                            "on file storage services outside of your immediate control.\n")) %
               (multisig ? tr("string") : tr("25 words"));
    // Straight to standard output: the message writers also log what they print.
    int space_index = 0;
    for (std::size_t i = 0; i < words.size(); ++i)
    {
      const char c = words.data()[i];
      if (c == ' ')
      {
        // space_index counts from 0, so the 8th and 16th space become line breaks and 25 words
        // show as rows of 8, 8 and 9.
        std::cout << ((space_index == 7 || space_index == 15) ? '\n' : ' ');
        ++space_index;
      }
      else
        std::cout << c;
    }
    std::cout << std::endl << std::flush;
  }

  // ---------------------------------------------------------------- init's creation path

  bool simple_wallet::enter_seed(larch::wipeable_string &multisig_keys, larch::wipeable_string &seed_pass,
                                 std::string &old_language)
  {
    // Gathers the inputs for create_by_mode before the wallet is made. A word seed ends up as
    // m_recovery_key and old_language, a multisig seed as multisig_keys, and the passphrase as
    // seed_pass in both cases. False ends the creation.
    if (m_non_deterministic)
    {
      tools::fail_msg_writer() << tr("can't specify both --restore-deterministic-wallet or --restore-multisig-wallet "
                                     "and --non-deterministic");
      return false;
    }
    if (!m_wallet_file.empty())
    {
      if (m_restore_multisig_wallet)
        tools::fail_msg_writer() << tr("--restore-multisig-wallet uses --generate-new-wallet, not --wallet-file");
      else
        tools::fail_msg_writer() << tr("--restore-deterministic-wallet uses --generate-new-wallet, not --wallet-file");
      return false;
    }

    if (m_electrum_seed.empty())
    {
      if (m_restore_multisig_wallet)
      {
        boost::optional<larch::wipeable_string> seed = read_secret_line("Specify multisig seed");
        if (!seed)
          return false;
        m_electrum_seed = std::move(*seed);
        if (m_electrum_seed.empty())
        {
          tools::fail_msg_writer() << tr("specify a recovery parameter with the --electrum-seed=\"multisig seed "
                                         "here\"");
          return false;
        }
      }
      else
      {
        // Words may come over several lines; entry stops once 24 are in.
        for (;;)
        {
          boost::optional<larch::wipeable_string> read =
              read_secret_line(m_electrum_seed.empty() ? "Specify Electrum seed" : "Electrum seed continued");
          if (!read)
            return false;
          larch::wipeable_string line = std::move(*read);
          if (line.empty())
          {
            tools::fail_msg_writer() << tr("specify a recovery parameter with the --electrum-seed=\"words list "
                                           "here\"");
            return false;
          }
          // The blank keeps the last word of one line apart from the first word of the next. With
          // 13 words and then 12, the first count is 13 and asks again, the second is 25 and ends
          // the loop. A 25th word is read only when it stands on the line that brings the count to
          // 24.
          m_electrum_seed += line;
          m_electrum_seed += ' ';
          std::vector<larch::wipeable_string> words;
          m_electrum_seed.split(words);
          const std::size_t count = words.size();
          for (larch::wipeable_string &w : words)
            w.wipe();
          if (count >= 24)
            break;
        }
      }
    }

    // For a multisig seed only the hex form can be tested now; its content is tested in
    // create_from_multisig_seed. A word seed is decoded at once, which also sets old_language.
    if (m_restore_multisig_wallet)
    {
      boost::optional<larch::wipeable_string> blob = m_electrum_seed.parse_hexstr();
      if (!blob)
      {
        tools::fail_msg_writer() << tr("Multisig seed failed verification");
        return false;
      }
      multisig_keys = std::move(*blob);
    }
    else if (!crypto::ElectrumWords::seed_to_key(m_electrum_seed, m_recovery_key, old_language))
    {
      tools::fail_msg_writer() << tr("Electrum-style word list failed verification");
      return false;
    }

    boost::optional<tools::password_container> pass =
        prompt_for_password(tr("Enter seed offset passphrase, empty if none"), false);
    if (!pass)
      return false;
    seed_pass = pass->password();
    // The passphrase changes the key itself, and nothing here tells whether it was the right one.
    // The multisig bytes stay as they are, since create_from_multisig_seed decrypts them through
    // the wallet object that it makes first.
    if (!seed_pass.empty() && !m_restore_multisig_wallet)
      m_recovery_key = cryptonote::decrypt_key_with_passphrase(m_recovery_key, seed_pass);
    return true;
  }

  optional_password simple_wallet::create_from_view_key_dialog(const boost::program_options::variables_map &vm)
  {
    // Set first because the creation functions take the path from this member and not from an
    // argument.
    m_wallet_file = m_generate_from_view_key;
    const cryptonote::network_type nettype = network_of(vm);

    const boost::optional<std::string> address_text = dialog_line("Standard address");
    if (!address_text)
      return boost::none;
    cryptonote::address_parse_info info;
    if (!parse_address(info, nettype, *address_text))
      return boost::none;
    // The key check below needs the public keys of the primary address. Those of a subaddress are
    // different and would not match the secret view key.
    if (info.is_subaddress)
    {
      tools::fail_msg_writer() << tr("This address is a subaddress which cannot be used here.");
      return boost::none;
    }

    const boost::optional<larch::wipeable_string> viewkey_text = dialog_secret("Secret view key");
    if (!viewkey_text)
      return boost::none;
    crypto::secret_key viewkey;
    if (!parse_secret_key(*viewkey_text, viewkey))
    {
      tools::fail_msg_writer() << tr("failed to parse view key secret key");
      return boost::none;
    }
    // The public key derived from the typed secret must be the one inside the address. Without
    // this check a mistyped view key would give a wallet that does not find its own outputs.
    switch (check_key(viewkey, info.address.m_view_public_key))
    {
    case key_check::invalid:
      tools::fail_msg_writer() << tr("failed to verify view key secret key");
      return boost::none;
    case key_check::mismatch:
      tools::fail_msg_writer() << tr("view key does not match standard address");
      return boost::none;
    case key_check::ok:
      break;
    }

    optional_password r = create_from_keys(vm, info.address, boost::none, viewkey);
    if (!r)
      LOG_ERROR("account creation failed");
    return r;
  }

  optional_password simple_wallet::create_from_spend_key_dialog(const boost::program_options::variables_map &vm)
  {
    m_wallet_file = m_generate_from_spend_key;
    const boost::optional<larch::wipeable_string> spendkey_text = dialog_secret("Secret spend key");
    if (!spendkey_text)
      return boost::none;
    if (!parse_secret_key(*spendkey_text, m_recovery_key))
    {
      tools::fail_msg_writer() << tr("failed to parse spend key secret key");
      return boost::none;
    }
    // No address is asked for, so a well-formed but wrong key is not noticed and leads to a
    // different wallet. recover is true and two_random false, which makes the view key follow from
    // this spend key and lets seed words be shown. The empty language leaves the choice to the
    // configured one or the menu.
    optional_password r = create_from_recovery_key(vm, m_recovery_key, true, false, std::string());
    if (!r)
      LOG_ERROR("account creation failed");
    return r;
  }

  optional_password simple_wallet::create_from_keys_dialog(const boost::program_options::variables_map &vm)
  {
    m_wallet_file = m_generate_from_keys;
    const cryptonote::network_type nettype = network_of(vm);

    const boost::optional<std::string> address_text = dialog_line("Standard address");
    if (!address_text)
      return boost::none;
    cryptonote::address_parse_info info;
    if (!parse_address(info, nettype, *address_text))
      return boost::none;
    if (info.is_subaddress)
    {
      tools::fail_msg_writer() << tr("This address is a subaddress which cannot be used here.");
      return boost::none;
    }

    const boost::optional<larch::wipeable_string> spendkey_text = dialog_secret("Secret spend key");
    if (!spendkey_text)
      return boost::none;
    crypto::secret_key spendkey;
    if (!parse_secret_key(*spendkey_text, spendkey))
    {
      tools::fail_msg_writer() << tr("failed to parse spend key secret key");
      return boost::none;
    }

    const boost::optional<larch::wipeable_string> viewkey_text = dialog_secret("Secret view key");
    if (!viewkey_text)
      return boost::none;
    crypto::secret_key viewkey;
    if (!parse_secret_key(*viewkey_text, viewkey))
    {
      tools::fail_msg_writer() << tr("failed to parse view key secret key");
      return boost::none;
    }

    // Both keys are read before either is compared with the address, so a wrong spend key is
    // reported only after the view key has been typed.
    switch (check_key(spendkey, info.address.m_spend_public_key))
    {
    case key_check::invalid:
      tools::fail_msg_writer() << tr("failed to verify spend key secret key");
      return boost::none;
    case key_check::mismatch:
      tools::fail_msg_writer() << tr("spend key does not match standard address");
      return boost::none;
    case key_check::ok:
      break;
    }
    switch (check_key(viewkey, info.address.m_view_public_key))
    {
    case key_check::invalid:
      tools::fail_msg_writer() << tr("failed to verify view key secret key");
      return boost::none;
    case key_check::mismatch:
      tools::fail_msg_writer() << tr("view key does not match standard address");
      return boost::none;
    case key_check::ok:
      break;
    }

    optional_password r = create_from_keys(vm, info.address, spendkey, viewkey);
    if (!r)
      LOG_ERROR("account creation failed");
    return r;
  }

  // Rebuilds one full wallet from the spend key parts of all signers. The parts are not checked
  // one by one: only their sum has a public key to compare with, the one in the address.
  optional_password simple_wallet::create_from_multisig_keys_dialog(const boost::program_options::variables_map &vm)
  {
    m_wallet_file = m_generate_from_multisig_keys;
    const cryptonote::network_type nettype = network_of(vm);

    const boost::optional<std::string> type_text = dialog_line("Multisig type (input as M/N with M <= N and M > 1)");
    if (!type_text)
      return boost::none;
    unsigned int multisig_m = 0, multisig_n = 0;
    // Both numbers must be read, so `2/` fails; text after them is ignored. `1/2` and `3/2` fail
    // the range test below, `2/3` passes it and is refused by the next one, and `2/2` goes on.
    if (std::sscanf(type_text->c_str(), "%u/%u", &multisig_m, &multisig_n) != 2)
    {
      tools::fail_msg_writer() << tr("Error: expected M/N, but got: ") << *type_text;
      return boost::none;
    }
    if (multisig_m <= 1 || multisig_m > multisig_n)
    {
      tools::fail_msg_writer() << tr("Error: expected N > 1 and N <= M, but got: ") << *type_text;
      return boost::none;
    }
    // The sum below is the full spend key only if every signer's part is in it, which is the case
    // M = N.
    if (multisig_m != multisig_n)
    {
      tools::fail_msg_writer() << tr("Error: M/N is currently unsupported. ");
      return boost::none;
    }
    message_writer() << boost::format(tr("Generating master wallet from %u of %u multisig wallet keys")) % multisig_m %
                            multisig_n;

    const boost::optional<std::string> address_text = dialog_line("Multisig wallet address");
    if (!address_text)
      return boost::none;
    cryptonote::address_parse_info info;
    if (!parse_address(info, nettype, *address_text))
      return boost::none;

    const boost::optional<larch::wipeable_string> viewkey_text = dialog_secret("Secret view key");
    if (!viewkey_text)
      return boost::none;
    crypto::secret_key viewkey;
    if (!parse_secret_key(*viewkey_text, viewkey))
    {
      tools::fail_msg_writer() << tr("failed to parse secret view key");
      return boost::none;
    }
    switch (check_key(viewkey, info.address.m_view_public_key))
    {
    case key_check::invalid:
      tools::fail_msg_writer() << tr("failed to verify secret view key");
      return boost::none;
    case key_check::mismatch:
      tools::fail_msg_writer() << tr("view key does not match standard address");
      return boost::none;
    case key_check::ok:
      break;
    }

    crypto::secret_key spendkey;
    for (unsigned int i = 1; i <= multisig_n; ++i)
    {
      const std::string prompt = (boost::format(tr("Secret spend key (%u of %u)")) % i % multisig_m).str();
      const boost::optional<larch::wipeable_string> key_text = dialog_secret(tr(prompt.c_str()));
      if (!key_text)
        return boost::none;
      crypto::secret_key key;
      if (!parse_secret_key(*key_text, key))
      {
        tools::fail_msg_writer() << tr("failed to parse spend key secret key");
        return boost::none;
      }
      // The first part starts the sum, and each later one is added modulo the group order. For 2/2
      // the result is the first key plus the second, in whichever order they are typed.
      if (i == 1)
        spendkey = key;
      else
        sc_add(reinterpret_cast<unsigned char *>(spendkey.data), reinterpret_cast<const unsigned char *>(spendkey.data),
               reinterpret_cast<const unsigned char *>(key.data));
    }

    switch (check_key(spendkey, info.address.m_spend_public_key))
    {
    case key_check::invalid:
      tools::fail_msg_writer() << tr("failed to verify spend key secret key");
      return boost::none;
    case key_check::mismatch:
      tools::fail_msg_writer() << tr("spend key does not match standard address");
      return boost::none;
    case key_check::ok:
      break;
    }

    optional_password r = create_from_keys(vm, info.address, spendkey, viewkey);
    if (!r)
      LOG_ERROR("account creation failed");
    return r;
  }

  optional_password simple_wallet::create_on_device_dialog(const boost::program_options::variables_map &vm)
  {
    m_wallet_file = m_generate_from_device;
    optional_password r = create_on_device(vm);
    if (!r)
    {
      LOG_ERROR("account creation failed");
      return boost::none;
    }
    if (!option_given(vm, "restore-height"))
    {
      tools::msg_writer() << tr("No restore height is specified.") << " "
                          << tr("Assumed you are creating a new account, restore will be done from current "
                                "estimated blockchain height.")
                          << " "
                          << tr("Use --restore-height or --restore-date if you want to restore an already setup "
                                "account from a specific height.");
      const std::string confirm = input_line(tr("Is this okay?"), true);
      if (input_at_end() || !command_line::is_yes(confirm))
      {
        LOG_ERROR("account creation aborted");
        return boost::none;
      }
      const uint64_t estimate = m_wallet->estimate_blockchain_height();
      // One below the estimate, with zero kept from wrapping. settle_restore_height questions a
      // height at or above the estimate, so 2999999 for an estimate of 3000000 raises no doubt
      // there. The explicit flag set next makes that method skip its height question as well.
      m_wallet->set_refresh_from_block_height(estimate > 0 ? estimate - 1 : 0);
      m_wallet->explicit_refresh_from_block_height(true);
      // Copied back because settle_restore_height ends by writing m_restore_height to the wallet
      // and would otherwise replace the estimate with the older value.
      m_restore_height = m_wallet->get_refresh_from_block_height();
    }
    return r;
  }

  // The path comes with the wallet here, so m_wallet_file is read back from it afterwards and not
  // set beforehand as in the dialogs. create_new_wallet later writes to that path.
  optional_password simple_wallet::create_from_json(const boost::program_options::variables_map &vm)
  {
    std::pair<std::unique_ptr<tools::wallet2>, tools::password_container> rc;
    try
    {
      rc = tools::wallet2::make_from_json(vm, false, m_generate_from_json, &simple_wallet::prompt_for_password);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << e.what();
      return boost::none;
    }
    m_wallet = std::move(rc.first);
    if (!m_wallet)
      return boost::none;
    const larch::wipeable_string password = rc.second.password();
    m_wallet_file = m_wallet->path();
    return password;
  }

  // Runs the first mode whose member is set, in the order of the tests: with both a view key path
  // and a new wallet path, the view key dialog runs. On success m_wallet and m_wallet_file
  // describe the new wallet.
  optional_password simple_wallet::create_by_mode(const boost::program_options::variables_map &vm,
                                               const larch::wipeable_string &multisig_keys,
                                               const larch::wipeable_string &seed_pass,
                                               const std::string &old_language, bool &welcome)
  {
    optional_password r;
    if (!m_generate_from_view_key.empty())
      r = create_from_view_key_dialog(vm);
    else if (!m_generate_from_spend_key.empty())
      r = create_from_spend_key_dialog(vm);
    else if (!m_generate_from_keys.empty())
      r = create_from_keys_dialog(vm);
    else if (!m_generate_from_multisig_keys.empty())
      r = create_from_multisig_keys_dialog(vm);
    else if (!m_generate_from_json.empty())
      return create_from_json(vm);
    else if (!m_generate_from_device.empty())
      r = create_on_device_dialog(vm);
    else if (!m_generate_new.empty())
    {
      m_wallet_file = m_generate_new;
      if (m_restore_multisig_wallet)
        r = create_from_multisig_seed(vm, multisig_keys, seed_pass, old_language);
      else
        r = create_from_recovery_key(vm, m_recovery_key, m_restore_deterministic_wallet, m_non_deterministic,
                                     old_language);
      if (!r)
        LOG_ERROR("account creation failed");
    }
    else
    {
      tools::fail_msg_writer() << tr("specify a wallet path with --generate-new-wallet (not --wallet-file)");
      return boost::none;
    }
    // The JSON mode has returned above, so it leaves welcome as the caller set it, and so does a
    // failed creation.
    if (r)
      welcome = true;
    return r;
  }

  // Fixes the block height from which the wallet scans: first from the options, then by a
  // question, and last by a comparison with the estimated height. The result goes to
  // m_restore_height and to the wallet. False ends the creation. m_wallet must exist, as it keeps
  // the explicit flag and translates dates.
  bool simple_wallet::settle_restore_height(const boost::program_options::variables_map &vm, bool from_json_or_device)
  {
    bool explicit_height = false;
    // For JSON and device creation the flag already held by the wallet is read, and the options
    // are not consulted. In the other modes the flag records whether an option fixed the height.
    if (from_json_or_device)
      explicit_height = m_wallet->explicit_refresh_from_block_height();
    else
    {
      const bool height_given = option_given(vm, "restore-height");
      const bool date_given = option_given(vm, "restore-date");
      m_wallet->explicit_refresh_from_block_height(height_given || date_given);
      // A height option wins over a date option, which is then not even parsed.
      if (!height_given && date_given)
      {
        uint16_t year = 0;
        uint8_t month = 0, day = 0;
        if (!parse_restore_date(m_restore_date, year, month, day))
          return false;
        try
        {
          m_restore_height = m_wallet->get_blockchain_height_by_date(year, month, day);
          tools::success_msg_writer(false) << tr("Restore height is: ") << m_restore_height;
        }
        catch (const std::runtime_error &e)
        {
          tools::fail_msg_writer() << e.what();
          return false;
        }
      }
      explicit_height = m_wallet->explicit_refresh_from_block_height();
    }

    if (!explicit_height)
    {
      uint32_t version = 0;
      const bool connected = try_connect_to_daemon(false, &version);
      // Dates are offered only when a daemon is connected and its version is above the limit.
      // Otherwise the loop takes heights alone.
      const bool offer_dates = connected && version > 65541;
      for (;;)
      {
        const std::string answer =
            input_line(offer_dates ? "Restore from specific blockchain height (optional, default 0),\n"
                                     "or alternatively from specific date (YYYY-MM-DD)"
                                   : "Restore from specific blockchain height (optional, default 0)");
        if (input_at_end())
          return false;
        if (answer.empty())
        {
          m_restore_height = 0;
          break;
        }
        uint64_t height = 0;
        // The height is tried first. `20240115` is all digits and is taken as a height;
        // `2024-01-15` fails on its dashes and goes on to the date part.
        if (parse_height(answer, height))
        {
          m_restore_height = height;
          break;
        }
        if (!offer_dates)
        {
          tools::fail_msg_writer() << tr("bad m_restore_height parameter: ") << answer;
          continue;
        }
        uint16_t year = 0;
        uint8_t month = 0, day = 0;
        // Text without the form of a date ends the creation here, while a date that the wallet
        // cannot resolve, or a height that the user declines, repeats the question.
        if (!parse_restore_date(answer, year, month, day))
          return false;
        try
        {
          m_restore_height = m_wallet->get_blockchain_height_by_date(year, month, day);
        }
        catch (const std::runtime_error &e)
        {
          tools::fail_msg_writer() << e.what();
          continue;
        }
        tools::success_msg_writer(false) << tr("Restore height is: ") << m_restore_height;
        const std::string confirm = input_line(tr("Is this okay?"), true);
        if (input_at_end())
          return false;
        if (command_line::is_yes(confirm))
          break;
      }
    }

    const uint64_t estimate = m_wallet->estimate_blockchain_height();
    // Applies to heights from every source. With an estimate of 3000000, a height of 3000000 is
    // questioned and 2999999 is not. Only a clear no or the end of input resets it to 0, a scan
    // from the start; an empty answer keeps the height.
    if (m_restore_height >= estimate)
    {
      tools::success_msg_writer(false) << tr("Restore height ") << m_restore_height
                                       << " is not yet reached. The current estimated height is " << estimate;
      const std::string confirm = input_line(tr("Still apply restore height?"), true);
      if (input_at_end() || command_line::is_no(confirm))
        m_restore_height = 0;
    }
    m_wallet->set_refresh_from_block_height(m_restore_height);
    return true;
  }

  optional_password simple_wallet::create_new_wallet(const boost::program_options::variables_map &vm,
                                                  bool enable_multisig, bool &welcome)
  {
    // Tested before any question, so a bad value costs the user no typing and no file is made. The
    // creation functions parse the same text again to get its numbers.
    if (!m_subaddress_lookahead.empty() && !check_subaddress_lookahead(m_subaddress_lookahead))
      return boost::none;

    larch::wipeable_string multisig_keys;
    larch::wipeable_string seed_pass;
    std::string old_language;
    if (m_restore_deterministic_wallet || m_restore_multisig_wallet)
    {
      if (!enter_seed(multisig_keys, seed_pass, old_language))
        return boost::none;
    }

    optional_password password = create_by_mode(vm, multisig_keys, seed_pass, old_language, welcome);
    if (!password)
      return boost::none;

    // Has to follow create_by_mode, because settling the height works on the wallet object that
    // was made there.
    if (m_restoring)
    {
      const bool from_json_or_device = !m_generate_from_json.empty() || !m_generate_from_device.empty();
      if (!settle_restore_height(vm, from_json_or_device))
        return boost::none;
    }

    if (enable_multisig)
      m_wallet->enable_multisig(true);
    // The height and the multisig setting are changed after the creation functions have generated
    // the wallet, so this last write, with the password chosen there, brings them to disk.
    m_wallet->rewrite(m_wallet_file, *password);
    return password;
  }
}
