#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>

#include "memwipe.h"

namespace larch
{
  // A growable byte string for secrets (passwords, seeds, hex of keys,
  // decrypted data). Every byte is zeroed before the memory that held it is
  // released, reused for other content or cut off, and capacity grows only to
  // exactly what is asked, so no stale copy is ever left behind in the heap.
  // The content is arbitrary bytes with no terminating NUL.
  class wipeable_string
  {
  public:
    using value_type = char;

    wipeable_string() = default;
    wipeable_string(const wipeable_string &other);
    wipeable_string(wipeable_string &&other) noexcept;
    wipeable_string(const std::string &other);
    // Copies, then zeroes and empties the source, which held the secret too.
    wipeable_string(std::string &&other);
    wipeable_string(const char *text);
    wipeable_string(const char *data, std::size_t length);
    ~wipeable_string();

    wipeable_string &operator=(const wipeable_string &other);
    wipeable_string &operator=(wipeable_string &&other) noexcept;

    // Zeroes the content in place; the size stays.
    void wipe();

    void push_back(char c);
    void operator+=(char c);
    void operator+=(const char *text);
    void operator+=(const wipeable_string &other);
    void operator+=(const std::string &other);
    void append(const char *data, std::size_t length);
    void append(const char *text);
    void append(const wipeable_string &other);
    void append(const std::string &other);
    char pop_back();

    void resize(std::size_t new_size);
    void reserve(std::size_t new_capacity);
    void clear();

    // Removes leading and trailing spaces (0x20 only).
    void trim();
    // Replaces `fields` by the white-space separated words of the content.
    void split(std::vector<wipeable_string> &fields) const;
    // The bytes that the content spells in hex, or none when it is not hex.
    boost::optional<wipeable_string> parse_hexstr() const;

    const char *data() const noexcept { return buffer_.data(); }
    char *data() noexcept { return buffer_.data(); }
    std::size_t size() const noexcept { return buffer_.size(); }
    std::size_t length() const noexcept { return buffer_.size(); }
    std::size_t capacity() const noexcept { return buffer_.capacity(); }
    bool empty() const noexcept { return buffer_.empty(); }

    bool operator==(const wipeable_string &other) const noexcept;
    bool operator!=(const wipeable_string &other) const noexcept { return !(*this == other); }

  private:
    // The one place where size or capacity change.
    void adjust(std::size_t new_size, std::size_t min_capacity = 0);

    std::vector<char> buffer_;
  };
}
