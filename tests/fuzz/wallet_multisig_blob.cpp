// The reader of multisig data blobs, fed outside bytes. The first byte picks
// the form:
//   0: the bytes are the blob as it is;
//   1: the bytes fill a blob whose header and keys are made consistent (the
//      view public key derived, the local signer's key among the signers), so
//      that inputs reach the checks and steps behind the key checks.
// Either way a refusal must be invalid_multisig_seed (anything else escapes
// and ends the run), and an accepted blob must leave a finished multisig
// wallet of the header's shape.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "misc_log_ex.h"
#include "net/http.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace
{
  tools::wallet2 &wallet()
  {
    // Unattended and with a one-key lookahead: an accepted blob then costs
    // little more than the password key's slow hash.
    static std::unique_ptr<tools::wallet2> w = [] {
      std::unique_ptr<tools::wallet2> made(new tools::wallet2(
          cryptonote::TESTNET, 1, true,
          std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
      made->m_subaddress_lookahead_major = 1;
      made->m_subaddress_lookahead_minor = 1;
      el::ext::Loggers::setCategories("*:FATAL", true);
      return made;
    }();
    return *w;
  }

  uint32_t read_u32(const std::string &s, size_t at)
  {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < s.size(); ++i)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
  }

  void put_key(std::string &s, size_t at, const void *key)
  {
    if (at + 32 <= s.size())
      memcpy(&s[at], key, 32);
  }

  // Reduces the 32 bytes at `at` to a canonical scalar in place and returns
  // its public key.
  bool canonical_pair(std::string &s, size_t at, crypto::public_key &pub)
  {
    if (at + 32 > s.size())
      return false;
    unsigned char wide[64] = {};
    memcpy(wide, &s[at], 32);
    sc_reduce(wide);
    memcpy(&s[at], wide, 32);
    crypto::secret_key sec;
    memcpy(static_cast<void *>(&sec), wide, 32);
    return crypto::secret_key_to_public_key(sec, pub);
  }

  std::string consistent_blob(std::string s)
  {
    if (s.size() < 136)
      return s;
    crypto::public_key view_public, local;
    if (canonical_pair(s, 72, view_public))
      put_key(s, 104, &view_public);
    if (!canonical_pair(s, 8, local))
      return s;
    // The local signer goes where the first signer key would lie for the
    // header's shape, when that shape is small enough to hold.
    const uint32_t threshold = read_u32(s, 0);
    const uint32_t total = read_u32(s, 4);
    if (threshold < 1 || threshold > 16 || total < threshold || total > 64)
      return s;
    uint64_t k = 0;
    try
    {
      k = tools::num_priv_multisig_keys_post_setup(threshold, total);
    }
    catch (const std::exception &)
    {
      return s;
    }
    if (k > 4096)
      return s;
    const size_t first_signer = 136 + 32 * static_cast<size_t>(k);
    const size_t slot = first_signer + 32 * (static_cast<size_t>(s[8]) % total);
    put_key(s, slot, &local);
    return s;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  std::string blob(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] % 2 == 1)
    blob = consistent_blob(blob);

  tools::wallet2 &w = wallet();
  const uint32_t threshold = read_u32(blob, 0);
  const uint32_t total = read_u32(blob, 4);
  try
  {
    w.generate("", larch::wipeable_string("fuzz"), larch::wipeable_string(blob));
  }
  catch (const tools::error::invalid_multisig_seed &)
  {
    // The object is reused: a refused blob leaves it for discarding, as a
    // caller would, and the next input creates from scratch.
    return 0;
  }
  bool ready = false;
  uint32_t t = 0, n = 0;
  if (!w.multisig(&ready, &t, &n) || !ready || t != threshold || n != total || w.m_multisig_signers.size() != total ||
      w.get_account().get_keys().m_multisig_keys.size() != tools::num_priv_multisig_keys_post_setup(t, n))
    __builtin_trap();
  return 0;
}
