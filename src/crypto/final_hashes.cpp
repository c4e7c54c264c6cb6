/*
 * Fixes which digest function each of the four table indices selects.
 */
#include "crypto/final_hashes.h"

const cn_final_hash_fn cn_final_hashes[4] = {cn_final_blake256, cn_final_groestl256, cn_final_jh256,
                                             cn_final_skein256};
