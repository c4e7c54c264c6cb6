#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace larch
{
  namespace string_tools
  {
    // IPv4 addresses in network byte order: the first octet of the text is
    // the lowest-addressed byte.
    std::string get_ip_string_from_int32(std::uint32_t address);
    // False when the text is no address; out is then all ones, so
    // "255.255.255.255" itself is refused too.
    bool get_ip_int32_from_string(std::uint32_t &address, const std::string &text);
    // "a.b.c.d" (port 0) or "a.b.c.d:port".
    bool parse_ip_port(std::uint32_t &address, std::uint16_t &port, const std::string &text);

    namespace detail
    {
      bool parse_decimal(const std::string &text, std::uint64_t max, std::uint64_t &value);
    }

    // Decimal digits only: no sign, no space, no empty text, nothing too big
    // for T. On failure value is left unchanged.
    template <typename T>
    std::enable_if_t<std::is_unsigned<T>::value && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8), bool>
    get_xtype_from_string(T &value, const std::string &text)
    {
      std::uint64_t parsed = 0;
      if (!detail::parse_decimal(text, static_cast<std::uint64_t>(static_cast<T>(-1)), parsed))
        return false;
      value = static_cast<T>(parsed);
      return true;
    }

    // Exactly `length` characters, each 0-9, a-f or A-F.
    bool validate_hex(std::size_t length, const std::string &text);
    // False when a and b are equal ignoring case, true otherwise.
    bool compare_no_case(const std::string &a, const std::string &b);
    // Strips leading and trailing white space in place.
    std::string &trim(std::string &text);
    std::string pad_to_width(std::string text, std::size_t width, char fill = ' ', bool prepend = false);
    std::string int64_to_string(std::int64_t value);
    // Lower-case hex without prefix or leading zeros.
    std::string uint32_to_hex_string(std::uint32_t value);

    // UTF-16, one code unit per element, for the wide-character interfaces.
    // Ill-formed input becomes U+FFFD; std::runtime_error with the system's
    // text only when the converter fails (texts of 2^31 units or more).
    std::wstring utf8_to_utf16(const std::string &text);
    std::string utf16_to_utf8(const std::wstring &text);

    // The last path component's extension without its dot ("" when none).
    std::string extension_of(const std::string &path);
    // The path without the last component's extension and its dot.
    std::string strip_extension(const std::string &path);

    std::string current_module_path();
    // Records the executable's file name and folder, from the system's view
    // of the running program; the argument (the first command-line word) is
    // not read. Called once at start-up.
    void init_module_name_and_folder(const std::string &ignored);
    std::string &current_module_name();
    std::string &current_module_folder();
    // The folder that holds the running program file, read from the system
    // on first use and the same for the rest of the process, whoever asks
    // and whatever start-up recorded.
    std::string program_folder();
  }
}
