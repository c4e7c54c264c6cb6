#include "common/aligned.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
  constexpr uint64_t MAGIC_LIVE = 0xAA0817161500FF81ull;
  constexpr uint64_t MAGIC_FREED = 0xAA0817161500FF82ull;
  constexpr size_t HEADER_SIZE = 32;
  // Keeps size + alignment + header within size_t.
  constexpr uint64_t MAX_PAYLOAD = 0xFFFFFFFFFFFFFFDFull;

  struct header
  {
    uint64_t magic;
    uint64_t raw;
    uint64_t size;
    uint64_t alignment;
  };
  static_assert(sizeof(header) == HEADER_SIZE, "the header ends exactly at the block");

  header *header_of(void *ptr)
  {
    return reinterpret_cast<header *>(static_cast<unsigned char *>(ptr) - HEADER_SIZE);
  }

  bool good_alignment(size_t alignment)
  {
    return alignment != 0 && (alignment & (alignment - 1)) == 0;
  }

  bool size_fits(size_t size, size_t alignment)
  {
    return size + alignment >= size && size + alignment <= MAX_PAYLOAD;
  }

  // A corrupted heap is past recovery: no unwinding, no exit handlers.
  [[noreturn]] void die(const char *message)
  {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::_Exit(1);
  }

  header *checked_header(void *ptr)
  {
    header *h = header_of(ptr);
    if (h->magic == MAGIC_FREED)
      die("Double free detected");
    if (h->magic != MAGIC_LIVE)
      die("Freeing unallocated memory");
    return h;
  }

  void *place(void *raw, size_t size, size_t alignment)
  {
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (base + HEADER_SIZE + alignment - 1) & ~(uintptr_t(alignment) - 1);
    void *ptr = reinterpret_cast<void *>(aligned);
    *header_of(ptr) = header{MAGIC_LIVE, base, size, alignment};
    return ptr;
  }
}

extern "C" void *aligned_malloc(size_t size, size_t alignment)
{
  if (!good_alignment(alignment) || !size_fits(size, alignment))
    return nullptr;
  void *raw = std::malloc(size + alignment + HEADER_SIZE);
  if (!raw)
    return nullptr;
  return place(raw, size, alignment);
}

extern "C" void *aligned_realloc(void *ptr, size_t size, size_t alignment)
{
  if (!ptr)
    return aligned_malloc(size, alignment);
  if (size == 0)
  {
    aligned_free(ptr);
    return nullptr;
  }
  if (!good_alignment(alignment))
    return nullptr;
  header *old = checked_header(ptr);
  if (old->alignment != alignment)
    return nullptr;
  // Blocks never shrink; the recorded size stays the larger one.
  if (old->size >= size)
    return ptr;
  if (!size_fits(size, alignment))
    return nullptr;
  void *raw = std::malloc(size + alignment + HEADER_SIZE);
  if (!raw)
    return nullptr;
  void *fresh = place(raw, size, alignment);
  std::memcpy(fresh, ptr, old->size);
  old->magic = MAGIC_FREED;
  std::free(reinterpret_cast<void *>(old->raw));
  return fresh;
}

extern "C" void aligned_free(void *ptr)
{
  if (!ptr)
    return;
  header *h = checked_header(ptr);
  h->magic = MAGIC_FREED;
  std::free(reinterpret_cast<void *>(h->raw));
}
