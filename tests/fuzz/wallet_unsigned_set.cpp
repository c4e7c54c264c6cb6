// The body of an unsigned transaction set, as a cold wallet reads it from a
// file another machine wrote, fed outside bytes. Whatever reads must write
// in the current form and read back from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>

#include "serialization/serialization.h"
#include "wallet/wallet2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string blob(reinterpret_cast<const char *>(data), size);
  tools::wallet2::unsigned_tx_set set;
  if (!serialization::from_binary(blob, set))
    return 0;

  // The oldest form's full transfer records have no current form; their
  // own record must still write and read back.
  for (const auto &td : std::get<2>(set.transfers))
  {
    std::string one;
    tools::wallet2::transfer_details back;
    if (!serialization::to_binary(td, one) || !serialization::from_binary(one, back))
      abort();
  }

  std::string again;
  if (!serialization::to_binary(set, again))
    abort();
  tools::wallet2::unsigned_tx_set back;
  if (!serialization::from_binary(again, back))
    abort();
  std::string third;
  if (!serialization::to_binary(back, third) || third.size() != again.size())
    abort();
  return 0;
}
