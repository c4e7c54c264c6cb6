// Paid-access texts from untrusted clients. With the first byte even the rest
// is the text itself; otherwise the rest edits a validly signed, current text
// (position, character pairs), which reaches the signature and time checks.
// No input may be accepted that does not carry a valid signature of its key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "el_registry.h"
#include "hex.h"
#include "rpc/rpc_payment_signature.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  struct signer
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    std::string text;
    signer()
    {
      crypto::generate_keys(pub, sec);
      text = cryptonote::make_rpc_payment_signature(sec);
    }
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static const bool quiet = [] {
    el::ext::Loggers::setCategories("*:FATAL", true);
    return true;
  }();
  (void)quiet;
  static const signer client;

  if (size < 1)
    return 0;
  std::string text;
  if (data[0] % 2 == 0)
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  else
  {
    text = client.text;
    for (std::size_t i = 1; i + 1 < size; i += 2)
      text[data[i] % text.size()] = static_cast<char>(data[i + 1]);
  }

  crypto::public_key pkey{};
  std::uint64_t ts = 0;
  if (!cryptonote::verify_rpc_payment_signature(text, pkey, ts))
    return 0;
  require(text.size() == 208);
  std::uint8_t raw_key[32];
  require(larch::from_hex::to_buffer({raw_key, 32}, {text.data(), 64}));
  crypto::signature sig;
  require(larch::from_hex::to_buffer({reinterpret_cast<std::uint8_t*>(&sig), sizeof(sig)}, {text.data() + 80, 128}));
  require(crypto::check_signature(crypto::cn_fast_hash(text.data() + 64, 16), pkey, sig));
  return 0;
}
