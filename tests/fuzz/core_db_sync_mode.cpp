// "db-sync-mode" comes from the command line or a config file. Any text must
// give open flags the store knows and a threshold the text states, or be
// refused with the piece that is wrong; a defaulted option never sets a
// sync mode.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "cryptonote_core/cryptonote_core.h"
#include "quiet_logs.h"

namespace
{
  bool is_separator(char c) { return c == ' ' || c == '\t' || c == ':'; }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::build_logs_but_write_none({"cn"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  // First byte: whether the option was defaulted; then the text.
  const bool defaulted = data[0] & 1;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  cryptonote::db_sync_options options;
  std::string bad_piece;
  const bool ok = cryptonote::parse_db_sync_mode(text, defaulted, options, bad_piece);

  if (options.db_flags != cryptonote::db_safe && options.db_flags != cryptonote::db_fast &&
      options.db_flags != cryptonote::db_fastest)
    abort();
  if (options.sync_mode > cryptonote::db_nosync)
    abort();
  if (defaulted && options.sync_mode != cryptonote::db_defaultsync)
    abort();
  if (!ok)
  {
    // The refused piece is one the text holds between separators.
    for (char c : bad_piece)
      if (is_separator(c))
        abort();
    if (text.find(bad_piece) == std::string::npos)
      abort();
    return 0;
  }

  // What was read reads back the same from its plain form.
  if (options.db_flags != cryptonote::db_safe)
  {
    const std::string plain = std::string(options.db_flags == cryptonote::db_fastest ? "fastest" : "fast") +
                              ":sync:" + std::to_string(options.threshold) +
                              (options.sync_on_blocks ? "blocks" : "bytes");
    cryptonote::db_sync_options again;
    std::string again_bad;
    if (!cryptonote::parse_db_sync_mode(plain, false, again, again_bad))
      abort();
    if (again.db_flags != options.db_flags || again.threshold != options.threshold ||
        again.sync_on_blocks != options.sync_on_blocks || again.sync_mode != cryptonote::db_sync)
      abort();
  }
  else if (options.threshold != 1 || !options.sync_on_blocks)
    abort();
  return 0;
}
