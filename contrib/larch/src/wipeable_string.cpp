/*
 * Keeps secret text in a char vector and zeroes the bytes before the storage holding them is cut
 * short, replaced or freed. Changes of length, apart from moves, go through adjust, which wipes a
 * dropped tail or carries the content across a reallocation by way of a wiped temporary.
 * Appending, popping, trimming and clearing therefore only work out a new length and copy bytes.
 * Splitting and hex decoding build their results as further strings of the same type, so those are
 * wiped by their destructors too.
 */
#include "wipeable_string.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "misc_log_ex.h"

namespace
{
  // The text reaches the log even when a caller swallows the exception.
  [[noreturn]] void fail(const char *text)
  {
    MCERROR("default", text);
    throw std::runtime_error(text);
  }

  // Holds the content while the string's buffer is replaced, and zeroes it
  // on every way out, an allocation failure included.
  class wiped_copy
  {
  public:
    wiped_copy(const char *src, std::size_t n) : bytes_(n ? new char[n] : nullptr), size_(n)
    {
      if (n)
        std::memcpy(bytes_.get(), src, n);
    }
    // The body runs before bytes_ is destroyed, so the zeroing comes ahead of the free.
    ~wiped_copy() { memwipe(bytes_.get(), size_); }
    const char *data() const noexcept { return bytes_.get(); }

  private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
  };

  // Upper case is folded first: 'F' becomes 'f' and gives 15, while 'G' becomes 'g', matches no
  // range and gives -1.
  int hex_digit_value(char c) noexcept
  {
    if (c >= 'A' && c <= 'Z')
      c = c - 'A' + 'a';
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  }
}

namespace larch
{
  wipeable_string::wipeable_string(const wipeable_string &other)
  {
    adjust(other.size());
    if (!other.empty())
      std::memcpy(buffer_.data(), other.data(), other.size());
  }

  wipeable_string::wipeable_string(wipeable_string &&other) noexcept : buffer_(std::move(other.buffer_))
  {
    // A moved-from vector is empty in practice; make it so by contract.
    other.buffer_ = std::vector<char>();
  }

  wipeable_string::wipeable_string(const std::string &other) : wipeable_string(other.data(), other.size()) {}

  wipeable_string::wipeable_string(std::string &&other) : wipeable_string(other.data(), other.size())
  {
    // The delegated constructor has already copied the content, so the caller's string can be
    // zeroed here; clear alone would leave the bytes in its memory.
    memwipe(&other[0], other.size());
    other.clear();
  }

  wipeable_string::wipeable_string(const char *text) : wipeable_string(text, std::strlen(text)) {}

  wipeable_string::wipeable_string(const char *data, std::size_t length)
  {
    adjust(length);
    if (length)
      std::memcpy(buffer_.data(), data, length);
  }

  wipeable_string::~wipeable_string()
  {
    wipe();
  }

  wipeable_string &wipeable_string::operator=(const wipeable_string &other)
  {
    if (&other == this)
      return *this;
    adjust(other.size());
    if (!other.empty())
      std::memcpy(buffer_.data(), other.data(), other.size());
    return *this;
  }

  wipeable_string &wipeable_string::operator=(wipeable_string &&other) noexcept
  {
    if (&other == this)
      return *this;
    // Must precede the move, which releases the old buffer as it stands.
    wipe();
    buffer_ = std::move(other.buffer_);
    other.buffer_ = std::vector<char>();
    return *this;
  }

  // Zeroes the content but leaves the length as it was; clear also drops the length to 0. Covering
  // size() is enough because adjust wipes bytes before they fall beyond it.
  void wipeable_string::wipe()
  {
    memwipe(buffer_.data(), buffer_.size());
  }

  // Sets the length to new_size with room for at least min_capacity, keeping the first min(old,
  // new) bytes. Bytes gained by growing are zero until the caller fills them.
  void wipeable_string::adjust(std::size_t new_size, std::size_t min_capacity)
  {
    const std::size_t wanted = std::max(new_size, min_capacity);
    const std::size_t old_size = buffer_.size();
    if (wanted <= buffer_.capacity())
    {
      // Has to happen before resize, after which these bytes lie outside the vector's range. Going
      // from 5 to 2 wipes bytes 2 to 4.
      if (new_size < old_size)
        memwipe(buffer_.data() + new_size, old_size - new_size);
      buffer_.resize(new_size);
      return;
    }

    // The vector would copy the content into the new buffer and free the old
    // one unwiped. So the content moves to a wiped temporary, the old buffer
    // is zeroed, and only zeros are copied and freed by the reallocation.
    const wiped_copy saved(buffer_.data(), old_size);
    memwipe(buffer_.data(), old_size);
    buffer_.reserve(wanted);
    buffer_.resize(new_size);
    if (old_size)
      std::memcpy(buffer_.data(), saved.data(), std::min(old_size, new_size));
  }

  void wipeable_string::push_back(char c)
  {
    adjust(size() + 1);
    buffer_.back() = c;
  }

  void wipeable_string::operator+=(char c)
  {
    push_back(c);
  }

  void wipeable_string::operator+=(const char *text)
  {
    append(text);
  }

  void wipeable_string::operator+=(const wipeable_string &other)
  {
    append(other);
  }

  void wipeable_string::operator+=(const std::string &other)
  {
    append(other);
  }

  void wipeable_string::append(const char *data, std::size_t length)
  {
    // Subtracting on the right keeps the test itself from overflowing. The combined length must
    // stay below the maximum of size_t.
    if (!(size() < std::numeric_limits<std::size_t>::max() - length))
      fail("Appended data too large");
    const std::size_t old_size = size();
    adjust(old_size + length);
    if (length)
      std::memcpy(buffer_.data() + old_size, data, length);
  }

  void wipeable_string::append(const char *text)
  {
    append(text, std::strlen(text));
  }

  void wipeable_string::append(const wipeable_string &other)
  {
    append(other.data(), other.size());
  }

  void wipeable_string::append(const std::string &other)
  {
    append(other.data(), other.size());
  }

  char wipeable_string::pop_back()
  {
    if (empty())
      fail("Popping from an empty string");
    // Read before adjust, which zeroes that byte.
    const char last = buffer_.back();
    adjust(size() - 1);
    return last;
  }

  void wipeable_string::resize(std::size_t new_size)
  {
    adjust(new_size);
  }

  void wipeable_string::reserve(std::size_t new_capacity)
  {
    adjust(size(), new_capacity);
  }

  void wipeable_string::clear()
  {
    adjust(0);
  }

  void wipeable_string::trim()
  {
    std::size_t leading = 0;
    while (leading < size() && buffer_[leading] == ' ')
      ++leading;
    // The ranges may overlap, hence memmove. The length is still the old one, so stale bytes
    // behind the moved text remain within reach of the final adjust. For "  ab " the buffer
    // becomes "ab b ", kept falls from 3 to 2, and bytes 2 to 4 are wiped.
    if (leading > 0)
      std::memmove(buffer_.data(), buffer_.data() + leading, size() - leading);
    std::size_t kept = size() - leading;
    while (kept > 0 && buffer_[kept - 1] == ' ')
      --kept;
    adjust(kept);
  }

  void wipeable_string::split(std::vector<wipeable_string> &fields) const
  {
    for (wipeable_string &field : fields)
      field.wipe();
    fields.clear();

    // Starting as true makes the first non-space byte open a field, so back() is not called on an
    // empty vector. Runs of whitespace and those at either end yield no empty fields: " a  bc "
    // gives "a" and "bc".
    bool after_separator = true;
    for (const char c : buffer_)
    {
      const unsigned char byte = static_cast<unsigned char>(c);
      // isspace of the default ("C") locale: never true from 0x80 up.
      if (byte < 0x80 && std::isspace(byte))
      {
        after_separator = true;
        continue;
      }
      if (after_separator)
        fields.emplace_back();
      fields.back().push_back(c);
      after_separator = false;
    }
  }

  // Turns two digits into one byte, high digit first: "4f" gives 4 * 16 + 15 = 79. An odd length
  // or a non-hex character gives none, whereas empty input gives an empty string.
  boost::optional<wipeable_string> wipeable_string::parse_hexstr() const
  {
    if (size() % 2 != 0)
      return boost::none;
    wipeable_string bytes;
    // Room for the whole result up front spares push_back a reallocation, with its temporary copy,
    // per byte.
    bytes.reserve(size() / 2);
    for (std::size_t i = 0; i < size(); i += 2)
    {
      const int high = hex_digit_value(buffer_[i]);
      const int low = hex_digit_value(buffer_[i + 1]);
      if (high < 0 || low < 0)
        return boost::none;
      bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
  }

  bool wipeable_string::operator==(const wipeable_string &other) const noexcept
  {
    if (size() != other.size())
      return false;
    // The content is secret: how long the comparison takes must not tell
    // where the first difference is.
    unsigned char difference = 0;
    // OR keeps a differing bit once set, so the loop runs to the end without an early exit.
    for (std::size_t i = 0; i < size(); ++i)
      difference |= static_cast<unsigned char>(buffer_[i] ^ other.buffer_[i]);
    return difference == 0;
  }
}
