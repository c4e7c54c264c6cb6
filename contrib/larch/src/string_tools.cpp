/*
 * Collects helpers for text: IPv4 addresses and ports, number and hex checks, trimming and
 * padding, UTF-8 and UTF-16 conversion, and splitting of paths at '/'. The parsers report failure
 * by returning false, while the UTF conversions throw. The path helpers share last_component,
 * which keeps dots in folder names from being taken for extensions. The module name and folder are
 * process-wide strings that stay empty until init_module_name_and_folder fills them, whereas
 * program_folder works out its own copy on first use.
 */
#include "string_tools.h"

#include <cctype>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/executable.h"
#include "platform/ipv4.h"
#include "platform/utf16.h"

namespace
{
  constexpr std::uint32_t no_address = 0xffffffff;

  [[noreturn]] void conversion_failed(int error)
  {
    throw std::runtime_error(std::system_category().message(error));
  }

  // Where the last path component starts.
  std::size_t last_component(const std::string &path)
  {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
  }

  // Where the last component's extension starts (at its dot), or npos. "."
  // and ".." have none; a component whose only dot leads counts wholly as
  // extension, as the file-system library of the platform reads it.
  std::size_t extension_start(const std::string &path)
  {
    // For "/a.b/c.txt" the component starts at 5 and its dot is at 1 within it, so the result is
    // 6; the dot in "a.b" is not considered.
    const std::size_t begin = last_component(path);
    const std::string component = path.substr(begin);
    if (component == "." || component == "..")
      return std::string::npos;
    const std::size_t dot = component.rfind('.');
    return dot == std::string::npos ? std::string::npos : begin + dot;
  }

  // "/" for a file at the root, "" for a bare name.
  std::string folder_of(const std::string &path)
  {
    const std::size_t begin = last_component(path);
    if (begin == 0)
      return std::string();
    if (begin == 1)
      return "/";
    return path.substr(0, begin - 1);
  }

  // Function-local so that the first access from any thread creates it once.
  std::string &module_name_storage()
  {
    static std::string name;
    return name;
  }

  std::string &module_folder_storage()
  {
    static std::string folder;
    return folder;
  }
}

namespace larch
{
  namespace string_tools
  {
    std::string get_ip_string_from_int32(std::uint32_t address)
    {
      std::string text;
      if (!platform::ipv4_to_text(address, text) || text.empty())
        return "[failed]";
      return text;
    }

    // The address is written even on failure, when it holds no_address, so callers must look at
    // the result first.
    bool get_ip_int32_from_string(std::uint32_t &address, const std::string &text)
    {
      address = platform::ipv4_from_text(text.c_str());
      return address != no_address;
    }

    // Accepts an address alone, with port set to 0, or address and port split at the first colon.
    // If the address part fails, port is not touched.
    bool parse_ip_port(std::uint32_t &address, std::uint16_t &port, const std::string &text)
    {
      const std::size_t colon = text.find(':');
      if (colon == std::string::npos)
      {
        port = 0;
        address = platform::ipv4_from_text(text.c_str());
        return address != no_address;
      }
      address = platform::ipv4_from_text(text.substr(0, colon).c_str());
      if (address == no_address)
        return false;
      return get_xtype_from_string(port, text.substr(colon + 1));
    }

    namespace detail
    {
      // Accepts digits only, with no sign or space, and writes value only on success. The limit
      // max must be at least 9, or the subtraction below could wrap.
      bool parse_decimal(const std::string &text, std::uint64_t max, std::uint64_t &value)
      {
        if (text.empty())
          return false;
        std::uint64_t result = 0;
        for (const char c : text)
        {
          if (c < '0' || c > '9')
            return false;
          const unsigned digit = static_cast<unsigned>(c - '0');
          // Tests before multiplying, so result can neither pass max nor overflow. With max 65535,
          // "65536" reaches 6553 and digit 6: (65535 - 6) / 10 is 6552, so it is refused, while a
          // last digit of 5 allows 6553.
          if (result > (max - digit) / 10)
            return false;
          result = result * 10 + digit;
        }
        value = result;
        return true;
      }
    }

    // The length counts characters, not the bytes they encode, so a 32-byte value needs 64.
    bool validate_hex(std::size_t length, const std::string &text)
    {
      if (text.size() != length)
        return false;
      for (const char c : text)
      {
        // Without the cast a negative char would be undefined behaviour in isxdigit.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
          return false;
      }
      return true;
    }

    // Returns true when the strings differ, in the manner of a comparison that gives zero for
    // equal: "Abc" and "aBC" give false. Case is folded by the global locale.
    bool compare_no_case(const std::string &a, const std::string &b)
    {
      if (a.size() != b.size())
        return true;
      const std::locale locale;
      for (std::size_t i = 0; i < a.size(); ++i)
      {
        if (std::tolower(a[i], locale) != std::tolower(b[i], locale))
          return true;
      }
      return false;
    }

    // Changes the string in place and returns the same object. The tail goes first, so a text of
    // nothing but spaces is already empty when the second loop starts.
    std::string &trim(std::string &text)
    {
      const std::locale locale;
      std::size_t end = text.size();
      while (end > 0 && std::isspace(text[end - 1], locale))
        --end;
      text.erase(end);
      std::size_t begin = 0;
      while (begin < text.size() && std::isspace(text[begin], locale))
        ++begin;
      text.erase(0, begin);
      return text;
    }

    // Never shortens: text at or above the width comes back unchanged. "7" with width 3, fill '0'
    // and prepend gives "007".
    std::string pad_to_width(std::string text, std::size_t width, char fill, bool prepend)
    {
      if (text.size() < width)
        text.insert(prepend ? 0 : text.size(), width - text.size(), fill);
      return text;
    }

    std::string int64_to_string(std::int64_t value)
    {
      // The magnitude is taken unsigned, so the minimum -2^63 has one too.
      const std::uint64_t magnitude =
        value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
      std::ostringstream text;
      if (value < 0)
        text << '-';
      text << magnitude;
      return text.str();
    }

    // Lowercase, without prefix or leading zeros: 255 gives "ff".
    std::string uint32_to_hex_string(std::uint32_t value)
    {
      std::stringstream text;
      text << std::hex << value;
      std::string word;
      text >> word;
      return word;
    }

    std::wstring utf8_to_utf16(const std::string &text)
    {
      std::wstring wide;
      // Empty input returns before the platform call, here and in utf16_to_utf8, so it can't end
      // in an exception.
      if (text.empty())
        return wide;
      int error = 0;
      if (!platform::utf8_to_utf16(text.data(), text.size(), wide, error))
        conversion_failed(error);
      return wide;
    }

    std::string utf16_to_utf8(const std::wstring &text)
    {
      std::string narrow;
      if (text.empty())
        return narrow;
      int error = 0;
      if (!platform::utf16_to_utf8(text.data(), text.size(), narrow, error))
        conversion_failed(error);
      return narrow;
    }

    // Returns the part after the last dot, without the dot: "a/b.tar.gz" gives "gz" and ".profile"
    // gives "profile". No extension and a trailing dot both give an empty string.
    std::string extension_of(const std::string &path)
    {
      const std::size_t dot = extension_start(path);
      return dot == std::string::npos ? std::string() : path.substr(dot + 1);
    }

    // Cuts at the same dot as extension_of, so "a/b.tar.gz" becomes "a/b.tar" and ".profile"
    // becomes empty.
    std::string strip_extension(const std::string &path)
    {
      const std::size_t dot = extension_start(path);
      return dot == std::string::npos ? path : path.substr(0, dot);
    }

    std::string current_module_path()
    {
      // The zeroed buffer and the forced last byte guarantee a terminated string, of at most 4999
      // characters.
      char path[5000] = {};
      platform::executable_path(path, sizeof(path));
      path[sizeof(path) - 1] = '\0';
      return path;
    }

    // The argument is ignored; the path comes from the system. Call it before other threads use
    // the two strings, since the assignments are not locked.
    void init_module_name_and_folder(const std::string &)
    {
      // The system's path bytes as they are: a round trip through UTF-16
      // would turn a folder name that is not valid UTF-8 into another name.
      const std::string path = current_module_path();
      current_module_name() = path.substr(last_component(path));
      current_module_folder() = folder_of(path);
    }

    // Hands out the shared string itself, so a caller that assigns to the result changes it for
    // everyone.
    std::string &current_module_name()
    {
      return module_name_storage();
    }

    std::string &current_module_folder()
    {
      return module_folder_storage();
    }

    std::string program_folder()
    {
      // The system's path bytes as they are, as above; a static of its own
      // so that no caller can change what the next one reads.
      static const std::string folder = folder_of(current_module_path());
      return folder;
    }
  }
}
