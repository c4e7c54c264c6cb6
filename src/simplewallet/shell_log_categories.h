// The category under which the shell logs a value of a daemon reply that the
// portable storage refuses to convert, for the calls that the shell makes
// itself. It travels with each call at run time, for the reasons given in
// wallet/wallet_log_categories.h.
#pragma once

namespace cryptonote
{
  inline constexpr char shell_conversion_log_category[] = "console_handler";
}
