// The cache file: the wallet's body in the binary archive, its encryption,
// writing it beside the keys file (and moving a wallet to a new name), and
// reading it back through the ladder of older forms.
//
// The body carries secret keys in the clear. A store onto the wallet's own
// file streams it through one small buffer, encrypted piece by piece, which is
// wiped at the end; the other writers put it straight into the record's buffer
// and encrypt it there (wiping it if that fails). The reader decrypts the
// current form where the file was read, and wipes it there or encrypts it
// again, and decrypts the older forms into wiping buffers. No plain copy of
// the body is ever released unwiped.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <ostream>
#include <system_error>
#include <vector>

#include "crypto/chacha.h"
#include "crypto/random.h"
#include "file_io_utils.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "platform/files.h"
#include "serialization/containers.h"
#include "serialization/crypto.h"
#include "serialization/pair.h"
#include "serialization/serialization.h"
#include "serialization/string.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_legacy.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // The body opens with these 19 bytes and its version. Every cache file on
    // disk starts so: neither may ever change.
    constexpr char cache_magic[] = "corvan wallet cache";
    constexpr size_t cache_magic_size = sizeof(cache_magic) - 1;
    static_assert(cache_magic_size == 19, "the magic is 19 bytes, with no terminator");
    constexpr uint32_t cache_version = 2;

    // Wipes a range that held the plain body unless it was encrypted.
    struct plaintext_guard
    {
      char *data;
      size_t size;
      bool encrypted = false;
      ~plaintext_guard()
      {
        if (!encrypted)
          memwipe(data, size);
      }
    };

    void append_varint(std::string &out, uint64_t n)
    {
      while (n >= 0x80)
      {
        out.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
      }
      out.push_back(static_cast<char>(n));
    }

    // The name a cache is written under before it takes its own. The usual
    // "<cache>.new" is the cache of a wallet of that name where its keys file
    // sits beside it; a numbered name is taken then, the first that is no
    // wallet's. Writers and the reader of a cut-off store agree on it.
    std::string cache_temp_name(const std::string &cache_file)
    {
      std::string name = cache_file + ".new";
      for (unsigned n = 1; names_another_wallet(name); ++n)
        name = cache_file + ".new" + std::to_string(n);
      return name;
    }

    // The body encrypted under the cache key, appended to `out` (which may
    // already hold a prefix). The body is measured first and then written
    // straight into its final place and encrypted there: one buffer of the
    // body's size, no unwiped copy left behind by growth, and no second
    // buffer for the ciphertext. With `counted` set, the length goes in
    // front as the outer record wants. False when the body cannot be written.
    bool append_encrypted_body(wallet2 &w, std::string &out, const crypto::chacha_iv &iv, bool counted)
    {
      size_t size = 0;
      if (!wallet2_detail::measure_cache_body(w, size))
        return false;
      const crypto::chacha_key key = w.get_cache_key();
      if (counted)
        append_varint(out, size);
      const size_t offset = out.size();
      out.resize(offset + size);
      plaintext_guard guard{&out[0] + offset, size};
      if (!wallet2_detail::write_cache_body(w, &out[0] + offset, size))
        return false;
      crypto::chacha20(&out[0] + offset, size, key, iv, &out[0] + offset);
      guard.encrypted = true;
      return true;
    }

    size_t varint_size(uint64_t n)
    {
      size_t k = 1;
      for (; n >= 0x80; n >>= 7)
        ++k;
      return k;
    }

    // The body goes out through a buffer of this many bytes. Whole cipher
    // blocks, so that each piece is encrypted where the last one stopped;
    // small enough to stay in the processor's cache from the writer through
    // the cipher to the file.
    constexpr size_t stream_piece_size = size_t(1) << 18;
    static_assert(stream_piece_size % 64 == 0, "pieces of whole ChaCha blocks");

    // Encrypts each piece of the body in place and writes it to the file.
    class encrypting_file_writer final : public binary_archive_sink
    {
    public:
      encrypting_file_writer(std::FILE *fp, const crypto::chacha_key &key, const crypto::chacha_iv &iv)
        : m_fp(fp), m_key(key), m_iv(iv)
      {
      }

      bool take(char *data, size_t size) override
      {
        crypto::chacha20(data, size, m_key, m_iv, m_done / 64, data);
        m_done += size;
        m_file_good = m_file_good && std::fwrite(data, 1, size, m_fp) == size;
        return m_file_good;
      }

      bool file_good() const { return m_file_good; }

    private:
      std::FILE *m_fp;
      const crypto::chacha_key &m_key;
      const crypto::chacha_iv &m_iv;
      uint64_t m_done = 0;
      bool m_file_good = true;
    };

    enum class stream_outcome
    {
      written,
      length_missed,
      body_failed,
      file_failed,
    };

    // Closes on every path; close() tells whether the bytes reached the file.
    struct file_closer
    {
      std::FILE *fp;
      ~file_closer()
      {
        if (fp)
          std::fclose(fp);
      }
      bool close()
      {
        std::FILE *f = fp;
        fp = nullptr;
        return std::fclose(f) == 0;
      }
    };

    // One pass of the streamed record into `path`, created owner-only: the
    // nonce, room for a length of `length_size` bytes, the body encrypted
    // piece by piece, and the length written into its room at the end. The
    // body's length is known only then; `body_size` gives it back, and
    // length_missed says that its varint does not take exactly that room.
    stream_outcome stream_record_once(wallet2 &w, const std::string &path, const crypto::chacha_key &key,
                                      size_t length_size, char *piece, uint64_t &body_size)
    {
      int error = 0;
      file_closer file{platform::open_owner_only_for_writing(path, error)};
      if (!file.fp)
      {
        MERROR("Failed to open wallet file for writing: " << path << ": " << std::strerror(error));
        return stream_outcome::file_failed;
      }
      // Each piece goes to the system as it is: a stream buffer would only
      // copy it once more.
      std::setvbuf(file.fp, nullptr, _IONBF, 0);
      const crypto::chacha_iv iv = crypto::rand<crypto::chacha_iv>();
      char head[sizeof(iv.data) + 10] = {};
      memcpy(head, iv.data, sizeof(iv.data));
      const size_t head_size = sizeof(iv.data) + length_size;
      bool file_good = std::fwrite(head, 1, head_size, file.fp) == head_size;

      bool body_good = false;
      if (file_good)
      {
        encrypting_file_writer writer(file.fp, key, iv);
        binary_archive<true> ar(piece, stream_piece_size, writer);
        body_good = w.serialize(ar) && ar.finish();
        body_size = static_cast<uint64_t>(ar.position());
        file_good = writer.file_good();
      }
      const bool length_fits = varint_size(body_size) == length_size;
      if (file_good && body_good && length_fits)
      {
        std::string length;
        append_varint(length, body_size);
        file_good = std::fseek(file.fp, static_cast<long>(sizeof(iv.data)), SEEK_SET) == 0 &&
                    std::fwrite(length.data(), 1, length.size(), file.fp) == length.size();
      }
      // A full disk may show up only here.
      file_good = file.close() && file_good;
      if (!file_good)
        return stream_outcome::file_failed;
      if (!body_good)
        return stream_outcome::body_failed;
      return length_fits ? stream_outcome::written : stream_outcome::length_missed;
    }

    // The length of the length's varint in the record of the file at `path`,
    // as the guess for the next record; 0 when the file tells nothing.
    size_t length_size_of_file(const std::string &path)
    {
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(path, ec);
      if (ec)
        return 0;
      for (size_t k = 1; k <= 10; ++k)
        if (size >= sizeof(crypto::chacha_iv) + k && varint_size(size - sizeof(crypto::chacha_iv) - k) == k)
          return k;
      return 0;
    }

    // Writes the cache file's record to `path` without ever holding the body
    // whole: it is written, encrypted and stored piece by piece through one
    // small buffer. The length in front is guessed from the file the record
    // replaces (a wallet's body grows slowly, and the varint's length changes
    // only at powers of 128), else measured first; a wrong guess costs a
    // second pass with the length then known.
    stream_outcome stream_cache_record(wallet2 &w, const std::string &path, const std::string &replaced)
    {
      w.trim_hashchain();
      try
      {
        const crypto::chacha_key key = w.get_cache_key();
        size_t length_size = length_size_of_file(replaced);
        if (length_size == 0)
        {
          size_t size = 0;
          if (!wallet2_detail::measure_cache_body(w, size))
            return stream_outcome::body_failed;
          length_size = varint_size(size);
        }
        std::vector<char> piece(stream_piece_size);
        // The buffer held plain body bytes between the writer and the cipher.
        struct piece_wiper
        {
          std::vector<char> &bytes;
          ~piece_wiper() { memwipe(bytes.data(), bytes.size()); }
        } wiper{piece};
        uint64_t body_size = 0;
        stream_outcome outcome = stream_record_once(w, path, key, length_size, piece.data(), body_size);
        if (outcome == stream_outcome::length_missed)
        {
          // The wallet does not change between the passes: the second
          // writes the body that the first measured.
          const uint64_t measured = body_size;
          outcome = stream_record_once(w, path, key, varint_size(measured), piece.data(), body_size);
          if (outcome == stream_outcome::length_missed ||
              (outcome == stream_outcome::written && body_size != measured))
            outcome = stream_outcome::body_failed;
        }
        return outcome;
      }
      catch (...)
      {
        return stream_outcome::body_failed;
      }
    }

    // What get_cache_file_data gives, as the outer record of the file,
    // built in place rather than copied out of the record.
    bool build_cache_record(wallet2 &w, std::string &record)
    {
      w.trim_hashchain();
      try
      {
        const crypto::chacha_iv iv = crypto::rand<crypto::chacha_iv>();
        record.assign(reinterpret_cast<const char *>(iv.data), sizeof(iv.data));
        return append_encrypted_body(w, record, iv, true);
      }
      catch (...)
      {
        return false;
      }
    }

    // The outer record as read: the nonce and where the ciphertext lies in
    // `input`. The record must take up every byte; the ciphertext is not
    // copied, as the input stays alive for the unencrypted fallbacks anyway.
    bool parse_outer_record(char *input, size_t input_size, crypto::chacha_iv &iv, char *&ciphertext, size_t &size)
    {
      binary_archive<false> ar(input, input_size);
      ar.serialize_blob(iv.data, sizeof(iv.data));
      uint64_t length = 0;
      ar.serialize_varint(length);
      if (!ar.good() || length != ar.remaining_bytes())
        return false;
      size = static_cast<size_t>(length);
      ciphertext = input + (input_size - size);
      return true;
    }

    // The body decrypted where its ciphertext was read: no second buffer of
    // its size. Wiped when it goes, unless encrypted again first, which
    // gives back the ciphertext byte for byte for the older forms.
    class body_in_place
    {
    public:
      body_in_place(char *data, size_t size, const crypto::chacha_key &key, const crypto::chacha_iv &iv)
        : m_data(data), m_size(size), m_key(key), m_iv(iv)
      {
        crypto::chacha20(m_data, m_size, m_key, m_iv, m_data);
      }
      ~body_in_place()
      {
        if (m_plain)
          memwipe(m_data, m_size);
      }
      body_in_place(const body_in_place &) = delete;
      body_in_place &operator=(const body_in_place &) = delete;

      const char *data() const { return m_data; }
      size_t size() const { return m_size; }
      void encrypt_again()
      {
        crypto::chacha20(m_data, m_size, m_key, m_iv, m_data);
        m_plain = false;
      }

    private:
      char *m_data;
      size_t m_size;
      const crypto::chacha_key m_key;
      const crypto::chacha_iv m_iv;
      bool m_plain = true;
    };

    // The body in the current form (or, with `legacy_too`, the older
    // portable archive) under the wallet's cache key, read where its
    // ciphertext lies. When neither reads, the ciphertext is given back as it
    // was, for the older keys to try.
    bool read_body_under_cache_key(wallet2 &w, char *ciphertext, size_t size, const crypto::chacha_iv &iv,
                                   bool legacy_too)
    {
      body_in_place plaintext(ciphertext, size, w.get_cache_key(), iv);
      try
      {
        binary_archive<false> ar(plaintext.data(), plaintext.size());
        if (w.serialize(ar) && ar.good() && ar.eof())
          return true;
      }
      catch (...)
      {
      }
      if (legacy_too)
      {
        try
        {
          load_legacy_portable_cache(w, plaintext.data(), plaintext.size());
          return true;
        }
        catch (...)
        {
        }
      }
      plaintext.encrypt_again();
      return false;
    }

    // A store cut off after the keys file took a new password leaves the
    // cache under it in "<cache>.new" only (see replace_keys_and_cache). It
    // is read when it is a whole record in the current form under this
    // password's key: a cut-off write of it is never whole, and one under
    // another key never reads.
    bool read_whole_new_cache(wallet2 &w, const std::string &cache_file)
    {
      const std::string tmp = cache_temp_name(cache_file);
      loaded_file file;
      if (!file_present(tmp) || !file.load(tmp) || file.size() == 0)
        return false;
      crypto::chacha_iv iv;
      char *ciphertext = nullptr;
      size_t size = 0;
      if (!parse_outer_record(file.data(), file.size(), iv, ciphertext, size))
        return false;
      if (!read_body_under_cache_key(w, ciphertext, size, iv, false))
        return false;
      MWARNING("Wallet cache read from " << tmp << ", left by a store that did not finish");
      return true;
    }

    // Whether every transfer index in the map is below n. Through the
    // buckets, every node is reached by loads that do not wait for each
    // other, where a walk of the list waits at each node for the one before;
    // the answer does not depend on the order.
    template <class Map>
    bool all_indices_below(const Map &m, uint64_t n)
    {
      for (size_t b = 0, count = m.bucket_count(); b < count; ++b)
        for (auto it = m.begin(b); it != m.end(b); ++it)
          if (it->second >= n)
            return false;
      return true;
    }

    larch::wipeable_string decrypt_body(const char *ciphertext, size_t size, const crypto::chacha_key &key,
                                        const crypto::chacha_iv &iv, bool eight_rounds)
    {
      larch::wipeable_string plaintext;
      plaintext.resize(size);
      if (eight_rounds)
        crypto::chacha8(ciphertext, size, key, iv, plaintext.data());
      else
        crypto::chacha20(ciphertext, size, key, iv, plaintext.data());
      return plaintext;
    }

    // Writes `bytes` under its temporary name and moves that over `name`, so
    // that `name` is either the old or the complete new file at every moment
    // and, once this returns, on disk for good.
    void write_durably(const wallet2 &w, const std::string &name, const std::string &bytes, bool printable)
    {
      const std::string tmp = cache_temp_name(name);
      WALLET_THROW_IF(!w.save_to_file(tmp, bytes, printable), error::file_save_error, tmp);
      const std::error_code e = tools::replace_file(tmp, name);
      WALLET_THROW_IF(e, error::file_save_error, name, e);
    }

    // write_durably for the record streamed from the wallet. A body that
    // cannot be written leaves no ".new" file behind and the same error as a
    // record that could not be built.
    void stream_durably(wallet2 &w, const std::string &name)
    {
      const std::string tmp = cache_temp_name(name);
      // The streamed record goes back to write its length, which only a
      // regular file allows: anything else already under the temporary name
      // (a pipe, a device) takes the whole record, written front to back.
      std::error_code status_error;
      const std::filesystem::file_status status = std::filesystem::status(tmp, status_error);
      if (!status_error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
      {
        std::string record;
        WALLET_THROW_IF(!build_cache_record(w, record), error::wallet_internal_error,
                        "failed to generate wallet cache data");
        write_durably(w, name, record, false);
        return;
      }
      const stream_outcome outcome = stream_cache_record(w, tmp, name);
      if (outcome == stream_outcome::body_failed)
      {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        WALLET_THROW(error::wallet_internal_error, "failed to generate wallet cache data");
      }
      WALLET_THROW_IF(outcome != stream_outcome::written, error::file_save_error, tmp);
      const std::error_code e = tools::replace_file(tmp, name);
      WALLET_THROW_IF(e, error::file_save_error, name, e);
    }

    // Rewrites the wallet's own keys file and its cache together. A new
    // password changes the cache's key as well as the keys file's, and a
    // cache under one password beside a keys file under the other opens
    // under neither. So the whole cache goes to its ".new" name first, then
    // the keys file takes its name, then the cache takes its own: cut off
    // before the keys file moves, the old password reads the old files; cut
    // off after, the new password reads the keys file and the ".new" cache,
    // which opening takes when the main one is not under its key.
    //
    // The keys file's rename is the point of no return. A failure before it
    // removes the ".new" cache and is thrown, with the old files in place;
    // after it the wallet opens under the new password whatever follows, so
    // a cache under a new key that cannot take its name is only logged.
    // Under an unchanged key the old cache still reads, and opening never
    // looks past it to the ".new" one: the store did not happen, and says so.
    void replace_keys_and_cache(wallet2 &w, const std::string &record, wallet2::keys_file_data &keys_data)
    {
      const std::string cache_file = w.get_wallet_file();
      const std::string cache_tmp = cache_temp_name(cache_file);
      const auto drop_cache_tmp = [&] {
        std::error_code ec;
        std::filesystem::remove(cache_tmp, ec);
      };
      if (!w.save_to_file(cache_tmp, record, false))
      {
        drop_cache_tmp();
        WALLET_THROW(error::file_save_error, cache_tmp);
      }
      if (!w.store_keys_file_data(w.get_keys_file_name(), keys_data, false))
      {
        drop_cache_tmp();
        WALLET_THROW(error::file_save_error, w.get_keys_file_name());
      }
      const std::error_code e = tools::replace_file(cache_tmp, cache_file);
      if (!e)
        return;
      WALLET_THROW_IF(!w.m_store_changes_cache_key, error::file_save_error, cache_file, e);
      MERROR("The keys file is rewritten but the cache kept its old name, " << cache_tmp
                                                                           << " is read instead: " << e.message());
    }

    // An old file of a moved wallet. A name that nothing answers to is only
    // logged; a file-system error while removing it goes to the caller.
    void remove_old_file(const std::string &name)
    {
      if (!std::filesystem::remove(name))
        MERROR("error removing file: " << name);
    }

    struct wallet_file_names
    {
      std::string keys_file, wallet_file, mms_file;
    };

    // Writes the keys, the cache and, when the old wallet had one, the
    // address file under the new names, then binds the wallet to them and
    // removes the old files.
    //
    // Everything is written under a ".new" name first, the keys before the
    // cache. The names are taken cache first and keys last, so that a keys
    // file is never found without its cache (it would open as an emptied
    // wallet), and the old files go only once the new keys file holds its
    // name. Until then a failure undoes what was made: the wallet stays bound
    // to its old files and locked on its old keys file, and nothing is left
    // under the new names that an open could take for a wallet.
    void move_wallet_files(wallet2 &w, const wallet_file_names &to, const std::string &record,
                           const wallet2::keys_file_data &keys_data, bool had_files)
    {
      const std::string old_wallet_file = w.get_wallet_file();
      const std::string old_keys_file = w.get_keys_file_name();
      const std::string old_address_file = old_wallet_file + ".address.txt";
      const bool address_file = had_files && file_present(old_address_file);
      const std::string new_address_file = to.wallet_file + ".address.txt";

      // What this move made so far, removed again unless it completes.
      struct made_files
      {
        std::vector<std::string> names;
        std::unique_ptr<tools::file_locker> new_lock;
        bool kept = false;
        ~made_files()
        {
          if (kept)
            return;
          new_lock.reset();
          for (auto it = names.rbegin(); it != names.rend(); ++it)
          {
            std::error_code ec;
            std::filesystem::remove(*it, ec);
            if (ec)
              MERROR("error removing file: " << *it);
          }
        }
      } made;

      const std::string keys_tmp = to.keys_file + ".new";
      std::string keys_bytes;
      made.names.push_back(keys_tmp);
      if (!serialization::to_binary(keys_data, keys_bytes) || !w.save_to_file(keys_tmp, keys_bytes))
      {
        MERROR("failed to generate wallet keys file " << keys_tmp);
        WALLET_THROW(error::file_save_error, to.keys_file);
      }
      // Locked before it takes its name, so that no other program can take
      // the moved wallet's lock in between.
      made.new_lock.reset(new tools::file_locker(keys_tmp));
      WALLET_THROW_IF(!made.new_lock->locked(), error::file_save_error, to.keys_file);

      const std::string cache_tmp = cache_temp_name(to.wallet_file);
      made.names.push_back(cache_tmp);
      WALLET_THROW_IF(!w.save_to_file(cache_tmp, record, false), error::file_save_error, cache_tmp);

      const std::string address_tmp = new_address_file + ".new";
      if (address_file)
      {
        made.names.push_back(address_tmp);
        const std::string address = w.m_account.get_public_address_str(w.m_nettype);
        WALLET_THROW_IF(!w.save_to_file(address_tmp, address, true), error::file_save_error, to.wallet_file);
      }

      std::error_code e = tools::replace_file(cache_tmp, to.wallet_file);
      WALLET_THROW_IF(e, error::file_save_error, to.wallet_file, e);
      made.names.push_back(to.wallet_file);
      if (address_file)
      {
        e = tools::replace_file(address_tmp, new_address_file);
        WALLET_THROW_IF(e, error::file_save_error, to.wallet_file, e);
        made.names.push_back(new_address_file);
      }
      e = tools::replace_file(keys_tmp, to.keys_file);
      WALLET_THROW_IF(e, error::file_save_error, to.keys_file, e);

      made.kept = true;
      w.m_keys_file_locker = std::move(made.new_lock);
      w.m_keys_file = to.keys_file;
      w.m_wallet_file = to.wallet_file;
      w.m_mms_file = to.mms_file;
      if (!had_files)
        return;
      if (address_file)
        remove_old_file(old_address_file);
      remove_old_file(old_keys_file);
      remove_old_file(old_wallet_file);
    }

    // The copy kept before the native legacy archive is tried: the file as
    // it is on disk, owner-only from the moment it is created, like the cache
    // itself.
    void keep_unportable_copy(const std::string &wallet_file)
    {
      const std::string copy = wallet_file + ".unportable";
      // The copy is only a keepsake of a file about to be read by the last
      // reader; another wallet's cache under its name is worth more.
      if (names_another_wallet(copy))
      {
        MWARNING("Not copying " << wallet_file << " to " << copy << ": that is the cache of another wallet");
        return;
      }
      std::string bytes;
      if (!larch::file_io_utils::load_file_to_string(wallet_file, bytes, std::numeric_limits<size_t>::max()))
        throw std::filesystem::filesystem_error("cannot read the cache file", wallet_file, copy,
                                                std::make_error_code(std::errc::io_error));
      int error = 0;
      std::FILE *fp = platform::open_owner_only_for_writing(copy, error);
      if (!fp)
        throw std::filesystem::filesystem_error("cannot create the copy", wallet_file, copy,
                                                std::error_code(error, std::generic_category()));
      const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
      if (std::fclose(fp) != 0 || !written)
        throw std::filesystem::filesystem_error("cannot write the copy", wallet_file, copy,
                                                std::make_error_code(std::errc::io_error));
    }
  }

  namespace wallet2_detail
  {
    bool measure_cache_body(wallet2 &w, size_t &size)
    {
      binary_archive<true> ar(nullptr, 0);
      if (!w.serialize(ar) || !ar.good())
        return false;
      size = static_cast<size_t>(ar.position());
      return true;
    }

    bool write_cache_body(wallet2 &w, char *begin, size_t size)
    {
      // Onto exactly `size` bytes: nothing reallocates, so the plain body
      // exists in this one place only.
      binary_archive<true> ar(begin, size);
      // The wallet does not change between the passes, so the second writes
      // exactly what the first counted; anything else is a failure.
      return w.serialize(ar) && ar.good() && static_cast<size_t>(ar.position()) == size;
    }
  }

  // ---- the outer record and the body ----------------------------------------------

  template <class Archive>
  bool wallet2::cache_file_data::serialize(Archive &ar)
  {
    ar.tag("iv");
    ar.serialize_blob(iv.data, sizeof(iv.data));
    if (!ar.good())
      return false;
    return field(ar, "cache_data", cache_data);
  }

  template bool wallet2::cache_file_data::serialize(binary_archive<false> &ar);
  template bool wallet2::cache_file_data::serialize(binary_archive<true> &ar);

  template <class Archive>
  bool wallet2::serialize(Archive &ar)
  {
    if constexpr (Archive::is_saving)
    {
      ar.serialize_blob(cache_magic, cache_magic_size);
    }
    else
    {
      char magic[cache_magic_size];
      ar.serialize_blob(magic, sizeof(magic));
      if (!ar.good() || memcmp(magic, cache_magic, cache_magic_size) != 0)
        return false;
    }
    uint32_t version = cache_version;
    if (!field_varint(ar, "version", version))
      return false;

    if (!field(ar, "m_blockchain", m_blockchain) || !field(ar, "m_transfers", m_transfers))
      return false;
    ar.tag("m_account_public_address");
    ar.serialize_blob(&m_account_public_address.m_spend_public_key, sizeof(crypto::public_key));
    ar.serialize_blob(&m_account_public_address.m_view_public_key, sizeof(crypto::public_key));
    if (!ar.good())
      return false;
    if (!field(ar, "m_key_images", m_key_images) || !field(ar, "m_unconfirmed_txs", m_unconfirmed_txs) ||
        !field(ar, "m_payments", m_payments) || !field(ar, "m_tx_keys", m_tx_keys) ||
        !field(ar, "m_confirmed_txs", m_confirmed_txs) || !field(ar, "m_tx_notes", m_tx_notes) ||
        !field(ar, "m_unconfirmed_payments", m_unconfirmed_payments) || !field(ar, "m_pub_keys", m_pub_keys) ||
        !field(ar, "m_address_book", m_address_book) || !field(ar, "m_scanned_pool_txs", m_scanned_pool_txs[0]) ||
        !field(ar, "m_scanned_pool_txs", m_scanned_pool_txs[1]) || !field(ar, "m_subaddresses", m_subaddresses) ||
        !field(ar, "m_subaddress_labels", m_subaddress_labels) ||
        !field(ar, "m_additional_tx_keys", m_additional_tx_keys) || !field(ar, "m_attributes", m_attributes) ||
        !field(ar, "m_account_tags", m_account_tags) || !field(ar, "m_ring_history_saved", m_ring_history_saved) ||
        !field_int(ar, "m_last_block_reward", m_last_block_reward) || !field(ar, "m_tx_device", m_tx_device) ||
        !field_int(ar, "m_device_last_key_image_sync", m_device_last_key_image_sync) ||
        !field(ar, "m_cold_key_images", m_cold_key_images))
      return false;

    if constexpr (Archive::is_saving)
    {
      if (!field(ar, "m_rpc_client_secret_key", m_rpc_client_secret_key))
        return false;
    }
    else
    {
      // The node proxy signs paid calls with its own copy of the key.
      crypto::secret_key rpc_client_secret_key;
      if (!field(ar, "m_rpc_client_secret_key", rpc_client_secret_key))
        return false;
      set_rpc_client_secret_key(rpc_client_secret_key);
    }

    if (version < 1)
    {
      m_has_ever_refreshed_from_node = false;
      return ar.good();
    }
    if (!field(ar, "m_has_ever_refreshed_from_node", m_has_ever_refreshed_from_node))
      return false;
    if (version < 2)
    {
      m_background_sync_data = background_sync_data_t{};
      return ar.good();
    }
    if (!field(ar, "m_background_sync_data", m_background_sync_data))
      return false;
    return ar.good();
  }

  template bool wallet2::serialize(binary_archive<false> &ar);
  template bool wallet2::serialize(binary_archive<true> &ar);

  boost::optional<wallet2::cache_file_data> wallet2::get_cache_file_data()
  {
    trim_hashchain();
    try
    {
      cache_file_data data;
      data.iv = crypto::rand<crypto::chacha_iv>();
      if (!append_encrypted_body(*this, data.cache_data, data.iv, false))
        return boost::none;
      return data;
    }
    catch (...)
    {
      return boost::none;
    }
  }

  // ---- storing -----------------------------------------------------------------

  void wallet2::store()
  {
    if (!m_wallet_file.empty())
      store_to("", larch::wipeable_string(), false);
  }

  void wallet2::store_to(const std::string &path, const larch::wipeable_string &password, bool force_rewrite_keys)
  {
    trim_hashchain();

    const bool had_files = !m_wallet_file.empty();
    bool same_file;
    if (!had_files)
    {
      WALLET_THROW_IF(path.empty(), error::wallet_internal_error,
                      "Cannot resave wallet to current file since wallet was not loaded from file to begin with");
      same_file = false;
    }
    else if (path.empty())
    {
      same_file = true;
    }
    else
    {
      // A path names a wallet by its cache file: "w.keys" is the wallet "w".
      // Taking the raw path would write the cache over the keys file it
      // names, and delete the files of a wallet that did not move.
      std::string keys_file, wallet_file, mms_file;
      tools::prepare_file_names(path, keys_file, wallet_file, mms_file);
      same_file = std::filesystem::canonical(m_wallet_file).string() ==
                  std::filesystem::weakly_canonical(wallet_file).string();
    }
    WALLET_THROW_IF(m_is_background_wallet && !same_file, error::wallet_internal_error,
                    "Cannot save background wallet files to a different location");

    if (same_file && !m_is_background_wallet && m_background_sync_type == BackgroundSyncCustomPassword &&
        m_background_syncing)
    {
      // While a custom-password background sync runs, the cache key is the
      // background one: the wallet's own cache must not be written with it.
      WALLET_THROW_IF(!m_custom_background_key, error::wallet_internal_error, "Custom background key not set");
      // The capture stays whole in memory, where leaving the mode merges it
      // from, and a later store writes the file again. Passed on, a program
      // that holds the background wallet open would fail every store, and
      // with them the lock screen and the way out of the program.
      try
      {
        store_background_cache(*m_custom_background_key, false);
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to store background cache while background syncing: " << e.what());
      }
      return;
    }

    // A store onto the wallet's own file that leaves the keys file alone
    // streams the record into the file; the others build it whole first (a
    // move writes it under several names, the armour encodes it as one
    // block, and a keys file is rewritten only for a record that exists).
    const bool streamed = same_file && !force_rewrite_keys && m_export_format != ExportFormat::Ascii;
    std::string record;
    if (!streamed)
      WALLET_THROW_IF(!build_cache_record(*this, record), error::wallet_internal_error,
                      "failed to generate wallet cache data");

    std::string new_keys_file = m_keys_file, new_wallet_file = m_wallet_file, new_mms_file = m_mms_file;
    if (!same_file)
      tools::prepare_file_names(path, new_keys_file, new_wallet_file, new_mms_file);

    // The keys file is built, and the password checked, before any file is
    // touched: a store refused here leaves the files as they were.
    boost::optional<keys_file_data> keys_data;
    if (!same_file || force_rewrite_keys)
    {
      keys_data = get_keys_file_data(password, m_watch_only);
      if (!keys_data)
        MERROR("failed to generate wallet keys data");
      WALLET_THROW_IF(!keys_data, error::file_save_error, new_keys_file);
    }

    if (!same_file)
    {
      const std::filesystem::path parent = std::filesystem::path(path).parent_path();
      std::error_code ec;
      if (!parent.empty() && !std::filesystem::exists(parent, ec))
      {
        ec.clear();
        std::filesystem::create_directories(parent, ec);
        if (ec)
          throw std::logic_error(ec.message());
      }
    }

    const std::string old_mms_file = m_mms_file;
    const bool moving = had_files && !same_file;
    if (same_file)
    {
      if (keys_data)
        replace_keys_and_cache(*this, record, *keys_data);
      else if (streamed)
        stream_durably(*this, m_wallet_file);
      else
        write_durably(*this, m_wallet_file, record, false);
    }
    else
    {
      move_wallet_files(*this, {new_keys_file, new_wallet_file, new_mms_file}, record, *keys_data, had_files);
    }

    if (m_message_store.get_active())
      m_message_store.write_to_file(get_multisig_wallet_state(), m_mms_file);

    // The old message store goes only once the moved wallet has one of its
    // own: it may be the only copy of the multisig messages. A name that is
    // another wallet's cache is neither the old store nor the new one.
    if (moving && file_present(old_mms_file) && !names_another_wallet(old_mms_file) && file_present(m_mms_file) &&
        !names_another_wallet(m_mms_file))
      remove_old_file(old_mms_file);

    if (m_background_sync_type == BackgroundSyncCustomPassword && !m_background_syncing && !m_is_background_wallet)
    {
      WALLET_THROW_IF(!m_custom_background_key, error::wallet_internal_error, "Custom background key not set");
      // The wallet's own files are written. The background cache only gives
      // a later background sync its starting point, and the next store
      // renews it; its failure is not the store's.
      try
      {
        store_background_cache(*m_custom_background_key, true);
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to update background cache: " << e.what());
      }
    }
  }

  // ---- loading -------------------------------------------------------------------

  void wallet2::load_wallet_cache(const bool use_fs, const std::string &cache_buf)
  {
    const bool missing = use_fs ? !file_present(m_wallet_file) : cache_buf.empty();
    // A password change cut off before the first cache took its name leaves
    // the only cache under ".new".
    bool from_new = missing && use_fs && read_whole_new_cache(*this, m_wallet_file);
    if (missing && !from_new)
    {
      MWARNING("wallet cache missing: " << m_wallet_file << ", starting with empty blockchain");
      m_account_public_address = m_account.get_keys().m_account_address;
      return;
    }

    if (!missing)
    {
      // The record is decrypted in place, so it is read into (or copied to)
      // memory of its own.
      loaded_file file;
      std::string buffer_copy;
      if (use_fs)
        WALLET_THROW_IF(!file.load(m_wallet_file), error::file_read_error, m_wallet_file);
      else
        buffer_copy = cache_buf;
      char *input = &buffer_copy[0];
      size_t input_size = buffer_copy.size();
      if (use_fs && file.size() != 0)
      {
        input = file.data();
        input_size = file.size();
      }

      MINFO("Trying to decrypt cache data");
      try
      {
        crypto::chacha_iv iv;
        char *ciphertext = nullptr;
        size_t size = 0;
        WALLET_THROW_IF(!parse_outer_record(input, input_size, iv, ciphertext, size), error::wallet_internal_error,
                        "internal error: failed to deserialize \"" + m_wallet_file + '"');

        bool loaded = read_body_under_cache_key(*this, ciphertext, size, iv, true);
        // The main cache under another key may be one that a password change
        // cut off left behind, with the whole new one beside it.
        if (!loaded && use_fs)
          loaded = from_new = read_whole_new_cache(*this, m_wallet_file);
        if (!loaded)
        {
          // Older wallets keyed the cache with a hash of the secret keys, first
          // with ChaCha20, before that with ChaCha8.
          crypto::chacha_key older_key;
          generate_chacha_key_from_secret_keys(older_key);
          try
          {
            const larch::wipeable_string plaintext = decrypt_body(ciphertext, size, older_key, iv, false);
            load_legacy_portable_cache(*this, plaintext.data(), plaintext.size());
          }
          catch (...)
          {
            const larch::wipeable_string plaintext = decrypt_body(ciphertext, size, older_key, iv, true);
            try
            {
              load_legacy_portable_cache(*this, plaintext.data(), plaintext.size());
            }
            catch (...)
            {
              MWARNING("Failed to open portable binary, trying unportable");
              if (use_fs)
                keep_unportable_copy(m_wallet_file);
              load_legacy_native_cache(*this, plaintext.data(), plaintext.size());
            }
          }
        }
      }
      catch (...)
      {
        MINFO("Failed to load encrypted cache, trying unencrypted");
        try
        {
          load_legacy_portable_cache(*this, input, input_size);
        }
        catch (...)
        {
          MWARNING("Failed to open portable binary, trying unportable");
          if (use_fs)
            keep_unportable_copy(m_wallet_file);
          load_legacy_native_cache(*this, input, input_size);
        }
      }
    }

    if (!m_has_ever_refreshed_from_node)
      trim_transfer_index_maps(m_transfers.size());

    // The error names the first bad entry in the map's own order; only a map
    // that has one is walked in that order.
    if (!all_indices_below(m_key_images, m_transfers.size()))
      for (const auto &entry : m_key_images)
        WALLET_THROW_IF(entry.second >= m_transfers.size(), error::wallet_internal_error,
                        "Key images cache contains illegal transfer offset: " + std::to_string(entry.second) +
                            " m_transfers.size() = " + std::to_string(m_transfers.size()));
    if (!all_indices_below(m_pub_keys, m_transfers.size()))
      for (const auto &entry : m_pub_keys)
        WALLET_THROW_IF(entry.second >= m_transfers.size(), error::wallet_internal_error,
                        "Public keys cache contains illegal transfer offset: " + std::to_string(entry.second) +
                            " m_transfers.size() = " + std::to_string(m_transfers.size()));

    const cryptonote::account_public_address &address = m_account.get_keys().m_account_address;
    WALLET_THROW_IF(m_account_public_address.m_spend_public_key != address.m_spend_public_key ||
                        m_account_public_address.m_view_public_key != address.m_view_public_key,
                    error::wallet_files_doesnt_correspond, m_keys_file, m_wallet_file);

    // The ".new" cache takes the main one's name now, as the cut-off store
    // would have done: the next store writes its own ".new" over it, and a
    // store cut off in turn would leave no cache that this password reads.
    if (from_new)
    {
      const std::string tmp = cache_temp_name(m_wallet_file);
      const std::error_code e = tools::replace_file(tmp, m_wallet_file);
      if (e)
        MERROR("Failed to rename " << tmp << " to " << m_wallet_file << ": " << e.message());
    }
  }

  // ---- the index maps and the hash chain -------------------------------------------

  void wallet2::trim_transfer_index_maps(size_t n)
  {
    for (auto it = m_key_images.begin(); it != m_key_images.end();)
      it = it->second >= n ? m_key_images.erase(it) : std::next(it);
    for (auto it = m_pub_keys.begin(); it != m_pub_keys.end();)
      it = it->second >= n ? m_pub_keys.erase(it) : std::next(it);
  }

  void wallet2::trim_hashchain()
  {
    // Never below an owned output (a rescan from it needs the hashes) nor
    // below the last checkpoint.
    uint64_t height = m_checkpoints.get_highest_height();
    for (const transfer_details &td : m_transfers)
      height = std::min(height, td.m_block_height);

    if (m_blockchain.size() == m_blockchain.offset() && m_blockchain.offset() != 0)
    {
      MINFO("Fixing empty hashchain");
      try
      {
        cryptonote::block_header_response block_header;
        if (m_node_rpc_proxy.get_block_header_by_height(m_blockchain.size() - 1, block_header))
          throw std::runtime_error("Failed to request block header by height");
        crypto::hash hash;
        if (!larch::from_hex::to_buffer({reinterpret_cast<std::uint8_t *>(hash.data), sizeof(hash.data)},
                                        {block_header.hash.data(), block_header.hash.size()}))
        {
          MERROR("!larch::string_tools::hex_to_pod(block_header.hash, hash). THROW EXCEPTION: "
                 "error::wallet_internal_error");
          error::throw_wallet_ex<error::wallet_internal_error>(CORVAN_WALLET_THROW_LOCATION,
                                                               "Daemon returned an invalid block hash");
        }
        m_blockchain.refill(hash);
      }
      catch (...)
      {
        MERROR("Failed to request block header from daemon, hash chain may be unable to sync till the wallet is "
               "loaded with a usable daemon");
      }
    }

    if (height > 0 && height < m_blockchain.size())
    {
      MDEBUG("trimming to " << height - 1 << ", offset " << m_blockchain.offset());
      m_blockchain.trim(height - 1);
    }
  }
}
