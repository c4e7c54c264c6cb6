// rapidjson for texts that hold secrets (seeds, keys, passwords): the parser's
// blocks are zeroed before they go back to the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// rapidjson 1.1.0 adds an offset to its null stack pointer when a stack
// first grows (fixed upstream later); the result is only compared, never
// dereferenced. Clang's check for it is left out of the library's own
// functions, and only of those.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include "memwipe.h"

namespace tools
{
  // rapidjson frees with no size given: each block carries its size in
  // front of it so that it can be zeroed before it is released.
  struct wiping_json_allocator
  {
    static constexpr size_t header = sizeof(std::max_align_t);

    void *Malloc(size_t size)
    {
      if (size == 0)
        return nullptr;
      char *base = static_cast<char *>(std::malloc(size + header));
      if (!base)
        return nullptr;
      std::memcpy(base, &size, sizeof(size));
      return base + header;
    }
    void *Realloc(void *original, size_t original_size, size_t new_size)
    {
      if (new_size == 0)
      {
        Free(original);
        return nullptr;
      }
      void *moved = Malloc(new_size);
      if (moved && original)
        std::memcpy(moved, original, std::min(original_size, new_size));
      Free(original);
      return moved;
    }
    static void Free(void *block)
    {
      if (!block)
        return;
      char *base = static_cast<char *>(block) - header;
      size_t size;
      std::memcpy(&size, base, sizeof(size));
      memwipe(block, size);
      std::free(base);
    }
  };

  using wiping_json_document =
      rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<wiping_json_allocator>,
                                 wiping_json_allocator>;
}
