// What other signers send into the message store: auto-config data, signer
// configs, texts that are cleaned before they are stored, and typed tokens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "misc_log_ex.h"
#include "wallet/message_store.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const std::string bytes(reinterpret_cast<const char *>(data), size);

  mms::auto_config_data acd;
  if (mms::parse_auto_config_data(bytes, acd) && mms::serialize_auto_config_data(acd).size() > bytes.size())
    std::abort();

  std::vector<mms::authorized_signer> signers;
  if (mms::parse_signers(bytes, signers))
  {
    std::vector<mms::authorized_signer> again;
    if (!mms::parse_signers(mms::serialize_signers(signers), again) || again.size() != signers.size())
      std::abort();
  }

  // Cleaned text holds no control or markup character and is its own
  // cleaned form.
  const std::string clean = mms::clean_foreign_text(bytes, 200);
  for (const char c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '<' || c == '>')
      std::abort();
  if (mms::clean_foreign_text(clean, 200) != clean)
    std::abort();

  std::string token;
  if (mms::message_store::normalise_auto_config_token(bytes, token))
  {
    std::string again;
    if (token.size() != 13 || !mms::message_store::normalise_auto_config_token(token, again) || again != token)
      std::abort();
  }
  return 0;
}
