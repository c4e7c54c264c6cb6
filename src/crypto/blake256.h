#pragma once

#include <cstddef>
#include <cstdint>

// BLAKE-256, the 14-round final-round SHA-3 candidate, unkeyed (zero salt).
void cn_final_blake256(const void *data, std::size_t length, uint8_t *out);
