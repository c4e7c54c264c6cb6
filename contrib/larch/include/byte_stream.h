#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_slice.h"
#include "span.h"

namespace larch
{
  // A growable output buffer for serialized messages. Its allocation always
  // has room for a slice header in front of the data, so `byte_slice(std::move
  // (stream))` takes the bytes over without copying them.
  class byte_stream
  {
  public:
    using char_type = std::uint8_t;

    byte_stream() noexcept : buffer_(nullptr), next_write_(nullptr), end_(nullptr) {}
    byte_stream(byte_stream &&other) noexcept;
    byte_stream &operator=(byte_stream &&other) noexcept;
    ~byte_stream() noexcept = default;
    byte_stream(const byte_stream &) = delete;
    byte_stream &operator=(const byte_stream &) = delete;

    const std::uint8_t *data() const noexcept { return buffer_.get(); }
    std::size_t size() const noexcept { return next_write_ - buffer_.get(); }
    std::size_t available() const noexcept { return end_ - next_write_; }
    std::size_t capacity() const noexcept { return end_ - buffer_.get(); }

    // Makes at least `count` bytes available after the write position.
    void reserve(std::size_t count)
    {
      if (available() < count)
        overflow(count);
    }

    void put(std::uint8_t byte)
    {
      reserve(1);
      *next_write_++ = byte;
    }

    void write(const std::uint8_t *ptr, std::size_t count);
    void write(const char *ptr, std::size_t count)
    {
      write(reinterpret_cast<const std::uint8_t *>(ptr), count);
    }
    void write(span<const std::uint8_t> bytes) { write(bytes.data(), bytes.size()); }

    // Hands the buffer to the caller; the stream is left empty.
    byte_buffer detach_buffer() noexcept;

  private:
    // Grows so that `requested` bytes are available. On failure the stream is
    // left empty and its bytes are gone.
    void overflow(std::size_t requested);

    byte_buffer buffer_;
    std::uint8_t *next_write_;
    const std::uint8_t *end_;
  };
}
