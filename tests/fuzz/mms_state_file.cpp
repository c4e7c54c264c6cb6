// The message store's state file readers: the outer record and the store
// body, each in the current and the legacy form, the body also as it comes
// out of decryption under a fixed key. A body that the current reader takes
// must be consistent and what it writes must read back to itself. The same
// bytes as a file, read in pieces of one block and of the default size, give
// what the whole-text readers give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "crypto/chacha.h"
#include "fuzz_temp_folder.h"
#include "misc_log_ex.h"
#include "wallet/message_store.h"
#include "wallet/wallet_errors.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

namespace
{
  const std::string path = fuzz::temp_folder("fuzz_mms") + "/state.mms";

  const crypto::chacha_key &fixed_key()
  {
    static const crypto::chacha_key key = [] {
      crypto::chacha_key k;
      for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<unsigned char>(i);
      return k;
    }();
    return key;
  }

  // The file reader's outcome rebuilt from the whole-text readers.
  bool read_whole(const std::string &bytes, bool deprecated, mms::store_body &body)
  {
    mms::file_data data;
    const bool current = mms::parse_file_data(bytes, data);
    std::string error;
    if (!current && (!deprecated || !mms::parse_legacy_file_data(bytes, data, error)))
      return false;
    std::string plain(data.encrypted_data.size(), '\0');
    if (!plain.empty())
      crypto::chacha20(data.encrypted_data.data(), plain.size(), fixed_key(), data.iv, &plain[0]);
    if (mms::parse_store_body(plain, body))
      return true;
    body = mms::store_body();
    return deprecated && mms::parse_legacy_store_body(plain, body, error);
  }

  void check_file(const std::string &bytes)
  {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    for (const bool deprecated : {false, true})
    {
      mms::store_body whole;
      const bool expected = read_whole(bytes, deprecated, whole);
      for (const size_t piece : {size_t(64), size_t(65536)})
      {
        mms::store_body body;
        bool read = true;
        try
        {
          mms::read_state_file(path, fixed_key(), deprecated, body, piece);
        }
        catch (const tools::error::file_read_error &)
        {
          read = false;
        }
        if (read != expected || (read && mms::serialize_store_body(body) != mms::serialize_store_body(whole)))
          std::abort();
      }
    }
  }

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
      // Versions are not compared and a true bool may be any byte but 0, so
      // the bytes may differ; what is written must read back to itself.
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
  const crypto::chacha_key &key = fixed_key();
  const crypto::chacha_iv iv = {};
  std::string plain(bytes.size(), '\0');
  if (!bytes.empty())
    crypto::chacha20(bytes.data(), bytes.size(), key, iv, &plain[0]);
  check_body(plain);

  // As a file. A record in the current form gets its body enciphered, so
  // that the reader deciphers the fuzzer's own bytes.
  if (mms::parse_file_data(bytes, file))
  {
    std::string sealed(file.encrypted_data.size(), '\0');
    if (!sealed.empty())
      crypto::chacha20(file.encrypted_data.data(), sealed.size(), key, file.iv, &sealed[0]);
    file.encrypted_data = sealed;
    check_file(mms::serialize_file_data(file));
  }
  else
  {
    check_file(bytes);
  }
  return 0;
}
