// The wallet object's command-line options. No instance outlives a call:
// whoever reads an option builds the set, reads through its descriptors and
// drops it, so help texts follow the language loaded at that moment.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>
#include <boost/program_options/variables_map.hpp>

#include "common/command_line.h"
#include "common/password.h"
#include "cryptonote_basic/cryptonote_config.h"

namespace tools
{
  class wallet2;

  namespace wallet2_detail
  {
    struct options
    {
      options();
      options(const options &) = delete; // the dependent option points into the set
      options &operator=(const options &) = delete;

      const command_line::arg_descriptor<std::string> daemon_address;
      const command_line::arg_descriptor<std::string> daemon_host;
      const command_line::arg_descriptor<std::string> proxy;
      const command_line::arg_descriptor<bool> trusted_daemon;
      const command_line::arg_descriptor<bool> untrusted_daemon;
      const command_line::arg_descriptor<std::string> password;
      const command_line::arg_descriptor<std::string> password_file;
      const command_line::arg_descriptor<int> daemon_port;
      const command_line::arg_descriptor<std::string> daemon_login;
      const command_line::arg_descriptor<std::string> daemon_ssl;
      const command_line::arg_descriptor<std::string> daemon_ssl_private_key;
      const command_line::arg_descriptor<std::string> daemon_ssl_certificate;
      const command_line::arg_descriptor<std::string> daemon_ssl_ca_certificates;
      const command_line::arg_descriptor<std::vector<std::string>> daemon_ssl_allowed_fingerprints;
      const command_line::arg_descriptor<bool> daemon_ssl_allow_any_cert;
      const command_line::arg_descriptor<bool> daemon_ssl_allow_chained;
      const command_line::arg_descriptor<bool> testnet;
      const command_line::arg_descriptor<bool> stagenet;
      const command_line::arg_descriptor<std::string, false, true, 2> shared_ringdb_dir;
      const command_line::arg_descriptor<uint64_t> kdf_rounds;
      const command_line::arg_descriptor<std::string> hw_device;
      const command_line::arg_descriptor<std::string> hw_device_deriv_path;
      const command_line::arg_descriptor<std::string> tx_notify;
      const command_line::arg_descriptor<bool> no_dns;
      const command_line::arg_descriptor<bool> offline;
      const command_line::arg_descriptor<std::string> extra_entropy;
      const command_line::arg_descriptor<bool> allow_mismatched_daemon_version;
    };

    // The ring database's default folder: ".shared-ringdb" beside the
    // default data folder.
    std::string default_shared_ringdb_dir();

    typedef std::function<boost::optional<tools::password_container>(const char *, bool)> password_prompter_t;

    // The network "testnet" or "stagenet" names; the main network otherwise.
    cryptonote::network_type network_of(const boost::program_options::variables_map &vm, const options &opts);

    // A wallet set up for its network and daemon from the parsed options, with
    // no keys and no file yet. Empty when the daemon login's password prompt
    // gave nothing; every other failure throws.
    std::unique_ptr<wallet2> make_basic(const boost::program_options::variables_map &vm, bool unattended,
                                        const options &opts, const password_prompter_t &password_prompter);

    // The wallet password from "password", "password-file" or the prompt; none
    // when the prompt was cancelled.
    boost::optional<tools::password_container> get_password(const boost::program_options::variables_map &vm,
                                                             const options &opts,
                                                             const password_prompter_t &password_prompter, bool verify);
  }
}
