// The message store's binary forms: the state file (the store body
// encrypted under a key from the wallet's view secret key, in the system's
// binary form, and the legacy Boost portable archive form, which is only
// read), and the signer config and auto-config data that signers exchange.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <memory>
#include <streambuf>
#include <system_error>

#include <boost/serialization/version.hpp>

#include "common/util.h"
#include "crypto/chacha.h"
#include "crypto/random.h"
#include "cryptonote_basic/legacy_chain_types.h"
#include "file_io_utils.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "platform/file_content.h"
#include "platform/files.h"
#include "serialization/legacy/collections.h"
#include "serialization/legacy/crypto_types.h"
#include "serialization/legacy/portable_binary_iarchive.h"
#include "wallet/message_store.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.mms"

// The legacy archive's class versions: they decide which fields a stored
// record holds and must never change.
BOOST_CLASS_VERSION(mms::file_data, 0)
BOOST_CLASS_VERSION(mms::store_body, 0)
BOOST_CLASS_VERSION(mms::authorized_signer, 1)
BOOST_CLASS_VERSION(mms::message, 0)

namespace
{
  // The largest state file read; a larger one is refused at opening, before
  // anything is allocated or read. The legacy readers take a file whole, so
  // this is what bounds the memory a hostile file can make the wallet ask for.
  constexpr size_t state_file_max_size = 1000000000;

  // The body is held as the plaintext of the file: the archive reads it
  // where it lies.
  class memory_streambuf : public std::streambuf
  {
  public:
    memory_streambuf(const char *data, size_t size)
    {
      char *begin = const_cast<char *>(data);
      setg(begin, begin, begin + size);
    }
  };

  bool write_owner_only(const std::string &path, const std::string &bytes)
  {
    int error = 0;
    std::FILE *fp = platform::open_owner_only_for_writing(path, error);
    if (!fp)
    {
      MERROR("Failed to open message store file for writing: " << path << ": " << std::strerror(error));
      return false;
    }
    // Unbuffered: the bytes are in one buffer already and go out in one
    // write, not through the stream's own buffer in pieces.
    std::setvbuf(fp, nullptr, _IONBF, 0);
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // A close that fails may still mean bytes that never reached the file.
    const bool closed = std::fclose(fp) == 0;
    if (written && closed)
      return true;
    // What was opened here is this save's own, and cut: it goes again.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return false;
  }

  // ---- the current binary form -------------------------------------------------

  // The writers put their bytes into a string, or into this counter, which
  // keeps only their number: a record is measured first, so that its buffer
  // is sized once and never moved while it holds the body in the clear.
  class byte_counter
  {
  public:
    void push_back(char) { ++m_size; }
    void append(const char *, size_t n) { m_size += n; }
    size_t size() const { return m_size; }

  private:
    size_t m_size = 0;
  };

  template <class Out>
  void put_varint(Out &out, uint64_t v)
  {
    while (v >= 0x80)
    {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }

  template <class Out>
  void put_bytes(Out &out, const void *data, size_t size)
  {
    out.append(static_cast<const char *>(data), size);
  }

  template <class Out>
  void put_string(Out &out, const std::string &s)
  {
    put_varint(out, s.size());
    put_bytes(out, s.data(), s.size());
  }

  template <class Out>
  void put_bool(Out &out, bool b)
  {
    out.push_back(static_cast<char>(b ? 1 : 0));
  }

  // The outer record up to the bytes of `encrypted_data`, which follow it.
  template <class Out>
  void put_file_head(Out &out, const std::string &magic, uint32_t version, const crypto::chacha_iv &iv,
                     size_t data_size)
  {
    put_string(out, magic);
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
    put_bytes(out, iv.data, sizeof(iv.data));
    put_varint(out, data_size);
  }

  // Gives a reader its bytes piece by piece: a state file read through one
  // buffer, deciphered as it comes in when a key is given. Every piece but
  // the last fills the buffer, which holds whole cipher blocks, so that each
  // piece enters the key stream at a block boundary.
  class file_pieces
  {
  public:
    file_pieces(const platform::file_reader &file, char *buffer, size_t buffer_size)
      : m_file(file), m_buffer(buffer), m_buffer_size(buffer_size)
    {
    }

    // The pieces come from `offset` on; with a key they are deciphered, the
    // first from block 0 of the key stream.
    void start_at(uint64_t offset, const crypto::chacha_key *key = nullptr, const crypto::chacha_iv *iv = nullptr)
    {
      m_offset = offset;
      m_key = key;
      m_iv = iv;
      m_block = 0;
    }

    // The next piece, of at most `wanted` bytes.
    bool next(uint64_t wanted, const char *&data, size_t &size)
    {
      size = static_cast<size_t>(std::min<uint64_t>(wanted, m_buffer_size));
      if (!m_file.read_at(m_offset, m_buffer, size))
      {
        m_failed = true;
        return false;
      }
      m_offset += size;
      if (m_key)
      {
        crypto::chacha20(m_buffer, size, *m_key, *m_iv, m_block, m_buffer);
        m_block += size / 64;
      }
      data = m_buffer;
      return true;
    }

    // The file could not be read: nothing can be said about its structure.
    bool failed() const { return m_failed; }

  private:
    const platform::file_reader &m_file;
    char *const m_buffer;
    const size_t m_buffer_size;
    uint64_t m_offset = 0;
    const crypto::chacha_key *m_key = nullptr;
    const crypto::chacha_iv *m_iv = nullptr;
    uint64_t m_block = 0;
    bool m_failed = false;
  };

  // Reads bytes in memory, or a region of a file through file_pieces.
  class reader
  {
  public:
    reader(const char *data, size_t size) : m_p(data), m_end(data + size) {}
    explicit reader(const std::string &bytes) : reader(bytes.data(), bytes.size()) {}
    reader(file_pieces &pieces, uint64_t size) : m_pieces(&pieces), m_beyond(size) {}

    // The binary archive's rules: only the shortest form of a value is
    // taken, so a zero group after the first byte is refused. Unlike the
    // archive, a varint cut short by the end of the bytes is refused as well:
    // here such an end is a cut file or message, not the trailing tag of a
    // chain blob that the archive must take as others do.
    bool varint(uint64_t &v, uint64_t max)
    {
      v = 0;
      for (unsigned shift = 0; shift < 64; shift += 7)
      {
        if (m_p == m_end && !next_piece())
          return false;
        const uint64_t b = static_cast<unsigned char>(*m_p++);
        if (shift > 0 && b == 0)
          return false;
        if (shift == 63 && (b & 0x7E))
          return false;
        v |= (b & 0x7F) << shift;
        if (!(b & 0x80))
          return v <= max;
      }
      return false;
    }
    bool u32(uint32_t &v)
    {
      uint64_t x;
      if (!varint(x, UINT32_MAX))
        return false;
      v = static_cast<uint32_t>(x);
      return true;
    }
    bool u64(uint64_t &v) { return varint(v, UINT64_MAX); }
    template <class E>
    bool e32(E &e)
    {
      uint32_t v;
      if (!u32(v))
        return false;
      e = static_cast<E>(v);
      return true;
    }
    bool boolean(bool &b)
    {
      if (m_p == m_end && !next_piece())
        return false;
      // As the binary archive reads a bool: any byte but 0 is true.
      b = *m_p++ != 0;
      return true;
    }
    bool bytes(void *out, size_t size)
    {
      if (left() < size)
        return false;
      char *to = static_cast<char *>(out);
      while (size > 0)
      {
        if (m_p == m_end && !next_piece())
          return false;
        const size_t n = std::min(size, in_piece());
        std::memcpy(to, m_p, n);
        m_p += n;
        to += n;
        size -= n;
      }
      return true;
    }
    bool string(std::string &s)
    {
      uint64_t n;
      if (!varint(n, UINT64_MAX) || n > left())
        return false;
      // Within one piece, as most strings are: one allocation of the exact
      // size and one copy.
      if (n <= in_piece())
      {
        s.assign(m_p, static_cast<size_t>(n));
        m_p += n;
        return true;
      }
      s.clear();
      s.reserve(static_cast<size_t>(n));
      while (n > 0)
      {
        if (m_p == m_end && !next_piece())
          return false;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, in_piece()));
        s.append(m_p, k);
        m_p += k;
        n -= k;
      }
      return true;
    }
    // A count is a claim: it may not exceed the bytes that could follow.
    bool count(uint64_t &n) { return varint(n, left()); }
    bool done() const { return left() == 0; }
    uint64_t left() const { return in_piece() + m_beyond; }

  private:
    size_t in_piece() const { return static_cast<size_t>(m_end - m_p); }

    bool next_piece()
    {
      if (!m_pieces || m_beyond == 0)
        return false;
      size_t size;
      if (!m_pieces->next(m_beyond, m_p, size))
        return false;
      m_end = m_p + size;
      m_beyond -= size;
      return true;
    }

    const char *m_p = nullptr;
    const char *m_end = nullptr;
    file_pieces *m_pieces = nullptr;
    uint64_t m_beyond = 0;  // bytes of the region not yet in a piece
  };

  template <class Out>
  void put_signer(Out &out, const mms::authorized_signer &s)
  {
    put_varint(out, 0);
    put_string(out, s.label);
    put_string(out, s.transport_address);
    put_bool(out, s.has_account_address);
    put_bytes(out, &s.account_address.m_spend_public_key, 32);
    put_bytes(out, &s.account_address.m_view_public_key, 32);
    put_bool(out, s.own_signer);
    put_varint(out, s.index);
    put_string(out, s.auto_config_token);
    put_bytes(out, &s.auto_config_public_key, 32);
    put_bytes(out, s.auto_config_secret_key.data, 32);
    put_string(out, s.auto_config_transport_address);
    put_bool(out, s.in_auto_config);
  }

  bool read_signer(reader &r, mms::authorized_signer &s)
  {
    uint64_t version;
    return r.varint(version, UINT64_MAX) && r.string(s.label) && r.string(s.transport_address) &&
           r.boolean(s.has_account_address) && r.bytes(&s.account_address.m_spend_public_key, 32) &&
           r.bytes(&s.account_address.m_view_public_key, 32) && r.boolean(s.own_signer) && r.u32(s.index) &&
           r.string(s.auto_config_token) && r.bytes(&s.auto_config_public_key, 32) &&
           r.bytes(s.auto_config_secret_key.data, 32) && r.string(s.auto_config_transport_address) &&
           r.boolean(s.in_auto_config);
  }

  bool read_signers(reader &r, std::vector<mms::authorized_signer> &signers)
  {
    uint64_t n;
    if (!r.count(n))
      return false;
    signers.clear();
    for (uint64_t i = 0; i < n; ++i)
    {
      signers.emplace_back();
      if (!read_signer(r, signers.back()))
        return false;
    }
    return true;
  }

  template <class Out>
  void put_message(Out &out, const mms::message &m)
  {
    put_varint(out, 0);
    put_varint(out, m.id);
    put_varint(out, static_cast<uint32_t>(m.type));
    put_varint(out, static_cast<uint32_t>(m.direction));
    put_string(out, m.content);
    put_varint(out, m.created);
    put_varint(out, m.modified);
    put_varint(out, m.sent);
    put_varint(out, m.signer_index);
    put_bytes(out, m.hash.data, 32);
    put_varint(out, static_cast<uint32_t>(m.state));
    put_varint(out, m.wallet_transfer_count);
    put_varint(out, m.round);
    put_varint(out, m.signature_count);
    put_string(out, m.transport_id);
  }

  bool read_message(reader &r, mms::message &m)
  {
    uint64_t version;
    return r.varint(version, UINT64_MAX) && r.u32(m.id) && r.e32(m.type) && r.e32(m.direction) &&
           r.string(m.content) && r.u64(m.created) && r.u64(m.modified) && r.u64(m.sent) && r.u32(m.signer_index) &&
           r.bytes(m.hash.data, 32) && r.e32(m.state) && r.u32(m.wallet_transfer_count) && r.u32(m.round) &&
           r.u32(m.signature_count) && r.string(m.transport_id);
  }

  template <class Out>
  void put_body(Out &out, bool active, uint32_t num_authorized_signers, cryptonote::network_type nettype,
                uint32_t num_required_signers, const std::vector<mms::authorized_signer> &signers,
                const std::vector<mms::message> &messages, uint32_t next_id, bool send_automatically)
  {
    put_varint(out, 0);
    put_bool(out, active);
    put_varint(out, num_authorized_signers);
    put_varint(out, static_cast<uint8_t>(nettype));
    put_varint(out, num_required_signers);
    put_varint(out, signers.size());
    for (const mms::authorized_signer &s : signers)
      put_signer(out, s);
    put_varint(out, messages.size());
    for (const mms::message &m : messages)
      put_message(out, m);
    put_varint(out, next_id);
    put_bool(out, send_automatically);
  }

  // The outer record up to `encrypted_data`, whose length it checks against
  // the bytes that follow; those bytes stay where they are.
  bool read_file_head(reader &r, mms::file_data &data, uint64_t &data_size)
  {
    unsigned char version[4];
    if (!r.string(data.magic_string) || !r.bytes(version, 4) || !r.bytes(data.iv.data, sizeof(data.iv.data)) ||
        !r.count(data_size))
      return false;
    data.file_version = uint32_t(version[0]) | uint32_t(version[1]) << 8 | uint32_t(version[2]) << 16 |
                        uint32_t(version[3]) << 24;
    return true;
  }

  // The store addresses signers by slot and relies on these everywhere: a
  // file that breaks them would index past the table.
  bool body_is_consistent(const mms::store_body &b)
  {
    if (b.signers.size() != b.num_authorized_signers)
      return false;
    for (size_t i = 0; i < b.signers.size(); ++i)
      if (b.signers[i].index != i)
        return false;
    for (const mms::message &m : b.messages)
      if (m.signer_index >= b.num_authorized_signers)
        return false;
    return true;
  }
}

// ---- the legacy form -------------------------------------------------------------

namespace boost
{
namespace serialization
{
  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, mms::file_data &d, const unsigned int)
  {
    ::serialization::legacy::load_string(ar, d.magic_string);
    ar >> d.file_version;
    ar >> d.iv;
    ::serialization::legacy::load_string(ar, d.encrypted_data);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, mms::authorized_signer &s,
                                                                const unsigned int version)
  {
    ::serialization::legacy::load_string(ar, s.label);
    ::serialization::legacy::load_string(ar, s.transport_address);
    ::serialization::legacy::load_bool(ar, s.has_account_address);
    ar >> s.account_address;
    ::serialization::legacy::load_bool(ar, s.own_signer);
    ar >> s.index;
    if (version < 1)
      return;
    ::serialization::legacy::load_string(ar, s.auto_config_token);
    ar >> s.auto_config_public_key;
    ar >> s.auto_config_secret_key;
    ::serialization::legacy::load_string(ar, s.auto_config_transport_address);
    ::serialization::legacy::load_bool(ar, s.in_auto_config);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, mms::message &m, const unsigned int)
  {
    uint32_t type, direction, state;
    ar >> m.id;
    ar >> type;
    ar >> direction;
    ::serialization::legacy::load_string(ar, m.content);
    ar >> m.created;
    ar >> m.modified;
    ar >> m.sent;
    ar >> m.signer_index;
    ar >> m.hash;
    ar >> state;
    ar >> m.wallet_transfer_count;
    ar >> m.round;
    ar >> m.signature_count;
    ::serialization::legacy::load_string(ar, m.transport_id);
    m.type = static_cast<mms::message_type>(type);
    m.direction = static_cast<mms::message_direction>(direction);
    m.state = static_cast<mms::message_state>(state);
  }

  template <class Archive>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, mms::store_body &b, const unsigned int)
  {
    uint32_t nettype;
    ::serialization::legacy::load_bool(ar, b.active);
    ar >> b.num_authorized_signers;
    ar >> nettype;
    ar >> b.num_required_signers;
    // Through the archive, which reads the collection's class header first.
    ar >> b.signers;
    ar >> b.messages;
    ar >> b.next_id;
    ::serialization::legacy::load_bool(ar, b.send_automatically);
    if (nettype > 255)
      throw std::runtime_error("network type out of range");
    b.nettype = static_cast<cryptonote::network_type>(nettype);
  }
}
}

namespace mms
{
  namespace
  {
    // The fewest bytes a message takes in the body: a byte for each number
    // and string length, and its hash.
    constexpr uint64_t min_message_bytes = 14 + 32;
    // Reserved at most up front; a larger store grows its table as it reads,
    // so that a damaged count costs no more than the messages really there.
    constexpr uint64_t max_reserved_messages = 4096;

    bool read_store_body(reader &r, store_body &b)
    {
      uint64_t version, nettype, n;
      if (!r.varint(version, UINT64_MAX) || !r.boolean(b.active) || !r.u32(b.num_authorized_signers) ||
          !r.varint(nettype, 255) || !r.u32(b.num_required_signers) || !read_signers(r, b.signers) || !r.count(n))
        return false;
      b.nettype = static_cast<cryptonote::network_type>(nettype);
      b.messages.clear();
      // Sized once for the messages the bytes can hold, not for what the
      // count claims.
      b.messages.reserve(static_cast<size_t>(std::min({n, r.left() / min_message_bytes, max_reserved_messages})));
      for (uint64_t i = 0; i < n; ++i)
      {
        b.messages.emplace_back();
        if (!read_message(r, b.messages.back()))
          return false;
      }
      return r.u32(b.next_id) && r.boolean(b.send_automatically) && r.done() && body_is_consistent(b);
    }

    bool read_legacy_store_body(const char *bytes, size_t size, store_body &b, std::string &error)
    {
      try
      {
        memory_streambuf buf(bytes, size);
        std::istream stream(&buf);
        boost::archive::portable_binary_iarchive ar(stream, 0);
        ar >> b;
      }
      catch (const std::exception &e)
      {
        error = e.what();
        return false;
      }
      if (!body_is_consistent(b))
      {
        error = "signer table and counts disagree";
        return false;
      }
      return true;
    }

    // The decrypted body is wiped on every way out of the read, a throw from
    // the readers included.
    class wiped_on_exit
    {
    public:
      wiped_on_exit(char *data, size_t size) : m_data(data), m_size(size) {}
      ~wiped_on_exit() { memwipe(m_data, m_size); }
      wiped_on_exit(const wiped_on_exit &) = delete;
      wiped_on_exit &operator=(const wiped_on_exit &) = delete;

    private:
      char *m_data;
      size_t m_size;
    };
  }

  std::string serialize_file_data(const file_data &data)
  {
    std::string out;
    put_file_head(out, data.magic_string, data.file_version, data.iv, data.encrypted_data.size());
    put_bytes(out, data.encrypted_data.data(), data.encrypted_data.size());
    return out;
  }

  bool parse_file_data(const std::string &bytes, file_data &data)
  {
    reader r(bytes);
    uint64_t size;
    if (!read_file_head(r, data, size) || r.left() != size)
      return false;
    data.encrypted_data.assign(bytes, bytes.size() - static_cast<size_t>(r.left()), static_cast<size_t>(size));
    return true;
  }

  bool parse_legacy_file_data(const std::string &bytes, file_data &data, std::string &error)
  {
    try
    {
      memory_streambuf buf(bytes.data(), bytes.size());
      std::istream stream(&buf);
      boost::archive::portable_binary_iarchive ar(stream, 0);
      ar >> data;
      return true;
    }
    catch (const std::exception &e)
    {
      error = e.what();
      return false;
    }
  }

  std::string serialize_auto_config_data(const auto_config_data &data)
  {
    std::string out;
    put_varint(out, 0);
    put_string(out, data.label);
    put_string(out, data.transport_address);
    put_bytes(out, &data.account_address.m_spend_public_key, 32);
    put_bytes(out, &data.account_address.m_view_public_key, 32);
    return out;
  }

  bool parse_auto_config_data(const std::string &bytes, auto_config_data &data)
  {
    reader r(bytes);
    uint64_t version;
    return r.varint(version, UINT64_MAX) && r.string(data.label) && r.string(data.transport_address) &&
           r.bytes(&data.account_address.m_spend_public_key, 32) &&
           r.bytes(&data.account_address.m_view_public_key, 32) && r.done();
  }

  std::string serialize_signers(const std::vector<authorized_signer> &signers)
  {
    std::string out;
    put_varint(out, signers.size());
    for (const authorized_signer &s : signers)
      put_signer(out, s);
    return out;
  }

  bool parse_signers(const std::string &bytes, std::vector<authorized_signer> &signers)
  {
    reader r(bytes);
    return read_signers(r, signers) && r.done();
  }

  std::string serialize_store_body(const store_body &b)
  {
    std::string out;
    put_body(out, b.active, b.num_authorized_signers, b.nettype, b.num_required_signers, b.signers, b.messages,
             b.next_id, b.send_automatically);
    return out;
  }

  bool parse_store_body(const std::string &bytes, store_body &b)
  {
    reader r(bytes);
    return read_store_body(r, b);
  }

  bool parse_legacy_store_body(const std::string &bytes, store_body &b, std::string &error)
  {
    return read_legacy_store_body(bytes.data(), bytes.size(), b, error);
  }

  // The state file is named after the wallet, and a wallet of that name
  // may sit beside it; its cache would be written over by the store, and
  // read as a damaged store.
  void refuse_another_wallets_file(const std::string &filename)
  {
    WALLET_THROW_IF(tools::names_another_wallet(filename), tools::error::wallet_internal_error,
                    "The message store file " + filename + " is the cache of another wallet (" + filename +
                        ".keys is beside it): the MMS cannot be kept under this name");
  }

  void message_store::write_to_file(const multisig_wallet_state &state, const std::string &filename)
  {
    refuse_another_wallets_file(filename);
    crypto::chacha_key key;
    crypto::generate_chacha_key(state.view_secret_key.data, sizeof(state.view_secret_key.data), key, 1);
    crypto::chacha_iv iv;
    crypto::generate_random_bytes_thread_safe(sizeof(iv.data), iv.data);

    // The whole file is one buffer, sized before the first byte goes in: the
    // body is serialised right after the outer record's head and encrypted
    // where it lies. It is copied nowhere else, so the body in the clear,
    // which holds the auto-config keys, lives only there until the cipher
    // overwrites it.
    const auto put_store_body = [this](auto &out) {
      put_body(out, m_active, m_num_authorized_signers, m_nettype, m_num_required_signers, m_signers, m_messages,
               m_next_id, m_send_automatically);
    };
    byte_counter body;
    put_store_body(body);
    byte_counter head;
    put_file_head(head, "MMS", 0, iv, body.size());
    std::string bytes;
    bytes.reserve(head.size() + body.size());
    put_file_head(bytes, "MMS", 0, iv, body.size());
    put_store_body(bytes);
    // Measured and written by the same code; a body of another length than
    // its head announces would be a file that no reader takes.
    if (bytes.size() != head.size() + body.size())
    {
      memwipe(&bytes[0], bytes.size());
      WALLET_THROW(tools::error::wallet_internal_error, "Failed to serialize MMS state");
    }
    char *const body_bytes = &bytes[head.size()];
    crypto::chacha20(body_bytes, body.size(), key, iv, body_bytes);

    // The file is written beside its place and moved over it: a crash while
    // writing leaves the old file or the new one, never a cut one. Owner-only
    // from its creation, as the wallet's own files.
    // A failure names the state file, the one the user knows; the ".new"
    // file is this save's own and is not left behind.
    const std::string tmp = filename + ".new";
    WALLET_THROW_IF(!write_owner_only(tmp, bytes), tools::error::file_save_error, filename);
    const std::error_code e = tools::replace_file(tmp, filename);
    if (e)
    {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
    }
    WALLET_THROW_IF(e, tools::error::file_save_error, filename, e);
  }

  void read_state_file(const std::string &filename, const crypto::chacha_key &key, const bool load_deprecated_formats,
                       store_body &body, const size_t piece_size)
  {
    WALLET_THROW_IF(piece_size == 0 || piece_size % 64 != 0, tools::error::wallet_internal_error,
                    "MMS file pieces must hold whole cipher blocks");
    platform::file_reader file;
    WALLET_THROW_IF(!larch::file_io_utils::open_file_to_read(filename, file, state_file_max_size),
                    tools::error::file_read_error, filename);

    // The file is read in pieces through one buffer and the body parsed as it
    // is deciphered there: the body in the clear, which holds the
    // auto-config keys, is never in memory as a whole, and no buffer of the
    // file's size is made on every read. The buffer is wiped on every way out.
    const std::unique_ptr<char[]> buffer(new char[piece_size]);
    const wiped_on_exit wipe_buffer(buffer.get(), piece_size);
    file_pieces pieces(file, buffer.get(), piece_size);

    // The legacy readers take their bytes whole, at most the size limit that
    // opening the file checked.
    const auto read_whole = [&](uint64_t offset, std::string &bytes) {
      bytes.resize(static_cast<size_t>(file.size() - offset));
      WALLET_THROW_IF(!bytes.empty() && !file.read_at(offset, &bytes[0], bytes.size()), tools::error::file_read_error,
                      filename);
    };

    file_data data;
    uint64_t data_size = 0;
    reader head(pieces, file.size());
    const bool current = read_file_head(head, data, data_size) && head.left() == data_size;
    WALLET_THROW_IF(pieces.failed(), tools::error::file_read_error, filename);
    if (current)
    {
      pieces.start_at(file.size() - data_size, &key, &data.iv);
      reader r(pieces, data_size);
      if (read_store_body(r, body))
        return;
      WALLET_THROW_IF(pieces.failed(), tools::error::file_read_error, filename);
      if (!load_deprecated_formats)
      {
        MERROR("MMS file " << filename << " has bad structure");
        WALLET_THROW(tools::error::file_read_error, filename);
      }
      read_whole(file.size() - data_size, data.encrypted_data);
    }
    else
    {
      if (!load_deprecated_formats)
      {
        MERROR("MMS file " << filename << " has bad structure <iv,encrypted_data>");
        WALLET_THROW(tools::error::file_read_error, filename);
      }
      std::string bytes;
      read_whole(0, bytes);
      data = file_data();
      std::string error;
      const bool read = parse_legacy_file_data(bytes, data, error);
      if (!read)
        MERROR("MMS file " << filename << " has bad structure <iv,encrypted_data>: " << error);
      WALLET_THROW_IF(!read, tools::error::file_read_error, filename);
    }

    // A legacy record, or a body in the legacy form: deciphered where it
    // lies, wiped on every way out.
    char *const plaintext = &data.encrypted_data[0];
    const size_t size = data.encrypted_data.size();
    const wiped_on_exit wipe(plaintext, size);
    crypto::chacha20(plaintext, size, key, data.iv, plaintext);
    body = store_body();
    bool read = !current;
    if (read)
    {
      reader r(plaintext, size);
      read = read_store_body(r, body);
    }
    if (!read)
    {
      body = store_body();
      std::string error;
      read = read_legacy_store_body(plaintext, size, body, error);
      if (!read)
        MERROR("MMS file " << filename << " has bad structure: " << error);
    }
    WALLET_THROW_IF(!read, tools::error::file_read_error, filename);
  }

  void message_store::read_from_file(const multisig_wallet_state &state, const std::string &filename,
                                     const bool load_deprecated_formats)
  {
    std::error_code ec;
    if (!std::filesystem::exists(filename, ec))
    {
      MINFO("No message store file found: " << filename);
      return;
    }
    if (tools::names_another_wallet(filename))
    {
      MWARNING("Not reading " << filename << " as the message store: it is the cache of another wallet");
      return;
    }
    crypto::chacha_key key;
    crypto::generate_chacha_key(state.view_secret_key.data, sizeof(state.view_secret_key.data), key, 1);

    // Read into a scratch body: a failed read must not leave a half-read
    // store that the next save would write over the good file.
    store_body body;
    read_state_file(filename, key, load_deprecated_formats, body);

    m_active = body.active;
    m_num_authorized_signers = body.num_authorized_signers;
    m_nettype = body.nettype;
    m_num_required_signers = body.num_required_signers;
    m_signers = std::move(body.signers);
    m_messages = std::move(body.messages);
    m_next_id = body.next_id;
    m_send_automatically = body.send_automatically;
    m_filename = filename;
  }
}
