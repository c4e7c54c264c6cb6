/*
 * Turns the command line, and the config file it may name, into one variables map for a wallet
 * program, then sets up logging and prints the version, log path and memory notices. Control runs
 * through main: parse, hide secrets in argv, store, read the config file, notify, and only then
 * configure logging. One table of secret option names drives the overwriting of argv, the wiping
 * of the parser's copies and the wiping of the map. On failure main wipes the map itself; on its
 * other returns the map still holds the secrets, and wipe_secret_values is how they are cleared
 * after use.
 */
#include "wallet/wallet_args.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <boost/any.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/locale/generator.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>

#include "common/i18n.h"
#include "common/util.h"
#include "common/version.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "string_tools.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace po = boost::program_options;

namespace wallet_args
{
  namespace
  {
    // Collects one message and hands it to the caller's print callback whole.
    class printer
    {
    public:
      explicit printer(const print_callback &print) : m_print(print), m_emphasis(false) {}
      // A copy would call the print callback a second time from its own destructor.
      printer(const printer &) = delete;
      printer &operator=(const printer &) = delete;
      // A temporary printer dies at the end of its full statement, so each "printer(print) << a <<
      // b;" reaches the callback as one call. An exception leaving a destructor would end the
      // process, so whatever the callback throws is dropped here.
      ~printer()
      {
        try
        {
          m_print(m_stream.str(), m_emphasis);
        }
        catch (...)
        {
        }
      }
      // The chain can't take std::endl, whose type this template can't deduce; line ends are
      // written as '\n'.
      template <typename T> printer &operator<<(const T &value)
      {
        m_stream << value;
        return *this;
      }

    private:
      // Held by reference, so the callback must outlive the printer; as a temporary within one
      // statement it does.
      const print_callback &m_print;
      std::ostringstream m_stream;
      bool m_emphasis;
    };

    struct secret_option
    {
      const char *name;
      // A login ("user:password") keeps its user name in view: it tells
      // which account a process uses and is no secret.
      bool login;
    };

    // Adding a name here covers it in argv, in the parser's copies, in the map and in
    // is_secret_option at once. Names are the full long names, without dashes.
    const secret_option secret_options[] = {{"password", false},
                                            {"electrum-seed", false},
                                            {"rpc-client-secret-key", false},
                                            {"daemon-login", true},
                                            {"bitmessage-login", true}};

    // Matches the whole name, so callers pass the parser's resolved key, not the word the user
    // typed. The result points into the static table and is null for an option that is not secret.
    const secret_option *find_secret_option(const std::string &name)
    {
      for (const secret_option &secret : secret_options)
        if (name == secret.name)
          return &secret;
      return nullptr;
    }

    void wipe_string(std::string &s)
    {
      // The bytes are overwritten before clear(), which only sets the length to zero and would
      // leave them in the buffer.
      if (!s.empty())
        memwipe(&s[0], s.size());
      s.clear();
    }

    // The part of an option's value that is secret: all of it, except for a
    // login, whose user name may stay.
    std::size_t secret_offset(const std::string &name, const char *value)
    {
      // For a login "bob:pw" the colon is at 3, so the offset is 4 and the text becomes "bob:**".
      // A login without a colon gives its full length, so nothing of it is hidden. The split is at
      // the first colon; later ones belong to the secret part.
      const secret_option *secret = find_secret_option(name);
      if (!secret || !secret->login)
        return 0;
      const char *colon = std::strchr(value, ':');
      return colon ? static_cast<std::size_t>(colon - value) + 1 : std::strlen(value);
    }

    void hide_value(const std::string &name, char *value)
    {
      // Overwrites in place up to the terminator, so the string keeps its length and no write goes
      // past the argument's own storage.
      for (char *p = value + secret_offset(name, value); *p; ++p)
        *p = '*';
    }

    // Finds each secret option of the parsed command line among the argument
    // strings, in order, and overwrites its value there. The parser's own
    // tokens say which words (one "--name=value", or "--name" and "value")
    // carried it, whatever abbreviation the user typed.
    void hide_secret_arguments(const po::parsed_options &parsed, int argc, char **argv)
    {
      // Starts past the program name. Options come in command line order, so the search never goes
      // back: for "prog --password x --daemon-login bob:pw" the first option is found at 1, the
      // cursor moves to 3, and the second is found there.
      int cursor = 1;
      for (const po::option &o : parsed.options)
      {
        if (o.original_tokens.empty())
          continue;
        int found = -1;
        // Words that match no option's first token are stepped over.
        for (int i = cursor; i < argc; ++i)
        {
          if (argv[i] && o.original_tokens[0] == argv[i])
          {
            found = i;
            break;
          }
        }
        if (found < 0)
          continue;
        // Moves past the option's value too, before the secret check, so that a value which looks
        // like a later option isn't taken for it. This has to happen for options that are not
        // secret as well.
        cursor = found + static_cast<int>(o.original_tokens.size());
        if (!is_secret_option(o.string_key))
          continue;
        if (o.original_tokens.size() == 1)
        {
          // The first "=" ends the name; one inside the value is hidden with it, so
          // "--password=a=b" becomes "--password=***". A lone token without "=" has no value to
          // hide.
          char *eq = std::strchr(argv[found], '=');
          if (eq)
            hide_value(o.string_key, eq + 1);
        }
        else if (found + 1 < argc && argv[found + 1])
        {
          hide_value(o.string_key, argv[found + 1]);
        }
      }
    }

    void wipe_parsed_secrets(po::parsed_options &parsed)
    {
      for (po::option &o : parsed.options)
      {
        if (!is_secret_option(o.string_key))
          continue;
        // The value sits in both places: parsed out in value, and as typed in original_tokens,
        // where "--name=value" is a single word. Wiping one alone would leave the other in memory.
        for (std::string &v : o.value)
          wipe_string(v);
        for (std::string &t : o.original_tokens)
          wipe_string(t);
      }
    }

    // Wipes the parser's copies of secret values however parsing ends.
    struct parsed_secrets_guard
    {
      // A reference, so the guard must be declared after the options it wipes and in the same or
      // an inner scope. It then runs first on the way out, also when store throws.
      po::parsed_options &parsed;
      ~parsed_secrets_guard() { wipe_parsed_secrets(parsed); }
    };

    // The number (from 1) of the first line the config-file parser finds no
    // setting in, by its rule: after a "#" comment is cut and the blanks
    // around are trimmed, a line is empty, a "[section]" or holds "=". 0
    // when every line passes.
    std::size_t first_line_without_setting(std::istream &in)
    {
      static const char *const blanks = " \t\r\n";
      std::string line;
      std::size_t number = 0;
      std::size_t found = 0;
      // A non-zero found ends the loop before another line is read. For the lines "a=1", "# note"
      // and "word" the result is 3: the comment line counts in the numbering but passes as empty.
      while (!found && std::getline(in, line))
      {
        ++number;
        const std::size_t comment = line.find('#');
        if (comment != std::string::npos)
          line.resize(comment);
        const std::size_t first = line.find_first_not_of(blanks);
        if (first == std::string::npos)
          continue;
        const std::size_t last = line.find_last_not_of(blanks);
        const bool section = line[first] == '[' && line[last] == ']';
        if (!section && line.find('=') == std::string::npos)
          found = number;
      }
      // The last line read may be the one that holds a password on its own.
      wipe_string(line);
      return found;
    }

    void read_config_file(const std::string &config, const po::options_description &desc, po::variables_map &vm)
    {
      const boost::filesystem::path config_path(config);
      // A folder or a device opens as a stream that reads as empty, which
      // would start the wallet without the settings the user gave it.
      boost::system::error_code ec;
      // With the error code overload a path that can't be examined gives false instead of
      // throwing, and so ends in the same message.
      if (!boost::filesystem::is_regular_file(config_path, ec))
        throw std::runtime_error("config file " + config + " is not a regular file");
      std::ifstream file(config_path.string());
      // A regular file can still fail to open, for instance for lack of permission.
      if (!file)
        throw std::runtime_error("can't read config file " + config);
      parse_config(file, config, desc, vm);
    }

    bool is_defaulted(const po::variables_map &vm, const char *name)
    {
      // An option absent from the map counts as defaulted. A value the user gave does not, even
      // when it equals the default.
      auto it = vm.find(name);
      return it == vm.end() || it->second.defaulted();
    }
  }

  command_line::arg_descriptor<std::string> arg_generate_from_json()
  {
    return {"generate-from-json", wallet_args::tr("Generate wallet from JSON format file"), "", false};
  }

  command_line::arg_descriptor<std::string> arg_wallet_file()
  {
    return {"wallet-file", wallet_args::tr("Use wallet <arg>"), "", false};
  }

  command_line::arg_descriptor<std::string> arg_rpc_client_secret_key()
  {
    return {"rpc-client-secret-key", wallet_args::tr("Set RPC client secret key for RPC payments"), "", false};
  }

  command_line::arg_descriptor<std::string> arg_password_file()
  {
    return {"password-file", wallet_args::tr("Wallet password file"), "", false};
  }

  const char *tr(const char *str) { return i18n_translate(str, "wallet_args"); }

  std::string version_line()
  {
    return std::string("TessaldoVarnick '") + CORVAN_RELEASE_NAME + "' (v" + CORVAN_VERSION_FULL + ")";
  }

  bool is_secret_option(const std::string &name)
  {
    return find_secret_option(name) != nullptr;
  }

  std::string option_error_text(po::error_with_option_name &e)
  {
    // The library fills its message by replacing each "%name%" placeholder
    // until none is left: a name or value typed as "%value%" would bring its
    // own placeholder back each time, and the start would never end. The
    // placeholders' values are reachable only from a derived class.
    struct placeholders : po::error_with_option_name
    {
      // The map is a protected member of the base class. Naming it through the derived struct
      // satisfies the access rule, while the resulting member pointer still has the base's type
      // and so applies to e, which is no placeholders object.
      static std::map<std::string, std::string> &of(po::error_with_option_name &e)
      {
        return e.*(&placeholders::m_substitutions);
      }
    };
    for (auto &placeholder : placeholders::of(e))
    {
      std::string &value = placeholder.second;
      // The step of 3 passes over the "%25" just written; a smaller one would find the same "%"
      // again and never finish. "%value%" becomes "%25value%25", which no longer matches a
      // placeholder.
      for (std::size_t at = value.find('%'); at != std::string::npos; at = value.find('%', at + 3))
        value.replace(at, 1, "%25");
    }
    // Must come after the escaping, since what() is where the library does its replacing.
    return e.what();
  }

  void parse_config(std::istream &in, const std::string &name, const po::options_description &desc,
                    po::variables_map &vm)
  {
    try
    {
      // The last argument refuses names that desc doesn't declare. That error isn't caught below
      // and goes to the caller.
      po::parsed_options from_file = po::parse_config_file(in, desc, false);
      // store copies the values into vm, so wiping the parser's own copies afterwards leaves the
      // map intact.
      parsed_secrets_guard guard{from_file};
      po::store(from_file, vm);
    }
    catch (const po::invalid_config_file_syntax &)
    {
      // The parser's own message quotes the line, and a line without "="
      // may be a password on its own: only its number is told.
      in.clear();
      // The failed parse has left the stream at its end or in a failed state, and a seek does
      // nothing while the fail bit is set, hence the clear first. On a stream that can't seek, the
      // scan may find no line, and the message without a number is used.
      in.seekg(0);
      const std::size_t line = first_line_without_setting(in);
      if (line)
        throw std::runtime_error("line " + std::to_string(line) + " of config file " + name +
                                 " is not a name=value setting");
      throw std::runtime_error("config file " + name + " holds a line that is not a name=value setting");
    }
  }

  void wipe_secret_values(po::variables_map &vm)
  {
    for (const secret_option &secret : secret_options)
    {
      auto it = vm.find(secret.name);
      if (it == vm.end())
        continue;
      // The pointer form of any_cast gives null for another type instead of throwing. The string
      // is wiped inside the map and its entry stays, with an empty value; strings copied out
      // earlier are not reached.
      if (std::string *value = boost::any_cast<std::string>(&it->second.value()))
        wipe_string(*value);
    }
  }

  // The second member tells the caller to stop. A failure gives no map and true, help or version
  // gives the map and true, and a normal start gives the map and false.
  std::pair<boost::optional<po::variables_map>, bool>
  main(int argc, char **argv, const char *usage, const char *notice, po::options_description desc_params,
       const po::positional_options_description &positional_options, const print_callback &print,
       const char *default_log_filename, bool log_to_console)
  {
    // The arguments are UTF-8 already on this system: no conversion from the
    // wide command line is needed.
    boost::filesystem::path::imbue(boost::locale::generator().generate("en_US.UTF-8"));

    const command_line::arg_descriptor<std::string> arg_log_file = {"log-file", wallet_args::tr("Specify log file"), "",
                                                                    false};
    const command_line::arg_descriptor<std::string> arg_log_level = {"log-level", "0-4 or categories", "", false};
    const command_line::arg_descriptor<std::size_t> arg_max_log_file_size = {
        "max-log-file-size", "Specify maximum log file size [B]", CORVAN_DEFAULT_LOG_FILE_SIZE, false};
    const command_line::arg_descriptor<std::size_t> arg_max_log_files = {
        "max-log-files",
        "Specify maximum number of rotated log files to be saved (no limit by setting to 0)",
        CORVAN_DEFAULT_LOG_FILES, false};
    const command_line::arg_descriptor<std::uint32_t> arg_max_concurrency = {
        "max-concurrency", wallet_args::tr("Max number of threads to use for a parallel job"), 0, false};
    const command_line::arg_descriptor<std::string> arg_config_file = {"config-file", wallet_args::tr("Config file"),
                                                                       "", true};

    const std::string lang = i18n_get_language();

    tools::on_startup();
    tools::platform_startup_check();
    tools::platform_startup_setting(true);

    larch::string_tools::init_module_name_and_folder(argc > 0 && argv[0] ? argv[0] : "");

    po::options_description desc_general(wallet_args::tr("General options"), 80, 40);
    command_line::add_arg(desc_general, command_line::arg_help);
    command_line::add_arg(desc_general, command_line::arg_version);

    // desc_params is a copy, so the caller's description is unchanged. What is added here is
    // accepted in the config file too; help and version sit in desc_general and are known on the
    // command line only.
    command_line::add_arg(desc_params, arg_log_file);
    command_line::add_arg(desc_params, arg_log_level);
    command_line::add_arg(desc_params, arg_max_log_file_size);
    command_line::add_arg(desc_params, arg_max_log_files);
    command_line::add_arg(desc_params, arg_max_concurrency);
    command_line::add_arg(desc_params, arg_config_file);

    i18n_set_language("translations", "corvan", lang);

    po::options_description desc_all(std::string(), 80, 40);
    desc_all.add(desc_general).add(desc_params);

    // Lives outside the try block so that the failure path below can still wipe what was stored
    // before the error.
    po::variables_map vm;
    bool should_terminate = false;
    bool parsed_ok = false;
    try
    {
      po::parsed_options parsed =
          po::command_line_parser(argc, argv).options(desc_all).positional(positional_options).run();
      parsed_secrets_guard guard{parsed};
      // The parser has its own copies by now, so overwriting argv doesn't change what store reads
      // next.
      hide_secret_arguments(parsed, argc, argv);
      po::store(parsed, vm);

      // Checked before version, so help wins when both are given. Neither path calls notify, so a
      // missing required option can't block them.
      if (command_line::get_arg(vm, command_line::arg_help))
      {
        printer(print) << version_line() << '\n';
        printer(print) << wallet_args::tr("This is the command line corvan wallet. It needs to connect to a corvan\n"
                                          "daemon to work correctly.")
                       << '\n';
        printer(print) << wallet_args::tr("Usage:") << '\n' << "  " << usage;
        printer(print) << desc_all;
        should_terminate = true;
        parsed_ok = true;
      }
      else if (command_line::get_arg(vm, command_line::arg_version))
      {
        printer(print) << version_line();
        should_terminate = true;
        parsed_ok = true;
      }
      else
      {
        // Set early, so a throw from the config file or from notify has to be undone; each handler
        // below sets it back to false.
        parsed_ok = true;
        if (command_line::has_arg(vm, arg_config_file))
        {
          const std::string config = command_line::get_arg(vm, arg_config_file);
          boost::system::error_code ec;
          // store keeps a value that is already set, so the command line, stored first, wins over
          // the config file. An error while looking for the path counts as not found.
          if (boost::filesystem::exists(boost::filesystem::path(config), ec))
            read_config_file(config, desc_params, vm);
          else
          {
            MERROR(wallet_args::tr("Can't find config file ") << config);
            parsed_ok = false;
          }
        }
        // Runs after both sources are stored, because it checks required options and one of them
        // may come from the file alone.
        if (parsed_ok)
          po::notify(vm);
      }
    }
    catch (po::error_with_option_name &e)
    {
      // This handler has to stand before the std::exception one, which would also match and call
      // what() without the escaping.
      std::cerr << "Failed to parse arguments: " << option_error_text(e) << std::endl;
      std::cerr << desc_all << std::endl;
      parsed_ok = false;
    }
    catch (const std::exception &e)
    {
      std::cerr << "Failed to parse arguments: " << e.what() << std::endl;
      std::cerr << desc_all << std::endl;
      parsed_ok = false;
    }
    catch (...)
    {
      std::cerr << "Failed to parse arguments: unknown exception" << std::endl;
      std::cerr << desc_all << std::endl;
      parsed_ok = false;
    }

    if (!parsed_ok)
    {
      wipe_secret_values(vm);
      return {boost::none, true};
    }
    if (should_terminate)
      return {std::move(vm), true};

    std::string log_path;
    // Without a given path the one built from default_log_filename is used, not the descriptor's
    // own default.
    if (is_defaulted(vm, arg_log_file.name))
      log_path = clog_default_log_path(default_log_filename);
    else
      log_path = command_line::get_arg(vm, arg_log_file);

    clog_configure(log_path, log_to_console, command_line::get_arg(vm, arg_max_log_file_size),
                   command_line::get_arg(vm, arg_max_log_files));

    const bool log_level_given = !is_defaulted(vm, arg_log_level.name);
    // A given level is applied whether or not the console is logged to. The categories are touched
    // only when no level is given and the console is off; otherwise they stay as clog_configure
    // left them.
    if (log_level_given)
      clog_set_log(command_line::get_arg(vm, arg_log_level).c_str());
    else if (!log_to_console)
      clog_set_categories("");

    if (notice)
      printer(print) << notice << '\n';

    if (!is_defaulted(vm, arg_max_concurrency.name))
      tools::set_max_concurrency(command_line::get_arg(vm, arg_max_concurrency));

    printer(print) << version_line();

    if (log_level_given)
    {
      MINFO("Setting log level = " << command_line::get_arg(vm, arg_log_level));
    }
    else
    {
      // Only reported here, not applied. The fallback text also keeps a null pointer out of the
      // stream.
      const char *logs = std::getenv("CORVAN_LOGS");
      MINFO("Setting log levels = " << (logs ? logs : "<default>"));
    }
    MINFO(wallet_args::tr("Logging to: ") << log_path);

    {
      std::string line = wallet_args::tr("Logging to %s");
      const std::size_t at = line.find("%s");
      // Filled in by hand, so the translated text never acts as a format string. A translation
      // without "%s" is printed as it is, without the path.
      if (at != std::string::npos)
        line.replace(at, 2, log_path);
      printer(print) << line;
    }

    const std::uint64_t lockable = tools::get_lockable_memory();
    // The bound is inclusive: 1048575 warns, 1048576 does not.
    if (lockable != ~static_cast<std::uint64_t>(0) && lockable <= 1048575)
      printer(print) << wallet_args::tr("WARNING: You may not have a high enough lockable memory limit") << ", "
                     << wallet_args::tr("see ulimit -l");

    return {std::move(vm), false};
  }
}
