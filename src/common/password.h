// A password held in wiped memory, read from the console without echo, and a
// user name paired with one.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include <boost/optional/optional.hpp>

#include "wipeable_string.h"

namespace tools
{
  class password_container
  {
  public:
    static constexpr std::size_t max_password_size = 1024;

    password_container() noexcept;
    // Copies the bytes, then overwrites and empties the source.
    password_container(std::string &&password) noexcept;
    password_container(const larch::wipeable_string &password) noexcept;
    password_container(password_container &&rhs) = default;
    password_container &operator=(password_container &&rhs) = default;
    password_container(const password_container &) = delete;
    password_container &operator=(const password_container &) = delete;
    ~password_container() noexcept;

    // Asks on the console (twice with verify, until both entries agree), or
    // reads one line when standard input is not a terminal. None when no
    // password could be read.
    static boost::optional<password_container> prompt(bool verify, const char *message = "Password",
                                                      bool hide_input = true);

    // True while a prompt runs; the console-interrupt handler leaves it alone.
    static std::atomic<bool> is_prompting;

    const larch::wipeable_string &password() const noexcept { return m_password; }

  private:
    larch::wipeable_string m_password;
  };

  // Appends one console line to `buffer` (at most 1023 bytes); false when the
  // console read failed.
  bool read_console_line(larch::wipeable_string &buffer, bool hide_input);

  // How a line of standard input that is not a terminal came: whole, cut short
  // by the end of the input (what came of it is kept), or unreadable.
  enum class stream_line
  {
    whole,
    end_of_input,
    failed
  };

  // Appends one line of standard input that is not a terminal to `buffer`,
  // without its line end (at most max_password_size bytes; the rest of a
  // longer line is read and dropped). The end of input is told apart from an
  // empty line, which the prompt cannot do.
  stream_line read_stream_line(larch::wipeable_string &buffer);

  struct login
  {
    login() = default;

    // "user:password"; without a colon the whole text is the user name and
    // the password comes from `prompt` (called with `verify`). The text is
    // wiped. None only when the prompt gave nothing.
    static boost::optional<login> parse(std::string &&userpass, bool verify,
                                        const std::function<boost::optional<password_container>(bool)> &prompt);

    login(const login &) = delete;
    login(login &&) = default;
    ~login() = default;
    login &operator=(const login &) = delete;
    login &operator=(login &&) = default;

    std::string username;
    password_container password;
  };
}
