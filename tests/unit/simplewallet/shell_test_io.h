// Standard input and output of the shell's in-process tests: a command's
// printed text, its input from a pipe, and the lines of a text.
#pragma once

#include <unistd.h>

#include <filesystem>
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

  //! A fresh folder of its own under the temporary folder, removed with
  //! everything in it at the end.
  class scratch_dir
  {
  public:
    scratch_dir()
      : m_path(std::filesystem::temp_directory_path() /
               ("simplewallet_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++)))
    {
      std::filesystem::create_directories(m_path);
    }
    ~scratch_dir()
    {
      std::error_code ignored;
      std::filesystem::remove_all(m_path, ignored);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string file(const std::string &name) const { return (m_path / name).string(); }

  private:
    static int &counter()
    {
      static int n = 0;
      return n;
    }
    std::filesystem::path m_path;
  };

  //! The working directory moved to a scratch folder of its own while this
  //! lives: the commands that write files under fixed names write there.
  class in_scratch_dir
  {
  public:
    in_scratch_dir() : m_old(std::filesystem::current_path()) { std::filesystem::current_path(m_dir.file("")); }
    ~in_scratch_dir()
    {
      std::error_code ignored;
      std::filesystem::current_path(m_old, ignored);
    }
    in_scratch_dir(const in_scratch_dir &) = delete;
    in_scratch_dir &operator=(const in_scratch_dir &) = delete;
    std::string file(const std::string &name) const { return m_dir.file(name); }

  private:
    scratch_dir m_dir;
    std::filesystem::path m_old;
  };

  // Standard input from a pipe the test writes to when it chooses.
  class gated_stdin
  {
  public:
    gated_stdin() : m_saved(::dup(STDIN_FILENO))
    {
      int fds[2];
      if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
      ::dup2(fds[0], STDIN_FILENO);
      ::close(fds[0]);
      m_write = fds[1];
    }
    void say(const std::string &text)
    {
      if (::write(m_write, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("short write to the stdin pipe");
    }
    ~gated_stdin()
    {
      ::close(m_write);
      ::dup2(m_saved, STDIN_FILENO);
      ::close(m_saved);
    }

  private:
    int m_saved;
    int m_write = -1;
  };
}
