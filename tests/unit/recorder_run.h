// The recorder program (tests/programs/recorder) writes the argument vector
// of its run, every item ended by a NUL byte, to the file that
// CORVAN_RECORDER_OUT names: how tests see what a notification ran.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_paths.h"

namespace recorder_run
{
  inline std::string program() { return corvan_test::bin_dir() + "/test_program_recorder"; }

  // Points the recorder at `file` while it lives.
  class recording
  {
  public:
    explicit recording(const std::string &file) : m_file(file) { setenv("CORVAN_RECORDER_OUT", m_file.c_str(), 1); }
    ~recording() { unsetenv("CORVAN_RECORDER_OUT"); }
    recording(const recording &) = delete;
    recording &operator=(const recording &) = delete;

    // The argument vector of the next run, waiting for a child that nobody
    // waits for to get there; the bound only stops a hung test.
    std::vector<std::string> take()
    {
      for (int i = 0; i < 20000 && !std::filesystem::exists(m_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::ifstream in(m_file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      std::filesystem::remove(m_file);
      std::vector<std::string> args;
      std::string::size_type start = 0, nul;
      while ((nul = bytes.find('\0', start)) != std::string::npos)
      {
        args.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
      }
      return args;
    }

  private:
    std::string m_file;
  };
}
