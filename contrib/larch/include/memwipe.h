#pragma once

#include <stddef.h>

#ifdef __cplusplus
#include <type_traits>

extern "C" {
#endif

// Zeroes n bytes at src and returns src. The zeroing is never removed by the
// optimiser, not even right before the memory is freed or leaves scope. With
// n == 0 no memory is touched and src may be null. Callable from C.
void *memwipe(void *src, size_t n);

#ifdef __cplusplus
}

namespace tools
{
  // A plain value that zeroes itself on destruction. It adds no field, so it
  // has T's layout and size and can stand wherever a T is expected.
  template <typename T>
  struct scrubbed : public T
  {
    static_assert(std::is_trivially_copyable<T>::value, "scrubbed only wraps plain values");
    using type = T;

    scrubbed() = default;
    scrubbed(const T &value) : T(value) {}
    scrubbed(const scrubbed &) = default;
    scrubbed &operator=(const scrubbed &) = default;
    ~scrubbed() { scrub(); }

    void scrub() { memwipe(static_cast<T *>(this), sizeof(T)); }
  };
}
#endif
