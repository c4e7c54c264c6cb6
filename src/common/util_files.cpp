/*
 * Locks, replaces, copies and hashes files, finds the data folder, and holds private files that
 * are deleted together with their owning object. Descriptor and stream work goes to the platform
 * layer, and the results are wrapped in objects whose destructors clean up. Failures come back as
 * return values or as an empty object, except that copying throws. A private_file cannot be
 * copied, only moved, so one object at a time is responsible for deleting the file and closing its
 * stream.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

#include "common/util.h"
#include "file_io_utils.h"
#include "misc_log_ex.h"
#include "platform/files.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "util"

namespace
{
  // Gives the category name and the number, so error 2 reads as system:2.
  std::string system_error_text(int error)
  {
    return std::error_code(error, std::system_category()).category().name() + std::string(":") +
           std::to_string(error);
  }

  // Lets a unique_ptr free the digest context on each early return of sha256sum_file.
  struct md_ctx_deleter
  {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
  };
}

namespace tools
{
  // A failure is logged and leaves m_fd negative, so the caller has to ask locked() before relying
  // on the lock.
  file_locker::file_locker(const std::string &filename) : m_fd(-1)
  {
    bool locking = false;
    int error = 0;
    m_fd = platform::open_locked(filename, locking, error);
    if (m_fd >= 0)
      return;
    if (!locking)
      MERROR("Failed to open " << filename << ": " << system_error_text(error));
    else
      MERROR("Failed to lock " << filename << ": " << system_error_text(error));
  }

  file_locker::~file_locker()
  {
    platform::close_descriptor(m_fd);
  }

  std::error_code replace_file(const std::string &old_name, const std::string &new_name)
  {
    return std::error_code(platform::replace_file(old_name, new_name), std::system_category());
  }

  void copy_file(const std::string &from, const std::string &to)
  {
    // Without this option an existing target would make the copy fail.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }

  bool create_directories_if_necessary(const std::string &path)
  {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::status(path, ec)))
      return true;
    // Looking up a path that does not exist yet may have left an error here; the checks below must
    // judge the creation alone.
    ec.clear();
    std::filesystem::create_directories(path, ec);
    // create_directories answers false without an error when a racing
    // creator got there first; what counts is that the folder is there now.
    if (!ec && std::filesystem::is_directory(path, ec))
    {
      MDEBUG("Created directory: " << path);
      return true;
    }
    MDEBUG("Can't create directory: " << path << ", err: " << ec.message());
    return false;
  }

  std::string get_special_folder_path(int, bool)
  {
    // The one special folder of this platform is the user's home.
    const std::string home = platform::home_folder();
    if (home.empty())
      MERROR("Could not obtain the home folder.");
    return home;
  }

  std::string get_default_data_dir()
  {
    return get_special_folder_path(0, true) + "/.bitcorvan";
  }

  private_file::private_file() noexcept : m_handle(nullptr), m_filename() {}

  private_file::private_file(std::FILE *handle, std::string &&filename) noexcept
    : m_handle(handle), m_filename(std::move(filename))
  {
  }

  // The source must end up with no name as well as no handle: release() deletes whatever file is
  // named, so a leftover name would remove the file that now belongs to this object.
  private_file::private_file(private_file &&other) noexcept
    : m_handle(other.m_handle), m_filename(std::move(other.m_filename))
  {
    other.m_handle = nullptr;
    other.m_filename.clear();
  }

  private_file &private_file::operator=(private_file &&other) noexcept
  {
    // Moving an object onto itself would otherwise delete its own file in release().
    if (this != &other)
    {
      release();
      m_handle = other.m_handle;
      m_filename = std::move(other.m_filename);
      other.m_handle = nullptr;
      other.m_filename.clear();
    }
    return *this;
  }

  private_file::~private_file() noexcept
  {
    release();
  }

  // Deletes the file by name, then closes the stream. A failed removal is ignored, since
  // destruction cannot report it. Both members are reset, so a second call does nothing.
  void private_file::release() noexcept
  {
    if (!m_filename.empty())
    {
      std::error_code ec;
      std::filesystem::remove(m_filename, ec);
    }
    m_filename.clear();
    if (m_handle)
      std::fclose(m_handle);
    m_handle = nullptr;
  }

  // The outcome shows in the result: a handle and a name on success, a name without a handle if
  // the file was made but not opened, and neither if nothing was created.
  private_file private_file::create(std::string filename, std::uint32_t)
  {
    bool created = false;
    int error = 0;
    std::FILE *f = platform::create_private_file(filename, created, error);
    if (f)
      return private_file(f, std::move(filename));
    // A file that exists but got no stream still goes when the result does.
    if (created)
      return private_file(nullptr, std::move(filename));
    return private_file();
  }

  private_file private_file::drop_and_recreate(std::string filename)
  {
    if (larch::file_io_utils::file_exists(filename))
    {
      std::error_code ec;
      // If the file has vanished since the check, remove returns false without setting an error,
      // and creation goes ahead.
      std::filesystem::remove(filename, ec);
      if (ec)
      {
        MERROR("Failed to remove " << filename << ": " << ec.message());
        return private_file();
      }
    }
    return create(std::move(filename));
  }

  bool sha256sum(const std::uint8_t *data, std::size_t len, unsigned char (&hash)[32])
  {
    unsigned int size = 0;
    return EVP_Digest(data, len, hash, &size, EVP_sha256(), nullptr) == 1 && size == 32;
  }

  // Hashes the number of bytes the file had when opened; a file that shrinks meanwhile fails, and
  // later growth is ignored. An empty file skips the loop and gets the digest of no data. The hash
  // is written by the final call alone, so earlier failures leave it untouched.
  bool sha256sum_file(const std::string &filename, unsigned char (&hash)[32])
  {
    if (!larch::file_io_utils::file_exists(filename))
      return false;
    // Opening at the end makes tellg() return the size.
    std::ifstream f(filename, std::ios_base::binary | std::ios_base::in | std::ios_base::ate);
    if (!f)
      return false;
    const std::streamoff size = f.tellg();
    if (size < 0)
      return false;
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      return false;
    f.seekg(0, std::ios::beg);
    std::uint64_t remaining = static_cast<std::uint64_t>(size);
    char buffer[4096];
    while (remaining > 0)
    {
      // Asking for no more than what is left keeps the last read from hitting the end and setting
      // the fail bit: 10000 bytes are read as 4096, 4096 and 1808.
      const std::size_t chunk = remaining < sizeof(buffer) ? static_cast<std::size_t>(remaining) : sizeof(buffer);
      f.read(buffer, static_cast<std::streamsize>(chunk));
      if (!f || EVP_DigestUpdate(ctx.get(), buffer, chunk) != 1)
        return false;
      remaining -= chunk;
    }
    f.close();
    unsigned int out = 0;
    return EVP_DigestFinal_ex(ctx.get(), hash, &out) == 1;
  }
}
