// Helpers of the RingCT and key-device tests: a catcher for the log records
// that some failures leave, an undecodable point and a seeded source of
// scalars. Hex text comes from the crypto tests' helpers.
#pragma once

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "crypto/crypto-ops.h"
#include "crypto/key_test_util.h"
#include "ringct/rctTypes.h"

namespace rct_test
{
  using record_t = common_test::record;

  // For its lifetime every record of the given level or more severe, in the
  // categories these tests look at, is caught instead of shown.
  class records : public common_test::log_records
  {
  public:
    explicit records(const char *rules = "*:WARNING")
      : common_test::log_records(rules, {"default", "ringct", "serialization", "device"})
    {
    }
  };

  // An encoding that no point has: y = 2^255 - 1 is not below p.
  inline rct::key undecodable()
  {
    rct::key k;
    memset(k.bytes, 0xff, sizeof(k.bytes));
    k.bytes[31] = 0x7f;
    return k;
  }

  // Reproducible scalars below l; tests print the seed with their failures.
  class scalar_source
  {
  public:
    explicit scalar_source(uint64_t seed) : m_rng(seed) {}
    rct::key scalar()
    {
      rct::key k;
      for (size_t i = 0; i < 32; i += 8)
      {
        const uint64_t w = m_rng();
        memcpy(k.bytes + i, &w, 8);
      }
      sc_reduce32(k.bytes);
      return k;
    }
    uint64_t u64() { return m_rng(); }

  private:
    std::mt19937_64 m_rng;
  };
}
