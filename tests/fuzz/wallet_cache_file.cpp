// The loader of the cache file, fed outside bytes. The first byte picks what
// the rest is:
//   0: the file as it lies on disk (a record, an armoured one, a legacy
//      archive or anything else), read from a file;
//   1: the same, handed over as a buffer;
//   2: a body, which the target encrypts under the wallet's cache key into a
//      record, so that the decrypted body reaches the readers;
//   3: such a record, armoured;
//   4: a body whose record lies only beside the cache, as the ".new" file a
//      cut-off password change leaves, with no cache file;
//   5: the same with a cache file of the raw bytes, which no key reads.
// Any failure must be an exception. The wallet is reused, as a reload would.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "crypto/chacha.h"
#include "fuzz_temp_folder.h"
#include "net/http.h"
#include "wallet/wallet2.h"

namespace
{
  const std::string &scratch_file()
  {
    // The wallet also writes files beside it.
    static const std::string path = fuzz::temp_folder("fuzz_wallet_cache") + "/wallet";
    return path;
  }

  tools::wallet2 &wallet()
  {
    static std::unique_ptr<tools::wallet2> w = [] {
      std::unique_ptr<tools::wallet2> made(new tools::wallet2(
          cryptonote::MAINNET, 1, true,
          std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
      made->m_account.generate();
      made->setup_keys(larch::wipeable_string("fuzz"));
      made->prepare_file_names(scratch_file());
      return made;
    }();
    return *w;
  }

  void put_varint(std::string &out, uint64_t n)
  {
    for (; n >= 0x80; n >>= 7)
      out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    out.push_back(static_cast<char>(n));
  }

  std::string record_of(tools::wallet2 &w, const std::string &body)
  {
    const crypto::chacha_iv iv = {{1, 2, 3, 4, 5, 6, 7, 8}};
    std::string record(reinterpret_cast<const char *>(iv.data), sizeof(iv.data));
    put_varint(record, body.size());
    const size_t offset = record.size();
    record.resize(offset + body.size());
    crypto::chacha20(body.data(), body.size(), w.get_cache_key(), iv, &record[offset]);
    return record;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  tools::wallet2 &w = wallet();
  const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  const unsigned mode = data[0] % 6;
  const std::string bytes = mode >= 2 ? record_of(w, input) : input;
  const bool from_file = mode != 1;
  const std::string beside = scratch_file() + ".new";
  std::remove(beside.c_str());
  if (mode >= 4)
  {
    std::ofstream f(beside, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::remove(scratch_file().c_str());
    if (mode == 5)
    {
      std::ofstream main_file(scratch_file(), std::ios::binary | std::ios::trunc);
      main_file.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
  }
  else if (from_file)
  {
    if (mode == 3)
    {
      w.m_export_format = tools::wallet2::Ascii;
      const bool saved = w.save_to_file(scratch_file(), bytes);
      w.m_export_format = tools::wallet2::Binary;
      if (!saved)
        return 0;
    }
    else
    {
      std::ofstream f(scratch_file(), std::ios::binary | std::ios::trunc);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  try
  {
    w.load_wallet_cache(from_file, from_file ? std::string() : bytes);
  }
  catch (...)
  {
  }
  return 0;
}
