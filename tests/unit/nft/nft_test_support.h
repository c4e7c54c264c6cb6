// Pieces the NFT tests share: hex of records' bytes and hashes, made-up
// transaction hashes, and the row of a table of transaction checks.
#pragma once

#include <stdint.h>

#include <string>

#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "hex.h"
#include "span.h"

namespace nft_test
{
  inline std::string hex_of(const std::string &bytes) { return larch::to_hex::string(larch::strspan<uint8_t>(bytes)); }

  inline std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // Distinct for distinct seeds, and no byte repeats within one.
  inline crypto::hash hash_of_byte(uint8_t seed)
  {
    crypto::hash h;
    for (size_t i = 0; i < sizeof(h.data); ++i)
      h.data[i] = static_cast<char>(seed * 7 + i);
    return h;
  }

  struct tx_case_t
  {
    const char *what;
    const cryptonote::transaction *tx;
    uint64_t height;
    bool ok;
  };
}
