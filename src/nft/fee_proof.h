// The fee-treasury proof: a self-describing record, carried as the whole payload
// of a tx-extra nonce, saying how a transfer's outputs split between receivers
// and the fee treasury. Outputs are confidential, so this record is all the node
// can check. The encoding is read by every node: it must never change.
#pragma once

#include <stdint.h>

#include <string>

namespace cryptonote
{
  // Size of an encoded proof without its blob.
  constexpr size_t tvk_fee_proof_header_size = 35;
  // One four-hundredth of every transfer goes to the treasury.
  constexpr uint64_t tvk_fee_proof_divisor = 400;

  struct tvk_fee_proof
  {
    uint8_t version = 0;
    uint8_t kind = 0;
    uint64_t receiver_index = 0;
    uint64_t fee_index = 0;
    uint64_t remainder = 0;
    std::string blob;

    // Version 1, kind 1, remainder below 400; nothing else is looked at.
    bool is_valid() const;
  };

  // Eight bytes, least significant first.
  void append_u64_le(std::string &out, uint64_t value);

  // Fails, leaving `proof` untouched, unless receivers_total + fee neither
  // overflows nor is 0 and fee is exactly floor(total / 400).
  bool make_tvk_fee_proof(uint64_t receivers_total, uint64_t fee, uint64_t receiver_index, uint64_t fee_index,
                          tvk_fee_proof &proof);

  // Leaves `out` untouched when the proof is not valid.
  bool serialize_tvk_fee_proof(const tvk_fee_proof &proof, std::string &out);

  // Accepts bytes after the blob, since the node hands it the whole tail of the
  // extra. On failure `proof` may be partly written.
  bool parse_tvk_fee_proof(const std::string &in, tvk_fee_proof &proof);
}
