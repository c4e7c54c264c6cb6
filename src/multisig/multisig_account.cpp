// Round arithmetic of the multisig key exchange.
#include "multisig/multisig_account.h"

#include <stdexcept>

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "multisig"

namespace multisig
{
  uint32_t multisig_kex_rounds_required(const uint32_t num_signers, const uint32_t threshold)
  {
    if (num_signers < threshold)
    {
      MERROR("num_signers must be >= threshold");
      throw std::runtime_error("num_signers must be >= threshold");
    }
    if (threshold < 1)
    {
      MERROR("threshold must be >= 1");
      throw std::runtime_error("threshold must be >= 1");
    }
    return num_signers - threshold + 1;
  }

  uint32_t multisig_setup_rounds_required(const uint32_t num_signers, const uint32_t threshold)
  {
    return multisig_kex_rounds_required(num_signers, threshold) + 1;
  }
}
