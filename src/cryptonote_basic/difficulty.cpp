/*
 * Tests proof-of-work hashes and derives the next difficulty with arithmetic that either is wide
 * enough not to wrap or is checked for overflow. check_hash hands a difficulty that fits in 64
 * bits to check_hash_64 and multiplies larger ones in 384 bits. Both next-difficulty functions
 * take their vectors by value because window_of truncates and sorts in place; they then divide the
 * work in the kept window by its time span, rounding up.
 */
#include "cryptonote_basic/difficulty.h"

#include <string.h>

#include <algorithm>

#include "cryptonote_basic/cryptonote_config.h"

namespace cryptonote
{
  namespace
  {
    using boost::multiprecision::uint256_t;
    using wide_t = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<
      384, 384, boost::multiprecision::unsigned_magnitude, boost::multiprecision::unchecked, void>>;

    uint64_t hash_word(const crypto::hash &h, size_t i)
    {
      uint64_t w = 0;
      // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
      // higher bits of the word.
      for (size_t b = 0; b < 8; ++b)
        w |= static_cast<uint64_t>(static_cast<unsigned char>(h.data[8 * i + b])) << (8 * b);
      return w;
    }

    wide_t hash_as_number(const crypto::hash &h)
    {
      wide_t v = 0;
      for (size_t i = 4; i-- > 0;)
        v = (v << 64) | hash_word(h, i);
      return v;
    }

    // The part of both sequences that the next difficulty rests on: at most
    // the first 720 entries, timestamps sorted, outliers cut at both ends.
    // False when there are too few timestamps to measure a span.
    template <class D>
    bool window_of(std::vector<uint64_t> &timestamps, std::vector<D> &cumulative_difficulties, uint64_t &time_span,
                   D &total_work)
    {
      // Both vectors must have the same length, since indexes derived from the timestamps are also
      // used on the difficulties.
      if (timestamps.size() > config::difficulty_window)
      {
        timestamps.resize(config::difficulty_window);
        cumulative_difficulties.resize(config::difficulty_window);
      }
      const size_t n = timestamps.size();
      if (n <= 1)
        return false;
      // Block timestamps may run out of height order; once sorted, the subtraction below cannot
      // wrap.
      std::sort(timestamps.begin(), timestamps.end());
      const size_t kept = config::difficulty_window - 2 * config::difficulty_cut;
      size_t cut_begin = 0, cut_end = n;
      if (n > kept)
      {
        // An odd surplus loses one more entry at the front: with three above kept, cut_begin is (3
        // + 1) / 2 = 2 and one entry is cut at the back.
        cut_begin = (n - kept + 1) / 2;
        cut_end = cut_begin + kept;
      }
      time_span = timestamps[cut_end - 1] - timestamps[cut_begin];
      // The callers divide by the span, so equal timestamps count as one second.
      if (time_span == 0)
        time_span = 1;
      total_work = cumulative_difficulties[cut_end - 1] - cumulative_difficulties[cut_begin];
      return true;
    }
  }

  bool check_hash_64(const crypto::hash &hash, uint64_t difficulty)
  {
    // Word by word from the least significant, so that the common case needs
    // no wide multiplication.
    unsigned __int128 top = static_cast<unsigned __int128>(hash_word(hash, 3)) * difficulty;
    if ((top >> 64) != 0)
      return false;
    uint64_t carry = 0;
    for (size_t i = 0; i < 3; ++i)
    {
      // The largest product plus the largest carry is still below 2^128, so this sum cannot wrap.
      const unsigned __int128 p = static_cast<unsigned __int128>(hash_word(hash, i)) * difficulty + carry;
      carry = static_cast<uint64_t>(p >> 64);
    }
    const unsigned __int128 high = top + carry;
    return (high >> 64) == 0;
  }

  bool check_hash(const crypto::hash &hash, difficulty_type difficulty)
  {
    if (difficulty <= std::numeric_limits<uint64_t>::max())
      return check_hash_64(hash, static_cast<uint64_t>(difficulty));
    // 256 and 128 bits fit into the 384 of wide_t, so the product is exact.
    const wide_t product = hash_as_number(hash) * wide_t(difficulty);
    const wide_t bound = (wide_t(1) << 256) - 1;
    return product <= bound;
  }

  difficulty_type next_difficulty(std::vector<uint64_t> timestamps, std::vector<difficulty_type> cumulative_difficulties,
                                  size_t target_seconds)
  {
    uint64_t time_span = 0;
    difficulty_type total_work = 0;
    if (!window_of(timestamps, cumulative_difficulties, time_span, total_work))
      return 1;
    // Adding time_span - 1 rounds up: work 1000, target 120 and span 7000 give 126999 / 7000 = 18.
    const wide_t result = (wide_t(total_work) * target_seconds + time_span - 1) / time_span;
    if (result > wide_t(std::numeric_limits<difficulty_type>::max()))
      return 0;
    return static_cast<difficulty_type>(result);
  }

  uint64_t next_difficulty_64(std::vector<uint64_t> timestamps, std::vector<uint64_t> cumulative_difficulties,
                              size_t target_seconds)
  {
    uint64_t time_span = 0;
    uint64_t total_work = 0;
    if (!window_of(timestamps, cumulative_difficulties, time_span, total_work))
      return 1;
    const unsigned __int128 product = static_cast<unsigned __int128>(total_work) * target_seconds;
    if ((product >> 64) != 0)
      return 0;
    const uint64_t low = static_cast<uint64_t>(product);
    // The rounding term can wrap even when the product fits.
    if (low + (time_span - 1) < low)
      return 0;
    return (low + time_span - 1) / time_span;
  }

  std::string hex(difficulty_type v)
  {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // Runs at least once, so zero becomes "0x0".
    do
    {
      s.push_back(digits[static_cast<unsigned>(v & 0xf)]);
      v >>= 4;
    } while (v != 0);
    std::reverse(s.begin(), s.end());
    return "0x" + s;
  }
}
