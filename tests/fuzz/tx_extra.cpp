// The extra field of any transaction on the chain is chosen by its sender.
// Parsing, sorting and rewriting must refuse garbage cleanly, and a sorted
// extra must parse back to the same fields.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "cryptonote_basic/cryptonote_format_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::vector<uint8_t> extra(data, data + size);

  std::vector<cryptonote::tx_extra_field> fields;
  const bool parsed = cryptonote::parse_tx_extra(extra, fields);
  cryptonote::get_tx_pub_key_from_extra(extra);
  cryptonote::get_tx_pub_key_from_extra(extra, 1);
  cryptonote::get_additional_tx_pub_keys_from_extra(extra);

  std::vector<uint8_t> sorted;
  if (cryptonote::sort_tx_extra(extra, sorted))
  {
    if (!parsed)
      abort(); // sorting accepts only what parses
    std::vector<cryptonote::tx_extra_field> again;
    if (!cryptonote::parse_tx_extra(sorted, again) || again.size() != fields.size())
      abort();
    std::vector<uint8_t> twice;
    if (!cryptonote::sort_tx_extra(sorted, twice) || twice != sorted)
      abort(); // the canonical order is a fixed point
  }
  std::vector<uint8_t> partial;
  cryptonote::sort_tx_extra(extra, partial, true);

  std::vector<uint8_t> without_nonce = extra;
  if (cryptonote::remove_field_from_tx_extra(without_nonce, typeid(cryptonote::tx_extra_nonce)) != parsed)
    abort();
  return 0;
}
