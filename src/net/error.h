// Error codes of address parsing, the anonymity-network addresses and the
// SOCKS connector, and the value-or-error result that the parsers return.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace net
{
  //! 0 is success and is deliberately no enumerator.
  enum class error : int
  {
    dnssec_signature_invalid = 1,
    dns_record_not_found,
    top_level_domain_expected,
    encoding_invalid,
    host_invalid,
    i2p_address_invalid,
    netmask_out_of_range,
    port_out_of_range,
    scheme_unsupported,
    tor_address_invalid,
    credentials_unexpected,
    address_unsupported
  };

  //! The one "net::error_category" instance.
  const std::error_category &error_category() noexcept;

  inline std::error_code make_error_code(error value) noexcept
  {
    return std::error_code{int(value), error_category()};
  }

  //! Either an error code or, when the code is zero, a value. Parsers of user
  //! text return this instead of throwing; on failure the value stays
  //! default-constructed and only the code means anything.
  template <typename T>
  class expect
  {
  public:
    expect(T value) noexcept(std::is_nothrow_move_constructible<T>::value)
      : code_(), value_(std::move(value))
    {
    }
    expect(std::error_code code) : code_(code), value_() {}
    expect(net::error code) : code_(make_error_code(code)), value_() {}

    bool has_value() const noexcept { return !code_; }
    explicit operator bool() const noexcept { return has_value(); }
    std::error_code error() const noexcept { return code_; }

    //! Throws std::system_error with the code when there is no value.
    T &value() &
    {
      require_value();
      return value_;
    }
    const T &value() const &
    {
      require_value();
      return value_;
    }
    T &&value() &&
    {
      require_value();
      return std::move(value_);
    }

    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

  private:
    void require_value() const
    {
      if (code_)
        throw std::system_error(code_);
    }

    std::error_code code_;
    T value_;
  };
}

namespace std
{
  template <>
  struct is_error_code_enum<net::error> : true_type
  {
  };
}
