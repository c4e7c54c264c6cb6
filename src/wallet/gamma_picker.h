// Draws the global index of one RingCT decoy at a time from the chain's
// cumulative table of RingCT outputs per block, so that decoy ages follow
// the ages at which real outputs are spent.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "cryptonote_basic/cryptonote_config.h"

namespace tools
{
  // Fitted to the log-age in seconds of outputs spent on the chain; a
  // different pair makes this wallet's rings stand out among everyone's.
  constexpr double DECOY_GAMMA_SHAPE = 19.28;
  constexpr double DECOY_GAMMA_SCALE = 1 / 1.61;

  // Blocks on top of an output's block before a ring may use it, and the
  // block target in seconds the age model assumes over the whole chain.
  constexpr std::uint64_t decoy_spendable_age = cryptonote::config::tx_spendable_age;
  constexpr std::uint64_t decoy_block_seconds = 120;

  class gamma_picker
  {
  public:
    // Where the picker's randomness comes from. The wallet draws from the
    // cryptographic generator; tests feed fixed draws.
    class draw_source
    {
    public:
      virtual ~draw_source() = default;
      //! One draw of `gamma`: the natural logarithm of an age in seconds.
      virtual double log_age(std::gamma_distribution<double> &gamma) = 0;
      //! Uniform in 0 .. n-1, without bias; n > 0.
      virtual std::uint64_t below(std::uint64_t n) = 0;
    };
    //! The process-wide source over the cryptographic generator.
    static draw_source &cryptographic_draws();

    //! The caller keeps `rct_offsets` alive and unchanged while the picker lives.
    gamma_picker(const std::vector<std::uint64_t> &rct_offsets, double shape, double scale,
                 draw_source &draws = cryptographic_draws());
    explicit gamma_picker(const std::vector<std::uint64_t> &rct_offsets);

    //! A global index below get_num_rct_outs(), or UINT64_MAX for a draw
    //! that lands nowhere (draw again).
    std::uint64_t pick();
    std::uint64_t get_num_rct_outs() const { return num_rct_outputs; }

  private:
    draw_source &draws;
    std::gamma_distribution<double> gamma;
    const std::vector<std::uint64_t> &rct_offsets;
    const std::uint64_t *begin, *end;
    std::uint64_t num_rct_outputs;
    double average_output_time;
  };
}
