#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/blake256.h"
#include "crypto/groestl.h"
#include "crypto/jh.h"
#include "crypto/skein.h"

using cn_final_hash_fn = void (*)(const void *data, std::size_t length, uint8_t *out);

// The slow hash picks its last step by the two low bits of its state's first
// byte. This order is part of the proof-of-work definition and must never
// change.
extern const cn_final_hash_fn cn_final_hashes[4];
