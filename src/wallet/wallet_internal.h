#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "crypto/hash.h"

namespace cryptonote
{
  class transaction_prefix;
}

namespace tools
{
  //! How long one daemon request may take: a node answering a large block
  //! range or a busy pool can be slow without being gone.
  inline constexpr std::chrono::milliseconds rpc_timeout{210000};

  //! The unencrypted payment id in the extra of `tx`, else the null hash.
  //! An encrypted id is not read: its key is the recipient's.
  crypto::hash unencrypted_payment_id(const cryptonote::transaction_prefix &tx);

  //! Numbers in decimal, one space apart: the log form of indexes and rings.
  template <class Number> std::string space_separated(const std::vector<Number> &numbers)
  {
    std::string text;
    for (const Number n : numbers)
      text += (text.empty() ? "" : " ") + std::to_string(n);
    return text;
  }

  //! A status query that fails counts as "no file": whoever goes on then fails
  //! later, when the file is written, rather than on a guess.
  bool file_present(const std::string &name);

  //! Whether `name` is the cache file of a wallet of its own: its keys file
  //! sits beside it. The side files of a wallet ("w.new", "w.unportable",
  //! "w.mms") are named by appending to the wallet's name, so another wallet
  //! may be called so, and its files are never written, moved or read as
  //! this wallet's.
  inline bool names_another_wallet(const std::string &name)
  {
    return !name.empty() && file_present(name + ".keys");
  }

  //! A wallet file read whole, as wallet2::load_from_file reads it (armour
  //! removed), into memory of its own that the reader may change in place.
  //! A large file goes straight into freshly mapped pages: no zeroed string
  //! first, and no second buffer for what is decrypted from it. The bytes are
  //! not wiped when the object goes: whoever puts secrets in them wipes them.
  class loaded_file
  {
  public:
    loaded_file() = default;
    ~loaded_file();
    loaded_file(const loaded_file &) = delete;
    loaded_file &operator=(const loaded_file &) = delete;

    //! False when the file cannot be read or its armour cannot be removed.
    bool load(const std::string &path);
    char *data() noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }

  private:
    void release() noexcept;

    void *m_mapping = nullptr;
    size_t m_mapped = 0;
    std::string m_text;
    char *m_data = nullptr;
    size_t m_size = 0;
  };
}

namespace mms
{
  //! The message store's texts, in their translation context.
  const char *tr(const char *str);

  //! Throws when the state file's name is the cache of another wallet
  //! ("w.mms" beside "w.mms.keys"): the store is never kept there.
  void refuse_another_wallets_file(const std::string &filename);
}
