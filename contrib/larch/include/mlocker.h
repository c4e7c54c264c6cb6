#pragma once

#include <cstddef>

namespace larch
{
  // Process-wide registry of the memory pages that hold secrets. Each page
  // carries a count of the secrets living on it: it is pinned in RAM (kept
  // out of swap) on its first registration and released on its last.
  class mlocker
  {
  public:
    mlocker(void *ptr, std::size_t length);
    ~mlocker();
    mlocker(const mlocker &) = delete;
    mlocker &operator=(const mlocker &) = delete;

    // Neither ever throws; a failure is logged and the object stays usable.
    static void lock(void *ptr, std::size_t length);
    static void unlock(void *ptr, std::size_t length);

    static std::size_t page_size();
    static std::size_t locked_page_count();
    static std::size_t locked_object_count();

    // Replaces the page size taken from the system. 0 turns the registry off.
    // For tests and diagnostics only, and only while nothing is registered:
    // ranges registered under one page size must be released under the same.
    static void set_page_size(std::size_t size);

  private:
    // Both run with the registry mutex held.
    static void lock_page(std::size_t page);
    static void unlock_page(std::size_t page);

    void *ptr_;
    std::size_t length_;
  };

  // A value registered with the page registry for its whole life. It adds no
  // field; with T a tools::scrubbed, the bytes are zeroed after unregistering.
  template <typename T>
  struct mlocked : public T
  {
    using type = T;

    mlocked() : T() { mlocker::lock(static_cast<T *>(this), sizeof(T)); }
    mlocked(const T &value) : T(value) { mlocker::lock(static_cast<T *>(this), sizeof(T)); }
    mlocked(const mlocked &other) : T(other) { mlocker::lock(static_cast<T *>(this), sizeof(T)); }
    ~mlocked()
    {
      try
      {
        mlocker::unlock(static_cast<T *>(this), sizeof(T));
      }
      catch (...)
      {
      }
    }

    // Copies the value only: each object keeps its own registration.
    mlocked &operator=(const mlocked &other)
    {
      T::operator=(other);
      return *this;
    }
    mlocked &operator=(const T &value)
    {
      T::operator=(value);
      return *this;
    }
  };
}
