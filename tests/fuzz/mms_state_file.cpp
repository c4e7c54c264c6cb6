// The message store's state file readers: the outer record and the store
// body, each in the current and the legacy form, the body also as it comes
// out of decryption under a fixed key. A body that the current reader takes
// must be consistent and what it writes must read back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/chacha.h"
#include "misc_log_ex.h"
#include "wallet/message_store.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

namespace
{
  void check_body(const std::string &bytes)
  {
    mms::store_body body;
    if (mms::parse_store_body(bytes, body))
    {
      if (body.signers.size() != body.num_authorized_signers)
        std::abort();
      for (const auto &m : body.messages)
        if (m.signer_index >= body.num_authorized_signers)
          std::abort();
      // Versions are not compared and varints need not be minimal, so the
      // bytes may differ; what is written must read back to itself.
      const std::string written = mms::serialize_store_body(body);
      mms::store_body again;
      if (!mms::parse_store_body(written, again) || mms::serialize_store_body(again) != written)
        std::abort();
    }
    mms::store_body legacy;
    std::string error;
    if (mms::parse_legacy_store_body(bytes, legacy, error))
    {
      if (legacy.signers.size() != legacy.num_authorized_signers)
        std::abort();
      for (size_t i = 0; i < legacy.signers.size(); ++i)
        if (legacy.signers[i].index != i)
          std::abort();
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  mms::file_data file;
  if (mms::parse_file_data(bytes, file))
  {
    mms::file_data again;
    if (!mms::parse_file_data(mms::serialize_file_data(file), again) || again.encrypted_data != file.encrypted_data)
      std::abort();
  }
  mms::file_data legacy;
  std::string error;
  mms::parse_legacy_file_data(bytes, legacy, error);

  check_body(bytes);

  // The body as decryption under one fixed key gives it: the fuzzer's bytes
  // are taken as ciphertext.
  static const crypto::chacha_key key = [] {
    crypto::chacha_key k;
    for (size_t i = 0; i < k.size(); ++i)
      k[i] = static_cast<unsigned char>(i);
    return k;
  }();
  const crypto::chacha_iv iv = {};
  std::string plain(bytes.size(), '\0');
  if (!bytes.empty())
    crypto::chacha20(bytes.data(), bytes.size(), key, iv, &plain[0]);
  check_body(plain);
  return 0;
}
