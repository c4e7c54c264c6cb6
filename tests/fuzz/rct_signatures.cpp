// RingCT signatures arrive inside transactions from peers, and their rings are
// whatever outputs the chain holds at the offsets the transaction names. Any
// signature, over any ring, must give a plain true or false from both halves
// of the check: no crash, no exception, no read past a vector.
//
// Input: a 2-byte little-endian length n, n bytes of a transaction blob, a
// 32-byte message, then the ring members (one-time key, commitment) of every
// input in order; members past the end of the input are the identity.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"

namespace
{
  // Verification time grows with the ring and output counts; past these the
  // fuzzer would spend its time in arithmetic, not in new paths.
  constexpr size_t max_ring_members = 64;
  constexpr size_t max_outputs = 16;

  struct reader
  {
    const uint8_t *data;
    size_t size;

    rct::key next_key()
    {
      rct::key k = rct::identity();
      if (size >= 32)
      {
        memcpy(k.bytes, data, 32);
        data += 32;
        size -= 32;
      }
      return k;
    }
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  const size_t n = data[0] | (size_t(data[1]) << 8);
  if (n > size - 2)
    return 0;
  cryptonote::transaction tx;
  const std::string blob(reinterpret_cast<const char *>(data + 2), n);
  if (!cryptonote::parse_and_validate_tx_from_blob(blob, tx) || tx.version < 2)
    return 0;
  rct::rctSig &rv = tx.rct_signatures;
  if (rv.outPk.size() > max_outputs)
    return 0;

  reader in{data + 2 + n, size - 2 - n};
  rv.message = in.next_key();

  // The rings and key images as the chain would fill them in.
  size_t members = 0;
  rct::keyV key_images;
  std::vector<size_t> ring_sizes;
  for (const cryptonote::txin_v &v : tx.vin)
  {
    const cryptonote::txin_to_key *k = boost::get<cryptonote::txin_to_key>(&v);
    if (!k)
      return 0;
    members += k->key_offsets.size();
    if (members > max_ring_members)
      return 0;
    ring_sizes.push_back(k->key_offsets.size());
    key_images.push_back(rct::ki2rct(k->k_image));
  }
  if (rv.type == rct::rct_type_full)
  {
    // One ring position per column, one entry per input.
    const size_t cols = ring_sizes.empty() ? 0 : ring_sizes[0];
    rv.mixRing.assign(cols, rct::ctkeyV(ring_sizes.size()));
    for (size_t j = 0; j < ring_sizes.size(); ++j)
      for (size_t i = 0; i < cols; ++i)
      {
        rv.mixRing[i][j].dest = in.next_key();
        rv.mixRing[i][j].mask = in.next_key();
      }
    if (!rv.p.MGs.empty())
      rv.p.MGs[0].II = key_images;
  }
  else
  {
    rv.mixRing.resize(ring_sizes.size());
    for (size_t j = 0; j < ring_sizes.size(); ++j)
    {
      rv.mixRing[j].resize(ring_sizes[j]);
      for (rct::ctkey &m : rv.mixRing[j])
      {
        m.dest = in.next_key();
        m.mask = in.next_key();
      }
    }
    for (size_t j = 0; j < key_images.size(); ++j)
    {
      if (rct::is_rct_clsag(rv.type) && j < rv.p.CLSAGs.size())
        rv.p.CLSAGs[j].I = key_images[j];
      else if (!rct::is_rct_clsag(rv.type) && j < rv.p.MGs.size())
        rv.p.MGs[j].II = {key_images[j]};
    }
  }

  if (rv.type == rct::rct_type_full)
  {
    rct::verRct(rv, true);
    rct::verRct(rv, false);
  }
  else
  {
    // Both halves on their own: the non-semantic one must hold up without
    // the other having passed first.
    rct::verRctSemanticsSimple(rv);
    rct::verRctNonSemanticsSimple(rv);
  }
  return 0;
}
