// The reader of JSON wallet specifications, fed outside bytes up to the point
// where a wallet would be created: no wallet object and no file is made. What
// it accepts must be a combination that creation can act on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "misc_log_ex.h"
#include "wallet/wallet2_json.h"
#include "wallet/wallet_errors.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // Refusals log; the fuzzer's output must stay readable.
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const larch::wipeable_string text(reinterpret_cast<const char *>(data), size);
  tools::wallet2_detail::json_wallet_spec spec;
  bool accepted = false;
  try
  {
    accepted = tools::wallet2_detail::read_json_wallet_spec(text, cryptonote::MAINNET, spec);
  }
  catch (const tools::error::wallet_internal_error &)
  {
    return 0;
  }
  if (!accepted)
    return 0;

  // Exactly one source of keys, and every key a valid scalar.
  if (spec.has_seed == (spec.has_viewkey || spec.has_spendkey))
    std::abort();
  crypto::public_key pub;
  if (spec.has_viewkey && !crypto::secret_key_to_public_key(spec.viewkey, pub))
    std::abort();
  if (spec.has_spendkey && !crypto::secret_key_to_public_key(spec.spendkey, pub))
    std::abort();
  if (spec.has_seed && spec.seed_language.empty())
    std::abort();
  if (spec.has_address)
  {
    cryptonote::address_parse_info info;
    if (!cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, spec.address))
      std::abort();
  }
  if (!spec.scan_from_height_given && spec.scan_from_height != 0)
    std::abort();
  return 0;
}
