// The checkpoint set and its built-in tables.
#include "checkpoints/checkpoints.h"

#include <exception>
#include <limits>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "checkpoints/checkpoints_json.h"
#include "common/dns_config.h"
#include "common/dns_utils.h"
#include "hex.h"
#include "span.h"
#include "storages/portable_storage_template_helper.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Fills the checkpoint set from three sources and answers questions about it by height. The
// built-in tables, a JSON file and DNS records all end in add_checkpoint, which refuses a second,
// different value for a height. The queries rest on the ordering of the height map: its last key
// is the highest checkpoint, and lower_bound finds the one just below a given height. The built-in
// table should be loaded before the file, because the file loader ignores lines at or below the
// highest height already held. Loading stops at the first refused entry, and entries added before
// it stay.
#define CORVAN_DEFAULT_LOG_CATEGORY "checkpoints"

namespace cryptonote
{
  namespace
  {
    // Hash and difficulty are kept as text and go through the same parsing as entries from
    // outside.
    struct default_checkpoint
    {
      // An entry at height 0 pins the first block of the chain.
      uint64_t height;
      const char *hash;
      const char *difficulty;
    };

    // These tables are consensus data: a node refuses any chain that
    // disagrees with them, so an entry must never change.
    const default_checkpoint testnet_checkpoints[] = {
        {0, "48ca7cd3c8de5b6a4d53d2861fbdaedca141553559f9be9520068053cda8430b", "0x1"},
        {1000000, "46b690b710a07ea051bc4a6b6842ac37be691089c0f7758cfeec4d5fc0b4a258", "0x7aaad7153"},
        {1058600, "12904f6b4d9e60fd875674e07147d2c83d6716253f046af7b894c3e81da7e1bd", "0x971efd119"},
        {1450000, "87562ca6786f41556b8d5b48067303a57dc5ca77155b35199aedaeca1550f5a0", "0xa639e2930e"},
    };

    const default_checkpoint stagenet_checkpoints[] = {
        {0, "76ee3cc98646292206cd3e86f74d88b4dcc1d937088645e9b0cbca84b7ce74eb", "0x1"},
        {10000, "1f8b0ce313f8b9ba9a46108bfd285c45ad7c2176871fd41c3a690d4830ce2fd5", "0x1d73ba"},
        {550000, "409f68cddd8e74b37469b41c1e61250d81c5776b42264f416d5d27c4626383ed", "0x5f3d4d03e"},
    };

    const default_checkpoint mainnet_checkpoints[] = {
        {186796, "d76da9fa7d2afc2ed56030e0067861db2d6a251043a6d14891915cf0d1215fae", ""},
    };

    // N is deduced from the array, so the list follows the table's size without a separate count.
    template <size_t N>
    std::vector<std::string> host_list(const char *const (&hosts)[N])
    {
      return std::vector<std::string>(hosts, hosts + N);
    }

    // The lists are built once, on the first call, and live until the program ends, so the
    // returned reference stays valid. Networks other than testnet and stagenet get the main list.
    const std::vector<std::string> &dns_checkpoint_hosts(network_type nettype)
    {
      static const std::vector<std::string> main_hosts = host_list(tools::dns_config::checkpoint_hosts_main);
      static const std::vector<std::string> test_hosts = host_list(tools::dns_config::checkpoint_hosts_test);
      static const std::vector<std::string> stage_hosts = host_list(tools::dns_config::checkpoint_hosts_stage);
      switch (nettype)
      {
      case TESTNET:
        return test_hosts;
      case STAGENET:
        return stage_hosts;
      default:
        return main_hosts;
      }
    }

    // Two hex digits per byte: 64 characters for a 32-byte hash.
    constexpr size_t hash_text_size = 2 * sizeof(crypto::hash);

    // Accepts both letter cases but no prefix, space or other extra character. Comparing ranges
    // keeps the answer independent of the locale.
    bool is_hash_text(const std::string &text)
    {
      if (text.size() != hash_text_size)
        return false;
      for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
          return false;
      return true;
    }

    // The white space of the classic locale, whatever locale the user runs.
    bool is_white_space(char c)
    {
      return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    // Digits after optional white space and an optional '+', up to the first
    // non-digit, as a stream reads an unsigned number. A '-' would make the
    // stream wrap the value round to a height near 2^64 that nobody meant,
    // so it makes the record unusable, like no digit at all or a value past
    // 64 bits.
    bool read_record_height(const std::string &text, uint64_t &height)
    {
      // For example, " +120x" gives 120, while "-5", "+ 5" and an empty text have no digit at the
      // expected place and fail.
      size_t i = 0;
      while (i < text.size() && is_white_space(text[i]))
        ++i;
      if (i < text.size() && text[i] == '+')
        ++i;
      const size_t first_digit = i;
      uint64_t value = 0;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so the value cannot wrap. The largest 64-bit number is
        // 18446744073709551615: after 1844674407370955161 a digit 5 still fits, but for a 6 the
        // limit drops to 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
          return false;
        value = value * 10 + digit;
      }
      if (i == first_digit)
        return false;
      // Written only on success; a refused text leaves the caller's height as it was.
      height = value;
      return true;
    }

    // Stops at the first entry the set refuses.
    template <size_t N>
    bool add_all(checkpoints &set, const default_checkpoint (&table)[N])
    {
      for (const default_checkpoint &entry : table)
        if (!set.add_checkpoint(entry.height, entry.hash, entry.difficulty))
          return false;
      return true;
    }
  }

  // Parses the hash, compares it with what the height already holds, then does the same for the
  // difficulty if one is given. A height stored with a hash alone can gain a difficulty later,
  // when it is added again with the same hash.
  bool checkpoints::add_checkpoint(uint64_t height, const std::string &hash_str, const std::string &difficulty_str)
  {
    crypto::hash h;
    if (!larch::from_hex::to_buffer(larch::as_mut_byte_span(h), larch::span<const char>(hash_str.data(), hash_str.size())))
    {
      MERROR("Failed to parse checkpoint hash string into binary representation!");
      return false;
    }

    const auto existing = m_points.find(height);
    // An equal hash is no conflict, so several sources may name the same checkpoint.
    if (existing != m_points.end() && !(existing->second == h))
    {
      MERROR("Checkpoint at given height already exists, and hash for new checkpoint was different!");
      return false;
    }
    m_points[height] = h;

    if (difficulty_str.empty())
      return true;

    difficulty_type difficulty;
    // The conversion from text throws on malformed input; that becomes a plain false here.
    try
    {
      difficulty = difficulty_type(difficulty_str);
    }
    catch (const std::exception &)
    {
      MERROR("Failed to parse difficulty checkpoint: " << difficulty_str);
      return false;
    }

    const auto existing_difficulty = m_difficulty_points.find(height);
    if (existing_difficulty != m_difficulty_points.end() && existing_difficulty->second != difficulty)
    {
      MERROR("Difficulty checkpoint at given height already exists, and difficulty for new checkpoint was different!");
      return false;
    }
    m_difficulty_points[height] = difficulty;
    return true;
  }

  // True for every height up to the last checkpoint, whether or not it has an entry of its own.
  // With only the mainnet table loaded, 186796 is covered and 186797 is not.
  bool checkpoints::covers_height(uint64_t height) const
  {
    return !m_points.empty() && height <= m_points.rbegin()->first;
  }

  // A height without a checkpoint passes with any hash. is_a_checkpoint is set on every path, so
  // callers can tell "matched" from "nothing to compare".
  bool checkpoints::check_block(uint64_t height, const crypto::hash &h, bool &is_a_checkpoint) const
  {
    const auto it = m_points.find(height);
    is_a_checkpoint = it != m_points.end();
    if (!is_a_checkpoint)
      return true;

    if (it->second == h)
    {
      MINFO("CHECKPOINT PASSED FOR HEIGHT " << height << " " << h);
      return true;
    }
    MWARNING("CHECKPOINT FAILED FOR HEIGHT " << height << ". EXPECTED HASH: " << it->second
                                             << ", FETCHED HASH: " << h);
    return false;
  }

  bool checkpoints::check_block(uint64_t height, const crypto::hash &h) const
  {
    bool ignored;
    return check_block(height, h, ignored);
  }

  // Tells whether a block may compete with the main chain: it must lie above the last checkpoint
  // the chain has passed. With the mainnet table and a chain height of 186797, a block at 186796
  // is refused and one at 186797 is allowed.
  bool checkpoints::allows_alternative_block(uint64_t blockchain_height, uint64_t block_height) const
  {
    // The first block can never be replaced, even when the set is empty.
    if (block_height == 0)
      return false;

    // The last checkpoint the main chain has passed: the highest one strictly
    // below the chain height.
    auto it = m_points.lower_bound(blockchain_height);
    // No checkpoint lies below the chain height yet, so none rules the block out. A checkpoint
    // exactly at the chain height does not count, since that block is not in the chain.
    if (it == m_points.begin())
      return true;
    --it;
    return it->first < block_height;
  }

  // 0 stands both for an empty set and for a single checkpoint at height 0.
  uint64_t checkpoints::get_highest_height() const
  {
    return m_points.empty() ? 0 : m_points.rbegin()->first;
  }

  // Strictly below: with the testnet table, 1058600 gives 1000000 and 1058601 gives 1058600. 0
  // also means that there is none.
  uint64_t checkpoints::get_highest_height_below(uint64_t height) const
  {
    auto it = m_points.lower_bound(height);
    if (it == m_points.begin())
      return 0;
    --it;
    return it->first;
  }

  // Compares hashes only, not difficulties. A height held by just one of the two sets is no
  // conflict, and neither set is changed.
  bool checkpoints::check_for_conflicts(const checkpoints &other) const
  {
    for (const auto &point : other.get_hash_checkpoints())
    {
      const auto mine = m_points.find(point.first);
      if (mine != m_points.end() && !(mine->second == point.second))
      {
        MERROR("Checkpoint at given height already exists, and hash for new checkpoint was different!");
        return false;
      }
    }
    return true;
  }

  // Adds to what the set already holds. Any network type other than testnet and stagenet gets the
  // mainnet table.
  bool checkpoints::init_default_checkpoints(network_type nettype)
  {
    switch (nettype)
    {
    case TESTNET:
      return add_all(*this, testnet_checkpoints);
    case STAGENET:
      return add_all(*this, stagenet_checkpoints);
    default:
      return add_all(*this, mainnet_checkpoints);
    }
  }

  bool checkpoints::load_checkpoints_from_json(const std::string &json_hashfile_fullpath)
  {
    boost::system::error_code ec;
    // A missing file counts as success, because the file is optional. Passing an error code keeps
    // exists() from throwing, and a path that cannot be examined is treated as missing.
    if (!boost::filesystem::exists(json_hashfile_fullpath, ec) || ec)
    {
      MINFO("Blockchain checkpoints file not found");
      return true;
    }

    MINFO("Adding checkpoints from blockchain hashfile");
    // Taken once: each line is compared with what the set held before the
    // file, so a file cannot raise its own floor.
    const uint64_t prev_max_height = get_highest_height();
    MINFO("Hard-coded max checkpoint height is " << prev_max_height);

    t_hash_json hashes;
    // A value of the wrong kind in the file is logged under "default"; the
    // load's own refusal and this unit's lines are checkpoint messages.
    if (!larch::serialization::load_t_from_json_file(hashes, json_hashfile_fullpath,
                                                     larch::serialization::default_log_category))
    {
      MERROR("Error loading checkpoints from " << json_hashfile_fullpath);
      return false;
    }
    for (const t_hash_json_entry &line : hashes.hashlines)
    {
      // After the testnet table the floor is 1450000: a line for that height is skipped unread,
      // even with another hash, and 1450001 is added. A refusal below can therefore come only from
      // a bad hash or from two lines of the file that disagree.
      if (line.height <= prev_max_height)
      {
        MINFO("ignoring checkpoint height " << line.height);
        continue;
      }
      MINFO("Adding checkpoint height " << line.height << ", hash=" << line.hash);
      if (!add_checkpoint(line.height, line.hash))
        return false;
    }
    return true;
  }

  // Unlike the file, DNS records have no floor: one at or below the highest checkpoint is still
  // compared with the set or added to it. Unusable records are skipped, but a hash that
  // contradicts a stored one makes the load fail.
  bool checkpoints::load_dns_checkpoints(network_type nettype)
  {
    std::vector<std::string> records;
    // A failed lookup has logged its reason; with no agreed records there is
    // simply nothing to add.
    if (!tools::dns_utils::load_txt_records_from_dns(records, dns_checkpoint_hosts(nettype)))
      return true;

    for (const std::string &record : records)
    {
      uint64_t height;
      std::string hash;
      if (!parse_dns_checkpoint_record(record, height, hash))
        continue;
      if (!add_checkpoint(height, hash))
        return false;
    }
    return true;
  }

  // DNS is asked even when the file failed, so each source adds what it can; the result is true
  // only if both succeeded.
  bool checkpoints::reload_checkpoints(const std::string &json_hashfile_fullpath, network_type nettype, bool dns)
  {
    const bool file_loaded = load_checkpoints_from_json(json_hashfile_fullpath);
    if (!dns)
      return file_loaded;
    const bool dns_loaded = load_dns_checkpoints(nettype);
    return file_loaded && dns_loaded;
  }

  bool parse_dns_checkpoint_record(const std::string &record, uint64_t &height, std::string &hash)
  {
    // Splits at the first colon. A second one would end up in the hash text and make it invalid.
    const size_t colon = record.find(':');
    if (colon == std::string::npos)
      return false;
    uint64_t h;
    if (!read_record_height(record.substr(0, colon), h))
      return false;
    std::string text = record.substr(colon + 1);
    if (!is_hash_text(text))
      return false;
    // Both outputs are set together at the end, so a skipped record changes neither.
    height = h;
    hash = std::move(text);
    return true;
  }
}
