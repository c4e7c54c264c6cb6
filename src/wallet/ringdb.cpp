// The ring database: its environment and tables, the encryption of ring
// entries, and the operations on rings and blackballed outputs.
#include "wallet/ringdb.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <system_error>

#include <boost/variant/get.hpp>

#include "common/varint.h"
#include "crypto/chacha_streams.h"
#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#include "memwipe.h"
#include "misc_language.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.ringdb"

namespace
{
  static_assert(sizeof(cryptonote::config::ringdb_iv_domain) == 8, "the IV domain is seven characters and a NUL");

  // The map always keeps at least this much room ahead of the data, so that
  // it is grown rarely and in large steps.
  constexpr size_t min_map_headroom = 104857600;

  // Space booked per ring member, per input of a recorded transaction and per
  // blackballed output when checking the map before a write.
  constexpr size_t ring_member_room = 64;
  constexpr size_t tx_input_room = 1056;
  constexpr size_t blackball_room = 64;

  // Eight little-endian bytes in one load: the key order runs on every step
  // of LMDB's tree walk.
  uint64_t load_le64(const void *bytes)
  {
    uint64_t value;
    memcpy(&value, bytes, sizeof(value));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    return value;
  }

  // Word n (0 to 7) of a table key, little-endian. Bytes that a short key
  // lacks read as zero: keys come from the shared file, and another program
  // may have put anything there.
  uint32_t key_word(const MDB_val *key, int n)
  {
    const uint8_t *bytes = static_cast<const uint8_t *>(key->mv_data);
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i)
    {
      const size_t at = 4 * static_cast<size_t>(n) + static_cast<size_t>(i);
      word = (word << 8) | (at < key->mv_size ? bytes[at] : 0u);
    }
    return word;
  }

  bool default_free_space(const std::string &folder, uint64_t &available)
  {
    std::error_code ec;
    const std::filesystem::space_info info = std::filesystem::space(folder, ec);
    if (ec)
      return false;
    available = info.available;
    return true;
  }

  std::string ringdb_env_path(const std::string &folder)
  {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
      return folder;
    return std::filesystem::path(folder).parent_path().string();
  }

  // The folder holds every ring this user's wallets spent with: only its
  // owner may list or enter one that we create. An existing folder keeps the
  // mode its owner gave it; the files inside are owner-only either way.
  bool make_private_folder(const std::string &folder)
  {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
      return true;
    ec.clear();
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
      return false;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    return !ec;
  }

  // Reads the varint at the start of `bytes`. Returns the bytes taken (data
  // that runs out ends the value with what it gathered), or a negative count
  // for a value past 64 bits or a padded form that gives one value two
  // spellings.
  int read_varint(const uint8_t *bytes, size_t size, uint64_t &value)
  {
    value = 0;
    int read = 0;
    unsigned shift = 0;
    while (static_cast<size_t>(read) < size)
    {
      const uint8_t b = bytes[read];
      if (shift == 63 && b >= 2)
        return -1;
      if (b == 0 && read > 0)
        return -2;
      value |= static_cast<uint64_t>(b & 0x7f) << shift;
      ++read;
      if (!(b & 0x80))
        break;
      shift += 7;
    }
    return read;
  }

  // Fills `ring` (emptied first, its storage kept) with the values of a
  // plaintext; the reading rules are those of decompress_ring.
  void decode_ring(const std::string &plaintext, uint64_t tag, bool *tag_found, std::vector<uint64_t> &ring)
  {
    if (tag_found)
      *tag_found = false;
    ring.clear();
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(plaintext.data());
    size_t left = plaintext.size();
    // One value ends at each byte without the continuation bit, and one
    // more where the data runs out inside a value: room for all of them
    // saves growing the ring step by step.
    size_t values = 0;
    for (size_t i = 0; i < left; ++i)
      values += !(bytes[i] & 0x80);
    if (left && (bytes[left - 1] & 0x80))
      ++values;
    ring.reserve(tag && values ? values - 1 : values);
    bool first = true;
    while (left > 0)
    {
      uint64_t value;
      const int read = read_varint(bytes, left, value);
      WALLET_THROW_IF(read <= 0 || read > 256, tools::error::wallet_internal_error,
                      "Internal error decompressing ring");
      bytes += read;
      left -= static_cast<size_t>(read);
      if (first && tag)
      {
        first = false;
        if (value != tag)
          return;
        if (tag_found)
          *tag_found = true;
        continue;
      }
      first = false;
      ring.push_back(value);
    }
  }

  // Scope guard of one write transaction: aborts it on every way out while it
  // is still open. A failed commit has ended the transaction already, so the
  // caller clears `active` after any commit.
  struct txn_guard
  {
    MDB_txn *txn = nullptr;
    bool active = false;
    boost::shared_ptr<larch::misc_utils::call_befor_die_base> guard;

    void arm()
    {
      active = true;
      guard = larch::misc_utils::make_call_befor_die([this]() {
        if (active)
          mdb_txn_abort(txn);
      });
    }
  };

  constexpr size_t table_key_size = 32 + sizeof(crypto::chacha_iv);

  // Every call builds one table key per key image and one value per ring:
  // these forms write into the caller's storage, so that a call over many
  // rings does not go to the heap for each.
  void table_key_of(const crypto::key_image &key_image, const crypto::chacha_key &chacha_key, char *out)
  {
    const crypto::chacha_iv iv = tools::ringdb_detail::derive_iv(key_image, chacha_key, 0);
    memcpy(out, iv.data, sizeof(iv.data));
    crypto::chacha20(key_image.data, sizeof(key_image.data), chacha_key, iv, out + sizeof(iv.data));
  }

  // Writes the IV and the ciphertext of `size` bytes to `out`.
  void seal(const char *plaintext, size_t size, const crypto::key_image &key_image,
            const crypto::chacha_key &chacha_key, uint8_t purpose, char *out)
  {
    const crypto::chacha_iv iv = tools::ringdb_detail::derive_iv(key_image, chacha_key, purpose);
    memcpy(out, iv.data, sizeof(iv.data));
    if (size)
      crypto::chacha20(plaintext, size, chacha_key, iv, out + sizeof(iv.data));
  }

  struct bytes_view
  {
    const char *data;
    size_t length;
    size_t size() const { return length; }
  };

  constexpr size_t stream_block_size = 64;

  // The plaintext of a value whose size the caller has checked, under `iv`
  // and with `block`, block 0 of its key stream, already made: most values
  // fit in that block, the rest of a longer one takes the stream from block 1.
  void open_value(const bytes_view &ciphertext, const crypto::chacha_iv &iv, const uint8_t *block,
                  const crypto::chacha_key &chacha_key, std::string &out)
  {
    const char *const text = ciphertext.data + sizeof(iv);
    out.resize(ciphertext.size() - sizeof(iv));
    const size_t head = std::min(out.size(), stream_block_size);
    for (size_t b = 0; b < head; ++b)
      out[b] = static_cast<char>(text[b] ^ block[b]);
    if (out.size() > head)
      crypto::chacha20(text + head, out.size() - head, chacha_key, iv, 1, &out[head]);
  }

  // One block of key stream, wiped on every way out.
  struct stream_block
  {
    uint8_t bytes[1][stream_block_size];
    ~stream_block() { memwipe(bytes, sizeof(bytes)); }
  };

  // Decrypts under `iv`, derived by the caller: the stored IV is not read,
  // so a value cannot choose the key stream that decrypts it.
  void unseal_with(const bytes_view &ciphertext, const crypto::chacha_iv &iv, const crypto::chacha_key &chacha_key,
                   std::string &out)
  {
    WALLET_THROW_IF(ciphertext.size() < sizeof(iv), tools::error::wallet_internal_error, "Bad ciphertext text");
    stream_block block;
    chacha20_first_blocks(chacha_key.data(), &iv.data, 1, block.bytes);
    open_value(ciphertext, iv, block.bytes[0], chacha_key, out);
  }

  void unseal(const bytes_view &ciphertext, const crypto::key_image &key_image, const crypto::chacha_key &chacha_key,
              uint8_t purpose, std::string &out)
  {
    crypto::chacha_iv iv;
    WALLET_THROW_IF(ciphertext.size() < sizeof(iv), tools::error::wallet_internal_error, "Bad ciphertext text");
    iv = tools::ringdb_detail::derive_iv(key_image, chacha_key, purpose);
    unseal_with(ciphertext, iv, chacha_key, out);
  }

  // The 64 bits of a table key that its order looks at first.
  uint64_t leading_order_bits(const char *table_key) { return load_le64(table_key + 24); }

  // Batcher's odd-even merge network for sixteen values, the ring size the
  // wallet makes: members come from decoy selection in no order, and a
  // comparison sort's branches would then guess wrong about half the time.
  // These compare-exchanges have no branch.
  constexpr uint8_t sixteen_value_network[63][2] = {
    {0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}, {12, 13}, {14, 15},
    {0, 2}, {1, 3}, {4, 6}, {5, 7}, {8, 10}, {9, 11}, {12, 14}, {13, 15},
    {1, 2}, {5, 6}, {9, 10}, {13, 14},
    {0, 4}, {1, 5}, {2, 6}, {3, 7}, {8, 12}, {9, 13}, {10, 14}, {11, 15},
    {2, 4}, {3, 5}, {10, 12}, {11, 13},
    {1, 2}, {3, 4}, {5, 6}, {9, 10}, {11, 12}, {13, 14},
    {0, 8}, {1, 9}, {2, 10}, {3, 11}, {4, 12}, {5, 13}, {6, 14}, {7, 15},
    {4, 8}, {5, 9}, {6, 10}, {7, 11},
    {2, 4}, {3, 5}, {6, 8}, {7, 9}, {10, 12}, {11, 13},
    {1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14},
  };

  void sort_sixteen(uint64_t *v)
  {
    for (const auto &pair : sixteen_value_network)
    {
      const uint64_t a = v[pair[0]];
      const uint64_t b = v[pair[1]];
      v[pair[0]] = a < b ? a : b;
      v[pair[1]] = a < b ? b : a;
    }
  }

  // Sorted ascending, then each entry after the first made the difference to
  // the one before it.
  void relative_ring_of(const std::vector<uint64_t> &ring, std::vector<uint64_t> &out)
  {
    out.assign(ring.begin(), ring.end());
    if (out.size() == 16)
      sort_sixteen(out.data());
    else
      std::sort(out.begin(), out.end());
    for (size_t i = out.size(); i-- > 1;)
      out[i] -= out[i - 1];
  }

  constexpr size_t iv_input_max = 32 + 32 + sizeof(cryptonote::config::ringdb_iv_domain) + 1;

  // What an entry's IV hashes, written to `out` (room for iv_input_max
  // bytes); returns its length. Purpose 0 hashes no byte of its own: entries
  // written before there were purposes must keep their IVs.
  size_t iv_input(const crypto::key_image &key_image, const crypto::chacha_key &key, uint8_t purpose, uint8_t *out)
  {
    static_assert(sizeof(key_image) == 32 && sizeof(key) == 32, "the IV hashes two 32-byte values");
    memcpy(out, key_image.data, 32);
    memcpy(out + 32, key.data(), 32);
    memcpy(out + 64, cryptonote::config::ringdb_iv_domain, sizeof(cryptonote::config::ringdb_iv_domain));
    size_t length = 64 + sizeof(cryptonote::config::ringdb_iv_domain);
    if (purpose)
      out[length++] = purpose;
    return length;
  }

  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "IVs are read from the Keccak state's first lane");

  // The Keccak state of derive_iv's hash before its one permutation: the
  // input is at most 73 bytes, a single block of the rate, so absorbing it
  // into the zero state is writing it there with its padding.
  void iv_state(const crypto::key_image &key_image, const crypto::chacha_key &key, uint8_t purpose,
                uint64_t state[25])
  {
    uint8_t *bytes = reinterpret_cast<uint8_t *>(state);
    memset(bytes, 0, KECCAK_STATE_BYTES);
    const size_t length = iv_input(key_image, key, purpose, bytes);
    bytes[length] = 0x01;
    bytes[KECCAK_RATE - 1] |= 0x80;
  }

  // The entries of one storing call, all made before the first is written:
  // their table keys and values lie end to end in one buffer. They are
  // written in table order, so that LMDB goes from one leaf of its tree to
  // the next instead of to a random one for each ring; entries under one
  // table key keep the order of the call, so the later ring of a key image is
  // the one that stays.
  class ring_batch
  {
  public:
    ring_batch(const crypto::chacha_key &chacha_key, size_t rings, size_t members)
      : chacha_key(chacha_key),
        // The longest form: every varint of ten bytes. The storage is not
        // zeroed, each entry is written whole where it goes.
        capacity(rings * (table_key_size + sizeof(crypto::chacha_iv) + 10) + members * 10),
        bytes(new char[capacity ? capacity : 1])
    {
      entries.reserve(rings);
    }

    ~ring_batch()
    {
      memwipe(states, sizeof(states));
      memwipe(streams, sizeof(streams));
    }

    // The ring's varints go straight to where its value lies and are
    // encrypted there: no buffer of its own for each ring.
    void add(const crypto::key_image &key_image, const std::vector<uint64_t> &relative_ring)
    {
      const size_t longest = table_key_size + sizeof(crypto::chacha_iv) + 10 * (relative_ring.size() + 1);
      WALLET_THROW_IF(capacity - used < longest, tools::error::wallet_internal_error,
                      "Ring batch holds fewer members than counted");
      const size_t at = used;
      char *const text = bytes.get() + at + table_key_size + sizeof(crypto::chacha_iv);
      char *end = text;
      tools::write_varint(end, tools::ringdb_detail::RING_DATA_TAG);
      for (uint64_t offset : relative_ring)
        tools::write_varint(end, offset);
      const size_t text_size = static_cast<size_t>(end - text);
      const size_t value_size = sizeof(crypto::chacha_iv) + text_size;
      used = at + table_key_size + value_size;
      iv_state(key_image, chacha_key, 0, states[2 * waiting]);
      iv_state(key_image, chacha_key, 1, states[2 * waiting + 1]);
      unsealed[waiting++] = {key_image, entries.size()};
      entries.push_back({0, entries.size(), at, value_size});
      if (waiting == max_waiting)
        seal_waiting();
    }

    // Seals the entries that add left waiting; called before the write lock
    // is taken, as all the other work of making entries is.
    void finish() { seal_waiting(); }

    // One cursor writes them all: while the next key falls within the leaf
    // it stands on, LMDB searches that leaf alone and not the tree from its
    // root. A cursor of a write transaction that an error leaves open is
    // freed when the transaction ends.
    void store(MDB_txn *txn, MDB_dbi &dbi)
    {
      WALLET_THROW_IF(waiting, tools::error::wallet_internal_error, "Ring batch stored before it was finished");
      std::sort(entries.begin(), entries.end(), [](const entry &a, const entry &b) {
        return a.order != b.order ? a.order < b.order : a.sequence < b.sequence;
      });
      MDB_cursor *cursor = nullptr;
      const int dbr = mdb_cursor_open(txn, dbi, &cursor);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to set ring for key image in LMDB table: ") + mdb_strerror(dbr));
      for (const entry &e : entries)
        store_relative_ring(cursor, e);
      mdb_cursor_close(cursor);
    }

  private:
    struct entry
    {
      uint64_t order;
      size_t sequence;
      size_t at;
      size_t value_size;
    };

    // With flags 0, as mdb_put: an entry under the same table key is replaced.
    void store_relative_ring(MDB_cursor *cursor, const entry &e)
    {
      MDB_val k{table_key_size, bytes.get() + e.at};
      MDB_val v{e.value_size, bytes.get() + e.at + table_key_size};
      const int dbr = mdb_cursor_put(cursor, &k, &v, 0);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to set ring for key image in LMDB table: ") + mdb_strerror(dbr));
    }

    // An entry's two IVs are a Keccak permutation each and its two texts
    // mostly a ChaCha20 block each, most of what making it costs. They wait
    // until four entries, eight permutations and eight streams, can run
    // side by side where the processor allows that.
    static constexpr size_t max_waiting = 4;

    struct unsealed_entry
    {
      crypto::key_image key_image;
      size_t index;
    };

    void seal_waiting()
    {
      if (!waiting)
        return;
      keccak_permutations(states, 2 * waiting);
      // Stream 2w encrypts entry w's table key, stream 2w + 1 its value.
      uint8_t ivs[2 * max_waiting][sizeof(crypto::chacha_iv)];
      for (size_t n = 0; n < 2 * waiting; ++n)
        memcpy(ivs[n], states[n], sizeof(ivs[n]));
      chacha20_first_blocks(chacha_key.data(), ivs, 2 * waiting, streams);
      for (size_t w = 0; w < waiting; ++w)
      {
        entry &e = entries[unsealed[w].index];
        char *const key_out = bytes.get() + e.at;
        char *const value_out = key_out + table_key_size;
        memcpy(key_out, ivs[2 * w], sizeof(crypto::chacha_iv));
        const unsigned char *const image = unsealed[w].key_image.data;
        for (size_t b = 0; b < sizeof(crypto::key_image); ++b)
          key_out[sizeof(crypto::chacha_iv) + b] = static_cast<char>(image[b] ^ streams[2 * w][b]);
        memcpy(value_out, ivs[2 * w + 1], sizeof(crypto::chacha_iv));
        char *const text = value_out + sizeof(crypto::chacha_iv);
        const size_t text_size = e.value_size - sizeof(crypto::chacha_iv);
        const size_t head = std::min(text_size, sizeof(streams[0]));
        for (size_t b = 0; b < head; ++b)
          text[b] = static_cast<char>(text[b] ^ streams[2 * w + 1][b]);
        if (text_size > head)
        {
          crypto::chacha_iv value_iv;
          memcpy(value_iv.data, ivs[2 * w + 1], sizeof(value_iv.data));
          crypto::chacha20(text + head, text_size - head, chacha_key, value_iv, 1, text + head);
        }
        e.order = leading_order_bits(key_out);
      }
      waiting = 0;
    }

    const crypto::chacha_key &chacha_key;
    size_t capacity;
    size_t used = 0;
    std::unique_ptr<char[]> bytes;
    std::vector<entry> entries;
    // The states hold the wallet's key and the streams what it hides: wiped
    // when the batch goes.
    uint64_t states[2 * max_waiting][25];
    uint8_t streams[2 * max_waiting][stream_block_size];
    unsealed_entry unsealed[max_waiting];
    size_t waiting = 0;
  };

  // The stored ring under a table key, looked up in an open transaction:
  // false when there is none.
  bool find_ring(MDB_txn *txn, MDB_dbi dbi, const char *key, MDB_val &data)
  {
    MDB_val k{table_key_size, const_cast<char *>(key)};
    const int dbr = mdb_get(txn, dbi, &k, &data);
    WALLET_THROW_IF(dbr && dbr != MDB_NOTFOUND, tools::error::wallet_internal_error,
                    std::string("Failed to look for key image in LMDB table: ") + mdb_strerror(dbr));
    if (dbr == MDB_NOTFOUND)
      return false;
    WALLET_THROW_IF(data.mv_size <= 0, tools::error::wallet_internal_error, "Invalid ring data size");
    return true;
  }

  // One key image of a read: what its lookup needs, all made before the
  // transaction begins, then what LMDB answered, the value valid until the
  // transaction ends.
  struct ring_lookup
  {
    char table_key[table_key_size];
    // The IV of a value in the current form; that of the older form is the
    // table key's own.
    crypto::chacha_iv value_iv;
    int dbr;
    MDB_val data;
  };

  // Entries are made and read eight side by side: their IVs are a Keccak
  // permutation each and their texts mostly one ChaCha20 block each, most of
  // what an entry costs outside LMDB, and both run eight streams at once
  // where the processor allows that.
  constexpr size_t side_by_side = 8;

  // The table keys and value IVs of `count` key images.
  void prepare_lookups(const crypto::key_image *key_images, size_t count, const crypto::chacha_key &chacha_key,
                       ring_lookup *lookups)
  {
    // The states and key streams hold the wallet's key and what it hides:
    // wiped on the way out.
    uint64_t states[2 * side_by_side][25];
    uint8_t streams[side_by_side][stream_block_size];
    auto wipe = larch::misc_utils::make_call_befor_die([&states, &streams]() {
      memwipe(states, sizeof(states));
      memwipe(streams, sizeof(streams));
    });
    uint8_t key_ivs[side_by_side][sizeof(crypto::chacha_iv)];
    for (size_t first = 0; first < count; first += side_by_side)
    {
      const size_t n = std::min(side_by_side, count - first);
      for (size_t j = 0; j < n; ++j)
      {
        iv_state(key_images[first + j], chacha_key, 0, states[2 * j]);
        iv_state(key_images[first + j], chacha_key, 1, states[2 * j + 1]);
      }
      keccak_permutations(states, 2 * n);
      for (size_t j = 0; j < n; ++j)
      {
        memcpy(key_ivs[j], states[2 * j], sizeof(key_ivs[j]));
        memcpy(lookups[first + j].value_iv.data, states[2 * j + 1], sizeof(crypto::chacha_iv));
      }
      chacha20_first_blocks(chacha_key.data(), key_ivs, n, streams);
      static_assert(sizeof(crypto::key_image) <= sizeof(streams[0]), "a key image takes one block to encrypt");
      for (size_t j = 0; j < n; ++j)
      {
        char *const table_key = lookups[first + j].table_key;
        memcpy(table_key, key_ivs[j], sizeof(key_ivs[j]));
        const unsigned char *const image = key_images[first + j].data;
        for (size_t b = 0; b < sizeof(crypto::key_image); ++b)
          table_key[sizeof(key_ivs[j]) + b] = static_cast<char>(image[b] ^ streams[j][b]);
      }
    }
  }

  // The first key stream blocks of the values of a read, made eight at a
  // time as the read reaches them in list order.
  class value_streams
  {
  public:
    value_streams(const crypto::chacha_key &chacha_key, const ring_lookup *lookups, size_t count)
      : chacha_key(chacha_key), lookups(lookups), count(count)
    {
    }
    ~value_streams() { memwipe(blocks, sizeof(blocks)); }
    value_streams(const value_streams &) = delete;
    value_streams &operator=(const value_streams &) = delete;

    // Decrypts the value of lookup i as unseal_with does under its value IV.
    void open(size_t i, const bytes_view &ciphertext, std::string &out)
    {
      const crypto::chacha_iv &iv = lookups[i].value_iv;
      WALLET_THROW_IF(ciphertext.size() < sizeof(iv), tools::error::wallet_internal_error, "Bad ciphertext text");
      if (i < first || i >= first + made)
        make_from(i);
      open_value(ciphertext, iv, blocks[i - first], chacha_key, out);
    }

  private:
    void make_from(size_t i)
    {
      first = i;
      made = std::min(side_by_side, count - i);
      uint8_t ivs[side_by_side][sizeof(crypto::chacha_iv)];
      for (size_t j = 0; j < made; ++j)
        memcpy(ivs[j], lookups[i + j].value_iv.data, sizeof(ivs[j]));
      chacha20_first_blocks(chacha_key.data(), ivs, made, blocks);
    }

    const crypto::chacha_key &chacha_key;
    const ring_lookup *lookups;
    size_t count;
    size_t first = 0;
    size_t made = 0;
    uint8_t blocks[side_by_side][stream_block_size];
  };

  // Looks every entry up, each with the answer mdb_get would give. The
  // lookups go in table order through one cursor, as the writes of a ring
  // batch do: while the next key falls within the leaf the cursor stands on,
  // LMDB searches that leaf alone instead of the tree from its root. The
  // order only decides how fast, so the low bits of each key's leading order
  // bits carry its place in the list instead: one word sorts per entry.
  void look_up_in_table_order(MDB_txn *txn, MDB_dbi dbi, ring_lookup *lookups, size_t count)
  {
    unsigned index_bits = 0;
    while (index_bits < 64 && (count - 1) >> index_bits)
      ++index_bits;
    const uint64_t index_mask = index_bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << index_bits) - 1;
    std::unique_ptr<uint64_t[]> order(new uint64_t[count ? count : 1]);
    for (size_t i = 0; i < count; ++i)
      order[i] = (leading_order_bits(lookups[i].table_key) & ~index_mask) | i;
    std::sort(order.get(), order.get() + count);

    MDB_cursor *cursor = nullptr;
    const int dbr = mdb_cursor_open(txn, dbi, &cursor);
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to look for key image in LMDB table: ") + mdb_strerror(dbr));
    for (size_t n = 0; n < count; ++n)
    {
      ring_lookup &l = lookups[order[n] & index_mask];
      MDB_val k{table_key_size, l.table_key};
      l.dbr = mdb_cursor_get(cursor, &k, &l.data, MDB_SET);
      if (l.dbr)
        l.data = MDB_val{0, nullptr};
    }
    mdb_cursor_close(cursor);
  }

  constexpr size_t values_ahead = 8;

  // A lookup that found nothing holds no value: a prefetch of its null
  // pointer is harmless, and a branch here would make GCC drop the prefetch.
  void fetch_value_early(const ring_lookup &l)
  {
    const char *const value = static_cast<const char *>(l.data.mv_data);
    __builtin_prefetch(value);
    __builtin_prefetch(value + (l.data.mv_size ? l.data.mv_size - 1 : 0));
  }

  // find_ring's answer from a lookup already made.
  bool take_found_ring(const ring_lookup &l, MDB_val &data)
  {
    // The log records the check as written: it names the result as every
    // other check of this table does.
    const int dbr = l.dbr;
    WALLET_THROW_IF(dbr && dbr != MDB_NOTFOUND, tools::error::wallet_internal_error,
                    std::string("Failed to look for key image in LMDB table: ") + mdb_strerror(dbr));
    if (dbr == MDB_NOTFOUND)
      return false;
    data = l.data;
    WALLET_THROW_IF(data.mv_size <= 0, tools::error::wallet_internal_error, "Invalid ring data size");
    return true;
  }

  // The key images of the inputs whose rings were recorded: key inputs with
  // more than one member.
  std::vector<crypto::key_image> recorded_key_images(const cryptonote::transaction_prefix &tx)
  {
    std::vector<crypto::key_image> key_images;
    key_images.reserve(tx.vin.size());
    for (const cryptonote::txin_v &in : tx.vin)
    {
      const cryptonote::txin_to_key *key_in = boost::get<cryptonote::txin_to_key>(&in);
      if (!key_in || key_in->key_offsets.size() == 1)
        continue;
      key_images.push_back(key_in->k_image);
    }
    return key_images;
  }
}

namespace tools
{
  namespace ringdb_detail
  {
    crypto::chacha_iv derive_iv(const crypto::key_image &key_image, const crypto::chacha_key &key, uint8_t purpose)
    {
      uint8_t buffer[iv_input_max];
      const size_t length = iv_input(key_image, key, purpose, buffer);
      crypto::hash hash;
      crypto::cn_fast_hash(buffer, length, hash);
      crypto::chacha_iv iv;
      memcpy(iv.data, hash.data, sizeof(iv.data));
      memwipe(buffer, sizeof(buffer));
      memwipe(&hash, sizeof(hash));
      return iv;
    }

    std::string encrypt(const std::string &plaintext, const crypto::key_image &key_image,
                        const crypto::chacha_key &key, uint8_t purpose)
    {
      std::string ciphertext(sizeof(crypto::chacha_iv) + plaintext.size(), '\0');
      seal(plaintext.data(), plaintext.size(), key_image, key, purpose, &ciphertext[0]);
      return ciphertext;
    }

    std::string encrypt_key_image(const crypto::key_image &key_image, const crypto::chacha_key &key)
    {
      char table_key[table_key_size];
      table_key_of(key_image, key, table_key);
      return std::string(table_key, sizeof(table_key));
    }

    std::string decrypt(const std::string &ciphertext, const crypto::key_image &key_image,
                        const crypto::chacha_key &key, uint8_t purpose)
    {
      std::string plaintext;
      unseal({ciphertext.data(), ciphertext.size()}, key_image, key, purpose, plaintext);
      return plaintext;
    }

    std::vector<uint64_t> decompress_ring(const std::string &plaintext, uint64_t tag, bool *tag_found)
    {
      std::vector<uint64_t> ring;
      decode_ring(plaintext, tag, tag_found, ring);
      return ring;
    }

    // Orders by the first 32 bytes, read as eight little-endian words from the
    // most significant one down; every key written is 40 bytes and two that
    // agree in those 32 bytes are one entry. Keys shorter than 32 bytes, which
    // this system never writes, sort after their zero-padded equals by length,
    // so the order stays total.
    int compare_ring_keys(const MDB_val *a, const MDB_val *b)
    {
      if (a->mv_size >= 32 && b->mv_size >= 32)
      {
        // Words 2n + 1 and 2n, read as one little-endian 64-bit value, order
        // as the two words do one after the other.
        const uint8_t *va = static_cast<const uint8_t *>(a->mv_data);
        const uint8_t *vb = static_cast<const uint8_t *>(b->mv_data);
        for (int n = 24; n >= 0; n -= 8)
        {
          const uint64_t wa = load_le64(va + n);
          const uint64_t wb = load_le64(vb + n);
          if (wa != wb)
            return wa < wb ? -1 : 1;
        }
        return 0;
      }
      for (int n = 7; n >= 0; --n)
      {
        const uint32_t wa = key_word(a, n);
        const uint32_t wb = key_word(b, n);
        if (wa != wb)
          return wa < wb ? -1 : 1;
      }
      const size_t la = a->mv_size < 32 ? a->mv_size : 32;
      const size_t lb = b->mv_size < 32 ? b->mv_size : 32;
      return la < lb ? -1 : la > lb;
    }

    int compare_u64(const MDB_val *a, const MDB_val *b)
    {
      const uint64_t va = load_le64(a->mv_data);
      const uint64_t vb = load_le64(b->mv_data);
      return va < vb ? -1 : va > vb;
    }

    // LMDB cannot change the map size under an open write transaction of this
    // environment, so every operation calls this before it begins one.
    int resize_env(MDB_env *env, const char *folder, size_t needed, const ringdb_free_space_query &free_space)
    {
      MDB_envinfo mei;
      MDB_stat mst;
      int ret = mdb_env_info(env, &mei);
      if (ret)
        return ret;
      ret = mdb_env_stat(env, &mst);
      if (ret)
        return ret;
      if (needed < min_map_headroom)
        needed = min_map_headroom;
      const uint64_t used = static_cast<uint64_t>(mst.ms_psize) * mei.me_last_pgno;
      size_t mapsize = mei.me_mapsize;
      if (used + needed > mapsize)
      {
        uint64_t available = 0;
        const bool known = free_space ? free_space(folder, available) : default_free_space(folder, available);
        if (!known)
        {
          MWARNING("Unable to query free disk space.");
        }
        else if (available < needed)
        {
          MERROR("!! WARNING: Insufficient free space to extend database !!: " << available / 1048576
                                                                               << " MB available");
          return ENOSPC;
        }
        mapsize += needed;
      }
      return mdb_env_set_mapsize(env, mapsize);
    }
  }

  using namespace ringdb_detail;

  namespace
  {
    // Room for `needed` more bytes, then the write transaction `t` that the
    // caller commits or lets its guard abort.
    void begin_write(MDB_env *env, const std::string &folder, size_t needed,
                     const ringdb_free_space_query &free_space, txn_guard &t)
    {
      int dbr = resize_env(env, folder.c_str(), needed, free_space);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to set env map size: ") + mdb_strerror(dbr));
      dbr = mdb_txn_begin(env, nullptr, 0, &t.txn);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to create LMDB transaction: ") + mdb_strerror(dbr));
      t.arm();
    }
  }

  ringdb::ringdb(std::string filename, const std::string &genesis, ringdb_free_space_query free_space_query)
    : folder(std::move(filename)), env(nullptr), rings_table(0), blackballs_table(0),
      free_space(std::move(free_space_query))
  {
    // A path that is a file, or that cannot be made, would otherwise send the
    // environment into the parent folder, shared with whatever lives there.
    const bool folder_ok = make_private_folder(folder);
    WALLET_THROW_IF(!folder_ok, tools::error::wallet_internal_error,
                    "Ring database folder '" + folder + "' is not a folder and cannot be made one");

    int dbr = mdb_env_create(&env);
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to create LDMB environment: ") + mdb_strerror(dbr));

    // From here on a failure closes the environment before the error leaves.
    MDB_txn *txn = nullptr;
    bool tx_active = false;
    try
    {
      dbr = mdb_env_set_maxdbs(env, 2);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to set max env dbs: ") + mdb_strerror(dbr));

      const std::string actual_filename = ringdb_env_path(folder);
      // Owner-only: the blackballs lie in the clear, and which outputs this
      // user's wallets count as spent is nobody else's to read or change.
      dbr = mdb_env_open(env, actual_filename.c_str(), 0, 0600);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to open rings database file '") + actual_filename + "': " +
                          mdb_strerror(dbr));

      dbr = mdb_txn_begin(env, nullptr, 0, &txn);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to create LMDB transaction: ") + mdb_strerror(dbr));
      tx_active = true;

      dbr = mdb_dbi_open(txn, ("rings-" + genesis).c_str(), MDB_CREATE, &rings_table);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to open LMDB dbi: ") + mdb_strerror(dbr));
      mdb_set_compare(txn, rings_table, compare_ring_keys);

      dbr = mdb_dbi_open(txn, ("blackballs2-" + genesis).c_str(),
                         MDB_CREATE | MDB_DUPSORT | MDB_INTEGERKEY | MDB_DUPFIXED, &blackballs_table);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to open LMDB dbi: ") + mdb_strerror(dbr));
      mdb_set_dupsort(txn, blackballs_table, compare_u64);

      dbr = mdb_txn_commit(txn);
      // A failed commit has already ended the transaction.
      tx_active = false;
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to commit txn creating/opening database: ") + mdb_strerror(dbr));
    }
    catch (...)
    {
      if (tx_active)
        mdb_txn_abort(txn);
      mdb_env_close(env);
      env = nullptr;
      throw;
    }
  }

  ringdb::~ringdb()
  {
    if (env)
    {
      mdb_dbi_close(env, rings_table);
      mdb_dbi_close(env, blackballs_table);
      mdb_env_close(env);
      env = nullptr;
    }
  }

  bool ringdb::add_rings(const crypto::chacha_key &chacha_key, const cryptonote::transaction_prefix &tx)
  {
    // As in set_rings, the entries are made before the write lock is taken.
    size_t members = 0;
    for (const cryptonote::txin_v &in : tx.vin)
      if (const cryptonote::txin_to_key *key_in = boost::get<cryptonote::txin_to_key>(&in))
        members += key_in->key_offsets.size();
    ring_batch batch(chacha_key, tx.vin.size(), members);
    for (const cryptonote::txin_v &in : tx.vin)
    {
      const cryptonote::txin_to_key *key_in = boost::get<cryptonote::txin_to_key>(&in);
      // A ring of one names the real output: there is nothing to remember.
      if (!key_in || key_in->key_offsets.size() == 1)
        continue;
      batch.add(key_in->k_image, key_in->key_offsets);
    }
    batch.finish();

    int dbr = resize_env(env, folder.c_str(), tx_input_room * tx.vin.size(), free_space);
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error, "Failed to set env map size");

    txn_guard t;
    dbr = mdb_txn_begin(env, nullptr, 0, &t.txn);
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to create LMDB transaction: ") + mdb_strerror(dbr));
    t.arm();
    batch.store(t.txn, rings_table);

    dbr = mdb_txn_commit(t.txn);
    t.active = false;
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to commit txn adding ring to database: ") + mdb_strerror(dbr));
    return true;
  }

  bool ringdb::remove_rings(const crypto::chacha_key &chacha_key, const std::vector<crypto::key_image> &key_images)
  {
    int dbr = resize_env(env, folder.c_str(), 0, free_space);
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error, "Failed to set env map size");

    txn_guard t;
    dbr = mdb_txn_begin(env, nullptr, 0, &t.txn);
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to create LMDB transaction: ") + mdb_strerror(dbr));
    t.arm();

    for (const crypto::key_image &key_image : key_images)
    {
      char key[table_key_size];
      table_key_of(key_image, chacha_key, key);
      MDB_val data;
      if (!find_ring(t.txn, rings_table, key, data))
        continue;

      // A key image is no secret of the debug log: the transfer lines name
      // every one the wallet owns, and a ring is public beside its key image
      // once the transaction is out.
      MDEBUG("Removing ring data for key image " << key_image);
      MDB_val k{sizeof(key), key};
      dbr = mdb_del(t.txn, rings_table, &k, nullptr);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to remove ring to database: ") + mdb_strerror(dbr));
    }

    dbr = mdb_txn_commit(t.txn);
    t.active = false;
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to commit txn removing ring to database: ") + mdb_strerror(dbr));
    return true;
  }

  bool ringdb::remove_rings_of_tx(const crypto::chacha_key &chacha_key, const cryptonote::transaction_prefix &tx)
  {
    return remove_rings(chacha_key, recorded_key_images(tx));
  }

  bool ringdb::get_rings(const crypto::chacha_key &chacha_key, const std::vector<crypto::key_image> &key_images,
                         std::vector<std::vector<uint64_t>> &all_outs)
  {
    // The output ends up holding the rings read so far and nothing else, on
    // every way out. Rings already in it lend their storage to the new ones
    // instead of going back to the heap.
    size_t done = 0;
    auto keep_read_rings = larch::misc_utils::make_call_befor_die([&all_outs, &done]() { all_outs.resize(done); });
    all_outs.reserve(key_images.size());

    // As in storing, the table keys are made before the write lock is taken,
    // all in one buffer.
    std::unique_ptr<ring_lookup[]> lookups(new ring_lookup[key_images.empty() ? 1 : key_images.size()]);
    prepare_lookups(key_images.data(), key_images.size(), chacha_key, lookups.get());

    txn_guard t;
    begin_write(env, folder, 0, free_space, t);
    look_up_in_table_order(t.txn, rings_table, lookups.get(), key_images.size());

    std::string plaintext;
    value_streams streams(chacha_key, lookups.get(), key_images.size());
    for (size_t i = 0; i < key_images.size(); ++i)
    {
      // The values lie in the map in table order, which is not the order
      // of the list: asking for one a few entries ahead hides most of the
      // wait for memory.
      if (i + values_ahead < key_images.size())
        fetch_value_early(lookups[i + values_ahead]);
      const ring_lookup &l = lookups[i];
      MDB_val data;
      if (!take_found_ring(l, data))
        return false;

      // The value stays valid until the transaction ends: nothing here writes.
      const bytes_view value{static_cast<const char *>(data.mv_data), data.mv_size};
      // A value too short to hold its IV fails both forms alike: let it out.
      streams.open(i, value, plaintext);
      if (done == all_outs.size())
        all_outs.emplace_back();
      std::vector<uint64_t> &ring = all_outs[done];
      bool tagged = false;
      try
      {
        decode_ring(plaintext, RING_DATA_TAG, &tagged, ring);
      }
      catch (...)
      {
        tagged = false;
      }
      // A value that starts with the tag is of the current form, even when
      // the ring after the tag is empty; only the others are of the old one.
      if (!tagged)
      {
        crypto::chacha_iv legacy_iv;
        memcpy(legacy_iv.data, l.table_key, sizeof(legacy_iv.data));
        unseal_with(value, legacy_iv, chacha_key, plaintext);
        decode_ring(plaintext, 0, nullptr, ring);
      }

      // As in removing, the debug log names the key image, and here its ring.
      MDEBUG("Found ring for key image " << key_images[i] << ":");
      MDEBUG("Relative: " << space_separated(ring));
      // Running sums, modulo 2^64, give the absolute indexes.
      for (size_t i = 1; i < ring.size(); ++i)
        ring[i] += ring[i - 1];
      MDEBUG("Absolute: " << space_separated(ring));
      ++done;
    }

    const int dbr = mdb_txn_commit(t.txn);
    t.active = false;
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to commit txn getting ring from database: ") + mdb_strerror(dbr));
    return true;
  }

  bool ringdb::get_ring(const crypto::chacha_key &chacha_key, const crypto::key_image &key_image,
                        std::vector<uint64_t> &outs)
  {
    std::vector<std::vector<uint64_t>> rings;
    if (!get_rings(chacha_key, std::vector<crypto::key_image>(1, key_image), rings))
      return false;
    outs = std::move(rings.front());
    return true;
  }

  bool ringdb::set_rings(const crypto::chacha_key &chacha_key,
                         const std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> &rings,
                         bool relative)
  {
    size_t members = 0;
    for (const auto &ring : rings)
      members += ring.second.size();

    // The entries are made before the transaction begins: other wallets of
    // the folder wait for the write lock only while they are written.
    ring_batch batch(chacha_key, rings.size(), members);
    std::vector<uint64_t> relative_ring;
    for (const auto &ring : rings)
    {
      if (relative)
      {
        batch.add(ring.first, ring.second);
      }
      else
      {
        relative_ring_of(ring.second, relative_ring);
        batch.add(ring.first, relative_ring);
      }
    }
    batch.finish();

    txn_guard t;
    begin_write(env, folder, ring_member_room * members, free_space, t);
    batch.store(t.txn, rings_table);

    const int dbr = mdb_txn_commit(t.txn);
    t.active = false;
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to commit txn setting ring to database: ") + mdb_strerror(dbr));
    return true;
  }

  bool ringdb::set_ring(const crypto::chacha_key &chacha_key, const crypto::key_image &key_image,
                        const std::vector<uint64_t> &outs, bool relative)
  {
    std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> rings;
    rings.push_back(std::make_pair(key_image, outs));
    return set_rings(chacha_key, rings, relative);
  }

  bool ringdb::blackball_worker(const std::vector<std::pair<uint64_t, uint64_t>> &outputs, int op)
  {
    WALLET_THROW_IF(outputs.size() > 1 && op == BLACKBALL_QUERY, tools::error::wallet_internal_error,
                    "Blackball query only makes sense for a single output");

    txn_guard t;
    begin_write(env, folder, blackball_room * outputs.size(), free_space, t);

    MDB_cursor *cursor = nullptr;
    int dbr = mdb_cursor_open(t.txn, blackballs_table, &cursor);
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to create cursor for blackballs table: ") + mdb_strerror(dbr));
    // Ending the transaction frees the cursor on the ways out by an error.
    bool ret = true;
    for (const std::pair<uint64_t, uint64_t> &output : outputs)
    {
      uint64_t amount = output.first;
      uint64_t index = output.second;
      MDB_val key{sizeof(amount), &amount};
      MDB_val value{sizeof(index), &index};
      switch (op)
      {
        case BLACKBALL_ADD:
          MDEBUG("Marking output " << output.first << "/" << output.second << " as spent");
          dbr = mdb_cursor_put(cursor, &key, &value, MDB_NODUPDATA);
          if (dbr == MDB_KEYEXIST)
            dbr = 0;
          WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                          std::string("Failed to query blackballs table: ") + mdb_strerror(dbr));
          break;
        case BLACKBALL_REMOVE:
          MDEBUG("Marking output " << output.first << "/" << output.second << " as unspent");
          dbr = mdb_cursor_get(cursor, &key, &value, MDB_GET_BOTH);
          if (dbr == 0)
            dbr = mdb_cursor_del(cursor, 0);
          WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                          std::string("Failed to query blackballs table: ") + mdb_strerror(dbr));
          break;
        case BLACKBALL_QUERY:
          dbr = mdb_cursor_get(cursor, &key, &value, MDB_GET_BOTH);
          ret = dbr != MDB_NOTFOUND;
          WALLET_THROW_IF(dbr && dbr != MDB_NOTFOUND, tools::error::wallet_internal_error,
                          std::string("Failed to lookup in blackballs table: ") + mdb_strerror(dbr));
          break;
        case BLACKBALL_CLEAR:
          break;
        default:
          WALLET_THROW(tools::error::wallet_internal_error, "Invalid blackball op");
      }
    }

    mdb_cursor_close(cursor);
    cursor = nullptr;

    if (op == BLACKBALL_CLEAR)
    {
      dbr = mdb_drop(t.txn, blackballs_table, 0);
      WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                      std::string("Failed to clear blackballs table: ") + mdb_strerror(dbr));
    }

    dbr = mdb_txn_commit(t.txn);
    t.active = false;
    WALLET_THROW_IF(dbr, tools::error::wallet_internal_error,
                    std::string("Failed to commit txn blackballing output to database: ") + mdb_strerror(dbr));
    return ret;
  }

  bool ringdb::blackball_outputs(const std::vector<std::pair<uint64_t, uint64_t>> &outputs)
  {
    return blackball_worker(outputs, BLACKBALL_ADD);
  }

  bool ringdb::blackball_output(const std::pair<uint64_t, uint64_t> &output)
  {
    return blackball_worker(std::vector<std::pair<uint64_t, uint64_t>>(1, output), BLACKBALL_ADD);
  }

  bool ringdb::unblackball_output(const std::pair<uint64_t, uint64_t> &output)
  {
    return blackball_worker(std::vector<std::pair<uint64_t, uint64_t>>(1, output), BLACKBALL_REMOVE);
  }

  bool ringdb::is_output_blackballed(const std::pair<uint64_t, uint64_t> &output)
  {
    return blackball_worker(std::vector<std::pair<uint64_t, uint64_t>>(1, output), BLACKBALL_QUERY);
  }

  bool ringdb::clear_blackballs()
  {
    return blackball_worker(std::vector<std::pair<uint64_t, uint64_t>>(), BLACKBALL_CLEAR);
  }
}
