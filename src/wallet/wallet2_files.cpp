// The wallet's whole-file writes and reads, with the ASCII armour that lets a
// binary file travel as text, and the lock that keeps a second wallet program
// off an open wallet's keys file.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "common/util.h"
#include "file_io_utils.h"
#include "misc_log_ex.h"
#include "platform/file_content.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  bool file_present(const std::string &name)
  {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(name, ec);
    return !ec && std::filesystem::exists(status);
  }

  namespace
  {
    struct bio_deleter
    {
      void operator()(BIO *b) const { BIO_free(b); }
    };

    // What PEM_read_bio hands back, freed on every path.
    struct pem_parts
    {
      char *name = nullptr;
      char *header = nullptr;
      unsigned char *data = nullptr;
      long length = 0;
      ~pem_parts()
      {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
      }
    };

    // Whether the armour's label is anywhere in the bytes. A skipping search:
    // a cache file is tens of megabytes of ciphertext, in which the label's
    // first letter alone turns up every 256 bytes.
    bool has_armour(const char *data, size_t size)
    {
      const std::boyer_moore_horspool_searcher<std::string::const_iterator> label(ASCII_OUTPUT_MAGIC.begin(),
                                                                                  ASCII_OUTPUT_MAGIC.end());
      return std::search(data, data + size, label) != data + size;
    }

    // The bytes inside the armour of `data`. False when the block does not
    // parse.
    bool remove_armour(const char *data, size_t size, std::string &out)
    {
      // A memory BIO takes an int length; nothing that large is an armoured
      // wallet file.
      if (size > static_cast<size_t>(INT_MAX))
        return false;
      std::unique_ptr<BIO, bio_deleter> b(BIO_new_mem_buf(data, static_cast<int>(size)));
      if (!b)
        return false;
      pem_parts parts;
      if (PEM_read_bio(b.get(), &parts.name, &parts.header, &parts.data, &parts.length) != 1)
        return false;
      try
      {
        out.assign(reinterpret_cast<const char *>(parts.data), static_cast<size_t>(parts.length));
      }
      catch (...)
      {
        out.clear();
        return false;
      }
      return true;
    }

    // Both the plain bytes and the armour go through one descriptor opened
    // owner-only: keys, caches and exports are never readable by others, not
    // even for the moment between creation and a later change of mode.
    bool write_owner_only(const std::string &path, const std::string &data, bool armoured)
    {
      int error = 0;
      std::FILE *fp = platform::open_owner_only_for_writing(path, error);
      if (!fp)
      {
        // The plain write reports to its caller alone, as the printable one
        // does; each caller names the file in an error of its own.
        if (armoured)
          MERROR("Failed to open wallet file for writing: " << path << ": " << std::strerror(error));
        return false;
      }
      bool written;
      if (armoured)
        written = PEM_write(fp, ASCII_OUTPUT_MAGIC.c_str(), "", reinterpret_cast<const unsigned char *>(data.data()),
                            static_cast<long>(data.size())) > 0;
      else
        written = data.empty() || std::fwrite(data.data(), 1, data.size(), fp) == data.size();
      // The bytes reach the file only when the stream is flushed: a full disk
      // shows up here, and must not pass for a saved file.
      const bool closed = std::fclose(fp) == 0;
      return written && closed;
    }
  }

  bool wallet2::save_to_file(const std::string &path_to_file, const std::string &raw, bool is_printable) const
  {
    if (is_printable)
      return larch::file_io_utils::save_string_to_file(path_to_file, raw);
    return write_owner_only(path_to_file, raw, m_export_format == ExportFormat::Ascii);
  }

  bool wallet2::load_from_file(const std::string &path_to_file, std::string &target_str, size_t max_size)
  {
    std::string data;
    if (!larch::file_io_utils::load_file_to_string(path_to_file, data, max_size))
      return false;

    if (!has_armour(data.data(), data.size()))
    {
      target_str = std::move(data);
      return true;
    }

    target_str.clear();
    return remove_armour(data.data(), data.size(), target_str);
  }

  // ---- a wallet file read into memory of its own ------------------------------

  loaded_file::~loaded_file()
  {
    release();
  }

  void loaded_file::release() noexcept
  {
    platform::unmap_memory(m_mapping, m_mapped);
    m_mapping = nullptr;
    m_mapped = 0;
    m_text.clear();
    m_data = nullptr;
    m_size = 0;
  }

  bool loaded_file::load(const std::string &path)
  {
    release();
    platform::file_reader file;
    if (!larch::file_io_utils::open_file_to_read(path, file, std::numeric_limits<size_t>::max()))
      return false;
    const size_t size = static_cast<size_t>(file.size());
    if (size == 0)
      return true;
    bool huge = false;
    m_mapping = platform::map_memory(size, huge);
    if (!m_mapping)
      return false;
    m_mapped = size;
    char *bytes = static_cast<char *>(m_mapping);
    if (!file.read_at(0, bytes, size))
    {
      release();
      return false;
    }
    if (!has_armour(bytes, size))
    {
      m_data = bytes;
      m_size = size;
      return true;
    }
    const bool removed = remove_armour(bytes, size, m_text);
    platform::unmap_memory(m_mapping, m_mapped);
    m_mapping = nullptr;
    m_mapped = 0;
    if (!removed)
    {
      release();
      return false;
    }
    m_data = m_text.empty() ? nullptr : &m_text[0];
    m_size = m_text.size();
    return true;
  }

  // ---- the keys-file lock -------------------------------------------------

  bool wallet2::lock_keys_file()
  {
    if (m_wallet_file.empty())
      return true;
    if (m_keys_file_locker)
    {
      MDEBUG(m_keys_file << " is already locked.");
      return false;
    }
    // A refused lock is kept too: is_keys_file_locked tells it apart, and
    // each caller decides what a wallet without its lock may still do.
    m_keys_file_locker.reset(new tools::file_locker(m_keys_file));
    return true;
  }

  bool wallet2::unlock_keys_file()
  {
    if (m_wallet_file.empty())
      return true;
    if (!m_keys_file_locker)
    {
      MDEBUG(m_keys_file << " is already unlocked.");
      return false;
    }
    m_keys_file_locker.reset();
    return true;
  }

  bool wallet2::is_keys_file_locked() const
  {
    if (m_wallet_file.empty())
      return false;
    return m_keys_file_locker && m_keys_file_locker->locked();
  }
}
