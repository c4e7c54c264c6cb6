// The built-transaction record (as found in signed and multisig transaction
// sets) fed outside bytes. A record that reads must write, and what it
// writes must read again to a record of the same size: a reader that takes
// what the writer cannot give back would lose data on the next save.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serialization/serialization.h"
#include "wallet/wallet2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string blob(reinterpret_cast<const char *>(data), size);
  tools::wallet2::pending_tx ptx;
  if (!serialization::from_binary(blob, ptx))
    return 0;

  std::string again;
  if (!serialization::to_binary(ptx, again))
    abort();
  tools::wallet2::pending_tx back;
  if (!serialization::from_binary(again, back))
    abort();
  // Hash sets may come out in another order, never with other contents.
  std::string third;
  if (!serialization::to_binary(back, third) || third.size() != again.size())
    abort();
  return 0;
}
