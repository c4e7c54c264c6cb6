// Block hashes, and optionally cumulative difficulties, that the chain must
// have at chosen heights. A height never changes its values once stored.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/difficulty.h"

namespace cryptonote
{
  class checkpoints
  {
  public:
    checkpoints() = default;

    // True when stored, or when the height already holds the same values.
    bool add_checkpoint(uint64_t height, const std::string &hash_str, const std::string &difficulty_str = "");
    bool is_in_checkpoint_zone(uint64_t height) const { return covers_height(height); }
    bool covers_height(uint64_t height) const;
    // False only when a checkpoint exists at the height with another hash.
    bool check_block(uint64_t height, const crypto::hash &h, bool &is_a_checkpoint) const;
    bool check_block(uint64_t height, const crypto::hash &h) const;
    bool allows_alternative_block(uint64_t blockchain_height, uint64_t block_height) const;
    uint64_t get_highest_height() const;
    uint64_t get_highest_height_below(uint64_t height) const;
    const std::map<uint64_t, crypto::hash> &get_hash_checkpoints() const { return m_points; }
    const std::map<uint64_t, difficulty_type> &get_difficulty_checkpoints() const { return m_difficulty_points; }
    bool check_for_conflicts(const checkpoints &other) const;

    bool init_default_checkpoints(network_type nettype);
    bool load_checkpoints_from_json(const std::string &json_hashfile_fullpath);
    bool load_dns_checkpoints(network_type nettype);
    bool reload_checkpoints(const std::string &json_hashfile_fullpath, network_type nettype, bool dns = true);

  private:
    std::map<uint64_t, crypto::hash> m_points;
    std::map<uint64_t, difficulty_type> m_difficulty_points;
  };

  // One DNS checkpoint record, "height:hash". The height is read as digits
  // after optional white space and stops at the first non-digit; the hash
  // must be exactly 64 hex digits. False for a record to skip.
  bool parse_dns_checkpoint_record(const std::string &record, uint64_t &height, std::string &hash);
}
