/*
 * Shares one heap block of bytes among slices by reference count, each slice holding a view of all
 * or part of it. A block starts with a header whose virtual destructor tears down what the block
 * holds: nothing more for raw bytes, a moved-in vector or string for the adapted kind. Growable
 * buffers leave room for that header in front of their data, so a stream's buffer becomes slice
 * storage by constructing the header in place. Their pointers address the data, so realloc and
 * free must be given the address header_size bytes lower.
 */
#include "byte_slice.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "byte_stream.h"

namespace
{
  // Header of a block whose data bytes follow it directly. A stream buffer
  // keeps exactly this much room in front of its data.
  struct raw_byte_slice final : larch::byte_slice_data
  {
    ~raw_byte_slice() noexcept final {}
  };

  constexpr std::size_t header_size = sizeof(raw_byte_slice);
  static_assert(header_size == 16, "a stream buffer reserves 16 bytes for the slice header");
  static_assert(alignof(raw_byte_slice) <= alignof(std::max_align_t), "malloc must align the header");

  // A container moved into the block, its destructor run on the last release.
  template <typename T>
  struct adapted_byte_slice final : larch::byte_slice_data
  {
    explicit adapted_byte_slice(T &&source) noexcept : buffer(std::move(source)) {}
    ~adapted_byte_slice() noexcept final {}
    T buffer;
  };

  // Steps back to the address malloc or realloc returned, the only one realloc and free accept.
  // Callers test for null first, since the subtraction would not keep a null pointer null.
  std::uint8_t *allocation_of(std::uint8_t *buffer) noexcept
  {
    return buffer - header_size;
  }

  // Uses malloc and placement new because release_byte_slice ends a block with std::free. A failed
  // allocation throws before the move, so the source keeps its contents.
  template <typename T>
  larch::byte_slice_data *adapt(T &source)
  {
    void *const block = std::malloc(sizeof(adapted_byte_slice<T>));
    if (block == nullptr)
      throw std::bad_alloc();
    return new (block) adapted_byte_slice<T>(std::move(source));
  }

  // T must be the type adapt was given for this block; the static_cast does not check it.
  template <typename T>
  larch::span<const std::uint8_t> bytes_of(larch::byte_slice_data *storage)
  {
    const T &buffer = static_cast<adapted_byte_slice<T> *>(storage)->buffer;
    return {reinterpret_cast<const std::uint8_t *>(buffer.data()), buffer.size()};
  }
}

namespace larch
{
  void release_byte_slice(byte_slice_data *storage) noexcept
  {
    if (storage == nullptr)
      return;
    // Only the thread whose decrement ends the last reference destroys.
    if (storage->ref_count.fetch_sub(1) == 1)
    {
      // The virtual call lets an adapted block free its container first; the block's own memory
      // then goes back separately.
      storage->~byte_slice_data();
      std::free(storage);
    }
  }

  void free_byte_buffer(std::uint8_t *buffer) noexcept
  {
    if (buffer != nullptr)
      std::free(allocation_of(buffer));
  }

  // Grows the data area to current + more bytes, with realloc carrying the old bytes over. The
  // overflow check throws before release, so the caller still owns the buffer then; a failed
  // allocation instead frees the old block and returns null. A null buffer is allowed, as realloc
  // on null acts like malloc.
  byte_buffer byte_buffer_increase(byte_buffer &&buffer, std::size_t current, std::size_t more)
  {
    if (std::numeric_limits<std::size_t>::max() - current < more)
      throw std::range_error("byte_buffer_increase size_t overflow");
    const std::size_t length = current + more;
    std::uint8_t *const old = buffer.release();
    void *const block = std::numeric_limits<std::size_t>::max() - header_size < length
                          ? nullptr
                          : std::realloc(old ? allocation_of(old) : nullptr, length + header_size);
    if (block == nullptr)
    {
      free_byte_buffer(old);
      return nullptr;
    }
    return byte_buffer{static_cast<std::uint8_t *>(block) + header_size};
  }

  // Unlike byte_buffer_increase, a failure leaves the old block with the caller: ownership is
  // released only after realloc has succeeded.
  byte_buffer byte_buffer_resize(byte_buffer &&buffer, std::size_t length) noexcept
  {
    if (std::numeric_limits<std::size_t>::max() - header_size < length)
      return nullptr;
    std::uint8_t *const old = buffer.get();
    void *const block = std::realloc(old ? allocation_of(old) : nullptr, length + header_size);
    if (block == nullptr)
      return nullptr;
    (void)buffer.release(); // realloc has moved or kept it; either way it is now `block`
    return byte_buffer{static_cast<std::uint8_t *>(block) + header_size};
  }

  // Adds a reference for the new slice, so the caller keeps its own. A null storage is allowed and
  // counts nothing.
  byte_slice::byte_slice(byte_slice_data *storage, span<const std::uint8_t> portion) noexcept
    : storage_(storage), portion_(portion)
  {
    if (storage_)
      storage_->ref_count.fetch_add(1);
  }

  // Joins the sources into one new block: sizes 3, 0 and 5 give 8 data bytes after the header. If
  // all are empty, nothing is allocated and the slice has no storage.
  byte_slice::byte_slice(std::initializer_list<span<const std::uint8_t>> sources) : byte_slice()
  {
    std::size_t total = 0;
    for (const span<const std::uint8_t> &source : sources)
    {
      // Compares against the room left, because total + size could wrap and pass a direct test.
      if (std::numeric_limits<std::size_t>::max() - total < source.size())
        throw std::bad_alloc();
      total += source.size();
    }
    if (total == 0)
      return;
    if (std::numeric_limits<std::size_t>::max() - header_size < total)
      throw std::bad_alloc();

    void *const block = std::malloc(total + header_size);
    if (block == nullptr)
      throw std::bad_alloc();
    // Owned by storage_ from here on, with no fetch_add: this slice takes the block's first
    // reference.
    storage_.reset(new (block) raw_byte_slice());

    std::uint8_t *const data = static_cast<std::uint8_t *>(block) + header_size;
    std::uint8_t *out = data;
    for (const span<const std::uint8_t> &source : sources)
    {
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!source.empty())
        std::memcpy(out, source.data(), source.size());
      out += source.size();
    }
    portion_ = {data, total};
  }

  byte_slice::byte_slice(std::vector<std::uint8_t> &&buffer) : byte_slice()
  {
    if (buffer.empty())
      return;
    storage_.reset(adapt(buffer));
    portion_ = bytes_of<std::vector<std::uint8_t>>(storage_.get());
  }

  byte_slice::byte_slice(std::string &&buffer) : byte_slice()
  {
    if (buffer.empty())
      return;
    storage_.reset(adapt(buffer));
    // A short string's characters live inside the block itself, so the
    // portion is taken from the moved string, not the source.
    portion_ = bytes_of<std::string>(storage_.get());
  }

  // Takes over the stream's buffer as slice storage. With shrink set, 4096 or more unused bytes
  // are handed back by realloc first: 5000 bytes written in a capacity of 12288 leave 7288 spare,
  // so the block is cut to 5000 plus the header.
  byte_slice::byte_slice(byte_stream &&stream, const bool shrink) : byte_slice()
  {
    // Read before detach_buffer, which clears the pointers that the stream's size depends on.
    const std::size_t size = stream.size();
    if (size == 0)
      return;

    byte_buffer buffer;
    if (shrink && stream.available() >= 4096)
    {
      buffer = stream.detach_buffer();
      void *const block = std::realloc(allocation_of(buffer.get()), size + header_size);
      if (block == nullptr)
        throw std::bad_alloc(); // `buffer` still owns, and frees, the old block
      (void)buffer.release();
      buffer.reset(static_cast<std::uint8_t *>(block) + header_size);
    }
    else
      buffer = stream.detach_buffer();

    // Nothing between this release and the reset can throw, so the block always has an owner
    // afterwards. The header goes into the reserved room and leaves the data bytes untouched.
    std::uint8_t *const data = buffer.release();
    storage_.reset(new (allocation_of(data)) raw_byte_slice());
    portion_ = {data, size};
  }

  // The source's view is cleared along with its storage, so it cannot point into a block it no
  // longer keeps alive.
  byte_slice::byte_slice(byte_slice &&source) noexcept
    : storage_(std::move(source.storage_)), portion_(source.portion_)
  {
    source.portion_ = nullptr;
  }

  byte_slice &byte_slice::operator=(byte_slice &&source) noexcept
  {
    if (this != &source)
    {
      // Replacing storage_ gives up this slice's reference to its former block, which may destroy
      // that block.
      storage_ = std::move(source.storage_);
      portion_ = source.portion_;
      source.portion_ = nullptr;
    }
    return *this;
  }

  // Dropping the whole view or more also gives up the reference at once, rather than holding the
  // block for an empty slice. The result is the number of bytes really dropped, at most the old
  // size.
  std::size_t byte_slice::drop_front(const std::size_t max_bytes) noexcept
  {
    if (max_bytes < portion_.size())
      return portion_.remove_prefix(max_bytes);
    const std::size_t dropped = portion_.size();
    storage_.reset();
    portion_ = {portion_.end(), 0};
    return dropped;
  }

  // Cuts up to max_bytes off the front and returns them, without copying. Of 10 bytes,
  // split_front(4) returns the first 4 and leaves 6 here, both slices sharing the block.
  byte_slice byte_slice::split_front(const std::size_t max_bytes) noexcept
  {
    if (max_bytes == 0)
      return {};
    const std::size_t taken = max_bytes < portion_.size() ? max_bytes : portion_.size();
    const span<const std::uint8_t> front{portion_.data(), taken};
    portion_.remove_prefix(taken);

    if (!portion_.empty())
      return {storage_.get(), front};
    // Everything was taken, so the reference moves to the result instead of being counted up, and
    // this slice ends without storage.
    byte_slice result;
    result.storage_ = std::move(storage_);
    result.portion_ = front;
    return result;
  }

  // The range is half open and relative to this view, not to the block: on a 10-byte slice, (2, 5)
  // shares bytes 2, 3 and 4. An empty range within bounds takes no reference.
  byte_slice byte_slice::sub_slice(const std::size_t begin, const std::size_t end) const
  {
    if (end < begin || portion_.size() < end)
      throw std::out_of_range("bad slice range");
    if (begin == end)
      return {};
    return {storage_.get(), {portion_.data() + begin, end - begin}};
  }

  // Hands this slice's reference to the caller, with the count unchanged, and leaves the slice
  // empty.
  byte_slice_storage byte_slice::take_storage() noexcept
  {
    byte_slice_storage taken = std::move(storage_);
    portion_ = nullptr;
    return taken;
  }
}
