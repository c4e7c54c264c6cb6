#pragma once

#include <cstddef>
#include <cstdint>

// Holder of one AES key and its FIPS-197 expansion into round keys, used by
// the table path of the slow hash. It does no encryption of its own.

namespace crypto
{
  // Status codes; the numbers are part of the unit's contract.
  enum oaes_ret : int
  {
    OAES_RET_SUCCESS = 0,
    OAES_RET_ERROR = 1,
    OAES_RET_ARG1 = 2,
    OAES_RET_ARG2 = 3,
    OAES_RET_ARG3 = 4,
    OAES_RET_NOKEY = 7,
    OAES_RET_MEM = 8,
  };

  struct oaes_key_schedule
  {
    uint64_t data_len;      // raw key length in bytes: 16, 24 or 32
    uint8_t *data;          // raw key copy
    uint64_t exp_data_len;  // num_keys * 16
    uint8_t *exp_data;      // round keys, round key r at bytes 16r..16r+15
    uint64_t num_keys;      // Nk + 7
    uint64_t key_base;      // Nk, the key length in 32-bit words
  };

  struct oaes_context
  {
    oaes_key_schedule *key;
  };

  oaes_context *oaes_context_new();
  oaes_ret oaes_set_key(oaes_context *ctx, const uint8_t *key, std::size_t length);
  oaes_ret oaes_expand_key(oaes_context *ctx);
  oaes_ret oaes_context_free(oaes_context **holder);
}
