/*
 * Appends bytes to a growable buffer, tracking the write position and the end of capacity as raw
 * pointers into it. These pointers must change whenever the buffer moves or is given away, so
 * moves and detach_buffer clear them.
 */
#include "byte_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace larch
{
  byte_stream::byte_stream(byte_stream &&other) noexcept
    : buffer_(std::move(other.buffer_)), next_write_(other.next_write_), end_(other.end_)
  {
    other.next_write_ = nullptr;
    other.end_ = nullptr;
  }

  byte_stream &byte_stream::operator=(byte_stream &&other) noexcept
  {
    if (this != &other)
    {
      buffer_ = std::move(other.buffer_);
      next_write_ = other.next_write_;
      end_ = other.end_;
      other.next_write_ = nullptr;
      other.end_ = nullptr;
    }
    return *this;
  }

  void byte_stream::write(const std::uint8_t *ptr, std::size_t count)
  {
    reserve(count);
    if (count)
      std::memcpy(next_write_, ptr, count);
    next_write_ += count;
  }

  byte_buffer byte_stream::detach_buffer() noexcept
  {
    next_write_ = nullptr;
    end_ = nullptr;
    return std::move(buffer_);
  }

  // Requested must be at least available(), or the shortfall wraps. With 4000 of 4096 bytes used,
  // a request for 200 is 104 short; the increase is 4096, giving 8192. If allocation fails, the
  // old bytes are gone and the stream is empty.
  void byte_stream::overflow(const std::size_t requested)
  {
    const std::size_t old_size = size();
    const std::size_t old_capacity = capacity();
    const std::size_t shortfall = requested - available();
    byte_buffer old = detach_buffer();

    // At least doubles, at least 4096 bytes, always covers the request.
    const std::size_t increase = std::max({std::size_t(4096), old_capacity, shortfall});
    buffer_ = byte_buffer_increase(std::move(old), old_capacity, increase);
    if (!buffer_)
      throw std::bad_alloc();
    next_write_ = buffer_.get() + old_size;
    end_ = buffer_.get() + old_capacity + increase;
  }
}
