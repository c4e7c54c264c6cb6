// A fresh folder under the system's temporary folder, removed with all its
// contents at the end of the test.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace common_test
{
  class temp_folder
  {
  public:
    temp_folder()
    {
      std::random_device rd;
      m_path = std::filesystem::temp_directory_path() / ("corvan-common-" + std::to_string(rd()) + std::to_string(rd()));
      std::filesystem::create_directories(m_path);
    }
    ~temp_folder()
    {
      // The error_code overloads report failure without throwing, so a failed clean-up does not
      // throw out of the destructor.
      std::error_code ec;
      // A test may have taken rights away from the folder, and removal needs them back. Only the
      // folder itself is changed, not its contents.
      std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
      std::filesystem::remove_all(m_path, ec);
    }
    // A copy would remove the folder while the other object still uses it.
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;

    std::string path(const std::string &name) const { return (m_path / name).string(); }
    std::string root() const { return m_path.string(); }

    std::string write(const std::string &name, const std::string &bytes) const
    {
      const std::string p = path(name);
      // The temporary stream closes at the end of this statement, before the path is returned.
      std::ofstream(p, std::ios::binary) << bytes;
      return p;
    }

    static std::string read(const std::string &p)
    {
      // A file that cannot be opened reads as an empty string.
      std::ifstream f(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

  private:
    std::filesystem::path m_path;
  };
}
