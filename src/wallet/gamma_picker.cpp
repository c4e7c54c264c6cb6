#include "wallet/gamma_picker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "crypto/random.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // One year of blocks: older outputs do not weigh in the average output
    // time, so a quiet early chain does not stretch today's ages.
    constexpr std::uint64_t blocks_in_a_year = 86400 * 365 / decoy_block_seconds;

    // Values of the cryptographic generator, the full 64-bit range, as the
    // standard distributions expect of an engine. A ring takes thousands of
    // them when most ages land beyond a young chain, so each thread draws a
    // whole block of the generator at once rather than one lock and one
    // permutation per value.
    struct cryptographic_engine
    {
      using result_type = std::uint64_t;
      static constexpr result_type min() { return 0; }
      static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
      result_type operator()()
      {
        thread_local block_of_draws block;
        return block.next();
      }

    private:
      struct block_of_draws
      {
        // One permutation's worth of output of the generator.
        std::uint64_t values[17];
        std::size_t left = 0;

        ~block_of_draws() { memwipe(values, sizeof(values)); }
        std::uint64_t next()
        {
          if (left == 0)
          {
            crypto::generate_random_bytes_thread_safe(sizeof(values), values);
            left = sizeof(values) / sizeof(values[0]);
          }
          const std::uint64_t v = values[--left];
          values[left] = 0;
          return v;
        }
      };
    };

    class cryptographic_source final : public gamma_picker::draw_source
    {
    public:
      double log_age(std::gamma_distribution<double> &gamma) override
      {
        cryptographic_engine engine;
        return gamma(engine);
      }
      std::uint64_t below(std::uint64_t n) override
      {
        cryptographic_engine engine;
        return crypto::uniform_below(n, engine);
      }
    };
  }

  gamma_picker::draw_source &gamma_picker::cryptographic_draws()
  {
    static cryptographic_source source;
    return source;
  }

  gamma_picker::gamma_picker(const std::vector<std::uint64_t> &offsets, double shape, double scale,
                             draw_source &source)
    : draws(source), gamma(shape, scale), rct_offsets(offsets)
  {
    WALLET_THROW_IF(rct_offsets.size() <= decoy_spendable_age, error::wallet_internal_error,
                    "Bad offset calculation");
    const std::size_t size = rct_offsets.size();
    const std::uint64_t blocks_to_consider = std::min<std::uint64_t>(size, blocks_in_a_year);
    const std::uint64_t outputs_to_consider =
        rct_offsets.back() - (size > blocks_in_a_year ? rct_offsets[size - blocks_in_a_year - 1] : 0);
    begin = rct_offsets.data();
    // The newest entries are still locked; the picker never lands there.
    end = rct_offsets.data() + (size - (decoy_spendable_age - 1));
    num_rct_outputs = *(end - 1);
    WALLET_THROW_IF(num_rct_outputs == 0, error::wallet_internal_error, "No rct outputs");
    WALLET_THROW_IF(outputs_to_consider == 0, error::wallet_internal_error, "No outputs in consideration window");
    average_output_time = static_cast<double>(decoy_block_seconds * blocks_to_consider) / outputs_to_consider;
  }

  gamma_picker::gamma_picker(const std::vector<std::uint64_t> &offsets)
    : gamma_picker(offsets, DECOY_GAMMA_SHAPE, DECOY_GAMMA_SCALE)
  {
  }

  std::uint64_t gamma_picker::pick()
  {
    double x = std::exp(draws.log_age(gamma));
    // An age inside the locked window moves to the youngest spendable part
    // of the chain, where real spends are densest.
    constexpr double spendable_seconds = decoy_spendable_age * decoy_block_seconds;
    if (x > spendable_seconds)
      x -= spendable_seconds;
    else
      x = static_cast<double>(draws.below(15 * decoy_block_seconds));

    const double outputs_back = x / average_output_time;
    // 2^64: at or beyond it (or NaN) the conversion below is undefined.
    if (!(outputs_back < 18446744073709551616.0))
      return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t output_index = static_cast<std::uint64_t>(outputs_back);
    if (output_index >= num_rct_outputs)
      return std::numeric_limits<std::uint64_t>::max();
    output_index = num_rct_outputs - 1 - output_index;

    const std::uint64_t *it = std::lower_bound(begin, end, output_index);
    WALLET_THROW_IF(it == end, error::wallet_internal_error, "output_index not found");
    const std::uint64_t index = static_cast<std::uint64_t>(it - begin);
    const std::uint64_t first_rct = index == 0 ? 0 : rct_offsets[index - 1];
    const std::uint64_t n_rct = rct_offsets[index] - first_rct;
    if (n_rct == 0)
      return std::numeric_limits<std::uint64_t>::max();
    MTRACE("Picking 1/" << n_rct << " in block " << index);
    return first_rct + draws.below(n_rct);
  }
}
