// Standard input and output of the shell's in-process tests: a command's
// printed text, its input from a pipe, and the lines of a text.
#pragma once

#include <unistd.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace shell_test
{
  inline std::vector<std::string> lines_of(const std::string &text)
  {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
      out.push_back(line);
    return out;
  }

  // Standard input replaced by a pipe holding `text`, then its end.
  class piped_stdin
  {
  public:
    explicit piped_stdin(const std::string &text) : m_saved(::dup(STDIN_FILENO))
    {
      int fds[2];
      if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
      if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("short write to the stdin pipe");
      ::close(fds[1]);
      ::dup2(fds[0], STDIN_FILENO);
      ::close(fds[0]);
    }
    // What the command left unread.
    std::string unread() const
    {
      std::string rest;
      char buffer[256];
      ssize_t n;
      while ((n = ::read(STDIN_FILENO, buffer, sizeof(buffer))) > 0)
        rest.append(buffer, static_cast<std::size_t>(n));
      return rest;
    }
    ~piped_stdin()
    {
      ::dup2(m_saved, STDIN_FILENO);
      ::close(m_saved);
    }
    piped_stdin(const piped_stdin &) = delete;
    piped_stdin &operator=(const piped_stdin &) = delete;

  private:
    int m_saved;
  };

  // What the shell prints on std::cout while this lives.
  class captured_stdout
  {
  public:
    captured_stdout() : m_old(std::cout.rdbuf(m_buffer.rdbuf())) {}
    ~captured_stdout() { std::cout.rdbuf(m_old); }
    std::string text() const { return m_buffer.str(); }

  private:
    std::ostringstream m_buffer;
    std::streambuf *m_old;
  };
}
