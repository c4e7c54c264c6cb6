// Range proofs arrive inside transactions from any peer. Whatever the bytes,
// the verifiers must answer (or refuse a point that does not decode with an
// exception), never crash or read outside their tables, and a bad proof must
// spoil a batch it joins.
//
// Input: a selector byte (bit 0: Bulletproof+ or Bulletproof; bits 1 to 5:
// the number of commitments), 32 bytes per commitment, then the proof as a
// transaction stores it (without V) in the binary archive.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <stdexcept>
#include <vector>

#include "misc_log_ex.h"
#include "ringct/bulletproofs.h"
#include "ringct/bulletproofs_plus.h"
#include "ringct/rctOps.h"
#include "serialization/binary_archive.h"

namespace
{
  enum class outcome
  {
    valid,
    invalid,
    refused_point
  };

  template <typename Proof, typename Verify>
  outcome check(const std::vector<const Proof *> &batch, Verify verify)
  {
    try
    {
      return verify(batch) ? outcome::valid : outcome::invalid;
    }
    catch (const std::runtime_error &)
    {
      return outcome::refused_point;
    }
  }

  template <typename Proof, typename Verify>
  void run(const uint8_t *data, size_t size, size_t commitments, const Proof &valid, Verify verify)
  {
    if (size < 32 * commitments)
      return;
    Proof proof;
    proof.V.resize(commitments);
    for (size_t i = 0; i < commitments; ++i)
      memcpy(proof.V[i].bytes, data + 32 * i, 32);
    binary_archive<false> ar(data + 32 * commitments, size - 32 * commitments);
    if (!proof.serialize(ar) || !ar.good())
      return;

    const outcome alone = check<Proof>({&proof}, verify);
    const outcome beside = check<Proof>({&valid, &proof}, verify);
    // A point refused alone is refused in the batch too; an invalid proof
    // makes the batch invalid.
    if (alone != beside)
      abort();
  }

  const rct::BulletproofPlus &valid_plus()
  {
    static const rct::BulletproofPlus p = rct::bulletproof_plus_PROVE(std::vector<uint64_t>{1000}, rct::keyV{rct::skGen()});
    return p;
  }

  const rct::Bulletproof &valid_bp()
  {
    static const rct::Bulletproof p = rct::bulletproof_PROVE(std::vector<uint64_t>{1000}, rct::keyV{rct::skGen()});
    return p;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // The verifiers log every rejection; the fuzzer wants speed, not text.
  el::ext::Loggers::setCategories("*:FATAL", true);
  valid_plus();
  valid_bp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const uint8_t selector = data[0];
  const size_t commitments = (selector >> 1) & 31;
  if (selector & 1)
    run(data + 1, size - 1, commitments, valid_plus(),
        [](const std::vector<const rct::BulletproofPlus *> &b) { return rct::bulletproof_plus_VERIFY(b); });
  else
    run(data + 1, size - 1, commitments, valid_bp(),
        [](const std::vector<const rct::Bulletproof *> &b) { return rct::bulletproof_VERIFY(b); });
  return 0;
}
