#include "mlocker.h"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "misc_log_ex.h"
#include "platform/memory_lock.h"

namespace
{
  // Created on first use and never destroyed: static secret keys unregister
  // during program exit, after ordinary statics may already be gone.
  struct page_registry
  {
    std::mutex mutex;
    std::map<std::size_t, std::uint32_t> pages; // page number -> secrets on it
    std::size_t page_size = platform::memory_page_size();
    std::size_t objects = 0;
  };

  page_registry &registry()
  {
    static page_registry *const instance = new page_registry();
    return *instance;
  }

  std::string address_text(std::size_t address)
  {
    std::ostringstream text;
    text << "0x" << std::hex << address;
    return text.str();
  }

  template <typename F>
  void guarded(const char *label, F &&body) noexcept
  {
    // Registration sits on the path of every secret's construction and
    // destruction, so it must never throw, not even when logging fails.
    try
    {
      try
      {
        body();
      }
      catch (const std::exception &e)
      {
        MCERROR("mlocker", "Exception at [" << label << "], what=" << e.what());
      }
      catch (...)
      {
        MCERROR("mlocker", "Exception at [" << label << "], generic exception \"...\"");
      }
    }
    catch (...)
    {
    }
  }
  // Visits every page the range touches under the registry mutex, then moves
  // the object count. The page size is read first by its own short locked call.
  void for_each_page(const char *label, void *ptr, std::size_t length, void (*visit)(std::size_t), int step) noexcept
  {
    guarded(label, [&] {
      const std::size_t size = larch::mlocker::page_size();
      if (size == 0 || length == 0)
        return;
      page_registry &r = registry();
      std::lock_guard<std::mutex> guard(r.mutex);
      const std::size_t address = reinterpret_cast<std::uintptr_t>(ptr);
      const std::size_t last = (address + length - 1) / size;
      for (std::size_t page = address / size; page <= last; ++page)
        visit(page);
      r.objects += static_cast<std::size_t>(step);
    });
  }
}

namespace larch
{
  mlocker::mlocker(void *ptr, std::size_t length) : ptr_(ptr), length_(length)
  {
    lock(ptr_, length_);
  }

  mlocker::~mlocker()
  {
    try
    {
      unlock(ptr_, length_);
    }
    catch (...)
    {
    }
  }

  std::size_t mlocker::page_size()
  {
    page_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.page_size;
  }

  std::size_t mlocker::locked_page_count()
  {
    page_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.pages.size();
  }

  std::size_t mlocker::locked_object_count()
  {
    page_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.objects;
  }

  void mlocker::set_page_size(std::size_t size)
  {
    page_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.page_size = size;
  }

  void mlocker::lock_page(std::size_t page)
  {
    page_registry &r = registry();
    auto found = r.pages.find(page);
    if (found != r.pages.end())
    {
      ++found->second;
      return;
    }
    r.pages.emplace(page, 1);
    // A refused pin (locked-memory limit) leaves the secret usable, only swappable.
    platform::lock_memory(reinterpret_cast<void *>(page * r.page_size), r.page_size);
  }

  void mlocker::unlock_page(std::size_t page)
  {
    page_registry &r = registry();
    auto found = r.pages.find(page);
    if (found == r.pages.end())
    {
      MCERROR("mlocker", "Attempt to unlock unlocked page at " << address_text(page * r.page_size));
      return;
    }
    if (--found->second == 0)
    {
      r.pages.erase(found);
      platform::unlock_memory(reinterpret_cast<void *>(page * r.page_size), r.page_size);
    }
  }

  void mlocker::lock(void *ptr, std::size_t length)
  {
    for_each_page("mlocker::lock", ptr, length, &mlocker::lock_page, +1);
  }

  void mlocker::unlock(void *ptr, std::size_t length)
  {
    for_each_page("mlocker::unlock", ptr, length, &mlocker::unlock_page, -1);
  }
}
