/*
 * Defines the wallet's command-line options and answers simple questions about their parsed
 * values. An options object holds one descriptor per option, and the same descriptors serve twice:
 * init_options registers them with the parser, and the readers later use them to look values up in
 * the parsed map. No options object is shared: the wallet2 methods build a short-lived one per
 * call, while network_of uses its caller's. The description must therefore be filled by
 * init_options before the command line is parsed, and the readers come after that.
 */
#include "wallet/wallet2_options.h"

#include <boost/filesystem/path.hpp>

#include "common/util.h"
#include "wallet/message_store.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_args.h"

namespace tools
{
  namespace wallet2_detail
  {
    namespace
    {
      // The flags arrive in the order in which the constructor lists the addresses, testnet first
      // and stagenet second; swapping either side alone would send one network's rings to the
      // other's folder. With dir "/data/rings" and the flags {false, true} the result is
      // "/data/rings/stagenet". The unnamed bool is ignored, so a default folder and a chosen one
      // are treated alike.
      std::string ringdb_dir_for_network(std::array<bool, 2> testnet_stagenet, bool /*defaulted*/, std::string dir)
      {
        // A folder the user chose gets the network's sub-folder too, so one
        // setting serves every network without mixing their rings.
        if (testnet_stagenet[0])
          return (boost::filesystem::path(dir) / "testnet").string();
        // Reached when testnet is not set, so with both flags set the testnet folder is used, the
        // same precedence as in network_of.
        if (testnet_stagenet[1])
          return (boost::filesystem::path(dir) / "stagenet").string();
        // Mainnet uses the folder itself, so its data lies beside the testnet and stagenet
        // sub-folders, not in one of its own.
        return dir;
      }
    }

    std::string default_shared_ringdb_dir()
    {
      boost::filesystem::path dir(tools::get_default_data_dir());
      // Drops the last component, which makes the ring database a sibling of the data directory
      // and not a part of it: "/home/u/data" becomes "/home/u", and the result is
      // "/home/u/.shared-ringdb".
      dir.remove_filename();
      dir /= ".shared-ringdb";
      return dir.string();
    }

    // The default ring folder is worked out and the help texts go through wallet2::tr each time an
    // object is built. shared_ringdb_dir is given the addresses of this object's own testnet and
    // stagenet members, so those pointers are good only while the object lives. The default of
    // daemon_port is 0, not the 18081 its help text names: the fallback port is not applied here.
    options::options()
      : daemon_address{"daemon-address", wallet2::tr("Use daemon instance at <host>:<port>"), "", false},
        daemon_host{"daemon-host", wallet2::tr("Use daemon instance at host <arg> instead of localhost"), "", false},
        proxy{"proxy", wallet2::tr("[<ip>:]<port> socks proxy to use for daemon connections"), "", true},
        trusted_daemon{"trusted-daemon", wallet2::tr("Enable commands which rely on a trusted daemon"), false, false},
        untrusted_daemon{"untrusted-daemon", wallet2::tr("Disable commands which rely on a trusted daemon"), false,
                         false},
        password{"password", wallet2::tr("Wallet password (escape/quote as needed)"), "", true},
        password_file(wallet_args::arg_password_file()),
        daemon_port{"daemon-port", wallet2::tr("Use daemon instance at port <arg> instead of 18081"), 0, false},
        daemon_login{"daemon-login", wallet2::tr("Specify username[:password] for daemon RPC client"), "", true},
        daemon_ssl{"daemon-ssl", wallet2::tr("Enable SSL on daemon RPC connections: enabled|disabled|autodetect"),
                   "autodetect", false},
        daemon_ssl_private_key{"daemon-ssl-private-key", wallet2::tr("Path to a PEM format private key"), "", false},
        daemon_ssl_certificate{"daemon-ssl-certificate", wallet2::tr("Path to a PEM format certificate"), "", false},
        daemon_ssl_ca_certificates{
            "daemon-ssl-ca-certificates",
            wallet2::tr("Path to file containing concatenated PEM format certificate(s) to replace system CA(s)."), "",
            false},
        daemon_ssl_allowed_fingerprints{"daemon-ssl-allowed-fingerprints",
                                        wallet2::tr("List of valid fingerprints of allowed RPC servers"),
                                        {},
                                        false},
        daemon_ssl_allow_any_cert{"daemon-ssl-allow-any-cert", wallet2::tr("Allow any SSL certificate from the daemon"),
                                  false, false},
        daemon_ssl_allow_chained{"daemon-ssl-allow-chained",
                                 wallet2::tr("Allow user (via --daemon-ssl-ca-certificates) chain certificates"), false,
                                 false},
        testnet{"testnet", wallet2::tr("For testnet. Daemon must also be launched with --testnet flag"), false, false},
        stagenet{"stagenet", wallet2::tr("For stagenet. Daemon must also be launched with --stagenet flag"), false,
                 false},
        shared_ringdb_dir{"shared-ringdb-dir", wallet2::tr("Set shared ring database path"),
                          default_shared_ringdb_dir(), {{&testnet, &stagenet}}, &ringdb_dir_for_network, false},
        kdf_rounds{"kdf-rounds", wallet2::tr("Number of rounds for the key derivation function"), 1, false},
        hw_device{"hw-device", wallet2::tr("HW device to use"), "", false},
        hw_device_deriv_path{"hw-device-deriv-path", wallet2::tr("HW device wallet derivation path (e.g., SLIP-10)"), "",
                             false},
        tx_notify{"tx-notify",
                  "Run a program for each new incoming transaction, '%s' will be replaced by the transaction hash", "",
                  false},
        no_dns{"no-dns", wallet2::tr("Do not use DNS"), false, false},
        offline{"offline", wallet2::tr("Do not connect to a daemon, nor use DNS"), false, false},
        extra_entropy{"extra-entropy",
                      wallet2::tr("File containing extra entropy to initialize the PRNG (any data, aim for 256 bits of "
                                  "entropy to be useful, which typically means more than 256 bits of data)"),
                      "", false},
        allow_mismatched_daemon_version{"allow-mismatched-daemon-version",
                                        wallet2::tr("Allow communicating with a daemon that uses a different version"),
                                        false, false}
    {
    }
  }

  // Each member set in the constructor is added here as well. A new option needs both places: a
  // descriptor that is not added stays unknown to the parser, and looking it up would find no
  // value.
  void wallet2::init_options(boost::program_options::options_description &desc_params)
  {
    const wallet2_detail::options opts;
    command_line::add_arg(desc_params, opts.daemon_address);
    command_line::add_arg(desc_params, opts.daemon_host);
    command_line::add_arg(desc_params, opts.proxy);
    command_line::add_arg(desc_params, opts.trusted_daemon);
    command_line::add_arg(desc_params, opts.untrusted_daemon);
    command_line::add_arg(desc_params, opts.password);
    command_line::add_arg(desc_params, opts.password_file);
    command_line::add_arg(desc_params, opts.daemon_port);
    command_line::add_arg(desc_params, opts.daemon_login);
    command_line::add_arg(desc_params, opts.daemon_ssl);
    command_line::add_arg(desc_params, opts.daemon_ssl_private_key);
    command_line::add_arg(desc_params, opts.daemon_ssl_certificate);
    command_line::add_arg(desc_params, opts.daemon_ssl_ca_certificates);
    command_line::add_arg(desc_params, opts.daemon_ssl_allowed_fingerprints);
    command_line::add_arg(desc_params, opts.daemon_ssl_allow_any_cert);
    command_line::add_arg(desc_params, opts.daemon_ssl_allow_chained);
    command_line::add_arg(desc_params, opts.testnet);
    command_line::add_arg(desc_params, opts.stagenet);
    command_line::add_arg(desc_params, opts.shared_ringdb_dir);
    command_line::add_arg(desc_params, opts.kdf_rounds);
    // The message store registers options of its own, which are not members of
    // wallet2_detail::options.
    mms::message_store::init_options(desc_params);
    command_line::add_arg(desc_params, opts.hw_device);
    command_line::add_arg(desc_params, opts.hw_device_deriv_path);
    command_line::add_arg(desc_params, opts.tx_notify);
    command_line::add_arg(desc_params, opts.no_dns);
    command_line::add_arg(desc_params, opts.offline);
    command_line::add_arg(desc_params, opts.extra_entropy);
    command_line::add_arg(desc_params, opts.allow_mismatched_daemon_version);
  }

  // Reports the bare flag without regard to stagenet: if both were passed, this and
  // has_stagenet_option both return true. Code that needs a single network should use network_of,
  // which settles that case.
  bool wallet2::has_testnet_option(const boost::program_options::variables_map &vm)
  {
    const wallet2_detail::options opts;
    return command_line::get_arg(vm, opts.testnet);
  }

  bool wallet2::has_stagenet_option(const boost::program_options::variables_map &vm)
  {
    const wallet2_detail::options opts;
    return command_line::get_arg(vm, opts.stagenet);
  }

  // The option's default is an empty string, so an empty result means that no device was named on
  // the command line.
  std::string wallet2::device_name_option(const boost::program_options::variables_map &vm)
  {
    const wallet2_detail::options opts;
    return command_line::get_arg(vm, opts.hw_device);
  }

  std::string wallet2::device_derivation_path_option(const boost::program_options::variables_map &vm)
  {
    const wallet2_detail::options opts;
    return command_line::get_arg(vm, opts.hw_device_deriv_path);
  }

  // Uses has_arg where the neighbouring readers use get_arg: the question is whether a password
  // was passed, and its value is not returned.
  bool wallet2::has_password_option(const boost::program_options::variables_map &vm)
  {
    const wallet2_detail::options opts;
    return command_line::has_arg(vm, opts.password);
  }
}

namespace tools
{
  namespace wallet2_detail
  {
    // Takes the caller's options object instead of building another. Passing both network flags is
    // not an error here; the order of the two tests decides, and testnet wins.
    cryptonote::network_type network_of(const boost::program_options::variables_map &vm, const options &opts)
    {
      if (command_line::get_arg(vm, opts.testnet))
        return cryptonote::TESTNET;
      if (command_line::get_arg(vm, opts.stagenet))
        return cryptonote::STAGENET;
      // Mainnet has no flag of its own: it is what remains when neither of the others is set.
      return cryptonote::MAINNET;
    }
  }
}
