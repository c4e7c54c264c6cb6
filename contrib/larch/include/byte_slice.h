#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "span.h"

namespace larch
{
  class byte_stream;

  // The shared header of a slice's storage block. Blocks are malloc'ed and
  // released by release_byte_slice, never by a deleting destructor.
  struct byte_slice_data
  {
    byte_slice_data() noexcept : ref_count(1) {}
    byte_slice_data(const byte_slice_data &) = delete;
    byte_slice_data &operator=(const byte_slice_data &) = delete;
    virtual ~byte_slice_data() noexcept {}

    std::atomic<std::size_t> ref_count;
  };

  // Drops one reference; the thread that drops the last one frees the block.
  void release_byte_slice(byte_slice_data *storage) noexcept;

  struct release_byte_slice_deleter
  {
    void operator()(byte_slice_data *storage) const noexcept { release_byte_slice(storage); }
  };
  using byte_slice_storage = std::unique_ptr<byte_slice_data, release_byte_slice_deleter>;

  // A stream buffer: the data pointer of an allocation that keeps room for a
  // slice header in front of the data, so a stream becomes a slice in place.
  void free_byte_buffer(std::uint8_t *buffer) noexcept;

  struct free_byte_buffer_deleter
  {
    void operator()(std::uint8_t *buffer) const noexcept { free_byte_buffer(buffer); }
  };
  using byte_buffer = std::unique_ptr<std::uint8_t, free_byte_buffer_deleter>;

  // Takes the buffer and returns one of current + more bytes, the first
  // `current` kept; null when it cannot (the old buffer is then freed).
  // std::range_error when the sum overflows, before anything is taken: the
  // buffer stays with the caller.
  byte_buffer byte_buffer_increase(byte_buffer &&buffer, std::size_t current, std::size_t more);
  // Exactly `length` data bytes. On failure returns null and `buffer` stays
  // with the caller; on success it has been taken.
  byte_buffer byte_buffer_resize(byte_buffer &&buffer, std::size_t length) noexcept;

  // A read-only, reference-counted view of bytes. Slices are moved, not
  // copied; a slice sharing the same storage comes from split_front/sub_slice.
  class byte_slice
  {
    byte_slice(byte_slice_data *storage, span<const std::uint8_t> portion) noexcept;

  public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint8_t *;
    using const_pointer = const std::uint8_t *;
    using reference = const std::uint8_t &;
    using const_reference = const std::uint8_t &;
    using iterator = const_pointer;
    using const_iterator = const_pointer;

    byte_slice() noexcept : storage_(nullptr), portion_() {}
    byte_slice(std::nullptr_t) noexcept : byte_slice() {}
    // Copies the spans, in order, into one block.
    explicit byte_slice(std::initializer_list<span<const std::uint8_t>> sources);
    explicit byte_slice(std::vector<std::uint8_t> &&buffer);
    explicit byte_slice(std::string &&buffer);
    // Takes the stream's buffer without copying. With `shrink`, a buffer that
    // has 4096 or more unused bytes is first cut down to the written size.
    explicit byte_slice(byte_stream &&stream, bool shrink = true);

    byte_slice(byte_slice &&source) noexcept;
    byte_slice &operator=(byte_slice &&source) noexcept;
    ~byte_slice() noexcept = default;
    byte_slice(const byte_slice &) = delete;
    byte_slice &operator=(const byte_slice &) = delete;

    const_iterator begin() const noexcept { return portion_.begin(); }
    const_iterator end() const noexcept { return portion_.end(); }
    const_iterator cbegin() const noexcept { return portion_.begin(); }
    const_iterator cend() const noexcept { return portion_.end(); }
    bool empty() const noexcept { return portion_.empty(); }
    const std::uint8_t *data() const noexcept { return portion_.data(); }
    std::size_t size() const noexcept { return portion_.size(); }

    // Removes up to max_bytes from the front; returns how many were removed.
    std::size_t drop_front(std::size_t max_bytes = 1) noexcept;
    // Cuts up to max_bytes off the front into a new slice.
    byte_slice split_front(std::size_t max_bytes) noexcept;
    // The bytes [begin, end) sharing this storage; std::out_of_range outside it.
    byte_slice sub_slice(std::size_t begin, std::size_t end) const;
    // Hands the storage reference over; the slice becomes empty.
    byte_slice_storage take_storage() noexcept;

  private:
    byte_slice_storage storage_;
    span<const std::uint8_t> portion_;
  };
}
