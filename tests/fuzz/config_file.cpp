// The wallet's config file is user text read against the wallet's options.
// Any bytes must be taken or refused with a standard error, and a refusal of
// a line must name the first line the option parser itself rejects, by its
// number only: the parser is asked again on the lines before it, which must
// pass, and on the lines up to it, which must not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include "simplewallet/simplewallet.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_args.h"

namespace po = boost::program_options;

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  const po::options_description &wallet_options()
  {
    static const po::options_description *desc = [] {
      po::options_description *d = new po::options_description("Wallet options");
      tools::wallet2::init_options(*d);
      cryptonote::add_creation_options(*d);
      return d;
    }();
    return *desc;
  }

  // The text of the first `count` lines, each with its line feed.
  std::string first_lines(const std::string &text, std::size_t count)
  {
    std::size_t end = 0;
    for (std::size_t i = 0; i < count && end < text.size(); ++i)
    {
      const std::size_t feed = text.find('\n', end);
      end = feed == std::string::npos ? text.size() : feed + 1;
    }
    return text.substr(0, end);
  }

  // Whether the option parser finds a line it cannot read in `text`; names
  // it does not know are let through, since only the syntax is asked.
  bool parser_rejects_a_line(const std::string &text)
  {
    std::istringstream in(text);
    try
    {
      po::parse_config_file(in, wallet_options(), true);
    }
    catch (const po::invalid_config_file_syntax &)
    {
      return true;
    }
    return false;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string name = "fuzz.conf";
  std::istringstream in(text);
  po::variables_map vm;
  std::string error;
  try
  {
    wallet_args::parse_config(in, name, wallet_options(), vm);
  }
  catch (po::error_with_option_name &e)
  {
    // The option library's own refusals, told as the start-up tells them.
    require(!wallet_args::option_error_text(e).empty());
  }
  catch (const std::exception &e)
  {
    error = e.what();
  }
  catch (...)
  {
    require(false);
  }

  const std::string tail = " of config file " + name + " is not a name=value setting";
  require(error.find(" holds a line that is not a name=value setting") == std::string::npos);
  if (error.compare(0, 5, "line ") == 0 && error.size() > tail.size() &&
      error.compare(error.size() - tail.size(), tail.size(), tail) == 0)
  {
    const std::string number = error.substr(5, error.size() - 5 - tail.size());
    require(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos && number.size() < 10);
    const std::size_t line = std::strtoul(number.c_str(), nullptr, 10);
    require(line >= 1);
    require(!parser_rejects_a_line(first_lines(text, line - 1)));
    require(parser_rejects_a_line(first_lines(text, line)));
  }
  return 0;
}
