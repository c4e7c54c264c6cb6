#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace larch
{
  // A non-owning view of `size()` consecutive elements. Copying a span copies
  // no element; it stays valid only while the viewed storage is unchanged.
  template <typename T>
  class span
  {
    template <typename U>
    using convertible_pointer = std::is_convertible<U (*)[], T (*)[]>;

    // Contiguous containers with data() and size() whose elements this span may view.
    template <typename C>
    using container_data = decltype(std::declval<C &>().data());
    template <typename C, typename = void>
    struct is_viewable : std::false_type
    {
    };
    template <typename C>
    struct is_viewable<C, std::void_t<container_data<C>, decltype(std::declval<C &>().size())>>
      : std::is_convertible<std::remove_pointer_t<container_data<C>> (*)[], T (*)[]>
    {
    };

  public:
    using value_type = std::remove_cv_t<T>;
    using element_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using pointer = T *;
    using const_pointer = const T *;
    using reference = T &;
    using const_reference = const T &;
    using iterator = pointer;
    using const_iterator = const_pointer;

    constexpr span() noexcept : ptr_(nullptr), len_(0) {}
    constexpr span(std::nullptr_t) noexcept : span() {}

    template <typename U, typename = std::enable_if_t<convertible_pointer<U>::value>>
    constexpr span(U *const src, const std::size_t count) noexcept : ptr_(src), len_(count)
    {
    }

    template <std::size_t N>
    constexpr span(T (&src)[N]) noexcept : ptr_(src), len_(N)
    {
    }

    // A temporary container may be viewed read-only, for the length of the
    // full expression (a call's argument); a writable view needs an lvalue.
    template <typename C, typename Bare = std::remove_cv_t<std::remove_reference_t<C>>,
              typename = std::enable_if_t<!std::is_same<Bare, span>::value &&
                                          is_viewable<std::remove_reference_t<C>>::value &&
                                          (std::is_lvalue_reference<C>::value || std::is_const<T>::value)>>
    constexpr span(C &&src) noexcept : ptr_(src.data()), len_(src.size())
    {
    }

    constexpr span(const span &) noexcept = default;
    span &operator=(const span &) noexcept = default;

    constexpr iterator begin() const noexcept { return ptr_; }
    constexpr iterator end() const noexcept { return ptr_ + len_; }
    constexpr const_iterator cbegin() const noexcept { return ptr_; }
    constexpr const_iterator cend() const noexcept { return ptr_ + len_; }

    constexpr bool empty() const noexcept { return len_ == 0; }
    constexpr pointer data() const noexcept { return ptr_; }
    constexpr std::size_t size() const noexcept { return len_; }
    constexpr std::size_t size_bytes() const noexcept { return len_ * sizeof(T); }

    // Drops up to `amount` elements from the front; returns how many went.
    std::size_t remove_prefix(std::size_t amount) noexcept
    {
      if (amount > len_)
        amount = len_;
      ptr_ += amount;
      len_ -= amount;
      return amount;
    }

    // Unchecked, like a plain array.
    constexpr reference operator[](const std::size_t index) const noexcept { return ptr_[index]; }

  private:
    T *ptr_;
    std::size_t len_;
  };

  // A read-only view of a contiguous container.
  template <typename C>
  constexpr span<const typename C::value_type> to_span(const C &src) noexcept
  {
    return {src.data(), src.size()};
  }

  // A writable view of a contiguous container.
  template <typename C>
  constexpr span<typename C::value_type> to_mut_span(C &src) noexcept
  {
    return {src.data(), src.size()};
  }

  // The bytes of a span of plain values.
  template <typename T>
  span<const std::uint8_t> to_byte_span(const span<const T> src) noexcept
  {
    static_assert(std::is_trivially_copyable<T>::value, "only plain values have meaningful bytes");
    return {reinterpret_cast<const std::uint8_t *>(src.data()), src.size_bytes()};
  }

  // The bytes of one plain value (a key, a hash, an integer).
  // Secret keys qualify too: their wrappers add no field to the bytes.
  template <typename T>
  span<const std::uint8_t> as_byte_span(const T &src) noexcept
  {
    static_assert(std::is_standard_layout<T>::value && !std::is_pointer<T>::value,
                  "only plain values have meaningful bytes");
    return {reinterpret_cast<const std::uint8_t *>(std::addressof(src)), sizeof(T)};
  }

  // The writable bytes of one plain value.
  template <typename T>
  span<std::uint8_t> as_mut_byte_span(T &src) noexcept
  {
    static_assert(std::is_standard_layout<T>::value && !std::is_pointer<T>::value,
                  "only plain values have meaningful bytes");
    return {reinterpret_cast<std::uint8_t *>(std::addressof(src)), sizeof(T)};
  }

  // The characters of a text seen as elements of another one-byte type.
  template <typename T>
  span<const T> strspan(const std::string &src) noexcept
  {
    static_assert(sizeof(T) == 1 && std::is_trivially_copyable<T>::value, "a text is viewed as single bytes");
    return {reinterpret_cast<const T *>(src.data()), src.size()};
  }
}
