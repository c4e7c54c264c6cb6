// Rings that the wallet's spends referenced and outputs known to be spent,
// kept in an LMDB environment that wallets share through one folder. Ring
// entries are encrypted under the calling wallet's key, so each wallet finds
// only its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <lmdb.h>

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_basic.h"

namespace tools
{
  // Bytes the file system holds for this user below `folder`; false when it
  // cannot tell. The default asks the file system; tests put a full disk here.
  using ringdb_free_space_query = std::function<bool(const std::string &folder, uint64_t &available)>;

  class ringdb
  {
  public:
    // Opens or creates the environment in `filename` and the two tables of
    // the chain `genesis`; throws on failure. An empty `free_space` asks the
    // file system.
    ringdb(std::string filename, const std::string &genesis, ringdb_free_space_query free_space = {});
    ~ringdb();
    ringdb(const ringdb &) = delete;
    ringdb &operator=(const ringdb &) = delete;

    bool add_rings(const crypto::chacha_key &chacha_key, const cryptonote::transaction_prefix &tx);
    bool remove_rings(const crypto::chacha_key &chacha_key, const std::vector<crypto::key_image> &key_images);
    bool remove_rings_of_tx(const crypto::chacha_key &chacha_key, const cryptonote::transaction_prefix &tx);
    bool get_ring(const crypto::chacha_key &chacha_key, const crypto::key_image &key_image,
                  std::vector<uint64_t> &outs);
    bool get_rings(const crypto::chacha_key &chacha_key, const std::vector<crypto::key_image> &key_images,
                   std::vector<std::vector<uint64_t>> &all_outs);
    bool set_ring(const crypto::chacha_key &chacha_key, const crypto::key_image &key_image,
                  const std::vector<uint64_t> &outs, bool relative);
    bool set_rings(const crypto::chacha_key &chacha_key,
                   const std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> &rings, bool relative);

    bool blackball_output(const std::pair<uint64_t, uint64_t> &output);
    bool blackball_outputs(const std::vector<std::pair<uint64_t, uint64_t>> &outputs);
    bool unblackball_output(const std::pair<uint64_t, uint64_t> &output);
    bool is_output_blackballed(const std::pair<uint64_t, uint64_t> &output);
    bool clear_blackballs();

  private:
    // Lets the unit tests call the worker with any operation code.
    friend struct ringdb_inspector;

    bool blackball_worker(const std::vector<std::pair<uint64_t, uint64_t>> &outputs, int op);

    std::string folder;
    MDB_env *env;
    MDB_dbi rings_table;
    MDB_dbi blackballs_table;
    ringdb_free_space_query free_space;
  };

  // The building blocks of the stored form, exposed so that tests, fuzzers and
  // benchmarks can reach them; the wallet goes through `ringdb` only.
  namespace ringdb_detail
  {
    // Leads the plaintext of every ring written: its absence marks the older
    // form, whose plaintext is the bare ring.
    constexpr uint64_t RING_DATA_TAG = 798237759845202;

    enum blackball_op : int
    {
      BLACKBALL_ADD = 0,
      BLACKBALL_REMOVE = 1,
      BLACKBALL_QUERY = 2,
      BLACKBALL_CLEAR = 3,
    };

    crypto::chacha_iv derive_iv(const crypto::key_image &key_image, const crypto::chacha_key &key, uint8_t purpose);
    std::string encrypt(const std::string &plaintext, const crypto::key_image &key_image,
                        const crypto::chacha_key &key, uint8_t purpose);
    std::string encrypt_key_image(const crypto::key_image &key_image, const crypto::chacha_key &key);
    std::string decrypt(const std::string &ciphertext, const crypto::key_image &key_image,
                        const crypto::chacha_key &key, uint8_t purpose);
    // With a non-zero tag, `tag_found` (when given) tells a plaintext that
    // starts with the tag from one that does not; both may give an empty ring.
    std::vector<uint64_t> decompress_ring(const std::string &plaintext, uint64_t tag, bool *tag_found = nullptr);
    int compare_ring_keys(const MDB_val *a, const MDB_val *b);
    int compare_u64(const MDB_val *a, const MDB_val *b);
    // 0 or an LMDB or errno code; grows the map before a write transaction.
    int resize_env(MDB_env *env, const char *folder, size_t needed, const ringdb_free_space_query &free_space);
  }
}
