// Rings that the wallet's spends referenced and outputs known to be spent,
// kept in an LMDB environment that wallets share through one folder. Ring
// entries are encrypted under the calling wallet's key, so each wallet finds
// only its own.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include <lmdb.h>

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_basic.h"

namespace tools
{
  class ringdb
  {
  public:
    // Opens or creates the environment in `filename` and the two tables of
    // the chain `genesis`; throws on failure.
    ringdb(std::string filename, const std::string &genesis);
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
    bool blackball_worker(const std::vector<std::pair<uint64_t, uint64_t>> &outputs, int op);

    std::string folder;
    MDB_env *env;
    MDB_dbi rings_table;
    MDB_dbi blackballs_table;
  };
}
