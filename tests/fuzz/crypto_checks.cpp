// The signature and proof checkers take keys, key images and signatures from
// peers and from proof texts: none of them may crash, read out of bounds or end
// the process on any bytes.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // message (32) | key (32) | signature (64) | then tx-proof points and ring members
  if (size < 32 + 32 + 64)
    return 0;
  crypto::hash m;
  crypto::public_key pub;
  crypto::signature sig;
  memcpy(&m, data, 32);
  memcpy(&pub, data + 32, 32);
  memcpy(&sig, data + 64, 64);
  crypto::check_signature(m, pub, sig);
  crypto::check_key(pub);
  crypto::clear_torsion(pub);

  const uint8_t *rest = data + 128;
  size_t left = size - 128;
  if (left >= 3 * 32)
  {
    crypto::public_key A, B, D;
    memcpy(&A, rest, 32);
    memcpy(&B, rest + 32, 32);
    memcpy(&D, rest + 64, 32);
    for (int version = 1; version <= 2; ++version)
    {
      crypto::check_tx_proof(m, pub, A, &B, D, sig, version);
      crypto::check_tx_proof(m, pub, A, nullptr, D, sig, version);
    }
  }

  // Ring: the key image is pub; each member is a 32-byte key and a 64-byte
  // signature, at most 16 of them.
  const size_t n = left / 96 > 16 ? 16 : left / 96;
  if (n > 0)
  {
    std::vector<crypto::public_key> keys(n);
    std::vector<const crypto::public_key *> ptrs(n);
    std::vector<crypto::signature> sigs(n);
    for (size_t i = 0; i < n; ++i)
    {
      memcpy(&keys[i], rest + 96 * i, 32);
      memcpy(&sigs[i], rest + 96 * i + 32, 64);
      ptrs[i] = &keys[i];
    }
    crypto::key_image image;
    memcpy(&image, &pub, sizeof(image));
    crypto::check_ring_signature(m, image, ptrs, sigs.data());
  }
  return 0;
}
