// Proof-of-work difficulty: whether a hash meets a difficulty, and the next
// block's difficulty from the recent timestamps and cumulative difficulties.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "crypto/hash.h"

namespace cryptonote
{
  // Cumulative difficulties outgrow 64 bits.
  using difficulty_type = boost::multiprecision::uint128_t;

  // Whether hash × difficulty fits in 256 bits, the hash read little-endian.
  bool check_hash(const crypto::hash &hash, difficulty_type difficulty);
  bool check_hash_64(const crypto::hash &hash, uint64_t difficulty);

  // Timestamps and cumulative difficulties in height order; 0 means overflow.
  difficulty_type next_difficulty(std::vector<uint64_t> timestamps, std::vector<difficulty_type> cumulative_difficulties,
                                  size_t target_seconds);
  uint64_t next_difficulty_64(std::vector<uint64_t> timestamps, std::vector<uint64_t> cumulative_difficulties,
                              size_t target_seconds);

  // "0x" and lower-case hex without leading zeros.
  std::string hex(difficulty_type v);
}
