/*
 * Makes, encodes and decodes the record that states a transfer's treasury share. The amounts are
 * checked when the record is made; the encoded form carries the two output indexes and the
 * remainder of the total, not the amounts. Encoding and decoding share one byte layout and both
 * end up at is_valid, so each offset read must match the order written.
 */
#include "nft/fee_proof.h"

#include "cryptonote_basic/tx_extra.h"

namespace cryptonote
{
  namespace
  {
    uint64_t read_u64_le(const std::string &in, size_t offset)
    {
      uint64_t v = 0;
      // The inner cast comes first: a negative char would otherwise spread its sign bits over the
      // higher bytes.
      for (size_t i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(static_cast<uint8_t>(in[offset + i])) << (8 * i);
      return v;
    }
  }

  bool tvk_fee_proof::is_valid() const
  {
    return version == 1 && kind == 1 && remainder < tvk_fee_proof_divisor;
  }

  void append_u64_le(std::string &out, uint64_t value)
  {
    for (size_t i = 0; i < 8; ++i)
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }

  bool make_tvk_fee_proof(uint64_t receivers_total, uint64_t fee, uint64_t receiver_index, uint64_t fee_index,
                          tvk_fee_proof &proof)
  {
    // An overflowing unsigned sum wraps to less than either addend.
    const uint64_t total = receivers_total + fee;
    if (total < receivers_total)
      return false;
    if (total == 0)
      return false;
    // With 798 to the receivers and a fee of 1 the total is 799: 799 / 400 is 1, so it passes,
    // with remainder 399.
    if (fee != total / tvk_fee_proof_divisor)
      return false;
    proof.version = 1;
    proof.kind = 1;
    proof.receiver_index = receiver_index;
    proof.fee_index = fee_index;
    proof.remainder = total % tvk_fee_proof_divisor;
    proof.blob.clear();
    return true;
  }

  bool serialize_tvk_fee_proof(const tvk_fee_proof &proof, std::string &out)
  {
    if (!proof.is_valid())
      return false;
    out.clear();
    out.reserve(tvk_fee_proof_header_size + proof.blob.size());
    out.push_back(static_cast<char>(tx_extra_nonce_tvk_fee_proof));
    out.push_back(static_cast<char>(proof.version));
    out.push_back(static_cast<char>(proof.kind));
    append_u64_le(out, proof.receiver_index);
    append_u64_le(out, proof.fee_index);
    append_u64_le(out, proof.remainder);
    append_u64_le(out, proof.blob.size());
    out += proof.blob;
    return true;
  }

  bool parse_tvk_fee_proof(const std::string &in, tvk_fee_proof &proof)
  {
    if (in.size() < tvk_fee_proof_header_size || static_cast<uint8_t>(in[0]) != tx_extra_nonce_tvk_fee_proof)
      return false;
    proof.version = static_cast<uint8_t>(in[1]);
    proof.kind = static_cast<uint8_t>(in[2]);
    proof.receiver_index = read_u64_le(in, 3);
    proof.fee_index = read_u64_le(in, 11);
    proof.remainder = read_u64_le(in, 19);
    const uint64_t blob_size = read_u64_le(in, 27);
    // The size check above keeps this subtraction from wrapping; adding the header size to
    // blob_size instead could overflow.
    if (blob_size > in.size() - tvk_fee_proof_header_size)
      return false;
    proof.blob.assign(in, tvk_fee_proof_header_size, static_cast<size_t>(blob_size));
    return proof.is_valid();
  }
}
