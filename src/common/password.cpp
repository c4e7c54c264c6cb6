#include "common/password.h"

#include <iostream>
#include <utility>

#include "common/utf8.h"
#include "memwipe.h"
#include "platform/console.h"
#include "platform/terminal.h"

namespace
{
  constexpr std::size_t max_console_bytes = tools::password_container::max_password_size - 1;

  // After the limit the rest of the line is read and dropped: left waiting,
  // it would arrive as the next command, and a password typed into a command
  // line ends up on screen and in the history.
  void discard_rest_of_line()
  {
    char c;
    while (platform::read_stdin_byte(c) == platform::read_result::byte)
      if (c == '\n' || c == '\r')
        break;
  }

  bool read_from_terminal(larch::wipeable_string &buffer, bool hide_input)
  {
    platform::raw_input_mode mode(hide_input);
    buffer.reserve(tools::password_container::max_password_size);
    if (buffer.size() >= tools::password_container::max_password_size)
      return true;

    // Byte lengths of the characters stored by this read, for erasing.
    std::vector<unsigned char> lengths;
    lengths.reserve(tools::password_container::max_password_size);
    std::size_t pending = 0; // continuation bytes still due for the last character
    while (buffer.size() < tools::password_container::max_password_size)
    {
      char c;
      if (platform::read_stdin_byte(c) != platform::read_result::byte)
        return false;
      if (c == '\n' || c == '\r')
      {
        std::cout << std::endl;
        return true;
      }
      if (platform::is_erase_byte(c))
      {
        if (!lengths.empty())
        {
          for (unsigned char n = lengths.back(); n > 0; --n)
            buffer.pop_back();
          lengths.pop_back();
          pending = 0;
        }
        continue;
      }
      const unsigned char u = static_cast<unsigned char>(c);
      if (pending > 0 && (u & 0xc0) == 0x80)
        --pending;
      else
      {
        // A byte that cannot start a character counts as one of its own, so
        // that erasing still makes progress.
        const std::size_t length = tools::utf8_sequence_length(u);
        pending = length > 1 ? length - 1 : 0;
        lengths.push_back(0);
      }
      // A character that would take the line to the limit is dropped, along
      // with whatever was typed after it; the line end went with that rest,
      // so it is echoed here as Enter would have been.
      if (buffer.size() + 1 + pending > max_console_bytes)
      {
        for (unsigned char n = lengths.back(); n > 0; --n)
          buffer.pop_back();
        lengths.pop_back();
        discard_rest_of_line();
        std::cout << std::endl;
        return true;
      }
      buffer.push_back(c);
      ++lengths.back();
    }
    return true;
  }

  struct prompting_scope
  {
    prompting_scope() { tools::password_container::is_prompting.exchange(true); }
    ~prompting_scope() { tools::password_container::is_prompting.exchange(false); }
  };
}

namespace tools
{
  std::atomic<bool> password_container::is_prompting(false);

  password_container::password_container() noexcept : m_password() {}

  password_container::password_container(std::string &&password) noexcept : m_password(std::move(password)) {}

  password_container::password_container(const larch::wipeable_string &password) noexcept : m_password(password) {}

  password_container::~password_container() noexcept
  {
    m_password.clear();
  }

  bool read_console_line(larch::wipeable_string &buffer, bool hide_input)
  {
    return read_from_terminal(buffer, hide_input);
  }

  stream_line read_stream_line(larch::wipeable_string &buffer)
  {
    buffer.reserve(password_container::max_password_size);
    for (std::size_t i = 0; i < password_container::max_password_size; ++i)
    {
      char c;
      // Unbuffered, one byte at a time: whatever follows the line stays for
      // the next reader of standard input.
      const platform::read_result r = platform::read_stdin_byte(c);
      if (r == platform::read_result::end_of_input)
        return stream_line::end_of_input;
      if (r != platform::read_result::byte)
        return stream_line::failed;
      if (c == '\n' || c == '\r')
        return stream_line::whole;
      buffer.push_back(c);
    }
    // The line is longer than a password may be (or exactly as long, with
    // its line end still unread): a script's next line is its next answer,
    // so the tail must not be taken for one.
    discard_rest_of_line();
    return stream_line::whole;
  }

  boost::optional<password_container> password_container::prompt(bool verify, const char *message, bool hide_input)
  {
    prompting_scope scope;
    larch::wipeable_string first, second;

    if (!platform::stdin_is_terminal())
    {
      if (read_stream_line(first) == stream_line::failed)
        return boost::none;
      return password_container(first);
    }

    for (;;)
    {
      if (message)
        std::cout << message << ": " << std::flush;
      if (!read_console_line(first, hide_input))
        return boost::none;
      if (!verify)
        break;
      std::cout << "Confirm password: " << std::flush;
      if (!read_console_line(second, hide_input))
        return boost::none;
      if (first == second)
        break;
      std::cout << "Passwords do not match! Please try again." << std::endl;
      first.clear();
      second.clear();
    }
    return password_container(first);
  }

  boost::optional<login> login::parse(std::string &&userpass, bool verify,
                                      const std::function<boost::optional<password_container>(bool)> &prompt)
  {
    login out;
    const std::string::size_type colon = userpass.find(':');
    if (colon == std::string::npos)
    {
      boost::optional<password_container> pw = prompt(verify);
      if (!pw)
      {
        password_container wipe(std::move(userpass));
        return boost::none;
      }
      out.password = std::move(*pw);
      out.username = userpass;
    }
    else
    {
      out.password = password_container(userpass.substr(colon + 1));
      out.username = userpass.substr(0, colon);
    }
    password_container wipe(std::move(userpass));
    return {std::move(out)};
  }
}
