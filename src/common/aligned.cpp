#include "common/aligned.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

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

  // Which blocks are live and which were released. A released header lies in
  // memory the system allocator owns again: it keeps its own list pointers
  // there (overwriting the freed magic at small alignments) or unmaps it, so a
  // double free is recognised from this record, never from the header.
  // An address leaves the released set when a new block starts there.
  class block_registry
  {
  public:
    enum class state { live, released, unknown };

    // False when the record itself cannot grow.
    bool add(const void *ptr)
    {
      std::lock_guard<std::mutex> lock(mutex_);
      try
      {
        live_.insert(key(ptr));
      }
      catch (const std::bad_alloc &)
      {
        return false;
      }
      released_.erase(key(ptr));
      return true;
    }

    state find(const void *ptr) const
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (live_.count(key(ptr)))
        return state::live;
      return released_.count(key(ptr)) ? state::released : state::unknown;
    }

    void release(const void *ptr)
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_.erase(key(ptr));
      try
      {
        released_.insert(key(ptr));
      }
      catch (const std::bad_alloc &)
      {
        // Only the name of a later double free is lost: it still ends the
        // process, as "Freeing unallocated memory".
      }
    }

  private:
    static uintptr_t key(const void *ptr) { return reinterpret_cast<uintptr_t>(ptr); }

    mutable std::mutex mutex_;
    std::unordered_set<uintptr_t> live_;
    std::unordered_set<uintptr_t> released_;
  };

  // Never destroyed: blocks may be freed by other objects' destructors at exit.
  block_registry &registry()
  {
    static block_registry *r = new block_registry;
    return *r;
  }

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

  // The header is read only for a block the registry knows to be live; the
  // magic then still guards against a write in front of the block.
  header *checked_header(void *ptr)
  {
    switch (registry().find(ptr))
    {
    case block_registry::state::released:
      die("Double free detected");
    case block_registry::state::unknown:
      die("Freeing unallocated memory");
    case block_registry::state::live:
      break;
    }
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

  void *new_block(size_t size, size_t alignment)
  {
    void *raw = std::malloc(size + alignment + HEADER_SIZE);
    if (!raw)
      return nullptr;
    void *ptr = place(raw, size, alignment);
    if (!registry().add(ptr))
    {
      std::free(raw);
      return nullptr;
    }
    return ptr;
  }

  void release_block(void *ptr, header *h)
  {
    h->magic = MAGIC_FREED;
    registry().release(ptr);
    std::free(reinterpret_cast<void *>(h->raw));
  }
}

extern "C" void *aligned_malloc(size_t size, size_t alignment)
{
  if (!good_alignment(alignment) || !size_fits(size, alignment))
    return nullptr;
  return new_block(size, alignment);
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
  void *fresh = new_block(size, alignment);
  if (!fresh)
    return nullptr;
  std::memcpy(fresh, ptr, old->size);
  release_block(ptr, old);
  return fresh;
}

extern "C" void aligned_free(void *ptr)
{
  if (!ptr)
    return;
  release_block(ptr, checked_header(ptr));
}
