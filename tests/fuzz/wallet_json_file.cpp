// The reader of JSON wallet files, fed outside bytes up to the point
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
  tools::wallet2_detail::json_wallet_fields fields;
  bool accepted = false;
  try
  {
    accepted = tools::wallet2_detail::read_json_wallet_fields(text, cryptonote::MAINNET, fields);
  }
  catch (const tools::error::wallet_internal_error &)
  {
    return 0;
  }
  if (!accepted)
    return 0;

  // A wallet file to create, and exactly one source of keys, every key a
  // valid scalar.
  if (fields.filename.empty())
    std::abort();
  if (fields.has_seed == (fields.has_viewkey || fields.has_spendkey))
    std::abort();
  crypto::public_key pub;
  if (fields.has_viewkey && !crypto::secret_key_to_public_key(fields.viewkey, pub))
    std::abort();
  if (fields.has_spendkey && !crypto::secret_key_to_public_key(fields.spendkey, pub))
    std::abort();
  if (fields.has_seed && fields.seed_language.empty())
    std::abort();
  if (fields.has_address)
  {
    cryptonote::address_parse_info info;
    if (!cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, fields.address))
      std::abort();
  }
  if (!fields.scan_from_height_given && fields.scan_from_height != 0)
    std::abort();
  return 0;
}
