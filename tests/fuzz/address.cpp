// Addresses are typed or pasted by users and read from payment URIs and NFT
// markers. Any text must be refused cleanly, and an accepted address must
// print back to a text that parses to the same keys.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cryptonote_basic/cryptonote_basic_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);
  for (cryptonote::network_type net : {cryptonote::MAINNET, cryptonote::TESTNET, cryptonote::STAGENET})
  {
    cryptonote::address_parse_info info;
    const bool standard = cryptonote::get_account_address_from_str(info, net, text);
    if (standard)
    {
      const std::string printed =
        info.has_payment_id
          ? cryptonote::get_account_integrated_address_as_str(net, info.address, info.payment_id)
          : cryptonote::get_account_address_as_str(net, info.is_subaddress, info.address);
      cryptonote::address_parse_info back;
      if (!cryptonote::get_account_address_from_str(back, net, printed))
        abort();
      if (memcmp(&back.address, &info.address, sizeof(info.address)) != 0 ||
          back.is_subaddress != info.is_subaddress || back.has_payment_id != info.has_payment_id)
        abort();
    }
    cryptonote::address_parse_info consensus;
    // Everything the standard parser takes, the consensus parser takes too.
    if (!cryptonote::get_account_address_from_str_legacy_tvk_consensus(consensus, net, text) && standard)
      abort();
  }
  return 0;
}
