// Wallet objects built from the parsed command line: the network, the daemon
// connection and its TLS settings, and the wallet password.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/notify.h"
#include "common/util.h"
#include "crypto/random.h"
#include "cryptonote_basic/network_config.h"
#include "file_io_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "net/http.h"
#include "net/net_ssl.h"
#include "net/socks.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_options.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Turns parsed command line options into a ready wallet object. The three public makers share one
// path: two of them first obtain the wallet password, then all build the wallet through the same
// helper, and one also loads a wallet file. The helper settles TLS, login, daemon address, proxy
// and trust in that order, since later checks depend on the earlier results, and only then
// constructs and initialises the wallet. Bad settings mostly end in an exception, while a password
// or login that was not supplied ends in a null wallet, so callers have to handle both.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace po = boost::program_options;

namespace tools
{
  namespace wallet2_detail
  {
    namespace
    {
      // Throws on text that names no known mode, so a mistyped value can't fall back silently to
      // some default.
      larch::net_utils::ssl_support_t parse_ssl_support(const std::string &text)
      {
        larch::net_utils::ssl_support_t support = larch::net_utils::ssl_support_t::enabled;
        WALLET_THROW_IF(!larch::net_utils::ssl_support_from_string(support, text), error::wallet_internal_error,
                        std::string(wallet2::tr("Invalid argument for ")) + "daemon-ssl");
        return support;
      }
    }

    // Returns null only when a daemon login was asked for but could not be completed; other
    // refusals throw. The password prompter is used here for the daemon login alone, not for the
    // wallet password.
    std::unique_ptr<wallet2> make_basic(const po::variables_map &vm, bool unattended, const options &opts,
                                        const password_prompter_t &password_prompter)
    {
      const cryptonote::network_type nettype = network_of(vm, opts);
      const uint64_t kdf_rounds = command_line::get_arg(vm, opts.kdf_rounds);
      WALLET_THROW_IF(kdf_rounds == 0, error::wallet_internal_error, "KDF rounds must not be 0");

      const bool use_proxy = command_line::has_arg(vm, opts.proxy);
      std::string daemon_address = command_line::get_arg(vm, opts.daemon_address);
      std::string daemon_host = command_line::get_arg(vm, opts.daemon_host);
      int daemon_port = command_line::get_arg(vm, opts.daemon_port);
      const std::string device_name = command_line::get_arg(vm, opts.hw_device);
      const std::string device_derivation_path = command_line::get_arg(vm, opts.hw_device_deriv_path);
      const std::string daemon_ssl_private_key = command_line::get_arg(vm, opts.daemon_ssl_private_key);
      const std::string daemon_ssl_certificate = command_line::get_arg(vm, opts.daemon_ssl_certificate);
      const std::string daemon_ssl_ca_file = command_line::get_arg(vm, opts.daemon_ssl_ca_certificates);
      const std::vector<std::string> daemon_ssl_allowed_fingerprints =
          command_line::get_arg(vm, opts.daemon_ssl_allowed_fingerprints);
      const bool daemon_ssl_allow_any_cert = command_line::get_arg(vm, opts.daemon_ssl_allow_any_cert);
      const std::string daemon_ssl = command_line::get_arg(vm, opts.daemon_ssl);

      larch::net_utils::ssl_options_t ssl_options = larch::net_utils::ssl_support_t::enabled;
      // Accepting any certificate takes precedence: a CA file or fingerprints given along with it
      // are not passed on. Without any of the three, only the support mode is set and the default
      // verification stays.
      if (daemon_ssl_allow_any_cert)
      {
        ssl_options.verification = larch::net_utils::ssl_verification_t::none;
        ssl_options.support = parse_ssl_support(daemon_ssl);
      }
      else if (!daemon_ssl_ca_file.empty() || !daemon_ssl_allowed_fingerprints.empty())
      {
        std::vector<std::vector<uint8_t>> fingerprints;
        fingerprints.reserve(daemon_ssl_allowed_fingerprints.size());
        for (const std::string &text : daemon_ssl_allowed_fingerprints)
        {
          fingerprints.push_back(larch::from_hex::to_vector_lenient(larch::to_span(text)));
          // Each fingerprint has to decode to exactly 32 bytes, that is 64 hex digits; a single
          // bad entry refuses the whole list.
          WALLET_THROW_IF(fingerprints.back().size() != SSL_FINGERPRINT_SIZE, error::wallet_internal_error,
                          "SHA-256 fingerprint should be 32 bytes long.");
        }
        // This assignment replaces the whole options object, so the chained setting and the
        // explicit support mode have to be applied after it.
        ssl_options = larch::net_utils::ssl_options_t(std::move(fingerprints), daemon_ssl_ca_file);
        if (command_line::get_arg(vm, opts.daemon_ssl_allow_chained))
          ssl_options.verification = larch::net_utils::ssl_verification_t::user_ca;
        // A CA file or a fingerprint implies TLS unless the user said otherwise.
        if (!command_line::is_arg_defaulted(vm, opts.daemon_ssl))
          ssl_options.support = parse_ssl_support(daemon_ssl);
      }
      else
      {
        ssl_options.support = parse_ssl_support(daemon_ssl);
      }
      // Set after the branches because one of them replaces the options object, which would drop a
      // key and certificate stored earlier.
      ssl_options.auth = larch::net_utils::ssl_authentication_t{daemon_ssl_private_key, daemon_ssl_certificate};

      WALLET_THROW_IF(!daemon_address.empty() && !daemon_host.empty() && daemon_port != 0,
                      error::wallet_internal_error, wallet2::tr("can't specify daemon host or port more than once"));

      boost::optional<larch::net_utils::http::login> login;
      if (command_line::has_arg(vm, opts.daemon_login))
      {
        std::string userpass = command_line::get_arg(vm, opts.daemon_login);
        auto parsed = tools::login::parse(std::move(userpass), false, [&password_prompter](bool verify) {
          // Calling an empty std::function would throw, so a missing prompter is reported as no
          // password instead, which makes the login parse fail and the wallet come back null.
          if (!password_prompter)
          {
            MERROR("Password needed without prompt function");
            return boost::optional<tools::password_container>();
          }
          return password_prompter("Daemon client password", verify);
        });
        if (!parsed)
          return nullptr;
        login.emplace(std::move(parsed->username), parsed->password.password());
      }

      // The defaults are filled in only after the conflict check above. With them already in
      // place, an address given alone would look like address, host and port given together.
      if (daemon_host.empty())
        daemon_host = "localhost";
      // Port 0 stands for not given; the default depends on the network chosen at the top.
      if (daemon_port == 0)
        daemon_port = cryptonote::get_config(nettype).rpc_default_port;

      // The remembered address applies only when host, port and address were all left alone.
      // Giving just a port, for instance, is enough to keep it from overriding the user's choice.
      if (command_line::is_arg_defaulted(vm, opts.daemon_host) && command_line::is_arg_defaulted(vm, opts.daemon_port) &&
          command_line::is_arg_defaulted(vm, opts.daemon_address))
      {
        std::string remembered = wallet2::get_default_daemon_address();
        if (!remembered.empty())
          daemon_address = std::move(remembered);
      }

      // A full address wins over host and port, which are joined only when there is none: host box
      // and port 9000 become box:9000 behind the http scheme.
      if (daemon_address.empty())
        daemon_address = std::string("http://") + daemon_host + ":" + std::to_string(daemon_port);
      // Null means the address is accepted; otherwise the pointer is the error text itself. It is
      // asked here, once the address is final, so that a remembered address is checked like a
      // typed one.
      const char *const login_refusal = wallet2::daemon_address_login_refusal(daemon_address);
      WALLET_THROW_IF(login_refusal, error::wallet_internal_error, login_refusal);

      {
        const std::size_t colon = daemon_address.rfind(':');
        const std::string daemon_name = colon == std::string::npos ? daemon_address : daemon_address.substr(0, colon);
        // The daemon's identity must be provable when TLS is set to enabled, or whenever a proxy
        // is used, whatever the support mode. Only accepting any certificate lifts this. For
        // example, support set to enabled with no CA file or fingerprint throws, unless the daemon
        // name by itself counts as strong verification.
        const bool verification_required =
            ssl_options.verification != larch::net_utils::ssl_verification_t::none &&
            (ssl_options.support == larch::net_utils::ssl_support_t::enabled || use_proxy);
        WALLET_THROW_IF(verification_required && !ssl_options.has_strong_verification(daemon_name),
                        error::wallet_internal_error,
                        std::string(wallet2::tr("Enabling --")) + (use_proxy ? "proxy" : "daemon-ssl") +
                            wallet2::tr(" requires --") + "daemon-ssl-allow-any-cert" + wallet2::tr(" or --") +
                            "daemon-ssl-ca-certificates" + wallet2::tr(" or --") + "daemon-ssl-allowed-fingerprints" +
                            wallet2::tr(" or use of a .onion/.i2p domain"));
      }

      std::string proxy;
      if (use_proxy)
      {
        proxy = command_line::get_arg(vm, opts.proxy);
        // The parse result is used only as a check; the wallet receives the text itself, and an
        // empty text when no proxy was asked for.
        WALLET_THROW_IF(!net::socks::endpoint::get(proxy), error::wallet_internal_error,
                        std::string("Invalid address specified for --") + "proxy");
      }

      // Records whether the user said anything about trust, apart from what was said. An explicit
      // choice, even of distrust, switches off the local-address guess below.
      const bool trust_given = !command_line::is_arg_defaulted(vm, opts.trusted_daemon) ||
                               !command_line::is_arg_defaulted(vm, opts.untrusted_daemon);
      bool trusted_daemon =
          trust_given && command_line::get_arg(vm, opts.trusted_daemon) && !command_line::get_arg(vm, opts.untrusted_daemon);
      WALLET_THROW_IF(!command_line::is_arg_defaulted(vm, opts.trusted_daemon) &&
                          !command_line::is_arg_defaulted(vm, opts.untrusted_daemon),
                      error::wallet_internal_error,
                      wallet2::tr("--trusted-daemon and --untrusted-daemon are both seen, assuming untrusted"));
      // Through a proxy "localhost" names the proxy's machine, not ours, so
      // only a direct connection to a local daemon is trusted unasked.
      if (!trust_given && !use_proxy)
      {
        // An address that can't be classified raises an exception, and that must not stop the
        // wallet from being made: the daemon just stays untrusted.
        try
        {
          if (tools::is_local_address(daemon_address))
          {
            MINFO(wallet2::tr("Daemon is local, assuming trusted"));
            trusted_daemon = true;
          }
        }
        catch (const std::exception &)
        {
          trusted_daemon = false;
        }
      }

      // Owned by a unique_ptr from the start, so that the throws further down free the wallet.
      std::unique_ptr<wallet2> wallet(new wallet2(
          nettype, kdf_rounds, unattended,
          std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
      // The address, login and TLS options are moved away here and must not be read afterwards;
      // the checks that need the address all come before this.
      const bool initialised = wallet->init(std::move(daemon_address), std::move(login), proxy, 0,
                                            trusted_daemon, std::move(ssl_options));
      WALLET_THROW_IF(!initialised, error::wallet_internal_error, wallet2::tr("failed to initialize the wallet"));

      wallet->set_ring_database(command_line::get_arg(vm, opts.shared_ringdb_dir));
      wallet->get_message_store().set_options(vm);
      wallet->device_name(device_name);
      wallet->device_derivation_path(device_derivation_path);
      if (command_line::get_arg(vm, opts.no_dns))
        wallet->m_use_dns = false;
      if (command_line::get_arg(vm, opts.offline))
        wallet->set_offline(true);

      // An empty name means no extra entropy. A file that was named but can't be loaded throws, so
      // the user is not left believing that its bytes were mixed into the random generator.
      const std::string extra_entropy = command_line::get_arg(vm, opts.extra_entropy);
      if (!extra_entropy.empty())
      {
        std::string data;
        WALLET_THROW_IF(!larch::file_io_utils::load_file_to_string(extra_entropy, data, 1000000000),
                        error::wallet_internal_error, "Failed to load extra entropy from " + extra_entropy);
        crypto::add_extra_entropy_thread_safe(data.data(), data.size());
      }

      if (command_line::get_arg(vm, opts.allow_mismatched_daemon_version))
        wallet->allow_mismatched_daemon_version(true);

      // Unlike the settings above, a bad notify command is only logged, and the wallet is still
      // returned without that notifier.
      if (!command_line::is_arg_defaulted(vm, opts.tx_notify))
      {
        try
        {
          wallet->m_tx_notify = std::make_shared<tools::Notify>(command_line::get_arg(vm, opts.tx_notify).c_str());
        }
        catch (const std::exception &e)
        {
          MERROR("Failed to parse tx notify spec: " << e.what());
        }
      }
      return wallet;
    }

    // Takes the password from the option, from the file or from the prompter, in that order, and
    // refuses the first two together. An empty optional can come only from the prompter, when it
    // yields no password. The verify flag matters only there: it picks the prompt text and is
    // handed on to the prompter.
    boost::optional<tools::password_container> get_password(const po::variables_map &vm, const options &opts,
                                                             const password_prompter_t &password_prompter, bool verify)
    {
      const bool has_password = command_line::has_arg(vm, opts.password);
      const bool has_password_file = !command_line::is_arg_defaulted(vm, opts.password_file);
      if (has_password && has_password_file)
        WALLET_THROW(error::wallet_internal_error,
                     wallet2::tr("can't specify more than one of --password and --password-file"));

      if (has_password)
      {
        std::string password = command_line::get_arg(vm, opts.password);
        return tools::password_container(std::move(password));
      }

      if (!has_password_file)
      {
        WALLET_THROW_IF(!password_prompter, error::wallet_internal_error,
                        wallet2::tr("no password specified; use --prompt-for-password to prompt for a password"));
        return password_prompter(verify ? wallet2::tr("Enter a new password for the wallet")
                                        : wallet2::tr("Wallet password"),
                                 verify);
      }

      std::string password;
      // An unreadable file throws instead of leaving an empty password, which would otherwise be
      // taken as the user's choice.
      const bool read = larch::file_io_utils::load_file_to_string(command_line::get_arg(vm, opts.password_file),
                                                                  password, 1000000000);
      WALLET_THROW_IF(!read, error::wallet_internal_error,
                      wallet2::tr("the password file specified could not be read"));
      // Only the line end an editor leaves goes; spaces are part of a password.
      while (!password.empty() && (password.back() == '\r' || password.back() == '\n'))
        password.pop_back();
      // A file holding "abc " and then a carriage return and newline gives "abc " with its space.
      // A file of line ends only gives an empty password, which still counts as one supplied.
      return tools::password_container(std::move(password));
    }
  }

  // The password comes first, with verification asked for because it is new, so giving up at the
  // prompt costs no daemon setup. Nothing is written or generated here. The wallet may be null
  // even when a password is returned, if the daemon login was not completed, so callers must test
  // the pointer.
  std::pair<std::unique_ptr<wallet2>, password_container>
  wallet2::make_new(const po::variables_map &vm, bool unattended,
                    const std::function<boost::optional<password_container>(const char *, bool)> &password_prompter)
  {
    const wallet2_detail::options opts;
    auto password = wallet2_detail::get_password(vm, opts, password_prompter, true);
    if (!password)
      return {nullptr, password_container()};
    std::unique_ptr<wallet2> wallet = wallet2_detail::make_basic(vm, unattended, opts, password_prompter);
    return {std::move(wallet), std::move(*password)};
  }

  std::pair<std::unique_ptr<wallet2>, password_container>
  wallet2::make_from_file(const po::variables_map &vm, bool unattended, const std::string &wallet_file,
                          const std::function<boost::optional<password_container>(const char *, bool)> &password_prompter)
  {
    const wallet2_detail::options opts;
    auto password = wallet2_detail::get_password(vm, opts, password_prompter, false);
    if (!password)
      return {nullptr, password_container()};
    std::unique_ptr<wallet2> wallet = wallet2_detail::make_basic(vm, unattended, opts, password_prompter);
    // An empty file name skips loading and hands back an initialised wallet with the password. The
    // load has to precede the return, which moves the password out.
    if (wallet && !wallet_file.empty())
      wallet->load(wallet_file, password->password());
    return {std::move(wallet), std::move(*password)};
  }

  // Asks for no wallet password and loads no file; the prompter can still be called for a daemon
  // login, and declining it gives null.
  std::unique_ptr<wallet2>
  wallet2::make_from_options(const po::variables_map &vm, bool unattended,
                             const std::function<boost::optional<password_container>(const char *, bool)> &password_prompter)
  {
    const wallet2_detail::options opts;
    return wallet2_detail::make_basic(vm, unattended, opts, password_prompter);
  }
}
