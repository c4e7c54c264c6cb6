// Checkpoint texts come from a JSON file and from DNS records as well as from
// the built-in tables. Any hash or difficulty text must be refused cleanly,
// and a set must never change a height's values once stored.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "checkpoints/checkpoints.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  // First byte: the height; then the hash text, a newline, the difficulty text.
  const uint64_t height = data[0];
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const size_t newline = rest.find('\n');
  const std::string hash_text = rest.substr(0, newline);
  const std::string difficulty_text = newline == std::string::npos ? std::string() : rest.substr(newline + 1);

  cryptonote::checkpoints cp;
  const bool added = cp.add_checkpoint(height, hash_text, difficulty_text);
  const bool hash_stored = cp.get_hash_checkpoints().count(height) == 1;
  if (hash_stored != (cp.get_hash_checkpoints().size() == 1))
    abort();
  if (added && !hash_stored)
    abort();
  if (hash_stored)
  {
    if (hash_text.size() != 64)
      abort();
    const crypto::hash stored = cp.get_hash_checkpoints().at(height);
    bool is_checkpoint = false;
    if (!cp.check_block(height, stored, is_checkpoint) || !is_checkpoint)
      abort();
    // The same values again are accepted and change nothing.
    const auto difficulties = cp.get_difficulty_checkpoints();
    if (cp.add_checkpoint(height, hash_text, difficulty_text) != added || cp.get_difficulty_checkpoints() != difficulties)
      abort();
    if (!cp.covers_height(height) || cp.get_highest_height() != height)
      abort();
    if (cp.allows_alternative_block(height + 1, height) || !cp.allows_alternative_block(height + 1, height + 1))
      abort();
  }
  if (added != (hash_stored && (difficulty_text.empty() || cp.get_difficulty_checkpoints().count(height) == 1)))
    abort();
  return 0;
}
