// Payment-proof texts from outside against a fixed transaction. The first
// byte picks the address checked (the one paid or another) and whether it
// counts as a subaddress; the rest is the proof text. A malformed text may
// throw; a false answer must leave the amount alone, and a true one may
// count no more than the transaction paid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet_tx_proof_fixture.h"

namespace
{
  const tx_proof_fixture::fixture &fixed()
  {
    static const std::unique_ptr<tx_proof_fixture::fixture> f = tx_proof_fixture::make(2);
    return *f;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  fixed();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  const tx_proof_fixture::fixture &f = fixed();
  const bool is_subaddress = data[0] & 1;
  cryptonote::account_public_address address = f.recipient;
  if (data[0] & 2)
    std::swap(address.m_spend_public_key, address.m_view_public_key);
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  const uint64_t untouched = 0x5eed;
  uint64_t received = untouched;
  bool good = false;
  try
  {
    good = f.sender->check_tx_proof(f.tx, address, is_subaddress, f.message, text, received);
  }
  catch (const std::exception &)
  {
    return 0;
  }
  if (!good && received != untouched)
    std::abort();
  if (good && received > f.paid)
    std::abort();
  return 0;
}
