// The readers of keys files and saved files, fed outside bytes. The first
// byte picks the reader:
//   0: the outer record (nonce, varint length, payload), which must write
//      back to the same bytes when it parses;
//   1: the settings reader behind the decryption, with a fixed key, so that
//      no password derivation stands between the input and the JSON;
//   2: the ASCII-armour reader of saved files, and the armoured writer's
//      round trip;
//   3: decryption with a secret key, with and without authentication.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "crypto/chacha.h"
#include "fuzz_temp_folder.h"
#include "net/http.h"
#include "serialization/serialization.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace
{
  std::unique_ptr<tools::wallet2> fresh_wallet()
  {
    // Unattended: the keys stay plain, which saves two slow hashes on every
    // input that loads.
    return std::unique_ptr<tools::wallet2>(new tools::wallet2(
        cryptonote::MAINNET, 1, true,
        std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
  }

  const larch::wipeable_string &password()
  {
    static const larch::wipeable_string p("fuzz");
    return p;
  }

  const crypto::chacha_key &fixed_key()
  {
    static const crypto::chacha_key key = [] {
      crypto::chacha_key k;
      for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<unsigned char>(i * 7 + 1);
      return k;
    }();
    return key;
  }

  const std::string &scratch_file()
  {
    static const std::string path = fuzz::temp_folder("fuzz_wallet_keys") + "/wallet.keys";
    return path;
  }

  void outer_record(const std::string &input)
  {
    tools::wallet2::keys_file_data record;
    if (!serialization::from_binary(input, record))
      return;
    std::string again;
    if (!serialization::to_binary(record, again) || again != input)
      __builtin_trap();
  }

  void settings_reader(const std::string &input)
  {
    std::unique_ptr<tools::wallet2> w = fresh_wallet();
    boost::optional<crypto::chacha_key> keys_to_encrypt;
    try
    {
      w->load_keys_plaintext(larch::wipeable_string(input), fixed_key(), password(), keys_to_encrypt);
    }
    catch (const std::exception &)
    {
    }
  }

  void armour(const std::string &input)
  {
    {
      std::ofstream f(scratch_file(), std::ios::binary | std::ios::trunc);
      f.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    std::string out;
    tools::wallet2::load_from_file(scratch_file(), out);

    std::unique_ptr<tools::wallet2> w = fresh_wallet();
    w->m_export_format = tools::wallet2::Ascii;
    if (input.empty() || !w->save_to_file(scratch_file(), input))
      return;
    std::string back;
    if (!tools::wallet2::load_from_file(scratch_file(), back) || back != input)
      __builtin_trap();
  }

  void decryption(const std::string &input)
  {
    static const std::unique_ptr<tools::wallet2> w = fresh_wallet();
    static const crypto::secret_key skey = [] {
      crypto::secret_key k;
      for (size_t i = 0; i < sizeof(k.data); ++i)
        k.data[i] = static_cast<unsigned char>(i + 3);
      k.data[31] = 0x05; // below the group order
      return k;
    }();
    if (input.empty())
      return;
    const bool authenticated = input[0] & 1;
    try
    {
      const std::string plain = w->decrypt<std::string>(input.substr(1), skey, authenticated);
      if (plain.size() != input.size() - 1 - 8 - (authenticated ? 64 : 0))
        __builtin_trap();
    }
    catch (const tools::error::wallet_internal_error &)
    {
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 4)
  {
    case 0: outer_record(input); break;
    case 1: settings_reader(input); break;
    case 2: armour(input); break;
    case 3: decryption(input); break;
  }
  return 0;
}
