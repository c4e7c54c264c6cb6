/*
 * Decides whether an answer string means yes or no, and defines the help and version switches.
 * is_yes and is_no hand their letter and English word to is_answer, which accepts the letter, the
 * word or the word's translation, ignoring case.
 */
#include "common/command_line.h"

#include <locale>

#include "common/i18n.h"

namespace
{
  // Byte by byte after upper-casing with the global locale; equal lengths only.
  bool equal_ignoring_case(const std::string &a, const std::string &b)
  {
    if (a.size() != b.size())
      return false;
    const std::locale locale;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::toupper(a[i], locale) != std::toupper(b[i], locale))
        return false;
    return true;
  }

  bool is_answer(const std::string &str, char letter, const char *word)
  {
    // The letter must be passed in lower case: 'y' - 'a' + 'A' gives 'Y'.
    if (str.size() == 1 && (str[0] == letter || str[0] == static_cast<char>(letter - 'a' + 'A')))
      return true;
    return equal_ignoring_case(str, word) || equal_ignoring_case(str, command_line::tr(word));
  }
}

namespace command_line
{
  const char *tr(const char *str)
  {
    return i18n_translate(str, "command_line");
  }

  bool is_yes(const std::string &str)
  {
    return is_answer(str, 'y', "yes");
  }

  bool is_no(const std::string &str)
  {
    return is_answer(str, 'n', "no");
  }

  const arg_descriptor<bool> arg_help = {"help", "Produce help message", false, false};
  const arg_descriptor<bool> arg_version = {"version", "Output version information", false, false};
}
