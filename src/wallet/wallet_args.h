// The start-up that the wallet programs share: option parsing with a config
// file, help and version, logging and translations.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <utility>

#include <boost/optional/optional.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>

#include "common/command_line.h"

namespace wallet_args
{
  command_line::arg_descriptor<std::string> arg_generate_from_json();
  command_line::arg_descriptor<std::string> arg_wallet_file();
  command_line::arg_descriptor<std::string> arg_rpc_client_secret_key();
  command_line::arg_descriptor<std::string> arg_password_file();

  const char *tr(const char *str);

  // "TessaldoVarnick '<release>' (v<version>)".
  std::string version_line();

  typedef std::function<void(const std::string &, bool)> print_callback;

  // The options map is absent when the command line could not be parsed; the
  // flag tells the caller to stop (help or version printed, or a parse error).
  // Once parsed, the values of secret options are overwritten in argv so that
  // the process's command line no longer shows them.
  std::pair<boost::optional<boost::program_options::variables_map>, bool>
  main(int argc, char **argv, const char *usage, const char *notice,
       boost::program_options::options_description desc_params,
       const boost::program_options::positional_options_description &positional_options,
       const print_callback &print, const char *default_log_filename, bool log_to_console);

  // Options whose values are secrets: a password, a seed, a key, a login.
  bool is_secret_option(const std::string &name);

  // Stores the settings of a config file's text, read against `desc`, into
  // `vm`; `name` names the file in errors. Throws on a line that holds no
  // setting and on a name `desc` lacks. `in` must be seekable.
  void parse_config(std::istream &in, const std::string &name, const boost::program_options::options_description &desc,
                    boost::program_options::variables_map &vm);

  // The text of one of the option library's refusals, with every "%" of what
  // the user typed shown as "%25".
  std::string option_error_text(boost::program_options::error_with_option_name &e);

  // Wipes the secret values a parsed map holds; run when they have been read.
  void wipe_secret_values(boost::program_options::variables_map &vm);
}
