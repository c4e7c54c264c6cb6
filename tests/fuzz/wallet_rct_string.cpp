// The "rct" field of a light-wallet server's outputs. The first byte asks for
// decryption, the next 32 are the transaction public key, the rest is the
// field. Refusals are wallet errors only; a field that reads gave its
// commitment from its first 64 digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hex.h"
#include "misc_log_ex.h"
#include "net/http.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace
{
  tools::wallet2 &wallet()
  {
    static const std::unique_ptr<tools::wallet2> w = [] {
      std::unique_ptr<tools::wallet2> made(new tools::wallet2(cryptonote::MAINNET, 1, true));
      made->get_account().generate();
      return made;
    }();
    return *w;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 33)
    return 0;
  const bool decrypt = data[0] & 1;
  crypto::public_key tx_pub;
  std::memcpy(&tx_pub, data + 1, sizeof(tx_pub));
  const std::string text(reinterpret_cast<const char *>(data + 33), size - 33);

  rct::key mask, commit;
  std::memset(&mask, 0x5a, sizeof(mask));
  std::memset(&commit, 0x5a, sizeof(commit));
  const rct::key before = mask;
  bool read = false;
  try
  {
    read = wallet().light_wallet_parse_rct_str(text, tx_pub, data[0], mask, commit, decrypt);
  }
  catch (const tools::error::wallet_internal_error &)
  {
    return 0;
  }
  if (!read)
  {
    if (!text.empty() || std::memcmp(&commit, &before, sizeof(commit)) != 0 ||
        std::memcmp(&mask, &before, sizeof(mask)) != 0)
      std::abort();
    return 0;
  }
  rct::key expected;
  if (text.size() < 128 ||
      !larch::from_hex::to_buffer(larch::as_mut_byte_span(expected), larch::span<const char>(text.data(), 64)) ||
      std::memcmp(&expected, &commit, sizeof(commit)) != 0)
    std::abort();
  if (!decrypt && std::memcmp(&mask, &before, sizeof(mask)) != 0)
    std::abort();
  return 0;
}
