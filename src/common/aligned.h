#pragma once

#include <stddef.h>

// Blocks with a power-of-two alignment and a guard header that catches double
// frees and foreign pointers (the range-proof caches use 4096-byte alignment).
#ifdef __cplusplus
extern "C" {
#endif

void *aligned_malloc(size_t size, size_t alignment);
void *aligned_realloc(void *ptr, size_t size, size_t alignment);
void aligned_free(void *ptr);

#ifdef __cplusplus
}
#endif
